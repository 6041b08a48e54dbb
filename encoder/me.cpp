/*
 * me.cpp: the integer-pel motion search: start-point choice among the predicted
 * vector, the candidates and the zero vector, then one of the five search
 * patterns, then the sub-pixel refinement of me_subpel.cpp.
 *
 * Costs are distortion (mb's full-pel comparison: SAD, or SATD for tesa) plus
 * the vector cost of the position against m->mvp. A new cost replaces the best
 * only when strictly lower; where several positions are compared at once the
 * current best wins ties, then the earlier position in the stated order.
 */
#include "encoder/me.h"

const uint8_t zarn_block_width[12] = {16, 16, 8, 8, 8, 4, 4, 4, 4, 2, 2, 2};
const uint8_t zarn_block_height[12] = {16, 8, 16, 8, 4, 8, 4, 16, 2, 8, 4, 2};

const uint8_t zarn_subpel_pass_counts[12][4] = {
    {0, 0, 0, 0}, {1, 1, 0, 0}, {0, 1, 1, 0},  {0, 2, 1, 0},  {0, 2, 1, 1},  {0, 2, 1, 2},
    {0, 0, 2, 2}, {0, 0, 2, 2}, {0, 0, 4, 10}, {0, 0, 4, 10}, {0, 0, 4, 10}, {0, 0, 4, 10},
};

const zarn_weight zarn_weight_none[3] = {};

/* Search patterns, in evaluation order. */
/* Entries 1..6: the radius-2 hexagon; 0 and 7 repeat 6 and 1 so that three
 * consecutive points around any direction are read without wrapping. */
static const int8_t me_hexagon_ring[8][2] = {{-1, -2}, {-2, 0}, {-1, 2},  {1, 2},
                                             {2, 0},   {1, -2}, {-1, -2}, {-2, 0}};
/* Entry k + 1: (k - 1) mod 6, the direction left of k. */
static const int8_t me_hexagon_next[8] = {5, 0, 1, 2, 3, 4, 5, 0};
static const int8_t me_umh_hexagon16[16][2] = {
    {0, -4}, {0, 4}, {-2, -3}, {2, -3}, {-4, -2}, {4, -2}, {-4, -1}, {4, -1},
    {-4, 0}, {4, 0}, {-4, 1},  {4, 1},  {-4, 2},  {4, 2},  {-2, 3},  {2, 3},
};
/* [vector disagreement class][distortion class], in quarters. */
static const uint8_t me_umh_range_scale[4][4] = {{3, 3, 4, 4}, {3, 4, 4, 4}, {4, 4, 4, 5}, {4, 4, 5, 6}};
static const uint8_t me_block_size_shift[7] = {0, 1, 1, 2, 3, 3, 4};

/* Source of the exhaustive searches' block sums: summing against zeros. */
alignas(16) static const pixel zero_block[8 * ZARN_SOURCE_MB_STRIDE] = {};

/* The state of one integer search. */
typedef struct search_state {
    zarn_encoder *h;
    int bs;           /* block size */
    const pixel *src; /* source luma, stride ZARN_SOURCE_MB_STRIDE */
    pixel *ref;       /* full-pel plane at the block, vector (0, 0) */
    intptr_t stride;
    const uint16_t *cost_x; /* indexed by the quarter-pel x component */
    const uint16_t *cost_y;
    int min_x, min_y, max_x, max_y; /* full-pel limits, inclusive */
    int bx, by, bcost;              /* best so far (full pels) */
} search_state;

static inline int mv_cost_at(const search_state *s, int x, int y)
{
    return s->cost_x[4 * x] + s->cost_y[4 * y];
}

static inline int in_range(const search_state *s, int x, int y)
{
    return x >= s->min_x && x <= s->max_x && y >= s->min_y && y <= s->max_y;
}

static inline pixel *ref_at(const search_state *s, int x, int y)
{
    return s->ref + (intptr_t)y * s->stride + x;
}

