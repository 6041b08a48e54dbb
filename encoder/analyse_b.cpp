/*
 * analyse_b.cpp: the inter analysis of a B macroblock: the cost of direct
 * prediction, 16x16 on both lists with the bi-predicted pair and a fast skip
 * test, 8x8 (each block list 0, list 1, both or direct), 16x8 and 8x16
 * estimated from the 8x8 results and searched in the more promising order, and
 * the refinements of the chosen candidate.
 */
#include "encoder/analyse.h"
#include "encoder/mb_encode.h"
#include "common/rectangle.h"

/* B 16x16 / 8x16 type bits by list use of the two halves (L0, L1, BI each). */
const uint8_t zarn_b16x8_type_cost[9] = {5, 7, 7, 7, 5, 7, 9, 9, 9};

// Maps 4x4 block coordinates to a position in the neighbour cache, whose rows are 8 entries wide.
// Block (0, 0) sits at 12 and block (2, 2) at 12 + 2 + 16 = 30. x = -1 and y = -1 reach the left
// and top neighbours, at 11 and 4.
static inline int cache_index(int x, int y)
{
    return 12 + x + 8 * y;
}

// Sizes and positions are in 4x4 blocks, so an 8x8 block is 2 by 2. The partition searches call
// this before every vector prediction, because zarn_mb_mvpred_partition is not handed a reference
// and has to find the one under test in the cache.
static inline void cache_ref(zarn_encoder *h, int list, int x, int y, int w, int hh, int ref)
{
    zarn_mb_fill_ref(&h->mb.cache.ref[list][cache_index(x, y)], w, hh, ref);
}

// Same geometry as cache_ref. Both components are packed into one value, so that the fill writes
// whole vectors.
static inline void cache_mv(zarn_encoder *h, int list, int x, int y, int w, int hh, const int16_t mv[2])
{
    zarn_mb_fill_mv(&h->mb.cache.mv[list][cache_index(x, y)], w, hh, zarn_rect_pack_mv(mv[0], mv[1]));
}

static inline void copy_mv(int16_t dst[2], const int16_t src[2])
{
    dst[0] = src[0];
    dst[1] = src[1];
}

static inline zarn_analysis_list_state *list_state(zarn_analysis_state *a, int l)
{
    return l ? &a->l1 : &a->l0;
}

// The weight depends on the pair of references, not on the vectors. It has to be looked up again
// whenever either reference changes, but stays valid while only vectors are refined.
static inline int bipred_weight(const zarn_encoder *h, int r0, int r1)
{
    return h->mb.implicit_weight[r0][r1];
}

/* ---- Bi-prediction of a block ---------------------------------------------------- */

/* The average of the two lists' predictions of m0's block into dst (stride 16). */
static void bi_predict(zarn_encoder *h, const zarn_me *m0, const zarn_me *m1, pixel *dst, int weight)
{
    // The block size comes from m0 alone, so both records must describe the same block with the
    // same size.
    const int bs = m0->i_block_size;
    const int bw = zarn_block_width[bs], bh = zarn_block_height[bs];
    alignas(32) pixel buf0[16 * 16], buf1[16 * 16];
    intptr_t s0 = 16, s1 = 16;
    // Read the prediction through the returned pointer and the updated stride, not through buf0:
    // the kernel takes the stride by address so that it can change it. Explicit weighting is
    // switched off for both lists, since the pair's weight is applied once, in the average below.
    pixel *p0 = h->mc_kernels.luma_reference(buf0, &s0, (pixel **)m0->p_ref_planes, m0->i_stride[0],
                                             m0->mv[0], m0->mv[1], bw, bh, &zarn_weight_none[0]);
    pixel *p1 = h->mc_kernels.luma_reference(buf1, &s1, (pixel **)m1->p_ref_planes, m1->i_stride[0],
                                             m1->mv[0], m1->mv[1], bw, bh, &zarn_weight_none[0]);
    h->mc_kernels.avg[bs](dst, 16, p0, s0, p1, s1, weight);
}

/* Vertical chroma offset of an opposite-parity field reference. */
static inline int chroma_field_offset(const zarn_encoder *h, int ref)
{
    // Fields of opposite parity are sampled at different heights, which shows up in vertically
    // subsampled chroma. The shift is 2 units of the chroma vector, positive for the odd
    // macroblock row of a pair and negative for the even one. Same-parity references (even index),
    // frame macroblocks and full-height chroma get 0.
    const zarn_mb_context *mb = &h->mb;
    if (mb->b_field_mb && mb->i_chroma_shift_y && (ref & 1))
        return (mb->i_mb_y & 1) ? 2 : -2;
    return 0;
}

/* Chroma cost of the bi-prediction of m0's block at the records' vectors. */
static int bi_chroma_cost(zarn_encoder *h, const zarn_me *m0, const zarn_me *m1, int weight)
{
    const zarn_mb_context *mb = &h->mb;
    const zarn_pixel_kernels *k = &h->pixel_kernels;
    const int bs = m0->i_block_size;
    const int bw = zarn_block_width[bs], bh = zarn_block_height[bs];
    const zarn_me *m[2] = {m0, m1};
    alignas(32) pixel pix[2][16 * 16];
    int cost = 0;

    if (zarn_chroma_format(h) == ZARN_CHROMA_444) {
        // In 4:4:4 each chroma plane is predicted with the luma interpolation at the luma vector.
        // Its four reference planes start at index 4 * p, so 4 for the first chroma plane and 8
        // for the second.
        for (int p = 1; p <= 2; p++) {
            alignas(32) pixel buf[2][16 * 16];
            intptr_t s[2] = {16, 16};
            pixel *q[2];
            for (int l = 0; l < 2; l++)
                q[l] = h->mc_kernels.luma_reference(buf[l], &s[l], (pixel **)&m[l]->p_ref_planes[4 * p],
                                                    m[l]->i_stride[p], m[l]->mv[0], m[l]->mv[1], bw, bh,
                                                    &zarn_weight_none[0]);
            h->mc_kernels.avg[bs](pix[0], 16, q[0], s[0], q[1], s[1], weight);
            cost += k->mode_cost[bs](m0->p_source[p], ZARN_SOURCE_MB_STRIDE, pix[0], 16);
        }
        return cost;
    }

    const int shift_y = mb->i_chroma_shift_y;
    const int cw = bw >> 1, ch = bh >> shift_y;
    const int csize = h->chroma_partition_size[bs];
    alignas(32) pixel u[2][16 * 16], v[2][16 * 16];
    // The vertical vector is brought to eighths of a chroma row. With halved chroma height (shift
    // 1) a luma value of 5 stays 5, with full height (shift 0) it becomes 10. One call fills both
    // chroma components, because they share the single reference plane 4.
    for (int l = 0; l < 2; l++)
        h->mc_kernels.chroma_predict(u[l], v[l], 16, m[l]->p_ref_planes[4], m[l]->i_stride[1], m[l]->mv[0],
                                     (2 * (m[l]->mv[1] + chroma_field_offset(h, m[l]->i_ref))) >> shift_y, cw,
                                     ch);
    h->mc_kernels.avg[csize](pix[0], 16, u[0], 16, u[1], 16, weight);
    h->mc_kernels.avg[csize](pix[1], 16, v[0], 16, v[1], 16, weight);
    // Both components are measured at the chroma size that corresponds to the luma block. The sum
    // is distortion only, so the callers add vector, reference and type costs themselves.
    return k->mode_cost[csize](m0->p_source[1], ZARN_SOURCE_MB_STRIDE, pix[0], 16) +
           k->mode_cost[csize](m0->p_source[2], ZARN_SOURCE_MB_STRIDE, pix[1], 16);
}

