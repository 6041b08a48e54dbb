/*
 * dct16_x86.h: the bodies of the transform members for 16-bit samples and
 * 32-bit coefficients, static inline so that every level file compiles its own
 * copy with its own instruction-set flags (see common/simd/simd_members.h).
 *
 * Every value lives in a 32-bit lane, as the portable kernel holds it, so each
 * member computes exactly what that kernel computes. A register holds four
 * lanes of one sample row (forward) or of one horizontal frequency (inverse);
 * the passes run across registers, with 4x4 transposes between them, in the
 * portable kernel's order. Sums with the prediction are clipped to
 * 0..ZARN_PIXEL_MAX after a signed saturating narrowing, which keeps every
 * clipped value.
 */
#ifndef ZARN_DCT16_X86_H
#define ZARN_DCT16_X86_H

#include "common/simd/dct_simd.h"

#include <immintrin.h>

#if ZARN_HIGH_BIT_DEPTH

#define ZHI static inline __attribute__((always_inline))
#define ZH_SRC ZARN_SOURCE_MB_STRIDE
#define ZH_REC ZARN_RECON_STRIDE

#define ZH_ADD _mm_add_epi32
#define ZH_SUB _mm_sub_epi32
#define ZH_SRA _mm_srai_epi32

ZHI __m128i zh_load4px(const pixel *p) { return _mm_unpacklo_epi16(_mm_loadl_epi64((const __m128i *)p), _mm_setzero_si128()); }

/* src - rec of four samples, as 32-bit lanes. */
ZHI __m128i zh_diff4(const pixel *src, const pixel *rec) { return ZH_SUB(zh_load4px(src), zh_load4px(rec)); }

ZHI void zh_transpose4(__m128i *a, __m128i *b, __m128i *c, __m128i *d)
{
    __m128i t0 = _mm_unpacklo_epi32(*a, *b), t1 = _mm_unpacklo_epi32(*c, *d);
    __m128i t2 = _mm_unpackhi_epi32(*a, *b), t3 = _mm_unpackhi_epi32(*c, *d);
    *a = _mm_unpacklo_epi64(t0, t1);
    *b = _mm_unpackhi_epi64(t0, t1);
    *c = _mm_unpacklo_epi64(t2, t3);
    *d = _mm_unpackhi_epi64(t2, t3);
}

ZHI void zh_f4(__m128i *x0, __m128i *x1, __m128i *x2, __m128i *x3)
{
    __m128i s03 = ZH_ADD(*x0, *x3), s12 = ZH_ADD(*x1, *x2);
    __m128i d03 = ZH_SUB(*x0, *x3), d12 = ZH_SUB(*x1, *x2);
    *x0 = ZH_ADD(s03, s12);
    *x2 = ZH_SUB(s03, s12);
    *x1 = ZH_ADD(ZH_ADD(d03, d03), d12);
    *x3 = ZH_SUB(d03, ZH_ADD(d12, d12));
}

ZHI void zh_i4(__m128i *x0, __m128i *x1, __m128i *x2, __m128i *x3)
{
    __m128i e0 = ZH_ADD(*x0, *x2), e1 = ZH_SUB(*x0, *x2);
    __m128i e2 = ZH_SUB(ZH_SRA(*x1, 1), *x3), e3 = ZH_ADD(*x1, ZH_SRA(*x3, 1));
    *x0 = ZH_ADD(e0, e3);
    *x1 = ZH_ADD(e1, e2);
    *x2 = ZH_SUB(e1, e2);
    *x3 = ZH_SUB(e0, e3);
}

ZHI void zh_store(coef *d, __m128i v) { _mm_storeu_si128((__m128i *)d, v); }
ZHI __m128i zh_load(const coef *d) { return _mm_loadu_si128((const __m128i *)d); }

/* ---- 4x4 ---------------------------------------------------------------------------- */

