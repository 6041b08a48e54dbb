/*
 * analyse_intra.cpp: intra mode estimates: 16x16, the four 8x8 and the sixteen
 * 4x4 luma predictions, and the chroma prediction.
 *
 * A mode's estimate is the mode-decision distortion (SATD, SAD at sub-pel levels
 * 0 and 1, SA8D for 8x8) plus lambda times its signalling bits. The 8x8 and 4x4
 * blocks predict from the reconstruction of the blocks before them, so each
 * chosen block is coded and reconstructed before the next is looked at.
 */
#include "encoder/analyse.h"
#include "encoder/mb_encode.h"

/* Luma 4x4 / 8x8 modes (the H.264 numbers, then the three DC variants). */
enum {
    I_V = 0,
    I_H = 1,
    I_DC = 2,
    I_DDL = 3,
    I_DDR = 4,
    I_VR = 5,
    I_HD = 6,
    I_VL = 7,
    I_HU = 8,
    I_DC_LEFT = 9,
    I_DC_TOP = 10,
    I_DC_128 = 11,
};
/* 16x16 modes; chroma modes number DC 0, H 1, V 2, P 3, then the variants. */
enum { I16_V = 0, I16_H = 1, I16_DC = 2, I16_P = 3, I16_DC_LEFT = 4, I16_DC_TOP = 5, I16_DC_128 = 6 };
enum { IC_DC = 0, IC_H = 1, IC_V = 2, IC_P = 3, IC_DC_LEFT = 4, IC_DC_TOP = 5, IC_DC_128 = 6 };

/* Candidate lists by availability row (0 none, 1 left, 2 top, 3 left and top,
 * 4 left, top and top-left), ended by -1. */
static const int8_t modes_16x16[5][5] = {
    {I16_DC_128, -1},           {I16_DC_LEFT, I16_H, -1},          {I16_DC_TOP, I16_V, -1},
    {I16_V, I16_H, I16_DC, -1}, {I16_V, I16_H, I16_DC, I16_P, -1},
};
static const int8_t modes_chroma[5][5] = {
    {IC_DC_128, -1},         {IC_DC_LEFT, IC_H, -1},        {IC_DC_TOP, IC_V, -1},
    {IC_V, IC_H, IC_DC, -1}, {IC_V, IC_H, IC_DC, IC_P, -1},
};
/* [top-right avoided][row] */
static const int8_t modes_4x4[2][5][10] = {
    {
        {I_DC_128, -1},
        {I_DC_LEFT, I_H, I_HU, -1},
        {I_DC_TOP, I_V, I_DDL, I_VL, -1},
        {I_DC, I_H, I_V, I_DDL, I_VL, I_HU, -1},
        {I_DC, I_H, I_V, I_DDL, I_DDR, I_VR, I_HD, I_VL, I_HU, -1},
    },
    {
        {I_DC_128, -1},
        {I_DC_LEFT, I_H, I_HU, -1},
        {I_DC_TOP, I_V, -1},
        {I_DC, I_H, I_V, I_HU, -1},
        {I_DC, I_H, I_V, I_DDR, I_VR, I_HD, I_HU, -1},
    },
};
static const int8_t modes_8x8[2][5][10] = {
    {
        {I_DC_128, -1},
        {I_DC_LEFT, I_H, I_HU, -1},
        {I_DC_TOP, I_V, I_DDL, I_VL, -1},
        {I_DC, I_H, I_V, I_DDL, I_VL, I_HU, -1},
        {I_DC, I_H, I_V, I_DDL, I_DDR, I_VR, I_HD, I_VL, I_HU, -1},
    },
    {
        {I_DC_128, -1},
        {I_DC_LEFT, I_H, I_HU, -1},
        {-1}, /* never reached: right-half blocks always have a left neighbour */
        {I_H, I_HU, -1},
        {I_H, I_HD, I_HU, -1},
    },
};

/* Modes tried after V, H and DC when the RD level is low:
 * [top-right avoided][every neighbour present][vertical favoured]. */
static const int8_t intra_shortcut_modes[2][2][2][5] = {
    {{{I_HU, -1}, {I_DDL, I_VL, -1}}, {{I_DDR, I_HD, I_HU, -1}, {I_DDL, I_DDR, I_VR, I_VL, -1}}},
    {{{I_HU, -1}, {-1}}, {{I_DDR, I_HD, I_HU, -1}, {I_DDR, I_VR, -1}}},
};

/* By sub-pel level: the 16x16 fast-intra threshold in halves of the inter cost,
 * and the bound above which 4x4 is not tried, in quarters. */
static const uint8_t intra16x16_fast_scale[11] = {2, 2, 2, 3, 3, 4, 4, 4, 4, 4, 4};
static const uint8_t intra8x8_stop_scale[11] = {4, 4, 4, 5, 5, 5, 6, 6, 6, 6, 6};
/* Extrapolation of a partial 8x8 cost to the macroblock, in 1/256, by blocks done - 1. */
static const uint16_t intra8x8_partial_scale[3] = {1024, 512, 341};

/* Bits of the signalled 16x16 or chroma mode (ue(v) lengths). */
static const uint8_t bits_16x16[7] = {1, 3, 3, 5, 3, 3, 3};
static const uint8_t bits_chroma[7] = {1, 3, 3, 5, 1, 1, 1};

