/*
 * Streams of hand-decided macroblocks, coded by the macroblock encoder and the
 * CABAC and CAVLC writers and decoded by libavcodec: every decoded picture must
 * equal the encoder's reconstruction, in every chroma format the build has and
 * at its bit depth.
 */
#include "tests/encoder/test_mb_encode_harness.h"
#include "encoder/mb_encode_internal.h"

using namespace mbtest;

namespace {

/* Content with flat, smooth, textured and noisy macroblocks, shifted by
 * (dx, dy) from picture to picture so that motion vectors find it. */
SourceFn content(uint32_t seed, int dx, int dy, int noise)
{
    return [=](int p, int x, int y) {
        int sx = p ? 2 : 1;
        int X = x * sx + dx, Y = y * (p ? 2 : 1) + dy;
        int mbx = (X / 16) & 3, mby = (Y / 16) & 3;
        int kind = (mbx + 3 * mby + (int)seed) % 4;
        int max = ZARN_PIXEL_MAX;
        int v;
        switch (kind) {
        case 0:
            v = max / 3 + 7 * p;
            break;
        case 1:
            v = (X * 5 + Y * 3 + 40 * p) * max / 512;
            break;
        case 2:
            v = ((X / 2 + Y / 3) & 1 ? max * 3 / 4 : max / 5) + ((X * 7) % 11) * (max / 255);
            break;
        default: {
            uint32_t r = (uint32_t)X * 73856093u ^ (uint32_t)Y * 19349663u ^ (uint32_t)p * 83492791u ^ seed;
            r ^= r >> 13;
            r *= 0x5bd1e995;
            r ^= r >> 15;
            v = (int)(r % (uint32_t)(max + 1));
            break;
        }
        }
        if (noise) {
            uint32_t r = (uint32_t)(x * 2654435761u) ^ (uint32_t)(y * 40503u) ^ (uint32_t)(p * 977u) ^ (seed * 31u);
            r ^= r >> 16;
            v += (int)(r % (uint32_t)(2 * noise + 1)) - noise;
        }
        return v;
    };
}

/* A random intra type the configuration allows; I_PCM now and then. */
int random_intra_type(std::mt19937 &rng, const StreamConfig &cfg)
{
    int r = rng() % 16;
    if (r == 0)
        return ZARN_MB_I_PCM;
    if (r < 6)
        return ZARN_MB_I16x16;
    if (r < 11 && cfg.transform_8x8)
        return ZARN_MB_I8x8;
    return ZARN_MB_I4x4;
}

DecideFn intra_decisions(std::mt19937 &rng, const StreamConfig &cfg)
{
    return [&rng, cfg](zarn_encoder *h, int, int) { decide_intra(h, rng, random_intra_type(rng, cfg)); };
}

/* A random vector component in quarter samples within the macroblock's limits. */
int random_mv(std::mt19937 &rng, int lo, int hi)
{
    int v = (int)(rng() % 81) - 40;
    return zarn_clip3(v, lo, hi);
}

DecideFn inter_decisions(std::mt19937 &rng, const StreamConfig &cfg)
{
    return [&rng, cfg](zarn_encoder *h, int, int) {
        zarn_mb_context *mb = &h->mb;
        auto mvx = [&] { return random_mv(rng, mb->mv_min[0], mb->mv_max[0]); };
        auto mvy = [&] { return random_mv(rng, mb->mv_min[1], mb->mv_max[1]); };
        /* Field macroblocks of MBAFF see two fields per frame. */
        auto ref = [&] { return (int)(rng() % (uint32_t)mb->i_ref_count[0]); };
        int r = rng() % 20;
        mb->i_partition = ZARN_PART_MB_16x16;
        if (r < 3 && !cfg.lossless) {
            mb->i_type = ZARN_MB_P_SKIP;
            set_l0(h, 0, 0, 4, 4, 0, mb->cache.pskip_mv[0], mb->cache.pskip_mv[1]);
            return;
        }
        if (r < 5) {
            /* The skip test decides, and its prediction is kept when it passes. */
            if (zarn_mb_skip_check(h, 0)) {
                mb->i_type = ZARN_MB_P_SKIP;
                set_l0(h, 0, 0, 4, 4, 0, mb->cache.pskip_mv[0], mb->cache.pskip_mv[1]);
                return;
            }
            r = 5;
        }
        if (r < 6) {
            /* 16x16 at the skip vector: without residual it leaves as a skip. */
            mb->i_type = ZARN_MB_P_L0;
            set_l0(h, 0, 0, 4, 4, 0, mb->cache.pskip_mv[0], mb->cache.pskip_mv[1]);
        } else if (r < 10) {
            mb->i_type = ZARN_MB_P_L0;
            set_l0(h, 0, 0, 4, 4, ref(), mvx(), mvy());
        } else if (r < 12) {
            mb->i_type = ZARN_MB_P_L0;
            mb->i_partition = ZARN_PART_MB_16x8;
            set_l0(h, 0, 0, 4, 2, ref(), mvx(), mvy());
            set_l0(h, 0, 2, 4, 2, ref(), mvx(), mvy());
        } else if (r < 14) {
            mb->i_type = ZARN_MB_P_L0;
            mb->i_partition = ZARN_PART_MB_8x16;
            set_l0(h, 0, 0, 2, 4, ref(), mvx(), mvy());
            set_l0(h, 2, 0, 2, 4, ref(), mvx(), mvy());
        } else if (r < 17) {
            mb->i_type = ZARN_MB_P_8x8;
            mb->i_partition = ZARN_PART_MB_8x8;
            for (int i8 = 0; i8 < 4; i8++) {
                int s = rng() % 4;
                int x = 2 * (i8 & 1), y = 2 * (i8 >> 1);
                int rf = ref(); /* one reference per 8x8 block */
                mb->i_sub_partition[i8] = (uint8_t)s;
                switch (s) {
                case ZARN_SUB_L0_8x8:
                    set_l0(h, x, y, 2, 2, rf, mvx(), mvy());
                    break;
                case ZARN_SUB_L0_8x4:
                    set_l0(h, x, y, 2, 1, rf, mvx(), mvy());
                    set_l0(h, x, y + 1, 2, 1, rf, mvx(), mvy());
                    break;
                case ZARN_SUB_L0_4x8:
                    set_l0(h, x, y, 1, 2, rf, mvx(), mvy());
                    set_l0(h, x + 1, y, 1, 2, rf, mvx(), mvy());
                    break;
                default:
                    for (int k = 0; k < 4; k++)
                        set_l0(h, x + (k & 1), y + (k >> 1), 1, 1, rf, mvx(), mvy());
                    break;
                }
            }
        } else {
            decide_intra(h, rng, random_intra_type(rng, cfg));
            return;
        }
        int all_8x8 = mb->i_type != ZARN_MB_P_8x8;
        if (!all_8x8) {
            all_8x8 = 1;
            for (int i8 = 0; i8 < 4; i8++)
                all_8x8 &= mb->i_sub_partition[i8] == ZARN_SUB_L0_8x8;
        }
        mb->b_transform_8x8 = cfg.transform_8x8 && all_8x8 && (rng() & 1);
    };
}

/* B decisions: skip, direct, the 16x16, 16x8 and 8x16 types with every list
 * use, B_8x8 with direct and 8x8 sub-blocks, and intra. */
DecideFn b_decisions(std::mt19937 &rng, const StreamConfig &cfg)
{
    return [&rng, cfg](zarn_encoder *h, int, int) {
        zarn_mb_context *mb = &h->mb;
        auto mvx = [&] { return random_mv(rng, mb->mv_min[0], mb->mv_max[0]); };
        auto mvy = [&] { return random_mv(rng, mb->mv_min[1], mb->mv_max[1]); };
        /* One partition with list use u (0 list 0, 1 list 1, 2 both). */
        auto partition = [&](int x, int y, int w, int hh, int u) {
            set_motion(h, 0, x, y, w, hh, u == 1 ? -1 : 0, mvx(), mvy());
            set_motion(h, 1, x, y, w, hh, u == 0 ? -1 : 0, mvx(), mvy());
        };
        int direct = zarn_mb_mvpred_direct(h, NULL);
        int r = rng() % 20;
        mb->i_partition = ZARN_PART_MB_16x16;
        mb->b_transform_8x8 = 0;
        if (r < 6 && direct) {
            mb->i_type = r < 2 ? ZARN_MB_B_SKIP : ZARN_MB_B_DIRECT;
            mb->i_partition = mb->cache.direct_partition;
            if (r == 2) {
                /* The skip test on the direct prediction. */
                zarn_mb_predict_inter(h);
                if (zarn_mb_skip_check(h, 1))
                    mb->i_type = ZARN_MB_B_SKIP;
                else
                    mb->b_skip_mc = 1;
            }
        } else if (r < 11) {
            int u = rng() % 3;
            mb->i_type = ZARN_MB_B_L0_L0 + 4 * u;
            partition(0, 0, 4, 4, u);
        } else if (r < 15) {
            int a = rng() % 3, b = rng() % 3;
            mb->i_type = ZARN_MB_B_L0_L0 + 3 * a + b;
            if (rng() & 1) {
                mb->i_partition = ZARN_PART_MB_16x8;
                partition(0, 0, 4, 2, a);
                partition(0, 2, 4, 2, b);
            } else {
                mb->i_partition = ZARN_PART_MB_8x16;
                partition(0, 0, 2, 4, a);
                partition(2, 0, 2, 4, b);
            }
        } else if (r < 18) {
            mb->i_type = ZARN_MB_B_8x8;
            mb->i_partition = ZARN_PART_MB_8x8;
            for (int i8 = 0; i8 < 4; i8++) {
                int k = rng() % 4;
                if (k == 3 && !direct)
                    k = 0;
                static const uint8_t codes[4] = {ZARN_SUB_L0_8x8, ZARN_SUB_L1_8x8, ZARN_SUB_BI_8x8, ZARN_SUB_DIRECT_8x8};
                mb->i_sub_partition[i8] = codes[k];
                if (k < 3)
                    partition(2 * (i8 & 1), 2 * (i8 >> 1), 2, 2, k);
            }
        } else {
            decide_intra(h, rng, random_intra_type(rng, cfg));
            return;
        }
        if (!zarn_mb_is_skip(mb->i_type))
            mb->b_transform_8x8 = cfg.transform_8x8 && (rng() & 1);
    };
}

struct StreamCase {
    int chroma_format;
    int cabac;
    int qp;
    int transform_8x8;
};

std::string case_name(const ::testing::TestParamInfo<StreamCase> &info)
{
    const char *formats[] = {"400", "420", "422", "444"};
    const StreamCase &c = info.param;
    return std::string(formats[c.chroma_format]) + (c.cabac ? "_cabac" : "_cavlc") + "_qp" + std::to_string(c.qp) +
           (c.transform_8x8 ? "_8x8" : "");
}

class MbEncodeStream : public ::testing::TestWithParam<StreamCase> {
protected:
    StreamConfig config() const
    {
        StreamConfig cfg;
        cfg.chroma_format = GetParam().chroma_format;
        cfg.cabac = GetParam().cabac;
        cfg.qp = GetParam().qp + ZARN_QP_BD_OFFSET;
        cfg.transform_8x8 = GetParam().transform_8x8;
        return cfg;
    }
    void SetUp() override { av_log_set_level(getenv("ZARN_TEST_AVLOG") ? AV_LOG_DEBUG : AV_LOG_QUIET); }
};

} // namespace

