/* dct16_avx.cpp: the AVX-level transform members for 16-bit samples. */
#include "common/common.h"
#if ZARN_HIGH_BIT_DEPTH
#include "common/simd/dct16_x86.h"

ZT_DEF_IDCT4(avx)
ZT_DEF_IDCT8(avx)
ZT_DEF_IDCT_DC(avx)
ZT_DEF_FDCT8x16_DC(avx)
#endif
