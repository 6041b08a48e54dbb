/*
 * resize.cpp: scaling and conversion of colour space, sample width and range
 * with libswscale. Three roles: "normcsp" right after the source (pixel formats
 * of outside decoders into the front end's colour spaces), the user's options,
 * and without options near the end of the chain (to the encoder's parameters).
 */
#include "frontend/filters/filters.h"

#include <inttypes.h>
#include <math.h>
#include <strings.h>

#include "frontend/libav.h"

// Converts pictures to one fixed size, pixel format and range, and builds a scaler only when the
// input differs from that target. Init picks the target from the encoder parameters, the decoder's
// format or the option text, checks it against libswscale and then joins the chain. A fixed stream
// gets its scaler during init, while a variable one is checked on every frame and rebuilt when its
// properties change. Frames are scaled into one buffer shared by all requests; where no scaler is
// needed, the input's own planes are passed on.
#define NAME "resize"

/* Bound when the module opens. */
static const cli_libav *av;

// Compared as raw bytes in set_up_scaler, which works because four ints leave no padding. A field
// that brings padding would make equal records look different.
typedef struct frame_props {
    int width, height;
    int pix_fmt;
    int range;
} frame_props;

typedef struct resize_state {
    cli_handle prev_handle;
    video_filter prev_filter;
    // Destination of every scaled frame, allocated once because the target does not change after
    // init.
    cli_picture buffer;
    int b_buffer_allocated;
    int dst_csp;
    // The range is taken from the stream at init and used for each frame; set_up_scaler does not
    // look for it in the picture.
    int input_range;
    // NULL as long as the input already has the target's properties.
    SwsContext *scaler;
    int sws_flags;
    // libswscale is given YV12, YV16 and YV24 as their blue-difference-first counterparts, so
    // these flags tell get_frame to exchange the chroma planes before or after scaling.
    int b_swap_src_chroma;
    int b_swap_dst_chroma;
    // Set for "normcsp" only: the input may change in mid-stream, so each frame is compared with
    // scale.
    int b_variable_input;
    // Set once a frame has been read, so that a later change of the input is reported even if no
    // scaler existed until then.
    int b_working;
    frame_props dst;
    // The input the scaler is built for. It starts as a copy of dst, which stands for no
    // conversion.
    frame_props scale;
} resize_state;

static const char *const resize_names[] = {"width", "height", "sar", "fittobox", "csp", "method", NULL};

static const struct {
    const char *name;
    int flag;
} methods[] = {
    {"fastbilinear", SWS_FAST_BILINEAR}, {"bilinear", SWS_BILINEAR}, {"bicubic", SWS_BICUBIC},
    {"experimental", SWS_X},             {"point", SWS_POINT},       {"area", SWS_AREA},
    {"bicublin", SWS_BICUBLIN},          {"guass", SWS_GAUSS},       {"sinc", SWS_SINC},
    {"lanczos", SWS_LANCZOS},            {"spline", SWS_SPLINE},
};

/* The flags of a method name (bicubic without a name); -1 for a name that is
 * no method. "gauss", as the help writes it, is bicubic: only "guass" is the
 * Gaussian method. */
static int method_flags(const char *name)
{
    // An unknown name leaves -1 here, which the caller reports as an error.
    int flags = name ? -1 : SWS_BICUBIC;
    if (name && !strcasecmp(name, "gauss"))
        flags = SWS_BICUBIC;
    else if (name)
        for (int i = 0; i < ZARN_ARRAY_SIZE(methods); i++)
            if (!strcasecmp(name, methods[i].name))
                flags = methods[i].flag;
    // Fast bilinear keeps its bare flag; the other methods also get full horizontal chroma
    // handling and accurate rounding, at some cost in speed.
    if (flags >= 0 && flags != SWS_FAST_BILINEAR)
        flags |= SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP | SWS_ACCURATE_RND;
    return flags;
}

