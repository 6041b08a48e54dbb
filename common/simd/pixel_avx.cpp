/* pixel_avx.cpp: the AVX-level pixel members (8-bit samples); the XOP level installs them too. */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/pixel_x86.h"
#include "common/simd/pixel_intra9_x86.h"

ZP_W16(ZP_DEF_SAD3, _, avx)
ZP_W16(ZP_DEF_SAD4, _, avx)
ZP_ALL8(ZP_DEF_SATD, _, avx)
ZP_ALL7(ZP_DEF_SATD3, _, avx)
ZP_ALL7(ZP_DEF_SATD4, _, avx)
ZP_SEA3(ZP_DEF_SEA, _, avx)
ZP_AC4(ZP_DEF_AC, _, avx)
ZP_WIDE5(ZP_DEF_SSD, _, avx)
ZP_WIDE5(ZP_DEF_FGO, _, avx)
ZP_SEA3(ZP_DEF_SATD8_SIZES, _, avx)
ZP_DEF_SSDI(avx)
ZP_VAR3(ZP_DEF_VAR, _, avx)
ZP_DEF_SSIM_SUMS(avx)
ZP_DEF_SSIM_COMBINE(avx)

/* Intra 3-mode SATD cost of 8x16 chroma, composed. */
ZP_DEF_SATD_INTRA3_8x16C(avx)

/* Nine-mode intra searches. */
ZI9_DEF_4x4(avx)
ZI9_DEF_8x8(avx)

#endif
