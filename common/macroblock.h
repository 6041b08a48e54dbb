/*
 * macroblock.h: the macroblock context with its neighbour cache, the codes of
 * macroblock types and partitions, and the macroblock-layer operations
 * (allocation and setup, cache load and store, vector prediction, direct
 * prediction, inter prediction).
 */
#ifndef ZARN_MACROBLOCK_H
#define ZARN_MACROBLOCK_H

#include "common/common.h"
#include "common/mc.h"
#include "common/pixel.h"

/* ---- Codes ----------------------------------------------------------------- */

/* Macroblock types (mb.i_type, and stored per macroblock in mb.type, where
 * ZARN_MB_I8x8 is stored as ZARN_MB_I4x4). Codes below 4 are intra. */
enum {
    ZARN_MB_I4x4 = 0,
    ZARN_MB_I8x8 = 1,
    ZARN_MB_I16x16 = 2,
    ZARN_MB_I_PCM = 3,
    ZARN_MB_P_L0 = 4,
    ZARN_MB_P_8x8 = 5,
    ZARN_MB_P_SKIP = 6,
    ZARN_MB_B_DIRECT = 7,
    ZARN_MB_B_L0_L0 = 8,
    ZARN_MB_B_L0_L1 = 9,
    ZARN_MB_B_L0_BI = 10,
    ZARN_MB_B_L1_L0 = 11,
    ZARN_MB_B_L1_L1 = 12,
    ZARN_MB_B_L1_BI = 13,
    ZARN_MB_B_BI_L0 = 14,
    ZARN_MB_B_BI_L1 = 15,
    ZARN_MB_B_BI_BI = 16,
    ZARN_MB_B_8x8 = 17,
    ZARN_MB_B_SKIP = 18,
    ZARN_MB_TYPE_COUNT = 19
};

static inline int zarn_mb_is_intra(int type)
{
    return type >= 0 && type < ZARN_MB_P_L0;
}

static inline int zarn_mb_is_skip(int type)
{
    return type == ZARN_MB_P_SKIP || type == ZARN_MB_B_SKIP;
}

/* Macroblock partitions (mb.i_partition, stored in mb.partition). */
enum {
    ZARN_PART_MB_8x8 = 13,
    ZARN_PART_MB_16x8 = 14,
    ZARN_PART_MB_8x16 = 15,
    ZARN_PART_MB_16x16 = 16
};

/* Sub-partitions of an 8x8 block (mb.i_sub_partition): code >> 2 is the list
 * use (0 list 0, 1 list 1, 2 both), code & 3 the shape. */
enum {
    ZARN_SUB_L0_4x4 = 0,
    ZARN_SUB_L0_8x4 = 1,
    ZARN_SUB_L0_4x8 = 2,
    ZARN_SUB_L0_8x8 = 3,
    ZARN_SUB_L1_4x4 = 4,
    ZARN_SUB_L1_8x4 = 5,
    ZARN_SUB_L1_4x8 = 6,
    ZARN_SUB_L1_8x8 = 7,
    ZARN_SUB_BI_4x4 = 8,
    ZARN_SUB_BI_8x4 = 9,
    ZARN_SUB_BI_4x8 = 10,
    ZARN_SUB_BI_8x8 = 11,
    ZARN_SUB_DIRECT_8x8 = 12
};

/* Availability bits of mb.i_avail*, mb.i_avail8 and mb.i_avail4. */
#define ZARN_AVAIL_LEFT 1
#define ZARN_AVAIL_TOP 2
#define ZARN_AVAIL_TOPRIGHT 4
#define ZARN_AVAIL_TOPLEFT 8

/* Markers of the neighbour cache. */
#define ZARN_REF_UNAVAILABLE (-2)
#define ZARN_REF_UNUSED (-1)
#define ZARN_NNZ_UNAVAILABLE 0x80

/* Position of a block in the cache arrays (index = 8 x row + column): luma
 * 4x4 blocks 0..15 in 8x8-block order, Cb 16..31, Cr 32..47, then the DC
 * blocks of luma (or plane 0), Cb and Cr. 8x8 block b starts at entry 4 b. */
extern const uint8_t zarn_block_index8[16 * 3 + 3];

/* Rows of the left neighbour that feed each 4x4 row of the current macroblock:
 * entries of the left macroblock's 8-entry intra-mode array, its luma and chroma
 * nonzero-count entries, its 4x4 rows and 8x8 rows. */
