/*
 * check_quant.cpp: the quantisation family.
 *
 * Reference forms: quantisation by its formula in 64-bit arithmetic; the
 * dequantisations and the 4:2:2 chroma-DC inverse transform as the H.264
 * scaling (with the 2x4 DC transform as a matrix product); noise reduction,
 * decimation scores, last nonzero and level runs by their definitions; the
 * chroma-DC trims against the property they keep (the same reconstruction) and
 * a plain greedy form.
 */
#include "tests/checker/checker.h"
#include "common/context.h"
#include "common/quant.h"

namespace {

// The shift gives 16320 for 8-bit samples and 65280 for 10-bit ones, so the bound follows the
// build's depth. check_quantise uses it as the limit for ordinary coefficients and goes beyond it
// only in its wide rounds.
const int coef_limit = 16320 << (ZARN_BIT_DEPTH - 8); /* largest forward-transform output */

coef *cf(checker_buffer *b) { return (coef *)b->data; }

// The kernels work in place, so in keeps the input of the round while a takes the portable
// kernel's copy and b the tested member's copy. Both copies are made from in, which is why in must
// not change between the two calls.
struct quant_buffers {
    checker_buffer in, a, b;
};

void buffers_init(quant_buffers *q)
{
    // The largest area a kernel gets here is 128 coefficients (eight 4x4 blocks), so half of each
    // buffer lies past it. Comparisons over the full size of a and b therefore also notice a write
    // just behind the block.
    checker_buffer_init(&q->in, 256 * sizeof(coef));
    checker_buffer_init(&q->a, 256 * sizeof(coef));
    checker_buffer_init(&q->b, 256 * sizeof(coef));
}

void buffers_free(quant_buffers *q)
{
    checker_buffer_free(&q->in);
    checker_buffer_free(&q->a);
    checker_buffer_free(&q->b);
}

/* Multiplier and bias as the quant-matrix tables make them: the multiplier
 * spread over its range, the bias at most 32768 / multiplier. */
void random_mf_bias(checker_run *run, uint32_t *mf, uint32_t *bias)
{
    // Drawing the bit count first spreads the multiplier evenly over magnitudes instead of
    // crowding it near 65535. With bits = 5 the low five bits are random and bit 4 is forced on,
    // giving 16 to 31; with bits = 0 the result is 1. The multiplier is thus never zero and can
    // divide 32768: 100 allows a bias of 0 to 327, and anything above 32768 allows only 0.
    int bits = checker_rand_range(run, 0, 16);
    *mf = (uint32_t)zarn_clip3((int)(checker_rand(run) & ((1u << bits) - 1)) | (1 << (bits > 0 ? bits - 1 : 0)), 1, 65535);
    *bias = checker_rand(run) % (32768 / *mf + 1);
}

// Four rounds make one cycle: extremes, sparse, then two of uniform random values. The sparse mode
// ignores limit, and since its nonzero draw may itself yield 0, about one level in five ends up
// nonzero. The caller must pass a limit that fits coef.
void fill_levels(checker_run *run, coef *d, int n, int it, int limit)
{
    int mode = it % 4;
    for (int i = 0; i < n; i++) {
        if (mode == 0) /* extremes */
            d[i] = (coef)(checker_rand(run) & 1 ? limit : -limit);
        else if (mode == 1) /* sparse small levels */
            d[i] = (coef)(checker_rand_range(run, 0, 3) ? 0 : checker_rand_range(run, -2, 2));
        else
            d[i] = (coef)checker_rand_range(run, -limit, limit);
    }
}

// The names follow the same it % 4 cycle as the modes of fill_levels; change both together or
// failure reports will describe the wrong input.
const char *level_kind(int it)
{
    return it % 4 == 0 ? "extreme" : it % 4 == 1 ? "sparse small" : "random";
}

// The magnitude is scaled and truncated, then the sign put back, so c and -c give mirrored levels.
// With mf 13107 and bias 2, c = -10 gives 12 * 13107 >> 16 = 2, hence -2. Zero takes the negative
// branch: it stays 0 while bias * mf is below 65536, but with both at 65535 it becomes -65534
// before the caller's cast to coef.
int64_t ref_quant(int c, int64_t mf, int64_t bias)
{
    return c > 0 ? ((bias + c) * mf) >> 16 : -(((bias - c) * mf) >> 16);
}

/* ---- Quantisers -------------------------------------------------------------------- */

/* n coefficients in `blocks` blocks sharing per-position mf/bias arrays, or
 * scalar mf/bias when b_scalar. */
template <typename Fn, typename Call>
void check_quantise(checker_run *run, quant_buffers *q, const char *name, Fn member, Fn portable, int n,
                    int blocks, int b_scalar, Call call)
{
    // The same pattern runs through the whole family: the portable kernel is compared with the
    // reference form, and the member is then compared with the portable result, and only when the
    // slot says that the two are distinct. A slot that does not begin is skipped entirely.
    checker_slot s;
    if (!checker_slot_begin(run, &s, (const void *)member, (const void *)portable, zarn_quant_kernel_name,
                            "%s", name))
        return;
    ZARN_ALIGNED(64) ucoef mf[64], bias[64];
    uint32_t smf = 1, sbias = 0;
    for (int it = 0; it < checker_iterations(run); it++) {
        for (int i = 0; i < n; i++) {
            uint32_t m, f;
            random_mf_bias(run, &m, &f);
            mf[i] = (ucoef)m, bias[i] = (ucoef)f;
        }
        random_mf_bias(run, &smf, &sbias);
        fill_levels(run, cf(&q->in), n * blocks, it, it % 4 == 1 ? 4 : coef_limit);
        /* Beyond what the tables make: sums of level and bias past 16 bits, the
         * most negative coefficient, DC multipliers and biases past 16 bits. */
        const int b_wide = it % 5 == 4;
        // The wide rounds replace the multipliers, biases and coefficients drawn above, including
        // the scalar pair.
        if (b_wide) {
            const int top = ZARN_HIGH_BIT_DEPTH ? 1 << 20 : 65535;
            for (int i = 0; i < n; i++)
                mf[i] = (ucoef)checker_rand_range(run, 1, top), bias[i] = (ucoef)checker_rand_range(run, 0, top);
            // Rounds 4, 14, 24 and so on let the scalar pair reach twice top, while 9, 19 and so
            // on stay within it. The scalar pair may do this because it is passed as int, whereas
            // the array entries have to fit ucoef.
            smf = (uint32_t)checker_rand_range(run, 1, it % 10 == 4 ? 2 * top : top);
            sbias = (uint32_t)checker_rand_range(run, 0, it % 10 == 4 ? 2 * top : top);
            // About one coefficient in three is set to the negative extreme, whose magnitude has
            // no positive counterpart in 16 bits. The others are drawn up to top on both sides and
            // cut to coef by the cast.
            for (int i = 0; i < n * blocks; i++)
                cf(&q->in)[i] = (coef)(checker_rand(run) % 3 ? checker_rand_range(run, -top, top)
                                                            : ZARN_HIGH_BIT_DEPTH ? -top : -32768);
        }
        // The step of 2 clears blocks 0 and 2 and leaves 1 and 3, so the four-block form has to
        // report a mixed mask. With table-like biases the cleared blocks quantise to zero, because
        // bias * mf is at most 32768 there, and the mask is at most 10.
        if (it % 7 == 3) /* whole zero blocks */
            for (int k = 0; k < blocks; k += 2)
                memset(cf(&q->in) + k * n, 0, n * sizeof(coef));
        checker_inputs(run, "%s coefficients%s, mf %u bias %u", b_wide ? "full-range" : level_kind(it),
                       it % 7 == 3 ? " with zero blocks" : "", smf, sbias);
        int want_ret = 0;
        coef want[256];
        for (int k = 0; k < blocks; k++) {
            int nz = 0;
            for (int i = 0; i < n; i++) {
                int64_t m = b_scalar ? smf : mf[i], f = b_scalar ? sbias : bias[i];
                // The cast to coef belongs to the expected value: where the 64-bit level does not
                // fit, the kernel must keep the same low bits.
                want[k * n + i] = (coef)ref_quant(cf(&q->in)[k * n + i], m, f);
                // The test reads the stored coef, not the 64-bit level, so a level whose kept bits
                // are all zero counts as zero.
                nz |= want[k * n + i] != 0;
            }
            // With several blocks, bit k tells whether block k has a nonzero level: blocks 1 and 3
            // give 2 | 8 = 10. A single block gives exactly 0 or 1, so a kernel returning some
            // other nonzero value would not match.
            want_ret |= blocks > 1 ? nz << k : nz;
        }
        memcpy(q->a.data, q->in.data, q->in.size);
        int ret = call(portable, cf(&q->a), mf, bias, (int)smf, (int)sbias);
        checker_expect_int(run, &s, 0, "result", ret, want_ret);
        checker_expect_bytes(run, &s, 0, "levels", q->a.data, want, n * blocks * sizeof(coef));
        checker_expect_guard(run, &s, 0, &q->a);
        if (s.b_distinct) {
            memcpy(q->b.data, q->in.data, q->in.size);
            int ret_b = call(member, cf(&q->b), mf, bias, (int)smf, (int)sbias);
            checker_expect_int(run, &s, 1, "result", ret_b, ret);
            // The portable levels have already been held against the reference, so here the whole
            // buffer is compared, which includes the coefficients behind the quantised blocks.
            checker_expect_bytes(run, &s, 1, "levels", q->b.data, q->a.data, q->a.size);
            checker_expect_guard(run, &s, 1, &q->b);
        }
    }
    // The input is copied back before every timed call because the kernel overwrites it; otherwise
    // later calls would quantise levels that are already small. Multipliers and biases are those
    // of the last round.
    checker_bench(run, &s, member, portable, [&](Fn fn) {
        memcpy(q->a.data, q->in.data, n * blocks * sizeof(coef));
        return call(fn, cf(&q->a), mf, bias, (int)smf, (int)sbias);
    });
}

/* ---- Dequantisers ------------------------------------------------------------------- */

/* H.264 normAdjust4x4 and normAdjust8x8 by qP % 6 and position class. */
const int norm4[6][3] = {{10, 13, 16}, {11, 14, 18}, {13, 16, 20}, {14, 18, 23}, {16, 20, 25}, {18, 23, 29}};
// Rows are qP % 6 and columns the position classes that class8 returns, not coefficient positions.
const int norm8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                         {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};
// The class pattern repeats every four rows and columns, so 16 entries serve the 8x8 block. Row 1,
// column 1 reads entry 5, class 1; row 2, column 2 reads entry 10, class 2; row 5, column 6 folds
// to row 1, column 2 and reads entry 6, class 5.
const int class8[16] = {0, 3, 4, 3, 3, 1, 5, 1, 4, 5, 2, 5, 3, 1, 5, 1};

/* LevelScale tables: weight 16 everywhere (flat) or random weights 1..255. */
void make_scales(checker_run *run, int32_t *scale, int n, int b_flat)
{
    // The six tables lie one after another, n entries each, so the entry for a given qp is at (qp
    // % 6) * n + i. The callers index it that way and the kernels see it as rows of n.
    for (int m = 0; m < 6; m++)
        for (int i = 0; i < n; i++) {
            /* the classes are symmetric, so either layout gives the same table */
            int r = n == 16 ? i / 4 : i / 8, c = n == 16 ? i % 4 : i % 8;
            // For 4x4 blocks the class is the number of odd coordinates: 0 when both are even, 1
            // when one is odd, 2 when both are. Entry 5 (row 1, column 1) of the first table
            // therefore takes 16, which gives 256 in the flat matrix.
            int norm = n == 16 ? norm4[m][(r & 1) + (c & 1)] : norm8[m][class8[4 * (r & 3) + (c & 3)]];
            int w = b_flat ? 16 : checker_rand_range(run, 1, 255);
            scale[m * n + i] = w * norm;
        }
}

/* H.264 scaling of one level: shifted left by qP / 6 - base from base * 6 on,
 * else right with rounding. */
int64_t ref_scale(int64_t c, int64_t ls, int qp, int base)
{
    // Multiplying by a power of two replaces a left shift, since c * ls may be negative.
    if (qp >= 6 * base)
        return c * ls * ((int64_t)1 << (qp / 6 - base));
    // The branch above has taken qp / 6 >= base, so sh is at least 1 and the rounding term is well
    // defined. With base 6, qp 26 and scale 160, sh is 2 and a level of 3 gives (480 + 2) >> 2 =
    // 120.
    int sh = base - qp / 6;
    return (c * ls + ((int64_t)1 << (sh - 1))) >> sh;
}

/* kind 0: 4x4, 1: 8x8, 2: luma DC; Scale is the slot's table type. */
template <typename Scale, typename Fn>
void check_dequantise(checker_run *run, quant_buffers *q, const char *name, Fn member, Fn portable, int kind,
                      int b_flat)
{
    checker_slot s;
    if (!checker_slot_begin(run, &s, (const void *)member, (const void *)portable, zarn_quant_kernel_name,
                            "%s", name))
        return;
    // The 4x4 block and the luma DC both have 16 levels and share the 16-entry table layout; only
    // kind 1 uses 64.
    const int n = kind == 1 ? 64 : 16;
    ZARN_ALIGNED(64) int32_t scale[6 * 64];
    int qp = 0;
    for (int it = 0; it < checker_iterations(run); it++) {
        make_scales(run, scale, n, b_flat);
        // The flat members are left out, because their table must keep weight 16 throughout.
        if (!b_flat && it % 5 == 3) /* scales past 16 bits: the slot takes any 32-bit table */
            for (int i = 0; i < 6 * n; i++)
                scale[i] = checker_rand_range(run, -(1 << 24), 1 << 24);
        // The first two rounds pin the ends of the QP range, so both the largest right shift and
        // the largest left shift are tried however few rounds follow.
        qp = it < 2 ? (it ? ZARN_QP_MAX_SPEC : 0) : checker_rand_range(run, 0, ZARN_QP_MAX_SPEC);
        fill_levels(run, cf(&q->in), n, it, it % 4 == 0 ? (ZARN_HIGH_BIT_DEPTH ? 1 << 20 : 32767) : 2047);
        checker_inputs(run, "%s levels, qp %d, %s matrix", level_kind(it), qp, b_flat ? "flat" : "random");
        coef want[64];
        for (int i = 0; i < n; i++) {
            int64_t c = cf(&q->in)[i];
            // All sixteen luma DC levels are scaled by entry 0 of the table for qp % 6, while the
            // other kinds use the entry of their own position.
            int64_t ls = scale[(qp % 6) * n + (kind == 2 ? 0 : i)];
            // The base is the QP / 6 at which right shifts end: 4 for 4x4 blocks, 6 for 8x8 and
            // luma DC. At qp 26 a 4x4 level is multiplied without a shift, while an 8x8 level is
            // still shifted right by 2.
            want[i] = (coef)ref_scale(c, ls, qp, kind == 0 ? 4 : 6);
        }
        memcpy(q->a.data, q->in.data, q->in.size);
        portable(cf(&q->a), (Scale)scale, qp);
        checker_expect_bytes(run, &s, 0, "coefficients", q->a.data, want, n * sizeof(coef));
        checker_expect_guard(run, &s, 0, &q->a);
        if (s.b_distinct) {
            memcpy(q->b.data, q->in.data, q->in.size);
            member(cf(&q->b), (Scale)scale, qp);
            checker_expect_bytes(run, &s, 1, "coefficients", q->b.data, q->a.data, q->a.size);
            checker_expect_guard(run, &s, 1, &q->b);
        }
    }
    qp = 26; /* timed at a QP of common use (the flat 8x8 members hand QPs below 12 on) */
    checker_bench(run, &s, member, portable, [&](Fn fn) {
        memcpy(q->a.data, q->in.data, n * sizeof(coef));
        // The comma expression drops whatever the kernel yields and returns 0, so the bench gets a
        // value from this lambda as it does from those of the scoring kernels.
        return fn(cf(&q->a), (Scale)scale, qp), 0;
    });
}

/* ---- 4:2:2 chroma DC -------------------------------------------------------------- */

/* H.264 4:2:2 chroma DC: f = A c B over the 4x2 level matrix c[row][column] =
 * dc[2 row + column], then scaled at qP,DC = qp; block 2 row + column gets it. */
void ref_dequant_2x4(int64_t out[8], const coef *dc, const int32_t *scale, int qp)
{
    // The rows of a are the four-point transform down the block column and b is the two-point one
    // across. A lone dc[0] = 5 gives f = 5 in all eight blocks; a lone dc[1] = 5 gives 5 in the
    // left column and -5 in the right.
    static const int a[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
    static const int b[2][2] = {{1, 1}, {1, -1}};
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 2; j++) {
            int64_t f = 0;
            for (int k = 0; k < 4; k++)
                for (int l = 0; l < 2; l++)
                    f += a[i][k] * dc[2 * k + l] * b[l][j];
            // Scaling comes after the transform, with one factor for all eight sums: entry 0 of
            // the 4x4 table for qp % 6. Rounding therefore happens once per output, not once per
            // input level.
            out[2 * i + j] = ref_scale(f, scale[(qp % 6) * 16], qp, 6);
        }
}

// Two kernel forms share this check. With b_only the eight results replace dc and the blocks must
// stay as they were; without it they go to the first coefficient of each 4x4 block and dc must
// stay unchanged.
template <typename Fn, typename Call>
void check_dequant_2x4(checker_run *run, quant_buffers *q, const char *name, Fn member, Fn portable, int b_only,
                       Call call)
{
    checker_slot s;
    if (!checker_slot_begin(run, &s, (const void *)member, (const void *)portable, zarn_quant_kernel_name,
                            "%s", name))
        return;
    ZARN_ALIGNED(64) int32_t scale[6 * 16];
    ZARN_ALIGNED(64) coef dc_in[8], dc[8];
    int qp = 0;
    for (int it = 0; it < checker_iterations(run); it++) {
        make_scales(run, scale, 16, it & 1);
        // The range runs 3 past the normal maximum because H.264 dequantises 4:2:2 chroma DC at
        // the chroma QP plus 3.
        qp = checker_rand_range(run, 0, ZARN_QP_MAX_SPEC + 3);
        // Eight levels of 4095 sum to 32760, so even the extreme rounds keep the transform output
        // within 16 signed bits before scaling.
        fill_levels(run, dc_in, 8, it, it % 4 == 0 ? 4095 : 1023);
        checker_inputs(run, "%s levels, qp %d", level_kind(it), qp);
        int64_t want[8];
        ref_dequant_2x4(want, dc_in, scale, qp);
        /* dc[8] in its own array; the blocks in the buffer, prefilled. */
        checker_fill_bytes(run, q->in.data, q->in.size);
        // The expectation starts from the random prefill and the untouched dc, and only the eight
        // result positions are replaced. A kernel that clears or changes the other 15 coefficients
        // of a block fails the comparison.
        coef want_blocks[128], want_dc[8];
        memcpy(want_blocks, q->in.data, sizeof(want_blocks));
        memcpy(want_dc, dc_in, sizeof(dc_in));
        for (int i = 0; i < 8; i++) {
            if (b_only)
                want_dc[i] = (coef)want[i];
            else
                want_blocks[16 * i] = (coef)want[i];
        }
        memcpy(q->a.data, q->in.data, q->in.size);
        memcpy(dc, dc_in, sizeof(dc));
        call(portable, dc, cf(&q->a), scale, qp);
        checker_expect_bytes(run, &s, 0, "dc", dc, want_dc, sizeof(dc));
        checker_expect_bytes(run, &s, 0, "blocks", q->a.data, want_blocks, sizeof(want_blocks));
        checker_expect_guard(run, &s, 0, &q->a);
        if (s.b_distinct) {
            // The member gets its own dc array, because dc now holds the portable result it is
            // compared with.
            coef dc_b[8];
            memcpy(dc_b, dc_in, sizeof(dc_b));
            memcpy(q->b.data, q->in.data, q->in.size);
            call(member, dc_b, cf(&q->b), scale, qp);
            checker_expect_bytes(run, &s, 1, "dc", dc_b, dc, sizeof(dc));
            checker_expect_bytes(run, &s, 1, "blocks", q->b.data, q->a.data, q->a.size);
            checker_expect_guard(run, &s, 1, &q->b);
        }
    }
    checker_bench(run, &s, member, portable, [&](Fn fn) {
        memcpy(dc, dc_in, sizeof(dc));
        return call(fn, dc, cf(&q->a), scale, qp), 0;
    });
}

/* ---- Chroma-DC trims ----------------------------------------------------------------- */

/* Reconstructed DC contributions (after the final shift by 6). */
void ref_trim_recon(int *r, const coef *dc, int n, int dequant)
{
    // The level count picks the layout: 4 for the 2x2 DC of 4:2:0 and 8 for the 2x4 DC of 4:2:2.
    // The two also round differently, so each branch has its own final shift.
    if (n == 4) {
        static const int s[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, 1, -1}, {1, -1, -1, 1}};
        for (int i = 0; i < 4; i++) {
            int v = 0;
            for (int k = 0; k < 4; k++)
                v += s[i][k] * dc[k];
            // The cast binds before the last shift, so the rounded sum is cut to 16 bits first and
            // large products wrap here. With dequant 160, v = 3 gives 15 + 32 = 47 and so 0, while
            // v = 10 gives 50 + 32 = 82 and so 1.
            r[i] = (int16_t)((((int64_t)v * dequant) >> 5) + 32) >> 6;
        }
    } else {
        static const int a[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
        static const int b[2][2] = {{1, 1}, {1, -1}};
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 2; j++) {
                int v = 0;
                for (int k = 0; k < 4; k++)
                    for (int l = 0; l < 2; l++)
                        v += a[i][k] * dc[2 * k + l] * b[l][j];
                // The constant 2080 is 32 + (32 << 6), which folds the rounding of both shifts by
                // 6 into one addition. With dequant 100, v = 20 gives 4080 >> 6 = 63 and then 0,
                // while v = 21 gives 4180 >> 6 = 65 and then 1.
                r[2 * i + j] = (int)(((int64_t)v * dequant + 2080) >> 6) >> 6;
            }
    }
}

