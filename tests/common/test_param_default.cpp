/*
 * Pins down the values that zarn_param_default writes and the contents of the name tables that go
 * with them. Most tests default a local record and compare its fields with literal numbers, so a
 * changed default has to be changed here as well. Two of them fill the record with a byte pattern
 * first, which exposes a field the function skips. The last test needs no record and walks the
 * null-terminated tables directly.
 */
#include "common/common.h"
#include "common/cpu.h"

#include <gtest/gtest.h>

TEST(ParamDefault, LibraryDefaults)
{
    zarn_param p;
    // A skipped int would read as -1515870811 and a skipped pointer as non-null, so neither could
    // pass for a default below.
    memset(&p, 0xa5, sizeof(p)); /* nothing may survive from before */
    zarn_param_default(&p);

    // The mask depends on the machine, so it is compared with a second detection instead of a
    // number.
    EXPECT_EQ(p.cpu, zarn_cpu_flags_detect());
    EXPECT_EQ(p.i_threads, 0);
    EXPECT_EQ(p.b_deterministic, 1);
    EXPECT_EQ(p.i_sync_lookahead, -1);
    EXPECT_EQ(p.i_width, 0);
    EXPECT_EQ(p.i_csp, ZARN_CSP_I420);
    EXPECT_EQ(p.i_level_idc, -1);
    EXPECT_EQ(p.i_profile_idc, 0);
    EXPECT_EQ(p.vui.i_videoformat, 5);
    EXPECT_EQ(p.vui.b_fullrange, -1);
    EXPECT_EQ(p.vui.i_colorprim, 2);
    EXPECT_EQ(p.vui.i_transfer, 2);
    EXPECT_EQ(p.vui.i_colormatrix, -1);
    EXPECT_EQ(p.i_frameref, 3);
    EXPECT_EQ(p.i_keyint, 250);
    EXPECT_EQ(p.i_scenecut, 40);
    EXPECT_EQ(p.i_bframes, 3);
    EXPECT_EQ(p.i_b_adapt, 1);
    EXPECT_EQ(p.i_b_pyramid, 2);
    EXPECT_EQ(p.b_deblock, 1);
    EXPECT_EQ(p.b_cabac, 1);
    EXPECT_EQ(p.psz_cqmfile, nullptr);
    EXPECT_EQ(p.pf_log, zarn_log_to_stderr);
    EXPECT_EQ(p.p_log_opaque, nullptr);
    EXPECT_EQ(p.i_log_level, ZARN_LOG_INFO);
    EXPECT_EQ(p.i_log_file_level, ZARN_LOG_INFO);
    EXPECT_EQ(p.analyse.intra_partitions, 0x3u);
    // 0x113 is the two intra bits 0x3 together with 0x110, the mask that the parser tests expect
    // for "p8x8,b8x8".
    EXPECT_EQ(p.analyse.inter_partitions, 0x113u);
    EXPECT_EQ(p.analyse.i_weightp, 2);
    EXPECT_EQ(p.analyse.i_direct, 1);
    EXPECT_EQ(p.analyse.i_me, ZARN_ME_HEX);
    EXPECT_EQ(p.analyse.i_me_range, 16);
    EXPECT_EQ(p.analyse.i_mv_range, -1);
    EXPECT_EQ(p.analyse.i_mv_range_thread, -1);
    EXPECT_EQ(p.analyse.i_subme, 7);
    EXPECT_EQ(p.analyse.i_trellis, 1);
    // The float checks allow a few units in the last place, as values such as 1.4 and 0.6 have no
    // exact binary form.
    EXPECT_FLOAT_EQ(p.analyse.f_psy_rd, 1.0f);
    EXPECT_EQ(p.analyse.i_deadzone[0], 21);
    EXPECT_EQ(p.analyse.i_deadzone[1], 11);
    EXPECT_EQ(p.rc.i_rc_mode, ZARN_RC_CRF);
    EXPECT_FLOAT_EQ(p.rc.f_crf, 23.0f);
    EXPECT_EQ(p.rc.i_qp_step, 4);
    EXPECT_FLOAT_EQ(p.rc.f_vbv_init, 0.9f);
    EXPECT_FLOAT_EQ(p.rc.f_ip_factor, 1.4f);
    EXPECT_FLOAT_EQ(p.rc.f_pb_factor, 1.3f);
    EXPECT_EQ(p.rc.i_rc_lookahead, 40);
    EXPECT_FLOAT_EQ(p.rc.f_qcomp, 0.6f);
    EXPECT_FLOAT_EQ(p.rc.f_cplxblur, 20.0f);
    EXPECT_EQ(p.rc.zones, nullptr);
    EXPECT_EQ(p.i_frame_packing, -1);
    EXPECT_EQ(p.b_repeat_headers, 1);
    EXPECT_EQ(p.b_annexb, 1);
    EXPECT_EQ(p.b_variable_rate_input, 1);
    EXPECT_EQ(p.i_fps_num, 25u);
    EXPECT_EQ(p.i_fps_den, 1u);
    EXPECT_EQ(p.i_opts, 3);
    EXPECT_EQ(p.psz_preinfo, nullptr);
    EXPECT_EQ(p.pf_free_self, nullptr);
    EXPECT_EQ(p.pf_nal_process, nullptr);

    /* "tff" and "bff" set both fields; alone, top-field-first is inert. */
    EXPECT_EQ(p.b_tff, 1);
    EXPECT_EQ(p.b_interlaced, 0);

    /* Both statistics names are the one default file. */
    EXPECT_STREQ(p.rc.psz_stat_out, "zarn_2pass.log");
    EXPECT_STREQ(p.rc.psz_stat_in, "zarn_2pass.log");
}

