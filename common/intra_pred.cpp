/*
 * intra_pred.cpp: portable intra predictors, the 8x8 edge filter and the five
 * predictor-array inits.
 *
 * Every directional predictor is built from one line of neighbours running from
 * the bottom of the left column up through the corner and along the top row;
 * the modes then read its two- and three-tap averages at offsets that depend on
 * the sample position.
 */
#include "common/intra_pred.h"

// Predicts blocks in place from the samples around them: row -1, column -1 and their corner, which
// FDEC reaches with negative coordinates. Predictors write inside the block only, so its
// neighbours stay intact and modes can be tried one after another. The directional modes are
// templates over a neighbour line, filled from the block's surroundings for 4x4 and from an edge
// array for 8x8; zarn_intra_8x8_edge_filter has to fill that array first. zarn_intra_kernels_init
// puts the functions into mode-indexed tables, and zarn_intra_kernel_name maps them back to names.
#define FDEC(x, y) block[(y) * ZARN_RECON_STRIDE + (x)]

// Both round half up: avg2(3, 4) is 4, and avg3(10, 20, 40) is (10 + 40 + 40 + 2) >> 2 = 23.
static inline int avg2(int a, int b) { return (a + b + 1) >> 1; }
static inline int avg3(int a, int b, int c) { return (a + 2 * b + c + 2) >> 2; }

static inline void fill(pixel *block, int w, int h, int v)
{
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            FDEC(x, y) = (pixel)v;
}

/* Vertical and horizontal prediction of a w x h block from the row above and
 * the column to the left. */
static inline void predict_v(pixel *block, int w, int h)
{
    for (int y = 0; y < h; y++)
        memcpy(&FDEC(0, y), &FDEC(0, -1), w * sizeof(pixel));
}

static inline void predict_h(pixel *block, int w, int h)
{
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            FDEC(x, y) = FDEC(-1, y);
}

/* ---- 16x16 ------------------------------------------------------------------------- */

void zarn_intra_16x16_v(pixel *block) { predict_v(block, 16, 16); }
void zarn_intra_16x16_h(pixel *block) { predict_h(block, 16, 16); }

static inline int sum_top(const pixel *block, int x0, int n)
{
    int s = 0;
    for (int x = x0; x < x0 + n; x++)
        s += FDEC(x, -1);
    return s;
}

static inline int sum_left(const pixel *block, int y0, int n)
{
    int s = 0;
    for (int y = y0; y < y0 + n; y++)
        s += FDEC(-1, y);
    return s;
}

void zarn_intra_16x16_dc(pixel *block)
{
    // There are 32 neighbours, so the sum is rounded by 16 and shifted by 5: top all 100 and left
    // all 51 give (1600 + 816 + 16) >> 5 = 76.
    fill(block, 16, 16, (sum_top(block, 0, 16) + sum_left(block, 0, 16) + 16) >> 5);
}

void zarn_intra_16x16_dc_left(pixel *block) { fill(block, 16, 16, (sum_left(block, 0, 16) + 8) >> 4); }
void zarn_intra_16x16_dc_top(pixel *block) { fill(block, 16, 16, (sum_top(block, 0, 16) + 8) >> 4); }
// Reads no neighbours and gives the middle of the range: 128 at 8 bits, 512 at 10.
void zarn_intra_16x16_dc_128(pixel *block) { fill(block, 16, 16, 1 << (ZARN_BIT_DEPTH - 1)); }

/* Plane fill evaluated incrementally from a start value: + b per column, + c per row. */
static inline void plane_fill(pixel *block, int w, int h, int start, int b, int c)
{
    // start, b and c are in 1/32 sample units, and start already contains the 16 that rounds the
    // shift. The extrapolated plane can leave the sample range at either end, so each value is
    // clipped after the shift.
    for (int y = 0; y < h; y++, start += c) {
        int v = start;
        for (int x = 0; x < w; x++, v += b)
            FDEC(x, y) = zarn_clip_pixel(v >> 5);
    }
}

/* Gradient sum over n sample pairs mirrored around the centre of a row or column
 * of 2n samples; index -1 is the corner. */
