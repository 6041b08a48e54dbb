/*
 * level_range.cpp: coded levels that a decoder can reconstruct in 16-bit
 * arithmetic. H.264 forbids streams whose scaled coefficients or inverse-
 * transform intermediates leave -2^(7 + depth) .. 2^(7 + depth) - 1. The flat
 * and default matrices keep far enough inside; custom matrices with extreme
 * entries do not: a coarse step rounded the same way at several positions of a
 * block adds up past the limit. With custom matrices each coded block is
 * checked as a decoder computes it (rows, then columns, with the standard's
 * own intermediates), and while it does not fit, the level that dequantises
 * to the largest magnitude is moved one step toward zero. A block that fits
 * is left as it is.
 */
#include "encoder/mb_encode_internal.h"

#include <limits.h>
#include <stdlib.h>

static inline int64_t dequantised(int level, int32_t scale, int qp, int base)
{
    const int shift = qp / 6 - base;
    if (shift >= 0)
        return (int64_t)level * scale * ((int64_t)1 << shift);
    return ((int64_t)level * scale + ((int64_t)1 << (-shift - 1))) >> -shift;
}

static inline int fits(int64_t v, int64_t limit) { return v >= -limit - 1 && v <= limit; }

/* One 4-point pass; 0 when a value leaves the range. */
static inline int pass4(const int64_t in[4], int64_t out[4], int64_t limit)
{
    const int64_t e0 = in[0] + in[2], e1 = in[0] - in[2];
    const int64_t e2 = (in[1] >> 1) - in[3], e3 = in[1] + (in[3] >> 1);
    out[0] = e0 + e3;
    out[1] = e1 + e2;
    out[2] = e1 - e2;
    out[3] = e0 - e3;
    return fits(e0, limit) & fits(e1, limit) & fits(e2, limit) & fits(e3, limit) & fits(out[0], limit) &
           fits(out[1], limit) & fits(out[2], limit) & fits(out[3], limit);
}

/* d[row][column]: the scaled coefficients (row = vertical frequency). */
static int transform_4x4_fits(const int64_t d[4][4], int64_t limit)
{
    int64_t f[4][4];
    int ok = 1;
    for (int i = 0; i < 4; i++)
        ok &= pass4(d[i], f[i], limit);
    for (int j = 0; j < 4 && ok; j++) {
        const int64_t col[4] = {f[0][j], f[1][j], f[2][j], f[3][j]};
        int64_t h[4];
        ok &= pass4(col, h, limit);
    }
    return ok;
}

static inline int pass8(const int64_t d[8], int64_t out[8], int64_t limit)
{
    int64_t e[8], f[8];
    e[0] = d[0] + d[4];
    e[1] = -d[3] + d[5] - d[7] - (d[7] >> 1);
    e[2] = d[0] - d[4];
    e[3] = d[1] + d[7] - d[3] - (d[3] >> 1);
    e[4] = (d[2] >> 1) - d[6];
    e[5] = -d[1] + d[7] + d[5] + (d[5] >> 1);
    e[6] = d[2] + (d[6] >> 1);
    e[7] = d[3] + d[5] + d[1] + (d[1] >> 1);
    f[0] = e[0] + e[6];
    f[1] = e[1] + (e[7] >> 2);
    f[2] = e[2] + e[4];
    f[3] = e[3] + (e[5] >> 2);
    f[4] = e[2] - e[4];
    f[5] = (e[3] >> 2) - e[5];
    f[6] = e[0] - e[6];
    f[7] = e[7] - (e[1] >> 2);
    out[0] = f[0] + f[7];
    out[1] = f[2] + f[5];
    out[2] = f[4] + f[3];
    out[3] = f[6] + f[1];
    out[4] = f[6] - f[1];
    out[5] = f[4] - f[3];
    out[6] = f[2] - f[5];
    out[7] = f[0] - f[7];
    int ok = 1;
    for (int k = 0; k < 8; k++)
        ok &= fits(e[k], limit) & fits(f[k], limit) & fits(out[k], limit);
    return ok;
}

static int transform_8x8_fits(const int64_t d[8][8], int64_t limit)
{
    int64_t g[8][8];
    int ok = 1;
    for (int i = 0; i < 8; i++)
        ok &= pass8(d[i], g[i], limit);
    for (int j = 0; j < 8 && ok; j++) {
        int64_t col[8], m[8];
        for (int i = 0; i < 8; i++)
            col[i] = g[i][j];
        ok &= pass8(col, m, limit);
    }
    return ok;
}

/* The block of n x n levels in storage order (index n u + v for horizontal
 * frequency u, vertical v), from position `first` on; the DC given when it
 * is coded apart. Returns the nonzero flag of positions first .. n^2 - 1. */
template <int N>
static int levels_fit(coef *level, const int32_t *scale, int qp, int first, int64_t dc)
{
    const int base = N == 4 ? 4 : 6;
    const int64_t limit = ((int64_t)1 << (7 + ZARN_BIT_DEPTH)) - 1;
    /* A value of either pass weighs each coefficient by at most 1 (4-point) or
     * 1.5 (8-point) per pass: a block whose magnitudes sum to well below the
     * limit fits, and nearly every block stops here. */
    uint64_t sum = 0;
    for (int k = first; k < N * N; k++)
        sum += (uint64_t)(uint32_t)abs(level[k]) * (uint32_t)scale[k];
    if (!sum)
        return 0;
    const int shift = qp / 6 - base;
    const uint64_t bound = (shift >= 0 ? sum << shift : (sum >> -shift) + N * N) + (uint64_t)(dc < 0 ? -dc : dc);
    if (bound * (N == 4 ? 2 : 4) <= (uint64_t)limit)
        return 1;

    int64_t d[N][N];
    for (int k = 0; k < N * N; k++)
        d[k % N][k / N] = k < first ? dc : dequantised(level[k], scale[k], qp, base);
    auto block_fits = [&]() {
        for (int k = 0; k < N * N; k++)
            if (!fits(d[k % N][k / N], limit))
                return 0;
        return N == 4 ? transform_4x4_fits((const int64_t(*)[4])d, limit)
                      : transform_8x8_fits((const int64_t(*)[8])d, limit);
    };
    while (!block_fits()) {
        int best = -1;
        int64_t largest = 0;
        for (int k = first; k < N * N; k++) {
            const int64_t v = d[k % N][k / N];
            const int64_t mag = v < 0 ? -v : v;
            if (level[k] && mag > largest) {
                largest = mag;
                best = k;
            }
        }
        if (best < 0)
            break; /* only a DC coded apart is left */
        level[best] = (coef)(level[best] > 0 ? level[best] - 1 : level[best] + 1);
        d[best % N][best / N] = dequantised(level[best], scale[best], qp, base);
    }
    int any = 0;
    for (int k = first; k < N * N; k++)
        any |= level[k] != 0;
    return any;
}

int zarn_levels_fit_4x4(zarn_encoder *h, coef level[16], int list, int qp)
{
    return levels_fit<4>(level, h->quant_tables.dequant_4x4[list][qp % 6], qp, 0, 0);
}

int zarn_levels_fit_4x4_ac(zarn_encoder *h, coef level[16], int list, int qp, int dc)
{
    return levels_fit<4>(level, h->quant_tables.dequant_4x4[list][qp % 6], qp, 1, dc);
}

int zarn_levels_fit_8x8(zarn_encoder *h, coef level[64], int list, int qp)
{
    return levels_fit<8>(level, h->quant_tables.dequant_8x8[list][qp % 6], qp, 0, 0);
}