TEST_P(MbEncodeStream, IntraAndInterPicturesDecodeToTheReconstruction)
{
    StreamConfig cfg = config();
    cfg.width_mbs = 5;
    cfg.height_mbs = 4;
    Stream s(cfg);
    ASSERT_TRUE(s.ok);
    std::mt19937 rng(1234 + cfg.qp);
    s.code_picture(content(1, 0, 0, 0), intra_decisions(rng, cfg), ZARN_SLICE_TYPE_I);
    s.code_picture(content(1, 3, 1, 2), inter_decisions(rng, cfg), ZARN_SLICE_TYPE_P);
    s.code_picture(content(1, 5, 3, 6), inter_decisions(rng, cfg), ZARN_SLICE_TYPE_P);
    s.code_picture(content(2, 0, 0, 3), intra_decisions(rng, cfg), ZARN_SLICE_TYPE_I);
    ASSERT_EQ(s.decode_and_compare(), "");
}

TEST_P(MbEncodeStream, BPicturesWithSpatialAndTemporalDirect)
{
    StreamConfig cfg = config();
    Stream s(cfg);
    ASSERT_TRUE(s.ok);
    std::mt19937 rng(4321 + cfg.qp);
    s.code_picture(content(7, 0, 0, 0), intra_decisions(rng, cfg), ZARN_SLICE_TYPE_I, 0);
    s.code_picture(content(7, 4, 2, 2), inter_decisions(rng, cfg), ZARN_SLICE_TYPE_P, 2);
    s.code_picture(content(7, 2, 1, 2), b_decisions(rng, cfg), ZARN_SLICE_TYPE_B, 1, 1);
    s.code_picture(content(7, 8, 3, 2), inter_decisions(rng, cfg), ZARN_SLICE_TYPE_P, 4);
    s.code_picture(content(7, 6, 3, 2), b_decisions(rng, cfg), ZARN_SLICE_TYPE_B, 3, 0);
    ASSERT_EQ(s.decode_and_compare(), "");
}

