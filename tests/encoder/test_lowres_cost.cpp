/*
 * The lookahead's analysis on frames of an open encoder whose planes the tests
 * fill: the lowres cost estimate (vectors of a known shift, intra-only queries,
 * the cache, the B-frame scaling, the border ring, the 8.8 inverse qscale), the
 * MB-tree propagation and the weighted-P analysis.
 */
#include "tests/encoder/encoder_test_util.h"

#include "encoder/slicetype.h"
#include "encoder/mbtree.h"
#include "encoder/weightp.h"

#include <cmath>

using namespace enc_test;

namespace {

/* Smooth but unambiguous texture: every offset of it looks different. */
static int texture(int x, int y)
{
    return 128 + (int)(60 * sin(x * 0.21 + y * 0.07) + 50 * cos(y * 0.17 - x * 0.05) +
                       15 * sin(x * y * 0.003));
}

struct LowresFixture {
    log_capture log;
    zarn_encoder *h = nullptr;
    std::vector<zarn_frame *> frames;

    LowresFixture(int width, int height, int bframes = 3, int subme = 5, int weightp = 0)
    {
        zarn_param p;
        test_params(&p, width, height, &log);
        p.i_bframes = bframes;
        p.analyse.i_subme = subme;
        p.analyse.i_weightp = weightp;
        h = zarn_encoder_open(&p);
        /* Input frames are made on demand: these get the lowres arrays. */
        if (h)
            h->frames.b_have_lowres = 1;
    }
    ~LowresFixture()
    {
        for (zarn_frame *f : frames)
            zarn_frame_release(h, f);
        if (h)
            zarn_encoder_destroy(h);
    }
    /* A frame whose luma is f(x, y) and chroma c (8-bit scale, depth-scaled),
     * lowres planes built. */
    template <typename F> zarn_frame *add(F f, int c = 128)
    {
        zarn_frame *fr = zarn_frame_obtain(h, 0);
        for (int y = 0; y < fr->i_height[0]; y++)
            for (int x = 0; x < fr->i_width[0]; x++)
                fr->plane[0][y * fr->i_stride[0] + x] =
                    (pixel)zarn_clip3(f(x, y) << (ZARN_BIT_DEPTH - 8), 0, ZARN_PIXEL_MAX);
        for (int y = 0; y < fr->i_height[1]; y++)
            for (int x = 0; x < 2 * fr->i_width[1]; x++)
                fr->plane[1][y * fr->i_stride[1] + x] = (pixel)(c << (ZARN_BIT_DEPTH - 8));
        fr->f_duration = 0.04f;
        zarn_frame_lowres_prepare(h, fr);
        fr->i_frame = (int)frames.size();
        frames.push_back(fr);
        return fr;
    }
    int cost(int p0, int p1, int b, int penalty = 0)
    {
        zarn_analysis_state a;
        zarn_lowres_analysis_init(h, &a);
        return zarn_slicetype_lowres_frame_cost(h, &a, frames.data(), p0, p1, b, penalty);
    }
};

TEST(LowresCost, KnownShiftGivesMatchingVectors)
{
    /* Content moved by (8, 4) pixels is (4, 2) lowres pixels: 16, 8 in
     * quarter lowres pels, pointing back into the reference. */
    const struct {
        int dx, dy, subme;
    } cases[] = {{8, 4, 5}, {-6, 10, 5}, {8, 4, 1}, {4, -2, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "shift " << c.dx << "," << c.dy << " subme " << c.subme);
        LowresFixture t(320, 256, 3, c.subme);
        ASSERT_NE(t.h, nullptr);
        t.add(texture);
        t.add([&](int x, int y) { return texture(x - c.dx, y - c.dy); });
        t.cost(0, 1, 1);
        const int w = t.h->mb.i_width_in_mbs, hgt = t.h->mb.i_height_in_mbs;
        int match = 0, total = 0;
        for (int y = 2; y < hgt - 2; y++)
            for (int x = 2; x < w - 2; x++) {
                const int16_t *mv = t.frames[1]->lowres_vectors[0][0][x + y * w];
                total++;
                match += mv[0] == -2 * c.dx && mv[1] == -2 * c.dy;
            }
        EXPECT_GE(match, total * 9 / 10) << match << " of " << total;
        /* The match is near perfect: far cheaper than intra. */
        EXPECT_LT(t.cost(0, 1, 1) * 4, t.cost(1, 1, 1));
    }
}

TEST(LowresCost, IntraOnlyQueryCountsEveryScoredBlockAsIntra)
{
    LowresFixture t(160, 128);
    ASSERT_NE(t.h, nullptr);
    t.add(texture);
    const int c = t.cost(0, 0, 0);
    EXPECT_GT(c, 0);
    zarn_frame *f = t.frames[0];
    EXPECT_TRUE(f->b_intra_costs_ready);
    EXPECT_EQ(f->i_intra_mb_count[0], zarn_slicetype_scored_mbs(t.h));
    const int w = t.h->mb.i_width_in_mbs, hgt = t.h->mb.i_height_in_mbs;
    int64_t sum = 0;
    for (int y = 1; y < hgt - 1; y++)
        for (int x = 1; x < w - 1; x++) {
            const uint16_t packed = f->lowres_mb_costs[0][0][x + y * w];
            EXPECT_EQ(packed >> 14, 0);
            EXPECT_EQ(packed & 0x3fff, f->i_lowres_intra_cost[x + y * w]);
            sum += f->i_lowres_intra_cost[x + y * w];
        }
    EXPECT_EQ(sum, c);
}

TEST(LowresCost, RepeatedQueriesComeFromTheCache)
{
    LowresFixture t(160, 128);
    ASSERT_NE(t.h, nullptr);
    t.add(texture);
    t.add([](int x, int y) { return texture(x - 3, y + 1); });
    const int first = t.cost(0, 1, 1);
    /* A second query must not search again: a planted vector survives. */
    int16_t(*mvs)[2] = t.frames[1]->lowres_vectors[0][0];
    const int w = t.h->mb.i_width_in_mbs;
    mvs[w + 1][0] = 1234;
    EXPECT_EQ(t.cost(0, 1, 1), first);
    EXPECT_EQ(mvs[w + 1][0], 1234);
    /* The intra penalty is added on top of the cached cost, not stored. */
    const int with_penalty = t.cost(0, 1, 1, 1);
    EXPECT_GE(with_penalty, first);
    EXPECT_EQ(t.cost(0, 1, 1), first);
}

TEST(LowresCost, BFrameCostsAreScaledByTheBias)
{
    /* Three frames of one still picture: the B cost of the middle one is
     * its raw block sum times 100 / (120 + bias). */
    for (int bias : {0, 50, -50}) {
        LowresFixture t(160, 128);
        ASSERT_NE(t.h, nullptr);
        t.h->param.i_b_bias = bias;
        for (int i = 0; i < 3; i++)
            t.add(texture);
        const int b = t.cost(0, 2, 1);
        const int w = t.h->mb.i_width_in_mbs, hgt = t.h->mb.i_height_in_mbs;
        int64_t raw = 0;
        for (int y = 1; y < hgt - 1; y++)
            for (int x = 1; x < w - 1; x++)
                raw += t.frames[1]->lowres_mb_costs[1][1][x + y * w] & 0x3fff;
        EXPECT_EQ(b, (int)(raw * 100 / (120 + bias))) << "bias " << bias;
    }
}

TEST(LowresCost, NarrowFramesScoreEveryBlock)
{
    /* Two macroblocks wide: no border ring is left out. */
    LowresFixture t(32, 96);
    ASSERT_NE(t.h, nullptr);
    t.add(texture);
    EXPECT_EQ(zarn_slicetype_scored_mbs(t.h), 2 * 6);
    t.cost(0, 0, 0);
    EXPECT_EQ(t.frames[0]->i_intra_mb_count[0], 12);
}

TEST(LowresCost, RecycledFramesForgetTheirLastPlan)
{
    LowresFixture t(64, 64);
    ASSERT_NE(t.h, nullptr);
    zarn_frame *f = t.add(texture);
    t.cost(0, 0, 0);
    f->planned_types[0] = ZARN_FRAMETYPE_P;
    f->planned_costs[0] = 77;
    f->i_bframes = 3;
    f->i_rc_satd = 99;
    t.frames.clear();
    zarn_frame_release(t.h, f);
    zarn_frame *again = zarn_frame_obtain(t.h, 0);
    ASSERT_EQ(again, f); /* the pool hands the same record back */
    EXPECT_EQ(again->planned_types[0], ZARN_FRAMETYPE_AUTO);
    EXPECT_EQ(again->planned_costs[0], -1);
    EXPECT_EQ(again->i_bframes, 0);
    EXPECT_EQ(again->i_rc_satd, 0);
    EXPECT_EQ(again->i_lowres_cost[0][0], -1);
    EXPECT_FALSE(again->b_intra_costs_ready);
    t.frames.push_back(again);
}

TEST(LowresCost, RateControlReadsTheCostOfTheFramesOwnDistances)
{
    /* An anchor after two B-frames is measured across them (distance 3); an
     * I frame by its intra cost. */
    LowresFixture t(160, 128);
    ASSERT_NE(t.h, nullptr);
    for (int i = 0; i < 4; i++)
        t.add([i](int x, int y) { return texture(x - 2 * i, y); });
    const int p_cost = t.cost(0, 3, 3);
    const int i_cost = t.cost(0, 0, 0);
    zarn_encoder *h = t.h;
    zarn_frame *saved = h->fenc;
    h->fenc = t.frames[3];
    h->fenc->i_type = ZARN_FRAMETYPE_P;
    h->fenc->i_bframes = 2;
    EXPECT_EQ(zarn_slicetype_rc_cost(h), p_cost);
    EXPECT_EQ(h->recon_frame->i_rc_satd, p_cost);
    h->fenc = t.frames[0];
    h->fenc->i_type = ZARN_FRAMETYPE_IDR;
    EXPECT_EQ(zarn_slicetype_rc_cost(h), i_cost);
    EXPECT_EQ(h->recon_frame->i_rc_satd, i_cost);
    h->fenc = saved;
}

TEST(LowresCost, InverseQscaleInFixedPoint)
{
    const struct {
        float offset;
        int expect;
    } cases[] = {{0.0f, 256}, {6.0f, 128}, {-6.0f, 512}, {12.0f, 64}, {-48.5f, 0xffff}, {48.5f, 0}, {3.0f, 181}};
    for (const auto &c : cases)
        EXPECT_EQ(zarn_inv_qscale_fix8(c.offset), c.expect) << c.offset;
}

/* ---- MB-tree --------------------------------------------------------------------- */

TEST(MbTree, StaticBackgroundInheritsMoreThanAChangingRegion)
{
    /* Five P frames of one still picture, except a 4x4-macroblock square of
     * fresh noise in every frame: what later frames take from the background
     * flows back into it; nothing flows into the square. */
    LowresFixture t(256, 192, 3); /* B-frames: a frame pool deep enough for five */
    ASSERT_NE(t.h, nullptr);
    t.h->param.rc.b_mbtree = 1; /* the border ring is estimated for the tree */
    t.h->param.rc.i_rc_lookahead = 10;
    const int n = 5;
    for (int i = 0; i < n; i++)
        t.add([i](int x, int y) {
            const bool square = x >= 96 && x < 160 && y >= 64 && y < 128;
            if (!square)
                return texture(x, y);
            uint32_t v = (uint32_t)x * 0x9e3779b1u ^ (uint32_t)y * 0x85ebca77u ^ (uint32_t)i * 0xc2b2ae3du;
            v ^= v >> 15;
            v *= 0x2c1b3c6du;
            v ^= v >> 12;
            v *= 0x297a2d39u;
            v ^= v >> 15;
            return (int)(v >> 24);
        });
    for (int i = 1; i < n; i++)
        t.frames[(size_t)i]->i_type = ZARN_FRAMETYPE_P;
    zarn_analysis_state a;
    zarn_lowres_analysis_init(t.h, &a);
    zarn_mbtree_run(t.h, &a, t.frames.data(), n - 1, 0);

    const zarn_frame *f = t.frames[1];
    const int w = t.h->mb.i_width_in_mbs;
    double in_square = 0, outside = 0;
    int ns = 0, no = 0;
    for (int y = 1; y < t.h->mb.i_height_in_mbs - 1; y++)
        for (int x = 1; x < w - 1; x++) {
            const bool square = x >= 6 && x < 10 && y >= 4 && y < 8;
            (square ? in_square : outside) += f->i_inherited_cost[x + y * w];
            (square ? ns : no)++;
        }
    in_square /= ns;
    outside /= no;
    EXPECT_GT(outside, 0);
    EXPECT_GT(outside, 4 * in_square) << outside << " vs " << in_square;
}

TEST(MbTree, PyramidWindowPropagatesIntoAnchorsAndTheMiddleB)
{
    /* I B B B P B B B P on a slow pan, B-pyramid on. The walk goes back from
     * the last anchor: the middle B of each run is a reference and passes on
     * what its neighbours give it; the anchors inherit from all of them; with
     * an I anchor (b_intra) the I frame itself receives the propagation. */
    for (int lookahead : {10, 0})
        for (int b_intra = 0; b_intra < 2; b_intra++) {
            SCOPED_TRACE(testing::Message() << "rc-lookahead " << lookahead << " intra " << b_intra);
            LowresFixture t(192, 128, 8);
            ASSERT_NE(t.h, nullptr);
            t.h->param.rc.b_mbtree = 1;
            t.h->param.rc.i_rc_lookahead = lookahead;
            t.h->param.i_b_pyramid = ZARN_B_PYRAMID_NORMAL;
            for (int i = 0; i < 9; i++)
                t.add([i](int x, int y) { return texture(x - i, y); });
            const char *types = "IBBBPBBBP";
            for (int i = 0; i < 9; i++)
                t.frames[(size_t)i]->i_type = types[i] == 'B' ? ZARN_FRAMETYPE_B
                                              : types[i] == 'P' ? ZARN_FRAMETYPE_P
                                                                : ZARN_FRAMETYPE_I;
            zarn_analysis_state a;
            zarn_lowres_analysis_init(t.h, &a);
            zarn_mbtree_run(t.h, &a, t.frames.data(), 8, b_intra);
            auto total = [&](int i) {
                int64_t sum = 0;
                for (int m = 0; m < t.h->mb.i_size_in_mbs; m++)
                    sum += t.frames[(size_t)i]->i_inherited_cost[m];
                return sum;
            };
            if (lookahead) {
                EXPECT_GT(total(4), 0);
                EXPECT_GT(total(6), 0); /* the middle of 5..7 */
                EXPECT_GT(total(8), 0); /* from the B-frames before it */
                if (b_intra)
                    EXPECT_GT(total(0), 0);
            } else if (b_intra) {
                /* Without a lookahead an I anchor keeps its AQ offsets. */
                EXPECT_EQ(total(0), 0);
            } else {
                EXPECT_GT(total(4), 0);
            }
        }
}

/* ---- Weighted-P analysis --------------------------------------------------------- */

TEST(WeightP, FadeFromBlackIsLeftUnweighted)
{
    /* A black reference (mean 0, full range) has no scale that fits: no weight,
     * and no conversion of an infinite guess (the sanitizer run checks). */
    for (int lookahead = 0; lookahead < 2; lookahead++) {
        LowresFixture t(96, 64, 0, 5, 1);
        ASSERT_NE(t.h, nullptr);
        zarn_frame *black = t.add([](int, int) { return 0; }, 0);
        zarn_frame *lit = t.add(texture, 100);
        zarn_weight_plane_statistics(t.h, black);
        zarn_weight_plane_statistics(t.h, lit);
        zarn_weight_search_frame(t.h, lit, black, lookahead);
        for (int p = 0; p < 3; p++)
            EXPECT_EQ(lit->weight[0][p].weight_fn, nullptr) << "plane " << p;
    }
}

TEST(WeightP, IdenticalFramesAreLeftUnweighted)
{
    LowresFixture t(96, 64, 0, 5, 1);
    ASSERT_NE(t.h, nullptr);
    zarn_frame *a = t.add(texture);
    zarn_frame *b = t.add(texture);
    zarn_weight_plane_statistics(t.h, a);
    zarn_weight_plane_statistics(t.h, b);
    zarn_weight_search_frame(t.h, b, a, 0);
    for (int p = 0; p < 3; p++)
        EXPECT_EQ(b->weight[0][p].weight_fn, nullptr);
}

TEST(WeightP, HalvedLumaIsScaleOneOverTwo)
{
    for (int lookahead = 0; lookahead < 2; lookahead++) {
        SCOPED_TRACE(lookahead ? "lookahead form" : "full form");
        LowresFixture t(160, 128, 0, 5, 1);
        ASSERT_NE(t.h, nullptr);
        zarn_frame *ref = t.add(texture);
        zarn_frame *half = t.add([](int x, int y) { return texture(x, y) / 2; });
        zarn_weight_plane_statistics(t.h, ref);
        zarn_weight_plane_statistics(t.h, half);
        zarn_weight_search_frame(t.h, half, ref, lookahead);
        const zarn_weight &w = half->weight[0][0];
        ASSERT_NE(w.weight_fn, nullptr);
        EXPECT_EQ(w.i_scale, 1);
        EXPECT_EQ(w.i_denom, 1);
        EXPECT_LE(abs(w.i_offset), 1);
        EXPECT_GT(half->f_weight_cost_change[0], 0.0f);
        EXPECT_LT(half->f_weight_cost_change[0], 0.5f);
        /* The chroma did not change: no chroma weight. */
        EXPECT_EQ(half->weight[0][1].weight_fn, nullptr);
        if (lookahead) {
            /* The weighted lowres reference is what the search compares against. */
            const intptr_t s = ref->i_lowres_stride;
            EXPECT_NEAR(half->weighted_luma[0][5 * s + 7], (ref->lowres[0][5 * s + 7] + 1) / 2 + w.i_offset * (1 << (ZARN_BIT_DEPTH - 8)), 1);
        }
    }
}

} // namespace
