/*
 * bitstream.h: the big-endian bit writer, NAL framing and the bitstream kernels.
 *
 * The writer gathers bits most significant first in a 32-bit word and stores
 * whole words big-endian at a 4-byte-aligned position; it is on the hot path of
 * every CAVLC macroblock, so its operations are static inline here. No
 * operation checks p_end: the callers size the buffer (a store may write up to
 * 3 bytes past the last data byte).
 */
#ifndef ZARN_BITSTREAM_H
#define ZARN_BITSTREAM_H

#include "common/common.h"
#include "common/kernel_names.h"

typedef struct zarn_bit_writer {
    uint8_t *p_start;
    uint8_t *p;           /* 4-byte-aligned word where the pending bits go */
    uint8_t *p_end;
    uint32_t i_cur_bits;  /* pending bits in the low end; bits above them are stale */
    int i_left;           /* free bits in i_cur_bits: 32 = none pending, 1..32 between calls */
    int i_size_only_bits; /* bit count of the size-only writers of the analysis */
} zarn_bit_writer;

typedef struct zarn_bitstream_kernels {
    /* Copies src..end to dst inserting emulation_prevention_three_byte; returns
     * the position after the last byte written. */
    uint8_t *(*emulation_prevent)(uint8_t *dst, const uint8_t *src, const uint8_t *end);
    void *reserved_1;
    void *reserved_2;
    void *reserved_3;
} zarn_bitstream_kernels;

void zarn_bitstream_kernels_init(uint32_t cpu, zarn_bitstream_kernels *table);
void zarn_bitstream_kernels_init_x86(uint32_t cpu, zarn_bitstream_kernels *table);
/* Name of a member the init can install ("emulation_prevent"), or NULL. */
const char *zarn_bitstream_kernel_name(const void *fn);
/* The x86 members' names (rows of common/simd/bitstream_init_x86.cpp). */
extern const zarn_kernel_name zarn_bitstream_kernel_names_x86[];
extern const int zarn_bitstream_kernel_names_x86_count;

/* Frames one NAL unit into dst: Annex B start code (long when
 * b_four_byte_start_code) or a 4-byte big-endian length, the header byte and the
 * escaped payload. Replaces nal->p_payload and nal->i_payload with the framed
 * unit and returns its size. dst needs room for the payload x 1.5 + 5 bytes. */
int zarn_nal_write_unit(zarn_encoder *h, uint8_t *dst, zarn_nal *nal);

/* ue(v) code lengths 2 * floor(log2 i) + 1 for i = 1..255 (entry 0 unused). */
extern const uint8_t zarn_bw_ue_size[256];

/* Length of the ue(v) code of any v <= 2^32 - 2, from the bit length of v + 1
 * (a table indexed by v would need bounding: 10-bit levels and vector
 * differences reach far beyond 255). */
static inline int zarn_ue_size(uint32_t v)
{
    return 2 * (31 - __builtin_clz(v + 1)) + 1;
}

/* ---- Bit writer -------------------------------------------------------------- */

/* Stores w with its pending bits as one big-endian word at p. The shift is done
 * in 64 bits: with no pending bits i_left is 32, and a 32-bit shift by 32 is
 * undefined. */
static inline void zarn_bw_store_word(zarn_bit_writer *w, uint32_t word)
{
    word = __builtin_bswap32(word);
    memcpy(w->p, &word, 4);
}

static inline uint32_t zarn_bw_pending_word(const zarn_bit_writer *w)
{
    return (uint32_t)((uint64_t)w->i_cur_bits << w->i_left);
}

/* Points the current word at the writer's byte position, keeping the bytes
 * already written in that word as pending bits. The aligned-down word may start
 * before p_start (a writer started inside another coder's output); those bytes
 * are rewritten with their own values. */
static inline void zarn_bw_realign(zarn_bit_writer *w)
{
    /* Bits pending in the current word mean the writer is aligned already; a
     * second alignment would drop them and move the position back. */
    if (w->i_left != 32)
        return;
    int k = (int)((uintptr_t)w->p & 3);
    w->p -= k;
    w->i_left = 32 - 8 * k;
    w->i_cur_bits = 0;
    for (int i = 0; i < k; i++)
        w->i_cur_bits = (w->i_cur_bits << 8) | w->p[i];
}

