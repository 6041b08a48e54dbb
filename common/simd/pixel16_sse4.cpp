/* pixel16_sse4.cpp: the SSE4.1-level pixel members for 16-bit samples. */
#include "common/common.h"
#if ZARN_HIGH_BIT_DEPTH
#include "common/simd/pixel_x86.h"

ZP_NOT4x4_8(ZP_DEF_SATD, _, sse4)
ZP_SEA3(ZP_DEF_SATD8_SIZES, _, sse4)
ZP_AC4(ZP_DEF_AC, _, sse4)

#endif
