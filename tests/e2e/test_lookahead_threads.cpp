/*
 * test_lookahead_threads.cpp: the lookahead on a thread of its own
 * (sync-lookahead) and the lowres estimate spread over row bands of the
 * lookahead pool (lookahead-threads).
 *
 * The table decodes every stream with libavcodec and compares each picture
 * with the encoder's reconstruction, over the decisions that lean on the
 * lowres estimate (adaptive B placement, scene cuts, MB-tree, the VBV plan,
 * weighted P) while frame threads code what the lookahead thread has decided.
 * The tests after it check that the streams repeat from run to run, that the
 * thread decides exactly what the caller's thread would, that variable-rate
 * input waits for the next timestamp, and that closing early, or encoding
 * again after a flush, ends.
 *
 * Unless a case says otherwise: 176x120, QP 26, the harness defaults with the
 * case's settings on top; the pool takes at most one band per four macroblock
 * rows, so its cases are 256 rows tall. A refusal fails a case.
 */
#include "tests/support/e2e/harness.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

using namespace e2e;

namespace {

#define I420 ZARN_CSP_I420
#define I422 ZARN_CSP_I422
#define W 176
#define H 120
#define TALL 256

#define DECIDE "b-adapt=2 bframes=3 scenecut=40 "

const Case lookahead_thread_cases[] = {
    {"sync2-frames2-fast-b", I420, W, H, 20, CONTENT_SCENE_CHANGE, 26,
     "threads=2 sync-lookahead=2 b-adapt=1 bframes=3 scenecut=40", RUN_EVERY, 0},
    {"sync-auto-frames4-trellis-b-pyramid", I420, W, H, 20, CONTENT_SCENE_CHANGE, 26,
     "threads=4 " DECIDE "b-pyramid=normal ref=3", RUN_EVERY, 0},
    {"sync-frames4-mbtree", I420, W, H, 20, CONTENT_NATURAL, 26, "threads=4 crf=24 mbtree rc-lookahead=10 " DECIDE,
     RUN_EVERY, 20},
    /* Short GOPs: the pass after every I anchor, while the coders run. */
    {"sync-frames4-mbtree-short-gop", I420, W, H, 24, CONTENT_NATURAL, 26,
     "threads=4 crf=24 mbtree rc-lookahead=8 keyint=7 min-keyint=3 " DECIDE, RUN_EVERY, 20},
    {"sync-frames4-vbv-plan", I420, W, H, 20, CONTENT_NATURAL, 26,
     "threads=4 crf=22 vbv-maxrate=300 vbv-bufsize=150 rc-lookahead=10 mbtree " DECIDE, RUN_EVERY, 16},
    {"sync-frames3-weightp2-fade", I420, W, H, 14, CONTENT_FADE, 26,
     "threads=3 sync-lookahead=3 weightp=2 bframes=0 ref=3", RUN_EVERY, 0},
    {"sync-frames4-weightp1-b", I420, W, H, 14, CONTENT_FADE, 26, "threads=4 weightp=1 " DECIDE, RUN_EVERY, 0},
    /* One frame thread: no lookahead thread, the setting is let go. */
    {"sync-one-frame-thread", I420, W, H, 12, CONTENT_NATURAL, 26, "threads=1 sync-lookahead=4 " DECIDE, RUN_EVERY, 0},
    {"sync-frames3-interlaced", I420, W, H, 12, CONTENT_NATURAL, 26, "threads=3 tff " DECIDE, RUN_ALL_CHROMA, 0},
    {"sync-frames4-422", I422, W, H, 12, CONTENT_NATURAL, 26, "threads=4 mbtree crf=24 rc-lookahead=6 " DECIDE,
     RUN_ALL_CHROMA, 20},
    {"sync-frames4-high-depth", I420, W, H, 12, CONTENT_NATURAL, 26, "threads=4 mbtree crf=24 rc-lookahead=6 " DECIDE,
     RUN_HIGH_ALL, 20},
    /* The lowres pool, with and without the lookahead thread, and under
     * sliced threads (whose caller decides). */
    {"pool2-frames4-vbv-mbtree", I420, W, TALL, 12, CONTENT_NATURAL, 26,
     "threads=4 lookahead-threads=2 crf=24 mbtree rc-lookahead=8 vbv-maxrate=600 vbv-bufsize=300 " DECIDE, RUN_EVERY,
     16},
    {"pool4-caller-decides-weightp", I420, W, TALL, 12, CONTENT_FADE, 26,
     "threads=4 lookahead-threads=4 sync-lookahead=0 weightp=2 " DECIDE, RUN_EVERY, 0},
    {"pool4-sliced", I420, W, TALL, 10, CONTENT_SCENE_CHANGE, 26,
     "sliced-threads threads=4 lookahead-threads=4 mbtree crf=24 rc-lookahead=6 " DECIDE, RUN_EVERY, 20},
    /* More lookahead threads than the picture has bands. */
    {"pool-tiny-picture", I420, 32, 32, 12, CONTENT_SHAPES, 26,
     "threads=8 lookahead-threads=16 mbtree crf=24 rc-lookahead=6 " DECIDE, RUN_EVERY, 20},
};

class LookaheadThreads : public ::testing::TestWithParam<Case> {};

TEST_P(LookaheadThreads, DecodesBitExact)
{
    run_case(GetParam());
}

const size_t lookahead_thread_case_count = sizeof(lookahead_thread_cases) / sizeof(lookahead_thread_cases[0]);

INSTANTIATE_TEST_SUITE_P(E2E, LookaheadThreads,
                         ::testing::ValuesIn(cases_of_this_build(lookahead_thread_cases, lookahead_thread_case_count)),
                         [](const ::testing::TestParamInfo<Case> &info) { return case_test_name(info.param); });

std::vector<uint8_t> stream_of(const char *settings, int height, int frames, Content content)
{
    const Case c = {"stream", I420, W, height, frames, content, 26, settings, RUN_EVERY, 0};
    e2e::Run run;
    run_encode_decode(c, &run);
    EXPECT_TRUE(run.enc.failure.empty()) << settings << ": " << run.enc.failure << "\n" << run.enc.log;
    return run.enc.stream;
}

/* Whatever the thread's timing (how many frames it found queued, when the
 * coders took its mini-GOPs), the same settings give the same bytes. */
TEST(LookaheadThreadsDeterministic, SameStreamOnEveryRun)
{
    const struct {
        const char *settings;
        int height;
    } cases[] = {
        {"threads=4 sync-lookahead=5 crf=24 mbtree rc-lookahead=10 " DECIDE, H},
        {"threads=3 crf=22 vbv-maxrate=300 vbv-bufsize=150 rc-lookahead=8 keyint=9 " DECIDE, H},
        {"threads=4 lookahead-threads=4 crf=24 mbtree rc-lookahead=8 weightp=2 " DECIDE, TALL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.settings);
        const std::vector<uint8_t> first = stream_of(c.settings, c.height, 16, CONTENT_SCENE_CHANGE);
        for (int i = 0; i < 2; i++)
            EXPECT_TRUE(stream_of(c.settings, c.height, 16, CONTENT_SCENE_CHANGE) == first) << "run " << i + 2;
    }
}

/* The thread sees more frames queued than the caller's thread would, but a
 * deterministic decision looks at the same window: the stream is the one the
 * caller's thread gives. The thread's buffer adds to the frame delay, which
 * moves the frames over the frame-thread contexts; a buffer of a multiple of
 * the thread count keeps every frame on the context it had. The pool's bands
 * take their vector candidates from their own rows only, so a pool gives a
 * stream of its own, the same with the decision on either thread. */
TEST(LookaheadThreadsDecisions, SameStreamAsTheCallersThread)
{
    const struct {
        const char *thread, *caller;
        int height;
    } cases[] = {
        {"threads=2 sync-lookahead=2 crf=24 mbtree rc-lookahead=10 " DECIDE,
         "threads=2 sync-lookahead=0 crf=24 mbtree rc-lookahead=10 " DECIDE, H},
        {"threads=4 sync-lookahead=4 crf=22 vbv-maxrate=300 vbv-bufsize=150 rc-lookahead=8 weightp=2 keyint=8 " DECIDE,
         "threads=4 sync-lookahead=0 crf=22 vbv-maxrate=300 vbv-bufsize=150 rc-lookahead=8 weightp=2 keyint=8 " DECIDE,
         H},
        {"threads=2 sync-lookahead=2 lookahead-threads=3 crf=24 mbtree rc-lookahead=8 " DECIDE,
         "threads=2 sync-lookahead=0 lookahead-threads=3 crf=24 mbtree rc-lookahead=8 " DECIDE, TALL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.thread);
        const std::vector<uint8_t> threaded = stream_of(c.thread, c.height, 20, CONTENT_SCENE_CHANGE);
        EXPECT_FALSE(threaded.empty());
        EXPECT_TRUE(threaded == stream_of(c.caller, c.height, 20, CONTENT_SCENE_CHANGE));
    }
}

/* ---- Through the API ------------------------------------------------------------ */

struct ApiEncoder {
    zarn_param p;
    zarn_encoder *h = nullptr;
    zarn_picture pic, out;
    std::vector<uint8_t> stream;
    int frames_out = 0;
    bool failed = false;

