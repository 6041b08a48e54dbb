/* mc16_mmx.cpp: the MMX-level motion-compensation members for 16-bit samples. */
#include "common/common.h"
#if ZARN_HIGH_BIT_DEPTH
#define ZM_NARROW 1
#include "common/simd/mc_x86.h"
#include "common/simd/mc_x86_copy.h"

ZM_DEF_LOAD_SPLIT(mmx)

#endif
