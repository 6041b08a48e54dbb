/* pixel_sse2.cpp: the SSE2-level pixel members (8-bit samples). */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/pixel_x86.h"

ZP_WIDE5(ZP_DEF_SSD, _, sse2)
ZP_WIDE5(ZP_DEF_FGO, _, sse2)
ZP_VAR3(ZP_DEF_VAR, _, sse2)
ZP_DEF_SSDI(sse2)
ZP_DEF_SSIM_SUMS(sse2)
ZP_DEF_SSIM_COMBINE(sse2)
ZP_SEA3(ZP_DEF_SATD8_SIZES, _, sse2)
ZP_W8(ZP_DEF_DVAR, _, sse2)
ZP_DEF_DC_DIFF(sse2)
ZP_W16(ZP_DEF_SAD3, _, sse2)
ZP_W16(ZP_DEF_SAD4, _, sse2)
ZP_NOT4x4_8(ZP_DEF_SATD, _, sse2)
ZP_NOT4x4_7(ZP_DEF_SATD3, _, sse2)
ZP_NOT4x4_7(ZP_DEF_SATD4, _, sse2)
ZP_AC4(ZP_DEF_AC, _, sse2)
ZP_SEA3(ZP_DEF_SEA, _, sse2)
ZP_W8_3(ZP_DEF_SAD3, _, sse2)
ZP_W8_3(ZP_DEF_SAD4, _, sse2)

/* Cache64 members: 16-byte rows rebuilt from aligned loads; the 8-wide
 * multi-candidate form tests and splits 8-byte pieces. */
ZP_DEF_SAD_CACHE(16, 16, sse2, 64, 1)
ZP_DEF_SAD_CACHE(16, 8, sse2, 64, 1)
ZP_DEF_MULTI_CACHE(16, 16, sse2, 64, 1)
ZP_DEF_MULTI_CACHE(16, 8, sse2, 64, 1)
ZP_DEF_MULTI_CACHE(8, 16, sse2, 64, 0)

ZP_DEF_INTRA3(16x16, sse2)

ZP_DEF_SSD_EVENODD(16, 16, sse2_cache64)
ZP_DEF_SSD_EVENODD(16, 8, sse2_cache64)
ZP_DEF_SSD_EVENODD(8, 16, sse2_slowshuffle)
ZP_DEF_SSD_EVENODD(8, 8, sse2_slowshuffle)
ZP_DEF_SSD_EVENODD(8, 4, sse2_slowshuffle)

/* Intra 3-mode SATD cost of 8x16 chroma, composed. */
ZP_DEF_SATD_INTRA3_8x16C(sse2)

#endif
