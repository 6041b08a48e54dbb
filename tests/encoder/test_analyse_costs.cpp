/*
 * The analysis cost tables: the multipliers by QP, and the vector, reference
 * and intra-mode costs built at open.
 */
#include "encoder/analyse.h"

#include <gtest/gtest.h>

namespace {

TEST(CostTables, Multipliers)
{
    // The expected multipliers match 2^(q/6 - 2) rounded, with a floor of 1: QP 15 gives 1.41 and
    // stays at 1, QP 16 gives 1.59 and becomes 2.
    for (int q = 0; q <= 15; q++)
        EXPECT_EQ(zarn_lambda_table[q], 1) << q;
    EXPECT_EQ(zarn_lambda_table[16], 2);
    EXPECT_EQ(zarn_lambda_table[24], 4);
    EXPECT_EQ(zarn_lambda_table[36], 16);
    EXPECT_EQ(zarn_lambda_table[51], 91);
    EXPECT_EQ(zarn_lambda_table[60], 256);
    EXPECT_EQ(zarn_lambda_table[69], 724);
    EXPECT_EQ(zarn_lambda_table[81], 2896);
    // These match 14.4 * 2^(q/3) truncated, so QP 12 gives 230.4 and is stored as 230. QP 70 would
    // pass 2^27 and is held at 2^27 - 1.
    EXPECT_EQ(zarn_lambda2_table[0], 14);
    EXPECT_EQ(zarn_lambda2_table[12], 230);
    EXPECT_EQ(zarn_lambda2_table[51], 1887436);
    EXPECT_EQ(zarn_lambda2_table[69], 120795955);
    EXPECT_EQ(zarn_lambda2_table[70], 134217727);
    EXPECT_EQ(zarn_trellis_lambda2_table[0][12], 740);
    EXPECT_EQ(zarn_trellis_lambda2_table[0][52], 7636091);
    EXPECT_EQ(zarn_trellis_lambda2_table[0][65], 134217727);
    EXPECT_EQ(zarn_trellis_lambda2_table[1][12], 433);
    EXPECT_EQ(zarn_trellis_lambda2_table[1][66], 113413980);
    EXPECT_EQ(zarn_trellis_lambda2_table[1][67], 134217727);
    EXPECT_EQ(zarn_chroma_lambda2_offset_table[0], 16);
    EXPECT_EQ(zarn_chroma_lambda2_offset_table[12], 256);
    EXPECT_EQ(zarn_chroma_lambda2_offset_table[35], 52015);
    // 16 * 2^(36/3) is 65536, one more than 16 bits hold, so this entry saturates.
    EXPECT_EQ(zarn_chroma_lambda2_offset_table[36], 65535);
}

struct CostBuild : ::testing::Test {
    zarn_encoder *h = nullptr;
    float *log2_table = nullptr;
    void SetUp() override
    {
        h = (zarn_encoder *)calloc(1, sizeof(zarn_encoder));
        log2_table = zarn_analyse_build_log2_table();
        ASSERT_NE(log2_table, nullptr);
    }
    void TearDown() override
    {
        zarn_analyse_free_mv_costs(h);
        zarn_free_aligned(log2_table);
        free(h);
    }
};

TEST_F(CostBuild, VectorCosts)
{
    ASSERT_EQ(zarn_analyse_init_qp_costs(h, log2_table, 12), 0);
    ASSERT_EQ(zarn_analyse_init_qp_costs(h, log2_table, 69), 0);
    EXPECT_EQ(h->mv_cost[12][0], 1);
    EXPECT_EQ(h->mv_cost[12][1], 4);
    EXPECT_EQ(h->mv_cost[12][-1], 4);
    EXPECT_EQ(h->mv_cost[12][2013], 24); /* the self-test entry of the 8-bit lookahead QP */
    // At multiplier 724 a zero difference costs 0.718 bits, 519.8 rounded to 520. Another
    // difference d costs about 2 * log2(d + 1) + 1.718 bits, so d = 1 gives 3.718 * 724, rounded
    // to 2692.
    EXPECT_EQ(h->mv_cost[69][0], 520);
    EXPECT_EQ(h->mv_cost[69][1], 2692);
    for (int d = 0; d <= ZARN_MV_COST_RANGE; d++) {
        ASSERT_EQ(h->mv_cost[69][d], h->mv_cost[69][-d]);
        ASSERT_LT(h->mv_cost[69][d], 65535) << d; /* no saturation at lambda 724 */
    }
    /* A second build of the same QP keeps the table it has. */
    uint16_t *before = h->mv_cost[12];
    ASSERT_EQ(zarn_analyse_init_qp_costs(h, log2_table, 12), 0);
    EXPECT_EQ(h->mv_cost[12], before);
    EXPECT_EQ(h->mv_cost_fullpel[12][0], nullptr); /* only for the exhaustive searches */
}

TEST_F(CostBuild, SelfTestEntryOfTheLookaheadQp)
{
    ASSERT_EQ(zarn_analyse_init_qp_costs(h, log2_table, ZARN_LOOKAHEAD_QP), 0);
    // The entry is about 23.67 bits, multiplied before rounding: times 1, 2 and 4 it gives 24, 47
    // and 95, not 48 and 96.
    EXPECT_EQ(h->mv_cost[ZARN_LOOKAHEAD_QP][2013], ZARN_BIT_DEPTH == 8 ? 24 : ZARN_BIT_DEPTH == 9 ? 47 : 95);
}

#if ZARN_BIT_DEPTH == 10
TEST_F(CostBuild, SaturationAtTheTopQp)
{
    ASSERT_EQ(zarn_analyse_init_qp_costs(h, log2_table, 81), 0);
    // At multiplier 2896 a difference of 1403 comes to about 65533 and 1404 to about 65539, so
    // saturation starts between the two.
    EXPECT_LT(h->mv_cost[81][1403], 65535);
    EXPECT_EQ(h->mv_cost[81][1404], 65535);
    EXPECT_EQ(h->mv_cost[81][-16384], 65535);
}
#endif

TEST_F(CostBuild, ReferenceAndIntraModeCosts)
{
    ASSERT_EQ(zarn_analyse_init_qp_costs(h, log2_table, 36), 0);
    const int lambda = 16;
    // Middle index 0 costs nothing and 1 costs a single bit for either reference. Index 2 follows
    // Exp-Golomb lengths: 1 bit for reference 0, 3 for reference 1 and 5 for reference 3.
    EXPECT_EQ(zarn_mv_cost_ref_table[36][0][0], 0);
    EXPECT_EQ(zarn_mv_cost_ref_table[36][0][5], 0);
    EXPECT_EQ(zarn_mv_cost_ref_table[36][1][0], lambda);
    EXPECT_EQ(zarn_mv_cost_ref_table[36][1][1], lambda);
    EXPECT_EQ(zarn_mv_cost_ref_table[36][2][0], lambda);
    EXPECT_EQ(zarn_mv_cost_ref_table[36][2][1], 3 * lambda);
    EXPECT_EQ(zarn_mv_cost_ref_table[36][2][3], 5 * lambda);
    const uint16_t *modes = &zarn_intra_mode_cost_table[36 * 32];
    EXPECT_EQ((uintptr_t)zarn_intra_mode_cost_table % 64, 0u);
    for (int i = 0; i < 17; i++)
        EXPECT_EQ(modes[i], i == 8 ? 0 : 3 * lambda) << i;
}

TEST_F(CostBuild, FullPelTablesOfTheExhaustiveSearch)
{
    // The search method has to be set before the build, which decides from it whether to make the
    // full-pel tables.
    h->param.analyse.i_me = ZARN_ME_ESA;
    ASSERT_EQ(zarn_analyse_init_qp_costs(h, log2_table, 30), 0);
    for (int k = 0; k < 4; k++) {
        ASSERT_NE(h->mv_cost_fullpel[30][k], nullptr);
        // Table k holds the costs at quarter-pel phase k: entry j = -1 of table 3 is the vector
        // cost at -1.
        for (int j = -ZARN_MV_COST_FULLPEL_RANGE; j < ZARN_MV_COST_FULLPEL_RANGE; j += 97)
            ASSERT_EQ(h->mv_cost_fullpel[30][k][j], h->mv_cost[30][4 * j + k]);
    }
}

} // namespace