/* ---- Direct ------------------------------------------------------------------------ */

void zarn_analysis_b_direct(zarn_encoder *h, zarn_analysis_state *a)
{
    zarn_mb_context *mb = &h->mb;
    const zarn_pixel_kernels *k = &h->pixel_kernels;
    const int lambda = a->i_lambda;
    const int chroma_444 = zarn_chroma_format(h) == ZARN_CHROMA_444;
    const int sx = chroma_444 ? 0 : mb->i_chroma_shift_x, sy = chroma_444 ? 0 : mb->i_chroma_shift_y;
    // The type bits are charged once for the whole macroblock, while each 8x8 entry below carries
    // its own. With lambda 4 and block distortions 100, 120, 90 and 110, the 16x16 cost is 4 + 420
    // = 424 and the 8x8 costs are 104, 124, 94 and 114.
    a->i_cost16x16direct = lambda * ZARN_TYPE_BITS_B_DIRECT;

    /* The direct prediction is in the reconstruction block (made by the skip
     * detection). */
    if (h->param.analyse.inter_partitions & ZARN_ANALYSE_B8x8) {
        const int csize = h->chroma_partition_size[ZARN_PART_8x8];
        for (int i = 0; i < 4; i++) {
            const int x = 8 * (i & 1), y = 8 * (i >> 1);
            int c = k->mode_cost[ZARN_PART_8x8](mb->p_src[0] + x + y * ZARN_SOURCE_MB_STRIDE,
                                                ZARN_SOURCE_MB_STRIDE,
                                                mb->p_rec[0] + x + y * ZARN_RECON_STRIDE, ZARN_RECON_STRIDE);
            if (mb->b_chroma_me) {
                // The offset of the quadrant shrinks with the chroma format. The last quadrant
                // starts at (4, 4) in 4:2:0, at (4, 8) in 4:2:2 and at (8, 8) in 4:4:4.
                const int cx = x >> sx, cy = y >> sy;
                for (int p = 1; p <= 2; p++)
                    c += k->mode_cost[csize](mb->p_src[p] + cx + cy * ZARN_SOURCE_MB_STRIDE,
                                             ZARN_SOURCE_MB_STRIDE,
                                             mb->p_rec[p] + cx + cy * ZARN_RECON_STRIDE, ZARN_RECON_STRIDE);
            }
            a->i_cost16x16direct += c;
            a->i_cost8x8direct[i] = c + lambda * ZARN_TYPE_BITS_B8_DIRECT;
        }
    } else {
        // Without 8x8 partitions one 16x16 measurement is enough. i_cost8x8direct is not written
        // on this path, which holds because its reader, b8x8_choose, runs only when the same
        // partition flag is set.
        a->i_cost16x16direct += k->mode_cost[ZARN_PART_16x16](mb->p_src[0], ZARN_SOURCE_MB_STRIDE,
                                                              mb->p_rec[0], ZARN_RECON_STRIDE);
        if (mb->b_chroma_me) {
            const int csize = h->chroma_partition_size[ZARN_PART_16x16];
            for (int p = 1; p <= 2; p++)
                a->i_cost16x16direct +=
                    k->mode_cost[csize](mb->p_src[p], ZARN_SOURCE_MB_STRIDE, mb->p_rec[p], ZARN_RECON_STRIDE);
        }
    }
}

/* ---- 16x16 ------------------------------------------------------------------------- */

/* Searches reference r of list l; returns 1 when the fast skip test decided
 * the macroblock. */
static int b16x16_search(zarn_encoder *h, zarn_analysis_state *a, int l, int r, int *p_thresh, int *try_skip)
{
    zarn_mb_context *mb = &h->mb;
    zarn_analysis_list_state *ls = list_state(a, l);
    zarn_me m;
    // The record is built locally and copied to me16x16 only when it wins, so a losing reference
    // leaves the best result of the list untouched.
    memset((void *)&m, 0, sizeof(m));
    zarn_analysis_load_me(h, a, &m, l, r, 0, 0, ZARN_PART_16x16);
    zarn_mb_mvpred_16x16(h, l, r, m.mvp);
    int16_t mvc[16][2];
    int count = 0;
    zarn_mb_mvpred_candidates(h, l, r, mvc, &count);
    zarn_motion_search(h, &m, mvc, count, p_thresh);
    // The search result does not include the price of the reference index. It has to be added
    // before the comparison, or a distant reference would win without paying for its longer index.
    m.cost += m.i_ref_idx_cost;
    if (m.cost < ls->me16x16.cost)
        ls->me16x16 = m;
    // Stored for every reference, not just the winning one: the mixed-reference 8x8 search and the
    // 16x8 and 8x16 searches start from the 16x16 vector of whichever reference they try.
    copy_mv(ls->mvc[r][0], m.mv);
    if (mb->mv_by_ref[l][r])
        copy_mv(mb->mv_by_ref[l][r][mb->i_mb_xy], m.mv);

    // Only reference 0 of a list takes part in the skip test. At that point me16x16 still holds
    // the result of this very search, because its cost started at INT_MAX.
    if (r == 0 && *try_skip) {
        const int16_t *d = mb->cache.direct_mv[l][0];
        // The found vector may differ from the direct one by one quarter sample in total. Against
        // direct (3, -1), a result of (3, -2) passes with a sum of 1, while (4, -2) gives 2 and
        // ends the skip attempt for both lists.
        if (abs(ls->me16x16.mv[0] - d[0]) + abs(ls->me16x16.mv[1] - d[1]) > 1) {
            *try_skip = 0;
        } else if (l == 0) {
            /* Both lists found the direct vectors and the skip probe passed. */
            mb->i_type = ZARN_MB_B_SKIP;
            zarn_analysis_store_choice(h, a);
            return 1;
        }
    }
    return 0;
}

