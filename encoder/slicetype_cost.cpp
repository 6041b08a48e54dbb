/*
 * slicetype_cost.cpp: the lowres cost estimate every lookahead decision rests
 * on. Frame b is measured against a past frame p0 and a future frame p1 on the
 * half-resolution planes, one 8x8 block per macroblock, at a fixed low QP.
 * Results are cached in the frame (costs -1 and vectors 0x7fff until computed),
 * so the overlapping queries of the B-frame decision and the MB-tree each cost
 * one search. The same estimates, weighted by the per-macroblock QP offsets,
 * are what rate control calls a frame's complexity.
 */
#include "encoder/slicetype.h"
#include "encoder/weightp.h"
#include "common/worker_pool.h"

/* 256 * 2^(k/64) - 256, rounded. */
static const uint8_t exp2_fraction[64] = {
    0,   3,   6,   8,   11,  14,  17,  20,  23,  26,  29,  32,  36,  39,  42,  45,
    48,  52,  55,  58,  62,  65,  69,  72,  76,  80,  83,  87,  91,  94,  98,  102,
    106, 110, 114, 118, 122, 126, 130, 135, 139, 143, 147, 152, 156, 161, 165, 170,
    175, 179, 184, 189, 194, 198, 203, 208, 214, 219, 224, 229, 234, 240, 245, 250};

uint16_t zarn_inv_qscale_fix8(float x)
{
    const int i = (int)(x * -10.666667f + 512.5f);
    if (i < 0)
        return 0;
    if (i > 1023)
        return 0xffff;
    return (uint16_t)(((exp2_fraction[i & 63] + 256) << (i >> 6)) >> 8);
}

int zarn_slicetype_scored_mbs(const zarn_encoder *h)
{
    const int w = h->mb.i_width_in_mbs, hgt = h->mb.i_height_in_mbs;
    return w > 2 && hgt > 2 ? (w - 2) * (hgt - 2) : w * hgt;
}

void zarn_lowres_analysis_init(zarn_encoder *h, zarn_analysis_state *a)
{
    const zarn_param *p = &h->param;
    const int qp = ZARN_LOOKAHEAD_QP;
    a->i_qp = qp;
    a->i_lambda = zarn_lambda_table[qp];
    a->i_lambda2 = zarn_lambda2_table[qp];
    a->p_mv_cost = h->mv_cost[qp];
    const int refs = zarn_clip3(p->i_frameref - 1, 0, 2);
    a->p_ref_idx_cost[0] = a->p_ref_idx_cost[1] = zarn_mv_cost_ref_table[qp][refs];
    if (p->analyse.i_subme > 1) {
        h->mb.i_me = ZARN_MIN(ZARN_ME_HEX, p->analyse.i_me);
        h->mb.i_subme = 4;
    } else {
        h->mb.i_me = ZARN_ME_DIA;
        h->mb.i_subme = 2;
    }
    h->mb.b_chroma_me = 0;
}

/* The sums of one band of rows, in the calling context's second scratch
 * buffer: cost, AQ cost, intra block count and row count, then one value per
 * row of the band. Each band's area is followed by a gap, so that threads
 * summing into neighbouring areas do not share a cache line. */
enum { AREA_COST, AREA_COST_AQ, AREA_INTRA_COUNT, AREA_ROWS, AREA_ROW0 };
#define AREA_GAP 32

/* One band of one frame estimate: run by the calling context itself, or as a
 * job of the lowres pool on a lookahead context. */
typedef struct lowres_job {
    zarn_encoder *h;          /* macroblock state, kernels and search settings of the band */
    const zarn_param *p;      /* the settings of the estimate (the calling context's) */
    const zarn_analysis_state *a;
    zarn_frame **frames;
    int p0, p1, b;
    int dsf;
    int do_search[2];
    const zarn_weight *w;
    int row_start, row_end;
    int *inter, *intra;       /* output areas */
} lowres_job;

static inline int aq_weighted(const zarn_param *p, const zarn_frame *fenc, int cost, int mb)
{
    return p->rc.i_aq_mode > 0 ? (cost * fenc->i_inv_qscale_weight[mb] + 128) >> 8 : cost;
}

