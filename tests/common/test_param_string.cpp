/*
 * Checks the text that zarn_param_to_string makes from a parameter record: one line of items in a
 * fixed order, most of them name=value pairs. Many items appear under conditions, so the tests
 * compare whole strings for default and lossless records and otherwise search for runs of
 * neighbouring items. Such a run fails when an unexpected item slips in between as well as when
 * one is missing. The later tests use long, extreme or unknown values, for which the text must
 * still be complete.
 */
#include "common/common.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <string>

namespace {

std::string options(const zarn_param &p, int with_resolution = 0)
{
    // The string comes from the aligned allocator and belongs to the caller, so it is copied and
    // released here. On NULL the test goes on with an empty string, since std::string cannot be
    // built from a null pointer.
    char *s = zarn_param_to_string(&p, with_resolution);
    EXPECT_NE(s, nullptr);
    std::string copy = s ? s : "";
    zarn_free_aligned(s);
    return copy;
}

zarn_param defaults()
{
    zarn_param p;
    zarn_param_default(&p);
    return p;
}

/* Items up to and including intra_refresh, the same for every rate control. */
const char *const common_items =
    "cabac=1 ref=3 deblock=1:0:0 analyse=0x3:0x113 me=hex subme=7 psy=1 fade_compensate=0.00 "
    "psy_rd=1.00:0.00 mixed_ref=1 me_range=16 chroma_me=1 trellis=1 8x8dct=1 cqm=0 deadzone=21,11 "
    "fast_pskip=1 chroma_qp_offset=0 threads=0 lookahead_threads=0 sliced_threads=0 nr=0 decimate=1 "
    "interlaced=0 bluray_compat=0 constrained_intra=0 fgo=0 bframes=3 b_pyramid=2 b_adapt=1 b_bias=0 "
    "direct=1 weightb=1 open_gop=0 weightp=2 keyint=250 keyint_min=0 scenecut=40 intra_refresh=0";

// Without the size test, the subtraction would wrap around for a tail longer than s, and compare
// would throw.
bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && !s.compare(s.size() - tail.size(), tail.size(), tail);
}

}

TEST(ParamString, DefaultsOfThisBuild)
{
#if ZARN_BIT_DEPTH == 8
    EXPECT_EQ(options(defaults()),
              "cabac=1 ref=3 deblock=1:0:0 analyse=0x3:0x113 me=hex subme=7 psy=1 fade_compensate=0.00 "
              "psy_rd=1.00:0.00 mixed_ref=1 me_range=16 chroma_me=1 trellis=1 8x8dct=1 cqm=0 "
              "deadzone=21,11 fast_pskip=1 chroma_qp_offset=0 threads=0 lookahead_threads=0 "
              "sliced_threads=0 nr=0 decimate=1 interlaced=0 bluray_compat=0 constrained_intra=0 fgo=0 "
              "bframes=3 b_pyramid=2 b_adapt=1 b_bias=0 direct=1 weightb=1 open_gop=0 weightp=2 "
              "keyint=250 keyint_min=0 scenecut=40 intra_refresh=0 rc_lookahead=40 rc=crf mbtree=1 "
              "crf=23.0000 qcomp=0.60 qpmin=0:0:0 qpmax=69:69:69 qpstep=4 ip_ratio=1.40 aq=1:1.00");
#elif ZARN_BIT_DEPTH == 9
    // The upper QP limit grows by 6 for each bit of depth: 69 at 8 bits, 75 at 9 and 81 at 10.
    EXPECT_EQ(options(defaults()), std::string(common_items) +
                                       " rc_lookahead=40 rc=crf mbtree=1 crf=23.0000 qcomp=0.60 "
                                       "qpmin=0:0:0 qpmax=75:75:75 qpstep=4 ip_ratio=1.40 aq=1:1.00");
#else
    EXPECT_EQ(options(defaults()), std::string(common_items) +
                                       " rc_lookahead=40 rc=crf mbtree=1 crf=23.0000 qcomp=0.60 "
                                       "qpmin=0:0:0 qpmax=81:81:81 qpstep=4 ip_ratio=1.40 aq=1:1.00");
#endif
    /* The depth-dependent constant QP shows in constant-QP mode. */
    zarn_param p = defaults();
    // The expected QP is 23 at 8 bits, 29 at 9 and 35 at 10. Constant QP also drops the items from
    // qcomp to qpstep.
    p.rc.i_rc_mode = ZARN_RC_CQP;
    EXPECT_TRUE(ends_with(options(p), " rc=cqp mbtree=1 qp=" + std::to_string(23 + 6 * (ZARN_BIT_DEPTH - 8)) +
                                          " ip_ratio=1.40 aq=1:1.00"));
}

// QP 0 cuts the line short: ip_ratio and aq no longer follow. With mbtree off and no VBV,
// rc_lookahead is missing too. The nonzero second argument puts size, frame rate, time base and
// bit depth in front.
TEST(ParamString, StatisticsHeaderOfALosslessRecord)
{
    zarn_param p = defaults();
    p.i_width = 1920;
    p.i_height = 1080;
    p.rc.i_rc_mode = ZARN_RC_CQP;
    p.rc.i_qp_constant = 0;
    p.rc.b_mbtree = 0;
    EXPECT_EQ(options(p, 1), "1920x1080 fps=25/1 timebase=0/0 bitdepth=" + std::to_string(ZARN_BIT_DEPTH) +
                                 " " + common_items + " rc=cqp mbtree=0 qp=0");
}

