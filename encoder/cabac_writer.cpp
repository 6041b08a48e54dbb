/*
 * cabac_writer.cpp: the macroblock layer in CABAC: binarisation and context
 * selection of every element, and the residual blocks.
 */
#include "encoder/mb_encode_internal.h"

/* Every element below is written twice over: S = 0 codes it, S = 1 prices it
 * on a scratch coder for the rate of an RD cost (only the context states and
 * the estimate of the scratch coder are used; the slice's coder is never
 * touched). Pricing runs the very bins coding runs, so the model follows the
 * writer wherever the writer changes. */
template <int S>
static inline void cabac_bin(zarn_cabac *cb, int ctx, int b)
{
    if (S) {
        int s = cb->state[ctx];
        cb->i_bits_estimate_q8 += zarn_cabac_entropy[s ^ b];
        cb->state[ctx] = zarn_cabac_transition[s][b];
    } else {
        zarn_cabac_encode_decision(cb, ctx, b);
    }
}

/* A bin whose context the rest of the macroblock never reads again: pricing
 * takes its cost and leaves the context's state as it is (every candidate of
 * the macroblock then starts from the same state there). */
template <int S>
static inline void cabac_bin_noup(zarn_cabac *cb, int ctx, int b)
{
    if (S)
        cb->i_bits_estimate_q8 += zarn_cabac_entropy[cb->state[ctx] ^ b];
    else
        zarn_cabac_encode_decision(cb, ctx, b);
}

template <int S>
static inline void cabac_bypass(zarn_cabac *cb, int mask)
{
    if (S)
        cb->i_bits_estimate_q8 += 256;
    else
        zarn_cabac_encode_bypass(cb, mask);
}

template <int S>
static inline void cabac_terminate(zarn_cabac *cb)
{
    if (S)
        cb->i_bits_estimate_q8 += 7;
    else
        zarn_cabac_encode_terminate(cb);
}

template <int S>
static inline void cabac_exp_golomb(zarn_cabac *cb, int k, int v)
{
    if (S)
        cb->i_bits_estimate_q8 += (zarn_ue_size((uint32_t)v + (1u << k) - 1) - k) * 256;
    else
        zarn_cabac_put_exp_golomb_bypass(cb, k, v);
}

/* The unary rest of a level of magnitude a >= 2 in context g: its ones after
 * the first bin, then a zero below 15 or the Exp-Golomb suffix. */
static inline void write_level_rest(zarn_cabac *cb, int g, int a)
{
    int ones = ZARN_MIN(a, 15) - 2;
    for (int k = 0; k < ones; k++)
        zarn_cabac_encode_decision(cb, g, 1);
    if (a < 15)
        zarn_cabac_encode_decision(cb, g, 0);
    else
        zarn_cabac_put_exp_golomb_bypass(cb, 0, a - 15);
}

/* Bits written so far, for the frame statistics. */
static inline int cabac_position(const zarn_cabac *cb)
{
    return (int)((cb->p - cb->p_start + cb->i_bytes_outstanding) * 8 + cb->i_queue);
}

/* ---- Header elements --------------------------------------------------------------- */

void zarn_cabac_put_skip_flag(zarn_encoder *h, zarn_cabac *cb, int skip)
{
    int base = h->sh.i_type == ZARN_SLICE_TYPE_B ? 24 : 11;
    zarn_cabac_encode_decision(cb, base + h->mb.cache.i_skip_neighbours, skip);
}

template <int S>
static void put_field_flag(zarn_encoder *h, zarn_cabac *cb)
{
    zarn_mb_context *mb = &h->mb;
    int s = mb->i_mb_array_stride;
    int a = mb->i_mb_x > 0 && mb->b_inferred_field;
    const int top_row = (mb->i_mb_y & ~1) - 2;
    int top_pair = mb->i_mb_x + top_row * s;
    int b = top_row >= 0 && zarn_row_in_band(h, top_row) && (int)mb->slice_of_mb[top_pair] == h->sh.i_first_mb &&
            mb->field[top_pair];
    cabac_bin<S>(cb, 70 + a + b, mb->b_field_mb);
    mb->b_inferred_field = mb->b_field_mb;
}

/* The H.264 intra 16x16 prediction mode: the reduced-neighbour DC forms are DC. */
static inline int coded_16x16_mode(int mode)
{
    return mode > ZARN_INTRA_16x16_P ? ZARN_INTRA_16x16_DC : mode;
}

static inline int coded_chroma_mode(int mode)
{
    return mode > ZARN_INTRA_CHROMA_P ? ZARN_INTRA_CHROMA_DC : mode;
}

static inline int coded_4x4_mode(int mode)
{
    return mode > ZARN_INTRA_4x4_HU ? ZARN_INTRA_4x4_DC : mode;
}

/* mb_type of an intra macroblock with the six contexts of the slice type: the
 * first bin, luma CBP, chroma CBP, chroma CBP 2, and the two mode bins. An
 * I_PCM type ends with the flush of the coder. */
template <int S>
static void put_intra_mb_type(zarn_encoder *h, zarn_cabac *cb, const int ctx[6])
{
    zarn_mb_context *mb = &h->mb;
    if (mb->i_type == ZARN_MB_I4x4 || mb->i_type == ZARN_MB_I8x8) {
        cabac_bin_noup<S>(cb, ctx[0], 0);
        return;
    }
    cabac_bin_noup<S>(cb, ctx[0], 1);
    /* Pricing takes I_PCM as intra 16x16: its samples are not priced. */
    if (!S && mb->i_type == ZARN_MB_I_PCM) {
        zarn_cabac_finish(h, cb);
        return;
    }
    cabac_terminate<S>(cb);
    cabac_bin_noup<S>(cb, ctx[1], mb->i_cbp_luma != 0);
    if (mb->i_cbp_chroma == 0) {
        cabac_bin_noup<S>(cb, ctx[2], 0);
    } else {
        /* In P and B slices the next bin shares this context (I slices
         * follow the same rule). */
        cabac_bin<S>(cb, ctx[2], 1);
        cabac_bin_noup<S>(cb, ctx[3], mb->i_cbp_chroma == 2);
    }
    int mode = coded_16x16_mode(mb->i_intra16x16_mode);
    cabac_bin<S>(cb, ctx[4], mode >> 1);
    cabac_bin_noup<S>(cb, ctx[5], mode & 1);
}

/* Bin strings of the B mb_type values 1..22 (first bin first, in the high
 * bits) and their lengths. */
