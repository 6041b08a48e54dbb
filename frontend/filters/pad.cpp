/*
 * pad.cpp: places every picture inside a larger frame of one colour. The
 * colour is given in RGB and turned into the stream's colour space once, when
 * the border buffer is filled; each frame then only copies the picture area.
 */
#include "frontend/filters/filters.h"

// Puts each picture at a fixed place inside one larger buffer whose border is painted a single
// time. Init checks the options, works out size and position, converts the colour, fills the
// buffer and only then changes the stream description and joins the chain. Each frame request
// copies the input's planes over the same area and gives the input back at once. The same buffer
// is handed out every time, so a picture holds its content only until the next request.
#define NAME "pad"

typedef struct pad_state {
    cli_handle prev_handle;
    video_filter prev_filter;
    int out_width, out_height;
    // Top left corner of the picture in the output, in full-resolution pixels, rounded to steps
    // the colour space allows.
    int x, y;
    // Sample values in the order the fill writes them: by plane for planar formats, by position in
    // memory for interleaved ones.
    uint16_t colour[3];
    cli_picture buffer;
    const cli_colorspace *csp;
} pad_state;

// The order is a contract with init: entries 0 to 3 are borders, 4 and 5 the output size, 6 to 8
// the colour, and the odd entries below 6 are vertical. Moving a name breaks the checks that go by
// index.
static const char *const pad_names[] = {"left", "top", "right", "bottom", "width", "height",
                                        "red",  "green", "blue", NULL};

/* Luma, blue-difference and red-difference rows of the matrices by
 * matrix_coefficients code. */
static const struct {
    int code;
    double m[3][3];
} matrices[] = {
    {1, {{0.2126, 0.7152, 0.0722}, {-0.114572, -0.385428, 0.5}, {0.5, -0.454153, -0.045847}}},
    {4, {{0.3, 0.59, 0.11}, {-0.168539, -0.331461, 0.5}, {0.5, -0.421429, -0.078571}}},
    {5, {{0.299, 0.587, 0.114}, {-0.168736, -0.331264, 0.5}, {0.5, -0.418688, -0.081312}}},
    {6, {{0.299, 0.587, 0.114}, {-0.168736, -0.331264, 0.5}, {0.5, -0.418688, -0.081312}}},
    {7, {{0.212, 0.701, 0.087}, {-0.116101, -0.383899, 0.5}, {0.5, -0.444797, -0.055203}}},
};

static void pad_help(int longhelp)
{
    printf("      pad:[left][,top][,right][,bottom][,width][,height][,red][,green][,blue]\n");
    if (longhelp)
        printf("            adds pixels to the edges of the frame\n"
               "            red, green, blue: the colour of the border, 0..255 [0]\n");
}

// Index into matrices, not a code. A code missing from the table falls back on the output size:
// 1280x720 takes the row of code 1, 720x576 that of code 5.
static int matrix_for(int code, int out_width, int out_height)
{
    for (int i = 0; i < ZARN_ARRAY_SIZE(matrices); i++)
        if (matrices[i].code == code)
            return i;
    /* no matrix given: the one a player assumes for the size */
    code = out_width > 1279 || out_height > 719 ? 1 : 5;
    for (int i = 0; i < ZARN_ARRAY_SIZE(matrices); i++)
        if (matrices[i].code == code)
            return i;
    return 0;
}

// The conversion cuts towards zero, so callers add 0.5 first to round to nearest. Clamping comes
// before the narrowing to 16 bits, where a value out of range would wrap.
static uint16_t clamp_sample(long double v, int max)
{
    long long t = (long long)v;
    return (uint16_t)(t < 0 ? 0 : t > max ? max : t);
}

/* The three stored values of the colour for the buffer's colour-space word;
 * -1 for a word whose layout the fill does not know. */
