/*
 * End-to-end encodes through the program: every stream is decoded with
 * libavcodec and compared with the encoder's own reconstruction (--dump-yuv),
 * and at QP 0 (lossless) with the source itself. They run with the options the
 * encoder accepts today (harness.h).
 */
#include "harness.h"

#include "frontend/input/input.h"

#include <math.h>

#include <algorithm>

#include "tests/support/avc_decode.h"

extern "C" {
#include <libavutil/video_enc_params.h>
}

using namespace harness;

/* The library opens an encoder with --preset ultrafast and the harness's
 * options of today; when it cannot, every encode below would fail for that one
 * reason, so the tests stop at once and say why. */
static bool encoder_opens(std::string *why)
{
    // The result is kept across calls: -1 means not tried yet, 0 that the open failed, 1 that it
    // worked. A test program with many encode tests so opens the library once, and later tests get
    // the stored error text.
    static int state = -1;
    static std::string errors;
    if (state < 0) {
        zarn_param p;
        zarn_param_default_with_preset(&p, "ultrafast", NULL);
        p.i_width = 64;
        p.i_height = 64;
        p.i_csp |= zarn_build_bit_depth > 8 ? ZARN_CSP_FLAG_16BIT : 0; /* the linked library's samples */
        // The loop walks the list as pairs of option and value, and the + 2 drops the leading
        // dashes, because the library takes the bare name. A lone last entry without a value is
        // left out by the i + 1 bound.
        std::vector<std::string> opts = encoder_today_options();
        for (size_t i = 0; i + 1 < opts.size(); i += 2)
            if (zarn_param_set_by_name(&p, opts[i].c_str() + 2, opts[i + 1].c_str()))
                errors += "bad option " + opts[i] + " " + opts[i + 1] + "\n";
        // The library gives its reason for a refusal as log text on stderr, so the open runs
        // inside a capture. The capture has to be ended before another starts, since googletest
        // holds one stderr capture at a time.
        testing::internal::CaptureStderr();
        zarn_encoder *h = zarn_encoder_open(&p);
        errors += testing::internal::GetCapturedStderr();
        if (h)
            zarn_encoder_destroy(h);
        state = h != nullptr;
    }
    *why = errors;
    return state;
}

// ASSERT_TRUE returns from the function it is written in, so this has to be a macro used directly
// in a test body; inside a helper function it would leave only the helper. The do/while makes it
// one statement that takes a semicolon.
#define REQUIRE_ENCODER()                                                                                              \
    do {                                                                                                               \
        std::string why;                                                                                               \
        ASSERT_TRUE(encoder_opens(&why)) << "zarn_encoder_open fails with the test options:\n" << why;                 \
    } while (0)

// A decoded picture copied out of the decoder's frame. Samples are widened to unsigned, so 8-bit
// and deeper builds share one comparison, and rows are packed without padding: the row length in
// memory is plane_w(p).
struct Picture {
    int w = 0, h = 0;
    int log2_cw = 0, log2_ch = 0;
    int depth = 8;
    int key = 0;
    char type = '?';
    std::vector<std::vector<unsigned>> planes;
    // Stays empty when the decoder attaches no parameters to the frame, so a test should check its
    // size or compare it with a list that is not empty.
    std::vector<int> mb_qp; /* the QP of every macroblock, in raster order */
    // Negating before and after the shift rounds up instead of down: for w = 35 and log2_cw = 1,
    // -35 >> 1 is -18, so the chroma plane has 18 columns where a plain shift would give 17.
    int plane_w(int p) const { return p ? -((-w) >> log2_cw) : w; }
    int plane_h(int p) const { return p ? -((-h) >> log2_ch) : h; }
    unsigned at(int p, int x, int y) const { return planes[p][(size_t)y * plane_w(p) + x]; }
};

// Runs once for each frame that decode() receives. The samples are copied here because the frame
// belongs to the decoder. Exactly three planes are read, so the format must have two chroma planes
// (or G, B, R).
static bool take_picture(const AVFrame *frame, std::vector<Picture> &out)
{
    Picture pic;
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get((AVPixelFormat)frame->format);
    pic.w = frame->width;
    pic.h = frame->height;
    pic.log2_cw = d->log2_chroma_w;
    pic.log2_ch = d->log2_chroma_h;
    pic.depth = d->comp[0].depth;
    pic.key = frame->key_frame;
    pic.type = av_get_picture_type_char(frame->pict_type);
    // libavutil keeps samples of more than 8 bits in 16-bit words, so the sample size follows from
    // the depth of the first component.
    int bytes = pic.depth > 8 ? 2 : 1;
    for (int p = 0; p < 3; p++) {
        std::vector<unsigned> plane;
        for (int y = 0; y < pic.plane_h(p); y++)
            for (int x = 0; x < pic.plane_w(p); x++)
                plane.push_back(zarn_test::avc_sample(frame, bytes, p, x, y));
        pic.planes.push_back(plane);
    }
    // This side data is there because decode() asks for it when it opens the decoder. A block
    // stores its distance from the picture's QP, so a picture at 26 with a block delta of 2
    // records 28 here.
    if (AVFrameSideData *sd = av_frame_get_side_data(frame, AV_FRAME_DATA_VIDEO_ENC_PARAMS)) {
        AVVideoEncParams *par = (AVVideoEncParams *)sd->data;
        for (unsigned i = 0; i < par->nb_blocks; i++)
            pic.mb_qp.push_back(par->qp + av_video_enc_params_block(par, i)->delta_qp);
    }
    out.push_back(pic);
    return true;
}

