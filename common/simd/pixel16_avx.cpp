/* pixel16_avx.cpp: the AVX-level pixel members for 16-bit samples; the XOP level installs them too. */
#include "common/common.h"
#if ZARN_HIGH_BIT_DEPTH
#include "common/simd/pixel_x86.h"

ZP_NOT4x4_8(ZP_DEF_SATD, _, avx)
ZP_SEA3(ZP_DEF_SATD8_SIZES, _, avx)
ZP_AC4(ZP_DEF_AC, _, avx)
ZP_DEF_INTRA3(4x4, avx)

#endif