static inline int fullpel_cost(const search_state *s, int x, int y)
{
    const zarn_pixel_kernels *k = &s->h->pixel_kernels;
    return k->fullpel_cost[s->bs](s->src, ZARN_SOURCE_MB_STRIDE, ref_at(s, x, y), s->stride) +
           mv_cost_at(s, x, y);
}

static inline void try_position(search_state *s, int x, int y)
{
    int c = fullpel_cost(s, x, y);
    if (c < s->bcost) {
        s->bcost = c;
        s->bx = x;
        s->by = y;
    }
}

/* Four positions (x[i], y[i]) in one kernel call, compared in order. */
static void try_4(search_state *s, const int x[4], const int y[4])
{
    alignas(16) int c[4];
    s->h->pixel_kernels.fullpel_cost_4ref[s->bs](s->src, ref_at(s, x[0], y[0]), ref_at(s, x[1], y[1]),
                                                 ref_at(s, x[2], y[2]), ref_at(s, x[3], y[3]), s->stride, c);
    for (int i = 0; i < 4; i++) {
        c[i] += mv_cost_at(s, x[i], y[i]);
        if (c[i] < s->bcost) {
            s->bcost = c[i];
            s->bx = x[i];
            s->by = y[i];
        }
    }
}

/* Four offsets around (ox, oy). */
static void try_4_around(search_state *s, int ox, int oy, int dx0, int dy0, int dx1, int dy1, int dx2,
                         int dy2, int dx3, int dy3)
{
    const int x[4] = {ox + dx0, ox + dx1, ox + dx2, ox + dx3};
    const int y[4] = {oy + dy0, oy + dy1, oy + dy2, oy + dy3};
    try_4(s, x, y);
}

/* Three offsets of a table around the centre in one call; returns the index of
 * the winner among them (0..2) or -1 when the centre stays. */
static int try_3_dir(search_state *s, const int8_t (*d)[2])
{
    alignas(16) int c[4];
    const int ox = s->bx, oy = s->by;
    s->h->pixel_kernels.fullpel_cost_3ref[s->bs](s->src, ref_at(s, ox + d[0][0], oy + d[0][1]),
                                                 ref_at(s, ox + d[1][0], oy + d[1][1]),
                                                 ref_at(s, ox + d[2][0], oy + d[2][1]), s->stride, c);
    int win = -1;
    for (int i = 0; i < 3; i++) {
        c[i] += mv_cost_at(s, ox + d[i][0], oy + d[i][1]);
        if (c[i] < s->bcost) {
            s->bcost = c[i];
            win = i;
        }
    }
    if (win >= 0) {
        s->bx = ox + d[win][0];
        s->by = oy + d[win][1];
    }
    return win;
}

/* ---- Patterns ---------------------------------------------------------------- */

static void search_diamond(search_state *s, int range)
{
    for (int i = 0; i < range; i++) {
        const int ox = s->bx, oy = s->by;
        try_4_around(s, ox, oy, 0, -1, 0, 1, -1, 0, 1, 0);
        if (s->bx == ox && s->by == oy)
            break;
        if (!in_range(s, s->bx, s->by))
            break;
    }
}

static void search_hexagon(search_state *s, int range)
{
    /* The six points: (-2,0) (-1,+2) (+1,+2), then (+2,0) (+1,-2) (-1,-2). */
    const int ox = s->bx, oy = s->by;
    int dir = -1;
    int w = try_3_dir(s, &me_hexagon_ring[1]);
    if (w >= 0)
        dir = w;
    {
        /* The second half compares against the best so far, from the same centre. */
        alignas(16) int c[4];
        const int8_t(*d)[2] = &me_hexagon_ring[4];
        s->h->pixel_kernels.fullpel_cost_3ref[s->bs](s->src, ref_at(s, ox + d[0][0], oy + d[0][1]),
                                                     ref_at(s, ox + d[1][0], oy + d[1][1]),
                                                     ref_at(s, ox + d[2][0], oy + d[2][1]), s->stride, c);
        for (int i = 0; i < 3; i++) {
            c[i] += mv_cost_at(s, ox + d[i][0], oy + d[i][1]);
            if (c[i] < s->bcost) {
                s->bcost = c[i];
                s->bx = ox + d[i][0];
                s->by = oy + d[i][1];
                dir = 3 + i;
            }
        }
    }

    if (dir >= 0) {
        for (int i = 0; i < (range >> 1) - 1 && in_range(s, s->bx, s->by); i++) {
            int j = try_3_dir(s, &me_hexagon_ring[dir]);
            if (j < 0)
                break;
            dir = me_hexagon_next[dir + j];
        }
    }

    /* Square refinement around the final centre. */
    const int cx = s->bx, cy = s->by;
    try_4_around(s, cx, cy, 0, -1, 0, 1, -1, 0, 1, 0);
    try_4_around(s, cx, cy, -1, -1, -1, 1, 1, -1, 1, 1);
}

