/*
 * Checks how a parameter record is narrowed, by the first-pass speed-up and by
 * zarn_param_restrict_to_profile for a named profile and a list of devices. The fixture gives each
 * of its tests a default record, and calls within a test work on that same record, so earlier
 * limits remain until the test resets it. A failed restriction returns -1 with a message but can
 * leave changes behind. The outcome depends on the bit depth, so one group of tests is built for 8
 * bits and another for the other depths.
 */
#include "common/common.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class ParamProfile : public testing::Test {
protected:
    void SetUp() override { zarn_param_default(&p); }
    /* The call's result and what it wrote to standard error. */
    int restrict_to(const char *profile, const char *device, std::string *err = NULL)
    {
        // A capture spans exactly one call, since GoogleTest allows one standard error capture at
        // a time. It is collected even when err is NULL, because the next capture could not start
        // otherwise.
        testing::internal::CaptureStderr();
        int r = zarn_param_restrict_to_profile(&p, profile, device);
        std::string text = testing::internal::GetCapturedStderr();
        if (err)
            *err = text;
        return r;
    }
    zarn_param p;
};

}

TEST(ParamFirstPass, OnlyAFirstPassIsSpedUp)
{
    zarn_param p, d;
    zarn_param_default(&d);
    p = d;
    zarn_param_first_pass_speedup(&p);
    EXPECT_EQ(memcmp(&p, &d, sizeof(p)), 0); /* no pass at all */

    p.rc.b_stat_write = 1;
    p.rc.b_stat_read = 2; /* a middle pass reads as well */
    zarn_param before = p;
    zarn_param_first_pass_speedup(&p);
    EXPECT_EQ(memcmp(&p, &before, sizeof(p)), 0);

    // Writing without reading marks a first pass. b_fast_pskip and i_fgo are first moved away from
    // the expected results; their defaults 1 and 0 would pass without any change being made.
    p = d;
    p.rc.b_stat_write = 1;
    p.analyse.b_fast_pskip = 0;
    p.analyse.i_fgo = 10;
    zarn_param_first_pass_speedup(&p);
    EXPECT_EQ(p.i_frameref, 1);
    EXPECT_EQ(p.analyse.b_8x8dct, 0);
    EXPECT_EQ(p.analyse.inter_partitions, 0u);
    EXPECT_EQ(p.analyse.i_me, ZARN_ME_DIA);
    EXPECT_EQ(p.analyse.i_subme, 2);
    EXPECT_EQ(p.analyse.i_trellis, 0);
    EXPECT_EQ(p.analyse.b_fast_pskip, 1);
    EXPECT_EQ(p.analyse.i_fgo, 0);
    EXPECT_EQ(p.analyse.intra_partitions, 3u); /* intra search is kept */

    // The subme value is capped at 2, not set to 2: the default 7 became 2 above, while 1 stays 1.
    p.analyse.i_subme = 1;
    zarn_param_first_pass_speedup(&p);
    EXPECT_EQ(p.analyse.i_subme, 1);
}

TEST_F(ParamProfile, NothingRequestedChangesNothing)
{
    zarn_param before = p;
    EXPECT_EQ(restrict_to(NULL, NULL), 0);
    EXPECT_EQ(memcmp(&p, &before, sizeof(p)), 0);
}

TEST_F(ParamProfile, InvalidNames)
{
    std::string err;
    EXPECT_EQ(restrict_to("extended", NULL, &err), -1);
    EXPECT_EQ(err, "zarn [error]: invalid profile: extended\n");
    // With no name given, the profile number in the record is checked instead. It goes back to 0
    // below, so that the next failure can come from the device.
    p.i_profile_idc = -5;
    EXPECT_EQ(restrict_to(NULL, NULL, &err), -1);
    EXPECT_NE(err.find("zarn [error]: invalid profile: "), std::string::npos);
    p.i_profile_idc = 0;
    EXPECT_EQ(restrict_to("high10", "toaster", &err), -1);
    EXPECT_EQ(err, "zarn [error]: invalid device: toaster\n");
}

TEST_F(ParamProfile, ProfileNamesIgnoreCase)
{
    EXPECT_EQ(restrict_to("High10", NULL), 0);
    EXPECT_EQ(p.i_profile_idc, 110);
    EXPECT_EQ(restrict_to("HIGH444", NULL), 0);
    EXPECT_EQ(p.i_profile_idc, 244);
}

