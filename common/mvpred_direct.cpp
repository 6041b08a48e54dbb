/*
 * mvpred_direct.cpp: direct prediction of B macroblocks (spatial from the
 * neighbours, temporal from the co-located macroblock of the first list-1
 * reference, with 8x8 inference) and the per-frame temporal scale factors and
 * implicit bi-prediction weights.
 */
#include "common/mb_internal.h"
#include "common/rectangle.h"

// Turns picture-order distances and motion that is already coded into the references and vectors
// of B macroblocks. The setup function fills its tables from the reference lists, so the lists and
// their picture order counts must be final before it runs. For a macroblock, zarn_mb_mvpred_direct
// picks the spatial or the temporal predictor; both locate the co-located data with
// find_colocated, walk the parts given by partition_blocks and write their result into the shared
// macroblock cache. The entry function then compares the corner blocks with the saved direct_*
// copy and refreshes it. A return of 0 means no usable prediction, although the cache may already
// be partly overwritten.
void zarn_mb_bipred_setup(zarn_encoder *h)
{
    zarn_mb_context *mb = &h->mb;
    const zarn_frame *cur = h->recon_frame;
    int mbaff = h->sh.b_mbaff;
    int weightb = h->param.analyse.b_weightb;

    // m selects frame (0) or field (1) macroblocks and f the parity of the current field. With m =
    // 0 the parity terms vanish, so both f entries get equal values.
    for (int m = 0; m <= mbaff; m++)
        for (int f = 0; f <= mbaff; f++) {
            int cur_poc = cur->i_poc + m * cur->i_delta_poc[f];
            // A field macroblock sees two fields per reference frame, so the count doubles; the
            // caps keep the indices within 32 and 4.
            int n0 = ZARN_MIN(h->i_ref[0] << m, 32);
            int n1 = ZARN_MIN(h->i_ref[1] << m, 4);
            for (int i0 = 0; i0 < n0; i0++) {
                const zarn_frame *r0 = h->ref_list[0][i0 >> m];
                // Even field indices mean the same parity as the current field and odd ones the
                // opposite, hence the exclusive or with f.
                int poc0 = r0->i_poc + m * r0->i_delta_poc[(i0 & 1) ^ f];
                for (int i1 = 0; i1 < n1; i1++) {
                    const zarn_frame *r1 = h->ref_list[1][i1 >> m];
                    int poc1 = r1->i_poc + m * r1->i_delta_poc[(i1 & 1) ^ f];
                    int td = zarn_clip3(poc1 - poc0, -128, 127);
                    // These values stand when td is 0, which also keeps the division below from
                    // dividing by zero. A scale of 256 is one in 8-bit fixed point: the list-0
                    // vector then equals the co-located one and the list-1 vector is zero.
                    int scale = 256, weight = 32;
                    if (td != 0) {
                        int tb = zarn_clip3(cur_poc - poc0, -128, 127);
                        int tx = (16384 + abs(td) / 2) / td;
                        // Example: current 2, references 0 and 8 give td = 8, tb = 2, tx = 2048,
                        // scale = 4128 >> 6 = 64 and w = 16. The nearer list-0 reference then
                        // weighs 48 of 64.
                        scale = zarn_clip3((tb * tx + 32) >> 6, -1024, 1023);
                        int w = scale >> 2;
                        /* Outside this range the list-0 weight 64 - w does not fit
                         * the table; such weights code as the plain average. */
                        if (weightb && w >= -63 && w <= 127)
                            weight = 64 - w;
                    }
                    /* Equally distant references (td = 0) average with 32/32. */
                    mb->dist_scale_factor_table[m][f][i0][i1] = (int16_t)scale;
                    mb->implicit_weight_table[m][f][i0][i1] = (int8_t)weight;
                }
            }
        }
}

