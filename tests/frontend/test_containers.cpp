/*
 * The container outputs (Matroska, Flash Video, MP4): the coded frames come
 * back out of each container unchanged. Every encode runs twice, once to the
 * raw Annex B stream and once to the container; libavformat's demuxer takes
 * the container apart, and frame by frame the NAL units, the keyframe flags and
 * the timestamps must be those of the raw stream and the clip. The container's
 * frames are then decoded with libavcodec and compared with the
 * reconstruction (--dump-yuv), and the field's validators read the file.
 *
 * The validators (mkvinfo, flvmeta, ffprobe, mediainfo) come from
 * tools/install-deps.sh. A missing one fails the test, unless
 * ZARN_SKIP_MISSING_VALIDATORS is set in the environment.
 */
#include "harness.h"

#include "frontend/output/matroska_ebml.h"
#include "frontend/output/output.h"
#include "tests/support/avc_decode.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <math.h>
#include <pthread.h>

#include <algorithm>

using namespace harness;

namespace {

typedef std::vector<std::string> Nals; /* NAL units without start code or length */

/* The NAL units of an Annex B stream. */
Nals split_annexb(const std::string &s)
{
    Nals out;
    size_t pos = s.find(std::string("\0\0\1", 3));
    while (pos != std::string::npos) {
        size_t start = pos + 3;
        size_t next = s.find(std::string("\0\0\1", 3), start);
        size_t end = next == std::string::npos ? s.size() : next;
        /* the zero byte of a 4-byte start code belongs to the next unit's code */
        while (end > start && s[end - 1] == 0)
            end--;
        out.push_back(s.substr(start, end - start));
        pos = next;
    }
    return out;
}

/* The NAL units of a container frame: each behind its 4-byte length. */
bool split_lengths(const uint8_t *p, size_t size, Nals *out)
{
    size_t pos = 0;
    while (pos + 4 <= size) {
        size_t n = (size_t)p[pos] << 24 | p[pos + 1] << 16 | p[pos + 2] << 8 | p[pos + 3];
        pos += 4;
        if (n == 0 || n > size - pos)
            return false;
        out->push_back(std::string((const char *)p + pos, n));
        pos += n;
    }
    return pos == size;
}

int nal_type(const std::string &nal)
{
    return nal.empty() ? -1 : nal[0] & 31;
}

bool is_slice(const std::string &nal)
{
    return nal_type(nal) == 1 || nal_type(nal) == 5;
}

/* Groups the units of a stream into access units: a unit other than a slice
 * after a slice, or a slice starting at macroblock 0 (first_mb_in_slice ue(v)
 * = 0 is a single 1 bit), begins the next one. Parameter sets are left out:
 * the containers carry them in their track headers. */
std::vector<Nals> access_units(const Nals &nals)
{
    std::vector<Nals> aus;
    bool slice_seen = false;
    for (const std::string &n : nals) {
        if (nal_type(n) == 7 || nal_type(n) == 8)
            continue;
        bool first_slice = is_slice(n) && n.size() > 1 && (n[1] & 0x80);
        if (aus.empty() || (slice_seen && (!is_slice(n) || first_slice))) {
            aus.emplace_back();
            slice_seen = false;
        }
        aus.back().push_back(n);
        slice_seen |= is_slice(n);
    }
    return aus;
}

struct Packet {
    std::string data;
    int64_t pts, dts;
    bool key;
};

struct Demuxed {
    std::string error; /* empty when the container was read */
    std::string extradata;
    AVRational time_base{0, 1};
    std::vector<Packet> packets;
    double duration = 0; /* seconds, as the container states it */
    double start_time = 0;
    int width = 0, height = 0;
    AVRational sar{0, 1};
    std::string stereo_mode;
};

Demuxed demux(const std::string &path)
{
    /* the fabricated frames of the module tests make the stream probe complain */
    av_log_set_level(AV_LOG_FATAL);
    Demuxed d;
    AVFormatContext *fc = NULL;
    if (avformat_open_input(&fc, path.c_str(), NULL, NULL) < 0) {
        d.error = "the demuxer does not open " + path;
        return d;
    }
    if (avformat_find_stream_info(fc, NULL) < 0 || fc->nb_streams != 1 ||
        fc->streams[0]->codecpar->codec_id != AV_CODEC_ID_H264) {
        d.error = "no single H.264 track in " + path;
        avformat_close_input(&fc);
        return d;
    }
    AVStream *st = fc->streams[0];
    d.extradata.assign((const char *)st->codecpar->extradata, st->codecpar->extradata_size);
    d.time_base = st->time_base;
    d.width = st->codecpar->width;
    d.height = st->codecpar->height;
    d.sar = st->sample_aspect_ratio.num ? st->sample_aspect_ratio : st->codecpar->sample_aspect_ratio;
    if (AVDictionaryEntry *e = av_dict_get(st->metadata, "stereo_mode", NULL, 0))
        d.stereo_mode = e->value;
    d.duration = fc->duration == AV_NOPTS_VALUE ? 0 : fc->duration / (double)AV_TIME_BASE;
    d.start_time = fc->start_time == AV_NOPTS_VALUE ? 0 : fc->start_time / (double)AV_TIME_BASE;
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(fc, pkt) >= 0) {
        d.packets.push_back({std::string((const char *)pkt->data, pkt->size), pkt->pts, pkt->dts,
                             (pkt->flags & AV_PKT_FLAG_KEY) != 0});
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fc);
    return d;
}

/* SPS and PPS of an AVC decoder configuration record. */
Nals config_record_nals(const std::string &r)
{
    Nals out;
    const uint8_t *p = (const uint8_t *)r.data();
    if (r.size() < 7 || p[0] != 1)
        return out;
    size_t pos = 5;
    for (int list = 0; list < 2 && pos < r.size(); list++) {
        int count = list ? p[pos] : p[pos] & 31;
        pos++;
        for (int i = 0; i < count && pos + 2 <= r.size(); i++) {
            size_t n = p[pos] << 8 | p[pos + 1];
            pos += 2;
            if (pos + n > r.size())
                return out;
            out.push_back(r.substr(pos, n));
            pos += n;
        }
    }
    return out;
}

double seconds(int64_t ts, AVRational tb)
{
    return ts * av_q2d(tb);
}

/* What a container must give back of the encode that wrote raw. */
struct Expect {
    int frames;
    double frame_seconds;
    bool presentation_starts_at_zero; /* FLV shifts everything by the B-frame delay */
};

/* The frames of the container against the raw stream of the same encode:
 * units, keyframe flags, and presentation times one frame apart. */
