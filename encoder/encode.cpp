/*
 * encode.cpp: the per-picture entry point. A picture is copied into an input
 * frame and queued in the lookahead; once enough frames are buffered the next
 * decided frame is numbered, given its references and the NAL units that
 * precede its slices, and coded; the call returns the oldest finished frame.
 */
#include "encoder/internal.h"
#include "encoder/lookahead.h"
#include "encoder/ratecontrol.h"
#include "encoder/set.h"
#include "encoder/sei.h"
#include "encoder/weightp.h"
#include "common/macroblock.h"
#include "common/worker_pool.h"
#include "common/cpu.h"

/* ---- Input ------------------------------------------------------------------------------- */

static intptr_t aq_frame_offsets_call(intptr_t h, intptr_t frame, intptr_t offsets)
{
    zarn_aq_frame_offsets((zarn_encoder *)h, (zarn_frame *)frame, (const float *)offsets);
    return 0;
}

int zarn_encoder_frame_input(zarn_encoder *h, zarn_picture *pic_in)
{
    zarn_frame *fenc = zarn_frame_obtain(h, 0);
    if (!fenc)
        return -1;
    if (zarn_frame_import_picture(h, fenc, pic_in) < 0) {
        zarn_frame_release(h, fenc);
        return -1;
    }
    if (h->param.i_width != 16 * h->mb.i_width_in_mbs || h->param.i_height != 16 * h->mb.i_height_in_mbs)
        zarn_frame_pad_to_mb_size(h, fenc);

    fenc->i_frame = h->frames.i_input_count++;
    if (fenc->i_frame == 0)
        h->frames.i_pts_first = fenc->i_pts;
    if (h->frames.i_b_delay && fenc->i_frame == h->frames.i_b_delay)
        h->frames.i_dts_shift = fenc->i_pts - h->frames.i_pts_first;
    if (h->param.b_variable_rate_input && fenc->i_pts <= h->frames.i_max_pts_seen)
        zarn_log_message(h, ZARN_LOG_WARNING, "non-strictly-monotonic PTS\n");
    h->frames.i_max_pts_seen_prev = h->frames.i_max_pts_seen;
    h->frames.i_max_pts_seen = fenc->i_pts;

    /* No table is indexed by a picture structure outside 0..9. */
    if (fenc->i_pic_struct < ZARN_PICSTRUCT_AUTO || fenc->i_pic_struct > ZARN_PICSTRUCT_FRAME_TRIPLING)
        fenc->i_pic_struct = ZARN_PICSTRUCT_AUTO;
    if (fenc->i_pic_struct == ZARN_PICSTRUCT_AUTO) {
        const zarn_param *fp = fenc->param ? fenc->param : &h->param;
        if (fp->b_interlaced)
            fenc->i_pic_struct = fp->b_tff ? ZARN_PICSTRUCT_TOP_THEN_BOTTOM : ZARN_PICSTRUCT_BOTTOM_THEN_TOP;
        else
            fenc->i_pic_struct = ZARN_PICSTRUCT_FRAME;
    }

    /* Reference frames of a pass that reads MB-tree statistics take their
     * offsets from the file; every other frame measures its own. */
    if (h->param.rc.b_mbtree && h->param.rc.b_stat_read) {
        if (zarn_ratecontrol_mbtree_read(h, fenc, pic_in->side_data.qp_offsets) < 0) {
            zarn_frame_release(h, fenc);
            return -1;
        }
    } else {
        zarn_call_on_aligned_stack(aq_frame_offsets_call, (intptr_t)h, (intptr_t)fenc,
                                   (intptr_t)pic_in->side_data.qp_offsets);
    }
    if (pic_in->side_data.qp_offsets_free && pic_in->side_data.qp_offsets) {
        pic_in->side_data.qp_offsets_free(pic_in->side_data.qp_offsets);
        pic_in->side_data.qp_offsets = NULL;
    }
    if (h->frames.b_have_lowres)
        zarn_frame_lowres_prepare(h, fenc);
    /* The adaptive-quantisation pass gathers the plane statistics, with or
     * without offsets to measure; only where MB-tree statistics are read does
     * it not run (for the reference frames of the first pass). */
    if (h->param.analyse.i_weightp > 0 && !h->param.rc.i_aq_mode && h->param.rc.b_mbtree &&
        h->param.rc.b_stat_read)
        zarn_weight_plane_statistics(h, fenc);

    if (zarn_lookahead_add_frame(h, fenc) < 0) {
        zarn_frame_release(h, fenc);
        return -1;
    }
    if (h->frames.i_input_count <= h->frames.i_delay + 1 - h->i_thread_frames)
        return 0;
    return 1;
}

