/*
 * mb_encode_inter.cpp: the residual of inter macroblocks, the P-skip
 * prediction, the skip test of the mode decision and the partition encodes the
 * rate-distortion costs use.
 */
#include "encoder/mb_encode_internal.h"

/* ---- P-skip prediction ------------------------------------------------------------ */

static void pskip_vector(zarn_encoder *h, const int16_t mv[2], int *mvx, int *mvy)
{
    // Clipping yields a separate pair for the motion compensation; the cached vector keeps its
    // value, so later comparisons with pskip_mv see it unclipped.
    zarn_mb_context *mb = &h->mb;
    *mvx = zarn_clip3(mv[0], mb->mv_min[0], mb->mv_max[0]);
    *mvy = zarn_clip3(mv[1], mb->mv_min[1], mb->mv_max[1]);
}

static void predict_pskip_luma(zarn_encoder *h, int mvx, int mvy)
{
    zarn_mb_context *mb = &h->mb;
    // Each luma-like plane owns four consecutive pointers, so plane p starts at 4 * p. Outside
    // 4:4:4 entry 4 is the chroma plane that predict_pskip_chroma reads.
    pixel **planes = mb->p_ref[0][0];
    int n = mbe_luma_planes(h);
    for (int p = 0; p < n; p++)
        h->mc_kernels.luma_predict(mb->p_rec[p], ZARN_RECON_STRIDE, planes + 4 * p, mb->i_stride[p], mvx, mvy, 16,
                                   16, &h->sh.weight[0][p]);
}

static void predict_pskip_chroma(zarn_encoder *h, int mvx, int mvy)
{
    zarn_mb_context *mb = &h->mb;
    pixel *chroma = mb->p_ref[0][0][4];
    int height = 16 >> mb->i_chroma_shift_y;
    // The vertical chroma vector counts eighths of a chroma sample. An mvy of 3 stays 3 in 4:2:0,
    // where chroma has half the rows, and becomes 6 in 4:2:2, where it has all of them.
    int cmvy = (2 * mvy) >> mb->i_chroma_shift_y;
    // A zero vector needs no interpolation, only splitting the jointly stored chroma into its two
    // planes.
    if (mvx == 0 && cmvy == 0)
        h->mc_kernels.chroma_load_split_recon(mb->p_rec[1], chroma, mb->i_stride[1], height);
    else
        h->mc_kernels.chroma_predict(mb->p_rec[1], mb->p_rec[2], ZARN_RECON_STRIDE, chroma, mb->i_stride[1], mvx,
                                     cmvy, 8, height);
    // Luma hands its weights to the predictor, but chroma is weighted afterwards, in place, on
    // both paths above. A null weight_fn leaves the plane unweighted; the table is indexed by
    // width / 4, here 2.
    for (int c = 1; c < 3; c++) {
        const zarn_weight *w = &h->sh.weight[0][c];
        if (w->weight_fn)
            w->weight_fn[8 >> 2](mb->p_rec[c], ZARN_RECON_STRIDE, mb->p_rec[c], ZARN_RECON_STRIDE, w, height);
    }
}

void zarn_mb_predict_pskip(zarn_encoder *h, const int16_t mv[2])
{
    int mvx, mvy;
    pskip_vector(h, mv, &mvx, &mvy);
    predict_pskip_luma(h, mvx, mvy);
    // In 4:4:4 the luma step has already predicted all three planes.
    if (zarn_chroma_format(h) != ZARN_CHROMA_444)
        predict_pskip_chroma(h, mvx, mvy);
}

/* ---- Inter residual ---------------------------------------------------------------- */

static void encode_plane_lossless(zarn_encoder *h, int p)
{
    zarn_mb_context *mb = &h->mb;
    // Levels are the plain differences between source and prediction, so nothing is quantised or
    // decimated and the caller's score stays untouched. The result of the scan kernel is shifted
    // straight into the pattern, which requires it to be 0 or 1.
    if (mb->b_transform_8x8) {
        for (int i8 = 0; i8 < 4; i8++) {
            int nz = h->zigzag_kernels.sub_scan_8x8(h->dct.block8x8[4 * p + i8], mbe_src8(h, p, i8),
                                                    mbe_rec8(h, p, i8));
            mbe_set_nnz8(h, p, i8, nz);
            mb->i_cbp_luma |= nz << i8;
        }
        return;
    }
    for (int i4 = 0; i4 < 16; i4++) {
        int nz = h->zigzag_kernels.sub_scan_4x4(h->dct.block4x4[16 * p + i4], mbe_src4(h, p, i4), mbe_rec4(h, p, i4));
        *mbe_nnz(h, 16 * p + i4) = (uint8_t)nz;
        // Four consecutive blocks in coding order form a quadrant: block 13 sets bit 13 >> 2 = 3.
        mb->i_cbp_luma |= nz << (i4 >> 2);
    }
}

