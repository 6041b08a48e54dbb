/*
 * zigzag_simd.h: the x86 members of the scan table, one list per level (rows
 * X(slot type, member name, slot), see common/simd/simd_members.h); 8-bit and 16-bit
 * samples have lists of their own.
 */
#ifndef ZARN_ZIGZAG_SIMD_H
#define ZARN_ZIGZAG_SIMD_H

#include "common/dct.h"
#include "common/simd/simd_members.h"

/* Lists which scan functions exist at each instruction-set level and which table slot each one
   fills, then declares them by expanding the combined list with ZARN_SIMD_DECLARE. The slot types
   come from zarn_zigzag_kernels through decltype, so a changed slot signature reaches the rows by
   itself. The row macros paste the scan and the level into the member name, and a different X can
   walk the same rows for another purpose. */
typedef decltype(zarn_zigzag_kernels::reorder_4x4) zarn_reorder4x4_fn;
typedef decltype(zarn_zigzag_kernels::reorder_8x8) zarn_reorder8x8_fn;
typedef decltype(zarn_zigzag_kernels::sub_scan_4x4) zarn_sub_scan_fn;
typedef decltype(zarn_zigzag_kernels::sub_scan_4x4_ac) zarn_sub_scan_ac_fn;
typedef decltype(zarn_zigzag_kernels::split_8x8_for_cavlc) zarn_split_fn;

/* The split works on coefficients that are already in scan order, so its name carries a level but
   no scan. */
#define ZS_ROW_SPLIT(X, l) X(zarn_split_fn, split_8x8_for_cavlc_##l, split_8x8_for_cavlc)
/* The scan form's rows: its slot is the same in the frame and the field record. */
#define ZS_ROW_SUB(X, scan, l) X(zarn_sub_scan_fn, sub_scan_4x4_##scan##_##l, sub_scan_4x4)
#define ZS_ROW_SUB_AC(X, scan, l) X(zarn_sub_scan_ac_fn, sub_scan_4x4_ac_##scan##_##l, sub_scan_4x4_ac)
#define ZS_ROW_R8(X, scan, l) X(zarn_reorder8x8_fn, reorder_8x8_##scan##_##l, reorder_8x8)
#define ZS_ROW_R4(X, scan, l) X(zarn_reorder4x4_fn, reorder_4x4_##scan##_##l, reorder_4x4)
#define ZS_ROWS_SUB(X, l) ZS_ROW_SUB(X, frame, l) ZS_ROW_SUB(X, field, l)
#define ZS_ROWS_SUB_AC(X, l) ZS_ROW_SUB_AC(X, frame, l) ZS_ROW_SUB_AC(X, field, l)

#if ZARN_HIGH_BIT_DEPTH
#define ZARN_ZIGZAG_MEMBERS_MMX(X)
#define ZARN_ZIGZAG_MEMBERS_MMX2(X)
/* The wide-sample lists hold no sub_scan_4x4 rows, neither the plain form nor the AC one. */
#define ZARN_ZIGZAG_MEMBERS_SSE2(X)                                                      \
    ZS_ROW_R8(X, frame, sse2) ZS_ROW_R4(X, frame, sse2) ZS_ROW_R4(X, field, sse2) ZS_ROW_SPLIT(X, sse2)
#define ZARN_ZIGZAG_MEMBERS_SSSE3(X)
#define ZARN_ZIGZAG_MEMBERS_SSE4(X) ZS_ROW_R8(X, field, sse4)
#define ZARN_ZIGZAG_MEMBERS_AVX(X) ZS_ROW_R8(X, field, avx) ZS_ROW_SPLIT(X, avx)
#define ZARN_ZIGZAG_MEMBERS_AVX2(X)
#else
#define ZARN_ZIGZAG_MEMBERS_MMX(X) ZS_ROW_R4(X, frame, mmx) ZS_ROW_SPLIT(X, mmx)
#define ZARN_ZIGZAG_MEMBERS_MMX2(X) ZS_ROW_R8(X, frame, mmx2) ZS_ROW_R8(X, field, mmx2) ZS_ROW_R4(X, field, mmx2)
#define ZARN_ZIGZAG_MEMBERS_SSE2(X) ZS_ROW_R8(X, frame, sse2) ZS_ROW_SPLIT(X, sse2)
/* These rows expand to six members, the same six that zigzag_ssse3.cpp defines; a row added here
   needs a body there. */
#define ZARN_ZIGZAG_MEMBERS_SSSE3(X)                                                     \
    ZS_ROW_R8(X, frame, ssse3) ZS_ROW_R4(X, frame, ssse3)                    \
    ZS_ROWS_SUB(X, ssse3) ZS_ROWS_SUB_AC(X, ssse3)
/* sub_scan_4x4 has AVX members but sub_scan_4x4_ac has none, so the SSSE3 pair is the highest
   level for the AC form. */
#define ZARN_ZIGZAG_MEMBERS_AVX(X) ZS_ROW_R4(X, frame, avx) ZS_ROWS_SUB(X, avx) ZS_ROW_SPLIT(X, avx)
#define ZARN_ZIGZAG_MEMBERS_AVX2(X) ZS_ROW_SPLIT(X, avx2)
#define ZARN_ZIGZAG_MEMBERS_SSE4(X)
#endif
#define ZARN_ZIGZAG_MEMBERS_SSE(X)
#define ZARN_ZIGZAG_MEMBERS_SSE3(X)
#define ZARN_ZIGZAG_MEMBERS_XOP(X)
#define ZARN_ZIGZAG_MEMBERS_FMA4(X)
#define ZARN_ZIGZAG_MEMBERS(X) ZARN_SIMD_LEVELS(ZARN_ZIGZAG_MEMBERS, X)
ZARN_ZIGZAG_MEMBERS(ZARN_SIMD_DECLARE)

#endif