/* One bi-predicted candidate from vectors va (past) and vb (future). */
static int lowres_bi_cost(lowres_job *j, const int16_t va[2], const int16_t vb[2], int offset)
{
    zarn_encoder *h = j->h;
    zarn_frame *f0 = j->frames[j->p0], *f1 = j->frames[j->p1];
    const intptr_t stride = f0->i_lowres_stride;
    alignas(32) pixel buf0[8 * 16], buf1[8 * 16], pix[8 * 16];
    pixel *src0, *src1;
    intptr_t s0 = 16, s1 = 16;
    if (j->p->analyse.i_subme <= 1) {
        src0 = f0->lowres[((va[0] & 2) >> 1) + (va[1] & 2)] + offset + (va[0] >> 2) + (va[1] >> 2) * stride;
        src1 = f1->lowres[((vb[0] & 2) >> 1) + (vb[1] & 2)] + offset + (vb[0] >> 2) + (vb[1] >> 2) * stride;
        s0 = s1 = stride;
    } else {
        pixel *planes0[4] = {f0->lowres[0] + offset, f0->lowres[1] + offset, f0->lowres[2] + offset,
                             f0->lowres[3] + offset};
        pixel *planes1[4] = {f1->lowres[0] + offset, f1->lowres[1] + offset, f1->lowres[2] + offset,
                             f1->lowres[3] + offset};
        src0 = h->mc_kernels.luma_reference(buf0, &s0, planes0, stride, va[0], va[1], 8, 8, j->w);
        src1 = h->mc_kernels.luma_reference(buf1, &s1, planes1, stride, vb[0], vb[1], 8, 8, j->w);
    }
    const int weight = j->p->analyse.b_weightb ? 64 - (j->dsf >> 2) : 32;
    h->mc_kernels.avg[ZARN_PART_8x8](pix, 16, src0, s0, src1, s1, weight);
    return h->pixel_kernels.mode_cost[ZARN_PART_8x8](h->mb.src_block, ZARN_SOURCE_MB_STRIDE, pix, 16);
}

/* Intra cost of the block: DC, H, V always, plane and the directional 8x8
 * modes from sub-pel level 2 up. */
static int lowres_intra_cost(zarn_encoder *h, int subme, const pixel *src, intptr_t stride)
{
    /* The block at (8, 2) of a 32-stride buffer, its top row and left column
     * (with the corner) around it. */
    alignas(32) pixel edge_buf[ZARN_RECON_STRIDE * 11];
    pixel *pix = edge_buf + 2 * ZARN_RECON_STRIDE + 8;
    memcpy(pix - ZARN_RECON_STRIDE, src - stride, 16 * sizeof(pixel));
    for (int y = -1; y < 8; y++)
        memcpy(pix + y * ZARN_RECON_STRIDE - 4, src + y * stride - 4, 4 * sizeof(pixel));

    const zarn_pixel_kernels *pk = &h->pixel_kernels;
    int cost[3];
    pk->mode_cost_intra3_8x8c(h->mb.src_block, pix, cost);
    int icost = ZARN_MIN(cost[0], ZARN_MIN(cost[1], cost[2]));
    if (subme > 1) {
        h->intra_kernels.intra_chroma_8x8[ZARN_INTRA_CHROMA_P](pix);
        icost = ZARN_MIN(icost, pk->mode_cost[ZARN_PART_8x8](pix, ZARN_RECON_STRIDE, h->mb.src_block,
                                                             ZARN_SOURCE_MB_STRIDE));
        alignas(32) pixel edge[36];
        h->intra_kernels.intra_8x8_edge_filter(pix, edge, ZARN_INTRA_HAVE_TOPLEFT | ZARN_INTRA_HAVE_TOPRIGHT,
                                               ZARN_INTRA_EDGE_LEFT | ZARN_INTRA_EDGE_TOP |
                                                   ZARN_INTRA_EDGE_TOPRIGHT);
        for (int mode = ZARN_INTRA_4x4_DDL; mode <= ZARN_INTRA_4x4_HU; mode++) {
            h->intra_kernels.intra_8x8[mode](pix, edge);
            icost = ZARN_MIN(icost, pk->mode_cost[ZARN_PART_8x8](pix, ZARN_RECON_STRIDE, h->mb.src_block,
                                                                 ZARN_SOURCE_MB_STRIDE));
        }
    }
    return icost;
}

