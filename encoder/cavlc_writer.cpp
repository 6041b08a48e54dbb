/*
 * cavlc_writer.cpp: the macroblock layer in CAVLC: Exp-Golomb coded header
 * elements and the context-adaptive residual blocks.
 */
#include "common/cavlc.h"
#include "encoder/mb_encode_internal.h"

/* coded_block_pattern to codeNum: [4:4:4][inter][cbp]. */
static const uint8_t cbp_code[2][2][48] = {
    {{3,  29, 30, 17, 31, 18, 37, 8,  32, 38, 19, 9,  20, 10, 11, 2,  16, 33, 34, 21, 35, 22, 39, 4,
      36, 40, 23, 5,  24, 6,  7,  1,  41, 42, 43, 25, 44, 26, 46, 12, 45, 47, 27, 13, 28, 14, 15, 0},
     {0,  2,  3,  7,  4,  8,  17, 13, 5,  18, 9,  14, 10, 15, 16, 11, 1,  32, 33, 36, 34, 37, 44, 40,
      35, 45, 38, 41, 39, 42, 43, 19, 6,  24, 25, 20, 26, 21, 46, 28, 27, 47, 22, 29, 23, 30, 31, 12}},
    {{1, 10, 11, 6, 12, 7, 14, 2, 13, 15, 8, 3, 9, 4, 5, 0}, {0, 1, 2, 5, 3, 6, 14, 10, 4, 15, 7, 11, 8, 12, 13, 9}},
};

// Indexed by i_sub_partition and gives the codeNum to write, so shape value 3 takes code 0, the
// one-bit code. Real writes and partition sizes both go through it.
static const uint8_t p_sub_type_of_code[4] = {3, 1, 2, 0};

static inline int bits_position(const zarn_bit_writer *w)
{
    return zarn_bw_pos(w);
}

/* Every element is written twice over: S = 0 writes it, S = 1 counts its bits
 * into w->i_size_only_bits for the rate of an RD cost without touching the
 * output, so the size model is the writer itself. */
template <int S>
static inline void bw_write(zarn_bit_writer *w, int n, uint32_t v)
{
    // S is a template constant, so each instance keeps one of the two branches. A size pass leaves
    // the stream position where it was.
    if (S)
        w->i_size_only_bits += n;
    else
        zarn_bw_write(w, n, v);
}

template <int S>
static inline void bw_write1(zarn_bit_writer *w, uint32_t bit)
{
    if (S)
        w->i_size_only_bits++;
    else
        zarn_bw_write1(w, bit);
}

template <int S>
static inline void bw_ue(zarn_bit_writer *w, uint32_t v)
{
    if (S)
        w->i_size_only_bits += zarn_ue_size(v);
    else
        zarn_bw_write_ue(w, v);
}

template <int S>
static inline void bw_se(zarn_bit_writer *w, int v)
{
    // Signed values map to codeNum in the order 0, 1, -1, 2, -2: v = 3 gives 5 and v = -3 gives 6.
    // The 64-bit negation keeps the most negative int defined.
    if (S)
        w->i_size_only_bits += zarn_ue_size(v > 0 ? 2 * (uint32_t)v - 1 : 2 * (uint32_t)(-(int64_t)v));
    else
        zarn_bw_write_se(w, v);
}

template <int S>
static inline void bw_te(zarn_bit_writer *w, int max, int v)
{
    // With max 1 the element is a single bit, otherwise it costs the same as ue(v). Callers reach
    // this only with more than one reference, so max is at least 1.
    if (S)
        w->i_size_only_bits += max == 1 ? 1 : zarn_ue_size((uint32_t)v);
    else
        zarn_bw_write_te(w, max, v);
}

/* ---- Residual ---------------------------------------------------------------------- */

