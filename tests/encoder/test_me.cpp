/*
 * test_me.cpp: the motion searches recover known translations of a smooth
 * synthetic picture, stay inside the vector limits, use their candidates (a
 * repeated one once), and the joint bi-predictive refinement finds the pair a
 * block was made from.
 */
#include "tests/encoder/test_me_fixture.h"

#include <string>
#include <tuple>

namespace
{

const int kPicture = 64;
const int kBlockX = 24, kBlockY = 24;

/* The source block: the reference interpolated at (tx, ty) quarter pels. */
void predict_source(MeFixture &f, TestRefPicture &ref, int bs, int tx, int ty, pixel *src)
{
    pixel *planes[4];
    intptr_t off = kBlockY * ref.stride + kBlockX;
    for (int k = 0; k < 4; k++)
        planes[k] = ref.plane[k] + off;
    f.h->mc_kernels.luma_predict(src, ZARN_SOURCE_MB_STRIDE, planes, ref.stride, tx, ty, zarn_block_width[bs],
                                 zarn_block_height[bs], &zarn_weight_none[0]);
}

/* Content for a block of size bs matching at (tx, ty) quarter pels. */
TestCone cone_for(int bs, int tx, int ty)
{
    return TestCone{kBlockX + zarn_block_width[bs] / 2 + tx / 4.0,
                    kBlockY + zarn_block_height[bs] / 2 + ty / 4.0};
}

const char *kMethodNames[] = {"dia", "hex", "umh", "esa", "tesa"};
const char *kSizeNames[] = {"16x16", "16x8", "8x16", "8x8", "8x4", "4x8", "4x4"};

class MotionSearchFullpel : public ::testing::TestWithParam<std::tuple<int, int>>
{
};

TEST_P(MotionSearchFullpel, RecoversTranslation)
{
    const int me = std::get<0>(GetParam()), bs = std::get<1>(GetParam());
    const int tx = 4 * 3, ty = -4 * 2;
    MeFixture f;
    TestRefPicture ref(f.h, kPicture, kPicture, cone_for(bs, tx, ty));
    f.set_search(me, 0);
    f.set_limits(-4 * 22, -4 * 22, 4 * 22, 4 * 22);
    alignas(32) pixel src[16 * ZARN_SOURCE_MB_STRIDE];
    predict_source(f, ref, bs, tx, ty, src);

    zarn_me m;
    f.fill_record(&m, ref, bs, kBlockX, kBlockY, src);
    zarn_motion_search(f.h, &m, NULL, 0, NULL);
    EXPECT_EQ(m.mv[0], tx);
    EXPECT_EQ(m.mv[1], ty);
    /* The result is an exact match: only its vector cost remains. */
    EXPECT_EQ(m.cost, f.costs.centre[tx] + f.costs.centre[ty]);
    EXPECT_EQ(m.mv_cost, f.costs.centre[tx] + f.costs.centre[ty]);
}

INSTANTIATE_TEST_SUITE_P(AllMethods, MotionSearchFullpel,
                         ::testing::Combine(::testing::Range(0, 5), ::testing::Range(0, 7)),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>> &i) {
                             return std::string(kMethodNames[std::get<0>(i.param)]) + "_" +
                                    kSizeNames[std::get<1>(i.param)];
                         });

class MotionSearchQpel : public ::testing::TestWithParam<std::tuple<int, int>>
{
};

/* Levels 4 and 5 reach quarter pels in the search; 1 to 3 need the later
 * quarter-pel pass of the chosen partition. A vector with both components odd
 * lies two quarter-pel steps from every half-pel position: only the levels with
 * two quarter-pel passes (3 and 5) reach it. */
