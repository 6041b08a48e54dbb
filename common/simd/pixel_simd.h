/*
 * pixel_simd.h: the x86 members of the pixel-comparison table, one list per
 * level (rows X(slot type, member name, slot), see common/simd/simd_members.h). The
 * 8-bit members live in pixel_<level>.cpp, the 16-bit ones in
 * pixel16_<level>.cpp. The size groups below are shared by the lists and by the
 * level files that define the members, so both name the same sizes.
 */
#ifndef ZARN_PIXEL_SIMD_H
#define ZARN_PIXEL_SIMD_H

#include "common/pixel.h"
#include "common/simd/simd_members.h"

/* Size groups: M(X, width, height, level) for each size. */
#define ZP_ALL8(M, X, l) ZP_ALL7(M, X, l) M(X, 4, 16, l)
/* The groups nest, so a size added to an inner group reaches the groups built on it. This one
   expands to 16x16, 16x8, 8x16, 8x8, 8x4, 4x8 and 4x4, in that order. Nothing separates the
   expansions, so M must produce a complete item by itself. */
#define ZP_ALL7(M, X, l) ZP_WIDE5(M, X, l) M(X, 4, 8, l) M(X, 4, 4, l)
/* The eight sizes of ZP_ALL8 less 4x4, which leaves seven. The digit in the name is that of the
   full group, not the count that results. */
#define ZP_NOT4x4_8(M, X, l) ZP_WIDE5(M, X, l) M(X, 4, 8, l) M(X, 4, 16, l)
/* As above but taken from ZP_ALL7, so 4x16 is absent too and six sizes remain. */
#define ZP_NOT4x4_7(M, X, l) ZP_WIDE5(M, X, l) M(X, 4, 8, l)
#define ZP_WIDE5(M, X, l) ZP_AC4(M, X, l) M(X, 8, 4, l)
/* The four sizes with both sides at least 8. ZP_WIDE5 adds 8x4 to them. */
#define ZP_AC4(M, X, l) ZP_W16(M, X, l) M(X, 8, 16, l) M(X, 8, 8, l)
#define ZP_W16(M, X, l) M(X, 16, 16, l) M(X, 16, 8, l)
#define ZP_W8(M, X, l) M(X, 8, 16, l) M(X, 8, 8, l)
#define ZP_W8_3(M, X, l) ZP_W8(M, X, l) M(X, 8, 4, l)
/* Unlike ZP_WIDE5 this is not part of another group. Together the two cover the same eight sizes
   as ZP_ALL8. */
#define ZP_W4(M, X, l) M(X, 4, 8, l) M(X, 4, 4, l) M(X, 4, 16, l)
#define ZP_8x8(M, X, l) M(X, 8, 8, l)

/* Rows of one slot family for a size: X(slot type, member name, slot). */
#define ZP_PART(w, h) ZARN_PART_##w##x##h
/* For example, ZP_SAD(X, 8, 4, sse2) becomes X(zarn_pixel_cmp_fn, sad_8x4_sse2,
   sad[ZARN_PART_8x4]). The level is pasted only into the member name, so rows of different levels
   for one size name the same slot. */
#define ZP_SAD(X, w, h, l) X(zarn_pixel_cmp_fn, sad_##w##x##h##_##l, sad[ZP_PART(w, h)])
/* Shares its function type with the sad, ssd, satd and satd8 rows, so the compiler cannot notice a
   member placed in the wrong one of these slot families. */
#define ZP_SADA(X, w, h, l) X(zarn_pixel_cmp_fn, sad_aligned_##w##x##h##_##l, sad_aligned[ZP_PART(w, h)])
#define ZP_SSD(X, w, h, l) X(zarn_pixel_cmp_fn, ssd_##w##x##h##_##l, ssd[ZP_PART(w, h)])
#define ZP_FGO(X, w, h, l) X(zarn_pixel_cmp_fgo_fn, ssd_fgo_##w##x##h##_##l, ssd_fgo[ZP_PART(w, h)])
#define ZP_SATD(X, w, h, l) X(zarn_pixel_cmp_fn, satd_##w##x##h##_##l, satd[ZP_PART(w, h)])
#define ZP_SATD8(X, w, h, l) X(zarn_pixel_cmp_fn, satd8_##w##x##h##_##l, satd8[ZP_PART(w, h)])
/* The multi-candidate rows need their own types because the three-candidate and four-candidate
   members take different numbers of reference pointers. */
