/*
 * End-to-end encodes through the program: every stream is decoded with
 * libavcodec and compared with the encoder's own reconstruction (--dump-yuv).
 * They run with the options the encoder accepts today (harness.h).
 */
#include "harness.h"

#include "input/input.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

using namespace harness;

/* The library opens an encoder with --preset ultrafast and the harness's
 * options of today; when it cannot, every encode below would fail for that one
 * reason, so the tests stop at once and say why. */
static bool encoder_opens(std::string *why)
{
    static int state = -1;
    static std::string errors;
    if (state < 0) {
        zarn_param p;
        zarn_param_default_with_preset(&p, "ultrafast", NULL);
        p.i_width = 64;
        p.i_height = 64;
        p.i_fps_num = 25;
        p.i_fps_den = 1;
        std::vector<std::string> opts = encoder_today_options();
        for (size_t i = 0; i + 1 < opts.size(); i += 2)
            if (zarn_param_set_by_name(&p, opts[i].c_str() + 2, opts[i + 1].c_str()))
                errors += "bad option " + opts[i] + " " + opts[i + 1] + "\n";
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

#define REQUIRE_ENCODER()                                                                                    \
    do {                                                                                                     \
        std::string why;                                                                                     \
        ASSERT_TRUE(encoder_opens(&why)) << "zarn_encoder_open fails with the test options:\n" << why;       \
    } while (0)

struct Picture {
    int w = 0, h = 0;
    int log2_cw = 0, log2_ch = 0;
    int depth = 8;
    int key = 0;
    char type = '?';
    std::vector<std::vector<unsigned>> planes;
    int planes_w(int p) const { return p ? -((-w) >> log2_cw) : w; }
    int planes_h(int p) const { return p ? -((-h) >> log2_ch) : h; }
};

static void receive(AVCodecContext *ctx, AVFrame *frame, std::vector<Picture> &out)
{
    while (avcodec_receive_frame(ctx, frame) == 0) {
        Picture pic;
        const AVPixFmtDescriptor *d = av_pix_fmt_desc_get((AVPixelFormat)frame->format);
        pic.w = frame->width;
        pic.h = frame->height;
        pic.log2_cw = d->log2_chroma_w;
        pic.log2_ch = d->log2_chroma_h;
        pic.depth = d->comp[0].depth;
        pic.key = frame->key_frame;
        pic.type = av_get_picture_type_char(frame->pict_type);
        int bytes = pic.depth > 8 ? 2 : 1;
        for (int p = 0; p < 3; p++) {
            std::vector<unsigned> plane;
            for (int y = 0; y < pic.planes_h(p); y++) {
                const uint8_t *row = frame->data[p] + (ptrdiff_t)y * frame->linesize[p];
                for (int x = 0; x < pic.planes_w(p); x++)
                    plane.push_back(bytes == 2 ? ((const uint16_t *)row)[x] : row[x]);
            }
            pic.planes.push_back(plane);
        }
        out.push_back(pic);
    }
}

/* Decodes an Annex B stream; *ok is false when the decoder reported an error. */
static std::vector<Picture> decode(const std::string &stream, bool *ok)
{
    std::vector<Picture> out;
    *ok = true;
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecParserContext *parser = av_parser_init(AV_CODEC_ID_H264);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    ctx->err_recognition = AV_EF_EXPLODE;
    avcodec_open2(ctx, codec, nullptr);
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    const uint8_t *p = (const uint8_t *)stream.data();
    size_t left = stream.size();
    for (;;) {
        /* the parser holds the last frame until a call with no data flushes it */
        bool flushing = !left;
        int n = av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, flushing ? nullptr : p, (int)left,
                                 AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        p += n;
        left -= n;
        if (pkt->size) {
            if (avcodec_send_packet(ctx, pkt) < 0)
                *ok = false;
            receive(ctx, frame, out);
        } else if (flushing)
            break;
    }
    avcodec_send_packet(ctx, nullptr);
    receive(ctx, frame, out);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    av_parser_close(parser);
    return out;
}

/* Compares each decoded picture with the reconstruction file, frame by frame. */
static void expect_equal_to_dump(const std::vector<Picture> &pics, const std::string &dump, size_t max_frames = 0)
{
    size_t pos = 0;
    int bytes = ZARN_SIZEOF_PIXEL;
    size_t n = max_frames ? std::min(max_frames, pics.size()) : pics.size();
    for (size_t f = 0; f < n; f++) {
        const Picture &pic = pics[f];
        for (int p = 0; p < 3; p++) {
            const auto &plane = pic.planes[p];
            ASSERT_LE(pos + plane.size() * bytes, dump.size()) << "reconstruction ends before frame " << f;
            for (size_t i = 0; i < plane.size(); i++) {
                const uint8_t *s = (const uint8_t *)dump.data() + pos + i * bytes;
                unsigned v = bytes == 2 ? (unsigned)(s[0] | s[1] << 8) : s[0];
                ASSERT_EQ(plane[i], v) << "frame " << f << " plane " << p << " sample " << i;
            }
            pos += plane.size() * bytes;
        }
    }
    if (!max_frames) {
        EXPECT_EQ(pos, dump.size()) << "the reconstruction holds more frames than the stream";
    }
}

/* Encodes with args (input and -o added by the caller), decodes, compares. */
struct Encoded {
    RunResult run;
    std::vector<Picture> pics;
    bool decoded_ok = false;
};

static Encoded encode(const std::vector<std::string> &args, ScratchDir &dir, bool compare = true)
{
    Encoded e;
    std::vector<std::string> all{"--quiet", "--no-progress", "--dump-yuv", dir / "recon.yuv", "-o", dir / "out.264"};
    all.insert(all.end(), args.begin(), args.end());
    e.run = zarn(today(all), dir);
    EXPECT_EQ(e.run.status, 0) << e.run.err;
    e.pics = decode(read_file(dir / "out.264"), &e.decoded_ok);
    EXPECT_TRUE(e.decoded_ok);
    if (compare)
        expect_equal_to_dump(e.pics, read_file(dir / "recon.yuv"));
    return e;
}

/* Raw frames of any colour space of the table, 8 or 16 bits. */
static std::string raw_csp_clip(int csp, int w, int h, int depth, int frames)
{
    const cli_colorspace *cs = &cli_colorspace_table[csp];
    int maxval = (1 << depth) - 1;
    std::string s;
    for (int f = 0; f < frames; f++)
        for (int p = 0; p < cs->planes; p++) {
            int rw = (int)(w * cs->width[p]), rh = (int)(h * cs->height[p]);
            for (int y = 0; y < rh; y++)
                for (int x = 0; x < rw; x++) {
                    unsigned v = pattern_sample(f, p, x, y, maxval);
                    s.push_back((char)(v & 255));
                    if (depth > 8)
                        s.push_back((char)(v >> 8));
                }
        }
    return s;
}

TEST(Encode, EveryColourSpaceOfTheRawInput)
{
    REQUIRE_ENCODER();
    for (int csp = ZARN_CSP_I420; csp < ZARN_CSP_MAX; csp++) {
        if (!cli_colorspace_table[csp].name)
            continue;
        ScratchDir dir;
        std::string name = cli_colorspace_table[csp].name;
        write_file(dir / "clip.yuv", raw_csp_clip(csp, 32, 16, 8, 3));
        std::vector<std::string> args{"--preset", "ultrafast", "--input-res", "32x16", "--input-csp", name};
        int log2_cw = 1, log2_ch = 1;
#if ZARN_CHROMA_ALL
        if (csp >= ZARN_CSP_I422 && csp <= ZARN_CSP_NV16) {
            args.insert(args.end(), {"--output-csp", "i422"});
            log2_ch = 0;
        } else if (csp >= ZARN_CSP_I444) {
            args.insert(args.end(), {"--output-csp", csp >= ZARN_CSP_BGR ? "rgb" : "i444"});
            log2_cw = log2_ch = 0;
        }
#else
        if (csp == ZARN_CSP_NV16) {
            /* no conversion from nv16 exists, and this build codes only 4:2:0 */
            args.insert(args.end(), {"-o", dir / "out.264", dir / "clip.yuv"});
            RunResult r = zarn(args, dir);
            EXPECT_NE(r.status, 0);
            EXPECT_TRUE(contains(r.err, "input colorspace nv16 is not supported")) << r.err;
            continue;
        }
#endif
        args.push_back(dir / "clip.yuv");
        Encoded e = encode(args, dir);
        ASSERT_EQ(e.pics.size(), 3u) << name;
        EXPECT_EQ(e.pics[0].w, 32) << name;
        EXPECT_EQ(e.pics[0].h, 16) << name;
        EXPECT_EQ(e.pics[0].log2_cw, log2_cw) << name;
        EXPECT_EQ(e.pics[0].log2_ch, log2_ch) << name;
        EXPECT_EQ(e.pics[0].depth, ZARN_BIT_DEPTH) << name;
    }
}

TEST(Encode, Y4mAtEightAndTenBitsLosslessWhereItCanBe)
{
    REQUIRE_ENCODER();
    for (std::string chroma : {"420", "422", "444"}) {
        for (int depth : {8, 10}) {
            ScratchDir dir;
            write_file(dir / "clip.y4m", y4m_clip(chroma, 32, 16, depth, 3));
            std::vector<std::string> args{"--qp", "0", "--preset", "ultrafast"};
#if ZARN_CHROMA_ALL
            if (chroma != "420")
                args.insert(args.end(), {"--output-csp", "i" + chroma});
#endif
            args.push_back(dir / "clip.y4m");
            Encoded e = encode(args, dir);
            ASSERT_EQ(e.pics.size(), 3u) << chroma << " " << depth;
            bool same_layout = ZARN_CHROMA_ALL || chroma == "420";
            if (depth == 8 && same_layout) {
                /* lossless: the source itself, widened to the build's depth */
                auto planes = planes_of(chroma, 32, 16);
                for (int f = 0; f < 3; f++)
                    for (int p = 0; p < 3; p++)
                        for (int y = 0; y < planes[p].h; y++)
                            for (int x = 0; x < planes[p].w; x++)
                                ASSERT_EQ(e.pics[f].planes[p][y * planes[p].w + x],
                                          pattern_sample(f, p, x, y, 255) << (ZARN_BIT_DEPTH - 8))
                                    << chroma << " frame " << f << " plane " << p;
            }
        }
    }
}

TEST(Encode, OddSizes)
{
    REQUIRE_ENCODER();
    {
        ScratchDir dir;
        write_file(dir / "clip.y4m", y4m_clip("420", 34, 18, 8, 2));
        Encoded e = encode({"--preset", "ultrafast", dir / "clip.y4m"}, dir);
        ASSERT_EQ(e.pics.size(), 2u);
        EXPECT_EQ(e.pics[0].w, 34);
        EXPECT_EQ(e.pics[0].h, 18);
    }
#if ZARN_CHROMA_ALL
    ScratchDir dir;
    write_file(dir / "clip.y4m", y4m_clip("444", 35, 19, 8, 2));
    Encoded e = encode({"--preset", "ultrafast", "--output-csp", "i444", dir / "clip.y4m"}, dir);
    ASSERT_EQ(e.pics.size(), 2u);
    EXPECT_EQ(e.pics[0].w, 35);
    EXPECT_EQ(e.pics[0].h, 19);
#endif
}

TEST(Encode, CropResizeAndFlipChains)
{
    REQUIRE_ENCODER();
    ScratchDir dir;
    write_file(dir / "clip.y4m", y4m_clip("420", 48, 32, 8, 3));
    Encoded e = encode({"--preset", "ultrafast", "--vf", "crop:4,2,4,6/resize:24,16,method=bilinear",
                        dir / "clip.y4m"},
                       dir);
    ASSERT_EQ(e.pics.size(), 3u);
    EXPECT_EQ(e.pics[0].w, 24);
    EXPECT_EQ(e.pics[0].h, 16);

    /* vflip alone: the picture comes out upside down */
    ScratchDir flip;
    write_file(flip / "clip.y4m", y4m_clip("420", 32, 16, 8, 1));
    Encoded f = encode({"--qp", "0", "--preset", "ultrafast", "--vf", "vflip", flip / "clip.y4m"}, flip);
    ASSERT_EQ(f.pics.size(), 1u);
    for (int y = 0; y < 16; y++)
        EXPECT_EQ(f.pics[0].planes[0][y * 32 + 5], pattern_sample(0, 0, 5, 15 - y, 255) << (ZARN_BIT_DEPTH - 8));
}

TEST(Encode, QpfileTypesReachTheStream)
{
    REQUIRE_ENCODER();
    ScratchDir dir;
    write_file(dir / "clip.y4m", y4m_clip("420", 32, 32, 8, 6));
    write_file(dir / "qp.txt", "0 I\n2 i 30\n4 I\n");
    Encoded e = encode({"--preset", "ultrafast", "--bframes", "0", "--keyint", "100", "--qpfile", dir / "qp.txt",
                        dir / "clip.y4m"},
                       dir);
    ASSERT_EQ(e.pics.size(), 6u);
    std::string types;
    for (auto &p : e.pics)
        types += p.type;
    EXPECT_EQ(types, "IPIPIP");
    EXPECT_TRUE(e.pics[0].key);
    EXPECT_FALSE(e.pics[2].key);
    EXPECT_TRUE(e.pics[4].key);
}

TEST(Encode, SeekAndFrames)
{
    REQUIRE_ENCODER();
    ScratchDir dir;
    write_file(dir / "clip_32x16.yuv", raw_clip("420", 32, 16, 8, 6));
    Encoded e = encode({"--qp", "0", "--preset", "ultrafast", "--seek", "2", "--frames", "3", dir / "clip_32x16.yuv"}, dir);
    ASSERT_EQ(e.pics.size(), 3u);
    for (int f = 0; f < 3; f++)
        EXPECT_EQ(e.pics[f].planes[0][17], pattern_sample(f + 2, 0, 17, 0, 255) << (ZARN_BIT_DEPTH - 8)) << f;
}

TEST(Encode, PipesInAndOut)
{
    REQUIRE_ENCODER();
    ScratchDir dir;
    write_file(dir / "clip.y4m", y4m_clip("420", 32, 16, 8, 3));
    RunResult r = shell("cat '" + (dir / "clip.y4m") + "' | \"$ZARN\"" + today_shell() + " --quiet --preset ultrafast --demuxer y4m --dump-yuv '" +
                            (dir / "recon.yuv") + "' -o - - | cat > '" + (dir / "out.264") + "'",
                        dir);
    EXPECT_EQ(r.status, 0) << r.err;
    bool ok;
    auto pics = decode(read_file(dir / "out.264"), &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(pics.size(), 3u);
    expect_equal_to_dump(pics, read_file(dir / "recon.yuv"));
}

TEST(Encode, SigintFinishesTheStream)
{
    REQUIRE_ENCODER();
    ScratchDir dir;
    RunResult r = run(with_program(today({"--preset", "ultrafast", "--no-progress", "--input-res", "64x64", "--dump-yuv",
                       dir / "recon.yuv", "-o", dir / "out.264", "/dev/zero"})),
                      dir, "/dev/null", 1500);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "aborted at input frame")) << r.err;
    bool ok;
    auto pics = decode(read_file(dir / "out.264"), &ok);
    EXPECT_TRUE(ok);
    ASSERT_GE(pics.size(), 1u);
    expect_equal_to_dump(pics, read_file(dir / "recon.yuv"), pics.size());
}

TEST(Encode, BadStreamsEndWithTheirStatus)
{
    REQUIRE_ENCODER();
    ScratchDir dir;
    std::string good = y4m_clip("420", 16, 16, 8, 3);
    size_t frame = good.find("FRAME");
    size_t frame_size = 6 + 16 * 16 * 3 / 2;

    std::string corrupt = good;
    corrupt.replace(frame + 2 * frame_size, 5, "FRXME");
    write_file(dir / "corrupt.y4m", corrupt);
    RunResult c = zarn(today({"--preset", "ultrafast", "-o", dir / "c.264", dir / "corrupt.y4m"}), dir);
    EXPECT_NE(c.status, 0);
    EXPECT_TRUE(contains(c.err, "y4m [error]: bad header magic")) << c.err;
    bool ok;
    EXPECT_EQ(decode(read_file(dir / "c.264"), &ok).size(), 2u);

    write_file(dir / "short.y4m", good.substr(0, good.size() - 7));
    RunResult t = zarn(today({"--preset", "ultrafast", "-o", dir / "t.264", dir / "short.y4m"}), dir);
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_TRUE(contains(t.err, "y4m [warning]: frame 2 is truncated")) << t.err;
    EXPECT_EQ(decode(read_file(dir / "t.264"), &ok).size(), 2u);
}

TEST(Encode, WriteFailuresFailTheRun)
{
    REQUIRE_ENCODER();
    ScratchDir dir;
    write_file(dir / "clip_64x64.yuv", raw_csp_clip(ZARN_CSP_I420, 64, 64, 8, 30));
    RunResult full = zarn(today({"--qp", "0", "--preset", "ultrafast", "-o", "/dev/full", dir / "clip_64x64.yuv"}), dir);
    EXPECT_NE(full.status, 0) << full.err;
    RunResult pipe = shell("( \"$ZARN\"" + today_shell() + " --qp 0 --preset ultrafast -o - '" + (dir / "clip_64x64.yuv") +
                               "'; echo $? > '" + (dir / "status") + "' ) | head -c 10 > /dev/null",
                           dir);
    EXPECT_NE(read_file(dir / "status"), "0\n");
}
