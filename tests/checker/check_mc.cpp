/*
 * check_mc.cpp: the motion-compensation table. Every slot's member is compared
 * with the portable kernel; the prediction, averaging, weighting and half-pel
 * slots' portable kernels are also compared with forms written directly from
 * the H.264 formulas: the 6-tap luma interpolation at all 16 quarter-sample
 * positions (8.4.2.2.1), the chroma eighth-sample bilinear filter (8.4.2.2.2)
 * and weighted sample prediction (8.4.2.3).
 */
#include "tests/checker/check_mc.h"

#include <stdarg.h>

/* ---- Helpers shared with check_mc_planes.cpp ---------------------------------- */

int mc_expect_block(mc_check *c, checker_slot *slot, int which, const char *what, const pixel *got,
                    intptr_t got_stride, const pixel *want, intptr_t want_stride, int w, int h)
{
    // The check is counted whether or not it passes. The scan goes row by row and stops at the
    // first mismatch, so one bad block gives one failure and one pair of dumps, not a message per
    // sample. Callers may ignore the result; it is 1 on a full match.
    c->run->i_checks++;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            if (got[y * got_stride + x] != want[y * want_stride + x]) {
                checker_fail(c->run, slot, which, "%s: sample (%d, %d) of %dx%d is %d, expected %d",
                             what, x, y, w, h, got[y * got_stride + x], want[y * want_stride + x]);
                checker_dump_pixels(c->run, slot, "got", got, got_stride, w, h);
                checker_dump_pixels(c->run, slot, "expected", want, want_stride, w, h);
                return 0;
            }
    return 1;
}