static void lowres_mb_cost(lowres_job *j, int x, int y)
{
    zarn_encoder *h = j->h;
    const zarn_param *p = j->p;
    const zarn_analysis_state *a = j->a;
    zarn_mb_context *mb = &h->mb;
    zarn_frame *fenc = j->frames[j->b];
    const int p0 = j->p0, p1 = j->p1, b = j->b;
    const int width = mb->i_width_in_mbs, height = mb->i_height_in_mbs;
    const int mb_xy = x + y * width;
    const intptr_t stride = fenc->i_lowres_stride;
    const int offset = 8 * (x + y * (int)stride);
    const int b_bidir = b < p1;
    const int lambda = a->i_lambda;
    const int scored = (x > 0 && x < width - 1 && y > 0 && y < height - 1) || width <= 2 || height <= 2;
    int best = ZARN_COST_MAX;
    int lists_used = 0;

    h->mc_kernels.copy[ZARN_PART_8x8](mb->src_block, ZARN_SOURCE_MB_STRIDE, fenc->lowres[0] + offset, stride, 8);

    if (p0 != p1) {
        /* Vectors may reach 4 lowres pixels beyond the picture (the planes are
         * padded by 32). */
        mb->mv_fullpel_limits[0][0] = (int16_t)(-8 * x - 4);
        mb->mv_fullpel_limits[1][0] = (int16_t)(8 * (width - x - 1) + 4);
        mb->mv_min_spel[0] = 4 * (mb->mv_fullpel_limits[0][0] - 8);
        mb->mv_max_spel[0] = 4 * (mb->mv_fullpel_limits[1][0] + 8);
        if (x >= width - 2) {
            mb->mv_fullpel_limits[0][1] = (int16_t)(-8 * y - 4);
            mb->mv_fullpel_limits[1][1] = (int16_t)(8 * (height - y - 1) + 4);
            mb->mv_min_spel[1] = 4 * (mb->mv_fullpel_limits[0][1] - 8);
            mb->mv_max_spel[1] = 4 * (mb->mv_fullpel_limits[1][1] + 8);
        }

        zarn_me m[2];
        zarn_frame *refs[2] = {j->frames[p0], j->frames[p1]};
        /* A P estimate (b = p1) reads no list-1 record. */
        for (int l = 0; l < 2 - (b == p1); l++) {
            zarn_me *me = &m[l];
            memset(me, 0, sizeof(*me));
            me->i_block_size = ZARN_PART_8x8;
            me->p_mv_cost = a->p_mv_cost;
            me->weight = l == 0 ? j->w : zarn_weight_none;
            for (int k = 0; k < 4; k++)
                me->p_ref_planes[k] = refs[l]->lowres[k] + offset;
            me->p_ref_weighted = l == 0 && j->w[0].weight_fn ? fenc->weighted_luma[0] + offset : me->p_ref_planes[0];
            me->p_source[0] = mb->src_block;
            me->i_stride[0] = me->i_stride[1] = me->i_stride[2] = (int)stride;
        }

        int16_t zero[2] = {0, 0};
        int16_t *vec[2] = {zero, zero};
        int16_t(*fenc_mvs[2])[2] = {NULL, NULL};
        int *fenc_costs[2] = {NULL, NULL};
        if (b != p0) {
            fenc_mvs[0] = fenc->lowres_vectors[0][b - p0 - 1];
            fenc_costs[0] = fenc->lowres_vector_costs[0][b - p0 - 1];
        }
        if (b != p1) {
            fenc_mvs[1] = fenc->lowres_vectors[1][p1 - b - 1];
            fenc_costs[1] = fenc->lowres_vector_costs[1][p1 - b - 1];
        }

        int16_t dmv[2][2] = {{0, 0}, {0, 0}};
        if (b_bidir) {
            zarn_frame *f1 = j->frames[p1];
            int16_t(*ref_mvs)[2] = f1->lowres_vectors[0][p1 - p0 - 1];
            if (ref_mvs[0][0] != 0x7fff) {
                for (int c = 0; c < 2; c++) {
                    const int mvr = ref_mvs[mb_xy][c];
                    int d0 = (mvr * j->dsf + 128) >> 8;
                    int d1 = d0 - mvr;
                    d0 = zarn_clip3(d0, mb->mv_min_spel[c], mb->mv_max_spel[c]);
                    d1 = zarn_clip3(d1, mb->mv_min_spel[c], mb->mv_max_spel[c]);
                    if (p->analyse.i_subme <= 1) {
                        d0 &= ~1;
                        d1 &= ~1;
                    }
                    dmv[0][c] = (int16_t)d0;
                    dmv[1][c] = (int16_t)d1;
                }
            }
            int cost = lowres_bi_cost(j, dmv[0], dmv[1], offset);
            if (cost < best) {
                best = cost;
                lists_used = 3;
            }
            if (dmv[0][0] | dmv[0][1] | dmv[1][0] | dmv[1][1]) {
                alignas(32) pixel pix[8 * 16];
                const int weight = p->analyse.b_weightb ? 64 - (j->dsf >> 2) : 32;
                h->mc_kernels.avg[ZARN_PART_8x8](pix, 16, m[0].p_ref_planes[0], stride, m[1].p_ref_planes[0],
                                                 stride, weight);
                cost = h->pixel_kernels.mode_cost[ZARN_PART_8x8](mb->src_block, ZARN_SOURCE_MB_STRIDE, pix, 16);
                if (cost < best) {
                    best = cost;
                    lists_used = 3;
                }
            }
        }

        for (int l = 0; l < 2; l++) {
            if (!fenc_mvs[l])
                continue;
            zarn_me *me = &m[l];
            int16_t(*mvs)[2] = fenc_mvs[l];
            if (j->do_search[l]) {
                int16_t mvc[4][2];
                int n = 0;
                if (x < width - 1) {
                    mvc[n][0] = mvs[mb_xy + 1][0];
                    mvc[n++][1] = mvs[mb_xy + 1][1];
                }
                if (y < j->row_end - 1) {
                    mvc[n][0] = mvs[mb_xy + width][0];
                    mvc[n++][1] = mvs[mb_xy + width][1];
                    if (x > 0) {
                        mvc[n][0] = mvs[mb_xy + width - 1][0];
                        mvc[n++][1] = mvs[mb_xy + width - 1][1];
                    }
                    if (x < width - 1) {
                        mvc[n][0] = mvs[mb_xy + width + 1][0];
                        mvc[n++][1] = mvs[mb_xy + width + 1][1];
                    }
                }
                if (n == 0) {
                    me->mvp[0] = me->mvp[1] = 0;
                } else if (n == 1) {
                    me->mvp[0] = mvc[0][0];
                    me->mvp[1] = mvc[0][1];
                } else {
                    const int third = n > 2;
                    me->mvp[0] = (int16_t)zarn_median(mvc[0][0], mvc[1][0], third ? mvc[2][0] : 0);
                    me->mvp[1] = (int16_t)zarn_median(mvc[0][1], mvc[1][1], third ? mvc[2][1] : 0);
                }
                int skip_search = 0;
                if (!me->mvp[0] && !me->mvp[1]) {
                    /* A near-perfect zero vector needs no search. */
                    me->cost = h->pixel_kernels.mode_cost_unaligned[ZARN_PART_8x8](
                        me->p_ref_weighted, stride, mb->src_block, ZARN_SOURCE_MB_STRIDE);
                    if (me->cost < 64) {
                        me->mv[0] = me->mv[1] = 0;
                        skip_search = 1;
                    }
                }
                if (!skip_search) {
                    zarn_motion_search(h, me, mvc, n, NULL);
                    me->cost -= 2 * me->p_mv_cost[0];
                    if (me->mv[0] || me->mv[1])
                        me->cost += 5 * lambda;
                }
                mvs[mb_xy][0] = me->mv[0];
                mvs[mb_xy][1] = me->mv[1];
                fenc_costs[l][mb_xy] = me->cost;
            } else {
                me->mv[0] = mvs[mb_xy][0];
                me->mv[1] = mvs[mb_xy][1];
                me->cost = fenc_costs[l][mb_xy];
            }
            vec[l] = me->mv;
            if (me->cost < best) {
                best = me->cost;
                lists_used = l + 1;
            }
        }

        /* The pair tried first already gave its cost without the penalty:
         * with the penalty it cannot win. */
        if (b_bidir && (vec[0][0] | vec[0][1] | vec[1][0] | vec[1][1]) &&
            !(vec[0][0] == dmv[0][0] && vec[0][1] == dmv[0][1] && vec[1][0] == dmv[1][0] &&
              vec[1][1] == dmv[1][1])) {
            const int cost = 5 * lambda + lowres_bi_cost(j, vec[0], vec[1], offset);
            if (cost < best) {
                best = cost;
                lists_used = 3;
            }
        }
    }

    if (!fenc->b_intra_costs_ready) {
        int icost = lowres_intra_cost(h, p->analyse.i_subme, fenc->lowres[0] + offset, stride) + 5 * lambda + 4;
        /* The cost is kept in 16 bits: saturate rather than wrap. */
        icost = ZARN_MIN(icost, 0xffff);
        fenc->i_lowres_intra_cost[mb_xy] = (uint16_t)icost;
        const int icost_aq = aq_weighted(p, fenc, icost, mb_xy);
        j->intra[AREA_ROW0 + y - j->row_start] += icost_aq;
        if (scored) {
            j->intra[AREA_COST] += icost;
            j->intra[AREA_COST_AQ] += icost_aq;
        }
    }

    /* A small penalty against blocks that would code to nothing, which would
     * mislead the buffer planning. */
    best += 4;

    if (!b_bidir) {
        if (fenc->i_lowres_intra_cost[mb_xy] < best) {
            best = fenc->i_lowres_intra_cost[mb_xy];
            lists_used = 0;
        }
        if (scored && !lists_used)
            j->inter[AREA_INTRA_COUNT]++;
    }
    if (p0 != p1) {
        const int best_aq = aq_weighted(p, fenc, best, mb_xy);
        j->inter[AREA_ROW0 + y - j->row_start] += best_aq;
        if (scored) {
            j->inter[AREA_COST] += best;
            j->inter[AREA_COST_AQ] += best_aq;
        }
    }
    fenc->lowres_mb_costs[b - p0][p1 - b][mb_xy] = (uint16_t)(ZARN_MIN(best, 0x3fff) + (lists_used << 14));
}