static const uint8_t b_mb_type_bins[23][2] = {
    {0, 0},         {0x4, 3},  {0x5, 3},  {0x30, 6}, {0x31, 6}, {0x32, 6}, {0x33, 6}, {0x34, 6},
    {0x35, 6},      {0x36, 6}, {0x37, 6}, {0x3e, 6}, {0x70, 7}, {0x71, 7}, {0x72, 7}, {0x73, 7},
    {0x74, 7},      {0x75, 7}, {0x76, 7}, {0x77, 7}, {0x78, 7}, {0x79, 7}, {0x3f, 6},
};

/* Bin strings of the B sub_mb_type values 0..12. */
static const uint8_t b_sub_type_bins[13][2] = {
    {0x0, 1},  {0x4, 3},  {0x5, 3},  {0x18, 5}, {0x19, 5}, {0x1a, 5}, {0x1b, 5},
    {0x38, 6}, {0x39, 6}, {0x3a, 6}, {0x3b, 6}, {0x1e, 5}, {0x1f, 5},
};

/* The bins of a B mb_type. Pricing moves only the contexts a later bin of
 * the macroblock reads: the third bin of the 16x16, 16x8 and 8x16 types and
 * the bins at context 32 before the last one (all three of the intra prefix,
 * whose context is the first of the intra suffix). kind: 0 those types, 1
 * B_8x8, 2 the intra prefix. */
template <int S>
static void put_b_bins(zarn_cabac *cb, int bits, int length, int ctx0, int kind)
{
    int b1 = 0;
    for (int k = 0; k < length; k++) {
        int b = (bits >> (length - 1 - k)) & 1;
        int ctx = k == 0 ? ctx0 : k == 1 ? 30 : k == 2 ? (b1 ? 31 : 32) : 32;
        if (k == 1)
            b1 = b;
        const int update = k == 2 ? kind == 0 || ctx == 32 : k >= 3 && !(kind == 1 && k == length - 1) && k != 6;
        if (update)
            cabac_bin<S>(cb, ctx, b);
        else
            cabac_bin_noup<S>(cb, ctx, b);
    }
}

template <int S>
static void put_mb_type(zarn_encoder *h, zarn_cabac *cb)
{
    zarn_mb_context *mb = &h->mb;
    int type = mb->i_type;
    int slice = h->sh.i_type;
    int left = mb->i_avail & ZARN_AVAIL_LEFT, top = mb->i_avail & ZARN_AVAIL_TOP;

    if (slice == ZARN_SLICE_TYPE_I) {
        int inc = (left && mb->i_type_left[0] != ZARN_MB_I4x4) + (top && mb->i_type_top != ZARN_MB_I4x4);
        const int ctx[6] = {3 + inc, 6, 7, 8, 9, 10};
        put_intra_mb_type<S>(h, cb, ctx);
        return;
    }

    if (slice == ZARN_SLICE_TYPE_P) {
        switch (type) {
        /* No bin of a P mb_type reads a context another bin moved. */
        case ZARN_MB_P_L0:
            cabac_bin_noup<S>(cb, 14, 0);
            if (mb->i_partition == ZARN_PART_MB_16x16) {
                cabac_bin_noup<S>(cb, 15, 0);
                cabac_bin_noup<S>(cb, 16, 0);
            } else {
                cabac_bin_noup<S>(cb, 15, 1);
                cabac_bin_noup<S>(cb, 17, mb->i_partition == ZARN_PART_MB_16x8);
            }
            return;
        case ZARN_MB_P_8x8:
            cabac_bin_noup<S>(cb, 14, 0);
            cabac_bin_noup<S>(cb, 15, 0);
            cabac_bin_noup<S>(cb, 16, 1);
            return;
        default: {
            cabac_bin_noup<S>(cb, 14, 1);
            const int ctx[6] = {17, 18, 19, 19, 20, 20};
            put_intra_mb_type<S>(h, cb, ctx);
            return;
        }
        }
    }

    int inc = (left && mb->i_type_left[0] != ZARN_MB_B_SKIP && mb->i_type_left[0] != ZARN_MB_B_DIRECT) +
              (top && mb->i_type_top != ZARN_MB_B_SKIP && mb->i_type_top != ZARN_MB_B_DIRECT);
    if (type == ZARN_MB_B_DIRECT) {
        cabac_bin_noup<S>(cb, 27 + inc, 0);
        return;
    }
    if (zarn_mb_is_intra(type)) {
        put_b_bins<S>(cb, 0x3d, 6, 27 + inc, 2); /* the intra prefix 111101 */
        const int ctx[6] = {32, 33, 34, 34, 35, 35};
        put_intra_mb_type<S>(h, cb, ctx);
        return;
    }
    int v = zarn_mb_b_mb_type(h);
    put_b_bins<S>(cb, b_mb_type_bins[v][0], b_mb_type_bins[v][1], 27 + inc, v == 22);
}

template <int S>
static void put_p_sub_type(zarn_cabac *cb, int code)
{
    switch (code) {
    case ZARN_SUB_L0_8x8:
        cabac_bin<S>(cb, 21, 1);
        break;
    case ZARN_SUB_L0_8x4:
        cabac_bin<S>(cb, 21, 0);
        cabac_bin<S>(cb, 22, 0);
        break;
    case ZARN_SUB_L0_4x8:
        cabac_bin<S>(cb, 21, 0);
        cabac_bin<S>(cb, 22, 1);
        cabac_bin<S>(cb, 23, 1);
        break;
    case ZARN_SUB_L0_4x4:
        cabac_bin<S>(cb, 21, 0);
        cabac_bin<S>(cb, 22, 1);
        cabac_bin<S>(cb, 23, 0);
        break;
    default:
        assert(0 && "P sub-partition out of range");
    }
}

template <int S>
static void put_b_sub_type(zarn_cabac *cb, int code)
{
    int v = zarn_mb_b_sub_mb_type(code);
    int bits = b_sub_type_bins[v][0], length = b_sub_type_bins[v][1];
    int b1 = 0;
    for (int k = 0; k < length; k++) {
        int b = (bits >> (length - 1 - k)) & 1;
        int ctx = k == 0 ? 36 : k == 1 ? 37 : k == 2 ? (b1 ? 38 : 39) : 39;
        if (k == 1)
            b1 = b;
        cabac_bin<S>(cb, ctx, b);
    }
}