/* A level beyond the table, by the escape rule; returns the next suffix length. */
template <int S>
static int put_level_escape(zarn_encoder *h, zarn_bit_writer *w, int suffix, int level)
{
    // Interleaves the signs: 1, -1, 2, -2 become 0, 1, 2, 3. The caller comes here only for levels
    // outside -64..63, so even after the reduction by one code is at least 124.
    int code = level > 0 ? 2 * level - 2 : -2 * level - 1;
    // The quotient fits a normal prefix: that many zeros, a one, then suffix low bits. At suffix
    // 4, code 124 gives prefix 7 and remainder 12.
    if ((code >> suffix) < 15) {
        bw_write<S>(w, (code >> suffix) + 1, 1);
        if (suffix)
            bw_write<S>(w, suffix, (uint32_t)code & ((1u << suffix) - 1));
    } else {
        // From here code is the offset inside the escape range. At suffix 0 the range starts at 30
        // instead of 15, hence the second subtraction: level 100 has code 198, which leaves 168
        // for the 12-bit field.
        code -= 15 << suffix;
        if (suffix == 0)
            code -= 15;
        int prefix = 15;
        // Prefix 15 carries 12 bits, so 4095 is the largest offset it can hold.
        if (code >= 4096) {
            if (h->sps->i_profile_idc >= 100) {
                // Each further prefix step doubles the field and starts where the previous one
                // ended. An offset of 5000 loses 4096, moves to prefix 16 and is written as 904 in
                // 13 bits.
                while (code >= 1 << (prefix - 3)) {
                    code -= 1 << (prefix - 3);
                    prefix++;
                }
            } else {
                /* Not codable below the High profiles: the slice writer codes
                 * the macroblock again at a higher QP. The size model prices
                 * such a level out of reach instead. */
                if (S)
                    w->i_size_only_bits += 2000;
                else
                    h->mb.b_level_overflow = 1;
                // Keeps the value inside the 12-bit field written below; the level itself is lost,
                // and the overflow flag or the added cost is what counts.
                code &= 4095;
            }
        }
        bw_write<S>(w, prefix + 1, 1);
        bw_write<S>(w, prefix - 3, (uint32_t)code);
    }
    // Suffix 0 is used for one level at most, so it becomes 1 before the growth test.
    if (suffix == 0)
        suffix = 1;
    // The level here may be the reduced one, but its magnitude is at least 63, above the largest
    // threshold of 3 << 4 = 48. The suffix therefore grows after an escape until it reaches 6.
    int a = level < 0 ? -level : level;
    if (a > (3 << (suffix - 1)) && suffix < 6)
        suffix++;
    return suffix;
}

/* One block of count coefficients in coding order, known to hold a nonzero
 * level, with coeff_token class table; returns its coefficient count. */
template <int S>
static int put_residual(zarn_encoder *h, zarn_bit_writer *w, const coef *l, int count, int table)
{
    // The kernel lists the nonzero levels from the highest frequency down, the order in which
    // CAVLC codes them. At least one must exist, because total - 1 indexes the tables below.
    zarn_level_run runs;
    int total;
    if (count == 4)
        total = h->quant_kernels.level_run4(l, &runs);
    else if (count == 8)
        total = h->quant_kernels.level_run8(l, &runs);
    else
        total = h->quant_kernels.level_run[count == 15 ? ZARN_CAT_LUMA_AC : ZARN_CAT_LUMA_4x4](l, &runs);
    // Zeros below the last nonzero coefficient. Levels at positions 0, 2 and 5 give last = 5,
    // total = 3 and three zeros.
    int total_zeros = runs.last + 1 - total;

    int trailing = 0;
    // At most three ones at the high-frequency end are folded into the token; a fourth is coded as
    // an ordinary level.
    while (trailing < total && trailing < 3 && (runs.level[trailing] == 1 || runs.level[trailing] == -1))
        trailing++;

    const zarn_vlc *token = &zarn_cavlc_coeff_token[table][total - 1][trailing];
    bw_write<S>(w, token->i_size, token->i_bits);
    if (trailing) {
        // One bit per trailing one, set for negative, with the first level in the highest bit: 1,
        // -1, -1 gives 011.
        uint32_t signs = 0;
        for (int k = 0; k < trailing; k++)
            signs = signs << 1 | (runs.level[k] < 0);
        bw_write<S>(w, trailing, signs);
    }

    // Blocks with many coefficients tend to hold larger levels, so they start with suffix 1 unless
    // three trailing ones suggest small ones.
    int suffix = total > 10 && trailing < 3;
    for (int k = trailing; k < total; k++) {
        int level = runs.level[k];
        int coded = level;
        // With fewer than three trailing ones, the next level cannot be 1 or -1, or it would have
        // been counted among them. Its magnitude is sent reduced by one: 2 goes out as 1 and -2 as
        // -1.
        if (k == trailing && trailing < 3)
            coded = level > 0 ? level - 1 : level + 1;
        // The test is on the true level; the reduced one lies nearer zero and so fits the table
        // too.
        if (level >= -64 && level < 64) {
            const zarn_level_code *c = &zarn_cavlc_level_token[suffix][coded + 64];
            bw_write<S>(w, c->i_size, c->i_bits);
            // The next suffix depends on the true magnitude, not the reduced one that was written,
            // hence a second lookup. It must still use the old suffix as its row.
            suffix = zarn_cavlc_level_token[suffix][level + 64].i_next;
        } else {
            suffix = put_level_escape<S>(h, w, suffix, coded);
        }
    }

    // A full block has no room for zeros, so the decoder infers the count and nothing is written.
    if (total < count) {
        const zarn_vlc *z;
        if (count == 4)
            z = &zarn_cavlc_total_zeros_2x2_dc[total - 1][total_zeros];
        else if (count == 8)
            z = &zarn_cavlc_total_zeros_2x4_dc[total - 1][total_zeros];
        else
            z = &zarn_cavlc_total_zeros[total - 1][total_zeros];
        bw_write<S>(w, z->i_size, z->i_bits);
    }

    // One table entry, chosen by the position mask, holds the runs as a single string: the length
    // in the low five bits and the code above them. Length 0 means that there are no runs to send.
    uint32_t runs_code = zarn_cavlc_run_before[runs.mask];
    if (runs_code & 31)
        bw_write<S>(w, (int)(runs_code & 31), runs_code >> 5);
    return total;
}

