/* pixel_avx2.cpp: the AVX2-level pixel members (8-bit samples), with 256-bit bodies where a block fills them. */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/pixel_x86.h"
#include "common/simd/pixel_intra9_x86.h"

// The width w reaches only the function name, while the body is fixed at 16 samples and receives
// just the height. Expand this over 16-wide sizes alone.
#define ZP_DEF_SSD_AVX2(X, w, h, l)                                                          \
    int zarn_ssd_##w##x##h##_##l(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb)  \
    {                                                                                        \
        return zp_ssd16_avx2(a, sa, b, sb, h);                                               \
    }
// Here the width is passed on as well, so one body serves sizes of different widths.
#define ZP_DEF_SATD_AVX2(X, w, h, l)                                                         \
    int zarn_satd_##w##x##h##_##l(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb) \
    {                                                                                        \
        return zp_satd_avx2(a, sa, b, sb, w, h);                                             \
    }

ZP_W16(ZP_DEF_SSD_AVX2, _, avx2)
ZP_W16(ZP_DEF_SAD3_AVX2, _, avx2)
ZP_W16(ZP_DEF_SAD4_AVX2, _, avx2)
ZP_AC4(ZP_DEF_SATD_AVX2, _, avx2)
ZP_W16(ZP_DEF_AC, _, avx2)
ZP_SEA3(ZP_DEF_SEA, _, avx2)
ZP_DEF_SATD8(_, 8, 8, avx2)

uint64_t zarn_var_sums_16x16_avx2(const pixel *p, intptr_t stride)
{
    // The last argument is the row count. This is the one variance size defined at this level; the
    // others keep what lower levels installed.
    return zp_var_sums16_avx2(p, stride, 16);
}

ZP_W8(ZP_DEF_DVAR, _, avx2)
ZP_DEF_SSDI(avx2)
ZP_DEF_INTRA3(8x8c, avx2)
ZP_DEF_INTRA3(16x16, avx2)

/* Nine-mode intra searches. */
ZI9_DEF_8x8(avx2)

#endif
