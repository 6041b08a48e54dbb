/*
 * quant_x86.h: the bodies of the quantisation members, static inline so that
 * every level file compiles its own copy with its own instruction-set flags
 * (see common/simd/simd_members.h). A level file sets ZQ_NARROW to 1 before it
 * includes this header when its members work on 64-bit pieces of data (the MMX2
 * level, written with SSE2 operations on XMM registers); the 256-bit bodies
 * exist where the file is compiled for AVX2.
 *
 * Every body gives exactly the portable kernel's result for every input:
 * - 8-bit builds: |c| + bias can pass 16 bits. The sum is kept as its low 16
 *   bits and its carry, and ((lo + 65536 carry) mf) >> 16 is formed as the high
 *   half of lo mf plus mf where the sum carried, which is the portable result
 *   in 16 bits. A coefficient of 0 takes the negative branch as the portable
 *   kernel does (-(bias mf >> 16)), so the sign is restored by c < 1, not by
 *   the sign of c.
 * - 16-bit builds: the 32-bit sum times the 32-bit multiplier is formed in 64
 *   bits, and bits 16..47 are kept.
 * - The DC forms take their scalar multiplier and bias as 16-bit (8-bit builds)
 *   values; larger ones go through the scalar form of the portable formula.
 */
#ifndef ZARN_QUANT_X86_H
#define ZARN_QUANT_X86_H

#include "common/kernel_formulas.h"
#include "common/simd/quant_simd.h"

#include <immintrin.h>

#ifndef ZQ_NARROW
#define ZQ_NARROW 0
#endif

#define ZQI static inline __attribute__((always_inline))

/* ---- Scalar form of the portable formula (for out-of-range DC arguments) ---- */

static inline int zq_quant_scalar_block(coef *d, uint32_t mf, uint32_t bias, int n)
{
    int nz = 0;
    for (int i = 0; i < n; i++) {
        d[i] = zarn_quant_one(d[i], mf, bias);
        nz |= d[i];
    }
    return nz != 0;
}

/* ---- 128-bit lanes ------------------------------------------------------------ */

ZQI __m128i zq_load(const void *p)
{
#if ZQ_NARROW
    return _mm_loadl_epi64((const __m128i *)p);
#else
    return _mm_loadu_si128((const __m128i *)p);
#endif
}

ZQI void zq_store(void *p, __m128i v)
{
#if ZQ_NARROW
    _mm_storel_epi64((__m128i *)p, v);
#else
    _mm_storeu_si128((__m128i *)p, v);
#endif
}

/* Bytes per vector step of the level. */
#define ZQ_STEP (ZQ_NARROW ? 8 : 16)

/* Nonzero when any lane of v is nonzero. */
ZQI int zq_any(__m128i v)
{
#if ZQ_NARROW
    return _mm_cvtsi128_si64(v) != 0;
#elif defined(__SSE4_1__)
    return !_mm_testz_si128(v, v);
#else
    return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) != 0xffff;
#endif
}

#if !ZARN_HIGH_BIT_DEPTH

ZQI __m128i zq_abs16(__m128i x)
{
#ifdef __SSSE3__
    return _mm_abs_epi16(x);
#else
    return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x));
#endif
}

/* Eight (or four) coefficients quantised; see the header comment. */
ZQI __m128i zq_quant(__m128i c, __m128i mf, __m128i bias)
{
    __m128i a = zq_abs16(c);
    __m128i wrap = _mm_add_epi16(a, bias);
    __m128i sat = _mm_adds_epu16(a, bias);
    __m128i q = _mm_mulhi_epu16(wrap, mf);
    q = _mm_add_epi16(q, _mm_andnot_si128(_mm_cmpeq_epi16(sat, wrap), mf));
    __m128i neg = _mm_cmplt_epi16(c, _mm_set1_epi16(1));
    return _mm_sub_epi16(_mm_xor_si128(q, neg), neg);
}

ZQI __m128i zq_splat(int v) { return _mm_set1_epi16((int16_t)v); }
#define ZQ_DC_FITS(mf, bias) ((unsigned)(mf) <= 0xffff && (unsigned)(bias) <= 0xffff)

#else /* 32-bit coefficients */

ZQI __m128i zq_abs32(__m128i x)
{
#ifdef __SSSE3__
    return _mm_abs_epi32(x);
#else
    __m128i s = _mm_srai_epi32(x, 31);
    return _mm_sub_epi32(_mm_xor_si128(x, s), s);
#endif
}

ZQI __m128i zq_quant(__m128i c, __m128i mf, __m128i bias)
{
    __m128i sum = _mm_add_epi32(zq_abs32(c), bias);
    __m128i even = _mm_srli_epi64(_mm_mul_epu32(sum, mf), 16);
    __m128i odd = _mm_slli_epi64(_mm_mul_epu32(_mm_srli_epi64(sum, 32), _mm_srli_epi64(mf, 32)), 16);
    const __m128i lo = _mm_set_epi32(0, -1, 0, -1);
    __m128i q = _mm_or_si128(_mm_and_si128(even, lo), _mm_andnot_si128(lo, odd));
    __m128i neg = _mm_cmplt_epi32(c, _mm_set1_epi32(1));
    return _mm_sub_epi32(_mm_xor_si128(q, neg), neg);
}

