/*
 * deblock_x86.h: the bodies of the deblocking members, static inline so that
 * every level file compiles its own copy with its own instruction-set flags
 * (see common/simd/simd_members.h).
 *
 * The filters work on eight sample lines at once, one 16-bit lane per line, for
 * both sample widths: 8-bit samples are widened on load and packed on store.
 * In 16-bit lanes every intermediate of the H.264 formulas fits exactly (the
 * largest, 8 x 1023 + 4, is far below 32767), so the members compute the
 * portable kernels' formulas as they stand and need no bias or averaging
 * tricks to stay exact. Vertical edges are filtered as horizontal ones after an
 * 8x8 transpose of the sample block.
 */
#ifndef ZARN_DEBLOCK_X86_H
#define ZARN_DEBLOCK_X86_H

#include "common/simd/deblock_simd.h"
#include "common/simd/simd_x86.h"

#include <immintrin.h>

#define ZD static inline __attribute__((always_inline))

/* ---- Loads, stores, lane helpers ------------------------------------------------- */

/* Eight samples as eight 16-bit lanes, and back (lanes already within 0..max). */
ZD __m128i zd_load8(const pixel *p) { return zx_load8_epi16(p); }

ZD void zd_store8(pixel *p, __m128i v)
{
#if ZARN_HIGH_BIT_DEPTH
    _mm_storeu_si128((__m128i *)p, v);
#else
    _mm_storel_epi64((__m128i *)p, _mm_packus_epi16(v, v));
#endif
}

ZD __m128i zd_select(__m128i mask, __m128i a, __m128i b)
{
#ifdef __SSE4_1__
    return _mm_blendv_epi8(b, a, mask);
#else
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
#endif
}

/* |a - b| of unsigned lanes, and the test |a - b| < t as a lane mask. */
ZD __m128i zd_absdiff(__m128i a, __m128i b) { return _mm_or_si128(_mm_subs_epu16(a, b), _mm_subs_epu16(b, a)); }
ZD __m128i zd_below(__m128i a, __m128i b, __m128i t) { return _mm_cmpgt_epi16(t, zd_absdiff(a, b)); }

ZD __m128i zd_clip(__m128i v, __m128i lo, __m128i hi) { return _mm_min_epi16(_mm_max_epi16(v, lo), hi); }

/* tc0 of a group of eight lines: lanes 0-3 take t[0], lanes 4-7 t[1]. */
ZD __m128i zd_tc_pair(const int8_t *t)
{
    return _mm_set_epi16(t[1], t[1], t[1], t[1], t[0], t[0], t[0], t[0]);
}

/* tc0 of eight lines by line: lane i takes t[i >> shift] (shift 1: two lines per
 * entry; 0: one line per entry, the first four only). */
ZD __m128i zd_tc_by_line(const int8_t *t, int shift)
{
    if (shift)
        return _mm_set_epi16(t[3], t[3], t[2], t[2], t[1], t[1], t[0], t[0]);
    return _mm_set_epi16(0, 0, 0, 0, t[3], t[2], t[1], t[0]);
}

/* n rows (up to 8) of eight samples from p, transposed: v[k] holds sample k of
 * every row. Rows beyond n read as zero and are never stored. */
#if ZARN_HIGH_BIT_DEPTH
ZD void zd_load_block(__m128i v[8], const pixel *p, intptr_t stride, int n)
{
    for (int r = 0; r < 8; r++)
        v[r] = r < n ? zd_load8(p + r * stride) : _mm_setzero_si128();
    zx_transpose8x8_epi16(v);
}

ZD void zd_store_block(__m128i v[8], pixel *p, intptr_t stride, int n)
{
    zx_transpose8x8_epi16(v);
    for (int r = 0; r < n; r++)
        zd_store8(p + r * stride, v[r]);
}
#else
/* 8-bit samples are transposed as bytes and widened afterwards: half the
 * shuffles of a transpose in 16-bit lanes. */
ZD void zd_load_block(__m128i v[8], const pixel *p, intptr_t stride, int n)
{
    __m128i r[8], a[4], b[4];
    for (int i = 0; i < 8; i++)
        r[i] = i < n ? _mm_loadl_epi64((const __m128i *)(p + i * stride)) : _mm_setzero_si128();
    for (int k = 0; k < 4; k++)
        a[k] = _mm_unpacklo_epi8(r[2 * k], r[2 * k + 1]); /* 16-bit unit j: sample j of rows 2k, 2k+1 */
    b[0] = _mm_unpacklo_epi16(a[0], a[1]);                /* 32-bit unit j: sample j of rows 0-3 */
    b[1] = _mm_unpackhi_epi16(a[0], a[1]);                /* samples 4-7 of rows 0-3 */
    b[2] = _mm_unpacklo_epi16(a[2], a[3]);
    b[3] = _mm_unpackhi_epi16(a[2], a[3]);
    const __m128i z = _mm_setzero_si128();
    for (int j = 0; j < 2; j++) {
        __m128i lo = _mm_unpacklo_epi32(b[j], b[j + 2]); /* samples 4j, 4j+1 of rows 0-7 */
        __m128i hi = _mm_unpackhi_epi32(b[j], b[j + 2]); /* samples 4j+2, 4j+3 */
        v[4 * j] = _mm_unpacklo_epi8(lo, z);
        v[4 * j + 1] = _mm_unpackhi_epi8(lo, z);
        v[4 * j + 2] = _mm_unpacklo_epi8(hi, z);
        v[4 * j + 3] = _mm_unpackhi_epi8(hi, z);
    }
}

