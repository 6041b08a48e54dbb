/*
 * mc_x86.h: the bodies of the motion-compensation members, static inline so
 * that every level file compiles its own copy with its own instruction-set
 * flags (see common/simd/simd_members.h). A level file sets ZM_NARROW to 1
 * before it includes this header when its members work on pieces of at most
 * 64 bits (the MMX and MMX2 levels, written with SSE2 operations on XMM
 * registers); the 256-bit paths exist where the file is compiled for AVX2.
 *
 * Every body writes exactly the samples the portable kernel writes and gives
 * exactly its values: tails are done by one more vector that ends on the last
 * sample (overlapping samples already written with the same values), or by the
 * scalar form when the row is shorter than a vector.
 */
#ifndef ZARN_MC_X86_H
#define ZARN_MC_X86_H

#include "common/simd/mc_simd.h"

#include <immintrin.h>

#ifndef ZM_NARROW
#define ZM_NARROW 0
#endif

#define ZMI static inline __attribute__((always_inline))

typedef uint16_t zm_u16_unaligned __attribute__((may_alias, aligned(1)));

ZMI __m128i zm_ld16(const void *p) { return _mm_loadu_si128((const __m128i *)p); }
ZMI __m128i zm_ld8(const void *p) { return _mm_loadl_epi64((const __m128i *)p); }
ZMI __m128i zm_ld4(const void *p) { return _mm_loadu_si32(p); }
ZMI void zm_st16(void *p, __m128i v) { _mm_storeu_si128((__m128i *)p, v); }
ZMI void zm_st8(void *p, __m128i v) { _mm_storel_epi64((__m128i *)p, v); }
ZMI void zm_st4(void *p, __m128i v) { _mm_storeu_si32(p, v); }
ZMI void zm_st2(void *p, int v) { *(zm_u16_unaligned *)p = (uint16_t)v; }

#if ZARN_HIGH_BIT_DEPTH
#define ZM_AVG128 _mm_avg_epu16
#define ZM_AVG256 _mm256_avg_epu16
#else
#define ZM_AVG128 _mm_avg_epu8
#define ZM_AVG256 _mm256_avg_epu8
#endif

/* 16-bit lanes to samples with the portable clip to 0..PIXEL_MAX. */
ZMI __m128i zm_clip16(__m128i v)
{
    return _mm_min_epi16(_mm_max_epi16(v, _mm_setzero_si128()), _mm_set1_epi16(ZARN_PIXEL_MAX));
}

/* ---- Row spans: rounded mean of two rows, and copies ------------------------------ */

/* n bytes of dst = (a + b + 1) >> 1 per sample; n is a multiple of 4 and, after
 * inlining with a constant n, the loops unroll into straight loads and stores. */
ZMI void zm_avg_span(uint8_t *d, const uint8_t *a, const uint8_t *b, int n)
{
#ifdef __AVX2__
    for (; n >= 32; n -= 32, d += 32, a += 32, b += 32)
        _mm256_storeu_si256((__m256i *)d, ZM_AVG256(_mm256_loadu_si256((const __m256i *)a),
                                                    _mm256_loadu_si256((const __m256i *)b)));
#endif
#if !ZM_NARROW
    for (; n >= 16; n -= 16, d += 16, a += 16, b += 16)
        zm_st16(d, ZM_AVG128(zm_ld16(a), zm_ld16(b)));
#endif
    for (; n >= 8; n -= 8, d += 8, a += 8, b += 8)
        zm_st8(d, ZM_AVG128(zm_ld8(a), zm_ld8(b)));
    if (n >= 4)
        zm_st4(d, ZM_AVG128(zm_ld4(a), zm_ld4(b)));
}

ZMI void zm_copy_span(uint8_t *d, const uint8_t *s, int n)
{
#ifdef __AVX2__
    for (; n >= 32; n -= 32, d += 32, s += 32)
        _mm256_storeu_si256((__m256i *)d, _mm256_loadu_si256((const __m256i *)s));
#endif
#if !ZM_NARROW
    for (; n >= 16; n -= 16, d += 16, s += 16)
        zm_st16(d, zm_ld16(s));
#endif
    for (; n >= 8; n -= 8, d += 8, s += 8)
        zm_st8(d, zm_ld8(s));
    if (n >= 4)
        zm_st4(d, zm_ld4(s));
}

#define ZM_AVG_ROWS_CASE(W)                                                                  \
    case W:                                                                                  \
        for (int y = 0; y < height; y++)                                                     \
            zm_avg_span((uint8_t *)(dst + y * dst_stride), (const uint8_t *)(a + y * stride_a), \
                        (const uint8_t *)(b + y * stride_b), W * (int)sizeof(pixel));       \
        break;

/* Rounded means of two blocks: the avg2 rows of the luma glue (both sources
 * on one stride) and the plain bi-prediction average. */
ZMI void zm_avg_rows(pixel *dst, intptr_t dst_stride, const pixel *a, intptr_t stride_a,
                     const pixel *b, intptr_t stride_b, int width, int height)
{
    switch (width) {
        ZM_AVG_ROWS_CASE(4)
        ZM_AVG_ROWS_CASE(8)
        ZM_AVG_ROWS_CASE(12)
        ZM_AVG_ROWS_CASE(16)
        ZM_AVG_ROWS_CASE(20)
    }
}

ZMI void zm_avg2(pixel *dst, intptr_t dst_stride, const pixel *a, intptr_t stride, const pixel *b,
                 int width, int height)
{
    zm_avg_rows(dst, dst_stride, a, stride, b, stride, width, height);
}

#include "common/simd/mc_avg2_x86.h"

#define ZM_COPY_CASE(W)                                                                     \
    case W:                                                                                 \
        for (int y = 0; y < height; y++)                                                    \
            zm_copy_span((uint8_t *)(dst + y * dst_stride),                                 \
                         (const uint8_t *)(src + y * src_stride), W * (int)sizeof(pixel));  \
        break;

