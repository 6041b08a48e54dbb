/*
 * mbaff.cpp: the neighbour rules of macroblock-adaptive frame/field slices.
 *
 * Macroblocks come in vertical pairs, both frame or both field. A neighbour in
 * a pair of the other kind is found by the sample it holds: the rows of a
 * frame pair interleave the two fields of a field pair. Neighbour references,
 * vectors and vector differences are converted between frame and field units
 * as they enter the cache.
 */
#include "common/mb_internal.h"

/* Row of the macroblock a top macroblock sees above itself in the pair row
 * above, at column x: a field macroblock looks into the same field of a field
 * pair, anything else sees the pair's last line. */
static int row_above_top(const zarn_mb_context *mb, int x, int y, int field)
{
    if (field && mb->field[x + (y - 1) * mb->i_mb_array_stride])
        return y - 2;
    return y - 1;
}

void zarn_mbaff_neighbours(zarn_encoder *h, mb_neighbour_rows *rows)
{
    zarn_mb_context *mb = &h->mb;
    int x = mb->i_mb_x, y = mb->i_mb_y, xy = mb->i_mb_xy;
    int s = mb->i_mb_array_stride;
    int f = mb->b_field_mb;
    int top_mb = !(y & 1);
    int first_row = (h->i_thread_row_start >> f) == (y >> f);
    int pair_above = !first_row && y >= 2;

    if (x > 0) {
        int left_field = mb->field[xy - 1];
        int l0, l1, map;
        if (left_field == f) {
            map = 0;
            l0 = l1 = xy - 1;
        } else if (!f) {
            map = top_mb ? 1 : 2;
            l0 = l1 = top_mb ? xy - 1 : xy - 1 - s;
        } else {
            map = 3;
            l0 = top_mb ? xy - 1 : xy - 1 - s;
            l1 = l0 + s;
        }
        mb->left_index_map = &zarn_mb_left_maps[map];
        mb->i_left_xy[0] = l0;
        mb->i_left_xy[1] = l1;
        for (int k = 0; k < 2; k++) {
            int ly = mb->i_left_xy[k] / s;
            mb->i_type_left[k] = mb->type[mb->i_left_xy[k]];
            mb->i_left_8x8_index[k] = mb_index8(mb, x - 1, ly);
            mb->i_left_4x4_index[k] = mb_index4(mb, x - 1, ly);
        }
        mb_test_neighbour(h, l0, ZARN_AVAIL_LEFT);
    }

    int top_y = -1;
    if (!f && !top_mb)
        top_y = y - 1;
    else if (pair_above)
        top_y = top_mb ? row_above_top(mb, x, y, f) : y - 2;
    if (top_y >= 0) {
        mb->i_top_y = top_y;
        mb->i_top_xy = x + top_y * s;
        mb->i_type_top = mb->type[mb->i_top_xy];
        mb_test_neighbour(h, mb->i_top_xy, ZARN_AVAIL_TOP);
    }

    int tl_y = -1, tr_y = -1;
    if (top_mb) {
        if (pair_above) {
            if (x > 0)
                tl_y = row_above_top(mb, x - 1, y, f);
            if (x < mb->i_width_in_mbs - 1)
                tr_y = row_above_top(mb, x + 1, y, f);
        }
    } else if (!f) {
        /* A frame bottom macroblock has its top-left sample beside its own pair:
         * in a field left pair that line belongs to the bottom field, whose
         * upper half holds it. Its top-right neighbour is not yet coded. */
        if (x > 0) {
            if (mb->field[xy - 1]) {
                tl_y = y;
                rows->i_topleft_ref_row = 0;
                rows->i_topleft_mv_row = 1;
            } else {
                tl_y = y - 1;
            }
        }
    } else if (pair_above) {
        if (x > 0)
            tl_y = y - 2;
        if (x < mb->i_width_in_mbs - 1)
            tr_y = y - 2;
    }
    if (tl_y >= 0) {
        mb->i_topleft_y = tl_y;
        mb->i_topleft_xy = x - 1 + tl_y * s;
        mb->i_type_topleft = mb->type[mb->i_topleft_xy];
        mb_test_neighbour(h, mb->i_topleft_xy, ZARN_AVAIL_TOPLEFT);
    }
    if (tr_y >= 0) {
        mb->i_topright_y = tr_y;
        mb->i_topright_xy = x + 1 + tr_y * s;
        mb->i_type_topright = mb->type[mb->i_topright_xy];
        mb_test_neighbour(h, mb->i_topright_xy, ZARN_AVAIL_TOPRIGHT);
    }

    if (x == 0 && top_mb) {
        /* No left pair: a pair without a coded flag takes the flag of the pair
         * above when that lies in the slice, else frame. */
        mb->b_inferred_field = (mb->i_top_xy >= 0 && mb->i_top_xy >= h->sh.i_first_mb) ? mb->field[mb->i_top_xy] : 0;
    }
}

