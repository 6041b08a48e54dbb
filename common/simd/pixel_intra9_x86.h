/*
 * pixel_intra9_x86.h: the bodies of the nine-mode intra searches (8-bit
 * samples), static inline so that every level file compiles its own copy with
 * its own instruction-set flags (see common/simd/simd_members.h). Levels SSSE3
 * and up only.
 *
 * Both searches build every prediction from one line of neighbours and its two
 * filtered forms: the 2-tap rounding average a2[i] = (e[i] + e[i+1] + 1) >> 1 and
 * the 3-tap filter f3[i] = (e[i-1] + 2 e[i] + e[i+1] + 2) >> 2, the latter as the
 * rounding average of e[i] and the floor average of its neighbours (exact). Each
 * sample of a directional prediction is one entry of e, a2 or f3.
 *
 * The choice is the lowest cost, the lowest mode among equal costs, over costs
 * taken as unsigned 16-bit values (distortion plus mode bits, wrapping as the
 * callers' 16-bit sums do); the whole 16-bit range is exact.
 */
#ifndef ZARN_PIXEL_INTRA9_X86_H
#define ZARN_PIXEL_INTRA9_X86_H

#include "common/simd/pixel_simd.h"

#include <immintrin.h>

#if !ZARN_HIGH_BIT_DEPTH && defined(__SSSE3__)

#define ZI9 static inline __attribute__((always_inline))

/* ---- 4x4: the neighbour line e = L3 L3 L2 L1 L0 C T0 .. T7 T7 T7 ----------------- */

/* Source of each sample of the 4x4 predictions, in raster order (4y + x): a
 * byte shuffle of e, of a2 and of f3 per mode (0x80 where another line gives
 * the sample). DC has none: its value is computed. */
struct zi9_tables4 {
    uint8_t shuf[9][3][16];
};

constexpr void zi9_put(zi9_tables4 &t, int m, int pos, int line, int idx)
{
    for (int l = 0; l < 3; l++)
        t.shuf[m][l][pos] = l == line ? (uint8_t)idx : 0x80;
}

constexpr zi9_tables4 zi9_make_tables4()
{
    zi9_tables4 t{};
    enum { E, A2, F3 };
    for (int m = 0; m < 9; m++)
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                const int pos = 4 * y + x;
                int line = E, idx = 0;
                switch (m) {
                case 0: idx = 6 + x; break; /* V: T[x] */
                case 1: idx = 4 - y; break; /* H: L[y] */
                case 2: line = -1; break;   /* DC */
                case 3: line = F3, idx = 7 + x + y; break;
                case 4: line = F3, idx = 5 + x - y; break;
                case 5: { /* VR */
                    const int z = 2 * x - y;
                    if (z >= 0)
                        line = z & 1 ? F3 : A2, idx = 5 + x - (y >> 1);
                    else
                        line = F3, idx = 6 + 2 * x - y;
                    break;
                }
                case 6: { /* HD */
                    const int z = 2 * y - x;
                    if (z >= 0)
                        line = z & 1 ? F3 : A2, idx = (z & 1 ? 5 : 4) - y + (x >> 1);
                    else
                        line = F3, idx = 4 + x - 2 * y;
                    break;
                }
                case 7: /* VL */
                    line = y & 1 ? F3 : A2, idx = (y & 1 ? 7 : 6) + x + (y >> 1);
                    break;
                case 8: { /* HU */
                    const int z = x + 2 * y;
                    if (z < 5)
                        line = z & 1 ? F3 : A2, idx = 3 - (y + (x >> 1));
                    else if (z == 5)
                        line = F3, idx = 1;
                    else
                        line = E, idx = 0;
                    break;
                }
                }
                zi9_put(t, m, pos, line, idx);
            }
    return t;
}

static constexpr zi9_tables4 zi9_tab4 = zi9_make_tables4();

ZI9 __m128i zi9_ld(const uint8_t *p) { return _mm_loadu_si128((const __m128i *)p); }

/* The two filtered lines of a line of neighbours (entries at the ends that use
 * a missing neighbour are never read). */
