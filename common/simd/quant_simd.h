/*
 * quant_simd.h: the x86 members of the quant table, one list per
 * level (rows X(slot type, member name, slot), see common/simd/simd_members.h).
 * A level without members has an empty list; a family whose 8-bit and 16-bit
 * members differ gives each sample width its own lists.
 */
#ifndef ZARN_QUANT_SIMD_H
#define ZARN_QUANT_SIMD_H

#include "common/quant.h"
#include "common/simd/simd_members.h"

/* Slot types. */
typedef decltype(zarn_quant_kernels::quantise_4x4) zarn_quant_fn;
/* One slot is enough for each signature: decltype reads the member's declared type without an
   object, so a slot whose type changes carries its typedef with it. */
typedef decltype(zarn_quant_kernels::quantise_4x4x4) zarn_quant4x4x4_fn;
typedef decltype(zarn_quant_kernels::quantise_4x4_dc) zarn_quant_dc_fn;
/* Serves both dequantise_4x4 and dequantise_4x4_dc, so those two slots must keep one type. */
typedef decltype(zarn_quant_kernels::dequantise_4x4) zarn_dequant_fn;
typedef decltype(zarn_quant_kernels::dequantise_8x8) zarn_dequant8x8_fn;
typedef decltype(zarn_quant_kernels::denoise) zarn_denoise_fn;
typedef decltype(zarn_quant_kernels::decimation_score16) zarn_decimate_fn;
/* Taken from last_nonzero4 but also used for last_nonzero8 and the last_nonzero[] entries, which
   must all share its signature. */
typedef decltype(zarn_quant_kernels::last_nonzero4) zarn_last_fn;
typedef decltype(zarn_quant_kernels::chroma_dc_2x2_trim) zarn_trim_fn;
typedef decltype(zarn_quant_kernels::level_run4) zarn_level_run_fn;

/* Rows of the quantisers by level suffix. */
#define ZQ_ROW_Q8x8(X, l) X(zarn_quant_fn, quantise_8x8_##l, quantise_8x8)
/* The level is pasted into the member name, so l must be a bare token: ZQ_ROW_Q4x4(X, sse2) gives
   X(zarn_quant_fn, quantise_4x4_sse2, quantise_4x4). The bodies define that member as
   zarn_quantise_4x4_sse2. */
#define ZQ_ROW_Q4x4(X, l) X(zarn_quant_fn, quantise_4x4_##l, quantise_4x4)
#define ZQ_ROW_Q4x4x4(X, l) X(zarn_quant4x4x4_fn, quantise_4x4x4_##l, quantise_4x4x4)
#define ZQ_ROW_Q4x4DC(X, l) X(zarn_quant_dc_fn, quantise_4x4_dc_##l, quantise_4x4_dc)
#define ZQ_ROW_Q2x2DC(X, l) X(zarn_quant_dc_fn, quantise_2x2_dc_##l, quantise_2x2_dc)
#define ZQ_ROWS_QUANT5(X, l)                                                             \
    ZQ_ROW_Q8x8(X, l) ZQ_ROW_Q4x4(X, l) ZQ_ROW_Q4x4x4(X, l) ZQ_ROW_Q4x4DC(X, l) ZQ_ROW_Q2x2DC(X, l)
/* Leaves out the 2x2 DC row, for levels that define no such member; ZQ_DEF_QUANT256, for one,
   makes just these four. */
#define ZQ_ROWS_QUANT4(X, l) ZQ_ROW_Q8x8(X, l) ZQ_ROW_Q4x4(X, l) ZQ_ROW_Q4x4x4(X, l) ZQ_ROW_Q4x4DC(X, l)

/* These three rows stay together because ZQ_DEF_DEQUANT and ZQ_DEF_DEQUANT256 each define all
   three members at once. */
