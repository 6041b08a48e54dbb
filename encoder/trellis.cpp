/*
 * trellis.cpp: trellis quantisation. For each coefficient of a block the level
 * that rounding to nearest gives and the level one below are considered, and
 * the combination of levels with the lowest distortion + lambda x bits is
 * kept, the bits being the block's entropy-coded size. With CABAC the search
 * is a dynamic program over the states of the level-context machine, walking
 * the block backwards as CABAC codes its levels (eight nodes: how many levels
 * of 1 and above 1 are coded so far); with CAVLC a greedy search applies the
 * best single change at a time, counting each candidate's exact bits.
 *
 * Distortion is measured in the transform domain: (c - reconstruction)^2
 * weighted by the inverse squared norm of the position's basis function. All
 * node arithmetic is 64-bit: in 10-bit at high QP the weighted squares and
 * the lambda products leave 32 bits.
 */
#include "encoder/analyse.h"
#include "encoder/mb_encode_internal.h"
#include "common/cavlc.h"

/* Psy-trellis weights (inverse norms, 256 = unit). */
static const uint32_t dct4_weight1[16] = {
    453, 286, 453, 286, 286, 181, 286, 181, 453, 286, 453, 286, 286, 181, 286, 181,
};
#define P8_ROW0 256, 241, 324, 241, 256, 241, 324, 241
#define P8_ROW1 241, 227, 305, 227, 241, 227, 305, 227
#define P8_ROW2 324, 305, 410, 305, 324, 305, 410, 305
static const uint32_t dct8_weight1[64] = {
    P8_ROW0, P8_ROW1, P8_ROW2, P8_ROW1, P8_ROW0, P8_ROW1, P8_ROW2, P8_ROW1,
};
#undef P8_ROW0
#undef P8_ROW1
#undef P8_ROW2

static const uint8_t scan_2x2[4] = {0, 1, 2, 3};
static const uint8_t scan_2x4[8] = {0, 2, 1, 4, 6, 3, 5, 7};
/* 4:2:2 chroma DC: significance and last contexts by coding position. */
static const uint8_t dc422_ctx[8] = {0, 0, 1, 1, 2, 2, 2, 0};

/* Everything one search reads. */
typedef struct trellis_block {
    coef *dct;             /* raster (storage) order, replaced by the levels */
    const ucoef *mf;       /* forward multipliers, nearest-rounding biases */
    const ucoef *bias;
    const int *dq;         /* dequantisation multipliers (x 256) */
    const uint8_t *scan;
    const uint16_t *w2;
    const uint32_t *w1;
    const coef *psy_src;   /* source transform of the block, or NULL */
    int dc_mf, dc_bias, dc_dq; /* DC blocks: one multiplier for every position */
    int num_coefs;
    int cat;
    int lambda;
    int b_ac, b_dc, b_chroma, b_422_dc, b_8x8;
    int psy;               /* mb.i_psy_trellis */
} trellis_block;

static inline int sign_of(int v, int s)
{
    return s < 0 ? -v : v;
}

static inline int mf_at(const trellis_block *b, int z)
{
    return b->b_dc ? b->dc_mf : (int)b->mf[z];
}

static inline int dq_at(const trellis_block *b, int z)
{
    return b->b_dc ? b->dc_dq : b->dq[z];
}

static inline int unquant(const trellis_block *b, int k, int z)
{
    return (int)(((int64_t)dq_at(b, z) * k + 128) >> 8);
}

/* ---- CABAC form ------------------------------------------------------------------ */

typedef struct trellis_node {
    uint64_t score;
    int level_idx;
    uint8_t cabac_state[4]; /* level contexts 0, 4, 8, 9 of the path */
} trellis_node;

/* A coded level of a path. Only levels above zero are kept, each with its
 * position in the scan: every position a path leaves out is zero, so runs of
 * zeros cost the paths nothing to carry. */
typedef struct trellis_level {
    uint16_t next;
    uint16_t abs_level;
    uint8_t pos;
} trellis_level;

static const uint64_t NODE_DEAD = ~0ull;

static inline int node_live(const trellis_node *n)
{
    return n->score < (1ull << 63);
}

static inline int entropy(int s, int b)
{
    return zarn_cabac_entropy[s ^ b];
}

/* Nearest rounding of a block in place, in storage order so that the loop
 * runs on vectors; returns the OR of all levels. The multipliers are per
 * position, or one for every position (step 0). */
