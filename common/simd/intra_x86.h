/*
 * intra_x86.h: the bodies of the intra prediction members (8-bit samples),
 * static inline so that every level file compiles its own copy with its own
 * instruction-set flags (see common/simd/simd_members.h).
 *
 * The directional modes of 4x4 and 8x8 blocks read two- and three-tap averages
 * of the neighbour line at positions that move by one or two samples from row to
 * row: the members compute those averages for the whole line at once, lay them
 * out in a small array in the order one mode reads them, and copy each row out
 * of it. The three-tap average (a + 2b + c + 2) >> 2 is the rounding average of
 * b and floor((a + c) / 2), which is exact on bytes.
 */
#ifndef ZARN_INTRA_X86_H
#define ZARN_INTRA_X86_H

#include "common/simd/intra_simd.h"

#include <immintrin.h>

#define ZI static inline __attribute__((always_inline))
#define ZI_ROW(block, y) ((block) + (y) * ZARN_RECON_STRIDE)

/* Left-column sums and the plane gradients over n sample pairs mirrored around
 * the centre of the top row and the left column (index -1 is the corner), as the
 * portable kernels compute them; both sample widths. */
ZI int zi_sum_left(const pixel *block, int y0, int n)
{
    int s = 0;
    for (int y = y0; y < y0 + n; y++)
        s += ZI_ROW(block, y)[-1];
    return s;
}

ZI int zi_gradient_left(const pixel *block, int n)
{
    int g = 0;
    for (int i = 1; i <= n; i++)
        g += i * (ZI_ROW(block, n - 1 + i)[-1] - ZI_ROW(block, n - 1 - i)[-1]);
    return g;
}

ZI int zi_gradient_top_scalar(const pixel *block, int n)
{
    const pixel *t = ZI_ROW(block, -1);
    int g = 0;
    for (int i = 1; i <= n; i++)
        g += i * (t[n - 1 + i] - t[n - 1 - i]);
    return g;
}

#if !ZARN_HIGH_BIT_DEPTH

/* ---- Byte helpers ------------------------------------------------------------------ */

ZI __m128i zi_avg3(__m128i a, __m128i b, __m128i c)
{
    __m128i h = _mm_sub_epi8(_mm_avg_epu8(a, c), _mm_and_si128(_mm_xor_si128(a, c), _mm_set1_epi8(1)));
    return _mm_avg_epu8(b, h);
}

ZI __m128i zi_load8(const pixel *p) { return _mm_loadl_epi64((const __m128i *)p); }
ZI void zi_store8(pixel *p, __m128i v) { _mm_storel_epi64((__m128i *)p, v); }
ZI __m128i zi_load16(const pixel *p) { return _mm_loadu_si128((const __m128i *)p); }
ZI void zi_store16(pixel *p, __m128i v) { _mm_storeu_si128((__m128i *)p, v); }
ZI uint32_t zi_load32(const pixel *p)
{
    uint32_t v;
    __builtin_memcpy(&v, p, 4);
    return v;
}
ZI void zi_store32(pixel *p, uint32_t v) { __builtin_memcpy(p, &v, 4); }

/* Bytes 0-7 of v in reverse order (the upper half of the result is zero). */
ZI __m128i zi_reverse8(__m128i v)
{
#ifdef __SSSE3__
    return _mm_shuffle_epi8(v, _mm_set_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3, 4, 5, 6, 7));
#else
    __m128i w = _mm_unpacklo_epi8(v, _mm_setzero_si128());
    w = _mm_shufflehi_epi16(_mm_shufflelo_epi16(w, 0x1b), 0x1b);
    w = _mm_shuffle_epi32(w, 0x4e);
    return _mm_packus_epi16(w, _mm_setzero_si128());
#endif
}

/* A byte in every lane. */
ZI __m128i zi_splat(int v)
{
#ifdef __SSSE3__
    return _mm_shuffle_epi8(_mm_cvtsi32_si128(v), _mm_setzero_si128());
#else
    return _mm_set1_epi8((char)v);
#endif
}

/* Sum of the 16 bytes of v and of bytes 0-7. */
ZI int zi_sum16(__m128i v)
{
    __m128i s = _mm_sad_epu8(v, _mm_setzero_si128());
    return _mm_cvtsi128_si32(_mm_add_epi32(s, _mm_unpackhi_epi64(s, s)));
}
ZI int zi_sum8(__m128i v) { return _mm_cvtsi128_si32(_mm_sad_epu8(_mm_unpacklo_epi64(v, _mm_setzero_si128()), _mm_setzero_si128())); }

ZI void zi_fill8(pixel *block, int h, __m128i v)
{
    for (int y = 0; y < h; y++)
        zi_store8(ZI_ROW(block, y), v);
}

ZI void zi_fill16(pixel *block, __m128i v)
{
    for (int y = 0; y < 16; y++)
        zi_store16(ZI_ROW(block, y), v);
}

/* ---- Vertical, horizontal, DC ------------------------------------------------------ */

ZI void zi_16x16_v(pixel *block) { zi_fill16(block, zi_load16(ZI_ROW(block, -1))); }
ZI void zi_16x16_h(pixel *block)
{
    for (int y = 0; y < 16; y++)
        zi_store16(ZI_ROW(block, y), zi_splat(ZI_ROW(block, y)[-1]));
}
ZI void zi_16x16_dc(pixel *block)
{
    int s = zi_sum16(zi_load16(ZI_ROW(block, -1))) + zi_sum_left(block, 0, 16);
    zi_fill16(block, zi_splat((s + 16) >> 5));
}
ZI void zi_16x16_dc_top(pixel *block) { zi_fill16(block, zi_splat((zi_sum16(zi_load16(ZI_ROW(block, -1))) + 8) >> 4)); }
ZI void zi_16x16_dc_left(pixel *block) { zi_fill16(block, zi_splat((zi_sum_left(block, 0, 16) + 8) >> 4)); }

/* Chroma: 8 wide, h rows. */
ZI void zi_chroma_v(pixel *block, int h) { zi_fill8(block, h, zi_load8(ZI_ROW(block, -1))); }
ZI void zi_chroma_h(pixel *block, int h)
{
    for (int y = 0; y < h; y++)
        zi_store8(ZI_ROW(block, y), zi_splat(ZI_ROW(block, y)[-1]));
}

/* The two 4-sample halves of a chroma row: v0 in bytes 0-3, v1 in bytes 4-7. */
ZI __m128i zi_halves(int v0, int v1) { return _mm_unpacklo_epi32(zi_splat(v0), zi_splat(v1)); }

