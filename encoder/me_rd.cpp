/*
 * me_rd.cpp: the RD refinement of the chosen macroblock's vectors (RD level 2
 * and up, sub-pel levels 8 and above): a quarter-pel hexagon and square
 * around each partition's vector, and the joint search of a bi-predicted
 * pair, each position judged by the partition's real RD cost.
 *
 * The prediction of a position is formed straight into the reconstruction
 * block and mb.b_skip_mc is held while a refinement runs, so the partition
 * encode of the RD cost takes it from there. Only positions whose SATD lies
 * within 1/16 of the best SATD seen are coded.
 */
#include "encoder/analyse.h"
#include "common/rectangle.h"

/* The radius-2 hexagon in quarter pels; 0 and 7 repeat 6 and 1 so that three
 * consecutive points around any direction are read without wrapping. */
static const int8_t hexagon_ring[8][2] = {{-1, -2}, {-2, 0}, {-1, 2}, {1, 2}, {2, 0}, {1, -2}, {-1, -2}, {-2, 0}};
// Indexed by direction + 1, it wraps a direction of -1..6 to 0..5: -1 becomes 5 and 6 becomes 0.
// The result is the ring index of the first of three consecutive points centred on that direction.
static const int8_t hexagon_next[8] = {5, 0, 1, 2, 3, 4, 5, 0};
// Edge neighbours come before corners. A new cost must be strictly lower to win, so on a tie the
// earlier entry stays.
static const int8_t square_ring[8][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}, {-1, -1}, {-1, 1}, {1, -1}, {1, 1}};

