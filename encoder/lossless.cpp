/*
 * lossless.cpp: intra prediction for transform-bypass (lossless) macroblocks,
 * and the per-frame update of the noise-reduction offsets.
 *
 * With transform bypass a decoder adds vertical (horizontal) intra residuals
 * down each column (along each row) of the block. The encoder obtains those
 * differences by predicting every row (column) from the source row (column)
 * before it; the first row (column) is predicted as usual. Lossless
 * reconstruction equals the source, so the source rows are the reconstructed
 * ones.
 */
#include "encoder/mb_encode_internal.h"

static void predict_vertical_from_source(pixel *recon, const pixel *src, intptr_t stride, int w, int h, int first)
{
    for (int y = first; y < h; y++)
        memcpy(recon + y * ZARN_RECON_STRIDE, src + (y - 1) * stride, (size_t)w * sizeof(pixel));
}

static void predict_horizontal_from_source(pixel *recon, const pixel *src, intptr_t stride, int w, int h,
                                           int first)
{
    for (int y = 0; y < h; y++)
        for (int x = first; x < w; x++)
            recon[y * ZARN_RECON_STRIDE + x] = src[y * stride + x - 1];
}

void zarn_lossless_intra_4x4(zarn_encoder *h, pixel *recon, int p, int block, int mode)
{
    zarn_mb_context *mb = &h->mb;
    intptr_t stride = mb->i_stride[p];
    const pixel *src = mb->p_src_plane[p] + mbe_x4(block) + mbe_y4(block) * stride;
    if (mode == ZARN_INTRA_4x4_V)
        predict_vertical_from_source(recon, src, stride, 4, 4, 0);
    else if (mode == ZARN_INTRA_4x4_H)
        predict_horizontal_from_source(recon, src, stride, 4, 4, 0);
    else
        h->intra_kernels.intra_4x4[mode](recon);
}

/* The 8x8 predictors read the filtered edge, and so does a decoder for the
 * first row (column) of a bypass block: only the rows (columns) after it come
 * from the source. */
void zarn_lossless_intra_8x8(zarn_encoder *h, pixel *recon, int p, int block, int mode, const pixel edge[36])
{
    zarn_mb_context *mb = &h->mb;
    intptr_t stride = mb->i_stride[p];
    const pixel *src = mb->p_src_plane[p] + 8 * (block & 1) + 8 * (block >> 1) * stride;
    h->intra_kernels.intra_8x8[mode](recon, edge);
    if (mode == ZARN_INTRA_4x4_V)
        predict_vertical_from_source(recon, src, stride, 8, 8, 1);
    else if (mode == ZARN_INTRA_4x4_H)
        predict_horizontal_from_source(recon, src, stride, 8, 8, 1);
}

void zarn_lossless_intra_16x16(zarn_encoder *h, int p, int mode)
{
    zarn_mb_context *mb = &h->mb;
    intptr_t stride = mb->i_stride[p];
    pixel *src = mb->p_src_plane[p];
    pixel *recon = mb->p_rec[p];
    if (mode == ZARN_INTRA_16x16_V)
        predict_vertical_from_source(recon, src, stride, 16, 16, 0);
    else if (mode == ZARN_INTRA_16x16_H)
        h->mc_kernels.copy_16x16_any_align(recon, ZARN_RECON_STRIDE, src - 1, stride, 16);
    else
        h->intra_kernels.intra_16x16[mode](recon);
}

void zarn_lossless_intra_chroma(zarn_encoder *h, int mode)
{
    zarn_mb_context *mb = &h->mb;
    int height = 16 >> mb->i_chroma_shift_y;
    for (int c = 1; c < 3; c++) {
        pixel *recon = mb->p_rec[c];
        const pixel *src = mb->p_src[c];
        if (mode == ZARN_INTRA_CHROMA_V) {
            /* Row 0 from the reconstructed row above, the rest from the source
             * copy. */
            memcpy(recon, recon - ZARN_RECON_STRIDE, 8 * sizeof(pixel));
            predict_vertical_from_source(recon, src, ZARN_SOURCE_MB_STRIDE, 8, height, 1);
        } else if (mode == ZARN_INTRA_CHROMA_H) {
            for (int y = 0; y < height; y++)
                recon[y * ZARN_RECON_STRIDE] = recon[y * ZARN_RECON_STRIDE - 1];
            predict_horizontal_from_source(recon, src, ZARN_SOURCE_MB_STRIDE, 8, height, 1);
        } else {
            h->intra_kernels.intra_chroma[mode](recon);
        }
    }
}

/* ---- Noise reduction ------------------------------------------------------------ */

/* Weight of each coefficient position: the inverse of its share of the
 * transform's energy, 256 for unity. Both tables are symmetric, so they serve
 * the transposed coefficient layout as they are. */
const uint16_t zarn_dct4_weight2[16] = {
    800, 320, 800, 320, 320, 128, 320, 128, 800, 320, 800, 320, 320, 128, 320, 128,
};

#define W8_ROW0 256, 227, 410, 227, 256, 227, 410, 227
#define W8_ROW1 227, 201, 363, 201, 227, 201, 363, 201
#define W8_ROW2 410, 363, 656, 363, 410, 363, 656, 363
const uint16_t zarn_dct8_weight2[64] = {
    W8_ROW0, W8_ROW1, W8_ROW2, W8_ROW1, W8_ROW0, W8_ROW1, W8_ROW2, W8_ROW1,
};
#undef W8_ROW0
#undef W8_ROW1
#undef W8_ROW2

void zarn_denoise_update(zarn_encoder *h)
{
    h->denoise_offsets = h->denoise_offsets_storage;
    h->denoise_sums = h->denoise_sums_storage[0];
    h->denoise_counts = h->denoise_counts_storage[0];

    uint64_t strength = (uint64_t)ZARN_MAX(h->param.analyse.i_nr, 0);
    int categories = zarn_chroma_format(h) == ZARN_CHROMA_444 ? 4 : 3;
    for (int c = 0; c < categories; c++) {
        int b_8x8 = c & 1;
        int size = b_8x8 ? 64 : 16;
        const uint16_t *weight = b_8x8 ? zarn_dct8_weight2 : zarn_dct4_weight2;
        uint32_t *sum = h->denoise_sums[c];
        /* Halving keeps the statistics a decaying average and the sums far
         * from overflow. */
        if (h->denoise_counts[c] > (b_8x8 ? 1u << 16 : 1u << 18)) {
            for (int i = 0; i < size; i++)
                sum[i] >>= 1;
            h->denoise_counts[c] >>= 1;
        }
        uint64_t count = h->denoise_counts[c];
        for (int i = 0; i < size; i++) {
            uint64_t num = strength * count + sum[i] / 2;
            uint64_t den = (uint64_t)sum[i] * weight[i] / 256 + 1;
            uint64_t offset = num / den;
            /* A 16-bit offset: saturate rather than wrap. */
            h->denoise_offsets[c][i] = (ucoef)ZARN_MIN(offset, (uint64_t)65535);
        }
        h->denoise_offsets[c][0] = 0;
    }
}