ZQI __m128i zq_splat(int v) { return _mm_set1_epi32(v); }
#define ZQ_DC_FITS(mf, bias) 1

#endif

/* n coefficients with per-position multipliers and biases; the OR of the
 * levels. */
ZQI __m128i zq_quant_block(coef *d, const ucoef *mf, const ucoef *bias, int n)
{
    __m128i nz = _mm_setzero_si128();
    for (int i = 0; i < (int)(n * sizeof(coef)); i += ZQ_STEP) {
        __m128i q = zq_quant(zq_load((const char *)d + i), zq_load((const char *)mf + i),
                             zq_load((const char *)bias + i));
        zq_store((char *)d + i, q);
        nz = _mm_or_si128(nz, q);
    }
    return nz;
}

/* The 2x2 DC block of 16-bit coefficients is a single 8-byte piece. */
ZQI __m128i zq_quant_dc_block(coef *d, __m128i mf, __m128i bias, int n)
{
    if (n * sizeof(coef) == 8) {
        __m128i q = zq_quant(_mm_loadl_epi64((const __m128i *)d), mf, bias);
        _mm_storel_epi64((__m128i *)d, q);
        return _mm_unpacklo_epi64(q, _mm_setzero_si128());
    }
    __m128i nz = _mm_setzero_si128();
    for (int i = 0; i < (int)(n * sizeof(coef)); i += ZQ_STEP) {
        __m128i q = zq_quant(zq_load((const char *)d + i), mf, bias);
        zq_store((char *)d + i, q);
        nz = _mm_or_si128(nz, q);
    }
    return nz;
}

/* The quantisers of a level. */
#define ZQ_DEF_QUANT_8x8(l)                                                                \
    int zarn_quantise_8x8_##l(coef d[64], const ucoef mf[64], const ucoef bias[64])        \
    {                                                                                      \
        return zq_any(zq_quant_block(d, mf, bias, 64));                                    \
    }
#define ZQ_DEF_QUANT_4x4(l)                                                                \
    int zarn_quantise_4x4_##l(coef d[16], const ucoef mf[16], const ucoef bias[16])        \
    {                                                                                      \
        return zq_any(zq_quant_block(d, mf, bias, 16));                                    \
    }
#define ZQ_DEF_QUANT_4x4x4(l)                                                              \
    int zarn_quantise_4x4x4_##l(coef d[4][16], const ucoef mf[16], const ucoef bias[16])   \
    {                                                                                      \
        int mask = 0;                                                                      \
        for (int k = 0; k < 4; k++)                                                        \
            mask |= zq_any(zq_quant_block(d[k], mf, bias, 16)) << k;                       \
        return mask;                                                                       \
    }
#define ZQ_DEF_QUANT_DC(name, n, l)                                                        \
    int zarn_##name##_##l(coef d[n], int mf, int bias)                                     \
    {                                                                                      \
        if (!ZQ_DC_FITS(mf, bias))                                                         \
            return zq_quant_scalar_block(d, (uint32_t)mf, (uint32_t)bias, n);              \
        return zq_any(zq_quant_dc_block(d, zq_splat(mf), zq_splat(bias), n));              \
    }
#define ZQ_DEF_QUANT_4x4_DC(l) ZQ_DEF_QUANT_DC(quantise_4x4_dc, 16, l)
#define ZQ_DEF_QUANT_2x2_DC(l) ZQ_DEF_QUANT_DC(quantise_2x2_dc, 4, l)

/* ---- Nonzero masks, decimation, last nonzero, level runs ------------------------ */

/* Bit i of the result set when lane i of the 16 coefficients at d is nonzero
 * (nz) or has a magnitude above 1 (big). Narrowing with signed saturation
 * keeps a nonzero value nonzero. */