ZMI void zm_copy_rows(pixel *dst, intptr_t dst_stride, const pixel *src, intptr_t src_stride,
                      int width, int height)
{
    switch (width) {
        ZM_COPY_CASE(4)
        ZM_COPY_CASE(8)
        ZM_COPY_CASE(16)
    }
}

/* ---- Quarter-sample luma glue --------------------------------------------------------- */

static const uint8_t zm_qpel_first[16] = {0, 1, 1, 1, 0, 1, 1, 1, 2, 3, 3, 3, 0, 1, 1, 1};
static const uint8_t zm_qpel_second[16] = {0, 0, 1, 0, 2, 2, 3, 2, 2, 2, 3, 2, 2, 2, 3, 2};

/* Returns the prediction: dst, or (with b_reference, when neither averaging nor
 * weighting is needed) a pointer into the reference with *dst_stride updated. */
ZMI pixel *zm_luma(pixel *dst, intptr_t *dst_stride, pixel *planes[4], intptr_t src_stride,
                   int mvx, int mvy, int width, int height, const zarn_weight *w, int b_reference,
                   int avg2_table)
{
    const int q = ((mvy & 3) << 2) + (mvx & 3);
    const intptr_t offset = (intptr_t)(mvy >> 2) * src_stride + (mvx >> 2);
    pixel *s1 = planes[zm_qpel_first[q]] + offset + ((mvy & 3) == 3) * src_stride;
    const intptr_t ds = *dst_stride;
    if (q & 5) {
        const pixel *s2 = planes[zm_qpel_second[q]] + offset + ((mvx & 3) == 3);
        za_avg2(avg2_table, dst, ds, s1, src_stride, s2, width, height);
        if (w->weight_fn)
            w->weight_fn[width >> 2](dst, ds, dst, ds, w, height);
        return dst;
    }
    if (w->weight_fn) {
        w->weight_fn[width >> 2](dst, ds, s1, src_stride, w, height);
        return dst;
    }
    if (b_reference) {
        *dst_stride = src_stride;
        return s1;
    }
    zm_copy_rows(dst, ds, s1, src_stride, width, height);
    return dst;
}

/* The glue members of one level and avg2 table (ZA_..., see mc_avg2_x86.h). */
#define ZM_DEF_LUMA_TABLE(l, table)                                                         \
    void zarn_luma_predict_##l(pixel *dst, intptr_t dst_stride, pixel *planes[4],           \
                               intptr_t src_stride, int mvx, int mvy, int width, int height, \
                               const zarn_weight *w)                                        \
    {                                                                                       \
        zm_luma(dst, &dst_stride, planes, src_stride, mvx, mvy, width, height, w, 0, table); \
    }
#define ZM_DEF_LUMA_REF_TABLE(l, table)                                                     \
    pixel *zarn_luma_reference_##l(pixel *dst, intptr_t *dst_stride, pixel *planes[4],      \
                                   intptr_t src_stride, int mvx, int mvy, int width,        \
                                   int height, const zarn_weight *w)                        \
    {                                                                                       \
        return zm_luma(dst, dst_stride, planes, src_stride, mvx, mvy, width, height, w, 1,  \
                       table);                                                              \
    }
#define ZM_DEF_LUMA(l) ZM_DEF_LUMA_TABLE(l, ZA_PLAIN)
#define ZM_DEF_LUMA_REF(l) ZM_DEF_LUMA_REF_TABLE(l, ZA_PLAIN)

/* ---- Eighth-sample chroma -------------------------------------------------------------- */

ZMI void zm_chroma_scalar(pixel *dst_u, pixel *dst_v, intptr_t dst_stride, const pixel *src,
                          intptr_t src_stride, int ca, int cb, int cc, int cd, int width,
                          int y0, int height)
{
    for (int y = y0; y < height; y++) {
        const pixel *s = src + y * src_stride, *t = s + src_stride;
        for (int x = 0; x < width; x++) {
            dst_u[y * dst_stride + x] = (pixel)((ca * s[2 * x] + cb * s[2 * x + 2] + cc * t[2 * x] +
                                                 cd * t[2 * x + 2] + 32) >> 6);
            dst_v[y * dst_stride + x] = (pixel)((ca * s[2 * x + 1] + cb * s[2 * x + 3] +
                                                 cc * t[2 * x + 1] + cd * t[2 * x + 3] + 32) >> 6);
        }
    }
}

#if !ZARN_HIGH_BIT_DEPTH

/* Sixteen interleaved outputs (u0 v0 u1 v1 ...) of eight 16-bit lanes each: the
 * weighted sum of s, s + 2 (next pair), t, t + 2, as words. All products and
 * sums stay below 64 x 255 + 32. */
#if defined(__SSSE3__)
/* pmaddubsw on (s[i], s[i+2]) byte pairs with the (A, B) and (C, D) weights. */
ZMI __m128i zm_chroma_words(__m128i s, __m128i s2, __m128i t, __m128i t2, __m128i ab, __m128i cd)
{
    const __m128i r = _mm_add_epi16(_mm_maddubs_epi16(_mm_unpacklo_epi8(s, s2), ab),
                                    _mm_maddubs_epi16(_mm_unpacklo_epi8(t, t2), cd));
    return _mm_srli_epi16(_mm_add_epi16(r, _mm_set1_epi16(32)), 6);
}
#else
ZMI __m128i zm_chroma_words(__m128i s, __m128i s2, __m128i t, __m128i t2, __m128i ab, __m128i cd)
{
    /* ab and cd hold A, B, C, D as words in lanes 0..3 broadcast below. */
    const __m128i z = _mm_setzero_si128();
    const __m128i A = _mm_shuffle_epi32(ab, 0x00), B = _mm_shuffle_epi32(ab, 0x55);
    const __m128i C = _mm_shuffle_epi32(cd, 0x00), D = _mm_shuffle_epi32(cd, 0x55);
    __m128i r = _mm_mullo_epi16(_mm_unpacklo_epi8(s, z), A);
    r = _mm_add_epi16(r, _mm_mullo_epi16(_mm_unpacklo_epi8(s2, z), B));
    r = _mm_add_epi16(r, _mm_mullo_epi16(_mm_unpacklo_epi8(t, z), C));
    r = _mm_add_epi16(r, _mm_mullo_epi16(_mm_unpacklo_epi8(t2, z), D));
    return _mm_srli_epi16(_mm_add_epi16(r, _mm_set1_epi16(32)), 6);
}
#endif