/* The trim's contract: levels from the last to the first are moved toward zero
 * one step at a time while the reconstruction stays that of the input. */
int ref_trim(coef *dc, int n, int dequant)
{
    int orig[8], now[8];
    ref_trim_recon(orig, dc, n, dequant);
    int zero = 1;
    for (int i = 0; i < n; i++)
        zero &= orig[i] == 0;
    // When the input reconstructs to zero everywhere, the function returns before touching dc.
    // Nonzero levels may remain there, and the kernel has to leave them too, since the levels are
    // compared as well.
    if (zero)
        return 0;
    // Past the zero test this always ends as 1. If every level reached zero the reconstruction
    // would be all zero, which differs from orig, so at least one step must have been refused.
    int kept = 0;
    // The order matters: slack used up by a later level is no longer there for an earlier one, so
    // another order could end with different levels.
    for (int i = n - 1; i >= 0; i--) {
        while (dc[i] != 0) {
            int step = dc[i] > 0 ? -1 : 1;
            dc[i] = (coef)(dc[i] + step);
            ref_trim_recon(now, dc, n, dequant);
            if (memcmp(now, orig, n * sizeof(int))) {
                // The refused step is undone and the search leaves this level for good, even if a
                // still smaller value would happen to restore the reconstruction.
                dc[i] = (coef)(dc[i] - step);
                kept = 1;
                break;
            }
        }
    }
    return kept;
}

