/* dct_mmx2.cpp: the MMX2-level transform members (8-bit samples): the DC-only
 * adds, on 64-bit pieces of the rows (8x8) or the 128-bit rows of the 16x16 area. */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/dct_x86.h"

ZT_DEF_IDCT8x8_DC(mmx2)
ZT_DEF_IDCT16x16_DC(mmx2)
ZT_DEF_HADAMARD(mmx2)
#endif
