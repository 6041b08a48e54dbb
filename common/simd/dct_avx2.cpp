/* dct_avx2.cpp: the AVX2-level transform members (8-bit samples). */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/dct_x86.h"

ZT_DEF_AVX2_AREAS(avx2)
ZT_DEF_IDCT16x16_DC(avx2)
#endif
