/*
 * zigzag_reorder_x86.h: the bodies of the frame and field reorders written with
 * SSE2 operations only (the MMX- and MMX2-level members of 16-bit coefficients,
 * the SSE2Fast 8x8 frame member, and the members of 32-bit coefficients), static
 * inline so that every level file compiles its own copy with its own flags (see
 * common/simd/simd_members.h).
 *
 * Every output register is the OR of moved copies of the input registers, each
 * masked to the lanes it fills: for 16-bit coefficients one whole-register shift
 * per (output register, input register, lane distance) of the scan order, for
 * 32-bit ones one lane permute per (output register, input register). The terms
 * below were made from the scan orders of common/zigzag.cpp.
 */
#ifndef ZARN_ZIGZAG_REORDER_X86_H
#define ZARN_ZIGZAG_REORDER_X86_H

#include "common/simd/dct_simd.h"

#include <immintrin.h>

/* Forced inlining makes each body dissolve into the member that calls it, so it is compiled with
   that level file's flags, and the static keeps template instantiations from being emitted as weak
   symbols. Any helper added here needs this prefix for the same reason. */
#define ZRI static inline __attribute__((always_inline))

/* Coefficients per register. */
#define ZR_LANES (16 / (int)sizeof(coef))

/* Reads N consecutive registers, so d must hold N * 16 readable bytes but needs no alignment. N
   has to cover the whole block: 64 coefficients take 8 registers of 16-bit lanes or 16 registers
   of 32-bit lanes. */
template <int N>
ZRI void zr_load(__m128i *in, const coef *d)
{
    for (int i = 0; i < N; i++)
        in[i] = _mm_loadu_si128((const __m128i *)(d + ZR_LANES * i));
}

/* Writes all N registers in full. The bodies call it only after every input is loaded and every
   output is built, so the result does not depend on whether level and d overlap. */
template <int N>
ZRI void zr_store(coef *level, const __m128i *out)
{
    for (int i = 0; i < N; i++)
        _mm_storeu_si128((__m128i *)(level + ZR_LANES * i), out[i]);
}

/* The lanes of mask M (bit k: lane k). */
template <int M>
ZRI __m128i zr_lanes()
{
#if ZARN_HIGH_BIT_DEPTH
    /* The setr form takes lane 0 first, so bit 0 of M stands for the lowest address. M = 0xd gives
       all ones in lanes 0, 2 and 3 and zero in lane 1. */
    return _mm_setr_epi32(M & 1 ? -1 : 0, M & 2 ? -1 : 0, M & 4 ? -1 : 0, M & 8 ? -1 : 0);
#else
    /* Same order with eight lanes: M = 0x0c gives all ones in lanes 2 and 3, zero elsewhere. */
    return _mm_setr_epi16(M & 1 ? -1 : 0, M & 2 ? -1 : 0, M & 4 ? -1 : 0, M & 8 ? -1 : 0, M & 16 ? -1 : 0,
                          M & 32 ? -1 : 0, M & 64 ? -1 : 0, M & 128 ? -1 : 0);
#endif
}

/* Input v moved S lanes up (S < 0: down), kept in the lanes of M. */
template <int S, int M>
ZRI __m128i zr_term(__m128i v)
{
    /* The byte shift needs a compile-time count, which is why S is a template argument. Lane k of
       the result comes from lane k - S of v: zr_term<1, 0x0c> puts input lanes 1 and 2 into lanes
       2 and 3. S = 0 needs no move. */
    if constexpr (S > 0)
        v = _mm_slli_si128(v, S * (int)sizeof(coef));
    else if constexpr (S < 0)
        v = _mm_srli_si128(v, -S * (int)sizeof(coef));
    /* The shift carries along neighbours that belong elsewhere; without the mask they would be
       ORed into lanes filled by other terms. */
    return _mm_and_si128(v, zr_lanes<M>());
}

/* Input v with its 32-bit lanes permuted by the immediate I, kept in the lanes
 * of M (32-bit coefficients). */
template <int I, int M>
ZRI __m128i zr_pick(__m128i v)
{
    /* Each two-bit field of I, lowest first, names the source lane of one output lane. 0xe4 is 3,
       2, 1, 0 from the top, the identity, so the shuffle is skipped. 0x94 selects 0, 1, 1, 2 for
       lanes 0 to 3. */
    if constexpr (I != 0xe4)
        v = _mm_shuffle_epi32(v, I);
    /* With all four lanes kept, the mask would change nothing. */
    if constexpr (M == 0xf)
        return v;
    else
        return _mm_and_si128(v, zr_lanes<M>());
}

