/* quant_avx.cpp: the AVX-level quantisation members (8-bit builds): the 128-bit
 * bodies with the 32-bit multiply of SSE4.1, in three-operand form. */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/quant_x86.h"
#include "common/simd/quant_trim_x86.h"

ZQ_DEF_DEQUANT(avx)
ZQ_DEF_DENOISE(avx)
ZQ_DEF_TRIM(avx)
#endif