#if !ZARN_HIGH_BIT_DEPTH
ZQI __m128i zq_big_lanes(__m128i v)
{
    /* |v| > 1 exactly when v + 1, taken unsigned, exceeds 2 (also for -32768) */
    return _mm_subs_epu16(_mm_add_epi16(v, _mm_set1_epi16(1)), _mm_set1_epi16(2));
}
ZQI uint32_t zq_bits8x2(__m128i a, __m128i b)
{
    __m128i p = _mm_packs_epi16(a, b);
    return ~(uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(p, _mm_setzero_si128())) & 0xffff;
}
ZQI uint32_t zq_nz16(const coef *d)
{
    return zq_bits8x2(_mm_loadu_si128((const __m128i *)d), _mm_loadu_si128((const __m128i *)(d + 8)));
}
ZQI uint32_t zq_big16(const coef *d)
{
    return zq_bits8x2(zq_big_lanes(_mm_loadu_si128((const __m128i *)d)),
                      zq_big_lanes(_mm_loadu_si128((const __m128i *)(d + 8))));
}
#else
ZQI __m128i zq_big_lanes(__m128i v)
{
    const __m128i sign = _mm_set1_epi32((int)0x80000000u);
    __m128i t = _mm_xor_si128(_mm_add_epi32(v, _mm_set1_epi32(1)), sign);
    return _mm_cmpgt_epi32(t, _mm_xor_si128(_mm_set1_epi32(2), sign));
}
ZQI uint32_t zq_bits32x4(__m128i a, __m128i b, __m128i c, __m128i e)
{
    __m128i p = _mm_packs_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, e));
    return ~(uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(p, _mm_setzero_si128())) & 0xffff;
}
ZQI __m128i zq_ld(const coef *d, int i) { return _mm_loadu_si128((const __m128i *)(d + i)); }
ZQI uint32_t zq_nz16(const coef *d) { return zq_bits32x4(zq_ld(d, 0), zq_ld(d, 4), zq_ld(d, 8), zq_ld(d, 12)); }
ZQI uint32_t zq_big16(const coef *d)
{
    return zq_bits32x4(zq_big_lanes(zq_ld(d, 0)), zq_big_lanes(zq_ld(d, 4)), zq_big_lanes(zq_ld(d, 8)),
                       zq_big_lanes(zq_ld(d, 12)));
}
#endif

ZQI uint64_t zq_nz64(const coef *d)
{
    return (uint64_t)zq_nz16(d) | (uint64_t)zq_nz16(d + 16) << 16 | (uint64_t)zq_nz16(d + 32) << 32 |
           (uint64_t)zq_nz16(d + 48) << 48;
}

ZQI int zq_big64(const coef *d) { return (zq_big16(d) | zq_big16(d + 16) | zq_big16(d + 32) | zq_big16(d + 48)) != 0; }

