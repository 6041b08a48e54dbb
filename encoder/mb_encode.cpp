/*
 * mb_encode.cpp: encoding of the current macroblock as the mode decision left
 * it: prediction, transform, quantisation, decimation and reconstruction, the
 * coded-block pattern and the skip conversion.
 */
#include "encoder/mb_encode_internal.h"

// Strides count pixels while memcpy counts bytes, hence the sizeof factor on the row width; rows
// go one by one because each side has its own stride.
static void copy_block(pixel *dst, intptr_t dst_stride, const pixel *src, intptr_t src_stride, int w, int h)
{
    for (int y = 0; y < h; y++)
        memcpy(dst + y * dst_stride, src + y * src_stride, (size_t)w * sizeof(pixel));
}

/* I_PCM: the reconstruction is the source. */
static void encode_pcm(zarn_encoder *h)
{
    zarn_mb_context *mb = &h->mb;
    if (zarn_chroma_format(h) == ZARN_CHROMA_444) {
        for (int p = 0; p < 3; p++)
            copy_block(mb->p_rec[p], ZARN_RECON_STRIDE, mb->p_src[p], ZARN_SOURCE_MB_STRIDE, 16, 16);
        return;
    }
    // Both subsampled formats are 8 wide; the shift gives 16 >> 1 = 8 rows for 4:2:0 and 16 >> 0 =
    // 16 for 4:2:2.
    int height = 16 >> mb->i_chroma_shift_y;
    copy_block(mb->p_rec[0], ZARN_RECON_STRIDE, mb->p_src[0], ZARN_SOURCE_MB_STRIDE, 16, 16);
    copy_block(mb->p_rec[1], ZARN_RECON_STRIDE, mb->p_src[1], ZARN_SOURCE_MB_STRIDE, 8, height);
    copy_block(mb->p_rec[2], ZARN_RECON_STRIDE, mb->p_src[2], ZARN_SOURCE_MB_STRIDE, 8, height);
}

/* A skipped macroblock codes nothing. */
static void code_skip(zarn_encoder *h)
{
    zarn_mb_context *mb = &h->mb;
    for (int p = 0; p < 3; p++)
        for (int r = 1; r <= 4; r++)
            memset(&mb->cache.nnz[40 * p + 8 * r + 4], 0, 4);
    // Entries 0, 40 and 80 lie outside the 4x4 rows cleared above (12..15 to 36..39 for plane 0),
    // so they need their own pass.
    for (int p = 0; p < 3; p++)
        mb->cache.nnz[40 * p] = 0;
    mb->i_cbp_luma = 0;
    mb->i_cbp_chroma = 0;
    mb->cbp[mb->i_mb_xy] = 0;
}

static void predict_intra_chroma(zarn_encoder *h)
{
    zarn_mb_context *mb = &h->mb;
    if (mb->b_lossless) {
        zarn_lossless_intra_chroma(h, mb->i_chroma_mode);
        return;
    }
    h->intra_kernels.intra_chroma[mb->i_chroma_mode](mb->p_rec[1]);
    h->intra_kernels.intra_chroma[mb->i_chroma_mode](mb->p_rec[2]);
}

void zarn_mb_encode(zarn_encoder *h)
{
    zarn_mb_context *mb = &h->mb;
    int format = zarn_chroma_format(h);
    // Tested at both ends of the encode: a decided skip turned into a coded type below must not
    // become a skip again at the end, even when no residual remains.
    int b_skip_allowed = mb->b_skip_allowed;

    mb->i_cbp_luma = 0;
    // Types that code no DC block would otherwise carry flags of an earlier macroblock into bits 8
    // to 10 of the stored pattern.
    for (int p = 0; p < 3; p++)
        *mbe_nnz(h, 48 + p) = 0;

    if (mb->i_type == ZARN_MB_I_PCM) {
        encode_pcm(h);
        return;
    }

    /* A skip the field flag of the pair forbids is coded with its residual. */
    if (!b_skip_allowed) {
        if (mb->i_type == ZARN_MB_P_SKIP) {
            mb->i_type = ZARN_MB_P_L0;
            mb->i_partition = ZARN_PART_MB_16x16;
        } else if (mb->i_type == ZARN_MB_B_SKIP) {
            mb->i_type = ZARN_MB_B_DIRECT;
        }
    }

    if (mb->i_type == ZARN_MB_P_SKIP) {
        // With b_skip_mc set the reconstruction block already holds the prediction, as
        // zarn_mb_skip_check leaves it.
        if (!mb->b_skip_mc)
            zarn_mb_predict_pskip(h, mb->cache.mv[0][zarn_block_index8[0]]);
        code_skip(h);
        return;
    }
    if (mb->i_type == ZARN_MB_B_SKIP) {
        if (!mb->b_skip_mc)
            zarn_mb_predict_inter(h);
        code_skip(h);
        return;
    }

    int b_intra = zarn_mb_is_intra(mb->i_type);
    if (mb->i_type == ZARN_MB_I16x16) {
        mb->b_transform_8x8 = 0;
        for (int p = 0; p < mbe_luma_planes(h); p++)
            zarn_mb_encode_intra16x16(h, p, mbe_plane_qp(h, p));
    } else if (mb->i_type == ZARN_MB_I8x8) {
        zarn_mb_encode_i8x8(h);
    } else if (mb->i_type == ZARN_MB_I4x4) {
        zarn_mb_encode_i4x4(h);
    } else {
        if (!mb->b_skip_mc)
            zarn_mb_predict_inter(h);
        // The score runs on across the planes of 4:4:4: a first plane scoring 4 is dropped, but a
        // second one with a quadrant scoring 4 brings the sum to 8 and is kept.
        int score = 0;
        for (int p = 0; p < mbe_luma_planes(h); p++)
            zarn_mb_encode_inter_plane(h, p, mbe_plane_qp(h, p), &score);
    }

    if (format != ZARN_CHROMA_444) {
        if (b_intra)
            predict_intra_chroma(h);
        zarn_mb_code_chroma_residual(h, !b_intra, mb->i_chroma_qp);
    } else {
        mb->i_cbp_chroma = 0;
    }

    // Luma quadrants 0 and 2 with chroma 2 give 5 | 32 = 37; under CABAC a set DC flag of plane 0
    // adds 256, giving 293.
    int cbp = mb->i_cbp_luma | mb->i_cbp_chroma << 4;
    if (h->param.b_cabac)
        for (int p = 0; p < 3; p++)
            cbp |= *mbe_nnz(h, 48 + p) << (8 + p);
    mb->cbp[mb->i_mb_xy] = (int16_t)cbp;

    if (!b_skip_allowed || mb->i_cbp_luma || mb->i_cbp_chroma)
        return;
    // A decoder derives the vector and reference of a skip itself, so only a macroblock with
    // exactly those may drop its motion data.
    if (mb->i_type == ZARN_MB_P_L0 && mb->i_partition == ZARN_PART_MB_16x16) {
        int i = zarn_block_index8[0];
        if (mb->cache.ref[0][i] == 0 && mb->cache.mv[0][i][0] == mb->cache.pskip_mv[0] &&
            mb->cache.mv[0][i][1] == mb->cache.pskip_mv[1])
            mb->i_type = ZARN_MB_P_SKIP;
    } else if (mb->i_type == ZARN_MB_B_DIRECT) {
        mb->i_type = ZARN_MB_B_SKIP;
    }
}
