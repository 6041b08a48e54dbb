/*
 * Frame borders against a naive whole-plane pad: macroblock-size padding,
 * the row-wise border expansion behind deblocking (frame and field copies,
 * slice threads), the half-pel planes behind the frame filter, the lowres
 * planes; and the weighted plane copy's kernel calls.
 */
#include "tests/common/test_frame_util.h"
#include "tests/support/build_cases.h"

namespace {

// The result serves two purposes: it is the horizontal shift of plane p, and callers pass it on as
// the flag for interleaved sample pairs, because a plane with halved chroma width stores U and V
// side by side.
int plane_hs(zarn_encoder *h, int p) { return p ? h->mb.i_chroma_shift_x : 0; }
// Luma has no shift. For chroma this turns luma rows, coded heights and border heights alike into
// plane rows.
int plane_vs(zarn_encoder *h, int p) { return p ? h->mb.i_chroma_shift_y : 0; }

/* Column that a sample at x repeats: itself inside, else the nearest edge
 * sample (the nearest sample pair of the same component in an interleaved
 * plane). */
int clamp_column(int x, int w, int b_pair)
{
    if (x >= 0 && x < w)
        return x;
    if (!b_pair)
        return test_clamp(x, 0, w - 1);
    // The low bit picks the component, also for negative x: -1 & 1 is 1 and -2 & 1 is 0. With w =
    // 48, columns -2 and -1 repeat 0 and 1, while 48 and 49 repeat 46 and 47. The width must be
    // even.
    return x < 0 ? (x & 1) : w - 2 + (x & 1);
}

/* Row that a sample at y repeats; in a field-ordered plane each field repeats
 * its own edge rows. */
int clamp_row(int y, int h, int b_fields)
{
    if (y >= 0 && y < h)
        return y;
    if (!b_fields)
        return test_clamp(y, 0, h - 1);
    // The same parity rule for rows: with h = 64, row -1 repeats row 1, row 64 repeats row 62 and
    // row 65 repeats row 63. The height must be even.
    return y < 0 ? (y & 1) : h - 2 + (y & 1);
}

// Writes only the visible samples and leaves the border as it was. The seed is advanced through
// the pointer, so successive calls on planes and field copies give different data.
void fill_visible(pixel *p, intptr_t stride, int w, int h, uint32_t *seed)
{
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            p[y * stride + x] = (pixel)(test_random(seed) & ZARN_PIXEL_MAX);
}

/* The whole padded area of a plane equals its visible part, padded naively. */
void expect_naive_pad(const pixel *p, intptr_t stride, int w, int h, int padh, int padv_top,
                      int padv_bottom, int b_pair, int b_fields, const char *what)
{
    // The expected value is read from the plane itself. A visible sample maps to itself, so the
    // comparison says something only about the border.
    for (int y = -padv_top; y < h + padv_bottom; y++)
        for (int x = -padh; x < w + padh; x++) {
            const int got = p[y * stride + x];
            const int want = p[clamp_row(y, h, b_fields) * stride + clamp_column(x, w, b_pair)];
            if (got != want) {
                ADD_FAILURE() << what << ": sample (" << x << ", " << y << ") is " << got
                              << ", expected " << want;
                // One wrong border row would give dozens of messages, so the check stops at the
                // first bad sample.
                return;
            }
        }
}

/* ---- Macroblock-size padding ------------------------------------------------------ */

struct mb_pad_case {
    // Width and height are the picture size before it is rounded up to macroblocks. With
    // interlaced set, added rows must keep to their own field.
    int csp, width, height, interlaced;
};

class FramePadToMbSize : public ::testing::TestWithParam<mb_pad_case> {};

TEST_P(FramePadToMbSize, RepeatsTheLastColumnAndRows)
{
    const mb_pad_case &c = GetParam();
    frame_test_config cfg;
    cfg.csp = c.csp;
    cfg.width = c.width;
    cfg.height = c.height;
    cfg.interlaced = c.interlaced;
    frame_test_context t(cfg);
    frame_holder f(t.h, 0);
    ASSERT_NE(f.frame, nullptr);
    zarn_frame *fr = f.frame;
    uint32_t seed = 11;
    for (int p = 0; p < fr->i_plane; p++) {
        /* The picture part: the chroma plane's width in samples is the luma
         * width (pairs), its height is shifted. */
        fill_visible(fr->plane[p], fr->i_stride[p], c.width, c.height >> plane_vs(t.h, p), &seed);
    }
    // Only the picture part has been filled, so the samples right of it and below it have to come
    // from this call.
    zarn_frame_pad_to_mb_size(t.h, fr);
    for (int p = 0; p < fr->i_plane; p++) {
        const int hs = plane_hs(t.h, p), vs = plane_vs(t.h, p);
        const int pw = c.width, ph = c.height >> vs;
        // The coded size of this plane in samples: a 30 x 22 picture gives 32 x 32 luma and 32 x
        // 16 interleaved chroma.
        const int W = 16 * t.h->mb.i_width_in_mbs, H = (16 * t.h->mb.i_height_in_mbs) >> vs;
        const pixel *pl = fr->plane[p];
        const intptr_t s = fr->i_stride[p];
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                int sy = y;
                // The parity of the distance to the last row decides. With ph = 1078, row 1078 is
                // 1 away and takes ph - 2 = 1076, and row 1079 is 2 away and takes 1077. It also
                // holds for odd heights: with 19 chroma rows, row 19 takes 17 and row 20 takes 18.
                if (y >= ph) /* the last picture row, of the same field when interlaced */
                    sy = c.interlaced && ((ph - 1 - y) & 1) ? ph - 2 : ph - 1;
                // Row and column are clamped together, so the bottom right corner must repeat the
                // last sample, or pair, of the chosen source row.
                const int want = pl[sy * s + clamp_column(x, pw, hs)];
                if (pl[y * s + x] != want) {
                    ADD_FAILURE() << "plane " << p << " sample (" << x << ", " << y << ") is "
                                  << (int)pl[y * s + x] << ", expected " << want;
                    return;
                }
            }
    }
}

