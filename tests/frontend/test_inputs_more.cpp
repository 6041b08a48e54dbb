/*
 * YUV4MPEG2 files as real writers make them, the timecode wrapper, the
 * threaded-input wrapper, and the program's account of which inputs it has.
 */
#include "decoded.h"
#include "harness.h"

#include "frontend/cli/cli.h"
#include "frontend/input/input.h"

#include <algorithm>
#include <math.h>
#include <pthread.h>

using namespace harness;

namespace {

// An input module opened directly, without the program around it. A test may seed info before
// opening, and the destructor releases what was opened, so an early return from a failed ASSERT
// leaks nothing.
struct Opened {
    cli_handle h = nullptr;
    const input_module *m = nullptr;
    stream_info info{};
    cli_picture pic{};
    bool ok = false;
    std::string err;
    ~Opened()
    {
        // m is set before the open is tried, so it proves nothing alone. Only ok tells that the
        // picture and the handle exist.
        if (m && ok) {
            m->free_picture(&pic);
            m->close_file(h);
        }
    }
};

// Options as a caller without special wishes would pass them. The ranges need an explicit -1
// because zero is a real value there: the header test expects 0 for a limited range.
input_options options()
{
    input_options o{};
    o.i_bit_depth = 8;
    o.i_output_range = o.i_input_range = -1;
    return o;
}

// Writes the data to a file and opens it with the YUV4MPEG2 module. Use a fresh Opened for each
// call, since a second open would overwrite the handle of the first. Messages from opening and
// allocating end up in o.err.
void open_y4m(Opened &o, const std::string &data, const ScratchDir &dir, input_options opt = options())
{
    write_file(dir / "in.y4m", data);
    o.m = &y4m_input;
    testing::internal::CaptureStderr();
    // The module returns nonzero on failure. The info passed in keeps its seeds wherever the
    // header sets nothing.
    o.ok = !y4m_input.open_file((dir / "in.y4m").c_str(), &o.h, &o.info, &opt);
    // The picture is sized by what the header said, so it can be allocated only after a successful
    // open.
    if (o.ok)
        y4m_input.alloc_picture(&o.pic, o.info.i_csp, o.info.i_width, o.info.i_height);
    o.err = testing::internal::GetCapturedStderr();
}

// Reads one frame into o.pic and returns the module's result, 0 for success. Standard error is
// captured in any case, which keeps expected warnings out of the test log. Captures do not nest,
// so no other one may be active.
int read(Opened &o, int frame, std::string *err = nullptr)
{
    testing::internal::CaptureStderr();
    int r = o.m->read_frame(&o.pic, o.h, frame);
    std::string e = testing::internal::GetCapturedStderr();
    if (err)
        *err = e;
    return r;
}

// One sample of an 8-bit picture. The stride counts bytes, so deeper pictures need their own
// access, as the odd-size test has.
unsigned at(const cli_picture &pic, int p, int x, int y)
{
    return pic.img.plane[p][(size_t)y * pic.img.i_stride[p] + x];
}

/* Planes as y4m writers store them: chroma rounded up, (w + 1) / 2. */
std::string writer_frame(int cw_div, int ch_div, int w, int h, int f)
{
    std::string s;
    for (int p = 0; p < 3; p++) {
        // With a width of 5 and a divisor of 2 this gives (5 + 1) / 2 = 3 chroma columns. A 5x3
        // frame in 4:2:0 takes 15 + 6 + 6 = 27 bytes.
        int pw = p ? (w + cw_div - 1) / cw_div : w, ph = p ? (h + ch_div - 1) / ch_div : h;
        for (int y = 0; y < ph; y++)
            for (int x = 0; x < pw; x++)
                s.push_back((char)pattern_sample(f, p, x, y, 255));
    }
    return s;
}

} // namespace

/* ---- YUV4MPEG2 as written by real tools ---------------------------------------- */

MODULE_TEST(Y4mFiles, HeadersOfWritersAndUnknownTags)
{
    ScratchDir dir;
    // The expected values after opening. A header that gives no usable rate leaves the seeded 7/3,
    // and one without a colour range leaves the seeded -1.
    struct Case {
        std::string header;
        int width, height, csp;
        uint32_t fps_num, fps_den, sar_w;
        int fullrange;
    } cases[] = {
        {"YUV4MPEG2 W64 H48 F25:1 Ip A1:1 C420jpeg XYSCSS=420JPEG XCOLORRANGE=LIMITED\n", 64, 48, ZARN_CSP_I420, 25, 1,
         1, 0},
        /* 87 bytes and more, as a writer makes them for high-depth material */
        {"YUV4MPEG2 W1920 H1080 F30000:1001 It A1:1 C420p10 XYSCSS=420P10 XCOLORRANGE=FULL XFIELD=TOP X\n", 1920, 1080,
         ZARN_CSP_I420 | ZARN_CSP_FLAG_16BIT, 30000, 1001, 1, 1},
        /* unknown tags are skipped whole: ZZH16 sets no height, XH=99 nothing */
        {"YUV4MPEG2 W16 ZZH16 H8 XH=99 Q1:2\n", 16, 8, ZARN_CSP_I420, 7, 3, 0, -1},
        /* a zero term leaves the rate and the aspect to the caller */
        {"YUV4MPEG2 W16 H8 F0:0 A0:0\n", 16, 8, ZARN_CSP_I420, 7, 3, 0, -1},
        {"YUV4MPEG2 W16 H8 F0:1 A1:0\n", 16, 8, ZARN_CSP_I420, 7, 3, 0, -1},
        {"YUV4MPEG2 W16 H8 F25:0 A0:1\n", 16, 8, ZARN_CSP_I420, 7, 3, 0, -1},
    };
    for (auto &c : cases) {
        Opened o;
        // An unusual rate is chosen so that it cannot be mistaken for one the module filled in by
        // itself.
        o.info.i_fps_num = 7; /* what the program seeds */
        o.info.i_fps_den = 3;
        o.info.b_fullrange = -1;
        // The data is a header with no frame behind it, and that must open as well.
        open_y4m(o, c.header, dir);
        ASSERT_TRUE(o.ok) << c.header << o.err;
        EXPECT_EQ(o.info.i_width, c.width) << c.header;
        EXPECT_EQ(o.info.i_height, c.height) << c.header;
        EXPECT_EQ(o.info.i_csp, c.csp) << c.header;
        EXPECT_EQ(o.info.i_fps_num, c.fps_num) << c.header;
        EXPECT_EQ(o.info.i_fps_den, c.fps_den) << c.header;
        EXPECT_EQ(o.info.i_sar_width, c.sar_w) << c.header;
        EXPECT_EQ(o.info.b_fullrange, c.fullrange) << c.header;
    }
}

