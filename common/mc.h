/*
 * mc.h: the motion-compensation kernel table and the explicit-weight record.
 *
 * The table moves samples: quarter-sample luma and eighth-sample chroma
 * prediction from a frame's planes, bi-prediction averages, explicit weighting,
 * block and plane copies (with chroma interleaving and packed-pixel splitting),
 * the half-pel interpolation filter, the lowres downscale, integral images,
 * prefetch hints, aligned memory helpers and the two macroblock-tree steps.
 * It is filled once at encoder open and only read afterwards.
 */
#ifndef ZARN_MC_H
#define ZARN_MC_H

#include "common/common.h"
#include "common/kernel_names.h"
#include "common/pixel.h" /* the partition indexes */

struct zarn_weight;
/* Weights height rows of one width class: (dst, dst stride, src, src stride,
 * weight, height). dst may equal src. */
typedef void (*zarn_weight_fn)(pixel *dst, intptr_t dst_stride, pixel *src, intptr_t src_stride,
                               const struct zarn_weight *w, int height);

/* Explicit weighted prediction of one plane of one reference. */
typedef struct zarn_weight {
    ZARN_ALIGNED(16) int16_t cache_a[8]; /* kernel constants precomputed from the weight */
    ZARN_ALIGNED(16) int16_t cache_b[8];
    int32_t i_denom;  /* log2 of the denominator, 0..7 */
    int32_t i_scale;
    int32_t i_offset; /* in 8-bit units */
    const zarn_weight_fn *weight_fn; /* indexed by width >> 2; NULL = plane not weighted */
} ZARN_ALIGNED(16) zarn_weight;

/* Width classes of the weighting and offset tables: entry k serves width
 * 2, 4, 8, 12, 16, 20 for k = 0..5 (width >> 2). */
#define ZARN_WEIGHT_CLASSES 6

typedef struct zarn_encoder zarn_encoder;

typedef void (*zarn_mc_avg_fn)(pixel *dst, intptr_t dst_stride, pixel *a, intptr_t stride_a,
                               pixel *b, intptr_t stride_b, int weight);
typedef void (*zarn_mc_copy_fn)(pixel *dst, intptr_t dst_stride, pixel *src, intptr_t src_stride,
                                int height);
typedef void (*zarn_mc_split_fn)(pixel *dst, pixel *src, intptr_t src_stride, int height);
typedef void (*zarn_mc_prefetch_source_fn)(pixel *y, intptr_t stride_y, pixel *uv,
                                           intptr_t stride_uv, int mb_x);

