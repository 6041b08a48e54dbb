/*
 * libav_lavf.cpp: the Libav input. Whatever libavformat opens (containers,
 * image sequences, pipes) is demultiplexed, its first video stream decoded, and
 * the decoder's frames handed on without a copy in the decoder's own pixel
 * format, which the resize filter converts.
 */
#include "frontend/input/input.h"

#include "frontend/libav.h"

#define NAME "lavf"

/* Bound when the module opens. */
static const cli_libav *av;

// State of one open input. There is a single AVFrame, so the picture handed out last borrows its
// planes from it and is valid only until the next decode.
typedef struct lavf_handle {
    AVFormatContext *fmt;
    AVCodecContext *codec;
    AVFrame *frame;
    AVPacket *packet;
    int stream;
    // Count of frames decoded so far; the one held in frame has the number next_frame - 1.
    int next_frame;
    // Set when pictures take their timestamps from the stream; cleared at open if frame 0 carries
    // none.
    int b_vfr;
    // Set once the demuxer has run out and the decoder has been told so; no packet is read after
    // that.
    int b_draining;
    // Makes the end permanent: later reads fail without calling the decoder again.
    int b_eof;
    // Frame 0, decoded by open_file and consumed by the first read. Only the record is owned; its
    // planes belong to frame.
    cli_picture *first_picture;
} lavf_handle;

/* The full-range ("J") formats are their plain counterparts with a range flag. */
static int fold_pix_fmt(int fmt, int *b_full)
{
    *b_full = 1;
    switch (fmt) {
    case AV_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
    default: *b_full = 0; return fmt;
    }
}

// Sets up the record without any pixel memory, since read_internal points the planes at the
// decoder's frame.
static int alloc_picture(cli_picture *pic, int csp, int width, int height)
{
    memset(pic, 0, sizeof(*pic));
    pic->img.i_csp = csp;
    pic->img.i_width = width;
    pic->img.i_height = height;
    pic->img.i_plane = 4;
    return 0;
}

// Frees nothing, because the planes are borrowed from the decoder's frame, which close_file
// releases.
static void free_picture(cli_picture *pic)
{
    memset(pic, 0, sizeof(*pic));
}

/* Decodes until a frame comes out: 0, 1 at the end of the stream, -1 on an error. */
static int decode_next(lavf_handle *h)
{
    // The decoder is asked for output before it gets more input, since one packet may yield
    // several frames or none. avcodec_receive_frame first drops what h->frame held, which is what
    // ends the life of the planes handed out before.
    for (;;) {
        int r = av->avcodec_receive_frame(h->codec, h->frame);
        if (!r)
            return 0;
        if (r == AVERROR_EOF)
            return 1;
        // EAGAIN only says that the decoder wants another packet. Any other code is a decoding
        // error: it is logged and the decoder asked again, but while draining it ends the stream.
        if (r != AVERROR(EAGAIN)) {
            cli_log(NAME, ZARN_LOG_WARNING, "video decoding failed on frame %d\n", h->next_frame);
            if (h->b_draining)
                return 1;
            continue;
        }
        if (h->b_draining)
            return 1;
        r = av->av_read_frame(h->fmt, h->packet);
        if (r < 0) {
            if (r != AVERROR_EOF && !av->avio_feof(h->fmt->pb))
                cli_log(NAME, ZARN_LOG_WARNING, "read error after frame %d: input ends here\n", h->next_frame);
            /* the decoder's delayed frames come out after an empty packet */
            h->b_draining = 1;
            av->avcodec_send_packet(h->codec, NULL);
            continue;
        }
        // Packets of other streams, such as audio, are dropped. The decoder has just answered
        // EAGAIN, so it has room for this packet.
        if (h->packet->stream_index == h->stream) {
            if (av->avcodec_send_packet(h->codec, h->packet) < 0)
                cli_log(NAME, ZARN_LOG_WARNING, "video decoding failed on frame %d\n", h->next_frame);
        }
        // Needed for skipped packets as well as sent ones: the decoder keeps its own reference,
        // and the next av_read_frame fills the same record.
        av->av_packet_unref(h->packet);
    }
}