/* A band of rows, bottom-right to top-left: the right and lower neighbours are
 * searched first and serve as predictors, and the full-resolution search,
 * which runs the other way, meets these vectors as fresh candidates. */
static void lowres_slice_cost(lowres_job *j)
{
    zarn_encoder *h = j->h;
    const zarn_param *p = j->p;
    const int width = h->mb.i_width_in_mbs, height = h->mb.i_height_in_mbs;
    /* The border ring is estimated only when something reads it. */
    const int edges = p->rc.b_mbtree || p->rc.i_vbv_bufsize > 0 || width <= 2 || height <= 2;
    const int y_first = ZARN_MIN(j->row_end - 1, height - 2 + edges);
    const int y_last = ZARN_MAX(j->row_start, 1 - edges);
    for (int y = y_first; y >= y_last; y--)
        for (int x = width - 2 + edges; x >= 1 - edges; x--)
            lowres_mb_cost(j, x, y);
}

static void *lowres_band_job(void *arg)
{
    lowres_slice_cost((lowres_job *)arg);
    return NULL;
}

typedef struct lowres_sums {
    int inter_cost, inter_cost_aq, inter_intra_count;
    int intra_cost, intra_cost_aq;
} lowres_sums;

/* Runs the estimate of one frame in row bands, one per lookahead thread (the
 * whole frame on the calling context with one), and sums the bands. With a
 * VBV buffer the row values go to inter_rows (an inter estimate) and
 * intra_rows (while the intra costs are not ready). A band's vector
 * candidates come from its own rows only, so the result depends on the number
 * of bands but never on the timing of the threads. */