/* Ends the recursion below, and also serves outputs made of a single term. It has to stand before
   the template, whose body must find it by ordinary lookup. */
ZRI __m128i zr_or(__m128i a) { return a; }
template <typename... T>
ZRI __m128i zr_or(__m128i a, __m128i b, T... rest)
{
    /* Folds two terms into one and recurses on the rest. OR acts as a merge only because the masks
       of one output are disjoint, and together they must cover every lane, or a coefficient would
       be lost as zero. */
    return zr_or(_mm_or_si128(a, b), rest...);
}

#if !ZARN_HIGH_BIT_DEPTH
/* With 16-bit lanes, in[r] holds d[8r] to d[8r + 7], so a term's source index is 8r + lane - S. */
ZRI void zr_frame8x8(coef *level, const coef *d)
{
    __m128i in[8], out[8];
    zr_load<8>(in, d);
    /* Gives d[0], 8, 1, 2, 9, 16, 24, 17. For example, zr_term<5, 0x20>(in[2]) fills lane 5 from
       lane 0 of in[2], which is d[16]. */
    out[0] = zr_or(zr_term<0, 0x01>(in[0]), zr_term<1, 0x0c>(in[0]), zr_term<1, 0x02>(in[1]),
                   zr_term<3, 0x10>(in[1]), zr_term<5, 0x20>(in[2]), zr_term<6, 0x80>(in[2]),
                   zr_term<6, 0x40>(in[3]));
    out[1] = zr_or(zr_term<-2, 0x06>(in[0]), zr_term<-2, 0x01>(in[1]), zr_term<0, 0x08>(in[1]),
                   zr_term<2, 0x10>(in[2]), zr_term<4, 0x20>(in[3]), zr_term<6, 0x40>(in[4]),
                   zr_term<7, 0x80>(in[5]));
    out[2] = zr_or(zr_term<-1, 0x30>(in[0]), zr_term<-1, 0x08>(in[1]), zr_term<1, 0x40>(in[1]),
                   zr_term<-1, 0x04>(in[2]), zr_term<3, 0x80>(in[2]), zr_term<-1, 0x02>(in[3]),
                   zr_term<-1, 0x01>(in[4]));
    out[3] = zr_or(zr_term<-3, 0x01>(in[3]), zr_term<-1, 0x02>(in[4]), zr_term<4, 0x80>(in[4]),
                   zr_term<1, 0x04>(in[5]), zr_term<4, 0x40>(in[5]), zr_term<3, 0x08>(in[6]),
                   zr_term<4, 0x20>(in[6]), zr_term<4, 0x10>(in[7]));
    /* The scan turns at a corner here: 28, 21, 14, 7, then 15, 22, 29, 36. No two neighbours share
       a move and a register, so all eight lanes need their own term. */
    out[4] = zr_or(zr_term<-4, 0x08>(in[0]), zr_term<-4, 0x04>(in[1]), zr_term<-3, 0x10>(in[1]),
                   zr_term<-4, 0x02>(in[2]), zr_term<-1, 0x20>(in[2]), zr_term<-4, 0x01>(in[3]),
                   zr_term<1, 0x40>(in[3]), zr_term<3, 0x80>(in[4]));
    out[5] = zr_or(zr_term<1, 0x80>(in[3]), zr_term<1, 0x40>(in[4]), zr_term<-3, 0x01>(in[5]),
                   zr_term<1, 0x20>(in[5]), zr_term<-1, 0x02>(in[6]), zr_term<1, 0x10>(in[6]),
                   zr_term<1, 0x0c>(in[7]));
    out[6] = zr_or(zr_term<-7, 0x01>(in[2]), zr_term<-6, 0x02>(in[3]), zr_term<-4, 0x04>(in[4]),
                   zr_term<-2, 0x08>(in[5]), zr_term<0, 0x10>(in[6]), zr_term<2, 0x80>(in[6]),
                   zr_term<2, 0x60>(in[7]));
    out[7] = zr_or(zr_term<-6, 0x02>(in[4]), zr_term<-6, 0x01>(in[5]), zr_term<-5, 0x04>(in[5]),
                   zr_term<-3, 0x08>(in[6]), zr_term<-1, 0x40>(in[6]), zr_term<-1, 0x30>(in[7]),
                   zr_term<0, 0x80>(in[7]));
    zr_store<8>(level, out);
}