static const uint8_t zq_run_score_4x4[16] = {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

/* The 8x8 score of a nonzero mask without a loop over the coefficients. A
 * nonzero coefficient at i scores 3, 2, 1 or 0 for a run of fewer than 4, 12,
 * 24 or more zeros below it (down to the start for the lowest one), that is one
 * point for each bound T in 4, 12, 24 with another nonzero coefficient among
 * the T positions below i, or with i < T. w_T has bit i set when one of the T
 * bits below i is set in nz. */
ZQI int zq_score_mask64(uint64_t nz)
{
    uint64_t w2 = nz << 1 | nz << 2, w4 = w2 | w2 << 2, w8 = w4 | w4 << 4;
    uint64_t w12 = w8 | w4 << 8, w24 = w12 | w12 << 12;
    return __builtin_popcountll(nz & (w4 | 0xf)) + __builtin_popcountll(nz & (w12 | 0xfff)) +
           __builtin_popcountll(nz & (w24 | 0xffffff));
}

/* Decimation scores of the 4x4 forms from their 16-bit nonzero mask, a byte at
 * a time: zq_byte_score_4x4[b] scores the nonzero positions of byte pattern b
 * with the lowest one's run counted down to the byte's start; the _upper form
 * leaves that lowest one out, and the lowest nonzero of the high byte is
 * scored with its run through the zeros at the top of the low byte. */
static const uint8_t zq_byte_score_4x4[256] = {
    0, 3, 2, 6, 2, 5, 5, 9, 1, 5, 4, 8, 5, 8, 8, 12, 1, 4, 4, 8, 4, 7, 7, 11, 4, 8, 7, 11, 8, 11, 11, 15,
    1, 4, 3, 7, 4, 7, 7, 11, 3, 7, 6, 10, 7, 10, 10, 14, 4, 7, 7, 11, 7, 10, 10, 14, 7, 11, 10, 14, 11, 14, 14, 18,
    0, 4, 3, 7, 3, 6, 6, 10, 3, 7, 6, 10, 7, 10, 10, 14, 3, 6, 6, 10, 6, 9, 9, 13, 6, 10, 9, 13, 10, 13, 13, 17,
    4, 7, 6, 10, 7, 10, 10, 14, 6, 10, 9, 13, 10, 13, 13, 17, 7, 10, 10, 14, 10, 13, 13, 17, 10, 14, 13, 17, 14, 17, 17, 21,
    0, 3, 3, 7, 3, 6, 6, 10, 2, 6, 5, 9, 6, 9, 9, 13, 3, 6, 6, 10, 6, 9, 9, 13, 6, 10, 9, 13, 10, 13, 13, 17,
    3, 6, 5, 9, 6, 9, 9, 13, 5, 9, 8, 12, 9, 12, 12, 16, 6, 9, 9, 13, 9, 12, 12, 16, 9, 13, 12, 16, 13, 16, 16, 20,
    3, 7, 6, 10, 6, 9, 9, 13, 6, 10, 9, 13, 10, 13, 13, 17, 6, 9, 9, 13, 9, 12, 12, 16, 9, 13, 12, 16, 13, 16, 16, 20,
    7, 10, 9, 13, 10, 13, 13, 17, 9, 13, 12, 16, 13, 16, 16, 20, 10, 13, 13, 17, 13, 16, 16, 20, 13, 17, 16, 20, 17, 20, 20, 24,
};
static const uint8_t zq_byte_score_4x4_upper[256] = {
    0, 0, 0, 3, 0, 2, 3, 6, 0, 2, 2, 5, 3, 5, 6, 9, 0, 1, 2, 5, 2, 4, 5, 8, 3, 5, 5, 8, 6, 8, 9, 12,
    0, 1, 1, 4, 2, 4, 5, 8, 2, 4, 4, 7, 5, 7, 8, 11, 3, 4, 5, 8, 5, 7, 8, 11, 6, 8, 8, 11, 9, 11, 12, 15,
    0, 1, 1, 4, 1, 3, 4, 7, 2, 4, 4, 7, 5, 7, 8, 11, 2, 3, 4, 7, 4, 6, 7, 10, 5, 7, 7, 10, 8, 10, 11, 14,
    3, 4, 4, 7, 5, 7, 8, 11, 5, 7, 7, 10, 8, 10, 11, 14, 6, 7, 8, 11, 8, 10, 11, 14, 9, 11, 11, 14, 12, 14, 15, 18,
    0, 0, 1, 4, 1, 3, 4, 7, 1, 3, 3, 6, 4, 6, 7, 10, 2, 3, 4, 7, 4, 6, 7, 10, 5, 7, 7, 10, 8, 10, 11, 14,
    2, 3, 3, 6, 4, 6, 7, 10, 4, 6, 6, 9, 7, 9, 10, 13, 5, 6, 7, 10, 7, 9, 10, 13, 8, 10, 10, 13, 11, 13, 14, 17,
    3, 4, 4, 7, 4, 6, 7, 10, 5, 7, 7, 10, 8, 10, 11, 14, 5, 6, 7, 10, 7, 9, 10, 13, 8, 10, 10, 13, 11, 13, 14, 17,
    6, 7, 7, 10, 8, 10, 11, 14, 8, 10, 10, 13, 11, 13, 14, 17, 9, 10, 11, 14, 11, 13, 14, 17, 12, 14, 14, 17, 15, 17, 18, 21,
};

ZQI int zq_score_mask16(uint32_t m)
{
    uint32_t lo = m & 0xff, hi = m >> 8;
    int score = zq_byte_score_4x4[lo];
    if (hi) {
        int zeros_below = __builtin_ctz(hi) + (lo ? 7 - (31 - __builtin_clz(lo)) : 8);
        score += zq_byte_score_4x4_upper[hi] + zq_run_score_4x4[zeros_below];
    }
    return score;
}

ZQI int zq_last_bit(uint64_t m) { return m ? 63 - __builtin_clzll(m) : -1; }

/* The 64-coefficient score in one pass: the nonzero mask and the magnitude test
 * come from the same loads (two passes over the block ran slower than the
 * portable loop, x0.79 for 32-bit coefficients). */
ZQI int zq_decimate64(const coef *d)
{
    __m128i big = _mm_setzero_si128();
    uint64_t nz = 0;
    for (int k = 0; k < 64; k += 16) {
#if ZARN_HIGH_BIT_DEPTH
        __m128i a = zq_ld(d, k), b = zq_ld(d, k + 4), c = zq_ld(d, k + 8), e = zq_ld(d, k + 12);
        big = _mm_or_si128(big, _mm_or_si128(_mm_or_si128(zq_big_lanes(a), zq_big_lanes(b)),
                                             _mm_or_si128(zq_big_lanes(c), zq_big_lanes(e))));
        nz |= (uint64_t)zq_bits32x4(a, b, c, e) << k;
#else
        __m128i a = _mm_loadu_si128((const __m128i *)(d + k)), b = _mm_loadu_si128((const __m128i *)(d + k + 8));
        big = _mm_or_si128(big, _mm_or_si128(zq_big_lanes(a), zq_big_lanes(b)));
        nz |= (uint64_t)zq_bits8x2(a, b) << k;
#endif
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(big, _mm_setzero_si128())) != 0xffff)
        return 9;
    return zq_score_mask64(nz);
}

/* The last nonzero coefficient, 16 at a time from the top: most blocks end in
 * zeros, and a full mask of the block first ran slower than the portable loop
 * (x0.75-0.83 for 32-bit coefficients). 32-bit coefficients test the top four
 * first, one load and compare, with a table for the index (bsr is slow on some
 * processors, this one among them): where the blocks end on the last
 * coefficients the portable loop stops after one test, and without the four
 * the member ran at x0.81-3.00 of it, with them x1.23-3.04 (checker --bench,
 * AVX2 machine, seeds 1-12, best of 5 runs). */
