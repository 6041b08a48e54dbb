/* dct_sse2.cpp: the SSE2-level transform members (8-bit samples). */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/dct_x86.h"

ZT_DEF_FDCT8x8(sse2)
ZT_DEF_IDCT8x8(sse2)
ZT_DEF_FDCT16x16(sse2)
ZT_DEF_IDCT16x16(sse2)
ZT_DEF_FDCT8(sse2)
ZT_DEF_IDCT8(sse2)
ZT_DEF_IDCT16x16_DC(sse2)
ZT_DEF_FDCT8x8_DC(sse2)
ZT_DEF_FDCT8x16_DC(sse2)
#endif
