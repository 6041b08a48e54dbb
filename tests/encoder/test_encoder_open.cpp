/*
 * Opening and closing an encoder: what open builds and logs, the settings it
 * refuses, and that a failed open leaves no thread and no memory behind (the
 * sanitizer build checks the memory).
 */
#include "tests/encoder/encoder_test_util.h"
#include "encoder/internal.h"

#include <sys/stat.h>

using namespace enc_test;

namespace {

TEST(EncoderOpen, OpenAndCloseLeaveNoThread)
{
    // Counted before the open, so the two later counts show what open adds and what destroy leaves
    // behind.
    const int before = thread_count();
    log_capture log;
    zarn_param p;
    test_params(&p, 64, 48, &log);
    p.i_log_level = ZARN_LOG_INFO;
    zarn_encoder *h = zarn_encoder_open(&p);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(thread_count(), before); /* everything runs on the caller's thread */
    EXPECT_TRUE(log_has(log, "using cpu capabilities:"));
    EXPECT_TRUE(log_has(log, "AVC Encoder zarn core 147"));
    EXPECT_TRUE(log_has(log, "profile: "));
    zarn_encoder_destroy(h);
    EXPECT_EQ(thread_count(), before);
}

TEST(EncoderOpen, CallerRecordIsReleasedAfterTheCopy)
{
    // Static because the callback below is a plain function pointer: a lambda converts to one only
    // if it captures nothing, and a static local can be used without a capture. It is reset so
    // that a repeated run in the same process starts from 0.
    static int freed;
    freed = 0;
    log_capture log;
    // Allocated with malloc to match the free in the callback.
    zarn_param *p = (zarn_param *)malloc(sizeof(zarn_param));
    test_params(p, 32, 32, &log);
    char *dump = strdup("/dev/null/never-used");
    p->psz_dump_yuv = NULL;
    p->pf_free_self = [](void *self) {
        freed++;
        free(self);
    };
    zarn_encoder *h = zarn_encoder_open(p);
    ASSERT_NE(h, nullptr);
    // The callback has run by the time open returns, so p is a dangling pointer from here on.
    // Everything further is read back through the encoder.
    EXPECT_EQ(freed, 1);
    zarn_param back;
    zarn_encoder_get_params(h, &back);
    EXPECT_EQ(back.i_width, 32);
    // The encoder's copy must not carry the callback, since a second call would free the caller's
    // record again.
    EXPECT_EQ(back.pf_free_self, nullptr);
    zarn_encoder_destroy(h);
    free(dump);
}

TEST(EncoderOpen, FailureLateInOpenReleasesEverything)
{
    const int before = thread_count();
    log_capture log;
    zarn_param p;
    test_params(&p, 64, 48, &log);
    // The directory doesn't exist, so the dump file can't be created. The process id keeps
    // parallel runs from meeting on one name.
    std::string missing = "/tmp/zarn-no-such-directory-" + std::to_string(getpid()) + "/dump.yuv";
    p.psz_dump_yuv = (char *)missing.c_str();
    EXPECT_EQ(zarn_encoder_open(&p), nullptr);
    EXPECT_TRUE(log_has(log, "dump_yuv: can't write to"));
    EXPECT_EQ(thread_count(), before);
}

TEST(EncoderOpen, DumpMustBeARegularFile)
{
    log_capture log;
    zarn_param p;
    test_params(&p, 32, 32, &log);
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char dir[] = "/tmp/zarn-fifo-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string fifo = std::string(dir) + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    /* A reader keeps the open of the pipe from blocking. */
    FILE *reader = fopen(fifo.c_str(), "r+");
    // On Linux, mode r+ opens both ends of a pipe, so this open doesn't wait for a writer either.
    ASSERT_NE(reader, nullptr);
    p.psz_dump_yuv = (char *)fifo.c_str();
    EXPECT_EQ(zarn_encoder_open(&p), nullptr);
    EXPECT_TRUE(log_has(log, "dump_yuv: incompatible with non-regular file"));
    // The reader stays open until the encoder has given its answer. The pipe is then removed
    // before its directory, as rmdir needs an empty one.
    fclose(reader);
    unlink(fifo.c_str());
    rmdir(dir);
}

TEST(EncoderOpen, TimebaseDenominatorLimit)
{
    // The two values on either side of the limit: 2^31 - 1 is accepted and 2^31 is refused.
    for (uint32_t den : {2147483647u, 2147483648u}) {
        log_capture log;
        zarn_param p;
        test_params(&p, 32, 32, &log);
        p.b_variable_rate_input = 1;
        p.i_timebase_num = 1;
        p.i_timebase_den = den;
        zarn_encoder *h = zarn_encoder_open(&p);
        if (den < 2147483648u) {
            EXPECT_NE(h, nullptr);
        } else {
            EXPECT_EQ(h, nullptr);
            EXPECT_TRUE(log_has(log, "Effective timebase denominator 2147483648 exceeds H.264 maximum"));
        }
        // Also reached with a null handle, in the pass where the open was refused.
        zarn_encoder_destroy(h);
    }
}

// The raw size is width x height x 4 x 0.95^QP x the I-frame factor, but at least 1000000: the
// small case works out at about 132000 and gets the floor. The framed size is half as much again
// plus 68, rounded down: 6952629 x 3 / 2 + 68 = 10429011.
TEST(EncoderOpen, OutputBufferSizes)
{
    struct {
        int width, height, qp;
        int raw, framed;
    } cases[] = {
        {320, 240, 23, 1000000, 1500068},    /* the floor */
        {1920, 1080, 10, 6952629, 10429011}, /* 1920 x 1080 x 4 x 0.95^10 x 1.4 */
    };
    for (auto &c : cases) {
        log_capture log;
        zarn_param p;
        test_params(&p, c.width, c.height, &log);
        p.rc.i_qp_constant = c.qp;
        // The expected sizes are exact and scale with this factor, so it is set here and not left
        // to a default.
        p.rc.f_ip_factor = 1.4f;
        zarn_encoder *h = zarn_encoder_open(&p);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->out.i_buffer_size, c.raw);
        EXPECT_EQ(h->framed_nal_buffer_size, c.framed);
        zarn_encoder_destroy(h);
    }
}

