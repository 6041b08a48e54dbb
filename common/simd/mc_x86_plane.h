/*
 * mc_x86_plane.h: bodies of the whole-plane copies of the motion-compensation
 * table that rearrange samples (pair swapping, splitting and packed-pixel
 * splitting), for the picture import. Included after common/simd/mc_x86.h.
 * Plain and interleaving plane copies are left to the portable kernels: the
 * library copy and the compiler's vectorisation are as fast.
 *
 * Each row is done in whole vectors, the last of them ending on the row's last
 * sample (overlapping the one before: every output is a function of the source
 * alone), so a row never reads or writes a byte past its width; rows shorter
 * than a vector take the scalar form. Strides may be negative.
 */
#ifndef ZARN_MC_X86_PLANE_H
#define ZARN_MC_X86_PLANE_H

#include "common/simd/mc_x86.h"

/* Vector steps of a row: V(x) for x = 0, step, ..., and a last one at n - step. */
#define ZM_ROW_STEPS(n, step, V)                                                              \
    do {                                                                                      \
        intptr_t x_ = 0;                                                                      \
        for (; x_ + (step) <= (n); x_ += (step))                                              \
            V(x_);                                                                            \
        if (x_ < (n))                                                                         \
            V((n) - (step));                                                                  \
    } while (0)

/* ---- Pair swaps -------------------------------------------------------------------------------- */

ZMI __m128i zm_swap_pairs(__m128i v)
{
#if ZARN_HIGH_BIT_DEPTH
    /* 0xb1 picks words 1, 0, 3, 2 within four. The low and high halves need a shuffle each, and no
       pair straddles them, so two shuffles swap all four pairs. */
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xb1), 0xb1);
#else
    return _mm_shuffle_epi8(v, _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14));
#endif
}

/* The last vector step reads source bytes an earlier step has already handled, so dst and src must
   not overlap: in place, those pairs would be swapped twice and come out unchanged. */
ZMI void zm_swap_pairs_row(pixel *d, const pixel *s, int w)
{
    /* w pairs: 2w samples. */
    const intptr_t n = 2 * (intptr_t)w * (intptr_t)sizeof(pixel);
    /* Offsets are in bytes from here on, so one set of steps serves both sample sizes. A row and a
       vector both hold a whole number of pairs, so the overlapping last step also starts on a pair
       boundary: 10 pairs of 8-bit samples give n = 20 and steps at 0 and 4. */
    uint8_t *db = (uint8_t *)d;
    const uint8_t *sb = (const uint8_t *)s;
#if defined(__AVX2__)
    /* The test keeps the last step's offset n - 32 from going negative; rows of 16 to 31 bytes
       drop to the 16-byte steps below. */
    if (n >= 32) {
#if ZARN_HIGH_BIT_DEPTH
#define ZM_S32(x)                                                                             \
    _mm256_storeu_si256((__m256i *)(db + (x)),                                                \
                        _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(                         \
                                                   _mm256_loadu_si256((const __m256i *)(sb + (x))), 0xb1), 0xb1))
#else
/* The 256-bit byte shuffle indexes within each 128-bit lane, so the same 16-entry table is
   repeated in both lanes. */
#define ZM_S32(x)                                                                             \
    _mm256_storeu_si256((__m256i *)(db + (x)),                                                \
                        _mm256_shuffle_epi8(_mm256_loadu_si256((const __m256i *)(sb + (x))),   \
                                            _mm256_broadcastsi128_si256(_mm_setr_epi8(         \
                                                1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14))))
#endif
        ZM_ROW_STEPS(n, 32, ZM_S32);
#undef ZM_S32
        return;
    }
#endif
    if (n >= 16) {
#define ZM_S16(x) zm_st16(db + (x), zm_swap_pairs(zm_ld16(sb + (x))))
        ZM_ROW_STEPS(n, 16, ZM_S16);
#undef ZM_S16
        return;
    }
    /* Fewer than 16 bytes are left to this loop, and w = 0 writes nothing. Both samples are read
       before either is stored. */
    for (int x = 0; x < 2 * w; x += 2) {
        const pixel a = s[x], b = s[x + 1];
        d[x] = b;
        d[x + 1] = a;
    }
}

