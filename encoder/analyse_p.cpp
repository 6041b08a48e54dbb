/*
 * analyse_p.cpp: the inter searches of a P macroblock and the choice among
 * their estimates: 16x16 on every list-0 reference (with the early skip test),
 * 8x8 with one reference per block (mixed references) or the 16x16 one, the
 * 4x4, 8x4 and 4x8 splits of each 8x8 block, and 16x8 and 8x16 on the
 * references the 8x8 blocks chose. Results go into a->l0.
 */
#include "encoder/analyse.h"
#include "encoder/mb_encode.h"
#include "common/rectangle.h"

// Maps a 4x4 block position inside the macroblock to its cache entry. A cache row has 8 entries
// and block (0,0) sits at 12, so the left neighbour of a row is one entry before it and the row
// above is 8 entries back: (2,2) gives 30, (-1,0) gives 11.
static inline int cache_index(int x, int y)
{
    return 12 + x + 8 * y;
}

// x, y, w and hh count 4x4 blocks, not pixels; an 8x8 block is 2 by 2.
static inline void cache_ref(zarn_encoder *h, int x, int y, int w, int hh, int ref)
{
    zarn_mb_fill_ref(&h->mb.cache.ref[0][cache_index(x, y)], w, hh, ref);
}

static inline void cache_mv(zarn_encoder *h, int x, int y, int w, int hh, const int16_t mv[2])
{
    zarn_mb_fill_mv(&h->mb.cache.mv[0][cache_index(x, y)], w, hh, zarn_rect_pack_mv(mv[0], mv[1]));
}

static inline void copy_mv(int16_t dst[2], const int16_t src[2])
{
    dst[0] = src[0];
    dst[1] = src[1];
}

// Price of coding the index ref in the current macroblock, read from a table, so ref must be a
// valid list-0 index.
static inline int ref_cost(const zarn_analysis_state *a, int ref)
{
    return a->p_ref_idx_cost[0][ref];
}

// Searches each reference in index order and keeps the cheapest in l0->me16x16. It also fills slot
// 0 of l0->mvc[r], which the 8x8, 16x8 and 8x16 searches read as a candidate, so it has to run
// before zarn_analysis_p_partitions.
void zarn_analysis_p16x16(zarn_encoder *h, zarn_analysis_state *a)
{
    zarn_mb_context *mb = &h->mb;
    zarn_analysis_list_state *l0 = &a->l0;
    int thresh = INT_MAX;
    // A threshold shared between the searches is only useful with a second reference to cut short;
    // otherwise NULL is passed and thresh stays out of the searches.
    int *p_thresh = a->b_early_terminate && mb->i_ref_count[0] >= 2 ? &thresh : NULL;
    zarn_me m;
    memset((void *)&m, 0, sizeof(m));
    l0->me16x16.cost = INT_MAX;

    for (int r = 0; r < mb->i_ref_count[0]; r++) {
        zarn_analysis_load_me(h, a, &m, 0, r, 0, 0, ZARN_PART_16x16);
        // The search works on costs without the reference index price, while thresh is kept with
        // it between iterations. The price is taken off here and put back after the search, so
        // both sides compare in the same unit.
        thresh -= m.i_ref_idx_cost;
        zarn_mb_mvpred_16x16(h, 0, r, m.mvp);
        // The duplicate reference gets no search of its own: it starts from the vector of
        // reference 0, which an earlier pass of this loop left in mvc[0][0].
        if (r == mb->i_blind_dup_ref) {
            copy_mv(m.mv, l0->mvc[0][0]);
            zarn_me_refine_duplicate_ref(h, &m, p_thresh);
        } else {
            int16_t mvc[16][2];
            int count = 0;
            zarn_mb_mvpred_candidates(h, 0, r, mvc, &count);
            zarn_motion_search(h, &m, mvc, count, p_thresh);
        }
        // The per-reference vector store may be absent for a reference; the result is then kept in
        // mvc only.
        if (mb->mv_by_ref[0][r])
            copy_mv(mb->mv_by_ref[0][r][mb->i_mb_xy], m.mv);
        copy_mv(l0->mvc[r][0], m.mv);

        /* Close to the skip vector and cheap: no further search if it codes as
         * a skip. */
        if (r == 0 && a->b_try_skip && m.cost - m.mv_cost < 300 * a->i_lambda &&
            abs(m.mv[0] - mb->cache.pskip_mv[0]) + abs(m.mv[1] - mb->cache.pskip_mv[1]) <= 1 &&
            zarn_mb_skip_check(h, 0)) {
            // The distance test adds both components, so only one may differ, and by one unit:
            // with a skip vector of (4,-2), (5,-2) passes and (5,-1) does not. This return happens
            // before l0->me16x16 is assigned, so its cost is still INT_MAX and the macroblock type
            // is what marks the result.
            mb->i_type = ZARN_MB_P_SKIP;
            zarn_analysis_store_choice(h, a);
            return;
        }

        m.cost += m.i_ref_idx_cost;
        thresh += m.i_ref_idx_cost;
        // The strict comparison keeps the lower reference index on a tie.
        if (m.cost < l0->me16x16.cost)
            l0->me16x16 = m;
    }

    cache_ref(h, 0, 0, 4, 4, l0->me16x16.i_ref);
    mb->i_type = ZARN_MB_P_L0;

    if (a->i_rd_level > 0) {
        zarn_psy_trellis_prepare(h, a->i_rd_level >= 2 ||
                                        (h->param.analyse.inter_partitions & ZARN_ANALYSE_P4x4));
        // The best vector equals the skip vector on reference 0, so the macroblock can become a
        // skip if nothing is left to code. The partition and the cached vectors must be in place
        // before the cost call, and the coded block patterns are read after it. i_rd16x16 is set
        // here only under this condition.
        if (l0->me16x16.i_ref == 0 && l0->me16x16.mv[0] == mb->cache.pskip_mv[0] &&
            l0->me16x16.mv[1] == mb->cache.pskip_mv[1] && !a->b_force_intra) {
            mb->i_partition = ZARN_PART_MB_16x16;
            cache_mv(h, 0, 0, 4, 4, l0->me16x16.mv);
            l0->i_rd16x16 = zarn_rd_mb_cost(h, a->i_lambda2);
            if (!(mb->i_cbp_luma | mb->i_cbp_chroma))
                mb->i_type = ZARN_MB_P_SKIP;
        }
    }
}

