/*
 * Checks the settings that zarn_param_default_with_preset produces from a preset and a list of
 * tunes. The expected values imply a fixed order: the defaults fill the record, the preset
 * overrides them, then the tunes apply from left to right. A call therefore does not depend on
 * what the record held before, and the tests reuse one record for several calls. An unknown name
 * ends the work with -1 and a message on standard error, leaving the steps already done in place.
 */
#include "common/base.h"

#include <gtest/gtest.h>

#include <string>

namespace {

zarn_param defaults()
{
    zarn_param p;
    zarn_param_default(&p);
    return p;
}

}

TEST(ParamPreset, NoPresetNoTuneIsTheDefault)
{
    zarn_param p, d = defaults();
    ASSERT_EQ(zarn_param_default_with_preset(&p, NULL, NULL), 0);
    EXPECT_EQ(memcmp(&p, &d, sizeof(p)), 0);
    /* medium changes nothing, and 5 is medium. */
    ASSERT_EQ(zarn_param_default_with_preset(&p, "medium", NULL), 0);
    EXPECT_EQ(memcmp(&p, &d, sizeof(p)), 0);
    ASSERT_EQ(zarn_param_default_with_preset(&p, "5", NULL), 0);
    EXPECT_EQ(memcmp(&p, &d, sizeof(p)), 0);
}

TEST(ParamPreset, PresetColumns)
{
    // Row order matters: the loop also selects each preset by its position, so ultrafast must stay
    // at 0, medium at 5 and placebo at 9.
    struct {
        const char *preset;
        int ref, subme, me, me_range, mixed_refs, trellis, weightp, lookahead, mbtree, b_adapt, direct,
            bframes, fast_pskip;
        uint32_t partitions;
    } cases[] = {
        {"ultrafast", 1, 0, 0, 16, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0},
        {"superfast", 1, 1, 0, 16, 0, 0, 1, 0, 0, 1, 1, 3, 1, 0x3},
        {"veryfast", 1, 2, 1, 16, 0, 0, 1, 10, 1, 1, 1, 3, 1, 0x113},
        {"faster", 2, 4, 1, 16, 0, 1, 1, 20, 1, 1, 1, 3, 1, 0x113},
        {"fast", 2, 6, 1, 16, 1, 1, 1, 30, 1, 1, 1, 3, 1, 0x113},
        {"medium", 3, 7, 1, 16, 1, 1, 2, 40, 1, 1, 1, 3, 1, 0x113},
        {"slow", 5, 8, 2, 16, 1, 1, 2, 50, 1, 2, 3, 3, 1, 0x113},
        {"slower", 8, 9, 2, 16, 1, 2, 2, 60, 1, 2, 3, 3, 1, 0x133},
        {"veryslow", 16, 10, 2, 24, 1, 2, 2, 60, 1, 2, 3, 8, 1, 0x133},
        {"placebo", 16, 11, 4, 24, 1, 2, 2, 60, 1, 2, 3, 16, 0, 0x133},
    };
    for (int i = 0; i < ZARN_ARRAY_SIZE(cases); i++) {
        const auto &c = cases[i];
        /* By name and by index. */
        std::string index = std::to_string(i);
        // The pointer from index.c_str() stays valid because index lives until the end of the
        // outer iteration.
        for (const char *preset : {c.preset, index.c_str()}) {
            SCOPED_TRACE(preset);
            zarn_param p;
            ASSERT_EQ(zarn_param_default_with_preset(&p, preset, NULL), 0);
            EXPECT_EQ(p.i_frameref, c.ref);
            EXPECT_EQ(p.analyse.i_subme, c.subme);
            EXPECT_EQ(p.analyse.i_me, c.me);
            EXPECT_EQ(p.analyse.i_me_range, c.me_range);
            EXPECT_EQ(p.analyse.b_mixed_refs, c.mixed_refs);
            EXPECT_EQ(p.analyse.i_trellis, c.trellis);
            EXPECT_EQ(p.analyse.i_weightp, c.weightp);
            EXPECT_EQ(p.rc.i_rc_lookahead, c.lookahead);
            EXPECT_EQ(p.rc.b_mbtree, c.mbtree);
            EXPECT_EQ(p.i_b_adapt, c.b_adapt);
            EXPECT_EQ(p.analyse.i_direct, c.direct);
            EXPECT_EQ(p.i_bframes, c.bframes);
            EXPECT_EQ(p.analyse.b_fast_pskip, c.fast_pskip);
            EXPECT_EQ(p.analyse.inter_partitions, c.partitions);
        }
    }
}

