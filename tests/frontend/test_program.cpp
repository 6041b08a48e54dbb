/*
 * The program itself: help and version, and every refusal of bad input or of a
 * module this version does not have, each with its message and a failure status.
 */
#include "harness.h"

#include "frontend/cli/cli.h"

#include <regex>

using namespace harness;

PROGRAM_TEST(Program, HelpLevels)
{
    ScratchDir dir;
    RunResult h = zarn({"--help"}, dir), l = zarn({"--longhelp"}, dir), f = zarn({"--fullhelp"}, dir);
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(f.status, 0);
    EXPECT_TRUE(contains(h.out, "Syntax: zarn [options] -o outfile infile"));
    EXPECT_TRUE(contains(h.out, "Output bit depth: " + std::to_string(program().bit_depth)));
    EXPECT_FALSE(contains(h.out, "Analysis:"));
    EXPECT_TRUE(contains(l.out, "Analysis:"));
    EXPECT_TRUE(contains(l.out, "--cqmfile"));
    EXPECT_FALSE(contains(l.out, "--cqm4 "));
    EXPECT_FALSE(contains(l.out, "Video Usability Info"));
    EXPECT_TRUE(contains(f.out, "--cqm4 "));
    EXPECT_TRUE(contains(f.out, "Video Usability Info (Annex E):"));
    EXPECT_TRUE(contains(f.out, "crop:left,top,right,bottom"));
    EXPECT_TRUE(contains(f.out, "removes pixels from the edges of the frame"));
    EXPECT_FALSE(contains(h.out, "removes pixels from the edges of the frame"));
    for (int i = 0; i < cli_option_count(); i++) {
        std::regex option("--" + std::string(cli_option_name(i)) + "(?![a-z0-9-])");
        EXPECT_TRUE(std::regex_search(f.out, option)) << "--fullhelp lacks --" << cli_option_name(i);
    }
    EXPECT_TRUE(contains(f.out, "valid csps for `raw' demuxer"));
    EXPECT_EQ(contains(f.out, "valid csps for `lavf' demuxer"), program().lavf);
    RunResult d = zarn({"--log-level", "debug", "--longhelp"}, dir);
    EXPECT_TRUE(contains(d.out, "--log-level <string>    Specify the maximum level of logging [\"debug\"]")) << d.out;
}

PROGRAM_TEST(Program, Version)
{
    ScratchDir dir;
    RunResult v = zarn({"--version"}, dir);
    EXPECT_EQ(v.status, 0);
    std::string tag = "[" + std::to_string(program().bit_depth) + "-bit@" + (program().all_chroma ? "all" : "4:2:0") +
                      " X86]";
    EXPECT_TRUE(contains(v.out, "zarn 147 r")) << v.out;
    EXPECT_TRUE(contains(v.out, " Velto " + tag)) << v.out;
    EXPECT_EQ(zarn({"-V"}, dir).out, v.out);
    /* the program is the build it is named for: zarn-[lite-]<depth>bit-<chroma>,
     * or zarn, the 8-bit build of every chroma format */
    std::string name = program().path.substr(program().path.rfind('/') + 1);
    if (name == "zarn")
        name = "zarn-8bit-all";
    std::smatch m;
    ASSERT_TRUE(std::regex_match(name, m, std::regex("zarn-(lite-)?([0-9]+)bit-(all|420)"))) << name;
    EXPECT_EQ(program().bit_depth, std::stoi(m[2])) << name;
    EXPECT_EQ(program().all_chroma, m[3] == "all") << name;
    EXPECT_EQ(program().lavf, !m[1].matched) << name;
}

/* A refusal: failure status, the message, and no attempt to open the encoder. */
static void expect_refused(const std::vector<std::string> &args, const ScratchDir &dir, const std::string &message,
                           const std::string &stdin_path = "/dev/null")
{
    RunResult r = zarn(args, dir, stdin_path);
    std::string line;
    for (auto &a : args)
        line += a + " ";
    EXPECT_NE(r.status, 0) << line;
    EXPECT_TRUE(contains(r.err, message)) << line << "\n" << r.err;
    EXPECT_FALSE(contains(r.err, "zarn_encoder_open")) << line << "\n" << r.err;
}

