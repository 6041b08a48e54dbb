/*
 * test_headers.cpp: the stream headers of chosen configurations read back with
 * the test-support parser: the profile and level the encoder picks, the VUI,
 * the picture parameter set and the identification SEI text. (Every matrix
 * case also checks its SPS, PPS and slice headers against its settings.)
 */
#include "tests/support/e2e/harness.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <string.h>

#include <sstream>

#include "tests/support/h264_parse.h"

using namespace e2e;

namespace {

// Carries one test's state: the encoder, its log, and the headers it returned. open_and_parse
// fills the fields in order and stops at the first failure, so later fields keep their initial
// state and parsed turns true only as the last step. The encoder is given a pointer to log, so the
// object must stay where it is while the encoder lives. The destructor body runs before the
// members are destroyed, so log still exists if zarn_encoder_destroy writes to it. A copy would
// destroy the same handle twice.
struct Opened {
    zarn_encoder *h = NULL;
    std::string log;
    // Read back from the open encoder rather than copied from the request, so options_string
    // describes the settings in effect. Uninitialised until open_and_parse reaches
    // zarn_encoder_get_params.
    zarn_param param;
    h264::Sps sps;
    h264::Pps pps;
    // After a successful parse exactly three units in a fixed order: SPS, PPS, SEI. The
    // identification tests rely on this and read index 2 directly.
    std::vector<h264::Nal> nals;
    bool parsed = false;
    ~Opened()
    {
        if (h)
            zarn_encoder_destroy(h);
    }
};

// Appends to the string behind opaque whatever the level, so a failing test can print the whole
// log. vsnprintf cuts a single message after 2047 characters.
void log_to_string(void *opaque, int level, const char *fmt, va_list args)
{
    char text[2048];
    vsnprintf(text, sizeof(text), fmt, args);
    *(std::string *)opaque += text;
}

/* Opens an encoder with the harness's defaults and the given settings and
 * parses what zarn_encoder_headers returns. */
void open_and_parse(Opened *o, const char *settings, int width = 176, int height = 120, int csp = ZARN_CSP_I420,
                    int qp = 26)
{
    // Settings go on in layers and a later one overrides an earlier one: library defaults, the two
    // harness tables, the QP, then the test's own string. Moving the string earlier would let the
    // harness undo what a test asks for.
    zarn_param p;
    zarn_param_default(&p);
    p.pf_log = log_to_string;
    p.p_log_opaque = &o->log;
    p.i_log_level = ZARN_LOG_INFO;
    p.i_width = width;
    p.i_height = height;
    // Builds above 8 bits take their samples in 16-bit words, so the flag is added here and the
    // tests can name the plain colour space.
    p.i_csp = csp | (build_depth() > 8 ? ZARN_CSP_FLAG_16BIT : 0);
    for (int i = 0; i < settings_not_built_yet_count; i++)
        ASSERT_EQ(0, zarn_param_set_by_name(&p, settings_not_built_yet[i].key, settings_not_built_yet[i].value));
    for (int i = 0; i < matrix_walk_settings_count; i++)
        ASSERT_EQ(0, zarn_param_set_by_name(&p, matrix_walk_settings[i].key, matrix_walk_settings[i].value));
    ASSERT_EQ(0, zarn_param_set_by_name(&p, "qp", std::to_string(qp).c_str()));
    // Settings are separated by white space, so a value cannot contain a blank. The split is at
    // the first '=': "sar=40:33" sets sar to "40:33", and a bare word such as "no-8x8dct" is
    // passed with the value "true".
    std::istringstream in(settings);
    std::string tok;
    while (in >> tok) {
        size_t eq = tok.find('=');
        std::string k = eq == std::string::npos ? tok : tok.substr(0, eq);
        std::string v = eq == std::string::npos ? "true" : tok.substr(eq + 1);
        ASSERT_EQ(0, zarn_param_set_by_name(&p, k.c_str(), v.c_str())) << tok;
    }
    o->h = zarn_encoder_open(&p);
    /* The parser's copies of the caller texts stay the caller's; the encoder
     * made its own. */
    free(p.psz_preinfo);
    free(p.psz_postinfo);
    free(p.psz_preopt);
    free(p.psz_postopt);
    if (!o->h)
        return; /* a refused open fails the test (OPEN) */
    zarn_nal *nal;
    int n;
    int size = zarn_encoder_headers(o->h, &nal, &n);
    ASSERT_GT(size, 0);
    zarn_encoder_get_params(o->h, &o->param);
    // The units lie back to back in memory, so the first payload pointer with the total size
    // covers all of them.
    o->nals = h264::split_annexb(nal[0].p_payload, (size_t)size);
    ASSERT_EQ(3u, o->nals.size());
    ASSERT_EQ(7, o->nals[0].type);
    ASSERT_EQ(8, o->nals[1].type);
    ASSERT_EQ(6, o->nals[2].type);
    ASSERT_TRUE(h264::parse_sps(o->nals[0].rbsp.data(), o->nals[0].rbsp.size(), &o->sps));
    // The PPS needs the parsed SPS, because the number of scaling lists it can carry depends on
    // the chroma format. Keep this order.
    ASSERT_TRUE(h264::parse_pps(o->nals[1].rbsp.data(), o->nals[1].rbsp.size(), o->sps, &o->pps));
    o->parsed = true;
}

// Declares the variable in the caller's scope, so it is a run of statements and cannot be wrapped
// in a do-while; a test that opens twice needs a block for each. A failed ASSERT inside
// open_and_parse leaves only that function, hence the HasFatalFailure check that also leaves the
// test. Because of the return it fits only in functions returning void.
#define OPEN(o, ...)                                                                                       \
    Opened o;                                                                                              \
    open_and_parse(&o, __VA_ARGS__);                                                                       \
    if (::testing::Test::HasFatalFailure())                                                                \
        return;                                                                                            \
    ASSERT_TRUE(o.h) << o.log;                                                                             \
    ASSERT_TRUE(o.parsed)

/* ---- Profile and level ------------------------------------------------------- */

struct ProfileCase {
    const char *name;
    int csp, qp;
    const char *settings;
    int depths;         /* bit mask: 1 << depth */
    uint32_t profile;
    bool set0, set1, set3;
};

// At 10 bits the build's mask is 1 << 10 = 1024: it overlaps DHIGH (512 + 1024) and DALL but not
// D8 (256), so rows marked D8 are dropped.
const int D8 = 1 << 8, DHIGH = (1 << 9) | (1 << 10), DALL = D8 | DHIGH;

// The first rows remove tools step by step. The 8x8 transform or a custom matrix alone keeps High
// (100); without them CABAC, B-frames or interlacing each still need Main (77); with none of these
// left the result is 66. The same last settings give 110 above 8 bits, because the lower profiles
// have no high bit depth. QP 0 is lossless and needs 244 even for 4:2:0. set3 marks the intra-only
// variants, which 8-bit High does not have here.
const ProfileCase profile_cases[] = {
    {"high", ZARN_CSP_I420, 26, "", D8, 100, false, false, false},
    {"high-from-cqm", ZARN_CSP_I420, 26, "no-8x8dct cqm=jvt", D8, 100, false, false, false},
    {"main", ZARN_CSP_I420, 26, "no-8x8dct", D8, 77, false, true, false},
    {"main-from-bframes", ZARN_CSP_I420, 26, "no-8x8dct cabac=0", D8, 77, false, true, false},
    {"main-from-interlacing", ZARN_CSP_I420, 26, "no-8x8dct cabac=0 bframes=0 tff", D8, 77, false, true, false},
    {"constrained-baseline", ZARN_CSP_I420, 26, "no-8x8dct cabac=0 bframes=0", D8, 66, true, true, false},
    {"high10", ZARN_CSP_I420, 26, "no-8x8dct cabac=0 bframes=0", DHIGH, 110, false, false, false},
    {"high10-intra", ZARN_CSP_I420, 26, "keyint=1", DHIGH, 110, false, false, true},
    {"high-intra-stays-high", ZARN_CSP_I420, 26, "keyint=1", D8, 100, false, false, false},
    {"high422", ZARN_CSP_I422, 26, "", DALL, 122, false, false, false},
    {"high422-intra", ZARN_CSP_I422, 26, "keyint=1", DALL, 122, false, false, true},
    {"high444", ZARN_CSP_I444, 26, "", DALL, 244, false, false, false},
    {"high444-rgb", ZARN_CSP_RGB, 26, "", DALL, 244, false, false, false},
    {"high444-intra", ZARN_CSP_I444, 26, "keyint=1", DALL, 244, false, false, true},
    {"lossless-420", ZARN_CSP_I420, 0, "", DALL, 244, false, false, false},
};

class Profile : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(Profile, ChosenFromSettings)
{
    const ProfileCase &pc = GetParam();
    OPEN(o, pc.settings, 176, 120, pc.csp, pc.qp);
    EXPECT_EQ(pc.profile, o.sps.profile_idc);
    EXPECT_EQ(pc.set0, o.sps.constraint_set[0]);
    EXPECT_EQ(pc.set1, o.sps.constraint_set[1]);
    EXPECT_FALSE(o.sps.constraint_set[2]);
    EXPECT_EQ(pc.set3, o.sps.constraint_set[3]);
    EXPECT_EQ(pc.qp == 0, o.sps.transform_bypass);
    // Below profile 100 the SPS has no chroma format or bit depth fields, so there is nothing to
    // compare.
    if (pc.profile >= 100) {
        const int csp = pc.csp & ZARN_CSP_MASK;
        // Relies on the numeric order of the colour space constants: up to NV21 is 4:2:0 (1), up
        // to V210 is 4:2:2 (2), and the rest, RGB included, is 4:4:4 (3).
        EXPECT_EQ(csp <= ZARN_CSP_NV21 ? 1u : csp <= ZARN_CSP_V210 ? 2u : 3u, o.sps.chroma_format_idc);
        EXPECT_EQ((uint32_t)build_depth(), o.sps.bit_depth_luma);
    }
    /* The info line at open names the same profile. */
    if (pc.profile == 244) {
        EXPECT_NE(std::string::npos, o.log.find("High 4:4:4")) << o.log;
    }
}

// Keeps the rows whose depth mask contains this build's depth, and drops those beyond 4:2:0 unless
// the build has every chroma format.
std::vector<ProfileCase> profile_cases_of_this_build()
{
    std::vector<ProfileCase> out;
    for (const ProfileCase &pc : profile_cases)
        if ((pc.depths & (1 << build_depth())) &&
            ((pc.csp & ZARN_CSP_MASK) <= ZARN_CSP_NV21 || build_all_chroma()))
            out.push_back(pc);
    return out;
}

INSTANTIATE_TEST_SUITE_P(E2E, Profile, ::testing::ValuesIn(profile_cases_of_this_build()),
                         [](const ::testing::TestParamInfo<ProfileCase> &i) {
                             std::string n = i.param.name;
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter name, so "high-from-cqm" becomes "high_from_cqm". Names
                             // in the table must stay distinct after this.
                             for (char &c : n)
                                 if (!isalnum((unsigned char)c))
                                     c = '_';
                             return n;
                         });

/* H.264 Table A-1, rows in the order the automatic choice tries them:
 * level_idc, MaxMBPS, MaxFS, MaxDpbMbs, frame coding only. */
const int level_rows[][5] = {
    {10, 1485, 99, 396, 1},        {9, 1485, 99, 396, 1},         {11, 3000, 396, 900, 1},
    {12, 6000, 396, 2376, 1},      {13, 11880, 396, 2376, 1},     {20, 11880, 396, 2376, 1},
    {21, 19800, 792, 4752, 0},     {22, 20250, 1620, 8100, 0},    {30, 40500, 1620, 8100, 0},
    {31, 108000, 3600, 18000, 0},  {32, 216000, 5120, 20480, 0},  {40, 245760, 8192, 32768, 0},
    {41, 245760, 8192, 32768, 0},  {42, 522240, 8704, 34816, 1},  {50, 589824, 22080, 110400, 1},
    {51, 983040, 36864, 184320, 1}, {52, 2073600, 36864, 184320, 1},
};

/* The lowest level whose frame size, DPB and macroblock rate admit the stream
 * (constant QP sets no rate limit). */
int lowest_level(const h264::Sps &sps, double fps)
{
    // Worked example: 176x120 is 11 x 8 = 88 macroblocks. At 25 fps that is 2200 a second, above
    // the 1485 of level 10 and within the 3000 of level 11. A buffer of 4 frames takes 352
    // macroblocks, under 900, so the answer is 11. At 60 fps the rate is 5280 and the answer is
    // 12.
    const int64_t w = sps.width_in_mbs, h = sps.frame_height_in_mbs(), f = w * h;
    // The buffer size comes from the stream's own VUI. Without a bitstream restriction it counts
    // as 0 and the DPB limit has no effect.
    const int64_t dpb = f * (sps.vui.bitstream_restriction ? sps.vui.max_dec_frame_buffering : 0);
    // The first row that fits wins, so row order matters: 10 stands before 9 with identical
    // limits, and 9 is therefore never returned.
    for (const auto &r : level_rows) {
        // Besides the area, each side is limited to the square root of 8 x MaxFS. With MaxFS 99
        // that is 792, so a side may have 28 macroblocks (784) but not 29 (841).
        if (r[2] < f || 8 * r[2] < w * w || 8 * r[2] < h * h || r[3] < dpb || r[1] < f * fps)
            continue;
        // Rows with a 1 in the last column admit frame coding only. An interlaced 176x120 stream
        // therefore skips 11 to 20 and lands on 21, as the level table expects.
        if (!sps.frame_mbs_only && r[4])
            continue;
        return r[0];
    }
    return 52;
}

// fps repeats the rate that settings lead to, because lowest_level calculates with this field and
// does not read the string. Change the two together.
struct LevelCase {
    const char *name;
    int width, height;
    const char *settings;
    double fps;
    int level; /* 0: the lowest that fits */
};

// 720p60 sits exactly on a limit: 80 x 45 = 3600 macroblocks at 60 fps is 216000, the full rate of
// level 32. 1080p has 120 x 68 = 8160 macroblocks, too many for the 5120 of level 32, so it needs
// 40. The last two rows cover both spellings of a given level, with and without the dot.
const LevelCase level_cases[] = {
    {"qcif-ish", 176, 120, "", 25, 11},
    {"qcif-ish-interlaced", 176, 120, "tff", 25, 21},
    {"qcif-ish-60fps", 176, 120, "fps=60", 60, 0},
    {"720p60", 1280, 720, "fps=60", 60, 32},
    {"1080p25", 1920, 1080, "", 25, 40},
    {"1080p25-ref16", 1920, 1080, "ref=16", 25, 0},
    {"given-3.1", 176, 120, "level=3.1", 25, 31},
    {"given-41", 176, 120, "level=41", 25, 41},
};

class Level : public ::testing::TestWithParam<LevelCase> {};

TEST_P(Level, LowestThatFits)
{
    const LevelCase &lc = GetParam();
    OPEN(o, lc.settings, lc.width, lc.height);
    const int want = lc.level ? lc.level : lowest_level(o.sps, lc.fps);
    EXPECT_EQ((uint32_t)want, o.sps.level_idc);
    // Without a given level the stream must also match the calculation, so rows with a fixed
    // number check lowest_level itself. A given level may lie above the minimum and is exempt.
    if (!strstr(lc.settings, "level=")) {
        EXPECT_EQ(lowest_level(o.sps, lc.fps), (int)o.sps.level_idc);
    }
    EXPECT_EQ(lc.width, o.sps.width());
    // 120 and 1080 are not multiples of 16, so this also checks that cropping brings the coded
    // height back to the requested one.
    EXPECT_EQ(lc.height, o.sps.height());
}

INSTANTIATE_TEST_SUITE_P(E2E, Level, ::testing::ValuesIn(level_cases),
                         [](const ::testing::TestParamInfo<LevelCase> &i) {
                             std::string n = i.param.name;
                             for (char &c : n)
                                 if (!isalnum((unsigned char)c))
                                     c = '_';
                             return n;
                         });

TEST(Level, OneBWithHighStaysNine)
{
    OPEN(o, "level=1b", 64, 48);
    // In the High profiles level 1b is written as level_idc 9. constraint_set3 cannot signal it
    // there, because in those profiles that flag stands for intra-only coding.
    if (o.sps.profile_idc >= 100) {
        EXPECT_EQ(9u, o.sps.level_idc);
        EXPECT_FALSE(o.sps.constraint_set[3]);
    }
}

#if ZARN_BIT_DEPTH == 8 /* Main profile is 8-bit only */
TEST(Level, OneBWithMainIsElevenWithConstraintSet3)
{
    // Turning the 8x8 transform off brings the profile down to Main, where level 1b shares
    // level_idc 11 with level 1.1 and only constraint_set3 tells them apart.
    OPEN(o, "level=1b no-8x8dct", 64, 48);
    EXPECT_EQ(77u, o.sps.profile_idc);
    EXPECT_EQ(11u, o.sps.level_idc);
    EXPECT_TRUE(o.sps.constraint_set[3]);
}
#endif

/* ---- VUI -------------------------------------------------------------------- */

TEST(Vui, Defaults)
{
    OPEN(o, "");
    const h264::Vui &v = o.sps.vui;
    ASSERT_TRUE(o.sps.vui_present);
    EXPECT_FALSE(v.aspect_ratio_info_present);
    EXPECT_FALSE(v.overscan_info_present);
    EXPECT_FALSE(v.video_signal_type_present);
    EXPECT_FALSE(v.chroma_loc_info_present);
    ASSERT_TRUE(v.timing_info_present);
    EXPECT_EQ(1u, v.num_units_in_tick);
    EXPECT_EQ(50u, v.time_scale); /* two ticks per frame at 25 fps */
    EXPECT_FALSE(v.fixed_frame_rate); /* timestamps are used */
    EXPECT_FALSE(v.nal_hrd_present);
    EXPECT_FALSE(v.vcl_hrd_present);
    EXPECT_FALSE(v.pic_struct_present);
    ASSERT_TRUE(v.bitstream_restriction);
    EXPECT_TRUE(v.motion_vectors_over_pic_boundaries);
    EXPECT_EQ(0u, v.max_bytes_per_pic_denom);
    EXPECT_EQ(0u, v.max_bits_per_mb_denom);
    EXPECT_EQ(2u, v.num_reorder_frames); /* B-pyramid */
    EXPECT_EQ(4u, v.max_dec_frame_buffering);
    /* Level 1.1: vertical vectors up to 128 samples; 4 x 128 - 1 quarter
     * samples take 9 bits. */
    EXPECT_EQ(11u, o.sps.level_idc);
    EXPECT_EQ(9u, v.log2_max_mv_length_horizontal);
    EXPECT_EQ(9u, v.log2_max_mv_length_vertical);
    EXPECT_EQ(4u, o.sps.max_num_ref_frames);
    EXPECT_EQ(0u, o.sps.poc_type);
    EXPECT_TRUE(o.sps.direct_8x8_inference);
    EXPECT_FALSE(o.sps.gaps_in_frame_num_allowed);
}

TEST(Vui, SampleAspectRatioFromTheTableOrExtended)
{
    {
        // Ratios listed in the standard's table are sent as an index alone: 40:33 is 5 and 16:11
        // is 4.
        OPEN(o, "sar=40:33");
        EXPECT_TRUE(o.sps.vui.aspect_ratio_info_present);
        EXPECT_EQ(5u, o.sps.vui.aspect_ratio_idc);
    }
    {
        OPEN(o, "sar=16:11");
        EXPECT_EQ(4u, o.sps.vui.aspect_ratio_idc);
    }
    {
        OPEN(o, "sar=1000:999");
        // 255 means the ratio is not in the table and its two terms follow explicitly.
        EXPECT_EQ(255u, o.sps.vui.aspect_ratio_idc);
        EXPECT_EQ(1000u, o.sps.vui.sar_width);
        EXPECT_EQ(999u, o.sps.vui.sar_height);
    }
    {
        /* Reduced first: 80:66 is 40:33. */
        OPEN(o, "sar=80:66");
        EXPECT_EQ(5u, o.sps.vui.aspect_ratio_idc);
    }
}

TEST(Vui, SignalDescription)
{
    // The three colour settings map to different codes (1, 5 and 6), so a mix-up between the
    // fields would show.
    OPEN(o, "overscan=crop videoformat=pal fullrange=on colorprim=bt709 transfer=bt470bg colormatrix=smpte170m");
    const h264::Vui &v = o.sps.vui;
    EXPECT_TRUE(v.overscan_info_present);
    EXPECT_TRUE(v.overscan_appropriate);
    EXPECT_TRUE(v.video_signal_type_present);
    EXPECT_EQ(1u, v.video_format);
    EXPECT_TRUE(v.full_range);
    EXPECT_TRUE(v.colour_description_present);
    EXPECT_EQ(1u, v.colour_primaries);
    EXPECT_EQ(5u, v.transfer_characteristics);
    EXPECT_EQ(6u, v.matrix_coefficients);
}

TEST(Vui, OverscanShowAndChromaLocation)
{
    OPEN(o, "overscan=show chromaloc=2");
    EXPECT_TRUE(o.sps.vui.overscan_info_present);
    EXPECT_FALSE(o.sps.vui.overscan_appropriate);
    EXPECT_TRUE(o.sps.vui.chroma_loc_info_present);
    EXPECT_EQ(2u, o.sps.vui.chroma_loc_top);
    EXPECT_EQ(2u, o.sps.vui.chroma_loc_bottom);
}

#if ZARN_CHROMA_ALL /* RGB needs a build with every chroma format */
TEST(Vui, RgbIsFullRangeWithIdentityMatrix)
{
    // No colour option is given: the input format alone has to produce the description. Matrix
    // code 0 is the identity, meaning the planes are not YCbCr.
    OPEN(o, "", 176, 120, ZARN_CSP_RGB);
    EXPECT_TRUE(o.sps.vui.video_signal_type_present);
    EXPECT_TRUE(o.sps.vui.full_range);
    EXPECT_TRUE(o.sps.vui.colour_description_present);
    EXPECT_EQ(0u, o.sps.vui.matrix_coefficients);
}
#endif

TEST(Vui, TimingOfAFractionalRateAndConstantRate)
{
    OPEN(o, "fps=30000/1001 force-cfr");
    // A frame lasts two ticks, so the time scale is twice the numerator: 60000 / 1001 / 2 is 29.97
    // fps.
    EXPECT_EQ(1001u, o.sps.vui.num_units_in_tick);
    EXPECT_EQ(60000u, o.sps.vui.time_scale);
    EXPECT_TRUE(o.sps.vui.fixed_frame_rate);
}

TEST(Vui, InterlacedCarriesPictureStructure)
{
    OPEN(o, "bff");
    EXPECT_TRUE(o.sps.vui.pic_struct_present);
    EXPECT_FALSE(o.sps.frame_mbs_only);
    EXPECT_TRUE(o.sps.mb_adaptive_frame_field);
    EXPECT_TRUE(o.pps.bottom_field_pic_order_in_frame_present);
}

TEST(Vui, ReorderingFollowsTheBFrames)
{
    {
        OPEN(o, "bframes=0");
        EXPECT_EQ(0u, o.sps.vui.num_reorder_frames);
        EXPECT_EQ(3u, o.sps.vui.max_dec_frame_buffering);
        // Type 2 derives output order from decoding order and costs no bits in the slice header;
        // it is possible only because no frame is reordered. The default with B-frames uses type
        // 0.
        EXPECT_EQ(2u, o.sps.poc_type);
    }
    {
        OPEN(o, "bframes=1");
        EXPECT_EQ(1u, o.sps.vui.num_reorder_frames);
        EXPECT_EQ(3u, o.sps.vui.max_dec_frame_buffering);
    }
    {
        /* Strict pyramid: one reference fewer than the buffer. */
        OPEN(o, "b-pyramid=strict");
        EXPECT_EQ(2u, o.sps.vui.num_reorder_frames);
        EXPECT_EQ(4u, o.sps.vui.max_dec_frame_buffering);
        EXPECT_EQ(3u, o.sps.max_num_ref_frames);
    }
}

TEST(Vui, IntraOnlyHasNoReferencesNorRestriction)
{
    OPEN(o, "keyint=1");
    EXPECT_EQ(0u, o.sps.max_num_ref_frames);
    EXPECT_FALSE(o.sps.vui.bitstream_restriction);
}

/* ---- PPS --------------------------------------------------------------------- */

TEST(Pps, QuantiserAndFlags)
{
    /* Without psy: psy-RD and psy-trellis lower the chroma offset further. */
    OPEN(o, "constrained-intra chroma-qp-offset=-3 cabac=0 no-weightb psy=0", 176, 120, ZARN_CSP_I420, 30);
    // The header value is relative to 26 and shifted by 6 for each bit above 8. QP 30 gives 4 at 8
    // bits and 4 - 12 = -8 at 10 bits.
    EXPECT_EQ(30 - 26 - 6 * (build_depth() - 8), o.pps.pic_init_qp_minus26);
    EXPECT_EQ(0, o.pps.pic_init_qs_minus26);
    EXPECT_EQ(-3, o.pps.chroma_qp_index_offset);
    EXPECT_EQ(-3, o.pps.second_chroma_qp_index_offset);
    EXPECT_TRUE(o.pps.constrained_intra_pred);
    EXPECT_FALSE(o.pps.entropy_coding_mode);
    EXPECT_TRUE(o.pps.deblocking_filter_control_present);
    EXPECT_FALSE(o.pps.redundant_pic_cnt_present);
    EXPECT_FALSE(o.pps.weighted_pred);
    EXPECT_EQ(0u, o.pps.weighted_bipred_idc);
    EXPECT_EQ(2u, o.pps.num_ref_idx_l0_default_active_minus1); /* ref 3 */
    EXPECT_EQ(0u, o.pps.num_ref_idx_l1_default_active_minus1);
}

TEST(Pps, WeightedBiPredictionAndStitchable)
{
    // QP 40 is chosen to differ from 26: by the formula of the previous test it would give 14 at 8
    // bits, so the 0 below shows that stitchable has fixed the field. A bi-prediction value of 2
    // means implicit weights.
    OPEN(o, "weightb stitchable", 176, 120, ZARN_CSP_I420, 40);
    EXPECT_EQ(2u, o.pps.weighted_bipred_idc);
    EXPECT_EQ(0, o.pps.pic_init_qp_minus26); /* independent of the content */
}

TEST(Pps, JvtMatricesAreTheDefaults)
{
    OPEN(o, "cqm=jvt");
    ASSERT_TRUE(o.pps.pic_scaling_matrix_present);
    // The first six lists are 4x4 with 16 entries, the next two 8x8 with 64. A 4:2:0 stream has no
    // more than these eight.
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(0, memcmp(o.pps.matrix[i], h264::default_matrix(i), i < 6 ? 16 : 64)) << "list " << i;
}

// These three lists are symmetric, so they would look the same if transposed. Their different
// contents show which list ends up in which slot; orientation is tested with the 8x8 lists.
const uint8_t custom4i[16] = {8, 12, 18, 26, 12, 18, 26, 31, 18, 26, 31, 36, 26, 31, 36, 41};
const uint8_t custom4p[16] = {11, 14, 19, 24, 14, 19, 24, 27, 19, 24, 27, 30, 24, 27, 30, 34};
const uint8_t custom4ic[16] = {10, 14, 20, 26, 14, 20, 26, 30, 20, 26, 30, 34, 26, 30, 34, 38};

// Joins the values with commas and no blanks, because open_and_parse would split the setting at a
// blank.
std::string list_text(const uint8_t *v, int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += (i ? "," : "") + std::to_string(v[i]);
    return s;
}

TEST(Pps, CustomMatricesArriveInRasterOrder)
{
    /* An asymmetric 8x8 list shows whether the transposition is undone. */
    uint8_t custom8i[64], custom8p[64];
    for (int i = 0; i < 64; i++) {
        // The step along a row differs from the step down a column: here entry 1 is 11 and entry 8
        // is 9, in the other list 11 and 12. A transposed result cannot compare equal.
        custom8i[i] = (uint8_t)(8 + (i % 8) * 3 + (i / 8));
        custom8p[i] = (uint8_t)(10 + (i % 8) + (i / 8) * 2);
    }
    std::string s = "cqm4iy=" + list_text(custom4i, 16) + " cqm4py=" + list_text(custom4p, 16) +
                    " cqm4ic=" + list_text(custom4ic, 16) + " cqm4pc=" + list_text(custom4p, 16) +
                    " cqm8i=" + list_text(custom8i, 64) + " cqm8p=" + list_text(custom8p, 64);
    const bool all = build_all_chroma();
    // Uses 4:4:4 where the build has it, since only that format carries separate 8x8 lists for
    // chroma: 12 lists instead of 8.
    OPEN(o, s.c_str(), 176, 120, all ? ZARN_CSP_I444 : ZARN_CSP_I420);
    ASSERT_TRUE(o.pps.pic_scaling_matrix_present);
    // Slots 0 to 2 are intra Y, Cb, Cr and 3 to 5 the same for inter; 6 and 7 are the luma 8x8
    // lists, intra and inter. In 4:4:4, slots 8 and 10 are intra Cb and Cr, which take over the
    // luma list.
    EXPECT_EQ(0, memcmp(o.pps.matrix[0], custom4i, 16));
    EXPECT_EQ(0, memcmp(o.pps.matrix[1], custom4ic, 16));
    EXPECT_EQ(0, memcmp(o.pps.matrix[2], custom4ic, 16)); /* Cr falls back to Cb */
    EXPECT_EQ(0, memcmp(o.pps.matrix[3], custom4p, 16));
    EXPECT_EQ(0, memcmp(o.pps.matrix[4], custom4p, 16));
    EXPECT_EQ(0, memcmp(o.pps.matrix[6], custom8i, 64));
    EXPECT_EQ(0, memcmp(o.pps.matrix[7], custom8p, 64));
    if (all) {
        EXPECT_EQ(12, o.pps.num_lists);
        EXPECT_EQ(0, memcmp(o.pps.matrix[8], custom8i, 64));
        EXPECT_EQ(0, memcmp(o.pps.matrix[10], custom8i, 64));
    } else {
        EXPECT_EQ(8, o.pps.num_lists);
    }
}

/* ---- Identification SEI ----------------------------------------------------- */

const uint8_t identification_uuid[16] = {0xdc, 0x45, 0xe9, 0xbd, 0xe6, 0xd9, 0x48, 0xb7,
                                         0x96, 0x2c, 0xd8, 0x20, 0xd9, 0x23, 0xee, 0xef};

/* The text of the identification SEI among the headers, or "?" */
std::string identification_text(const Opened &o, size_t *payload_size = NULL)
{
    // A failure is reported as "?" and not as an empty string, because an empty text is a valid
    // result with opts=0. The headers must hold exactly one message, of type 5 (unregistered user
    // data), with the expected UUID.
    std::vector<h264::SeiMessage> msgs;
    if (!h264::parse_sei(o.nals[2].rbsp.data(), o.nals[2].rbsp.size(), &msgs) || msgs.size() != 1 ||
        msgs[0].type != 5)
        return "?";
    h264::UserDataUnregistered u;
    if (!h264::parse_user_data_unregistered(msgs[0].payload, &u) || memcmp(u.uuid, identification_uuid, 16))
        return "?";
    if (payload_size)
        *payload_size = msgs[0].payload.size();
    // The text must end in a NUL, which is left out of the result.
    if (u.data.empty() || u.data.back() != 0)
        return "?";
    return std::string(u.data.begin(), u.data.end() - 1);
}

std::string options_string(const zarn_param &p)
{
    // The text is copied before the library's buffer goes back through the matching
    // zarn_free_aligned. A null result becomes an empty string, which the callers see as a missing
    // or mismatched option list.
    char *s = zarn_param_to_string(&p, 0);
    std::string out = s ? s : "";
    zarn_free_aligned(s);
    return out;
}

TEST(IdentificationSei, VersionAndOptions)
{
    OPEN(o, "");
    const std::string text = identification_text(o);
    const std::string head = std::string("zarn - core 147") + zarn_version_string + " - H.264/MPEG-4 AVC codec";
    EXPECT_EQ(0u, text.find(head)) << text;
    const std::string options = options_string(o.param);
    ASSERT_FALSE(options.empty());
    const std::string tail = " - options: " + options;
    // Guards the subtraction below: with a shorter text the unsigned difference would wrap and
    // substr would throw instead of failing the test readably.
    ASSERT_GE(text.size(), tail.size()) << text;
    EXPECT_EQ(tail, text.substr(text.size() - tail.size())) << text;
    /* The options name what this encoder does. */
    EXPECT_NE(std::string::npos, options.find("cabac=1")) << options;
    EXPECT_NE(std::string::npos, options.find("qp=26")) << options;
}

TEST(IdentificationSei, TheSameTextStartsTheStream)
{
    OPEN(o, "bframes=0");
    const std::vector<uint8_t> header_sei = o.nals[2].rbsp;
    // The picture must have the size and format that OPEN uses by default, 176x120 in 4:2:0.
    e2e::Frame f = make_frame(CONTENT_GRADIENT, 0, 1, 176, 120, ZARN_CSP_I420, build_depth());
    InputPicture in;
    pack_picture(f, ZARN_CSP_I420, build_depth(), &in);
    zarn_picture out;
    zarn_nal *nal;
    int n;
    int size = zarn_encoder_encode(o.h, &nal, &n, &in.pic, &out);
    // The encoder may hold the picture back and return 0. Passing NULL flushes it; the loop ends
    // on output, on an error (negative size) or when nothing is pending.
    while (size == 0 && zarn_encoder_frames_pending(o.h) > 0)
        size = zarn_encoder_encode(o.h, &nal, &n, NULL, &out);
    ASSERT_GT(size, 0);
    std::vector<h264::Nal> frame = h264::split_annexb(nal[0].p_payload, (size_t)size);
    bool found = false;
    // Compares the unpacked contents, so a different start code length before the unit does not
    // matter.
    for (const h264::Nal &x : frame)
        if (x.type == 6 && x.rbsp == header_sei)
            found = true;
    EXPECT_TRUE(found);
}

TEST(IdentificationSei, NothingWithOptsZero)
{
    OPEN(o, "opts=0");
    size_t size = 0;
    EXPECT_EQ("", identification_text(o, &size));
    EXPECT_EQ(17u, size); /* the UUID and a NUL */
}

TEST(IdentificationSei, VersionOnly)
{
    OPEN(o, "opts=1");
    const std::string text = identification_text(o);
    EXPECT_EQ(0u, text.find("zarn - core 147")) << text;
    // The version head stays while the option list is left out; the default test above expects
    // both.
    EXPECT_EQ(std::string::npos, text.find(" - options:")) << text;
}

TEST(IdentificationSei, CallerStringsAroundTheText)
{
    // opts appears twice, and the second use must add to the first rather than replace it. The
    // caller's strings are joined to the text with one blank on each side.
    OPEN(o, "opts=preinfo:before opts=postopt:after");
    const std::string text = identification_text(o);
    EXPECT_EQ(0u, text.find("before zarn - core 147")) << text;
    const std::string tail = " - options: " + options_string(o.param) + " after";
    ASSERT_GE(text.size(), tail.size()) << text;
    EXPECT_EQ(tail, text.substr(text.size() - tail.size())) << text;
}

} // namespace