// The trims take no quant_buffers: eight levels at most fit in local arrays, and the
// dequantisation factor is passed as a single value instead of a table.
template <typename Fn>
void check_trim(checker_run *run, const char *name, Fn member, Fn portable, int n)
{
    checker_slot s;
    if (!checker_slot_begin(run, &s, (const void *)member, (const void *)portable, zarn_quant_kernel_name,
                            "%s", name))
        return;
    ZARN_ALIGNED(64) coef in[8], a[8], b[8], want[8];
    int dequant = 0;
    for (int it = 0; it < 4 * checker_iterations(run); it++) {
        /* chroma-DC scales: a weight times a LevelScale value, at qp / 6 */
        dequant = checker_rand_range(run, 1, 255) * norm4[checker_rand_range(run, 0, 5)][0]
                  << checker_rand_range(run, 0, ZARN_QP_MAX_SPEC / 6 - 2);
        /* now and then levels of any size: the products leave 32 bits */
        int range = it % 16 == 15 ? 32767 : it % 3 + 1;
        // Ordinary rounds draw levels up to 1, 2 or 3, where a single step toward zero often
        // leaves the reconstruction as it was and there is something to trim.
        for (int i = 0; i < n; i++)
            in[i] = (coef)checker_rand_range(run, -range, range);
        checker_inputs(run, "levels up to %d, dequant %d", range, dequant);
        memcpy(want, in, sizeof(in));
        int want_ret = ref_trim(want, n, dequant);
        memcpy(a, in, sizeof(in));
        int ret = portable(a, dequant);
        checker_expect_int(run, &s, 0, "result", ret, want_ret);
        checker_expect_bytes(run, &s, 0, "levels", a, want, n * sizeof(coef));
        int r_in[8], r_out[8];
        // This tests the promise itself, apart from the greedy form: the trimmed levels must
        // rebuild exactly what the input did.
        ref_trim_recon(r_in, in, n, dequant);
        ref_trim_recon(r_out, a, n, dequant);
        checker_expect_bytes(run, &s, 0, "reconstruction of the trimmed levels", r_out, r_in, n * sizeof(int));
        if (s.b_distinct) {
            memcpy(b, in, sizeof(in));
            int ret_b = member(b, dequant);
            checker_expect_int(run, &s, 1, "result", ret_b, ret);
            checker_expect_bytes(run, &s, 1, "levels", b, a, n * sizeof(coef));
        }
    }
    checker_bench(run, &s, member, portable, [&](Fn fn) {
        memcpy(a, in, sizeof(in));
        return fn(a, dequant);
    });
}

