/*
 * pixel_x86.h: the bodies of the pixel-comparison members, static inline so
 * that every level file compiles its own copy with its own instruction-set flags
 * (see common/simd/simd_members.h). A level file sets ZP_NARROW to 1 before it
 * includes this header when its members work on 32- and 64-bit pieces of data
 * (the MMX and MMX2 levels, written with SSE2 operations on XMM registers);
 * the 256-bit bodies exist where the file is compiled for AVX2.
 *
 * Every body computes exactly the portable kernel's result for every sample
 * depth of the build: partial sums live in 16-bit lanes only as long as the
 * largest possible value of the depth fits, and are widened to 32 bits (or 64
 * bits for totals that can pass 32 bits) before that bound breaks.
 */
#ifndef ZARN_PIXEL_X86_H
#define ZARN_PIXEL_X86_H

#include "common/simd/pixel_simd.h"
#include "common/simd/intra_simd.h"
#include "common/simd/simd_x86.h"

#include <immintrin.h>

#ifndef ZP_NARROW
#define ZP_NARROW 0
#endif

#define ZPI static inline __attribute__((always_inline))

/* ---- Small helpers ------------------------------------------------------------ */

ZPI __m128i zp_zero(void) { return _mm_setzero_si128(); }
ZPI __m128i zp_ones16(void) { return _mm_set1_epi16(1); }

ZPI __m128i zp_abs16(__m128i x)
{
#ifdef __SSSE3__
    return _mm_abs_epi16(x);
#else
    return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x));
#endif
}

ZPI __m128i zp_abs32(__m128i x)
{
#ifdef __SSSE3__
    return _mm_abs_epi32(x);
#else
    __m128i s = _mm_srai_epi32(x, 31);
    return _mm_sub_epi32(_mm_xor_si128(x, s), s);
#endif
}

ZPI int zp_hsum32(__m128i v)
{
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4e));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xb1));
    return _mm_cvtsi128_si32(v);
}

ZPI uint64_t zp_hsum64(__m128i v)
{
    v = _mm_add_epi64(v, _mm_unpackhi_epi64(v, v));
    return (uint64_t)_mm_cvtsi128_si64(v);
}

/* 16-bit lanes widened to 32 bits and added pairwise: signed lanes (every caller
 * keeps them within +-32767), or unsigned ones of up to 65535. */
ZPI __m128i zp_widen(__m128i v16) { return _mm_madd_epi16(v16, zp_ones16()); }
ZPI __m128i zp_widen_u(__m128i v16)
{
    return _mm_add_epi32(_mm_unpacklo_epi16(v16, _mm_setzero_si128()),
                         _mm_unpackhi_epi16(v16, _mm_setzero_si128()));
}

ZPI uint32_t zp_load32(const void *p)
{
    uint32_t v;
    __builtin_memcpy(&v, p, 4);
    return v;
}

/* Eight samples as eight 16-bit lanes. */
ZPI __m128i zp_load8w(const pixel *p) { return zx_load8_epi16(p); }

/* Four samples in the low four 16-bit lanes, the upper four zero. */
ZPI __m128i zp_load4w(const pixel *p)
{
#if ZARN_HIGH_BIT_DEPTH
    return _mm_loadl_epi64((const __m128i *)p);
#else
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128((int)zp_load32(p)), _mm_setzero_si128());
#endif
}

/* Four samples of two rows: row p in lanes 0-3, row q in lanes 4-7. */
ZPI __m128i zp_load4x2w(const pixel *p, const pixel *q)
{
    return _mm_unpacklo_epi64(zp_load4w(p), zp_load4w(q));
}

#ifdef __AVX2__
ZPI __m256i zp_ones16_256(void) { return _mm256_set1_epi16(1); }
ZPI int zp_hsum32_256(__m256i v)
{
    return zp_hsum32(_mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}
/* Sixteen samples as sixteen 16-bit lanes. */
ZPI __m256i zp_load16w(const pixel *p)
{
#if ZARN_HIGH_BIT_DEPTH
    return _mm256_loadu_si256((const __m256i *)p);
#else
    return _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)p));
#endif
}
/* Eight samples of row p in the low half, of row q in the high half. */
ZPI __m256i zp_load8x2w(const pixel *p, const pixel *q)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(zp_load8w(p)), zp_load8w(q), 1);
}
#endif

/* ---- SAD ------------------------------------------------------------------------- */

#if ZARN_HIGH_BIT_DEPTH
/* |a - b| of eight samples; exact for any depth up to 15 bits. */
ZPI __m128i zp_absdiff8(const pixel *a, const pixel *b)
{
    return zp_abs16(_mm_sub_epi16(_mm_loadu_si128((const __m128i *)a),
                                  _mm_loadu_si128((const __m128i *)b)));
}
ZPI __m128i zp_absdiff4(const pixel *a, const pixel *b)
{
    return zp_abs16(_mm_sub_epi16(_mm_loadl_epi64((const __m128i *)a),
                                  _mm_loadl_epi64((const __m128i *)b)));
}

/* A row's absolute differences go into 16-bit lanes; with at most 16 rows per
 * block a lane holds at most 4 x 16 terms of 1023 (65472, the 16-wide rows of
 * the narrow members), which the unsigned widening at the end reads exactly. */
ZPI __m128i zp_sad_row16(__m128i acc, const pixel *a, const pixel *b, int w)
{
    if (ZP_NARROW) {
        for (int x = 0; x < w; x += 4)
            acc = _mm_add_epi16(acc, zp_absdiff4(a + x, b + x));
    } else if (w == 4) {
        acc = _mm_add_epi16(acc, zp_absdiff4(a, b));
    } else {
        for (int x = 0; x < w; x += 8)
            acc = _mm_add_epi16(acc, zp_absdiff8(a + x, b + x));
    }
    return acc;
}

ZPI int zp_sad(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, int w, int h)
{
    __m128i acc = zp_zero();
    for (int y = 0; y < h; y++)
        acc = zp_sad_row16(acc, a + y * sa, b + y * sb, w);
    return zp_hsum32(zp_widen_u(acc));
}

ZPI void zp_sad_multi(const pixel *src, const pixel *const *r, intptr_t stride, int n, int *cost,
                     int w, int h)
{
    __m128i acc[4] = {zp_zero(), zp_zero(), zp_zero(), zp_zero()};
    for (int y = 0; y < h; y++)
        for (int i = 0; i < n; i++)
            acc[i] = zp_sad_row16(acc[i], src + y * ZARN_SOURCE_MB_STRIDE, r[i] + y * stride, w);
    for (int i = 0; i < n; i++)
        cost[i] = zp_hsum32(zp_widen_u(acc[i]));
}

#else /* 8-bit samples: the byte sum-of-absolute-differences operation */

/* One row's SAD added to the two 64-bit lanes of acc. */
ZPI __m128i zp_sad_row8(__m128i acc, const pixel *a, const pixel *b, int w)
{
    if (w == 16 && !ZP_NARROW) {
        return _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadu_si128((const __m128i *)a),
                                               _mm_loadu_si128((const __m128i *)b)));
    }
    if (w == 4) {
        return _mm_add_epi64(acc, _mm_sad_epu8(_mm_cvtsi32_si128((int)zp_load32(a)),
                                               _mm_cvtsi32_si128((int)zp_load32(b))));
    }
    for (int x = 0; x < w; x += 8)
        acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadl_epi64((const __m128i *)(a + x)),
                                              _mm_loadl_epi64((const __m128i *)(b + x))));
    return acc;
}

/* Two 8-sample rows joined into one 16-byte group. */
ZPI __m128i zp_load8x2b(const pixel *p, const pixel *q)
{
    return _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i *)p), _mm_loadl_epi64((const __m128i *)q));
}

ZPI int zp_sad(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, int w, int h)
{
    __m128i acc = zp_zero();
    if (w == 8 && !ZP_NARROW) {
        for (int y = 0; y < h; y += 2)
            acc = _mm_add_epi64(acc, _mm_sad_epu8(zp_load8x2b(a + y * sa, a + (y + 1) * sa),
                                                  zp_load8x2b(b + y * sb, b + (y + 1) * sb)));
    } else {
        for (int y = 0; y < h; y++)
            acc = zp_sad_row8(acc, a + y * sa, b + y * sb, w);
    }
    return (int)zp_hsum64(acc);
}

ZPI void zp_sad_multi(const pixel *src, const pixel *const *r, intptr_t stride, int n, int *cost,
                     int w, int h)
{
    __m128i acc[4] = {zp_zero(), zp_zero(), zp_zero(), zp_zero()};
    if (w == 8 && !ZP_NARROW) {
        for (int y = 0; y < h; y += 2) {
            __m128i s = zp_load8x2b(src + y * ZARN_SOURCE_MB_STRIDE, src + (y + 1) * ZARN_SOURCE_MB_STRIDE);
            for (int i = 0; i < n; i++)
                acc[i] = _mm_add_epi64(acc[i], _mm_sad_epu8(s, zp_load8x2b(r[i] + y * stride,
                                                                         r[i] + (y + 1) * stride)));
        }
    } else if (w == 16 && !ZP_NARROW) {
        for (int y = 0; y < h; y++) {
            __m128i s = _mm_loadu_si128((const __m128i *)(src + y * ZARN_SOURCE_MB_STRIDE));
            for (int i = 0; i < n; i++)
                acc[i] = _mm_add_epi64(acc[i], _mm_sad_epu8(s, _mm_loadu_si128((const __m128i *)(r[i] + y * stride))));
        }
    } else {
        for (int y = 0; y < h; y++)
            for (int i = 0; i < n; i++)
                acc[i] = zp_sad_row8(acc[i], src + y * ZARN_SOURCE_MB_STRIDE, r[i] + y * stride, w);
    }
    for (int i = 0; i < n; i++)
        cost[i] = (int)zp_hsum64(acc[i]);
}
#endif

#if !ZARN_HIGH_BIT_DEPTH
/* ---- Cache-line split SAD ---------------------------------------------------------
 * Candidates whose rows would make a load straddle a cache line of `line` bytes
 * are read with aligned loads and the samples shifted into place. The test looks
 * at the first row only; the shifted path takes every row's own offset, so it is
 * exact for any stride (reference planes have strides of whole lines, so there
 * all rows share the first one's offset). */