/* Strides count samples, not bytes, since they are added to pixel pointers. The product with y is
   formed in intptr_t, so a negative stride simply walks upwards from the given first row. */
#define ZM_DEF_SWAP_PAIRS(l)                                                                  \
    void zarn_copy_plane_swap_pairs_##l(pixel *dst, intptr_t dst_stride, pixel *src,          \
                                        intptr_t src_stride, int w, int h)                    \
    {                                                                                         \
        for (int y = 0; y < h; y++)                                                           \
            zm_swap_pairs_row(dst + y * dst_stride, src + y * src_stride, w);                 \
    }

/* ---- Split ---------------------------------------------------------------------------------------- */

/* Vector width in samples of the split steps. */
#if ZM_NARROW
#define ZM_IL_N (8 / (int)sizeof(pixel))
#else
/* One register of output per plane: 16 samples of 8 bits or 8 of 16 bits. A split step reads twice
   that many from the source. */
#define ZM_IL_N (16 / (int)sizeof(pixel))
#endif

/* ZM_IL_N samples of each plane from 2 ZM_IL_N interleaved ones. */
ZMI void zm_split_step(pixel *u, pixel *v, const pixel *s, intptr_t x)
{
#if ZARN_HIGH_BIT_DEPTH
    /* Each 32-bit lane holds one pair, the u sample in its low half. A pair (5, 9) is 0x00090005:
       the mask leaves 5, the shift by 16 leaves 9. The pack that follows saturates as signed, so
       samples are exact only up to 32767. */
    const __m128i m = _mm_set1_epi32(0xffff);
#if ZM_NARROW
    const __m128i a = zm_ld16(s + 2 * x);
    /* The second pack operand only fills the upper half of the result, which the 8-byte store
       drops. */
    zm_st8(u + x, _mm_packs_epi32(_mm_and_si128(a, m), a));
    zm_st8(v + x, _mm_packs_epi32(_mm_srli_epi32(a, 16), a));
#else
    /* The offset of 8 is in samples, 16 bytes here. a holds pairs 0 to 3 and b pairs 4 to 7, and
       the packs keep that order. */
    const __m128i a = zm_ld16(s + 2 * x), b = zm_ld16(s + 2 * x + 8);
    zm_st16(u + x, _mm_packs_epi32(_mm_and_si128(a, m), _mm_and_si128(b, m)));
    zm_st16(v + x, _mm_packs_epi32(_mm_srli_epi32(a, 16), _mm_srli_epi32(b, 16)));
#endif
#else
#if ZM_NARROW
    const __m128i a = zm_ld16(s + 2 * x), m = _mm_set1_epi16(0xff);
    /* Both operands are at most 255 per lane, so the unsigned saturation never changes a value.
       The u samples land in the low eight bytes and the v samples in the high eight, which the
       unpack below brings down for its store. */
    const __m128i p = _mm_packus_epi16(_mm_and_si128(a, m), _mm_srli_epi16(a, 8));
    zm_st8(u + x, p);
    zm_st8(v + x, _mm_unpackhi_epi64(p, p));
#elif defined(__SSSE3__)
    /* The table gathers the even bytes (u) in the low half and the odd bytes (v) in the high half
       of each load; the 64-bit unpacks then join the matching halves of a and b. */
    const __m128i k = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    const __m128i a = _mm_shuffle_epi8(zm_ld16(s + 2 * x), k);
    const __m128i b = _mm_shuffle_epi8(zm_ld16(s + 2 * x + 16), k);
    zm_st16(u + x, _mm_unpacklo_epi64(a, b));
    zm_st16(v + x, _mm_unpackhi_epi64(a, b));
#else
    /* Without a byte shuffle, masking and shifting 16-bit lanes separates the two samples, and the
       pack narrows them back to bytes. */
    const __m128i a = zm_ld16(s + 2 * x), b = zm_ld16(s + 2 * x + 16), m = _mm_set1_epi16(0xff);
    zm_st16(u + x, _mm_packus_epi16(_mm_and_si128(a, m), _mm_and_si128(b, m)));
    zm_st16(v + x, _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
#endif
#endif
}

#define ZM_SPLIT_STEP(x) zm_split_step(pu, pv, ps, (x))
/* Rows narrower than one step go sample by sample, because the last step would otherwise start
   before the row. With 16-sample steps, w = 20 runs x = 0 and x = 4, the second reading ps[8] to
   ps[39], exactly the end of the 40 interleaved samples. Neither output may overlap src, which the
   last step reads again. The step macro relies on the local names pu, pv and ps. */
#define ZM_DEF_SPLIT(l)                                                                       \
    void zarn_copy_plane_split_##l(pixel *u, intptr_t stride_u, pixel *v, intptr_t stride_v,  \
                                   pixel *src, intptr_t src_stride, int w, int h)             \
    {                                                                                         \
        for (int y = 0; y < h; y++) {                                                         \
            pixel *pu = u + y * stride_u, *pv = v + y * stride_v;                             \
            const pixel *ps = src + y * src_stride;                                           \
            if (w < ZM_IL_N) {                                                                \
                for (int x = 0; x < w; x++) {                                                 \
                    pu[x] = ps[2 * x];                                                        \
                    pv[x] = ps[2 * x + 1];                                                    \
                }                                                                             \
                continue;                                                                     \
            }                                                                                 \
            ZM_ROW_STEPS((intptr_t)w, ZM_IL_N, ZM_SPLIT_STEP);                                \
        }                                                                                     \
    }

