/*
 * reconfig.cpp: changing settings while encoding, reading them back, the
 * stream headers on their own, the pending-frame count, intra refresh
 * requests and reference invalidation.
 */
#include "encoder/internal.h"
#include "encoder/lookahead.h"
#include "encoder/ratecontrol.h"
#include "encoder/set.h"
#include "encoder/validate.h"

int zarn_reconfig_copy_settings(zarn_encoder *h, const zarn_param *p, int *rc_changed)
{
    zarn_param *d = &h->param;
    int sar_width = p->vui.i_sar_width, sar_height = p->vui.i_sar_height;
    zarn_sar_normalise(h, &sar_height, &sar_width, 0);

    d->i_frameref = p->i_frameref;
    d->i_b_bias = p->i_b_bias;
    if (d->i_scenecut) /* a threshold can change, scene cuts cannot be switched */
        d->i_scenecut = p->i_scenecut;
    d->b_deblock = p->b_deblock;
    d->i_deblock_alpha_offset = p->i_deblock_alpha_offset;
    d->i_deblock_beta_offset = p->i_deblock_beta_offset;
    d->i_frame_packing = p->i_frame_packing;
    d->analyse.intra_partitions = p->analyse.intra_partitions;
    d->analyse.inter_partitions = p->analyse.inter_partitions;
    d->analyse.i_direct = p->analyse.i_direct;
    /* The exhaustive searches' scratch area was sized for the range at open. */
    if (d->analyse.i_me < ZARN_ME_ESA || p->analyse.i_me_range < d->analyse.i_me_range)
        d->analyse.i_me_range = p->analyse.i_me_range;
    d->analyse.i_nr = p->analyse.i_nr;
    d->analyse.b_chroma_me = p->analyse.b_chroma_me;
    d->analyse.b_mixed_refs = p->analyse.b_mixed_refs;
    d->analyse.i_trellis = p->analyse.i_trellis;
    d->analyse.b_fast_pskip = p->analyse.b_fast_pskip;
    d->analyse.b_dct_decimate = p->analyse.b_dct_decimate;
    d->analyse.i_fgo = p->analyse.i_fgo;
    d->analyse.f_psy_rd = p->analyse.f_psy_rd;
    d->analyse.f_psy_rd_trellis = p->analyse.f_psy_rd_trellis;
    d->crop_rect = p->crop_rect;
    if (d->analyse.i_subme) /* half-pel planes exist only when it was on */
        d->analyse.i_subme = p->analyse.i_subme;
    if (d->analyse.i_me >= ZARN_ME_ESA || p->analyse.i_me < ZARN_ME_ESA)
        d->analyse.i_me = p->analyse.i_me;
    if (d->analyse.i_me >= ZARN_ME_ESA && !h->frames.b_sub8x8_integral)
        d->analyse.inter_partitions &= ~ZARN_ANALYSE_P4x4;
    if (h->pps->b_transform_8x8_mode)
        d->analyse.b_8x8dct = p->analyse.b_8x8dct;
    if (h->frames.i_max_refs_l1 > 1)
        d->i_b_pyramid = p->i_b_pyramid;
    d->i_slice_max_size = p->i_slice_max_size;
    d->i_slice_max_mbs = p->i_slice_max_mbs;
    d->i_slice_min_mbs = p->i_slice_min_mbs;
    d->i_slices = p->i_slices;
    d->i_slices_max = p->i_slices_max;
    d->b_tff = p->b_tff;

    /* A buffer that was not there at open cannot be switched on. */
    if (d->rc.i_vbv_maxrate > 0 && d->rc.i_vbv_bufsize > 0 && p->rc.i_vbv_maxrate > 0 &&
        p->rc.i_vbv_bufsize > 0) {
        *rc_changed |= d->rc.i_vbv_maxrate != p->rc.i_vbv_maxrate;
        *rc_changed |= d->rc.i_vbv_bufsize != p->rc.i_vbv_bufsize;
        *rc_changed |= d->rc.i_bitrate != p->rc.i_bitrate;
        d->rc.i_vbv_maxrate = p->rc.i_vbv_maxrate;
        d->rc.i_vbv_bufsize = p->rc.i_vbv_bufsize;
        d->rc.i_bitrate = p->rc.i_bitrate;
    }
    *rc_changed |= d->rc.f_crf != p->rc.f_crf;
    *rc_changed |= d->rc.f_crf_max != p->rc.f_crf_max;
    d->rc.f_crf = p->rc.f_crf;
    d->rc.f_crf_max = p->rc.f_crf_max;

    return zarn_check_and_complete_params(h, 0);
}

/* What validation derives into the context besides the record. */
typedef struct param_backup {
    zarn_param param;
    int i_thread_frames;
    int b_lossless;
    int i_psy_rd;
    int i_psy_trellis;
} param_backup;

static void backup_save(const zarn_encoder *h, param_backup *b)
{
    b->param = h->param;
    b->i_thread_frames = h->i_thread_frames;
    b->b_lossless = h->mb.b_lossless;
    b->i_psy_rd = h->mb.i_psy_rd;
    b->i_psy_trellis = h->mb.i_psy_trellis;
}

static void backup_restore(zarn_encoder *h, const param_backup *b)
{
    h->param = b->param;
    h->i_thread_frames = b->i_thread_frames;
    h->mb.b_lossless = b->b_lossless;
    h->mb.i_psy_rd = b->i_psy_rd;
    h->mb.i_psy_trellis = b->i_psy_trellis;
}

