/*
 * flv_bytes.cpp: the buffered big-endian writer of the Flash Video output.
 */
#include "frontend/output/flv_bytes.h"

// Collects values in a growing memory buffer, most significant byte first, and hands the whole
// buffer to the file in one write. The flv_put_ functions end in flv_append and drop its result,
// because b_failed keeps a failure until flv_flush reports it. flv_rewrite_be24 changes bytes that
// are still buffered, so it must run before the flush; flv_rewrite_amf_be64 changes bytes already
// in the file and moves the file position, so it belongs after the last flush.
flv_byte_stream *flv_create_stream(const char *name)
{
    flv_byte_stream *s = (flv_byte_stream *)calloc(1, sizeof(*s));
    if (!s)
        return NULL;
    s->file = !strcmp(name, "-") ? stdout : zarn_fopen_utf8(name, "wb");
    if (!s->file) {
        free(s);
        return NULL;
    }
    return s;
}

int flv_append(flv_byte_stream *s, const void *bytes, uint32_t n)
{
    // The sum is taken in 64 bits so that it cannot wrap before the check; on failure the buffered
    // bytes and length stay as they were.
    if (output_buffer_reserve(&s->data, &s->capacity, (uint64_t)s->length + n)) {
        s->b_failed = 1;
        return -1;
    }
    if (n)
        memcpy(s->data + s->length, bytes, n);
    s->length += n;
    return 0;
}

void flv_put_byte(flv_byte_stream *s, uint8_t b)
{
    flv_append(s, &b, 1);
}

void flv_put_be16(flv_byte_stream *s, uint16_t v)
{
    uint8_t b[2] = {(uint8_t)(v >> 8), (uint8_t)v};
    flv_append(s, b, 2);
}

void flv_put_be24(flv_byte_stream *s, uint32_t v)
{
    uint8_t b[3] = {(uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
    flv_append(s, b, 3);
}

void flv_put_be32(flv_byte_stream *s, uint32_t v)
{
    uint8_t b[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
    flv_append(s, b, 4);
}

void flv_put_be64(flv_byte_stream *s, uint64_t v)
{
    flv_put_be32(s, (uint32_t)(v >> 32));
    flv_put_be32(s, (uint32_t)v);
}

void flv_put_tag(flv_byte_stream *s, const char *text)
{
    flv_append(s, text, (uint32_t)strlen(text));
}

void flv_put_amf_string(flv_byte_stream *s, const char *text)
{
    size_t n = strlen(text);
    flv_put_be16(s, (uint16_t)n);
    flv_append(s, text, (uint32_t)n);
}

static uint64_t double_bits(double v)
{
    uint64_t u;
    memcpy(&u, &v, 8);
    return u;
}

void flv_put_amf_double(flv_byte_stream *s, double v)
{
    flv_put_byte(s, 0); /* AMF number marker */
    flv_put_be64(s, double_bits(v));
}

void flv_rewrite_be24(flv_byte_stream *s, uint32_t pos, uint32_t v)
{
    if (pos + 3 > s->length)
        return;
    s->data[pos] = (uint8_t)(v >> 16);
    s->data[pos + 1] = (uint8_t)(v >> 8);
    s->data[pos + 2] = (uint8_t)v;
}

int flv_flush(flv_byte_stream *s)
{
    if (s->b_failed) {
        // A failed append costs the whole buffer: it is dropped and the flag cleared, so later
        // appends start from empty.
        s->b_failed = 0;
        s->length = 0;
        return -1;
    }
    if (!s->length)
        return 0;
    if (fwrite(s->data, s->length, 1, s->file) != 1)
        return -1;
    // Advances only after a successful write, which keeps written + length equal to the output
    // offset of the next appended byte.
    s->written += s->length;
    s->length = 0;
    return 0;
}

int flv_rewrite_amf_be64(flv_byte_stream *s, uint64_t offset, double v)
{
    uint64_t u = double_bits(v);
    uint8_t b[8];
    // 1.0 has the bits 0x3FF0000000000000, so the bytes are 3F, F0 and six zeros.
    for (int i = 0; i < 8; i++)
        b[i] = (uint8_t)(u >> (56 - 8 * i));
    if (fseeko(s->file, (off_t)offset, SEEK_SET) || fwrite(b, 8, 1, s->file) != 1)
        return -1;
    return 0;
}
