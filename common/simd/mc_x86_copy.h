/*
 * mc_x86_copy.h: bodies of the motion-compensation members that move samples
 * without filtering them (chroma layout, clearing aligned memory, prefetch), the integral-image steps, explicit weighting and the
 * macroblock-tree amounts. Included after common/simd/mc_x86.h by the level
 * files, which set ZM_NARROW as described there.
 *
 * As there, every member writes exactly the samples of its portable kernel:
 * the weighting members serve one width class each, since callers weight
 * neighbouring blocks of one buffer in place.
 */
#ifndef ZARN_MC_X86_COPY_H
#define ZARN_MC_X86_COPY_H

#include "common/simd/mc_x86.h"

/* ---- Chroma layout of the macroblock buffers ------------------------------------------------ */

#if !ZARN_HIGH_BIT_DEPTH
ZMI void zm_store_interleaved_row(pixel *d, const pixel *u, const pixel *v)
{
    zm_st16(d, _mm_unpacklo_epi8(zm_ld8(u), zm_ld8(v)));
}

/* 16 interleaved samples: U into the low, V into the high 8 bytes. */
ZMI __m128i zm_split_row(const pixel *s)
{
    const __m128i p = zm_ld16(s);
#if defined(__SSSE3__)
    return _mm_shuffle_epi8(p, _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15));
#else
    const __m128i m = _mm_set1_epi16(0xff);
    return _mm_packus_epi16(_mm_and_si128(p, m), _mm_srli_epi16(p, 8));
#endif
}

ZMI void zm_load_split_row(pixel *d, const pixel *s, int v_offset)
{
    const __m128i p = zm_split_row(s);
    zm_st8(d, p);
    zm_st8(d + v_offset, _mm_unpackhi_epi64(p, p));
}
#else
ZMI void zm_store_interleaved_row(pixel *d, const pixel *u, const pixel *v)
{
    const __m128i a = zm_ld16(u), b = zm_ld16(v);
    zm_st16(d, _mm_unpacklo_epi16(a, b));
    zm_st16(d + 8, _mm_unpackhi_epi16(a, b));
}

ZMI void zm_load_split_row(pixel *d, const pixel *s, int v_offset)
{
    const __m128i a = zm_ld16(s), b = zm_ld16(s + 8), m = _mm_set1_epi32(0xffff);
    /* Samples are below 32768, so the signed pack keeps them. */
    zm_st16(d, _mm_packs_epi32(_mm_and_si128(a, m), _mm_and_si128(b, m)));
    zm_st16(d + v_offset, _mm_packs_epi32(_mm_srli_epi32(a, 16), _mm_srli_epi32(b, 16)));
}
#endif

#define ZM_DEF_STORE_INTERLEAVED(l)                                                          \
    void zarn_chroma_store_interleaved_##l(pixel *dst, intptr_t dst_stride, pixel *u, pixel *v, \
                                           int height)                                       \
    {                                                                                        \
        for (int y = 0; y < height; y++)                                                     \
            zm_store_interleaved_row(dst + y * dst_stride, u + y * ZARN_RECON_STRIDE,        \
                                     v + y * ZARN_RECON_STRIDE);                             \
    }

#define ZM_DEF_LOAD_SPLIT(l)                                                                 \
    void zarn_chroma_load_split_source_##l(pixel *dst, pixel *src, intptr_t src_stride,      \
                                           int height)                                       \
    {                                                                                        \
        for (int y = 0; y < height; y++)                                                     \
            zm_load_split_row(dst + y * ZARN_SOURCE_MB_STRIDE, src + y * src_stride, 8);     \
    }                                                                                        \
    void zarn_chroma_load_split_recon_##l(pixel *dst, pixel *src, intptr_t src_stride,       \
                                          int height)                                        \
    {                                                                                        \
        for (int y = 0; y < height; y++)                                                     \
            zm_load_split_row(dst + y * ZARN_RECON_STRIDE, src + y * src_stride, 16);        \
    }

/* ---- Aligned memory -------------------------------------------------------------------------- */

/* n a positive multiple of 128, dst 32-byte aligned. */
#if defined(__AVX__)
#define ZM_DEF_ZERO_ALIGNED(l)                                                               \
    void zarn_zero_aligned_##l(void *dst, size_t n)                                          \
    {                                                                                        \
        uint8_t *d = (uint8_t *)dst;                                                         \
        const __m256i z = _mm256_setzero_si256();                                            \
        for (size_t i = 0; i < n; i += 128) {                                                \
            _mm256_store_si256((__m256i *)(d + i), z);                                       \
            _mm256_store_si256((__m256i *)(d + i + 32), z);                                  \
            _mm256_store_si256((__m256i *)(d + i + 64), z);                                  \
            _mm256_store_si256((__m256i *)(d + i + 96), z);                                  \
        }                                                                                    \
    }