void expect_same_frames(const std::string &raw, const Demuxed &d, const Expect &e)
{
    ASSERT_EQ(d.error, "");
    Nals raw_nals = split_annexb(raw);
    ASSERT_GE(raw_nals.size(), 3u);
    Nals headers = config_record_nals(d.extradata);
    ASSERT_EQ(headers.size(), 2u) << "the track's configuration record holds one SPS and one PPS";
    EXPECT_EQ(headers[0], raw_nals[0]) << "SPS";
    EXPECT_EQ(headers[1], raw_nals[1]) << "PPS";
    for (const std::string &n : raw_nals)
        if (nal_type(n) == 7 || nal_type(n) == 8)
            EXPECT_TRUE(n == headers[0] || n == headers[1]) << "a repeated parameter set differs";

    std::vector<Nals> aus = access_units(raw_nals);
    ASSERT_EQ((int)aus.size(), e.frames);
    ASSERT_EQ(d.packets.size(), aus.size());
    std::vector<double> pts;
    for (size_t k = 0; k < aus.size(); k++) {
        const Packet &p = d.packets[k];
        Nals got;
        ASSERT_TRUE(split_lengths((const uint8_t *)p.data.data(), p.data.size(), &got)) << "frame " << k;
        EXPECT_TRUE(got == aus[k]) << "frame " << k << ": " << got.size() << " units, the raw stream has "
                                   << aus[k].size();
        bool idr = std::any_of(aus[k].begin(), aus[k].end(), [](const std::string &n) { return nal_type(n) == 5; });
        EXPECT_EQ(p.key, idr) << "keyframe flag of frame " << k;
        ASSERT_NE(p.pts, AV_NOPTS_VALUE) << "frame " << k;
        pts.push_back(seconds(p.pts, d.time_base));
        if (p.dts != AV_NOPTS_VALUE) {
            EXPECT_LE(p.dts, p.pts) << "frame " << k << " decoded after it is shown";
            if (k)
                EXPECT_GT(p.dts, d.packets[k - 1].dts) << "decode times of frames " << k - 1 << " and " << k;
        }
    }
    /* the container's tick (a millisecond in FLV) bounds the rounding */
    const double tolerance = av_q2d(d.time_base) + 1e-6;
    std::sort(pts.begin(), pts.end());
    if (e.presentation_starts_at_zero)
        EXPECT_NEAR(pts[0], 0, tolerance);
    for (size_t k = 0; k < pts.size(); k++)
        EXPECT_NEAR(pts[k] - pts[0], k * e.frame_seconds, tolerance) << "presentation time of frame " << k;
}

/* Decodes the container's frames in their order with their timestamps and
 * compares every picture with the reconstruction; pictures must come out in
 * increasing presentation time. */
void expect_decodes_to_dump(const Demuxed &d, const std::string &dump)
{
    AVCodecContext *ctx = zarn_test::avc_decoder_open([&](AVCodecContext *c) {
        c->thread_count = 1;
        c->err_recognition = AV_EF_EXPLODE;
        c->extradata = (uint8_t *)av_mallocz(d.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE);
        memcpy(c->extradata, d.extradata.data(), d.extradata.size());
        c->extradata_size = (int)d.extradata.size();
    });
    ASSERT_NE(ctx, nullptr);
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    size_t pos = 0, pictures = 0;
    int64_t last_pts = INT64_MIN;
    std::string difference;
    auto take = [&](const AVFrame *f) {
        EXPECT_GT(f->pts, last_pts) << "picture " << pictures << " out of presentation order";
        last_pts = f->pts;
        const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get((AVPixelFormat)f->format);
        const int bytes = zarn_test::avc_sample_bytes(f);
        for (int p = 0; p < 3 && difference.empty(); p++) {
            int w = p ? -((-f->width) >> desc->log2_chroma_w) : f->width;
            int h = p ? -((-f->height) >> desc->log2_chroma_h) : f->height;
            for (int y = 0; y < h && difference.empty(); y++, pos += (size_t)w * bytes)
                if (pos + (size_t)w * bytes > dump.size() ||
                    memcmp(f->data[p] + (ptrdiff_t)y * f->linesize[p], dump.data() + pos, (size_t)w * bytes))
                    difference = "picture " + std::to_string(pictures) + " plane " + std::to_string(p) + " row " +
                                 std::to_string(y) + " differs from the reconstruction";
        }
        pictures++;
        return difference.empty();
    };
    for (const Packet &p : d.packets) {
        if (av_new_packet(pkt, (int)p.data.size()) < 0)
            break;
        memcpy(pkt->data, p.data.data(), p.data.size());
        pkt->pts = p.pts;
        pkt->dts = p.dts;
        EXPECT_GE(avcodec_send_packet(ctx, pkt), 0) << "the decoder refused a frame";
        av_packet_unref(pkt);
        zarn_test::avc_receive_all(ctx, frame, take);
    }
    avcodec_send_packet(ctx, NULL);
    zarn_test::avc_receive_all(ctx, frame, take);
    EXPECT_EQ(difference, "");
    EXPECT_EQ(pictures, d.packets.size());
    if (difference.empty())
        EXPECT_EQ(pos, dump.size()) << "the reconstruction holds more pictures than the container";
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
}

/* ---- The validators ---------------------------------------------------------- */

bool tool_present(const std::string &tool, const ScratchDir &dir)
{
    return shell("command -v " + tool + " > /dev/null", dir).status == 0;
}

/* Runs a validator's shell command on a file; false (with a failure unless
 * skipping is allowed) when the tool is missing. */
bool have_validator(const std::string &tool, const ScratchDir &dir)
{
    if (tool_present(tool, dir))
        return true;
    if (getenv("ZARN_SKIP_MISSING_VALIDATORS"))
        return false;
    ADD_FAILURE() << tool << " is missing (tools/install-deps.sh installs it; "
                  << "ZARN_SKIP_MISSING_VALIDATORS=1 skips the validators)";
    return false;
}

bool says_warning_or_error(const std::string &text)
{
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    return contains(lower, "warning") || contains(lower, "error");
}

/* flvmeta's warnings that a case expects, each for a reason of its own. */
typedef std::vector<std::string> Tolerated;

/* flvmeta reports the frame rate, the duration and the data rate that it
 * derives from the tags' decode times, counting the sequence header as one
 * more frame: the last decode time of a stream with compressed decode times
 * lies the B-frame delay before the end of the presentation, so those values
 * differ from the true ones there. */
const Tolerated flvmeta_after_dts_compression{"framerate should be", "videodatarate should be"};
/* In a variable-rate stream the decode time of the last tag does not tell
 * where the presentation ends either. */
const Tolerated flvmeta_on_variable_rate{"videodatarate should be"};
/* An encode stopped with B-frames held back ends on a P-frame whose B-frames
 * were never written: the last decode time lies before the end of that frame. */
const Tolerated flvmeta_after_an_abort_with_b_frames{"videodatarate should be"};
/* A pipe cannot be rewritten: the metadata keeps its zero placeholders. */
const Tolerated flvmeta_on_a_pipe{"duration should be 1.2, got 0", "filesize should be", "videodatarate should be"};

/* Every validator that reads this kind of file finds nothing to complain about
 * (flvmeta: nothing but the tolerated warnings). */
