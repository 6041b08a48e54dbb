/*
 * The Libav input, in the builds that have it. The clips are made here with
 * libavformat's muxers from rawvideo or FFV1 frames (both lossless codecs of
 * libavcodec itself), encoded losslessly through --demuxer lavf, decoded, and
 * compared with the source samples.
 */
#include "decoded.h"
#include "harness.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <math.h>

using namespace harness;

namespace {

// One clip to be made. The same object later drives the comparison, so the muxed file and the
// expected samples come from one description. The last members have defaults, which lets most
// cases stop at pts.
struct ClipSpec {
    const char *format;      /* libavformat muxer name */
    AVCodecID codec;
    AVPixelFormat pix_fmt;
    int w, h, frames;
    // When filled, it needs an entry for each of the frames, because make_clip indexes it by frame
    // number. The values must rise.
    std::vector<int64_t> pts; /* in 1/25 s; empty: 0, 1, 2, ... */
    AVFieldOrder field_order = AV_FIELD_UNKNOWN;
    // A zero numerator is libavutil's way of saying that the aspect ratio is unknown.
    AVRational sar = {0, 1};
};

// Reads the depth of component 0 and lets it stand for the chroma too, which holds for the planar
// YUV formats used here.
int depth_of(AVPixelFormat f)
{
    return av_pix_fmt_desc_get(f)->comp[0].depth;
}

// The expected sample of frame f, plane p. make_clip writes these values and compare_with_source
// asks for them again, so no copy of the clip is kept in memory. The last argument is the largest
// sample value: 255 for 8 bits, 1023 for 10.
unsigned source(const ClipSpec &c, int f, int p, int x, int y)
{
    return pattern_sample(f, p, x, y, (1 << depth_of(c.pix_fmt)) - 1);
}

/* Writes the clip; "" on success, else what failed. */
std::string make_clip(const std::string &path, const ClipSpec &c)
{
    av_log_set_level(AV_LOG_ERROR); /* the encoders' notes are no test output */
    AVFormatContext *fmt = NULL;
    // Nothing else has been allocated yet, so this is the one failure that may return at once.
    // Later failures are noted in err and run on to the cleanup at the end.
    if (avformat_alloc_output_context2(&fmt, NULL, c.format, path.c_str()) < 0)
        return "no muxer";
    const AVCodec *codec = avcodec_find_encoder(c.codec);
    AVCodecContext *enc = avcodec_alloc_context3(codec);
    enc->width = c.w;
    enc->height = c.h;
    enc->pix_fmt = c.pix_fmt;
    // With this time base a pts simply counts frames of 40 ms, so pts 3 stands for 120 ms.
    enc->time_base = AVRational{1, 25};
    enc->framerate = AVRational{25, 1};
    enc->field_order = c.field_order;
    enc->sample_aspect_ratio = c.sar;
    // The J format implies full range. Setting it on the encoder as well lets the copied stream
    // parameters carry it into the container.
    if (c.pix_fmt == AV_PIX_FMT_YUVJ420P)
        enc->color_range = AVCOL_RANGE_JPEG;
    // Such muxers store the codec's setup data in the file header and not in the packets. The flag
    // has to be set before avcodec_open2, which acts on it.
    if (fmt->oformat->flags & AVFMT_GLOBALHEADER)
        enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Holds the first failure. The steps below run only while it is empty, so a late error cannot
    // hide the one that caused it.
    std::string err;
    AVStream *st = avformat_new_stream(fmt, NULL);
    AVFrame *frame = av_frame_alloc();
    AVPacket *pkt = av_packet_alloc();
    if (avcodec_open2(enc, codec, NULL) < 0)
        err = "encoder does not open";
    else {
        // Copied after the encoder is open, since opening is what fills in extradata, and before
        // the header is written from these parameters.
        avcodec_parameters_from_context(st->codecpar, enc);
        // This is just a request: avformat_write_header may choose another time base for the
        // stream. Matroska counts in milliseconds, for instance, which is why drain rescales the
        // packets.
        st->time_base = enc->time_base;
        st->sample_aspect_ratio = c.sar;
        // The output must be open before the header can go into it. The order of the || keeps the
        // header from being tried on a file that did not open.
        if (avio_open(&fmt->pb, path.c_str(), AVIO_FLAG_WRITE) < 0 || avformat_write_header(fmt, NULL) < 0)
            err = "cannot write the header";
    }
    frame->format = c.pix_fmt;
    frame->width = c.w;
    frame->height = c.h;
    // av_frame_get_buffer computes the plane sizes from the format, width and height, so those
    // three are set first.
    if (err.empty() && av_frame_get_buffer(frame, 0) < 0)
        err = "no frame";
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(c.pix_fmt);
    // Hands one frame to the encoder and writes whatever packets are ready. A NULL frame starts
    // the flush, after which the encoder gives out what it still holds.
    auto drain = [&](AVFrame *in) {
        if (avcodec_send_frame(enc, in) < 0)
            return false;
        // A negative result means either that more input is wanted or that the flush is complete.
        // Both end the loop as a success.
        while (avcodec_receive_packet(enc, pkt) >= 0) {
            // From 1/25 s to the stream's own unit: pts 3 becomes 120 in a stream that counts
            // milliseconds.
            av_packet_rescale_ts(pkt, enc->time_base, st->time_base);
            pkt->stream_index = st->index;
            // The call takes over the packet's reference and leaves the packet blank, so the same
            // pkt can be filled again in the next round.
            if (av_interleaved_write_frame(fmt, pkt) < 0)
                return false;
        }
        return true;
    };
    for (int f = 0; err.empty() && f < c.frames; f++) {
        // The encoder may still hold a reference to the buffer of the frame before. In that case
        // this gives the frame a buffer of its own, and the writes below do not alter a picture
        // already sent.
        av_frame_make_writable(frame);
        for (int p = 0; p < 3; p++) {
            // Chroma sizes are rounded up: a width of 35 gives 18 at a shift of 1, and stays 35 at
            // the shift of 0 that 4:4:4 has.
            int pw = p ? AV_CEIL_RSHIFT(c.w, d->log2_chroma_w) : c.w;
            int ph = p ? AV_CEIL_RSHIFT(c.h, d->log2_chroma_h) : c.h;
            for (int y = 0; y < ph; y++)
                for (int x = 0; x < pw; x++) {
                    // linesize counts bytes and may include padding, so the row is located in
                    // bytes before it is viewed as 16-bit samples.
                    uint8_t *row = frame->data[p] + (ptrdiff_t)y * frame->linesize[p];
                    unsigned v = source(c, f, p, x, y);
                    if (depth_of(c.pix_fmt) > 8)
                        ((uint16_t *)row)[x] = (uint16_t)v;
                    else
                        row[x] = (uint8_t)v;
                }
        }
        frame->pts = c.pts.empty() ? f : c.pts[f];
        // The context's field order describes the stream. The single frames have to be marked as
        // well, or they would be sent as progressive ones.
        if (c.field_order == AV_FIELD_TT) {
            frame->interlaced_frame = 1;
            frame->top_field_first = 1;
        }
        if (!drain(frame))
            err = "encoding failed";
    }
    // The flush comes before the trailer: packets still inside the encoder belong to the body of
    // the file, and the trailer completes it.
    if (err.empty() && (!drain(NULL) || av_write_trailer(fmt) < 0))
        err = "cannot finish the file";
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&enc);
    // pb is null when the output never opened. It is closed before the format context that points
    // to it is freed.
    if (fmt->pb)
        avio_closep(&fmt->pb);
    avformat_free_context(fmt);
    return err;
}