static inline int gradient_top(const pixel *block, int n)
{
    // For n = 8 the pairs run from columns 8 and 6 with weight 1 to columns 15 and -1 with weight
    // 8, so the corner must be present. A flat row gives 0; a ramp of 1 per column gives 2 * (1 +
    // 4 + ... + 64) = 408.
    int g = 0;
    for (int i = 1; i <= n; i++)
        g += i * (FDEC(n - 1 + i, -1) - FDEC(n - 1 - i, -1));
    return g;
}

static inline int gradient_left(const pixel *block, int n)
{
    int g = 0;
    for (int i = 1; i <= n; i++)
        g += i * (FDEC(-1, n - 1 + i) - FDEC(-1, n - 1 - i));
    return g;
}

void zarn_intra_16x16_p(pixel *block)
{
    int H = gradient_top(block, 8), V = gradient_left(block, 8);
    // The factors turn the weighted sum into a slope in 1/32 samples: H = 408, a ramp of 1 per
    // column, gives (2040 + 32) >> 6 = 32.
    int b = (5 * H + 32) >> 6, c = (5 * V + 32) >> 6;
    // a is 32 times the mean of the two far ends and is taken as the value at sample (7, 7), so
    // the start steps back 7 columns and 7 rows. With all neighbours at 100, a is 3200 and every
    // sample is 3216 >> 5 = 100.
    int a = 16 * (FDEC(-1, 15) + FDEC(15, -1));
    plane_fill(block, 16, 16, a - 7 * b - 7 * c + 16, b, c);
}

/* ---- Chroma ------------------------------------------------------------------------ */

/* DC per 4x4 block: the top-left and the inner blocks of the right column
 * average both neighbours, the rest of the top row the top ones, the rest of the
 * left column the left ones. */
static inline void chroma_dc(pixel *block, int h)
{
    int st0 = sum_top(block, 0, 4), st1 = sum_top(block, 4, 4);
    for (int k = 0; k < h / 4; k++) {
        int sl = sum_left(block, 4 * k, 4);
        // With top halves of 40 and 100 and a left column of 80, the first row of blocks gets (160
        // + 320 + 4) >> 3 = 60 and 100, the rows below get 80 and (400 + 320 + 4) >> 3 = 90. In
        // 8x16 blocks st1 serves the right block of all three lower rows.
        int left_block = k ? (sl + 2) >> 2 : (st0 + sl + 4) >> 3;
        int right_block = k ? (st1 + sl + 4) >> 3 : (st1 + 2) >> 2;
        for (int y = 4 * k; y < 4 * k + 4; y++)
            for (int x = 0; x < 4; x++) {
                FDEC(x, y) = (pixel)left_block;
                FDEC(x + 4, y) = (pixel)right_block;
            }
    }
}

static inline void chroma_dc_top(pixel *block, int h)
{
    // Each 4-wide half keeps its own mean over the full height, so a step between the two halves
    // of the top row survives.
    int v0 = (sum_top(block, 0, 4) + 2) >> 2, v1 = (sum_top(block, 4, 4) + 2) >> 2;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < 4; x++) {
            FDEC(x, y) = (pixel)v0;
            FDEC(x + 4, y) = (pixel)v1;
        }
}

static inline void chroma_dc_left(pixel *block, int h)
{
    for (int k = 0; k < h / 4; k++) {
        int v = (sum_left(block, 4 * k, 4) + 2) >> 2;
        for (int y = 4 * k; y < 4 * k + 4; y++)
            for (int x = 0; x < 8; x++)
                FDEC(x, y) = (pixel)v;
    }
}

void zarn_intra_chroma_8x8_dc(pixel *block) { chroma_dc(block, 8); }
void zarn_intra_chroma_8x8_h(pixel *block) { predict_h(block, 8, 8); }
void zarn_intra_chroma_8x8_v(pixel *block) { predict_v(block, 8, 8); }
void zarn_intra_chroma_8x8_dc_left(pixel *block) { chroma_dc_left(block, 8); }
void zarn_intra_chroma_8x8_dc_top(pixel *block) { chroma_dc_top(block, 8); }
void zarn_intra_chroma_8x8_dc_128(pixel *block) { fill(block, 8, 8, 1 << (ZARN_BIT_DEPTH - 1)); }