/* Horizontal then vertical arms around (ox, oy) from distance start, in steps
 * of two. */
static void search_cross(search_state *s, int ox, int oy, int start, int x_max, int y_max)
{
    int i = start;
    if (x_max <= ZARN_MIN(s->max_x - ox, ox - s->min_x))
        for (; i < x_max - 2; i += 4)
            try_4_around(s, ox, oy, i, 0, -i, 0, i + 2, 0, -i - 2, 0);
    for (; i < x_max; i += 2) {
        if (ox + i <= s->max_x)
            try_position(s, ox + i, oy);
        if (ox - i >= s->min_x)
            try_position(s, ox - i, oy);
    }
    i = start;
    if (y_max <= ZARN_MIN(s->max_y - oy, oy - s->min_y))
        for (; i < y_max - 2; i += 4)
            try_4_around(s, ox, oy, 0, i, 0, -i, 0, i + 2, 0, -i - 2);
    for (; i < y_max; i += 2) {
        if (oy + i <= s->max_y)
            try_position(s, ox, oy + i);
        if (oy - i >= s->min_y)
            try_position(s, ox, oy - i);
    }
}

/* Sum of the L1 distances between consecutive candidates, accumulated as four
 * saturating 16-bit partial sums (x and y of even and of odd pairs) so that the
 * value does not depend on how wide the arithmetic is. */
static int candidate_disagreement(int16_t (*mvc)[2], int n)
{
    int lane[4] = {0, 0, 0, 0};
    for (int i = 0; i < n - 1; i++) {
        int k = 2 * (i & 1);
        lane[k] = ZARN_MIN(lane[k] + abs(mvc[i][0] - mvc[i + 1][0]), 65535);
        lane[k + 1] = ZARN_MIN(lane[k + 1] + abs(mvc[i][1] - mvc[i + 1][1]), 65535);
    }
    return lane[0] + lane[1] + lane[2] + lane[3];
}