TEST_F(ParamProfile, High444SkipsTheLosslessAndColourChecks)
{
    p.rc.i_rc_mode = ZARN_RC_CQP;
    p.rc.i_qp_constant = 0;
    p.i_csp = ZARN_CSP_I444;
    EXPECT_EQ(restrict_to("high444", NULL), 0);
    EXPECT_EQ(p.i_profile_idc, 244);
}

TEST_F(ParamProfile, ColourSpaceLimits)
{
    std::string err;
    // BGR counts as 4:4:4 once the flag bits are masked off, so a flipped picture is judged like
    // an upright one.
    p.i_csp = ZARN_CSP_BGR | ZARN_CSP_FLAG_VFLIP; /* the flags do not count */
    EXPECT_EQ(restrict_to("high422", NULL, &err), -1);
    EXPECT_EQ(err, "zarn [error]: high422 profile doesn't support 4:4:4\n");
    p.i_csp = ZARN_CSP_NV16;
    EXPECT_EQ(restrict_to("high422", NULL), 0);
    EXPECT_EQ(p.i_profile_idc, 122);
    EXPECT_EQ(restrict_to("high10", NULL, &err), -1);
    EXPECT_EQ(err, "zarn [error]: high10 profile doesn't support 4:2:2\n");
}

TEST_F(ParamProfile, LosslessNeedsHigh444)
{
    std::string err;
    p.rc.i_rc_mode = ZARN_RC_CQP;
    p.rc.i_qp_constant = 0;
    EXPECT_EQ(restrict_to("high10", NULL, &err), -1);
    EXPECT_EQ(err, "zarn [error]: high10 profile doesn't support lossless\n");
    p.rc.i_qp_constant = 1;
    EXPECT_EQ(restrict_to("high10", NULL), 0);
    /* ABR is never lossless. */
    p.rc.i_rc_mode = ZARN_RC_ABR;
    p.rc.i_qp_constant = 0;
    EXPECT_EQ(restrict_to("high10", NULL), 0);
}

TEST_F(ParamProfile, DevicesRecognisedBeforeTheyAreChecked)
{
    /* An unknown device is reported as such, also where no device could pass. */
    std::string err;
    // In builds above 8 bits dxva would fail too, on the bit depth, so the name lookup has to come
    // before that check.
    EXPECT_EQ(restrict_to(NULL, "fridge+dxva", &err), -1);
    EXPECT_NE(err.find("invalid device: fridge\n"), std::string::npos);
}

#if ZARN_BIT_DEPTH == 8

// The inputs lie above the limits so that the caps show: references go from 8 to 3, weightp from 2
// to 1. A VBV that is not set takes the cap of 10000 itself. Ending at Main in turn removes the
// 8x8 transform and resets the matrices to flat.
TEST_F(ParamProfile, PspLimitsTheStreamToMain)
{
    p.i_frameref = 8;
    p.analyse.i_weightp = 2;
    p.i_cqm = ZARN_CQM_JVT;
    EXPECT_EQ(restrict_to(NULL, "psp"), 0);
    EXPECT_EQ(p.i_profile_idc, 77);
    EXPECT_EQ(p.b_level_force, 1);
    EXPECT_EQ(p.i_level_idc, -1); /* psp leaves the level */
    EXPECT_EQ(p.i_frameref, 3);
    EXPECT_EQ(p.i_b_pyramid, 0);
    EXPECT_EQ(p.analyse.i_weightp, 1);
    EXPECT_EQ(p.rc.i_vbv_maxrate, 10000);
    EXPECT_EQ(p.rc.i_vbv_bufsize, 10000);
    /* Main profile settings. */
    EXPECT_EQ(p.analyse.b_8x8dct, 0);
    EXPECT_EQ(p.i_cqm, ZARN_CQM_FLAT);
}

TEST_F(ParamProfile, GenericCapsHighToMain)
{
    p.i_bframes = 8;
    p.i_level_idc = 51;
    EXPECT_EQ(restrict_to("high", "generic"), 0);
    EXPECT_EQ(p.i_profile_idc, 77);
    EXPECT_EQ(p.analyse.b_8x8dct, 0);
    EXPECT_EQ(p.i_bframes, 3);
    EXPECT_EQ(p.i_level_idc, 30);
}