TEST_P(MbEncodeStream, LosslessReconstructsTheSource)
{
    StreamConfig cfg = config();
    cfg.qp = 0;
    cfg.lossless = 1;
    Stream s(cfg);
    ASSERT_TRUE(s.ok);
    std::mt19937 rng(99);
    s.code_picture(content(3, 0, 0, 5), intra_decisions(rng, cfg), ZARN_SLICE_TYPE_I);
    s.code_picture(content(3, 2, 1, 5), inter_decisions(rng, cfg), ZARN_SLICE_TYPE_P);
    ASSERT_EQ(s.decode_and_compare(), "");
    for (size_t n = 0; n < s.recon.size(); n++)
        EXPECT_EQ(s.recon_equals_source(n), "") << "picture " << n;
}

TEST_P(MbEncodeStream, CustomQuantMatrices)
{
    StreamConfig cfg = config();
    cfg.custom_cqm = 1;
    cfg.chroma_qp_offset = 3;
    Stream s(cfg);
    ASSERT_TRUE(s.ok);
    std::mt19937 rng(5);
    s.code_picture(content(4, 0, 0, 2), intra_decisions(rng, cfg), ZARN_SLICE_TYPE_I);
    s.code_picture(content(4, 1, 2, 4), inter_decisions(rng, cfg), ZARN_SLICE_TYPE_P);
    ASSERT_EQ(s.decode_and_compare(), "");
}