static inline void zarn_bw_init(zarn_bit_writer *w, void *buffer, int size)
{
    w->p_start = (uint8_t *)buffer;
    w->p = (uint8_t *)buffer;
    w->p_end = (uint8_t *)buffer + size;
    w->i_cur_bits = 0;
    w->i_left = 32;
    w->i_size_only_bits = 0;
    zarn_bw_realign(w);
}

/* Bits written so far, counted from p_start. */
static inline int zarn_bw_pos(const zarn_bit_writer *w)
{
    return (int)(8 * (w->p - w->p_start) + 32 - w->i_left);
}

/* Writes the n low bits of value (1 <= n <= 32, value < 2^n). */
static inline void zarn_bw_write(zarn_bit_writer *w, int n, uint32_t value)
{
    if (n < w->i_left) {
        w->i_cur_bits = (w->i_cur_bits << n) | value;
        w->i_left -= n;
    } else {
        int r = n - w->i_left; /* bits that do not fit in the current word, 0..31 */
        zarn_bw_store_word(w, zarn_bw_pending_word(w) | (value >> r));
        w->p += 4;
        w->i_cur_bits = value;
        w->i_left = 32 - r;
    }
}

static inline void zarn_bw_write1(zarn_bit_writer *w, uint32_t bit)
{
    w->i_cur_bits = (w->i_cur_bits << 1) | bit;
    if (--w->i_left == 0) {
        zarn_bw_store_word(w, w->i_cur_bits);
        w->p += 4;
        w->i_left = 32;
    }
}

/* ue(v) for 0 <= v <= 2^32 - 2. */
static inline void zarn_bw_write_ue(zarn_bit_writer *w, uint32_t v)
{
    uint32_t x = v + 1;
    uint32_t t = x;
    int size = 0;
    if (t > 0xffff) {
        size += 32;
        t >>= 16;
    }
    if (t > 0xff) {
        size += 16;
        t >>= 8;
    }
    size += zarn_bw_ue_size[t];
    if (size <= 32) {
        zarn_bw_write(w, size, x); /* the leading zeros are the high bits of the field */
    } else {
        zarn_bw_write(w, size >> 1, 0);
        zarn_bw_write(w, (size >> 1) + 1, x);
    }
}

/* se(v) for |v| <= 2^31 - 1. */
static inline void zarn_bw_write_se(zarn_bit_writer *w, int v)
{
    if (v > 0)
        zarn_bw_write_ue(w, 2 * (uint32_t)v - 1);
    else
        zarn_bw_write_ue(w, 2 * (uint32_t)(-(int64_t)v));
}

/* te(v) with the largest value max (>= 1). */
static inline void zarn_bw_write_te(zarn_bit_writer *w, int max, int v)
{
    if (max == 1)
        zarn_bw_write1(w, !v);
    else
        zarn_bw_write_ue(w, (uint32_t)v);
}

/* rbsp_trailing_bits: a 1, then zeros to the byte boundary. */
static inline void zarn_bw_rbsp_trailing(zarn_bit_writer *w)
{
    zarn_bw_write1(w, 1);
    if (w->i_left & 7)
        zarn_bw_write(w, w->i_left & 7, 0);
}

/* Payload alignment of SEI: a 1 and zeros, only when not on a byte boundary. */
static inline void zarn_bw_payload_align(zarn_bit_writer *w)
{
    if (w->i_left & 7)
        zarn_bw_rbsp_trailing(w);
}

/* One bits to the byte boundary (cabac_alignment_one_bit). */
static inline void zarn_bw_align_one(zarn_bit_writer *w)
{
    int n = w->i_left & 7;
    if (n)
        zarn_bw_write(w, n, (1u << n) - 1);
}

/* Zero bits to the byte boundary (pcm_alignment_zero_bit). */
static inline void zarn_bw_align_zero(zarn_bit_writer *w)
{
    int n = w->i_left & 7;
    if (n)
        zarn_bw_write(w, n, 0);
}

/* Stores the pending whole bytes and moves p behind them; used on a byte
 * boundary. Writes the whole word, so up to 3 bytes past the data. */
static inline void zarn_bw_flush(zarn_bit_writer *w)
{
    if (w->i_left == 32)
        return;
    zarn_bw_store_word(w, zarn_bw_pending_word(w));
    w->p += 4 - w->i_left / 8;
    w->i_left = 32;
}

#endif
