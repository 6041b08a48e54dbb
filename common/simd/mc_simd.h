/*
 * mc_simd.h: the x86 members of the mc table, one list per
 * level (rows X(slot type, member name), see common/simd/simd_members.h).
 * A level without members has an empty list; a family whose 8-bit and 16-bit
 * members differ gives each sample width its own lists.
 */
#ifndef ZARN_MC_SIMD_H
#define ZARN_MC_SIMD_H

#include "common/mc.h"
#include "common/simd/simd_members.h"

/* Slot types of the lists. */
typedef void (*zarn_mc_luma_predict_fn)(pixel *dst, intptr_t dst_stride, pixel *planes[4],
                                        intptr_t src_stride, int mvx, int mvy, int width,
                                        int height, const zarn_weight *w);
typedef pixel *(*zarn_mc_luma_reference_fn)(pixel *dst, intptr_t *dst_stride, pixel *planes[4],
                                            intptr_t src_stride, int mvx, int mvy, int width,
                                            int height, const zarn_weight *w);
typedef void (*zarn_mc_chroma_predict_fn)(pixel *dst_u, pixel *dst_v, intptr_t dst_stride,
                                          pixel *src, intptr_t src_stride, int mvx, int mvy,
                                          int width, int height);
typedef void (*zarn_mc_halfpel_fn)(pixel *dst_h, pixel *dst_v, pixel *dst_c, pixel *src,
                                   intptr_t stride, int width, int height, int16_t *tmp);
typedef void (*zarn_mc_lowres_fn)(pixel *src, pixel *dst0, pixel *dst_h, pixel *dst_v,
                                  pixel *dst_c, intptr_t src_stride, intptr_t dst_stride,
                                  int width, int height);

/* Rows of one slot family. */
#define ZM_LUMA(X, l) X(zarn_mc_luma_predict_fn, luma_predict_##l)
#define ZM_LUMA_REF(X, l) X(zarn_mc_luma_reference_fn, luma_reference_##l)
#define ZM_LUMA_BOTH(X, l) ZM_LUMA(X, l) ZM_LUMA_REF(X, l)
#define ZM_CHROMA(X, l) X(zarn_mc_chroma_predict_fn, chroma_predict_##l)
#define ZM_HPEL(X, l) X(zarn_mc_halfpel_fn, halfpel_filter_##l)
#define ZM_LOWRES(X, l) X(zarn_mc_lowres_fn, lowres_core_##l)
#define ZM_AVG(X, w, h, l) X(zarn_mc_avg_fn, avg_##w##x##h##_##l)

/* Average sizes: M(X, width, height, level). The 8- and 16-wide ones, the
 * 4-wide ones, and the 16-wide ones alone. */
#define ZM_AVG_WIDE(M, X, l) M(X, 16, 16, l) M(X, 16, 8, l) M(X, 8, 16, l) M(X, 8, 8, l) M(X, 8, 4, l)
#define ZM_AVG_NARROW(M, X, l) M(X, 4, 16, l) M(X, 4, 8, l) M(X, 4, 4, l) M(X, 4, 2, l)
#define ZM_AVG_16(M, X, l) M(X, 16, 16, l) M(X, 16, 8, l)

#if !ZARN_HIGH_BIT_DEPTH

#define ZARN_MC_MEMBERS_MMX(X)
#define ZARN_MC_MEMBERS_MMX2(X)                                                             \
    ZM_LUMA_BOTH(X, mmx2) ZM_LUMA_BOTH(X, mmx2_cache32) ZM_LUMA_BOTH(X, mmx2_cache64)       \
    ZM_CHROMA(X, mmx2) ZM_HPEL(X, mmx2) ZM_LOWRES(X, mmx2) ZM_LOWRES(X, mmx2_cache32)        \
    ZM_AVG_WIDE(ZM_AVG, X, mmx2) ZM_AVG_NARROW(ZM_AVG, X, mmx2)
#define ZARN_MC_MEMBERS_SSE(X)
#define ZARN_MC_MEMBERS_SSE2(X)                                                             \
    ZM_LUMA_BOTH(X, sse2) ZM_LUMA_BOTH(X, sse2_cache64) ZM_CHROMA(X, sse2)                  \
    ZM_HPEL(X, sse2) ZM_HPEL(X, sse2_sse2slow) ZM_LOWRES(X, sse2) ZM_AVG_WIDE(ZM_AVG, X, sse2)
#define ZARN_MC_MEMBERS_SSE3(X)
#define ZARN_MC_MEMBERS_SSSE3(X)                                                            \
    ZM_LUMA_BOTH(X, ssse3_cache64) ZM_LUMA_BOTH(X, ssse3_cache64_atom) ZM_CHROMA(X, ssse3)  \
    ZM_CHROMA(X, ssse3_cache64) ZM_HPEL(X, ssse3) ZM_LOWRES(X, ssse3)                       \
    ZM_AVG_WIDE(ZM_AVG, X, ssse3) ZM_AVG_NARROW(ZM_AVG, X, ssse3)
#define ZARN_MC_MEMBERS_SSE4(X)
#define ZARN_MC_MEMBERS_AVX(X) ZM_CHROMA(X, avx) ZM_HPEL(X, avx) ZM_LOWRES(X, avx)
#define ZARN_MC_MEMBERS_XOP(X)
#define ZARN_MC_MEMBERS_FMA4(X)
#define ZARN_MC_MEMBERS_AVX2(X)                                                             \
    ZM_LUMA_REF(X, avx2) ZM_CHROMA(X, avx2) ZM_HPEL(X, avx2) ZM_LOWRES(X, avx2)             \
    ZM_AVG_16(ZM_AVG, X, avx2)

#else /* 16-bit samples */

#define ZARN_MC_MEMBERS_MMX(X)
#define ZARN_MC_MEMBERS_MMX2(X)                                                             \
    ZM_LUMA_BOTH(X, mmx2) ZM_CHROMA(X, mmx2) ZM_HPEL(X, mmx2) ZM_LOWRES(X, mmx2)             \
    ZM_AVG_WIDE(ZM_AVG, X, mmx2) ZM_AVG_NARROW(ZM_AVG, X, mmx2)
#define ZARN_MC_MEMBERS_SSE(X)
#define ZARN_MC_MEMBERS_SSE2(X) ZM_CHROMA(X, sse2) ZM_LOWRES(X, sse2) ZM_AVG_WIDE(ZM_AVG, X, sse2)
#define ZARN_MC_MEMBERS_SSE3(X)
#define ZARN_MC_MEMBERS_SSSE3(X) ZM_LOWRES(X, ssse3)
#define ZARN_MC_MEMBERS_SSE4(X)
#define ZARN_MC_MEMBERS_AVX(X) ZM_CHROMA(X, avx) ZM_LOWRES(X, avx)
#define ZARN_MC_MEMBERS_XOP(X)
#define ZARN_MC_MEMBERS_FMA4(X)
#define ZARN_MC_MEMBERS_AVX2(X) ZM_LUMA_BOTH(X, avx2)

#endif
#define ZARN_MC_MEMBERS(X) ZARN_SIMD_LEVELS(ZARN_MC_MEMBERS, X)
ZARN_MC_MEMBERS(ZARN_SIMD_DECLARE)

#endif
