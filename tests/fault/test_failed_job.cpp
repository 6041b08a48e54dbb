/*
 * test_failed_job.cpp: a frame job that fails (its NAL array cannot grow) with
 * four frame threads, and a band job that fails the same way with four slice
 * threads. The encode reports the error, nobody waits forever for the rows or
 * passes of the failed job (the frames that reference it, the next band, the
 * caller), and close ends.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include <atomic>

#include "zarn.h"

/* The allocator as the library's other files call it; C linkage gives these
 * the linker's literal names for zarn_alloc_array(int64_t, int64_t). */
extern "C" void *__real__Z16zarn_alloc_arrayll(int64_t n, int64_t size);
extern "C" void *__wrap__Z16zarn_alloc_arrayll(int64_t n, int64_t size);

namespace {
std::atomic<int> fail_armed{0};
std::atomic<int> failures{0};
pthread_t main_thread;
} // namespace

/* Fails, once armed, the first array allocation made off the caller's thread:
 * a NAL array growing inside a frame job. */
extern "C" void *__wrap__Z16zarn_alloc_arrayll(int64_t n, int64_t size)
{
    if (size == (int64_t)sizeof(zarn_nal) && !pthread_equal(pthread_self(), main_thread) &&
        fail_armed.exchange(0)) {
        failures++;
        return nullptr;
    }
    return __real__Z16zarn_alloc_arrayll(n, size);
}

