/* dct16_avx.cpp: the AVX-level transform members for 16-bit samples. */
#include "common/common.h"
#if ZARN_HIGH_BIT_DEPTH
#include "common/simd/dct16_x86.h"

ZH_DEF_IDCT4(avx)
ZH_DEF_IDCT8(avx)
ZH_DEF_IDCT_DC(avx)
ZH_DEF_FDCT8x16_DC(avx)
#endif