// Brings frame n into pic. With info set, the call comes from open_file: pic has no size or format
// to be checked against yet, and the flags learned from the frame go to info. With info NULL it is
// an ordinary read and the stream's set-up is binding.
static int read_internal(cli_picture *pic, lavf_handle *h, int n, stream_info *info)
{
    if (!info && h->first_picture) {
        /* frame 0 was decoded at open: hand it over, or drop it */
        if (!n) {
            // Only the records change places, no pixels are copied. The planes still point into
            // h->frame, which has not been decoded into since open.
            cli_picture_planes planes = pic->img;
            pic->img = h->first_picture->img;
            pic->i_pts = h->first_picture->i_pts;
            pic->i_duration = 0;
            h->first_picture->img = planes;
            free(h->first_picture);
            h->first_picture = NULL;
            return 0;
        }
        // A read that starts past frame 0 lets the record go; next_frame is 1 by then, so the loop
        // below decodes on from frame 1.
        free(h->first_picture);
        h->first_picture = NULL;
    }
    // Frames in between are decoded and passed over. With next_frame at 1 and n at 3, three
    // decodes leave frame 3 in h->frame and next_frame at 4. There is no way back: an n below
    // next_frame decodes nothing.
    while (n >= h->next_frame) {
        if (h->b_eof || decode_next(h)) {
            h->b_eof = 1;
            return -1;
        }
        h->next_frame++;
    }
    int b_full;
    int fmt = fold_pix_fmt(h->frame->format, &b_full);
    // The format number has to fit under the colour-space mask, since it is combined with the flag
    // bits below; a negative one means no format.
    if (fmt < 0 || fmt > ZARN_CSP_MASK) {
        cli_log(NAME, ZARN_LOG_ERROR, "pixel format %s is not supported\n",
                av->av_get_pix_fmt_name((AVPixelFormat)h->frame->format));
        cli_input_error = 1;
        return -1;
    }
    /* the stream was set up from frame 0: a later change of size or format
     * would be read past its planes */
    if (!info && (h->frame->width != pic->img.i_width || h->frame->height != pic->img.i_height ||
                  (fmt | CLI_CSP_FOREIGN) != (pic->img.i_csp & ~ZARN_CSP_FLAG_VFLIP))) {
        cli_log(NAME, ZARN_LOG_ERROR, "frame %d changes the picture to %dx%d %s: not supported\n", n,
                h->frame->width, h->frame->height, av->av_get_pix_fmt_name((AVPixelFormat)h->frame->format));
        cli_input_error = 1;
        return -1;
    }
    // Pointers and strides are taken over as they are, all four of them, whatever number of planes
    // the format uses.
    for (int i = 0; i < 4; i++) {
        pic->img.plane[i] = h->frame->data[i];
        pic->img.i_stride[i] = h->frame->linesize[i];
    }
    pic->img.i_width = h->frame->width;
    pic->img.i_height = h->frame->height;
    // The flip flag is decided once in open_file and comes in with pic, so it has to survive the
    // rewrite of the format bits.
    pic->img.i_csp = (pic->img.i_csp & ZARN_CSP_FLAG_VFLIP) | fmt | CLI_CSP_FOREIGN;
    pic->img.i_plane = 4;
    pic->i_pts = 0;
    pic->i_duration = 0;
    // These properties show only on a decoded frame, and they are taken from frame 0 for the whole
    // stream.
    if (info) {
        info->b_fullrange = b_full;
        info->b_interlaced = h->frame->interlaced_frame;
        info->b_tff = h->frame->top_field_first;
    }
    if (h->b_vfr) {
        // The packet's decoding time stands in where the frame has no presentation time.
        int64_t ts = h->frame->pts != AV_NOPTS_VALUE ? h->frame->pts : h->frame->pkt_dts;
        if (ts != AV_NOPTS_VALUE)
            pic->i_pts = ts;
        else if (info) {
            /* no timestamps at all: the frames are taken at the frame rate */
            info->b_vfr = 0;
            h->b_vfr = 0;
        }
    }
    return 0;
}

static int read_frame(cli_picture *pic, cli_handle handle, int frame)
{
    return read_internal(pic, (lavf_handle *)handle, frame, NULL);
}

// Also the cleanup for a half-finished open: the record starts zeroed and the Libav free functions
// accept pointers to NULL, so it works at whatever step the open stopped.
static int close_file(cli_handle handle)
{
    lavf_handle *h = (lavf_handle *)handle;
    if (!h)
        return 0;
    av->avcodec_free_context(&h->codec);
    av->avformat_close_input(&h->fmt);
    av->av_frame_free(&h->frame);
    av->av_packet_free(&h->packet);
    free(h->first_picture);
    free(h);
    return 0;
}