ZPI int zp_splits16(const pixel *p, int line)
{
    uintptr_t a = (uintptr_t)p;
    return line == 32 ? (a & 0x17) > 0x10 : (a & 0x37) > 0x30;
}
ZPI int zp_splits8(const pixel *p, int line)
{
    uintptr_t a = (uintptr_t)p;
    return line == 32 ? (a & 0x1f) > 0x18 : (a & 0x3f) > 0x38;
}

/* Eight samples at p from the aligned 8-byte words around them. */
ZPI __m128i zp_load8_shifted(const pixel *p)
{
    const pixel *q = (const pixel *)((uintptr_t)p & ~(uintptr_t)7);
    const int s = 8 * (int)((uintptr_t)p & 7);
    __m128i w0 = _mm_loadl_epi64((const __m128i *)q), w1 = _mm_loadl_epi64((const __m128i *)(q + 8));
    /* a shift by 64 bits gives 0, so an aligned row comes out as w0 */
    return _mm_or_si128(_mm_srl_epi64(w0, _mm_cvtsi32_si128(s)), _mm_sll_epi64(w1, _mm_cvtsi32_si128(64 - s)));
}

/* Sixteen samples at p from the aligned 16-byte words around them. */
ZPI __m128i zp_load16_shifted(const pixel *p)
{
    const pixel *q = (const pixel *)((uintptr_t)p & ~(uintptr_t)15);
    const int k = (int)((uintptr_t)p & 15);
    __m128i lo = _mm_load_si128((const __m128i *)q);
    if (!k)
        return lo;
    __m128i hi = _mm_load_si128((const __m128i *)(q + 16));
#ifdef __SSSE3__
    /* byte selectors k .. k+15 over the two words; the other word's lanes are zeroed */
    const __m128i idx = _mm_add_epi8(_mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                     _mm_set1_epi8((char)k));
    const __m128i in_hi = _mm_cmpgt_epi8(idx, _mm_set1_epi8(15));
    __m128i from_lo = _mm_or_si128(idx, _mm_and_si128(in_hi, _mm_set1_epi8((char)0x80)));
    __m128i from_hi = _mm_or_si128(_mm_sub_epi8(idx, _mm_set1_epi8(16)), _mm_andnot_si128(in_hi, _mm_set1_epi8((char)0x80)));
    return _mm_or_si128(_mm_shuffle_epi8(lo, from_lo), _mm_shuffle_epi8(hi, from_hi));
#else
    __m128i mid = _mm_or_si128(_mm_srli_si128(lo, 8), _mm_slli_si128(hi, 8)); /* bytes 8 .. 23 */
    __m128i x = k < 8 ? lo : mid, y = k < 8 ? mid : hi;
    const int s = 8 * (k & 7);
    return _mm_or_si128(_mm_srl_epi64(x, _mm_cvtsi32_si128(s)), _mm_sll_epi64(y, _mm_cvtsi32_si128(64 - s)));
#endif
}

/* SAD of a w-wide block against a candidate read through the shifted loads:
 * 8-byte pieces (narrow) or 16-byte rows. */
ZPI int zp_sad_shifted(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, int w, int h, int wide16)
{
    __m128i acc = zp_zero();
    for (int y = 0; y < h; y++, a += sa, b += sb) {
        if (wide16) {
            acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadu_si128((const __m128i *)a), zp_load16_shifted(b)));
        } else {
            for (int x = 0; x < w; x += 8)
                acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadl_epi64((const __m128i *)(a + x)),
                                                      zp_load8_shifted(b + x)));
        }
    }
    return (int)zp_hsum64(acc);
}

/* A single-block member: the test, then the plain body or the shifted one. */
ZPI int zp_sad_cache(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, int w, int h, int line,
                    int wide16)
{
    int straddles = w == 16 ? zp_splits16(b, line) : zp_splits8(b, line);
    if (!straddles)
        return zp_sad(a, sa, b, sb, w, h);
    return zp_sad_shifted(a, sa, b, sb, w, h, wide16);
}

/* A multi-candidate member: the plain body when no candidate straddles, else
 * each candidate through the single-block member (which tests it again). */
ZPI void zp_sad_multi_cache(const pixel *src, const pixel *const *r, intptr_t stride, int n, int *cost,
                           int w, int h, int line, int wide16)
{
    int any = 0;
    for (int i = 0; i < n; i++)
        any |= w == 16 ? zp_splits16(r[i], line) : zp_splits8(r[i], line);
    if (!any) {
        zp_sad_multi(src, r, stride, n, cost, w, h);
        return;
    }
    for (int i = 0; i < n; i++)
        cost[i] = zp_sad_cache(src, ZARN_SOURCE_MB_STRIDE, r[i], stride, w, h, line, wide16);
}

#ifdef __SSE3__
/* The SSE3 load built for loads across cache lines, with no test. */
ZPI int zp_sad_lddqu(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, int h)
{
    __m128i acc = zp_zero();
    for (int y = 0; y < h; y++)
        acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadu_si128((const __m128i *)(a + y * sa)),
                                              _mm_lddqu_si128((const __m128i *)(b + y * sb))));
    return (int)zp_hsum64(acc);
}
ZPI void zp_sad_multi_lddqu(const pixel *src, const pixel *const *r, intptr_t stride, int n, int *cost, int h)
{
    __m128i acc[4] = {zp_zero(), zp_zero(), zp_zero(), zp_zero()};
    for (int y = 0; y < h; y++) {
        __m128i s = _mm_loadu_si128((const __m128i *)(src + y * ZARN_SOURCE_MB_STRIDE));
        for (int i = 0; i < n; i++)
            acc[i] = _mm_add_epi64(acc[i], _mm_sad_epu8(s, _mm_lddqu_si128((const __m128i *)(r[i] + y * stride))));
    }
    for (int i = 0; i < n; i++)
        cost[i] = (int)zp_hsum64(acc[i]);
}
#endif
#endif

#ifdef __AVX2__
/* 16-wide SAD with 256-bit registers: two rows per register for 8-bit samples,
 * one row for 16-bit samples. */
#if ZARN_HIGH_BIT_DEPTH
ZPI __m256i zp_sad_row_256(__m256i acc, const pixel *a, const pixel *b)
{
    return _mm256_add_epi16(acc, _mm256_abs_epi16(_mm256_sub_epi16(
                                     _mm256_loadu_si256((const __m256i *)a), _mm256_loadu_si256((const __m256i *)b))));
}
ZPI int zp_sad16_avx2(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, int h)
{
    __m256i acc = _mm256_setzero_si256();
    for (int y = 0; y < h; y++)
        acc = zp_sad_row_256(acc, a + y * sa, b + y * sb);
    return zp_hsum32_256(_mm256_madd_epi16(acc, zp_ones16_256()));
}
ZPI void zp_sad16_multi_avx2(const pixel *src, const pixel *const *r, intptr_t stride, int n, int *cost, int h)
{
    __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    for (int y = 0; y < h; y++)
        for (int i = 0; i < n; i++)
            acc[i] = zp_sad_row_256(acc[i], src + y * ZARN_SOURCE_MB_STRIDE, r[i] + y * stride);
    for (int i = 0; i < n; i++)
        cost[i] = zp_hsum32_256(_mm256_madd_epi16(acc[i], zp_ones16_256()));
}
#else
ZPI __m256i zp_load16x2b(const pixel *p, const pixel *q)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128((const __m128i *)p)),
                                   _mm_loadu_si128((const __m128i *)q), 1);
}
ZPI int zp_sum64_256(__m256i v)
{
    return (int)zp_hsum64(_mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}
ZPI void zp_sad16_multi_avx2(const pixel *src, const pixel *const *r, intptr_t stride, int n, int *cost, int h)
{
    __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    for (int y = 0; y < h; y += 2) {
        /* the source stride is fixed, so two source rows are one 32-byte load */
        __m256i s = _mm256_loadu_si256((const __m256i *)(src + y * ZARN_SOURCE_MB_STRIDE));
        for (int i = 0; i < n; i++)
            acc[i] = _mm256_add_epi64(acc[i], _mm256_sad_epu8(s, zp_load16x2b(r[i] + y * stride, r[i] + (y + 1) * stride)));
    }
    for (int i = 0; i < n; i++)
        cost[i] = zp_sum64_256(acc[i]);
}
#endif
#endif

#if ZARN_HIGH_BIT_DEPTH
/* Vertical SAD (16-bit samples): the differences of rows y - 1 and y for
 * y = 1 .. height - 1, each row loaded once, nothing read below the block; no
 * load at all for a height of one row or less. */
ZPI int zp_sad_vertical(const pixel *p, intptr_t stride, int height)
{
    if (height <= 1)
        return 0;
#ifdef __AVX2__
    __m256i prev = _mm256_loadu_si256((const __m256i *)p);
    __m256i acc = _mm256_setzero_si256(), total = _mm256_setzero_si256();
    for (int y = 1; y < height; y++) {
        __m256i cur = _mm256_loadu_si256((const __m256i *)(p + y * stride));
        acc = _mm256_add_epi16(acc, _mm256_abs_epi16(_mm256_sub_epi16(cur, prev)));
        prev = cur;
        if ((y & 15) == 0 || y == height - 1) { /* 16 terms of 1023 per lane at most */
            total = _mm256_add_epi32(total, _mm256_madd_epi16(acc, zp_ones16_256()));
            acc = _mm256_setzero_si256();
        }
    }
    return zp_hsum32_256(total);
#else
    __m128i prev0 = _mm_loadu_si128((const __m128i *)p), prev1 = _mm_loadu_si128((const __m128i *)(p + 8));
    __m128i acc = zp_zero(), total = zp_zero();
    for (int y = 1; y < height; y++) {
        const pixel *q = p + y * stride;
        __m128i cur0 = _mm_loadu_si128((const __m128i *)q), cur1 = _mm_loadu_si128((const __m128i *)(q + 8));
        acc = _mm_add_epi16(acc, zp_abs16(_mm_sub_epi16(cur0, prev0)));
        acc = _mm_add_epi16(acc, zp_abs16(_mm_sub_epi16(cur1, prev1)));
        prev0 = cur0;
        prev1 = cur1;
        if ((y & 7) == 0 || y == height - 1) { /* 16 terms of 1023 per lane at most */
            total = _mm_add_epi32(total, zp_widen(acc));
            acc = zp_zero();
        }
    }
    return zp_hsum32(total);
#endif
}
#endif

/* ---- SSD, variance ----------------------------------------------------------------- */

/* Squares of the differences of eight samples, pairwise added into 32-bit lanes
 * (at most 2 x 1023^2 per lane per call). */
ZPI __m128i zp_sqdiff8(const pixel *a, const pixel *b)
{
    __m128i d = _mm_sub_epi16(zp_load8w(a), zp_load8w(b));
    return _mm_madd_epi16(d, d);
}
ZPI __m128i zp_sqdiff4(const pixel *a, const pixel *b)
{
    __m128i d = _mm_sub_epi16(zp_load4w(a), zp_load4w(b));
    return _mm_madd_epi16(d, d);
}

ZPI int zp_ssd(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, int w, int h)
{
    __m128i acc = zp_zero();
    for (int y = 0; y < h; y++, a += sa, b += sb) {
        if (w == 4 || ZP_NARROW) {
            for (int x = 0; x < w; x += 4)
                acc = _mm_add_epi32(acc, zp_sqdiff4(a + x, b + x));
        } else {
#if !ZARN_HIGH_BIT_DEPTH
            if (w == 16) {
                __m128i va = _mm_loadu_si128((const __m128i *)a), vb = _mm_loadu_si128((const __m128i *)b);
                __m128i z = zp_zero();
                __m128i dl = _mm_sub_epi16(_mm_unpacklo_epi8(va, z), _mm_unpacklo_epi8(vb, z));
                __m128i dh = _mm_sub_epi16(_mm_unpackhi_epi8(va, z), _mm_unpackhi_epi8(vb, z));
                acc = _mm_add_epi32(acc, _mm_add_epi32(_mm_madd_epi16(dl, dl), _mm_madd_epi16(dh, dh)));
                continue;
            }
#endif
            for (int x = 0; x < w; x += 8)
                acc = _mm_add_epi32(acc, zp_sqdiff8(a + x, b + x));
        }
    }
    return zp_hsum32(acc);
}

#if !ZARN_HIGH_BIT_DEPTH
/* SSD without byte interleaving, for processors that shuffle slowly: the even
 * and odd bytes of each row are taken apart by a mask and a shift, subtracted as
 * 16-bit values and squared by the pairwise multiply-add. 8-wide rows go two to
 * a register. */
ZPI __m128i zp_sqdiff_evenodd(__m128i va, __m128i vb)
{
    const __m128i low = _mm_set1_epi16(0xff);
    __m128i de = _mm_sub_epi16(_mm_and_si128(va, low), _mm_and_si128(vb, low));
    __m128i dodd = _mm_sub_epi16(_mm_srli_epi16(va, 8), _mm_srli_epi16(vb, 8));
    return _mm_add_epi32(_mm_madd_epi16(de, de), _mm_madd_epi16(dodd, dodd));
}
ZPI int zp_ssd_evenodd(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, int w, int h)
{
    __m128i acc = zp_zero();
    if (w == 16) {
        for (int y = 0; y < h; y++)
            acc = _mm_add_epi32(acc, zp_sqdiff_evenodd(_mm_loadu_si128((const __m128i *)(a + y * sa)),
                                                       _mm_loadu_si128((const __m128i *)(b + y * sb))));
    } else {
        for (int y = 0; y < h; y += 2)
            acc = _mm_add_epi32(acc, zp_sqdiff_evenodd(zp_load8x2b(a + y * sa, a + (y + 1) * sa),
                                                       zp_load8x2b(b + y * sb, b + (y + 1) * sb)));
    }
    return zp_hsum32(acc);
}
#endif

#ifdef __AVX2__
ZPI int zp_ssd16_avx2(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, int h)
{
    __m256i acc = _mm256_setzero_si256();
    for (int y = 0; y < h; y++) {
        __m256i d = _mm256_sub_epi16(zp_load16w(a + y * sa), zp_load16w(b + y * sb));
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(d, d));
    }
    return zp_hsum32_256(acc);
}
#endif