/* ---- Noise reduction ------------------------------------------------------------------ */

void check_denoise(checker_run *run, quant_buffers *q, decltype(zarn_quant_kernels::denoise) member,
                   decltype(zarn_quant_kernels::denoise) portable)
{
    checker_slot s;
    if (!checker_slot_begin(run, &s, (const void *)member, (const void *)portable, zarn_quant_kernel_name,
                            "denoise"))
        return;
    ZARN_ALIGNED(64) uint32_t sum_in[64], sum_a[64], sum_b[64];
    ZARN_ALIGNED(64) ucoef offset[64];
    int size = 16;
    for (int it = 0; it < checker_iterations(run); it++) {
        // The sizes alternate between a 4x4 and an 8x8 block, so the arrays are dimensioned for 64
        // and the comparisons use size.
        size = it & 1 ? 64 : 16;
        fill_levels(run, cf(&q->in), size, it, it % 4 == 0 ? 32767 : 4095);
        for (int i = 0; i < size; i++) {
            // Dropping eight bits keeps the starting sums below 2^24, so adding one magnitude
            // cannot wrap the 32-bit counter.
            sum_in[i] = checker_rand(run) >> 8;
            // Every fifth round uses 65535, above the largest level of 32767, so every coefficient
            // must come out as zero while the sums still grow.
            offset[i] = (ucoef)(it % 5 == 4 ? 65535 : checker_rand_range(run, 0, 2048));
        }
        checker_inputs(run, "%s coefficients, size %d%s", level_kind(it), size, it % 5 == 4 ? ", offsets above every level" : "");
        coef want[64];
        uint32_t want_sum[64];
        for (int i = 0; i < size; i++) {
            int64_t c = cf(&q->in)[i], mag = c < 0 ? -c : c;
            // The sum takes the magnitude before the offset is removed. For c = -100 with offset
            // 30 the sum grows by 100 and the coefficient becomes -70; for c = 20 it grows by 20
            // and the coefficient becomes 0.
            want_sum[i] = sum_in[i] + (uint32_t)mag;
            int64_t left = mag - offset[i];
            want[i] = (coef)(left <= 0 ? 0 : c < 0 ? -left : left);
        }
        memcpy(q->a.data, q->in.data, q->in.size);
        memcpy(sum_a, sum_in, sizeof(sum_in));
        portable(cf(&q->a), sum_a, offset, size);
        checker_expect_bytes(run, &s, 0, "coefficients", q->a.data, want, size * sizeof(coef));
        checker_expect_bytes(run, &s, 0, "sums", sum_a, want_sum, size * sizeof(uint32_t));
        checker_expect_guard(run, &s, 0, &q->a);
        if (s.b_distinct) {
            memcpy(q->b.data, q->in.data, q->in.size);
            memcpy(sum_b, sum_in, sizeof(sum_in));
            member(cf(&q->b), sum_b, offset, size);
            checker_expect_bytes(run, &s, 1, "coefficients", q->b.data, q->a.data, q->a.size);
            checker_expect_bytes(run, &s, 1, "sums", sum_b, sum_a, size * sizeof(uint32_t));
        }
    }
    checker_bench(run, &s, member, portable, [&](decltype(member) fn) {
        // Only the coefficients are restored between timed calls. sum_a keeps growing and may
        // wrap, which is well defined for unsigned values and does not alter the coefficients.
        memcpy(q->a.data, q->in.data, size * sizeof(coef));
        return fn(cf(&q->a), sum_a, offset, size), 0;
    });
}