ZI void zi_chroma_dc(pixel *block, int h)
{
    __m128i top = zi_load8(ZI_ROW(block, -1));
    __m128i s = _mm_sad_epu8(_mm_unpacklo_epi32(top, _mm_setzero_si128()), _mm_setzero_si128());
    int st0 = _mm_cvtsi128_si32(s), st1 = _mm_extract_epi16(s, 4);
    for (int k = 0; k < h / 4; k++) {
        int sl = zi_sum_left(block, 4 * k, 4);
        int left_block = k ? (sl + 2) >> 2 : (st0 + sl + 4) >> 3;
        int right_block = k ? (st1 + sl + 4) >> 3 : (st1 + 2) >> 2;
        __m128i row = zi_halves(left_block, right_block);
        for (int y = 4 * k; y < 4 * k + 4; y++)
            zi_store8(ZI_ROW(block, y), row);
    }
}

ZI void zi_chroma_dc_top(pixel *block, int h)
{
    /* the two 4-sample sums land in 16-bit lanes 0 and 4: rounded, spread over
     * their halves and packed, they are the row */
    const __m128i z = _mm_setzero_si128();
    __m128i s = _mm_sad_epu8(_mm_unpacklo_epi32(zi_load8(ZI_ROW(block, -1)), z), z);
    s = _mm_srli_epi16(_mm_add_epi16(s, _mm_set1_epi16(2)), 2);
    s = _mm_shufflehi_epi16(_mm_shufflelo_epi16(s, 0), 0);
    zi_fill8(block, h, _mm_packus_epi16(s, s));
}

/* ---- Plane ----------------------------------------------------------------------- */

/* Rows of clip((start + b * x + c * y) >> 5) for x = 0..w-1. In 16-bit lanes the
 * plane of 8-bit neighbours never leaves +-20000, so plain additions are exact. */
ZI void zi_plane_fill(pixel *block, int w, int h, int start, int b, int c)
{
    const __m128i xs = _mm_set_epi16(7, 6, 5, 4, 3, 2, 1, 0);
    __m128i row0 = _mm_add_epi16(_mm_set1_epi16((short)start), _mm_mullo_epi16(xs, _mm_set1_epi16((short)b)));
    __m128i row1 = _mm_add_epi16(row0, _mm_set1_epi16((short)(8 * b)));
    const __m128i cv = _mm_set1_epi16((short)c);
    for (int y = 0; y < h; y++) {
        __m128i lo = _mm_srai_epi16(row0, 5);
        if (w == 16)
            zi_store16(ZI_ROW(block, y), _mm_packus_epi16(lo, _mm_srai_epi16(row1, 5)));
        else
            zi_store8(ZI_ROW(block, y), _mm_packus_epi16(lo, lo));
        row0 = _mm_add_epi16(row0, cv);
        row1 = _mm_add_epi16(row1, cv);
    }
}

/* The top gradient of 8 pairs by one multiply-add. */
ZI int zi_gradient_top(const pixel *block, int n)
{
    const pixel *t = ZI_ROW(block, -1);
    if (n == 8) {
        /* one multiply-add: (t[8..15] - t[6..-1]) by 1..8 */
        __m128i hi = _mm_unpacklo_epi8(zi_load8(t + 8), _mm_setzero_si128());
        __m128i lo = _mm_unpacklo_epi8(zi_reverse8(zi_load8(t - 1)), _mm_setzero_si128());
        __m128i d = _mm_madd_epi16(_mm_sub_epi16(hi, lo), _mm_set_epi16(8, 7, 6, 5, 4, 3, 2, 1));
        d = _mm_add_epi32(d, _mm_shuffle_epi32(d, 0x4e));
        d = _mm_add_epi32(d, _mm_shuffle_epi32(d, 0xb1));
        return _mm_cvtsi128_si32(d);
    }
    return zi_gradient_top_scalar(block, n);
}

ZI void zi_16x16_p(pixel *block)
{
    int H = zi_gradient_top(block, 8), V = zi_gradient_left(block, 8);
    int b = (5 * H + 32) >> 6, c = (5 * V + 32) >> 6;
    int a = 16 * (ZI_ROW(block, 15)[-1] + ZI_ROW(block, -1)[15]);
    zi_plane_fill(block, 16, 16, a - 7 * b - 7 * c + 16, b, c);
}

ZI void zi_chroma_8x8_p(pixel *block)
{
    int H = zi_gradient_top(block, 4), V = zi_gradient_left(block, 4);
    int b = (17 * H + 16) >> 5, c = (17 * V + 16) >> 5;
    int a = 16 * (ZI_ROW(block, 7)[-1] + ZI_ROW(block, -1)[7]);
    zi_plane_fill(block, 8, 8, a - 3 * b - 3 * c + 16, b, c);
}

ZI void zi_chroma_8x16_p(pixel *block)
{
    int H = zi_gradient_top(block, 4), V = zi_gradient_left(block, 8);
    int b = (17 * H + 16) >> 5, c = (5 * V + 32) >> 6;
    int a = 16 * (ZI_ROW(block, 15)[-1] + ZI_ROW(block, -1)[7]);
    zi_plane_fill(block, 8, 16, a - 3 * b - 7 * c + 16, b, c);
}

/* ---- 8x8 from the filtered edge ------------------------------------------------------ */

/* Line z of the portable kernels: z[k] = edge[7 + k]. */
ZI __m128i zi_z(const pixel *edge, int k) { return zi_load16(edge + 7 + k); }

ZI void zi_8x8_v(pixel *block, const pixel *edge) { zi_fill8(block, 8, zi_load8(edge + 16)); }
ZI void zi_8x8_h(pixel *block, const pixel *edge)
{
    for (int y = 0; y < 8; y++)
        zi_store8(ZI_ROW(block, y), zi_splat(edge[14 - y]));
}
ZI void zi_8x8_dc(pixel *block, const pixel *edge)
{
    int s = zi_sum8(zi_load8(edge + 7)) + zi_sum8(zi_load8(edge + 16));
    zi_fill8(block, 8, zi_splat((s + 8) >> 4));
}
ZI void zi_8x8_dc_left(pixel *block, const pixel *edge) { zi_fill8(block, 8, zi_splat((zi_sum8(zi_load8(edge + 7)) + 4) >> 3)); }
ZI void zi_8x8_dc_top(pixel *block, const pixel *edge) { zi_fill8(block, 8, zi_splat((zi_sum8(zi_load8(edge + 16)) + 4) >> 3)); }

/* Rows y of an 8x8 block from offsets off(y) of an array. */
#define ZI_ROWS8(block, arr, off)                                                            \
    for (int y = 0; y < 8; y++)                                                              \
        zi_store8(ZI_ROW(block, y), zi_load8((arr) + (off)));

/* Diagonal down-left: f3(10 + x + y), the last one with z[25] taken as z[24];
 * the array holds f3(9 + j). */
