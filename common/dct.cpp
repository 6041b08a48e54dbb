/*
 * dct.cpp: portable transform kernels and the transform table init.
 *
 * Intermediate values are held in coef, as the SIMD members hold them in their
 * lanes, so the portable kernels define the results the members reproduce.
 */
#include "common/dct.h"
#include "common/kernel_formulas.h"

// Forward kernels subtract the prediction in recon from src and transform the difference; inverse
// kernels turn coefficients back into a difference, round it, add it onto recon and clip. The 8x8
// and 16x16 members loop over the 4x4 or 8x8 kernel, while the DC-only members reduce each 4x4
// block to one value and skip the rest of the work. Luma and 4:2:2 chroma DC values get a further
// Hadamard pass over the block grid. The kernels share no state beyond the buffers passed in, and
// zarn_dct_kernels_init publishes them through a function table that the x86 init then receives.
#define SRC(x, y) src[(y) * ZARN_SOURCE_MB_STRIDE + (x)]
#define REC(x, y) recon[(y) * ZARN_RECON_STRIDE + (x)]

/* ---- 4x4 ------------------------------------------------------------------------ */

static void fdct4x4_diff(coef d[16], const pixel *src, const pixel *recon)
{
    // First pass runs along each row, the second down the columns, with basis rows (1,1,1,1),
    // (2,1,-1,-2), (1,-1,-1,1), (1,-2,2,-1). Nothing is scaled here: a flat difference of 3 gives
    // d[0] = 48 and zeros elsewhere.
    coef t[4][4]; /* t[u][y] */
    for (int y = 0; y < 4; y++) {
        int x0 = SRC(0, y) - REC(0, y), x1 = SRC(1, y) - REC(1, y);
        int x2 = SRC(2, y) - REC(2, y), x3 = SRC(3, y) - REC(3, y);
        int s03 = x0 + x3, s12 = x1 + x2, d03 = x0 - x3, d12 = x1 - x2;
        t[0][y] = (coef)(s03 + s12);
        t[1][y] = (coef)(2 * d03 + d12);
        t[2][y] = (coef)(s03 - s12);
        t[3][y] = (coef)(d03 - 2 * d12);
    }
    for (int u = 0; u < 4; u++) {
        int s03 = t[u][0] + t[u][3], s12 = t[u][1] + t[u][2];
        int d03 = t[u][0] - t[u][3], d12 = t[u][1] - t[u][2];
        d[4 * u + 0] = (coef)(s03 + s12);
        d[4 * u + 1] = (coef)(2 * d03 + d12);
        d[4 * u + 2] = (coef)(s03 - s12);
        d[4 * u + 3] = (coef)(d03 - 2 * d12);
    }
}

static void idct4x4_add(pixel *recon, const coef d[16])
{
    // The horizontal frequencies are undone first, then the vertical ones. The >> 1 terms drop a
    // bit, so swapping the passes can change the reconstructed samples.
    coef g[4][4]; /* g[x][v] */
    for (int v = 0; v < 4; v++) {
        int e0 = d[v] + d[8 + v];
        int e1 = d[v] - d[8 + v];
        int e2 = (d[4 + v] >> 1) - d[12 + v];
        int e3 = d[4 + v] + (d[12 + v] >> 1);
        g[0][v] = (coef)(e0 + e3);
        g[1][v] = (coef)(e1 + e2);
        g[2][v] = (coef)(e1 - e2);
        g[3][v] = (coef)(e0 - e3);
    }
    for (int x = 0; x < 4; x++) {
        int e0 = g[x][0] + g[x][2];
        int e1 = g[x][0] - g[x][2];
        int e2 = (g[x][1] >> 1) - g[x][3];
        int e3 = g[x][1] + (g[x][3] >> 1);
        // Adding 32 before the shift by 6 rounds to nearest. A block holding only d[0] = 64 gives
        // h = 64 everywhere, and (64 + 32) >> 6 adds 1 to each sample.
        int h[4] = {e0 + e3, e1 + e2, e1 - e2, e0 - e3};
        for (int y = 0; y < 4; y++)
            REC(x, y) = zarn_clip_pixel(REC(x, y) + ((h[y] + 32) >> 6));
    }
}

/* Offsets of the k-th 4x4 block of a 16x16 area, 8x8 quadrant by quadrant, in
 * samples; the first four are the blocks of an 8x8 area. */
