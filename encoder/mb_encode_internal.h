/*
 * mb_encode_internal.h: helpers shared by the macroblock encoder's sources
 * (intra and inter encoding, chroma residual, lossless prediction, the skip
 * test and partition encodes) and by the two syntax writers.
 *
 * Coefficient store (zarn_encoder.dct), all in coding order:
 *   block4x4[16 p + i4]   luma 4x4 block i4 of plane p (4:4:4: p = 0..2);
 *                         with the 8x8 transform under CAVLC, the four
 *                         interleaved blocks of 8x8 block i8 at 16 p + 4 i8 ..;
 *   block4x4[16 c + k]    4:2:0 / 4:2:2 chroma AC of plane c (1 Cb, 2 Cr),
 *                         k = i + (i & 4) for block i in raster order of the
 *                         plane's 2-wide grid of 4x4 blocks;
 *   block8x8[4 p + i8]    8x8 block i8 of plane p;
 *   dc16x16[p]            intra 16x16 luma DC of plane p;
 *   dc_chroma[c - 1]      chroma DC of plane c (4 or 8 levels).
 * The nonzero flags of the same blocks are in mb.cache.nnz at
 * zarn_block_index8[block index]; the DC flags at zarn_block_index8[48 + p]
 * (48 luma / plane 0, 49 Cb / plane 1, 50 Cr / plane 2).
 */
#ifndef ZARN_MB_ENCODE_INTERNAL_H
#define ZARN_MB_ENCODE_INTERNAL_H

#include "common/context.h"
#include "encoder/mb_encode.h"

/* Planes coded like luma: three in 4:4:4, else one. */
static inline int mbe_luma_planes(const zarn_encoder *h)
{
    return zarn_chroma_format(h) == ZARN_CHROMA_444 ? 3 : 1;
}

/* Quantisation list of a plane: 0 intra luma, 1 inter luma, 2 intra chroma,
 * 3 inter chroma (the same index for the 4x4 and the 8x8 tables). */
static inline int mbe_list(int p, int inter)
{
    return (p ? 2 : 0) + inter;
}

static inline int mbe_plane_qp(const zarn_encoder *h, int p)
{
    return p ? h->mb.i_chroma_qp : h->mb.i_qp;
}

/* ctxBlockCat of the luma kinds per plane. */
static const uint8_t mbe_cat_dc[3] = {ZARN_CAT_LUMA_DC, ZARN_CAT_CB_DC, ZARN_CAT_CR_DC};
static const uint8_t mbe_cat_ac[3] = {ZARN_CAT_LUMA_AC, ZARN_CAT_CB_AC, ZARN_CAT_CR_AC};
static const uint8_t mbe_cat_4x4[3] = {ZARN_CAT_LUMA_4x4, ZARN_CAT_CB_4x4, ZARN_CAT_CR_4x4};
static const uint8_t mbe_cat_8x8[3] = {ZARN_CAT_LUMA_8x8, ZARN_CAT_CB_8x8, ZARN_CAT_CR_8x8};

/* Noise-reduction categories: 0 luma 4x4, 1 luma 8x8, 2 chroma 4x4, 3 chroma 8x8. */
static inline int mbe_nr_cat_4x4(int p)
{
    return p ? 2 : 0;
}

static inline int mbe_nr_cat_8x8(int p)
{
    return p ? 3 : 1;
}

/* Offsets of 4x4 block i4 (coding order) and 8x8 block i8 (raster) in the
 * source copy and the reconstruction block. */
static inline int mbe_x4(int i4)
{
    return 8 * ((i4 >> 2) & 1) + 4 * (i4 & 1);
}

static inline int mbe_y4(int i4)
{
    return 8 * (i4 >> 3) + 4 * ((i4 >> 1) & 1);
}

static inline pixel *mbe_src4(zarn_encoder *h, int p, int i4)
{
    return h->mb.p_src[p] + mbe_x4(i4) + mbe_y4(i4) * ZARN_SOURCE_MB_STRIDE;
}

static inline pixel *mbe_rec4(zarn_encoder *h, int p, int i4)
{
    return h->mb.p_rec[p] + mbe_x4(i4) + mbe_y4(i4) * ZARN_RECON_STRIDE;
}