/* Decodes an Annex B stream; *ok is false when the decoder reported an error. */
static std::vector<Picture> decode(const std::string &stream, bool *ok)
{
    std::vector<Picture> out;
    // The export flag is set through the callback on the context of the decoder being opened.
    // Without it the pictures decode the same but carry no macroblock QPs, and the QP checks
    // further down would find empty lists.
    AVCodecContext *ctx = zarn_test::avc_decoder_open([](AVCodecContext *c) {
        c->export_side_data |= AV_CODEC_EXPORT_DATA_VIDEO_ENC_PARAMS;
    });
    *ok = ctx != nullptr;
    // Without a decoder the caller gets *ok = false and no pictures, which the comparison with a
    // dump that is not empty reports as well.
    if (!ctx)
        return out;
    *ok = zarn_test::avc_decode_annexb(ctx, (const uint8_t *)stream.data(), stream.size(),
                                       [&](const AVFrame *frame) { return take_picture(frame, out); });
    avcodec_free_context(&ctx);
    return out;
}

/* The first difference between the decoded pictures and the reconstruction
 * file (the build's samples, planes one after the other), "" when they agree. */
static std::string dump_difference(const std::vector<Picture> &pics, const std::string &dump)
{
    // One position runs through the whole dump, over planes and frames, because the file has no
    // headers or padding. It must end exactly at the file size: stopping earlier means surplus
    // frames, needing more means missing ones.
    size_t pos = 0;
    const int bytes = program().bit_depth > 8 ? 2 : 1;
    const uint8_t *d = (const uint8_t *)dump.data();
    for (size_t f = 0; f < pics.size(); f++)
        for (int p = 0; p < 3; p++) {
            const auto &plane = pics[f].planes[p];
            // The whole plane is checked against the file size before its first sample is read, so
            // the inner loop can index without further tests. A 32x16 luma plane needs 512 bytes
            // in an 8-bit build and 1024 in a deeper one.
            if (pos + plane.size() * bytes > dump.size())
                return "the reconstruction ends before frame " + std::to_string(f);
            for (size_t i = 0; i < plane.size(); i++, pos += bytes) {
                // Two-byte samples are stored low byte first: the bytes 34 12 (hex) give 0x1234.
                unsigned v = bytes == 2 ? (unsigned)(d[pos] | d[pos + 1] << 8) : d[pos];
                if (plane[i] != v)
                    return "frame " + std::to_string(f) + " plane " + std::to_string(p) + " sample " +
                           std::to_string(i) + ": decoded " + std::to_string(plane[i]) + ", reconstructed " +
                           std::to_string(v);
            }
        }
    if (pos != dump.size())
        return "the reconstruction holds more frames than the stream";
    return "";
}

// Problems are reported with EXPECT, so the pictures reach the caller even after a failure.
// *pics_out is replaced, not extended, which lets a test pass the same vector for several runs.
static void expect_stream_equals_dump(const std::string &dir_stream, const std::string &dir_dump,
                                      std::vector<Picture> *pics_out = nullptr)
{
    bool ok;
    std::vector<Picture> pics = decode(read_file(dir_stream), &ok);
    EXPECT_TRUE(ok) << "libavcodec reported an error";
    EXPECT_EQ(dump_difference(pics, read_file(dir_dump)), "");
    if (pics_out)
        *pics_out = pics;
}

/* Encodes with args (input and -o added by the caller), decodes, compares. */
struct Encoded {
    RunResult run;
    std::vector<Picture> pics;
};

// The output names in dir are fixed, so a second encode in the same directory overwrites the
// stream and dump of the first. ASSERT cannot be used in a function that returns a value; a failed
// run therefore comes back with few or no pictures, and callers assert pics.size() before they
// index.
static Encoded encode(const std::vector<std::string> &args, ScratchDir &dir)
{
    Encoded e;
    std::vector<std::string> all{"--quiet", "--no-progress", "--dump-yuv", dir / "recon.yuv", "-o", dir / "out.264"};
    all.insert(all.end(), args.begin(), args.end());
    e.run = zarn(today(all), dir);
    EXPECT_EQ(e.run.status, 0) << e.run.err;
    expect_stream_equals_dump(dir / "out.264", dir / "recon.yuv", &e.pics);
    return e;
}

/* The source: sample (x, y) of coded plane p (Y, U, V, or G, B, R) of frame f,
 * in the source's own depth, for the byte layout of each raw colour space (the
 * clips store pattern_sample at each stored plane and stored position). */