// The arguments of a lossless run through the Libav input. The caller's own options and the input
// file come last. The output name is fixed, so a test must decode out.264 before it starts the
// next run in the same directory.
std::vector<std::string> lossless(const ScratchDir &dir, std::vector<std::string> args)
{
    std::vector<std::string> all =
        today({"--qp", "0", "--preset", "ultrafast", "--demuxer", "lavf", "-o", dir / "out.264"});
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

/* The first frame that differs from the clip's source, "" when all agree.
 * A source deeper than the build is compared after the scaling, to a step. */
std::string compare_with_source(const std::vector<decoded::Picture> &pics, const ClipSpec &c, int first = 0)
{
    int depth = depth_of(c.pix_fmt);
    for (size_t i = 0; i < pics.size(); i++) {
        // Picture i of the decode is held against source frame i + first, which allows for output
        // that begins later in the clip.
        int f = (int)i + first;
        std::string d;
        // A build at least as deep as the source loses nothing, so the samples are compared
        // exactly, with the source depth passed along.
        if (depth <= program().bit_depth)
            d = decoded::difference(pics[i], depth, [&](int p, int x, int y) { return source(c, f, p, x, y); });
        else
            for (int p = 0; p < 3 && d.empty(); p++)
                for (int y = 0; y < pics[i].plane_h(p) && d.empty(); y++)
                    for (int x = 0; x < pics[i].plane_w(p); x++) {
                        // The division is done in floating point to keep the fraction. For a
                        // 10-bit source in an 8-bit build the divisor is 4: a sample of 1023 gives
                        // 255.75, and a decoded 255 is within the allowed step.
                        double want = source(c, f, p, x, y) / (double)(1 << (depth - program().bit_depth));
                        if (fabs(pics[i].at(p, x, y) - want) > 1.0) {
                            d = "plane " + std::to_string(p) + " at " + std::to_string(x) + "," + std::to_string(y);
                            // This leaves the innermost loop alone; the d.empty() conditions stop
                            // the two outer ones, so the first difference is what gets reported.
                            break;
                        }
                    }
        if (!d.empty())
            return "frame " + std::to_string(f) + ": " + d;
    }
    return "";
}

} // namespace

