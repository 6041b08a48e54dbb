/*
 * check_intra.cpp: the intra prediction family.
 *
 * Reference forms: every mode by the H.264 formulas of its block size (4x4
 * luma 8.3.1.2, 8x8 luma 8.3.2.2 with the reference sample filtering of
 * 8.3.2.2.1, 16x16 luma 8.3.3, chroma 8.3.4 with chroma_format_idc 1 and 2), the
 * DC variants as the DC prediction with the matching neighbours unavailable.
 */
#include "tests/checker/checker.h"
#include "common/intra_pred.h"

// The predictor kernels are called with a block pointer and no stride, so rows in the test buffers
// must lie exactly this far apart, or kernel and reference would read different neighbours.
#define STRIDE ZARN_RECON_STRIDE
// One row of top neighbours, sixteen rows for the tallest blocks and one row below them, where a
// write past the bottom shows up in the whole-buffer comparison.
#define ROWS 18
#define SAMPLES (ROWS * STRIDE)

namespace {

/* Neighbour access around a block at `block` in a buffer of stride STRIDE. */
struct neighbours {
    // Null while the 8x8 predictors are checked: their reference reads the edge array and must not
    // call p().
    const pixel *block;
    // Coordinates are relative to the block, so y = -1 is the row above, x = -1 the column to the
    // left and p(-1, -1) the corner.
    int p(int x, int y) const { return block[y * STRIDE + x]; }
};

// Needed by the plane modes, whose extrapolation can leave the sample range; the other modes
// average or copy neighbours and cannot.
int clip1(int v) { return zarn_clip3(v, 0, ZARN_PIXEL_MAX); }

/* DC of an n x n luma block from the available neighbours. */
template <typename NB>
int ref_dc(const NB &nb, int n, int have_top, int have_left)
{
    // Both sums are formed whatever is available, as the buffer holds samples on both sides; the
    // flags only decide which sum counts.
    int st = 0, sl = 0, log2n = n == 4 ? 2 : n == 8 ? 3 : 4;
    for (int i = 0; i < n; i++)
        st += nb.p(i, -1), sl += nb.p(-1, i);
    // With both sides there are 2n samples, so n is half the divisor: for n = 4, st = 40 and sl =
    // 43 this gives (83 + 4) >> 3 = 10.
    if (have_top && have_left)
        return (st + sl + n) >> (log2n + 1);
    if (have_left)
        return (sl + n / 2) >> log2n;
    if (have_top)
        return (st + n / 2) >> log2n;
    // Without neighbours the prediction is mid-range, 128 at 8 bits and 512 at 10 bits.
    return 1 << (ZARN_BIT_DEPTH - 1);
}

/* Directional 4x4 and 8x8 modes (the same equations, with the 8x8 limits);
 * nb reads the unfiltered (4x4) or filtered (8x8) neighbours. */
template <typename NB>
int ref_directional(const NB &nb, int n, int mode, int x, int y)
{
    auto P = [&](int px, int py) { return nb.p(px, py); };
    // The 4x4 constants serve both sizes because check_intra passes the table index as the mode
    // for the 4x4 and the 8x8 tables alike.
    switch (mode) {
    case ZARN_INTRA_4x4_V:
        return P(x, -1);
    case ZARN_INTRA_4x4_H:
        return P(-1, y);
    case ZARN_INTRA_4x4_DDL:
        // The general form would need P(2n, -1), one past the 2n top samples, so the last one is
        // counted again: for n = 4, P(7, -1) gets weight 3.
        if (x == n - 1 && y == n - 1)
            return (P(2 * n - 2, -1) + 3 * P(2 * n - 1, -1) + 2) >> 2;
        return (P(x + y, -1) + 2 * P(x + y + 1, -1) + P(x + y + 2, -1) + 2) >> 2;
    case ZARN_INTRA_4x4_DDR:
        // Samples above the diagonal come from the top row, those below it from the left column.
        // Next to the diagonal the first tap lands on the corner, for example x = 2, y = 1 reads
        // P(-1, -1).
        if (x > y)
            return (P(x - y - 2, -1) + 2 * P(x - y - 1, -1) + P(x - y, -1) + 2) >> 2;
        if (x < y)
            return (P(-1, y - x - 2) + 2 * P(-1, y - x - 1) + P(-1, y - x) + 2) >> 2;
        return (P(0, -1) + 2 * P(-1, -1) + P(-1, 0) + 2) >> 2;
    case ZARN_INTRA_4x4_VR: {
        // z tells where the prediction direction meets the edge: even values from 0 up fall
        // between two top samples (two taps), positive odd ones on a sample (three taps), and
        // negative ones at the corner or in the left column.
        int z = 2 * x - y;
        // The sign test is needed because z = -2 is even as well but belongs to the left column.
        if (z >= 0 && z % 2 == 0)
            return (P(x - (y >> 1) - 1, -1) + P(x - (y >> 1), -1) + 1) >> 1;
        if (z > 0)
            return (P(x - (y >> 1) - 2, -1) + 2 * P(x - (y >> 1) - 1, -1) + P(x - (y >> 1), -1) + 2) >> 2;
        if (z == -1)
            return (P(-1, 0) + 2 * P(-1, -1) + P(0, -1) + 2) >> 2;
        // Reached for z below -1. In a 4x4 block that happens only at x = 0, so the 2 * x term
        // matters for 8x8 alone: x = 1, y = 4 reads left rows 1, 0 and the corner.
        return (P(-1, y - 2 * x - 1) + 2 * P(-1, y - 2 * x - 2) + P(-1, y - 2 * x - 3) + 2) >> 2;
    }
    case ZARN_INTRA_4x4_HD: {
        // The vertical-right case with x and y, and with them top row and left column, exchanged.
        int z = 2 * y - x;
        if (z >= 0 && z % 2 == 0)
            return (P(-1, y - (x >> 1) - 1) + P(-1, y - (x >> 1)) + 1) >> 1;
        if (z > 0)
            return (P(-1, y - (x >> 1) - 2) + 2 * P(-1, y - (x >> 1) - 1) + P(-1, y - (x >> 1)) + 2) >> 2;
        if (z == -1)
            return (P(-1, 0) + 2 * P(-1, -1) + P(0, -1) + 2) >> 2;
        return (P(x - 2 * y - 1, -1) + 2 * P(x - 2 * y - 2, -1) + P(x - 2 * y - 3, -1) + 2) >> 2;
    }
    case ZARN_INTRA_4x4_VL:
        // Even rows take two taps and odd rows three. The farthest top sample read is P(6, -1) for
        // 4x4 and P(12, -1) for 8x8, so no special case is needed at the end of the row.
        if (y % 2 == 0)
            return (P(x + (y >> 1), -1) + P(x + (y >> 1) + 1, -1) + 1) >> 1;
        return (P(x + (y >> 1), -1) + 2 * P(x + (y >> 1) + 1, -1) + P(x + (y >> 1) + 2, -1) + 2) >> 2;
    case ZARN_INTRA_4x4_HU: {
        // last is 5 for 4x4 and 13 for 8x8. There the third tap would fall below the left column,
        // so the bottom sample is weighted 3; beyond it only the bottom sample is left and the
        // prediction is constant.
        int z = x + 2 * y, last = 2 * n - 3;
        if (z < last && z % 2 == 0)
            return (P(-1, y + (x >> 1)) + P(-1, y + (x >> 1) + 1) + 1) >> 1;
        if (z < last)
            return (P(-1, y + (x >> 1)) + 2 * P(-1, y + (x >> 1) + 1) + P(-1, y + (x >> 1) + 2) + 2) >> 2;
        if (z == last)
            return (P(-1, n - 2) + 3 * P(-1, n - 1) + 2) >> 2;
        return P(-1, n - 1);
    }
    case ZARN_INTRA_4x4_DC:
        return ref_dc(nb, n, 1, 1);
    case ZARN_INTRA_4x4_DC_LEFT:
        return ref_dc(nb, n, 0, 1);
    case ZARN_INTRA_4x4_DC_TOP:
        return ref_dc(nb, n, 1, 0);
    default:
        return ref_dc(nb, n, 0, 0);
    }
}

int ref_16x16(const neighbours &nb, int mode, int x, int y)
{
    switch (mode) {
    case ZARN_INTRA_16x16_V:
        return nb.p(x, -1);
    case ZARN_INTRA_16x16_H:
        return nb.p(-1, y);
    case ZARN_INTRA_16x16_P: {
        int h = 0, v = 0;
        // At i = 7 the subtracted index is -1, so both gradients include the corner sample.
        for (int i = 0; i <= 7; i++) {
            h += (i + 1) * (nb.p(8 + i, -1) - nb.p(6 - i, -1));
            v += (i + 1) * (nb.p(-1, 8 + i) - nb.p(-1, 6 - i));
        }
        // a is 32 times the mean of the two far edge samples, matching the final shift by 5. On
        // flat neighbours of 100 both gradients are 0 and the result is (3200 + 16) >> 5 = 100.
        int a = 16 * (nb.p(-1, 15) + nb.p(15, -1));
        int b = (5 * h + 32) >> 6, c = (5 * v + 32) >> 6;
        return clip1((a + b * (x - 7) + c * (y - 7) + 16) >> 5);
    }
    case ZARN_INTRA_16x16_DC:
        return ref_dc(nb, 16, 1, 1);
    case ZARN_INTRA_16x16_DC_LEFT:
        return ref_dc(nb, 16, 0, 1);
    case ZARN_INTRA_16x16_DC_TOP:
        return ref_dc(nb, 16, 1, 0);
    default:
        return ref_dc(nb, 16, 0, 0);
    }
}

/* Chroma of chroma_format_idc cf (1: 8x8, 2: 8x16). */
int ref_chroma(const neighbours &nb, int cf, int mode, int x, int y)
{
    // The width is fixed at 8, which fits the two formats check_intra passes; the terms for cf ==
    // 3 below are zero for both.
    const int width = 8, height = cf == 2 ? 16 : 8;
    switch (mode) {
    case ZARN_INTRA_CHROMA_V:
        return nb.p(x, -1);
    case ZARN_INTRA_CHROMA_H:
        return nb.p(-1, y);
    case ZARN_INTRA_CHROMA_P: {
        // For cf 1 both offsets are 0 and each gradient sums 4 pairs with factor 34. For cf 2, ycf
        // is 4, so the vertical gradient sums 8 pairs and its factor becomes 34 - 29 = 5.
        int xcf = 4 * (cf == 3), ycf = 4 * (cf != 1);
        int h = 0, v = 0;
        for (int i = 0; i <= 3 + xcf; i++)
            h += (i + 1) * (nb.p(4 + xcf + i, -1) - nb.p(2 + xcf - i, -1));
        for (int i = 0; i <= 3 + ycf; i++)
            v += (i + 1) * (nb.p(-1, 4 + ycf + i) - nb.p(-1, 2 + ycf - i));
        int a = 16 * (nb.p(-1, height - 1) + nb.p(width - 1, -1));
        int b = ((34 - 29 * (cf == 3)) * h + 32) >> 6;
        int c = ((34 - 29 * (cf != 1)) * v + 32) >> 6;
        return clip1((a + b * (x - 3 - xcf) + c * (y - 3 - ycf) + 16) >> 5);
    }
    default: {
        // The mode stands for availability: plain DC has both sides, the left and top variants
        // one, and the remaining mode neither.
        int have_top = mode == ZARN_INTRA_CHROMA_DC || mode == ZARN_INTRA_CHROMA_DC_TOP;
        int have_left = mode == ZARN_INTRA_CHROMA_DC || mode == ZARN_INTRA_CHROMA_DC_LEFT;
        // DC is formed separately for each 4x4 part, from the four samples above its column and
        // the four beside its row: x = 5, y = 2 belongs to the part at (4, 0).
        int xo = x & ~3, yo = y & ~3;
        int st = 0, sl = 0;
        for (int i = 0; i < 4; i++)
            st += nb.p(xo + i, -1), sl += nb.p(-1, yo + i);
        int both = (st + sl + 4) >> 3, top = (st + 2) >> 2, left = (sl + 2) >> 2, none = 1 << (ZARN_BIT_DEPTH - 1);
        // The first part and those away from both edges average both sides. The part at the top
        // right prefers the top samples and the lower parts at the left edge prefer the left ones,
        // even when both sides are available, so the order of the tests matters.
        if ((xo == 0 && yo == 0) || (xo > 0 && yo > 0))
            return have_top && have_left ? both : have_left ? left : have_top ? top : none;
        if (xo > 0)
            return have_top ? top : have_left ? left : none;
        return have_left ? left : have_top ? top : none;
    }
    }
}

/* H.264 8.3.2.2.1 with the top row and left column present; an absent top-right
 * is replaced by p[7, -1]. Writes the requested parts of the edge array. */
void ref_edge_filter(const neighbours &nb, pixel edge[36], int have_tl, int have_tr, int parts)
{
    // The top row after substitution. It is built for all 16 samples because the filter for x = 7
    // reads t[8], which depends on have_tr even when the top-right part is not requested.
    int t[16];
    for (int x = 0; x < 16; x++)
        t[x] = nb.p(x < 8 || have_tr ? x : 7, -1);
    int c = nb.p(-1, -1);
    if (parts & ZARN_INTRA_EDGE_LEFT) {
        // The array runs from bottom left to top right: left row y at 14 - y, the corner at 15 and
        // top column x at 16 + x. The corner is written with the left part, whatever have_tl says.
        edge[15] = (pixel)((t[0] + 2 * c + nb.p(-1, 0) + 2) >> 2);
        edge[14] = (pixel)(have_tl ? (c + 2 * nb.p(-1, 0) + nb.p(-1, 1) + 2) >> 2
                                   : (3 * nb.p(-1, 0) + nb.p(-1, 1) + 2) >> 2);
        for (int y = 1; y <= 6; y++)
            edge[14 - y] = (pixel)((nb.p(-1, y - 1) + 2 * nb.p(-1, y) + nb.p(-1, y + 1) + 2) >> 2);
        edge[7] = (pixel)((nb.p(-1, 6) + 3 * nb.p(-1, 7) + 2) >> 2);
        // Repeats the bottom left sample one element further, as edge[32] does for the end of the
        // top row; elements 0 to 5 are not written.
        edge[6] = edge[7];
    }
    if (parts & ZARN_INTRA_EDGE_TOP) {
        int last = parts & ZARN_INTRA_EDGE_TOPRIGHT ? 15 : 7;
        for (int x = 0; x <= last; x++) {
            int v;
            if (x == 0)
                v = have_tl ? (c + 2 * t[0] + t[1] + 2) >> 2 : (3 * t[0] + t[1] + 2) >> 2;
            else if (x == 15)
                v = (t[14] + 3 * t[15] + 2) >> 2;
            else
                v = (t[x - 1] + 2 * t[x] + t[x + 1] + 2) >> 2;
            edge[16 + x] = (pixel)v;
        }
        if (last == 15)
            edge[32] = edge[31];
    }
}

// in and edge_in hold the input, ref and edge_ref the expected result, a and edge_a the portable
// kernel's output, b and edge_b the member's. Each is refilled or copied over before use, so the
// checks can share one set.
struct intra_buffers {
    checker_buffer in, ref, a, b;
    checker_buffer edge_in, edge_ref, edge_a, edge_b;
};

pixel *px(checker_buffer *b) { return (pixel *)b->data; }

/* Block origin: row 1, column 8 (16-byte aligned in every build); 4x4 blocks
 * also sit at column 12. */
int origin(int x) { return STRIDE + x; }

// Compares the portable kernel with the formulas, then the member with the portable output. call
// adapts the kernel's signature and ref returns one expected sample; b_edge marks kernels that
// read the edge array instead of the buffer.
template <typename Fn, typename Call, typename Ref>
void check_predictor(checker_run *run, intra_buffers *b, const char *name, Fn member, Fn portable, int w, int h,
                     int b_edge, Call call, Ref ref)
{
    checker_slot s;
    if (!checker_slot_begin(run, &s, (const void *)member, (const void *)portable, zarn_intra_kernel_name,
                            "%s", name))
        return;
    // Declared outside the loop because the benchmark at the end runs at the position of the last
    // iteration.
    int off = origin(8);
    for (int it = 0; it < checker_iterations(run); it++) {
        int kind = it % CHECKER_INPUT_COUNT;
        off = origin(w == 4 && (it & 1) ? 12 : 8);
        checker_fill_pixels(run, kind, px(&b->in), SAMPLES);
        // The edge array gets samples of its own, not filtered from the buffer, so the 8x8
        // predictors are checked independently of the edge filter.
        checker_fill_pixels(run, kind, px(&b->edge_in), 36);
        if (it % 13 == 12) { /* bright top and left, dark corner: plane predictions clip */
            for (int x = -1; x < 16; x++)
                px(&b->in)[off - STRIDE + x] = ZARN_PIXEL_MAX;
            for (int y = 0; y < 16; y++)
                px(&b->in)[off + y * STRIDE - 1] = ZARN_PIXEL_MAX;
            // Must follow the loops, as the first one also sets the corner to the maximum. At 8
            // bits the 16x16 plane then has h = v = 2040, b = c = 159 and a = 8160, so sample (15,
            // 15) comes to 335 before clipping to 255.
            px(&b->in)[off - STRIDE - 1] = 0;
        }
        checker_inputs(run, "%s neighbours%s, block at column %d", checker_input_name(kind),
                       it % 13 == 12 ? " (corner 0, others maximal)" : "", off - STRIDE);
        // Starting from a copy of the input makes every sample outside the block expected to stay
        // as it was, so a stray write counts as a mismatch.
        memcpy(b->ref.data, b->in.data, b->in.size);
        neighbours nb = {b_edge ? 0 : px(&b->in) + off};
        // The reference reads its neighbours from the input buffer and writes to another, so
        // predicted samples cannot feed back into later ones.
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                px(&b->ref)[off + y * STRIDE + x] = (pixel)ref(nb, px(&b->edge_in), x, y);
        memcpy(b->a.data, b->in.data, b->in.size);
        call(portable, px(&b->a) + off, px(&b->edge_in));
        if (!checker_expect_bytes(run, &s, 0, "block", b->a.data, b->ref.data, b->ref.size)) {
            checker_dump_pixels(run, &s, "got", px(&b->a) + off, STRIDE, w, h);
            checker_dump_pixels(run, &s, "expected", px(&b->ref) + off, STRIDE, w, h);
        }
        checker_expect_guard(run, &s, 0, &b->a);
        if (s.b_distinct) {
            memcpy(b->b.data, b->in.data, b->in.size);
            call(member, px(&b->b) + off, px(&b->edge_in));
            // The expected data is the portable output, so a must not be changed between the two
            // calls.
            checker_expect_bytes(run, &s, 1, "block", b->b.data, b->a.data, b->a.size);
            checker_expect_guard(run, &s, 1, &b->b);
        }
    }
    checker_bench(run, &s, member, portable, [&](Fn fn) { return call(fn, px(&b->a) + off, px(&b->edge_in)), 0; });
}

/* The 8x8 predictors read only the edge array: the reference reads it as the
 * filtered neighbours p'. */
struct edge_neighbours {
    const pixel *edge;
    // The corner needs no case of its own: y = -1 with x = -1 gives edge[15]. For the left column
    // x is ignored, and rows 0 to 7 map to elements 14 down to 7.
    int p(int x, int y) const { return y < 0 ? edge[16 + x] : edge[14 - y]; }
};

void check_edge_filter(checker_run *run, intra_buffers *b, zarn_intra_edge_filter_fn member,
                       zarn_intra_edge_filter_fn portable)
{
    checker_slot s;
    if (!checker_slot_begin(run, &s, (const void *)member, (const void *)portable, zarn_intra_kernel_name,
                            "intra_8x8_edge_filter"))
        return;
    // The top-right flag appears only together with the top flag, since the reference looks at it
    // only inside the top part.
    static const int part_sets[] = {ZARN_INTRA_EDGE_LEFT | ZARN_INTRA_EDGE_TOP | ZARN_INTRA_EDGE_TOPRIGHT,
                                    ZARN_INTRA_EDGE_LEFT, ZARN_INTRA_EDGE_TOP,
                                    ZARN_INTRA_EDGE_TOP | ZARN_INTRA_EDGE_TOPRIGHT,
                                    ZARN_INTRA_EDGE_LEFT | ZARN_INTRA_EDGE_TOP};
    const int off = origin(8);
    int avail = 0, parts = 0;
    for (int it = 0; it < 2 * checker_iterations(run); it++) {
        int kind = it % CHECKER_INPUT_COUNT;
        parts = part_sets[it % ZARN_ARRAY_SIZE(part_sets)];
        // Availability repeats every 8 iterations and the part sets every 5, so 40 iterations meet
        // every combination. At it = 6 both neighbours are present and only the left part is
        // requested.
        avail = ((it >> 1) & 1 ? ZARN_INTRA_HAVE_TOPRIGHT : 0) | ((it >> 2) & 1 ? ZARN_INTRA_HAVE_TOPLEFT : 0);
        checker_fill_pixels(run, kind, px(&b->in), SAMPLES);
        // Filling the edge array beforehand makes writes to parts that were not requested visible,
        // since the reference starts from the same contents.
        checker_fill_bytes(run, b->edge_in.data, b->edge_in.size);
        checker_inputs(run, "%s neighbours, parts %d, top-right %s, top-left %s", checker_input_name(kind), parts,
                       avail & ZARN_INTRA_HAVE_TOPRIGHT ? "present" : "absent",
                       avail & ZARN_INTRA_HAVE_TOPLEFT ? "present" : "absent");
        memcpy(b->edge_ref.data, b->edge_in.data, b->edge_in.size);
        neighbours nb = {px(&b->in) + off};
        ref_edge_filter(nb, px(&b->edge_ref), avail & ZARN_INTRA_HAVE_TOPLEFT, avail & ZARN_INTRA_HAVE_TOPRIGHT, parts);
        memcpy(b->edge_a.data, b->edge_in.data, b->edge_in.size);
        memcpy(b->a.data, b->in.data, b->in.size);
        portable(px(&b->a) + off, px(&b->edge_a), avail, parts);
        // The portable kernel is held to the full array, including the elements members are free
        // to overwrite.
        checker_expect_bytes(run, &s, 0, "edge", b->edge_a.data, b->edge_ref.data, b->edge_ref.size);
        checker_expect_bytes(run, &s, 0, "reconstruction (must not change)", b->a.data, b->in.data, b->in.size);
        checker_expect_guard(run, &s, 0, &b->edge_a);
        if (s.b_distinct) {
            memcpy(b->edge_b.data, b->edge_in.data, b->edge_in.size);
            memcpy(b->b.data, b->in.data, b->in.size);
            member(px(&b->b) + off, px(&b->edge_b), avail, parts);
            /* Members may overwrite elements 33..35, and build the top-right part
             * whenever the top row is requested. */
            int n = (parts & ZARN_INTRA_EDGE_TOP) && !(parts & ZARN_INTRA_EDGE_TOPRIGHT) ? 24 : 33;
            // 24 elements end with the eighth top sample, edge[23]; 33 also cover the top-right
            // part and the repeated sample in edge[32].
            checker_expect_bytes(run, &s, 1, "edge", b->edge_b.data, b->edge_a.data, n * sizeof(pixel));
            checker_expect_bytes(run, &s, 1, "reconstruction (must not change)", b->b.data, b->in.data, b->in.size);
            checker_expect_guard(run, &s, 1, &b->edge_b);
        }
    }
    checker_bench(run, &s, member, portable,
                  [&](zarn_intra_edge_filter_fn fn) { return fn(px(&b->a) + off, px(&b->edge_a), avail, parts), 0; });
}

void check_intra(checker_run *run)
{
    zarn_intra_kernels p, m;
    // Clearing the tables first leaves any entry the init function does not set null instead of
    // indeterminate.
    memset(&p, 0, sizeof(p));
    memset(&m, 0, sizeof(m));
    // Flags of 0 select the portable kernels; the second table is filled for the CPU flags of this
    // run.
    zarn_intra_kernels_init(0, &p);
    zarn_intra_kernels_init(run->cpu, &m);

    intra_buffers b;
    checker_buffer *all[] = {&b.in, &b.ref, &b.a, &b.b};
    for (checker_buffer *x : all)
        checker_buffer_init(x, SAMPLES * sizeof(pixel));
    checker_buffer *edges[] = {&b.edge_in, &b.edge_ref, &b.edge_a, &b.edge_b};
    for (checker_buffer *x : edges)
        checker_buffer_init(x, 36 * sizeof(pixel));

    // The names must follow the mode numbering, because one index picks the name, the kernel and
    // the reference mode. Chroma has its own order, with DC first and vertical third.
    static const char *const modes16[7] = {"v", "h", "dc", "p", "dc_left", "dc_top", "dc_128"};
    static const char *const modes4[12] = {"v", "h", "dc", "ddl", "ddr", "vr", "hd", "vl", "hu", "dc_left", "dc_top", "dc_128"};
    static const char *const modesc[7] = {"dc", "h", "v", "p", "dc_left", "dc_top", "dc_128"};
    char name[64];
    // These adapters give both kernel types the same call form, so check_predictor can pass the
    // edge array every time and the plain kernels drop it.
    auto call_plain = [](zarn_intra_predict_fn fn, pixel *blk, const pixel *) { fn(blk); };
    auto call_8x8 = [](zarn_intra_predict_8x8_fn fn, pixel *blk, const pixel *edge) { fn(blk, edge); };

    for (int i = 0; i < 7; i++) {
        snprintf(name, sizeof(name), "intra_16x16[%s]", modes16[i]);
        check_predictor(run, &b, name, m.intra_16x16[i], p.intra_16x16[i], 16, 16, 0, call_plain,
                        [i](const neighbours &nb, const pixel *, int x, int y) { return ref_16x16(nb, i, x, y); });
    }
    for (int i = 0; i < 12; i++) {
        snprintf(name, sizeof(name), "intra_8x8[%s]", modes4[i]);
        check_predictor(run, &b, name, m.intra_8x8[i], p.intra_8x8[i], 8, 8, 1, call_8x8,
                        [i](const neighbours &, const pixel *edge, int x, int y) {
                            edge_neighbours e = {edge};
                            return ref_directional(e, 8, i, x, y);
                        });
    }
    for (int i = 0; i < 12; i++) {
        snprintf(name, sizeof(name), "intra_4x4[%s]", modes4[i]);
        check_predictor(run, &b, name, m.intra_4x4[i], p.intra_4x4[i], 4, 4, 0, call_plain,
                        [i](const neighbours &nb, const pixel *, int x, int y) { return ref_directional(nb, 4, i, x, y); });
    }
    for (int i = 0; i < 7; i++) {
        snprintf(name, sizeof(name), "intra_chroma[%s]", modesc[i]);
        // Checked as 8x8 blocks with format 1, exactly like the intra_chroma_8x8 table that
        // follows.
        check_predictor(run, &b, name, m.intra_chroma[i], p.intra_chroma[i], 8, 8, 0, call_plain,
                        [i](const neighbours &nb, const pixel *, int x, int y) { return ref_chroma(nb, 1, i, x, y); });
    }
    for (int i = 0; i < 7; i++) {
        snprintf(name, sizeof(name), "intra_chroma_8x8[%s]", modesc[i]);
        check_predictor(run, &b, name, m.intra_chroma_8x8[i], p.intra_chroma_8x8[i], 8, 8, 0, call_plain,
                        [i](const neighbours &nb, const pixel *, int x, int y) { return ref_chroma(nb, 1, i, x, y); });
    }
    for (int i = 0; i < 7; i++) {
        snprintf(name, sizeof(name), "intra_chroma_8x16[%s]", modesc[i]);
        // Format 2 goes with a height of 16; the two must change together, as ref_chroma derives
        // the plane and its far left sample from the format.
        check_predictor(run, &b, name, m.intra_chroma_8x16[i], p.intra_chroma_8x16[i], 8, 16, 0, call_plain,
                        [i](const neighbours &nb, const pixel *, int x, int y) { return ref_chroma(nb, 2, i, x, y); });
    }
    check_edge_filter(run, &b, m.intra_8x8_edge_filter, p.intra_8x8_edge_filter);

    for (checker_buffer *x : all)
        checker_buffer_free(x);
    for (checker_buffer *x : edges)
        checker_buffer_free(x);
}

} // namespace

CHECKER_FAMILY(intra, "intra", check_intra)
