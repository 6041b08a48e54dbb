/*
 * matroska.cpp: the "mkv" output: one H.264 video track ("V_MPEG4/ISO/AVC")
 * on the EBML writer, timestamps in nanoseconds, display size from frame
 * packing and the sample aspect ratio.
 */
#include "frontend/output/matroska_ebml.h"

// Turns the encoder's parameters, headers and pictures into calls on the EBML writer. set_param
// only fills the handle, and write_headers passes those values on, so it has to run after it.
// write_headers also starts the first frame with the SEI in it; b_frame_open tells the first
// write_frame to add its picture to that frame instead of starting another. The writer holds a
// finished frame until the next one starts or the file is closed.
typedef struct mkv_handle {
    ebml_writer *w;
    int width, height, display_width, display_height;
    int display_unit;
    int stereo_mode; /* -1: none */
    int64_t frame_duration; /* ns, 0 for a variable rate */
    int b_frame_open;
    uint32_t i_timebase_num, i_timebase_den;
} mkv_handle;

/* Display size divisors and stereo mode of each frame-packing arrangement. */
static const struct {
    // i_frame_packing indexes this table directly, so the rows must keep their order.
    int width_div, height_div, stereo_mode;
} frame_packing_modes[] = {
    {1, 1, 5},  /* checkerboard */
    {2, 1, 9},  /* column interleaving */
    {1, 2, 7},  /* row interleaving */
    {2, 1, 1},  /* side by side */
    {1, 2, 3},  /* top and bottom */
    {1, 1, 13}, /* frame alternation */
    {1, 1, 0},  /* 2D */
};

static int open_file(const char *name, cli_handle *handle, output_options *opt)
{
    mkv_handle *h = (mkv_handle *)calloc(1, sizeof(*h));
    if (!h)
        return -1;
    if (!(h->w = ebml_create_writer(name))) {
        free(h);
        return -1;
    }
    *handle = h;
    return 0;
}

static int set_param(cli_handle handle, zarn_param *p)
{
    mkv_handle *h = (mkv_handle *)handle;
    // Nanoseconds per frame: 25/1 fps gives 1 * 1000000000 / 25 = 40000000. With 0 the track gets
    // no default duration.
    h->frame_duration = p->b_variable_rate_input || !p->i_fps_num
                            ? 0
                            : (int64_t)p->i_fps_den * 1000000000 / p->i_fps_num;
    h->width = h->display_width = p->i_width;
    h->height = h->display_height = p->i_height;
    h->display_unit = 0;
    h->stereo_mode = -1;
    if (p->i_frame_packing >= 0 && p->i_frame_packing < ZARN_ARRAY_SIZE(frame_packing_modes)) {
        // Side by side at 1920x1080 becomes 960x1080 with stereo mode 1; the aspect ratio below
        // then applies to the size of one view.
        h->display_width /= frame_packing_modes[p->i_frame_packing].width_div;
        h->display_height /= frame_packing_modes[p->i_frame_packing].height_div;
        h->stereo_mode = frame_packing_modes[p->i_frame_packing].stereo_mode;
    }
    int64_t sw = p->vui.i_sar_width, sh = p->vui.i_sar_height;
    // Only one dimension is enlarged and none is reduced: 720x576 at 4:3 displays as 960x576, at
    // 3:4 as 720x768. A ratio with a zero or negative term is ignored.
    if (sw > 0 && sh > 0 && sw != sh) {
        if (sw > sh)
            h->display_width = (int)(h->display_width * sw / sh);
        else
            h->display_height = (int)(h->display_height * sh / sw);
    }
    h->i_timebase_num = p->i_timebase_num;
    h->i_timebase_den = p->i_timebase_den;
    return 0;
}

static int64_t ticks_to_ns(const mkv_handle *h, int64_t ticks)
{
    // Adding a half before truncation rounds non-negative times to the nearest nanosecond: one
    // tick of 1001/30000 s gives 33366667.
    return (int64_t)((long double)ticks * h->i_timebase_num * 1000000000 / h->i_timebase_den + 0.5L);
}

static int write_headers(cli_handle handle, zarn_nal *nal)
{
    mkv_handle *h = (mkv_handle *)handle;
    // The handle starts zeroed, so this also rejects a call made before set_param. A display size
    // can reach 0 through the integer divisions there.
    if (!h->width || !h->height || !h->display_width || !h->display_height)
        return -1;
    int record_size;
    uint8_t *record = avc_decoder_config_record(nal, &record_size);
    if (!record)
        return -1;
    char app[256];
    snprintf(app, sizeof(app), "zarn%s", zarn_version_string);
    int r = ebml_write_header(h->w, app, "V_MPEG4/ISO/AVC", record, record_size, h->frame_duration, 50000,
                              h->width, h->height, h->display_width, h->display_height, h->display_unit,
                              h->stereo_mode);
    free(record);
    if (r < 0)
        return r;
    /* the identification SEI leads the first frame's block */
    if (!h->b_frame_open) {
        if (ebml_start_frame(h->w))
            return -1;
        h->b_frame_open = 1;
    }
    if (ebml_add_frame_data(h->w, nal[2].p_payload, nal[2].i_payload))
        return -1;
    // The record holds the SPS and PPS without their prefixes, while the SEI goes into the block
    // with its own, so two prefixes are taken off.
    return nal[0].i_payload + nal[1].i_payload + nal[2].i_payload - 2 * OUTPUT_NAL_PREFIX;
}

static int write_frame(cli_handle handle, uint8_t *payload, int size, zarn_picture *pic)
{
    mkv_handle *h = (mkv_handle *)handle;
    if (!h->b_frame_open) {
        if (ebml_start_frame(h->w))
            return -1;
        h->b_frame_open = 1;
    }
    if (ebml_add_frame_data(h->w, payload, size))
        return -1;
    // The next call must start a new frame, although the writer still has this one open and
    // accepts its flags below.
    h->b_frame_open = 0;
    if (ebml_set_frame_flags(h->w, ticks_to_ns(h, pic->i_pts), pic->b_keyframe, pic->i_type == ZARN_FRAMETYPE_B))
        return -1;
    return size;
}

static int close_file(cli_handle handle, int64_t largest_pts, int64_t second_largest_pts)
{
    mkv_handle *h = (mkv_handle *)handle;
    if (!h)
        return 0;
    // The gap between the two largest timestamps stands for the last frame's length; ebml_close
    // uses it only without a default duration. A zero denominator, as when set_param never ran,
    // gives 0 instead of a division by zero.
    int64_t last = h->i_timebase_den ? ticks_to_ns(h, largest_pts - second_largest_pts) : 0;
    int r = ebml_close(h->w, last);
    free(h);
    return r;
}

const output_module mkv_output = {open_file, set_param, write_headers, write_frame, close_file};