/* ---- Frame set-up ----------------------------------------------------------------------- */

int zarn_encoder_frame_start(zarn_encoder *h)
{
    h->i_frame++;
    if (!h->frames.current[0])
        zarn_lookahead_take_decided(h);
    if (!h->frames.current[0])
        return 0;

    h->fenc = zarn_frame_list_take_first(h->frames.current);
    zarn_frame *fenc = h->fenc;
    if (h->param.b_sliced_threads && zarn_wait_slice_threads(h) < 0)
        return -1;
    if (h->i_frame == h->i_thread_frames - 1)
        h->i_pipeline_first_pts = fenc->i_pts_in_coding_order;

    if (h->b_reconfig) {
        zarn_encoder_apply_params(h, &h->reconfig_copy->param);
        h->b_reconfig = 0;
    }
    if (fenc->param) {
        zarn_encoder_apply_params(h, fenc->param);
        if (fenc->param->pf_free_self) {
            fenc->param->pf_free_self(fenc->param);
            fenc->param = NULL;
        }
    }
    zarn_lookahead_follow_params(h);

    if (h->recon_frame->b_reference) {
        zarn_reference_update(h);
        h->recon_frame = zarn_frame_obtain(h, 1);
        if (!h->recon_frame)
            return -1;
    } else if (h->i_thread_frames > 1) {
        zarn_frame_release(h, h->recon_frame);
        h->recon_frame = zarn_frame_obtain(h, 1);
        if (!h->recon_frame)
            return -1;
    }
    zarn_frame *rec = h->recon_frame;
    rec->i_rows_done = -1;

    /* A frame whose references are all lost (invalidated, or a failed job's)
     * restarts the stream. A B frame needs one on each side: frames coded
     * after such a restart but shown before it have none before them and are
     * coded intra (a reference, so that the B frames around them keep one on
     * each side); one whose later reference is lost predicts forward only. */
    if (!ZARN_FRAMETYPE_IS_I(fenc->i_type)) {
        int before = 0, after = 0;
        for (int i = 0; h->frames.reference[i]; i++) {
            const zarn_frame *ref = h->frames.reference[i];
            if (__atomic_load_n(&ref->b_corrupt, __ATOMIC_RELAXED))
                continue;
            if (ref->i_frame < fenc->i_frame)
                before++;
            else
                after++;
        }
        if (!before && !after) {
            fenc->i_type = ZARN_FRAMETYPE_IDR;
            fenc->b_keyframe = 1;
        } else if (ZARN_FRAMETYPE_IS_B(fenc->i_type)) {
            if (!before)
                fenc->i_type = ZARN_FRAMETYPE_I;
            else if (!after)
                fenc->i_type = ZARN_FRAMETYPE_P;
        }
    }

    if (fenc->b_keyframe) {
        h->frames.i_prev_keyframe = fenc->i_frame;
        if (fenc->i_type == ZARN_FRAMETYPE_IDR) {
            h->i_frame_num = 0;
            h->frames.i_prev_idr_frame = fenc->i_frame;
        }
    }
    h->sh.i_mmco_count = 0;
    h->sh.i_mmco_drop_count = 0;
    h->b_list_reorder[0] = h->b_list_reorder[1] = 0;
    fenc->i_poc = 2 * (fenc->i_frame - ZARN_MAX(h->frames.i_prev_idr_frame, 0));
    rec->i_poc = fenc->i_poc;

    switch (fenc->i_type) {
    case ZARN_FRAMETYPE_IDR:
        h->i_nal_type = ZARN_NAL_SLICE_IDR;
        h->i_nal_ref_idc = ZARN_NAL_PRIORITY_HIGHEST;
        h->sh.i_type = ZARN_SLICE_TYPE_I;
        zarn_reference_reset(h);
        h->frames.i_open_gop_poc = -1;
        break;
    case ZARN_FRAMETYPE_I:
        h->i_nal_type = ZARN_NAL_SLICE;
        h->i_nal_ref_idc = ZARN_NAL_PRIORITY_HIGH;
        h->sh.i_type = ZARN_SLICE_TYPE_I;
        zarn_reference_prune_mmco(h);
        if (h->param.b_open_gop)
            h->frames.i_open_gop_poc = fenc->b_keyframe ? fenc->i_poc : -1;
        break;
    case ZARN_FRAMETYPE_P:
        h->i_nal_type = ZARN_NAL_SLICE;
        h->i_nal_ref_idc = ZARN_NAL_PRIORITY_HIGH;
        h->sh.i_type = ZARN_SLICE_TYPE_P;
        zarn_reference_prune_mmco(h);
        h->frames.i_open_gop_poc = -1;
        break;
    case ZARN_FRAMETYPE_B_REF:
        h->i_nal_type = ZARN_NAL_SLICE;
        h->i_nal_ref_idc = h->param.i_b_pyramid == ZARN_B_PYRAMID_STRICT ? ZARN_NAL_PRIORITY_LOW
                                                                           : ZARN_NAL_PRIORITY_HIGH;
        h->sh.i_type = ZARN_SLICE_TYPE_B;
        zarn_reference_prune_mmco(h);
        break;
    default:
        h->i_nal_type = ZARN_NAL_SLICE;
        h->i_nal_ref_idc = ZARN_NAL_PRIORITY_DISPOSABLE;
        h->sh.i_type = ZARN_SLICE_TYPE_B;
        break;
    }

    rec->i_type = fenc->i_type;
    rec->i_frame = fenc->i_frame;
    rec->b_reference = fenc->b_reference = h->i_nal_ref_idc != ZARN_NAL_PRIORITY_DISPOSABLE &&
                                           h->param.i_keyint > 1;
    zarn_frame_release_mb_flags(rec);
    rec->mb_flags = fenc->mb_flags;
    rec->mb_flags_free = fenc->mb_flags_free;
    fenc->mb_flags = NULL;
    fenc->mb_flags_free = NULL;

    rec->i_pts = fenc->i_pts;
    const int d = h->frames.i_b_delay;
    if (d) {
        rec->i_dts = h->i_frame > d ? h->frames.pts_ring[(h->i_frame - d) % d]
                                    : fenc->i_pts_in_coding_order - h->frames.i_dts_shift;
        h->frames.pts_ring[h->i_frame % d] = fenc->i_pts_in_coding_order;
    } else {
        rec->i_dts = fenc->i_pts_in_coding_order;
    }
    if (fenc->i_type == ZARN_FRAMETYPE_IDR)
        h->i_prev_idr_pts = fenc->i_pts;

    zarn_reference_build_lists(h, fenc->i_poc);
    /* A later pass orders list 0 by how much the first pass used each
     * reference. */
    if (h->param.rc.b_stat_read && h->sh.i_type != ZARN_SLICE_TYPE_I && zarn_ratecontrol_ref_order(h) == 0)
        zarn_ref_list_reorder_check(h);
    return 1;
}