namespace {

/* ---- Reference forms --------------------------------------------------------------- */

/* A luma plane with a border of its own content, and its half-pel planes over
 * the band the frame filter covers (8 samples around the picture). */
const int PLANE_W = 64, PLANE_H = 48, PLANE_BORDER = 32;
// 64 + 2 * 32 = 128 samples a row and, below, 48 + 2 * 32 = 112 rows. Strides here count samples,
// not bytes.
const int PLANE_STRIDE = PLANE_W + 2 * PLANE_BORDER;
const int PLANE_ROWS = PLANE_H + 2 * PLANE_BORDER;

// The areas own the memory and the origins point into them at picture sample (0, 0), so
// coordinates down to -32 are valid. All four planes share one layout, which lets a single offset
// address the same position in each.
struct luma_planes {
    checker_buffer area[4];
    pixel *origin[4]; /* full-pel, H, V, centre */
};

// Coordinates are relative to the picture and may be negative: x from -32 to 95 and y from -32 to
// 79 stay inside the buffer. Nothing is clamped, so callers must leave room for the taps.
int full(const luma_planes &lp, int x, int y)
{
    return lp.origin[0][y * PLANE_STRIDE + x];
}

/* The 6-tap filter (1, -5, 20, 20, -5, 1) on E F G H I J. */
int tap(int e, int f, int g, int h, int i, int j)
{
    // The taps add up to 32, so a flat area of value p gives 32 * p. One pass is therefore
    // normalised by a shift of 5 and two passes by a shift of 10.
    return e - 5 * f + 20 * g + 20 * h - 5 * i + j;
}

/* b1 and h1 of 8.4.2.2.1: unclipped half samples right of and below (x, y). */
int b1(const luma_planes &lp, int x, int y)
{
    return tap(full(lp, x - 2, y), full(lp, x - 1, y), full(lp, x, y), full(lp, x + 1, y),
               full(lp, x + 2, y), full(lp, x + 3, y));
}

int h1(const luma_planes &lp, int x, int y)
{
    return tap(full(lp, x, y - 2), full(lp, x, y - 1), full(lp, x, y), full(lp, x, y + 1),
               full(lp, x, y + 2), full(lp, x, y + 3));
}

/* j1: the centre, filtered vertically over the horizontal intermediates. */
int j1(const luma_planes &lp, int x, int y)
{
    // The six intermediates are unrounded and unclipped; using half_b here instead would lose
    // precision and change the result. One centre sample depends on a 6x6 square, from (x - 2, y -
    // 2) to (x + 3, y + 3).
    return tap(b1(lp, x, y - 2), b1(lp, x, y - 1), b1(lp, x, y), b1(lp, x, y + 1), b1(lp, x, y + 2),
               b1(lp, x, y + 3));
}

// Adding half the divisor rounds to nearest, and clipping comes last because the sum can fall
// below zero or above the maximum. A flat area of 100 gives (3200 + 16) >> 5 = 100.
int half_b(const luma_planes &lp, int x, int y) { return mc_clip((b1(lp, x, y) + 16) >> 5); }
int half_h(const luma_planes &lp, int x, int y) { return mc_clip((h1(lp, x, y) + 16) >> 5); }
// Two filter passes scale by 32 * 32 = 1024, hence the shift of 10 with 512 as the rounding term.
// Flat 100 gives (102400 + 512) >> 10 = 100.
int half_j(const luma_planes &lp, int x, int y) { return mc_clip((j1(lp, x, y) + 512) >> 10); }

/* The luma sample at full position (x, y) and fraction (fx, fy): Table 8-12
 * with the quarter-sample averages a .. s of 8.4.2.2.1. */
int luma_sample(const luma_planes &lp, int x, int y, int fx, int fy)
{
    const int G = full(lp, x, y), H = full(lp, x + 1, y), M = full(lp, x, y + 1);
    const int b = half_b(lp, x, y), h = half_h(lp, x, y);
    // These are the half samples on the far side of the cell: s is b one row down and m is h one
    // column to the right. They are why a block needs one more row and column of half-pel data
    // than its own size.
    const int s = half_b(lp, x, y + 1), m = half_h(lp, x + 1, y);
    const int j = half_j(lp, x, y);
    // The index puts the vertical fraction in the upper two bits. Fraction (3, 1) gives 1 * 4 + 3
    // = 7, the average of b above and m to the right. The operands are already clipped half
    // samples, so their average needs no further clip.
    switch (fy * 4 + fx) {
    case 0: return G;
    case 1: return (G + b + 1) >> 1;  /* a */
    case 2: return b;
    case 3: return (H + b + 1) >> 1;  /* c */
    case 4: return (G + h + 1) >> 1;  /* d */
    case 5: return (b + h + 1) >> 1;  /* e */
    case 6: return (b + j + 1) >> 1;  /* f */
    case 7: return (b + m + 1) >> 1;  /* g */
    case 8: return h;
    case 9: return (h + j + 1) >> 1;  /* i */
    case 10: return j;
    case 11: return (j + m + 1) >> 1; /* k */
    case 12: return (M + h + 1) >> 1; /* n */
    case 13: return (h + s + 1) >> 1; /* p */
    case 14: return (j + s + 1) >> 1; /* q */
    default: return (m + s + 1) >> 1; /* r */
    }
}

/* 8.4.2.3.2 with one list: weight w, log2 denominator log_wd, offset o in
 * 8-bit units (scaled to the bit depth). */
int explicit_weighted(int p, int log_wd, int w, int o)
{
    // A multiplication, because the offset may be negative and the scaling must keep its sign. At
    // 8 bits the factor is 1, at 10 bits it is 4.
    o *= 1 << (ZARN_BIT_DEPTH - 8);
    // A zero denominator has no rounding term and would make the shift count below negative, so it
    // takes the plain product. Otherwise the offset is added after the shift: p 100, w 3, log_wd
    // 1, o 5 gives ((300 + 1) >> 1) + 5 = 155.
    if (log_wd >= 1)
        return mc_clip(((p * w + (1 << (log_wd - 1))) >> log_wd) + o);
    return mc_clip(p * w + o);
}

/* 8.4.2.3.2 with both lists. */
int bipred_weighted(int p0, int p1, int log_wd, int w0, int w1, int o0, int o1)
{
    // The shift is one more than log_wd because two weighted samples are summed. With log_wd 5 and
    // both weights 32 this equals the plain rounded average: 10 and 13 give (320 + 416 + 32) >> 6
    // = 12, the same as (10 + 13 + 1) >> 1.
    return mc_clip(((p0 * w0 + p1 * w1 + (1 << log_wd)) >> (log_wd + 1)) + ((o0 + o1 + 1) >> 1));
}

void luma_planes_init(luma_planes *lp)
{
    for (int k = 0; k < 4; k++) {
        // Each plane is allocated at full size with its border, the half-pel ones too, although
        // the filter writes only part of them.
        checker_buffer_init(&lp->area[k], sizeof(pixel) * PLANE_STRIDE * PLANE_ROWS);
        lp->origin[k] = (pixel *)lp->area[k].data + PLANE_BORDER * PLANE_STRIDE + PLANE_BORDER;
    }
}

void luma_planes_free(luma_planes *lp)
{
    for (int k = 0; k < 4; k++)
        checker_buffer_free(&lp->area[k]);
}

/* Fills the full-pel plane and interpolates it with the portable filter. */
void luma_planes_fill(mc_check *c, luma_planes *lp, int kind, int16_t *tmp)
{
    // The fill covers the border as well as the picture, so blocks and taps that reach outside the
    // picture meet real content instead of repeated edge samples.
    checker_fill_pixels(c->run, kind, (pixel *)lp->area[0].data, PLANE_STRIDE * PLANE_ROWS);
    // The band starts at (-8, -8) and is 80 by 64, so half-pel samples exist for x from -8 to 71
    // and y from -8 to 55. Vectors drawn by random_mv must stay inside these limits.
    const intptr_t offset = -8 * PLANE_STRIDE - 8;
    // The half-pel planes come from the portable filter whichever member is under test. The
    // prediction checks thus rest on it, while check_halfpel compares that filter with the
    // formula.
    c->portable.halfpel_filter(lp->origin[1] + offset, lp->origin[2] + offset,
                               lp->origin[3] + offset, lp->origin[0] + offset, PLANE_STRIDE,
                               PLANE_W + 16, PLANE_H + 16, tmp);
}

/* The plane that drives the centre sum to its extremes: every third column
 * gives the largest vertical intermediate (42 PIXEL_MAX) and the two between
 * the smallest (-10 PIXEL_MAX) on rows 2 mod 6, so that the horizontal taps of
 * the intermediates reach their most negative partial sums; a nested-shift
 * evaluation of the centre in 16-bit lanes overflows there. */
void luma_planes_fill_extreme_centre(mc_check *c, luma_planes *lp, int16_t *tmp)
{
    pixel *p = (pixel *)lp->area[0].data;
    for (int y = 0; y < PLANE_ROWS; y++)
        for (int x = 0; x < PLANE_STRIDE; x++) {
            // Rows count from the top of the buffer. The picture starts at buffer row 32, which is
            // 2 mod 6, so picture rows 0, 6, 12 and so on are the extreme ones.
            const int r = y % 6;
            // For a centre row with r = 2 the vertical taps fall on r = 0 to 5. Lit rows 0, 2, 3,
            // 5 sum to 1 + 20 + 20 + 1 = 42, and lit rows 1, 4 to -5 - 5 = -10. Where the inner
            // taps fall on two low columns, the centre sum is -20 - 5 * 84 + 20 * -20 = -840 times
            // the pixel maximum.
            const int on = x % 3 == 0 ? r != 1 && r != 4 : r == 1 || r == 4;
            p[y * PLANE_STRIDE + x] = (pixel)(on ? ZARN_PIXEL_MAX : 0);
        }
    const intptr_t offset = -8 * PLANE_STRIDE - 8;
    c->portable.halfpel_filter(lp->origin[1] + offset, lp->origin[2] + offset,
                               lp->origin[3] + offset, lp->origin[0] + offset, PLANE_STRIDE,
                               PLANE_W + 16, PLANE_H + 16, tmp);
}

/* A vector with the given fraction whose block and taps stay inside the band. */
int random_mv(checker_run *run, int pos, int size, int extent, int frac)
{
    // For position 0, size 16 and extent 64 the whole part runs from -8 to 54. At 54 the block
    // covers 54 to 69, and the extra neighbour at 70 is still inside the band ending at 71. Adding
    // the fraction to a multiple of 4 also works for negatives: -32 + 3 = -29 splits back into -8
    // and 3.
    return 4 * checker_rand_range(run, -8 - pos, extent + 6 - size - pos) + frac;
}

void random_weight(checker_run *run, zarn_weight *w, int b_unit)
{
    // Clearing the record leaves the kernel table unset; the record must pass through
    // weight_prepare before it is used for weighting.
    memset(w, 0, sizeof(*w));
    w->i_denom = checker_rand_range(run, 0, 7);
    // A scale of 1 << i_denom cancels the denominator, so only the offset acts: with denominator 3
    // and scale 8, (8 * p + 4) >> 3 is p again.
    w->i_scale = b_unit ? 1 << w->i_denom : checker_rand_range(run, 0, 127);
    w->i_offset = checker_rand_range(run, -128, 127);
}

/* ---- Luma and chroma prediction ------------------------------------------------------ */

const int LUMA_DST_STRIDE = 64; /* room for members that write up to 32 samples a row */

// One routine serves both luma slots, since they share inputs and expected samples. They differ in
// how the result comes back: luma_predict fills the destination, while luma_reference returns a
// pointer and updates the stride.
void check_luma(mc_check *c, int b_reference)
{
    checker_run *run = c->run;
    static const int sizes[][2] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4},
                                   {12, 8},  {20, 8}, {12, 16}, {20, 16}};
    // luma_predict is tried with the first seven sizes only; the sizes of width 12 and 20 that end
    // the list are for luma_reference. New sizes meant for both must go before that split.
    const int n_sizes = b_reference ? ZARN_ARRAY_SIZE(sizes) : 7;
    checker_slot slot;
    const void *m = b_reference ? (const void *)c->member.luma_reference : (const void *)c->member.luma_predict;
    const void *p = b_reference ? (const void *)c->portable.luma_reference : (const void *)c->portable.luma_predict;
    // This comes before any allocation, so a slot that is not to be run can return at once with
    // nothing to free.
    if (!checker_slot_begin(run, &slot, m, p, mc_name, b_reference ? "luma_reference" : "luma_predict"))
        return;
    luma_planes lp;
    luma_planes_init(&lp);
    int16_t tmp[PLANE_W + 64];
    out_pair out;
    out_pair_init(&out, sizeof(pixel) * LUMA_DST_STRIDE * 16);
    int bench_mv = 0;
    pixel *bench_planes[4] = {0, 0, 0, 0};

    // The count is divided by 4 because each round refills the planes and then runs all sixteen
    // fractions.
    for (int it = 0; it < checker_iterations(run) / 4; it++) {
        const int kind = it % CHECKER_INPUT_COUNT;
        luma_planes_fill(c, &lp, kind, tmp);
        // The low two bits of q are the horizontal fraction and the high two the vertical one, so
        // each plane fill meets every quarter-sample position once, with random sizes and
        // positions.
        for (int q = 0; q < 16; q++) {
            const int s = checker_rand_range(run, 0, n_sizes - 1);
            const int w = sizes[s][0], h = sizes[s][1];
            const int bx = checker_rand_range(run, 0, PLANE_W - w);
            const int by = checker_rand_range(run, 0, PLANE_H - h);
            const int mvx = random_mv(run, bx, w, PLANE_W, q & 3);
            const int mvy = random_mv(run, by, h, PLANE_H, q >> 2);
            pixel *planes[4];
            // All four pointers move to the block's own position, because the kernels take the
            // vector relative to it. The expected samples below must therefore add bx and by
            // themselves.
            for (int k = 0; k < 4; k++)
                planes[k] = lp.origin[k] + by * PLANE_STRIDE + bx;
            zarn_weight wp, wm;
            const int b_weighted = checker_rand(run) & 1;
            memset(&wp, 0, sizeof(wp));
            if (b_weighted) {
                // About one weighted case in four uses the unit scale, which leaves only the
                // offset to apply.
                random_weight(run, &wp, !(checker_rand(run) & 3));
                c->portable.weight_prepare(c->h_portable, &wp);
            }
            // The member's record starts with the same scale, denominator and offset, then its own
            // weight_prepare completes it. Each kernel set must receive the record prepared with
            // its own encoder. Without weighting both records remain all zero.
            wm = wp;
            if (b_weighted)
                c->member.weight_prepare(c->h_member, &wm);
            checker_inputs(run, "%s plane, %dx%d, vector (%d, %d), weight %s %d/%d/%d",
                           checker_input_name(kind), w, h, mvx, mvy, b_weighted ? "on" : "off",
                           wp.i_scale, wp.i_denom, wp.i_offset);
            out_pair_reset(run, &out);
            pixel *dp = (pixel *)out.p.data, *dm = (pixel *)out.m.data;
            // luma_reference takes the stride by address and may change it, so each kernel has its
            // own variable. The comparison uses the returned pointer with the updated stride,
            // which also admits a result that lies outside the destination buffer.
            intptr_t sp = LUMA_DST_STRIDE, sm = LUMA_DST_STRIDE;
            pixel *rp, *rm = 0;
            if (b_reference) {
                rp = c->portable.luma_reference(dp, &sp, planes, PLANE_STRIDE, mvx, mvy, w, h, &wp);
                if (slot.b_distinct)
                    rm = c->member.luma_reference(dm, &sm, planes, PLANE_STRIDE, mvx, mvy, w, h, &wm);
            } else {
                c->portable.luma_predict(dp, sp, planes, PLANE_STRIDE, mvx, mvy, w, h, &wp);
                rp = dp;
                if (slot.b_distinct) {
                    c->member.luma_predict(dm, sm, planes, PLANE_STRIDE, mvx, mvy, w, h, &wm);
                    rm = dm;
                }
            }
            // A row of 20 holds the widest size in the list and 16 rows the tallest.
            ZARN_ALIGNED(32) pixel want[16 * 20];
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) {
                    // The shift rounds towards minus infinity and the mask gives the matching
                    // fraction: a vector of -5 splits into -2 whole samples and fraction 3, since
                    // -8 + 3 = -5.
                    int v = luma_sample(lp, bx + x + (mvx >> 2), by + y + (mvy >> 2), mvx & 3, mvy & 3);
                    want[y * 20 + x] = (pixel)(b_weighted ? explicit_weighted(v, wp.i_denom, wp.i_scale, wp.i_offset) : v);
                }
            // The portable result is judged against the formula first, then serves as the
            // yardstick for the member. Index 0 in a report is the portable kernel and index 1 the
            // member.
            mc_expect_block(c, &slot, 0, "against the H.264 interpolation", rp, sp, want, 20, w, h);
            checker_expect_guard(run, &slot, 0, &out.p);
            if (slot.b_distinct) {
                mc_expect_block(c, &slot, 1, "against the portable kernel", rm, sm, rp, sp, w, h);
                /* Members write the samples of the block and nothing beside it:
                 * callers keep other blocks next to it in the same buffer. */
                checker_expect_bytes(run, &slot, 1, "samples beside the block", out.m.data, out.p.data,
                                     out.p.size);
                checker_expect_guard(run, &slot, 1, &out.m);
            }
            // Setting the low bit forces an odd horizontal fraction, so the benchmark always
            // averages two samples. It runs 16x16 whatever size the vector was drawn for: the
            // block starts at column 66 at most, so it ends at 81, inside the border that reaches
            // 95.
            bench_mv = mvx | 1;
            for (int k = 0; k < 4; k++)
                bench_planes[k] = planes[k];
        }
    }
    // An all-zero record means no weighting, the same state the unweighted cases above pass.
    zarn_weight none;
    memset(&none, 0, sizeof(none));
    pixel *dst = (pixel *)out.p.data;
    if (b_reference)
        checker_bench(run, &slot, c->member.luma_reference, c->portable.luma_reference, [&](auto fn) {
            // Set again on every call, because the kernel may overwrite it and the next call must
            // start from the destination stride.
            intptr_t s = LUMA_DST_STRIDE;
            return (int)(intptr_t)fn(dst, &s, bench_planes, PLANE_STRIDE, bench_mv, 6, 16, 16, &none);
        });
    else
        checker_bench(run, &slot, c->member.luma_predict, c->portable.luma_predict, [&](auto fn) {
            // The comma expression gives the lambda an int result without depending on what the
            // kernel returns.
            return fn(dst, LUMA_DST_STRIDE, bench_planes, PLANE_STRIDE, bench_mv, 6, 16, 16, &none), 0;
        });
    // The benchmark still reads the planes and writes this buffer, so both are released only after
    // it.
    out_pair_free(&out);
    luma_planes_free(&lp);
}

