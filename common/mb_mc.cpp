/*
 * mb_mc.cpp: inter prediction of the current macroblock into its reconstruction
 * block, partition by partition, from the references and vectors in the cache.
 */
#include "common/mb_internal.h"

/* Block size index by w + 5 h (w, h in 4x4 blocks). */
static const uint8_t size_of_rect[25] = {
    0, 0, 0, 0, 0, 0, ZARN_PART_4x4, ZARN_PART_8x4, 0, 0,
    0, ZARN_PART_4x8, ZARN_PART_8x8, 0, ZARN_PART_16x8, 0, 0, 0, 0, 0,
    0, 0, ZARN_PART_8x16, 0, ZARN_PART_16x16,
};

/* A record that weights nothing. */
static const zarn_weight no_weight = {};

// The result is in eighths of a chroma row, the unit chroma_predict splits with mvy & 7 and mvy >>
// 3. The parity correction is made first, while the vector is still in quarter units.
static int chroma_vertical(zarn_encoder *h, int mvy, int ref)
{
    zarn_mb_context *mb = &h->mb;
    /* A field macroblock predicting from the field of the other parity sees the
     * chroma samples of that field a quarter line away. */
    if (zarn_chroma_format(h) == ZARN_CHROMA_420 && h->sh.b_mbaff && mb->b_field_mb && (ref & 1))
        mvy += (mb->i_mb_y & 1) ? 2 : -2;
    // With half-height chroma (shift 1) the number is unchanged: 6 quarter luma rows are 6 eighths
    // of a chroma row. With full-height chroma (shift 0) it doubles to 12.
    return (2 * mvy) >> mb->i_chroma_shift_y;
}

// The vector is clipped before the block offset is added, because the limits hold for the
// macroblock as a whole. One 4x4 block is 16 quarter samples, so the offset moves the read
// position inside planes that are addressed from the macroblock's origin.
static void clipped_vector(zarn_encoder *h, int list, int i, int x, int y, int *mvx, int *mvy)
{
    zarn_mb_context *mb = &h->mb;
    *mvx = zarn_clip3(mb->cache.mv[list][i][0], mb->mv_min[0], mb->mv_max[0]) + 16 * x;
    *mvy = zarn_clip3(mb->cache.mv[list][i][1], mb->mv_min[1], mb->mv_max[1]) + 16 * y;
}

// Predicts one rectangle from one list straight into the reconstruction block. x, y, w and hh
// count 4x4 blocks, and the reference in the cache must not be negative, since it indexes p_ref
// and the weights.
static void mb_predict_inter_single(zarn_encoder *h, int list, int x, int y, int w, int hh)
{
    zarn_mb_context *mb = &h->mb;
    zarn_mc_kernels *mc = &h->mc_kernels;
    // The cache is 8 entries wide with the first block at 12, so block (2, 1) is entry 22.
    int i = 12 + x + 8 * y;
    int ref = mb->cache.ref[list][i];
    int mvx, mvy;
    clipped_vector(h, list, i, x, y, &mvx, &mvy);
    pixel **planes = mb->p_ref[list][ref];
    // Explicit weights exist for list 0 only. The record holds one weight per colour plane,
    // indexed 0 to 2.
    const zarn_weight *wt = list == 0 ? h->sh.weight[ref] : NULL;
    const int R = ZARN_RECON_STRIDE;

    mc->luma_predict(mb->p_rec[0] + 4 * x + 4 * y * R, R, planes, mb->i_stride[0], mvx, mvy, 4 * w, 4 * hh,
                     wt ? &wt[0] : &no_weight);
    // Full-resolution chroma takes the luma filter and the unmodified vector. Each component owns
    // four consecutive planes, hence the step of 4 * p.
    if (zarn_chroma_format(h) == ZARN_CHROMA_444) {
        for (int p = 1; p < 3; p++)
            mc->luma_predict(mb->p_rec[p] + 4 * x + 4 * y * R, R, planes + 4 * p, mb->i_stride[p], mvx, mvy, 4 * w,
                             4 * hh, wt ? &wt[p] : &no_weight);
        return;
    }
    int sy = mb->i_chroma_shift_y;
    // 128 is four rows at a stride of 32, halved when chroma has half the height. It agrees with
    // the stride R only while R is 32.
    intptr_t off = 2 * x + y * (128 >> sy);
    int ch = (4 * hh) >> sy;
    pixel *u = mb->p_rec[1] + off, *v = mb->p_rec[2] + off;
    mc->chroma_predict(u, v, R, planes[4], mb->i_stride[1], mvx, chroma_vertical(h, mvy, ref), 2 * w, ch);
    if (wt) {
        // Chroma is weighted in place after interpolation. w >> 1 turns widths of 1, 2 and 4
        // blocks into table slots 0, 1 and 2, which hold the 2, 4 and 8 sample functions.
        if (wt[1].weight_fn)
            wt[1].weight_fn[w >> 1](u, R, u, R, &wt[1], ch);
        if (wt[2].weight_fn)
            wt[2].weight_fn[w >> 1](v, R, v, R, &wt[2], ch);
    }
}

static void mb_predict_inter_l0(zarn_encoder *h, int x, int y, int w, int hh)
{
    mb_predict_inter_single(h, 0, x, y, w, hh);
}

static void mb_predict_inter_l1(zarn_encoder *h, int x, int y, int w, int hh)
{
    mb_predict_inter_single(h, 1, x, y, w, hh);
}