// Each case takes the whole way: mux a clip, encode it, decode the result and compare it with the
// generated samples. The cases vary the container, codec, depth, chroma format and size.
PROGRAM_TEST_IF(with_libav_input, LavfInput, ContainersAndCodecsEncodeLosslessly)
{
    struct Case {
        const char *file;
        ClipSpec clip;
        const char *output_csp;
    } cases[] = {
        {"clip.avi", {"avi", AV_CODEC_ID_RAWVIDEO, AV_PIX_FMT_YUV420P, 32, 16, 4, {}}, NULL},
        {"clip.nut", {"nut", AV_CODEC_ID_RAWVIDEO, AV_PIX_FMT_YUV420P, 48, 32, 3, {}}, NULL},
        {"clip.mkv", {"matroska", AV_CODEC_ID_RAWVIDEO, AV_PIX_FMT_YUV420P, 16, 16, 3, {}}, NULL},
        {"ffv1.mkv", {"matroska", AV_CODEC_ID_FFV1, AV_PIX_FMT_YUV420P, 32, 32, 3, {}}, NULL},
        {"ffv1.nut", {"nut", AV_CODEC_ID_FFV1, AV_PIX_FMT_YUV420P10LE, 32, 16, 3, {}}, NULL},
        {"deep.nut", {"nut", AV_CODEC_ID_RAWVIDEO, AV_PIX_FMT_YUV420P10LE, 16, 16, 2, {}}, NULL},
        {"c422.avi", {"avi", AV_CODEC_ID_FFV1, AV_PIX_FMT_YUV422P, 32, 16, 2, {}}, "i422"},
        /* odd sizes: the encoder codes them in 4:4:4 */
        {"odd.nut", {"nut", AV_CODEC_ID_RAWVIDEO, AV_PIX_FMT_YUV444P, 35, 19, 2, {}}, "i444"},
        {"odd.mkv", {"matroska", AV_CODEC_ID_FFV1, AV_PIX_FMT_YUV444P10LE, 17, 9, 2, {}}, "i444"},
    };
    for (auto &c : cases) {
        // An output_csp marks the 4:2:2 and 4:4:4 cases, which are run only when the program has
        // all chroma formats.
        if (c.output_csp && !program().all_chroma)
            continue;
        ScratchDir dir;
        ASSERT_EQ(make_clip(dir / c.file, c.clip), "") << c.file;
        std::vector<std::string> args;
        // The output must keep the clip's chroma layout, since the comparison below goes sample by
        // sample through the planes.
        if (c.output_csp)
            args = {"--output-csp", c.output_csp};
        args.push_back(dir / c.file);
        RunResult r = zarn(lossless(dir, args), dir);
        ASSERT_EQ(r.status, 0) << c.file << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, "lavf [info]: " + std::to_string(c.clip.w) + "x" + std::to_string(c.clip.h) + "p"))
            << r.err;
        bool ok;
        auto pics = decoded::decode_file(dir / "out.264", &ok);
        EXPECT_TRUE(ok) << c.file;
        // This has to be an ASSERT: pics[0] is used right after it and would not exist in an empty
        // result.
        ASSERT_EQ((int)pics.size(), c.clip.frames) << c.file;
        EXPECT_EQ(pics[0].w, c.clip.w);
        EXPECT_EQ(pics[0].h, c.clip.h);
        EXPECT_EQ(compare_with_source(pics, c.clip), "") << c.file;
    }
}

