/*
 * mb_internal.h: helpers shared by the sources of the macroblock layer only.
 */
#ifndef ZARN_MB_INTERNAL_H
#define ZARN_MB_INTERNAL_H

#include "common/context.h"

static inline void mb_copy32(void *dst, const void *src)
{
    memcpy(dst, src, 4);
}

static inline void mb_store32(void *dst, uint32_t v)
{
    memcpy(dst, &v, 4);
}

static inline uint32_t mb_load32(const void *src)
{
    uint32_t v;
    memcpy(&v, src, 4);
    return v;
}

/* Index of the top-left 8x8 / 4x4 block of macroblock (x, y) in the per-block
 * arrays. */
static inline int mb_index8(const zarn_mb_context *mb, int x, int y)
{
    return 2 * x + 2 * y * mb->i_8x8_array_stride;
}

static inline int mb_index4(const zarn_mb_context *mb, int x, int y)
{
    return 4 * x + 4 * y * mb->i_4x4_array_stride;
}

/* Records the three availability levels of neighbour nxy under bit: inside the
 * picture, in the slice, usable for intra prediction. */
static inline void mb_test_neighbour(zarn_encoder *h, int nxy, int bit)
{
    zarn_mb_context *mb = &h->mb;
    mb->i_avail_frame |= bit;
    if ((int)mb->slice_of_mb[nxy] == h->sh.i_first_mb) {
        mb->i_avail |= bit;
        if (!h->param.b_constrained_intra || zarn_mb_is_intra(mb->type[nxy]))
            mb->i_avail_intra |= bit;
    }
}

/* What the MBAFF rules hand to the common cache fill. */
typedef struct mb_neighbour_rows {
    int i_topleft_ref_row;  /* 8x8 row of the top-left macroblock's right column */
    int i_topleft_mv_row;   /* 4x4 row of it */
} mb_neighbour_rows;

/* mbaff.cpp */
void zarn_mbaff_neighbours(zarn_encoder *h, mb_neighbour_rows *rows);
void zarn_mbaff_topright_replacements(zarn_encoder *h, int list);
void zarn_mbaff_convert_cache(zarn_encoder *h, int list);
void zarn_mbaff_skip_rules(zarn_encoder *h);
void zarn_mbaff_store_border_rows(zarn_encoder *h);

#endif