static void resize_help(int longhelp)
{
    printf("      resize:[width,height][,sar][,fittobox][,csp][,method]\n");
    if (!longhelp)
        return;
    printf("            resizes frames based on the given criteria:\n"
           "            - resolution only: resizes and adapts sar to avoid stretching\n"
           "            - sar only: sets the sar and resizes to avoid stretching\n"
           "            - resolution and sar: resizes to given resolution and sets the sar\n"
           "            - fittobox: resizes the video based on the desired constraints\n"
           "               - width, height, both\n"
           "            - fittobox and sar: same as above except with specified sar\n"
           "            - csp: convert to the given csp. syntax: [name][:depth]\n"
           "               - valid csp names [keep current]: ");
    int first = 1;
    // Entries without a name are gaps in the table and are left out of the list.
    for (int i = ZARN_CSP_NONE + 1; i < ZARN_CSP_MAX; i++)
        if (cli_colorspace_table[i].name) {
            printf("%s%s", first ? "" : ", ", cli_colorspace_table[i].name);
            first = 0;
        }
    printf("\n"
           "               - depth: 8 or 16 bits per pixel [keep current]\n"
           "            note: not all depths are supported by all csps.\n"
           "            - method: use resizer method [\"bicubic\"]\n"
           "               - fastbilinear, bilinear, bicubic, experimental, point,\n"
           "               - area, bicublin, gauss, sinc, lanczos, spline\n");
}

/* Libav pixel format of a colour-space word, or AV_PIX_FMT_NONE. */
static int csp_to_pix_fmt(int csp)
{
    // A foreign word carries the libav format number itself in its low part.
    if (csp & CLI_CSP_FOREIGN)
        return csp & ZARN_CSP_MASK;
    int b16 = !!(csp & ZARN_CSP_FLAG_16BIT);
    switch (csp & ZARN_CSP_MASK) {
    // Both plane orders give the same libav format; the difference is dealt with by exchanging
    // plane pointers. Converting YV12 to I420 at the same size, depth and range therefore needs no
    // scaler.
    case ZARN_CSP_I420: case ZARN_CSP_YV12: return b16 ? AV_PIX_FMT_YUV420P16LE : AV_PIX_FMT_YUV420P;
    case ZARN_CSP_NV12: return b16 ? AV_PIX_FMT_NONE : AV_PIX_FMT_NV12;
    case ZARN_CSP_NV21: return b16 ? AV_PIX_FMT_NONE : AV_PIX_FMT_NV21;
    case ZARN_CSP_I422: case ZARN_CSP_YV16: return b16 ? AV_PIX_FMT_YUV422P16LE : AV_PIX_FMT_YUV422P;
    case ZARN_CSP_I444: case ZARN_CSP_YV24: return b16 ? AV_PIX_FMT_YUV444P16LE : AV_PIX_FMT_YUV444P;
    case ZARN_CSP_BGR: return b16 ? AV_PIX_FMT_BGR48LE : AV_PIX_FMT_BGR24;
    case ZARN_CSP_BGRA: return b16 ? AV_PIX_FMT_BGRA64LE : AV_PIX_FMT_BGRA;
    case ZARN_CSP_RGB: return b16 ? AV_PIX_FMT_RGB48LE : AV_PIX_FMT_RGB24;
    default: return AV_PIX_FMT_NONE;
    }
}

static const char *pix_fmt_name(int fmt)
{
    const char *name = av->av_get_pix_fmt_name((AVPixelFormat)fmt);
    return name ? name : "none";
}

// The foreign flag is tested because the low part of such a word is a libav number, which could
// equal one of these constants by chance.
static int is_swapped_chroma(int csp)
{
    int v = csp & ZARN_CSP_MASK;
    return !(csp & CLI_CSP_FOREIGN) && (v == ZARN_CSP_YV12 || v == ZARN_CSP_YV16 || v == ZARN_CSP_YV24);
}

