/*
 * ratecontrol_2pass.cpp: the plan of a later pass. From the first pass's bit
 * counts it blurs a complexity per frame, searches the one rate factor whose
 * qscales spend the bits available, smooths the qscales and, with a VBV
 * buffer, raises or lowers them over stretches where the simulated buffer
 * would run dry or over.
 */
#include "encoder/ratecontrol.h"
#include "encoder/internal.h"

// Works out a qscale for every frame of the pass and leaves it in the entry's new_qscale, from
// which the bit model reprices the plan. zarn_rc_twopass_curve_fit drives the rest: it blurs
// complexities, then tries rate after rate, running entries through rc_limited_qscale, a blur and
// a clip. The prev and anchor fields of rc carry state from one rc_limited_qscale call to the
// next, so they are reset for each trial and the entries visited from last to first. Buffer
// correction then edits new_qscale in place, and a final recount refreshes the running bit totals.
static inline double qp2qs(double qp) { return zarn_qp_to_qscale((float)qp); }
static inline double qs2qp(double qs) { return zarn_qscale_to_qp((float)qs); }

/* Running modelled bits before each entry; returns the total. */
static double rc_expected_bits_fill(zarn_ratecontrol *rc)
{
    double running = 0;
    for (int i = 0; i < rc->num_entries; i++) {
        zarn_rc_stats_entry *e = &rc->entries[i];
        e->model_bits_before = (int64_t)(uint64_t)running;
        running += zarn_rc_bits_for_qscale(e, e->new_qscale);
    }
    return running;
}

/* The qscale of entry i after the anchor and step limits, and the zone. */
static double rc_limited_qscale(zarn_encoder *h, zarn_ratecontrol *rc, int i, double q)
{
    const zarn_param *p = &h->param;
    zarn_rc_stats_entry *e = &rc->entries[i];
    const int t = e->i_slice_type;
    if (t == ZARN_SLICE_TYPE_I) {
        const double pq = rc->anchor_qp_norm > 0 ? qp2qs(rc->anchor_qp_accum / rc->anchor_qp_norm) : q;
        const double f = fabs(p->rc.f_ip_factor);
        if (rc->anchor_qp_norm <= 0)
            ;
        else if (p->rc.f_ip_factor < 0)
            q /= f;
        else if (rc->anchor_qp_norm >= 1)
            q = pq / f;
        else
            q = rc->anchor_qp_norm * pq / f + (1 - rc->anchor_qp_norm) * q;
    } else if (t == ZARN_SLICE_TYPE_B) {
        // The previous anchor is the next one in display order. A positive factor derives the B
        // qscale from it; a negative one keeps the frame's own qscale and applies only the
        // magnitude.
        if (p->rc.f_pb_factor > 0 && rc->prev_anchor_type >= 0)
            q = rc->qscale_prev_by_type[rc->prev_anchor_type];
        if (!e->b_reference)
            q *= fabs(p->rc.f_pb_factor);
    } else if (rc->prev_anchor_type == ZARN_SLICE_TYPE_P && !e->tex_bits) {
        q = rc->qscale_prev_by_type[ZARN_SLICE_TYPE_P];
    }
    if (rc->prev_anchor_type == t && t != ZARN_SLICE_TYPE_B &&
        (t != ZARN_SLICE_TYPE_I || rc->anchor_qp_norm_prev < 1)) {
        const double last = rc->qscale_prev_by_type[t];
        q = zarn_clip3f(q, last / rc->qscale_step, last * rc->qscale_step);
    }
    // Saved ahead of the zone adjustment, so a zone's override does not leak into neighbouring
    // frames through the step limit or the B derivation.
    rc->qscale_prev_by_type[t] = q;
    if (t != ZARN_SLICE_TYPE_B)
        rc->prev_anchor_type = t;
    if (t == ZARN_SLICE_TYPE_I) {
        rc->anchor_qp_norm_prev = rc->anchor_qp_norm;
        rc->anchor_qp_norm = rc->anchor_qp_accum = 0;
    } else if (t == ZARN_SLICE_TYPE_P) {
        // The squared intra share fades out the P frames visited so far. A half-intra frame keeps
        // 0.75 of the weight, while a fully intra one clears both sums, as a scene cut should.
        const double r = (double)((float)e->imb_count / rc->i_size_in_mbs);
        const double m = 1 - r * r;
        rc->anchor_qp_accum = m * (qs2qp(q) + rc->anchor_qp_accum);
        rc->anchor_qp_norm = m * (1 + rc->anchor_qp_norm);
    }
    return zarn_rc_zone_qscale(rc, i, q);
}

