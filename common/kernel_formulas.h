/*
 * kernel_formulas.h: scalar formulas that the portable kernels define and that
 * SIMD members fall back on (for inputs outside their lanes' range) or finish
 * with (for the few values left after the vector part). Static inline, so the
 * portable kernel files and the SIMD level files each compile their own copy
 * (a level file may use nothing else, see common/simd/simd_members.h), and the
 * formula is written once.
 */
#ifndef ZARN_KERNEL_FORMULAS_H
#define ZARN_KERNEL_FORMULAS_H

#include "common/common.h"

/* ---- Transforms ------------------------------------------------------------------- */

/* The 2x2 Hadamard of the four block DCs a (top left), b, c, e of an 8x8 area. */
static inline void zarn_hadamard_2x2(coef d[4], int a, int b, int c, int e)
{
    d[0] = (coef)(a + b + c + e);
    d[1] = (coef)((a + b) - (c + e));
    d[2] = (coef)((a + c) - (b + e));
    d[3] = (coef)(a - b - c + e);
}

/* The 2x4 Hadamard of eight DC values DC(column c, row q) = in[2q + c]: output
 * 2k + 0 is the column sum, 2k + 1 the column difference, along basis row k. */
static inline void zarn_hadamard_2x4(coef out[8], const int in[8])
{
    int s[4], t[4];
    for (int q = 0; q < 4; q++) {
        s[q] = in[2 * q] + in[2 * q + 1];
        t[q] = in[2 * q] - in[2 * q + 1];
    }
    int s01 = s[0] + s[1], s23 = s[2] + s[3], sd01 = s[0] - s[1], sd23 = s[2] - s[3];
    int t01 = t[0] + t[1], t23 = t[2] + t[3], td01 = t[0] - t[1], td23 = t[2] - t[3];
    out[0] = (coef)(s01 + s23);
    out[1] = (coef)(t01 + t23);
    out[2] = (coef)(s01 - s23);
    out[3] = (coef)(t01 - t23);
    out[4] = (coef)(sd01 - sd23);
    out[5] = (coef)(td01 - td23);
    out[6] = (coef)(sd01 + sd23);
    out[7] = (coef)(td01 + td23);
}

/* The 8-point inverse transform of one row or column of coefficients y. */
static inline void zarn_inverse8(int out[8], const int y[8])
{
    int a0 = y[0] + y[4], a4 = y[0] - y[4];
    int a2 = (y[2] >> 1) - y[6], a6 = y[2] + (y[6] >> 1);
    int b0 = a0 + a6, b2 = a4 + a2, b4 = a4 - a2, b6 = a0 - a6;
    int a1 = y[5] - y[3] - y[7] - (y[7] >> 1);
    int a3 = y[1] + y[7] - y[3] - (y[3] >> 1);
    int a5 = y[7] - y[1] + y[5] + (y[5] >> 1);
    int a7 = y[3] + y[5] + y[1] + (y[1] >> 1);
    int b1 = a1 + (a7 >> 2), b7 = a7 - (a1 >> 2);
    int b3 = a3 + (a5 >> 2), b5 = (a3 >> 2) - a5;
    out[0] = b0 + b7;
    out[1] = b2 + b5;
    out[2] = b4 + b3;
    out[3] = b6 + b1;
    out[4] = b6 - b1;
    out[5] = b4 - b3;
    out[6] = b2 - b5;
    out[7] = b0 - b7;
}

/* ---- Quantisation ----------------------------------------------------------------- */

/* One coefficient: sign(c) ((|c| + bias) mf >> 16), in 64 bits so that it stays
 * defined where the 32-bit lanes of the members would overflow. */
static inline coef zarn_quant_one(coef c, uint32_t mf, uint32_t bias)
{
#if ZARN_HIGH_BIT_DEPTH
    if (c > 0)
        return (coef)(((uint64_t)(bias + (uint32_t)c) * mf) >> 16);
    return (coef)-(int64_t)(((uint64_t)(bias - (uint32_t)c) * mf) >> 16);
#else
    if (c > 0)
        return (coef)((((int64_t)bias + c) * mf) >> 16);
    return (coef)-((((int64_t)bias - c) * mf) >> 16);
#endif
}

#endif
