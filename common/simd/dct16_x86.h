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

#define ZTI static inline __attribute__((always_inline))
#define ZT_SRC ZARN_SOURCE_MB_STRIDE
#define ZT_REC ZARN_RECON_STRIDE

#define ZT_ADD _mm_add_epi32
#define ZT_SUB _mm_sub_epi32
#define ZT_SRA _mm_srai_epi32

ZTI __m128i zt_load4px(const pixel *p) { return _mm_unpacklo_epi16(_mm_loadl_epi64((const __m128i *)p), _mm_setzero_si128()); }

/* src - rec of four samples, as 32-bit lanes. */
ZTI __m128i zt_diff4(const pixel *src, const pixel *rec) { return ZT_SUB(zt_load4px(src), zt_load4px(rec)); }

ZTI void zt_transpose4(__m128i *a, __m128i *b, __m128i *c, __m128i *d)
{
    __m128i t0 = _mm_unpacklo_epi32(*a, *b), t1 = _mm_unpacklo_epi32(*c, *d);
    __m128i t2 = _mm_unpackhi_epi32(*a, *b), t3 = _mm_unpackhi_epi32(*c, *d);
    *a = _mm_unpacklo_epi64(t0, t1);
    *b = _mm_unpackhi_epi64(t0, t1);
    *c = _mm_unpacklo_epi64(t2, t3);
    *d = _mm_unpackhi_epi64(t2, t3);
}

ZTI void zt_f4(__m128i *x0, __m128i *x1, __m128i *x2, __m128i *x3)
{
    __m128i s03 = ZT_ADD(*x0, *x3), s12 = ZT_ADD(*x1, *x2);
    __m128i d03 = ZT_SUB(*x0, *x3), d12 = ZT_SUB(*x1, *x2);
    *x0 = ZT_ADD(s03, s12);
    *x2 = ZT_SUB(s03, s12);
    *x1 = ZT_ADD(ZT_ADD(d03, d03), d12);
    *x3 = ZT_SUB(d03, ZT_ADD(d12, d12));
}

ZTI void zt_i4(__m128i *x0, __m128i *x1, __m128i *x2, __m128i *x3)
{
    __m128i e0 = ZT_ADD(*x0, *x2), e1 = ZT_SUB(*x0, *x2);
    __m128i e2 = ZT_SUB(ZT_SRA(*x1, 1), *x3), e3 = ZT_ADD(*x1, ZT_SRA(*x3, 1));
    *x0 = ZT_ADD(e0, e3);
    *x1 = ZT_ADD(e1, e2);
    *x2 = ZT_SUB(e1, e2);
    *x3 = ZT_SUB(e0, e3);
}

ZTI void zt_store(coef *d, __m128i v) { _mm_storeu_si128((__m128i *)d, v); }
ZTI __m128i zt_load(const coef *d) { return _mm_loadu_si128((const __m128i *)d); }

/* ---- 4x4 ---------------------------------------------------------------------------- */

ZTI void zt_fdct4x4(coef d[16], const pixel *src, const pixel *rec)
{
    __m128i r0 = zt_diff4(src, rec), r1 = zt_diff4(src + ZT_SRC, rec + ZT_REC);
    __m128i r2 = zt_diff4(src + 2 * ZT_SRC, rec + 2 * ZT_REC), r3 = zt_diff4(src + 3 * ZT_SRC, rec + 3 * ZT_REC);
    zt_f4(&r0, &r1, &r2, &r3); /* register v, lanes x */
    zt_transpose4(&r0, &r1, &r2, &r3);
    zt_f4(&r0, &r1, &r2, &r3); /* register u, lanes v */
    zt_store(d, r0);
    zt_store(d + 4, r1);
    zt_store(d + 8, r2);
    zt_store(d + 12, r3);
}

/* rec row of four samples plus four 32-bit residuals, clipped. */
ZTI void zt_add4(pixel *rec, __m128i res)
{
    __m128i p = zt_load4px(rec);
    __m128i v = _mm_packs_epi32(ZT_ADD(p, res), res);
    v = _mm_min_epi16(_mm_max_epi16(v, _mm_setzero_si128()), _mm_set1_epi16(ZARN_PIXEL_MAX));
    _mm_storel_epi64((__m128i *)rec, v);
}

ZTI void zt_idct4x4(pixel *rec, const coef d[16])
{
    __m128i x0 = zt_load(d), x1 = zt_load(d + 4), x2 = zt_load(d + 8), x3 = zt_load(d + 12);
    zt_i4(&x0, &x1, &x2, &x3); /* register x, lanes v */
    zt_transpose4(&x0, &x1, &x2, &x3);
    zt_i4(&x0, &x1, &x2, &x3); /* register y, lanes x */
    const __m128i c32 = _mm_set1_epi32(32);
    zt_add4(rec, ZT_SRA(ZT_ADD(x0, c32), 6));
    zt_add4(rec + ZT_REC, ZT_SRA(ZT_ADD(x1, c32), 6));
    zt_add4(rec + 2 * ZT_REC, ZT_SRA(ZT_ADD(x2, c32), 6));
    zt_add4(rec + 3 * ZT_REC, ZT_SRA(ZT_ADD(x3, c32), 6));
}