static void lowres_frame_bands(zarn_encoder *h, const lowres_job *proto, lowres_sums *sums, int *inter_rows,
                               int *intra_rows)
{
    const zarn_param *p = &h->param;
    const int rows = h->mb.i_height_in_mbs;
    const int n = h->lookahead_pool ? ZARN_MIN(p->i_lookahead_threads, ZARN_LOOKAHEAD_THREAD_MAX) : 1;
    zarn_frame *fenc = proto->frames[proto->b];
    const int b_intra_rows = !fenc->b_intra_costs_ready;
    lowres_job jobs[ZARN_LOOKAHEAD_THREAD_MAX];
    int *area = (int *)h->scratch_buffer2;
    assert(area);
    for (int i = 0; i < n; i++) {
        lowres_job *j = &jobs[i];
        *j = *proto;
        j->row_start = (rows * i + n / 2) / n;
        j->row_end = (rows * (i + 1) + n / 2) / n;
        j->inter = area;
        area += AREA_ROW0 + (j->row_end - j->row_start) + AREA_GAP;
    }
    for (int i = 0; i < n; i++) {
        lowres_job *j = &jobs[i];
        j->intra = area;
        area += AREA_ROW0 + (j->row_end - j->row_start) + AREA_GAP;
        const int band = j->row_end - j->row_start;
        memset(j->inter, 0, (size_t)(AREA_ROW0 + band) * sizeof(int));
        memset(j->intra, 0, (size_t)(AREA_ROW0 + band) * sizeof(int));
        j->inter[AREA_ROWS] = j->intra[AREA_ROWS] = band;
    }

    if (n == 1) {
        lowres_slice_cost(&jobs[0]);
    } else {
        for (int i = 0; i < n; i++) {
            /* The band searches as the calling context would. */
            zarn_encoder *t = h->lookahead_contexts[i];
            t->mb.i_me = h->mb.i_me;
            t->mb.i_subme = h->mb.i_subme;
            t->mb.b_chroma_me = h->mb.b_chroma_me;
            memcpy(&t->pixel_kernels, &h->pixel_kernels, sizeof(t->pixel_kernels));
            jobs[i].h = t;
            zarn_worker_pool_submit(h->lookahead_pool, lowres_band_job, &jobs[i]);
        }
        for (int i = 0; i < n; i++)
            zarn_worker_pool_wait(h->lookahead_pool, &jobs[i]);
    }

    memset(sums, 0, sizeof(*sums));
    const int vbv = p->rc.i_vbv_bufsize > 0;
    for (int i = 0; i < n; i++) {
        const lowres_job *j = &jobs[i];
        sums->inter_cost += j->inter[AREA_COST];
        sums->inter_cost_aq += j->inter[AREA_COST_AQ];
        sums->inter_intra_count += j->inter[AREA_INTRA_COUNT];
        sums->intra_cost += j->intra[AREA_COST];
        sums->intra_cost_aq += j->intra[AREA_COST_AQ];
        const size_t band = (size_t)j->inter[AREA_ROWS] * sizeof(int);
        if (vbv && proto->p0 != proto->p1)
            memcpy(inter_rows + j->row_start, j->inter + AREA_ROW0, band);
        if (vbv && b_intra_rows)
            memcpy(intra_rows + j->row_start, j->intra + AREA_ROW0, band);
    }
}

