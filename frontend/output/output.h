/*
 * output.h: the output modules. open_file once, set_param once the encoder is
 * open, write_headers unless the encoder repeats them, write_frame for every
 * frame in output order, close_file once with the two largest pts.
 */
#ifndef ZARN_OUTPUT_H
#define ZARN_OUTPUT_H

#include "frontend/frontend.h"

typedef struct output_options {
    int b_dts_compress;
} output_options;

typedef struct output_module {
    int (*open_file)(const char *name, cli_handle *handle, output_options *opt);
    int (*set_param)(cli_handle handle, zarn_param *param);
    /* bytes written, or -1 */
    int (*write_headers)(cli_handle handle, zarn_nal *nal);
    int (*write_frame)(cli_handle handle, uint8_t *payload, int size, zarn_picture *pic);
    /* 0, or -1 when the stream could not be completed (a failed flush included) */
    int (*close_file)(cli_handle handle, int64_t largest_pts, int64_t second_largest_pts);
} output_module;

extern const output_module raw_output;
extern const output_module mkv_output;
extern const output_module flv_output;
extern const output_module mp4_output;

/* ---- Shared by the container outputs ----------------------------------------- */

/* The containers take the header units with a 4-byte length in front of each
 * (the program turns Annex B off for them). */
#define OUTPUT_NAL_PREFIX 4

/* The AVC decoder configuration record of the header units nal[0] (SPS) and
 * nal[1] (PPS), written into a new buffer (malloc) of *size bytes; NULL when
 * the units are too short or too long for the record, or memory runs out. */
uint8_t *avc_decoder_config_record(const zarn_nal *nal, int *size);
/* Grows a byte buffer to hold need bytes, doubling its capacity from 16; -1
 * (the buffer unchanged) when need passes 4 GiB or memory runs out. */
int output_buffer_reserve(uint8_t **data, uint32_t *capacity, uint64_t need);
/* Whether an open output can be rewritten at close: a regular file, or a file
 * whose type cannot be told. */
int output_is_seekable(FILE *f);
/* Flushes and closes f (standard output included), reporting any failure seen
 * on the way: 0, or -1 when some byte may not have arrived. */
int output_close_stream(FILE *f);

#endif
