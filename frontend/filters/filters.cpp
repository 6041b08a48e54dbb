/*
 * filters.cpp: the filter registry, option texts and picture copies.
 */
#include "frontend/filters/filters.h"

#include <errno.h>
#include <strings.h>

// Holds the list of available filters and the helpers they share. The list is linked through the
// filters' own next fields; it must be built by register_filters before a name can be opened or
// help printed. Option text is cut into pieces, turned into a flat list of alternating names and
// values, looked up by name, and then converted to a number, flag or text by the option functions.
// Lists end with NULL and belong to the caller, who frees them with free_text_list. The last
// functions copy pictures between buffers of equal format.
static video_filter *first_filter;

static void register_one(video_filter *f)
{
    f->next = NULL;
    if (!first_filter) {
        first_filter = f;
        return;
    }
    video_filter *last = first_filter;
    while (last->next)
        last = last->next;
    last->next = f;
}

void register_filters(void)
{
    // Resetting the head makes a repeated call harmless. With the old list in place, source_filter
    // would be appended to itself and the walk would not end.
    first_filter = NULL;
    register_one(&source_filter);
    register_one(&cache_filter);
    register_one(&depth_filter);
    register_one(&fix_vfr_pts_filter);
    register_one(&hqdn3d_filter);
    register_one(&crop_filter);
    register_one(&pad_filter);
    register_one(&resize_filter);
    register_one(&select_every_filter);
    register_one(&vflip_filter);
    register_one(&yadif_filter);
}

int open_filter_by_name(const char *name, cli_handle *handle, video_filter *filter, stream_info *info,
                        zarn_param *param, char *options)
{
    // Names match without regard to case, and any nonzero result of init is reported as -1.
    for (video_filter *f = first_filter; f; f = f->next)
        if (!strcasecmp(name, f->name))
            return f->init(handle, filter, info, param, options) ? -1 : 0;
    cli_log("zarn", ZARN_LOG_ERROR, "invalid filter `%s'\n", name);
    return -1;
}

void print_filter_help(int longhelp)
{
    for (video_filter *f = first_filter; f; f = f->next)
        if (f->help)
            f->help(longhelp);
}

int filter_is_internal(const char *name)
{
    return !strcasecmp(name, "source") || !strcasecmp(name, "cache");
}

// Returns 0 when the text is absent or empty, and -1 after logging when there is one.
int filter_takes_no_options(const char *name, const char *options)
{
    if (!options || !*options)
        return 0;
    cli_log(name, ZARN_LOG_ERROR, "this filter takes no options (`%s')\n", options);
    return -1;
}

/* ---- Option texts --------------------------------------------------------------- */

static void *checked(void *p)
{
    // Running out of memory ends the program, so the callers below use the result unchecked and a
    // NULL list never means a failed allocation.
    if (!p) {
        fprintf(stderr, "zarn [error]: out of memory while splitting an option text\n");
        abort();
    }
    return p;
}

// Consumes head: realloc may move it, so the caller must store the result. The 2 extra bytes are
// the separator and the terminator.
static char *join(char *head, char separator, const char *tail)
{
    size_t a = strlen(head), b = strlen(tail);
    head = (char *)checked(realloc(head, a + b + 2));
    head[a] = separator;
    memcpy(head + a + 1, tail, b + 1);
    return head;
}

// A backslash before a separator keeps it in the piece: "a\,b" split at commas gives the single
// piece "a,b". A positive limit caps the number of pieces, and the last one takes the rest.
char **split_text(const char *text, char separator, int limit)
{
    if (!text)
        return NULL;
    int count = 0;
    for (const char *p = text; *p; p++)
        count += *p == separator;
    // Without a separator the result is one piece, or an empty list for an empty text. A backslash
    // at the end is kept.
    if (!count) {
        char **list = (char **)checked(calloc(2, sizeof(char *)));
        if (*text)
            list[0] = (char *)checked(strdup(text));
        return list;
    }

    // Count separators make at most count + 1 pieces, plus the closing NULL.
    int size = (limit > 0 ? limit : count) + 2;
    char **list = (char **)checked(calloc(size, sizeof(char *)));
    char *copy = (char *)checked(strdup(text));
    int n = 0;
    char *piece = copy;
    for (;;) {
        char *end = strchr(piece, separator);
        if (end)
            *end = 0;
        size_t last_len = n ? strlen(list[n - 1]) : 0;
        // Tested before the backslash rule, so "a=b=c" with limit 2 gives "a" and "b=c", and a
        // backslash in the last piece stays as written.
        if (limit > 0 && n == limit)
            list[n - 1] = join(list[n - 1], separator, piece);
        else if (n && last_len && list[n - 1][last_len - 1] == '\\') {
            list[n - 1][last_len - 1] = 0;
            list[n - 1] = join(list[n - 1], separator, piece);
        } else
            list[n++] = (char *)checked(strdup(piece));
        if (!end)
            break;
        piece = end + 1;
    }
    free(copy);
    return list;
}

void free_text_list(char **list)
{
    if (!list)
        return;
    for (char **p = list; *p; p++)
        free(*p);
    free(list);
}