void check_chroma(mc_check *c)
{
    checker_run *run = c->run;
    checker_slot slot;
    if (!checker_slot_begin(run, &slot, (const void *)c->member.chroma_predict,
                            (const void *)c->portable.chroma_predict, mc_name, "chroma_predict"))
        return;
    /* Separate Cb and Cr planes for the reference, interleaved for the kernel. */
    const int W = 32, H = 32, B = 8, US = W + 2 * B, S = 2 * US, DS = 32;
    // The two separate planes and the interleaved one hold 48 x 48 samples per component, with 8
    // samples of border on each side. The interleaved stride is 96, twice that of a single plane.
    checker_buffer planes[3];
    checker_buffer_init(&planes[0], sizeof(pixel) * US * (H + 2 * B));
    checker_buffer_init(&planes[1], sizeof(pixel) * US * (H + 2 * B));
    checker_buffer_init(&planes[2], sizeof(pixel) * S * (H + 2 * B));
    pixel *u = (pixel *)planes[0].data, *v = (pixel *)planes[1].data;
    pixel *il = (pixel *)planes[2].data;
    out_pair out;
    // The first 16 rows of 32 samples receive Cb and the next 16 receive Cr, so one guard check
    // and one byte comparison cover both blocks.
    out_pair_init(&out, sizeof(pixel) * DS * 16 * 2);
    static const int sizes[][2] = {{8, 8}, {8, 4}, {4, 8}, {4, 4}, {4, 2}, {2, 4},
                                   {2, 2}, {8, 16}, {4, 16}, {2, 8}};
    for (int it = 0; it < checker_iterations(run); it++) {
        const int kind = it % CHECKER_INPUT_COUNT;
        checker_fill_pair(run, kind, u, v, (size_t)US * (H + 2 * B));
        for (int y = 0; y < H + 2 * B; y++)
            for (int x = 0; x < US; x++) {
                il[y * S + 2 * x] = u[y * US + x];
                il[y * S + 2 * x + 1] = v[y * US + x];
            }
        for (int t = 0; t < 8; t++) {
            const int s = checker_rand_range(run, 0, ZARN_ARRAY_SIZE(sizes) - 1);
            const int w = sizes[s][0], h = sizes[s][1];
            const int bx = checker_rand_range(run, 0, W - w), by = checker_rand_range(run, 0, H - h);
            // Each iteration takes eight consecutive fractions, so eight iterations cover all 64
            // pairs. Iteration 1 with t = 2 gives 10, that is horizontal 2 and vertical 1.
            const int frac = (it * 8 + t) & 63;
            // The upper limit leaves room for the extra column of the bilinear filter. With w = 8
            // the block starts at 31 at most and ends at 38, and its right neighbour at 39 is the
            // last column of the border. The rows below follow the same rule.
            const int mvx = 8 * checker_rand_range(run, -B - bx, W + B - 1 - w - bx) + (frac & 7);
            const int mvy = 8 * checker_rand_range(run, -B - by, H + B - 1 - h - by) + (frac >> 3);
            // Horizontal positions are doubled because each position holds a Cb and Cr pair; rows
            // are not.
            pixel *src = il + (by + B) * S + 2 * (bx + B);
            checker_inputs(run, "%s planes, %dx%d, vector (%d, %d)", checker_input_name(kind), w, h,
                           mvx, mvy);
            out_pair_reset(run, &out);
            pixel *pu = (pixel *)out.p.data, *pv = pu + DS * 16;
            pixel *mu = (pixel *)out.m.data, *mv = mu + DS * 16;
            c->portable.chroma_predict(pu, pv, DS, src, S, mvx, mvy, w, h);
            pixel want[2][16 * 8];
            const int fx = mvx & 7, fy = mvy & 7;
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) {
                    // The reference planes are indexed from the corner of the buffer, so the
                    // border is added back to picture coordinates.
                    const int xi = B + bx + (mvx >> 3) + x, yi = B + by + (mvy >> 3) + y;
                    for (int k = 0; k < 2; k++) {
                        const pixel *r = k ? v : u;
                        // The right and lower neighbours are read even when their weight is zero,
                        // which the vector range above allows for.
                        const int A = r[yi * US + xi], Bs = r[yi * US + xi + 1];
                        const int C = r[(yi + 1) * US + xi], D = r[(yi + 1) * US + xi + 1];
                        // The four weights add up to 64, so the result stays within the sample
                        // range and needs no clip. Fraction (2, 4) gives 24, 8, 24 and 8.
                        want[k][y * 8 + x] = (pixel)(((8 - fx) * (8 - fy) * A + fx * (8 - fy) * Bs +
                                                      (8 - fx) * fy * C + fx * fy * D + 32) >> 6);
                    }
                }
            mc_expect_block(c, &slot, 0, "Cb against the H.264 interpolation", pu, DS, want[0], 8, w, h);
            mc_expect_block(c, &slot, 0, "Cr against the H.264 interpolation", pv, DS, want[1], 8, w, h);
            checker_expect_guard(run, &slot, 0, &out.p);
            if (slot.b_distinct) {
                c->member.chroma_predict(mu, mv, DS, src, S, mvx, mvy, w, h);
                mc_expect_block(c, &slot, 1, "Cb against the portable kernel", mu, DS, pu, DS, w, h);
                mc_expect_block(c, &slot, 1, "Cr against the portable kernel", mv, DS, pv, DS, w, h);
                /* Cb and Cr blocks may sit side by side in one buffer (8 apart). */
                checker_expect_bytes(run, &slot, 1, "samples beside the blocks", out.m.data, out.p.data,
                                     out.p.size);
                checker_expect_guard(run, &slot, 1, &out.m);
            }
        }
    }
    // Both fractions of the benchmark vector (5, 3) are non-zero, so all four neighbours
    // contribute to each sample.
    pixel *du = (pixel *)out.p.data, *dv = du + DS * 16, *src = il + B * S + 2 * B;
    checker_bench(run, &slot, c->member.chroma_predict, c->portable.chroma_predict,
                  [&](auto fn) { return fn(du, dv, DS, src, S, 5, 3, 8, 8), 0; });
    out_pair_free(&out);
    for (int k = 0; k < 3; k++)
        checker_buffer_free(&planes[k]);
}