namespace {

struct FailureCase {
    const char *name;
    int textured_from; /* frames before it are flat grey: a single slice each */
    int arm_at;        /* input frame from which the next NAL-array growth fails */
};

/* Flat frames fit every context's first NAL array; a textured frame cut into
 * slices of a few bytes makes the array of whichever context codes it grow.
 * So the failure lands, whatever the timing, in the first textured frame's
 * job: the stream's first frame or one well after every context ran a job. */
const FailureCase failure_cases[] = {
    {"FirstFrame", 0, 0},
    {"LaterFrame", 8, 8},
    /* reported while the delayed frames drain */
    {"LastFrame", 23, 23},
};

class FailedFrameJob : public ::testing::TestWithParam<FailureCase> {};

void picture_fill(zarn_picture *pic, int w, int h, int frame, int textured)
{
    uint32_t seed = 0x9e3779b9u * (uint32_t)(frame + 1);
    for (int pl = 0; pl < 3; pl++)
        for (int y = 0; y < (pl ? h / 2 : h); y++)
            for (int x = 0; x < (pl ? w / 2 : w); x++) {
                seed = seed * 1664525u + 1013904223u;
                pic->image.plane[pl][y * pic->image.i_stride[pl] + x] = textured ? (uint8_t)(seed >> 24) : 128;
            }
}

TEST_P(FailedFrameJob, EncodeReportsTheErrorLaterFramesGoOnAndCloseEnds)
{
    const FailureCase &c = GetParam();
    main_thread = pthread_self();
    failures = 0;
    fail_armed = 0;
    const int W = 176, H = 120, FRAMES = 24;
    zarn_param p;
    zarn_param_default(&p);
    p.i_log_level = ZARN_LOG_NONE;
    p.i_width = W;
    p.i_height = H;
    p.i_csp = ZARN_CSP_I420;
    const char *const settings[][2] = {
        {"threads", "4"}, {"sync-lookahead", "0"}, {"subme", "5"}, {"trellis", "0"},
        {"bframes", "2"}, {"ref", "3"},            {"qp", "26"},   {"slice-max-size", "120"},
    };
    for (const auto &s : settings)
        ASSERT_EQ(zarn_param_set_by_name(&p, s[0], s[1]), 0) << s[0];
    zarn_encoder *h = zarn_encoder_open(&p);
    ASSERT_TRUE(h);

    zarn_picture pic, out;
    zarn_picture_clear(&pic);
    ASSERT_EQ(zarn_picture_alloc_planes(&pic, ZARN_CSP_I420, W, H), 0);
    zarn_nal *nal;
    int count, errors = 0, coded = 0;
    for (int i = 0; i < FRAMES; i++) {
        picture_fill(&pic, W, H, i, i >= c.textured_from);
        pic.i_pts = i;
        /* Fixed types, B frames between P frames: the frames coded after a
         * failed one include B frames whose references it was to be. */
        pic.i_type = !i ? ZARN_FRAMETYPE_IDR : i % 3 ? ZARN_FRAMETYPE_B : ZARN_FRAMETYPE_P;
        if (i == c.arm_at)
            fail_armed = 1;
        const int r = zarn_encoder_encode(h, &nal, &count, &pic, &out);
        errors += r < 0;
        coded += r > 0;
    }
    /* The delayed frames, a bounded number of calls: a frame waiting forever
     * on the failed one hangs here and fails on the test's timeout. */
    for (int calls = 0; zarn_encoder_frames_pending(h) > 0 && calls < 4 * FRAMES; calls++) {
        const int r = zarn_encoder_encode(h, &nal, &count, NULL, &out);
        errors += r < 0;
        coded += r > 0;
    }
    EXPECT_EQ(zarn_encoder_frames_pending(h), 0);
    /* Once drained, a call on each context outputs nothing: what the failed
     * job wrote is not taken for a frame. */
    for (int calls = 0; calls < 8; calls++) {
        EXPECT_EQ(zarn_encoder_encode(h, &nal, &count, NULL, &out), 0) << "call " << calls << " after the drain";
        EXPECT_EQ(count, 0);
    }
    EXPECT_EQ(failures.load(), 1) << "no NAL array grew in a frame job";
    EXPECT_EQ(errors, 1) << "the failed frame was reported as coded, or a later one failed";
    EXPECT_EQ(coded, FRAMES - 1) << "the frames after the failed one did not go on";
    zarn_encoder_destroy(h); /* must return */
    zarn_picture_free_planes(&pic);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedFrameJob, ::testing::ValuesIn(failure_cases),
                         [](const ::testing::TestParamInfo<FailureCase> &info) { return info.param.name; });

/* Encodes 24 frames, failing the first job allocation after input frame
 * arm_at. */
void encode_with_a_failed_job(int H, bool sliced, int arm_at)
{
    main_thread = pthread_self();
    fail_armed = 0;
    failures = 0;
    const int W = 176;
    zarn_param p;
    zarn_param_default(&p);
    p.i_log_level = ZARN_LOG_NONE;
    p.i_width = W;
    p.i_height = H;
    p.i_csp = ZARN_CSP_I420;
    const char *const settings[][2] = {
        {"threads", "4"},    {"sync-lookahead", "0"}, {"subme", "5"},   {"trellis", "0"},
        {"bframes", "2"},    {"ref", "3"},            {"qp", "26"},
        /* a slice per macroblock: every job grows its NAL array */
        {"slice-max-mbs", "1"},
    };
    for (const auto &s : settings)
        ASSERT_EQ(zarn_param_set_by_name(&p, s[0], s[1]), 0) << s[0];
    ASSERT_EQ(zarn_param_set_by_name(&p, "sliced-threads", sliced ? "1" : "0"), 0);
    zarn_encoder *h = zarn_encoder_open(&p);
    ASSERT_TRUE(h);

    zarn_picture pic, out;
    zarn_picture_clear(&pic);
    ASSERT_EQ(zarn_picture_alloc_planes(&pic, ZARN_CSP_I420, W, H), 0);
    zarn_nal *nal;
    int count, errors = 0;
    for (int i = 0; i < 24; i++) {
        for (int pl = 0; pl < 3; pl++)
            for (int y = 0; y < (pl ? H / 2 : H); y++)
                for (int x = 0; x < (pl ? W / 2 : W); x++)
                    pic.image.plane[pl][y * pic.image.i_stride[pl] + x] = (uint8_t)((x * 3 + y * 5 + i * 7 + pl) & 0xff);
        pic.i_pts = i;
        if (i == arm_at)
            fail_armed = 1;
        if (zarn_encoder_encode(h, &nal, &count, &pic, &out) < 0) {
            errors++;
            break;
        }
    }
    EXPECT_EQ(failures.load(), 1);
    EXPECT_EQ(errors, 1) << "the failed frame was reported as coded";
    zarn_encoder_destroy(h); /* must return */
    zarn_picture_free_planes(&pic);
}

/* 16 macroblock rows: four bands of four rows. A band's NAL array grows with
 * the first frame only, so the first frame is the one that fails; the band
 * that gives up must still release the next band and the caller. */
TEST(FailedSliceJob, EncodeReportsTheErrorAndCloseEnds)
{
    encode_with_a_failed_job(256, true, 0);
}

} // namespace