void zarn_intra_chroma_8x8_p(pixel *block)
{
    int H = gradient_top(block, 4), V = gradient_left(block, 4);
    // Four pairs feed each gradient here, so the factors differ from 16x16: a ramp of 1 per sample
    // sums to 60, and (17 * 60 + 16) >> 5 is 32 again. The anchor moves to sample (3, 3).
    int b = (17 * H + 16) >> 5, c = (17 * V + 16) >> 5;
    int a = 16 * (FDEC(-1, 7) + FDEC(7, -1));
    plane_fill(block, 8, 8, a - 3 * b - 3 * c + 16, b, c);
}

void zarn_intra_chroma_8x16_dc(pixel *block) { chroma_dc(block, 16); }
void zarn_intra_chroma_8x16_h(pixel *block) { predict_h(block, 8, 16); }
void zarn_intra_chroma_8x16_v(pixel *block) { predict_v(block, 8, 16); }
void zarn_intra_chroma_8x16_dc_left(pixel *block) { chroma_dc_left(block, 16); }
void zarn_intra_chroma_8x16_dc_top(pixel *block) { chroma_dc_top(block, 16); }
void zarn_intra_chroma_8x16_dc_128(pixel *block) { fill(block, 8, 16, 1 << (ZARN_BIT_DEPTH - 1)); }

void zarn_intra_chroma_8x16_p(pixel *block)
{
    int H = gradient_top(block, 4), V = gradient_left(block, 8);
    // The block is 8 wide but 16 high, so the horizontal slope uses the 8-sample scaling and the
    // vertical one the 16-sample scaling, with the anchor at column 3, row 7.
    int b = (17 * H + 16) >> 5, c = (5 * V + 32) >> 6;
    int a = 16 * (FDEC(-1, 15) + FDEC(7, -1));
    plane_fill(block, 8, 16, a - 3 * b - 7 * c + 16, b, c);
}

/* ---- Directional modes of 4x4 and 8x8 blocks ------------------------------------- */

/* The neighbour line z of an n x n block: z[k] for k < n is left row n - 1 - k,
 * z[n] the corner, z[n + 1 + x] top column x (x < 2n). */
namespace {

// With N = 4, z[0] is left row 3, z[3] left row 0, z[4] the corner and z[5] to z[12] top columns 0
// to 7. f3(k) is centred on k, so k must lie between 1 and 3N - 1; f2(k) also reads k + 1 and may
// start at 0.
template <int N> struct line {
    int z[3 * N + 1];
    int top(int x) const { return z[N + 1 + x]; }
    int left(int y) const { return z[N - 1 - y]; }
    int f2(int k) const { return avg2(z[k], z[k + 1]); }
    int f3(int k) const { return avg3(z[k - 1], z[k], z[k + 1]); }
};

template <int N> void predict_ddl(pixel *block, const line<N> &e)
{
    // Samples with equal x + y share a value. For N = 4, (0, 0) averages top columns 0 to 2; (3,
    // 3) would need z[13], past the end, so the last top sample is repeated there and gets weight
    // 3.
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++)
            FDEC(x, y) = (pixel)(x + y == 2 * N - 2 ? (e.top(2 * N - 2) + 3 * e.top(2 * N - 1) + 2) >> 2
                                                    : e.f3(N + 2 + x + y));
}

template <int N> void predict_ddr(pixel *block, const line<N> &e)
{
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++)
            FDEC(x, y) = (pixel)e.f3(N + x - y);
}

template <int N> void predict_vr(pixel *block, const line<N> &e)
{
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++) {
            // z picks the case. For N = 4, (0, 0) has z = 0 and averages the corner and top 0; (0,
            // 1) has z = -1 and is centred on the corner; (0, 2) has z = -2 and takes f3(3), down
            // the left column. The z >= 0 test keeps even negatives such as -2 out of the two-tap
            // case.
            int z = 2 * x - y, v;
            if (z >= 0 && !(z & 1))
                v = e.f2(N + x - (y >> 1));
            else if (z >= -1)
                v = e.f3(N + x - (y >> 1));
            else
                v = e.f3(N + 1 + z);
            FDEC(x, y) = (pixel)v;
        }
}

