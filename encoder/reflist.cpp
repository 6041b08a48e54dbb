/*
 * reflist.cpp: the decoded picture buffer, the two reference lists of a frame,
 * memory-management and reordering commands, and the slice header.
 */
#include "encoder/internal.h"
#include "encoder/ratecontrol.h"

/* Removes entry i of a NULL-terminated list and returns it. */
static zarn_frame *list_remove(zarn_frame **list, int i)
{
    zarn_frame *f = list[i];
    for (; list[i]; i++)
        list[i] = list[i + 1];
    return f;
}

static int list_count(zarn_frame *const *list)
{
    int n = 0;
    while (list[n])
        n++;
    return n;
}

/* ---- Decoded picture buffer -------------------------------------------------------- */

void zarn_reference_update(zarn_encoder *h)
{
    zarn_frame **ref = h->frames.reference;
    /* Frames the previous slice header told the decoder to forget. */
    for (int m = 0; m < h->sh.i_mmco_count; m++)
        for (int i = 0; ref[i]; i++)
            if (ref[i]->i_poc == h->sh.mmco[m].i_poc) {
                zarn_frame_release(h, list_remove(ref, i));
                break;
            }
    zarn_frame_list_append(ref, h->recon_frame);
    if (list_count(ref) > h->sps->i_num_ref_frames)
        zarn_frame_release(h, zarn_frame_list_take_first(ref));
}

void zarn_reference_reset(zarn_encoder *h)
{
    while (h->frames.reference[0])
        zarn_frame_release(h, zarn_frame_list_take_first(h->frames.reference));
}

void zarn_reference_prune_mmco(zarn_encoder *h)
{
    const int strict = h->param.i_b_pyramid == ZARN_B_PYRAMID_STRICT;
    int b_delayed = 0;
    /* A B-frame coded later than its display position needs room in the DPB. */
    for (int i = 0; h->frames.current[i] && h->frames.current[i]->i_type == ZARN_FRAMETYPE_B; i++)
        b_delayed |= h->frames.current[i]->i_coded_index !=
                     h->frames.current[i]->i_frame + h->sps->vui.i_num_reorder_frames;
    if (!strict && !b_delayed && h->frames.i_open_gop_poc == -1)
        return;

    zarn_frame **ref = h->frames.reference;
    int i = 0;
    while (ref[i]) {
        if ((strict && ref[i]->i_type == ZARN_FRAMETYPE_B_REF) ||
            (ref[i]->i_poc < h->frames.i_open_gop_poc && h->sh.i_type != ZARN_SLICE_TYPE_B)) {
            assert(h->sh.i_mmco_count < 16);
            h->sh.mmco[h->sh.i_mmco_count].i_difference_of_pic_nums = h->i_frame_num - ref[i]->i_frame_num;
            h->sh.mmco[h->sh.i_mmco_count].i_poc = ref[i]->i_poc;
            h->sh.i_mmco_count++;
            zarn_frame_release(h, list_remove(ref, i));
            h->b_list_reorder[0] = 1;
            continue;
        }
        i++;
    }
    if (h->param.i_b_pyramid)
        h->sh.i_mmco_drop_count = ZARN_MAX(i + 2 - h->frames.i_dpb_size, 0);
}

/* ---- Lists ------------------------------------------------------------------------------- */

static int ref_distance(const zarn_encoder *h, const zarn_frame *ref)
{
    int a = h->fenc->i_frame;
    int b = ref->i_frame;
    if (h->param.i_frame_packing == 5) {
        /* Temporal interleaving: both views of an instant are equally near. */
        return abs((a & ~1) - (b & ~1)) + ((a & 1) != (b & 1));
    }
    return abs(a - b);
}

void zarn_ref_list_reorder_check(zarn_encoder *h)
{
    for (int i = 0; h->frames.reference[i]; i++)
        if (__atomic_load_n(&h->frames.reference[i]->b_corrupt, __ATOMIC_RELAXED)) {
            h->b_list_reorder[0] = 1;
            return;
        }
    for (int list = 0; list <= (h->sh.i_type == ZARN_SLICE_TYPE_B); list++)
        for (int i = 0; i < h->i_ref[list] - 1; i++) {
            const zarn_frame *a = h->ref_list[list][i];
            const zarn_frame *b = h->ref_list[list][i + 1];
            const int frame_num_diff = b->i_frame_num - a->i_frame_num;
            const int poc_diff = b->i_poc - a->i_poc;
            if (h->sh.i_type == ZARN_SLICE_TYPE_P ? frame_num_diff > 0
                : list == 1                       ? poc_diff < 0
                                                  : poc_diff > 0) {
                h->b_list_reorder[list] = 1;
                break;
            }
        }
}