TEST(ParamString, ConditionalItems)
{
    zarn_param p = defaults();
    p.analyse.b_psy = 0;
    std::string s = options(p);
    EXPECT_EQ(s.find("fade_compensate"), std::string::npos);
    EXPECT_EQ(s.find("psy_rd"), std::string::npos);
    EXPECT_NE(s.find(" psy=0 mixed_ref=1"), std::string::npos);

    p = defaults();
    p.analyse.intra_partitions = 0;
    p.analyse.inter_partitions = 0;
    p.b_opencl = 1;
    p.i_slices = 4;
    p.i_slice_min_mbs = 2;
    p.b_interlaced = 1;
    p.b_tff = 0;
    p.b_stitchable = 1;
    p.i_bframes = 0;
    p.analyse.i_weightp = -1;
    p.i_keyint = ZARN_KEYINT_INFINITE;
    p.rc.b_mbtree = 0;
    p.crop_rect.i_bottom = 8;
    p.i_frame_packing = 3;
    p.rc.i_aq_mode = 0;
    // Zones are counted but have no string, so the line ends in the bare word zones.
    p.rc.i_zones = 2;
    s = options(p);
    EXPECT_EQ(s.rfind("opencl=1 cabac=1 ", 0), 0u);
    EXPECT_NE(s.find(" analyse=0:0 "), std::string::npos);
    EXPECT_NE(s.find(" sliced_threads=0 slices=4 slice_min_mbs=2 nr=0 "), std::string::npos);
    EXPECT_NE(s.find(" interlaced=bff bluray_compat=0 stitchable=1 constrained_intra=0 "), std::string::npos);
    // With no B-frames the items from b_pyramid to open_gop vanish, and a weightp of -1 prints as
    // 0.
    EXPECT_NE(s.find(" bframes=0 weightp=0 keyint=infinite keyint_min=0 "), std::string::npos);
    EXPECT_NE(s.find(" intra_refresh=0 rc=crf mbtree=0 crf="), std::string::npos); /* no rc_lookahead */
    EXPECT_TRUE(ends_with(s, " crop_rect=0,0,0,8 frame-packing=3 ip_ratio=1.40 aq=0 zones"));

    p = defaults();
    p.b_fake_interlaced = 1;
    p.rc.b_mbtree = 0;
    s = options(p);
    EXPECT_NE(s.find(" interlaced=fake "), std::string::npos);
    // pb_ratio needs B-frames and mbtree off: it is absent above with 0 B-frames, and absent from
    // the default line with mbtree on.
    EXPECT_TRUE(ends_with(s, " ip_ratio=1.40 pb_ratio=1.30 aq=1:1.00"));
}

TEST(ParamString, RateControlMethods)
{
    zarn_param p = defaults();
    p.rc.i_rc_mode = ZARN_RC_ABR;
    p.rc.i_bitrate = 5000;
    p.rc.i_qp_min_type[0] = 11; /* P */
    p.rc.i_qp_min_type[1] = 12; /* B */
    p.rc.i_qp_min_type[2] = 10; /* I */
    std::string s = options(p);
    EXPECT_NE(s.find(" rc=abr mbtree=1 bitrate=5000 ratetol=1.0 qcomp=0.60 qpmin=10:11:12 "),
              std::string::npos);
    EXPECT_EQ(s.find("vbv_maxrate"), std::string::npos);

    // With a buffer set and a peak rate equal to the bitrate, the method is named cbr although
    // i_rc_mode is still ABR.
    p.rc.i_vbv_maxrate = 5000;
    p.rc.i_vbv_bufsize = 3000;
    p.i_nal_hrd = ZARN_NAL_HRD_CBR;
    p.rc.b_filler = 1;
    s = options(p);
    EXPECT_NE(s.find(" rc=cbr mbtree=1 bitrate=5000 "), std::string::npos);
    EXPECT_NE(s.find(" qpstep=4 vbv_maxrate=5000 vbv_bufsize=3000 nal_hrd=cbr filler=1 ip_ratio"),
              std::string::npos);

    // Reading statistics takes precedence over the cbr name and adds the two blur items ahead of
    // the VBV ones.
    p.rc.b_stat_read = 2;
    s = options(p);
    EXPECT_NE(s.find(" rc=2pass mbtree=1 "), std::string::npos);
    EXPECT_NE(s.find(" qpstep=4 cplxblur=20.0 qblur=0.5 vbv_maxrate="), std::string::npos);

    p = defaults();
    p.rc.i_vbv_maxrate = 4000;
    p.rc.i_vbv_bufsize = 4000;
    p.rc.f_crf_max = 30;
    s = options(p);
    EXPECT_NE(s.find(" vbv_maxrate=4000 vbv_bufsize=4000 crf_max=30.0 nal_hrd=none filler=0 "),
              std::string::npos);

    p.rc.i_rc_mode = ZARN_RC_CQP;
    // rc_lookahead stays without mbtree because the VBV is still set; the lossless record above
    // has neither and loses the item.
    p.rc.b_mbtree = 0;
    s = options(p);
    EXPECT_NE(s.find(" rc_lookahead=40 rc=cqp mbtree=0 qp="), std::string::npos);
    EXPECT_NE(s.find(" nal_hrd=none filler=0 ip_ratio="), std::string::npos);
}

