/*
 * y4m.cpp: YUV4MPEG2 streams: a text header line, then per frame a "FRAME" line
 * and the raw planes.
 */
#include "frontend/input/input.h"

#include <ctype.h>
#include <errno.h>
#include <inttypes.h>

#define NAME "y4m"
#define MAX_HEADER 80
/* Writers add tags (XYSCSS=, XCOLORRANGE=, ...) that take a stream header past
 * 80 bytes; a line longer than this is taken for a file of another kind. */
#define MAX_STREAM_HEADER 1024

typedef struct y4m_handle {
    FILE *file;
    int b_regular;
    int next_frame;
    int seq_header_len;
    int frame_header_len;
    int64_t frame_size;
    int64_t plane_size[3];
    /* Writers store odd-sized chroma planes rounded up, (width + 1) / 2; the
     * picture holds the rounded-down plane, so the rest of each row and the
     * last row are read past. Sizes in bytes. */
    int64_t file_row[3], pic_row[3];
    int file_rows[3], pic_rows[3];
    int64_t planes_bytes;
    int bit_depth;
} y4m_handle;

/* "<num>:<den>" with both terms in 32 bits; 0 or -1. */
static int parse_ratio(const char *text, uint32_t *num, uint32_t *den)
{
    char *end;
    errno = 0;
    if (!isdigit((unsigned char)*text))
        return -1;
    unsigned long long n = strtoull(text, &end, 10);
    if (errno || n > UINT32_MAX || *end != ':' || !isdigit((unsigned char)end[1]))
        return -1;
    unsigned long long d = strtoull(end + 1, &end, 10);
    if (errno || d > UINT32_MAX)
        return -1;
    *num = (uint32_t)n;
    *den = (uint32_t)d;
    return 0;
}

/* A side of the picture: digits that fit an int, else -1 (refused later). */
static int parse_side(const char *text, const char **end)
{
    char *stop;
    errno = 0;
    long v = strtol(text, &stop, 10);
    *end = stop;
    if (stop == text || errno == ERANGE || v < 0 || v > INT_MAX)
        return -1;
    return (int)v;
}

int y4m_parse_csp_and_depth(const char *text, int *bit_depth)
{
    int csp;
    if (!strncmp(text, "420", 3))
        csp = ZARN_CSP_I420;
    else if (!strncmp(text, "422", 3))
        csp = ZARN_CSP_I422;
    else if (!strncmp(text, "444", 3) && strncmp(text, "444alpha", 8))
        csp = ZARN_CSP_I444;
    else
        csp = ZARN_CSP_MAX;

    /* "<digits><p or P...><depth>", as in 420p10; otherwise 8 bits */
    *bit_depth = 8;
    const char *p = text;
    while (isspace((unsigned char)*p))
        p++;
    if (*p == '+' || *p == '-')
        p++;
    if (!isdigit((unsigned char)*p))
        return csp;
    while (isdigit((unsigned char)*p))
        p++;
    if (*p != 'p' && *p != 'P')
        return csp;
    while (*p == 'p' || *p == 'P')
        p++;
    char *end;
    errno = 0;
    long depth = strtol(p, &end, 10);
    if (end != p)
        *bit_depth = (errno || depth < INT_MIN || depth > INT_MAX) ? -1 : (int)depth;
    return csp;
}

/* Length of the tag value at p, up to the space after it. */
static int value_len(const char *p)
{
    int n = 0;
    while (p[n] && p[n] != ' ')
        n++;
    return n;
}

static const char *after_next_space(const char *p)
{
    while (*p && *p != ' ')
        p++;
    return *p ? p + 1 : p;
}