// The sizes cover missing columns and rows together, 1918 x 1078 lacking 2 and 10. The 32 x 32
// case is already whole macroblocks and needs no padding.
INSTANTIATE_TEST_SUITE_P(Sizes, FramePadToMbSize,
                         ::testing::ValuesIn(zarn_test::csp_cases_of_this_build({mb_pad_case{ZARN_CSP_I420, 30, 22, 0},
                                           mb_pad_case{ZARN_CSP_I420, 1918, 1078, 0},
                                           mb_pad_case{ZARN_CSP_I420, 1918, 1078, 1},
                                           mb_pad_case{ZARN_CSP_I420, 34, 38, 1}, /* odd chroma rows */
                                           mb_pad_case{ZARN_CSP_I422, 30, 22, 1},
                                           mb_pad_case{ZARN_CSP_I444, 46, 18, 0},
                                           mb_pad_case{ZARN_CSP_I420, 32, 32, 0}})));

TEST(FramePadToMbSize, InterlacedRowsFollowTheirField)
{
    /* 1078 rows: row 1078 repeats 1076, row 1079 repeats 1077. */
    frame_test_config cfg;
    cfg.width = 32;
    cfg.height = 1078;
    cfg.interlaced = 1;
    frame_test_context t(cfg);
    frame_holder f(t.h, 0);
    pixel *pl = f.frame->plane[0];
    const intptr_t s = f.frame->i_stride[0];
    // Row 1076 is the last of the top field and row 1077 the last of the bottom field. Distinct
    // values show which of them was repeated.
    pl[1076 * s] = 10;
    pl[1077 * s] = 20;
    zarn_frame_pad_to_mb_size(t.h, f.frame);
    EXPECT_EQ(pl[1078 * s], 10);
    EXPECT_EQ(pl[1079 * s], 20);
}