PROGRAM_TEST(Program, BadInputFiles)
{
    ScratchDir dir;
    struct Case {
        std::string name, data;
        std::vector<std::string> extra;
        const char *message;
    } cases[] = {
        {"a.y4m", "YUV4MPEG2 H16 F25:1\nFRAME\n", {}, "y4m [error]: missing or unsupported resolution 0x16"},
        {"b.y4m", "YUV4MPEG2 W-64 H16\n", {}, "y4m [error]: missing or unsupported resolution"},
        {"c.y4m", "YUV4MPEG2 W70000 H70000\n", {}, "y4m [error]: missing or unsupported resolution 70000x70000"},
        {"d.y4m", "YUV4MPEG2 W16 H16 F30\n", {}, "y4m [error]: invalid frame rate `30'"},
        {"e.y4m", "YUV4MPEG2 W16 H16 A1\n", {}, "y4m [error]: invalid sample aspect ratio `1'"},
        {"f.y4m", "YUV4MPEG2 W16 H16 Cmono\n", {}, "y4m [error]: colorspace unhandled"},
        {"g.y4m", "not a stream\n", {}, "could not open input file"},
        {"clip.yuv", std::string(384, 'x'), {}, "raw [error]: raw input requires a resolution."},
        {"h.y4m", "YUV4MPEG2 W0 H16 F25:1\nFRAME\n", {}, "y4m [error]: missing or unsupported resolution 0x16"},
        {"clip2.yuv", std::string(384, 'x'), {"--input-res", "-16x16"}, "raw [error]: unsupported resolution -16x16"},
        {"clip6.yuv", std::string(384, 'x'), {"--input-res", "16x0"}, "raw [error]: raw input requires a resolution."},
        {"clip7.yuv", std::string(384, 'x'), {"--input-res", "70000x16"},
         "raw [error]: unsupported resolution 70000x16"},
        {"clip8.yuv", std::string(384, 'x'), {"--input-res", "16x99999999999"}, "raw [error]: invalid resolution"},
        {"clip3.yuv", std::string(384, 'x'), {"--input-res", "16x16", "--input-csp", "v210"},
         "raw [error]: unsupported colorspace `v210'"},
        {"clip4.yuv", std::string(384, 'x'), {"--input-res", "16x16", "--input-depth", "17"},
         "raw [error]: unsupported bit depth `17'"},
        {"clip5.bin", std::string(384, 'x'), {}, "could not open input file `"},
    };
    for (auto &c : cases) {
        write_file(dir / c.name, c.data);
        std::vector<std::string> args{"-o", dir / "out.264"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.push_back(dir / c.name);
        expect_refused(args, dir, c.message);
    }
    expect_refused({"-o", dir / "out.264", dir / "missing.y4m"}, dir, "could not open input file");
}

PROGRAM_TEST(Program, BadOptionsAndTiming)
{
    ScratchDir dir;
    std::string clip = dir / "clip.y4m";
    write_file(clip, y4m_clip("420", 16, 16, 8, 2));
    std::string out = dir / "out.264";
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--timebase", "0"}, "zarn [error]: invalid argument: timebase = 0"},
        {{"--timebase", "1/0"}, "zarn [error]: invalid argument: timebase = 1/0"},
        {{"--timebase", "x"}, "zarn [error]: invalid argument: timebase = x"},
        {{"--timebase", "4294967296"}, "zarn [error]: timebase you specified exceeds H.264 maximum"},
        {{"--timebase", "1/4294967295"}, "zarn [error]: --timebase is incompatible with cfr input"},
        {{"--vf", "source"}, "the source filter is internal and cannot be used in --vf"},
        {{"--vf", "crop:0,0,0,0/CACHE:2"}, "the CACHE filter is internal and cannot be used in --vf"},
        {{"--vf", "crop:-2,0,0,0"}, "crop [error]: left crop value `-2' is less than 0"},
        {{"--vf", "crop:0,0,4294967298,0"}, "crop [error]: right crop value `4294967298' is not a number that fits an int"},
        {{"--vf", "crop:0,0,16,0"}, "crop [error]: invalid output resolution 0x16"},
        {{"--vf", "resize:Width=3"}, "options [error]: Invalid option 'Width'"},
        {{"--vf", "resize:width=8,4"}, "options [error]: Ordered option given after named"},
        {{"--vf", "select_every:0,0"}, "select_every [error]: invalid step `0'"},
        {{"--vf", "depth:bit_depth=12"}, "depth [error]: this build supports only bit depth"},
        {{"--vf", "blur"}, "zarn [error]: invalid filter `blur'"},
        {{"--vf", "hqdn3d:300"}, "hqdn3d [error]: strength 300.0 is outside 0..254.9"},
        {{"--vf", "pad:-2"}, "pad [error]: left pad value '-2' is less than 0"},
        {{"--vf", "pad:0,0,0,0,0,16384000"}, "pad [error]: padded size 16x16384000 is larger than 16384x16384"},
        /* option texts that cannot be read refuse their filter, whatever the filter */
        {{"--vf", "pad:foo=1"}, "options [error]: Invalid option 'foo'"},
        {{"--vf", "hqdn3d:abc"}, "hqdn3d [error]: invalid strengths `abc'"},
        {{"--vf", "hqdn3d:4,3x"}, "hqdn3d [error]: invalid strengths `4,3x'"},
        {{"--vf", "hqdn3d:1,2,3,4,5"}, "hqdn3d [error]: invalid strengths `1,2,3,4,5'"},
        {{"--vf", "vflip:garbage"}, "vflip [error]: this filter takes no options (`garbage')"},
        {{"--vf", "fix_vfr_pts:x"}, "fix_vfr_pts [error]: this filter takes no options (`x')"},
        {{"--vf", "resize:method=garbage"}, "resize [error]: invalid method `garbage'"},
        {{"--vf", "yadif:5"}, "yadif [error]: Invalid mode (5)"},
        {{"--vf", "yadif:order=TFF"}, "yadif [error]: Unknown order (TFF)"},
        {{"--vf", "yadif:speed=1"}, "options [error]: Invalid option 'speed'"},
        {{"--sar", "abc"}, "zarn [error]: invalid argument: sar = abc"},
        {{"--sar", "1:0"}, "zarn [error]: invalid argument: sar = 1:0"},
        {{"--sar", "4:3x"}, "zarn [error]: invalid argument: sar = 4:3x"},
        {{"--tcfile-in", dir / "tc.txt"}, "timecode [error]: can't open `"},
        {{"--tcfile-in", dir / "tc.txt"}, "zarn [error]: timecode input failed"},
        {{"--tcfile-in", dir / "tc.txt", "--fps", "25"}, "--fps + --tcfile-in is incompatible."},
        {{"--output-csp", "rgb", "--range", "tv"}, "RGB must be PC range"},
        {{"--pulldown", "euro"}, "zarn [error]: unsupported framerate for chosen pulldown"},
    };
    for (auto &c : cases) {
        std::vector<std::string> args = c.args;
        if (!program().all_chroma && c.args[0] == "--output-csp")
            continue;
        args.insert(args.end(), {"-o", out, clip});
        expect_refused(args, dir, c.message);
    }
    /* a zero frame rate never reaches the timing arithmetic */
    RunResult r = zarn({"--fps", "0/1", "-o", out, clip}, dir);
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "fps = 0/1") || contains(r.err, "invalid frame rate 0/1")) << r.err;
    EXPECT_FALSE(contains(r.err, "zarn_encoder_open")) << r.err;
}

