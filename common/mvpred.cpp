/*
 * mvpred.cpp: the motion-vector predictor of a partition, the P-skip vector and
 * the start candidates of the 16x16 motion search, all read from the
 * neighbour cache.
 */
#include "common/mb_internal.h"

// Derives a vector guess from vectors that are already known. The predictor functions pick
// neighbours from a cache laid out eight entries per row and, unless a shortcut settles the
// result, pass them to median_rule, which writes mvp. The skip vector takes that route through the
// 16x16 predictor with list 0 and reference 0. Nothing here writes to the encoder, so the cache
// must be loaded beforehand. The candidate builder works apart from the median and also reads
// stored per-reference vectors, lookahead vectors and those of a reference frame.
static void copy_mv(int16_t dst[2], const int16_t src[2])
{
    dst[0] = src[0];
    dst[1] = src[1];
}

/* The median rule with the wanted reference ref and neighbours A, B, C. */
static void median_rule(int ref, int ref_a, const int16_t *mv_a, int ref_b, const int16_t *mv_b, int ref_c,
                        const int16_t *mv_c, int16_t mvp[2])
{
    int count = (ref_a == ref) + (ref_b == ref) + (ref_c == ref);
    // A single neighbour using the wanted reference wins outright; its vector is copied without a
    // median.
    if (count == 1) {
        if (ref_a == ref)
            copy_mv(mvp, mv_a);
        else if (ref_b == ref)
            copy_mv(mvp, mv_b);
        else
            copy_mv(mvp, mv_c);
    } else if (count == 0 && ref_b == ZARN_REF_UNAVAILABLE && ref_c == ZARN_REF_UNAVAILABLE &&
               ref_a != ZARN_REF_UNAVAILABLE) {
        /* Only the left neighbour exists: it stands in for all three. */
        copy_mv(mvp, mv_a);
    } else {
        // The median is taken per component, so the result can match no neighbour: (1,4), (5,2)
        // and (3,9) give (3,4).
        mvp[0] = (int16_t)zarn_median(mv_a[0], mv_b[0], mv_c[0]);
        mvp[1] = (int16_t)zarn_median(mv_a[1], mv_b[1], mv_c[1]);
    }
}

// The macroblock starts at cache index 12, so left is 11, above is 4 and above-right is 8; index
// 3, above-left, replaces an unavailable above-right.
void zarn_mb_mvpred_16x16(zarn_encoder *h, int list, int ref, int16_t mvp[2])
{
    const int8_t *r = h->mb.cache.ref[list];
    int16_t (*mv)[2] = h->mb.cache.mv[list];
    int c = r[8] == ZARN_REF_UNAVAILABLE ? 3 : 8;
    median_rule(ref, r[11], mv[11], r[4], mv[4], r[c], mv[c], mvp);
}

// The partition's own reference must already be in the cache, since it is the one the neighbours
// are compared with. Width counts 4-sample blocks.
void zarn_mb_mvpred_partition(zarn_encoder *h, int list, int block, int width, int16_t mvp[2])
{
    zarn_mb_context *mb = &h->mb;
    const int8_t *r = mb->cache.ref[list];
    int16_t (*mv)[2] = mb->cache.mv[list];
    int k = zarn_block_index8[block];
    int ref = r[k];
    int a = k - 1, b = k - 8;
    int c = k - 8 + width;
    int ref_c = r[c];
    const int16_t *mv_c = mv[c];

    /* The above-right block is unusable outside the picture or slice and when
     * it lies in a part of the macroblock coded later. */
    if (ref_c == ZARN_REF_UNAVAILABLE || (block & 3) >= 2 + (width & 1)) {
        c = k - 9;
        ref_c = r[c];
        mv_c = mv[c];
        if (h->sh.b_mbaff && r[11] != ZARN_REF_UNAVAILABLE && mb->field[mb->i_mb_xy - 1] != mb->b_field_mb &&
            (block == 2 || block == 8 || block == 10)) {
            /* The above-left sample of these blocks lies in another row of a
             * left pair of the other kind. */
            int idx = block == 2 ? 0 : block == 8 ? 1 : 2;
            ref_c = mb->cache.topright_ref[list][idx];
            mv_c = mb->cache.topright_mv[list][idx];
        }
    }

    // Each half of a two-way split first tries one preferred neighbour: above then left for 16x8,
    // left then above-right for 8x16. If its reference differs, the median rule decides.
    if (mb->i_partition == ZARN_PART_MB_16x8) {
        if (block == 0 && r[b] == ref) {
            copy_mv(mvp, mv[b]);
            return;
        }
        if (block == 8 && r[a] == ref) {
            copy_mv(mvp, mv[a]);
            return;
        }
    } else if (mb->i_partition == ZARN_PART_MB_8x16) {
        if (block == 0 && r[a] == ref) {
            copy_mv(mvp, mv[a]);
            return;
        }
        if (block == 4 && ref_c == ref) {
            copy_mv(mvp, mv_c);
            return;
        }
    }
    median_rule(ref, r[a], mv[a], r[b], mv[b], ref_c, mv_c, mvp);
}