int zarn_slicetype_lowres_frame_cost(zarn_encoder *h, zarn_analysis_state *a, zarn_frame **frames, int p0, int p1,
                                int b, int intra_penalty)
{
    const zarn_param *p = &h->param;
    zarn_frame *fenc = frames[b];
    const int vbv = p->rc.i_vbv_bufsize > 0;
    int score;

    if (fenc->i_lowres_cost[b - p0][p1 - b] >= 0 && (!vbv || fenc->i_row_satd_sums[b - p0][p1 - b][0] != -1)) {
        score = fenc->i_lowres_cost[b - p0][p1 - b];
    } else {
        lowres_job j;
        memset(&j, 0, sizeof(j));
        j.h = h;
        j.p = p;
        j.a = a;
        j.frames = frames;
        j.p0 = p0;
        j.p1 = p1;
        j.b = b;
        j.w = zarn_weight_none;
        j.do_search[0] = b != p0 && fenc->lowres_vectors[0][b - p0 - 1][0][0] == 0x7fff;
        j.do_search[1] = b != p1 && fenc->lowres_vectors[1][p1 - b - 1][0][0] == 0x7fff;
        if (j.do_search[0]) {
            if (p->analyse.i_weightp > 0 && b == p1) {
                zarn_weight_search_frame(h, fenc, frames[p0], 1);
                if (fenc->weight[0][0].weight_fn)
                    j.w = fenc->weight[0];
            }
            fenc->lowres_vectors[0][b - p0 - 1][0][0] = 0;
        }
        if (j.do_search[1])
            fenc->lowres_vectors[1][p1 - b - 1][0][0] = 0;
        j.dsf = p0 == p1 ? 128 : ((b - p0) * 256 + (p1 - p0) / 2) / (p1 - p0);
        const int b_intra_rows = !fenc->b_intra_costs_ready;
        lowres_sums sums;
        lowres_frame_bands(h, &j, &sums, fenc->i_row_satd_sums[b - p0][p1 - b], fenc->i_row_satd_sums[0][0]);

        if (b == p1)
            fenc->i_intra_mb_count[b - p0] = sums.inter_intra_count;
        if (b_intra_rows) {
            fenc->i_lowres_cost[0][0] = sums.intra_cost;
            fenc->i_lowres_cost_aq[0][0] = sums.intra_cost_aq;
        }
        if (p0 != p1) {
            fenc->i_lowres_cost[b - p0][p1 - b] = sums.inter_cost;
            fenc->i_lowres_cost_aq[b - p0][p1 - b] = sums.inter_cost_aq;
        }
        score = fenc->i_lowres_cost[b - p0][p1 - b];
        if (b != p1) {
            /* B-frames are cheaper than their raw estimate: they are coded at a
             * higher QP and lean on both references. */
            score = (int)((uint64_t)score * 100 / (uint64_t)(120 + p->i_b_bias));
            fenc->i_lowres_cost[b - p0][p1 - b] = score;
        } else {
            fenc->b_intra_costs_ready = 1;
        }
    }

    if (intra_penalty)
        score += (int)((int64_t)score * fenc->i_intra_mb_count[b - p0] / (zarn_slicetype_scored_mbs(h) * 8));
    return score;
}

