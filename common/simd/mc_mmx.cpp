/* mc_mmx.cpp: the MMX-level motion-compensation members (8-bit samples), on
 * 64-bit pieces of data where their rows allow it. */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#define ZM_NARROW 1
#include "common/simd/mc_x86.h"
#include "common/simd/mc_x86_copy.h"
#include "common/simd/mc_x86_plane.h"

ZM_DEF_LOAD_SPLIT(mmx)
ZM_DEF_INTEGRAL_4V(mmx)
ZM_DEF_ZERO_ALIGNED(mmx)

ZM_DEF_SPLIT(mmx)

#endif