/* Offsets of block k of an area, 8x8 quadrant by quadrant. */
ZTI int zt_bx(int k) { return 8 * ((k >> 2) & 1) + 4 * (k & 1); }
ZTI int zt_by(int k) { return 8 * (k >> 3) + 4 * ((k >> 1) & 1); }

ZTI void zt_fdct4x4_blocks(coef (*d)[16], int count, const pixel *src, const pixel *rec)
{
    for (int k = 0; k < count; k++)
        zt_fdct4x4(d[k], src + zt_by(k) * ZT_SRC + zt_bx(k), rec + zt_by(k) * ZT_REC + zt_bx(k));
}

ZTI void zt_idct4x4_blocks(pixel *rec, coef (*d)[16], int count)
{
    for (int k = 0; k < count; k++)
        zt_idct4x4(rec + zt_by(k) * ZT_REC + zt_bx(k), d[k]);
}

/* ---- 8x8 ---------------------------------------------------------------------------- */

/* 8 registers of 4 lanes: the left (l) or right (r) half of 8 rows. I8
 * across them. */
ZTI void zt_i8(__m128i x[8])
{
    __m128i a0 = ZT_ADD(x[0], x[4]), a4 = ZT_SUB(x[0], x[4]);
    __m128i a2 = ZT_SUB(ZT_SRA(x[2], 1), x[6]), a6 = ZT_ADD(x[2], ZT_SRA(x[6], 1));
    __m128i b0 = ZT_ADD(a0, a6), b2 = ZT_ADD(a4, a2), b4 = ZT_SUB(a4, a2), b6 = ZT_SUB(a0, a6);
    __m128i a1 = ZT_SUB(ZT_SUB(x[5], x[3]), ZT_ADD(x[7], ZT_SRA(x[7], 1)));
    __m128i a3 = ZT_SUB(ZT_ADD(x[1], x[7]), ZT_ADD(x[3], ZT_SRA(x[3], 1)));
    __m128i a5 = ZT_ADD(ZT_SUB(x[7], x[1]), ZT_ADD(x[5], ZT_SRA(x[5], 1)));
    __m128i a7 = ZT_ADD(ZT_ADD(x[3], x[5]), ZT_ADD(x[1], ZT_SRA(x[1], 1)));
    __m128i b1 = ZT_ADD(a1, ZT_SRA(a7, 2)), b7 = ZT_SUB(a7, ZT_SRA(a1, 2));
    __m128i b3 = ZT_ADD(a3, ZT_SRA(a5, 2)), b5 = ZT_SUB(ZT_SRA(a3, 2), a5);
    x[0] = ZT_ADD(b0, b7);
    x[1] = ZT_ADD(b2, b5);
    x[2] = ZT_ADD(b4, b3);
    x[3] = ZT_ADD(b6, b1);
    x[4] = ZT_SUB(b6, b1);
    x[5] = ZT_SUB(b4, b3);
    x[6] = ZT_SUB(b2, b5);
    x[7] = ZT_SUB(b0, b7);
}

/* 8x8 transpose of the halves: l[i], r[i] hold lanes 0-3 and 4-7 of row i. */
ZTI void zt_transpose8(__m128i l[8], __m128i r[8])
{
    zt_transpose4(&l[0], &l[1], &l[2], &l[3]);
    zt_transpose4(&l[4], &l[5], &l[6], &l[7]);
    zt_transpose4(&r[0], &r[1], &r[2], &r[3]);
    zt_transpose4(&r[4], &r[5], &r[6], &r[7]);
    for (int i = 0; i < 4; i++) { /* swap the off-diagonal 4x4 blocks */
        __m128i t = l[4 + i];
        l[4 + i] = r[i];
        r[i] = t;
    }
}

ZTI void zt_idct8(pixel *rec, coef d[64])
{
    __m128i l[8], r[8];
    for (int u = 0; u < 8; u++) {
        l[u] = zt_load(d + 8 * u);
        r[u] = zt_load(d + 8 * u + 4);
    }
    l[0] = ZT_ADD(l[0], _mm_cvtsi32_si128(32));
    zt_i8(l); /* register x, lanes v */
    zt_i8(r);
    zt_transpose8(l, r);
    zt_i8(l); /* register y, lanes x */
    zt_i8(r);
    for (int y = 0; y < 8; y++) {
        zt_add4(rec + y * ZT_REC, ZT_SRA(l[y], 6));
        zt_add4(rec + y * ZT_REC + 4, ZT_SRA(r[y], 6));
    }
}

/* ---- DC-only adds ------------------------------------------------------------------- */

ZTI void zt_add_dc4x4(pixel *rec, int dc)
{
    __m128i r = _mm_set1_epi32((dc + 32) >> 6);
    for (int y = 0; y < 4; y++)
        zt_add4(rec + y * ZT_REC, r);
}

