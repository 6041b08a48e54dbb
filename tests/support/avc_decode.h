/*
 * avc_decode.h: the plumbing every test that decodes a stream shares around
 * libavcodec's H.264 decoder: opening it with the caller's settings, taking
 * every picture it has ready, feeding a whole Annex B stream one access unit
 * per packet as its parser splits them, and reading decoded samples.
 * Header only, so that the unit, front-end and end-to-end tests can all use it.
 */
#ifndef ZARN_TESTS_AVC_DECODE_H
#define ZARN_TESTS_AVC_DECODE_H

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

namespace zarn_test {

/* The one decode policy of every test: all the checks the decoder has, any
 * error fails the packet that has it, and one thread, so that what it reports
 * comes in stream order. */
static inline void avc_strict_policy(AVCodecContext *ctx)
{
    ctx->thread_count = 1;
    ctx->err_recognition = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_EXPLODE | AV_EF_COMPLIANT;
}

/* The H.264 decoder under the strict policy, configure(ctx) run between
 * allocation and opening for what a test needs beyond it (never a weaker
 * error policy); NULL when libavcodec has no such decoder or it does not open. */
template <class Configure>
static inline AVCodecContext *avc_decoder_open(Configure &&configure)
{
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec)
        return NULL;
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    if (!ctx)
        return NULL;
    avc_strict_policy(ctx);
    configure(ctx);
    if (avcodec_open2(ctx, codec, NULL) < 0)
        avcodec_free_context(&ctx);
    return ctx;
}

/* Hands every picture the decoder has ready to take(frame), unreferenced
 * after; stops early when take returns false. Result: the last
 * avcodec_receive_frame value (AVERROR(EAGAIN) or AVERROR_EOF when all were
 * taken). */
template <class Take>
static inline int avc_receive_all(AVCodecContext *ctx, AVFrame *frame, Take &&take)
{
    for (;;) {
        int r = avcodec_receive_frame(ctx, frame);
        if (r < 0)
            return r;
        bool more = take(frame);
        av_frame_unref(frame);
        if (!more)
            return r;
    }
}

/* Decodes an Annex B stream one access unit per packet, as the parser splits
 * it, then drains the decoder; take(frame) gets every picture in output order.
 * False when the parser or the decoder refused data (decoding goes on after a
 * refused packet). */
template <class Take>
static inline bool avc_decode_annexb(AVCodecContext *ctx, const uint8_t *stream, size_t size, Take &&take)
{
    AVCodecParserContext *parser = av_parser_init(AV_CODEC_ID_H264);
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    /* The parser reads ahead into padding it expects after the data. */
    std::vector<uint8_t> data(stream, stream + size);
    data.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    const uint8_t *pos = data.data();
    int left = (int)size;
    bool ok = parser && pkt && frame;
    while (parser && pkt && frame) {
        /* The parser holds the last access unit until a call without data
         * flushes it. */
        const bool flushing = left <= 0;
        uint8_t *unit = NULL;
        int unit_size = 0;
        const int used =
            av_parser_parse2(parser, ctx, &unit, &unit_size, flushing ? NULL : pos, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (used < 0) {
            ok = false;
            break;
        }
        pos += used;
        left -= used;
        if (unit_size) {
            pkt->data = unit;
            pkt->size = unit_size;
            if (avcodec_send_packet(ctx, pkt) < 0)
                ok = false;
            avc_receive_all(ctx, frame, take);
        } else if (flushing) {
            break;
        }
    }
    avcodec_send_packet(ctx, NULL);
    if (frame)
        avc_receive_all(ctx, frame, take);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    av_parser_close(parser);
    return ok;
}

/* Bytes of one sample of a decoded picture: 2 above 8 bits. */
static inline int avc_sample_bytes(const AVFrame *f)
{
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get((AVPixelFormat)f->format);
    return desc && desc->comp[0].depth > 8 ? 2 : 1;
}

/* Sample (x, y) of plane p of a decoded picture with bytes per sample. */
static inline int avc_sample(const AVFrame *f, int bytes, int p, int x, int y)
{
    const uint8_t *row = f->data[p] + (ptrdiff_t)y * f->linesize[p];
    if (bytes == 2) {
        uint16_t v;
        memcpy(&v, row + 2 * x, 2);
        return v;
    }
    return row[x];
}

} // namespace zarn_test

#endif