static void encode_plane_8x8(zarn_encoder *h, int p, int qp, int *score)
{
    zarn_mb_context *mb = &h->mb;
    int list = mbe_list(p, 1);
    // Trellis under CABAC has already weighed each level against its bits, so its choice stands.
    // Under CAVLC decimation still runs after it.
    int decimate = mb->b_dct_decimate && !(mb->b_trellis && h->param.b_cabac);
    ZARN_ALIGNED(32) coef d[4][64];
    h->dct_kernels.fdct8_diff_16x16(d, mb->p_src[p], mb->p_rec[p]);
    // The quantiser helper feeds the noise-reduction sums but not this count, so the four blocks
    // are added here for the whole plane.
    if (mb->b_noise_reduction)
        h->denoise_counts[mbe_nr_cat_8x8(p)] += 4;

    // Nothing is reconstructed in this pass, because the plane may still be dropped as a whole
    // once all quadrants are scored. A quadrant below 4 is dropped but still adds to the total:
    // scores 3, 3, 0, 0 reach 6 and pass the plane test, yet leave kept at 0.
    int kept = 0;
    for (int i8 = 0; i8 < 4; i8++) {
        if (!mbe_quant_8x8(h, d[i8], list, qp, mbe_nr_cat_8x8(p), mbe_cat_8x8[p], 0, i8))
            continue;
        coef *level = h->dct.block8x8[4 * p + i8];
        h->zigzag_kernels.reorder_8x8(level, d[i8]);
        if (!decimate) {
            kept |= 1 << i8;
            continue;
        }
        int s = h->quant_kernels.decimation_score64(level);
        *score += s;
        if (s >= 4)
            kept |= 1 << i8;
    }
    // Clearing comes before the early return, so a dropped plane leaves no flags of earlier
    // encodes; the loop below sets those of the kept quadrants again.
    mbe_clear_nnz_plane(h, p);
    if (decimate && *score < 6)
        return;
    for (int i8 = 0; i8 < 4; i8++) {
        if (!(kept & (1 << i8)))
            continue;
        // The levels were copied to the coefficient store above, so d can be dequantised in place.
        // Dropped quadrants are passed over and keep the bare prediction as their reconstruction.
        h->quant_kernels.dequantise_8x8(d[i8], mbe_dequant8(h, list), qp);
        h->dct_kernels.idct8_add(mbe_rec8(h, p, i8), d[i8]);
        mbe_set_nnz8(h, p, i8, 1);
        mb->i_cbp_luma |= 1 << i8;
    }
}

static void encode_plane_4x4(zarn_encoder *h, int p, int qp, int *score)
{
    zarn_mb_context *mb = &h->mb;
    int list = mbe_list(p, 1);
    int decimate = mb->b_dct_decimate;
    ZARN_ALIGNED(32) coef d[16][16];
    h->dct_kernels.fdct16x16_diff(d, mb->p_src[p], mb->p_rec[p]);
    if (mb->b_noise_reduction)
        h->denoise_counts[mbe_nr_cat_4x4(p)] += 16;

    int kept = 0;
    mbe_clear_nnz_plane(h, p);
    for (int i8 = 0; i8 < 4; i8++) {
        // Without decimation s starts at 6, which meets both the quadrant limit of 4 and the plane
        // limit of 6 and turns scoring off. An empty quadrant leaves the loop before s is added,
        // so a plane without levels still ends with nothing coded.
        int s = decimate ? 0 : 6;
        int mask = mbe_quant_4x4x4(h, &d[4 * i8], list, qp, mbe_nr_cat_4x4(p), mbe_cat_4x4[p], 0, 4 * i8);
        if (!mask)
            continue;
        for (int k = 0; k < 4; k++) {
            if (!(mask & (1 << k)))
                continue;
            int i4 = 4 * i8 + k;
            coef *level = h->dct.block4x4[16 * p + i4];
            // The scan must copy the levels out first, since the next step overwrites d with
            // dequantised values.
            h->zigzag_kernels.reorder_4x4(level, d[i4]);
            h->quant_kernels.dequantise_4x4(d[i4], mbe_dequant4(h, list), qp);
            *mbe_nnz(h, 16 * p + i4) = 1;
            // From 6 on both limits are met, so further blocks need no scoring.
            if (s < 6)
                s += h->quant_kernels.decimation_score16(level);
        }
        *score += s;
        // The flags set block by block above are taken back; the levels stay in the store but no
        // flag points at them.
        if (s < 4)
            mbe_set_nnz8(h, p, i8, 0);
        else
            kept |= 1 << i8;
    }
    // The sum includes earlier planes of 4:4:4. A lone quadrant scoring 5 passes its own limit of
    // 4 but is dropped here with the whole plane.
    if (*score < 6) {
        mbe_clear_nnz_plane(h, p);
        return;
    }
    for (int i8 = 0; i8 < 4; i8++)
        if (kept & (1 << i8)) {
            // The kernel adds all four blocks of the quadrant. Those the quantiser left empty hold
            // only zeros and so add nothing, although they were never dequantised.
            h->dct_kernels.idct8x8_add(mbe_rec8(h, p, i8), &d[4 * i8]);
            mb->i_cbp_luma |= 1 << i8;
        }
}