/* ---- DC-only forward transforms ----------------------------------------------------- */

/* DCs of the left and right 4x4 blocks of four rows of 8 samples: the
 * differences (within +-ZARN_PIXEL_MAX) summed down the rows in 16 bits, then
 * across pairs in 32 bits. */
ZTI void zt_block_dcs(const pixel *src, const pixel *rec, int *left, int *right)
{
    __m128i sum = _mm_setzero_si128();
    for (int y = 0; y < 4; y++)
        sum = _mm_add_epi16(sum, _mm_sub_epi16(_mm_loadu_si128((const __m128i *)(src + y * ZT_SRC)),
                                               _mm_loadu_si128((const __m128i *)(rec + y * ZT_REC))));
    __m128i pairs = _mm_madd_epi16(sum, _mm_set1_epi16(1));
    __m128i dcs = _mm_add_epi32(pairs, _mm_shuffle_epi32(pairs, 0xb1)); /* lanes 0 and 2 */
    *left = _mm_cvtsi128_si32(dcs);
    *right = _mm_cvtsi128_si32(_mm_srli_si128(dcs, 8));
}

ZTI void zt_fdct8x8_dc(coef d[4], const pixel *src, const pixel *rec)
{
    int a, b, c, e;
    zt_block_dcs(src, rec, &a, &b);
    zt_block_dcs(src + 4 * ZT_SRC, rec + 4 * ZT_REC, &c, &e);
    zarn_hadamard_2x2(d, a, b, c, e);
}

ZTI void zt_fdct8x16_dc(coef out[8], const pixel *src, const pixel *rec)
{
    int in[8];
    for (int q = 0; q < 4; q++)
        zt_block_dcs(src + 4 * q * ZT_SRC, rec + 4 * q * ZT_REC, &in[2 * q], &in[2 * q + 1]);
    zarn_hadamard_2x4(out, in);
}

/* ---- Member definitions ------------------------------------------------------------- */

#define ZT_DEF_FDCT4(l)                                                                  \
    void zarn_fdct4x4_diff_##l(coef d[16], const pixel *src, const pixel *rec) { zt_fdct4x4(d, src, rec); } \
    void zarn_fdct8x8_diff_##l(coef d[4][16], const pixel *src, const pixel *rec)        \
    {                                                                                    \
        zt_fdct4x4_blocks(d, 4, src, rec);                                               \
    }                                                                                    \
    void zarn_fdct16x16_diff_##l(coef d[16][16], const pixel *src, const pixel *rec)     \
    {                                                                                    \
        zt_fdct4x4_blocks(d, 16, src, rec);                                              \
    }
#define ZT_DEF_IDCT4(l)                                                                  \
    void zarn_idct4x4_add_##l(pixel *rec, const coef d[16]) { zt_idct4x4(rec, d); }      \
    void zarn_idct8x8_add_##l(pixel *rec, coef d[4][16]) { zt_idct4x4_blocks(rec, d, 4); } \
    void zarn_idct16x16_add_##l(pixel *rec, coef d[16][16]) { zt_idct4x4_blocks(rec, d, 16); }
#define ZT_DEF_IDCT8(l)                                                                  \
    void zarn_idct8_add_##l(pixel *rec, coef d[64]) { zt_idct8(rec, d); }                \
    void zarn_idct8_add_16x16_##l(pixel *rec, coef d[4][64])                             \
    {                                                                                    \
        for (int k = 0; k < 4; k++)                                                      \
            zt_idct8(rec + 8 * (k & 1) + 8 * (k >> 1) * ZT_REC, d[k]);                   \
    }
#define ZT_DEF_IDCT_DC(l)                                                                \
    void zarn_idct8x8_add_dc_##l(pixel *rec, const coef dc[4])                           \
    {                                                                                    \
        for (int k = 0; k < 4; k++)                                                      \
            zt_add_dc4x4(rec + 4 * (k >> 1) * ZT_REC + 4 * (k & 1), dc[k]);              \
    }                                                                                    \
    void zarn_idct16x16_add_dc_##l(pixel *rec, const coef dc[16])                        \
    {                                                                                    \
        for (int k = 0; k < 16; k++)                                                     \
            zt_add_dc4x4(rec + 4 * (k >> 2) * ZT_REC + 4 * (k & 3), dc[k]);              \
    }

#define ZT_DEF_FDCT8x8_DC(l)                                                             \
    void zarn_fdct8x8_diff_dc_##l(coef d[4], const pixel *src, const pixel *rec) { zt_fdct8x8_dc(d, src, rec); }
#define ZT_DEF_FDCT8x16_DC(l)                                                            \
    void zarn_fdct8x16_diff_dc_##l(coef d[8], const pixel *src, const pixel *rec) { zt_fdct8x16_dc(d, src, rec); }

#endif /* ZARN_HIGH_BIT_DEPTH */

#endif