/* Bytes u0 v0 u1 v1 ... of 16 packed outputs into u in the low and v in the
 * high 8 bytes. */
ZMI __m128i zm_chroma_split(__m128i p)
{
#if defined(__SSSE3__)
    return _mm_shuffle_epi8(p, _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15));
#else
    const __m128i m = _mm_set1_epi16(0xff);
    const __m128i u = _mm_packus_epi16(_mm_and_si128(p, m), _mm_setzero_si128());
    const __m128i v = _mm_packus_epi16(_mm_srli_epi16(p, 8), _mm_setzero_si128());
    return _mm_unpacklo_epi64(u, v);
#endif
}

ZMI void zm_chroma(pixel *dst_u, pixel *dst_v, intptr_t dst_stride, pixel *src,
                   intptr_t src_stride, int mvx, int mvy, int width, int height)
{
    const int dx = mvx & 7, dy = mvy & 7;
    const int ca = (8 - dx) * (8 - dy), cb = dx * (8 - dy), cc = (8 - dx) * dy, cd = dx * dy;
    src += (intptr_t)(mvy >> 3) * src_stride + (intptr_t)(mvx >> 3) * 2;
#if defined(__SSSE3__)
    const __m128i ab = _mm_set1_epi16((int16_t)(ca | cb << 8));
    const __m128i cdw = _mm_set1_epi16((int16_t)(cc | cd << 8));
#else
    const __m128i ab = _mm_setr_epi16((int16_t)ca, (int16_t)ca, (int16_t)cb, (int16_t)cb, 0, 0, 0, 0);
    const __m128i cdw = _mm_setr_epi16((int16_t)cc, (int16_t)cc, (int16_t)cd, (int16_t)cd, 0, 0, 0, 0);
#endif
    const intptr_t ss = src_stride;
    int y = 0;
    if (width == 8 && !ZM_NARROW) {
#if defined(__AVX2__)
        /* Two rows per step: the lanes hold rows y and y + 1. */
        const __m256i ab2 = _mm256_set1_epi16((int16_t)(ca | cb << 8));
        const __m256i cd2 = _mm256_set1_epi16((int16_t)(cc | cd << 8));
        const __m256i split = _mm256_broadcastsi128_si256(
            _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15));
        __m128i r0 = zm_ld16(src), r0b = zm_ld16(src + 2);
        for (; y + 2 <= height; y += 2) {
            const pixel *s = src + y * ss;
            const __m128i r1 = zm_ld16(s + ss), r1b = zm_ld16(s + ss + 2);
            const __m128i r2 = zm_ld16(s + 2 * ss), r2b = zm_ld16(s + 2 * ss + 2);
            const __m256i S = _mm256_inserti128_si256(_mm256_castsi128_si256(r0), r1, 1);
            const __m256i S2 = _mm256_inserti128_si256(_mm256_castsi128_si256(r0b), r1b, 1);
            const __m256i T = _mm256_inserti128_si256(_mm256_castsi128_si256(r1), r2, 1);
            const __m256i T2 = _mm256_inserti128_si256(_mm256_castsi128_si256(r1b), r2b, 1);
            const __m256i rnd = _mm256_set1_epi16(32);
            __m256i lo = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpacklo_epi8(S, S2), ab2),
                                          _mm256_maddubs_epi16(_mm256_unpacklo_epi8(T, T2), cd2));
            __m256i hi = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpackhi_epi8(S, S2), ab2),
                                          _mm256_maddubs_epi16(_mm256_unpackhi_epi8(T, T2), cd2));
            lo = _mm256_srli_epi16(_mm256_add_epi16(lo, rnd), 6);
            hi = _mm256_srli_epi16(_mm256_add_epi16(hi, rnd), 6);
            const __m256i p = _mm256_shuffle_epi8(_mm256_packus_epi16(lo, hi), split);
            const __m128i p0 = _mm256_castsi256_si128(p), p1 = _mm256_extracti128_si256(p, 1);
            zm_st8(dst_u + y * dst_stride, p0);
            zm_st8(dst_v + y * dst_stride, _mm_unpackhi_epi64(p0, p0));
            zm_st8(dst_u + (y + 1) * dst_stride, p1);
            zm_st8(dst_v + (y + 1) * dst_stride, _mm_unpackhi_epi64(p1, p1));
            r0 = r2;
            r0b = r2b;
        }
#else
        for (; y < height; y++) {
            const pixel *s = src + y * ss;
            const __m128i s0 = zm_ld16(s), s2 = zm_ld16(s + 2);
            const __m128i t0 = zm_ld16(s + ss), t2 = zm_ld16(s + ss + 2);
            const __m128i lo = zm_chroma_words(s0, s2, t0, t2, ab, cdw);
            const __m128i hi = zm_chroma_words(_mm_unpackhi_epi64(s0, s0), _mm_unpackhi_epi64(s2, s2),
                                               _mm_unpackhi_epi64(t0, t0), _mm_unpackhi_epi64(t2, t2),
                                               ab, cdw);
            const __m128i p = zm_chroma_split(_mm_packus_epi16(lo, hi));
            zm_st8(dst_u + y * dst_stride, p);
            zm_st8(dst_v + y * dst_stride, _mm_unpackhi_epi64(p, p));
        }
