/*
 * pixel.h: the pixel-comparison kernel table (SAD, SSD, SATD, SATD8, film-grain
 * SSD, AC energy, variance, SSIM sums, successive elimination, intra-mode costs),
 * its init, the working-slot selection and the plane metrics built on it.
 *
 * Blocks are given as (pointer, stride in samples). Per-size arrays are indexed by
 * the partition index (ZARN_PART_16x16 ...). Blocks of the macroblock source copy
 * have the stride ZARN_SOURCE_MB_STRIDE, blocks of the reconstruction
 * ZARN_RECON_STRIDE; kernels that take no stride for a block assume those.
 */
#ifndef ZARN_PIXEL_H
#define ZARN_PIXEL_H

#include "common/common.h"
#include "common/kernel_names.h"

/* Partition index of the per-size kernel arrays. */
#define ZARN_PART_16x16 0
#define ZARN_PART_16x8 1
#define ZARN_PART_8x16 2
#define ZARN_PART_8x8 3
#define ZARN_PART_8x4 4
#define ZARN_PART_4x8 5
#define ZARN_PART_4x4 6
#define ZARN_PART_4x16 7
#define ZARN_PART_4x2 8
#define ZARN_PART_2x8 9
#define ZARN_PART_2x4 10
#define ZARN_PART_2x2 11

/* (a, stride_a, b, stride_b): a is the block being coded, b the candidate or
 * reconstruction; symmetric in the two blocks. */
typedef int (*zarn_pixel_cmp_fn)(const pixel *a, intptr_t stride_a, const pixel *b,
                                 intptr_t stride_b);
/* Film-grain SSD: the comparison plus the strength (ignored by plain SSD members). */
typedef int (*zarn_pixel_cmp_fgo_fn)(const pixel *a, intptr_t stride_a, const pixel *b,
                                     intptr_t stride_b, int strength);
/* Source block at stride ZARN_SOURCE_MB_STRIDE against three or four candidates of
 * one common stride; cost is a 16-byte-aligned array of four (cost[3] unspecified
 * after a 3-candidate call). */
typedef void (*zarn_pixel_cmp_x3_fn)(const pixel *src, const pixel *r0, const pixel *r1,
                                     const pixel *r2, intptr_t stride, int cost[4]);
typedef void (*zarn_pixel_cmp_x4_fn)(const pixel *src, const pixel *r0, const pixel *r1,
                                     const pixel *r2, const pixel *r3, intptr_t stride,
                                     int cost[4]);
typedef uint64_t (*zarn_pixel_cmp_x2_fn)(const pixel *a, intptr_t stride_a, const pixel *b,
                                         intptr_t stride_b);
typedef int (*zarn_pixel_sad_vertical_fn)(const pixel *p, intptr_t stride, int height);
typedef int (*zarn_pixel_dc_diff_fn)(const pixel *a, intptr_t stride_a, const pixel *b,
                                     intptr_t stride_b, int height);
/* One block's statistics packed in 64 bits. */
typedef uint64_t (*zarn_pixel_block_fn)(const pixel *p, intptr_t stride);
typedef int (*zarn_pixel_diff_var_fn)(const pixel *a, intptr_t stride_a, const pixel *b,
                                      intptr_t stride_b, int *ssd);
/* width counts (U, V) pairs; both totals are set (not added to). */
typedef void (*zarn_pixel_ssd_interleaved_fn)(const pixel *a, intptr_t stride_a,
                                              const pixel *b, intptr_t stride_b, int width,
                                              int height, uint64_t *ssd_u, uint64_t *ssd_v);
typedef void (*zarn_pixel_ssim_sums_fn)(const pixel *a, intptr_t stride_a, const pixel *b,
                                        intptr_t stride_b, int sums[2][4]);
typedef float (*zarn_pixel_ssim_combine_fn)(const int sum0[][4], const int sum1[][4], int count);
typedef int (*zarn_pixel_sea_fn)(const int src_dc[4], const uint16_t *sums, int delta,
                                 const uint16_t *mv_cost, int16_t *out, int count,
                                 int threshold);
/* 3-mode intra costs: src in the source copy, recon the block's place in the
 * reconstruction (its neighbours above and to the left are read). Callers treat
 * the block's content in recon as undefined after the call: the portable kernels
 * leave their last prediction there, SIMD members leave recon unchanged. */
