/*
 * input.h: what the input modules, the filters and the main program share: the
 * front-end picture, the stream description, the input options, the input-module
 * record, the colour-space table and the front end's messages.
 */
#ifndef ZARN_INPUT_H
#define ZARN_INPUT_H

#include "common/common.h"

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

typedef struct input_options {
    char *psz_index;
    char *psz_format;
    char *psz_resolution;
    char *psz_colorspace;
    int i_bit_depth;
    char *psz_timebase;
    int i_seek;
    int b_progress;
    int i_output_csp;
    int i_output_range;
    int i_input_range;
    int i_demuxer_threads;
    int b_no_fps_correction;
    char *psz_decoder;
} input_options;

typedef void *cli_handle;

typedef struct input_module {
    int (*open_file)(const char *name, cli_handle *handle, stream_info *info, input_options *opt);
    int (*alloc_picture)(cli_picture *pic, int csp, int width, int height);
    /* 0 with the frame; non-zero at the end of the stream or on an error. An
     * error also sets cli_input_error so that the program's status shows it. */
    int (*read_frame)(cli_picture *pic, cli_handle handle, int frame);
    int (*release_frame)(cli_picture *pic, cli_handle handle);
    void (*free_picture)(cli_picture *pic);
    int (*close_file)(cli_handle handle);
} input_module;

extern const input_module raw_input;
extern const input_module y4m_input;
extern const input_module avs_input;
extern const input_module lavf_input; /* only in the builds with the Libav input */
/* The wrappers: each takes the current input (cli_input) at open, and the
 * program then puts the wrapper's own slots over it (cli_wrap_input). */
extern const input_module timecode_input;
extern const input_module thread_input;

/* The input the source filter reads: the program's current input module, which
 * the wrappers copy when they open. */
extern input_module cli_input;
/* Makes wrapper the current input, keeping the wrapped input's picture slots. */
void cli_wrap_input(const input_module *wrapper);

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
/* Reads exactly size bytes; the count actually read is returned. */
size_t cli_read_full(void *buf, size_t size, FILE *f);
/* The end of a stream inside frame, got of its frame_size bytes read: -1 (and
 * cli_input_error set) on a read error, else 1, with a warning when part of the
 * frame was there. */
int cli_short_read(const char *module, FILE *f, int frame, int64_t got, int64_t frame_size);
/* Moves samples read at a depth that is no whole number of bytes to the top
 * bits of their 16-bit words; plane_size[i] counts the samples of plane i. */
void cli_pic_samples_to_msb(cli_picture *pic, int bit_depth, const int64_t *plane_size);

/* ---- Readers shared with the tests and fuzzers ------------------------------- */

/* Opens a YUV4MPEG2 stream on an open file; the handle owns the file then. */
int y4m_open_stream(FILE *f, cli_handle *handle, stream_info *info, input_options *opt);
/* Colour-space value of a 'C' tag text (ZARN_CSP_MAX when unhandled) and its depth. */
int y4m_parse_csp_and_depth(const char *text, int *bit_depth);
/* Opens the timecode wrapper over the current input (cli_input, handle) with an
 * open timecode file, which the caller keeps. */
int timecode_open_stream(FILE *f, cli_handle *handle, stream_info *info, input_options *opt);
/* Applies the qpfile line of frame to the picture's type and forced QP; -1 when the
 * file cannot be parsed there (the caller stops using it). */
int parse_qpfile(FILE *f, zarn_picture *pic, int frame);

#endif
