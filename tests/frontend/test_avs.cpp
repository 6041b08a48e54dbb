/*
 * The AviSynth input, through a stand-in for the frame server's library
 * (avs_double.c) that the program loads by name: lossless encodes of its frames
 * decode to exactly its pattern; the source-filter list, field weaving and a
 * failing frame behave as the program promises; without the library the input
 * says so.
 */
#include "decoded.h"
#include "harness.h"

using namespace harness;

namespace {

/* Runs the program with the double on the library path. */
RunResult zarn_with_double(const std::vector<std::string> &args, const ScratchDir &dir)
{
    const char *old = getenv("LD_LIBRARY_PATH");
    std::string saved = old ? old : "";
    setenv("LD_LIBRARY_PATH", ZARN_AVS_DOUBLE_DIR, 1);
    RunResult r = zarn(args, dir);
    if (old)
        setenv("LD_LIBRARY_PATH", saved.c_str(), 1);
    else
        unsetenv("LD_LIBRARY_PATH");
    return r;
}

std::vector<std::string> lossless(const ScratchDir &dir, std::vector<std::string> args)
{
    std::vector<std::string> all = today({"--qp", "0", "--preset", "ultrafast", "-o", dir / "out.264"});
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

} // namespace

PROGRAM_TEST(AvsInput, FramesComeThroughBitExact)
{
    struct Case {
        const char *type;
        const char *output_csp;
        bool all_chroma;
    } cases[] = {{"yv12", NULL, false}, {"yv16", "i422", true}, {"yv24", "i444", true}};
    for (auto &c : cases) {
        if (c.all_chroma && !program().all_chroma)
            continue;
        ScratchDir dir;
        write_file(dir / "clip.avs", std::string("W32 H16 N3 T") + c.type + "\n");
        std::vector<std::string> args;
        if (c.output_csp)
            args = {"--output-csp", c.output_csp};
        args.push_back(dir / "clip.avs");
        RunResult r = zarn_with_double(lossless(dir, args), dir);
        ASSERT_EQ(r.status, 0) << c.type << r.err;
        EXPECT_TRUE(contains(r.err, "avs [info]: 32x16p 0:0 @ 25/1 fps (cfr)")) << r.err;
        EXPECT_FALSE(contains(r.err, "frames not released")) << r.err;
        bool ok;
        auto pics = decoded::decode_file(dir / "out.264", &ok);
        EXPECT_TRUE(ok);
        ASSERT_EQ(pics.size(), 3u) << c.type;
        for (int f = 0; f < 3; f++)
            EXPECT_EQ(decoded::difference(pics[f], 8, [&](int p, int x, int y) { return pattern_sample(f, p, x, y, 255); }),
                      "")
                << c.type << " frame " << f;
    }
}

PROGRAM_TEST(AvsInput, OtherFilesWalkTheSourceFilters)
{
    ScratchDir dir;
    write_file(dir / "clip.mkv", "W16 H16 N2 Tyv12\n");
    RunResult r = zarn_with_double(lossless(dir, {"--demuxer", "avs", dir / "clip.mkv"}), dir);
    ASSERT_EQ(r.status, 0) << r.err;
    size_t lw = r.err.find("avs [info]: trying LWLibavVideoSource... failed");
    size_t ff = r.err.find("avs [info]: trying FFmpegSource2... indexing... succeeded");
    EXPECT_NE(lw, std::string::npos) << r.err;
    EXPECT_NE(ff, std::string::npos) << r.err;
    EXPECT_LT(lw, ff);
    bool ok;
    EXPECT_EQ(decoded::decode_file(dir / "out.264", &ok).size(), 2u);
}

PROGRAM_TEST(AvsInput, FieldsAreWovenAndFailuresStopTheEncode)
{
    ScratchDir dir;
    write_file(dir / "fields.avs", "W16 H8 N4 Tyv12 fieldbased tff\n");
    RunResult w = zarn_with_double(lossless(dir, {"--no-interlaced", dir / "fields.avs"}), dir);
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_TRUE(contains(w.err, "avs [warning]: detected fieldbased (separated) input, weaving to frames")) << w.err;
    EXPECT_TRUE(contains(w.err, "avs [info]: 16x16i")) << w.err;

    /* frame 2 fails: the two before it are in the stream, and the run fails */
    write_file(dir / "broken.avs", "W16 H16 N4 Tyv12 error2\n");
    RunResult b = zarn_with_double(lossless(dir, {dir / "broken.avs"}), dir);
    EXPECT_NE(b.status, 0);
    EXPECT_TRUE(contains(b.err, "avs [error]: the double's planned failure occurred while reading frame 2")) << b.err;
    bool ok;
    EXPECT_EQ(decoded::decode_file(dir / "out.264", &ok).size(), 2u);

    /* a script the frame server refuses, and a depth it cannot convert */
    write_file(dir / "bad.avs", "nonsense\n");
    RunResult s = zarn_with_double(lossless(dir, {dir / "bad.avs"}), dir);
    EXPECT_NE(s.status, 0);
    EXPECT_TRUE(contains(s.err, "avs [error]: Script error: syntax error in the double's script")) << s.err;
    write_file(dir / "clip.avs", "W16 H16 N1 Tyv12\n");
    RunResult d = zarn_with_double(lossless(dir, {"--input-depth", "10", dir / "clip.avs"}), dir);
    EXPECT_NE(d.status, 0);
    EXPECT_TRUE(contains(d.err, "avs [error]: couldn't convert bit depth: There is no function of that name")) << d.err;
}

PROGRAM_TEST(AvsInput, SixteenBitRowsAndPackedRgb)
{
    ScratchDir dir;
    /* 16-bit rows: a width of 4n bytes is 2n samples */
    write_file(dir / "wide.avs", "W32 H16 N1 Tyv12\n");
    RunResult r = zarn_with_double(lossless(dir, {"--input-depth", "16", dir / "wide.avs"}), dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "avs [info]: avisynth 16bit hack enabled")) << r.err;
    EXPECT_TRUE(contains(r.err, "avs [info]: 16x16p")) << r.err;
    write_file(dir / "odd.avs", "W18 H16 N1 Tyv12\n");
    RunResult o = zarn_with_double(lossless(dir, {"--input-depth", "16", dir / "odd.avs"}), dir);
    EXPECT_NE(o.status, 0);
    EXPECT_TRUE(contains(o.err, "avisynth 16bit hack requires that width is at least mod4")) << o.err;

    /* bottom-up BGR: the picture arrives the right way up */
    if (program().all_chroma) {
        write_file(dir / "rgb.avs", "W16 H16 N1 Tbgr24\n");
        RunResult b = zarn_with_double(lossless(dir, {"--output-csp", "rgb", dir / "rgb.avs"}), dir);
        ASSERT_EQ(b.status, 0) << b.err;
        bool ok;
        auto pics = decoded::decode_file(dir / "out.264", &ok);
        ASSERT_EQ(pics.size(), 1u);
        /* coded planes are G, B, R; memory row y of the double is picture row 15 - y */
        static const int channel[3] = {1, 0, 2};
        EXPECT_EQ(decoded::difference(pics[0], 8,
                                      [&](int p, int x, int y) { return pattern_sample(0, 0, 3 * x + channel[p], y, 255); }),
                  "");
    }
}
