/*
 * test_ratecontrol.cpp: rate control end to end. Every method and buffer
 * setting decodes to the encoder's own reconstruction; streams with NAL HRD
 * pass a buffer model driven by their own buffering-period and picture-timing
 * messages; the average bit rate and the two passes land near the rate asked
 * for; a statistics file survives a round trip and every damaged, mismatched
 * or hostile file is refused with a message.
 */
#include "tests/support/e2e/harness.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "tests/support/h264_parse.h"
#include "tests/support/h264_slice.h"

using namespace e2e;

namespace {

#define W 176
#define H 120

/* ---- Decode equals reconstruction ---------------------------------------------- */

const Case rc_cases[] = {
    {"crf-cabac", ZARN_CSP_I420, W, H, 12, CONTENT_NATURAL, 26, "crf=23", RUN_EVERY, 24},
    {"crf-cavlc", ZARN_CSP_I420, W, H, 12, CONTENT_SHAPES, 26, "crf=26 cabac=0", RUN_EVERY, 18},
    {"crf-max-qp-range-step", ZARN_CSP_I420, W, H, 10, CONTENT_NATURAL, 26, "crf=18 crf-max=30 qpmin=20 qpmax=34 qpstep=2",
     RUN_8BIT_ALL, 24},
    {"abr", ZARN_CSP_I420, W, H, 16, CONTENT_NATURAL, 26, "bitrate=250 ratetol=0.5 qcomp=0.5", RUN_EVERY, 20},
    {"abr-cavlc-b0", ZARN_CSP_I420, W, H, 12, CONTENT_SHAPES, 26, "bitrate=200 bframes=0 cabac=0", RUN_8BIT_ALL, 16},
    {"vbv-vbr-nal-hrd", ZARN_CSP_I420, W, H, 16, CONTENT_NATURAL, 26,
     "crf=20 vbv-maxrate=300 vbv-bufsize=300 nal-hrd=vbr", RUN_EVERY, 20},
    {"vbv-cbr-filler", ZARN_CSP_I420, W, H, 16, CONTENT_SHAPES, 26,
     "bitrate=300 vbv-maxrate=300 vbv-bufsize=200 nal-hrd=cbr", RUN_EVERY, 16},
    {"vbv-cbr-cavlc-422", ZARN_CSP_I422, W, H, 12, CONTENT_NATURAL, 26,
     "bitrate=400 vbv-maxrate=400 vbv-bufsize=300 nal-hrd=cbr cabac=0", RUN_ALL_CHROMA, 16},
    {"vbv-tiny-buffer-row-redo", ZARN_CSP_I420, W, H, 10, CONTENT_NATURAL, 26,
     "bitrate=120 vbv-maxrate=120 vbv-bufsize=8 vbv-init=0.9", RUN_EVERY, 10},
    {"vbv-mbaff", ZARN_CSP_I420, W, H, 10, CONTENT_SHAPES, 26, "crf=22 vbv-maxrate=300 vbv-bufsize=150 tff",
     RUN_8BIT_ALL, 16},
    {"vbv-slices", ZARN_CSP_I420, W, H, 10, CONTENT_NATURAL, 26, "crf=22 vbv-maxrate=250 vbv-bufsize=150 slices=3",
     RUN_8BIT_ALL, 20},
    {"zones", ZARN_CSP_I420, W, H, 12, CONTENT_NATURAL, 26, "crf=24 zones=0,3,q=34/6,11,b=0.5,crf=30", RUN_8BIT_ALL,
     18},
};

class RateControlDecode : public testing::TestWithParam<Case> {};

TEST_P(RateControlDecode, DecodesBitExact)
{
    run_case(GetParam());
}

INSTANTIATE_TEST_SUITE_P(RateControl, RateControlDecode,
                         testing::ValuesIn(cases_of_this_build(rc_cases, sizeof(rc_cases) / sizeof(rc_cases[0]))),
                         [](const testing::TestParamInfo<Case> &i) { return case_test_name(i.param); });

/* A table row's name as a test name. */
std::string test_name(const char *name)
{
    std::string n = name;
    for (char &ch : n)
        if (!isalnum((unsigned char)ch))
            ch = '_';
    return n;
}

/* ---- Helpers ------------------------------------------------------------------- */

struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/zarn-rc-XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "/tmp";
    }
    ~TempDir()
    {
        std::string cmd = "rm -rf '" + path + "'";
        if (path != "/tmp" && system(cmd.c_str())) {
        }
    }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

