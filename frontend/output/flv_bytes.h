/*
 * flv_bytes.h: the buffered big-endian writer under the Flash Video output.
 * Each tag is assembled in memory and written in one call; a failed append is
 * remembered and fails the next flush, so no tag goes out short.
 */
#ifndef ZARN_OUTPUT_FLV_BYTES_H
#define ZARN_OUTPUT_FLV_BYTES_H

#include "frontend/output/output.h"

typedef struct flv_byte_stream {
    uint8_t *data;
    uint32_t length, capacity;
    FILE *file;
    uint64_t written; /* bytes written to the file so far */
    int b_failed;     /* an append ran out of memory or room since the last flush */
} flv_byte_stream;

/* "-" is standard output; NULL on failure. */
flv_byte_stream *flv_create_stream(const char *name);
int flv_append(flv_byte_stream *s, const void *bytes, uint32_t n);
void flv_put_byte(flv_byte_stream *s, uint8_t b);
void flv_put_be16(flv_byte_stream *s, uint16_t v);
void flv_put_be24(flv_byte_stream *s, uint32_t v);
void flv_put_be32(flv_byte_stream *s, uint32_t v);
void flv_put_be64(flv_byte_stream *s, uint64_t v);
void flv_put_tag(flv_byte_stream *s, const char *text);
void flv_put_amf_string(flv_byte_stream *s, const char *text);
void flv_put_amf_double(flv_byte_stream *s, double v);
void flv_rewrite_be24(flv_byte_stream *s, uint32_t pos, uint32_t v);
/* Writes the buffer; -1 when the write or an earlier append failed. */
int flv_flush(flv_byte_stream *s);
/* Seeks to offset and writes the 8 bytes of the double; 0 or -1. */
int flv_rewrite_amf_be64(flv_byte_stream *s, uint64_t offset, double v);

#endif
