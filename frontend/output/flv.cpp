/*
 * flv.cpp: the "flv" output: the FLV header, an onMetaData script tag, the AVC
 * sequence header and one video tag per frame, timestamps in milliseconds. The
 * duration, file size, data rate (and the frame rate of a variable-rate
 * stream) are patched at close where the file can be rewritten. The data rate
 * is that of the video data, in kibibits per second, as FLV readers and
 * checkers count it (not the whole file's).
 */
#include "frontend/output/flv_bytes.h"

#include <inttypes.h>
#include <math.h>

enum { FLV_TAG_VIDEO = 9, FLV_TAG_SCRIPT = 18 };

/* A tag's DataSize has 24 bits. */
#define FLV_MAX_TAG_DATA 0xFFFFFF

typedef struct flv_handle {
    flv_byte_stream *s;
    uint8_t *sei; /* the header SEI, waiting for the first frame */
    int sei_length;
    int64_t i_framenum;
    uint64_t framerate_offset, duration_offset, filesize_offset, bitrate_offset; /* 0: not written */
    int64_t prev_dts, prev_cts;
    int64_t delay_time;
    int64_t init_delta;
    int delay_frames;
    double timebase; /* seconds per tick */
    int b_vfr_input;
    int b_dts_compress;
    uint32_t tag_start; /* buffered position of the current tag's data */
    uint64_t video_bytes; /* the video tags' data after their first byte, for the data rate */
} flv_handle;

static void start_tag(flv_handle *h, int type, int64_t ms)
{
    flv_byte_stream *s = h->s;
    flv_put_byte(s, (uint8_t)type);
    flv_put_be24(s, 0); /* DataSize, patched by end_tag */
    flv_put_be24(s, (uint32_t)ms & 0xFFFFFF);
    flv_put_byte(s, (uint8_t)(ms >> 24));
    flv_put_be24(s, 0); /* StreamID */
    h->tag_start = s->length;
}

/* Patches DataSize and appends PreviousTagSize; -1 for data that the 24-bit
 * field cannot hold. */
static int end_tag(flv_handle *h)
{
    flv_byte_stream *s = h->s;
    uint32_t size = s->length - h->tag_start;
    if (s->b_failed)
        return -1;
    if (size > FLV_MAX_TAG_DATA) {
        cli_log("flv", ZARN_LOG_ERROR, "tag of %u bytes exceeds the largest FLV tag (%u bytes)\n", size,
                FLV_MAX_TAG_DATA);
        s->length = 0;
        return -1;
    }
    flv_rewrite_be24(s, h->tag_start - 10, size);
    flv_put_be32(s, size + 11);
    if (s->data[h->tag_start - 11] == FLV_TAG_VIDEO && size)
        h->video_bytes += size - 1;
    return s->b_failed ? -1 : 0;
}

static int open_file(const char *name, cli_handle *handle, output_options *opt)
{
    flv_handle *h = (flv_handle *)calloc(1, sizeof(*h));
    if (!h)
        return -1;
    h->b_dts_compress = opt->b_dts_compress;
    if (!(h->s = flv_create_stream(name))) {
        free(h);
        return -1;
    }
    flv_byte_stream *s = h->s;
    flv_put_tag(s, "FLV");
    flv_put_byte(s, 1);   /* version */
    flv_put_byte(s, 1);   /* video only */
    flv_put_be32(s, 9);   /* header size */
    flv_put_be32(s, 0);   /* PreviousTagSize0 */
    if (flv_flush(s)) {
        output_close_stream(s->file);
        free(s->data);
        free(s);
        free(h);
        return -1;
    }
    *handle = h;
    return 0;
}

/* A number of the metadata whose value is patched at close: its file offset. */
static uint64_t put_patchable(flv_byte_stream *s, const char *name, double v)
{
    flv_put_amf_string(s, name);
    uint64_t offset = s->written + s->length + 1;
    flv_put_amf_double(s, v);
    return offset;
}

static int set_param(cli_handle handle, zarn_param *p)
{
    flv_handle *h = (flv_handle *)handle;
    flv_byte_stream *s = h->s;
    start_tag(h, FLV_TAG_SCRIPT, 0);
    flv_put_byte(s, 2); /* AMF string */
    flv_put_amf_string(s, "onMetaData");
    flv_put_byte(s, 8); /* ECMA array */
    flv_put_be32(s, 7);
    flv_put_amf_string(s, "width");
    flv_put_amf_double(s, p->i_width);
    flv_put_amf_string(s, "height");
    flv_put_amf_double(s, p->i_height);
    if (p->b_variable_rate_input)
        h->framerate_offset = put_patchable(s, "framerate", 0.0);
    else {
        flv_put_amf_string(s, "framerate");
        flv_put_amf_double(s, p->i_fps_den ? (double)p->i_fps_num / p->i_fps_den : 0.0);
    }
    flv_put_amf_string(s, "videocodecid");
    flv_put_amf_double(s, 7.0); /* AVC */
    h->duration_offset = put_patchable(s, "duration", 0.0);
    h->filesize_offset = put_patchable(s, "filesize", 0.0);
    h->bitrate_offset = put_patchable(s, "videodatarate", 0.0);
    flv_put_amf_string(s, ""); /* end of the object */
    flv_put_byte(s, 9);
    if (end_tag(h))
        return -1;
    h->timebase = p->i_timebase_den ? (double)p->i_timebase_num / p->i_timebase_den : 0;
    h->b_vfr_input = p->b_variable_rate_input;
    h->delay_frames = p->i_bframes ? (p->i_b_pyramid ? 2 : 1) : 0;
    return 0;
}

