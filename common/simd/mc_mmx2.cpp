/* mc_mmx2.cpp: the MMX2-level motion-compensation members (8-bit samples), on
 * 32- and 64-bit pieces of data. The Cache32 and Cache64 luma glue average with
 * the split members of their line size (an unaligned 8-byte load straddles a
 * line at offsets 25-31 or 57-63); the Cache32 lowres_core is the plain body. */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#define ZM_NARROW 1
#include "common/simd/mc_x86.h"
#include "common/simd/mc_x86_copy.h"
#include "common/simd/mc_x86_plane.h"

ZM_DEF_LUMA(mmx2)
ZM_DEF_LUMA_REF(mmx2)
ZM_DEF_LUMA_TABLE(mmx2_cache32, ZA_CACHE32_MMX2)
ZM_DEF_LUMA_REF_TABLE(mmx2_cache32, ZA_CACHE32_MMX2)
ZM_DEF_LUMA_TABLE(mmx2_cache64, ZA_CACHE64_MMX2)
ZM_DEF_LUMA_REF_TABLE(mmx2_cache64, ZA_CACHE64_MMX2)
ZM_DEF_CHROMA(chroma_predict_mmx2)
ZM_DEF_HPEL(mmx2)
ZM_DEF_LOWRES(mmx2)
ZM_DEF_LOWRES(mmx2_cache32)
ZM_AVG_WIDE(ZM_DEF_AVG_X, _, mmx2)
ZM_AVG_NARROW(ZM_DEF_AVG_X, _, mmx2)

ZM_DEF_STORE_INTERLEAVED(mmx2)
ZM_DEF_PREFETCH(mmx2)
ZM_DEF_WEIGHTS(mmx2)
ZM_DEF_OFFSETS(mmx2)


#endif
