/*
 * hqdn3d.cpp: a denoiser for 8-bit planar YUV. Each pixel is pulled towards its
 * left neighbour and the pixel above (spatial) and towards the same pixel of
 * the previous output (temporal) by a recursive low-pass whose weight falls
 * with the size of the difference, so edges and motion survive. The weights
 * are folded into one table per strength, built at init.
 */
#include "frontend/filters/filters.h"

#include <math.h>

#define NAME "hqdn3d"
#define TABLE_SIZE 8192
#define MAX_STRENGTH 254.9

enum { LUMA_SPATIAL, LUMA_TEMPORAL, CHROMA_SPATIAL, CHROMA_TEMPORAL };

typedef struct hqdn3d_state {
    cli_handle prev_handle;
    video_filter prev_filter;
    int32_t *table[4];
    int32_t *line;      /* the previous row's spatial results, 16.16 */
    uint16_t *frame[3]; /* the previous output, 8.8 */
    cli_picture buffer; /* the output of the frame being handed out */
    int b_buffer;
    int b_first_frame;
    const cli_colorspace *csp;
} hqdn3d_state;

static void hqdn3d_help(int longhelp)
{
    printf("      hqdn3d:ls,cs,lt,ct\n");
    if (longhelp)
        printf("            denoises the image; all four arguments are optional floats,\n"
               "            omitted ones are derived from the given ones\n"
               "            - ls: luma spatial strength [%.1lf]\n"
               "            - cs: chroma spatial strength [%.1lf]\n"
               "            - lt: luma temporal strength [%.1lf]\n"
               "            - ct: chroma temporal strength [%.1lf]\n",
               4.0, 3.0, 6.0, 4.5);
}

/* Coefficient for each difference class i (entry 4096 + i); entry 0 says
 * whether the table does anything. */
static void build_table(int32_t *t, double strength)
{
    double gamma = log(0.25) / log(0.99999 - strength / 255.0);
    for (int i = -4096; i < 4096; i++) {
        double simil = 1.0 - abs(i) / 4080.0;
        /* classes beyond 4080 are never reached and have no real power */
        if (simil < 0) {
            t[4096 + i] = 0;
            continue;
        }
        double c = pow(simil, gamma) * 4096.0 * i;
        t[4096 + i] = (int32_t)(c < 0 ? c - 0.5 : c + 0.5);
    }
    t[0] = strength != 0;
}

static inline int32_t low_pass(int32_t prev, int32_t cur, const int32_t *t)
{
    return cur + t[(uint32_t)(prev - cur + 0x10007FF) >> 12];
}

static inline uint8_t to_pixel(int32_t v)
{
    return (uint8_t)(((uint32_t)v + 0x10007FFFu) >> 16);
}

/* A result may undershoot 0 by less than half a class; kept to 16 bits it
 * would come back next frame as a white sample (and a class past the table),
 * so it is stored as 0. */
static inline uint16_t to_frame(int32_t v)
{
    return v < 0 ? 0 : (uint16_t)(((uint32_t)v + 0x1000007Fu) >> 8);
}

/* Filters one plane from src into dst: the picture handed in may be one that
 * the filter before hands out again (a cached frame), so it is only read. */
static void filter_plane(hqdn3d_state *s, uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride,
                         uint16_t *frame, int w, int h, const int32_t *sp, const int32_t *tp)
{
    int32_t *line = s->line;
    if (!sp[0]) {
        for (int y = 0; y < h; y++) {
            const uint8_t *p = src + (size_t)y * src_stride;
            uint8_t *d = dst + (size_t)y * dst_stride;
            uint16_t *f = frame + (size_t)y * w;
            for (int x = 0; x < w; x++) {
                int32_t v = low_pass(f[x] << 8, p[x] << 16, tp);
                f[x] = to_frame(v);
                d[x] = to_pixel(v);
            }
        }
        return;
    }
    const int b_temporal = tp[0];
    for (int y = 0; y < h; y++) {
        const uint8_t *p = src + (size_t)y * src_stride;
        uint8_t *d = dst + (size_t)y * dst_stride;
        uint16_t *f = frame + (size_t)y * w;
        int32_t a = p[0] << 16, v;
        if (!y) {
            line[0] = a;
            v = a;
        } else {
            v = low_pass(line[0], a, sp);
            line[0] = v;
        }
        if (b_temporal) {
            v = low_pass(f[0] << 8, v, tp);
            f[0] = to_frame(v);
        }
        d[0] = to_pixel(v); /* the first pixel of row 0 passes unchanged without temporal weights */
        for (int x = 1; x < w; x++) {
            a = low_pass(a, p[x] << 16, sp);
            if (y) {
                v = low_pass(line[x], a, sp);
            } else
                v = a;
            line[x] = v;
            if (b_temporal) {
                v = low_pass(f[x] << 8, v, tp);
                f[x] = to_frame(v);
            }
            d[x] = to_pixel(v);
        }
    }
}

static void hqdn3d_free_state(hqdn3d_state *s)
{
    for (int i = 0; i < 4; i++)
        free(s->table[i]);
    for (int i = 0; i < 3; i++)
        free(s->frame[i]);
    free(s->line);
    if (s->b_buffer)
        cli_pic_clean(&s->buffer);
    free(s);
}

/* Up to four comma-separated numbers, each read whole; the count, 0 for no
 * text, -1 for a text that is not such a list. */