// Lossless is tested first because it handles both transform sizes itself and has no use for qp or
// score.
void zarn_mb_encode_inter_plane(zarn_encoder *h, int p, int qp, int *score)
{
    if (h->mb.b_lossless)
        encode_plane_lossless(h, p);
    else if (h->mb.b_transform_8x8)
        encode_plane_8x8(h, p, qp, score);
    else
        encode_plane_4x4(h, p, qp, score);
}

/* ---- Skip test ------------------------------------------------------------------ */

/* The luma planes predicted with the skip vector (or the caller's
 * prediction): 1 while no plane would keep a residual. */
static int luma_would_skip(zarn_encoder *h)
{
    int planes = mbe_luma_planes(h);
    for (int p = 0; p < planes; p++) {
        int qp = mbe_plane_qp(h, p);
        int list = mbe_list(p, 1);
        // Each plane starts from 0 here, unlike the running score of the encode. The limit is also
        // stricter within a plane: quadrants scoring 3 and 3 fail with 6, though the encode would
        // drop both for being under 4.
        int score = 0;
        for (int i8 = 0; i8 < 4; i8++) {
            ZARN_ALIGNED(32) coef d[4][16];
            // Levels go to a local array, so the coefficient store and the nonzero flags keep what
            // they held before the test.
            ZARN_ALIGNED(32) coef level[16];
            h->dct_kernels.fdct8x8_diff(d, mbe_src8(h, p, i8), mbe_rec8(h, p, i8));
            int mask = mbe_quant_4x4x4(h, d, list, qp, mbe_nr_cat_4x4(p));
            for (int k = 0; k < 4; k++) {
                if (!(mask & (1 << k)))
                    continue;
                h->zigzag_kernels.reorder_4x4(level, d[k]);
                score += h->quant_kernels.decimation_score16(level);
                if (score > 5)
                    return 0;
            }
        }
    }
    return 1;
}

