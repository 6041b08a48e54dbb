/*
 * analyse.cpp: the macroblock analysis driver: per-macroblock set-up, the
 * I, P and B flows with their skip detection, the final comparison of inter
 * against intra, intra-refresh masking and the finishing steps; the QP-dependent
 * analysis state; the vector limits and the lazy weighted references.
 */
#include "encoder/analyse.h"
#include "encoder/mb_encode.h"
#include "encoder/ratecontrol.h"

/* By macroblock type: the list (plus one) whose partitions may collapse to
 * 16x16, and whether the 8x8 transform is allowed (2: only with 8x8
 * sub-partitions). */
static const uint8_t sub_partition_collapse_list[19] = {0, 0, 0, 0, 1, 0, 0, 0, 1, 0,
                                                        0, 0, 2, 0, 0, 0, 0, 0, 0};
static const uint8_t transform_8x8_allowed_table[19] = {0, 0, 0, 0, 1, 2, 0, 1, 1, 1,
                                                        1, 1, 1, 1, 1, 1, 1, 1, 0};

/* ---- QP and cost tables ------------------------------------------------------------- */

void zarn_analysis_set_qp(zarn_encoder *h, zarn_analysis_state *a, int qp)
{
    // May run more than once for a macroblock, as when a forced intra block lowers its QP, so each
    // branch below sets its complete state.
    zarn_mb_context *mb = &h->mb;
    const zarn_param *p = &h->param;
    const int top = ZARN_QP_MAX_SPEC;
    /* Beyond the coded range the lambdas keep growing; chroma follows. */
    const int chroma_qp = h->chroma_qp_map[ZARN_MIN(qp, top)] + ZARN_MAX(qp - top, 0);

    // The lookups use the QP as passed in, before it is clamped below, so the lambda and trellis
    // tables must also cover the QPs above the top one.
    a->i_lambda = zarn_lambda_table[qp];
    a->i_lambda2 = zarn_lambda2_table[qp];
    // Trellis during analysis needs a setting above 1 and RD decisions. analysis_end later
    // installs the full setting for the final encode.
    mb->b_trellis = p->analyse.i_trellis > 1 && a->i_rd_level > 0;
    if (p->analyse.i_trellis) {
        // The first index is 0 for the luma QP and 1 for the chroma QP; the second selects the
        // lambda table.
        mb->i_trellis_lambdas[0][0] = zarn_trellis_lambda2_table[0][qp];
        mb->i_trellis_lambdas[0][1] = zarn_trellis_lambda2_table[1][qp];
        mb->i_trellis_lambdas[1][0] = zarn_trellis_lambda2_table[0][chroma_qp];
        mb->i_trellis_lambdas[1][1] = zarn_trellis_lambda2_table[1][chroma_qp];
    }
    mb->i_psy_rd_lambda = a->i_lambda;
    // Equal luma and chroma QPs read entry 12, and a chroma QP lower by 5 reads entry 17. The clip
    // keeps the index within 0 to 36.
    mb->i_chroma_lambda_scale =
        p->analyse.b_psy ? zarn_chroma_lambda2_offset_table[zarn_clip3(qp - chroma_qp + 12, 0, 36)] : 256;

    if (qp > top) {
        /* The QPs above the coded range are coded at the top QP with the noise
         * reduction that stands in for the rest. */
        h->denoise_offsets = h->denoise_offsets_high_qp[qp - top - 1];
        // Blocks above the coded range gather their noise statistics in a separate set, apart from
        // those of ordinary blocks.
        h->denoise_sums = h->denoise_sums_storage[1];
        h->denoise_counts = h->denoise_counts_storage[1];
        mb->b_noise_reduction = 1;
        qp = top;
    } else {
        // Needed even though it is the normal case: an earlier call may have left the high-QP
        // tables selected.
        h->denoise_offsets = h->denoise_offsets_storage;
        h->denoise_sums = h->denoise_sums_storage[0];
        h->denoise_counts = h->denoise_counts_storage[0];
        mb->b_noise_reduction = 0;
    }
    // From here on the QP is the coded one. A request of top + 3 keeps the lambdas of top + 3,
    // uses high-QP offsets entry 2, and stores top.
    a->i_qp = mb->i_qp = qp;
    mb->i_chroma_qp = h->chroma_qp_map[qp];
}

void zarn_analysis_load_costs(zarn_encoder *h, zarn_analysis_state *a)
{
    // Reads a->i_qp, so zarn_analysis_set_qp must have run with the final QP first.
    const int active[2] = {h->sh.i_num_ref_idx_l0_active, h->sh.i_num_ref_idx_l1_active};
    a->p_mv_cost = h->mv_cost[a->i_qp];
    // One active reference selects table 0, two select table 1, three or more table 2. A count of
    // zero is clipped to table 0.
    for (int l = 0; l < 2; l++)
        a->p_ref_idx_cost[l] = zarn_mv_cost_ref_table[a->i_qp][zarn_clip3(active[l] - 1, 0, 2)];
}

/* ---- Vector limits ------------------------------------------------------------------ */