    explicit ApiEncoder(const std::vector<std::pair<const char *, const char *>> &settings,
                        void (*adjust)(zarn_param *) = nullptr)
    {
        zarn_param_default(&p);
        p.i_log_level = ZARN_LOG_NONE;
        p.i_width = W;
        p.i_height = H;
        p.i_csp = ZARN_CSP_I420 | (build_depth() > 8 ? ZARN_CSP_FLAG_16BIT : 0);
        for (const auto &kv : settings)
            EXPECT_EQ(zarn_param_set_by_name(&p, kv.first, kv.second), 0) << kv.first;
        if (adjust)
            adjust(&p);
        h = zarn_encoder_open(&p);
        zarn_picture_clear(&pic);
        EXPECT_EQ(zarn_picture_alloc_planes(&pic, p.i_csp, W, H), 0);
    }
    ~ApiEncoder()
    {
        if (h)
            zarn_encoder_destroy(h);
        zarn_picture_free_planes(&pic);
    }
    void take(int size, zarn_nal *nal, int count)
    {
        if (size < 0) {
            failed = true;
            return;
        }
        if (size > 0) {
            frames_out++;
            for (int i = 0; i < count; i++)
                stream.insert(stream.end(), nal[i].p_payload, nal[i].p_payload + nal[i].i_payload);
        }
    }
    void encode(int index, int64_t pts)
    {
        const int depth = build_depth();
        for (int pl = 0; pl < pic.image.i_plane; pl++) {
            const int rows = pl ? H / 2 : H, width = pl ? W / 2 : W;
            for (int y = 0; y < rows; y++)
                for (int x = 0; x < width; x++) {
                    const int v = ((x + 2 * index) * 7 + (y + index) * 3 + pl * 40) & 0xff;
                    uint8_t *row = pic.image.plane[pl] + (size_t)y * pic.image.i_stride[pl];
                    if (depth > 8)
                        ((uint16_t *)row)[x] = (uint16_t)(v << (depth - 8));
                    else
                        row[x] = (uint8_t)v;
                }
        }
        pic.i_pts = pts;
        zarn_nal *nal;
        int count;
        const int size = zarn_encoder_encode(h, &nal, &count, &pic, &out);
        take(size, nal, count);
    }
    void flush()
    {
        zarn_nal *nal;
        int count;
        while (!failed && zarn_encoder_frames_pending(h) > 0) {
            const int size = zarn_encoder_encode(h, &nal, &count, NULL, &out);
            take(size, nal, count);
        }
    }
};

/* Variable-rate input: a frame's duration comes from the next frame's
 * timestamp, so the thread waits for one frame more than its window; its
 * decisions and timing are those of the caller's thread. */
TEST(LookaheadThreadsApi, VariableRateInputAsOnTheCallersThread)
{
    const int64_t pts[] = {0, 40, 80, 100, 160, 170, 240, 320, 330, 340, 400, 480, 520, 560, 600, 700, 720, 760};
    std::vector<uint8_t> streams[2];
    for (int k = 0; k < 2; k++) {
        ApiEncoder e({{"threads", "3"}, {"sync-lookahead", k ? "3" : "0"}, {"b-adapt", "2"}, {"bframes", "2"},
                      {"mbtree", "1"}, {"crf", "24"}, {"rc-lookahead", "6"}, {"vbv-maxrate", "400"},
                      {"vbv-bufsize", "200"}, {"nal-hrd", "vbr"}, {"fps", "25"}},
                     [](zarn_param *p) {
                         p->b_variable_rate_input = 1;
                         p->i_timebase_num = 1;
                         p->i_timebase_den = 1000;
                     });
        ASSERT_TRUE(e.h);
        for (int i = 0; i < (int)(sizeof(pts) / sizeof(pts[0])); i++)
            e.encode(i, pts[i]);
        e.flush();
        EXPECT_FALSE(e.failed);
        EXPECT_EQ(e.frames_out, (int)(sizeof(pts) / sizeof(pts[0])));
        streams[k] = e.stream;
    }
    EXPECT_FALSE(streams[0].empty());
    EXPECT_TRUE(streams[0] == streams[1]);
}

/* Closing while the lookahead thread still holds frames (none taken yet, some
 * decided, a flush cut short) ends and frees everything. */
TEST(LookaheadThreadsApi, CloseWithFramesQueued)
{
    for (int n : {1, 6, 25}) {
        for (bool flush_some : {false, true}) {
            SCOPED_TRACE(std::to_string(n) + (flush_some ? " frames, one flush call" : " frames"));
            ApiEncoder e({{"threads", "4"}, {"sync-lookahead", "6"}, {"lookahead-threads", "2"}, {"b-adapt", "2"},
                          {"bframes", "3"}, {"mbtree", "1"}, {"crf", "24"}, {"rc-lookahead", "20"}});
            ASSERT_TRUE(e.h);
            for (int i = 0; i < n; i++)
                e.encode(i, i);
            if (flush_some) {
                zarn_nal *nal;
                int count;
                const int size = zarn_encoder_encode(e.h, &nal, &count, NULL, &e.out);
                e.take(size, nal, count);
            }
            EXPECT_FALSE(e.failed);
        }
    }
}

/* Pictures after a flush start the thread again; every frame comes out. */
TEST(LookaheadThreadsApi, PicturesAfterAFlushAreCoded)
{
    ApiEncoder e({{"threads", "3"}, {"sync-lookahead", "3"}, {"b-adapt", "2"}, {"bframes", "2"}, {"crf", "26"}});
    ASSERT_TRUE(e.h);
    int pts = 0;
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 7; i++, pts++)
            e.encode(pts, pts);
        e.flush();
        EXPECT_FALSE(e.failed);
        EXPECT_EQ(e.frames_out, pts) << "round " << round;
        EXPECT_EQ(zarn_encoder_frames_pending(e.h), 0);
    }
}

} // namespace

