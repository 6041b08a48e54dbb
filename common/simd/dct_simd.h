/*
 * dct_simd.h: the x86 members of the transform table, one list per
 * level (rows X(slot type, member name, slot), see common/simd/simd_members.h).
 * A level without members has an empty list; a family whose 8-bit and 16-bit
 * members differ gives each sample width its own lists.
 */
#ifndef ZARN_DCT_SIMD_H
#define ZARN_DCT_SIMD_H

#include "common/dct.h"
#include "common/kernel_formulas.h"
#include "common/simd/simd_members.h"

/* Slot types. */
typedef decltype(zarn_dct_kernels::fdct4x4_diff) zarn_fdct4x4_fn;
typedef decltype(zarn_dct_kernels::idct4x4_add) zarn_idct4x4_fn;
/* Taken from the table's own slot, so a changed kernel signature carries over to the rows that use
   this type. */
typedef decltype(zarn_dct_kernels::fdct8x8_diff) zarn_fdct8x8_fn;
/* Serves both the 8x8 and the 8x16 DC rows: coef d[4] and coef d[8] both decay to coef * as
   parameters, so the type does not tell 4 outputs from 8. */
typedef decltype(zarn_dct_kernels::fdct8x8_diff_dc) zarn_fdct_dc_fn;
typedef decltype(zarn_dct_kernels::idct8x8_add) zarn_idct8x8_fn;
/* Shared by the 8x8 and 16x16 DC adds in the same way; the count of 4 or 16 DCs is a convention of
   the slot, not checked by the type. */
typedef decltype(zarn_dct_kernels::idct8x8_add_dc) zarn_idct_dc_fn;
typedef decltype(zarn_dct_kernels::fdct16x16_diff) zarn_fdct16x16_fn;
typedef decltype(zarn_dct_kernels::idct16x16_add) zarn_idct16x16_fn;
typedef decltype(zarn_dct_kernels::fdct8_diff) zarn_fdct8_fn;
typedef decltype(zarn_dct_kernels::idct8_add) zarn_idct8_fn;
typedef decltype(zarn_dct_kernels::fdct8_diff_16x16) zarn_fdct8_16x16_fn;
typedef decltype(zarn_dct_kernels::idct8_add_16x16) zarn_idct8_16x16_fn;
/* Both Hadamard directions use this type, as each transforms its 16 coefficients in place. */
typedef decltype(zarn_dct_kernels::hadamard4x4_dc) zarn_hadamard_fn;

/* Rows by slot and level suffix. */
#define ZT_ROW_FDCT4x4(X, l) X(zarn_fdct4x4_fn, fdct4x4_diff_##l, fdct4x4_diff)
/* The suffix is pasted onto the member name: with l = sse4 this gives X(zarn_idct4x4_fn,
   idct4x4_add_sse4, idct4x4_add). The matching definition carries a zarn_ prefix. */
#define ZT_ROW_IDCT4x4(X, l) X(zarn_idct4x4_fn, idct4x4_add_##l, idct4x4_add)
#define ZT_ROW_FDCT8x8(X, l) X(zarn_fdct8x8_fn, fdct8x8_diff_##l, fdct8x8_diff)
#define ZT_ROW_IDCT8x8(X, l) X(zarn_idct8x8_fn, idct8x8_add_##l, idct8x8_add)
#define ZT_ROW_FDCT16x16(X, l) X(zarn_fdct16x16_fn, fdct16x16_diff_##l, fdct16x16_diff)
#define ZT_ROW_IDCT16x16(X, l) X(zarn_idct16x16_fn, idct16x16_add_##l, idct16x16_add)
#define ZT_ROW_IDCT8x8_DC(X, l) X(zarn_idct_dc_fn, idct8x8_add_dc_##l, idct8x8_add_dc)
#define ZT_ROW_IDCT16x16_DC(X, l) X(zarn_idct_dc_fn, idct16x16_add_dc_##l, idct16x16_add_dc)
#define ZT_ROW_FDCT8x8_DC(X, l) X(zarn_fdct_dc_fn, fdct8x8_diff_dc_##l, fdct8x8_diff_dc)
#define ZT_ROW_FDCT8x16_DC(X, l) X(zarn_fdct_dc_fn, fdct8x16_diff_dc_##l, fdct8x16_diff_dc)
#define ZT_ROW_HADAMARD(X, l) X(zarn_hadamard_fn, hadamard4x4_dc_##l, hadamard4x4_dc)
#define ZT_ROW_IHADAMARD(X, l) X(zarn_hadamard_fn, ihadamard4x4_dc_##l, ihadamard4x4_dc)
/* Two rows with nothing between them, so X must bring its own terminator. They stay paired because
   ZT_DEF_FDCT8 defines both members together. */
