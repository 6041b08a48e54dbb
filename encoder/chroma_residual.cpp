/*
 * chroma_residual.cpp: the residual of the two chroma planes of 4:2:0 and 4:2:2
 * macroblocks: 4x4 AC blocks and a separate 2x2 (4:2:0) or 2x4 (4:2:2) DC
 * block per plane.
 *
 * DC layouts: dct.dc_chroma holds coding order. The 2x2 DC is formed (mbe_chroma_dc_2x2)
 * directly in coding order (a + b + c + d, a - b + c - d, a + b - c - d,
 * a - b - c + d for the block DCs a, b, c, d in raster order). The 2x4 kernels
 * work on the raster order of the 4-row, 2-column DC matrix; coding order takes
 * matrix entry i to position chroma422_dc_order[i].
 */
#include "encoder/mb_encode_internal.h"
#include "encoder/analyse.h"

static const uint8_t chroma422_dc_order[8] = {0, 2, 1, 5, 3, 6, 4, 7};

/* The analysis' lambda2 at the QP scales the chroma early-termination threshold. */
int zarn_mb_chroma_skip_threshold(int qp, int b_422)
{
    int l = zarn_lambda2_table[zarn_clip3(qp, 0, ZARN_QP_MAX)];
    return b_422 ? (l + 16) >> 5 : (l + 32) >> 6;
}

/* Dequantisation scale of a DC block: the first entry of its list shifted by
 * qp / 6. */
static inline int dc_dequant_scale(zarn_encoder *h, int list, int qp)
{
    return h->quant_tables.dequant_4x4[list][qp % 6][0] << (qp / 6);
}

/* 4:2:0: the DC-only reconstruction values of the four blocks (raster) from the
 * levels in coding order. */
static inline void dequant_2x2_dc(coef out[4], const coef level[4], int scale)
{
    int c0 = level[0], c1 = level[1], c2 = level[2], c3 = level[3];
    out[0] = (coef)(((c0 + c1 + c2 + c3) * scale) >> 5);
    out[1] = (coef)(((c0 - c1 + c2 - c3) * scale) >> 5);
    out[2] = (coef)(((c0 + c1 - c2 - c3) * scale) >> 5);
    out[3] = (coef)(((c0 - c1 - c2 + c3) * scale) >> 5);
}

static inline void store_dc(zarn_encoder *h, int c, const coef *dc, int b_422)
{
    coef *level = h->dct.dc_chroma[c - 1];
    if (b_422)
        for (int i = 0; i < 8; i++)
            level[chroma422_dc_order[i]] = dc[i];
    else
        memcpy(level, dc, 4 * sizeof(coef));
}

/* Quantises a plane's DC (raster matrix for 4:2:2, coding order for 4:2:0) at
 * the DC QP; 1 when a level is nonzero. */
static int quant_chroma_dc(zarn_encoder *h, coef *dc, int list, int dc_qp, int b_422, int c)
{
    if (h->mb.b_trellis)
        return zarn_trellis_quant_chroma_dc(h, dc, dc_qp, list == 2, c);
    int mf = mbe_dc_mf(h, list, dc_qp), bias = mbe_dc_bias(h, list, dc_qp);
    int nz = h->quant_kernels.quantise_2x2_dc(dc, mf, bias);
    if (b_422)
        nz |= h->quant_kernels.quantise_2x2_dc(dc + 4, mf, bias);
    return nz;
}

/* Drops a DC block that dequantises to nothing, and moves the levels of the
 * others toward zero while that does not change the reconstruction. 0 when
 * the block is dropped. */
static int trim_chroma_dc(zarn_encoder *h, coef *dc, int scale, int b_422)
{
    if (scale > 2048)
        return 1;
    return b_422 ? h->quant_kernels.chroma_dc_2x4_trim(dc, scale) : h->quant_kernels.chroma_dc_2x2_trim(dc, scale);
}

/* Adds a DC-only reconstruction of plane c. */
static void add_dc_only(zarn_encoder *h, int c, coef *dc, int list, int dc_qp, int b_422)
{
    pixel *rec = h->mb.p_rec[c];
    ZARN_ALIGNED(32) coef out[8];
    if (b_422) {
        memcpy(out, dc, 8 * sizeof(coef));
        h->quant_kernels.dequantise_ihadamard_2x4_dc_only(out, mbe_dequant4(h, list), dc_qp);
        h->dct_kernels.idct8x8_add_dc(rec, out);
        h->dct_kernels.idct8x8_add_dc(rec + 8 * ZARN_RECON_STRIDE, out + 4);
    } else {
        dequant_2x2_dc(out, dc, dc_dequant_scale(h, list, dc_qp));
        h->dct_kernels.idct8x8_add_dc(rec, out);
    }
}

