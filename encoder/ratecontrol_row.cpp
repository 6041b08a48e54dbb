/*
 * ratecontrol_row.cpp: the macroblock QP and row rate control. With a VBV
 * buffer, after every macroblock row the bits spent plus a prediction for the
 * rows left are held against the frame's plan and the buffer; the row QP moves
 * in steps of 0.5 and a row that alone overshot is coded again.
 */
#include "encoder/ratecontrol.h"
#include "encoder/internal.h"

int zarn_ratecontrol_qp_for_mb(zarn_encoder *h)
{
    const int t = h->sh.i_type;
    const float q = h->rc->qp_float;
    float r = q;
    if (h->param.rc.i_aq_mode && h->fenc->f_mb_qp_offset) {
        const int xy = h->mb.i_mb_xy;
        const float off = h->recon_frame->b_reference ? h->fenc->f_mb_qp_offset[xy] : h->fenc->f_mb_qp_offset_aq[xy];
        /* Near the top of the internal range the offset fades out. */
        if (q > ZARN_QP_MAX_SPEC)
            r = q + (ZARN_QP_MAX - q) * 0.055555556f * off;
        else
            r = q + off;
    }
    return zarn_clip3((int)(r + 0.5f), h->param.rc.i_qp_min_type[t], h->param.rc.i_qp_max_type[t]);
}

/* Bits of the band's rows up to y as coded, plus the prediction of the rows
 * after y at qp. */
static float rc_predict_rows_size(zarn_encoder *h, int y, float qp)
{
    zarn_ratecontrol *rc = h->rc;
    zarn_frame *rec = h->recon_frame;
    const float qs = zarn_qp_to_qscale(qp);
    int64_t coded = 0;
    for (int i = h->i_thread_row_start; i <= y; i++)
        coded += rec->i_bits_per_row[i];
    float total = (float)coded;
    const int t = h->sh.i_type;
    zarn_frame *ref = t != ZARN_SLICE_TYPE_I && h->i_ref[0] > 0 ? h->ref_list[0][0] : NULL;
    const int *intra_rows = rec->i_row_satd_sums[0][0];
    for (int i = y + 1; i < h->i_thread_row_end; i++) {
        const int c = rec->i_row_satd_current[i];
        float pred = rc_predict(&rc->row_predictor[0], qs, (float)c);
        if (ref) {
            const float rq = ref->f_qscale_per_row[i];
            if (qs < rq) {
                /* Finer than the reference here: both terms count, since
                 * underestimating is worse than overestimating. */
                pred += rc_predict(&rc->row_predictor[1], qs, (float)intra_rows[i]);
            } else if (t == ZARN_SLICE_TYPE_P && ref->i_type == h->fenc->i_type && rq > 0) {
                const int rs = ref->i_row_satd_current ? ref->i_row_satd_current[i] : 0;
                if (rs > 0 && abs(rs - c) < c / 2) {
                    /* 64-bit: cost times bits overflows 32 bits at high rates. */
                    const int64_t scaled = (int64_t)c * ref->i_bits_per_row[i] / rs;
                    pred = (pred + rq * (1.0f / qs) * (float)scaled) * 0.5f;
                }
            }
        }
        total += pred;
    }
    return total;
}

