/*
 * pixel.cpp: portable kernels of the pixel-comparison table, its init, its member
 * names and the working-slot selection.
 *
 * How every kernel family is laid out (the pixel table sets the pattern):
 *
 * 1. common/<family>.h declares the table record with its slots in their fixed
 *    order, the slot signatures, zarn_<family>_kernels_init (cpu, table), the x86
 *    part zarn_<family>_kernels_init_x86 (cpu, table) and the name lookup
 *    zarn_<family>_kernel_name (fn).
 * 2. common/<family>.cpp holds the portable kernels, static and named after slot
 *    and size ("sad_16x16"), the rows {function, name} of every portable kernel,
 *    and the init, which always runs in three steps:
 *      a. portable fill: every slot that has a portable kernel receives it (the
 *         pixel init first clears the whole table, so slots without a portable
 *         kernel are null);
 *      b. the x86 part: the level walk;
 *      c. aliases: slots copied from other slots of the same table, so they follow
 *         whatever member won.
 * 3. common/simd/<family>_init_x86.cpp (no level suffix, so compiled for baseline
 *    x86-64) walks the instruction-set levels in ascending order (MMX, MMX2, SSE,
 *    SSE2, SSE3, SSSE3, SSE4.1, AVX, XOP, FMA4, AVX2), one `if (cpu & level)` block
 *    per level the family has members for. The family's rules say whether a
 *    missing level skips only its own block or ends the walk. A level only
 *    overwrites slots, never clears one, so the last level present wins. The
 *    processor-trait modifiers are tested inside (or beside) the level blocks: a
 *    veto keeps what lower levels stored, a redirect installs the trait's variant.
 *    The same file holds zarn_<family>_kernel_names_x86, the rows of every x86
 *    member the walk can install.
 * 4. SIMD members live in common/simd/<family>_<level>.cpp (compiled with that
 *    level's flags) and are declared in common/simd/<family>_simd.h. Adding a
 *    member is: the member, its declaration, one assignment in its level block and
 *    one name row; callers and the table record do not change.
 * 5. zarn_<family>_kernel_name looks a pointer up in the portable rows, then in the
 *    x86 rows. Unit tests assert which member a slot holds for a capability word
 *    by name; the kernel checker names members in its reports.
 *
 * Every portable kernel is the reference result of its slot; a SIMD member must
 * return the same for every input its callers pass.
 */
#include "common/pixel.h"
#include "common/context.h"
#include "common/intra_pred.h"

/* ---- SAD, SSD, variance ----------------------------------------------------- */

static inline int sad_wxh(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, int w,
                          int h)
{
    int sum = 0;
    for (int y = 0; y < h; y++, a += sa, b += sb)
        for (int x = 0; x < w; x++)
            sum += abs(a[x] - b[x]);
    return sum;
}

static inline int ssd_wxh(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, int w,
                          int h)
{
    int sum = 0;
    for (int y = 0; y < h; y++, a += sa, b += sb)
        for (int x = 0; x < w; x++) {
            int d = a[x] - b[x];
            sum += d * d;
        }
    return sum;
}

/* ---- Hadamard transforms ------------------------------------------------------ */

/* Half the sum of the 4x4 Hadamard magnitudes of a - b over the block. Each strip
 * of four rows is transformed vertically for all its columns at once (a loop the
 * compiler can vectorise), then horizontally per 4x4 block. The last horizontal
 * stage uses |p + q| + |p - q| = 2 max(|p|, |q|), which also absorbs the halving:
 * every 4x4 sum is even, so halving per block equals halving the total. */
static inline int satd_wxh(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, int w,
                           int h)
{
    int sum = 0;
    for (int by = 0; by < h; by += 4, a += 4 * sa, b += 4 * sb) {
        int r[4][16];
        for (int x = 0; x < w; x++) {
            int d0 = a[x] - b[x], d1 = a[sa + x] - b[sb + x];
            int d2 = a[2 * sa + x] - b[2 * sb + x], d3 = a[3 * sa + x] - b[3 * sb + x];
            int s01 = d0 + d1, m01 = d0 - d1, s23 = d2 + d3, m23 = d2 - d3;
            r[0][x] = s01 + s23;
            r[1][x] = m01 + m23;
            r[2][x] = s01 - s23;
            r[3][x] = m01 - m23;
        }
        for (int k = 0; k < 4; k++)
            for (int x = 0; x < w; x += 4) {
                const int *c = r[k] + x;
                int s01 = c[0] + c[1], m01 = c[0] - c[1], s23 = c[2] + c[3], m23 = c[2] - c[3];
                sum += ZARN_MAX(abs(s01), abs(s23)) + ZARN_MAX(abs(m01), abs(m23));
            }
    }
    return sum;
}