static unsigned source_sample(int csp, int depth, int f, int p, int x, int y)
{
    int maxval = (1 << depth) - 1;
    switch (csp) {
    case ZARN_CSP_YV12:
    case ZARN_CSP_YV16:
    case ZARN_CSP_YV24:
        // These files store V before U, while the coded order is Y, U, V. So coded plane 1 is read
        // from stored plane 2 and coded plane 2 from stored plane 1; luma stays at 0.
        return pattern_sample(f, p ? 3 - p : 0, x, y, maxval);
    case ZARN_CSP_NV12:
    case ZARN_CSP_NV16:
        // U and V alternate in stored plane 1, U first. The U sample at x = 3 lies at 2 * 3 + 1 -
        // 1 = 6 and the V sample at 7.
        return p ? pattern_sample(f, 1, 2 * x + p - 1, y, maxval) : pattern_sample(f, 0, x, y, maxval);
    case ZARN_CSP_NV21:
        // The same interleaving with V first: at x = 3, U is found at 2 * 3 + 2 - 1 = 7 and V at
        // 6.
        return p ? pattern_sample(f, 1, 2 * x + 2 - p, y, maxval) : pattern_sample(f, 0, x, y, maxval);
    case ZARN_CSP_BGR:
    case ZARN_CSP_BGRA: {
        static const int channel[3] = {1, 0, 2}; /* G, B, R in a B G R (A) pixel */
        // A packed row holds 3 or 4 samples a pixel, the fourth being alpha, which is not coded.
        // Coded plane 2 (R) of pixel 2 in a BGRA row is sample 4 * 2 + 2 = 10.
        int step = csp == ZARN_CSP_BGR ? 3 : 4;
        return pattern_sample(f, 0, step * x + channel[p], y, maxval);
    }
    case ZARN_CSP_RGB: {
        static const int channel[3] = {1, 2, 0}; /* G, B, R in an R G B pixel */
        return pattern_sample(f, 0, 3 * x + channel[p], y, maxval);
    }
    default: /* planar Y, U, V */
        return pattern_sample(f, p, x, y, maxval);
    }
}

/* The first sample of a QP-0 (lossless) picture that is not what source(p, x, y)
 * of depth bits becomes in this build: the same value widened by a shift, or,
 * from a deeper source, the value scaled down, where the dither may move it by
 * one step. "" when every sample is right. */
static std::string source_difference(const Picture &pic, int depth,
                                     const std::function<unsigned(int, int, int)> &source)
{
    // The loops run over the decoded picture's own size, so a picture that is too small would pass
    // here. Tests that care about the size compare w and h separately.
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < pic.plane_h(p); y++)
            for (int x = 0; x < pic.plane_w(p); x++) {
                unsigned s = source(p, x, y), got = pic.at(p, x, y);
                bool right;
                // Widening is exact: an 8-bit 200 has to be 800 in a 10-bit build. At equal depths
                // the shift is 0 and the sample must be unchanged.
                if (depth <= program().bit_depth)
                    right = got == s << (program().bit_depth - depth);
                else {
                    // Kept as a fraction so that the tolerance is centred on the exact value. A
                    // 10-bit 510 scales to 127.5 in an 8-bit build, so 127 and 128 are both
                    // accepted and 126 is not.
                    double scaled = s / (double)(1 << (depth - program().bit_depth));
                    right = fabs(got - scaled) <= 1.0;
                }
                if (!right)
                    return "plane " + std::to_string(p) + " x " + std::to_string(x) + " y " + std::to_string(y) +
                           ": decoded " + std::to_string(got) + " from source sample " + std::to_string(s);
            }
    return "";
}

/* Raw frames of any colour space of the table, 8 or 16 bits a sample. */
static std::string raw_csp_clip(int csp, int w, int h, int depth, int frames)
{
    const cli_colorspace *cs = &cli_colorspace_table[csp];
    int maxval = (1 << depth) - 1;
    std::string s;
    for (int f = 0; f < frames; f++)
        for (int p = 0; p < cs->planes; p++) {
            // The table's factors give the stored row length in samples, not in pixels: a 32-pixel
            // BGR row holds 96. The file therefore has the real byte layout of the format, which
            // source_sample() later undoes.
            int rw = (int)(w * cs->width[p]), rh = (int)(h * cs->height[p]);
            for (int y = 0; y < rh; y++)
                for (int x = 0; x < rw; x++) {
                    unsigned v = pattern_sample(f, p, x, y, maxval);
                    // Low byte first, then the high byte when a sample takes two. A 10-bit sample
                    // fills the low bits of its 16-bit word.
                    s.push_back((char)(v & 255));
                    if (depth > 8)
                        s.push_back((char)(v >> 8));
                }
        }
    return s;
}

