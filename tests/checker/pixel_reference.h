/*
 * pixel_reference.h: reference forms of the pixel-comparison kernels, written
 * from the definitions as directly as possible (Hadamard transforms as matrix
 * products, predictions from the H.264 formulas sample by sample) and sharing no
 * code with the library's portable kernels.
 */
#ifndef ZARN_CHECKER_PIXEL_REFERENCE_H
#define ZARN_CHECKER_PIXEL_REFERENCE_H

#include "common/common.h"

#include <math.h>

static inline int64_t ref_sad(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, int w,
                              int h)
{
    int64_t s = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            s += llabs((long long)a[y * sa + x] - b[y * sb + x]);
    return s;
}

static inline int64_t ref_ssd(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, int w,
                              int h)
{
    int64_t s = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            int64_t d = (int64_t)a[y * sa + x] - b[y * sb + x];
            s += d * d;
        }
    return s;
}

/* Sylvester Hadamard matrix entry of order n (a power of two): (-1)^popcount(i & j). */
static inline int ref_hadamard_entry(int i, int j)
{
    return __builtin_popcount(i & j) & 1 ? -1 : 1;
}

/* Sum of |H d H^T| for an n x n block d (raster order), H of order n. */
static inline int64_t ref_hadamard_abs_sum(const int64_t *d, int n)
{
    int64_t t[64], c[64];
    for (int i = 0; i < n; i++) /* t = H d */
        for (int j = 0; j < n; j++) {
            int64_t s = 0;
            for (int k = 0; k < n; k++)
                s += ref_hadamard_entry(i, k) * d[k * n + j];
            t[i * n + j] = s;
        }
    for (int i = 0; i < n; i++) /* c = t H^T */
        for (int j = 0; j < n; j++) {
            int64_t s = 0;
            for (int k = 0; k < n; k++)
                s += t[i * n + k] * ref_hadamard_entry(j, k);
            c[i * n + j] = s;
        }
    int64_t sum = 0;
    for (int i = 0; i < n * n; i++)
        sum += llabs((long long)c[i]);
    return sum;
}

/* Difference of the n x n block at (bx, by). */
static inline void ref_diff_block(int64_t *d, const pixel *a, intptr_t sa, const pixel *b,
                                  intptr_t sb, int bx, int by, int n)
{
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++)
            d[y * n + x] = (int64_t)a[(by + y) * sa + bx + x] - (b ? b[(by + y) * sb + bx + x] : 0);
}

/* SATD: half the sum over the 4x4 blocks of the magnitudes of the 4x4 Hadamard
 * transform of the difference. */
static inline int64_t ref_satd(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, int w,
                               int h)
{
    int64_t sum = 0, d[16];
    for (int by = 0; by < h; by += 4)
        for (int bx = 0; bx < w; bx += 4) {
            ref_diff_block(d, a, sa, b, sb, bx, by, 4);
            sum += ref_hadamard_abs_sum(d, 4);
        }
    return sum / 2;
}

/* SATD8 (SA8D): the 8x8 Hadamard magnitudes over the block, rounded once, / 4. */
static inline int64_t ref_satd8(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, int w,
                                int h)
{
    int64_t sum = 0, d[64];
    for (int by = 0; by < h; by += 8)
        for (int bx = 0; bx < w; bx += 8) {
            ref_diff_block(d, a, sa, b, sb, bx, by, 8);
            sum += ref_hadamard_abs_sum(d, 8);
        }
    return (sum + 2) >> 2;
}

/* AC energy: per 8x8 block the 4x4 and the 8x8 Hadamard magnitudes without their
 * DC coefficients (the DC of a transform of samples is their sum); the 4x4 total
 * halved in the low word, the 8x8 total quartered in the high word. */
static inline uint64_t ref_hadamard_ac(const pixel *p, intptr_t stride, int w, int h)
{
    int64_t s4 = 0, s8 = 0, d[64];
    for (int by = 0; by < h; by += 8)
        for (int bx = 0; bx < w; bx += 8) {
            for (int qy = 0; qy < 8; qy += 4)
                for (int qx = 0; qx < 8; qx += 4) {
                    ref_diff_block(d, p, stride, 0, 0, bx + qx, by + qy, 4);
                    int64_t dc = 0;
                    for (int i = 0; i < 16; i++)
                        dc += d[i];
                    s4 += ref_hadamard_abs_sum(d, 4) - dc;
                }
            ref_diff_block(d, p, stride, 0, 0, bx, by, 8);
            int64_t dc = 0;
            for (int i = 0; i < 64; i++)
                dc += d[i];
            s8 += ref_hadamard_abs_sum(d, 8) - dc;
        }
    return ((uint64_t)(s8 >> 2) << 32) | (uint64_t)(s4 >> 1);
}

