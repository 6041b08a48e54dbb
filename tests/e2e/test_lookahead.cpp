/*
 * test_lookahead.cpp: the lookahead's decisions end to end. The first table
 * decodes streams of the adaptive B-frame placement, scene cuts and weighted P
 * with libavcodec and compares every picture with the reconstruction; the tests
 * after it check what the decisions are: cuts on the cut frame only, no I frame
 * for a flash, GOPs within keyint, longer B runs on still content, and explicit
 * weights that pay on a fade.
 *
 * Unless a case says otherwise: 176x120, QP 26, the harness defaults with the
 * case's settings on top (they override the fixed walk of the matrix).
 */
#include "tests/support/e2e/harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/h264_parse.h"
#include "tests/support/h264_slice.h"

using namespace e2e;

namespace {

#define I420 ZARN_CSP_I420
#define I422 ZARN_CSP_I422
#define I444 ZARN_CSP_I444
#define W 176
#define H 120

/* Every decision of the lookahead on: scene cuts and weighted P from the
 * defaults, B placement as the case says. */
#define LA "scenecut=40 weightp=2 "

const Case lookahead_cases[] = {
    {"fast-b1-none", I420, W, H, 16, CONTENT_NATURAL, 26, LA "b-adapt=1 bframes=1 b-pyramid=none", RUN_EVERY, 0},
    {"fast-b3-strict", I420, W, H, 16, CONTENT_SHAPES, 26, LA "b-adapt=1 bframes=3 b-pyramid=strict", RUN_8BIT_ALL, 0},
    {"fast-b8-normal", I420, W, H, 24, CONTENT_STILL, 26, LA "b-adapt=1 bframes=8 b-pyramid=normal ref=4", RUN_EVERY, 0},
    {"fast-b16-normal-cavlc", I420, W, H, 40, CONTENT_STILL, 26,
     LA "b-adapt=1 bframes=16 b-pyramid=normal ref=4 cabac=0", RUN_8BIT_ALL, 0},
    {"trellis-b1-none-cavlc", I420, W, H, 16, CONTENT_SHAPES, 26, LA "b-adapt=2 bframes=1 b-pyramid=none cabac=0",
     RUN_8BIT_ALL, 0},
    {"trellis-b3-normal", I420, W, H, 20, CONTENT_SCENE_CHANGE, 26, LA "b-adapt=2 bframes=3 b-pyramid=normal",
     RUN_EVERY, 0},
    {"trellis-b8-strict", I420, W, H, 24, CONTENT_STILL, 26, LA "b-adapt=2 bframes=8 b-pyramid=strict",
     RUN_8BIT_ALL, 0},
    {"trellis-b16-normal", I420, W, H, 40, CONTENT_NATURAL, 26, LA "b-adapt=2 bframes=16 b-pyramid=normal ref=4",
     RUN_8BIT_ALL, 0},
    {"trellis-b16-none-subme1", I420, W, H, 34, CONTENT_STILL, 26,
     LA "b-adapt=2 bframes=16 b-pyramid=none subme=1", RUN_8BIT_ALL, 0},
    {"scenecut-on", I420, W, H, 20, CONTENT_SCENE_CHANGE, 26, "scenecut=40 b-adapt=2 bframes=3 min-keyint=1",
     RUN_EVERY, 0},
    {"scenecut-off", I420, W, H, 20, CONTENT_SCENE_CHANGE, 26, "scenecut=0 b-adapt=2 bframes=3", RUN_8BIT_ALL, 0},
    {"scenecut-open-gop", I420, W, H, 24, CONTENT_SCENE_CHANGE, 26, "scenecut=40 b-adapt=1 open-gop keyint=10",
     RUN_8BIT_ALL, 0},
    {"weightp1-fade-cabac", I420, W, H, 12, CONTENT_FADE, 26, "weightp=1 bframes=0", RUN_EVERY, 0},
    {"weightp2-fade-cavlc", I420, W, H, 12, CONTENT_FADE, 26, "weightp=2 bframes=0 ref=3 cabac=0", RUN_EVERY, 0},
    {"weightp2-fade-b3", I420, W, H, 16, CONTENT_FADE, 26, LA "b-adapt=2 bframes=3", RUN_EVERY, 0},
    {"weightp2-fade-slices", I420, W, H, 10, CONTENT_FADE, 26, "weightp=2 bframes=0 slices=3", RUN_8BIT_ALL, 0},
    {"interlaced-lookahead", I420, W, H, 16, CONTENT_FADE, 26, LA "tff b-adapt=2 bframes=3 ref=2", RUN_ALL_CHROMA,
     0},
    {"i422-weightp-fade", I422, W, H, 12, CONTENT_FADE, 26, LA "b-adapt=2 bframes=2", RUN_ALL_CHROMA, 0},
    {"i444-weightp-fade", I444, W, H, 10, CONTENT_FADE, 26, LA "b-adapt=1 bframes=2", RUN_ALL_CHROMA, 0},
    {"frame-packing-5", I420, W, H, 20, CONTENT_SCENE_CHANGE, 26, LA "b-adapt=2 bframes=3 frame-packing=5",
     RUN_8BIT_ALL, 0},
    /* Caller-forced types stop the window: only the automatic frames before
     * them are analysed. */
    {"forced-types-trellis", I420, W, H, 20, CONTENT_NATURAL, 26, LA "b-adapt=2 bframes=3", RUN_8BIT_ALL, 0,
     "..P..I...bB..D...K.."},
    {"forced-types-fast", I420, W, H, 20, CONTENT_SCENE_CHANGE, 26, LA "b-adapt=1 bframes=5 min-keyint=1", RUN_8BIT_ALL,
     0, ".....B.P..K..I....."},
};

class Lookahead : public ::testing::TestWithParam<Case> {};

TEST_P(Lookahead, DecodesBitExact) { run_case(GetParam()); }

INSTANTIATE_TEST_SUITE_P(E2E, Lookahead, ::testing::ValuesIn(cases_of_this_build(lookahead_cases, sizeof(lookahead_cases) / sizeof(lookahead_cases[0]))),
                         [](const ::testing::TestParamInfo<Case> &info) { return case_test_name(info.param); });

/* ---- What the decisions are ----------------------------------------------------- */

/* Encodes a case and returns the frame types by display position. */
std::vector<int> encode_types(const Case &c, Run *run)
{
    run_encode_decode(c, run);
    std::vector<int> types((size_t)c.frames, -1);
    for (const OutFrame &f : run->enc.frames)
        if (f.pts >= 0 && f.pts < c.frames)
            types[(size_t)f.pts] = f.type;
    return types;
}

std::string pattern(const std::vector<int> &types)
{
    static const char letters[] = "?KIPbB";
    std::string s;
    for (int t : types)
        s += t >= 0 && t <= 5 ? letters[t] : '?';
    return s;
}

#define REQUIRE_ENCODED(run)                                                                                  \
    do {                                                                                                       \
        ASSERT_TRUE((run).enc.failure.empty()) << (run).enc.failure << "\n" << (run).enc.log;                \
    } while (0)

TEST(LookaheadDecisions, HardCutIsTheOnlyIntraFrame)
{
    /* SCENE_CHANGE cuts at frames / 2 = 12. Past min-keyint the cut is an IDR,
     * before it an I frame. */
    const struct {
        const char *settings;
        int cut_type;
    } cases[] = {
        {"scenecut=40 b-adapt=2 bframes=3 min-keyint=1", ZARN_FRAMETYPE_IDR},
        {"scenecut=40 b-adapt=1 bframes=3 min-keyint=1", ZARN_FRAMETYPE_IDR},
        {"scenecut=40 b-adapt=2 bframes=3 min-keyint=20 keyint=250", ZARN_FRAMETYPE_I},
        {"scenecut=40 bframes=0 min-keyint=1", ZARN_FRAMETYPE_IDR},
        {"scenecut=40 b-adapt=0 bframes=2 min-keyint=1", ZARN_FRAMETYPE_IDR},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.settings);
        const Case c = {"cut", I420, W, H, 24, CONTENT_SCENE_CHANGE, 26, k.settings, RUN_EVERY, 0};
        e2e::Run run;
        const std::vector<int> types = encode_types(c, &run);
        REQUIRE_ENCODED(run);
        EXPECT_EQ(types[12], k.cut_type) << pattern(types);
        for (int i = 1; i < c.frames; i++)
            if (i != 12)
                EXPECT_FALSE(ZARN_FRAMETYPE_IS_I(types[(size_t)i])) << "frame " << i << ": " << pattern(types);
    }
}

