/* deblock_mmx2.cpp: the MMX2-level deblocking members (8-bit samples), four lines of
 * 16-bit lanes per step. The strength is the SSE2 body: every x86-64 processor
 * has SSE2, so only a capability word without it reaches this member. */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#define ZD_NARROW 1
#include "common/simd/deblock_x86.h"

ZD_DEF_FILTERS(mmx2)
ZD_DEF_ALIGNED_FILTERS(mmx2)
ZD_DEF_INTER(chroma_mbaff_420, mmx2)
ZD_DEF_INTRA(chroma_intra_mbaff_420, mmx2)
ZD_DEF_STRENGTH(mmx2)

#endif
