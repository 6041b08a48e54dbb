/*
 * input.h: the input modules: their options and record, the current input the
 * source filter reads, the readers' shared helpers and the readers that the
 * tests and fuzzers open directly.
 */
#ifndef ZARN_INPUT_H
#define ZARN_INPUT_H

#include "frontend/frontend.h"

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
