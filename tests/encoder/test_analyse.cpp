/*
 * test_analyse.cpp: the analysis driver on small synthetic frames: a
 * translated picture is found as inter 16x16 with its vector, and over a sweep
 * of settings every decision is one the settings allow; the vector limits and
 * the QP state of a macroblock.
 */
#include "common/cpu.h"
#include "encoder/analyse.h"
#include "encoder/ratecontrol.h"
#include "encoder/mb_encode.h"
#include "common/cavlc.h"
#include "common/cqm.h"
#include "tests/common/test_mb_fixture.h"
#include "tests/encoder/test_me_fixture.h"

#include <functional>
#include <random>
#include <string>

namespace
{

/* An encoder context ready for zarn_mb_decide_mode: the macroblock layer's
 * test context plus the comparison, intra and cost tables, a rate-control
 * record at a constant QP, and pictures with real half-pel planes. */
struct AnalyseFixture {
    MbSetup setup;
    std::unique_ptr<MbContext> ctx;
    zarn_encoder *h = nullptr;
    zarn_ratecontrol *rc = nullptr;
    std::vector<std::vector<pixel>> hpel;
    uint8_t chroma_qp[ZARN_QP_MAX + 1];
    int qp = 26;

    explicit AnalyseFixture(const MbSetup &s, std::function<void(zarn_param *)> params = nullptr) : setup(s)
    {
        ctx.reset(new MbContext(s));
        h = ctx->h;
        zarn_param *p = &h->param;
        p->i_csp = ZARN_CSP_I420;
        p->analyse.i_me = ZARN_ME_HEX;
        p->analyse.i_subme = 5;
        p->analyse.i_me_range = 16;
        p->analyse.i_mv_range = 512;
        p->analyse.intra_partitions = 0;
        p->analyse.inter_partitions = ZARN_ANALYSE_P8x8 | ZARN_ANALYSE_P4x4 | ZARN_ANALYSE_B8x8;
        p->analyse.b_8x8dct = 1;
        p->analyse.b_mixed_refs = 1;
        p->analyse.b_chroma_me = 1;
        p->analyse.i_direct = 0;
        p->analyse.b_fast_pskip = 0;
        p->analyse.i_trellis = 0;
        p->analyse.i_nr = 0;
        for (int t = 0; t < 3; t++) {
            p->rc.i_qp_min_type[t] = 0;
            p->rc.i_qp_max_type[t] = ZARN_QP_MAX;
        }
        if (params)
            params(p);
        /* The scratch areas depend on the search method. */
        zarn_mb_thread_free(h, 0);
        EXPECT_EQ(zarn_mb_thread_alloc(h, 0), 0);

        uint32_t cpu = zarn_cpu_flags_detect();
        zarn_pixel_kernels_init(cpu, &h->pixel_kernels);
        zarn_select_cost_functions(h);
        zarn_intra_kernels_init(cpu, &h->intra_kernels);
        if (s.chroma_format == ZARN_CHROMA_422) {
            memcpy(h->intra_kernels.intra_chroma, h->intra_kernels.intra_chroma_8x16,
                   sizeof(h->intra_kernels.intra_chroma));
            h->pixel_kernels.mode_cost_intra3_chroma = h->pixel_kernels.mode_cost_intra3_8x16c;
        } else {
            memcpy(h->intra_kernels.intra_chroma, h->intra_kernels.intra_chroma_8x8,
                   sizeof(h->intra_kernels.intra_chroma));
            h->pixel_kernels.mode_cost_intra3_chroma = h->pixel_kernels.mode_cost_intra3_8x8c;
        }
        h->pps->b_transform_8x8_mode = p->analyse.b_8x8dct;
        for (int q = 0; q <= ZARN_QP_MAX; q++)
            chroma_qp[q] = (uint8_t)ZARN_MIN(q, ZARN_QP_MAX_SPEC);
        h->chroma_qp_map = chroma_qp;
        float *log2 = zarn_analyse_build_log2_table();
        EXPECT_EQ(zarn_analyse_init_qp_costs(h, log2, qp), 0);
        zarn_free_aligned(log2);
        rc = (zarn_ratecontrol *)zarn_alloc_aligned(sizeof(zarn_ratecontrol));
        memset((void *)rc, 0, sizeof(*rc));
        rc->qp_float = (float)qp;
        h->rc = rc;
        h->mb.i_blind_dup_ref = -1; /* no weighted duplicate of reference 0 */
        h->sh.i_num_ref_idx_l0_active = h->i_ref[0];
        h->sh.i_num_ref_idx_l1_active = h->i_ref[1];
        ctx->frame_and_slice_setup();
    }

    ~AnalyseFixture()
    {
        zarn_analyse_free_mv_costs(h);
        zarn_free_aligned(rc);
    }

