/*
 * deblock_frame.cpp: boundary strengths of a coded macroblock, the loop filter
 * of one macroblock row of the reconstruction frame, and the filter of the inner
 * edges of the current macroblock for rate-distortion decisions.
 *
 * Every macroblock filters its own left and top edges and its inner edges, so a
 * row can be filtered as soon as it and the rows above it are final.
 */
#include "common/context.h"

/* ---- Shared helpers ------------------------------------------------------------------- */

static inline void set4(uint8_t *p, int v) { memset(p, v, 4); }
static inline int any4(const uint8_t *p) { return p[0] | p[1] | p[2] | p[3]; }

/* Offsets of the filter thresholds in the build's QP scale (the tables are
 * indexed by the 8-bit QP), and the QP at or below which no inner edge can be
 * filtered. */
static inline int alpha_offset(const zarn_encoder *h) { return h->sh.i_alpha_c0_offset - ZARN_QP_BD_OFFSET; }
static inline int beta_offset(const zarn_encoder *h) { return h->sh.i_beta_offset - ZARN_QP_BD_OFFSET; }

static inline int qp_threshold(const zarn_encoder *h)
{
    int a = alpha_offset(h), b = beta_offset(h);
    return 15 - ZARN_MIN(a, b) - ZARN_MAX(0, h->pps->i_chroma_qp_index_offset);
}

/* An I_PCM macroblock's edges are filtered at internal QP 0 (below the depth
 * offset in 9- and 10-bit), whatever the stored QP: what libavcodec's decoder,
 * the most used one, does, so that its pictures match the reconstruction. */
static inline int filter_qp(const zarn_mb_context *mb, int xy)
{
    return mb->type[xy] == ZARN_MB_I_PCM ? 0 : mb->qp[xy];
}

/* One edge: 16 lines (or the kernel's geometry) at pix. Normal kernels take the
 * four bS values, strong kernels (intra set) none; chroma adds 1 to tC0. */
typedef struct edge_filter {
    int a, b; /* threshold offsets */
} edge_filter;

static inline int edge_thresholds(const edge_filter *f, int qp, int *alpha, int *beta)
{
    int index_a = zarn_clip3(qp + f->a, ZARN_DEBLOCK_INDEX_MIN, ZARN_DEBLOCK_INDEX_MAX);
    int index_b = zarn_clip3(qp + f->b, ZARN_DEBLOCK_INDEX_MIN, ZARN_DEBLOCK_INDEX_MAX);
    *alpha = zarn_deblock_alpha(index_a) << (ZARN_BIT_DEPTH - 8);
    *beta = zarn_deblock_beta(index_b) << (ZARN_BIT_DEPTH - 8);
    return index_a;
}

static void filter_normal(const edge_filter *f, zarn_deblock_inter_fn fn, pixel *pix, intptr_t stride,
                          const uint8_t bs[4], int qp, int b_chroma)
{
    int alpha, beta;
    int index_a = edge_thresholds(f, qp, &alpha, &beta);
    if (!any4(bs) || !alpha || !beta)
        return;
    int8_t tc0[4];
    for (int i = 0; i < 4; i++)
        tc0[i] = (int8_t)(zarn_deblock_tc0(index_a, bs[i]) * (1 << (ZARN_BIT_DEPTH - 8)) + b_chroma);
    fn(pix, stride, alpha, beta, tc0);
}

static void filter_strong(const edge_filter *f, zarn_deblock_intra_fn fn, pixel *pix, intptr_t stride, int qp)
{
    int alpha, beta;
    edge_thresholds(f, qp, &alpha, &beta);
    if (!alpha || !beta)
        return;
    fn(pix, stride, alpha, beta);
}

/* ---- Boundary strength ---------------------------------------------------------------- */

/* The neighbour data the strength kernel compares, taken from the per-macroblock
 * arrays for neighbours outside the slice (filtered across slice edges) and
 * converted to the current macroblock's frame or field units. */