TEST(FramePadSourceColumn, CopiesTheLastRowOfOneColumn)
{
    frame_test_config cfg;
    cfg.width = 48;
    cfg.height = 40;
    cfg.interlaced = 1;
    frame_test_context t(cfg);
    frame_holder f(t.h, 0);
    // The function takes no frame argument and works on the encoder's current source frame, so
    // that has to be set first.
    t.h->fenc = f.frame;
    uint32_t seed = 3;
    // All 64 coded rows are filled, including the 24 below the picture, so the rows to be padded
    // start out with random values that the call must replace.
    for (int p = 0; p < 2; p++)
        fill_visible(f.frame->plane[p], f.frame->i_stride[p], 48, 64 >> plane_vs(t.h, p), &seed);
    std::vector<pixel> before(f.frame->plane[0], f.frame->plane[0] + 64 * f.frame->i_stride[0]);
    // The arguments select macroblock column 1, samples 16 to 31, and row 2, the pair of rows that
    // holds the last picture row.
    zarn_frame_pad_source_column(t.h, 1, 2);
    for (int p = 0; p < 2; p++) {
        // The picture ends after 40 luma or 20 chroma rows. Every added row repeats the very last
        // one, row 39 or 19, with no regard to fields, unlike zarn_frame_pad_to_mb_size.
        const int vs = plane_vs(t.h, p), ph = 40 >> vs;
        const pixel *pl = f.frame->plane[p];
        const intptr_t s = f.frame->i_stride[p];
        for (int y = ph; y < 64 >> vs; y++)
            for (int x = 16; x < 32; x++)
                EXPECT_EQ(pl[y * s + x], pl[(ph - 1) * s + x]) << "plane " << p;
    }
    /* Other columns are left alone. */
    EXPECT_EQ(f.frame->plane[0][50 * f.frame->i_stride[0] + 5], before[50 * f.frame->i_stride[0] + 5]);
    EXPECT_EQ(f.frame->plane[0][50 * f.frame->i_stride[0] + 40], before[50 * f.frame->i_stride[0] + 40]);
}

/* ---- Reconstructed rows -------------------------------------------------------------- */

struct border_case {
    int csp;
    // 0 or 1. It is also used as a shift, to step over one macroblock row or over a pair.
    int mbaff;
    int slice_threads;
};

class FrameBorderRows : public ::testing::TestWithParam<border_case> {};