ZRI void zr_field8x8(coef *level, const coef *d)
{
    __m128i in[8], out[8];
    zr_load<8>(in, d);
    /* Gives d[0], 1, 2, 8, 9, 3, 4, 10. Runs of neighbouring coefficients share one term, so the
       field order needs fewer terms than the frame order. */
    out[0] = zr_or(zr_term<0, 0x07>(in[0]), zr_term<2, 0x60>(in[0]), zr_term<3, 0x18>(in[1]),
                   zr_term<5, 0x80>(in[1]));
    out[1] = zr_or(zr_term<-3, 0x1c>(in[0]), zr_term<-2, 0x02>(in[1]), zr_term<1, 0x20>(in[1]),
                   zr_term<0, 0x01>(in[2]), zr_term<5, 0x40>(in[2]), zr_term<7, 0x80>(in[3]));
    out[2] = zr_or(zr_term<-4, 0x0e>(in[1]), zr_term<-2, 0x01>(in[2]), zr_term<1, 0x10>(in[2]),
                   zr_term<4, 0x20>(in[3]), zr_term<5, 0x80>(in[3]), zr_term<6, 0x40>(in[4]));
    /* Gives 20 to 23, then 27, 33, 40, 34. The next output repeats the same shifts and masks one
       input register further on, which adds 8 to each index. */
    out[3] = zr_or(zr_term<-4, 0x0f>(in[2]), zr_term<1, 0x10>(in[3]), zr_term<4, 0x20>(in[4]),
                   zr_term<5, 0x80>(in[4]), zr_term<6, 0x40>(in[5]));
    out[4] = zr_or(zr_term<-4, 0x0f>(in[3]), zr_term<1, 0x10>(in[4]), zr_term<4, 0x20>(in[5]),
                   zr_term<5, 0x80>(in[5]), zr_term<6, 0x40>(in[6]));
    out[5] = zr_or(zr_term<-4, 0x0f>(in[4]), zr_term<1, 0x10>(in[5]), zr_term<3, 0x80>(in[5]),
                   zr_term<4, 0x60>(in[6]));
    out[6] = zr_or(zr_term<-5, 0x07>(in[5]), zr_term<0, 0x08>(in[6]), zr_term<2, 0xc0>(in[6]),
                   zr_term<4, 0x30>(in[7]));
    out[7] = zr_or(zr_term<-6, 0x03>(in[6]), zr_term<0, 0xfc>(in[7]));
    zr_store<8>(level, out);
}

ZRI void zr_frame4x4(coef *level, const coef *d)
{
    __m128i in[2], out[2];
    zr_load<2>(in, d);
    /* Each register holds two rows of four, so one input is needed at several distances. The
       result is d[0], 4, 1, 2, 5, 8, 12, 9. */
    out[0] = zr_or(zr_term<-3, 0x02>(in[0]), zr_term<-1, 0x10>(in[0]), zr_term<0, 0x01>(in[0]),
                   zr_term<1, 0x0c>(in[0]), zr_term<2, 0x40>(in[1]), zr_term<5, 0x20>(in[1]),
                   zr_term<6, 0x80>(in[1]));
    out[1] = zr_or(zr_term<-6, 0x01>(in[0]), zr_term<-5, 0x04>(in[0]), zr_term<-2, 0x02>(in[0]),
                   zr_term<-1, 0x30>(in[1]), zr_term<0, 0x80>(in[1]), zr_term<1, 0x08>(in[1]),
                   zr_term<3, 0x40>(in[1]));
    zr_store<2>(level, out);
}

ZRI void zr_field4x4(coef *level, const coef *d)
{
    __m128i in[2], out[2];
    zr_load<2>(in, d);
    /* Only lanes 2 to 4 change: the result is d[0], 1, 4, 2, 3, 5, 6, 7. */
    out[0] = zr_or(zr_term<-2, 0x04>(in[0]), zr_term<0, 0xe3>(in[0]), zr_term<1, 0x18>(in[0]));
    /* The second half of this scan is already in order, so d[8] to d[15] pass through unchanged. */
    out[1] = zr_or(zr_term<0, 0xff>(in[1]));
    zr_store<2>(level, out);
}

#endif
#if ZARN_HIGH_BIT_DEPTH
/* With 32-bit lanes a row spans two registers: in[2r] holds columns 0 to 3 of row r and in[2r + 1]
   columns 4 to 7. Outputs 2k and 2k + 1 together hold the order of output k in the 16-bit form. */