/* The front-end colour space nearest to an outside decoder's pixel format. */
static int pix_fmt_to_csp(int pix_fmt)
{
    const AVPixFmtDescriptor *d = av->av_pix_fmt_desc_get((AVPixelFormat)pix_fmt);
    if (!d || !d->name)
        return 0;
    int csp;
    // The order of the tests matters. RGB and palette formats have to be caught first, because
    // they have no chroma subsampling and would pass for 4:4:4 below. Grey formats with one or two
    // components go to I420. After that, full chroma width gives I444 and full chroma height I422,
    // so 4:1:1 lands on I422.
    if (strstr(d->name, "bgr") || (d->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_RGB)))
        csp = d->nb_components == 4 ? ZARN_CSP_BGRA : strstr(d->name, "bgr") ? ZARN_CSP_BGR : ZARN_CSP_RGB;
    else if (d->nb_components <= 2)
        csp = ZARN_CSP_I420;
    else if (!d->log2_chroma_w)
        csp = ZARN_CSP_I444;
    else if (!d->log2_chroma_h)
        csp = ZARN_CSP_I422;
    else if (av->av_pix_fmt_count_planes((AVPixelFormat)pix_fmt) == 2)
        csp = ZARN_CSP_NV12;
    else
        csp = ZARN_CSP_I420;
    // One component deeper than 8 bits is enough: a 10-bit 4:2:0 format with three planes becomes
    // I420 with 16-bit samples.
    for (int i = 0; i < d->nb_components; i++)
        if (d->comp[i].depth > 8)
            csp |= ZARN_CSP_FLAG_16BIT;
    return csp;
}

/* Round to nearest, halves away from zero. */
static int64_t round_half_away(long double v)
{
    return (int64_t)llroundl(v);
}

// Makes the scaler fit the given picture; only its size and colour space are read, not its planes.
// Returns 0 at once when nothing has changed since the last call, which also covers an input that
// already equals the target.
static int set_up_scaler(resize_state *s, const cli_picture_planes *pic, int64_t pts)
{
    frame_props props = {pic->i_width, pic->i_height, csp_to_pix_fmt(pic->i_csp), s->input_range};
    if (!memcmp(&props, &s->scale, sizeof(props)))
        return 0;
    if (s->scaler || s->b_working)
        cli_log(NAME, ZARN_LOG_WARNING, "stream properties changed at pts %" PRId64 "\n", pts);
    s->scale = props;
    // Allocated at the first real conversion, so a stream that passes through unchanged costs no
    // buffer.
    if (!s->b_buffer_allocated) {
        if (cli_pic_alloc_aligned(&s->buffer, s->dst_csp, s->dst.width, s->dst.height))
            return -1;
        s->b_buffer_allocated = 1;
    }
    if (s->scaler)
        av->sws_freeContext(s->scaler);
    s->scaler = av->sws_alloc_context();
    if (!s->scaler) {
        cli_log(NAME, ZARN_LOG_ERROR, "swscale init failed\n");
        return -1;
    }
    // The geometry and formats have to be set before sws_init_context, which builds its tables
    // from them.
    av->av_opt_set_int(s->scaler, "sws_flags", s->sws_flags, 0);
    av->av_opt_set_int(s->scaler, "dstw", s->dst.width, 0);
    av->av_opt_set_int(s->scaler, "dsth", s->dst.height, 0);
    av->av_opt_set_int(s->scaler, "dst_format", s->dst.pix_fmt, 0);
    av->av_opt_set_int(s->scaler, "dst_range", s->dst.range, 0);
    av->av_opt_set_int(s->scaler, "srcw", s->scale.width, 0);
    av->av_opt_set_int(s->scaler, "srch", s->scale.height, 0);
    av->av_opt_set_int(s->scaler, "src_format", s->scale.pix_fmt, 0);
    av->av_opt_set_int(s->scaler, "src_range", s->scale.range, 0);
    // The failed context stays in the state, where resize_free or the next rebuild releases it.
    if (av->sws_init_context(s->scaler, NULL, NULL) < 0) {
        cli_log(NAME, ZARN_LOG_ERROR, "swscale init failed\n");
        return -1;
    }
    /* The matrices go to the initialised context: given before, they make
     * libswscale build scaling stages (for large ratios) that the
     * initialisation then replaces without freeing. */
    int src_matrix = s->scale.width <= 1024 && s->scale.height <= 576 ? SWS_CS_ITU601 : SWS_CS_ITU709;
    int dst_matrix = s->dst.width <= 1024 && s->dst.height <= 576 ? SWS_CS_ITU601 : SWS_CS_ITU709;
    // The last three arguments are neutral: brightness 0, and contrast and saturation of 1.0 in
    // 16.16 fixed point.
    av->sws_setColorspaceDetails(s->scaler, av->sws_getCoefficients(src_matrix), s->scale.range,
                             av->sws_getCoefficients(dst_matrix), s->dst.range, 0, 1 << 16, 1 << 16);
    return 0;
}

