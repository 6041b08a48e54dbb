/* pixel_mmx.cpp: the MMX-level pixel members (8-bit samples), on 32- and 64-bit pieces of data. */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#define ZP_NARROW 1
#include "common/simd/pixel_x86.h"

ZP_ALL8(ZP_DEF_SSD, _, mmx)
ZP_ALL8(ZP_DEF_FGO, _, mmx)

#endif
