/*
 * raw.cpp: headerless frames back to back; size, colour space and depth come
 * from the options (or the size from the file name).
 */
#include "frontend/input/input.h"

#include <strings.h>

#define NAME "raw"

typedef struct raw_handle {
    FILE *file;
    // Whether the file can be seeked and measured; a pipe can only be read forwards.
    int b_regular;
    // The frame that starts at the current file position.
    int next_frame;
    // Counted in samples, whereas frame_size is in bytes.
    int64_t plane_size[4];
    int64_t frame_size;
    int bit_depth;
} raw_handle;

/* "<width>x<height>" at the start of text; both numbers must fit an int. */
static int parse_size(const char *text, int *width, int *height)
{
    const char *p;
    // Text after the height is accepted, so "1920x1080.yuv" gives 1920 and 1080.
    if (cli_parse_int(text, width, &p) || *p != 'x')
        return -1;
    return cli_parse_int(p + 1, height, &p);
}

static int open_file(const char *name, cli_handle *handle, stream_info *info, input_options *opt)
{
    // Zero marks "not found" for the check after the search.
    info->i_width = info->i_height = 0;
    if (opt->psz_resolution) {
        if (parse_size(opt->psz_resolution, &info->i_width, &info->i_height)) {
            cli_log(NAME, ZARN_LOG_ERROR, "invalid resolution `%s'\n", opt->psz_resolution);
            return -1;
        }
    } else {
        /* the first "<width>x<height>" in the file's own name (not in its
         * directories), e.g. clip_1920x1080.yuv */
        const char *base = strrchr(name, '/');
        // Tries each digit as a possible start: in clip2_640x480.yuv the 2 fails, as no x follows
        // it, and the 6 matches.
        for (const char *p = base ? base + 1 : name; *p; p++)
            if (*p >= '0' && *p <= '9' && !parse_size(p, &info->i_width, &info->i_height))
                break;
    }
    if (!info->i_width || !info->i_height) {
        cli_log(NAME, ZARN_LOG_ERROR, "raw input requires a resolution.\n");
        return -1;
    }
    if (info->i_width < 0 || info->i_height < 0 || info->i_width > CLI_MAX_DIMENSION ||
        info->i_height > CLI_MAX_DIMENSION) {
        cli_log(NAME, ZARN_LOG_ERROR, "unsupported resolution %dx%d (at most %dx%d)\n",
                info->i_width, info->i_height, CLI_MAX_DIMENSION, CLI_MAX_DIMENSION);
        return -1;
    }

    info->i_csp = ZARN_CSP_I420;
    if (opt->psz_colorspace) {
        int csp = ZARN_CSP_MAX - 1;
        // Runs downwards, passing over table entries without a name; reaching ZARN_CSP_NONE means
        // that nothing matched.
        for (; csp > ZARN_CSP_NONE; csp--)
            if (cli_colorspace_table[csp].name &&
                !strcasecmp(cli_colorspace_table[csp].name, opt->psz_colorspace))
                break;
        if (csp == ZARN_CSP_NONE) {
            cli_log(NAME, ZARN_LOG_ERROR, "unsupported colorspace `%s'\n", opt->psz_colorspace);
            return -1;
        }
        info->i_csp = csp;
    }
    if (opt->i_bit_depth < 8 || opt->i_bit_depth > 16) {
        cli_log(NAME, ZARN_LOG_ERROR, "unsupported bit depth `%d'\n", opt->i_bit_depth);
        return -1;
    }
    // Deeper samples are read as 16-bit words; read_frame then shifts them to the top bits.
    if (opt->i_bit_depth > 8)
        info->i_csp |= ZARN_CSP_FLAG_16BIT;

    FILE *f = !strcmp(name, "-") ? stdin : zarn_fopen_utf8(name, "rb");
    if (!f)
        return -1;
    raw_handle *h = (raw_handle *)calloc(1, sizeof(raw_handle));
    if (!h) {
        if (f != stdin)
            fclose(f);
        return -1;
    }
    h->file = f;
    h->bit_depth = opt->i_bit_depth;
    info->b_thread_safe = 1;
    info->i_num_frames = 0;
    info->b_vfr = 0;

    const cli_colorspace *cs = cli_get_csp(info->i_csp);
    int bytes = cli_csp_depth_factor(info->i_csp);
    for (int i = 0; i < cs->planes; i++) {
        // The plane size comes in bytes. For 1920x1080 I420 at 8 bits the planes are 2073600,
        // 518400 and 518400 bytes, a frame of 3110400; at 10 bits the bytes double while the
        // sample counts stay.
        int64_t size = (int64_t)cli_plane_size(info->i_csp, info->i_width, info->i_height, i);
        h->frame_size += size;
        h->plane_size[i] = size / bytes;
    }

    h->b_regular = is_regular_file(f);
    if (h->b_regular && h->frame_size > 0) {
        // The file is measured by going to its end, then rewound, because frame 0 is read from the
        // current position without a seek.
        if (!fseeko(f, 0, SEEK_END)) {
            int64_t size = ftello(f);
            fseeko(f, 0, SEEK_SET);
            if (size > 0) {
                // Only whole frames count: 10000000 bytes at 3110400 a frame make 3 frames, with
                // 668800 bytes left over.
                uint64_t n = (uint64_t)size / (uint64_t)h->frame_size;
                info->i_num_frames = n > INT_MAX ? INT_MAX : (int)n;
                /* the frame count leaves a partial last frame unread: say so here */
                uint64_t rest = (uint64_t)size % (uint64_t)h->frame_size;
                // Called for its warning; the open succeeds whatever it returns. A count cut to
                // INT_MAX has no meaningful remainder.
                if (rest && n < INT_MAX)
                    cli_short_read(NAME, f, (int)n, (int64_t)rest, h->frame_size);
            }
        }
    }
    *handle = h;
    return 0;
}