ZD void zd_store_block(__m128i v[8], pixel *p, intptr_t stride, int n)
{
    __m128i d[4], x[4];
    for (int j = 0; j < 4; j++)
        d[j] = _mm_packus_epi16(v[2 * j], v[2 * j + 1]); /* samples 2j, 2j+1 of rows 0-7 */
    for (int j = 0; j < 2; j++) {
        __m128i e = _mm_unpacklo_epi8(d[2 * j], d[2 * j + 1]); /* samples 4j, 4j+2 interleaved */
        __m128i o = _mm_unpackhi_epi8(d[2 * j], d[2 * j + 1]); /* samples 4j+1, 4j+3 */
        x[2 * j] = _mm_unpacklo_epi8(e, o);                     /* 32-bit unit r: samples 4j..4j+3 of row r, rows 0-3 */
        x[2 * j + 1] = _mm_unpackhi_epi8(e, o);                 /* rows 4-7 */
    }
    __m128i rows[4] = {_mm_unpacklo_epi32(x[0], x[2]), _mm_unpackhi_epi32(x[0], x[2]), _mm_unpacklo_epi32(x[1], x[3]),
                       _mm_unpackhi_epi32(x[1], x[3])};
    for (int r = 0; r < n; r++) {
        __m128i row = rows[r >> 1];
        if (r & 1)
            row = _mm_unpackhi_epi64(row, row);
        _mm_storel_epi64((__m128i *)(p + r * stride), row);
    }
}
#endif

/* Sixteen samples of a row as two groups of eight 16-bit lanes, and back. */
ZD void zd_load16(const pixel *p, __m128i *lo, __m128i *hi)
{
#if ZARN_HIGH_BIT_DEPTH
    *lo = _mm_loadu_si128((const __m128i *)p);
    *hi = _mm_loadu_si128((const __m128i *)(p + 8));
#else
    __m128i x = _mm_loadu_si128((const __m128i *)p);
    *lo = _mm_unpacklo_epi8(x, _mm_setzero_si128());
    *hi = _mm_unpackhi_epi8(x, _mm_setzero_si128());
#endif
}

ZD void zd_store16(pixel *p, __m128i lo, __m128i hi)
{
#if ZARN_HIGH_BIT_DEPTH
    _mm_storeu_si128((__m128i *)p, lo);
    _mm_storeu_si128((__m128i *)(p + 8), hi);
#else
    _mm_storeu_si128((__m128i *)p, _mm_packus_epi16(lo, hi));
#endif
}

/* ---- The filters on eight lines ---------------------------------------------------- */

/* The activity test shared by every filter: |p0 - q0| < alpha, |p1 - p0| < beta,
 * |q1 - q0| < beta. */
ZD __m128i zd_active(__m128i p1, __m128i p0, __m128i q0, __m128i q1, __m128i alpha, __m128i beta)
{
    return _mm_and_si128(zd_below(p0, q0, alpha), _mm_and_si128(zd_below(p1, p0, beta), zd_below(q1, q0, beta)));
}

/* Normal luma filter; lines whose tc0 is negative are left alone. */
ZD void zd_luma_normal(__m128i *p2, __m128i *p1, __m128i *p0, __m128i *q0, __m128i *q1, __m128i *q2, __m128i alpha,
                       __m128i beta, __m128i tc0)
{
    const __m128i zero = _mm_setzero_si128(), maxv = _mm_set1_epi16(ZARN_PIXEL_MAX);
    __m128i m = _mm_and_si128(zd_active(*p1, *p0, *q0, *q1, alpha, beta), _mm_cmpgt_epi16(tc0, _mm_set1_epi16(-1)));
    __m128i ap = _mm_and_si128(m, zd_below(*p2, *p0, beta));
    __m128i aq = _mm_and_si128(m, zd_below(*q2, *q0, beta));
    __m128i half = _mm_avg_epu16(*p0, *q0), ntc0 = _mm_sub_epi16(zero, tc0);
    __m128i np1 = _mm_add_epi16(*p1, zd_clip(_mm_sub_epi16(_mm_srli_epi16(_mm_add_epi16(*p2, half), 1), *p1), ntc0, tc0));
    __m128i nq1 = _mm_add_epi16(*q1, zd_clip(_mm_sub_epi16(_mm_srli_epi16(_mm_add_epi16(*q2, half), 1), *q1), ntc0, tc0));
    __m128i tc = _mm_sub_epi16(_mm_sub_epi16(tc0, ap), aq);
    __m128i d = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(*q0, *p0), 2), _mm_sub_epi16(*p1, *q1));
    d = zd_clip(_mm_srai_epi16(_mm_add_epi16(d, _mm_set1_epi16(4)), 3), _mm_sub_epi16(zero, tc), tc);
    __m128i np0 = zd_clip(_mm_add_epi16(*p0, d), zero, maxv), nq0 = zd_clip(_mm_sub_epi16(*q0, d), zero, maxv);
    *p1 = zd_select(ap, np1, *p1);
    *q1 = zd_select(aq, nq1, *q1);
    *p0 = zd_select(m, np0, *p0);
    *q0 = zd_select(m, nq0, *q0);
}

/* Normal chroma filter: tc0 is the caller's tc0 + 1, lines with tc0 below 1
 * are left alone. */
