/*
 * frontend.h: what the input modules, the filters, the outputs and the main
 * program share: the front-end picture, the stream description, the
 * colour-space table, the front end's messages and its small parse helpers.
 */
#ifndef ZARN_FRONTEND_H
#define ZARN_FRONTEND_H

#include "common/base.h"

#include <stdarg.h>
#include <stdio.h>

/* A colour-space word that is no colour space of the table: a pixel format of
 * an outside decoder, held in the low byte. Only the resize filter reads it. */
#define CLI_CSP_FOREIGN 0x4000

/* The largest picture side the inputs and filters accept; a larger size is taken
 * as a broken header or option rather than allocated. */
#define CLI_MAX_DIMENSION 16384

typedef struct cli_picture_planes {
    int i_csp;
    int i_width;
    int i_height;
    int i_plane;
    uint8_t *plane[4];
    int i_stride[4];
} cli_picture_planes;

typedef struct cli_picture {
    cli_picture_planes img;
    int64_t i_pts;
    int64_t i_duration;
    void *p_opaque;
} cli_picture;

typedef struct stream_info {
    int i_colormatrix;
    int i_csp;
    uint32_t i_fps_num;
    uint32_t i_fps_den;
    int b_fullrange;
    int i_width;
    int i_height;
    int b_interlaced;
    int i_num_frames;
    uint32_t i_sar_width;
    uint32_t i_sar_height;
    int b_tff;
    int b_thread_safe;
    uint32_t i_timebase_num;
    uint32_t i_timebase_den;
    int b_vfr;
} stream_info;

typedef void *cli_handle;

typedef struct cli_colorspace {
    const char *name;
    int planes;
    float width[4];
    float height[4];
    int mod_width;
    int mod_height;
} cli_colorspace;

extern const cli_colorspace cli_colorspace_table[ZARN_CSP_MAX];

const cli_colorspace *cli_get_csp(int csp);
int cli_csp_is_invalid(int csp);
int cli_csp_depth_factor(int csp);
uint64_t cli_plane_size(int csp, int width, int height, int plane);
uint64_t cli_picture_size(int csp, int width, int height);
int cli_pic_alloc(cli_picture *pic, int csp, int width, int height);
int cli_pic_alloc_aligned(cli_picture *pic, int csp, int width, int height);
void cli_pic_clean(cli_picture *pic);

/* ---- Front-end messages ------------------------------------------------------ */

extern int cli_log_level;
extern int cli_log_file_level;
extern char *cli_log_file;
/* Set when a line could not be appended to the log file. */
extern int cli_log_file_failed;
/* Set by an input or filter that stops the stream because of an error rather
 * than at its end: the encode loop then ends with a failure status. */
extern int cli_input_error;

void cli_log(const char *module, int level, const char *fmt, ...) ZARN_PRINTF(3, 4);
void cli_printf(int level, const char *fmt, ...) ZARN_PRINTF(2, 3);
void append_to_log_file(const char *name, int level, const char *fmt, va_list args);
const char *cli_level_name(int level);

/* ---- Small helpers ------------------------------------------------------------ */

int find_name_in_list(const char *text, const char *const *list, const char **out);
int find_index_in_list(const char *text, const char *const *list, int *out);
const char *get_filename_extension(const char *name);
int is_regular_file(FILE *f);
/* strtol in base 10 into an int: 0 with *out set, -1 when the text is no number
 * or the number does not fit an int. The whole text must be the number unless
 * end is non-NULL, which then receives the first character after it. */
int cli_parse_int(const char *text, int *out, const char **end);

#endif
