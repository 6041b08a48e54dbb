/*
 * dct_x86.h: the bodies of the 8-bit transform members, static inline so that
 * every level file compiles its own copy with its own instruction-set flags
 * (see common/simd/simd_members.h).
 *
 * Every body gives exactly the portable kernel's result for every input:
 * - Forward transforms of 8-bit residuals never leave 16 bits (the 4x4 outputs
 *   stay within +-9180, the 8x8 ones and their intermediates within +-16320),
 *   so they run in 16-bit lanes. A register holds one sample row: the first
 *   pass runs down the columns, the second across the transposed rows, which
 *   keeps the columns-first order (and the roundings) of the 8x8 kernel.
 * - Inverse transforms: the first pass in 16-bit lanes wraps exactly as the
 *   portable kernel's 16-bit intermediates do as long as no value that is
 *   shifted passes 16 bits (always for the 4x4 step, which only shifts its
 *   inputs; for the 8x8 step while every coefficient is within +-7281, else
 *   the block takes the scalar form). The second pass, whose sums pass 16 bits
 *   for large coefficients, runs in 32-bit lanes; its results, shifted by 6,
 *   fit 16 bits again and are added to the prediction with unsigned saturation,
 *   which is the clip to 0..255.
 */
#ifndef ZARN_DCT_X86_H
#define ZARN_DCT_X86_H

#include "common/simd/dct_simd.h"

#include <immintrin.h>

#define ZTI static inline __attribute__((always_inline))

#define ZT_SRC ZARN_SOURCE_MB_STRIDE
#define ZT_REC ZARN_RECON_STRIDE

#if !ZARN_HIGH_BIT_DEPTH

/* ---- Loads and differences --------------------------------------------------- */

ZTI __m128i zt_load32(const void *p)
{
    int v;
    __builtin_memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

ZTI __m128i zt_load64(const void *p) { return _mm_loadl_epi64((const __m128i *)p); }

/* src - rec of the bytes in the low halves of s and r, as 16-bit lanes. */
ZTI __m128i zt_diff_bytes(__m128i s, __m128i r)
{
#ifdef __SSSE3__
    return _mm_maddubs_epi16(_mm_unpacklo_epi8(s, r), _mm_set1_epi16((short)0xff01));
#else
    __m128i z = _mm_setzero_si128();
    return _mm_sub_epi16(_mm_unpacklo_epi8(s, z), _mm_unpacklo_epi8(r, z));
#endif
}

ZTI __m128i zt_diff8(const pixel *src, const pixel *rec) { return zt_diff_bytes(zt_load64(src), zt_load64(rec)); }
ZTI __m128i zt_diff4(const pixel *src, const pixel *rec) { return zt_diff_bytes(zt_load32(src), zt_load32(rec)); }

/* ---- 4x4 forward transform, two blocks side by side ------------------------------ */

/* x0..x3 become F4 of themselves, lane by lane. */
ZTI void zt_f4(__m128i *x0, __m128i *x1, __m128i *x2, __m128i *x3)
{
    __m128i s03 = _mm_add_epi16(*x0, *x3), s12 = _mm_add_epi16(*x1, *x2);
    __m128i d03 = _mm_sub_epi16(*x0, *x3), d12 = _mm_sub_epi16(*x1, *x2);
    *x0 = _mm_add_epi16(s03, s12);
    *x2 = _mm_sub_epi16(s03, s12);
    *x1 = _mm_add_epi16(_mm_add_epi16(d03, d03), d12);
    *x3 = _mm_sub_epi16(d03, _mm_add_epi16(d12, d12));
}

/* Rows r0..r3 of 8 residuals (block A columns 0-3, block B columns 4-7) become
 * u0..u3: lanes 0-3 block A's coefficients 4u + 0..3, lanes 4-7 block B's. */
ZTI void zt_fdct4_pair(__m128i *r0, __m128i *r1, __m128i *r2, __m128i *r3)
{
    zt_f4(r0, r1, r2, r3); /* vertical frequency v in register v, lanes x */
    __m128i t0 = _mm_unpacklo_epi16(*r0, *r1), t1 = _mm_unpacklo_epi16(*r2, *r3);
    __m128i t2 = _mm_unpackhi_epi16(*r0, *r1), t3 = _mm_unpackhi_epi16(*r2, *r3);
    __m128i a01 = _mm_unpacklo_epi32(t0, t1), a23 = _mm_unpackhi_epi32(t0, t1);
    __m128i b01 = _mm_unpacklo_epi32(t2, t3), b23 = _mm_unpackhi_epi32(t2, t3);
    *r0 = _mm_unpacklo_epi64(a01, b01);
    *r1 = _mm_unpackhi_epi64(a01, b01);
    *r2 = _mm_unpacklo_epi64(a23, b23);
    *r3 = _mm_unpackhi_epi64(a23, b23);
    zt_f4(r0, r1, r2, r3); /* horizontal frequency u in register u, lanes v */
}

ZTI void zt_store_block_lo(coef *d, __m128i u0, __m128i u1, __m128i u2, __m128i u3)
{
    _mm_storeu_si128((__m128i *)d, _mm_unpacklo_epi64(u0, u1));
    _mm_storeu_si128((__m128i *)(d + 8), _mm_unpacklo_epi64(u2, u3));
}

ZTI void zt_store_block_hi(coef *d, __m128i u0, __m128i u1, __m128i u2, __m128i u3)
{
    _mm_storeu_si128((__m128i *)d, _mm_unpackhi_epi64(u0, u1));
    _mm_storeu_si128((__m128i *)(d + 8), _mm_unpackhi_epi64(u2, u3));
}

ZTI void zt_fdct4x4(coef d[16], const pixel *src, const pixel *rec)
{
    __m128i r0 = zt_diff4(src, rec), r1 = zt_diff4(src + ZT_SRC, rec + ZT_REC);
    __m128i r2 = zt_diff4(src + 2 * ZT_SRC, rec + 2 * ZT_REC), r3 = zt_diff4(src + 3 * ZT_SRC, rec + 3 * ZT_REC);
    zt_fdct4_pair(&r0, &r1, &r2, &r3);
    zt_store_block_lo(d, r0, r1, r2, r3);
}

/* The two 4x4 blocks of 4 rows and 8 columns into da (left) and db (right). */
ZTI void zt_fdct4x4_pair(coef *da, coef *db, const pixel *src, const pixel *rec)
{
    __m128i r0 = zt_diff8(src, rec), r1 = zt_diff8(src + ZT_SRC, rec + ZT_REC);
    __m128i r2 = zt_diff8(src + 2 * ZT_SRC, rec + 2 * ZT_REC), r3 = zt_diff8(src + 3 * ZT_SRC, rec + 3 * ZT_REC);
    zt_fdct4_pair(&r0, &r1, &r2, &r3);
    zt_store_block_lo(da, r0, r1, r2, r3);
    zt_store_block_hi(db, r0, r1, r2, r3);
}

ZTI void zt_fdct8x8(coef d[4][16], const pixel *src, const pixel *rec)
{
    zt_fdct4x4_pair(d[0], d[1], src, rec);
    zt_fdct4x4_pair(d[2], d[3], src + 4 * ZT_SRC, rec + 4 * ZT_REC);
}

ZTI void zt_fdct16x16(coef d[16][16], const pixel *src, const pixel *rec)
{
    for (int q = 0; q < 4; q++)
        zt_fdct8x8((coef(*)[16])d[4 * q], src + 8 * (q & 1) + 8 * (q >> 1) * ZT_SRC,
                   rec + 8 * (q & 1) + 8 * (q >> 1) * ZT_REC);
}

/* ---- 4x4 inverse transform, two blocks side by side ------------------------------ */

ZTI __m128i zt_widen_lo(__m128i v) { return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16); }
ZTI __m128i zt_widen_hi(__m128i v) { return _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16); }