// The second call reuses the record that ultrafast has just changed. CABAC coming back from 0 to 1
// shows that the defaults are restored before a preset is applied.
TEST(ParamPreset, UltrafastTurnsOffTheCostlyTools)
{
    zarn_param p;
    ASSERT_EQ(zarn_param_default_with_preset(&p, "ultrafast", NULL), 0);
    EXPECT_EQ(p.i_scenecut, 0);
    EXPECT_EQ(p.b_deblock, 0);
    EXPECT_EQ(p.b_cabac, 0);
    EXPECT_EQ(p.analyse.intra_partitions, 0u);
    EXPECT_EQ(p.analyse.b_8x8dct, 0);
    EXPECT_EQ(p.rc.i_aq_mode, 0);
    EXPECT_EQ(p.analyse.b_weightb, 0);
    /* Only ultrafast touches these. */
    ASSERT_EQ(zarn_param_default_with_preset(&p, "superfast", NULL), 0);
    EXPECT_EQ(p.b_cabac, 1);
    EXPECT_EQ(p.analyse.intra_partitions, 3u);
}

TEST(ParamPreset, NamesIgnoreCase)
{
    zarn_param p;
    ASSERT_EQ(zarn_param_default_with_preset(&p, "SLOWER", NULL), 0);
    EXPECT_EQ(p.i_frameref, 8);
    // The two results come from different steps: subme 2 is veryfast's value instead of the
    // default 7, and the offset -1 is film's instead of 0.
    ASSERT_EQ(zarn_param_default_with_preset(&p, "VeryFast", "FiLm"), 0);
    EXPECT_EQ(p.analyse.i_subme, 2);
    EXPECT_EQ(p.i_deblock_alpha_offset, -1);
}

// The strings sit just outside the accepted set: 10 is one past the last index 9, 5x starts with a
// valid number and mediumfast with a valid name. A preset has to match as a whole, unlike a tune.
TEST(ParamPreset, InvalidPresetFailsBeforeTheTunes)
{
    for (const char *preset : {"10", "-1", "", "mediumfast", "5x"}) {
        SCOPED_TRACE(preset);
        zarn_param p, d = defaults();
        testing::internal::CaptureStderr();
        EXPECT_EQ(zarn_param_default_with_preset(&p, preset, "film"), -1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, std::string("zarn [error]: invalid preset '") + preset + "'\n");
        /* The record holds the defaults: the tune was not read. */
        EXPECT_EQ(memcmp(&p, &d, sizeof(p)), 0);
    }
}

TEST(ParamTune, SettingsOfEachTune)
{
    zarn_param p;
    ASSERT_EQ(zarn_param_default_with_preset(&p, NULL, "film"), 0);
    EXPECT_EQ(p.i_deblock_alpha_offset, -1);
    EXPECT_EQ(p.i_deblock_beta_offset, -1);
    EXPECT_FLOAT_EQ(p.analyse.f_psy_rd_trellis, 0.15f);

    ASSERT_EQ(zarn_param_default_with_preset(&p, NULL, "grain"), 0);
    EXPECT_EQ(p.i_deblock_alpha_offset, -2);
    EXPECT_EQ(p.analyse.b_dct_decimate, 0);
    EXPECT_FLOAT_EQ(p.rc.f_ip_factor, 1.1f);
    EXPECT_FLOAT_EQ(p.rc.f_pb_factor, 1.1f);
    EXPECT_FLOAT_EQ(p.rc.f_aq_strength, 0.5f);
    EXPECT_EQ(p.analyse.i_deadzone[0], 6);
    EXPECT_EQ(p.analyse.i_deadzone[1], 6);
    EXPECT_FLOAT_EQ(p.rc.f_qcomp, 0.8f);

    ASSERT_EQ(zarn_param_default_with_preset(&p, NULL, "stillimage"), 0);
    EXPECT_EQ(p.i_deblock_beta_offset, -3);
    EXPECT_FLOAT_EQ(p.analyse.f_psy_rd, 2.0f);
    EXPECT_FLOAT_EQ(p.analyse.f_psy_rd_trellis, 0.7f);
    EXPECT_FLOAT_EQ(p.rc.f_aq_strength, 1.2f);

    ASSERT_EQ(zarn_param_default_with_preset(&p, NULL, "psnr"), 0);
    EXPECT_EQ(p.rc.i_aq_mode, 0);
    EXPECT_EQ(p.analyse.b_psy, 0);
    ASSERT_EQ(zarn_param_default_with_preset(&p, NULL, "ssim"), 0);
    EXPECT_EQ(p.rc.i_aq_mode, 2);
    EXPECT_EQ(p.analyse.b_psy, 0);

    ASSERT_EQ(zarn_param_default_with_preset(&p, NULL, "animation"), 0);
    // Animation works relative to the record: the default 3 reference frames are doubled to 6, and
    // the default 3 B-frames grow by 2 to 5.
    EXPECT_EQ(p.i_frameref, 6);
    EXPECT_EQ(p.i_deblock_alpha_offset, 1);
    EXPECT_FLOAT_EQ(p.analyse.f_psy_rd, 0.4f);
    EXPECT_FLOAT_EQ(p.rc.f_aq_strength, 0.6f);
    EXPECT_EQ(p.i_bframes, 5);
    /* Tunes leave the filter itself alone. */
    EXPECT_EQ(p.b_deblock, 1);
}