/* ---- 8x8 ------------------------------------------------------------------------- */

static void p8x8_mixed_refs(zarn_encoder *h, zarn_analysis_state *a)
{
    zarn_mb_context *mb = &h->mb;
    zarn_analysis_list_state *l0 = &a->l0;
    const int dup = mb->i_blind_dup_ref;
    const int b_sub8x8 = !!(h->param.analyse.inter_partitions & ZARN_ANALYSE_P4x4);
    // maxref is the highest index to try, inclusive, not a count.
    int maxref = mb->i_ref_count[0] - 1;
    mb->i_partition = ZARN_PART_MB_8x8;

    /* When 16x16 chose reference 0, references older than every neighbour's
     * are not tried. */
    if (a->b_early_terminate && maxref > 0 && (l0->me16x16.i_ref == 0 || l0->me16x16.i_ref == dup) &&
        mb->i_type_top > 0 && mb->i_type_left[0] > 0) {
        /* Cache positions: top-left, top (columns 0 and 2), top-right, left (rows 0 and 2). */
        static const uint8_t positions[6] = {3, 4, 6, 8, 11, 27};
        // Starting from 0 keeps reference 0 in the search in every case and makes negative cache
        // entries drop out of the comparison below. The duplicate is left out because the loop
        // over references adds it anyway. Neighbours 0, 2, -1, 1, 0, 0 give a maxref of 2.
        maxref = 0;
        for (int i = 0; i < 6; i++) {
            const int r = mb->cache.ref[0][positions[i]];
            if (r > maxref && r != dup)
                maxref = r;
        }
    }

    /* l0->mvc[r][0] holds the 16x16 result on each reference since its search. */

    for (int i = 0; i < 4; i++) {
        zarn_me *best = &l0->me8x8[i];
        const int x = 8 * (i & 1), y = 8 * (i >> 1);
        zarn_me m;
        memset((void *)&m, 0, sizeof(m));
        best->cost = INT_MAX;
        // The duplicate is tried even when it lies above maxref: with maxref 1 and dup 3, the
        // references tried are 0, 1 and 3, and 2 is passed over.
        const int last = dup > maxref ? dup : maxref;
        for (int r = 0; r <= last; r++) {
            if (r > maxref && r != dup)
                continue;
            zarn_analysis_load_me(h, a, &m, 0, r, x, y, ZARN_PART_8x8);
            // The predictor call is not given the reference, so the cache must hold r for this
            // block before the call.
            cache_ref(h, 2 * (i & 1), i & 2, 2, 2, r);
            zarn_mb_mvpred_partition(h, 0, 4 * i, 2, m.mvp);
            if (r == dup) {
                // Reference 0 is the first one tried for each block, so its vector for this block
                // is already in slot i + 1.
                copy_mv(m.mv, l0->mvc[0][i + 1]);
                zarn_me_refine_duplicate_ref(h, &m, NULL);
            } else {
                // Slot 0 is the 16x16 vector and slots 1 to i are those of the earlier 8x8 blocks
                // on the same reference. All four blocks try the same references, so these slots
                // are filled: block 2 gets three candidates.
                zarn_motion_search(h, &m, l0->mvc[r], i + 1, NULL);
            }
            m.cost += m.i_ref_idx_cost;
            copy_mv(l0->mvc[r][i + 1], m.mv);
            if (m.cost < best->cost)
                *best = m;
        }
        // The loop leaves the last reference tried in the cache. The winner has to replace it,
        // with its vector, before the next block is predicted.
        cache_ref(h, 2 * (i & 1), i & 2, 2, 2, best->i_ref);
        cache_mv(h, 2 * (i & 1), i & 2, 2, 2, best->mv);
        // Distortion alone, for the 16x8 and 8x16 estimates. It must be taken before the sub-type
        // bits are added to the cost below, or they would be counted as distortion.
        a->i_satd8x8[0][i] = best->cost - best->mv_cost - best->i_ref_idx_cost;
        if (!h->param.b_cabac || b_sub8x8)
            best->cost += a->i_lambda * ZARN_TYPE_BITS_P_8x8;
    }

    l0->i_cost8x8 = l0->me8x8[0].cost + l0->me8x8[1].cost + l0->me8x8[2].cost + l0->me8x8[3].cost;
    /* CAVLC codes no reference indices when all four are 0 (P_8x8ref0). */
    if (!h->param.b_cabac &&
        !(l0->me8x8[0].i_ref | l0->me8x8[1].i_ref | l0->me8x8[2].i_ref | l0->me8x8[3].i_ref))
        l0->i_cost8x8 -= 4 * ref_cost(a, 0);
    memset(mb->i_sub_partition, ZARN_SUB_L0_8x8, 4);
}

