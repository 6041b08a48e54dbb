/* intra16_avx2.cpp: the AVX2-level intra prediction members for 16-bit samples. */
#include "common/common.h"
#if ZARN_HIGH_BIT_DEPTH
#include "common/simd/intra_x86.h"

ZI_DEF(16x16_p, avx2)
ZI_DEF(chroma_8x8_p, avx2)
ZI_DEF(chroma_8x16_p, avx2)

#endif
