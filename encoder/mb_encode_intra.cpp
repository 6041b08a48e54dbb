/*
 * mb_encode_intra.cpp: intra 4x4, 8x8 and 16x16 luma encoding (every plane of
 * 4:4:4) into coefficients and reconstruction.
 */
#include "encoder/mb_encode_internal.h"

/* Parts of the filtered 8x8 edge each prediction mode reads. */
static const uint8_t edge_parts_by_mode[12] = {
    ZARN_INTRA_EDGE_TOP,                                /* V */
    ZARN_INTRA_EDGE_LEFT,                               /* H */
    ZARN_INTRA_EDGE_LEFT | ZARN_INTRA_EDGE_TOP,         /* DC */
    ZARN_INTRA_EDGE_TOP | ZARN_INTRA_EDGE_TOPRIGHT,     /* DDL */
    ZARN_INTRA_EDGE_LEFT | ZARN_INTRA_EDGE_TOP,         /* DDR */
    ZARN_INTRA_EDGE_LEFT | ZARN_INTRA_EDGE_TOP,         /* VR */
    ZARN_INTRA_EDGE_LEFT | ZARN_INTRA_EDGE_TOP,         /* HD */
    ZARN_INTRA_EDGE_TOP | ZARN_INTRA_EDGE_TOPRIGHT,     /* VL */
    ZARN_INTRA_EDGE_LEFT,                               /* HU */
    ZARN_INTRA_EDGE_LEFT,                               /* DC from the left */
    ZARN_INTRA_EDGE_TOP,                                /* DC from the top */
    0,                                                  /* DC 128 */
};

// Filters into edge only the neighbouring samples that the mode reads. Mode 11 needs none, so edge
// then keeps its old contents. The samples come from the reconstruction, so the blocks before i8
// must be finished first.
void zarn_mb_intra_8x8_edge(zarn_encoder *h, int p, int i8, int mode, pixel edge[36])
{
    int parts = edge_parts_by_mode[mode];
    if (parts)
        h->intra_kernels.intra_8x8_edge_filter(mbe_rec8(h, p, i8), edge, h->mb.i_avail8[i8], parts);
}

// Predicts into the reconstruction, transforms and quantises the difference from the source, then
// adds the decoded residual back, because later blocks predict from these samples. The caller must
// already have filled in a missing top-right neighbour. When nothing survives quantisation, the
// prediction stands as the reconstruction and level is not written.
void zarn_mb_encode_intra4x4_block(zarn_encoder *h, int p, int idx, int qp, int mode)
{
    zarn_mb_context *mb = &h->mb;
    pixel *src = mbe_src4(h, p, idx);
    pixel *rec = mbe_rec4(h, p, idx);
    uint8_t *nnz = mbe_nnz(h, 16 * p + idx);
    coef *level = h->dct.block4x4[16 * p + idx];

    if (mb->b_lossless) {
        zarn_lossless_intra_4x4(h, rec, p, idx, mode);
        *nnz = (uint8_t)h->zigzag_kernels.sub_scan_4x4(level, src, rec);
        // Four consecutive 4x4 blocks share one bit, so block 13 sets bit 3 (13 >> 2). Bits are
        // only added here, never cleared.
        if (*nnz)
            mb->i_cbp_luma |= 1 << (idx >> 2);
        return;
    }

    h->intra_kernels.intra_4x4[mode](rec);
    ZARN_ALIGNED(32) coef d[16];
    h->dct_kernels.fdct4x4_diff(d, src, rec);
    int list = mbe_list(p, 0);
    int nz = mbe_quant_4x4(h, d, list, qp, mbe_nr_cat_4x4(p), mbe_cat_4x4[p], 1, idx);
    *nnz = (uint8_t)nz;
    if (!nz)
        return;
    mb->i_cbp_luma |= 1 << (idx >> 2);
    // The levels have to be scanned out before the next call, which dequantises d in place for the
    // inverse transform.
    h->zigzag_kernels.reorder_4x4(level, d);
    h->quant_kernels.dequantise_4x4(d, mbe_dequant4(h, list), qp);
    h->dct_kernels.idct4x4_add(rec, d);
}