ZQI int zq_last64(const coef *d)
{
#if ZARN_HIGH_BIT_DEPTH
    static const int8_t highest4[16] = {-1, 0, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3};
    const int top = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(zq_ld(d, 60), _mm_setzero_si128()))) ^ 15;
    if (top)
        return 60 + highest4[top];
#endif
    for (int k = 48; k >= 0; k -= 16) {
        uint32_t m = zq_nz16(d + k);
        if (m)
            return k + 31 - __builtin_clz(m);
    }
    return -1;
}

#define ZQ_DEF_DECIMATE(l)                                                                \
    int zarn_decimation_score15_##l(const coef *d)                                         \
    {                                                                                      \
        return zq_big16(d) >> 1 ? 9 : zq_score_mask16(zq_nz16(d) >> 1);                   \
    }                                                                                      \
    int zarn_decimation_score16_##l(const coef d[16])                                      \
    {                                                                                      \
        return zq_big16(d) ? 9 : zq_score_mask16(zq_nz16(d));                             \
    }                                                                                      \
    int zarn_decimation_score64_##l(const coef d[64]) { return zq_decimate64(d); }
/* Only the 64-coefficient form: for 15 and 16 coefficients the mask members
 * ran no faster than the portable loops. */
#define ZQ_DEF_LAST(l) \
    int zarn_last_nonzero64_##l(const coef *d) { return zq_last64(d); }
/* ---- Dequantisation (8-bit builds) ------------------------------------------------ */

#if !ZARN_HIGH_BIT_DEPTH

/* Low 32 bits of the products of four sign-extended coefficients and four
 * 32-bit scales: every bit the portable kernel keeps after its shift (at most
 * 6 to the right, then 16 bits) lies there. */
ZQI __m128i zq_mul_lo32(__m128i d32, __m128i s)
{
#ifdef __SSE4_1__
    return _mm_mullo_epi32(d32, s);
#else
    __m128i even = _mm_mul_epu32(d32, s);
    __m128i odd = _mm_mul_epu32(_mm_srli_epi64(d32, 32), _mm_srli_epi64(s, 32));
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, 0x08), _mm_shuffle_epi32(odd, 0x08));
#endif
}

ZQI __m128i zq_widen_lo(__m128i v) { return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16); }
ZQI __m128i zq_widen_hi(__m128i v) { return _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16); }

/* The low 16 bits of each 32-bit lane, packed. */
ZQI __m128i zq_pack_lo16(__m128i a, __m128i b)
{
    return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16), _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
}

/* shift >= 0: product << shift; else (product + 2^(-shift-1)) >> -shift. */
ZQI __m128i zq_scale_shift(__m128i p, int shift)
{
    if (shift >= 0)
        return _mm_sll_epi32(p, _mm_cvtsi32_si128(shift));
    return _mm_sra_epi32(_mm_add_epi32(p, _mm_set1_epi32(1 << (-shift - 1))), _mm_cvtsi32_si128(-shift));
}

/* n coefficients with their scales (or one scale for all when b_dc). */
ZQI void zq_dequant(coef *d, const int32_t *scale, int n, int shift, int b_dc)
{
    __m128i s0 = _mm_set1_epi32(scale[0]);
    for (int i = 0; i < n; i += 8) {
        __m128i v = _mm_loadu_si128((const __m128i *)(d + i));
        __m128i sa = b_dc ? s0 : _mm_loadu_si128((const __m128i *)(scale + i));
        __m128i sb = b_dc ? s0 : _mm_loadu_si128((const __m128i *)(scale + i + 4));
        __m128i lo = zq_scale_shift(zq_mul_lo32(zq_widen_lo(v), sa), shift);
        __m128i hi = zq_scale_shift(zq_mul_lo32(zq_widen_hi(v), sb), shift);
        _mm_storeu_si128((__m128i *)(d + i), zq_pack_lo16(lo, hi));
    }
}


/* Noise reduction: |d| as an unsigned 16-bit value (-32768 gives 32768), the
 * offset subtracted with saturation at 0, the sign restored; the magnitudes
 * summed in 32 bits. Sizes that are not a multiple of 8 finish one by one. */
