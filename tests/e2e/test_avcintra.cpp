/*
 * test_avcintra.cpp: AVC-Intra streams of each class at their picture sizes.
 * Every coded frame has the one size the class's frame rate row gives (the
 * padded parameter sets, the VANC message and the zero fill included), and the
 * stream decodes to the reconstruction bit for bit, also in a container (no
 * start codes: the lengths must cover the fill). 10-bit builds only.
 */
#include "tests/support/e2e/harness.h"

#include <gtest/gtest.h>

using namespace e2e;

namespace {

struct IntraCase {
    Case c;
    int frame_kbit; /* the row's frame size */
};

const IntraCase intra_cases[] = {
    {{"avci50-720p25-cabac", ZARN_CSP_I420, 960, 720, 3, CONTENT_NATURAL, 26, "avcintra-class=50", RUN_HIGH_ALL, 30},
     1100},
    {{"avci50-1080p25-container", ZARN_CSP_I420, 1440, 1080, 2, CONTENT_NATURAL, 26, "avcintra-class=50 annexb=0",
      RUN_HIGH_ALL, 30},
     2196},
    {{"avci100-720p25-cavlc-422", ZARN_CSP_I422, 1280, 720, 3, CONTENT_NATURAL, 26, "avcintra-class=100",
      RUN_HIGH_ALL, 30},
     2224},
    {{"avci200-720p50-cavlc-422", ZARN_CSP_I422, 1280, 720, 2, CONTENT_NATURAL, 26, "avcintra-class=200 fps=50",
      RUN_HIGH_ALL, 30},
     4472},
    {{"avci100-720p25-container", ZARN_CSP_I422, 1280, 720, 2, CONTENT_SHAPES, 26, "avcintra-class=100 annexb=0",
      RUN_HIGH_ALL, 30},
     2224},
};

class AvcIntra : public ::testing::TestWithParam<IntraCase> {};

TEST_P(AvcIntra, EveryFrameHasTheClassSizeAndDecodes)
{
    const IntraCase &ic = GetParam();
    e2e::Run run;
    run_encode_decode(ic.c, &run);
    ASSERT_TRUE(run.enc.failure.empty()) << run.enc.failure << "\nlibrary log:\n" << run.enc.log;
    EXPECT_TRUE(run.enc.dump_problem.empty()) << run.enc.dump_problem;
    EXPECT_TRUE(check_stream_structure(run));
    EXPECT_TRUE(check_headers(run));
    EXPECT_TRUE(check_decoded(run));
    EXPECT_TRUE(check_quality(run));
    ASSERT_EQ((int)run.enc.frames.size(), ic.c.frames);
    /* The frame size in kbit of 1024 bits, in bytes. */
    const int bytes = ic.frame_kbit * 1024 / 8;
    for (const OutFrame &f : run.enc.frames) {
        EXPECT_EQ(f.size, bytes) << "frame " << f.index;
        ASSERT_GE(f.nals.size(), 4u);
        /* Delimiter and SPS, then the PPS, take 256 bytes each. */
        EXPECT_EQ(f.nals[0].size + f.nals[1].size, 256);
        EXPECT_EQ(f.nals[2].size, 256);
        int sum = 0;
        for (const OutNal &n : f.nals)
            sum += n.size;
        EXPECT_EQ(sum, f.size);
    }
}

std::vector<IntraCase> cases_of_this_build()
{
    std::vector<IntraCase> out;
    if (build_depth() != 10)
        return out;
    for (const IntraCase &c : intra_cases)
        if (case_runs_in_this_build(c.c))
            out.push_back(c);
    return out;
}

std::string case_name(const ::testing::TestParamInfo<IntraCase> &info)
{
    std::string n = info.param.c.name;
    for (char &ch : n)
        if (!isalnum((unsigned char)ch))
            ch = '_';
    return n;
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(AvcIntra);
INSTANTIATE_TEST_SUITE_P(E2E, AvcIntra, ::testing::ValuesIn(cases_of_this_build()), case_name);

} // namespace
