/* intra_mmx.cpp: the MMX-level intra prediction members (8-bit samples), on 64-bit rows. */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/intra_x86.h"

ZI_DEFN(chroma_8x8_v, mmx)
ZI_DEFN(chroma_8x16_v, mmx)

#endif