/* Where the co-located data of each 8x8 block of the current macroblock is. */
typedef struct col_blocks {
    const zarn_frame *frame;
    int partition;
    int i8[4];   /* index into the co-located per-8x8 reference arrays */
    int i4[4];   /* index of the corner 4x4 block in the vector arrays */
    int type[4]; /* type of the co-located macroblock of that block */
    int mode;    /* 0 same structure, 1 frame over field pair, 2 field over frame pair */
} col_blocks;

// Fills col for the current macroblock. The mode is decided first, because frame and field
// macroblock pairs lay out the same picture area in different rows, and the indices must follow
// the layout of the co-located pair.
static void find_colocated(zarn_encoder *h, col_blocks *col)
{
    zarn_mb_context *mb = &h->mb;
    const zarn_frame *c = h->ref_list[1][0];
    int x = mb->i_mb_x, y = mb->i_mb_y, xy = mb->i_mb_xy;
    int s = mb->i_mb_array_stride, s8 = mb->i_8x8_array_stride, s4 = mb->i_4x4_array_stride;
    col->frame = c;
    col->mode = 0;
    if (h->sh.b_mbaff && c->field) {
        // The flag is read at the top macroblock of the pair (y & ~1), which stands for both.
        int col_field = c->field[x + (y & ~1) * s];
        if (col_field && !mb->b_field_mb)
            col->mode = 1;
        else if (!col_field && mb->b_field_mb)
            col->mode = 2;
    }

    if (col->mode == 0) {
        col->partition = c->mb_partition[xy];
        for (int k = 0; k < 4; k++) {
            int x8 = k & 1, y8 = k >> 1;
            col->i8[k] = mb_index8(mb, x, y) + x8 + y8 * s8;
            // Under 8x8 inference an 8x8 block is represented by the 4x4 block in its outer
            // corner: k = 3 gives column 3, row 3.
            col->i4[k] = mb_index4(mb, x, y) + 3 * x8 + 3 * y8 * s4;
            col->type[k] = c->mb_type[xy];
        }
    } else if (col->mode == 1) {
        /* A frame macroblock over a field pair takes the field nearer in time. */
        const zarn_frame *cur = h->recon_frame;
        int cur_poc = cur->i_poc + cur->i_delta_poc[0];
        int d0 = abs(c->i_poc + c->i_delta_poc[0] - cur_poc);
        int d1 = abs(c->i_poc + c->i_delta_poc[1] - cur_poc);
        // On a tie the bottom field is taken, because d0 >= d1 adds 1.
        int cy = (y & ~1) + (d0 >= d1);
        int cxy = x + cy * s;
        col->partition = c->mb_partition[cxy];
        for (int k = 0; k < 4; k++) {
            // One field macroblock covers the height of the whole pair, so the upper frame
            // macroblock uses its 4x4 rows 0 and 1 and the lower one rows 2 and 3. With y odd and
            // k = 2, row is 3, which lies in 8x8 row 1.
            int x8 = k & 1, row = (k >> 1) + 2 * (y & 1);
            col->i8[k] = mb_index8(mb, x, cy) + x8 + (row >> 1) * s8;
            col->i4[k] = mb_index4(mb, x, cy) + 3 * x8 + row * s4;
            col->type[k] = c->mb_type[cxy];
        }
    } else {
        /* A field macroblock over a frame pair spans both of its macroblocks. */
        int top = x + (y & ~1) * s, bottom = top + s;
        int t0 = c->mb_type[top], t1 = c->mb_type[bottom];
        int p0 = c->mb_partition[top], p1 = c->mb_partition[bottom];
        // An intra macroblock carries no motion that could differ inside it, so it counts as
        // undivided.
        int whole0 = zarn_mb_is_intra(t0) || p0 == ZARN_PART_MB_16x16;
        int whole1 = zarn_mb_is_intra(t1) || p1 == ZARN_PART_MB_16x16;
        // Even two undivided macroblocks give two halves, since the upper half of the result comes
        // from one and the lower half from the other.
        col->partition = whole0 && whole1 && p0 != ZARN_PART_MB_8x8 ? ZARN_PART_MB_16x8 : ZARN_PART_MB_8x8;
        for (int k = 0; k < 4; k++) {
            // For k = 0 and 1, row 0 is row 0 of the top macroblock; for k = 2 and 3, row 6 is row
            // 2 of the bottom one (6 >> 2 = 1, 6 & 3 = 2).
            int x8 = k & 1, row = 6 * (k >> 1);
            int cy = (y & ~1) + (row >> 2);
            int r = row & 3;
            col->i8[k] = mb_index8(mb, x, cy) + x8 + (r >> 1) * s8;
            col->i4[k] = mb_index4(mb, x, cy) + 3 * x8 + r * s4;
            col->type[k] = c->mb_type[x + cy * s];
        }
    }
}