/* The explicit weights of a P frame (found by the weighted-P analysis, in the
 * input frame's records) go into the slice header, and each weighted luma
 * reference gets its weighted copy. */
static void encoder_slice_weights(zarn_encoder *h)
{
    zarn_frame *fenc = h->fenc;
    zarn_slice_header *sh = &h->sh;
    const int mbaff = !!h->param.b_interlaced;
    memset(sh->weight, 0, sizeof(sh->weight));
    fenc->i_rows_weighted = 0;
    for (int i = 0; i < h->i_ref[0] && i < 16; i++)
        fenc->weighted_luma[i] = h->ref_list[0][i]->plane[0];
    if (sh->i_type != ZARN_SLICE_TYPE_P || h->param.analyse.i_weightp <= 0)
        return;

    int luma_denom = -1, chroma_denom = -1, buffers = 0;
    for (int i = 0; i < h->i_ref[0] && i < 16; i++) {
        zarn_weight *w = sh->weight[i];
        for (int p = 0; p < 3; p++) {
            const zarn_weight *fw = &fenc->weight[i][p];
            if (!fw->weight_fn)
                continue;
            w[p] = *fw;
            if (fw->i_scale == 1 << fw->i_denom && fw->i_offset == 0) {
                /* Identity: nothing to code or to compute. */
                w[p].weight_fn = NULL;
                continue;
            }
            int *denom = p ? &chroma_denom : &luma_denom;
            assert(fw->i_denom >= 0 && fw->i_denom <= 7);
            assert(*denom < 0 || *denom == fw->i_denom);
            *denom = fw->i_denom;
            if (p == 0 && buffers < 16 && h->mb.weighted_planes[buffers]) {
                zarn_frame *ref = h->ref_list[0][i];
                const intptr_t stride = ref->i_stride[0];
                const int padv = 32 << mbaff;
                pixel *buf = h->mb.weighted_planes[buffers++];
                fenc->weighted_luma[i] = buf + padv * stride + 32;
                if (h->param.i_threads == 1) {
                    zarn_weight_plane(h, buf, stride, ref->plane[0] - padv * stride - 32, stride, ref->i_width[0] + 64,
                                      ref->i_height[0] + 2 * padv, &w[0]);
                    fenc->i_rows_weighted = ref->i_height[0] + 2 * padv;
                }
            } else if (p == 0) {
                w[0].weight_fn = NULL; /* no buffer for a weighted copy */
            }
        }
        /* A lone weighted chroma plane: the other is coded as identity. */
        for (int c = 1; c < 3; c++)
            if (w[3 - c].weight_fn && !w[c].weight_fn) {
                w[c].i_scale = 1 << w[3 - c].i_denom;
                w[c].i_denom = w[3 - c].i_denom;
                w[c].i_offset = 0;
            }
    }
    sh->weight[0][0].i_denom = ZARN_MAX(luma_denom, 0);
    sh->weight[0][1].i_denom = sh->weight[0][2].i_denom = ZARN_MAX(chroma_denom, 0);
    if (mbaff)
        for (int i = 2 * ZARN_MIN(h->i_ref[0], 16) - 1; i > 0; i--)
            memcpy(sh->weight[i], sh->weight[i >> 1], sizeof(sh->weight[i]));
}

