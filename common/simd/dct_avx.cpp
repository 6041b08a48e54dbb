/* dct_avx.cpp: the AVX-level transform members (8-bit samples): the 128-bit bodies in three-operand form. */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/dct_x86.h"

ZT_DEF_IDCT4x4(avx)
ZT_DEF_FDCT8x8(avx)
ZT_DEF_IDCT8x8(avx)
ZT_DEF_FDCT16x16(avx)
ZT_DEF_IDCT16x16(avx)
ZT_DEF_FDCT8(avx)
ZT_DEF_IDCT8(avx)
ZT_DEF_IDCT16x16_DC(avx)
#endif
