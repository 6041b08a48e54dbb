/* zigzag_mmx2.cpp: the MMX2-level scan members (8-bit builds), written with SSE2 operations: the 8x8 reorders and the field 4x4 reorder. */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/zigzag_reorder_x86.h"

ZR_DEF_REORDER(frame, 8x8, mmx2)
ZR_DEF_REORDER(field, 8x8, mmx2)
ZR_DEF_REORDER(field, 4x4, mmx2)
#endif
