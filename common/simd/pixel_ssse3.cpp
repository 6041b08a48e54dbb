/* pixel_ssse3.cpp: the SSSE3-level pixel members (8-bit samples), and the forms installed on processors with the SlowAtom trait. */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/pixel_x86.h"
#include "common/simd/pixel_intra9_x86.h"

ZP_AC4(ZP_DEF_AC, _, ssse3)
ZP_SEA3(ZP_DEF_SEA, _, ssse3)
ZP_ALL8(ZP_DEF_SATD, _, ssse3)
ZP_ALL7(ZP_DEF_SATD3, _, ssse3)
ZP_ALL7(ZP_DEF_SATD4, _, ssse3)
ZP_SEA3(ZP_DEF_SATD8_SIZES, _, ssse3)
ZP_ALL8(ZP_DEF_SSD, _, ssse3)
ZP_ALL8(ZP_DEF_FGO, _, ssse3)
ZP_W8(ZP_DEF_DVAR, _, ssse3)
ZP_DEF_DC_DIFF(ssse3)
ZP_W16(ZP_DEF_SAD3, _, ssse3)
ZP_WIDE5(ZP_DEF_SAD4, _, ssse3)
ZP_NOT4x4_8(ZP_DEF_SATD, _, ssse3_atom)
ZP_NOT4x4_7(ZP_DEF_SATD3, _, ssse3_atom)
ZP_NOT4x4_7(ZP_DEF_SATD4, _, ssse3_atom)
ZP_SEA3(ZP_DEF_SATD8_SIZES, _, ssse3_atom)
ZP_AC4(ZP_DEF_AC, _, ssse3_atom)

/* Cache64 members: rows rebuilt from aligned loads by byte shuffles. */
ZP_DEF_SAD_CACHE(16, 16, ssse3, 64, 1)
ZP_DEF_SAD_CACHE(16, 8, ssse3, 64, 1)
ZP_DEF_MULTI_CACHE(16, 16, ssse3, 64, 1)
ZP_DEF_MULTI_CACHE(16, 8, ssse3, 64, 1)

ZP_DEF_INTRA3(8x8c, ssse3)
ZP_DEF_INTRA3(16x16, ssse3)

/* Intra 3-mode SATD costs: predictions in registers, the 8x16 chroma one composed. */
ZP_DEF_SATD_INTRA3(16x16, ssse3)
ZP_DEF_SATD_INTRA3(8x8c, ssse3)
ZP_DEF_SATD_INTRA3_8x16C(ssse3)

/* Nine-mode intra searches. */
ZI9_DEF_4x4(ssse3)
ZI9_DEF_8x8(ssse3)

#endif