ZD void zd_chroma_normal(__m128i p1, __m128i *p0, __m128i *q0, __m128i q1, __m128i alpha, __m128i beta, __m128i tc)
{
    const __m128i zero = _mm_setzero_si128(), maxv = _mm_set1_epi16(ZARN_PIXEL_MAX);
    __m128i m = _mm_and_si128(zd_active(p1, *p0, *q0, q1, alpha, beta), _mm_cmpgt_epi16(tc, zero));
    __m128i d = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(*q0, *p0), 2), _mm_sub_epi16(p1, q1));
    d = zd_clip(_mm_srai_epi16(_mm_add_epi16(d, _mm_set1_epi16(4)), 3), _mm_sub_epi16(zero, tc), tc);
    *p0 = zd_select(m, zd_clip(_mm_add_epi16(*p0, d), zero, maxv), *p0);
    *q0 = zd_select(m, zd_clip(_mm_sub_epi16(*q0, d), zero, maxv), *q0);
}

ZD __m128i zd_shr(__m128i v, int round, int shift) { return _mm_srli_epi16(_mm_add_epi16(v, _mm_set1_epi16(round)), shift); }

/* Strong luma filter. */
ZD void zd_luma_intra(__m128i *v, __m128i alpha, __m128i beta)
{
    __m128i p3 = v[0], p2 = v[1], p1 = v[2], p0 = v[3], q0 = v[4], q1 = v[5], q2 = v[6], q3 = v[7];
    __m128i m = zd_active(p1, p0, q0, q1, alpha, beta);
    __m128i strong = _mm_and_si128(m, zd_below(p0, q0, _mm_add_epi16(_mm_srli_epi16(alpha, 2), _mm_set1_epi16(2))));
    __m128i sp = _mm_and_si128(strong, zd_below(p2, p0, beta));
    __m128i sq = _mm_and_si128(strong, zd_below(q2, q0, beta));
    __m128i pq = _mm_add_epi16(p0, q0);
    /* p side */
    __m128i s = _mm_add_epi16(_mm_add_epi16(p2, p1), pq); /* p2 + p1 + p0 + q0 */
    __m128i p0a = zd_shr(_mm_add_epi16(_mm_add_epi16(s, p1), _mm_add_epi16(pq, q1)), 4, 3);
    __m128i p1a = zd_shr(s, 2, 2);
    __m128i p2a = zd_shr(_mm_add_epi16(s, _mm_slli_epi16(_mm_add_epi16(p3, p2), 1)), 4, 3);
    __m128i p0b = zd_shr(_mm_add_epi16(_mm_add_epi16(p1, p1), _mm_add_epi16(p0, q1)), 2, 2);
    /* q side */
    __m128i t = _mm_add_epi16(_mm_add_epi16(q2, q1), pq);
    __m128i q0a = zd_shr(_mm_add_epi16(_mm_add_epi16(t, q1), _mm_add_epi16(pq, p1)), 4, 3);
    __m128i q1a = zd_shr(t, 2, 2);
    __m128i q2a = zd_shr(_mm_add_epi16(t, _mm_slli_epi16(_mm_add_epi16(q3, q2), 1)), 4, 3);
    __m128i q0b = zd_shr(_mm_add_epi16(_mm_add_epi16(q1, q1), _mm_add_epi16(q0, p1)), 2, 2);
    v[3] = zd_select(m, zd_select(sp, p0a, p0b), p0);
    v[2] = zd_select(sp, p1a, p1);
    v[1] = zd_select(sp, p2a, p2);
    v[4] = zd_select(m, zd_select(sq, q0a, q0b), q0);
    v[5] = zd_select(sq, q1a, q1);
    v[6] = zd_select(sq, q2a, q2);
}

ZD void zd_chroma_intra(__m128i p1, __m128i *p0, __m128i *q0, __m128i q1, __m128i alpha, __m128i beta)
{
    __m128i m = zd_active(p1, *p0, *q0, q1, alpha, beta);
    __m128i np0 = zd_shr(_mm_add_epi16(_mm_add_epi16(p1, p1), _mm_add_epi16(*p0, q1)), 2, 2);
    __m128i nq0 = zd_shr(_mm_add_epi16(_mm_add_epi16(q1, q1), _mm_add_epi16(*q0, p1)), 2, 2);
    *p0 = zd_select(m, np0, *p0);
    *q0 = zd_select(m, nq0, *q0);
}

/* ---- Edge geometries ------------------------------------------------------------- */

/* Luma, 16 lines: vertical edges as two transposed blocks of 8 rows, horizontal
 * edges as two groups of 8 columns; tc0 per 4 lines either way. */
ZD void zd_luma_vedge(pixel *edge, intptr_t stride, int alpha, int beta, const int8_t *tc0)
{
    const __m128i a = _mm_set1_epi16((short)alpha), b = _mm_set1_epi16((short)beta);
    for (int h = 0; h < 2; h++) {
        if (tc0[2 * h] < 0 && tc0[2 * h + 1] < 0)
            continue;
        pixel *p = edge + 8 * h * stride - 4;
        __m128i v[8];
        zd_load_block(v, p, stride, 8);
        zd_luma_normal(&v[1], &v[2], &v[3], &v[4], &v[5], &v[6], a, b, zd_tc_pair(tc0 + 2 * h));
        zd_store_block(v, p, stride, 8);
    }
}

