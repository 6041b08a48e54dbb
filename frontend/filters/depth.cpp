/*
 * depth.cpp: brings samples to the build's bit depth: 16-bit samples are reduced
 * by error diffusion, 8-bit samples are widened by a shift in the high-depth
 * builds.
 */
#include "frontend/filters/filters.h"

#include "common/common.h" /* the build's samples */

// Converts samples to the depth the build works in, and joins the filter chain only when a
// conversion is needed. Init works out the target colour space, allocates one picture and one row
// of errors, and takes the previous filter's place. Each frame is then fetched from that filter,
// converted plane by plane into the picture, and handed on with its image descriptor replaced.
// Both the picture and the error row are reused from frame to frame, so one instance holds one
// converted frame at a time.
#define NAME "depth"

typedef struct depth_state {
    cli_handle prev_handle;
    video_filter prev_filter;
    int bit_depth;
    int dst_csp;
    cli_picture buffer;
    // Width + 1 entries inside the same allocation as the struct, so it is not freed on its own.
    int16_t *error;
} depth_state;

static const char *const depth_names[] = {"bit_depth", NULL};

// A colour space with CLI_CSP_FOREIGN set is refused even when its masked value is in the list.
static int csp_converts(int csp)
{
    switch (csp & ZARN_CSP_MASK) {
    case ZARN_CSP_I420: case ZARN_CSP_YV12: case ZARN_CSP_NV12: case ZARN_CSP_NV21:
    case ZARN_CSP_I422: case ZARN_CSP_YV16: case ZARN_CSP_NV16:
    case ZARN_CSP_I444: case ZARN_CSP_YV24:
    case ZARN_CSP_BGR: case ZARN_CSP_BGRA: case ZARN_CSP_RGB:
        return !(csp & CLI_CSP_FOREIGN);
    default:
        return 0;
    }
}

static int depth_init(cli_handle *handle, video_filter *filter, stream_info *info, zarn_param *param,
                      char *options)
{
    const int build_depth = ZARN_BIT_DEPTH;
    if (info->i_csp & 0x100) {
        cli_log(NAME, ZARN_LOG_INFO, "skipped depth filter\n");
        info->i_csp = (info->i_csp & ZARN_CSP_MASK) | ZARN_CSP_FLAG_16BIT;
        return 0;
    }
    // Keeps the input's layout but takes the sample size from param; without options the depth is
    // therefore 8 or 16.
    int csp = (info->i_csp & ~ZARN_CSP_FLAG_16BIT) | (param->i_csp & ZARN_CSP_FLAG_16BIT);
    int depth = 8 * cli_csp_depth_factor(csp);
    int b_bad = 0;
    if (options) {
        char **opts = parse_filter_options(options, depth_names);
        if (!opts)
            b_bad = 1;
        else {
            // A missing or malformed bit_depth becomes -1 and is refused below.
            depth = option_int(find_option_value("bit_depth", opts), -1);
            b_bad = depth < 8 || depth > 16;
            csp &= ~ZARN_CSP_FLAG_16BIT;
            if (depth > 8)
                csp |= ZARN_CSP_FLAG_16BIT;
            free_text_list(opts);
        }
    }
    if (depth != build_depth) {
        cli_log(NAME, ZARN_LOG_ERROR, "this build supports only bit depth %d\n", build_depth);
        return -1;
    }
    // Reached when the option text failed to parse while the default depth happened to equal the
    // build's.
    if (b_bad) {
        cli_log(NAME, ZARN_LOG_ERROR, "unsupported bit depth conversion.\n");
        return -1;
    }
    // Equal flags alone are not enough: in a 10-bit build, 16-bit input has the flag on both
    // sides, but 16 differs from 10, so the samples must still be reduced.
    if ((csp & ZARN_CSP_FLAG_16BIT) == (info->i_csp & ZARN_CSP_FLAG_16BIT) &&
        8 * cli_csp_depth_factor(csp) == build_depth)
        return 0;
    if (!csp_converts(csp)) {
        cli_log(NAME, ZARN_LOG_ERROR, "unsupported colorspace.\n");
        return -1;
    }

    // The extra 2 * width + 2 bytes hold width + 1 errors of 16 bits. The one past the last column
    // lets dither_plane read error[x + 1] there.
    depth_state *s = (depth_state *)zarn_alloc_aligned(sizeof(depth_state) +
                                                       2 * (int64_t)info->i_width + 2);
    if (!s)
        return -1;
    // Clears the struct only; dither_plane clears the error row itself.
    memset(s, 0, sizeof(*s));
    s->error = (int16_t *)(s + 1);
    s->bit_depth = build_depth;
    s->dst_csp = csp;
    if (cli_pic_alloc(&s->buffer, csp, info->i_width, info->i_height)) {
        cli_pic_clean(&s->buffer);
        zarn_free_aligned(s);
        return -1;
    }
    info->i_csp = csp;
    s->prev_handle = *handle;
    s->prev_filter = *filter;
    *handle = s;
    *filter = depth_filter;
    return 0;
}

