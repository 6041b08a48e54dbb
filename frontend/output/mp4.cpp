/*
 * mp4.cpp: the "mp4" output: an ISO base media file with one AVC track, put
 * together by libavformat's mp4 muxer from the coded frames as they are (it
 * copies them; nothing is encoded there). A regular file gets the whole movie
 * at close; standard output and named pipes get fragments, one per keyframe.
 */
#include "frontend/output/output.h"

#include <errno.h>
#include <inttypes.h>
#include <sys/stat.h>

#include "frontend/libav.h"

#define MP4_IO_BUFFER_SIZE 65536

/* Bound when the module opens. */
static const cli_libav *av;

typedef struct mp4_handle {
    AVFormatContext *oc;
    AVStream *st;
    AVDictionary *muxer_options;
    AVPacket *pending; /* held back, so that the last frame can be given its duration */
    FILE *file;
    int b_stdout;
    int b_fragments;
    int b_header_written;
    int b_failed; /* the muxer refused something: the file is not whole */
    uint32_t i_media_timescale;
    int64_t i_time_inc; /* media ticks per time-base tick */
    int64_t i_delay_time;
    int64_t i_prev_dts;
    uint8_t *sei;
    int sei_size;
    int i_numframe;
    int64_t i_init_delta;
    int i_delay_frames;
    int b_dts_compress;
    int i_dts_compress_multiplier;
} mp4_handle;

static void log_av_error(const char *what, int err)
{
    char text[AV_ERROR_MAX_STRING_SIZE];
    av->av_strerror(err, text, sizeof(text));
    cli_log("mp4", ZARN_LOG_ERROR, "%s: %s\n", what, text);
}

static int io_write(void *opaque, uint8_t *buf, int size)
{
    mp4_handle *h = (mp4_handle *)opaque;
    return fwrite(buf, 1, size, h->file) == (size_t)size ? size : AVERROR(EIO);
}

static int64_t io_seek(void *opaque, int64_t offset, int whence)
{
    mp4_handle *h = (mp4_handle *)opaque;
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) {
        struct stat st;
        if (fflush(h->file) || fstat(fileno(h->file), &st))
            return AVERROR(errno);
        return st.st_size;
    }
    if (fseeko(h->file, offset, whence))
        return AVERROR(errno);
    return ftello(h->file);
}

/* Standard output, named pipes and other files that cannot be rewritten get
 * fragments; a name that does not exist yet becomes a regular file. */
static int name_is_regular(const char *name)
{
    if (!strcmp(name, "-"))
        return 0;
    struct stat st;
    if (!zarn_stat_utf8(name, &st))
        return S_ISREG(st.st_mode);
    return !zarn_path_is_named_pipe(name);
}

static void free_handle(mp4_handle *h)
{
    av->av_packet_free(&h->pending);
    if (h->oc) {
        if (h->oc->pb) {
            av->av_freep(&h->oc->pb->buffer);
            av->avio_context_free(&h->oc->pb);
        }
        av->avformat_free_context(h->oc);
    }
    av->av_dict_free(&h->muxer_options);
    free(h->sei);
    free(h);
}

static int open_file(const char *name, cli_handle *handle, output_options *opt)
{
    if (!(av = cli_libav_load(CLI_LIBAV_FORMAT, "mp4")))
        return -1;
    mp4_handle *h = (mp4_handle *)calloc(1, sizeof(*h));
    if (!h) {
        cli_log("mp4", ZARN_LOG_ERROR, "failed to allocate memory for muxer information.\n");
        return -1;
    }
    int b_regular = name_is_regular(name);
    h->b_stdout = !strcmp(name, "-");
    h->file = h->b_stdout ? stdout : zarn_fopen_utf8(name, "wb");
    if (!h->file) {
        cli_log("mp4", ZARN_LOG_ERROR, "cannot open output file `%s'.\n", name);
        free(h);
        return -1;
    }
    if (b_regular && !is_regular_file(h->file))
        b_regular = 0;
    h->b_fragments = !b_regular;
    h->b_dts_compress = opt->b_dts_compress;

    int r = av->avformat_alloc_output_context2(&h->oc, NULL, "mp4", NULL);
    if (r < 0 || !h->oc) {
        log_av_error("failed to create the muxer", r < 0 ? r : AVERROR(ENOMEM));
        goto fail;
    }
    {
        uint8_t *buffer = (uint8_t *)av->av_malloc(MP4_IO_BUFFER_SIZE);
        h->oc->pb = buffer ? av->avio_alloc_context(buffer, MP4_IO_BUFFER_SIZE, 1, h, NULL, io_write,
                                                h->b_fragments ? NULL : io_seek)
                           : NULL;
        if (!h->oc->pb) {
            av->av_free(buffer);
            cli_log("mp4", ZARN_LOG_ERROR, "failed to open an output file.\n");
            goto fail;
        }
    }
    h->st = av->avformat_new_stream(h->oc, NULL);
    h->pending = av->av_packet_alloc();
    if (!h->st || !h->pending) {
        cli_log("mp4", ZARN_LOG_ERROR, "failed to allocate memory for summary information of video.\n");
        goto fail;
    }
    *handle = h;
    return 0;
fail:
    output_close_stream(h->file);
    free_handle(h);
    return -1;
}

