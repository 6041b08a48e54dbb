/* pixel16_ssse3.cpp: the SSSE3-level pixel members for 16-bit samples. */
#include "common/common.h"
#if ZARN_HIGH_BIT_DEPTH
#include "common/simd/pixel_x86.h"

// The AVX level block puts the wide SADs defined here into its aligned slots, so they must keep
// accepting any b.
ZP_ALL7(ZP_DEF_SAD, _, ssse3)
ZP_AC4(ZP_DEF_SADA, _, ssse3)
ZP_DEF_VSAD(ssse3)
ZP_ALL7(ZP_DEF_SAD3, _, ssse3)
ZP_ALL7(ZP_DEF_SAD4, _, ssse3)
ZP_NOT4x4_8(ZP_DEF_SATD, _, ssse3)
ZP_SEA3(ZP_DEF_SATD8_SIZES, _, ssse3)
ZP_AC4(ZP_DEF_AC, _, ssse3)
ZP_DEF_INTRA3(4x4, ssse3)
ZP_DEF_INTRA3_8x8(ssse3)

#endif