void zarn_encoder_frame_header_setup(zarn_encoder *h, int qp)
{
    zarn_frame *fenc = h->fenc;
    zarn_frame *rec = h->recon_frame;
    zarn_slice_header *sh = &h->sh;

    if (h->i_ref[0])
        rec->i_ref0_poc = h->ref_list[0][0]->i_poc;

    if (fenc->i_type == ZARN_FRAMETYPE_IDR) {
        zarn_slice_header_setup(h, sh, h->sps, h->pps, h->i_idr_pic_id, h->i_frame_num, qp);
        if (h->param.i_avcintra_class)
            h->i_idr_pic_id = h->i_idr_pic_id == 5 ? 3 : h->i_idr_pic_id == 3 ? 4 : 5;
        else
            h->i_idr_pic_id ^= 1;
    } else {
        zarn_slice_header_setup(h, sh, h->sps, h->pps, -1, h->i_frame_num, qp);
        sh->i_num_ref_idx_l0_active = ZARN_MAX(h->i_ref[0], 1);
        sh->i_num_ref_idx_l1_active = ZARN_MAX(h->i_ref[1], 1);
        sh->b_num_ref_idx_override =
            sh->i_num_ref_idx_l0_active != h->pps->i_num_ref_idx_l0_default_active ||
            (sh->i_type == ZARN_SLICE_TYPE_B &&
             sh->i_num_ref_idx_l1_active != h->pps->i_num_ref_idx_l1_default_active);
    }
    if (fenc->i_type == ZARN_FRAMETYPE_B_REF && h->param.b_bluray_compat && sh->i_mmco_count) {
        h->b_sh_saved = 1;
        h->sh_saved = *sh;
    }
    rec->i_frame_num = sh->i_frame_num;

    if (h->sps->i_poc_type == 0) {
        sh->i_poc = fenc->i_poc;
        if (h->param.b_interlaced) {
            sh->i_delta_poc_bottom = h->param.b_tff ? 1 : -1;
            sh->i_poc += sh->i_delta_poc_bottom == -1;
        } else {
            sh->i_delta_poc_bottom = 0;
        }
        rec->i_delta_poc[0] = sh->i_delta_poc_bottom == -1;
        rec->i_delta_poc[1] = sh->i_delta_poc_bottom == 1;
    } else {
        rec->i_delta_poc[0] = rec->i_delta_poc[1] = 0;
    }

    encoder_slice_weights(h);

    zarn_mb_frame_setup(h);
    if (sh->i_type == ZARN_SLICE_TYPE_B)
        zarn_mb_bipred_setup(h);

    if (h->i_nal_ref_idc)
        h->i_frame_num++;
}