// Goes through the table by number and picks the expected chroma layout by comparing ranges of
// ZARN_CSP values. A format inserted in the middle of the enumeration changes those ranges, so the
// comparisons below have to be looked at along with source_sample().
PROGRAM_TEST(Encode, EveryColourSpaceOfTheRawInputAtEightAndTenBits)
{
    REQUIRE_ENCODER();
    for (int depth : {8, 10})
        for (int csp = ZARN_CSP_I420; csp < ZARN_CSP_MAX; csp++) {
            // A table entry without a name cannot be asked for with --input-csp, so it is passed
            // over.
            if (!cli_colorspace_table[csp].name)
                continue;
            ScratchDir dir;
            std::string name = cli_colorspace_table[csp].name;
            std::string what = name + " at " + std::to_string(depth) + " bits";
            write_file(dir / "clip.yuv", raw_csp_clip(csp, 32, 16, depth, 3));
            std::vector<std::string> args{"--qp",  "0",           "--preset", "ultrafast",     "--input-res",
                                          "32x16", "--input-csp", name,       "--input-depth", std::to_string(depth)};
            // Expected chroma shifts, starting with 4:2:0, halved both ways. 4:2:2 clears the
            // vertical shift; 4:4:4 and RGB clear both.
            int log2_cw = 1, log2_ch = 1;
            bool converted = false; /* resized to another chroma layout */
            if (program().all_chroma) {
                // Asking for an output of the same chroma layout keeps the samples unresampled,
                // which is what allows the exact comparison with the source. Packed RGB input is
                // coded as planes in the order G, B, R.
                if (csp >= ZARN_CSP_I422 && csp <= ZARN_CSP_NV16) {
                    args.insert(args.end(), {"--output-csp", "i422"});
                    log2_ch = 0;
                } else if (csp >= ZARN_CSP_I444) {
                    args.insert(args.end(), {"--output-csp", csp >= ZARN_CSP_BGR ? "rgb" : "i444"});
                    log2_cw = log2_ch = 0;
                }
            } else {
                if (csp == ZARN_CSP_NV16) {
                    /* no conversion from nv16 exists, and this build codes only 4:2:0 */
                    args.insert(args.end(), {"-o", dir / "out.264", dir / "clip.yuv"});
                    // The program is run directly because encode() expects status 0 and a readable
                    // stream, while this run has to be refused.
                    RunResult r = zarn(today(args), dir);
                    EXPECT_NE(r.status, 0) << what;
                    EXPECT_TRUE(contains(r.err, "input colorspace nv16 is not supported")) << what << "\n" << r.err;
                    continue;
                }
                // Formats after NV21 lose chroma resolution, or change from RGB, on the way to
                // 4:2:0. Their samples have no exact expectation here, so the size, the depth and
                // the match with the dump are what is checked.
                converted = csp > ZARN_CSP_NV21;
            }
            args.push_back(dir / "clip.yuv");
            Encoded e = encode(args, dir);
            // A fatal check, because the loop below indexes three pictures and encode() does not
            // stop the test when it fails.
            ASSERT_EQ(e.pics.size(), 3u) << what;
            for (int f = 0; f < 3; f++) {
                const Picture &pic = e.pics[f];
                EXPECT_EQ(pic.w, 32) << what;
                EXPECT_EQ(pic.h, 16) << what;
                EXPECT_EQ(pic.log2_cw, log2_cw) << what;
                EXPECT_EQ(pic.log2_ch, log2_ch) << what;
                EXPECT_EQ(pic.depth, program().bit_depth) << what;
                if (!converted)
                    EXPECT_EQ(
                        source_difference(pic, depth,
                                          [&](int p, int x, int y) { return source_sample(csp, depth, f, p, x, y); }),
                        "")
                        << what << " frame " << f;
            }
        }
}

PROGRAM_TEST(Encode, Y4mAtEightAndTenBits)
{
    REQUIRE_ENCODER();
    for (std::string chroma : {"420", "422", "444"})
        for (int depth : {8, 10}) {
            ScratchDir dir;
            std::string what = chroma + " at " + std::to_string(depth) + " bits";
            write_file(dir / "clip.y4m", y4m_clip(chroma, 32, 16, depth, 3));
            std::vector<std::string> args{"--qp", "0", "--preset", "ultrafast"};
            // The names fit together by construction: "i" + "422" is the value i422. Without this
            // option the comparison with the source below would not hold for 4:2:2 and 4:4:4
            // clips.
            if (program().all_chroma && chroma != "420")
                args.insert(args.end(), {"--output-csp", "i" + chroma});
            args.push_back(dir / "clip.y4m");
            Encoded e = encode(args, dir);
            ASSERT_EQ(e.pics.size(), 3u) << what;
            EXPECT_EQ(e.pics[0].depth, program().bit_depth) << what;
            // A build that codes just 4:2:0 resamples the chroma of the other clips, so for those
            // only the picture count, the depth and the match with the dump can be tested.
            if (program().all_chroma || chroma == "420")
                for (int f = 0; f < 3; f++)
                    EXPECT_EQ(source_difference(
                                  e.pics[f], depth,
                                  [&](int p, int x, int y) { return pattern_sample(f, p, x, y, (1 << depth) - 1); }),
                              "")
                        << what << " frame " << f;
        }
}