int zarn_ref_duplicate_weighted(zarn_encoder *h, int ref_index, const zarn_weight *w)
{
    if (h->i_ref[0] <= 1 || h->param.analyse.i_weightp != ZARN_WEIGHTP_SMART)
        return -1;
#if ZARN_HIGH_BIT_DEPTH
    /* Only the blind duplicate (no weight at all) is used in these builds. */
    if (w[0].weight_fn || w[1].weight_fn || w[2].weight_fn)
        return -1;
#endif
    zarn_frame *dup = zarn_frame_obtain_blank(h);
    if (!dup)
        return -1;
    zarn_frame *base = h->ref_list[0][ref_index];
    /* The base may still be coded on another frame thread, which publishes
     * its progress under the frame's lock; the copy's own progress and lock
     * are never used (waits go to the base). */
    /* What follows the prediction state (caller SEI, opaque, macroblock
     * flags) belongs to the base's coding and is released by its thread. */
    const size_t shared = offsetof(zarn_frame, user_sei);
    zarn_mutex_lock(&base->mutex);
    memcpy(dup, base, shared);
    zarn_mutex_unlock(&base->mutex);
    memset((uint8_t *)dup + shared, 0, sizeof(zarn_frame) - shared);
    dup->i_reference_count = 1;
    dup->b_duplicate = 1;
    dup->p_base_frame = base;
    memcpy(h->fenc->weight[1], w, 3 * sizeof(zarn_weight));
    h->b_list_reorder[0] = 1;
    if (h->i_ref[0] < ZARN_REF_MAX)
        h->i_ref[0]++;
    h->ref_list[0][ZARN_REF_MAX - 1] = NULL;
    for (int i = ZARN_REF_MAX - 1; i > 1; i--)
        h->ref_list[0][i] = h->ref_list[0][i - 1];
    h->ref_list[0][1] = dup;
    return 1;
}

/* Bubble sort restarting after every swap: the lists are short and nearly
 * sorted, and the resulting order on ties is the one every decoder of our
 * streams has seen so far. */
static void sort_by_input_desc(zarn_frame **list, int n)
{
    for (int i = 0; i < n - 1;) {
        if (list[i]->i_frame < list[i + 1]->i_frame) {
            zarn_frame *t = list[i];
            list[i] = list[i + 1];
            list[i + 1] = t;
            i = 0;
            continue;
        }
        i++;
    }
}

static void sort_by_distance(const zarn_encoder *h, zarn_frame **list, int n)
{
    for (int i = 0; i < n - 1;) {
        if (ref_distance(h, list[i]) > ref_distance(h, list[i + 1])) {
            zarn_frame *t = list[i];
            list[i] = list[i + 1];
            list[i + 1] = t;
            i = 0;
            continue;
        }
        i++;
    }
}

static void reference_weighted_duplicates(zarn_encoder *h)
{
    static const zarn_weight no_weight[3] = {};
    zarn_weight *w = h->fenc->weight[0];
    int idx = -1;
    if (!w[0].weight_fn) {
        zarn_weight blind[3] = {};
        blind[0].i_scale = 1;
        blind[0].i_denom = 0;
        blind[0].i_offset = -1;
        h->fenc->weight[0][0].i_denom = 0;
        idx = zarn_ref_duplicate_weighted(h, 0, blind);
    } else {
        if (w[0].i_scale == 1 << w[0].i_denom) {
            /* An identity scale costs nothing as scale 1 at denominator 0. */
            w[0].i_scale = 1;
            w[0].i_denom = 0;
            h->mc_kernels.weight_prepare(h, &w[0]);
        }
        idx = zarn_ref_duplicate_weighted(h, 0, no_weight);
        if (w[0].i_offset > -128) {
            zarn_weight dup[3];
            memcpy(dup, w, sizeof(dup));
            dup[0].i_offset--;
            h->mc_kernels.weight_prepare(h, &dup[0]);
            idx = zarn_ref_duplicate_weighted(h, 0, dup);
        }
    }
    h->mb.i_blind_dup_ref = idx;
}

