/*
 * Careless and hostile use of the program: files named twice, side files that
 * cannot be written, runs that encode nothing, out-of-range numbers, forced
 * frame types that cannot stand, sizes the stream cannot crop. Each case is
 * one command line; the harness fails any run whose messages carry a
 * sanitizer report, which is how the overflow and leak cases fail under the
 * sanitizer run of CI.
 */
#include "harness.h"

#include <functional>

using namespace harness;

namespace {

struct hostile_run {
    const char *name;
    /* Files the case needs, in the scratch directory. */
    std::function<void(const ScratchDir &)> prepare;
    /* The command line after the program and the encoder options of today;
     * "@" in an argument is the scratch directory. */
    std::vector<std::string> args;
    bool succeeds;
    const char *message; /* expected on standard error ("" for none) */
    /* What must hold of the files afterwards. */
    std::function<void(const ScratchDir &)> check;
    const char *stdin_name = nullptr; /* a file of the scratch directory */
};

const std::string clip_text = y4m_clip("420", 64, 48, 8, 6);

void write_clip(const ScratchDir &dir) { write_file(dir / "in.y4m", clip_text); }

void input_intact(const ScratchDir &dir) { EXPECT_EQ(read_file(dir / "in.y4m"), clip_text) << "the input was changed"; }

std::string expand(const std::string &arg, const ScratchDir &dir)
{
    std::string out;
    for (char c : arg)
        out += c == '@' ? dir.path() : std::string(1, c);
    return out;
}

const hostile_run hostile_runs[] = {
    /* A file written is never the input. */
    {"output_is_input", write_clip, {"-o", "@/in.y4m", "@/in.y4m"}, false,
     "zarn [error]: the output file `", input_intact},
    {"dump_is_input", write_clip, {"--dump-yuv", "@/in.y4m", "-o", "@/out.264", "@/in.y4m"}, false,
     "zarn [error]: the --dump-yuv file `", input_intact},
    {"timecodes_are_input", write_clip, {"--tcfile-out", "@/in.y4m", "-o", "@/out.264", "@/in.y4m"}, false,
     "zarn [error]: the --tcfile-out file `", input_intact},
    {"log_is_input", write_clip, {"--log-file", "@/in.y4m", "-o", "@/out.264", "@/in.y4m"}, false,
     "zarn [error]: the --log-file file `", input_intact},
    {"output_is_input_by_another_name",
     [](const ScratchDir &dir) {
         write_clip(dir);
         ASSERT_EQ(link((dir / "in.y4m").c_str(), (dir / "same.y4m").c_str()), 0);
     },
     {"-o", "@/same.y4m", "@/in.y4m"}, false, "zarn [error]: the output file `", input_intact},
    {"output_is_the_file_on_standard_input", write_clip, {"--demuxer", "y4m", "-o", "@/in.y4m", "-"}, false,
     "zarn [error]: the output file `", input_intact, "in.y4m"},

    /* Nor is it a file read, nor another file written: derived names count
     * ("@" in a message is the scratch directory too), and nothing is opened
     * for writing before the refusal. */
    {"mbtree_statistics_are_input",
     [](const ScratchDir &dir) { write_file(dir / "s.log.mbtree", clip_text); },
     {"--pass", "1", "--bitrate", "100", "--mbtree", "--rc-lookahead", "5", "--stats", "@/s.log", "-o", "@/out.264",
      "@/s.log.mbtree"},
     false,
     "zarn [error]: the MB-tree statistics file `@/s.log.mbtree' and the input file `@/s.log.mbtree' are the same file",
     [](const ScratchDir &dir) {
         EXPECT_EQ(read_file(dir / "s.log.mbtree"), clip_text);
         EXPECT_EQ(file_size(dir / "out.264"), -1);
     }},
    {"temporary_statistics_are_input",
     [](const ScratchDir &dir) { write_file(dir / "t.log.temp", clip_text); },
     {"--pass", "1", "--stats", "@/t.log", "-o", "@/out.264", "@/t.log.temp"}, false,
     "zarn [error]: the temporary statistics file `@/t.log.temp' and the input file `@/t.log.temp' are the same file",
     [](const ScratchDir &dir) {
         EXPECT_EQ(read_file(dir / "t.log.temp"), clip_text);
         EXPECT_EQ(file_size(dir / "t.log"), -1);
     }},
    {"statistics_are_input", write_clip, {"--pass", "1", "--stats", "@/in.y4m", "-o", "@/out.264", "@/in.y4m"}, false,
     "zarn [error]: the --stats file `@/in.y4m' and the input file `@/in.y4m' are the same file", input_intact},
    {"output_is_qpfile",
     [](const ScratchDir &dir) {
         write_clip(dir);
         write_file(dir / "q.txt", "0 I\n");
     },
     {"--qpfile", "@/q.txt", "-o", "@/q.txt", "@/in.y4m"}, false,
     "zarn [error]: the output file `@/q.txt' and the qpfile `@/q.txt' are the same file",
     [](const ScratchDir &dir) { EXPECT_EQ(read_file(dir / "q.txt"), "0 I\n"); }},
    {"output_is_cqmfile",
     [](const ScratchDir &dir) {
         write_clip(dir);
         write_file(dir / "m.cfg", "INTRA4X4_LUMA =\n");
     },
     {"--cqmfile", "@/m.cfg", "-o", "@/m.cfg", "@/in.y4m"}, false,
     "zarn [error]: the output file `@/m.cfg' and the --cqmfile file `@/m.cfg' are the same file",
     [](const ScratchDir &dir) { EXPECT_EQ(read_file(dir / "m.cfg"), "INTRA4X4_LUMA =\n"); }},
    {"timecodes_out_are_timecodes_in",
     [](const ScratchDir &dir) {
         write_clip(dir);
         write_file(dir / "tc.txt", "# timecode format v2\n0\n40\n");
     },
     {"--tcfile-in", "@/tc.txt", "--tcfile-out", "@/tc.txt", "-o", "@/out.264", "@/in.y4m"}, false,
     "zarn [error]: the --tcfile-out file `@/tc.txt' and the --tcfile-in file `@/tc.txt' are the same file",
     [](const ScratchDir &dir) { EXPECT_EQ(read_file(dir / "tc.txt"), "# timecode format v2\n0\n40\n"); }},
    {"second_pass_output_is_its_statistics",
     [](const ScratchDir &dir) {
         write_clip(dir);
         write_file(dir / "s.log", "#options: 64x48\n");
     },
     {"--pass", "2", "--bitrate", "100", "--stats", "@/s.log", "-o", "@/s.log", "@/in.y4m"}, false,
     "zarn [error]: the output file `@/s.log' and the --stats file `@/s.log' are the same file",
     [](const ScratchDir &dir) { EXPECT_EQ(read_file(dir / "s.log"), "#options: 64x48\n"); }},
    /* two files written under one name that does not exist yet */
    {"log_is_output", write_clip, {"--log-file", "@/o.264", "-o", "@/o.264", "@/in.y4m"}, false,
     "zarn [error]: the output file `@/o.264' and the --log-file file `@/o.264' are the same file",
     [](const ScratchDir &dir) { EXPECT_EQ(file_size(dir / "o.264"), -1); }},
    {"dump_is_output_by_another_name",
     [](const ScratchDir &dir) {
         write_clip(dir);
         ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
     },
     {"--dump-yuv", "@/sub/../o.264", "-o", "@/o.264", "@/in.y4m"}, false,
     "zarn [error]: the output file `@/o.264' and the --dump-yuv file `@/sub/../o.264' are the same file",
     [](const ScratchDir &dir) { EXPECT_EQ(file_size(dir / "o.264"), -1); }},
    {"statistics_are_timecodes_out", write_clip,
     {"--pass", "1", "--stats", "@/st.log", "--tcfile-out", "@/st.log", "-o", "@/out.264", "@/in.y4m"}, false,
     "zarn [error]: the --tcfile-out file `@/st.log' and the --stats file `@/st.log' are the same file",
     [](const ScratchDir &dir) {
         EXPECT_EQ(file_size(dir / "st.log"), -1);
         EXPECT_EQ(file_size(dir / "st.log.temp"), -1);
     }},
    /* a later pass reads its statistics whole and then writes them anew; a
     * device takes any number of writers */
    {"third_pass_rewrites_its_statistics",
     [](const ScratchDir &dir) {
         write_clip(dir);
         RunResult first = zarn(today({"--preset", "ultrafast", "--no-progress", "--pass", "1", "--bitrate", "100",
                                       "--stats", dir / "s.log", "-o", "/dev/null", dir / "in.y4m"}),
                                dir);
         ASSERT_EQ(first.status, 0) << first.err;
     },
     {"--pass", "3", "--bitrate", "100", "--stats", "@/s.log", "--tcfile-out", "/dev/null", "-o", "/dev/null",
      "@/in.y4m"},
     true, "",
     [](const ScratchDir &dir) {
         EXPECT_GT(file_size(dir / "s.log"), 0);
         EXPECT_EQ(file_size(dir / "s.log.temp"), -1);
     }},

    /* Side files that fail are failures. */
    {"timecodes_to_a_full_disk", write_clip, {"--tcfile-out", "/dev/full", "-o", "@/out.264", "@/in.y4m"}, false,
     "zarn [error]: error writing the timecode file `/dev/full'", nullptr},
    {"log_in_a_missing_directory", write_clip, {"--log-file", "@/no/such.log", "-o", "@/out.264", "@/in.y4m"},
     false, "zarn [error]: can't open log file `", nullptr},
    {"log_to_a_full_disk", write_clip, {"--log-file", "/dev/full", "-o", "@/out.264", "@/in.y4m"}, false,
     "zarn [error]: error writing the log file `/dev/full'", nullptr},

    /* Runs that encode nothing say so. */
    {"seek_past_the_end", write_clip, {"--seek", "100", "-o", "@/out.264", "@/in.y4m"}, true,
     "zarn [warning]: no frame was encoded", nullptr},
    {"header_only_y4m",
     [](const ScratchDir &dir) { write_file(dir / "in.y4m", "YUV4MPEG2 W64 H48 F25:1 Ip A1:1 C420jpeg\n"); },
     {"-o", "@/out.264", "@/in.y4m"}, true, "zarn [warning]: no frame was encoded", nullptr},
    {"selection_of_nothing",
     [](const ScratchDir &dir) { write_file(dir / "in.y4m", y4m_clip("420", 64, 48, 8, 1)); },
     {"--vf", "select_every:2,1", "-o", "@/out.264", "@/in.y4m"}, true, "zarn [warning]: no frame was encoded",
     nullptr},

    /* Numbers checked before arithmetic. */
    {"qpfile_qp_of_int_max",
     [](const ScratchDir &dir) {
         write_clip(dir);
         write_file(dir / "q.txt", "0 I 2147483647\n");
     },
     {"--qpfile", "@/q.txt", "-o", "@/out.264", "@/in.y4m"}, true, "can't parse qpfile for frame 0", nullptr},
    {"bframes_of_int_max", write_clip, {"--bframes", "2147483647", "-o", "@/out.264", "@/in.y4m"}, true, "",
     [](const ScratchDir &dir) { EXPECT_GT(file_size(dir / "out.264"), 0); }},

    /* A reference B forced right before a forced IDR becomes the anchor of
     * its run. */
    {"qpfile_reference_b_before_idr",
     [](const ScratchDir &dir) {
         write_clip(dir);
         write_file(dir / "q.txt", "2 B\n3 I\n");
     },
     {"--bframes", "2", "--b-pyramid", "normal", "--qpfile", "@/q.txt", "-o", "@/out.264", "@/in.y4m"}, true, "",
     [](const ScratchDir &dir) { EXPECT_GT(file_size(dir / "out.264"), 0); }},

    /* A stream that is not frame-only crops in units of 4 rows. */
    {"fake_interlaced_height",
     [](const ScratchDir &dir) { write_file(dir / "in.yuv", raw_clip("420", 718, 526, 8, 1)); },
     {"--fake-interlaced", "--input-res", "718x526", "-o", "@/out.264", "@/in.yuv"}, false,
     "height not divisible by 4", nullptr},
    {"fake_interlaced_crop", write_clip,
     {"--fake-interlaced", "--crop-rect", "0,0,0,2", "-o", "@/out.264", "@/in.y4m"}, false,
     "not divisible by 2x4", nullptr},

    /* The scaler of an extreme downscale is released (the leak checker of the
     * sanitizer run holds this). */
    {"extreme_downscale",
     [](const ScratchDir &dir) { write_file(dir / "big.y4m", y4m_clip("420", 1280, 720, 8, 1)); },
     {"--vf", "resize:16,16", "-o", "@/out.264", "@/big.y4m"}, true, "", nullptr},

    /* Samples wider than the build's go through the depth filter into
     * pictures of the build's own sample size. */
    {"ten_bit_input",
     [](const ScratchDir &dir) { write_file(dir / "in.y4m", y4m_clip("420", 64, 48, 10, 2)); },
     {"-o", "@/out.264", "@/in.y4m"}, true, "", nullptr},
};

void PrintTo(const hostile_run &c, std::ostream *os) { *os << c.name; }

class HostileInput : public ::testing::TestWithParam<hostile_run> {};

TEST_P(HostileInput, EndsAsItShould)
{
    const hostile_run &c = GetParam();
    ScratchDir dir;
    c.prepare(dir);
    if (::testing::Test::HasFatalFailure())
        return;
    std::vector<std::string> args = today({"--preset", "ultrafast", "--no-progress"});
    for (const std::string &a : c.args)
        args.push_back(expand(a, dir));
    RunResult r = zarn(args, dir, c.stdin_name ? dir / c.stdin_name : "/dev/null");
    if (c.succeeds)
        EXPECT_EQ(r.status, 0) << r.err;
    else
        EXPECT_NE(r.status, 0) << r.err;
    const std::string message = expand(c.message, dir);
    EXPECT_TRUE(contains(r.err, message)) << "expected: " << message << "\n" << r.err;
    if (c.check)
        c.check(dir);
}

INSTANTIATE_TEST_SUITE_P(Runs, HostileInput, ::testing::ValuesIn(program_cases(hostile_runs)),
                         [](const ::testing::TestParamInfo<hostile_run> &i) { return std::string(i.param.name); });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(HostileInput);

/* A reconstruction dump cut short by the file-size limit is a failure, not a
 * shorter dump reported as success. */
PROGRAM_TEST(HostileInput, DumpCutShortFailsTheRun)
{
    ScratchDir dir;
    write_file(dir / "in.y4m", y4m_clip("420", 64, 64, 8, 30));
    /* 16 blocks of 512 bytes: less than two of the thirty pictures; the
     * stream itself goes to a device, which the limit leaves alone. */
    RunResult r = shell("trap '' XFSZ; ulimit -f 16; exec \"$ZARN\"" + today_shell() +
                            " --preset ultrafast --no-progress --dump-yuv '" + (dir / "dump.yuv") +
                            "' -o /dev/null '" + (dir / "in.y4m") + "'",
                        dir);
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "dump_yuv: error writing to")) << r.err;
}

} // namespace