/* The 8x8 blocks that represent each part of the co-located partition, with
 * the rectangle (in 4x4 blocks) each part covers. */
typedef struct part_block {
    // k indexes the arrays of col_blocks; x, y, w and h count 4x4 blocks, so cache index 12 + x +
    // 8 * y is the part's first block.
    int k, x, y, w, h;
} part_block;

// Returns how many entries of blocks are filled; the rest stay unset. Values other than the three
// split shapes are handled as one 16x16 part.
static int partition_blocks(int partition, part_block blocks[4])
{
    switch (partition) {
    case ZARN_PART_MB_16x8:
        blocks[0] = {0, 0, 0, 4, 2};
        blocks[1] = {2, 0, 2, 4, 2};
        return 2;
    case ZARN_PART_MB_8x16:
        blocks[0] = {0, 0, 0, 2, 4};
        blocks[1] = {1, 2, 0, 2, 4};
        return 2;
    case ZARN_PART_MB_8x8:
        blocks[0] = {0, 0, 0, 2, 2};
        blocks[1] = {1, 2, 0, 2, 2};
        blocks[2] = {2, 0, 2, 2, 2};
        blocks[3] = {3, 2, 2, 2, 2};
        return 4;
    default:
        blocks[0] = {0, 0, 0, 4, 4};
        return 1;
    }
}

// When several frames are coded at once, the predictors also refuse vectors that go below the
// vertical limit mv_max_spel[1].
static int frame_threads(const zarn_encoder *h)
{
    return h->i_thread_frames > 1;
}

