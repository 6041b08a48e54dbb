/* mc16_avx.cpp: the AVX-level motion-compensation members for 16-bit samples. */
#include "common/common.h"
#if ZARN_HIGH_BIT_DEPTH
#include "common/simd/mc_x86.h"
#include "common/simd/mc_x86_copy.h"
#include "common/simd/mc_x86_plane.h"

ZM_DEF_CHROMA(chroma_predict_avx)
ZM_DEF_LOWRES(avx)

ZM_DEF_STORE_INTERLEAVED(avx)
ZM_DEF_LOAD_SPLIT(avx)
ZM_DEF_MBTREE(avx)

ZM_DEF_SPLIT(avx)

#endif