#endif
    } else if (width == 4 || width == 8) {
        /* Rows of 4 pairs (8 bytes): two rows per step, or one half-row at a
         * time for width 8 on the narrow levels. */
        for (int x = 0; x < width; x += 4) {
            const pixel *col = src + 2 * x;
            for (y = 0; y + 2 <= height; y += 2) {
                const pixel *s = col + y * ss;
                const __m128i r0 = zm_ld8(s), r0b = zm_ld8(s + 2);
                const __m128i r1 = zm_ld8(s + ss), r1b = zm_ld8(s + ss + 2);
                const __m128i r2 = zm_ld8(s + 2 * ss), r2b = zm_ld8(s + 2 * ss + 2);
                const __m128i a = zm_chroma_words(r0, r0b, r1, r1b, ab, cdw);
                const __m128i b = zm_chroma_words(r1, r1b, r2, r2b, ab, cdw);
                /* a: u0 v0 .. u3 v3 of row y, b: of row y + 1. */
                const __m128i p = zm_chroma_split(_mm_packus_epi16(a, b));
                /* p: u row y, u row y+1, v row y, v row y+1 (4 bytes each). */
                zm_st4(dst_u + y * dst_stride + x, p);
                zm_st4(dst_u + (y + 1) * dst_stride + x, _mm_srli_si128(p, 4));
                zm_st4(dst_v + y * dst_stride + x, _mm_srli_si128(p, 8));
                zm_st4(dst_v + (y + 1) * dst_stride + x, _mm_srli_si128(p, 12));
            }
        }
    } else if (width == 2) {
        for (; y + 2 <= height; y += 2) {
            const pixel *s = src + y * ss;
            const __m128i r0 = _mm_unpacklo_epi32(zm_ld4(s), zm_ld4(s + ss));
            const __m128i r0b = _mm_unpacklo_epi32(zm_ld4(s + 2), zm_ld4(s + ss + 2));
            const __m128i r1 = _mm_unpacklo_epi32(zm_ld4(s + ss), zm_ld4(s + 2 * ss));
            const __m128i r1b = _mm_unpacklo_epi32(zm_ld4(s + ss + 2), zm_ld4(s + 2 * ss + 2));
            /* Lanes 0..3: row y (u0 v0 u1 v1), 4..7: row y + 1. */
            const __m128i a = zm_chroma_words(r0, r0b, r1, r1b, ab, cdw);
            const int p = _mm_cvtsi128_si32(zm_chroma_split(_mm_packus_epi16(a, a)));
            const int q = _mm_cvtsi128_si32(_mm_srli_si128(zm_chroma_split(_mm_packus_epi16(a, a)), 8));
            /* p: u row y, u row y+1 (2 bytes each); q: v likewise. */
            zm_st2(dst_u + y * dst_stride, p);
            zm_st2(dst_u + (y + 1) * dst_stride, p >> 16);
            zm_st2(dst_v + y * dst_stride, q);
            zm_st2(dst_v + (y + 1) * dst_stride, q >> 16);
        }
    }
    /* Rows the vector paths left: an odd last row, or every row of a width
     * they do not handle. */
    zm_chroma_scalar(dst_u, dst_v, dst_stride, src, src_stride, ca, cb, cc, cd, width, y, height);
}

#else /* 16-bit samples */

/* Eight outputs (u0 v0 .. u3 v3) from 16-bit lanes. The sum is below 65536 for
 * every depth up to 10 bits, so wrapping 16-bit adds and a logical shift are
 * exact. */
ZMI __m128i zm_chroma_words16(const pixel *s, const pixel *t, __m128i A, __m128i B, __m128i C,
                              __m128i D)
{
    const __m128i s0 = zm_ld16(s), s2 = zm_ld16(s + 2), t0 = zm_ld16(t), t2 = zm_ld16(t + 2);
    __m128i r = _mm_add_epi16(_mm_mullo_epi16(s0, A), _mm_mullo_epi16(s2, B));
    r = _mm_add_epi16(r, _mm_add_epi16(_mm_mullo_epi16(t0, C), _mm_mullo_epi16(t2, D)));
    return _mm_srli_epi16(_mm_add_epi16(r, _mm_set1_epi16(32)), 6);
}

ZMI void zm_chroma(pixel *dst_u, pixel *dst_v, intptr_t dst_stride, pixel *src,
                   intptr_t src_stride, int mvx, int mvy, int width, int height)
{
    const int dx = mvx & 7, dy = mvy & 7;
    const int ca = (8 - dx) * (8 - dy), cb = dx * (8 - dy), cc = (8 - dx) * dy, cd = dx * dy;
    src += (intptr_t)(mvy >> 3) * src_stride + (intptr_t)(mvx >> 3) * 2;
    const __m128i A = _mm_set1_epi16((int16_t)ca), B = _mm_set1_epi16((int16_t)cb);
    const __m128i C = _mm_set1_epi16((int16_t)cc), D = _mm_set1_epi16((int16_t)cd);
    const __m128i lo16 = _mm_set1_epi32(0xffff);
    if (width == 2) {
        zm_chroma_scalar(dst_u, dst_v, dst_stride, src, src_stride, ca, cb, cc, cd, 2, 0, height);
        return;
    }
    for (int y = 0; y < height; y++) {
        const pixel *s = src + y * src_stride, *t = s + src_stride;
        for (int x = 0; x < width; x += 4 + 4 * !ZM_NARROW) {
            if (ZM_NARROW || width == 4) {
                /* Two outputs of each plane per 8 bytes. */
                const __m128i w0 = zm_chroma_words16(s + 2 * x, t + 2 * x, A, B, C, D);
                const __m128i u = _mm_packs_epi32(_mm_and_si128(w0, lo16), _mm_setzero_si128());
                const __m128i v = _mm_packs_epi32(_mm_srli_epi32(w0, 16), _mm_setzero_si128());
                zm_st8(dst_u + y * dst_stride + x, u);
                zm_st8(dst_v + y * dst_stride + x, v);
            } else {
                const __m128i w0 = zm_chroma_words16(s + 2 * x, t + 2 * x, A, B, C, D);
                const __m128i w1 = zm_chroma_words16(s + 2 * x + 8, t + 2 * x + 8, A, B, C, D);
                const __m128i u = _mm_packs_epi32(_mm_and_si128(w0, lo16), _mm_and_si128(w1, lo16));
                const __m128i v = _mm_packs_epi32(_mm_srli_epi32(w0, 16), _mm_srli_epi32(w1, 16));
                zm_st16(dst_u + y * dst_stride + x, u);
                zm_st16(dst_v + y * dst_stride + x, v);
            }
        }
    }
}

