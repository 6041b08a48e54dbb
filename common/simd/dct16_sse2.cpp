/* dct16_sse2.cpp: the SSE2-level transform members for 16-bit samples. */
#include "common/common.h"
#if ZARN_HIGH_BIT_DEPTH
#include "common/simd/dct16_x86.h"

ZT_DEF_IDCT4(sse2)
ZT_DEF_IDCT8(sse2)
ZT_DEF_IDCT_DC(sse2)
ZT_DEF_FDCT8x8_DC(sse2)
ZT_DEF_FDCT8x16_DC(sse2)
#endif