template <int S>
static void put_intra_pred_mode(zarn_cabac *cb, int pred, int mode)
{
    if (mode == pred) {
        cabac_bin<S>(cb, 68, 1);
        return;
    }
    cabac_bin<S>(cb, 68, 0);
    int rem = mode - (mode > pred);
    cabac_bin<S>(cb, 69, rem & 1);
    cabac_bin<S>(cb, 69, (rem >> 1) & 1);
    cabac_bin<S>(cb, 69, rem >> 2);
}

template <int S>
static void put_intra_pred_modes(zarn_encoder *h, zarn_cabac *cb)
{
    zarn_mb_context *mb = &h->mb;
    int b_8x8 = mb->i_type == ZARN_MB_I8x8;
    int step = b_8x8 ? 4 : 1;
    for (int i = 0; i < 16; i += step) {
        int idx = zarn_block_index8[i];
        put_intra_pred_mode<S>(cb, zarn_mb_predicted_intra_mode(h, idx), coded_4x4_mode(mb->cache.intra_modes[idx]));
    }
}

template <int S>
static void put_chroma_pred_mode(zarn_encoder *h, zarn_cabac *cb)
{
    zarn_mb_context *mb = &h->mb;
    int mode = coded_chroma_mode(mb->i_chroma_mode);
    int a = (mb->i_avail & ZARN_AVAIL_LEFT) && mb->chroma_mode[mb->i_left_xy[0]] != 0;
    int b = (mb->i_avail & ZARN_AVAIL_TOP) && mb->chroma_mode[mb->i_top_xy] != 0;
    cabac_bin_noup<S>(cb, 64 + a + b, mode != 0);
    if (mode == 0)
        return;
    cabac_bin<S>(cb, 67, mode > 1);
    if (mode > 1)
        cabac_bin_noup<S>(cb, 67, mode > 2);
}

template <int S>
static void put_ref_idx(zarn_encoder *h, zarn_cabac *cb, int list, int idx)
{
    const zarn_mb_cache *c = &h->mb.cache;
    int b_slice = h->sh.i_type == ZARN_SLICE_TYPE_B;
    int a = c->ref[list][idx - 1] > 0 && !(b_slice && c->skip[idx - 1]);
    int b = c->ref[list][idx - 8] > 0 && !(b_slice && c->skip[idx - 8]);
    int ctx = 54 + a + 2 * b;
    for (int r = c->ref[list][idx]; r > 0; r--) {
        cabac_bin<S>(cb, ctx, 1);
        ctx = ctx < 58 ? 58 : 59;
    }
    cabac_bin<S>(cb, ctx, 0);
}

template <int S>
static void put_mvd_component(zarn_cabac *cb, int base, int sum, int mvd)
{
    int inc = sum < 3 ? 0 : sum <= 32 ? 1 : 2;
    if (mvd == 0) {
        cabac_bin<S>(cb, base + inc, 0);
        return;
    }
    int a = mvd < 0 ? -mvd : mvd;
    cabac_bin<S>(cb, base + inc, 1);
    if (S && a >= 4) {
        /* Three ones at contexts 3 to 5, then the run in context 6 (and the
         * sign) by one lookup in the run tables. */
        cabac_bin<S>(cb, base + 3, 1);
        cabac_bin<S>(cb, base + 4, 1);
        cabac_bin<S>(cb, base + 5, 1);
        const int g = base + 6, st = cb->state[g];
        if (a < 9) {
            cb->i_bits_estimate_q8 += zarn_rd_size_unary[a - 3][st];
            cb->state[g] = zarn_rd_next_state_unary[a - 3][st];
        } else {
            cb->i_bits_estimate_q8 += zarn_rd_size_5ones[st];
            cb->state[g] = zarn_rd_next_state_5ones[st];
            cabac_exp_golomb<S>(cb, 3, a - 9);
        }
        return;
    }
    static const uint8_t prefix_ctx[9] = {0, 3, 4, 5, 6, 6, 6, 6, 6};
    int ones = ZARN_MIN(a, 9);
    for (int k = 1; k < ones; k++)
        cabac_bin<S>(cb, base + prefix_ctx[k], 1);
    if (a < 9)
        cabac_bin<S>(cb, base + prefix_ctx[a], 0);
    else
        cabac_exp_golomb<S>(cb, 3, a - 9);
    cabac_bypass<S>(cb, mvd < 0 ? -1 : 0);
}

/* The motion-vector difference of the partition starting at 4x4 block i4,
 * width x height blocks; its clipped magnitudes go into the cache for the
 * partitions after it. */
template <int S>
static void put_mvd(zarn_encoder *h, zarn_cabac *cb, int list, int i4, int width, int height)
{
    zarn_mb_cache *c = &h->mb.cache;
    int idx = zarn_block_index8[i4];
    int16_t mvp[2];
    zarn_mb_mvpred_partition(h, list, i4, width, mvp);
    int mvd[2] = {c->mv[list][idx][0] - mvp[0], c->mv[list][idx][1] - mvp[1]};
    uint8_t mag[2];
    for (int k = 0; k < 2; k++) {
        int sum = c->mvd[list][idx - 1][k] + c->mvd[list][idx - 8][k];
        put_mvd_component<S>(cb, k ? 47 : 40, sum, mvd[k]);
        mag[k] = (uint8_t)ZARN_MIN(mvd[k] < 0 ? -mvd[k] : mvd[k], 66);
    }
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            c->mvd[list][idx + x + 8 * y][0] = mag[0];
            c->mvd[list][idx + x + 8 * y][1] = mag[1];
        }
}

static void clear_mvd(zarn_encoder *h, int list, int i8)
{
    zarn_mb_cache *c = &h->mb.cache;
    int idx = zarn_block_index8[4 * i8];
    memset(c->mvd[list][idx], 0, 4);
    memset(c->mvd[list][idx + 8], 0, 4);
}

/* The vector differences of one sub-partitioned 8x8 block. */
template <int S>
static void put_sub_mvds(zarn_encoder *h, zarn_cabac *cb, int list, int i8, int shape)
{
    int b = 4 * i8;
    switch (shape) {
    case ZARN_SUB_L0_8x8:
        put_mvd<S>(h, cb, list, b, 2, 2);
        break;
    case ZARN_SUB_L0_8x4:
        put_mvd<S>(h, cb, list, b, 2, 1);
        put_mvd<S>(h, cb, list, b + 2, 2, 1);
        break;
    case ZARN_SUB_L0_4x8:
        put_mvd<S>(h, cb, list, b, 1, 2);
        put_mvd<S>(h, cb, list, b + 1, 1, 2);
        break;
    default:
        for (int k = 0; k < 4; k++)
            put_mvd<S>(h, cb, list, b + k, 1, 1);
        break;
    }
}