// The 8x8 counterpart of the 4x4 path, with one coded-block bit per block. It predicts from edge
// instead of the raw neighbours, so zarn_mb_intra_8x8_edge has to run first for the same block and
// mode.
void zarn_mb_encode_intra8x8_block(zarn_encoder *h, int p, int idx, int qp, int mode, pixel edge[36])
{
    zarn_mb_context *mb = &h->mb;
    pixel *src = mbe_src8(h, p, idx);
    pixel *rec = mbe_rec8(h, p, idx);
    coef *level = h->dct.block8x8[4 * p + idx];

    if (mb->b_lossless) {
        zarn_lossless_intra_8x8(h, rec, p, idx, mode, edge);
        int nz = h->zigzag_kernels.sub_scan_8x8(level, src, rec);
        mbe_set_nnz8(h, p, idx, nz);
        if (nz)
            mb->i_cbp_luma |= 1 << idx;
        return;
    }

    h->intra_kernels.intra_8x8[mode](rec, edge);
    ZARN_ALIGNED(32) coef d[64];
    h->dct_kernels.fdct8_diff(d, src, rec);
    int list = mbe_list(p, 0);
    int nz = mbe_quant_8x8(h, d, list, qp, mbe_nr_cat_8x8(p), mbe_cat_8x8[p], 1, idx);
    mbe_set_nnz8(h, p, idx, nz);
    if (!nz)
        return;
    mb->i_cbp_luma |= 1 << idx;
    h->zigzag_kernels.reorder_8x8(level, d);
    h->quant_kernels.dequantise_8x8(d, mbe_dequant8(h, list), qp);
    h->dct_kernels.idct8_add(rec, d);
}

/* Puts the intra analysis's finished blocks of plane 0 back in place. */
static void restore_intra_cache(zarn_encoder *h, const zarn_mb_intra_cache *c, int blocks, int block_size)
{
    zarn_mb_context *mb = &h->mb;
    // The cached reconstruction is packed 16 samples to a row, while the destination rows are
    // ZARN_RECON_STRIDE apart.
    for (int y = 0; y < 16; y++)
        memcpy(mb->p_rec[0] + y * ZARN_RECON_STRIDE, c->fdec + 16 * y, 16 * sizeof(pixel));
    // The count cache has eight entries to a row and the luma counts start at entry 12, so row 2
    // goes to entries 28 to 31.
    for (int r = 0; r < 4; r++)
        memcpy(&mb->cache.nnz[12 + 8 * r], &c->nnz[r], 4);
    // This replaces the pattern instead of adding to it, so the restore must come before the
    // remaining block sets its own bit.
    mb->i_cbp_luma = c->i_cbp_luma;
    // Levels are copied back only for the value 2; any other nonzero value leaves the coefficient
    // arrays as they are.
    if (mb->i_skip_intra == 2) {
        if (block_size == 4)
            memcpy(h->dct.block4x4[0], c->dct, (size_t)blocks * 16 * sizeof(coef));
        else
            memcpy(h->dct.block8x8[0], c->dct, (size_t)blocks * 64 * sizeof(coef));
    }
}

void zarn_mb_encode_i4x4(zarn_encoder *h)
{
    zarn_mb_context *mb = &h->mb;
    int start = 0;
    mb->b_transform_8x8 = 0;
    if (mb->i_skip_intra) {
        // Blocks 0 to 14 of plane 0 come from the cache and only block 15 is encoded below. The
        // other planes are not cached, so their loops start at block 0.
        restore_intra_cache(h, &mb->intra_cache[0], 15, 4);
        start = 15;
    }
    int planes = mbe_luma_planes(h);
    for (int p = 0; p < planes; p++) {
        int qp = mbe_plane_qp(h, p);
        for (int i = p ? 0 : start; i < 16; i++) {
            pixel *rec = mbe_rec4(h, p, i);
            int avail = mb->i_avail4[i];
            /* Without the top-right neighbour the predictors read the last
             * sample of the top row in its place. */
            if ((avail & (ZARN_AVAIL_TOP | ZARN_AVAIL_TOPRIGHT)) == ZARN_AVAIL_TOP) {
                // The copy goes into the reconstruction itself. For block 3, the samples up and to
                // the right belong to block 4, which is coded later and overwrites them.
                pixel v = rec[3 - ZARN_RECON_STRIDE];
                for (int k = 4; k < 8; k++)
                    rec[k - ZARN_RECON_STRIDE] = v;
            }
            zarn_mb_encode_intra4x4_block(h, p, i, qp, mb->cache.intra_modes[zarn_block_index8[i]]);
        }
    }
}