/* I4 lane by lane, 16-bit (first pass) and 32-bit (second pass). */
ZTI void zt_i4_16(__m128i *x0, __m128i *x1, __m128i *x2, __m128i *x3)
{
    __m128i e0 = _mm_add_epi16(*x0, *x2), e1 = _mm_sub_epi16(*x0, *x2);
    __m128i e2 = _mm_sub_epi16(_mm_srai_epi16(*x1, 1), *x3), e3 = _mm_add_epi16(*x1, _mm_srai_epi16(*x3, 1));
    *x0 = _mm_add_epi16(e0, e3);
    *x1 = _mm_add_epi16(e1, e2);
    *x2 = _mm_sub_epi16(e1, e2);
    *x3 = _mm_sub_epi16(e0, e3);
}

ZTI void zt_i4_32(__m128i *x0, __m128i *x1, __m128i *x2, __m128i *x3)
{
    __m128i e0 = _mm_add_epi32(*x0, *x2), e1 = _mm_sub_epi32(*x0, *x2);
    __m128i e2 = _mm_sub_epi32(_mm_srai_epi32(*x1, 1), *x3), e3 = _mm_add_epi32(*x1, _mm_srai_epi32(*x3, 1));
    *x0 = _mm_add_epi32(e0, e3);
    *x1 = _mm_add_epi32(e1, e2);
    *x2 = _mm_sub_epi32(e1, e2);
    *x3 = _mm_sub_epi32(e0, e3);
}

/* (h + 32) >> 6 of the 32-bit rows lo (block A) and hi (block B), as 16 bits. */
ZTI __m128i zt_round6_pack(__m128i lo, __m128i hi)
{
    const __m128i c32 = _mm_set1_epi32(32);
    return _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(lo, c32), 6), _mm_srai_epi32(_mm_add_epi32(hi, c32), 6));
}

/* Residual rows y0..y3 of blocks da (columns 0-3) and db (columns 4-7). */
ZTI void zt_idct4_pair(__m128i res[4], const coef *da, const coef *db)
{
    __m128i a0 = _mm_loadu_si128((const __m128i *)da), a1 = _mm_loadu_si128((const __m128i *)(da + 8));
    __m128i b0 = _mm_loadu_si128((const __m128i *)db), b1 = _mm_loadu_si128((const __m128i *)(db + 8));
    /* horizontal frequency u in register u, lanes v (A) and 4 + v (B) */
    __m128i x0 = _mm_unpacklo_epi64(a0, b0), x1 = _mm_unpackhi_epi64(a0, b0);
    __m128i x2 = _mm_unpacklo_epi64(a1, b1), x3 = _mm_unpackhi_epi64(a1, b1);
    zt_i4_16(&x0, &x1, &x2, &x3); /* column x in register x, lanes v */
    __m128i t0 = _mm_unpacklo_epi16(x0, x1), t1 = _mm_unpacklo_epi16(x2, x3);
    __m128i t2 = _mm_unpackhi_epi16(x0, x1), t3 = _mm_unpackhi_epi16(x2, x3);
    __m128i av01 = _mm_unpacklo_epi32(t0, t1), av23 = _mm_unpackhi_epi32(t0, t1);
    __m128i bv01 = _mm_unpacklo_epi32(t2, t3), bv23 = _mm_unpackhi_epi32(t2, t3);
    /* vertical frequency v, lanes x, widened: block A and block B */
    __m128i va0 = zt_widen_lo(av01), va1 = zt_widen_hi(av01), va2 = zt_widen_lo(av23), va3 = zt_widen_hi(av23);
    __m128i vb0 = zt_widen_lo(bv01), vb1 = zt_widen_hi(bv01), vb2 = zt_widen_lo(bv23), vb3 = zt_widen_hi(bv23);
    zt_i4_32(&va0, &va1, &va2, &va3);
    zt_i4_32(&vb0, &vb1, &vb2, &vb3);
    res[0] = zt_round6_pack(va0, vb0);
    res[1] = zt_round6_pack(va1, vb1);
    res[2] = zt_round6_pack(va2, vb2);
    res[3] = zt_round6_pack(va3, vb3);
}