static inline int coeff_token_class(int nc)
{
    // Counts 0-1, 2-3, 4-7 and 8 or more select tables 0 to 3. Chroma DC bypasses this and passes
    // table 4 or 5 directly.
    return nc < 2 ? 0 : nc < 4 ? 1 : nc < 8 ? 2 : 3;
}

/* nC of the block at cache position idx from its left and top neighbours. */
static inline int predicted_count(const uint8_t *nnz, int idx)
{
    // The cache has eight entries per row, so idx - 8 is the block above.
    int a = nnz[idx - 1], b = nnz[idx - 8];
    int have_a = a != ZARN_NNZ_UNAVAILABLE, have_b = b != ZARN_NNZ_UNAVAILABLE;
    // The mean rounds up: counts 3 and 4 give 4. With one neighbour its count is used alone, and
    // with none nC is 0.
    if (have_a && have_b)
        return (a + b + 1) >> 1;
    return have_a ? a : have_b ? b : 0;
}

/* A 4x4 or AC block at cache position idx: its count replaces the flag in the
 * cache, for the nC of the blocks after it. */
template <int S>
static void put_block(zarn_encoder *h, zarn_bit_writer *w, int idx, const coef *l, int count)
{
    uint8_t *nnz = h->mb.cache.nnz;
    int table = coeff_token_class(predicted_count(nnz, idx));
    // An empty block still costs its token, and its cache entry stays 0. The flag must agree with
    // the coefficients, since put_residual cannot take an all-zero block.
    if (!nnz[idx]) {
        bw_write<S>(w, zarn_cavlc_coeff0_token[table].i_size, zarn_cavlc_coeff0_token[table].i_bits);
        return;
    }
    // The size passes store the count as well, because later blocks need it for their context. It
    // is at least 1, so it still works as a nonzero flag if the block is coded again.
    nnz[idx] = (uint8_t)put_residual<S>(h, w, l, count, table);
}

/* Quadrant i8 of plane p, its CBP bit set. */
template <int S>
static void put_luma_quadrant(zarn_encoder *h, zarn_bit_writer *w, int p, int i8)
{
    uint8_t *nnz = h->mb.cache.nnz;
    // Planes are 16 4x4 blocks apart but only four 8x8 blocks apart: plane 1, quadrant 2 starts at
    // block 24 and reads block8x8[6].
    int b = 16 * p + 4 * i8;
    /* In 4:4:4 the bit covers three planes: a plane's 8x8 block may be
     * empty (its flags 0, its coefficients not written). */
    if (h->mb.b_transform_8x8 && nnz[zarn_block_index8[b]])
        h->zigzag_kernels.split_8x8_for_cavlc(h->dct.block4x4[b], h->dct.block8x8[4 * p + i8],
                                              &nnz[zarn_block_index8[b]]);
    for (int k = 0; k < 4; k++)
        put_block<S>(h, w, zarn_block_index8[b + k], h->dct.block4x4[b + k], 16);
}

template <int S>
static void put_luma_residual(zarn_encoder *h, zarn_bit_writer *w)
{
    zarn_mb_context *mb = &h->mb;
    uint8_t *nnz = mb->cache.nnz;
    int planes = mbe_luma_planes(h);
    // Each plane sends its 16 DC levels first and then, if the luma CBP is set, 15 AC levels per
    // block. The + 1 steps over the DC position.
    if (mb->i_type == ZARN_MB_I16x16) {
        for (int p = 0; p < planes; p++) {
            /* The DC takes the nC of the plane's first block; its count is not
             * a block count of the cache. */
            int first = zarn_block_index8[16 * p];
            int table = coeff_token_class(predicted_count(nnz, first));
            if (nnz[zarn_block_index8[48 + p]])
                put_residual<S>(h, w, h->dct.dc16x16[p], 16, table);
            else
                bw_write<S>(w, zarn_cavlc_coeff0_token[table].i_size, zarn_cavlc_coeff0_token[table].i_bits);
            if (mb->i_cbp_luma)
                for (int i = 0; i < 16; i++)
                    put_block<S>(h, w, zarn_block_index8[16 * p + i], h->dct.block4x4[16 * p + i] + 1, 15);
        }
        return;
    }
    for (int p = 0; p < planes; p++)
        for (int i8 = 0; i8 < 4; i8++)
            if (mb->i_cbp_luma & (1 << i8))
                put_luma_quadrant<S>(h, w, p, i8);
}