/* (sum of squares << 32) | sum, both 32-bit as in the portable kernel. */
ZPI uint64_t zp_var_sums(const pixel *p, intptr_t stride, int w, int h)
{
    __m128i sum = zp_zero(), sqr = zp_zero();
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x += (ZP_NARROW ? 4 : 8)) {
            __m128i v = ZP_NARROW ? zp_load4w(p + y * stride + x) : zp_load8w(p + y * stride + x);
            sum = _mm_add_epi32(sum, zp_widen(v));
            sqr = _mm_add_epi32(sqr, _mm_madd_epi16(v, v));
        }
    return ((uint64_t)(uint32_t)zp_hsum32(sqr) << 32) | (uint32_t)zp_hsum32(sum);
}

#ifdef __AVX2__
ZPI uint64_t zp_var_sums16_avx2(const pixel *p, intptr_t stride, int h)
{
    __m256i sum = _mm256_setzero_si256(), sqr = _mm256_setzero_si256();
    for (int y = 0; y < h; y++) {
        __m256i v = zp_load16w(p + y * stride);
        sum = _mm256_add_epi32(sum, _mm256_madd_epi16(v, zp_ones16_256()));
        sqr = _mm256_add_epi32(sqr, _mm256_madd_epi16(v, v));
    }
    return ((uint64_t)(uint32_t)zp_hsum32_256(sqr) << 32) | (uint32_t)zp_hsum32_256(sum);
}
#endif

/* Variance of the differences: the square of the sum is formed in 64 bits. */
ZPI int zp_diff_var(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, int *ssd, int h, int shift)
{
    __m128i sum = zp_zero(), sqr = zp_zero();
    for (int y = 0; y < h; y++)
        for (int x = 0; x < 8; x += (ZP_NARROW ? 4 : 8)) {
            __m128i d = ZP_NARROW ? _mm_sub_epi16(zp_load4w(a + y * sa + x), zp_load4w(b + y * sb + x))
                                  : _mm_sub_epi16(zp_load8w(a + y * sa + x), zp_load8w(b + y * sb + x));
            sum = _mm_add_epi32(sum, zp_widen(d));
            sqr = _mm_add_epi32(sqr, _mm_madd_epi16(d, d));
        }
    int s = zp_hsum32(sum), q = zp_hsum32(sqr);
    *ssd = q;
    return (int)(q - (((int64_t)s * s) >> shift));
}

/* The interleaved SSD: U in the even samples, V in the odd ones. The squares go
 * into 32-bit lanes for at most 256 steps (2 x 256 x 1023^2 < 2^32) and are then
 * added into 64-bit totals, so a call may cover a plane of any size. */
ZPI void zp_ssd_interleaved(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, int width,
                           int height, uint64_t *ssd_u, uint64_t *ssd_v)
{
    const __m128i mask_u = _mm_set1_epi32(0xffff);
    __m128i tu = zp_zero(), tv = zp_zero();
    uint64_t su = 0, sv = 0;
    const int step = ZP_NARROW ? 2 : 4; /* pairs per 16-bit-lane register */
    for (int y = 0; y < height; y++, a += sa, b += sb) {
        int x = 0;
        while (x + step <= width) {
            __m128i au = zp_zero(), av = zp_zero();
            for (int n = 0; n < 256 && x + step <= width; n++, x += step) {
                __m128i d = ZP_NARROW ? _mm_sub_epi16(zp_load4w(a + 2 * x), zp_load4w(b + 2 * x))
                                      : _mm_sub_epi16(zp_load8w(a + 2 * x), zp_load8w(b + 2 * x));
                __m128i du = _mm_and_si128(d, mask_u), dv = _mm_andnot_si128(mask_u, d);
                au = _mm_add_epi32(au, _mm_madd_epi16(du, du));
                av = _mm_add_epi32(av, _mm_madd_epi16(dv, dv));
            }
            tu = _mm_add_epi64(tu, _mm_add_epi64(_mm_unpacklo_epi32(au, zp_zero()), _mm_unpackhi_epi32(au, zp_zero())));
            tv = _mm_add_epi64(tv, _mm_add_epi64(_mm_unpacklo_epi32(av, zp_zero()), _mm_unpackhi_epi32(av, zp_zero())));
        }
        for (; x < width; x++) {
            int du = a[2 * x] - b[2 * x], dv = a[2 * x + 1] - b[2 * x + 1];
            su += (uint32_t)(du * du);
            sv += (uint32_t)(dv * dv);
        }
    }
    *ssd_u = su + zp_hsum64(tu);
    *ssd_v = sv + zp_hsum64(tv);
}

/* Texture energy of a w x h block: the sum of |p[x] - p[x+1] - p[x+s] + p[x+s+1]|
 * over x < w - 1, y < h - 1. The vertical differences of two rows are formed in
 * 16-bit lanes, each lane's right neighbour is shifted in, and the lane past the
 * last column is masked; at most 15 terms of 2 x 1023 reach one lane. Reads no
 * sample outside the block. */
ZPI __m128i zp_next_lane(__m128i lo, __m128i hi)
{
#ifdef __SSSE3__
    return _mm_alignr_epi8(hi, lo, 2);
#else
    return _mm_or_si128(_mm_srli_si128(lo, 2), _mm_slli_si128(hi, 14));
#endif
}

ZPI int zp_texture(const pixel *p, intptr_t stride, int w, int h)
{
    __m128i acc = zp_zero();
    const __m128i keep7 = _mm_setr_epi16(-1, -1, -1, -1, -1, -1, -1, 0);
    const __m128i keep3 = _mm_setr_epi16(-1, -1, -1, 0, 0, 0, 0, 0);
    for (int y = 0; y < h - 1; y++, p += stride) {
        if (w == 4) {
            __m128i d = _mm_sub_epi16(zp_load4w(p), zp_load4w(p + stride));
            __m128i e = _mm_sub_epi16(d, _mm_srli_si128(d, 2));
            acc = _mm_add_epi16(acc, _mm_and_si128(zp_abs16(e), keep3));
        } else if (w == 8) {
            __m128i d = _mm_sub_epi16(zp_load8w(p), zp_load8w(p + stride));
            __m128i e = _mm_sub_epi16(d, _mm_srli_si128(d, 2));
            acc = _mm_add_epi16(acc, _mm_and_si128(zp_abs16(e), keep7));
        } else {
            __m128i d0 = _mm_sub_epi16(zp_load8w(p), zp_load8w(p + stride));
            __m128i d1 = _mm_sub_epi16(zp_load8w(p + 8), zp_load8w(p + 8 + stride));
            __m128i e0 = _mm_sub_epi16(d0, zp_next_lane(d0, d1));
            __m128i e1 = _mm_sub_epi16(d1, _mm_srli_si128(d1, 2));
            acc = _mm_add_epi16(acc, _mm_add_epi16(zp_abs16(e0), _mm_and_si128(zp_abs16(e1), keep7)));
        }
    }
    return zp_hsum32(zp_widen_u(acc));
}