ZTI __m128i zt_add_row(__m128i pred_bytes, __m128i res)
{
    __m128i p = _mm_unpacklo_epi8(pred_bytes, _mm_setzero_si128());
    return _mm_packus_epi16(_mm_add_epi16(p, res), p);
}

ZTI void zt_add8(pixel *rec, __m128i res)
{
    _mm_storel_epi64((__m128i *)rec, zt_add_row(zt_load64(rec), res));
}

ZTI void zt_add4(pixel *rec, __m128i res)
{
    int v = _mm_cvtsi128_si32(zt_add_row(zt_load32(rec), res));
    __builtin_memcpy(rec, &v, 4);
}

ZTI void zt_idct4x4(pixel *rec, const coef d[16])
{
    __m128i res[4];
    zt_idct4_pair(res, d, d);
    for (int y = 0; y < 4; y++)
        zt_add4(rec + y * ZT_REC, res[y]);
}

ZTI void zt_idct4x4_pair(pixel *rec, const coef *da, const coef *db)
{
    __m128i res[4];
    zt_idct4_pair(res, da, db);
    for (int y = 0; y < 4; y++)
        zt_add8(rec + y * ZT_REC, res[y]);
}

ZTI void zt_idct8x8(pixel *rec, coef d[4][16])
{
    zt_idct4x4_pair(rec, d[0], d[1]);
    zt_idct4x4_pair(rec + 4 * ZT_REC, d[2], d[3]);
}

ZTI void zt_idct16x16(pixel *rec, coef d[16][16])
{
    for (int q = 0; q < 4; q++)
        zt_idct8x8(rec + 8 * (q & 1) + 8 * (q >> 1) * ZT_REC, (coef(*)[16])d[4 * q]);
}

/* ---- 8x8 transform --------------------------------------------------------------- */

/* 8x8 transpose of 16-bit lanes. */
ZTI void zt_transpose8(__m128i x[8])
{
    __m128i a0 = _mm_unpacklo_epi16(x[0], x[1]), a1 = _mm_unpackhi_epi16(x[0], x[1]);
    __m128i a2 = _mm_unpacklo_epi16(x[2], x[3]), a3 = _mm_unpackhi_epi16(x[2], x[3]);
    __m128i a4 = _mm_unpacklo_epi16(x[4], x[5]), a5 = _mm_unpackhi_epi16(x[4], x[5]);
    __m128i a6 = _mm_unpacklo_epi16(x[6], x[7]), a7 = _mm_unpackhi_epi16(x[6], x[7]);
    __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    x[0] = _mm_unpacklo_epi64(b0, b4);
    x[1] = _mm_unpackhi_epi64(b0, b4);
    x[2] = _mm_unpacklo_epi64(b1, b5);
    x[3] = _mm_unpackhi_epi64(b1, b5);
    x[4] = _mm_unpacklo_epi64(b2, b6);
    x[5] = _mm_unpackhi_epi64(b2, b6);
    x[6] = _mm_unpacklo_epi64(b3, b7);
    x[7] = _mm_unpackhi_epi64(b3, b7);
}

/* F8 across the registers, lane by lane (16 bits). */
ZTI void zt_f8(__m128i x[8])
{
    __m128i s07 = _mm_add_epi16(x[0], x[7]), s16 = _mm_add_epi16(x[1], x[6]);
    __m128i s25 = _mm_add_epi16(x[2], x[5]), s34 = _mm_add_epi16(x[3], x[4]);
    __m128i d07 = _mm_sub_epi16(x[0], x[7]), d16 = _mm_sub_epi16(x[1], x[6]);
    __m128i d25 = _mm_sub_epi16(x[2], x[5]), d34 = _mm_sub_epi16(x[3], x[4]);
    __m128i a0 = _mm_add_epi16(s07, s34), a1 = _mm_add_epi16(s16, s25);
    __m128i a2 = _mm_sub_epi16(s07, s34), a3 = _mm_sub_epi16(s16, s25);
    __m128i a4 = _mm_add_epi16(_mm_add_epi16(d16, d25), _mm_add_epi16(d07, _mm_srai_epi16(d07, 1)));
    __m128i a5 = _mm_sub_epi16(_mm_sub_epi16(d07, d34), _mm_add_epi16(d25, _mm_srai_epi16(d25, 1)));
    __m128i a6 = _mm_sub_epi16(_mm_add_epi16(d07, d34), _mm_add_epi16(d16, _mm_srai_epi16(d16, 1)));
    __m128i a7 = _mm_add_epi16(_mm_sub_epi16(d16, d25), _mm_add_epi16(d34, _mm_srai_epi16(d34, 1)));
    x[0] = _mm_add_epi16(a0, a1);
    x[1] = _mm_add_epi16(a4, _mm_srai_epi16(a7, 2));
    x[2] = _mm_add_epi16(a2, _mm_srai_epi16(a3, 1));
    x[3] = _mm_add_epi16(a5, _mm_srai_epi16(a6, 2));
    x[4] = _mm_sub_epi16(a0, a1);
    x[5] = _mm_sub_epi16(a6, _mm_srai_epi16(a5, 2));
    x[6] = _mm_sub_epi16(_mm_srai_epi16(a2, 1), a3);
    x[7] = _mm_sub_epi16(_mm_srai_epi16(a4, 2), a7);
}

ZTI void zt_fdct8(coef d[64], const pixel *src, const pixel *rec)
{
    __m128i x[8];
    for (int y = 0; y < 8; y++)
        x[y] = zt_diff8(src + y * ZT_SRC, rec + y * ZT_REC);
    zt_f8(x); /* t(x, v): register v, lanes x */
    zt_transpose8(x);
    zt_f8(x); /* register u, lanes v */
    for (int u = 0; u < 8; u++)
        _mm_storeu_si128((__m128i *)(d + 8 * u), x[u]);
}