static int write_headers(cli_handle handle, zarn_nal *nal)
{
    flv_handle *h = (flv_handle *)handle;
    flv_byte_stream *s = h->s;
    int record_size;
    uint8_t *record = avc_decoder_config_record(nal, &record_size);
    if (!record)
        return -1;
    h->sei_length = nal[2].i_payload;
    h->sei = (uint8_t *)malloc(h->sei_length);
    if (!h->sei) {
        free(record);
        return -1;
    }
    memcpy(h->sei, nal[2].p_payload, h->sei_length);

    start_tag(h, FLV_TAG_VIDEO, 0);
    flv_put_byte(s, 0x17); /* keyframe, AVC */
    flv_put_byte(s, 0);    /* AVC sequence header */
    flv_put_be24(s, 0);    /* composition time */
    flv_append(s, record, record_size);
    free(record);
    if (end_tag(h) || flv_flush(s))
        return -1;
    return nal[0].i_payload + nal[1].i_payload + nal[2].i_payload;
}

static int64_t round_ms(double v)
{
    return (int64_t)(v + 0.5);
}

static int write_frame(cli_handle handle, uint8_t *payload, int size, zarn_picture *pic)
{
    flv_handle *h = (flv_handle *)handle;
    flv_byte_stream *s = h->s;
    const double ms = h->timebase * 1000;
    int64_t dts, cts;

    if (!h->i_framenum) {
        h->delay_time = -pic->i_dts;
        if (h->delay_time && !h->b_dts_compress)
            cli_log("flv", ZARN_LOG_INFO, "initial delay %" PRId64 " ms\n",
                    round_ms((pic->i_pts + h->delay_time) * ms));
    }
    if (h->b_dts_compress) {
        if (h->i_framenum == 1)
            h->init_delta = round_ms((pic->i_dts + h->delay_time) * ms);
        dts = h->i_framenum <= h->delay_frames ? h->i_framenum * h->init_delta / (h->delay_frames + 1)
                                               : round_ms(pic->i_dts * ms);
        cts = round_ms(pic->i_pts * ms);
    } else {
        dts = round_ms((pic->i_dts + h->delay_time) * ms);
        cts = round_ms((pic->i_pts + h->delay_time) * ms);
    }
    if (h->i_framenum) {
        if (h->prev_dts == dts)
            cli_log("flv", ZARN_LOG_WARNING,
                    "duplicate DTS %" PRId64 " generated by rounding\n"
                    "               decoding framerate cannot exceed 1000fps\n",
                    dts);
        if (h->prev_cts == cts)
            cli_log("flv", ZARN_LOG_WARNING,
                    "duplicate CTS %" PRId64 " generated by rounding\n"
                    "               composition framerate cannot exceed 1000fps\n",
                    cts);
    }
    h->prev_dts = dts;
    h->prev_cts = cts;

    start_tag(h, FLV_TAG_VIDEO, dts);
    flv_put_byte(s, pic->b_keyframe ? 0x17 : 0x27);
    flv_put_byte(s, 1); /* AVC NAL units */
    flv_put_be24(s, (uint32_t)(cts - dts) & 0xFFFFFF);
    if (h->sei) {
        flv_append(s, h->sei, h->sei_length);
        free(h->sei);
        h->sei = NULL;
    }
    flv_append(s, payload, size);
    if (end_tag(h) || flv_flush(s))
        return -1;
    h->i_framenum++;
    return size;
}

static int close_file(cli_handle handle, int64_t largest_pts, int64_t second_largest_pts)
{
    flv_handle *h = (flv_handle *)handle;
    if (!h)
        return 0;
    flv_byte_stream *s = h->s;
    int r = flv_flush(s);
    double total = (2 * largest_pts - second_largest_pts) * h->timebase;
    if (!r && total > 0 && output_is_seekable(s->file)) {
        off_t filesize = ftello(s->file);
        if (filesize < 0)
            r = -1;
        if (!r && h->framerate_offset && flv_rewrite_amf_be64(s, h->framerate_offset, h->i_framenum / total))
            r = -1;
        if (!r && (flv_rewrite_amf_be64(s, h->duration_offset, total) ||
                   flv_rewrite_amf_be64(s, h->filesize_offset, (double)filesize) ||
                   flv_rewrite_amf_be64(s, h->bitrate_offset, h->video_bytes * 8 / (total * 1024))))
            r = -1;
    }
    if (output_close_stream(s->file))
        r = -1;
    free(s->data);
    free(s);
    free(h->sei);
    free(h);
    return r;
}

const output_module flv_output = {open_file, set_param, write_headers, write_frame, close_file};
