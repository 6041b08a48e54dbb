/*
 * dct.h: the transform and scan kernel tables.
 *
 * Coefficient layout: a 4x4 block is coef[16] with the coefficient of horizontal
 * frequency u and vertical frequency v at index 4u + v (transposed against the
 * raster order of the samples); an 8x8 block is coef[64] with index 8u + v.
 *
 * The kernels work between the fixed-stride scratch blocks of the macroblock
 * context: the source copy (rows ZARN_SOURCE_MB_STRIDE apart) and the
 * reconstruction (rows ZARN_RECON_STRIDE apart). A forward kernel transforms
 * src - recon (the reconstruction holds the prediction); an inverse kernel adds
 * its result onto recon with clipping. The strides are not arguments.
 *
 * Several 4x4 blocks of an 8x8 area are taken in raster order; a 16x16 area is
 * taken as its four 8x8 quadrants in raster order, each quadrant's blocks in
 * raster order. The DC-only inverses take their DC values in raster order of
 * the blocks instead (4 x block row + block column).
 */
#ifndef ZARN_DCT_H
#define ZARN_DCT_H

#include "common/common.h"

typedef struct zarn_dct_kernels {
    void (*fdct4x4_diff)(coef d[16], const pixel *src, const pixel *recon);
    void (*idct4x4_add)(pixel *recon, const coef d[16]);
    void (*fdct8x8_diff)(coef d[4][16], const pixel *src, const pixel *recon);
    /* DC of each 4x4 block of an 8x8 area, then a 2x2 Hadamard (4:2:0 chroma DC). */
    void (*fdct8x8_diff_dc)(coef d[4], const pixel *src, const pixel *recon);
    /* Consumes d: its contents afterwards are unspecified. */
    void (*idct8x8_add)(pixel *recon, coef d[4][16]);
    void (*idct8x8_add_dc)(pixel *recon, const coef dc[4]);
    /* DC of each 4x4 block of an 8-wide, 16-tall area, then a 2x4 Hadamard (4:2:2 chroma DC). */
    void (*fdct8x16_diff_dc)(coef d[8], const pixel *src, const pixel *recon);
    void (*fdct16x16_diff)(coef d[16][16], const pixel *src, const pixel *recon);
    /* Consumes d. */
    void (*idct16x16_add)(pixel *recon, coef d[16][16]);
    /* dc is 32-byte aligned. */
    void (*idct16x16_add_dc)(pixel *recon, const coef dc[16]);
    void (*fdct8_diff)(coef d[64], const pixel *src, const pixel *recon);
    /* Consumes d. */
    void (*idct8_add)(pixel *recon, coef d[64]);
    void (*fdct8_diff_16x16)(coef d[4][64], const pixel *src, const pixel *recon);
    /* Consumes d. */
    void (*idct8_add_16x16)(pixel *recon, coef d[4][64]);
    /* Forward 4x4 Hadamard of the 16 luma DC values (raster order of the blocks),
     * halved with rounding, in place. */
    void (*hadamard4x4_dc)(coef d[16]);
    /* Inverse 4x4 Hadamard of the luma DC block, no scaling, in place. */
    void (*ihadamard4x4_dc)(coef d[16]);
    /* Gathers the DC of the eight 4x4 blocks of a 4:2:2 chroma plane, 2x4
     * Hadamard into dc, zeroes the gathered DCs. */
    void (*hadamard2x4_dc)(coef dc[8], coef blocks[8][16]);
} zarn_dct_kernels;

typedef struct zarn_zigzag_kernels {
    void (*reorder_8x8)(coef level[64], const coef d[64]);
    void (*reorder_4x4)(coef level[16], const coef d[16]);
    /* Lossless scans: levels are the sample differences src - recon in scan
     * order; the source block is then copied into recon. Result 1 when any level
     * is nonzero. */
    int (*sub_scan_8x8)(coef level[64], const pixel *src, pixel *recon);
    int (*sub_scan_4x4)(coef level[16], const pixel *src, pixel *recon);
    /* As sub_scan_4x4 with the difference at (0, 0) going to *dc and level[0]
     * set to 0; the result ignores the DC. */
    int (*sub_scan_4x4_ac)(coef level[16], const pixel *src, pixel *recon, coef *dc);
    /* The four interleaved 4x4 blocks CAVLC codes for one scanned 8x8 block, and
     * their nonzero flags at nnz[0], [1], [8], [9] of the nonzero-count grid. src
     * is 32-byte aligned. */
    void (*split_8x8_for_cavlc)(coef dst[64], const coef src[64], uint8_t *nnz);
} zarn_zigzag_kernels;

void zarn_dct_kernels_init(uint32_t cpu, zarn_dct_kernels *table);
/* Fills both scan records in one pass. */
void zarn_zigzag_kernels_init(uint32_t cpu, zarn_zigzag_kernels *frame, zarn_zigzag_kernels *field);

/* Scan orders as the storage index read at each scan position. */
extern const uint8_t zarn_scan4x4_frame[16];
extern const uint8_t zarn_scan4x4_field[16];
extern const uint8_t zarn_scan8x8_frame[64];
extern const uint8_t zarn_scan8x8_field[64];

/* Name of a member of either table (portable or SIMD), or NULL. */
const char *zarn_dct_kernel_name(const void *fn);
const char *zarn_zigzag_kernel_name(const void *fn);

/* ---- x86 parts (common/simd) --------------------------------------------------- */

void zarn_dct_kernels_init_x86(uint32_t cpu, zarn_dct_kernels *table);
void zarn_zigzag_frame_kernels_init_x86(uint32_t cpu, zarn_zigzag_kernels *table);
void zarn_zigzag_field_kernels_init_x86(uint32_t cpu, zarn_zigzag_kernels *table);

#include "common/kernel_names.h"
/* Every SIMD member the x86 parts can install; the portable rows live with the
 * portable kernels. */
extern const zarn_kernel_name zarn_dct_kernel_names_x86[];
extern const int zarn_dct_kernel_names_x86_count;
extern const zarn_kernel_name zarn_zigzag_kernel_names_x86[];
extern const int zarn_zigzag_kernel_names_x86_count;

#endif
