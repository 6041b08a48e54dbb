/*
 * rectangle.h: filling a rectangle of 4x4 blocks of a macroblock cache array
 * (8 entries per row) with one reference index, vector or vector difference.
 *
 * Values are replicated to the store width and written row by row: a reference
 * is 8 bits, a vector difference 16 bits (x in the low byte), a vector 32 bits
 * (x in the low half). Sizes w x h are in 4x4 blocks, each 1, 2 or 4; the
 * tables are indexed by w + 2 h - 3 and hold no routine for sizes that do not
 * occur (4x1, 1x4, and for references 1x1 and 1x2).
 */
#ifndef ZARN_RECTANGLE_H
#define ZARN_RECTANGLE_H

#include "common/common.h"

static inline void zarn_rect_store16(void *p, uint16_t v) { memcpy(p, &v, 2); }
static inline void zarn_rect_store32(void *p, uint32_t v) { memcpy(p, &v, 4); }
/* The fills write whole rows of the cache through pointers to single entries;
 * with sanitizers GCC sizes the destination from the entry type and warns. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
static inline void zarn_rect_store64(void *p, uint64_t v) { memcpy(p, &v, 8); }
#pragma GCC diagnostic pop

static inline uint32_t zarn_rect_pack_mv(int x, int y)
{
    return (uint32_t)(uint16_t)x | (uint32_t)(uint16_t)y << 16;
}

static inline uint16_t zarn_rect_pack_mvd(int x, int y)
{
    return (uint16_t)((uint8_t)x | (uint8_t)y << 8);
}

/* ---- References: 8-bit entries, rows 8 bytes apart ---- */

static inline void zarn_fill_ref_2x1(int8_t *p, int ref)
{
    zarn_rect_store16(p, (uint16_t)((uint8_t)ref * 0x101u));
}

static inline void zarn_fill_ref_2x2(int8_t *p, int ref)
{
    uint16_t v = (uint16_t)((uint8_t)ref * 0x101u);
    zarn_rect_store16(p, v);
    zarn_rect_store16(p + 8, v);
}

static inline void zarn_fill_ref_4x2(int8_t *p, int ref)
{
    uint32_t v = (uint8_t)ref * 0x01010101u;
    zarn_rect_store32(p, v);
    zarn_rect_store32(p + 8, v);
}

static inline void zarn_fill_ref_2x4(int8_t *p, int ref)
{
    uint16_t v = (uint16_t)((uint8_t)ref * 0x101u);
    for (int r = 0; r < 4; r++)
        zarn_rect_store16(p + 8 * r, v);
}

static inline void zarn_fill_ref_4x4(int8_t *p, int ref)
{
    uint32_t v = (uint8_t)ref * 0x01010101u;
    for (int r = 0; r < 4; r++)
        zarn_rect_store32(p + 8 * r, v);
}

/* ---- Vector differences: 16-bit entries, rows 16 bytes apart ---- */

static inline void zarn_fill_mvd_1x1(uint8_t (*p)[2], uint16_t mvd)
{
    zarn_rect_store16(p, mvd);
}

static inline void zarn_fill_mvd_2x1(uint8_t (*p)[2], uint16_t mvd)
{
    zarn_rect_store32(p, mvd * 0x10001u);
}

static inline void zarn_fill_mvd_1x2(uint8_t (*p)[2], uint16_t mvd)
{
    zarn_rect_store16(p, mvd);
    zarn_rect_store16(p + 8, mvd);
}

static inline void zarn_fill_mvd_2x2(uint8_t (*p)[2], uint16_t mvd)
{
    uint32_t v = mvd * 0x10001u;
    zarn_rect_store32(p, v);
    zarn_rect_store32(p + 8, v);
}

static inline void zarn_fill_mvd_4x2(uint8_t (*p)[2], uint16_t mvd)
{
    uint32_t v = mvd * 0x10001u;
    for (int r = 0; r < 2; r++) {
        zarn_rect_store32(p + 8 * r, v);
        zarn_rect_store32(p + 8 * r + 2, v);
    }
}

