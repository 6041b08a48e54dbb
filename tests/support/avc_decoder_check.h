/*
 * avc_decoder_check.h: hands an Annex B buffer of parameter sets and SEI to
 * libavcodec's H.264 decoder and reports whether it took them without
 * complaint: nothing logged at error level, bar the decoder's note that the
 * packet held no picture.
 */
#ifndef ZARN_TESTS_AVC_DECODER_CHECK_H
#define ZARN_TESTS_AVC_DECODER_CHECK_H

#include "tests/support/avc_decode.h"

extern "C" {
#include <libavutil/log.h>
}

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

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
    if (strcmp(text, "no frame!\n"))
        av_error_log += text;
}

/* "" when the decoder accepted the data, else what went wrong. */
static inline std::string avc_decoder_accepts(const std::vector<uint8_t> &annexb)
{
    std::lock_guard<std::mutex> guard(av_log_lock);
    AVCodecContext *ctx = avc_decoder_open([](AVCodecContext *) {});
    if (!ctx)
        return "no H.264 decoder, or it does not open";
    av_error_log.clear();
    av_log_set_callback(av_log_keep_errors);

    AVPacket *pkt = av_packet_alloc();
    av_new_packet(pkt, (int)annexb.size());
    memcpy(pkt->data, annexb.data(), annexb.size());
    /* A packet without a picture may be refused as such; what counts is that
     * nothing in it was found wrong. */
    avcodec_send_packet(ctx, pkt);
    std::string result = av_error_log;

    av_log_set_callback(av_log_default_callback);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return result;
}

} // namespace zarn_test

#endif
