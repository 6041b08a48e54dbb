/* deblock_ssse3.cpp: the SSSE3-level deblocking member (8-bit samples): the strength. */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/deblock_x86.h"

ZD_DEF_STRENGTH(ssse3)

#endif