ZHI void zh_fdct4x4(coef d[16], const pixel *src, const pixel *rec)
{
    __m128i r0 = zh_diff4(src, rec), r1 = zh_diff4(src + ZH_SRC, rec + ZH_REC);
    __m128i r2 = zh_diff4(src + 2 * ZH_SRC, rec + 2 * ZH_REC), r3 = zh_diff4(src + 3 * ZH_SRC, rec + 3 * ZH_REC);
    zh_f4(&r0, &r1, &r2, &r3); /* register v, lanes x */
    zh_transpose4(&r0, &r1, &r2, &r3);
    zh_f4(&r0, &r1, &r2, &r3); /* register u, lanes v */
    zh_store(d, r0);
    zh_store(d + 4, r1);
    zh_store(d + 8, r2);
    zh_store(d + 12, r3);
}

/* rec row of four samples plus four 32-bit residuals, clipped. */
ZHI void zh_add4(pixel *rec, __m128i res)
{
    __m128i p = zh_load4px(rec);
    __m128i v = _mm_packs_epi32(ZH_ADD(p, res), res);
    v = _mm_min_epi16(_mm_max_epi16(v, _mm_setzero_si128()), _mm_set1_epi16(ZARN_PIXEL_MAX));
    _mm_storel_epi64((__m128i *)rec, v);
}

ZHI void zh_idct4x4(pixel *rec, const coef d[16])
{
    __m128i x0 = zh_load(d), x1 = zh_load(d + 4), x2 = zh_load(d + 8), x3 = zh_load(d + 12);
    zh_i4(&x0, &x1, &x2, &x3); /* register x, lanes v */
    zh_transpose4(&x0, &x1, &x2, &x3);
    zh_i4(&x0, &x1, &x2, &x3); /* register y, lanes x */
    const __m128i c32 = _mm_set1_epi32(32);
    zh_add4(rec, ZH_SRA(ZH_ADD(x0, c32), 6));
    zh_add4(rec + ZH_REC, ZH_SRA(ZH_ADD(x1, c32), 6));
    zh_add4(rec + 2 * ZH_REC, ZH_SRA(ZH_ADD(x2, c32), 6));
    zh_add4(rec + 3 * ZH_REC, ZH_SRA(ZH_ADD(x3, c32), 6));
}

/* Offsets of block k of an area, 8x8 quadrant by quadrant. */
ZHI int zh_bx(int k) { return 8 * ((k >> 2) & 1) + 4 * (k & 1); }
ZHI int zh_by(int k) { return 8 * (k >> 3) + 4 * ((k >> 1) & 1); }

ZHI void zh_fdct4x4_blocks(coef (*d)[16], int count, const pixel *src, const pixel *rec)
{
    for (int k = 0; k < count; k++)
        zh_fdct4x4(d[k], src + zh_by(k) * ZH_SRC + zh_bx(k), rec + zh_by(k) * ZH_REC + zh_bx(k));
}

ZHI void zh_idct4x4_blocks(pixel *rec, coef (*d)[16], int count)
{
    for (int k = 0; k < count; k++)
        zh_idct4x4(rec + zh_by(k) * ZH_REC + zh_bx(k), d[k]);
}

/* ---- 8x8 ---------------------------------------------------------------------------- */

/* 8 registers of 4 lanes: the left (l) or right (r) half of 8 rows. I8
 * across them. */