void zarn_weighted_planes_extend(zarn_encoder *h, int end_row)
{
    // Weighting is done on demand, as far down as the caller needs. Without a luma weight in list
    // 0 there is nothing to do.
    int j = 0;
    while (j < h->i_ref[0] && !h->sh.weight[j][0].weight_fn)
        j++;
    if (j >= h->i_ref[0])
        return;
    const zarn_frame *f = h->ref_list[0][j];
    zarn_frame *fenc = h->fenc;
    const intptr_t stride = f->i_stride[0];
    const int padv = 32 << !!h->param.b_interlaced;
    // The extra 64 columns are the 32 pixels of padding on each side; the pointers start 32 to the
    // left to match.
    const int width = f->i_width[0] + 64;
    pixel *src = f->hpel_planes[0][0] - padv * stride - 32;
    // i_rows_weighted counts from the top of the padding. In a tall progressive picture, end_row
    // 100 first weights 16 + 100 + 32 = 148 rows, and a following call with 116 adds only 16.
    const int height = ZARN_MIN(16 + end_row + padv, f->i_height[0] + 2 * padv) - fenc->i_rows_weighted;
    /* Rows already weighted are never weighted again, whatever the caller asks. */
    if (height <= 0)
        return;
    const intptr_t offset = fenc->i_rows_weighted * stride;
    // The offset is taken before the counter advances, so it still points at the first new row.
    // All weighted references share this one counter and advance together.
    fenc->i_rows_weighted += height;
    for (int k = j; k < h->i_ref[0]; k++)
        if (h->sh.weight[k][0].weight_fn)
            zarn_weight_plane(h, fenc->weighted_luma[k] - padv * stride - 32 + offset, stride, src + offset,
                              stride, width, height, &h->sh.weight[k][0]);
}

/* Rows of lead the references have over this row (pixels), waiting for them
 * when frames are coded in parallel. */
static int thread_range(zarn_encoder *h, int range)
{
    // Takes the smallest lead over all references of both lists, because one vertical limit has to
    // hold for whichever reference a search picks.
    zarn_mb_context *mb = &h->mb;
    const zarn_param *p = &h->param;
    const int interlaced = !!p->b_interlaced;
    // An interlaced picture is measured from the lower row of the macroblock pair: rows 6 and 7
    // both give 7 * 16 = 112.
    const int pos = (mb->i_mb_y | interlaced) * 16;
    int t = range;
    for (int l = h->sh.i_type == ZARN_SLICE_TYPE_B; l >= 0; l--)
        for (int j = 0; j < h->i_ref[l]; j++) {
            zarn_frame *f = h->ref_list[l][j];
            if (f->p_base_frame)
                f = f->p_base_frame;
            // The return value is the progress reached: with pos 160 and 224 rows done the lead is
            // 64.
            const int done = zarn_frame_wait_rows(f, pos + p->analyse.i_mv_range_thread);
            t = ZARN_MIN(t, done - pos);
        }
    // The measured lead depends on thread timing, which would make the output vary between runs.
    // The fixed range replaces it, but the waits above are still needed.
    if (p->b_deterministic)
        t = p->analyse.i_mv_range_thread;
    if (interlaced)
        t >>= 1;
    // The weighted copies have to reach as far down as the vectors now allowed, or a search would
    // read rows not yet weighted.
    zarn_weighted_planes_extend(h, pos + t);
    return t;
}

/* Vertical limits of macroblock row y (in rows of its kind) of h_mbs rows. */
static void vertical_limits(int y, int h_mbs, int r, int t, int *min, int *max, int *min_spel, int *max_spel,
                            int *min_fpel, int *max_fpel)
{
    *min = 4 * (-16 * y - 24);
    *max = 4 * (16 * (h_mbs - y - 1) + 24);
    *min_spel = zarn_clip3(*min, -r, r);
    *max_spel = ZARN_MIN(zarn_clip3(*max, -r, r - 1), 4 * t);
    *min_fpel = (*min_spel >> 2) + 6;
    *max_fpel = (*max_spel >> 2) - 6;
}