// A second psy tune is no error: the call warns, returns 0 and keeps the first one. grain would
// have given an offset of -2 and a b_dct_decimate of 0.
TEST(ParamTune, OnlyOnePsyTune)
{
    zarn_param p;
    testing::internal::CaptureStderr();
    ASSERT_EQ(zarn_param_default_with_preset(&p, NULL, "film,grain"), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "zarn [warning]: only 1 psy tuning can be used: ignoring tune grain\n");
    EXPECT_EQ(p.i_deblock_alpha_offset, -1); /* film, not grain */
    EXPECT_EQ(p.analyse.b_dct_decimate, 1);
}

TEST(ParamTune, OtherTunesCombine)
{
    zarn_param p;
    ASSERT_EQ(zarn_param_default_with_preset(&p, "medium", "zerolatency+fastdecode"), 0);
    EXPECT_EQ(p.rc.i_rc_lookahead, 0);
    EXPECT_EQ(p.i_sync_lookahead, 0);
    EXPECT_EQ(p.i_bframes, 0);
    EXPECT_EQ(p.b_sliced_threads, 1);
    EXPECT_EQ(p.b_variable_rate_input, 0);
    EXPECT_EQ(p.rc.b_mbtree, 0);
    EXPECT_EQ(p.b_deblock, 0);
    EXPECT_EQ(p.b_cabac, 0);
    EXPECT_EQ(p.analyse.b_weightb, 0);
    EXPECT_EQ(p.analyse.i_weightp, 0);

    /* A psy tune with the others, every separator. */
    ASSERT_EQ(zarn_param_default_with_preset(&p, NULL, "fastdecode.film/zerolatency-psnr"), 0);
    // film and psnr are not adjacent in the list, so the limit of one psy tune holds across the
    // whole list and not just between neighbours.
    EXPECT_EQ(p.i_deblock_alpha_offset, -1);
    EXPECT_EQ(p.b_sliced_threads, 1);
    EXPECT_EQ(p.analyse.b_psy, 1); /* psnr came second: ignored */
}

// A single reference frame is not doubled, while 2 B-frames are added in both cases. placebo: 16 *
// 2 = 32 and 16 + 2 = 18. ultrafast: 1 stays 1, and 0 + 2 = 2.
TEST(ParamTune, RefDoublingAndBframes)
{
    zarn_param p;
    ASSERT_EQ(zarn_param_default_with_preset(&p, "placebo", "animation"), 0);
    EXPECT_EQ(p.i_frameref, 32);
    EXPECT_EQ(p.i_bframes, 18);
    ASSERT_EQ(zarn_param_default_with_preset(&p, "ultrafast", "animation"), 0);
    EXPECT_EQ(p.i_frameref, 1);
    EXPECT_EQ(p.i_bframes, 2);
}

// touhou adds bit 0x20 when the preset's mask already has the P8x8 bit: medium goes from 0x113 to
// 0x133, while superfast's 0x3 stays as it is.
TEST(ParamTune, TouhouAddsP4x4OnlyWithP8x8)
{
    zarn_param p;
    ASSERT_EQ(zarn_param_default_with_preset(&p, "superfast", "touhou"), 0);
    EXPECT_EQ(p.analyse.inter_partitions, 0x3u);
    EXPECT_EQ(p.i_frameref, 1);
    ASSERT_EQ(zarn_param_default_with_preset(&p, "medium", "touhou"), 0);
    EXPECT_EQ(p.analyse.inter_partitions, 0x133u);
    EXPECT_EQ(p.i_frameref, 6);
    EXPECT_FLOAT_EQ(p.rc.f_aq_strength, 1.3f);
}

// The beginning of a token decides, so filmgrainy selects film and the rest is ignored; the offset
// is film's -1, not grain's -2.
TEST(ParamTune, TokenThatBeginsWithATuneSelectsIt)
{
    zarn_param p;
    ASSERT_EQ(zarn_param_default_with_preset(&p, NULL, "filmgrainy"), 0);
    EXPECT_EQ(p.i_deblock_alpha_offset, -1);
    EXPECT_FLOAT_EQ(p.analyse.f_psy_rd_trellis, 0.15f);
}

// Nothing is rolled back on failure, so a caller that gets -1 holds a partly tuned record. subme 6
// is fast's value where the default is 7.
TEST(ParamTune, InvalidTuneKeepsEarlierTunes)
{
    zarn_param p;
    testing::internal::CaptureStderr();
    EXPECT_EQ(zarn_param_default_with_preset(&p, "fast", "zerolatency,cartoon,film"), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "zarn [error]: invalid tune 'cartoon'\n");
    EXPECT_EQ(p.b_sliced_threads, 1);       /* applied before */
    EXPECT_EQ(p.i_deblock_alpha_offset, 0); /* never reached */
    EXPECT_EQ(p.analyse.i_subme, 6);        /* the preset stays */
}
