/*
 * simd_x86.h: intrinsic helpers shared by the bodies of several kernel families,
 * static inline so that each level file compiles its own copy (see
 * common/simd/simd_members.h). Each block names the families that use it.
 */
#ifndef ZARN_SIMD_X86_H
#define ZARN_SIMD_X86_H

#include "common/common.h"

#include <immintrin.h>

/* ---- Sample loads (deblocking, pixel) -------------------------------------------------- */

/* Eight samples as eight 16-bit lanes. */
static inline __attribute__((always_inline)) __m128i zx_load8_epi16(const pixel *p)
{
#if ZARN_HIGH_BIT_DEPTH
    return _mm_loadu_si128((const __m128i *)p);
#elif defined(__SSE4_1__)
    return _mm_cvtepu8_epi16(_mm_loadl_epi64((const __m128i *)p));
#else
    return _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)p), _mm_setzero_si128());
#endif
}

/* ---- 8x8 transpose of 16-bit lanes (deblocking, pixel) ----------------------------------- */

/* v[row] lane col becomes v[col] lane row. */
static inline __attribute__((always_inline)) void zx_transpose8x8_epi16(__m128i v[8])
{
    __m128i a0 = _mm_unpacklo_epi16(v[0], v[1]), a1 = _mm_unpackhi_epi16(v[0], v[1]);
    __m128i a2 = _mm_unpacklo_epi16(v[2], v[3]), a3 = _mm_unpackhi_epi16(v[2], v[3]);
    __m128i a4 = _mm_unpacklo_epi16(v[4], v[5]), a5 = _mm_unpackhi_epi16(v[4], v[5]);
    __m128i a6 = _mm_unpacklo_epi16(v[6], v[7]), a7 = _mm_unpackhi_epi16(v[6], v[7]);
    __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    v[0] = _mm_unpacklo_epi64(b0, b4);
    v[1] = _mm_unpackhi_epi64(b0, b4);
    v[2] = _mm_unpacklo_epi64(b1, b5);
    v[3] = _mm_unpackhi_epi64(b1, b5);
    v[4] = _mm_unpacklo_epi64(b2, b6);
    v[5] = _mm_unpackhi_epi64(b2, b6);
    v[6] = _mm_unpacklo_epi64(b3, b7);
    v[7] = _mm_unpackhi_epi64(b3, b7);
}

#endif
