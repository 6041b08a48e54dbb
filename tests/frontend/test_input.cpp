/*
 * Colour-space table, raw and YUV4MPEG2 inputs, qpfile reader.
 */
#include "harness.h"

extern "C++" {
#include "frontend/input/input.h"
}

using namespace harness;

// Sizes are in bytes and summed by plane: at 1920x1080 the I420 luma plane is 1920*1080 = 2073600,
// each chroma plane 960*540 = 518400, and the picture 2073600 + 2*518400 = 3110400. The 16-bit
// flag doubles this. A size of 0 is the answer for what has no size here: V210, a foreign colour
// space, or a plane index past the last one.
MODULE_TEST(ColourSpace, PlaneSizesAndStrides)
{
    EXPECT_EQ(cli_plane_size(ZARN_CSP_I420, 1920, 1080, 0), 2073600u);
    EXPECT_EQ(cli_plane_size(ZARN_CSP_I420, 1920, 1080, 1), 518400u);
    EXPECT_EQ(cli_picture_size(ZARN_CSP_I420, 1920, 1080), 3110400u);
    EXPECT_EQ(cli_picture_size(ZARN_CSP_I420 | ZARN_CSP_FLAG_16BIT, 1920, 1080), 6220800u);
    EXPECT_EQ(cli_picture_size(ZARN_CSP_V210, 64, 64), 0u);
    EXPECT_EQ(cli_picture_size(ZARN_CSP_I420 | CLI_CSP_FOREIGN, 64, 64), 0u);
    EXPECT_EQ(cli_plane_size(ZARN_CSP_I420, 64, 64, 3), 0u);

    cli_picture pic;
    // An odd width rounds down for chroma: 7/2 gives a stride of 3. The aligned allocator pads the
    // strides 7 and 3 to 32 each, so code that walks a picture must use the stride and not the
    // width.
    ASSERT_EQ(cli_pic_alloc(&pic, ZARN_CSP_I422, 7, 4), 0);
    EXPECT_EQ(pic.img.i_stride[0], 7);
    EXPECT_EQ(pic.img.i_stride[1], 3);
    EXPECT_EQ(pic.img.i_stride[2], 3);
    cli_pic_clean(&pic);
    ASSERT_EQ(cli_pic_alloc_aligned(&pic, ZARN_CSP_I422, 7, 4), 0);
    EXPECT_EQ(pic.img.i_stride[0], 32);
    EXPECT_EQ(pic.img.i_stride[1], 32);
    cli_pic_clean(&pic);
    // A packed format has one plane with 4 bytes to a pixel, so 100 pixels give a stride of 400,
    // and 800 with 16-bit components.
    ASSERT_EQ(cli_pic_alloc(&pic, ZARN_CSP_BGRA, 100, 2), 0);
    EXPECT_EQ(pic.img.i_plane, 1);
    EXPECT_EQ(pic.img.i_stride[0], 400);
    cli_pic_clean(&pic);
    ASSERT_EQ(cli_pic_alloc(&pic, ZARN_CSP_BGRA | ZARN_CSP_FLAG_16BIT, 100, 2), 0);
    EXPECT_EQ(pic.img.i_stride[0], 800);
    cli_pic_clean(&pic);
    // A foreign colour space still allocates with success but gets no planes; the picture is
    // cleaned like the others.
    ASSERT_EQ(cli_pic_alloc(&pic, 5 | CLI_CSP_FOREIGN, 100, 2), 0);
    EXPECT_EQ(pic.img.i_plane, 0);
    cli_pic_clean(&pic);
}

MODULE_TEST(ColourSpace, OddSizesReadNoMoreThanThePlanes)
{
    /* a 7x7 4:2:0 plane is 3x3: the read size must match what is allocated */
    EXPECT_EQ(cli_plane_size(ZARN_CSP_I420, 7, 7, 1), 9u);
    cli_picture pic;
    ASSERT_EQ(cli_pic_alloc(&pic, ZARN_CSP_I420, 7, 7), 0);
    // Stride 3 times 3 chroma rows is the same 9 bytes; rounding up in only one of the two
    // functions would make a read overrun the plane or leave bytes of the file behind.
    EXPECT_EQ((uint64_t)pic.img.i_stride[1] * 3, cli_plane_size(ZARN_CSP_I420, 7, 7, 1));
    cli_pic_clean(&pic);
}

