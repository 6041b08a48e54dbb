/* zigzag16_avx.cpp: the AVX-level scan members for 32-bit coefficients. */
#include "common/common.h"
#if ZARN_HIGH_BIT_DEPTH
#include "common/simd/zigzag_x86.h"

ZS_DEF_SPLIT(avx)
#endif