void zarn_analysis_vector_limits(zarn_encoder *h)
{
    // Limits are in quarter pixels, except the full-pel ones. Horizontal limits are computed for
    // each macroblock, vertical ones once per row and kept in the context, so macroblocks must be
    // visited in row order.
    zarn_mb_context *mb = &h->mb;
    const zarn_param *p = &h->param;
    const int r = 4 * p->analyse.i_mv_range;
    const int x = mb->i_mb_x;

    /* 24 pixels beyond the picture on either side, within the coded range. */
    mb->mv_min[0] = 4 * (-16 * x - 24);
    mb->mv_max[0] = 4 * (16 * (mb->i_width_in_mbs - x - 1) + 24);
    mb->mv_min_spel[0] = zarn_clip3(mb->mv_min[0], -r, r - 1);
    mb->mv_max_spel[0] = zarn_clip3(mb->mv_max[0], -r, r - 1);
    if (p->b_intra_refresh && h->sh.i_type == ZARN_SLICE_TYPE_P) {
        /* Left of the refresh band, nothing right of the reference's band (three
         * pixels kept for the half-pel filter). */
        const int m = (h->ref_list[0][0]->i_refresh_last_col * 16 - 3) * 4 - 64 * x;
        // With the reference's last column 4 and x = 2, m is (64 - 3) * 4 - 128 = 116, or 29
        // pixels to the right. Where m is not positive, the ordinary limit stays.
        if (m > 0 && x < h->recon_frame->i_refresh_first_col)
            mb->mv_max_spel[0] = ZARN_MIN(mb->mv_max_spel[0], m);
    }
    // The full-pel range lies six pixels inside the sub-pel one: in column 0 a limit of -96
    // becomes -24 + 6 = -18. This leaves later sub-pel steps room before they reach the limit.
    mb->mv_fullpel_limits[0][0] = (int16_t)((mb->mv_min_spel[0] >> 2) + 6);
    mb->mv_fullpel_limits[1][0] = (int16_t)((mb->mv_max_spel[0] >> 2) - 6);

    const int interlaced = !!p->b_interlaced;
    // A slice can begin in mid-row, so its first macroblock must set the vertical limits too;
    // otherwise those of earlier work would be used.
    const int row_start = x == 0 || mb->i_mb_xy == h->sh.i_first_mb;
    // An interlaced pair computes its limits at the even row only, as the three sets stored below
    // also serve the odd row.
    if (row_start && (!interlaced || !(mb->i_mb_y & 1))) {
        // thread_range may block, one more reason to call it once per row. Without frame threads r
        // is passed, and four times r is too large to tighten the limit.
        const int t = h->i_thread_frames > 1 ? thread_range(h, r) : r;
        if (!interlaced) {
            int min_fpel, max_fpel;
            vertical_limits(mb->i_mb_y, mb->i_height_in_mbs, r, t, &mb->mv_min[1], &mb->mv_max[1],
                            &mb->mv_min_spel[1], &mb->mv_max_spel[1], &min_fpel, &max_fpel);
            mb->mv_fullpel_limits[0][1] = (int16_t)min_fpel;
            mb->mv_fullpel_limits[1][1] = (int16_t)max_fpel;
        } else {
            // Sets 0 and 1 are for the upper and lower frame macroblock of the pair, set 2 for
            // field macroblocks with row and height halved. Row 6 gives rows 6, 7 and 3.
            for (int i = 0; i < 3; i++) {
                const int j = i == 2;
                const int y = (mb->i_mb_y >> j) + (i == 1);
                vertical_limits(y, mb->i_height_in_mbs >> j, r, t, &mb->mv_y_min_row[i], &mb->mv_y_max_row[i],
                                &mb->mv_y_min_spel_row[i], &mb->mv_y_max_spel_row[i],
                                &mb->mv_y_min_fpel_row[i], &mb->mv_y_max_fpel_row[i]);
            }
        }
    }
    // Done for each macroblock, since neighbouring pairs in a row can differ in frame or field
    // coding.
    if (interlaced) {
        const int i = mb->b_field_mb ? 2 : mb->i_mb_y & 1;
        mb->mv_min[1] = mb->mv_y_min_row[i];
        mb->mv_max[1] = mb->mv_y_max_row[i];
        mb->mv_min_spel[1] = mb->mv_y_min_spel_row[i];
        mb->mv_max_spel[1] = mb->mv_y_max_spel_row[i];
        mb->mv_fullpel_limits[0][1] = (int16_t)mb->mv_y_min_fpel_row[i];
        mb->mv_fullpel_limits[1][1] = (int16_t)mb->mv_y_max_fpel_row[i];
    }
}

/* ---- Set-up ---------------------------------------------------------------------------- */

