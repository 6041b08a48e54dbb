/* pixel_sse4.cpp: the SSE4.1-level pixel members (8-bit samples). */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/pixel_x86.h"
#include "common/simd/pixel_intra9_x86.h"

ZP_ALL8(ZP_DEF_SATD, _, sse4)
ZP_ALL7(ZP_DEF_SATD3, _, sse4)
ZP_ALL7(ZP_DEF_SATD4, _, sse4)
ZP_AC4(ZP_DEF_AC, _, sse4)
ZP_SEA3(ZP_DEF_SATD8_SIZES, _, sse4)

/* Intra 3-mode SATD cost of 8x16 chroma, composed. */
ZP_DEF_SATD_INTRA3_8x16C(sse4)

/* Nine-mode intra searches. */
ZI9_DEF_4x4(sse4)
ZI9_DEF_8x8(sse4)

#endif