typedef struct zarn_mb_left_map {
    uint8_t intra[4];
    uint8_t nnz[4];
    uint8_t nnz_chroma[4]; /* Cb row 0, Cb row 1, Cr row 0, Cr row 1 */
    uint8_t mv[4];
    uint8_t ref[4];
} zarn_mb_left_map;

/* [0] equal field flags (and progressive), [1] frame top beside a field pair,
 * [2] frame bottom beside a field pair, [3] field macroblock beside a frame pair. */
extern const zarn_mb_left_map zarn_mb_left_maps[4];

/* ---- The neighbour cache ------------------------------------------------------ */

typedef struct zarn_mb_cache {
    ZARN_ALIGNED(16) int8_t intra_modes[40]; /* -1 unavailable */
    ZARN_ALIGNED(16) uint8_t nnz[120];       /* three planes of 40; 0x80 unavailable */
    ZARN_ALIGNED(16) int8_t ref[2][40];      /* -2 unavailable, -1 list unused */
    ZARN_ALIGNED(16) int16_t mv[2][40][2];
    ZARN_ALIGNED(16) uint8_t mvd[2][40][2];  /* CABAC: absolute differences */
    ZARN_ALIGNED(16) int8_t skip[40];        /* B slices with CABAC */
    /* MBAFF, left pair with the other field flag: the above-left neighbours of
     * the left-column blocks 2, 8 and 10. */
    int8_t topright_ref[2][3];
    ZARN_ALIGNED(4) int16_t topright_mv[2][3][2];
    ZARN_ALIGNED(4) int16_t pskip_mv[2];
    int i_cbp_top;  /* -1 unavailable */
    int i_cbp_left; /* -1 unavailable */
    int i_n8x8_neighbours;
    int i_skip_neighbours;
    uint8_t (*edge_strength)[8][4]; /* this macroblock's 64 bytes: [direction][edge][segment] */
    /* The last usable direct prediction: corner 8x8 blocks per list. */
    ZARN_ALIGNED(16) int16_t direct_mv[2][4][2];
    ZARN_ALIGNED(4) int8_t direct_ref[2][4];
    int direct_partition;
} zarn_mb_cache;

/* What the intra analysis keeps of a finished 4x4 or 8x8 luma decision, so that
 * the encoder codes only the last block again: the reconstruction with every
 * other block coded (row stride 16), the luma rows of cache.nnz as four words,
 * the luma CBP, and with mb.i_skip_intra 2 the levels of blocks 0..14 of
 * dct.block4x4 (or 0..2 of dct.block8x8) in their order there. */
typedef struct zarn_mb_intra_cache {
    ZARN_ALIGNED(32) pixel fdec[16 * 16];
    ZARN_ALIGNED(32) coef dct[16 * 16];
    uint32_t nnz[4];
    int i_cbp_luma;
} zarn_mb_intra_cache;

/* ---- The macroblock context (zarn_encoder.mb) --------------------------------- */