/* The DC of plane c straight from the pixels, for a plane whose AC is not
 * coded. 1 when the DC is coded. */
static int code_dc_only_plane(zarn_encoder *h, int c, int list, int dc_qp, int b_422)
{
    zarn_mb_context *mb = &h->mb;
    ZARN_ALIGNED(32) coef dc[8];
    if (b_422) {
        h->dct_kernels.fdct8x16_diff_dc(dc, mb->p_src[c], mb->p_rec[c]);
    } else {
        ZARN_ALIGNED(32) coef t[4];
        h->dct_kernels.fdct8x8_diff_dc(t, mb->p_src[c], mb->p_rec[c]);
        /* The kernel's layout has the vertical frequency first. */
        dc[0] = t[0];
        dc[1] = t[2];
        dc[2] = t[1];
        dc[3] = t[3];
    }
    if (!quant_chroma_dc(h, dc, list, dc_qp, b_422, c))
        return 0;
    if (!trim_chroma_dc(h, dc, dc_dequant_scale(h, list, dc_qp), b_422))
        return 0;
    *mbe_nnz(h, 48 + c) = 1;
    store_dc(h, c, dc, b_422);
    add_dc_only(h, c, dc, list, dc_qp, b_422);
    return 1;
}

static void code_lossless_plane(zarn_encoder *h, int c, int blocks, int b_422)
{
    zarn_mb_context *mb = &h->mb;
    coef dc[8];
    int any_dc = 0;
    for (int i = 0; i < blocks; i++) {
        int entry = mbe_chroma_entry(c, i);
        int x = 4 * (i & 1), y = 4 * (i >> 1);
        int nz = h->zigzag_kernels.sub_scan_4x4_ac(h->dct.block4x4[entry], mb->p_src[c] + x + y * ZARN_SOURCE_MB_STRIDE,
                                                   mb->p_rec[c] + x + y * ZARN_RECON_STRIDE, &dc[i]);
        *mbe_nnz(h, entry) = (uint8_t)nz;
        mb->i_cbp_chroma |= nz;
        any_dc |= dc[i];
    }
    /* Bypass DC levels are the block residuals, in the matrix's raster order. */
    store_dc(h, c, dc, b_422);
    *mbe_nnz(h, 48 + c) = any_dc != 0;
}

