/* intra_ssse3.cpp: the SSSE3-level intra prediction members (8-bit samples). */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/intra_x86.h"

ZI_DEFN(16x16_h, ssse3)
ZI_DEFN(16x16_p, ssse3)
ZI_DEFN(chroma_8x8_h, ssse3)
ZI_DEFN(chroma_8x8_p, ssse3)
ZI_DEFN(chroma_8x16_h, ssse3)
ZI_DEF8(ddl, ssse3)
ZI_DEF8(vr, ssse3)
ZI_DEF8(hu, ssse3)
/* The top-right part with every top request. */
ZI_DEF_EDGE(ssse3, 1)
ZI_DEFN(4x4_ddr, ssse3)
ZI_DEFN(4x4_vr, ssse3)
ZI_DEFN(4x4_hd, ssse3)
/* Cache64: the same member; it reads the left column sample by sample already. */
ZI_DEF(4x4_vr, zi_4x4_vr, ssse3_cache64)

#endif
