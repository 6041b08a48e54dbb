/*
 * yadif.cpp: deinterlacing. The lines of one field are kept; the lines of the
 * other are rebuilt from the neighbouring lines of the current frame and from
 * the previous and next frames, choosing per sample between a spatial and a
 * temporal prediction. One frame per input frame, or one per field.
 */
#include "frontend/filters/filters.h"

#include <stdlib.h>

// Turns interlaced frames into full ones by rebuilding the missing lines. Init checks format and
// size, reads the options, opens a cache of three frames below and picks filter_line for the
// sample width. For each output frame yadif_get_frame fetches the frames around it, copies the
// kept lines, sends the inner missing lines through filter_line and fills those at the top and
// bottom more simply. The result goes into one buffer that the next call overwrites. Timestamps
// are a running sum, so output frames must be requested once each and in order.
#define NAME "yadif"

// The job for one missing line: prev, cur and next point at that same line in three frames, and
// filter_line reaches the lines around it by adding refs.
typedef struct yadif_line {
    void *dst;
    const void *prev, *cur, *next;
    int mode;
    int w;
    int refs; /* one row, in samples */
    // Which frames hold the missing line's field just before and just after in time: 1 for prev
    // and cur, 0 for cur and next.
    int parity;
} yadif_line;

typedef struct yadif_state {
    cli_handle prev_handle;
    video_filter prev_filter;
    // Bit 0 doubles the rate, bit 1 drops the spatial check.
    int mode;
    int b_tff;
    cli_picture buffer;
    int64_t next_pts;
    const cli_colorspace *csp;
    void (*filter_line)(const yadif_line *);
} yadif_state;

static const char *const yadif_names[] = {"mode", "order", NULL};

static void yadif_help(int longhelp)
{
    printf("      yadif:[mode][,order]\n");
    if (longhelp)
        printf("            deinterlaces the picture\n"
               "            - mode: 0 single-rate (the default)\n"
               "                    1 double-rate (\"bob\")\n"
               "                    2 single-rate without the spatial interlacing check\n"
               "                    3 double-rate without the spatial interlacing check\n"
               "            - order: the field order, tff or bff [the stream's]\n");
}

static inline int max3(int a, int b, int c)
{
    return ZARN_MAX(ZARN_MAX(a, b), c);
}

static inline int min3(int a, int b, int c)
{
    return ZARN_MIN(ZARN_MIN(a, b), c);
}

template <typename T> static void filter_line(const yadif_line *l)
{
    T *dst = (T *)l->dst;
    const T *prev = (const T *)l->prev, *cur = (const T *)l->cur, *next = (const T *)l->next;
    const T *prev2 = l->parity ? prev : cur, *next2 = l->parity ? cur : next;
    const int refs = l->refs;
    for (int x = 0; x < l->w; x++) {
        const T *up = cur + x - refs, *down = cur + x + refs;
        int c = up[0], e = down[0];
        // d is the temporal guess, and diff is how far the result may stray from it. On a still
        // picture t0, t1 and t2 are all 0, so without the spatial check the result is exactly d.
        int d = (prev2[x] + next2[x]) >> 1;
        int t0 = abs(prev2[x] - next2[x]);
        int t1 = (abs(prev[x - refs] - c) + abs(prev[x + refs] - e)) >> 1;
        int t2 = (abs(next[x - refs] - c) + abs(next[x + refs] - e)) >> 1;
        int diff = max3(t0 >> 1, t1, t2);
        int pred = (c + e) >> 1;
        // The trailing -1 favours the vertical direction: against a vertical sum of 10, a slanted
        // one must be 8 or less to win. A slant of 2 is tried only after a slant of 1 to the same
        // side has won.
        int score = abs(up[-1] - down[-1]) + abs(c - e) + abs(up[1] - down[1]) - 1;
#define SCORE(j) (abs(up[(j)-1] - down[-(j)-1]) + abs(up[j] - down[-(j)]) + abs(up[(j) + 1] - down[-(j) + 1]))
        int s = SCORE(-1);
        if (s < score) {
            score = s;
            pred = (up[-1] + down[1]) >> 1;
            s = SCORE(-2);
            if (s < score) {
                score = s;
                pred = (up[-2] + down[2]) >> 1;
            }
        }
        s = SCORE(1);
        if (s < score) {
            score = s;
            pred = (up[1] + down[-1]) >> 1;
            s = SCORE(2);
            if (s < score)
                pred = (up[2] + down[-2]) >> 1;
        }
#undef SCORE
        if (l->mode <= 1) {
            // b and f are temporal means two lines up and down, in the same field as the missing
            // line. With b = d = f = 100 and c = e = 50 the lines alternate as in combing: lo is
            // 50, so a diff of 0 rises to 50 and the spatial value 50 is allowed. With b = f = 50
            // diff stays 0 and the sample remains 100.
            int b = (prev2[x - 2 * refs] + next2[x - 2 * refs]) >> 1;
            int f = (prev2[x + 2 * refs] + next2[x + 2 * refs]) >> 1;
            int hi = max3(d - e, d - c, ZARN_MIN(b - c, f - e));
            int lo = min3(d - e, d - c, ZARN_MAX(b - c, f - e));
            diff = max3(diff, lo, -hi);
        }
        // As diff is never negative, the clamped value lies between d and pred and so fits the
        // sample type.
        dst[x] = (T)(pred > d + diff ? d + diff : pred < d - diff ? d - diff : pred);
    }
}