TEST(ParamDefault, DepthDependentQpDefaults)
{
    zarn_param p;
    zarn_param_default(&p);
    // Both numbers grow by 6 for each bit of depth: 69, 75, 81 and 23, 29, 35. The last branch
    // takes every depth other than 8 and 9.
    const int qp_max = ZARN_BIT_DEPTH == 8 ? 69 : ZARN_BIT_DEPTH == 9 ? 75 : 81;
    const int qp_constant = ZARN_BIT_DEPTH == 8 ? 23 : ZARN_BIT_DEPTH == 9 ? 29 : 35;
    EXPECT_EQ(p.rc.i_qp_constant, qp_constant);
    EXPECT_EQ(p.rc.i_qp_max, qp_max);
    for (int i = 0; i < 3; i++) {
        // The limits per frame type have to agree with the single limits beside them, since the
        // parser keeps both.
        EXPECT_EQ(p.rc.i_qp_max_type[i], qp_max);
        EXPECT_EQ(p.rc.i_qp_min_type[i], 0);
    }
    EXPECT_EQ(p.rc.i_qp_min, 0);
    /* The rate factor is the same in every build. */
    EXPECT_FLOAT_EQ(p.rc.f_crf, 23.0f);
}

TEST(ParamDefault, CustomListsAreFlatAndInert)
{
    zarn_param p;
    zarn_param_default(&p);
    EXPECT_EQ(p.i_cqm, ZARN_CQM_FLAT);
    // The lists are filled even though the flat preset is selected. A caller who later customizes
    // one list therefore finds 16 in the others, which the parser tests rely on. The first group
    // has 16 entries per list, the second 64.
    const uint8_t *lists4[] = {p.cqm4iy, p.cqm4py, p.cqm4ic, p.cqm4pc};
    const uint8_t *lists8[] = {p.cqm8iy, p.cqm8py, p.cqm8ic, p.cqm8pc};
    for (const uint8_t *list : lists4)
        for (int i = 0; i < 16; i++)
            ASSERT_EQ(list[i], 16);
    for (const uint8_t *list : lists8)
        for (int i = 0; i < 64; i++)
            ASSERT_EQ(list[i], 16);
}

TEST(ParamDefault, DefaultingTwiceGivesIdenticalRecords)
{
    zarn_param a, b;
    // The two patterns are complements, so a byte that the function leaves alone differs between
    // the records. The comparison covers padding too, which means the whole record has to be
    // cleared and not just its fields.
    memset(&a, 0x11, sizeof(a));
    memset(&b, 0xee, sizeof(b));
    zarn_param_default(&a);
    zarn_param_default(&b);
    EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0);
}

TEST(ParamDefault, NameListsKeepTheStandardCodes)
{
    // For the colour tables the position is the code that gets stored, so an inserted or dropped
    // name would shift the codes behind it. Checking the length together with one position near an
    // end catches that.
    struct {
        const char * const *names;
        int count;
        int position;
        const char *name;
    } cases[] = {
        {zarn_colorprim_names, 10, 9, "bt2020"},
        {zarn_colorprim_names, 10, 1, "bt709"},
        {zarn_transfer_names, 16, 15, "bt2020-12"},
        {zarn_transfer_names, 16, 8, "linear"},
        {zarn_colmatrix_names, 11, 10, "bt2020c"},
        {zarn_colmatrix_names, 11, 0, "GBR"},
        {zarn_vidformat_names, 6, 5, "undef"},
        {zarn_motion_est_names, 5, 4, "tesa"},
        {zarn_direct_pred_names, 4, 3, "auto"},
        {zarn_nal_hrd_names, 3, 2, "cbr"},
        {zarn_log_file_level_names, 5, 0, "none"},
        {zarn_preset_names, 10, 9, "placebo"},
        {zarn_tune_names, 9, 8, "touhou"},
    };
    for (const auto &c : cases) {
        int n = 0;
        // The count stops at the null pointer. This is why a reserved code has to be an empty
        // string: a null in its place would cut the table short, and transfer would end at
        // position 0.
        while (c.names[n])
            n++;
        EXPECT_EQ(n, c.count) << c.name;
        EXPECT_STREQ(c.names[c.position], c.name);
    }
    /* Reserved codes are empty names. */
    EXPECT_STREQ(zarn_transfer_names[0], "");
    EXPECT_STREQ(zarn_transfer_names[3], "");
    EXPECT_STREQ(zarn_colmatrix_names[3], "");
}