ZI9 void zi9_filter(__m128i e, __m128i left, __m128i right, __m128i *a2, __m128i *f3)
{
    *a2 = _mm_avg_epu8(e, right);
    const __m128i fl = _mm_sub_epi8(_mm_avg_epu8(left, right), _mm_and_si128(_mm_xor_si128(left, right), _mm_set1_epi8(1)));
    *f3 = _mm_avg_epu8(e, fl);
}

/* The nine 4x4 predictions, raster order, from the reconstruction around the block. */
ZI9 void zi9_predict4(const pixel *recon, __m128i pred[9])
{
    /* columns -6 .. 7 of the row above in bytes 0 .. 13: C in byte 5, T in 6 .. 13 */
    const __m128i top = _mm_srli_si128(zi9_ld(recon - ZARN_RECON_STRIDE - 8), 2);
    const int l0 = recon[-1], l1 = recon[ZARN_RECON_STRIDE - 1];
    const int l2 = recon[2 * ZARN_RECON_STRIDE - 1], l3 = recon[3 * ZARN_RECON_STRIDE - 1];
    const __m128i lefts = _mm_cvtsi64_si128((long long)((uint64_t)l3 | (uint64_t)l3 << 8 | (uint64_t)l2 << 16 |
                                                        (uint64_t)l1 << 24 | (uint64_t)l0 << 32));
    const __m128i e = _mm_or_si128(
        lefts, _mm_shuffle_epi8(top, _mm_setr_epi8(-128, -128, -128, -128, -128, 5, 6, 7, 8, 9, 10, 11, 12, 13, 13, 13)));
    __m128i a2, f3;
    zi9_filter(e, _mm_slli_si128(e, 1), _mm_srli_si128(e, 1), &a2, &f3);
    for (int m = 0; m < 9; m++) {
        if (m == 2)
            continue;
        pred[m] = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(e, zi9_ld(zi9_tab4.shuf[m][0])),
                                            _mm_shuffle_epi8(a2, zi9_ld(zi9_tab4.shuf[m][1]))),
                               _mm_shuffle_epi8(f3, zi9_ld(zi9_tab4.shuf[m][2])));
    }
    /* DC: L3 .. L0 in bytes 1 .. 4, T0 .. T3 in 6 .. 9 */
    const __m128i dcsum = _mm_sad_epu8(
        _mm_and_si128(e, _mm_setr_epi8(0, -1, -1, -1, -1, 0, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0)), _mm_setzero_si128());
    const int dc = (_mm_cvtsi128_si32(dcsum) + _mm_extract_epi16(dcsum, 4) + 4) >> 3;
    pred[2] = _mm_set1_epi8((char)dc);
}

/* The 4x4 source block as 16 raster bytes. */
ZI9 __m128i zi9_source4(const pixel *src)
{
    int r[4];
    for (int y = 0; y < 4; y++)
        __builtin_memcpy(&r[y], src + y * ZARN_SOURCE_MB_STRIDE, 4);
    return _mm_setr_epi32(r[0], r[1], r[2], r[3]);
}

ZI9 int zi9_sad16(__m128i a, __m128i b)
{
    const __m128i s = _mm_sad_epu8(a, b);
    return _mm_cvtsi128_si32(s) + _mm_extract_epi16(s, 4);
}

/* The last butterflies of a 4-point Hadamard along each group of four lanes,
 * halved: |p + q| + |p - q| = 2 max(|p|, |q|), so each group gives
 * max(|c0 + c1|, |c2 + c3|) + max(|c0 - c1|, |c2 - c3|), held twice. */
ZI9 __m128i zi9_hmax(__m128i x)
{
    const __m128i y = _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xb1), 0xb1);
    const __m128i s = _mm_abs_epi16(_mm_add_epi16(x, y));
    const __m128i d = _mm_abs_epi16(_mm_sub_epi16(x, y));
    const __m128i even = _mm_set1_epi32(0xffff);
    const __m128i e = _mm_or_si128(_mm_and_si128(even, s), _mm_andnot_si128(even, d));
    return _mm_max_epi16(e, _mm_shufflehi_epi16(_mm_shufflelo_epi16(e, 0x4e), 0x4e));
}