template <int N> void predict_hd(pixel *block, const line<N> &e)
{
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++) {
            // Mirrors predict_vr with x and y exchanged: for N = 4, (0, 0) averages left 0 and the
            // corner, (1, 0) is centred on the corner, and (2, 0) takes f3(5), on the top row.
            int z = 2 * y - x, v;
            if (z >= 0 && !(z & 1))
                v = e.f2(N - 1 - y + (x >> 1));
            else if (z >= -1)
                v = e.f3(N - y + (x >> 1));
            else
                v = e.f3(N - 1 - z);
            FDEC(x, y) = (pixel)v;
        }
}

template <int N> void predict_vl(pixel *block, const line<N> &e)
{
    // Even rows use two taps, odd rows three, and each pair of rows moves one column right. At N =
    // 8 the last sample takes f3(20), top columns 10 to 12, so top-right samples are needed.
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++)
            FDEC(x, y) = (pixel)(y & 1 ? e.f3(N + 2 + x + (y >> 1)) : e.f2(N + 1 + x + (y >> 1)));
}

template <int N> void predict_hu(pixel *block, const line<N> &e)
{
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++) {
            // Only the left column is read, and it runs out at the bottom. For N = 4, z = 4
            // averages left rows 2 and 3; z = 5 would reach z[-1], so row 3 is counted three times
            // instead; beyond that the value is row 3 itself.
            int z = x + 2 * y, k = y + (x >> 1), v;
            if (z > 2 * N - 3)
                v = e.left(N - 1);
            else if (z == 2 * N - 3)
                v = (e.left(N - 2) + 3 * e.left(N - 1) + 2) >> 2;
            else if (z & 1)
                v = e.f3(N - 2 - k);
            else
                v = e.f2(N - 2 - k);
            FDEC(x, y) = (pixel)v;
        }
}

} // namespace

/* ---- 4x4 ----------------------------------------------------------------------------- */

static inline line<4> line_4x4(const pixel *block)
{
    line<4> e;
    // The neighbours are copied before any sample is written. Top columns 4 to 7, beyond the
    // block, are read whatever the mode; ddl and vl use them, so they must hold valid or
    // substituted samples by then.
    for (int k = 0; k < 4; k++)
        e.z[k] = FDEC(-1, 3 - k);
    for (int x = -1; x < 8; x++)
        e.z[5 + x] = FDEC(x, -1);
    return e;
}

void zarn_intra_4x4_v(pixel *block) { predict_v(block, 4, 4); }
void zarn_intra_4x4_h(pixel *block) { predict_h(block, 4, 4); }

void zarn_intra_4x4_dc(pixel *block) { fill(block, 4, 4, (sum_top(block, 0, 4) + sum_left(block, 0, 4) + 4) >> 3); }
void zarn_intra_4x4_dc_left(pixel *block) { fill(block, 4, 4, (sum_left(block, 0, 4) + 2) >> 2); }
void zarn_intra_4x4_dc_top(pixel *block) { fill(block, 4, 4, (sum_top(block, 0, 4) + 2) >> 2); }
void zarn_intra_4x4_dc_128(pixel *block) { fill(block, 4, 4, 1 << (ZARN_BIT_DEPTH - 1)); }
void zarn_intra_4x4_ddl(pixel *block) { predict_ddl(block, line_4x4(block)); }
void zarn_intra_4x4_ddr(pixel *block) { predict_ddr(block, line_4x4(block)); }
void zarn_intra_4x4_vr(pixel *block) { predict_vr(block, line_4x4(block)); }
void zarn_intra_4x4_hd(pixel *block) { predict_hd(block, line_4x4(block)); }
void zarn_intra_4x4_vl(pixel *block) { predict_vl(block, line_4x4(block)); }
void zarn_intra_4x4_hu(pixel *block) { predict_hu(block, line_4x4(block)); }

