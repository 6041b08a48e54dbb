/*
 * me.h: the motion-search record and the motion searches: the integer-pel
 * search (dia, hex, umh, esa, tesa) with its start-point choice, and the
 * sub-pixel refinements that follow it.
 *
 * A caller (the macroblock analysis, the lowres lookahead) fills one zarn_me per
 * block, list and reference and hands it to zarn_motion_search with a list of
 * candidate start vectors. Before the call the context's vector limits
 * (mb.mv_fullpel_limits, mb.mv_min_spel, mb.mv_max_spel) must describe the
 * block's legal range, and mb.i_me, mb.i_subme, mb.b_chroma_me and mb.i_qp the
 * search to run. Nothing is allocated: the exhaustive searches work in the
 * context's scratch area (h->scratch_buffer).
 */
#ifndef ZARN_ME_H
#define ZARN_ME_H

#include "common/context.h"

typedef struct zarn_me {
    /* In */
    int i_block_size;          /* ZARN_PART_16x16 .. ZARN_PART_4x4 */
    const uint16_t *p_mv_cost; /* centred cost row: entry d prices a component
                                  d quarter pels away from mvp */
    int i_ref_idx_cost;        /* the caller adds it to cost; refinement of blocks
                                  8x8 and larger takes it out again */
    int i_ref;
    const zarn_weight *weight; /* three records: luma, Cb, Cr (weight_fn NULL:
                                  plane not weighted) */
    pixel *p_ref_planes[12];   /* per colour plane: full-pel, H, V, centre half-pel;
                                  [4] the interleaved chroma plane outside 4:4:4 */
    pixel *p_ref_weighted;     /* full-pel luma of the integer search */
    pixel *p_source[3];        /* the block in mb.src_block, per plane */
    uint16_t *integral;        /* block sums of the reference at the block (esa, tesa) */
    int i_stride[3];
    ZARN_ALIGNED(4) int16_t mvp[2];

    /* Out */
    int mv_cost;
    int cost;
    ZARN_ALIGNED(4) int16_t mv[2];
} ZARN_ALIGNED(16) zarn_me;

/* Width and height of each block size (ZARN_PART order, 16x16 .. 2x2). */
extern const uint8_t zarn_block_width[12];
extern const uint8_t zarn_block_height[12];

/* Half-pel and quarter-pel pass counts by sub-pel level 0..11: columns 0 and 1 for
 * zarn_me_subpel_iterate, columns 2 and 3 for the refinement that ends every
 * motion search. */
extern const uint8_t zarn_subpel_pass_counts[12][4];

/* The joint bi-predictive searches' moves (list-0 x, y, list-1 x, y; the
 * first is the pair itself), the 3x3 neighbourhood around a vector (centre
 * first) and the slot of an offset in it ([dx + 1][dy + 1]). */
extern const int8_t zarn_bipred_joint_steps[33][4];
extern const int8_t zarn_bipred_square9[9][2];
extern const uint8_t zarn_bipred_square_index[3][3];

/* The three weight records of a reference that is not explicitly weighted. */
extern const zarn_weight zarn_weight_none[3];

/* Finds m->mv, m->cost and m->mv_cost of the block against its reference.
 * mvc: i_mvc candidate vectors in quarter pels (i_mvc may be 0, at most 15 are
 * used). p_halfpel_thresh: NULL, or a running best cost shared by the searches
 * of several references of one block; a reference whose half-pel cost already
 * loses against it stops before the quarter-pel passes (and lowers it when it
 * wins). */
void zarn_motion_search(zarn_encoder *h, zarn_me *m, int16_t (*mvc)[2], int i_mvc, int *p_halfpel_thresh);

/* The sub-pixel refinement from m->mv / m->cost (me_subpel.cpp). b_refine_qpel:
 * quarter-pel-only mode (no re-measure of the start, all four diamond points in
 * every pass). */
void zarn_me_refine_subpel(zarn_encoder *h, zarn_me *m, int hpel_iters, int qpel_iters, int *p_halfpel_thresh,
                           int b_refine_qpel);

/* Further quarter-pel refinement of a chosen partition's vector; blocks 8x8 and
 * larger first drop their reference-index cost from m->cost. */
void zarn_me_subpel_iterate(zarn_encoder *h, zarn_me *m);

/* A weighted duplicate of another reference: m already holds the vector found on
 * the original; only a short quarter-pel pass runs. */
void zarn_me_refine_duplicate_ref(zarn_encoder *h, zarn_me *m, int *p_halfpel_thresh);

/* Joint refinement of the two vectors of a bi-predicted block by SATD (the
 * records' mv are updated, cost and mv_cost are not). weight: bi-prediction
 * weight of list 0, 32 for the plain average. */
void zarn_me_bipred_refine_satd(zarn_encoder *h, zarn_me *m0, zarn_me *m1, int weight);

/* The rate-distortion refinements of sub-pel levels 6 and above
 * (zarn_me_rd_refine, zarn_me_bipred_refine_rd) need the RD cost of a partition
 * and are declared with the other RD steps in analyse.h. */

#endif
