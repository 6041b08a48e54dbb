/*
 * frontend.cpp: the colour-space table, picture sizes and allocation, and the
 * front end's messages and small helpers.
 */
#include "frontend/frontend.h"

#include <errno.h>
#include <inttypes.h>
#include <strings.h>
#include <sys/stat.h>

// Answers how the planes of a colour space are laid out, allocates pictures from that answer, and
// prints or appends the front end's messages. The size and allocation functions go through
// cli_get_csp, which refuses values outside the table, so a bad colour space ends as size 0 or as
// a picture without planes. cli_log and cli_printf share the level and file variables below and
// both write the file through append_to_log_file, which reports trouble only by setting
// cli_log_file_failed. The text helpers at the end keep no state.
int cli_log_level = ZARN_LOG_INFO;
int cli_log_file_level = ZARN_LOG_INFO;
char *cli_log_file = NULL;
int cli_input_error = 0;

// An entry's position is its colour-space value, so entries cannot be moved and the empty ones
// must stay. The factors give samples and rows per pixel of picture size: the second plane of nv12
// interleaves both chroma components, hence width 1 but height .5.
const cli_colorspace cli_colorspace_table[ZARN_CSP_MAX] = {
    {},
    {"i420", 3, {1, .5f, .5f}, {1, .5f, .5f}, 2, 2},
    {"yv12", 3, {1, .5f, .5f}, {1, .5f, .5f}, 2, 2},
    {"nv12", 2, {1, 1}, {1, .5f}, 2, 2},
    {"nv21", 2, {1, 1}, {1, .5f}, 2, 2},
    {"i422", 3, {1, .5f, .5f}, {1, 1, 1}, 2, 1},
    {"yv16", 3, {1, .5f, .5f}, {1, 1, 1}, 2, 1},
    {"nv16", 2, {1, 1}, {1, 1}, 2, 1},
    {},
    {"i444", 3, {1, 1, 1}, {1, 1, 1}, 1, 1},
    {"yv24", 3, {1, 1, 1}, {1, 1, 1}, 1, 1},
    {"bgr", 1, {3}, {1}, 1, 1},
    {"bgra", 1, {4}, {1}, 1, 1},
    {"rgb", 1, {3}, {1}, 1, 1},
};

int cli_csp_is_invalid(int csp)
{
    int value = csp & ZARN_CSP_MASK;
    if (value <= ZARN_CSP_NONE || value >= ZARN_CSP_MAX || value == ZARN_CSP_V210)
        return 1;
    // The low bits of a foreign word can equal a table position: CLI_CSP_FOREIGN | 1 would pass
    // for i420 without this test.
    return (csp & CLI_CSP_FOREIGN) ? 1 : 0;
}

const cli_colorspace *cli_get_csp(int csp)
{
    if (cli_csp_is_invalid(csp))
        return NULL;
    return &cli_colorspace_table[csp & ZARN_CSP_MASK];
}

int cli_csp_depth_factor(int csp)
{
    if (cli_csp_is_invalid(csp))
        return 0;
    return (csp & ZARN_CSP_FLAG_16BIT) ? 2 : 1;
}

uint64_t cli_plane_size(int csp, int width, int height, int plane)
{
    const cli_colorspace *cs = cli_get_csp(csp);
    if (!cs || plane < 0 || plane >= cs->planes)
        return 0;
    /* whole rows of whole samples, as the planes are allocated: an odd size
     * never reads past a plane */
    uint64_t row = (uint64_t)(int64_t)(width * cs->width[plane]);
    // Each product is cut to a whole number before multiplying. A chroma plane of 5x5 i420 is 2.5
    // by 2.5, so 2 by 2: 4 bytes, or 8 with the 16-bit flag.
    uint64_t rows = (uint64_t)(int64_t)(height * cs->height[plane]);
    return row * rows * (uint64_t)cli_csp_depth_factor(csp);
}

uint64_t cli_picture_size(int csp, int width, int height)
{
    const cli_colorspace *cs = cli_get_csp(csp);
    if (!cs)
        return 0;
    uint64_t size = 0;
    for (int i = 0; i < cs->planes; i++)
        size += cli_plane_size(csp, width, height, i);
    return size;
}

static int pic_alloc(cli_picture *pic, int csp, int width, int height, int align)
{
    memset(pic, 0, sizeof(*pic));
    pic->img.i_csp = csp;
    pic->img.i_width = width;
    pic->img.i_height = height;
    const cli_colorspace *cs = cli_get_csp(csp);
    if (!cs)
        return 0;
    // Set before the planes are allocated, so that after a failure part-way cli_pic_clean still
    // reaches the ones already obtained.
    pic->img.i_plane = cs->planes;
    int depth = cli_csp_depth_factor(csp);
    for (int i = 0; i < cs->planes; i++) {
        int64_t stride = (int64_t)(width * cs->width[i]) * depth;
        // Rounds up to a multiple of align. With align 32, i420 at width 100 gets strides of 128
        // for luma and 64 for chroma; with align 1 the stride is unchanged.
        stride = (stride + align - 1) / align * align;
        int64_t rows = (int64_t)(height * cs->height[i]);
        if (stride > INT_MAX)
            return -1;
        pic->img.i_stride[i] = (int)stride;
        pic->img.plane[i] = (uint8_t *)zarn_alloc_array(stride, rows);
        if (!pic->img.plane[i])
            return -1;
    }
    return 0;
}