    /* Fills every plane of a frame from f (luma coordinates; chroma planes
     * sample it too) and builds real half-pel planes for luma (all planes in
     * 4:4:4). */
    void paint(TestFrame &t, const std::function<int(int, int, int)> &f)
    {
        zarn_frame *fr = t.f;
        const int border = setup.interlaced ? 64 : 32;
        for (int p = 0; p < fr->i_plane; p++) {
            const intptr_t stride = fr->i_stride[p];
            const int c444 = setup.chroma_format == ZARN_CHROMA_444;
            const int rows = fr->i_height[p];
            const int b = p == 0 || setup.chroma_format != ZARN_CHROMA_420 ? border : border / 2;
            for (int y = -b; y < rows + b; y++)
                for (int x = -32; x < (int)stride - 32; x++) {
                    int v;
                    if (p == 0 || c444)
                        v = f(p, x, y);
                    else
                        v = f(1 + (x & 1), x >> 1, y); /* interleaved Cb, Cr */
                    fr->plane[p][y * stride + x] = (pixel)zarn_clip3(v, 0, ZARN_PIXEL_MAX);
                }
            if (p == 0)
                build_integral(t);
            if (p == 0 || c444) {
                std::vector<int16_t> tmp(stride + 64);
                for (int k = 1; k < 4; k++) {
                    hpel.emplace_back(t.planes[p].size());
                    fr->hpel_planes[p][k] = hpel.back().data() + (fr->plane[p] - t.planes[p].data());
                }
                const int m = 24;
                h->mc_kernels.halfpel_filter(
                    fr->hpel_planes[p][1] - m * stride - m, fr->hpel_planes[p][2] - m * stride - m,
                    fr->hpel_planes[p][3] - m * stride - m, fr->plane[p] - m * stride - m, stride,
                    fr->i_width[p] + 2 * m, rows + 2 * m, tmp.data() + 8);
            }
        }
    }

    /* Block sums of the luma plane for the exhaustive searches: 8x8 sums at
     * every position, the 4x4 sums (height + 64) rows further on. */
    std::vector<std::vector<uint16_t>> integrals;
    void build_integral(TestFrame &t)
    {
        zarn_frame *fr = t.f;
        const intptr_t stride = fr->i_stride[0];
        const int border = setup.interlaced ? 64 : 32;
        const int rows = fr->i_height[0] + 2 * border;
        integrals.emplace_back((size_t)stride * (2 * rows + 64), 0);
        uint16_t *base = integrals.back().data();
        fr->integral = base + border * stride + 32;
        uint16_t *sum4 = fr->integral + stride * (fr->i_height[0] + 64);
        for (int y = -border; y < fr->i_height[0] + border - 8; y++)
            for (int x = -32; x < (int)stride - 32 - 8; x++) {
                int s8 = 0, s4 = 0;
                for (int j = 0; j < 8; j++)
                    for (int i = 0; i < 8; i++) {
                        int v = fr->plane[0][(y + j) * stride + x + i];
                        s8 += v;
                        if (i < 4 && j < 4)
                            s4 += v;
                    }
                fr->integral[y * stride + x] = (uint16_t)s8;
                sum4[y * stride + x] = (uint16_t)s4;
            }
    }

