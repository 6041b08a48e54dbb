/*
 * vflip.cpp: marks the stream as stored bottom-up. The pictures carry the mark
 * too, so the encoder flips them whether or not a later filter converts them.
 */
#include "frontend/filters/filters.h"

// Toggles the vertical flip flag in the stream's csp at init and in each picture as it passes,
// without moving a pixel; fetching, releasing and freeing go on to the filter below.
typedef struct vflip_state {
    cli_handle prev_handle;
    video_filter prev_filter;
} vflip_state;

static void vflip_help(int longhelp)
{
    printf("      vflip  vertically flips the frame\n");
}

static int vflip_init(cli_handle *handle, video_filter *filter, stream_info *info, zarn_param *param,
                      char *options)
{
    if (filter_takes_no_options("vflip", options))
        return -1;
    vflip_state *s = (vflip_state *)calloc(1, sizeof(vflip_state));
    if (!s)
        return -1;
    // Toggling instead of setting makes two flips in one chain cancel out. It comes after the
    // steps that can fail, so a refused filter leaves info as it was.
    info->i_csp ^= ZARN_CSP_FLAG_VFLIP;
    s->prev_handle = *handle;
    s->prev_filter = *filter;
    *handle = s;
    *filter = vflip_filter;
    return 0;
}

static int vflip_get_frame(cli_handle handle, cli_picture *out, int frame)
{
    vflip_state *s = (vflip_state *)handle;
    if (s->prev_filter.get_frame(s->prev_handle, out, frame))
        return -1;
    // Changes only the caller's picture struct, so the flag does not toggle back when a cache
    // hands out the same slot again.
    out->img.i_csp ^= ZARN_CSP_FLAG_VFLIP;
    return 0;
}

static int vflip_release_frame(cli_handle handle, cli_picture *pic, int frame)
{
    vflip_state *s = (vflip_state *)handle;
    return s->prev_filter.release_frame(s->prev_handle, pic, frame);
}

static void vflip_free(cli_handle handle)
{
    vflip_state *s = (vflip_state *)handle;
    s->prev_filter.free(s->prev_handle);
    free(s);
}

video_filter vflip_filter = {"vflip", vflip_help, vflip_init, vflip_get_frame, vflip_release_frame,
                             vflip_free, NULL};