template <int S>
static void put_chroma_residual(zarn_encoder *h, zarn_bit_writer *w)
{
    zarn_mb_context *mb = &h->mb;
    uint8_t *nnz = mb->cache.nnz;
    int b_422 = zarn_chroma_format(h) == ZARN_CHROMA_422;
    // Chroma DC has a token table of its own for each format and takes no context from neighbours.
    int table = b_422 ? 5 : 4;
    // The DC blocks of both chroma planes come before any AC block. A chroma CBP of 1 stops after
    // them; 2 adds the AC blocks.
    for (int c = 1; c < 3; c++) {
        if (nnz[zarn_block_index8[48 + c]])
            put_residual<S>(h, w, h->dct.dc_chroma[c - 1], b_422 ? 8 : 4, table);
        else
            bw_write<S>(w, zarn_cavlc_coeff0_token[table].i_size, zarn_cavlc_coeff0_token[table].i_bits);
    }
    if (mb->i_cbp_chroma != 2)
        return;
    int blocks = b_422 ? 8 : 4;
    for (int c = 1; c < 3; c++)
        for (int i = 0; i < blocks; i++) {
            int e = mbe_chroma_entry(c, i);
            put_block<S>(h, w, zarn_block_index8[e], h->dct.block4x4[e] + 1, 15);
        }
}

/* ---- Header ------------------------------------------------------------------------ */

template <int S>
static void put_qp_delta(zarn_encoder *h, zarn_bit_writer *w)
{
    zarn_mb_context *mb = &h->mb;
    const uint8_t *nnz = mb->cache.nnz;
    int dqp = mb->i_qp - mb->i_prev_qp;
    // These three entries are the DC flags, which the CBP of an intra 16x16 macroblock does not
    // cover.
    int no_dc = !nnz[zarn_block_index8[48]] && !nnz[zarn_block_index8[49]] && !nnz[zarn_block_index8[50]];
    /* A flat intra 16x16 macroblock never raises the QP. */
    if (mb->i_type == ZARN_MB_I16x16 && !mb->i_cbp_luma && !mb->i_cbp_chroma && no_dc && mb->i_qp > mb->i_prev_qp) {
        // Without coefficients the new QP would have no use, so the old one is kept. Storing it
        // makes i_qp match what a decoder derives from the zero delta.
        if (!S) /* the size model leaves the decision as it is */
            mb->i_qp = mb->i_prev_qp;
        dqp = 0;
    }
    const int n = ZARN_QP_MAX_SPEC + 1; /* the number of QPs: the delta is coded modulo n */
    // Wraps the delta into -n/2 .. n/2 - 1. With n = 52, a step of +30 is sent as -22, which the
    // decoder's modulo turns back into +30.
    if (dqp < -n / 2)
        dqp += n;
    else if (dqp >= n / 2)
        dqp -= n;
    bw_se<S>(w, dqp);
}

template <int S>
static void put_mvd(zarn_encoder *h, zarn_bit_writer *w, int list, int i4, int width)
{
    const zarn_mb_cache *c = &h->mb.cache;
    int idx = zarn_block_index8[i4];
    int16_t mvp[2];
    // The prediction is worked out here from the cache, so the vectors of neighbouring and earlier
    // partitions must already be in it. width is in 4x4 blocks.
    zarn_mb_mvpred_partition(h, list, i4, width, mvp);
    bw_se<S>(w, c->mv[list][idx][0] - mvp[0]);
    bw_se<S>(w, c->mv[list][idx][1] - mvp[1]);
}

template <int S>
static void put_ref(zarn_encoder *h, zarn_bit_writer *w, int list, int i4)
{
    // The range is the highest index, so with two references the index costs one bit. Callers skip
    // the element when there is only one.
    bw_te<S>(w, h->mb.i_ref_count[list] - 1, h->mb.cache.ref[list][zarn_block_index8[i4]]);
}