ZI void zi_8x8_ddl(pixel *block, const pixel *edge)
{
    __m128i l = zi_z(edge, 9);
    __m128i r = _mm_or_si128(_mm_srli_si128(l, 1), _mm_slli_si128(_mm_srli_si128(l, 15), 15));
    ZARN_ALIGNED(16) pixel f[16];
    _mm_store_si128((__m128i *)f, zi_avg3(zi_z(edge, 8), l, r));
    ZI_ROWS8(block, f, 1 + y)
}

/* f3(1 .. 16) of the line. */
ZI __m128i zi_f3_from1(const pixel *edge) { return zi_avg3(zi_z(edge, 0), zi_z(edge, 1), zi_z(edge, 2)); }

/* Diagonal down-right: f3(8 + x - y). */
ZI void zi_8x8_ddr(pixel *block, const pixel *edge)
{
    ZARN_ALIGNED(16) pixel f[16];
    _mm_store_si128((__m128i *)f, zi_f3_from1(edge));
    ZI_ROWS8(block, f, 7 - y)
}

/* Vertical-left: even rows f2(9 + x + y / 2), odd rows f3(10 + x + y / 2). */
ZI void zi_8x8_vl(pixel *block, const pixel *edge)
{
    __m128i l = zi_z(edge, 9), m = zi_z(edge, 10);
    ZARN_ALIGNED(16) pixel f2[16], f3[16];
    _mm_store_si128((__m128i *)f2, _mm_avg_epu8(l, m));
    _mm_store_si128((__m128i *)f3, zi_avg3(l, m, zi_z(edge, 11)));
    for (int y = 0; y < 8; y += 2) {
        zi_store8(ZI_ROW(block, y), zi_load8(f2 + y / 2));
        zi_store8(ZI_ROW(block, y + 1), zi_load8(f3 + y / 2));
    }
}

/* Even and odd bytes of v, each packed into bytes 0-7. */
ZI __m128i zi_even_bytes(__m128i v) { return _mm_packus_epi16(_mm_and_si128(v, _mm_set1_epi16(0xff)), _mm_setzero_si128()); }
ZI __m128i zi_odd_bytes(__m128i v) { return _mm_packus_epi16(_mm_srli_epi16(v, 8), _mm_setzero_si128()); }

/* Vertical-right: row 2m is f3(1), f3(3), f3(5), f3(7), f2(8 .. 15) from byte
 * 4 - m, row 2m + 1 is f3(2), f3(4), f3(6), f3(8 .. 15) from byte 3 - m. */
ZI void zi_8x8_vr(pixel *block, const pixel *edge)
{
    __m128i g = zi_f3_from1(edge); /* f3(1 + j) */
    __m128i f2 = _mm_avg_epu8(zi_z(edge, 8), zi_z(edge, 9));
    __m128i lo4 = _mm_set_epi32(0, 0, 0, -1);
    __m128i e = _mm_or_si128(_mm_and_si128(zi_even_bytes(g), lo4), _mm_slli_si128(f2, 4));
    __m128i o = _mm_or_si128(_mm_and_si128(zi_odd_bytes(g), _mm_srli_si128(lo4, 1)),
                             _mm_slli_si128(_mm_srli_si128(g, 7), 3));
    ZARN_ALIGNED(16) pixel ev[16], od[16];
    _mm_store_si128((__m128i *)ev, e);
    _mm_store_si128((__m128i *)od, o);
    for (int m = 0; m < 4; m++) {
        zi_store8(ZI_ROW(block, 2 * m), zi_load8(ev + 4 - m));
        zi_store8(ZI_ROW(block, 2 * m + 1), zi_load8(od + 3 - m));
    }
}

/* Horizontal-down: the line f2(0) f3(1) f2(1) f3(2) ... f2(7) f3(8) f3(9) ..
 * f3(14), row y from byte 14 - 2y. */
ZI void zi_8x8_hd(pixel *block, const pixel *edge)
{
    __m128i g = zi_f3_from1(edge);                          /* f3(1 + j) */
    __m128i f2 = _mm_avg_epu8(zi_z(edge, 0), zi_z(edge, 1)); /* f2(j) */
    ZARN_ALIGNED(16) pixel v[32];
    _mm_store_si128((__m128i *)v, _mm_unpacklo_epi8(f2, g));
    _mm_store_si128((__m128i *)(v + 16), _mm_srli_si128(g, 8)); /* f3(9 ..) */
    ZI_ROWS8(block, v, 14 - 2 * y)
}

/* Horizontal-up, by the left column in row order l(0..7) extended with l(7):
 * a(k) = f2 of l(k), l(k + 1), b(k) = f3 of l(k) .. l(k + 2); the line a(0)
 * b(0) a(1) b(1) ..., row y from byte 2y. */
ZI void zi_8x8_hu(pixel *block, const pixel *edge)
{
    __m128i l = _mm_unpacklo_epi64(zi_reverse8(zi_load8(edge + 7)), zi_splat(edge[7]));
    __m128i l1 = _mm_srli_si128(l, 1), l2 = _mm_srli_si128(l, 2);
    ZARN_ALIGNED(16) pixel v[32];
    __m128i a = _mm_avg_epu8(l, l1), b = zi_avg3(l, l1, l2);
    _mm_store_si128((__m128i *)v, _mm_unpacklo_epi8(a, b));
    _mm_store_si128((__m128i *)(v + 16), zi_splat(edge[7]));
    ZI_ROWS8(block, v, 2 * y)
}

/* ---- 4x4 ------------------------------------------------------------------------- */

/* Line z of a 4x4 block: z[0..3] left rows 3..0, z[4] the corner, z[5..12] the
 * top row and the top-right samples. */
ZI __m128i zi_line_4x4(const pixel *block)
{
    uint64_t left = (uint64_t)ZI_ROW(block, 3)[-1] | (uint64_t)ZI_ROW(block, 2)[-1] << 8 |
                    (uint64_t)ZI_ROW(block, 1)[-1] << 16 | (uint64_t)ZI_ROW(block, 0)[-1] << 24 |
                    (uint64_t)ZI_ROW(block, -1)[-1] << 32;
    return _mm_or_si128(_mm_cvtsi64_si128((long long)left), _mm_slli_si128(zi_load8(ZI_ROW(block, -1)), 5));
}

#define ZI_ROWS4(block, arr, off)                                                            \
    for (int y = 0; y < 4; y++)                                                              \
        zi_store32(ZI_ROW(block, y), zi_load32((arr) + (off)));

ZI void zi_4x4_dc(pixel *block)
{
    int s = 4;
    const pixel *t = ZI_ROW(block, -1);
    s += t[0] + t[1] + t[2] + t[3] + zi_sum_left(block, 0, 4);
    uint32_t v = 0x01010101u * (uint32_t)(s >> 3);
    for (int y = 0; y < 4; y++)
        zi_store32(ZI_ROW(block, y), v);
}