static inline int64_t ref_texture(const pixel *p, intptr_t s, int w, int h)
{
    int64_t t = 0;
    for (int y = 0; y + 1 < h; y++)
        for (int x = 0; x + 1 < w; x++)
            t += llabs((long long)p[y * s + x] - p[y * s + x + 1] - p[(y + 1) * s + x] +
                       p[(y + 1) * s + x + 1]);
    return t;
}

static inline int64_t ref_ssd_fgo(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb,
                                  int w, int h, int strength)
{
    return ref_ssd(a, sa, b, sb, w, h) +
           strength * llabs((long long)(ref_texture(a, sa, w, h) - ref_texture(b, sb, w, h)));
}

static inline uint64_t ref_var_sums(const pixel *p, intptr_t s, int w, int h)
{
    uint64_t sum = 0, sq = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            sum += p[y * s + x];
            sq += (uint64_t)p[y * s + x] * p[y * s + x];
        }
    return (sq << 32) | sum;
}

/* N times the variance of the difference, rounded down: ssd - sum^2 / N. */
static inline int64_t ref_diff_var(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb,
                                   int h, int64_t *ssd)
{
    int64_t sum = 0, sq = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < 8; x++) {
            int64_t d = (int64_t)a[y * sa + x] - b[y * sb + x];
            sum += d;
            sq += d * d;
        }
    *ssd = sq;
    return sq - sum * sum / (8 * h);
}

static inline int64_t ref_sad_vertical(const pixel *p, intptr_t s, int h)
{
    int64_t t = 0;
    for (int y = 1; y < h; y++)
        for (int x = 0; x < 16; x++)
            t += llabs((long long)p[y * s + x] - p[(y - 1) * s + x]);
    return t;
}

static inline int64_t ref_dc_diff(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, int h)
{
    int64_t t = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < 8; x++)
            t += (int64_t)a[y * sa + x] - b[y * sb + x];
    return llabs((long long)t);
}

/* SSIM of one 8x8 window from its four sums, in double precision. The 8- and
 * 9-bit constants are rounded to integers, the 10-bit ones are not. */
static inline double ref_ssim_window(double s1, double s2, double ss, double s12)
{
    double max = ZARN_PIXEL_MAX;
    double c1 = 0.01 * max * 0.01 * max * 64;
    double c2 = 0.03 * max * 0.03 * max * 64 * 63;
    if (ZARN_BIT_DEPTH < 10) {
        c1 = floor(c1 + 0.5);
        c2 = floor(c2 + 0.5);
    }
    double vars = ss * 64 - s1 * s1 - s2 * s2;
    double covar = s12 * 64 - s1 * s2;
    return (2 * s1 * s2 + c1) * (2 * covar + c2) / ((s1 * s1 + s2 * s2 + c1) * (vars + c2));
}

/* ---- Intra predictions from the H.264 formulas --------------------------------- */

/* Neighbours of an n x n block: top[0 .. 2n-1] (with the samples above-right),
 * left[0 .. n-1], corner. P(x, -1) and P(-1, y) as in the standard. */
typedef struct ref_neighbours {
    int top[16];
    int left[16];
    int corner;
} ref_neighbours;

static inline int ref_p(const ref_neighbours *nb, int x, int y)
{
    if (y == -1)
        return x == -1 ? nb->corner : nb->top[x];
    return nb->left[y];
}

/* Prediction of mode m (0..8) of an n x n luma block (n = 4 or 8), with every
 * neighbour present. */