static void refill_top(zarn_encoder *h, uint8_t *nnz, int8_t (*ref)[40], int16_t (*mv)[40][2], int lists)
{
    zarn_mb_context *mb = &h->mb;
    int t = mb->i_top_xy, x = mb->i_mb_x, y = mb->i_top_y;
    memcpy(&nnz[4], &mb->nnz[t][12], 4);
    int convert = h->sh.b_mbaff ? (int)mb->field[t] - mb->b_field_mb : 0;
    for (int l = 0; l < lists; l++) {
        int i8 = 2 * x + (2 * y + 1) * mb->i_8x8_array_stride;
        int i4 = 4 * x + (4 * y + 3) * mb->i_4x4_array_stride;
        for (int i = 0; i < 4; i++) {
            int r = mb->ref[l][i8 + (i >> 1)];
            int vx = mb->mv[l][i4 + i][0], vy = mb->mv[l][i4 + i][1];
            if (r >= 0 && convert > 0) /* field neighbour into a frame macroblock */
                r >>= 1, vy *= 2;
            else if (r >= 0 && convert < 0)
                r *= 2, vy /= 2;
            ref[l][4 + i] = (int8_t)r;
            mv[l][4 + i][0] = (int16_t)vx;
            mv[l][4 + i][1] = (int16_t)vy;
        }
    }
}

static void refill_left(zarn_encoder *h, uint8_t *nnz, int8_t (*ref)[40], int16_t (*mv)[40][2], int lists)
{
    zarn_mb_context *mb = &h->mb;
    const zarn_mb_left_map *map = mb->left_index_map;
    int convert = h->sh.b_mbaff ? (int)mb->field[mb->i_left_xy[0]] - mb->b_field_mb : 0;
    for (int r = 0; r < 4; r++)
        nnz[11 + 8 * r] = mb->nnz[mb->i_left_xy[r >> 1]][map->nnz[r]];
    for (int l = 0; l < lists; l++)
        for (int r = 0; r < 4; r++) {
            int k = r >> 1;
            int rf = mb->ref[l][mb->i_left_8x8_index[k] + 1 + map->ref[r] * mb->i_8x8_array_stride];
            const int16_t *v = mb->mv[l][mb->i_left_4x4_index[k] + 3 + map->mv[r] * mb->i_4x4_array_stride];
            int vx = v[0], vy = v[1];
            if (rf >= 0 && convert > 0)
                rf >>= 1, vy *= 2;
            else if (rf >= 0 && convert < 0)
                rf *= 2, vy /= 2;
            ref[l][11 + 8 * r] = (int8_t)rf;
            mv[l][11 + 8 * r][0] = (int16_t)vx;
            mv[l][11 + 8 * r][1] = (int16_t)vy;
        }
}

/* 1 when any of the four counts of the 8x8 block holding raster 4x4 row r and
 * column c of stored counts n is nonzero. */
static inline int block8_nonzero(const uint8_t *n, int r, int c)
{
    int i = 4 * (r & ~1) + (c & ~1);
    return (n[i] | n[i + 1] | n[i + 4] | n[i + 5]) != 0;
}

/* CAVLC codes an 8x8 transform block as four interleaved 4x4 blocks, so its
 * per-4x4 counts do not say which samples have coefficients: count the whole 8x8
 * block as coded. */
static void nnz_for_8x8_transform(zarn_encoder *h, uint8_t *nnz, int avail)
{
    zarn_mb_context *mb = &h->mb;
    if ((avail & ZARN_AVAIL_TOP) && mb->transform_8x8[mb->i_top_xy])
        for (int i = 0; i < 4; i++)
            nnz[4 + i] = (uint8_t)block8_nonzero(mb->nnz[mb->i_top_xy], 3, i);
    if (avail & ZARN_AVAIL_LEFT)
        for (int r = 0; r < 4; r++) {
            int l = mb->i_left_xy[r >> 1];
            if (mb->transform_8x8[l])
                nnz[11 + 8 * r] = (uint8_t)block8_nonzero(mb->nnz[l], mb->left_index_map->nnz[r] >> 2, 3);
        }
    if (mb->b_transform_8x8)
        for (int b = 0; b < 4; b++) {
            uint8_t *p = &nnz[12 + 2 * (b & 1) + 16 * (b >> 1)];
            int v = (p[0] | p[1] | p[8] | p[9]) != 0;
            p[0] = p[1] = p[8] = p[9] = (uint8_t)v;
        }
}