template <int S>
static void put_sub_mvds(zarn_encoder *h, zarn_bit_writer *w, int list, int i8, int shape)
{
    int b = 4 * i8;
    // Blocks in a quadrant are numbered left to right, then down, so the second 8x4 part starts at
    // b + 2 and the second 4x8 part at b + 1.
    switch (shape) {
    case ZARN_SUB_L0_8x8:
        put_mvd<S>(h, w, list, b, 2);
        break;
    case ZARN_SUB_L0_8x4:
        put_mvd<S>(h, w, list, b, 2);
        put_mvd<S>(h, w, list, b + 2, 2);
        break;
    case ZARN_SUB_L0_4x8:
        put_mvd<S>(h, w, list, b, 1);
        put_mvd<S>(h, w, list, b + 1, 1);
        break;
    default:
        for (int k = 0; k < 4; k++)
            put_mvd<S>(h, w, list, b + k, 1);
        break;
    }
}

static inline int b_sub_uses_list(int code, int list)
{
    // Direct blocks send neither references nor vectors, so they are ruled out before the code is
    // taken apart.
    if (code == ZARN_SUB_DIRECT_8x8)
        return 0;
    // The bits above the shape are 0 for list 0, 1 for list 1 and 2 for both. A list is unused
    // only when the value names the other one.
    return (code >> 2) != 1 - list;
}

template <int S>
static void put_intra_header(zarn_encoder *h, zarn_bit_writer *w, int offset)
{
    zarn_mb_context *mb = &h->mb;
    if (mb->i_type == ZARN_MB_I16x16) {
        // Values above the plane mode are DC variants that share the DC code in the stream.
        int mode = mb->i_intra16x16_mode > ZARN_INTRA_16x16_P ? ZARN_INTRA_16x16_DC : mb->i_intra16x16_mode;
        // The type also carries the prediction mode and the CBP. In a P slice, mode 2 with chroma
        // CBP 1 and luma coefficients gives 5 + 1 + 2 + 4 + 12 = 24.
        bw_ue<S>(w, (uint32_t)(offset + 1 + mode + 4 * mb->i_cbp_chroma + 12 * (mb->i_cbp_luma != 0)));
    } else {
        bw_ue<S>(w, (uint32_t)offset);
        // The flag comes before the modes because it tells the decoder whether to read four or
        // sixteen of them.
        if (h->pps->b_transform_8x8_mode)
            bw_write1<S>(w, (uint32_t)mb->b_transform_8x8);
        int step = mb->i_type == ZARN_MB_I8x8 ? 4 : 1;
        for (int i = 0; i < 16; i += step) {
            int idx = zarn_block_index8[i];
            int mode = mb->cache.intra_modes[idx];
            if (mode > ZARN_INTRA_4x4_HU)
                mode = ZARN_INTRA_4x4_DC;
            int pred = zarn_mb_predicted_intra_mode(h, idx);
            // A correct prediction costs one bit. Otherwise a 0 and three bits follow, with the
            // predicted mode left out of the numbering: for pred 3, mode 5 is sent as 4 and mode 2
            // as 2.
            if (mode == pred)
                bw_write1<S>(w, 1);
            else
                bw_write<S>(w, 4, (uint32_t)(mode - (mode > pred)));
        }
    }
    // In 4:4:4 the chroma planes are coded like luma and have no prediction mode of their own.
    if (zarn_chroma_format(h) != ZARN_CHROMA_444) {
        int mode = mb->i_chroma_mode > ZARN_INTRA_CHROMA_P ? ZARN_INTRA_CHROMA_DC : mb->i_chroma_mode;
        bw_ue<S>(w, (uint32_t)mode);
    }
}