/* ---- 8x8 ----------------------------------------------------------------------------- */

/* The edge array already is the neighbour line, from element 7. */
static inline line<8> line_8x8(const pixel edge[36])
{
    line<8> e;
    // edge[7] is left row 7, edge[14] left row 0, edge[15] the corner, edge[16] top column 0 and
    // edge[31] top column 15.
    for (int k = 0; k < 25; k++)
        e.z[k] = edge[7 + k];
    return e;
}

void zarn_intra_8x8_v(pixel *block, const pixel edge[36])
{
    for (int y = 0; y < 8; y++)
        memcpy(&FDEC(0, y), edge + 16, 8 * sizeof(pixel));
}

void zarn_intra_8x8_h(pixel *block, const pixel edge[36])
{
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            FDEC(x, y) = edge[14 - y];
}

static inline int sum_edge(const pixel *edge, int first, int n)
{
    int s = 0;
    for (int i = first; i < first + n; i++)
        s += edge[i];
    return s;
}

void zarn_intra_8x8_dc(pixel *block, const pixel edge[36])
{
    // The corner at edge[15] lies between the two runs and is left out, which leaves 16 samples.
    fill(block, 8, 8, (sum_edge(edge, 7, 8) + sum_edge(edge, 16, 8) + 8) >> 4);
}

void zarn_intra_8x8_dc_left(pixel *block, const pixel edge[36]) { fill(block, 8, 8, (sum_edge(edge, 7, 8) + 4) >> 3); }
void zarn_intra_8x8_dc_top(pixel *block, const pixel edge[36]) { fill(block, 8, 8, (sum_edge(edge, 16, 8) + 4) >> 3); }
void zarn_intra_8x8_dc_128(pixel *block, const pixel edge[36]) { fill(block, 8, 8, 1 << (ZARN_BIT_DEPTH - 1)); }
void zarn_intra_8x8_ddl(pixel *block, const pixel edge[36]) { predict_ddl(block, line_8x8(edge)); }
void zarn_intra_8x8_ddr(pixel *block, const pixel edge[36]) { predict_ddr(block, line_8x8(edge)); }
void zarn_intra_8x8_vr(pixel *block, const pixel edge[36]) { predict_vr(block, line_8x8(edge)); }
void zarn_intra_8x8_hd(pixel *block, const pixel edge[36]) { predict_hd(block, line_8x8(edge)); }
void zarn_intra_8x8_vl(pixel *block, const pixel edge[36]) { predict_vl(block, line_8x8(edge)); }
void zarn_intra_8x8_hu(pixel *block, const pixel edge[36]) { predict_hu(block, line_8x8(edge)); }

/* The [1, 2, 1] filter of the neighbours of an 8x8 block, with absent top-left
 * and top-right samples replaced by their nearest present neighbour. */