/* Diagonal down-left: f3(6 + x + y), z[13] taken as z[12]. */
ZI void zi_4x4_ddl(pixel *block)
{
    __m128i t = zi_load8(ZI_ROW(block, -1)); /* z[5 + x] */
    __m128i r = _mm_or_si128(_mm_srli_si128(t, 1), _mm_slli_si128(_mm_srli_si128(_mm_slli_si128(t, 8), 15), 7));
    ZARN_ALIGNED(16) pixel f[16];
    _mm_store_si128((__m128i *)f, zi_avg3(_mm_slli_si128(t, 1), t, r)); /* f3(5 + j), j >= 1 valid */
    ZI_ROWS4(block, f, 1 + y)
}

/* f3(1 + j) and f2(j) of the 4x4 line. */
ZI __m128i zi_4x4_f3(__m128i z) { return zi_avg3(z, _mm_srli_si128(z, 1), _mm_srli_si128(z, 2)); }

/* Diagonal down-right: f3(4 + x - y). */
ZI void zi_4x4_ddr(pixel *block)
{
    ZARN_ALIGNED(16) pixel f[16];
    _mm_store_si128((__m128i *)f, zi_4x4_f3(zi_line_4x4(block)));
    ZI_ROWS4(block, f, 3 - y)
}

/* Vertical-left: f2(5 + x + y / 2) and f3(6 + x + y / 2), from the top row. */
ZI void zi_4x4_vl(pixel *block)
{
    __m128i t = zi_load8(ZI_ROW(block, -1)), t1 = _mm_srli_si128(t, 1);
    ZARN_ALIGNED(16) pixel f2[16], f3[16];
    _mm_store_si128((__m128i *)f2, _mm_avg_epu8(t, t1));
    _mm_store_si128((__m128i *)f3, zi_avg3(t, t1, _mm_srli_si128(t, 2)));
    zi_store32(ZI_ROW(block, 0), zi_load32(f2));
    zi_store32(ZI_ROW(block, 1), zi_load32(f3));
    zi_store32(ZI_ROW(block, 2), zi_load32(f2 + 1));
    zi_store32(ZI_ROW(block, 3), zi_load32(f3 + 1));
}

/* Vertical-right: row 0 f2(4 ..), row 1 f3(4 ..), row 2 f3(3) f2(4 ..), row 3
 * f3(2) f3(4 ..). */
ZI void zi_4x4_vr(pixel *block)
{
    __m128i z = zi_line_4x4(block);
    ZARN_ALIGNED(16) pixel f2[16], f3[16];
    _mm_store_si128((__m128i *)f2, _mm_avg_epu8(z, _mm_srli_si128(z, 1))); /* f2(j) */
    _mm_store_si128((__m128i *)f3, zi_4x4_f3(z));                          /* f3(1 + j) */
    uint32_t r0 = zi_load32(f2 + 4), r1 = zi_load32(f3 + 3);
    zi_store32(ZI_ROW(block, 0), r0);
    zi_store32(ZI_ROW(block, 1), r1);
    zi_store32(ZI_ROW(block, 2), r0 << 8 | f3[2]);
    zi_store32(ZI_ROW(block, 3), r1 << 8 | f3[1]);
}

/* Horizontal-down: f2(0) f3(1) f2(1) f3(2) f2(2) f3(3) f2(3) f3(4) f3(5) f3(6),
 * row y from byte 6 - 2y. */
ZI void zi_4x4_hd(pixel *block)
{
    __m128i z = zi_line_4x4(block);
    __m128i g = zi_4x4_f3(z), f2 = _mm_avg_epu8(z, _mm_srli_si128(z, 1));
    ZARN_ALIGNED(16) pixel v[16];
    _mm_store_si128((__m128i *)v, _mm_unpacklo_epi64(_mm_unpacklo_epi8(f2, g), _mm_srli_si128(g, 4)));
    ZI_ROWS4(block, v, 6 - 2 * y)
}

/* Horizontal-up, as the 8x8 one on the left column l(0..3) extended with l(3). */
ZI void zi_4x4_hu(pixel *block)
{
    int l3 = ZI_ROW(block, 3)[-1];
    uint32_t left = (uint32_t)ZI_ROW(block, 0)[-1] | (uint32_t)ZI_ROW(block, 1)[-1] << 8 |
                    (uint32_t)ZI_ROW(block, 2)[-1] << 16 | (uint32_t)l3 << 24;
    __m128i l = _mm_or_si128(_mm_cvtsi32_si128((int)left), _mm_slli_si128(zi_splat(l3), 4));
    __m128i l1 = _mm_srli_si128(l, 1), l2 = _mm_srli_si128(l, 2);
    ZARN_ALIGNED(16) pixel v[16];
    _mm_store_si128((__m128i *)v, _mm_unpacklo_epi8(_mm_avg_epu8(l, l1), zi_avg3(l, l1, l2)));
    ZI_ROWS4(block, v, 2 * y)
}

/* ---- 8x8 edge filter --------------------------------------------------------------- */

/* The [1, 2, 1] filter of the neighbour line, absent samples replaced as the
 * portable filter does. The top row is filtered with the top-right part in one
 * 16-sample vector (an absent top-right taken as t[7] repeated, which filters to
 * t[7]); b_whole_top stores that part with every top request, else only with
 * ZARN_INTRA_EDGE_TOPRIGHT. */
