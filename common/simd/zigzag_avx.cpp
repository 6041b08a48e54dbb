/* zigzag_avx.cpp: the AVX-level scan members (8-bit builds). */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/zigzag_x86.h"

ZS_DEF_REORDER_4x4_FRAME(avx)
ZS_DEF_SUB_SCAN(avx)
ZS_DEF_SPLIT(avx)
#endif