typedef struct zarn_mb_context {
    /* Geometry and coding settings, set at open. These fields (up to `type`) are
     * part of the per-frame state copied between frame threads. */
    int i_width_in_mbs;
    int i_height_in_mbs;
    int i_size_in_mbs;
    int i_chroma_shift_x;
    int i_chroma_shift_y;
    int b_lossless;
    int b_adaptive_pairs;
    int i_mb_array_stride;
    int i_8x8_array_stride;
    int i_4x4_array_stride;

    /* Per-macroblock arrays of the frame being coded. The copy between frame
     * threads ends here. Bound per frame to the reconstruction frame: */
    int8_t *type;
    uint8_t *partition;
    int16_t (*mv[2])[2];  /* per 4x4 block */
    int8_t *ref[2];       /* per 8x8 block */
    uint8_t *field;
    /* Owned, carved out of array_block: */
    uint8_t *array_block;
    int8_t *qp;
    int16_t *cbp;
    int8_t *transform_8x8;
    uint16_t *slice_of_mb;        /* first macroblock of the slice; 0xffff before coding */
    int8_t (*intra_modes)[8];     /* bottom row 0..3, right column rows 0..2 at 4..6 */
    uint8_t (*nnz)[48];           /* raster 4x4 counts: luma, Cb, Cr */
    int8_t *skip_pattern;         /* CABAC: direct/skip 8x8 blocks (bit per block) */
    int8_t *chroma_mode;          /* CABAC */
    uint8_t (*mvd[2])[8][2];      /* CABAC: as intra_modes, per list */
    int16_t (*mv_by_ref[2][32])[2]; /* 16x16 vector per list and reference; [-1] = 0 */
    pixel *weighted_planes[16];

    /* Per-context row and scratch buffers. */
    pixel *intra_border[5][3];            /* unfiltered bottom rows, 16 samples in */
    uint8_t (*edge_strength_store[2])[2][8][4];
    int16_t *scratch;
    int16_t *scratch2;
    int b_edge_strength_owner;            /* this context allocated the shared array */

    /* Per-slice settings. */
    int i_me;
    int i_subme;
    int b_chroma_me;
    int b_dct_decimate;
    int b_direct_auto_write;
    int i_psy_rd;
    int i_psy_trellis;
    int i_ip_offset;

    /* The current macroblock. */
    int i_mb_x;
    int i_mb_y;
    int i_mb_xy;
    int i_8x8_index;
    int i_4x4_index;
    int i_prev_mb_xy;
    int i_type;
    int i_partition;
    ZARN_ALIGNED(4) uint8_t i_sub_partition[4];
    int b_transform_8x8;
    int i_cbp_luma;
    int i_cbp_chroma;
    int i_intra16x16_mode;
    int i_chroma_mode;
    int i_qp;
    int i_chroma_qp;
    int i_prev_qp;  /* predictor of the next coded QP delta */
    int i_prev_dqp; /* the last coded QP delta */
    int b_qp_varies;
    int i_skip_intra;
    int b_skip_mc;
    int b_field_mb;
    int b_inferred_field; /* field flag a decoder infers for a pair without one */
    int b_skip_allowed;   /* 0: a skip would contradict the pair's field flag */
    int b_reload_left;    /* take the left reconstruction column from the frame */
    int b_reencode_pending;
    int b_level_overflow;
    int i_blind_dup_ref;
    int b_trellis;
    int b_noise_reduction;
    int b_deblock_rdo;
    int i_trellis_lambdas[2][2];
    int i_psy_rd_lambda;
    int i_chroma_lambda_scale;
    /* Psychovisual RD: AC energies of the source blocks, stored plus one (0:
     * not measured yet), cleared per macroblock; 16x16..8x8 blocks as
     * (8x8 energy << 32) | 4x4 energy, 8x4..4x4 blocks as SATD less DC. */
    uint64_t fenc_hadamard_cache[9];
    int fenc_satd_cache[32];
    /* Transforms of the source macroblock against zero, for psy-trellis. */
    ZARN_ALIGNED(32) coef fenc_dct4[16][16];
    ZARN_ALIGNED(32) coef fenc_dct8[4][64];

    /* Neighbours (rewritten by every load). */
    int i_left_xy[2];
    int i_left_8x8_index[2];
    int i_left_4x4_index[2];
    int i_top_xy;
    int i_topleft_xy;
    int i_topright_xy;
    int i_top_y;
    int i_topleft_y;
    int i_topright_y;
    int i_top_pair_xy;
    int i_type_top;
    int i_type_left[2];
    int i_type_topleft;
    int i_type_topright;
    const zarn_mb_left_map *left_index_map;
    int i_avail_frame; /* inside the picture (and below this slice thread's first row) */
    int i_avail;       /* and in the same slice */
    int i_avail_intra; /* and usable for intra prediction */
    int i_avail8[4];
    int i_avail4[16];

    /* References. */
    int i_ref_count[2];
    pixel *p_ref[2][32][12];
    pixel *p_ref_weighted[32];
    uint16_t *p_integral[2][16];
    int i_stride[3];
    pixel *p_src_plane[3];
    /* Temporal direct scale and implicit list-0 weight: [field mode][parity]
     * [list-0 ref][list-1 ref], with the row of the current macroblock. */
    int16_t dist_scale_factor_table[2][2][32][4];
    int8_t implicit_weight_table[2][2][32][4];
    int16_t (*dist_scale_factor)[4];
    int8_t (*implicit_weight)[4];
    /* Indexed from -2; the pointers are refreshed by every frame setup. */
    int8_t col_ref_to_l0_storage[2 + 16];
    int8_t deblock_ref_ids_storage[2 + 32];
    int8_t *col_ref_to_l0;
    int8_t *deblock_ref_ids;

    /* Vector limits in quarter samples. */
    int mv_min[2];
    int mv_max[2];
    int mv_min_spel[2];
    int mv_max_spel[2];
    int16_t mv_fullpel_limits[2][2]; /* min x, min y; max x, max y (inclusive) */
    /* Vertical limits of the row with interlaced coding, computed at its first
     * macroblock: [0] top and [1] bottom macroblock of a frame pair, [2] field
     * macroblocks. */
    int mv_y_min_row[3];
    int mv_y_max_row[3];
    int mv_y_min_spel_row[3];
    int mv_y_max_spel_row[3];
    int mv_y_min_fpel_row[3];
    int mv_y_max_fpel_row[3];

    /* Pixel blocks of the current macroblock. */
    ZARN_ALIGNED(32) pixel src_block[48 * ZARN_SOURCE_MB_STRIDE];
    ZARN_ALIGNED(32) pixel rec_block[54 * ZARN_RECON_STRIDE];
    pixel *p_src[3];
    pixel *p_rec[3];
    zarn_mb_intra_cache intra_cache[2]; /* [0] intra 4x4, [1] intra 8x8 */

    zarn_mb_cache cache;
} zarn_mb_context;

