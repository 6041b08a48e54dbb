/*
 * intra_simd.h: the x86 members of the intra table, one list per
 * level (rows X(slot type, member name), see common/simd/simd_members.h; the rows
 * name no slot: the walks install by predictor array (P16, PC, P8, P4 in the init)).
 * A level without members has an empty list; a family whose 8-bit and 16-bit
 * members differ gives each sample width its own lists.
 */
#ifndef ZARN_INTRA_SIMD_H
#define ZARN_INTRA_SIMD_H

#include "common/intra_pred.h"
#include "common/simd/simd_members.h"

/* Rows: ZI_P for the 16x16, chroma and 4x4 arrays, ZI_P8 for the 8x8 one. */
#define ZI_P(X, n, l) X(zarn_intra_predict_fn, intra_##n##_##l)
#define ZI_P8(X, n, l) X(zarn_intra_predict_8x8_fn, intra_8x8_##n##_##l)
#define ZI_EDGE(X, l) X(zarn_intra_edge_filter_fn, intra_8x8_edge_filter_##l)

#if ZARN_HIGH_BIT_DEPTH
/* 16-bit samples: one member per slot at SSE2, the plane and diagonal modes again
 * at AVX (and AVX2), and the two diagonal modes the Cache64 processors keep. */
#define ZI_PLANES(X, l) ZI_P(X, 16x16_p, l) ZI_P(X, chroma_8x8_p, l) ZI_P(X, chroma_8x16_p, l)
#define ZARN_INTRA_MEMBERS_MMX(X)
#define ZARN_INTRA_MEMBERS_MMX2(X)
#define ZARN_INTRA_MEMBERS_SSE(X)
#define ZARN_INTRA_MEMBERS_SSE2(X)                                                          \
    ZI_P(X, 16x16_v, sse2) ZI_P(X, 16x16_h, sse2) ZI_P(X, 16x16_dc, sse2)                  \
    ZI_P(X, 16x16_dc_top, sse2) ZI_P(X, 16x16_dc_left, sse2) ZI_PLANES(X, sse2)            \
    ZI_P(X, chroma_8x8_h, sse2) ZI_P(X, chroma_8x8_dc, sse2)                               \
    ZI_P(X, chroma_8x8_dc_top, sse2) ZI_P(X, chroma_8x16_h, sse2)                           \
    ZI_P(X, chroma_8x16_dc, sse2) ZI_P(X, chroma_8x16_dc_top, sse2)                        \
    ZI_P8(X, v, sse2) ZI_P8(X, h, sse2) ZI_P8(X, dc, sse2) ZI_P8(X, dc_left, sse2)         \
    ZI_P8(X, dc_top, sse2) ZI_P8(X, ddl, sse2) ZI_P8(X, ddr, sse2) ZI_P8(X, vl, sse2)      \
    ZI_P8(X, vr, sse2) ZI_P8(X, hd, sse2) ZI_P8(X, hu, sse2) ZI_EDGE(X, sse2)             \
    ZI_P(X, 4x4_dc, sse2) ZI_P(X, 4x4_ddl, sse2) ZI_P(X, 4x4_ddr, sse2) ZI_P(X, 4x4_vl, sse2) \
    ZI_P(X, 4x4_vr, sse2) ZI_P(X, 4x4_hd, sse2) ZI_P(X, 4x4_hu, sse2)
#define ZARN_INTRA_MEMBERS_SSE3(X)
#define ZARN_INTRA_MEMBERS_SSSE3(X) ZI_P8(X, ddl, ssse3_cache64_hbd) ZI_P8(X, ddr, ssse3_cache64_hbd)
#define ZARN_INTRA_MEMBERS_SSE4(X)
#define ZARN_INTRA_MEMBERS_AVX(X)                                                           \
    ZI_PLANES(X, avx) ZI_P8(X, ddl, avx) ZI_P8(X, ddr, avx) ZI_P8(X, vl, avx) ZI_P8(X, vr, avx) \
    ZI_P8(X, hd, avx) ZI_P8(X, hu, avx)