// All four blocks use the reference that 16x16 chose, so only the vectors are searched here. The
// same fields are filled as in p8x8_mixed_refs, and the later steps do not need to know which of
// the two ran.
static void p8x8(zarn_encoder *h, zarn_analysis_state *a)
{
    zarn_mb_context *mb = &h->mb;
    zarn_analysis_list_state *l0 = &a->l0;
    const int b_sub8x8 = !!(h->param.analyse.inter_partitions & ZARN_ANALYSE_P4x4);
    int r = l0->me16x16.i_ref;
    // The duplicate is replaced by reference 0 for the split blocks.
    if (r == mb->i_blind_dup_ref)
        r = 0;
    // Under CAVLC, four zero references can be coded as P_8x8ref0, without any index, so reference
    // 0 is free there.
    const int rc = h->param.b_cabac || r > 0 ? ref_cost(a, r) : 0;
    mb->i_partition = ZARN_PART_MB_8x8;
    cache_ref(h, 0, 0, 4, 4, r);

    int16_t(*mvc)[2] = l0->mvc[r];
    int count = 1;
    // Slot 0 already holds this vector unless the duplicate was just replaced by reference 0; in
    // that case slot 0 of reference 0 takes the vector found on the duplicate.
    copy_mv(mvc[0], l0->me16x16.mv);

    for (int i = 0; i < 4; i++) {
        zarn_me *m = &l0->me8x8[i];
        zarn_analysis_load_me(h, a, m, 0, r, 8 * (i & 1), 8 * (i >> 1), ZARN_PART_8x8);
        // Overrides the price that came with the loaded reference, so that the free reference 0 of
        // CAVLC also shows in the estimates built from this field.
        m->i_ref_idx_cost = rc;
        zarn_mb_mvpred_partition(h, 0, 4 * i, 2, m->mvp);
        zarn_motion_search(h, m, mvc, count, NULL);
        cache_mv(h, 2 * (i & 1), i & 2, 2, 2, m->mv);
        // Block i lands in slot i + 1, the layout p_half relies on, and becomes a candidate for
        // the blocks after it.
        copy_mv(mvc[count++], m->mv);
        // Unlike in p8x8_mixed_refs, the reference price is not in the cost yet, so only the
        // vector price is taken off.
        a->i_satd8x8[0][i] = m->cost - m->mv_cost;
        m->cost += rc;
        if (!h->param.b_cabac || b_sub8x8)
            m->cost += a->i_lambda * ZARN_TYPE_BITS_P_8x8;
    }

    l0->i_cost8x8 = l0->me8x8[0].cost + l0->me8x8[1].cost + l0->me8x8[2].cost + l0->me8x8[3].cost;
    /* One reference index is coded per 8x8 block, the first priced with the
     * macroblock: three, not four. */
    if (h->param.b_cabac)
        l0->i_cost8x8 -= rc;
    memset(mb->i_sub_partition, ZARN_SUB_L0_8x8, 4);
}

