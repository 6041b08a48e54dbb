/*
 * deblock.h: the deblocking kernel table, the threshold tables and the
 * boundary-strength kernel.
 *
 * Filter kernels get a pointer to the first sample after the edge (q0); for a
 * vertical edge stride steps between rows, for a horizontal edge between the
 * p and q rows. alpha, beta and tc0 come scaled to the sample depth; chroma
 * callers pass tc0 + 1, and a segment is skipped when its tc0 is below 0 (luma)
 * or below 1 (chroma). Interleaved chroma alternates U and V samples.
 */
#ifndef ZARN_DEBLOCK_H
#define ZARN_DEBLOCK_H

#include "common/common.h"

typedef void (*zarn_deblock_inter_fn)(pixel *edge, intptr_t stride, int alpha, int beta, const int8_t tc0[4]);
typedef void (*zarn_deblock_intra_fn)(pixel *edge, intptr_t stride, int alpha, int beta);
/* bS of one macroblock from the neighbour caches into bs[0][0..3] (vertical
 * edges) and bs[1][0..3] (horizontal edges). */
typedef void (*zarn_deblock_strength_fn)(const uint8_t nnz[120], const int8_t ref[2][40],
                                         const int16_t mv[2][40][2], uint8_t bs[2][8][4],
                                         int mvy_limit, int bframe);

typedef struct zarn_deblock_kernels {
    zarn_deblock_inter_fn luma[2];       /* [0] vertical edge, [1] horizontal; 16 lines */
    zarn_deblock_inter_fn chroma[2];     /* [0] chosen by chroma format at open; [1] horizontal interleaved, 16 samples */
    zarn_deblock_inter_fn chroma_vedge_420; /* vertical interleaved, 8 rows */
    zarn_deblock_inter_fn chroma_vedge_422; /* vertical interleaved, 16 rows */
    zarn_deblock_intra_fn luma_intra[2];
    zarn_deblock_intra_fn chroma_intra[2]; /* [0] chosen by chroma format */
    zarn_deblock_intra_fn chroma_intra_vedge_420;
    zarn_deblock_intra_fn chroma_intra_vedge_422;
    /* Vertical edges of MBAFF pairs with different field flags. */
    zarn_deblock_inter_fn luma_mbaff;       /* 8 rows, tc0 per 2 rows */
    zarn_deblock_inter_fn chroma_mbaff;     /* chosen by chroma format */
    zarn_deblock_inter_fn chroma_mbaff_420; /* interleaved, 4 rows, tc0 per row */
    zarn_deblock_inter_fn chroma_mbaff_422; /* copy of chroma_vedge_420 */
    zarn_deblock_intra_fn luma_intra_mbaff;
    zarn_deblock_intra_fn chroma_intra_mbaff; /* chosen by chroma format */
    zarn_deblock_intra_fn chroma_intra_mbaff_420;
    zarn_deblock_intra_fn chroma_intra_mbaff_422; /* copy of chroma_intra_vedge_420 */
    zarn_deblock_strength_fn strength;
} zarn_deblock_kernels;

void zarn_deblock_kernels_init(uint32_t cpu, zarn_deblock_kernels *table);

const char *zarn_deblock_kernel_name(const void *fn);

/* Thresholds for indexes -24..63 (stored at index + 24): H.264 alpha', beta' and
 * t'C0 inside 0..51, 0 below, the index-51 values above. tc0 column 0 (bS 0) is
 * -1. */
#define ZARN_DEBLOCK_INDEX_MIN (-24)
#define ZARN_DEBLOCK_INDEX_MAX 63
extern const uint8_t zarn_deblock_alpha_table[88];
extern const uint8_t zarn_deblock_beta_table[88];
extern const int8_t zarn_deblock_tc0_table[88][4];

static inline int zarn_deblock_alpha(int index) { return zarn_deblock_alpha_table[index + 24]; }
static inline int zarn_deblock_beta(int index) { return zarn_deblock_beta_table[index + 24]; }
static inline int zarn_deblock_tc0(int index, int bs) { return zarn_deblock_tc0_table[index + 24][bs]; }

/* ---- Macroblocks and rows (deblock_frame.cpp) ---------------------------------- */

/* bS of the coded macroblock into its slot of the edge-strength store; after
 * the syntax writer, before the cache store. */
void zarn_mb_edge_strength(zarn_encoder *h);
/* Filters macroblock row mb_y of the reconstruction frame (in MBAFF frames the
 * pair row starting at the even row mb_y). */
void zarn_deblock_mb_row(zarn_encoder *h, int mb_y);
/* Filters the inner edges of the current macroblock in its reconstruction
 * block, for rate-distortion decisions. */
void zarn_mb_deblock_recon(zarn_encoder *h);

/* ---- x86 part (common/simd) --------------------------------------------------- */

void zarn_deblock_kernels_init_x86(uint32_t cpu, zarn_deblock_kernels *table);

#include "common/kernel_names.h"
extern const zarn_kernel_name zarn_deblock_kernel_names_x86[];
extern const int zarn_deblock_kernel_names_x86_count;

#endif
