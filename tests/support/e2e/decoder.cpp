/*
 * decoder.cpp: decoding with libavcodec's H.264 decoder (only ever its decoder).
 */
#include "tests/support/e2e/decoder.h"

#include "tests/support/avc_decode.h"

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/log.h>
}

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

namespace e2e {

/* libavcodec has one process-wide log callback; the tests decode one stream at
 * a time, and the lock keeps it so. */
static std::mutex decode_lock;
static std::string *log_sink;

static void keep_errors(void *avcl, int level, const char *fmt, va_list args)
{
    if (level > AV_LOG_ERROR || !log_sink)
        return;
    char text[1024];
    vsnprintf(text, sizeof(text), fmt, args);
    *log_sink += "libavcodec: ";
    *log_sink += text;
}

static char picture_type(int t)
{
    switch (t) {
    case AV_PICTURE_TYPE_I: return 'I';
    case AV_PICTURE_TYPE_P: return 'P';
    case AV_PICTURE_TYPE_B: return 'B';
    default: return '?';
    }
}

static void take_picture(const AVFrame *f, DecodeResult *out)
{
    DecodedPicture d;
    d.pts = f->pts;
    d.type = picture_type(f->pict_type);
    d.key = f->key_frame != 0;
    d.packet_size = f->pkt_size;
    d.interlaced = f->interlaced_frame != 0;
    d.top_field_first = f->top_field_first != 0;
    d.corrupt = (f->flags & AV_FRAME_FLAG_CORRUPT) || f->decode_error_flags;

    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get((AVPixelFormat)f->format);
    if (!desc || desc->nb_components != 3 || !(desc->flags & AV_PIX_FMT_FLAG_PLANAR)) {
        out->complaints += std::string("unexpected pixel format ") + (desc ? desc->name : "?") + "\n";
        return;
    }
    d.depth = desc->comp[0].depth;
    d.rgb = (desc->flags & AV_PIX_FMT_FLAG_RGB) != 0;
    d.frame.width = f->width;
    d.frame.height = f->height;
    d.frame.shift_x = desc->log2_chroma_w;
    d.frame.shift_y = desc->log2_chroma_h;
    const int bytes = d.depth > 8 ? 2 : 1;
    for (int p = 0; p < 3; p++) {
        /* Data planes are in coded order for YUV and for planar GBR alike:
         * G (coded as luma), then B and R, the two coded chroma planes. */
        const int src = p;
        const int pw = d.frame.plane_width(p), ph = d.frame.plane_height(p);
        d.frame.plane[p].resize((size_t)pw * ph);
        for (int y = 0; y < ph; y++)
            for (int x = 0; x < pw; x++)
                d.frame.plane[p][(size_t)y * pw + x] = (uint16_t)zarn_test::avc_sample(f, bytes, src, x, y);
    }
    out->pictures.push_back(std::move(d));
}

static void drain(AVCodecContext *ctx, AVFrame *frame, DecodeResult *out)
{
    int r = zarn_test::avc_receive_all(ctx, frame, [&](const AVFrame *f) {
        take_picture(f, out);
        return true;
    });
    if (r != AVERROR(EAGAIN) && r != AVERROR_EOF) {
        char e[128];
        av_strerror(r, e, sizeof(e));
        out->complaints += std::string("avcodec_receive_frame: ") + e + "\n";
    }
}

DecodeResult decode_stream(const std::vector<AccessUnit> &units, bool portable)
{
    std::lock_guard<std::mutex> guard(decode_lock);
    DecodeResult out;
    /* The flags are process-wide and read when the decoder sets up its
     * kernels: forced for this decode only, under the lock. */
    if (portable)
        av_force_cpu_flags(0);
    AVCodecContext *ctx = zarn_test::avc_decoder_open([](AVCodecContext *c) {
        /* Crop exactly as the SPS says, also on the left, where the decoder
         * otherwise keeps its rows aligned. */
        c->flags |= AV_CODEC_FLAG_UNALIGNED;
    });
    if (!ctx) {
        out.complaints = "no H.264 decoder in libavcodec, or it does not open\n";
        if (portable)
            av_force_cpu_flags(-1);
        return out;
    }
    log_sink = &out.complaints;
    av_log_set_callback(keep_errors);

    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    for (size_t i = 0; i < units.size(); i++) {
        const AccessUnit &u = units[i];
        av_new_packet(pkt, u.size);
        memcpy(pkt->data, u.data, (size_t)u.size);
        pkt->pts = u.pts;
        pkt->dts = u.dts;
        int r = avcodec_send_packet(ctx, pkt);
        av_packet_unref(pkt);
        if (r < 0) {
            char e[128];
            av_strerror(r, e, sizeof(e));
            out.complaints += "avcodec_send_packet (access unit " + std::to_string(i) + "): " + e + "\n";
        }
        drain(ctx, frame, &out);
    }
    avcodec_send_packet(ctx, NULL);
    drain(ctx, frame, &out);

    av_log_set_callback(av_log_default_callback);
    log_sink = NULL;
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    if (portable)
        av_force_cpu_flags(-1);
    return out;
}

} // namespace e2e