/* Chroma cost of the sub-8x8 vectors of 8x8 block i. */
static int sub8x8_chroma_cost(zarn_encoder *h, zarn_analysis_state *a, int i, int size)
{
    zarn_mb_context *mb = &h->mb;
    const zarn_analysis_list_state *l0 = &a->l0;
    const int r = l0->me8x8[i].i_ref;
    const zarn_weight *w = h->sh.weight[r];
    pixel *const *planes = mb->p_ref[0][r];
    const int x8 = 8 * (i & 1), y8 = 8 * (i >> 1);
    const zarn_me *sub;
    int n, bw, bh;
    switch (size) {
    case ZARN_PART_4x4:
        sub = l0->me4x4[i];
        n = 4, bw = 4, bh = 4;
        break;
    case ZARN_PART_8x4:
        sub = l0->me8x4[i];
        n = 2, bw = 8, bh = 4;
        break;
    default:
        sub = l0->me4x8[i];
        n = 2, bw = 4, bh = 8;
        break;
    }
    const zarn_pixel_kernels *k = &h->pixel_kernels;
    // The prediction of the 8x8 block is assembled at the top-left corner of these buffers, with a
    // stride of 16, so that the whole block is compared at once rather than per sub-block.
    alignas(32) pixel pix1[16 * 16], pix2[16 * 16];

    // In 4:4:4 the chroma planes have luma size and go through the luma interpolation, with four
    // planes per component: entries 4 to 7 for the first and 8 to 11 for the second.
    if (zarn_chroma_format(h) == ZARN_CHROMA_444) {
        for (int j = 0; j < n; j++) {
            const int bx = x8 + (size == ZARN_PART_8x4 ? 0 : 4 * (j & 1));
            const int by = y8 + (size == ZARN_PART_4x8 ? 0 : size == ZARN_PART_8x4 ? 4 * j : 4 * (j >> 1));
            const int px = bx - x8, py = by - y8;
            for (int p = 1; p <= 2; p++) {
                pixel *pl[4];
                for (int q = 0; q < 4; q++)
                    pl[q] = planes[4 * p + q] + bx + by * (intptr_t)mb->i_stride[p];
                h->mc_kernels.luma_predict((p == 1 ? pix1 : pix2) + px + 16 * py, 16, pl, mb->i_stride[p],
                                           sub[j].mv[0], sub[j].mv[1], bw, bh, &w[p]);
            }
        }
        const pixel *s1 = mb->p_src[1] + x8 + y8 * ZARN_SOURCE_MB_STRIDE;
        const pixel *s2 = mb->p_src[2] + x8 + y8 * ZARN_SOURCE_MB_STRIDE;
        return k->mode_cost[ZARN_PART_8x8](s1, ZARN_SOURCE_MB_STRIDE, pix1, 16) +
               k->mode_cost[ZARN_PART_8x8](s2, ZARN_SOURCE_MB_STRIDE, pix2, 16);
    }

    // The vertical shift is 1 for 4:2:0 and 0 for 4:2:2, where chroma keeps the full height.
    const int shift_y = mb->i_chroma_shift_y;
    const int chroma_422 = !shift_y;
    // In a field macroblock an odd reference index means the field of opposite parity, whose 4:2:0
    // chroma rows are displaced by a quarter of a chroma sample. Vectors count eighths there,
    // hence 2 or -2.
    int offset = 0;
    if (mb->b_field_mb && shift_y && (r & 1))
        offset = (mb->i_mb_y & 1) ? 2 : -2;
    const int cw = bw >> 1, ch = bh >> shift_y;
    for (int j = 0; j < n; j++) {
        const int px = size == ZARN_PART_8x4 ? 0 : 4 * (j & 1);
        const int py = size == ZARN_PART_4x8 ? 0 : size == ZARN_PART_8x4 ? 4 * j : 4 * (j >> 1);
        const int cx = px >> 1, cy = py >> shift_y;
        const int cx8 = x8 >> 1, cy8 = y8 >> shift_y;
        // Both chroma components are interleaved in one plane, hence the factor 2 on the column
        // only. For the last 4x4 of block 3 in 4:2:0, cx8 and cy8 are 4 and cx and cy are 2, which
        // gives column 12 of row 6.
        const pixel *src = planes[4] + 2 * (cx8 + cx) + (cy8 + cy) * (intptr_t)mb->i_stride[1];
        // The vertical vector is passed in eighths of a chroma sample. A luma value of 3 quarters
        // is 3 eighths at half height (4:2:0), but 6 eighths at full height (4:2:2).
        const int mvy = chroma_422 ? 2 * sub[j].mv[1] : sub[j].mv[1] + offset;
        h->mc_kernels.chroma_predict(pix1 + cx + 16 * cy, pix2 + cx + 16 * cy, 16, (pixel *)src,
                                     mb->i_stride[1], sub[j].mv[0], mvy, cw, ch);
        // Weighting works in place. Widths of 2 and 4 select entries 0 and 1 of the function
        // table.
        if (w[1].weight_fn)
            w[1].weight_fn[cw >> 2](pix1 + cx + 16 * cy, 16, pix1 + cx + 16 * cy, 16, &w[1], ch);
        if (w[2].weight_fn)
            w[2].weight_fn[cw >> 2](pix2 + cx + 16 * cy, 16, pix2 + cx + 16 * cy, 16, &w[2], ch);
    }
    // An 8x8 luma block covers 4x4 chroma samples in 4:2:0 and 4x8 in 4:2:2.
    const int csize = chroma_422 ? ZARN_PART_4x8 : ZARN_PART_4x4;
    const int cy8 = (y8 >> shift_y) * ZARN_SOURCE_MB_STRIDE;
    return k->mode_cost[csize](mb->p_src[1] + (x8 >> 1) + cy8, ZARN_SOURCE_MB_STRIDE, pix1, 16) +
           k->mode_cost[csize](mb->p_src[2] + (x8 >> 1) + cy8, ZARN_SOURCE_MB_STRIDE, pix2, 16);
}