int zarn_frame_cost_recalculate(zarn_encoder *h, zarn_frame **frames, int p0, int p1, int b)
{
    zarn_frame *fenc = frames[b];
    const int width = h->mb.i_width_in_mbs, height = h->mb.i_height_in_mbs;
    const float *offsets = ZARN_FRAMETYPE_IS_B(fenc->i_type) ? fenc->f_mb_qp_offset_aq : fenc->f_mb_qp_offset;
    /* The intra pair's block costs are only written when an intra-only
     * estimate ran; an anchor gets its intra costs from its inter estimate,
     * which fills i_lowres_intra_cost alone. That array is the one always
     * current (capped to the 14 bits the pair arrays keep). */
    const int intra_only = p0 == p1;
    const uint16_t *costs = intra_only ? fenc->i_lowres_intra_cost : fenc->lowres_mb_costs[b - p0][p1 - b];
    int *rows = fenc->i_row_satd_sums[b - p0][p1 - b];
    int score = 0;
    for (int y = height - 1; y >= 0; y--) {
        rows[y] = 0;
        for (int x = width - 1; x >= 0; x--) {
            const int mb = x + y * width;
            const int block = intra_only ? ZARN_MIN(costs[mb], 0x3fff) : costs[mb] & 0x3fff;
            const int c = (block * zarn_inv_qscale_fix8(offsets[mb]) + 128) >> 8;
            rows[y] += c;
            const int scored = (x > 0 && x < width - 1 && y > 0 && y < height - 1) || width <= 2 || height <= 2;
            if (scored)
                score += c;
        }
    }
    return score;
}