ZHI void zh_i8(__m128i x[8])
{
    __m128i a0 = ZH_ADD(x[0], x[4]), a4 = ZH_SUB(x[0], x[4]);
    __m128i a2 = ZH_SUB(ZH_SRA(x[2], 1), x[6]), a6 = ZH_ADD(x[2], ZH_SRA(x[6], 1));
    __m128i b0 = ZH_ADD(a0, a6), b2 = ZH_ADD(a4, a2), b4 = ZH_SUB(a4, a2), b6 = ZH_SUB(a0, a6);
    __m128i a1 = ZH_SUB(ZH_SUB(x[5], x[3]), ZH_ADD(x[7], ZH_SRA(x[7], 1)));
    __m128i a3 = ZH_SUB(ZH_ADD(x[1], x[7]), ZH_ADD(x[3], ZH_SRA(x[3], 1)));
    __m128i a5 = ZH_ADD(ZH_SUB(x[7], x[1]), ZH_ADD(x[5], ZH_SRA(x[5], 1)));
    __m128i a7 = ZH_ADD(ZH_ADD(x[3], x[5]), ZH_ADD(x[1], ZH_SRA(x[1], 1)));
    __m128i b1 = ZH_ADD(a1, ZH_SRA(a7, 2)), b7 = ZH_SUB(a7, ZH_SRA(a1, 2));
    __m128i b3 = ZH_ADD(a3, ZH_SRA(a5, 2)), b5 = ZH_SUB(ZH_SRA(a3, 2), a5);
    x[0] = ZH_ADD(b0, b7);
    x[1] = ZH_ADD(b2, b5);
    x[2] = ZH_ADD(b4, b3);
    x[3] = ZH_ADD(b6, b1);
    x[4] = ZH_SUB(b6, b1);
    x[5] = ZH_SUB(b4, b3);
    x[6] = ZH_SUB(b2, b5);
    x[7] = ZH_SUB(b0, b7);
}

/* 8x8 transpose of the halves: l[i], r[i] hold lanes 0-3 and 4-7 of row i. */
ZHI void zh_transpose8(__m128i l[8], __m128i r[8])
{
    zh_transpose4(&l[0], &l[1], &l[2], &l[3]);
    zh_transpose4(&l[4], &l[5], &l[6], &l[7]);
    zh_transpose4(&r[0], &r[1], &r[2], &r[3]);
    zh_transpose4(&r[4], &r[5], &r[6], &r[7]);
    for (int i = 0; i < 4; i++) { /* swap the off-diagonal 4x4 blocks */
        __m128i t = l[4 + i];
        l[4 + i] = r[i];
        r[i] = t;
    }
}

ZHI void zh_idct8(pixel *rec, coef d[64])
{
    __m128i l[8], r[8];
    for (int u = 0; u < 8; u++) {
        l[u] = zh_load(d + 8 * u);
        r[u] = zh_load(d + 8 * u + 4);
    }
    l[0] = ZH_ADD(l[0], _mm_cvtsi32_si128(32));
    zh_i8(l); /* register x, lanes v */
    zh_i8(r);
    zh_transpose8(l, r);
    zh_i8(l); /* register y, lanes x */
    zh_i8(r);
    for (int y = 0; y < 8; y++) {
        zh_add4(rec + y * ZH_REC, ZH_SRA(l[y], 6));
        zh_add4(rec + y * ZH_REC + 4, ZH_SRA(r[y], 6));
    }
}

/* ---- DC-only adds ------------------------------------------------------------------- */

ZHI void zh_add_dc4x4(pixel *rec, int dc)
{
    __m128i r = _mm_set1_epi32((dc + 32) >> 6);
    for (int y = 0; y < 4; y++)
        zh_add4(rec + y * ZH_REC, r);
}

/* ---- DC-only forward transforms ----------------------------------------------------- */

/* DCs of the left and right 4x4 blocks of four rows of 8 samples: the
 * differences (within +-ZARN_PIXEL_MAX) summed down the rows in 16 bits, then
 * across pairs in 32 bits. */
ZHI void zh_block_dcs(const pixel *src, const pixel *rec, int *left, int *right)
{
    __m128i sum = _mm_setzero_si128();
    for (int y = 0; y < 4; y++)
        sum = _mm_add_epi16(sum, _mm_sub_epi16(_mm_loadu_si128((const __m128i *)(src + y * ZH_SRC)),
                                               _mm_loadu_si128((const __m128i *)(rec + y * ZH_REC))));
    __m128i pairs = _mm_madd_epi16(sum, _mm_set1_epi16(1));
    __m128i dcs = _mm_add_epi32(pairs, _mm_shuffle_epi32(pairs, 0xb1)); /* lanes 0 and 2 */
    *left = _mm_cvtsi128_si32(dcs);
    *right = _mm_cvtsi128_si32(_mm_srli_si128(dcs, 8));
}