static inline int avail_row(int n)
{
    return (n & 11) == 11 ? 4 : n & 3;
}

static inline int list_length(const int8_t *list)
{
    int n = 0;
    while (list[n] >= 0)
        n++;
    return n;
}

/* The signalled form of a 4x4 / 8x8 mode: the DC variants signal as DC. */
static inline int signalled_mode(int mode)
{
    return mode > I_HU ? I_DC : mode;
}

/* The predicted mode of the 4x4 block at cache position s8. */
static inline int predicted_mode(const zarn_mb_cache *c, int s8)
{
    int l = c->intra_modes[s8 - 1], t = c->intra_modes[s8 - 8];
    if (l < 0 || t < 0)
        return I_DC;
    return ZARN_MIN(signalled_mode(l), signalled_mode(t));
}

static inline int subme_index(const zarn_encoder *h)
{
    return ZARN_MIN(h->mb.i_subme, 10);
}

/* Column and row, in 4x4 blocks, of 4x4 block idx (coding order). */
static const uint8_t block4x4_x[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
static const uint8_t block4x4_y[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};

static inline pixel *block4x4_rec(zarn_encoder *h, int idx)
{
    return h->mb.p_rec[0] + 4 * block4x4_x[idx] + 4 * block4x4_y[idx] * ZARN_RECON_STRIDE;
}

static inline pixel *block4x4_src(zarn_encoder *h, int idx)
{
    return h->mb.p_src[0] + 4 * block4x4_x[idx] + 4 * block4x4_y[idx] * ZARN_SOURCE_MB_STRIDE;
}

/* The row of mode bits the 9-mode kernels read: entry (mode - predicted + 8) is
 * 0 for the predicted mode and three bits otherwise. */
static void mode_bit_row(uint16_t row[32], int lambda)
{
    for (int i = 0; i < 32; i++)
        row[i] = (uint16_t)(3 * lambda);
    row[8] = 0;
}

/* Blocks with all nine modes take the nine-mode search where the build has
 * members for it (the 8-bit builds: 4x4 by SAD or SATD, 8x8 by SAD), whether
 * this processor runs them or not: the search member and the same search one
 * mode at a time give one result, so the stream does not depend on the
 * processor. */
static inline int nine_mode_search(const zarn_mb_context *mb, int n)
{
    return !ZARN_HIGH_BIT_DEPTH && !mb->b_lossless && n == 9;
}

/* The block cost of a nine-mode search result on the scale of the mode-by-mode
 * forms below, which lower the predicted mode by 3 lambda where the search
 * adds 3 lambda to every other mode: the callers add 3 lambda to either. */
static inline int nine_mode_cost(int r, int lambda)
{
    return (r & 0xffff) - 3 * lambda;
}

/* The costs of V, H and DC from a three-mode kernel (c[0..2]), less the
 * signalling saving of the predicted mode pm: the cheapest lowers *best and
 * sets *best_mode (tried DC first, so it wins ties); stored, when given, takes
 * each cost with its four bits of lambda. */
static void best_of_three(const int c[3], int pm, int lambda, uint16_t *stored, int *best, int *best_mode)
{
    int sat[3] = {c[2], c[1], c[0]}; /* DC, H, V */
    const int order[3] = {I_DC, I_H, I_V};
    for (int i = 0; i < 3; i++) {
        if (order[i] == pm)
            sat[i] -= 3 * lambda;
        if (stored)
            stored[order[i]] = (uint16_t)(sat[i] + 4 * lambda);
        if (sat[i] < *best) {
            *best = sat[i];
            *best_mode = order[i];
        }
    }
}

/* ---- 16x16 ---------------------------------------------------------------------- */

static void predict_16x16(zarn_encoder *h, int plane, int mode)
{
    if (h->mb.b_lossless)
        zarn_lossless_intra_16x16(h, plane, mode);
    else
        h->intra_kernels.intra_16x16[mode](h->mb.p_rec[plane]);
}

/* Returns 0 when the intra analysis is to end after 16x16. */
static int analyse_16x16(zarn_encoder *h, zarn_analysis_state *a, int inter)
{
    zarn_mb_context *mb = &h->mb;
    const zarn_pixel_kernels *k = &h->pixel_kernels;
    const int lambda = a->i_lambda;
    pixel *fenc = mb->p_src[0], *fdec = mb->p_rec[0];
    const int row = avail_row(mb->i_avail_intra);
    const int t16 = a->b_quick_intra ? (int)(((int64_t)intra16x16_fast_scale[subme_index(h)] * inter) >> 1)
                                     : ZARN_COST_MAX;

    a->i_cost_i16x16 = ZARN_COST_MAX;
    if (!mb->b_lossless && row == 4) {
        int c[3];
        k->mode_cost_intra3_16x16(fenc, fdec, c);
        a->i_cost_i16x16_modes[I16_V] = c[0] + lambda * bits_16x16[I16_V];
        a->i_cost_i16x16_modes[I16_H] = c[1] + lambda * bits_16x16[I16_H];
        a->i_cost_i16x16_modes[I16_DC] = c[2] + lambda * bits_16x16[I16_DC];
        for (int mode = I16_V; mode <= I16_DC; mode++)
            if (a->i_cost_i16x16_modes[mode] < a->i_cost_i16x16) {
                a->i_cost_i16x16 = a->i_cost_i16x16_modes[mode];
                a->i_mode_i16x16 = mode;
            }
        /* Plane prediction, the dearest, only when the cheap modes leave hope. */
        if (a->i_cost_i16x16 <= t16) {
            h->intra_kernels.intra_16x16[I16_P](fdec);
            int cost = k->mode_cost[ZARN_PART_16x16](fenc, ZARN_SOURCE_MB_STRIDE, fdec, ZARN_RECON_STRIDE) +
                       lambda * bits_16x16[I16_P];
            a->i_cost_i16x16_modes[I16_P] = cost;
            if (cost < a->i_cost_i16x16) {
                a->i_cost_i16x16 = cost;
                a->i_mode_i16x16 = I16_P;
            }
        }
    } else {
        for (const int8_t *m = modes_16x16[row]; *m >= 0; m++) {
            predict_16x16(h, 0, *m);
            int cost = k->mode_cost[ZARN_PART_16x16](fenc, ZARN_SOURCE_MB_STRIDE, fdec, ZARN_RECON_STRIDE) +
                       lambda * bits_16x16[*m];
            a->i_cost_i16x16_modes[*m] = cost;
            if (cost < a->i_cost_i16x16) {
                a->i_cost_i16x16 = cost;
                a->i_mode_i16x16 = *m;
            }
        }
    }
    if (h->sh.i_type == ZARN_SLICE_TYPE_B)
        a->i_cost_i16x16 += lambda * ZARN_TYPE_BITS_INTRA_IN_B;
    return a->i_cost_i16x16 <= t16;
}

/* ---- 8x8 ------------------------------------------------------------------------ */

static inline pixel *block8x8_rec(zarn_encoder *h, int idx)
{
    return h->mb.p_rec[0] + 8 * (idx & 1) + 8 * (idx >> 1) * ZARN_RECON_STRIDE;
}

static inline pixel *block8x8_src(zarn_encoder *h, int idx)
{
    return h->mb.p_src[0] + 8 * (idx & 1) + 8 * (idx >> 1) * ZARN_SOURCE_MB_STRIDE;
}

static void predict_8x8(zarn_encoder *h, int idx, int mode, pixel edge[36])
{
    if (h->mb.b_lossless)
        zarn_lossless_intra_8x8(h, block8x8_rec(h, idx), 0, idx, mode, edge);
    else
        h->intra_kernels.intra_8x8[mode](block8x8_rec(h, idx), edge);
}

/* *b_predicted: the chosen mode's prediction is already in the reconstruction. */
static int intra8x8_block(zarn_encoder *h, zarn_analysis_state *a, int idx, pixel edge[36], int *cost,
                          int *b_predicted)
{
    zarn_mb_context *mb = &h->mb;
    const zarn_pixel_kernels *k = &h->pixel_kernels;
    const int lambda = a->i_lambda;
    pixel *fenc = block8x8_src(h, idx), *fdec = block8x8_rec(h, idx);
    const int pm = predicted_mode(&mb->cache, zarn_block_index8[4 * idx]);
    const int avoid = a->b_avoid_topright && (idx & 1);
    const int row = avail_row(mb->i_avail8[idx]);
    const int8_t *list = modes_8x8[avoid][row];
    const int n = list_length(list);
    uint16_t *stored = a->i_cost_i8x8_modes[idx];
    /* SA8D where the mode decision uses SATD. */
    const zarn_pixel_cmp_fn cmp = k->mode_cost[ZARN_PART_8x8] == k->satd[ZARN_PART_8x8]
                                      ? k->satd8[ZARN_PART_8x8]
                                      : k->mode_cost[ZARN_PART_8x8];

    h->intra_kernels.intra_8x8_edge_filter(
        fdec, edge, mb->i_avail8[idx], ZARN_INTRA_EDGE_LEFT | ZARN_INTRA_EDGE_TOP | ZARN_INTRA_EDGE_TOPRIGHT);

    if (nine_mode_search(mb, n) && cmp != k->satd8[ZARN_PART_8x8]) {
        uint16_t bits[32];
        mode_bit_row(bits, lambda);
        /* The search reads entry [mode] of the row it is given. */
        const uint16_t *mode_bits = bits + 8 - pm;
        const int r = k->mode_cost_intra9_8x8
                          ? k->mode_cost_intra9_8x8(fenc, fdec, edge, mode_bits, stored)
                          : zarn_intra9_8x8_by_modes(fenc, fdec, edge, mode_bits, stored,
                                                     h->intra_kernels.intra_8x8, cmp);
        *cost = nine_mode_cost(r, lambda);
        *b_predicted = 1;
        return r >> 16;
    }

    *b_predicted = 0;
    int best = ZARN_COST_MAX, best_mode = list[0];
    const int8_t *rest = list;
    if (!mb->b_lossless && n >= 6) {
        int c[3];
        k->mode_cost_intra3_8x8(fenc, edge, c);
        const int vertical = c[1] > c[0];
        best_of_three(c, pm, lambda, stored, &best, &best_mode);
        rest =
            a->i_rd_level < 1 + a->b_quick_intra ? intra_shortcut_modes[avoid][row == 4][vertical] : list + 3;
    }
    for (; *rest >= 0; rest++) {
        if (best < 0 && a->i_rd_level < 2)
            break;
        const int mode = *rest;
        predict_8x8(h, idx, mode, edge);
        int c = cmp(fenc, ZARN_SOURCE_MB_STRIDE, fdec, ZARN_RECON_STRIDE);
        if (signalled_mode(mode) == pm)
            c -= 3 * lambda;
        stored[mode] = (uint16_t)(c + 4 * lambda);
        if (c < best) {
            best = c;
            best_mode = mode;
        }
    }
    *cost = best;
    return best_mode;
}

int zarn_analysis_intra8x8_block(zarn_encoder *h, zarn_analysis_state *a, int idx, pixel edge[36], int *cost)
{
    int b_predicted;
    int mode = intra8x8_block(h, a, idx, edge, cost, &b_predicted);
    if (!b_predicted)
        predict_8x8(h, idx, mode, edge);
    return mode;
}

/* Copies of a finished 8x8 or 4x4 decision for the encoder to reuse. */
static void save_intra_cache(zarn_encoder *h, zarn_mb_intra_cache *ic, int b_8x8)
{
    zarn_mb_context *mb = &h->mb;
    for (int y = 0; y < 16; y++)
        memcpy(ic->fdec + 16 * y, mb->p_rec[0] + y * ZARN_RECON_STRIDE, 16 * sizeof(pixel));
    for (int r = 0; r < 4; r++)
        memcpy(&ic->nnz[r], &mb->cache.nnz[12 + 8 * r], 4);
    ic->i_cbp_luma = mb->i_cbp_luma;
    if (mb->i_skip_intra == 2) {
        if (b_8x8)
            memcpy(ic->dct, h->dct.block8x8, 3 * 64 * sizeof(coef));
        else
            memcpy(ic->dct, h->dct.block4x4, 15 * 16 * sizeof(coef));
    }
}

/* Returns 0 when 4x4 is not to be tried. */
static int analyse_8x8(zarn_encoder *h, zarn_analysis_state *a, int inter)
{
    zarn_mb_context *mb = &h->mb;
    const int lambda = a->i_lambda;
    const int t8 = a->i_rd_level > 0 ? ZARN_COST_MAX : ZARN_MIN(inter, a->i_cost_i16x16);
    int c = 4 * lambda + (h->sh.i_type == ZARN_SLICE_TYPE_B ? ZARN_TYPE_BITS_INTRA_IN_B * lambda : 0);
    alignas(16) pixel edge[36];
    int idx = 0;
    mb->i_cbp_luma = 0;

    for (;; idx++) {
        int cost, b_predicted;
        const int mode = intra8x8_block(h, a, idx, edge, &cost, &b_predicted);
        a->i_mode_i8x8[idx] = mode;
        c += cost + 3 * lambda;
        if (idx == 3 || c > t8)
            break;
        if (!b_predicted)
            predict_8x8(h, idx, mode, edge);
        const int s8 = zarn_block_index8[4 * idx];
        mb->cache.intra_modes[s8] = mb->cache.intra_modes[s8 + 1] = (int8_t)mode;
        mb->cache.intra_modes[s8 + 8] = mb->cache.intra_modes[s8 + 9] = (int8_t)mode;
        zarn_mb_encode_intra8x8_block(h, 0, idx, a->i_qp, mode, edge);
    }

    if (idx == 3) {
        a->i_cost_i8x8 = c;
        a->i_cbp_i8x8 = mb->i_cbp_luma;
        if (mb->i_skip_intra)
            save_intra_cache(h, &mb->intra_cache[1], 1);
    } else {
        a->i_cost_i8x8 = ZARN_COST_MAX;
        c = (int)(((int64_t)c * intra8x8_partial_scale[idx]) >> 8);
    }
    if (a->b_early_terminate &&
        ZARN_MIN(c, a->i_cost_i16x16) > (int)(((int64_t)inter * intra8x8_stop_scale[subme_index(h)]) >> 2))
        return 0;
    return 1;
}

/* ---- 4x4 ------------------------------------------------------------------------ */

static void predict_4x4(zarn_encoder *h, int idx, int mode)
{
    if (h->mb.b_lossless)
        zarn_lossless_intra_4x4(h, block4x4_rec(h, idx), 0, idx, mode);
    else
        h->intra_kernels.intra_4x4[mode](block4x4_rec(h, idx));
}

static inline int avoided_4x4(const zarn_analysis_state *a, int idx)
{
    return a->b_avoid_topright && (idx & 5) == 5;
}

static int intra4x4_block(zarn_encoder *h, zarn_analysis_state *a, int idx, int *cost, int *b_predicted)
{
    zarn_mb_context *mb = &h->mb;
    const zarn_pixel_kernels *k = &h->pixel_kernels;
    const int lambda = a->i_lambda;
    pixel *fenc = block4x4_src(h, idx), *fdec = block4x4_rec(h, idx);
    const int pm = predicted_mode(&mb->cache, zarn_block_index8[idx]);
    const int avoid = avoided_4x4(a, idx);
    const int n_avail = mb->i_avail4[idx];
    const int row = avail_row(n_avail);
    const int8_t *list = modes_4x4[avoid][row];
    const int n = list_length(list);

    /* Without the top-right neighbour its samples repeat the last one above. */
    if ((n_avail & (ZARN_AVAIL_TOP | ZARN_AVAIL_TOPRIGHT)) == ZARN_AVAIL_TOP) {
        pixel *t = fdec - ZARN_RECON_STRIDE;
        for (int i = 4; i < 8; i++)
            t[i] = t[3];
    }

    if (nine_mode_search(mb, n)) {
        uint16_t bits[32];
        mode_bit_row(bits, lambda);
        const uint16_t *mode_bits = bits + 8 - pm;
        const int r = k->mode_cost_intra9_4x4 ? k->mode_cost_intra9_4x4(fenc, fdec, mode_bits)
                                              : zarn_intra9_4x4_by_modes(fenc, fdec, mode_bits,
                                                                         h->intra_kernels.intra_4x4,
                                                                         k->mode_cost[ZARN_PART_4x4]);
        *cost = nine_mode_cost(r, lambda);
        *b_predicted = 1;
        return r >> 16;
    }

    *b_predicted = 0;
    int best = ZARN_COST_MAX, best_mode = list[0];
    const int8_t *rest = list;
    if (!mb->b_lossless && n >= 6) {
        int c[3];
        k->mode_cost_intra3_4x4(fenc, fdec, c);
        const int vertical = c[1] > c[0];
        best_of_three(c, pm, lambda, NULL, &best, &best_mode);
        rest =
            a->i_rd_level < 1 + a->b_quick_intra ? intra_shortcut_modes[avoid][row == 4][vertical] : list + 3;
    }
    if (best > 0) {
        for (; *rest >= 0; rest++) {
            const int mode = *rest;
            predict_4x4(h, idx, mode);
            int c = k->mode_cost[ZARN_PART_4x4](fenc, ZARN_SOURCE_MB_STRIDE, fdec, ZARN_RECON_STRIDE);
            if (signalled_mode(mode) == pm) {
                c -= 3 * lambda;
                if (c <= 0) {
                    best = c;
                    best_mode = mode;
                    break;
                }
            }
            if (c < best) {
                best = c;
                best_mode = mode;
            }
        }
    }
    *cost = best;
    return best_mode;
}

int zarn_analysis_intra4x4_block(zarn_encoder *h, zarn_analysis_state *a, int idx, int *cost)
{
    int b_predicted;
    int mode = intra4x4_block(h, a, idx, cost, &b_predicted);
    if (!b_predicted)
        predict_4x4(h, idx, mode);
    return mode;
}

static void analyse_4x4(zarn_encoder *h, zarn_analysis_state *a, int inter)
{
    zarn_mb_context *mb = &h->mb;
    const int lambda = a->i_lambda;
    int64_t t4 = a->b_early_terminate ? ZARN_MIN3(inter, a->i_cost_i16x16, a->i_cost_i8x8) : ZARN_COST_MAX;
    if (a->b_early_terminate && a->i_rd_level > 0)
        t4 = t4 * (10 - a->b_quick_intra) / 8;
    int c = 40 * lambda + (h->sh.i_type == ZARN_SLICE_TYPE_B ? ZARN_TYPE_BITS_INTRA_IN_B * lambda : 0);
    int idx = 0;
    mb->i_cbp_luma = 0;

    for (;; idx++) {
        int cost, b_predicted;
        const int mode = intra4x4_block(h, a, idx, &cost, &b_predicted);
        a->i_mode_i4x4[idx] = mode;
        c += cost + 3 * lambda;
        if (c > t4 || idx == 15)
            break;
        if (!b_predicted)
            predict_4x4(h, idx, mode);
        mb->cache.intra_modes[zarn_block_index8[idx]] = (int8_t)mode;
        zarn_mb_encode_intra4x4_block(h, 0, idx, a->i_qp, mode);
    }

    if (idx == 15) {
        a->i_cost_i4x4 = c;
        if (mb->i_skip_intra)
            save_intra_cache(h, &mb->intra_cache[0], 0);
    } else {
        a->i_cost_i4x4 = ZARN_COST_MAX;
    }
}

void zarn_analysis_intra_modes(zarn_encoder *h, zarn_analysis_state *a, int inter)
{
    const uint32_t flags = h->sh.i_type == ZARN_SLICE_TYPE_I ? h->param.analyse.intra_partitions
                                                             : h->param.analyse.inter_partitions;

    if (!h->param.i_avcintra_class && !analyse_16x16(h, a, inter))
        return;
    if ((flags & ZARN_ANALYSE_I8x8) && !analyse_8x8(h, a, inter))
        return;
    if (flags & ZARN_ANALYSE_I4x4)
        analyse_4x4(h, a, inter);
}

/* ---- Chroma --------------------------------------------------------------------- */

static void predict_chroma(zarn_encoder *h, int mode)
{
    if (h->mb.b_lossless) {
        zarn_lossless_intra_chroma(h, mode);
    } else {
        h->intra_kernels.intra_chroma[mode](h->mb.p_rec[1]);
        h->intra_kernels.intra_chroma[mode](h->mb.p_rec[2]);
    }
}

void zarn_analysis_intra_chroma_modes(zarn_encoder *h, zarn_analysis_state *a)
{
    zarn_mb_context *mb = &h->mb;
    const zarn_pixel_kernels *k = &h->pixel_kernels;
    if (a->i_cost_chroma < ZARN_COST_MAX)
        return;

    if (zarn_chroma_format(h) == ZARN_CHROMA_444) {
        /* The chroma planes follow the luma 16x16 mode; nothing to choose. */
        if (!mb->b_chroma_me) {
            a->i_cost_chroma = 0;
            return;
        }
        int cost = 0;
        for (int p = 1; p <= 2; p++) {
            predict_16x16(h, p, a->i_mode_i16x16);
            cost += k->mode_cost[ZARN_PART_16x16](mb->p_src[p], ZARN_SOURCE_MB_STRIDE, mb->p_rec[p],
                                                  ZARN_RECON_STRIDE);
        }
        a->i_cost_chroma = cost;
        return;
    }

    const int lambda = a->i_lambda;
    const int size = h->chroma_partition_size[ZARN_PART_16x16];
    const int row = avail_row(mb->i_avail_intra);
    const int8_t *list = modes_chroma[row];
    pixel *src_u = mb->p_src[1], *src_v = mb->p_src[2];
    pixel *rec_u = mb->p_rec[1], *rec_v = mb->p_rec[2];

    if (row == 4 && !mb->b_lossless) {
        int cu[3], cv[3];
        k->mode_cost_intra3_chroma(src_u, rec_u, cu);
        k->mode_cost_intra3_chroma(src_v, rec_v, cv);
        h->intra_kernels.intra_chroma[IC_P](rec_u);
        h->intra_kernels.intra_chroma[IC_P](rec_v);
        const int plane_u = k->mode_cost[size](src_u, ZARN_SOURCE_MB_STRIDE, rec_u, ZARN_RECON_STRIDE);
        const int plane_v = k->mode_cost[size](src_v, ZARN_SOURCE_MB_STRIDE, rec_v, ZARN_RECON_STRIDE);
        for (const int8_t *m = list; *m >= 0; m++) {
            const int mode = *m;
            const int d = mode == IC_P ? plane_u + plane_v : cu[mode] + cv[mode];
            a->i_cost_chroma_modes[mode] = d + lambda * bits_chroma[mode];
        }
    } else {
        for (const int8_t *m = list; *m >= 0; m++) {
            const int mode = *m;
            predict_chroma(h, mode);
            a->i_cost_chroma_modes[mode] =
                k->mode_cost[size](src_u, ZARN_SOURCE_MB_STRIDE, rec_u, ZARN_RECON_STRIDE) +
                k->mode_cost[size](src_v, ZARN_SOURCE_MB_STRIDE, rec_v, ZARN_RECON_STRIDE) +
                lambda * bits_chroma[mode];
        }
    }
    for (const int8_t *m = list; *m >= 0; m++)
        if (a->i_cost_chroma_modes[*m] < a->i_cost_chroma) {
            a->i_cost_chroma = a->i_cost_chroma_modes[*m];
            a->i_mode_chroma = *m;
        }
    mb->i_chroma_mode = a->i_mode_chroma;
}

/* ---- RD costs of the intra candidates (RD levels 1 and up) ------------------------- */

/* Measuring a candidate sets the macroblock type to it; the decision made
 * before (the inter choice of a P or B macroblock) is put back afterwards, so
 * that an intra type replaces it only when its cost is lower. */
void zarn_intra_candidates_rd(zarn_encoder *h, zarn_analysis_state *a, int threshold)
{
    zarn_mb_context *mb = &h->mb;
    const int t = a->b_early_terminate ? threshold : ZARN_COST_MAX;
    const int decided_type = mb->i_type, decided_partition = mb->i_partition;

    if (a->i_cost_i16x16 < t) {
        mb->i_type = ZARN_MB_I16x16;
        mb->i_intra16x16_mode = a->i_mode_i16x16;
        zarn_analysis_intra_chroma_modes(h, a);
        a->i_cost_i16x16 = zarn_rd_mb_cost(h, a->i_lambda2);
    } else {
        a->i_cost_i16x16 = ZARN_COST_MAX;
    }

    if (a->i_cost_i4x4 < t) {
        mb->i_type = ZARN_MB_I4x4;
        for (int i = 0; i < 16; i++)
            mb->cache.intra_modes[zarn_block_index8[i]] = (int8_t)a->i_mode_i4x4[i];
        zarn_analysis_intra_chroma_modes(h, a);
        a->i_cost_i4x4 = zarn_rd_mb_cost(h, a->i_lambda2);
    } else {
        a->i_cost_i4x4 = ZARN_COST_MAX;
    }

    if (a->i_cost_i8x8 < t || (h->param.analyse.i_fgo > 0 && a->i_cost_i8x8 < ZARN_COST_MAX)) {
        mb->i_type = ZARN_MB_I8x8;
        for (int i = 0; i < 4; i++) {
            const int s8 = zarn_block_index8[4 * i];
            const int8_t m = (int8_t)a->i_mode_i8x8[i];
            mb->cache.intra_modes[s8] = mb->cache.intra_modes[s8 + 1] = m;
            mb->cache.intra_modes[s8 + 8] = mb->cache.intra_modes[s8 + 9] = m;
        }
        zarn_analysis_intra_chroma_modes(h, a);
        a->i_cost_i8x8 = zarn_rd_mb_cost(h, a->i_lambda2);
        a->i_cbp_i8x8 = mb->i_cbp_luma;
    } else {
        a->i_cost_i8x8 = ZARN_COST_MAX;
    }
    mb->i_type = decided_type;
    mb->i_partition = decided_partition;
}

static void refine_16x16(zarn_encoder *h, zarn_analysis_state *a)
{
    zarn_mb_context *mb = &h->mb;
    const int old = a->i_mode_i16x16;
    const int64_t t = a->b_early_terminate ? (int64_t)a->i_cost_i16x16_modes[old] * 9 / 8 : ZARN_COST_MAX;
    int best = a->i_cost_i16x16;
    for (const int8_t *m = modes_16x16[avail_row(mb->i_avail_intra)]; *m >= 0; m++) {
        const int mode = *m;
        if (mode == old || a->i_cost_i16x16_modes[mode] > t)
            continue;
        mb->i_intra16x16_mode = mode;
        const int cost = zarn_rd_mb_cost(h, a->i_lambda2);
        if (cost < best) {
            best = cost;
            a->i_mode_i16x16 = mode;
        }
    }
}

static void refine_chroma(zarn_encoder *h, zarn_analysis_state *a)
{
    zarn_mb_context *mb = &h->mb;
    const int8_t *list = modes_chroma[avail_row(mb->i_avail_intra)];
    if (list_length(list) < 2)
        return;
    const int64_t t = a->b_early_terminate ? (int64_t)a->i_cost_chroma * 5 / 4 : ZARN_COST_MAX;
    int8_t candidates[5];
    int n = 0;
    for (const int8_t *m = list; *m >= 0; m++)
        if (a->i_cost_chroma_modes[*m] < t && *m != a->i_mode_chroma)
            candidates[n++] = *m;
    if (!n)
        return;

    const int lambda2 = zarn_lambda2_table[mb->i_chroma_qp];
    int best_cbp = mb->i_cbp_chroma, best_mode = a->i_mode_chroma;
    /* The residual and reconstruction of the last macroblock measure are costed
     * as they stand. */
    uint64_t best = zarn_rd_chroma_cost(h, lambda2, a->i_mode_chroma, 0);
    for (int i = 0; i < n; i++) {
        const int mode = candidates[i];
        predict_chroma(h, mode);
        /* Once a mode needs no residual, the rest are costed on their
         * prediction alone. */
        const uint64_t cost = zarn_rd_chroma_cost(h, lambda2, mode, mb->i_cbp_chroma != 0);
        if (cost < best) {
            best = cost;
            best_mode = mode;
            best_cbp = mb->i_cbp_chroma;
        }
    }
    mb->i_chroma_mode = a->i_mode_chroma = best_mode;
    mb->i_cbp_chroma = best_cbp;
}

/* 4x4 block idx of plane p in the reconstruction. */
static inline pixel *plane_block4x4_rec(zarn_encoder *h, int p, int idx)
{
    return h->mb.p_rec[p] + 4 * block4x4_x[idx] + 4 * block4x4_y[idx] * ZARN_RECON_STRIDE;
}

static void refine_4x4(zarn_encoder *h, zarn_analysis_state *a)
{
    zarn_mb_context *mb = &h->mb;
    const int planes = zarn_chroma_format(h) == ZARN_CHROMA_444 ? 3 : 1;
    for (int idx = 0; idx < 16; idx++) {
        const int n_avail = mb->i_avail4[idx];
        const int8_t *list = modes_4x4[avoided_4x4(a, idx)][avail_row(n_avail)];
        if ((n_avail & (ZARN_AVAIL_TOP | ZARN_AVAIL_TOPRIGHT)) == ZARN_AVAIL_TOP)
            for (int p = 0; p < planes; p++) {
                pixel *t = plane_block4x4_rec(h, p, idx) - ZARN_RECON_STRIDE;
                for (int i = 4; i < 8; i++)
                    t[i] = t[3];
            }
        uint64_t best = 1ull << 60;
        pixel saved[3][16] = {};
        uint8_t saved_nnz[3] = {};
        for (const int8_t *m = list; *m >= 0; m++) {
            const uint64_t cost = zarn_rd_intra4x4_cost(h, a->i_lambda2, idx, *m);
            if (cost < best) {
                best = cost;
                a->i_mode_i4x4[idx] = *m;
                for (int p = 0; p < planes; p++) {
                    const pixel *r = plane_block4x4_rec(h, p, idx);
                    for (int y = 0; y < 4; y++)
                        memcpy(&saved[p][4 * y], r + y * ZARN_RECON_STRIDE, 4 * sizeof(pixel));
                    saved_nnz[p] = mb->cache.nnz[zarn_block_index8[16 * p + idx]];
                }
            }
        }
        /* Nothing measured, nothing overwritten: the block keeps what it had. */
        for (int p = 0; p < planes && best != 1ull << 60; p++) {
            pixel *r = plane_block4x4_rec(h, p, idx);
            for (int y = 0; y < 4; y++)
                memcpy(r + y * ZARN_RECON_STRIDE, &saved[p][4 * y], 4 * sizeof(pixel));
            mb->cache.nnz[zarn_block_index8[16 * p + idx]] = saved_nnz[p];
        }
        mb->cache.intra_modes[zarn_block_index8[idx]] = (int8_t)a->i_mode_i4x4[idx];
    }
}

static void refine_8x8(zarn_encoder *h, zarn_analysis_state *a)
{
    zarn_mb_context *mb = &h->mb;
    const int planes = zarn_chroma_format(h) == ZARN_CHROMA_444 ? 3 : 1;
    for (int idx = 0; idx < 4; idx++) {
        const int64_t t = a->b_early_terminate ? (int64_t)a->i_cost_i8x8_modes[idx][a->i_mode_i8x8[idx]] * 11 / 8
                                               : ZARN_COST_MAX;
        const int avoid = a->b_avoid_topright && (idx & 1);
        const int8_t *list = modes_8x8[avoid][avail_row(mb->i_avail8[idx])];
        const int x = 8 * (idx & 1), y = 8 * (idx >> 1);
        uint64_t best = 1ull << 60;
        int best_cbp = a->i_cbp_i8x8;
        /* What later blocks predict from: the bottom row, the right column of
         * the left blocks, and the counts. */
        pixel saved_row[3][8] = {}, saved_col[3][7] = {};
        uint8_t saved_nnz[3][4] = {};
        alignas(16) pixel edge[3][36];
        for (const int8_t *m = list; *m >= 0; m++) {
            const int mode = *m;
            if (a->i_cost_i8x8_modes[idx][mode] > t)
                continue;
            for (int p = 0; p < planes; p++)
                zarn_mb_intra_8x8_edge(h, p, idx, mode, edge[p]);
            mb->i_cbp_luma = a->i_cbp_i8x8;
            const uint64_t cost = zarn_rd_intra8x8_cost(h, a->i_lambda2, idx, mode, edge);
            if (cost < best) {
                best = cost;
                a->i_mode_i8x8[idx] = mode;
                best_cbp = mb->i_cbp_luma;
                for (int p = 0; p < planes; p++) {
                    const pixel *r = mb->p_rec[p] + x + y * ZARN_RECON_STRIDE;
                    memcpy(saved_row[p], r + 7 * ZARN_RECON_STRIDE, 8 * sizeof(pixel));
                    if (!(idx & 1))
                        for (int k = 0; k < 7; k++)
                            saved_col[p][k] = r[7 + k * ZARN_RECON_STRIDE];
                    const int s8 = zarn_block_index8[16 * p + 4 * idx];
                    saved_nnz[p][0] = mb->cache.nnz[s8];
                    saved_nnz[p][1] = mb->cache.nnz[s8 + 1];
                    saved_nnz[p][2] = mb->cache.nnz[s8 + 8];
                    saved_nnz[p][3] = mb->cache.nnz[s8 + 9];
                }
            }
        }
        a->i_cbp_i8x8 = best_cbp;
        for (int p = 0; p < planes && best != 1ull << 60; p++) {
            pixel *r = mb->p_rec[p] + x + y * ZARN_RECON_STRIDE;
            memcpy(r + 7 * ZARN_RECON_STRIDE, saved_row[p], 8 * sizeof(pixel));
            if (!(idx & 1))
                for (int k = 0; k < 7; k++)
                    r[7 + k * ZARN_RECON_STRIDE] = saved_col[p][k];
            const int s8 = zarn_block_index8[16 * p + 4 * idx];
            mb->cache.nnz[s8] = saved_nnz[p][0];
            mb->cache.nnz[s8 + 1] = saved_nnz[p][1];
            mb->cache.nnz[s8 + 8] = saved_nnz[p][2];
            mb->cache.nnz[s8 + 9] = saved_nnz[p][3];
        }
        const int s8 = zarn_block_index8[4 * idx];
        const int8_t m = (int8_t)a->i_mode_i8x8[idx];
        mb->cache.intra_modes[s8] = mb->cache.intra_modes[s8 + 1] = m;
        mb->cache.intra_modes[s8 + 8] = mb->cache.intra_modes[s8 + 9] = m;
    }
}

void zarn_intra_modes_rd_refine(zarn_encoder *h, zarn_analysis_state *a)
{
    zarn_mb_context *mb = &h->mb;
    /* The encoder must not reuse the intra encoding saved by the estimates. */
    mb->i_skip_intra = 0;
    if (mb->i_type == ZARN_MB_I16x16)
        refine_16x16(h, a);
    if (zarn_chroma_format(h) != ZARN_CHROMA_444)
        refine_chroma(h, a);
    if (mb->i_type == ZARN_MB_I4x4)
        refine_4x4(h, a);
    else if (mb->i_type == ZARN_MB_I8x8)
        refine_8x8(h, a);
}