#endif

#define ZM_DEF_CHROMA(name)                                                                  \
    void zarn_##name(pixel *dst_u, pixel *dst_v, intptr_t dst_stride, pixel *src,            \
                     intptr_t src_stride, int mvx, int mvy, int width, int height)           \
    {                                                                                        \
        zm_chroma(dst_u, dst_v, dst_stride, src, src_stride, mvx, mvy, width, height);       \
    }

/* ---- Vectors of 16-bit lanes for the half-pel filter ------------------------------------ */

#if defined(__AVX2__)
typedef __m256i zv;
#define ZV_N 16
#define zv_add _mm256_add_epi16
#define zv_sub _mm256_sub_epi16
#define zv_mullo _mm256_mullo_epi16
#define zv_set1 _mm256_set1_epi16
#define zv_set1_32 _mm256_set1_epi32
#define zv_srai _mm256_srai_epi16
#define zv_srli _mm256_srli_epi16
#define zv_madd _mm256_madd_epi16
#define zv_add32 _mm256_add_epi32
#define zv_srai32 _mm256_srai_epi32
#define zv_unpacklo _mm256_unpacklo_epi16
#define zv_unpackhi _mm256_unpackhi_epi16
#define zv_packs32 _mm256_packs_epi32
ZMI zv zv_ld16(const int16_t *p) { return _mm256_loadu_si256((const __m256i *)p); }
ZMI void zv_st16(int16_t *p, zv v) { _mm256_storeu_si256((__m256i *)p, v); }
#if ZARN_HIGH_BIT_DEPTH
ZMI zv zv_ldp(const pixel *p) { return _mm256_loadu_si256((const __m256i *)p); }
ZMI void zv_stp(pixel *p, zv v)
{
    v = _mm256_min_epi16(_mm256_max_epi16(v, _mm256_setzero_si256()), _mm256_set1_epi16(ZARN_PIXEL_MAX));
    _mm256_storeu_si256((__m256i *)p, v);
}
#else
ZMI zv zv_ldp(const pixel *p) { return _mm256_cvtepu8_epi16(zm_ld16(p)); }
ZMI void zv_stp(pixel *p, zv v)
{
    zm_st16(p, _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08)));
}
#endif
#else
typedef __m128i zv;
#define ZV_N (ZM_NARROW && ZARN_HIGH_BIT_DEPTH ? 4 : 8)
#define zv_add _mm_add_epi16
#define zv_sub _mm_sub_epi16
#define zv_mullo _mm_mullo_epi16
#define zv_set1 _mm_set1_epi16
#define zv_set1_32 _mm_set1_epi32
#define zv_srai _mm_srai_epi16
#define zv_srli _mm_srli_epi16
#define zv_madd _mm_madd_epi16
#define zv_add32 _mm_add_epi32
#define zv_srai32 _mm_srai_epi32
#define zv_unpacklo _mm_unpacklo_epi16
#define zv_unpackhi _mm_unpackhi_epi16
#define zv_packs32 _mm_packs_epi32
#if ZM_NARROW && ZARN_HIGH_BIT_DEPTH
ZMI zv zv_ld16(const int16_t *p) { return zm_ld8(p); }
ZMI void zv_st16(int16_t *p, zv v) { zm_st8(p, v); }
ZMI zv zv_ldp(const pixel *p) { return zm_ld8(p); }
ZMI void zv_stp(pixel *p, zv v) { zm_st8(p, zm_clip16(v)); }
#else
ZMI zv zv_ld16(const int16_t *p) { return zm_ld16(p); }
ZMI void zv_st16(int16_t *p, zv v) { zm_st16(p, v); }
#if ZARN_HIGH_BIT_DEPTH
ZMI zv zv_ldp(const pixel *p) { return zm_ld16(p); }
ZMI void zv_stp(pixel *p, zv v) { zm_st16(p, zm_clip16(v)); }
#else
ZMI zv zv_ldp(const pixel *p) { return _mm_unpacklo_epi8(zm_ld8(p), _mm_setzero_si128()); }
ZMI void zv_stp(pixel *p, zv v) { zm_st8(p, _mm_packus_epi16(v, v)); }
#endif
#endif
#endif

/* ---- Half-pel filter --------------------------------------------------------------------- */

/* The 10-bit intermediates are stored biased so that they fit int16 (the
 * portable kernel's bias); the centre sum takes it out again. */
#if ZARN_BIT_DEPTH == 10
#define ZM_HPEL_BIAS (-10 * ZARN_PIXEL_MAX)
#else
#define ZM_HPEL_BIAS 0
#endif

ZMI int zm_tap_scalar(const pixel *p, intptr_t x, intptr_t d)
{
    return p[x - 2 * d] + p[x + 3 * d] - 5 * (p[x - d] + p[x + 2 * d]) + 20 * (p[x] + p[x + d]);
}

ZMI int zm_tap_scalar16(const int16_t *p, intptr_t x)
{
    return p[x - 2] + p[x + 3] - 5 * (p[x - 1] + p[x + 2]) + 20 * (p[x] + p[x + 1]);
}

