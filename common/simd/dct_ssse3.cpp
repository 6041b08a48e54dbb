/* dct_ssse3.cpp: the SSSE3-level transform members (8-bit samples): differences by one multiply-add. */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/dct_x86.h"

ZT_DEF_FDCT4x4(ssse3)
ZT_DEF_FDCT8x8(ssse3)
ZT_DEF_FDCT16x16(ssse3)
ZT_DEF_FDCT8(ssse3)
ZT_DEF_IDCT8x8_DC(ssse3)
ZT_DEF_IDCT16x16_DC(ssse3)
ZT_DEF_FDCT8x16_DC(ssse3)
#endif