TEST(LookaheadDecisions, NoCutOnTheSecondViewOfInterleavedStereo)
{
    /* 26 frames: the scene changes at frame 13, an odd frame, which with
     * temporal interleaving is the second view of a pair. */
    const Case c = {"stereo-cut", I420, W, H, 26, CONTENT_SCENE_CHANGE, 26,
                    "scenecut=40 b-adapt=2 bframes=3 min-keyint=1 frame-packing=5", RUN_EVERY, 0};
    e2e::Run run;
    const std::vector<int> types = encode_types(c, &run);
    REQUIRE_ENCODED(run);
    for (int i = 1; i < c.frames; i += 2)
        EXPECT_FALSE(ZARN_FRAMETYPE_IS_I(types[(size_t)i])) << "frame " << i << ": " << pattern(types);
    /* Without the packing the cut is found where it is. */
    const Case plain = {"cut", I420, W, H, 26, CONTENT_SCENE_CHANGE, 26, "scenecut=40 b-adapt=2 bframes=3 min-keyint=1",
                        RUN_EVERY, 0};
    e2e::Run run2;
    EXPECT_TRUE(ZARN_FRAMETYPE_IS_I(encode_types(plain, &run2)[13]));
}

TEST(LookaheadDecisions, TwoFrameFlashIsNoCut)
{
    for (const char *settings : {"scenecut=40 b-adapt=2 bframes=3", "scenecut=40 b-adapt=2 bframes=8"}) {
        const Case c = {"flash", I420, W, H, 24, CONTENT_FLASH, 26, settings, RUN_EVERY, 0};
        e2e::Run run;
        const std::vector<int> types = encode_types(c, &run);
        REQUIRE_ENCODED(run);
        for (int i = 1; i < c.frames; i++)
            EXPECT_FALSE(ZARN_FRAMETYPE_IS_I(types[(size_t)i])) << settings << ": " << pattern(types);
    }
}

