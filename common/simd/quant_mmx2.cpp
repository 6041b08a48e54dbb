/* quant_mmx2.cpp: the MMX2-level quantisation members (8-bit builds), on 64-bit pieces of data. */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#define ZQ_NARROW 1
#include "common/simd/quant_x86.h"
#include "common/simd/quant_lzcnt_x86.h"

ZQ_DEF_QUANT_2x2_DC(mmx2)
ZQ_DEF_QUANT_4x4(mmx2)
ZQ_DEF_QUANT_8x8(mmx2)
ZQ_DEF_QUANT_4x4_DC(mmx2)
/* The mask-based members read their block in 128-bit pieces within its own bytes. */
ZQ_DEF_DECIMATE(mmx2)
ZQ_DEF_LAST(mmx2)
ZQZ_DEF_SHORT(mmx2)
#endif
