/* intra16_avx.cpp: the AVX-level intra prediction members for 16-bit samples. */
#include "common/common.h"
#if ZARN_HIGH_BIT_DEPTH
#include "common/simd/intra_x86.h"

ZI_DEF(16x16_p, avx)
ZI_DEF(chroma_8x8_p, avx)
ZI_DEF(chroma_8x16_p, avx)
ZI_DEF8(ddl, avx)
ZI_DEF8(ddr, avx)
ZI_DEF8(vl, avx)
ZI_DEF8(vr, avx)
ZI_DEF8(hd, avx)
ZI_DEF8(hu, avx)

#endif
