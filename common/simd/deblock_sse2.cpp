/* deblock_sse2.cpp: the SSE2-level deblocking members (8-bit samples). */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/deblock_x86.h"

ZD_DEF_FILTERS(sse2)
ZD_DEF_ALIGNED_FILTERS(sse2)
ZD_DEF_INTER(chroma_mbaff_420, sse2)
ZD_DEF_STRENGTH(sse2)

#endif