ZTI void zt_fdct8_16x16(coef d[4][64], const pixel *src, const pixel *rec)
{
    for (int k = 0; k < 4; k++)
        zt_fdct8(d[k], src + 8 * (k & 1) + 8 * (k >> 1) * ZT_SRC, rec + 8 * (k & 1) + 8 * (k >> 1) * ZT_REC);
}

/* I8 across the registers: 16-bit lanes (first pass, exact while the odd
 * part's sums fit) or 32-bit lanes (second pass). */
#define ZT_I8(x, add, sub, sra)                                                         \
    do {                                                                                \
        __m128i a0 = add(x[0], x[4]), a4 = sub(x[0], x[4]);                             \
        __m128i a2 = sub(sra(x[2], 1), x[6]), a6 = add(x[2], sra(x[6], 1));             \
        __m128i b0 = add(a0, a6), b2 = add(a4, a2), b4 = sub(a4, a2), b6 = sub(a0, a6); \
        __m128i a1 = sub(sub(x[5], x[3]), add(x[7], sra(x[7], 1)));                     \
        __m128i a3 = sub(add(x[1], x[7]), add(x[3], sra(x[3], 1)));                     \
        __m128i a5 = add(sub(x[7], x[1]), add(x[5], sra(x[5], 1)));                     \
        __m128i a7 = add(add(x[3], x[5]), add(x[1], sra(x[1], 1)));                     \
        __m128i b1 = add(a1, sra(a7, 2)), b7 = sub(a7, sra(a1, 2));                     \
        __m128i b3 = add(a3, sra(a5, 2)), b5 = sub(sra(a3, 2), a5);                     \
        x[0] = add(b0, b7);                                                             \
        x[1] = add(b2, b5);                                                             \
        x[2] = add(b4, b3);                                                             \
        x[3] = add(b6, b1);                                                             \
        x[4] = sub(b6, b1);                                                             \
        x[5] = sub(b4, b3);                                                             \
        x[6] = sub(b2, b5);                                                             \
        x[7] = sub(b0, b7);                                                             \
    } while (0)

/* The portable kernel's form, for blocks whose coefficients leave the range of
 * the 16-bit first pass. */
__attribute__((unused)) static void zt_idct8_scalar(pixel *rec, coef d[64])
{
    d[0] = (coef)(d[0] + 32);
    coef g[64];
    for (int pass = 0; pass < 2; pass++)
        for (int i = 0; i < 8; i++) {
            int y[8];
            for (int j = 0; j < 8; j++)
                y[j] = pass ? g[8 * i + j] : d[8 * j + i];
            int o[8];
            zarn_inverse8(o, y);
            for (int j = 0; j < 8; j++) {
                if (pass) {
                    int v = rec[j * ZT_REC + i] + (o[j] >> 6);
                    rec[j * ZT_REC + i] = (pixel)(v < 0 ? 0 : v > 255 ? 255 : v);
                } else {
                    g[8 * j + i] = (coef)o[j];
                }
            }
        }
}

/* Nonzero when some coefficient lies outside -limit..limit. */
ZTI int zt_any_beyond(const coef *d, int n, int limit)
{
    __m128i mx = _mm_setzero_si128(), mn = _mm_setzero_si128();
    for (int i = 0; i < n; i += 8) {
        __m128i v = _mm_loadu_si128((const __m128i *)(d + i));
        mx = _mm_max_epi16(mx, v);
        mn = _mm_min_epi16(mn, v);
    }
    __m128i big = _mm_or_si128(_mm_cmpgt_epi16(mx, _mm_set1_epi16((short)limit)),
                               _mm_cmplt_epi16(mn, _mm_set1_epi16((short)-limit)));
    return _mm_movemask_epi8(big);
}

/* Largest coefficient magnitude the 16-bit first pass of the 8x8 inverse takes
 * exactly: the odd part sums four and a half of them before shifting. */
#define ZT_I8_FIRST_PASS_MAX 7281

ZTI void zt_idct8(pixel *rec, coef d[64])
{
    if (zt_any_beyond(d, 64, ZT_I8_FIRST_PASS_MAX)) {
        zt_idct8_scalar(rec, d);
        return;
    }
    __m128i x[8];
    for (int u = 0; u < 8; u++)
        x[u] = _mm_loadu_si128((const __m128i *)(d + 8 * u));
    x[0] = _mm_add_epi16(x[0], _mm_cvtsi32_si128(32));
    ZT_I8(x, _mm_add_epi16, _mm_sub_epi16, _mm_srai_epi16); /* register x, lanes v */
    zt_transpose8(x);                                        /* register v, lanes x */
    __m128i lo[8], hi[8];
    for (int v = 0; v < 8; v++) {
        lo[v] = zt_widen_lo(x[v]);
        hi[v] = zt_widen_hi(x[v]);
    }
    ZT_I8(lo, _mm_add_epi32, _mm_sub_epi32, _mm_srai_epi32); /* register y, lanes x */
    ZT_I8(hi, _mm_add_epi32, _mm_sub_epi32, _mm_srai_epi32);
    for (int y = 0; y < 8; y++)
        zt_add8(rec + y * ZT_REC, _mm_packs_epi32(_mm_srai_epi32(lo[y], 6), _mm_srai_epi32(hi[y], 6)));
}

ZTI void zt_idct8_16x16(pixel *rec, coef d[4][64])
{
    for (int k = 0; k < 4; k++)
        zt_idct8(rec + 8 * (k & 1) + 8 * (k >> 1) * ZT_REC, d[k]);
}

/* ---- DC-only inverses --------------------------------------------------------------- */

/* (dc + 32) >> 6 for every 16-bit dc without the 16-bit overflow of dc + 32:
 * dc >> 6, plus one when bit 5 (the rounding half) is set. */
