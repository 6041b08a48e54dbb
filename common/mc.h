/*
 * mc.h: the motion-compensation kernel table and the explicit-weight record.
 */
#ifndef ZARN_MC_H
#define ZARN_MC_H

#include "common/common.h"

struct zarn_weight;
/* Weights a block of the given width in place: (dst, dst stride, src, src stride,
 * weight, height). */
typedef void (*zarn_weight_fn)(pixel *dst, intptr_t dst_stride, pixel *src, intptr_t src_stride,
                               const struct zarn_weight *w, int height);

/* Explicit weighted prediction of one plane of one reference. */
typedef struct zarn_weight {
    ZARN_ALIGNED(16) int16_t cache_a[8]; /* kernel constants precomputed from the weight */
    ZARN_ALIGNED(16) int16_t cache_b[8];
    int32_t i_denom;
    int32_t i_scale;
    int32_t i_offset;
    const zarn_weight_fn *weight_fn; /* indexed by width >> 2; NULL = plane not weighted */
} ZARN_ALIGNED(16) zarn_weight;

typedef struct zarn_mc_kernels {
    void *reserved;
} zarn_mc_kernels;

#endif