static void resize_free(cli_handle handle);

/* Reads "<a>:<b>" or "<a>/<b>" with both terms non-zero. */
static int parse_sar(const char *text, uint32_t *w, uint32_t *h)
{
    unsigned a, b;
    char c;
    // The extra %c detects trailing text: "4:3x" converts three items instead of two and is
    // refused. Zero terms are refused because the SAR is used as a divisor later.
    if ((sscanf(text, "%u:%u%c", &a, &b, &c) == 2 || sscanf(text, "%u/%u%c", &a, &b, &c) == 2) && a && b &&
        text[0] != '-') {
        *w = a;
        *h = b;
        return 0;
    }
    return -1;
}

/* The user's options: destination size, colour space and the stream's new SAR. */
static int parse_user_options(resize_state *s, char *options, stream_info *info)
{
    char **opts = parse_filter_options(options, resize_names);
    if (!opts)
        return -1;
    // Every error path jumps to the end with this value, so the option list is freed in one place.
    int ret = -1;
    const char *s_width = find_option_value("width", opts);
    const char *s_height = find_option_value("height", opts);
    const char *s_sar = find_option_value("sar", opts);
    const char *s_fit = find_option_value("fittobox", opts);
    const char *s_csp = find_option_value("csp", opts);
    int width = option_int(s_width, -1);
    int height = option_int(s_height, -1);
    const char *s_method = find_option_value("method", opts);
    s->sws_flags = method_flags(s_method);
    if (s->sws_flags < 0) {
        cli_log(NAME, ZARN_LOG_ERROR, "invalid method `%s'\n", s_method);
        goto end;
    }

    if (s_csp) {
        const char *colon = strchr(s_csp, ':');
        size_t name_len = colon ? (size_t)(colon - s_csp) : strlen(s_csp);
        // Without a depth the input's sample width is kept, and an empty name keeps its colour
        // space: ":16" on 8-bit I420 asks for I420 with 16-bit samples.
        int depth = colon ? option_int(colon + 1, -1) : 8 * cli_csp_depth_factor(info->i_csp);
        if (colon && depth != 8 && depth != 16) {
            cli_log(NAME, ZARN_LOG_ERROR, "unsupported bit depth %d\n", depth);
            goto end;
        }
        int value = 0;
        if (!name_len)
            value = cli_csp_is_invalid(info->i_csp) ? 0 : info->i_csp & ZARN_CSP_MASK;
        else
            for (int i = ZARN_CSP_NONE + 1; i < ZARN_CSP_MAX; i++)
                if (cli_colorspace_table[i].name && strlen(cli_colorspace_table[i].name) == name_len &&
                    !strncasecmp(cli_colorspace_table[i].name, s_csp, name_len))
                    value = i;
        // 0 stands for no match. Names are compared by length as well, so the beginning of a
        // longer name does not count.
        if (!value) {
            cli_log(NAME, ZARN_LOG_ERROR, "unsupported colorspace `%s'\n", s_csp);
            goto end;
        }
        s->dst_csp = value | (depth == 16 ? ZARN_CSP_FLAG_16BIT : 0);
    }

    {
        uint32_t in_sar_w = info->i_sar_width, in_sar_h = info->i_sar_height;
        // An unknown SAR counts as square pixels.
        if (!in_sar_w || !in_sar_h)
            in_sar_w = in_sar_h = 1;
        uint32_t sar_w = 1, sar_h = 1;
        if (s_sar && parse_sar(s_sar, &sar_w, &sar_h)) {
            cli_log(NAME, ZARN_LOG_ERROR, "invalid sar `%s'\n", s_sar);
            goto end;
        }
        const cli_colorspace *cs = cli_get_csp(s->dst_csp);
        // An unknown colour space gets steps of 1 to keep the divisions below valid; init refuses
        // it afterwards.
        int mw = cs ? cs->mod_width : 1, mh = cs ? cs->mod_height : 1;
        int64_t W = s->dst.width, H = s->dst.height;

        if (s_fit) {
            if (!strcasecmp(s_fit, "both")) {
                if (width <= 0 || height <= 0) {
                    cli_log(NAME, ZARN_LOG_ERROR, "invalid box resolution %sx%s\n",
                            s_width ? s_width : "<unset>", s_height ? s_height : "<unset>");
                    goto end;
                }
            } else if (!strcasecmp(s_fit, "width")) {
                if (width <= 0) {
                    cli_log(NAME, ZARN_LOG_ERROR, "invalid box width `%s'\n", s_width ? s_width : "<unset>");
                    goto end;
                }
                // The open side gets the largest int, so only the given side limits the result.
                height = INT_MAX;
            } else if (!strcasecmp(s_fit, "height")) {
                if (height <= 0) {
                    cli_log(NAME, ZARN_LOG_ERROR, "invalid box height `%s'\n",
                            s_height ? s_height : "<unset>");
                    goto end;
                }
                width = INT_MAX;
            } else {
                cli_log(NAME, ZARN_LOG_ERROR, "invalid fittobox mode `%s'\n", s_fit);
                goto end;
            }
            // Rounding down keeps the size inside the box. A side smaller than one step becomes 0
            // and is refused by the range check below.
            W = mw * (width / mw);
            H = mh * (height / mh);
            // The display shape is kept when W * A equals H * B, so the side that is too long for
            // this is shortened. A 720x576 input with SAR 16:15 in a 1280x720 box with square
            // output pixels has A = 8640 and B = 11520. W * A is larger, so W becomes 720 * 11520
            // / 8640 = 960.
            long double A = (long double)sar_w * info->i_height * in_sar_h;
            long double B = (long double)sar_h * info->i_width * in_sar_w;
            if (W * A > H * B)
                W = ZARN_MIN(W, mw * round_half_away(H * B / (A * mw)));
            else
                H = ZARN_MIN(H, mh * round_half_away(W * A / (B * mh)));
            info->i_sar_width = sar_w;
            info->i_sar_height = sar_h;
        } else if (s_width || s_height) {
            if (width <= 0 || height <= 0) {
                cli_log(NAME, ZARN_LOG_ERROR, "invalid resolution %sx%s\n", s_width ? s_width : "<unset>",
                        s_height ? s_height : "<unset>");
                goto end;
            }
            W = width;
            H = height;
            if (s_sar) {
                info->i_sar_width = sar_w;
                info->i_sar_height = sar_h;
            } else {
                /* keep the display shape: the SAR absorbs the change of size */
                uint64_t n = (uint64_t)height * info->i_width, d = (uint64_t)width * info->i_height;
                zarn_gcd_reduce64(&n, &d);
                n *= in_sar_w;
                d *= in_sar_h;
                zarn_gcd_reduce64(&n, &d);
                // Both terms are halved together until they fit 32 bits, which may change the
                // ratio slightly. Rounding up keeps a term of 1 from becoming 0.
                while (n > UINT32_MAX || d > UINT32_MAX) {
                    n = (n + 1) >> 1;
                    d = (d + 1) >> 1;
                }
                uint32_t n32 = (uint32_t)n, d32 = (uint32_t)d;
                zarn_gcd_reduce(&n32, &d32);
                info->i_sar_width = n32;
                info->i_sar_height = d32;
            }
        } else if (s_sar) {
            // With only a SAR given, one side is reduced and the other kept. From 1920x1080 with
            // square pixels, 4:3 gives P = 4 and Q = 3 and a width of 1440, while 3:4 gives a
            // height of 810.
            long double P = (long double)in_sar_h * sar_w, Q = (long double)in_sar_w * sar_h;
            if (P > Q)
                W = mw * round_half_away(Q * info->i_width / (P * mw));
            else
                H = mh * round_half_away(P * info->i_height / (Q * mh));
            info->i_sar_width = sar_w;
            info->i_sar_height = sar_h;
        }
        // Checked on the 64-bit values, before they are narrowed to int.
        if (W < 1 || H < 1 || W > CLI_MAX_DIMENSION || H > CLI_MAX_DIMENSION) {
            cli_log(NAME, ZARN_LOG_ERROR, "invalid resolution %lldx%lld (at most %dx%d)\n", (long long)W,
                    (long long)H, CLI_MAX_DIMENSION, CLI_MAX_DIMENSION);
            goto end;
        }
        s->dst.width = (int)W;
        s->dst.height = (int)H;
    }
    ret = 0;
end:
    free_text_list(opts);
    return ret;
}