static void analysis_init(zarn_encoder *h, zarn_analysis_state *a)
{
    zarn_mb_context *mb = &h->mb;
    const zarn_param *p = &h->param;
    const int type = h->sh.i_type;

    int qp = zarn_ratecontrol_qp_for_mb(h);
    /* Adaptive quantisation: a one-step change is not worth its QP delta. */
    if (p->rc.i_aq_mode && p->analyse.i_subme < 10 && abs(qp - mb->i_prev_qp) == 1)
        qp = mb->i_prev_qp;
    mb->i_qp = qp;
    // Kept for the next frame: analyse_p accepts a flagged macroblock only if its reference was
    // coded at this QP or a finer one.
    if (p->analyse.b_mb_flags && h->recon_frame->used_qp)
        h->recon_frame->used_qp[mb->i_mb_xy] = (uint8_t)qp;

    // B slices count as one subme step lower. With subme 8 a P slice gets RD level 2 and a B slice
    // level 1; with subme 10 both get level 3.
    const int s = p->analyse.i_subme - (type == ZARN_SLICE_TYPE_B);
    a->i_rd_level = (s >= 6) + (s >= 8) + (p->analyse.i_subme >= 10);
    mb->b_deblock_rdo = p->analyse.i_subme >= 9 && h->sh.i_disable_deblocking_filter_idc != 1;
    a->b_early_terminate = p->analyse.i_subme < 11;

    // Must come after the RD level, which it reads for the trellis switch, and before the PCM
    // cost, which needs its lambda.
    zarn_analysis_set_qp(h, a, qp);

    mb->b_transform_8x8 = 0;
    // The maximum marks a candidate as not evaluated, so it loses against every real cost in the
    // strict comparisons later.
    a->i_cost_i16x16 = a->i_cost_i8x8 = a->i_cost_i4x4 = a->i_cost_chroma = ZARN_COST_MAX;

    // For 8-bit 4:2:0 this is 8 * (256 + 2 * 64) + 16 = 3088 bits. The product with lambda2 is
    // formed in 64 bits because it can exceed an int.
    const int64_t pcm_bits =
        ZARN_BIT_DEPTH * (256 + 2 * (256 >> (mb->i_chroma_shift_x + mb->i_chroma_shift_y))) + 16;
    const int64_t pcm = (pcm_bits * a->i_lambda2 + 128) >> 8;
    // PCM competes only where the other candidates have RD costs. Otherwise its cost stays at the
    // maximum and it is never chosen.
    a->i_cost_pcm = !p->i_avcintra_class && !mb->i_psy_rd && a->i_rd_level && pcm < ZARN_COST_MAX
                        ? (int)pcm
                        : ZARN_COST_MAX;

    // The state lives uninitialised on the stack of zarn_mb_decide_mode, so flags that only some
    // paths set must be cleared here.
    a->b_quick_intra = 0;
    a->b_avoid_topright = 0;
    a->b_force_intra = 0;
    a->b_try_skip = 0;
    if (mb->b_lossless)
        mb->i_skip_intra = 0;
    else if (a->i_rd_level)
        mb->i_skip_intra = 2;
    else
        mb->i_skip_intra = !p->analyse.i_trellis && !p->analyse.i_nr;

    if (type != ZARN_SLICE_TYPE_I) {
        zarn_analysis_vector_limits(h);
        zarn_analysis_list_state *lists[2] = {&a->l0, &a->l1};
        for (int l = 0; l < 1 + (type == ZARN_SLICE_TYPE_B); l++) {
            zarn_analysis_list_state *ls = lists[l];
            ls->me16x16.cost = ls->i_rd16x16 = ls->i_cost8x8 = ls->i_cost16x8 = ls->i_cost8x16 =
                ZARN_COST_MAX;
            // The smaller P partitions are reset only when enabled, so code reading these costs
            // must test the same option.
            if (type == ZARN_SLICE_TYPE_P && (p->analyse.inter_partitions & ZARN_ANALYSE_P4x4))
                for (int i = 0; i < 4; i++)
                    ls->i_cost4x4[i] = ls->i_cost8x4[i] = ls->i_cost4x8[i] = ZARN_COST_MAX;
        }
        a->i_cost16x16direct = ZARN_COST_MAX;
        if (type == ZARN_SLICE_TYPE_B) {
            for (int i = 0; i < 4; i++)
                a->i_cost8x8direct[i] = ZARN_COST_MAX;
            a->i_cost8x8bi = a->i_rd16x16bi = a->i_rd16x16direct = a->i_rd8x8bi = a->i_rd16x8bi =
                a->i_rd8x16bi = a->i_cost16x8bi = a->i_cost8x16bi = a->i_cost16x16bi = ZARN_COST_MAX;
        }

        /* Far into the slice, intra is unlikely unless the neighbourhood says
         * otherwise. */
        const int dist = mb->i_mb_xy - h->sh.i_first_mb;
        if (a->b_early_terminate && dist > 4) {
            if (mb->i_subme <= 2) {
                a->b_quick_intra = 1;
            } else {
                // The last test asks whether more than a third of the distance coded so far is
                // intra: at distance 300, 101 intra macroblocks give 300 < 303 and keep the full
                // intra search.
                const int *counts = h->stat.frame.i_mb_count;
                int likely =
                    zarn_mb_is_intra(mb->i_type_left[0]) || zarn_mb_is_intra(mb->i_type_top) ||
                    zarn_mb_is_intra(mb->i_type_topleft) || zarn_mb_is_intra(mb->i_type_topright) ||
                    dist < 3 * (counts[ZARN_MB_I4x4] + counts[ZARN_MB_I8x8] + counts[ZARN_MB_I16x16]);
                // The co-located macroblock of the reference also counts as a hint, provided the
                // reference has a type array.
                if (type == ZARN_SLICE_TYPE_P && h->ref_list[0][0]->mb_type &&
                    zarn_mb_is_intra(h->ref_list[0][0]->mb_type[mb->i_mb_xy]))
                    likely = 1;
                a->b_quick_intra = !likely;
            }
        }
    }

    // The flag says the reconstruction block already holds the prediction, which cannot be true
    // for a macroblock just begun.
    mb->b_skip_mc = 0;
    if (p->b_intra_refresh && type == ZARN_SLICE_TYPE_P &&
        mb->i_mb_x >= h->recon_frame->i_refresh_first_col &&
        mb->i_mb_x <= h->recon_frame->i_refresh_last_col) {
        // Macroblocks in the refresh band must be intra, so the quick check is cancelled. In the
        // last column the top-right neighbour lies outside the band and could carry unrefreshed
        // samples in.
        a->b_force_intra = 1;
        a->b_quick_intra = 0;
        a->b_avoid_topright = mb->i_mb_x == h->recon_frame->i_refresh_last_col;
    }
}

/* ---- Flows --------------------------------------------------------------------------- */

static void analyse_intra_only(zarn_encoder *h, zarn_analysis_state *a)
{
    // Also serves P macroblocks forced to intra. In that case the caller must first set the QP and
    // make sure that the intra costs are at their maximum.
    zarn_mb_context *mb = &h->mb;
    if (a->i_rd_level > 0)
        zarn_psy_trellis_prepare(h, a->i_rd_level >= 2);
    // There is no inter cost to beat, so the maximum is passed as the bound.
    zarn_analysis_intra_modes(h, a, ZARN_COST_MAX);
    if (a->i_rd_level > 0)
        zarn_intra_candidates_rd(h, a, ZARN_COST_MAX);

    // Strict comparisons let a tie stay with the type tested earlier, 16x16 first.
    int type = ZARN_MB_I16x16, cost = a->i_cost_i16x16;
    if (a->i_cost_i4x4 < cost) {
        type = ZARN_MB_I4x4;
        cost = a->i_cost_i4x4;
    }
    if (a->i_cost_i8x8 < cost) {
        type = ZARN_MB_I8x8;
        cost = a->i_cost_i8x8;
    }
    if (a->i_cost_pcm < cost)
        type = ZARN_MB_I_PCM;
    mb->i_type = type;
    if (type != ZARN_MB_I_PCM && a->i_rd_level >= 2)
        zarn_intra_modes_rd_refine(h, a);
}

/* The intra estimates of an inter macroblock, chroma included where chroma
 * motion estimation priced the inter candidates with it; the cheaper intra
 * types replace the inter decision. Returns the inter estimate. */
