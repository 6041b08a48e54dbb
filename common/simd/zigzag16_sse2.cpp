/* zigzag16_sse2.cpp: the SSE2-level scan members for 32-bit coefficients. */
#include "common/common.h"
#if ZARN_HIGH_BIT_DEPTH
#include "common/simd/zigzag_x86.h"
#include "common/simd/zigzag_reorder_x86.h"

ZS_DEF_SPLIT(sse2)
ZR_DEF_REORDER(frame, 8x8, sse2)
ZR_DEF_REORDER(frame, 4x4, sse2)
ZR_DEF_REORDER(field, 4x4, sse2)
#endif
