/* quant_sse2.cpp: the SSE2-level quantisation members (8-bit builds). */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/quant_x86.h"
#include "common/simd/quant_flat_x86.h"
#include "common/simd/quant_lzcnt_x86.h"
#include "common/simd/quant_trim_x86.h"

// Instantiates the shared header bodies with the sse2 suffix; the set must match the rows of the
// 8-bit ZARN_QUANT_MEMBERS_SSE2, which has no 2x2 DC quantiser.
ZQ_DEF_QUANT_8x8(sse2)
ZQ_DEF_QUANT_4x4(sse2)
ZQ_DEF_QUANT_4x4x4(sse2)
ZQ_DEF_QUANT_4x4_DC(sse2)
ZQ_DEF_DEQUANT(sse2)
ZQ_DEF_DENOISE(sse2)
ZQ_DEF_DECIMATE(sse2)
ZQ_DEF_LAST(sse2)
ZQ_DEF_TRIM(sse2)
ZQ_DEF_DEQUANT_FLAT(sse2)
ZQZ_DEF_BLOCK(sse2)
ZQZ_DEF_LAST64(sse2)
#endif