ZD void zd_luma_hedge(pixel *edge, intptr_t stride, int alpha, int beta, const int8_t *tc0)
{
    const __m128i a = _mm_set1_epi16((short)alpha), b = _mm_set1_epi16((short)beta);
    __m128i lo[6], hi[6];
    for (int k = 0; k < 6; k++)
        zd_load16(edge + (k - 3) * stride, &lo[k], &hi[k]);
    zd_luma_normal(&lo[0], &lo[1], &lo[2], &lo[3], &lo[4], &lo[5], a, b, zd_tc_pair(tc0));
    zd_luma_normal(&hi[0], &hi[1], &hi[2], &hi[3], &hi[4], &hi[5], a, b, zd_tc_pair(tc0 + 2));
    for (int k = 1; k < 5; k++)
        zd_store16(edge + (k - 3) * stride, lo[k], hi[k]);
}

ZD void zd_luma_intra_vedge(pixel *edge, intptr_t stride, int alpha, int beta)
{
    const __m128i a = _mm_set1_epi16((short)alpha), b = _mm_set1_epi16((short)beta);
    for (int h = 0; h < 2; h++) {
        pixel *p = edge + 8 * h * stride - 4;
        __m128i v[8];
        zd_load_block(v, p, stride, 8);
        zd_luma_intra(v, a, b);
        zd_store_block(v, p, stride, 8);
    }
}

ZD void zd_luma_intra_hedge(pixel *edge, intptr_t stride, int alpha, int beta)
{
    const __m128i a = _mm_set1_epi16((short)alpha), b = _mm_set1_epi16((short)beta);
    __m128i lo[8], hi[8];
    for (int k = 0; k < 8; k++)
        zd_load16(edge + (k - 4) * stride, &lo[k], &hi[k]);
    zd_luma_intra(lo, a, b);
    zd_luma_intra(hi, a, b);
    for (int k = 1; k < 7; k++)
        zd_store16(edge + (k - 4) * stride, lo[k], hi[k]);
}

/* Horizontal edge of interleaved chroma: 16 samples, tc0 per 4. */
ZD void zd_chroma_hedge(pixel *edge, intptr_t stride, int alpha, int beta, const int8_t *tc0)
{
    const __m128i a = _mm_set1_epi16((short)alpha), b = _mm_set1_epi16((short)beta);
    __m128i lo[4], hi[4];
    for (int k = 0; k < 4; k++)
        zd_load16(edge + (k - 2) * stride, &lo[k], &hi[k]);
    zd_chroma_normal(lo[0], &lo[1], &lo[2], lo[3], a, b, zd_tc_pair(tc0));
    zd_chroma_normal(hi[0], &hi[1], &hi[2], hi[3], a, b, zd_tc_pair(tc0 + 2));
    zd_store16(edge - stride, lo[1], hi[1]);
    zd_store16(edge, lo[2], hi[2]);
}

ZD void zd_chroma_intra_hedge(pixel *edge, intptr_t stride, int alpha, int beta)
{
    const __m128i a = _mm_set1_epi16((short)alpha), b = _mm_set1_epi16((short)beta);
    __m128i lo[4], hi[4];
    for (int k = 0; k < 4; k++)
        zd_load16(edge + (k - 2) * stride, &lo[k], &hi[k]);
    zd_chroma_intra(lo[0], &lo[1], &lo[2], lo[3], a, b);
    zd_chroma_intra(hi[0], &hi[1], &hi[2], hi[3], a, b);
    zd_store16(edge - stride, lo[1], hi[1]);
    zd_store16(edge, lo[2], hi[2]);
}

/* Vertical edge of interleaved chroma, rows 4, 8 or 16 tall: per block of up to
 * 8 rows the transposed samples are p1 U, p1 V, p0 U, p0 V, q0 U, q0 V, q1 U,
 * q1 V. tc0 per rows / 4 rows. */
ZD __m128i zd_chroma_vedge_tc(const int8_t *tc0, int rows, int block)
{
    if (rows == 16)
        return zd_tc_pair(tc0 + 2 * block);
    return zd_tc_by_line(tc0, rows == 8);
}

#if ZARN_HIGH_BIT_DEPTH
ZD void zd_chroma_vedge(pixel *edge, intptr_t stride, int rows, int alpha, int beta, const int8_t *tc0)
{
    const __m128i a = _mm_set1_epi16((short)alpha), b = _mm_set1_epi16((short)beta);
    for (int blk = 0; blk * 8 < rows; blk++) {
        int n = rows < 8 ? rows : 8;
        pixel *p = edge + 8 * blk * stride - 4;
        __m128i v[8], tc = zd_chroma_vedge_tc(tc0, rows, blk);
        zd_load_block(v, p, stride, n);
        zd_chroma_normal(v[0], &v[2], &v[4], v[6], a, b, tc);
        zd_chroma_normal(v[1], &v[3], &v[5], v[7], a, b, tc);
        zd_store_block(v, p, stride, n);
    }
}

ZD void zd_chroma_intra_vedge(pixel *edge, intptr_t stride, int rows, int alpha, int beta)
{
    const __m128i a = _mm_set1_epi16((short)alpha), b = _mm_set1_epi16((short)beta);
    for (int blk = 0; blk * 8 < rows; blk++) {
        int n = rows < 8 ? rows : 8;
        pixel *p = edge + 8 * blk * stride - 4;
        __m128i v[8];
        zd_load_block(v, p, stride, n);
        zd_chroma_intra(v[0], &v[2], &v[4], v[6], a, b);
        zd_chroma_intra(v[1], &v[3], &v[5], v[7], a, b);
        zd_store_block(v, p, stride, n);
    }
}
#else
/* 8-bit samples: a row's eight bytes are four U/V pairs, p1 p0 q0 q1. Transposing
 * the pairs of 8 rows gives each of p1, p0, q0, q1 as one 16-byte vector with the
 * U and V samples of a row side by side, so both planes are filtered together. */