static int yadif_init(cli_handle *handle, video_filter *filter, stream_info *info, zarn_param *param,
                      char *options)
{
    int word = info->i_csp & ~ZARN_CSP_FLAG_16BIT;
    if (word != ZARN_CSP_I420 && word != ZARN_CSP_YV12 && word != ZARN_CSP_I422 && word != ZARN_CSP_I444) {
        cli_log(NAME, ZARN_LOG_ERROR, "Only planar YCbCr images supported\n");
        return -1;
    }
    const cli_colorspace *cs = cli_get_csp(info->i_csp);
    /* the rebuilt lines read two lines above and below and three samples to
     * each side: smaller planes would be read (or written) past their end */
    for (int p = 0; p < cs->planes; p++) {
        // I420 halves the chroma planes, so a 6x6 picture has 3x3 chroma and is refused, while 8x8
        // gives 4x4 and passes.
        int w = (int)(info->i_width * cs->width[p]), h = (int)(info->i_height * cs->height[p]);
        if (w < 4 || h < 4) {
            cli_log(NAME, ZARN_LOG_ERROR, "the picture %dx%d is too small: every plane needs 4 lines of 4 samples\n",
                    info->i_width, info->i_height);
            return -1;
        }
    }
    yadif_state *s = (yadif_state *)calloc(1, sizeof(yadif_state));
    if (!s)
        return -1;
    if (cli_pic_alloc(&s->buffer, info->i_csp, info->i_width, info->i_height)) {
        cli_pic_clean(&s->buffer);
        free(s);
        return -1;
    }
    s->csp = cs;
    // Has to be exactly 0 or 1, since yadif_get_frame combines it with single bits by xor.
    s->b_tff = !!info->b_tff;
    if (options && *options) {
        /* an option text that cannot be read refuses the filter, as any other does */
        char **opts = parse_filter_options(options, yadif_names);
        int b_bad = !opts;
        if (opts) {
            const char *mode = find_option_value("mode", opts);
            const char *order = find_option_value("order", opts);
            if (mode) {
                int m = option_int(mode, -1);
                if (m < 0 || m > 3) {
                    cli_log(NAME, ZARN_LOG_ERROR, "Invalid mode (%s)\n", mode);
                    b_bad = 1;
                } else
                    s->mode = m;
            }
            if (order && !b_bad) {
                if (!strcmp(order, "top") || !strcmp(order, "tff"))
                    s->b_tff = 1;
                else if (!strcmp(order, "bottom") || !strcmp(order, "bff"))
                    s->b_tff = 0;
                else {
                    cli_log(NAME, ZARN_LOG_ERROR, "Unknown order (%s)\n", order);
                    b_bad = 1;
                }
            }
            free_text_list(opts);
        }
        if (b_bad) {
            cli_pic_clean(&s->buffer);
            free(s);
            return -1;
        }
    }
    // Three slots keep prev, cur and next alive together; with fewer, fetching next would
    // overwrite the pixels of prev.
    if (cache_filter_open(handle, filter, info, 3)) {
        cli_pic_clean(&s->buffer);
        free(s);
        return -1;
    }
    if (s->mode & 1) {
        // Checked before anything is doubled. Doubling the time base denominator halves its unit,
        // so the two frames made from one input frame each keep its duration number and together
        // last as long as it did.
        if (info->i_num_frames > INT_MAX / 2 || info->i_fps_num > UINT32_MAX / 2 ||
            info->i_timebase_den > UINT32_MAX / 2) {
            cli_log(NAME, ZARN_LOG_ERROR, "the frame count, rate or time base cannot be doubled\n");
            /* the cache is in the chain now and is freed with it */
            cli_pic_clean(&s->buffer);
            free(s);
            return -1;
        }
        info->i_num_frames *= 2;
        info->i_fps_num *= 2;
        info->i_timebase_den *= 2;
    }
    info->b_interlaced = 0;
    s->filter_line = info->i_csp & ZARN_CSP_FLAG_16BIT ? filter_line<uint16_t> : filter_line<uint8_t>;
    cli_log(NAME, ZARN_LOG_INFO, "%s-rate deinterlacing %s spatial interlacing check, %s-field first\n",
            s->mode & 1 ? "double" : "single", s->mode & 2 ? "without" : "with", s->b_tff ? "top" : "bottom");
    s->prev_handle = *handle;
    s->prev_filter = *filter;
    *handle = s;
    *filter = yadif_filter;
    return 0;
}

