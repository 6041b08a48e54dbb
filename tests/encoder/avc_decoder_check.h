/*
 * avc_decoder_check.h: hands an Annex B buffer to libavcodec's H.264 decoder and
 * reports whether it took it without complaint (send_packet succeeded with
 * errors made fatal, and nothing was logged at error level).
 */
#ifndef ZARN_TESTS_AVC_DECODER_CHECK_H
#define ZARN_TESTS_AVC_DECODER_CHECK_H

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <stdarg.h>
#include <stdio.h>

#include <mutex>
#include <string>
#include <vector>

namespace zarn_test {

static std::string av_error_log;
static std::mutex av_log_lock;

static inline void av_log_keep_errors(void *avcl, int level, const char *fmt, va_list args)
{
    if (level > AV_LOG_ERROR)
        return;
    char text[1024];
    vsnprintf(text, sizeof(text), fmt, args);
    av_error_log += text;
}

/* "" when the decoder accepted the data, else what went wrong. */
static inline std::string avc_decoder_accepts(const std::vector<uint8_t> &annexb)
{
    std::lock_guard<std::mutex> guard(av_log_lock);
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec)
        return "no H.264 decoder";
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    ctx->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_COMPLIANT;
    if (avcodec_open2(ctx, codec, NULL) < 0) {
        avcodec_free_context(&ctx);
        return "decoder does not open";
    }
    av_error_log.clear();
    av_log_set_callback(av_log_keep_errors);

    AVPacket *pkt = av_packet_alloc();
    av_new_packet(pkt, (int)annexb.size());
    memcpy(pkt->data, annexb.data(), annexb.size());
    int r = avcodec_send_packet(ctx, pkt);
    std::string result;
    if (r < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE];
        av_strerror(r, text, sizeof(text));
        result = std::string("send_packet: ") + text + "; ";
    }
    result += av_error_log;

    av_log_set_callback(av_log_default_callback);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return result;
}

} // namespace zarn_test

#endif