static inline void zarn_fill_mvd_2x4(uint8_t (*p)[2], uint16_t mvd)
{
    uint32_t v = mvd * 0x10001u;
    for (int r = 0; r < 4; r++)
        zarn_rect_store32(p + 8 * r, v);
}

static inline void zarn_fill_mvd_4x4(uint8_t (*p)[2], uint16_t mvd)
{
    uint32_t v = mvd * 0x10001u;
    for (int r = 0; r < 4; r++) {
        zarn_rect_store32(p + 8 * r, v);
        zarn_rect_store32(p + 8 * r + 2, v);
    }
}

/* ---- Vectors: 32-bit entries, rows 32 bytes apart ---- */

static inline void zarn_fill_mv_1x1(int16_t (*p)[2], uint32_t mv)
{
    zarn_rect_store32(p, mv);
}

static inline void zarn_fill_mv_2x1(int16_t (*p)[2], uint32_t mv)
{
    zarn_rect_store32(p, mv);
    zarn_rect_store32(p + 1, mv);
}

static inline void zarn_fill_mv_1x2(int16_t (*p)[2], uint32_t mv)
{
    zarn_rect_store32(p, mv);
    zarn_rect_store32(p + 8, mv);
}

static inline void zarn_fill_mv_2x2(int16_t (*p)[2], uint32_t mv)
{
    for (int r = 0; r < 2; r++) {
        zarn_rect_store32(p + 8 * r, mv);
        zarn_rect_store32(p + 8 * r + 1, mv);
    }
}

static inline void zarn_fill_mv_4x2(int16_t (*p)[2], uint32_t mv)
{
    uint64_t v = mv * 0x100000001ull;
    for (int r = 0; r < 2; r++) {
        zarn_rect_store64(p + 8 * r, v);
        zarn_rect_store64(p + 8 * r + 2, v);
    }
}

static inline void zarn_fill_mv_2x4(int16_t (*p)[2], uint32_t mv)
{
    uint64_t v = mv * 0x100000001ull;
    for (int r = 0; r < 4; r++)
        zarn_rect_store64(p + 8 * r, v);
}

static inline void zarn_fill_mv_4x4(int16_t (*p)[2], uint32_t mv)
{
    uint64_t v = mv * 0x100000001ull;
    for (int r = 0; r < 4; r++) {
        zarn_rect_store64(p + 8 * r, v);
        zarn_rect_store64(p + 8 * r + 2, v);
    }
}

/* ---- Fills of a size known only at run time ---- */

typedef void (*zarn_fill_ref_fn)(int8_t *p, int ref);
typedef void (*zarn_fill_mvd_fn)(uint8_t (*p)[2], uint16_t mvd);
typedef void (*zarn_fill_mv_fn)(int16_t (*p)[2], uint32_t mv);

extern const zarn_fill_ref_fn zarn_mb_fill_ref_table[16];
extern const zarn_fill_mvd_fn zarn_mb_fill_mvd_table[16];
extern const zarn_fill_mv_fn zarn_mb_fill_mv_table[16];

static inline int zarn_fill_rect_index(int w, int h)
{
    return w + 2 * h - 3;
}

/* The rectangle of w x h blocks whose top-left entry is p. */
static inline void zarn_mb_fill_ref(int8_t *p, int w, int h, int ref)
{
    zarn_mb_fill_ref_table[zarn_fill_rect_index(w, h)](p, ref);
}

static inline void zarn_mb_fill_mvd(uint8_t (*p)[2], int w, int h, uint16_t mvd)
{
    zarn_mb_fill_mvd_table[zarn_fill_rect_index(w, h)](p, mvd);
}

static inline void zarn_mb_fill_mv(int16_t (*p)[2], int w, int h, uint32_t mv)
{
    zarn_mb_fill_mv_table[zarn_fill_rect_index(w, h)](p, mv);
}

#endif