/* The first two stages of the 8-point Walsh-Hadamard transform down the rows of
 * r, for w columns at once (loops the compiler can vectorise). */
static inline void hadamard8_rows_two_stages(int (*r)[16], int w)
{
    for (int i = 0; i < 8; i += 2)
        for (int x = 0; x < w; x++) {
            int p = r[i][x], q = r[i + 1][x];
            r[i][x] = p + q;
            r[i + 1][x] = p - q;
        }
    for (int i = 0; i < 8; i += 4)
        for (int j = i; j < i + 2; j++)
            for (int x = 0; x < w; x++) {
                int p = r[j][x], q = r[j + 2][x];
                r[j][x] = p + q;
                r[j + 2][x] = p - q;
            }
}

/* Unrounded 8x8 Hadamard magnitude sum of a - b over w x h (multiples of 8). Each
 * strip of eight rows is transformed down its columns, then each 8x8 block is
 * transposed and transformed again; the last stage of both directions adds
 * |p + q| + |p - q| as 2 max(|p|, |q|). */
static inline int satd8_sum(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, int w,
                            int h)
{
    int sum = 0;
    for (int by = 0; by < h; by += 8, a += 8 * sa, b += 8 * sb) {
        int r[8][16];
        for (int k = 0; k < 8; k++)
            for (int x = 0; x < w; x++)
                r[k][x] = a[k * sa + x] - b[k * sb + x];
        hadamard8_rows_two_stages(r, w);
        for (int i = 0; i < 4; i++) /* third stage */
            for (int x = 0; x < w; x++) {
                int p = r[i][x], q = r[i + 4][x];
                r[i][x] = p + q;
                r[i + 4][x] = p - q;
            }
        for (int bx = 0; bx < w; bx += 8) {
            int q[8][16];
            for (int k = 0; k < 8; k++)
                for (int x = 0; x < 8; x++)
                    q[x][k] = r[k][bx + x];
            hadamard8_rows_two_stages(q, 8);
            for (int i = 0; i < 4; i++)
                for (int k = 0; k < 8; k++)
                    sum += 2 * ZARN_MAX(abs(q[i][k]), abs(q[i + 4][k]));
        }
    }
    return sum;
}

/* AC energy: s4 (4x4 magnitudes) and s8 (8x8 magnitudes) of each 8x8 block, both
 * without DC, packed as ((sum s8) / 4) << 32 | (sum s4) / 2. The first two stages
 * of the 8-point transform in both directions are the 4x4 transforms of the four
 * quadrants, so s4 is read off half-way and the third stage completes s8. */
static inline uint64_t hadamard_ac_wxh(const pixel *p, intptr_t stride, int w, int h)
{
    uint64_t total = 0;
    for (int by = 0; by < h; by += 8)
        for (int bx = 0; bx < w; bx += 8) {
            int r[8][16], q[8][16];
            int dc = 0;
            for (int k = 0; k < 8; k++)
                for (int x = 0; x < 8; x++) {
                    r[k][x] = p[(by + k) * stride + bx + x];
                    dc += r[k][x];
                }
            hadamard8_rows_two_stages(r, 8);
            for (int k = 0; k < 8; k++)
                for (int x = 0; x < 8; x++)
                    q[x][k] = r[k][x];
            hadamard8_rows_two_stages(q, 8);
            int s4 = -dc, s8 = -dc;
            for (int x = 0; x < 8; x++)
                for (int k = 0; k < 8; k++)
                    s4 += abs(q[x][k]);
            for (int i = 0; i < 4; i++)
                for (int k = 0; k < 8; k++) {
                    int u = q[i][k], v = q[i + 4][k];
                    q[i][k] = u + v;
                    q[i + 4][k] = u - v;
                }
            for (int x = 0; x < 8; x++)
                for (int k = 0; k < 4; k++)
                    s8 += 2 * ZARN_MAX(abs(q[x][k]), abs(q[x][k + 4]));
            total += ((uint64_t)(uint32_t)s8 << 32) + (uint32_t)s4;
        }
    return ((total >> 34) << 32) | ((total & 0xFFFFFFFFu) >> 1);
}

/* ---- Film-grain SSD ------------------------------------------------------------ */