ZMI pixel zm_clip_scalar(int x) { return (pixel)(x < 0 ? 0 : x > ZARN_PIXEL_MAX ? ZARN_PIXEL_MAX : x); }

/* The six-tap sum of six loaded rows or columns, in wrapping 16-bit lanes. The
 * sum itself can pass int16 only with 10-bit samples; its users below stay
 * exact under the wrap. */
ZMI zv zm_tap6(zv m2, zv m1, zv p0, zv p1, zv p2, zv p3)
{
    const zv a = zv_add(m2, p3), b = zv_add(m1, p2), c = zv_add(p0, p1);
    return zv_add(zv_sub(a, zv_mullo(b, zv_set1(5))), zv_mullo(c, zv_set1(20)));
}

/* clip((v + 16) >> 5) for a six-tap sum v of samples. v lies in
 * -10 PIXEL_MAX .. 42 PIXEL_MAX, so v + 10256 is non-negative and below 65536:
 * a logical shift of it, less 320, is the arithmetic result. */
ZMI zv zm_hpel_round(zv v)
{
#if ZARN_HIGH_BIT_DEPTH
    return zv_sub(zv_srli(zv_add(v, zv_set1(10256)), 5), zv_set1(320));
#else
    return zv_srai(zv_add(v, zv_set1(16)), 5);
#endif
}

ZMI void zm_hpel_v(pixel *dst_v, int16_t *tmp, const pixel *src, intptr_t stride, intptr_t x)
{
    const pixel *p = src + x;
    const zv v = zm_tap6(zv_ldp(p - 2 * stride), zv_ldp(p - stride), zv_ldp(p), zv_ldp(p + stride),
                         zv_ldp(p + 2 * stride), zv_ldp(p + 3 * stride));
    zv_st16(tmp + x + 2, zv_add(v, zv_set1((int16_t)ZM_HPEL_BIAS)));
    zv_stp(dst_v + x, zm_hpel_round(v));
}

ZMI void zm_hpel_h(pixel *dst_h, const pixel *src, intptr_t x)
{
    const pixel *p = src + x;
#if ZARN_HIGH_BIT_DEPTH && !ZM_NARROW && !defined(__AVX2__)
    /* 16-bit samples, eight a step: the pair sums a, b, c and nested shifts,
     * (((((a - b) >> 2) - b + c) >> 2) + c + 1) >> 1 = (a - 5b + 20c + 16) >> 5,
     * every partial value within int16. */
    const zv a = zv_add(zv_ldp(p - 2), zv_ldp(p + 3)), b = zv_add(zv_ldp(p - 1), zv_ldp(p + 2));
    const zv c = zv_add(zv_ldp(p), zv_ldp(p + 1));
    zv t = zv_add(zv_sub(zv_srai(zv_sub(a, b), 2), b), c);
    t = zv_srai(zv_add(zv_add(zv_srai(t, 2), c), zv_set1(1)), 1);
    zv_stp(dst_h + x, t);
#else
    zv_stp(dst_h + x, zm_hpel_round(zm_tap6(zv_ldp(p - 2), zv_ldp(p - 1), zv_ldp(p), zv_ldp(p + 1),
                                            zv_ldp(p + 2), zv_ldp(p + 3))));
#endif
}

/* The centre: the six-tap sum of intermediates in 32-bit lanes (pmaddwd on
 * neighbour pairs), exact for every intermediate. */
ZMI void zm_hpel_c(pixel *dst_c, const int16_t *tmp, intptr_t x)
{
    const int16_t *t = tmp + x; /* t[k] = intermediate of column x - 2 + k */
    const zv l0 = zv_ld16(t), l1 = zv_ld16(t + 1), l2 = zv_ld16(t + 2);
    const zv l3 = zv_ld16(t + 3), l4 = zv_ld16(t + 4), l5 = zv_ld16(t + 5);
    const zv c01 = zv_set1_32((int)(0xfffb0001u)); /* (1, -5) */
    const zv c23 = zv_set1_32(20 | 20 << 16);
    const zv c45 = zv_set1_32((int)(0x0001fffbu)); /* (-5, 1) */
    const zv k = zv_set1_32(512 - 32 * ZM_HPEL_BIAS);
    zv lo = zv_add32(zv_add32(zv_madd(zv_unpacklo(l0, l1), c01), zv_madd(zv_unpacklo(l2, l3), c23)),
                     zv_add32(zv_madd(zv_unpacklo(l4, l5), c45), k));
    zv hi = zv_add32(zv_add32(zv_madd(zv_unpackhi(l0, l1), c01), zv_madd(zv_unpackhi(l2, l3), c23)),
                     zv_add32(zv_madd(zv_unpackhi(l4, l5), c45), k));
    zv_stp(dst_c + x, zv_packs32(zv_srai32(lo, 10), zv_srai32(hi, 10)));
}

/* One row: vertical samples and intermediates for x = -2 .. width + 2, then the
 * centre and horizontal samples for x < width. */
ZMI void zm_hpel_row(pixel *dst_h, pixel *dst_v, pixel *dst_c, const pixel *src, intptr_t stride,
                     int width, int16_t *tmp)
{
    const int n = ZV_N;
    if (width + 5 >= n) {
        int x = -2;
        for (; x + n <= width + 3; x += n)
            zm_hpel_v(dst_v, tmp, src, stride, x);
        if (x < width + 3)
            zm_hpel_v(dst_v, tmp, src, stride, width + 3 - n);
    } else {
        for (int x = -2; x < width + 3; x++) {
            const int v = zm_tap_scalar(src, x, stride);
            dst_v[x] = zm_clip_scalar((v + 16) >> 5);
            tmp[x + 2] = (int16_t)(v + ZM_HPEL_BIAS);
        }
    }
    if (width >= n) {
        int x = 0;
        for (; x + n <= width; x += n) {
            zm_hpel_c(dst_c, tmp, x);
            zm_hpel_h(dst_h, src, x);
        }
        if (x < width) {
            zm_hpel_c(dst_c, tmp, width - n);
            zm_hpel_h(dst_h, src, width - n);
        }
    } else {
        for (int x = 0; x < width; x++) {
            dst_c[x] = zm_clip_scalar((zm_tap_scalar16(tmp + 2, x) - 32 * ZM_HPEL_BIAS + 512) >> 10);
            dst_h[x] = zm_clip_scalar((zm_tap_scalar(src, x, 1) + 16) >> 5);
        }
    }
}