MODULE_TEST(Helpers, ExtensionsListsAndIntegers)
{
    // The extension is what follows the last dot, with its case kept, and a name without a dot
    // comes back whole.
    EXPECT_STREQ(get_filename_extension("clip.MKV"), "MKV");
    EXPECT_STREQ(get_filename_extension("movie.avs.yuv"), "yuv");
    EXPECT_STREQ(get_filename_extension("noext"), "noext");
    const char *const list[] = {"auto", "raw", "mkv", NULL};
    const char *name = NULL;
    int index = -1;
    // The match ignores case, and the name handed back is the list's own spelling, so later code
    // can compare it exactly.
    EXPECT_EQ(find_name_in_list("MKV", list, &name), 0);
    EXPECT_STREQ(name, "mkv");
    EXPECT_EQ(find_index_in_list("Raw", list, &index), 0);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(find_index_in_list("mp4", list, &index), -1);
    // A failed lookup leaves the index as it was, here 1 from the "Raw" match, so callers have to
    // look at the return value.
    EXPECT_EQ(index, 1);
    int v = 0;
    // The whole string must be a number that fits an int: 2147483647 is the last value taken, one
    // more is refused instead of wrapping, and so is trailing text as in "12x".
    EXPECT_EQ(cli_parse_int("2147483647", &v, NULL), 0);
    EXPECT_EQ(v, INT_MAX);
    EXPECT_EQ(cli_parse_int("2147483648", &v, NULL), -1);
    EXPECT_EQ(cli_parse_int("-2147483649", &v, NULL), -1);
    EXPECT_EQ(cli_parse_int("12x", &v, NULL), -1);
    EXPECT_STREQ(cli_level_name(3), "debug");
    EXPECT_STREQ(cli_level_name(-1), "unknown");
    EXPECT_STREQ(cli_level_name(4), "unknown");
}

// The console level of -1 and the file level are set apart to show that the file is filtered by
// its own level: the info line from cli_log is dropped at warning level. Text from cli_printf is
// expected in the file even at debug level, with an info prefix.
MODULE_TEST(Logging, LogFileGetsLinesByItsOwnLevel)
{
    ScratchDir dir;
    std::string log = dir / "log.txt";
    char *saved_file = cli_log_file;
    int saved_level = cli_log_level, saved_file_level = cli_log_file_level;
    // The log settings are globals shared by the whole process, so they are saved above and put
    // back before the comparison. The path is a strdup copy because it is released with free
    // below, while the string `log` keeps the name for reading the file.
    cli_log_file = strdup(log.c_str());
    cli_log_level = -1;
    cli_log_file_level = ZARN_LOG_WARNING;
    cli_log("raw", ZARN_LOG_WARNING, "kept %d\n", 1);
    cli_log("raw", ZARN_LOG_INFO, "dropped\n");
    cli_printf(ZARN_LOG_DEBUG, "bare text\n");
    free(cli_log_file);
    cli_log_file = saved_file;
    cli_log_level = saved_level;
    cli_log_file_level = saved_file_level;
    EXPECT_EQ(read_file(log), "zarn [warning]: kept 1\nzarn [info]: bare text\n");
}

/* ---- input modules through their records ------------------------------------- */

struct Opened {
    const input_module *m = nullptr;
    cli_handle h = nullptr;
    stream_info info{};
    cli_picture pic{};
    bool ok = false;
    std::string err;
    ~Opened()
    {
        if (ok) {
            m->free_picture(&pic);
            m->close_file(h);
        }
    }
};

static input_options default_input_options()
{
    input_options opt{};
    opt.i_bit_depth = 8;
    opt.i_input_range = opt.i_output_range = -1;
    return opt;
}

// Opens the path with the given module and stores the outcome in `o`; a refusal is not a test
// failure here, so callers check `o.ok` and `o.err`. The options are a local copy whose address
// ends with this call.
static void open_input(Opened &o, const input_module *m, const std::string &path, input_options opt)
{
    o.m = m;
    // The frame rate is preset before opening; a stream header that has a rate replaces it, as
    // F30000:1001 does in the header test.
    o.info.i_fps_num = 25;
    o.info.i_fps_den = 1;
    // The test library allows one capture of standard error at a time, so each capture must be
    // ended before the function returns, on success and on failure alike.
    testing::internal::CaptureStderr();
    o.ok = m->open_file(path.c_str(), &o.h, &o.info, &opt) == 0;
    if (o.ok) {
        EXPECT_EQ(m->alloc_picture(&o.pic, o.info.i_csp, o.info.i_width, o.info.i_height), 0);
    }
    o.err = testing::internal::GetCapturedStderr();
}

