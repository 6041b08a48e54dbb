/* intra_avx2.cpp: the AVX2-level intra prediction members (8-bit samples). */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/intra_x86.h"

ZI_DEFN(16x16_p, avx2)
ZI_DEFN(16x16_dc, avx2)
ZI_DEFN(16x16_dc_top, avx2)
ZI_DEFN(16x16_dc_left, avx2)
ZI_DEFN(chroma_8x8_p, avx2)
ZI_DEFN(chroma_8x16_p, avx2)

#endif