static int pad_colour(pad_state *s, int csp, int matrix_code, int full, const int rgb[3])
{
    int b = csp & ZARN_CSP_FLAG_16BIT ? 16 : 8;
    int max = (1 << b) - 1;
    // Only the 16-bit flag is removed, so a word that carries another flag matches none of the
    // layouts below and is refused.
    int word = csp & ~ZARN_CSP_FLAG_16BIT;
    if (word == ZARN_CSP_BGR || word == ZARN_CSP_BGRA || word == ZARN_CSP_RGB) {
        /* packed RGB stores the channels themselves, in their memory order */
        int order_bgr[3] = {2, 1, 0}, order_rgb[3] = {0, 1, 2};
        const int *order = word == ZARN_CSP_RGB ? order_rgb : order_bgr;
        // A 16-bit channel is the 8-bit value times 256, so 255 is stored as 65280.
        for (int i = 0; i < 3; i++)
            s->colour[i] = (uint16_t)(rgb[order[i]] << (b - 8));
        return 0;
    }
    if (word != ZARN_CSP_I420 && word != ZARN_CSP_NV12 && word != ZARN_CSP_I422 && word != ZARN_CSP_I444 &&
        word != ZARN_CSP_YV12)
        return -1;
    // This reads the output size from the state, which init must have set before the call.
    int mi = matrix_for(matrix_code, s->out_width, s->out_height);
    uint16_t yuv[3];
    for (int c = 0; c < 3; c++) {
        long double dot = 0;
        for (int k = 0; k < 3; k++)
            dot += (long double)matrices[mi].m[c][k] * rgb[k];
        // Limited range maps 8-bit white to 219 + 16 = 235 and its chroma to 128; with 16-bit
        // samples both are multiplied by 256. In full range, pure red gives 128 + 127.5 + 0.5 =
        // 256 for the red difference, which the clamp brings back to 255.
        long double v;
        if (!c)
            v = full ? dot * max / 255 + 0.5L : (dot * 219 / 255 + 16) * (1 << (b - 8)) + 0.5L;
        else
            v = full ? (1 << (b - 1)) + 0.5L + dot * max / 255 : (dot * 224 / 255 + 128) * (1 << (b - 8)) + 0.5L;
        yuv[c] = clamp_sample(v, max);
    }
    s->colour[0] = yuv[0];
    // YV12 keeps the red difference in plane 1, so the two chroma values trade places here and the
    // fill can index the colour by plane number.
    s->colour[1] = word == ZARN_CSP_YV12 ? yuv[2] : yuv[1];
    s->colour[2] = word == ZARN_CSP_YV12 ? yuv[1] : yuv[2];
    return 0;
}

// The index counts samples, not bytes; the cast scales it for 16-bit rows.
static void put_sample(uint8_t *row, int bytes, int64_t i, uint16_t v)
{
    if (bytes == 2)
        ((uint16_t *)row)[i] = v;
    else
        row[i] = (uint8_t)v;
}

/* Fills every row of every plane of the buffer, stride padding included. */
static void pad_fill(pad_state *s)
{
    cli_picture *pic = &s->buffer;
    int bytes = cli_csp_depth_factor(pic->img.i_csp);
    int word = pic->img.i_csp & ~ZARN_CSP_FLAG_16BIT;
    for (int p = 0; p < pic->img.i_plane; p++) {
        int rows = (int)(pic->img.i_height * s->csp->height[p]);
        // The stride is in bytes, so it is divided by the sample size to get a count that
        // put_sample can use.
        int64_t samples = pic->img.i_stride[p] / bytes;
        for (int y = 0; y < rows; y++) {
            uint8_t *row = pic->img.plane[p] + (size_t)y * pic->img.i_stride[p];
            if (word == ZARN_CSP_BGR || word == ZARN_CSP_BGRA || word == ZARN_CSP_RGB) {
                int step = (int)s->csp->width[0];
                // The bound stops before an incomplete pixel at the end of the stride, which would
                // otherwise be written past the row.
                for (int64_t i = 0; i + 2 < samples; i += step)
                    for (int c = 0; c < 3; c++)
                        put_sample(row, bytes, i + c, s->colour[c]);
                if (word == ZARN_CSP_BGRA) /* an opaque alpha */
                    for (int64_t i = 3; i < samples; i += 4)
                        put_sample(row, bytes, i, bytes == 2 ? 0xffff : 0xff);
            } else if (word == ZARN_CSP_NV12 && p == 1) {
                // Plane 1 of NV12 holds both chroma values in turn, so they are written as pairs,
                // and an odd sample at the end is left alone.
                for (int64_t i = 0; i + 1 < samples; i += 2) {
                    put_sample(row, bytes, i, s->colour[1]);
                    put_sample(row, bytes, i + 1, s->colour[2]);
                }
            } else
                for (int64_t i = 0; i < samples; i++)
                    put_sample(row, bytes, i, s->colour[p]);
        }
    }
}