namespace {

/* Settings changed while encoding reach the thread's decisions as they reach
 * the caller's: a B-frame bias of -100 makes every B-frame cost five times its
 * estimate, and the adaptive placement stops choosing B-frames. */
TEST(LookaheadThreadsReconfig, ChangedSettingsReachTheThread)
{
    for (const char *sync : {"sync-lookahead=0 ", "sync-lookahead=2 "}) {
        SCOPED_TRACE(sync);
        const std::string settings = std::string("threads=2 ") + sync + "b-adapt=1 bframes=3 scenecut=0";
        const Case c = {"reconfig", I420, W, H, 48, CONTENT_NATURAL, 26, settings.c_str(), RUN_EVERY, 0, nullptr,
                        "b-bias=-100"};
        e2e::Run run;
        run_encode_decode(c, &run);
        ASSERT_TRUE(run.enc.failure.empty()) << run.enc.failure << "\n" << run.enc.log;
        int early = 0, late = 0;
        for (const OutFrame &f : run.enc.frames) {
            const bool b = f.type == ZARN_FRAMETYPE_B || f.type == ZARN_FRAMETYPE_B_REF;
            early += b && f.pts < 20;
            late += b && f.pts >= 36;
        }
        EXPECT_GT(early, 5);
        EXPECT_EQ(late, 0);
    }
}

} // namespace