#define ZP_SAD3(X, w, h, l) X(zarn_pixel_cmp_x3_fn, sad_3ref_##w##x##h##_##l, sad_3ref[ZP_PART(w, h)])
#define ZP_SAD4(X, w, h, l) X(zarn_pixel_cmp_x4_fn, sad_4ref_##w##x##h##_##l, sad_4ref[ZP_PART(w, h)])
#define ZP_SATD3(X, w, h, l) X(zarn_pixel_cmp_x3_fn, satd_3ref_##w##x##h##_##l, satd_3ref[ZP_PART(w, h)])
#define ZP_SATD4(X, w, h, l) X(zarn_pixel_cmp_x4_fn, satd_4ref_##w##x##h##_##l, satd_4ref[ZP_PART(w, h)])
#define ZP_AC(X, w, h, l)                                                                  \
    X(zarn_pixel_block_fn, hadamard_ac_energy_##w##x##h##_##l, hadamard_ac_energy[ZP_PART(w, h)])
/* Has the same type as the hadamard_ac_energy rows, so only the slot name keeps the two families
   apart. */
#define ZP_VAR(X, w, h, l) X(zarn_pixel_block_fn, var_sums_##w##x##h##_##l, var_sums[ZP_PART(w, h)])
#define ZP_DVAR(X, w, h, l) X(zarn_pixel_diff_var_fn, diff_var_##w##x##h##_##l, diff_var[ZP_PART(w, h)])
#define ZP_SEA(X, w, h, l) X(zarn_pixel_sea_fn, sea_candidates_##w##x##h##_##l, sea_candidates[ZP_PART(w, h)])
/* Pairs of rows that levels install together. */
#define ZP_SSD_FGO(X, w, h, l) ZP_SSD(X, w, h, l) ZP_FGO(X, w, h, l)
/* A size group takes a single row macro as M, so a pair is wrapped in one macro to go through a
   group in one pass. ZP_W16(ZP_SAD34, X, sse2) gives four rows: the 3ref and 4ref members of
   16x16, then those of 16x8. */
#define ZP_SAD34(X, w, h, l) ZP_SAD3(X, w, h, l) ZP_SAD4(X, w, h, l)
#define ZP_SATD34(X, w, h, l) ZP_SATD3(X, w, h, l) ZP_SATD4(X, w, h, l)
/* A member of one slot without a size: X(type, name_level, name). */
#define ZP_ONE(X, type, name, l) X(type, name##_##l, name)
/* Install-only rows: a single-block SAD member in the aligned slot of its size. */
#define ZP_SADA_SAD(X, w, h, l) X(zarn_pixel_cmp_fn, sad_##w##x##h##_##l, sad_aligned[ZP_PART(w, h)])
/* 16x16, 16x8 and 8x8, that is ZP_AC4 without 8x16. ZP_VAR3 below drops 16x8 instead, so the two
   three-size groups are not interchangeable. */
#define ZP_SEA3(M, X, l) ZP_W16(M, X, l) ZP_8x8(M, X, l)
#define ZP_VAR3(M, X, l) M(X, 16, 16, l) M(X, 8, 16, l) M(X, 8, 8, l)


/* Rows both sample widths have at a level and install alike. */
#define ZP_BOTH_MMX2(X)                                                                   \
    ZP_ALL7(ZP_SAD34, X, mmx2) ZP_ALL8(ZP_SATD, X, mmx2) ZP_AC4(ZP_AC, X, mmx2)          \
    ZP_VAR3(ZP_VAR, X, mmx2) ZP_ONE(X, zarn_pixel_ssim_sums_fn, ssim_sums_4x4x2, mmx2)  \
    ZP_I3S_MMX2(X)
/* Uses ZP_SATD8_PAIR before its definition. That works because a macro body is expanded only where
   it is used, and the first use comes at the end of this header. */
#define ZP_BOTH_SSE2(X)                                                                   \
    ZP_WIDE5(ZP_SSD_FGO, X, sse2) ZP_SATD8_PAIR(X, sse2)                                  \
    ZP_ONE(X, zarn_pixel_ssim_sums_fn, ssim_sums_4x4x2, sse2)                             \
    ZP_ONE(X, zarn_pixel_ssim_combine_fn, ssim_combine, sse2)                             \
    ZP_ONE(X, zarn_pixel_ssd_interleaved_fn, ssd_interleaved_core, sse2)
/* Not on SSE2Slow processors. */
#define ZP_BOTH_SSE2_UNSLOW(X)                                                            \
    ZP_W16(ZP_SAD34, X, sse2) ZP_NOT4x4_8(ZP_SATD, X, sse2) ZP_AC4(ZP_AC, X, sse2)

#if ZARN_HIGH_BIT_DEPTH

/* SSE2 rows by the traits they need. */
#define ZP16_SSE2(X)                                                                      \
    ZP_BOTH_SSE2(X) ZP_AC4(ZP_SADA, X, sse2) ZP_VAR3(ZP_VAR, X, sse2)                     \
    ZP_ONE(X, zarn_pixel_intra3_fn, sad_intra3_4x4, sse2)                                 \
    ZP_ONE(X, zarn_pixel_intra3_8x8_fn, sad_intra3_8x8, sse2)
/* Adds the plain SADs and sad_vertical to the shared rows that SSE2Slow processors must not get. A
   row moved from here into ZP16_SSE2 would lose that condition. */
#define ZP16_SSE2_UNSLOW(X)                                                               \
    ZP_BOTH_SSE2_UNSLOW(X) ZP_WIDE5(ZP_SAD, X, sse2)                                      \
    ZP_ONE(X, zarn_pixel_sad_vertical_fn, sad_vertical, sse2)
/* The 8-wide half of the multi-candidate SADs. With the 16-wide half in ZP_BOTH_SSE2_UNSLOW it
   makes up the five sizes of ZP_WIDE5. */
#define ZP16_SSE2_FAST(X) ZP_W8_3(ZP_SAD34, X, sse2)

/* Expands to nothing: at this sample width the level adds no rows but still has a list under its
   name. The other empty lists work the same way. */
#define ZARN_PIXEL_MEMBERS_MMX(X)
/* SAD stops at seven sizes here while SSD covers eight, so a 4x16 block gets an SSD row but no SAD
   row. */
#define ZARN_PIXEL_MEMBERS_MMX2(X)                                                       \
    ZP_BOTH_MMX2(X) ZP_ALL7(ZP_SAD, X, mmx2) ZP_ALL8(ZP_SSD_FGO, X, mmx2)
#define ZARN_PIXEL_MEMBERS_SSE(X)
/* The union of the trait groups, so the members of all three are declared together. The traits
   matter only to code that uses the groups one by one. */
#define ZARN_PIXEL_MEMBERS_SSE2(X) ZP16_SSE2(X) ZP16_SSE2_UNSLOW(X) ZP16_SSE2_FAST(X)
#define ZARN_PIXEL_MEMBERS_SSE3(X)
/* satd leaves out 4x4 here, as do the SSE2, SSE4 and AVX lists for 16-bit samples, so
   satd_4x4_mmx2 is the one 4x4 row that these lists give for that slot. */
#define ZARN_PIXEL_MEMBERS_SSSE3(X)                                                      \
    ZP_ALL7(ZP_SAD, X, ssse3) ZP_AC4(ZP_SADA, X, ssse3)                                  \
    ZP_ONE(X, zarn_pixel_sad_vertical_fn, sad_vertical, ssse3) ZP_ALL7(ZP_SAD34, X, ssse3) \
    ZP_NOT4x4_8(ZP_SATD, X, ssse3) ZP_SATD8_PAIR(X, ssse3) ZP_AC4(ZP_AC, X, ssse3)       \
    ZP_ONE(X, zarn_pixel_intra3_fn, sad_intra3_4x4, ssse3)                               \
    ZP_ONE(X, zarn_pixel_intra3_8x8_fn, sad_intra3_8x8, ssse3)
#define ZARN_PIXEL_MEMBERS_SSE4(X)                                                       \
    ZP_NOT4x4_8(ZP_SATD, X, sse4) ZP_SATD8_PAIR(X, sse4) ZP_AC4(ZP_AC, X, sse4)
#define ZARN_PIXEL_MEMBERS_AVX(X)                                                        \
    ZP_NOT4x4_8(ZP_SATD, X, avx) ZP_SATD8_PAIR(X, avx) ZP_AC4(ZP_AC, X, avx)             \
    ZP_ONE(X, zarn_pixel_intra3_fn, sad_intra3_4x4, avx)
#define ZARN_PIXEL_MEMBERS_XOP(X)
#define ZARN_PIXEL_MEMBERS_FMA4(X)
/* The SAD rows are limited to 16-wide blocks, where one row of 16-bit samples is 32 bytes and
   fills a whole AVX2 register. */
#define ZARN_PIXEL_MEMBERS_AVX2(X)                                                       \
    ZP_W16(ZP_SAD, X, avx2) ZP_ONE(X, zarn_pixel_sad_vertical_fn, sad_vertical, avx2)    \
    ZP_W16(ZP_SAD34, X, avx2) ZP_ONE(X, zarn_pixel_intra3_8x8_fn, sad_intra3_8x8, avx2)

#else /* 8-bit samples */

/* MMX2 and SSE2 rows by the traits they need (the cache-line members below). */
#define ZP8_MMX2(X)                                                                       \
    ZP_BOTH_MMX2(X) ZP_W4(ZP_SAD, X, mmx2) ZP_ALL7(ZP_SATD34, X, mmx2)                    \
    ZP_SEA3(ZP_SEA, X, mmx2) ZP_SATD8_PAIR(X, mmx2) ZP_W8(ZP_DVAR, X, mmx2)               \
    ZP_ONE(X, zarn_pixel_ssd_interleaved_fn, ssd_interleaved_core, mmx2)                  \
    ZP_WIDE5(ZP_FGO, X, mmx2) ZP_ONE(X, zarn_pixel_intra3_fn, sad_intra3_4x4, mmx2)       \
    ZP_ONE(X, zarn_pixel_intra3_8x8_fn, sad_intra3_8x8, mmx2)                             \
    ZP_ONE(X, zarn_pixel_intra3_fn, sad_intra3_8x8c, mmx2)                                \
    ZP_ONE(X, zarn_pixel_intra3_fn, sad_intra3_16x16, mmx2)
/* Only the 16x16 variance row is free of the SSE2Slow condition. The 8x16 and 8x8 ones are in
   ZP8_SSE2_UNSLOW, and the three together match the ZP_VAR3 sizes that the level defines. */
#define ZP8_SSE2(X)                                                                       \
    ZP_BOTH_SSE2(X) ZP_VAR(X, 16, 16, sse2) ZP_W8(ZP_DVAR, X, sse2)                       \
    ZP_ONE(X, zarn_pixel_dc_diff_fn, dc_diff_8xh, sse2)
#define ZP8_SSE2_UNSLOW(X)                                                                \
    ZP_BOTH_SSE2_UNSLOW(X) ZP_NOT4x4_7(ZP_SATD34, X, sse2) ZP_SEA3(ZP_SEA, X, sse2)      \
    ZP_VAR(X, 8, 16, sse2) ZP_VAR(X, 8, 8, sse2)                                          \
    ZP_ONE(X, zarn_pixel_intra3_fn, sad_intra3_16x16, sse2) ZP_I3S_SSE2(X)
/* Here the level argument is sse2_cache64, so the suffix ends up in the member name while the slot
   stays that of the plain member. ssd_16x16_sse2 and ssd_16x16_sse2_cache64 both name
   ssd[ZARN_PART_16x16], so an installer has to choose between them or rely on order. */
#define ZP8_SSE2_CACHE64(X)                                                               \
    ZP_W16(ZP_SSD_ALT, X, sse2_cache64) ZP_W16(ZP_SADC, X, sse2_cache64)                  \
    ZP_W16(ZP_SAD34C, X, sse2_cache64)
/* One size only: the 8x8 and 8x4 multi-candidate SADs have no cache-line form at SSE2 and are
   listed just as plain rows in ZP8_SSE2_FAST. */
#define ZP8_SSE2_FAST_CACHE64(X) ZP_SAD34C(X, 8, 16, sse2_cache64)
#define ZP8_SSE2_FAST(X) ZP_W8_3(ZP_SAD34, X, sse2)

#define ZARN_PIXEL_MEMBERS_MMX(X) ZP_ALL8(ZP_SSD_FGO, X, mmx)
/* The plain rows come first, then the members for 32-byte and for 64-byte cache lines. Both cache
   sets name the same slots, so at most one of them can be in effect for a given processor. */
#define ZARN_PIXEL_MEMBERS_MMX2(X) ZP8_MMX2(X) ZP_MMX2_CACHE(X, 32) ZP_MMX2_CACHE(X, 64)
#define ZARN_PIXEL_MEMBERS_SSE(X)
/* The slowshuffle rows name the same 8-wide ssd and ssd_fgo slots as the plain SSE2 rows, so they
   are alternatives to those and not additions. */
#define ZARN_PIXEL_MEMBERS_SSE2(X)                                                       \
    ZP8_SSE2(X) ZP8_SSE2_UNSLOW(X) ZP8_SSE2_CACHE64(X) ZP8_SSE2_FAST_CACHE64(X)          \
    ZP8_SSE2_FAST(X) ZP_W8_3(ZP_SSD_ALT, X, sse2_slowshuffle)
#define ZARN_PIXEL_MEMBERS_SSE3(X) ZP_W16(ZP_SADC, X, sse3_cache64) ZP_W16(ZP_SAD34C, X, sse3_cache64)
/* Several slots appear more than once, with plain and ssse3_atom members. The atom SATD rows omit
   4x4, so satd_4x4_ssse3 has no atom counterpart. The SAD groups differ as well: sad_4ref covers
   the 8-wide sizes here, sad_3ref only the 16-wide ones. */
#define ZARN_PIXEL_MEMBERS_SSSE3(X)                                                      \
    ZP_W16(ZP_SADC, X, ssse3_cache64) ZP_W16(ZP_SAD34C, X, ssse3_cache64)                \
    ZP_ONE(X, zarn_pixel_intra3_fn, sad_intra3_8x8c, ssse3) ZP_ONE(X, zarn_pixel_intra3_fn, sad_intra3_16x16, ssse3) \
    ZP_AC4(ZP_AC, X, ssse3) ZP_SEA3(ZP_SEA, X, ssse3) ZP_ALL8(ZP_SATD, X, ssse3)         \
    ZP_ALL7(ZP_SATD3, X, ssse3) ZP_ALL7(ZP_SATD4, X, ssse3)                              \
    ZP_SATD8_PAIR(X, ssse3) ZP_ALL8(ZP_SSD, X, ssse3) ZP_ALL8(ZP_FGO, X, ssse3) \
    ZP_W8(ZP_DVAR, X, ssse3) ZP_ONE(X, zarn_pixel_dc_diff_fn, dc_diff_8xh, ssse3)                 \
    ZP_W16(ZP_SAD3, X, ssse3) ZP_WIDE5(ZP_SAD4, X, ssse3)                                \
    ZP_NOT4x4_8(ZP_SATD, X, ssse3_atom) ZP_NOT4x4_7(ZP_SATD3, X, ssse3_atom)             \
    ZP_NOT4x4_7(ZP_SATD4, X, ssse3_atom) ZP_SATD8_PAIR(X, ssse3_atom)                    \
    ZP_AC4(ZP_AC, X, ssse3_atom) ZP_I3S_SSSE3(X) ZP_I9(X, ssse3)
/* SSE4.1 and AVX rows but the nine-mode searches (not with UnalignedStack). */
#define ZP8_SSE4(X)                                                                       \
    ZP_ALL8(ZP_SATD, X, sse4) ZP_ALL7(ZP_SATD3, X, sse4) ZP_ALL7(ZP_SATD4, X, sse4)      \
    ZP_AC4(ZP_AC, X, sse4) ZP_SATD8_PAIR(X, sse4) ZP_I3S_SSE4(X)
/* The full list is the group plus the nine-mode searches. They are kept out of ZP8_SSE4 so that
   the group can be installed alone under UnalignedStack while the declarations still cover every
   row. */
#define ZARN_PIXEL_MEMBERS_SSE4(X) ZP8_SSE4(X) ZP_I9(X, sse4)
#define ZP8_AVX(X)                                                                        \
    ZP_W16(ZP_SAD3, X, avx) ZP_W16(ZP_SAD4, X, avx) ZP_ALL8(ZP_SATD, X, avx)             \
    ZP_ALL7(ZP_SATD3, X, avx) ZP_ALL7(ZP_SATD4, X, avx) ZP_SEA3(ZP_SEA, X, avx)          \
    ZP_AC4(ZP_AC, X, avx) ZP_WIDE5(ZP_SSD, X, avx) ZP_WIDE5(ZP_FGO, X, avx)              \
    ZP_SATD8_PAIR(X, avx) ZP_ONE(X, zarn_pixel_ssd_interleaved_fn, ssd_interleaved_core, avx) \
    ZP_VAR3(ZP_VAR, X, avx) ZP_ONE(X, zarn_pixel_ssim_sums_fn, ssim_sums_4x4x2, avx)    \
    ZP_ONE(X, zarn_pixel_ssim_combine_fn, ssim_combine, avx) ZP_I3S_AVX(X)
#define ZARN_PIXEL_MEMBERS_AVX(X) ZP8_AVX(X) ZP_I9(X, avx)
#define ZARN_PIXEL_MEMBERS_XOP(X)
#define ZARN_PIXEL_MEMBERS_FMA4(X)
/* Several families cover fewer sizes than at AVX: satd8 has only 8x8, var_sums only 16x16 and the
   nine-mode searches only 8x8. Rows for the other sizes come from lower levels, so this list
   cannot stand in for the AVX one. */
#define ZARN_PIXEL_MEMBERS_AVX2(X)                                                       \
    ZP_W16(ZP_SSD, X, avx2) ZP_W16(ZP_SAD3, X, avx2)                                     \
    ZP_W16(ZP_SAD4, X, avx2)                                                             \
    ZP_AC4(ZP_SATD, X, avx2) ZP_W16(ZP_AC, X, avx2) ZP_SEA3(ZP_SEA, X, avx2)             \
    ZP_8x8(ZP_SATD8, X, avx2) ZP_VAR(X, 16, 16, avx2) ZP_W8(ZP_DVAR, X, avx2)           \
    ZP_ONE(X, zarn_pixel_ssd_interleaved_fn, ssd_interleaved_core, avx2)                  \
    ZP_ONE(X, zarn_pixel_intra3_fn, sad_intra3_8x8c, avx2) ZP_ONE(X, zarn_pixel_intra3_fn, sad_intra3_16x16, avx2) \
    ZP_I9_8x8(X, avx2)

#endif

/* Cache-line members (8-bit samples): rows of the slots' names with a suffix. */
#define ZP_SADC(X, w, h, l) ZP_SAD(X, w, h, l)
/* Expands to exactly the same rows as ZP_SAD34. The separate name only marks the lists whose level
   argument carries a cache-line suffix. */
#define ZP_SAD34C(X, w, h, l) ZP_SAD34(X, w, h, l)
#define ZP_SSD_ALT(X, w, h, l) ZP_SSD_FGO(X, w, h, l)
/* The line argument is pasted, so it must be written as a literal number: a macro name passed
   directly would be pasted unexpanded. With 32 the level becomes mmx2_cache32 and the result is 13
   rows, five single SADs plus 3ref and 4ref for four sizes. */
#define ZP_MMX2_CACHE(X, line)                                                            \
    ZP_WIDE5(ZP_SADC, X, mmx2_cache##line) ZP_AC4(ZP_SAD34C, X, mmx2_cache##line)

/* satd8 has two sizes, 16x16 and 8x8. */
#define ZP_SATD8_PAIR(X, l) ZP_SATD8(X, 16, 16, l) ZP_SATD8(X, 8, 8, l)

/* Intra 3-mode SATD members: the ones formed in registers at MMX2 (and SSSE3 for
 * the 16x16 and 8x8 chroma blocks, 8-bit samples); 8x16 chroma is formed in
 * registers at MMX2 for 16-bit samples and composed from the predictors and the
 * 8x16 SATD member of each level for 8-bit ones. */
#define ZP_I3S(X, form, l) X(zarn_pixel_intra3_fn, satd_intra3_##form##_##l, satd_intra3_##form)
/* The 8x8 luma search is written out because it differs from ZP_I3S in both function type and name
   prefix, satd8 instead of satd. */
#define ZP_I3S_SQUARE(X, l) ZP_I3S(X, 4x4, l) ZP_I3S(X, 16x16, l) ZP_I3S(X, 8x8c, l)        \
    X(zarn_pixel_intra3_8x8_fn, satd8_intra3_8x8_##l, satd8_intra3_8x8)
#define ZP_I3S_MMX2(X) ZP_I3S_SQUARE(X, mmx2) ZP_I3S(X, 8x16c, mmx2)
#if !ZARN_HIGH_BIT_DEPTH
/* Listed from ZP8_SSE2_UNSLOW, next to the 8x16 SATD row of the same level. The composed member
   depends on that SATD member, so the two belong under the same processor condition. */
#define ZP_I3S_SSE2(X) ZP_I3S(X, 8x16c, sse2)
#define ZP_I3S_SSSE3(X) ZP_I3S(X, 16x16, ssse3) ZP_I3S(X, 8x8c, ssse3) ZP_I3S(X, 8x16c, ssse3)
/* Only the composed 8x16 chroma cost is repeated at this level and at AVX, each time paired with
   that level's own 8x16 SATD. The register-formed costs have no rows here. */
#define ZP_I3S_SSE4(X) ZP_I3S(X, 8x16c, sse4)
#define ZP_I3S_AVX(X) ZP_I3S(X, 8x16c, avx)
#endif

/* Nine-mode intra searches (8-bit samples): 4x4 by SAD and SATD, 8x8 by SAD. */
#define ZP_I9_4x4(X, l)                                                                   \
    ZP_ONE(X, zarn_pixel_intra9_4x4_fn, sad_intra9_4x4, l) ZP_ONE(X, zarn_pixel_intra9_4x4_fn, satd_intra9_4x4, l)
/* Separate from the 4x4 pair because AVX2 lists the 8x8 search alone. */
#define ZP_I9_8x8(X, l) ZP_ONE(X, zarn_pixel_intra9_8x8_fn, sad_intra9_8x8, l)
#define ZP_I9(X, l) ZP_I9_4x4(X, l) ZP_I9_8x8(X, l)

/* Applies X to the rows of the levels, so one set of lists can serve for declaring members and for
   other per-row work. X must accept the three arguments slot type, member name and slot. */
#define ZARN_PIXEL_MEMBERS(X) ZARN_SIMD_LEVELS(ZARN_PIXEL_MEMBERS, X)
/* The expansion happens here, so every row and group macro must be defined above this point. A row
   whose member is never defined still compiles and shows up only at link time, once something
   refers to it. */
ZARN_PIXEL_MEMBERS(ZARN_SIMD_DECLARE)

#endif