#define ZM_DEF_HPEL(l)                                                                      \
    void zarn_halfpel_filter_##l(pixel *dst_h, pixel *dst_v, pixel *dst_c, pixel *src,      \
                                 intptr_t stride, int width, int height, int16_t *tmp)      \
    {                                                                                       \
        for (int y = 0; y < height; y++) {                                                  \
            zm_hpel_row(dst_h, dst_v, dst_c, src, stride, width, tmp);                      \
            dst_h += stride;                                                                \
            dst_v += stride;                                                                \
            dst_c += stride;                                                                \
            src += stride;                                                                  \
        }                                                                                   \
    }

/* ---- Lowres downscale ---------------------------------------------------------------------- */

ZMI pixel zm_avg4_scalar(int a, int b, int c, int d)
{
    return (pixel)((((a + b + 1) >> 1) + ((c + d + 1) >> 1) + 1) >> 1);
}

ZMI void zm_lowres_scalar(const pixel *r0, const pixel *r1, const pixel *r2, pixel *d0, pixel *dh,
                          pixel *dv, pixel *dc, int x0, int x1)
{
    for (int x = x0; x < x1; x++) {
        d0[x] = zm_avg4_scalar(r0[2 * x], r1[2 * x], r0[2 * x + 1], r1[2 * x + 1]);
        dh[x] = zm_avg4_scalar(r0[2 * x + 1], r1[2 * x + 1], r0[2 * x + 2], r1[2 * x + 2]);
        dv[x] = zm_avg4_scalar(r1[2 * x], r2[2 * x], r1[2 * x + 1], r2[2 * x + 1]);
        dc[x] = zm_avg4_scalar(r1[2 * x + 1], r2[2 * x + 1], r1[2 * x + 2], r2[2 * x + 2]);
    }
}

/* The vertical means first, then the horizontal mean of each even/odd pair:
 * the portable order of the two roundings. */
#if !ZARN_HIGH_BIT_DEPTH
#if defined(__AVX2__)
#define ZL_N 16
ZMI __m256i zl_pairs(const pixel *a, const pixel *b)
{
    const __m256i v = _mm256_avg_epu8(_mm256_loadu_si256((const __m256i *)a),
                                      _mm256_loadu_si256((const __m256i *)b));
    const __m256i m = _mm256_set1_epi16(0xff);
    return _mm256_avg_epu16(_mm256_and_si256(v, m), _mm256_srli_epi16(v, 8));
}
ZMI void zl_store(pixel *d, __m256i v)
{
    zm_st16(d, _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08)));
}
#else
#define ZL_N (ZM_NARROW ? 4 : 8)
ZMI __m128i zl_pairs(const pixel *a, const pixel *b)
{
    const __m128i v = ZM_NARROW ? _mm_avg_epu8(zm_ld8(a), zm_ld8(b)) : _mm_avg_epu8(zm_ld16(a), zm_ld16(b));
    const __m128i m = _mm_set1_epi16(0xff);
    return _mm_avg_epu16(_mm_and_si128(v, m), _mm_srli_epi16(v, 8));
}
ZMI void zl_store(pixel *d, __m128i v)
{
    if (ZM_NARROW)
        zm_st4(d, _mm_packus_epi16(v, v));
    else
        zm_st8(d, _mm_packus_epi16(v, v));
}
#endif
#else
#define ZL_N 8
ZMI __m128i zl_half(__m128i v)
{
    return _mm_avg_epu16(_mm_and_si128(v, _mm_set1_epi32(0xffff)), _mm_srli_epi32(v, 16));
}
/* Eight outputs: samples of 16-bit depth at most 10 bits fit the signed pack. */
ZMI __m128i zl_pairs(const pixel *a, const pixel *b)
{
    const __m128i v0 = _mm_avg_epu16(zm_ld16(a), zm_ld16(b));
    const __m128i v1 = _mm_avg_epu16(zm_ld16(a + 8), zm_ld16(b + 8));
    return _mm_packs_epi32(zl_half(v0), zl_half(v1));
}
ZMI void zl_store(pixel *d, __m128i v) { zm_st16(d, v); }
#endif

ZMI void zm_lowres_chunk(const pixel *r0, const pixel *r1, const pixel *r2, pixel *d0, pixel *dh,
                         pixel *dv, pixel *dc, int x)
{
    zl_store(d0 + x, zl_pairs(r0 + 2 * x, r1 + 2 * x));
    zl_store(dh + x, zl_pairs(r0 + 2 * x + 1, r1 + 2 * x + 1));
    zl_store(dv + x, zl_pairs(r1 + 2 * x, r2 + 2 * x));
    zl_store(dc + x, zl_pairs(r1 + 2 * x + 1, r2 + 2 * x + 1));
}

#define ZM_DEF_LOWRES(l)                                                                     \
    void zarn_lowres_core_##l(pixel *src, pixel *dst0, pixel *dst_h, pixel *dst_v,           \
                              pixel *dst_c, intptr_t src_stride, intptr_t dst_stride,        \
                              int width, int height)                                         \
    {                                                                                        \
        for (int y = 0; y < height; y++) {                                                   \
            const pixel *r0 = src + 2 * y * src_stride, *r1 = r0 + src_stride;               \
            const pixel *r2 = r1 + src_stride;                                               \
            pixel *d0 = dst0 + y * dst_stride, *dh = dst_h + y * dst_stride;                 \
            pixel *dv = dst_v + y * dst_stride, *dc = dst_c + y * dst_stride;                \
            if (width < ZL_N) {                                                              \
                zm_lowres_scalar(r0, r1, r2, d0, dh, dv, dc, 0, width);                      \
                continue;                                                                    \
            }                                                                                \
            int x = 0;                                                                       \
            for (; x + ZL_N <= width; x += ZL_N)                                             \
                zm_lowres_chunk(r0, r1, r2, d0, dh, dv, dc, x);                              \
            if (x < width)                                                                   \
                zm_lowres_chunk(r0, r1, r2, d0, dh, dv, dc, width - ZL_N);                   \
        }                                                                                    \
    }