static inline pixel *mbe_src8(zarn_encoder *h, int p, int i8)
{
    return h->mb.p_src[p] + 8 * (i8 & 1) + 8 * (i8 >> 1) * ZARN_SOURCE_MB_STRIDE;
}

static inline pixel *mbe_rec8(zarn_encoder *h, int p, int i8)
{
    return h->mb.p_rec[p] + 8 * (i8 & 1) + 8 * (i8 >> 1) * ZARN_RECON_STRIDE;
}

/* Chroma 4x4 block i of a 4:2:0 / 4:2:2 plane in raster order of its 2-wide
 * grid, and its entry in the coefficient store and the flag cache. */
static inline int mbe_chroma_entry(int c, int i)
{
    return 16 * c + i + (i & 4);
}

/* 4:2:0: the 2x2 transform of the DCs of the plane's four 4x4 blocks d[0..3]
 * (raster order), formed directly in coding order. */
static inline void mbe_chroma_dc_2x2(coef dc[4], const coef d[4][16])
{
    int a = d[0][0], b = d[1][0], e = d[2][0], f = d[3][0];
    dc[0] = (coef)(a + b + e + f);
    dc[1] = (coef)(a - b + e - f);
    dc[2] = (coef)(a + b - e - f);
    dc[3] = (coef)(a - b - e + f);
}

static inline uint8_t *mbe_nnz(zarn_encoder *h, int block)
{
    return &h->mb.cache.nnz[zarn_block_index8[block]];
}

/* Sets the four flags of 8x8 block i8 of plane p. */
static inline void mbe_set_nnz8(zarn_encoder *h, int p, int i8, int v)
{
    uint8_t *n = mbe_nnz(h, 16 * p + 4 * i8);
    n[0] = n[1] = n[8] = n[9] = (uint8_t)v;
}

/* Clears the sixteen luma flags of plane p. */
static inline void mbe_clear_nnz_plane(zarn_encoder *h, int p)
{
    for (int i8 = 0; i8 < 4; i8++)
        mbe_set_nnz8(h, p, i8, 0);
}

/* The active noise-reduction accumulation of one block. */
static inline void mbe_denoise(zarn_encoder *h, coef *d, int cat, int size)
{
    h->quant_kernels.denoise(d, h->denoise_sums[cat], h->denoise_offsets[cat], size);
}

/* Weight of each coefficient position (lossless.cpp): the inverse of its
 * share of the transform's energy, 256 for unity; symmetric, so they serve
 * the transposed coefficient layout as they are. Noise reduction and trellis
 * quantisation weigh with them. */
extern const uint16_t zarn_dct4_weight2[16];
extern const uint16_t zarn_dct8_weight2[64];

/* Trellis quantisation (trellis.cpp): the level choice of one block by
 * distortion + lambda x bits, in place of the deadzone quantiser when
 * mb.b_trellis is set. dct in storage order is replaced by the levels; the
 * result tells whether a level is nonzero. cat: the block's ctxBlockCat; idx:
 * the 4x4 (coding order) or 8x8 block, the plane for a DC block. */
int zarn_trellis_quant_4x4(zarn_encoder *h, coef dct[16], int list, int qp, int cat, int b_intra, int b_chroma,
                           int idx);
int zarn_trellis_quant_8x8(zarn_encoder *h, coef dct[64], int list, int qp, int cat, int b_intra, int b_chroma,
                           int idx);
int zarn_trellis_quant_luma_dc(zarn_encoder *h, coef dct[16], int list, int qp, int cat, int b_intra, int idx);
/* The 4 (4:2:0, coding order) or 8 (4:2:2, raster order) chroma DC levels of
 * plane idx at DC QP qp. */
int zarn_trellis_quant_chroma_dc(zarn_encoder *h, coef *dct, int qp, int b_intra, int idx);

/* Coded levels a decoder reconstructs within the range of its 16-bit
 * arithmetic (level_range.cpp): levels in storage order, quantised but not
 * dequantised; the _ac form for a block whose DC is coded apart, given
 * dequantised. Lowers levels only where the block would leave the range.
 * Result: the nonzero flag of the levels (the AC alone for the _ac form). */