void zarn_mbaff_topright_replacements(zarn_encoder *h, int l)
{
    zarn_mb_context *mb = &h->mb;
    zarn_mb_cache *c = &mb->cache;
    int xy = mb->i_mb_xy;
    int s8 = mb->i_8x8_array_stride, s4 = mb->i_4x4_array_stride;
    if (!(mb->i_avail & ZARN_AVAIL_LEFT) || mb->field[xy - 1] == mb->b_field_mb)
        return;
    const zarn_mb_left_map *map = mb->left_index_map;
    const int8_t *R = mb->ref[l];
    const int16_t (*M)[2] = mb->mv[l];
    int x = mb->i_mb_x;
    if (!mb->b_field_mb) {
        /* Lines 3, 7 and 11 of a frame macroblock are odd: the bottom field. */
        int ly = mb->i_mb_y | 1;
        int i8 = mb_index8(mb, x - 1, ly) + 1, i4 = mb_index4(mb, x - 1, ly) + 3;
        for (int k = 0; k < 3; k++) {
            c->topright_ref[l][k] = R[i8 + map->ref[k] * s8];
            mb_copy32(c->topright_mv[l][k], M[i4 + map->mv[k] * s4]);
        }
    } else {
        static const int ref_row[3] = {0, 1, 0};
        for (int k = 0; k < 3; k++) {
            int m = k < 2 ? 0 : 1;
            c->topright_ref[l][k] = R[mb->i_left_8x8_index[m] + 1 + ref_row[k] * s8];
            mb_copy32(c->topright_mv[l][k], M[mb->i_left_4x4_index[m] + 3 + (map->mv[k] + 1) * s4]);
        }
    }
}

/* Brings one neighbour entry into the units of the current macroblock. */
static void convert_entry(zarn_encoder *h, int8_t *ref, int16_t *mv, uint8_t *mvd, int neighbour_field)
{
    if (*ref < 0 || neighbour_field == h->mb.b_field_mb)
        return;
    if (!h->mb.b_field_mb) {
        *ref = (int8_t)(*ref >> 1);
        mv[1] = (int16_t)(mv[1] * 2);
        if (mvd)
            mvd[1] = (uint8_t)ZARN_MIN(mvd[1] << 1, 255);
    } else {
        *ref = (int8_t)(*ref * 2);
        mv[1] = (int16_t)(mv[1] / 2);
        if (mvd)
            mvd[1] = (uint8_t)(mvd[1] >> 1);
    }
}

void zarn_mbaff_convert_cache(zarn_encoder *h, int l)
{
    zarn_mb_context *mb = &h->mb;
    zarn_mb_cache *c = &mb->cache;
    int cabac = h->param.b_cabac;
    int8_t *ref = c->ref[l];
    int16_t (*mv)[2] = c->mv[l];
    uint8_t (*mvd)[2] = c->mvd[l];

    if (mb->i_avail & ZARN_AVAIL_TOPLEFT)
        convert_entry(h, &ref[3], mv[3], NULL, mb->field[mb->i_topleft_xy]);
    if (mb->i_avail & ZARN_AVAIL_TOP)
        for (int i = 4; i < 8; i++)
            convert_entry(h, &ref[i], mv[i], cabac ? mvd[i] : NULL, mb->field[mb->i_top_xy]);
    if (mb->i_avail & ZARN_AVAIL_TOPRIGHT)
        convert_entry(h, &ref[8], mv[8], NULL, mb->field[mb->i_topright_xy]);
    if (mb->i_avail & ZARN_AVAIL_LEFT) {
        int lf = mb->field[mb->i_left_xy[0]];
        for (int r = 0; r < 4; r++)
            convert_entry(h, &ref[11 + 8 * r], mv[11 + 8 * r], cabac ? mvd[11 + 8 * r] : NULL, lf);
        if (lf != mb->b_field_mb)
            for (int k = 0; k < 3; k++)
                convert_entry(h, &c->topright_ref[l][k], c->topright_mv[l][k], NULL, lf);
    }
}

