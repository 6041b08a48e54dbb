/*
 * mc_avg2_x86.h: the avg2 family, the rounding mean of two rows on one stride
 * that the quarter-sample luma glue uses, with the width tables of the glue
 * members. Included by common/simd/mc_x86.h after its row spans.
 *
 * Processors with the Cache32 or Cache64 trait pay for a load that straddles a
 * cache line (of 32 or 64 bytes): an unaligned 8-byte load at line offsets
 * L - 7 .. L - 1, a 16-byte one at L - 15 .. L - 1. Their split members test the
 * first source's line offset once per call and, where a row may straddle, build
 * every unaligned 8-byte group from the two aligned quadwords around it (8-bit
 * samples only; the traits leave the other builds alone). The SSSE3 Cache64
 * member builds 16-byte rows from aligned blocks by byte alignment instead, in
 * one of 32 loop bodies chosen by the two sources' misalignments.
 *
 * Every form writes exactly the block's samples with exactly the values of the
 * plain mean.
 */
#ifndef ZARN_MC_AVG2_X86_H
#define ZARN_MC_AVG2_X86_H

/* The width tables of the luma glue. */
enum {
    ZA_PLAIN,              /* every width by the plain rows of the level */
    ZA_CACHE32_MMX2,       /* 8 .. 20 by the 32-byte-line split members */
    ZA_CACHE64_MMX2,       /* 8 .. 20 by the 64-byte-line split members */
    ZA_CACHE64_SSE2,       /* 8 split; 12, 16 and 20 plain 16-byte rows or split */
    ZA_CACHE64_SSSE3,      /* 8 split; 12, 16 aligned blocks; 20 as SSE2 */
    ZA_CACHE64_SSSE3_ATOM, /* 8 plain; 12, 16 aligned blocks; 20 plain */
};

#if !ZARN_HIGH_BIT_DEPTH

/* The 8 bytes at p from the aligned quadwords that hold them. */
ZMI __m128i za_ld8_split(const uint8_t *p)
{
    const uint8_t *base = (const uint8_t *)((uintptr_t)p & ~(uintptr_t)7);
    const int sh = (int)((uintptr_t)p & 7) * 8;
    return _mm_or_si128(_mm_srl_epi64(zm_ld8(base), _mm_cvtsi32_si128(sh)),
                        _mm_sll_epi64(zm_ld8(base + 8), _mm_cvtsi32_si128(64 - sh)));
}

/* Split rows: n bytes (8, 12, 16 or 20) per row, one row per step. */
ZMI void za_avg2_split(uint8_t *dst, intptr_t ds, const uint8_t *a, intptr_t ss, const uint8_t *b, int n,
                       int height)
{
    for (int y = 0; y < height; y++, dst += ds, a += ss, b += ss) {
        int x = 0;
        for (; x + 8 <= n; x += 8)
            zm_st8(dst + x, _mm_avg_epu8(za_ld8_split(a + x), za_ld8_split(b + x)));
        if (x < n)
            zm_st4(dst + x, _mm_avg_epu8(za_ld8_split(a + x), za_ld8_split(b + x)));
    }
}

/* Whether a row of n bytes at a line offset may straddle a line of L bytes, by
 * the split members' tests. */
ZMI int za_may_straddle(const uint8_t *a, const uint8_t *b, int n, int line)
{
    if ((((uintptr_t)a | (uintptr_t)b) & 7) == 0)
        return 0;
    const int off = (int)((uintptr_t)a & (uintptr_t)(line - 1));
    switch (n) {
    case 8: return off >= line - 8;
    case 12: return off > line - 16;
    case 16: return off >= line - 16;
    default: return off > line - 24;
    }
}

/* The mean of the 16-byte rows at a - J1 + k and b - J2 + k (k = 0 .. 15) built
 * from aligned blocks; n bytes (12 or 16) stored per row. */
