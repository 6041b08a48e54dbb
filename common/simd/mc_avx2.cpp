/* mc_avx2.cpp: the AVX2-level motion-compensation members (8-bit samples). */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/mc_x86.h"
#include "common/simd/mc_x86_copy.h"
#include "common/simd/mc_x86_plane.h"

// Only the reference half of the luma pair is built here; stage_avx2 sets luma_reference alone, so
// luma_predict keeps the glue of an earlier stage.
ZM_DEF_LUMA_REF(avx2)
ZM_DEF_CHROMA(chroma_predict_avx2)
ZM_DEF_HPEL(avx2)
ZM_DEF_LOWRES(avx2)
ZM_AVG_16(ZM_DEF_AVG_X, _, avx2)

ZM_DEF_INTEGRAL_H(avx2)
ZM_DEF_INTEGRAL_4V(avx2)
ZM_DEF_WEIGHTS(avx2)
ZM_DEF_MBTREE(avx2)

ZM_DEF_SWAP_PAIRS(avx2)

#endif