PROGRAM_TEST_IF(with_libav_input, LavfInput, ChosenAutomaticallyAndByFormatAndThroughPipes)
{
    ScratchDir dir;
    ClipSpec clip{"nut", AV_CODEC_ID_RAWVIDEO, AV_PIX_FMT_YUV420P, 16, 16, 3, {}};
    ASSERT_EQ(make_clip(dir / "clip.nut", clip), "");
    // No --demuxer here, so the choice is left to the program. The lavf prefix in its messages
    // shows which input it took.
    RunResult a = zarn(today({"--qp", "0", "--preset", "ultrafast", "-o", dir / "out.264", dir / "clip.nut"}), dir);
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_TRUE(contains(a.err, "lavf [info]: 16x16p 0:0 @ 25/1 fps")) << a.err;
    EXPECT_TRUE(contains(a.err, " Format    : nut")) << a.err;

    RunResult p = shell("cat '" + dir / "clip.nut" + "' | \"$ZARN\"" + today_shell() +
                            " --qp 0 --preset ultrafast --demuxer lavf -o '" + dir / "out.264" + "' -",
                        dir);
    ASSERT_EQ(p.status, 0) << p.err;
    bool ok;
    // The pipe run wrote to the same out.264, so these pictures are those of the second run.
    auto pics = decoded::decode_file(dir / "out.264", &ok);
    ASSERT_EQ(pics.size(), 3u);
    EXPECT_EQ(compare_with_source(pics, clip), "");

    /* a headerless file through libavformat's raw demuxer */
    write_file(dir / "frames.bin", raw_clip("420", 16, 8, 8, 2));
    // The file holds bare samples, so format and size must be told. A 16x8 frame in 4:2:0 takes
    // 192 bytes, and the file of 384 bytes gives two frames.
    RunResult raw = zarn(lossless(dir, {"--input-fmt", "rawvideo", "--input-res", "16x8", dir / "frames.bin"}), dir);
    ASSERT_EQ(raw.status, 0) << raw.err;
    pics = decoded::decode_file(dir / "out.264", &ok);
    ASSERT_EQ(pics.size(), 2u);
    // The second frame is the telling one: it starts at byte 192 and would be shifted if the frame
    // size were taken wrongly.
    EXPECT_EQ(decoded::difference(pics[1], 8, [](int p, int x, int y) { return pattern_sample(1, p, x, y, 255); }), "");

    // These inputs must end the program with an error. The first two messages come from the input
    // itself, the third carries the program's own prefix.
    struct Refusal {
        std::vector<std::string> args;
        const char *message;
    } refusals[] = {
        {{"--input-fmt", "nosuchformat", dir / "clip.nut"}, "lavf [error]: unknown file format: nosuchformat"},
        {{dir / "missing.nut"}, "lavf [error]: could not open input file"},
        {{dir / "frames.bin"}, "zarn [error]: could not open input file `"},
    };
    for (auto &k : refusals) {
        RunResult r = zarn(lossless(dir, k.args), dir);
        EXPECT_NE(r.status, 0) << k.message;
        EXPECT_TRUE(contains(r.err, k.message)) << r.err;
    }
}