/* ---- Bi-prediction averages ------------------------------------------------------------ */

const int AVG_SIZES[12][2] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8},
                              {4, 4},   {4, 16}, {4, 2},  {2, 8}, {2, 4}, {2, 2}};

void check_avg(mc_check *c)
{
    checker_run *run = c->run;
    const int S = 48, DS = 32;
    checker_buffer src[2];
    checker_buffer_init(&src[0], sizeof(pixel) * S * 20);
    checker_buffer_init(&src[1], sizeof(pixel) * S * 20);
    out_pair out;
    out_pair_init(&out, sizeof(pixel) * DS * 16);
    // The same index selects the kernel, its dimensions in AVG_SIZES and its printed name, so the
    // three must keep one order. A size that is not to be run is skipped with continue, since the
    // buffers belong to the whole loop.
    for (int size = 0; size < 12; size++) {
        checker_slot slot;
        if (!checker_slot_begin(run, &slot, (const void *)c->member.avg[size],
                                (const void *)c->portable.avg[size], mc_name, "avg[%s]",
                                checker_part_name(size)))
            continue;
        const int w = AVG_SIZES[size][0], h = AVG_SIZES[size][1];
        pixel *a = (pixel *)src[0].data, *b = (pixel *)src[1].data;
        for (int it = 0; it < checker_iterations(run); it++) {
            const int kind = it % CHECKER_INPUT_COUNT;
            checker_fill_pair(run, kind, a, b, (size_t)S * 20);
            /* Implicit weights lie in -63..127; 32 is the plain average. */
            static const int beyond[] = {128, -64, 200, -100};
            // Every fourth iteration takes the plain average, one in eight each takes -63 and 127,
            // and one in sixteen takes a value beyond that range. Iteration 35 has 35 % 16 = 3 and
            // 35 / 16 = 2, so it uses 200. The rest are random.
            const int weight = it % 4 == 0 ? 32 : it % 8 == 1 ? -63 : it % 8 == 5 ? 127
                             : it % 16 == 3 ? beyond[(it / 16) % 4] : checker_rand_range(run, -63, 127);
            /* The sources may lie anywhere (they come from luma_reference). */
            const int oa = checker_rand_range(run, 0, S - w), ob = checker_rand_range(run, 0, S - w);
            // The second source sometimes has a stride of 32 while the first keeps 48, which
            // exposes a kernel that steps both sources by the same stride.
            const int sa = S, sb = checker_rand(run) & 1 ? S : S - 16;
            checker_inputs(run, "%s sources, weight %d, offsets %d %d", checker_input_name(kind),
                           weight, oa, ob);
            // Both outputs have to start out alike, because the comparison below covers the entire
            // buffer, including samples neither kernel should touch.
            out_pair_reset(run, &out);
            pixel *dp = (pixel *)out.p.data, *dm = (pixel *)out.m.data;
            c->portable.avg[size](dp, DS, a + oa, sa, b + ob, sb, weight);
            pixel want[16 * 16];
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) {
                    // The weight belongs to the first source and its complement to 64 to the
                    // second. With weight 127, samples 100 and 50 give (12700 - 3150 + 32) >> 6 =
                    // 149.
                    const int p0 = a[oa + y * sa + x], p1 = b[ob + y * sb + x];
                    /* 8.4.2.3.1 for the default weights, 8.4.2.3.2 with
                     * logWD 5, w1 = 64 - w0 and no offsets otherwise. */
                    want[y * 16 + x] = (pixel)(weight == 32 ? (p0 + p1 + 1) >> 1
                                                            : bipred_weighted(p0, p1, 5, weight, 64 - weight, 0, 0));
                }
            mc_expect_block(c, &slot, 0, "against H.264 weighted prediction", dp, DS, want, 16, w, h);
            checker_expect_guard(run, &slot, 0, &out.p);
            if (slot.b_distinct) {
                c->member.avg[size](dm, DS, a + oa, sa, b + ob, sb, weight);
                checker_expect_bytes(run, &slot, 1, "output buffer", out.m.data, out.p.data, out.p.size);
                checker_expect_guard(run, &slot, 1, &out.m);
            }
        }
        pixel *dst = (pixel *)out.p.data;
        // Weight 20 rather than 32 times the weighted path, and the source offsets 1 and 3 keep
        // the loads unaligned.
        checker_bench(run, &slot, c->member.avg[size], c->portable.avg[size],
                      [&](auto fn) { return fn(dst, DS, a + 1, S, b + 3, S, 20), 0; });
    }
    out_pair_free(&out);
    checker_buffer_free(&src[0]);
    checker_buffer_free(&src[1]);
}

