/* quant_avx2.cpp: the AVX2-level quantisation members (8-bit builds). */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/quant_x86.h"
#include "common/simd/quant_flat_x86.h"
#include "common/simd/quant_lzcnt_x86.h"

ZQ_DEF_QUANT256(avx2)
ZQ_DEF_AVX2_EXTRA(avx2)
ZQ_DEF_DEQUANT256(avx2)
ZQ_DEF_DEQUANT_FLAT(avx2)
ZQZ_DEF_LAST64(avx2)
#endif