// Needs at least one reference in each list, since the bi-predicted pair is built from both
// winners. When the skip test succeeds, the function returns early with mb->i_type at skip and the
// choice stored. The bi cost is not computed then and the type bits are not added, so the caller
// has to look at the type before using the costs.
void zarn_analysis_b16x16(zarn_encoder *h, zarn_analysis_state *a)
{
    zarn_mb_context *mb = &h->mb;
    const zarn_pixel_kernels *k = &h->pixel_kernels;
    const int lambda = a->i_lambda;
    // One threshold per list is passed by address to all searches of that list, so what one
    // reference leaves there reaches the next. With a single reference there is nothing to carry
    // over, and NULL is passed instead.
    int thresh[2] = {INT_MAX, INT_MAX};
    int *p_thresh[2];
    for (int l = 0; l < 2; l++)
        p_thresh[l] = a->b_early_terminate && mb->i_ref_count[l] >= 2 ? &thresh[l] : NULL;
    int try_skip = a->b_try_skip;
    a->l0.me16x16.cost = a->l1.me16x16.cost = INT_MAX;

    /* List 1 reference 0, then list 0 (where the skip may end it all), and only
     * then the rest of list 1. */
    int r1 = 0;
    // While a skip is still possible, the loop stops after reference 0 so that list 0 can settle
    // the matter before more searches are spent. If list 1 has already missed the direct vector,
    // try_skip is 0 and the loop runs to the end of the list.
    for (; r1 < mb->i_ref_count[1]; r1++) {
        if (r1 == 1 && try_skip)
            break;
        if (b16x16_search(h, a, 1, r1, p_thresh[1], &try_skip))
            return;
    }
    for (int r = 0; r < mb->i_ref_count[0]; r++)
        if (b16x16_search(h, a, 0, r, p_thresh[0], &try_skip))
            return;
    // Continues where the first loop stopped and does nothing if that one finished. The index is
    // at least 1 here, so the skip test cannot fire and the result can be ignored.
    for (; r1 < mb->i_ref_count[1]; r1++)
        b16x16_search(h, a, 1, r1, p_thresh[1], &try_skip);

    /* The bi-predicted pair from the two single-list results. */
    zarn_analysis_list_state *l0 = &a->l0, *l1 = &a->l1;
    // Copies, so that zeroing or refining the pair leaves the single-list candidates alone. They
    // are taken before the type bits are added to me16x16.cost below, which means that
    // bi16x16.cost never contains those bits.
    l0->bi16x16 = l0->me16x16;
    l1->bi16x16 = l1->me16x16;
    // The pair's cost is assembled from its parts: the joint distortion, both reference costs and
    // both vector costs. The cost fields of the two records cannot be summed, as each contains the
    // distortion of its own single prediction.
    const int rc = a->p_ref_idx_cost[0][l0->bi16x16.i_ref] + a->p_ref_idx_cost[1][l1->bi16x16.i_ref];
    const int weight = bipred_weight(h, l0->bi16x16.i_ref, l1->bi16x16.i_ref);
    alignas(32) pixel pix[16 * 16];
    bi_predict(h, &l0->bi16x16, &l1->bi16x16, pix, weight);
    a->i_cost16x16bi = k->mode_cost[ZARN_PART_16x16](mb->p_src[0], ZARN_SOURCE_MB_STRIDE, pix, 16) + rc +
                       l0->bi16x16.mv_cost + l1->bi16x16.mv_cost;
    if (mb->b_chroma_me)
        a->i_cost16x16bi += bi_chroma_cost(h, &l0->bi16x16, &l1->bi16x16, weight);

    /* The plain average of the co-located blocks may beat the searched pair. */
    if (l0->bi16x16.mv[0] | l0->bi16x16.mv[1] | l1->bi16x16.mv[0] | l1->bi16x16.mv[1]) {
        const zarn_me *b0 = &l0->bi16x16, *b1 = &l1->bi16x16;
        // Price of coding a zero vector: the difference is 0 minus the predictor. With predictor
        // (6, -3) this reads entries -6 and 3. p_mv_cost points to the middle of its table, so
        // negative indices are valid.
        const int c0 = b0->p_mv_cost[-b0->mvp[0]] + b0->p_mv_cost[-b0->mvp[1]];
        const int c1 = b1->p_mv_cost[-b1->mvp[0]] + b1->p_mv_cost[-b1->mvp[1]];
        // Zero vectors need no interpolation. The full-sample planes are averaged where they lie,
        // with the pointers already placed at the macroblock.
        h->mc_kernels.avg[ZARN_PART_16x16](pix, 16, b0->p_ref_planes[0], b0->i_stride[0], b1->p_ref_planes[0],
                                           b1->i_stride[0], weight);
        int cost00 =
            k->mode_cost[ZARN_PART_16x16](mb->p_src[0], ZARN_SOURCE_MB_STRIDE, pix, 16) + rc + c0 + c1;
        // Chroma distortion can only add to the cost, so it is measured only while luma and vector
        // costs alone are still below the searched pair.
        if (mb->b_chroma_me && cost00 < a->i_cost16x16bi) {
            if (zarn_chroma_format(h) == ZARN_CHROMA_444) {
                for (int p = 1; p <= 2; p++) {
                    h->mc_kernels.avg[ZARN_PART_16x16](pix, 16, b0->p_ref_planes[4 * p], b0->i_stride[p],
                                                       b1->p_ref_planes[4 * p], b1->i_stride[p], weight);
                    cost00 += k->mode_cost[ZARN_PART_16x16](mb->p_src[p], ZARN_SOURCE_MB_STRIDE, pix, 16);
                }
            } else {
                const int ch = 16 >> mb->i_chroma_shift_y;
                const int csize = h->chroma_partition_size[ZARN_PART_16x16];
                alignas(32) pixel split[2][16 * 16];
                const zarn_me *b[2] = {b0, b1};
                // Both chroma components share one buffer of stride 16, the first in columns 0 to
                // 7 and the second in columns 8 to 15. This is why the averages and measurements
                // below use an offset of 8.
                for (int l = 0; l < 2; l++) {
                    const int off = chroma_field_offset(h, b[l]->i_ref);
                    // Even a zero vector needs interpolation when the reference field has the
                    // opposite parity. The offset goes in unscaled: it is nonzero only with halved
                    // chroma height, where the scaling in bi_chroma_cost would leave it unchanged
                    // as well.
                    if (off)
                        h->mc_kernels.chroma_predict(split[l], split[l] + 8, 16, b[l]->p_ref_planes[4],
                                                     b[l]->i_stride[1], 0, off, 8, ch);
                    else
                        h->mc_kernels.chroma_load_split_source(split[l], b[l]->p_ref_planes[4],
                                                               b[l]->i_stride[1], ch);
                }
                h->mc_kernels.avg[csize](pix, 16, split[0], 16, split[1], 16, weight);
                h->mc_kernels.avg[csize](pix + 8, 16, split[0] + 8, 16, split[1] + 8, 16, weight);
                cost00 += k->mode_cost[csize](mb->p_src[1], ZARN_SOURCE_MB_STRIDE, pix, 16) +
                          k->mode_cost[csize](mb->p_src[2], ZARN_SOURCE_MB_STRIDE, pix + 8, 16);
            }
        }
        // The vectors and their costs have to change together. Later steps read mv_cost from the
        // records, and a stale value would belong to the vectors that were just dropped.
        if (cost00 < a->i_cost16x16bi) {
            l0->bi16x16.mv[0] = l0->bi16x16.mv[1] = 0;
            l1->bi16x16.mv[0] = l1->bi16x16.mv[1] = 0;
            l0->bi16x16.mv_cost = c0;
            l1->bi16x16.mv_cost = c1;
            a->i_cost16x16bi = cost00;
        }
    }

    // Added after the contest between the two pairs, as the bits are the same for both. From here
    // on the candidates of different types can be compared with each other. b_refine takes the
    // single-list bits off again before it refines.
    a->i_cost16x16bi += lambda * ZARN_TYPE_BITS_B_BI_16x16;
    l0->me16x16.cost += lambda * ZARN_TYPE_BITS_B_L0_16x16;
    l1->me16x16.cost += lambda * ZARN_TYPE_BITS_B_L0_16x16;
}

