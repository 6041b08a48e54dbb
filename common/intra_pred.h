/*
 * intra_pred.h: the intra prediction kernel arrays.
 *
 * Predictors work in place in the macroblock reconstruction block (rows
 * ZARN_RECON_STRIDE apart): block is the top-left sample of the block, the row
 * above is at block - stride (for 4x4 also the four top-right samples after it),
 * the left column at block - 1 + k * stride and the corner at block - stride - 1.
 * The 8x8 predictors read their neighbours from the filtered edge array only.
 *
 * Filtered edge array of an 8x8 block: elements 7..14 the left column (element
 * 14 - y is row y), 15 the corner, 16..23 the top row, 24..31 the top-right
 * samples, 6 a copy of 7 and 32 a copy of 31.
 */
#ifndef ZARN_INTRA_PRED_H
#define ZARN_INTRA_PRED_H

#include "common/common.h"

/* Luma 16x16 modes (indexes 0..3 are the H.264 mode numbers). */
enum {
    ZARN_INTRA_16x16_V = 0,
    ZARN_INTRA_16x16_H = 1,
    ZARN_INTRA_16x16_DC = 2,
    ZARN_INTRA_16x16_P = 3,
    ZARN_INTRA_16x16_DC_LEFT = 4,
    ZARN_INTRA_16x16_DC_TOP = 5,
    ZARN_INTRA_16x16_DC_128 = 6,
};

/* Luma 4x4 and 8x8 modes (indexes 0..8 are the H.264 mode numbers). */
enum {
    ZARN_INTRA_4x4_V = 0,
    ZARN_INTRA_4x4_H = 1,
    ZARN_INTRA_4x4_DC = 2,
    ZARN_INTRA_4x4_DDL = 3,
    ZARN_INTRA_4x4_DDR = 4,
    ZARN_INTRA_4x4_VR = 5,
    ZARN_INTRA_4x4_HD = 6,
    ZARN_INTRA_4x4_VL = 7,
    ZARN_INTRA_4x4_HU = 8,
    ZARN_INTRA_4x4_DC_LEFT = 9,
    ZARN_INTRA_4x4_DC_TOP = 10,
    ZARN_INTRA_4x4_DC_128 = 11,
};

/* Chroma modes (indexes 0..3 are intra_chroma_pred_mode). */
enum {
    ZARN_INTRA_CHROMA_DC = 0,
    ZARN_INTRA_CHROMA_H = 1,
    ZARN_INTRA_CHROMA_V = 2,
    ZARN_INTRA_CHROMA_P = 3,
    ZARN_INTRA_CHROMA_DC_LEFT = 4,
    ZARN_INTRA_CHROMA_DC_TOP = 5,
    ZARN_INTRA_CHROMA_DC_128 = 6,
};

/* intra_8x8_edge_filter: neighbours uses the availability bits (4 top-right,
 * 8 top-left present); parts says which elements to build. */
#define ZARN_INTRA_HAVE_TOPRIGHT 4
#define ZARN_INTRA_HAVE_TOPLEFT 8
#define ZARN_INTRA_EDGE_LEFT 1     /* left column and corner */
#define ZARN_INTRA_EDGE_TOP 2      /* top row */
#define ZARN_INTRA_EDGE_TOPRIGHT 4 /* top-right part, only together with the top row */

typedef void (*zarn_intra_predict_fn)(pixel *block);
typedef void (*zarn_intra_predict_8x8_fn)(pixel *block, const pixel edge[36]);
typedef void (*zarn_intra_edge_filter_fn)(pixel *block, pixel edge[36], int neighbours, int parts);

typedef struct zarn_intra_kernels {
    zarn_intra_predict_fn intra_16x16[7];
    zarn_intra_predict_8x8_fn intra_8x8[12];
    zarn_intra_predict_fn intra_4x4[12];
    /* The active chroma array, copied at encoder open by chroma format. */
    zarn_intra_predict_fn intra_chroma[7];
    zarn_intra_predict_fn intra_chroma_8x8[7];  /* 4:2:0 */
    zarn_intra_predict_fn intra_chroma_8x16[7]; /* 4:2:2: 8 wide, 16 tall */
    zarn_intra_edge_filter_fn intra_8x8_edge_filter;
} zarn_intra_kernels;