TEST_P(MbEncodeStream, MbaffPairsOfBothKinds)
{
    StreamConfig cfg = config();
    cfg.mbaff = 1;
    cfg.width_mbs = 4;
    cfg.height_mbs = 4;
    Stream s(cfg);
    ASSERT_TRUE(s.ok);
    std::mt19937 rng(77);
    s.pair_field = [](int x, int y) { return (x + y) % 3 != 0; };
    s.code_picture(content(5, 0, 0, 3), intra_decisions(rng, cfg), ZARN_SLICE_TYPE_I);
    s.pair_field = [](int x, int y) { return (x * 3 + y) % 2; };
    s.code_picture(content(6, 0, 0, 0), intra_decisions(rng, cfg), ZARN_SLICE_TYPE_I);
    ASSERT_EQ(s.decode_and_compare(), "");
}

TEST_P(MbEncodeStream, SeveralReferences)
{
    StreamConfig cfg = config();
    cfg.refs = 3;
    Stream s(cfg);
    ASSERT_TRUE(s.ok);
    std::mt19937 rng(57);
    s.code_picture(content(9, 0, 0, 0), intra_decisions(rng, cfg), ZARN_SLICE_TYPE_I);
    for (int k = 1; k <= 4; k++)
        s.code_picture(content(9, 2 * k, k, 3), inter_decisions(rng, cfg), ZARN_SLICE_TYPE_P);
    ASSERT_EQ(s.decode_and_compare(), "");
}