// Format of the same colour space at the other sample width. Init uses it to tell an unsupported
// depth from an unsupported colour space in its messages.
static int other_width(int csp)
{
    return csp_to_pix_fmt(csp ^ ZARN_CSP_FLAG_16BIT);
}

static int resize_init(cli_handle *handle, video_filter *filter, stream_info *info, zarn_param *param,
                       char *options)
{
    /* Nothing to convert: the filter stays out of the chain (and swscale
     * unloaded). */
    if (!options ? param->i_width == info->i_width && param->i_height == info->i_height &&
                       param->i_csp == info->i_csp && param->vui.b_fullrange == info->b_fullrange
                 : !strcmp(options, "normcsp") && !(info->i_csp & CLI_CSP_FOREIGN))
        return 0;
    // The table of library functions must be loaded before the helpers that name or inspect pixel
    // formats are called, as they read it without a check.
    if (!(av = cli_libav_load(CLI_LIBAV_SCALE, NAME)))
        return -1;
    resize_state *s = (resize_state *)calloc(1, sizeof(resize_state));
    if (!s)
        return -1;
    // Until the end of init the earlier filters still belong to the caller; NULL here tells
    // resize_free to leave them alone.
    s->prev_filter.free = NULL;
    s->sws_flags = method_flags(NULL);
    if (!options) {
        s->dst.width = param->i_width;
        s->dst.height = param->i_height;
        // The flip flag is kept out of the target while it is checked and comes back from the
        // input further down.
        s->dst_csp = param->i_csp & ~ZARN_CSP_FLAG_VFLIP;
        s->dst.range = param->vui.b_fullrange;
    } else if (!strcmp(options, "normcsp")) {
        s->b_variable_input = 1;
        s->dst.width = info->i_width;
        s->dst.height = info->i_height;
        s->dst.range = info->b_fullrange;
        s->dst_csp = pix_fmt_to_csp(info->i_csp & ZARN_CSP_MASK);
        if (!s->dst_csp) {
            cli_log(NAME, ZARN_LOG_ERROR, "filter get invalid input pixel format %d (colorspace %d)\n",
                    info->i_csp & ZARN_CSP_MASK, info->i_csp);
            free(s);
            return -1;
        }
    } else {
        s->dst.width = info->i_width;
        s->dst.height = info->i_height;
        s->dst.range = info->b_fullrange;
        s->dst_csp = info->i_csp & ~ZARN_CSP_FLAG_VFLIP;
        if (parse_user_options(s, options, info)) {
            free(s);
            return -1;
        }
    }

    s->dst.pix_fmt = csp_to_pix_fmt(s->dst_csp);
    // Marks the state as needing no conversion; set_up_scaler then builds a scaler only if the
    // input differs from this.
    s->scale = s->dst;
    s->input_range = info->b_fullrange;
    s->b_swap_src_chroma = is_swapped_chroma(info->i_csp);
    s->b_swap_dst_chroma = is_swapped_chroma(s->dst_csp);

    int src_fmt = csp_to_pix_fmt(info->i_csp);
    int src_depth = 8 * ZARN_MAX(cli_csp_depth_factor(info->i_csp), 1);
    int dst_depth = 8 * ZARN_MAX(cli_csp_depth_factor(s->dst_csp), 1);
    const cli_colorspace *dcs = cli_get_csp(s->dst_csp);
    const char *err = NULL;
    // The first check that fails decides the message. The assignment inside each log call supplies
    // the format and also marks the failure for the test after the chain.
    if (src_fmt == AV_PIX_FMT_NONE && other_width(info->i_csp) != AV_PIX_FMT_NONE)
        cli_log(NAME, ZARN_LOG_ERROR, err = "input colorspace %s with bit depth %d is not supported\n",
                pix_fmt_name(other_width(info->i_csp)), src_depth);
    else if (!av->sws_isSupportedInput((AVPixelFormat)src_fmt))
        cli_log(NAME, ZARN_LOG_ERROR, err = "input colorspace %s is not supported\n",
                src_fmt == AV_PIX_FMT_NONE && cli_get_csp(info->i_csp) ? cli_get_csp(info->i_csp)->name
                                                                      : pix_fmt_name(src_fmt));
    else if (s->dst.pix_fmt == AV_PIX_FMT_NONE && other_width(s->dst_csp) != AV_PIX_FMT_NONE)
        cli_log(NAME, ZARN_LOG_ERROR, err = "output colorspace %s with bit depth %d is not supported\n",
                pix_fmt_name(other_width(s->dst_csp)), dst_depth);
    else if (!av->sws_isSupportedOutput((AVPixelFormat)s->dst.pix_fmt))
        cli_log(NAME, ZARN_LOG_ERROR, err = "output colorspace %s is not supported\n",
                s->dst.pix_fmt == AV_PIX_FMT_NONE && dcs ? dcs->name : pix_fmt_name(s->dst.pix_fmt));
    else if (s->dst.height != info->i_height && info->b_interlaced)
        cli_log(NAME, ZARN_LOG_ERROR, "%s", err = "swscale is not compatible with interlaced vertical resizing\n");
    else if (!dcs || s->dst.width % dcs->mod_width || s->dst.height % dcs->mod_height || s->dst.width < 1 ||
             s->dst.height < 1 || s->dst.width > CLI_MAX_DIMENSION || s->dst.height > CLI_MAX_DIMENSION)
        cli_log(NAME, ZARN_LOG_ERROR, err = "resolution %dx%d is not compliant with colorspace %s\n",
                s->dst.width, s->dst.height, dcs ? dcs->name : "none");
    if (err) {
        // Neither scaler nor buffer exists yet, so freeing the state alone is enough.
        free(s);
        return -1;
    }

    if (s->dst.width != info->i_width || s->dst.height != info->i_height)
        cli_log(NAME, ZARN_LOG_INFO, "resizing to %dx%d\n", s->dst.width, s->dst.height);
    if (s->dst.pix_fmt != src_fmt)
        cli_log(NAME, ZARN_LOG_WARNING, "converting from %s to %s\n", pix_fmt_name(src_fmt),
                pix_fmt_name(s->dst.pix_fmt));
    else if (s->dst.range != s->input_range)
        cli_log(NAME, ZARN_LOG_WARNING, "converting range from %s to %s\n", s->input_range ? "PC" : "TV",
                s->dst.range ? "PC" : "TV");

    // The scaler does not flip, so the input's orientation is passed on. This comes before the
    // set-up below, which allocates the buffer with this word.
    s->dst_csp |= info->i_csp & ZARN_CSP_FLAG_VFLIP;
    // A fixed stream is set up now, so that a conversion libswscale refuses fails at opening and
    // not at the first frame.
    if (!s->b_variable_input) {
        cli_picture_planes pic = {};
        pic.i_csp = info->i_csp;
        pic.i_width = info->i_width;
        pic.i_height = info->i_height;
        if (set_up_scaler(s, &pic, 0)) {
            resize_free(s);
            return -1;
        }
    }
    // From here on nothing can fail, so the stream description and the chain change together.
    info->i_csp = s->dst_csp;
    info->i_width = s->dst.width;
    info->i_height = s->dst.height;
    info->b_fullrange = s->dst.range;
    s->prev_handle = *handle;
    s->prev_filter = *filter;
    *handle = s;
    *filter = resize_filter;
    return 0;
}