void expect_validators_accept(const std::string &muxer, const std::string &path, const ScratchDir &dir,
                              const Tolerated &tolerated = {})
{
    const std::string q = "'" + path + "'";
    if (muxer == "mkv" && have_validator("mkvinfo", dir)) {
        RunResult r = shell("mkvinfo -v " + q, dir);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_FALSE(says_warning_or_error(r.out + r.err)) << "mkvinfo on " << path << ":\n" << r.out << r.err;
    }
    if (muxer == "flv" && have_validator("flvmeta", dir)) {
        RunResult r = shell("flvmeta --check " + q, dir);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const std::string text = r.out + r.err;
        EXPECT_TRUE(text.find("0 error(s)") == 0 || contains(text, "\n0 error(s)")) << "flvmeta on " << path << ":\n"
                                                                                  << text;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            if (contains(line, ": warning ") || contains(line, ": error "))
                EXPECT_TRUE(std::any_of(tolerated.begin(), tolerated.end(),
                                        [&](const std::string &t) { return contains(line, t); }))
                    << "flvmeta on " << path << ":\n" << line;
    }
    if (have_validator("ffprobe", dir)) {
        /* the packets and every frame, decoded: any complaint shows at level warning */
        RunResult r = shell("ffprobe -v warning -show_packets -show_frames " + q + " > /dev/null", dir);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "") << "ffprobe on " << path;
    }
    if (have_validator("mediainfo", dir)) {
        RunResult r = shell("mediainfo --Inform='Video;%Format%' " + q, dir);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "AVC\n") << "mediainfo on " << path << ":\n" << r.err;
    }
}

/* ---- Encodes through the program ---------------------------------------------- */

struct Clip {
    std::string path;
    int frames;
    double frame_seconds;
};

Clip write_clip(const ScratchDir &dir, const std::string &chroma, int frames, const std::string &rate, int height = 48)
{
    Clip c{dir / ("clip" + chroma + ".y4m"), frames, 0};
    write_file(c.path, y4m_clip(chroma, 64, height, 8, frames, " F" + rate + " Ip A1:1"));
    int num, den;
    sscanf(rate.c_str(), "%d:%d", &num, &den);
    c.frame_seconds = (double)den / num;
    return c;
}

/* The encode with args to out (with --dump-yuv into dump); the status must be 0. */
RunResult encode_to(const std::vector<std::string> &args, const std::string &out, const std::string &dump,
                    const Clip &clip, const ScratchDir &dir)
{
    std::vector<std::string> all{"--preset", "ultrafast", "--no-progress", "--dump-yuv", dump};
    all.insert(all.end(), args.begin(), args.end());
    all.insert(all.end(), {"-o", out, clip.path});
    RunResult r = zarn(today(all), dir);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
}

const char *const muxers[] = {"mkv", "flv", "mp4"};

struct ContainerCase {
    const char *name;
    const char *chroma;
    int height;
    const char *rate;
    std::vector<std::string> args;
    const Tolerated *flvmeta_tolerated;
};

std::ostream &operator<<(std::ostream &os, const ContainerCase &c)
{
    return os << c.name;
}

/* Each case in each container; the build decides the bit depth. The clips
 * are long enough (40 frames) that the extra frame flvmeta counts moves its
 * frame rate by less than the 1 fps it tolerates. The interlaced clip is a
 * whole number of macroblock pairs high: flvmeta takes the cropping of an
 * interlaced SPS in the wrong unit. */
const ContainerCase container_cases[] = {
    {"b_pyramid_ntsc", "420", 48, "30000:1001",
     {"--bframes", "3", "--b-pyramid", "normal", "--b-adapt", "0", "--no-scenecut", "--keyint", "12"}, nullptr},
    {"interlaced", "420", 64, "30000:1001",
     {"--tff", "--bframes", "2", "--b-adapt", "0", "--no-scenecut", "--keyint", "10"}, nullptr},
    {"chroma_422", "422", 48, "25:1", {"--output-csp", "i422", "--bframes", "1", "--b-adapt", "0", "--no-scenecut"},
     nullptr},
    {"dts_compress_film", "420", 48, "24000:1001",
     {"--dts-compress", "--bframes", "2", "--b-pyramid", "normal", "--b-adapt", "0", "--no-scenecut", "--keyint", "15"},
     &flvmeta_after_dts_compression},
    {"short_gop_sar", "420", 48, "25:1", {"--keyint", "4", "--sar", "4:3"}, nullptr},
};

class Containers : public testing::TestWithParam<ContainerCase> {};

TEST_P(Containers, FramesComeBackUnchanged)
{
    const ContainerCase &c = GetParam();
    ScratchDir dir;
    Clip clip = write_clip(dir, c.chroma, 40, c.rate, c.height);
    encode_to(c.args, dir / "out.264", dir / "raw.yuv", clip, dir);
    const std::string raw = read_file(dir / "out.264");
    const bool b_frames = std::find(c.args.begin(), c.args.end(), "--bframes") != c.args.end();
    for (const char *muxer : muxers) {
        SCOPED_TRACE(muxer);
        const std::string out = dir / (std::string("out.") + muxer);
        encode_to(c.args, out, dir / "recon.yuv", clip, dir);
        EXPECT_EQ(read_file(dir / "recon.yuv"), read_file(dir / "raw.yuv")) << "the container changed the encode";
        Demuxed d = demux(out);
        Expect e{clip.frames, clip.frame_seconds, std::string(muxer) != "flv" || !b_frames};
        expect_same_frames(raw, d, e);
        EXPECT_NEAR(d.duration, clip.frames * clip.frame_seconds, 0.002) << "the stated duration";
        expect_decodes_to_dump(d, read_file(dir / "recon.yuv"));
        expect_validators_accept(muxer, out, dir, c.flvmeta_tolerated ? *c.flvmeta_tolerated : Tolerated{});
    }
}

/* a program of 4:2:0 alone has the 4:2:0 cases */
INSTANTIATE_TEST_SUITE_P(Program, Containers,
                         testing::ValuesIn(program_cases(container_cases,
                                                         [](const Program &p, const ContainerCase &c) {
                                                             return p.all_chroma || !strcmp(c.chroma, "420");
                                                         })),
                         [](const testing::TestParamInfo<ContainerCase> &i) { return std::string(i.param.name); });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Containers);

