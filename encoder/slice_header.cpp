/*
 * slice_header.cpp: the slice header, chosen from the frame's parameters and
 * reference lists, and written with the Exp-Golomb codes of any 32-bit value.
 */
#include "encoder/internal.h"
#include "encoder/ratecontrol.h"

/* ---- Exp-Golomb of any 32-bit value ----------------------------------------------------- */

void zarn_bits_write_ue_large(zarn_bit_writer *w, unsigned value)
{
    if (value < 255) {
        // Up to 254 the prefix and value go out in one write, because the table gives the whole
        // code's length and the leading zeros are just the unused high bits. For value 4, value +
        // 1 is 101 in binary, written in 5 bits as 00101.
        zarn_bw_write(w, zarn_bw_ue_size[value + 1], value + 1);
        return;
    }
    // Widened before adding: 0xFFFFFFFF + 1 would wrap to 0 in 32 bits, and __builtin_clzll is
    // undefined for 0.
    const uint64_t x = (uint64_t)value + 1;
    const int len = 64 - __builtin_clzll(x); /* bits of value + 1 */
    /* len - 1 leading zeros, then the len bits of value + 1. */
    int zeros = len - 1;
    while (zeros > 0) {
        const int n = ZARN_MIN(zeros, 32);
        zarn_bw_write(w, n, 0);
        zeros -= n;
    }
    // Reached by 0xFFFFFFFF alone: x is 2^32 and len is 33, so a single 1 bit goes out first, then
    // 32 zero bits.
    if (len > 32) {
        zarn_bw_write(w, len - 32, (uint32_t)(x >> 32));
        zarn_bw_write(w, 32, (uint32_t)x);
    } else {
        zarn_bw_write(w, len, (uint32_t)x);
    }
}

/* ---- Slice header ----------------------------------------------------------------------- */

void zarn_slice_header_setup(zarn_encoder *h, zarn_slice_header *sh, const zarn_sps *sps,
                        const zarn_pps *pps, int idr_pic_id, int frame_num, int qp)
{
    // sh->i_type is read below but not set here, so it must be in place before the call, as must
    // the reference lists of a B slice.
    const zarn_param *p = &h->param;
    sh->sps = sps;
    sh->pps = pps;
    sh->i_first_mb = 0;
    // The last macroblock is inclusive. With sliced threads, bands_prepare replaces both ends in
    // each band's context.
    sh->i_last_mb = h->mb.i_size_in_mbs - 1;
    sh->i_pps_id = pps->i_id;
    sh->i_frame_num = frame_num;
    sh->b_mbaff = p->b_interlaced;
    sh->b_field_pic = 0;
    sh->b_bottom_field = 0;
    // A negative id marks a non-IDR picture; zarn_slice_header_write tests the sign to choose the
    // syntax.
    sh->i_idr_pic_id = idr_pic_id;
    sh->i_poc = 0;
    sh->i_delta_poc_bottom = 0;
    sh->i_delta_poc[0] = sh->i_delta_poc[1] = 0;
    sh->i_redundant_pic_cnt = 0;

    h->mb.b_direct_auto_write = p->analyse.i_direct == ZARN_DIRECT_PRED_AUTO && p->i_bframes &&
                                (p->rc.b_stat_write || !p->rc.b_stat_read || (h->rc && h->rc->b_direct_auto_write));
    if (sh->i_type == ZARN_SLICE_TYPE_B) {
        if (h->ref_list[1][0]->i_ref0_poc == h->ref_list[0][0]->i_poc) {
            const zarn_rc_stats_entry *first_pass = h->rc ? h->rc->entry_cur : NULL;
            // Score 1 belongs to spatial and score 0 to temporal, and a tie picks temporal. When
            // scores are not being gathered, automatic mode follows the first pass's 's' or 't';
            // with neither recorded, the last branch yields temporal.
            if (h->mb.b_direct_auto_write)
                sh->b_direct_spatial_mv_pred = h->stat.i_direct_score[1] > h->stat.i_direct_score[0];
            else if (p->analyse.i_direct == ZARN_DIRECT_PRED_AUTO && first_pass &&
                     (first_pass->direct_mode == 's' || first_pass->direct_mode == 't'))
                sh->b_direct_spatial_mv_pred = first_pass->direct_mode == 's';
            else
                sh->b_direct_spatial_mv_pred = p->analyse.i_direct == ZARN_DIRECT_PRED_SPATIAL;
        } else {
            /* Temporal direct needs the co-located frame's own list-0 reference. */
            h->mb.b_direct_auto_write = 0;
            sh->b_direct_spatial_mv_pred = 1;
        }
    }

    sh->b_num_ref_idx_override = 0;
    // One active reference per list, without an override, is only the starting state; longer lists
    // need the counts and the flag changed after this call.
    sh->i_num_ref_idx_l0_active = 1;
    sh->i_num_ref_idx_l1_active = 1;
    const int frame_num_mask = (1 << sps->i_log2_max_frame_num) - 1;
    for (int list = 0; list < 2; list++) {
        sh->b_ref_pic_list_reordering[list] = h->b_list_reorder[list];
        if (!h->b_list_reorder[list])
            continue;
        // Each entry is coded relative to the one before, starting from the current frame number.
        // With frame_num 10 and references 8 and 9, the differences are -2 and 1, giving idc 0,
        // arg 1 and then idc 1, arg 0. A repeated reference has difference 0, so arg becomes -1
        // masked, a full turn of the frame number that lands on the same frame.
        int pred = frame_num;
        for (int i = 0; i < h->i_ref[list]; i++) {
            const int diff = h->ref_list[list][i]->i_frame_num - pred;
            sh->ref_pic_list_order[list][i].idc = diff > 0;
            sh->ref_pic_list_order[list][i].arg = (abs(diff) - 1) & frame_num_mask;
            pred = h->ref_list[list][i]->i_frame_num;
        }
    }

    sh->i_cabac_init_idc = p->i_cabac_init_idc;
    sh->i_qp = ZARN_MIN(qp, ZARN_QP_MAX_SPEC);
    sh->i_qp_delta = sh->i_qp - pps->i_pic_init_qp;
    sh->b_sp_for_swidth = 0;
    sh->i_qs_delta = 0;

    // The filter's thresholds are zero for indices up to 15, so filtering could change nothing
    // there. With qp 17 and a smaller offset of -1 the sum is 15 and the filter is turned off,
    // unless macroblocks may have a higher qp than the slice. Mode 2 filters inside slices but not
    // across their edges, which keeps the bands independent.
    const int deblock_thresh = qp + 2 * ZARN_MIN(p->i_deblock_alpha_offset, p->i_deblock_beta_offset);
    if (p->b_deblock && (h->mb.b_qp_varies || deblock_thresh > 15))
        sh->i_disable_deblocking_filter_idc = p->b_sliced_threads ? 2 : 0;
    else
        sh->i_disable_deblocking_filter_idc = 1;
    sh->i_alpha_c0_offset = 2 * p->i_deblock_alpha_offset;
    sh->i_beta_offset = 2 * p->i_deblock_beta_offset;
}