static inline int block_x(int k) { return 8 * ((k >> 2) & 1) + 4 * (k & 1); }
// Bit 0 and bit 1 of k pick the block inside a quadrant, bits 2 and 3 the quadrant. For k = 6 the
// block starts at x = 8, y = 4; for k = 13 at x = 12, y = 8.
static inline int block_y(int k) { return 8 * (k >> 3) + 4 * ((k >> 1) & 1); }

/* The first count 4x4 blocks of an area in that order. */
static inline void fdct4x4_blocks(coef d[][16], int count, const pixel *src, const pixel *recon)
{
    for (int k = 0; k < count; k++) {
        // Source and reconstruction rows are different distances apart, so the same block needs
        // its own offset in each buffer.
        int off_s = block_y(k) * ZARN_SOURCE_MB_STRIDE + block_x(k);
        int off_r = block_y(k) * ZARN_RECON_STRIDE + block_x(k);
        fdct4x4_diff(d[k], src + off_s, recon + off_r);
    }
}

static inline void idct4x4_blocks(pixel *recon, coef d[][16], int count)
{
    for (int k = 0; k < count; k++)
        idct4x4_add(recon + block_y(k) * ZARN_RECON_STRIDE + block_x(k), d[k]);
}

static void fdct8x8_diff(coef d[4][16], const pixel *src, const pixel *recon)
{
    fdct4x4_blocks(d, 4, src, recon);
}

static void idct8x8_add(pixel *recon, coef d[4][16]) { idct4x4_blocks(recon, d, 4); }

static void fdct16x16_diff(coef d[16][16], const pixel *src, const pixel *recon)
{
    fdct4x4_blocks(d, 16, src, recon);
}

static void idct16x16_add(pixel *recon, coef d[16][16]) { idct4x4_blocks(recon, d, 16); }

/* ---- DC-only forms -------------------------------------------------------------- */

static inline int block_dc(const pixel *src, const pixel *recon)
{
    // The sum of the 16 differences equals the d[0] that fdct4x4_diff would produce, without
    // computing the other 15 coefficients.
    int sum = 0;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            sum += SRC(x, y) - REC(x, y);
    return sum;
}

static inline void add_dc_4x4(pixel *recon, int dc)
{
    // With only a DC, both inverse passes spread the same value over the block, so one rounded
    // offset replaces idct4x4_add: dc = 96 adds 2, dc = 31 adds 0, dc = -33 adds -1.
    int r = (dc + 32) >> 6;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            REC(x, y) = zarn_clip_pixel(REC(x, y) + r);
}

static void idct8x8_add_dc(pixel *recon, const coef dc[4])
{
    for (int k = 0; k < 4; k++)
        add_dc_4x4(recon + 4 * (k >> 1) * ZARN_RECON_STRIDE + 4 * (k & 1), dc[k]);
}

static void idct16x16_add_dc(pixel *recon, const coef dc[16])
{
    // Here k counts blocks row by row across the whole macroblock, unlike idct16x16_add: k = 2 is
    // the block at (8, 0), where the quadrant order would put it at (0, 4).
    for (int k = 0; k < 16; k++)
        add_dc_4x4(recon + 4 * (k >> 2) * ZARN_RECON_STRIDE + 4 * (k & 3), dc[k]);
}

static void fdct8x8_diff_dc(coef d[4], const pixel *src, const pixel *recon)
{
    int dc[4];
    for (int k = 0; k < 4; k++)
        dc[k] = block_dc(src + block_y(k) * ZARN_SOURCE_MB_STRIDE + block_x(k),
                         recon + block_y(k) * ZARN_RECON_STRIDE + block_x(k));
    zarn_hadamard_2x2(d, dc[0], dc[1], dc[2], dc[3]);
}

static void fdct8x16_diff_dc(coef d[8], const pixel *src, const pixel *recon)
{
    int dc[8];
    for (int i = 0; i < 8; i++) {
        // Blocks are two across and four down, so i = 5 is the block at x = 4, y = 8.
        int x = 4 * (i & 1), y = 4 * (i >> 1);
        dc[i] = block_dc(src + y * ZARN_SOURCE_MB_STRIDE + x, recon + y * ZARN_RECON_STRIDE + x);
    }
    zarn_hadamard_2x4(d, dc);
}

static void hadamard2x4_dc(coef dc[8], coef blocks[8][16])
{
    int in[8];
    for (int i = 0; i < 8; i++) {
        // The DC moves out of its block: it is copied before being cleared, leaving blocks with AC
        // values only and the DCs represented in dc alone.
        in[i] = blocks[i][0];
        blocks[i][0] = 0;
    }
    zarn_hadamard_2x4(dc, in);
}

