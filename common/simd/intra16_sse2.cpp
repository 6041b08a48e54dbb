/* intra16_sse2.cpp: the SSE2-level intra prediction members for 16-bit samples. */
#include "common/common.h"
#if ZARN_HIGH_BIT_DEPTH
#include "common/simd/intra_x86.h"

// Instantiates the SSE2 predictors for 16-bit samples, which the table init installs as the
// baseline before AVX and AVX2 replace some of them. Chroma vertical and 4x4 vertical and
// horizontal have no member here, so those slots keep their earlier entries.
ZH_DEF(16x16_v, sse2)
ZH_DEF(16x16_h, sse2)
ZH_DEF(16x16_dc, sse2)
ZH_DEF(16x16_dc_top, sse2)
ZH_DEF(16x16_dc_left, sse2)
ZH_DEF(16x16_p, sse2)
ZH_DEF(chroma_8x8_p, sse2)
ZH_DEF(chroma_8x16_p, sse2)
ZH_DEF(chroma_8x8_h, sse2)
ZH_DEF(chroma_8x8_dc, sse2)
ZH_DEF(chroma_8x8_dc_top, sse2)
ZH_DEF(chroma_8x16_h, sse2)
ZH_DEF(chroma_8x16_dc, sse2)
ZH_DEF(chroma_8x16_dc_top, sse2)
ZH_DEF8(v, sse2)
ZH_DEF8(h, sse2)
ZH_DEF8(dc, sse2)
ZH_DEF8(dc_left, sse2)
ZH_DEF8(dc_top, sse2)
ZH_DEF8(ddl, sse2)
ZH_DEF8(ddr, sse2)
ZH_DEF8(vl, sse2)
ZH_DEF8(vr, sse2)
ZH_DEF8(hd, sse2)
ZH_DEF8(hu, sse2)
ZH_DEF(4x4_dc, sse2)
ZH_DEF(4x4_ddl, sse2)
ZH_DEF(4x4_ddr, sse2)
ZH_DEF(4x4_vl, sse2)
ZH_DEF(4x4_vr, sse2)
ZH_DEF(4x4_hd, sse2)
ZH_DEF(4x4_hu, sse2)

#endif