int zarn_texture_energy(const pixel *p, intptr_t stride, int width, int height)
{
    int sum = 0;
    for (int y = 0; y < height - 1; y++, p += stride)
        for (int x = 0; x < width - 1; x++)
            sum += abs(p[x] - p[x + 1] - p[x + stride] + p[x + stride + 1]);
    return sum;
}

/* ---- Per-size entries -------------------------------------------------------- */

#define PIXEL_SIZES8(X) X(16, 16) X(16, 8) X(8, 16) X(8, 8) X(8, 4) X(4, 8) X(4, 4) X(4, 16)
#define PIXEL_SIZES7(X) X(16, 16) X(16, 8) X(8, 16) X(8, 8) X(8, 4) X(4, 8) X(4, 4)

#define DEFINE_CMP(w, h)                                                                   \
    static int sad_##w##x##h(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb)   \
    {                                                                                      \
        return sad_wxh(a, sa, b, sb, w, h);                                                \
    }                                                                                      \
    static int ssd_##w##x##h(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb)   \
    {                                                                                      \
        return ssd_wxh(a, sa, b, sb, w, h);                                                \
    }                                                                                      \
    static int satd_##w##x##h(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb)  \
    {                                                                                      \
        return satd_wxh(a, sa, b, sb, w, h);                                               \
    }                                                                                      \
    static int ssd_fgo_##w##x##h(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, \
                                 int strength)                                             \
    {                                                                                      \
        int ta = zarn_texture_energy(a, sa, w, h);                                         \
        int tb = zarn_texture_energy(b, sb, w, h);                                         \
        return ssd_wxh(a, sa, b, sb, w, h) + strength * abs(ta - tb);                      \
    }
PIXEL_SIZES8(DEFINE_CMP)

#define SRC_STRIDE ZARN_SOURCE_MB_STRIDE
/* The costs of one source block against three or four references, by SAD or SATD. */
#define DEFINE_MULTI_METRIC(metric, w, h)                                                   \
    static void metric##_3ref_##w##x##h(const pixel *src, const pixel *r0, const pixel *r1, \
                                        const pixel *r2, intptr_t stride, int cost[4])      \
    {                                                                                       \
        cost[0] = metric##_wxh(src, SRC_STRIDE, r0, stride, w, h);                          \
        cost[1] = metric##_wxh(src, SRC_STRIDE, r1, stride, w, h);                          \
        cost[2] = metric##_wxh(src, SRC_STRIDE, r2, stride, w, h);                          \
    }                                                                                       \
    static void metric##_4ref_##w##x##h(const pixel *src, const pixel *r0, const pixel *r1, \
                                        const pixel *r2, const pixel *r3, intptr_t stride,  \
                                        int cost[4])                                        \
    {                                                                                       \
        metric##_3ref_##w##x##h(src, r0, r1, r2, stride, cost);                             \
        cost[3] = metric##_wxh(src, SRC_STRIDE, r3, stride, w, h);                          \
    }
#define DEFINE_MULTI(w, h) DEFINE_MULTI_METRIC(sad, w, h) DEFINE_MULTI_METRIC(satd, w, h)
PIXEL_SIZES7(DEFINE_MULTI)

static int satd8_16x16(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb)
{
    return (satd8_sum(a, sa, b, sb, 16, 16) + 2) >> 2;
}

static int satd8_8x8(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb)
{
    return (satd8_sum(a, sa, b, sb, 8, 8) + 2) >> 2;
}

#define DEFINE_AC(w, h)                                                                    \
    static uint64_t hadamard_ac_energy_##w##x##h(const pixel *p, intptr_t stride)          \
    {                                                                                      \
        return hadamard_ac_wxh(p, stride, w, h);                                           \
    }
DEFINE_AC(16, 16)
DEFINE_AC(16, 8)
DEFINE_AC(8, 16)
DEFINE_AC(8, 8)

static inline uint64_t var_sums_wxh(const pixel *p, intptr_t stride, int w, int h)
{
    uint32_t sum = 0, sqr = 0;
    for (int y = 0; y < h; y++, p += stride)
        for (int x = 0; x < w; x++) {
            sum += p[x];
            sqr += (uint32_t)p[x] * p[x];
        }
    return ((uint64_t)sqr << 32) | sum;
}

static uint64_t var_sums_16x16(const pixel *p, intptr_t stride)
{
    return var_sums_wxh(p, stride, 16, 16);
}

static uint64_t var_sums_8x16(const pixel *p, intptr_t stride)
{
    return var_sums_wxh(p, stride, 8, 16);
}

static uint64_t var_sums_8x8(const pixel *p, intptr_t stride)
{
    return var_sums_wxh(p, stride, 8, 8);
}

