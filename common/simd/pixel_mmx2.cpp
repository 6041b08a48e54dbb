/* pixel_mmx2.cpp: the MMX2-level pixel members (8-bit samples), on 32- and 64-bit pieces of data. */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#define ZP_NARROW 1
#include "common/simd/pixel_x86.h"

ZP_W4(ZP_DEF_SAD, _, mmx2)
ZP_ALL7(ZP_DEF_SAD3, _, mmx2)
ZP_ALL7(ZP_DEF_SAD4, _, mmx2)
ZP_ALL8(ZP_DEF_SATD, _, mmx2)
ZP_ALL7(ZP_DEF_SATD3, _, mmx2)
ZP_ALL7(ZP_DEF_SATD4, _, mmx2)
ZP_SEA3(ZP_DEF_SATD8_SIZES, _, mmx2)
ZP_AC4(ZP_DEF_AC, _, mmx2)
ZP_VAR3(ZP_DEF_VAR, _, mmx2)
ZP_W8(ZP_DEF_DVAR, _, mmx2)
ZP_DEF_SSDI(mmx2)
ZP_DEF_SSIM_SUMS(mmx2)
ZP_SEA3(ZP_DEF_SEA, _, mmx2)

/* Cache-line members: 8-byte pieces, as the MMX2 level reads rows. */
#define ZP_DEF_C32(X, w, h, l) ZP_DEF_SAD_CACHE(w, h, l, 32, 0)
#define ZP_DEF_C64(X, w, h, l) ZP_DEF_SAD_CACHE(w, h, l, 64, 0)
#define ZP_DEF_MC32(X, w, h, l) ZP_DEF_MULTI_CACHE(w, h, l, 32, 0)
#define ZP_DEF_MC64(X, w, h, l) ZP_DEF_MULTI_CACHE(w, h, l, 64, 0)
ZP_WIDE5(ZP_DEF_C32, _, mmx2)
ZP_WIDE5(ZP_DEF_C64, _, mmx2)
ZP_AC4(ZP_DEF_MC32, _, mmx2)
ZP_AC4(ZP_DEF_MC64, _, mmx2)

ZP_WIDE5(ZP_DEF_FGO, _, mmx2)
ZP_DEF_INTRA3(4x4, mmx2)
ZP_DEF_INTRA3_8x8(mmx2)
ZP_DEF_INTRA3(8x8c, mmx2)
ZP_DEF_INTRA3(16x16, mmx2)

/* Intra 3-mode SATD costs: predictions in registers, the 8x16 chroma one composed. */
ZP_DEF_SATD_INTRA3(4x4, mmx2)
ZP_DEF_SATD_INTRA3(16x16, mmx2)
ZP_DEF_SATD_INTRA3(8x8c, mmx2)
ZP_DEF_SATD8_INTRA3_8x8(mmx2)
ZP_DEF_SATD_INTRA3_8x16C(mmx2)

#endif