/* Left edge of an MBAFF macroblock whose left pair has the other field flag:
 * each half-row pairs with a block of the top or the bottom left macroblock. */
static void mixed_left_edge(zarn_encoder *h, const uint8_t *nnz, uint8_t (*bs)[8][4], int cavlc_8x8)
{
    static const uint8_t left_rows[3][8] = {{0, 0, 0, 0, 1, 1, 1, 1}, {2, 2, 2, 2, 3, 3, 3, 3}, {0, 1, 2, 3, 0, 1, 2, 3}};
    zarn_mb_context *mb = &h->mb;
    int s = mb->i_mb_array_stride, y = mb->i_mb_y, field = mb->b_field_mb;
    const int top = mb->i_mb_xy - 1 - (y & 1) * s;
    const int left[2] = {top, top + s}; /* the left pair's top and bottom macroblocks */
    const uint8_t *rows = left_rows[field ? 2 : y & 1];
    for (int j = 0; j < 8; j++) {
        int l = left[field ? j >> 2 : j & 1];
        int row = rows[j];
        int left_coded = cavlc_8x8 && mb->transform_8x8[l] ? block8_nonzero(mb->nnz[l], row, 3) : mb->nnz[l][4 * row + 3] != 0;
        int v = left_coded || nnz[12 + 8 * (j >> 1)] ? 2 : 1;
        if (field)
            bs[0][j < 4 ? 0 : 4][j & 3] = (uint8_t)v;
        else
            bs[0][j & 1 ? 4 : 0][j >> 1] = (uint8_t)v;
    }
}

/* Top edge of an MBAFF macroblock whose top neighbour has the other field flag. */
static void mixed_top_edge(zarn_encoder *h, const uint8_t *nnz, uint8_t (*bs)[8][4], int cavlc_8x8)
{
    zarn_mb_context *mb = &h->mb;
    int s = mb->i_mb_array_stride, xy = mb->i_mb_xy;
    if (!mb->b_field_mb && !(mb->i_mb_y & 1)) {
        /* a frame top macroblock under a field pair: one edge against each field */
        for (int k = 0; k < 2; k++) {
            int n = xy - 2 * s + k * s;
            for (int i = 0; i < 4; i++) {
                int coded = cavlc_8x8 && mb->transform_8x8[n] ? block8_nonzero(mb->nnz[n], 3, i) : mb->nnz[n][12 + i] != 0;
                bs[1][4 * k][i] = (uint8_t)(coded || nnz[12 + i] ? 2 : 1);
            }
        }
        return;
    }
    for (int i = 0; i < 4; i++)
        if (!bs[1][0][i])
            bs[1][0][i] = 1;
}