/* Standard output into a pipe: no rewriting at the end, MP4 in fragments. */
PROGRAM_TEST(Containers, PipesCarryPlayableStreams)
{
    ScratchDir dir;
    Clip clip = write_clip(dir, "420", 30, "25:1");
    const std::vector<std::string> args{"--bframes", "2", "--b-adapt", "0", "--no-scenecut", "--keyint", "10"};
    encode_to(args, dir / "out.264", dir / "raw.yuv", clip, dir);
    for (const char *muxer : muxers) {
        SCOPED_TRACE(muxer);
        const std::string out = dir / (std::string("pipe.") + muxer);
        std::string cmd = "\"$ZARN\"" + today_shell() + " --preset ultrafast --no-progress --bframes 2 --b-adapt 0 "
                          "--no-scenecut --keyint 10 --dump-yuv '" + (dir / "recon.yuv") + "' --muxer " + muxer +
                          " -o - '" + clip.path + "' | cat > '" + out + "'";
        RunResult r = shell(cmd, dir);
        ASSERT_EQ(r.status, 0) << r.err;
        Demuxed d = demux(out);
        expect_same_frames(read_file(dir / "out.264"), d, {clip.frames, clip.frame_seconds, muxer[0] != 'f'});
        expect_decodes_to_dump(d, read_file(dir / "recon.yuv"));
        expect_validators_accept(muxer, out, dir, flvmeta_on_a_pipe);
        std::string bytes = read_file(out);
        if (std::string(muxer) == "mp4") {
            /* a fragment at each keyframe: frames 0, 10 and 20 */
            size_t fragments = 0;
            for (size_t p = bytes.find("moof"); p != std::string::npos; p = bytes.find("moof", p + 4))
                fragments++;
            EXPECT_EQ(fragments, 3u);
            EXPECT_NEAR(d.duration, clip.frames * clip.frame_seconds, 0.002);
        }
    }
}

/* A named pipe is no regular file either: MP4 goes out in fragments there too. */
PROGRAM_TEST(Containers, NamedPipesCarryPlayableStreams)
{
    ScratchDir dir;
    Clip clip = write_clip(dir, "420", 30, "25:1");
    for (const char *muxer : muxers) {
        SCOPED_TRACE(muxer);
        const std::string fifo = dir / (std::string("fifo.") + muxer), out = dir / (std::string("got.") + muxer);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        RunResult r = shell("cat '" + fifo + "' > '" + out + "' & \"$ZARN\"" + today_shell() +
                                " --preset ultrafast --no-progress --keyint 10 -o '" + fifo + "' '" + clip.path +
                                "'; status=$?; wait; exit $status",
                            dir);
        ASSERT_EQ(r.status, 0) << r.err;
        Demuxed d = demux(out);
        ASSERT_EQ(d.error, "");
        EXPECT_EQ(d.packets.size(), 30u);
        if (std::string(muxer) == "mp4")
            EXPECT_TRUE(contains(read_file(out), "moof")) << "no fragments";
        expect_validators_accept(muxer, out, dir, flvmeta_on_a_pipe);
    }
}

/* Standard output redirected to a regular file is rewritten at the end like a
 * named file: the duration is there. */
PROGRAM_TEST(Containers, StandardOutputIntoAFileGetsItsDuration)
{
    ScratchDir dir;
    Clip clip = write_clip(dir, "420", 30, "25:1");
    for (const char *muxer : muxers) {
        SCOPED_TRACE(muxer);
        RunResult r = zarn(today({"--preset", "ultrafast", "--no-progress", "--muxer", muxer, "-o", "-", clip.path}),
                           dir);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string out = dir / (std::string("stdout.") + muxer);
        write_file(out, r.out);
        Demuxed d = demux(out);
        ASSERT_EQ(d.error, "");
        EXPECT_EQ(d.packets.size(), 30u);
        EXPECT_NEAR(d.duration, 1.2, 0.002);
        expect_validators_accept(muxer, out, dir);
    }
}

/* ---- Failing outputs ----------------------------------------------------------- */

PROGRAM_TEST(Containers, FailingOutputsFailTheRun)
{
    ScratchDir dir;
    Clip small = write_clip(dir, "420", 2, "25:1");
    ASSERT_EQ(mkdir((dir / "a_directory.mkv").c_str(), 0755), 0);
    struct {
        std::string target, message;
    } const cases[] = {
        {dir / "no/such/dir/out", "could not open output file"},
        {dir / "a_directory.mkv", "could not open output file"},
        /* a full disk: the small stream stays buffered until the close */
        {"/dev/full", "error"},
    };
    for (const char *muxer : muxers)
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(muxer) + " into " + c.target);
            RunResult r = zarn(today({"--preset", "ultrafast", "--no-progress", "--muxer", muxer, "-o", c.target,
                                      small.path}),
                               dir);
            EXPECT_NE(r.status, 0) << r.err;
            EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        }
}

/* A reader that goes away before the end. */
PROGRAM_TEST(Containers, ClosedPipeFailsTheRun)
{
    ScratchDir dir;
    Clip clip = write_clip(dir, "420", 30, "25:1");
    for (const char *muxer : muxers) {
        SCOPED_TRACE(muxer);
        shell("( \"$ZARN\"" + today_shell() + " --qp 0 --preset ultrafast --no-progress --muxer " + muxer +
                  " -o - '" + clip.path + "'; echo $? > '" + (dir / "status") + "' ) | head -c 100 > /dev/null",
              dir);
        EXPECT_NE(read_file(dir / "status"), "0\n");
        EXPECT_NE(read_file(dir / "status"), "");
    }
}

/* ---- SIGINT ---------------------------------------------------------------------- */

/* SIGINT, and SIGTERM and SIGHUP as other programs send them, close the file
 * as at the end of the input; only Ctrl-C counts as a finished run. With
 * B-frames the encoder holds frames back: the file lasts as long as the frames
 * it got, not as those read. */
PROGRAM_TEST(Containers, InterruptedEncodeLeavesAWholeFile)
{
    /* the program may stop reading before the feed ends */
    signal(SIGPIPE, SIG_IGN);
    ScratchDir dir;
    const std::string clip = y4m_clip("420", 64, 48, 8, 1, " F25:1 Ip A1:1");
    const size_t header_end = clip.find('\n') + 1;
    const struct {
        int signal;
        std::vector<std::string> extra;
        int status;
    } cases[] = {
        {SIGINT, {}, 0},
        {SIGINT, {"--bframes", "8", "--b-adapt", "0"}, 0},
        {SIGTERM, {}, 255},
        {SIGHUP, {"--bframes", "8", "--b-adapt", "0"}, 255},
    };
    for (const auto &c : cases)
        for (const char *muxer : muxers) {
            const std::vector<std::string> &extra = c.extra;
            SCOPED_TRACE(std::string(muxer) + " " + strsignal(c.signal) + (extra.empty() ? "" : " with B-frames"));
            const std::string out = dir / (std::string("cut.") + muxer);
            FifoFeed feed;
            feed.path = dir / "input.y4m";
            unlink(feed.path.c_str());
            ASSERT_EQ(mkfifo(feed.path.c_str(), 0644), 0);
            feed.header = clip.substr(0, header_end);
            feed.frames.assign(42, clip.substr(header_end));
            feed.before = 40;
            pthread_t writer;
            ASSERT_EQ(pthread_create(&writer, NULL, feed_fifo, &feed), 0);
            std::vector<std::string> args = {"--preset", "ultrafast", "--no-progress", "--demuxer", "y4m"};
            args.insert(args.end(), extra.begin(), extra.end());
            args.insert(args.end(), {"-o", out, feed.path});
            RunResult r = run(
                with_program(today(args)), dir, "/dev/null",
                [&] {
                    if (!feed.drained)
                        return false;
                    feed.signalled = true;
                    return true;
                },
                {c.signal});
            feed.signalled = true;
            pthread_join(writer, NULL);
            EXPECT_EQ(r.status, c.status) << r.err;
            EXPECT_TRUE(contains(r.err, "aborted at input frame")) << r.err;
            Demuxed d = demux(out);
            ASSERT_EQ(d.error, "");
            EXPECT_GE(d.packets.size(), 30u);
            if (!extra.empty())
                EXPECT_LT(d.packets.size(), 40u) << "no frame was held back";
            /* from the first frame shown to the end of the last one written (B-frames
             * may leave frames missing before it) */
            int64_t first = INT64_MAX, last = INT64_MIN;
            for (const Packet &p : d.packets) {
                first = std::min(first, p.pts);
                last = std::max(last, p.pts);
            }
            EXPECT_NEAR(d.duration, (double)(last - first) * av_q2d(d.time_base) + 1 / 25.0, 0.002)
                << "the duration of what was written";
            expect_validators_accept(muxer, out, dir,
                                     extra.empty() ? Tolerated{} : flvmeta_after_an_abort_with_b_frames);
        }
}