int zarn_vbv_lowres_frame_cost(zarn_encoder *h, zarn_analysis_state *a, zarn_frame **frames, int p0, int p1, int b)
{
    int cost = zarn_slicetype_lowres_frame_cost(h, a, frames, p0, p1, b, 0);
    if (h->param.rc.i_aq_mode) {
        if (h->param.rc.b_mbtree)
            return zarn_frame_cost_recalculate(h, frames, p0, p1, b);
        return frames[b]->i_lowres_cost_aq[b - p0][p1 - b];
    }
    return cost;
}

int zarn_slicetype_rc_cost(zarn_encoder *h)
{
    const zarn_param *p = &h->param;
    zarn_frame *fenc = h->fenc;
    zarn_frame *rec = h->recon_frame;
    int p0 = 0, p1, b;
    if (ZARN_FRAMETYPE_IS_I(fenc->i_type)) {
        p1 = b = 0;
    } else if (fenc->i_type == ZARN_FRAMETYPE_P) {
        /* The anchor is predicted across the B-frames of its own mini-GOP. */
        p1 = b = fenc->i_bframes + 1;
    } else {
        p1 = (h->ref_nearest[1]->i_poc - h->ref_nearest[0]->i_poc) / 2;
        b = (fenc->i_poc - h->ref_nearest[0]->i_poc) / 2;
    }
    int cost = fenc->i_lowres_cost[b - p0][p1 - b];
    assert(cost >= 0);

    if (p->rc.b_mbtree && !p->rc.b_stat_read) {
        /* Only the distances matter here: the window is the frame itself. */
        zarn_frame *frames[ZARN_LOWRES_DIST_MAX];
        for (int i = 0; i <= p1; i++)
            frames[i] = fenc;
        cost = zarn_frame_cost_recalculate(h, frames, p0, p1, b);
        if (b && p->rc.i_vbv_bufsize)
            zarn_frame_cost_recalculate(h, frames, b, b, b);
    } else if (p->rc.i_aq_mode) {
        cost = fenc->i_lowres_cost_aq[b - p0][p1 - b];
    }

    const int rows = h->mb.i_height_in_mbs;
    fenc->i_row_satd_current = fenc->i_row_satd_sums[b - p0][p1 - b];
    rec->i_row_satd_current = rec->i_row_satd_sums[b - p0][p1 - b];
    rec->i_rc_satd = cost;
    memcpy(rec->i_row_satd_current, fenc->i_row_satd_current, (size_t)rows * sizeof(int));
    if (!ZARN_FRAMETYPE_IS_I(fenc->i_type))
        memcpy(rec->i_row_satd_sums[0][0], fenc->i_row_satd_sums[0][0], (size_t)rows * sizeof(int));

    if (p->b_intra_refresh && p->rc.i_vbv_bufsize && fenc->i_type == ZARN_FRAMETYPE_P) {
        const int width = h->mb.i_width_in_mbs;
        const int f = (int)(256 * p->rc.f_ip_factor);
        const uint16_t *costs = fenc->lowres_mb_costs[b - p0][p1 - b];
        for (int y = 0; y < rows; y++)
            for (int x = rec->i_refresh_first_col; x <= rec->i_refresh_last_col; x++) {
                const int mb = x + y * width;
                const int diff = ((fenc->i_lowres_intra_cost[mb] * f + 128) >> 8) - (costs[mb] & 0x3fff);
                rec->i_row_satd_current[y] += p->rc.i_aq_mode ? aq_weighted(p, fenc, diff, mb) : diff;
                cost += diff;
            }
    }
    return cost;
}