int zarn_encoder_apply_params(zarn_encoder *h, const zarn_param *p)
{
    param_backup *saved = (param_backup *)zarn_alloc_aligned(sizeof(param_backup));
    if (!saved)
        return -1;
    backup_save(h, saved);
    int rc_changed = 0;
    const int ret = zarn_reconfig_copy_settings(h, p, &rc_changed);
    if (ret < 0)
        /* The encode goes on with the settings it had. */
        backup_restore(h, saved);
    zarn_free_aligned(saved);
    zarn_select_cost_functions(h);
    if (!ret) {
        /* Only what a decoder can take without a new IDR changes in the
         * active SPS: cropping and the sample aspect ratio. Reference counts
         * and numbering stay those of the stream's first SPS. */
        zarn_sps sps;
        zarn_sps_build(&sps, h->sps->i_id, &h->param);
        h->sps->b_crop = sps.b_crop;
        h->sps->crop = sps.crop;
        h->sps->vui.b_aspect_ratio_info_present = sps.vui.b_aspect_ratio_info_present;
        h->sps->vui.i_sar_width = sps.vui.i_sar_width;
        h->sps->vui.i_sar_height = sps.vui.i_sar_height;
        if (rc_changed && h->rc)
            zarn_ratecontrol_configure(h, 0);
    }
    return ret;
}

int zarn_encoder_set_params(zarn_encoder *h, zarn_param *p)
{
    zarn_encoder *t = h->thread[h->thread[0]->i_next_thread];
    zarn_encoder *copy = h->reconfig_copy;
    param_backup *saved = (param_backup *)zarn_alloc_aligned(sizeof(param_backup));
    if (!saved)
        return -1;
    backup_save(copy, saved);
    copy->param = t->param;
    int rc_changed = 0;
    const int ret = zarn_reconfig_copy_settings(copy, p, &rc_changed);
    if (!ret)
        t->b_reconfig = 1;
    else
        backup_restore(copy, saved);
    zarn_free_aligned(saved);
    return ret;
}

void zarn_encoder_get_params(zarn_encoder *h, zarn_param *out)
{
    memcpy(out, &h->thread[h->i_next_thread]->param, sizeof(zarn_param));
}

int zarn_encoder_headers(zarn_encoder *h, zarn_nal **pp_nal, int *pi_nal)
{
    if (h->i_thread_frames > 1) {
        /* A frame-thread context may be coding a frame into its own buffers;
         * at most all but one are. One that holds no frame writes the headers
         * (the one the next call starts a frame on, unless a failed call left
         * its frame there), with the settings and parameter sets of the
         * context that started the latest frame, which the next call hands on
         * anyway. */
        const int n = h->i_thread_frames;
        zarn_encoder *latest = h->thread[h->i_next_thread];
        zarn_encoder *idle = latest;
        for (int k = 1; k <= n; k++) {
            idle = h->thread[(h->i_next_thread + k) % n];
            if (!idle->b_worker_active)
                break;
        }
        if (idle != latest) {
            const zarn_encoder *from = latest->b_worker_active ? latest->sync_snapshot : latest;
            memcpy(&idle->param, &latest->param, sizeof(zarn_param));
            idle->sps[0] = from->sps[0];
            idle->pps[0] = from->pps[0];
        }
        h = idle;
    }
    zarn_bit_writer *w = &h->out.writer;
    *pp_nal = NULL;
    *pi_nal = 0;
    zarn_bw_init(w, h->out.p_buffer, h->out.i_buffer_size);
    h->out.i_nal = 0;

    if (zarn_parameter_sets_write(h) < 0 || zarn_sei_identification_put(h) < 0)
        return -1;

    const int size = zarn_nals_frame_output(h, 0);
    if (size < 0)
        return -1;
    *pp_nal = h->out.nal;
    *pi_nal = h->out.i_nal;
    h->out.i_nal = 0;
    return size;
}

int zarn_encoder_frames_pending(zarn_encoder *h)
{
    int pending = 0;
    zarn_encoder *t = h;
    if (h->i_thread_frames > 1) {
        for (int i = 0; i < h->i_thread_frames; i++)
            pending += h->thread[i]->b_worker_active;
        t = h->thread[h->i_next_thread];
    }
    for (int i = 0; t->frames.current[i]; i++)
        pending++;
    zarn_lookahead *look = h->lookahead;
    zarn_mutex_lock(&look->output.mutex);
    zarn_mutex_lock(&look->input.mutex);
    zarn_mutex_lock(&look->next.mutex);
    pending += look->output.i_size + look->input.i_size + look->next.i_size;
    zarn_mutex_unlock(&look->next.mutex);
    zarn_mutex_unlock(&look->input.mutex);
    zarn_mutex_unlock(&look->output.mutex);
    return pending;
}

int zarn_encoder_max_pending(zarn_encoder *h)
{
    return h->frames.i_delay;
}

void zarn_encoder_request_refresh(zarn_encoder *h)
{
    h->thread[h->i_next_thread]->b_intra_refresh_requested = 1;
}

int zarn_encoder_invalidate_reference(zarn_encoder *h, int64_t pts)
{
    if (h->param.i_bframes) {
        zarn_log_message(h, ZARN_LOG_ERROR,
                         "zarn_encoder_invalidate_reference is not supported with B-frames enabled\n");
        return -1;
    }
    if (h->param.b_intra_refresh) {
        zarn_log_message(h, ZARN_LOG_ERROR,
                         "zarn_encoder_invalidate_reference is not supported with intra refresh enabled\n");
        return -1;
    }
    zarn_encoder *t = h->thread[h->i_next_thread];
    if (pts >= t->i_prev_idr_pts) {
        for (int i = 0; t->frames.reference[i]; i++)
            if (pts <= t->frames.reference[i]->i_pts)
                t->frames.reference[i]->b_corrupt = 1;
        if (t->recon_frame && pts <= t->recon_frame->i_pts)
            t->recon_frame->b_corrupt = 1;
    }
    return 0;
}