/* ---- NAL units ahead of the slices -------------------------------------------------------- */

/* Bytes one SEI message adds to the frame once framed. */
static int sei_overhead(zarn_encoder *h)
{
    const zarn_nal *nal = &h->out.nal[h->out.i_nal - 1];
    return nal->i_payload + 5 - (h->param.b_annexb && !h->param.i_avcintra_class && h->out.i_nal > 1);
}

static void intra_refresh_update(zarn_encoder *h)
{
    zarn_frame *fenc = h->fenc;
    zarn_frame *rec = h->recon_frame;
    const int width = h->mb.i_width_in_mbs;
    if (ZARN_FRAMETYPE_IS_I(fenc->i_type)) {
        rec->i_frames_since_refresh = 0;
        h->b_intra_refresh_requested = 0;
        rec->f_refresh_pos = (float)width;
    } else if (fenc->i_type == ZARN_FRAMETYPE_P && h->i_ref[0]) {
        const zarn_frame *ref = h->ref_list[0][0];
        const int d = (rec->i_poc - ref->i_poc) / 2;
        const float increment = ZARN_MAX((float)(width - 1) / h->param.i_keyint, 1.0f);
        rec->f_refresh_pos = ref->f_refresh_pos;
        rec->i_frames_since_refresh = ref->i_frames_since_refresh + d;
        if (rec->i_frames_since_refresh >= h->param.i_keyint ||
            (h->b_intra_refresh_requested && rec->f_refresh_pos + 0.5f >= width)) {
            rec->f_refresh_pos = 0;
            rec->i_frames_since_refresh = 0;
            h->b_intra_refresh_requested = 0;
            fenc->b_keyframe = 1;
        }
        rec->i_refresh_first_col = (int)(rec->f_refresh_pos + 0.5f);
        rec->f_refresh_pos += increment * d;
        rec->i_refresh_last_col = (int)(rec->f_refresh_pos + 0.5f);
        if (rec->i_refresh_last_col >= width - 1) {
            rec->f_refresh_pos = (float)width;
            rec->i_refresh_last_col = width - 1;
        }
    }
}

/* Writes every NAL unit of the frame that precedes its slices; the bytes they
 * take framed in *overhead. 0 or -1. */
