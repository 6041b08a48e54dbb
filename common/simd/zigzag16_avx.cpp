/* zigzag16_avx.cpp: the AVX-level scan members for 32-bit coefficients. */
#include "common/common.h"
#if ZARN_HIGH_BIT_DEPTH
#include "common/simd/zigzag_x86.h"
#include "common/simd/zigzag_reorder_x86.h"

ZS_DEF_SPLIT(avx)
ZR_DEF_REORDER(field, 8x8, avx)
#endif