void zarn_mbaff_skip_rules(zarn_encoder *h)
{
    zarn_mb_context *mb = &h->mb;
    int x = mb->i_mb_x, y = mb->i_mb_y, xy = mb->i_mb_xy;
    int s = mb->i_mb_array_stride;
    int bottom = y & 1;

    /* A skipped top macroblock leaves the pair's flag to inference: the bottom
     * macroblock may only be skipped when that inference holds. */
    if (bottom && mb->b_field_mb != mb->b_inferred_field && zarn_mb_is_skip(mb->type[xy - s]))
        mb->b_skip_allowed = 0;

    if (!h->param.b_cabac)
        return;
    /* The skip flag is coded before the pair's field flag, so its context
     * follows the inferred flag. */
    int g = mb->b_inferred_field;
    int first = h->sh.i_first_mb;
    int n = 0;
    if (x > 0) {
        int lxy = x - 1 + (y & ~1) * s;
        if (bottom && mb->field[lxy] == g)
            lxy += s;
        if ((int)mb->slice_of_mb[lxy] == first && !zarn_mb_is_skip(mb->type[lxy]))
            n++;
    }
    int ty;
    if (!g)
        ty = y - 1;
    else if (bottom)
        ty = y - 2;
    else {
        ty = y - 1;
        int pair_top = x + (y - 2) * s;
        if (y >= 2 && zarn_row_in_band(h, y - 2) && (int)mb->slice_of_mb[pair_top] == first && mb->field[pair_top])
            ty = y - 2;
    }
    if (ty >= 0 && zarn_row_in_band(h, ty)) {
        int txy = x + ty * s;
        if ((int)mb->slice_of_mb[txy] == first && !zarn_mb_is_skip(mb->type[txy]))
            n++;
    }
    mb->cache.i_skip_neighbours = n;
}

static void store_border_row(zarn_encoder *h, int set, int luma_row, int chroma_row)
{
    zarn_mb_context *mb = &h->mb;
    int x = mb->i_mb_x;
    const int r = ZARN_RECON_STRIDE;
    memcpy(mb->intra_border[set][0] + 16 * x, mb->p_rec[0] + luma_row * r, 16 * sizeof(pixel));
    if (zarn_chroma_format(h) == ZARN_CHROMA_444) {
        memcpy(mb->intra_border[set][1] + 16 * x, mb->p_rec[1] + luma_row * r, 16 * sizeof(pixel));
        memcpy(mb->intra_border[set][2] + 16 * x, mb->p_rec[2] + luma_row * r, 16 * sizeof(pixel));
    } else {
        memcpy(mb->intra_border[set][1] + 16 * x, mb->p_rec[1] + chroma_row * r, 8 * sizeof(pixel));
        memcpy(mb->intra_border[set][1] + 16 * x + 8, mb->p_rec[2] + chroma_row * r, 8 * sizeof(pixel));
    }
}

void zarn_mbaff_store_border_rows(zarn_encoder *h)
{
    zarn_mb_context *mb = &h->mb;
    int bottom = mb->i_mb_y & 1;
    int f = mb->b_field_mb;
    int c420 = zarn_chroma_format(h) == ZARN_CHROMA_420;
    /* Whatever the pair's kind, set 2 ends up with line 15 of the pair, set 0
     * with line 30 and set 1 with line 31. */
    store_border_row(h, bottom ? 1 : f ? 0 : 2, 15, c420 ? 7 : 15);
    if (bottom) {
        if (f)
            store_border_row(h, 2, 7, c420 ? 3 : 7);
        else
            store_border_row(h, 0, 14, c420 ? 6 : 14);
    }
}