    /* Decides every macroblock in raster order; check sees each decision. */
    void run(const std::function<void(zarn_encoder *)> &check)
    {
        zarn_mb_context *mb = &h->mb;
        for (int y = 0; y < mb->i_height_in_mbs; y++)
            for (int x = 0; x < mb->i_width_in_mbs; x++) {
                ctx->mark_coded_before(x + y * mb->i_mb_array_stride);
                zarn_mb_load_neighbours(h, x, y);
                zarn_mb_decide_mode(h);
                check(h);
                mb->i_cbp_luma = mb->i_cbp_chroma = 0;
                zarn_mb_store_results(h);
            }
    }
};

/* A separable egg-crate with a slow drift: within a quarter period (6 pixels)
 * of a match every step towards it lowers the distortion, so even the diamond
 * search walks there. */
int pattern(int p, int x, int y)
{
    const double pi = 3.14159265358979;
    const double s = ZARN_PIXEL_MAX / 255.0;
    x += 37 * p;
    y -= 11 * p;
    double v = 128 + 70 * cos(2 * pi * x / 24) * cos(2 * pi * y / 24) + 25 * cos(2 * pi * (x + 2 * y) / 97.0);
    return (int)lround(v * s);
}

/* A picture that is its reference moved by (dx, dy) pixels is inter 16x16
 * everywhere, with that vector on the matching reference. */
TEST(AnalysisDriver, FindsTranslationOfPicture)
{
    for (int refs : {1, 3})
        for (int me = 0; me < 5; me++) {
            MbSetup s;
            s.width = 4;
            s.height = 3;
            s.refs[0] = refs;
            s.frameref = refs;
            AnalyseFixture f(s, [&](zarn_param *p) { p->analyse.i_me = me; });
            const int dx = 2, dy = -2;
            /* The last reference holds the match; the others are unrelated. */
            for (int i = 0; i < refs; i++) {
                if (i == refs - 1)
                    f.paint(*f.ctx->refs[0][i], pattern);
                else
                    f.paint(*f.ctx->refs[0][i],
                            [&](int p, int x, int y) { return pattern(p, 3 * y + i, x - 7 * i); });
            }
            f.paint(*f.ctx->fenc, [&](int p, int x, int y) {
                return p == 0 || s.chroma_format == ZARN_CHROMA_444 ? pattern(p, x + dx, y + dy)
                                                                    : pattern(p, x + dx / 2, y + dy / 2);
            });
            f.h->mb.i_ref_count[0] = refs;
            f.run([&](zarn_encoder *h) {
                SCOPED_TRACE("refs " + std::to_string(refs) + " method " + std::to_string(me) + " mb " +
                             std::to_string(h->mb.i_mb_xy));
                EXPECT_EQ(h->mb.i_type, ZARN_MB_P_L0);
                EXPECT_EQ(h->mb.i_partition, ZARN_PART_MB_16x16);
                const int k = zarn_block_index8[0];
                EXPECT_EQ(h->mb.cache.ref[0][k], refs - 1);
                EXPECT_EQ(h->mb.cache.mv[0][k][0], 4 * dx);
                EXPECT_EQ(h->mb.cache.mv[0][k][1], 4 * dy);
            });
        }
}

/* A B picture that is one of its references moved is predicted from that list
 * with the vector; one that is the average of both is bi-predicted. */
TEST(AnalysisDriver, FindsListOfBPicture)
{
    auto other = [](int p, int x, int y) { return pattern(p, y + 5, x - 3); };
    struct Case {
        int use; /* 0 list 0, 1 list 1, 2 both */
        int type;
        int dx, dy;
    } cases[] = {
        {0, ZARN_MB_B_L0_L0, 2, -2},
        {1, ZARN_MB_B_L1_L1, -2, 2},
        {2, ZARN_MB_B_BI_BI, 0, 0},
    };
    for (const Case &c : cases)
        for (int me : {ZARN_ME_DIA, ZARN_ME_UMH}) {
            MbSetup s;
            s.width = 3;
            s.height = 3;
            s.slice_type = ZARN_SLICE_TYPE_B;
            s.refs[0] = s.refs[1] = 1;
            AnalyseFixture f(s, [&](zarn_param *p) { p->analyse.i_me = me; });
            f.paint(*f.ctx->refs[0][0], pattern);
            f.paint(*f.ctx->refs[1][0], other);
            f.paint(*f.ctx->fenc, [&](int p, int x, int y) {
                const int k = p == 0 ? 1 : 2; /* chroma moves half as far */
                const int mx = x + c.dx / k, my = y + c.dy / k;
                if (c.use == 0)
                    return pattern(p, mx, my);
                if (c.use == 1)
                    return other(p, mx, my);
                return (pattern(p, x, y) + other(p, x, y) + 1) >> 1;
            });
            f.run([&](zarn_encoder *h) {
                SCOPED_TRACE("use " + std::to_string(c.use) + " method " + std::to_string(me) + " mb " +
                             std::to_string(h->mb.i_mb_xy));
                ASSERT_EQ(h->mb.implicit_weight[0][0], 32); /* equidistant references */
                EXPECT_EQ(h->mb.i_type, c.type);
                EXPECT_EQ(h->mb.i_partition, ZARN_PART_MB_16x16);
                const int k = zarn_block_index8[0];
                for (int l = 0; l < 2; l++) {
                    if (c.use != 2 && c.use != l) {
                        EXPECT_EQ(h->mb.cache.ref[l][k], ZARN_REF_UNUSED);
                        continue;
                    }
                    EXPECT_EQ(h->mb.cache.ref[l][k], 0);
                    EXPECT_EQ(h->mb.cache.mv[l][k][0], 4 * c.dx);
                    EXPECT_EQ(h->mb.cache.mv[l][k][1], 4 * c.dy);
                }
            });
        }
}

/* What a decision may contain under the settings. */
void check_legal(zarn_encoder *h)
{
    const zarn_mb_context *mb = &h->mb;
    const zarn_param *p = &h->param;
    const int type = mb->i_type, slice = h->sh.i_type;
    const uint32_t parts =
        slice == ZARN_SLICE_TYPE_I ? p->analyse.intra_partitions : p->analyse.inter_partitions;
    ASSERT_GE(type, 0);
    ASSERT_LT(type, ZARN_MB_TYPE_COUNT);
    EXPECT_NE(type, ZARN_MB_I_PCM); /* never at RD level 0 */
    if (type == ZARN_MB_I4x4)
        EXPECT_TRUE(parts & ZARN_ANALYSE_I4x4);
    if (type == ZARN_MB_I8x8)
        EXPECT_TRUE(parts & ZARN_ANALYSE_I8x8);
    if (slice == ZARN_SLICE_TYPE_I)
        EXPECT_TRUE(zarn_mb_is_intra(type));
    if (slice == ZARN_SLICE_TYPE_P)
        EXPECT_TRUE(zarn_mb_is_intra(type) || type == ZARN_MB_P_L0 || type == ZARN_MB_P_8x8 ||
                    type == ZARN_MB_P_SKIP);
    if (slice == ZARN_SLICE_TYPE_B)
        EXPECT_TRUE(zarn_mb_is_intra(type) || type >= ZARN_MB_B_DIRECT);
    if (zarn_mb_is_intra(type))
        return;

    const int b8 = slice == ZARN_SLICE_TYPE_B ? ZARN_ANALYSE_B8x8 : ZARN_ANALYSE_P8x8;
    if (mb->i_partition != ZARN_PART_MB_16x16 && type != ZARN_MB_B_DIRECT && type != ZARN_MB_B_SKIP)
        EXPECT_TRUE(parts & b8) << "partition " << mb->i_partition;
    if (type == ZARN_MB_P_8x8 || type == ZARN_MB_B_8x8) {
        EXPECT_EQ(mb->i_partition, ZARN_PART_MB_8x8);
        for (int i = 0; i < 4; i++) {
            const int sub = mb->i_sub_partition[i];
            if (type == ZARN_MB_P_8x8) {
                EXPECT_LE(sub, ZARN_SUB_L0_8x8);
                if (sub != ZARN_SUB_L0_8x8)
                    EXPECT_TRUE(parts & ZARN_ANALYSE_P4x4);
            } else {
                EXPECT_TRUE(sub == ZARN_SUB_L0_8x8 || sub == ZARN_SUB_L1_8x8 || sub == ZARN_SUB_BI_8x8 ||
                            (sub == ZARN_SUB_DIRECT_8x8 && p->analyse.i_direct));
            }
        }
    } else if (type != ZARN_MB_B_DIRECT && type != ZARN_MB_B_SKIP) {
        EXPECT_TRUE(mb->i_partition == ZARN_PART_MB_16x16 || mb->i_partition == ZARN_PART_MB_16x8 ||
                    mb->i_partition == ZARN_PART_MB_8x16);
    }
    if (type == ZARN_MB_P_SKIP)
        EXPECT_GE(mb->i_mb_y * 16, p->i_height); /* without fast skip only below the picture */
    if (mb->b_transform_8x8)
        EXPECT_TRUE(p->analyse.b_8x8dct &&
                    (type != ZARN_MB_P_8x8 || mb->i_sub_partition[0] == ZARN_SUB_L0_8x8));

    /* Every 4x4 block: a reference of its list, a vector inside the limits. */
    for (int l = 0; l < 1 + (slice == ZARN_SLICE_TYPE_B); l++)
        for (int i = 0; i < 16; i++) {
            const int k = zarn_block_index8[i];
            const int r = mb->cache.ref[l][k];
            if (r < 0) {
                EXPECT_EQ(slice, ZARN_SLICE_TYPE_B);
                EXPECT_EQ(r, ZARN_REF_UNUSED);
                continue;
            }
            EXPECT_LT(r, mb->i_ref_count[l]);
            if (type == ZARN_MB_P_SKIP || type == ZARN_MB_B_SKIP || type == ZARN_MB_B_DIRECT)
                continue;
            EXPECT_GE(mb->cache.mv[l][k][0], mb->mv_min_spel[0]);
            EXPECT_LE(mb->cache.mv[l][k][0], mb->mv_max_spel[0]);
            EXPECT_GE(mb->cache.mv[l][k][1], mb->mv_min_spel[1]);
            EXPECT_LE(mb->cache.mv[l][k][1], mb->mv_max_spel[1]);
        }
}

struct SweepCase {
    const char *name;
    int slice_type;
    int chroma_format;
    std::function<void(zarn_param *)> params;
};

TEST(AnalysisDriver, DecisionsAreLegal)
{
    const SweepCase cases[] = {
        {"i_16x16", ZARN_SLICE_TYPE_I, ZARN_CHROMA_420, nullptr},
        {"p_defaults", ZARN_SLICE_TYPE_P, ZARN_CHROMA_420, nullptr},
        {"p_dia_subme0", ZARN_SLICE_TYPE_P, ZARN_CHROMA_420,
         [](zarn_param *p) {
             p->analyse.i_me = 0;
             p->analyse.i_subme = 0;
         }},
        {"p_umh_subme2", ZARN_SLICE_TYPE_P, ZARN_CHROMA_420,
         [](zarn_param *p) {
             p->analyse.i_me = 2;
             p->analyse.i_subme = 2;
         }},
        {"p_esa_subme3", ZARN_SLICE_TYPE_P, ZARN_CHROMA_420,
         [](zarn_param *p) {
             p->analyse.i_me = 3;
             p->analyse.i_subme = 3;
         }},
        {"p_tesa_subme4", ZARN_SLICE_TYPE_P, ZARN_CHROMA_420,
         [](zarn_param *p) {
             p->analyse.i_me = 4;
             p->analyse.i_subme = 4;
         }},
        {"p_no_partitions", ZARN_SLICE_TYPE_P, ZARN_CHROMA_420,
         [](zarn_param *p) { p->analyse.inter_partitions = 0; }},
        {"p_8x8_only", ZARN_SLICE_TYPE_P, ZARN_CHROMA_420,
         [](zarn_param *p) { p->analyse.inter_partitions = ZARN_ANALYSE_P8x8; }},
        {"p_single_refs_cavlc", ZARN_SLICE_TYPE_P, ZARN_CHROMA_420,
         [](zarn_param *p) {
             p->analyse.b_mixed_refs = 0;
             p->b_cabac = 0;
         }},
        {"p_no_8x8dct", ZARN_SLICE_TYPE_P, ZARN_CHROMA_420, [](zarn_param *p) { p->analyse.b_8x8dct = 0; }},
        {"b_defaults", ZARN_SLICE_TYPE_B, ZARN_CHROMA_420, nullptr},
        {"b_single_refs_subme1", ZARN_SLICE_TYPE_B, ZARN_CHROMA_420,
         [](zarn_param *p) {
             p->analyse.b_mixed_refs = 0;
             p->analyse.i_subme = 1;
         }},
        {"b_no_partitions", ZARN_SLICE_TYPE_B, ZARN_CHROMA_420,
         [](zarn_param *p) { p->analyse.inter_partitions = 0; }},
#if ZARN_CHROMA_ALL
        {"p_422", ZARN_SLICE_TYPE_P, ZARN_CHROMA_422, nullptr},
        {"p_444", ZARN_SLICE_TYPE_P, ZARN_CHROMA_444, nullptr},
        {"b_444", ZARN_SLICE_TYPE_B, ZARN_CHROMA_444, nullptr},
        {"i_444", ZARN_SLICE_TYPE_I, ZARN_CHROMA_444, nullptr},
#endif
    };
    for (const SweepCase &c : cases) {
        SCOPED_TRACE(c.name);
        MbSetup s;
        s.width = 4;
        s.height = 3;
        s.slice_type = c.slice_type;
        s.chroma_format = c.chroma_format;
        s.refs[0] = 3;
        s.refs[1] = 1;
        AnalyseFixture f(s, c.params);
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> noise(-6, 6);
        /* Smooth content moving differently per reference, with noise. */
        for (int l = 0; l < 2; l++)
            for (size_t i = 0; i < f.ctx->refs[l].size(); i++)
                f.paint(*f.ctx->refs[l][i], [&](int p, int x, int y) {
                    return pattern(p, x + 3 * (int)i - 2 * l, y - (int)i) + noise(rng);
                });
        f.paint(*f.ctx->fenc, [&](int p, int x, int y) { return pattern(p, x + 1, y) + noise(rng); });
        /* The picture ends inside the last macroblock row: that row is below
         * it only when coded as a whole. */
        f.h->param.i_height = 16 * s.height;
        f.run(check_legal);
    }
}

/* A P macroblock entirely below the picture is a skip without any search. */
TEST(AnalysisDriver, MacroblockBelowPictureIsSkip)
{
    MbSetup s;
    s.width = 2;
    s.height = 3;
    AnalyseFixture f(s);
    f.paint(*f.ctx->refs[0][0], pattern);
    f.paint(*f.ctx->fenc, [](int p, int x, int y) { return pattern(p, x + 5, y); });
    f.h->param.i_height = 30; /* the last row lies wholly below */
    f.run([](zarn_encoder *h) {
        if (h->mb.i_mb_y == 2)
            EXPECT_EQ(h->mb.i_type, ZARN_MB_P_SKIP);
        else
            EXPECT_NE(h->mb.i_type, ZARN_MB_P_SKIP);
    });
}

/* With frames coded in parallel, no decision reaches below the rows the
 * references are known to have finished, even when the match lies there. */
TEST(AnalysisDriver, FrameThreadsKeepVectorsAboveUnfinishedRows)
{
    for (int me = 0; me < 5; me++) {
        MbSetup s;
        s.width = 3;
        s.height = 3;
        AnalyseFixture f(s, [&](zarn_param *p) {
            p->analyse.i_me = me;
            p->b_deterministic = 1;
            p->analyse.i_mv_range_thread = 8;
        });
        f.h->i_thread_frames = 2;
        f.ctx->refs[0][0]->f->i_rows_done = f.ctx->refs[0][1]->f->i_rows_done = 10000;
        f.paint(*f.ctx->refs[0][0], pattern);
        f.paint(*f.ctx->refs[0][1], pattern);
        f.paint(*f.ctx->fenc, [](int p, int x, int y) { return pattern(p, x, y + 12); });
        f.run([&](zarn_encoder *h) {
            SCOPED_TRACE("method " + std::to_string(me) + " mb " + std::to_string(h->mb.i_mb_xy));
            EXPECT_EQ(h->mb.mv_max_spel[1], 4 * 8);
            check_legal(h);
            if (zarn_mb_is_intra(h->mb.i_type))
                return;
            for (int i = 0; i < 16; i++)
                EXPECT_LE(h->mb.cache.mv[0][zarn_block_index8[i]][1], 4 * 8);
        });
    }
}

/* ---- Vector limits -------------------------------------------------------------------- */

struct LimitsFixture {
    MbSetup s;
    std::unique_ptr<MbContext> ctx;
    zarn_encoder *h;
    LimitsFixture(int width, int height, int mv_range)
    {
        s.width = width;
        s.height = height;
        ctx.reset(new MbContext(s));
        h = ctx->h;
        h->param.analyse.i_mv_range = mv_range;
        h->sh.i_first_mb = 0;
    }
    void at(int x, int y)
    {
        h->mb.i_mb_x = x;
        h->mb.i_mb_y = y;
        h->mb.i_mb_xy = x + y * h->mb.i_mb_array_stride;
        zarn_analysis_vector_limits(h);
    }
};

TEST(VectorLimits, PictureEdgesAndCodedRange)
{
    LimitsFixture f(8, 6, 512);
    zarn_mb_context *mb = &f.h->mb;
    f.at(0, 0);
    EXPECT_EQ(mb->mv_min[0], -96);
    EXPECT_EQ(mb->mv_fullpel_limits[0][0], -24 + 6);
    EXPECT_EQ(mb->mv_max[0], 4 * (16 * 7 + 24));
    EXPECT_EQ(mb->mv_min[1], -96);
    EXPECT_EQ(mb->mv_max_spel[1], 4 * (16 * 5 + 24));
    EXPECT_EQ(mb->mv_fullpel_limits[1][1], (4 * (16 * 5 + 24) >> 2) - 6);
    f.at(7, 0);
    EXPECT_EQ(mb->mv_max[0], 96);
    EXPECT_EQ(mb->mv_fullpel_limits[1][0], 24 - 6);

    /* The coded range: up to -R upwards, R - 1 downwards. */
    LimitsFixture g(200, 200, 64);
    g.at(0, 100);
    g.at(100, 100);
    EXPECT_EQ(g.h->mb.mv_min_spel[1], -256);
    EXPECT_EQ(g.h->mb.mv_max_spel[1], 255);
    EXPECT_EQ(g.h->mb.mv_min_spel[0], -256);
    EXPECT_EQ(g.h->mb.mv_max_spel[0], 255);
}

/* With frame threads the downward reach is what every reference has
 * reconstructed beyond this row. */
TEST(VectorLimits, FrameThreadsLimitDownwardVectors)
{
    for (int deterministic = 0; deterministic <= 1; deterministic++) {
        LimitsFixture f(4, 10, 512);
        zarn_encoder *h = f.h;
        h->i_thread_frames = 2;
        h->param.b_deterministic = deterministic;
        h->param.analyse.i_mv_range_thread = 24;
        const int y = 3, p = 16 * y;
        h->ref_list[0][0]->i_rows_done = p + 24;
        h->ref_list[0][1]->i_rows_done = p + 100;
        f.at(0, y);
        EXPECT_EQ(h->mb.mv_max_spel[1], 4 * 24);
        EXPECT_EQ(h->mb.mv_fullpel_limits[1][1], 24 - 6);
        /* Further progress widens the reach, unless results must not depend on
         * thread timing. */
        h->ref_list[0][0]->i_rows_done = p + 60;
        f.at(0, y);
        EXPECT_EQ(h->mb.mv_max_spel[1], 4 * (deterministic ? 24 : 60));
        /* The vertical part is computed at the first macroblock of the row. */
        h->ref_list[0][0]->i_rows_done = p + 80;
        f.at(1, y);
        EXPECT_EQ(h->mb.mv_max_spel[1], 4 * (deterministic ? 24 : 60));
    }
}

TEST(VectorLimits, InterlacedKeepsThreeKindsOfRows)
{
    MbSetup s;
    s.width = 3;
    s.height = 8;
    s.interlaced = 1;
    MbContext ctx(s);
    zarn_encoder *h = ctx.h;
    h->param.analyse.i_mv_range = 512;
    h->i_thread_frames = 2;
    h->param.b_deterministic = 1;
    h->param.analyse.i_mv_range_thread = 24;
    for (int i = 0; i < h->i_ref[0]; i++)
        h->ref_list[0][i]->i_rows_done = 1000;
    zarn_mb_context *mb = &h->mb;
    mb->i_mb_x = 0;
    mb->i_mb_y = 2;
    mb->b_field_mb = 0;
    zarn_analysis_vector_limits(h);
    /* Interlaced coding halves the thread reach. */
    EXPECT_EQ(mb->mv_max_spel[1], 4 * 12);
    EXPECT_EQ(mb->mv_min[1], 4 * (-16 * 2 - 24));
    /* The bottom macroblock of the pair and a field pair use their own rows. */
    mb->i_mb_y = 3;
    zarn_analysis_vector_limits(h);
    EXPECT_EQ(mb->mv_min[1], 4 * (-16 * 3 - 24));
    mb->b_field_mb = 1;
    zarn_analysis_vector_limits(h);
    EXPECT_EQ(mb->mv_min[1], 4 * (-16 * 1 - 24));
    EXPECT_EQ(mb->mv_max[1], 4 * (16 * (4 - 1 - 1) + 24));
}

/* Weighted copies: none without weights, rows never weighted twice. */
TEST(VectorLimits, WeightedPlanesExtendOnlyForward)
{
    MbSetup s;
    s.width = 2;
    s.height = 4;
    s.refs[0] = 1;
    MbContext ctx(s);
    zarn_encoder *h = ctx.h;
    zarn_weighted_planes_extend(h, 32);
    EXPECT_EQ(h->fenc->i_rows_weighted, 0);

    /* An offset-only weight on reference 0. */
    zarn_weight *w = &h->sh.weight[0][0];
    w->i_denom = 0;
    w->i_scale = 1;
    w->i_offset = 3;
    h->mc_kernels.weight_prepare(h, w);
    const zarn_frame *ref = h->ref_list[0][0];
    /* The weighting kernels may write a few samples past the end of a row. */
    std::vector<pixel> weighted(ctx.refs[0][0]->planes[0].size() + 64, 0);
    h->fenc->weighted_luma[0] = weighted.data() + (ref->plane[0] - ctx.refs[0][0]->planes[0].data());
    for (size_t i = 0; i < ctx.refs[0][0]->planes[0].size(); i++)
        ctx.refs[0][0]->planes[0][i] = (pixel)(i % 200);
    ctx.refs[0][0]->f->hpel_planes[0][0] = ctx.refs[0][0]->f->plane[0];

    zarn_weighted_planes_extend(h, 16);
    const int first = h->fenc->i_rows_weighted;
    EXPECT_EQ(first, 16 + 16 + 32);
    const intptr_t stride = ref->i_stride[0];
    EXPECT_EQ(h->fenc->weighted_luma[0][5 * stride + 7],
              ref->plane[0][5 * stride + 7] + (3 << (ZARN_BIT_DEPTH - 8)));
    zarn_weighted_planes_extend(h, 16);
    EXPECT_EQ(h->fenc->i_rows_weighted, first);
    zarn_weighted_planes_extend(h, 0); /* an earlier row: nothing to undo */
    EXPECT_EQ(h->fenc->i_rows_weighted, first);
    zarn_weighted_planes_extend(h, 1000);
    EXPECT_EQ(h->fenc->i_rows_weighted, ref->i_height[0] + 64);
}

/* ---- QP state ------------------------------------------------------------------------- */

TEST(AnalysisQp, LambdasChromaQpAndHighQpNoiseReduction)
{
    MbSetup s;
    MbContext ctx(s);
    zarn_encoder *h = ctx.h;
    uint8_t map[ZARN_QP_MAX + 1];
    for (int q = 0; q <= ZARN_QP_MAX; q++)
        map[q] = (uint8_t)ZARN_MIN(q, ZARN_QP_MAX_SPEC) - (q > 30);
    h->chroma_qp_map = map;
    ucoef offsets[18][4][64] = {};
    h->denoise_offsets_high_qp = offsets;
    zarn_analysis_state a;
    memset(&a, 0, sizeof(a));

    zarn_analysis_set_qp(h, &a, 26);
    EXPECT_EQ(a.i_lambda, zarn_lambda_table[26]);
    EXPECT_EQ(a.i_lambda2, zarn_lambda2_table[26]);
    EXPECT_EQ(a.i_qp, 26);
    EXPECT_EQ(h->mb.i_qp, 26);
    EXPECT_EQ(h->mb.i_chroma_qp, 26);
    EXPECT_EQ(h->mb.b_noise_reduction, 0);
    EXPECT_EQ(h->mb.i_chroma_lambda_scale, 256);
    EXPECT_EQ(h->mb.i_psy_rd_lambda, a.i_lambda);

    /* Above the coded range: lambdas of the QP asked for, coded at the top QP
     * with the noise reduction that stands in for the difference. */
    const int top = ZARN_QP_MAX_SPEC;
    zarn_analysis_set_qp(h, &a, top + 3);
    EXPECT_EQ(a.i_lambda, zarn_lambda_table[top + 3]);
    EXPECT_EQ(a.i_qp, top);
    EXPECT_EQ(h->mb.i_qp, top);
    EXPECT_EQ(h->mb.b_noise_reduction, 1);
    EXPECT_EQ(h->denoise_offsets, offsets[2]);

    h->param.analyse.b_psy = 1;
    zarn_analysis_set_qp(h, &a, 40);
    EXPECT_EQ(h->mb.i_chroma_lambda_scale, zarn_chroma_lambda2_offset_table[40 - 39 + 12]);
}

/* ---- RD choice between inter and the intra candidates ------------------------------- */

/* What RD costs need beyond the analysis fixture: the transform, quantiser
 * and entropy-size tables, and the slice's context states to price from. */
struct RdTables {
    zarn_encoder *h;
    bool ok;
    RdTables(zarn_encoder *enc, int slice_type, int qp) : h(enc)
    {
        uint32_t cpu = zarn_cpu_flags_detect();
        zarn_dct_kernels_init(cpu, &h->dct_kernels);
        zarn_zigzag_kernels_init(cpu, &h->zigzag_frame_kernels, &h->zigzag_field_kernels);
        h->zigzag_kernels = h->zigzag_frame_kernels;
        zarn_quant_kernels_init(cpu, &h->quant_kernels, h->param.i_cqm == ZARN_CQM_FLAT);
        h->quant_kernels.last_nonzero[ZARN_CAT_CHROMA_DC] = h->quant_kernels.last_nonzero4;
        zarn_bitstream_kernels_init(cpu, &h->bitstream_kernels);
        zarn_cabac_build_context_table(h);
        zarn_cavlc_build_tables();
        zarn_rd_size_tables_build();
        h->pps->i_cqm = ZARN_CQM_FLAT;
        for (int i = 0; i < 8; i++)
            h->pps->scaling_list[i] = zarn_cqm_flat16;
        ok = zarn_cqm_build_tables(h) == 0;
        h->denoise_offsets = h->denoise_offsets_storage;
        h->denoise_sums = h->denoise_sums_storage[0];
        h->denoise_counts = h->denoise_counts_storage[0];
        zarn_cabac_load_contexts(h, &h->cabac, slice_type, zarn_clip3(qp - ZARN_QP_BD_OFFSET, 0, 51), 0);
        h->mb.i_prev_qp = qp;
        h->mb.i_prev_dqp = 0;
    }
    ~RdTables() { zarn_cqm_free_tables(h); }
};

/* With early termination off every intra candidate is priced by RD, which
 * sets the macroblock type to each in turn; a picture that is an exact copy
 * of a moved reference must still come out inter, the intra types replacing
 * the inter decision only when they cost less. */
TEST(AnalysisRdChoice, MeasuredIntraCandidatesDoNotReplaceCheaperInter)
{
    struct Case {
        const char *name;
        int slice_type;
        int subme;
        int cabac;
    } cases[] = {
        {"p_rd_all_cabac", ZARN_SLICE_TYPE_P, 11, 1},
        {"p_rd_all_cavlc", ZARN_SLICE_TYPE_P, 11, 0},
        {"b_rd_all_cabac", ZARN_SLICE_TYPE_B, 11, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MbSetup s;
        s.width = 3;
        s.height = 3;
        s.slice_type = c.slice_type;
        s.cabac = c.cabac;
        s.refs[0] = s.refs[1] = 1;
        AnalyseFixture f(s, [&](zarn_param *p) {
            p->analyse.i_subme = c.subme;
            p->analyse.intra_partitions = ZARN_ANALYSE_I4x4 | ZARN_ANALYSE_I8x8;
        });
        RdTables rd(f.h, c.slice_type, f.qp);
        ASSERT_TRUE(rd.ok);
        f.h->sh.i_disable_deblocking_filter_idc = 1;
        const int dx = 2, dy = -2;
        f.paint(*f.ctx->refs[0][0], pattern);
        if (c.slice_type == ZARN_SLICE_TYPE_B)
            f.paint(*f.ctx->refs[1][0], [](int p, int x, int y) { return pattern(p, y + 5, x - 3); });
        f.paint(*f.ctx->fenc, [&](int p, int x, int y) {
            const int k = p == 0 ? 1 : 2; /* chroma moves half as far */
            return pattern(p, x + dx / k, y + dy / k);
        });
        int inter = 0;
        f.run([&](zarn_encoder *h) {
            SCOPED_TRACE("mb " + std::to_string(h->mb.i_mb_xy));
            EXPECT_FALSE(zarn_mb_is_intra(h->mb.i_type)) << "type " << h->mb.i_type;
            inter += !zarn_mb_is_skip(h->mb.i_type);
        });
        EXPECT_GT(inter, 0); /* the intra candidates were measured somewhere */
    }
}

} // namespace