/* ---- SSIM ------------------------------------------------------------------------------- */

ZPI void zp_ssim_sums(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, int sums[2][4])
{
    __m128i s1 = zp_zero(), s2 = zp_zero(), ss = zp_zero(), s12 = zp_zero();
    for (int y = 0; y < 4; y++) {
        __m128i va = zp_load8w(a + y * sa), vb = zp_load8w(b + y * sb);
        s1 = _mm_add_epi16(s1, va); /* four samples per lane at most: 4092 */
        s2 = _mm_add_epi16(s2, vb);
        ss = _mm_add_epi32(ss, _mm_add_epi32(_mm_madd_epi16(va, va), _mm_madd_epi16(vb, vb)));
        s12 = _mm_add_epi32(s12, _mm_madd_epi16(va, vb));
    }
    __m128i v[4] = {zp_widen(s1), zp_widen(s2), ss, s12};
    for (int k = 0; k < 4; k++) {
        /* lanes 0-1 belong to the left block, 2-3 to the right one */
        __m128i p = _mm_add_epi32(v[k], _mm_srli_epi64(v[k], 32));
        sums[0][k] = _mm_cvtsi128_si32(p);
        sums[1][k] = _mm_cvtsi128_si32(_mm_unpackhi_epi64(p, p));
    }
}

/* The SSIM of four windows at once, lane by lane in the portable kernel's
 * arithmetic; the caller adds the lanes in window order. */
ZPI __m128 zp_ssim_windows(__m128i s1, __m128i s2, __m128i ss, __m128i s12)
{
#if ZARN_BIT_DEPTH == 10
    const __m128 c1 = _mm_set1_ps(6697.7856f), c2 = _mm_set1_ps(3797644.5f);
    const __m128 two = _mm_set1_ps(2.0f), k64 = _mm_set1_ps(64.0f);
    __m128 f1 = _mm_cvtepi32_ps(s1), f2 = _mm_cvtepi32_ps(s2);
    __m128 fss = _mm_cvtepi32_ps(ss), f12 = _mm_cvtepi32_ps(s12);
    __m128 squares = _mm_add_ps(_mm_mul_ps(f1, f1), _mm_mul_ps(f2, f2));
    __m128 vars = _mm_sub_ps(_mm_mul_ps(fss, k64), squares);
    __m128 covar = _mm_sub_ps(_mm_mul_ps(f12, k64), _mm_mul_ps(f1, f2));
    __m128 num = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(_mm_mul_ps(two, f1), f2), c1),
                            _mm_add_ps(_mm_mul_ps(two, covar), c2));
    __m128 den = _mm_mul_ps(_mm_add_ps(squares, c1), _mm_add_ps(vars, c2));
    return _mm_div_ps(num, den);
#else
#if ZARN_BIT_DEPTH == 8
    const __m128i c1 = _mm_set1_epi32(416), c2 = _mm_set1_epi32(235963);
#else
    const __m128i c1 = _mm_set1_epi32(1671), c2 = _mm_set1_epi32(947556);
#endif
    /* The window sums s1 and s2 stay below 32768 for 8 and 9 bits, so the
     * products come from 16-bit multiply-adds, and every factor fits 32 bits. */
    __m128i p12 = _mm_madd_epi16(s1, s2);
    __m128i pair = _mm_or_si128(s1, _mm_slli_epi32(s2, 16));
    __m128i squares = _mm_madd_epi16(pair, pair);
    __m128i vars = _mm_sub_epi32(_mm_slli_epi32(ss, 6), squares);
    __m128i covar = _mm_sub_epi32(_mm_slli_epi32(s12, 6), p12);
    __m128 f1 = _mm_cvtepi32_ps(_mm_add_epi32(_mm_add_epi32(p12, p12), c1));
    __m128 f2 = _mm_cvtepi32_ps(_mm_add_epi32(_mm_add_epi32(covar, covar), c2));
    __m128 f3 = _mm_cvtepi32_ps(_mm_add_epi32(squares, c1));
    __m128 f4 = _mm_cvtepi32_ps(_mm_add_epi32(vars, c2));
    return _mm_div_ps(_mm_mul_ps(f1, f2), _mm_mul_ps(f3, f4));
#endif
}

ZPI float zp_ssim_combine(const int sum0[][4], const int sum1[][4], int count)
{
    float ssim = 0.0f;
    for (int i = 0; i < count; i += 4) {
        int n = count - i < 4 ? count - i : 4;
        __m128i w[4];
        for (int j = 0; j < 4; j++) {
            if (j < n) {
                const __m128i *p0 = (const __m128i *)sum0[i + j], *p1 = (const __m128i *)sum1[i + j];
                w[j] = _mm_add_epi32(_mm_add_epi32(_mm_loadu_si128(p0), _mm_loadu_si128(p0 + 1)),
                                     _mm_add_epi32(_mm_loadu_si128(p1), _mm_loadu_si128(p1 + 1)));
            } else {
                w[j] = zp_zero();
            }
        }
        /* transpose: one vector per sum, one lane per window */
        __m128i t0 = _mm_unpacklo_epi32(w[0], w[1]), t1 = _mm_unpackhi_epi32(w[0], w[1]);
        __m128i t2 = _mm_unpacklo_epi32(w[2], w[3]), t3 = _mm_unpackhi_epi32(w[2], w[3]);
        __m128 r = zp_ssim_windows(_mm_unpacklo_epi64(t0, t2), _mm_unpackhi_epi64(t0, t2),
                                   _mm_unpacklo_epi64(t1, t3), _mm_unpackhi_epi64(t1, t3));
        float lane[4];
        _mm_storeu_ps(lane, r);
        for (int j = 0; j < n; j++) /* in window order, as the portable kernel adds */
            ssim += lane[j];
    }
    return ssim;
}

/* ---- dc difference ------------------------------------------------------------------------ */

#if !ZARN_HIGH_BIT_DEPTH
ZPI int zp_dc_diff(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, int height)
{
    __m128i ta = zp_zero(), tb = zp_zero();
    for (int y = 0; y < height; y++) {
        ta = _mm_add_epi64(ta, _mm_sad_epu8(_mm_loadl_epi64((const __m128i *)(a + y * sa)), zp_zero()));
        tb = _mm_add_epi64(tb, _mm_sad_epu8(_mm_loadl_epi64((const __m128i *)(b + y * sb)), zp_zero()));
    }
    int d = _mm_cvtsi128_si32(ta) - _mm_cvtsi128_si32(tb);
    return d < 0 ? -d : d;
}
#endif

/* ---- Successive elimination ---------------------------------------------------------------- */

/* Appends the positions base + i whose bit i of mask is set. */
ZPI int zp_sea_append(int16_t *out, int n, unsigned mask, int base)
{
    while (mask) {
        out[n++] = (int16_t)(base + __builtin_ctz(mask));
        mask &= mask - 1;
    }
    return n;
}

/* The positions j .. count - 1 one by one, after the vector groups. */
ZPI int zp_sea_tail(int terms, const int *dcv, const int *off, const uint16_t *sums, const uint16_t *mv_cost,
                   int16_t *out, int n, int j, int count, int threshold)
{
    for (; j < count; j++) {
        int cost = mv_cost[j];
        for (int t = 0; t < terms; t++) {
            int d = dcv[t] - sums[j + off[t]];
            cost += d < 0 ? -d : d;
        }
        if (cost < threshold)
            out[n++] = (int16_t)j;
    }
    return n;
}

/* 32-bit lanes: exact for any threshold, block sum and vector cost. */
ZPI int zp_sea32(int terms, const int dc[4], const uint16_t *sums, int delta, const uint16_t *mv_cost,
                int16_t *out, int count, int threshold)
{
    const __m128i thr = _mm_set1_epi32(threshold);
    const int off[4] = {0, delta, 8, delta + 8}; /* the terms' offsets, by term */
    const int dcv[4] = {dc[0], terms == 4 ? dc[2] : dc[1], dc[1], dc[3]};
    int n = 0, j = 0;
    for (; j + 4 <= count; j += 4) {
        __m128i cost = _mm_unpacklo_epi16(_mm_loadl_epi64((const __m128i *)(mv_cost + j)), zp_zero());
        for (int t = 0; t < terms; t++) {
            __m128i s = _mm_unpacklo_epi16(_mm_loadl_epi64((const __m128i *)(sums + j + off[t])), zp_zero());
            cost = _mm_add_epi32(cost, zp_abs32(_mm_sub_epi32(_mm_set1_epi32(dcv[t]), s)));
        }
        unsigned m = (unsigned)_mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(cost, thr)));
        n = zp_sea_append(out, n, m, j);
    }
    return zp_sea_tail(terms, dcv, off, sums, mv_cost, out, n, j, count, threshold);
}

/* 16-bit lanes with saturating arithmetic, for thresholds and block sums that fit
 * 16 bits: a cost that saturates at 65535 is never below such a threshold, and
 * cost < threshold is tested as threshold - cost > 0 by a saturating subtraction,
 * which is the unsigned compare the lanes need. */