ZTI __m128i zt_dc_round(__m128i dc)
{
    return _mm_add_epi16(_mm_srai_epi16(dc, 6), _mm_and_si128(_mm_srli_epi16(dc, 5), _mm_set1_epi16(1)));
}

/* The four DC values at dc as bytes, each over its block's four columns: the
 * positive parts in *p, the negative parts in *n. */
ZTI void zt_dc_bytes(const coef *dc, __m128i *p, __m128i *n)
{
    __m128i r = zt_dc_round(_mm_loadl_epi64((const __m128i *)dc));
    __m128i pb = _mm_packus_epi16(r, r), nb = _mm_packus_epi16(_mm_sub_epi16(_mm_setzero_si128(), r), r);
    pb = _mm_unpacklo_epi8(pb, pb);
    nb = _mm_unpacklo_epi8(nb, nb);
    *p = _mm_unpacklo_epi16(pb, pb);
    *n = _mm_unpacklo_epi16(nb, nb);
}

/* rec + r clipped to 0..255 as a saturating add of max(r, 0) and a saturating
 * subtraction of max(-r, 0). */
ZTI void zt_dc_rows8(pixel *rec, __m128i p, __m128i n)
{
    for (int y = 0; y < 4; y++) {
        __m128i v = _mm_subs_epu8(_mm_adds_epu8(zt_load64(rec + y * ZT_REC), p), n);
        _mm_storel_epi64((__m128i *)(rec + y * ZT_REC), v);
    }
}

ZTI void zt_idct8x8_dc(pixel *rec, const coef dc[4])
{
    __m128i p, n;
    zt_dc_bytes(dc, &p, &n);
    zt_dc_rows8(rec, p, n);
    zt_dc_rows8(rec + 4 * ZT_REC, _mm_srli_si128(p, 8), _mm_srli_si128(n, 8));
}

ZTI void zt_idct16x16_dc(pixel *rec, const coef dc[16])
{
    for (int q = 0; q < 4; q++) {
        __m128i p, n;
        zt_dc_bytes(dc + 4 * q, &p, &n);
        for (int y = 0; y < 4; y++) {
            pixel *row = rec + (4 * q + y) * ZT_REC;
            __m128i v = _mm_subs_epu8(_mm_adds_epu8(_mm_loadu_si128((const __m128i *)row), p), n);
            _mm_storeu_si128((__m128i *)row, v);
        }
    }
}

#define ZT_DEF_IDCT8x8_DC(l)                                                             \
    void zarn_idct8x8_add_dc_##l(pixel *rec, const coef dc[4]) { zt_idct8x8_dc(rec, dc); }
#define ZT_DEF_IDCT16x16_DC(l)                                                           \
    void zarn_idct16x16_add_dc_##l(pixel *rec, const coef dc[16]) { zt_idct16x16_dc(rec, dc); }

/* ---- DC-only forward transforms ----------------------------------------------------- */

/* Sums of the left and right 4x4 blocks of four rows of 8 samples at p
 * (stride): rows paired into 8-byte halves, one per block, and summed
 * against zero. */
ZTI __m128i zt_block_sums(const pixel *p, int stride)
{
    __m128i z = _mm_setzero_si128();
    __m128i r01 = _mm_unpacklo_epi32(zt_load64(p), zt_load64(p + stride));
    __m128i r23 = _mm_unpacklo_epi32(zt_load64(p + 2 * stride), zt_load64(p + 3 * stride));
    return _mm_add_epi64(_mm_sad_epu8(r01, z), _mm_sad_epu8(r23, z));
}

/* DC of the left and right blocks of four rows: 32-bit lanes 0 and 2. */
ZTI __m128i zt_block_dcs(const pixel *src, const pixel *rec)
{
    return _mm_sub_epi32(zt_block_sums(src, ZT_SRC), zt_block_sums(rec, ZT_REC));
}

ZTI void zt_fdct8x8_dc(coef d[4], const pixel *src, const pixel *rec)
{
    __m128i top = zt_block_dcs(src, rec), bottom = zt_block_dcs(src + 4 * ZT_SRC, rec + 4 * ZT_REC);
    int a = _mm_cvtsi128_si32(top), b = _mm_cvtsi128_si32(_mm_srli_si128(top, 8));
    int c = _mm_cvtsi128_si32(bottom), e = _mm_cvtsi128_si32(_mm_srli_si128(bottom, 8));
    zarn_hadamard_2x2(d, a, b, c, e);
}

ZTI void zt_fdct8x16_dc(coef out[8], const pixel *src, const pixel *rec)
{
    int in[8];
    for (int q = 0; q < 4; q++) {
        __m128i v = zt_block_dcs(src + 4 * q * ZT_SRC, rec + 4 * q * ZT_REC);
        in[2 * q] = _mm_cvtsi128_si32(v);
        in[2 * q + 1] = _mm_cvtsi128_si32(_mm_srli_si128(v, 8));
    }
    zarn_hadamard_2x4(out, in);
}

#define ZT_DEF_FDCT8x8_DC(l)                                                             \
    void zarn_fdct8x8_diff_dc_##l(coef d[4], const pixel *src, const pixel *rec) { zt_fdct8x8_dc(d, src, rec); }
#define ZT_DEF_FDCT8x16_DC(l)                                                            \
    void zarn_fdct8x16_diff_dc_##l(coef d[8], const pixel *src, const pixel *rec) { zt_fdct8x16_dc(d, src, rec); }

/* ---- 256-bit forms: four 4x4 blocks at once ------------------------------------------ */

#ifdef __AVX2__

ZTI void zt_f4_256(__m256i *x0, __m256i *x1, __m256i *x2, __m256i *x3)
{
    __m256i s03 = _mm256_add_epi16(*x0, *x3), s12 = _mm256_add_epi16(*x1, *x2);
    __m256i d03 = _mm256_sub_epi16(*x0, *x3), d12 = _mm256_sub_epi16(*x1, *x2);
    *x0 = _mm256_add_epi16(s03, s12);
    *x2 = _mm256_sub_epi16(s03, s12);
    *x1 = _mm256_add_epi16(_mm256_add_epi16(d03, d03), d12);
    *x3 = _mm256_sub_epi16(d03, _mm256_add_epi16(d12, d12));
}