#define ZARN_INTRA_MEMBERS_XOP(X)
#define ZARN_INTRA_MEMBERS_FMA4(X)
#define ZARN_INTRA_MEMBERS_AVX2(X) ZI_PLANES(X, avx2)
#else
#define ZARN_INTRA_MEMBERS_MMX(X) ZI_P(X, chroma_8x8_v, mmx) ZI_P(X, chroma_8x16_v, mmx)
#define ZARN_INTRA_MEMBERS_MMX2(X)                                                          \
    ZI_P(X, 16x16_v, mmx2) ZI_P(X, 16x16_h, mmx2) ZI_P(X, 16x16_dc, mmx2) ZI_P(X, 16x16_p, mmx2) \
    ZI_P(X, 16x16_dc_left, mmx2) ZI_P(X, 16x16_dc_top, mmx2)                                \
    ZI_P(X, chroma_8x8_dc_top, mmx2) ZI_P(X, chroma_8x8_h, mmx2) ZI_P(X, chroma_8x8_p, mmx2) \
    ZI_P(X, chroma_8x8_dc, mmx2) ZI_P(X, chroma_8x16_dc_top, mmx2) ZI_P(X, chroma_8x16_dc, mmx2) \
    ZI_P(X, chroma_8x16_h, mmx2) ZI_P(X, chroma_8x16_p, mmx2)                               \
    ZI_P8(X, v, mmx2) ZI_P8(X, h, mmx2) ZI_P8(X, dc, mmx2) ZI_P8(X, dc_top, mmx2)          \
    ZI_P8(X, dc_left, mmx2) ZI_P8(X, hd, mmx2) ZI_P8(X, vl, mmx2) ZI_P8(X, ddl, mmx2)      \
    ZI_P8(X, ddr, mmx2) ZI_P8(X, vr, mmx2) ZI_P8(X, hu, mmx2) ZI_EDGE(X, mmx2)            \
    ZI_P(X, 4x4_dc, mmx2) ZI_P(X, 4x4_ddl, mmx2) ZI_P(X, 4x4_ddr, mmx2) ZI_P(X, 4x4_vl, mmx2) \
    ZI_P(X, 4x4_hd, mmx2) ZI_P(X, 4x4_hu, mmx2) ZI_P(X, 4x4_vr, mmx2)
#define ZARN_INTRA_MEMBERS_SSE(X) ZI_P(X, 16x16_v, sse)
#define ZARN_INTRA_MEMBERS_SSE2(X)                                                          \
    ZI_P(X, 16x16_dc, sse2) ZI_P(X, 16x16_dc_top, sse2) ZI_P(X, 16x16_dc_left, sse2)       \
    ZI_P(X, 16x16_p, sse2) ZI_P(X, chroma_8x8_p, sse2) ZI_P(X, chroma_8x16_p, sse2)        \
    ZI_P8(X, ddl, sse2) ZI_P8(X, vl, sse2) ZI_P8(X, vr, sse2) ZI_P8(X, ddr, sse2)          \
    ZI_P8(X, hd, sse2) ZI_P8(X, hu, sse2)
#define ZARN_INTRA_MEMBERS_SSE3(X)
#define ZARN_INTRA_MEMBERS_SSSE3(X)                                                         \
    ZI_P(X, 16x16_h, ssse3) ZI_P(X, 16x16_p, ssse3) ZI_P(X, chroma_8x8_h, ssse3)          \
    ZI_P(X, chroma_8x8_p, ssse3) ZI_P(X, chroma_8x16_h, ssse3) ZI_P8(X, ddl, ssse3)        \
    ZI_P8(X, vr, ssse3) ZI_P8(X, hu, ssse3) ZI_EDGE(X, ssse3) ZI_P(X, 4x4_ddr, ssse3) ZI_P(X, 4x4_vr, ssse3) \
    ZI_P(X, 4x4_vr, ssse3_cache64) ZI_P(X, 4x4_hd, ssse3)
#define ZARN_INTRA_MEMBERS_SSE4(X)
#define ZARN_INTRA_MEMBERS_AVX(X)                                                           \
    ZI_P(X, 16x16_p, avx) ZI_P(X, chroma_8x8_p, avx) ZI_P(X, chroma_8x16_p, avx)           \
    ZI_P8(X, ddl, avx) ZI_P8(X, ddr, avx) ZI_P8(X, vl, avx) ZI_P8(X, vr, avx) ZI_P8(X, hd, avx)
#define ZARN_INTRA_MEMBERS_XOP(X)
#define ZARN_INTRA_MEMBERS_FMA4(X)
#define ZARN_INTRA_MEMBERS_AVX2(X)                                                          \
    ZI_P(X, 16x16_p, avx2) ZI_P(X, 16x16_dc, avx2) ZI_P(X, 16x16_dc_top, avx2)             \
    ZI_P(X, 16x16_dc_left, avx2) ZI_P(X, chroma_8x8_p, avx2) ZI_P(X, chroma_8x16_p, avx2)
#endif
#define ZARN_INTRA_MEMBERS(X) ZARN_SIMD_LEVELS(ZARN_INTRA_MEMBERS, X)
ZARN_INTRA_MEMBERS(ZARN_SIMD_DECLARE)

#endif