/* A writer that sends the header and a few frames and then nothing, holding
 * the pipe open until released (or for at most 10 s). */
struct SilentFeed {
    std::string path, data;
    std::atomic<bool> drained{false}, released{false};
};

void *feed_then_hold(void *arg)
{
    SilentFeed *f = (SilentFeed *)arg;
    FILE *out = fopen(f->path.c_str(), "wb");
    if (!out)
        return NULL;
    fwrite(f->data.data(), 1, f->data.size(), out);
    fflush(out);
    for (int unread = 1; unread > 0;) {
        if (ioctl(fileno(out), FIONREAD, &unread))
            break;
        usleep(10000);
    }
    f->drained = true;
    for (int i = 0; i < 1000 && !f->released; i++)
        usleep(10000);
    fclose(out);
    return NULL;
}

/* The first Ctrl-C waits for the read in progress; when that read never
 * returns, a second one ends the program at once, whichever thread reads. */
PROGRAM_TEST(Containers, SecondInterruptEndsABlockedRead)
{
    signal(SIGPIPE, SIG_IGN);
    ScratchDir dir;
    for (const std::vector<std::string> &extra : {std::vector<std::string>{}, {"--thread-input"}}) {
        SCOPED_TRACE(extra.empty() ? "read on the main thread" : "read on the input thread");
        SilentFeed feed;
        feed.path = dir / "silent.y4m";
        unlink(feed.path.c_str());
        ASSERT_EQ(mkfifo(feed.path.c_str(), 0644), 0);
        feed.data = y4m_clip("420", 64, 48, 8, 5, " F25:1 Ip A1:1");
        pthread_t writer;
        ASSERT_EQ(pthread_create(&writer, NULL, feed_then_hold, &feed), 0);
        std::vector<std::string> args = {"--preset", "ultrafast", "--no-progress", "--demuxer", "y4m"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"-o", dir / "cut.mkv", feed.path});
        int64_t signalled_at = 0;
        RunResult r = run(
            with_program(today(args)), dir, "/dev/null",
            [&] {
                signalled_at = zarn_time_usec();
                return (bool)feed.drained;
            },
            {SIGINT, SIGINT});
        const double after_signals = (zarn_time_usec() - signalled_at) / 1e6;
        feed.released = true;
        pthread_join(writer, NULL);
        EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
        EXPECT_LT(after_signals, 5.0) << "the program outlived the second Ctrl-C";
        EXPECT_TRUE(contains(r.err, "zarn [error]: stopped at once: the output file is left unfinished")) << r.err;
    }
}

/* SIGHUP or SIGTERM that the program was started to ignore (nohup) stays
 * ignored: the encode goes on to the end of the input. */
PROGRAM_TEST(Containers, IgnoredStopSignalsStayIgnored)
{
    signal(SIGPIPE, SIG_IGN);
    ScratchDir dir;
    const std::string clip = y4m_clip("420", 64, 48, 8, 1, " F25:1 Ip A1:1");
    const size_t header_end = clip.find('\n') + 1;
    for (auto [sig, name] : {std::pair<int, const char *>{SIGHUP, "HUP"}, {SIGTERM, "TERM"}}) {
        SCOPED_TRACE(name);
        FifoFeed feed;
        feed.path = dir / "input.y4m";
        unlink(feed.path.c_str());
        ASSERT_EQ(mkfifo(feed.path.c_str(), 0644), 0);
        feed.header = clip.substr(0, header_end);
        feed.frames.assign(42, clip.substr(header_end));
        feed.before = 40;
        pthread_t writer;
        ASSERT_EQ(pthread_create(&writer, NULL, feed_fifo, &feed), 0);
        std::vector<std::string> args = {"/bin/sh", "-c", std::string("trap '' ") + name + "; exec \"$@\"", "sh"};
        for (const std::string &a : with_program(today({"--preset", "ultrafast", "--no-progress", "--demuxer", "y4m",
                                                        "-o", dir / "whole.mkv", feed.path})))
            args.push_back(a);
        RunResult r = run(
            args, dir, "/dev/null",
            [&] {
                if (!feed.drained)
                    return false;
                feed.signalled = true;
                return true;
            },
            {sig});
        feed.signalled = true;
        pthread_join(writer, NULL);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(contains(r.err, "aborted")) << r.err;
        Demuxed d = demux(dir / "whole.mkv");
        ASSERT_EQ(d.error, "");
        EXPECT_EQ(d.packets.size(), 42u);
    }
}

/* ---- The modules themselves ---------------------------------------------------- */

/* Header units as the encoder hands them to a container: 4-byte lengths. */
struct FakeHeaders {
    std::string bytes;
    zarn_nal nal[3] = {};
    FakeHeaders()
    {
        const std::string sps("\x67\x64\x00\x1f\xac\xd9\x40\x50\x05\xbb\x01\x10", 12), pps("\x68\xeb\xe3\xcb\x22\xc0", 6),
            sei("\x06\x05\x01\x00\x80", 5);
        for (const std::string *u : {&sps, &pps, &sei}) {
            uint32_t n = (uint32_t)u->size();
            bytes += std::string{(char)(n >> 24), (char)(n >> 16), (char)(n >> 8), (char)n} + *u;
        }
        size_t pos = 0;
        for (int i = 0; i < 3; i++) {
            int n = (int)(i == 0 ? 16 : i == 1 ? 10 : 9);
            nal[i].p_payload = (uint8_t *)&bytes[pos];
            nal[i].i_payload = n;
            pos += n;
        }
    }
};

zarn_param module_param()
{
    zarn_param p;
    zarn_param_default(&p);
    p.i_width = 1920;
    p.i_height = 1080;
    p.i_fps_num = 25;
    p.i_fps_den = 1;
    p.i_timebase_num = 1;
    p.i_timebase_den = 25;
    return p;
}

/* An unsigned element as the writer puts it: ID, size, minimal big-endian value. */
std::string ebml_uint(const std::string &id, unsigned v)
{
    std::string value;
    for (; v; v >>= 8)
        value.insert(value.begin(), (char)(v & 255));
    if (value.empty())
        value = std::string(1, '\0');
    return id + (char)(0x80 | value.size()) + value;
}