// Reads frame n and returns the module's result, 0 for success. A nonzero result covers both an
// end of input and a broken stream; `cli_input_error` tells them apart, and it is cleared first so
// that its value afterwards belongs to this read alone.
static int read_frame(Opened &o, int n, std::string *err = nullptr)
{
    testing::internal::CaptureStderr();
    cli_input_error = 0;
    int r = o.m->read_frame(&o.pic, o.h, n);
    std::string e = testing::internal::GetCapturedStderr();
    if (err)
        *err = e;
    return r;
}

MODULE_TEST(RawInput, SizeFromNameOrOption)
{
    ScratchDir dir;
    // The digit in "take2_" must not be mistaken for a part of the size. A 64x48 4:2:0 frame takes
    // 64*48*3/2 = 4608 bytes, and the clip holds two of them.
    std::string a = dir / "take2_64x48.yuv";
    write_file(a, raw_clip("420", 64, 48, 8, 2));
    Opened o;
    open_input(o, &raw_input, a, default_input_options());
    ASSERT_TRUE(o.ok) << o.err;
    EXPECT_EQ(o.info.i_width, 64);
    EXPECT_EQ(o.info.i_height, 48);
    EXPECT_EQ(o.info.i_num_frames, 2);
    EXPECT_EQ(o.info.i_csp, ZARN_CSP_I420);

    /* only the file's own name counts, not its directories */
    ASSERT_EQ(mkdir((dir / "720x576").c_str(), 0700), 0);
    std::string b = dir / "720x576/clip.yuv";
    write_file(b, raw_clip("420", 64, 48, 8, 1));
    Opened none;
    open_input(none, &raw_input, b, default_input_options());
    EXPECT_FALSE(none.ok);
    EXPECT_TRUE(contains(none.err, "raw [error]: raw input requires a resolution.")) << none.err;
}

// Each row changes one thing from a usable setup. A zero width counts as no resolution, a negative
// or huge one as unsupported, and one that does not fit an int as invalid. Depths 7 and 17 lie
// just outside the accepted 8 to 16.
MODULE_TEST(RawInput, BadSizesColourSpacesAndDepths)
{
    ScratchDir dir;
    std::string f = dir / "clip.yuv";
    write_file(f, raw_clip("420", 16, 16, 8, 1));
    struct Case {
        const char *res, *csp;
        int depth;
        const char *message;
    } cases[] = {
        {"0x16", nullptr, 8, "raw input requires a resolution."},
        {"-16x16", nullptr, 8, "unsupported resolution -16x16"},
        {"100000x16", nullptr, 8, "unsupported resolution 100000x16"},
        {"99999999999x16", nullptr, 8, "invalid resolution `99999999999x16'"},
        {"16x16", "v210", 8, "unsupported colorspace `v210'"},
        {"16x16", "yuv", 8, "unsupported colorspace `yuv'"},
        {"16x16", nullptr, 7, "unsupported bit depth `7'"},
        {"16x16", nullptr, 17, "unsupported bit depth `17'"},
    };
    for (auto &c : cases) {
        input_options opt = default_input_options();
        opt.psz_resolution = (char *)c.res;
        opt.psz_colorspace = (char *)c.csp;
        opt.i_bit_depth = c.depth;
        Opened o;
        open_input(o, &raw_input, f, opt);
        EXPECT_FALSE(o.ok) << c.res;
        EXPECT_TRUE(contains(o.err, c.message)) << c.res << ": " << o.err;
    }
    input_options opt = default_input_options();
    // The option gives the size although the file name has none, and the colour space name is
    // matched without regard to case.
    opt.psz_resolution = (char *)"16x8";
    opt.psz_colorspace = (char *)"NV12";
    Opened o;
    open_input(o, &raw_input, f, opt);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.info.i_csp, ZARN_CSP_NV12);
}