static int intra_against_inter(zarn_encoder *h, zarn_analysis_state *a, int cost)
{
    zarn_mb_context *mb = &h->mb;
    // Outside 4:4:4 chroma goes first, so its cost can tighten the luma bound: an inter cost of
    // 1000 and chroma of 200 leave luma 800 to beat. The sums are then capped, so an unevaluated
    // type does not rise above the maximum.
    if (mb->b_chroma_me) {
        if (zarn_chroma_format(h) == ZARN_CHROMA_444) {
            zarn_analysis_intra_modes(h, a, cost);
            zarn_analysis_intra_chroma_modes(h, a);
        } else {
            zarn_analysis_intra_chroma_modes(h, a);
            zarn_analysis_intra_modes(h, a, cost - a->i_cost_chroma);
        }
        a->i_cost_i16x16 = ZARN_MIN(a->i_cost_i16x16 + a->i_cost_chroma, ZARN_COST_MAX);
        a->i_cost_i8x8 = ZARN_MIN(a->i_cost_i8x8 + a->i_cost_chroma, ZARN_COST_MAX);
        a->i_cost_i4x4 = ZARN_MIN(a->i_cost_i4x4 + a->i_cost_chroma, ZARN_COST_MAX);
    } else {
        zarn_analysis_intra_modes(h, a, cost);
    }
    return cost;
}

/* The intra types replace the inter decision when cheaper. */
static void intra_replaces(zarn_encoder *h, zarn_analysis_state *a, int cost)
{
    // The cost passed in must be in the same unit as the intra costs: estimates at RD level 0, RD
    // costs above it.
    zarn_mb_context *mb = &h->mb;
    if (a->i_cost_i16x16 < cost) {
        mb->i_type = ZARN_MB_I16x16;
        cost = a->i_cost_i16x16;
    }
    if (a->i_cost_i8x8 < cost) {
        mb->i_type = ZARN_MB_I8x8;
        cost = a->i_cost_i8x8;
    }
    if (a->i_cost_i4x4 < cost) {
        mb->i_type = ZARN_MB_I4x4;
        cost = a->i_cost_i4x4;
    }
    if (a->i_cost_pcm < cost)
        mb->i_type = ZARN_MB_I_PCM;
}

// Used before a second intra analysis at another QP, since costs found with the old lambda cannot
// be compared with new ones.
static void reset_intra(zarn_analysis_state *a)
{
    a->i_cost_i16x16 = a->i_cost_i8x8 = a->i_cost_i4x4 = a->i_cost_chroma = ZARN_COST_MAX;
}

/* The lowered QP of a macroblock that must be intra. */
static int forced_intra_qp(zarn_encoder *h)
{
    return ZARN_MAX(h->mb.i_qp - h->mb.i_ip_offset, h->param.rc.i_qp_min_type[h->sh.i_type]);
}

// Chroma weights count as well, because a weighted plane no longer reproduces the previous picture
// unchanged.
static int slice_has_weights(const zarn_encoder *h)
{
    for (int r = 0; r < h->i_ref[0]; r++)
        for (int p = 0; p < 3; p++)
            if (h->sh.weight[r][p].weight_fn)
                return 1;
    return 0;
}

// Clears this macroblock's stored vector for each reference from first on, so no stale value
// remains where no search ran. Callers pass 1 when the 16x16 analysis chose skip, leaving the
// entry of reference 0 as it is.
static void zero_mv_by_ref(zarn_encoder *h, int list, int first)
{
    zarn_mb_context *mb = &h->mb;
    for (int r = first; r < mb->i_ref_count[list]; r++)
        if (mb->mv_by_ref[list][r])
            mb->mv_by_ref[list][r][mb->i_mb_xy][0] = mb->mv_by_ref[list][r][mb->i_mb_xy][1] = 0;
}

/* A hint for the searches of the macroblocks ahead: rows of list-0
 * reference 0 right of this macroblock, one of its four luma planes (full-pel
 * and half-pel) per macroblock column; parity 0 the lower eight rows, 1 the
 * upper eight. */
static inline void prefetch_reference(zarn_encoder *h, int parity)
{
    zarn_mb_context *mb = &h->mb;
    h->mc_kernels.prefetch_reference(mb->p_ref[0][0][mb->i_mb_x & 3], mb->i_stride[0], parity);
}