PROGRAM_TEST(Y4mFiles, UnknownRateTakesFps)
{
    ScratchDir dir;
    write_file(dir / "clip.y4m", y4m_clip("420", 16, 16, 8, 2, " F0:0 A0:0"));
    // The clip's own rate is 0:0, so --fps has to supply it. The message checked below shows the
    // rate given here, while the aspect stays 0:0.
    RunResult r = zarn(today({"--preset", "ultrafast", "--fps", "30000/1001", "-o", dir / "out.264", dir / "clip.y4m"}),
                       dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "y4m [info]: 16x16p 0:0 @ 30000/1001 fps (cfr)")) << r.err;
}

// If the reader rounded chroma down, it would take a 5x3 frame in 4:2:0 for 19 bytes where the
// file has 27, and each later frame would start in the wrong place.
MODULE_TEST(Y4mFiles, OddChromaPlanesAreReadRoundedUp)
{
    ScratchDir dir;
    struct Case {
        const char *chroma;
        int cw_div, ch_div, w, h;
    } cases[] = {{"420jpeg", 2, 2, 5, 3}, {"422", 2, 1, 5, 2}, {"420p10", 2, 2, 5, 3}};
    for (auto &c : cases) {
        // The 10-bit case stores two bytes for each sample.
        bool b16 = strstr(c.chroma, "p10") != nullptr;
        std::string data = "YUV4MPEG2 W" + std::to_string(c.w) + " H" + std::to_string(c.h) + " C" + c.chroma + "\n";
        for (int f = 0; f < 3; f++) {
            std::string planes = writer_frame(c.cw_div, c.ch_div, c.w, c.h, f);
            if (b16) {
                std::string wide;
                // Keeps the two low bits of a pattern byte and stores them as a little-endian
                // 16-bit sample: 0xff becomes the bytes 3 and 0, which is the value 3.
                for (char ch : planes)
                    wide += std::string{(char)((unsigned char)ch & 3), 0}; /* small 10-bit values */
                planes = wide;
            }
            data += "FRAME\n" + planes;
        }
        Opened o;
        open_y4m(o, data, dir);
        ASSERT_TRUE(o.ok) << o.err;
        // The count depends on the frame size, so a wrong rounding would show here before a frame
        // is read.
        EXPECT_EQ(o.info.i_num_frames, 3) << c.chroma;
        EXPECT_EQ(o.err.find("truncated"), std::string::npos) << o.err;
        for (int f : {0, 2}) { /* 2 after a seek */
            ASSERT_EQ(read(o, f), 0) << c.chroma;
            const cli_colorspace *cs = cli_get_csp(o.pic.img.i_csp);
            // The bounds are cut to whole samples: with a chroma factor of one half, a width of 5
            // gives 2 of the 3 stored columns. The last column is covered indirectly, through the
            // position of the data after it.
            for (int p = 0; p < 3; p++)
                for (int y = 0; y < (int)(c.h * cs->height[p]); y++)
                    for (int x = 0; x < (int)(c.w * cs->width[p]); x++) {
                        unsigned want = pattern_sample(f, p, x, y, 255);
                        // The module scales 10-bit samples up to 16 bits, so a stored 3 arrives as
                        // 192 and the shift by 6 brings it back.
                        unsigned got = b16 ? ((const uint16_t *)(o.pic.img.plane[p] + y * o.pic.img.i_stride[p]))[x] >> 6
                                           : at(o.pic, p, x, y);
                        ASSERT_EQ(got, b16 ? want & 3 : want) << c.chroma << " frame " << f << " plane " << p << " "
                                                              << x << "," << y;
                    }
        }
    }
}

/* 30 frames whose FRAME lines carry parameters of different lengths. */
static std::string clip_with_frame_parameters()
{
    std::string data = "YUV4MPEG2 W8 H4 C420jpeg\n";
    // The parameter X is followed by 0, 1 or 2 letters, so the header lines take 11, 12 and 13
    // bytes in turn. A reader that used the first length for them all would be 3 bytes off at
    // frame 3 and further off with each group.
    for (int f = 0; f < 30; f++)
        data += "FRAME Ip X" + std::string(f % 3, 'y') + "\n" + frame_bytes("420", 8, 4, 8, f);
    return data;
}