/* Rows r0..r3 whose 128-bit lanes each hold two blocks side by side (the
 * 128-bit pair body, lane by lane); the coefficients of the blocks go to a, b
 * (low lane: left, right) and c, e (high lane). */
ZTI void zt_fdct4_quad(__m256i r0, __m256i r1, __m256i r2, __m256i r3, coef *a, coef *b, coef *c, coef *e)
{
    zt_f4_256(&r0, &r1, &r2, &r3);
    __m256i t0 = _mm256_unpacklo_epi16(r0, r1), t1 = _mm256_unpacklo_epi16(r2, r3);
    __m256i t2 = _mm256_unpackhi_epi16(r0, r1), t3 = _mm256_unpackhi_epi16(r2, r3);
    __m256i a01 = _mm256_unpacklo_epi32(t0, t1), a23 = _mm256_unpackhi_epi32(t0, t1);
    __m256i b01 = _mm256_unpacklo_epi32(t2, t3), b23 = _mm256_unpackhi_epi32(t2, t3);
    r0 = _mm256_unpacklo_epi64(a01, b01);
    r1 = _mm256_unpackhi_epi64(a01, b01);
    r2 = _mm256_unpacklo_epi64(a23, b23);
    r3 = _mm256_unpackhi_epi64(a23, b23);
    zt_f4_256(&r0, &r1, &r2, &r3);
    __m256i l01 = _mm256_unpacklo_epi64(r0, r1), l23 = _mm256_unpacklo_epi64(r2, r3);
    __m256i h01 = _mm256_unpackhi_epi64(r0, r1), h23 = _mm256_unpackhi_epi64(r2, r3);
    _mm256_storeu_si256((__m256i *)a, _mm256_permute2x128_si256(l01, l23, 0x20));
    _mm256_storeu_si256((__m256i *)c, _mm256_permute2x128_si256(l01, l23, 0x31));
    _mm256_storeu_si256((__m256i *)b, _mm256_permute2x128_si256(h01, h23, 0x20));
    _mm256_storeu_si256((__m256i *)e, _mm256_permute2x128_si256(h01, h23, 0x31));
}

ZTI __m256i zt_pair256(__m128i lo, __m128i hi) { return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1); }

ZTI void zt_fdct8x8_256(coef d[4][16], const pixel *src, const pixel *rec)
{
    __m256i r[4];
    for (int y = 0; y < 4; y++)
        r[y] = zt_pair256(zt_diff8(src + y * ZT_SRC, rec + y * ZT_REC),
                          zt_diff8(src + (y + 4) * ZT_SRC, rec + (y + 4) * ZT_REC));
    zt_fdct4_quad(r[0], r[1], r[2], r[3], d[0], d[1], d[2], d[3]);
}

/* Strips of four rows by 16 columns; strip q holds blocks base, base + 1
 * (left quadrant) and base + 4, base + 5 (right quadrant). */
ZTI void zt_fdct16x16_256(coef d[16][16], const pixel *src, const pixel *rec)
{
    for (int q = 0; q < 4; q++) {
        __m256i r[4];
        for (int y = 0; y < 4; y++) {
            const pixel *sp = src + (4 * q + y) * ZT_SRC, *rp = rec + (4 * q + y) * ZT_REC;
            r[y] = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)sp)),
                                    _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)rp)));
        }
        int base = 8 * (q >> 1) + 2 * (q & 1);
        zt_fdct4_quad(r[0], r[1], r[2], r[3], d[base], d[base + 1], d[base + 4], d[base + 5]);
    }
}

ZTI void zt_i4_16_256(__m256i *x0, __m256i *x1, __m256i *x2, __m256i *x3)
{
    __m256i e0 = _mm256_add_epi16(*x0, *x2), e1 = _mm256_sub_epi16(*x0, *x2);
    __m256i e2 = _mm256_sub_epi16(_mm256_srai_epi16(*x1, 1), *x3), e3 = _mm256_add_epi16(*x1, _mm256_srai_epi16(*x3, 1));
    *x0 = _mm256_add_epi16(e0, e3);
    *x1 = _mm256_add_epi16(e1, e2);
    *x2 = _mm256_sub_epi16(e1, e2);
    *x3 = _mm256_sub_epi16(e0, e3);
}

ZTI void zt_i4_32_256(__m256i *x0, __m256i *x1, __m256i *x2, __m256i *x3)
{
    __m256i e0 = _mm256_add_epi32(*x0, *x2), e1 = _mm256_sub_epi32(*x0, *x2);
    __m256i e2 = _mm256_sub_epi32(_mm256_srai_epi32(*x1, 1), *x3), e3 = _mm256_add_epi32(*x1, _mm256_srai_epi32(*x3, 1));
    *x0 = _mm256_add_epi32(e0, e3);
    *x1 = _mm256_add_epi32(e1, e2);
    *x2 = _mm256_sub_epi32(e1, e2);
    *x3 = _mm256_sub_epi32(e0, e3);
}

ZTI __m256i zt_widen_lo256(__m256i v) { return _mm256_srai_epi32(_mm256_unpacklo_epi16(v, v), 16); }
ZTI __m256i zt_widen_hi256(__m256i v) { return _mm256_srai_epi32(_mm256_unpackhi_epi16(v, v), 16); }

ZTI __m256i zt_round6_pack256(__m256i lo, __m256i hi)
{
    const __m256i c32 = _mm256_set1_epi32(32);
    return _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(lo, c32), 6),
                              _mm256_srai_epi32(_mm256_add_epi32(hi, c32), 6));
}

