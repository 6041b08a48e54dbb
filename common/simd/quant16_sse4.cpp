/* quant16_sse4.cpp: the SSE4.1-level quantisation members for 32-bit coefficients. */
#include "common/common.h"
#if ZARN_HIGH_BIT_DEPTH
#include "common/simd/quant_x86.h"

ZQ_DEF_DEQUANT(sse4)
#endif