/* The sub-8x8 splits of 8x8 block i: n blocks of size bs, each seeded with
 * seed (the first one only). Returns the sum of their costs. */
static int p_sub8x8(zarn_encoder *h, zarn_analysis_state *a, int i, int bs, zarn_me *blocks,
                    const int16_t *seed)
{
    zarn_mb_context *mb = &h->mb;
    const int r = a->l0.me8x8[i].i_ref;
    const int n = bs == ZARN_PART_4x4 ? 4 : 2;
    // Width and height of a sub-block in 4x4 units: 1x1 for 4x4, 2x1 for 8x4 and 1x2 for 4x8.
    const int w4 = bs == ZARN_PART_4x8 ? 1 : bs == ZARN_PART_8x4 ? 2 : 1;
    const int h4 = bs == ZARN_PART_8x4 ? 1 : bs == ZARN_PART_4x8 ? 2 : 1;
    int sum = 0;
    mb->i_partition = ZARN_PART_MB_8x8;
    for (int k = 0; k < n; k++) {
        // Index of the sub-block's first 4x4 block in coding order, where each 8x8 block owns four
        // consecutive numbers. In block 1, the second 8x4 starts at 6 and the second 4x8 at 5.
        const int idx = bs == ZARN_PART_8x4 ? 4 * i + 2 * k : 4 * i + k;
        const int bx = 2 * (i & 1) + (bs == ZARN_PART_8x4 ? 0 : (k & 1));
        const int by = (i & 2) + (bs == ZARN_PART_4x8 ? 0 : bs == ZARN_PART_8x4 ? k : (k >> 1));
        zarn_me *m = &blocks[k];
        zarn_analysis_load_me(h, a, m, 0, r, 4 * bx, 4 * by, bs);
        zarn_mb_mvpred_partition(h, 0, idx, w4, m->mvp);
        int16_t mvc[1][2] = {{seed[0], seed[1]}};
        // The comparison serves as the candidate count: 1 for the first block, 0 for the others,
        // which start without the seed.
        zarn_motion_search(h, m, mvc, k == 0, NULL);
        // Each vector goes into the cache so that the next sub-block predicts from it. The cached
        // reference is not touched, as it is the one the 8x8 search left.
        cache_mv(h, bx, by, w4, h4, m->mv);
        sum += m->cost;
    }
    return sum;
}

