/* mc_sse.cpp: the SSE-level motion-compensation members (8-bit samples). */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/mc_x86.h"
#include "common/simd/mc_x86_copy.h"
#include "common/simd/mc_x86_plane.h"

ZM_DEF_ZERO_ALIGNED(sse)


#endif