/* ---- Decimation, last nonzero, level runs ------------------------------------------- */

/* Sparse blocks of small levels, the blocks decimation and the scans meet. */
void fill_sparse(checker_run *run, coef *d, int n, int it)
{
    int density = 1 + it % 5; /* one in density + 1 nonzero */
    for (int i = 0; i < n; i++) {
        d[i] = 0;
        // Every sixth round draws wide levels, which the scans must carry unchanged and which
        // mostly end a decimation score early. In the other rounds nonzero levels are 1 or -1.
        if (checker_rand_range(run, 0, density) == 0)
            d[i] = (coef)(it % 6 == 5 ? checker_rand_range(run, -300, 300) : (checker_rand(run) & 1 ? 1 : -1));
    }
    if (it % 7 == 0)
        memset(d, 0, n * sizeof(coef));
    if (it % 7 == 1) { /* one value at the first or the last position */
        memset(d, 0, n * sizeof(coef));
        // Bit 3 of the round picks the place and bit 4 the value: round 1 puts -2 first, round 8
        // puts -2 last, round 22 puts 1 first and round 29 puts 1 last. For decimation the -2
        // forces the cut-off result and the 1 a normal score.
        d[it & 8 ? n - 1 : 0] = (coef)(it & 16 ? 1 : -2);
    }
}