template <int J1, int J2>
ZMI void za_avg2_aligned(uint8_t *dst, intptr_t ds, const uint8_t *a, intptr_t ss, const uint8_t *b, int n,
                         int height)
{
#if defined(__SSSE3__)
    const uint8_t *pa = a - J1, *pb = b - J2;
    for (int y = 0; y < height; y++, dst += ds, pa += ss, pb += ss) {
        __m128i va = _mm_load_si128((const __m128i *)pa), vb = _mm_load_si128((const __m128i *)pb);
        if constexpr (J1 != 0)
            va = _mm_alignr_epi8(_mm_load_si128((const __m128i *)(pa + 16)), va, J1);
        if constexpr (J2 != 0)
            vb = _mm_alignr_epi8(_mm_load_si128((const __m128i *)(pb + 16)), vb, J2);
        const __m128i r = _mm_avg_epu8(va, vb);
        if (n == 16) {
            zm_st16(dst, r);
        } else {
            zm_st8(dst, r);
            zm_st4(dst + 8, _mm_srli_si128(r, 8));
        }
    }
#endif
}

/* The SSSE3 Cache64 member of widths 12 and 16: body 2j + d serves a first
 * source at misalignment j and a second at j + d (d = 0 or 1; j + 1 = 16 is the
 * next aligned block itself). The glue's second source lies on another plane at
 * the same offset plus 0 or 1 sample; any other pair, or a stride that moves the
 * misalignment from row to row, takes the plain rows. */
ZMI void za_avg2_w16_ssse3(uint8_t *dst, intptr_t ds, const uint8_t *a, intptr_t ss, const uint8_t *b, int n,
                           int height)
{
    const int j = (int)((uintptr_t)a & 15), d = ((int)((uintptr_t)b & 15) - j) & 15;
    if (d > 1 || (ss & 15)) {
        for (int y = 0; y < height; y++)
            zm_avg_span(dst + y * ds, a + y * ss, b + y * ss, n);
        return;
    }
#define ZA_BODY(J)                                                                          \
    case 2 * J:                                                                             \
        za_avg2_aligned<J, J>(dst, ds, a, ss, b, n, height);                                \
        return;                                                                             \
    case 2 * J + 1:                                                                         \
        za_avg2_aligned<J, (J + 1) & 15>(dst, ds, a, ss, b, n, height);                     \
        return;
    switch (2 * j + d) {
        ZA_BODY(0) ZA_BODY(1) ZA_BODY(2) ZA_BODY(3) ZA_BODY(4) ZA_BODY(5) ZA_BODY(6) ZA_BODY(7)
        ZA_BODY(8) ZA_BODY(9) ZA_BODY(10) ZA_BODY(11) ZA_BODY(12) ZA_BODY(13) ZA_BODY(14) ZA_BODY(15)
    }
#undef ZA_BODY
}

/* The rows of one width by the split member of a line size, or plainly where no
 * row may straddle. */
ZMI void za_avg2_cache(uint8_t *dst, intptr_t ds, const uint8_t *a, intptr_t ss, const uint8_t *b, int n,
                       int height, int line)
{
    if (za_may_straddle(a, b, n, line))
        za_avg2_split(dst, ds, a, ss, b, n, height);
    else
        for (int y = 0; y < height; y++)
            zm_avg_span(dst + y * ds, a + y * ss, b + y * ss, n);
}

#endif

/* The avg2 entry of a glue table for a width (4, 8, 12, 16 or 20). */
ZMI void za_avg2(int table, pixel *dst, intptr_t ds, const pixel *a, intptr_t ss, const pixel *b, int width,
                 int height)
{
#if !ZARN_HIGH_BIT_DEPTH
    if (width > 4 && table != ZA_PLAIN) {
        const int split_8 = table != ZA_CACHE64_SSSE3_ATOM;
        switch (table) {
        case ZA_CACHE32_MMX2:
            za_avg2_cache(dst, ds, a, ss, b, width, height, 32);
            return;
        case ZA_CACHE64_MMX2:
            za_avg2_cache(dst, ds, a, ss, b, width, height, 64);
            return;
        default:
            if (width == 8 && split_8) {
                za_avg2_cache(dst, ds, a, ss, b, 8, height, 64);
                return;
            }
            if ((width == 12 || width == 16) && table != ZA_CACHE64_SSE2) {
                za_avg2_w16_ssse3(dst, ds, a, ss, b, width, height);
                return;
            }
            if (width != 8 && table != ZA_CACHE64_SSSE3_ATOM) {
                za_avg2_cache(dst, ds, a, ss, b, width, height, 64);
                return;
            }
        }
    }
#endif
    zm_avg2(dst, ds, a, ss, b, width, height);
}

#endif