/* Variance of a - b times the sample count; the SSD goes to *ssd. */
static inline int diff_var_8xh(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb,
                               int *ssd, int h, int shift)
{
    int sum = 0, sqr = 0;
    for (int y = 0; y < h; y++, a += sa, b += sb)
        for (int x = 0; x < 8; x++) {
            int d = a[x] - b[x];
            sum += d;
            sqr += d * d;
        }
    *ssd = sqr;
    return (int)(sqr - (((int64_t)sum * sum) >> shift));
}

static int diff_var_8x16(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, int *ssd)
{
    return diff_var_8xh(a, sa, b, sb, ssd, 16, 7);
}

static int diff_var_8x8(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, int *ssd)
{
    return diff_var_8xh(a, sa, b, sb, ssd, 8, 6);
}

static int sad_vertical(const pixel *p, intptr_t stride, int height)
{
    int sum = 0;
    for (int y = 1; y < height; y++, p += stride)
        for (int x = 0; x < 16; x++)
            sum += abs(p[x + stride] - p[x]);
    return sum;
}

static int dc_diff_8xh(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, int height)
{
    int sum = 0;
    for (int y = 0; y < height; y++, a += sa, b += sb)
        for (int x = 0; x < 8; x++)
            sum += a[x] - b[x];
    return abs(sum);
}

/* 64-bit totals: one call may cover a whole strip of a wide 10-bit plane. */
static void ssd_interleaved_core(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb,
                                 int width, int height, uint64_t *ssd_u, uint64_t *ssd_v)
{
    uint64_t su = 0, sv = 0;
    for (int y = 0; y < height; y++, a += sa, b += sb)
        for (int x = 0; x < width; x++) {
            int du = a[2 * x] - b[2 * x];
            int dv = a[2 * x + 1] - b[2 * x + 1];
            su += (uint32_t)(du * du);
            sv += (uint32_t)(dv * dv);
        }
    *ssd_u = su;
    *ssd_v = sv;
}

/* ---- SSIM ------------------------------------------------------------------------ */

static void ssim_sums_4x4x2(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb,
                            int sums[2][4])
{
    for (int z = 0; z < 2; z++) {
        uint32_t s1 = 0, s2 = 0, ss = 0, s12 = 0;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                uint32_t va = a[y * sa + 4 * z + x];
                uint32_t vb = b[y * sb + 4 * z + x];
                s1 += va;
                s2 += vb;
                ss += va * va + vb * vb;
                s12 += va * vb;
            }
        sums[z][0] = (int)s1;
        sums[z][1] = (int)s2;
        sums[z][2] = (int)ss;
        sums[z][3] = (int)s12;
    }
}

/* SSIM of one 8x8 window from its sums. The constants are (0.01 max)^2 x 64 and
 * (0.03 max)^2 x 64 x 63; at 10 bits the integer forms would overflow, so the sums
 * go to single precision first. Each depth's arithmetic is fixed: SIMD members
 * reproduce it. */
static float ssim_window(int s1, int s2, int ss, int s12)
{
#if ZARN_BIT_DEPTH == 10
    const float c1 = 6697.7856f, c2 = 3797644.5f;
    float fs1 = (float)s1, fs2 = (float)s2, fss = (float)ss, fs12 = (float)s12;
    /* Both squares are added before they are subtracted: then identical windows
     * give vars == 2 covar exactly, and an SSIM of exactly 1. */
    float squares = fs1 * fs1 + fs2 * fs2;
    float vars = fss * 64 - squares;
    float covar = fs12 * 64 - fs1 * fs2;
    return (2 * fs1 * fs2 + c1) * (2 * covar + c2) / ((squares + c1) * (vars + c2));
#else
#if ZARN_BIT_DEPTH == 8
    const int64_t c1 = 416, c2 = 235963;
#else
    const int64_t c1 = 1671, c2 = 947556;
#endif
    /* Every factor fits in 32 bits for these depths; forming them in 64 bits gives
     * the same values without relying on that. */
    int64_t vars = (int64_t)ss * 64 - (int64_t)s1 * s1 - (int64_t)s2 * s2;
    int64_t covar = (int64_t)s12 * 64 - (int64_t)s1 * s2;
    float f1 = (float)(2 * (int64_t)s1 * s2 + c1);
    float f2 = (float)(2 * covar + c2);
    float f3 = (float)((int64_t)s1 * s1 + (int64_t)s2 * s2 + c1);
    float f4 = (float)(vars + c2);
    return f1 * f2 / (f3 * f4);
#endif
}

