/*
 * mc_simd.h: the x86 members of the mc table, one list per
 * level (rows X(slot type, member name), see common/simd/simd_members.h; the rows
 * name no slot: many rows are pieces of the glue, and the walk installs through it).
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
/* The result is a returned pointer and the stride goes by address, so a member can answer with a
   block and stride other than those passed in; read both after the call. */
typedef pixel *(*zarn_mc_luma_reference_fn)(pixel *dst, intptr_t *dst_stride, pixel *planes[4],
                                            intptr_t src_stride, int mvx, int mvy, int width,
                                            int height, const zarn_weight *w);
typedef void (*zarn_mc_chroma_predict_fn)(pixel *dst_u, pixel *dst_v, intptr_t dst_stride,
                                          pixel *src, intptr_t src_stride, int mvx, int mvy,
                                          int width, int height);
/* One stride serves the source and all three outputs, so the four planes must share it; tmp is
   working room supplied by the caller. */
typedef void (*zarn_mc_halfpel_fn)(pixel *dst_h, pixel *dst_v, pixel *dst_c, pixel *src,
                                   intptr_t stride, int width, int height, int16_t *tmp);
typedef void (*zarn_mc_lowres_fn)(pixel *src, pixel *dst0, pixel *dst_h, pixel *dst_v,
                                  pixel *dst_c, intptr_t src_stride, intptr_t dst_stride,
                                  int width, int height);

/* Neither a width nor a stride for u and v is passed, so members have to rely on fixed values for
   them. */
typedef void (*zarn_mc_store_interleaved_fn)(pixel *dst, intptr_t dst_stride, pixel *u, pixel *v,
                                             int height);
typedef void (*zarn_mc_zero_aligned_fn)(void *dst, size_t n);
typedef void (*zarn_mc_prefetch_reference_fn)(pixel *p, intptr_t stride, int parity);
typedef void (*zarn_mc_integral_h_fn)(uint16_t *sum, pixel *p, intptr_t stride);
/* One call gets both sum arrays under a single stride. The integral_8v slot has no type here
   because no level lists a member for it. */
typedef void (*zarn_mc_integral_4v_fn)(uint16_t *sum8, uint16_t *sum4, intptr_t stride);
/* The encoder is a parameter because preparation picks weight_fn out of h->mc_kernels, so the
   weight and offset tables must be installed before the first call. With denominator 5, scale 32
   equals 1 << 5 and takes an offset table; scale 33 takes the weight table. */
typedef void (*zarn_mc_weight_prepare_fn)(zarn_encoder *h, zarn_weight *w);
typedef void (*zarn_mc_mbtree_amounts_fn)(int16_t *dst, uint16_t *propagate_in,
                                          uint16_t *intra_costs, uint16_t *inter_costs,
                                          uint16_t *inv_qscales, float *fps_factor, int len);

typedef void (*zarn_mc_copy_plane_fn)(pixel *dst, intptr_t dst_stride, pixel *src,
                                      intptr_t src_stride, int w, int h);
typedef void (*zarn_mc_split_plane_fn)(pixel *u, intptr_t stride_u, pixel *v, intptr_t stride_v,
                                       pixel *src, intptr_t src_stride, int w, int h);
typedef void (*zarn_mc_split_rgb_fn)(pixel *a, intptr_t stride_a, pixel *b, intptr_t stride_b,
                                     pixel *c, intptr_t stride_c, pixel *src, intptr_t src_stride,
                                     int pixel_bytes, int w, int h);

/* Rows of one slot family. */
#define ZM_LUMA(X, l) X(zarn_mc_luma_predict_fn, luma_predict_##l)
#define ZM_LUMA_REF(X, l) X(zarn_mc_luma_reference_fn, luma_reference_##l)
/* SET_LUMA pastes both names from one level suffix, so a level installed through it needs both
   rows; a level with just one must assign its slot directly. */
#define ZM_LUMA_BOTH(X, l) ZM_LUMA(X, l) ZM_LUMA_REF(X, l)
#define ZM_CHROMA(X, l) X(zarn_mc_chroma_predict_fn, chroma_predict_##l)
#define ZM_HPEL(X, l) X(zarn_mc_halfpel_fn, halfpel_filter_##l)
#define ZM_LOWRES(X, l) X(zarn_mc_lowres_fn, lowres_core_##l)
/* The sizes are pasted into the name: width 16, height 8 and level sse2 give the row
   avg_16x8_sse2. */