ZD void zd_uv_load(const pixel *p, intptr_t stride, int n, __m128i s[4])
{
    __m128i r[8];
    for (int i = 0; i < 8; i++)
        r[i] = i < n ? _mm_loadl_epi64((const __m128i *)(p + i * stride)) : _mm_setzero_si128();
    __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpacklo_epi16(r[2], r[3]);
    __m128i a2 = _mm_unpacklo_epi16(r[4], r[5]), a3 = _mm_unpacklo_epi16(r[6], r[7]);
    __m128i b0 = _mm_unpacklo_epi32(a0, a1), b1 = _mm_unpackhi_epi32(a0, a1); /* p1 p0, q0 q1 of rows 0-3 */
    __m128i b2 = _mm_unpacklo_epi32(a2, a3), b3 = _mm_unpackhi_epi32(a2, a3); /* rows 4-7 */
    s[0] = _mm_unpacklo_epi64(b0, b2);
    s[1] = _mm_unpackhi_epi64(b0, b2);
    s[2] = _mm_unpacklo_epi64(b1, b3);
    s[3] = _mm_unpackhi_epi64(b1, b3);
}

/* Whole rows back (8-byte stores: the next edge's 8-byte loads of the same rows
 * then take their data straight from these stores). */
ZD void zd_uv_store(pixel *p, intptr_t stride, int n, __m128i p1, __m128i p0, __m128i q0, __m128i q1)
{
    __m128i pl = _mm_unpacklo_epi16(p1, p0), ph = _mm_unpackhi_epi16(p1, p0);
    __m128i ql = _mm_unpacklo_epi16(q0, q1), qh = _mm_unpackhi_epi16(q0, q1);
    __m128i rows[4] = {_mm_unpacklo_epi32(pl, ql), _mm_unpackhi_epi32(pl, ql), _mm_unpacklo_epi32(ph, qh),
                       _mm_unpackhi_epi32(ph, qh)};
    for (int r = 0; r < n; r++) {
        __m128i v = rows[r >> 1];
        if (r & 1)
            _mm_storeh_pd((double *)(p + r * stride), _mm_castsi128_pd(v));
        else
            _mm_storel_epi64((__m128i *)(p + r * stride), v);
    }
}

/* tc0 of the two halves (rows 0-3, rows 4-7) of a group of up to 8 rows. */
ZD void zd_uv_tc(const int8_t *tc0, int rows, int g, __m128i *lo, __m128i *hi)
{
    if (rows == 16) {
        *lo = _mm_set1_epi16(tc0[2 * g]);
        *hi = _mm_set1_epi16(tc0[2 * g + 1]);
    } else if (rows == 8) {
        *lo = zd_tc_pair(tc0);
        *hi = zd_tc_pair(tc0 + 2);
    } else {
        *lo = _mm_set_epi16(tc0[3], tc0[3], tc0[2], tc0[2], tc0[1], tc0[1], tc0[0], tc0[0]);
        *hi = _mm_setzero_si128();
    }
}

ZD void zd_chroma_vedge(pixel *edge, intptr_t stride, int rows, int alpha, int beta, const int8_t *tc0)
{
    const __m128i a = _mm_set1_epi16((short)alpha), b = _mm_set1_epi16((short)beta), z = _mm_setzero_si128();
    for (int g = 0; g * 8 < rows; g++) {
        int n = rows < 8 ? rows : 8;
        pixel *p = edge + 8 * g * stride;
        __m128i s[4], tlo, thi;
        zd_uv_load(p - 4, stride, n, s);
        zd_uv_tc(tc0, rows, g, &tlo, &thi);
        __m128i p0l = _mm_unpacklo_epi8(s[1], z), q0l = _mm_unpacklo_epi8(s[2], z);
        __m128i p0h = _mm_unpackhi_epi8(s[1], z), q0h = _mm_unpackhi_epi8(s[2], z);
        zd_chroma_normal(_mm_unpacklo_epi8(s[0], z), &p0l, &q0l, _mm_unpacklo_epi8(s[3], z), a, b, tlo);
        if (n > 4)
            zd_chroma_normal(_mm_unpackhi_epi8(s[0], z), &p0h, &q0h, _mm_unpackhi_epi8(s[3], z), a, b, thi);
        zd_uv_store(p - 4, stride, n, s[0], _mm_packus_epi16(p0l, p0h), _mm_packus_epi16(q0l, q0h), s[3]);
    }
}