void zarn_intra_8x8_edge_filter(pixel *block, pixel edge[36], int neighbours, int parts)
{
    const int have_tl = neighbours & ZARN_INTRA_HAVE_TOPLEFT;
    const int have_tr = neighbours & ZARN_INTRA_HAVE_TOPRIGHT;
#define T(x) FDEC(x, -1)
#define L(y) FDEC(-1, y)
    const int c = FDEC(-1, -1);
    if (parts & ZARN_INTRA_EDGE_LEFT) {
        // The corner is written with the left part and mixes T(0), c and L(0) whatever the
        // neighbour flags say, so it is meaningful only when all three exist; ddr, vr and hd
        // depend on it.
        edge[15] = (pixel)avg3(T(0), c, L(0));
        // Without a top-left sample the first left one is counted again: L(0) = 100 and L(1) = 60
        // give (300 + 60 + 2) >> 2 = 90.
        edge[14] = (pixel)avg3(have_tl ? c : L(0), L(0), L(1));
        for (int y = 1; y < 7; y++)
            edge[14 - y] = (pixel)avg3(L(y - 1), L(y), L(y + 1));
        // Row 7 has no sample below it in the filter, so it takes weight 3. edge[6] repeats the
        // value one step past the line; line_8x8 starts at 7 and doesn't read it.
        edge[7] = edge[6] = (pixel)((L(6) + 3 * L(7) + 2) >> 2);
    }
    if (parts & ZARN_INTRA_EDGE_TOP) {
        edge[16] = (pixel)avg3(have_tl ? c : T(0), T(0), T(1));
        for (int x = 1; x < 7; x++)
            edge[16 + x] = (pixel)avg3(T(x - 1), T(x), T(x + 1));
        // Column 7 already needs the first top-right sample, so ZARN_INTRA_HAVE_TOPRIGHT matters
        // even when the top-right part isn't requested.
        edge[23] = (pixel)avg3(T(6), T(7), have_tr ? T(8) : T(7));
        // Asking for the top-right part without the top part writes nothing.
        if (parts & ZARN_INTRA_EDGE_TOPRIGHT) {
            if (have_tr) {
                for (int x = 8; x < 15; x++)
                    edge[16 + x] = (pixel)avg3(T(x - 1), T(x), T(x + 1));
                edge[31] = edge[32] = (pixel)((T(14) + 3 * T(15) + 2) >> 2);
            } else {
                // Plain T(7) is what the filter itself would give on a row of repeated T(7)
                // samples.
                for (int i = 24; i <= 32; i++)
                    edge[i] = T(7);
            }
        }
    }
#undef T
#undef L
}

#undef FDEC

/* ---- Inits -------------------------------------------------------------------------- */

#define NAME(fn, name) {(const void *)fn, name}
// Functions are matched by address, so a new predictor needs an entry here to be found by name.
static const zarn_kernel_name portable_names[] = {
    NAME(zarn_intra_16x16_v, "intra_16x16_v"),
    NAME(zarn_intra_16x16_h, "intra_16x16_h"),
    NAME(zarn_intra_16x16_dc, "intra_16x16_dc"),
    NAME(zarn_intra_16x16_p, "intra_16x16_p"),
    NAME(zarn_intra_16x16_dc_left, "intra_16x16_dc_left"),
    NAME(zarn_intra_16x16_dc_top, "intra_16x16_dc_top"),
    NAME(zarn_intra_16x16_dc_128, "intra_16x16_dc_128"),
    NAME(zarn_intra_4x4_v, "intra_4x4_v"),
    NAME(zarn_intra_4x4_h, "intra_4x4_h"),
    NAME(zarn_intra_4x4_dc, "intra_4x4_dc"),
    NAME(zarn_intra_4x4_ddl, "intra_4x4_ddl"),
    NAME(zarn_intra_4x4_ddr, "intra_4x4_ddr"),
    NAME(zarn_intra_4x4_vr, "intra_4x4_vr"),
    NAME(zarn_intra_4x4_hd, "intra_4x4_hd"),
    NAME(zarn_intra_4x4_vl, "intra_4x4_vl"),
    NAME(zarn_intra_4x4_hu, "intra_4x4_hu"),
    NAME(zarn_intra_4x4_dc_left, "intra_4x4_dc_left"),
    NAME(zarn_intra_4x4_dc_top, "intra_4x4_dc_top"),
    NAME(zarn_intra_4x4_dc_128, "intra_4x4_dc_128"),
    NAME(zarn_intra_8x8_v, "intra_8x8_v"),
    NAME(zarn_intra_8x8_h, "intra_8x8_h"),
    NAME(zarn_intra_8x8_dc, "intra_8x8_dc"),
    NAME(zarn_intra_8x8_ddl, "intra_8x8_ddl"),
    NAME(zarn_intra_8x8_ddr, "intra_8x8_ddr"),
    NAME(zarn_intra_8x8_vr, "intra_8x8_vr"),
    NAME(zarn_intra_8x8_hd, "intra_8x8_hd"),
    NAME(zarn_intra_8x8_vl, "intra_8x8_vl"),
    NAME(zarn_intra_8x8_hu, "intra_8x8_hu"),
    NAME(zarn_intra_8x8_dc_left, "intra_8x8_dc_left"),
    NAME(zarn_intra_8x8_dc_top, "intra_8x8_dc_top"),
    NAME(zarn_intra_8x8_dc_128, "intra_8x8_dc_128"),
    NAME(zarn_intra_8x8_edge_filter, "intra_8x8_edge_filter"),
    NAME(zarn_intra_chroma_8x8_dc, "intra_chroma_8x8_dc"),
    NAME(zarn_intra_chroma_8x8_h, "intra_chroma_8x8_h"),
    NAME(zarn_intra_chroma_8x8_v, "intra_chroma_8x8_v"),
    NAME(zarn_intra_chroma_8x8_p, "intra_chroma_8x8_p"),
    NAME(zarn_intra_chroma_8x8_dc_left, "intra_chroma_8x8_dc_left"),
    NAME(zarn_intra_chroma_8x8_dc_top, "intra_chroma_8x8_dc_top"),
    NAME(zarn_intra_chroma_8x8_dc_128, "intra_chroma_8x8_dc_128"),
    NAME(zarn_intra_chroma_8x16_dc, "intra_chroma_8x16_dc"),
    NAME(zarn_intra_chroma_8x16_h, "intra_chroma_8x16_h"),
    NAME(zarn_intra_chroma_8x16_v, "intra_chroma_8x16_v"),
    NAME(zarn_intra_chroma_8x16_p, "intra_chroma_8x16_p"),
    NAME(zarn_intra_chroma_8x16_dc_left, "intra_chroma_8x16_dc_left"),
    NAME(zarn_intra_chroma_8x16_dc_top, "intra_chroma_8x16_dc_top"),
    NAME(zarn_intra_chroma_8x16_dc_128, "intra_chroma_8x16_dc_128"),
};
#undef NAME

