/*
 * common.h: what every library source needs: the build settings, the sample and
 * coefficient types, QP ranges, small arithmetic helpers and the foundation's
 * services (messages, memory, operating-system layer).
 *
 * Helpers defined in headers are static inline: a header included by a SIMD unit
 * is compiled with that unit's instruction-set flags, and a function with external
 * linkage emitted there could be picked by the linker for every caller.
 */
#ifndef ZARN_COMMON_H
#define ZARN_COMMON_H

#include "zarn.h"

#include <assert.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

/* Chroma formats (chroma_format_idc). */
#define ZARN_CHROMA_400 0
#define ZARN_CHROMA_420 1
#define ZARN_CHROMA_422 2
#define ZARN_CHROMA_444 3

#define ZARN_MIN(a, b) ((a) < (b) ? (a) : (b))
#define ZARN_MAX(a, b) ((a) > (b) ? (a) : (b))
#define ZARN_MIN3(a, b, c) ZARN_MIN((a), ZARN_MIN((b), (c)))
#define ZARN_MAX3(a, b, c) ZARN_MAX((a), ZARN_MAX((b), (c)))
#define ZARN_ARRAY_SIZE(a) ((int)(sizeof(a) / sizeof((a)[0])))
#define ZARN_ALIGN(x, a) (((x) + ((a) - 1)) & ~((a) - 1))
#define ZARN_ALIGNED(n) __attribute__((aligned(n)))
#define ZARN_UNUSED __attribute__((unused))
#define ZARN_PRINTF(f, a) __attribute__((format(printf, f, a)))

static inline int zarn_clip3(int v, int lo, int hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

static inline double zarn_clip3f(double v, double lo, double hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

static inline pixel zarn_clip_pixel(int x)
{
    return (pixel)((x & ~ZARN_PIXEL_MAX) ? (-x) >> 31 & ZARN_PIXEL_MAX : x);
}

static inline int zarn_median(int a, int b, int c)
{
    int t = (a - b) & ((a - b) >> 31);
    a -= t;
    b += t;
    b -= (b - c) & ((b - c) >> 31);
    b += (a - b) & ((a - b) >> 31);
    return b;
}

/* ---- Messages (log.cpp) ---------------------------------------------------- */

/* With a context, the message is filtered against its log level and goes to its
 * log callback and, independently, to its log file; without one it goes
 * unfiltered to standard error. */
void zarn_log_message(zarn_encoder *h, int level, const char *fmt, ...) ZARN_PRINTF(3, 4);
const char *zarn_log_level_name(int level);

/* ---- Operating-system layer (osdep.cpp) ------------------------------------ */

struct stat;
FILE *zarn_fopen_utf8(const char *name, const char *mode);
int zarn_stat_utf8(const char *name, struct stat *st);
int zarn_rename_utf8(const char *old_name, const char *new_name);
int zarn_path_is_named_pipe(const char *name);
int zarn_vfprintf_console(FILE *stream, const char *fmt, va_list args);
int64_t zarn_time_usec(void);
int zarn_processor_count(void);
/* Whole file, NUL-terminated, with a final "\n" ensured; NULL when the file cannot
 * be opened, sized or read, or is empty. Release with zarn_free_aligned. */
char *zarn_read_whole_file(const char *name);
/* Strict UTF-8 check of a NUL-terminated string. */
int zarn_utf8_is_valid(const char *s);

/* ---- Pictures (picture.cpp) -------------------------------------------------- */

/* The library's colour-space table, indexed by colour-space value (the low byte
 * of a colour-space word): plane count and, per plane, width and height factors
 * in 8.8 fixed point (256 full size, 128 half; 768 and 1024 are the three and
 * four bytes per pixel of a packed plane). Rows 0 and V210 are empty. */
typedef struct zarn_colorspace_row {
    int i_planes;
    int i_width_fix8[3];
    int i_height_fix8[3];
} zarn_colorspace_row;
extern const zarn_colorspace_row zarn_colorspace_table[ZARN_CSP_MAX];

/* ---- Memory ------------------------------------------------------------------ */

/* n elements of size bytes each, refusing products that overflow. */
void *zarn_alloc_array(int64_t n, int64_t size);
/* Duplicate a string into an aligned block. */
char *zarn_strdup_aligned(const char *s);

/* A record copied from base and then given options: releases every text the
 * parser stored in it since (those that differ from base's) and points the
 * fields back at base's. */
void zarn_param_release_texts_over(zarn_param *p, const zarn_param *base);

#endif