ZRI void zr_frame8x8(coef *level, const coef *d)
{
    __m128i in[16], out[16];
    zr_load<16>(in, d);
    /* Lanes 0, 2 and 3 take d[0], d[1] and d[2] through 0x94, and lane 1 takes d[8] from in[2]. */
    out[0] = zr_or(zr_pick<0x94, 0xd>(in[0]), zr_pick<0xe0, 0x2>(in[2]));
    out[1] = zr_or(zr_pick<0xe5, 0x1>(in[2]), zr_pick<0x60, 0xa>(in[4]), zr_pick<0xc4, 0x4>(in[6]));
    out[2] = zr_or(zr_pick<0xec, 0x2>(in[0]), zr_pick<0xc4, 0x4>(in[1]), zr_pick<0xe6, 0x9>(in[2]));
    out[3] = zr_or(zr_pick<0xe6, 0x1>(in[4]), zr_pick<0xe4, 0x2>(in[6]), zr_pick<0xc4, 0x4>(in[8]),
                   zr_pick<0x24, 0x8>(in[10]));
    out[4] = zr_or(zr_pick<0x24, 0x8>(in[3]), zr_pick<0xf4, 0x4>(in[4]), zr_pick<0xe8, 0x2>(in[6]),
                   zr_pick<0xe5, 0x1>(in[8]));
    out[5] = zr_or(zr_pick<0xe9, 0x3>(in[1]), zr_pick<0xd4, 0x4>(in[3]), zr_pick<0x24, 0x8>(in[5]));
    out[6] = zr_or(zr_pick<0xe7, 0x1>(in[6]), zr_pick<0xe8, 0x2>(in[8]), zr_pick<0xd4, 0x4>(in[10]),
                   zr_pick<0x24, 0x8>(in[12]));
    /* Gives 56, 49, 42, 35, a diagonal whose coefficients already sit in their final lanes, so
       four masks do without any shuffle. */
    out[7] = zr_or(zr_pick<0xe4, 0x8>(in[8]), zr_pick<0xe4, 0x4>(in[10]), zr_pick<0xe4, 0x2>(in[12]),
                   zr_pick<0xe4, 0x1>(in[14]));
    out[8] = zr_or(zr_pick<0xe4, 0x8>(in[1]), zr_pick<0xe4, 0x4>(in[3]), zr_pick<0xe4, 0x2>(in[5]),
                   zr_pick<0xe4, 0x1>(in[7]));
    out[9] = zr_or(zr_pick<0xe7, 0x1>(in[3]), zr_pick<0xe8, 0x2>(in[5]), zr_pick<0xd4, 0x4>(in[7]),
                   zr_pick<0x24, 0x8>(in[9]));
    out[10] = zr_or(zr_pick<0xe7, 0x1>(in[10]), zr_pick<0xe8, 0x2>(in[12]), zr_pick<0x94, 0xc>(in[14]));
    out[11] = zr_or(zr_pick<0xa4, 0x8>(in[7]), zr_pick<0xd4, 0x4>(in[9]), zr_pick<0xe0, 0x2>(in[11]),
                   zr_pick<0xe7, 0x1>(in[12]));
    out[12] = zr_or(zr_pick<0xe7, 0x1>(in[5]), zr_pick<0xec, 0x2>(in[7]), zr_pick<0xe4, 0x4>(in[9]),
                   zr_pick<0x64, 0x8>(in[11]));
    out[13] = zr_or(zr_pick<0x64, 0x9>(in[13]), zr_pick<0xec, 0x2>(in[14]), zr_pick<0xc4, 0x4>(in[15]));
    out[14] = zr_or(zr_pick<0xec, 0x2>(in[9]), zr_pick<0xf6, 0x5>(in[11]), zr_pick<0xa4, 0x8>(in[13]));
    out[15] = zr_or(zr_pick<0xf4, 0x4>(in[13]), zr_pick<0xe9, 0xb>(in[15]));
    zr_store<16>(level, out);
}