/* ---- 8x8 -------------------------------------------------------------------------- */

/* The list-use choice of 8x8 block i once both lists are searched. */
static void b8x8_choose(zarn_encoder *h, zarn_analysis_state *a, int i, int bi)
{
    zarn_mb_context *mb = &h->mb;
    const int lambda = a->i_lambda;
    // The type bits stay in the records afterwards, and b_refine relies on that when it removes
    // them. The bi and direct costs arrive with their bits included. With lambda 4, list costs of
    // 200 and 205 become 212 and 217; a bi cost of 212 does not displace list 0, but a direct cost
    // of 211 does.
    a->l0.me8x8[i].cost += lambda * ZARN_TYPE_BITS_B8_L0;
    a->l1.me8x8[i].cost += lambda * ZARN_TYPE_BITS_B8_L0;
    int sub = ZARN_SUB_L0_8x8, cost = a->l0.me8x8[i].cost;
    if (a->l1.me8x8[i].cost < cost) {
        sub = ZARN_SUB_L1_8x8;
        cost = a->l1.me8x8[i].cost;
    }
    if (bi < cost) {
        sub = ZARN_SUB_BI_8x8;
        cost = bi;
    }
    if (a->i_cost8x8direct[i] < cost) {
        sub = ZARN_SUB_DIRECT_8x8;
        cost = a->i_cost8x8direct[i];
    }
    // The choice has to be in place before zarn_store_b8x8_choice runs, since that call gets only
    // the block number.
    mb->i_sub_partition[i] = (uint8_t)sub;
    a->i_cost8x8bi += cost;
    /* Later blocks predict their vectors from this one. */
    zarn_store_b8x8_choice(h, a, i, 0);
}

/* Distortion and total of the bi-prediction of 8x8 block i. */
static int b8x8_bi(zarn_encoder *h, zarn_analysis_state *a, int i)
{
    zarn_mb_context *mb = &h->mb;
    const zarn_me *m0 = &a->l0.me8x8[i], *m1 = &a->l1.me8x8[i];
    const int weight = bipred_weight(h, m0->i_ref, m1->i_ref);
    const int x = 8 * (i & 1), y = 8 * (i >> 1);
    alignas(32) pixel pix[16 * 16];
    bi_predict(h, m0, m1, pix, weight);
    // Kept without vector, reference and type costs, because half_estimate adds its own averaged
    // vector costs. Chroma is added to it further down, which keeps it comparable with the
    // single-list distortions.
    a->i_satd8x8[2][i] = h->pixel_kernels.mode_cost[ZARN_PART_8x8](
        mb->p_src[0] + x + y * ZARN_SOURCE_MB_STRIDE, ZARN_SOURCE_MB_STRIDE, pix, 16);
    int bi = a->i_satd8x8[2][i] + m0->mv_cost + m1->mv_cost + m0->i_ref_idx_cost + m1->i_ref_idx_cost +
             a->i_lambda * ZARN_TYPE_BITS_B8_BI;
    if (mb->b_chroma_me) {
        const int c = bi_chroma_cost(h, m0, m1, weight);
        bi += c;
        a->i_satd8x8[2][i] += c;
    }
    return bi;
}

