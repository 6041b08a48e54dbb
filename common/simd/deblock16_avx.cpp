/* deblock16_avx.cpp: the AVX-level deblocking members for 16-bit samples. */
#include "common/common.h"
#if ZARN_HIGH_BIT_DEPTH
#include "common/simd/deblock_x86.h"

ZD_DEF_FILTERS(avx)
ZD_DEF_ALIGNED_FILTERS(avx)
ZD_DEF_INTER(chroma_mbaff_420, avx)
ZD_DEF_INTRA(chroma_intra_mbaff_420, avx)
ZD_DEF_STRENGTH(avx)

#endif
