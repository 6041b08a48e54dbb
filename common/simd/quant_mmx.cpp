/* quant_mmx.cpp: the MMX-level quantisation members (8-bit builds), written with
 * SSE2 operations on XMM registers: the dequantisers and noise reduction. */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/quant_x86.h"
#include "common/simd/quant_flat_x86.h"

ZQ_DEF_DEQUANT(mmx)
ZQ_DEF_DENOISE(mmx)
ZQ_DEF_DEQUANT_FLAT(mmx)
#endif