static int chroma_would_skip(zarn_encoder *h)
{
    zarn_mb_context *mb = &h->mb;
    int b_422 = zarn_chroma_format(h) == ZARN_CHROMA_422;
    int qp = mb->i_chroma_qp;
    // H.264 quantises the chroma DC of 4:2:2 at a QP 3 higher than the AC; for 4:2:0 the term is
    // 0.
    int dc_qp = qp + 3 * b_422;
    int list = 3;
    int t = zarn_mb_chroma_skip_threshold(qp, b_422);
    int size = b_422 ? ZARN_PART_8x16 : ZARN_PART_8x8;
    // A 4:2:2 plane is 8x16 and is transformed as two stacked 8x8 halves, a 4:2:0 plane as one.
    int halves = 1 + b_422;
    int mf = mbe_dc_mf(h, list, dc_qp), bias = mbe_dc_bias(h, list, dc_qp);

    for (int c = 1; c < 3; c++) {
        pixel *src = mb->p_src[c];
        pixel *rec = mb->p_rec[c];
        int ssd = h->pixel_kernels.ssd[size](src, ZARN_SOURCE_MB_STRIDE, rec, ZARN_RECON_STRIDE);
        // The error selects how much is tested. With t = 50, an SSD of 49 passes at once, 50 to
        // 199 must only show that no DC level survives, and 200 or more has its AC examined as
        // well.
        if (ssd < t)
            continue;

        ZARN_ALIGNED(32) coef d[8][16];
        ZARN_ALIGNED(32) coef dc[8];
        int transformed = 0;
        // Denoising works on whole blocks, so the full transform is needed before the DCs can be
        // taken. Otherwise a kernel that yields the DCs alone saves that work until the AC is
        // really wanted.
        if (mb->b_noise_reduction) {
            for (int k = 0; k < halves; k++)
                h->dct_kernels.fdct8x8_diff(&d[4 * k], src + 8 * k * ZARN_SOURCE_MB_STRIDE,
                                            rec + 8 * k * ZARN_RECON_STRIDE);
            for (int i = 0; i < 4 * halves; i++)
                mbe_denoise(h, d[i], 2, 16);
            /* Only whether a level survives matters: any order of the DCs
             * serves. */
            if (b_422) {
                h->dct_kernels.hadamard2x4_dc(dc, d);
            } else {
                mbe_chroma_dc_2x2(dc, d);
            }
            transformed = 1;
        } else if (b_422) {
            h->dct_kernels.fdct8x16_diff_dc(dc, src, rec);
        } else {
            h->dct_kernels.fdct8x8_diff_dc(dc, src, rec);
        }
        // The kernel takes four DCs at a time; 4:2:2 has eight and needs the second call.
        int nz = h->quant_kernels.quantise_2x2_dc(dc, mf, bias);
        if (b_422)
            nz |= h->quant_kernels.quantise_2x2_dc(dc + 4, mf, bias);
        if (nz)
            return 0;
        if (ssd < 4 * t)
            continue;

        // Transforming again after the noise-reduction branch would discard the denoised
        // coefficients.
        if (!transformed)
            for (int k = 0; k < halves; k++)
                h->dct_kernels.fdct8x8_diff(&d[4 * k], src + 8 * k * ZARN_SOURCE_MB_STRIDE,
                                            rec + 8 * k * ZARN_RECON_STRIDE);
        int score = 0;
        for (int k = 0; k < halves; k++) {
            // The DCs have already passed their own test; left in place they would set mask bits
            // for blocks without AC levels.
            for (int i = 0; i < 4; i++)
                d[4 * k + i][0] = 0;
            int mask = h->quant_kernels.quantise_4x4x4(&d[4 * k], h->quant_tables.mf_4x4[list][qp],
                                                       h->quant_tables.bias_4x4[list][qp]);
            for (int i = 0; i < 4; i++) {
                if (!(mask & (1 << i)))
                    continue;
                ZARN_ALIGNED(32) coef level[16];
                h->zigzag_kernels.reorder_4x4(level, d[4 * k + i]);
                score += h->quant_kernels.decimation_score15(level);
                // The sum covers both halves of a 4:2:2 plane and restarts for the next plane: 6
                // still skips, 7 does not.
                if (score > 6)
                    return 0;
            }
        }
    }
    return 1;
}

/* Lossless coding skips only a prediction equal to the source. */
static int prediction_is_exact(zarn_encoder *h, int p, int width, int height)
{
    zarn_mb_context *mb = &h->mb;
    // Rows are compared separately because the two blocks have different strides and the pixels
    // between rows do not belong to the macroblock.
    for (int y = 0; y < height; y++)
        if (memcmp(mb->p_src[p] + y * ZARN_SOURCE_MB_STRIDE, mb->p_rec[p] + y * ZARN_RECON_STRIDE,
                   (size_t)width * sizeof(pixel)))
            return 0;
    return 1;
}

static int lossless_would_skip(zarn_encoder *h, int chroma)
{
    zarn_mb_context *mb = &h->mb;
    if (!chroma) {
        for (int p = 0; p < mbe_luma_planes(h); p++)
            if (!prediction_is_exact(h, p, 16, 16))
                return 0;
        return 1;
    }
    // Reached only for 4:2:0 and 4:2:2, whose chroma is 8 wide with 8 or 16 rows; the planes of
    // 4:4:4 are covered by the luma branch.
    int height = 16 >> mb->i_chroma_shift_y;
    return prediction_is_exact(h, 1, 8, height) && prediction_is_exact(h, 2, 8, height);
}

