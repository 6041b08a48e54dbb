/* zigzag_ssse3.cpp: the SSSE3-level scan members (8-bit builds). */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/zigzag_x86.h"

ZS_DEF_REORDER_4x4_FRAME(ssse3)
ZS_DEF_REORDER_8x8_FRAME(ssse3)
ZS_DEF_SUB_SCAN(ssse3)
ZS_DEF_SUB_SCAN_AC(ssse3)
#endif