ZQI void zq_denoise(coef *d, uint32_t *sum, const ucoef *offset, int size)
{
    int i = 0;
    for (; i + 8 <= size; i += 8) {
        __m128i v = _mm_loadu_si128((const __m128i *)(d + i));
        __m128i a = zq_abs16(v);
        __m128i r = _mm_subs_epu16(a, _mm_loadu_si128((const __m128i *)(offset + i)));
        __m128i neg = _mm_srai_epi16(v, 15);
        _mm_storeu_si128((__m128i *)(d + i), _mm_sub_epi16(_mm_xor_si128(r, neg), neg));
        __m128i z = _mm_setzero_si128();
        __m128i s0 = _mm_loadu_si128((const __m128i *)(sum + i));
        __m128i s1 = _mm_loadu_si128((const __m128i *)(sum + i + 4));
        _mm_storeu_si128((__m128i *)(sum + i), _mm_add_epi32(s0, _mm_unpacklo_epi16(a, z)));
        _mm_storeu_si128((__m128i *)(sum + i + 4), _mm_add_epi32(s1, _mm_unpackhi_epi16(a, z)));
    }
    for (; i < size; i++) {
        int level = d[i];
        int a = level < 0 ? -level : level;
        sum[i] += (uint32_t)a;
        a -= offset[i];
        d[i] = (coef)(a < 0 ? 0 : level < 0 ? -a : a);
    }
}

#define ZQ_DEF_DENOISE(l)                                                                  \
    void zarn_denoise_##l(coef *d, uint32_t *sum, const ucoef *offset, int size) { zq_denoise(d, sum, offset, size); }

#endif /* !ZARN_HIGH_BIT_DEPTH */

/* ---- Dequantisation (32-bit coefficients) ---------------------------------------- */

#if ZARN_HIGH_BIT_DEPTH && defined(__SSE4_1__)

/* shift >= 0: the low 32 bits of d s, shifted left; else bits -shift .. 31 -
 * shift of the 64-bit d s + 2^(-shift-1), as the portable kernel keeps them. */
ZQI __m128i zq_dequant32(__m128i d, __m128i s, int shift)
{
    if (shift >= 0)
        return _mm_sll_epi32(_mm_mullo_epi32(d, s), _mm_cvtsi32_si128(shift));
    __m128i round = _mm_set1_epi64x((int64_t)1 << (-shift - 1)), count = _mm_cvtsi32_si128(-shift);
    __m128i even = _mm_srl_epi64(_mm_add_epi64(_mm_mul_epi32(d, s), round), count);
    __m128i odd = _mm_srl_epi64(_mm_add_epi64(_mm_mul_epi32(_mm_srli_epi64(d, 32), _mm_srli_epi64(s, 32)), round), count);
    return _mm_blend_epi16(even, _mm_slli_epi64(odd, 32), 0xcc);
}

ZQI void zq_dequant(coef *d, const int32_t *scale, int n, int shift, int b_dc)
{
    __m128i s0 = _mm_set1_epi32(scale[0]);
    for (int i = 0; i < n; i += 4) {
        __m128i s = b_dc ? s0 : _mm_loadu_si128((const __m128i *)(scale + i));
        _mm_storeu_si128((__m128i *)(d + i), zq_dequant32(_mm_loadu_si128((const __m128i *)(d + i)), s, shift));
    }
}


#endif

/* The dequantisers of a level, over the sample width's zq_dequant. */
#define ZQ_DEF_DEQUANT(l)                                                                  \
    void zarn_dequantise_4x4_##l(coef d[16], const int32_t scale[6][16], int qp)           \
    {                                                                                      \
        zq_dequant(d, scale[qp % 6], 16, qp / 6 - 4, 0);                                   \
    }                                                                                      \
    void zarn_dequantise_8x8_##l(coef d[64], const int32_t scale[6][64], int qp)           \
    {                                                                                      \
        zq_dequant(d, scale[qp % 6], 64, qp / 6 - 6, 0);                                   \
    }                                                                                      \
    void zarn_dequantise_4x4_dc_##l(coef d[16], const int32_t scale[6][16], int qp)        \
    {                                                                                      \
        zq_dequant(d, scale[qp % 6], 16, qp / 6 - 6, 1);                                   \
    }

/* ---- 256-bit lanes ------------------------------------------------------------ */

#ifdef __AVX2__

ZQI int zq_any256(__m256i v) { return !_mm256_testz_si256(v, v); }

#if !ZARN_HIGH_BIT_DEPTH
ZQI __m256i zq_quant256(__m256i c, __m256i mf, __m256i bias)
{
    __m256i a = _mm256_abs_epi16(c);
    __m256i wrap = _mm256_add_epi16(a, bias);
    __m256i sat = _mm256_adds_epu16(a, bias);
    __m256i q = _mm256_mulhi_epu16(wrap, mf);
    q = _mm256_add_epi16(q, _mm256_andnot_si256(_mm256_cmpeq_epi16(sat, wrap), mf));
    __m256i neg = _mm256_cmpgt_epi16(_mm256_set1_epi16(1), c);
    return _mm256_sub_epi16(_mm256_xor_si256(q, neg), neg);
}
ZQI __m256i zq_splat256(int v) { return _mm256_set1_epi16((int16_t)v); }
#else
ZQI __m256i zq_quant256(__m256i c, __m256i mf, __m256i bias)
{
    __m256i sum = _mm256_add_epi32(_mm256_abs_epi32(c), bias);
    __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(sum, mf), 16);
    __m256i odd = _mm256_slli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(sum, 32), _mm256_srli_epi64(mf, 32)), 16);
    __m256i q = _mm256_blend_epi32(even, odd, 0xaa);
    __m256i neg = _mm256_cmpgt_epi32(_mm256_set1_epi32(1), c);
    return _mm256_sub_epi32(_mm256_xor_si256(q, neg), neg);
}
ZQI __m256i zq_splat256(int v) { return _mm256_set1_epi32(v); }
#endif