/* ---- Packed pixels into three planes (8-bit samples) ------------------------------------------------ */

#if !ZARN_HIGH_BIT_DEPTH
/* 16 pixels of 4 bytes: the first three bytes of each. */
ZMI void zm_rgb4_step(pixel *a, pixel *b, pixel *c, const pixel *s, intptr_t x)
{
    const pixel *p = s + 4 * x;
    const __m128i m = _mm_set1_epi32(0xff);
    __m128i q[4];
    for (int i = 0; i < 4; i++)
        q[i] = zm_ld16(p + 16 * i);
    /* Byte k of each pixel is shifted to the bottom of its 32-bit lane and masked. For a pixel 10,
       20, 30, 40 the lane is 0x281e140a, and k = 1 gives 0x14 = 20. The fourth byte is never
       output. */
    for (int k = 0; k < 3; k++) {
        __m128i r[4];
        for (int i = 0; i < 4; i++)
            r[i] = _mm_and_si128(_mm_srli_epi32(q[i], 8 * k), m);
        /* Two packs narrow 32 bits to 16 and then to 8, keeping pixel order; values of at most 255
           pass both saturations unchanged. */
        const __m128i out = _mm_packus_epi16(_mm_packs_epi32(r[0], r[1]), _mm_packs_epi32(r[2], r[3]));
        zm_st16((k == 0 ? a : k == 1 ? b : c) + x, out);
    }
}

#if defined(__SSSE3__)
/* 16 pixels of 3 bytes (48 bytes in three loads), each plane gathered by
 * byte shuffles of the three loads. */