ZPI int zp_sea(int terms, const int dc[4], const uint16_t *sums, int delta, const uint16_t *mv_cost,
              int16_t *out, int count, int threshold)
{
#if ZARN_HIGH_BIT_DEPTH
    return zp_sea32(terms, dc, sums, delta, mv_cost, out, count, threshold);
#else
    int fits = threshold <= 65535;
    for (int t = 0; t < terms; t++)
        fits &= dc[t] >= 0 && dc[t] <= 65535;
    if (!fits)
        return zp_sea32(terms, dc, sums, delta, mv_cost, out, count, threshold);
    const int thr_clamped = threshold < 0 ? 0 : threshold;
    const int off[4] = {0, delta, 8, delta + 8};
    const int dcv[4] = {dc[0], terms == 4 ? dc[2] : dc[1], dc[1], dc[3]};
    const int group = ZP_NARROW ? 4 : 8;
    int n = 0, j = 0;
#ifdef __AVX2__
    {
        const __m256i thr = _mm256_set1_epi16((short)(uint16_t)thr_clamped);
        for (; j + 16 <= count; j += 16) {
            __m256i cost = _mm256_loadu_si256((const __m256i *)(mv_cost + j));
            for (int t = 0; t < terms; t++) {
                __m256i s = _mm256_loadu_si256((const __m256i *)(sums + j + off[t]));
                __m256i d = _mm256_set1_epi16((short)(uint16_t)dcv[t]);
                cost = _mm256_adds_epu16(cost, _mm256_or_si256(_mm256_subs_epu16(d, s), _mm256_subs_epu16(s, d)));
            }
            __m256i skip = _mm256_cmpeq_epi16(_mm256_subs_epu16(thr, cost), _mm256_setzero_si256());
            /* one byte per position: positions 0-7 in bits 0-7, 8-15 in bits 16-23 */
            unsigned mm = (unsigned)_mm256_movemask_epi8(_mm256_packs_epi16(skip, _mm256_setzero_si256()));
            unsigned m = ~((mm & 0xff) | ((mm >> 8) & 0xff00)) & 0xffff;
            n = zp_sea_append(out, n, m, j);
        }
    }
#endif
    const __m128i thr = _mm_set1_epi16((short)(uint16_t)thr_clamped);
    for (; j + group <= count; j += group) {
        __m128i cost = group == 8 ? _mm_loadu_si128((const __m128i *)(mv_cost + j))
                                  : _mm_loadl_epi64((const __m128i *)(mv_cost + j));
        for (int t = 0; t < terms; t++) {
            __m128i s = group == 8 ? _mm_loadu_si128((const __m128i *)(sums + j + off[t]))
                                   : _mm_loadl_epi64((const __m128i *)(sums + j + off[t]));
            __m128i d = _mm_set1_epi16((short)(uint16_t)dcv[t]);
            cost = _mm_adds_epu16(cost, _mm_or_si128(_mm_subs_epu16(d, s), _mm_subs_epu16(s, d)));
        }
        __m128i below = _mm_subs_epu16(thr, cost); /* nonzero exactly where cost < threshold */
        __m128i flags = _mm_packs_epi16(_mm_cmpeq_epi16(below, zp_zero()), zp_zero());
        unsigned m = ~(unsigned)_mm_movemask_epi8(flags) & ((1u << group) - 1);
        n = zp_sea_append(out, n, m, j);
    }
    return zp_sea_tail(terms, dcv, off, sums, mv_cost, out, n, j, count, threshold);
#endif
}

/* ---- Hadamard: SATD ----------------------------------------------------------------------------- */

/* Four rows of two 4x4 blocks side by side (lanes 0-3 and 4-7 of each row):
 * the vertical butterflies, a transpose of each block, the horizontal ones, and
 * the last stage as max(|p|, |q|), which is half of |p + q| + |p - q|. Returns
 * the halved magnitude sums in 32-bit lanes. */
#define ZP_SATD4ROWS(name, T, P, ABS, ONES)                                                 \
    ZPI T name(T r0, T r1, T r2, T r3)                                                       \
    {                                                                                       \
        T s01 = P##_add_epi16(r0, r1), d01 = P##_sub_epi16(r0, r1);                         \
        T s23 = P##_add_epi16(r2, r3), d23 = P##_sub_epi16(r2, r3);                         \
        T v0 = P##_add_epi16(s01, s23), v1 = P##_add_epi16(d01, d23);                       \
        T v2 = P##_sub_epi16(s01, s23), v3 = P##_sub_epi16(d01, d23);                       \
        T t0 = P##_unpacklo_epi16(v0, v1), t1 = P##_unpackhi_epi16(v0, v1);                 \
        T t2 = P##_unpacklo_epi16(v2, v3), t3 = P##_unpackhi_epi16(v2, v3);                 \
        T u0 = P##_unpacklo_epi32(t0, t2), u1 = P##_unpackhi_epi32(t0, t2);                 \
        T u2 = P##_unpacklo_epi32(t1, t3), u3 = P##_unpackhi_epi32(t1, t3);                 \
        T c0 = P##_unpacklo_epi64(u0, u2), c1 = P##_unpackhi_epi64(u0, u2);                 \
        T c2 = P##_unpacklo_epi64(u1, u3), c3 = P##_unpackhi_epi64(u1, u3);                 \
        T hs01 = P##_add_epi16(c0, c1), hm01 = P##_sub_epi16(c0, c1);                       \
        T hs23 = P##_add_epi16(c2, c3), hm23 = P##_sub_epi16(c2, c3);                       \
        T m = P##_add_epi16(P##_max_epi16(ABS(hs01), ABS(hs23)),                            \
                            P##_max_epi16(ABS(hm01), ABS(hm23)));                           \
        return P##_madd_epi16(m, ONES());                                                   \
    }
ZP_SATD4ROWS(zp_satd_4rows, __m128i, _mm, zp_abs16, zp_ones16)
#ifdef __AVX2__
ZP_SATD4ROWS(zp_satd_4rows_256, __m256i, _mm256, _mm256_abs_epi16, zp_ones16_256)
#endif

ZPI __m128i zp_diff8(const pixel *a, const pixel *b) { return _mm_sub_epi16(zp_load8w(a), zp_load8w(b)); }

ZPI int zp_satd(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, int w, int h)
{
    __m128i acc = zp_zero();
    if (w == 4) {
        /* rows y .. y+3 in lanes 0-3, rows y+4 .. y+7 in lanes 4-7 */
        for (int y = 0; y < h; y += 8) {
            __m128i r[4];
            for (int k = 0; k < 4; k++) {
                const pixel *pa = a + (y + k) * sa, *pb = b + (y + k) * sb;
                if (h - y >= 8)
                    r[k] = _mm_sub_epi16(zp_load4x2w(pa, pa + 4 * sa), zp_load4x2w(pb, pb + 4 * sb));
                else
                    r[k] = _mm_sub_epi16(zp_load4w(pa), zp_load4w(pb));
            }
            acc = _mm_add_epi32(acc, zp_satd_4rows(r[0], r[1], r[2], r[3]));
        }
    } else if (ZP_NARROW) {
        for (int y = 0; y < h; y += 4)
            for (int x = 0; x < w; x += 4) {
                __m128i r[4];
                for (int k = 0; k < 4; k++)
                    r[k] = _mm_sub_epi16(zp_load4w(a + (y + k) * sa + x), zp_load4w(b + (y + k) * sb + x));
                acc = _mm_add_epi32(acc, zp_satd_4rows(r[0], r[1], r[2], r[3]));
            }
    } else {
        for (int y = 0; y < h; y += 4)
            for (int x = 0; x < w; x += 8) {
                const pixel *pa = a + y * sa + x, *pb = b + y * sb + x;
                acc = _mm_add_epi32(acc, zp_satd_4rows(zp_diff8(pa, pb), zp_diff8(pa + sa, pb + sb),
                                                       zp_diff8(pa + 2 * sa, pb + 2 * sb),
                                                       zp_diff8(pa + 3 * sa, pb + 3 * sb)));
            }
    }
    return zp_hsum32(acc);
}

#ifdef __AVX2__
ZPI __m256i zp_diff16_256(const pixel *a, const pixel *b) { return _mm256_sub_epi16(zp_load16w(a), zp_load16w(b)); }
ZPI __m256i zp_diff8x2_256(const pixel *a, const pixel *a2, const pixel *b, const pixel *b2)
{
    return _mm256_sub_epi16(zp_load8x2w(a, a2), zp_load8x2w(b, b2));
}
/* 16-wide: a 16x4 strip per body; 8-wide: rows y and y + 4 travel together. */
ZPI int zp_satd_avx2(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, int w, int h)
{
    __m256i acc = _mm256_setzero_si256();
    if (w == 16) {
        for (int y = 0; y < h; y += 4, a += 4 * sa, b += 4 * sb)
            acc = _mm256_add_epi32(acc, zp_satd_4rows_256(zp_diff16_256(a, b), zp_diff16_256(a + sa, b + sb),
                                                          zp_diff16_256(a + 2 * sa, b + 2 * sb),
                                                          zp_diff16_256(a + 3 * sa, b + 3 * sb)));
    } else {
        for (int y = 0; y < h; y += 8, a += 8 * sa, b += 8 * sb) {
            __m256i r[4];
            for (int k = 0; k < 4; k++)
                r[k] = zp_diff8x2_256(a + k * sa, a + (k + 4) * sa, b + k * sb, b + (k + 4) * sb);
            acc = _mm256_add_epi32(acc, zp_satd_4rows_256(r[0], r[1], r[2], r[3]));
        }
    }
    return zp_hsum32_256(acc);
}
#endif

/* ---- Hadamard: 8x8 ------------------------------------------------------------------------------ */

ZPI void zp_butterfly(__m128i *p, __m128i *q)
{
    __m128i s = _mm_add_epi16(*p, *q), d = _mm_sub_epi16(*p, *q);
    *p = s;
    *q = d;
}

/* The first two stages of the 8-point transform across the eight registers. */
ZPI void zp_hadamard8_two_stages(__m128i r[8])
{
    for (int i = 0; i < 8; i += 2)
        zp_butterfly(&r[i], &r[i + 1]);
    for (int i = 0; i < 8; i += 4) {
        zp_butterfly(&r[i], &r[i + 2]);
        zp_butterfly(&r[i + 1], &r[i + 3]);
    }
}

ZPI void zp_transpose8(__m128i r[8]) { zx_transpose8x8_epi16(r); }

/* Sum of max(|q[i]|, |q[i + 4]|) over one 8x8 block of differences: half of
 * its 8x8 Hadamard magnitude sum. A lane reaches 32 x 1023 at 10 bits, so each
 * maximum is widened by itself. */
ZPI __m128i zp_satd8_rows(__m128i r[8])
{
    zp_hadamard8_two_stages(r);
    for (int i = 0; i < 4; i++)
        zp_butterfly(&r[i], &r[i + 4]);
    zp_transpose8(r);
    zp_hadamard8_two_stages(r);
    __m128i acc = zp_zero();
    for (int i = 0; i < 4; i++)
        acc = _mm_add_epi32(acc, zp_widen(_mm_max_epi16(zp_abs16(r[i]), zp_abs16(r[i + 4]))));
    return acc;
}

