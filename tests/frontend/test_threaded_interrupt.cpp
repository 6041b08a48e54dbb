/*
 * test_threaded_interrupt.cpp: SIGINT to the program while a threaded encode
 * has frames in flight (frame threads or slice threads, B-frames waiting for
 * their anchor, a lookahead of several frames). The program must stop at
 * once, drop what is still inside the encoder, write a whole file and end as
 * an interrupted encode does: status 0 and the abort line. The file is then
 * held against an encode of the same feed that ran to its end: it must be the
 * start of that stream, cut between two access units, and every frame in it
 * must decode.
 */
#include "harness.h"

#include "tests/support/avc_decode.h"

#include <pthread.h>
#include <signal.h>

using namespace harness;

namespace {

const int kBefore = 30; /* frames fed before the signal */
const int kAfter = 20;  /* frames the feed still holds after it */

struct Outcome {
    RunResult run;
    std::string stream;
};

/* Runs the program on a fed pipe; with interrupt, SIGINT arrives once the
 * first `before` frames are read and the program waits for the next. */
Outcome encode_feed(const std::vector<std::string> &options, bool interrupt, const ScratchDir &dir,
                    const std::string &name, int before = kBefore, int after = kAfter)
{
    const std::string clip = y4m_clip("420", 128, 128, 8, before + after, " F25:1 Ip A1:1");
    FifoFeed feed;
    feed.path = dir / (name + ".y4m");
    unlink(feed.path.c_str());
    Outcome o;
    if (mkfifo(feed.path.c_str(), 0644)) {
        o.run.err = "mkfifo failed";
        return o;
    }
    const size_t header_end = clip.find('\n') + 1;
    feed.header = clip.substr(0, header_end);
    const size_t frame_size = (clip.size() - header_end) / (before + after);
    for (int i = 0; i < before + after; i++)
        feed.frames.push_back(clip.substr(header_end + i * frame_size, frame_size));
    feed.before = before;
    feed.signalled = !interrupt;
    pthread_t writer;
    if (pthread_create(&writer, NULL, feed_fifo, &feed)) {
        o.run.err = "no feed thread";
        return o;
    }
    const std::string out = dir / (name + ".264");
    std::vector<std::string> args = today({"--no-progress", "--demuxer", "y4m", "-o", out});
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(feed.path);
    std::function<bool()> when = nullptr;
    if (interrupt)
        when = [&] {
            if (!feed.drained)
                return false;
            feed.signalled = true;
            return true;
        };
    o.run = run(with_program(args), dir, "/dev/null", when);
    feed.signalled = true;
    pthread_join(writer, NULL);
    o.stream = read_file(out);
    return o;
}

/* "aborted at input frame %d, output frame %d": the two counts, or -1. */
void abort_counts(const std::string &err, int *input, int *output)
{
    *input = *output = -1;
    const size_t at = err.find("aborted at input frame");
    if (at != std::string::npos)
        sscanf(err.c_str() + at, "aborted at input frame %d, output frame %d", input, output);
}

/* Access units are cut at NAL units that can open one: an access unit
 * delimiter, a parameter set or SEI before the first slice, or a slice whose
 * first macroblock is 0. Whether offset `at` of an Annex B stream starts such
 * a unit; the encodes here write a delimiter before every frame. */
bool starts_access_unit(const std::string &s, size_t at)
{
    if (at == s.size())
        return true;
    if (s.compare(at, 4, std::string("\0\0\0\1", 4)) != 0 || at + 4 >= s.size())
        return false;
    return (s[at + 4] & 0x1f) == 9;
}

struct InterruptCase {
    const char *name;
    std::vector<std::string> options;
};

class ThreadedInterrupt : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(ThreadedInterrupt, StopsWithAWholePrefixOfTheStream)
{
    /* the program may stop reading before the feed ends */
    signal(SIGPIPE, SIG_IGN);
    ScratchDir dir;
    std::vector<std::string> options = GetParam().options;
    options.push_back("--aud");
    const Outcome full = encode_feed(options, false, dir, "full");
    ASSERT_EQ(full.run.status, 0) << full.run.err;
    ASSERT_FALSE(contains(full.run.err, "aborted")) << full.run.err;

    const Outcome cut = encode_feed(options, true, dir, "cut");
    EXPECT_EQ(cut.run.status, 0) << cut.run.err;
    int input = -1, output = -1;
    abort_counts(cut.run.err, &input, &output);
    ASSERT_GE(input, 0) << "no abort line:\n" << cut.run.err;
    /* It stopped at the signal: at most the frame its read was waiting for
     * came in after it (the encode loop may lag behind the reads, which run
     * ahead on the input thread), and frames were still in flight (delayed
     * B-frames, the lookahead, the frame threads). */
    EXPECT_LE(input, kBefore + 1);
    EXPECT_GE(output, 1);
    EXPECT_LT(output, input) << "no frame was in flight";

    ASSERT_LE(cut.stream.size(), full.stream.size());
    EXPECT_TRUE(full.stream.compare(0, cut.stream.size(), cut.stream) == 0)
        << "the interrupted file is not the start of the whole encode";
    EXPECT_TRUE(starts_access_unit(full.stream, cut.stream.size())) << "cut inside an access unit";

    AVCodecContext *ctx = zarn_test::avc_decoder_open([](AVCodecContext *) {});
    ASSERT_TRUE(ctx);
    int decoded = 0;
    const bool ok = zarn_test::avc_decode_annexb(ctx, (const uint8_t *)cut.stream.data(), cut.stream.size(),
                                                 [&](const AVFrame *) { return ++decoded > 0; });
    avcodec_free_context(&ctx);
    EXPECT_TRUE(ok) << "the decoder refused part of the interrupted file";
    EXPECT_EQ(decoded, output) << "every frame written decodes";
}

const InterruptCase interrupt_cases[] = {
    {"frame_threads", {"--threads", "4", "--bframes", "3", "--b-pyramid", "normal", "--rc-lookahead", "10"}},
    {"sliced_threads",
     {"--threads", "4", "--sliced-threads", "--bframes", "2", "--rc-lookahead", "8", "--crf", "24"}},
    {"frame_threads_vbv",
     {"--threads", "3", "--bframes", "2", "--rc-lookahead", "12", "--crf", "24", "--vbv-maxrate", "500",
      "--vbv-bufsize", "300", "--mbtree"}},
};

/* Identification texts with frame threads, stopped after the first frame
 * (no other frame follows it), before the other context had one: the texts
 * are released once and the program closes a whole file. */
PROGRAM_TEST(ProgramInterrupt, IdentificationTextsAfterTheFirstFrame)
{
    signal(SIGPIPE, SIG_IGN);
    ScratchDir dir;
    const Outcome cut = encode_feed({"--threads", "2", "--bframes", "0", "--rc-lookahead", "0", "--sync-lookahead",
                                     "0", "--opts", "preinfo:hello"},
                                    true, dir, "cut", 1, 0);
    EXPECT_EQ(cut.run.status, 0) << cut.run.err;
    int input = -1, output = -1;
    abort_counts(cut.run.err, &input, &output);
    EXPECT_EQ(input, 1) << "no abort line:\n" << cut.run.err;
    if (output > 0)
        EXPECT_TRUE(contains(cut.stream, "hello zarn - core"));
}

INSTANTIATE_TEST_SUITE_P(Program, ThreadedInterrupt, ::testing::ValuesIn(program_cases(interrupt_cases)),
                         [](const ::testing::TestParamInfo<InterruptCase> &info) { return info.param.name; });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ThreadedInterrupt);

} // namespace