static void swap_chroma(cli_picture_planes *img)
{
    uint8_t *p = img->plane[1];
    img->plane[1] = img->plane[2];
    img->plane[2] = p;
    int t = img->i_stride[1];
    img->i_stride[1] = img->i_stride[2];
    img->i_stride[2] = t;
}

static int resize_get_frame(cli_handle handle, cli_picture *out, int frame)
{
    resize_state *s = (resize_state *)handle;
    // The previous filter writes straight into the caller's picture; only the image part is
    // replaced later, so times and other fields pass through.
    if (s->prev_filter.get_frame(s->prev_handle, out, frame))
        return -1;
    if (s->b_variable_input && set_up_scaler(s, &out->img, out->i_pts)) {
        cli_input_error = 1;
        return -1;
    }
    s->b_working = 1;
    // The planes are put in the order libswscale expects, before they are handed to it.
    if (s->b_swap_src_chroma)
        swap_chroma(&out->img);
    if (s->scaler) {
        // The scaler reads as many rows and columns as it was set up for, so a smaller frame would
        // be read past its end.
        if (out->img.i_width != s->scale.width || out->img.i_height != s->scale.height ||
            csp_to_pix_fmt(out->img.i_csp) != s->scale.pix_fmt) {
            cli_log(NAME, ZARN_LOG_ERROR, "frame %d does not match the stream\n", frame);
            cli_input_error = 1;
            return -1;
        }
        av->sws_scale(s->scaler, (const uint8_t *const *)out->img.plane, out->img.i_stride, 0,
                  out->img.i_height, s->buffer.img.plane, s->buffer.img.i_stride);
        // This copies the plane pointers, not the pixels, so the exchange below affects the
        // caller's picture and leaves the buffer's own order intact.
        out->img = s->buffer.img;
    } else
        out->img.i_csp = s->dst_csp;
    if (s->b_swap_dst_chroma)
        swap_chroma(&out->img);
    return 0;
}

static int resize_release_frame(cli_handle handle, cli_picture *pic, int frame)
{
    resize_state *s = (resize_state *)handle;
    // Releases go on to the previous filter because get_frame keeps the input and, without a
    // scaler, hands out that filter's own planes.
    return s->prev_filter.release_frame(s->prev_handle, pic, frame);
}

static void resize_free(cli_handle handle)
{
    resize_state *s = (resize_state *)handle;
    // NULL while init is still running; once the filter is in the chain, the earlier filters are
    // freed along with it.
    if (s->prev_filter.free)
        s->prev_filter.free(s->prev_handle);
    if (s->scaler)
        av->sws_freeContext(s->scaler);
    if (s->b_buffer_allocated)
        cli_pic_clean(&s->buffer);
    free(s);
}

video_filter resize_filter = {NAME, resize_help, resize_init, resize_get_frame, resize_release_frame,
                              resize_free, NULL};