MODULE_TEST(RawInput, DepthShiftAndTruncatedLastFrame)
{
    ScratchDir dir;
    std::string f = dir / "clip_8x4.yuv";
    /* 10-bit i444, 2.5 frames */
    std::string data = raw_clip("444", 8, 4, 10, 3);
    // An 8x4 4:4:4 frame at 10 bits is 8*4*3 samples of 2 bytes, 192 bytes. Cutting 96 from the
    // 576 of three frames leaves 480, which is 2.5 frames and must be counted as 2.
    data.resize(data.size() - 8 * 4 * 3);
    write_file(f, data);
    input_options opt = default_input_options();
    opt.i_bit_depth = 10;
    opt.psz_colorspace = (char *)"i444";
    Opened o;
    open_input(o, &raw_input, f, opt);
    ASSERT_TRUE(o.ok) << o.err;
    EXPECT_EQ(o.info.i_csp, ZARN_CSP_I444 | ZARN_CSP_FLAG_16BIT);
    EXPECT_EQ(o.info.i_num_frames, 2);
    ASSERT_EQ(read_frame(o, 1), 0);
    const uint16_t *s = (const uint16_t *)o.pic.img.plane[2];
    // Samples of fewer than 16 bits are scaled up to the full 16-bit range: 10-bit values move
    // left by 16 - 10 = 6. The index is row 3, column 5 of the third plane.
    EXPECT_EQ(s[3 * 8 + 5], pattern_sample(1, 2, 5, 3, 1023) << 6);
    std::string err;
    // The half frame ends the input with a warning; it does not set the error flag.
    EXPECT_NE(read_frame(o, 2, &err), 0);
    EXPECT_TRUE(contains(err, "raw [warning]: frame 2 is truncated")) << err;
    EXPECT_EQ(cli_input_error, 0);
}

MODULE_TEST(RawInput, SixteenBitsStayAsRead)
{
    ScratchDir dir;
    std::string f = dir / "clip_4x2.yuv";
    write_file(f, raw_clip("420", 4, 2, 16, 1));
    input_options opt = default_input_options();
    opt.i_bit_depth = 16;
    Opened o;
    open_input(o, &raw_input, f, opt);
    ASSERT_TRUE(o.ok);
    ASSERT_EQ(read_frame(o, 0), 0);
    // At 16 bits the shift is 0, so the sample in row 1, column 1 (index 1*4 + 1) comes back
    // unchanged.
    EXPECT_EQ(((uint16_t *)o.pic.img.plane[0])[5], pattern_sample(0, 0, 1, 1, 65535));
}

/* ---- YUV4MPEG2 ----------------------------------------------------------------- */

static void open_y4m(Opened &o, const std::string &data, ScratchDir &dir, input_options opt = default_input_options())
{
    std::string f = dir / "in.y4m";
    write_file(f, data);
    open_input(o, &y4m_input, f, opt);
}

// A header without a frame is enough to open. No colour tag means 8-bit 4:2:0, XYSCSS is used when
// C is absent, and C wins when both are present, as the last row shows. Depths above 8 add the
// 16-bit flag.
MODULE_TEST(Y4mInput, HeaderTags)
{
    ScratchDir dir;
    struct Case {
        const char *header;
        int csp;
        int depth;
    } cases[] = {
        {"YUV4MPEG2 W16 H8\n", ZARN_CSP_I420, 8},
        {"YUV4MPEG2 W16 H8 C420jpeg\n", ZARN_CSP_I420, 8},
        {"YUV4MPEG2 W16 H8 C420paldv\n", ZARN_CSP_I420, 8},
        {"YUV4MPEG2 W16 H8 C420mpeg2\n", ZARN_CSP_I420, 8},
        {"YUV4MPEG2 W16 H8 C422\n", ZARN_CSP_I422, 8},
        {"YUV4MPEG2 W16 H8 C444p10\n", ZARN_CSP_I444 | ZARN_CSP_FLAG_16BIT, 10},
        {"YUV4MPEG2 W16 H8 C420p16\n", ZARN_CSP_I420 | ZARN_CSP_FLAG_16BIT, 16},
        {"YUV4MPEG2 W16 H8 XYSCSS=422\n", ZARN_CSP_I422, 8},
        {"YUV4MPEG2 W16 H8 C444 XYSCSS=422\n", ZARN_CSP_I444, 8},
    };
    for (auto &c : cases) {
        Opened o;
        open_y4m(o, c.header, dir);
        ASSERT_TRUE(o.ok) << c.header << o.err;
        EXPECT_EQ(o.info.i_csp, c.csp) << c.header;
        EXPECT_EQ(o.info.i_width, 16);
        EXPECT_EQ(o.info.i_height, 8);
    }
    Opened o;
    open_y4m(o, "YUV4MPEG2 W16 H8 F30000:1001 It A4:3 C420\n", dir);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.info.i_fps_num, 30000u);
    EXPECT_EQ(o.info.i_fps_den, 1001u);
    EXPECT_EQ(o.info.i_sar_width, 4u);
    EXPECT_EQ(o.info.i_sar_height, 3u);
    EXPECT_TRUE(o.info.b_interlaced);
    EXPECT_TRUE(o.info.b_tff);
    Opened u;
    // The rate is reduced to lowest terms: 50:2 becomes 25:1.
    open_y4m(u, "YUV4MPEG2 W16 H8 F50:2 A0:0\n", dir);
    ASSERT_TRUE(u.ok) << u.err;
    EXPECT_EQ(u.info.i_fps_num, 25u);
    EXPECT_EQ(u.info.i_fps_den, 1u);
    EXPECT_EQ(u.info.i_sar_width, 0u); /* 0:0 means unknown */
}