// Starts from the 8x8 vector and must run before p8x4 and p4x8, which take the first 4x4 vector as
// their seed. The four sub-blocks share one reference, so its price is added once to the sum.
static void p4x4(zarn_encoder *h, zarn_analysis_state *a, int i)
{
    zarn_analysis_list_state *l0 = &a->l0;
    int c = p_sub8x8(h, a, i, ZARN_PART_4x4, l0->me4x4[i], l0->me8x8[i].mv);
    c += ref_cost(a, l0->me8x8[i].i_ref) + a->i_lambda * ZARN_TYPE_BITS_P_4x4;
    if (h->mb.b_chroma_me)
        c += sub8x8_chroma_cost(h, a, i, ZARN_PART_4x4);
    l0->i_cost4x4[i] = c;
}

// The second of the two splits seeded by p4x4; its total is built like that of p4x4 so that the
// two can be compared directly.
static void p8x4(zarn_encoder *h, zarn_analysis_state *a, int i)
{
    zarn_analysis_list_state *l0 = &a->l0;
    int c = p_sub8x8(h, a, i, ZARN_PART_8x4, l0->me8x4[i], l0->me4x4[i][0].mv);
    c += ref_cost(a, l0->me8x8[i].i_ref) + a->i_lambda * ZARN_TYPE_BITS_P_8x4;
    if (h->mb.b_chroma_me)
        c += sub8x8_chroma_cost(h, a, i, ZARN_PART_8x4);
    l0->i_cost8x4[i] = c;
}

static void p4x8(zarn_encoder *h, zarn_analysis_state *a, int i)
{
    zarn_analysis_list_state *l0 = &a->l0;
    int c = p_sub8x8(h, a, i, ZARN_PART_4x8, l0->me4x8[i], l0->me4x4[i][0].mv);
    c += ref_cost(a, l0->me8x8[i].i_ref) + a->i_lambda * ZARN_TYPE_BITS_P_4x8;
    if (h->mb.b_chroma_me)
        c += sub8x8_chroma_cost(h, a, i, ZARN_PART_4x8);
    l0->i_cost4x8[i] = c;
}

/* ---- 16x8 and 8x16 -------------------------------------------------------------- */

/* One half of a 16x8 (b_vertical 0) or 8x16 partition, searched on the
 * references its two 8x8 blocks chose. */
static void p_half(zarn_encoder *h, zarn_analysis_state *a, int b_vertical, int i, zarn_me *best)
{
    zarn_mb_context *mb = &h->mb;
    zarn_analysis_list_state *l0 = &a->l0;
    // The two 8x8 blocks covered by this half: for i = 1, blocks 2 and 3 in 16x8, blocks 1 and 3
    // in 8x16.
    const int b0 = b_vertical ? i : 2 * i, b1 = b_vertical ? i + 2 : 2 * i + 1;
    int refs[2] = {l0->me8x8[b0].i_ref, l0->me8x8[b1].i_ref};
    // Lower index first, so that reference 0 is searched before a duplicate that starts from its
    // vector.
    if (refs[0] > refs[1]) {
        int t = refs[0];
        refs[0] = refs[1];
        refs[1] = t;
    }
    const int n = refs[0] == refs[1] ? 1 : 2;
    const int x = b_vertical ? 8 * i : 0, y = b_vertical ? 0 : 8 * i;
    const int bs = b_vertical ? ZARN_PART_8x16 : ZARN_PART_16x8;
    zarn_me m;
    // Cleared once, outside the loop: the duplicate case relies on m.mv still holding the result
    // of the previous reference.
    memset((void *)&m, 0, sizeof(m));
    best->cost = INT_MAX;
    for (int j = 0; j < n; j++) {
        const int r = refs[j];
        int16_t mvc[3][2];
        // The 16x16 vector and those of both covered blocks on this reference. Both block slots
        // are filled even if only one block chose r, because the mixed search tries the same
        // references for all four blocks.
        copy_mv(mvc[0], l0->mvc[r][0]);
        copy_mv(mvc[1], l0->mvc[r][b0 + 1]);
        copy_mv(mvc[2], l0->mvc[r][b1 + 1]);
        zarn_analysis_load_me(h, a, &m, 0, r, x, y, bs);
        if (b_vertical) {
            cache_ref(h, 2 * i, 0, 2, 4, r);
            zarn_mb_mvpred_partition(h, 0, 4 * i, 2, m.mvp);
        } else {
            cache_ref(h, 0, 2 * i, 4, 2, r);
            zarn_mb_mvpred_partition(h, 0, 8 * i, 4, m.mvp);
        }
        // Without reference 0 in the pair there is no vector to start from, and the duplicate gets
        // a normal search.
        if (r == mb->i_blind_dup_ref && refs[0] == 0)
            zarn_me_refine_duplicate_ref(h, &m, NULL); /* from the vector of reference 0 */
        else
            zarn_motion_search(h, &m, mvc, 3, NULL);
        m.cost += m.i_ref_idx_cost;
        if (m.cost < best->cost)
            *best = m;
    }
}