#define ZQ_ROWS_DEQUANT(X, l)                                                            \
    X(zarn_dequant_fn, dequantise_4x4_##l, dequantise_4x4) X(zarn_dequant8x8_fn, dequantise_8x8_##l, dequantise_8x8)          \
    X(zarn_dequant_fn, dequantise_4x4_dc_##l, dequantise_4x4_dc)
#define ZQ_ROW_DENOISE(X, l) X(zarn_denoise_fn, denoise_##l, denoise)
#define ZQ_ROWS_DECIMATE(X, l)                                                           \
    X(zarn_decimate_fn, decimation_score15_##l, decimation_score15) X(zarn_decimate_fn, decimation_score16_##l, decimation_score16) \
    X(zarn_decimate_fn, decimation_score64_##l, decimation_score64)
/* The slot argument may be an array element: the member is named by its 64 coefficients, the slot
   by its block category. */
#define ZQ_ROWS_LAST(X, l) X(zarn_last_fn, last_nonzero64_##l, last_nonzero[ZARN_CAT_LUMA_8x8])
#define ZQ_ROW_TRIM(X, l) X(zarn_trim_fn, chroma_dc_2x2_trim_##l, chroma_dc_2x2_trim)
/* The flat members name the same slots as ZQ_ROWS_DEQUANT, so a level listing both has two
   candidates for each, differing only in the _flat suffix. */
#define ZQ_ROWS_FLAT(X, l)                                                               \
    X(zarn_dequant_fn, dequantise_4x4_##l##_flat, dequantise_4x4)                        \
    X(zarn_dequant8x8_fn, dequantise_8x8_##l##_flat, dequantise_8x8)
#define ZQ_ROWS_LZ_SHORT(X, l)                                                           \
    X(zarn_last_fn, last_nonzero4_##l##_lzcnt, last_nonzero4)                            \
    X(zarn_last_fn, last_nonzero8_##l##_lzcnt, last_nonzero8)                            \
    X(zarn_level_run_fn, level_run4_##l##_lzcnt, level_run4)                             \
    X(zarn_level_run_fn, level_run8_##l##_lzcnt, level_run8)
#define ZQ_ROWS_LZ_BLOCK(X, l)                                                           \
    X(zarn_last_fn, last_nonzero15_##l##_lzcnt, last_nonzero[ZARN_CAT_LUMA_AC])          \
    X(zarn_last_fn, last_nonzero16_##l##_lzcnt, last_nonzero[ZARN_CAT_LUMA_4x4])         \
    X(zarn_level_run_fn, level_run15_##l##_lzcnt, level_run[ZARN_CAT_LUMA_AC])           \
    X(zarn_level_run_fn, level_run16_##l##_lzcnt, level_run[ZARN_CAT_LUMA_4x4])
/* Shares its slot with ZQ_ROWS_LAST; the 8-bit SSE2 list has both rows, told apart by the _lzcnt
   suffix. */
#define ZQ_ROW_LZ_LAST64(X, l) X(zarn_last_fn, last_nonzero64_##l##_lzcnt, last_nonzero[ZARN_CAT_LUMA_8x8])

#if ZARN_HIGH_BIT_DEPTH

#define ZARN_QUANT_MEMBERS_MMX(X)
#define ZARN_QUANT_MEMBERS_MMX2(X)
#define ZARN_QUANT_MEMBERS_SSE(X)
/* No dequantiser rows here: the 32-bit zq_dequant is compiled only where __SSE4_1__ is defined, so
   they start in the SSE4 list. */
#define ZARN_QUANT_MEMBERS_SSE2(X)                                                       \
    ZQ_ROWS_QUANT5(X, sse2) ZQ_ROWS_DECIMATE(X, sse2) ZQ_ROWS_LAST(X, sse2)                
#define ZARN_QUANT_MEMBERS_SSE3(X)
#define ZARN_QUANT_MEMBERS_SSSE3(X) ZQ_ROWS_QUANT5(X, ssse3)
#define ZARN_QUANT_MEMBERS_SSE4(X) ZQ_ROWS_DEQUANT(X, sse4)
#define ZARN_QUANT_MEMBERS_AVX(X)
#define ZARN_QUANT_MEMBERS_XOP(X)
#define ZARN_QUANT_MEMBERS_FMA4(X)
#define ZARN_QUANT_MEMBERS_AVX2(X) ZQ_ROWS_QUANT4(X, avx2) ZQ_ROWS_DEQUANT(X, avx2)

#else

#define ZARN_QUANT_MEMBERS_MMX(X) ZQ_ROWS_DEQUANT(X, mmx) ZQ_ROWS_FLAT(X, mmx) ZQ_ROW_DENOISE(X, mmx)
/* Each row needs its definition in quant_mmx2.cpp. There is no 4x4x4 row, as that file does not
   instantiate it; the first 8-bit list with one is SSE2. */
#define ZARN_QUANT_MEMBERS_MMX2(X)                                                       \
    ZQ_ROW_Q2x2DC(X, mmx2) ZQ_ROW_Q4x4(X, mmx2) ZQ_ROW_Q8x8(X, mmx2) ZQ_ROW_Q4x4DC(X, mmx2) \
    ZQ_ROWS_DECIMATE(X, mmx2) ZQ_ROWS_LAST(X, mmx2) ZQ_ROWS_LZ_SHORT(X, mmx2)
#define ZARN_QUANT_MEMBERS_SSE(X)
#define ZARN_QUANT_MEMBERS_SSE2(X)                                                       \
    ZQ_ROWS_QUANT4(X, sse2) ZQ_ROWS_DEQUANT(X, sse2) ZQ_ROW_DENOISE(X, sse2)                \
    ZQ_ROWS_DECIMATE(X, sse2) ZQ_ROWS_LAST(X, sse2) ZQ_ROW_TRIM(X, sse2) ZQ_ROWS_FLAT(X, sse2) \
    ZQ_ROWS_LZ_BLOCK(X, sse2) ZQ_ROW_LZ_LAST64(X, sse2)
#define ZARN_QUANT_MEMBERS_SSE3(X)
/* Adds the 2x2 DC quantiser that the SSE2 list lacks, and has no dequantiser rows. */
#define ZARN_QUANT_MEMBERS_SSSE3(X)                                                      \
    ZQ_ROWS_QUANT5(X, ssse3) ZQ_ROW_DENOISE(X, ssse3) ZQ_ROWS_DECIMATE(X, ssse3)          \
    ZQ_ROW_TRIM(X, ssse3)
#define ZARN_QUANT_MEMBERS_SSE4(X)                                                       \
    ZQ_ROW_Q4x4DC(X, sse4) ZQ_ROW_Q4x4(X, sse4) ZQ_ROW_Q8x8(X, sse4) ZQ_ROW_TRIM(X, sse4)
#define ZARN_QUANT_MEMBERS_AVX(X) ZQ_ROWS_DEQUANT(X, avx) ZQ_ROW_DENOISE(X, avx) ZQ_ROW_TRIM(X, avx)
#define ZARN_QUANT_MEMBERS_XOP(X)
#define ZARN_QUANT_MEMBERS_FMA4(X)
/* The 64-coefficient decimation row is written out because ZQ_ROWS_DECIMATE would also name the 15
   and 16 forms, which ZQ_DEF_AVX2_EXTRA does not define. */
#define ZARN_QUANT_MEMBERS_AVX2(X)                                                       \
    ZQ_ROWS_QUANT4(X, avx2) ZQ_ROWS_DEQUANT(X, avx2) ZQ_ROW_DENOISE(X, avx2)                \
    X(zarn_decimate_fn, decimation_score64_avx2, decimation_score64) ZQ_ROWS_FLAT(X, avx2) ZQ_ROW_LZ_LAST64(X, avx2)

#endif
/* Without parentheses after it, ZARN_QUANT_MEMBERS is not expanded as an argument, so it can be
   passed on as the prefix of the per-level list names. */
#define ZARN_QUANT_MEMBERS(X) ZARN_SIMD_LEVELS(ZARN_QUANT_MEMBERS, X)
/* Applies ZARN_SIMD_DECLARE to the rows of the active sample width; another row macro can walk the
   same lists. */
ZARN_QUANT_MEMBERS(ZARN_SIMD_DECLARE)

#endif
