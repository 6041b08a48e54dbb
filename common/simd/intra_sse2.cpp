/* intra_sse2.cpp: the SSE2-level intra prediction members (8-bit samples). */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/intra_x86.h"

ZI_DEFN(16x16_dc, sse2)
ZI_DEFN(16x16_dc_top, sse2)
ZI_DEFN(16x16_dc_left, sse2)
ZI_DEFN(16x16_p, sse2)
ZI_DEFN(chroma_8x8_p, sse2)
ZI_DEFN(chroma_8x16_p, sse2)
ZI_DEF8(ddl, sse2)
ZI_DEF8(vl, sse2)
ZI_DEF8(vr, sse2)
ZI_DEF8(ddr, sse2)
ZI_DEF8(hd, sse2)
ZI_DEF8(hu, sse2)

#endif