void zarn_mb_code_chroma_residual(zarn_encoder *h, int b_inter, int qp)
{
    zarn_mb_context *mb = &h->mb;
    int b_422 = zarn_chroma_format(h) == ZARN_CHROMA_422;
    int blocks = b_422 ? 8 : 4;
    int dc_qp = qp + 3 * b_422;
    int list = b_inter ? 3 : 2;
    int decimate = b_inter && mb->b_dct_decimate;

    mb->i_cbp_chroma = 0;
    if (mb->b_noise_reduction)
        h->denoise_counts[2] += 4;
    for (int c = 1; c < 3; c++) {
        for (int i = 0; i < blocks; i++)
            *mbe_nnz(h, mbe_chroma_entry(c, i)) = 0;
        *mbe_nnz(h, 48 + c) = 0;
    }

    /* Early termination: a residual too small to leave any AC worth coding is
     * measured by its variance and only its DC is considered. */
    if (decimate && !mb->b_noise_reduction && !mb->b_lossless && qp >= (mb->b_trellis ? 12 : 18)) {
        int t = zarn_mb_chroma_skip_threshold(qp, b_422);
        int size = b_422 ? ZARN_PART_8x16 : ZARN_PART_8x8;
        int ssd[2];
        int score = h->pixel_kernels.diff_var[size](mb->p_src[1], ZARN_SOURCE_MB_STRIDE, mb->p_rec[1],
                                                    ZARN_RECON_STRIDE, &ssd[0]);
        if (score < 4 * t) {
            score += h->pixel_kernels.diff_var[size](mb->p_src[2], ZARN_SOURCE_MB_STRIDE, mb->p_rec[2],
                                                     ZARN_RECON_STRIDE, &ssd[1]);
            if (score < 4 * t) {
                int coded = 0;
                for (int c = 1; c < 3; c++)
                    if (ssd[c - 1] > t)
                        coded |= code_dc_only_plane(h, c, list, dc_qp, b_422);
                mb->i_cbp_chroma = coded;
                return;
            }
        }
    }

    for (int c = 1; c < 3; c++) {
        if (mb->b_lossless) {
            code_lossless_plane(h, c, blocks, b_422);
            continue;
        }

        pixel *src = mb->p_src[c];
        pixel *rec = mb->p_rec[c];
        ZARN_ALIGNED(32) coef d[8][16];
        ZARN_ALIGNED(32) coef dc[8];
        h->dct_kernels.fdct8x8_diff(&d[0], src, rec);
        if (b_422)
            h->dct_kernels.fdct8x8_diff(&d[4], src + 8 * ZARN_SOURCE_MB_STRIDE, rec + 8 * ZARN_RECON_STRIDE);
        if (mb->b_noise_reduction)
            for (int i = 0; i < blocks; i++)
                mbe_denoise(h, d[i], 2, 16);
        if (b_422) {
            h->dct_kernels.hadamard2x4_dc(dc, d);
        } else {
            mbe_chroma_dc_2x2(dc, d);
            for (int i = 0; i < 4; i++)
                d[i][0] = 0;
        }

        int score = decimate ? 0 : 7;
        int any_ac = 0;
        for (int half = 0; half < blocks / 4; half++) {
            int mask = 0;
            if (h->mb.b_trellis)
                for (int k = 0; k < 4; k++)
                    mask |= zarn_trellis_quant_4x4(h, d[4 * half + k], list, qp, ZARN_CAT_CHROMA_AC, list == 2, 1,
                                                   mbe_chroma_entry(c, 4 * half + k))
                            << k;
            else
                mask = h->quant_kernels.quantise_4x4x4(&d[4 * half], h->quant_tables.mf_4x4[list][qp],
                                                       h->quant_tables.bias_4x4[list][qp]);
            for (int k = 0; k < 4; k++) {
                if (!(mask & (1 << k)))
                    continue;
                int i = 4 * half + k;
                int entry = mbe_chroma_entry(c, i);
                coef *level = h->dct.block4x4[entry];
                h->zigzag_kernels.reorder_4x4(level, d[i]);
                *mbe_nnz(h, entry) = 1;
                any_ac = 1;
                if (score <= 6)
                    score += h->quant_kernels.decimation_score15(level);
            }
        }

        int dc_nz = quant_chroma_dc(h, dc, list, dc_qp, b_422, c);

        if ((decimate && score < 7) || !any_ac) {
            for (int i = 0; i < blocks; i++)
                *mbe_nnz(h, mbe_chroma_entry(c, i)) = 0;
            if (!dc_nz || !trim_chroma_dc(h, dc, dc_dequant_scale(h, list, dc_qp), b_422))
                continue;
            *mbe_nnz(h, 48 + c) = 1;
            store_dc(h, c, dc, b_422);
            add_dc_only(h, c, dc, list, dc_qp, b_422);
            continue;
        }

        mb->i_cbp_chroma = 1;
        /* The AC is dequantised once its blocks are known to fit with their
         * DC. */
        ZARN_ALIGNED(32) coef block_dc[8] = {0};
        if (dc_nz && mbe_levels_need_fit(h)) {
            if (b_422) {
                memcpy(block_dc, dc, sizeof(block_dc));
                h->quant_kernels.dequantise_ihadamard_2x4_dc_only(block_dc, mbe_dequant4(h, list), dc_qp);
            } else {
                dequant_2x2_dc(block_dc, dc, dc_dequant_scale(h, list, dc_qp));
            }
        }
        for (int i = 0; i < blocks; i++) {
            int entry = mbe_chroma_entry(c, i);
            if (!*mbe_nnz(h, entry))
                continue;
            if (mbe_levels_need_fit(h)) {
                *mbe_nnz(h, entry) = (uint8_t)zarn_levels_fit_4x4_ac(h, d[i], list, qp, block_dc[i]);
                h->zigzag_kernels.reorder_4x4(h->dct.block4x4[entry], d[i]);
            }
            h->quant_kernels.dequantise_4x4(d[i], mbe_dequant4(h, list), qp);
        }
        if (dc_nz) {
            *mbe_nnz(h, 48 + c) = 1;
            store_dc(h, c, dc, b_422);
            if (b_422) {
                h->quant_kernels.dequantise_ihadamard_2x4_dc(dc, d, mbe_dequant4(h, list), dc_qp);
            } else {
                coef out[4];
                dequant_2x2_dc(out, dc, dc_dequant_scale(h, list, dc_qp));
                for (int i = 0; i < 4; i++)
                    d[i][0] = out[i];
            }
        }
        h->dct_kernels.idct8x8_add(rec, &d[0]);
        if (b_422)
            h->dct_kernels.idct8x8_add(rec + 8 * ZARN_RECON_STRIDE, &d[4]);
    }

    int any_dc = *mbe_nnz(h, 49) | *mbe_nnz(h, 50);
    mb->i_cbp_chroma += any_dc | mb->i_cbp_chroma;
}
