/*
 * Runs zarn_check_and_complete_params over tables of parameter sets and checks what it returns,
 * logs and leaves behind. A table row changes a fresh encoder context's parameters, then the one
 * parameterised test body makes the call and compares the result code, the log text and the
 * completed fields. The tables are each bound to that body by an instantiation, so a new check is
 * normally a new row. The standalone tests at the end cover what a row cannot express: loops over
 * many settings, a second call on the same context, and output on stderr.
 */
#include "encoder/validate.h"

#include "tests/encoder/encoder_fixture.h"

#include <gtest/gtest.h>

#include <functional>

#include <math.h>

using zarn_test::EncoderContext;

namespace {

// One row: set prepares the parameters before the call, and the other members say what must hold
// after it. The rows are aggregate-initialised by position, so a new member has to go at the end
// or every row must change.
struct ValidateCase {
    const char *name;
    // Called without a test for emptiness, and calling an empty std::function throws, so a row
    // with nothing to change passes an empty lambda, not NULL.
    std::function<void(zarn_param &)> set;
    // True wants a return of -1, false a return of 0 and also a log without any "[error]" text.
    bool fails;
    const char *log; /* text the log must hold, or NULL */
    // NULL makes an empty function, which the test body skips.
    std::function<void(const zarn_encoder &)> expect;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ValidateCase. Failure output then shows the row's name instead of the bytes of the struct.
void PrintTo(const ValidateCase &c, std::ostream *os)
{
    *os << c.name;
}

class Validate : public testing::TestWithParam<ValidateCase> {};

// The expectations are all EXPECT, so a wrong result code does not stop the log and field checks;
// a failing row reports everything that differs at once.
TEST_P(Validate, CompletesOrRefuses)
{
    const ValidateCase &c = GetParam();
    EncoderContext ctx;
    c.set(ctx.p());
    // The last argument is 1 for the call at open; the RD test below passes 0 for a
    // reconfiguration.
    int r = zarn_check_and_complete_params(ctx.h, 1);
    EXPECT_EQ(r, c.fails ? -1 : 0) << ctx.log;
    // Only errors are forbidden for an accepted row. Warnings may appear, since many rows pass by
    // having a setting corrected.
    if (!c.fails)
        EXPECT_EQ(ctx.log.find("[error]"), std::string::npos) << ctx.log;
    // Checked whatever the outcome: the automatic VBV maxrate row is accepted and still requires a
    // message.
    if (c.log)
        EXPECT_NE(ctx.log.find(c.log), std::string::npos) << ctx.log;
    if (c.expect)
        c.expect(*ctx.h);
}

// GoogleTest names these by index, not by the name member, so inserting a row renumbers those
// after it. The indices also differ between builds, because the preprocessor conditions select
// rows by bit depth and chroma support.
const ValidateCase completion_cases[] = {
    /* Fields the parser would refuse, set by a caller: each takes its
     * default, and the strengths made from them are the defaults' too. */
    {"non-finite floats take their defaults",
     [](zarn_param &p) {
         p.analyse.i_subme = 7;
         p.analyse.i_trellis = 1;
         p.rc.i_rc_mode = ZARN_RC_CRF;
         float *fields[] = {&p.analyse.f_psy_rd, &p.analyse.f_psy_rd_trellis, &p.rc.f_crf, &p.rc.f_crf_max,
                            &p.rc.f_ratetol, &p.rc.f_vbv_init, &p.rc.f_ip_factor, &p.rc.f_pb_factor,
                            &p.rc.f_aq_strength, &p.rc.f_fade_compensate, &p.rc.f_qcomp, &p.rc.f_qblur,
                            &p.rc.f_cplxblur};
         // Alternates the bad values over the thirteen fields: index 0 (f_psy_rd) gets NaN, index
         // 1 (f_psy_rd_trellis) minus infinity, index 2 (f_crf) NaN, and so on. Both kinds must be
         // caught, since a plain range comparison is false for NaN.
         int i = 0;
         for (float *f : fields)
             *f = i++ % 2 ? -INFINITY : NAN;
     },
     false, NULL,
     [](const zarn_encoder &h) {
         // A second, untouched set of defaults to compare with, so the row does not repeat their
         // values. EXPECT_EQ would also catch a NaN left in place, as NaN equals nothing.
         zarn_param d;
         zarn_param_default(&d);
         EXPECT_EQ(h.param.analyse.f_psy_rd, d.analyse.f_psy_rd);
         EXPECT_EQ(h.mb.i_psy_rd, 256);
         EXPECT_EQ(h.mb.i_psy_trellis, 0);
         EXPECT_EQ(h.param.rc.f_crf, d.rc.f_crf);
         // The constant QP is filled in from the CRF too. The offset keeps the expectation right
         // in builds of any bit depth.
         EXPECT_EQ(h.param.rc.i_qp_constant, 23 + ZARN_QP_BD_OFFSET);
         EXPECT_EQ(h.param.rc.f_ip_factor, d.rc.f_ip_factor);
         EXPECT_EQ(h.param.rc.f_qcomp, d.rc.f_qcomp);
         // These nine fields are only checked for being finite, not for equality with the default;
         // the other four of the thirteen are compared exactly above.
         const float fields[] = {h.param.rc.f_crf_max, h.param.rc.f_ratetol, h.param.rc.f_vbv_init,
                                 h.param.rc.f_pb_factor, h.param.rc.f_aq_strength, h.param.rc.f_fade_compensate,
                                 h.param.rc.f_qblur, h.param.rc.f_cplxblur, h.param.analyse.f_psy_rd_trellis};
         for (float f : fields)
             EXPECT_TRUE(isfinite(f));
     }},
    {"buildable defaults pass", [](zarn_param &) {}, false, NULL,
     [](const zarn_encoder &h) {
         EXPECT_EQ(h.i_thread_frames, 1);
         EXPECT_EQ(h.param.i_lookahead_threads, 1);
         EXPECT_EQ(h.param.i_sync_lookahead, 0);
         EXPECT_EQ(h.param.i_keyint, 250);
         EXPECT_EQ(h.param.i_keyint_min, 25);
         EXPECT_EQ(h.param.rc.b_mbtree, 0);
         EXPECT_EQ(h.param.rc.i_aq_mode, 0);
         EXPECT_EQ(h.mb.b_lossless, 0);
         /* 320x240 at 25 fps with 4 DPB frames (B-pyramid) fits level 1.3. */
         EXPECT_EQ(h.param.i_level_idc, 13);
         EXPECT_EQ(h.param.analyse.i_mv_range, 128);
         // The time base is the inverse of the frame rate: 25/1 fps gives 1/25 second.
         EXPECT_EQ(h.param.i_timebase_num, 1u);
         EXPECT_EQ(h.param.i_timebase_den, 25u);
     }},
    {"keyint auto at 25 fps", [](zarn_param &p) { p.i_keyint = -1; }, false, NULL,
     [](const zarn_encoder &h) {
         EXPECT_EQ(h.param.i_keyint, 250);
         EXPECT_EQ(h.param.i_keyint_min, 25);
     }},
    {"keyint auto at 23.976 fps",
     [](zarn_param &p) {
         p.i_keyint = -1;
         p.i_fps_num = 24000;
         p.i_fps_den = 1001;
     },
     false, NULL,
     [](const zarn_encoder &h) {
         // Two different roundings of 24000/1001 = 23.976 show here: 240 is ten times the rate
         // rounded up to 24, while the minimum of 23 is its whole part. A tenth of 240 would have
         // been 24.
         EXPECT_EQ(h.param.i_keyint, 240);
         EXPECT_EQ(h.param.i_keyint_min, 23);
     }},
    {"keyint auto at an absurd frame rate stays in range",
     [](zarn_param &p) {
         p.i_keyint = -1;
         // Above the largest signed 32-bit value, and ten times it does not fit 32 unsigned bits
         // either, so a keyint computed in 32 bits would wrap to some ordinary-looking number
         // instead of reaching the upper limit.
         p.i_fps_num = 4000000000u;
     },
     false, NULL,
     [](const zarn_encoder &h) {
         EXPECT_EQ(h.param.i_keyint, ZARN_KEYINT_INFINITE);
         EXPECT_EQ(h.param.i_level_idc, 52); /* no level fits: the last */
     }},
    {"keyint 1 is intra only",
     [](zarn_param &p) {
         p.i_keyint = 1;
         // Asks for more references than an intra-only stream can use, so that the reduction to
         // one is visible in the result.
         p.i_frameref = 5;
     },
     false, NULL,
     [](const zarn_encoder &h) {
         EXPECT_EQ(h.param.i_frameref, 1);
         EXPECT_EQ(h.param.i_dpb_size, 1);
         EXPECT_EQ(h.param.i_bframes, 0);
     }},
    {"a zero fps is 25/1", [](zarn_param &p) { p.i_fps_den = 0; }, false, NULL,
     [](const zarn_encoder &h) {
         EXPECT_EQ(h.param.i_fps_num, 25u);
         EXPECT_EQ(h.param.i_fps_den, 1u);
     }},
    {"a time base with a zero denominator is replaced",
     [](zarn_param &p) {
         // A rate other than 25 fps shows that the replacement is the inverse of this stream's
         // rate, 1001/30000, and not a fixed value. The variable-rate flag matters as well: with
         // it a valid time base is kept, as the 1/90000 row shows.
         p.i_fps_num = 30000;
         p.i_fps_den = 1001;
         p.b_variable_rate_input = 1;
         p.i_timebase_num = 1;
         p.i_timebase_den = 0;
     },
     false, NULL,
     [](const zarn_encoder &h) {
         EXPECT_EQ(h.param.i_timebase_num, 1001u);
         EXPECT_EQ(h.param.i_timebase_den, 30000u);
     }},
    {"a time base with a zero numerator is replaced",
     [](zarn_param &p) {
         p.b_variable_rate_input = 1;
         // Both halves must be replaced together: mending only the numerator would leave 1/1000
         // instead of 1/25.
         p.i_timebase_num = 0;
         p.i_timebase_den = 1000;
     },
     false, NULL,
     [](const zarn_encoder &h) {
         EXPECT_EQ(h.param.i_timebase_num, 1u);
         EXPECT_EQ(h.param.i_timebase_den, 25u);
     }},
    {"a variable-rate time base is kept",
     [](zarn_param &p) {
         p.b_variable_rate_input = 1;
         p.i_timebase_num = 1;
         p.i_timebase_den = 90000;
     },
     false, NULL, [](const zarn_encoder &h) { EXPECT_EQ(h.param.i_timebase_den, 90000u); }},
    {"constant QP range from the ip and pb factors",
     [](zarn_param &p) {
         p.rc.i_qp_constant = 23;
         p.rc.f_ip_factor = 1.4f;
         p.rc.f_pb_factor = 1.3f;
     },
     false, NULL,
     [](const zarn_encoder &h) {
         // The range for each frame type must equal the overall one checked below.
         for (int i = 0; i < 3; i++) {
             EXPECT_EQ(h.param.rc.i_qp_min_type[i], 20);
             EXPECT_EQ(h.param.rc.i_qp_max_type[i], 26);
         }
         EXPECT_EQ(h.param.rc.i_qp_min, 20);
         EXPECT_EQ(h.param.rc.i_qp_max, 26);
     }},
    {"QP 0 is lossless",
     [](zarn_param &p) {
         p.rc.i_qp_constant = 0;
         // With CAVLC the 8x8 transform is lost; the next row leaves CABAC on and keeps it.
         p.b_cabac = 0;
         // This and the noise reduction are set to nonzero values so that the zeros expected
         // afterwards prove they were cleared.
         p.analyse.i_chroma_qp_offset = 3;
         p.analyse.i_nr = 100;
     },
     false, NULL,
     [](const zarn_encoder &h) {
         EXPECT_EQ(h.mb.b_lossless, 1);
         EXPECT_EQ(h.param.i_bframes, 0);
         EXPECT_EQ(h.param.analyse.b_8x8dct, 0); /* CAVLC and subme 5 */
         // Masks out one partition bit; the row makes no claim about the others.
         EXPECT_EQ(h.param.analyse.intra_partitions & ZARN_ANALYSE_I8x8, 0u);
         EXPECT_EQ(h.param.analyse.i_chroma_qp_offset, 0);
         EXPECT_EQ(h.param.analyse.i_nr, 0);
         EXPECT_EQ(h.param.analyse.b_psy, 0);
         EXPECT_FLOAT_EQ(h.param.rc.f_ip_factor, 1.0f);
     }},
    {"lossless with CABAC keeps the 8x8 transform", [](zarn_param &p) { p.rc.i_qp_constant = 0; }, false,
     NULL,
     [](const zarn_encoder &h) {
         EXPECT_EQ(h.mb.b_lossless, 1);
         EXPECT_EQ(h.param.analyse.b_8x8dct, 1);
     }},
#if ZARN_BIT_DEPTH == 8
    {"CRF 0 is lossless in the 8-bit build",
     [](zarn_param &p) {
         p.rc.i_rc_mode = ZARN_RC_CRF;
         p.rc.f_crf = 0;
     },
     false, NULL,
     [](const zarn_encoder &h) {
         EXPECT_EQ(h.mb.b_lossless, 1);
         // The rate-control mode itself is rewritten, so code reading it after validation sees
         // constant QP and not CRF.
         EXPECT_EQ(h.param.rc.i_rc_mode, ZARN_RC_CQP);
     }},
#else
    {"CRF 0 is not lossless above 8 bits",
     [](zarn_param &p) {
         p.rc.i_rc_mode = ZARN_RC_CRF;
         p.rc.f_crf = 0;
         p.rc.i_aq_mode = 0;
         p.rc.b_mbtree = 0;
     },
     false, NULL,
     [](const zarn_encoder &h) {
         EXPECT_EQ(h.mb.b_lossless, 0);
         // CRF 0 becomes 0 plus the bit-depth offset. Above 8 bits that is greater than 0, and QP
         // 0 is what means lossless.
         EXPECT_EQ(h.param.rc.i_qp_constant, ZARN_QP_BD_OFFSET);
     }},
#endif
    {"interlaced turns pic_struct on, needs level 2.1, halves the MV range",
     [](zarn_param &p) { p.b_interlaced = 1; }, false, NULL,
     [](const zarn_encoder &h) {
         EXPECT_EQ(h.param.b_pic_struct, 1);
         EXPECT_EQ(h.param.i_level_idc, 21);
         // 256 halved is 128, the same range as the progressive defaults row, so it is the level
         // check above that tells the two results apart.
         EXPECT_EQ(h.param.analyse.i_mv_range, 256 >> 1);
     }},
    {"sliced threads at a height of 48 leave one thread",
     [](zarn_param &p) {
         // 48 luma rows are three macroblock rows, fewer than the four that make a band, so the
         // four threads asked for come down to one. With one thread nothing is left to slice, and
         // the flag is cleared too.
         p.i_height = 48;
         p.i_threads = 4;
         p.b_sliced_threads = 1;
     },
     false, NULL,
     [](const zarn_encoder &h) {
         EXPECT_EQ(h.param.i_threads, 1);
         EXPECT_EQ(h.param.b_sliced_threads, 0);
     }},
    {"auto level: 720p60 with 4 DPB frames needs level 3.2",
     [](zarn_param &p) {
         // 1280x720 is 80 * 45 = 3600 macroblocks, at 60 fps 216000 a second, which is too fast
         // for level 3.1 and exactly the limit of 3.2.
         p.i_width = 1280;
         p.i_height = 720;
         p.i_fps_num = 60;
         p.i_frameref = 4;
         // B-frames and the pyramid are off so that the four references alone set the DPB size.
         p.i_bframes = 0;
         p.i_b_pyramid = 0;
     },
     false, NULL, [](const zarn_encoder &h) { EXPECT_EQ(h.param.i_level_idc, 32); }},
    {"an automatic VBV maxrate takes the level limit",
     [](zarn_param &p) {
         p.i_level_idc = 41;
         // A negative maxrate asks for the automatic value. The row has no field check, so the
         // logged number is what proves the result.
         p.rc.i_vbv_maxrate = -2;
     },
     false, "VBV maxrate is automatically set to 62500.", NULL},
    {"a given MV range is clipped", [](zarn_param &p) { p.analyse.i_mv_range = 10; }, false, NULL,
     [](const zarn_encoder &h) { EXPECT_EQ(h.param.analyse.i_mv_range, 32); }},
    {"noise reduction is clipped", [](zarn_param &p) { p.analyse.i_nr = 100000; }, false, NULL,
     [](const zarn_encoder &h) { EXPECT_EQ(h.param.analyse.i_nr, 65536); }},
    {"B-frames limited by keyint",
     [](zarn_param &p) {
         // A keyint of 3 leaves two frames between keyframes, hence at most 3 - 1 = 2 B-frames out
         // of the 16 asked for.
         p.i_keyint = 3;
         p.i_bframes = 16;
     },
     false, NULL, [](const zarn_encoder &h) { EXPECT_EQ(h.param.i_bframes, 2); }},
    {"no B-frames drops the B settings",
     [](zarn_param &p) {
         p.i_bframes = 0;
         // Turned on here so that the 0 expected below shows it being dropped along with the
         // B-frames.
         p.b_open_gop = 1;
     },
     false, NULL,
     [](const zarn_encoder &h) {
         EXPECT_EQ(h.param.i_b_pyramid, 0);
         EXPECT_EQ(h.param.analyse.i_direct, 0);
         EXPECT_EQ(h.param.analyse.b_weightb, 0);
         EXPECT_EQ(h.param.b_open_gop, 0);
     }},
    {"unknown frame packing is ignored", [](zarn_param &p) { p.i_frame_packing = 9; }, false, NULL,
     [](const zarn_encoder &h) { EXPECT_EQ(h.param.i_frame_packing, -1); }},
    {"booleans become 0 or 1",
     [](zarn_param &p) {
         // Any nonzero value counts as true, negative ones included, as b_aud shows.
         p.b_cabac = 7;
         p.b_aud = -3;
     },
     false, NULL,
     [](const zarn_encoder &h) {
         EXPECT_EQ(h.param.b_cabac, 1);
         EXPECT_EQ(h.param.b_aud, 1);
     }},
    {"four broken-default points pass",
     [](zarn_param &p) {
         // The error table repeats these four settings and adds a fifth; together the two rows pin
         // the limit between four and five.
         p.rc.f_pb_factor = 1.25f;
         p.rc.f_ip_factor = 1.25f;
         p.rc.f_qcomp = 0.5f;
         p.rc.i_qp_step = 3;
     },
     false, NULL, NULL},
#if ZARN_BIT_DEPTH == 10
    {"AVC-Intra 50 at 1080i25 is completed",
     [](zarn_param &p) {
         p.i_avcintra_class = 50;
         p.i_width = 1440;
         p.i_height = 1080;
         p.b_interlaced = 1;
     },
     false, NULL,
     [](const zarn_encoder &h) {
         EXPECT_EQ(h.param.i_keyint, 1);
         EXPECT_EQ(h.param.b_cabac, 1);
         EXPECT_EQ(h.param.analyse.i_chroma_qp_offset, 4);
         EXPECT_EQ(h.param.rc.i_rc_mode, ZARN_RC_ABR);
         EXPECT_EQ(h.param.rc.i_vbv_bufsize, 2196);
         // The bitrate is the buffer size times the frame rate, 2196 * 25 = 54900, so the buffer
         // holds exactly one frame's share. The maxrate is the same, which makes the rate
         // constant.
         EXPECT_EQ(h.param.rc.i_bitrate, 2196 * 25);
         EXPECT_EQ(h.param.rc.i_vbv_maxrate, 2196 * 25);
         EXPECT_EQ(h.param.i_cqm, ZARN_CQM_CUSTOM);
         // Spot checks, one entry from each of three matrices, enough to tell that the lists for
         // this class were installed.
         EXPECT_EQ(h.param.cqm4iy[1], 13);
         EXPECT_EQ(h.param.cqm4ic[15], 60);
         EXPECT_EQ(h.param.cqm8iy[6], 81); /* interlaced list */
         // 1440 samples at 4:3 display as 1920 across.
         EXPECT_EQ(h.param.vui.i_sar_width, 4);
         EXPECT_EQ(h.param.vui.i_sar_height, 3);
         // 1440 / 16 = 90 macroblocks across and 1080 / 16 = 67.5, rounded up to 68 rows: 6120 in
         // all, 612 to a slice with ten slices.
         EXPECT_EQ(h.param.i_slice_max_mbs, 90 * 68 / 10);
         EXPECT_EQ(h.param.rc.i_qp_min_type[0], 13);
         EXPECT_EQ(h.param.b_deblock, 0);
     }},
#endif
#if ZARN_CHROMA_ALL
    {"4:4:4 with psy raises the chroma QP offset",
     [](zarn_param &p) {
         // Replaces the colour space but carries over the flag for 16-bit samples, which a
         // high-depth build needs. The colour space rows of the error table do the same, so that
         // only the format is at issue.
         p.i_csp = ZARN_CSP_I444 | (p.i_csp & ZARN_CSP_FLAG_16BIT);
         // Raised by 6, from 1 to 7.
         p.analyse.i_chroma_qp_offset = 1;
     },
     false, NULL, [](const zarn_encoder &h) { EXPECT_EQ(h.param.analyse.i_chroma_qp_offset, 7); }},
#endif
};
INSTANTIATE_TEST_SUITE_P(Completion, Validate, testing::ValuesIn(completion_cases));

// The log text matters as much as the return value here: every refusal gives -1, so only the
// message shows that the intended check made it. The sizes in the messages come from the fixture's
// 320x240 picture unless a row changes them.
const ValidateCase error_cases[] = {
    {"no size", [](zarn_param &p) { p.i_width = 0; }, true, "invalid width x height (0x240)", NULL},
    {"odd width in 4:2:0", [](zarn_param &p) { p.i_width = 321; }, true, "width not divisible by 2 (321x240)",
     NULL},
    {"interlaced 4:2:0 height",
     [](zarn_param &p) {
         p.b_interlaced = 1;
         // 242 is even, so the width-style rule of 2 would accept it; 242 / 4 = 60.5 fails the
         // stricter rule for interlaced 4:2:0.
         p.i_height = 242;
     },
     true, "height not divisible by 4 (320x242)", NULL},
    {"bad colour space", [](zarn_param &p) { p.i_csp = ZARN_CSP_MAX | (p.i_csp & ZARN_CSP_FLAG_16BIT); }, true, "invalid CSP", NULL},
#if !ZARN_CHROMA_ALL
    {"4:2:2 in a 4:2:0 build", [](zarn_param &p) { p.i_csp = ZARN_CSP_I422 | (p.i_csp & ZARN_CSP_FLAG_16BIT); }, true,
     "not compiled with 4:2:2 support", NULL},
    {"4:4:4 in a 4:2:0 build", [](zarn_param &p) { p.i_csp = ZARN_CSP_RGB | (p.i_csp & ZARN_CSP_FLAG_16BIT); }, true,
     "not compiled with 4:4:4 support", NULL},
#endif
    {"crop wider than the picture",
     [](zarn_param &p) {
         // 200 + 120 = 320 is exactly the picture width. Nothing would remain, so equality is
         // already refused.
         p.crop_rect.i_left = 200;
         p.crop_rect.i_right = 120;
     },
     true, "invalid crop-rect 200,0,120,0", NULL},
    {"crop that wraps in 32 bits",
     [](zarn_param &p) {
         // The two halves add up to 2^32, which is 0 in 32 bits; a sum in that width would look
         // like no crop at all.
         p.crop_rect.i_left = 0x80000000u;
         p.crop_rect.i_right = 0x80000000u;
     },
     true, "invalid crop-rect", NULL},
    {"odd crop in 4:2:0", [](zarn_param &p) { p.crop_rect.i_top = 3; }, true,
     "crop-rect 0,3,0,0 not divisible by 2x2", NULL},
    {"tile packing needs sizes divisible by 3", [](zarn_param &p) { p.i_frame_packing = 7; }, true,
     "cropped resolution 320x240 not compatible with tile format frame packing", NULL},
    {"five broken-default points",
     [](zarn_param &p) {
         p.rc.f_pb_factor = 1.25f;
         p.rc.f_ip_factor = 1.25f;
         p.rc.f_qcomp = 0.5f;
         p.rc.i_qp_step = 3;
         // The fifth point. Without it this is the row that passes in the completion table.
         p.i_keyint = 12;
     },
     true, "broken ffmpeg default settings detected", NULL},
    {"level not in the table", [](zarn_param &p) { p.i_level_idc = 33; }, true, "invalid level_idc: 33",
     NULL},
    {"unknown rate control", [](zarn_param &p) { p.rc.i_rc_mode = 3; }, true,
     "no ratecontrol method specified", NULL},
    {"ABR without a bitrate", [](zarn_param &p) { p.rc.i_rc_mode = ZARN_RC_ABR; }, true,
     "bitrate not specified", NULL},
#if ZARN_BIT_DEPTH != 10
    {"AVC-Intra below 10 bits", [](zarn_param &p) { p.i_avcintra_class = 100; }, true,
     "10-bit zarn is required to encode AVC-Intra", NULL},
#else
    {"AVC-Intra class", [](zarn_param &p) { p.i_avcintra_class = 75; }, true, "Invalid AVC-Intra class",
     NULL},
    {"AVC-Intra size", [](zarn_param &p) { p.i_avcintra_class = 50; }, true,
     "Resolution 320x240 invalid for AVC-Intra 50", NULL},
#endif
};
INSTANTIATE_TEST_SUITE_P(Errors, Validate, testing::ValuesIn(error_cases));

/* The rate-control methods complete with the buffer settings validation
 * derives for them. */
const ValidateCase rate_control_cases[] = {
    {"crf", [](zarn_param &p) { p.rc.i_rc_mode = ZARN_RC_CRF;
                 p.rc.i_aq_mode = 0;
                 p.rc.b_mbtree = 0; }, false, NULL,
     [](const zarn_encoder &h) { EXPECT_EQ(h.param.rc.i_rc_mode, ZARN_RC_CRF); }},
    {"abr",
     [](zarn_param &p) {
         p.rc.i_rc_mode = ZARN_RC_ABR;
         p.rc.i_bitrate = 1000;
         p.rc.i_aq_mode = 0;
         p.rc.b_mbtree = 0;
     },
     false, NULL, [](const zarn_encoder &h) { EXPECT_EQ(h.param.rc.i_bitrate, 1000); }},
    {"abr without a bitrate", [](zarn_param &p) { p.rc.i_rc_mode = ZARN_RC_ABR; }, true, "bitrate not specified",
     NULL},
    {"vbv with abr and nal-hrd cbr",
     [](zarn_param &p) {
         p.rc.i_rc_mode = ZARN_RC_ABR;
         p.rc.i_bitrate = 1000;
         p.rc.i_aq_mode = 0;
         p.rc.b_mbtree = 0;
         // Maxrate equals bitrate, as a constant rate requires, and CBR signalling is kept. The
         // next row has no buffer, and there the HRD setting is turned off without an error.
         p.rc.i_vbv_maxrate = 1000;
         p.rc.i_vbv_bufsize = 1000;
         p.i_nal_hrd = ZARN_NAL_HRD_CBR;
     },
     false, NULL,
     [](const zarn_encoder &h) {
         EXPECT_EQ(h.param.rc.i_vbv_bufsize, 1000);
         EXPECT_EQ(h.param.i_nal_hrd, ZARN_NAL_HRD_CBR);
     }},
    {"nal-hrd without a buffer is dropped", [](zarn_param &p) { p.i_nal_hrd = ZARN_NAL_HRD_VBR; p.rc.i_rc_mode = ZARN_RC_CQP; }, false, NULL,
     [](const zarn_encoder &h) { EXPECT_EQ(h.param.i_nal_hrd, ZARN_NAL_HRD_NONE); }},
    {"first pass", [](zarn_param &p) { p.rc.b_stat_write = 1; p.rc.i_qp_constant = 20; }, false, NULL,
     [](const zarn_encoder &h) { EXPECT_EQ(h.param.rc.b_stat_write, 1); }},
};
INSTANTIATE_TEST_SUITE_P(RateControl, Validate, testing::ValuesIn(rate_control_cases));

/* Settings that need code not in this build yet: each is refused by name. */
const ValidateCase refusal_cases[] = {
    {"scene cuts", [](zarn_param &p) { p.i_scenecut = 40; }, false, NULL, NULL},
    {"adaptive B", [](zarn_param &p) { p.i_b_adapt = ZARN_B_ADAPT_FAST; }, false, NULL, NULL},
    {"trellis B placement", [](zarn_param &p) { p.i_b_adapt = ZARN_B_ADAPT_TRELLIS; }, false, NULL, NULL},
    {"mbtree",
     [](zarn_param &p) {
         p.rc.i_rc_mode = ZARN_RC_CRF;
         p.rc.b_mbtree = 1;
     },
     false, NULL, [](const zarn_encoder &h) { EXPECT_EQ(h.param.rc.b_mbtree, 1); }},
    {"weighted P", [](zarn_param &p) { p.analyse.i_weightp = ZARN_WEIGHTP_SIMPLE; }, false, NULL, NULL},
    {"smart weighted P", [](zarn_param &p) { p.analyse.i_weightp = ZARN_WEIGHTP_SMART; }, false, NULL, NULL},
    {"frame threads", [](zarn_param &p) { p.i_threads = 2; }, false, NULL,
     [](const zarn_encoder &h) { EXPECT_EQ(h.i_thread_frames, 2); }},
    /* Built: one frame at a time, a slice per thread. */
    {"sliced threads",
     [](zarn_param &p) {
         // 256 rows are 16 macroblock rows, room for four bands of four, so both threads are kept,
         // unlike the 48-row picture in the completion table. The slice count then follows the
         // thread count.
         p.i_height = 256;
         p.i_threads = 2;
         p.b_sliced_threads = 1;
     },
     false, NULL,
     [](const zarn_encoder &h) {
         EXPECT_EQ(h.i_thread_frames, 1);
         EXPECT_EQ(h.param.b_sliced_threads, 1);
         EXPECT_EQ(h.param.i_slices, 2);
     }},
    /* Built: the lowres pool, the lookahead thread. */
    {"lookahead threads",
     [](zarn_param &p) {
         p.i_threads = 2;
         p.i_lookahead_threads = 2;
     },
     false, NULL, [](const zarn_encoder &h) { EXPECT_EQ(h.param.i_lookahead_threads, 2); }},
    {"sync lookahead",
     [](zarn_param &p) {
         p.i_threads = 3;
         // A negative value asks for an automatic buffer length, which comes out as 3 with these
         // settings.
         p.i_sync_lookahead = -1;
         p.i_bframes = 2;
     },
     false, NULL, [](const zarn_encoder &h) { EXPECT_EQ(h.param.i_sync_lookahead, 3); }},
};
INSTANTIATE_TEST_SUITE_P(Refusals, Validate, testing::ValuesIn(refusal_cases));

// Starts from zarn_param_default instead of the fixture's own settings, so it covers what a caller
// gets after setting only the picture size and sample format.
TEST(ValidateRefusal, TheLibraryDefaultsOpen)
{
    EncoderContext ctx;
    zarn_param_default(&ctx.p());
    ctx.p().i_width = 640;
    ctx.p().i_height = 480;
    /* The samples of the build's width, which a caller of a high-depth
     * build must say. */
    ctx.p().i_csp |= ZARN_HIGH_BIT_DEPTH ? ZARN_CSP_FLAG_16BIT : 0;
    // The log callback is part of the parameters that zarn_param_default has just filled in, so
    // the log is attached after that call. Attached earlier it could be lost, and an empty log
    // would make the search for errors below pass without meaning.
    ctx.attach_log();
    EXPECT_EQ(zarn_check_and_complete_params(ctx.h, 1), 0) << ctx.log;
    EXPECT_EQ(ctx.log.find("[error]"), std::string::npos) << ctx.log;
}

/* The automatic lowres pool size: frame threads over the divisor of the
 * analysis settings, at most one thread per 128 picture rows and one per four
 * macroblock rows; the thread count with sliced threads; one thread alone. */
TEST(ValidateThreads, AutomaticLookaheadThreadCount)
{
    // Where several limits apply the smallest wins. In the row of height 256 the threads allow 24
    // / 6 = 4, the picture rows 256 / 128 = 2 and the macroblock rows 16 / 4 = 4, so 2 is
    // expected.
    struct {
        int threads, sliced, height, subme, b_adapt, bframes;
        int expect;
    } const cases[] = {
        {24, 0, 1080, 7, 1, 3, 4},  /* 24 / 6, capped by 1080 / 128 = 8 */
        {24, 0, 1080, 7, 2, 3, 4},  /* trellis B: 24 / 6 */
        {24, 0, 1080, 1, 2, 16, 8}, /* 24 / 1, capped by 1080 / 128 */
        {24, 0, 256, 7, 1, 3, 2},   /* 256 / 128 */
        {4, 0, 1080, 7, 1, 3, 1},   /* 4 / 6 = 0: at least one */
        {6, 1, 1080, 7, 1, 3, 6},   /* sliced: the thread count */
        {20, 1, 1080, 7, 1, 3, 16}, /* sliced: 17 bands of 4 rows at most, the pool 16 */
        {1, 0, 1080, 1, 2, 16, 1},  /* no frame threads */
    };
    for (const auto &c : cases) {
        // A new context for each row, because completion writes its results back into the
        // parameters and would feed them to the next row.
        EncoderContext ctx;
        ctx.p().i_width = 1920;
        ctx.p().i_height = c.height;
        ctx.p().i_threads = c.threads;
        ctx.p().b_sliced_threads = c.sliced;
        ctx.p().analyse.i_subme = c.subme;
        ctx.p().i_b_adapt = c.b_adapt;
        ctx.p().i_bframes = c.bframes;
        // Zero asks for the automatic count; a value given by the caller is kept, as the lookahead
        // row above shows.
        ctx.p().i_lookahead_threads = 0;
        // An ASSERT, since after a failed call the thread count means nothing. It ends the whole
        // test, so later rows are not tried.
        ASSERT_EQ(zarn_check_and_complete_params(ctx.h, 1), 0) << ctx.log;
        EXPECT_EQ(ctx.h->param.i_lookahead_threads, c.expect)
            << c.threads << " threads, sliced " << c.sliced << ", height " << c.height << ", subme " << c.subme;
    }
}

/* The RD analysis and trellis quantisation are built: every sub-pel level and
 * trellis mode opens, at open and when reconfigured. */
TEST(ValidateRd, EverySubpelLevelAndTrellisModeOpens)
{
    // Twelve levels by three modes, 36 combinations, each with two validation calls on one
    // context.
    for (int subme = 0; subme <= 11; subme++)
        for (int trellis = 0; trellis <= 2; trellis++) {
            EncoderContext ctx;
            ctx.p().analyse.i_subme = subme;
            ctx.p().analyse.i_trellis = trellis;
            EXPECT_EQ(zarn_check_and_complete_params(ctx.h, 1), 0) << "subme " << subme << " trellis " << trellis << "\n"
                                                             << ctx.log;
            // Swaps modes 0 and 2 and leaves 1 alone, so the second call sees a changed trellis
            // mode in two of three rounds.
            ctx.p().analyse.i_trellis = 2 - trellis;
            // This call works on parameters the first one has already completed, so validation
            // must also accept its own output.
            EXPECT_EQ(zarn_check_and_complete_params(ctx.h, 0), 0) << ctx.log;
        }
}

TEST(ValidateWeights, NoWeightsWithMbtreeAndPsyAreAnalysedNotCoded)
{
    /* The MB-tree refusal aside, the setting itself becomes -1, and weighted
     * prediction is not what gets refused. */
    EncoderContext ctx;
    ctx.p().rc.i_rc_mode = ZARN_RC_CRF;
    ctx.p().rc.b_mbtree = 1;
    ctx.p().rc.i_aq_mode = ZARN_AQ_NONE;
    ctx.p().analyse.b_psy = 1;
    // The result is ignored on purpose: the test is about the settings left behind and the log,
    // whichever way the call ends.
    zarn_check_and_complete_params(ctx.h, 1);
    EXPECT_EQ(ctx.p().analyse.i_weightp, -1);
    EXPECT_EQ(ctx.log.find("weightp is not supported"), std::string::npos) << ctx.log;
    /* The MB-tree needs AQ; it gets it at strength 0. */
    EXPECT_EQ(ctx.p().rc.i_aq_mode, ZARN_AQ_VARIANCE);
    // Strength 0 means the AQ that was switched on for the MB-tree does not vary the QP by itself.
    EXPECT_EQ(ctx.p().rc.f_aq_strength, 0.0f);
}

TEST(ValidateLog, NoContextLogCallbackFails)
{
    EncoderContext ctx;
    // Cleared after the context is built, so the message has no callback to go to and must appear
    // on stderr.
    ctx.p().pf_log = NULL;
    testing::internal::CaptureStderr();
    // EXPECT and not ASSERT: the test has to go on to GetCapturedStderr, which ends the capture,
    // or later output would stay hidden.
    EXPECT_EQ(zarn_check_and_complete_params(ctx.h, 1), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("pf_log not set!"), std::string::npos);
}

} // namespace
