/*
 * The statistics logged when an encoder closes.
 */
#include "tests/encoder/encoder_test_util.h"

using namespace enc_test;

namespace {

// Encodes the frames and returns only the lines logged by the destroy call. The tweak runs after
// the defaults are set, so it wins over them. It is a plain function pointer, so the lambdas
// passed in can't capture anything.
std::vector<std::string> close_log(void (*tweak)(zarn_param &), int frames, int csp = ZARN_CSP_I420)
{
    log_capture log;
    zarn_param p;
    test_params(&p, 32, 32, &log);
    p.i_log_level = ZARN_LOG_INFO;
    p.i_csp = csp | (p.i_csp & ZARN_CSP_FLAG_16BIT);
    if (tweak)
        tweak(p);
    zarn_encoder *h = zarn_encoder_open(&p);
    // ASSERT_NE returns without a value and can't be used in a function that returns one, hence
    // the EXPECT followed by an explicit return.
    EXPECT_NE(h, nullptr);
    if (!h)
        return {};
    std::vector<picture> pics;
    for (int i = 0; i < frames; i++)
        pics.push_back(make_picture(32, 32, csp, i, false));
    encode_result r = run_encode(h, pics);
    EXPECT_TRUE(r.ok);
    // Marks where the lines from open and encoding end, so that a match can't come from them.
    const size_t before = log.lines.size();
    zarn_encoder_destroy(h);
    return std::vector<std::string>(log.lines.begin() + before, log.lines.end());
}

bool has(const std::vector<std::string> &lines, const std::string &text)
{
    for (const std::string &l : lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

TEST(FinalStats, OneIdrThenPFrames)
{
    auto lines = close_log([](zarn_param &p) { p.i_bframes = 0; }, 10);
    // Guards the call of back() at the end of the test.
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(has(lines, "frame I:1 "));
    EXPECT_TRUE(has(lines, "frame P:9 "));
    EXPECT_FALSE(has(lines, "frame B:"));
    EXPECT_FALSE(has(lines, "consecutive B-frames"));
    EXPECT_TRUE(has(lines, "mb I  I16..4"));
    EXPECT_TRUE(has(lines, "mb P  I16..4"));
    EXPECT_FALSE(has(lines, "field mbs"));
    // rfind with position 0 can match only at the start, so a result of 0 means the line begins
    // with this text.
    EXPECT_EQ(lines.back().rfind("kb/s:", 0), 0u); /* PSNR off: the bit rate ends it */
}

TEST(FinalStats, BFramesAndTheirShares)
{
    // The 8x8 transform is switched off to show that its line goes away with it, while the B-frame
    // lines appear.
    auto lines = close_log([](zarn_param &p) {
        p.i_bframes = 2;
        p.analyse.b_8x8dct = 0;
    }, 9);
    EXPECT_TRUE(has(lines, "frame B:"));
    EXPECT_TRUE(has(lines, "consecutive B-frames:"));
    EXPECT_TRUE(has(lines, "mb B  I16..4"));
    EXPECT_FALSE(has(lines, "8x8 transform"));
}

#if ZARN_CHROMA_ALL /* 4:4:4 needs a build with every chroma format */
// In 4:4:4 the chroma planes are coded like luma, so each plane is named on its own and there is
// no line for chroma prediction modes.
TEST(FinalStats, FourFourFourNamesItsPlanes)
{
    auto lines = close_log([](zarn_param &p) { p.i_bframes = 0; }, 3, ZARN_CSP_I444);
    EXPECT_TRUE(has(lines, "coded y,u,v intra:"));
    EXPECT_FALSE(has(lines, "i8c dc,h,v,p"));
}
#endif

TEST(FinalStats, PsnrLines)
{
    // With PSNR on, the closing line starts with the PSNR means and carries the bit rate at its
    // end, where the line without PSNR starts with the bit rate.
    auto lines = close_log([](zarn_param &p) {
        p.i_bframes = 0;
        p.rc.i_qp_constant = 20;
        p.analyse.b_psnr = 1;
    }, 3);
    EXPECT_TRUE(has(lines, "frame I:1     Avg QP:"));
    EXPECT_TRUE(has(lines, "  PSNR Mean Y:"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("PSNR Mean Y:", 0), 0u);
    EXPECT_NE(lines.back().find(" Global:"), std::string::npos);
    EXPECT_NE(lines.back().find(" kb/s:"), std::string::npos);
}

// The level is info, so silence here comes from the lack of frames and not from filtering.
TEST(FinalStats, NothingWhenNoFrameWasCoded)
{
    log_capture log;
    zarn_param p;
    test_params(&p, 32, 32, &log);
    p.i_log_level = ZARN_LOG_INFO;
    zarn_encoder *h = zarn_encoder_open(&p);
    ASSERT_NE(h, nullptr);
    const size_t before = log.lines.size();
    zarn_encoder_destroy(h);
    EXPECT_EQ(log.lines.size(), before);
}

} // namespace