// Returns 0 without joining the chain when the output would have the input's size. All failures
// return before info, handle and filter are changed, so the caller's chain stays as it was.
static int pad_init(cli_handle *handle, video_filter *filter, stream_info *info, zarn_param *param,
                    char *options)
{
    const cli_colorspace *cs = cli_get_csp(info->i_csp);
    if (!cs) {
        cli_log(NAME, ZARN_LOG_ERROR, "invalid csp %d\n", info->i_csp);
        return -1;
    }
    /* a text the option grammar refuses has been named already */
    char **opts = parse_filter_options(options, pad_names);
    if (options && !opts)
        return -1;
    int v[9];
    for (int i = 0; i < 9; i++) {
        const char *text = find_option_value(pad_names[i], opts);
        // 0 stands for an option that was not given, so an explicit 0 means the same: a width of 0
        // is derived from the borders.
        v[i] = 0;
        if (!text)
            continue;
        const char *err = NULL;
        int mod = 1;
        if (option_int_strict(text, &v[i]))
            err = "%s pad value '%s' is not a number that fits an int\n";
        else if (v[i] < 0)
            /* a negative border would place the picture outside the buffer */
            err = "%s pad value '%s' is less than 0\n";
        else if (i >= 6 && v[i] > 255)
            err = "%s pad value '%s' is more than 255\n";
        else if (i < 6) {
            int vertical = i == 1 || i == 3 || i == 5;
            // Interlaced material doubles the vertical step, because each field needs whole chroma
            // rows of its own: a step of 2 rows becomes 4.
            mod = vertical ? cs->mod_height << !!info->b_interlaced : cs->mod_width;
            if (v[i] % mod)
                err = "%s pad value '%s' is not a multiple of %d\n";
        }
        if (err) {
            // Every message gets the same three arguments; only the multiple-of text uses the last
            // one, and the other formats ignore it.
            cli_log(NAME, ZARN_LOG_ERROR, err, pad_names[i], text, mod);
            free_text_list(opts);
            return -1;
        }
    }
    free_text_list(opts);
    int left = v[0], top = v[1], right = v[2], bottom = v[3], width = v[4], height = v[5];
    // The sums are 64-bit because each option may be as large as an int holds. The size limit
    // below is checked before they are narrowed.
    int64_t need_w = (int64_t)info->i_width + left + right, need_h = (int64_t)info->i_height + top + bottom;
    if (width && width < need_w) {
        cli_log(NAME, ZARN_LOG_ERROR, "requested width (%d) is less than requested padding (%d + %d + %d)\n",
                width, info->i_width, left, right);
        return -1;
    }
    if (height && height < need_h) {
        cli_log(NAME, ZARN_LOG_ERROR, "requested height (%d) is less than requested padding (%d + %d + %d)\n",
                height, info->i_height, top, bottom);
        return -1;
    }
    int64_t out_w = width ? width : need_w, out_h = height ? height : need_h;
    if (out_w > CLI_MAX_DIMENSION || out_h > CLI_MAX_DIMENSION) {
        cli_log(NAME, ZARN_LOG_ERROR, "padded size %lldx%lld is larger than %dx%d\n", (long long)out_w,
                (long long)out_h, CLI_MAX_DIMENSION, CLI_MAX_DIMENSION);
        return -1;
    }
    if (out_w == info->i_width && out_h == info->i_height)
        return 0;

    pad_state *s = (pad_state *)calloc(1, sizeof(pad_state));
    if (!s)
        return -1;
    s->out_width = (int)out_w;
    s->out_height = (int)out_h;
    s->csp = cs;
    // A left border decides the position, then a right one, and with neither the picture is
    // centred. For 1920 pixels in a width of 2000, left 10 gives 10, right 20 gives 2000 - 20 -
    // 1920 = 60, and no border gives 40.
    int x = left ? left : right ? s->out_width - right - info->i_width : (s->out_width - info->i_width) / 2;
    int y = top ? top : bottom ? s->out_height - bottom - info->i_height : (s->out_height - info->i_height) / 2;
    // Rounds to the nearest allowed step so that the chroma planes start on a whole sample: with a
    // step of 2, 41 becomes 42.
    s->x = cs->mod_width * ((x + cs->mod_width / 2) / cs->mod_width);
    s->y = cs->mod_height * ((y + cs->mod_height / 2) / cs->mod_height);

    // A negative value in the parameters means the range is not set, and the stream's own range is
    // used.
    int full = param->vui.b_fullrange >= 0 ? param->vui.b_fullrange : info->b_fullrange;
    int rgb[3] = {v[6], v[7], v[8]};
    if (pad_colour(s, info->i_csp, param->vui.i_colormatrix, full, rgb)) {
        cli_log(NAME, ZARN_LOG_ERROR, "unsupported colorspace\n");
        free(s);
        return -1;
    }
    if (cli_pic_alloc(&s->buffer, info->i_csp, s->out_width, s->out_height)) {
        cli_pic_clean(&s->buffer);
        free(s);
        return -1;
    }
    pad_fill(s);
    cli_log(NAME, ZARN_LOG_INFO, "expanding frame to %dx%d, picture starting at (%d,%d)\n", s->out_width,
            s->out_height, s->x, s->y);
    cli_log(NAME, ZARN_LOG_INFO, "(%d,%d,%d) -> (%d,%d,%d)\n", rgb[0], rgb[1], rgb[2], s->colour[0], s->colour[1],
            s->colour[2]);
    // Filters opened after this one must see the padded size.
    info->i_width = s->out_width;
    info->i_height = s->out_height;
    s->prev_handle = *handle;
    s->prev_filter = *filter;
    *handle = s;
    *filter = pad_filter;
    return 0;
}

