/*
 * filters.h: the video filter chain. Each filter is a record of operations and a
 * handle to its state; the chain is pulled from its last filter, and every filter
 * reaches the one before it only through the record and handle it replaced.
 */
#ifndef ZARN_FILTERS_H
#define ZARN_FILTERS_H

#include "frontend/frontend.h"

typedef struct video_filter video_filter;
struct video_filter {
    const char *name;
    void (*help)(int longhelp);
    /* Creates the filter and puts it at the end of the chain (handle, filter);
     * 0 with nothing inserted when there is nothing to do. */
    int (*init)(cli_handle *handle, video_filter *filter, stream_info *info, zarn_param *param,
                char *options);
    int (*get_frame)(cli_handle handle, cli_picture *out, int frame);
    int (*release_frame)(cli_handle handle, cli_picture *pic, int frame);
    /* Frees this filter and every filter before it. */
    void (*free)(cli_handle handle);
    video_filter *next;
};

extern video_filter source_filter;
extern video_filter cache_filter;
extern video_filter depth_filter;
extern video_filter fix_vfr_pts_filter;
extern video_filter hqdn3d_filter;
extern video_filter crop_filter;
extern video_filter pad_filter;
extern video_filter resize_filter;
extern video_filter select_every_filter;
extern video_filter vflip_filter;
extern video_filter yadif_filter;

void register_filters(void);
int open_filter_by_name(const char *name, cli_handle *handle, video_filter *filter, stream_info *info,
                        zarn_param *param, char *options);
void print_filter_help(int longhelp);
/* Filters the user may not name in --vf: they are part of every chain already. */
int filter_is_internal(const char *name);
/* For a filter without options: 0 for no option text, -1 after a message for any other. */
int filter_takes_no_options(const char *name, const char *options);

/* Opens a cache of the last size frames in front of whatever comes next. */
int cache_filter_open(cli_handle *handle, video_filter *filter, stream_info *info, int size);

/* ---- Option texts --------------------------------------------------------------- */

char **split_text(const char *text, char separator, int limit);
char **parse_filter_options(const char *text, const char *const *names);
char *find_option_value(const char *name, char **list);
int option_int(const char *text, int def);
/* The same reading of an integer, telling a bad or out-of-range text apart: 0 or -1. */
int option_int_strict(const char *text, int *out);
double option_float(const char *text, double def);
int option_bool(const char *text, int def);
const char *option_text(const char *text, const char *def);
void free_text_list(char **list);

/* ---- Picture copies ------------------------------------------------------------- */

int copy_picture_data(cli_picture *dst, const cli_picture *src);
void copy_plane_rows(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int bytes,
                     int rows);

#endif