int cli_pic_alloc(cli_picture *pic, int csp, int width, int height)
{
    return pic_alloc(pic, csp, width, height, 1);
}

int cli_pic_alloc_aligned(cli_picture *pic, int csp, int width, int height)
{
    return pic_alloc(pic, csp, width, height, 32);
}

void cli_pic_clean(cli_picture *pic)
{
    for (int i = 0; i < pic->img.i_plane; i++)
        zarn_free_aligned(pic->img.plane[i]);
    // Zeroing the plane count as well means that a second call finds nothing to free.
    memset(pic, 0, sizeof(*pic));
}

/* ---- Messages ------------------------------------------------------------------ */

const char *cli_level_name(int level)
{
    static const char *const names[] = {"error", "warning", "info", "debug"};
    // The cast turns a negative level into a large number, so one comparison covers both ends of
    // the array.
    return (unsigned)level < 4 ? names[level] : "unknown";
}

int cli_log_file_failed = 0;

void append_to_log_file(const char *name, int level, const char *fmt, va_list args)
{
    FILE *f = zarn_fopen_utf8(name, "ab");
    if (!f) {
        cli_log_file_failed = 1;
        return;
    }
    int failed = fprintf(f, "zarn [%s]: ", cli_level_name(level)) < 0;
    failed |= vfprintf(f, fmt, args) < 0;
    // The |= form runs every step, so the file is closed even after a failed write. fclose is
    // checked too, because buffered text may only fail to reach the disk here.
    failed |= fclose(f) != 0;
    if (failed)
        cli_log_file_failed = 1;
}

void cli_log(const char *module, int level, const char *fmt, ...)
{
    va_list args;
    if (cli_log_file && cli_log_file[0] && cli_log_file_level >= level) {
        va_start(args, fmt);
        append_to_log_file(cli_log_file, level, fmt, args);
        va_end(args);
    }
    if (cli_log_level >= level) {
        fprintf(stderr, "%s [%s]: ", module, cli_level_name(level));
        // Started afresh for the console, since the list handed to the file writer has been
        // consumed and cannot be read again.
        va_start(args, fmt);
        zarn_vfprintf_console(stderr, fmt, args);
        va_end(args);
    }
}

void cli_printf(int level, const char *fmt, ...)
{
    va_list args;
    // The level argument governs only the console below; the file copy is written at info level.
    if (cli_log_file && cli_log_file[0]) {
        va_start(args, fmt);
        append_to_log_file(cli_log_file, ZARN_LOG_INFO, fmt, args);
        va_end(args);
    }
    if (cli_log_level >= level) {
        va_start(args, fmt);
        zarn_vfprintf_console(stderr, fmt, args);
        va_end(args);
    }
}

/* ---- Helpers -------------------------------------------------------------------- */

int find_name_in_list(const char *text, const char *const *list, const char **out)
{
    // The list must end with NULL. On a match *out points at the list's own spelling, not at text;
    // without one it is left untouched.
    for (int i = 0; list[i]; i++)
        if (!strcasecmp(text, list[i])) {
            *out = list[i];
            return 0;
        }
    return -1;
}

int find_index_in_list(const char *text, const char *const *list, int *out)
{
    for (int i = 0; list[i]; i++)
        if (!strcasecmp(text, list[i])) {
            *out = i;
            return 0;
        }
    return -1;
}

const char *get_filename_extension(const char *name)
{
    const char *ext = name + strlen(name);
    while (*ext != '.' && ext > name)
        ext--;
    // Without a dot the whole name is returned, so the result is never NULL.
    return *ext == '.' ? ext + 1 : name;
}

int is_regular_file(FILE *f)
{
    struct stat st;
    // A failed fstat counts as regular: only a file known to be something else gets 0.
    if (fstat(fileno(f), &st))
        return 1;
    return S_ISREG(st.st_mode);
}

int cli_parse_int(const char *text, int *out, const char **end)
{
    char *stop;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    long v = strtol(text, &stop, 10);
    if (stop == text || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return -1;
    // "12ab" fails here when end is NULL; otherwise it yields 12 with *end at "ab".
    if (!end && *stop)
        return -1;
    if (end)
        *end = stop;
    *out = (int)v;
    return 0;
}