// 24000 x 24000 x 4 x 0.95 is 2188800000, which is past the largest 32-bit int (2147483647) even
// before the I-frame factor. The open has to refuse this and not let the size wrap.
TEST(EncoderOpen, BufferThatDoesNotFitIsRefused)
{
    log_capture log;
    zarn_param p;
    test_params(&p, 24000, 24000, &log);
    p.rc.i_qp_constant = 1;
    EXPECT_EQ(zarn_encoder_open(&p), nullptr);
    EXPECT_TRUE(log_has(log, "too large"));
}

TEST(EncoderOpen, SampleAspectRatio)
{
    log_capture log;
    zarn_param p;
    test_params(&p, 32, 32, &log);
    p.i_log_level = ZARN_LOG_INFO;
    // Both terms share the divisor 50000 and reduce to 2/1. The reduction matters for the first
    // one, since 100000 doesn't fit the 16-bit field that H.264 gives each term.
    p.vui.i_sar_width = 100000;
    p.vui.i_sar_height = 50000;
    zarn_encoder *h = zarn_encoder_open(&p);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(log_has(log, "using SAR=2/1"));
    EXPECT_EQ(h->param.vui.i_sar_width, 2);
    EXPECT_EQ(h->param.vui.i_sar_height, 1);
    /* A term of 0 is ignored: the stored ratio stays. */
    int w = 0, ht = 1;
    // The arguments are swapped against their names: the first term is 1 and the second is 0.
    zarn_sar_normalise(h, &ht, &w, 0);
    EXPECT_EQ(h->param.vui.i_sar_width, 2);
    zarn_encoder_destroy(h);
}

TEST(EncoderOpen, CapabilityLine)
{
    char buf[1000];
    zarn_cpu_capability_text(0, buf, sizeof(buf));
    EXPECT_STREQ(buf, "using cpu capabilities: none!");
    // Seventeen flags go in and ten names come out. A flag implied by a stronger one is not
    // printed: MMX2 covers MMX, SSE2Fast covers SSE2, SSSE3 covers SSE3, SSE4.2 covers SSE4 and
    // BMI2 covers BMI1. CMOV and plain SSE are left out as well.
    const uint32_t avx2 = ZARN_CPU_CMOV | ZARN_CPU_MMX | ZARN_CPU_MMX2 | ZARN_CPU_SSE | ZARN_CPU_SSE2 |
                          ZARN_CPU_SSE3 | ZARN_CPU_SSSE3 | ZARN_CPU_SSE4 | ZARN_CPU_SSE42 | ZARN_CPU_AVX |
                          ZARN_CPU_FMA3 | ZARN_CPU_AVX2 | ZARN_CPU_LZCNT | ZARN_CPU_BMI1 | ZARN_CPU_BMI2 |
                          ZARN_CPU_CACHE64 | ZARN_CPU_SSE2_FAST;
    zarn_cpu_capability_text(avx2, buf, sizeof(buf));
    EXPECT_STREQ(buf, "using cpu capabilities: MMX2 SSE2Fast SSSE3 SSE4.2 AVX FMA3 AVX2 Cache64 LZCNT BMI2");
}