static inline void ref_predict_luma(const ref_neighbours *nb, int n, int mode, int *pred)
{
#define P(x, y) ref_p(nb, x, y)
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++) {
            int v = 0;
            switch (mode) {
            case 0: v = P(x, -1); break;
            case 1: v = P(-1, y); break;
            case 2: {
                int s = 0;
                for (int i = 0; i < n; i++)
                    s += P(i, -1) + P(-1, i);
                v = (s + n) / (2 * n);
                break;
            }
            case 3:
                if (x == n - 1 && y == n - 1)
                    v = (P(2 * n - 2, -1) + 3 * P(2 * n - 1, -1) + 2) >> 2;
                else
                    v = (P(x + y, -1) + 2 * P(x + y + 1, -1) + P(x + y + 2, -1) + 2) >> 2;
                break;
            case 4:
                if (x > y)
                    v = (P(x - y - 2, -1) + 2 * P(x - y - 1, -1) + P(x - y, -1) + 2) >> 2;
                else if (x < y)
                    v = (P(-1, y - x - 2) + 2 * P(-1, y - x - 1) + P(-1, y - x) + 2) >> 2;
                else
                    v = (P(0, -1) + 2 * P(-1, -1) + P(-1, 0) + 2) >> 2;
                break;
            case 5: {
                int z = 2 * x - y;
                if (z >= 0 && !(z & 1))
                    v = (P(x - (y >> 1) - 1, -1) + P(x - (y >> 1), -1) + 1) >> 1;
                else if (z >= 0)
                    v = (P(x - (y >> 1) - 2, -1) + 2 * P(x - (y >> 1) - 1, -1) + P(x - (y >> 1), -1) + 2) >> 2;
                else if (z == -1)
                    v = (P(-1, 0) + 2 * P(-1, -1) + P(0, -1) + 2) >> 2;
                else
                    v = (P(-1, y - 2 * x - 1) + 2 * P(-1, y - 2 * x - 2) + P(-1, y - 2 * x - 3) + 2) >> 2;
                break;
            }
            case 6: {
                int z = 2 * y - x;
                if (z >= 0 && !(z & 1))
                    v = (P(-1, y - (x >> 1) - 1) + P(-1, y - (x >> 1)) + 1) >> 1;
                else if (z >= 0)
                    v = (P(-1, y - (x >> 1) - 2) + 2 * P(-1, y - (x >> 1) - 1) + P(-1, y - (x >> 1)) + 2) >> 2;
                else if (z == -1)
                    v = (P(-1, 0) + 2 * P(-1, -1) + P(0, -1) + 2) >> 2;
                else
                    v = (P(x - 2 * y - 1, -1) + 2 * P(x - 2 * y - 2, -1) + P(x - 2 * y - 3, -1) + 2) >> 2;
                break;
            }
            case 7:
                if (!(y & 1))
                    v = (P(x + (y >> 1), -1) + P(x + (y >> 1) + 1, -1) + 1) >> 1;
                else
                    v = (P(x + (y >> 1), -1) + 2 * P(x + (y >> 1) + 1, -1) + P(x + (y >> 1) + 2, -1) + 2) >> 2;
                break;
            case 8: {
                int z = x + 2 * y, last = 2 * n - 3;
                if (z < last && !(z & 1))
                    v = (P(-1, y + (x >> 1)) + P(-1, y + (x >> 1) + 1) + 1) >> 1;
                else if (z < last)
                    v = (P(-1, y + (x >> 1)) + 2 * P(-1, y + (x >> 1) + 1) + P(-1, y + (x >> 1) + 2) + 2) >> 2;
                else if (z == last)
                    v = (P(-1, n - 2) + 3 * P(-1, n - 1) + 2) >> 2;
                else
                    v = P(-1, n - 1);
                break;
            }
            }
            pred[y * n + x] = v;
        }
#undef P
}

/* 16x16 luma V, H, DC (modes 0, 1, 2) with both neighbours present. */
static inline void ref_predict_16x16(const ref_neighbours *nb, int mode, int *pred)
{
    int s = 0;
    for (int i = 0; i < 16; i++)
        s += nb->top[i] + nb->left[i];
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            pred[y * 16 + x] = mode == 0 ? nb->top[x] : mode == 1 ? nb->left[y] : (s + 16) >> 5;
}

/* Chroma DC (mode 0), horizontal (1) and vertical (2) of an 8 x (4 blocks_y) block.
 * DC per 4x4 block: the top-left block and every block off both edges average the
 * top and left sums, the other blocks of the top row the top only, those of the
 * left column the left only. */
static inline void ref_predict_chroma(const ref_neighbours *nb, int blocks_y, int mode, int *pred)
{
    for (int y = 0; y < 4 * blocks_y; y++)
        for (int x = 0; x < 8; x++) {
            int v;
            if (mode == 1)
                v = nb->left[y];
            else if (mode == 2)
                v = nb->top[x];
            else {
                int xo = x & ~3, yo = y & ~3, st = 0, sl = 0;
                for (int i = 0; i < 4; i++) {
                    st += nb->top[xo + i];
                    sl += nb->left[yo + i];
                }
                if ((xo == 0 && yo == 0) || (xo > 0 && yo > 0))
                    v = (st + sl + 4) >> 3;
                else if (xo > 0)
                    v = (st + 2) >> 2;
                else
                    v = (sl + 2) >> 2;
            }
            pred[y * 8 + x] = v;
        }
}

#endif