static inline int b_sub_uses_list(int code, int list)
{
    if (code == ZARN_SUB_DIRECT_8x8)
        return 0;
    return (code >> 2) != 1 - list;
}

template <int S>
static void put_inter_prediction(zarn_encoder *h, zarn_cabac *cb)
{
    zarn_mb_context *mb = &h->mb;
    zarn_mb_cache *c = &mb->cache;
    int type = mb->i_type;

    if (type == ZARN_MB_P_L0) {
        if (mb->i_partition == ZARN_PART_MB_16x16) {
            if (mb->i_ref_count[0] > 1)
                put_ref_idx<S>(h, cb, 0, zarn_block_index8[0]);
            put_mvd<S>(h, cb, 0, 0, 4, 4);
        } else if (mb->i_partition == ZARN_PART_MB_16x8) {
            if (mb->i_ref_count[0] > 1) {
                put_ref_idx<S>(h, cb, 0, zarn_block_index8[0]);
                put_ref_idx<S>(h, cb, 0, zarn_block_index8[8]);
            }
            put_mvd<S>(h, cb, 0, 0, 4, 2);
            put_mvd<S>(h, cb, 0, 8, 4, 2);
        } else {
            if (mb->i_ref_count[0] > 1) {
                put_ref_idx<S>(h, cb, 0, zarn_block_index8[0]);
                put_ref_idx<S>(h, cb, 0, zarn_block_index8[4]);
            }
            put_mvd<S>(h, cb, 0, 0, 2, 4);
            put_mvd<S>(h, cb, 0, 4, 2, 4);
        }
        return;
    }

    if (type == ZARN_MB_P_8x8) {
        for (int i8 = 0; i8 < 4; i8++)
            put_p_sub_type<S>(cb, mb->i_sub_partition[i8]);
        if (mb->i_ref_count[0] > 1)
            for (int i8 = 0; i8 < 4; i8++)
                put_ref_idx<S>(h, cb, 0, zarn_block_index8[4 * i8]);
        for (int i8 = 0; i8 < 4; i8++)
            put_sub_mvds<S>(h, cb, 0, i8, mb->i_sub_partition[i8]);
        return;
    }

    if (type == ZARN_MB_B_8x8) {
        for (int i8 = 0; i8 < 4; i8++)
            put_b_sub_type<S>(cb, mb->i_sub_partition[i8]);
        /* Direct blocks count as skipped for the reference contexts of the
         * blocks after them and carry no vector difference. */
        for (int i8 = 0; i8 < 4; i8++) {
            int idx = zarn_block_index8[4 * i8];
            int8_t direct = mb->i_sub_partition[i8] == ZARN_SUB_DIRECT_8x8;
            c->skip[idx] = c->skip[idx + 1] = c->skip[idx + 8] = c->skip[idx + 9] = direct;
            for (int l = 0; l < 2; l++)
                if (!b_sub_uses_list(mb->i_sub_partition[i8], l))
                    clear_mvd(h, l, i8);
        }
        for (int l = 0; l < 2; l++)
            if (mb->i_ref_count[l] > 1)
                for (int i8 = 0; i8 < 4; i8++)
                    if (b_sub_uses_list(mb->i_sub_partition[i8], l))
                        put_ref_idx<S>(h, cb, l, zarn_block_index8[4 * i8]);
        for (int l = 0; l < 2; l++)
            for (int i8 = 0; i8 < 4; i8++)
                if (b_sub_uses_list(mb->i_sub_partition[i8], l))
                    put_sub_mvds<S>(h, cb, l, i8, mb->i_sub_partition[i8] & 3);
        return;
    }

    if (type == ZARN_MB_B_DIRECT)
        return;

    /* B 16x16, 16x8, 8x16: the list use of each partition. */
    int t = type - ZARN_MB_B_L0_L0;
    int uses[2] = {t / 3, t % 3}; /* 0 list 0, 1 list 1, 2 both */
    int parts = mb->i_partition == ZARN_PART_MB_16x16 ? 1 : 2;
    int second = mb->i_partition == ZARN_PART_MB_16x8 ? 8 : 4;
    int w = mb->i_partition == ZARN_PART_MB_8x16 ? 2 : 4;
    int hh = mb->i_partition == ZARN_PART_MB_16x8 ? 2 : 4;
    for (int l = 0; l < 2; l++) {
        for (int k = 0; k < parts; k++)
            if (uses[k] == 1 - l) /* the other list only */
                for (int y = 0; y < hh; y++)
                    memset(c->mvd[l][zarn_block_index8[k ? second : 0] + 8 * y], 0, 2 * w);
        if (mb->i_ref_count[l] > 1)
            for (int k = 0; k < parts; k++)
                if (uses[k] != 1 - l)
                    put_ref_idx<S>(h, cb, l, zarn_block_index8[k ? second : 0]);
    }
    for (int l = 0; l < 2; l++)
        for (int k = 0; k < parts; k++)
            if (uses[k] != 1 - l)
                put_mvd<S>(h, cb, l, k ? second : 0, w, hh);
}

template <int S>
static void put_cbp_luma(zarn_encoder *h, zarn_cabac *cb)
{
    zarn_mb_context *mb = &h->mb;
    int cbp = mb->i_cbp_luma;
    int left = mb->cache.i_cbp_left, top = mb->cache.i_cbp_top;
    for (int i8 = 0; i8 < 4; i8++) {
        int a = (i8 & 1) ? (cbp >> (i8 - 1)) & 1 : (left >> (i8 + 1)) & 1;
        int b = (i8 & 2) ? (cbp >> (i8 - 2)) & 1 : (top >> (i8 + 2)) & 1;
        cabac_bin<S>(cb, 73 + !a + 2 * !b, (cbp >> i8) & 1);
    }
}

template <int S>
static void put_cbp_chroma(zarn_encoder *h, zarn_cabac *cb)
{
    zarn_mb_context *mb = &h->mb;
    int left = mb->cache.i_cbp_left, top = mb->cache.i_cbp_top;
    int cl = left >= 0 ? (left >> 4) & 3 : 0;
    int ct = top >= 0 ? (top >> 4) & 3 : 0;
    int chroma = mb->i_cbp_chroma;
    cabac_bin_noup<S>(cb, 77 + (cl != 0) + 2 * (ct != 0), chroma != 0);
    if (chroma)
        cabac_bin_noup<S>(cb, 81 + (cl == 2) + 2 * (ct == 2), chroma == 2);
}