/* Residual rows of four blocks: low lane blocks a (columns 0-3) and b (4-7),
 * high lane blocks c and e; the 128-bit pair body lane by lane. */
ZTI void zt_idct4_quad(__m256i res[4], const coef *a, const coef *b, const coef *c, const coef *e)
{
    __m256i a0 = zt_pair256(_mm_loadu_si128((const __m128i *)a), _mm_loadu_si128((const __m128i *)c));
    __m256i a1 = zt_pair256(_mm_loadu_si128((const __m128i *)(a + 8)), _mm_loadu_si128((const __m128i *)(c + 8)));
    __m256i b0 = zt_pair256(_mm_loadu_si128((const __m128i *)b), _mm_loadu_si128((const __m128i *)e));
    __m256i b1 = zt_pair256(_mm_loadu_si128((const __m128i *)(b + 8)), _mm_loadu_si128((const __m128i *)(e + 8)));
    __m256i x0 = _mm256_unpacklo_epi64(a0, b0), x1 = _mm256_unpackhi_epi64(a0, b0);
    __m256i x2 = _mm256_unpacklo_epi64(a1, b1), x3 = _mm256_unpackhi_epi64(a1, b1);
    zt_i4_16_256(&x0, &x1, &x2, &x3);
    __m256i t0 = _mm256_unpacklo_epi16(x0, x1), t1 = _mm256_unpacklo_epi16(x2, x3);
    __m256i t2 = _mm256_unpackhi_epi16(x0, x1), t3 = _mm256_unpackhi_epi16(x2, x3);
    __m256i av01 = _mm256_unpacklo_epi32(t0, t1), av23 = _mm256_unpackhi_epi32(t0, t1);
    __m256i bv01 = _mm256_unpacklo_epi32(t2, t3), bv23 = _mm256_unpackhi_epi32(t2, t3);
    __m256i va0 = zt_widen_lo256(av01), va1 = zt_widen_hi256(av01), va2 = zt_widen_lo256(av23), va3 = zt_widen_hi256(av23);
    __m256i vb0 = zt_widen_lo256(bv01), vb1 = zt_widen_hi256(bv01), vb2 = zt_widen_lo256(bv23), vb3 = zt_widen_hi256(bv23);
    zt_i4_32_256(&va0, &va1, &va2, &va3);
    zt_i4_32_256(&vb0, &vb1, &vb2, &vb3);
    res[0] = zt_round6_pack256(va0, vb0);
    res[1] = zt_round6_pack256(va1, vb1);
    res[2] = zt_round6_pack256(va2, vb2);
    res[3] = zt_round6_pack256(va3, vb3);
}

ZTI void zt_idct8x8_256(pixel *rec, coef d[4][16])
{
    __m256i res[4];
    zt_idct4_quad(res, d[0], d[1], d[2], d[3]);
    for (int y = 0; y < 4; y++) {
        pixel *r0 = rec + y * ZT_REC, *r1 = rec + (y + 4) * ZT_REC;
        __m256i p = _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(zt_load64(r0), zt_load64(r1)));
        __m256i v = _mm256_packus_epi16(_mm256_add_epi16(p, res[y]), p);
        _mm_storel_epi64((__m128i *)r0, _mm256_castsi256_si128(v));
        _mm_storel_epi64((__m128i *)r1, _mm256_extracti128_si256(v, 1));
    }
}

ZTI void zt_idct16x16_256(pixel *rec, coef d[16][16])
{
    for (int q = 0; q < 4; q++) {
        __m256i res[4];
        int base = 8 * (q >> 1) + 2 * (q & 1);
        zt_idct4_quad(res, d[base], d[base + 1], d[base + 4], d[base + 5]);
        for (int y = 0; y < 4; y++) {
            pixel *row = rec + (4 * q + y) * ZT_REC;
            __m256i p = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)row));
            __m256i v = _mm256_packus_epi16(_mm256_add_epi16(p, res[y]), p);
            _mm_storeu_si128((__m128i *)row, _mm256_castsi256_si128(_mm256_permute4x64_epi64(v, 0x08)));
        }
    }
}

#define ZT_DEF_AVX2_AREAS(l)                                                             \
    void zarn_fdct8x8_diff_##l(coef d[4][16], const pixel *src, const pixel *rec)        \
    {                                                                                    \
        zt_fdct8x8_256(d, src, rec);                                                     \
        _mm256_zeroupper();                                                              \
    }                                                                                    \
    void zarn_fdct16x16_diff_##l(coef d[16][16], const pixel *src, const pixel *rec)     \
    {                                                                                    \
        zt_fdct16x16_256(d, src, rec);                                                   \
        _mm256_zeroupper();                                                              \
    }                                                                                    \
    void zarn_idct8x8_add_##l(pixel *rec, coef d[4][16])                                 \
    {                                                                                    \
        zt_idct8x8_256(rec, d);                                                          \
        _mm256_zeroupper();                                                              \
    }                                                                                    \
    void zarn_idct16x16_add_##l(pixel *rec, coef d[16][16])                              \
    {                                                                                    \
        zt_idct16x16_256(rec, d);                                                        \
        _mm256_zeroupper();                                                              \
    }

#endif /* __AVX2__ */

/* ---- Luma DC Hadamard ---------------------------------------------------------------- */

/* 4-point Hadamard with basis rows (++++), (++--), (+--+), (+-+-) across the
 * registers, in 16-bit (wrapping as the portable kernel's 16-bit
 * intermediates do) or 32-bit lanes. */
#define ZT_H4(x, add, sub)                                                               \
    do {                                                                                 \
        __m128i s01 = add(x[0], x[1]), s23 = add(x[2], x[3]);                            \
        __m128i d01 = sub(x[0], x[1]), d23 = sub(x[2], x[3]);                            \
        x[0] = add(s01, s23);                                                            \
        x[1] = sub(s01, s23);                                                            \
        x[2] = sub(d01, d23);                                                            \
        x[3] = add(d01, d23);                                                            \
    } while (0)