static int pad_get_frame(cli_handle handle, cli_picture *out, int frame)
{
    pad_state *s = (pad_state *)handle;
    cli_picture in;
    if (s->prev_filter.get_frame(s->prev_handle, &in, frame))
        return -1;
    *out = s->buffer;
    out->i_pts = in.i_pts;
    out->i_duration = in.i_duration;
    int bytes = cli_csp_depth_factor(in.img.i_csp);
    for (int p = 0; p < in.img.i_plane; p++) {
        // Bytes that one full-resolution pixel takes in this plane. For 8-bit samples, plane
        // factors of 0.5, a position of (40,20) and a stride of 1024, the copy starts at 20 + 10 *
        // 1024 = 10260.
        float f = bytes * s->csp->width[p];
        int64_t at = (int64_t)(f * s->x + s->csp->height[p] * s->y * (float)out->img.i_stride[p]);
        copy_plane_rows(out->img.plane[p] + at, out->img.i_stride[p], in.img.plane[p], in.img.i_stride[p],
                        (int)(in.img.i_width * f), (int)(in.img.i_height * s->csp->height[p]));
    }
    // The pixels have been copied, so the input can go back now; that is why this filter's own
    // release has nothing to do.
    return s->prev_filter.release_frame(s->prev_handle, &in, frame);
}

static int pad_release_frame(cli_handle, cli_picture *, int)
{
    return 0;
}

static void pad_free(cli_handle handle)
{
    pad_state *s = (pad_state *)handle;
    s->prev_filter.free(s->prev_handle);
    cli_pic_clean(&s->buffer);
    free(s);
}

video_filter pad_filter = {NAME, pad_help, pad_init, pad_get_frame, pad_release_frame, pad_free, NULL};
