/*
 * libav.h: the Libav libraries, loaded by name when a module first needs them
 * (the lavf input, the MP4 output, a resize that converts, the help's list of
 * pixel formats). Linked into the program, they would be mapped and relocated
 * at every start (over a hundred shared objects with their dependencies, most
 * of a short encode's start-up) although most encodes call none of them.
 *
 * Every function a module calls is reached through the record that
 * cli_libav_load returns, under the library's own name:
 *     const cli_libav *av = cli_libav_load(CLI_LIBAV_FORMAT, NAME);
 *     av->avformat_open_input(...);
 * Loading happens on the main thread while modules are opened.
 */
#ifndef ZARN_FRONTEND_LIBAV_H
#define ZARN_FRONTEND_LIBAV_H

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#define CLI_LIBAV_UTIL_FUNCTIONS(X)                                                                       \
    X(av_dict_count) X(av_dict_free) X(av_dict_get) X(av_dict_set) X(av_free) X(av_freep) X(av_malloc)  \
    X(av_mallocz) X(av_strerror) X(av_get_pix_fmt_name) X(av_pix_fmt_desc_get) X(av_pix_fmt_desc_next) \
    X(av_pix_fmt_count_planes) X(av_opt_set_int) X(av_frame_alloc) X(av_frame_free)
#define CLI_LIBAV_CODEC_FUNCTIONS(X)                                                                      \
    X(av_new_packet) X(av_packet_alloc) X(av_packet_free) X(av_packet_unref) X(avcodec_alloc_context3) \
    X(avcodec_find_decoder) X(avcodec_find_decoder_by_name) X(avcodec_free_context) X(avcodec_open2)     \
    X(avcodec_parameters_to_context) X(avcodec_receive_frame) X(avcodec_send_packet)
#define CLI_LIBAV_FORMAT_FUNCTIONS(X)                                                                     \
    X(av_write_frame) X(av_write_trailer) X(avformat_alloc_output_context2) X(avformat_free_context)     \
    X(avformat_new_stream) X(avformat_write_header) X(avio_alloc_context) X(avio_context_free)           \
    X(avio_flush) X(av_find_input_format) X(av_read_frame) X(avformat_close_input)                       \
    X(avformat_find_stream_info) X(avformat_open_input) X(avio_feof)
#define CLI_LIBAV_SCALE_FUNCTIONS(X)                                                                      \
    X(sws_alloc_context) X(sws_init_context) X(sws_scale) X(sws_freeContext)                            \
    X(sws_setColorspaceDetails) X(sws_getCoefficients) X(sws_isSupportedInput) X(sws_isSupportedOutput)

typedef struct cli_libav {
#define CLI_LIBAV_POINTER(name) decltype(&::name) name;
    CLI_LIBAV_UTIL_FUNCTIONS(CLI_LIBAV_POINTER)
    CLI_LIBAV_CODEC_FUNCTIONS(CLI_LIBAV_POINTER)
    CLI_LIBAV_FORMAT_FUNCTIONS(CLI_LIBAV_POINTER)
    CLI_LIBAV_SCALE_FUNCTIONS(CLI_LIBAV_POINTER)
#undef CLI_LIBAV_POINTER
} cli_libav;

/* What a module needs; libavutil comes with either. */
enum {
    CLI_LIBAV_UTIL = 0,
    CLI_LIBAV_FORMAT = 1, /* libavformat and libavcodec */
    CLI_LIBAV_SCALE = 2,  /* libswscale */
};

/* The record with the functions of the parts asked for (and of any part loaded
 * before) bound, or NULL after an error message under the module's name. */
const cli_libav *cli_libav_load(int parts, const char *module);

#endif
