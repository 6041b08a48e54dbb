/*
 * quant_flat_x86.h: the flat-matrix dequantisers (8-bit builds), static inline
 * so that every level file compiles its own copy with its own flags (see
 * common/simd/simd_members.h). Included after common/simd/quant_x86.h.
 *
 * With flat matrices every scale is 16 x the H.264 normAdjust value v of its
 * position, so the general result d x 16 v x 2^(qp/6 - 4) (4x4; the rounding of
 * a right shift never applies: 16 v is divisible by it) is d x v x 2^(qp/6), and
 * for 8x8 d x v x 2^(qp/6 - 2) from QP 12 on. Its low 16 bits, all the slot
 * keeps, come from one 16-bit multiply by the built-in v shifted left; 8x8 QPs
 * below 12 go to the general member of the level.
 */
#ifndef ZARN_QUANT_FLAT_X86_H
#define ZARN_QUANT_FLAT_X86_H

#if !ZARN_HIGH_BIT_DEPTH

/* normAdjust by QP mod 6 and coefficient index (4u + v or 8u + v; the position
 * classes are symmetric in u and v). */
struct zq_flat_tables {
    uint16_t v4[6][16];
    uint16_t v8[6][64];
};

constexpr zq_flat_tables zq_make_flat_tables()
{
    const int n4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16}, {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
    const int n8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                          {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};
    zq_flat_tables t{};
    for (int m = 0; m < 6; m++) {
        for (int i = 0; i < 16; i++) {
            const int u = i >> 2, v = i & 3;
            t.v4[m][i] = (uint16_t)n4[m][(u & 1) == 0 && (v & 1) == 0 ? 0 : (u & 1) && (v & 1) ? 1 : 2];
        }
        for (int i = 0; i < 64; i++) {
            const int u = i >> 3, v = i & 7;
            int c = 5;
            if (u % 4 == 0 && v % 4 == 0)
                c = 0;
            else if (u % 2 == 1 && v % 2 == 1)
                c = 1;
            else if (u % 4 == 2 && v % 4 == 2)
                c = 2;
            else if ((u % 4 == 0 && v % 2 == 1) || (u % 2 == 1 && v % 4 == 0))
                c = 3;
            else if ((u % 4 == 0 && v % 4 == 2) || (u % 4 == 2 && v % 4 == 0))
                c = 4;
            t.v8[m][i] = (uint16_t)n8[m][c];
        }
    }
    return t;
}

static constexpr zq_flat_tables zq_flat = zq_make_flat_tables();

/* d[i] x (v[i] << k) in 16 bits, n coefficients. */
ZQI void zq_dequant_flat(coef *d, const uint16_t *v, int n, int k)
{
    int i = 0;
#if defined(__AVX2__)
    const __m128i c256 = _mm_cvtsi32_si128(k);
    for (; n > 16 && i < n; i += 16) {
        const __m256i s = _mm256_sll_epi16(_mm256_loadu_si256((const __m256i *)(v + i)), c256);
        _mm256_storeu_si256((__m256i *)(d + i),
                            _mm256_mullo_epi16(_mm256_loadu_si256((const __m256i *)(d + i)), s));
    }
#endif
    const __m128i c = _mm_cvtsi32_si128(k);
    for (; i < n; i += 8) {
        const __m128i s = _mm_sll_epi16(_mm_loadu_si128((const __m128i *)(v + i)), c);
        _mm_storeu_si128((__m128i *)(d + i), _mm_mullo_epi16(_mm_loadu_si128((const __m128i *)(d + i)), s));
    }
}

/* The flat members of a level; the 8x8 one hands QPs below 12 to the level's
 * general member. */
#define ZQ_DEF_DEQUANT_FLAT(l)                                                              \
    void zarn_dequantise_4x4_##l##_flat(coef d[16], const int32_t scale[6][16], int qp)     \
    {                                                                                       \
        zq_dequant_flat(d, zq_flat.v4[qp % 6], 16, qp / 6);                                 \
        ZQ_FLAT_END();                                                                      \
    }                                                                                       \
    void zarn_dequantise_8x8_##l##_flat(coef d[64], const int32_t scale[6][64], int qp)     \
    {                                                                                       \
        if (qp < 12) {                                                                      \
            zarn_dequantise_8x8_##l(d, scale, qp);                                          \
            return;                                                                         \
        }                                                                                   \
        zq_dequant_flat(d, zq_flat.v8[qp % 6], 64, qp / 6 - 2);                             \
        ZQ_FLAT_END();                                                                      \
    }

#if defined(__AVX2__)
#define ZQ_FLAT_END() _mm256_zeroupper()
#else
#define ZQ_FLAT_END() (void)0
#endif

#endif
#endif