void zarn_mb_edge_strength(zarn_encoder *h)
{
    zarn_mb_context *mb = &h->mb;
    uint8_t (*bs)[8][4] = mb->cache.edge_strength;
    const int chroma444 = zarn_chroma_format(h) == ZARN_CHROMA_444;
    if (!bs) /* a context without an edge-strength store */
        return;

    if (zarn_mb_is_intra(mb->i_type)) {
        /* boundary edges are left to the row filter, which knows the neighbours */
        for (int e = 1; e < 4; e++)
            set4(bs[0][e], 3), set4(bs[1][e], 3);
        return;
    }
    if (mb->b_transform_8x8 && !chroma444) {
        int mask = 0xf >> mb->i_chroma_shift_y;
        if ((mb->i_cbp_luma & mask) == mask) {
            /* every edge the filter reads touches a coded 8x8 block */
            set4(bs[0][0], 2), set4(bs[0][2], 2), set4(bs[0][4], 2);
            for (int e = 0; e <= 4; e++)
                set4(bs[1][e], 2);
            return;
        }
    }

    /* Work on copies: the cache still has to be stored as it is. */
    const int lists = h->sh.i_type == 1 ? 2 : 1;
    ZARN_ALIGNED(16) uint8_t nnz[120];
    ZARN_ALIGNED(16) int8_t ref[2][40];
    ZARN_ALIGNED(16) int16_t mv[2][40][2];
    memcpy(nnz, mb->cache.nnz, sizeof(nnz));
    memcpy(ref, mb->cache.ref, sizeof(ref));
    memcpy(mv, mb->cache.mv, sizeof(mv));

    int avail = mb->i_avail;
    if (h->sh.i_disable_deblocking_filter_idc != 2) {
        int added = mb->i_avail_frame & ~mb->i_avail;
        if (added & ZARN_AVAIL_TOP)
            refill_top(h, nnz, ref, mv, lists);
        if (added & ZARN_AVAIL_LEFT)
            refill_left(h, nnz, ref, mv, lists);
        avail = mb->i_avail_frame;
    }
    if (h->sh.i_type == 0 && h->param.analyse.i_weightp == 2) {
        /* duplicated references of one frame must compare equal */
        static const uint8_t compared[] = {4, 5, 6, 7, 11, 19, 27, 35, 12, 13, 14, 15, 20, 21, 22, 23,
                                           28, 29, 30, 31, 36, 37, 38, 39};
        for (int i = 0; i < ZARN_ARRAY_SIZE(compared); i++)
            ref[0][compared[i]] = mb->deblock_ref_ids[ref[0][compared[i]]];
    }
    const int cavlc_8x8 = !h->param.b_cabac && h->pps->b_transform_8x8_mode;
    if (cavlc_8x8)
        nnz_for_8x8_transform(h, nnz, avail);

    h->deblock_kernels.strength(nnz, ref, mv, bs, 4 >> mb->b_field_mb, h->sh.i_type == 1);

    if (h->sh.b_mbaff) {
        if ((avail & ZARN_AVAIL_LEFT) && mb->field[mb->i_mb_xy - 1] != mb->b_field_mb)
            mixed_left_edge(h, nnz, bs, cavlc_8x8);
        if ((avail & ZARN_AVAIL_TOP) && mb->field[mb->i_top_xy] != mb->b_field_mb)
            mixed_top_edge(h, nnz, bs, cavlc_8x8);
    }
}

/* ---- The row filter ----------------------------------------------------------------- */

/* Planes of the macroblock being filtered: luma and, for 4:2:0 and 4:2:2, the
 * interleaved chroma plane; for 4:4:4 two more luma-like planes. */
typedef struct mb_planes {
    pixel *p[3];
    intptr_t stride[3]; /* line step inside the macroblock (doubled for field macroblocks) */
    intptr_t frame_stride[3];
    int chroma_height;  /* chroma lines of a macroblock (4:2:0 and 4:2:2) */
} mb_planes;

static void locate_planes(zarn_encoder *h, mb_planes *m, int x, int y, int field)
{
    zarn_frame *f = h->recon_frame;
    const int cf = zarn_chroma_format(h);
    const int planes = cf == ZARN_CHROMA_444 ? 3 : cf == ZARN_CHROMA_400 ? 1 : 2;
    m->chroma_height = 16 >> h->mb.i_chroma_shift_y;
    for (int i = 0; i < planes; i++) {
        int height = i && cf != ZARN_CHROMA_444 ? m->chroma_height : 16;
        intptr_t stride = f->i_stride[i];
        /* A bottom field macroblock starts one line below its pair's top one. */
        intptr_t row = field && (y & 1) ? (intptr_t)(y - 1) * height + 1 : (intptr_t)y * height;
        m->p[i] = f->plane[i] + row * stride + 16 * x;
        m->stride[i] = stride << field;
        m->frame_stride[i] = stride;
    }
    for (int i = planes; i < 3; i++)
        m->p[i] = NULL;
}

typedef struct neighbour_qp {
    int q, qc;
} neighbour_qp;

