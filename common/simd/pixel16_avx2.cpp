/* pixel16_avx2.cpp: the AVX2-level pixel members for 16-bit samples: one 16-sample row per 256-bit register. */
#include "common/common.h"
#if ZARN_HIGH_BIT_DEPTH
#include "common/simd/pixel_x86.h"

#define ZP_DEF_SAD_AVX2(X, w, h, l)                                                          \
    int zarn_sad_##w##x##h##_##l(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb)  \
    {                                                                                        \
        return zp_sad16_avx2(a, sa, b, sb, h);                                               \
    }

ZP_W16(ZP_DEF_SAD_AVX2, _, avx2)
ZP_DEF_VSAD(avx2)
ZP_W16(ZP_DEF_SAD3_AVX2, _, avx2)
ZP_W16(ZP_DEF_SAD4_AVX2, _, avx2)
ZP_DEF_INTRA3_8x8(avx2)

#endif