// Predicts one reference and vector per list for the whole macroblock, then clears the vector in
// parts whose co-located block barely moves. Returns 0 when a vector exceeds the frame-threading
// limit.
static int spatial_direct(zarn_encoder *h, int *partition)
{
    zarn_mb_context *mb = &h->mb;
    zarn_mb_cache *c = &mb->cache;
    int ref[2];
    int16_t mv[2][2];

    for (int l = 0; l < 2; l++) {
        const int8_t *r = c->ref[l];
        int16_t (*m)[2] = c->mv[l];
        // The cache is 8 wide with the first block at 12, so 11 is left, 4 above, 8 above right
        // and 3 above left. Above left replaces above right when that is unavailable.
        int ic = r[8] == ZARN_REF_UNAVAILABLE ? 3 : 8;
        int ra = r[11], rb = r[4], rc = r[ic];
        /* The smallest real index; unavailable and unused compare above all. */
        int best = ZARN_MIN3((uint8_t)ra, (uint8_t)rb, (uint8_t)rc);
        ref[l] = best < 128 ? best : -1;
        if (ref[l] < 0) {
            mv[l][0] = mv[l][1] = 0;
            continue;
        }
        // At least one neighbour matches, as the minimum came from them. A single match supplies
        // its vector directly; with two or more, the median of all three is taken.
        int count = (ra == ref[l]) + (rb == ref[l]) + (rc == ref[l]);
        const int16_t *pick;
        if (count < 2) {
            pick = ra == ref[l] ? m[11] : rb == ref[l] ? m[4] : m[ic];
            mv[l][0] = pick[0];
            mv[l][1] = pick[1];
        } else {
            mv[l][0] = (int16_t)zarn_median(m[11][0], m[4][0], m[ic][0]);
            mv[l][1] = (int16_t)zarn_median(m[11][1], m[4][1], m[ic][1]);
        }
    }

    col_blocks col;
    find_colocated(h, &col);
    *partition = col.partition;

    if (ref[0] < 0 && ref[1] < 0) {
        /* No neighbour predicts from either list: both lists at reference 0. */
        for (int l = 0; l < 2; l++) {
            zarn_fill_ref_4x4(&c->ref[l][12], 0);
            zarn_fill_mv_4x4(&c->mv[l][12], 0);
        }
        return 1;
    }
    for (int l = 0; l < 2; l++) {
        zarn_fill_ref_4x4(&c->ref[l][12], ref[l]);
        zarn_fill_mv_4x4(&c->mv[l][12], zarn_rect_pack_mv(mv[l][0], mv[l][1]));
    }

    // This tests the vectors before any part is cleared below. An unused list has a zero vector
    // here.
    if (frame_threads(h) && (mv[0][1] > mb->mv_max_spel[1] || mv[1][1] > mb->mv_max_spel[1]))
        return 0;

    int moving = mv[0][0] | mv[0][1] | mv[1][0] | mv[1][1];
    // With both vectors zero, clearing would change nothing, and a list whose reference is not 0
    // keeps its vector in any case.
    if (moving && (ref[0] == 0 || ref[1] == 0)) {
        /* Blocks whose co-located block stands still keep still in the lists that
         * predict from the nearest reference. */
        const zarn_frame *cf = col.frame;
        int col_has_l1 = cf->i_ref[1] > 0 && cf->ref[1] && cf->mv[1];
        part_block blocks[4];
        int n = partition_blocks(col.partition, blocks);
        for (int b = 0; b < n; b++) {
            int k = blocks[b].k;
            if (zarn_mb_is_intra(col.type[k]))
                continue;
            const int16_t *v;
            // List 1 of the co-located block counts only when its list 0 is unused; a list-0 index
            // above 0 leaves the prediction as it is.
            int r0 = cf->ref[0][col.i8[k]];
            if (r0 == 0)
                v = cf->mv[0][col.i4[k]];
            else if (r0 < 0 && col_has_l1 && cf->ref[1][col.i8[k]] == 0)
                v = cf->mv[1][col.i4[k]];
            else
                continue;
            if (abs(v[0]) > 1 || abs(v[1]) > 1)
                continue;
            int idx = 12 + blocks[b].x + 8 * blocks[b].y;
            for (int l = 0; l < 2; l++)
                if (ref[l] == 0)
                    zarn_mb_fill_mv(&c->mv[l][idx], blocks[b].w, blocks[b].h, 0);
        }
    }
    return 1;
}