PROGRAM_TEST_IF(with_libav_input, LavfInput, VariableRateAndInterlacing)
{
    ScratchDir dir;
    // The steps between frames are uneven: 1, 2, 1 and 3 units of 40 ms.
    ClipSpec vfr{"nut", AV_CODEC_ID_RAWVIDEO, AV_PIX_FMT_YUV420P, 16, 16, 5, {0, 1, 3, 4, 7}};
    ASSERT_EQ(make_clip(dir / "vfr.nut", vfr), "");
    RunResult r = zarn(lossless(dir, {"--tcfile-out", dir / "tc.txt", dir / "vfr.nut"}), dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "(vfr)")) << r.err;
    // The pts 0, 1, 3, 4, 7 times 40 ms give exactly these lines.
    EXPECT_EQ(read_file(dir / "tc.txt"),
              "# timecode format v2\n0.000000\n40.000000\n120.000000\n160.000000\n280.000000\n");
    bool ok;
    auto pics = decoded::decode_file(dir / "out.264", &ok);
    ASSERT_EQ(pics.size(), 5u);
    EXPECT_EQ(compare_with_source(pics, vfr), "");

    /* a full-range pixel format is read as its plain one, and the range kept */
    ClipSpec full{"matroska", AV_CODEC_ID_RAWVIDEO, AV_PIX_FMT_YUVJ420P, 16, 16, 2, {}};
    ASSERT_EQ(make_clip(dir / "full.mkv", full), "");
    RunResult j = zarn(lossless(dir, {dir / "full.mkv"}), dir);
    ASSERT_EQ(j.status, 0) << j.err;
    // YUVJ420P has the same sample layout as YUV420P, so no conversion step may be reported.
    EXPECT_FALSE(contains(j.err, "converting from")) << j.err;
    pics = decoded::decode_file(dir / "out.264", &ok);
    ASSERT_EQ(pics.size(), 2u);
    EXPECT_TRUE(pics[0].full_range);
    EXPECT_EQ(compare_with_source(pics, full), "");

    /* the aspect ratio comes along */
    ClipSpec sar{"nut", AV_CODEC_ID_RAWVIDEO, AV_PIX_FMT_YUV420P, 16, 16, 1, {}, AV_FIELD_UNKNOWN, {16, 18}};
    ASSERT_EQ(make_clip(dir / "sar.nut", sar), "");
    RunResult a = zarn(lossless(dir, {dir / "sar.nut"}), dir);
    EXPECT_EQ(a.status, 0) << a.err;
    // 16:18 is printed in its lowest terms, as 8:9.
    EXPECT_TRUE(contains(a.err, "lavf [info]: 16x16p 8:9 @ 25/1 fps")) << a.err;

    ClipSpec tff{"matroska", AV_CODEC_ID_RAWVIDEO, AV_PIX_FMT_YUV420P, 16, 16, 3, {}, AV_FIELD_TT};
    ASSERT_EQ(make_clip(dir / "tff.mkv", tff), "");
    // yadif gets no field order in its options, so the "top-field first" in its message must stem
    // from the clip. The samples are not compared, as deinterlacing changes them.
    RunResult i = zarn(lossless(dir, {"--vf", "yadif", dir / "tff.mkv"}), dir);
    EXPECT_TRUE(contains(i.err, "lavf [info]: 16x16i")) << i.err;
    EXPECT_TRUE(contains(i.err, "yadif [info]: single-rate deinterlacing with spatial interlacing check, top-field first"))
        << i.err;
    EXPECT_EQ(i.status, 0) << i.err;
}