// Accepts values by position, then by name: "8,top=4" with the crop names gives left, 8, top, 4.
// Returns NULL both for a NULL text and for a bad one, the latter after logging.
char **parse_filter_options(const char *text, const char *const *names)
{
    if (!text)
        return NULL;
    char **pieces = split_text(text, ',', 0);
    int n_pieces = 0, n_names = 0;
    while (pieces[n_pieces])
        n_pieces++;
    while (names[n_names])
        n_names++;
    char **list = (char **)checked(calloc(2 * n_pieces + 2, sizeof(char *)));
    int n = 0, b_named = 0;
    for (int k = 0; k < n_pieces; k++) {
        // Limit 2 lets a value contain further equals signs.
        char **kv = split_text(pieces[k], '=', 2);
        if (kv[0] && kv[1]) {
            int known = 0;
            for (int i = 0; i < n_names && !known; i++)
                known = !strcmp(kv[0], names[i]);
            if (!known) {
                cli_log("options", ZARN_LOG_ERROR, "Invalid option '%s'\n", kv[0]);
                goto fail;
            }
            list[n++] = (char *)checked(strdup(kv[0]));
            list[n++] = (char *)checked(strdup(kv[1]));
            b_named = 1;
        } else {
            if (b_named) {
                cli_log("options", ZARN_LOG_ERROR, "Ordered option given after named\n");
                goto fail;
            }
            // No named option came before, so k is also the position in names.
            if (k >= n_names) {
                cli_log("options", ZARN_LOG_ERROR, "Too many options given\n");
                goto fail;
            }
            list[n++] = (char *)checked(strdup(names[k]));
            list[n++] = (char *)checked(strdup(pieces[k]));
        }
        free_text_list(kv);
        continue;
    // The list was zeroed when allocated, so it ends with NULL however far it was filled and can
    // be freed as it is.
    fail:
        free_text_list(kv);
        free_text_list(pieces);
        free_text_list(list);
        return NULL;
    }
    free_text_list(pieces);
    return list;
}

// The last of several equal names wins, and an empty value counts as not given. The result points
// into the list and is valid only until that is freed.
char *find_option_value(const char *name, char **list)
{
    if (!list)
        return NULL;
    char *value = NULL;
    for (int i = 0; list[i]; i += 2)
        if (!strcmp(name, list[i]))
            value = list[i + 1];
    return value && *value ? value : NULL;
}

// Base 0 also takes prefixed numbers: "0x10" is 16 and "010" is 8. Trailing characters, as in
// "12px", are an error, and *out is written only on success.
int option_int_strict(const char *text, int *out)
{
    if (!text)
        return -1;
    char *end;
    // A successful strtol does not clear errno, so an old ERANGE would look like an overflow.
    errno = 0;
    long v = strtol(text, &end, 0);
    if (end == text || *end || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return -1;
    *out = (int)v;
    return 0;
}

// Bad text and missing text both give def; callers that must tell them apart use
// option_int_strict.
int option_int(const char *text, int def)
{
    int v;
    return option_int_strict(text, &v) ? def : v;
}

double option_float(const char *text, double def)
{
    if (!text)
        return def;
    char *end;
    errno = 0;
    double v = strtod(text, &end);
    // Also falls back to def when the number is out of range, such as "1e999".
    if (end == text || *end || errno == ERANGE)
        return def;
    return v;
}

// Here def stands only for missing text; an unrecognised word such as "on" gives 0.
int option_bool(const char *text, int def)
{
    if (!text)
        return def;
    return !strcasecmp(text, "true") || !strcasecmp(text, "yes") || !strcmp(text, "1");
}

const char *option_text(const char *text, const char *def)
{
    return text ? text : def;
}

/* ---- Picture copies ------------------------------------------------------------- */

void copy_plane_rows(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int bytes,
                     int rows)
{
    // Rows go one by one because the two strides may differ; padding beyond bytes is left alone.
    for (int y = 0; y < rows; y++) {
        memcpy(dst, src, bytes);
        dst += dst_stride;
        src += src_stride;
    }
}

// The planes of dst must already be allocated. Both checks come before the first write, so a
// refused copy leaves dst unchanged.
int copy_picture_data(cli_picture *dst, const cli_picture *src)
{
    if (cli_csp_is_invalid(src->img.i_csp)) {
        cli_log("zarn", ZARN_LOG_ERROR, "invalid colorspace arg %d\n", src->img.i_csp);
        return -1;
    }
    if (dst->img.i_csp != src->img.i_csp || dst->img.i_width != src->img.i_width ||
        dst->img.i_height != src->img.i_height) {
        cli_log("zarn", ZARN_LOG_ERROR, "incompatible frame properties\n");
        return -1;
    }
    dst->i_pts = src->i_pts;
    dst->i_duration = src->i_duration;
    // Copies the pointer only, so both pictures then refer to the same object.
    dst->p_opaque = src->p_opaque;
    const cli_colorspace *cs = cli_get_csp(src->img.i_csp);
    int depth = cli_csp_depth_factor(src->img.i_csp);
    for (int p = 0; p < dst->img.i_plane; p++) {
        int rows = (int)(src->img.i_height * cs->height[p]);
        // A width of 1920 at factor 0.5 with 2-byte samples gives 960 * 2 = 1920 bytes.
        int bytes = (int)(src->img.i_width * cs->width[p]) * depth;
        copy_plane_rows(dst->img.plane[p], dst->img.i_stride[p], src->img.plane[p],
                        src->img.i_stride[p], bytes, rows);
    }
    return 0;
}
