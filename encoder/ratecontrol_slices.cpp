/*
 * ratecontrol_slices.cpp: one frame coded as row bands by slice threads. Each
 * band runs row rate control on its own record, so before the bands start the
 * frame's decision is handed to every record and the frame's planned size is
 * shared out by the complexity of each band's rows; afterwards the bands'
 * results go back into the frame's record and the per-band size predictors.
 */
#include "encoder/internal.h"
#include "encoder/ratecontrol.h"

static int64_t band_complexity(const zarn_encoder *t)
{
    const int *satd = t->recon_frame->i_row_satd_current;
    int64_t size = 0;
    if (satd)
        for (int y = t->i_thread_row_start; y < t->i_thread_row_end; y++)
            size += satd[y];
    return size;
}

/* The bands' planned sizes must add up to the frame's. */
static void slice_sizes_normalise(zarn_encoder *h)
{
    double sum = 0;
    for (int i = 0; i < h->param.i_threads; i++)
        sum += h->thread[i]->rc->slice_bits_planned;
    if (sum <= 0)
        return;
    const double scale = h->rc->frame_bits_planned / sum;
    for (int i = 0; i < h->param.i_threads; i++)
        h->thread[i]->rc->slice_bits_planned *= scale;
}

void zarn_ratecontrol_slices_distribute(zarn_encoder *h)
{
    zarn_ratecontrol *rc = h->rc;
    const int t_type = h->sh.i_type;
    const float qs = zarn_qp_to_qscale(rc->qp_float);
    const int b_plan = rc->b_vbv && rc->frame_bits_planned > 0;
    const size_t decision = offsetof(zarn_ratecontrol, row_predictor);

    for (int i = 0; i < h->param.i_threads; i++) {
        zarn_encoder *t = h->thread[i];
        zarn_ratecontrol *trc = t->rc;
        if (t != h) {
            /* Row predictors start from what the first frame taught the frame's own record. */
            if (h->i_frame == 0)
                memcpy(trc->row_predictors, rc->row_predictors, sizeof(rc->row_predictors));
            memcpy(trc, rc, decision);
        }
        trc->row_predictor = trc->row_predictors[t_type];
        trc->slice_bits_planned = 0;
        if (b_plan)
            trc->slice_bits_planned =
                zarn_rc_predict(&rc->size_predictors[5 * (i + 1) + t_type], qs, (float)band_complexity(t));
    }
    if (!b_plan)
        return;
    slice_sizes_normalise(h);
    if (rc->b_tiny_vbv) {
        /* A small band has the least room for the per-row error margin. */
        for (int i = 0; i < h->param.i_threads; i++) {
            zarn_encoder *t = h->thread[i];
            const int rows = t->i_thread_row_end - t->i_thread_row_start;
            t->rc->slice_bits_planned += 2 * ZARN_MAX(0.05, 1.0 / ZARN_MAX(rows, 1)) * rc->frame_bits_planned;
        }
        slice_sizes_normalise(h);
    }
    for (int i = 0; i < h->param.i_threads; i++)
        rc_estimate_store(h->thread[i]->rc, (float)h->thread[i]->rc->slice_bits_planned);
}

void zarn_ratecontrol_slices_merge(zarn_encoder *h)
{
    zarn_ratecontrol *rc = h->rc;
    const int t_type = h->sh.i_type;
    for (int i = 0; i < h->param.i_threads; i++) {
        zarn_encoder *t = h->thread[i];
        if (h->param.rc.i_vbv_bufsize > 0) {
            const int64_t size = band_complexity(t);
            const int bits = t->stat.frame.i_mv_bits + t->stat.frame.i_tex_bits + t->stat.frame.i_misc_bits;
            const int mbs = (t->i_thread_row_end - t->i_thread_row_start) * h->mb.i_width_in_mbs;
            if (mbs > 0)
                zarn_rc_predictor_update(&rc->size_predictors[5 * (i + 1) + t_type],
                                    zarn_qp_to_qscale(t->rc->qp_sum_rc / mbs), (float)size, (float)bits);
        }
        if (i > 0) {
            rc->qp_sum_rc += t->rc->qp_sum_rc;
            rc->qp_sum_aq += t->rc->qp_sum_aq;
        }
    }
}
