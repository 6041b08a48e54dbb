/* mc16_ssse3.cpp: the SSSE3-level motion-compensation members for 16-bit samples. */
#include "common/common.h"
#if ZARN_HIGH_BIT_DEPTH
#include "common/simd/mc_x86.h"
#include "common/simd/mc_x86_copy.h"
#include "common/simd/mc_x86_plane.h"

ZM_DEF_LOWRES(ssse3)

ZM_DEF_INTEGRAL_4V(ssse3)

ZM_DEF_SWAP_PAIRS(ssse3)

#endif