TEST_P(MbEncodeStream, MbaffInterPairs)
{
    StreamConfig cfg = config();
    cfg.mbaff = 1;
    cfg.refs = 2;
    cfg.width_mbs = 4;
    cfg.height_mbs = 4;
    Stream s(cfg);
    ASSERT_TRUE(s.ok);
    std::mt19937 rng(31);
    s.pair_field = [](int x, int y) { return (x + 2 * y) % 3 == 1; };
    s.code_picture(content(8, 0, 0, 2), intra_decisions(rng, cfg), ZARN_SLICE_TYPE_I);
    s.pair_field = [&rng](int, int) { return (int)(rng() & 1); };
    s.code_picture(content(8, 2, 2, 3), inter_decisions(rng, cfg), ZARN_SLICE_TYPE_P);
    s.code_picture(content(8, 3, 4, 3), inter_decisions(rng, cfg), ZARN_SLICE_TYPE_P);
    ASSERT_EQ(s.decode_and_compare(), "");
}

/* Every macroblock at its own QP, jumps of any size included: the QP delta is
 * coded modulo the QP range. */
DecideFn with_random_qp(std::mt19937 &rng, DecideFn decide)
{
    return [&rng, decide](zarn_encoder *h, int x, int y) {
        h->mb.i_qp = (int)(rng() % (ZARN_QP_MAX_SPEC + 1));
        h->mb.i_chroma_qp = h->chroma_qp_map[h->mb.i_qp];
        decide(h, x, y);
    };
}

TEST_P(MbEncodeStream, QpChangesEveryMacroblock)
{
    StreamConfig cfg = config();
    Stream s(cfg);
    ASSERT_TRUE(s.ok);
    std::mt19937 rng(11);
    s.code_picture(content(10, 0, 0, 4), with_random_qp(rng, intra_decisions(rng, cfg)), ZARN_SLICE_TYPE_I);
    s.code_picture(content(10, 1, 1, 4), with_random_qp(rng, inter_decisions(rng, cfg)), ZARN_SLICE_TYPE_P);
    ASSERT_EQ(s.decode_and_compare(), "");
}

static std::vector<StreamCase> stream_cases()
{
    std::vector<StreamCase> v;
    std::vector<int> formats = {ZARN_CHROMA_420};
#if ZARN_CHROMA_ALL
    formats.push_back(ZARN_CHROMA_422);
    formats.push_back(ZARN_CHROMA_444);
#endif
    for (int f : formats)
        for (int cabac = 0; cabac < 2; cabac++) {
            v.push_back({f, cabac, 26, 1});
            v.push_back({f, cabac, 8, 0});
            v.push_back({f, cabac, 44, 1});
        }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Formats, MbEncodeStream, ::testing::ValuesIn(stream_cases()), case_name);

#if ZARN_BIT_DEPTH == 8
/* A bright flat macroblock predicted from nothing at QP 0 has a luma DC level
 * beyond what CAVLC can code below the High profiles: the macroblock is coded
 * again at higher QPs until it fits, and the High profile codes it as it is. */
TEST(MbEncodeCavlcLevels, OverflowBelowHighProfileIsCodedAgain)
{
    av_log_set_level(AV_LOG_QUIET);
    for (int profile : {77, 100}) {
        StreamConfig cfg;
        cfg.cabac = 0;
        cfg.transform_8x8 = 0;
        cfg.qp = 0;
        cfg.profile_idc = profile;
        Stream s(cfg);
        ASSERT_TRUE(s.ok);
        std::mt19937 rng(3);
        auto src = [](int, int x, int y) { return x < 16 && y < 16 ? 255 : (x * 7 + y * 3) & 255; };
        s.code_picture(src,
                       [&](zarn_encoder *h, int x, int y) {
                           decide_intra(h, rng, x + y == 0 ? ZARN_MB_I16x16 : ZARN_MB_I4x4);
                       },
                       ZARN_SLICE_TYPE_I);
        if (profile < 100)
            EXPECT_GT(s.overflows, 0);
        else
            EXPECT_EQ(s.overflows, 0);
        EXPECT_EQ(s.decode_and_compare(), "") << "profile " << profile;
    }
}
#endif

/* ---- The writers' size models against the writers ------------------------------------
 *
 * Random I, P and B macroblocks of every type are encoded; before each one is
 * written, the size model of its entropy coder prices it (the caches it
 * touches restored afterwards, so the writer starts from the same state), and
 * the price is set against the bits the writer then spends on the macroblock
 * layer. I_PCM is left out: the model does not price its samples. */