const char *zarn_intra_kernel_name(const void *fn)
{
    // Portable functions are looked up first, then the x86 ones; for an address in neither, the
    // caller gets the result of the second lookup.
    const char *name = zarn_kernel_name_lookup(portable_names, ZARN_ARRAY_SIZE(portable_names), fn);
    return name ? name : zarn_kernel_name_lookup(zarn_intra_kernel_names_x86, zarn_intra_kernel_names_x86_count, fn);
}

static void fill_16x16(zarn_intra_predict_fn pf[7])
{
    pf[ZARN_INTRA_16x16_V] = zarn_intra_16x16_v;
    pf[ZARN_INTRA_16x16_H] = zarn_intra_16x16_h;
    pf[ZARN_INTRA_16x16_DC] = zarn_intra_16x16_dc;
    pf[ZARN_INTRA_16x16_P] = zarn_intra_16x16_p;
    pf[ZARN_INTRA_16x16_DC_LEFT] = zarn_intra_16x16_dc_left;
    pf[ZARN_INTRA_16x16_DC_TOP] = zarn_intra_16x16_dc_top;
    pf[ZARN_INTRA_16x16_DC_128] = zarn_intra_16x16_dc_128;
}

static void fill_chroma_8x8(zarn_intra_predict_fn pf[7])
{
    pf[ZARN_INTRA_CHROMA_DC] = zarn_intra_chroma_8x8_dc;
    pf[ZARN_INTRA_CHROMA_H] = zarn_intra_chroma_8x8_h;
    pf[ZARN_INTRA_CHROMA_V] = zarn_intra_chroma_8x8_v;
    pf[ZARN_INTRA_CHROMA_P] = zarn_intra_chroma_8x8_p;
    pf[ZARN_INTRA_CHROMA_DC_LEFT] = zarn_intra_chroma_8x8_dc_left;
    pf[ZARN_INTRA_CHROMA_DC_TOP] = zarn_intra_chroma_8x8_dc_top;
    pf[ZARN_INTRA_CHROMA_DC_128] = zarn_intra_chroma_8x8_dc_128;
}