/* Display size and stereo mode in the track, and as a Matroska reader sees them. */
MODULE_TEST(MatroskaOutput, DisplaySizeFromPackingAndAspectRatio)
{
    struct {
        int frame_packing, sar_w, sar_h;
        int width, height;
        unsigned display_width, display_height;
        int stereo_mode;         /* -1: no StereoMode element */
        AVRational sar;          /* what the reader derives from the display size */
        const char *reader_mode; /* libavformat's name of the stereo mode, "" for none */
    } const cases[] = {
        {-1, 4, 3, 1440, 1080, 1920, 1080, -1, {4, 3}, ""},
        {-1, 10, 11, 720, 576, 720, 633, -1, {192, 211}, ""}, /* 576 x 11 / 10, truncated */
        {-1, 0, 0, 1920, 1080, 1920, 1080, -1, {1, 1}, ""},
        /* the reader gives each view its own aspect back */
        {3, 1, 1, 1920, 1080, 960, 1080, 1, {1, 1}, "left_right"},
        {4, 1, 1, 1920, 1080, 1920, 540, 3, {1, 1}, "top_bottom"},
        {6, 1, 1, 1920, 1080, 1920, 1080, 0, {1, 1}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("frame packing " + std::to_string(c.frame_packing) + " sar " + std::to_string(c.sar_w) + ":" +
                     std::to_string(c.sar_h));
        ScratchDir dir;
        std::string path = dir / "out.mkv";
        zarn_param p = module_param();
        p.i_width = c.width;
        p.i_height = c.height;
        p.i_frame_packing = c.frame_packing;
        p.vui.i_sar_width = c.sar_w;
        p.vui.i_sar_height = c.sar_h;
        cli_handle h;
        output_options opt{};
        FakeHeaders headers;
        ASSERT_EQ(mkv_output.open_file(path.c_str(), &h, &opt), 0);
        ASSERT_EQ(mkv_output.set_param(h, &p), 0);
        EXPECT_EQ(mkv_output.write_headers(h, headers.nal), 12 + 6 + 9);
        uint8_t frame[] = {0, 0, 0, 2, 0x65, 0x88};
        zarn_picture pic;
        zarn_picture_clear(&pic);
        pic.b_keyframe = 1;
        pic.i_type = ZARN_FRAMETYPE_IDR;
        EXPECT_EQ(mkv_output.write_frame(h, frame, sizeof(frame), &pic), (int)sizeof(frame));
        ASSERT_EQ(mkv_output.close_file(h, 0, -1), 0);
        Demuxed d = demux(path);
        ASSERT_EQ(d.error, "");
        EXPECT_EQ(d.width, c.width);
        EXPECT_EQ(av_cmp_q(d.sar, c.sar), 0) << d.sar.num << ":" << d.sar.den;
        EXPECT_EQ(d.stereo_mode, c.reader_mode);
        const std::string file = read_file(path);
        EXPECT_TRUE(contains(file, ebml_uint("\x54\xB0", c.display_width))) << "DisplayWidth " << c.display_width;
        EXPECT_TRUE(contains(file, ebml_uint("\x54\xBA", c.display_height))) << "DisplayHeight " << c.display_height;
        if (c.stereo_mode >= 0)
            EXPECT_TRUE(contains(file, ebml_uint("\x53\xB8", c.stereo_mode))) << "StereoMode " << c.stereo_mode;
        else
            EXPECT_FALSE(contains(file, "\x53\xB8")) << "a StereoMode without frame packing";
        ASSERT_EQ(d.packets.size(), 1u);
        EXPECT_EQ(d.packets[0].data, std::string("\0\0\0\5\x06\x05\x01\x00\x80", 9) + std::string((char *)frame, 6))
            << "the header SEI leads the first frame";
        EXPECT_NEAR(d.duration, 0.04, 1e-6);
    }
}

/* The element sizes at the edges of each length form (the all-ones value of a
 * form means "unknown size" and must move to the next form), and the minimal
 * big-endian numbers of unsigned elements. */
MODULE_TEST(MatroskaOutput, SizeAndNumberForms)
{
    const struct {
        uint64_t size;
        const char *bytes;
        size_t n;
    } sizes[] = {
        {0, "\x80", 1},
        {126, "\xFE", 1},
        {127, "\x40\x7F", 2},
        {16382, "\x7F\xFE", 2},
        {16383, "\x20\x3F\xFF", 3},
        {0x1FFFFE, "\x3F\xFF\xFE", 3},
        {0x1FFFFF, "\x10\x1F\xFF\xFF", 4},
        {0xFFFFFFE, "\x1F\xFF\xFF\xFE", 4},
        {0xFFFFFFF, "\x08\x0F\xFF\xFF\xFF", 5},
        {0xFFFFFFFF, "\x08\xFF\xFF\xFF\xFF", 5},
    };
    const struct {
        uint32_t id;
        uint64_t value;
        const char *bytes;
        size_t n;
    } numbers[] = {
        {0xE7, 0, "\xE7\x81\x00", 3},
        {0x4286, 1, "\x42\x86\x81\x01", 4},
        {0x2AD7B1, 50000, "\x2A\xD7\xB1\x82\xC3\x50", 6},
        {0x1A45DFA3, 0x100, "\x1A\x45\xDF\xA3\x82\x01\x00", 7},
        {0xB0, UINT64_MAX, "\xB0\x88\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10},
    };
    ebml_writer *w = ebml_create_writer("/dev/null");
    ASSERT_NE(w, nullptr);
    ebml_element *e = ebml_new_element(ebml_root(w), 0xA3);
    ASSERT_NE(e, nullptr);
    std::string want;
    for (const auto &c : sizes) {
        ASSERT_EQ(ebml_put_size(e, c.size), 0);
        want.append(c.bytes, c.n);
    }
    for (const auto &c : numbers) {
        ASSERT_EQ(ebml_put_uint(e, c.id, c.value), 0);
        want.append(c.bytes, c.n);
    }
    uint32_t length;
    const uint8_t *data = ebml_element_data(e, &length);
    EXPECT_EQ(std::string((const char *)data, length), want);
    EXPECT_EQ(ebml_close(w, 0), 0);
}

/* A cluster is written once it passes 1 MiB, and a frame too far in time from
 * its cluster's timecode (more than a 16-bit count of 50 us ticks) starts a
 * new one; every frame comes back with its time. */
MODULE_TEST(MatroskaOutput, ClustersEndBySizeAndBySpan)
{
    ScratchDir dir;
    std::string path = dir / "out.mkv";
    zarn_param p = module_param();
    cli_handle h;
    output_options opt{};
    FakeHeaders headers;
    ASSERT_EQ(mkv_output.open_file(path.c_str(), &h, &opt), 0);
    ASSERT_EQ(mkv_output.set_param(h, &p), 0);
    ASSERT_GT(mkv_output.write_headers(h, headers.nal), 0);
    const struct {
        int size;
        int64_t pts;
    } frames[] = {{700000, 0}, {700000, 1}, {200, 2}, {200, 3}, {200, 44}, {200, 45}};
    std::vector<std::string> sent;
    for (const auto &f : frames) {
        std::string bytes(f.size, (char)(f.pts + 1));
        bytes.replace(0, 5, std::string{(char)((f.size - 4) >> 24), (char)((f.size - 4) >> 16),
                                        (char)((f.size - 4) >> 8), (char)(f.size - 4), 0x41});
        zarn_picture pic;
        zarn_picture_clear(&pic);
        pic.i_pts = pic.i_dts = f.pts;
        pic.b_keyframe = f.pts == 0;
        ASSERT_EQ(mkv_output.write_frame(h, (uint8_t *)&bytes[0], f.size, &pic), f.size);
        sent.push_back(bytes);
    }
    ASSERT_EQ(mkv_output.close_file(h, 45, 44), 0);
    sent[0] = std::string("\0\0\0\5\x06\x05\x01\x00\x80", 9) + sent[0];
    const std::string file = read_file(path);
    size_t clusters = 0;
    for (size_t pos = file.find("\x1F\x43\xB6\x75"); pos != std::string::npos;
         pos = file.find("\x1F\x43\xB6\x75", pos + 4))
        clusters++;
    /* frames 0 and 1 fill the first; 2 and 3 the second; 44 is 1.76 s on */
    EXPECT_EQ(clusters, 3u);
    Demuxed d = demux(path);
    ASSERT_EQ(d.error, "");
    ASSERT_EQ(d.packets.size(), sent.size());
    for (size_t k = 0; k < sent.size(); k++) {
        EXPECT_TRUE(d.packets[k].data == sent[k]) << "frame " << k;
        EXPECT_NEAR(seconds(d.packets[k].pts, d.time_base), frames[k].pts * 0.04, 1e-6) << "frame " << k;
    }
    EXPECT_NEAR(d.duration, 46 * 0.04, 1e-6);
}

/* A tag's size has 24 bits: a larger frame is refused, not wrapped. */
MODULE_TEST(FlashVideoOutput, OversizedTagIsRefused)
{
    ScratchDir dir;
    std::string path = dir / "out.flv";
    cli_handle h;
    output_options opt{};
    zarn_param p = module_param();
    FakeHeaders headers;
    ASSERT_EQ(flv_output.open_file(path.c_str(), &h, &opt), 0);
    ASSERT_EQ(flv_output.set_param(h, &p), 0);
    ASSERT_GT(flv_output.write_headers(h, headers.nal), 0);
    zarn_picture pic;
    zarn_picture_clear(&pic);
    pic.b_keyframe = 1;
    /* the tag data is the frame, 5 bytes of tag head and the header SEI */
    std::vector<uint8_t> frame(0xFFFFFF - 5 - 9, 0x11);
    EXPECT_EQ(flv_output.write_frame(h, frame.data(), (int)frame.size(), &pic), (int)frame.size());
    std::vector<uint8_t> big(0xFFFFFF - 4, 0x22);
    pic.i_pts = pic.i_dts = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(flv_output.write_frame(h, big.data(), (int)big.size(), &pic), -1);
    EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(), "exceeds the largest FLV tag"));
    EXPECT_EQ(flv_output.close_file(h, 1, 0), 0);
    /* what was written stays whole: the largest tag, and nothing of the refused one */
    Demuxed d = demux(path);
    ASSERT_EQ(d.error, "");
    ASSERT_EQ(d.packets.size(), 1u);
    EXPECT_EQ(d.packets[0].data.size(), frame.size() + 9);
}