/* 4-point Hadamard with basis rows (++++), (++--), (+--+), (+-+-). */
static inline void hadamard4(int out[4], int a, int b, int c, int d)
{
    // Inputs 1, 2, 3, 4 give 10, -4, 0, -2. The basis matrix is symmetric, which lets forward and
    // inverse share this one butterfly.
    int s01 = a + b, s23 = c + d, d01 = a - b, d23 = c - d;
    out[0] = s01 + s23;
    out[1] = s01 - s23;
    out[2] = d01 - d23;
    out[3] = d01 + d23;
}

/* First pass over each block row s: t[s][k] = sum over n of Hk[n] d[4s + n]. */
static inline void hadamard4x4_rows(coef t[4][4], const coef d[16])
{
    for (int s = 0; s < 4; s++) {
        int o[4];
        hadamard4(o, d[4 * s], d[4 * s + 1], d[4 * s + 2], d[4 * s + 3]);
        for (int k = 0; k < 4; k++)
            t[s][k] = (coef)o[k];
    }
}

/* Both passes; the forward transform halves its outputs with rounding, the
 * inverse keeps them whole. */
static inline void hadamard4x4(coef d[16], int b_halve)
{
    // The whole first pass sits in t, so d can be overwritten in place. The result comes out
    // transposed: forward turns raster block order into 4u + v, and the inverse turns that back
    // into raster order, as idct16x16_add_dc expects.
    coef t[4][4];
    hadamard4x4_rows(t, d);
    for (int r = 0; r < 4; r++) {
        int o[4];
        hadamard4(o, t[0][r], t[1][r], t[2][r], t[3][r]);
        // Sixteen DCs of 5 sum to 80 and are stored as 40 by the forward form. The shift is
        // arithmetic, so halves round upwards: 3 becomes 2 and -3 becomes -1.
        for (int k = 0; k < 4; k++)
            d[4 * r + k] = (coef)(b_halve ? (o[k] + 1) >> 1 : o[k]);
    }
}

static void hadamard4x4_dc(coef d[16]) { hadamard4x4(d, 1); }
static void ihadamard4x4_dc(coef d[16]) { hadamard4x4(d, 0); }

/* ---- 8x8 ------------------------------------------------------------------------ */

static inline void forward8(int y[8], const int x[8])
{
    int s07 = x[0] + x[7], s16 = x[1] + x[6], s25 = x[2] + x[5], s34 = x[3] + x[4];
    int d07 = x[0] - x[7], d16 = x[1] - x[6], d25 = x[2] - x[5], d34 = x[3] - x[4];
    int a0 = s07 + s34, a1 = s16 + s25, a2 = s07 - s34, a3 = s16 - s25;
    // The shifts build fractional odd weights: y[1] weighs d07, d16, d25, d34 by 12, 10, 6 and 3
    // eighths, apart from the bits the shifts drop. Rewriting them as multiplications would change
    // the results.
    int a4 = d16 + d25 + (d07 + (d07 >> 1));
    int a5 = d07 - d34 - (d25 + (d25 >> 1));
    int a6 = d07 + d34 - (d16 + (d16 >> 1));
    int a7 = d16 - d25 + (d34 + (d34 >> 1));
    y[0] = a0 + a1;
    y[1] = a4 + (a7 >> 2);
    y[2] = a2 + (a3 >> 1);
    y[3] = a5 + (a6 >> 2);
    y[4] = a0 - a1;
    y[5] = a6 - (a5 >> 2);
    y[6] = (a2 >> 1) - a3;
    y[7] = (a4 >> 2) - a7;
}

/* Columns first: the shifts make the pass order matter, and every member of
 * the slot reproduces this order. */
static void fdct8_diff(coef d[64], const pixel *src, const pixel *recon)
{
    coef t[8][8]; /* t[x][v] */
    for (int x = 0; x < 8; x++) {
        int in[8], out[8];
        for (int y = 0; y < 8; y++)
            in[y] = SRC(x, y) - REC(x, y);
        forward8(out, in);
        for (int v = 0; v < 8; v++)
            t[x][v] = (coef)out[v];
    }
    for (int v = 0; v < 8; v++) {
        int in[8], out[8];
        for (int x = 0; x < 8; x++)
            in[x] = t[x][v];
        forward8(out, in);
        for (int u = 0; u < 8; u++)
            d[8 * u + v] = (coef)out[u];
    }
}

/* The first pass's results are left in d (at 8x + v), with the rounding
 * constant that reaches every output already added to d[0]. */