// Simulates the buffer from entry *t0 and reports a stretch running from its last low point to its
// last high point before it falls low again. With over set, fill is the buffer's content;
// otherwise it is the drained part, so a high value means nearly empty. Both indices are
// overwritten even on failure, and fills[*t0 - 1] must already hold the starting level.
static int rc_vbv_find_span(zarn_encoder *h, zarn_ratecontrol *rc, double *fills, int *t0, int *t1, int over)
{
    const double timescale = (double)h->sps->vui.i_num_units_in_tick / h->sps->vui.i_time_scale;
    const double low = 0.1 * rc->vbv_size_bits, high = 0.9 * rc->vbv_size_bits;
    double fill = fills[*t0 - 1];
    const double s = over ? 1 : -1;
    int start = -1, end = -1;
    for (int i = *t0; i < rc->num_entries; i++) {
        const zarn_rc_stats_entry *e = &rc->entries[i];
        fill += s * (e->i_cpb_duration * rc->vbv_maxrate_bps * timescale - zarn_rc_bits_for_qscale(e, e->new_qscale));
        fill = zarn_clip3f(fill, 0, rc->vbv_size_bits);
        fills[i] = fill;
        // Entry 0 always opens a stretch, since the buffer may start at any level. A new low point
        // moves the start forward until a high point has been seen.
        if (fill <= low || i == 0) {
            if (end >= 0)
                break;
            start = i;
        } else if (fill >= high && start >= 0) {
            end = i;
        }
    }
    *t0 = start;
    *t1 = end;
    return start >= 0 && end >= 0;
}

// Multiplies the qscales of a stretch by f within the limits. Entry t0 is the low point itself and
// is left out, except entry 0, which has nothing before it. The result is 0 once every entry sits
// at its limit, which is what ends the callers' loops.
static int rc_scale_span(zarn_ratecontrol *rc, int t0, int t1, double f, double qmin, double qmax)
{
    int changed = 0;
    for (int i = t0 == 0 ? 0 : t0 + 1; i <= t1; i++) {
        const double q = zarn_clip3f(rc->entries[i].new_qscale, qmin, qmax);
        const double q2 = zarn_clip3f(q * f, qmin, qmax);
        rc->entries[i].new_qscale = q2;
        changed |= q2 != q;
    }
    return changed;
}

static int rc_vbv_correction(zarn_encoder *h, zarn_ratecontrol *rc, double available)
{
    const zarn_param *p = &h->param;
    const double qmin = qp2qs(p->rc.i_qp_min_type[ZARN_SLICE_TYPE_P]);
    const double qmax = qp2qs(p->rc.i_qp_max_type[ZARN_SLICE_TYPE_P]);
    // The extra slot makes fills[-1] valid; it holds the buffer level before the first frame.
    double *storage = (double *)zarn_alloc_array(rc->num_entries + 1, sizeof(double));
    if (!storage)
        return -1;
    double *fills = storage + 1;
    double prev = 0;
    int adj = 0;
    for (;;) {
        fills[-1] = (1 - p->rc.f_vbv_init) * rc->vbv_size_bits;
        int t0 = 0, t1 = 0;
        adj = 0;
        for (;;) {
            // Raising qscales changes the level of every later frame, so the search restarts from
            // the first entry after each 0.1% step.
            t0 = 0;
            if (!rc_vbv_find_span(h, rc, fills, &t0, &t1, 0)) {
                adj = 1;
                break;
            }
            if (!rc_scale_span(rc, t0, t1, 1.001, qmin, qmax)) {
                adj = 0;
                break;
            }
        }
        const double expected = rc_expected_bits_fill(rc);
        // Stops when at least 99.5% of the bits are planned or the last round gained none; without
        // the second test a plan held down by the buffer would repeat forever.
        if (expected >= 0.995 * available || (int64_t)(expected + 0.5) <= (int64_t)(prev + 0.5))
            break;
        if (expected > 0) {
            // The further the plan falls short, the stronger the cut: 950 of 1000 bits gives 0.95,
            // and 800 gives the floor of 0.9. Any underflow this causes is repaired in the next
            // round.
            const double factor = zarn_clip3f(expected / available, 0.9, 0.999);
            fills[-1] = p->rc.f_vbv_init * rc->vbv_size_bits;
            t0 = 0;
            for (;;) {
                int s0 = t0, s1 = 0;
                if (!rc_vbv_find_span(h, rc, fills, &s0, &s1, 1))
                    break;
                if (!rc_scale_span(rc, s0, s1, factor, qmin, qmax))
                    break;
                // Moves forward by at least one entry, so the sweep ends.
                t0 = s1 > t0 ? s1 : t0 + 1;
                if (t0 >= rc->num_entries)
                    break;
            }
        }
        prev = expected;
    }
    if (!adj)
        zarn_log_message(h, ZARN_LOG_WARNING, "vbv-maxrate issue, qpmax or vbv-maxrate too low\n");
    // The last underflow sweep stored drained amounts, so subtracting from the size gives the
    // expected fullness.
    for (int i = 0; i < rc->num_entries; i++)
        rc->entries[i].vbv_expected = rc->vbv_size_bits - fills[i];
    zarn_free_aligned(storage);
    return 0;
}