static void b8x8_mixed_refs(zarn_encoder *h, zarn_analysis_state *a)
{
    zarn_mb_context *mb = &h->mb;
    int maxref[2] = {mb->i_ref_count[0] - 1, mb->i_ref_count[1] - 1};
    /* Cache positions: top-left, top (columns 0 and 2), top-right, left (rows 0 and 2). */
    static const uint8_t positions[6] = {3, 4, 6, 8, 11, 27};
    // Shortens the reference search when 16x16 settled on reference 0 and both the top and left
    // neighbours pass the type test. Only references up to the highest one found around the
    // macroblock are then tried. Neighbour values 0, 1, -1, 0, 0 and 2 give a limit of 2; negative
    // entries have no effect, as the maximum starts at 0.
    for (int l = 0; l < 2; l++)
        if (maxref[l] > 0 && list_state(a, l)->me16x16.i_ref == 0 && mb->i_type_top > 0 &&
            mb->i_type_left[0] > 0) {
            maxref[l] = 0;
            for (int i = 0; i < 6; i++)
                maxref[l] = ZARN_MAX(maxref[l], mb->cache.ref[l][positions[i]]);
        }

    // Set for the duration of the trial. zarn_analysis_b_partitions writes the final partition
    // once all candidates have been compared.
    mb->i_partition = ZARN_PART_MB_8x8;
    a->i_cost8x8bi = 0;
    for (int i = 0; i < 4; i++) {
        const int x = 8 * (i & 1), y = 8 * (i >> 1);
        for (int l = 0; l < 2; l++) {
            zarn_analysis_list_state *ls = list_state(a, l);
            zarn_me m;
            memset((void *)&m, 0, sizeof(m));
            ls->me8x8[i].cost = INT_MAX;
            for (int r = 0; r <= maxref[l]; r++) {
                zarn_analysis_load_me(h, a, &m, l, r, x, y, ZARN_PART_8x8);
                // Has to come before the prediction in the next line, which depends on the
                // reference the block is assumed to use.
                cache_ref(h, l, 2 * (i & 1), i & 2, 2, 2, r);
                zarn_mb_mvpred_partition(h, l, 4 * i, 2, m.mvp);
                // Candidates are the 16x16 vector on this reference and the results of the earlier
                // 8x8 blocks on it. Block 0 therefore passes one candidate and block 3 four.
                zarn_motion_search(h, &m, ls->mvc[r], i + 1, NULL);
                m.cost += m.i_ref_idx_cost;
                if (m.cost < ls->me8x8[i].cost) {
                    ls->me8x8[i] = m;
                    // Taking the vector and reference costs off leaves the bare distortion, as
                    // needed by half_estimate. It is updated only together with the winning
                    // record, so both describe the same reference.
                    a->i_satd8x8[l][i] = m.cost - m.mv_cost - m.i_ref_idx_cost;
                }
                copy_mv(ls->mvc[r][i + 1], m.mv);
            }
        }
        // The bi cost needs the final records of both lists, and the choice must be stored before
        // the next block starts, because that block's predictors use it.
        b8x8_choose(h, a, i, b8x8_bi(h, a, i));
    }
    a->i_cost8x8bi += a->i_lambda * ZARN_TYPE_BITS_B_8x8;
}

// The variant without mixed references: all four blocks use the reference that won at 16x16,
// separately for each list. Each half of a later 16x8 or 8x16 trial then finds equal references
// and searches just one per list.
static void b8x8(zarn_encoder *h, zarn_analysis_state *a)
{
    zarn_mb_context *mb = &h->mb;
    mb->i_partition = ZARN_PART_MB_8x8;
    a->i_cost8x8bi = 0;
    for (int i = 0; i < 4; i++) {
        const int x = 8 * (i & 1), y = 8 * (i >> 1);
        for (int l = 0; l < 2; l++) {
            zarn_analysis_list_state *ls = list_state(a, l);
            const int r = ls->me16x16.i_ref;
            zarn_me *m = &ls->me8x8[i];
            zarn_analysis_load_me(h, a, m, l, r, x, y, ZARN_PART_8x8);
            cache_ref(h, l, 2 * (i & 1), i & 2, 2, 2, r);
            zarn_mb_mvpred_partition(h, l, 4 * i, 2, m->mvp);
            int16_t mvc[1][2];
            copy_mv(mvc[0], ls->me16x16.mv);
            zarn_motion_search(h, m, mvc, 1, NULL);
            // Taken before the reference cost is added, so only the vector cost has to come off to
            // leave the distortion.
            a->i_satd8x8[l][i] = m->cost - m->mv_cost;
            m->cost += m->i_ref_idx_cost;
            cache_mv(h, l, 2 * (i & 1), i & 2, 2, 2, m->mv);
            copy_mv(ls->mvc[r][i + 1], m->mv);
        }
        b8x8_choose(h, a, i, b8x8_bi(h, a, i));
    }
    a->i_cost8x8bi += a->i_lambda * ZARN_TYPE_BITS_B_8x8;
}

/* ---- 16x8 and 8x16 ------------------------------------------------------------- */

/* The estimate of half i (blocks b0, b1) from the 8x8 results; *use receives
 * its list use. */
static int half_estimate(const zarn_analysis_state *a, int b0, int b1, int *use)
{
    // Needs all four 8x8 blocks to be finished on both lists, including the bi distortions. It
    // does no search of its own.
    const zarn_me *e0 = a->l0.me8x8, *e1 = a->l1.me8x8;
    const int s0 = a->i_satd8x8[0][b0] + a->i_satd8x8[0][b1];
    const int s1 = a->i_satd8x8[1][b0] + a->i_satd8x8[1][b1];
    const int s2 = a->i_satd8x8[2][b0] + a->i_satd8x8[2][b1];
    // A half codes one vector and one reference where two 8x8 blocks code two, so the sum is
    // halved with rounding. Block costs of 10 and 15 give (25 + 1) >> 1 = 13.
    const int avg0 =
        (e0[b0].mv_cost + e0[b0].i_ref_idx_cost + e0[b1].mv_cost + e0[b1].i_ref_idx_cost + 1) >> 1;
    const int avg1 =
        (e1[b0].mv_cost + e1[b0].i_ref_idx_cost + e1[b1].mv_cost + e1[b1].i_ref_idx_cost + 1) >> 1;
    int est = s0 + avg0;
    *use = ZARN_SUB_L0_8x8;
    if (s1 + avg1 < est) {
        est = s1 + avg1;
        *use = ZARN_SUB_L1_8x8;
    }
    // Bi-prediction pays the averaged costs of both lists. With distortions 200, 190 and 170 and
    // averages 13 and 30, the estimates are 213, 220 and 213, and list 0 is kept. Type bits are
    // not included; the caller adds them once both halves are known.
    if (s2 + avg0 + avg1 < est) {
        est = s2 + avg0 + avg1;
        *use = ZARN_SUB_BI_8x8;
    }
    return est;
}