PROGRAM_TEST(Program, MissingModulesSaySo)
{
    ScratchDir dir;
    std::string clip = dir / "clip.y4m";
    write_file(clip, y4m_clip("420", 16, 16, 8, 1));
    /* the frame server's library is absent from the machine the tests run on */
    write_file(dir / "script.avs", "Version()\n");
    expect_refused({"-o", dir / "out.264", dir / "script.avs"}, dir, "avs [error]: failed to load avisynth");
    write_file(dir / "script.vpy", "x\n");
    expect_refused({"-o", dir / "out.264", dir / "script.vpy"}, dir, "avs [error]: failed to load avisynth");
    expect_refused({"-o", dir / "no/such/dir/out.264", clip}, dir, "could not open output file");
}

/* The Libav libraries are loaded by the modules that call them, not at start-up:
 * a YUV4MPEG2 clip coded to a raw stream maps none of them, while the MP4
 * output, a converting resize and (in the full builds) the Libav input load
 * what they use and work. The loader's trace names every object it opens. */
PROGRAM_TEST(Program, LibavLoadedOnlyWhenUsed)
{
    ScratchDir dir;
    write_file(dir / "clip.y4m", y4m_clip("420", 32, 32, 8, 2));
    auto loaded = [&](const std::string &args, int *status) {
        RunResult r = shell("LD_DEBUG=files \"$ZARN\" --preset ultrafast --threads 1 " + args +
                                " 2>&1 >/dev/null | grep -o 'file=lib[a-z]*\\.so' | sort -u",
                            dir);
        RunResult check = shell("\"$ZARN\" --preset ultrafast --threads 1 " + args, dir);
        *status = check.status;
        return r.out;
    };
    int status = -1;
    const std::string d = dir.path() + "/";
    std::string libs = loaded("-o " + d + "out.264 " + d + "clip.y4m", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(libs.find("libav"), std::string::npos) << libs;
    EXPECT_EQ(libs.find("libswscale"), std::string::npos) << libs;

    libs = loaded("-o " + d + "out.mp4 " + d + "clip.y4m", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(libs.find("file=libavformat.so"), std::string::npos) << libs;
    EXPECT_EQ(libs.find("libswscale"), std::string::npos) << libs;

    libs = loaded("--vf resize:16,16 -o " + d + "small.264 " + d + "clip.y4m", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(libs.find("file=libswscale.so"), std::string::npos) << libs;
    EXPECT_EQ(libs.find("libavformat"), std::string::npos) << libs;
    if (program().lavf) {
        libs = loaded("--demuxer lavf -o " + d + "again.264 " + d + "out.mp4", &status);
        EXPECT_EQ(status, 0);
        EXPECT_NE(libs.find("file=libavcodec.so"), std::string::npos) << libs;
    }
}

PROGRAM_TEST(Program, GoodInputIsEncoded)
{
    ScratchDir dir;
    std::string clip = dir / "clip_32x16.yuv";
    write_file(clip, raw_clip("420", 32, 16, 8, 2));
    RunResult r = zarn(today({"--preset", "ultrafast", "--vf", "crop:2,0,2,0/resize:16,16/vflip", "-o", dir / "out.264",
                              clip}),
                       dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "raw [info]: 32x16p 0:0 @ 25/1 fps (cfr)")) << r.err;
    EXPECT_TRUE(contains(r.err, "crop [info]: cropping to 28x16")) << r.err;
    EXPECT_TRUE(contains(r.err, "resize [info]: resizing to 16x16")) << r.err;
}

/* Nothing of the encoder is refused any more: the defaults encode (frame
 * threads, the automatic thread count), and so does the low-delay tuning
 * with slice threads; no refusal and no hint show. A refusal for another
 * reason still fails, without the hint. */
PROGRAM_TEST(Program, TheDefaultsEncode)
{
    ScratchDir dir;
    std::string clip = dir / "clip.y4m";
    write_file(clip, y4m_clip("420", 16, 16, 8, 2));
    for (const std::vector<std::string> &extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--tune", "zerolatency"}}) {
        std::vector<std::string> args = extra;
        args.insert(args.end(), {"-o", dir / "out.264", clip});
        RunResult r = zarn(args, dir);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(contains(r.err, "is not supported in this build yet")) << r.err;
        EXPECT_FALSE(contains(r.err, "this build encodes without the settings named above")) << r.err;
    }

    /* frame threads with the lowres pool and the lookahead thread encode */
    write_file(dir / "rows.y4m", y4m_clip("420", 320, 240, 8, 2));
    RunResult la = zarn({"--threads", "2", "--lookahead-threads", "2", "--sync-lookahead", "2", "-o",
                         dir / "out.264", dir / "rows.y4m"},
                        dir);
    EXPECT_EQ(la.status, 0) << la.err;
    EXPECT_FALSE(contains(la.err, "is not supported in this build yet")) << la.err;

    write_file(dir / "odd.y4m", y4m_clip("420", 17, 16, 8, 1));
    RunResult odd = zarn({"-o", dir / "out.264", dir / "odd.y4m"}, dir);
    EXPECT_NE(odd.status, 0);
    EXPECT_FALSE(contains(odd.err, "this build encodes only")) << odd.err;
}