#else
#define ZM_DEF_ZERO_ALIGNED(l)                                                               \
    void zarn_zero_aligned_##l(void *dst, size_t n)                                          \
    {                                                                                        \
        uint8_t *d = (uint8_t *)dst;                                                         \
        const __m128i z = _mm_setzero_si128();                                               \
        for (size_t i = 0; i < n; i += 64) {                                                 \
            _mm_store_si128((__m128i *)(d + i), z);                                          \
            _mm_store_si128((__m128i *)(d + i + 16), z);                                     \
            _mm_store_si128((__m128i *)(d + i + 32), z);                                     \
            _mm_store_si128((__m128i *)(d + i + 48), z);                                     \
        }                                                                                    \
    }
#endif

/* ---- Prefetch hints ---------------------------------------------------------------------------- */

ZMI void zm_prefetch_rows(const pixel *p, intptr_t stride, int rows)
{
    for (int i = 0; i < rows; i++)
        _mm_prefetch((const char *)(p + i * stride), _MM_HINT_T0);
}

/* The source rows of the macroblocks ahead: 64 bytes right of the position,
 * spread over the rows by mb_x so that four macroblocks cover the block. */
#define ZM_DEF_PREFETCH(l)                                                                    \
    void zarn_prefetch_source_420_##l(pixel *y, intptr_t stride_y, pixel *uv, intptr_t stride_uv, \
                                      int mb_x)                                               \
    {                                                                                         \
        const int k = mb_x & 3;                                                               \
        zm_prefetch_rows((const pixel *)((const uint8_t *)(y + 4 * k * stride_y) + 64), stride_y, 4); \
        zm_prefetch_rows((const pixel *)((const uint8_t *)(uv + 2 * k * stride_uv) + 64), stride_uv, 2); \
    }                                                                                         \
    void zarn_prefetch_source_422_##l(pixel *y, intptr_t stride_y, pixel *uv, intptr_t stride_uv, \
                                      int mb_x)                                               \
    {                                                                                         \
        const int k = mb_x & 3;                                                               \
        zm_prefetch_rows((const pixel *)((const uint8_t *)(y + 4 * k * stride_y) + 64), stride_y, 4); \
        zm_prefetch_rows((const pixel *)((const uint8_t *)(uv + 4 * k * stride_uv) + 64), stride_uv, 4); \
    }                                                                                         \
    void zarn_prefetch_reference_##l(pixel *p, intptr_t stride, int parity)                   \
    {                                                                                         \
        zm_prefetch_rows((const pixel *)((const uint8_t *)(p + (parity ? 0 : 8 * stride)) + 64), stride, 8); \
    }

/* ---- Integral images ----------------------------------------------------------------------------- */

/* Eight window sums of n samples starting at p, plus the row above, in
 * wrapping 16-bit lanes like the portable uint16 store. */
ZMI __m128i zm_window8(const pixel *p, int n)
{
#if ZARN_HIGH_BIT_DEPTH
    __m128i s = zm_ld16(p);
    for (int k = 1; k < n; k++)
        s = _mm_add_epi16(s, zm_ld16(p + k));
#else
    const __m128i z = _mm_setzero_si128();
    __m128i s = _mm_unpacklo_epi8(zm_ld8(p), z);
    for (int k = 1; k < n; k++)
        s = _mm_add_epi16(s, _mm_unpacklo_epi8(zm_ld8(p + k), z));
#endif
    return s;
}

ZMI void zm_integral_h(uint16_t *sum, const pixel *p, intptr_t stride, int n)
{
    const intptr_t end = stride - n;
    if (end < 8) {
        for (intptr_t x = 0; x < end; x++) {
            int v = 0;
            for (int k = 0; k < n; k++)
                v += p[x + k];
            sum[x] = (uint16_t)(v + sum[x - stride]);
        }
        return;
    }
    /* Each output depends only on the row above, so the last vector may
     * overlap the one before it. */
    for (intptr_t x = 0;; x += 8) {
        if (x + 8 > end)
            x = end - 8;
        zm_st16(sum + x, _mm_add_epi16(zm_window8(p + x, n), zm_ld16(sum + x - stride)));
        if (x + 8 >= end)
            break;
    }
}

