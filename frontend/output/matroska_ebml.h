/*
 * matroska_ebml.h: the EBML element writer under the Matroska output. Elements
 * are built in memory and get their sizes once complete; clusters of
 * SimpleBlocks go to the file as they fill, and the segment duration is patched
 * in place at the end.
 */
#ifndef ZARN_OUTPUT_MATROSKA_EBML_H
#define ZARN_OUTPUT_MATROSKA_EBML_H

#include "frontend/output/output.h"

typedef struct ebml_writer ebml_writer;

/* "-" is standard output; NULL on any failure. */
ebml_writer *ebml_create_writer(const char *name);
/* The EBML header, the segment start, Info and Tracks; 0 or -1 (also when the
 * header was written already). stereo_mode < 0: none. */
int ebml_write_header(ebml_writer *w, const char *writing_app, const char *codec_id, const void *codec_private,
                      unsigned private_size, int64_t default_duration, int64_t timescale, int width, int height,
                      int display_width, int display_height, int display_unit, int stereo_mode);
/* Writes the open frame (if any) and opens the next one. */
int ebml_start_frame(ebml_writer *w);
int ebml_add_frame_data(ebml_writer *w, const void *data, uint32_t size);
int ebml_set_frame_flags(ebml_writer *w, int64_t timestamp, int keyframe, int skippable);
/* Writes what is left, patches the duration where the file can be rewritten,
 * closes the file and frees the writer (also on failure); 0 or -1. */
int ebml_close(ebml_writer *w, int64_t last_frame_duration);

/* The element primitives, for the tests of the size and number forms. */
typedef struct ebml_element ebml_element;
ebml_element *ebml_root(ebml_writer *w);
ebml_element *ebml_new_element(ebml_element *parent, uint32_t id);
int ebml_put_id(ebml_element *e, uint32_t id);
int ebml_put_size(ebml_element *e, uint64_t size);
int ebml_put_uint(ebml_element *e, uint32_t id, uint64_t value);
int ebml_put_string(ebml_element *e, uint32_t id, const char *text);
int ebml_close_element(ebml_element *e, int64_t *offset);
/* The bytes an element holds so far. */
const uint8_t *ebml_element_data(const ebml_element *e, uint32_t *length);

#endif