/* Twice the 4x4 SATD of src - pred, as four 32-bit partial sums. */
ZI9 __m128i zi9_satd4_parts(__m128i s01, __m128i s23, __m128i pred)
{
    const __m128i z = _mm_setzero_si128();
    const __m128i d01 = _mm_sub_epi16(s01, _mm_unpacklo_epi8(pred, z));
    const __m128i d23 = _mm_sub_epi16(s23, _mm_unpackhi_epi8(pred, z));
    const __m128i a = _mm_add_epi16(d01, d23), b = _mm_sub_epi16(d01, d23);
    const __m128i t0 = _mm_unpacklo_epi64(a, b), t1 = _mm_unpackhi_epi64(a, b);
    const __m128i h = _mm_add_epi16(zi9_hmax(_mm_add_epi16(t0, t1)), zi9_hmax(_mm_sub_epi16(t0, t1)));
    return _mm_madd_epi16(h, _mm_set1_epi16(1));
}

/* ---- The choice ---------------------------------------------------------------------- */

/* Position of the smallest of eight unsigned 16-bit costs, the lowest among equals,
 * in bits 16-18, with the cost in bits 0-15. */
ZI9 int zi9_minpos(__m128i c)
{
#if defined(__SSE4_1__)
    return _mm_cvtsi128_si32(_mm_minpos_epu16(c));
#else
    const __m128i bias = _mm_set1_epi16(-0x8000);
    __m128i m = _mm_xor_si128(c, bias);
    m = _mm_min_epi16(m, _mm_shuffle_epi32(m, 0x4e));
    m = _mm_min_epi16(m, _mm_shuffle_epi32(m, 0xb1));
    m = _mm_min_epi16(m, _mm_shufflelo_epi16(m, 0xb1));
    m = _mm_xor_si128(_mm_shufflelo_epi16(m, 0), bias);
    const int eq = _mm_movemask_epi8(_mm_cmpeq_epi16(c, _mm_shuffle_epi32(m, 0)));
    return (__builtin_ctz((unsigned)eq) >> 1) << 16 | (_mm_cvtsi128_si32(m) & 0xffff);
#endif
}

/* Best of nine costs (cost[0..8] as unsigned 16-bit values): (mode << 16) | cost. */
ZI9 int zi9_choose(const uint16_t cost[9])
{
    const int r = zi9_minpos(_mm_loadu_si128((const __m128i *)cost));
    return cost[8] < (r & 0xffff) ? 8 << 16 | cost[8] : r;
}

/* ---- 4x4 members ------------------------------------------------------------------------ */

ZI9 int zi9_4x4_finish(pixel *recon, const __m128i pred[9], const uint16_t cost[9])
{
    const int r = zi9_choose(cost);
    int rows[4];
    _mm_storeu_si128((__m128i *)rows, pred[r >> 16]);
    for (int y = 0; y < 4; y++)
        __builtin_memcpy(recon + y * ZARN_RECON_STRIDE, &rows[y], 4);
    return r;
}

ZI9 int zi9_sad_4x4(const pixel *src, pixel *recon, const uint16_t *bits)
{
    __m128i pred[9];
    zi9_predict4(recon, pred);
    const __m128i s = zi9_source4(src);
    uint16_t cost[9];
    for (int m = 0; m < 9; m++)
        cost[m] = (uint16_t)(zi9_sad16(pred[m], s) + bits[m]);
    return zi9_4x4_finish(recon, pred, cost);
}