/* ---- Half-pel filter ---------------------------------------------------------------------- */

void check_halfpel(mc_check *c)
{
    checker_run *run = c->run;
    checker_slot slot;
    if (!checker_slot_begin(run, &slot, (const void *)c->member.halfpel_filter,
                            (const void *)c->portable.halfpel_filter, mc_name, "halfpel_filter"))
        return;
    luma_planes lp;
    luma_planes_init(&lp);
    int16_t tmp[PLANE_W + 64 + 64];
    /* Three output planes per kernel, as in a frame: the band starts 8 samples
     * left of the picture and members may write up to a vector beyond it. */
    const size_t plane_samples = (size_t)PLANE_STRIDE * PLANE_ROWS;
    out_pair out;
    out_pair_init(&out, sizeof(pixel) * plane_samples * 3);
    for (int it = 0; it < checker_iterations(run) / 4; it++) {
        const int kind = it % CHECKER_INPUT_COUNT;
        // Every fifth round replaces the random content with the extreme pattern. Only the
        // full-pel plane is read below; the half-pel planes that the fill also produces are not
        // used in this check.
        if (it % 5 == 4)
            luma_planes_fill_extreme_centre(c, &lp, tmp);
        else
            luma_planes_fill(c, &lp, kind, tmp);
        /* The frame filter's band of one macroblock row, at a random row. */
        /* The frame filter's widths are macroblock multiples plus 16; other
         * widths reach the members' tails and their short-row forms. */
        const int width = it % 3 == 2 ? checker_rand_range(run, 1, PLANE_W + 16)
                                      : 16 * checker_rand_range(run, 1, PLANE_W / 16) + 16;
        // The band may start up to 8 rows above the picture. The latest start is 40, where the
        // limit below still gives 48 + 8 - 40 = 16 rows; the minimum keeps the band from passing
        // row 55.
        const int start = checker_rand_range(run, -8, PLANE_H - 8);
        const int height = ZARN_MIN(16, PLANE_H + 8 - start);
        // Every band starts 8 samples left of the picture, so column 0 of the output block is
        // picture column -8.
        const intptr_t offset = start * PLANE_STRIDE - 8;
        checker_inputs(run, "%s plane, width %d, rows %d..%d",
                       it % 5 == 4 ? "extreme-centre" : checker_input_name(kind), width, start,
                       start + height - 1);
        out_pair_reset(run, &out);
        // The first index is the kernel, portable then member, and the second the plane. Both use
        // the layout of the source plane, so the same offset places source and outputs alike.
        pixel *outs[2][3];
        for (int k = 0; k < 3; k++) {
            outs[0][k] = (pixel *)out.p.data + k * plane_samples + PLANE_BORDER * PLANE_STRIDE + PLANE_BORDER;
            outs[1][k] = (pixel *)out.m.data + k * plane_samples + PLANE_BORDER * PLANE_STRIDE + PLANE_BORDER;
        }
        c->portable.halfpel_filter(outs[0][0] + offset, outs[0][1] + offset, outs[0][2] + offset,
                                   lp.origin[0] + offset, PLANE_STRIDE, width, height, tmp);
        // The widest band is 64 + 16 = 80 samples, which sets the row length, and no band has more
        // than 16 rows.
        pixel want[3][16 * 80];
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                // The expected samples are computed from the full-pel plane alone, with block
                // coordinates shifted back to picture coordinates, so no result of the filter
                // under test enters them.
                want[0][y * 80 + x] = (pixel)half_b(lp, x - 8, y + start);
                want[1][y * 80 + x] = (pixel)half_h(lp, x - 8, y + start);
                want[2][y * 80 + x] = (pixel)half_j(lp, x - 8, y + start);
            }
        static const char *const names[3] = {"horizontal plane", "vertical plane", "centre plane"};
        for (int k = 0; k < 3; k++)
            mc_expect_block(c, &slot, 0, names[k], outs[0][k] + offset, PLANE_STRIDE, want[k], 80,
                            width, height);
        checker_expect_guard(run, &slot, 0, &out.p);
        if (slot.b_distinct) {
            // The scratch row is shared with the portable call, which has finished by now; its
            // contents are not compared.
            c->member.halfpel_filter(outs[1][0] + offset, outs[1][1] + offset, outs[1][2] + offset,
                                     lp.origin[0] + offset, PLANE_STRIDE, width, height, tmp);
            for (int k = 0; k < 3; k++)
                mc_expect_block(c, &slot, 1, names[k], outs[1][k] + offset, PLANE_STRIDE,
                                outs[0][k] + offset, PLANE_STRIDE, width, height);
            // This compares all three planes in full, so a member that writes past the band fails
            // even when every sample inside it is right.
            checker_expect_bytes(run, &slot, 1, "samples outside the band", out.m.data, out.p.data,
                                 out.p.size);
            checker_expect_guard(run, &slot, 1, &out.m);
        }
    }
    pixel *o = (pixel *)out.p.data + PLANE_BORDER * PLANE_STRIDE + PLANE_BORDER;
    checker_bench(run, &slot, c->member.halfpel_filter, c->portable.halfpel_filter, [&](auto fn) {
        return fn(o, o + plane_samples, o + 2 * plane_samples, lp.origin[0], PLANE_STRIDE, PLANE_W, 16, tmp), 0;
    });
    out_pair_free(&out);
    luma_planes_free(&lp);
}