void zarn_mb_mvpred_skip(zarn_encoder *h, int16_t mvp[2])
{
    const int8_t *r = h->mb.cache.ref[0];
    int16_t (*mv)[2] = h->mb.cache.mv[0];
    // Each 32-bit load tests both vector components at once. A missing left or above neighbour, or
    // one with reference 0 and no motion, forces the zero vector.
    if (r[4] == ZARN_REF_UNAVAILABLE || r[11] == ZARN_REF_UNAVAILABLE ||
        (r[11] == 0 && mb_load32(mv[11]) == 0) || (r[4] == 0 && mb_load32(mv[4]) == 0)) {
        mvp[0] = mvp[1] = 0;
        return;
    }
    zarn_mb_mvpred_16x16(h, 0, 0, mvp);
}

static int16_t clip_int16(int64_t v)
{
    return (int16_t)(v < INT16_MIN ? INT16_MIN : v > INT16_MAX ? INT16_MAX : v);
}

// Appends at most nine vectors: one cached, one lookahead, four spatial and three temporal. mvc
// needs room for them all; duplicates are kept.
void zarn_mb_mvpred_candidates(zarn_encoder *h, int list, int ref, int16_t mvc[][2], int *count)
{
    zarn_mb_context *mb = &h->mb;
    int n = 0;
    int x = mb->i_mb_x, y = mb->i_mb_y, xy = mb->i_mb_xy;
    int mbaff = h->sh.b_mbaff;
    int field = mbaff ? mb->b_field_mb : 0;

    if (h->sh.i_type == ZARN_SLICE_TYPE_B && mb->cache.ref[list][12] == ref)
        copy_mv(mvc[n++], mb->cache.mv[list][12]);

    /* The lookahead's vector of this macroblock for the frame distance. */
    if (ref == 0 && h->frames.b_have_lowres && h->i_ref[list] > 0) {
        int d = list ? h->ref_list[1][0]->i_frame - h->fenc->i_frame : h->fenc->i_frame - h->ref_list[0][0]->i_frame;
        // Distance d is stored at index d - 1, so frame 10 predicting from frame 8 reads entry 1.
        // Both upper limits keep that index in range.
        if (d >= 1 && d - 1 <= h->param.i_bframes && d - 1 < ZARN_BFRAME_DIST_MAX) {
            int16_t (*lv)[2] = h->fenc->lowres_vectors[list][d - 1];
            // A first component of 0x7fff rules out the whole array. Other vectors are doubled
            // because the lookahead works on half-size pictures.
            if (lv && lv[0][0] != 0x7fff) {
                mvc[n][0] = (int16_t)(lv[xy][0] * 2);
                mvc[n][1] = (int16_t)(lv[xy][1] * 2);
                n++;
            }
        }
    }

    int neighbours[4] = {mb->i_left_xy[0], mb->i_top_xy, mb->i_topleft_xy, mb->i_topright_xy};
    if (!mbaff) {
        int16_t (*v)[2] = mb->mv_by_ref[list][ref];
        if (v)
            for (int i = 0; i < 4; i++)
                copy_mv(mvc[n++], v[neighbours[i]]);
    } else {
        for (int i = 0; i < 4; i++) {
            int nxy = neighbours[i];
            if (nxy < 0)
                continue;
            // The shift s is 1 for equal kinds, 0 for a frame macroblock beside a field one, and 2
            // for the reverse. With s = 2, reference 3 becomes 1 and a vertical component of -6
            // becomes -3.
            int s = field - mb->field[nxy] + 1;
            int nref = (2 * ref) >> s;
            if (nref >= 32 || !mb->mv_by_ref[list][nref])
                continue;
            const int16_t *v = mb->mv_by_ref[list][nref][nxy];
            mvc[n][0] = v[0];
            mvc[n][1] = (int16_t)((2 * v[1]) >> s);
            n++;
        }
    }

    const zarn_frame *r0 = h->i_ref[0] > 0 ? h->ref_list[0][0] : NULL;
    if (r0 && r0->i_ref[0] > 0 && r0->mv_per_mb && h->i_ref[list] > (ref >> field)) {
        const zarn_frame *rf = h->ref_list[list][ref >> field];
        int cur_poc = h->fenc->i_poc + (field ? h->fenc->i_delta_poc[y & 1] : 0);
        int ref_poc = rf->i_poc + (field ? r0->i_delta_poc[(ref ^ y) & 1] : 0);
        int t = cur_poc - ref_poc;
        int inv = r0->inv_ref_distance[y & 1 & field];
        // The co-located macroblock plus its right and lower neighbours; -1 marks one beyond the
        // picture edge.
        int cols[3] = {xy, -1, -1};
        if (x < mb->i_width_in_mbs - 1)
            cols[1] = xy + 1;
        if (y < mb->i_height_in_mbs - 1)
            cols[2] = xy + mb->i_mb_array_stride;
        for (int i = 0; i < 3; i++) {
            if (cols[i] < 0)
                continue;
            const int16_t *v = r0->mv_per_mb[cols[i]];
            // Scales by t * inv with eight fraction bits, rounding through 128: t = 4, inv = 128
            // and v = 5 give 10. The 64-bit product and the clip prevent wrapping.
            mvc[n][0] = clip_int16(((int64_t)t * inv * v[0] + 128) >> 8);
            mvc[n][1] = clip_int16(((int64_t)t * inv * v[1] + 128) >> 8);
            n++;
        }
    }
    *count = n;
}