/* The same for the eight difference rows of a - b. */
ZPI __m128i zp_satd8_block(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb)
{
    __m128i r[8];
    for (int k = 0; k < 8; k++)
        r[k] = zp_diff8(a + k * sa, b + k * sb);
    return zp_satd8_rows(r);
}

/* (sum of 8x8 magnitudes + 2) >> 2 over the blocks; the half sum is exact. */
ZPI int zp_satd8(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, int w, int h)
{
    __m128i acc = zp_zero();
    for (int y = 0; y < h; y += 8)
        for (int x = 0; x < w; x += 8)
            acc = _mm_add_epi32(acc, zp_satd8_block(a + y * sa + x, sa, b + y * sb + x, sb));
    return (zp_hsum32(acc) + 1) >> 1;
}

/* AC energy of one 8x8 block of samples: the 4x4 magnitudes of its quadrants and
 * the 8x8 magnitudes, both without their DC terms (the DC terms are sums of
 * samples and so never negative: subtracting the block sum removes them). */
ZPI uint64_t zp_ac_block(const pixel *p, intptr_t stride)
{
    __m128i r[8];
    for (int k = 0; k < 8; k++)
        r[k] = zp_load8w(p + k * stride);
    zp_hadamard8_two_stages(r);
    int dc = zp_hsum32(zp_widen(_mm_add_epi16(r[0], r[4])));
    zp_transpose8(r);
    zp_hadamard8_two_stages(r);
    __m128i a4 = zp_zero(), a8 = zp_zero();
    for (int i = 0; i < 8; i++)
        a4 = _mm_add_epi32(a4, zp_widen(zp_abs16(r[i])));
    for (int i = 0; i < 4; i++)
        zp_butterfly(&r[i], &r[i + 4]);
    for (int i = 0; i < 8; i++) {
        __m128i m = zp_abs16(r[i]);
        /* lanes k and k + 4 paired: every lane holds max(|q[k]|, |q[k + 4]|), twice */
        a8 = _mm_add_epi32(a8, zp_widen(_mm_max_epi16(m, _mm_shuffle_epi32(m, 0x4e))));
    }
    int s4 = zp_hsum32(a4) - dc, s8 = zp_hsum32(a8) - dc;
    return ((uint64_t)(uint32_t)s8 << 32) + (uint32_t)s4;
}

ZPI uint64_t zp_ac(const pixel *p, intptr_t stride, int w, int h)
{
    uint64_t total = 0;
    for (int y = 0; y < h; y += 8)
        for (int x = 0; x < w; x += 8)
            total += zp_ac_block(p + y * stride + x, stride);
    return ((total >> 34) << 32) | ((total & 0xFFFFFFFFu) >> 1);
}

/* ---- Intra 3-mode SAD ---------------------------------------------------------------------
 * The V, H and DC predictions are formed in registers from the neighbours and
 * compared with the source (stride ZARN_SOURCE_MB_STRIDE); the reconstruction is
 * only read. */

/* A row of n samples of the source against a prediction vector of n samples. */
ZPI __m128i zp_intra_row(__m128i acc, const pixel *src, __m128i pred_lo, __m128i pred_hi, int n)
{
#if ZARN_HIGH_BIT_DEPTH
    /* at most 2 x 16 terms of 1023 in a lane: read signed at the end */
    if (n == 4)
        return _mm_add_epi16(acc, zp_abs16(_mm_sub_epi16(_mm_loadl_epi64((const __m128i *)src), pred_lo)));
    acc = _mm_add_epi16(acc, zp_abs16(_mm_sub_epi16(_mm_loadu_si128((const __m128i *)src), pred_lo)));
    if (n == 16)
        acc = _mm_add_epi16(acc, zp_abs16(_mm_sub_epi16(_mm_loadu_si128((const __m128i *)(src + 8)), pred_hi)));
    return acc;
#else
    (void)pred_hi;
    if (n == 4)
        return _mm_add_epi64(acc, _mm_sad_epu8(_mm_cvtsi32_si128((int)zp_load32(src)), pred_lo));
    if (n == 8)
        return _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadl_epi64((const __m128i *)src), pred_lo));
    return _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadu_si128((const __m128i *)src), pred_lo));
#endif
}

ZPI int zp_intra_total(__m128i acc)
{
#if ZARN_HIGH_BIT_DEPTH
    return zp_hsum32(zp_widen(acc));
#else
    return (int)zp_hsum64(acc);
#endif
}

/* One sample repeated over the n samples of a row (zero beyond them). */
ZPI __m128i zp_splat(int v, int n)
{
#if ZARN_HIGH_BIT_DEPTH
    __m128i x = _mm_set1_epi16((short)v);
    return n == 4 ? _mm_unpacklo_epi64(x, _mm_setzero_si128()) : x;
#else
    __m128i x = _mm_set1_epi8((char)v);
    return n == 4 ? _mm_cvtsi32_si128(_mm_cvtsi128_si32(x)) : n == 8 ? _mm_unpacklo_epi64(x, _mm_setzero_si128()) : x;
#endif
}

/* n samples of a row as a prediction vector (lo: the first 8 or 16 bytes). */
ZPI __m128i zp_pred_row(const pixel *p, int n)
{
#if ZARN_HIGH_BIT_DEPTH
    return n == 4 ? _mm_loadl_epi64((const __m128i *)p) : _mm_loadu_si128((const __m128i *)p);
#else
    return n == 4 ? _mm_cvtsi32_si128((int)zp_load32(p)) : n == 8 ? _mm_loadl_epi64((const __m128i *)p)
                                                          : _mm_loadu_si128((const __m128i *)p);
#endif
}

/* V, H, DC of an n x n block: top row, left samples left[y * left_step]. */
ZPI void zp_sad_intra3(const pixel *src, const pixel *top, const pixel *left, intptr_t left_step, int n,
                      int shift, int cost[3])
{
    int sum = 0;
    for (int i = 0; i < n; i++)
        sum += top[i] + left[i * left_step];
    const int dc = (sum + n) >> shift;
    __m128i v_lo = zp_pred_row(top, n), v_hi = n == 16 ? zp_pred_row(top + 8, 8) : zp_zero();
    __m128i dcv = zp_splat(dc, n);
    __m128i av = zp_zero(), ah = zp_zero(), ad = zp_zero();
    for (int y = 0; y < n; y++) {
        const pixel *row = src + y * ZARN_SOURCE_MB_STRIDE;
        __m128i hv = zp_splat(left[y * left_step], n);
        av = zp_intra_row(av, row, v_lo, v_hi, n);
        ah = zp_intra_row(ah, row, hv, hv, n);
        ad = zp_intra_row(ad, row, dcv, dcv, n);
    }
    cost[0] = zp_intra_total(av);
    cost[1] = zp_intra_total(ah);
    cost[2] = zp_intra_total(ad);
}

ZPI void zp_sad_intra3_4x4(const pixel *src, pixel *recon, int cost[3])
{
    zp_sad_intra3(src, recon - ZARN_RECON_STRIDE, recon - 1, ZARN_RECON_STRIDE, 4, 3, cost);
}
ZPI void zp_sad_intra3_16x16(const pixel *src, pixel *recon, int cost[3])
{
    zp_sad_intra3(src, recon - ZARN_RECON_STRIDE, recon - 1, ZARN_RECON_STRIDE, 16, 5, cost);
}
/* 8x8 luma from the filtered edge: top edge[16..23], left of row y edge[14 - y]. */
ZPI void zp_sad_intra3_8x8(const pixel *src, const pixel edge[36], int cost[3])
{
    zp_sad_intra3(src, edge + 16, edge + 14, -1, 8, 4, cost);
}

#if !ZARN_HIGH_BIT_DEPTH
/* 8x8 chroma, costs in the order DC, H, V; DC has one value per 4x4 quadrant. */
ZPI void zp_sad_intra3_8x8c(const pixel *src, pixel *recon, int cost[3])
{
    const pixel *top = recon - ZARN_RECON_STRIDE, *left = recon - 1;
    int s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (int i = 0; i < 4; i++) {
        s0 += top[i];
        s1 += top[4 + i];
        s2 += left[i * ZARN_RECON_STRIDE];
        s3 += left[(4 + i) * ZARN_RECON_STRIDE];
    }
    const int tl = (s0 + s2 + 4) >> 3, tr = (s1 + 2) >> 2, bl = (s3 + 2) >> 2, br = (s1 + s3 + 4) >> 3;
    const __m128i dc_top = _mm_unpacklo_epi32(zp_splat(tl, 4), zp_splat(tr, 4));
    const __m128i dc_bottom = _mm_unpacklo_epi32(zp_splat(bl, 4), zp_splat(br, 4));
    const __m128i v = zp_pred_row(top, 8);
    __m128i av = zp_zero(), ah = zp_zero(), ad = zp_zero();
    for (int y = 0; y < 8; y++) {
        const pixel *row = src + y * ZARN_SOURCE_MB_STRIDE;
        av = zp_intra_row(av, row, v, v, 8);
        ah = zp_intra_row(ah, row, zp_splat(left[y * ZARN_RECON_STRIDE], 8), zp_zero(), 8);
        ad = zp_intra_row(ad, row, y < 4 ? dc_top : dc_bottom, zp_zero(), 8);
    }
    cost[0] = zp_intra_total(ad);
    cost[1] = zp_intra_total(ah);
    cost[2] = zp_intra_total(av);
}
#endif

/* ---- Intra 3-mode SATD --------------------------------------------------------------------
 * The V, H and DC predictions are formed in 16-bit lanes from the neighbours and
 * subtracted from the source rows (stride ZARN_SOURCE_MB_STRIDE) in registers; the
 * differences go through the same Hadamard bodies as the SATD members, so every
 * cost is exactly the SATD of the prediction. The reconstruction is only read. */

/* Eight samples of a row in 16-bit lanes; the 64-bit-piece levels read 16-bit
 * samples as two halves of four. */
ZPI __m128i zp_i3_load8(const pixel *p)
{
#if ZARN_HIGH_BIT_DEPTH && ZP_NARROW
    return zp_load4x2w(p, p + 4);
#else
    return zp_load8w(p);
#endif
}