// Scales the co-located list-0 vector by temporal distance and always uses reference 0 in list 1.
// On failure, parts handled earlier stay written in the cache.
static int temporal_direct(zarn_encoder *h, int *partition)
{
    zarn_mb_context *mb = &h->mb;
    zarn_mb_cache *c = &mb->cache;
    col_blocks col;
    find_colocated(h, &col);
    const zarn_frame *cf = col.frame;
    int field = h->sh.b_mbaff ? mb->b_field_mb : 0;

    *partition = col.partition;
    zarn_fill_ref_4x4(&c->ref[1][12], 0);

    part_block blocks[4];
    int n = partition_blocks(col.partition, blocks);
    for (int b = 0; b < n; b++) {
        int k = blocks[b].k;
        int idx = 12 + blocks[b].x + 8 * blocks[b].y;
        int w = blocks[b].w, hh = blocks[b].h;
        if (zarn_mb_is_intra(col.type[k])) {
            zarn_mb_fill_ref(&c->ref[0][idx], w, hh, 0);
            zarn_mb_fill_mv(&c->mv[0][idx], w, hh, 0);
            zarn_mb_fill_mv(&c->mv[1][idx], w, hh, 0);
            continue;
        }
        int r = cf->ref[0][col.i8[k]];
        if (r < 0)
            return 0; /* the co-located block does not use list 0 */
        /* The co-located index in frame units, then ours in our units. */
        int frame_ref = (col.mode == 1 || (col.mode == 0 && field)) ? r >> 1 : r;
        // The bound protects the map lookup; a negative entry means that the frame is not in our
        // list 0.
        if (frame_ref >= 16 || mb->col_ref_to_l0[frame_ref] < 0)
            return 0;
        int m = mb->col_ref_to_l0[frame_ref];
        // Field indices are twice the frame index plus parity: with both sides field, r = 3 is
        // frame 1, and if that maps to 2, i0 is 5.
        int i0 = col.mode == 1 ? m : col.mode == 2 ? 2 * m : field ? 2 * m + (r & 1) : m;
        const int16_t *v = cf->mv[0][col.i4[k]];
        int vx = v[0], vy = v[1];
        // Field rows lie two frame rows apart, so vertical components double from field to frame
        // and halve the other way; the division rounds towards zero, so -3 becomes -1.
        if (col.mode == 1)
            vy *= 2;
        else if (col.mode == 2)
            vy /= 2;
        int scale = mb->dist_scale_factor[i0][0];
        // With vx = 8 and scale = 128, l0x is 1152 >> 8 = 4 and l1x is 4 - 8 = -4.
        int l0x = (vx * scale + 128) >> 8, l0y = (vy * scale + 128) >> 8;
        int l1x = l0x - vx, l1y = l0y - vy;
        if (frame_threads(h) && (l0y > mb->mv_max_spel[1] || l1y > mb->mv_max_spel[1]))
            return 0;
        zarn_mb_fill_ref(&c->ref[0][idx], w, hh, i0);
        zarn_mb_fill_mv(&c->mv[0][idx], w, hh, zarn_rect_pack_mv(l0x, l0y));
        zarn_mb_fill_mv(&c->mv[1][idx], w, hh, zarn_rect_pack_mv(l1x, l1y));
    }
    return 1;
}

static const int corner_index[4] = {12, 14, 28, 30};

// Returns 1 with the prediction in the cache, or 0 if there is none. changed may be NULL and is
// written only on success; without it the saved copy is refreshed every time.
int zarn_mb_mvpred_direct(zarn_encoder *h, int *changed)
{
    zarn_mb_context *mb = &h->mb;
    zarn_mb_cache *c = &mb->cache;
    if (h->param.analyse.i_direct == 0 || h->i_ref[1] <= 0 || h->i_ref[0] <= 0)
        return 0;
    int part = ZARN_PART_MB_16x16;
    int ok = h->sh.b_direct_spatial_mv_pred ? spatial_direct(h, &part) : temporal_direct(h, &part);
    if (!ok)
        return 0;

    if (changed) {
        /* Only the blocks that the partition can tell apart are compared. */
        int compare[4] = {1, part == ZARN_PART_MB_8x8, part == ZARN_PART_MB_8x8, part != ZARN_PART_MB_16x16};
        int diff = part != c->direct_partition;
        for (int l = 0; l < 2; l++)
            for (int k = 0; k < 4; k++)
                if (compare[k])
                    diff |= c->direct_ref[l][k] != c->ref[l][corner_index[k]] ||
                            mb_load32(c->direct_mv[l][k]) != mb_load32(c->mv[l][corner_index[k]]);
        *changed = diff;
        if (!diff)
            return 1;
    }
    c->direct_partition = part;
    for (int l = 0; l < 2; l++)
        for (int k = 0; k < 4; k++) {
            c->direct_ref[l][k] = c->ref[l][corner_index[k]];
            mb_copy32(c->direct_mv[l][k], c->mv[l][corner_index[k]]);
        }
    return 1;
}