static float ssim_combine(const int sum0[][4], const int sum1[][4], int count)
{
    float ssim = 0.0f;
    for (int i = 0; i < count; i++) {
        int s[4];
        for (int k = 0; k < 4; k++)
            s[k] = sum0[i][k] + sum0[i + 1][k] + sum1[i][k] + sum1[i + 1][k];
        ssim += ssim_window(s[0], s[1], s[2], s[3]);
    }
    return ssim;
}

/* ---- Successive elimination ------------------------------------------------------ */

static int sea_candidates_16x16(const int dc[4], const uint16_t *sums, int delta,
                                const uint16_t *mv_cost, int16_t *out, int count, int threshold)
{
    int n = 0;
    for (int j = 0; j < count; j++) {
        int cost = mv_cost[j] + abs(dc[0] - sums[j]) + abs(dc[1] - sums[j + 8]) +
                   abs(dc[2] - sums[j + delta]) + abs(dc[3] - sums[j + delta + 8]);
        if (cost < threshold)
            out[n++] = (int16_t)j;
    }
    return n;
}

static int sea_candidates_16x8(const int dc[4], const uint16_t *sums, int delta,
                               const uint16_t *mv_cost, int16_t *out, int count, int threshold)
{
    int n = 0;
    for (int j = 0; j < count; j++) {
        int cost = mv_cost[j] + abs(dc[0] - sums[j]) + abs(dc[1] - sums[j + delta]);
        if (cost < threshold)
            out[n++] = (int16_t)j;
    }
    return n;
}

static int sea_candidates_8x8(const int dc[4], const uint16_t *sums, int delta,
                              const uint16_t *mv_cost, int16_t *out, int count, int threshold)
{
    int n = 0;
    for (int j = 0; j < count; j++) {
        int cost = mv_cost[j] + abs(dc[0] - sums[j]);
        if (cost < threshold)
            out[n++] = (int16_t)j;
    }
    return n;
}

/* ---- Intra 3-mode costs ------------------------------------------------------------ */

/* The predictions come from the portable intra predictors (V, H and DC with both
 * neighbours present): in place in the reconstruction for the square and chroma
 * blocks, from the filtered edge array for 8x8 luma. */
#define FDEC ZARN_RECON_STRIDE

typedef int (*block_cost_fn)(const pixel *, intptr_t, const pixel *, intptr_t);

/* Each mode predicted into recon in turn and compared with the source: recon
 * holds the third prediction afterwards (which callers must not rely on). */
static inline void intra3(const pixel *src, pixel *recon, int cost[3], zarn_intra_predict_fn p0,
                          zarn_intra_predict_fn p1, zarn_intra_predict_fn p2, block_cost_fn cmp)
{
    p0(recon);
    cost[0] = cmp(recon, FDEC, src, ZARN_SOURCE_MB_STRIDE);
    p1(recon);
    cost[1] = cmp(recon, FDEC, src, ZARN_SOURCE_MB_STRIDE);
    p2(recon);
    cost[2] = cmp(recon, FDEC, src, ZARN_SOURCE_MB_STRIDE);
}

static void satd_intra3_16x16(const pixel *src, pixel *recon, int cost[3])
{
    intra3(src, recon, cost,
           zarn_intra_16x16_v, zarn_intra_16x16_h, zarn_intra_16x16_dc, satd_16x16);
}

static void sad_intra3_16x16(const pixel *src, pixel *recon, int cost[3])
{
    intra3(src, recon, cost,
           zarn_intra_16x16_v, zarn_intra_16x16_h, zarn_intra_16x16_dc, sad_16x16);
}

static void satd_intra3_4x4(const pixel *src, pixel *recon, int cost[3])
{
    intra3(src, recon, cost, zarn_intra_4x4_v, zarn_intra_4x4_h, zarn_intra_4x4_dc, satd_4x4);
}

static void sad_intra3_4x4(const pixel *src, pixel *recon, int cost[3])
{
    intra3(src, recon, cost, zarn_intra_4x4_v, zarn_intra_4x4_h, zarn_intra_4x4_dc, sad_4x4);
}

static void satd_intra3_8x8c(const pixel *src, pixel *recon, int cost[3])
{
    intra3(src, recon, cost,
           zarn_intra_chroma_8x8_dc, zarn_intra_chroma_8x8_h, zarn_intra_chroma_8x8_v, satd_8x8);
}