/* 16x8 (b_vertical 0) or 8x16 on the references of the 8x8 blocks each half
 * covers; abandoned after the first half when that already loses. */
static void b16x8_or_8x16(zarn_encoder *h, zarn_analysis_state *a, int b_vertical, int best)
{
    zarn_mb_context *mb = &h->mb;
    const int lambda = a->i_lambda;
    const int bs = b_vertical ? ZARN_PART_8x16 : ZARN_PART_16x8;
    int *total = b_vertical ? &a->i_cost8x16bi : &a->i_cost16x8bi;
    int *uses = b_vertical ? a->i_mb_partition8x16 : a->i_mb_partition16x8;
    // The forecast for the second half, which already contains the type bits of the estimated
    // combination. It must have been filled in before this function is called.
    const int estimate = b_vertical ? a->i_cost_est8x16[1] : a->i_cost_est16x8[1];
    mb->i_partition = b_vertical ? ZARN_PART_MB_8x16 : ZARN_PART_MB_16x8;
    *total = 0;

    for (int i = 0; i < 2; i++) {
        // The 8x8 blocks under each half: 16x8 pairs blocks 0 and 1, then 2 and 3, while 8x16
        // pairs 0 and 2, then 1 and 3.
        const int b0 = b_vertical ? i : 2 * i, b1 = b_vertical ? i + 2 : 2 * i + 1;
        const int x = b_vertical ? 8 * i : 0, y = b_vertical ? 0 : 8 * i;
        zarn_me *half[2];
        for (int l = 0; l < 2; l++) {
            zarn_analysis_list_state *ls = list_state(a, l);
            zarn_me *best_m = b_vertical ? &ls->me8x16[i] : &ls->me16x8[i];
            half[l] = best_m;
            int refs[2] = {ls->me8x8[b0].i_ref, ls->me8x8[b1].i_ref};
            // Puts the lower reference first, so that it wins when both cost the same. Equal
            // references are searched once.
            if (refs[0] > refs[1]) {
                int t = refs[0];
                refs[0] = refs[1];
                refs[1] = t;
            }
            const int n = refs[0] == refs[1] ? 1 : 2;
            zarn_me m;
            memset((void *)&m, 0, sizeof(m));
            best_m->cost = INT_MAX;
            for (int j = 0; j < n; j++) {
                const int r = refs[j];
                // Three starting points on this reference: the 16x16 vector and those of the two
                // covered 8x8 blocks. The 8x8 step has filled all three for any reference that can
                // occur here, because both blocks searched the same set of references.
                int16_t mvc[3][2];
                copy_mv(mvc[0], ls->mvc[r][0]);
                copy_mv(mvc[1], ls->mvc[r][b0 + 1]);
                copy_mv(mvc[2], ls->mvc[r][b1 + 1]);
                zarn_analysis_load_me(h, a, &m, l, r, x, y, bs);
                if (b_vertical) {
                    cache_ref(h, l, 2 * i, 0, 2, 4, r);
                    zarn_mb_mvpred_partition(h, l, 4 * i, 2, m.mvp);
                } else {
                    cache_ref(h, l, 0, 2 * i, 4, 2, r);
                    // The block index counts 4x4 blocks in coding order, so the lower half starts
                    // at 8 with a width of 4, and the right half of 8x16 at 4 with a width of 2.
                    zarn_mb_mvpred_partition(h, l, 8 * i, 4, m.mvp);
                }
                zarn_motion_search(h, &m, mvc, 3, NULL);
                m.cost += m.i_ref_idx_cost;
                if (m.cost < best_m->cost)
                    *best_m = m;
            }
        }

        const int weight = bipred_weight(h, half[0]->i_ref, half[1]->i_ref);
        alignas(32) pixel pix[16 * 16];
        bi_predict(h, half[0], half[1], pix, weight);
        int bi = h->pixel_kernels.mode_cost[bs](mb->p_src[0] + x + y * ZARN_SOURCE_MB_STRIDE,
                                                ZARN_SOURCE_MB_STRIDE, pix, 16) +
                 half[0]->mv_cost + half[1]->mv_cost + half[0]->i_ref_idx_cost + half[1]->i_ref_idx_cost;
        if (mb->b_chroma_me)
            bi += bi_chroma_cost(h, half[0], half[1], weight);

        int use = ZARN_SUB_L0_8x8, cost = half[0]->cost;
        if (half[1]->cost < cost) {
            use = ZARN_SUB_L1_8x8;
            cost = half[1]->cost;
        }
        // Bi-prediction must win by more than one lambda, but the margin is not kept in the cost.
        // With lambda 4 and a single-list cost of 200, a bi cost of 196 loses and 195 wins and is
        // stored as 195. The real type bits follow at the end from the table.
        if (bi + lambda < cost) {
            use = ZARN_SUB_BI_8x8;
            cost = bi;
        }
        uses[i] = use;
        *total += cost;

        // Compares the real cost of the first half plus the forecast of the second with the best
        // so far. The limit is widened by a sixteenth for RD decisions and by another for psy: a
        // best of 800 with both allows 800 * 18 / 16 = 900. The products are 64 bits wide because
        // the costs may be large. ZARN_COST_MAX keeps the caller from choosing the abandoned
        // shape, whose macroblock type is not set.
        if (i == 0 && a->b_early_terminate &&
            (int64_t)cost + estimate >
                (int64_t)best * (16 + (a->i_rd_level > 0) + (mb->i_psy_rd != 0)) / 16) {
            *total = ZARN_COST_MAX;
            return;
        }
        // The first half has to be in the cache before the second is searched, as the second
        // half's predictor may come from it.
        if (b_vertical)
            zarn_store_b8x16_choice(h, a, i, 0);
        else
            zarn_store_b16x8_choice(h, a, i, 0);
    }

    // The shift must turn the list uses L0, L1 and BI into 0, 1 and 2. The result indexes the bit
    // table and is also added to the first macroblock type, so those types have to follow in the
    // same order. L1 above BI gives 1 * 3 + 2 = 5, which costs 7 bits.
    const int t = (uses[0] >> 2) * 3 + (uses[1] >> 2);
    if (b_vertical)
        a->i_mb_type8x16 = ZARN_MB_B_L0_L0 + t;
    else
        a->i_mb_type16x8 = ZARN_MB_B_L0_L0 + t;
    *total += lambda * zarn_b16x8_type_cost[t];
}

/* ---- Choice and refinement ------------------------------------------------------- */