/* Returns 0 when the analysis ended without the common end. */
static int analyse_p(zarn_encoder *h, zarn_analysis_state *a)
{
    zarn_mb_context *mb = &h->mb;
    const zarn_param *p = &h->param;
    int b_skip = 0;
    prefetch_reference(h, 0);

    // Without psy the inter analysis is bypassed altogether. With psy it runs, and the result is
    // turned into intra near the end.
    if (a->b_force_intra && !p->analyse.b_psy) {
        zarn_analysis_set_qp(h, a, forced_intra_qp(h));
        analyse_intra_only(h, a);
        return 1;
    }

    /* Caller flags: a macroblock unchanged since the previous frame. */
    uint8_t *flags = h->recon_frame->mb_flags;
    int b_flagged = 0;
    if (flags && (flags[mb->i_mb_xy] & 1)) {
        const zarn_frame *ref = h->ref_list[0][0];
        // The flag is honoured only if list-0 reference 0 is the immediately preceding frame, no
        // weights alter it, and it was coded at least as finely here.
        if (!h->sh.b_mbaff && h->recon_frame->i_frame == ref->i_frame + 1 && !slice_has_weights(h) &&
            ref->used_qp && ref->used_qp[mb->i_mb_xy] <= mb->i_qp) {
            b_flagged = 1;
            mb->i_partition = ZARN_PART_MB_16x16;
            // A skip block is predicted with the skip vector, so it repeats the old block only if
            // that vector is zero. Otherwise a 16x16 block with an explicit zero vector is used.
            if (!mb->cache.pskip_mv[0] && !mb->cache.pskip_mv[1]) {
                mb->i_type = ZARN_MB_P_SKIP;
            } else {
                mb->i_type = ZARN_MB_P_L0;
                a->l0.me16x16.i_ref = 0;
                a->l0.me16x16.mv[0] = a->l0.me16x16.mv[1] = 0;
            }
        } else if (p->analyse.b_mb_flags_update) {
            // Only bit 0 is cleared, so a value of 3 becomes 2 and the caller's other bits
            // survive.
            flags[mb->i_mb_xy] &= (uint8_t)~1;
        }
    }

    if (!b_flagged) {
        // With frame threads the skip vector may point to reference rows that are not finished. It
        // cannot be shortened as a searched vector can, so skip is ruled out.
        const int skip_invalid = h->i_thread_frames > 1 && mb->cache.pskip_mv[1] > mb->mv_max_spel[1];
        if (!mb->b_field_mb && mb->i_mb_y * 16 >= p->i_height && !skip_invalid) {
            b_skip = 1; /* entirely below the picture */
        } else if (p->analyse.b_fast_pskip && !skip_invalid) {
            // From subme 3 on the skip test is left to the 16x16 analysis. Below that it runs
            // here, and only if a neighbour was skipped.
            if (p->analyse.i_subme >= 3)
                a->b_try_skip = 1;
            else if (mb->i_type_left[0] == ZARN_MB_P_SKIP || mb->i_type_top == ZARN_MB_P_SKIP ||
                     mb->i_type_topleft == ZARN_MB_P_SKIP || mb->i_type_topright == ZARN_MB_P_SKIP)
                b_skip = zarn_mb_skip_check(h, 0);
        }
    }

    prefetch_reference(h, 1);

    if (b_skip || b_flagged) {
        if (b_skip) {
            mb->i_type = ZARN_MB_P_SKIP;
            mb->i_partition = ZARN_PART_MB_16x16;
        }
        zero_mv_by_ref(h, 0, 0);
        return 1;
    }

    zarn_analysis_load_costs(h, a);
    zarn_analysis_p16x16(h, a);
    // The 16x16 analysis can settle on skip by itself. Returning 0 then bypasses analysis_end,
    // including its storing of the choice.
    if (mb->i_type == ZARN_MB_P_SKIP) {
        zero_mv_by_ref(h, 0, 1);
        return 0;
    }

    int cost = zarn_analysis_p_partitions(h, a);
    // Refinement by estimate is for RD level 0 only; higher levels compare the partitions by RD
    // cost below.
    if (a->i_rd_level == 0 && mb->i_subme > 0)
        cost = zarn_analysis_p_refine(h, a, cost);

    int satd_inter = intra_against_inter(h, a, cost);
    if (a->i_rd_level > 0) {
        // The threshold normally includes the intra estimates, so inter partitions are also pruned
        // against a good intra candidate. With i_fgo set only the inter estimate counts.
        const int t = p->analyse.i_fgo ? satd_inter
                                       : ZARN_MIN(ZARN_MIN(satd_inter, a->i_cost_i16x16),
                                                  ZARN_MIN(a->i_cost_i8x8, a->i_cost_i4x4));
        zarn_analysis_p_partitions_rd(h, a, t);
        // The choice starts again from 16x16 because RD costs can rank partitions differently from
        // the estimates. Ties keep the earlier one.
        mb->i_type = ZARN_MB_P_L0;
        mb->i_partition = ZARN_PART_MB_16x16;
        cost = a->l0.i_rd16x16;
        if (a->l0.i_cost16x8 < cost) {
            mb->i_partition = ZARN_PART_MB_16x8;
            cost = a->l0.i_cost16x8;
        }
        if (a->l0.i_cost8x16 < cost) {
            mb->i_partition = ZARN_PART_MB_8x16;
            cost = a->l0.i_cost8x16;
        }
        if (a->l0.i_cost8x8 < cost) {
            mb->i_type = ZARN_MB_P_8x8;
            mb->i_partition = ZARN_PART_MB_8x8;
            cost = a->l0.i_cost8x8;
        }
        // A cost still at the maximum means no inter candidate was given an RD cost, so there is
        // no choice to try both transforms on.
        if (cost < ZARN_COST_MAX)
            zarn_analysis_transform_size_rd(h, a, &satd_inter, &cost);
        // Intra types somewhat worse by estimate still get an RD test: 1000 gives a bound of 1251.
        zarn_intra_candidates_rd(h, a, satd_inter * 5 / 4 + 1);
    }
    intra_replaces(h, a, cost);

    /* Intra refresh with psy: the inter decision is coded as intra of its own
     * reconstruction. */
    if (a->b_force_intra && !zarn_mb_is_intra(mb->i_type)) {
        // The choice must be stored before encoding. The reconstruction then overwrites the source
        // block, so the intra pass below approximates the inter result.
        zarn_analysis_store_choice(h, a);
        zarn_mb_encode(h);
        h->mc_kernels.copy[ZARN_PART_16x16](mb->p_src[0], ZARN_SOURCE_MB_STRIDE, mb->p_rec[0],
                                            ZARN_RECON_STRIDE, 16);
        if (zarn_chroma_format(h) == ZARN_CHROMA_444) {
            for (int pl = 1; pl <= 2; pl++)
                h->mc_kernels.copy[ZARN_PART_16x16](mb->p_src[pl], ZARN_SOURCE_MB_STRIDE, mb->p_rec[pl],
                                                    ZARN_RECON_STRIDE, 16);
        } else {
            // The row count follows the vertical chroma shift: 8 rows for 4:2:0 and 16 for 4:2:2.
            for (int pl = 1; pl <= 2; pl++)
                h->mc_kernels.copy[ZARN_PART_8x8](mb->p_src[pl], ZARN_SOURCE_MB_STRIDE, mb->p_rec[pl],
                                                  ZARN_RECON_STRIDE, 16 >> mb->i_chroma_shift_y);
        }
        // The QP drops only after the inter encode, which must use the QP it was decided with.
        zarn_analysis_set_qp(h, a, forced_intra_qp(h));
        reset_intra(a);
        analyse_intra_only(h, a);
    }

    if (a->i_rd_level >= 2 && mb->i_type != ZARN_MB_I_PCM) {
        if (zarn_mb_is_intra(mb->i_type))
            zarn_intra_modes_rd_refine(h, a);
        else
            zarn_analysis_rd_refine(h, a);
    }
    return 1;
}

