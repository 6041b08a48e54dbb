/* deblock_avx.cpp: the AVX-level deblocking members (8-bit samples): the SSE2
 * bodies in the three-operand encoding. */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/deblock_x86.h"

ZD_DEF_FILTERS(avx)
ZD_DEF_ALIGNED_FILTERS(avx)
ZD_DEF_STRENGTH(avx)

#endif