/* 4x4 transpose of 16-bit lanes held in the low halves. */
ZTI void zt_transpose4x16(__m128i x[4])
{
    __m128i t0 = _mm_unpacklo_epi16(x[0], x[1]), t1 = _mm_unpacklo_epi16(x[2], x[3]);
    __m128i a = _mm_unpacklo_epi32(t0, t1), b = _mm_unpackhi_epi32(t0, t1);
    x[0] = a;
    x[1] = _mm_srli_si128(a, 8);
    x[2] = b;
    x[3] = _mm_srli_si128(b, 8);
}

ZTI void zt_transpose4x32(__m128i x[4])
{
    __m128i t0 = _mm_unpacklo_epi32(x[0], x[1]), t1 = _mm_unpacklo_epi32(x[2], x[3]);
    __m128i t2 = _mm_unpackhi_epi32(x[0], x[1]), t3 = _mm_unpackhi_epi32(x[2], x[3]);
    x[0] = _mm_unpacklo_epi64(t0, t1);
    x[1] = _mm_unpackhi_epi64(t0, t1);
    x[2] = _mm_unpacklo_epi64(t2, t3);
    x[3] = _mm_unpackhi_epi64(t2, t3);
}

/* Rows s of d (lanes n) through the first pass: t[s][k] in register k, lanes
 * s; then transposed so that register s holds t[s][r] in lane r. */
ZTI void zt_hadamard_first(__m128i x[4], const coef d[16])
{
    __m128i a = _mm_loadu_si128((const __m128i *)d), b = _mm_loadu_si128((const __m128i *)(d + 8));
    x[0] = a;
    x[1] = _mm_srli_si128(a, 8);
    x[2] = b;
    x[3] = _mm_srli_si128(b, 8);
    zt_transpose4x16(x); /* register n, lanes s */
    ZT_H4(x, _mm_add_epi16, _mm_sub_epi16);
    zt_transpose4x16(x);
}

/* Forward: the second pass in 32 bits, (sum + 1) >> 1, back to rows r (lanes
 * k) and the low 16 bits stored. */
ZTI void zt_hadamard4x4(coef d[16])
{
    __m128i x[4];
    zt_hadamard_first(x, d);
    for (int i = 0; i < 4; i++)
        x[i] = zt_widen_lo(x[i]);
    ZT_H4(x, _mm_add_epi32, _mm_sub_epi32);
    for (int i = 0; i < 4; i++)
        x[i] = _mm_srai_epi32(_mm_add_epi32(x[i], _mm_set1_epi32(1)), 1);
    zt_transpose4x32(x);
    __m128i lo = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(x[0], 16), 16), _mm_srai_epi32(_mm_slli_epi32(x[1], 16), 16));
    __m128i hi = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(x[2], 16), 16), _mm_srai_epi32(_mm_slli_epi32(x[3], 16), 16));
    _mm_storeu_si128((__m128i *)d, lo);
    _mm_storeu_si128((__m128i *)(d + 8), hi);
}

/* Inverse: no rounding, so 16-bit lanes wrap exactly as the stored results do. */
ZTI void zt_ihadamard4x4(coef d[16])
{
    __m128i x[4];
    zt_hadamard_first(x, d);
    ZT_H4(x, _mm_add_epi16, _mm_sub_epi16);
    zt_transpose4x16(x);
    _mm_storeu_si128((__m128i *)d, _mm_unpacklo_epi64(x[0], x[1]));
    _mm_storeu_si128((__m128i *)(d + 8), _mm_unpacklo_epi64(x[2], x[3]));
}

#define ZT_DEF_HADAMARD(l) void zarn_hadamard4x4_dc_##l(coef d[16]) { zt_hadamard4x4(d); }
#define ZT_DEF_IHADAMARD(l) void zarn_ihadamard4x4_dc_##l(coef d[16]) { zt_ihadamard4x4(d); }

/* ---- Member definitions ------------------------------------------------------------ */

#define ZT_DEF_FDCT4x4(l)                                                                \
    void zarn_fdct4x4_diff_##l(coef d[16], const pixel *src, const pixel *rec) { zt_fdct4x4(d, src, rec); }
#define ZT_DEF_FDCT8x8(l)                                                                \
    void zarn_fdct8x8_diff_##l(coef d[4][16], const pixel *src, const pixel *rec) { zt_fdct8x8(d, src, rec); }
#define ZT_DEF_FDCT16x16(l)                                                              \
    void zarn_fdct16x16_diff_##l(coef d[16][16], const pixel *src, const pixel *rec) { zt_fdct16x16(d, src, rec); }
#define ZT_DEF_IDCT4x4(l)                                                                \
    void zarn_idct4x4_add_##l(pixel *rec, const coef d[16]) { zt_idct4x4(rec, d); }
#define ZT_DEF_IDCT8x8(l)                                                                \
    void zarn_idct8x8_add_##l(pixel *rec, coef d[4][16]) { zt_idct8x8(rec, d); }
#define ZT_DEF_IDCT16x16(l)                                                              \
    void zarn_idct16x16_add_##l(pixel *rec, coef d[16][16]) { zt_idct16x16(rec, d); }
#define ZT_DEF_FDCT8(l)                                                                  \
    void zarn_fdct8_diff_##l(coef d[64], const pixel *src, const pixel *rec) { zt_fdct8(d, src, rec); } \
    void zarn_fdct8_diff_16x16_##l(coef d[4][64], const pixel *src, const pixel *rec) { zt_fdct8_16x16(d, src, rec); }
#define ZT_DEF_IDCT8(l)                                                                  \
    void zarn_idct8_add_##l(pixel *rec, coef d[64]) { zt_idct8(rec, d); }                \
    void zarn_idct8_add_16x16_##l(pixel *rec, coef d[4][64]) { zt_idct8_16x16(rec, d); }

#endif /* !ZARN_HIGH_BIT_DEPTH */

#endif
