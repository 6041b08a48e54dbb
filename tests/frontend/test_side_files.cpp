/*
 * The files the program reads and writes beside the stream: the statistics of
 * a pass, which take their final names only after a complete pass.
 */
#include "harness.h"

#include <pthread.h>

using namespace harness;

namespace {

bool exists(const std::string &path)
{
    struct stat st;
    return !lstat(path.c_str(), &st);
}

/* A first pass on 30 frames of the 64x48 clip, from a file or (interrupted
 * with SIGINT once 20 frames are read) from a fed pipe. */
RunResult first_pass(const ScratchDir &dir, const std::vector<std::string> &options, const std::string &out,
                     bool interrupt)
{
    const std::string clip = y4m_clip("420", 64, 48, 8, 30);
    std::vector<std::string> args = with_program({"--no-progress", "--pass", "1", "--stats", dir / "s.log"});
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-o", out});
    if (!interrupt) {
        write_file(dir / "clip.y4m", clip);
        args.push_back(dir / "clip.y4m");
        return run(args, dir);
    }
    signal(SIGPIPE, SIG_IGN);
    FifoFeed feed;
    feed.path = dir / "fed.y4m";
    unlink(feed.path.c_str());
    if (mkfifo(feed.path.c_str(), 0644))
        return RunResult();
    const size_t header_end = clip.find('\n') + 1;
    const size_t frame_size = (clip.size() - header_end) / 30;
    feed.header = clip.substr(0, header_end);
    for (int i = 0; i < 30; i++)
        feed.frames.push_back(clip.substr(header_end + i * frame_size, frame_size));
    feed.before = 20;
    pthread_t writer;
    if (pthread_create(&writer, NULL, feed_fifo, &feed))
        return RunResult();
    args.insert(args.end(), {"--demuxer", "y4m", feed.path});
    RunResult r = run(args, dir, "/dev/null", [&] {
        if (!feed.drained)
            return false;
        feed.signalled = true;
        return true;
    });
    feed.signalled = true;
    pthread_join(writer, NULL);
    return r;
}

} // namespace

/* A later pass must never find the statistics of a pass that did not end
 * under the final names: a pass that fails or is stopped keeps them under
 * the temporary names, and a failure to finish them fails the run. */
PROGRAM_TEST(SideFiles, StatisticsTakeTheirNamesOnlyAfterACompletePass)
{
    /* no frame held back: the encoder alone cannot tell a stopped pass */
    const std::vector<std::string> no_delay = {"--preset", "ultrafast", "--threads", "1", "--bitrate", "100"};
    /* the lookahead holds frames back */
    const std::vector<std::string> mbtree = {"--preset", "ultrafast", "--threads", "1", "--bitrate",
                                             "100",      "--mbtree",   "--rc-lookahead", "5"};
    struct Case {
        const char *what;
        const std::vector<std::string> &options;
        const char *output;      /* in the scratch directory, or a path of its own */
        const char *full_temp;   /* a temporary name made a link to /dev/full, or NULL */
        bool interrupt;
        int status;              /* 0, or -1 for any failure */
        bool complete;           /* the final names exist, the temporary ones do not */
        const char *message;
    } cases[] = {
        {"a complete pass", no_delay, "out.264", NULL, false, 0, true, NULL},
        {"a complete pass with MB-tree", mbtree, "out.264", NULL, false, 0, true, NULL},
        {"an output that fails", no_delay, "/dev/full", NULL, false, -1, false,
         "zarn [warning]: the pass did not complete: statistics kept as `"},
        {"an output that fails, with MB-tree", mbtree, "/dev/full", NULL, false, -1, false,
         "zarn [warning]: the pass did not complete: MB-tree statistics kept as `"},
        {"statistics that cannot be finished", no_delay, "out.264", "s.log.temp", false, -1, false,
         "statistics could not be written completely"},
        {"MB-tree statistics that cannot be finished", mbtree, "out.264", "s.log.mbtree.temp", false, -1, false,
         "could not be written"},
        {"Ctrl-C", no_delay, "out.264", NULL, true, 0, false,
         "zarn [warning]: the pass did not complete: statistics kept as `"},
        {"Ctrl-C with MB-tree", mbtree, "out.264", NULL, true, 0, false,
         "zarn [warning]: the pass did not complete: MB-tree statistics kept as `"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        if (c.full_temp)
            ASSERT_EQ(symlink("/dev/full", (dir / c.full_temp).c_str()), 0);
        const bool b_mbtree = &c.options == &mbtree;
        RunResult r = first_pass(dir, c.options, c.output[0] == '/' ? c.output : dir / c.output, c.interrupt);
        EXPECT_EQ(r.status, c.status ? 255 : 0) << r.err;
        if (c.message)
            EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_EQ(exists(dir / "s.log"), c.complete) << r.err;
        if (b_mbtree)
            EXPECT_EQ(exists(dir / "s.log.mbtree"), c.complete) << r.err;
        if (c.complete) {
            EXPECT_FALSE(exists(dir / "s.log.temp"));
            EXPECT_FALSE(exists(dir / "s.log.mbtree.temp"));
            /* and a second pass reads them */
            RunResult second = zarn({"--preset", "ultrafast", "--threads", "1", "--bitrate", "100", "--pass", "2",
                                     "--stats", dir / "s.log", "-o", dir / "second.264", dir / "clip.y4m"},
                                    dir);
            EXPECT_EQ(second.status, 0) << second.err;
        } else if (!c.full_temp)
            EXPECT_TRUE(exists(dir / "s.log.temp")) << "what was written is kept";
    }
}