ZI9 int zi9_satd_4x4(const pixel *src, pixel *recon, const uint16_t *bits)
{
    __m128i pred[9];
    zi9_predict4(recon, pred);
    const __m128i s = zi9_source4(src), z = _mm_setzero_si128();
    const __m128i s01 = _mm_unpacklo_epi8(s, z), s23 = _mm_unpackhi_epi8(s, z);
    __m128i parts[9];
    for (int m = 0; m < 9; m++)
        parts[m] = zi9_satd4_parts(s01, s23, pred[m]);
    /* four modes' sums per horizontal add pair; each total is twice the SATD */
    const __m128i q0 = _mm_hadd_epi32(_mm_hadd_epi32(parts[0], parts[1]), _mm_hadd_epi32(parts[2], parts[3]));
    const __m128i q1 = _mm_hadd_epi32(_mm_hadd_epi32(parts[4], parts[5]), _mm_hadd_epi32(parts[6], parts[7]));
    const __m128i d = _mm_srli_epi16(_mm_packs_epi32(q0, q1), 1);
    const __m128i c = _mm_add_epi16(d, _mm_loadu_si128((const __m128i *)bits));
    uint16_t cost[9];
    _mm_storeu_si128((__m128i *)cost, c);
    const __m128i p8 = parts[8];
    const int t8 = _mm_cvtsi128_si32(p8) + _mm_cvtsi128_si32(_mm_srli_si128(p8, 4)) +
                   _mm_cvtsi128_si32(_mm_srli_si128(p8, 8)) + _mm_cvtsi128_si32(_mm_srli_si128(p8, 12));
    cost[8] = (uint16_t)((t8 >> 1) + bits[8]);
    return zi9_4x4_finish(recon, pred, cost);
}

/* ---- 8x8: the line of the edge array, entries 6 .. 32 ------------------------------------ */

/* The 3-tap and 2-tap lines of edge entries 7 .. 31 (stored at their entry index). */
ZI9 void zi9_filter8(const pixel edge[36], uint8_t f3[48], uint8_t a2[48])
{
    for (int base = 7; base <= 16; base += 9) {
        __m128i a, f;
        zi9_filter(zi9_ld(edge + base), zi9_ld(edge + base - 1), zi9_ld(edge + base + 1), &a, &f);
        _mm_storeu_si128((__m128i *)(f3 + base), f);
        _mm_storeu_si128((__m128i *)(a2 + base), a);
    }
}

ZI9 uint64_t zi9_ld64(const uint8_t *p)
{
    uint64_t v;
    __builtin_memcpy(&v, p, 8);
    return v;
}

/* The nine 8x8 predictions as rows of eight bytes (pred[mode][y]). */
ZI9 void zi9_predict8(const pixel edge[36], uint64_t pred[9][8])
{
    ZARN_ALIGNED(16) uint8_t f3[48], a2[48];
    zi9_filter8(edge, f3, a2);
    const uint64_t ones = 0x0101010101010101ull;
    int dc = 8;
    for (int i = 0; i < 8; i++)
        dc += edge[7 + i] + edge[16 + i];
    const uint64_t vrow = zi9_ld64(edge + 16);
    uint8_t hul[24]; /* the horizontal-up line, by z = x + 2y */
    for (int j = 0; j < 7; j++) {
        hul[2 * j] = a2[13 - j];
        hul[2 * j + 1] = f3[13 - j];
    }
    for (int z = 14; z < 24; z++)
        hul[z] = edge[7];
    for (int y = 0; y < 8; y++) {
        pred[0][y] = vrow;
        pred[1][y] = edge[14 - y] * ones;
        pred[2][y] = (uint64_t)(dc >> 4) * ones;
        pred[3][y] = zi9_ld64(f3 + 17 + y);
        pred[4][y] = zi9_ld64(f3 + 15 - y);
        pred[7][y] = y & 1 ? zi9_ld64(f3 + 17 + (y >> 1)) : zi9_ld64(a2 + 16 + (y >> 1));
        pred[8][y] = zi9_ld64(hul + 2 * y);
    }
    /* vertical-right: each row is the one two above moved one sample right, with
     * a new sample in front; horizontal-down: the row above moved two samples
     * right with two new ones in front */
    pred[5][0] = zi9_ld64(a2 + 15);
    pred[5][1] = zi9_ld64(f3 + 15);
    for (int y = 2; y < 8; y++)
        pred[5][y] = pred[5][y - 2] << 8 | f3[16 - y];
    pred[6][0] = (zi9_ld64(f3 + 14) & ~0xffull) | a2[14];
    for (int y = 1; y < 8; y++)
        pred[6][y] = pred[6][y - 1] << 16 | a2[14 - y] | (uint64_t)f3[15 - y] << 8;
}