TEST(ParamString, LongZoneStringGrowsTheBlock)
{
    zarn_param p = defaults();
    std::string zones(990, 'z');
    // The record merely points into the std::string, so zones and huge must outlive the calls that
    // format them. Their lengths mean that no fixed block size can do.
    p.rc.psz_zones = (char *)zones.c_str();
    EXPECT_TRUE(ends_with(options(p), " zones=" + zones));
    std::string huge(200000, 'q');
    p.rc.psz_zones = (char *)huge.c_str();
    EXPECT_TRUE(ends_with(options(p), " zones=" + huge));
}

/* Values that validation leaves alone can print far wider than usual; the block
 * must hold all of them (the sanitizer run checks every byte). */
TEST(ParamString, ExtremeValuesFit)
{
    zarn_param p = defaults();
    std::string zones(5000, 'z');
    // FLT_MAX printed with two decimals takes 39 digits before the point, 42 characters in all and
    // 43 with a minus sign; INT_MIN takes 11. The block size has to allow for these widths.
    p.rc.f_fade_compensate = FLT_MAX;
    p.analyse.f_psy_rd = -FLT_MAX;
    p.analyse.f_psy_rd_trellis = FLT_MAX;
    p.rc.f_crf = FLT_MAX;
    p.rc.f_qcomp = -FLT_MAX;
    p.rc.f_crf_max = FLT_MAX;
    p.rc.f_ip_factor = FLT_MAX;
    p.rc.f_pb_factor = FLT_MAX;
    p.rc.f_aq_strength = -FLT_MAX;
    p.rc.i_vbv_bufsize = INT_MIN;
    p.rc.i_vbv_maxrate = INT_MIN;
    // With mbtree off and the default B-frames, pb_ratio appears, so its FLT_MAX is printed too.
    p.rc.b_mbtree = 0;
    p.i_frameref = INT_MIN;
    p.i_deblock_alpha_offset = INT_MIN;
    p.i_deblock_beta_offset = INT_MIN;
    p.analyse.intra_partitions = ~0u;
    p.analyse.inter_partitions = ~0u;
    p.i_slices = p.i_slices_max = p.i_slice_max_size = p.i_slice_max_mbs = p.i_slice_min_mbs = INT_MIN;
    for (int i = 0; i < 3; i++)
        p.rc.i_qp_min_type[i] = p.rc.i_qp_max_type[i] = INT_MIN;
    p.crop_rect.i_left = p.crop_rect.i_top = p.crop_rect.i_right = p.crop_rect.i_bottom = UINT32_MAX;
    p.i_frame_packing = INT_MAX;
    p.rc.psz_zones = (char *)zones.c_str();
    p.i_width = p.i_height = INT_MIN;
    p.i_fps_num = p.i_fps_den = p.i_timebase_num = p.i_timebase_den = UINT32_MAX;
    p.b_opencl = INT_MIN;

    for (int flag = 0; flag < 2; flag++) {
        std::string s = options(p, flag);
        EXPECT_GT(s.size(), 1000u + zones.size());
        EXPECT_NE(s.find(" fade_compensate=340282346638528859811704183484516925440.00 "), std::string::npos);
        EXPECT_NE(s.find(" crop_rect=4294967295,4294967295,4294967295,4294967295"), std::string::npos);
        EXPECT_TRUE(ends_with(s, " zones=" + zones));
    }

    /* ABR prints the rate tolerance: "inf" is 1e9, but any float reads. */
    p.rc.i_rc_mode = ZARN_RC_ABR;
    p.rc.f_ratetol = FLT_MAX;
    p.rc.psz_zones = NULL;
    std::string s = options(p);
    EXPECT_NE(s.find(" ratetol=340282346638528859811704183484516925440.0 "), std::string::npos);
}

TEST(ParamString, ValuesWithoutANamePrintAsNumbers)
{
    /* A record that never went through validation may hold any code. */
    zarn_param p = defaults();
    p.analyse.i_me = 9;
    // A nonzero buffer size is what makes the nal_hrd item appear.
    p.rc.i_vbv_bufsize = 100;
    p.i_nal_hrd = -4;
    std::string s = options(p);
    EXPECT_NE(s.find(" me=9 subme=7 "), std::string::npos);
    EXPECT_NE(s.find(" nal_hrd=-4 filler=0"), std::string::npos);
    // Both ends of the range count: 9 is too large and -1 too small to have a method name.
    p.analyse.i_me = -1;
    EXPECT_NE(options(p).find(" me=-1 "), std::string::npos);
}
