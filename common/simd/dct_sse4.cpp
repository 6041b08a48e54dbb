/* dct_sse4.cpp: the SSE4.1-level transform members (8-bit samples). */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/dct_x86.h"

ZT_DEF_IDCT4x4(sse4)
#endif