static int encoder_write_leading_nals(zarn_encoder *h, int *overhead)
{
    zarn_bit_writer *w = &h->out.writer;
    zarn_frame *fenc = h->fenc;
    const zarn_param *p = &h->param;
    /* Room for every fixed-size message; caller payloads reserve their own. */
    const int64_t fixed = 4096;

    *overhead = 5;
    if (zarn_bitstream_reserve(h, fixed) < 0)
        return -1;

    if (p->b_aud) {
        const int pic_type = h->sh.i_type == ZARN_SLICE_TYPE_I ? 0
                             : h->sh.i_type == ZARN_SLICE_TYPE_P ? 1
                             : h->sh.i_type == ZARN_SLICE_TYPE_B ? 2
                                                                 : 7;
        zarn_bw_realign(w);
        zarn_nal_open(h, ZARN_NAL_AUD, ZARN_NAL_PRIORITY_DISPOSABLE);
        zarn_bw_write(w, 3, (uint32_t)pic_type);
        zarn_bw_rbsp_trailing(w);
        zarn_bw_flush(w);
        if (zarn_nal_close(h) < 0)
            return -1;
        *overhead += h->out.nal[h->out.i_nal - 1].i_payload + 5;
    }

    if (p->b_intra_refresh)
        intra_refresh_update(h);

    if (fenc->b_keyframe && p->b_repeat_headers) {
        if (zarn_parameter_sets_write(h) < 0)
            return -1;
        if (p->i_avcintra_class)
            zarn_avcintra_parameter_sets_pad(h, overhead);
        else
            *overhead += h->out.nal[h->out.i_nal - 2].i_payload + h->out.nal[h->out.i_nal - 1].i_payload + 10;
    }

    /* With several frame threads the buffer state is known only at the frame's
     * end, where the message is written and moved ahead of the slices. */
    if (fenc->b_keyframe && h->i_thread_frames == 1 && h->sps->vui.b_nal_hrd_parameters_present) {
        zarn_ratecontrol_cpb_fullness(h);
        zarn_nal_open(h, ZARN_NAL_SEI, ZARN_NAL_PRIORITY_DISPOSABLE);
        if (zarn_sei_buffering_write(h, w) < 0 || zarn_nal_close(h) < 0)
            return -1;
        *overhead += sei_overhead(h);
    }

    /* The caller's own SEI payloads: the buffer grows to take all of them
     * before the first is written. */
    zarn_sei *user = &fenc->user_sei;
    if (user->i_payloads) {
        const int64_t bytes = zarn_sei_user_payloads_bytes(user);
        if (bytes < 0) {
            zarn_log_message(h, ZARN_LOG_ERROR, "invalid SEI payloads of the picture\n");
            return -1;
        }
        if (zarn_bitstream_reserve(h, bytes + (int64_t)user->i_payloads * 72) < 0)
            return -1;
    }
    for (int i = 0; i < user->i_payloads; i++) {
        zarn_sei_payload *pl = &user->payloads[i];
        zarn_nal_open(h, ZARN_NAL_SEI, ZARN_NAL_PRIORITY_DISPOSABLE);
        if (zarn_sei_message_write(w, pl->payload, pl->i_payload_size, pl->i_payload_type) < 0)
            return -1;
        if (zarn_nal_close(h) < 0)
            return -1;
        *overhead += sei_overhead(h);
        if (user->pf_payload_free) {
            user->pf_payload_free(pl->payload);
            pl->payload = NULL;
        }
    }
    if (user->pf_payload_free) {
        user->pf_payload_free(user->payloads);
        user->payloads = NULL;
        user->pf_payload_free = NULL;
    }
    user->i_payloads = 0;
    if (zarn_bitstream_reserve(h, fixed) < 0)
        return -1;

    if (fenc->b_keyframe) {
        if (p->b_repeat_headers && fenc->i_frame == 0 && !p->i_avcintra_class) {
            if (zarn_sei_identification_put(h) < 0)
                return -1;
            *overhead += sei_overhead(h);
        }
        if (fenc->i_type != ZARN_FRAMETYPE_IDR) {
            const int cnt = p->b_open_gop ? 0 : ZARN_MIN(h->mb.i_width_in_mbs - 1, p->i_keyint) + p->i_bframes - 1;
            zarn_nal_open(h, ZARN_NAL_SEI, ZARN_NAL_PRIORITY_DISPOSABLE);
            if (zarn_sei_recovery_write(h, w, cnt) < 0 || zarn_nal_close(h) < 0)
                return -1;
            *overhead += sei_overhead(h);
        }
    }
    if (p->i_frame_packing >= 0 && (fenc->b_keyframe || p->i_frame_packing == 5)) {
        zarn_nal_open(h, ZARN_NAL_SEI, ZARN_NAL_PRIORITY_DISPOSABLE);
        if (zarn_sei_packing_write(h, w) < 0 || zarn_nal_close(h) < 0)
            return -1;
        *overhead += sei_overhead(h);
    }
    if (h->sps->vui.b_pic_struct_present || h->sps->vui.b_nal_hrd_parameters_present) {
        zarn_nal_open(h, ZARN_NAL_SEI, ZARN_NAL_PRIORITY_DISPOSABLE);
        if (zarn_sei_timing_write(h, w) < 0 || zarn_nal_close(h) < 0)
            return -1;
        *overhead += sei_overhead(h);
    }
    if (!ZARN_FRAMETYPE_IS_B(fenc->i_type) && h->b_sh_saved) {
        int differences[16];
        for (int i = 0; i < h->sh_saved.i_mmco_count; i++)
            differences[i] = h->sh_saved.mmco[i].i_difference_of_pic_nums;
        zarn_nal_open(h, ZARN_NAL_SEI, ZARN_NAL_PRIORITY_DISPOSABLE);
        if (zarn_sei_ref_marking_repeat_write(h, w, h->sh_saved.i_frame_num, h->sh_saved.i_mmco_count, differences) < 0 ||
            zarn_nal_close(h) < 0)
            return -1;
        *overhead += sei_overhead(h);
        h->b_sh_saved = 0;
    }
    if (fenc->b_keyframe && p->b_intra_refresh)
        h->i_cpb_delay_offset_next = fenc->i_cpb_delay;
    if (p->i_avcintra_class && zarn_avcintra_leading_units_write(h, overhead) < 0)
        return -1;
    return 0;
}