template <int S>
static void put_cbp(zarn_encoder *h, zarn_cabac *cb)
{
    put_cbp_luma<S>(h, cb);
    if (zarn_chroma_format(h) != ZARN_CHROMA_444)
        put_cbp_chroma<S>(h, cb);
}

template <int S>
static void put_qp_delta(zarn_encoder *h, zarn_cabac *cb)
{
    zarn_mb_context *mb = &h->mb;
    int dqp = mb->i_qp - mb->i_prev_qp;
    /* A flat intra 16x16 macroblock never raises the QP. */
    if (mb->i_type == ZARN_MB_I16x16 && mb->cbp[mb->i_mb_xy] == 0 && mb->i_qp > mb->i_prev_qp) {
        if (!S) /* pricing leaves the decision as it is */
            mb->i_qp = mb->i_prev_qp;
        dqp = 0;
    }
    int prev = mb->i_prev_mb_xy;
    int inc = mb->i_prev_dqp != 0 && prev >= 0 && (mb->type[prev] == ZARN_MB_I16x16 || (mb->cbp[prev] & 0x3f));
    if (dqp == 0) {
        cabac_bin_noup<S>(cb, 60 + inc, 0);
        return;
    }
    int v = dqp > 0 ? 2 * dqp - 1 : -2 * dqp;
    /* The delta is coded modulo the number of QPs. */
    if (v >= ZARN_QP_MAX_SPEC && v != ZARN_QP_MAX_SPEC + 1)
        v = 2 * ZARN_QP_MAX_SPEC + 1 - v;
    cabac_bin<S>(cb, 60 + inc, 1);
    int ctx = 62;
    for (int k = 1; k < v; k++) {
        cabac_bin<S>(cb, ctx, 1);
        ctx = 63;
    }
    cabac_bin_noup<S>(cb, ctx, 0);
}

/* ---- Residual ------------------------------------------------------------------------ */

static const uint16_t cbf_base[14] = {85, 89, 93, 97, 101, 1012, 460, 464, 468, 1016, 472, 476, 480, 1020};
const uint16_t zarn_cabac_significant_base[2][14] = {
    {105, 120, 134, 149, 152, 402, 484, 499, 513, 660, 528, 543, 557, 718},
    {277, 292, 306, 321, 324, 436, 776, 791, 805, 675, 820, 835, 849, 733},
};
const uint16_t zarn_cabac_last_base[2][14] = {
    {166, 181, 195, 210, 213, 417, 572, 587, 601, 690, 616, 631, 645, 748},
    {338, 353, 367, 382, 385, 451, 864, 879, 893, 699, 908, 923, 937, 757},
};
const uint16_t zarn_cabac_level_base[14] = {227, 237, 247, 257, 266, 426, 952, 962, 972, 708, 982, 992, 1002, 766};

/* Significance and last-flag context increments of the 8x8 scan positions. */
const uint8_t zarn_cabac_significant_8x8[2][63] = {
    {0, 1, 2, 3, 4, 5, 5, 4, 4, 3, 3, 4, 4, 4, 5, 5, 4, 4, 4, 4, 3, 3, 6, 7, 7, 7, 8, 9, 10, 9, 8, 7,
     7, 6, 11, 12, 13, 11, 6, 7, 8, 9, 14, 10, 9, 8, 6, 11, 12, 13, 11, 6, 9, 14, 10, 9, 11, 12, 13, 11, 14, 10, 12},
    {0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 7, 7, 7, 8, 4, 5, 6, 9, 10, 10, 8, 11, 12, 11, 9, 9, 10, 10, 8, 11, 12, 11,
     9, 9, 10, 10, 8, 11, 12, 11, 9, 9, 10, 10, 8, 13, 13, 9, 9, 10, 10, 8, 13, 13, 9, 9, 10, 10, 14, 14, 14, 14, 14},
};
const uint8_t zarn_cabac_last_8x8[63] = {
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8,
};

/* Level context steps by node (levels coded so far): first-bin context, further
 * bins, next node after a level of 1 and after a level above 1. */
const uint8_t zarn_cabac_level_first_ctx[8] = {1, 2, 3, 4, 0, 0, 0, 0};
const uint8_t zarn_cabac_level_more_ctx[2][8] = {{5, 5, 5, 5, 6, 7, 8, 9}, {5, 5, 5, 5, 6, 7, 8, 8}};
const uint8_t zarn_cabac_level_next_eq1[8] = {1, 2, 3, 3, 4, 5, 6, 7};
const uint8_t zarn_cabac_level_next_gt1[8] = {4, 4, 4, 4, 5, 6, 7, 7};

/* The level of magnitude a at level-context node n, its sign included; the
 * bins after the first in the further-bin context g come from one lookup in
 * the run tables (whose values hold the sign's 256 as well). Returns the next
 * node. */
static inline int size_level(zarn_cabac *cb, int lvl, int g, int node, int a)
{
    if (a == 1) {
        cabac_bin<1>(cb, lvl + zarn_cabac_level_first_ctx[node], 0);
        cb->i_bits_estimate_q8 += 256;
        return zarn_cabac_level_next_eq1[node];
    }
    cabac_bin<1>(cb, lvl + zarn_cabac_level_first_ctx[node], 1);
    const int p = ZARN_MIN(a - 1, 14);
    const int st = cb->state[g];
    cb->i_bits_estimate_q8 += zarn_rd_size_unary[p][st];
    cb->state[g] = zarn_rd_next_state_unary[p][st];
    if (a >= 15)
        cabac_exp_golomb<1>(cb, 0, a - 15);
    return zarn_cabac_level_next_gt1[node];
}

/* Pricing of a block: the significance map and the levels in one pass from
 * the last nonzero coefficient down. Where every position has its own
 * contexts (4x4, AC, DC) the estimate is that of the coding order; where
 * positions share contexts (8x8, 4:2:2 chroma DC) the states evolve in
 * another order and the estimate differs slightly, which the RD costs and
 * the trellis expect. */