/* The direct prediction of the macroblock into the reconstruction block. */
static void predict_direct(zarn_encoder *h)
{
    // The prediction follows i_partition, so it must first be set to the layout found by the
    // direct derivation.
    h->mb.i_partition = h->mb.cache.direct_partition;
    zarn_mb_predict_inter(h);
}

static int analyse_b(zarn_encoder *h, zarn_analysis_state *a)
{
    zarn_mb_context *mb = &h->mb;
    const zarn_param *p = &h->param;
    if (a->i_rd_level > 0)
        zarn_psy_trellis_prepare(h, a->i_rd_level >= 2);
    mb->i_type = ZARN_MB_B_SKIP;
    int bskip_cost = ZARN_COST_MAX;
    int b_skip = 0;

    if (mb->b_direct_auto_write) {
        /* Both direct modes are scored for the frame's choice; the header ends
         * with the mode it started with. */
        int b_changed = 1, b_prev_available = 0;
        // Two passes each toggle the flag, which restores its first value. The second also leaves
        // the vectors and prediction of the starting mode in place for the code below.
        for (int i = 0; i < 2; i++) {
            h->sh.b_direct_spatial_mv_pred ^= 1;
            b_changed = 1;
            // Only if the first mode was available can the second be compared with it. If the
            // vectors did not change, the prediction and skip result of the first pass are reused
            // and credited to this mode too.
            a->b_direct_available = zarn_mb_mvpred_direct(h, i && b_prev_available ? &b_changed : NULL);
            if (a->b_direct_available) {
                if (b_changed) {
                    predict_direct(h);
                    b_skip = zarn_mb_skip_check(h, 1);
                }
                h->stat.frame.i_direct_score[h->sh.b_direct_spatial_mv_pred] += b_skip;
            } else {
                b_skip = 0;
            }
            b_prev_available = a->b_direct_available;
        }
    } else {
        a->b_direct_available = zarn_mb_mvpred_direct(h, NULL);
    }

    a->b_try_skip = 0;
    if (a->b_direct_available) {
        // In the automatic case the loop above has already left the prediction of the current mode
        // in the reconstruction block.
        if (!mb->b_direct_auto_write)
            predict_direct(h);
        if (!mb->b_field_mb && mb->i_mb_y * 16 >= p->i_height) {
            b_skip = 1;
        } else if (a->i_rd_level > 0) {
            bskip_cost = zarn_rd_mb_distortion(h);
            // Skip is accepted when its distortion costs no more than about six bits: a lambda2 of
            // 256 gives (1536 + 128) >> 8 = 6.
            b_skip = mb->b_skip_mc = bskip_cost <= (6 * a->i_lambda2 + 128) >> 8;
        } else if (!mb->b_direct_auto_write) {
            // The result is a hint for the later analysis; below subme 3 it decides at once.
            a->b_try_skip = zarn_mb_skip_check(h, 1);
            if (p->analyse.i_subme < 3)
                b_skip = a->b_try_skip;
        }
    }

    if (b_skip) {
        mb->i_type = ZARN_MB_B_SKIP;
        zero_mv_by_ref(h, 0, 0);
        zero_mv_by_ref(h, 1, 0);
        return 1;
    }

    mb->b_skip_mc = 0;
    mb->i_type = ZARN_MB_B_DIRECT;
    zarn_analysis_load_costs(h, a);
    if (a->b_direct_available)
        zarn_analysis_b_direct(h, a);
    zarn_analysis_b16x16(h, a);
    if (mb->i_type == ZARN_MB_B_SKIP) {
        zero_mv_by_ref(h, 0, 1);
        zero_mv_by_ref(h, 1, 1);
        return 0;
    }
    int cost;
    // A negative estimate means the decision is already final, so neither it nor cost may be used
    // and the common end is bypassed.
    const int estimate = zarn_analysis_b_partitions(h, a, bskip_cost, &cost);
    if (estimate < 0)
        return 0;

    /* The intra search is bounded by the inter estimate; the intra RD costs
     * then compete with the RD cost of the inter choice. */
    int satd_inter = intra_against_inter(h, a, estimate);
    if (a->i_rd_level > 0) {
        zarn_analysis_transform_size_rd(h, a, &satd_inter, &cost);
        // The margin is narrower than for P: an estimate of 1600 gives a bound of 1701.
        zarn_intra_candidates_rd(h, a, satd_inter * 17 / 16 + 1);
    }
    intra_replaces(h, a, cost);

    if (a->i_rd_level >= 2 && zarn_mb_is_intra(mb->i_type) && mb->i_type != ZARN_MB_I_PCM)
        zarn_intra_modes_rd_refine(h, a);
    if (mb->i_subme >= 5)
        zarn_analysis_bipred_refine(h, a);
    // Relies on the numeric order of the types: only those strictly between direct and skip pass,
    // which leaves out direct and skip, whose vectors are derived rather than coded.
    if (a->i_rd_level >= 2 && mb->i_type > ZARN_MB_B_DIRECT && mb->i_type < ZARN_MB_B_SKIP)
        zarn_analysis_rd_refine(h, a);
    return 1;
}