PROGRAM_TEST(Encode, OddSizes)
{
    REQUIRE_ENCODER();
    // Sizes that are not multiples of 16, each as odd as its chroma layout allows: 4:2:0 needs
    // both sides even, 4:2:2 an even width, 4:4:4 neither. 34x18 is coded in whole macroblocks as
    // 48x32, and the decoder must crop it back.
    struct Case {
        std::string chroma;
        int w, h;
    } cases[] = {{"420", 34, 18}, {"422", 34, 19}, {"444", 35, 19}};
    for (auto &c : cases) {
        if (!program().all_chroma && c.chroma != "420")
            continue;
        ScratchDir dir;
        write_file(dir / "clip.y4m", y4m_clip(c.chroma, c.w, c.h, 8, 2));
        std::vector<std::string> args{"--qp", "0", "--preset", "ultrafast"};
        if (c.chroma != "420")
            args.insert(args.end(), {"--output-csp", "i" + c.chroma});
        args.push_back(dir / "clip.y4m");
        Encoded e = encode(args, dir);
        ASSERT_EQ(e.pics.size(), 2u) << c.chroma;
        EXPECT_EQ(e.pics[1].w, c.w);
        EXPECT_EQ(e.pics[1].h, c.h);
        EXPECT_EQ(source_difference(e.pics[1], 8, [&](int p, int x, int y) { return pattern_sample(1, p, x, y, 255); }),
                  "")
            << c.chroma;
    }
    /* 4:2:0 has no odd width: the encoder says so */
    ScratchDir dir;
    write_file(dir / "clip.y4m", y4m_clip("420", 35, 18, 8, 1));
    RunResult r = zarn(today({"--preset", "ultrafast", "-o", dir / "out.264", dir / "clip.y4m"}), dir);
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "width not divisible by 2 (35x18)")) << r.err;
}

PROGRAM_TEST(Encode, CropResizeAndFlipChains)
{
    REQUIRE_ENCODER();
    // Builds the expectation for frame f when the picture starts at (x0, y0) of the source. Chroma
    // offsets are halved, so a luma start of (4, 2) is (2, 1) in U and V. The inner lambda
    // captures by value because it outlives this call.
    auto source = [](int f, int x0, int y0) {
        return [=](int p, int x, int y) {
            return pattern_sample(f, p, x + (p ? x0 / 2 : x0), y + (p ? y0 / 2 : y0), 255);
        };
    };
    {
        /* crop alone is lossless: the picture is the source's inner part */
        ScratchDir dir;
        write_file(dir / "clip.y4m", y4m_clip("420", 48, 32, 8, 2));
        // The crop values are left, top, right, bottom: 48 - 4 - 4 leaves 40 columns and 32 - 2 -
        // 6 leaves 24 lines.
        Encoded e = encode({"--qp", "0", "--preset", "ultrafast", "--vf", "crop:4,2,4,6", dir / "clip.y4m"}, dir);
        ASSERT_EQ(e.pics.size(), 2u);
        EXPECT_EQ(e.pics[1].w, 40);
        EXPECT_EQ(e.pics[1].h, 24);
        EXPECT_EQ(source_difference(e.pics[1], 8, source(1, 4, 2)), "");
    }
    {
        ScratchDir dir;
        write_file(dir / "clip.y4m", y4m_clip("420", 48, 32, 8, 3));
        Encoded e = encode(
            {"--preset", "ultrafast", "--vf", "crop:4,2,4,6/resize:24,16,method=bilinear", dir / "clip.y4m"}, dir);
        ASSERT_EQ(e.pics.size(), 3u);
        EXPECT_EQ(e.pics[0].w, 24);
        EXPECT_EQ(e.pics[0].h, 16);
        // The same clip is enlarged to a size that is not a multiple of 16. Scaled samples have no
        // simple expected value, so both resize runs check the size and rely on encode() for the
        // comparison with the reconstruction.
        Encoded up = encode({"--preset", "ultrafast", "--vf", "resize:width=70,height=38", dir / "clip.y4m"}, dir);
        ASSERT_EQ(up.pics.size(), 3u);
        EXPECT_EQ(up.pics[0].w, 70);
        EXPECT_EQ(up.pics[0].h, 38);
    }
    {
        /* vflip, alone and after a crop: the picture comes out upside down */
        ScratchDir dir;
        write_file(dir / "clip.y4m", y4m_clip("420", 32, 16, 8, 1));
        Encoded f = encode({"--qp", "0", "--preset", "ultrafast", "--vf", "vflip", dir / "clip.y4m"}, dir);
        ASSERT_EQ(f.pics.size(), 1u);
        // Output row 0 must be the last source row, which is 15 in luma and 7 in the half-height
        // chroma planes.
        EXPECT_EQ(source_difference(f.pics[0], 8,
                                    [](int p, int x, int y) { return pattern_sample(0, p, x, (p ? 7 : 15) - y, 255); }),
                  "");
        Encoded cf =
            encode({"--qp", "0", "--preset", "ultrafast", "--vf", "crop:2,2,0,4/vflip", dir / "clip.y4m"}, dir);
        ASSERT_EQ(cf.pics.size(), 1u);
        EXPECT_EQ(cf.pics[0].w, 30);
        EXPECT_EQ(cf.pics[0].h, 10);
        EXPECT_EQ(source_difference(cf.pics[0], 8,
                                    [](int p, int x, int y) {
                                        return p ? pattern_sample(0, p, x + 1, 5 - y, 255)
                                                 : pattern_sample(0, p, x + 2, 11 - y, 255);
                                    }),
                  "");
    }
}

