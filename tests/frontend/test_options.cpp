/*
 * Option reading in the process: what each front-end option stores.
 */
#include "harness.h"

#include "frontend/cli/cli.h"

using namespace harness;

struct Parsed {
    cli_opt opt;
    int result;
    std::string err;
};

static Parsed *parse(std::vector<std::string> args)
{
    static Parsed p;
    if (p.opt.qpfile)
        fclose(p.opt.qpfile);
    if (p.opt.tcfile_out)
        fclose(p.opt.tcfile_out);
    free(cli_log_file);
    cli_log_file = NULL;
    /* the parser's copies of string values belong to the record's owner */
    free(p.opt.param.psz_log_file);
    cli_opt_init(&p.opt);
    static std::vector<std::string> keep;
    keep = args;
    keep.insert(keep.begin(), "zarn");
    static std::vector<char *> argv;
    argv.clear();
    for (auto &a : keep)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    p.result = parse_options((int)keep.size(), argv.data(), &p.opt);
    p.err = testing::internal::GetCapturedStderr();
    return &p;
}

MODULE_TEST(Options, FrontEndValues)
{
    Parsed *p = parse({"--demuxer-threads", "0", "--log-level", "7", "-o", "out.264", "in.y4m"});
    ASSERT_EQ(p->result, 0) << p->err;
    EXPECT_EQ(p->opt.input_opt.i_demuxer_threads, 1);
    EXPECT_EQ(cli_log_level, 7);
    EXPECT_EQ(p->opt.param.i_log_level, 7);
    EXPECT_STREQ(p->opt.input_name, "in.y4m");
    EXPECT_STREQ(p->opt.output_name, "out.264");
    EXPECT_TRUE(p->opt.b_fast_first_pass);

    p = parse({"in.y4m", "--log-level", "DEBUG", "--frames", "-5", "--seek", "-3", "-o", "x", "--stdout", "mkv"});
    ASSERT_EQ(p->result, 0) << p->err;
    EXPECT_EQ(cli_log_level, 3);
    EXPECT_EQ(p->opt.param.i_frames_to_encode, 0);
    EXPECT_EQ(p->opt.i_seek, 0);
    EXPECT_STREQ(p->opt.muxer, "mkv");
    EXPECT_STREQ(p->opt.input_name, "in.y4m"); /* options may follow the file names */

    p = parse({"-r", "2", "-o", "x", "in"});
    ASSERT_EQ(p->result, 0) << p->err;
    EXPECT_TRUE(p->opt.b_user_ref);
    p = parse({"--ref", "2", "--fps", "30000/1001", "--tff", "-o", "x", "in"});
    ASSERT_EQ(p->result, 0) << p->err;
    EXPECT_TRUE(p->opt.b_user_ref);
    EXPECT_TRUE(p->opt.b_user_fps);
    EXPECT_TRUE(p->opt.b_user_interlaced);
    EXPECT_FALSE(p->opt.param.b_variable_rate_input);

    p = parse({"--range", "tv", "--input-range", "PC", "--pulldown", "32", "--quiet", "--no-progress",
               "--no-fps-correction", "--dts-compress", "--stylish", "-o", "x", "in"});
    ASSERT_EQ(p->result, 0) << p->err;
    EXPECT_EQ(p->opt.param.vui.b_fullrange, 0);
    EXPECT_EQ(p->opt.input_opt.i_output_range, 0);
    EXPECT_EQ(p->opt.input_opt.i_input_range, 1);
    EXPECT_EQ(p->opt.i_pulldown, 2);
    EXPECT_EQ(cli_log_level, -1);
    EXPECT_FALSE(p->opt.b_progress);
    EXPECT_TRUE(p->opt.param.b_no_fps_correction);
    EXPECT_TRUE(p->opt.input_opt.b_no_fps_correction);
    EXPECT_TRUE(p->opt.output_opt.b_dts_compress);
    EXPECT_TRUE(p->opt.param.b_stylish);

    p = parse({"--preset", "placebo", "-o", "x", "in"});
    ASSERT_EQ(p->result, 0) << p->err;
    EXPECT_FALSE(p->opt.b_fast_first_pass);
    p = parse({"--slow-firstpass", "-o", "x", "in"});
    EXPECT_FALSE(p->opt.b_fast_first_pass);
    /* the log file is opened once at parsing, to find out that it can be */
    p = parse({"--log-file", "/dev/null", "--log-file-level", "debug", "-o", "x", "in"});
    ASSERT_EQ(p->result, 0) << p->err;
    EXPECT_STREQ(cli_log_file, "/dev/null");
    EXPECT_EQ(cli_log_file_level, 3);
    p = parse({"--output-csp", "i420", "-o", "x", "in"});
    EXPECT_EQ(p->opt.output_csp, ZARN_CSP_I420);
    p = parse({"-v", "-o", "x", "in"});
    EXPECT_EQ(cli_log_level, 3);
    /* repeatable results are the default; the one switch gives them up */
    p = parse({"-o", "x", "in"});
    ASSERT_EQ(p->result, 0) << p->err;
    EXPECT_EQ(p->opt.param.b_deterministic, 1);
    p = parse({"--non-deterministic", "-o", "x", "in"});
    ASSERT_EQ(p->result, 0) << p->err;
    EXPECT_EQ(p->opt.param.b_deterministic, 0);
}

