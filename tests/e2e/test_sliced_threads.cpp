/*
 * test_sliced_threads.cpp: one frame at a time split into row bands, one slice
 * thread per band. Every case decodes the stream with libavcodec and compares
 * each picture with the reconstruction the encoder returned: a band that
 * deblocked or interpolated rows of its neighbour before the neighbour had
 * finished them, a band that predicted across its top edge, or NAL units of
 * the bands merged out of order show up as a mismatch or a broken stream.
 * Deterministic mode must give the same bytes on every run.
 *
 * The encoder allows at most one band per four macroblock rows, so the
 * pictures are tall: 176x256 holds four bands, 176x512 eight. QP 26 and the
 * harness defaults unless a case says otherwise; a refusal fails the case.
 */
#include "tests/support/e2e/harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace e2e;

namespace {

#define I420 ZARN_CSP_I420
#define I422 ZARN_CSP_I422
#define W 176
#define SLICED "sliced-threads "
#define PYRAMID "bframes=3 b-pyramid=normal ref=3 "

const Case sliced_cases[] = {
    {"sliced2-pyramid", I420, W, 120, 12, CONTENT_NATURAL, 26, SLICED "threads=2 " PYRAMID, RUN_EVERY, 0},
    {"sliced4-crf-cavlc", I420, W, 256, 10, CONTENT_SHAPES, 26, SLICED "threads=4 crf=24 cabac=0 bframes=0",
     RUN_EVERY, 20},
    {"sliced8-abr", I420, W, 512, 8, CONTENT_NATURAL, 26, SLICED "threads=8 bitrate=600 bframes=2", RUN_8BIT_ALL,
     20},
    /* The low-delay form: no B-frames, a VBV buffer shared out over the bands. */
    {"sliced4-vbv", I420, W, 256, 12, CONTENT_NATURAL, 26,
     SLICED "threads=4 crf=22 vbv-maxrate=400 vbv-bufsize=200 bframes=0 rc-lookahead=0", RUN_EVERY, 16},
    {"sliced4-tiny-vbv", I420, W, 256, 12, CONTENT_NATURAL, 26,
     SLICED "threads=4 bitrate=300 vbv-maxrate=300 vbv-bufsize=10 bframes=0", RUN_8BIT_ALL, 12},
    /* Asked for more threads than the rows allow: capped, still bit-exact. */
    {"sliced16-more-than-rows", I420, W, 256, 8, CONTENT_NATURAL, 26, SLICED "threads=16 " PYRAMID, RUN_EVERY, 0},
    {"sliced8-tiny-picture", I420, 32, 32, 8, CONTENT_SHAPES, 26, SLICED "threads=8 bframes=2", RUN_EVERY, 0},
    {"sliced4-weightp-fade", I420, W, 256, 10, CONTENT_FADE, 26, SLICED "threads=4 weightp=2 bframes=0 ref=3",
     RUN_EVERY, 0},
    {"sliced4-interlaced", I420, W, 256, 8, CONTENT_NATURAL, 26, SLICED "threads=4 tff bframes=2 ref=2",
     RUN_ALL_CHROMA, 0},
    /* Several slices in each band with MBAFF: the pair flags' contexts look
     * at the pair above only inside the slice, never into the band above. */
    {"sliced3-interlaced-cavlc-slices", I420, W, 256, 8, CONTENT_NATURAL, 26,
     SLICED "threads=3 tff cabac=0 slice-max-mbs=30 bframes=1", RUN_8BIT_ALL, 0},
    {"sliced4-422", I422, W, 256, 8, CONTENT_NATURAL, 26, SLICED "threads=4 " PYRAMID, RUN_ALL_CHROMA, 0},
    {"sliced4-high-depth", I420, W, 256, 8, CONTENT_NATURAL, 26, SLICED "threads=4 crf=24 " PYRAMID, RUN_HIGH_ALL,
     20},
    {"sliced4-mbtree-psnr-ssim", I420, W, 256, 12, CONTENT_NATURAL, 26,
     SLICED "threads=4 crf=24 mbtree rc-lookahead=8 psnr ssim " PYRAMID, RUN_8BIT_ALL, 20},
    {"sliced3-slice-max-mbs", I420, W, 256, 6, CONTENT_NATURAL, 26, SLICED "threads=3 slice-max-mbs=20 bframes=1",
     RUN_8BIT_ALL, 0},
};

class SlicedThreads : public ::testing::TestWithParam<Case> {};

TEST_P(SlicedThreads, DecodesBitExact)
{
    e2e::Run run;
    run_encode_decode(GetParam(), &run);
    keep_stream(run);
    ASSERT_TRUE(run.enc.failure.empty()) << run.enc.failure << "\nlibrary log:\n" << run.enc.log;
    EXPECT_TRUE(run.enc.dump_problem.empty()) << run.enc.dump_problem;
    bool ok = check_stream_structure(run);
    ok &= check_headers(run);
    ok &= check_decoded(run);
    ok &= check_quality(run);
    if (!ok)
        ADD_FAILURE() << "library log:\n" << run.enc.log;
}

INSTANTIATE_TEST_SUITE_P(E2E, SlicedThreads,
                         ::testing::ValuesIn(cases_of_this_build(sliced_cases,
                                                                 sizeof(sliced_cases) / sizeof(sliced_cases[0]))),
                         [](const ::testing::TestParamInfo<Case> &info) { return case_test_name(info.param); });

/* The bands run in any order and at any pace; with deterministic mode the
 * stream must not show it. Four runs of each. */
TEST(SlicedThreadsDeterministic, SameStreamOnEveryRun)
{
    const char *const settings[] = {
        SLICED "threads=4 deterministic crf=24 " PYRAMID,
        SLICED "threads=4 deterministic crf=22 vbv-maxrate=400 vbv-bufsize=200 bframes=0",
        SLICED "threads=2 deterministic bitrate=300 weightp=2 bframes=0",
        /* The bands' row control reads the other bands' state. */
        SLICED "threads=4 deterministic bitrate=300 vbv-maxrate=300 vbv-bufsize=10 bframes=0",
        /* The field decision of a band's first pairs. */
        SLICED "threads=4 deterministic tff bframes=2 ref=2",
    };
    for (const char *s : settings) {
        SCOPED_TRACE(s);
        const Case c = {"deterministic", I420, W, 256, 10, CONTENT_NATURAL, 26, s, RUN_EVERY, 0};
        e2e::Run first;
        run_encode_decode(c, &first);
        ASSERT_TRUE(first.enc.failure.empty()) << first.enc.failure << "\n" << first.enc.log;
        for (int i = 0; i < 3; i++) {
            e2e::Run again;
            run_encode_decode(c, &again);
            ASSERT_TRUE(again.enc.failure.empty()) << again.enc.failure;
            EXPECT_TRUE(again.enc.stream == first.enc.stream) << "run " << i + 2 << " differs";
        }
    }
}

} // namespace