static uint32_t round_nearest(coef *dct, int n, const ucoef *mf, const ucoef *bias, int step, int dc_mf, int dc_bias)
{
    uint32_t any = 0;
    if (step) {
        for (int z = 0; z < n; z++) {
            const int c = dct[z];
            const uint32_t a = (uint32_t)(c < 0 ? -c : c);
            const uint32_t q = (uint32_t)(((uint64_t)(a + bias[z]) * mf[z]) >> 16);
            dct[z] = (coef)(c < 0 ? -(int)q : (int)q);
            any |= q;
        }
    } else {
        for (int z = 0; z < n; z++) {
            const int c = dct[z];
            const uint32_t a = (uint32_t)(c < 0 ? -c : c);
            const uint32_t q = (uint32_t)(((uint64_t)(a + (uint32_t)dc_bias) * (uint32_t)dc_mf) >> 16);
            dct[z] = (coef)(c < 0 ? -(int)q : (int)q);
            any |= q;
        }
    }
    return any;
}

/* Context offsets of the 4x4 and DC blocks: one per coding position. */
static const uint8_t ctx_by_position[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

static int trellis_cabac(zarn_encoder *h, const trellis_block *b)
{
    zarn_mb_context *mb = &h->mb;
    const uint8_t *states = h->cabac.state;
    const int n = b->num_coefs;
    coef orig[64], quant[64];
    memcpy(orig, b->dct, n * sizeof(coef));

    /* Nearest rounding; an all-zero result needs no search. */
    if (!round_nearest(b->dct, n, b->mf, b->bias, !b->b_dc, b->dc_mf, b->dc_bias))
        return 0;
    int last = -1;
    for (int i = 0; i < n; i++) {
        quant[i] = b->dct[b->scan[i]];
        if (quant[i])
            last = i;
    }
    if (last < b->b_ac) {
        /* Only levels before the first coded position. */
        return 0;
    }

    const int field = mb->b_field_mb;
    const int sig_base = zarn_cabac_significant_base[field][b->cat];
    const int last_base = zarn_cabac_last_base[field][b->cat];
    const int lvl = zarn_cabac_level_base[b->cat];
    const uint8_t *sig_map = n == 64 ? zarn_cabac_significant_8x8[field] : b->b_422_dc ? dc422_ctx : ctx_by_position;
    const uint8_t *last_map = n == 64 ? zarn_cabac_last_8x8 : b->b_422_dc ? dc422_ctx : ctx_by_position;
    auto sig_ctx = [&](int i) { return sig_base + sig_map[i]; };
    auto last_ctx = [&](int i) { return last_base + last_map[i]; };
    const int further7 = b->cat == ZARN_CAT_CHROMA_DC ? 8 : 9;
    const int64_t lambda = b->lambda;
    auto rate = [&](int64_t bits) { return (uint64_t)((bits * lambda) >> 4); };

    /* The DC-only shortcut: one coefficient at the first coded position of a
     * 4x4 or 8x8 block. */
    if (last == 0 && !b->b_dc) {
        const int c = orig[b->scan[0]];
        const int q = quant[0] < 0 ? -quant[0] : quant[0];
        const int cost_sig = entropy(states[sig_ctx(0)], 1) + entropy(states[last_ctx(0)], 1);
        uint64_t best = 0;
        int best_a = 0;
        for (int a = q - 1; a <= q; a++) {
            const int r = unquant(b, a, b->scan[0]);
            const int64_t d = c - ((sign_of(r, c) + 8) & ~15);
            uint64_t score = (uint64_t)(d * d) * b->w2[b->scan[0]];
            if (a > 0) {
                int64_t bits = cost_sig + entropy(states[lvl + 1], a > 1) +
                               zarn_rd_size_unary[ZARN_MIN(a - 1, 14)][states[lvl + 5]];
                if (a >= 15)
                    bits += zarn_ue_size((uint32_t)(a - 15)) * 256;
                score += rate(bits);
            }
            if (a == q - 1 || score < best) {
                best = score;
                best_a = a;
            }
        }
        b->dct[b->scan[0]] = (coef)sign_of(best_a, c);
        return best_a != 0;
    }

    uint8_t level_state[16];
    for (int k = 0; k < 10; k++)
        level_state[k] = states[lvl + k];
    level_state[12] = level_state[0];
    level_state[13] = level_state[4];
    level_state[14] = level_state[8];
    level_state[15] = level_state[9];

    trellis_level tree[64 * 16 + 1];
    int tree_size = 1;
    tree[0].next = 0;
    tree[0].abs_level = 0;
    tree[0].pos = 0;

    trellis_node columns[2][8];
    trellis_node *cur = columns[0], *prev = columns[1];
    for (int k = 0; k < 8; k++)
        cur[k].score = NODE_DEAD;
    cur[0].score = 1ull << 60;
    cur[0].level_idx = 0;

    auto append = [&](int next, int a, int pos) {
        tree[tree_size].next = (uint16_t)next;
        tree[tree_size].abs_level = (uint16_t)a;
        tree[tree_size].pos = (uint8_t)pos;
        return tree_size++;
    };

    int high = 0;
    uint64_t zero_run = 0; /* not yet taken from the empty path's score */
    for (int i = last; i >= b->b_ac; i--) {
        const int z = b->scan[i];
        const int q = quant[i] < 0 ? -quant[i] : quant[i];
        if (!q) {
            /* A zero before anything is coded still costs its significance
             * flag on the empty path; every other path simply skips it. The
             * whole run of zeros is taken at once. */
            if (!high) {
                uint64_t run = 0;
                for (;;) {
                    run += rate(entropy(states[sig_base + sig_map[i]], 0));
                    if (i == b->b_ac || quant[i - 1])
                        break;
                    i--;
                }
                zero_run += run;
            } else {
                while (i > b->b_ac && !quant[i - 1])
                    i--;
            }
            continue;
        }
        cur[0].score -= zero_run;
        zero_run = 0;

        trellis_node *t = prev;
        prev = cur;
        cur = t;
        for (int k = 0; k < 8; k++)
            cur[k].score = NODE_DEAD;

        int cost0 = 0, cost_nl = 0, cost_l = 0;
        if (!(i == n - 1 && !high)) {
            const int s = states[sig_ctx(i)], l = states[last_ctx(i)];
            cost0 = entropy(s, 0);
            cost_nl = entropy(s, 1) + entropy(l, 0);
            cost_l = entropy(s, 1) + entropy(l, 1);
        }

        /* Distortion of the two candidates. */
        const int c = orig[z];
        int64_t dist[2], g[2];
        for (int k = 0; k < 2; k++) {
            const int r = unquant(b, q - 1 + k, z);
            const int64_t d = (int64_t)(c < 0 ? -c : c) - r;
            dist[k] = d * d * (b->b_dc ? 256 : b->w2[z]); /* DC positions all weigh alike */
            if (b->psy && i > 0 && !b->b_dc && !b->b_chroma) {
                /* A reconstruction keeping the source's energy costs less. */
                const int64_t p = (int64_t)b->psy_src[z] - c;
                dist[k] -= (int64_t)b->psy * b->w1[z] * llabs(r + (c < 0 ? -p : p));
            }
            g[k] = dist[k];
            if (i == 0 && !high && !b->b_dc) {
                const int64_t dd = c - ((sign_of(r, c) + 8) & ~15);
                g[k] = dd * dd * b->w2[z];
            }
        }

        /* Candidates: (level, node distortion term), lower first. */
        int cand_a[2];
        int64_t cand_x[2];
        int ncand = 2;
        if (q == 1) {
            const int64_t d0 = dist[0] + (int64_t)rate(cost0);
            cand_a[0] = 0;
            cand_x[0] = g[0] - d0;
            cand_a[1] = 1;
            cand_x[1] = g[1] - d0;
        } else {
            cand_a[0] = q - 1;
            cand_x[0] = g[0];
            cand_a[1] = q;
            cand_x[1] = g[1];
        }

        for (int k = 0; k < ncand; k++) {
            const int a = cand_a[k];
            const int64_t x = cand_x[k];
            if (a == 0) {
                /* Node 0 takes the distortion (nothing coded yet); the others
                 * keep their paths with a zero level, the zero's cost being
                 * the offset of every score. */
                if (!high && node_live(&prev[0])) {
                    cur[0].score = (uint64_t)((int64_t)prev[0].score + x);
                    cur[0].level_idx = prev[0].level_idx;
                }
                for (int j = 1; j < 8; j++) {
                    if (!node_live(&prev[j])) {
                        if (!high)
                            break;
                        continue;
                    }
                    cur[j] = prev[j];
                }
                continue;
            }
            for (int j = high ? 1 : 0; j < 8; j++) {
                if (!node_live(&prev[j])) {
                    if (!high)
                        break;
                    continue;
                }
                const int nn = a == 1 ? zarn_cabac_level_next_eq1[j] : zarn_cabac_level_next_gt1[j];
                const int first = zarn_cabac_level_first_ctx[j];
                const int s1 = j >= 3 ? prev[j].cabac_state[first == 4 ? 1 : 0] : level_state[first];
                int64_t bits = (j == 0 ? cost_l : cost_nl) + entropy(s1, a > 1);
                int s2 = 0;
                const int further = j == 7 ? further7 : zarn_cabac_level_more_ctx[0][j];
                if (a == 1) {
                    bits += 256;
                } else {
                    s2 = j >= 6 ? prev[j].cabac_state[further - 6] : level_state[further];
                    bits += zarn_rd_size_unary[ZARN_MIN(a - 1, 14)][s2];
                    if (a >= 15)
                        bits += zarn_ue_size((uint32_t)(a - 15)) * 256;
                }
                const uint64_t score = (uint64_t)((int64_t)prev[j].score + x) + rate(bits);
                if (score < cur[nn].score) {
                    cur[nn].score = score;
                    if (j == 2 || (j <= 3 && nn == 4))
                        memcpy(cur[nn].cabac_state, &level_state[12], 4);
                    else if (j >= 3)
                        memcpy(cur[nn].cabac_state, prev[j].cabac_state, 4);
                    if (j >= 3)
                        cur[nn].cabac_state[first == 4 ? 1 : 0] = zarn_cabac_transition[s1][a > 1];
                    if (a >= 2 && nn == 7)
                        cur[nn].cabac_state[further - 6] = zarn_rd_next_state_unary[ZARN_MIN(a - 1, 14)][s2];
                    cur[nn].level_idx = append(prev[j].level_idx, a, i);
                }
            }
        }
        if (q >= 2)
            high = 1;
    }

    cur[0].score -= zero_run;
    int best = high ? 1 : 0;
    for (int k = best + 1; k < (high ? 8 : 4); k++)
        if (cur[k].score < cur[best].score)
            best = k;
    if (best == 0 || !node_live(&cur[best])) {
        if (!b->b_dc && n == 16)
            memset(b->dct, 0, 16 * sizeof(coef));
        return 0;
    }
    for (int i = b->b_ac; i <= last; i++)
        b->dct[b->scan[i]] = 0;
    for (int idx = cur[best].level_idx; idx; idx = tree[idx].next) {
        const int i = tree[idx].pos;
        b->dct[b->scan[i]] = (coef)sign_of(tree[idx].abs_level, quant[i]);
    }
    return 1;
}

/* ---- CAVLC form ------------------------------------------------------------------ */

static int trellis_cavlc(zarn_encoder *h, const trellis_block *b, int idx)
{
    zarn_mb_context *mb = &h->mb;
    zarn_bit_writer *w = &h->out.writer;
    const int num = b->b_8x8 ? 16 : b->num_coefs;
    /* The k-th 4x4 block of an 8x8 transform takes every fourth position of
     * the 64-coefficient scan, from k. */
    const int start = b->b_8x8 ? idx & 3 : 0;
    int table;
    if (b->b_dc && b->b_chroma)
        table = 3 + num / 4;
    else
        table = zarn_cavlc_token_class(h, zarn_block_index8[b->b_dc ? 16 * idx : idx]);
    const int64_t lambda = (int64_t)b->lambda * 16;

    /* Positions of the block's coefficients in the scan. */
    auto pos = [&](int i) { return b->b_8x8 ? start + 4 * i : i; };
    int last = -1;
    for (int i = num - 1; i >= b->b_ac; i--) {
        const int z = b->scan[pos(i)];
        const int c = b->dct[z];
        const uint32_t v = (uint32_t)(c < 0 ? -c : c) * (uint32_t)mf_at(b, z) + 32767;
        if (v >= 65536) {
            last = i;
            break;
        }
    }
    if (last < 0) {
        if (!b->b_dc)
            for (int i = b->b_ac; i < num; i++)
                b->dct[b->scan[pos(i)]] = 0;
        return 0;
    }

    int coefs[16] = {0}, quant[2][16] = {{0}};
    int64_t delta[16] = {0};
    uint32_t coef_mask = 0, round_mask = 0;
    for (int i = b->b_ac; i <= last; i++) {
        const int z = b->scan[pos(i)];
        const int c = b->dct[z];
        const int s = c < 0 ? -1 : 1;
        const int64_t ac = c < 0 ? -(int64_t)c : c;
        const int m = mf_at(b, z);
        const int nq = (int)(((1 << 15) + ac * m) >> 16);
        quant[1][i] = quant[0][i] = coefs[i] = s * nq;
        if (nq > 0) {
            const int zq = (int)(((1 << 14) + ac * m) >> 16);
            const int64_t u1 = ((int64_t)dq_at(b, z) * nq + 128) >> 8;
            const int64_t u0 = ((int64_t)dq_at(b, z) * (nq - 1) + 128) >> 8;
            const int64_t d1 = ac - u1, d0 = ac - u0;
            const int64_t weight = b->b_dc ? 256 : b->w2[z];
            delta[i] = (d0 * d0 - d1 * d1) * weight;
            if (b->psy && pos(i) > 0 && !b->b_dc && !b->b_chroma) {
                const int64_t p = (int64_t)b->psy_src[z] - c;
                delta[i] += ((int64_t)b->psy * llabs(p + u0 * s) - (int64_t)b->psy * llabs(p + u1 * s)) * b->w1[z];
            }
            quant[0][i] = s * (nq - 1);
            if (zq != nq)
                coefs[i] = quant[0][i];
            else
                round_mask |= 1u << i;
        }
        if (coefs[i])
            coef_mask |= 1u << i;
    }

    const int count = num - b->b_ac;
    auto block_bits = [&](uint32_t mask) {
        w->i_size_only_bits = 0;
        if (!mask)
            return (int)zarn_cavlc_coeff0_token[table].i_size;
        /* An AC run sits at index 1 as in a block, so that the 15-wide
         * kernels may read the DC slot before it. */
        coef l[16] = {0};
        coef *run = l + (count == 15);
        for (int i = 0; i < count; i++)
            run[i] = (coef)coefs[b->b_ac + i];
        zarn_cavlc_size_residual(h, run, count, table);
        return w->i_size_only_bits;
    };

    int64_t score = block_bits(coef_mask) * lambda;
    for (;;) {
        int64_t best = score, best_dd = 0;
        int chosen = -1;
        uint32_t best_mask = 0, best_round = 0;
        for (int i = b->b_ac; i <= last; i++) {
            if (!delta[i])
                continue;
            const uint32_t r = round_mask ^ (1u << i);
            const int to_nearest = (r >> i) & 1;
            const int nv = quant[to_nearest][i];
            const uint32_t mask = nv ? coef_mask | (1u << i) : coef_mask & ~(1u << i);
            const int64_t dd = to_nearest ? -delta[i] : delta[i];
            const int old = coefs[i];
            coefs[i] = nv;
            const int64_t cand = dd + block_bits(mask) * lambda;
            coefs[i] = old;
            if (cand < best) {
                best = cand;
                chosen = i;
                best_mask = mask;
                best_round = r;
                best_dd = dd;
            }
        }
        if (chosen < 0)
            break;
        score = best - best_dd;
        coef_mask = best_mask;
        round_mask = best_round;
        coefs[chosen] = quant[(round_mask >> chosen) & 1][chosen];
        delta[chosen] = 0;
    }
    (void)mb;

    if (coef_mask) {
        for (int i = b->b_ac; i < num; i++)
            b->dct[b->scan[pos(i)]] = (coef)(i <= last ? coefs[i] : 0);
        return 1;
    }
    if (!b->b_dc)
        for (int i = b->b_ac; i < num; i++)
            b->dct[b->scan[pos(i)]] = 0;
    return 0;
}

/* ---- Entry points ---------------------------------------------------------------- */

/* The plane of a category: 6 to 9 Cb and 10 to 13 Cr in 4:4:4. */
static inline int plane_of(int cat)
{
    return cat >= 10 ? 2 : cat >= 6 ? 1 : 0;
}

static inline int ac_only(int cat)
{
    return cat == ZARN_CAT_LUMA_AC || cat == ZARN_CAT_CHROMA_AC || cat == ZARN_CAT_CB_AC || cat == ZARN_CAT_CR_AC;
}

int zarn_trellis_quant_4x4(zarn_encoder *h, coef dct[16], int list, int qp, int cat, int b_intra, int b_chroma,
                           int idx)
{
    zarn_mb_context *mb = &h->mb;
    trellis_block b = {};
    b.dct = dct;
    b.mf = h->quant_tables.mf_4x4[list][qp];
    b.bias = h->quant_tables.nearest_bias_4x4[list][qp];
    b.dq = h->quant_tables.inverse_mf_4x4[list][qp];
    b.scan = mb->b_field_mb ? zarn_scan4x4_field : zarn_scan4x4_frame;
    b.w2 = zarn_dct4_weight2;
    b.w1 = dct4_weight1;
    b.psy = mb->i_psy_trellis;
    b.psy_src = mb->fenc_dct4[idx & 15];
    b.num_coefs = 16;
    b.cat = cat;
    b.lambda = mb->i_trellis_lambdas[b_chroma][b_intra];
    b.b_ac = ac_only(cat);
    b.b_chroma = b_chroma;
    /* The cache entry of the block, for the CAVLC nC (chroma AC blocks come
     * with theirs). */
    return h->param.b_cabac ? trellis_cabac(h, &b) : trellis_cavlc(h, &b, idx + 16 * plane_of(cat));
}

int zarn_trellis_quant_8x8(zarn_encoder *h, coef dct[64], int list, int qp, int cat, int b_intra, int b_chroma,
                           int idx)
{
    zarn_mb_context *mb = &h->mb;
    trellis_block b = {};
    b.dct = dct;
    b.mf = h->quant_tables.mf_8x8[list][qp];
    b.bias = h->quant_tables.nearest_bias_8x8[list][qp];
    b.dq = h->quant_tables.inverse_mf_8x8[list][qp];
    b.scan = mb->b_field_mb ? zarn_scan8x8_field : zarn_scan8x8_frame;
    b.w2 = zarn_dct8_weight2;
    b.w1 = dct8_weight1;
    b.psy = mb->i_psy_trellis;
    b.psy_src = mb->fenc_dct8[idx & 3];
    b.num_coefs = 64;
    b.cat = cat;
    b.lambda = mb->i_trellis_lambdas[b_chroma][b_intra];
    b.b_chroma = b_chroma;
    if (h->param.b_cabac)
        return trellis_cabac(h, &b);

    /* CAVLC codes an 8x8 transform as four interleaved 4x4 blocks: each
     * one's result stands in the cache as its count, for the next one's nC. */
    b.b_8x8 = 1;
    b.cat = ZARN_CAT_LUMA_4x4;
    int nz = 0;
    const int plane = plane_of(cat);
    for (int k = 0; k < 4; k++) {
        const int i4 = 4 * idx + k;
        const int r = trellis_cavlc(h, &b, 16 * plane + i4);
        mb->cache.nnz[zarn_block_index8[16 * plane + i4]] = (uint8_t)r;
        nz |= r;
    }
    for (int k = 0; k < 4; k++)
        mb->cache.nnz[zarn_block_index8[16 * plane + 4 * idx + k]] = 0;
    return nz;
}

/* A DC block: one multiplier (the first, halved), bias (doubled) and
 * dequantiser (doubled) of list at qp for every position. */
static trellis_block dc_block(zarn_encoder *h, coef *dct, int list, int qp, int lambda, int num_coefs)
{
    trellis_block b = {};
    b.dct = dct;
    b.dc_mf = h->quant_tables.mf_4x4[list][qp][0] >> 1;
    b.dc_bias = h->quant_tables.nearest_bias_4x4[list][qp][0] << 1;
    b.dc_dq = h->quant_tables.inverse_mf_4x4[list][qp][0] << 1;
    b.w2 = zarn_dct4_weight2;
    b.num_coefs = num_coefs;
    b.lambda = lambda;
    b.b_dc = 1;
    return b;
}

int zarn_trellis_quant_luma_dc(zarn_encoder *h, coef dct[16], int list, int qp, int cat, int b_intra, int idx)
{
    zarn_mb_context *mb = &h->mb;
    trellis_block b = dc_block(h, dct, list, qp, mb->i_trellis_lambdas[0][b_intra], 16);
    b.scan = mb->b_field_mb ? zarn_scan4x4_field : zarn_scan4x4_frame;
    b.cat = cat;
    return h->param.b_cabac ? trellis_cabac(h, &b) : trellis_cavlc(h, &b, idx);
}

int zarn_trellis_quant_chroma_dc(zarn_encoder *h, coef *dct, int qp, int b_intra, int idx)
{
    const int b_422 = zarn_chroma_format(h) == ZARN_CHROMA_422;
    trellis_block b = dc_block(h, dct, b_intra ? 2 : 3, qp, h->mb.i_trellis_lambdas[1][b_intra], b_422 ? 8 : 4);
    b.scan = b_422 ? scan_2x4 : scan_2x2;
    b.cat = ZARN_CAT_CHROMA_DC;
    b.b_chroma = 1;
    b.b_422_dc = b_422;
    return h->param.b_cabac ? trellis_cabac(h, &b) : trellis_cavlc(h, &b, idx);
}