ZI9 int zi9_sad_8x8(const pixel *src, pixel *recon, const pixel edge[36], const uint16_t *bits,
                    uint16_t *mode_costs)
{
    ZARN_ALIGNED(32) uint64_t pred[9][8];
    zi9_predict8(edge, pred);
    uint16_t cost[9];
#if defined(__AVX2__)
    __m256i s[2];
    for (int h = 0; h < 2; h++)
        s[h] = _mm256_setr_epi64x(zi9_ld64(src + (4 * h) * ZARN_SOURCE_MB_STRIDE),
                                  zi9_ld64(src + (4 * h + 1) * ZARN_SOURCE_MB_STRIDE),
                                  zi9_ld64(src + (4 * h + 2) * ZARN_SOURCE_MB_STRIDE),
                                  zi9_ld64(src + (4 * h + 3) * ZARN_SOURCE_MB_STRIDE));
    for (int m = 0; m < 9; m++) {
        const __m256i d = _mm256_add_epi64(_mm256_sad_epu8(_mm256_load_si256((const __m256i *)pred[m]), s[0]),
                                           _mm256_sad_epu8(_mm256_load_si256((const __m256i *)(pred[m] + 4)), s[1]));
        const __m128i d2 = _mm_add_epi64(_mm256_castsi256_si128(d), _mm256_extracti128_si256(d, 1));
        cost[m] = (uint16_t)(_mm_cvtsi128_si32(d2) + _mm_extract_epi16(d2, 4) + bits[m]);
    }
#else
    __m128i s[4];
    for (int q = 0; q < 4; q++)
        s[q] = _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i *)(src + 2 * q * ZARN_SOURCE_MB_STRIDE)),
                                  _mm_loadl_epi64((const __m128i *)(src + (2 * q + 1) * ZARN_SOURCE_MB_STRIDE)));
    for (int m = 0; m < 9; m++) {
        __m128i d = _mm_setzero_si128();
        for (int q = 0; q < 4; q++)
            d = _mm_add_epi64(d, _mm_sad_epu8(_mm_load_si128((const __m128i *)(pred[m] + 2 * q)), s[q]));
        cost[m] = (uint16_t)(_mm_cvtsi128_si32(d) + _mm_extract_epi16(d, 4) + bits[m]);
    }
#endif
    for (int m = 0; m < 9; m++)
        mode_costs[m] = cost[m];
    const int r = zi9_choose(cost);
    for (int y = 0; y < 8; y++)
        __builtin_memcpy(recon + y * ZARN_RECON_STRIDE, &pred[r >> 16][y], 8);
#if defined(__AVX2__)
    _mm256_zeroupper();
#endif
    return r;
}

#define ZI9_DEF_4x4(l)                                                                      \
    int zarn_sad_intra9_4x4_##l(const pixel *src, pixel *recon, const uint16_t *mode_bits)  \
    {                                                                                       \
        return zi9_sad_4x4(src, recon, mode_bits);                                          \
    }                                                                                       \
    int zarn_satd_intra9_4x4_##l(const pixel *src, pixel *recon, const uint16_t *mode_bits) \
    {                                                                                       \
        return zi9_satd_4x4(src, recon, mode_bits);                                         \
    }
#define ZI9_DEF_8x8(l)                                                                      \
    int zarn_sad_intra9_8x8_##l(const pixel *src, pixel *recon, const pixel edge[36],       \
                                const uint16_t *mode_bits, uint16_t *mode_costs)            \
    {                                                                                       \
        return zi9_sad_8x8(src, recon, edge, mode_bits, mode_costs);                        \
    }

#endif
#endif