ZD void zd_chroma_intra_vedge(pixel *edge, intptr_t stride, int rows, int alpha, int beta)
{
    const __m128i a = _mm_set1_epi16((short)alpha), b = _mm_set1_epi16((short)beta), z = _mm_setzero_si128();
    for (int g = 0; g * 8 < rows; g++) {
        int n = rows < 8 ? rows : 8;
        pixel *p = edge + 8 * g * stride;
        __m128i s[4];
        zd_uv_load(p - 4, stride, n, s);
        __m128i p0l = _mm_unpacklo_epi8(s[1], z), q0l = _mm_unpacklo_epi8(s[2], z);
        __m128i p0h = _mm_unpackhi_epi8(s[1], z), q0h = _mm_unpackhi_epi8(s[2], z);
        zd_chroma_intra(_mm_unpacklo_epi8(s[0], z), &p0l, &q0l, _mm_unpacklo_epi8(s[3], z), a, b);
        if (n > 4)
            zd_chroma_intra(_mm_unpackhi_epi8(s[0], z), &p0h, &q0h, _mm_unpackhi_epi8(s[3], z), a, b);
        zd_uv_store(p - 4, stride, n, s[0], _mm_packus_epi16(p0l, p0h), _mm_packus_epi16(q0l, q0h), s[3]);
    }
}
#endif

/* ---- Boundary strength ----------------------------------------------------------- */

/* Four 4-byte rows of a cache laid out 8 entries wide: entries first, first + 8,
 * first + 16, first + 24 (four each). */
ZD __m128i zd_rows4x4(const void *base, int first)
{
    const uint8_t *b = (const uint8_t *)base + first;
    int r[4];
    for (int i = 0; i < 4; i++)
        __builtin_memcpy(&r[i], b + 8 * i, 4);
    return _mm_set_epi32(r[3], r[2], r[1], r[0]);
}

/* Per cache entry of the 4x4 current blocks, whether the vector or reference of
 * one list differs from the neighbour `step` entries back (0xff bytes). The 16
 * vectors of a direction are four rows of four 32-bit entries. */
ZD __m128i zd_motion_differs(const int8_t *ref, const int16_t (*mv)[2], int step, int mvy_limit)
{
    /* |d| >= limit by saturating differences both ways, exact for any int16 */
    const __m128i lim = _mm_set_epi16((short)(mvy_limit - 1), 3, (short)(mvy_limit - 1), 3, (short)(mvy_limit - 1), 3,
                                      (short)(mvy_limit - 1), 3);
    __m128i r[4];
    for (int i = 0; i < 4; i++) {
        __m128i cur = _mm_loadu_si128((const __m128i *)mv[12 + 8 * i]);
        __m128i nb = _mm_loadu_si128((const __m128i *)mv[12 + 8 * i - step]);
        __m128i big = _mm_or_si128(_mm_cmpgt_epi16(_mm_subs_epi16(cur, nb), lim),
                                   _mm_cmpgt_epi16(_mm_subs_epi16(nb, cur), lim));
        /* one 32-bit mask per vector: x or y */
        r[i] = _mm_or_si128(big, _mm_or_si128(_mm_slli_epi32(big, 16), _mm_srli_epi32(big, 16)));
    }
    __m128i motion = _mm_packs_epi16(_mm_packs_epi32(r[0], r[1]), _mm_packs_epi32(r[2], r[3]));
    __m128i refs = _mm_xor_si128(_mm_cmpeq_epi8(zd_rows4x4(ref, 12), zd_rows4x4(ref, 12 - step)), _mm_set1_epi8(-1));
    return _mm_or_si128(motion, refs);
}

/* 4x4 byte transpose: row-major [row][column] to [column][row]. */
ZD __m128i zd_transpose4x4_bytes(__m128i v)
{
#ifdef __SSSE3__
    return _mm_shuffle_epi8(v, _mm_set_epi8(15, 11, 7, 3, 14, 10, 6, 2, 13, 9, 5, 1, 12, 8, 4, 0));
#else
    /* rows a b c d of 4 bytes: interleave twice */
    __m128i t = _mm_unpacklo_epi8(v, _mm_srli_si128(v, 4));           /* a0 b0 a1 b1 a2 b2 a3 b3 + junk */
    __m128i u = _mm_unpacklo_epi8(_mm_srli_si128(v, 8), _mm_srli_si128(v, 12)); /* c0 d0 c1 d1 ... */
    return _mm_unpacklo_epi16(t, u);                                  /* a0 b0 c0 d0 a1 b1 c1 d1 ... */
#endif
}

ZD void zd_strength(const uint8_t nnz[120], const int8_t ref[2][40], const int16_t mv[2][40][2], uint8_t bs[2][8][4],
                    int mvy_limit, int bframe)
{
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
    __m128i cur = _mm_cmpeq_epi8(zd_rows4x4(nnz, 12), zero);
    for (int dir = 0; dir < 2; dir++) {
        const int step = dir ? 8 : 1;
        /* 2 where either block has coefficients */
        __m128i coded = _mm_andnot_si128(_mm_and_si128(cur, _mm_cmpeq_epi8(zd_rows4x4(nnz, 12 - step), zero)),
                                         _mm_set1_epi8(2));
        __m128i moved = zd_motion_differs(ref[0], mv[0], step, mvy_limit);
        if (bframe)
            moved = _mm_or_si128(moved, zd_motion_differs(ref[1], mv[1], step, mvy_limit));
        __m128i v = _mm_max_epu8(coded, _mm_and_si128(moved, one));
        /* the results are by cache row [y][x]: bs[1][e][i] is row e, column i,
         * bs[0][e][i] row i, column e */
        if (!dir)
            v = zd_transpose4x4_bytes(v);
        _mm_storeu_si128((__m128i *)bs[dir][0], v);
    }
}

/* ---- MMX2 geometries: four lines per step ---------------------------------------- */

/* The MMX2 members keep the MMX2 data width: four lines of 16-bit lanes (64
 * bits) per step, the rows of a vertical edge read as 8-sample pieces. */