ZRI void zr_field8x8(coef *level, const coef *d)
{
    __m128i in[16], out[16];
    zr_load<16>(in, d);
    out[0] = zr_or(zr_pick<0xe4, 0x7>(in[0]), zr_pick<0x24, 0x8>(in[2]));
    out[1] = zr_or(zr_pick<0xec, 0x2>(in[0]), zr_pick<0xc4, 0x4>(in[1]), zr_pick<0xa5, 0x9>(in[2]));
    out[2] = zr_or(zr_pick<0x94, 0xc>(in[1]), zr_pick<0xec, 0x2>(in[2]), zr_pick<0xe4, 0x1>(in[4]));
    out[3] = zr_or(zr_pick<0xe7, 0x1>(in[1]), zr_pick<0xe0, 0x2>(in[3]), zr_pick<0xd4, 0x4>(in[4]),
                   zr_pick<0x24, 0x8>(in[6]));
    out[4] = zr_or(zr_pick<0xe4, 0xe>(in[3]), zr_pick<0xe6, 0x1>(in[4]));
    out[5] = zr_or(zr_pick<0xe7, 0x1>(in[4]), zr_pick<0xa4, 0xa>(in[6]), zr_pick<0xc4, 0x4>(in[8]));
    /* These four coefficients, d[20] to d[23], are consecutive in the scan and fill a whole
       register, so the term reduces to a plain copy, with neither shuffle nor mask. */
    out[6] = zr_or(zr_pick<0xe4, 0xf>(in[5]));
    out[7] = zr_or(zr_pick<0xe7, 0x1>(in[6]), zr_pick<0xa4, 0xa>(in[8]), zr_pick<0xc4, 0x4>(in[10]));
    out[8] = zr_or(zr_pick<0xe4, 0xf>(in[7]));
    out[9] = zr_or(zr_pick<0xe7, 0x1>(in[8]), zr_pick<0xa4, 0xa>(in[10]), zr_pick<0xc4, 0x4>(in[12]));
    out[10] = zr_or(zr_pick<0xe4, 0xf>(in[9]));
    out[11] = zr_or(zr_pick<0xe7, 0x1>(in[10]), zr_pick<0x24, 0x8>(in[11]), zr_pick<0xe4, 0x6>(in[12]));
    out[12] = zr_or(zr_pick<0xf9, 0x7>(in[11]), zr_pick<0xe4, 0x8>(in[12]));
    out[13] = zr_or(zr_pick<0x44, 0xc>(in[13]), zr_pick<0xe4, 0x3>(in[14]));
    out[14] = zr_or(zr_pick<0xee, 0x3>(in[13]), zr_pick<0xe4, 0xc>(in[14]));
    out[15] = zr_or(zr_pick<0xe4, 0xf>(in[15]));
    zr_store<16>(level, out);
}

ZRI void zr_frame4x4(coef *level, const coef *d)
{
    __m128i in[4], out[4];
    zr_load<4>(in, d);
    /* Gives d[0], 4, 1, 2. Each register is one row of the block here, so in[1] starts at d[4]. */
    out[0] = zr_or(zr_pick<0x94, 0xd>(in[0]), zr_pick<0xe0, 0x2>(in[1]));
    out[1] = zr_or(zr_pick<0xe5, 0x1>(in[1]), zr_pick<0x60, 0xa>(in[2]), zr_pick<0xc4, 0x4>(in[3]));
    out[2] = zr_or(zr_pick<0xec, 0x2>(in[0]), zr_pick<0xf6, 0x5>(in[1]), zr_pick<0xa4, 0x8>(in[2]));
    out[3] = zr_or(zr_pick<0xf4, 0x4>(in[2]), zr_pick<0xe9, 0xb>(in[3]));
    zr_store<4>(level, out);
}

ZRI void zr_field4x4(coef *level, const coef *d)
{
    __m128i in[4], out[4];
    zr_load<4>(in, d);
    /* Gives d[0], 1, 4, 2; the next output starts with the d[3] left over and goes on with 5, 6,
       7. */
    out[0] = zr_or(zr_pick<0xa4, 0xb>(in[0]), zr_pick<0xc4, 0x4>(in[1]));
    out[1] = zr_or(zr_pick<0xe7, 0x1>(in[0]), zr_pick<0xe4, 0xe>(in[1]));
    out[2] = zr_or(zr_pick<0xe4, 0xf>(in[2]));
    out[3] = zr_or(zr_pick<0xe4, 0xf>(in[3]));
    zr_store<4>(level, out);
}

#endif

/* Pastes form and n into the body's name, so (frame, 8x8, sse2) defines
   zarn_reorder_8x8_frame_sse2 around zr_frame8x8. The level l enters only the symbol name; the
   instructions follow from the flags of the file that expands the macro. */
#define ZR_DEF_REORDER(form, n, l)                                                          \
    void zarn_reorder_##n##_##form##_##l(coef level[], const coef d[]) { zr_##form##n(level, d); }

#endif