void zarn_slice_header_write(zarn_bit_writer *w, zarn_slice_header *sh, int nal_ref_idc)
{
    const zarn_sps *sps = sh->sps;
    const zarn_pps *pps = sh->pps;

    // With MBAFF the address counts macroblock pairs. At width 10, macroblock 45 is row 4, column
    // 5, and is coded as 2 * 10 + 5 = 25. The row must be even, which band_rows ensures by
    // shifting whole pairs.
    if (sh->b_mbaff) {
        const int width = sps->i_width_in_mbs;
        const int first_x = sh->i_first_mb % width;
        const int first_y = sh->i_first_mb / width;
        assert(!(first_y & 1));
        zarn_bits_write_ue_large(w, (unsigned)((first_y >> 1) * width + first_x));
    } else {
        zarn_bits_write_ue_large(w, (unsigned)sh->i_first_mb);
    }
    // Adding 5 selects the slice type values that promise every slice of the picture has this same
    // type.
    zarn_bits_write_ue_large(w, (unsigned)(sh->i_type + 5));
    zarn_bits_write_ue_large(w, (unsigned)sh->i_pps_id);
    zarn_bw_write(w, sps->i_log2_max_frame_num,
                  (uint32_t)sh->i_frame_num & ((1u << sps->i_log2_max_frame_num) - 1));

    if (!sps->b_frame_mbs_only) {
        zarn_bw_write1(w, (uint32_t)sh->b_field_pic);
        if (sh->b_field_pic)
            zarn_bw_write1(w, (uint32_t)sh->b_bottom_field);
    }
    if (sh->i_idr_pic_id >= 0)
        zarn_bits_write_ue_large(w, (unsigned)sh->i_idr_pic_id);

    if (sps->i_poc_type == 0) {
        // Only the low bits are sent, and the unsigned cast makes negative counts wrap properly:
        // with 4 bits, -2 is written as 14.
        zarn_bw_write(w, sps->i_log2_max_poc_lsb,
                      (uint32_t)sh->i_poc & ((1u << sps->i_log2_max_poc_lsb) - 1));
        if (pps->b_pic_order && !sh->b_field_pic)
            zarn_bw_write_se(w, sh->i_delta_poc_bottom);
    }
    if (pps->b_redundant_pic_cnt)
        zarn_bits_write_ue_large(w, (unsigned)sh->i_redundant_pic_cnt);

    if (sh->i_type == ZARN_SLICE_TYPE_B)
        zarn_bw_write1(w, (uint32_t)sh->b_direct_spatial_mv_pred);

    if (sh->i_type == ZARN_SLICE_TYPE_P || sh->i_type == ZARN_SLICE_TYPE_B) {
        zarn_bw_write1(w, (uint32_t)sh->b_num_ref_idx_override);
        if (sh->b_num_ref_idx_override) {
            zarn_bits_write_ue_large(w, (unsigned)(sh->i_num_ref_idx_l0_active - 1));
            if (sh->i_type == ZARN_SLICE_TYPE_B)
                zarn_bits_write_ue_large(w, (unsigned)(sh->i_num_ref_idx_l1_active - 1));
        }
    }

    if (sh->i_type != ZARN_SLICE_TYPE_I) {
        const int active[2] = {sh->i_num_ref_idx_l0_active, sh->i_num_ref_idx_l1_active};
        for (int list = 0; list <= (sh->i_type == ZARN_SLICE_TYPE_B); list++) {
            zarn_bw_write1(w, (uint32_t)sh->b_ref_pic_list_reordering[list]);
            if (!sh->b_ref_pic_list_reordering[list])
                continue;
            // The loop runs over the active count, while zarn_slice_header_setup filled one entry
            // per i_ref, so the active count must not exceed the list length.
            for (int i = 0; i < active[list]; i++) {
                zarn_bits_write_ue_large(w, (unsigned)sh->ref_pic_list_order[list][i].idc);
                zarn_bits_write_ue_large(w, (unsigned)sh->ref_pic_list_order[list][i].arg);
            }
            // The value 3 ends the list of reordering commands.
            zarn_bits_write_ue_large(w, 3);
        }
    }

    sh->b_weighted_pred = 0;
    if (pps->b_weighted_pred && sh->i_type == ZARN_SLICE_TYPE_P) {
        sh->b_weighted_pred = sh->weight[0][0].weight_fn || sh->weight[0][1].weight_fn ||
                              sh->weight[0][2].weight_fn;
        // The denominators are sent once, from reference 0, so the weights of all references must
        // be scaled to them; the two chroma planes share one.
        zarn_bits_write_ue_large(w, (unsigned)sh->weight[0][0].i_denom);
        zarn_bits_write_ue_large(w, (unsigned)sh->weight[0][1].i_denom);
        for (int i = 0; i < sh->i_num_ref_idx_l0_active; i++) {
            const int luma = !!sh->weight[i][0].weight_fn;
            // One flag covers both chroma planes, so both are written even if only one is
            // weighted.
            const int chroma = sh->weight[i][1].weight_fn || sh->weight[i][2].weight_fn;
            zarn_bw_write1(w, (uint32_t)luma);
            if (luma) {
                zarn_bw_write_se(w, sh->weight[i][0].i_scale);
                zarn_bw_write_se(w, sh->weight[i][0].i_offset);
            }
            zarn_bw_write1(w, (uint32_t)chroma);
            if (chroma)
                for (int j = 1; j < 3; j++) {
                    zarn_bw_write_se(w, sh->weight[i][j].i_scale);
                    zarn_bw_write_se(w, sh->weight[i][j].i_offset);
                }
        }
    }

    if (nal_ref_idc) {
        if (sh->i_idr_pic_id >= 0) {
            zarn_bw_write1(w, 0); /* no_output_of_prior_pics_flag */
            zarn_bw_write1(w, 0); /* long_term_reference_flag */
        } else {
            zarn_bw_write1(w, sh->i_mmco_count > 0);
            if (sh->i_mmco_count > 0) {
                for (int i = 0; i < sh->i_mmco_count; i++) {
                    // Operation 1 drops a short-term reference, and 0 ends the list. The
                    // difference must be at least 1, since it is coded minus one as unsigned.
                    zarn_bits_write_ue_large(w, 1);
                    zarn_bits_write_ue_large(w, (unsigned)(sh->mmco[i].i_difference_of_pic_nums - 1));
                }
                zarn_bits_write_ue_large(w, 0);
            }
        }
    }

    if (pps->b_cabac && sh->i_type != ZARN_SLICE_TYPE_I)
        zarn_bits_write_ue_large(w, (unsigned)sh->i_cabac_init_idc);

    zarn_bw_write_se(w, sh->i_qp_delta);

    if (pps->b_deblocking_filter_control) {
        zarn_bits_write_ue_large(w, (unsigned)sh->i_disable_deblocking_filter_idc);
        if (sh->i_disable_deblocking_filter_idc != 1) {
            // The offsets are kept doubled but coded halved; being even, negative ones also halve
            // exactly.
            zarn_bw_write_se(w, sh->i_alpha_c0_offset >> 1);
            zarn_bw_write_se(w, sh->i_beta_offset >> 1);
        }
    }
}