static std::vector<int> distinct(const std::vector<int> &v)
{
    // Values are kept in order of first appearance. A picture with one QP throughout gives a list
    // of one element, and a picture without QP data gives an empty list, which cannot pass for a
    // match.
    std::vector<int> d;
    for (int x : v)
        if (std::find(d.begin(), d.end(), x) == d.end())
            d.push_back(x);
    return d;
}

PROGRAM_TEST(Encode, QpfileTypesAndQpsReachTheStream)
{
    REQUIRE_ENCODER();
    ScratchDir dir;
    write_file(dir / "clip.y4m", y4m_clip("420", 32, 32, 8, 8));
    /* at constant QP a forced QP stays within the range of the I, P and B QPs
     * (23..29 around 26) */
    write_file(dir / "qp.txt", "0 I\n1 b\n2 P 28\n3 P\n4 K\n5 i 24\n6 b\n7 P\n");
    Encoded e = encode({"--qp", "26", "--preset", "ultrafast", "--bframes", "1", "--keyint", "100", "--qpfile",
                        dir / "qp.txt", dir / "clip.y4m"},
                       dir);
    ASSERT_EQ(e.pics.size(), 8u);
    std::string types, keys;
    for (auto &p : e.pics) {
        types += p.type;
        keys += p.key ? 'k' : '-';
    }
    EXPECT_EQ(types, "IBPPIIBP");
    EXPECT_EQ(keys, "k---k---");
    // 32x32 is two by two macroblocks. The size is asserted so that the QPs compared below are
    // known to cover the whole picture.
    ASSERT_EQ(e.pics[2].mb_qp.size(), 4u);
    EXPECT_EQ(distinct(e.pics[2].mb_qp), std::vector<int>{28});
    EXPECT_EQ(distinct(e.pics[5].mb_qp), std::vector<int>{24});
    // Frame 3 names no QP, so it must return to the 26 of --qp and not keep the 28 forced on the
    // frame before it.
    EXPECT_EQ(distinct(e.pics[3].mb_qp), std::vector<int>{26});

    /* an unreadable line stops the qpfile with a message; the encode goes on */
    write_file(dir / "bad.txt", "0 I\n1 Q\n");
    Encoded b = encode({"--preset", "ultrafast", "--qpfile", dir / "bad.txt", dir / "clip.y4m"}, dir);
    EXPECT_EQ(b.pics.size(), 8u);
    // A second run with the same bad file, because encode() passes --quiet and this one has to
    // show the message.
    RunResult r =
        zarn(today({"--preset", "ultrafast", "--qpfile", dir / "bad.txt", "-o", dir / "b.264", dir / "clip.y4m"}), dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.err, "zarn [error]: can't parse qpfile for frame 1")) << r.err;
}

PROGRAM_TEST(Encode, SeekAndFrames)
{
    REQUIRE_ENCODER();
    ScratchDir dir;
    // The size is part of the file name on purpose: the encode below passes no --input-res, so the
    // program has to take 32x16 from the name.
    write_file(dir / "clip_32x16.yuv", raw_clip("420", 32, 16, 8, 6));
    auto frame = [](int f) { return [=](int p, int x, int y) { return pattern_sample(f, p, x, y, 255); }; };
    /* a regular file seeks */
    Encoded e =
        encode({"--qp", "0", "--preset", "ultrafast", "--seek", "2", "--frames", "3", dir / "clip_32x16.yuv"}, dir);
    ASSERT_EQ(e.pics.size(), 3u);
    // Output frame 0 is source frame 2, so --seek 2 with --frames 3 must give source frames 2, 3
    // and 4.
    for (int f = 0; f < 3; f++)
        EXPECT_EQ(source_difference(e.pics[f], 8, frame(f + 2)), "") << f;

    /* a pipe reads and drops the frames before the first one wanted */
    write_file(dir / "clip.y4m", y4m_clip("420", 32, 16, 8, 6));
    // Standard input has no file name to tell the format by, so the demuxer is named. Of six
    // frames three are dropped, and the output must start with source frame 3.
    RunResult r = shell("cat '" + (dir / "clip.y4m") + "' | \"$ZARN\"" + today_shell() +
                            " --quiet --qp 0 --preset ultrafast --demuxer y4m --seek 3 --dump-yuv '" + (dir / "p.yuv") +
                            "' -o '" + (dir / "p.264") + "' -",
                        dir);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Picture> pics;
    expect_stream_equals_dump(dir / "p.264", dir / "p.yuv", &pics);
    ASSERT_EQ(pics.size(), 3u);
    for (int f = 0; f < 3; f++)
        EXPECT_EQ(source_difference(pics[f], 8, frame(f + 3)), "") << f;
}