namespace {

struct ModelRun {
    std::vector<int> model; /* CAVLC bits, or CABAC estimates in 1/256 bit */
    std::vector<int> coded; /* the writer's bits */
    std::vector<int> type;  /* the macroblock type */
};

void code_random_pictures(Stream &s, std::mt19937 &rng, ModelRun *run)
{
    const StreamConfig &cfg = s.cfg;
    s.before_write = [&](zarn_encoder *h, int, int) {
        zarn_mb_context *mb = &h->mb;
        run->type.push_back(mb->i_type);
        if (zarn_mb_is_skip(mb->i_type) || mb->i_type == ZARN_MB_I_PCM) {
            run->model.push_back(-1);
            return;
        }
        zarn_mb_cache saved = mb->cache;
        const int qp = mb->i_qp;
        if (cfg.cabac) {
            zarn_cabac cb;
            cb.i_bits_estimate_q8 = 0;
            memcpy(cb.state, h->cabac.state, sizeof(cb.state));
            zarn_cabac_size_mb(h, &cb);
            run->model.push_back(cb.i_bits_estimate_q8);
            /* Contexts no later bin of the macroblock reads are priced without
             * moving: the first mb_type bins of each slice type (in P slices
             * every mb_type bin, 14 to 17), the intra chroma mode's first bin,
             * the chroma CBP and the transform-size flag. */
            std::vector<int> kept = {64, 65, 66, 77, 78, 79, 80, 81, 82, 83, 84, 399, 400, 401};
            const int t = h->sh.i_type;
            for (int c : t == ZARN_SLICE_TYPE_P ? std::vector<int>{14, 15, 16, 17}
                         : t == ZARN_SLICE_TYPE_B ? std::vector<int>{27, 28, 29, 30}
                                                  : std::vector<int>{3, 4, 5})
                kept.push_back(c);
            for (int c : kept)
                EXPECT_EQ(cb.state[c], h->cabac.state[c]) << "context " << c << ", macroblock type " << mb->i_type;
        } else {
            run->model.push_back(zarn_cavlc_size_mb(h));
        }
        mb->cache = saved;
        EXPECT_EQ(mb->i_qp, qp) << "the size model changed the macroblock's QP";
    };
    s.code_picture(content(11, 0, 0, 4), intra_decisions(rng, cfg), ZARN_SLICE_TYPE_I, 0);
    s.code_picture(content(11, 4, 2, 6), inter_decisions(rng, cfg), ZARN_SLICE_TYPE_P, 2);
    s.code_picture(content(11, 2, 1, 6), b_decisions(rng, cfg), ZARN_SLICE_TYPE_B, 1, 1);
    s.code_picture(content(11, 7, 3, 3), inter_decisions(rng, cfg), ZARN_SLICE_TYPE_P, 4);
    s.code_picture(content(11, 6, 3, 3), b_decisions(rng, cfg), ZARN_SLICE_TYPE_B, 3, 0);
    for (const std::vector<int> &picture : s.mb_layer_bits)
        run->coded.insert(run->coded.end(), picture.begin(), picture.end());
}

/* A lossless case and QPs from fine to coarse; 4:4:4 and 4:2:2 where built. */
std::vector<StreamCase> model_cases()
{
    std::vector<StreamCase> v;
    for (const StreamCase &c : stream_cases())
        if (c.qp != 26)
            v.push_back(c);
    v.push_back({ZARN_CHROMA_420, 0, 0, 1});
    v.push_back({ZARN_CHROMA_420, 1, 0, 1});
    return v;
}

class SizeModel : public ::testing::TestWithParam<StreamCase> {};

} // namespace