typedef void (*zarn_pixel_intra3_fn)(const pixel *src, pixel *recon, int cost[3]);
/* 8x8 luma: predictions from the filtered edge array; recon is not touched. */
typedef void (*zarn_pixel_intra3_8x8_fn)(const pixel *src, const pixel edge[36], int cost[3]);
/* 9-mode searches: (best mode << 16) | its cost; the best prediction is left in recon. */
typedef int (*zarn_pixel_intra9_4x4_fn)(const pixel *src, pixel *recon, const uint16_t *mode_bits);
typedef int (*zarn_pixel_intra9_8x8_fn)(const pixel *src, pixel *recon, const pixel edge[36],
                                        const uint16_t *mode_bits, uint16_t *mode_costs);

/* 174 slots, in this order. Slots marked "working" are copies made by
 * zarn_select_cost_functions (and the chroma-format copy at encoder open); slots
 * marked "never" stay null in every build. */
typedef struct zarn_pixel_kernels {
    zarn_pixel_cmp_fn sad[8];
    zarn_pixel_cmp_fn ssd[8];
    zarn_pixel_cmp_fgo_fn ssd_fgo[8];
    zarn_pixel_cmp_fn satd[8];             /* 4x4 Hadamard, halved */
    zarn_pixel_cmp_fn reserved_a[7];       /* never */
    zarn_pixel_cmp_fn satd8[4];            /* 8x8 Hadamard; [16x16], [8x8] only */
    zarn_pixel_cmp_fgo_fn ssd_rd[8];       /* working: ssd_fgo or ssd */
    zarn_pixel_cmp_fn mode_cost[8];        /* working: satd or sad_aligned */
    zarn_pixel_cmp_fn mode_cost_unaligned[8]; /* working: satd or sad */
    zarn_pixel_cmp_fn fullpel_cost[8];     /* working: satd or sad */
    zarn_pixel_cmp_x3_fn fullpel_cost_3ref[7]; /* working */
    zarn_pixel_cmp_x4_fn fullpel_cost_4ref[7]; /* working */
    zarn_pixel_cmp_fn sad_aligned[8];      /* both blocks 16-byte aligned rows */
    zarn_pixel_sad_vertical_fn sad_vertical;
    zarn_pixel_dc_diff_fn dc_diff_8xh;
    zarn_pixel_cmp_x2_fn satd8_and_satd_16x16; /* never; callers test for null */
    zarn_pixel_block_fn var_sums[4];       /* (sum of squares << 32) | sum; not [16x8] */
    zarn_pixel_diff_var_fn diff_var[4];    /* [8x16], [8x8] only */
    zarn_pixel_block_fn hadamard_ac_energy[4]; /* (8x8 AC / 4) << 32 | (4x4 AC / 2) */
    zarn_pixel_ssd_interleaved_fn ssd_interleaved_core;
    zarn_pixel_ssim_sums_fn ssim_sums_4x4x2;
    zarn_pixel_ssim_combine_fn ssim_combine;
    zarn_pixel_cmp_x3_fn sad_3ref[7];
    zarn_pixel_cmp_x4_fn sad_4ref[7];
    zarn_pixel_cmp_x3_fn satd_3ref[7];
    zarn_pixel_cmp_x4_fn satd_4ref[7];
    zarn_pixel_sea_fn sea_candidates[7];   /* [8x16], [8x4], [4x8] alias [16x8]; [4x4] [8x8] */
    zarn_pixel_intra3_fn mode_cost_intra3_16x16; /* working */
    zarn_pixel_intra3_fn satd_intra3_16x16;      /* V, H, DC */
    zarn_pixel_intra3_fn sad_intra3_16x16;
    zarn_pixel_intra3_fn mode_cost_intra3_4x4;   /* working */
    zarn_pixel_intra3_fn satd_intra3_4x4;        /* V, H, DC */
    zarn_pixel_intra3_fn sad_intra3_4x4;
    zarn_pixel_intra3_fn mode_cost_intra3_chroma; /* working: by chroma format */
    zarn_pixel_intra3_fn satd_intra3_chroma;     /* never */
    zarn_pixel_intra3_fn sad_intra3_chroma;      /* never */
    zarn_pixel_intra3_fn mode_cost_intra3_8x16c; /* working */
    zarn_pixel_intra3_fn satd_intra3_8x16c;      /* DC, H, V */
    zarn_pixel_intra3_fn sad_intra3_8x16c;
    zarn_pixel_intra3_fn mode_cost_intra3_8x8c;  /* working */
    zarn_pixel_intra3_fn satd_intra3_8x8c;       /* DC, H, V */
    zarn_pixel_intra3_fn sad_intra3_8x8c;
    zarn_pixel_intra3_8x8_fn mode_cost_intra3_8x8; /* working */
    zarn_pixel_intra3_8x8_fn satd8_intra3_8x8;   /* V, H, DC */
    zarn_pixel_intra3_8x8_fn sad_intra3_8x8;
    zarn_pixel_intra9_4x4_fn mode_cost_intra9_4x4; /* working, may be null */
    zarn_pixel_intra9_4x4_fn satd_intra9_4x4;    /* SIMD members only */
    zarn_pixel_intra9_4x4_fn sad_intra9_4x4;     /* SIMD members only */
    zarn_pixel_intra9_8x8_fn mode_cost_intra9_8x8; /* working, may be null */
    zarn_pixel_intra9_8x8_fn satd8_intra9_8x8;   /* never in these builds */
    zarn_pixel_intra9_8x8_fn sad_intra9_8x8;     /* SIMD members only */
} zarn_pixel_kernels;