// Both references must be valid here. The implicit weight applies to list 0, list 1 gets 64 minus
// it, and explicit weights are left out by passing no_weight.
static void mb_predict_inter_bi(zarn_encoder *h, int x, int y, int w, int hh)
{
    zarn_mb_context *mb = &h->mb;
    zarn_mc_kernels *mc = &h->mc_kernels;
    const int R = ZARN_RECON_STRIDE;
    int i = 12 + x + 8 * y;
    int ref[2] = {mb->cache.ref[0][i], mb->cache.ref[1][i]};
    int mvx[2], mvy[2];
    for (int l = 0; l < 2; l++)
        clipped_vector(h, l, i, x, y, &mvx[l], &mvy[l]);
    int weight = mb->implicit_weight[ref[0]][ref[1]];
    int size = size_of_rect[w + 5 * hh];
    ZARN_ALIGNED(32) pixel tmp[2][16 * 16];

    int planes = zarn_chroma_format(h) == ZARN_CHROMA_444 ? 3 : 1;
    for (int p = 0; p < planes; p++) {
        pixel *src[2];
        intptr_t stride[2];
        for (int l = 0; l < 2; l++) {
            stride[l] = 16;
            // The call may return a pointer into the reference plane and change the stride, so the
            // average must read src and stride, not tmp. The stride is set to 16 before each call
            // because it is also an input.
            src[l] = mc->luma_reference(tmp[l], &stride[l], mb->p_ref[l][ref[l]] + 4 * p, mb->i_stride[p], mvx[l],
                                        mvy[l], 4 * w, 4 * hh, &no_weight);
        }
        mc->avg[size](mb->p_rec[p] + 4 * x + 4 * y * R, R, src[0], stride[0], src[1], stride[1], weight);
    }
    if (planes == 3)
        return;

    int sy = mb->i_chroma_shift_y;
    intptr_t off = 2 * x + y * (128 >> sy);
    int ch = (4 * hh) >> sy;
    ZARN_ALIGNED(32) pixel tmp_v[2][16 * 16];
    // tmp is reused for U, which is possible because the luma averages are already written.
    for (int l = 0; l < 2; l++)
        mc->chroma_predict(tmp[l], tmp_v[l], 16, mb->p_ref[l][ref[l]][4], mb->i_stride[1], mvx[l],
                           chroma_vertical(h, mvy[l], ref[l]), 2 * w, ch);
    int csize = h->chroma_partition_size[size];
    mc->avg[csize](mb->p_rec[1] + off, R, tmp[0], 16, tmp[1], 16, weight);
    mc->avg[csize](mb->p_rec[2] + off, R, tmp_v[0], 16, tmp_v[1], 16, weight);
}

/* One rectangle, with its lists judged at its first block. */
static void predict_rect(zarn_encoder *h, int x, int y, int w, int hh)
{
    const zarn_mb_cache *c = &h->mb.cache;
    int i = 12 + x + 8 * y;
    if (h->sh.i_type != ZARN_SLICE_TYPE_B || c->ref[1][i] < 0)
        mb_predict_inter_l0(h, x, y, w, hh);
    else if (c->ref[0][i] < 0)
        mb_predict_inter_l1(h, x, y, w, hh);
    else
        mb_predict_inter_bi(h, x, y, w, hh);
}

// In B slices the 8x8 block is predicted whole from the entry of its first 4x4 block, and
// i_sub_partition is not consulted. Elsewhere the sub-partition decides the split. Block 3 starts
// at (2, 2).
void zarn_mb_predict_inter_8x8(zarn_encoder *h, int i8)
{
    int x = 2 * (i8 & 1), y = 2 * (i8 >> 1);
    if (h->sh.i_type == ZARN_SLICE_TYPE_B) {
        predict_rect(h, x, y, 2, 2);
        return;
    }
    switch (h->mb.i_sub_partition[i8]) {
    case ZARN_SUB_L0_4x4:
        predict_rect(h, x, y, 1, 1);
        predict_rect(h, x + 1, y, 1, 1);
        predict_rect(h, x, y + 1, 1, 1);
        predict_rect(h, x + 1, y + 1, 1, 1);
        break;
    case ZARN_SUB_L0_8x4:
        predict_rect(h, x, y, 2, 1);
        predict_rect(h, x, y + 1, 2, 1);
        break;
    case ZARN_SUB_L0_4x8:
        predict_rect(h, x, y, 1, 2);
        predict_rect(h, x + 1, y, 1, 2);
        break;
    default:
        predict_rect(h, x, y, 2, 2);
        break;
    }
}

// Partitions other than the three large shapes go through the 8x8 path, so the cache must be
// filled for all four quarters.
void zarn_mb_predict_inter(zarn_encoder *h)
{
    switch (h->mb.i_partition) {
    case ZARN_PART_MB_16x16:
        predict_rect(h, 0, 0, 4, 4);
        break;
    case ZARN_PART_MB_16x8:
        predict_rect(h, 0, 0, 4, 2);
        predict_rect(h, 0, 2, 4, 2);
        break;
    case ZARN_PART_MB_8x16:
        predict_rect(h, 0, 0, 2, 4);
        predict_rect(h, 2, 0, 2, 4);
        break;
    default:
        for (int i8 = 0; i8 < 4; i8++)
            zarn_mb_predict_inter_8x8(h, i8);
        break;
    }
}