TEST_F(ParamProfile, DevicesApplyInOrder)
{
    p.rc.i_vbv_maxrate = 50000;
    EXPECT_EQ(restrict_to(NULL, "dxva/bluray"), 0);
    EXPECT_EQ(p.rc.i_vbv_maxrate, 40000);
    EXPECT_EQ(p.rc.i_vbv_bufsize, 30000);
    EXPECT_EQ(p.b_bluray_compat, 1);
    EXPECT_EQ(p.i_level_idc, 41);
    EXPECT_EQ(p.i_profile_idc, 100);

    /* Unset VBV becomes the cap; the automatic values too. */
    zarn_param_default(&p);
    p.rc.i_vbv_bufsize = -2;
    // The hyphen belongs to the name Blu-ray and does not separate devices, unlike in a tune list.
    EXPECT_EQ(restrict_to(NULL, "Blu-ray"), 0);
    EXPECT_EQ(p.rc.i_vbv_maxrate, 40000);
    EXPECT_EQ(p.rc.i_vbv_bufsize, 30000);

    zarn_param_default(&p);
    EXPECT_EQ(restrict_to(NULL, "iphone,blu-ray,xbox360"), 0);
    // 24000 lies below the 40000 that Blu-ray alone gives, so the list ends with the tighter
    // limit, while the Blu-ray flag remains.
    EXPECT_EQ(p.rc.i_vbv_maxrate, 24000);
    EXPECT_EQ(p.b_bluray_compat, 1);
}

// Level 42 is an upper limit and also the value for an automatic level: 51 drops to 42, the
// default -1 becomes 42, and 31 is kept because it is already lower.
TEST_F(ParamProfile, Ps3Level)
{
    p.i_level_idc = 51;
    EXPECT_EQ(restrict_to(NULL, "ps3"), 0);
    EXPECT_EQ(p.i_level_idc, 42);
    EXPECT_EQ(p.rc.i_vbv_maxrate, 31250);
    zarn_param_default(&p);
    EXPECT_EQ(restrict_to(NULL, "PS3"), 0);
    EXPECT_EQ(p.i_level_idc, 42);
    zarn_param_default(&p);
    p.i_level_idc = 31;
    EXPECT_EQ(restrict_to(NULL, "ps3"), 0);
    EXPECT_EQ(p.i_level_idc, 31);
}

TEST_F(ParamProfile, DeviceChecks)
{
    std::string err;
    p.i_csp = ZARN_CSP_I422;
    EXPECT_EQ(restrict_to(NULL, "psv", &err), -1);
    EXPECT_EQ(err, "zarn [error]: psv doesn't support 4:2:2\n");
    EXPECT_EQ(p.b_level_force, 1); /* the check sets it first */
    p.i_csp = ZARN_CSP_I444;
    EXPECT_EQ(restrict_to(NULL, "psv", &err), -1);
    EXPECT_EQ(err, "zarn [error]: psv doesn't support 4:4:4\n");

    zarn_param_default(&p);
    p.rc.f_crf = 0.5f;
    EXPECT_EQ(restrict_to(NULL, "ipad", &err), -1);
    EXPECT_EQ(err, "zarn [error]: ipad doesn't support lossless\n");

    /* Devices before the failing one stay applied. */
    zarn_param_default(&p);
    p.i_level_idc = 51;
    EXPECT_EQ(restrict_to(NULL, "dxva,fridge", NULL), -1);
    EXPECT_EQ(p.i_level_idc, 41);
}