int zarn_rc_twopass_curve_fit(zarn_encoder *h, zarn_ratecontrol *rc)
{
    const zarn_param *p = &h->param;
    const double timescale = (double)h->sps->vui.i_num_units_in_tick / h->sps->vui.i_time_scale;
    const int n = rc->num_entries;
    double duration = 0;
    int64_t const_bits = 0;
    for (int i = 0; i < n; i++) {
        duration += rc->entries[i].i_duration * timescale;
        const_bits += rc->entries[i].misc_bits;
    }
    /* Whole bits; a hostile duration must not overflow the conversion. */
    const double wanted = p->rc.i_bitrate * 1000.0 * duration;
    const double available = wanted < 9.0e18 ? (double)(uint64_t)wanted : wanted;
    // Forced odd so that the window is centred: a blur of 0.5 gives 3 entries, and anything
    // smaller gives 1, which turns the filter off.
    const int filter = (int)(p->rc.f_qblur * 4) | 1;
    const double base = (double)rc->i_size_in_mbs * (p->i_bframes ? 120 : 80);
    // The misc bits are spent at any qscale, so no plan can go below them.
    if (available < const_bits) {
        zarn_log_message(h, ZARN_LOG_ERROR, "requested bitrate is too low. estimated minimum is %d kbps\n",
                         (int)ZARN_MIN(const_bits * rc->fps / (n * 1000.0), (double)INT_MAX));
        return -1;
    }

    for (int i = 0; i < n; i++) {
        double sum_w = 0, sum_c = 0, weight = 1;
        for (int j = 1; j < p->rc.f_cplxblur * 2 && j < n - i; j++) {
            const zarn_rc_stats_entry *e = &rc->entries[i + j];
            const double r = (double)((float)e->imb_count / rc->i_size_in_mbs);
            // Looking ahead, the weight drops before the entry is counted, so an intra frame that
            // starts a new scene is excluded. The backward loop lowers it after counting, because
            // that intra frame belongs to the current scene.
            weight *= 1 - r * r;
            if (weight < 0.0001)
                break;
            const double g = weight * exp(-j * j / 200.0);
            sum_w += g;
            sum_c += g * (zarn_rc_bits_for_qscale(e, 1) - e->misc_bits) /
                     (zarn_rc_clip_duration(h, e->i_duration * timescale) / zarn_rc_base_duration(h));
        }
        weight = 1;
        for (int j = 0; j <= p->rc.f_cplxblur * 2 && j <= i; j++) {
            const zarn_rc_stats_entry *e = &rc->entries[i - j];
            const double g = weight * exp(-j * j / 200.0);
            sum_w += g;
            sum_c += g * (zarn_rc_bits_for_qscale(e, 1) - e->misc_bits) /
                     (zarn_rc_clip_duration(h, e->i_duration * timescale) / zarn_rc_base_duration(h));
            const double r = (double)((float)e->imb_count / rc->i_size_in_mbs);
            weight *= 1 - r * r;
            if (weight < 0.0001)
                break;
        }
        rc->entries[i].complexity_blurred = (float)(sum_w > 0 ? sum_c / sum_w : 0);
    }

    double *qs = (double *)zarn_alloc_array(2 * n, sizeof(double));
    if (!qs)
        return -1;
    double *blurred = qs + n;
    // Starts at 1 to keep the division below from hitting zero.
    double expected = 1;
    for (int i = 0; i < n; i++) {
        zarn_rc_stats_entry *e = &rc->entries[i];
        const double q = zarn_rc_qscale_from_complexity(h, e, 1.0, i);
        expected += zarn_rc_bits_for_qscale(e, q);
        rc->qscale_prev_by_type[e->i_slice_type] = q;
    }
    const double step_mult = available / expected;
    /* The search halves a step from a multiple of this; it must be a
     * positive finite number or the loop never ends. */
    if (!(step_mult > 0) || !isfinite(step_mult)) {
        zarn_log_message(h, ZARN_LOG_ERROR, "statistics are damaged: no bit model to plan with\n");
        zarn_free_aligned(qs);
        return -1;
    }

    double rate = 0;
    // Binary search: a larger rate lowers the qscales and costs more bits, so each step is kept
    // unless the trial overspends. The bounds give 37 rounds.
    for (double step = 10000 * step_mult; step > 0.0000001 * step_mult; step *= 0.5) {
        expected = 0;
        rate += step;
        rc->prev_anchor_type = -1;
        rc->anchor_qp_norm_prev = 1;
        rc->anchor_qp_norm = 0;
        for (int t = 0; t < 3; t++)
            rc->qscale_prev_by_type[t] = pow(base, 1 - rc->qcomp) / rate;
        for (int i = 0; i < n; i++) {
            qs[i] = zarn_rc_qscale_from_complexity(h, &rc->entries[i], rate, -1);
            rc->qscale_prev_by_type[rc->entries[i].i_slice_type] = qs[i];
        }
        for (int i = n - 1; i >= 0; i--)
            qs[i] = rc_limited_qscale(h, rc, i, qs[i]);
        if (filter > 1) {
            for (int i = 0; i < n; i++) {
                double sum_q = 0, sum_c = 0;
                for (int k = i - filter / 2; k <= i + filter / 2; k++) {
                    // Only frames of the same type are averaged, which preserves the I, P and B
                    // offsets. Entry i always counts itself, so sum_c is never zero.
                    if (k < 0 || k >= n || rc->entries[k].i_slice_type != rc->entries[i].i_slice_type)
                        continue;
                    const double c = p->rc.f_qblur ? exp(-(double)(k - i) * (k - i) / (p->rc.f_qblur * p->rc.f_qblur))
                                                   : 1;
                    sum_q += qs[k] * c;
                    sum_c += c;
                }
                blurred[i] = sum_q / sum_c;
            }
        } else {
            memcpy(blurred, qs, (size_t)n * sizeof(double));
        }
        for (int i = 0; i < n; i++) {
            zarn_rc_stats_entry *e = &rc->entries[i];
            e->new_qscale = zarn_rc_clip_qscale_vbv(h, e->i_slice_type, blurred[i]);
            expected += zarn_rc_bits_for_qscale(e, e->new_qscale);
        }
        if (expected > available)
            rate -= step;
    }
    zarn_free_aligned(qs);

    if (rc->b_vbv && rc_vbv_correction(h, rc, available) < 0)
        return -1;
    // Recounted because the buffer correction may have changed qscales since the search.
    expected = rc_expected_bits_fill(rc);

    if (fabs(expected / available - 1) > 0.01) {
        double qsum = 0;
        for (int i = 0; i < n; i++)
            qsum += rc->entries[i].new_qscale;
        const double avg = qs2qp(qsum / n);
        // With a VBV, spending less than the target can be the buffer's doing, so only an
        // overshoot is called a failure to converge. These messages do not fail the pass.
        if (expected > available || !rc->b_vbv)
            zarn_log_message(h, ZARN_LOG_WARNING, "Error: 2pass curve failed to converge\n");
        zarn_log_message(h, ZARN_LOG_WARNING, "target: %.2f kbit/s, expected: %.2f kbit/s, avg QP: %.4f\n",
                         (float)p->rc.i_bitrate, expected * rc->fps / (n * 1000.0), avg);
        const int qmin = p->rc.i_qp_min_type[ZARN_SLICE_TYPE_P], qmax = p->rc.i_qp_max_type[ZARN_SLICE_TYPE_P];
        if (expected < available && avg < qmin + 2) {
            if (qmin > 0)
                zarn_log_message(h, ZARN_LOG_WARNING, "try reducing target bitrate or reducing qp_min (currently %d)\n",
                                 qmin);
            else
                zarn_log_message(h, ZARN_LOG_WARNING, "try reducing target bitrate\n");
        } else if (expected > available && avg > qmax - 2) {
            if (qmax < ZARN_QP_MAX)
                zarn_log_message(h, ZARN_LOG_WARNING,
                                 "try increasing target bitrate or increasing qp_max (currently %d)\n", qmax);
            else
                zarn_log_message(h, ZARN_LOG_WARNING, "try increasing target bitrate\n");
        } else if (!(rc->b_2pass && rc->b_vbv)) {
            zarn_log_message(h, ZARN_LOG_WARNING, "internal error\n");
        }
    }
    return 0;
}