ZI void zi_edge_filter(pixel *block, pixel *edge, int neighbours, int parts, int b_whole_top)
{
    const pixel *t = ZI_ROW(block, -1);
    const int c = t[-1];
    const int have_tl = neighbours & ZARN_INTRA_HAVE_TOPLEFT;
    if (parts & ZARN_INTRA_EDGE_LEFT) {
        /* the line l7 .. l0, c, t0 as edge[7 ..] would hold it unfiltered */
        uint64_t left = 0;
        for (int y = 0; y < 8; y++)
            left |= (uint64_t)ZI_ROW(block, y)[-1] << (8 * (7 - y));
        int l0 = ZI_ROW(block, 0)[-1], l7 = ZI_ROW(block, 7)[-1];
        __m128i mid = _mm_insert_epi16(_mm_cvtsi64_si128((long long)left), c | t[0] << 8, 4);
        __m128i prev = _mm_or_si128(_mm_slli_si128(mid, 1), _mm_cvtsi32_si128(l7));
        __m128i next = _mm_srli_si128(mid, 1);
        if (!have_tl) /* element 14 filters l1, l0, l0 */
            next = _mm_insert_epi16(next, ((_mm_extract_epi16(next, 3) & 0xff) | l0 << 8), 3);
        __m128i f = zi_avg3(prev, mid, next);
        _mm_storel_epi64((__m128i *)(edge + 8), _mm_srli_si128(f, 1));
        edge[7] = edge[6] = (pixel)_mm_cvtsi128_si32(f);
    }
    if (parts & ZARN_INTRA_EDGE_TOP) {
        __m128i top = zi_load16(t);
        if (!(neighbours & ZARN_INTRA_HAVE_TOPRIGHT))
            top = _mm_unpacklo_epi64(top, zi_splat(t[7]));
        __m128i prev = _mm_or_si128(_mm_slli_si128(top, 1), _mm_cvtsi32_si128(have_tl ? c : t[0]));
        __m128i next = _mm_or_si128(_mm_srli_si128(top, 1), _mm_slli_si128(_mm_srli_si128(top, 15), 15));
        __m128i f = zi_avg3(prev, top, next);
        if (b_whole_top || (parts & ZARN_INTRA_EDGE_TOPRIGHT)) {
            zi_store16(edge + 16, f);
            edge[32] = (pixel)(_mm_extract_epi16(f, 7) >> 8);
        } else {
            zi_store8(edge + 16, f);
        }
    }
}

/* ---- Member definitions ---------------------------------------------------------- */

#define ZI_DEF(name, body, l)                                                               \
    void zarn_intra_##name##_##l(pixel *block) { body(block); }
#define ZI_DEF8(name, l)                                                                    \
    void zarn_intra_8x8_##name##_##l(pixel *block, const pixel edge[36]) { zi_8x8_##name(block, edge); }
ZI void zi_chroma_8x8_v(pixel *b) { zi_chroma_v(b, 8); }
ZI void zi_chroma_8x16_v(pixel *b) { zi_chroma_v(b, 16); }
ZI void zi_chroma_8x8_h(pixel *b) { zi_chroma_h(b, 8); }
ZI void zi_chroma_8x16_h(pixel *b) { zi_chroma_h(b, 16); }
ZI void zi_chroma_8x8_dc(pixel *b) { zi_chroma_dc(b, 8); }
ZI void zi_chroma_8x16_dc(pixel *b) { zi_chroma_dc(b, 16); }
ZI void zi_chroma_8x8_dc_top(pixel *b) { zi_chroma_dc_top(b, 8); }
ZI void zi_chroma_8x16_dc_top(pixel *b) { zi_chroma_dc_top(b, 16); }
#define ZI_DEFN(name, l) ZI_DEF(name, zi_##name, l)
#define ZI_DEF_EDGE(l, whole_top)                                                          \
    void zarn_intra_8x8_edge_filter_##l(pixel *block, pixel edge[36], int neighbours, int parts) \
    {                                                                                      \
        zi_edge_filter(block, edge, neighbours, parts, whole_top);                         \
    }

#endif /* 8-bit samples */

#if ZARN_HIGH_BIT_DEPTH

/* ---- 16-bit samples ---------------------------------------------------------------- */
/* Eight samples per vector. The averages of the directional modes are computed
 * eight at a time from loads at shifted positions of the neighbour line, which
 * lies in memory already (the edge array) or is first copied into a small
 * array (4x4 blocks). */

ZI __m128i zi_load(const pixel *p) { return _mm_loadu_si128((const __m128i *)p); }
ZI void zi_store(pixel *p, __m128i v) { _mm_storeu_si128((__m128i *)p, v); }
ZI __m128i zi_load4(const pixel *p) { return _mm_loadl_epi64((const __m128i *)p); }
ZI void zi_store4(pixel *p, __m128i v) { _mm_storel_epi64((__m128i *)p, v); }
ZI __m128i zi_splat(int v) { return _mm_set1_epi16((short)v); }
ZI __m128i zi_avg3(__m128i a, __m128i b, __m128i c)
{
    __m128i h = _mm_sub_epi16(_mm_avg_epu16(a, c), _mm_and_si128(_mm_xor_si128(a, c), _mm_set1_epi16(1)));
    return _mm_avg_epu16(b, h);
}
/* f3 and f2 of a line in memory, eight from position k: the three-tap average
 * around p[k + j], the two-tap average of p[k + j] and p[k + j + 1]. */
ZI __m128i zi_f3(const pixel *p, int k) { return zi_avg3(zi_load(p + k - 1), zi_load(p + k), zi_load(p + k + 1)); }
ZI __m128i zi_f2(const pixel *p, int k) { return _mm_avg_epu16(zi_load(p + k), zi_load(p + k + 1)); }

ZI int zi_hsum(__m128i v) /* eight lanes of at most 2 x 1023 */
{
    v = _mm_madd_epi16(v, _mm_set1_epi16(1));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4e));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xb1));
    return _mm_cvtsi128_si32(v);
}

ZI void zi_fill(pixel *block, int w, int h, __m128i v)
{
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x += 8)
            zi_store(ZI_ROW(block, y) + x, v);
}

/* 16x16 */
ZI void zi_16x16_v(pixel *block)
{
    __m128i a = zi_load(ZI_ROW(block, -1)), b = zi_load(ZI_ROW(block, -1) + 8);
    for (int y = 0; y < 16; y++) {
        zi_store(ZI_ROW(block, y), a);
        zi_store(ZI_ROW(block, y) + 8, b);
    }
}
ZI void zi_16x16_h(pixel *block)
{
    for (int y = 0; y < 16; y++) {
        __m128i v = zi_splat(ZI_ROW(block, y)[-1]);
        zi_store(ZI_ROW(block, y), v);
        zi_store(ZI_ROW(block, y) + 8, v);
    }
}
ZI int zi_sum_top16(const pixel *block) { return zi_hsum(_mm_add_epi16(zi_load(ZI_ROW(block, -1)), zi_load(ZI_ROW(block, -1) + 8))); }
ZI void zi_16x16_dc(pixel *block) { zi_fill(block, 16, 16, zi_splat((zi_sum_top16(block) + zi_sum_left(block, 0, 16) + 16) >> 5)); }
ZI void zi_16x16_dc_top(pixel *block) { zi_fill(block, 16, 16, zi_splat((zi_sum_top16(block) + 8) >> 4)); }
ZI void zi_16x16_dc_left(pixel *block) { zi_fill(block, 16, 16, zi_splat((zi_sum_left(block, 0, 16) + 8) >> 4)); }

/* Plane fill clip((a + b (x - x0) + c (y - y0) + 16) >> 5): the two products
 * always fit 16 bits (at most 8 x 2877 or 4 x 5435 with 10-bit samples) and so
 * does a (at most 32736); adding them with signed saturation changes no result,
 * since a sum that saturates is already outside 0..MAX after the shift. */