template <int S>
static void put_inter_header(zarn_encoder *h, zarn_bit_writer *w)
{
    zarn_mb_context *mb = &h->mb;
    int type = mb->i_type;

    // All reference indices precede all vector differences. The second partition starts at block 8
    // when it lies below and at block 4 when it lies to the right.
    if (type == ZARN_MB_P_L0) {
        int more_refs = mb->i_ref_count[0] > 1;
        if (mb->i_partition == ZARN_PART_MB_16x16) {
            bw_ue<S>(w, 0);
            if (more_refs)
                put_ref<S>(h, w, 0, 0);
            put_mvd<S>(h, w, 0, 0, 4);
        } else if (mb->i_partition == ZARN_PART_MB_16x8) {
            bw_ue<S>(w, 1);
            if (more_refs) {
                put_ref<S>(h, w, 0, 0);
                put_ref<S>(h, w, 0, 8);
            }
            put_mvd<S>(h, w, 0, 0, 4);
            put_mvd<S>(h, w, 0, 8, 4);
        } else {
            bw_ue<S>(w, 2);
            if (more_refs) {
                put_ref<S>(h, w, 0, 0);
                put_ref<S>(h, w, 0, 4);
            }
            put_mvd<S>(h, w, 0, 0, 2);
            put_mvd<S>(h, w, 0, 4, 2);
        }
        return;
    }

    if (type == ZARN_MB_P_8x8) {
        const int8_t *ref = mb->cache.ref[0];
        int all_zero = 1;
        for (int i8 = 0; i8 < 4; i8++)
            all_zero &= ref[zarn_block_index8[4 * i8]] == 0;
        // Type 4 tells the decoder that all four references are 0, so the indices are left out. A
        // single nonzero one forces type 3 and sends all four.
        bw_ue<S>(w, all_zero ? 4 : 3);
        for (int i8 = 0; i8 < 4; i8++)
            bw_ue<S>(w, p_sub_type_of_code[mb->i_sub_partition[i8]]);
        if (!all_zero && mb->i_ref_count[0] > 1)
            for (int i8 = 0; i8 < 4; i8++)
                put_ref<S>(h, w, 0, 4 * i8);
        for (int i8 = 0; i8 < 4; i8++)
            put_sub_mvds<S>(h, w, 0, i8, mb->i_sub_partition[i8]);
        return;
    }

    if (type == ZARN_MB_B_DIRECT) {
        bw_ue<S>(w, 0);
        return;
    }

    if (type == ZARN_MB_B_8x8) {
        bw_ue<S>(w, 22);
        for (int i8 = 0; i8 < 4; i8++)
            bw_ue<S>(w, (uint32_t)zarn_mb_b_sub_mb_type(mb->i_sub_partition[i8]));
        // The syntax goes by element, then list, then quadrant: four sub types, the list 0
        // references, the list 1 references, then the vectors in the same order.
        for (int l = 0; l < 2; l++)
            if (mb->i_ref_count[l] > 1)
                for (int i8 = 0; i8 < 4; i8++)
                    if (b_sub_uses_list(mb->i_sub_partition[i8], l))
                        put_ref<S>(h, w, l, 4 * i8);
        for (int l = 0; l < 2; l++)
            for (int i8 = 0; i8 < 4; i8++)
                if (b_sub_uses_list(mb->i_sub_partition[i8], l))
                    put_sub_mvds<S>(h, w, l, i8, mb->i_sub_partition[i8] & 3);
        return;
    }

    bw_ue<S>(w, (uint32_t)zarn_mb_b_mb_type(h));
    // The type is a two-digit base-3 number, one digit per partition: 0 for list 0, 1 for list 1,
    // 2 for both. t = 5 means list 1 for the first and both for the second.
    int t = type - ZARN_MB_B_L0_L0;
    int uses[2] = {t / 3, t % 3};
    int parts = mb->i_partition == ZARN_PART_MB_16x16 ? 1 : 2;
    // Start block and width are needed only for how the macroblock is split; a 16x16 macroblock
    // has one part and never reads second.
    int second = mb->i_partition == ZARN_PART_MB_16x8 ? 8 : 4;
    int width = mb->i_partition == ZARN_PART_MB_8x16 ? 2 : 4;
    for (int l = 0; l < 2; l++)
        if (mb->i_ref_count[l] > 1)
            for (int k = 0; k < parts; k++)
                if (uses[k] != 1 - l)
                    put_ref<S>(h, w, l, k ? second : 0);
    for (int l = 0; l < 2; l++)
        for (int k = 0; k < parts; k++)
            if (uses[k] != 1 - l)
                put_mvd<S>(h, w, l, k ? second : 0, width);
}

/* ---- The macroblock ------------------------------------------------------------------ */