// Missing, zero, negative and overflowing sizes must all be refused before any picture size is
// computed from them; 100000x100000 has two valid ints but is still too large. A rate or an aspect
// ratio needs both of its numbers, so "F25" and "A1" fail.
MODULE_TEST(Y4mInput, RefusedHeaders)
{
    ScratchDir dir;
    struct Case {
        std::string header;
        const char *message;
    } cases[] = {
        {"YUV4MPEG2 W16 H8 C444alpha\n", "colorspace unhandled"},
        {"YUV4MPEG2 W16 H8 Cmono\n", "colorspace unhandled"},
        {"YUV4MPEG2 W16 H8 C420p7\n", "unsupported bit depth `7'"},
        {"YUV4MPEG2 W16 H8 C420p17\n", "unsupported bit depth `17'"},
        {"YUV4MPEG2 H8\n", "missing or unsupported resolution 0x8"},
        {"YUV4MPEG2 W16\n", "missing or unsupported resolution 16x0"},
        {"YUV4MPEG2 W0 H8\n", "missing or unsupported resolution"},
        {"YUV4MPEG2 W-16 H8\n", "missing or unsupported resolution"},
        {"YUV4MPEG2 W99999999999 H8\n", "missing or unsupported resolution"},
        {"YUV4MPEG2 W100000 H100000\n", "missing or unsupported resolution 100000x100000"},
        {"YUV4MPEG2 W16 H8 Fx\n", "invalid frame rate"},
        {"YUV4MPEG2 W16 H8 F25\n", "invalid frame rate `25'"},
        {"YUV4MPEG2 W16 H8 A1\n", "invalid sample aspect ratio"},
        {"YUV4MPEG2 W16 H8 " + std::string(1100, 'X') + "\n", "stream header longer than 1024 bytes"},
        {"YUV4MPEG W16 H8\n", "no YUV4MPEG2 stream header"},
        {"", "no YUV4MPEG2 stream header"},
    };
    for (auto &c : cases) {
        Opened o;
        open_y4m(o, c.header, dir);
        EXPECT_FALSE(o.ok) << c.header;
        EXPECT_TRUE(contains(o.err, std::string("y4m [error]: ") + c.message)) << c.header << ": " << o.err;
    }
    /* 79 characters and the newline still fit */
    std::string h = "YUV4MPEG2 W16 H8 ";
    // The fixed part has 17 characters, so 62 are added to reach 79, and the newline makes 80. The
    // filler reads as an unknown X tag, which is ignored.
    h += std::string(79 - h.size(), 'X') + "\n";
    Opened o;
    open_y4m(o, h, dir);
    EXPECT_TRUE(o.ok) << o.err;
}

MODULE_TEST(Y4mInput, FramesSeekingAndDepth)
{
    ScratchDir dir;
    std::string data = "YUV4MPEG2 W8 H4 C420p10\n";
    for (int f = 0; f < 4; f++)
        data += "FRAME Ixx\n" + frame_bytes("420", 8, 4, 10, f);
    Opened o;
    open_y4m(o, data, dir);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.info.i_num_frames, 4);
    ASSERT_EQ(read_frame(o, 0), 0);
    ASSERT_EQ(read_frame(o, 3), 0); /* seeks with the frame size of the longer frame header */
    EXPECT_EQ(((uint16_t *)o.pic.img.plane[0])[9], pattern_sample(3, 0, 1, 1, 1023) << 6);
    EXPECT_NE(read_frame(o, 4), 0);
    EXPECT_EQ(cli_input_error, 0);
}