/* Quarter-pel refinement of the chosen candidate (RD level 0). */
static void b_refine(zarn_encoder *h, zarn_analysis_state *a, int *cost)
{
    zarn_mb_context *mb = &h->mb;
    // Single-list 16x16 and single-list 8x8 blocks both carry 3 type bits, so one value serves
    // both cases. It is removed before refinement so that the records hold only distortion, vector
    // and reference costs, as they did after the search.
    const int bits = a->i_lambda * ZARN_TYPE_BITS_B_L0_16x16;
    switch (mb->i_partition) {
    case ZARN_PART_MB_16x16:
        a->l0.me16x16.cost -= bits;
        a->l1.me16x16.cost -= bits;
        if (mb->i_type == ZARN_MB_B_L0_L0) {
            zarn_me_subpel_iterate(h, &a->l0.me16x16);
            *cost = a->l0.me16x16.cost + bits;
        } else if (mb->i_type == ZARN_MB_B_L1_L1) {
            zarn_me_subpel_iterate(h, &a->l1.me16x16);
            *cost = a->l1.me16x16.cost + bits;
        } else if (mb->i_type == ZARN_MB_B_BI_BI) {
            // The pair's records never received type bits, so nothing is removed here. Each list
            // is refined separately, and *cost keeps the estimate from before the refinement.
            zarn_me_subpel_iterate(h, &a->l0.bi16x16);
            zarn_me_subpel_iterate(h, &a->l1.bi16x16);
        }
        break;
    case ZARN_PART_MB_16x8:
    case ZARN_PART_MB_8x16: {
        const int b_vertical = mb->i_partition == ZARN_PART_MB_8x16;
        for (int i = 0; i < 2; i++) {
            const int use = b_vertical ? a->i_mb_partition8x16[i] : a->i_mb_partition16x8[i];
            // Testing for "not the other list" covers the bi case too: a bi-predicted half refines
            // its vectors in both lists. The costs of the halves contain no type bits, so none are
            // removed.
            if (use != ZARN_SUB_L1_8x8)
                zarn_me_subpel_iterate(h, b_vertical ? &a->l0.me8x16[i] : &a->l0.me16x8[i]);
            if (use != ZARN_SUB_L0_8x8)
                zarn_me_subpel_iterate(h, b_vertical ? &a->l1.me8x16[i] : &a->l1.me16x8[i]);
        }
        break;
    }
    case ZARN_PART_MB_8x8:
        for (int i = 0; i < 4; i++) {
            const int sub = mb->i_sub_partition[i];
            if (sub == ZARN_SUB_DIRECT_8x8)
                continue;
            for (int l = 0; l < 2; l++) {
                if ((l == 0 && sub == ZARN_SUB_L1_8x8) || (l == 1 && sub == ZARN_SUB_L0_8x8))
                    continue;
                zarn_me *m = &list_state(a, l)->me8x8[i];
                const int old = m->cost;
                m->cost -= bits;
                zarn_me_subpel_iterate(h, m);
                // Carries the gain into the 8x8 total. With 12 for bits, an old cost of 212
                // becomes 200, and refining to 190 changes the total by 190 + 12 - 212 = -10. For
                // a bi-predicted block the record holds the cost of one list alone, which is not
                // part of the total.
                if (sub != ZARN_SUB_BI_8x8)
                    a->i_cost8x8bi += m->cost + bits - old;
            }
        }
        break;
    default:
        break;
    }
}