#define ZM_DEF_INTEGRAL_4H(l)                                                                \
    void zarn_integral_4h_##l(uint16_t *sum, pixel *p, intptr_t stride)                      \
    {                                                                                        \
        zm_integral_h(sum, p, stride, 4);                                                    \
    }
#define ZM_DEF_INTEGRAL_8H(l)                                                                \
    void zarn_integral_8h_##l(uint16_t *sum, pixel *p, intptr_t stride)                      \
    {                                                                                        \
        zm_integral_h(sum, p, stride, 8);                                                    \
    }

/* Elements 4..11 of the sixteen in lo, hi: the sum8 values four to the right. */
ZMI __m128i zm_mid4(__m128i lo, __m128i hi)
{
#ifdef __SSSE3__
    return _mm_alignr_epi8(hi, lo, 8);
#else
    return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(lo), _mm_castsi128_pd(hi), 1));
#endif
}

/* The vertical step updates sum8 in place in ascending order, each value from
 * the old values at and right of it, and sum4 (another plane) takes its row in
 * the same pass from the old sum8 values. A step of 32 loads every vector it
 * needs before it stores: the sum8 rows 0 and 8 at x + 8, + 16, ..., + 32 (the
 * vector at x carried from the step before, the values four to the right made
 * from two neighbours) and the row 4 vectors. The rest of the row goes eight
 * then one element at a time. Against the portable kernel (the compiler's
 * vectorisation of its two loops), AVX2 machine, 16-bit SSSE3 member: x1.26-1.32
 * on checker --bench (stride 256, rows at unaligned offsets); in cycles x1.4 at
 * strides 256 and 320, x1.6-1.7 at 704, 1088, 1344 and 1984, rows aligned or
 * not. The pass before it (five loads for each eight sums, loads and stores
 * interleaved) ran at x0.84 on the bench and x0.96-1.00 in cycles with unaligned
 * rows; two passes at x0.90. (The 8-wide vertical step alone is left to the
 * compiler's vectorisation of the portable kernel, which is faster.) */
ZMI void zm_integral_4v(uint16_t *sum8, uint16_t *sum4, intptr_t stride)
{
    const intptr_t end = stride - 8;
    intptr_t x = 0;
    if (end >= 8) {
        __m128i b[5], c[5], m[4];
        b[0] = zm_ld16(sum8);
        c[0] = zm_ld16(sum8 + 8 * stride);
        for (; x + 32 <= end; x += 32) {
            for (int j = 0; j < 4; j++) {
                b[j + 1] = zm_ld16(sum8 + x + 8 * j + 8);
                c[j + 1] = zm_ld16(sum8 + x + 8 * j + 8 + 8 * stride);
                m[j] = zm_ld16(sum8 + x + 8 * j + 4 * stride);
            }
            for (int j = 0; j < 4; j++)
                zm_st16(sum8 + x + 8 * j, _mm_sub_epi16(_mm_add_epi16(c[j], zm_mid4(c[j], c[j + 1])),
                                                        _mm_add_epi16(b[j], zm_mid4(b[j], b[j + 1]))));
            for (int j = 0; j < 4; j++)
                zm_st16(sum4 + x + 8 * j, _mm_sub_epi16(m[j], b[j]));
            b[0] = b[4];
            c[0] = c[4];
        }
        for (; x + 8 <= end; x += 8) {
            b[1] = zm_ld16(sum8 + x + 8);
            c[1] = zm_ld16(sum8 + x + 8 + 8 * stride);
            m[0] = zm_ld16(sum8 + x + 4 * stride);
            zm_st16(sum8 + x, _mm_sub_epi16(_mm_add_epi16(c[0], zm_mid4(c[0], c[1])),
                                            _mm_add_epi16(b[0], zm_mid4(b[0], b[1]))));
            zm_st16(sum4 + x, _mm_sub_epi16(m[0], b[0]));
            b[0] = b[1];
            c[0] = c[1];
        }
    }
    for (; x < end; x++) {
        sum4[x] = (uint16_t)(sum8[x + 4 * stride] - sum8[x]);
        sum8[x] = (uint16_t)(sum8[x + 8 * stride] + sum8[x + 8 * stride + 4] - sum8[x] - sum8[x + 4]);
    }
}

