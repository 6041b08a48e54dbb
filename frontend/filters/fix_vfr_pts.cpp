/*
 * fix_vfr_pts.cpp: gives the frames of a variable-rate stream durations and
 * gap-free timestamps from 0, reading one frame ahead when a duration is unknown.
 */
#include "frontend/filters/filters.h"

// Turns source times into a timeline where each frame starts where the one before it ended. A
// frame that arrives without a duration is copied into a holder and given back, and its successor
// is read to measure the gap. That successor stays in the state and serves the next request.
// Frames are therefore expected in rising order, and the running timestamp advances on each
// successful call.
typedef struct fix_vfr_pts_state {
    cli_handle prev_handle;
    video_filter prev_filter;
    cli_picture holder;
    int b_holder_allocated;
    cli_picture current;
    // Number of the frame that the last read-ahead asked for, -1 for none; held_result keeps the
    // outcome of that read.
    int held_frame;
    int held_result;
    int64_t next_pts;
    int64_t last_duration;
} fix_vfr_pts_state;

static int fix_vfr_pts_init(cli_handle *handle, video_filter *filter, stream_info *info,
                            zarn_param *param, char *options)
{
    if (filter_takes_no_options("fix_vfr_pts", options))
        return -1;
    if (!info->b_vfr)
        return 0;
    fix_vfr_pts_state *s = (fix_vfr_pts_state *)calloc(1, sizeof(fix_vfr_pts_state));
    if (!s)
        return -1;
    s->held_frame = -1;
    s->prev_handle = *handle;
    s->prev_filter = *filter;
    *handle = s;
    *filter = fix_vfr_pts_filter;
    return 0;
}

static int fix_vfr_pts_get_frame(cli_handle handle, cli_picture *out, int frame)
{
    fix_vfr_pts_state *s = (fix_vfr_pts_state *)handle;
    // The read-ahead has already fetched this frame, or has already failed on it, in which case
    // its error is returned now.
    if (s->held_frame == frame) {
        if (s->held_result)
            return s->held_result;
    } else {
        if (s->held_frame >= 0 && frame > s->held_frame && !s->held_result &&
            s->prev_filter.release_frame(s->prev_handle, &s->current, s->held_frame))
            return -1;
        s->held_frame = -1;
        if (s->prev_filter.get_frame(s->prev_handle, &s->current, frame))
            return -1;
    }

    const cli_picture *result = &s->current;
    if (!s->current.i_duration) {
        if (!s->b_holder_allocated) {
            if (cli_pic_alloc(&s->holder, s->current.img.i_csp, s->current.img.i_width,
                              s->current.img.i_height))
                return -1;
            s->b_holder_allocated = 1;
        }
        s->held_frame = frame + 1;
        if (copy_picture_data(&s->holder, &s->current) ||
            s->prev_filter.release_frame(s->prev_handle, &s->current, frame)) {
            s->held_frame = -1;
            cli_input_error = 1;
            return -1;
        }
        // A failure here, as at the end of the stream, does not fail the current frame: it takes
        // the previous duration, and the stored result is reported on the next call.
        s->held_result = s->prev_filter.get_frame(s->prev_handle, &s->current, frame + 1);
        if (!s->held_result) {
            s->last_duration = s->current.i_pts - s->holder.i_pts;
            if (s->last_duration <= 0)
                s->last_duration = 1;
        }
        s->holder.i_duration = s->last_duration;
        result = &s->holder;
    }
    *out = *result;
    // Input times 10, 14, 17 without durations come out as 0, 4, 7 with durations 4, 3, 3, the
    // last one reused.
    out->i_pts = s->next_pts;
    s->next_pts += result->i_duration;
    return 0;
}

static int fix_vfr_pts_release_frame(cli_handle handle, cli_picture *pic, int frame)
{
    fix_vfr_pts_state *s = (fix_vfr_pts_state *)handle;
    /* the frame copied into the holder went back when it was copied */
    if (frame == s->held_frame - 1)
        return 0;
    return s->prev_filter.release_frame(s->prev_handle, pic, frame);
}

static void fix_vfr_pts_free(cli_handle handle)
{
    fix_vfr_pts_state *s = (fix_vfr_pts_state *)handle;
    // The earlier filters are freed through the saved record, so this must come before the state
    // goes.
    s->prev_filter.free(s->prev_handle);
    if (s->b_holder_allocated)
        cli_pic_clean(&s->holder);
    free(s);
}

video_filter fix_vfr_pts_filter = {"fix_vfr_pts",
                                   NULL,
                                   fix_vfr_pts_init,
                                   fix_vfr_pts_get_frame,
                                   fix_vfr_pts_release_frame,
                                   fix_vfr_pts_free,
                                   NULL};