#define ZT_ROWS_FDCT8(X, l) X(zarn_fdct8_fn, fdct8_diff_##l, fdct8_diff) X(zarn_fdct8_16x16_fn, fdct8_diff_16x16_##l, fdct8_diff_16x16)
#define ZT_ROWS_IDCT8(X, l) X(zarn_idct8_fn, idct8_add_##l, idct8_add) X(zarn_idct8_16x16_fn, idct8_add_16x16_##l, idct8_add_16x16)

#if ZARN_HIGH_BIT_DEPTH

/* The three rows match the three functions that one ZT_DEF_FDCT4 of dct16_x86.h defines. */
#define ZT_ROWS16_FDCT4(X, l) ZT_ROW_FDCT4x4(X, l) ZT_ROW_FDCT8x8(X, l) ZT_ROW_FDCT16x16(X, l)
#define ZT_ROWS16_IDCT4(X, l) ZT_ROW_IDCT4x4(X, l) ZT_ROW_IDCT8x8(X, l) ZT_ROW_IDCT16x16(X, l)
#define ZT_ROWS16_IDCT_DC(X, l) ZT_ROW_IDCT8x8_DC(X, l) ZT_ROW_IDCT16x16_DC(X, l)
/* No higher 16-bit level lists these slots, so the MMX members stay installed even on an AVX
   processor. */
#define ZARN_DCT_MEMBERS_MMX(X) ZT_ROWS16_FDCT4(X, mmx)
#define ZARN_DCT_MEMBERS_MMX2(X)
#define ZARN_DCT_MEMBERS_SSE(X)
#define ZARN_DCT_MEMBERS_SSE2(X)                                                         \
    ZT_ROWS16_IDCT4(X, sse2) ZT_ROWS_IDCT8(X, sse2) ZT_ROWS16_IDCT_DC(X, sse2)             \
    ZT_ROW_FDCT8x8_DC(X, sse2) ZT_ROW_FDCT8x16_DC(X, sse2)
#define ZARN_DCT_MEMBERS_SSE3(X)
#define ZARN_DCT_MEMBERS_SSSE3(X)
#define ZARN_DCT_MEMBERS_SSE4(X)
/* Each row needs its ZT_DEF_ line in dct16_avx.cpp. */
#define ZARN_DCT_MEMBERS_AVX(X)                                                          \
    ZT_ROWS16_IDCT4(X, avx) ZT_ROWS_IDCT8(X, avx) ZT_ROWS16_IDCT_DC(X, avx)                \
    ZT_ROW_FDCT8x16_DC(X, avx)
#define ZARN_DCT_MEMBERS_XOP(X)
#define ZARN_DCT_MEMBERS_FMA4(X)
#define ZARN_DCT_MEMBERS_AVX2(X)

#else

/* The base set for 8-bit samples; later levels overwrite many of these slots, but ihadamard4x4_dc
   has no other x86 member. */
#define ZARN_DCT_MEMBERS_MMX(X)                                                          \
    ZT_ROW_FDCT4x4(X, mmx) ZT_ROW_IDCT4x4(X, mmx) ZT_ROW_FDCT8x8(X, mmx) ZT_ROW_IDCT8x8(X, mmx) \
    ZT_ROW_FDCT16x16(X, mmx) ZT_ROW_IDCT16x16(X, mmx) ZT_ROWS_FDCT8(X, mmx) ZT_ROWS_IDCT8(X, mmx) \
    ZT_ROW_FDCT8x8_DC(X, mmx) ZT_ROW_IHADAMARD(X, mmx)