TEST_P(MotionSearchQpel, RecoversQuarterPelTranslation)
{
    const int me = std::get<0>(GetParam()), subme = std::get<1>(GetParam());
    static const int shifts[][2] = {{13, -6}, {-7, 10}, {2, 3}, {-9, -15}};
    for (const auto &t : shifts) {
        if ((t[0] & 1) && (t[1] & 1) && subme != 3 && subme != 5)
            continue;
        for (int bs : {ZARN_PART_16x16, ZARN_PART_8x8, ZARN_PART_4x4}) {
            MeFixture f;
            TestRefPicture ref(f.h, kPicture, kPicture, cone_for(bs, t[0], t[1]));
            f.set_search(me, subme);
            f.set_limits(-4 * 22, -4 * 22, 4 * 22, 4 * 22);
            alignas(32) pixel src[16 * ZARN_SOURCE_MB_STRIDE];
            predict_source(f, ref, bs, t[0], t[1], src);
            zarn_me m;
            f.fill_record(&m, ref, bs, kBlockX, kBlockY, src);
            zarn_motion_search(f.h, &m, NULL, 0, NULL);
            if (subme < 4)
                zarn_me_subpel_iterate(f.h, &m);
            EXPECT_EQ(m.mv[0], t[0]) << "shift " << t[0] << "," << t[1] << " size " << kSizeNames[bs];
            EXPECT_EQ(m.mv[1], t[1]) << "shift " << t[0] << "," << t[1] << " size " << kSizeNames[bs];
            EXPECT_EQ(m.mv_cost, f.costs.centre[t[0]] + f.costs.centre[t[1]]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllMethods, MotionSearchQpel,
                         ::testing::Combine(::testing::Range(0, 5), ::testing::Range(1, 6)),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>> &i) {
                             return std::string(kMethodNames[std::get<0>(i.param)]) + "_subme" +
                                    std::to_string(std::get<1>(i.param));
                         });

/* The true match lies beyond the limits (the picture edge, or the rows a frame
 * thread has not reconstructed yet; the tightest such limit still leaves the
 * zero vector two pels of room): every method stays inside. */
TEST(MotionSearch, StaysWithinLimits)
{
    static const int bounds[][4] = {
        {-88, -88, 88, 32}, /* downward vectors cut short */
        {-88, -88, 40, 88}, /* rightward */
        {-40, -88, 88, 88}, /* leftward */
        {-88, -40, 88, 88}, /* upward */
    };
    static const int shifts[][2] = {{6, 34}, {45, 3}, {-50, -2}, {-3, -47}};
    for (int me = 0; me < 5; me++)
        for (int subme = 0; subme <= 5; subme++)
            for (int c = 0; c < 4; c++) {
                MeFixture f;
                TestRefPicture ref(f.h, kPicture, kPicture, test_smooth_pattern);
                f.set_search(me, subme);
                f.set_limits(bounds[c][0], bounds[c][1], bounds[c][2], bounds[c][3]);
                alignas(32) pixel src[16 * ZARN_SOURCE_MB_STRIDE];
                predict_source(f, ref, ZARN_PART_16x16, shifts[c][0], shifts[c][1], src);
                zarn_me m;
                f.fill_record(&m, ref, ZARN_PART_16x16, kBlockX, kBlockY, src);
                /* A candidate far outside is clipped, not followed. */
                int16_t mvc[1][2] = {{(int16_t)(4 * shifts[c][0]), (int16_t)(4 * shifts[c][1])}};
                zarn_motion_search(f.h, &m, mvc, 1, NULL);
                zarn_me_subpel_iterate(f.h, &m);
                SCOPED_TRACE(std::string(kMethodNames[me]) + " subme " + std::to_string(subme) + " case " +
                             std::to_string(c));
                EXPECT_GE(m.mv[0], f.h->mb.mv_min_spel[0]);
                EXPECT_LE(m.mv[0], f.h->mb.mv_max_spel[0]);
                EXPECT_GE(m.mv[1], f.h->mb.mv_min_spel[1]);
                EXPECT_LE(m.mv[1], f.h->mb.mv_max_spel[1]);
            }
}

/* A match too far for the pattern is found from a candidate. */
TEST(MotionSearch, FollowsCandidate)
{
    for (int me = 0; me < 3; me++)
        for (int subme : {1, 5}) {
            const int tx = 4 * 19 + (subme > 1), ty = 4 * 11;
            MeFixture f;
            TestRefPicture ref(f.h, kPicture, kPicture, cone_for(ZARN_PART_16x16, tx, ty));
            f.set_search(me, subme);
            f.set_limits(-4 * 28, -4 * 28, 4 * 28, 4 * 28);
            f.h->param.analyse.i_me_range = 4;
            alignas(32) pixel src[16 * ZARN_SOURCE_MB_STRIDE];
            predict_source(f, ref, ZARN_PART_16x16, tx, ty, src);
            zarn_me m;
            f.fill_record(&m, ref, ZARN_PART_16x16, kBlockX, kBlockY, src);
            int16_t mvc[3][2] = {{4, 0}, {(int16_t)(tx - 3), (int16_t)(ty + 2)}, {-8, 8}};
            zarn_motion_search(f.h, &m, mvc, 3, NULL);
            zarn_me_subpel_iterate(f.h, &m);
            EXPECT_EQ(m.mv[0], tx) << kMethodNames[me] << " subme " << subme;
            EXPECT_EQ(m.mv[1], ty) << kMethodNames[me] << " subme " << subme;
        }
}

TEST(MotionSearch, HalfpelThresholdStopsLosingReference)
{
    MeFixture f;
    TestRefPicture ref(f.h, kPicture, kPicture, cone_for(ZARN_PART_16x16, 13, -6));
    f.set_search(ZARN_ME_HEX, 5);
    f.set_limits(-4 * 22, -4 * 22, 4 * 22, 4 * 22);
    alignas(32) pixel src[16 * ZARN_SOURCE_MB_STRIDE];
    predict_source(f, ref, ZARN_PART_16x16, 13, -6, src);

    /* A better reference was already found: no quarter-pel pass, mv_cost kept. */
    zarn_me m;
    f.fill_record(&m, ref, ZARN_PART_16x16, kBlockX, kBlockY, src);
    m.mv_cost = -1;
    int thresh = 1;
    zarn_motion_search(f.h, &m, NULL, 0, &thresh);
    EXPECT_EQ(m.mv_cost, -1);
    EXPECT_EQ(thresh, 1);
    EXPECT_EQ(m.mv[0] & 1, 0); /* half-pel precision only */
    EXPECT_EQ(m.mv[1] & 1, 0);

    /* Against a weak threshold the search completes and lowers it. */
    f.fill_record(&m, ref, ZARN_PART_16x16, kBlockX, kBlockY, src);
    thresh = 1 << 20;
    zarn_motion_search(f.h, &m, NULL, 0, &thresh);
    EXPECT_EQ(m.mv[0], 13);
    EXPECT_EQ(m.mv[1], -6);
    EXPECT_LT(thresh, 1 << 20);
}

/* Start candidates that repeat the predictor or each other are not measured
 * again: on a noisy block, on a plain and on a weighted reference, the search
 * with the repeats ends where the one without them does, and the cost it
 * reports is the cost of the prediction at the vector found. */
TEST(MotionSearch, RepeatedCandidatesChangeNothing)
{
    static const int shifts[][2] = {{13, -6}, {-7, 10}, {2, 3}};
    for (const auto &t : shifts)
        for (int weighted = 0; weighted < 2; weighted++)
            for (int subme = 4; subme <= 7; subme++)
                for (int bs : {ZARN_PART_16x16, ZARN_PART_8x16, ZARN_PART_8x8, ZARN_PART_4x4}) {
                    const int tx = t[0], ty = t[1];
                    MeFixture f;
                    TestRefPicture ref(f.h, kPicture, kPicture, cone_for(bs, tx, ty));
                    f.set_search(ZARN_ME_HEX, subme);
                    f.set_limits(-4 * 22, -4 * 22, 4 * 22, 4 * 22);
                    alignas(32) pixel src[16 * ZARN_SOURCE_MB_STRIDE];
                    predict_source(f, ref, bs, tx, ty, src);
                    uint32_t seed = 7u * (uint32_t)subme + (uint32_t)bs + 31u * (uint32_t)(tx & 63);
                    for (int y = 0; y < 16; y++)
                        for (int x = 0; x < 16; x++) {
                            seed = seed * 1103515245u + 12345u;
                            int v = src[y * ZARN_SOURCE_MB_STRIDE + x] + (int)((seed >> 16) % 25) - 12;
                            src[y * ZARN_SOURCE_MB_STRIDE + x] = (pixel)zarn_clip3(v, 0, (1 << ZARN_BIT_DEPTH) - 1);
                        }
                    zarn_weight w[3] = {};
                    w[0].i_denom = 5;
                    w[0].i_scale = 29;
                    w[0].i_offset = 2;
                    f.h->mc_kernels.weight_prepare(f.h, &w[0]);

                    /* Around the match, repeats of each other, one that shares
                     * a component with another, one clipped onto the predictor
                     * when that lies beyond the limits (x = 300 against 200). */
                    const int cand[8][2] = {{tx - 1, ty + 1}, {tx + 2, ty - 1}, {tx + 1, ty}, {tx - 1, ty + 1},
                                            {tx - 1, ty},     {tx + 2, ty - 1}, {300, 3},    {tx - 1, ty}};
                    const int distinct[5] = {0, 1, 2, 4, 6};
                    const int far = t[0] == 2;
                    const int n_distinct = far ? 4 : 5;
                    int16_t mvc[8][2], mvc_distinct[5][2];
                    for (int i = 0; i < 8; i++)
                        for (int c = 0; c < 2; c++) {
                            mvc[i][c] = (int16_t)cand[i][c];
                            if (i < 5)
                                mvc_distinct[i][c] = (int16_t)cand[distinct[i]][c];
                        }
                    zarn_me m, plain;
                    f.fill_record(&m, ref, bs, kBlockX, kBlockY, src);
                    if (weighted)
                        m.weight = w;
                    m.mvp[0] = (int16_t)(far ? 200 : 5);
                    m.mvp[1] = 3;
                    plain = m;
                    zarn_motion_search(f.h, &m, mvc, 8, NULL);
                    zarn_motion_search(f.h, &plain, mvc_distinct, n_distinct, NULL);
                    SCOPED_TRACE("shift " + std::to_string(tx) + "," + std::to_string(ty) + " weighted " +
                                 std::to_string(weighted) + " subme " + std::to_string(subme) + " size " +
                                 kSizeNames[bs]);
                    EXPECT_EQ(m.mv[0], plain.mv[0]);
                    EXPECT_EQ(m.mv[1], plain.mv[1]);
                    EXPECT_EQ(m.cost, plain.cost);

                    alignas(32) pixel pred[16 * 16];
                    f.h->mc_kernels.luma_predict(pred, 16, m.p_ref_planes, m.i_stride[0], m.mv[0], m.mv[1],
                                                 zarn_block_width[bs], zarn_block_height[bs], &m.weight[0]);
                    const uint16_t *cost = m.p_mv_cost;
                    const int satd =
                        f.h->pixel_kernels.mode_cost_unaligned[bs](src, ZARN_SOURCE_MB_STRIDE, pred, 16);
                    EXPECT_EQ(m.cost, satd + cost[m.mv[0] - m.mvp[0]] + cost[m.mv[1] - m.mvp[1]]);
                }
    /* Only a candidate leads to the match (a short range): one that shares a
     * component with an earlier candidate, or with the predictor, is no
     * repeat and is followed. */
    for (int subme : {5, 7}) {
        const int tx = 56, ty = 37;
        MeFixture f;
        TestRefPicture ref(f.h, kPicture, kPicture, cone_for(ZARN_PART_16x16, tx, ty));
        f.set_search(ZARN_ME_HEX, subme);
        f.set_limits(-4 * 22, -4 * 22, 4 * 22, 4 * 22);
        f.h->param.analyse.i_me_range = 4;
        alignas(32) pixel src[16 * ZARN_SOURCE_MB_STRIDE];
        predict_source(f, ref, ZARN_PART_16x16, tx, ty, src);
        zarn_me m;
        f.fill_record(&m, ref, ZARN_PART_16x16, kBlockX, kBlockY, src);
        m.mvp[0] = tx;
        m.mvp[1] = -60;
        int16_t mvc[4][2] = {{tx, -40}, {-20, 8}, {tx, ty}, {-20, 8}};
        zarn_motion_search(f.h, &m, mvc, 4, NULL);
        EXPECT_EQ(m.mv[0], tx) << "subme " << subme;
        EXPECT_EQ(m.mv[1], ty) << "subme " << subme;
    }
}

TEST(MotionSearch, UnknownMethodKeepsStart)
{
    MeFixture f;
    TestRefPicture ref(f.h, kPicture, kPicture, test_smooth_pattern);
    f.set_search(ZARN_ME_DIA, 0);
    f.h->mb.i_me = 9;
    f.set_limits(-4 * 22, -4 * 22, 4 * 22, 4 * 22);
    alignas(32) pixel src[16 * ZARN_SOURCE_MB_STRIDE];
    predict_source(f, ref, ZARN_PART_16x16, 8, 8, src);
    zarn_me m;
    f.fill_record(&m, ref, ZARN_PART_16x16, kBlockX, kBlockY, src);
    zarn_motion_search(f.h, &m, NULL, 0, NULL);
    EXPECT_EQ(m.mv[0], 0);
    EXPECT_EQ(m.mv[1], 0);
}

/* A block made as the average of two references: starting one quarter pel off
 * in each list, the joint refinement returns to the pair. */
TEST(BipredRefine, FindsJointPair)
{
    static const int pairs[][4] = {{13, -6, -7, 10}, {4, 4, -4, -4}, {-9, 2, 6, -11}};
    for (int bs : {ZARN_PART_16x16, ZARN_PART_16x8, ZARN_PART_8x8})
        for (const auto &p : pairs)
            for (int weight : {32, 20}) {
                MeFixture f;
                TestRefPicture ref0(f.h, kPicture, kPicture, cone_for(bs, p[0], p[1]));
                TestRefPicture ref1(f.h, kPicture, kPicture, test_smooth_pattern);
                f.set_search(ZARN_ME_HEX, 5);
                f.set_limits(-4 * 22, -4 * 22, 4 * 22, 4 * 22);
                f.h->mb.p_rec[0] = f.h->mb.rec_block + 2 * ZARN_RECON_STRIDE;
                alignas(32) pixel a[16 * 16], b[16 * 16], src[16 * ZARN_SOURCE_MB_STRIDE];
                predict_source(f, ref0, bs, p[0], p[1], a);
                predict_source(f, ref1, bs, p[2], p[3], b);
                f.h->mc_kernels.avg[bs](src, ZARN_SOURCE_MB_STRIDE, a, 16, b, 16, weight);
                zarn_me m0, m1;
                f.fill_record(&m0, ref0, bs, kBlockX, kBlockY, src);
                f.fill_record(&m1, ref1, bs, kBlockX, kBlockY, src);
                m0.mv[0] = (int16_t)(p[0] + 1);
                m0.mv[1] = (int16_t)p[1];
                m1.mv[0] = (int16_t)p[2];
                m1.mv[1] = (int16_t)(p[3] - 1);
                zarn_me_bipred_refine_satd(f.h, &m0, &m1, weight);
                EXPECT_EQ(m0.mv[0], p[0]);
                EXPECT_EQ(m0.mv[1], p[1]);
                EXPECT_EQ(m1.mv[0], p[2]);
                EXPECT_EQ(m1.mv[1], p[3]);
            }
}

TEST(BipredRefine, LeavesVectorsNearBoundsAlone)
{
    MeFixture f;
    TestRefPicture ref(f.h, kPicture, kPicture, test_smooth_pattern);
    f.set_search(ZARN_ME_HEX, 5);
    f.set_limits(-4 * 22, -4 * 22, 4 * 22, 40);
    f.h->mb.p_rec[0] = f.h->mb.rec_block + 2 * ZARN_RECON_STRIDE;
    alignas(32) pixel src[16 * ZARN_SOURCE_MB_STRIDE] = {};
    zarn_me m0, m1;
    f.fill_record(&m0, ref, ZARN_PART_16x16, kBlockX, kBlockY, src);
    f.fill_record(&m1, ref, ZARN_PART_16x16, kBlockX, kBlockY, src);
    m0.mv[0] = 5;
    m0.mv[1] = 33; /* within 8 quarter pels of the lower bound 40 */
    m1.mv[0] = m1.mv[1] = 0;
    zarn_me_bipred_refine_satd(f.h, &m0, &m1, 32);
    EXPECT_EQ(m0.mv[0], 5);
    EXPECT_EQ(m0.mv[1], 33);
    EXPECT_EQ(m1.mv[0], 0);
    EXPECT_EQ(m1.mv[1], 0);
}

} // namespace