void zarn_reference_build_lists(zarn_encoder *h, int poc)
{
    h->i_ref[0] = h->i_ref[1] = 0;
    h->ref_nearest[0] = h->ref_nearest[1] = NULL;
    h->mb.i_blind_dup_ref = -1;
    if (h->sh.i_type == ZARN_SLICE_TYPE_I)
        return;

    /* Unusable frames are left out. A job on another thread may fail after
     * the frame's start chose its type: a list the slice type needs that is
     * left empty then takes them back, as a damaged picture is still a
     * decodable one and a slice type without its list is not. */
    const int lists = h->sh.i_type == ZARN_SLICE_TYPE_B ? 2 : 1;
    for (int list = 0; list < 2; list++) {
        for (int take_unusable = 0; take_unusable <= (list < lists) && !h->i_ref[list]; take_unusable++)
            for (int i = 0; h->frames.reference[i]; i++) {
                zarn_frame *f = h->frames.reference[i];
                if (!take_unusable && __atomic_load_n(&f->b_corrupt, __ATOMIC_RELAXED))
                    continue;
                if (list ? f->i_poc > poc : f->i_poc < poc)
                    h->ref_list[list][h->i_ref[list]++] = f;
            }
        h->ref_list[list][h->i_ref[list]] = NULL;
    }

    if (h->sh.i_mmco_drop_count > 0) {
        sort_by_input_desc(h->ref_list[0], h->i_ref[0]);
        for (int i = h->i_ref[0] - 1; i >= h->i_ref[0] - h->sh.i_mmco_drop_count && i >= 0; i--) {
            assert(h->sh.i_mmco_count < 16);
            h->sh.mmco[h->sh.i_mmco_count].i_difference_of_pic_nums =
                h->i_frame_num - h->ref_list[0][i]->i_frame_num;
            h->sh.mmco[h->sh.i_mmco_count].i_poc = h->ref_list[0][i]->i_poc;
            h->sh.i_mmco_count++;
        }
    }

    for (int list = 0; list < 2; list++) {
        if (h->i_ref[list]) {
            zarn_frame *nearest = h->ref_list[list][0];
            for (int i = 1; i < h->i_ref[list]; i++) {
                zarn_frame *f = h->ref_list[list][i];
                if (list ? f->i_poc < nearest->i_poc : f->i_poc > nearest->i_poc)
                    nearest = f;
            }
            h->ref_nearest[list] = nearest;
        }
        sort_by_distance(h, h->ref_list[list], h->i_ref[list]);
    }

    zarn_ref_list_reorder_check(h);

    h->i_ref[1] = ZARN_MIN(h->i_ref[1], h->frames.i_max_refs_l1);
    h->i_ref[0] = ZARN_MIN(h->i_ref[0], h->frames.i_max_refs_l0);
    h->i_ref[0] = ZARN_MIN(h->i_ref[0], h->param.i_frameref);
    if (h->param.b_bluray_compat && ZARN_FRAMETYPE_IS_B(h->fenc->i_type) && h->i_ref[0])
        h->i_ref[0] = ZARN_MIN(h->i_ref[0], ZARN_FRAMETYPE_IS_B(h->ref_list[0][0]->i_type) ? 2 : 1);

    if (h->sh.i_type == ZARN_SLICE_TYPE_P && h->param.analyse.i_weightp >= ZARN_WEIGHTP_SIMPLE)
        reference_weighted_duplicates(h);

    assert(h->i_ref[0] + h->i_ref[1] <= ZARN_REF_MAX);
    h->ref_list[0][h->i_ref[0]] = NULL;
    h->ref_list[1][h->i_ref[1]] = NULL;
}

/* ---- Slice header ----------------------------------------------------------------------- */

void zarn_slice_header_setup(zarn_encoder *h, zarn_slice_header *sh, const zarn_sps *sps,
                        const zarn_pps *pps, int idr_pic_id, int frame_num, int qp)
{
    const zarn_param *p = &h->param;
    sh->sps = sps;
    sh->pps = pps;
    sh->i_first_mb = 0;
    sh->i_last_mb = h->mb.i_size_in_mbs - 1;
    sh->i_pps_id = pps->i_id;
    sh->i_frame_num = frame_num;
    sh->b_mbaff = p->b_interlaced;
    sh->b_field_pic = 0;
    sh->b_bottom_field = 0;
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
    sh->i_num_ref_idx_l0_active = 1;
    sh->i_num_ref_idx_l1_active = 1;
    const int frame_num_mask = (1 << sps->i_log2_max_frame_num) - 1;
    for (int list = 0; list < 2; list++) {
        sh->b_ref_pic_list_reordering[list] = h->b_list_reorder[list];
        if (!h->b_list_reorder[list])
            continue;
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

    if (sh->b_mbaff) {
        const int width = sps->i_width_in_mbs;
        const int first_x = sh->i_first_mb % width;
        const int first_y = sh->i_first_mb / width;
        assert(!(first_y & 1));
        zarn_bits_write_ue_large(w, (unsigned)((first_y >> 1) * width + first_x));
    } else {
        zarn_bits_write_ue_large(w, (unsigned)sh->i_first_mb);
    }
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
            for (int i = 0; i < active[list]; i++) {
                zarn_bits_write_ue_large(w, (unsigned)sh->ref_pic_list_order[list][i].idc);
                zarn_bits_write_ue_large(w, (unsigned)sh->ref_pic_list_order[list][i].arg);
            }
            zarn_bits_write_ue_large(w, 3);
        }
    }

    sh->b_weighted_pred = 0;
    if (pps->b_weighted_pred && sh->i_type == ZARN_SLICE_TYPE_P) {
        sh->b_weighted_pred = sh->weight[0][0].weight_fn || sh->weight[0][1].weight_fn ||
                              sh->weight[0][2].weight_fn;
        zarn_bits_write_ue_large(w, (unsigned)sh->weight[0][0].i_denom);
        zarn_bits_write_ue_large(w, (unsigned)sh->weight[0][1].i_denom);
        for (int i = 0; i < sh->i_num_ref_idx_l0_active; i++) {
            const int luma = !!sh->weight[i][0].weight_fn;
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
            zarn_bw_write_se(w, sh->i_alpha_c0_offset >> 1);
            zarn_bw_write_se(w, sh->i_beta_offset >> 1);
        }
    }
}
