/* mc16_avx2.cpp: the AVX2-level motion-compensation members for 16-bit samples. */
#include "common/common.h"
#if ZARN_HIGH_BIT_DEPTH
#include "common/simd/mc_x86.h"
#include "common/simd/mc_x86_copy.h"
#include "common/simd/mc_x86_plane.h"

ZM_DEF_LUMA(avx2)
ZM_DEF_LUMA_REF(avx2)

ZM_DEF_MBTREE(avx2)

ZM_DEF_SWAP_PAIRS(avx2)

#endif