static int parse_header(y4m_handle *h, const char *line, stream_info *info, input_options *opt)
{
    int csp = 0, depth = 8, alt_csp = 0, alt_depth = 8;
    int width = 0, height = 0;
    const char *p = line + 9;
    const char *end = line + strlen(line);
    while (p < end) {
        char tag = *p++;
        if (tag == ' ')
            continue;
        switch (tag) {
        case 'W':
            width = parse_side(p, &p);
            if (*p)
                p++;
            break;
        case 'H':
            height = parse_side(p, &p);
            if (*p)
                p++;
            break;
        case 'F': {
            uint32_t n, d;
            if (parse_ratio(p, &n, &d)) {
                cli_log(NAME, ZARN_LOG_ERROR, "invalid frame rate `%.*s'\n",
                        value_len(p), p);
                return -1;
            }
            /* a zero term (F0:0 of writers that do not know the rate) leaves the
             * rate to --fps or the default */
            if (n && d) {
                if (!opt->b_no_fps_correction)
                    zarn_fps_snap_ntsc(&n, &d);
                zarn_gcd_reduce(&n, &d);
                info->i_fps_num = n;
                info->i_fps_den = d;
            }
            p = after_next_space(p);
            break;
        }
        case 'I':
            if (*p == 'm')
                info->b_interlaced = 1;
            else if (*p == 't')
                info->b_interlaced = info->b_tff = 1;
            else if (*p == 'b') {
                info->b_interlaced = 1;
                info->b_tff = 0;
            }
            if (*p)
                p++;
            if (*p)
                p++;
            break;
        case 'A': {
            uint32_t n, d;
            if (parse_ratio(p, &n, &d)) {
                cli_log(NAME, ZARN_LOG_ERROR, "invalid sample aspect ratio `%.*s'\n",
                        value_len(p), p);
                return -1;
            }
            /* 0:0 is the format's "unknown"; a ratio with one zero term says no more */
            if (n && d) {
                zarn_gcd_reduce(&n, &d);
                info->i_sar_width = n;
                info->i_sar_height = d;
            }
            p = after_next_space(p);
            break;
        }
        case 'C':
            csp = y4m_parse_csp_and_depth(p, &depth);
            p = after_next_space(p);
            break;
        case 'X':
            if (!strncmp(p, "YSCSS=", 6))
                alt_csp = y4m_parse_csp_and_depth(p + 6, &alt_depth);
            else if (!strncmp(p, "COLORRANGE=", 11)) {
                /* written beside the picture by common tools; an explicit
                 * --input-range still wins later */
                if (!strncmp(p + 11, "FULL", 4))
                    info->b_fullrange = 1;
                else if (!strncmp(p + 11, "LIMITED", 7))
                    info->b_fullrange = 0;
            }
            p = after_next_space(p);
            break;
        default:
            /* a tag this reader does not know: its whole value, up to the next
             * space, so that no part of it is taken for another tag */
            p = after_next_space(p);
            break;
        }
    }

    if (!csp && alt_csp) {
        csp = alt_csp;
        depth = alt_depth;
    }
    if (!csp) {
        csp = ZARN_CSP_I420;
        depth = 8;
    }
    if (csp <= ZARN_CSP_NONE || csp >= ZARN_CSP_MAX) {
        cli_log(NAME, ZARN_LOG_ERROR, "colorspace unhandled\n");
        return -1;
    }
    if (depth < 8 || depth > 16) {
        cli_log(NAME, ZARN_LOG_ERROR, "unsupported bit depth `%d'\n", depth);
        return -1;
    }
    if (width <= 0 || height <= 0 || width > CLI_MAX_DIMENSION || height > CLI_MAX_DIMENSION) {
        cli_log(NAME, ZARN_LOG_ERROR, "missing or unsupported resolution %dx%d (at most %dx%d)\n",
                width, height, CLI_MAX_DIMENSION, CLI_MAX_DIMENSION);
        return -1;
    }
    info->i_width = width;
    info->i_height = height;
    h->bit_depth = depth;
    info->i_csp = csp | (depth != 8 ? ZARN_CSP_FLAG_16BIT : 0);
    info->b_thread_safe = 1;
    info->i_num_frames = 0;
    return 0;
}

/* Reads a frame header line after "FRAME" up to its newline: its whole length
 * with "FRAME" and the newline, 0 at a clean end of the file, -1 when the file
 * ends inside the line, -2 when the line is no frame header. */
static int read_frame_header(FILE *f)
{
    char magic[5];
    size_t n = cli_read_full(magic, 5, f);
    if (!n)
        return 0;
    if (n < 5)
        return -1;
    if (memcmp(magic, "FRAME", 5))
        return -2;
    for (int len = 5; len - 5 < MAX_HEADER;) {
        int c = fgetc(f);
        if (c == EOF)
            return -1;
        len++;
        if (c == '\n')
            return len;
    }
    return -2;
}

/* Skips count frames from the current position, header by header; -1 at the
 * end of the file. A frame that is cut short or has no header stops the walk
 * at its start, where reading it says what is wrong. */
static int walk_frames(y4m_handle *h, int count)
{
    for (int i = 0; i < count; i++) {
        int64_t start = ftello(h->file);
        int len = read_frame_header(h->file);
        if (!len)
            return -1;
        if (len < 0) {
            clearerr(h->file);
            return start < 0 || fseeko(h->file, start, SEEK_SET) ? -1 : 0;
        }
        if (fseeko(h->file, h->planes_bytes, SEEK_CUR))
            return -1;
    }
    return 0;
}