/* Bench inputs: eight sparse blocks of the patterns above (one with a nonzero
 * value at least), cycled between calls so that no branch learns one block. */
struct sparse_set {
    ZARN_ALIGNED(64) coef blocks[8][80];
    int next;
};

void sparse_set_fill(checker_run *run, sparse_set *set, int n)
{
    for (int k = 0; k < 8; k++) {
        // Patterns 2 to 9 include 7, which is all zero, and 8, which has one value in the last
        // place. The 1 planted afterwards keeps the first of them from staying empty.
        fill_sparse(run, set->blocks[k], n, 2 + k);
        set->blocks[k][checker_rand_range(run, 0, n - 1)] = 1;
    }
    set->next = 0;
}

// The mask with 7 wraps the counter over the eight blocks, so their number has to remain a power
// of two.
const coef *sparse_set_take(sparse_set *set) { return set->blocks[set->next++ & 7]; }

/* Forward over the coefficients: each nonzero one scores the run of zeros before it. */
int ref_decimation(const coef *d, int n)
{
    // The index is the length of a zero run, at most 15 in a block of 16, so the table covers
    // every case of the 4x4 forms.
    static const int run4[16] = {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    int score = 0, zeros = 0;
    for (int i = 0; i < n; i++) {
        if (!d[i]) {
            zeros++;
            continue;
        }
        // One level beyond 1 in magnitude settles the result at 9, whatever has been scored so
        // far.
        if (d[i] > 1 || d[i] < -1)
            return 9;
        // In a 16-coefficient block with ones at positions 0 and 5, the first scores 3 for no
        // zeros before it and the second 1 for four zeros, 4 in total. Zeros after the last
        // nonzero level score nothing.
        score += n == 64 ? (zeros < 4 ? 3 : zeros < 12 ? 2 : zeros < 24 ? 1 : 0) : run4[zeros];
        zeros = 0;
    }
    return score;
}

/* skip: coefficients before the kernel's pointer (1 for the 15-coefficient forms). */
template <typename Fn>
void check_decimation(checker_run *run, quant_buffers *q, const char *name, Fn member, Fn portable, int n, int skip)
{
    checker_slot s;
    if (!checker_slot_begin(run, &s, (const void *)member, (const void *)portable, zarn_quant_kernel_name,
                            "%s", name))
        return;
    coef *d = cf(&q->in);
    for (int it = 0; it < checker_iterations(run); it++) {
        fill_sparse(run, d, n + skip, it);
        checker_inputs(run, "sparse block, pattern %d", it % 7);
        // The kernel receives the start of the full block and has to pass over the DC itself,
        // while the reference gets a pointer already moved by skip. check_last and check_level_run
        // differ: there the kernel gets the moved pointer.
        int want = ref_decimation(d + skip, n);
        int got = portable(d);
        checker_expect_int(run, &s, 0, "score", got, want);
        if (s.b_distinct) {
            /* exact, also at 6 and above, so that streams do not depend on the processor */
            checker_expect_int(run, &s, 1, "score", member(d), got);
        }
    }
    sparse_set set;
    sparse_set_fill(run, &set, n + skip);
    checker_bench(run, &s, member, portable, [&](Fn fn) { return fn(sparse_set_take(&set)); });
}

// The expected index counts from the pointer the kernel receives, not from the start of the block,
// so for the 15-coefficient forms index 0 is the first AC coefficient.
template <typename Fn>
void check_last(checker_run *run, quant_buffers *q, const char *name, Fn member, Fn portable, int n, int skip)
{
    checker_slot s;
    if (!checker_slot_begin(run, &s, (const void *)member, (const void *)portable, zarn_quant_kernel_name,
                            "%s", name))
        return;
    coef *block = cf(&q->in);
    for (int it = 0; it < checker_iterations(run); it++) {
        fill_sparse(run, block, n + skip, it);
        // The right answer here is -1. A kernel that loads from the block start and fails to mask
        // out the DC would report something else.
        if (skip && it % 5 == 2) { /* only the DC before the pointer is nonzero */
            memset(block, 0, (n + skip) * sizeof(coef));
            block[0] = 7;
        }
        checker_inputs(run, "sparse block, pattern %d", it % 7);
        const coef *d = block + skip;
        int want = n - 1;
        while (want >= 0 && !d[want])
            want--;
        int got = portable(d);
        checker_expect_int(run, &s, 0, "index", got, want);
        if (s.b_distinct) /* -1 for all-zero blocks too, like the portable kernel */
            checker_expect_int(run, &s, 1, "index", member(d), got);
    }
    sparse_set set;
    sparse_set_fill(run, &set, n + skip);
    checker_bench(run, &s, member, portable, [&](Fn fn) { return fn(sparse_set_take(&set) + skip); });
}

template <typename Fn>
void check_level_run(checker_run *run, quant_buffers *q, const char *name, Fn member, Fn portable, int n, int skip)
{
    checker_slot s;
    if (!checker_slot_begin(run, &s, (const void *)member, (const void *)portable, zarn_quant_kernel_name,
                            "%s", name))
        return;
    coef *block = cf(&q->in);
    zarn_level_run out_a, out_b;
    for (int it = 0; it < checker_iterations(run); it++) {
        fill_sparse(run, block, n + skip, it);
        const coef *d = block + skip;
        int any = 0;
        for (int i = 0; i < n; i++)
            any |= d[i] != 0;
        // The planted value lies at skip or later, because a nonzero DC in front of the pointer
        // does not count for the kernel.
        if (!any) /* only blocks with a nonzero coefficient are ever passed */
            block[skip + checker_rand_range(run, 0, n - 1)] = -1;
        checker_inputs(run, "sparse block, pattern %d", it % 7);
        int want_count = 0, want_mask = 0, want_last = -1;
        coef want_level[16];
        // Walking down from the end gives the levels in reverse scan order while the mask keeps
        // their positions. A block starting 3, 0, -1 with zeros after it yields levels -1, 3,
        // count 2, last 2 and mask 5.
        for (int i = n - 1; i >= 0; i--)
            if (d[i]) {
                if (want_last < 0)
                    want_last = i;
                want_level[want_count++] = d[i];
                want_mask |= 1 << i;
            }
        memset(&out_a, 0, sizeof(out_a));
        int count = portable(d, &out_a);
        checker_expect_int(run, &s, 0, "count", count, want_count);
        checker_expect_int(run, &s, 0, "last", out_a.last, want_last);
        checker_expect_int(run, &s, 0, "mask", out_a.mask, want_mask);
        // Only the first want_count levels are compared; what a kernel leaves in the entries
        // behind them is its own affair.
        checker_expect_bytes(run, &s, 0, "levels", out_a.level, want_level, want_count * sizeof(coef));
        if (s.b_distinct) {
            memset(&out_b, 0, sizeof(out_b));
            int count_b = member(d, &out_b);
            checker_expect_int(run, &s, 1, "count", count_b, count);
            checker_expect_int(run, &s, 1, "last", out_b.last, out_a.last);
            checker_expect_int(run, &s, 1, "mask", out_b.mask, out_a.mask);
            checker_expect_bytes(run, &s, 1, "levels", out_b.level, out_a.level, count * sizeof(coef));
        }
    }
    sparse_set set;
    sparse_set_fill(run, &set, n + skip);
    checker_bench(run, &s, member, portable, [&](Fn fn) { return fn(sparse_set_take(&set) + skip, &out_a); });
}

/* Coefficient count of a block category (0 for the chroma-DC entry). */
int category_size(int cat)
{
    // The AC categories give 15, which the callers also use as the sign that one DC coefficient
    // lies before the pointer (n == 15 becomes skip = 1).
    switch (cat) {
    case ZARN_CAT_LUMA_AC: case ZARN_CAT_CHROMA_AC: case ZARN_CAT_CB_AC: case ZARN_CAT_CR_AC:
        return 15;
    case ZARN_CAT_LUMA_8x8: case ZARN_CAT_CB_8x8: case ZARN_CAT_CR_8x8:
        return 64;
    case ZARN_CAT_CHROMA_DC:
        return 0;
    default:
        return 16;
    }
}

/* ---- The family -------------------------------------------------------------------- */

void init_table(zarn_encoder *h, uint32_t cpu, int cqm, zarn_quant_kernels *t)
{
    // The tables are uninitialised locals of check_quant, so clearing them makes a slot that the
    // init does not fill null instead of stack garbage.
    memset(t, 0, sizeof(*t));
    h->param.i_cqm = cqm;
    zarn_quant_kernels_init(cpu, t, cqm == ZARN_CQM_FLAT);
}

void check_quant(checker_run *run)
{
    zarn_encoder *h = (zarn_encoder *)calloc(1, sizeof(zarn_encoder));
    if (!h) {
        fprintf(stderr, "checker: out of memory\n");
        exit(2);
    }
    zarn_quant_kernels p, m, pf, mf;
    // CPU flags of 0 give the portable tables and run->cpu the ones under test. The flat matrix
    // gets its own pair, because the init is told about it and may choose other kernels.
    init_table(h, 0, ZARN_CQM_JVT, &p);
    init_table(h, run->cpu, ZARN_CQM_JVT, &m);
    init_table(h, 0, ZARN_CQM_FLAT, &pf);
    init_table(h, run->cpu, ZARN_CQM_FLAT, &mf);
    free(h);
    quant_buffers q;
    buffers_init(&q);

    typedef const ucoef *cu;
    // The quantisers differ in their parameters, so each call passes a small lambda that picks the
    // array or the scalar pair; the check itself stays the same for all.
    check_quantise(run, &q, "quantise_8x8", m.quantise_8x8, p.quantise_8x8, 64, 1, 0,
                   [](decltype(p.quantise_8x8) fn, coef *d, cu mf, cu bias, int, int) { return fn(d, mf, bias); });
    check_quantise(run, &q, "quantise_4x4", m.quantise_4x4, p.quantise_4x4, 16, 1, 0,
                   [](decltype(p.quantise_4x4) fn, coef *d, cu mf, cu bias, int, int) { return fn(d, mf, bias); });
    check_quantise(run, &q, "quantise_4x4x4", m.quantise_4x4x4, p.quantise_4x4x4, 16, 4, 0,
                   [](decltype(p.quantise_4x4x4) fn, coef *d, cu mf, cu bias, int, int) {
                       // The 64 coefficients are contiguous, so the flat pointer can be viewed as
                       // four rows of 16, matching the k * n + i indexing of the reference.
                       return fn((coef(*)[16])d, mf, bias);
                   });
    check_quantise(run, &q, "quantise_4x4_dc", m.quantise_4x4_dc, p.quantise_4x4_dc, 16, 1, 1,
                   [](decltype(p.quantise_4x4_dc) fn, coef *d, cu, cu, int mf, int bias) { return fn(d, mf, bias); });
    check_quantise(run, &q, "quantise_2x2_dc", m.quantise_2x2_dc, p.quantise_2x2_dc, 4, 1, 1,
                   [](decltype(p.quantise_2x2_dc) fn, coef *d, cu, cu, int mf, int bias) { return fn(d, mf, bias); });

    typedef const int32_t(*scale16)[16];
    typedef const int32_t(*scale64)[64];
    // Scale appears in no parameter of the check and cannot be deduced, so each call names it:
    // rows of 64 for 8x8, rows of 16 for the others.
    check_dequantise<scale64>(run, &q, "dequantise_8x8", m.dequantise_8x8, p.dequantise_8x8, 1, 0);
    // The flat entries take both kernels from the flat tables and must be paired with b_flat = 1,
    // since these members may rely on a weight of 16.
    check_dequantise<scale64>(run, &q, "dequantise_8x8/flat", mf.dequantise_8x8, pf.dequantise_8x8, 1, 1);
    check_dequantise<scale16>(run, &q, "dequantise_4x4", m.dequantise_4x4, p.dequantise_4x4, 0, 0);
    check_dequantise<scale16>(run, &q, "dequantise_4x4/flat", mf.dequantise_4x4, pf.dequantise_4x4, 0, 1);
    check_dequantise<scale16>(run, &q, "dequantise_4x4_dc", m.dequantise_4x4_dc, p.dequantise_4x4_dc, 2, 0);
    check_dequantise<scale16>(run, &q, "dequantise_4x4_dc/flat", mf.dequantise_4x4_dc, pf.dequantise_4x4_dc, 2, 1);
    check_dequant_2x4(run, &q, "dequantise_ihadamard_2x4_dc", m.dequantise_ihadamard_2x4_dc,
                      p.dequantise_ihadamard_2x4_dc, 0,
                      [](decltype(p.dequantise_ihadamard_2x4_dc) fn, coef *dc, coef *blocks, const int32_t *scale, int qp) {
                          fn(dc, (coef(*)[16])blocks, (scale16)scale, qp);
                      });
    check_dequant_2x4(run, &q, "dequantise_ihadamard_2x4_dc_only", m.dequantise_ihadamard_2x4_dc_only,
                      p.dequantise_ihadamard_2x4_dc_only, 1,
                      [](decltype(p.dequantise_ihadamard_2x4_dc_only) fn, coef *dc, coef *, const int32_t *scale, int qp) {
                          fn(dc, (scale16)scale, qp);
                      });
    check_trim(run, "chroma_dc_2x2_trim", m.chroma_dc_2x2_trim, p.chroma_dc_2x2_trim, 4);
    check_trim(run, "chroma_dc_2x4_trim", m.chroma_dc_2x4_trim, p.chroma_dc_2x4_trim, 8);
    check_denoise(run, &q, m.denoise, p.denoise);
    check_decimation(run, &q, "decimation_score15", m.decimation_score15, p.decimation_score15, 15, 1);
    check_decimation(run, &q, "decimation_score16", m.decimation_score16, p.decimation_score16, 16, 0);
    check_decimation(run, &q, "decimation_score64", m.decimation_score64, p.decimation_score64, 64, 0);
    char name[48];
    for (int cat = 0; cat < 14; cat++) {
        int n = category_size(cat);
        snprintf(name, sizeof(name), "last_nonzero[%d]", cat);
        check_last(run, &q, name, m.last_nonzero[cat], p.last_nonzero[cat], n, n == 15);
    }
    check_last(run, &q, "last_nonzero4", m.last_nonzero4, p.last_nonzero4, 4, 0);
    check_last(run, &q, "last_nonzero8", m.last_nonzero8, p.last_nonzero8, 8, 0);
    // The loop stops at 13 entries where last_nonzero has 14; the remaining level-run forms are
    // the separate ones for 4 and 8 coefficients below.
    for (int cat = 0; cat < 13; cat++) {
        int n = category_size(cat);
        snprintf(name, sizeof(name), "level_run[%d]", cat);
        check_level_run(run, &q, name, m.level_run[cat], p.level_run[cat], n, n == 15);
    }
    check_level_run(run, &q, "level_run4", m.level_run4, p.level_run4, 4, 0);
    check_level_run(run, &q, "level_run8", m.level_run8, p.level_run8, 8, 0);
    buffers_free(&q);
}

} // namespace

CHECKER_FAMILY(quant, "quant", check_quant)