/* ---- Common end ------------------------------------------------------------------------- */

static int transform_8x8_allowed(const zarn_encoder *h)
{
    const zarn_mb_context *mb = &h->mb;
    const int t = transform_8x8_allowed_table[mb->i_type];
    // The value 2 holds only while all four sub-blocks are undivided; one smaller sub-partition
    // forbids the 8x8 transform.
    if (t == 2)
        return mb->i_sub_partition[0] == ZARN_SUB_L0_8x8 && mb->i_sub_partition[1] == ZARN_SUB_L0_8x8 &&
               mb->i_sub_partition[2] == ZARN_SUB_L0_8x8 && mb->i_sub_partition[3] == ZARN_SUB_L0_8x8;
    return t;
}

/* The transform size of an inter macroblock by SATD of its prediction error. */
static void analysis_transform_size(zarn_encoder *h)
{
    zarn_mb_context *mb = &h->mb;
    const zarn_pixel_kernels *k = &h->pixel_kernels;
    // On this return the transform flag keeps the value it had. Intra types stop here as well,
    // since their table entries are 0.
    if (!h->pps->b_transform_8x8_mode || !h->param.analyse.b_8x8dct || mb->b_lossless ||
        !transform_8x8_allowed(h))
        return;
    zarn_mb_predict_inter(h);
    const int planes = zarn_chroma_format(h) == ZARN_CHROMA_444 && mb->b_chroma_me ? 3 : 1;
    int c8 = 0, c4 = 0;
    for (int p = 0; p < planes; p++) {
        // The combined kernel returns the 8x8 sum in the low 32 bits and the 4x4 sum in the high
        // 32 bits. Otherwise two calls give the same pair.
        if (k->satd8_and_satd_16x16) {
            uint64_t both =
                k->satd8_and_satd_16x16(mb->p_src[p], ZARN_SOURCE_MB_STRIDE, mb->p_rec[p], ZARN_RECON_STRIDE);
            c8 += (int)(uint32_t)both;
            c4 += (int)(both >> 32);
        } else {
            c8 += k->satd8[ZARN_PART_16x16](mb->p_src[p], ZARN_SOURCE_MB_STRIDE, mb->p_rec[p],
                                            ZARN_RECON_STRIDE);
            c4 += k->satd[ZARN_PART_16x16](mb->p_src[p], ZARN_SOURCE_MB_STRIDE, mb->p_rec[p],
                                           ZARN_RECON_STRIDE);
        }
    }
    // A tie goes to the 4x4 transform.
    mb->b_transform_8x8 = c8 < c4;
    mb->b_skip_mc = 1; /* the encoder reuses the prediction */
}

static void analysis_end(zarn_encoder *h, zarn_analysis_state *a)
{
    // The stored choice comes first because the steps below read vectors, references and type from
    // the macroblock context, not from the analysis state.
    zarn_mb_context *mb = &h->mb;
    const zarn_param *p = &h->param;
    zarn_analysis_store_choice(h, a);

    if (a->i_rd_level >= 2) {
        /* Refinement can make the two halves equal: code them as one. */
        const int l = sub_partition_collapse_list[mb->i_type] - 1;
        // Block 0 and block 12 lie in opposite quadrants, so this one comparison serves both 16x8
        // and 8x16. A table entry of 0 gives -1 and no test.
        if (l >= 0 && mb->i_partition != ZARN_PART_MB_16x16) {
            const int16_t *v0 = mb->cache.mv[l][zarn_block_index8[0]],
                          *v1 = mb->cache.mv[l][zarn_block_index8[12]];
            if (v0[0] == v1[0] && v0[1] == v1[1] &&
                mb->cache.ref[l][zarn_block_index8[0]] == mb->cache.ref[l][zarn_block_index8[12]])
                mb->i_partition = ZARN_PART_MB_16x16;
        }
    }
    // At higher levels the transform size was already settled by RD cost.
    if (a->i_rd_level == 0)
        analysis_transform_size(h);
    if (a->i_rd_level == 3 && !zarn_mb_is_skip(mb->i_type))
        zarn_analysis_qp_search(h, a);

    mb->b_trellis = p->analyse.i_trellis;
    // The flag is only ever added here, so noise reduction switched on for a QP above the coded
    // range stays on, even for intra.
    mb->b_noise_reduction = mb->b_noise_reduction || (p->analyse.i_nr && !zarn_mb_is_intra(mb->i_type));
    if (!zarn_mb_is_skip(mb->i_type) && mb->i_psy_trellis && p->analyse.i_trellis == 1)
        zarn_psy_trellis_source_transforms(h, 0);
    // The analysis ran without this trellis or noise reduction, so intra results kept from it
    // would not match the final encode and must be recomputed.
    if (mb->b_trellis == 1 || mb->b_noise_reduction)
        mb->i_skip_intra = 0;
}

void zarn_mb_decide_mode(zarn_encoder *h)
{
    zarn_analysis_state a;
    analysis_init(h, &a);

    int b_end = 1;
    switch (h->sh.i_type) {
    case ZARN_SLICE_TYPE_I:
        analyse_intra_only(h, &a);
        break;
    case ZARN_SLICE_TYPE_P:
        b_end = analyse_p(h, &a);
        break;
    default:
        b_end = analyse_b(h, &a);
        break;
    }
    // A flow returns 0 when its skip or final decision was completed inside a sub-analysis;
    // running the common end would store over it.
    if (b_end)
        analysis_end(h, &a);
}
