/* mc16_sse2.cpp: the SSE2-level motion-compensation members for 16-bit samples. */
#include "common/common.h"
#if ZARN_HIGH_BIT_DEPTH
#include "common/simd/mc_x86.h"

ZM_DEF_CHROMA(chroma_predict_sse2)
ZM_DEF_LOWRES(sse2)
ZM_AVG_WIDE(ZM_DEF_AVG_X, _, sse2)

#endif