ZD __m128i zd_load4(const pixel *p)
{
#if ZARN_HIGH_BIT_DEPTH
    return _mm_loadl_epi64((const __m128i *)p);
#else
    uint32_t v;
    __builtin_memcpy(&v, p, 4);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128((int)v), _mm_setzero_si128());
#endif
}

ZD void zd_store4(pixel *p, __m128i v)
{
#if ZARN_HIGH_BIT_DEPTH
    _mm_storel_epi64((__m128i *)p, v);
#else
    uint32_t w = (uint32_t)_mm_cvtsi128_si32(_mm_packus_epi16(v, v));
    __builtin_memcpy(p, &w, 4);
#endif
}

ZD void zd_n_luma_hedge(pixel *edge, intptr_t stride, int alpha, int beta, const int8_t *tc0)
{
    const __m128i a = _mm_set1_epi16((short)alpha), b = _mm_set1_epi16((short)beta);
    for (int g = 0; g < 4; g++) {
        if (tc0[g] < 0)
            continue;
        pixel *p = edge + 4 * g;
        __m128i v[6];
        for (int k = 0; k < 6; k++)
            v[k] = zd_load4(p + (k - 3) * stride);
        zd_luma_normal(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], a, b, _mm_set1_epi16(tc0[g]));
        for (int k = 1; k < 5; k++)
            zd_store4(p + (k - 3) * stride, v[k]);
    }
}

ZD void zd_n_luma_vedge(pixel *edge, intptr_t stride, int alpha, int beta, const int8_t *tc0)
{
    const __m128i a = _mm_set1_epi16((short)alpha), b = _mm_set1_epi16((short)beta);
    for (int g = 0; g < 4; g++) {
        if (tc0[g] < 0)
            continue;
        pixel *p = edge + 4 * g * stride - 4;
        __m128i v[8];
        zd_load_block(v, p, stride, 4);
        zd_luma_normal(&v[1], &v[2], &v[3], &v[4], &v[5], &v[6], a, b, _mm_set1_epi16(tc0[g]));
        zd_store_block(v, p, stride, 4);
    }
}

ZD void zd_n_luma_intra_hedge(pixel *edge, intptr_t stride, int alpha, int beta)
{
    const __m128i a = _mm_set1_epi16((short)alpha), b = _mm_set1_epi16((short)beta);
    for (int g = 0; g < 4; g++) {
        pixel *p = edge + 4 * g;
        __m128i v[8];
        for (int k = 0; k < 8; k++)
            v[k] = zd_load4(p + (k - 4) * stride);
        zd_luma_intra(v, a, b);
        for (int k = 1; k < 7; k++)
            zd_store4(p + (k - 4) * stride, v[k]);
    }
}

ZD void zd_n_luma_intra_vedge(pixel *edge, intptr_t stride, int alpha, int beta)
{
    const __m128i a = _mm_set1_epi16((short)alpha), b = _mm_set1_epi16((short)beta);
    for (int g = 0; g < 4; g++) {
        pixel *p = edge + 4 * g * stride - 4;
        __m128i v[8];
        zd_load_block(v, p, stride, 4);
        zd_luma_intra(v, a, b);
        zd_store_block(v, p, stride, 4);
    }
}

ZD void zd_n_chroma_hedge(pixel *edge, intptr_t stride, int alpha, int beta, const int8_t *tc0)
{
    const __m128i a = _mm_set1_epi16((short)alpha), b = _mm_set1_epi16((short)beta);
    for (int g = 0; g < 4; g++) {
        if (tc0[g] <= 0)
            continue;
        pixel *p = edge + 4 * g;
        __m128i p1 = zd_load4(p - 2 * stride), p0 = zd_load4(p - stride), q0 = zd_load4(p), q1 = zd_load4(p + stride);
        zd_chroma_normal(p1, &p0, &q0, q1, a, b, _mm_set1_epi16(tc0[g]));
        zd_store4(p - stride, p0);
        zd_store4(p, q0);
    }
}

ZD void zd_n_chroma_intra_hedge(pixel *edge, intptr_t stride, int alpha, int beta)
{
    const __m128i a = _mm_set1_epi16((short)alpha), b = _mm_set1_epi16((short)beta);
    for (int g = 0; g < 4; g++) {
        pixel *p = edge + 4 * g;
        __m128i p1 = zd_load4(p - 2 * stride), p0 = zd_load4(p - stride), q0 = zd_load4(p), q1 = zd_load4(p + stride);
        zd_chroma_intra(p1, &p0, &q0, q1, a, b);
        zd_store4(p - stride, p0);
        zd_store4(p, q0);
    }
}

/* tc0 of the four rows of group g of a vertical interleaved chroma edge rows tall. */
ZD __m128i zd_n_chroma_tc(const int8_t *tc0, int rows, int g)
{
    if (rows == 16)
        return _mm_set1_epi16(tc0[g]);
    if (rows == 8)
        return _mm_set_epi16(0, 0, 0, 0, tc0[2 * g + 1], tc0[2 * g + 1], tc0[2 * g], tc0[2 * g]);
    return _mm_set_epi16(0, 0, 0, 0, tc0[3], tc0[2], tc0[1], tc0[0]);
}