/* Fills the five predictor arrays and the edge filter (not the active chroma
 * array, which encoder open copies by chroma format). */
void zarn_intra_kernels_init(uint32_t cpu, zarn_intra_kernels *table);

const char *zarn_intra_kernel_name(const void *fn);

/* Portable predictors, for kernels of other tables that predict as part of
 * their job (the intra-mode costs). */
void zarn_intra_16x16_v(pixel *block);
void zarn_intra_16x16_h(pixel *block);
void zarn_intra_16x16_dc(pixel *block);
void zarn_intra_16x16_p(pixel *block);
void zarn_intra_16x16_dc_left(pixel *block);
void zarn_intra_16x16_dc_top(pixel *block);
void zarn_intra_16x16_dc_128(pixel *block);

void zarn_intra_4x4_v(pixel *block);
void zarn_intra_4x4_h(pixel *block);
void zarn_intra_4x4_dc(pixel *block);
void zarn_intra_4x4_ddl(pixel *block);
void zarn_intra_4x4_ddr(pixel *block);
void zarn_intra_4x4_vr(pixel *block);
void zarn_intra_4x4_hd(pixel *block);
void zarn_intra_4x4_vl(pixel *block);
void zarn_intra_4x4_hu(pixel *block);
void zarn_intra_4x4_dc_left(pixel *block);
void zarn_intra_4x4_dc_top(pixel *block);
void zarn_intra_4x4_dc_128(pixel *block);

void zarn_intra_8x8_v(pixel *block, const pixel edge[36]);
void zarn_intra_8x8_h(pixel *block, const pixel edge[36]);
void zarn_intra_8x8_dc(pixel *block, const pixel edge[36]);
void zarn_intra_8x8_ddl(pixel *block, const pixel edge[36]);
void zarn_intra_8x8_ddr(pixel *block, const pixel edge[36]);
void zarn_intra_8x8_vr(pixel *block, const pixel edge[36]);
void zarn_intra_8x8_hd(pixel *block, const pixel edge[36]);
void zarn_intra_8x8_vl(pixel *block, const pixel edge[36]);
void zarn_intra_8x8_hu(pixel *block, const pixel edge[36]);
void zarn_intra_8x8_dc_left(pixel *block, const pixel edge[36]);
void zarn_intra_8x8_dc_top(pixel *block, const pixel edge[36]);
void zarn_intra_8x8_dc_128(pixel *block, const pixel edge[36]);
void zarn_intra_8x8_edge_filter(pixel *block, pixel edge[36], int neighbours, int parts);

void zarn_intra_chroma_8x8_dc(pixel *block);
void zarn_intra_chroma_8x8_h(pixel *block);
void zarn_intra_chroma_8x8_v(pixel *block);
void zarn_intra_chroma_8x8_p(pixel *block);
void zarn_intra_chroma_8x8_dc_left(pixel *block);
void zarn_intra_chroma_8x8_dc_top(pixel *block);
void zarn_intra_chroma_8x8_dc_128(pixel *block);

void zarn_intra_chroma_8x16_dc(pixel *block);
void zarn_intra_chroma_8x16_h(pixel *block);
void zarn_intra_chroma_8x16_v(pixel *block);
void zarn_intra_chroma_8x16_p(pixel *block);
void zarn_intra_chroma_8x16_dc_left(pixel *block);
void zarn_intra_chroma_8x16_dc_top(pixel *block);
void zarn_intra_chroma_8x16_dc_128(pixel *block);

/* ---- x86 parts (common/simd) ---------------------------------------------------- */

void zarn_intra_kernels_init_x86(uint32_t cpu, zarn_intra_kernels *table);

#include "common/kernel_names.h"
extern const zarn_kernel_name zarn_intra_kernel_names_x86[];
extern const int zarn_intra_kernel_names_x86_count;

#endif
