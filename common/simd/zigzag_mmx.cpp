/* zigzag_mmx.cpp: the MMX-level scan members (8-bit builds), written with SSE2 operations: the CAVLC split. */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/zigzag_x86.h"
#include "common/simd/zigzag_reorder_x86.h"

ZS_DEF_SPLIT(mmx)
ZR_DEF_REORDER(frame, 4x4, mmx)
#endif