ZD void zd_n_chroma_vedge(pixel *edge, intptr_t stride, int rows, int alpha, int beta, const int8_t *tc0)
{
    const __m128i a = _mm_set1_epi16((short)alpha), b = _mm_set1_epi16((short)beta);
    for (int g = 0; 4 * g < rows; g++) {
        pixel *p = edge + 4 * g * stride - 4;
        __m128i v[8], tc = zd_n_chroma_tc(tc0, rows, g);
        zd_load_block(v, p, stride, 4);
        zd_chroma_normal(v[0], &v[2], &v[4], v[6], a, b, tc);
        zd_chroma_normal(v[1], &v[3], &v[5], v[7], a, b, tc);
        zd_store_block(v, p, stride, 4);
    }
}

ZD void zd_n_chroma_intra_vedge(pixel *edge, intptr_t stride, int rows, int alpha, int beta)
{
    const __m128i a = _mm_set1_epi16((short)alpha), b = _mm_set1_epi16((short)beta);
    for (int g = 0; 4 * g < rows; g++) {
        pixel *p = edge + 4 * g * stride - 4;
        __m128i v[8];
        zd_load_block(v, p, stride, 4);
        zd_chroma_intra(v[0], &v[2], &v[4], v[6], a, b);
        zd_chroma_intra(v[1], &v[3], &v[5], v[7], a, b);
        zd_store_block(v, p, stride, 4);
    }
}

/* ---- Member definitions ---------------------------------------------------------- */

/* The geometries a level's members run on: MMX2 level files define ZD_NARROW
 * before including this header and get the four-line ones. */
#ifdef ZD_NARROW
#define ZD_G(name) zd_n_##name
#else
#define ZD_G(name) zd_##name
#endif
ZD void zd_body_luma0(pixel *e, intptr_t s, int a, int b, const int8_t *t) { ZD_G(luma_vedge)(e, s, a, b, t); }
ZD void zd_body_luma1(pixel *e, intptr_t s, int a, int b, const int8_t *t) { ZD_G(luma_hedge)(e, s, a, b, t); }
ZD void zd_body_chroma1(pixel *e, intptr_t s, int a, int b, const int8_t *t) { ZD_G(chroma_hedge)(e, s, a, b, t); }
ZD void zd_body_chroma_vedge_420(pixel *e, intptr_t s, int a, int b, const int8_t *t) { ZD_G(chroma_vedge)(e, s, 8, a, b, t); }
ZD void zd_body_chroma_vedge_422(pixel *e, intptr_t s, int a, int b, const int8_t *t) { ZD_G(chroma_vedge)(e, s, 16, a, b, t); }
ZD void zd_body_chroma_mbaff_420(pixel *e, intptr_t s, int a, int b, const int8_t *t) { ZD_G(chroma_vedge)(e, s, 4, a, b, t); }
ZD void zd_body_luma_intra0(pixel *e, intptr_t s, int a, int b) { ZD_G(luma_intra_vedge)(e, s, a, b); }
ZD void zd_body_luma_intra1(pixel *e, intptr_t s, int a, int b) { ZD_G(luma_intra_hedge)(e, s, a, b); }
ZD void zd_body_chroma_intra1(pixel *e, intptr_t s, int a, int b) { ZD_G(chroma_intra_hedge)(e, s, a, b); }
ZD void zd_body_chroma_intra_vedge_420(pixel *e, intptr_t s, int a, int b) { ZD_G(chroma_intra_vedge)(e, s, 8, a, b); }
ZD void zd_body_chroma_intra_vedge_422(pixel *e, intptr_t s, int a, int b) { ZD_G(chroma_intra_vedge)(e, s, 16, a, b); }
ZD void zd_body_chroma_intra_mbaff_420(pixel *e, intptr_t s, int a, int b) { ZD_G(chroma_intra_vedge)(e, s, 4, a, b); }

#define ZD_DEF_INTER(name, l)                                                                         \
    void zarn_##name##_##l(pixel *edge, intptr_t stride, int alpha, int beta, const int8_t tc0[4])    \
    {                                                                                                 \
        zd_body_##name(edge, stride, alpha, beta, tc0);                                               \
    }
#define ZD_DEF_INTRA(name, l)                                                                         \
    void zarn_##name##_##l(pixel *edge, intptr_t stride, int alpha, int beta)                          \
    {                                                                                                 \
        zd_body_##name(edge, stride, alpha, beta);                                                    \
    }
#define ZD_DEF_STRENGTH(l)                                                                            \
    void zarn_strength_##l(const uint8_t nnz[120], const int8_t ref[2][40], const int16_t mv[2][40][2], \
                           uint8_t bs[2][8][4], int mvy_limit, int bframe)                            \
    {                                                                                                 \
        zd_strength(nnz, ref, mv, bs, mvy_limit, bframe);                                             \
    }
/* The groups of deblock_simd.h. */
#define ZD_DEF_FILTERS(l)                                                                             \
    ZD_DEF_INTER(luma0, l) ZD_DEF_INTER(luma1, l) ZD_DEF_INTER(chroma_vedge_420, l)                   \
    ZD_DEF_INTER(chroma_vedge_422, l) ZD_DEF_INTRA(luma_intra0, l) ZD_DEF_INTRA(luma_intra1, l)       \
    ZD_DEF_INTRA(chroma_intra_vedge_422, l)
#define ZD_DEF_ALIGNED_FILTERS(l)                                                                     \
    ZD_DEF_INTER(chroma1, l) ZD_DEF_INTRA(chroma_intra1, l) ZD_DEF_INTRA(chroma_intra_vedge_420, l)

#endif
