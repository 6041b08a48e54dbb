/* mc16_sse2.cpp: the SSE2-level motion-compensation members for 16-bit samples;
 * the luma glue and the half-pel filter are the SSE2Fast members (16-byte
 * pieces: 16-wide averages and copies, eight centre and horizontal samples a
 * step, the centre sums in 32-bit lanes). */
#include "common/common.h"
#if ZARN_HIGH_BIT_DEPTH
#include "common/simd/mc_x86.h"
#include "common/simd/mc_x86_copy.h"
#include "common/simd/mc_x86_plane.h"

ZM_DEF_LUMA(sse2)
ZM_DEF_LUMA_REF(sse2)
ZM_DEF_HPEL(sse2)
ZM_DEF_CHROMA(chroma_predict_sse2)
ZM_DEF_LOWRES(sse2)
ZM_AVG_WIDE(ZM_DEF_AVG_X, _, sse2)

ZM_DEF_STORE_INTERLEAVED(sse2)
ZM_DEF_LOAD_SPLIT(sse2)
ZM_DEF_INTEGRAL_4V(sse2)
ZM_DEF_WEIGHTS(sse2)
ZM_DEF_OFFSETS(sse2)
ZM_DEF_MBTREE(sse2)

ZM_DEF_SPLIT(sse2)

#endif