ZQI __m256i zq_load256(const void *p) { return _mm256_loadu_si256((const __m256i *)p); }
/* Coefficients usually were just stored by 128-bit (or narrower) writes of the
 * transform: two 128-bit loads forward from those stores where one 256-bit
 * load would wait for them to retire. */
ZQI __m256i zq_load256_coefs(const void *p)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128((const __m128i *)p)),
                                   _mm_loadu_si128((const __m128i *)p + 1), 1);
}
ZQI void zq_store256(void *p, __m256i v) { _mm256_storeu_si256((__m256i *)p, v); }

ZQI __m256i zq_quant_block256(coef *d, const ucoef *mf, const ucoef *bias, int n)
{
    __m256i nz = _mm256_setzero_si256();
    for (int i = 0; i < (int)(n * sizeof(coef)); i += 32) {
        __m256i q = zq_quant256(zq_load256_coefs((const char *)d + i), zq_load256((const char *)mf + i),
                                zq_load256((const char *)bias + i));
        zq_store256((char *)d + i, q);
        nz = _mm256_or_si256(nz, q);
    }
    return nz;
}

#define ZQ_DEF_QUANT256(l)                                                                 \
    int zarn_quantise_8x8_##l(coef d[64], const ucoef mf[64], const ucoef bias[64])        \
    {                                                                                      \
        int r = zq_any256(zq_quant_block256(d, mf, bias, 64));                             \
        _mm256_zeroupper();                                                                \
        return r;                                                                          \
    }                                                                                      \
    int zarn_quantise_4x4_##l(coef d[16], const ucoef mf[16], const ucoef bias[16])        \
    {                                                                                      \
        int r = zq_any256(zq_quant_block256(d, mf, bias, 16));                             \
        _mm256_zeroupper();                                                                \
        return r;                                                                          \
    }                                                                                      \
    int zarn_quantise_4x4x4_##l(coef d[4][16], const ucoef mf[16], const ucoef bias[16])   \
    {                                                                                      \
        int mask = 0;                                                                      \
        for (int k = 0; k < 4; k++)                                                        \
            mask |= zq_any256(zq_quant_block256(d[k], mf, bias, 16)) << k;                 \
        _mm256_zeroupper();                                                                \
        return mask;                                                                       \
    }                                                                                      \
    int zarn_quantise_4x4_dc_##l(coef d[16], int mf, int bias)                             \
    {                                                                                      \
        if (!ZQ_DC_FITS(mf, bias))                                                         \
            return zq_quant_scalar_block(d, (uint32_t)mf, (uint32_t)bias, 16);             \
        __m256i vm = zq_splat256(mf), vb = zq_splat256(bias), nz = _mm256_setzero_si256(); \
        for (int i = 0; i < (int)(16 * sizeof(coef)); i += 32) {                           \
            __m256i q = zq_quant256(zq_load256_coefs((const char *)d + i), vm, vb);              \
            zq_store256((char *)d + i, q);                                                 \
            nz = _mm256_or_si256(nz, q);                                                   \
        }                                                                                  \
        int r = zq_any256(nz);                                                             \
        _mm256_zeroupper();                                                                \
        return r;                                                                          \
    }

#if !ZARN_HIGH_BIT_DEPTH
/* Dequantisation and noise reduction, 16 coefficients a step; the rules of
 * the 128-bit bodies. */
ZQI __m256i zq_scale_shift256(__m256i p, int shift)
{
    if (shift >= 0)
        return _mm256_sll_epi32(p, _mm_cvtsi32_si128(shift));
    return _mm256_sra_epi32(_mm256_add_epi32(p, _mm256_set1_epi32(1 << (-shift - 1))), _mm_cvtsi32_si128(-shift));
}

ZQI __m256i zq_lo16_256(__m256i v) { return _mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16); }