static int set_param(cli_handle handle, zarn_param *p)
{
    mp4_handle *h = (mp4_handle *)handle;
    h->i_delay_frames = p->i_bframes ? (p->i_b_pyramid ? 2 : 1) : 0;
    h->i_dts_compress_multiplier = h->b_dts_compress * h->i_delay_frames + 1;
    uint64_t timescale = (uint64_t)p->i_timebase_den * h->i_dts_compress_multiplier;
    /* the muxer takes a track timescale up to INT_MAX */
    if (!timescale || timescale > INT_MAX) {
        cli_log("mp4", ZARN_LOG_ERROR, "MP4 media timescale %" PRIu64 " exceeds maximum\n", timescale);
        return -1;
    }
    h->i_media_timescale = (uint32_t)timescale;
    h->i_time_inc = (int64_t)p->i_timebase_num * h->i_dts_compress_multiplier;

    AVCodecParameters *par = h->st->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_H264;
    par->width = p->i_width;
    par->height = p->i_height;
    if (p->vui.i_sar_width > 0 && p->vui.i_sar_height > 0) {
        par->sample_aspect_ratio = av_make_q(p->vui.i_sar_width, p->vui.i_sar_height);
        h->st->sample_aspect_ratio = par->sample_aspect_ratio;
    }
    par->color_primaries = (AVColorPrimaries)p->vui.i_colorprim;
    par->color_trc = (AVColorTransferCharacteristic)p->vui.i_transfer;
    par->color_space = (AVColorSpace)(p->vui.i_colormatrix < 0 ? 2 : p->vui.i_colormatrix);
    par->color_range = p->vui.b_fullrange > 0 ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    par->field_order = p->b_interlaced ? (p->b_tff ? AV_FIELD_TT : AV_FIELD_BB) : AV_FIELD_PROGRESSIVE;
    h->st->time_base = av_make_q(1, (int)h->i_media_timescale);
    if (!p->b_variable_rate_input && p->i_fps_num && p->i_fps_den)
        h->st->avg_frame_rate = av_make_q((int)p->i_fps_num, (int)p->i_fps_den);

    char number[32];
    snprintf(number, sizeof(number), "%u", h->i_media_timescale);
    int r = av->av_dict_set(&h->muxer_options, "brand", "mp42", 0);
    if (r >= 0)
        r = av->av_dict_set(&h->muxer_options, "video_track_timescale", number, 0);
    /* the movie counts in the media's ticks, so the edit of the B-frame delay is exact */
    if (r >= 0)
        r = av->av_dict_set(&h->muxer_options, "movie_timescale", number, 0);
    if (r >= 0 && h->b_fragments)
        r = av->av_dict_set(&h->muxer_options, "movflags", "frag_keyframe+empty_moov+delay_moov+default_base_moof", 0);
    if (r < 0) {
        log_av_error("failed to set movie parameters", r);
        return -1;
    }
    return 0;
}

static int write_headers(cli_handle handle, zarn_nal *nal)
{
    mp4_handle *h = (mp4_handle *)handle;
    int record_size;
    uint8_t *record = avc_decoder_config_record(nal, &record_size);
    if (!record) {
        cli_log("mp4", ZARN_LOG_ERROR, "failed to append SPS.\n");
        return -1;
    }
    AVCodecParameters *par = h->st->codecpar;
    av->av_freep(&par->extradata);
    par->extradata = (uint8_t *)av->av_mallocz(record_size + AV_INPUT_BUFFER_PADDING_SIZE);
    if (!par->extradata) {
        free(record);
        cli_log("mp4", ZARN_LOG_ERROR, "failed to add H.264 specific info.\n");
        return -1;
    }
    memcpy(par->extradata, record, record_size);
    par->extradata_size = record_size;
    free(record);

    h->sei_size = nal[2].i_payload;
    h->sei = (uint8_t *)malloc(h->sei_size);
    if (!h->sei) {
        cli_log("mp4", ZARN_LOG_ERROR, "failed to allocate sei transition buffer.\n");
        return -1;
    }
    memcpy(h->sei, nal[2].p_payload, h->sei_size);

    int r = av->avformat_write_header(h->oc, &h->muxer_options);
    if (r < 0) {
        h->b_failed = 1;
        log_av_error("failed to add sample entry for video", r);
        return -1;
    }
    h->b_header_written = 1;
    if (av->av_dict_count(h->muxer_options)) {
        cli_log("mp4", ZARN_LOG_ERROR, "the muxer did not take the option %s\n",
                av->av_dict_get(h->muxer_options, "", NULL, AV_DICT_IGNORE_SUFFIX)->key);
        return -1;
    }
    return nal[0].i_payload + nal[1].i_payload + nal[2].i_payload - 2 * OUTPUT_NAL_PREFIX;
}

