/* quant16_avx2.cpp: the AVX2-level quantisation members for 32-bit coefficients. */
#include "common/common.h"
#if ZARN_HIGH_BIT_DEPTH
#include "common/simd/quant_x86.h"

ZQ_DEF_QUANT256(avx2)
ZQ_DEF_DEQUANT256(avx2)
#endif