static void average_rows(uint8_t *dst, const uint8_t *a, const uint8_t *b, int w, int bytes)
{
    for (int x = 0; x < w; x++) {
        if (bytes == 2)
            ((uint16_t *)dst)[x] = (uint16_t)((((const uint16_t *)a)[x] + ((const uint16_t *)b)[x] + 1) >> 1);
        else
            dst[x] = (uint8_t)((a[x] + b[x] + 1) >> 1);
    }
}

static int yadif_get_frame(cli_handle handle, cli_picture *out, int frame)
{
    yadif_state *s = (yadif_state *)handle;
    int n = s->mode & 1 ? frame / 2 : frame;
    // Lines whose lowest bit differs from parity are rebuilt. Top field first gives 0, which keeps
    // the even lines; at double rate odd output frames flip it, so frames 2n and 2n + 1 show the
    // two fields of input frame n in time order.
    int parity = s->mode & 1 ? s->b_tff ^ 1 ^ (frame & 1) : s->b_tff ^ 1;
    cli_picture prev, cur, next;
    if (s->prev_filter.get_frame(s->prev_handle, &prev, n ? n - 1 : 0) ||
        s->prev_filter.get_frame(s->prev_handle, &cur, n))
        return -1;
    // Past the last frame this fetch fails and the current frame serves as next, just as frame 0
    // serves as its own prev.
    if (s->prev_filter.get_frame(s->prev_handle, &next, n + 1) &&
        s->prev_filter.get_frame(s->prev_handle, &next, n))
        return -1;

    *out = s->buffer;
    out->i_pts = s->next_pts;
    out->i_duration = cur.i_duration;
    s->next_pts += cur.i_duration;
    int bytes = cli_csp_depth_factor(cur.img.i_csp);
    yadif_line l;
    l.mode = s->mode;
    l.parity = s->b_tff ^ parity;
    for (int p = 0; p < 3; p++) {
        int w = (int)(cur.img.i_width * s->csp->width[p]), h = (int)(cur.img.i_height * s->csp->height[p]);
        // One stride serves all the pictures, because s->buffer and the cache slots were allocated
        // for the same csp and size.
        int stride = cur.img.i_stride[p];
        uint8_t *dst = out->img.plane[p];
        const uint8_t *c = cur.img.plane[p];
        auto row = [&](const uint8_t *base, int y) { return base + (size_t)y * stride; };
        auto copy = [&](int y, int from) { memcpy(dst + (size_t)y * stride, row(c, from), (size_t)w * bytes); };
        auto rebuilt = [&](int y) { return (y ^ parity) & 1; };
        // filter_line reads two lines each way, so the outer two lines at both ends are made
        // without it: a missing edge line repeats its neighbour, a missing second line averages
        // the lines around it.
        copy(0, parity & 1 ? 1 : 0);
        if (!(parity & 1))
            average_rows(dst + stride, row(c, 0), row(c, 2), w, bytes);
        else
            copy(1, 1);
        l.w = w;
        l.refs = stride / bytes;
        for (int y = 2; y < h - 2; y++) {
            if (!rebuilt(y)) {
                copy(y, y);
                continue;
            }
            l.dst = dst + (size_t)y * stride;
            l.prev = row(prev.img.plane[p], y);
            l.cur = row(c, y);
            l.next = row(next.img.plane[p], y);
            s->filter_line(&l);
        }
        if (rebuilt(h - 2))
            average_rows(dst + (size_t)(h - 2) * stride, row(c, h - 3), row(c, h - 1), w, bytes);
        else
            copy(h - 2, h - 2);
        copy(h - 1, rebuilt(h - 1) ? h - 2 : h - 1);
    }
    // At double rate two outputs share one prev, so at most the even one releases it. The cache
    // below returns 0 without doing anything.
    if (s->mode & 1 ? !(frame & 1) && frame > 2 : frame > 0)
        return s->prev_filter.release_frame(s->prev_handle, &prev, n - 1);
    return 0;
}

static int yadif_release_frame(cli_handle, cli_picture *, int)
{
    return 0;
}

static void yadif_free(cli_handle handle)
{
    yadif_state *s = (yadif_state *)handle;
    s->prev_filter.free(s->prev_handle);
    cli_pic_clean(&s->buffer);
    free(s);
}

video_filter yadif_filter = {NAME, yadif_help, yadif_init, yadif_get_frame, yadif_release_frame, yadif_free,
                             NULL};
