/*
 * test_analyse_intra.cpp: the intra estimates pick the mode a block was made
 * with: a source equal to one mode's prediction of its neighbours has no
 * distortion under that mode and some under the others.
 */
#include "common/context.h"
#include "common/cpu.h"
#include "encoder/analyse.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace
{

struct IntraFixture {
    zarn_encoder *h = nullptr;
    zarn_analysis_state a;
    std::mt19937 rng{1234};

    explicit IntraFixture(int subme = 5)
    {
        h = (zarn_encoder *)zarn_alloc_aligned(sizeof(zarn_encoder));
        memset((void *)h, 0, sizeof(zarn_encoder));
        uint32_t cpu = zarn_cpu_flags_detect();
        zarn_pixel_kernels_init(cpu, &h->pixel_kernels);
        zarn_intra_kernels_init(cpu, &h->intra_kernels);
        memcpy(h->intra_kernels.intra_chroma, h->intra_kernels.intra_chroma_8x8,
               sizeof(h->intra_kernels.intra_chroma));
        h->param.analyse.i_subme = subme;
        h->param.analyse.intra_partitions = ZARN_ANALYSE_I4x4 | ZARN_ANALYSE_I8x8;
        h->mb.i_subme = subme;
        zarn_select_cost_functions(h);
        h->pixel_kernels.mode_cost_intra3_chroma = h->pixel_kernels.mode_cost_intra3_8x8c;
        h->sps->i_chroma_format_idc = ZARN_CHROMA_420;
        h->sh.i_type = ZARN_SLICE_TYPE_I;
        static const uint8_t chroma_sizes[7] = {ZARN_PART_8x8, ZARN_PART_8x4, ZARN_PART_4x8, ZARN_PART_4x4,
                                                ZARN_PART_4x2, ZARN_PART_2x4, ZARN_PART_2x2};
        memcpy(h->chroma_partition_size, chroma_sizes, 7);
        zarn_mb_context *mb = &h->mb;
        mb->i_chroma_shift_x = mb->i_chroma_shift_y = 1;
        mb->p_src[0] = mb->src_block;
        mb->p_src[1] = mb->src_block + 16 * ZARN_SOURCE_MB_STRIDE;
        mb->p_src[2] = mb->p_src[1] + 8;
        mb->p_rec[0] = mb->rec_block + 2 * ZARN_RECON_STRIDE;
        mb->p_rec[1] = mb->rec_block + 19 * ZARN_RECON_STRIDE;
        mb->p_rec[2] = mb->p_rec[1] + 16;
        /* Every neighbour present; neighbouring blocks predicted DC. */
        mb->i_avail_intra = 15;
        for (int i = 0; i < 4; i++)
            mb->i_avail8[i] = 15;
        for (int i = 0; i < 16; i++)
            mb->i_avail4[i] = 15;
        memset(mb->cache.intra_modes, 2, sizeof(mb->cache.intra_modes));

        memset(&a, 0, sizeof(a));
        a.i_lambda = 1;
        a.b_early_terminate = 1;
        a.i_cost_i16x16 = a.i_cost_i8x8 = a.i_cost_i4x4 = a.i_cost_chroma = ZARN_COST_MAX;
        fill_neighbours();
    }
    ~IntraFixture() { zarn_free_aligned(h); }

    /* Irregular neighbour samples, so that no two modes predict alike. */
    void fill_neighbours()
    {
        std::uniform_int_distribution<int> d(0, ZARN_PIXEL_MAX);
        for (size_t i = 0; i < sizeof(h->mb.rec_block) / sizeof(pixel); i++)
            h->mb.rec_block[i] = (pixel)d(rng);
    }

    /* The source of a block: its prediction under mode, from the current
     * neighbours (the reconstruction block itself is left as it was). */
    template <typename Predict>
    void source_from_prediction(pixel *src, pixel *rec, int w, int hgt, Predict predict)
    {
        pixel saved[sizeof(h->mb.rec_block) / sizeof(pixel)];
        memcpy(saved, h->mb.rec_block, sizeof(saved));
        predict(rec);
        for (int y = 0; y < hgt; y++)
            for (int x = 0; x < w; x++)
                src[y * ZARN_SOURCE_MB_STRIDE + x] = rec[y * ZARN_RECON_STRIDE + x];
        memcpy(h->mb.rec_block, saved, sizeof(saved));
    }
};

const char *k16Names[] = {"V", "H", "DC", "P"};

TEST(IntraAnalysis, Chooses16x16ModeOfSource)
{
    for (int subme : {1, 5})
        for (int mode = 0; mode < 4; mode++) {
            IntraFixture f(subme);
            f.source_from_prediction(f.h->mb.p_src[0], f.h->mb.p_rec[0], 16, 16,
                                     [&](pixel *rec) { f.h->intra_kernels.intra_16x16[mode](rec); });
            zarn_analysis_intra_modes(f.h, &f.a, ZARN_COST_MAX);
            static const int bits[4] = {1, 3, 3, 5};
            EXPECT_EQ(f.a.i_mode_i16x16, mode) << k16Names[mode] << " subme " << subme;
            EXPECT_EQ(f.a.i_cost_i16x16, bits[mode] * f.a.i_lambda) << k16Names[mode];
            for (int other = 0; other < 4; other++) {
                if (other != mode) {
                    EXPECT_GT(f.a.i_cost_i16x16_modes[other], f.a.i_cost_i16x16) << k16Names[other];
                }
            }
        }
}

/* With only some neighbours the candidates are the modes they allow. */
TEST(IntraAnalysis, Restricts16x16ToAvailableNeighbours)
{
    struct Case {
        int avail, mode, expect;
    } cases[] = {
        {ZARN_AVAIL_LEFT, 1 /* H */, 1},
        {ZARN_AVAIL_LEFT, 4 /* DC from the left */, 4},
        {ZARN_AVAIL_TOP, 0 /* V */, 0},
        {ZARN_AVAIL_TOP, 5 /* DC from the top */, 5},
        {0, 6 /* DC 128 */, 6},
        {ZARN_AVAIL_LEFT | ZARN_AVAIL_TOP, 2 /* DC, no plane without the corner */, 2},
    };
    for (const Case &c : cases) {
        IntraFixture f;
        f.h->mb.i_avail_intra = c.avail;
        f.source_from_prediction(f.h->mb.p_src[0], f.h->mb.p_rec[0], 16, 16,
                                 [&](pixel *rec) { f.h->intra_kernels.intra_16x16[c.mode](rec); });
        f.a.i_cost_i16x16_modes[3] = -1; /* plane must not be measured */
        zarn_analysis_intra_modes(f.h, &f.a, ZARN_COST_MAX);
        EXPECT_EQ(f.a.i_mode_i16x16, c.expect) << "availability " << c.avail;
        EXPECT_EQ(f.a.i_cost_i16x16_modes[3], -1);
    }
}

const char *k4Names[] = {"V", "H", "DC", "DDL", "DDR", "VR", "HD", "VL", "HU"};

/* At RD level 0 only V, H and DC and a few modes near the favoured direction
 * are measured; from RD level 1 every available mode. */
TEST(IntraAnalysis, Chooses4x4ModeOfSource)
{
    for (int rd = 0; rd <= 1; rd++)
        for (int idx : {0, 6, 9})
            for (int mode = 0; mode < (rd ? 9 : 3); mode++) {
                IntraFixture f;
                f.a.i_rd_level = rd;
                static const int bx[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
                static const int by[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};
                pixel *src = f.h->mb.p_src[0] + 4 * bx[idx] + 4 * by[idx] * ZARN_SOURCE_MB_STRIDE;
                pixel *rec = f.h->mb.p_rec[0] + 4 * bx[idx] + 4 * by[idx] * ZARN_RECON_STRIDE;
                f.source_from_prediction(src, rec, 4, 4,
                                         [&](pixel *r) { f.h->intra_kernels.intra_4x4[mode](r); });
                int cost;
                int chosen = zarn_analysis_intra4x4_block(f.h, &f.a, idx, &cost);
                EXPECT_EQ(chosen, mode) << k4Names[mode] << " block " << idx;
                /* No distortion; the predicted mode (DC) is 3 lambda cheaper. */
                EXPECT_EQ(cost, mode == 2 ? -3 * f.a.i_lambda : 0) << k4Names[mode];
                /* The chosen prediction is left in the reconstruction. */
                for (int y = 0; y < 4; y++)
                    for (int x = 0; x < 4; x++)
                        ASSERT_EQ(rec[y * ZARN_RECON_STRIDE + x], src[y * ZARN_SOURCE_MB_STRIDE + x]);
            }
}

TEST(IntraAnalysis, Chooses8x8ModeOfSource)
{
    for (int rd = 0; rd <= 1; rd++)
        for (int idx = 0; idx < 4; idx++)
            for (int mode = 0; mode < (rd ? 9 : 3); mode++) {
                IntraFixture f;
                f.a.i_rd_level = rd;
                pixel *src = f.h->mb.p_src[0] + 8 * (idx & 1) + 8 * (idx >> 1) * ZARN_SOURCE_MB_STRIDE;
                pixel *rec = f.h->mb.p_rec[0] + 8 * (idx & 1) + 8 * (idx >> 1) * ZARN_RECON_STRIDE;
                alignas(16) pixel edge[36];
                f.source_from_prediction(src, rec, 8, 8, [&](pixel *r) {
                    f.h->intra_kernels.intra_8x8_edge_filter(r, edge, 15, 7);
                    f.h->intra_kernels.intra_8x8[mode](r, edge);
                });
                int cost;
                int chosen = zarn_analysis_intra8x8_block(f.h, &f.a, idx, edge, &cost);
                EXPECT_EQ(chosen, mode) << k4Names[mode] << " block " << idx;
                EXPECT_EQ(cost, mode == 2 ? -3 * f.a.i_lambda : 0) << k4Names[mode];
                EXPECT_EQ(f.a.i_cost_i8x8_modes[idx][mode], cost + 4 * f.a.i_lambda);
            }
}

/* Right-half blocks in the intra-refresh band avoid the top-right samples. */
TEST(IntraAnalysis, AvoidedTopRightLeavesOutItsModes)
{
    IntraFixture f;
    f.a.b_avoid_topright = 1;
    f.a.i_rd_level = 2; /* every listed mode */
    pixel *src = f.h->mb.p_src[0] + 8;
    pixel *rec = f.h->mb.p_rec[0] + 8;
    alignas(16) pixel edge[36];
    f.source_from_prediction(src, rec, 8, 8, [&](pixel *r) {
        f.h->intra_kernels.intra_8x8_edge_filter(r, edge, 15, 7);
        f.h->intra_kernels.intra_8x8[3 /* DDL */](r, edge);
    });
    for (auto &c : f.a.i_cost_i8x8_modes[1])
        c = 0xffff;
    int cost;
    int chosen = zarn_analysis_intra8x8_block(f.h, &f.a, 1, edge, &cost);
    EXPECT_TRUE(chosen == 1 || chosen == 6 || chosen == 8) << chosen; /* H, HD, HU */
    for (int m : {0, 2, 3, 4, 5, 7})
        EXPECT_EQ(f.a.i_cost_i8x8_modes[1][m], 0xffff) << "mode " << m << " was measured";
}

/* A block with its top but not its top-right neighbour predicts from the last
 * sample above, repeated. */
TEST(IntraAnalysis, MissingTopRightRepeatsLastTopSample)
{
    IntraFixture f;
    const int idx = 7;
    f.h->mb.i_avail4[idx] = ZARN_AVAIL_LEFT | ZARN_AVAIL_TOP | ZARN_AVAIL_TOPLEFT;
    pixel *rec = f.h->mb.p_rec[0] + 12 + 4 * ZARN_RECON_STRIDE;
    int cost;
    zarn_analysis_intra4x4_block(f.h, &f.a, idx, &cost);
    for (int i = 4; i < 8; i++)
        EXPECT_EQ(rec[i - ZARN_RECON_STRIDE], rec[3 - ZARN_RECON_STRIDE]);
}

TEST(IntraAnalysis, ChoosesChromaModeOfSource)
{
    static const char *names[] = {"DC", "H", "V", "P"};
    for (int mode = 0; mode < 4; mode++) {
        IntraFixture f;
        zarn_mb_context *mb = &f.h->mb;
        for (int p = 1; p <= 2; p++)
            f.source_from_prediction(mb->p_src[p], mb->p_rec[p], 8, 8,
                                     [&](pixel *rec) { f.h->intra_kernels.intra_chroma[mode](rec); });
        zarn_analysis_intra_chroma_modes(f.h, &f.a);
        static const int bits[4] = {1, 3, 3, 5};
        EXPECT_EQ(f.a.i_mode_chroma, mode) << names[mode];
        EXPECT_EQ(mb->i_chroma_mode, mode) << names[mode];
        EXPECT_EQ(f.a.i_cost_chroma, bits[mode] * f.a.i_lambda) << names[mode];
        /* Measured once per macroblock. */
        f.a.i_cost_chroma_modes[mode] = -5;
        zarn_analysis_intra_chroma_modes(f.h, &f.a);
        EXPECT_EQ(f.a.i_cost_chroma_modes[mode], -5);
    }
}

/* Without I4x4 and I8x8 in the partitions only 16x16 is estimated; a fast-intra
 * threshold that 16x16 misses ends the analysis there. */
TEST(IntraAnalysis, PartitionsAndFastIntraThreshold)
{
    IntraFixture f;
    f.h->param.analyse.intra_partitions = 0;
    f.source_from_prediction(f.h->mb.p_src[0], f.h->mb.p_rec[0], 16, 16,
                             [&](pixel *rec) { f.h->intra_kernels.intra_16x16[1](rec); });
    zarn_analysis_intra_modes(f.h, &f.a, ZARN_COST_MAX);
    EXPECT_EQ(f.a.i_mode_i16x16, 1);
    EXPECT_EQ(f.a.i_cost_i8x8, ZARN_COST_MAX);
    EXPECT_EQ(f.a.i_cost_i4x4, ZARN_COST_MAX);

    IntraFixture g;
    g.h->sh.i_type = ZARN_SLICE_TYPE_P;
    g.h->param.analyse.inter_partitions = ZARN_ANALYSE_I4x4 | ZARN_ANALYSE_I8x8;
    g.a.b_quick_intra = 1;
    /* Random source: 16x16 costs far more than twice an inter cost of 10. */
    zarn_analysis_intra_modes(g.h, &g.a, 10);
    EXPECT_GT(g.a.i_cost_i16x16, 10);
    EXPECT_EQ(g.a.i_cost_i8x8, ZARN_COST_MAX);
    EXPECT_EQ(g.a.i_cost_i4x4, ZARN_COST_MAX);
}

} // namespace
