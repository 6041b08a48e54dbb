/* mc_sse2.cpp: the SSE2-level motion-compensation members (8-bit samples). The
 * Cache64 luma glue averages with the 64-byte-line split members; the SSE2Slow
 * half-pel filter is the same body as the plain one. */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/mc_x86.h"
#include "common/simd/mc_x86_copy.h"
#include "common/simd/mc_x86_plane.h"

ZM_DEF_LUMA(sse2)
ZM_DEF_LUMA_REF(sse2)
ZM_DEF_LUMA_TABLE(sse2_cache64, ZA_CACHE64_SSE2)
ZM_DEF_LUMA_REF_TABLE(sse2_cache64, ZA_CACHE64_SSE2)
ZM_DEF_CHROMA(chroma_predict_sse2)
ZM_DEF_HPEL(sse2)
ZM_DEF_HPEL(sse2_sse2slow)
ZM_DEF_LOWRES(sse2)
ZM_AVG_WIDE(ZM_DEF_AVG_X, _, sse2)

ZM_DEF_STORE_INTERLEAVED(sse2)
ZM_DEF_LOAD_SPLIT(sse2)
ZM_DEF_INTEGRAL_4V(sse2)
ZM_DEF_MBTREE(sse2)
ZM_DEF_WEIGHTS(sse2)
ZM_DEF_OFFSETS(sse2)

ZM_DEF_SPLIT(sse2)
ZM_DEF_SPLIT_RGB(sse2)

#endif