static void size_residual(zarn_encoder *h, zarn_cabac *cb, int cat, const coef *l, int count, int b_422_dc)
{
    static const uint8_t by_position[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    static const uint8_t dc_422_ctx[8] = {0, 0, 1, 1, 2, 2, 2, 0};
    const int field = h->mb.b_field_mb;
    const uint8_t *sig_map = count == 64 ? zarn_cabac_significant_8x8[field] : b_422_dc ? dc_422_ctx : by_position;
    const uint8_t *last_map = count == 64 ? zarn_cabac_last_8x8 : b_422_dc ? dc_422_ctx : by_position;
    const int sig = zarn_cabac_significant_base[field][cat];
    const int last_ctx = zarn_cabac_last_base[field][cat];
    const int lvl = zarn_cabac_level_base[cat];
    const uint8_t *more = zarn_cabac_level_more_ctx[b_422_dc];
    const int last = h->quant_kernels.last_nonzero[cat](l);
    if (last != count - 1) {
        cabac_bin<1>(cb, sig + sig_map[last], 1);
        cabac_bin<1>(cb, last_ctx + last_map[last], 1);
    }
    int node = size_level(cb, lvl, lvl + more[0], 0, l[last] < 0 ? -l[last] : l[last]);
    for (int i = last - 1; i >= 0; i--) {
        if (!l[i]) {
            cabac_bin<1>(cb, sig + sig_map[i], 0);
            continue;
        }
        cabac_bin<1>(cb, sig + sig_map[i], 1);
        cabac_bin<1>(cb, last_ctx + last_map[i], 0);
        node = size_level(cb, lvl, lvl + more[node], node, l[i] < 0 ? -l[i] : l[i]);
    }
}

/* One block of count coefficients l[0..count-1] in coding order, known to hold a
 * nonzero level, coded in the standard's order: the significance map
 * forwards, then the levels backwards. b_422_dc: the 8-level chroma DC of
 * 4:2:2. */
static void write_residual(zarn_encoder *h, zarn_cabac *cb, int cat, const coef *l, int count, int b_422_dc)
{
    int field = h->mb.b_field_mb;
    int sig = zarn_cabac_significant_base[field][cat];
    int last_ctx = zarn_cabac_last_base[field][cat];
    int lvl = zarn_cabac_level_base[cat];
    int last = count - 1;
    while (last > 0 && !l[last])
        last--;

    for (int i = 0; i < count - 1; i++) {
        int si, li;
        if (count == 64) {
            si = zarn_cabac_significant_8x8[field][i];
            li = zarn_cabac_last_8x8[i];
        } else if (b_422_dc) {
            si = li = ZARN_MIN(i / 2, 2);
        } else {
            si = li = i;
        }
        if (l[i]) {
            zarn_cabac_encode_decision(cb, sig + si, 1);
            zarn_cabac_encode_decision(cb, last_ctx + li, i == last);
            if (i == last)
                break;
        } else {
            zarn_cabac_encode_decision(cb, sig + si, 0);
        }
    }

    int node = 0;
    for (int i = last; i >= 0; i--) {
        if (!l[i])
            continue;
        int a = l[i] < 0 ? -l[i] : l[i];
        if (a == 1) {
            zarn_cabac_encode_decision(cb, lvl + zarn_cabac_level_first_ctx[node], 0);
            node = zarn_cabac_level_next_eq1[node];
        } else {
            zarn_cabac_encode_decision(cb, lvl + zarn_cabac_level_first_ctx[node], 1);
            write_level_rest(cb, lvl + zarn_cabac_level_more_ctx[b_422_dc][node], a);
            node = zarn_cabac_level_next_gt1[node];
        }
        zarn_cabac_encode_bypass(cb, l[i] < 0 ? -1 : 0);
    }
}

template <int S>
static inline void put_residual(zarn_encoder *h, zarn_cabac *cb, int cat, const coef *l, int count, int b_422_dc)
{
    if (S)
        size_residual(h, cb, cat, l, count, b_422_dc);
    else
        write_residual(h, cb, cat, l, count, b_422_dc);
}

/* coded_block_flag of a 4x4, AC or 8x8-in-4x4 block at cache position idx of
 * its plane's area, then the block when the flag is set. */
template <int S>
static void put_block_with_flag(zarn_encoder *h, zarn_cabac *cb, int cat, int idx, const coef *l, int count)
{
    const uint8_t *nnz = h->mb.cache.nnz;
    int intra = zarn_mb_is_intra(h->mb.i_type);
    int a = nnz[idx - 1], b = nnz[idx - 8];
    a = a == ZARN_NNZ_UNAVAILABLE ? intra : a != 0;
    b = b == ZARN_NNZ_UNAVAILABLE ? intra : b != 0;
    int flag = nnz[idx] != 0;
    cabac_bin<S>(cb, cbf_base[cat] + a + 2 * b, flag);
    if (flag)
        put_residual<S>(h, cb, cat, l, count, 0);
}

/* Luma DC (cat 0, 6, 10) of plane p, or chroma DC of plane c (cat 3): the flags
 * come from the stored words of the neighbours. */
template <int S>
static void put_dc_with_flag(zarn_encoder *h, zarn_cabac *cb, int cat, int p, const coef *l, int count, int b_422)
{
    const zarn_mb_context *mb = &h->mb;
    int left = mb->cache.i_cbp_left, top = mb->cache.i_cbp_top;
    int bit = 8 + p;
    int a, b;
    if (cat == ZARN_CAT_CHROMA_DC) {
        int intra = zarn_mb_is_intra(mb->i_type);
        a = left < 0 ? intra : (left >> bit) & 1;
        b = top < 0 ? intra : (top >> bit) & 1;
    } else {
        a = (left >> bit) & 1;
        b = (top >> bit) & 1;
    }
    int flag = mb->cache.nnz[zarn_block_index8[48 + p]] != 0;
    cabac_bin<S>(cb, cbf_base[cat] + a + 2 * b, flag);
    if (flag)
        put_residual<S>(h, cb, cat, l, count, b_422);
}

/* 4:4:4 8x8 blocks: a neighbouring macroblock with the 4x4 transform (or
 * skipped) counts 0, an I_PCM one 1, an unavailable one by the rule of the
 * other blocks. */
static int cbf_8x8_neighbour(zarn_encoder *h, int xy, int type, int avail, int cached)
{
    if (!avail)
        return zarn_mb_is_intra(h->mb.i_type);
    if (type == ZARN_MB_I_PCM)
        return 1;
    if (!h->mb.transform_8x8[xy])
        return 0;
    return cached != 0;
}

template <int S>
static void put_8x8_block_with_flag_444(zarn_encoder *h, zarn_cabac *cb, int p, int i8)
{
    zarn_mb_context *mb = &h->mb;
    const uint8_t *nnz = mb->cache.nnz;
    int idx = zarn_block_index8[16 * p + 4 * i8];
    int a, b;
    if (i8 & 1)
        a = nnz[idx - 1] != 0;
    else
        a = cbf_8x8_neighbour(h, mb->i_left_xy[i8 >> 1], mb->i_type_left[i8 >> 1], mb->i_avail & ZARN_AVAIL_LEFT,
                              nnz[idx - 1]);
    if (i8 & 2)
        b = nnz[idx - 8] != 0;
    else
        b = cbf_8x8_neighbour(h, mb->i_top_xy, mb->i_type_top, mb->i_avail & ZARN_AVAIL_TOP, nnz[idx - 8]);
    int cat = mbe_cat_8x8[p];
    int flag = nnz[idx] != 0;
    cabac_bin<S>(cb, cbf_base[cat] + a + 2 * b, flag);
    if (flag)
        put_residual<S>(h, cb, cat, h->dct.block8x8[4 * p + i8], 64, 0);
}

template <int S>
static void put_luma_residual(zarn_encoder *h, zarn_cabac *cb)
{
    zarn_mb_context *mb = &h->mb;
    int planes = mbe_luma_planes(h);
    int b_444 = planes == 3;
    if (mb->i_type == ZARN_MB_I16x16) {
        for (int p = 0; p < planes; p++) {
            put_dc_with_flag<S>(h, cb, mbe_cat_dc[p], p, h->dct.dc16x16[p], 16, 0);
            if (mb->i_cbp_luma)
                for (int i = 0; i < 16; i++)
                    put_block_with_flag<S>(h, cb, mbe_cat_ac[p], zarn_block_index8[16 * p + i],
                                        h->dct.block4x4[16 * p + i] + 1, 15);
        }
        return;
    }
    for (int p = 0; p < planes; p++)
        for (int i8 = 0; i8 < 4; i8++) {
            if (!(mb->i_cbp_luma & (1 << i8)))
                continue;
            if (mb->b_transform_8x8) {
                if (b_444)
                    put_8x8_block_with_flag_444<S>(h, cb, p, i8);
                else
                    put_residual<S>(h, cb, ZARN_CAT_LUMA_8x8, h->dct.block8x8[i8], 64, 0);
            } else {
                for (int k = 0; k < 4; k++) {
                    int i = 4 * i8 + k;
                    put_block_with_flag<S>(h, cb, mbe_cat_4x4[p], zarn_block_index8[16 * p + i],
                                        h->dct.block4x4[16 * p + i], 16);
                }
            }
        }
}

template <int S>
static void put_chroma_residual(zarn_encoder *h, zarn_cabac *cb)
{
    zarn_mb_context *mb = &h->mb;
    int b_422 = zarn_chroma_format(h) == ZARN_CHROMA_422;
    for (int c = 1; c < 3; c++)
        put_dc_with_flag<S>(h, cb, ZARN_CAT_CHROMA_DC, c, h->dct.dc_chroma[c - 1], b_422 ? 8 : 4, b_422);
    if (mb->i_cbp_chroma != 2)
        return;
    int blocks = b_422 ? 8 : 4;
    for (int c = 1; c < 3; c++)
        for (int i = 0; i < blocks; i++) {
            int e = mbe_chroma_entry(c, i);
            put_block_with_flag<S>(h, cb, ZARN_CAT_CHROMA_AC, zarn_block_index8[e], h->dct.block4x4[e] + 1, 15);
        }
}

/* ---- The macroblock ------------------------------------------------------------------ */

static void put_pcm(zarn_encoder *h, zarn_cabac *cb)
{
    zarn_bit_writer w;
    zarn_bw_init(&w, cb->p, (int)(cb->p_end - cb->p));
    zarn_mb_pcm_put_samples(h, &w);
    zarn_bw_flush(&w);
    cb->p = w.p;
    zarn_cabac_reset_coder(cb);
}

template <int S>
static void put_macroblock(zarn_encoder *h, zarn_cabac *cb)
{
    zarn_mb_context *mb = &h->mb;
    int type = mb->i_type;
    int start = S ? 0 : cabac_position(cb);

    /* Pricing leaves out the field flag: every candidate of a macroblock
     * codes the same. */
    if (!S && h->sh.b_mbaff &&
        (!(mb->i_mb_y & 1) || zarn_mb_is_skip(mb->type[mb->i_mb_xy - mb->i_mb_array_stride])))
        put_field_flag<S>(h, cb);

    put_mb_type<S>(h, cb);

    if (type == ZARN_MB_I_PCM) {
        if (S)
            return;
        int header_end = cabac_position(cb);
        h->stat.frame.i_mv_bits += header_end - start;
        put_pcm(h, cb);
        h->stat.frame.i_tex_bits += cabac_position(cb) - header_end;
        return;
    }

    if (zarn_mb_is_intra(type)) {
        if (type != ZARN_MB_I16x16) {
            if (h->pps->b_transform_8x8_mode)
                cabac_bin_noup<S>(cb, 399 + mb->cache.i_n8x8_neighbours, mb->b_transform_8x8);
            put_intra_pred_modes<S>(h, cb);
        }
        if (zarn_chroma_format(h) != ZARN_CHROMA_444)
            put_chroma_pred_mode<S>(h, cb);
    } else {
        put_inter_prediction<S>(h, cb);
    }

    int header_end = S ? 0 : cabac_position(cb);
    if (!S)
        h->stat.frame.i_mv_bits += header_end - start;

    if (type != ZARN_MB_I16x16) {
        put_cbp<S>(h, cb);
        if (zarn_mb_inter_transform_flag_allowed(h))
            cabac_bin_noup<S>(cb, 399 + mb->cache.i_n8x8_neighbours, mb->b_transform_8x8);
    }

    if (mb->i_cbp_luma || mb->i_cbp_chroma || type == ZARN_MB_I16x16) {
        put_qp_delta<S>(h, cb);
        put_luma_residual<S>(h, cb);
        if (mb->i_cbp_chroma)
            put_chroma_residual<S>(h, cb);
    }

    if (!S)
        h->stat.frame.i_tex_bits += cabac_position(cb) - header_end;
}

void zarn_mb_put_cabac(zarn_encoder *h, zarn_cabac *cb)
{
    put_macroblock<0>(h, cb);
}

/* ---- Sizes for the rate of RD costs ---------------------------------------------------
 *
 * Each adds to cb->i_bits_estimate_q8 of a scratch coder the caller loaded
 * with the slice coder's states. The partition sizes price only what differs
 * between candidates of one partition. */

void zarn_cabac_size_mb(zarn_encoder *h, zarn_cabac *cb)
{
    put_macroblock<1>(h, cb);
}

/* Luma (every plane of 4:4:4) and chroma AC of quadrant i8. */
static void size_quadrant_residual(zarn_encoder *h, zarn_cabac *cb, int i8)
{
    zarn_mb_context *mb = &h->mb;
    int planes = mbe_luma_planes(h);
    if (mb->i_cbp_luma & (1 << i8)) {
        for (int p = 0; p < planes; p++) {
            if (mb->b_transform_8x8) {
                if (planes == 3)
                    put_8x8_block_with_flag_444<1>(h, cb, p, i8);
                else
                    put_residual<1>(h, cb, ZARN_CAT_LUMA_8x8, h->dct.block8x8[i8], 64, 0);
            } else {
                for (int k = 0; k < 4; k++) {
                    int i = 16 * p + 4 * i8 + k;
                    put_block_with_flag<1>(h, cb, mbe_cat_4x4[p], zarn_block_index8[i], h->dct.block4x4[i], 16);
                }
            }
        }
    }
    if (mb->i_cbp_chroma && planes == 1) {
        int b_422 = zarn_chroma_format(h) == ZARN_CHROMA_422;
        int o = b_422 ? (5 * i8) & 9 : i8;
        for (int c = 1; c < 3; c++)
            for (int k = 0; k < 1 + b_422; k++) {
                int e = 16 * c + o + 2 * k;
                put_block_with_flag<1>(h, cb, ZARN_CAT_CHROMA_AC, zarn_block_index8[e], h->dct.block4x4[e] + 1, 15);
            }
    }
}

void zarn_cabac_size_partition(zarn_encoder *h, zarn_cabac *cb, int i8, int size)
{
    zarn_mb_context *mb = &h->mb;
    int type = mb->i_type;
    if (type == ZARN_MB_P_8x8) {
        put_sub_mvds<1>(h, cb, 0, i8, mb->i_sub_partition[i8]);
        put_p_sub_type<1>(cb, mb->i_sub_partition[i8]);
    } else if (type == ZARN_MB_P_L0) {
        if (size == ZARN_PART_16x8)
            put_mvd<1>(h, cb, 0, 4 * i8, 4, 2);
        else if (size == ZARN_PART_8x16)
            put_mvd<1>(h, cb, 0, 4 * i8, 2, 4);
    } else if (type > ZARN_MB_B_DIRECT && type < ZARN_MB_B_8x8) {
        int t = type - ZARN_MB_B_L0_L0;
        int use = i8 ? t % 3 : t / 3; /* the second partition starts at quadrant 1 or 2 */
        for (int l = 0; l < 2; l++)
            if (use != 1 - l) {
                if (size == ZARN_PART_16x8)
                    put_mvd<1>(h, cb, l, 4 * i8, 4, 2);
                else
                    put_mvd<1>(h, cb, l, 4 * i8, 2, 4);
            }
    } else if (type == ZARN_MB_B_8x8) {
        for (int l = 0; l < 2; l++)
            if (b_sub_uses_list(mb->i_sub_partition[i8], l))
                put_mvd<1>(h, cb, l, 4 * i8, 2, 2);
    }
    size_quadrant_residual(h, cb, i8);
    if (size == ZARN_PART_16x8)
        size_quadrant_residual(h, cb, i8 + 1);
    else if (size == ZARN_PART_8x16)
        size_quadrant_residual(h, cb, i8 + 2);
}

void zarn_cabac_size_subpartition(zarn_encoder *h, zarn_cabac *cb, int i4, int size)
{
    int w = size == ZARN_PART_8x4 ? 2 : 1, hh = size == ZARN_PART_4x8 ? 2 : 1;
    put_mvd<1>(h, cb, 0, i4, w, hh);
    int planes = mbe_luma_planes(h);
    for (int p = 0; p < planes; p++) {
        int i = 16 * p + i4;
        put_block_with_flag<1>(h, cb, mbe_cat_4x4[p], zarn_block_index8[i], h->dct.block4x4[i], 16);
        if (size == ZARN_PART_8x4)
            put_block_with_flag<1>(h, cb, mbe_cat_4x4[p], zarn_block_index8[i + 1], h->dct.block4x4[i + 1], 16);
        else if (size == ZARN_PART_4x8)
            put_block_with_flag<1>(h, cb, mbe_cat_4x4[p], zarn_block_index8[i + 2], h->dct.block4x4[i + 2], 16);
    }
}

void zarn_cabac_size_intra8x8(zarn_encoder *h, zarn_cabac *cb, int i8, int mode)
{
    zarn_mb_context *mb = &h->mb;
    put_intra_pred_mode<1>(cb, zarn_mb_predicted_intra_mode(h, zarn_block_index8[4 * i8]), coded_4x4_mode(mode));
    put_cbp_luma<1>(h, cb);
    if (!(mb->i_cbp_luma & (1 << i8)))
        return;
    int planes = mbe_luma_planes(h);
    if (planes == 3)
        for (int p = 0; p < 3; p++)
            put_8x8_block_with_flag_444<1>(h, cb, p, i8);
    else
        put_residual<1>(h, cb, ZARN_CAT_LUMA_8x8, h->dct.block8x8[i8], 64, 0);
}

void zarn_cabac_size_intra4x4(zarn_encoder *h, zarn_cabac *cb, int i4, int mode)
{
    put_intra_pred_mode<1>(cb, zarn_mb_predicted_intra_mode(h, zarn_block_index8[i4]), coded_4x4_mode(mode));
    int planes = mbe_luma_planes(h);
    for (int p = 0; p < planes; p++) {
        int i = 16 * p + i4;
        put_block_with_flag<1>(h, cb, mbe_cat_4x4[p], zarn_block_index8[i], h->dct.block4x4[i], 16);
    }
}

void zarn_cabac_size_chroma(zarn_encoder *h, zarn_cabac *cb)
{
    put_chroma_pred_mode<1>(h, cb);
    put_cbp_chroma<1>(h, cb);
    if (h->mb.i_cbp_chroma)
        put_chroma_residual<1>(h, cb);
}
