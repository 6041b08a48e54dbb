/* intra_sse.cpp: the SSE-level intra prediction members (8-bit samples). */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/intra_x86.h"

ZI_DEFN(16x16_v, sse)

#endif
