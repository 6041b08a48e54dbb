/*
 * me_subpel.cpp: sub-pixel refinement of a motion vector (half-pel diamond,
 * quarter-pel diamond), the later quarter-pel pass of a chosen partition, the
 * short pass of a duplicated reference, and the joint refinement of the two
 * vectors of a bi-predicted block.
 *
 * Positions are quarter pels. The half-pel passes compare with the integer
 * search's measure (mb's full-pel comparison); everything after them with the
 * mode-decision measure (SATD above sub-pel level 1), chroma included when
 * chroma motion estimation applies to the block.
 */
#include "encoder/me.h"

// Each search keeps its best vector and cost in locals, tries neighbours around a fixed centre and
// moves only on a strictly lower cost, so ties keep the earlier vector. The single-vector entry
// points all go through zarn_me_refine_subpel, which takes its start from m->mv and m->cost, so
// both must be set by an earlier search, and writes the result back to the same fields. The
// bi-predictive search stands apart: it predicts a 3x3 square around each of two vectors, then
// averages pairs from the squares, so that a joint move needs no new interpolation.
typedef struct subpel_state {
    zarn_encoder *h;
    const zarn_me *m;
    int bs, bw, bh;
    const uint16_t *cost_x, *cost_y; /* indexed by the quarter-pel component */
    int b_chroma;                    /* chroma motion estimation for this block */
    int chroma_format;
    int chroma_size; /* ZARN_PART index of the chroma block */
    int chroma_dy;   /* vertical offset of an opposite-parity field */
} subpel_state;

// The tables are shifted by the predictor so that cost_x[mx] reads p_mv_cost[mx - mvp[0]]. With
// mvp[0] = 12 and mx = 9 that is p_mv_cost[-3], so p_mv_cost must point into the middle of its
// table, with valid entries on both sides.
static void subpel_init(subpel_state *s, zarn_encoder *h, const zarn_me *m)
{
    const zarn_mb_context *mb = &h->mb;
    s->h = h;
    s->m = m;
    s->bs = m->i_block_size;
    s->bw = zarn_block_width[s->bs];
    s->bh = zarn_block_height[s->bs];
    s->cost_x = m->p_mv_cost - m->mvp[0];
    s->cost_y = m->p_mv_cost - m->mvp[1];
    s->chroma_format = zarn_chroma_format(h);
    // Block sizes are compared by index, so the test depends on the order of the ZARN_PART values.
    // In 4:4:4 the chroma planes have luma dimensions and every block size can be measured there.
    s->b_chroma = mb->b_chroma_me && (s->bs <= ZARN_PART_8x8 || s->chroma_format == ZARN_CHROMA_444);
    s->chroma_size = h->chroma_partition_size[s->bs];
    /* In a field macroblock an odd reference is the other parity: its chroma
     * samples sit a quarter chroma row away. */
    s->chroma_dy =
        (mb->b_field_mb && mb->i_chroma_shift_y && (m->i_ref & 1)) ? ((mb->i_mb_y & 1) ? 2 : -2) : 0;
}

/* The mode-decision measure of (mx, my); the chroma part is only added while
 * the luma part alone is below best. */