// Expects the direct and 16x16 analyses to have run without a skip decision. A result of -1 leaves
// *p_cost unwritten, so the caller has to test for it first.
int zarn_analysis_b_partitions(zarn_encoder *h, zarn_analysis_state *a, int i_bskip_cost, int *p_cost)
{
    zarn_mb_context *mb = &h->mb;
    const int lambda = a->i_lambda;

    int type = ZARN_MB_B_L0_L0, cost = a->l0.me16x16.cost;
    if (a->l1.me16x16.cost < cost) {
        type = ZARN_MB_B_L1_L1;
        cost = a->l1.me16x16.cost;
    }
    if (a->i_cost16x16bi < cost) {
        type = ZARN_MB_B_BI_BI;
        cost = a->i_cost16x16bi;
    }
    if (a->i_cost16x16direct < cost) {
        type = ZARN_MB_B_DIRECT;
        cost = a->i_cost16x16direct;
    }
    mb->i_type = type;
    mb->i_partition = ZARN_PART_MB_16x16;

    // An early RD test for skip, made only when direct is at most 1/32 worse than the best 16x16
    // estimate: with a best of 3200, direct may cost up to 3300. Skip has to beat all four 16x16
    // RD costs strictly, and then the partition searches are saved.
    if (a->i_rd_level > 0 && a->b_early_terminate &&
        (int64_t)a->i_cost16x16direct <= (int64_t)cost * 33 / 32) {
        zarn_analysis_b_partitions_rd(h, a, cost);
        if (i_bskip_cost < a->i_rd16x16direct && i_bskip_cost < a->i_rd16x16bi &&
            i_bskip_cost < a->l0.i_rd16x16 && i_bskip_cost < a->l1.i_rd16x16) {
            mb->i_type = ZARN_MB_B_SKIP;
            zarn_analysis_store_choice(h, a);
            return -1;
        }
    }

    if (h->param.analyse.inter_partitions & ZARN_ANALYSE_B8x8) {
        if (h->param.analyse.b_mixed_refs)
            b8x8_mixed_refs(h, a);
        else
            b8x8(h, a);
        int partition = ZARN_PART_MB_16x16;
        if (a->i_cost8x8bi < cost) {
            type = ZARN_MB_B_8x8;
            partition = ZARN_PART_MB_8x8;
            cost = a->i_cost8x8bi;
        }

        /* 16x8 and 8x16 estimated from the 8x8 results. */
        int use16x8[2], use8x16[2];
        a->i_cost_est16x8[0] = half_estimate(a, 0, 1, &use16x8[0]);
        a->i_cost_est16x8[1] = half_estimate(a, 2, 3, &use16x8[1]);
        a->i_cost_est8x16[0] = half_estimate(a, 0, 2, &use8x16[0]);
        a->i_cost_est8x16[1] = half_estimate(a, 1, 3, &use8x16[1]);
        // The type bits go into the second half because that value serves as the forecast in
        // b16x8_or_8x16. The first half's real cost plus this entry then covers the whole
        // macroblock.
        a->i_cost_est16x8[1] += lambda * zarn_b16x8_type_cost[(use16x8[0] >> 2) * 3 + (use16x8[1] >> 2)];
        a->i_cost_est8x16[1] += lambda * zarn_b16x8_type_cost[(use8x16[0] >> 2) * 3 + (use8x16[1] >> 2)];
        const int total16x8 = a->i_cost_est16x8[0] + a->i_cost_est16x8[1];
        const int total8x16 = a->i_cost_est8x16[0] + a->i_cost_est8x16[1];
        // The shape with the lower estimate goes first, 8x16 on a tie. A success lowers cost and
        // can make the other search needless: with totals of 900 and 950 and a best of 940, 16x8
        // is tried and 8x16 is dropped, as 950 is not below 940. Without early termination both
        // are always searched.
        const int first = total16x8 < total8x16;

        if (first && (!a->b_early_terminate || total16x8 < cost)) {
            b16x8_or_8x16(h, a, 0, cost);
            if (a->i_cost16x8bi < cost) {
                cost = a->i_cost16x8bi;
                type = a->i_mb_type16x8;
                partition = ZARN_PART_MB_16x8;
            }
        }
        if (!a->b_early_terminate || total8x16 < cost) {
            b16x8_or_8x16(h, a, 1, cost);
            if (a->i_cost8x16bi < cost) {
                cost = a->i_cost8x16bi;
                type = a->i_mb_type8x16;
                partition = ZARN_PART_MB_8x16;
            }
        }
        if (!first && (!a->b_early_terminate || total16x8 < cost)) {
            b16x8_or_8x16(h, a, 0, cost);
            if (a->i_cost16x8bi < cost) {
                cost = a->i_cost16x8bi;
                type = a->i_mb_type16x8;
                partition = ZARN_PART_MB_16x8;
            }
        }
        // The trials have overwritten mb->i_partition, so it is set again from the winner here.
        // b_refine reads both fields and must run after this.
        mb->i_type = type;
        mb->i_partition = partition;
    }

    if (a->i_rd_level == 0) {
        if (mb->i_subme > 0)
            b_refine(h, a, &cost);
        *p_cost = cost;
    } else {
        /* The RD choice among the candidates. */
        zarn_analysis_b_partitions_rd(h, a, cost);
        // Skip is the starting value, so it is kept on equal costs. Every entry of the table is
        // compared without checking whether it was tried; a candidate that was not must therefore
        // hold a cost that cannot win.
        int rd = i_bskip_cost;
        type = ZARN_MB_B_SKIP;
        int partition = ZARN_PART_MB_16x16;
        const struct {
            int c, t, p;
        } rds[] = {
            {a->l0.i_rd16x16, ZARN_MB_B_L0_L0, ZARN_PART_MB_16x16},
            {a->l1.i_rd16x16, ZARN_MB_B_L1_L1, ZARN_PART_MB_16x16},
            {a->i_rd16x16bi, ZARN_MB_B_BI_BI, ZARN_PART_MB_16x16},
            {a->i_rd16x16direct, ZARN_MB_B_DIRECT, ZARN_PART_MB_16x16},
            {a->i_rd16x8bi, a->i_mb_type16x8, ZARN_PART_MB_16x8},
            {a->i_rd8x16bi, a->i_mb_type8x16, ZARN_PART_MB_8x16},
            {a->i_rd8x8bi, ZARN_MB_B_8x8, ZARN_PART_MB_8x8},
        };
        for (const auto &c : rds)
            if (c.c < rd) {
                rd = c.c;
                type = c.t;
                partition = c.p;
            }
        mb->i_type = type;
        mb->i_partition = partition;
        *p_cost = rd;
    }
    // At RD levels above 0 this is still the estimate of the best candidate before the RD choice,
    // which may have picked another type. The two scales must not be mixed; the RD cost is handed
    // back through p_cost.
    return cost;
}

void zarn_analysis_bipred_refine(zarn_encoder *h, zarn_analysis_state *a)
{
    // Works on the final choice, so type, partition, sub-partitions and list uses must be settled.
    // Unlike b_refine, which moves each list separately, it hands both vectors of a bi-predicted
    // block to one call with their weight. Blocks using a single list are left as they are.
    zarn_mb_context *mb = &h->mb;
    /* Direct and skip blocks have no searched vectors, and their partition
     * may still be that of a candidate tried before. */
    if (zarn_mb_is_intra(mb->i_type) || mb->i_type == ZARN_MB_B_DIRECT || mb->i_type == ZARN_MB_B_SKIP)
        return;
    switch (mb->i_partition) {
    case ZARN_PART_MB_16x16:
        // Uses the bi16x16 records, not me16x16: the pair may have been set to zero vectors, or
        // refined, after the copy.
        if (mb->i_type == ZARN_MB_B_BI_BI)
            zarn_me_bipred_refine_satd(h, &a->l0.bi16x16, &a->l1.bi16x16,
                                       bipred_weight(h, a->l0.bi16x16.i_ref, a->l1.bi16x16.i_ref));
        break;
    case ZARN_PART_MB_16x8:
    case ZARN_PART_MB_8x16: {
        const int b_vertical = mb->i_partition == ZARN_PART_MB_8x16;
        for (int i = 0; i < 2; i++) {
            const int use = b_vertical ? a->i_mb_partition8x16[i] : a->i_mb_partition16x8[i];
            if (use != ZARN_SUB_BI_8x8)
                continue;
            zarn_me *m0 = b_vertical ? &a->l0.me8x16[i] : &a->l0.me16x8[i];
            zarn_me *m1 = b_vertical ? &a->l1.me8x16[i] : &a->l1.me16x8[i];
            // The weight is looked up for each half, since the two halves may use different
            // reference pairs.
            zarn_me_bipred_refine_satd(h, m0, m1, bipred_weight(h, m0->i_ref, m1->i_ref));
        }
        break;
    }
    case ZARN_PART_MB_8x8:
        for (int i = 0; i < 4; i++)
            if (mb->i_sub_partition[i] == ZARN_SUB_BI_8x8)
                zarn_me_bipred_refine_satd(h, &a->l0.me8x8[i], &a->l1.me8x8[i],
                                           bipred_weight(h, a->l0.me8x8[i].i_ref, a->l1.me8x8[i].i_ref));
        break;
    default:
        break;
    }
}