static void sad_intra3_8x8c(const pixel *src, pixel *recon, int cost[3])
{
    intra3(src, recon, cost,
           zarn_intra_chroma_8x8_dc, zarn_intra_chroma_8x8_h, zarn_intra_chroma_8x8_v, sad_8x8);
}

static void satd_intra3_8x16c(const pixel *src, pixel *recon, int cost[3])
{
    intra3(src, recon, cost,
           zarn_intra_chroma_8x16_dc, zarn_intra_chroma_8x16_h, zarn_intra_chroma_8x16_v, satd_8x16);
}

static void sad_intra3_8x16c(const pixel *src, pixel *recon, int cost[3])
{
    intra3(src, recon, cost,
           zarn_intra_chroma_8x16_dc, zarn_intra_chroma_8x16_h, zarn_intra_chroma_8x16_v, sad_8x16);
}

/* 8x8 luma: the predictions go to a private buffer; recon is not touched. */
static inline void intra3_8x8(const pixel *src, const pixel edge[36], int cost[3],
                              block_cost_fn cmp)
{
    pixel pred[8 * FDEC];
    zarn_intra_8x8_v(pred, edge);
    cost[0] = cmp(pred, FDEC, src, ZARN_SOURCE_MB_STRIDE);
    zarn_intra_8x8_h(pred, edge);
    cost[1] = cmp(pred, FDEC, src, ZARN_SOURCE_MB_STRIDE);
    zarn_intra_8x8_dc(pred, edge);
    cost[2] = cmp(pred, FDEC, src, ZARN_SOURCE_MB_STRIDE);
}

static void satd8_intra3_8x8(const pixel *src, const pixel edge[36], int cost[3])
{
    intra3_8x8(src, edge, cost, satd8_8x8);
}

static void sad_intra3_8x8(const pixel *src, const pixel edge[36], int cost[3])
{
    intra3_8x8(src, edge, cost, sad_8x8);
}

/* ---- Names ----------------------------------------------------------------------- */

