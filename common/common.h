/*
 * common.h: what every library source needs: base.h, and on it the build
 * settings (sample bit depth, chroma support), the sample and coefficient
 * types, the QP ranges of the depth and the encoder's fixed limits.
 */
#ifndef ZARN_COMMON_H
#define ZARN_COMMON_H

#include "common/base.h"

#ifdef ZARN_DEPTH_FREE
#error "common.h is of one bit depth and chroma support: a file compiled once for every build includes common/base.h"
#endif

#ifndef ZARN_BIT_DEPTH
#error "ZARN_BIT_DEPTH must be set by the build (8, 9 or 10)"
#endif
#ifndef ZARN_CHROMA_ALL
#error "ZARN_CHROMA_ALL must be set by the build (1: all chroma formats, 0: 4:2:0 only)"
#endif
#if ZARN_BIT_DEPTH != 8 && ZARN_BIT_DEPTH != 9 && ZARN_BIT_DEPTH != 10
#error "unsupported ZARN_BIT_DEPTH"
#endif

#define ZARN_HIGH_BIT_DEPTH (ZARN_BIT_DEPTH > 8)

#if ZARN_HIGH_BIT_DEPTH
typedef uint16_t pixel;
typedef int32_t coef;
typedef uint32_t ucoef; /* quantisation multipliers, biases and denoise offsets */
typedef uint64_t pixel4; /* four samples moved as one word */
#define ZARN_PIXEL_SPLAT_X4(x) ((x) * 0x0001000100010001ULL)
#else
typedef uint8_t pixel;
typedef int16_t coef;
typedef uint16_t ucoef;
typedef uint32_t pixel4;
#define ZARN_PIXEL_SPLAT_X4(x) ((x) * 0x01010101U)
#endif

#define ZARN_PIXEL_MAX ((1 << ZARN_BIT_DEPTH) - 1)
/* Size in bytes of one sample. */
#define ZARN_SIZEOF_PIXEL ((int)sizeof(pixel))

/* QP in the coded stream runs to ZARN_QP_MAX_SPEC; inside the encoder to
 * ZARN_QP_MAX (the rate control may go beyond what the stream can code). */
#define ZARN_QP_BD_OFFSET (6 * (ZARN_BIT_DEPTH - 8))
#define ZARN_QP_MAX_SPEC (51 + ZARN_QP_BD_OFFSET)
#define ZARN_QP_MAX (ZARN_QP_MAX_SPEC + 18)
#define ZARN_LOOKAHEAD_QP (12 + ZARN_QP_BD_OFFSET)

#define ZARN_REF_MAX 16
#define ZARN_THREAD_MAX 128
#define ZARN_LOOKAHEAD_THREAD_MAX 16
#define ZARN_LOWRES_WINDOW_MAX 250
#define ZARN_B_RUN_MAX 16
#define ZARN_SLICE_MAX 4
#define ZARN_NAL_MAX (4 + ZARN_SLICE_MAX)
#define ZARN_COST_MAX (1 << 28)

/* Fixed strides of the macroblock scratch blocks, in samples. */
#define ZARN_SOURCE_MB_STRIDE 16
#define ZARN_RECON_STRIDE 32

static inline pixel zarn_clip_pixel(int x)
{
    return (pixel)((x & ~ZARN_PIXEL_MAX) ? (-x) >> 31 & ZARN_PIXEL_MAX : x);
}

#endif
