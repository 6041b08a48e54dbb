/*
 * deblock_simd.h: the x86 members of the deblock table, one list per
 * level (rows X(slot type, member name, slot), see common/simd/simd_members.h).
 * A level without members has an empty list; a family whose 8-bit and 16-bit
 * members differ gives each sample width its own lists.
 */
#ifndef ZARN_DEBLOCK_SIMD_H
#define ZARN_DEBLOCK_SIMD_H

#include "common/deblock.h"
#include "common/simd/simd_members.h"

/* Rows of the member groups of a level l. */
#define ZD_INTER(X, name, l) X(zarn_deblock_inter_fn, name##_##l, ZD_SLOT_##name)
#define ZD_INTRA(X, name, l) X(zarn_deblock_intra_fn, name##_##l, ZD_SLOT_##name)
#define ZD_STRENGTH(X, l) X(zarn_deblock_strength_fn, strength_##l, strength)
/* The table slot of each member name (the numbered ones are array entries). */
#define ZD_SLOT_luma0 luma[0]
#define ZD_SLOT_luma1 luma[1]
#define ZD_SLOT_chroma1 chroma[1]
#define ZD_SLOT_luma_intra0 luma_intra[0]
#define ZD_SLOT_luma_intra1 luma_intra[1]
#define ZD_SLOT_chroma_intra1 chroma_intra[1]
#define ZD_SLOT_chroma_vedge_420 chroma_vedge_420
#define ZD_SLOT_chroma_vedge_422 chroma_vedge_422
#define ZD_SLOT_chroma_intra_vedge_420 chroma_intra_vedge_420
#define ZD_SLOT_chroma_intra_vedge_422 chroma_intra_vedge_422
#define ZD_SLOT_chroma_mbaff_420 chroma_mbaff_420
#define ZD_SLOT_chroma_intra_mbaff_420 chroma_intra_mbaff_420
/* The filters every vector level has, and the three kept from an unaligned stack. */
#define ZD_FILTERS(X, l)                                                                   \
    ZD_INTER(X, luma0, l) ZD_INTER(X, luma1, l) ZD_INTER(X, chroma_vedge_420, l)          \
    ZD_INTER(X, chroma_vedge_422, l) ZD_INTRA(X, luma_intra0, l) ZD_INTRA(X, luma_intra1, l) \
    ZD_INTRA(X, chroma_intra_vedge_422, l)
#define ZD_ALIGNED_FILTERS(X, l)                                                           \
    ZD_INTER(X, chroma1, l) ZD_INTRA(X, chroma_intra1, l) ZD_INTRA(X, chroma_intra_vedge_420, l)

#if ZARN_HIGH_BIT_DEPTH
/* 16-bit samples add the 4:2:0 MBAFF chroma edges at SSE2 and AVX. */
#define ZD_SSE2_EXTRA(X) ZD_INTRA(X, chroma_intra_mbaff_420, sse2)
#define ZD_AVX_EXTRA(X) ZD_INTRA(X, chroma_intra_mbaff_420, avx) ZD_INTER(X, chroma_mbaff_420, avx)
#else
#define ZD_SSE2_EXTRA(X)
#define ZD_AVX_EXTRA(X)
#endif

#define ZARN_DEBLOCK_MEMBERS_MMX(X)
#define ZARN_DEBLOCK_MEMBERS_MMX2(X)                                                       \
    ZD_FILTERS(X, mmx2) ZD_ALIGNED_FILTERS(X, mmx2) ZD_INTER(X, chroma_mbaff_420, mmx2)   \
    ZD_INTRA(X, chroma_intra_mbaff_420, mmx2) ZD_STRENGTH(X, mmx2)
#define ZARN_DEBLOCK_MEMBERS_SSE(X)
#define ZARN_DEBLOCK_MEMBERS_SSE2(X)                                                       \
    ZD_FILTERS(X, sse2) ZD_ALIGNED_FILTERS(X, sse2) ZD_INTER(X, chroma_mbaff_420, sse2)   \
    ZD_SSE2_EXTRA(X) ZD_STRENGTH(X, sse2)
#define ZARN_DEBLOCK_MEMBERS_SSE3(X)
#define ZARN_DEBLOCK_MEMBERS_SSSE3(X) ZD_STRENGTH(X, ssse3)
#define ZARN_DEBLOCK_MEMBERS_SSE4(X)
#define ZARN_DEBLOCK_MEMBERS_AVX(X) ZD_FILTERS(X, avx) ZD_ALIGNED_FILTERS(X, avx) ZD_AVX_EXTRA(X) ZD_STRENGTH(X, avx)
#define ZARN_DEBLOCK_MEMBERS_XOP(X)
#define ZARN_DEBLOCK_MEMBERS_FMA4(X)
#define ZARN_DEBLOCK_MEMBERS_AVX2(X) ZD_STRENGTH(X, avx2)
#define ZARN_DEBLOCK_MEMBERS(X) ZARN_SIMD_LEVELS(ZARN_DEBLOCK_MEMBERS, X)
ZARN_DEBLOCK_MEMBERS(ZARN_SIMD_DECLARE)

#endif
