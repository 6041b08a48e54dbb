/*
 * base.h: what every source needs whatever the build: the library's interface,
 * the chroma-format numbers, small arithmetic helpers and the foundation's
 * services (messages, memory, operating-system layer, the colour-space table).
 * Nothing here depends on the sample bit depth or the chroma formats a build
 * supports; common.h adds those.
 *
 * A file compiled once for all builds (the shared front end, the tests that
 * run every program) is compiled with ZARN_DEPTH_FREE and includes this header
 * alone: there the build settings are poisoned, so that a use of one fails to
 * compile instead of silently taking one build's value.
 *
 * Helpers defined in headers are static inline: a header included by a SIMD unit
 * is compiled with that unit's instruction-set flags, and a function with external
 * linkage emitted there could be picked by the linker for every caller.
 */
#ifndef ZARN_BASE_H
#define ZARN_BASE_H

#ifdef ZARN_DEPTH_FREE
#pragma GCC poison ZARN_BIT_DEPTH ZARN_HIGH_BIT_DEPTH ZARN_CHROMA_ALL ZARN_HAVE_LAVF
#endif

#include "zarn.h"

#include <assert.h>
#include <limits.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