PROGRAM_TEST_IF(with_libav_input, LavfInput, TruncatedAndCorruptFilesKeepTheFramesBefore)
{
    ScratchDir dir;
    ClipSpec clip{"avi", AV_CODEC_ID_RAWVIDEO, AV_PIX_FMT_YUV420P, 32, 32, 6, {}};
    ASSERT_EQ(make_clip(dir / "clip.avi", clip), "");
    std::string data = read_file(dir / "clip.avi");
    // Luma and two quarter-size chroma planes: 1024 + 512 = 1536 bytes.
    const size_t frame_bytes = 32 * 32 * 3 / 2;
    // The frame chunks follow this four-byte tag. The cut keeps 4 * 1544 + 768 = 6944 bytes after
    // it, which is frames 0 to 3 whole and half of frame 4.
    size_t movi = data.find("movi");
    ASSERT_NE(movi, std::string::npos);
    /* cut in the middle of frame 4: chunks of an 8-byte header and the frame */
    write_file(dir / "cut.avi", data.substr(0, movi + 4 + 4 * (frame_bytes + 8) + frame_bytes / 2));
    RunResult r = zarn(lossless(dir, {dir / "cut.avi"}), dir);
    EXPECT_TRUE(contains(r.err, "lavf [warning]")) << r.err;
    bool ok;
    auto pics = decoded::decode_file(dir / "out.264", &ok);
    // The damaged fifth frame may or may not come out, so four is a lower bound, and the resize
    // drops whatever follows them.
    ASSERT_GE(pics.size(), 4u) << r.err;
    pics.resize(4);
    EXPECT_EQ(compare_with_source(pics, clip), "");

    /* FFV1 with a damaged frame: a warning, the frames before it intact */
    ClipSpec ffv1{"nut", AV_CODEC_ID_FFV1, AV_PIX_FMT_YUV420P, 32, 32, 4, {}};
    ASSERT_EQ(make_clip(dir / "ffv1.nut", ffv1), "");
    std::string f = read_file(dir / "ffv1.nut");
    // An XOR with a nonzero constant changes each byte it touches. The second condition keeps the
    // loop inside a file that has fewer than 64 bytes left.
    for (size_t i = f.size() * 3 / 4; i < f.size() * 3 / 4 + 64 && i < f.size(); i++)
        f[i] = (char)(f[i] ^ 0x5a);
    write_file(dir / "bad.nut", f);
    RunResult b = zarn(lossless(dir, {dir / "bad.nut"}), dir);
    // Reports of the address and undefined-behaviour sanitizers contain this word, so a build with
    // them fails here. The exit status is left open.
    EXPECT_FALSE(contains(b.err, "Sanitizer")) << b.err;
    auto good = decoded::decode_file(dir / "out.264", &ok);
    ASSERT_GE(good.size(), 2u) << b.err;
    // Just frames 0 and 1 are required to be intact; the damage begins three quarters into the
    // file.
    good.resize(2);
    EXPECT_EQ(compare_with_source(good, ffv1), "");

    /* nothing that decodes at all */
    write_file(dir / "noise.avi", std::string("RIFF") + std::string(200, '\x11'));
    RunResult n = zarn(lossless(dir, {dir / "noise.avi"}), dir);
    EXPECT_NE(n.status, 0);
    EXPECT_TRUE(contains(n.err, "lavf [error]")) << n.err;
}