ZHI void zh_fdct8x8_dc(coef d[4], const pixel *src, const pixel *rec)
{
    int a, b, c, e;
    zh_block_dcs(src, rec, &a, &b);
    zh_block_dcs(src + 4 * ZH_SRC, rec + 4 * ZH_REC, &c, &e);
    zarn_dct_hadamard_2x2(d, a, b, c, e);
}

ZHI void zh_fdct8x16_dc(coef out[8], const pixel *src, const pixel *rec)
{
    int in[8];
    for (int q = 0; q < 4; q++)
        zh_block_dcs(src + 4 * q * ZH_SRC, rec + 4 * q * ZH_REC, &in[2 * q], &in[2 * q + 1]);
    zarn_dct_hadamard_2x4(out, in);
}

/* ---- Member definitions ------------------------------------------------------------- */

#define ZH_DEF_FDCT4(l)                                                                  \
    void zarn_fdct4x4_diff_##l(coef d[16], const pixel *src, const pixel *rec) { zh_fdct4x4(d, src, rec); } \
    void zarn_fdct8x8_diff_##l(coef d[4][16], const pixel *src, const pixel *rec)        \
    {                                                                                    \
        zh_fdct4x4_blocks(d, 4, src, rec);                                               \
    }                                                                                    \
    void zarn_fdct16x16_diff_##l(coef d[16][16], const pixel *src, const pixel *rec)     \
    {                                                                                    \
        zh_fdct4x4_blocks(d, 16, src, rec);                                              \
    }
#define ZH_DEF_IDCT4(l)                                                                  \
    void zarn_idct4x4_add_##l(pixel *rec, const coef d[16]) { zh_idct4x4(rec, d); }      \
    void zarn_idct8x8_add_##l(pixel *rec, coef d[4][16]) { zh_idct4x4_blocks(rec, d, 4); } \
    void zarn_idct16x16_add_##l(pixel *rec, coef d[16][16]) { zh_idct4x4_blocks(rec, d, 16); }
#define ZH_DEF_IDCT8(l)                                                                  \
    void zarn_idct8_add_##l(pixel *rec, coef d[64]) { zh_idct8(rec, d); }                \
    void zarn_idct8_add_16x16_##l(pixel *rec, coef d[4][64])                             \
    {                                                                                    \
        for (int k = 0; k < 4; k++)                                                      \
            zh_idct8(rec + 8 * (k & 1) + 8 * (k >> 1) * ZH_REC, d[k]);                   \
    }
#define ZH_DEF_IDCT_DC(l)                                                                \
    void zarn_idct8x8_add_dc_##l(pixel *rec, const coef dc[4])                           \
    {                                                                                    \
        for (int k = 0; k < 4; k++)                                                      \
            zh_add_dc4x4(rec + 4 * (k >> 1) * ZH_REC + 4 * (k & 1), dc[k]);              \
    }                                                                                    \
    void zarn_idct16x16_add_dc_##l(pixel *rec, const coef dc[16])                        \
    {                                                                                    \
        for (int k = 0; k < 16; k++)                                                     \
            zh_add_dc4x4(rec + 4 * (k >> 2) * ZH_REC + 4 * (k & 3), dc[k]);              \
    }

#define ZH_DEF_FDCT8x8_DC(l)                                                             \
    void zarn_fdct8x8_diff_dc_##l(coef d[4], const pixel *src, const pixel *rec) { zh_fdct8x8_dc(d, src, rec); }
#define ZH_DEF_FDCT8x16_DC(l)                                                            \
    void zarn_fdct8x16_diff_dc_##l(coef d[8], const pixel *src, const pixel *rec) { zh_fdct8x16_dc(d, src, rec); }

#endif /* ZARN_HIGH_BIT_DEPTH */

#endif
