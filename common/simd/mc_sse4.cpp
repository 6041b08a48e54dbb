/* mc_sse4.cpp: the SSE4.1-level motion-compensation members (8-bit samples). */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/mc_x86.h"
#include "common/simd/mc_x86_copy.h"

ZM_DEF_INTEGRAL_H(sse4)

#endif