/* ---- Explicit weighting ------------------------------------------------------------------- */

const int WEIGHT_WIDTHS[ZARN_WEIGHT_CLASSES] = {2, 4, 8, 12, 16, 20};

/* One entry of the weight, offset_add or offset_sub table (table 0, 1, 2). */
void check_weight_entry(mc_check *c, int table, int k)
{
    static const char *const tables[3] = {"weight", "offset_add", "offset_sub"};
    checker_run *run = c->run;
    // The three tables share one function type and one set of width classes, so only the table
    // pointers differ between them. The entry k is called directly below, whatever table
    // weight_prepare put in the record.
    const zarn_weight_fn *pt = table == 0 ? c->portable.weight : table == 1 ? c->portable.offset_add : c->portable.offset_sub;
    const zarn_weight_fn *mt = table == 0 ? c->member.weight : table == 1 ? c->member.offset_add : c->member.offset_sub;
    checker_slot slot;
    if (!checker_slot_begin(run, &slot, (const void *)mt[k], (const void *)pt[k], mc_name, "%s[w%d]",
                            tables[table], WEIGHT_WIDTHS[k]))
        return;
    const int S = 48, DS = 48;
    checker_buffer src;
    checker_buffer_init(&src, sizeof(pixel) * S * 16);
    pixel *s = (pixel *)src.data;
    out_pair out;
    out_pair_init(&out, sizeof(pixel) * DS * 16);
    const int w = WEIGHT_WIDTHS[k];
    for (int it = 0; it < checker_iterations(run); it++) {
        const int kind = it % CHECKER_INPUT_COUNT;
        checker_fill_pixels(run, kind, s, (size_t)S * 16);
        zarn_weight wp, wm;
        // The two offset tables apply no multiplication, so they are given only records with the
        // unit scale. The sign of the offset then decides which of them fits: zero and above for
        // offset_add, below zero for offset_sub.
        random_weight(run, &wp, table != 0);
        if (table == 1)
            wp.i_offset = checker_rand_range(run, 0, 127);
        if (table == 2)
            wp.i_offset = checker_rand_range(run, -128, -1);
        // Copied before either preparation, so both kernel sets complete their own record from the
        // same scale, denominator and offset.
        wm = wp;
        c->portable.weight_prepare(c->h_portable, &wp);
        c->member.weight_prepare(c->h_member, &wm);
        /* The SIMD members take two rows per step. */
        const int height = 2 * checker_rand_range(run, 1, 8);
        // Odd iterations pass the destination as its own source, so a kernel that writes a sample
        // before reading it for a later step shows up.
        const int b_in_place = it & 1;
        checker_inputs(run, "%s source, scale %d, denominator %d, offset %d, height %d%s",
                       checker_input_name(kind), wp.i_scale, wp.i_denom, wp.i_offset, height,
                       b_in_place ? ", in place" : "");
        out_pair_reset(run, &out);
        pixel *dp = (pixel *)out.p.data, *dm = (pixel *)out.m.data;
        // Both outputs need the source block beforehand, because each kernel will read its input
        // from its own buffer.
        if (b_in_place)
            for (int y = 0; y < height; y++) {
                memcpy(dp + y * DS, s + y * S, sizeof(pixel) * w);
                memcpy(dm + y * DS, s + y * S, sizeof(pixel) * w);
            }
        pt[k](dp, DS, b_in_place ? dp : s, b_in_place ? DS : S, &wp, height);
        pixel want[16 * 20];
        // The expected values read s, not the kernel's source pointer: in place, the input in dp
        // has been overwritten by now, while s is unchanged.
        for (int y = 0; y < height; y++)
            for (int x = 0; x < w; x++)
                want[y * 20 + x] = (pixel)explicit_weighted(s[y * S + x], wp.i_denom, wp.i_scale, wp.i_offset);
        mc_expect_block(c, &slot, 0, "against H.264 explicit weighting", dp, DS, want, 20, w, height);
        checker_expect_guard(run, &slot, 0, &out.p);
        if (slot.b_distinct) {
            mt[k](dm, DS, b_in_place ? dm : s, b_in_place ? DS : S, &wm, height);
            // Only the w by height block is compared here, unlike the full-buffer comparison in
            // check_luma, so samples beside the block do not affect the result. The guard check
            // still covers writes past the buffer.
            mc_expect_block(c, &slot, 1, "against the portable kernel", dm, DS, dp, DS, w, height);
            checker_expect_guard(run, &slot, 1, &out.m);
        }
    }
    zarn_weight wb;
    random_weight(run, &wb, table != 0);
    c->member.weight_prepare(c->h_member, &wb);
    pixel *dst = (pixel *)out.p.data;
    checker_bench(run, &slot, mt[k], pt[k], [&](auto fn) { return fn(dst, DS, s, S, &wb, 16), 0; });
    out_pair_free(&out);
    checker_buffer_free(&src);
}