int zarn_levels_fit_4x4(zarn_encoder *h, coef level[16], int list, int qp);
int zarn_levels_fit_4x4_ac(zarn_encoder *h, coef level[16], int list, int qp, int dc);
int zarn_levels_fit_8x8(zarn_encoder *h, coef level[64], int list, int qp);

/* Only custom matrices have steps coarse enough to leave that range. */
static inline int mbe_levels_need_fit(const zarn_encoder *h)
{
    return h->param.i_cqm == ZARN_CQM_CUSTOM;
}

/* Quantisation of one block as the common block steps say: denoise when noise
 * reduction is on, then trellis quantisation when mb.b_trellis is set, else
 * the deadzone quantiser, and the levels kept in range. Lists 2 and 3 are
 * chroma. Result: nonzero flag. A chroma AC block (ctx_cat
 * ZARN_CAT_CHROMA_AC, DC not known here) is quantised alone. */
static inline int mbe_quant_4x4(zarn_encoder *h, coef d[16], int list, int qp, int nr_cat, int ctx_cat,
                                int b_intra, int idx)
{
    if (h->mb.b_noise_reduction)
        mbe_denoise(h, d, nr_cat, 16);
    int nz;
    if (h->mb.b_trellis)
        nz = zarn_trellis_quant_4x4(h, d, list, qp, ctx_cat, b_intra, list >= 2, idx);
    else
        nz = h->quant_kernels.quantise_4x4(d, h->quant_tables.mf_4x4[list][qp], h->quant_tables.bias_4x4[list][qp]);
    if (nz && mbe_levels_need_fit(h) && ctx_cat != ZARN_CAT_CHROMA_AC)
        nz = zarn_levels_fit_4x4(h, d, list, qp);
    return nz;
}

static inline int mbe_quant_8x8(zarn_encoder *h, coef d[64], int list, int qp, int nr_cat, int ctx_cat,
                                int b_intra, int idx)
{
    if (h->mb.b_noise_reduction)
        mbe_denoise(h, d, nr_cat, 64);
    int nz;
    if (h->mb.b_trellis)
        nz = zarn_trellis_quant_8x8(h, d, list, qp, ctx_cat, b_intra, list >= 2, idx);
    else
        nz = h->quant_kernels.quantise_8x8(d, h->quant_tables.mf_8x8[list][qp], h->quant_tables.bias_8x8[list][qp]);
    if (nz && mbe_levels_need_fit(h))
        nz = zarn_levels_fit_8x8(h, d, list, qp);
    return nz;
}

/* Four 4x4 blocks of a quadrant at once: denoise first when noise reduction
 * is on; with trellis block by block (blocks idx0 .. idx0 + 3). Result: mask
 * of nonzero blocks. */
static inline int mbe_quant_4x4x4(zarn_encoder *h, coef d[4][16], int list, int qp, int nr_cat, int ctx_cat = 0,
                                  int b_intra = 0, int idx0 = 0)
{
    if (h->mb.b_noise_reduction)
        for (int k = 0; k < 4; k++)
            mbe_denoise(h, d[k], nr_cat, 16);
    int mask = 0;
    if (h->mb.b_trellis) {
        for (int k = 0; k < 4; k++)
            mask |= zarn_trellis_quant_4x4(h, d[k], list, qp, ctx_cat, b_intra, list >= 2, idx0 + k) << k;
    } else {
        mask = h->quant_kernels.quantise_4x4x4(d, h->quant_tables.mf_4x4[list][qp], h->quant_tables.bias_4x4[list][qp]);
    }
    if (mask && mbe_levels_need_fit(h))
        for (int k = 0; k < 4; k++)
            if (mask >> k & 1 && !zarn_levels_fit_4x4(h, d[k], list, qp))
                mask &= ~(1 << k);
    return mask;
}

/* A DC block takes the first entry of its list, multiplier halved and bias
 * doubled. */
static inline int mbe_dc_mf(zarn_encoder *h, int list, int qp)
{
    return h->quant_tables.mf_4x4[list][qp][0] >> 1;
}

static inline int mbe_dc_bias(zarn_encoder *h, int list, int qp)
{
    return h->quant_tables.bias_4x4[list][qp][0] << 1;
}