MODULE_TEST(Y4mInput, PipeSkipsFramesBeforeTheFirstWanted)
{
    ScratchDir dir;
    std::string data = y4m_clip("420", 8, 4, 8, 3);
    write_file(dir / "in.y4m", data);
    std::string fifo = dir / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe for reading waits until someone opens it for writing, so the writer has to be
    // another process that is started first.
    pid_t writer = fork();
    if (!writer) {
        FILE *f = fopen(fifo.c_str(), "wb");
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
        // _exit ends the child without running the exit handlers or flushing the stream buffers it
        // inherited from the test program.
        _exit(0);
    }
    Opened o;
    open_input(o, &y4m_input, fifo, default_input_options());
    ASSERT_TRUE(o.ok) << o.err;
    // A pipe has no known length, so the frame count is 0, and frames 0 and 1 have to be read and
    // thrown away to reach frame 2.
    EXPECT_EQ(o.info.i_num_frames, 0);
    ASSERT_EQ(read_frame(o, 2), 0);
    EXPECT_EQ(o.pic.img.plane[0][5], pattern_sample(2, 0, 5, 0, 255));
    EXPECT_NE(read_frame(o, 3), 0);
    waitpid(writer, nullptr, 0);
}

MODULE_TEST(Y4mInput, CorruptAndTruncatedFrames)
{
    ScratchDir dir;
    std::string good = y4m_clip("420", 8, 4, 8, 2);
    std::string header_end = "C420jpeg\n";
    size_t first_frame = good.find(header_end) + header_end.size();

    std::string bad_magic = good;
    // An 8x4 4:2:0 frame has 48 bytes of samples after the 6 of "FRAME\n", so this offset is the
    // start of the second frame's header. Frame 0 stays whole and must still be readable.
    bad_magic.replace(first_frame + 48 + 6, 5, "FRAMX");
    Opened o;
    open_y4m(o, bad_magic, dir);
    ASSERT_TRUE(o.ok);
    ASSERT_EQ(read_frame(o, 0), 0);
    std::string err;
    EXPECT_NE(read_frame(o, 1, &err), 0);
    EXPECT_TRUE(contains(err, "y4m [error]: bad header magic (4d415246 <=> FRAMX)")) << err;
    EXPECT_EQ(cli_input_error, 1);

    // The frame header runs to 95 characters before its newline. Opening still succeeds; the
    // refusal comes with the read, and as an error, because the stream is malformed and not merely
    // short.
    std::string long_header = good.substr(0, first_frame) + "FRAME" + std::string(90, ' ') + "\n";
    Opened l;
    open_y4m(l, long_header, dir);
    ASSERT_TRUE(l.ok);
    EXPECT_NE(read_frame(l, 0, &err), 0);
    EXPECT_TRUE(contains(err, "y4m [error]: bad frame header!")) << err;
    EXPECT_EQ(cli_input_error, 1);

    Opened t;
    // Ten bytes less leave 38 of the last frame's 48. Its header is intact, so this counts as a
    // truncated end with a warning, not as corruption.
    open_y4m(t, good.substr(0, good.size() - 10), dir);
    ASSERT_TRUE(t.ok);
    ASSERT_EQ(read_frame(t, 0), 0);
    EXPECT_NE(read_frame(t, 1, &err), 0);
    EXPECT_TRUE(contains(err, "y4m [warning]: frame 1 is truncated")) << err;
    EXPECT_EQ(cli_input_error, 0);

    /* a clean end after the last frame gives no message at all */
    Opened e;
    open_y4m(e, good, dir);
    ASSERT_EQ(read_frame(e, 0), 0);
    ASSERT_EQ(read_frame(e, 1), 0);
    EXPECT_NE(read_frame(e, 2, &err), 0);
    EXPECT_EQ(err, "");
}

