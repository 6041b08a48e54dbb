/* intra_mmx2.cpp: the MMX2-level intra prediction members (8-bit samples). */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/intra_x86.h"

// Wraps the shared inline bodies in exported MMX2-level functions for 8-bit samples. The init
// walks install them as the first level for most slots, and higher levels then overwrite some.
// Others, such as 8x8 vertical, horizontal and DC, remain in use even on AVX2 processors.
ZI_DEFN(16x16_v, mmx2)
ZI_DEFN(16x16_h, mmx2)
ZI_DEFN(16x16_dc, mmx2)
ZI_DEFN(16x16_p, mmx2)
ZI_DEFN(16x16_dc_left, mmx2)
ZI_DEFN(16x16_dc_top, mmx2)
ZI_DEFN(chroma_8x8_dc_top, mmx2)
ZI_DEFN(chroma_8x8_h, mmx2)
ZI_DEFN(chroma_8x8_p, mmx2)
ZI_DEFN(chroma_8x8_dc, mmx2)
ZI_DEFN(chroma_8x16_dc_top, mmx2)
ZI_DEFN(chroma_8x16_dc, mmx2)
ZI_DEFN(chroma_8x16_h, mmx2)
ZI_DEFN(chroma_8x16_p, mmx2)
ZI_DEF8(v, mmx2)
ZI_DEF8(h, mmx2)
ZI_DEF8(dc, mmx2)
ZI_DEF8(dc_top, mmx2)
ZI_DEF8(dc_left, mmx2)
ZI_DEF8(hd, mmx2)
ZI_DEF8(vl, mmx2)
ZI_DEF8(ddl, mmx2)
ZI_DEF8(ddr, mmx2)
ZI_DEF8(vr, mmx2)
ZI_DEF8(hu, mmx2)
/* The top-right part only when asked for. */
ZI_DEF_EDGE(mmx2, 0)
ZI_DEFN(4x4_dc, mmx2)
ZI_DEFN(4x4_ddl, mmx2)
ZI_DEFN(4x4_ddr, mmx2)
ZI_DEFN(4x4_vl, mmx2)
ZI_DEFN(4x4_hd, mmx2)
ZI_DEFN(4x4_hu, mmx2)
ZI_DEFN(4x4_vr, mmx2)

#endif