/* ---- The call ---------------------------------------------------------------------------- */

/* Timestamps beyond this magnitude are refused: differences and doubled
 * differences of two accepted timestamps then stay far inside 64 bits. */
#define PICTURE_PTS_LIMIT ((int64_t)1 << 60)

static int picture_plane_count(int csp)
{
    switch (csp) {
    case ZARN_CSP_NV12:
    case ZARN_CSP_NV21:
    case ZARN_CSP_NV16: return 2;
    case ZARN_CSP_V210:
    case ZARN_CSP_BGR:
    case ZARN_CSP_BGRA:
    case ZARN_CSP_RGB: return 1;
    default: return 3;
    }
}

/* What a caller picture must hold before anything of it is taken: checked
 * ahead of the frame threads' turn, so that a refused picture leaves the
 * encoder as it was and the stream goes on with the next picture. */
static int picture_acceptable(zarn_encoder *h, const zarn_picture *pic)
{
    if (pic->i_type < ZARN_FRAMETYPE_AUTO || pic->i_type > ZARN_FRAMETYPE_KEY) {
        zarn_log_message(h, ZARN_LOG_ERROR, "invalid picture type %d\n", pic->i_type);
        return 0;
    }
    if (zarn_sei_user_payloads_bytes(&pic->user_sei) < 0) {
        zarn_log_message(h, ZARN_LOG_ERROR, "invalid SEI payloads of the picture\n");
        return 0;
    }
    if (pic->i_pts > PICTURE_PTS_LIMIT || pic->i_pts < -PICTURE_PTS_LIMIT) {
        zarn_log_message(h, ZARN_LOG_ERROR, "pts %lld of the picture out of range\n", (long long)pic->i_pts);
        return 0;
    }
    const int planes = picture_plane_count(pic->image.i_csp & ZARN_CSP_MASK);
    for (int i = 0; i < planes; i++)
        if (!pic->image.plane[i]) {
            zarn_log_message(h, ZARN_LOG_ERROR, "plane %d of the picture is missing\n", i);
            return 0;
        }
    return 1;
}

/* Taken just before a frame job is submitted: from then on the job owns the
 * live fields. */
static void sync_snapshot_take(zarn_encoder *h)
{
    zarn_encoder_copy_frame_state(h->sync_snapshot, h);
}

/* Frame threads: the context that starts the next frame takes the state of
 * the one that started the previous frame, as that frame's start left it (its
 * job may still be running and rewriting the live fields). */
static void thread_sync_context(zarn_encoder *dst, zarn_encoder *src)
{
    if (dst == src)
        return;
    const zarn_encoder *from = src->b_worker_active ? src->sync_snapshot : src;
    for (int i = 0; src->frames.reference[i]; i++)
        zarn_frame_hold(src->frames.reference[i]);
    for (int i = 0; dst->frames.reference[i]; i++)
        zarn_frame_release(src, dst->frames.reference[i]);
    zarn_frame_hold(src->recon_frame);
    zarn_frame_release(src, dst->recon_frame);
    zarn_encoder_copy_frame_state(dst, from);
    memcpy(&dst->param, &src->param, sizeof(zarn_param));
    /* What validation derived from the parameters into the macroblock
     * context lies beyond the copied range: it goes with them, or a context
     * made at open (or one that missed a reconfiguration) codes without it. */
    dst->mb.i_psy_rd = src->mb.i_psy_rd;
    dst->mb.i_psy_trellis = src->mb.i_psy_trellis;
    /* The cumulative statistics are the caller's thread's (frame ends add
     * to them); the frame's own counters belong to the running job. */
    const size_t cumulative = offsetof(zarn_encoder_stats, f_frame_qp);
    memcpy((uint8_t *)&dst->stat + cumulative, (const uint8_t *)&src->stat + cumulative,
           sizeof(zarn_encoder_stats) - cumulative);
    memcpy(&dst->pixel_kernels, &src->pixel_kernels, sizeof(dst->pixel_kernels));
    dst->b_reconfig = src->b_reconfig;
}