int zarn_mb_skip_check(zarn_encoder *h, int b_bidir)
{
    zarn_mb_context *mb = &h->mb;
    int mvx = 0, mvy = 0;
    // For a P skip, chroma is predicted only after luma has passed, which saves that work on a
    // rejection. A failed test has still overwritten the luma reconstruction with the skip
    // prediction.
    if (!b_bidir) {
        pskip_vector(h, mb->cache.pskip_mv, &mvx, &mvy);
        predict_pskip_luma(h, mvx, mvy);
    }
    if (!(mb->b_lossless ? lossless_would_skip(h, 0) : luma_would_skip(h)))
        return 0;
    if (zarn_chroma_format(h) != ZARN_CHROMA_444) {
        if (!b_bidir)
            predict_pskip_chroma(h, mvx, mvy);
        if (!(mb->b_lossless ? lossless_would_skip(h, 1) : chroma_would_skip(h)))
            return 0;
    }
    // Set only once every plane holds its prediction. The encodes then take p_rec as it is, so the
    // flag must not stay set when the motion or the contents of p_rec change.
    mb->b_skip_mc = 1;
    return 1;
}

/* ---- Partition encodes --------------------------------------------------------------- */

void zarn_mb_encode_8x8(zarn_encoder *h, int i8)
{
    zarn_mb_context *mb = &h->mb;
    int format = zarn_chroma_format(h);
    int planes = mbe_luma_planes(h);
    int decimate = mb->b_dct_decimate && !mb->b_trellis;

    // Only this quadrant's luma bit is cleared, so the results of the other three survive a series
    // of calls.
    mb->i_cbp_chroma = 0;
    mb->i_cbp_luma &= ~(1 << i8);
    if (!mb->b_skip_mc)
        zarn_mb_predict_inter_8x8(h, i8);

    for (int p = 0; p < planes; p++) {
        pixel *src = mbe_src8(h, p, i8);
        pixel *rec = mbe_rec8(h, p, i8);
        int qp = mbe_plane_qp(h, p);
        int list = mbe_list(p, 1);
        if (mb->b_lossless) {
            int nz;
            if (mb->b_transform_8x8) {
                nz = h->zigzag_kernels.sub_scan_8x8(h->dct.block8x8[4 * p + i8], src, rec);
                mbe_set_nnz8(h, p, i8, nz);
            } else {
                nz = 0;
                for (int k = 0; k < 4; k++) {
                    int i4 = 4 * i8 + k;
                    int b = h->zigzag_kernels.sub_scan_4x4(h->dct.block4x4[16 * p + i4], mbe_src4(h, p, i4),
                                                           mbe_rec4(h, p, i4));
                    *mbe_nnz(h, 16 * p + i4) = (uint8_t)b;
                    nz |= b;
                }
            }
            mb->i_cbp_luma |= nz << i8;
        } else if (mb->b_transform_8x8) {
            ZARN_ALIGNED(32) coef d[64];
            h->dct_kernels.fdct8_diff(d, src, rec);
            int keep = 0;
            if (mbe_quant_8x8(h, d, list, qp, mbe_nr_cat_8x8(p), mbe_cat_8x8[p], 0, i8)) {
                coef *level = h->dct.block8x8[4 * p + i8];
                h->zigzag_kernels.reorder_8x8(level, d);
                // Only the quadrant limit of 4 applies; the plane limit of 6 would need the scores
                // of the other quadrants.
                keep = !decimate || h->quant_kernels.decimation_score64(level) >= 4;
            }
            if (keep) {
                h->quant_kernels.dequantise_8x8(d, mbe_dequant8(h, list), qp);
                h->dct_kernels.idct8_add(rec, d);
                mb->i_cbp_luma |= 1 << i8;
            }
            mbe_set_nnz8(h, p, i8, keep);
        } else {
            ZARN_ALIGNED(32) coef d[4][16];
            h->dct_kernels.fdct8x8_diff(d, src, rec);
            mbe_set_nnz8(h, p, i8, 0);
            // Starting at 4 switches decimation off, as the quadrant limit is the only one tested
            // here.
            int score = mb->b_dct_decimate ? 0 : 4;
            int any = 0;
            for (int k = 0; k < 4; k++) {
                int i4 = 4 * i8 + k;
                if (!mbe_quant_4x4(h, d[k], list, qp, mbe_nr_cat_4x4(p), mbe_cat_4x4[p], 0, i4))
                    continue;
                coef *level = h->dct.block4x4[16 * p + i4];
                h->zigzag_kernels.reorder_4x4(level, d[k]);
                h->quant_kernels.dequantise_4x4(d[k], mbe_dequant4(h, list), qp);
                *mbe_nnz(h, 16 * p + i4) = 1;
                any = 1;
                if (score < 4)
                    score += h->quant_kernels.decimation_score16(level);
            }
            // With decimation off the score is 4 even for an empty quadrant, so any has to tell
            // whether there is something to code.
            if (any) {
                if (score < 4) {
                    mbe_set_nnz8(h, p, i8, 0);
                } else {
                    h->dct_kernels.idct8x8_add(rec, d);
                    mb->i_cbp_luma |= 1 << i8;
                }
            }
        }
    }

    if (format == ZARN_CHROMA_444)
        return;
    int qp = mb->i_chroma_qp;
    int blocks = format == ZARN_CHROMA_422 ? 2 : 1;
    for (int c = 1; c < 3; c++) {
        for (int j = 0; j < blocks; j++) {
            /* The chroma 4x4 block(s) under the quadrant: store entry e, raster
             * index e or e - 4 in the plane's 2-wide grid. */
            int e = format == ZARN_CHROMA_422 ? ((5 * i8) & 9) + 2 * j : i8;
            int i = e < 8 ? e : e - 4;
            int entry = 16 * c + e;
            int x = 4 * (i & 1), y = 4 * (i >> 1);
            pixel *src = mb->p_src[c] + x + y * ZARN_SOURCE_MB_STRIDE;
            pixel *rec = mb->p_rec[c] + x + y * ZARN_RECON_STRIDE;
            coef *level = h->dct.block4x4[entry];
            if (mb->b_lossless) {
                // The DC is split off into a local and not used, matching the lossy path, which
                // zeroes it.
                coef dc;
                *mbe_nnz(h, entry) = (uint8_t)h->zigzag_kernels.sub_scan_4x4_ac(level, src, rec, &dc);
                continue;
            }
            ZARN_ALIGNED(32) coef d[16];
            h->dct_kernels.fdct4x4_diff(d, src, rec);
            // Chroma DCs are transformed together across the plane and cannot be assigned to one
            // quadrant, so only AC is coded and the reconstruction carries no DC correction.
            d[0] = 0;
            int nz = mbe_quant_4x4(h, d, 3, qp, 2, ZARN_CAT_CHROMA_AC, 0, entry);
            *mbe_nnz(h, entry) = (uint8_t)nz;
            if (!nz)
                continue;
            h->zigzag_kernels.reorder_4x4(level, d);
            h->quant_kernels.dequantise_4x4(d, mbe_dequant4(h, 3), qp);
            h->dct_kernels.idct4x4_add(rec, d);
        }
    }
    // Set whatever the blocks held: 2 is the H.264 value under which chroma AC is coded, and the
    // flags tell which blocks have levels.
    mb->i_cbp_chroma = 2;
}