TEST(LookaheadDecisions, NoGopLongerThanKeyint)
{
    const char *settings[] = {"keyint=8 b-adapt=2 bframes=3", "keyint=7 b-adapt=1 bframes=5",
                              "keyint=9 b-adapt=2 bframes=16 scenecut=0", "keyint=6 bframes=0",
                              "keyint=10 b-adapt=2 bframes=3 open-gop"};
    for (const char *s : settings) {
        SCOPED_TRACE(s);
        const Case c = {"gop", I420, W, H, 40, CONTENT_STILL, 26, s, RUN_EVERY, 0};
        e2e::Run run;
        const std::vector<int> types = encode_types(c, &run);
        REQUIRE_ENCODED(run);
        const int keyint = run.enc.param.i_keyint;
        int last_key = 0;
        for (int i = 0; i < c.frames; i++) {
            const bool key = types[(size_t)i] == ZARN_FRAMETYPE_IDR ||
                             (run.enc.param.b_open_gop && types[(size_t)i] == ZARN_FRAMETYPE_I);
            if (key)
                last_key = i;
            EXPECT_LT(i - last_key, keyint) << "frame " << i << ": " << pattern(types);
        }
    }
}

double mean_b_run(const std::vector<int> &types)
{
    int runs = 0, bs = 0, cur = 0;
    for (int t : types) {
        if (ZARN_FRAMETYPE_IS_B(t)) {
            cur++;
            bs++;
        } else {
            runs += cur > 0;
            cur = 0;
        }
    }
    runs += cur > 0;
    return runs ? (double)bs / runs : 0.0;
}

TEST(LookaheadDecisions, TrellisPlacesLongerBRunsOnStillContent)
{
    const char *settings = "b-adapt=2 bframes=8 scenecut=0";
    const Case still = {"still", I420, W, H, 30, CONTENT_STILL, 26, settings, RUN_EVERY, 0};
    /* Shapes moving several pixels a frame, and text scrolling. */
    const Case motion = {"motion", I420, W, H, 30, CONTENT_SHAPES, 26, settings, RUN_EVERY, 0};
    e2e::Run a, b;
    const std::vector<int> ts = encode_types(still, &a);
    const std::vector<int> tn = encode_types(motion, &b);
    REQUIRE_ENCODED(a);
    REQUIRE_ENCODED(b);
    EXPECT_GT(mean_b_run(ts), mean_b_run(tn) + 1.0) << pattern(ts) << " vs " << pattern(tn);
    EXPECT_GE(mean_b_run(ts), 4.0) << pattern(ts);
}

/* Luma weights of the P slices, parsed back from the stream. */
struct WeightsSeen {
    int p_slices = 0, weighted = 0;
    bool non_identity = false;
};

