/* quant16_sse2.cpp: the SSE2-level quantisation members for 32-bit coefficients. */
#include "common/common.h"
#if ZARN_HIGH_BIT_DEPTH
#include "common/simd/quant_x86.h"

ZQ_DEF_QUANT_8x8(sse2)
ZQ_DEF_QUANT_4x4(sse2)
ZQ_DEF_QUANT_4x4x4(sse2)
ZQ_DEF_QUANT_4x4_DC(sse2)
ZQ_DEF_QUANT_2x2_DC(sse2)
ZQ_DEF_DECIMATE(sse2)
ZQ_DEF_LAST(sse2)
#endif