std::string read_text(const std::string &name)
{
    std::ifstream f(name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_text(const std::string &name, const std::string &text)
{
    std::ofstream(name, std::ios::binary) << text;
}

/* Bits per second of the coded frames. */
double achieved_kbps(const Run &run)
{
    double bytes = 0;
    for (const OutFrame &f : run.enc.frames)
        bytes += f.size;
    const double fps = (double)run.enc.param.i_fps_num / run.enc.param.i_fps_den;
    return bytes * 8 * fps / run.enc.frames.size() / 1000;
}

/* Encodes (and decodes) a case whose settings are built at run time. */
struct DynamicCase {
    std::string name, settings;
    Case c;
    DynamicCase(const Case &base, const std::string &n, const std::string &s) : name(n), settings(s), c(base)
    {
        c.name = name.c_str();
        c.settings = settings.c_str();
    }
};

bool encoded_ok(const Run &run)
{
    EXPECT_TRUE(run.enc.failure.empty()) << run.enc.failure << "\n" << run.enc.log;
    return run.enc.failure.empty();
}

const Case natural_clip = {"natural", ZARN_CSP_I420, W, H, 100, CONTENT_NATURAL, 26, "", RUN_EVERY, 12};

/* ---- Bit rates ----------------------------------------------------------------- */

TEST(RateControlRate, LowerCrfGivesLargerStreams)
{
    double last = 0;
    for (int crf : {32, 26, 20}) {
        Case base = natural_clip;
        base.frames = 20;
        DynamicCase d(base, "crf" + std::to_string(crf), "crf=" + std::to_string(crf));
        e2e::Run run;
        run_encode_decode(d.c, &run);
        ASSERT_TRUE(encoded_ok(run));
        EXPECT_TRUE(check_decoded(run));
        const double kbps = achieved_kbps(run);
        EXPECT_GT(kbps, last * 1.15) << "crf " << crf;
        last = kbps;
    }
}

/* On 4 seconds of the panning landscape one pass of average bit rate lands
 * within 15% of the rate asked for (measured from 100 to 900 kbit/s: 5.8%
 * below to 2.8% above), two passes within 8% (measured: 4.5% below to 0.1%
 * below). */
TEST(RateControlRate, AverageBitrateAndTwoPassLandNearTheTarget)
{
    TempDir dir;
    /* Measured without the MB-tree. With it the one pass lands 11% (900
     * kbit/s) to 32% (100 kbit/s) below on this short clip: the rate equation
     * then gives every frame the same complexity, so the start (QP 38 at 100
     * kbit/s, the first P at 44) and the big first I-frame stay in the
     * undecayed complexity sum, and the overflow factor (0.7 at the end) pulls
     * the QP down only slowly. */
    for (int kbps : {150, 400, 900}) {
        DynamicCase one(natural_clip, "abr" + std::to_string(kbps), "mbtree=0 bitrate=" + std::to_string(kbps));
        e2e::Run run;
        run_encode_decode(one.c, &run);
        ASSERT_TRUE(encoded_ok(run));
        EXPECT_TRUE(check_decoded(run));
        EXPECT_NEAR(achieved_kbps(run), kbps, 0.15 * kbps) << "one pass";

        const std::string stats = dir / ("stats" + std::to_string(kbps));
        const std::string common = "mbtree=0 bitrate=" + std::to_string(kbps) + " stats=" + stats;
        DynamicCase first(natural_clip, "pass1", common + " pass=1");
        e2e::Run run1;
        run_encode_decode(first.c, &run1);
        ASSERT_TRUE(encoded_ok(run1));
        DynamicCase second(natural_clip, "pass2", common + " pass=2");
        e2e::Run run2;
        run_encode_decode(second.c, &run2);
        ASSERT_TRUE(encoded_ok(run2));
        EXPECT_TRUE(check_decoded(run2));
        EXPECT_NEAR(achieved_kbps(run2), kbps, 0.08 * kbps) << "two passes";
    }
}

/* A later pass with several references orders them by the first pass's use
 * (the slice header reorders the list); with a VBV buffer and CAVLC too; and
 * the plan's blur, compression and zone settings. */
TEST(RateControlRate, TwoPassWithReferencesReorderedAndVbvDecodes)
{
    TempDir dir;
    for (const char *extra : {"ref=3 bframes=0", "ref=3 bframes=2 cabac=0 vbv-maxrate=400 vbv-bufsize=300",
                              "qblur=0 cplxblur=40 qcomp=0.8 zones=8,15,b=2"}) {
        Case base = natural_clip;
        base.frames = 24;
        const std::string common = std::string("bitrate=300 stats=") + (dir / "refs.stats") + " " + extra;
        DynamicCase first(base, "refs-pass1", common + " pass=1");
        e2e::Run run1;
        run_encode_decode(first.c, &run1);
        ASSERT_TRUE(encoded_ok(run1));
        DynamicCase second(base, "refs-pass2", common + " pass=2");
        e2e::Run run2;
        run_encode_decode(second.c, &run2);
        ASSERT_TRUE(encoded_ok(run2)) << extra;
        EXPECT_TRUE(check_decoded(run2)) << extra;
        EXPECT_TRUE(check_stream_structure(run2)) << extra;
    }
}

/* ---- The buffer model of the decoder --------------------------------------------- */

struct AccessUnit {
    double bits = 0;
    double filler_bits = 0;
    bool keyframe = false;
    bool has_buffering_period = false;
    h264::BufferingPeriod bp;
    bool has_timing = false;
    h264::PicTiming timing;
};

struct HrdStream {
    h264::Sps sps;
    bool have_sps = false;
    std::vector<AccessUnit> units;
};

bool read_hrd_stream(const Run &run, HrdStream *out)
{
    std::vector<h264::Nal> headers =
        h264::split_annexb(run.enc.annexb_headers.data(), run.enc.annexb_headers.size());
    for (const h264::Nal &n : headers)
        if (n.type == 7)
            out->have_sps = h264::parse_sps(n.rbsp.data(), n.rbsp.size(), &out->sps);
    for (const OutFrame &f : run.enc.frames) {
        AccessUnit au;
        au.bits = 8.0 * f.size;
        au.keyframe = f.keyframe;
        std::vector<h264::Nal> nals = h264::split_annexb(run.enc.annexb_stream.data() + f.offset, f.size);
        for (size_t i = 0; i < nals.size(); i++) {
            const h264::Nal &n = nals[i];
            if (n.type == 7 && !out->have_sps)
                out->have_sps = h264::parse_sps(n.rbsp.data(), n.rbsp.size(), &out->sps);
            if (n.type == 12)
                au.filler_bits += 8.0 * f.nals[i].size;
            if (n.type != 6 || !out->have_sps)
                continue;
            std::vector<h264::SeiMessage> msgs;
            if (!h264::parse_sei(n.rbsp.data(), n.rbsp.size(), &msgs))
                return false;
            for (const h264::SeiMessage &m : msgs) {
                if (m.type == 0)
                    au.has_buffering_period = h264::parse_buffering_period(m.payload, out->sps, &au.bp);
                if (m.type == 1)
                    au.has_timing = h264::parse_pic_timing(m.payload, out->sps, &au.timing);
            }
        }
        out->units.push_back(au);
    }
    return out->have_sps;
}

struct BufferRun {
    double worst_fill = 1e300; /* lowest fill after a removal, bits */
    double highest_fill = 0;   /* highest fill just before a removal, bits */
    int underflows = 0, overflows = 0;
    double arrived = 0;    /* bits that entered the buffer by the last removal */
    double final_fill = 0; /* left after the last removal */
};

/* The decoder's buffer: bits arrive at the HRD rate from time 0 (a VBR
 * stream's arrival pauses while the buffer is full), each access unit leaves
 * whole at its removal time: the first at initial_cpb_removal_delay / 90 kHz,
 * each later one its cpb_removal_delay of clock ticks after the last
 * buffering-period access unit. */
BufferRun run_buffer_model(const HrdStream &s)
{
    BufferRun r;
    const h264::Hrd &hrd = s.sps.vui.nal_hrd;
    const double rate = (double)(hrd.bit_rate_value_minus1 + 1) * pow(2.0, 6 + hrd.bit_rate_scale);
    const double size = (double)(hrd.cpb_size_value_minus1 + 1) * pow(2.0, 4 + hrd.cpb_size_scale);
    const double tick = (double)s.sps.vui.num_units_in_tick / s.sps.vui.time_scale;
    /* Delays are rounded to 90 kHz and filler to whole bytes. */
    const double tolerance = 2 * rate / 90000 + 64;
    double fill = 0, now = 0, anchor = 0;
    for (size_t i = 0; i < s.units.size(); i++) {
        const AccessUnit &au = s.units[i];
        double removal;
        if (i == 0)
            removal = anchor = au.bp.initial_cpb_removal_delay / 90000.0;
        else
            removal = anchor + tick * au.timing.cpb_removal_delay;
        if (au.has_buffering_period)
            anchor = removal;
        const double before = fill;
        fill += rate * (removal - now);
        if (!hrd.cbr)
            fill = std::min(fill, size);
        r.arrived += fill - before;
        now = removal;
        r.highest_fill = std::max(r.highest_fill, fill);
        if (fill > size + tolerance)
            r.overflows++;
        fill -= au.bits;
        r.worst_fill = std::min(r.worst_fill, fill);
        if (fill < -tolerance)
            r.underflows++;
    }
    r.final_fill = fill;
    return r;
}

struct HrdCase {
    const char *name;
    const char *settings;
    int maxrate, bufsize; /* kbit */
    bool cbr;
};

const HrdCase hrd_cases[] = {
    {"vbr-crf", "crf=18 vbv-maxrate=250 vbv-bufsize=250 nal-hrd=vbr keyint=15", 250, 250, false},
    {"vbr-abr-keyint12", "bitrate=200 vbv-maxrate=300 vbv-bufsize=200 nal-hrd=vbr keyint=12", 300, 200, false},
    {"cbr", "bitrate=300 vbv-maxrate=300 vbv-bufsize=300 nal-hrd=cbr keyint=16", 300, 300, true},
    {"cbr-small-buffer-b0", "bitrate=250 vbv-maxrate=250 vbv-bufsize=60 nal-hrd=cbr bframes=0 keyint=10", 250, 60,
     true},
    /* Without the lookahead's buffer plan the frame limits work alone. */
    {"vbr-no-plan", "crf=16 vbv-maxrate=200 vbv-bufsize=150 nal-hrd=vbr rc-lookahead=0 keyint=20", 200, 150, false},
    {"cbr-no-plan-adaptive-b", "bitrate=300 vbv-maxrate=300 vbv-bufsize=250 nal-hrd=cbr rc-lookahead=0 b-adapt=2 keyint=20",
     300, 250, true},
    {"vbr-plan-adaptive-b", "crf=16 vbv-maxrate=250 vbv-bufsize=200 nal-hrd=vbr b-adapt=2 scenecut=40 keyint=16", 250,
     200, false},
    /* Frame threads: each frame's plan sees the frames still being coded only
     * by their planned sizes, and the buffer still holds. */
    {"vbr-crf-frame-threads", "crf=18 vbv-maxrate=250 vbv-bufsize=250 nal-hrd=vbr keyint=15 threads=4", 250, 250,
     false},
    {"cbr-frame-threads", "bitrate=300 vbv-maxrate=300 vbv-bufsize=300 nal-hrd=cbr keyint=16 threads=3", 300, 300,
     true},
    /* Slice threads: the frame's plan shared out over the bands (two on this
     * picture), each band steering its own rows. */
    {"vbr-crf-sliced-threads", "crf=18 vbv-maxrate=250 vbv-bufsize=250 nal-hrd=vbr keyint=15 threads=2 sliced-threads",
     250, 250, false},
    {"cbr-sliced-threads", "bitrate=300 vbv-maxrate=300 vbv-bufsize=300 nal-hrd=cbr keyint=16 threads=2 sliced-threads",
     300, 300, true},
};

class RateControlHrd : public testing::TestWithParam<HrdCase> {};

TEST_P(RateControlHrd, BufferNeverUnderOrOverflows)
{
    const HrdCase &hc = GetParam();
    Case base = natural_clip;
    base.frames = 40;
    DynamicCase d(base, hc.name, hc.settings);
    e2e::Run run;
    run_encode_decode(d.c, &run);
    ASSERT_TRUE(encoded_ok(run));
    EXPECT_TRUE(check_decoded(run));
    HrdStream s;
    ASSERT_TRUE(read_hrd_stream(run, &s));

    /* The HRD fields of the sequence. */
    const h264::Hrd &hrd = s.sps.vui.nal_hrd;
    ASSERT_TRUE(s.sps.vui.nal_hrd_present);
    EXPECT_EQ(hrd.cbr, hc.cbr);
    /* Value and scale keep the rate's trailing zero bits: the rate loses the
     * low bits below the scale's unit. */
    const uint32_t want_rate = hc.maxrate * 1000u, want_size = hc.bufsize * 1000u;
    const int rate_scale = std::max(0, std::min(15, __builtin_ctz(want_rate) - 6));
    const int size_scale = std::max(0, std::min(15, __builtin_ctz(want_size) - 4));
    EXPECT_EQ(hrd.bit_rate_scale, (uint32_t)rate_scale);
    EXPECT_EQ(hrd.bit_rate_value_minus1 + 1, want_rate >> (6 + rate_scale));
    EXPECT_EQ(hrd.cpb_size_scale, (uint32_t)size_scale);
    EXPECT_EQ(hrd.cpb_size_value_minus1 + 1, want_size >> (4 + size_scale));
    EXPECT_GE(hrd.initial_cpb_removal_delay_length, 6u);
    const double rate = (double)((want_rate >> (6 + rate_scale)) << (6 + rate_scale));
    const double size = (double)((want_size >> (4 + size_scale)) << (4 + size_scale));

    /* A buffering period on every keyframe, timing on every frame; the
     * initial delay and offset fill the buffer exactly. */
    int keyframes = 0;
    for (size_t i = 0; i < s.units.size(); i++) {
        const AccessUnit &au = s.units[i];
        EXPECT_TRUE(au.has_timing) << "frame " << i;
        EXPECT_EQ(au.has_buffering_period, au.keyframe) << "frame " << i;
        if (!au.has_buffering_period)
            continue;
        keyframes++;
        const double total = (double)au.bp.initial_cpb_removal_delay + au.bp.initial_cpb_removal_delay_offset;
        EXPECT_NEAR(total, 90000.0 * size / rate, 1.0) << "frame " << i;
        EXPECT_GT(au.bp.initial_cpb_removal_delay, 0u) << "frame " << i;
    }
    EXPECT_GE(keyframes, 2);

    BufferRun b = run_buffer_model(s);
    EXPECT_EQ(b.underflows, 0) << "lowest fill " << b.worst_fill;
    if (hc.cbr) {
        EXPECT_EQ(b.overflows, 0) << "highest fill " << b.highest_fill;
        /* Filler included, a CBR stream spends the whole rate: the bits that
         * arrived by the last removal and were not taken still fit the
         * buffer. */
        EXPECT_LE(b.final_fill, size + 2 * rate / 90000 + 64) << "arrived " << b.arrived;
    }
}

INSTANTIATE_TEST_SUITE_P(RateControl, RateControlHrd, testing::ValuesIn(hrd_cases),
                         [](const testing::TestParamInfo<HrdCase> &i) { return test_name(i.param.name); });

/* ---- The statistics file ------------------------------------------------------- */

void log_to_string(void *opaque, int level, const char *fmt, va_list args)
{
    char text[2048];
    vsnprintf(text, sizeof(text), fmt, args);
    *(std::string *)opaque += text;
}

/* Opens a second pass over the statistics file with the harness's settings;
 * returns whether the open succeeded, with the log. */
bool open_second_pass(const std::string &stats, const std::string &extra, std::string *log, int width = W,
                      int height = H, int frames = 0)
{
    zarn_param p;
    zarn_param_default(&p);
    p.pf_log = log_to_string;
    p.p_log_opaque = log;
    p.i_width = width;
    p.i_height = height;
    p.i_frames_to_encode = frames;
    p.i_csp = ZARN_CSP_I420 | (build_depth() > 8 ? ZARN_CSP_FLAG_16BIT : 0);
    for (int i = 0; i < settings_not_built_yet_count; i++)
        zarn_param_set_by_name(&p, settings_not_built_yet[i].key, settings_not_built_yet[i].value);
    for (int i = 0; i < matrix_walk_settings_count; i++)
        zarn_param_set_by_name(&p, matrix_walk_settings[i].key, matrix_walk_settings[i].value);
    /* The text file alone: no MB-tree file beside it. */
    std::istringstream in("bitrate=300 pass=2 mbtree=0 stats=" + stats + " " + extra);
    std::string tok;
    while (in >> tok) {
        size_t eq = tok.find('=');
        if (zarn_param_set_by_name(&p, tok.substr(0, eq).c_str(), tok.substr(eq + 1).c_str()) < 0) {
            *log += "setting refused: " + tok;
            return false;
        }
    }
    zarn_encoder *h = zarn_encoder_open(&p);
    zarn_param defaults;
    zarn_param_default(&defaults);
    if (p.rc.psz_stat_in != defaults.rc.psz_stat_in)
        free(p.rc.psz_stat_in);
    if (p.rc.psz_stat_out != defaults.rc.psz_stat_out)
        free(p.rc.psz_stat_out);
    if (h)
        zarn_encoder_destroy(h);
    return h != NULL;
}

class RateControlStats : public testing::Test {
protected:
    static TempDir *dir;
    static std::string good; /* a first pass's file */
    static void SetUpTestSuite()
    {
        dir = new TempDir;
        const std::string stats = *dir / "first.stats";
        Case base = natural_clip;
        base.frames = 12;
        DynamicCase first(base, "first-pass", "bitrate=300 pass=1 stats=" + stats);
        e2e::Run run;
        run_encode_decode(first.c, &run);
        good = read_text(stats);
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = NULL;
    }
    std::string write(const std::string &text)
    {
        const std::string name = *dir / "variant.stats";
        write_text(name, text);
        return name;
    }
};
TempDir *RateControlStats::dir;
std::string RateControlStats::good;

TEST_F(RateControlStats, RoundTripPlansAndReproducesTheFrameTypes)
{
    ASSERT_FALSE(good.empty()) << "the first pass wrote no statistics";
    EXPECT_EQ(good.rfind("#options: 176x120 ", 0), 0u) << good.substr(0, 80);
    size_t lines = 0;
    for (char ch : good)
        lines += ch == ';';
    EXPECT_EQ(lines, 12u);
    /* Renamed into place: no temporary left behind. */
    EXPECT_EQ(access((*dir / "first.stats.temp").c_str(), F_OK), -1);

    const std::string stats = *dir / "first.stats";
    Case base = natural_clip;
    base.frames = 12;
    DynamicCase second(base, "second-pass", "bitrate=300 pass=3 stats=" + stats);
    e2e::Run run;
    run_encode_decode(second.c, &run);
    ASSERT_TRUE(encoded_ok(run));
    EXPECT_TRUE(check_decoded(run));
    /* Pass 3 reads and rewrites: the new file has the same frames. */
    const std::string again = read_text(stats);
    size_t lines2 = 0;
    for (char ch : again)
        lines2 += ch == ';';
    EXPECT_EQ(lines2, 12u);
    std::string log;
    EXPECT_TRUE(open_second_pass(stats, "", &log)) << log;
}

/* Replaces the first match of `from` in every record (or in the options line). */
std::string edit(const std::string &text, const std::string &from, const std::string &to, bool every = false)
{
    std::string out = text;
    size_t pos = 0;
    while ((pos = out.find(from, pos)) != std::string::npos) {
        out.replace(pos, from.size(), to);
        pos += to.size();
        if (!every)
            break;
    }
    return out;
}

/* The value after "key:" in record `index` replaced by `value`. */
std::string set_field(const std::string &text, int index, const std::string &key, const std::string &value)
{
    size_t pos = text.find('\n') + 1;
    for (int i = 0; i < index; i++)
        pos = text.find(";\n", pos) + 2;
    size_t at = text.find(" " + key + ":", pos - 1);
    if (key == "in")
        at = pos - 1;
    at += key.size() + 2;
    size_t end = text.find_first_of(" ;", at);
    std::string out = text;
    out.replace(at, end - at, value);
    return out;
}

struct StatsCase {
    const char *name;
    std::function<std::string(const std::string &)> make;
    const char *message;
    const char *extra = "";
};

const StatsCase stats_cases[] = {
    {"empty", [](const std::string &) { return std::string(); }, "can't open stats file"},
    {"no options line", [](const std::string &t) { return t.substr(t.find('\n') + 1); },
     "options list in stats file not valid"},
    {"options line cut", [](const std::string &t) { return t.substr(0, t.find('\n') - 5); },
     "empty stats file"},
    {"no records", [](const std::string &t) { return t.substr(0, t.find('\n') + 1); }, "empty stats file"},
    {"truncated record", [](const std::string &t) { return t.substr(0, t.find("tex:", t.find('\n'))) + ";\n"; },
     "statistics are damaged"},
    {"garbage record", [](const std::string &t) { return edit(t, " type:", " tyqe:"); },
     "statistics are damaged at line 0, parser out"},
    {"unknown type letter", [](const std::string &t) { return set_field(t, 1, "type", "x"); }, "parser out=-1"},
    {"first frame not intra", [](const std::string &t) { return set_field(t, 0, "type", "P"); },
     "the first frame is not an I-frame"},
    {"frame number out of range", [](const std::string &t) { return set_field(t, 3, "in", "99999"); },
     "bad frame number (99999) at stats line 3"},
    {"negative frame number", [](const std::string &t) { return set_field(t, 3, "in", "-1"); },
     "bad frame number (-1)"},
    {"negative bits", [](const std::string &t) { return set_field(t, 2, "tex", "-500"); }, "negative bit count"},
    {"huge bits", [](const std::string &t) { return set_field(t, 2, "misc", "2147483647"); }, "bit count too large"},
    {"zero duration", [](const std::string &t) { return set_field(t, 2, "dur", "0"); }, "duration of 0 or less"},
    {"negative cpb duration", [](const std::string &t) { return set_field(t, 2, "cpbdur", "-2"); },
     "duration of 0 or less"},
    {"macroblock counts above the frame", [](const std::string &t) { return set_field(t, 1, "imb", "100000"); },
     "macroblock counts above the frame's"},
    {"qp not a number", [](const std::string &t) { return set_field(t, 1, "q", "nan"); }, "QP out of range"},
    {"qp infinite", [](const std::string &t) { return set_field(t, 1, "aq", "inf"); }, "QP out of range"},
    {"weight denominator out of range",
     [](const std::string &t) {
         size_t end = t.find(";\n", t.find('\n') + 1);
         end = t.find(";\n", end + 2);
         return std::string(t).insert(end, "w:9,1,0 ");
     },
     "weight denominator outside 0..7"},
    {"weight scale out of range",
     [](const std::string &t) {
         size_t end = t.find(";\n", t.find('\n') + 1);
         end = t.find(";\n", end + 2);
         return std::string(t).insert(end, "w:6,300,0 ");
     },
     "weight outside -128..127"},
    {"more records than bytes", [](const std::string &t) { return t + std::string(4096, ';'); },
     "records in"},
    {"no timebase", [](const std::string &t) { return edit(t, "timebase=", "timebaze="); },
     "timebase specified in stats file not valid"},
    {"other timebase", [](const std::string &t) { return edit(t, "timebase=1/25", "timebase=1/30"); },
     "timebase mismatch with 1st pass"},
    {"zero width", [](const std::string &t) { return edit(t, "#options: 176x120", "#options: 0x120"); },
     "resolution specified in stats file not valid"},
    {"huge size", [](const std::string &t) { return edit(t, "#options: 176x120", "#options: 2000000000x2000000000"); },
     "resolution specified in stats file not valid"},
    {"other keyint", [](const std::string &t) { return t; }, "different keyint setting than first pass", "keyint=100"},
    {"other bframes", [](const std::string &t) { return t; }, "different bframes setting than first pass",
     "bframes=1"},
    {"other b_pyramid", [](const std::string &t) { return t; }, "different b_pyramid setting than first pass",
     "b-pyramid=none"},
    {"other interlacing", [](const std::string &t) { return t; }, "different interlaced setting than first pass",
     "tff=1"},
    {"other bit depth", [](const std::string &t) { return edit(t, "bitdepth=", "bitdepth=1"); },
     "different bitdepth setting than first pass"},
    {"more frames than the first pass", [](const std::string &t) { return t; },
     "2nd pass has more frames than 1st pass (20 vs 12)", "frames=20"},
    {"crf reading statistics", [](const std::string &t) { return t; }, "constant rate-factor is incompatible with 2pass",
     "crf=20"},
};

class RateControlStatsRefusal : public RateControlStats, public testing::WithParamInterface<StatsCase> {};

TEST_P(RateControlStatsRefusal, RefusedWithAMessage)
{
    const StatsCase &sc = GetParam();
    ASSERT_FALSE(good.empty());
    const std::string name = write(sc.make(good));
    std::string extra = sc.extra;
    int frames = 0;
    if (extra.rfind("frames=", 0) == 0) {
        frames = atoi(extra.c_str() + 7);
        extra.clear();
    }
    std::string log;
    EXPECT_FALSE(open_second_pass(name, extra, &log, W, H, frames)) << log;
    EXPECT_NE(log.find(sc.message), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(RateControl, RateControlStatsRefusal, testing::ValuesIn(stats_cases),
                         [](const testing::TestParamInfo<StatsCase> &i) { return test_name(i.param.name); });

/* A second pass at twice the width and height reads the first pass's file
 * with its sizes scaled; fewer frames than the first pass are a warning. */
TEST_F(RateControlStats, OtherResolutionAndFewerFramesAreAccepted)
{
    ASSERT_FALSE(good.empty());
    const std::string name = write(good);
    std::string log;
    EXPECT_TRUE(open_second_pass(name, "", &log, 2 * W, 2 * H)) << log;
    log.clear();
    EXPECT_TRUE(open_second_pass(name, "", &log, W, H, 8)) << log;
    EXPECT_NE(log.find("2nd pass has fewer frames than 1st pass (8 vs 12)"), std::string::npos) << log;
}

/* A later pass fed more frames than the first pass codes the rest at constant
 * QP, and the stream still decodes. */
TEST_F(RateControlStats, FramesPastTheFirstPassSwitchToConstantQp)
{
    const std::string stats = *dir / "first.stats";
    write_text(stats, good);
    Case base = natural_clip;
    base.frames = 16;
    DynamicCase second(base, "past-the-end", "bitrate=300 pass=2 stats=" + stats);
    e2e::Run run;
    run_encode_decode(second.c, &run);
    ASSERT_TRUE(encoded_ok(run));
    EXPECT_TRUE(check_decoded(run));
    EXPECT_NE(run.enc.log.find("continuing anyway, at constant QP="), std::string::npos) << run.enc.log;
}

/* Frames past the first pass, with the frame count left unknown (as on a
 * pipe): the rest is coded at the constant QP the message names, with and
 * without a buffer and weighted prediction (frames the lookahead already
 * holds were never analysed for either), on one thread and on frame threads,
 * and the stream decodes to the reconstruction. */
struct PastTheEndCase {
    const char *name, *settings;
};

/* The QPs of the P slices of the frames from coding position `from` on. */
std::vector<int> p_slice_qps(const Run &run, size_t from)
{
    std::vector<int> qps;
    const Encoded &enc = run.enc;
    h264::Sps sps;
    h264::Pps pps;
    if (!parse_header_sets(enc, &sps, &pps))
        return qps;
    for (size_t i = from; i < enc.frames.size(); i++) {
        const OutFrame &f = enc.frames[i];
        for (const h264::Nal &n : h264::split_annexb(enc.annexb_stream.data() + f.offset, (size_t)f.size)) {
            h264::SliceHeader sh;
            if ((n.type == 1 || n.type == 5) && h264::parse_slice_header(n, sps, pps, &sh) && sh.type() == 0)
                qps.push_back(sh.qp(pps));
        }
    }
    return qps;
}

const PastTheEndCase past_the_end_cases[] = {
    {"plain", ""},
    {"weightp", "weightp=2"},
    {"vbv", "vbv-maxrate=300 vbv-bufsize=300"},
    {"vbv-weightp", "weightp=2 vbv-maxrate=300 vbv-bufsize=300"},
    {"threads-weightp", "threads=4 weightp=2"},
    {"threads-vbv-weightp", "threads=4 weightp=2 vbv-maxrate=300 vbv-bufsize=300"},
    {"sliced-threads-vbv", "threads=3 sliced-threads weightp=2 vbv-maxrate=300 vbv-bufsize=300"},
    {"lookahead-thread-vbv", "threads=2 sync-lookahead=4 weightp=1 vbv-maxrate=300 vbv-bufsize=300"},
};

class RateControlStatsPastTheEnd : public testing::TestWithParam<PastTheEndCase> {};

TEST_P(RateControlStatsPastTheEnd, TheRestIsCodedAtConstantQp)
{
    const PastTheEndCase &c = GetParam();
    TempDir dir;
    const std::string stats = dir / "first.stats";
    Case base = natural_clip;
    base.frames = 10;
    /* No adaptive quantisation: every macroblock of a frame at the constant
     * QP has the slice's QP. */
    const std::string common = std::string(" bitrate=300 bframes=2 aq-mode=0 stats=") + stats + " " + c.settings;
    DynamicCase first(base, "first", "pass=1" + common);
    e2e::Run run1;
    run_encode_decode(first.c, &run1);
    ASSERT_TRUE(encoded_ok(run1));
    base.frames = 24;
    DynamicCase second(base, "second", "pass=2" + common);
    e2e::Run run;
    run_encode_decode(second.c, &run);
    ASSERT_TRUE(encoded_ok(run));
    EXPECT_EQ(run.enc.frames.size(), 24u);
    EXPECT_TRUE(check_decoded(run));
    const size_t at = run.enc.log.find("continuing anyway, at constant QP=");
    ASSERT_NE(at, std::string::npos) << run.enc.log;
    const int qp = atoi(run.enc.log.c_str() + at + strlen("continuing anyway, at constant QP="));
    /* The last frames in coding order come after the switch: their P slices
     * carry that QP (the message names it on the build's own scale). */
    const std::vector<int> qps = p_slice_qps(run, run.enc.frames.size() - 6);
    ASSERT_FALSE(qps.empty());
    for (int q : qps)
        EXPECT_EQ(q + 6 * (build_depth() - 8), qp);
}

INSTANTIATE_TEST_SUITE_P(RateControl, RateControlStatsPastTheEnd, testing::ValuesIn(past_the_end_cases),
                         [](const testing::TestParamInfo<PastTheEndCase> &i) { return test_name(i.param.name); });

/* A later pass with direct=auto over a first pass without it decides the
 * direct mode itself, and its stream decodes. */
TEST_F(RateControlStats, DirectAutoWithoutAFirstPassDecisionIsDecidedAgain)
{
    const std::string stats = *dir / "direct.stats";
    write_text(stats, good);
    Case base = natural_clip;
    base.frames = 12;
    /* The text file alone: no MB-tree file beside it. */
    DynamicCase second(base, "direct-auto", "bitrate=300 mbtree=0 direct=auto pass=2 stats=" + stats);
    e2e::Run run;
    run_encode_decode(second.c, &run);
    ASSERT_TRUE(encoded_ok(run));
    EXPECT_TRUE(check_decoded(run));
    EXPECT_NE(run.enc.log.find("direct=auto not used on the first pass"), std::string::npos) << run.enc.log;
}

/* A statistics output that cannot be completed is not renamed into place. */
TEST(RateControlStatsOutput, UnwritableDirectoryFailsTheOpen)
{
    Case base = natural_clip;
    base.frames = 2;
    DynamicCase d(base, "unwritable", "bitrate=300 pass=1 stats=/proc/zarn-no-such/x.stats");
    e2e::Run run;
    run_encode_decode(d.c, &run);
    EXPECT_NE(run.enc.log.find("can't open stats file"), std::string::npos) << run.enc.log;
}

/* An MB-tree output that cannot be created refuses the open with a message,
 * and the statistics output made before it does not stay behind as a
 * temporary file (nor anything of it in memory: the leak checker of the
 * sanitizer run holds this). */
TEST(RateControlStatsOutput, UncreatableMbtreeFileFailsTheOpenCleanly)
{
    TempDir dir;
    const std::string stats = dir / "first.stats";
    ASSERT_EQ(mkdir((stats + ".mbtree.temp").c_str(), 0700), 0); /* no file can take its name */
    Case base = natural_clip;
    base.frames = 2;
    DynamicCase d(base, "mbtree-uncreatable", "bitrate=300 pass=1 mbtree=1 stats=" + stats);
    e2e::Run run;
    run_encode_decode(d.c, &run);
    EXPECT_NE(run.enc.failure.find("zarn_encoder_open failed"), std::string::npos) << run.enc.failure;
    EXPECT_NE(run.enc.log.find("can't open mbtree stats file"), std::string::npos) << run.enc.log;
    EXPECT_NE(access((stats + ".temp").c_str(), F_OK), 0) << "the statistics' temporary file stayed";
    EXPECT_NE(access(stats.c_str(), F_OK), 0);
}

/* Writes that fail (here: past the process's file-size limit) keep the
 * statistics under their temporary name and say so; nothing incomplete takes
 * the final name. With frame threads the encode fails in the middle, with
 * frames on other contexts: closing then leaves nothing behind (the leak
 * checker of the sanitizer run holds this). */
void failed_writes_keep_the_temporary_file(const char *threads)
{
    SCOPED_TRACE(std::string(threads) + " threads");
    TempDir dir;
    const std::string stats = dir / "limited.stats";
    zarn_param p;
    zarn_param_default(&p);
    std::string log;
    p.pf_log = log_to_string;
    p.p_log_opaque = &log;
    p.i_width = W;
    p.i_height = H;
    p.i_csp = ZARN_CSP_I420 | (build_depth() > 8 ? ZARN_CSP_FLAG_16BIT : 0);
    for (int i = 0; i < settings_not_built_yet_count; i++)
        zarn_param_set_by_name(&p, settings_not_built_yet[i].key, settings_not_built_yet[i].value);
    ASSERT_EQ(zarn_param_set_by_name(&p, "threads", threads), 0);
    ASSERT_EQ(zarn_param_set_by_name(&p, "bitrate", "300"), 0);
    ASSERT_EQ(zarn_param_set_by_name(&p, "pass", "1"), 0);
    ASSERT_EQ(zarn_param_set_by_name(&p, "stats", stats.c_str()), 0);
    zarn_encoder *h = zarn_encoder_open(&p);
    free(p.rc.psz_stat_in);
    free(p.rc.psz_stat_out);
    ASSERT_NE(h, nullptr) << log;

    /* From here on no file of this process may grow past 1500 bytes. */
    struct rlimit old_limit, limit;
    getrlimit(RLIMIT_FSIZE, &old_limit);
    limit = old_limit;
    limit.rlim_cur = 1500;
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);

    zarn_picture in, out;
    zarn_picture_clear(&in);
    ASSERT_EQ(zarn_picture_alloc_planes(&in, p.i_csp, W, H), 0);
    int failed = 0;
    for (int n = 0; n < 40 && !failed; n++) {
        for (int plane = 0; plane < 3; plane++) {
            const int w = plane ? W / 2 : W, rows = plane ? H / 2 : H;
            const int bytes = build_depth() > 8 ? 2 : 1;
            for (int y = 0; y < rows; y++)
                for (int x = 0; x < w * bytes; x++)
                    in.image.plane[plane][y * in.image.i_stride[plane] + x] = (uint8_t)((x * 7 + y * 3 + n * 5) & 0x3f);
        }
        in.i_pts = n;
        zarn_nal *nal;
        int count;
        failed = zarn_encoder_encode(h, &nal, &count, &in, &out) < 0;
    }
    while (!failed && zarn_encoder_frames_pending(h)) {
        zarn_nal *nal;
        int count;
        failed = zarn_encoder_encode(h, &nal, &count, NULL, &out) < 0;
    }
    zarn_encoder_destroy(h);
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    zarn_picture_free_planes(&in);

    EXPECT_TRUE(failed || log.find("statistics could not be written completely") != std::string::npos) << log;
    EXPECT_EQ(access(stats.c_str(), F_OK), -1) << "an incomplete file took the final name";
    EXPECT_EQ(access((stats + ".temp").c_str(), F_OK), 0) << "the temporary file is gone";
}

TEST(RateControlStatsOutput, FailedWritesKeepTheTemporaryFile)
{
    for (const char *threads : {"1", "3"})
        failed_writes_keep_the_temporary_file(threads);
}

/* Buffer and tolerance settings the set-up corrects, with the message it gives. */
TEST(RateControlSetup, SettingsCorrectedAtOpen)
{
    struct {
        const char *settings;
        const char *message;
        int bufsize; /* kbit after open, or 0 */
    } const cases[] = {
        {"bitrate=5000 vbv-maxrate=10000 vbv-bufsize=100", "VBV buffer size cannot be smaller than one frame, using 400 kbit",
         400},
        {"crf=24 crf-max=20 vbv-maxrate=500 vbv-bufsize=500", "CRF max must be greater than CRF", 500},
        {"bitrate=300 ratetol=0.001", "bitrate tolerance too small, using .01", 0},
        {"crf=22 vbv-maxrate=400 vbv-bufsize=300 nal-hrd=cbr", "", 300},
    };
    for (const auto &c : cases) {
        zarn_param p;
        zarn_param_default(&p);
        std::string log;
        p.pf_log = log_to_string;
        p.p_log_opaque = &log;
        p.i_width = W;
        p.i_height = H;
        p.i_fps_num = 25;
        p.i_fps_den = 1;
        p.i_csp = ZARN_CSP_I420 | (build_depth() > 8 ? ZARN_CSP_FLAG_16BIT : 0);
        for (int i = 0; i < settings_not_built_yet_count; i++)
            zarn_param_set_by_name(&p, settings_not_built_yet[i].key, settings_not_built_yet[i].value);
        std::istringstream in(c.settings);
        std::string tok;
        while (in >> tok) {
            size_t eq = tok.find('=');
            ASSERT_EQ(zarn_param_set_by_name(&p, tok.substr(0, eq).c_str(), tok.substr(eq + 1).c_str()), 0) << tok;
        }
        zarn_encoder *h = zarn_encoder_open(&p);
        ASSERT_NE(h, nullptr) << c.settings << "\n" << log;
        zarn_param got;
        zarn_encoder_get_params(h, &got);
        if (c.bufsize)
            EXPECT_EQ(got.rc.i_vbv_bufsize, c.bufsize) << c.settings;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.settings << "\n" << log;
        zarn_encoder_destroy(h);
    }
}

/* Opens an encoder over the zones with the rate setting; whether it opened,
 * with the log. */
bool open_with_zones(const char *rate, const char *zones, std::string *log)
{
    zarn_param p;
    zarn_param_default(&p);
    p.pf_log = log_to_string;
    p.p_log_opaque = log;
    p.i_width = W;
    p.i_height = H;
    p.i_csp = ZARN_CSP_I420 | (build_depth() > 8 ? ZARN_CSP_FLAG_16BIT : 0);
    for (int i = 0; i < settings_not_built_yet_count; i++)
        zarn_param_set_by_name(&p, settings_not_built_yet[i].key, settings_not_built_yet[i].value);
    const size_t eq = strcspn(rate, "=");
    EXPECT_EQ(zarn_param_set_by_name(&p, std::string(rate, eq).c_str(), rate + eq + 1), 0) << rate;
    EXPECT_EQ(zarn_param_set_by_name(&p, "zones", zones), 0) << zones;
    zarn_encoder *h = zarn_encoder_open(&p);
    if (h)
        zarn_encoder_destroy(h);
    free(p.rc.psz_zones);
    return h != nullptr;
}

TEST(RateControlZones, NanAndInfiniteFactorsAreRefused)
{
    for (const char *zones : {"0,5,b=nan", "0,5,b=inf", "0,5,b=0", "0,5,b=-1"}) {
        std::string log;
        EXPECT_FALSE(open_with_zones("crf=23", zones, &log)) << zones;
        EXPECT_NE(log.find("invalid zone: bitrate_factor="), std::string::npos) << zones << "\n" << log;
    }
}

/* A forced zone QP takes the build's QP scale, 0 to QP max (69, 75, 81). */
TEST(RateControlZones, QpsOutsideTheBuildsRangeAreRefused)
{
    const int qp_max = 51 + 6 * (build_depth() - 8) + 18;
    const std::string above = "0,5,q=" + std::to_string(qp_max + 1), top = "0,5,q=" + std::to_string(qp_max);
    for (const char *rate : {"crf=23", "qp=26"}) {
        for (const char *zones : {"0,5,q=-2147483648", "0,5,q=-1", above.c_str(), "3,4,q=20/6,9,q=2147483647"}) {
            std::string log;
            EXPECT_FALSE(open_with_zones(rate, zones, &log)) << rate << " " << zones;
            EXPECT_NE(log.find("invalid zone: qp="), std::string::npos) << zones << "\n" << log;
        }
        for (const char *zones : {"0,5,q=0", top.c_str()}) {
            std::string log;
            EXPECT_TRUE(open_with_zones(rate, zones, &log)) << rate << " " << zones << "\n" << log;
        }
    }
}

} // namespace