MODULE_TEST(Options, Refusals)
{
    ScratchDir dir;
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--muxer", "avi", "-o", "x", "in"}, "zarn [error]: Unknown muxer `avi'\n"},
        {{"--demuxer", "ffms", "-o", "x", "in"}, "zarn [error]: Unknown demuxer `ffms'\n"},
        {{"--pulldown", "42", "-o", "x", "in"}, "zarn [error]: Unknown pulldown `42'\n"},
        {{"--input-range", "full", "-o", "x", "in"}, "zarn [error]: Unknown input range `full'\n"},
        {{"--range", "full", "-o", "x", "in"}, "zarn [error]: Unknown range `full'\n"},
        {{"--output-csp", "yuv", "-o", "x", "in"}, "zarn [error]: Unknown output csp `yuv'\n"},
        {{"--frames", "4294967296", "-o", "x", "in"}, "zarn [error]: invalid argument: frames = 4294967296\n"},
        {{"--seek", "ten", "-o", "x", "in"}, "zarn [error]: invalid argument: seek = ten\n"},
        {{"--input-depth", "10x", "-o", "x", "in"}, "zarn [error]: invalid argument: input-depth = 10x\n"},
        {{"--log-level", "loud", "-o", "x", "in"}, "zarn [error]: invalid argument: log-level = loud\n"},
        {{"--ref", "abc", "-o", "x", "in"}, "zarn [error]: invalid argument: ref = abc\n"},
        {{"--psy-rd", "nan", "-o", "x", "in"}, "zarn [error]: invalid argument: psy-rd = nan\n"},
        {{"--crf", "inf", "-o", "x", "in"}, "zarn [error]: invalid argument: crf = inf\n"},
        {{"--qpfile", dir / "missing", "-o", "x", "in"}, "can't open qpfile"},
        {{"--qpfile", "/dev/null", "-o", "x", "in"}, "qpfile incompatible with non-regular file `/dev/null'"},
        {{"--tcfile-out", dir / "no/such/dir", "-o", "x", "in"}, "zarn [error]: can't open"},
        {{"-o", "x"}, "zarn [error]: No input file. Run zarn --help for a list of options.\n"},
        {{"in"}, "zarn [error]: No output file. Run zarn --help for a list of options.\n"},
        {{"--preset", "warp", "-o", "x", "in"}, "invalid preset 'warp'"},
        {{"--tune", "film,loud", "-o", "x", "in"}, "invalid tune 'loud'"},
        {{"--profile", "extended", "-o", "x", "in"}, "invalid profile: extended"},
        {{"--no-such-option", "-o", "x", "in"}, "unrecognized option"},
        /* no counterpart of --non-deterministic, no AVC-Intra flavours */
        {{"--deterministic", "-o", "x", "in"}, "unrecognized option"},
        {{"--avcintra-flavor", "sony", "-o", "x", "in"}, "unrecognized option"},
    };
    for (auto &c : cases) {
        Parsed *p = parse(c.args);
        EXPECT_EQ(p->result, -1) << c.args[0];
        EXPECT_TRUE(contains(p->err, c.message)) << c.args[0] << ": " << p->err;
    }
    /* what the build linked in lacks */
    if (!find_input_module("lavf")) {
        Parsed *p = parse({"--demuxer", "lavf", "-o", "x", "in"});
        EXPECT_EQ(p->err, "zarn [error]: Unknown demuxer `lavf'\n");
    }
    if (zarn_build_chroma_format == ZARN_CSP_I420) {
        Parsed *q = parse({"--output-csp", "i444", "-o", "x", "in"});
        EXPECT_EQ(q->err, "zarn [error]: Unknown output csp `i444'\n");
    }
}

MODULE_TEST(Options, TableHasEveryOption)
{
    EXPECT_EQ(cli_option_count(), 176);
}