/* Hands the held-back frame to the muxer; a duration other than 0 is the
 * last frame's. */
static int write_pending(mp4_handle *h, int64_t duration)
{
    if (!h->pending->data)
        return 0;
    h->pending->duration = duration;
    int r = av->av_write_frame(h->oc, h->pending);
    av->av_packet_unref(h->pending);
    /* a failed write of the muxer's buffer shows only in its I/O context */
    if (r >= 0 && h->oc->pb->error < 0)
        r = h->oc->pb->error;
    if (r < 0) {
        h->b_failed = 1;
        log_av_error("failed to append a video frame", r);
        return -1;
    }
    return 0;
}

static int write_frame(cli_handle handle, uint8_t *payload, int size, zarn_picture *pic)
{
    mp4_handle *h = (mp4_handle *)handle;
    if (!h->b_header_written || h->b_failed)
        return -1;
    if (!h->i_numframe)
        h->i_delay_time = -pic->i_dts;

    int64_t dts, cts;
    if (h->b_dts_compress) {
        if (h->i_numframe == 1)
            h->i_init_delta = (pic->i_dts + h->i_delay_time) * h->i_time_inc;
        dts = h->i_numframe <= h->i_delay_frames
                  ? h->i_numframe * (h->i_init_delta / h->i_dts_compress_multiplier)
                  : pic->i_dts * h->i_time_inc;
        cts = pic->i_pts * h->i_time_inc;
    } else {
        /* The first decode time is negative by the B-frame delay: the muxer
         * starts the samples at 0 and hides the delay with an edit list, so
         * that the presentation starts at 0. */
        dts = pic->i_dts * h->i_time_inc;
        cts = pic->i_pts * h->i_time_inc;
    }
    /* A sample lasts until the next decode time. A whole movie takes that from
     * the next sample and ends its presentation at the largest presentation
     * time plus duration, which a decode-time step would overshoot after
     * B-frames; fragments add up the durations as given. */
    if (h->i_numframe && write_pending(h, h->b_fragments ? dts - h->i_prev_dts : 0))
        return -1;

    AVPacket *pkt = h->pending;
    if (av->av_new_packet(pkt, size + h->sei_size) < 0) {
        cli_log("mp4", ZARN_LOG_ERROR, "failed to create a video sample data.\n");
        return -1;
    }
    /* the identification SEI of the headers leads the first sample */
    if (h->sei_size)
        memcpy(pkt->data, h->sei, h->sei_size);
    memcpy(pkt->data + h->sei_size, payload, size);
    free(h->sei);
    h->sei = NULL;
    h->sei_size = 0;
    pkt->dts = dts;
    pkt->pts = cts;
    pkt->stream_index = h->st->index;
    if (pic->b_keyframe)
        pkt->flags |= AV_PKT_FLAG_KEY;
    if (pic->i_type == ZARN_FRAMETYPE_B)
        pkt->flags |= AV_PKT_FLAG_DISPOSABLE;
    h->i_numframe++;
    h->i_prev_dts = dts;
    return size;
}

static int close_file(cli_handle handle, int64_t largest_pts, int64_t second_largest_pts)
{
    mp4_handle *h = (mp4_handle *)handle;
    if (!h)
        return 0;
    int r = h->b_failed ? -1 : 0;
    if (h->b_header_written) {
        /* The last frame shown lasts as long as the one before it. A whole
         * movie ends where the last frame in decode order does, so that frame
         * is given the time up to that end. */
        int64_t delta = largest_pts - second_largest_pts;
        int64_t last = (delta > 0 ? delta : 1) * h->i_time_inc;
        if (!h->b_fragments && h->pending->data)
            last = (largest_pts * h->i_time_inc + last) - h->pending->pts;
        if (write_pending(h, last > 0 ? last : h->i_time_inc))
            r = -1;
        /* the trailer completes even a file cut short, so that what was
         * written stays playable */
        int t = av->av_write_trailer(h->oc);
        if (t < 0) {
            log_av_error("failed to finish movie", t);
            r = -1;
        }
    }
    if (h->oc->pb) {
        av->avio_flush(h->oc->pb);
        if (h->oc->pb->error < 0) {
            log_av_error("failed to write the file", h->oc->pb->error);
            r = -1;
        }
    }
    if (output_close_stream(h->file))
        r = -1;
    free_handle(h);
    return r;
}

const output_module mp4_output = {open_file, set_param, write_headers, write_frame, close_file};