#define ZM_DEF_INTEGRAL_H(l) ZM_DEF_INTEGRAL_4H(l) ZM_DEF_INTEGRAL_8H(l)
#define ZM_DEF_INTEGRAL_4V(l)                                                                \
    void zarn_integral_4v_##l(uint16_t *sum8, uint16_t *sum4, intptr_t stride)               \
    {                                                                                        \
        zm_integral_4v(sum8, sum4, stride);                                                  \
    }

/* ---- Explicit weighting ------------------------------------------------------------------------- */

/* clip(((src x scale + round) >> denom) + offset) in 32-bit lanes: pmaddwd on
 * (src, 1) pairs with (scale, round). Exact whenever scale fits int16 (the
 * entries fall back to the scalar form otherwise). */
typedef struct zm_weight_consts {
    __m128i sr;     /* (scale, round) word pairs */
    __m128i shift;  /* denom */
    __m128i offset; /* offset scaled to the depth, 32-bit */
} zm_weight_consts;

ZMI __m128i zm_weight4(__m128i src16, const zm_weight_consts *k)
{
    /* src16: four samples in the low 16-bit lanes. */
    const __m128i pairs = _mm_unpacklo_epi16(src16, _mm_set1_epi16(1));
    return _mm_add_epi32(_mm_sra_epi32(_mm_madd_epi16(pairs, k->sr), k->shift), k->offset);
}

#if !ZARN_HIGH_BIT_DEPTH
ZMI __m128i zm_weight_to_pixels(__m128i a, __m128i b)
{
    const __m128i w = _mm_packs_epi32(a, b);
    return _mm_packus_epi16(w, w);
}
ZMI __m128i zm_widen(__m128i bytes) { return _mm_unpacklo_epi8(bytes, _mm_setzero_si128()); }
#else
ZMI __m128i zm_weight_to_pixels(__m128i a, __m128i b) { return zm_clip16(_mm_packs_epi32(a, b)); }
ZMI __m128i zm_widen(__m128i words) { return words; }
#endif

/* n samples (2, 4, 8, 12, 16 or 20) of one row. */
ZMI void zm_weight_row(pixel *d, const pixel *s, int n, const zm_weight_consts *k)
{
    int x = 0;
    for (; x + 8 <= n; x += 8) {
#if ZARN_HIGH_BIT_DEPTH
        const __m128i v = zm_ld16(s + x);
#else
        const __m128i v = zm_widen(zm_ld8(s + x));
#endif
        const __m128i r = zm_weight_to_pixels(zm_weight4(v, k), zm_weight4(_mm_unpackhi_epi64(v, v), k));
#if ZARN_HIGH_BIT_DEPTH
        zm_st16(d + x, r);
#else
        zm_st8(d + x, r);
#endif
    }
    if (x + 4 <= n) {
#if ZARN_HIGH_BIT_DEPTH
        const __m128i r = zm_weight_to_pixels(zm_weight4(zm_ld8(s + x), k), _mm_setzero_si128());
        zm_st8(d + x, r);
#else
        const __m128i r = zm_weight_to_pixels(zm_weight4(zm_widen(zm_ld4(s + x)), k), _mm_setzero_si128());
        zm_st4(d + x, r);
#endif
        x += 4;
    }
    if (x + 2 <= n) {
#if ZARN_HIGH_BIT_DEPTH
        const __m128i r = zm_weight_to_pixels(zm_weight4(zm_ld4(s + x), k), _mm_setzero_si128());
        zm_st4(d + x, r);
#else
        const __m128i r = zm_weight_to_pixels(zm_weight4(zm_widen(_mm_cvtsi32_si128(*(const zm_u16_unaligned *)(s + x))), k),
                                              _mm_setzero_si128());
        zm_st2(d + x, _mm_cvtsi128_si32(r));
#endif
    }
}

ZMI void zm_weight_scalar(pixel *dst, intptr_t ds, const pixel *src, intptr_t ss,
                          const zarn_weight *w, int n, int height)
{
    const int offset = w->i_offset * (1 << (ZARN_BIT_DEPTH - 8));
    const int denom = w->i_denom, round = denom ? 1 << (denom - 1) : 0;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < n; x++)
            dst[y * ds + x] = zm_clip_scalar(((src[y * ss + x] * w->i_scale + round) >> denom) + offset);
}