void zarn_mb_encode_i8x8(zarn_encoder *h)
{
    zarn_mb_context *mb = &h->mb;
    int start = 0;
    mb->b_transform_8x8 = 1;
    if (mb->i_skip_intra) {
        restore_intra_cache(h, &mb->intra_cache[1], 3, 8);
        start = 3;
    }
    int planes = mbe_luma_planes(h);
    ZARN_ALIGNED(32) pixel edge[36];
    for (int p = 0; p < planes; p++) {
        int qp = mbe_plane_qp(h, p);
        for (int i = p ? 0 : start; i < 4; i++) {
            // Modes are stored per 4x4 block, so 4 * i picks the first 4x4 block of 8x8 block i.
            int mode = mb->cache.intra_modes[zarn_block_index8[4 * i]];
            zarn_mb_intra_8x8_edge(h, p, i, mode, edge);
            zarn_mb_encode_intra8x8_block(h, p, i, qp, mode, edge);
        }
    }
}

/* Position of 4x4 block i4's DC in the transform layout of the DC array (the
 * layout of the 4x4 coefficient blocks: horizontal index major) and in the
 * raster order of the blocks. */
static inline int dc_transposed(int i4)
{
    // A block at x 8, y 4 goes to 4 * 2 + 1 = 9 here, but to 4 * 1 + 2 = 6 in dc_raster.
    return 4 * (mbe_x4(i4) >> 2) + (mbe_y4(i4) >> 2);
}

static inline int dc_raster(int i4)
{
    return 4 * (mbe_y4(i4) >> 2) + (mbe_x4(i4) >> 2);
}