/* ---- Bi-prediction averages ------------------------------------------------------------------ */

ZMI void zm_avg_weighted_scalar(pixel *dst, intptr_t ds, const pixel *a, intptr_t sa,
                                const pixel *b, intptr_t sb, int weight, int w, int h)
{
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            dst[y * ds + x] = zm_clip_scalar((a[y * sa + x] * weight + b[y * sb + x] * (64 - weight) + 32) >> 6);
}

#if !ZARN_HIGH_BIT_DEPTH
/* Eight weighted samples from 8 bytes of each source. For weights -63..127 the
 * sum a w + b (64 - w) stays within -16065 .. 32385: no lane wraps or
 * saturates. */
ZMI __m128i zm_avgw8(__m128i a, __m128i b, __m128i wv)
{
#if defined(__SSSE3__)
    const __m128i r = _mm_maddubs_epi16(_mm_unpacklo_epi8(a, b), wv);
#else
    const __m128i z = _mm_setzero_si128();
    const __m128i wa = _mm_shuffle_epi32(wv, 0x00), wb = _mm_shuffle_epi32(wv, 0x55);
    const __m128i r = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(a, z), wa),
                                    _mm_mullo_epi16(_mm_unpacklo_epi8(b, z), wb));
#endif
    return _mm_srai_epi16(_mm_add_epi16(r, _mm_set1_epi16(32)), 6);
}

ZMI __m128i zm_avgw_weights(int weight)
{
#if defined(__SSSE3__)
    return _mm_set1_epi16((int16_t)((weight & 0xff) | ((64 - weight) & 0xff) << 8));
#else
    return _mm_setr_epi16((int16_t)weight, (int16_t)weight, (int16_t)(64 - weight), (int16_t)(64 - weight), 0, 0, 0, 0);
#endif
}

ZMI void zm_avg_weighted(pixel *dst, intptr_t ds, const pixel *a, intptr_t sa, const pixel *b,
                         intptr_t sb, int weight, int w, int h)
{
    const __m128i wv = zm_avgw_weights(weight);
    for (int y = 0; y < h; y++) {
        const pixel *pa = a + y * sa, *pb = b + y * sb;
        pixel *d = dst + y * ds;
        if (w == 4) {
            const __m128i r = zm_avgw8(zm_ld4(pa), zm_ld4(pb), wv);
            zm_st4(d, _mm_packus_epi16(r, r));
            continue;
        }
        for (int x = 0; x < w; x += 8) {
            const __m128i r = zm_avgw8(zm_ld8(pa + x), zm_ld8(pb + x), wv);
            zm_st8(d + x, _mm_packus_epi16(r, r));
        }
    }
}
#else
/* 16-bit samples: the weighted sum in 32-bit lanes (pmaddwd on (a, b) pairs). */
ZMI __m128i zm_avgw_half(__m128i pairs, __m128i wv)
{
    return _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(pairs, wv), _mm_set1_epi32(32)), 6);
}

ZMI void zm_avg_weighted(pixel *dst, intptr_t ds, const pixel *a, intptr_t sa, const pixel *b,
                         intptr_t sb, int weight, int w, int h)
{
    const __m128i wv = _mm_set1_epi32((int)(((uint32_t)weight & 0xffff) | (uint32_t)(64 - weight) << 16));
    for (int y = 0; y < h; y++) {
        const pixel *pa = a + y * sa, *pb = b + y * sb;
        pixel *d = dst + y * ds;
        if (w == 4) {
            const __m128i r = zm_avgw_half(_mm_unpacklo_epi16(zm_ld8(pa), zm_ld8(pb)), wv);
            zm_st8(d, zm_clip16(_mm_packs_epi32(r, r)));
            continue;
        }
        for (int x = 0; x < w; x += 8) {
            const __m128i va = zm_ld16(pa + x), vb = zm_ld16(pb + x);
            const __m128i lo = zm_avgw_half(_mm_unpacklo_epi16(va, vb), wv);
            const __m128i hi = zm_avgw_half(_mm_unpackhi_epi16(va, vb), wv);
            zm_st16(d + x, zm_clip16(_mm_packs_epi32(lo, hi)));
        }
    }
}
#endif

ZMI void zm_avg_block(pixel *dst, intptr_t ds, const pixel *a, intptr_t sa, const pixel *b,
                      intptr_t sb, int weight, int w, int h)
{
    if (weight == 32)
        zm_avg_rows(dst, ds, a, sa, b, sb, w, h);
    else if (weight >= -63 && weight <= 127) {
        zm_avg_weighted(dst, ds, a, sa, b, sb, weight, w, h);
    } else {
        zm_avg_weighted_scalar(dst, ds, a, sa, b, sb, weight, w, h);
    }
}

#define ZM_DEF_AVG(w, h, l)                                                                  \
    void zarn_avg_##w##x##h##_##l(pixel *dst, intptr_t dst_stride, pixel *a, intptr_t stride_a, \
                                  pixel *b, intptr_t stride_b, int weight)                   \
    {                                                                                        \
        zm_avg_block(dst, dst_stride, a, stride_a, b, stride_b, weight, w, h);               \
    }

#define ZM_DEF_AVG_X(X, w, h, l) ZM_DEF_AVG(w, h, l)

#endif
