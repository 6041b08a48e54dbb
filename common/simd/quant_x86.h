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

#include "common/simd/quant_simd.h"

#include <immintrin.h>

#ifndef ZQ_NARROW
#define ZQ_NARROW 0
#endif

#define ZQI static inline __attribute__((always_inline))

/* ---- Scalar form of the portable formula (for out-of-range DC arguments) ---- */

static inline coef zq_quant_scalar(coef c, uint32_t mf, uint32_t bias)
{
#if ZARN_HIGH_BIT_DEPTH
    if (c > 0)
        return (coef)(((uint64_t)(bias + (uint32_t)c) * mf) >> 16);
    return (coef)-(int64_t)(((uint64_t)(bias - (uint32_t)c) * mf) >> 16);
#else
    if (c > 0)
        return (coef)((((int64_t)bias + c) * mf) >> 16);
    return (coef)-((((int64_t)bias - c) * mf) >> 16);
#endif
}

static inline int zq_quant_scalar_block(coef *d, uint32_t mf, uint32_t bias, int n)
{
    int nz = 0;
    for (int i = 0; i < n; i++) {
        d[i] = zq_quant_scalar(d[i], mf, bias);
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

#endif /* __AVX2__ */

#endif