// best_cost is the cost to beat, and the caller must have set the estimate of the second half for
// this direction beforehand.
static void p16x8_or_8x16(zarn_encoder *h, zarn_analysis_state *a, int b_vertical, int best_cost)
{
    zarn_mb_context *mb = &h->mb;
    zarn_analysis_list_state *l0 = &a->l0;
    zarn_me *halves = b_vertical ? l0->me8x16 : l0->me16x8;
    int *result = b_vertical ? &l0->i_cost8x16 : &l0->i_cost16x8;
    const int estimate = b_vertical ? a->i_cost_est8x16[1] : a->i_cost_est16x8[1];
    mb->i_partition = b_vertical ? ZARN_PART_MB_8x16 : ZARN_PART_MB_16x8;

    for (int i = 0; i < 2; i++) {
        p_half(h, a, b_vertical, i, &halves[i]);
        /* The first half with the estimate of the second already loses. */
        if (i == 0 && a->b_early_terminate &&
            (int64_t)halves[0].cost + estimate > (int64_t)best_cost * (4 + (a->i_rd_level > 0)) / 4) {
            *result = ZARN_COST_MAX;
            // With rate-distortion levels on, a quarter of slack is allowed: for a best cost of
            // 1000 the search stops above 1250, otherwise above 1000. The maximum cost makes the
            // caller's comparison reject the shape, whose second half has not been searched.
            return;
        }
        // The first half must be in the cache before the second is searched, as its vector
        // prediction can depend on it.
        if (b_vertical) {
            cache_ref(h, 2 * i, 0, 2, 4, halves[i].i_ref);
            cache_mv(h, 2 * i, 0, 2, 4, halves[i].mv);
        } else {
            cache_ref(h, 0, 2 * i, 4, 2, halves[i].i_ref);
            cache_mv(h, 0, 2 * i, 4, 2, halves[i].mv);
        }
    }
    *result = halves[0].cost + halves[1].cost;
}

/* ---- Choice ------------------------------------------------------------------------ */

int zarn_analysis_p_partitions(zarn_encoder *h, zarn_analysis_state *a)
{
    zarn_mb_context *mb = &h->mb;
    zarn_analysis_list_state *l0 = &a->l0;
    const uint32_t parts = h->param.analyse.inter_partitions;
    // 16x16 stands as the choice until another shape replaces it; if P8x8 is not enabled, nothing
    // else is tried. Type and partition are kept in locals because the searches overwrite
    // mb->i_partition.
    int type = ZARN_MB_P_L0, partition = ZARN_PART_MB_16x16;
    int cost = l0->me16x16.cost;

    if (parts & ZARN_ANALYSE_P8x8) {
        if (h->param.analyse.b_mixed_refs)
            p8x8_mixed_refs(h, a);
        else
            p8x8(h, a);

        // With early termination off, the 8x8 choice is taken whatever its cost, so the returned
        // cost can then exceed that of 16x16.
        if (!a->b_early_terminate || l0->i_cost8x8 < l0->me16x16.cost) {
            type = ZARN_MB_P_8x8;
            partition = ZARN_PART_MB_8x8;
            cost = l0->i_cost8x8;
            if (parts & ZARN_ANALYSE_P4x4) {
                for (int i = 0; i < 4; i++) {
                    p4x4(h, a, i);
                    // The vector prices of two 4x4 blocks serve as slack, since 8x4 and 4x8 code
                    // two vectors fewer and may win where 4x4 narrowly loses. With 900 for 8x8 and
                    // vector prices of 30 and 20, a 4x4 cost of 940 is below 950 and the other
                    // splits are tried.
                    if (!a->b_early_terminate || l0->i_cost4x4[i] < l0->me8x8[i].cost +
                                                                        l0->me4x4[i][1].mv_cost +
                                                                        l0->me4x4[i][2].mv_cost) {
                        int best = l0->i_cost4x4[i];
                        mb->i_sub_partition[i] = ZARN_SUB_L0_4x4;
                        p8x4(h, a, i);
                        if (l0->i_cost8x4[i] < best) {
                            best = l0->i_cost8x4[i];
                            mb->i_sub_partition[i] = ZARN_SUB_L0_8x4;
                        }
                        p4x8(h, a, i);
                        if (l0->i_cost4x8[i] < best) {
                            best = l0->i_cost4x8[i];
                            mb->i_sub_partition[i] = ZARN_SUB_L0_4x8;
                        }
                        // Swaps this block's share of the total: its 8x8 cost goes out and the
                        // cost of its best split comes in.
                        cost += best - l0->me8x8[i].cost;
                    }
                    // The split searches leave the vectors of the last shape tried in the cache,
                    // so the choice is stored before the next block is predicted.
                    zarn_store_p8x8_choice(h, a, i);
                }
                // The 16x8 and 8x16 test below compares the total with the splits included.
                l0->i_cost8x8 = cost;
            }
        }

        /* 16x16 and 8x8 close: the halves may do better. */
        if (!a->b_early_terminate ||
            l0->i_cost8x8 < l0->me16x16.cost + l0->me8x8[1].mv_cost + l0->me8x8[2].mv_cost) {
            const zarn_me *e = l0->me8x8;
            // Estimate of the lower half: the distortion of blocks 2 and 3, plus the average of
            // their vector and reference prices, since one vector replaces two. Prices of 10 and
            // 15 give 13, rounded up.
            a->i_cost_est16x8[1] =
                a->i_satd8x8[0][2] + a->i_satd8x8[0][3] +
                ((e[2].mv_cost + e[2].i_ref_idx_cost + e[3].mv_cost + e[3].i_ref_idx_cost + 1) >> 1);
            p16x8_or_8x16(h, a, 0, cost);
            if (l0->i_cost16x8 < cost) {
                cost = l0->i_cost16x8;
                type = ZARN_MB_P_L0;
                partition = ZARN_PART_MB_16x8;
            }
            // The same for the right half, blocks 1 and 3.
            a->i_cost_est8x16[1] =
                a->i_satd8x8[0][1] + a->i_satd8x8[0][3] +
                ((e[1].mv_cost + e[1].i_ref_idx_cost + e[3].mv_cost + e[3].i_ref_idx_cost + 1) >> 1);
            // cost already includes a winning 16x8, so 8x16 has to beat that as well.
            p16x8_or_8x16(h, a, 1, cost);
            if (l0->i_cost8x16 < cost) {
                cost = l0->i_cost8x16;
                type = ZARN_MB_P_L0;
                partition = ZARN_PART_MB_8x16;
            }
        }
    }

    mb->i_type = type;
    mb->i_partition = partition;
    return cost;
}