// The parser returns the bare colour space and the depth apart, without the 16-bit flag. The "p"
// of "paldv" must not start a depth, and a depth too large for an int gives -1 with the colour
// space still recognised. ZARN_CSP_MAX stands for an unhandled name.
MODULE_TEST(Y4mInput, CspAndDepthParser)
{
    int depth;
    EXPECT_EQ(y4m_parse_csp_and_depth("420p10", &depth), ZARN_CSP_I420);
    EXPECT_EQ(depth, 10);
    EXPECT_EQ(y4m_parse_csp_and_depth("422jpeg", &depth), ZARN_CSP_I422);
    EXPECT_EQ(depth, 8);
    EXPECT_EQ(y4m_parse_csp_and_depth("444alpha", &depth), ZARN_CSP_MAX);
    EXPECT_EQ(y4m_parse_csp_and_depth("420paldv", &depth), ZARN_CSP_I420);
    EXPECT_EQ(depth, 8);
    EXPECT_EQ(y4m_parse_csp_and_depth("420p99999999999999", &depth), ZARN_CSP_I420);
    EXPECT_EQ(depth, -1);
}

/* ---- qpfile ------------------------------------------------------------------- */

static FILE *text_file(const std::string &s)
{
    FILE *f = tmpfile();
    fwrite(s.data(), 1, s.size(), f);
    rewind(f);
    return f;
}

MODULE_TEST(Qpfile, TypesAndQps)
{
    FILE *f = text_file("0 I 20\n2 P\n3 b 30\n5 K -1\n6 B\n7 i 0\n");
    zarn_picture pic;
    struct Expect {
        int frame, type, forced_qp;
    } expect[] = {
        {0, ZARN_FRAMETYPE_IDR, 21}, {1, ZARN_FRAMETYPE_AUTO, 0}, {2, ZARN_FRAMETYPE_P, 0},
        {3, ZARN_FRAMETYPE_B, 31},   {4, ZARN_FRAMETYPE_AUTO, 0}, {5, ZARN_FRAMETYPE_KEY, 0},
        {6, ZARN_FRAMETYPE_B_REF, 0}, {7, ZARN_FRAMETYPE_I, 1},   {8, ZARN_FRAMETYPE_AUTO, 0},
    };
    // One file serves all calls, in rising frame order. Frame 1 has no line, so the line for frame
    // 2 must still be there for the next call. The picture is cleared each time so that no earlier
    // result can pass for a new one.
    for (auto &e : expect) {
        memset(&pic, 0, sizeof(pic));
        ASSERT_EQ(parse_qpfile(f, &pic, e.frame), 0) << e.frame;
        EXPECT_EQ(pic.i_type, e.type) << e.frame;
        EXPECT_EQ(pic.i_forced_qp, e.forced_qp) << e.frame;
    }
    fclose(f);
}

MODULE_TEST(Qpfile, SkipsEarlierLinesAndRefusesBadOnes)
{
    zarn_picture pic;
    FILE *f = text_file("3 P\n10 I\n12 Q\n");
    memset(&pic, 0, sizeof(pic));
    EXPECT_EQ(parse_qpfile(f, &pic, 10), 0); /* the line for frame 3 is skipped */
    EXPECT_EQ(pic.i_type, ZARN_FRAMETYPE_IDR);
    EXPECT_EQ(parse_qpfile(f, &pic, 12), -1);
    fclose(f);

    // In turn: a QP above the range, one below the -1 that means none, a missing type, and a frame
    // number that is not a number. Each must also leave the type at automatic.
    const char *bad[] = {"0 I 100\n", "0 I -2\n", "0\n", "zero I\n"};
    for (const char *text : bad) {
        f = text_file(text);
        memset(&pic, 0, sizeof(pic));
        EXPECT_EQ(parse_qpfile(f, &pic, 0), -1) << text;
        EXPECT_EQ(pic.i_type, ZARN_FRAMETYPE_AUTO);
        fclose(f);
    }
    /* the highest QP of the linked build's depth, its library's default limit */
    zarn_param defaults;
    zarn_param_default(&defaults);
    const int qp_max = defaults.rc.i_qp_max;
    f = text_file("0 I " + std::to_string(qp_max) + "\n");
    EXPECT_EQ(parse_qpfile(f, &pic, 0), 0);
    // The limit itself is accepted and, like other QPs, stored one higher.
    EXPECT_EQ(pic.i_forced_qp, qp_max + 1);
    fclose(f);
}