/* Four source rows of 8 samples minus four prediction rows: two 4x4 blocks. */
ZPI __m128i zp_i3_strip(const pixel *src, __m128i p0, __m128i p1, __m128i p2, __m128i p3)
{
    const intptr_t s = ZARN_SOURCE_MB_STRIDE;
    return zp_satd_4rows(_mm_sub_epi16(zp_i3_load8(src), p0), _mm_sub_epi16(zp_i3_load8(src + s), p1),
                         _mm_sub_epi16(zp_i3_load8(src + 2 * s), p2),
                         _mm_sub_epi16(zp_i3_load8(src + 3 * s), p3));
}

ZPI __m128i zp_i3_splat(int v) { return _mm_set1_epi16((short)v); }

/* An 8-wide area of 4-row strips: V from top, H from left, DC per strip from
 * dc[strip] (one 8-lane vector per strip). */
ZPI void zp_i3_columns(const pixel *src, const pixel *left, int rows, __m128i v, const __m128i *dc,
                      __m128i acc[3])
{
    for (int y = 0; y < rows; y += 4) {
        const pixel *s = src + y * ZARN_SOURCE_MB_STRIDE;
        const pixel *l = left + y * ZARN_RECON_STRIDE;
        acc[0] = _mm_add_epi32(acc[0], zp_i3_strip(s, v, v, v, v));
        acc[1] = _mm_add_epi32(acc[1], zp_i3_strip(s, zp_i3_splat(l[0]), zp_i3_splat(l[ZARN_RECON_STRIDE]),
                                                   zp_i3_splat(l[2 * ZARN_RECON_STRIDE]),
                                                   zp_i3_splat(l[3 * ZARN_RECON_STRIDE])));
        acc[2] = _mm_add_epi32(acc[2], zp_i3_strip(s, dc[y >> 2], dc[y >> 2], dc[y >> 2], dc[y >> 2]));
    }
}

ZPI void zp_satd_intra3_16x16(const pixel *src, pixel *recon, int cost[3])
{
    const pixel *top = recon - ZARN_RECON_STRIDE, *left = recon - 1;
    int sum = 0;
    for (int i = 0; i < 16; i++)
        sum += top[i] + left[i * ZARN_RECON_STRIDE];
    __m128i dc[4];
    dc[0] = dc[1] = dc[2] = dc[3] = zp_i3_splat((sum + 16) >> 5);
    __m128i acc[3] = {zp_zero(), zp_zero(), zp_zero()};
    zp_i3_columns(src, left, 16, zp_i3_load8(top), dc, acc);
    zp_i3_columns(src + 8, left, 16, zp_i3_load8(top + 8), dc, acc);
    for (int m = 0; m < 3; m++)
        cost[m] = zp_hsum32(acc[m]);
}

/* Chroma blocks 8 wide and h high, costs in the order DC, H, V. DC has one value
 * per 4x4 block: the top-left and the inner blocks of the right column average
 * both neighbours, the rest of the top row the top ones, the rest of the left
 * column the left ones. */
ZPI void zp_satd_intra3_chroma(const pixel *src, pixel *recon, int h, int cost[3])
{
    const pixel *top = recon - ZARN_RECON_STRIDE, *left = recon - 1;
    int st0 = 0, st1 = 0;
    for (int i = 0; i < 4; i++) {
        st0 += top[i];
        st1 += top[4 + i];
    }
    __m128i dc[4];
    for (int k = 0; k < h / 4; k++) {
        int sl = 0;
        for (int i = 0; i < 4; i++)
            sl += left[(4 * k + i) * ZARN_RECON_STRIDE];
        const int lb = k ? (sl + 2) >> 2 : (st0 + sl + 4) >> 3;
        const int rb = k ? (st1 + sl + 4) >> 3 : (st1 + 2) >> 2;
        dc[k] = _mm_unpacklo_epi64(zp_i3_splat(lb), zp_i3_splat(rb));
    }
    __m128i acc[3] = {zp_zero(), zp_zero(), zp_zero()};
    zp_i3_columns(src, left, h, zp_i3_load8(top), dc, acc);
    cost[0] = zp_hsum32(acc[2]);
    cost[1] = zp_hsum32(acc[1]);
    cost[2] = zp_hsum32(acc[0]);
}
ZPI void zp_satd_intra3_8x8c(const pixel *src, pixel *recon, int cost[3])
{
    zp_satd_intra3_chroma(src, recon, 8, cost);
}
ZPI void zp_satd_intra3_8x16c(const pixel *src, pixel *recon, int cost[3])
{
    zp_satd_intra3_chroma(src, recon, 16, cost);
}

/* 4x4: V in lanes 0-3 and H in lanes 4-7 of one pass (the SATD body keeps the
 * two halves apart), DC alone in a second. */
ZPI void zp_satd_intra3_4x4(const pixel *src, pixel *recon, int cost[3])
{
    const pixel *top = recon - ZARN_RECON_STRIDE, *left = recon - 1;
    int sum = 0;
    for (int i = 0; i < 4; i++)
        sum += top[i] + left[i * ZARN_RECON_STRIDE];
    const __m128i v = zp_load4w(top), dc = _mm_unpacklo_epi64(zp_i3_splat((sum + 4) >> 3), zp_zero());
    __m128i vh[4], d[4];
    for (int k = 0; k < 4; k++) {
        __m128i s = zp_load4w(src + k * ZARN_SOURCE_MB_STRIDE);
        vh[k] = _mm_sub_epi16(_mm_unpacklo_epi64(s, s),
                              _mm_unpacklo_epi64(v, zp_i3_splat(left[k * ZARN_RECON_STRIDE])));
        d[k] = _mm_sub_epi16(s, dc);
    }
    __m128i a = zp_satd_4rows(vh[0], vh[1], vh[2], vh[3]);
    a = _mm_add_epi32(a, _mm_shuffle_epi32(a, 0xb1));
    cost[0] = _mm_cvtsi128_si32(a);
    cost[1] = _mm_cvtsi128_si32(_mm_unpackhi_epi64(a, a));
    cost[2] = zp_hsum32(zp_satd_4rows(d[0], d[1], d[2], d[3]));
}

/* 8x8 luma from the filtered edge (top edge[16..23], left of row y edge[14 - y])
 * by the 8x8 transform, (sum + 2) >> 2 as the SATD8 members round. */
ZPI void zp_satd8_intra3_8x8(const pixel *src, const pixel edge[36], int cost[3])
{
    int sum = 0;
    for (int i = 0; i < 8; i++)
        sum += edge[16 + i] + edge[14 - i];
    const __m128i v = zp_i3_load8(edge + 16), dc = zp_i3_splat((sum + 8) >> 4);
    __m128i s[8], r[8];
    for (int k = 0; k < 8; k++)
        s[k] = zp_i3_load8(src + k * ZARN_SOURCE_MB_STRIDE);
    for (int k = 0; k < 8; k++)
        r[k] = _mm_sub_epi16(s[k], v);
    cost[0] = (zp_hsum32(zp_satd8_rows(r)) + 1) >> 1;
    for (int k = 0; k < 8; k++)
        r[k] = _mm_sub_epi16(s[k], zp_i3_splat(edge[14 - k]));
    cost[1] = (zp_hsum32(zp_satd8_rows(r)) + 1) >> 1;
    for (int k = 0; k < 8; k++)
        r[k] = _mm_sub_epi16(s[k], dc);
    cost[2] = (zp_hsum32(zp_satd8_rows(r)) + 1) >> 1;
}

/* ---- Member definitions ----------------------------------------------------------------------------
 * A level file expands the size groups of its list with these. */

#define ZP_DEF_SAD(X, w, h, l)                                                               \
    int zarn_sad_##w##x##h##_##l(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb)  \
    {                                                                                        \
        return zp_sad(a, sa, b, sb, w, h);                                                   \
    }
#define ZP_DEF_SADA(X, w, h, l)                                                                      \
    int zarn_sad_aligned_##w##x##h##_##l(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb)  \
    {                                                                                                \
        return zp_sad(a, sa, b, sb, w, h);                                                           \
    }
#define ZP_DEF_SSD(X, w, h, l)                                                               \
    int zarn_ssd_##w##x##h##_##l(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb)  \
    {                                                                                        \
        return zp_ssd(a, sa, b, sb, w, h);                                                   \
    }
/* The film-grain SSD: this level's SSD plus strength times the difference of
 * the two blocks' texture energies. */
#define ZP_DEF_FGO(X, w, h, l)                                                               \
    int zarn_ssd_fgo_##w##x##h##_##l(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, \
                                     int strength)                                           \
    {                                                                                        \
        int d = zp_texture(a, sa, w, h) - zp_texture(b, sb, w, h);                           \
        return zp_ssd(a, sa, b, sb, w, h) + strength * (d < 0 ? -d : d);                    \
    }
#define ZP_DEF_SATD(X, w, h, l)                                                              \
    int zarn_satd_##w##x##h##_##l(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb) \
    {                                                                                        \
        return zp_satd(a, sa, b, sb, w, h);                                                  \
    }
#define ZP_DEF_SATD8(X, w, h, l)                                                              \
    int zarn_satd8_##w##x##h##_##l(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb) \
    {                                                                                         \
        return zp_satd8(a, sa, b, sb, w, h);                                                  \
    }
#define ZP_DEF_SATD8_SIZES(X, w, h, l) ZP_DEF_SATD8_IF_##w##x##h(X, l)
#define ZP_DEF_SATD8_IF_16x16(X, l) ZP_DEF_SATD8(X, 16, 16, l)
#define ZP_DEF_SATD8_IF_16x8(X, l)
#define ZP_DEF_SATD8_IF_8x8(X, l) ZP_DEF_SATD8(X, 8, 8, l)

/* Multi-candidate forms: 3 candidates write cost[0..2] only. */
#define ZP_DEF_SAD3(X, w, h, l)                                                               \
    void zarn_sad_3ref_##w##x##h##_##l(const pixel *src, const pixel *r0, const pixel *r1,    \
                                       const pixel *r2, intptr_t stride, int cost[4])         \
    {                                                                                         \
        const pixel *r[3] = {r0, r1, r2};                                                     \
        zp_sad_multi(src, r, stride, 3, cost, w, h);                                          \
    }
#define ZP_DEF_SAD4(X, w, h, l)                                                               \
    void zarn_sad_4ref_##w##x##h##_##l(const pixel *src, const pixel *r0, const pixel *r1,    \
                                       const pixel *r2, const pixel *r3, intptr_t stride,     \
                                       int cost[4])                                           \
    {                                                                                         \
        const pixel *r[4] = {r0, r1, r2, r3};                                                 \
        zp_sad_multi(src, r, stride, 4, cost, w, h);                                          \
    }
