/*
 * analyse.h: macroblock mode decision and motion estimation, and the cost
 * tables they weigh bits with.
 */
#ifndef ZARN_ANALYSE_H
#define ZARN_ANALYSE_H

#include "common/context.h"

/* Decides type, partitions, references and vectors of the current macroblock. */
void zarn_mb_decide_mode(zarn_encoder *h);

/* ---- Cost tables (analyse_costs.cpp) ------------------------------------------------ */

/* Entries of the QP-indexed constant tables: every internal QP of the deepest
 * build. */
#define ZARN_COST_QP_COUNT 82
/* Vector differences of the cost tables run over -range..range quarter samples
 * (full samples for the full-pel tables of the exhaustive searches). */
#define ZARN_MV_COST_RANGE 16384
#define ZARN_MV_COST_FULLPEL_RANGE 4096

extern const uint16_t zarn_lambda_table[ZARN_COST_QP_COUNT];
extern const int32_t zarn_lambda2_table[ZARN_COST_QP_COUNT];
extern const int32_t zarn_trellis_lambda2_table[2][ZARN_COST_QP_COUNT];
extern const uint16_t zarn_chroma_lambda2_offset_table[37];

/* Process-wide, built once for every QP by the first open, read without a lock
 * afterwards. */
/* [q][active references - 1, 2 meaning three or more][index] */
extern uint16_t zarn_mv_cost_ref_table[ZARN_QP_MAX + 1][3][33];
/* 32 entries per QP: entry mode - predicted mode + 8 of QP q at q x 32. */
extern uint16_t zarn_intra_mode_cost_table[(ZARN_QP_MAX + 2) * 32];

/* The per-difference log2 cost table, for the duration of the open; NULL when
 * it cannot be allocated. */
float *zarn_analyse_build_log2_table(void);
/* The tables of QP q for h (vector costs, full-pel variants for the exhaustive
 * searches) and the shared tables of q. 0, or -1 when an allocation fails. */
int zarn_analyse_init_qp_costs(zarn_encoder *h, const float *log2_table, int q);
void zarn_analyse_free_mv_costs(zarn_encoder *h);

/* ---- The analysis ----------------------------------------------------------------
 *
 * One zarn_analysis_state, made afresh on the stack for every macroblock,
 * carries the candidates through the steps, which live in:
 *   analyse.cpp         the driver, the per-macroblock set-up, skip detection,
 *                       vector limits and the lazy weighted references
 *   analyse_p.cpp       P-macroblock searches and the choice among them
 *   analyse_b.cpp       B-macroblock searches, direct and bi-prediction
 *   analyse_intra.cpp   intra mode estimates
 *   analyse_result.cpp  writing a candidate into the macroblock cache
 *   analyse_rd.cpp      the rate-distortion costs and decisions of sub-pel
 *                       levels 6 and above
 *   me_rd.cpp           the RD refinement of vectors
 * Candidates are compared with strict less-than in a fixed order, so on equal
 * costs the candidate considered first wins.
 */

#include "encoder/me.h"

/* ---- Analysis records ------------------------------------------------------------ */

/* Results of one list. */
typedef struct zarn_analysis_list_state {
    int i_rd16x16;   /* RD cost of the 16x16 candidate */
    zarn_me me16x16; /* best 16x16 over all references of the list */
    zarn_me bi16x16; /* the 16x16 used inside the bi-predicted 16x16 */
    int i_cost8x8;
    /* Candidate vectors per reference: [r][0] the 16x16 result on r, [r][1..4]
     * the 8x8 results of blocks 0..3. */
    ZARN_ALIGNED(4) int16_t mvc[32][5][2];
    zarn_me me8x8[4];
    int i_cost4x4[4];
    zarn_me me4x4[4][4];
    int i_cost8x4[4];
    zarn_me me8x4[4][2];
    int i_cost4x8[4];
    zarn_me me4x8[4][2];
    int i_cost16x8;
    zarn_me me16x8[2];
    int i_cost8x16;
    zarn_me me8x16[2];
} ZARN_ALIGNED(16) zarn_analysis_list_state;

