/* quant_sse4.cpp: the SSE4.1-level quantisation members (8-bit builds): the SSSE3 bodies with the SSE4.1 zero test. */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/quant_x86.h"
#include "common/simd/quant_trim_x86.h"

ZQ_DEF_QUANT_8x8(sse4)
ZQ_DEF_QUANT_4x4(sse4)
ZQ_DEF_QUANT_4x4_DC(sse4)
ZQ_DEF_TRIM(sse4)
#endif