MODULE_TEST(Y4mFiles, FrameHeadersWithParametersAreCountedAndSeeked)
{
    ScratchDir dir;
    // A 31st header is followed by 10 bytes where a frame of 8x4 needs 48.
    std::string truncated = clip_with_frame_parameters() + "FRAME Ip\n" + std::string(10, 'z');
    Opened o;
    open_y4m(o, truncated, dir);
    ASSERT_TRUE(o.ok) << o.err;
    // The incomplete frame is reported but not counted.
    EXPECT_EQ(o.info.i_num_frames, 30);
    EXPECT_TRUE(contains(o.err, "y4m [warning]: frame 30 is truncated")) << o.err;
    // The jumps skip over headers of different lengths, and one sample of the first and one of the
    // last plane show whether the position was right.
    for (int f : {3, 17, 29}) {
        ASSERT_EQ(read(o, f), 0) << f;
        EXPECT_EQ(at(o.pic, 0, 5, 2), pattern_sample(f, 0, 5, 2, 255)) << f;
        EXPECT_EQ(at(o.pic, 2, 3, 1), pattern_sample(f, 2, 3, 1, 255)) << f;
    }
    std::string err;
    // The truncated frame must fail when asked for and not hand out a partly filled picture.
    EXPECT_NE(read(o, 30, &err), 0);
}

/* Through the program: --seek lands on a whole frame. */
PROGRAM_TEST(Y4mFiles, SeekOverFrameHeadersWithParameters)
{
    ScratchDir dir;
    write_file(dir / "clip.y4m", clip_with_frame_parameters());
    RunResult r = zarn(today({"--preset", "ultrafast", "--qp", "0", "--seek", "20", "-o", dir / "out.264",
                              dir / "clip.y4m"}),
                       dir);
    ASSERT_EQ(r.status, 0) << r.err;
    bool ok;
    auto pics = decoded::decode_file(dir / "out.264", &ok);
    // 30 frames less the 20 skipped.
    ASSERT_EQ(pics.size(), 10u);
    // The first output picture must be source frame 20 exactly, which needs the lossless --qp 0.
    EXPECT_EQ(decoded::difference(pics[0], 8, [](int p, int x, int y) { return pattern_sample(20, p, x, y, 255); }), "");
}

/* Only some later frame headers carry parameters: the first one alone does not
 * tell the frame size, so every seek and the count go by the real headers. */