ZMI void zm_weight(pixel *dst, intptr_t ds, const pixel *src, intptr_t ss, const zarn_weight *w,
                   int n, int height)
{
    if (w->i_scale < -32768 || w->i_scale > 32767 || w->i_denom < 0 || w->i_denom > 15) {
        zm_weight_scalar(dst, ds, src, ss, w, n, height);
        return;
    }
    zm_weight_consts k;
    const int round = w->i_denom ? 1 << (w->i_denom - 1) : 0;
    k.sr = _mm_set1_epi32((int)(((uint32_t)w->i_scale & 0xffff) | (uint32_t)round << 16));
    k.shift = _mm_cvtsi32_si128(w->i_denom);
    k.offset = _mm_set1_epi32(w->i_offset * (1 << (ZARN_BIT_DEPTH - 8)));
    for (int y = 0; y < height; y++)
        zm_weight_row(dst + y * ds, src + y * ss, n, &k);
}

/* Offsets alone (scale 1 << denom): clip(src + offset), by saturating adds. */
ZMI void zm_offset(pixel *dst, intptr_t ds, const pixel *src, intptr_t ss, const zarn_weight *w,
                   int n, int height, int b_sub)
{
    const int o = (b_sub ? -w->i_offset : w->i_offset) * (1 << (ZARN_BIT_DEPTH - 8));
    if (o < 0 || o > ZARN_PIXEL_MAX || w->i_denom < 0 || w->i_denom > 15 || w->i_scale != 1 << w->i_denom) {
        zm_weight(dst, ds, src, ss, w, n, height);
        return;
    }
#if ZARN_HIGH_BIT_DEPTH
    const __m128i ov = _mm_set1_epi16((int16_t)o), mx = _mm_set1_epi16(ZARN_PIXEL_MAX);
#define ZM_OFS(v) (b_sub ? _mm_subs_epu16(v, ov) : _mm_min_epi16(_mm_adds_epu16(v, ov), mx))
#else
    const __m128i ov = _mm_set1_epi8((char)o);
#define ZM_OFS(v) (b_sub ? _mm_subs_epu8(v, ov) : _mm_adds_epu8(v, ov))
#endif
    for (int y = 0; y < height; y++) {
        const pixel *s = src + y * ss;
        pixel *d = dst + y * ds;
        const int bytes = n * (int)sizeof(pixel);
        int x = 0;
        for (; x + 16 <= bytes; x += 16)
            zm_st16((uint8_t *)d + x, ZM_OFS(zm_ld16((const uint8_t *)s + x)));
        if (x + 8 <= bytes) {
            zm_st8((uint8_t *)d + x, ZM_OFS(zm_ld8((const uint8_t *)s + x)));
            x += 8;
        }
        if (x + 4 <= bytes) {
            zm_st4((uint8_t *)d + x, ZM_OFS(zm_ld4((const uint8_t *)s + x)));
            x += 4;
        }
        if (x + 2 <= bytes) {
            const __m128i v = _mm_cvtsi32_si128(*(const zm_u16_unaligned *)((const uint8_t *)s + x));
            zm_st2((uint8_t *)d + x, _mm_cvtsi128_si32(ZM_OFS(v)));
        }
    }
#undef ZM_OFS
}

#define ZM_WEIGHT_WIDTHS(M, l) M(2, l) M(4, l) M(8, l) M(12, l) M(16, l) M(20, l)
#define ZM_DEF_WEIGHT_W(n, l)                                                                \
    void zarn_weight_w##n##_##l(pixel *dst, intptr_t dst_stride, pixel *src,                 \
                                intptr_t src_stride, const zarn_weight *w, int height)       \
    {                                                                                        \
        zm_weight(dst, dst_stride, src, src_stride, w, n, height);                           \
    }
#define ZM_DEF_OFFSET_W(n, l)                                                                \
    void zarn_offset_add_w##n##_##l(pixel *dst, intptr_t dst_stride, pixel *src,             \
                                    intptr_t src_stride, const zarn_weight *w, int height)   \
    {                                                                                        \
        zm_offset(dst, dst_stride, src, src_stride, w, n, height, 0);                        \
    }                                                                                        \
    void zarn_offset_sub_w##n##_##l(pixel *dst, intptr_t dst_stride, pixel *src,             \
                                    intptr_t src_stride, const zarn_weight *w, int height)   \
    {                                                                                        \
        zm_offset(dst, dst_stride, src, src_stride, w, n, height, 1);                        \
    }
#define ZM_DEF_WEIGHTS(l) ZM_WEIGHT_WIDTHS(ZM_DEF_WEIGHT_W, l)
#define ZM_DEF_OFFSETS(l) ZM_WEIGHT_WIDTHS(ZM_DEF_OFFSET_W, l)

