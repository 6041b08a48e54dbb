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

/* A reference's row figures are written by its own frame thread while this
 * frame reads them: relaxed atomic access. */
static inline float row_load(const float *v)
{
    float x;
    __atomic_load(v, &x, __ATOMIC_RELAXED);
    return x;
}
static inline void row_store(float *v, float x)
{
    __atomic_store(v, &x, __ATOMIC_RELAXED);
}
static inline int row_bits_load(const int *v)
{
    return __atomic_load_n(v, __ATOMIC_RELAXED);
}
static inline void row_bits_store(int *v, int x)
{
    __atomic_store_n(v, x, __ATOMIC_RELAXED);
}

/* Rows of the reference whose QPs and bits the prediction of row y may use.
 * With frame threads the reference may still be coding: rows it has not
 * finished hold figures that depend on timing. Deterministic mode waits for
 * the rows the vector range needs anyway and uses only those; otherwise every
 * row is read as it stands. */
static int ref_rows_usable(zarn_encoder *h, zarn_frame *ref, int y)
{
    const int rows = h->mb.i_height_in_mbs;
    if (h->i_thread_frames <= 1 || !h->param.b_deterministic)
        return rows;
    zarn_frame *base = ref->p_base_frame ? ref->p_base_frame : ref;
    const int wanted = ZARN_MIN(16 * (y + 1) + h->param.analyse.i_mv_range_thread, 16 * rows);
    zarn_frame_wait_rows(base, wanted);
    /* The progress lags the row being coded, so every row above it is final.
     * What was waited for counts, not what the wait found: that depends on
     * timing. */
    return wanted / 16;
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
    const int usable = ref ? ref_rows_usable(h, ref, y) : 0;
    const int *intra_rows = rec->i_row_satd_sums[0][0];
    for (int i = y + 1; i < h->i_thread_row_end; i++) {
        const int c = rec->i_row_satd_current[i];
        float pred = zarn_rc_predict(&rc->row_predictor[0], qs, (float)c);
        if (ref && i < usable) {
            const float rq = row_load(&ref->f_qscale_per_row[i]);
            if (qs < rq) {
                /* Finer than the reference here: both terms count, since
                 * underestimating is worse than overestimating. */
                pred += zarn_rc_predict(&rc->row_predictor[1], qs, (float)intra_rows[i]);
            } else if (t == ZARN_SLICE_TYPE_P && ref->i_type == h->fenc->i_type && rq > 0) {
                const int rs = ref->i_row_satd_current ? ref->i_row_satd_current[i] : 0;
                if (rs > 0 && abs(rs - c) < c / 2) {
                    /* 64-bit: cost times bits overflows 32 bits at high rates. */
                    const int64_t scaled = (int64_t)c * row_bits_load(&ref->i_bits_per_row[i]) / rs;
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
    row_bits_store(&rec->i_bits_per_row[y], rec->i_bits_per_row[y] + bits);
    rc->qp_sum_aq += h->mb.i_qp;
    if (h->mb.i_mb_x != h->mb.i_width_in_mbs - 1)
        return 0;
    rc->qp_sum_rc += rc->qp_float * h->mb.i_width_in_mbs;
    if (!rc->b_vbv)
        return 0;

    const int t = h->sh.i_type;
    const float qs = zarn_qp_to_qscale(rc->qp_float);
    row_store(&rec->f_qp_per_row[y], rc->qp_float);
    row_store(&rec->f_qscale_per_row[y], qs);
    zarn_rc_predictor_update(&rc->row_predictor[0], qs, (float)rec->i_row_satd_current[y], (float)rec->i_bits_per_row[y]);
    zarn_frame *ref0 = t != ZARN_SLICE_TYPE_I && h->i_ref[0] > 0 ? h->ref_list[0][0] : NULL;
    if (t == ZARN_SLICE_TYPE_P && ref0 && row_load(&ref0->f_qp_per_row[y]) > rc->qp_float)
        zarn_rc_predictor_update(&rc->row_predictor[1], qs, (float)rec->i_row_satd_sums[0][0][y],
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
        /* The other bands' running estimates move with their progress, which
         * depends on thread timing: deterministic mode counts them at their
         * plan. */
        float op = 0;
        for (int i = 0; i < p->i_threads; i++) {
            zarn_encoder *o = h->thread[i];
            if (!o || o == h)
                continue;
            op += (float)o->rc->slice_bits_planned;
            others += p->b_deterministic ? (float)o->rc->slice_bits_planned : rc_estimate_load(o->rc);
        }
        others = (others - op) * (float)(rc->slice_bits_planned / rc->frame_bits_planned) + op;
        own = (float)rc->slice_bits_planned;
    }

    if (y < h->i_thread_row_end - 1) {
        if (t == ZARN_SLICE_TYPE_B) {
            /* A B-frame row is never finer than the same row of its references. */
            zarn_frame *r0 = h->ref_list[0][0], *r1 = h->ref_list[1][0];
            if (y + 1 < ref_rows_usable(h, r0, y) && y + 1 < ref_rows_usable(h, r1, y))
                qp_min = ZARN_MAX(qp_min, ZARN_MAX(row_load(&r0->f_qp_per_row[y + 1]),
                                                   row_load(&r1->f_qp_per_row[y + 1])));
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
        /* The band's first row is the floor of its later rows. (Row 0 of a
         * frame cut into bands is another thread's, still being coded.) */
        const float floor_qp = rec->f_qp_per_row[h->i_thread_row_start];
        while (rc->qp_float > qp_min && (rc->qp_float > floor_qp || rc->b_tiny_vbv) &&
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
        rc_estimate_store(rc, b1 - others);

        if (rc->qp_float > qp_max && prev < qp_max && can_redo) {
            const float x = (prev + rc->qp_float) * 0.5f;
            rc->qp_float = x < prev + 1 ? prev + 1 : ZARN_MIN(x, qp_max);
            rc->qp_sum_rc = rc->qp_sum_rc_prev;
            rc->qp_sum_aq = rc->qp_sum_aq_prev;
            row_bits_store(&rec->i_bits_per_row[y], 0);
            row_bits_store(&rec->i_bits_per_row[y - mbaff], 0);
            return -1;
        }
    } else {
        rc_estimate_store(rc, rc_predict_rows_size(h, y, rc->qp_float));
        if (can_redo && rc->qp_float < qp_max &&
            rc->frame_bits_estimated + others > rc->vbv_fill - rc->vbv_rate_per_frame * mfe) {
            rc->qp_float = qp_max;
            rc->qp_sum_rc = rc->qp_sum_rc_prev;
            rc->qp_sum_aq = rc->qp_sum_aq_prev;
            row_bits_store(&rec->i_bits_per_row[y], 0);
            row_bits_store(&rec->i_bits_per_row[y - mbaff], 0);
            return -1;
        }
    }
    rc->qp_sum_rc_prev = rc->qp_sum_rc;
    rc->qp_sum_aq_prev = rc->qp_sum_aq;
    return 0;
}