static void search_umh(search_state *s, const zarn_me *m, int16_t (*mvc)[2], int i_mvc, int pmx, int pmy,
                       int range)
{
    const int shift = me_block_size_shift[s->bs];
    const int ucost1 = s->bcost;

    try_4_around(s, pmx, pmy, 0, -1, 0, 1, -1, 0, 1, 0);
    if (pmx || pmy)
        try_4_around(s, 0, 0, 0, -1, 0, 1, -1, 0, 1, 0);

    if (s->bs == ZARN_PART_4x4) {
        search_hexagon(s, range);
        return;
    }

    const int ucost2 = s->bcost;
    if ((s->bx || s->by) && (s->bx != pmx || s->by != pmy))
        try_4_around(s, s->bx, s->by, 0, -1, 0, 1, -1, 0, 1, 0);
    int cross_start = s->bcost == ucost2 ? 3 : 1;
    const int ox = s->bx, oy = s->by;

    if (s->bcost == ucost2 && s->bcost < (2000 >> shift)) {
        try_4_around(s, ox, oy, 0, -2, -1, -1, 1, -1, -2, 0);
        try_4_around(s, ox, oy, 2, 0, -1, 1, 1, 1, 0, 2);
        if (s->bcost == ucost1 && ucost1 < (500 >> shift))
            return;
        if (s->bcost == ucost2) {
            const int q = (range >> 1) | 1;
            search_cross(s, ox, oy, 3, q, q);
            try_4_around(s, ox, oy, -1, -2, 1, -2, -2, -1, 2, -1);
            try_4_around(s, ox, oy, -2, 1, 2, 1, -1, 2, 1, 2);
            if (s->bcost == ucost2)
                return;
            cross_start = q + 2;
        }
    }

    /* Widen or narrow the range by how much the candidates agree and how good the
     * match already is. */
    if (i_mvc > 0) {
        int mvd, denom = 1;
        if (i_mvc == 1) {
            mvd = s->bs == ZARN_PART_16x16 ? 25 : abs(m->mvp[0] - mvc[0][0]) + abs(m->mvp[1] - mvc[0][1]);
        } else {
            denom = i_mvc - 1;
            mvd = 0;
            if (s->bs != ZARN_PART_16x16) {
                mvd = abs(m->mvp[0] - mvc[0][0]) + abs(m->mvp[1] - mvc[0][1]);
                denom++;
            }
            mvd += candidate_disagreement(mvc, i_mvc);
        }
        const int c = s->bcost;
        const int dist_class = c < (1000 >> shift)   ? 0
                               : c < (2000 >> shift) ? 1
                               : c < (4000 >> shift) ? 2
                                                     : 3;
        const int mvd_class = mvd < 10 * denom ? 0 : mvd < 20 * denom ? 1 : mvd < 40 * denom ? 2 : 3;
        range = range * me_umh_range_scale[mvd_class][dist_class] >> 2;
    }

    search_cross(s, ox, oy, cross_start, range, range >> 1);
    try_4_around(s, ox, oy, -2, -2, -2, 2, 2, -2, 2, 2);

    /* Uneven multi-hexagon grid around the best so far. */
    const int gx = s->bx, gy = s->by;
    const int room = ZARN_MIN(ZARN_MIN(s->max_x - gx, gx - s->min_x), ZARN_MIN(s->max_y - gy, gy - s->min_y));
    int i = 1;
    do {
        if (4 * i > room) {
            for (int j = 0; j < 16; j++) {
                int x = gx + i * me_umh_hexagon16[j][0], y = gy + i * me_umh_hexagon16[j][1];
                if (in_range(s, x, y))
                    try_position(s, x, y);
            }
        } else {
            for (int row = 0; row < 4; row++) {
                const int8_t(*d)[2] = &me_umh_hexagon16[4 * row];
                try_4_around(s, gx, gy, i * d[0][0], i * d[0][1], i * d[1][0], i * d[1][1], i * d[2][0],
                             i * d[2][1], i * d[3][0], i * d[3][1]);
            }
        }
    } while (++i <= range >> 2);

    if (in_range(s, s->bx, s->by))
        search_hexagon(s, range);
}

/* Candidate record of tesa: the SAD with its vector cost and the position. */
typedef struct sad_record {
    int sad;
    int16_t x, y;
} sad_record;

