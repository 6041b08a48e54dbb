/*
 * zigzag_x86.h: the bodies of the 8-bit scan members, static inline so that
 * every level file compiles its own copy with its own instruction-set flags
 * (see common/simd/simd_members.h). The reorders move whole registers of eight
 * coefficients: every output register is the OR of byte shuffles of the input
 * registers it draws from, with the shuffle tables below (made from the scan
 * orders of common/zigzag.cpp).
 */
#ifndef ZARN_ZIGZAG_X86_H
#define ZARN_ZIGZAG_X86_H

#include "common/simd/zigzag_simd.h"

#include <immintrin.h>

/* Holds the shared bodies of the scan functions, which a level file turns into named functions by
   using the ZS_DEF_ macros with its level suffix. The reorders permute coefficients with
   table-driven shuffles. The sub-scans read source and prediction, leave the source in the
   reconstruction, and write the differences in scan order with a flag for a nonzero result. The
   split deals 64 scanned coefficients out to four blocks and flags the blocks that are not empty.
   Only the split has a body for high bit depth; the rest exists in 8-bit builds alone. */
#define ZSI static inline __attribute__((always_inline))
/* The tables are read with _mm_load_si128, which faults on an address that is not a multiple of
   16. */
#define ZS_ALIGN __attribute__((aligned(16)))

#if !ZARN_HIGH_BIT_DEPTH

/* Byte shuffles of the frame 4x4 scan: entry j gathers the coefficients that output
 * register zs_frame4x4_pairs[j][0] takes from input register zs_frame4x4_pairs[j][1]. */
ZS_ALIGN static const uint8_t zs_frame4x4_shuf[4][16] = {
    {0x00, 0x01, 0x08, 0x09, 0x02, 0x03, 0x04, 0x05, 0x0a, 0x0b, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},
    {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01, 0x08, 0x09, 0x02, 0x03},
    {0x0c, 0x0d, 0x06, 0x07, 0x0e, 0x0f, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},
    {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x04, 0x05, 0x0a, 0x0b, 0x0c, 0x0d, 0x06, 0x07, 0x0e, 0x0f},
};
/* Each pair is {output register, input register} and runs parallel to the shuffle table: entry 1,
   {0, 1}, adds to output 0 what it takes from input 1. The two tables must keep the same order and
   length. */
static const uint8_t zs_frame4x4_pairs[4][2] = {
    {0, 0}, {0, 1}, {1, 0}, {1, 1},
};
/* Byte shuffles of the frame 8x8 scan: entry j gathers the coefficients that output
 * register zs_frame8x8_pairs[j][0] takes from input register zs_frame8x8_pairs[j][1]. */
ZS_ALIGN static const uint8_t zs_frame8x8_shuf[40][16] = {
    {0x00, 0x01, 0x80, 0x80, 0x02, 0x03, 0x04, 0x05, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},
    {0x80, 0x80, 0x00, 0x01, 0x80, 0x80, 0x80, 0x80, 0x02, 0x03, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},
    {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01, 0x80, 0x80, 0x02, 0x03},
    {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01, 0x80, 0x80},
    {0x80, 0x80, 0x06, 0x07, 0x08, 0x09, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},
    {0x04, 0x05, 0x80, 0x80, 0x80, 0x80, 0x06, 0x07, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},
    {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x04, 0x05, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},
    {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02, 0x03, 0x80, 0x80, 0x80, 0x80},
    {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01, 0x80, 0x80},
    {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01},
    {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x0a, 0x0b, 0x0c, 0x0d, 0x80, 0x80, 0x80, 0x80},
    {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x08, 0x09, 0x80, 0x80, 0x80, 0x80, 0x0a, 0x0b, 0x80, 0x80},
    {0x80, 0x80, 0x80, 0x80, 0x06, 0x07, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x08, 0x09},
    {0x80, 0x80, 0x04, 0x05, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},
    {0x02, 0x03, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},
    {0x06, 0x07, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},
    {0x80, 0x80, 0x04, 0x05, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x06, 0x07},
    {0x80, 0x80, 0x80, 0x80, 0x02, 0x03, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x04, 0x05, 0x80, 0x80},
    {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01, 0x80, 0x80, 0x02, 0x03, 0x80, 0x80, 0x80, 0x80},
    {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},
    {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x0e, 0x0f, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},
    {0x80, 0x80, 0x80, 0x80, 0x0c, 0x0d, 0x80, 0x80, 0x0e, 0x0f, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},
    {0x80, 0x80, 0x0a, 0x0b, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x0c, 0x0d, 0x80, 0x80, 0x80, 0x80},
    {0x08, 0x09, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x0a, 0x0b, 0x80, 0x80},
    {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x08, 0x09},
    {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x0c, 0x0d},
    {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x0a, 0x0b, 0x80, 0x80},
    {0x06, 0x07, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x08, 0x09, 0x80, 0x80, 0x80, 0x80},
    {0x80, 0x80, 0x04, 0x05, 0x80, 0x80, 0x80, 0x80, 0x06, 0x07, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},
    {0x80, 0x80, 0x80, 0x80, 0x02, 0x03, 0x04, 0x05, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},
    {0x0e, 0x0f, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},
    {0x80, 0x80, 0x0e, 0x0f, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},
    {0x80, 0x80, 0x80, 0x80, 0x0c, 0x0d, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},
    {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x0a, 0x0b, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},
    {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x08, 0x09, 0x80, 0x80, 0x80, 0x80, 0x0a, 0x0b},
    {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x06, 0x07, 0x08, 0x09, 0x80, 0x80},
    {0x80, 0x80, 0x0e, 0x0f, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},
    {0x0c, 0x0d, 0x80, 0x80, 0x0e, 0x0f, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},
    {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x0c, 0x0d, 0x80, 0x80, 0x80, 0x80, 0x0e, 0x0f, 0x80, 0x80},
    {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x0a, 0x0b, 0x0c, 0x0d, 0x80, 0x80, 0x0e, 0x0f},
};
/* Only the register pairs that share a coefficient are listed, 40 of the 64 possible. Output 0
   draws on inputs 0 to 3 and so needs four entries, while output 1 draws on inputs 0 to 5 and
   needs six. */