template <int S>
static void put_macroblock(zarn_encoder *h)
{
    zarn_mb_context *mb = &h->mb;
    zarn_bit_writer *w = &h->out.writer;
    int type = mb->i_type;
    int slice = h->sh.i_type;
    // Intra types are numbered after the slice's own inter types, of which P slices have 5 and B
    // slices 23.
    int offset = slice == ZARN_SLICE_TYPE_P ? 5 : slice == ZARN_SLICE_TYPE_B ? 23 : 0;
    int start = S ? 0 : bits_position(w);

    // The field flag is shared by a macroblock pair and sent once: with the top one, or with the
    // bottom one if the top was skipped and could not carry it.
    if (h->sh.b_mbaff &&
        (!(mb->i_mb_y & 1) || zarn_mb_is_skip(mb->type[mb->i_mb_xy - mb->i_mb_array_stride]))) {
        bw_write1<S>(w, (uint32_t)mb->b_field_mb);
        if (!S)
            mb->b_inferred_field = mb->b_field_mb;
    }

    if (type == ZARN_MB_I_PCM) {
        if (S) { /* not modelled: the analysis prices I_PCM itself */
            bw_ue<S>(w, (uint32_t)(offset + 25));
            return;
        }
        bw_ue<S>(w, (uint32_t)(offset + 25));
        int header_end = bits_position(w);
        h->stat.frame.i_mv_bits += header_end - start;
        // PCM samples start on a byte boundary, so the zero bits must go in after the type and
        // before the samples.
        zarn_bw_align_zero(w);
        zarn_mb_pcm_put_samples(h, w);
        h->stat.frame.i_tex_bits += bits_position(w) - header_end;
        return;
    }

    if (zarn_mb_is_intra(type))
        put_intra_header<S>(h, w, offset);
    else
        put_inter_header<S>(h, w);

    int header_end = S ? 0 : bits_position(w);
    if (!S)
        h->stat.frame.i_mv_bits += header_end - start;

    // Intra 16x16 has already sent its CBP inside the type. Elsewhere luma takes the low four bits
    // and chroma the next two: 15 and 2 give 47, which for intra outside 4:4:4 is codeNum 0.
    if (type != ZARN_MB_I16x16) {
        int b_444 = zarn_chroma_format(h) == ZARN_CHROMA_444;
        int cbp = mb->i_cbp_luma | mb->i_cbp_chroma << 4;
        bw_ue<S>(w, cbp_code[b_444][!zarn_mb_is_intra(type)][cbp]);
        // Inter macroblocks send the transform flag after the CBP, while intra ones sent it in
        // their header.
        if (zarn_mb_inter_transform_flag_allowed(h))
            bw_write1<S>(w, (uint32_t)mb->b_transform_8x8);
    }

    // With no residual the QP delta is left out too. Intra 16x16 is the exception, since it sends
    // its DC blocks whatever the CBP says.
    if (mb->i_cbp_luma || mb->i_cbp_chroma || type == ZARN_MB_I16x16) {
        put_qp_delta<S>(h, w);
        put_luma_residual<S>(h, w);
        if (mb->i_cbp_chroma)
            put_chroma_residual<S>(h, w);
    }

    if (!S)
        h->stat.frame.i_tex_bits += bits_position(w) - header_end;
}

void zarn_mb_put_cavlc(zarn_encoder *h)
{
    put_macroblock<0>(h);
}

/* ---- Sizes for the rate of RD costs ---------------------------------------------------
 *
 * Each starts the counter w->i_size_only_bits at 0 and returns it. The
 * partition sizes count only what differs between candidates of one
 * partition. */

int zarn_cavlc_size_mb(zarn_encoder *h)
{
    h->out.writer.i_size_only_bits = 0;
    put_macroblock<1>(h);
    return h->out.writer.i_size_only_bits;
}

static void size_quadrant_residual(zarn_encoder *h, zarn_bit_writer *w, int i8)
{
    zarn_mb_context *mb = &h->mb;
    int planes = mbe_luma_planes(h);
    if (mb->i_cbp_luma & (1 << i8))
        for (int p = 0; p < planes; p++)
            put_luma_quadrant<1>(h, w, p, i8);
    if (mb->i_cbp_chroma && planes == 1) {
        int b_422 = zarn_chroma_format(h) == ZARN_CHROMA_422;
        // Maps a luma quadrant to its chroma blocks. In 4:2:2 the quadrants 0 to 3 start at 0, 1,
        // 8 and 9, and each has a second block two entries on, directly below. In 4:2:0 there is
        // one block per quadrant.
        int o = b_422 ? (5 * i8) & 9 : i8;
        for (int c = 1; c < 3; c++)
            for (int k = 0; k < 1 + b_422; k++) {
                int e = 16 * c + o + 2 * k;
                put_block<1>(h, w, zarn_block_index8[e], h->dct.block4x4[e] + 1, 15);
            }
    }
}

int zarn_cavlc_size_partition(zarn_encoder *h, int i8, int size)
{
    zarn_mb_context *mb = &h->mb;
    zarn_bit_writer *w = &h->out.writer;
    int type = mb->i_type;
    w->i_size_only_bits = 0;
    if (type == ZARN_MB_P_8x8) {
        put_sub_mvds<1>(h, w, 0, i8, mb->i_sub_partition[i8]);
        bw_ue<1>(w, p_sub_type_of_code[mb->i_sub_partition[i8]]);
    } else if (type == ZARN_MB_P_L0) {
        put_mvd<1>(h, w, 0, 4 * i8, size == ZARN_PART_8x16 ? 2 : 4);
    } else if (type > ZARN_MB_B_DIRECT && type < ZARN_MB_B_8x8) {
        int t = type - ZARN_MB_B_L0_L0;
        // A nonzero i8 is the second partition, so its list use is the low base-3 digit.
        int use = i8 ? t % 3 : t / 3;
        for (int l = 0; l < 2; l++)
            if (use != 1 - l)
                put_mvd<1>(h, w, l, 4 * i8, size == ZARN_PART_8x16 ? 2 : 4);
    } else if (type == ZARN_MB_B_8x8) {
        // Counts a single 8x8 vector per list used and leaves out the sub type.
        for (int l = 0; l < 2; l++)
            if (b_sub_uses_list(mb->i_sub_partition[i8], l))
                put_mvd<1>(h, w, l, 4 * i8, 2);
    }
    size_quadrant_residual(h, w, i8);
    // A 16x8 partition also covers the quadrant to the right, an 8x16 one the quadrant below: i8 =
    // 1 with 8x16 counts quadrants 1 and 3.
    if (size == ZARN_PART_16x8)
        size_quadrant_residual(h, w, i8 + 1);
    else if (size == ZARN_PART_8x16)
        size_quadrant_residual(h, w, i8 + 2);
    return w->i_size_only_bits;
}