/* ---- Quarter-pel refinement of the choice ------------------------------------------ */

int zarn_analysis_p_refine(zarn_encoder *h, zarn_analysis_state *a, int cost)
{
    zarn_mb_context *mb = &h->mb;
    zarn_analysis_list_state *l0 = &a->l0;
    // Relies on the partition and sub-partitions set by zarn_analysis_p_partitions; only the
    // vectors of that choice are refined, and the cost is read back from them afterwards.
    switch (mb->i_partition) {
    case ZARN_PART_MB_16x16:
        zarn_me_subpel_iterate(h, &l0->me16x16);
        return l0->me16x16.cost;
    case ZARN_PART_MB_16x8:
        zarn_me_subpel_iterate(h, &l0->me16x8[0]);
        zarn_me_subpel_iterate(h, &l0->me16x8[1]);
        return l0->me16x8[0].cost + l0->me16x8[1].cost;
    case ZARN_PART_MB_8x16:
        zarn_me_subpel_iterate(h, &l0->me8x16[0]);
        zarn_me_subpel_iterate(h, &l0->me8x16[1]);
        return l0->me8x16[0].cost + l0->me8x16[1].cost;
    default: /* 8x8 */
        cost = 0;
        for (int i = 0; i < 4; i++) {
            zarn_me *m;
            int n;
            // Each shape is reduced to a first vector and a count, so one loop below refines them
            // all.
            switch (mb->i_sub_partition[i]) {
            case ZARN_SUB_L0_8x8:
                m = &l0->me8x8[i];
                n = 1;
                break;
            case ZARN_SUB_L0_8x4:
                m = l0->me8x4[i];
                n = 2;
                break;
            case ZARN_SUB_L0_4x8:
                m = l0->me4x8[i];
                n = 2;
                break;
            case ZARN_SUB_L0_4x4:
                m = l0->me4x4[i];
                n = 4;
                break;
            default:
                // An unexpected sub-partition is logged and adds nothing to the cost; the
                // remaining blocks are still refined.
                zarn_log_message(h, ZARN_LOG_ERROR, "internal error (!8x8 && !4x4)\n");
                continue;
            }
            for (int k = 0; k < n; k++) {
                zarn_me_subpel_iterate(h, &m[k]);
                cost += m[k].cost;
            }
        }
        return cost;
    }
}