static int measure_satd(const subpel_state *s, int mx, int my, int best)
{
    zarn_encoder *h = s->h;
    const zarn_me *m = s->m;
    const zarn_pixel_kernels *k = &h->pixel_kernels;
    alignas(32) pixel buf[16 * 16];
    intptr_t stride = 16;
    // The returned pointer and the updated stride belong together: the prediction need not lie in
    // buf, hence the kernel for unaligned input below.
    pixel *p = h->mc_kernels.luma_reference(buf, &stride, (pixel **)m->p_ref_planes, m->i_stride[0], mx, my,
                                            s->bw, s->bh, &m->weight[0]);
    int cost = k->mode_cost_unaligned[s->bs](m->p_source[0], ZARN_SOURCE_MB_STRIDE, p, stride) +
               s->cost_x[mx] + s->cost_y[my];
    // A cost at or above best is returned without chroma. It is then only good for rejecting the
    // candidate, which is all that callers testing for less than best need.
    if (!s->b_chroma || cost >= best)
        return cost;

    if (s->chroma_format == ZARN_CHROMA_444) {
        // Each plane owns four consecutive entries of p_ref_planes, so plane 1 starts at 4 and
        // plane 2 at 8. The loop ends once the sum reaches best, again leaving a partial cost that
        // can only lose.
        for (int plane = 1; plane <= 2 && cost < best; plane++) {
            stride = 16;
            p = h->mc_kernels.luma_reference(buf, &stride, (pixel **)&m->p_ref_planes[4 * plane],
                                             m->i_stride[plane], mx, my, s->bw, s->bh, &m->weight[plane]);
            cost += k->mode_cost_unaligned[s->bs](m->p_source[plane], ZARN_SOURCE_MB_STRIDE, p, stride);
        }
        return cost;
    }

    const int shift_y = h->mb.i_chroma_shift_y;
    const int cw = s->bw >> 1, ch = s->bh >> shift_y;
    // Both chroma blocks share buf, the second one starting 8 columns in; cw is at most 8, so they
    // do not overlap. The vertical position is in eighths of a chroma row: my = 5 gives 5 when
    // chroma height is halved (shift_y = 1) and 10 when it is not.
    h->mc_kernels.chroma_predict(buf, buf + 8, 16, m->p_ref_planes[4], m->i_stride[1], mx,
                                 (2 * (my + s->chroma_dy)) >> shift_y, cw, ch);
    if (m->weight[1].weight_fn)
        m->weight[1].weight_fn[cw >> 2](buf, 16, buf, 16, &m->weight[1], ch);
    cost += k->mode_cost[s->chroma_size](m->p_source[1], ZARN_SOURCE_MB_STRIDE, buf, 16);
    // The second chroma block is already predicted at this point; only its weighting and
    // comparison are saved when the first one has used up the margin.
    if (cost < best) {
        if (m->weight[2].weight_fn)
            m->weight[2].weight_fn[cw >> 2](buf + 8, 16, buf + 8, 16, &m->weight[2], ch);
        cost += k->mode_cost[s->chroma_size](m->p_source[2], ZARN_SOURCE_MB_STRIDE, buf + 8, 16);
    }
    return cost;
}