/* The frame count of a regular file, header by header: any frame header may
 * carry parameters, so no frame size holds for the whole file. A partial last
 * frame is not counted, and said so. From a line that is no frame header on,
 * frames are counted by the size of the frame before, so that reading them
 * reports the damage. */
static void count_frames(y4m_handle *h, stream_info *info)
{
    FILE *f = h->file;
    int64_t pos = ftello(f);
    if (pos < 0 || fseeko(f, 0, SEEK_END))
        return;
    int64_t size = ftello(f);
    if (fseeko(f, pos, SEEK_SET) || size <= pos)
        return;
    int64_t at = pos, frame_size = h->frame_size;
    int n = 0;
    while (n < INT_MAX) {
        int len = read_frame_header(f);
        if (!len)
            break;
        if (len == -2) {
            uint64_t more = (uint64_t)(size - at) / (uint64_t)frame_size;
            uint64_t rest = (uint64_t)(size - at) % (uint64_t)frame_size;
            n = (int)ZARN_MIN((uint64_t)INT_MAX, n + more);
            if (rest && n < INT_MAX)
                cli_short_read(NAME, f, n, (int64_t)rest, frame_size);
            break;
        }
        if (len < 0 || at + len + h->planes_bytes > size) {
            cli_short_read(NAME, f, n, size - at, (len > 0 ? len : h->frame_header_len) + h->planes_bytes);
            break;
        }
        frame_size = len + h->planes_bytes;
        at += frame_size;
        n++;
        if (fseeko(f, at, SEEK_SET))
            break;
    }
    clearerr(f);
    fseeko(f, pos, SEEK_SET);
    info->i_num_frames = n;
}

int y4m_open_stream(FILE *f, cli_handle *handle, stream_info *info, input_options *opt)
{
    char line[MAX_STREAM_HEADER + 2];
    int len = 0;
    info->b_vfr = 0;
    for (;;) {
        int c = fgetc(f);
        if (c == EOF) {
            cli_log(NAME, ZARN_LOG_ERROR, "no YUV4MPEG2 stream header\n");
            return -1;
        }
        if (c == '\n')
            break;
        if (len == MAX_STREAM_HEADER - 1) {
            cli_log(NAME, ZARN_LOG_ERROR, "stream header longer than %d bytes\n", MAX_STREAM_HEADER);
            return -1;
        }
        line[len++] = (char)c;
    }
    line[len] = ' ';
    line[len + 1] = 0;
    if (len < 9 || memcmp(line, "YUV4MPEG2", 9)) {
        cli_log(NAME, ZARN_LOG_ERROR, "no YUV4MPEG2 stream header\n");
        return -1;
    }
    /* a NUL inside the line would hide the tags after it from the parser */
    if (memchr(line, 0, len)) {
        cli_log(NAME, ZARN_LOG_ERROR, "bad stream header\n");
        return -1;
    }

    y4m_handle *h = (y4m_handle *)calloc(1, sizeof(y4m_handle));
    if (!h)
        return -1;
    h->seq_header_len = len + 1;
    h->frame_header_len = 6;
    if (parse_header(h, line, info, opt)) {
        free(h);
        return -1;
    }
    h->file = f;
    const cli_colorspace *cs = cli_get_csp(info->i_csp);
    int bytes = cli_csp_depth_factor(info->i_csp);
    for (int i = 0; i < cs->planes; i++) {
        float w = info->i_width * cs->width[i], hgt = info->i_height * cs->height[i];
        int pw = (int)w, ph = (int)hgt;
        h->pic_row[i] = (int64_t)pw * bytes;
        h->pic_rows[i] = ph;
        h->file_row[i] = (int64_t)(pw + (pw < w)) * bytes;
        h->file_rows[i] = ph + (ph < hgt);
        h->planes_bytes += h->file_row[i] * h->file_rows[i];
        h->plane_size[i] = (int64_t)pw * ph;
    }
    h->frame_size = h->frame_header_len + h->planes_bytes;

    h->b_regular = is_regular_file(f);
    if (h->b_regular)
        count_frames(h, info);
    *handle = h;
    return 0;
}