/* The interleave-free SSD forms, suffix: cache64 for the 16-wide sizes (installed
 * with Cache64), slowshuffle for the 8-wide ones; with the film-grain term. */
#define ZP_DEF_SSD_EVENODD(w, h, l)                                                           \
    int zarn_ssd_##w##x##h##_##l(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb)   \
    {                                                                                         \
        return zp_ssd_evenodd(a, sa, b, sb, w, h);                                            \
    }                                                                                         \
    int zarn_ssd_fgo_##w##x##h##_##l(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, \
                                     int strength)                                            \
    {                                                                                         \
        int d = zp_texture(a, sa, w, h) - zp_texture(b, sb, w, h);                            \
        return zp_ssd_evenodd(a, sa, b, sb, w, h) + strength * (d < 0 ? -d : d);              \
    }

/* Cache-line members: level l, line size 32 or 64, 16-byte rows (wide16) or
 * 8-byte pieces. */
#define ZP_DEF_SAD_CACHE(w, h, l, line, wide16)                                               \
    int zarn_sad_##w##x##h##_##l##_cache##line(const pixel *a, intptr_t sa, const pixel *b,   \
                                               intptr_t sb)                                   \
    {                                                                                         \
        return zp_sad_cache(a, sa, b, sb, w, h, line, wide16);                                \
    }
#define ZP_DEF_MULTI_CACHE(w, h, l, line, wide16)                                             \
    void zarn_sad_3ref_##w##x##h##_##l##_cache##line(const pixel *src, const pixel *r0,       \
                                                     const pixel *r1, const pixel *r2,        \
                                                     intptr_t stride, int cost[4])            \
    {                                                                                         \
        const pixel *r[3] = {r0, r1, r2};                                                     \
        zp_sad_multi_cache(src, r, stride, 3, cost, w, h, line, wide16);                      \
    }                                                                                         \
    void zarn_sad_4ref_##w##x##h##_##l##_cache##line(const pixel *src, const pixel *r0,       \
                                                     const pixel *r1, const pixel *r2,        \
                                                     const pixel *r3, intptr_t stride,        \
                                                     int cost[4])                             \
    {                                                                                         \
        const pixel *r[4] = {r0, r1, r2, r3};                                                 \
        zp_sad_multi_cache(src, r, stride, 4, cost, w, h, line, wide16);                      \
    }
#ifdef __AVX2__
/* The 16-wide multi-candidate SADs with 256-bit registers. */
#define ZP_DEF_SAD3_AVX2(X, w, h, l)                                                         \
    void zarn_sad_3ref_##w##x##h##_##l(const pixel *src, const pixel *r0, const pixel *r1,   \
                                       const pixel *r2, intptr_t stride, int cost[4])        \
    {                                                                                        \
        const pixel *r[3] = {r0, r1, r2};                                                    \
        zp_sad16_multi_avx2(src, r, stride, 3, cost, h);                                     \
    }
#define ZP_DEF_SAD4_AVX2(X, w, h, l)                                                         \
    void zarn_sad_4ref_##w##x##h##_##l(const pixel *src, const pixel *r0, const pixel *r1,   \
                                       const pixel *r2, const pixel *r3, intptr_t stride,    \
                                       int cost[4])                                          \
    {                                                                                        \
        const pixel *r[4] = {r0, r1, r2, r3};                                                \
        zp_sad16_multi_avx2(src, r, stride, 4, cost, h);                                     \
    }
#endif
#define ZP_DEF_SATD3(X, w, h, l)                                                              \
    void zarn_satd_3ref_##w##x##h##_##l(const pixel *src, const pixel *r0, const pixel *r1,   \
                                        const pixel *r2, intptr_t stride, int cost[4])        \
    {                                                                                         \
        cost[0] = zarn_satd_##w##x##h##_##l(src, ZARN_SOURCE_MB_STRIDE, r0, stride);          \
        cost[1] = zarn_satd_##w##x##h##_##l(src, ZARN_SOURCE_MB_STRIDE, r1, stride);          \
        cost[2] = zarn_satd_##w##x##h##_##l(src, ZARN_SOURCE_MB_STRIDE, r2, stride);          \
    }
#define ZP_DEF_SATD4(X, w, h, l)                                                              \
    void zarn_satd_4ref_##w##x##h##_##l(const pixel *src, const pixel *r0, const pixel *r1,   \
                                        const pixel *r2, const pixel *r3, intptr_t stride,    \
                                        int cost[4])                                          \
    {                                                                                         \
        cost[0] = zarn_satd_##w##x##h##_##l(src, ZARN_SOURCE_MB_STRIDE, r0, stride);          \
        cost[1] = zarn_satd_##w##x##h##_##l(src, ZARN_SOURCE_MB_STRIDE, r1, stride);          \
        cost[2] = zarn_satd_##w##x##h##_##l(src, ZARN_SOURCE_MB_STRIDE, r2, stride);          \
        cost[3] = zarn_satd_##w##x##h##_##l(src, ZARN_SOURCE_MB_STRIDE, r3, stride);          \
    }
#define ZP_DEF_AC(X, w, h, l)                                                                \
    uint64_t zarn_hadamard_ac_energy_##w##x##h##_##l(const pixel *p, intptr_t stride)        \
    {                                                                                        \
        return zp_ac(p, stride, w, h);                                                       \
    }
#define ZP_DEF_VAR(X, w, h, l)                                                               \
    uint64_t zarn_var_sums_##w##x##h##_##l(const pixel *p, intptr_t stride)                  \
    {                                                                                        \
        return zp_var_sums(p, stride, w, h);                                                 \
    }
#define ZP_DEF_DVAR(X, w, h, l)                                                              \
    int zarn_diff_var_##w##x##h##_##l(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, \
                                      int *ssd)                                              \
    {                                                                                        \
        return zp_diff_var(a, sa, b, sb, ssd, h, h == 16 ? 7 : 6);                           \
    }
#define ZP_SEA_TERMS_16x16 4
#define ZP_SEA_TERMS_16x8 2
#define ZP_SEA_TERMS_8x8 1
#define ZP_DEF_SEA(X, w, h, l)                                                               \
    int zarn_sea_candidates_##w##x##h##_##l(const int dc[4], const uint16_t *sums, int delta, \
                                            const uint16_t *mv_cost, int16_t *out, int count, \
                                            int threshold)                                   \
    {                                                                                        \
        return zp_sea(ZP_SEA_TERMS_##w##x##h, dc, sums, delta, mv_cost, out, count, threshold); \
    }
#define ZP_DEF_SSDI(l)                                                                       \
    void zarn_ssd_interleaved_core_##l(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, \
                                       int width, int height, uint64_t *ssd_u, uint64_t *ssd_v) \
    {                                                                                        \
        zp_ssd_interleaved(a, sa, b, sb, width, height, ssd_u, ssd_v);                       \
    }
#define ZP_DEF_SSIM_SUMS(l)                                                                  \
    void zarn_ssim_sums_4x4x2_##l(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb,  \
                                  int sums[2][4])                                            \
    {                                                                                        \
        zp_ssim_sums(a, sa, b, sb, sums);                                                    \
    }
#define ZP_DEF_VSAD(l)                                                                       \
    int zarn_sad_vertical_##l(const pixel *p, intptr_t stride, int height)                   \
    {                                                                                        \
        return zp_sad_vertical(p, stride, height);                                           \
    }
#define ZP_DEF_DC_DIFF(l)                                                                    \
    int zarn_dc_diff_8xh_##l(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, int height) \
    {                                                                                        \
        return zp_dc_diff(a, sa, b, sb, height);                                             \
    }
#define ZP_DEF_INTRA3(form, l)                                                               \
    void zarn_sad_intra3_##form##_##l(const pixel *src, pixel *recon, int cost[3])           \
    {                                                                                        \
        zp_sad_intra3_##form(src, recon, cost);                                              \
    }
#define ZP_DEF_INTRA3_8x8(l)                                                                 \
    void zarn_sad_intra3_8x8_##l(const pixel *src, const pixel edge[36], int cost[3])        \
    {                                                                                        \
        zp_sad_intra3_8x8(src, edge, cost);                                                  \
    }
#define ZP_DEF_SSIM_COMBINE(l)                                                               \
    float zarn_ssim_combine_##l(const int sum0[][4], const int sum1[][4], int count)         \
    {                                                                                        \
        return zp_ssim_combine(sum0, sum1, count);                                           \
    }

/* Intra 3-mode SATD members. */
#define ZP_DEF_SATD_INTRA3(form, l)                                                          \
    void zarn_satd_intra3_##form##_##l(const pixel *src, pixel *recon, int cost[3])          \
    {                                                                                        \
        zp_satd_intra3_##form(src, recon, cost);                                             \
    }
#define ZP_DEF_SATD8_INTRA3_8x8(l)                                                           \
    void zarn_satd8_intra3_8x8_##l(const pixel *src, const pixel edge[36], int cost[3])      \
    {                                                                                        \
        zp_satd8_intra3_8x8(src, edge, cost);                                                \
    }
/* 8x16 chroma, composed: the chroma predictors of the lower levels write DC, H
 * and V into recon in turn (V stays, as in the portable kernel) and the level's
 * satd [8x16] member scores each. */
#define ZP_DEF_SATD_INTRA3_8x16C(l)                                                          \
    void zarn_satd_intra3_8x16c_##l(const pixel *src, pixel *recon, int cost[3])             \
    {                                                                                        \
        zarn_intra_chroma_8x16_dc_mmx2(recon);                                               \
        cost[0] = zarn_satd_8x16_##l(recon, ZARN_RECON_STRIDE, src, ZARN_SOURCE_MB_STRIDE);  \
        zarn_intra_chroma_8x16_h_mmx2(recon);                                                \
        cost[1] = zarn_satd_8x16_##l(recon, ZARN_RECON_STRIDE, src, ZARN_SOURCE_MB_STRIDE);  \
        zarn_intra_chroma_8x16_v_mmx(recon);                                                 \
        cost[2] = zarn_satd_8x16_##l(recon, ZARN_RECON_STRIDE, src, ZARN_SOURCE_MB_STRIDE);  \
    }

#endif