#define ZARN_DCT_MEMBERS_MMX2(X) ZT_ROW_IDCT8x8_DC(X, mmx2) ZT_ROW_IDCT16x16_DC(X, mmx2) ZT_ROW_HADAMARD(X, mmx2)
#define ZARN_DCT_MEMBERS_SSE(X)
/* SSE2 and SSSE3 rows by the traits they need. */
#define ZT8_SSE2(X)                                                                      \
    ZT_ROW_FDCT8x8_DC(X, sse2) ZT_ROW_FDCT8x16_DC(X, sse2) ZT_ROWS_FDCT8(X, sse2)         \
    ZT_ROWS_IDCT8(X, sse2)
/* Kept apart so that the installer can skip it under ZARN_CPU_SSE2_SLOW, which leaves the MMX and
   MMX2 members in these slots. */
#define ZT8_SSE2_UNSLOW(X)                                                               \
    ZT_ROW_FDCT8x8(X, sse2) ZT_ROW_IDCT8x8(X, sse2) ZT_ROW_FDCT16x16(X, sse2)             \
    ZT_ROW_IDCT16x16(X, sse2) ZT_ROW_IDCT16x16_DC(X, sse2)
/* Forward transforms only: they gain from the multiply-add difference in zt_diff_bytes. */
#define ZT8_SSSE3_UNATOM(X)                                                              \
    ZT_ROW_FDCT4x4(X, ssse3) ZT_ROW_FDCT8x8(X, ssse3) ZT_ROW_FDCT16x16(X, ssse3)         \
    ZT_ROWS_FDCT8(X, ssse3)
#define ZT8_SSSE3_PSHUFB(X) ZT_ROW_IDCT8x8_DC(X, ssse3) ZT_ROW_IDCT16x16_DC(X, ssse3)
/* The installer uses the two parts, not this union, so a row added only here would be declared but
   never installed. */
#define ZARN_DCT_MEMBERS_SSE2(X) ZT8_SSE2(X) ZT8_SSE2_UNSLOW(X)
#define ZARN_DCT_MEMBERS_SSE3(X)
/* The 8x16 DC row stands outside both parts because the installer applies it even when
   ZARN_CPU_SLOW_ATOM is set. */
#define ZARN_DCT_MEMBERS_SSSE3(X) ZT8_SSSE3_UNATOM(X) ZT8_SSSE3_PSHUFB(X) ZT_ROW_FDCT8x16_DC(X, ssse3)
#define ZARN_DCT_MEMBERS_SSE4(X) ZT_ROW_IDCT4x4(X, sse4)
/* Slots absent here, such as fdct4x4_diff and idct8x8_add_dc, keep what a lower level installed. */
#define ZARN_DCT_MEMBERS_AVX(X)                                                          \
    ZT_ROW_IDCT4x4(X, avx) ZT_ROW_FDCT8x8(X, avx) ZT_ROW_IDCT8x8(X, avx)                   \
    ZT_ROW_FDCT16x16(X, avx) ZT_ROW_IDCT16x16(X, avx) ZT_ROWS_FDCT8(X, avx)                \
    ZT_ROWS_IDCT8(X, avx) ZT_ROW_IDCT16x16_DC(X, avx)
/* Stays empty although the installer has an XOP block: that block reuses the avx rows directly. */
#define ZARN_DCT_MEMBERS_XOP(X)
#define ZARN_DCT_MEMBERS_FMA4(X)
#define ZARN_DCT_MEMBERS_AVX2(X)                                                         \
    ZT_ROW_FDCT8x8(X, avx2) ZT_ROW_IDCT8x8(X, avx2) ZT_ROW_FDCT16x16(X, avx2)             \
    ZT_ROW_IDCT16x16(X, avx2) ZT_ROW_IDCT16x16_DC(X, avx2)

#endif
#define ZARN_DCT_MEMBERS(X) ZARN_SIMD_LEVELS(ZARN_DCT_MEMBERS, X)
ZARN_DCT_MEMBERS(ZARN_SIMD_DECLARE)


#endif