// Pads a reconstructed frame row by row, as the encoder does behind deblocking, then compares it
// with a pad of the whole plane in one go. A row padded too early, skipped or cut off at a slice
// boundary shows up as a border sample that differs.
TEST_P(FrameBorderRows, MatchAWholePlanePad)
{
    const border_case &c = GetParam();
    frame_test_config cfg;
    cfg.csp = c.csp;
    cfg.width = 48;
    cfg.height = 128;
    cfg.interlaced = c.mbaff;
    frame_test_context t(cfg);
    frame_holder f(t.h, 1);
    ASSERT_NE(f.frame, nullptr);
    zarn_frame *fr = f.frame;
    const int rows = t.h->mb.i_height_in_mbs, W = 16 * t.h->mb.i_width_in_mbs;
    uint32_t seed = 21;
    for (int p = 0; p < fr->i_plane; p++) {
        fill_visible(fr->plane[p], fr->i_stride[p], W, (16 * rows) >> plane_vs(t.h, p), &seed);
        // The field copy gets different random data from the frame plane, so a border filled from
        // the wrong one of the two is noticed.
        if (c.mbaff)
            fill_visible(fr->field_plane[p], fr->i_stride[p], W, (16 * rows) >> plane_vs(t.h, p), &seed);
    }
    /* Row ranges of the slice threads (pair-aligned), each padded in order. */
    const int step = 1 << c.mbaff;
    // 128 rows are 8 macroblock rows, so the split at 4 is even and cuts no pair. Without slice
    // threads the first range covers all 8.
    const int split = c.slice_threads ? 4 : rows;
    const int ranges[2][2] = {{0, split}, {split, rows}};
    // With slice threads the lower slice is padded first, so the result must not rely on the upper
    // slice being finished. Without them only range 0 runs, as the other one is empty.
    for (int r = c.slice_threads ? 1 : 0; r >= 0; r--) {
        // The padding reads the bounds of the current slice from the encoder, so both must be set
        // before its first row.
        t.h->i_thread_row_start = ranges[r][0];
        t.h->i_thread_row_end = ranges[r][1];
        for (int mb_y = ranges[r][0]; mb_y < ranges[r][1]; mb_y += step)
            zarn_frame_pad_border_rows(t.h, fr, mb_y);
    }
    for (int p = 0; p < fr->i_plane; p++) {
        const int hs = plane_hs(t.h, p), vs = plane_vs(t.h, p);
        const int H = (16 * rows) >> vs;
        /* 32 rows (16 of 4:2:0 chroma) above and below; the field copy of
         * interlaced coding gets as many per field. */
        expect_naive_pad(fr->plane[p], fr->i_stride[p], W, H, 32, 32 >> vs, 32 >> vs, hs, 0,
                         p ? "chroma plane" : "luma plane");
        // 64 rows of the field copy are 32 for each field, and after the chroma shift of 4:2:0
        // they are 32 rows, 16 for each field.
        if (c.mbaff)
            expect_naive_pad(fr->field_plane[p], fr->i_stride[p], W, H, 32, 64 >> vs, 64 >> vs, hs, 1,
                             p ? "chroma field copy" : "luma field copy");
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, FrameBorderRows,
                         ::testing::ValuesIn(zarn_test::csp_cases_of_this_build({border_case{ZARN_CSP_I420, 0, 0}, border_case{ZARN_CSP_I420, 0, 1},
                                           border_case{ZARN_CSP_I420, 1, 0}, border_case{ZARN_CSP_I420, 1, 1},
                                           border_case{ZARN_CSP_I422, 0, 1}, border_case{ZARN_CSP_I422, 1, 0},
                                           border_case{ZARN_CSP_I444, 0, 0}, border_case{ZARN_CSP_I444, 1, 1}})));

TEST(FrameBorder, ChromaBorderRepeatsSamplePairs)
{
    frame_test_context t;
    frame_holder f(t.h, 1);
    zarn_frame *fr = f.frame;
    uint32_t seed = 8;
    fill_visible(fr->plane[1], fr->i_stride[1], 48, 16, &seed);
    zarn_frame_pad_chroma_border(t.h, fr, 1);
    expect_naive_pad(fr->plane[1], fr->i_stride[1], 48, 16, 32, 16, 16, 1, 0, "chroma plane");
    // The two columns next to the edge must repeat the first pair in order. A pad that repeats
    // single samples would put the same component in both.
    EXPECT_EQ(fr->plane[1][-2], fr->plane[1][0]);
    EXPECT_EQ(fr->plane[1][-1], fr->plane[1][1]);
}

/* ---- Half-pel planes ---------------------------------------------------------------------- */

int tap6(const pixel *p, intptr_t d)
{
    // Six-tap filter with weights 1, -5, 20, 20, -5, 1 for the position halfway between p[0] and
    // p[d]. Step d is 1 along a row and the stride down a column. The weights add up to 32 and the
    // sum is returned unrounded, so a flat area of 100 gives 3200. It reads two samples before p
    // and three after.
    return p[-2 * d] - 5 * p[-d] + 20 * p[0] + 20 * p[d] - 5 * p[2 * d] + p[3 * d];
}

/* Half sample k (1 H, 2 V, 3 centre) at (x, y) of a padded plane. */
int half_sample(const pixel *p, intptr_t s, int k, int x, int y)
{
    const pixel *q = p + y * s + x;
    // One filter pass is scaled by 32, so 16 is added for rounding before the shift by 5: (3200 +
    // 16) >> 5 = 100. Clipping is needed because the negative weights can push the result out of
    // range.
    if (k == 1)
        return zarn_clip3((tap6(q, 1) + 16) >> 5, 0, ZARN_PIXEL_MAX);
    if (k == 2)
        return zarn_clip3((tap6(q, s) + 16) >> 5, 0, ZARN_PIXEL_MAX);
    // The centre sample filters six rows horizontally, from two above to three below, and then
    // filters those sums vertically. The sums stay unrounded, so the scale is 32 * 32 = 1024 and
    // rounding happens once, by 512 and a shift of 10. Rounding after the first pass would give
    // different values.
    int col[6];
    for (int i = 0; i < 6; i++)
        col[i] = tap6(q + (i - 2) * s, 1);
    const int j1 = col[0] - 5 * col[1] + 20 * col[2] + 20 * col[3] - 5 * col[4] + col[5];
    return zarn_clip3((j1 + 512) >> 10, 0, ZARN_PIXEL_MAX);
}

/* The filtered part of a half-pel plane is the interpolation of the padded
 * full-pel plane; beyond it the border repeats it. */
void expect_hpel_pad(const pixel *full, const pixel *hpel, intptr_t s, int k, int x0, int x1, int y0,
                     int y1, int pad_x0, int pad_x1, int pad_y0, int pad_y1, const char *what)
{
    for (int y = pad_y0; y < pad_y1; y++)
        for (int x = pad_x0; x < pad_x1; x++) {
            // A position outside the filtered rectangle takes the interpolated value of its
            // nearest edge position. Beyond that rectangle the border must be a copy, not a
            // further interpolation of the full-pel border.
            const int want = half_sample(full, s, k, test_clamp(x, x0, x1 - 1), test_clamp(y, y0, y1 - 1));
            if (hpel[y * s + x] != want) {
                ADD_FAILURE() << what << " plane " << k << ": sample (" << x << ", " << y << ") is "
                              << (int)hpel[y * s + x] << ", expected " << want;
                return;
            }
        }
}

struct hpel_case {
    int csp;
    // 0 or 1, used as the row step in the same way as in border_case.
    int mbaff;
};

class FrameHalfpelRows : public ::testing::TestWithParam<hpel_case> {};

// Runs the three row functions in pipeline order over a random frame and recomputes each half-pel
// sample directly from the padded full-pel plane. Because they are called row by row, a line that
// is filtered before the samples below it are in place would differ.
TEST_P(FrameHalfpelRows, MatchTheInterpolatedPaddedPlane)
{
    const hpel_case &c = GetParam();
    frame_test_config cfg;
    cfg.csp = c.csp;
    cfg.width = 48;
    cfg.height = 64;
    cfg.interlaced = c.mbaff;
    frame_test_context t(cfg);
    frame_holder f(t.h, 1);
    ASSERT_NE(f.frame, nullptr);
    zarn_frame *fr = f.frame;
    const int rows = t.h->mb.i_height_in_mbs, W = 16 * t.h->mb.i_width_in_mbs, H = 16 * rows;
    uint32_t seed = 5;
    for (int p = 0; p < fr->i_plane; p++) {
        const int ph = H >> plane_vs(t.h, p);
        fill_visible(fr->plane[p], fr->i_stride[p], W, ph, &seed);
        if (c.mbaff)
            fill_visible(fr->field_plane[p], fr->i_stride[p], W, ph, &seed);
    }
    /* The row post-processing of the pipeline, one (pair) row behind. */
    const int step = 1 << c.mbaff;
    for (int r = 0; r < rows; r += step) {
        // The last step has no row after it, so it must also finish the lines that earlier steps
        // left for later, and the bottom border.
        const int b_end = r + step == rows;
        // The order is required: the filter reads full-pel samples outside the picture, so their
        // border comes first, and the half-pel border repeats filtered samples, so it comes last.
        zarn_frame_pad_border_rows(t.h, fr, r);
        zarn_frame_filter_row(t.h, fr, r, b_end);
        zarn_frame_pad_hpel_border_rows(t.h, fr, r, b_end);
    }
    // Interleaved chroma has no half-pel planes, so only 4:4:4 checks more than luma.
    const int planes = c.csp == ZARN_CSP_I444 ? 3 : 1;
    const intptr_t s = fr->i_stride[0];
    for (int p = 0; p < planes; p++)
        for (int k = 1; k < 4; k++) {
            /* Filtered: 4 samples left and right, 8 rows above and below
             * (24 below for the frame planes of interlaced coding); padded
             * out to 32 samples and 32 rows. */
            const int bottom = c.mbaff ? H + 24 : H + 8;
            expect_hpel_pad(fr->plane[p], fr->hpel_planes[p][k], s, k, -4, W + 4, -8, bottom,
                            -32, W + 32, -32, bottom + 24, "frame");
            // A field is read as a plane of its own by starting at its first row and doubling the
            // stride. It is H / 2 = 32 rows high, filtered from row -8 to 40 and padded from -32
            // to 64.
            if (c.mbaff) {
                /* Each field on its own, with its own full-pel border. */
                for (int field = 0; field < 2; field++)
                    expect_hpel_pad(fr->field_plane[p] + field * s, fr->field_hpel_planes[p][k] + field * s,
                                    2 * s, k, -4, W + 4, -8, H / 2 + 8, -32, W + 32, -32, H / 2 + 32,
                                    field ? "bottom field" : "top field");
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Layouts, FrameHalfpelRows,
                         ::testing::ValuesIn(zarn_test::csp_cases_of_this_build({hpel_case{ZARN_CSP_I420, 0}, hpel_case{ZARN_CSP_I420, 1},
                                           hpel_case{ZARN_CSP_I444, 0}})));

/* Integral rows: the 8x8 (and 4x4) block sums of the padded luma plane. */
TEST(FrameFilterRow, IntegralImageHoldsBlockSums)
{
    // Runs once with only the 8x8 sums and once with the 4x4 sums behind them.
    for (int sub8x8 : {0, 1}) {
        frame_test_config cfg;
        cfg.width = 32;
        cfg.height = 32;
        cfg.me = ZARN_ME_ESA;
        frame_test_context t(cfg);
        // Like the search method, this has to be set before the frame is obtained, since it
        // decides how large the integral area is.
        t.h->frames.b_sub8x8_integral = sub8x8;
        frame_holder f(t.h, 1);
        zarn_frame *fr = f.frame;
        ASSERT_NE(fr->integral, nullptr);
        uint32_t seed = 17;
        fill_visible(fr->plane[0], fr->i_stride[0], 32, 32, &seed);
        // The border step below works on chroma too, so that plane also gets defined contents,
        // though only luma is summed.
        fill_visible(fr->plane[1], fr->i_stride[1], 32, 16, &seed);
        for (int r = 0; r < 2; r++) {
            // Sums near the edge include border samples, so each row is padded before it is
            // filtered.
            zarn_frame_pad_border_rows(t.h, fr, r);
            zarn_frame_filter_row(t.h, fr, r, r == 1);
        }
        const intptr_t s = fr->i_stride[0];
        // Adds up the n x n block whose top left sample is (x, y). The result is cut to 16 bits
        // like the stored entries; with 8-bit samples an 8x8 block reaches at most 64 * 255 =
        // 16320.
        auto block_sum = [&](int x, int y, int n) {
            int sum = 0;
            for (int j = 0; j < n; j++)
                for (int i = 0; i < n; i++)
                    sum += fr->plane[0][(y + j) * s + x + i];
            return (uint16_t)sum;
        };
        // The limits keep the 8x8 blocks inside the 32-sample border: a block starting at 55 ends
        // at 62, and the padded area ends at 63. Positions left of and above the picture have
        // negative indices.
        for (int y = -31; y <= 32 + 23; y += 3)
            for (int x = -32; x < 32 + 24; x += 5) {
                ASSERT_EQ(fr->integral[y * s + x], block_sum(x, y, 8)) << "8x8 at " << x << ", " << y;
                if (sub8x8) {
                    // The 4x4 sums follow the 8x8 sums after one full padded height, the 32
                    // picture rows plus 32 border rows on both sides.
                    ASSERT_EQ(fr->integral[y * s + x + s * (32 + 64)], block_sum(x, y, 4))
                        << "4x4 at " << x << ", " << y;
                }
            }
    }
}

/* ---- Lowres --------------------------------------------------------------------------- */

TEST(FrameLowres, PreparesPhasesBordersAndMarks)
{
    frame_test_config cfg;
    cfg.width = 64;
    cfg.height = 48;
    cfg.bframes = 2;
    cfg.have_lowres = 1;
    frame_test_context t(cfg);
    frame_holder f(t.h, 0);
    zarn_frame *fr = f.frame;
    uint32_t seed = 4;
    fill_visible(fr->plane[0], fr->i_stride[0], 64, 48, &seed);
    const intptr_t s = fr->i_stride[0], ls = fr->i_lowres_stride;
    std::vector<pixel> first[4];
    // The second pass runs on a frame that has been prepared before, as a recycled one would be.
    // It must give the same planes and reset the marks again.
    for (int pass = 0; pass < 2; pass++) {
        // Leftovers from an earlier use are planted in three tables. The preparation has to
        // replace them with its marks for values not yet computed.
        fr->i_lowres_cost[3][2] = 77;
        fr->i_row_satd_sums[1][3][0] = 5;
        fr->lowres_vectors[1][2][0][0] = 3;
        zarn_frame_lowres_prepare(t.h, fr);
        /* Each phase: means of 2x2 means, the picture's last column and row
         * repeated once. */
        auto src = [&](int x, int y) { return (int)fr->plane[0][ZARN_MIN(y, 47) * s + ZARN_MIN(x, 63)]; };
        for (int k = 0; k < 4; k++) {
            const pixel *l = fr->lowres[k];
            for (int y = -32; y < 24 + 32; y++)
                for (int x = -32; x < 32 + 32; x++) {
                    // The half-size picture is 32 x 24. Positions outside it are clamped, so the
                    // same formula also checks the 32-sample border.
                    const int lx = test_clamp(x, 0, 31), ly = test_clamp(y, 0, 23);
                    // Bit 0 of the phase moves the source one sample right and bit 1 moves it one
                    // row down. In phase 3 the last column starts at 63 and needs sample 64, which
                    // src clamps back to 63.
                    const int x0 = 2 * lx + (k & 1), y0 = 2 * ly + (k >> 1);
                    // Columns are averaged first and the two results after that, rounding up each
                    // time, which is not the same as one rounded mean of four. A left column of 0
                    // and 1 with a right column of 0 and 0 gives 1 and 0, then 1, where (1 + 2) >>
                    // 2 would give 0.
                    const int left = (src(x0, y0) + src(x0, y0 + 1) + 1) >> 1;
                    const int right = (src(x0 + 1, y0) + src(x0 + 1, y0 + 1) + 1) >> 1;
                    ASSERT_EQ(l[y * ls + x], (left + right + 1) >> 1) << "phase " << k << " at " << x << ", " << y;
                }
            // The first pass saves each phase from the top left corner of its border to the end of
            // the last border row, and the second pass compares against that copy.
            if (pass == 0)
                first[k].assign(fr->lowres[k] - 32 * ls - 32, fr->lowres[k] + (24 + 32) * ls);
            else
                EXPECT_TRUE(std::equal(first[k].begin(), first[k].end(), fr->lowres[k] - 32 * ls - 32));
        }
        // -1 marks a cost as not computed, since 0 could be a real cost.
        for (int j = 0; j < 18; j++)
            for (int i = 0; i < 18; i++)
                EXPECT_EQ(fr->i_lowres_cost[j][i], -1);
        for (int j = 0; j < 4; j++)
            for (int i = 0; i < 4; i++)
                EXPECT_EQ(fr->i_row_satd_sums[j][i][0], -1);
        // 0x7fff in the first component of the first vector marks the whole set as not searched.
        // Two B-frames allow three distances in each direction, hence the bound of 3.
        for (int j = 0; j < 2; j++)
            for (int i = 0; i < 3; i++)
                EXPECT_EQ(fr->lowres_vectors[j][i][0][0], 0x7fff);
    }
}

/* ---- Weighted plane copy ------------------------------------------------------------ */

struct weight_call {
    // Position of the block in samples from weight_base, so row y and column x give 64 * y + x in
    // the test below.
    intptr_t offset;
    int width;
    int height;
};
// The kernels are plain function pointers without a user argument, so the recorder has to reach
// its log and the base address through globals.
std::vector<weight_call> weight_calls;
pixel *weight_base;

// The width is a template argument because a kernel is not told it at run time. Each table slot
// gets its own instance, and the record then shows which slot was chosen. No samples are written.
template <int W>
void record_weight(pixel *dst, intptr_t, pixel *, intptr_t, const zarn_weight *, int height)
{
    weight_calls.push_back({dst - weight_base, W, height});
}

TEST(FrameWeightPlane, StripsOf16RowsWith16And8WideKernels)
{
    frame_test_context t;
    // The slots are ordered by width so that width >> 2 finds the kernel: 8 >> 2 = 2 and 16 >> 2 =
    // 4 are the two expected here.
    static const zarn_weight_fn table[6] = {record_weight<2>, record_weight<4>, record_weight<8>,
                                            record_weight<12>, record_weight<16>, record_weight<20>};
    zarn_weight w;
    memset(&w, 0, sizeof(w));
    w.weight_fn = table;
    std::vector<pixel> dst(64 * 64), src(64 * 64);
    weight_base = dst.data();
    // Expected calls, in order. A remainder of 4 columns still uses the 8-wide kernel: width 20 is
    // written as 16 at column 0 and 8 at column 16, up to column 23, so the destination needs room
    // beyond the width. Only the last strip may be lower than 16 rows, as 40 = 16 + 16 + 8 shows.
    struct {
        int width, height;
        std::vector<weight_call> calls;
    } cases[] = {
        {20, 16, {{0, 16, 16}, {16, 8, 16}}},
        {16, 16, {{0, 16, 16}}},
        {8, 16, {{0, 8, 16}}},
        {40, 40, {{0, 16, 16}, {16, 16, 16}, {32, 8, 16}, {64 * 16, 16, 16}, {64 * 16 + 16, 16, 16},
                  {64 * 16 + 32, 8, 16}, {64 * 32, 16, 8}, {64 * 32 + 16, 16, 8}, {64 * 32 + 32, 8, 8}}},
    };
    for (auto &c : cases) {
        // The log is global and would otherwise still hold the calls of the case before.
        weight_calls.clear();
        zarn_weight_plane(t.h, dst.data(), 64, src.data(), 64, c.width, c.height, &w);
        // The count is asserted first because the loop below indexes both lists by the expected
        // size.
        ASSERT_EQ(weight_calls.size(), c.calls.size()) << "width " << c.width;
        for (size_t i = 0; i < c.calls.size(); i++) {
            EXPECT_EQ(weight_calls[i].offset, c.calls[i].offset) << "width " << c.width << " call " << i;
            EXPECT_EQ(weight_calls[i].width, c.calls[i].width) << "width " << c.width << " call " << i;
            EXPECT_EQ(weight_calls[i].height, c.calls[i].height) << "width " << c.width << " call " << i;
        }
    }
}

} // namespace