/* Reads one frame's planes; 0, 1 at the end of the stream, -1 on a read error. */
static int read_planes(cli_picture *pic, raw_handle *h, int frame)
{
    int bytes = cli_csp_depth_factor(pic->img.i_csp);
    int64_t got = 0;
    for (int i = 0; i < pic->img.i_plane; i++) {
        size_t want = (size_t)(h->plane_size[i] * bytes);
        size_t n = cli_read_full(pic->img.plane[i], want, h->file);
        // Sums over the planes, so a stream that stops exactly between two frames arrives at
        // cli_short_read with 0 and ends without a warning.
        got += n;
        if (n < want)
            return cli_short_read(NAME, h->file, frame, got, h->frame_size);
    }
    return 0;
}

static int read_frame(cli_picture *pic, cli_handle handle, int frame)
{
    raw_handle *h = (raw_handle *)handle;
    // Only a jump forwards moves the file position; the next frame in order is simply read on,
    // which is why next_frame must follow each successful read.
    if (frame > h->next_frame) {
        if (h->b_regular) {
            if (fseeko(h->file, (int64_t)frame * h->frame_size, SEEK_SET))
                return -1;
        } else {
            // A pipe cannot seek, so the frames in between are read into pic and overwritten by
            // the one wanted.
            while (h->next_frame < frame) {
                if (read_planes(pic, h, h->next_frame))
                    return -1;
                h->next_frame++;
            }
        }
    }
    if (read_planes(pic, h, frame))
        return -1;

    // Must run once per frame read, after all planes are in, since it shifts the samples in place.
    cli_pic_samples_to_msb(pic, h->bit_depth, h->plane_size);
    h->next_frame = frame + 1;
    return 0;
}

static int close_file(cli_handle handle)
{
    raw_handle *h = (raw_handle *)handle;
    if (!h)
        return 0;
    // Standard input was not opened here, so it stays open.
    if (h->file && h->file != stdin)
        fclose(h->file);
    free(h);
    return 0;
}

const input_module raw_input = {open_file, cli_pic_alloc, read_frame, NULL, cli_pic_clean, close_file};