/* weight_prepare: the record it completes must weight as the formula says,
 * through whichever table it chose. */
void check_weight_prepare(mc_check *c)
{
    checker_run *run = c->run;
    checker_slot slot;
    if (!checker_slot_begin(run, &slot, (const void *)c->member.weight_prepare,
                            (const void *)c->portable.weight_prepare, mc_name, "weight_prepare"))
        return;
    ZARN_ALIGNED(64) pixel src[16 * 32];
    ZARN_ALIGNED(64) pixel dst[16 * 32];
    for (int it = 0; it < checker_iterations(run); it++) {
        checker_fill_pixels(run, it % CHECKER_INPUT_COUNT, src, 16 * 32);
        zarn_weight wp, wm;
        // Odd iterations use the unit scale and even ones a random scale, so a member that picks
        // its table by the kind of weight is taken through different choices.
        random_weight(run, &wp, it & 1);
        wm = wp;
        c->portable.weight_prepare(c->h_portable, &wp);
        checker_inputs(run, "scale %d, denominator %d, offset %d", wp.i_scale, wp.i_denom, wp.i_offset);
        // The comparison is by address: the portable record must point to that very table, not to
        // one with equal entries.
        checker_expect_int(run, &slot, 0, "portable record uses the weight table",
                           wp.weight_fn == c->portable.weight, 1);
        // When member and portable are the same function there is no second record to test.
        if (!slot.b_distinct)
            continue;
        c->member.weight_prepare(c->h_member, &wm);
        // The table is called a few lines below, so a record without one is reported and the round
        // ends there.
        if (!checker_expect_int(run, &slot, 1, "record has a kernel table", wm.weight_fn != 0, 1))
            continue;
        // One random width class is tried per round; the classes of the chosen table must follow
        // WEIGHT_WIDTHS, which supplies the width to compare.
        const int k = checker_rand_range(run, 0, ZARN_WEIGHT_CLASSES - 1);
        wm.weight_fn[k](dst, 32, src, 32, &wm, 16);
        pixel want[16 * 20];
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < WEIGHT_WIDTHS[k]; x++)
                want[y * 20 + x] = (pixel)explicit_weighted(src[y * 32 + x], wp.i_denom, wp.i_scale, wp.i_offset);
        mc_expect_block(c, &slot, 1, "weighting through the chosen table", dst, 32, want, 20,
                        WEIGHT_WIDTHS[k], 16);
    }
}