// Works on a single block per plane without decimation, and leaves the coded-block pattern alone.
// When nothing survives quantisation the stored levels are not rewritten, so the flag must be read
// before them.
void zarn_mb_encode_4x4(zarn_encoder *h, int i4)
{
    zarn_mb_context *mb = &h->mb;
    int planes = mbe_luma_planes(h);
    for (int p = 0; p < planes; p++) {
        pixel *src = mbe_src4(h, p, i4);
        pixel *rec = mbe_rec4(h, p, i4);
        coef *level = h->dct.block4x4[16 * p + i4];
        uint8_t *nnz = mbe_nnz(h, 16 * p + i4);
        if (mb->b_lossless) {
            *nnz = (uint8_t)h->zigzag_kernels.sub_scan_4x4(level, src, rec);
            continue;
        }
        int qp = mbe_plane_qp(h, p);
        int list = mbe_list(p, 1);
        ZARN_ALIGNED(32) coef d[16];
        h->dct_kernels.fdct4x4_diff(d, src, rec);
        int nz = mbe_quant_4x4(h, d, list, qp, mbe_nr_cat_4x4(p), mbe_cat_4x4[p], 0, i4);
        *nnz = (uint8_t)nz;
        if (!nz)
            continue;
        h->zigzag_kernels.reorder_4x4(level, d);
        h->quant_kernels.dequantise_4x4(d, mbe_dequant4(h, list), qp);
        h->dct_kernels.idct4x4_add(rec, d);
    }
}