/* ---- Allocation and setup (macroblock.cpp) ------------------------------------ */

/* Per-macroblock arrays of a context; 0, or -1 when the block cannot be had.
 * A context copied from another owns nothing of the original's: give it its
 * own tables and buffers before it is used or freed. */
int zarn_mb_tables_alloc(zarn_encoder *h);
void zarn_mb_tables_free(zarn_encoder *h);
/* Row, edge-strength and scratch buffers of a context; a lookahead context
 * (lookahead = 1) gets only the scratch buffers. */
int zarn_mb_thread_alloc(zarn_encoder *h, int lookahead);
void zarn_mb_thread_free(zarn_encoder *h, int lookahead);
/* Once per frame, after the reference lists are built. */
void zarn_mb_frame_setup(zarn_encoder *h);
/* At the start of every slice, after the slice header is set. */
void zarn_mb_thread_setup(zarn_encoder *h);

/* ---- Neighbour cache (mb_cache.cpp, mbaff.cpp) ---------------------------------- */

void zarn_mb_load_neighbours(zarn_encoder *h, int mb_x, int mb_y);
void zarn_mb_load_neighbours_mbaff(zarn_encoder *h, int mb_x, int mb_y);
void zarn_mb_store_results(zarn_encoder *h);
void zarn_mb_prefetch_source(zarn_encoder *h, struct zarn_frame *frame, int mb_x, int mb_y);
/* Copies rows -4..3 of one column of the reconstruction block. */
void zarn_copy_left_column(pixel *dst, const pixel *src);

/* ---- Vector prediction (mvpred.cpp) ----------------------------------------- */

void zarn_mb_mvpred_skip(zarn_encoder *h, int16_t mvp[2]);
void zarn_mb_mvpred_16x16(zarn_encoder *h, int list, int ref, int16_t mvp[2]);
void zarn_mb_mvpred_partition(zarn_encoder *h, int list, int block, int width, int16_t mvp[2]);
/* Up to 9 start vectors of a 16x16 search. */
void zarn_mb_mvpred_candidates(zarn_encoder *h, int list, int ref, int16_t mvc[][2], int *count);

/* ---- Direct prediction (mvpred_direct.cpp) ---------------------------------------- */

/* Per B frame: temporal scale factors and implicit weights. */
void zarn_mb_bipred_setup(zarn_encoder *h);
/* 1 when direct prediction is usable and the cache holds it, else 0 (the
 * cache is then partly written). The partition of the prediction is
 * mb.cache.direct_partition; a direct or skipped macroblock is predicted and
 * stored with that partition. With changed, *changed tells whether the
 * prediction differs from the kept copy, which is refreshed only then. */
int zarn_mb_mvpred_direct(zarn_encoder *h, int *changed);

/* ---- Inter prediction (mb_mc.cpp) ------------------------------------------- */

void zarn_mb_predict_inter(zarn_encoder *h);
void zarn_mb_predict_inter_8x8(zarn_encoder *h, int i8);

#endif