PROGRAM_TEST(Encode, PipesInAndOut)
{
    REQUIRE_ENCODER();
    ScratchDir dir;
    write_file(dir / "clip.y4m", y4m_clip("420", 32, 16, 8, 3));
    write_file(dir / "clip.yuv", raw_clip("420", 32, 16, 8, 4));
    // The Y4M clip carries its size in its header; raw video from a pipe has neither header nor
    // name, so it needs --input-res. The differing frame counts show that the input is read to its
    // own end.
    struct Case {
        std::string input, options;
        size_t frames;
    } cases[] = {{"clip.y4m", "--demuxer y4m", 3}, {"clip.yuv", "--input-res 32x16", 4}};
    for (auto &c : cases) {
        RunResult r = shell("cat '" + (dir / c.input) + "' | \"$ZARN\"" + today_shell() +
                                " --quiet --preset ultrafast " + c.options + " --dump-yuv '" + (dir / "recon.yuv") +
                                "' -o - - | cat > '" + (dir / "out.264") + "'",
                            dir);
        EXPECT_EQ(r.status, 0) << c.input << "\n" << r.err;
        std::vector<Picture> pics;
        expect_stream_equals_dump(dir / "out.264", dir / "recon.yuv", &pics);
        EXPECT_EQ(pics.size(), c.frames) << c.input;
    }
}

/* A later pass read through a pipe (so with no frame count) that gets more
 * frames than its first pass codes the rest at the constant QP it names, with
 * and without a buffer and weighted prediction, on one thread and on frame
 * threads, and the stream decodes to the reconstruction. */
PROGRAM_TEST(Encode, LaterPassPastItsFirstPassThroughAPipe)
{
    REQUIRE_ENCODER();
    ScratchDir dir;
    const std::string clip = dir / "clip.y4m", recon = dir / "recon.yuv", out = dir / "out.264";
    // The clip has 24 frames and the first pass sees 10 of them, so the second pass has 14 frames
    // for which the statistics hold nothing.
    write_file(clip, y4m_clip("420", 64, 64, 8, 24));
    const char *const cases[] = {
        "--threads 1 --weightp 0",
        "--threads 1 --weightp 2",
        "--threads 1 --weightp 0 --vbv-maxrate 300 --vbv-bufsize 300",
        "--threads 4 --weightp 1",
        "--threads 4 --weightp 2 --vbv-maxrate 300 --vbv-bufsize 300",
    };
    for (const char *c : cases) {
        SCOPED_TRACE(c);
        /* no adaptive quantisation: every macroblock at constant QP has it */
        const std::string rc = " --no-progress --bitrate 300 --aq-mode 0 --stats '" + (dir / "p.log") + "' " + c;
        // Both passes get the same rc text, and so the same statistics file and rate settings.
        // This one reads the clip as a file and stops after 10 frames.
        RunResult first = shell("\"$ZARN\"" + today_shell() + rc + " --quiet --frames 10 --pass 1 -o '" +
                                    (dir / "first.264") + "' '" + clip + "'",
                                dir);
        ASSERT_EQ(first.status, 0) << first.err;
        // Run without --quiet, since the message it prints is needed to learn the QP it falls back
        // to.
        RunResult second = shell("cat '" + clip + "' | \"$ZARN\"" + today_shell() + rc +
                                     " --demuxer y4m --pass 2 --dump-yuv '" + recon + "' -o '" + out + "' -",
                                 dir);
        EXPECT_EQ(second.status, 0) << second.err;
        const std::string named = "zarn [error]: continuing anyway, at constant QP=";
        const size_t at = second.err.find(named);
        ASSERT_NE(at, std::string::npos) << second.err;
        // atoi stops at the first character that is not a digit, so the number can be read from
        // the middle of the log. The assertion before it makes sure the text was found.
        const int qp = atoi(second.err.c_str() + at + named.size());
        std::vector<Picture> pics;
        expect_stream_equals_dump(out, recon, &pics);
        ASSERT_EQ(pics.size(), 24u);
        /* the last frames are coded after the switch */
        int checked = 0;
        for (size_t i = 18; i < pics.size(); i++)
            if (pics[i].type == 'P') {
                EXPECT_EQ(distinct(pics[i].mb_qp), std::vector<int>{qp}) << "picture " << i;
                checked++;
            }
        // Without this the loop could pass by finding no P picture at all among the last six.
        EXPECT_GT(checked, 0);
    }
}

PROGRAM_TEST(Encode, SigintFinishesTheStream)
{
    REQUIRE_ENCODER();
    ScratchDir dir;
    // The size of one dumped frame: 64 * 64 * 3 / 2 = 6144 bytes in an 8-bit build, twice that in
    // a deeper one. The signal is held back until the dump holds five of them.
    const int64_t frame_bytes = 64 * 64 * 3 / 2 * (program().bit_depth > 8 ? 2 : 1);
    std::string recon = dir / "recon.yuv";
    /* endless input; the signal comes once a few frames are through */
    RunResult r = run(with_program(today({"--preset", "ultrafast", "--no-progress", "--input-res", "64x64",
                                          "--dump-yuv", recon, "-o", dir / "out.264", "/dev/zero"})),
                      dir, "/dev/null", [&] { return file_size(recon) >= 5 * frame_bytes; });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "aborted at input frame")) << r.err;
    std::vector<Picture> pics;
    expect_stream_equals_dump(dir / "out.264", recon, &pics);
    EXPECT_GE(pics.size(), 5u);
    // The count in the log must match what was decoded. The newline at the end keeps a count of 5
    // from matching a line that says 57.
    EXPECT_TRUE(contains(r.err, "output frame " + std::to_string(pics.size()) + "\n")) << r.err;
}