static int read_strengths(const char *text, double v[4])
{
    if (!text || !*text)
        return 0;
    int n = 0;
    for (const char *p = text;; p++) {
        char *end;
        if (n == 4 || *p == ',' || !*p)
            return -1;
        v[n++] = strtod(p, &end);
        if (end == p || (*end && *end != ','))
            return -1;
        p = end;
        if (!*p)
            return n;
    }
}

static int hqdn3d_init(cli_handle *handle, video_filter *filter, stream_info *info, zarn_param *param,
                       char *options)
{
    if (info->i_csp != ZARN_CSP_I420 && info->i_csp != ZARN_CSP_YV12 && info->i_csp != ZARN_CSP_I422 &&
        info->i_csp != ZARN_CSP_I444) {
        cli_log(NAME, ZARN_LOG_ERROR, "Only planar YUV images supported\n");
        return -1;
    }
    double ls = 4.0, cs = 3.0, lt = 6.0, ct = 4.5;
    double v[4];
    int n = read_strengths(options, v);
    if (n < 0) {
        cli_log(NAME, ZARN_LOG_ERROR, "invalid strengths `%s': up to four numbers, comma-separated\n", options);
        return -1;
    }
    if (n >= 1) {
        ls = v[0];
        cs = n >= 2 ? v[1] : 0.75 * ls;
        lt = n >= 3 ? v[2] : 1.5 * ls;
        ct = n >= 4 ? v[3] : cs * lt / ls;
    }
    /* a derived strength of 0 / 0 (a single 0) and a NaN text mean no filtering;
     * outside the range the weights have no real value */
    double *str[4] = {&ls, &cs, &lt, &ct};
    for (int i = 0; i < 4; i++) {
        if (isnan(*str[i]))
            *str[i] = 0;
        if (!(*str[i] >= 0 && *str[i] <= MAX_STRENGTH)) {
            cli_log(NAME, ZARN_LOG_ERROR, "strength %.1lf is outside 0..%.1lf\n", *str[i], MAX_STRENGTH);
            return -1;
        }
    }

    hqdn3d_state *s = (hqdn3d_state *)calloc(1, sizeof(hqdn3d_state));
    if (!s)
        return -1;
    s->csp = cli_get_csp(info->i_csp);
    int fail = !(s->line = (int32_t *)malloc(sizeof(int32_t) * info->i_width));
    for (int i = 0; i < 4; i++)
        fail |= !(s->table[i] = (int32_t *)malloc(sizeof(int32_t) * TABLE_SIZE));
    for (int p = 0; p < 3; p++) {
        size_t w = (size_t)(info->i_width * s->csp->width[p]), h = (size_t)(info->i_height * s->csp->height[p]);
        fail |= !(s->frame[p] = (uint16_t *)malloc(sizeof(uint16_t) * ZARN_MAX(w * h, (size_t)1)));
    }
    if (!fail && !cli_pic_alloc(&s->buffer, info->i_csp, info->i_width, info->i_height))
        s->b_buffer = 1;
    if (fail || !s->b_buffer) {
        hqdn3d_free_state(s);
        return -1;
    }
    build_table(s->table[LUMA_SPATIAL], ls);
    build_table(s->table[LUMA_TEMPORAL], lt);
    build_table(s->table[CHROMA_SPATIAL], cs);
    build_table(s->table[CHROMA_TEMPORAL], ct);
    cli_log(NAME, ZARN_LOG_INFO, "using strengths %.1lf,%.1lf,%.1lf,%.1lf\n", ls, cs, lt, ct);
    s->b_first_frame = 1;
    s->prev_handle = *handle;
    s->prev_filter = *filter;
    *handle = s;
    *filter = hqdn3d_filter;
    return 0;
}

static int hqdn3d_get_frame(cli_handle handle, cli_picture *out, int frame)
{
    hqdn3d_state *s = (hqdn3d_state *)handle;
    cli_picture in;
    if (s->prev_filter.get_frame(s->prev_handle, &in, frame))
        return -1;
    *out = s->buffer;
    out->i_pts = in.i_pts;
    out->i_duration = in.i_duration;
    out->p_opaque = in.p_opaque;
    for (int p = 0; p < 3; p++) {
        int w = (int)(in.img.i_width * s->csp->width[p]), h = (int)(in.img.i_height * s->csp->height[p]);
        const uint8_t *plane = in.img.plane[p];
        int stride = in.img.i_stride[p];
        if (s->b_first_frame)
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++)
                    s->frame[p][(size_t)y * w + x] = (uint16_t)(plane[(size_t)y * stride + x] << 8);
        const int32_t *sp = s->table[p ? CHROMA_SPATIAL : LUMA_SPATIAL];
        const int32_t *tp = s->table[p ? CHROMA_TEMPORAL : LUMA_TEMPORAL];
        filter_plane(s, out->img.plane[p], out->img.i_stride[p], plane, stride, s->frame[p], w, h, sp, tp);
    }
    s->b_first_frame = 0;
    /* the result is in the filter's own picture: the input goes back at once */
    return s->prev_filter.release_frame(s->prev_handle, &in, frame);
}

static int hqdn3d_release_frame(cli_handle handle, cli_picture *pic, int frame)
{
    return 0;
}

static void hqdn3d_free(cli_handle handle)
{
    hqdn3d_state *s = (hqdn3d_state *)handle;
    s->prev_filter.free(s->prev_handle);
    hqdn3d_free_state(s);
}

video_filter hqdn3d_filter = {NAME,          hqdn3d_help,          hqdn3d_init, hqdn3d_get_frame,
                              hqdn3d_release_frame, hqdn3d_free, NULL};