static const uint8_t zs_frame8x8_pairs[40][2] = {
    {0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {2, 0},
    {2, 1}, {2, 2}, {2, 3}, {2, 4}, {3, 3}, {3, 4}, {3, 5}, {3, 6}, {3, 7}, {4, 0}, {4, 1},
    {4, 2}, {4, 3}, {4, 4}, {5, 3}, {5, 4}, {5, 5}, {5, 6}, {5, 7}, {6, 2}, {6, 3}, {6, 4},
    {6, 5}, {6, 6}, {6, 7}, {7, 4}, {7, 5}, {7, 6}, {7, 7},
};

/* out[o] = OR over the table entries j of o of shuffle(in[i_j], shuf[j]). */
ZSI void zs_reorder(coef *level, const coef *d, const uint8_t (*shuf)[16], const uint8_t (*pairs)[2], int npairs,
                    int nreg)
{
    /* Eight registers are the limit for nreg: the 4x4 scan uses two and the 8x8 scan all eight.
       Every input is loaded before the first output is stored. */
    __m128i in[8], out[8];
#pragma GCC unroll 8
    for (int i = 0; i < nreg; i++) {
        /* A register holds eight 16-bit coefficients, hence the step of 8. The load is unaligned,
           so d needs no 16-byte alignment. */
        in[i] = _mm_loadu_si128((const __m128i *)(d + 8 * i));
        /* The outputs are built up by OR, so they must start at zero. */
        out[i] = _mm_setzero_si128();
    }
#pragma GCC unroll 64
    /* A shuffle byte with its top bit set produces a zero byte. Each entry therefore fills only
       its own lanes of the output and leaves the others zero, which lets OR merge the pieces
       without disturbing those already there. */
    for (int j = 0; j < npairs; j++)
        out[pairs[j][0]] = _mm_or_si128(out[pairs[j][0]],
                                        _mm_shuffle_epi8(in[pairs[j][1]], _mm_load_si128((const __m128i *)shuf[j])));
#pragma GCC unroll 8
    for (int i = 0; i < nreg; i++)
        _mm_storeu_si128((__m128i *)(level + 8 * i), out[i]);
}

/* 16 coefficients make two registers, and the pair table has four entries. Both counts are
   constants at the inlined call, so the loops in zs_reorder can be unrolled completely. */
#define ZS_DEF_REORDER_4x4_FRAME(l)                                                        \
    void zarn_reorder_4x4_frame_##l(coef level[16], const coef d[16])                      \
    {                                                                                      \
        zs_reorder(level, d, zs_frame4x4_shuf, zs_frame4x4_pairs, 4, 2);                   \
    }
/* 64 coefficients make eight registers; the 40 must equal the length of the 8x8 shuffle and pair
   tables. */
#define ZS_DEF_REORDER_8x8_FRAME(l)                                                        \
    void zarn_reorder_8x8_frame_##l(coef level[64], const coef d[64])                      \
    {                                                                                      \
        zs_reorder(level, d, zs_frame8x8_shuf, zs_frame8x8_pairs, 40, 8);                  \
    }

/* ---- Lossless scans and the CAVLC split ---------------------------------------------- */

/* The 4x4 scans as raster sample positions 4y + x. */
ZS_ALIGN static const uint8_t zs_sub4x4_frame[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
/* Entry k is the sample that becomes level k. In this order entry 1 is 4, so level 1 comes from x
   = 0, y = 1; in the frame order entry 1 is 1, which is x = 1, y = 0. */
ZS_ALIGN static const uint8_t zs_sub4x4_field[16] = {0, 4, 1, 8, 12, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};

/* Reads exactly four samples, so a row at the end of a buffer is not overrun; the upper twelve
   bytes of the result are zero. */
ZSI __m128i zs_load4(const pixel *p)
{
    int v;
    /* Copying through memcpy allows any alignment of p and avoids reading pixels through an int
       pointer. */
    __builtin_memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

/* Source and prediction of a 4x4 block as 16 raster bytes each; the source
 * rows are copied over the prediction rows (the lossless reconstruction). */
ZSI void zs_sub_load(const pixel *src, pixel *rec, __m128i *s, __m128i *r)
{
    /* After the loop, rows 0 and 1 are joined into one 8-byte half and rows 2 and 3 into the
       other, so that sample (x, y) ends up in byte 4y + x, the numbering the order tables use. */
    __m128i sr[4], rr[4];
    for (int y = 0; y < 4; y++) {
        sr[y] = zs_load4(src + y * ZARN_SOURCE_MB_STRIDE);
        /* The prediction row has to be read before the copy below overwrites it, or every
           difference would come out as zero. */
        rr[y] = zs_load4(rec + y * ZARN_RECON_STRIDE);
        __builtin_memcpy(rec + y * ZARN_RECON_STRIDE, src + y * ZARN_SOURCE_MB_STRIDE, 4);
    }
    *s = _mm_unpacklo_epi64(_mm_unpacklo_epi32(sr[0], sr[1]), _mm_unpacklo_epi32(sr[2], sr[3]));
    *r = _mm_unpacklo_epi64(_mm_unpacklo_epi32(rr[0], rr[1]), _mm_unpacklo_epi32(rr[2], rr[3]));
}

/* Levels in scan order as source minus prediction, by one multiply-add of the
 * interleaved bytes with (+1, -1). */
ZSI void zs_sub_levels(__m128i s, __m128i r, const uint8_t *order, __m128i *lo, __m128i *hi)
{
    /* The order table serves directly as the shuffle mask: byte k of the result is the sample at
       raster position order[k]. */
    __m128i o = _mm_load_si128((const __m128i *)order);
    s = _mm_shuffle_epi8(s, o);
    /* Source and prediction go through the same shuffle, so byte k of both still refers to the
       same sample. */
    r = _mm_shuffle_epi8(r, o);
    /* In memory order each 16-bit lane is the bytes 0x01, 0xff, that is +1 for the source byte and
       -1 for the prediction byte after it. The multiply-add takes the samples as unsigned and
       these factors as signed: source 10 and prediction 13 give 10 - 13 = -3. Results stay within
       -255 to 255, so its saturation has no effect. */
    const __m128i pm = _mm_set1_epi16((short)0xff01);
    *lo = _mm_maddubs_epi16(_mm_unpacklo_epi8(s, r), pm);
    *hi = _mm_maddubs_epi16(_mm_unpackhi_epi8(s, r), pm);
}

/* Returns 1 when some bit of v is set and 0 when v is all zero: the compare marks zero bytes, and
   sixteen marked bytes give the mask 0xffff. */
ZSI int zs_any16(__m128i v) { return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) != 0xffff; }

/* Writes all 16 levels and returns 1 if one of them is nonzero, 0 when the block equals its
   prediction. In both cases rec holds the source block afterwards. */
ZSI int zs_sub_scan4x4(coef level[16], const pixel *src, pixel *rec, const uint8_t *order)
{
    __m128i s, r, lo, hi;
    zs_sub_load(src, rec, &s, &r);
    zs_sub_levels(s, r, order, &lo, &hi);
    _mm_storeu_si128((__m128i *)level, lo);
    _mm_storeu_si128((__m128i *)(level + 8), hi);
    /* ORing the two halves lets a single test cover all 16 levels. */
    return zs_any16(_mm_or_si128(lo, hi));
}

/* The DC (scan position 0 in both orders) goes to *dc and its level to 0. */
ZSI int zs_sub_scan4x4_ac(coef level[16], const pixel *src, pixel *rec, coef *dc, const uint8_t *order)
{
    __m128i s, r, lo, hi;
    zs_sub_load(src, rec, &s, &r);
    /* Level 0 is the low lane of lo. The 32-bit move below also brings level 1 along in its upper
       half, and the cast to coef drops it: levels -3 and 1 arrive as 0x0001fffd and leave -3. */
    zs_sub_levels(s, r, order, &lo, &hi);
    *dc = (coef)_mm_cvtsi128_si32(lo);
    /* _mm_set_epi16 names lane 7 first, so the final 0 clears lane 0. This has to come after *dc
       is taken and before the test: a block that differs only at position 0, say by 5, gives *dc =
       5 and returns 0. */
    lo = _mm_and_si128(lo, _mm_set_epi16(-1, -1, -1, -1, -1, -1, -1, 0));
    _mm_storeu_si128((__m128i *)level, lo);
    _mm_storeu_si128((__m128i *)(level + 8), hi);
    return zs_any16(_mm_or_si128(lo, hi));
}

/* Makes the frame and field functions of one level, which differ only in the order table they
   pass. */
#define ZS_DEF_SUB_SCAN(l)                                                                 \
    int zarn_sub_scan_4x4_frame_##l(coef level[16], const pixel *src, pixel *rec)          \
    {                                                                                      \
        return zs_sub_scan4x4(level, src, rec, zs_sub4x4_frame);                           \
    }                                                                                      \
    int zarn_sub_scan_4x4_field_##l(coef level[16], const pixel *src, pixel *rec)          \
    {                                                                                      \
        return zs_sub_scan4x4(level, src, rec, zs_sub4x4_field);                           \
    }
/* As above for the form that splits off the DC; the return value then speaks for the other 15
   levels only. */
#define ZS_DEF_SUB_SCAN_AC(l)                                                              \
    int zarn_sub_scan_4x4_ac_frame_##l(coef level[16], const pixel *src, pixel *rec, coef *dc) \
    {                                                                                      \
        return zs_sub_scan4x4_ac(level, src, rec, dc, zs_sub4x4_frame);                    \
    }                                                                                      \
    int zarn_sub_scan_4x4_ac_field_##l(coef level[16], const pixel *src, pixel *rec, coef *dc) \
    {                                                                                      \
        return zs_sub_scan4x4_ac(level, src, rec, dc, zs_sub4x4_field);                    \
    }

#endif /* !ZARN_HIGH_BIT_DEPTH */

/* ---- CAVLC split of a scanned 8x8 block (every sample width) ------------------------- */

#if !ZARN_HIGH_BIT_DEPTH
/* Sixteen coefficients (two registers) into the four blocks' pieces: block
 * b's four values of these sixteen land in piece b. */
ZSI void zs_split16(__m128i a, __m128i b, __m128i *p01, __m128i *p23)
{
    /* With a = c0..c7 and b = c8..c15, lo is c0 c8 c1 c9 c2 c10 c3 c11 and hi is c4 c12 c5 c13 c6
       c14 c7 c15. Interleaving these two gives c0 c4 c8 c12 for block 0, then c1 c5 c9 c13 for
       block 1. */
    __m128i lo = _mm_unpacklo_epi16(a, b), hi = _mm_unpackhi_epi16(a, b);
    *p01 = _mm_unpacklo_epi16(lo, hi); /* block 0 (lanes 0-3), block 1 (lanes 4-7) */
    *p23 = _mm_unpackhi_epi16(lo, hi); /* blocks 2 and 3 */
}

/* Block b receives every fourth coefficient starting at b: dst[16b + k] = src[4k + b]. For example
   dst[17] is src[5]. The nnz entries are set to 0 or 1, not to a count. */
ZSI void zs_split8x8(coef dst[64], const coef src[64], uint8_t *nnz)
{
    /* p[m] holds the values of blocks 0 and 1 from group m of sixteen, and q[m] those of blocks 2
       and 3. */
    __m128i p[4], q[4];
    for (int m = 0; m < 4; m++)
        zs_split16(_mm_loadu_si128((const __m128i *)(src + 16 * m)),
                   _mm_loadu_si128((const __m128i *)(src + 16 * m + 8)), &p[m], &q[m]);
    /* Each 64-bit half is four values of one block, so joining the halves of groups 0 and 1, then
       2 and 3, gives a block its 16 values in order. Block 0 starts with src 0, 4, 8, 12 from
       group 0 and goes on with 16, 20, 24, 28 from group 1. */
    __m128i blk[8] = {
        _mm_unpacklo_epi64(p[0], p[1]), _mm_unpacklo_epi64(p[2], p[3]), /* block 0 */
        _mm_unpackhi_epi64(p[0], p[1]), _mm_unpackhi_epi64(p[2], p[3]), /* block 1 */
        _mm_unpacklo_epi64(q[0], q[1]), _mm_unpacklo_epi64(q[2], q[3]), /* block 2 */
        _mm_unpackhi_epi64(q[0], q[1]), _mm_unpackhi_epi64(q[2], q[3]), /* block 3 */
    };
    for (int i = 0; i < 4; i++) {
        _mm_storeu_si128((__m128i *)(dst + 16 * i), blk[2 * i]);
        _mm_storeu_si128((__m128i *)(dst + 16 * i + 8), blk[2 * i + 1]);
        __m128i any = _mm_or_si128(blk[2 * i], blk[2 * i + 1]);
        /* Blocks 0 to 3 write nnz[0], nnz[1], nnz[8] and nnz[9], a 2x2 square in an array with
           rows of 8. */
        nnz[(i & 1) + 8 * (i >> 1)] = (uint8_t)(_mm_movemask_epi8(_mm_cmpeq_epi16(any, _mm_setzero_si128())) != 0xffff);
    }
}
#else
/* 32-bit coefficients: sixteen values in four registers; block b takes lane b
 * of each, so a 4x4 transpose of the registers gives each block's four. */
ZSI void zs_split8x8(coef dst[64], const coef src[64], uint8_t *nnz)
{
    /* A group supplies only four values per block, so the nonzero test gathers bits over all four
       groups and is made after the loop. */
    __m128i any[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    /* Groups are stored before the next one is loaded, so dst must not overlap src: group 0
       already writes dst[16..19], which are the first source positions of group 1. */
    for (int m = 0; m < 4; m++) {
        __m128i x0 = _mm_loadu_si128((const __m128i *)(src + 16 * m));
        __m128i x1 = _mm_loadu_si128((const __m128i *)(src + 16 * m + 4));
        __m128i x2 = _mm_loadu_si128((const __m128i *)(src + 16 * m + 8));
        __m128i x3 = _mm_loadu_si128((const __m128i *)(src + 16 * m + 12));
        /* For group 0, t0 is c0 c4 c1 c5 and t1 is c8 c12 c9 c13; their low halves join to c0 c4
           c8 c12 for block 0 and their high halves to c1 c5 c9 c13 for block 1. t2 and t3 do the
           same for blocks 2 and 3. */
        __m128i t0 = _mm_unpacklo_epi32(x0, x1), t1 = _mm_unpacklo_epi32(x2, x3);
        __m128i t2 = _mm_unpackhi_epi32(x0, x1), t3 = _mm_unpackhi_epi32(x2, x3);
        __m128i b[4] = {_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1), _mm_unpacklo_epi64(t2, t3),
                        _mm_unpackhi_epi64(t2, t3)};
        for (int i = 0; i < 4; i++) {
            /* Group m fills values 4m to 4m + 3 of each block: for block 2 and group 1 that is
               dst[36..39], from src 18, 22, 26 and 30. */
            _mm_storeu_si128((__m128i *)(dst + 16 * i + 4 * m), b[i]);
            any[i] = _mm_or_si128(any[i], b[i]);
        }
    }
    for (int i = 0; i < 4; i++)
        nnz[(i & 1) + 8 * (i >> 1)] = (uint8_t)(_mm_movemask_epi8(_mm_cmpeq_epi32(any[i], _mm_setzero_si128())) != 0xffff);
}
#endif

/* One macro serves both sample widths because each branch above defines zs_split8x8 with the same
   signature. Both bodies use SSE2 intrinsics only, so a level file from SSE2 upwards can use it. */
#define ZS_DEF_SPLIT(l)                                                                    \
    void zarn_split_8x8_for_cavlc_##l(coef dst[64], const coef src[64], uint8_t *nnz) { zs_split8x8(dst, src, nnz); }

#endif