#define ZARN_PIXEL_KERNEL_SLOTS 174

/* Fills the table for a capability word: portable kernels, then the x86 levels. */
void zarn_pixel_kernels_init(uint32_t cpu, zarn_pixel_kernels *t);
/* The x86 part of the init (common/simd/pixel_init_x86.cpp). */
void zarn_pixel_kernels_init_x86(uint32_t cpu, zarn_pixel_kernels *t);
/* Name of a member the pixel init can install ("sad_16x16", "satd_8x8_sse2"), or
 * NULL when fn is null or not a pixel member. */
const char *zarn_pixel_kernel_name(const void *fn);
/* The x86 members' names (rows of common/simd/pixel_init_x86.cpp). */
extern const zarn_kernel_name zarn_pixel_kernel_names_x86[];
extern const int zarn_pixel_kernel_names_x86_count;

/* Texture energy of a width x height block: the sum of the absolute second-order
 * differences of every 2x2 neighbourhood (film-grain optimisation). */
int zarn_texture_energy(const pixel *p, intptr_t stride, int width, int height);

/* The nine-mode intra searches one mode at a time: each prediction of pred
 * (modes 0 .. 8) into recon, costed with cmp plus mode_bits[mode] as a 16-bit
 * sum; the result is that of the search members, (mode << 16) | cost with the
 * lowest mode among equal costs, and the chosen prediction is left in recon.
 * The analysis takes it where the slot is null, so that every processor makes
 * the same choice. */
int zarn_intra9_4x4_by_modes(const pixel *src, pixel *recon, const uint16_t *mode_bits,
                             void (*const pred[9])(pixel *block), zarn_pixel_cmp_fn cmp);
int zarn_intra9_8x8_by_modes(const pixel *src, pixel *recon, const pixel edge[36], const uint16_t *mode_bits,
                             uint16_t *mode_costs, void (*const pred[9])(pixel *block, const pixel edge[36]),
                             zarn_pixel_cmp_fn cmp);

/* Fills the working slots of h->pixel_kernels from the lossless flag, the subpel
 * level, the motion-search method, processor independence and the film-grain
 * strength; run at encoder open and at every reconfiguration. */
void zarn_select_cost_functions(zarn_encoder *h);

/* ---- Plane metrics and the field decision (pixel_metrics.cpp) ---------------- */

/* Exact sum of (a - b) squared over a width x height region. */
uint64_t zarn_pixel_ssd_plane(const zarn_pixel_kernels *t, const pixel *a, intptr_t stride_a,
                              const pixel *b, intptr_t stride_b, int width, int height);
/* a and b hold (U, V) pairs; width counts pairs; the two sums are added to *ssd_u
 * and *ssd_v. */
void zarn_pixel_ssd_interleaved(const zarn_pixel_kernels *t, const pixel *a, intptr_t stride_a,
                                const pixel *b, intptr_t stride_b, int width, int height,
                                uint64_t *ssd_u, uint64_t *ssd_v);
/* Sum of the SSIM of every 8x8 window on a 4-sample grid; *count receives the
 * number of windows. scratch: 2 x ((width >> 2) + 3) records of four ints,
 * 16-byte aligned. Rows and columns up to four samples past the region are read
 * when (width >> 2) is odd. */
float zarn_pixel_ssim_plane(const zarn_pixel_kernels *t, const pixel *a, intptr_t stride_a,
                            const pixel *b, intptr_t stride_b, int width, int height,
                            void *scratch, int *count);

/* MBAFF: 1 when the macroblock pair whose top macroblock is (mb_x, mb_y) is to be
 * coded as two fields, 0 for a frame pair. Compares the vertical activity of the
 * source pair as a frame and as two fields, biased toward the choices of the left
 * and upper neighbours (h->mb.field); ties go to frame coding. */
int zarn_mbaff_field_decision(zarn_encoder *h, int mb_x, int mb_y);

#endif