#define ZM_AVG(X, w, h, l) X(zarn_mc_avg_fn, avg_##w##x##h##_##l)

#define ZM_STORE_IL(X, l) X(zarn_mc_store_interleaved_fn, chroma_store_interleaved_##l)
/* Source and recon loads come as a pair because SET_LOAD_SPLIT assigns both slots from the same
   level suffix. */
#define ZM_LOAD_SPLIT(X, l)                                                                \
    X(zarn_mc_split_fn, chroma_load_split_source_##l) X(zarn_mc_split_fn, chroma_load_split_recon_##l)
#define ZM_CHROMA_LAYOUT(X, l) ZM_STORE_IL(X, l) ZM_LOAD_SPLIT(X, l)
#define ZM_ZERO_ALIGNED(X, l) X(zarn_mc_zero_aligned_fn, zero_aligned_##l)
#define ZM_PREFETCH(X, l)                                                                  \
    X(zarn_mc_prefetch_source_fn, prefetch_source_420_##l)                                 \
    X(zarn_mc_prefetch_source_fn, prefetch_source_422_##l)                                 \
    X(zarn_mc_prefetch_reference_fn, prefetch_reference_##l)
/* Gives both horizontal steps; a level with only one of them writes its row out by hand, as the
   8-bit AVX list does for integral_8h. */
#define ZM_INTEGRAL_H(X, l) X(zarn_mc_integral_h_fn, integral_4h_##l) X(zarn_mc_integral_h_fn, integral_8h_##l)
#define ZM_WEIGHT_ROW(X, n, l) X(zarn_weight_fn, weight_w##n##_##l)
#define ZM_OFFSET_ROW(X, n, l) X(zarn_weight_fn, offset_add_w##n##_##l) X(zarn_weight_fn, offset_sub_w##n##_##l)
/* R is a row macro applied once per width. The six widths must match the entries of WEIGHT_TABLE
   in mc_init_x86.cpp, which names one member for each; a width dropped here leaves that table with
   an undeclared name. */
#define ZM_WEIGHT_ALL(R, X, l) R(X, 2, l) R(X, 4, l) R(X, 8, l) R(X, 12, l) R(X, 16, l) R(X, 20, l)
#define ZM_WEIGHTS(X, l) ZM_WEIGHT_ALL(ZM_WEIGHT_ROW, X, l)
/* Yields 18 rows: six weights, then an add and a subtract member for each of the six widths. */
#define ZM_WEIGHTS_OFFSETS(X, l) ZM_WEIGHT_ALL(ZM_WEIGHT_ROW, X, l) ZM_WEIGHT_ALL(ZM_OFFSET_ROW, X, l)
#define ZM_WEIGHT_PREPARE(X, l) X(zarn_mc_weight_prepare_fn, weight_prepare_##l)
#define ZM_MBTREE(X, l) X(zarn_mc_mbtree_amounts_fn, mbtree_propagate_amounts_##l)

#define ZM_SWAP(X, l) X(zarn_mc_copy_plane_fn, copy_plane_swap_pairs_##l)
#define ZM_SPLIT(X, l) X(zarn_mc_split_plane_fn, copy_plane_split_##l)
#define ZM_RGB(X, l) X(zarn_mc_split_rgb_fn, copy_plane_split_rgb_##l)

/* Average sizes: M(X, width, height, level). The 8- and 16-wide ones, the
 * 4-wide ones, and the 16-wide ones alone. */
#define ZM_AVG_WIDE(M, X, l) M(X, 16, 16, l) M(X, 16, 8, l) M(X, 8, 16, l) M(X, 8, 8, l) M(X, 8, 4, l)
/* M receives X untouched as its first argument, so one size list serves both ZM_AVG, which makes
   rows, and ZM_DEF_AVG_X in the member files, which pass _ in that place. */
#define ZM_AVG_NARROW(M, X, l) M(X, 4, 16, l) M(X, 4, 8, l) M(X, 4, 4, l) M(X, 4, 2, l)
#define ZM_AVG_16(M, X, l) M(X, 16, 16, l) M(X, 16, 8, l)

#if !ZARN_HIGH_BIT_DEPTH

/* The 8-bit lists start here. Each name a stage assigns must have a row in the list of its level,
   or mc_init_x86.cpp will not compile. */
#define ZARN_MC_MEMBERS_MMX(X)                                                              \
    ZM_LOAD_SPLIT(X, mmx) X(zarn_mc_integral_4v_fn, integral_4v_mmx) ZM_ZERO_ALIGNED(X, mmx) \
    ZM_SPLIT(X, mmx)
/* The cache32 and cache64 rows are alternatives: stage_mmx2 installs one luma pair and one
   lowres_core according to the cache-line traits, testing Cache64 first for luma. */
#define ZARN_MC_MEMBERS_MMX2(X)                                                             \
    ZM_STORE_IL(X, mmx2) ZM_PREFETCH(X, mmx2) ZM_WEIGHTS_OFFSETS(X, mmx2)                   \
    ZM_WEIGHT_PREPARE(X, mmx2)                                                              \
    ZM_LUMA_BOTH(X, mmx2) ZM_LUMA_BOTH(X, mmx2_cache32) ZM_LUMA_BOTH(X, mmx2_cache64)       \
    ZM_CHROMA(X, mmx2) ZM_HPEL(X, mmx2) ZM_LOWRES(X, mmx2) ZM_LOWRES(X, mmx2_cache32)        \
    ZM_AVG_WIDE(ZM_AVG, X, mmx2) ZM_AVG_NARROW(ZM_AVG, X, mmx2)
#define ZARN_MC_MEMBERS_SSE(X) ZM_ZERO_ALIGNED(X, sse)
/* Two half-pel members are listed, and stage_sse2 installs one by the SSE2Slow trait. Many of the
   other rows are skipped on such processors, which then keep the MMX2 or MMX members. */
#define ZARN_MC_MEMBERS_SSE2(X)                                                             \
    ZM_CHROMA_LAYOUT(X, sse2) X(zarn_mc_integral_4v_fn, integral_4v_sse2) ZM_MBTREE(X, sse2) \
    ZM_WEIGHTS_OFFSETS(X, sse2) ZM_SPLIT(X, sse2) ZM_RGB(X, sse2)                           \
    ZM_LUMA_BOTH(X, sse2) ZM_LUMA_BOTH(X, sse2_cache64) ZM_CHROMA(X, sse2)                  \
    ZM_HPEL(X, sse2) ZM_HPEL(X, sse2_sse2slow) ZM_LOWRES(X, sse2) ZM_AVG_WIDE(ZM_AVG, X, sse2)
/* The empty list keeps the macro defined for the level walk at the end of this header. */
#define ZARN_MC_MEMBERS_SSE3(X)
/* There are weights but no offsets, so the offset tables of the earlier stages stay in use. The
   luma pairs exist only in cache64 forms; without that trait the luma slots are left as they were. */
#define ZARN_MC_MEMBERS_SSSE3(X)                                                            \
    ZM_LOAD_SPLIT(X, ssse3) X(zarn_mc_integral_4v_fn, integral_4v_ssse3) ZM_WEIGHTS(X, ssse3) \
    ZM_WEIGHT_PREPARE(X, ssse3) ZM_SWAP(X, ssse3) ZM_SPLIT(X, ssse3) ZM_RGB(X, ssse3)       \
    ZM_LUMA_BOTH(X, ssse3_cache64) ZM_LUMA_BOTH(X, ssse3_cache64_atom) ZM_CHROMA(X, ssse3)  \
    ZM_CHROMA(X, ssse3_cache64) ZM_HPEL(X, ssse3) ZM_LOWRES(X, ssse3)                       \
    ZM_AVG_WIDE(ZM_AVG, X, ssse3) ZM_AVG_NARROW(ZM_AVG, X, ssse3)
#define ZARN_MC_MEMBERS_SSE4(X) ZM_INTEGRAL_H(X, sse4)
/* Without an integral_4h row, that slot keeps its SSE4.1 member while integral_8h moves on to AVX. */
#define ZARN_MC_MEMBERS_AVX(X)                                                              \
    ZM_CHROMA(X, avx) ZM_HPEL(X, avx) ZM_LOWRES(X, avx) ZM_ZERO_ALIGNED(X, avx)             \
    X(zarn_mc_integral_h_fn, integral_8h_avx) ZM_MBTREE(X, avx)
/* XOP and FMA4 do have stages, but those install AVX members, so neither level needs rows of its
   own. */
#define ZARN_MC_MEMBERS_XOP(X)
#define ZARN_MC_MEMBERS_FMA4(X)
/* Averages stop at the 16-wide sizes, so 8- and 4-wide blocks stay on SSSE3. No weight_prepare is
   listed either: the SSSE3 one remains, and it finds the AVX2 weights through the table slot. */
#define ZARN_MC_MEMBERS_AVX2(X)                                                             \
    ZM_LUMA_REF(X, avx2) ZM_CHROMA(X, avx2) ZM_HPEL(X, avx2) ZM_LOWRES(X, avx2)             \
    ZM_AVG_16(ZM_AVG, X, avx2) ZM_INTEGRAL_H(X, avx2) X(zarn_mc_integral_4v_fn, integral_4v_avx2) \
    ZM_WEIGHTS(X, avx2) ZM_MBTREE(X, avx2) ZM_SWAP(X, avx2)

#else /* 16-bit samples */

#define ZARN_MC_MEMBERS_MMX(X) ZM_LOAD_SPLIT(X, mmx)
#define ZARN_MC_MEMBERS_MMX2(X)                                                             \
    ZM_STORE_IL(X, mmx2) ZM_PREFETCH(X, mmx2) ZM_WEIGHTS_OFFSETS(X, mmx2)                   \
    ZM_WEIGHT_PREPARE(X, mmx2)                                                              \
    ZM_LUMA_BOTH(X, mmx2) ZM_CHROMA(X, mmx2) ZM_HPEL(X, mmx2) ZM_LOWRES(X, mmx2)             \
    ZM_AVG_WIDE(ZM_AVG, X, mmx2) ZM_AVG_NARROW(ZM_AVG, X, mmx2)
#define ZARN_MC_MEMBERS_SSE(X)
/* The 16-bit stage_sse2 returns 0 on SSE2Slow processors and ends the walk, so for them this is
   the last list that supplies members. */
#define ZARN_MC_MEMBERS_SSE2(X)                                                             \
    ZM_LUMA_BOTH(X, sse2) ZM_HPEL(X, sse2)                                                  \
    ZM_SPLIT(X, sse2) ZM_CHROMA(X, sse2) ZM_LOWRES(X, sse2) ZM_AVG_WIDE(ZM_AVG, X, sse2)     \
    ZM_CHROMA_LAYOUT(X, sse2) X(zarn_mc_integral_4v_fn, integral_4v_sse2)                   \
    ZM_WEIGHTS_OFFSETS(X, sse2)                                                             \
    ZM_MBTREE(X, sse2)
#define ZARN_MC_MEMBERS_SSE3(X)
/* No weight_prepare row appears because the 16-bit build compiles only the MMX2 one, which stays
   installed at every higher level. */
#define ZARN_MC_MEMBERS_SSSE3(X)                                                            \
    ZM_LOWRES(X, ssse3) X(zarn_mc_integral_4v_fn, integral_4v_ssse3) ZM_SWAP(X, ssse3)
#define ZARN_MC_MEMBERS_SSE4(X)
#define ZARN_MC_MEMBERS_AVX(X)                                                              \
    ZM_CHROMA(X, avx) ZM_LOWRES(X, avx) ZM_CHROMA_LAYOUT(X, avx) ZM_MBTREE(X, avx)          \
    ZM_SPLIT(X, avx)
#define ZARN_MC_MEMBERS_XOP(X)
#define ZARN_MC_MEMBERS_FMA4(X)
/* Unlike the 8-bit list, this one has both luma members, which lets stage_avx2 use SET_LUMA. */
#define ZARN_MC_MEMBERS_AVX2(X) ZM_LUMA_BOTH(X, avx2) ZM_MBTREE(X, avx2) ZM_SWAP(X, avx2)

#endif
#define ZARN_MC_MEMBERS(X) ZARN_SIMD_LEVELS(ZARN_MC_MEMBERS, X)
/* Declares a member for each row. The same lists feed the name list in mc_init_x86.cpp, so a new
   row is declared and named at once, but it fills no slot until a stage there assigns it. */
ZARN_MC_MEMBERS(ZARN_SIMD_DECLARE)

#endif