#define NAME(fn) {(const void *)fn, #fn}
#define NAME_CMP(w, h)                                                                     \
    NAME(sad_##w##x##h), NAME(ssd_##w##x##h), NAME(ssd_fgo_##w##x##h), NAME(satd_##w##x##h),
#define NAME_MULTI(w, h)                                                                   \
    NAME(sad_3ref_##w##x##h), NAME(sad_4ref_##w##x##h), NAME(satd_3ref_##w##x##h),         \
        NAME(satd_4ref_##w##x##h),

static const zarn_kernel_name portable_names[] = {
    PIXEL_SIZES8(NAME_CMP)
    PIXEL_SIZES7(NAME_MULTI)
    NAME(satd8_16x16),
    NAME(satd8_8x8),
    NAME(sad_vertical),
    NAME(dc_diff_8xh),
    NAME(var_sums_16x16),
    NAME(var_sums_8x16),
    NAME(var_sums_8x8),
    NAME(diff_var_8x16),
    NAME(diff_var_8x8),
    NAME(hadamard_ac_energy_16x16),
    NAME(hadamard_ac_energy_16x8),
    NAME(hadamard_ac_energy_8x16),
    NAME(hadamard_ac_energy_8x8),
    NAME(ssd_interleaved_core),
    NAME(ssim_sums_4x4x2),
    NAME(ssim_combine),
    NAME(sea_candidates_16x16),
    NAME(sea_candidates_16x8),
    NAME(sea_candidates_8x8),
    NAME(satd_intra3_16x16),
    NAME(sad_intra3_16x16),
    NAME(satd_intra3_4x4),
    NAME(sad_intra3_4x4),
    NAME(satd_intra3_8x16c),
    NAME(sad_intra3_8x16c),
    NAME(satd_intra3_8x8c),
    NAME(sad_intra3_8x8c),
    NAME(satd8_intra3_8x8),
    NAME(sad_intra3_8x8),
};

const char *zarn_pixel_kernel_name(const void *fn)
{
    const char *name = zarn_kernel_name_lookup(portable_names, ZARN_ARRAY_SIZE(portable_names), fn);
    if (!name)
        name = zarn_kernel_name_lookup(zarn_pixel_kernel_names_x86,
                                       zarn_pixel_kernel_names_x86_count, fn);
    return name;
}

/* ---- Init ------------------------------------------------------------------------ */

static_assert(sizeof(zarn_pixel_kernels) == ZARN_PIXEL_KERNEL_SLOTS * sizeof(void *),
              "the pixel table has 174 pointer slots");
static_assert(offsetof(zarn_pixel_kernels, sad_vertical) == 97 * sizeof(void *), "slot 97");
static_assert(offsetof(zarn_pixel_kernels, sad_3ref) == 115 * sizeof(void *), "slot 115");
static_assert(offsetof(zarn_pixel_kernels, mode_cost_intra3_16x16) == 150 * sizeof(void *),
              "slot 150");

void zarn_pixel_kernels_init(uint32_t cpu, zarn_pixel_kernels *t)
{
    memset(t, 0, sizeof(*t));

#define FILL_CMP(w, h)                                                                     \
    t->sad[ZARN_PART_##w##x##h] = sad_##w##x##h;                                           \
    t->sad_aligned[ZARN_PART_##w##x##h] = sad_##w##x##h;                                   \
    t->ssd[ZARN_PART_##w##x##h] = ssd_##w##x##h;                                           \
    t->ssd_fgo[ZARN_PART_##w##x##h] = ssd_fgo_##w##x##h;                                   \
    t->satd[ZARN_PART_##w##x##h] = satd_##w##x##h;
#define FILL_MULTI(w, h)                                                                   \
    t->sad_3ref[ZARN_PART_##w##x##h] = sad_3ref_##w##x##h;                                 \
    t->sad_4ref[ZARN_PART_##w##x##h] = sad_4ref_##w##x##h;                                 \
    t->satd_3ref[ZARN_PART_##w##x##h] = satd_3ref_##w##x##h;                               \
    t->satd_4ref[ZARN_PART_##w##x##h] = satd_4ref_##w##x##h;
    PIXEL_SIZES8(FILL_CMP)
    PIXEL_SIZES7(FILL_MULTI)
#undef FILL_CMP
#undef FILL_MULTI

    t->satd8[ZARN_PART_16x16] = satd8_16x16;
    t->satd8[ZARN_PART_8x8] = satd8_8x8;
    t->sad_vertical = sad_vertical;
    t->dc_diff_8xh = dc_diff_8xh;
    t->var_sums[ZARN_PART_16x16] = var_sums_16x16;
    t->var_sums[ZARN_PART_8x16] = var_sums_8x16;
    t->var_sums[ZARN_PART_8x8] = var_sums_8x8;
    t->diff_var[ZARN_PART_8x16] = diff_var_8x16;
    t->diff_var[ZARN_PART_8x8] = diff_var_8x8;
    t->hadamard_ac_energy[ZARN_PART_16x16] = hadamard_ac_energy_16x16;
    t->hadamard_ac_energy[ZARN_PART_16x8] = hadamard_ac_energy_16x8;
    t->hadamard_ac_energy[ZARN_PART_8x16] = hadamard_ac_energy_8x16;
    t->hadamard_ac_energy[ZARN_PART_8x8] = hadamard_ac_energy_8x8;
    t->ssd_interleaved_core = ssd_interleaved_core;
    t->ssim_sums_4x4x2 = ssim_sums_4x4x2;
    t->ssim_combine = ssim_combine;
    t->sea_candidates[ZARN_PART_16x16] = sea_candidates_16x16;
    t->sea_candidates[ZARN_PART_16x8] = sea_candidates_16x8;
    t->sea_candidates[ZARN_PART_8x8] = sea_candidates_8x8;
    t->satd_intra3_16x16 = satd_intra3_16x16;
    t->sad_intra3_16x16 = sad_intra3_16x16;
    t->satd_intra3_4x4 = satd_intra3_4x4;
    t->sad_intra3_4x4 = sad_intra3_4x4;
    t->satd_intra3_8x16c = satd_intra3_8x16c;
    t->sad_intra3_8x16c = sad_intra3_8x16c;
    t->satd_intra3_8x8c = satd_intra3_8x8c;
    t->sad_intra3_8x8c = sad_intra3_8x8c;
    t->satd8_intra3_8x8 = satd8_intra3_8x8;
    t->sad_intra3_8x8 = sad_intra3_8x8;

    zarn_pixel_kernels_init_x86(cpu, t);

    /* Aliases: these sizes share the kernel of a sibling, whatever member won. */
    t->sea_candidates[ZARN_PART_8x16] = t->sea_candidates[ZARN_PART_16x8];
    t->sea_candidates[ZARN_PART_8x4] = t->sea_candidates[ZARN_PART_16x8];
    t->sea_candidates[ZARN_PART_4x8] = t->sea_candidates[ZARN_PART_16x8];
    t->sea_candidates[ZARN_PART_4x4] = t->sea_candidates[ZARN_PART_8x8];
}

/* ---- Working slots ------------------------------------------------------------------ */

/* A plain SSD member stands in the film-grain slot's form, so that the distortion
 * of every rate-distortion decision costs one indirect call whether film-grain
 * optimisation is on or not. On the x86-64 calling convention the extra fifth
 * argument lives in a register the four-argument member never reads. (The cast
 * goes through the generic function type, which tells the compiler it is meant.) */
static zarn_pixel_cmp_fgo_fn as_rd_cost(zarn_pixel_cmp_fn fn)
{
    return reinterpret_cast<zarn_pixel_cmp_fgo_fn>(reinterpret_cast<void (*)(void)>(fn));
}

int zarn_intra9_4x4_by_modes(const pixel *src, pixel *recon, const uint16_t *mode_bits,
                             void (*const pred[9])(pixel *block), zarn_pixel_cmp_fn cmp)
{
    int best = 0, best_cost = 0;
    for (int m = 0; m < 9; m++) {
        pred[m](recon);
        const int c = (uint16_t)(cmp(src, ZARN_SOURCE_MB_STRIDE, recon, ZARN_RECON_STRIDE) + mode_bits[m]);
        if (m == 0 || c < best_cost) {
            best = m;
            best_cost = c;
        }
    }
    if (best != 8)
        pred[best](recon);
    return best << 16 | best_cost;
}

int zarn_intra9_8x8_by_modes(const pixel *src, pixel *recon, const pixel edge[36], const uint16_t *mode_bits,
                             uint16_t *mode_costs, void (*const pred[9])(pixel *block, const pixel edge[36]),
                             zarn_pixel_cmp_fn cmp)
{
    int best = 0;
    for (int m = 0; m < 9; m++) {
        pred[m](recon, edge);
        mode_costs[m] = (uint16_t)(cmp(src, ZARN_SOURCE_MB_STRIDE, recon, ZARN_RECON_STRIDE) + mode_bits[m]);
        if (mode_costs[m] < mode_costs[best])
            best = m;
    }
    if (best != 8)
        pred[best](recon, edge);
    return best << 16 | mode_costs[best];
}

void zarn_select_cost_functions(zarn_encoder *h)
{
    zarn_pixel_kernels *t = &h->pixel_kernels;
    const int lossless = h->mb.b_lossless;
    const int use_satd = !lossless && h->param.analyse.i_subme > 1;
    const int use_fullpel_satd = use_satd && h->param.analyse.i_me == ZARN_ME_TESA;

    for (int i = 0; i < 8; i++) {
        t->mode_cost[i] = use_satd ? t->satd[i] : t->sad_aligned[i];
        t->mode_cost_unaligned[i] = use_satd ? t->satd[i] : t->sad[i];
        t->fullpel_cost[i] = use_fullpel_satd ? t->satd[i] : t->sad[i];
        t->ssd_rd[i] = h->param.analyse.i_fgo ? t->ssd_fgo[i] : as_rd_cost(t->ssd[i]);
    }
    for (int i = 0; i < 7; i++) {
        t->fullpel_cost_3ref[i] = use_fullpel_satd ? t->satd_3ref[i] : t->sad_3ref[i];
        t->fullpel_cost_4ref[i] = use_fullpel_satd ? t->satd_4ref[i] : t->sad_4ref[i];
    }

    t->mode_cost_intra3_16x16 = use_satd ? t->satd_intra3_16x16 : t->sad_intra3_16x16;
    t->mode_cost_intra3_8x16c = use_satd ? t->satd_intra3_8x16c : t->sad_intra3_8x16c;
    t->mode_cost_intra3_8x8c = use_satd ? t->satd_intra3_8x8c : t->sad_intra3_8x8c;
    t->mode_cost_intra3_8x8 = use_satd ? t->satd8_intra3_8x8 : t->sad_intra3_8x8;
    t->mode_cost_intra3_4x4 = use_satd ? t->satd_intra3_4x4 : t->sad_intra3_4x4;

    /* The 9-mode searches have no portable kernel. Processor-independent output
     * leaves them null (the analysis then scores the nine modes one at a time,
     * zarn_intra9_*_by_modes, with the same result); lossless coding never uses
     * them. */
    if (h->param.b_cpu_independent || lossless) {
        t->mode_cost_intra9_4x4 = 0;
        t->mode_cost_intra9_8x8 = 0;
    } else {
        t->mode_cost_intra9_4x4 = use_satd ? t->satd_intra9_4x4 : t->sad_intra9_4x4;
        t->mode_cost_intra9_8x8 = use_satd ? t->satd8_intra9_8x8 : t->sad_intra9_8x8;
    }
}