// The kernel table is built twice, once with no CPU flags as the portable yardstick and once with
// the flags of the run. Every check receives both through the same mc_check, so this setup must be
// complete before the first one runs.
void check_mc(checker_run *run)
{
    mc_check c;
    c.run = run;
    zarn_mc_kernels_init(0, &c.portable, 0);
    zarn_mc_kernels_init(run->cpu, &c.member, 0);
    // weight_prepare takes an encoder as its first argument. These two are zeroed shells with just
    // the kernel table filled in, one for each kernel set, so neither preparation sees the other's
    // table.
    c.h_portable = (zarn_encoder *)calloc(1, sizeof(zarn_encoder));
    c.h_member = (zarn_encoder *)calloc(1, sizeof(zarn_encoder));
    if (!c.h_portable || !c.h_member) {
        fprintf(stderr, "checker: out of memory\n");
        exit(2);
    }
    c.h_portable->mc_kernels = c.portable;
    c.h_member->mc_kernels = c.member;

    check_luma(&c, 0);
    check_luma(&c, 1);
    check_chroma(&c);
    check_avg(&c);
    check_mc_copies(&c);
    check_halfpel(&c);
    check_mc_memory_lowres(&c);
    // Table numbers 0, 1 and 2 have the meaning check_weight_entry gives them, and each width
    // class is checked as a slot of its own.
    for (int table = 0; table < 3; table++)
        for (int k = 0; k < ZARN_WEIGHT_CLASSES; k++)
            check_weight_entry(&c, table, k);
    check_weight_prepare(&c);
    check_mc_mbtree(&c);

    // The checks above borrow these encoders through c, so they are released only after the last
    // one returns.
    free(c.h_portable);
    free(c.h_member);
}

} // namespace

// check_mc has internal linkage, so it can be named only within this translation unit and has to
// be registered here.
CHECKER_FAMILY(mc, "mc", check_mc)