static inline neighbour_qp averaged_qp(zarn_encoder *h, int q, int n)
{
    int qn = filter_qp(&h->mb, n);
    neighbour_qp r = {(q + qn + 1) >> 1, (h->chroma_qp_map[q] + h->chroma_qp_map[qn] + 1) >> 1};
    return r;
}

/* Marks the QP of macroblocks whose caller flags ask to be told that
 * deblocking touched them. */
static inline void mark_used_qp(zarn_encoder *h, int xy, int n)
{
    zarn_frame *f = h->fenc;
    if (!f || !f->mb_flags || !f->used_qp)
        return;
    if (f->mb_flags[xy] & 1)
        f->used_qp[xy] |= 0xff;
    if (f->mb_flags[n] & 1)
        f->used_qp[n] |= 0xff;
}

/* A vertical (dir 0) or horizontal (dir 1) edge of every plane at luma offset
 * off (chroma offset off_c), with the normal or the strong filter. */
static void filter_edge_planes(zarn_encoder *h, const edge_filter *f, const mb_planes *m, int dir, int b_strong,
                               const uint8_t bs[4], int q, int qc, intptr_t off, intptr_t off_c, int b_chroma_too)
{
    zarn_deblock_kernels *k = &h->deblock_kernels;
    const int cf = zarn_chroma_format(h);
    if (b_strong)
        filter_strong(f, k->luma_intra[dir], m->p[0] + off, m->stride[0], q);
    else
        filter_normal(f, k->luma[dir], m->p[0] + off, m->stride[0], bs, q, 0);
    if (!b_chroma_too || cf == ZARN_CHROMA_400)
        return;
    if (cf == ZARN_CHROMA_444) {
        for (int i = 1; i < 3; i++) {
            if (b_strong)
                filter_strong(f, k->luma_intra[dir], m->p[i] + off, m->stride[i], qc);
            else
                filter_normal(f, k->luma[dir], m->p[i] + off, m->stride[i], bs, qc, 0);
        }
        return;
    }
    if (b_strong)
        filter_strong(f, k->chroma_intra[dir], m->p[1] + off_c, m->stride[1], qc);
    else
        filter_normal(f, k->chroma[dir], m->p[1] + off_c, m->stride[1], bs, qc, 1);
}