int zarn_cavlc_size_subpartition(zarn_encoder *h, int i4, int size)
{
    zarn_bit_writer *w = &h->out.writer;
    w->i_size_only_bits = 0;
    // Only list 0 is priced. An 8x4 part is two blocks wide and also covers block i4 + 1; a 4x8
    // part is one wide and also covers i4 + 2.
    put_mvd<1>(h, w, 0, i4, size == ZARN_PART_8x4 ? 2 : 1);
    int planes = mbe_luma_planes(h);
    for (int p = 0; p < planes; p++) {
        int i = 16 * p + i4;
        put_block<1>(h, w, zarn_block_index8[i], h->dct.block4x4[i], 16);
        if (size == ZARN_PART_8x4)
            put_block<1>(h, w, zarn_block_index8[i + 1], h->dct.block4x4[i + 1], 16);
        else if (size == ZARN_PART_4x8)
            put_block<1>(h, w, zarn_block_index8[i + 2], h->dct.block4x4[i + 2], 16);
    }
    return w->i_size_only_bits;
}

// Must stay in step with put_intra_header: the same folding of DC variants, then 1 bit for a
// predicted mode or 4 for another.
static int intra_mode_bits(zarn_encoder *h, int i4, int mode)
{
    if (mode > ZARN_INTRA_4x4_HU)
        mode = ZARN_INTRA_4x4_DC;
    return mode == zarn_mb_predicted_intra_mode(h, zarn_block_index8[i4]) ? 1 : 4;
}

int zarn_cavlc_size_intra8x8(zarn_encoder *h, int i8, int mode)
{
    zarn_mb_context *mb = &h->mb;
    zarn_bit_writer *w = &h->out.writer;
    int b_444 = zarn_chroma_format(h) == ZARN_CHROMA_444;
    w->i_size_only_bits = intra_mode_bits(h, 4 * i8, mode);
    // The CBP is priced along with the mode because the coefficients a mode leaves behind decide
    // its bit for this quadrant.
    bw_ue<1>(w, cbp_code[b_444][0][mb->i_cbp_luma | mb->i_cbp_chroma << 4]);
    if (mb->i_cbp_luma & (1 << i8))
        for (int p = 0; p < mbe_luma_planes(h); p++)
            put_luma_quadrant<1>(h, w, p, i8);
    return w->i_size_only_bits;
}

int zarn_cavlc_size_intra4x4(zarn_encoder *h, int i4, int mode)
{
    zarn_bit_writer *w = &h->out.writer;
    w->i_size_only_bits = intra_mode_bits(h, i4, mode);
    for (int p = 0; p < mbe_luma_planes(h); p++) {
        int i = 16 * p + i4;
        put_block<1>(h, w, zarn_block_index8[i], h->dct.block4x4[i], 16);
    }
    return w->i_size_only_bits;
}

int zarn_cavlc_size_chroma(zarn_encoder *h)
{
    zarn_mb_context *mb = &h->mb;
    zarn_bit_writer *w = &h->out.writer;
    w->i_size_only_bits = 0;
    int mode = mb->i_chroma_mode > ZARN_INTRA_CHROMA_P ? ZARN_INTRA_CHROMA_DC : mb->i_chroma_mode;
    // Counts the mode and the chroma residual but not the CBP or the QP delta.
    bw_ue<1>(w, (uint32_t)mode);
    if (mb->i_cbp_chroma)
        put_chroma_residual<1>(h, w);
    return w->i_size_only_bits;
}

int zarn_cavlc_token_class(const zarn_encoder *h, int idx)
{
    // Gives the table that put_block would choose for this block, in the form
    // zarn_cavlc_size_residual takes.
    return coeff_token_class(predicted_count(h->mb.cache.nnz, idx));
}

int zarn_cavlc_size_residual(zarn_encoder *h, const coef *l, int count, int table)
{
    // Returns the number of coefficients, not bits. The bits are added to i_size_only_bits, which
    // is not reset here, so the caller clears it beforehand or takes the difference.
    return put_residual<1>(h, &h->out.writer, l, count, table);
}