// Predicts the whole plane at once, then codes the sixteen DCs as a block of their own, apart from
// the AC. The AC is kept or dropped for all sixteen blocks together, so the luma pattern gains
// either all four bits or none.
void zarn_mb_encode_intra16x16(zarn_encoder *h, int p, int qp)
{
    zarn_mb_context *mb = &h->mb;
    pixel *src = mb->p_src[p];
    pixel *rec = mb->p_rec[p];
    uint8_t *dc_nnz = mbe_nnz(h, 48 + p);
    coef *dc_level = h->dct.dc16x16[p];
    ZARN_ALIGNED(32) coef dc[16];

    if (mb->b_lossless)
        zarn_lossless_intra_16x16(h, p, mb->i_intra16x16_mode);
    else
        h->intra_kernels.intra_16x16[mb->i_intra16x16_mode](rec);

    if (mb->b_lossless) {
        int any_ac = 0;
        for (int i = 0; i < 16; i++) {
            coef *level = h->dct.block4x4[16 * p + i];
            // The DC goes to the transposed position because no Hadamard transform follows to
            // change the layout before reorder_4x4 scans it.
            int nz = h->zigzag_kernels.sub_scan_4x4_ac(level, mbe_src4(h, p, i), mbe_rec4(h, p, i),
                                                       &dc[dc_transposed(i)]);
            *mbe_nnz(h, 16 * p + i) = (uint8_t)nz;
            any_ac |= nz;
        }
        if (any_ac)
            mb->i_cbp_luma = 15;
        int any_dc = 0;
        for (int i = 0; i < 16; i++)
            any_dc |= dc[i];
        *dc_nnz = any_dc != 0;
        h->zigzag_kernels.reorder_4x4(dc_level, dc);
        return;
    }

    int list = mbe_list(p, 0);
    ZARN_ALIGNED(32) coef d[16][16];
    // Counts start at zero so that blocks whose AC is dropped below need no further write.
    mbe_clear_nnz_plane(h, p);
    h->dct_kernels.fdct16x16_diff(d, src, rec);
    if (mb->b_noise_reduction)
        for (int i = 0; i < 16; i++)
            mbe_denoise(h, d[i], 0, 16);
    for (int i = 0; i < 16; i++) {
        dc[dc_raster(i)] = d[i][0];
        // With the DC moved out, the AC quantiser and the decimation score see only AC.
        d[i][0] = 0;
    }

    /* Isolated small AC levels are not worth their bits unless decimation is
     * off. */
    int score = h->mb.b_dct_decimate ? 0 : 9;
    int any_ac = 0;
    int8_t ac_nonzero[16] = {0};
    for (int q = 0; q < 4; q++) {
        /* Denoised above already. */
        int mask = h->mb.b_trellis ? 0 : h->quant_kernels.quantise_4x4x4(&d[4 * q], h->quant_tables.mf_4x4[list][qp],
                                                                         h->quant_tables.bias_4x4[list][qp]);
        if (h->mb.b_trellis)
            for (int k = 0; k < 4; k++)
                mask |= zarn_trellis_quant_4x4(h, d[4 * q + k], list, qp, mbe_cat_ac[p], 1, list >= 2, 4 * q + k) << k;
        // Bit k of the mask stands for block 4 * q + k, so bit 1 in group 2 is block 9.
        for (int k = 0; k < 4; k++) {
            if (!(mask & (1 << k)))
                continue;
            int i = 4 * q + k;
            coef *level = h->dct.block4x4[16 * p + i];
            h->zigzag_kernels.reorder_4x4(level, d[i]);
            ac_nonzero[i] = 1;
            any_ac = 1;
            // Scoring stops once the sum reaches 6, as the AC is then certain to stay. A start of
            // 9 skips both scoring and dropping.
            if (score < 6)
                score += h->quant_kernels.decimation_score15(level);
        }
    }
    // The sum covers the whole plane: two blocks scoring 2 and 3 give 5, and the AC of all sixteen
    // is discarded.
    if (score < 6) {
        any_ac = 0;
    } else if (any_ac) {
        for (int i = 0; i < 16; i++)
            *mbe_nnz(h, 16 * p + i) = (uint8_t)ac_nonzero[i];
        mb->i_cbp_luma = 15;
    }

    h->dct_kernels.hadamard4x4_dc(dc);
    int dc_nz = h->mb.b_trellis ? zarn_trellis_quant_luma_dc(h, dc, list, qp, mbe_cat_dc[p], 1, p)
                                : h->quant_kernels.quantise_4x4_dc(dc, mbe_dc_mf(h, list, qp), mbe_dc_bias(h, list, qp));
    *dc_nnz = (uint8_t)dc_nz;
    if (dc_nz) {
        // The scan comes first because the inverse Hadamard and the dequantiser then overwrite the
        // levels in dc.
        h->zigzag_kernels.reorder_4x4(dc_level, dc);
        h->dct_kernels.ihadamard4x4_dc(dc); /* back in raster order of the blocks */
        h->quant_kernels.dequantise_4x4_dc(dc, mbe_dequant4(h, list), qp);
    }
    /* The AC is dequantised once its blocks are known to fit with their DC. */
    for (int i = 0; i < 16 && any_ac; i++) {
        const int block_dc = dc_nz ? dc[dc_raster(i)] : 0;
        if (ac_nonzero[i]) {
            if (mbe_levels_need_fit(h)) {
                *mbe_nnz(h, 16 * p + i) = (uint8_t)zarn_levels_fit_4x4_ac(h, d[i], list, qp, block_dc);
                // The fit works on the levels in d, so they are scanned again to keep the coded
                // levels equal to the reconstructed ones.
                h->zigzag_kernels.reorder_4x4(h->dct.block4x4[16 * p + i], d[i]);
            }
            h->quant_kernels.dequantise_4x4(d[i], mbe_dequant4(h, list), qp);
        }
        // The DC is already dequantised, so it goes in only after the block's AC has been scaled.
        d[i][0] = (coef)block_dc;
    }

    if (any_ac) {
        /* d holds the dequantised AC (zeros where none survived) and the
         * dequantised DC. */
        h->dct_kernels.idct16x16_add(rec, d);
    } else if (dc_nz) {
        // Without AC the DCs alone are added; without either, the prediction is left as the
        // reconstruction.
        h->dct_kernels.idct16x16_add_dc(rec, dc);
    }
}