MODULE_TEST(Mp4Output, MediaTimescaleBeyondTheMuxerIsRefused)
{
    struct {
        uint32_t timebase_den;
        int bframes, dts_compress;
        int result;
    } const cases[] = {
        {25, 0, 0, 0},
        {0x7FFFFFFF, 0, 0, 0},
        {0x7FFFFFFF, 2, 1, -1}, /* times the B-frame delay plus one */
        {4294967295u, 2, 1, -1},
        {4294967295u, 0, 0, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.timebase_den) + " with " + std::to_string(c.bframes) + " B-frames");
        ScratchDir dir;
        std::string path = dir / "out.mp4";
        cli_handle h;
        output_options opt{c.dts_compress};
        zarn_param p = module_param();
        p.i_timebase_den = c.timebase_den;
        p.i_bframes = c.bframes;
        ASSERT_EQ(mp4_output.open_file(path.c_str(), &h, &opt), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(mp4_output.set_param(h, &p), c.result);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.result)
            EXPECT_TRUE(contains(err, "MP4 media timescale")) << err;
        EXPECT_EQ(mp4_output.close_file(h, 0, 0), 0);
    }
}

/* Every container's close reports the bytes a full disk lost. */
MODULE_TEST(ContainerOutputs, FullDiskFailsTheClose)
{
    const output_module *modules[] = {&mkv_output, &flv_output, &mp4_output};
    for (const output_module *m : modules) {
        cli_handle h;
        output_options opt{};
        zarn_param p = module_param();
        FakeHeaders headers;
        testing::internal::CaptureStderr();
        ASSERT_EQ(m->open_file("/dev/full", &h, &opt), 0);
        int r = m->set_param(h, &p);
        if (r >= 0)
            r = m->write_headers(h, headers.nal);
        uint8_t frame[] = {0, 0, 0, 2, 0x65, 0x88};
        zarn_picture pic;
        zarn_picture_clear(&pic);
        pic.b_keyframe = 1;
        if (r >= 0)
            r = m->write_frame(h, frame, sizeof(frame), &pic);
        int closed = m->close_file(h, 0, -1);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(r < 0 || closed < 0) << "module " << (m == &mkv_output ? "mkv" : m == &flv_output ? "flv" : "mp4");
    }
}

} // namespace

/* ---- Variable frame rate, through the library ------------------------------------ */