// The call fails on interlacing, yet the Baseline settings are already written, so -1 does not
// mean an unchanged record. The matrix file is a string literal here: its pointer has to be
// cleared without being freed.
TEST_F(ParamProfile, Baseline)
{
    std::string err;
    p.b_interlaced = 1;
    p.psz_cqmfile = (char *)"matrices.cfg";
    EXPECT_EQ(restrict_to("baseline", NULL, &err), -1);
    EXPECT_EQ(err, "zarn [error]: baseline profile doesn't support interlacing\n");
    EXPECT_EQ(p.b_cabac, 0);
    EXPECT_EQ(p.i_bframes, 0);
    EXPECT_EQ(p.analyse.b_8x8dct, 0);
    EXPECT_EQ(p.analyse.i_weightp, 0);
    EXPECT_EQ(p.psz_cqmfile, nullptr);

    p.b_interlaced = 0;
    p.b_fake_interlaced = 1;
    EXPECT_EQ(restrict_to("baseline", NULL, &err), -1);
    EXPECT_EQ(err, "zarn [error]: baseline profile doesn't support fake interlacing\n");
    p.b_fake_interlaced = 0;
    EXPECT_EQ(restrict_to("baseline", NULL), 0);
    EXPECT_EQ(p.i_profile_idc, 66);
}

TEST_F(ParamProfile, MainLosslessByRateFactor)
{
    std::string err;
    // At 8 bits a rate factor of 0.5 already counts as lossless, while 1.0 does not.
    p.rc.f_crf = 0.5f;
    EXPECT_EQ(restrict_to("main", NULL, &err), -1);
    EXPECT_EQ(err, "zarn [error]: main profile doesn't support lossless\n");
    p.rc.f_crf = 1.0f;
    EXPECT_EQ(restrict_to("main", NULL), 0);
    EXPECT_EQ(p.i_profile_idc, 77);
}

TEST_F(ParamProfile, ProfileFromTheRecord)
{
    /* Without a name the record's profile is enforced, its messages named. */
    std::string err;
    p.i_profile_idc = 77;
    p.i_csp = ZARN_CSP_I422;
    EXPECT_EQ(restrict_to(NULL, NULL, &err), -1);
    EXPECT_EQ(err, "zarn [error]: main profile doesn't support 4:2:2\n");
}

#else

TEST_F(ParamProfile, HighBitDepthNeedsHigh10)
{
    std::string err;
    for (const char *profile : {"baseline", "main", "high"}) {
        EXPECT_EQ(restrict_to(profile, NULL, &err), -1) << profile;
        EXPECT_EQ(err, std::string("zarn [error]: ") + profile + " profile doesn't support a bit depth of " +
                           std::to_string(ZARN_BIT_DEPTH) + "\n");
    }
    // The failed baseline and main calls above must not have written their settings: CABAC and the
    // 8x8 transform are still on, whereas in an 8-bit build a failed Baseline call does switch
    // them off.
    EXPECT_EQ(restrict_to("high10", NULL), 0);
    EXPECT_EQ(p.i_profile_idc, 110);
    /* No baseline or main settings in these builds. */
    EXPECT_EQ(p.b_cabac, 1);
    EXPECT_EQ(p.analyse.b_8x8dct, 1);
}

TEST_F(ParamProfile, NoDeviceInHighBitDepth)
{
    std::string err;
    for (const char *device : {"dxva", "bluray", "psp", "psv", "ps3", "xbox", "iphone", "generic"}) {
        EXPECT_EQ(restrict_to(NULL, device, &err), -1) << device;
        EXPECT_EQ(err, std::string("zarn [error]: ") + device + " doesn't support a bit depth of " +
                           std::to_string(ZARN_BIT_DEPTH) + "\n");
    }
    // Both complaints apply here; getting the 4:2:2 message shows that the colour format is
    // checked before the bit depth.
    p.i_csp = ZARN_CSP_I422;
    EXPECT_EQ(restrict_to(NULL, "dxva", &err), -1);
    EXPECT_EQ(err, "zarn [error]: dxva doesn't support 4:2:2\n");
}

TEST_F(ParamProfile, LosslessByRateFactorCountsTheDepth)
{
    /* CRF -6 at 9 bits, -12 at 10 bits, is the lossless point. */
    p.rc.f_crf = 0.5f - ZARN_QP_BD_OFFSET;
    // At 10 bits the offset is 12, so -11.5 is lossless and fails while -11 passes, the
    // counterparts of 0.5 and 1.0 at 8 bits.
    EXPECT_EQ(restrict_to("high10", NULL), -1);
    p.rc.f_crf = 1.0f - ZARN_QP_BD_OFFSET;
    EXPECT_EQ(restrict_to("high10", NULL), 0);
}

#endif
