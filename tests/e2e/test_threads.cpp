/*
 * test_threads.cpp: frames coded in parallel end to end. Every case decodes the
 * stream with libavcodec and compares each picture with the reconstruction the
 * encoder returned, so a frame that predicted from rows of a reference that
 * were not final yet (or a band that deblocked across a neighbour still being
 * coded) shows up as a mismatch. The tests after the table check that
 * deterministic mode gives the same bytes on every run, that a two-pass encode
 * with frame threads reads its own first pass, and that the library opens and
 * runs two encoders at once on two threads.
 *
 * Unless a case says otherwise: 176x120 (8 macroblock rows), QP 26, the
 * harness defaults with the case's settings on top. The threaded cases are
 * never refused: a refusal fails them instead of skipping.
 */
#include "tests/support/e2e/harness.h"

#include <gtest/gtest.h>
#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;

namespace {

#define I420 ZARN_CSP_I420
#define I422 ZARN_CSP_I422
#define W 176
#define H 120

#define PYRAMID "bframes=3 b-pyramid=normal ref=3 "

/* The library defaults for the small clip of these tests, quiet, with the
 * harness's settings of what is not built yet; the caller sets the threads. */
void small_clip_params(zarn_param *p)
{
    zarn_param_default(p);
    p->i_log_level = ZARN_LOG_NONE;
    p->i_width = W;
    p->i_height = H;
    p->i_csp = ZARN_CSP_I420 | (build_depth() > 8 ? ZARN_CSP_FLAG_16BIT : 0);
    for (int i = 0; i < settings_not_built_yet_count; i++)
        zarn_param_set_by_name(p, settings_not_built_yet[i].key, settings_not_built_yet[i].value);
}

const Case thread_cases[] = {
    /* Frame threads over I/P/B with pyramids: every count the issue names,
     * 16 being twice the picture's macroblock rows. */
    {"frames2-pyramid", I420, W, H, 16, CONTENT_NATURAL, 26, "threads=2 " PYRAMID, RUN_EVERY, 0},
    {"frames3-strict-cavlc", I420, W, H, 16, CONTENT_SHAPES, 26, "threads=3 bframes=3 b-pyramid=strict cabac=0",
     RUN_EVERY, 0},
    {"frames4-pyramid-crf", I420, W, H, 16, CONTENT_NATURAL, 26, "threads=4 crf=24 " PYRAMID, RUN_EVERY, 20},
    {"frames8-abr", I420, W, H, 16, CONTENT_SHAPES, 26, "threads=8 bitrate=300 " PYRAMID, RUN_8BIT_ALL, 20},
    {"frames16-more-than-rows", I420, W, H, 20, CONTENT_NATURAL, 26, "threads=16 " PYRAMID, RUN_EVERY, 0},
    {"frames4-vbv", I420, W, H, 16, CONTENT_NATURAL, 26, "threads=4 crf=22 vbv-maxrate=300 vbv-bufsize=150",
     RUN_EVERY, 16},
    {"frames3-mbtree", I420, W, H, 16, CONTENT_NATURAL, 26, "threads=3 crf=24 mbtree rc-lookahead=8 " PYRAMID,
     RUN_EVERY, 20},
    {"frames4-weightp-fade", I420, W, H, 12, CONTENT_FADE, 26, "threads=4 weightp=2 bframes=0 ref=3", RUN_EVERY,
     0},
    {"frames4-lookahead-decisions", I420, W, H, 20, CONTENT_SCENE_CHANGE, 26,
     "threads=4 scenecut=40 weightp=2 b-adapt=2 bframes=3", RUN_8BIT_ALL, 0},
    {"frames3-interlaced", I420, W, H, 12, CONTENT_NATURAL, 26, "threads=3 tff bframes=2 ref=2", RUN_ALL_CHROMA, 0},
    {"frames4-422", I422, W, H, 12, CONTENT_NATURAL, 26, "threads=4 " PYRAMID, RUN_ALL_CHROMA, 0},
    {"frames4-high-depth", I420, W, H, 12, CONTENT_NATURAL, 26, "threads=4 crf=24 " PYRAMID, RUN_HIGH_ALL, 20},
    {"frames8-tiny-picture", I420, 32, 32, 12, CONTENT_SHAPES, 26, "threads=8 bframes=2", RUN_EVERY, 0},
    {"frames4-deterministic-off", I420, W, H, 12, CONTENT_NATURAL, 26, "threads=4 non-deterministic " PYRAMID,
     RUN_8BIT_ALL, 0},
    {"frames4-slices-intra-refresh", I420, W, H, 12, CONTENT_NATURAL, 26,
     "threads=4 slices=3 intra-refresh bframes=0", RUN_8BIT_ALL, 0},
};

class Threads : public ::testing::TestWithParam<Case> {};

TEST_P(Threads, DecodesBitExact)
{
    /* As run_case, but a refusal fails: thread settings are built. */
    e2e::Run run;
    run_encode_decode(GetParam(), &run);
    keep_stream(run);
    ASSERT_TRUE(run.enc.failure.empty()) << run.enc.failure << "\nlibrary log:\n" << run.enc.log;
    EXPECT_TRUE(run.enc.dump_problem.empty()) << run.enc.dump_problem;
    bool ok = check_stream_structure(run);
    ok &= check_headers(run);
    ok &= check_decoded(run);
    ok &= check_quality(run);
    if (!ok)
        ADD_FAILURE() << "library log:\n" << run.enc.log;
}

INSTANTIATE_TEST_SUITE_P(E2E, Threads,
                         ::testing::ValuesIn(cases_of_this_build(thread_cases, sizeof(thread_cases) / sizeof(thread_cases[0]))),
                         [](const ::testing::TestParamInfo<Case> &info) { return case_test_name(info.param); });

#define REQUIRE_ENCODED(run)                                                                                  \
    do {                                                                                                       \
        ASSERT_TRUE((run).enc.failure.empty()) << (run).enc.failure << "\n" << (run).enc.log;                \
    } while (0)

/* Deterministic mode: the same settings give the same bytes on every run,
 * whatever the threads' timing was. Three runs of each. */
TEST(ThreadsDeterministic, SameStreamOnEveryRun)
{
    const char *const settings[] = {
        "threads=4 deterministic crf=24 " PYRAMID,
        "threads=3 deterministic bitrate=300 bframes=2",
        "threads=3 deterministic bitrate=300 vbv-maxrate=300 vbv-bufsize=200 bframes=2",
        "threads=3 deterministic crf=24 vbv-maxrate=300 vbv-bufsize=200 bframes=2",
        "threads=8 deterministic mbtree rc-lookahead=8 crf=24 weightp=2 " PYRAMID,
    };
    for (const char *s : settings) {
        SCOPED_TRACE(s);
        const Case c = {"deterministic", I420, W, H, 16, CONTENT_NATURAL, 26, s, RUN_EVERY, 0};
        e2e::Run first;
        run_encode_decode(c, &first);
        REQUIRE_ENCODED(first);
        for (int i = 0; i < 2; i++) {
            e2e::Run again;
            run_encode_decode(c, &again);
            REQUIRE_ENCODED(again);
            EXPECT_TRUE(again.enc.stream == first.enc.stream) << "run " << i + 2 << " differs";
        }
    }
}

/* Two passes with frame threads: the second reads the statistics the first
 * wrote (out of coding order across threads) and both decode bit-exact. With
 * slice threads each line of the statistics sums the bands of its frame. */
TEST(ThreadsTwoPass, BothPassesDecode)
{
    char dir[] = "/tmp/zarn-threads-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string stats = std::string(dir) + "/2pass.log";
    const struct {
        const char *threads;
        int height;
    } kinds[] = {{"threads=4 ", H}, {"threads=4 sliced-threads ", 256}};
    for (const auto &kind : kinds) {
        SCOPED_TRACE(kind.threads);
        const std::string pass1 = std::string(kind.threads) + "bitrate=250 pass=1 stats=" + stats + " " PYRAMID;
        const std::string pass2 = std::string(kind.threads) + "bitrate=250 pass=2 stats=" + stats + " " PYRAMID;
        const Case first = {"2pass-1", I420, W, kind.height, 16, CONTENT_NATURAL, 26, pass1.c_str(), RUN_EVERY, 16};
        const Case second = {"2pass-2", I420, W, kind.height, 16, CONTENT_NATURAL, 26, pass2.c_str(), RUN_EVERY, 16};
        run_case(first);
        run_case(second);
    }
    for (const char *suffix : {"", ".temp", ".mbtree", ".mbtree.temp"})
        unlink((stats + suffix).c_str());
    rmdir(dir);
}

std::string file_text(const std::string &name)
{
    std::ifstream f(name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

/* A third pass reads the statistics and writes new ones under the same name:
 * at the end the new file takes the name (one line per frame, not the first
 * pass's lines) and no temporary file stays, whichever context coded the
 * last frame. */
TEST(ThreadsTwoPass, ThirdPassReplacesTheStatistics)
{
    char dir[] = "/tmp/zarn-threads-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string stats = std::string(dir) + "/3pass.log";
    for (const char *threads : {"threads=1 ", "threads=4 "}) {
        SCOPED_TRACE(threads);
        const std::string pass1 = std::string(threads) + "bitrate=250 pass=1 stats=" + stats + " " PYRAMID;
        const std::string pass3 = std::string(threads) + "bitrate=250 pass=3 stats=" + stats + " " PYRAMID;
        const Case first = {"3pass-1", I420, W, H, 16, CONTENT_NATURAL, 26, pass1.c_str(), RUN_EVERY, 16};
        const Case third = {"3pass-3", I420, W, H, 16, CONTENT_NATURAL, 26, pass3.c_str(), RUN_EVERY, 16};
        e2e::Run run1, run3;
        run_encode_decode(first, &run1);
        REQUIRE_ENCODED(run1);
        const std::string old_text = file_text(stats);
        ASSERT_EQ(std::count(old_text.begin(), old_text.end(), ';'), 16);
        run_encode_decode(third, &run3);
        REQUIRE_ENCODED(run3);
        EXPECT_NE(access((stats + ".temp").c_str(), F_OK), 0) << "the new statistics stayed under .temp";
        const std::string new_text = file_text(stats);
        EXPECT_EQ(std::count(new_text.begin(), new_text.end(), ';'), 16);
        EXPECT_NE(new_text, old_text) << "the first pass's statistics stayed in place";
        EXPECT_TRUE(check_decoded(run3));
    }
    for (const char *suffix : {"", ".temp", ".mbtree", ".mbtree.temp"})
        unlink((stats + suffix).c_str());
    rmdir(dir);
}

/* Two encoders of one process on two threads at once (a caller encoding two
 * streams): both decode bit-exact, and under ThreadSanitizer nothing they
 * share is written while the other reads it. */
TEST(ThreadsTwoEncoders, RunAtOnceOnTwoThreads)
{
    const Case a = {"two-a", I420, W, H, 10, CONTENT_NATURAL, 26, "threads=2 crf=26 " PYRAMID, RUN_EVERY, 0};
    const Case b = {"two-b", I420, W, H, 10, CONTENT_SHAPES, 30, "threads=1 qpmin=20 qpmax=40", RUN_EVERY, 0};
    e2e::Run ra, rb;
    std::thread ta([&] { run_encode_decode(a, &ra); });
    std::thread tb([&] { run_encode_decode(b, &rb); });
    ta.join();
    tb.join();
    for (const e2e::Run *r : {&ra, &rb}) {
        REQUIRE_ENCODED(*r);
        EXPECT_TRUE(check_decoded(*r));
    }
}

} // namespace

namespace {

/* Closing an encoder while frames are still in flight (no flush, or a flush
 * cut short) must end, free everything and leave the process able to open
 * another encoder: on frame threads, on slice threads and with the lookahead
 * holding frames of its own. */
TEST(ThreadsEarlyClose, CloseWithFramesInFlight)
{
    const struct {
        const char *key, *value;
    } kinds[][3] = {
        {{"threads", "8"}, {"bframes", "3"}, {"rc-lookahead", "0"}},
        {{"threads", "4"}, {"sliced-threads", "1"}, {"bframes", "2"}},
        {{"threads", "3"}, {"sync-lookahead", "6"}, {"rc-lookahead", "10"}},
    };
    const int frames_before_close[] = {1, 3, 9};
    for (const auto &kind : kinds)
        for (int n : frames_before_close)
            for (bool flush_some : {false, true}) {
                SCOPED_TRACE(std::string(kind[0].value) + " threads, " + kind[1].key + ", " + std::to_string(n) +
                             (flush_some ? " frames, one flush call" : " frames"));
                zarn_param p;
                small_clip_params(&p);
                for (const auto &kv : kind)
                    ASSERT_EQ(zarn_param_set_by_name(&p, kv.key, kv.value), 0) << kv.key;
                zarn_encoder *h = zarn_encoder_open(&p);
                ASSERT_TRUE(h);
                zarn_picture pic;
                zarn_picture_clear(&pic);
                ASSERT_EQ(zarn_picture_alloc_planes(&pic, p.i_csp, W, H), 0);
                zarn_picture out;
                zarn_nal *nal;
                int count;
                for (int i = 0; i < n; i++) {
                    for (int pl = 0; pl < pic.image.i_plane; pl++)
                        memset(pic.image.plane[pl], (i * 37 + pl * 11) & 0x7f,
                               (size_t)pic.image.i_stride[pl] * (pl ? H / 2 : H));
                    pic.i_pts = i;
                    EXPECT_GE(zarn_encoder_encode(h, &nal, &count, &pic, &out), 0);
                }
                if (flush_some)
                    EXPECT_GE(zarn_encoder_encode(h, &nal, &count, NULL, &out), 0);
                zarn_encoder_destroy(h);
                zarn_picture_free_planes(&pic);
            }
}

} // namespace

namespace {

void collect_log(void *opaque, int level, const char *fmt, va_list args)
{
    char line[1024];
    vsnprintf(line, sizeof(line), fmt, args);
    *(std::string *)opaque += line;
}

/* The per-type frame counts of the final statistics of an encode of 20 frames
 * with the given thread count, as "I:n P:n B:n". */
std::string final_frame_counts(const char *threads)
{
    std::string log;
    zarn_param p;
    small_clip_params(&p);
    p.pf_log = collect_log;
    p.p_log_opaque = &log;
    p.i_log_level = ZARN_LOG_INFO;
    zarn_param_set_by_name(&p, "threads", threads);
    zarn_param_set_by_name(&p, "bframes", "2");
    zarn_param_set_by_name(&p, "b-adapt", "0");
    zarn_param_set_by_name(&p, "scenecut", "0");
    zarn_encoder *h = zarn_encoder_open(&p);
    if (!h)
        return "open failed: " + log;
    zarn_picture pic, out;
    zarn_picture_clear(&pic);
    zarn_picture_alloc_planes(&pic, p.i_csp, W, H);
    zarn_nal *nal;
    int count;
    for (int i = 0; i < 20; i++) {
        for (int pl = 0; pl < pic.image.i_plane; pl++)
            memset(pic.image.plane[pl], (i * 13 + pl * 50) & 0x7f, (size_t)pic.image.i_stride[pl] * (pl ? H / 2 : H));
        pic.i_pts = i;
        zarn_encoder_encode(h, &nal, &count, &pic, &out);
    }
    while (zarn_encoder_frames_pending(h) > 0 && zarn_encoder_encode(h, &nal, &count, NULL, &out) >= 0) {
    }
    zarn_encoder_destroy(h);
    zarn_picture_free_planes(&pic);
    std::string counts;
    for (const char *type : {"frame I:", "frame P:", "frame B:"}) {
        const size_t at = log.find(type);
        counts += std::string(type + 6) + (at == std::string::npos ? "0" : std::to_string(atoi(log.c_str() + at + 8))) +
                  " ";
    }
    return counts;
}

/* The final statistics add up every frame whichever thread coded it. */
TEST(ThreadsStatistics, FinalCountsCoverEveryFrame)
{
    const std::string one = final_frame_counts("1");
    EXPECT_EQ(one, "I:1 P:7 B:12 ");
    for (const char *threads : {"2", "4", "8"})
        EXPECT_EQ(final_frame_counts(threads), one) << threads << " threads";
}

} // namespace

namespace {

/* The final statistics from their first line on (the frame lines, the
 * macroblock shares, PSNR, SSIM, the bit rate), as the library logged them. */
std::string final_summary(const std::string &log)
{
    const size_t at = log.find("frame I:");
    if (at == std::string::npos)
        return "";
    return log.substr(log.rfind('\n', at) + 1);
}

/* The stream's slice NAL units, back to back: what the thread count may not
 * change (the SEI names the settings, the thread count among them). */
std::vector<uint8_t> coded_slices(const e2e::Run &run)
{
    std::vector<uint8_t> out;
    for (const OutFrame &f : run.enc.frames)
        for (const OutNal &n : f.nals)
            if (n.type == 1 || n.type == 5)
                out.insert(out.end(), run.enc.stream.begin() + n.offset, run.enc.stream.begin() + n.offset + n.size);
    return out;
}

/* Frame threads that make the decisions one thread makes give the same
 * stream, so every figure of the final statistics must be the same too:
 * frame counts, sizes and QPs per type, PSNR and SSIM sums, macroblock types,
 * partitions, modes, references. A context whose figures were dropped or
 * counted twice when summed shows as a difference. */
TEST(ThreadsStatistics, SummaryOfOneAndManyThreadsAgree)
{
    /* Frame threads may refuse what one thread takes (a skip whose vector
     * reaches below the rows they may read of a reference): with this light
     * analysis the clip meets no such case, which the premise below checks. */
    const char *const common =
        "deterministic psnr ssim log=2 bframes=2 b-pyramid=normal b-adapt=2 ref=3 weightp=2 subme=2 me=hex";
    std::string one_stream_summary;
    std::vector<uint8_t> one_stream;
    for (const char *threads : {"1", "2", "4", "8"}) {
        SCOPED_TRACE(std::string(threads) + " threads");
        const std::string settings = std::string("threads=") + threads + " " + common;
        const Case c = {"summary", I420, W, H, 16, CONTENT_NATURAL, 26, settings.c_str(), RUN_EVERY, 0};
        e2e::Run run;
        run_encode_decode(c, &run);
        REQUIRE_ENCODED(run);
        const std::string summary = final_summary(run.enc.log);
        ASSERT_NE(summary, "") << run.enc.log;
        if (one_stream.empty()) {
            one_stream = coded_slices(run);
            one_stream_summary = summary;
            continue;
        }
        /* The premise: the same decisions. */
        ASSERT_TRUE(coded_slices(run) == one_stream) << "the slices differ from one thread's";
        EXPECT_EQ(summary, one_stream_summary);
    }
}

} // namespace

namespace {

/* The shares of one "mb I", "mb P" or "mb B" line of the summary added up
 * (intra kinds, partitions, direct, skip; the list shares after "L0:" left
 * out): every macroblock of the type's frames counts once, so 100. */
double macroblock_shares(const std::string &summary, const char *line_start)
{
    const size_t at = summary.find(line_start);
    if (at == std::string::npos)
        return -1;
    std::string line = summary.substr(at, summary.find('\n', at) - at);
    line = line.substr(0, line.find("L0:"));
    double sum = 0;
    for (size_t pos = 0; (pos = line.find('%', pos)) != std::string::npos; pos++) {
        size_t begin = pos;
        while (begin > 0 && (isdigit((unsigned char)line[begin - 1]) || line[begin - 1] == '.'))
            begin--;
        sum += atof(line.c_str() + begin);
    }
    return sum;
}

/* Every thread context's macroblocks reach the final counts: the shares of
 * each frame type add up to the whole, with frame threads and with the
 * bands of slice threads merged into their frame. */
TEST(ThreadsStatistics, MacroblockSharesCoverEveryMacroblock)
{
    const struct {
        const char *settings;
        int height;
    } kinds[] = {
        {"threads=8 psnr ssim log=2 " PYRAMID, H},
        {"threads=4 sliced-threads psnr ssim log=2 " PYRAMID, 256},
    };
    for (const auto &kind : kinds) {
        SCOPED_TRACE(kind.settings);
        const Case c = {"shares", I420, W, kind.height, 12, CONTENT_NATURAL, 26, kind.settings, RUN_EVERY, 0};
        e2e::Run run;
        run_encode_decode(c, &run);
        REQUIRE_ENCODED(run);
        const std::string summary = final_summary(run.enc.log);
        for (const char *type : {"mb I  ", "mb P  ", "mb B  "})
            EXPECT_NEAR(macroblock_shares(summary, type), 100.0, 0.5) << type << "\n" << summary;
    }
}

} // namespace

namespace {

/* An intra-only encode of the landscape through the library with a preset,
 * constant QP and the given thread count and settings: every NAL unit but the
 * SEI (which names the settings, the thread count among them), back to back;
 * empty when the encode failed. */
std::vector<uint8_t> intra_only_units(const char *preset, const char *settings, int threads)
{
    const int frames = 9;
    zarn_param p;
    if (zarn_param_default_with_preset(&p, preset, NULL) < 0)
        return {};
    p.i_log_level = ZARN_LOG_NONE;
    p.i_width = W;
    p.i_height = H;
    p.i_csp = ZARN_CSP_I420 | (build_depth() > 8 ? ZARN_CSP_FLAG_16BIT : 0);
    std::string all = std::string("keyint=1 qp=26 threads=") + std::to_string(threads) + " " + settings;
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find(' ', at);
        if (end == std::string::npos)
            end = all.size();
        const std::string tok = all.substr(at, end - at);
        at = end + 1;
        if (tok.empty())
            continue;
        const size_t eq = tok.find('=');
        const std::string key = tok.substr(0, eq);
        if (zarn_param_set_by_name(&p, key.c_str(), eq == std::string::npos ? NULL : tok.c_str() + eq + 1) < 0)
            return {};
    }
    zarn_encoder *h = zarn_encoder_open(&p);
    if (!h)
        return {};
    std::vector<uint8_t> units;
    auto keep = [&](zarn_nal *nal, int count) {
        for (int i = 0; i < count; i++)
            if (nal[i].i_type != 6)
                units.insert(units.end(), nal[i].p_payload, nal[i].p_payload + nal[i].i_payload);
    };
    bool failed = false;
    zarn_picture out;
    zarn_nal *nal;
    int count;
    for (int i = 0; i < frames && !failed; i++) {
        InputPicture in;
        pack_picture(make_frame(CONTENT_NATURAL, i, frames, W, H, ZARN_CSP_I420, build_depth()), ZARN_CSP_I420,
                     build_depth(), &in);
        in.pic.i_pts = i;
        const int size = zarn_encoder_encode(h, &nal, &count, &in.pic, &out);
        failed = size < 0;
        if (size > 0)
            keep(nal, count);
    }
    while (!failed && zarn_encoder_frames_pending(h) > 0) {
        const int size = zarn_encoder_encode(h, &nal, &count, NULL, &out);
        failed = size < 0;
        if (size > 0)
            keep(nal, count);
    }
    zarn_encoder_destroy(h);
    return failed ? std::vector<uint8_t>() : units;
}

/* Frames coded on any frame-thread context get the psychovisual settings of
 * the preset: intra-only frames depend on nothing but their own picture, so
 * three threads must code exactly what one thread codes. */
TEST(ThreadsPsy, EveryContextCodesWithThePresetsPsy)
{
    const struct {
        const char *preset, *settings;
    } kinds[] = {
        {"medium", ""},
        {"slower", "psy-rd=1.0:0.2"},
        {"veryslow", ""},
        {"medium", "no-psy"}, /* the control: nothing psychovisual to lose */
    };
    for (const auto &k : kinds) {
        SCOPED_TRACE(std::string(k.preset) + " " + k.settings);
        const std::vector<uint8_t> one = intra_only_units(k.preset, k.settings, 1);
        ASSERT_FALSE(one.empty());
        EXPECT_TRUE(intra_only_units(k.preset, k.settings, 3) == one) << "three threads code other slices";
    }
}

} // namespace

namespace {

/* The frames of an encode with frame threads, one byte string each, in the
 * order returned; with headers_between, zarn_encoder_headers is called after
 * every call (its three units checked), as a caller that writes them out of
 * band again does. */
std::vector<std::vector<uint8_t>> frames_with_headers(bool headers_between, std::string *problem)
{
    const int frames = 12;
    zarn_param p;
    small_clip_params(&p);
    p.i_threads = 4;
    p.i_bframes = 2;
    zarn_encoder *h = zarn_encoder_open(&p);
    std::vector<std::vector<uint8_t>> out_frames;
    if (!h) {
        *problem = "open failed";
        return out_frames;
    }
    zarn_picture out;
    zarn_nal *nal;
    int count;
    auto after_call = [&](int size) {
        if (size < 0)
            *problem = "an encode call failed";
        if (size > 0)
            out_frames.emplace_back(nal[0].p_payload, nal[0].p_payload + size);
        if (!headers_between)
            return;
        zarn_nal *hn;
        int hcount;
        const int hsize = zarn_encoder_headers(h, &hn, &hcount);
        if (hsize <= 0 || hcount != 3 || hn[0].i_type != 7 || hn[1].i_type != 8 || hn[2].i_type != 6)
            *problem = "zarn_encoder_headers returned " + std::to_string(hsize) + " with " +
                       std::to_string(hcount) + " units";
    };
    for (int i = 0; i < frames && problem->empty(); i++) {
        InputPicture in;
        pack_picture(make_frame(CONTENT_NATURAL, i, frames, W, H, ZARN_CSP_I420, build_depth()), ZARN_CSP_I420,
                     build_depth(), &in);
        in.pic.i_pts = i;
        after_call(zarn_encoder_encode(h, &nal, &count, &in.pic, &out));
    }
    while (problem->empty() && zarn_encoder_frames_pending(h) > 0)
        after_call(zarn_encoder_encode(h, &nal, &count, NULL, &out));
    zarn_encoder_destroy(h);
    return out_frames;
}

/* The headers asked for while frame threads are coding take nothing from
 * the frames: every frame comes back, byte for byte as without the calls. */
TEST(ThreadsHeaders, HeadersBetweenFramesLoseNothing)
{
    std::string problem;
    const std::vector<std::vector<uint8_t>> plain = frames_with_headers(false, &problem);
    ASSERT_TRUE(problem.empty()) << problem;
    ASSERT_EQ(plain.size(), 12u);
    const std::vector<std::vector<uint8_t>> with = frames_with_headers(true, &problem);
    ASSERT_TRUE(problem.empty()) << problem;
    ASSERT_EQ(with.size(), plain.size());
    for (size_t i = 0; i < plain.size(); i++)
        EXPECT_TRUE(with[i] == plain[i]) << "frame " << i << " differs";
}

} // namespace