ZI void zi_plane_fill(pixel *block, int w, int h, int a, int b, int c, int x0, int y0)
{
    const __m128i xs = _mm_set_epi16(7, 6, 5, 4, 3, 2, 1, 0);
    const __m128i av = zi_splat(a), cv = zi_splat(c), maxv = zi_splat(ZARN_PIXEL_MAX), zero = _mm_setzero_si128();
    __m128i bx0 = _mm_mullo_epi16(_mm_sub_epi16(xs, zi_splat(x0)), zi_splat(b));
    __m128i bx1 = _mm_mullo_epi16(_mm_sub_epi16(xs, zi_splat(x0 - 8)), zi_splat(b));
    __m128i base = zi_splat(c * -y0 + 16);
    for (int y = 0; y < h; y++) {
        __m128i v = _mm_srai_epi16(_mm_adds_epi16(_mm_adds_epi16(bx0, base), av), 5);
        zi_store(ZI_ROW(block, y), _mm_min_epi16(_mm_max_epi16(v, zero), maxv));
        if (w == 16) {
            v = _mm_srai_epi16(_mm_adds_epi16(_mm_adds_epi16(bx1, base), av), 5);
            zi_store(ZI_ROW(block, y) + 8, _mm_min_epi16(_mm_max_epi16(v, zero), maxv));
        }
        base = _mm_add_epi16(base, cv);
    }
}


ZI void zi_16x16_p(pixel *block)
{
    int H = zi_gradient_top_scalar(block, 8), V = zi_gradient_left(block, 8);
    int b = (5 * H + 32) >> 6, c = (5 * V + 32) >> 6;
    zi_plane_fill(block, 16, 16, 16 * (ZI_ROW(block, 15)[-1] + ZI_ROW(block, -1)[15]), b, c, 7, 7);
}
ZI void zi_chroma_8x8_p(pixel *block)
{
    int H = zi_gradient_top_scalar(block, 4), V = zi_gradient_left(block, 4);
    int b = (17 * H + 16) >> 5, c = (17 * V + 16) >> 5;
    zi_plane_fill(block, 8, 8, 16 * (ZI_ROW(block, 7)[-1] + ZI_ROW(block, -1)[7]), b, c, 3, 3);
}
ZI void zi_chroma_8x16_p(pixel *block)
{
    int H = zi_gradient_top_scalar(block, 4), V = zi_gradient_left(block, 8);
    int b = (17 * H + 16) >> 5, c = (5 * V + 32) >> 6;
    zi_plane_fill(block, 8, 16, 16 * (ZI_ROW(block, 15)[-1] + ZI_ROW(block, -1)[7]), b, c, 3, 7);
}

/* Chroma */
ZI void zi_chroma_h(pixel *block, int h)
{
    for (int y = 0; y < h; y++)
        zi_store(ZI_ROW(block, y), zi_splat(ZI_ROW(block, y)[-1]));
}
ZI __m128i zi_halves(int v0, int v1) { return _mm_unpacklo_epi64(zi_splat(v0), zi_splat(v1)); }
ZI void zi_chroma_dc(pixel *block, int h)
{
    const pixel *t = ZI_ROW(block, -1);
    int st0 = t[0] + t[1] + t[2] + t[3], st1 = t[4] + t[5] + t[6] + t[7];
    for (int k = 0; k < h / 4; k++) {
        int sl = zi_sum_left(block, 4 * k, 4);
        __m128i row = k ? zi_halves((sl + 2) >> 2, (st1 + sl + 4) >> 3) : zi_halves((st0 + sl + 4) >> 3, (st1 + 2) >> 2);
        for (int y = 4 * k; y < 4 * k + 4; y++)
            zi_store(ZI_ROW(block, y), row);
    }
}
ZI void zi_chroma_dc_top(pixel *block, int h)
{
    const pixel *t = ZI_ROW(block, -1);
    zi_fill(block, 8, h, zi_halves((t[0] + t[1] + t[2] + t[3] + 2) >> 2, (t[4] + t[5] + t[6] + t[7] + 2) >> 2));
}

/* 8x8 from the edge array: z[k] = edge[7 + k]. */
#define ZI_Z(edge) ((edge) + 7)
#define ZI_ROWS8(block, arr, off)                                                            \
    for (int y = 0; y < 8; y++)                                                              \
        zi_store(ZI_ROW(block, y), zi_load((arr) + (off)));

ZI void zi_8x8_v(pixel *block, const pixel *edge) { zi_fill(block, 8, 8, zi_load(edge + 16)); }
ZI void zi_8x8_h(pixel *block, const pixel *edge)
{
    for (int y = 0; y < 8; y++)
        zi_store(ZI_ROW(block, y), zi_splat(edge[14 - y]));
}
ZI void zi_8x8_dc(pixel *block, const pixel *edge)
{
    zi_fill(block, 8, 8, zi_splat((zi_hsum(_mm_add_epi16(zi_load(edge + 7), zi_load(edge + 16))) + 8) >> 4));
}
ZI void zi_8x8_dc_left(pixel *block, const pixel *edge) { zi_fill(block, 8, 8, zi_splat((zi_hsum(zi_load(edge + 7)) + 4) >> 3)); }
ZI void zi_8x8_dc_top(pixel *block, const pixel *edge) { zi_fill(block, 8, 8, zi_splat((zi_hsum(zi_load(edge + 16)) + 4) >> 3)); }

/* Diagonal down-left: f3(10 + x + y), with z[25] taken as z[24]. */
ZI void zi_8x8_ddl(pixel *block, const pixel *edge)
{
    const pixel *z = ZI_Z(edge);
    ZARN_ALIGNED(16) pixel f[16];
    zi_store(f, zi_f3(z, 10));
    __m128i next = _mm_insert_epi16(zi_load(z + 19), z[24], 6);
    zi_store(f + 8, zi_avg3(zi_load(z + 17), zi_load(z + 18), next));
    ZI_ROWS8(block, f, y)
}

/* Diagonal down-right: f3(8 + x - y) from f3(1 + j). */
ZI void zi_8x8_ddr(pixel *block, const pixel *edge)
{
    const pixel *z = ZI_Z(edge);
    ZARN_ALIGNED(16) pixel f[16];
    zi_store(f, zi_f3(z, 1));
    zi_store(f + 8, zi_f3(z, 9));
    ZI_ROWS8(block, f, 7 - y)
}

ZI void zi_8x8_vl(pixel *block, const pixel *edge)
{
    const pixel *z = ZI_Z(edge);
    ZARN_ALIGNED(16) pixel f2[16], f3[16];
    zi_store(f2, zi_f2(z, 9));
    zi_store(f2 + 8, zi_f2(z, 17));
    zi_store(f3, zi_f3(z, 10));
    zi_store(f3 + 8, zi_f3(z, 18));
    for (int y = 0; y < 8; y += 2) {
        zi_store(ZI_ROW(block, y), zi_load(f2 + y / 2));
        zi_store(ZI_ROW(block, y + 1), zi_load(f3 + y / 2));
    }
}

