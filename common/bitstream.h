/*
 * bitstream.h: the big-endian bit writer, NAL framing and the bitstream kernels.
 */
#ifndef ZARN_BITSTREAM_H
#define ZARN_BITSTREAM_H

#include "common/common.h"

typedef struct zarn_bit_writer {
    uint8_t *p_start;
    uint8_t *p;
    uint8_t *p_end;
    uint32_t i_cur_bits;
    int i_left;
    int i_size_only_bits;
} zarn_bit_writer;

typedef struct zarn_bitstream_kernels {
    uint8_t *(*emulation_prevent)(uint8_t *dst, const uint8_t *src, const uint8_t *end);
    void *reserved_1;
    void *reserved_2;
    void *reserved_3;
} zarn_bitstream_kernels;

#endif