/* Samples interleaved in one row of plane p. */
static int plane_interleave(int csp, int p)
{
    // The semi-planar layouts interleave two chroma samples in plane 1, while their luma plane
    // holds single samples.
    switch (csp & ZARN_CSP_MASK) {
    case ZARN_CSP_NV12: case ZARN_CSP_NV21: case ZARN_CSP_NV16: return p == 1 ? 2 : 1;
    case ZARN_CSP_BGR: case ZARN_CSP_RGB: return 3;
    case ZARN_CSP_BGRA: return 4;
    default: return 1;
    }
}

/* Error diffusion of one plane: each output sample takes half the error of its
 * left neighbour and a quarter of the errors above and above-right. */
static void dither_plane(pixel *dst, int dst_stride, const uint16_t *src, int src_stride, int width,
                         int height, int interleave, int16_t *error, int depth)
{
    // The weighted sum is four times a 16-bit sample, 18 bits in scale, so 18 - depth brings it to
    // the target. At depth 8 the shift is 10, the rounding 512 and the maximum 255.
    const int shift = 18 - depth;
    const int rounding = 1 << (17 - depth);
    const int maximum = (1 << depth) - 1;
    // Components are dithered one after another, each from a cleared row, so that errors of one
    // colour do not leak into the next.
    for (int c = 0; c < interleave; c++) {
        memset(error, 0, (width + 1) * sizeof(int16_t));
        const uint16_t *s = src;
        pixel *d = dst;
        for (int y = 0; y < height; y++) {
            int left = 0;
            for (int x = 0; x < width; x++) {
                int in = s[x * interleave + c];
                // At this point error[x] and error[x + 1] still hold the row above. At depth 8
                // with no errors yet, an input of 1000 gives (4000 + 512) >> 10 = 4.
                int v = (4 * in + 2 * left + error[x] + error[x + 1] + rounding) >> shift;
                v = zarn_clip3(v, 0, maximum);
                d[x * interleave + c] = (pixel)v;
                // The error is measured on the 16-bit scale: 1000 - (4 << 8) = -24. Storing it in
                // error[x] is possible only now, after the old value was read.
                left = in - (v << (16 - depth));
                error[x] = (int16_t)left;
            }
            s += src_stride;
            d += dst_stride;
        }
    }
}

static int depth_get_frame(cli_handle handle, cli_picture *out, int frame)
{
    depth_state *s = (depth_state *)handle;
    if (s->prev_filter.get_frame(s->prev_handle, out, frame))
        return -1;
    const cli_colorspace *cs = cli_get_csp(out->img.i_csp);
    int b_16bit_in = !!(out->img.i_csp & ZARN_CSP_FLAG_16BIT);
    if (!cs || (!b_16bit_in && s->bit_depth <= 8))
        return 0;
    // The buffer and the error row were sized once in init, so a larger frame would write past
    // them.
    if (out->img.i_width != s->buffer.img.i_width || out->img.i_height != s->buffer.img.i_height) {
        cli_log(NAME, ZARN_LOG_ERROR, "frame %d changed size to %dx%d\n", frame, out->img.i_width,
                out->img.i_height);
        cli_input_error = 1;
        return -1;
    }
    for (int p = 0; p < out->img.i_plane; p++) {
        int f = plane_interleave(out->img.i_csp, p);
        // The factor width[p] counts all interleaved samples of a row; dividing by f leaves the
        // samples per component.
        int w = (int)(out->img.i_width * cs->width[p] / f);
        int h = (int)(out->img.i_height * cs->height[p]);
        pixel *dst = (pixel *)s->buffer.img.plane[p];
        int dst_stride = s->buffer.img.i_stride[p] / ZARN_SIZEOF_PIXEL;
        if (b_16bit_in) {
            dither_plane(dst, dst_stride, (const uint16_t *)out->img.plane[p], out->img.i_stride[p] / 2,
                         w, h, f, s->error, s->bit_depth);
        } else {
            const uint8_t *src = out->img.plane[p];
            for (int y = 0; y < h; y++) {
                // A plain shift leaves the low bits zero: at depth 10, 255 becomes 1020, not 1023.
                for (int x = 0; x < w * f; x++)
                    dst[x] = (pixel)(src[x] << (s->bit_depth - 8));
                src += out->img.i_stride[p];
                dst += dst_stride;
            }
        }
    }
    // Only the image is replaced, so timestamps stay. The planes now belong to s->buffer and are
    // overwritten by the next call.
    out->img = s->buffer.img;
    return 0;
}

static int depth_release_frame(cli_handle handle, cli_picture *pic, int frame)
{
    depth_state *s = (depth_state *)handle;
    return s->prev_filter.release_frame(s->prev_handle, pic, frame);
}

static void depth_free(cli_handle handle)
{
    depth_state *s = (depth_state *)handle;
    s->prev_filter.free(s->prev_handle);
    cli_pic_clean(&s->buffer);
    zarn_free_aligned(s);
}

video_filter depth_filter = {NAME, NULL, depth_init, depth_get_frame, depth_release_frame, depth_free,
                             NULL};
