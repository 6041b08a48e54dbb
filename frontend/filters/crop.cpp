/*
 * crop.cpp: cuts borders off the picture by moving the plane pointers.
 */
#include "frontend/filters/filters.h"

// Crops by pointer arithmetic, so no pixel is copied and the strides stay as they were. Init
// parses four border sizes, checks them against the colour space and the picture size, then saves
// the caller's handle and filter and puts itself in their place. Each frame is fetched through
// that saved filter, given the smaller size, and has its plane pointers advanced; release and free
// go down the same chain.
#define NAME "crop"

typedef struct crop_state {
    cli_handle prev_handle;
    video_filter prev_filter;
    int left, top, right, bottom;
    int out_width, out_height;
    const cli_colorspace *csp;
} crop_state;

static const char *const crop_names[] = {"left", "top", "right", "bottom", NULL};

static void crop_help(int longhelp)
{
    printf("      crop:left,top,right,bottom\n");
    if (longhelp)
        printf("            removes pixels from the edges of the frame\n");
}

static int crop_init(cli_handle *handle, video_filter *filter, stream_info *info, zarn_param *param,
                     char *options)
{
    if (cli_csp_is_invalid(info->i_csp)) {
        cli_log(NAME, ZARN_LOG_ERROR, "invalid csp %d\n", info->i_csp);
        return -1;
    }
    char **opts = parse_filter_options(options, crop_names);
    if (!opts)
        return -1;
    const cli_colorspace *cs = cli_get_csp(info->i_csp);
    int values[4];
    for (int i = 0; i < 4; i++) {
        const char *text = find_option_value(crop_names[i], opts);
        // Odd indexes are top and bottom. Interlaced video doubles the vertical step so that each
        // field loses whole units: with mod_height 2 the step is 4, so 6 is refused and 8 passes.
        int mod = i & 1 ? cs->mod_height << !!info->b_interlaced : cs->mod_width;
        const char *err = NULL;
        if (!text)
            err = "%s crop value not specified\n";
        else if (option_int_strict(text, &values[i]))
            err = "%s crop value `%s' is not a number that fits an int\n";
        else if (values[i] < 0)
            err = "%s crop value `%s' is less than 0\n";
        else if (values[i] % mod)
            err = "%s crop value `%s' is not a multiple of %d\n";
        if (err) {
            // One argument list serves all four formats: each reads only a leading part of it, and
            // the rest is ignored.
            cli_log(NAME, ZARN_LOG_ERROR, err, crop_names[i], text, mod);
            free_text_list(opts);
            return -1;
        }
    }
    free_text_list(opts);

    // The sum is taken in 64 bits because two borders that fit an int may not fit together: width
    // 1920 with 2147483646 on both sides gives -4294965372, which the next check refuses.
    int64_t out_width = (int64_t)info->i_width - values[0] - values[2];
    int64_t out_height = (int64_t)info->i_height - values[1] - values[3];
    if (out_width <= 0 || out_height <= 0) {
        cli_log(NAME, ZARN_LOG_ERROR, "invalid output resolution %lldx%lld\n", (long long)out_width,
                (long long)out_height);
        return -1;
    }
    // With nothing to cut, the chain is left as it was and no state is allocated.
    if (out_width == info->i_width && out_height == info->i_height)
        return 0;

    crop_state *s = (crop_state *)calloc(1, sizeof(crop_state));
    if (!s)
        return -1;
    s->left = values[0];
    s->top = values[1];
    s->right = values[2];
    s->bottom = values[3];
    s->out_width = (int)out_width;
    s->out_height = (int)out_height;
    s->csp = cs;
    cli_log(NAME, ZARN_LOG_INFO, "cropping to %dx%d\n", s->out_width, s->out_height);
    info->i_width = s->out_width;
    info->i_height = s->out_height;
    // Both must be saved before the caller's copies are overwritten, or crop_get_frame would call
    // itself.
    s->prev_handle = *handle;
    s->prev_filter = *filter;
    *handle = s;
    *filter = crop_filter;
    return 0;
}

static int crop_get_frame(cli_handle handle, cli_picture *out, int frame)
{
    crop_state *s = (crop_state *)handle;
    if (s->prev_filter.get_frame(s->prev_handle, out, frame))
        return -1;
    out->img.i_width = s->out_width;
    out->img.i_height = s->out_height;
    int bytes = cli_csp_depth_factor(out->img.i_csp);
    /* a picture stored bottom-up has the bottom border first in memory */
    int top = (out->img.i_csp & ZARN_CSP_FLAG_VFLIP) ? s->bottom : s->top;
    for (int p = 0; p < out->img.i_plane; p++) {
        // Borders are in luma samples: left 8 at a plane factor of 0.5 and 2 bytes per sample
        // moves the pointer 8 bytes.
        int64_t x = (int64_t)(s->left * s->csp->width[p]) * bytes;
        int64_t y = (int64_t)out->img.i_stride[p] * (int64_t)(top * s->csp->height[p]);
        out->img.plane[p] += x + y;
    }
    return 0;
}

static int crop_release_frame(cli_handle handle, cli_picture *pic, int frame)
{
    crop_state *s = (crop_state *)handle;
    return s->prev_filter.release_frame(s->prev_handle, pic, frame);
}

static void crop_free(cli_handle handle)
{
    crop_state *s = (crop_state *)handle;
    s->prev_filter.free(s->prev_handle);
    free(s);
}

video_filter crop_filter = {NAME, crop_help, crop_init, crop_get_frame, crop_release_frame, crop_free,
                            NULL};