ZMI void zm_rgb3_step(pixel *a, pixel *b, pixel *c, const pixel *s, intptr_t x)
{
    const pixel *p = s + 3 * x;
    /* Pixels straddle the loads: pixel 5 starts at byte 15, so its first byte is in l0 and its
       other two in l1. */
    const __m128i l0 = zm_ld16(p), l1 = zm_ld16(p + 16), l2 = zm_ld16(p + 32);
    /* An index with the top bit set yields zero, so each output byte comes from exactly one load
       and the ORs merge them. Plane a needs bytes 3i: six lie in l0, five in l1 (byte 18 is index
       2 there) and five in l2 (byte 33 is index 1). */
    const __m128i a0 = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128);
    const __m128i a1 = _mm_setr_epi8(-128, -128, -128, -128, -128, -128, 2, 5, 8, 11, 14, -128, -128, -128, -128, -128);
    const __m128i a2 = _mm_setr_epi8(-128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, 1, 4, 7, 10, 13);
    const __m128i b0 = _mm_setr_epi8(1, 4, 7, 10, 13, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128);
    const __m128i b1 = _mm_setr_epi8(-128, -128, -128, -128, -128, 0, 3, 6, 9, 12, 15, -128, -128, -128, -128, -128);
    const __m128i b2 = _mm_setr_epi8(-128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, 2, 5, 8, 11, 14);
    const __m128i c0 = _mm_setr_epi8(2, 5, 8, 11, 14, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128);
    const __m128i c1 = _mm_setr_epi8(-128, -128, -128, -128, -128, 1, 4, 7, 10, 13, -128, -128, -128, -128, -128, -128);
    const __m128i c2 = _mm_setr_epi8(-128, -128, -128, -128, -128, -128, -128, -128, -128, -128, 0, 3, 6, 9, 12, 15);
    zm_st16(a + x, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(l0, a0), _mm_shuffle_epi8(l1, a1)),
                                _mm_shuffle_epi8(l2, a2)));
    zm_st16(b + x, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(l0, b0), _mm_shuffle_epi8(l1, b1)),
                                _mm_shuffle_epi8(l2, b2)));
    zm_st16(c + x, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(l0, c0), _mm_shuffle_epi8(l1, c1)),
                                _mm_shuffle_epi8(l2, c2)));
}
#define ZM_HAVE_RGB3 1
#else
/* Without the byte shuffle, 3-byte pixels take the scalar loop of zm_split_rgb_row at every width. */
#define ZM_HAVE_RGB3 0
#endif

#define ZM_RGB4_STEP(x) zm_rgb4_step(pa, pb, pc, ps, (x))
#define ZM_RGB3_STEP(x) zm_rgb3_step(pa, pb, pc, ps, (x))
ZMI void zm_split_rgb_row(pixel *pa, pixel *pb, pixel *pc, const pixel *ps, int pixel_bytes, int w)
{
    if (w >= 16 && pixel_bytes == 4) {
        /* Steps count pixels, not bytes: w = 20 runs at 0 and 4, the last reading bytes 16 to 79
           of the 80 in the row. */
        ZM_ROW_STEPS((intptr_t)w, 16, ZM_RGB4_STEP);
        return;
    }
#if ZM_HAVE_RGB3
    if (w >= 16 && pixel_bytes == 3) {
        ZM_ROW_STEPS((intptr_t)w, 16, ZM_RGB3_STEP);
        return;
    }
#endif
    /* This loop takes short rows and pixel sizes without a vector step. It reads three bytes per
       pixel, so pixel_bytes must be at least 3. */
    const pixel *p = ps;
    for (int x = 0; x < w; x++, p += pixel_bytes) {
        pa[x] = p[0];
        pb[x] = p[1];
        pc[x] = p[2];
    }
}

#define ZM_DEF_SPLIT_RGB(l)                                                                   \
    void zarn_copy_plane_split_rgb_##l(pixel *a, intptr_t stride_a, pixel *b, intptr_t stride_b, \
                                       pixel *c, intptr_t stride_c, pixel *src,              \
                                       intptr_t src_stride, int pixel_bytes, int w, int h)    \
    {                                                                                         \
        for (int y = 0; y < h; y++)                                                           \
            zm_split_rgb_row(a + y * stride_a, b + y * stride_b, c + y * stride_c,            \
                             src + y * src_stride, pixel_bytes, w);                           \
    }
#endif

#endif
