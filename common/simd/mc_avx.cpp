/* mc_avx.cpp: the AVX-level motion-compensation members (8-bit samples): the
 * SSSE3 bodies in VEX encoding. */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/mc_x86.h"
#include "common/simd/mc_x86_copy.h"
#include "common/simd/mc_x86_plane.h"

ZM_DEF_CHROMA(chroma_predict_avx)
ZM_DEF_HPEL(avx)
ZM_DEF_LOWRES(avx)

ZM_DEF_ZERO_ALIGNED(avx)
ZM_DEF_INTEGRAL_8H(avx)
ZM_DEF_MBTREE(avx)


#endif
