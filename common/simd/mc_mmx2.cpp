/* mc_mmx2.cpp: the MMX2-level motion-compensation members (8-bit samples), on
 * 32- and 64-bit pieces of data. The Cache32 and Cache64 names are the same
 * bodies: their rows never load across more than one 8-byte piece per sample
 * group, so no cache-line split path is needed. */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#define ZM_NARROW 1
#include "common/simd/mc_x86.h"
#include "common/simd/mc_x86_copy.h"
#include "common/simd/mc_x86_plane.h"

ZM_DEF_LUMA(mmx2)
ZM_DEF_LUMA_REF(mmx2)
ZM_DEF_LUMA(mmx2_cache32)
ZM_DEF_LUMA_REF(mmx2_cache32)
ZM_DEF_LUMA(mmx2_cache64)
ZM_DEF_LUMA_REF(mmx2_cache64)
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