ZQI void zq_dequant256(coef *d, const int32_t *scale, int n, int shift, int b_dc)
{
    __m256i s0 = _mm256_set1_epi32(scale[0]);
    for (int i = 0; i < n; i += 16) {
        __m128i v0 = _mm_loadu_si128((const __m128i *)(d + i)), v1 = _mm_loadu_si128((const __m128i *)(d + i + 8));
        __m256i sa = b_dc ? s0 : _mm256_loadu_si256((const __m256i *)(scale + i));
        __m256i sb = b_dc ? s0 : _mm256_loadu_si256((const __m256i *)(scale + i + 8));
        __m256i lo = zq_scale_shift256(_mm256_mullo_epi32(_mm256_cvtepi16_epi32(v0), sa), shift);
        __m256i hi = zq_scale_shift256(_mm256_mullo_epi32(_mm256_cvtepi16_epi32(v1), sb), shift);
        __m256i r = _mm256_permute4x64_epi64(_mm256_packs_epi32(zq_lo16_256(lo), zq_lo16_256(hi)), 0xd8);
        _mm256_storeu_si256((__m256i *)(d + i), r);
    }
}

ZQI void zq_denoise256(coef *d, uint32_t *sum, const ucoef *offset, int size)
{
    int i = 0;
    for (; i + 16 <= size; i += 16) {
        __m256i v = _mm256_loadu_si256((const __m256i *)(d + i));
        __m256i a = _mm256_abs_epi16(v);
        __m256i r = _mm256_subs_epu16(a, _mm256_loadu_si256((const __m256i *)(offset + i)));
        __m256i neg = _mm256_srai_epi16(v, 15);
        _mm256_storeu_si256((__m256i *)(d + i), _mm256_sub_epi16(_mm256_xor_si256(r, neg), neg));
        __m256i s0 = _mm256_loadu_si256((const __m256i *)(sum + i));
        __m256i s1 = _mm256_loadu_si256((const __m256i *)(sum + i + 8));
        _mm256_storeu_si256((__m256i *)(sum + i), _mm256_add_epi32(s0, _mm256_cvtepu16_epi32(_mm256_castsi256_si128(a))));
        _mm256_storeu_si256((__m256i *)(sum + i + 8), _mm256_add_epi32(s1, _mm256_cvtepu16_epi32(_mm256_extracti128_si256(a, 1))));
    }
    if (i < size)
        zq_denoise(d + i, sum + i, offset + i, size - i);
}

#define ZQ_DEF_AVX2_EXTRA(l)                                                               \
    void zarn_denoise_##l(coef *d, uint32_t *sum, const ucoef *offset, int size)           \
    {                                                                                      \
        zq_denoise256(d, sum, offset, size);                                               \
        _mm256_zeroupper();                                                                \
    }                                                                                      \
    int zarn_decimation_score64_##l(const coef d[64])                                      \
    {                                                                                      \
        return zq_big64(d) ? 9 : zq_score_mask64(zq_nz64(d));             \
    }
#endif

#if ZARN_HIGH_BIT_DEPTH
ZQI __m256i zq_dequant32_256(__m256i d, __m256i s, int shift)
{
    if (shift >= 0)
        return _mm256_sll_epi32(_mm256_mullo_epi32(d, s), _mm_cvtsi32_si128(shift));
    __m256i round = _mm256_set1_epi64x((int64_t)1 << (-shift - 1));
    __m128i count = _mm_cvtsi32_si128(-shift);
    __m256i even = _mm256_srl_epi64(_mm256_add_epi64(_mm256_mul_epi32(d, s), round), count);
    __m256i odd = _mm256_srl_epi64(
        _mm256_add_epi64(_mm256_mul_epi32(_mm256_srli_epi64(d, 32), _mm256_srli_epi64(s, 32)), round), count);
    return _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xaa);
}

ZQI void zq_dequant256(coef *d, const int32_t *scale, int n, int shift, int b_dc)
{
    __m256i s0 = _mm256_set1_epi32(scale[0]);
    for (int i = 0; i < n; i += 8) {
        __m256i s = b_dc ? s0 : _mm256_loadu_si256((const __m256i *)(scale + i));
        __m256i v = zq_load256_coefs(d + i);
        _mm256_storeu_si256((__m256i *)(d + i), zq_dequant32_256(v, s, shift));
    }
}

#endif

#define ZQ_DEF_DEQUANT256(l)                                                               \
    void zarn_dequantise_4x4_##l(coef d[16], const int32_t scale[6][16], int qp)           \
    {                                                                                      \
        zq_dequant256(d, scale[qp % 6], 16, qp / 6 - 4, 0);                                \
        _mm256_zeroupper();                                                                \
    }                                                                                      \
    void zarn_dequantise_8x8_##l(coef d[64], const int32_t scale[6][64], int qp)           \
    {                                                                                      \
        zq_dequant256(d, scale[qp % 6], 64, qp / 6 - 6, 0);                                \
        _mm256_zeroupper();                                                                \
    }                                                                                      \
    void zarn_dequantise_4x4_dc_##l(coef d[16], const int32_t scale[6][16], int qp)        \
    {                                                                                      \
        zq_dequant256(d, scale[qp % 6], 16, qp / 6 - 6, 1);                                \
        _mm256_zeroupper();                                                                \
    }

#endif /* __AVX2__ */

#endif