static void deblock_macroblock(zarn_encoder *h, const edge_filter *f, int x, int y, int qp_thresh)
{
    zarn_mb_context *mb = &h->mb;
    const int s = mb->i_mb_array_stride, xy = x + y * s;
    const int mbaff = h->sh.b_mbaff;
    const int cf = zarn_chroma_format(h);
    const int chroma444 = cf == ZARN_CHROMA_444;
    const int field = h->param.b_interlaced ? mb->field[xy] : 0;
    mb->b_field_mb = field;
    const int intra = zarn_mb_is_intra(mb->type[xy]);
    const int q = filter_qp(mb, xy), qc = h->chroma_qp_map[q];
    const int t8x8 = mb->transform_8x8[xy];
    const int first_edge_only =
        (mb->partition[xy] == ZARN_PART_MB_16x16 && !mb->cbp[xy] && !intra) || q <= qp_thresh;
    uint8_t (*bs)[8][4] = mb->edge_strength_store[y & 1][h->param.b_sliced_threads ? xy : x];
    const int same_slice_only = h->sh.i_disable_deblocking_filter_idc == 2;

    mb_planes m;
    locate_planes(h, &m, x, y, field);

    /* Left edge. */
    if (x > 0 && (!same_slice_only || mb->slice_of_mb[xy - 1] == mb->slice_of_mb[xy])) {
        int left_field = mbaff ? mb->field[xy - 1] : 0;
        if (mbaff && left_field != field) {
            /* two halves, one against each macroblock of the left pair */
            zarn_deblock_kernels *k = &h->deblock_kernels;
            int top = xy - 1 - (y & 1) * s;
            for (int half = 0; half < 2; half++) {
                int n = top + half * s;
                int n_intra = zarn_mb_is_intra(mb->type[n]);
                neighbour_qp nq = averaged_qp(h, q, n);
                const uint8_t *b = bs[0][4 * half];
                if (!(intra || n_intra) && !any4(b))
                    continue;
                mark_used_qp(h, xy, n);
                intptr_t luma_step = 2 * m.frame_stride[0];
                pixel *luma = m.p[0] + half * (field ? 16 * m.frame_stride[0] : m.frame_stride[0]);
                if (intra || n_intra)
                    filter_strong(f, k->luma_intra_mbaff, luma, luma_step, nq.q);
                else
                    filter_normal(f, k->luma_mbaff, luma, luma_step, b, nq.q, 0);
                if (cf == ZARN_CHROMA_400)
                    continue;
                for (int i = 1; i < (chroma444 ? 3 : 2); i++) {
                    intptr_t step = 2 * m.frame_stride[i];
                    int lines = chroma444 ? 16 : m.chroma_height;
                    pixel *c = m.p[i] + half * (field ? lines * m.frame_stride[i] : m.frame_stride[i]);
                    if (intra || n_intra)
                        filter_strong(f, k->chroma_intra_mbaff, c, step, nq.qc);
                    else
                        filter_normal(f, k->chroma_mbaff, c, step, b, nq.qc, !chroma444);
                }
            }
        } else {
            int n = xy - 1;
            int strong = intra || zarn_mb_is_intra(mb->type[n]);
            if (strong || any4(bs[0][0])) {
                mark_used_qp(h, xy, n);
                neighbour_qp nq = averaged_qp(h, q, n);
                filter_edge_planes(h, f, &m, 0, strong, bs[0][0], nq.q, nq.qc, 0, 0, 1);
            }
        }
    }

    /* Inner vertical edges. */
    if (!first_edge_only)
        for (int e = 1; e < 4; e++) {
            if (t8x8 && (e & 1))
                continue;
            int chroma = chroma444 || e == 2;
            filter_edge_planes(h, f, &m, 0, 0, bs[0][e], q, qc, 4 * e, chroma444 ? 4 * e : 8, chroma);
        }

    /* Top edge. */
    int top_exists = field ? y > 1 : y > 0;
    /* Above a slice thread's band lies another thread's slice, perhaps still
     * being coded: never filtered against (the bands filter within their
     * slices only), so not even looked at. */
    const int band_first_mb = h->param.b_sliced_threads ? h->i_thread_row_start * s : 0;
    if (h->param.b_sliced_threads && y == h->i_thread_row_start)
        top_exists = 0;
    if (top_exists) {
        int n;
        if (!mbaff)
            n = xy - s;
        else if (field)
            n = (y & 1) || mb->field[xy - s] ? xy - 2 * s : xy - s;
        else
            n = xy - s;
        if (n >= band_first_mb && (!same_slice_only || mb->slice_of_mb[n] == mb->slice_of_mb[xy])) {
            int n_intra = zarn_mb_is_intra(mb->type[n]);
            if (mbaff && !field && !(y & 1) && mb->field[xy - s]) {
                /* a frame macroblock under a field pair: one pass per field of it */
                for (int j = 0; j < 2; j++) {
                    int nj = xy - 2 * s + j * s;
                    int nj_intra = zarn_mb_is_intra(mb->type[nj]);
                    uint8_t b[4];
                    memcpy(b, bs[1][4 * j], 4);
                    if (intra || nj_intra)
                        set4(b, 3);
                    if (!any4(b))
                        continue;
                    mark_used_qp(h, xy, nj);
                    neighbour_qp nq = averaged_qp(h, q, nj);
                    mb_planes mj = m;
                    for (int i = 0; i < 3; i++)
                        if (mj.p[i]) {
                            mj.p[i] += j * m.frame_stride[i];
                            mj.stride[i] = 2 * m.frame_stride[i];
                        }
                    filter_edge_planes(h, f, &mj, 1, 0, b, nq.q, nq.qc, 0, 0, 1);
                }
            } else {
                int either_intra = intra || n_intra;
                int strong = either_intra && (!mbaff || (!field && !mb->field[n]));
                uint8_t b[4];
                memcpy(b, bs[1][0], 4);
                if (either_intra && !strong)
                    set4(b, 3);
                if (strong || any4(b)) {
                    mark_used_qp(h, xy, n);
                    neighbour_qp nq = averaged_qp(h, q, n);
                    filter_edge_planes(h, f, &m, 1, strong, b, nq.q, nq.qc, 0, 0, 1);
                }
            }
        }
    }

    /* Inner horizontal edges. */
    if (!first_edge_only)
        for (int e = 1; e < 4; e++) {
            int luma = !(t8x8 && (e & 1));
            int chroma;
            intptr_t off_c = 0;
            if (chroma444) {
                chroma = luma;
                off_c = 4 * e * m.stride[1];
            } else if (cf == ZARN_CHROMA_422) {
                chroma = 1;
                off_c = 4 * e * m.stride[1];
            } else {
                chroma = e == 2;
                off_c = 4 * m.stride[1];
            }
            zarn_deblock_kernels *k = &h->deblock_kernels;
            if (luma)
                filter_normal(f, k->luma[1], m.p[0] + 4 * e * m.stride[0], m.stride[0], bs[1][e], q, 0);
            if (!chroma || cf == ZARN_CHROMA_400)
                continue;
            if (chroma444)
                for (int i = 1; i < 3; i++)
                    filter_normal(f, k->luma[1], m.p[i] + off_c, m.stride[i], bs[1][e], qc, 0);
            else
                filter_normal(f, k->chroma[1], m.p[1] + off_c, m.stride[1], bs[1][e], qc, 1);
        }
}

