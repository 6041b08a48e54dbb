/* dct_mmx.cpp: the MMX-level transform members (8-bit samples), written with
 * SSE2 operations on XMM registers: the 4x4 bodies on 64-bit halves, the 8-wide
 * ones on whole rows. They need no alignment of any buffer. */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/dct_x86.h"

ZT_DEF_FDCT4x4(mmx)
ZT_DEF_IDCT4x4(mmx)
ZT_DEF_FDCT8x8(mmx)
ZT_DEF_IDCT8x8(mmx)
ZT_DEF_FDCT16x16(mmx)
ZT_DEF_IDCT16x16(mmx)
ZT_DEF_FDCT8(mmx)
ZT_DEF_IDCT8(mmx)
ZT_DEF_FDCT8x8_DC(mmx)
ZT_DEF_IHADAMARD(mmx)
#endif