typedef struct zarn_analysis_state {
    int i_lambda;
    int i_lambda2;
    int i_qp; /* at most ZARN_QP_MAX_SPEC */
    const uint16_t *p_mv_cost;
    const uint16_t *p_ref_idx_cost[2];
    int i_rd_level;    /* 0 estimates only, 1 RD mode decision, 2 RD
                          refinement, 3 QP RD */
    int b_quick_intra; /* intra unlikely: its analysis may take shortcuts */
    int b_force_intra; /* inside the periodic intra-refresh band */
    int b_avoid_topright;
    int b_try_skip; /* skip likely: test again after the first search */

    int i_cost_i16x16;
    int i_cost_i16x16_modes[7];
    int i_mode_i16x16;
    int i_cost_i8x8;
    int i_cbp_i8x8;
    ZARN_ALIGNED(16) uint16_t i_cost_i8x8_modes[4][16];
    int i_mode_i8x8[4];
    int i_cost_i4x4;
    int i_mode_i4x4[16];
    int i_cost_pcm;
    int i_cost_chroma;
    int i_cost_chroma_modes[7];
    int i_mode_chroma;

    zarn_analysis_list_state l0;
    zarn_analysis_list_state l1;

    int i_cost16x16bi;
    int i_cost16x16direct;
    int i_cost8x8bi;
    int i_cost8x8direct[4]; /* with the block's type cost */
    int i_satd8x8[3][4];    /* distortion of each 8x8 block: list 0, list 1, bi */
    int i_cost_est16x8[2];
    int i_cost_est8x16[2];
    int i_cost16x8bi;
    int i_cost8x16bi;
    int i_rd16x16bi;
    int i_rd16x16direct;
    int i_rd16x8bi;
    int i_rd8x16bi;
    int i_rd8x8bi;
    int i_mb_partition16x8[2]; /* list use of each half as ZARN_SUB_*_8x8 */
    int i_mb_partition8x16[2];
    int i_mb_type16x8;
    int i_mb_type8x16;
    int b_direct_available;
    int b_early_terminate;
} ZARN_ALIGNED(16) zarn_analysis_state;

/* ---- Steps shared between the analysis sources ----------------------------------- */

/* Bits of the type candidates in multiples of lambda. */
#define ZARN_TYPE_BITS_P_4x4 5
#define ZARN_TYPE_BITS_P_8x4 3
#define ZARN_TYPE_BITS_P_4x8 3
#define ZARN_TYPE_BITS_P_8x8 1
#define ZARN_TYPE_BITS_B_DIRECT 1
#define ZARN_TYPE_BITS_B_L0_16x16 3
#define ZARN_TYPE_BITS_B_BI_16x16 5
#define ZARN_TYPE_BITS_B_8x8 9
#define ZARN_TYPE_BITS_B8_L0 3
#define ZARN_TYPE_BITS_B8_BI 5
#define ZARN_TYPE_BITS_B8_DIRECT 1
#define ZARN_TYPE_BITS_INTRA_IN_B 9
extern const uint8_t zarn_b16x8_type_cost[9];

/* Fills the inputs of a search record for the block of size bs at (x, y)
 * (pixels in the macroblock) against reference ref of list: planes, source,
 * costs. The vector predictor is the caller's. */
