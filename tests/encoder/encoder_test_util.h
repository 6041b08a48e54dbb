/*
 * encoder_test_util.h: what the encoder tests share: parameter set-up, synthetic
 * pictures, running an encode and decoding its stream with libavcodec.
 */
#ifndef ZARN_TEST_ENCODER_UTIL_H
#define ZARN_TEST_ENCODER_UTIL_H

#include "common/context.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/avc_decode.h"
#include "tests/support/build_cases.h"

extern "C" {
#include <libavutil/log.h>
}

namespace enc_test {

/* Messages of the encoder go here (and, at warning and above, to stderr). */
struct log_capture {
    std::vector<std::string> lines;
};
// The opaque pointer is the log_capture given in p_log_opaque, or NULL to keep nothing. Each call
// adds one element, cut at 2047 characters.
static inline void capture_log(void *opaque, int level, const char *fmt, va_list args)
{
    char buf[2048];
    vsnprintf(buf, sizeof(buf), fmt, args);
    if (opaque)
        static_cast<log_capture *>(opaque)->lines.push_back(buf);
    if (level <= ZARN_LOG_ERROR)
        fprintf(stderr, "zarn [error]: %s", buf);
}

static inline bool log_has(const log_capture &log, const std::string &text)
{
    // Messages are searched one at a time, so a text that spans two log calls is not found.
    for (const std::string &l : log.lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

static inline int chroma_format_of(int csp)
{
    // Flags such as ZARN_CSP_FLAG_16BIT must go first, or they would raise the value past the
    // ordered comparisons below. What is left below ZARN_CSP_I422 counts as 4:2:0.
    csp &= ZARN_CSP_MASK;
    return csp >= ZARN_CSP_I444 ? ZARN_CHROMA_444 : csp >= ZARN_CSP_I422 ? ZARN_CHROMA_422 : ZARN_CHROMA_420;
}

/* Constant-QP defaults at a small size, on the caller's thread, quiet. */
static inline void test_params(zarn_param *p, int width, int height, log_capture *log)
{
    zarn_param_default(p);
    p->i_width = width;
    p->i_height = height;
    p->i_csp = ZARN_CSP_I420 | (ZARN_HIGH_BIT_DEPTH ? ZARN_CSP_FLAG_16BIT : 0);
    p->i_threads = 1;
    p->i_lookahead_threads = 1;
    p->i_sync_lookahead = 0;
    p->rc.i_rc_mode = ZARN_RC_CQP;
    p->rc.i_qp_constant = 26;
    p->rc.b_mbtree = 0;
    p->rc.i_aq_mode = 0;
    p->rc.i_rc_lookahead = 0;
    p->i_scenecut = 0;
    p->i_b_adapt = 0;
    p->analyse.i_weightp = 0;
    p->analyse.i_subme = 5;
    p->analyse.i_trellis = 0;
    p->i_log_level = ZARN_LOG_WARNING;
    p->pf_log = capture_log;
    // Just the pointer is stored, so the log_capture must outlive the encoder opened with these
    // parameters.
    p->p_log_opaque = log;
    p->i_fps_num = 25;
    p->i_fps_den = 1;
}

/* One planar picture of the encoder's sample size. */
struct picture {
    int width, height, csp;
    // Rows are packed without padding: sample (x, y) of plane p sits at y * plane_width(p) + x,
    // the layout that picture_attach, read_dump and same_picture rely on.
    std::vector<pixel> plane[3];
    // Halving rounds down here, while decode_stream rounds chroma sizes up. Subsampled pictures
    // therefore need even sizes to compare equal: a width of 175 would give 87 here and 88 there.
    int plane_width(int p) const { return p && chroma_format_of(csp) != ZARN_CHROMA_444 ? width / 2 : width; }
    int plane_height(int p) const { return p && chroma_format_of(csp) == ZARN_CHROMA_420 ? height / 2 : height; }
};

/* Gradients with a moving square, or noise. */
static inline picture make_picture(int width, int height, int csp, int index, bool noise, uint32_t seed = 1)
{
    picture pic;
    pic.width = width;
    pic.height = height;
    pic.csp = csp;
    // The same seed and index give the same noise again, and the next index gives another: seed 1
    // with index 2 starts the generator at 15839.
    std::mt19937 rng(seed + 7919u * index);
    for (int p = 0; p < 3; p++) {
        const int w = pic.plane_width(p), h = pic.plane_height(p);
        pic.plane[p].resize((size_t)w * h);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                int v;
                if (noise)
                    v = (int)(rng() % (ZARN_PIXEL_MAX + 1));
                else {
                    // The ramp is built on the 8-bit scale, shifted up to the sample depth and
                    // wrapped by the mask. At 8 bits, x=100, y=10 in plane 0 gives 320, which
                    // wraps to 64.
                    v = ((x * 3 + y * 2 + p * 40) << (ZARN_BIT_DEPTH - 8)) & ZARN_PIXEL_MAX;
                    // The square moves 3 samples right and 2 down per picture and wraps before it
                    // leaves the plane: with w=176, index 60 gives 180 % 168 = 12. ZARN_MAX keeps
                    // the divisor above zero in planes of 8 samples or fewer.
                    const int sx = (index * 3) % ZARN_MAX(w - 8, 1), sy = (index * 2) % ZARN_MAX(h - 8, 1);
                    if (x >= sx && x < sx + 8 && y >= sy && y < sy + 8)
                        v = ZARN_PIXEL_MAX - v;
                }
                pic.plane[p][(size_t)y * w + x] = (pixel)v;
            }
    }
    return pic;
}

static inline void picture_attach(zarn_picture *zp, picture &pic)
{
    zarn_picture_clear(zp);
    zp->image.i_csp = pic.csp | (ZARN_HIGH_BIT_DEPTH ? ZARN_CSP_FLAG_16BIT : 0);
    zp->image.i_plane = 3;
    for (int p = 0; p < 3; p++) {
        // The planes are borrowed, not copied: pic keeps ownership, and must stay alive and
        // unresized while zp is in use.
        zp->image.plane[p] = (uint8_t *)pic.plane[p].data();
        // Strides count bytes, not samples: 176 samples of two bytes make 352.
        zp->image.i_stride[p] = pic.plane_width(p) * (int)sizeof(pixel);
    }
}

struct encoded_frame {
    int type;
    int64_t pts, dts;
    int size;
    // Copies of the NAL records, not of the payloads: p_payload still points to the encoder's
    // memory. For the bytes, use encode_result::stream.
    std::vector<zarn_nal> nals;
};

struct encode_result {
    std::vector<uint8_t> stream;
    std::vector<encoded_frame> frames;
    // When false, stream and frames still hold what was gathered before the failing call.
    bool ok = true;
};

static inline void append_nals(std::vector<uint8_t> &stream, zarn_nal *nal, int count)
{
    for (int i = 0; i < count; i++)
        stream.insert(stream.end(), nal[i].p_payload, nal[i].p_payload + nal[i].i_payload);
}

/* Headers, every picture, then the flush; the framed stream. */
static inline encode_result run_encode(zarn_encoder *h, std::vector<picture> &pics)
{
    encode_result r;
    zarn_nal *nal;
    int count;
    int size = zarn_encoder_headers(h, &nal, &count);
    if (size < 0) {
        r.ok = false;
        return r;
    }
    // The headers go into the stream but get no entry in frames, so the stream is longer than the
    // frame sizes added up.
    append_nals(r.stream, nal, count);
    // Reads nal and count by reference, so it has to run right after the encode call that set
    // them, before the next one overwrites them. A size of 0 means that no frame came out yet, and
    // nothing is recorded.
    auto collect = [&](int s, zarn_picture &out) {
        if (s > 0) {
            encoded_frame f;
            f.type = out.i_type;
            f.pts = out.i_pts;
            f.dts = out.i_dts;
            f.size = s;
            f.nals.assign(nal, nal + count);
            int sum = 0;
            for (int i = 0; i < count; i++)
                sum += nal[i].i_payload;
            EXPECT_EQ(sum, s);
            r.frames.push_back(f);
            append_nals(r.stream, nal, count);
        }
    };
    for (size_t i = 0; i < pics.size(); i++) {
        zarn_picture in, out;
        picture_attach(&in, pics[i]);
        // The timestamp is the input index, so a returned frame can be matched to its source
        // picture even when B-frames change the order.
        in.i_pts = (int64_t)i;
        zarn_picture_clear(&out);
        const int s = zarn_encoder_encode(h, &nal, &count, &in, &out);
        if (s < 0) {
            r.ok = false;
            return r;
        }
        collect(s, out);
    }
    // Delayed frames are drawn out with NULL input until none is pending. The encoder stays open,
    // and closing it is left to the caller.
    while (zarn_encoder_frames_pending(h)) {
        zarn_picture out;
        zarn_picture_clear(&out);
        const int s = zarn_encoder_encode(h, &nal, &count, NULL, &out);
        if (s < 0) {
            r.ok = false;
            return r;
        }
        collect(s, out);
    }
    return r;
}

struct decoded_picture {
    int width, height;
    std::vector<int> plane[3];
    int chroma_width, chroma_height;
};

/* Messages of the decoder at error level, for the duration of one decode. */
static inline std::string &decoder_errors()
{
    // Static storage because libavutil's log callback has no user pointer through which a caller's
    // string could be passed.
    static std::string text;
    return text;
}
static inline void keep_decoder_errors(void *, int level, const char *fmt, va_list args)
{
    // Lower levels are more severe in libavutil, so this drops what is more verbose than info.
    if (level > AV_LOG_INFO)
        return;
    char buf[1024];
    vsnprintf(buf, sizeof(buf), fmt, args);
    /* Concealment is reported at info level. */
    if (level <= AV_LOG_ERROR || strstr(buf, "concealing"))
        decoder_errors() += buf;
}

/* Decodes an Annex B stream with libavcodec's H.264 decoder; false when the
 * decoder reports an error or conceals anything. */
static inline bool decode_stream(const std::vector<uint8_t> &stream, std::vector<decoded_picture> &out)
{
    // The text and the log callback are shared state: old messages must go first or they would
    // fail this decode, and two decodes must not run at once.
    decoder_errors().clear();
    av_log_set_callback(keep_decoder_errors);
    AVCodecContext *ctx = zarn_test::avc_decoder_open([](AVCodecContext *) {});
    if (!ctx) {
        av_log_set_callback(av_log_default_callback);
        return false;
    }
    bool ok = zarn_test::avc_decode_annexb(ctx, stream.data(), stream.size(), [&](const AVFrame *frame) {
        decoded_picture d;
        d.width = frame->width;
        d.height = frame->height;
        const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get((AVPixelFormat)frame->format);
        // Rounds up, as the chroma planes of an odd-sized frame do: width 175 with a shift of 1
        // gives 88.
        d.chroma_width = AV_CEIL_RSHIFT(frame->width, desc->log2_chroma_w);
        d.chroma_height = AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h);
        const int bytes = zarn_test::avc_sample_bytes(frame);
        for (int p = 0; p < 3; p++) {
            const int w = p ? d.chroma_width : d.width, hh = p ? d.chroma_height : d.height;
            d.plane[p].resize((size_t)w * hh);
            for (int y = 0; y < hh; y++)
                for (int x = 0; x < w; x++)
                    d.plane[p][(size_t)y * w + x] = zarn_test::avc_sample(frame, bytes, p, x, y);
        }
        out.push_back(d);
        return true;
    });
    avcodec_free_context(&ctx);
    av_log_set_callback(av_log_default_callback);
    // Logged errors and concealment fail the decode even if libavcodec returned every picture.
    if (!decoder_errors().empty()) {
        fprintf(stderr, "decoder: %s", decoder_errors().c_str());
        ok = false;
    }
    return ok;
}

/* Reads a raw planar dump of count pictures of the picture's geometry. */
static inline std::vector<picture> read_dump(const std::string &path, const picture &geometry, int count)
{
    std::vector<picture> pics;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return pics;
    for (int i = 0; i < count; i++) {
        // Copying the geometry gives planes that already have the right size; fread then
        // overwrites their samples.
        picture p = geometry;
        bool ok = true;
        for (int k = 0; k < 3; k++)
            ok &= fread(p.plane[k].data(), sizeof(pixel), p.plane[k].size(), f) == p.plane[k].size();
        // A short read drops the incomplete picture and ends the loop, so callers must check the
        // size of the result: it can be less than count, and is zero if the file does not open.
        if (!ok)
            break;
        pics.push_back(p);
    }
    fclose(f);
    return pics;
}

static inline bool same_picture(const decoded_picture &d, const picture &p)
{
    if (d.width != p.width || d.height != p.height)
        return false;
    for (int k = 0; k < 3; k++) {
        // The sizes must match before the loop below may index both planes with one counter.
        if (d.plane[k].size() != p.plane[k].size())
            return false;
        for (size_t i = 0; i < d.plane[k].size(); i++)
            if (d.plane[k][i] != (int)p.plane[k][i])
                return false;
    }
    return true;
}

/* Number of threads of this process. */
static inline int thread_count()
{
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return -1;
    // Linux lists one numbered directory per thread here. The test on the first character leaves
    // out "." and "..", so five entries mean three threads.
    while (struct dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

static inline std::string temp_path(const char *stem)
{
    char name[256];
    snprintf(name, sizeof(name), "/tmp/zarn-%s-%d-XXXXXX", stem, (int)getpid());
    // mkstemp fills in the X characters and creates the file, which reserves the name. The file
    // stays behind, empty, for the caller to overwrite and remove.
    int fd = mkstemp(name);
    if (fd >= 0)
        close(fd);
    return name;
}

} // namespace enc_test

#endif