/* ---- Macroblock-tree amounts ------------------------------------------------------------------- */

/* The portable sequence of single-precision operations, four elements a step:
 * the same products, sums and quotient in the same order, truncation, and the
 * clamp at 32767; an element without intra cost gives 0. */
ZMI float zm_mbtree_scalar(const uint16_t *pin, const uint16_t *intra_c, const uint16_t *inter_c,
                           const uint16_t *inv_q, float fps, int i, int16_t *dst)
{
    const int intra = intra_c[i];
    const int inter = intra < (inter_c[i] & 0x3fff) ? intra : inter_c[i] & 0x3fff;
    if (!intra) {
        dst[i] = 0;
        return 0;
    }
    const float amount = (float)pin[i] + (float)((uint32_t)intra * inv_q[i]) * fps;
    const float result = amount * (float)(intra - inter) / (float)intra + 0.5f;
    dst[i] = result >= 32767.0f ? 32767 : (int16_t)(int)result;
    return result;
}

/* uint32 lanes to float with the rounding of a scalar conversion: lanes below
 * 2^31 convert directly; larger ones are halved keeping the lost bit as a
 * sticky bit (which rounds the same), converted and doubled. */
ZMI __m128 zm_u32_to_float(__m128i x)
{
    const __m128i big = _mm_srai_epi32(x, 31);
    const __m128i half = _mm_or_si128(_mm_srli_epi32(x, 1), _mm_and_si128(x, _mm_set1_epi32(1)));
    const __m128 fb = _mm_mul_ps(_mm_cvtepi32_ps(half), _mm_set1_ps(2.0f));
    const __m128 fs = _mm_cvtepi32_ps(x);
    const __m128 m = _mm_castsi128_ps(big);
    return _mm_or_ps(_mm_and_ps(m, fb), _mm_andnot_ps(m, fs));
}

ZMI void zm_mbtree_amounts(int16_t *dst, const uint16_t *pin, const uint16_t *intra_c,
                           const uint16_t *inter_c, const uint16_t *inv_q, const float *fps_factor,
                           int len)
{
    const float fps = *fps_factor;
    const __m128 fv = _mm_set1_ps(fps);
    const __m128i z = _mm_setzero_si128();
    int i = 0;
    for (; i + 4 <= len; i += 4) {
        const __m128i intra16 = zm_ld8(intra_c + i);
        const __m128i inter16 = _mm_and_si128(zm_ld8(inter_c + i), _mm_set1_epi16(0x3fff));
        /* min(intra, inter) on unsigned lanes. */
        const __m128i mn16 = _mm_sub_epi16(intra16, _mm_subs_epu16(intra16, inter16));
        const __m128i q16 = zm_ld8(inv_q + i);
        const __m128i prod = _mm_unpacklo_epi16(_mm_mullo_epi16(intra16, q16), _mm_mulhi_epu16(intra16, q16));
        const __m128i intra = _mm_unpacklo_epi16(intra16, z);
        const __m128i diff = _mm_sub_epi32(intra, _mm_unpacklo_epi16(mn16, z));
        const __m128 pinf = _mm_cvtepi32_ps(_mm_unpacklo_epi16(zm_ld8(pin + i), z));
        const __m128 amount = _mm_add_ps(pinf, _mm_mul_ps(zm_u32_to_float(prod), fv));
        __m128 r = _mm_div_ps(_mm_mul_ps(amount, _mm_cvtepi32_ps(diff)), _mm_cvtepi32_ps(intra));
        r = _mm_add_ps(r, _mm_set1_ps(0.5f));
        r = _mm_min_ps(r, _mm_set1_ps(32767.0f));
        __m128i out = _mm_cvttps_epi32(r);
        out = _mm_andnot_si128(_mm_cmpeq_epi32(intra, z), out);
        zm_st8(dst + i, _mm_packs_epi32(out, out));
    }
    for (; i < len; i++)
        zm_mbtree_scalar(pin, intra_c, inter_c, inv_q, fps, i, dst);
}

#define ZM_DEF_MBTREE(l)                                                                     \
    void zarn_mbtree_propagate_amounts_##l(int16_t *dst, uint16_t *propagate_in,             \
                                           uint16_t *intra_costs, uint16_t *inter_costs,     \
                                           uint16_t *inv_qscales, float *fps_factor, int len) \
    {                                                                                        \
        zm_mbtree_amounts(dst, propagate_in, intra_costs, inter_costs, inv_qscales,          \
                          fps_factor, len);                                                  \
    }

#endif