static void search_exhaustive(search_state *s, const zarn_me *m, int range, int b_tesa)
{
    zarn_encoder *h = s->h;
    const zarn_pixel_kernels *k = &h->pixel_kernels;
    const int bs = s->bs;
    const int min_x = ZARN_MAX(s->bx - range, s->min_x);
    const int max_x = ZARN_MIN(s->bx + range, s->max_x);
    const int min_y = ZARN_MAX(s->by - range, s->min_y);
    const int max_y = ZARN_MIN(s->by + range, s->max_y);
    const int width = (max_x - min_x + 4) & ~3; /* up to three columns past the window */
    if (max_x < min_x || max_y < min_y)
        return;

    /* Block sums of the source and where the reference's sums lie. */
    const int d = bs <= ZARN_PART_8x8 ? 8 : 4;
    const int sum_size = d == 8 ? ZARN_PART_8x8 : ZARN_PART_4x4;
    const intptr_t stride = s->stride;
    alignas(16) int enc_dc[4];
    k->sad_4ref[sum_size](zero_block, s->src, s->src + d, s->src + d * ZARN_SOURCE_MB_STRIDE,
                          s->src + d * ZARN_SOURCE_MB_STRIDE + d, ZARN_SOURCE_MB_STRIDE, enc_dc);
    const int vertical = bs == ZARN_PART_16x16 || bs == ZARN_PART_8x16 || bs == ZARN_PART_4x8;
    const int delta = vertical ? d * (int)stride : d;
    if (bs == ZARN_PART_8x16 || bs == ZARN_PART_4x8)
        enc_dc[1] = enc_dc[2];
    const uint16_t *sums = m->integral;
    if (!sums)
        return; /* a reference without block sums: keep the start */
    if (d == 4)
        sums += stride * (h->fenc->i_height[0] + 64);

    /* Entry x of the x-cost row prices the quarter-pel difference 4 x - mvp.x. */
    const uint16_t *cost_fpel_x = h->mv_cost_fullpel[h->mb.i_qp][(-m->mvp[0]) & 3] + ((-m->mvp[0]) >> 2);

    /* The position list, then the tesa records, in the context's scratch area
     * (sized at thread set-up for the range the vector limits allow). */
    int scratch_range = ZARN_MIN(h->param.analyse.i_me_range, h->param.analyse.i_mv_range);
    if (scratch_range < 0)
        scratch_range = h->param.analyse.i_me_range;
    int16_t *xs = h->scratch_buffer;
    sad_record *records = (sad_record *)(void *)(xs + 2 * scratch_range + 24);

    if (!b_tesa) {
        for (int y = min_y; y <= max_y; y++) {
            const int ycost = s->cost_y[4 * y];
            if (s->bcost <= ycost)
                continue;
            s->bcost -= ycost;
            const int n = k->sea_candidates[bs](enc_dc, sums + min_x + y * stride, delta, cost_fpel_x + min_x,
                                                xs, width, s->bcost);
            int i = 0;
            for (; i < n - 2; i += 3) {
                alignas(16) int c[4];
                pixel *r = ref_at(s, min_x, y);
                k->fullpel_cost_3ref[bs](s->src, r + xs[i], r + xs[i + 1], r + xs[i + 2], stride, c);
                for (int j = 0; j < 3; j++) {
                    c[j] += cost_fpel_x[min_x + xs[i + j]];
                    if (c[j] < s->bcost) {
                        s->bcost = c[j];
                        s->bx = min_x + xs[i + j];
                        s->by = y;
                    }
                }
            }
            s->bcost += ycost;
            for (; i < n; i++)
                try_position(s, min_x + xs[i], y);
        }
        return;
    }

    /* tesa: gather the positions whose SAD is close to the best SAD, keep the
     * best few, then compare those with the real cost. */
    const int factor = range <= 16 ? 10 : range <= 24 ? 11 : 12;
    int bsad = k->sad[bs](s->src, ZARN_SOURCE_MB_STRIDE, ref_at(s, s->bx, s->by), stride) +
               mv_cost_at(s, s->bx, s->by);
    int nrec = 0;
    for (int y = min_y; y <= max_y; y++) {
        const int ycost = s->cost_y[4 * y];
        if (bsad <= ycost)
            continue;
        bsad -= ycost;
        const int n = k->sea_candidates[bs](enc_dc, sums + min_x + y * stride, delta, cost_fpel_x + min_x, xs,
                                            width, (bsad * 17) >> 4);
        pixel *r = ref_at(s, min_x, y);
        int i = 0;
        int sads[4];
        for (; i < n; i += 3) {
            int cnt = ZARN_MIN(3, n - i);
            if (cnt == 3) {
                alignas(16) int c[4];
                k->sad_3ref[bs](s->src, r + xs[i], r + xs[i + 1], r + xs[i + 2], stride, c);
                sads[0] = c[0];
                sads[1] = c[1];
                sads[2] = c[2];
            } else {
                for (int j = 0; j < cnt; j++)
                    sads[j] = k->sad[bs](s->src, ZARN_SOURCE_MB_STRIDE, r + xs[i + j], stride);
            }
            for (int j = 0; j < cnt; j++) {
                const int x = min_x + xs[i + j];
                const int sad = sads[j] + cost_fpel_x[x];
                if (sad < (bsad * factor) >> 3) {
                    bsad = ZARN_MIN(bsad, sad);
                    records[nrec].sad = sad + ycost;
                    records[nrec].x = (int16_t)x;
                    records[nrec].y = (int16_t)y;
                    nrec++;
                }
            }
        }
        bsad += ycost;
    }

    const int limit = range >> 1;
    int t = (bsad * factor) >> 3;
    while (nrec > 2 * limit && t > bsad) {
        t = (t + bsad) >> 1;
        int n = 0;
        for (int i = 0; i < nrec; i++)
            if (records[i].sad <= t)
                records[n++] = records[i];
        nrec = n;
    }
    while (nrec > limit) {
        int worst = 0;
        for (int i = 1; i < nrec; i++)
            if (records[i].sad > records[worst].sad)
                worst = i;
        records[worst] = records[--nrec];
    }
    for (int i = 0; i < nrec; i++)
        try_position(s, records[i].x, records[i].y);
}