typedef struct zarn_mc_kernels {
    /* Quarter-sample luma from planes[4] = full-pel, H, V and centre half-pel. */
    void (*luma_predict)(pixel *dst, intptr_t dst_stride, pixel *planes[4], intptr_t src_stride,
                         int mvx, int mvy, int width, int height, const zarn_weight *w);
    /* As luma_predict, but may return a pointer into the reference (updating
     * *dst_stride) instead of writing dst. */
    pixel *(*luma_reference)(pixel *dst, intptr_t *dst_stride, pixel *planes[4],
                             intptr_t src_stride, int mvx, int mvy, int width, int height,
                             const zarn_weight *w);
    /* Eighth-sample chroma from an interleaved U/V plane. */
    void (*chroma_predict)(pixel *dst_u, pixel *dst_v, intptr_t dst_stride, pixel *src,
                           intptr_t src_stride, int mvx, int mvy, int width, int height);

    /* Bi-prediction per partition size; weight 32 is the plain rounded mean. */
    zarn_mc_avg_fn avg[12];

    /* Block copies: only [16x16], [8x8] and [4x4] are filled. */
    zarn_mc_copy_fn copy[7];
    zarn_mc_copy_fn copy_16x16_any_align;

    /* Chroma layout of the macroblock scratch blocks. */
    void (*chroma_store_interleaved)(pixel *dst, intptr_t dst_stride, pixel *u, pixel *v,
                                     int height);
    zarn_mc_split_fn chroma_load_split_source;
    zarn_mc_split_fn chroma_load_split_recon;

    /* Plane copies. */
    void (*copy_plane)(pixel *dst, intptr_t dst_stride, pixel *src, intptr_t src_stride, int w,
                       int h);
    void (*copy_plane_swap_pairs)(pixel *dst, intptr_t dst_stride, pixel *src,
                                  intptr_t src_stride, int w, int h);
    void (*copy_plane_interleave)(pixel *dst, intptr_t dst_stride, pixel *u, intptr_t stride_u,
                                  pixel *v, intptr_t stride_v, int w, int h);
    void (*copy_plane_split)(pixel *u, intptr_t stride_u, pixel *v, intptr_t stride_v,
                             pixel *src, intptr_t src_stride, int w, int h);
    void (*copy_plane_split_rgb)(pixel *a, intptr_t stride_a, pixel *b, intptr_t stride_b,
                                 pixel *c, intptr_t stride_c, pixel *src, intptr_t src_stride,
                                 int pixel_bytes, int w, int h);
    void (*copy_plane_split_v210)(pixel *y, intptr_t stride_y, pixel *uv, intptr_t stride_uv,
                                  uint32_t *src, intptr_t src_stride_words, int w, int h);

    /* The three half-pel planes of a region; tmp holds width + 5 elements. */
    void (*halfpel_filter)(pixel *dst_h, pixel *dst_v, pixel *dst_c, pixel *src,
                           intptr_t stride, int width, int height, int16_t *tmp);

    /* Prefetch hints. prefetch_source is the working copy the encoder sets from
     * the 4:2:0 or 4:2:2 member by the stream's chroma format. */
    zarn_mc_prefetch_source_fn prefetch_source;
    zarn_mc_prefetch_source_fn prefetch_source_420;
    zarn_mc_prefetch_source_fn prefetch_source_422;
    void (*prefetch_reference)(pixel *p, intptr_t stride, int parity);

    /* Aligned memory. copy_aligned: n a multiple of 16, both buffers 16-byte
     * aligned. zero_aligned: n a positive multiple of 128, dst 32-byte aligned;
     * callers size their areas for it. */
    void *(*copy_aligned)(void *dst, const void *src, size_t n);
    void (*zero_aligned)(void *dst, size_t n);

    /* Integral images of a 32-sample-bordered luma plane (uint16, wrapping). */
    void (*integral_4h)(uint16_t *sum, pixel *p, intptr_t stride);
    void (*integral_8h)(uint16_t *sum, pixel *p, intptr_t stride);
    void (*integral_4v)(uint16_t *sum8, uint16_t *sum4, intptr_t stride);
    void (*integral_8v)(uint16_t *sum8, intptr_t stride);

    /* Half-size downscale into four phase planes. */
    void (*lowres_core)(pixel *src, pixel *dst0, pixel *dst_h, pixel *dst_v, pixel *dst_c,
                        intptr_t src_stride, intptr_t dst_stride, int width, int height);

    /* Explicit weighting tables, ZARN_WEIGHT_CLASSES entries each. */
    const zarn_weight_fn *weight;
    const zarn_weight_fn *offset_add;
    const zarn_weight_fn *offset_sub;
    /* Completes a weight record: chooses weight_fn and fills the caches. */
    void (*weight_prepare)(zarn_encoder *h, zarn_weight *w);

    /* Macroblock-tree propagation. */
    void (*mbtree_propagate_amounts)(int16_t *dst, uint16_t *propagate_in, uint16_t *intra_costs,
                                     uint16_t *inter_costs, uint16_t *inv_qscales,
                                     float *fps_factor, int len);
    void (*mbtree_propagate_vectors)(zarn_encoder *h, uint16_t *ref_costs, int16_t (*mvs)[2],
                                     int16_t *amounts, uint16_t *lowres_costs, int bipred_weight,
                                     int mb_y, int len, int list);
} zarn_mc_kernels;

/* Fills the table: portable kernels, then the x86 members the capability word
 * allows, then, with cpu_independent, the portable macroblock-tree steps again so
 * that their results do not depend on the processor. */
void zarn_mc_kernels_init(uint32_t cpu, zarn_mc_kernels *table, int cpu_independent);
/* The x86 part of the fill (common/simd). */
void zarn_mc_kernels_init_x86(uint32_t cpu, zarn_mc_kernels *table);

/* Every member the table can hold, for tests and the checker: {function, name};
 * the weighting tables are listed by their array address. */
extern const zarn_kernel_name zarn_mc_kernel_names[];
extern const int zarn_mc_kernel_name_count;

/* The x86 members' names (rows of common/simd/mc_init_x86.cpp). */
extern const zarn_kernel_name zarn_mc_kernel_names_x86[];
extern const int zarn_mc_kernel_names_x86_count;

static inline const char *zarn_mc_kernel_name(const void *fn)
{
    const char *name = zarn_kernel_name_lookup(zarn_mc_kernel_names, zarn_mc_kernel_name_count, fn);
    return name ? name
                : zarn_kernel_name_lookup(zarn_mc_kernel_names_x86, zarn_mc_kernel_names_x86_count, fn);
}

#endif