void zarn_deblock_mb_row(zarn_encoder *h, int mb_y)
{
    zarn_mb_context *mb = &h->mb;
    const edge_filter f = {alpha_offset(h), beta_offset(h)};
    const int qp_thresh = qp_threshold(h);
    const int mbaff = h->sh.b_mbaff;
    const int saved_field = mb->b_field_mb;
    for (int x = 0; x < mb->i_width_in_mbs; x++)
        for (int k = 0; k <= mbaff; k++) {
            int y = mb_y + k;
            if (y >= mb->i_height_in_mbs)
                break;
            if (h->mc_kernels.prefetch_source)
                zarn_mb_prefetch_source(h, h->recon_frame, x, y);
            deblock_macroblock(h, &f, x, y, qp_thresh);
        }
    mb->b_field_mb = saved_field;
}

/* ---- Inner edges of the current macroblock --------------------------------------------- */

void zarn_mb_deblock_recon(zarn_encoder *h)
{
    zarn_mb_context *mb = &h->mb;
    const int intra = zarn_mb_is_intra(mb->i_type);
    if ((!intra && mb->i_partition == ZARN_PART_MB_16x16 && !mb->i_cbp_luma) || mb->i_qp <= qp_threshold(h))
        return;
    uint8_t (*bs)[8][4] = mb->cache.edge_strength;
    if (intra) {
        for (int e = 1; e < 4; e++)
            set4(bs[0][e], 3), set4(bs[1][e], 3);
    } else {
        h->deblock_kernels.strength(mb->cache.nnz, mb->cache.ref, mb->cache.mv, bs, 4 >> mb->b_field_mb,
                                    h->sh.i_type == 1);
    }
    const edge_filter f = {alpha_offset(h), beta_offset(h)};
    const int planes = zarn_chroma_format(h) == ZARN_CHROMA_444 ? 3 : 1;
    zarn_deblock_kernels *k = &h->deblock_kernels;
    for (int i = 0; i < planes; i++) {
        int q = i ? mb->i_chroma_qp : mb->i_qp;
        pixel *p = mb->p_rec[i];
        for (int dir = 0; dir < 2; dir++)
            for (int e = 1; e < 4; e++) {
                if (mb->b_transform_8x8 && (e & 1))
                    continue;
                pixel *pix = dir ? p + 4 * e * ZARN_RECON_STRIDE : p + 4 * e;
                filter_normal(&f, k->luma[dir], pix, ZARN_RECON_STRIDE, bs[dir][e], q, 0);
            }
    }
}