void zarn_me_refine_subpel(zarn_encoder *h, zarn_me *m, int hpel_iters, int qpel_iters, int *p_halfpel_thresh,
                           int b_refine_qpel)
{
    const zarn_mb_context *mb = &h->mb;
    const zarn_pixel_kernels *k = &h->pixel_kernels;
    subpel_state s;
    subpel_init(&s, h, m);
    const int min_x = mb->mv_min_spel[0], max_x = mb->mv_max_spel[0];
    const int min_y = mb->mv_min_spel[1], max_y = mb->mv_max_spel[1];
    pixel **planes = m->p_ref_planes;
    const intptr_t ref_stride = m->i_stride[0];
    const pixel *src = m->p_source[0];

    int bmx = m->mv[0], bmy = m->mv[1];
    int bcost = m->cost;

    // Runs before the diamond so that the half-pel search starts from the better of the two
    // positions. The clip leaves 2 units to each limit, which is the length of one half-pel step.
    if (hpel_iters > 0 && mb->i_subme < 3) {
        /* The predictor's own sub-pel position, which the full-pel start lost. */
        const int mx = zarn_clip3(m->mvp[0], min_x + 2, max_x - 2);
        const int my = zarn_clip3(m->mvp[1], min_y + 2, max_y - 2);
        if (mx != bmx || my != bmy) {
            alignas(32) pixel buf[16 * 16];
            intptr_t stride = 16;
            pixel *p = h->mc_kernels.luma_reference(buf, &stride, planes, ref_stride, mx, my, s.bw, s.bh,
                                                    &m->weight[0]);
            int cost =
                k->fullpel_cost[s.bs](src, ZARN_SOURCE_MB_STRIDE, p, stride) + s.cost_x[mx] + s.cost_y[my];
            if (cost < bcost) {
                bcost = cost;
                bmx = mx;
                bmy = my;
            }
        }
    }

    /* Half-pel diamond: one interpolation a row taller and one four columns wider
     * give all four neighbours. */
    for (int i = 0; i < hpel_iters; i++) {
        alignas(32) pixel buf[64 * 18];
        const int omx = bmx, omy = bmy;
        intptr_t stride0 = 64, stride2 = 64;
        // One prediction of bh + 1 rows starting half a pel above the centre serves two
        // neighbours: row 0 is the start of the block at omy - 2, and one row further down is omy
        // + 2. In the same way p2 and p2 + 1 are omx - 2 and omx + 2.
        pixel *p0 = h->mc_kernels.luma_reference(buf, &stride0, planes, ref_stride, omx, omy - 2, s.bw,
                                                 s.bh + 1, &m->weight[0]);
        // Sharing buf works because the first prediction is at most 16 columns wide and this one
        // starts at column 32 of 64. The comparison kernel takes a single stride for all four
        // candidates, so both predictions have to end up with the same one.
        pixel *p2 = h->mc_kernels.luma_reference(buf + 32, &stride2, planes, ref_stride, omx - 2, omy,
                                                 s.bw + 4, s.bh, &m->weight[0]);
        alignas(16) int c[4];
        k->fullpel_cost_4ref[s.bs](src, p0, p0 + stride0, p2, p2 + 1, stride0, c);
        static const int8_t d[4][2] = {{0, -2}, {0, 2}, {-2, 0}, {2, 0}};
        for (int j = 0; j < 4; j++) {
            // Offsets are taken from omx and omy, not from bmx and bmy, which may already have
            // moved within this loop while c still refers to the old centre.
            int cost = c[j] + s.cost_x[omx + d[j][0]] + s.cost_y[omy + d[j][1]];
            if (cost < bcost) {
                bcost = cost;
                bmx = omx + d[j][0];
                bmy = omy + d[j][1];
            }
        }
        if (bmx == omx && bmy == omy)
            break;
    }

    // The quarter-pel loop compares against bcost, so it must be in the same measure. If both
    // kernels are the same function and chroma is off, it already is; with b_refine_qpel the cost
    // passed in is used as it stands. ZARN_COST_MAX as the limit keeps the luma part from cutting
    // the chroma part short.
    if (!b_refine_qpel && (k->mode_cost_unaligned[s.bs] != k->fullpel_cost[s.bs] || s.b_chroma))
        bcost = measure_satd(&s, bmx, bmy, ZARN_COST_MAX);

    if (p_halfpel_thresh) {
        // Gives up the quarter-pel search when even seven eighths of the cost exceed the best
        // half-pel cost so far. With a threshold of 800, a cost of 920 gives 805 and stops, while
        // 910 gives 796 and goes on. The vector and cost are still stored, but mv_cost keeps its
        // earlier value.
        if ((bcost * 7) >> 3 > *p_halfpel_thresh) {
            m->cost = bcost;
            m->mv[0] = (int16_t)bmx;
            m->mv[1] = (int16_t)bmy;
            return;
        }
        // The threshold only ever falls, so the order in which a caller refines its candidates
        // affects how many are cut short.
        if (bcost < *p_halfpel_thresh)
            *p_halfpel_thresh = bcost;
    }

    static const int8_t qdir[4][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
    if (mb->i_subme != 1) {
        int bdir = -1;
        for (int i = 0; i < qpel_iters; i++) {
            // Each candidate lies one unit from the centre, so a centre strictly inside the limits
            // keeps all four within them.
            if (bmy <= min_y || bmy >= max_y || bmx <= min_x || bmx >= max_x)
                break;
            const int odir = bdir;
            const int omx = bmx, omy = bmy;
            for (int j = 0; j < 4; j++) {
                // Opposite directions are neighbours in qdir (0 and 1, 2 and 3), so j ^ 1 is the
                // way back. After a move right (3), direction 2 would measure the old centre
                // again. The order of qdir must keep this pairing.
                if (!b_refine_qpel && odir >= 0 && j == (odir ^ 1))
                    continue; /* the previous centre */
                int cost = measure_satd(&s, omx + qdir[j][0], omy + qdir[j][1], bcost);
                if (cost < bcost) {
                    bcost = cost;
                    bmx = omx + qdir[j][0];
                    bmy = omy + qdir[j][1];
                    bdir = j;
                }
            }
            if (bmx == omx && bmy == omy)
                break;
        }
    } else if (qpel_iters > 0 && bmy > min_y && bmy < max_y && bmx > min_x && bmx < max_x) {
        /* Sub-pel level 1: one SAD pass over the four quarter-pel neighbours. */
        alignas(32) pixel buf[64 * 16];
        const int omx = bmx, omy = bmy;
        for (int j = 0; j < 4; j++)
            h->mc_kernels.luma_predict(buf + 16 * j, 64, planes, ref_stride, omx + qdir[j][0],
                                       omy + qdir[j][1], s.bw, s.bh, &m->weight[0]);
        alignas(16) int c[4];
        k->fullpel_cost_4ref[s.bs](src, buf, buf + 16, buf + 32, buf + 48, 64, c);
        for (int j = 0; j < 4; j++) {
            int cost = c[j] + s.cost_x[omx + qdir[j][0]] + s.cost_y[omy + qdir[j][1]];
            if (cost < bcost) {
                bcost = cost;
                bmx = omx + qdir[j][0];
                bmy = omy + qdir[j][1];
            }
        }
    }

    m->cost = bcost;
    m->mv[0] = (int16_t)bmx;
    m->mv[1] = (int16_t)bmy;
    m->mv_cost = s.cost_x[bmx] + s.cost_y[bmy];
}

// Costs measured during refinement contain no reference index cost, so it is taken out of the
// starting cost first; otherwise neighbours would be favoured over the current vector by that
// amount. It is not added back here, so m->cost comes out without it.
void zarn_me_subpel_iterate(zarn_encoder *h, zarn_me *m)
{
    const int subme = h->mb.i_subme;
    if (m->i_block_size <= ZARN_PART_8x8)
        m->cost -= m->i_ref_idx_cost;
    zarn_me_refine_subpel(h, m, zarn_subpel_pass_counts[subme][0], zarn_subpel_pass_counts[subme][1], NULL,
                          1);
}

// With no half-pel passes the predictor is not tried either. The starting vector is measured again
// where the measures differ, tested against the shared threshold and then moved by at most two
// quarter-pel steps.
void zarn_me_refine_duplicate_ref(zarn_encoder *h, zarn_me *m, int *p_halfpel_thresh)
{
    zarn_me_refine_subpel(h, m, 0, ZARN_MIN(2, zarn_subpel_pass_counts[h->mb.i_subme][3]), p_halfpel_thresh,
                          0);
}

/* ---- Joint bi-predictive refinement -------------------------------------------- */

/* Moves (list-0 x, list-0 y, list-1 x, list-1 y) around the current pair; the
 * first is the pair itself. Each changes at most two components by one. */
const int8_t zarn_bipred_joint_steps[33][4] = {
    {0, 0, 0, 0},   {0, 0, 0, 1},  {0, 0, 0, -1},  {0, 0, 1, 0},  {0, 0, -1, 0},  {0, 1, 0, 0},
    {0, -1, 0, 0},  {1, 0, 0, 0},  {-1, 0, 0, 0},  {0, 0, 1, 1},  {0, 0, -1, -1}, {0, 1, 1, 0},
    {0, -1, -1, 0}, {1, 1, 0, 0},  {-1, -1, 0, 0}, {1, 0, 0, 1},  {-1, 0, 0, -1}, {0, 1, 0, 1},
    {0, -1, 0, -1}, {1, 0, 1, 0},  {-1, 0, -1, 0}, {0, 0, -1, 1}, {0, 0, 1, -1},  {0, -1, 1, 0},
    {0, 1, -1, 0},  {-1, 1, 0, 0}, {1, -1, 0, 0},  {1, 0, 0, -1}, {-1, 0, 0, 1},  {0, -1, 0, 1},
    {0, 1, 0, -1},  {-1, 0, 1, 0}, {1, 0, -1, 0},
};

/* Index in the 3x3 neighbourhood of the square pattern for an offset (dx, dy). */
const uint8_t zarn_bipred_square_index[3][3] = {
    /* dy = -1, 0, +1 for dx = -1 */ {5, 3, 6},
    /* dx = 0 */ {1, 0, 2},
    /* dx = +1 */ {7, 4, 8},
};
// The order must match zarn_bipred_square_index, since predictions are stored by position in this
// list. For the offset (1, -1) the index table gives row 2, column 0, which is 7, and entry 7 here
// is {1, -1}.
const int8_t zarn_bipred_square9[9][2] = {{0, 0}, {0, -1}, {0, 1}, {-1, 0}, {1, 0}, {-1, -1}, {-1, 1}, {1, -1}, {1, 1}};


// p[i] is only meaningful with stride[i], and it may point into this structure's own buf, so a
// plain copy of the structure could still refer to the original's samples.
typedef struct bipred_predictions {
    pixel *p[9];
    intptr_t stride[9];
    alignas(32) pixel buf[9][16 * 16];
} bipred_predictions;

static void bipred_predict_around(zarn_encoder *h, const zarn_me *m, int bw, int bh, int cx, int cy,
                                  bipred_predictions *pr)
{
    const int8_t (*sq)[2] = zarn_bipred_square9;
    for (int i = 0; i < 9; i++) {
        pr->stride[i] = 16;
        // Predictions are fetched unweighted because the weight is applied later, when the two
        // lists are averaged.
        pr->p[i] = h->mc_kernels.luma_reference(pr->buf[i], &pr->stride[i], (pixel **)m->p_ref_planes,
                                                m->i_stride[0], cx + sq[i][0], cy + sq[i][1], bw, bh,
                                                &zarn_weight_none[0]);
    }
}

void zarn_me_bipred_refine_satd(zarn_encoder *h, zarn_me *m0, zarn_me *m1, int weight)
{
    const zarn_mb_context *mb = &h->mb;
    const int bs = m0->i_block_size;
    const int bw = zarn_block_width[bs], bh = zarn_block_height[bs];
    // The margin of 8 covers the whole search: there are at most 8 passes and each moves a
    // component by at most one. The last pass is centred at most 7 units from the start and its
    // square reaches one further. A pair that starts outside the margin is left unchanged.
    const int min_x = mb->mv_min_spel[0] + 8, max_x = mb->mv_max_spel[0] - 8;
    const int min_y = mb->mv_min_spel[1] + 8, max_y = mb->mv_max_spel[1] - 8;
    int a[4] = {m0->mv[0], m0->mv[1], m1->mv[0], m1->mv[1]};
    for (int i = 0; i < 4; i += 2)
        if (a[i] < min_x || a[i] > max_x || a[i + 1] < min_y || a[i + 1] > max_y)
            return;

    const uint16_t *cost0x = m0->p_mv_cost - m0->mvp[0], *cost0y = m0->p_mv_cost - m0->mvp[1];
    const uint16_t *cost1x = m1->p_mv_cost - m1->mvp[0], *cost1y = m1->p_mv_cost - m1->mvp[1];
    pixel *dst = mb->p_rec[0];
    const pixel *src = m0->p_source[0];

    /* Pairs that agree in all four components modulo 8 count as visited together. */
    uint8_t visited[8][8][8];
    memset(visited, 0, sizeof(visited));
    bipred_predictions *pred[2];
    alignas(32) bipred_predictions storage[2];
    pred[0] = &storage[0];
    pred[1] = &storage[1];

    // Both squares are needed in the first pass. Afterwards only the side whose vector moved is
    // predicted again: step {0, 0, 1, 1} leaves list 0 alone and renews list 1.
    int changed[2] = {1, 1};
    int best = ZARN_COST_MAX; /* the current pair's cost once measured */
    for (int pass = 0; pass < 8; pass++) {
        if (changed[0])
            bipred_predict_around(h, m0, bw, bh, a[0], a[1], pred[0]);
        if (changed[1])
            bipred_predict_around(h, m1, bw, bh, a[2], a[3], pred[1]);

        int best_j = 0;
        // Step 0, the pair itself, is measured only in the first pass. Later the centre is the
        // previous winner, whose cost is already in best.
        for (int j = pass ? 1 : 0; j < 33; j++) {
            const int8_t *d = zarn_bipred_joint_steps[j];
            const int x0 = a[0] + d[0], y0 = a[1] + d[1], x1 = a[2] + d[2], y1 = a[3] + d[3];
            // The & 7 also maps negative components into the table: -3 becomes 5. The fourth
            // component selects a bit in the byte, so 512 bytes cover all 4096 combinations.
            uint8_t *v = &visited[x0 & 7][y0 & 7][x1 & 7];
            const uint8_t bit = (uint8_t)(1 << (y1 & 7));
            if (pass && (*v & bit))
                continue;
            *v |= bit;
            const int i0 = zarn_bipred_square_index[d[0] + 1][d[1] + 1];
            const int i1 = zarn_bipred_square_index[d[2] + 1][d[3] + 1];
            // The reconstruction buffer serves as scratch space here. After the search it holds
            // the last pair tried, which need not be the best one.
            h->mc_kernels.avg[bs](dst, ZARN_RECON_STRIDE, pred[0]->p[i0], pred[0]->stride[i0], pred[1]->p[i1],
                                  pred[1]->stride[i1], weight);
            int cost = h->pixel_kernels.mode_cost[bs](src, ZARN_SOURCE_MB_STRIDE, dst, ZARN_RECON_STRIDE) +
                       cost0x[x0] + cost0y[y0] + cost1x[x1] + cost1y[y1];
            if (cost < best) {
                best = cost;
                best_j = j;
            }
        }
        // Index 0 means that no step beat the centre, and measuring around the same centre again
        // would give nothing new.
        if (!best_j)
            break;
        const int8_t *d = zarn_bipred_joint_steps[best_j];
        changed[0] = d[0] || d[1];
        changed[1] = d[2] || d[3];
        for (int i = 0; i < 4; i++)
            a[i] += d[i];
    }

    // Only the vectors are written back; the cost fields of m0 and m1 still describe the vectors
    // they came in with.
    m0->mv[0] = (int16_t)a[0];
    m0->mv[1] = (int16_t)a[1];
    m1->mv[0] = (int16_t)a[2];
    m1->mv[1] = (int16_t)a[3];
}