/* ---- The search ---------------------------------------------------------------- */

/* Cost of a quarter-pel position through the interpolated reference. */
static int qpel_cost(search_state *s, const zarn_me *m, int mx, int my)
{
    zarn_encoder *h = s->h;
    const int bw = zarn_block_width[s->bs], bh = zarn_block_height[s->bs];
    alignas(32) pixel buf[16 * 16];
    intptr_t stride = 16;
    pixel *p = h->mc_kernels.luma_reference(buf, &stride, (pixel **)m->p_ref_planes, m->i_stride[0], mx, my,
                                            bw, bh, &m->weight[0]);
    return h->pixel_kernels.fullpel_cost[s->bs](s->src, ZARN_SOURCE_MB_STRIDE, p, stride) + s->cost_x[mx] +
           s->cost_y[my];
}

void zarn_motion_search(zarn_encoder *h, zarn_me *m, int16_t (*mvc)[2], int i_mvc, int *p_halfpel_thresh)
{
    zarn_mb_context *mb = &h->mb;
    search_state s;
    s.h = h;
    s.bs = m->i_block_size;
    s.src = m->p_source[0];
    s.ref = m->p_ref_weighted;
    s.stride = m->i_stride[0];
    s.cost_x = m->p_mv_cost - m->mvp[0];
    s.cost_y = m->p_mv_cost - m->mvp[1];
    s.min_x = mb->mv_fullpel_limits[0][0];
    s.min_y = mb->mv_fullpel_limits[0][1];
    s.max_x = mb->mv_fullpel_limits[1][0];
    s.max_y = mb->mv_fullpel_limits[1][1];
    s.bcost = ZARN_COST_MAX;
    i_mvc = ZARN_MIN(i_mvc, 15);

    const int subme = mb->i_subme;
    int pmx, pmy;
    int bpred_x = 0, bpred_y = 0, bpred_cost = ZARN_COST_MAX;

    if (subme >= 3) {
        /* Start from whichever of the predictor and the candidates is best at
         * quarter-pel precision. */
        const int px = zarn_clip3(m->mvp[0], 4 * s.min_x, 4 * s.max_x);
        const int py = zarn_clip3(m->mvp[1], 4 * s.min_y, 4 * s.max_y);
        const int pcost = qpel_cost(&s, m, px, py);
        pmx = (px + 2) >> 2;
        pmy = (py + 2) >> 2;
        bpred_x = px;
        bpred_y = py;
        int best_packed = pcost * 16;
        int kept = 0;
        int16_t cand[15][2];
        for (int i = 0; i < i_mvc; i++) {
            int cx = mvc[i][0], cy = mvc[i][1];
            if ((cx == px && cy == py) || (cx == 0 && cy == 0))
                continue;
            cand[kept][0] = (int16_t)zarn_clip3(cx, 4 * s.min_x, 4 * s.max_x);
            cand[kept][1] = (int16_t)zarn_clip3(cy, 4 * s.min_y, 4 * s.max_y);
            kept++;
        }
        for (int i = 0; i < kept; i++) {
            /* A repeat of the predictor or of an earlier candidate cannot win
             * (its index makes its packed cost the larger): no prediction and
             * no cost for it. */
            int repeat = cand[i][0] == px && cand[i][1] == py;
            for (int j = 0; j < i && !repeat; j++)
                repeat = cand[j][0] == cand[i][0] && cand[j][1] == cand[i][1];
            if (repeat)
                continue;
            int c = qpel_cost(&s, m, cand[i][0], cand[i][1]) * 16 + i + 1;
            if (c < best_packed) {
                best_packed = c;
                bpred_x = cand[i][0];
                bpred_y = cand[i][1];
            }
        }
        bpred_cost = best_packed >> 4;
        s.bx = (bpred_x + 2) >> 2;
        s.by = (bpred_y + 2) >> 2;
        s.bcost = ((bpred_x | bpred_y) & 3) ? fullpel_cost(&s, s.bx, s.by) : bpred_cost;

        if (px || py) {
            if (s.bx || s.by)
                try_position(&s, 0, 0);
        } else if (s.bcost > pcost) {
            s.bx = 0;
            s.by = 0;
            s.bcost = pcost;
        }
    } else {
        /* Full-pel predictors; the rounded predictor is compared without its vector
         * cost. */
        pmx = zarn_clip3((m->mvp[0] + 2) >> 2, s.min_x, s.max_x);
        pmy = zarn_clip3((m->mvp[1] + 2) >> 2, s.min_y, s.max_y);
        s.bx = pmx;
        s.by = pmy;
        const zarn_pixel_kernels *k = &h->pixel_kernels;
        int best_packed =
            k->fullpel_cost[s.bs](s.src, ZARN_SOURCE_MB_STRIDE, ref_at(&s, pmx, pmy), s.stride) * 16;
        int index = 0;
        for (int i = 0; i < i_mvc; i++) {
            int cx = (mvc[i][0] + 2) >> 2, cy = (mvc[i][1] + 2) >> 2;
            if ((cx == pmx && cy == pmy) || (cx == 0 && cy == 0))
                continue;
            cx = zarn_clip3(cx, s.min_x, s.max_x);
            cy = zarn_clip3(cy, s.min_y, s.max_y);
            index++;
            int c = fullpel_cost(&s, cx, cy) * 16 + index;
            if (c < best_packed) {
                best_packed = c;
                s.bx = cx;
                s.by = cy;
            }
        }
        s.bcost = best_packed >> 4;
        if (pmx || pmy)
            try_position(&s, 0, 0);
    }

    const int range = h->param.analyse.i_me_range;
    switch (mb->i_me) {
    case ZARN_ME_DIA:
        search_diamond(&s, range);
        break;
    case ZARN_ME_HEX:
        search_hexagon(&s, range);
        break;
    case ZARN_ME_UMH:
        search_umh(&s, m, mvc, i_mvc, pmx, pmy, range);
        break;
    case ZARN_ME_ESA:
    case ZARN_ME_TESA:
        search_exhaustive(&s, m, range, mb->i_me == ZARN_ME_TESA);
        break;
    default:
        break;
    }

    if (subme < 3) {
        m->mv_cost = mv_cost_at(&s, s.bx, s.by);
        m->cost = s.bcost + (s.bx == pmx && s.by == pmy ? m->mv_cost : 0);
        m->mv[0] = (int16_t)(4 * s.bx);
        m->mv[1] = (int16_t)(4 * s.by);
    } else if (bpred_cost < s.bcost) {
        m->mv[0] = (int16_t)bpred_x;
        m->mv[1] = (int16_t)bpred_y;
        m->cost = bpred_cost;
    } else {
        m->mv[0] = (int16_t)(4 * s.bx);
        m->mv[1] = (int16_t)(4 * s.by);
        m->cost = s.bcost;
    }

    if (subme >= 2)
        zarn_me_refine_subpel(h, m, zarn_subpel_pass_counts[subme][2], zarn_subpel_pass_counts[subme][3],
                              p_halfpel_thresh, 0);
}