PROGRAM_TEST(Y4mFiles, LaterFrameHeadersWithParametersAreSeeked)
{
    ScratchDir dir;
    struct Case {
        const char *what;
        // A header with the parameter is 3 bytes longer than a plain one. When just frame 5 has
        // it, the file is 3 bytes longer than six equal frames, so a count by division would leave
        // a remainder.
        std::vector<int> with_parameters; /* frames whose header reads "FRAME Ib" */
    } cases[] = {
        {"frame 1", {1}},
        {"frames 1 and 3", {1, 3}},
        {"the last frame", {5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string data = "YUV4MPEG2 W8 H4 F25:1 C420jpeg\n";
        for (int f = 0; f < 6; f++) {
            bool params = std::find(c.with_parameters.begin(), c.with_parameters.end(), f) != c.with_parameters.end();
            data += std::string(params ? "FRAME Ib\n" : "FRAME\n") + frame_bytes("420", 8, 4, 8, f);
        }
        // First the module alone, where the frame count and the silence on standard error can be
        // checked; then the same data through the program with a seek.
        Opened o;
        open_y4m(o, data, dir);
        ASSERT_TRUE(o.ok) << o.err;
        EXPECT_EQ(o.info.i_num_frames, 6);
        // A count that overlooked the longer headers could take the extra bytes for a truncated
        // frame and warn about it.
        EXPECT_EQ(o.err, "");
        write_file(dir / "clip.y4m", data);
        RunResult r = zarn(today({"--preset", "ultrafast", "--qp", "0", "--seek", "2", "-o", dir / "out.264",
                                  dir / "clip.y4m"}),
                           dir);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(contains(r.err, "warning")) << r.err;
        bool ok;
        auto pics = decoded::decode_file(dir / "out.264", &ok);
        // Six frames less the two skipped. Output picture i must be source frame 2 + i.
        ASSERT_EQ(pics.size(), 4u);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(decoded::difference(pics[i], 8,
                                          [&](int p, int x, int y) { return pattern_sample(2 + i, p, x, y, 255); }),
                      "")
                << "output frame " << i;
    }
}

/* ---- timecodes -------------------------------------------------------------------- */

namespace {

int stub_frames = 1000;
// Succeeds for frames below stub_frames and leaves the picture untouched, so the timestamps that
// come out can only be those set by the timecode wrapper.
int stub_read(cli_picture *, cli_handle, int frame)
{
    return frame >= stub_frames;
}
int stub_close(cli_handle)
{
    return 0;
}
// An input without data to stand under the timecode wrapper. It has no open function because it is
// put into cli_input directly, and no release function.
const input_module stub_input = {NULL, cli_pic_alloc, stub_read, NULL, cli_pic_clean, stub_close};

// The results are copied here because the wrapper and its handle are already closed when
// open_timecodes returns.
struct Timecodes {
    bool ok = false;
    std::string err;
    stream_info info{};
    cli_handle h = nullptr;
    std::vector<int64_t> pts, durations;
};

// Opens the text as a timecode file over the stub input and reads the given number of frames in
// order. info carries the rate of the input below, which matters where the file alone does not
// give one.
Timecodes open_timecodes(const std::string &text, const char *timebase = NULL, uint32_t fps_num = 25,
                         uint32_t fps_den = 1, int frames = 4)
{
    Timecodes t;
    t.info.i_fps_num = fps_num;
    t.info.i_fps_den = fps_den;
    input_options opt = options();
    opt.psz_timebase = (char *)timebase;
    // cli_input is global and still holds the wrapper of the call before, so it is set back to the
    // stub before another one is wrapped around it.
    cli_input = stub_input;
    // The stream reads from text itself and not from a copy, so it must be closed before text goes
    // away; that happens at the end of this function.
    FILE *f = fmemopen((void *)text.data(), text.size(), "r");
    testing::internal::CaptureStderr();
    t.ok = !timecode_open_stream(f, &t.h, &t.info, &opt);
    if (t.ok) {
        // From here on cli_input leads through the timecode wrapper to the stub. This is done only
        // after a successful open, when the handle belongs to the wrapper.
        cli_wrap_input(&timecode_input);
        for (int i = 0; i < frames; i++) {
            cli_picture pic{};
            // A failed read ends the loop, so pts may hold fewer entries than were asked for.
            if (cli_input.read_frame(&pic, t.h, i))
                break;
            t.pts.push_back(pic.i_pts);
            t.durations.push_back(pic.i_duration);
        }
        cli_input.close_file(t.h);
    }
    t.err = testing::internal::GetCapturedStderr();
    fclose(f);
    return t;
}

std::string ranges_v1(const std::string &body)
{
    return "# timecode format v1\n" + body;
}

} // namespace

MODULE_TEST(Timecodes, TimeBasesAndTimestamps)
{
    // The timestamps are in units of the expected time base. At 25 fps and 1/50 a frame lasts 2
    // units; with the range 1,2,50 frames 1 and 2 last 1 unit, which gives 0, 2, 3, 4. In the last
    // case 40.5 ms at 1/2000 is 81, and after 180 the last gap of 99 is repeated, giving 279.
    struct Case {
        std::string text;
        // NULL asks for automatic generation. A single number such as "1001" gives just the
        // numerator, and the denominator is found from the rates.
        const char *timebase;
        uint32_t fps_den;
        uint32_t tb_num, tb_den;
        std::vector<int64_t> pts;
    } cases[] = {
        {ranges_v1("assume 25\n"), NULL, 1, 1, 50, {0, 2, 4, 6}},
        {ranges_v1("Assume 23.976\n"), NULL, 1, 1, 20020, {0, 835, 1670, 2505}},
        {ranges_v1("# a comment\nassume 23.976\n"), "1001", 1, 1001, 24000, {0, 1, 2, 3}},
        {ranges_v1("assume 25\n1,2,50\n"), NULL, 1, 1, 50, {0, 2, 3, 4}},
        {"# timecode format v2\n0\n40\n80\n", NULL, 1, 1, 50, {0, 2, 4, 6}},
        {"# timecode format v2\n0\n", NULL, 1, 1, 25, {0, 1, 2, 3}},
        {"# timecode format v2\n0\n33\n67\n100\n", "1/1000", 1, 1, 1000, {0, 33, 67, 100}},
        {"# timecode format v2\n# comment\n0\n\n40.5\n#\n90\n", "1/2000", 1, 1, 2000, {0, 81, 180, 279}},
    };
    for (auto &c : cases) {
        Timecodes t = open_timecodes(c.text, c.timebase, 25, c.fps_den);
        ASSERT_TRUE(t.ok) << c.text << t.err;
        EXPECT_EQ(t.info.i_timebase_num, c.tb_num) << c.text;
        EXPECT_EQ(t.info.i_timebase_den, c.tb_den) << c.text;
        EXPECT_TRUE(t.info.b_vfr);
        EXPECT_EQ(t.pts, c.pts) << c.text << t.err;
        // The duration must reach exactly to the next timestamp. The last frame read has no
        // successor here, so it is left out.
        for (size_t i = 0; i + 1 < t.pts.size(); i++)
            EXPECT_EQ(t.durations[i], t.pts[i + 1] - t.pts[i]) << c.text << " frame " << i;
    }
    /* past the file's data the assumed rate goes on, and says so once */
    Timecodes t = open_timecodes(ranges_v1("assume 25\n"));
    // The file names a rate but no ranges, so its data ends with frame 0.
    EXPECT_TRUE(contains(t.err, "timecode [info]: input timecode file missing data for frame 1 and later")) << t.err;
    // Searches again from behind the first hit; four frames were read, but the message may stand
    // there only once.
    EXPECT_EQ(t.err.find("missing data", t.err.find("missing data") + 1), std::string::npos);
}

MODULE_TEST(Timecodes, RangesAndTheFrameCount)
{
    /* two ranges and no TDecimate line: 201 timecodes */
    Timecodes t = open_timecodes(ranges_v1("assume 25\n0,99,29.97\n100,199,23.976\n"), "1/1000000", 25, 1, 202);
    ASSERT_TRUE(t.ok) << t.err;
    // One frame more than there are timecodes, so that frame 201 makes the wrapper go on by
    // itself.
    ASSERT_EQ(t.pts.size(), 202u);
    EXPECT_TRUE(contains(t.err, "missing data for frame 201 and later")) << t.err;
    /* each rate is taken as the nearest of a small denominator: 9980/333, 20020/835 */
    EXPECT_NEAR(t.pts[100], 100 * 1e6 * 333 / 9980, 2);
    // The second range lasts 100 * 835 / 20020 s, about 4170829 units of a microsecond. The
    // tolerance of 2 allows for rounding at both ends.
    EXPECT_NEAR(t.pts[200] - t.pts[100], 100 * 1e6 * 835 / 20020, 2);
    /* a TDecimate frame count below the ranges bounds every write */
    Timecodes d = open_timecodes(ranges_v1("# TDecimate Mode 3:  Last Frame = 2\nassume 25\n0,1000,50\n"), "1/100");
    ASSERT_TRUE(d.ok) << d.err;
    // The last frame 2 means three timecodes, although the range runs to 1000. At 50 fps they are
    // 0, 2 and 4 in units of 1/100 s; frame 3 follows at the assumed 25 fps, 4 units later.
    EXPECT_EQ(d.pts, (std::vector<int64_t>{0, 2, 4, 8}));
    EXPECT_TRUE(contains(d.err, "missing data for frame 3 and later")) << d.err;
}

MODULE_TEST(Timecodes, BadFilesAreRefused)
{
    // Each text breaks one rule: ranges must have an end not before their start, must rise without
    // overlap and need a positive finite rate. A frame count is the last frame plus one, so -1 is
    // reported as 0 and -7 as -6. Timestamps must rise strictly; 1e400 overflows a double and
    // 1e-320 is below its smallest normal value.
    struct Case {
        std::string text;
        const char *timebase;
        uint32_t fps_num;
        // A part of the expected error text. Where it is long enough to include a line or frame
        // number, the place of the error is checked too.
        const char *message;
    } cases[] = {
        {"# timecode format v3\n", NULL, 25, "unsupported timecode format"},
        {"timecodes\n", NULL, 25, "unsupported timecode format"},
        {ranges_v1("0,10,25\n"), NULL, 25, "tcfile parsing error: assumed fps not found"},
        {ranges_v1(""), NULL, 25, "tcfile parsing error: assumed fps not found"},
        {ranges_v1("assume 0\n"), NULL, 25, "invalid assumed fps 0.000000"},
        {ranges_v1("assume -3\n"), NULL, 25, "invalid assumed fps"},
        {ranges_v1("assume nan\n"), NULL, 25, "invalid assumed fps"},
        {ranges_v1("assume inf\n"), NULL, 25, "invalid assumed fps"},
        {ranges_v1("assume 25\nfoo\n"), NULL, 25, "invalid input tcfile\n"},
        {ranges_v1("assume 25\n10,5,30\n"), NULL, 25, "invalid input tcfile at line 3: 10,5,30"},
        {ranges_v1("assume 25\n10,20,30\n5,8,30\n"), NULL, 25, "invalid input tcfile at line 4"},
        {ranges_v1("assume 25\n0,5,30\n0,5,30\n"), NULL, 25, "invalid input tcfile at line 4"},
        {ranges_v1("assume 25\n-5,3,30\n"), NULL, 25, "invalid input tcfile at line 3"},
        {ranges_v1("assume 25\n0,5,0\n"), NULL, 25, "invalid input tcfile at line 3"},
        {ranges_v1("assume 25\n0,5,nan\n"), NULL, 25, "invalid input tcfile at line 3"},
        {ranges_v1("assume 25\n0,5,inf\n"), NULL, 25, "invalid input tcfile at line 3"},
        {ranges_v1("assume 25\n0,2000000000,30\n"), NULL, 25, "invalid input tcfile at line 3"},
        {ranges_v1("assume 25\n0,99999999999999999999,30\n"), NULL, 25, "invalid input tcfile\n"},
        {ranges_v1("# TDecimate Mode 3:  Last Frame = -1\nassume 25\n"), NULL, 25, "invalid frame count 0"},
        {ranges_v1("# TDecimate Mode 3:  Last Frame = -7\nassume 25\n"), NULL, 25, "invalid frame count -6"},
        {ranges_v1("# TDecimate Mode 3:  Last Frame = 2000000000\nassume 25\n"), NULL, 25, "invalid frame count"},
        {ranges_v1("assume 1e300\n"), NULL, 25, "tcfile fps correction failed."},
        {"# timecode format v2\n", NULL, 25, "input tcfile doesn't have any timecodes!"},
        {"# timecode format v2\n# only comments\n", NULL, 25, "input tcfile doesn't have any timecodes!"},
        {"# timecode format v2\nx\n", NULL, 25, "invalid input tcfile for frame 0"},
        {"# timecode format v2\n0\n40\n40\n", NULL, 25, "invalid input tcfile for frame 2"},
        {"# timecode format v2\n0\n40\n20\n", NULL, 25, "invalid input tcfile for frame 2"},
        {"# timecode format v2\n0\n1e400\n", NULL, 25, "invalid input tcfile for frame 1"},
        {"# timecode format v2\n0\n1e-320\n", NULL, 25, "invalid input tcfile for frame 1"},
        {"# timecode format v2\n0\n1e-306\n", NULL, 25, "tcfile fps correction failed."},
        {"# timecode format v2\n0\n1e300\n", NULL, 25, "timecode [error]: "},
        {"# timecode format v2\n0\n40\n", "1/1000000000", 25, ""},
        /* zero terms are refused before any arithmetic */
        {"# timecode format v2\n0\n40\n", "0", 25, "invalid timebase 0/0"},
        {"# timecode format v2\n0\n40\n", "1/0", 25, "invalid timebase 1/0"},
        {ranges_v1("assume 25\n"), NULL, 0, "or frame rate 0/1"},
        {"# timecode format v2\n0\n40\n", "4294967296", 25, "timebase you specified exceeds H.264 maximum"},
    };
    for (auto &c : cases) {
        // The rate's denominator keeps its default of 1, hence the 0/1 in the message for a zero
        // rate.
        Timecodes t = open_timecodes(c.text, c.timebase, c.fps_num);
        if (!*c.message) { /* a case that must open */
            EXPECT_TRUE(t.ok) << c.text << t.err;
            continue;
        }
        EXPECT_FALSE(t.ok) << c.text;
        EXPECT_TRUE(contains(t.err, c.message)) << c.text << "\n" << t.err;
    }
}

// Reading a timecode file and writing it out must lose nothing, so a second pass over the written
// file has to give the same text again.
PROGRAM_TEST(Timecodes, WrittenTimecodesReadBackTheSame)
{
    ScratchDir dir;
    write_file(dir / "clip.y4m", y4m_clip("420", 16, 16, 8, 6));
    // The gaps of 40 and 60 ms are both multiples of 20 ms. In the time base 1/50 the timestamps
    // are 0, 2, 5, 7, 10 and 12, so none is rounded.
    write_file(dir / "tc.txt", "# timecode format v2\n0\n40\n100\n140\n200\n240\n");
    // Both passes encode the same clip with the same options; just the timecode files differ.
    auto run = [&](const std::string &in, const std::string &out) {
        return zarn(today({"--preset", "ultrafast", "--tcfile-in", in, "--tcfile-out", out, "-o", dir / "out.264",
                           dir / "clip.y4m"}),
                    dir);
    };
    RunResult a = run(dir / "tc.txt", dir / "first.txt");
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_TRUE(contains(a.err, "timecode [info]: automatic timebase generation 1/50")) << a.err;
    RunResult b = run(dir / "first.txt", dir / "second.txt");
    ASSERT_EQ(b.status, 0) << b.err;
    std::string first = read_file(dir / "first.txt");
    // The values are those of tc.txt, now printed with six decimals.
    EXPECT_EQ(first, "# timecode format v2\n0.000000\n40.000000\n100.000000\n140.000000\n200.000000\n240.000000\n");
    EXPECT_EQ(read_file(dir / "second.txt"), first);
    bool ok;
    EXPECT_EQ(decoded::decode_file(dir / "out.264", &ok).size(), 6u);

    /* a pipe is no timecode file */
    RunResult p = shell("printf '# timecode format v2\\n0\\n' | \"$ZARN\"" + today_shell() +
                            " --preset ultrafast --tcfile-in /dev/stdin -o '" + dir / "out.264" + "' '" +
                            dir / "clip.y4m" + "'",
                        dir);
    EXPECT_NE(p.status, 0);
    EXPECT_TRUE(contains(p.err, "tcfile input incompatible with non-regular file")) << p.err;
}

/* ---- threaded input ---------------------------------------------------------------- */

namespace {

// A log of the calls that reach the wrapped input. They may come from the read-ahead thread, so
// the lock guards the two lists. frames and fail_at are read without it and must be changed only
// while no wrapper is open.
struct Recorder {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    std::vector<int> reads, releases;
    int frames = 10;
    // The frame whose read is to fail; -1 matches no frame.
    int fail_at = -1;
} rec;

int rec_read(cli_picture *pic, cli_handle, int frame)
{
    pthread_mutex_lock(&rec.lock);
    // Logged before the checks, so that failing reads appear in the list as well.
    rec.reads.push_back(frame);
    pthread_mutex_unlock(&rec.lock);
    if (frame >= rec.frames || frame == rec.fail_at)
        return -1;
    // The frame number is put into the first luma sample and the timestamp, so a test can tell
    // which frame it was given. A byte is enough for the ten frames here.
    pic->img.plane[0][0] = (uint8_t)frame;
    pic->i_pts = frame;
    return 0;
}

int rec_release(cli_picture *pic, cli_handle)
{
    pthread_mutex_lock(&rec.lock);
    // Takes the number from the picture itself, which shows which frame is given back and not
    // merely that a release took place.
    rec.releases.push_back(pic->img.plane[0][0]);
    pthread_mutex_unlock(&rec.lock);
    return 0;
}

const input_module recorder_input = {NULL, cli_pic_alloc, rec_read, rec_release, cli_pic_clean, stub_close};

// Sets up the threaded wrapper over the recorder. Each test calls close() itself, because it
// checks the log afterwards, when no read can still be under way.
struct Threaded {
    cli_handle h = nullptr;
    cli_picture pic{};
    explicit Threaded(int total)
    {
        // The log is cleared here but fail_at is not, so a test that wants a failure sets it
        // before constructing this. No lock is needed, since no reader has been started for this
        // object.
        rec.reads.clear();
        rec.releases.clear();
        cli_input = recorder_input;
        stream_info info{};
        info.i_csp = ZARN_CSP_I420;
        info.i_width = 16;
        info.i_height = 16;
        // The number of frames the wrapper is told of; zero stands for an unknown count.
        info.i_num_frames = total;
        info.b_thread_safe = 1;
        // The handle goes in as that of the recorder, here null, and comes back as the wrapper's
        // own. The wrapper is opened first and put into cli_input after that.
        EXPECT_EQ(thread_input.open_file(NULL, &h, &info, NULL), 0);
        cli_wrap_input(&thread_input);
        cli_input.alloc_picture(&pic, ZARN_CSP_I420, 16, 16);
    }
    int read(int n) { return cli_input.read_frame(&pic, h, n); }
    void close()
    {
        // The wrapper is closed before the picture is freed and before the test looks at the
        // lists, which it then reads without the lock.
        cli_input.close_file(h);
        cli_input.free_picture(&pic);
    }
};

} // namespace

MODULE_TEST(ThreadInput, ReadsAheadAndHandsOver)
{
    {
        Threaded t(10);
        for (int n = 0; n < 4; n++) {
            ASSERT_EQ(t.read(n), 0);
            EXPECT_EQ(t.pic.img.plane[0][0], n);
            EXPECT_EQ(t.pic.i_pts, n);
        }
        /* a jump gives the prefetched frame back and reads the wanted one directly */
        ASSERT_EQ(t.read(7), 0);
        EXPECT_EQ(t.pic.img.plane[0][0], 7);
        ASSERT_EQ(t.read(8), 0);
        ASSERT_EQ(t.read(9), 0); /* the last of a known total starts no read ahead */
        EXPECT_EQ(t.pic.img.plane[0][0], 9);
        t.close();
        // Frames 1 to 4 were read ahead by the requests for 0 to 3. The request for 7 finds 4
        // waiting, releases it and reads 7 itself; 8 and 9 are read ahead again, and no 10
        // follows.
        EXPECT_EQ(rec.reads, (std::vector<int>{0, 1, 2, 3, 4, 7, 8, 9}));
        EXPECT_EQ(rec.releases, (std::vector<int>{4}));
    }
    {
        /* a failed read ahead shows at the next read */
        rec.fail_at = 2;
        Threaded t(0);
        EXPECT_EQ(t.read(0), 0);
        // Frame 2 has been tried in the background by now or soon will be, but its failure must
        // not spoil frame 1, which was read well.
        EXPECT_EQ(t.read(1), 0);
        EXPECT_NE(t.read(2), 0);
        t.close();
        rec.fail_at = -1;
    }
}

/* The largest frame number (a seek may start there) has no next one to read
 * ahead: nothing past it is numbered, and the sum would overflow. */
MODULE_TEST(ThreadInput, TheLastFrameNumberStartsNoReadAhead)
{
    for (int total : {0, 10}) { /* an unknown and a known frame count */
        SCOPED_TRACE(total);
        Threaded t(total);
        // The recorder has ten frames and so refuses this number.
        EXPECT_NE(t.read(INT_MAX), 0); /* past the end of this input */
        t.close();
        // One single entry shows that no second read was started, whether or not the total was
        // known.
        EXPECT_EQ(rec.reads, (std::vector<int>{INT_MAX}));
    }
}

PROGRAM_TEST(ThreadInput, EncodesTheSameFrames)
{
    ScratchDir dir;
    write_file(dir / "clip.y4m", y4m_clip("420", 16, 16, 8, 5));
    RunResult r = zarn(today({"--preset", "ultrafast", "--qp", "0", "--thread-input", "-o", dir / "out.264",
                              dir / "clip.y4m"}),
                       dir);
    ASSERT_EQ(r.status, 0) << r.err;
    bool ok;
    auto pics = decoded::decode_file(dir / "out.264", &ok);
    ASSERT_EQ(pics.size(), 5u);
    // The wrapper hands pictures over between threads, so a repeated, missing or swapped frame
    // would show up in this comparison.
    for (int f = 0; f < 5; f++)
        EXPECT_EQ(decoded::difference(pics[f], 8, [&](int p, int x, int y) { return pattern_sample(f, p, x, y, 255); }),
                  "")
            << f;
}

/* ---- the new filters in chains ---------------------------------------------------- */

PROGRAM_TEST(FilterChains, NewFiltersWorkBesideTheOthers)
{
    ScratchDir dir;
    write_file(dir / "clip.y4m", y4m_clip("420", 32, 16, 8, 4));
    /* pad, a denoiser of no strength and a crop of the same borders leave the source */
    RunResult r = zarn(today({"--preset", "ultrafast", "--qp", "0", "--vf",
                              "pad:16,8,0,2/hqdn3d:0,0,0,0/select_every:1,0/crop:16,8,0,2", "-o", dir / "out.264",
                              dir / "clip.y4m"}),
                       dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // 16 columns on the left make 32 into 48, and 8 rows above with 2 below make 16 into 26. The
    // crop at the end of the chain takes the same borders off again.
    EXPECT_TRUE(contains(r.err, "pad [info]: expanding frame to 48x26, picture starting at (16,8)")) << r.err;
    bool ok;
    auto pics = decoded::decode_file(dir / "out.264", &ok);
    ASSERT_EQ(pics.size(), 4u);
    for (int f = 0; f < 4; f++)
        EXPECT_EQ(decoded::difference(pics[f], 8, [&](int p, int x, int y) { return pattern_sample(f, p, x, y, 255); }),
                  "")
            << f;

    /* double-rate deinterlacing, denoising and a resize: twice the frames, the new size */
    RunResult d = zarn(today({"--preset", "ultrafast", "--vf", "yadif:1/hqdn3d/resize:48,32/pad:0,0,16,0", "-o",
                              dir / "out.264", dir / "clip.y4m"}),
                       dir);
    ASSERT_EQ(d.status, 0) << d.err;
    pics = decoded::decode_file(dir / "out.264", &ok);
    EXPECT_TRUE(ok);
    // Double rate turns the 4 frames into 8. The resize gives 48x32 and the pad adds 16 columns on
    // the right, hence the 64x32 checked below.
    ASSERT_EQ(pics.size(), 8u);
    EXPECT_EQ(pics[0].w, 64);
    EXPECT_EQ(pics[0].h, 32);
}

PROGRAM_TEST(FilterChains, SelectEveryGivesAFileWhatItGivesAPipe)
{
    ScratchDir dir;
    write_file(dir / "clip.y4m", y4m_clip("420", 16, 16, 8, 11));
    // Runs a shell command and returns how many pictures it left in out.264, so the file and the
    // pipe are measured in the same way.
    auto frames = [&](const std::string &cmd) {
        RunResult r = shell(cmd, dir);
        EXPECT_EQ(r.status, 0) << r.err;
        bool ok;
        return decoded::decode_file(dir / "out.264", &ok).size();
    };
    std::string opts = today_shell() + " --preset ultrafast --vf select_every:2,0 -o '" + dir / "out.264" + "' ";
    // Of the frames 0 to 10 the even ones are kept: 0, 2, 4, 6, 8 and 10. The last group is
    // incomplete and still gives its frame.
    EXPECT_EQ(frames("\"$ZARN\"" + opts + "'" + dir / "clip.y4m" + "'"), 6u);
    // Standard input has no known length and no file name, so the demuxer is named, and the filter
    // has to find the end as it goes.
    EXPECT_EQ(frames("cat '" + dir / "clip.y4m" + "' | \"$ZARN\"" + opts + "--demuxer y4m -"), 6u);
}

/* A filter that hands out a frame again (the cache of select_every) or keeps
 * part of its picture from frame to frame (the border of pad) must get it back
 * as it gave it: a denoiser after it must not filter that picture in place.
 * Purely spatial denoising of the same source frame gives the same picture. */
PROGRAM_TEST(FilterChains, NoFilterChangesAFrameHandedOutAgain)
{
    ScratchDir dir;
    // Three frames with the same content, all taken from pattern frame 0. If anything of one
    // output picture leaked into the next, they would no longer be equal.
    std::string still = "YUV4MPEG2 W16 H16 F25:1 Ip A1:1 C420jpeg\n";
    for (int f = 0; f < 3; f++)
        still += "FRAME\n" + frame_bytes("420", 16, 16, 8, 0);
    write_file(dir / "still.y4m", still);
    write_file(dir / "clip.y4m", y4m_clip("420", 16, 16, 8, 4));
    struct Case {
        const char *vf, *clip;
        // select_every:2,0,0 gives the source frames 0, 0, 2, 2, so outputs 0 and 1 must match,
        // and 2 and 3. If the denoiser worked on the handed-out picture itself, the second copy
        // would be filtered twice.
        std::vector<std::pair<int, int>> same; /* output frames that must be equal */
    } cases[] = {
        {"select_every:2,0,0/hqdn3d:8,6,0,0", "clip.y4m", {{0, 1}, {2, 3}}},
        {"select_every:3,1,1,1/hqdn3d:8,6,0,0", "clip.y4m", {{0, 1}, {1, 2}}},
        {"pad:16,0,0,0/hqdn3d:8,6,0,0", "still.y4m", {{0, 1}, {1, 2}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.vf);
        RunResult r = zarn(today({"--preset", "ultrafast", "--qp", "0", "--vf", c.vf, "-o", dir / "out.264",
                                  dir / c.clip}),
                           dir);
        ASSERT_EQ(r.status, 0) << r.err;
        bool ok;
        auto pics = decoded::decode_file(dir / "out.264", &ok);
        ASSERT_TRUE(ok);
        for (auto [a, b] : c.same) {
            // b is the larger of each pair, so this check covers the index a as well.
            ASSERT_LT((size_t)b, pics.size());
            // The comparison is between two decoded pictures and not with the source, because the
            // denoiser has changed both.
            EXPECT_EQ(decoded::difference(pics[b], pics[b].depth, [&](int p, int x, int y) { return pics[a].at(p, x, y); }),
                      "")
                << "output frames " << a << " and " << b;
        }
    }
}

/* ---- which inputs the build has --------------------------------------------------------- */

MODULE_TEST(Modules, EveryBuildHasTheFileAndFrameServerInputs)
{
    // The lookup goes by name and opens nothing, so no AviSynth library is needed for this check.
    EXPECT_NE(find_input_module("avs"), nullptr);
    EXPECT_NE(find_input_module("raw"), nullptr);
    EXPECT_NE(find_input_module("y4m"), nullptr);
}

PROGRAM_TEST(Modules, VersionAndHelpAgree)
{
    ScratchDir dir;
    // Both texts are taken from standard output and must give the same answer as the harness has
    // for this build.
    std::string version = zarn({"--version"}, dir).out, help = zarn({"--help"}, dir).out;
    const char *lavf = program().lavf ? "yes" : "no";
    EXPECT_TRUE(contains(version, std::string("Libav input: ") + lavf)) << version;
    EXPECT_TRUE(contains(version, "AviSynth input: yes")) << version;
    EXPECT_TRUE(contains(help, std::string("when the Libav input is available (") + lavf + ")")) << help;
    EXPECT_TRUE(contains(help, "when the AviSynth input is available (yes)")) << help;
    // The options of these filters are looked for in the full help.
    RunResult f = zarn({"--fullhelp"}, dir);
    for (const char *name : {"hqdn3d:ls,cs,lt,ct", "yadif:[mode][,order]", "pad:[left][,top]"})
        EXPECT_TRUE(contains(f.out, name)) << name;
}