/* Vertical-right: as the 8-bit member, rows 2m from f3(1), f3(3), f3(5), f3(7),
 * f2(8 ..), rows 2m + 1 from f3(2), f3(4), f3(6), f3(8 ..); the arrays are
 * written with whole vectors only. */
ZI __m128i zi_gather4(__m128i v, int odd)
{
    if (odd) {
        v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xdd), 0xdd);
    } else {
        v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0x88), 0x88);
    }
    return _mm_shuffle_epi32(v, 0x08); /* lanes 0, 1 of each half: v0 v2 v4 v6 or v1 v3 v5 v7 */
}

ZI void zi_8x8_vr(pixel *block, const pixel *edge)
{
    const pixel *z = ZI_Z(edge);
    __m128i g0 = zi_f3(z, 1), g1 = zi_f3(z, 9), f2 = zi_f2(z, 8);
    ZARN_ALIGNED(16) pixel ev[16], od[16];
    zi_store(ev, _mm_unpacklo_epi64(zi_gather4(g0, 0), f2));
    zi_store(ev + 8, _mm_unpackhi_epi64(f2, f2));
    zi_store(od, _mm_unpacklo_epi64(zi_gather4(g0, 1), g1));
    zi_store(od + 8, _mm_unpackhi_epi64(g1, g1));
    for (int m = 0; m < 4; m++) {
        zi_store(ZI_ROW(block, 2 * m), zi_load(ev + 4 - m));
        zi_store(ZI_ROW(block, 2 * m + 1), zi_load(od + 3 - m));
    }
}

/* Horizontal-down: f2(0) f3(1) f2(1) ... f2(7) f3(8) f3(9) .. f3(14), row y from
 * 14 - 2y. */
ZI void zi_8x8_hd(pixel *block, const pixel *edge)
{
    const pixel *z = ZI_Z(edge);
    __m128i f2 = zi_f2(z, 0), g = zi_f3(z, 1);
    ZARN_ALIGNED(16) pixel v[24];
    zi_store(v, _mm_unpacklo_epi16(f2, g));
    zi_store(v + 8, _mm_unpackhi_epi16(f2, g));
    zi_store(v + 16, zi_f3(z, 9));
    ZI_ROWS8(block, v, 14 - 2 * y)
}

/* Horizontal-up from the left column l(0..7), extended with l(7). */
ZI void zi_8x8_hu(pixel *block, const pixel *edge)
{
    ZARN_ALIGNED(16) pixel l[16], v[24];
    __m128i r = zi_load(edge + 7); /* l(7) .. l(0) */
    r = _mm_shuffle_epi32(_mm_shufflehi_epi16(_mm_shufflelo_epi16(r, 0x1b), 0x1b), 0x4e);
    zi_store(l, r);
    zi_store(l + 8, zi_splat(edge[7]));
    __m128i a = zi_f2(l, 0), b = zi_f3(l, 1);
    zi_store(v, _mm_unpacklo_epi16(a, b));
    zi_store(v + 8, _mm_unpackhi_epi16(a, b));
    zi_store(v + 16, zi_splat(edge[7]));
    ZI_ROWS8(block, v, 2 * y)
}

/* 4x4: the averages stay in registers (a 4x4 block is too small to pay for a
 * trip through memory); vectors are shifted by whole samples. */
#define ZI_SR(v, n) _mm_srli_si128(v, 2 * (n))
#define ZI_SL(v, n) _mm_slli_si128(v, 2 * (n))

ZI void zi_4x4_dc(pixel *block)
{
    const pixel *t = ZI_ROW(block, -1);
    __m128i v = zi_splat((t[0] + t[1] + t[2] + t[3] + zi_sum_left(block, 0, 4) + 4) >> 3);
    for (int y = 0; y < 4; y++)
        zi_store4(ZI_ROW(block, y), v);
}

ZI void zi_rows4(pixel *block, __m128i r0, __m128i r1, __m128i r2, __m128i r3)
{
    zi_store4(ZI_ROW(block, 0), r0);
    zi_store4(ZI_ROW(block, 1), r1);
    zi_store4(ZI_ROW(block, 2), r2);
    zi_store4(ZI_ROW(block, 3), r3);
}

/* The top row t0..t7 shifted by one and two samples, t7 repeated behind it. */
ZI void zi_top_shifts(const pixel *block, __m128i *t, __m128i *t1, __m128i *t2)
{
    const pixel *top = ZI_ROW(block, -1);
    *t = zi_load(top);
    *t1 = _mm_insert_epi16(ZI_SR(*t, 1), top[7], 7);
    *t2 = _mm_insert_epi16(ZI_SR(*t1, 1), top[7], 7);
}

/* Diagonal down-left: f3(6 + j) = the three-tap average of t[j], t[j + 1],
 * t[j + 2], with t[8] taken as t[7]; row y from j = y. */
ZI void zi_4x4_ddl(pixel *block)
{
    __m128i t, t1, t2;
    zi_top_shifts(block, &t, &t1, &t2);
    __m128i f = zi_avg3(t, t1, t2);
    zi_rows4(block, f, ZI_SR(f, 1), ZI_SR(f, 2), ZI_SR(f, 3));
}

/* Vertical-left: rows f2(5 + j), f3(6 + j), then both one sample on. */
ZI void zi_4x4_vl(pixel *block)
{
    __m128i t, t1, t2;
    zi_top_shifts(block, &t, &t1, &t2);
    __m128i f2 = _mm_avg_epu16(t, t1), f3 = zi_avg3(t, t1, t2);
    zi_rows4(block, f2, f3, ZI_SR(f2, 1), ZI_SR(f3, 1));
}

/* The line z[0..9] of the left column, corner and top row: z[0..7] and the same
 * shifted by one and two samples. */
ZI void zi_line_shifts(const pixel *block, __m128i *z, __m128i *z1, __m128i *z2)
{
    __m128i t = zi_load(ZI_ROW(block, -1));
    __m128i left = _mm_set_epi16(0, 0, 0, ZI_ROW(block, -1)[-1], ZI_ROW(block, 0)[-1], ZI_ROW(block, 1)[-1],
                                 ZI_ROW(block, 2)[-1], ZI_ROW(block, 3)[-1]);
    *z = _mm_or_si128(left, ZI_SL(t, 5));
    __m128i hi = ZI_SR(t, 3); /* z[8 ..] */
    *z1 = _mm_or_si128(ZI_SR(*z, 1), ZI_SL(hi, 7));
    *z2 = _mm_or_si128(ZI_SR(*z, 2), ZI_SL(hi, 6));
}