WeightsSeen slice_weights(const Run &run)
{
    WeightsSeen seen;
    const Encoded &enc = run.enc;
    h264::Sps sps;
    h264::Pps pps;
    if (!parse_header_sets(enc, &sps, &pps))
        return seen;
    for (const OutFrame &f : enc.frames)
        for (const h264::Nal &n : h264::split_annexb(enc.annexb_stream.data() + f.offset, (size_t)f.size)) {
            if (n.type != 1 && n.type != 5)
                continue;
            h264::SliceHeader sh;
            if (!h264::parse_slice_header(n, sps, pps, &sh)) {
                ADD_FAILURE() << "a slice header does not parse";
                continue;
            }
            if (sh.type() != 0)
                continue;
            seen.p_slices++;
            if (!sh.has_pred_weight_table || sh.weights[0].empty())
                continue;
            const h264::PredWeight &w = sh.weights[0][0];
            if (w.luma) {
                seen.weighted++;
                if (w.luma_weight != 1 << sh.luma_log2_weight_denom || w.luma_offset != 0)
                    seen.non_identity = true;
            }
        }
    return seen;
}

size_t stream_bytes(const Run &run)
{
    size_t n = 0;
    for (const OutFrame &f : run.enc.frames)
        n += (size_t)f.size;
    return n;
}

TEST(LookaheadDecisions, FadeGetsWeightsAndFewerBits)
{
    for (const char *mode : {"weightp=1", "weightp=2"}) {
        SCOPED_TRACE(mode);
        const std::string on = std::string(mode) + " bframes=0 scenecut=0";
        const Case weighted = {"fade", I420, W, H, 12, CONTENT_FADE, 26, on.c_str(), RUN_EVERY, 0};
        const Case plain = {"fade", I420, W, H, 12, CONTENT_FADE, 26, "weightp=0 bframes=0 scenecut=0", RUN_EVERY, 0};
        e2e::Run a, b;
        run_encode_decode(weighted, &a);
        run_encode_decode(plain, &b);
        REQUIRE_ENCODED(a);
        REQUIRE_ENCODED(b);
        const WeightsSeen seen = slice_weights(a);
        EXPECT_GE(seen.weighted * 2, seen.p_slices) << seen.weighted << " of " << seen.p_slices;
        EXPECT_TRUE(seen.non_identity);
        EXPECT_EQ(slice_weights(b).weighted, 0);
        EXPECT_LT(stream_bytes(a) * 10, stream_bytes(b) * 9) << stream_bytes(a) << " vs " << stream_bytes(b);
    }
}

/* A P frame without a weight of its own still gets, under weightp 2, reference
 * 0 again at index 1 with the luma offset -1 (rounding drift); the offset must
 * reach the slice header, or the entry is reference 0 under a costlier index.
 * The 9- and 10-bit builds take no weighted duplicate at all. */
TEST(LookaheadDecisions, UnweightedFrameGetsTheOffsetDuplicate)
{
    const Case c = {"pan", I420, W, H, 10, CONTENT_NATURAL, 26, "weightp=2 bframes=0 ref=3 scenecut=0", RUN_EVERY, 0};
    e2e::Run run;
    run_encode_decode(c, &run);
    REQUIRE_ENCODED(run);
    EXPECT_TRUE(check_decoded(run));
    const Encoded &enc = run.enc;
    std::vector<h264::Nal> hn = h264::split_annexb(enc.annexb_headers.data(), enc.annexb_headers.size());
    h264::Sps sps;
    h264::Pps pps;
    ASSERT_TRUE(hn.size() >= 2 && h264::parse_sps(hn[0].rbsp.data(), hn[0].rbsp.size(), &sps) &&
                h264::parse_pps(hn[1].rbsp.data(), hn[1].rbsp.size(), sps, &pps));
    int p_frames = 0, duplicates = 0;
    for (const OutFrame &f : enc.frames)
        for (const h264::Nal &n : h264::split_annexb(enc.annexb_stream.data() + f.offset, (size_t)f.size)) {
            if (n.type != 1)
                continue;
            h264::SliceHeader sh;
            ASSERT_TRUE(h264::parse_slice_header(n, sps, pps, &sh));
            if (sh.type() != 0 || !sh.has_pred_weight_table || sh.weights[0].size() < 2 || sh.weights[0][0].luma)
                continue;
            p_frames++;
            const h264::PredWeight &w = sh.weights[0][1];
            if (!w.luma)
                continue;
            duplicates++;
            EXPECT_EQ(sh.luma_log2_weight_denom, 0u);
            EXPECT_EQ(w.luma_weight, 1);
            EXPECT_EQ(w.luma_offset, -1);
            EXPECT_FALSE(w.chroma);
        }
    ASSERT_GT(p_frames, 3);
    EXPECT_EQ(duplicates, run.depth == 8 ? p_frames : 0) << "of " << p_frames << " P frames without a weight";
}

} // namespace
