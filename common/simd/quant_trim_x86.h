/*
 * quant_trim_x86.h: the body of the 2x2 chroma-DC trim (8-bit builds), static
 * inline so that every level file compiles its own copy with its own flags (see
 * common/simd/simd_members.h).
 *
 * The four reconstructions are held in one register and follow the walk of the
 * portable kernel: a step of level i moves the transformed values by column i of
 * the 2x2 Hadamard matrix, so each trial is one add, one multiply and a compare.
 * A reconstruction is the 16-bit value ((v x dequant) >> 5) + 32, which depends
 * only on the low 21 bits of the product: the wrapping 32-bit product gives it
 * exactly for every input.
 */
#ifndef ZARN_QUANT_TRIM_X86_H
#define ZARN_QUANT_TRIM_X86_H

#include "common/simd/quant_simd.h"

#include <immintrin.h>

#if !ZARN_HIGH_BIT_DEPTH

#define ZTI static inline __attribute__((always_inline))

/* Low 32 bits of the lane products. */
ZTI __m128i zq_trim_mullo32(__m128i a, __m128i b)
{
#if defined(__SSE4_1__)
    return _mm_mullo_epi32(a, b);
#else
    const __m128i even = _mm_mul_epu32(a, b);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, 0x08), _mm_shuffle_epi32(odd, 0x08));
#endif
}

/* The reconstructions of transformed values v, shifted by 6 as they are compared. */
ZTI __m128i zq_trim_recon(__m128i v, __m128i dq)
{
    __m128i r = _mm_add_epi32(_mm_srai_epi32(zq_trim_mullo32(v, dq), 5), _mm_set1_epi32(32));
    r = _mm_srai_epi32(_mm_slli_epi32(r, 16), 16); /* to a 16-bit value */
    return _mm_srai_epi32(r, 6);
}

/* Column i of the transform: the signs with which level i enters the four values. */
static const int32_t zq_trim_cols[4][4] __attribute__((aligned(16))) = {
    {1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, 1, -1}, {1, -1, -1, 1}};

ZTI int zq_trim_same(__m128i a, __m128i b) { return _mm_movemask_epi8(_mm_cmpeq_epi32(a, b)) == 0xffff; }

ZTI int zq_trim_chroma_dc_2x2_trim(coef dc[4], int dequant)
{
    const __m128i dq = _mm_set1_epi32(dequant);
    const int d0 = dc[0], d1 = dc[1], d2 = dc[2], d3 = dc[3];
    __m128i v = _mm_setr_epi32(d0 + d1 + d2 + d3, d0 + d1 - d2 - d3, d0 - d1 + d2 - d3, d0 - d1 - d2 + d3);
    const __m128i ref = zq_trim_recon(v, dq);
    if (zq_trim_same(ref, _mm_setzero_si128()))
        return 0;
    int remains = 0;
    for (int i = 3; i >= 0; i--) {
        const __m128i col = _mm_load_si128((const __m128i *)zq_trim_cols[i]);
        const __m128i step = dc[i] > 0 ? col : _mm_sub_epi32(_mm_setzero_si128(), col);
        while (dc[i]) {
            const __m128i t = _mm_sub_epi32(v, step);
            if (!zq_trim_same(zq_trim_recon(t, dq), ref)) {
                remains = 1;
                break;
            }
            v = t;
            dc[i] = (coef)(dc[i] > 0 ? dc[i] - 1 : dc[i] + 1);
        }
    }
    return remains;
}

#define ZQ_DEF_TRIM(l)                                                                      \
    int zarn_chroma_dc_2x2_trim_##l(coef dc[4], int dequant) { return zq_trim_chroma_dc_2x2_trim(dc, dequant); }

#endif
#endif