/* Diagonal down-right: g = f3(1 + j), row y from j = 3 - y. */
ZI void zi_4x4_ddr(pixel *block)
{
    __m128i z, z1, z2;
    zi_line_shifts(block, &z, &z1, &z2);
    __m128i g = zi_avg3(z, z1, z2);
    zi_rows4(block, ZI_SR(g, 3), ZI_SR(g, 2), ZI_SR(g, 1), g);
}

/* Vertical-right: rows f2(4 ..), f3(4 ..), f3(3) f2(4 ..), f3(2) f3(4 ..). */
ZI void zi_4x4_vr(pixel *block)
{
    __m128i z, z1, z2;
    zi_line_shifts(block, &z, &z1, &z2);
    __m128i f2 = _mm_avg_epu16(z, z1), g = zi_avg3(z, z1, z2); /* f2(j), f3(1 + j) */
    __m128i r2 = _mm_insert_epi16(ZI_SR(f2, 3), _mm_extract_epi16(g, 2), 0);
    __m128i r3 = _mm_insert_epi16(ZI_SR(g, 2), _mm_extract_epi16(g, 1), 0);
    zi_rows4(block, ZI_SR(f2, 4), ZI_SR(g, 3), r2, r3);
}

/* Horizontal-down: f2(0) f3(1) f2(1) f3(2) f2(2) f3(3) f2(3) f3(4) f3(5) f3(6),
 * row y from 6 - 2y. */
ZI void zi_4x4_hd(pixel *block)
{
    __m128i z, z1, z2;
    zi_line_shifts(block, &z, &z1, &z2);
    __m128i g = zi_avg3(z, z1, z2);
    __m128i v = _mm_unpacklo_epi16(_mm_avg_epu16(z, z1), g);
    zi_rows4(block, _mm_or_si128(ZI_SR(v, 6), ZI_SL(ZI_SR(g, 4), 2)), ZI_SR(v, 4), ZI_SR(v, 2), v);
}

/* Horizontal-up from l0..l3, extended with l3: a(k), b(k) interleaved, row y
 * from 2y. */
ZI void zi_4x4_hu(pixel *block)
{
    int l3 = ZI_ROW(block, 3)[-1];
    __m128i l = _mm_set_epi16((short)l3, (short)l3, (short)l3, (short)l3, (short)l3, ZI_ROW(block, 2)[-1],
                              ZI_ROW(block, 1)[-1], ZI_ROW(block, 0)[-1]);
    __m128i l1 = _mm_insert_epi16(ZI_SR(l, 1), l3, 7), l2 = _mm_insert_epi16(ZI_SR(l1, 1), l3, 7);
    __m128i w = _mm_unpacklo_epi16(_mm_avg_epu16(l, l1), zi_avg3(l, l1, l2));
    zi_rows4(block, w, ZI_SR(w, 2), ZI_SR(w, 4), _mm_or_si128(ZI_SR(w, 6), ZI_SL(zi_splat(l3), 2)));
}

/* 8x8 edge filter: the filter of the portable kernel on two 8-sample vectors of
 * the top row and one of the left column. */
ZI void zi_edge_filter(pixel *block, pixel *edge, int neighbours, int parts)
{
    const pixel *t = ZI_ROW(block, -1);
    const int c = t[-1], have_tl = neighbours & ZARN_INTRA_HAVE_TOPLEFT;
    if (parts & ZARN_INTRA_EDGE_LEFT) {
        int l[8];
        for (int y = 0; y < 8; y++)
            l[y] = ZI_ROW(block, y)[-1];
        /* edge order: l7 .. l0 */
        __m128i mid = _mm_set_epi16((short)l[0], (short)l[1], (short)l[2], (short)l[3], (short)l[4], (short)l[5],
                                    (short)l[6], (short)l[7]);
        __m128i prev = _mm_insert_epi16(ZI_SL(mid, 1), l[7], 0);
        __m128i next = _mm_insert_epi16(ZI_SR(mid, 1), have_tl ? c : l[0], 7);
        zi_store(edge + 7, zi_avg3(prev, mid, next));
        edge[15] = (pixel)((l[0] + 2 * c + t[0] + 2) >> 2);
        edge[6] = edge[7];
    }
    if (parts & ZARN_INTRA_EDGE_TOP) {
        __m128i t0 = zi_load(t);
        __m128i t1 = neighbours & ZARN_INTRA_HAVE_TOPRIGHT ? zi_load(t + 8) : zi_splat(t[7]);
        __m128i prev = _mm_insert_epi16(ZI_SL(t0, 1), have_tl ? c : t[0], 0);
        __m128i next = _mm_or_si128(ZI_SR(t0, 1), ZI_SL(t1, 7));
        zi_store(edge + 16, zi_avg3(prev, t0, next));
        if (parts & ZARN_INTRA_EDGE_TOPRIGHT) {
            prev = _mm_or_si128(ZI_SL(t1, 1), ZI_SR(t0, 7));
            next = _mm_or_si128(ZI_SR(t1, 1), ZI_SL(ZI_SR(t1, 7), 7));
            __m128i f = zi_avg3(prev, t1, next);
            zi_store(edge + 24, f);
            edge[32] = (pixel)_mm_extract_epi16(f, 7);
        }
    }
}

/* ---- Member definitions (16-bit samples) ----------------------------------------- */

#define ZI_DEF(name, l)                                                                     \
    void zarn_intra_##name##_##l(pixel *block) { zi_##name(block); }
#define ZI_DEF8(name, l)                                                                    \
    void zarn_intra_8x8_##name##_##l(pixel *block, const pixel edge[36]) { zi_8x8_##name(block, edge); }
#define ZI_DEF_EDGE(l)                                                                      \
    void zarn_intra_8x8_edge_filter_##l(pixel *block, pixel edge[36], int neighbours, int parts) \
    {                                                                                       \
        zi_edge_filter(block, edge, neighbours, parts);                                     \
    }
ZI void zi_chroma_8x8_h(pixel *b) { zi_chroma_h(b, 8); }
ZI void zi_chroma_8x16_h(pixel *b) { zi_chroma_h(b, 16); }
ZI void zi_chroma_8x8_dc(pixel *b) { zi_chroma_dc(b, 8); }
ZI void zi_chroma_8x16_dc(pixel *b) { zi_chroma_dc(b, 16); }
ZI void zi_chroma_8x8_dc_top(pixel *b) { zi_chroma_dc_top(b, 8); }
ZI void zi_chroma_8x16_dc_top(pixel *b) { zi_chroma_dc_top(b, 16); }

#endif /* 16-bit samples */

#endif
