/*
 * quant_lzcnt_x86.h: the count-leading-zeros forms of the last-nonzero and
 * level-run members (8-bit builds), static inline so that every level file
 * compiles its own copy (see common/simd/simd_members.h). Included after
 * common/simd/quant_x86.h. The members are compiled with their level's flags
 * and LZCNT, which the quantisation init requires of the processor before it
 * installs them.
 *
 * The nonzero mask of the block (bit i: coefficient i) gives the last index as
 * its width - 1 - lzcnt, -1 for an empty block as the portable kernel says; the
 * level run takes one coefficient per step from the mask's highest bit. The
 * 15-coefficient forms read the block's DC before the pointer (the slot's
 * callers pass the block's second coefficient) and drop it from the mask.
 */
#ifndef ZARN_QUANT_LZCNT_X86_H
#define ZARN_QUANT_LZCNT_X86_H

#if !ZARN_HIGH_BIT_DEPTH

#define ZQZ static inline __attribute__((always_inline, target("lzcnt")))
#define ZQZ_MEMBER __attribute__((target("lzcnt")))

/* Nonzero masks of 4, 8, 16 and 64 coefficients. */
ZQZ uint32_t zqz_nz8(const coef *d, int n)
{
    const __m128i v = n == 4 ? _mm_loadl_epi64((const __m128i *)d) : _mm_loadu_si128((const __m128i *)d);
    const __m128i z = _mm_cmpeq_epi16(v, _mm_setzero_si128());
    return ~(uint32_t)_mm_movemask_epi8(_mm_packs_epi16(z, z)) & ((1u << n) - 1);
}

ZQZ int zqz_last32(uint32_t m) { return 31 - (int)_lzcnt_u32(m); }

/* The 64-coefficient forms scan from the top as the plain member does: on
 * blocks that end near the top the portable loop stops after a test or two, and
 * a mask of the whole block before one count ran at x0.72-2.08 of it (checker
 * --bench, AVX2 machine, seeds 1-12, best of 5 runs; x0.72-1.72 for the SSE2
 * form). The AVX2 form takes 16 coefficients with one load (two mask bits for
 * each); the SSE2 form tests the top eight first with one load and no pack,
 * then goes 16 a step. Now x1.00-3.30 (AVX2; x1.00 where every block ends on
 * the last coefficient, where both stop after one test) and x1.12-2.56 (SSE2). */
ZQZ int zqz_last64(const coef *d)
{
#ifdef __AVX2__
    for (int k = 48; k >= 0; k -= 16) {
        const __m256i z = _mm256_cmpeq_epi16(_mm256_loadu_si256((const __m256i *)(d + k)), _mm256_setzero_si256());
        const uint32_t m = ~(uint32_t)_mm256_movemask_epi8(z);
        if (m)
            return k + (zqz_last32(m) >> 1);
    }
#else
    const __m128i z8 = _mm_cmpeq_epi16(_mm_loadu_si128((const __m128i *)(d + 56)), _mm_setzero_si128());
    const uint32_t top = ~(uint32_t)_mm_movemask_epi8(z8) & 0xffff;
    if (top)
        return 56 + (zqz_last32(top) >> 1);
    for (int k = 48; k >= 0; k -= 16) {
        const uint32_t m = zq_nz16(d + k);
        if (m)
            return k + zqz_last32(m);
    }
#endif
    return -1;
}

ZQZ int zqz_level_run(const coef *d, uint32_t mask, zarn_level_run *out)
{
    out->last = zqz_last32(mask);
    out->mask = (int32_t)mask;
    int count = 0;
    for (uint32_t m = mask; m; count++) {
        const int i = zqz_last32(m);
        out->level[count] = d[i];
        m ^= 1u << i;
    }
    return count;
}

#define ZQZ_DEF_SHORT(l)                                                                   \
    ZQZ_MEMBER int zarn_last_nonzero4_##l##_lzcnt(const coef d[4]) { return zqz_last32(zqz_nz8(d, 4)); } \
    ZQZ_MEMBER int zarn_last_nonzero8_##l##_lzcnt(const coef d[8]) { return zqz_last32(zqz_nz8(d, 8)); } \
    ZQZ_MEMBER int zarn_level_run4_##l##_lzcnt(const coef d[4], zarn_level_run *out)       \
    {                                                                                      \
        return zqz_level_run(d, zqz_nz8(d, 4), out);                                       \
    }                                                                                      \
    ZQZ_MEMBER int zarn_level_run8_##l##_lzcnt(const coef d[8], zarn_level_run *out)       \
    {                                                                                      \
        return zqz_level_run(d, zqz_nz8(d, 8), out);                                       \
    }

#define ZQZ_DEF_BLOCK(l)                                                                   \
    ZQZ_MEMBER int zarn_last_nonzero15_##l##_lzcnt(const coef *d) { return zqz_last32(zq_nz16(d - 1) >> 1); } \
    ZQZ_MEMBER int zarn_last_nonzero16_##l##_lzcnt(const coef *d) { return zqz_last32(zq_nz16(d)); } \
    ZQZ_MEMBER int zarn_level_run15_##l##_lzcnt(const coef *d, zarn_level_run *out)        \
    {                                                                                      \
        return zqz_level_run(d, zq_nz16(d - 1) >> 1, out);                                 \
    }                                                                                      \
    ZQZ_MEMBER int zarn_level_run16_##l##_lzcnt(const coef *d, zarn_level_run *out)        \
    {                                                                                      \
        return zqz_level_run(d, zq_nz16(d), out);                                          \
    }

#define ZQZ_DEF_LAST64(l)                                                                  \
    ZQZ_MEMBER int zarn_last_nonzero64_##l##_lzcnt(const coef *d) { return zqz_last64(d); }

#endif
#endif
