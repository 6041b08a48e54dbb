/* pixel16_mmx2.cpp: the MMX2-level pixel members for 16-bit samples, on 64-bit pieces of data. */
#include "common/common.h"
#if ZARN_HIGH_BIT_DEPTH
#define ZP_NARROW 1
#include "common/simd/pixel_x86.h"

ZP_ALL7(ZP_DEF_SAD, _, mmx2)
ZP_ALL7(ZP_DEF_SAD3, _, mmx2)
ZP_ALL7(ZP_DEF_SAD4, _, mmx2)
ZP_ALL8(ZP_DEF_SATD, _, mmx2)
ZP_AC4(ZP_DEF_AC, _, mmx2)
ZP_ALL8(ZP_DEF_SSD, _, mmx2)
ZP_ALL8(ZP_DEF_FGO, _, mmx2)
ZP_VAR3(ZP_DEF_VAR, _, mmx2)
ZP_DEF_SSIM_SUMS(mmx2)

/* Intra 3-mode SATD costs: predictions in registers. */
ZP_DEF_SATD_INTRA3(4x4, mmx2)
ZP_DEF_SATD_INTRA3(16x16, mmx2)
ZP_DEF_SATD_INTRA3(8x8c, mmx2)
ZP_DEF_SATD8_INTRA3_8x8(mmx2)
ZP_DEF_SATD_INTRA3(8x16c, mmx2)

#endif