// Uses the same mode constants as the 8x8 chroma table, so one chroma mode number selects the
// predictor for either block height.
static void fill_chroma_8x16(zarn_intra_predict_fn pf[7])
{
    pf[ZARN_INTRA_CHROMA_DC] = zarn_intra_chroma_8x16_dc;
    pf[ZARN_INTRA_CHROMA_H] = zarn_intra_chroma_8x16_h;
    pf[ZARN_INTRA_CHROMA_V] = zarn_intra_chroma_8x16_v;
    pf[ZARN_INTRA_CHROMA_P] = zarn_intra_chroma_8x16_p;
    pf[ZARN_INTRA_CHROMA_DC_LEFT] = zarn_intra_chroma_8x16_dc_left;
    pf[ZARN_INTRA_CHROMA_DC_TOP] = zarn_intra_chroma_8x16_dc_top;
    pf[ZARN_INTRA_CHROMA_DC_128] = zarn_intra_chroma_8x16_dc_128;
}

// Indexed by the ZARN_INTRA_4x4 constants, so a mode number means the same direction at both
// sizes. These predictors read the edge array, so the filter that fills it is installed with them.
static void fill_8x8(zarn_intra_predict_8x8_fn pf[12], zarn_intra_edge_filter_fn *edge_filter)
{
    pf[ZARN_INTRA_4x4_V] = zarn_intra_8x8_v;
    pf[ZARN_INTRA_4x4_H] = zarn_intra_8x8_h;
    pf[ZARN_INTRA_4x4_DC] = zarn_intra_8x8_dc;
    pf[ZARN_INTRA_4x4_DDL] = zarn_intra_8x8_ddl;
    pf[ZARN_INTRA_4x4_DDR] = zarn_intra_8x8_ddr;
    pf[ZARN_INTRA_4x4_VR] = zarn_intra_8x8_vr;
    pf[ZARN_INTRA_4x4_HD] = zarn_intra_8x8_hd;
    pf[ZARN_INTRA_4x4_VL] = zarn_intra_8x8_vl;
    pf[ZARN_INTRA_4x4_HU] = zarn_intra_8x8_hu;
    pf[ZARN_INTRA_4x4_DC_LEFT] = zarn_intra_8x8_dc_left;
    pf[ZARN_INTRA_4x4_DC_TOP] = zarn_intra_8x8_dc_top;
    pf[ZARN_INTRA_4x4_DC_128] = zarn_intra_8x8_dc_128;
    *edge_filter = zarn_intra_8x8_edge_filter;
}

static void fill_4x4(zarn_intra_predict_fn pf[12])
{
    pf[ZARN_INTRA_4x4_V] = zarn_intra_4x4_v;
    pf[ZARN_INTRA_4x4_H] = zarn_intra_4x4_h;
    pf[ZARN_INTRA_4x4_DC] = zarn_intra_4x4_dc;
    pf[ZARN_INTRA_4x4_DDL] = zarn_intra_4x4_ddl;
    pf[ZARN_INTRA_4x4_DDR] = zarn_intra_4x4_ddr;
    pf[ZARN_INTRA_4x4_VR] = zarn_intra_4x4_vr;
    pf[ZARN_INTRA_4x4_HD] = zarn_intra_4x4_hd;
    pf[ZARN_INTRA_4x4_VL] = zarn_intra_4x4_vl;
    pf[ZARN_INTRA_4x4_HU] = zarn_intra_4x4_hu;
    pf[ZARN_INTRA_4x4_DC_LEFT] = zarn_intra_4x4_dc_left;
    pf[ZARN_INTRA_4x4_DC_TOP] = zarn_intra_4x4_dc_top;
    pf[ZARN_INTRA_4x4_DC_128] = zarn_intra_4x4_dc_128;
}

void zarn_intra_kernels_init(uint32_t cpu, zarn_intra_kernels *table)
{
    fill_16x16(table->intra_16x16);
    fill_chroma_8x8(table->intra_chroma_8x8);
    fill_chroma_8x16(table->intra_chroma_8x16);
    fill_8x8(table->intra_8x8, &table->intra_8x8_edge_filter);
    fill_4x4(table->intra_4x4);
    // Has to run last: the portable entries are in place by now, so any it doesn't replace still
    // work, while an earlier call would have its choices overwritten.
    zarn_intra_kernels_init_x86(cpu, table);
}