static int open_file(const char *name, cli_handle *handle, stream_info *info, input_options *opt)
{
    FILE *f = !strcmp(name, "-") ? stdin : zarn_fopen_utf8(name, "rb");
    if (!f)
        return -1;
    if (y4m_open_stream(f, handle, info, opt)) {
        if (f != stdin)
            fclose(f);
        return -1;
    }
    return 0;
}

/* Reads and drops bytes (pipes cannot seek); the count dropped. */
static int64_t skip_bytes(FILE *f, int64_t count)
{
    uint8_t buf[256];
    int64_t done = 0;
    while (done < count) {
        size_t want = (size_t)ZARN_MIN((int64_t)sizeof(buf), count - done);
        size_t r = cli_read_full(buf, want, f);
        done += (int64_t)r;
        if (r < want)
            break;
    }
    return done;
}

static int short_read(y4m_handle *h, int frame, int64_t got)
{
    return cli_short_read(NAME, h->file, frame, got, h->frame_size);
}

/* One frame: header and planes; 0, 1 at the end of the stream, -1 on an error. */
static int read_one(cli_picture *pic, y4m_handle *h, int frame)
{
    char magic[6] = {0};
    size_t n = cli_read_full(magic, 5, h->file);
    if (n < 5)
        return short_read(h, frame, (int64_t)n);
    if (memcmp(magic, "FRAME", 5)) {
        uint32_t word = (uint32_t)(uint8_t)magic[0] | (uint32_t)(uint8_t)magic[1] << 8 |
                        (uint32_t)(uint8_t)magic[2] << 16 | (uint32_t)(uint8_t)magic[3] << 24;
        for (int i = 0; i < 5; i++)
            if (!isprint((unsigned char)magic[i]))
                magic[i] = '?';
        cli_log(NAME, ZARN_LOG_ERROR, "bad header magic (%" PRIx32 " <=> %s)\n", word, magic);
        cli_input_error = 1;
        return -1;
    }
    int len = 5;
    for (;;) {
        int c = fgetc(h->file);
        if (c == EOF)
            return short_read(h, frame, len);
        len++;
        if (c == '\n')
            break;
        if (len - 5 >= MAX_HEADER) {
            cli_log(NAME, ZARN_LOG_ERROR, "bad frame header!\n");
            cli_input_error = 1;
            return -1;
        }
    }
    if (len != h->frame_header_len) {
        h->frame_size += len - h->frame_header_len;
        h->frame_header_len = len;
    }

    int64_t got = len;
    for (int i = 0; i < pic->img.i_plane; i++) {
        uint8_t *dst = pic->img.plane[i];
        if (h->file_row[i] == h->pic_row[i] && h->file_rows[i] == h->pic_rows[i] &&
            pic->img.i_stride[i] == h->pic_row[i]) {
            size_t want = (size_t)(h->pic_row[i] * h->pic_rows[i]);
            size_t r = cli_read_full(dst, want, h->file);
            got += r;
            if (r < want)
                return short_read(h, frame, got);
            continue;
        }
        for (int y = 0; y < h->file_rows[i]; y++) {
            int64_t keep = y < h->pic_rows[i] ? h->pic_row[i] : 0;
            if (keep) {
                size_t r = cli_read_full(dst + (size_t)y * pic->img.i_stride[i], (size_t)keep, h->file);
                got += r;
                if (r < (size_t)keep)
                    return short_read(h, frame, got);
            }
            int64_t r = skip_bytes(h->file, h->file_row[i] - keep);
            got += r;
            if (r < h->file_row[i] - keep)
                return short_read(h, frame, got);
        }
    }
    return 0;
}

static int read_frame(cli_picture *pic, cli_handle handle, int frame)
{
    y4m_handle *h = (y4m_handle *)handle;
    if (frame > h->next_frame) {
        if (h->b_regular) {
            /* header by header: the headers skipped may differ in length */
            if (walk_frames(h, frame - h->next_frame))
                return -1;
        } else {
            while (h->next_frame < frame) {
                if (read_one(pic, h, h->next_frame))
                    return -1;
                h->next_frame++;
            }
        }
    }
    if (read_one(pic, h, frame))
        return -1;

    cli_pic_samples_to_msb(pic, h->bit_depth, h->plane_size);
    h->next_frame = frame + 1;
    return 0;
}

static int close_file(cli_handle handle)
{
    y4m_handle *h = (y4m_handle *)handle;
    if (!h || !h->file)
        return 0;
    if (h->file != stdin)
        fclose(h->file);
    free(h);
    return 0;
}

const input_module y4m_input = {open_file, cli_pic_alloc, read_frame, NULL, cli_pic_clean, close_file};