int zarn_ratecontrol_mb_update(zarn_encoder *h, int bits)
{
    zarn_ratecontrol *rc = h->rc;
    zarn_frame *rec = h->recon_frame;
    const zarn_param *p = &h->param;
    const int y = h->mb.i_mb_y;
    rec->i_bits_per_row[y] += bits;
    rc->qp_sum_aq += h->mb.i_qp;
    if (h->mb.i_mb_x != h->mb.i_width_in_mbs - 1)
        return 0;
    rc->qp_sum_rc += rc->qp_float * h->mb.i_width_in_mbs;
    if (!rc->b_vbv)
        return 0;

    const int t = h->sh.i_type;
    const float qs = zarn_qp_to_qscale(rc->qp_float);
    rec->f_qp_per_row[y] = rc->qp_float;
    rec->f_qscale_per_row[y] = qs;
    rc_predictor_update(&rc->row_predictor[0], qs, (float)rec->i_row_satd_current[y], (float)rec->i_bits_per_row[y]);
    zarn_frame *ref0 = t != ZARN_SLICE_TYPE_I && h->i_ref[0] > 0 ? h->ref_list[0][0] : NULL;
    if (t == ZARN_SLICE_TYPE_P && ref0 && ref0->f_qp_per_row[y] > rc->qp_float)
        rc_predictor_update(&rc->row_predictor[1], qs, (float)rec->i_row_satd_sums[0][0][y],
                            (float)rec->i_bits_per_row[y]);

    const int mbaff = !!h->sh.b_mbaff;
    if (mbaff && !(y & 1))
        return 0;

    const float prev = rec->f_qp_per_row[y];
    float abs_max = (float)p->rc.i_qp_max_type[t];
    if (rc->crf_max_increment)
        abs_max = rc->qp_without_vbv + rc->crf_max_increment;
    float qp_max = ZARN_MIN(prev + p->rc.i_qp_step, abs_max);
    float qp_min = ZARN_MAX(prev - p->rc.i_qp_step, (float)p->rc.i_qp_min_type[t]);
    const int can_redo = h->sh.i_first_mb <= (y - mbaff) * h->mb.i_mb_array_stride;
    const float mfe = ZARN_MAX(1.0f / h->mb.i_height_in_mbs, 0.05f);
    float others = 0, own = (float)rc->frame_bits_planned;
    if (p->b_sliced_threads && p->i_threads > 1 && rc->frame_bits_planned > 0) {
        float op = 0;
        for (int i = 0; i < p->i_threads; i++) {
            zarn_encoder *o = h->thread[i];
            if (!o || o == h)
                continue;
            others += o->rc->frame_bits_estimated;
            op += (float)o->rc->slice_bits_planned;
        }
        others = (others - op) * (float)(rc->slice_bits_planned / rc->frame_bits_planned) + op;
        own = (float)rc->slice_bits_planned;
    }

    if (y < h->i_thread_row_end - 1) {
        if (t == ZARN_SLICE_TYPE_B) {
            /* A B-frame row is never finer than the same row of its references. */
            qp_min = ZARN_MAX(qp_min, ZARN_MAX(h->ref_list[0][0]->f_qp_per_row[y + 1],
                                               h->ref_list[1][0]->f_qp_per_row[y + 1]));
            rc->qp_float = ZARN_MAX(rc->qp_float, qp_min);
        }
        const float left = (float)(rc->vbv_fill - rc->frame_bits_planned);
        float tol = (float)(left / p->i_threads * rc->ratetol);
        if (t != ZARN_SLICE_TYPE_I)
            tol *= 0.5f;
        float b1 = rc_predict_rows_size(h, y, rc->qp_float) + others;
        int64_t so_far = 0;
        for (int i = h->i_thread_row_start; i <= y; i++)
            so_far += rec->i_bits_per_row[i];
        /* A flat top of the frame may have been predicted badly: no rise yet. */
        if (so_far < 0.05f * own)
            qp_max = abs_max = prev;
        if (!rc->b_cbr_like)
            qp_min = ZARN_MAX(qp_min, rc->qp_without_vbv);

        while (rc->qp_float < qp_max &&
               (b1 > rc->frame_bits_planned + tol || rc->vbv_fill - b1 < left * 0.5f ||
                (b1 > rc->frame_bits_planned && rc->qp_float < rc->qp_without_vbv))) {
            rc->qp_float += 0.5f;
            b1 = rc_predict_rows_size(h, y, rc->qp_float) + others;
        }
        while (rc->qp_float > qp_min && (rc->qp_float > rec->f_qp_per_row[0] || rc->b_tiny_vbv) &&
               ((b1 < 0.8f * rc->frame_bits_planned && rc->qp_float <= prev) ||
                b1 < (rc->vbv_fill - rc->vbv_size_bits + rc->vbv_rate_per_frame) * 1.1f)) {
            rc->qp_float -= 0.5f;
            b1 = rc_predict_rows_size(h, y, rc->qp_float) + others;
        }
        while (rc->qp_float < abs_max && (rc->vbv_fill - b1 < rc->vbv_rate_per_frame * mfe ||
                                          rc->frame_bits_limit - b1 < rc->frame_bits_limit * mfe)) {
            rc->qp_float += 0.5f;
            b1 = rc_predict_rows_size(h, y, rc->qp_float) + others;
        }
        rc->frame_bits_estimated = b1 - others;

        if (rc->qp_float > qp_max && prev < qp_max && can_redo) {
            const float x = (prev + rc->qp_float) * 0.5f;
            rc->qp_float = x < prev + 1 ? prev + 1 : ZARN_MIN(x, qp_max);
            rc->qp_sum_rc = rc->qp_sum_rc_prev;
            rc->qp_sum_aq = rc->qp_sum_aq_prev;
            rec->i_bits_per_row[y] = rec->i_bits_per_row[y - mbaff] = 0;
            return -1;
        }
    } else {
        rc->frame_bits_estimated = rc_predict_rows_size(h, y, rc->qp_float);
        if (can_redo && rc->qp_float < qp_max &&
            rc->frame_bits_estimated + others > rc->vbv_fill - rc->vbv_rate_per_frame * mfe) {
            rc->qp_float = qp_max;
            rc->qp_sum_rc = rc->qp_sum_rc_prev;
            rc->qp_sum_aq = rc->qp_sum_aq_prev;
            rec->i_bits_per_row[y] = rec->i_bits_per_row[y - mbaff] = 0;
            return -1;
        }
    }
    rc->qp_sum_rc_prev = rc->qp_sum_rc;
    rc->qp_sum_aq_prev = rc->qp_sum_aq;
    return 0;
}
