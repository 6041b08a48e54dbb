/* zigzag16_sse4.cpp: the SSE4.1-level scan members for 32-bit coefficients: the field 8x8 reorder. */
#include "common/common.h"
#if ZARN_HIGH_BIT_DEPTH
#include "common/simd/zigzag_reorder_x86.h"

ZR_DEF_REORDER(field, 8x8, sse4)
#endif
