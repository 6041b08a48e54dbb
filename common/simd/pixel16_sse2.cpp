/* pixel16_sse2.cpp: the SSE2-level pixel members for 16-bit samples. */
#include "common/common.h"
#if ZARN_HIGH_BIT_DEPTH
#include "common/simd/pixel_x86.h"

// Defining a member here does not install it: the level walk takes SSE2 members under separate
// tests for SSE2, for SSE2 without SSE2Slow, and for SSE2Fast.
ZP_AC4(ZP_DEF_SADA, _, sse2)
ZP_SEA3(ZP_DEF_SATD8_SIZES, _, sse2)
ZP_WIDE5(ZP_DEF_SSD, _, sse2)
ZP_WIDE5(ZP_DEF_FGO, _, sse2)
ZP_VAR3(ZP_DEF_VAR, _, sse2)
ZP_DEF_SSIM_SUMS(sse2)
ZP_DEF_SSIM_COMBINE(sse2)
ZP_DEF_SSDI(sse2)
ZP_DEF_INTRA3(4x4, sse2)
ZP_DEF_INTRA3_8x8(sse2)
ZP_WIDE5(ZP_DEF_SAD, _, sse2)
ZP_DEF_VSAD(sse2)
ZP_WIDE5(ZP_DEF_SAD3, _, sse2)
ZP_WIDE5(ZP_DEF_SAD4, _, sse2)
ZP_NOT4x4_8(ZP_DEF_SATD, _, sse2)
ZP_AC4(ZP_DEF_AC, _, sse2)

#endif
