/*
 * Constant-QP rate control: the QP of each frame type, forced QPs, zones, and
 * the macroblock QP.
 */
#include "tests/encoder/encoder_test_util.h"
#include "encoder/internal.h"
#include "encoder/lookahead.h"
#include "encoder/ratecontrol.h"

#include <map>

using namespace enc_test;

namespace {

/* QP of every coded frame by input number, as the encode call would set it. */
std::map<int, std::pair<int, int>> frame_qps(zarn_param &p, int frames, std::vector<int> forced_qp = {})
{
    // Keyed by input number, so a caller needn't know the coding order. Each value is the frame
    // type followed by the QP.
    std::map<int, std::pair<int, int>> qps;
    zarn_encoder *h = zarn_encoder_open(&p);
    EXPECT_NE(h, nullptr);
    if (!h)
        return qps;
    picture pic = make_picture(32, 32, ZARN_CSP_I420, 0, false);
    // Takes one scheduled frame through rate control without coding it. No slices are written, so
    // the frame is released here by hand and the pointer cleared. Both an error and an empty queue
    // end the step.
    auto step = [&]() {
        const int r = zarn_encoder_frame_start(h);
        if (r <= 0)
            return false;
        // Must come before the QP is read, as it sets the QP for this frame.
        zarn_ratecontrol_start_frame(h, h->fenc->i_forced_qp, 0);
        qps[h->fenc->i_frame] = {h->fenc->i_type, zarn_ratecontrol_frame_qp(h)};
        zarn_frame_release(h, h->fenc);
        h->fenc = NULL;
        return true;
    };
    for (int i = 0; i < frames; i++) {
        zarn_picture in;
        picture_attach(&in, pic);
        in.i_pts = i;
        if (i < (int)forced_qp.size())
            in.i_forced_qp = forced_qp[i];
        // A result above 0 says that a frame can be coded now. While the lookahead is still
        // filling there is nothing to step.
        if (zarn_encoder_frame_input(h, &in) > 0)
            step();
    }
    // No more input will come. The flag makes the lookahead hand out the frames it still holds,
    // and the loop then runs until it is empty.
    h->lookahead->b_stop_requested = 1;
    while (step()) {
    }
    zarn_encoder_destroy(h);
    return qps;
}

// The I-frame QP is 23 - 6 log2 1.4 = 20.09, rounded to 20. The B-frame QP is 23 + 6 log2 1.3 =
// 25.27, rounded to 25. A reference B takes the middle of P and B.
TEST(FrameQp, PerTypeFromTheFactors)
{
    log_capture log;
    zarn_param p;
    test_params(&p, 32, 32, &log);
    p.rc.i_qp_constant = 23;
    p.rc.f_ip_factor = 1.4f;
    p.rc.f_pb_factor = 1.3f;
    p.i_bframes = 3;
    p.i_b_pyramid = ZARN_B_PYRAMID_NORMAL;
    auto qps = frame_qps(p, 9);
    ASSERT_EQ(qps.size(), 9u);
    for (auto &e : qps) {
        const int type = e.second.first, qp = e.second.second;
        if (ZARN_FRAMETYPE_IS_I(type))
            EXPECT_EQ(qp, 20);
        else if (type == ZARN_FRAMETYPE_P)
            EXPECT_EQ(qp, 23);
        else if (type == ZARN_FRAMETYPE_B_REF)
            EXPECT_EQ(qp, 24); /* (23 + 25) / 2 */
        else
            EXPECT_EQ(qp, 25);
    }
}

// The range runs from 20.09 rounded down to 25.27 rounded up. The picture field holds the QP plus
// one, so that 0 can mean not forced: 31 asks for 30 and is clipped to 26, while 22 asks for 21
// and passes.
TEST(FrameQp, ForcedQpIsClippedToTheTypeRange)
{
    log_capture log;
    zarn_param p;
    test_params(&p, 32, 32, &log);
    p.rc.i_qp_constant = 23;
    p.rc.f_ip_factor = 1.4f;
    p.rc.f_pb_factor = 1.3f;
    /* Forced 30 (31 on the picture) beyond the range 20..26; forced 21 inside. */
    auto qps = frame_qps(p, 3, {0, 31, 22});
    EXPECT_EQ(qps[1].second, 26);
    EXPECT_EQ(qps[2].second, 21);
}

TEST(FrameQp, ZonesMoveTheQp)
{
    log_capture log;
    zarn_param p;
    test_params(&p, 32, 32, &log);
    /* Wide factors give every type the range 18..42. */
    p.rc.i_qp_constant = 30;
    p.rc.f_ip_factor = 4.0f;
    p.rc.f_pb_factor = 4.0f;
    p.i_bframes = 0;
    // A slash separates the zones, and both frame numbers of a zone are inclusive. q= sets the QP
    // and b= scales the bits, which lowers the QP by 6 log2 of the factor. The P-frames outside
    // both zones stay at 30.
    char zones[] = "2,3,q=20/4,5,b=2";
    p.rc.psz_zones = zones;
    auto qps = frame_qps(p, 7);
    ASSERT_EQ(qps.size(), 7u);
    EXPECT_EQ(qps[0].second, 18); /* I: 30 - 6 log2 4 */
    EXPECT_EQ(qps[1].second, 30);
    EXPECT_EQ(qps[2].second, 20); /* forced by the zone */
    EXPECT_EQ(qps[3].second, 20);
    EXPECT_EQ(qps[4].second, 24); /* twice the bits: 6 QP lower */
    EXPECT_EQ(qps[5].second, 24);
    EXPECT_EQ(qps[6].second, 30);
}

// Three ways to be wrong: an end before the start, a bit factor of 0, which has no logarithm, and
// text that doesn't parse.
TEST(FrameQp, BadZonesFailTheOpen)
{
    for (const char *z : {"5,2,q=20", "1,2,b=0", "nonsense"}) {
        log_capture log;
        zarn_param p;
        test_params(&p, 32, 32, &log);
        std::string zones = z;
        p.rc.psz_zones = (char *)zones.c_str();
        EXPECT_EQ(zarn_encoder_open(&p), nullptr) << z;
        EXPECT_TRUE(log_has(log, "invalid zone")) << z;
    }
}

TEST(FrameQp, MacroblockQpIsTheFrameQpWithoutAq)
{
    log_capture log;
    zarn_param p;
    test_params(&p, 32, 32, &log);
    p.rc.i_qp_constant = 31;
    p.rc.f_ip_factor = 1.0f;
    p.rc.f_pb_factor = 1.0f;
    zarn_encoder *h = zarn_encoder_open(&p);
    ASSERT_NE(h, nullptr);
    // No frame is started in this test, so the slice type and the frame's QP are put in place
    // directly.
    h->sh.i_type = ZARN_SLICE_TYPE_P;
    h->rc->qp_float = 31.4f;
    EXPECT_EQ(zarn_ratecontrol_qp_for_mb(h), 31);
    // Rounding alone would give 32; the clip to the range brings it back to 31.
    h->rc->qp_float = 31.6f;
    EXPECT_EQ(zarn_ratecontrol_qp_for_mb(h), 31); /* the type's range is 31..31 */
    zarn_encoder_destroy(h);
}

} // namespace