// Column and row, in 4x4 units, of a block numbered in coding order: four blocks per 8x8 quadrant,
// quadrant after quadrant. Block 6 gives column 2, row 1, hence pixel offset (8, 4).
static const uint8_t block_col[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
static const uint8_t block_row[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};

static inline int cache_index(int x, int y)
{
    // The cache has eight entries per row and the macroblock's first block sits at 12, so block 6
    // (column 2, row 1) lands at 12 + 2 + 8 = 22.
    return 12 + x + 8 * y;
}

/* Vertical offset of the chroma of an opposite-parity field reference. */
static int chroma_field_offset(const zarn_encoder *h, int ref)
{
    const zarn_mb_context *mb = &h->mb;
    // In quarter-pel luma units, added to the vertical component before it is converted for
    // chroma. Only odd references of field macroblocks with vertically halved chroma get it: +2 in
    // odd macroblock rows, -2 in even ones.
    return (mb->b_field_mb && mb->i_chroma_shift_y && (ref & 1)) ? ((mb->i_mb_y & 1) ? 2 : -2) : 0;
}

// Working state of one single-list refinement. bsatd is the lowest SATD plus vector cost measured
// so far and only gates which positions are coded; bcost, bmx, bmy and bdir change together in
// rd_measure when a coded position wins. x and y are pixel offsets in the macroblock, while bmx
// and bmy are quarter-pel vectors.
typedef struct rd_refine_state {
    zarn_encoder *h;
    zarn_me *m;
    int lambda2, i4, list, bs, bw, bh, x, y;
    int cache_pos;
    const uint16_t *cost_x, *cost_y;
    int bsatd;
    uint64_t bcost;
    int bmx, bmy, bdir;
} rd_refine_state;

// Leaves the luma prediction of (mx, my) in the reconstruction block as a side effect. rd_measure
// codes whatever lies there, so it has to follow for the same vector before another rd_satd call
// overwrites the block.
static int rd_satd(rd_refine_state *s, int mx, int my)
{
    zarn_encoder *h = s->h;
    zarn_mb_context *mb = &h->mb;
    zarn_me *m = s->m;
    pixel *dst = mb->p_rec[0] + s->x + s->y * ZARN_RECON_STRIDE;
    h->mc_kernels.luma_predict(dst, ZARN_RECON_STRIDE, m->p_ref_planes, m->i_stride[0], mx, my, s->bw, s->bh,
                               &m->weight[0]);
    int satd = h->pixel_kernels.mode_cost[s->bs](m->p_source[0], ZARN_SOURCE_MB_STRIDE, dst, ZARN_RECON_STRIDE) +
               s->cost_x[mx] + s->cost_y[my];
    // Lowered even when the position later loses on RD cost, so the gate in rd_measure tightens
    // with every better SATD.
    s->bsatd = ZARN_MIN(s->bsatd, satd);
    return satd;
}

static void rd_measure(rd_refine_state *s, int mx, int my, int satd, int dir)
{
    // With bsatd 1600 the threshold is 1600 + 100: a SATD of 1700 is still coded, 1701 is not. The
    // sum is taken in 64 bits so that a very large bsatd cannot overflow it.
    if ((int64_t)satd > (int64_t)s->bsatd + (s->bsatd >> 4))
        return;
    zarn_encoder *h = s->h;
    zarn_mb_context *mb = &h->mb;
    zarn_me *m = s->m;
    // A trial writes just the partition's first cache entry; the whole rectangle is filled once,
    // with the winner, at the end of zarn_me_rd_refine.
    mb->cache.mv[s->list][s->cache_pos][0] = (int16_t)mx;
    mb->cache.mv[s->list][s->cache_pos][1] = (int16_t)my;
    // Chroma is predicted only after the SATD gate, so rejected positions cost no more than a luma
    // prediction. Full-resolution chroma planes use the luma interpolation with their own four
    // reference planes.
    if (zarn_chroma_format(h) == ZARN_CHROMA_444) {
        for (int p = 1; p <= 2; p++)
            h->mc_kernels.luma_predict(mb->p_rec[p] + s->x + s->y * ZARN_RECON_STRIDE, ZARN_RECON_STRIDE,
                                       &m->p_ref_planes[4 * p], m->i_stride[p], mx, my, s->bw, s->bh,
                                       &m->weight[p]);
    } else if (s->bs <= ZARN_PART_8x8) {
        // Reached for 8x8 and larger only; for smaller partitions the chroma in the reconstruction
        // block is left as it is.
        const int shift_y = mb->i_chroma_shift_y;
        const int cw = s->bw >> 1, ch = s->bh >> shift_y;
        const int off = (s->x >> 1) + (s->y >> shift_y) * ZARN_RECON_STRIDE;
        pixel *u = mb->p_rec[1] + off, *v = mb->p_rec[2] + off;
        // The vertical component is doubled when chroma has full height and passed unchanged when
        // it is halved: 5 becomes 10 with shift 0 and (2 * 5) >> 1 = 5 with shift 1.
        h->mc_kernels.chroma_predict(u, v, ZARN_RECON_STRIDE, m->p_ref_planes[4], m->i_stride[1], mx,
                                     (2 * (my + chroma_field_offset(h, m->i_ref))) >> shift_y, cw, ch);
        if (m->weight[1].weight_fn)
            m->weight[1].weight_fn[cw >> 2](u, ZARN_RECON_STRIDE, u, ZARN_RECON_STRIDE, &m->weight[1], ch);
        if (m->weight[2].weight_fn)
            m->weight[2].weight_fn[cw >> 2](v, ZARN_RECON_STRIDE, v, ZARN_RECON_STRIDE, &m->weight[2], ch);
    }
    const uint64_t cost = zarn_rd_partition_cost(h, s->lambda2, s->i4, s->bs);
    // Strictly lower, so an equal cost keeps the earlier vector and the search cannot drift along
    // a plateau.
    if (cost < s->bcost) {
        s->bcost = cost;
        s->bmx = mx;
        s->bmy = my;
        s->bdir = dir;
    }
}

static void rd_try(rd_refine_state *s, int mx, int my, int avoid_x, int avoid_y, int dir)
{
    // The vector to avoid gets a cost that fails the gate in rd_measure, so it is neither
    // predicted nor coded, and bsatd is left untouched.
    const int satd = mx == avoid_x && my == avoid_y ? ZARN_COST_MAX : rd_satd(s, mx, my);
    rd_measure(s, mx, my, satd, dir);
}

static inline int near_vertical_bound(const zarn_mb_context *mb, int y)
{
    // A hexagon step moves up to two quarter pels vertically and the final square one more. From
    // the minimum + 3 the hexagon can reach the minimum + 1 and the square then the minimum
    // itself, still inside the limits.
    return y < mb->mv_min_spel[1] + 3 || y > mb->mv_max_spel[1] - 3;
}

// Measures the start vector and the predictor, walks the hexagon from the better one, ends with
// the square, then writes the winner to m and the vector cache. Partitions of one macroblock must
// be refined in coding order, because each later one takes its predictor from the vectors that
// earlier calls left in the cache.
void zarn_me_rd_refine(zarn_encoder *h, zarn_me *m, int lambda2, int i4, int list)
{
    zarn_mb_context *mb = &h->mb;
    rd_refine_state s;
    s.h = h;
    s.m = m;
    s.lambda2 = lambda2;
    s.i4 = i4;
    s.list = list;
    s.bs = m->i_block_size;
    s.bw = zarn_block_width[s.bs];
    s.bh = zarn_block_height[s.bs];
    s.x = 4 * block_col[i4];
    s.y = 4 * block_row[i4];
    s.cache_pos = zarn_block_index8[i4];
    s.bsatd = ZARN_COST_MAX;
    s.bdir = -1;
    mb->b_skip_mc = 1;

    // Refining an earlier partition may have moved the vector this predictor depends on, so it is
    // derived again. A 16x16 block or the first partition has no such neighbour inside the
    // macroblock.
    if (s.bs != ZARN_PART_16x16 && i4 != 0)
        zarn_mb_mvpred_partition(h, list, i4, s.bw >> 2, m->mvp);
    // Must follow the predictor update. The row pointer is shifted so that a vector component
    // indexes it directly: with a predictor of 10, component 13 reads entry 3.
    s.cost_x = m->p_mv_cost - m->mvp[0];
    s.cost_y = m->p_mv_cost - m->mvp[1];

    s.bmx = m->mv[0];
    s.bmy = m->mv[1];
    rd_satd(&s, s.bmx, s.bmy);
    // For 16x16 the caller has placed the known RD cost in m->cost, so the start is not coded
    // again; the rd_satd call above is still needed to seed bsatd. Other sizes code the start,
    // passing a SATD of 0 so that the gate always lets it through.
    if (s.bs == ZARN_PART_16x16) {
        s.bcost = (uint64_t)m->cost;
    } else {
        s.bcost = ~0ull;
        rd_measure(&s, s.bmx, s.bmy, 0, -1);
    }

    // The predictor is tried separately below, so the later rings skip it. If it lies outside the
    // vector limits it is not measured at all, and the rings skip it just the same.
    int avoid_x = m->mvp[0], avoid_y = m->mvp[1];
    const int pmx = m->mvp[0], pmy = m->mvp[1];
    if ((pmx != s.bmx || pmy != s.bmy) && pmx >= mb->mv_min_spel[0] && pmx <= mb->mv_max_spel[0] &&
        pmy >= mb->mv_min_spel[1] && pmy <= mb->mv_max_spel[1]) {
        rd_measure(&s, pmx, pmy, rd_satd(&s, pmx, pmy), -1);
        // The predictor is now the centre of the search, so the vector worth skipping is the
        // original start, which has already been measured.
        if (s.bmx == pmx && s.bmy == pmy) {
            avoid_x = m->mv[0];
            avoid_y = m->mv[1];
        }
    }

    // Too little room for the rings: the function leaves with m->mv and m->cost as they came in.
    // The flag has to be cleared on this path too.
    if (near_vertical_bound(mb, s.bmy) || s.bmx < mb->mv_min_spel[0] + 3 || s.bmx > mb->mv_max_spel[0] - 3) {
        mb->b_skip_mc = 0;
        return;
    }

    // The centre is held fixed while the points around it are measured, since rd_measure moves bmx
    // and bmy as soon as one of them wins.
    int ox = s.bmx, oy = s.bmy;
    s.bdir = -1;
    for (int j = 0; j < 6; j++)
        rd_try(&s, ox + hexagon_ring[j + 1][0], oy + hexagon_ring[j + 1][1], avoid_x, avoid_y, j);
    if (s.bdir >= 0) {
        for (int i = 0; i < 9; i++) {
            if (near_vertical_bound(mb, s.bmy))
                break;
            // After a step only the three points facing the direction of travel are new. If
            // direction 2, offset (1, 2), won, d is 2 and the offsets (-1, 2), (1, 2) and (2, 0)
            // are tried; the other three fall on the old centre and two points of the old ring.
            const int d = hexagon_next[s.bdir + 1];
            ox = s.bmx;
            oy = s.bmy;
            s.bdir = -1;
            for (int k = 0; k < 3; k++)
                rd_try(&s, ox + hexagon_ring[d + k][0], oy + hexagon_ring[d + k][1], avoid_x, avoid_y, d - 1 + k);
            if (s.bdir < 0)
                break;
        }
    }

    ox = s.bmx;
    oy = s.bmy;
    for (int j = 0; j < 8; j++)
        rd_try(&s, ox + square_ring[j][0], oy + square_ring[j][1], avoid_x, avoid_y, j);

    m->cost = (int)ZARN_MIN(s.bcost, (uint64_t)INT32_MAX);
    m->mv[0] = (int16_t)s.bmx;
    m->mv[1] = (int16_t)s.bmy;
    const int bx4 = s.bw >> 2, by4 = s.bh >> 2;
    const int pos = cache_index(block_col[i4], block_row[i4]);
    // The whole rectangle is filled because the entries of a partition serve as neighbours when
    // later predictors are derived, and because the trials left the last coded vector, not
    // necessarily the best, in the first entry.
    zarn_mb_fill_mv(&mb->cache.mv[list][pos], bx4, by4, zarn_rect_pack_mv(s.bmx, s.bmy));
    // Each difference is capped so that it fits a byte, x in the low one and y in the high one:
    // differences of 70 and 5 are stored as 66 | 5 << 8 = 1346.
    const int dx = ZARN_MIN(abs(s.bmx - m->mvp[0]), 66), dy = ZARN_MIN(abs(s.bmy - m->mvp[1]), 66);
    zarn_mb_fill_mvd(&mb->cache.mvd[list][pos], bx4, by4, (uint16_t)(dx | dy << 8));
    mb->b_skip_mc = 0;
}

/* ---- Joint bi-predictive refinement by RD ------------------------------------------- */

/* The nine predictions around one list's vector: luma, and the chroma of the
 * RD form (two planes of 4:4:4 at 16 wide, or both interleaved-plane halves at
 * 8 wide). */
typedef struct bipred_rd_predictions {
    // Slot i belongs to offset i of zarn_bipred_square9, the centre being slot 0. Rows are 16
    // pixels apart whatever the block width.
    alignas(32) pixel luma[9][16 * 16];
    alignas(32) pixel chroma[9][2][16 * 16];
} bipred_rd_predictions;

static void bipred_predict_around(zarn_encoder *h, const zarn_me *m, int bw, int bh, int cx, int cy,
                                  bipred_rd_predictions *pr)
{
    const zarn_mb_context *mb = &h->mb;
    const int format = zarn_chroma_format(h);
    for (int i = 0; i < 9; i++) {
        const int mx = cx + zarn_bipred_square9[i][0], my = cy + zarn_bipred_square9[i][1];
        // Predicted without explicit weights; the two lists are weighted later, when the average
        // of a pair is formed.
        h->mc_kernels.luma_predict(pr->luma[i], 16, (pixel **)m->p_ref_planes, m->i_stride[0], mx, my, bw, bh,
                                   &zarn_weight_none[0]);
        if (format == ZARN_CHROMA_444) {
            for (int p = 1; p <= 2; p++)
                h->mc_kernels.luma_predict(pr->chroma[i][p - 1], 16, (pixel **)&m->p_ref_planes[4 * p],
                                           m->i_stride[p], mx, my, bw, bh, &zarn_weight_none[0]);
        } else {
            const int shift_y = mb->i_chroma_shift_y;
            h->mc_kernels.chroma_predict(pr->chroma[i][0], pr->chroma[i][1], 16, m->p_ref_planes[4], m->i_stride[1],
                                         mx, (2 * (my + chroma_field_offset(h, m->i_ref))) >> shift_y, bw >> 1,
                                         bh >> shift_y);
        }
    }
}

// Descends jointly over both vectors. Each pass predicts the nine positions around a moved vector
// once, then forms every joint step by averaging two stored predictions, and moves to the best
// coded step. It stops when no step beats the best cost so far, or after eight passes.
void zarn_me_bipred_refine_rd(zarn_encoder *h, zarn_me *m0, zarn_me *m1, int weight, int i8, int lambda2)
{
    zarn_mb_context *mb = &h->mb;
    const int bs = m0->i_block_size;
    const int bw = zarn_block_width[bs], bh = zarn_block_height[bs];
    // Each pass moves a component by at most one, so eight passes stay within a margin of 8 and no
    // limit check is needed inside the loop. A start outside the margin returns before anything
    // has been changed.
    const int min_x = mb->mv_min_spel[0] + 8, max_x = mb->mv_max_spel[0] - 8;
    const int min_y = mb->mv_min_spel[1] + 8, max_y = mb->mv_max_spel[1] - 8;
    int a[4] = {m0->mv[0], m0->mv[1], m1->mv[0], m1->mv[1]};
    for (int i = 0; i < 4; i += 2)
        if (a[i] < min_x || a[i] > max_x || a[i + 1] < min_y || a[i + 1] > max_y)
            return;

    const int i4 = 4 * i8;
    if (bs != ZARN_PART_16x16 && i8 != 0) {
        zarn_mb_mvpred_partition(h, 0, i4, bw >> 2, m0->mvp);
        zarn_mb_mvpred_partition(h, 1, i4, bw >> 2, m1->mvp);
    }
    mb->b_skip_mc = 1;

    const int format = zarn_chroma_format(h);
    const int x = 8 * (i8 & 1), y = 8 * (i8 >> 1);
    const int shift_y = mb->i_chroma_shift_y;
    const int cx = format == ZARN_CHROMA_444 ? x : x >> 1, cy = format == ZARN_CHROMA_444 ? y : y >> shift_y;
    const int chroma_bs = format == ZARN_CHROMA_444 ? bs : h->chroma_partition_size[bs];
    pixel *dst = mb->p_rec[0] + x + y * ZARN_RECON_STRIDE;
    pixel *dst_c[2] = {mb->p_rec[1] + cx + cy * ZARN_RECON_STRIDE, mb->p_rec[2] + cx + cy * ZARN_RECON_STRIDE};
    const pixel *src = mb->p_src[0] + x + y * ZARN_SOURCE_MB_STRIDE;
    const uint16_t *cost0x = m0->p_mv_cost - m0->mvp[0], *cost0y = m0->p_mv_cost - m0->mvp[1];
    const uint16_t *cost1x = m1->p_mv_cost - m1->mvp[0], *cost1y = m1->p_mv_cost - m1->mvp[1];
    const int pos = zarn_block_index8[i4];

    // One bit per joint position, with every component taken modulo 8: the first three select the
    // byte and the last the bit. A last component of -3 gives -3 & 7 = 5, hence bit value 32.
    uint8_t visited[8][8][8];
    memset(visited, 0, sizeof(visited));
    alignas(32) bipred_rd_predictions pred[2];

    int changed[2] = {1, 1};
    int bsatd = ZARN_COST_MAX;
    uint64_t bcost = ~0ull;
    for (int pass = 0; pass < 8; pass++) {
        // A vector that stayed put in the last pass keeps its nine predictions; both flags start
        // set so that the first pass fills both sets.
        if (changed[0])
            bipred_predict_around(h, m0, bw, bh, a[0], a[1], &pred[0]);
        if (changed[1])
            bipred_predict_around(h, m1, bw, bh, a[2], a[3], &pred[1]);

        int best_j = 0;
        // Step 0 is the pair itself. It is coded in the first pass only, since later its cost is
        // already held in bcost; best_j remaining 0 therefore means that no neighbour was better.
        for (int j = pass ? 1 : 0; j < 33; j++) {
            const int8_t *d = zarn_bipred_joint_steps[j];
            const int x0 = a[0] + d[0], y0 = a[1] + d[1], x1 = a[2] + d[2], y1 = a[3] + d[3];
            uint8_t *v = &visited[x0 & 7][y0 & 7][x1 & 7];
            const uint8_t bit = (uint8_t)(1 << (y1 & 7));
            if (pass && (*v & bit))
                continue;
            *v |= bit;
            const int i0 = zarn_bipred_square_index[d[0] + 1][d[1] + 1];
            const int i1 = zarn_bipred_square_index[d[2] + 1][d[3] + 1];
            h->mc_kernels.avg[bs](dst, ZARN_RECON_STRIDE, pred[0].luma[i0], 16, pred[1].luma[i1], 16, weight);
            const int satd = h->pixel_kernels.mode_cost[bs](src, ZARN_SOURCE_MB_STRIDE, dst, ZARN_RECON_STRIDE) +
                             cost0x[x0] + cost0y[y0] + cost1x[x1] + cost1y[y1];
            // Here the bound itself is excluded, unlike in rd_measure: with bsatd 1600, a SATD of
            // 1700 is skipped. The first position passes because bsatd starts at its maximum.
            if ((int64_t)satd >= (int64_t)bsatd + (bsatd >> 4))
                continue;
            bsatd = ZARN_MIN(bsatd, satd);
            mb->cache.mv[0][pos][0] = (int16_t)x0;
            mb->cache.mv[0][pos][1] = (int16_t)y0;
            mb->cache.mv[1][pos][0] = (int16_t)x1;
            mb->cache.mv[1][pos][1] = (int16_t)y1;
            for (int p = 0; p < 2; p++)
                h->mc_kernels.avg[chroma_bs](dst_c[p], ZARN_RECON_STRIDE, pred[0].chroma[i0][p], 16,
                                             pred[1].chroma[i1][p], 16, weight);
            const uint64_t cost = zarn_rd_partition_cost(h, lambda2, i4, bs);
            if (cost < bcost) {
                bcost = cost;
                best_j = j;
            }
        }
        // bcost carries over between passes, so a pass without a winner means the pair has
        // settled.
        if (!best_j)
            break;
        const int8_t *d = zarn_bipred_joint_steps[best_j];
        changed[0] = d[0] || d[1];
        changed[1] = d[2] || d[3];
        for (int i = 0; i < 4; i++)
            a[i] += d[i];
    }

    const int bx4 = bw >> 2, by4 = bh >> 2;
    // Converts a quadrant to 4x4 units: quadrant 3 gives column 2, row 2 and entry 12 + 2 + 16 =
    // 30.
    const int rect = cache_index(2 * (i8 & 1), 2 * (i8 >> 1));
    zarn_me *ms[2] = {m0, m1};
    for (int l = 0; l < 2; l++) {
        const int mx = a[2 * l], my = a[2 * l + 1];
        // The cache still holds the last coded trial, so the final vector is written even if the
        // pair never moved.
        zarn_mb_fill_mv(&mb->cache.mv[l][rect], bx4, by4, zarn_rect_pack_mv(mx, my));
        const int dx = ZARN_MIN(abs(mx - ms[l]->mvp[0]), 33), dy = ZARN_MIN(abs(my - ms[l]->mvp[1]), 33);
        zarn_mb_fill_mvd(&mb->cache.mvd[l][rect], bx4, by4, (uint16_t)(dx | dy << 8));
        ms[l]->mv[0] = (int16_t)mx;
        ms[l]->mv[1] = (int16_t)my;
    }
    mb->b_skip_mc = 0;
}

/* ---- The driver's step ----------------------------------------------------------------- */

static inline int implicit_weight(const zarn_encoder *h, const zarn_me *m0, const zarn_me *m1)
{
    return h->mb.implicit_weight[m0->i_ref][m1->i_ref];
}

// i4 is the block number of the rectangle's top-left corner; w4 and h4 are its size in 4x4 units.
static void write_ref(zarn_encoder *h, int list, int i4, int w4, int h4, int ref)
{
    zarn_mb_fill_ref(&h->mb.cache.ref[list][cache_index(block_col[i4], block_row[i4])], w4, h4, ref);
}

/* One half of a B 16x8 / 8x16 by its list use. */
static void refine_b_half(zarn_encoder *h, zarn_analysis_state *a, int use, zarn_me *m0, zarn_me *m1, int i8)
{
    // A half whose use matches none of the three cases is left as it is.
    const int lambda2 = a->i_lambda2;
    if (use == ZARN_SUB_L0_8x8)
        zarn_me_rd_refine(h, m0, lambda2, 4 * i8, 0);
    else if (use == ZARN_SUB_L1_8x8)
        zarn_me_rd_refine(h, m1, lambda2, 4 * i8, 1);
    else if (use == ZARN_SUB_BI_8x8)
        zarn_me_bipred_refine_rd(h, m0, m1, implicit_weight(h, m0, m1), i8, lambda2);
}

// Dispatches on macroblock type and partition so that each partition gets the refinement matching
// its list use. Reference indices are put in place before the first vector is refined, and
// partitions are visited in coding order, as the predictors require.
void zarn_analysis_rd_refine(zarn_encoder *h, zarn_analysis_state *a)
{
    zarn_mb_context *mb = &h->mb;
    const int lambda2 = a->i_lambda2;
    zarn_analysis_list_state *l0 = &a->l0, *l1 = &a->l1;

    if (mb->i_type == ZARN_MB_P_L0) {
        if (mb->i_partition == ZARN_PART_MB_16x16) {
            write_ref(h, 0, 0, 4, 4, l0->me16x16.i_ref);
            // zarn_me_rd_refine takes the 16x16 start cost from this field, so it must hold the RD
            // cost, not the cost of the motion search.
            l0->me16x16.cost = l0->i_rd16x16;
            zarn_me_rd_refine(h, &l0->me16x16, lambda2, 0, 0);
        } else if (mb->i_partition == ZARN_PART_MB_16x8) {
            memset(mb->i_sub_partition, ZARN_SUB_L0_8x8, 4);
            // Block 8 is the top-left corner of the lower half and block 4, used for 8x16, that of
            // the right half. Both references are written before either half is refined.
            write_ref(h, 0, 0, 4, 2, l0->me16x8[0].i_ref);
            write_ref(h, 0, 8, 4, 2, l0->me16x8[1].i_ref);
            for (int i = 0; i < 2; i++)
                zarn_me_rd_refine(h, &l0->me16x8[i], lambda2, 8 * i, 0);
        } else if (mb->i_partition == ZARN_PART_MB_8x16) {
            memset(mb->i_sub_partition, ZARN_SUB_L0_8x8, 4);
            write_ref(h, 0, 0, 2, 4, l0->me8x16[0].i_ref);
            write_ref(h, 0, 4, 2, 4, l0->me8x16[1].i_ref);
            for (int i = 0; i < 2; i++)
                zarn_me_rd_refine(h, &l0->me8x16[i], lambda2, 4 * i, 0);
        }
        return;
    }

    if (mb->i_type == ZARN_MB_P_8x8) {
        zarn_analysis_store_choice(h, a);
        for (int i = 0; i < 4; i++) {
            switch (mb->i_sub_partition[i]) {
            case ZARN_SUB_L0_8x8:
                zarn_me_rd_refine(h, &l0->me8x8[i], lambda2, 4 * i, 0);
                break;
            case ZARN_SUB_L0_8x4:
                zarn_me_rd_refine(h, &l0->me8x4[i][0], lambda2, 4 * i, 0);
                // The lower 8x4 starts two blocks after the upper one, while the right 4x8 starts
                // one block after the left: in quadrant 1 these are blocks 6 and 5.
                zarn_me_rd_refine(h, &l0->me8x4[i][1], lambda2, 4 * i + 2, 0);
                break;
            case ZARN_SUB_L0_4x8:
                zarn_me_rd_refine(h, &l0->me4x8[i][0], lambda2, 4 * i, 0);
                zarn_me_rd_refine(h, &l0->me4x8[i][1], lambda2, 4 * i + 1, 0);
                break;
            case ZARN_SUB_L0_4x4:
                for (int k = 0; k < 4; k++)
                    zarn_me_rd_refine(h, &l0->me4x4[i][k], lambda2, 4 * i + k, 0);
                break;
            }
        }
        return;
    }

    // Relies on the order of the type constants: only types strictly between direct and skip carry
    // vectors to refine here.
    if (mb->i_type <= ZARN_MB_B_DIRECT || mb->i_type >= ZARN_MB_B_SKIP)
        return;
    zarn_analysis_store_choice(h, a);
    if (mb->i_partition == ZARN_PART_MB_16x16) {
        if (mb->i_type == ZARN_MB_B_L0_L0) {
            l0->me16x16.cost = l0->i_rd16x16;
            zarn_me_rd_refine(h, &l0->me16x16, lambda2, 0, 0);
        } else if (mb->i_type == ZARN_MB_B_L1_L1) {
            l1->me16x16.cost = l1->i_rd16x16;
            zarn_me_rd_refine(h, &l1->me16x16, lambda2, 0, 1);
        } else if (mb->i_type == ZARN_MB_B_BI_BI) {
            // No start cost is handed over: the joint search codes the starting pair itself in its
            // first pass.
            zarn_me_bipred_refine_rd(h, &l0->bi16x16, &l1->bi16x16, implicit_weight(h, &l0->bi16x16, &l1->bi16x16),
                                     0, lambda2);
        }
    } else if (mb->i_partition == ZARN_PART_MB_16x8) {
        for (int i = 0; i < 2; i++) {
            const int use = a->i_mb_partition16x8[i];
            // A 16x8 half covers quadrants 2i and 2i + 1, an 8x16 half quadrants i and i + 2; the
            // last argument of refine_b_half is the first quadrant of the half.
            mb->i_sub_partition[2 * i] = mb->i_sub_partition[2 * i + 1] = (uint8_t)use;
            refine_b_half(h, a, use, &l0->me16x8[i], &l1->me16x8[i], 2 * i);
        }
    } else if (mb->i_partition == ZARN_PART_MB_8x16) {
        for (int i = 0; i < 2; i++) {
            const int use = a->i_mb_partition8x16[i];
            mb->i_sub_partition[i] = mb->i_sub_partition[i + 2] = (uint8_t)use;
            refine_b_half(h, a, use, &l0->me8x16[i], &l1->me8x16[i], i);
        }
    } else if (mb->i_partition == ZARN_PART_MB_8x8) {
        for (int i = 0; i < 4; i++)
            refine_b_half(h, a, mb->i_sub_partition[i], &l0->me8x8[i], &l1->me8x8[i], i);
    }
}