static int encode_call(zarn_encoder *h, zarn_nal **pp_nal, int *pi_nal, zarn_picture *pic_in,
                       zarn_picture *pic_out)
{
    zarn_encoder *current = h, *oldest = h;
    if (!pp_nal || !pi_nal || !pic_out) {
        zarn_log_message(h, ZARN_LOG_ERROR, "zarn_encoder_encode: an output argument is NULL\n");
        if (pp_nal)
            *pp_nal = NULL;
        if (pi_nal)
            *pi_nal = 0;
        return -1;
    }
    if (pic_in && !picture_acceptable(h, pic_in)) {
        *pp_nal = NULL;
        *pi_nal = 0;
        return -1;
    }
    if (h->i_thread_frames > 1) {
        zarn_encoder *previous = h->thread[h->i_next_thread];
        h->i_next_thread = (h->i_next_thread + 1) % h->i_thread_frames;
        current = h->thread[h->i_next_thread];
        oldest = h->thread[(h->i_next_thread + 1) % h->i_thread_frames];
        thread_sync_context(current, previous);
        zarn_ratecontrol_thread_sync(current, previous, oldest);
        h = current;
    }
    h->i_cpb_delay_offset = h->i_cpb_delay_offset_next;
    *pp_nal = NULL;
    *pi_nal = 0;

    if (pic_in) {
        const int r = zarn_encoder_frame_input(h, pic_in);
        if (r < 0)
            return -1;
        if (!r) {
            pic_out->i_type = ZARN_FRAMETYPE_AUTO;
            return 0;
        }
    } else {
        zarn_locked_frame_list *in = &h->lookahead->input;
        zarn_mutex_lock(&in->mutex);
        h->lookahead->b_stop_requested = 1;
        zarn_cond_broadcast(&in->cond_not_empty);
        zarn_mutex_unlock(&in->mutex);
    }

    const int started = zarn_encoder_frame_start(h);
    if (started < 0)
        return -1;
    if (!started)
        return zarn_frame_finish(oldest, current, pp_nal, pi_nal, pic_out);

    zarn_bw_init(&h->out.writer, h->out.p_buffer, h->out.i_buffer_size);
    h->out.i_nal = 0;

    int overhead;
    if (encoder_write_leading_nals(h, &overhead) < 0)
        return -1;

    /* A frame entering a zone of other settings takes them before its QP is
     * decided. */
    const zarn_param *zone_param = zarn_ratecontrol_zone_switch(h);
    if (zone_param)
        zarn_encoder_apply_params(h, zone_param);
    zarn_ratecontrol_start_frame(h, h->fenc->i_forced_qp, overhead * 8);
    const int qp = zarn_ratecontrol_frame_qp(h);
    h->recon_frame->i_forced_qp = qp + 1;
    pic_out->i_forced_qp = qp + 1;

    zarn_encoder_frame_header_setup(h, qp);

    h->i_thread_row_start = 0;
    h->i_thread_row_end = h->mb.i_height_in_mbs;
    if (h->param.b_sliced_threads) {
        if (zarn_encoder_slice_threads_run(h) < 0)
            return -1;
    } else if (h->i_thread_frames > 1) {
        sync_snapshot_take(h);
        h->b_worker_active = 1;
        zarn_worker_pool_submit(h->thread_pool, zarn_frame_slices_job, h);
    } else if (zarn_frame_slices_job(h)) {
        return -1;
    }
    return zarn_frame_finish(oldest, current, pp_nal, pi_nal, pic_out);
}

int zarn_encoder_encode(zarn_encoder *h, zarn_nal **pp_nal, int *pi_nal, zarn_picture *pic_in,
                        zarn_picture *pic_out)
{
    const int r = encode_call(h, pp_nal, pi_nal, pic_in, pic_out);
    /* A frame lost to a failure, or one never coded because the encoder is
     * closed while it holds frames, leaves the pass's statistics incomplete. */
    if (h->rc) {
        if (r < 0)
            h->rc->b_pass_incomplete = 1;
        h->rc->b_frames_held = zarn_encoder_frames_pending(h) > 0;
    }
    return r;
}