namespace {

struct CodedFrame {
    std::string bytes;
    int64_t pts, dts;
    bool key;
};

struct CodedStream {
    zarn_param param; /* the encoder's final settings */
    std::string headers;
    int header_sizes[3] = {};
    std::vector<CodedFrame> frames;
    int64_t largest_pts = -1, second_largest_pts = -1;
};

/* Encodes 64x48 pictures at the given timestamps (time base 1/timebase_den) with
 * B-frames, as the program does for a variable-rate input; false when the
 * encoder would not open or failed. */
bool encode_at(const std::vector<int64_t> &pts, uint32_t timebase_den, CodedStream *out)
{
    zarn_param p;
    if (zarn_param_default_with_preset(&p, "ultrafast", NULL))
        return false;
    const char *const settings[][2] = {
        {"qp", "26"},       {"threads", "1"}, {"lookahead-threads", "1"}, {"sync-lookahead", "0"},
        {"bframes", "2"},   {"b-adapt", "0"}, {"b-pyramid", "normal"},    {"scenecut", "0"},
        {"keyint", "20"},   {"annexb", "0"},  {"repeat-headers", "0"},    {"log", "-1"},
    };
    for (const auto &s : settings)
        if (zarn_param_set_by_name(&p, s[0], s[1]))
            return false;
    p.i_width = 64;
    p.i_height = 48;
    p.i_csp = ZARN_CSP_I420 | (zarn_build_bit_depth > 8 ? ZARN_CSP_FLAG_16BIT : 0);
    p.b_variable_rate_input = 1;
    p.i_timebase_num = 1;
    p.i_timebase_den = timebase_den;
    p.i_fps_num = 30;
    p.i_fps_den = 1;
    zarn_encoder *h = zarn_encoder_open(&p);
    if (!h)
        return false;
    zarn_encoder_get_params(h, &out->param);
    zarn_nal *nal;
    int i_nal;
    bool ok = zarn_encoder_headers(h, &nal, &i_nal) > 0 && i_nal == 3;
    for (int i = 0; ok && i < 3; i++) {
        out->headers.append((const char *)nal[i].p_payload, nal[i].i_payload);
        out->header_sizes[i] = nal[i].i_payload;
    }
    zarn_picture pic, pic_out;
    zarn_picture_clear(&pic);
    ok = ok && !zarn_picture_alloc_planes(&pic, p.i_csp, 64, 48);
    auto take = [&](int size) {
        if (size < 0)
            ok = false;
        if (size > 0)
            out->frames.push_back({std::string((const char *)nal[0].p_payload, size), pic_out.i_pts, pic_out.i_dts,
                                   pic_out.b_keyframe != 0});
    };
    for (size_t f = 0; ok && f < pts.size(); f++) {
        for (int plane = 0; plane < 3; plane++) {
            int w = plane ? 32 : 64, rows = plane ? 24 : 48;
            for (int y = 0; y < rows; y++)
                for (int x = 0; x < w; x++) {
                    unsigned v = pattern_sample((int)f, plane, x, y, 255);
                    uint8_t *row = pic.image.plane[plane] + (ptrdiff_t)y * pic.image.i_stride[plane];
                    if (zarn_build_bit_depth > 8)
                        ((uint16_t *)row)[x] = (uint16_t)(v << (zarn_build_bit_depth - 8));
                    else
                        row[x] = (uint8_t)v;
                }
        }
        pic.i_pts = pts[f];
        out->second_largest_pts = out->largest_pts;
        out->largest_pts = pts[f];
        take(zarn_encoder_encode(h, &nal, &i_nal, &pic, &pic_out));
    }
    while (ok && zarn_encoder_frames_pending(h))
        take(zarn_encoder_encode(h, &nal, &i_nal, NULL, &pic_out));
    zarn_picture_free_planes(&pic);
    zarn_encoder_destroy(h);
    return ok && out->frames.size() == pts.size();
}

/* Writes the stream through one output module as the program does. */
bool write_through(const output_module &m, const std::string &path, CodedStream &s, int b_dts_compress)
{
    cli_handle h;
    output_options opt{b_dts_compress};
    if (m.open_file(path.c_str(), &h, &opt))
        return false;
    bool ok = m.set_param(h, &s.param) == 0;
    zarn_nal nal[3] = {};
    size_t pos = 0;
    for (int i = 0; i < 3; i++) {
        nal[i].p_payload = (uint8_t *)&s.headers[pos];
        nal[i].i_payload = s.header_sizes[i];
        pos += s.header_sizes[i];
    }
    ok = ok && m.write_headers(h, nal) > 0;
    for (CodedFrame &f : s.frames) {
        zarn_picture pic;
        zarn_picture_clear(&pic);
        pic.i_pts = f.pts;
        pic.i_dts = f.dts;
        pic.b_keyframe = f.key;
        ok = ok && m.write_frame(h, (uint8_t *)&f.bytes[0], (int)f.bytes.size(), &pic) == (int)f.bytes.size();
    }
    return m.close_file(h, s.largest_pts, s.second_largest_pts) == 0 && ok;
}

/* Each container gives back every timestamp of a variable-rate encode. */
void check_variable_rate(const std::vector<int64_t> &pts_ms, uint32_t timebase_den)
{
    SCOPED_TRACE("time base 1/" + std::to_string(timebase_den));
    std::vector<int64_t> pts;
    for (int64_t t : pts_ms)
        pts.push_back(t * (timebase_den / 1000));
    const double tick = 1.0 / timebase_den;
    CodedStream s;
    ASSERT_TRUE(encode_at(pts, timebase_den, &s)) << "the encoder refused the settings of this test";
    const struct {
        const char *muxer;
        const output_module *module;
    } outputs[] = {{"mkv", &mkv_output}, {"flv", &flv_output}, {"mp4", &mp4_output}};
    ScratchDir dir;
    for (const auto &o : outputs) {
        SCOPED_TRACE(o.muxer);
        const std::string path = dir / (std::string("vfr.") + o.muxer);
        ASSERT_TRUE(write_through(*o.module, path, s, 0));
        Demuxed d = demux(path);
        ASSERT_EQ(d.error, "");
        ASSERT_EQ(d.packets.size(), s.frames.size());
        const std::string sei = s.headers.substr(s.header_sizes[0] + s.header_sizes[1]);
        /* FLV starts its decode times at 0, moving every time by the B-frame delay */
        const int64_t shift = std::string(o.muxer) == "flv" ? -s.frames[0].dts : 0;
        for (size_t k = 0; k < s.frames.size(); k++) {
            const Packet &p = d.packets[k];
            EXPECT_EQ(p.data, (k ? "" : sei) + s.frames[k].bytes) << "frame " << k;
            EXPECT_EQ(p.key, s.frames[k].key) << "frame " << k;
            EXPECT_NEAR(seconds(p.pts, d.time_base), (s.frames[k].pts + shift) * tick, 1e-6) << "frame " << k;
            if (p.dts != AV_NOPTS_VALUE)
                EXPECT_NEAR(seconds(p.dts, d.time_base), (s.frames[k].dts + shift) * tick, 1e-6) << "frame " << k;
        }
        /* the last frame lasts as long as the one before it */
        EXPECT_NEAR(d.duration, (2 * s.largest_pts - s.second_largest_pts) * tick, 0.001);
        expect_validators_accept(o.muxer, path, dir, flvmeta_on_variable_rate);
    }
}

MODULE_TEST(Containers, VariableFrameRateKeepsEveryTimestamp)
{
    /* 60 frames at 30, 24 and 60 fps stretches with a pause, in milliseconds */
    std::vector<int64_t> pts_ms;
    for (int64_t t = 0, f = 0; f < 60; f++) {
        pts_ms.push_back(t);
        t += f < 20 ? 33 + (f % 3 == 0) : f < 40 ? 42 : f == 40 ? 500 : 17;
    }
    /* milliseconds, and the 90 kHz clock of broadcast streams */
    for (uint32_t timebase_den : {1000u, 90000u})
        check_variable_rate(pts_ms, timebase_den);
}

} // namespace
