/*
 * The lowres estimate in row bands on the lookahead pool, against the same
 * estimate on one thread: the intra costs and every row value do not depend
 * on vector candidates, so the bands must give them exactly; the inter costs
 * differ only where a band's top row lacks the candidates of the row below
 * its neighbour, and repeat exactly from run to run.
 */
#include "tests/encoder/encoder_test_util.h"

#include "encoder/slicetype.h"

#include <cmath>

using namespace enc_test;

namespace {

int texture(int x, int y)
{
    return 128 + (int)(60 * sin(x * 0.21 + y * 0.07) + 50 * cos(y * 0.17 - x * 0.05) + 15 * sin(x * y * 0.003));
}

struct PoolFixture {
    log_capture log;
    zarn_encoder *h = nullptr;
    std::vector<zarn_frame *> frames;

    explicit PoolFixture(int lookahead_threads)
    {
        zarn_param p;
        test_params(&p, 320, 256, &log);
        p.i_bframes = 2;
        p.i_threads = lookahead_threads;
        p.i_lookahead_threads = lookahead_threads;
        h = zarn_encoder_open(&p);
        if (h) {
            h->frames.b_have_lowres = 1;
            /* Row values are kept with a buffer. */
            h->param.rc.i_vbv_bufsize = 1000;
            for (int i = 0; i < 3; i++)
                add(i);
        }
    }
    ~PoolFixture()
    {
        for (zarn_frame *f : frames)
            zarn_frame_release(h, f);
        if (h)
            zarn_encoder_destroy(h);
    }
    void add(int shift)
    {
        zarn_frame *fr = zarn_frame_obtain(h, 0);
        for (int y = 0; y < fr->i_height[0]; y++)
            for (int x = 0; x < fr->i_width[0]; x++)
                fr->plane[0][y * fr->i_stride[0] + x] =
                    (pixel)zarn_clip3(texture(x - 3 * shift, y - 2 * shift) << (ZARN_BIT_DEPTH - 8), 0, ZARN_PIXEL_MAX);
        for (int y = 0; y < fr->i_height[1]; y++)
            for (int x = 0; x < 2 * fr->i_width[1]; x++)
                fr->plane[1][y * fr->i_stride[1] + x] = (pixel)(128 << (ZARN_BIT_DEPTH - 8));
        fr->f_duration = 0.04f;
        zarn_frame_lowres_prepare(h, fr);
        fr->i_frame = (int)frames.size();
        frames.push_back(fr);
    }
    int cost(int p0, int p1, int b)
    {
        zarn_analysis_state a;
        zarn_lowres_analysis_init(h, &a);
        return zarn_slicetype_lowres_frame_cost(h, &a, frames.data(), p0, p1, b, 0);
    }
    std::vector<int> rows(int b, int d0, int d1) const
    {
        const int *r = frames[b]->i_row_satd_sums[d0][d1];
        return std::vector<int>(r, r + h->mb.i_height_in_mbs);
    }
};

TEST(LowresPool, BandsGiveTheOneThreadIntraCostsAndCloseInterCosts)
{
    PoolFixture one(1), four(4);
    ASSERT_NE(one.h, nullptr) << (one.log.lines.empty() ? "" : one.log.lines[0]);
    ASSERT_NE(four.h, nullptr) << (four.log.lines.empty() ? "" : four.log.lines[0]);
    ASSERT_EQ(four.h->param.i_lookahead_threads, 4);
    ASSERT_NE(four.h->lookahead_pool, nullptr);

    EXPECT_EQ(four.cost(0, 0, 0), one.cost(0, 0, 0));
    EXPECT_EQ(four.rows(0, 0, 0), one.rows(0, 0, 0));
    const int mbs = one.h->mb.i_size_in_mbs;
    EXPECT_TRUE(std::equal(one.frames[0]->i_lowres_intra_cost, one.frames[0]->i_lowres_intra_cost + mbs,
                           four.frames[0]->i_lowres_intra_cost));

    /* A P estimate also fills the intra costs of its frame, row by row. */
    const int p_one = one.cost(0, 1, 1), p_four = four.cost(0, 1, 1);
    EXPECT_EQ(four.rows(1, 0, 0), one.rows(1, 0, 0));
    EXPECT_EQ(four.frames[1]->i_lowres_cost[0][0], one.frames[1]->i_lowres_cost[0][0]);
    EXPECT_NEAR(p_four, p_one, p_one / 20 + 1);
    const std::vector<int> p_rows = four.rows(1, 1, 0);
    long sum = 0;
    for (int v : p_rows)
        sum += v;
    EXPECT_GE(sum, p_four) << "the rows hold every block, the cost only the scored ones";

    /* A B estimate with both lists, and the same again from scratch. */
    const int b_four = four.cost(0, 2, 1);
    EXPECT_NEAR(b_four, one.cost(0, 2, 1), one.cost(0, 2, 1) / 20 + 1);
    PoolFixture again(4);
    ASSERT_NE(again.h, nullptr);
    EXPECT_EQ(again.cost(0, 0, 0), four.cost(0, 0, 0));
    EXPECT_EQ(again.cost(0, 1, 1), p_four);
    EXPECT_EQ(again.rows(1, 1, 0), p_rows);
    EXPECT_EQ(again.cost(0, 2, 1), b_four);
    EXPECT_EQ(again.rows(1, 1, 1), four.rows(1, 1, 1));
}

} // namespace