static inline void zarn_analysis_load_me(zarn_encoder *h, const zarn_analysis_state *a, zarn_me *m, int list,
                                         int ref, int x, int y, int bs)
{
    const zarn_mb_context *mb = &h->mb;
    const intptr_t stride = mb->i_stride[0];
    const intptr_t off = x + y * stride;
    pixel *const *planes = mb->p_ref[list][ref];
    m->i_block_size = bs;
    m->p_mv_cost = a->p_mv_cost;
    m->i_ref_idx_cost = a->p_ref_idx_cost[list][ref];
    m->i_ref = ref;
    const int weighted = list == 0 && h->sh.i_type == ZARN_SLICE_TYPE_P;
    m->weight = weighted ? h->sh.weight[ref] : zarn_weight_none;
    for (int k = 0; k < 4; k++)
        m->p_ref_planes[k] = planes[k] + off;
    m->p_source[0] = mb->p_src[0] + x + y * ZARN_SOURCE_MB_STRIDE;
    if (zarn_chroma_format(h) == ZARN_CHROMA_444) {
        for (int k = 4; k < 12; k++)
            m->p_ref_planes[k] = planes[k] + x + y * (intptr_t)mb->i_stride[k >> 2];
        m->p_source[1] = mb->p_src[1] + x + y * ZARN_SOURCE_MB_STRIDE;
        m->p_source[2] = mb->p_src[2] + x + y * ZARN_SOURCE_MB_STRIDE;
    } else {
        m->p_ref_planes[4] = planes[4] + x + (y >> mb->i_chroma_shift_y) * (intptr_t)mb->i_stride[1];
        const int cy = (y >> mb->i_chroma_shift_y) * ZARN_SOURCE_MB_STRIDE;
        m->p_source[1] = mb->p_src[1] + (x >> 1) + cy;
        m->p_source[2] = mb->p_src[2] + (x >> 1) + cy;
    }
    m->p_ref_weighted = (weighted ? mb->p_ref_weighted[ref] : planes[0]) + off;
    /* Block sums exist per frame: a field reference uses its frame's. */
    const int frame_ref = ref >> (h->sh.b_mbaff && mb->b_field_mb);
    m->integral = frame_ref < h->i_ref[list] && frame_ref < 16 && mb->p_integral[list][frame_ref]
                      ? mb->p_integral[list][frame_ref] + off
                      : NULL;
    for (int p = 0; p < 3; p++)
        m->i_stride[p] = mb->i_stride[p];
}

/* Lambdas, chroma QP and everything else that follows from the macroblock QP;
 * analysis_load_costs: the cost tables of a->i_qp. */
void zarn_analysis_set_qp(zarn_encoder *h, zarn_analysis_state *a, int qp);
void zarn_analysis_load_costs(zarn_encoder *h, zarn_analysis_state *a);

/* Vector limits of the current macroblock of a P or B slice (the vertical part
 * at the first macroblock of each row), waiting for the reference rows when
 * frames are coded in parallel. */
void zarn_analysis_vector_limits(zarn_encoder *h);
/* Extends the weighted copies of the list-0 references of the frame being coded
 * down to picture row end_row + 16. */
void zarn_weighted_planes_extend(zarn_encoder *h, int end_row);

/* Intra estimates (analyse_intra.cpp). inter: the best inter cost so far
 * (ZARN_COST_MAX in I slices). */
void zarn_analysis_intra_modes(zarn_encoder *h, zarn_analysis_state *a, int inter);
void zarn_analysis_intra_chroma_modes(zarn_encoder *h, zarn_analysis_state *a);
/* One block's mode choice against the reconstruction as it stands: returns the
 * mode and sets *cost (distortion, less 3 lambda for the predicted mode; the
 * caller adds the 3 lambda of every block). The chosen prediction is left in
 * the reconstruction. */
int zarn_analysis_intra4x4_block(zarn_encoder *h, zarn_analysis_state *a, int idx, int *cost);
int zarn_analysis_intra8x8_block(zarn_encoder *h, zarn_analysis_state *a, int idx, pixel edge[36], int *cost);

/* Writing a candidate into the cache (analyse_result.cpp). */
void zarn_analysis_store_choice(zarn_encoder *h, zarn_analysis_state *a);
void zarn_store_p8x8_choice(zarn_encoder *h, zarn_analysis_state *a, int i);
void zarn_store_b8x8_choice(zarn_encoder *h, zarn_analysis_state *a, int i, int b_mvd);
void zarn_store_b16x8_choice(zarn_encoder *h, zarn_analysis_state *a, int i, int b_mvd);
void zarn_store_b8x16_choice(zarn_encoder *h, zarn_analysis_state *a, int i, int b_mvd);

/* P macroblocks (analyse_p.cpp). */
void zarn_analysis_p16x16(zarn_encoder *h, zarn_analysis_state *a);
/* The partition searches after the 16x16 one and the choice among their
 * estimates; returns the estimate of the chosen inter candidate. */