// Logs the message, if there is one, and releases the handle. Callers that have already logged
// something more exact pass NULL. The return value lets them fail in one statement.
static int fail_open(lavf_handle *h, const char *message)
{
    if (message)
        cli_log(NAME, ZARN_LOG_ERROR, "%s", message);
    close_file(h);
    return -1;
}

static int open_file(const char *name, cli_handle *handle, stream_info *info, input_options *opt)
{
    // Has to come first, as the other functions here call the library through av.
    if (!(av = cli_libav_load(CLI_LIBAV_FORMAT, NAME)))
        return -1;
    lavf_handle *h = (lavf_handle *)calloc(1, sizeof(lavf_handle));
    if (!h)
        return -1;
    if (!(h->frame = av->av_frame_alloc()) || !(h->packet = av->av_packet_alloc()))
        return fail_open(h, "malloc failed\n");

    AVDictionary *options = NULL;
    // Formats without a header, such as raw video, need size and pixel format from outside;
    // without a colour space, planar 4:2:0 is given.
    if (opt->psz_resolution) {
        av->av_dict_set(&options, "video_size", opt->psz_resolution, 0);
        const char *csp = opt->psz_colorspace ? opt->psz_colorspace : av->av_get_pix_fmt_name(AV_PIX_FMT_YUV420P);
        av->av_dict_set(&options, "pixel_format", csp, 0);
    }
    const AVInputFormat *format = NULL;
    if (opt->psz_format) {
        format = av->av_find_input_format(opt->psz_format);
        if (!format) {
            cli_log(NAME, ZARN_LOG_ERROR, "unknown file format: %s\n", opt->psz_format);
            av->av_dict_free(&options);
            return fail_open(h, NULL);
        }
    }
    // "pipe:" is libavformat's name for standard input.
    if (!strcmp(name, "-"))
        name = "pipe:";
    int r = av->avformat_open_input(&h->fmt, name, format, &options);
    // The open call leaves the entries it did not use in the dictionary, so it is freed on success
    // and failure alike.
    av->av_dict_free(&options);
    if (r < 0)
        return fail_open(h, "could not open input file\n");
    if (av->avformat_find_stream_info(h->fmt, NULL) < 0)
        return fail_open(h, "could not find input stream info\n");
    // The zeroed handle would name stream 0, a valid index, so "none found" needs a value of its
    // own.
    h->stream = -1;
    for (unsigned i = 0; i < h->fmt->nb_streams; i++)
        if (h->fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            h->stream = (int)i;
            break;
        }
    if (h->stream < 0)
        return fail_open(h, "could not find video stream\n");
    AVStream *st = h->fmt->streams[h->stream];

    // Without a usable average rate, info keeps the rate it came in with.
    if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0) {
        info->i_fps_num = (uint32_t)st->avg_frame_rate.num;
        info->i_fps_den = (uint32_t)st->avg_frame_rate.den;
    }
    // All reads decode into the one h->frame, so a read running ahead would replace planes that
    // the caller is still using.
    info->b_thread_safe = 0;
    info->i_timebase_num = (uint32_t)st->time_base.num;
    info->i_timebase_den = (uint32_t)st->time_base.den;
    // Must be set before the first frame is read below, because read_internal decides by it
    // whether to look at timestamps and may clear both flags.
    h->b_vfr = info->b_vfr;
    if (!opt->b_no_fps_correction && info->i_fps_num && info->i_fps_den)
        zarn_fps_snap_ntsc(&info->i_fps_num, &info->i_fps_den);

    const AVCodec *codec = opt->psz_decoder ? av->avcodec_find_decoder_by_name(opt->psz_decoder)
                                            : av->avcodec_find_decoder(st->codecpar->codec_id);
    AVDictionary *codec_options = NULL;
    av->av_dict_set(&codec_options, "strict", "-2", 0);
    // An unknown decoder, a failed allocation and unusable parameters all end in the same message;
    // past this block codec is not NULL.
    if (codec && (h->codec = av->avcodec_alloc_context3(codec)) &&
        av->avcodec_parameters_to_context(h->codec, st->codecpar) >= 0) {
        // Tells the decoder the unit of the packets' timestamps.
        h->codec->pkt_timebase = st->time_base;
        if (opt->i_demuxer_threads > 1)
            h->codec->thread_count = opt->i_demuxer_threads;
        r = av->avcodec_open2(h->codec, codec, &codec_options);
    } else
        r = -1;
    av->av_dict_free(&codec_options);
    if (r < 0)
        return fail_open(h, "could not find decoder for video stream\n");

    // Frame 0 is decoded during the open because its pixel format, range and interlacing, and
    // whether timestamps exist, are needed to describe the stream.
    if (!(h->first_picture = (cli_picture *)calloc(1, sizeof(cli_picture))))
        return fail_open(h, "malloc failed\n");
    alloc_picture(h->first_picture, CLI_CSP_FOREIGN, 0, 0);
    if (read_internal(h->first_picture, h, 0, info)) {
        // When the flag is set, read_internal has already logged the reason. It is cleared again
        // since the failure goes back as the return value.
        if (!cli_input_error)
            cli_log(NAME, ZARN_LOG_ERROR, "could not decode a first frame\n");
        cli_input_error = 0;
        return fail_open(h, NULL);
    }

    info->i_width = h->codec->width;
    info->i_height = h->codec->height;
    if (info->i_width <= 0 || info->i_height <= 0 || info->i_width > CLI_MAX_DIMENSION ||
        info->i_height > CLI_MAX_DIMENSION) {
        cli_log(NAME, ZARN_LOG_ERROR, "unsupported resolution %dx%d\n", info->i_width, info->i_height);
        return fail_open(h, NULL);
    }
    // 0 stands for an unknown length, which is also what a container without a frame count
    // reports.
    info->i_num_frames = st->nb_frames > 0 && st->nb_frames < INT_MAX ? (int)st->nb_frames : 0;
    info->i_csp = h->first_picture->img.i_csp;
    /* the decoder's aspect ratio; where the codec carries none, the container's */
    AVRational sar = h->codec->sample_aspect_ratio;
    if (sar.num <= 0 || sar.den <= 0)
        sar = st->sample_aspect_ratio;
    if (sar.num > 0 && sar.den > 0) {
        info->i_sar_width = (uint32_t)sar.num;
        info->i_sar_height = (uint32_t)sar.den;
    }
    // Adds to what the pixel format said: either sign of full range is enough.
    if (h->codec->color_range == AVCOL_RANGE_JPEG)
        info->b_fullrange = 1;
    int cs = h->codec->colorspace;
    // Matrix 1 passes through as 1; unspecified and numbers above 8 become -1.
    info->i_colormatrix = cs == AVCOL_SPC_UNSPECIFIED || cs > 8 ? -1 : cs;
    if (!strcasecmp(get_filename_extension(name), "avs") &&
        (h->codec->pix_fmt == AV_PIX_FMT_BGR24 || h->codec->pix_fmt == AV_PIX_FMT_BGRA))
        info->i_csp |= ZARN_CSP_FLAG_VFLIP;
    // The first read replaces the caller's whole image record with this one, and later reads keep
    // the flip flag they find there, so the flag has to be in it.
    h->first_picture->img.i_csp = info->i_csp;

    int64_t duration = st->duration != AV_NOPTS_VALUE ? st->duration : 0;
    // Whole seconds, for the log line only: 335250000 ticks of 1/90000 give 3725, shown as
    // 1:02:05.
    int64_t seconds = st->time_base.den ? duration * st->time_base.num / st->time_base.den : 0;
    cli_log(NAME, ZARN_LOG_INFO,
            "\n Format    : %s\n Codec     : %s ( %s )\n PixFmt    : %s\n Framerate : %d/%d\n Timebase  : %d/%d\n"
            " Duration  : %d:%02d:%02d\n",
            h->fmt->iformat->name, codec->name, codec->long_name ? codec->long_name : "",
            av->av_get_pix_fmt_name(h->codec->pix_fmt), st->avg_frame_rate.num, st->avg_frame_rate.den,
            st->time_base.num, st->time_base.den, (int)(seconds / 3600), (int)(seconds / 60 % 60),
            (int)(seconds % 60));
    *handle = h;
    return 0;
}

// There is no release step, because a picture owns none of its planes; the wrappers test this slot
// for NULL before they call it.
const input_module lavf_input = {open_file, alloc_picture, read_frame, NULL, free_picture, close_file};