static inline const int32_t (*mbe_dequant4(zarn_encoder *h, int list))[16]
{
    return (const int32_t (*)[16])h->quant_tables.dequant_4x4[list];
}

static inline const int32_t (*mbe_dequant8(zarn_encoder *h, int list))[64]
{
    return (const int32_t (*)[64])h->quant_tables.dequant_8x8[list];
}

/* Predicted intra 4x4 / 8x8 mode of the block at cache position idx: the
 * smaller of the left and top modes (the DC variants counting as DC), DC when a
 * neighbour is unavailable. */
static inline int zarn_mb_predicted_intra_mode(const zarn_encoder *h, int idx)
{
    int a = h->mb.cache.intra_modes[idx - 1];
    int b = h->mb.cache.intra_modes[idx - 8];
    if (a > ZARN_INTRA_4x4_HU)
        a = ZARN_INTRA_4x4_DC;
    if (b > ZARN_INTRA_4x4_HU)
        b = ZARN_INTRA_4x4_DC;
    int m = ZARN_MIN(a, b);
    return m < 0 ? ZARN_INTRA_4x4_DC : m;
}

/* The intra 4x4 and 8x8 macroblock encodes (mb_encode_intra.cpp). */
void zarn_mb_encode_i4x4(zarn_encoder *h);
void zarn_mb_encode_i8x8(zarn_encoder *h);

/* CABAC residual context tables (cabac_writer.cpp), shared with trellis
 * quantisation: per category the coded_block_flag-free bases of the
 * significance and last flags ([field]) and of the level contexts; the 8x8
 * position maps of the significance ([field]) and last flags; and the level
 * context steps by node (levels coded so far: the first-bin context, the
 * further-bin context ([4:2:2 chroma DC]) and the next node after a level of 1
 * and after a level above 1). */
extern const uint16_t zarn_cabac_significant_base[2][14];
extern const uint16_t zarn_cabac_last_base[2][14];
extern const uint16_t zarn_cabac_level_base[14];
extern const uint8_t zarn_cabac_significant_8x8[2][63];
extern const uint8_t zarn_cabac_last_8x8[63];
extern const uint8_t zarn_cabac_level_first_ctx[8];
extern const uint8_t zarn_cabac_level_more_ctx[2][8];
extern const uint8_t zarn_cabac_level_next_eq1[8];
extern const uint8_t zarn_cabac_level_next_gt1[8];

/* CAVLC sizes of one residual block for the trellis search (cavlc_writer.cpp):
 * the coeff_token class (nC) of the 4x4 block at cache position idx, and the
 * bits of a block of count levels in coding order (at least one nonzero) under
 * that class, added to h->out.writer.i_size_only_bits; returns the number of
 * nonzero levels. */
int zarn_cavlc_token_class(const zarn_encoder *h, int idx);
int zarn_cavlc_size_residual(zarn_encoder *h, const coef *l, int count, int table);

/* Inter prediction of the skipped P macroblock: the list-0 vector (clipped)
 * and reference 0 with its explicit weights. mb_encode_inter.cpp. */
void zarn_mb_predict_pskip(zarn_encoder *h, const int16_t mv[2]);

/* Encodes plane p of an inter macroblock after its prediction is in place
 * (lossless, 8x8 or 4x4 transform); score carries the decimation score
 * between the planes of 4:4:4. mb_encode_inter.cpp. */
void zarn_mb_encode_inter_plane(zarn_encoder *h, int p, int qp, int *score);

/* Syntax both entropy writers share (mb_syntax.cpp): H.264 mb_type of the
 * current B macroblock (not intra) and sub_mb_type of a B sub-partition code;
 * whether transform_size_8x8_flag is coded after the CBP of an inter
 * macroblock; the raw samples of an I_PCM macroblock at the build's bit depth. */
int zarn_mb_b_mb_type(const zarn_encoder *h);
int zarn_mb_b_sub_mb_type(int code);
int zarn_mb_inter_transform_flag_allowed(const zarn_encoder *h);
void zarn_mb_pcm_put_samples(zarn_encoder *h, zarn_bit_writer *w);

#endif