TEST_P(SizeModel, PricesWhatTheWriterCodes)
{
    av_log_set_level(AV_LOG_QUIET);
    StreamConfig cfg;
    cfg.chroma_format = GetParam().chroma_format;
    cfg.cabac = GetParam().cabac;
    cfg.qp = GetParam().qp ? GetParam().qp + ZARN_QP_BD_OFFSET : 0;
    cfg.lossless = GetParam().qp == 0;
    cfg.transform_8x8 = GetParam().transform_8x8;
    cfg.width_mbs = 6;
    cfg.height_mbs = 4;
    cfg.refs = 2;
    Stream s(cfg);
    ASSERT_TRUE(s.ok);
    std::mt19937 rng(777 + cfg.qp);
    ModelRun run;
    code_random_pictures(s, rng, &run);
    ASSERT_EQ(run.model.size(), run.coded.size());
    ASSERT_EQ(s.decode_and_compare(), "");

    int64_t model_sum = 0, coded_sum = 0, macroblocks = 0;
    int64_t type_model[19] = {0}, type_coded[19] = {0}, type_count[19] = {0};
    for (size_t i = 0; i < run.model.size(); i++) {
        if (run.model[i] < 0)
            continue;
        macroblocks++;
        if (!cfg.cabac)
            EXPECT_EQ(run.model[i], run.coded[i]) << "macroblock " << i;
        model_sum += run.model[i];
        coded_sum += run.coded[i];
        type_model[run.type[i]] += run.model[i];
        type_coded[run.type[i]] += run.coded[i];
        type_count[run.type[i]]++;
    }
    if (cfg.cabac && getenv("ZARN_SIZE_MODEL_FIGURES"))
        for (int t = 0; t < 19; t++)
            if (type_count[t])
                printf("type %2d: %4lld macroblocks, estimate %9.1f bits, coded %7lld bits, %+.2f%%\n", t,
                       (long long)type_count[t], type_model[t] / 256.0, (long long)type_coded[t],
                       100.0 * (type_model[t] / 256.0 - type_coded[t]) / type_coded[t]);
    EXPECT_GT(macroblocks, 60);
    if (cfg.cabac) {
        /* The estimate prices each bin by its context state; the arithmetic
         * coder's output differs by its register state, a fraction of a bit
         * per macroblock. Measured over these pictures (60k to 700k bits):
         * within 0.15% in every format; the test allows 0.5%. */
        const double estimate = model_sum / 256.0;
        EXPECT_NEAR(estimate, (double)coded_sum, 0.005 * coded_sum + 16)
            << "estimate " << estimate << " bits, coded " << coded_sum << " bits over " << macroblocks
            << " macroblocks";
        RecordProperty("cabac_estimate_bits", (int)estimate);
        RecordProperty("cabac_coded_bits", (int)coded_sum);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, SizeModel, ::testing::ValuesIn(model_cases()), case_name);

/* The prices of single elements, set against the run tables and the bin
 * costs they are made of: levels of magnitude 1 and 15 and a block whose last
 * coefficient is at position 15 (I4x4 block 0 of the first macroblock), and
 * vector differences of magnitude 8, 9 and beyond the saturation of the
 * cached magnitudes (block 0 of a P_8x8 of 4x4 blocks). */
TEST(SizeModelPrices, LevelsAndVectorDifferences)
{
    av_log_set_level(AV_LOG_QUIET);
    zarn_rd_size_tables_build();
    StreamConfig cfg;
    cfg.cabac = 1;
    cfg.transform_8x8 = 0;
    cfg.width_mbs = 2;
    cfg.height_mbs = 1;
    cfg.qp = 20 + ZARN_QP_BD_OFFSET;
    Stream s(cfg);
    ASSERT_TRUE(s.ok);
    std::mt19937 rng(5);
    const uint16_t *E = zarn_cabac_entropy;
    int checked = 0;

    s.before_write = [&](zarn_encoder *h, int x, int) {
        if (x)
            return;
        zarn_mb_context *mb = &h->mb;
        const int idx = zarn_block_index8[0];
        coef saved[16];
        memcpy(saved, h->dct.block4x4[0], sizeof(saved));
        const uint8_t saved_nnz = mb->cache.nnz[idx];
        const uint8_t *st = h->cabac.state;
        /* The block with the given levels at the given scan positions. */
        auto price = [&](std::vector<std::pair<int, int>> levels) {
            memset(h->dct.block4x4[0], 0, sizeof(saved));
            for (auto &l : levels)
                h->dct.block4x4[0][l.first] = (coef)l.second;
            mb->cache.nnz[idx] = !levels.empty();
            zarn_cabac cb;
            cb.i_bits_estimate_q8 = 0;
            memcpy(cb.state, st, sizeof(cb.state));
            zarn_cabac_size_intra4x4(h, &cb, 0, mb->cache.intra_modes[idx]);
            return cb.i_bits_estimate_q8;
        };
        const int sig = zarn_cabac_significant_base[0][ZARN_CAT_LUMA_4x4];
        const int last = zarn_cabac_last_base[0][ZARN_CAT_LUMA_4x4];
        const int lvl = zarn_cabac_level_base[ZARN_CAT_LUMA_4x4];
        const int cbf = 96; /* luma 4x4 flag with both neighbours unavailable (intra: 1, 1) */
        int zeros = 0; /* positions 0 to 14 all zero */
        for (int i = 0; i < 15; i++)
            zeros += E[st[sig + i]];
        /* Magnitude 1 at position 15: no significance or last flag for it, the
         * first level bin (0) and the sign. */
        EXPECT_EQ(price({{15, 1}}) - price({}), E[st[cbf] ^ 1] - E[st[cbf]] + zeros + E[st[lvl + 1]] + 256);
        /* Magnitude 15: the first bin (1), the run of 13 ones with the sign, and
         * the zero-order Exp-Golomb suffix of value 0 (one bypass bin). */
        EXPECT_EQ(price({{15, -15}}) - price({{15, 1}}),
                  E[st[lvl + 1] ^ 1] + zarn_rd_size_unary[14][st[lvl + 5]] + 256 - (E[st[lvl + 1]] + 256));
        /* Last at 14: its significance and last flags (both 1), one zero fewer. */
        EXPECT_EQ(price({{14, 1}}) - price({{15, 1}}),
                  E[st[sig + 14] ^ 1] + E[st[last + 14] ^ 1] - E[st[sig + 14]]);
        memcpy(h->dct.block4x4[0], saved, sizeof(saved));
        mb->cache.nnz[idx] = saved_nnz;
        checked++;
    };
    s.code_picture(content(11, 0, 0, 4), [&](zarn_encoder *h, int, int) { decide_intra(h, rng, ZARN_MB_I4x4); },
                   ZARN_SLICE_TYPE_I);

    s.before_write = [&](zarn_encoder *h, int x, int) {
        if (x)
            return;
        zarn_mb_context *mb = &h->mb;
        zarn_mb_cache saved = mb->cache;
        const int idx = zarn_block_index8[0];
        int16_t mvp[2];
        zarn_mb_mvpred_partition(h, 0, 0, 1, mvp);
        auto price = [&](int dx, int dy) {
            mb->cache = saved;
            mb->cache.mv[0][idx][0] = (int16_t)(mvp[0] + dx);
            mb->cache.mv[0][idx][1] = (int16_t)(mvp[1] + dy);
            zarn_cabac cb;
            cb.i_bits_estimate_q8 = 0;
            memcpy(cb.state, h->cabac.state, sizeof(cb.state));
            zarn_cabac_size_subpartition(h, &cb, 0, ZARN_PART_4x4);
            return cb.i_bits_estimate_q8;
        };
        const uint8_t *st = h->cabac.state;
        /* Magnitude 9: the run of five ones in context 46 with the sign, then a
         * third-order Exp-Golomb suffix of value 0: four bypass bins. */
        EXPECT_EQ(price(9, 0) - price(8, 0),
                  zarn_rd_size_5ones[st[46]] + 1024 - zarn_rd_size_unary[5][st[46]]);
        EXPECT_EQ(price(-9, 0), price(9, 0));
        /* The cached magnitudes saturate at 66. */
        price(100, -70);
        EXPECT_EQ(mb->cache.mvd[0][idx][0], 66);
        EXPECT_EQ(mb->cache.mvd[0][idx][1], 66);
        mb->cache = saved;
        checked++;
    };
    s.code_picture(content(11, 2, 1, 4),
                   [&](zarn_encoder *h, int, int) {
                       zarn_mb_context *mb = &h->mb;
                       mb->i_type = ZARN_MB_P_8x8;
                       mb->i_partition = ZARN_PART_MB_8x8;
                       for (int i8 = 0; i8 < 4; i8++)
                           mb->i_sub_partition[i8] = ZARN_SUB_L0_4x4;
                       for (int k = 0; k < 16; k++)
                           set_l0(h, k & 3, k >> 2, 1, 1, 0, (int)(rng() % 9) - 4, (int)(rng() % 9) - 4);
                   },
                   ZARN_SLICE_TYPE_P);
    EXPECT_EQ(checked, 2);
    EXPECT_EQ(s.decode_and_compare(), "");
}
