/* quant_ssse3.cpp: the SSSE3-level quantisation members (8-bit builds). */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/quant_x86.h"
#include "common/simd/quant_trim_x86.h"

// Instantiates the shared bodies for the 8-bit ZARN_QUANT_MEMBERS_SSSE3 rows; with __SSSE3__
// defined, zq_abs16 uses _mm_abs_epi16.
ZQ_DEF_QUANT_8x8(ssse3)
ZQ_DEF_QUANT_4x4(ssse3)
ZQ_DEF_QUANT_4x4x4(ssse3)
ZQ_DEF_QUANT_4x4_DC(ssse3)
ZQ_DEF_QUANT_2x2_DC(ssse3)
ZQ_DEF_DENOISE(ssse3)
ZQ_DEF_DECIMATE(ssse3)
ZQ_DEF_TRIM(ssse3)
#endif