static void idct8_add(pixel *recon, coef d[64])
{
    // The bias replaces a per-sample rounding step, so the final shift has none: a DC of 32
    // becomes 64 and adds 1, while 31 becomes 63 and adds 0.
    d[0] = (coef)(d[0] + 32);
    for (int v = 0; v < 8; v++) {
        int in[8], out[8];
        for (int u = 0; u < 8; u++)
            in[u] = d[8 * u + v];
        zarn_inverse8(out, in);
        for (int x = 0; x < 8; x++)
            d[8 * x + v] = (coef)out[x];
    }
    // The passes run in the reverse order of fdct8_diff: u was resolved to x above, and v is
    // resolved to y here.
    for (int x = 0; x < 8; x++) {
        int in[8], out[8];
        for (int v = 0; v < 8; v++)
            in[v] = d[8 * x + v];
        zarn_inverse8(out, in);
        for (int y = 0; y < 8; y++)
            REC(x, y) = zarn_clip_pixel(REC(x, y) + (out[y] >> 6));
    }
}

static void fdct8_diff_16x16(coef d[4][64], const pixel *src, const pixel *recon)
{
    for (int k = 0; k < 4; k++) {
        int x = 8 * (k & 1), y = 8 * (k >> 1);
        fdct8_diff(d[k], src + y * ZARN_SOURCE_MB_STRIDE + x, recon + y * ZARN_RECON_STRIDE + x);
    }
}

static void idct8_add_16x16(pixel *recon, coef d[4][64])
{
    for (int k = 0; k < 4; k++)
        idct8_add(recon + 8 * (k >> 1) * ZARN_RECON_STRIDE + 8 * (k & 1), d[k]);
}

#undef SRC
#undef REC

/* ---- Table ------------------------------------------------------------------------ */

#define NAME(fn) {(const void *)fn, #fn}
// Kernels are identified by function address. A portable member without a row here would not be
// found by the first lookup in zarn_dct_kernel_name.
static const zarn_kernel_name portable_names[] = {
    NAME(fdct4x4_diff),     NAME(idct4x4_add),      NAME(fdct8x8_diff),
    NAME(fdct8x8_diff_dc),  NAME(idct8x8_add),      NAME(idct8x8_add_dc),
    NAME(fdct8x16_diff_dc), NAME(fdct16x16_diff),   NAME(idct16x16_add),
    NAME(idct16x16_add_dc), NAME(fdct8_diff),       NAME(idct8_add),
    NAME(fdct8_diff_16x16), NAME(idct8_add_16x16),  NAME(hadamard4x4_dc),
    NAME(ihadamard4x4_dc),  NAME(hadamard2x4_dc),
};
#undef NAME

const char *zarn_dct_kernel_name(const void *fn)
{
    // Portable rows are searched first; the x86 list is consulted only when that lookup gives
    // null.
    const char *name = zarn_kernel_name_lookup(portable_names, ZARN_ARRAY_SIZE(portable_names), fn);
    return name ? name : zarn_kernel_name_lookup(zarn_dct_kernel_names_x86, zarn_dct_kernel_names_x86_count, fn);
}

void zarn_dct_kernels_init(uint32_t cpu, zarn_dct_kernels *table)
{
    // Each member gets a portable kernel first, so a slot the x86 part leaves alone still has a
    // callable function.
    table->fdct4x4_diff = fdct4x4_diff;
    table->idct4x4_add = idct4x4_add;
    table->fdct8x8_diff = fdct8x8_diff;
    table->fdct8x8_diff_dc = fdct8x8_diff_dc;
    table->idct8x8_add = idct8x8_add;
    table->idct8x8_add_dc = idct8x8_add_dc;
    table->fdct8x16_diff_dc = fdct8x16_diff_dc;
    table->fdct16x16_diff = fdct16x16_diff;
    table->idct16x16_add = idct16x16_add;
    table->idct16x16_add_dc = idct16x16_add_dc;
    table->fdct8_diff = fdct8_diff;
    table->idct8_add = idct8_add;
    table->fdct8_diff_16x16 = fdct8_diff_16x16;
    table->idct8_add_16x16 = idct8_add_16x16;
    table->hadamard4x4_dc = hadamard4x4_dc;
    table->ihadamard4x4_dc = ihadamard4x4_dc;
    table->hadamard2x4_dc = hadamard2x4_dc;

    // This has to stay last: the portable assignments above would overwrite members installed
    // earlier.
    zarn_dct_kernels_init_x86(cpu, table);
}