int zarn_analysis_p_partitions(zarn_encoder *h, zarn_analysis_state *a);
/* Quarter-pel refinement of the chosen P partition (RD level 0); returns its
 * new estimate. */
int zarn_analysis_p_refine(zarn_encoder *h, zarn_analysis_state *a, int cost);

/* B macroblocks (analyse_b.cpp). */
void zarn_analysis_b_direct(zarn_encoder *h, zarn_analysis_state *a);
void zarn_analysis_b16x16(zarn_encoder *h, zarn_analysis_state *a);
/* 16x16 choice, 8x8, 16x8 and 8x16 and their choice, the RD-level-0
 * refinement; returns the estimate of the chosen candidate, or -1 when the
 * macroblock was decided as skip (the decision is then stored). *p_cost is
 * the cost the intra types must beat: the RD cost of the RD choice at RD
 * levels above 0, the estimate otherwise. */
int zarn_analysis_b_partitions(zarn_encoder *h, zarn_analysis_state *a, int i_bskip_cost, int *p_cost);
void zarn_analysis_bipred_refine(zarn_encoder *h, zarn_analysis_state *a);

/* ---- The rate-distortion seam (analyse_rd.cpp) -------------------------------------
 *
 * The steps of RD levels 1 to 3 (sub-pel levels 6 and above). The driver, the
 * P and B analyses and the intra analysis call them only when a->i_rd_level
 * is above 0. The intra ones live in analyse_intra.cpp beside the mode
 * lists they walk. */
void zarn_psy_trellis_prepare(zarn_encoder *h, int b_satd);
void zarn_psy_trellis_source_transforms(zarn_encoder *h, int b_both);
int zarn_rd_mb_cost(zarn_encoder *h, int lambda2);
int zarn_rd_mb_distortion(zarn_encoder *h);
void zarn_analysis_p_partitions_rd(zarn_encoder *h, zarn_analysis_state *a, int satd);
void zarn_analysis_b_partitions_rd(zarn_encoder *h, zarn_analysis_state *a, int satd);
void zarn_analysis_transform_size_rd(zarn_encoder *h, zarn_analysis_state *a, int *satd, int *rd);
void zarn_analysis_qp_search(zarn_encoder *h, zarn_analysis_state *a);
void zarn_analysis_rd_refine(zarn_encoder *h, zarn_analysis_state *a);
void zarn_intra_candidates_rd(zarn_encoder *h, zarn_analysis_state *a, int threshold);
void zarn_intra_modes_rd_refine(zarn_encoder *h, zarn_analysis_state *a);
void zarn_me_rd_refine(zarn_encoder *h, zarn_me *m, int lambda2, int i4, int list);
void zarn_me_bipred_refine_rd(zarn_encoder *h, zarn_me *m0, zarn_me *m1, int weight, int i8, int lambda2);

/* The costs under the decisions above. Each encodes the candidate as it
 * stands in mb and the cache, leaving reconstruction, coefficients, CBP and
 * counts of the candidate behind. Macroblock scale (int): distortion +
 * lambda2 x bits / 256, capped at ZARN_COST_MAX. Partition scale (uint64):
 * (distortion << 8) + lambda2 x bits. i4: first 4x4 block in coding order; i8:
 * quadrant in raster order; size: ZARN_PART block size (16x16 gives the
 * macroblock scale). rd_plane_ssd: distortion of one block of plane p at (x,
 * y), psy included for luma. */
int64_t zarn_rd_plane_ssd(zarn_encoder *h, int size, int p, int x, int y);
uint64_t zarn_rd_partition_cost(zarn_encoder *h, int lambda2, int i4, int size);
uint64_t zarn_rd_intra4x4_cost(zarn_encoder *h, int lambda2, int i4, int mode);
uint64_t zarn_rd_intra8x8_cost(zarn_encoder *h, int lambda2, int i8, int mode, pixel edge[3][36]);
/* Chroma of an intra macroblock with mode; b_encode codes its residual first,
 * otherwise the one in place is costed. Leaves mb.i_chroma_mode at mode. */
uint64_t zarn_rd_chroma_cost(zarn_encoder *h, int lambda2, int mode, int b_encode);

#endif