PROGRAM_TEST(Encode, BadStreamsEndWithTheirStatus)
{
    REQUIRE_ENCODER();
    ScratchDir dir;
    std::string good = y4m_clip("420", 16, 16, 8, 3);
    // The first FRAME marker follows the stream header, so this is the header's length as well. A
    // frame is "FRAME" and a newline (6 bytes) plus 384 bytes of samples, 390 together.
    size_t frame = good.find("FRAME");
    size_t frame_size = 6 + 16 * 16 * 3 / 2;
    auto run_on = [&](const std::string &input) {
        return zarn(today({"--preset", "ultrafast", "--dump-yuv", dir / "recon.yuv", "-o", dir / "out.264", input}),
                    dir);
    };

    std::string corrupt = good;
    // Two frames further on lies the marker of the third frame, so two complete frames come before
    // the damage. They must still be coded and decodable although the run ends with an error
    // status.
    corrupt.replace(frame + 2 * frame_size, 5, "FRXME");
    write_file(dir / "corrupt.y4m", corrupt);
    RunResult c = run_on(dir / "corrupt.y4m");
    EXPECT_NE(c.status, 0);
    // The number in the message is the start of the marker read as a little-endian word: F R X M
    // is 46 52 58 4d.
    EXPECT_TRUE(contains(c.err, "y4m [error]: bad header magic (4d585246 <=> FRXME)")) << c.err;
    std::vector<Picture> pics;
    expect_stream_equals_dump(dir / "out.264", dir / "recon.yuv", &pics);
    EXPECT_EQ(pics.size(), 2u);

    /* a truncated last frame ends the input with a warning: a regular file at
     * open, a pipe when it reads the frame */
    write_file(dir / "short.y4m", good.substr(0, good.size() - 7));
    RunResult t = run_on(dir / "short.y4m");
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_TRUE(contains(t.err, "y4m [warning]: frame 2 is truncated (383 of 390 bytes): input ends here")) << t.err;
    expect_stream_equals_dump(dir / "out.264", dir / "recon.yuv", &pics);
    EXPECT_EQ(pics.size(), 2u);
    RunResult tp = shell("cat '" + (dir / "short.y4m") + "' | \"$ZARN\"" + today_shell() +
                             " --preset ultrafast --demuxer y4m --dump-yuv '" + (dir / "recon.yuv") + "' -o '" +
                             (dir / "out.264") + "' -",
                         dir);
    EXPECT_EQ(tp.status, 0) << tp.err;
    EXPECT_TRUE(contains(tp.err, "y4m [warning]: frame 2 is truncated (383 of 390 bytes): input ends here")) << tp.err;
    expect_stream_equals_dump(dir / "out.264", dir / "recon.yuv", &pics);
    EXPECT_EQ(pics.size(), 2u);
}

PROGRAM_TEST(Encode, WriteFailuresFailTheRun)
{
    REQUIRE_ENCODER();
    ScratchDir dir;
    // Thirty lossless 64x64 frames are more than the output buffer holds, so a write fails during
    // the encode. The single 16x16 frame fits in it, and its failure shows when the file is
    // closed. Both files carry their size in the name.
    write_file(dir / "clip_64x64.yuv", raw_csp_clip(ZARN_CSP_I420, 64, 64, 8, 30));
    write_file(dir / "clip_16x16.yuv", raw_csp_clip(ZARN_CSP_I420, 16, 16, 8, 1));
    /* a full disk while writing, and at the last flush of a stream small
     * enough to stay in the buffer until the output is closed */
    RunResult full =
        zarn(today({"--qp", "0", "--preset", "ultrafast", "-o", "/dev/full", dir / "clip_64x64.yuv"}), dir);
    EXPECT_NE(full.status, 0) << full.err;
    EXPECT_TRUE(contains(full.err, "zarn [error]: error writing frame to output file")) << full.err;
    RunResult at_close = zarn(today({"--preset", "ultrafast", "-o", "/dev/full", dir / "clip_16x16.yuv"}), dir);
    EXPECT_NE(at_close.status, 0) << at_close.err;
    EXPECT_TRUE(contains(at_close.err, "zarn [error]: error finishing the output file `/dev/full'")) << at_close.err;
    /* a reader that goes away */
    RunResult pipe =
        shell("( \"$ZARN\"" + today_shell() + " --qp 0 --preset ultrafast -o - '" + (dir / "clip_64x64.yuv") +
                  "'; echo $? > '" + (dir / "status") + "' ) | head -c 10 > /dev/null",
              dir);
    EXPECT_NE(read_file(dir / "status"), "0\n");
    // An empty file would also differ from "0\n". This shows that echo ran and that a status was
    // really recorded.
    EXPECT_NE(read_file(dir / "status"), "");
}
