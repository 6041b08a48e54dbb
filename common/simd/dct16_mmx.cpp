/* dct16_mmx.cpp: the MMX-level transform members for 16-bit samples, written with SSE2 operations on 32-bit lanes. */
#include "common/common.h"
#if ZARN_HIGH_BIT_DEPTH
#include "common/simd/dct16_x86.h"

ZT_DEF_FDCT4(mmx)
#endif