TEST(EncoderOpen, LookaheadQpFollowsTheDepth)
{
    // 12 at 8 bits and 24 at 10 bits: each extra bit of depth widens the QP scale by 6.
    EXPECT_EQ(ZARN_LOOKAHEAD_QP, 12 + 6 * (ZARN_BIT_DEPTH - 8));
}

TEST(EncoderOpen, HeadersAreThreeUnits)
{
    log_capture log;
    zarn_param p;
    test_params(&p, 32, 32, &log);
    zarn_encoder *h = zarn_encoder_open(&p);
    ASSERT_NE(h, nullptr);
    zarn_nal *nal;
    int count;
    const int size = zarn_encoder_headers(h, &nal, &count);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(nal[0].i_type, ZARN_NAL_SPS);
    EXPECT_EQ(nal[1].i_type, ZARN_NAL_PPS);
    EXPECT_EQ(nal[2].i_type, ZARN_NAL_SEI);
    // A parameter set may not have a ref_idc of 0, and an SEI unit must have 0; both are rules of
    // H.264.
    EXPECT_EQ(nal[0].i_ref_idc, 3);
    EXPECT_EQ(nal[2].i_ref_idc, 0);
    EXPECT_EQ(size, nal[0].i_payload + nal[1].i_payload + nal[2].i_payload);
    /* Four-byte start codes for the parameter sets, back to back. */
    EXPECT_EQ(memcmp(nal[0].p_payload, "\0\0\0\1\x67", 5), 0);
    // The byte after the start code is ref_idc x 32 + type: 3 x 32 + 7 = 0x67 for the SPS and 3 x
    // 32 + 8 = 0x68 for the PPS. memcmp is needed because the start code holds zero bytes, at
    // which a string compare would stop.
    EXPECT_EQ(memcmp(nal[1].p_payload, "\0\0\0\1\x68", 5), 0);
    EXPECT_EQ(nal[1].p_payload, nal[0].p_payload + nal[0].i_payload);
    EXPECT_EQ(zarn_encoder_max_pending(h), h->frames.i_delay);
    // Writing headers takes no picture in, so nothing is waiting yet.
    EXPECT_EQ(zarn_encoder_frames_pending(h), 0);
    zarn_encoder_destroy(h);
}

TEST(EncoderOpen, LongIdentificationTextGrowsTheBuffer)
{
    log_capture log;
    zarn_param p;
    test_params(&p, 32, 32, &log);
    // Three million bytes, against the floor of 1000000 that a 32x32 picture gets for its raw
    // buffer. The SEI can be written only if the buffer grows.
    std::string text(3 * 1000 * 1000, 'x');
    p.i_opts |= ZARN_OPTS_POSTINFO;
    p.psz_postinfo = (char *)text.c_str();
    zarn_encoder *h = zarn_encoder_open(&p);
    ASSERT_NE(h, nullptr);
    // The text belongs to a std::string, so the encoder must neither free it nor swap the pointer
    // in the caller's record.
    EXPECT_EQ(p.psz_postinfo, text.c_str()); /* the caller's text stays the caller's */
    zarn_nal *nal;
    int count;
    const int size = zarn_encoder_headers(h, &nal, &count);
    ASSERT_EQ(count, 3);
    EXPECT_GT(nal[2].i_payload, (int)text.size());
    EXPECT_EQ(size, nal[0].i_payload + nal[1].i_payload + nal[2].i_payload);
    zarn_encoder_destroy(h);
}

TEST(EncoderOpen, TimeBaseWithAZeroTerm)
{
    const uint32_t bases[][2] = {{0, 1000}, {1, 0}, {0, 0}};
    for (auto &b : bases) {
        log_capture log;
        zarn_param p;
        test_params(&p, 32, 32, &log);
        p.b_variable_rate_input = 1;
        p.i_timebase_num = b[0];
        p.i_timebase_den = b[1];
        zarn_encoder *h = zarn_encoder_open(&p);
        // Refusing the open and replacing the zero are both accepted. What may not happen is an
        // open encoder with a zero term or without a positive frame duration.
        if (h) {
            EXPECT_NE(h->param.i_timebase_num, 0u);
            EXPECT_NE(h->param.i_timebase_den, 0u);
            EXPECT_GT(h->i_last_duration, 0);
        }
        zarn_encoder_destroy(h);
    }
}

} // namespace
