/*
 * ratecontrol_frame.cpp: the frame QP (constant QP, constant rate factor,
 * one-pass average bit rate, the two-pass plan), the VBV limits on it, the
 * feedback at the frame's end (predictors, buffer fill, filler, HRD times) and
 * the switch to constant QP past the end of a first pass.
 */
#include "encoder/ratecontrol.h"
#include "encoder/internal.h"
#include "encoder/set.h"
#include "encoder/slicetype.h"

// Limits, zones and rate factors multiply or divide a qscale, while type offsets and averages add
// in QP. These two convert between the domains and narrow to float on the way, so a round trip
// need not be exact.
static inline double qp2qs(double qp) { return zarn_qp_to_qscale((float)qp); }
static inline double qs2qp(double qs) { return zarn_qscale_to_qp((float)qs); }

// Reference duration in seconds against which a frame's own duration is weighed. With a base of
// 0.04, a frame lasting 0.08 seconds gives the ratio 0.5.
double zarn_rc_base_duration(const zarn_encoder *h) { return h->param.i_frame_packing == 5 ? 0.02 : 0.04; }

// Bounds the duration so that base divided by result stays between 0.04 and 4 in both cases:
// 0.04/1.0 and 0.04/0.01, or 0.02/0.5 and 0.02/0.005. The result is also never zero, so callers
// may divide by it.
double zarn_rc_clip_duration(const zarn_encoder *h, double seconds)
{
    return h->param.i_frame_packing == 5 ? zarn_clip3f(seconds, 0.005, 0.5) : zarn_clip3f(seconds, 0.01, 1.0);
}

// Seconds per clock tick. Without a time scale it returns 0 instead of dividing by zero, and
// durations multiplied by it become 0 as well.
static double rc_timescale(const zarn_encoder *h)
{
    return h->sps->vui.i_time_scale ? (double)h->sps->vui.i_num_units_in_tick / h->sps->vui.i_time_scale : 0.0;
}

/* ---- Predictors ------------------------------------------------------------------- */

float zarn_rc_predict(const zarn_rc_predictor *p, float q, float c)
{
    // The three sums are decayed totals, so dividing by weight_sum turns them into averages. Bits
    // grow linearly with the cost c and fall inversely with q: coeff_sum 2, offset_sum 0 and
    // weight_sum 1 give 500 bits for c 1000 at q 4.
    return (p->coeff_sum * c + p->offset_sum) / (q * p->weight_sum);
}

// Learns from one coded frame by splitting bits * q into a slope times cost plus an offset. The
// slope may move by at most a factor of 1.5 per update unless that would make the offset negative.
// With an old slope of 1, q 2, c 100 and 200 bits, fresh is 4, clipped is 1.5 and the offset takes
// the remaining 250.
void zarn_rc_predictor_update(zarn_rc_predictor *p, float q, float c, float bits)
{
    // A tiny cost would make bits * q / c swing wildly, and a zero cost would divide by zero.
    if (c < 10)
        return;
    const float old = p->coeff_sum / p->weight_sum;
    const float fresh = ZARN_MAX(bits * q / c, p->coeff_floor);
    const float clipped = (float)zarn_clip3f(fresh, old * 0.6666667f, old * 1.5f);
    float off = bits * q - clipped * c;
    float coeff;
    if (off >= 0) {
        coeff = clipped;
    } else {
        // The clipped slope alone already predicts too many bits. The unclipped one is taken with
        // no offset, so a sharp drop in size is learned at once and the stored offset never goes
        // negative.
        coeff = fresh;
        off = 0;
    }
    // All three sums must decay by the same rate, or the averages formed in zarn_rc_predict would
    // drift. A decay of 0.5 brings the weight towards 2, so the newest sample carries about half
    // of it.
    p->weight_sum = p->weight_sum * p->decay_rate + 1;
    p->coeff_sum = p->coeff_sum * p->decay_rate + coeff;
    p->offset_sum = p->offset_sum * p->decay_rate + off;
}

/* ---- The rate equation ------------------------------------------------------------- */

double zarn_rc_bits_for_qscale(const zarn_rc_stats_entry *e, double qscale)
{
    // The floor keeps the division below finite for a zero or very small qscale.
    const double q = ZARN_MAX(qscale, 0.1);
    // Scales the first pass's measured bits to another qscale. Doubling a qscale that is at least
    // 1 divides texture bits by about 2.14 and motion bits by about 1.41, while misc bits stay
    // fixed. The added 0.1 keeps the texture term above zero for frames without texture.
    return (e->tex_bits + 0.1) * pow(e->qscale / q, 1.1) +
           e->mv_bits * sqrt(ZARN_MAX(e->qscale, 1) / ZARN_MAX(q, 1)) + e->misc_bits;
}

// Turns complexity into a qscale, then divides by the rate factor, so a larger rate means a lower
// qscale. With b_mbtree only the duration counts: 0.08 seconds at f_qcomp 0.6 gives 0.5 to the
// power 0.4, about 0.76. A zone is applied last, so neither stored qscale includes it.
double zarn_rc_qscale_from_complexity(zarn_encoder *h, zarn_rc_stats_entry *e, double rate, int frame)
{
    zarn_ratecontrol *rc = h->rc;
    double q;
    if (h->param.rc.b_mbtree) {
        const double timescale = rc_timescale(h);
        q = pow(zarn_rc_base_duration(h) / zarn_rc_clip_duration(h, e->i_duration * timescale), 1 - h->param.rc.f_qcomp);
    } else {
        q = pow(e->complexity_blurred, 1 - rc->qcomp);
    }
    // An empty frame says nothing about complexity, so the last qscale of its slice type is
    // reused. That value is already a final qscale and must not be divided by rate again.
    if (!isfinite(q) || (!e->tex_bits && !e->mv_bits)) {
        q = rc->qscale_prev_by_type[e->i_slice_type];
    } else {
        // Stored before the division by rate because zarn_ratecontrol_end divides by it to learn
        // how many bits the equation's qscale really cost.
        rc->qscale_from_equation = q;
        q /= rate;
        rc->qscale_prev = q;
    }
    return zarn_rc_zone_qscale(rc, frame, q);
}

/* The zone of input frame `frame`: the last listed that covers it. */
static zarn_ratecontrol_zone *rc_zone_of_frame(zarn_ratecontrol *rc, int frame)
{
    for (int i = rc->i_zones - 1; i >= 0; i--) {
        zarn_ratecontrol_zone *z = &rc->zones[i];
        if (frame >= z->i_start && frame <= z->i_end)
            return z;
    }
    return NULL;
}

// Applies a zone to a qscale: a forced QP replaces it, and a bitrate factor divides it, so a
// factor of 2 halves the qscale. A negative frame number, an empty zone list or a frame outside
// the zones returns q unchanged.
double zarn_rc_zone_qscale(zarn_ratecontrol *rc, int frame, double q)
{
    zarn_ratecontrol_zone *z = frame >= 0 && rc->i_zones ? rc_zone_of_frame(rc, frame) : NULL;
    // The first entry of the list counts as no change, so a frame covered only by it keeps its q.
    if (z && z != rc->zones) {
        if (z->b_qp_forced)
            return qp2qs(z->i_forced_qp);
        return q / z->f_bitrate_factor;
    }
    return q;
}

/* ---- VBV limits on the frame's qscale ---------------------------------------------- */

double zarn_rc_clip_qscale_vbv(zarn_encoder *h, int t, double q)
{
    zarn_ratecontrol *rc = h->rc;
    const zarn_param *p = &h->param;
    double lmin = rc->qscale_min[t];
    double lmax = rc->qscale_max[t];
    // The cap is relative to the QP chosen before buffer limits, so qp_without_vbv must already
    // hold this frame's value when this function runs. rc_estimate_qscale sets it just before the
    // call.
    if (rc->crf_max_increment)
        lmax = ZARN_MIN(lmax, qp2qs(rc->qp_without_vbv + rc->crf_max_increment));
    // Kept as the qscale rate control asked for. Later steps use it as a floor so that, outside
    // CBR-like operation, buffer limits can raise the qscale but not lower it.
    const double q0 = q;

    if (rc->b_vbv && rc->satd_current > 0) {
        const double cpb = h->fenc->i_cpb_duration * rc_timescale(h);
        if (p->rc.i_rc_lookahead > 0) {
            int adjusted = 0;
            // Simulates the buffer over the planned frames and moves q by about 1% per round. Bit
            // 1 of adjusted records a raise and bit 2 a reduction; once both are set the value 3
            // ends the search, which would otherwise swing back and forth between two neighbouring
            // values.
            for (int iter = 0; iter < 1000 && adjusted != 3; iter++) {
                double fq[3];
                fq[ZARN_SLICE_TYPE_P] = t == ZARN_SLICE_TYPE_I ? q * p->rc.f_ip_factor : q;
                fq[ZARN_SLICE_TYPE_B] = fq[ZARN_SLICE_TYPE_P] * p->rc.f_pb_factor;
                fq[ZARN_SLICE_TYPE_I] = fq[ZARN_SLICE_TYPE_P] / p->rc.f_ip_factor;
                double fill = rc->vbv_fill - zarn_rc_predict(&rc->size_predictors[t], (float)q, (float)rc->satd_current);
                double total = 0, dur = cpb;
                // The simulation stops early once the buffer runs empty or overfills, since the
                // sign of the correction is known by then. It also ends at the first undecided
                // frame type.
                for (int j = 0; fill >= 0 && fill <= rc->vbv_size_bits && j < ZARN_PLANNED_MAX; j++) {
                    total += dur;
                    fill += rc->vbv_maxrate_bps * dur;
                    const int type = h->fenc->planned_types[j];
                    if (type == ZARN_FRAMETYPE_AUTO)
                        break;
                    const int st = ZARN_FRAMETYPE_IS_I(type)   ? ZARN_SLICE_TYPE_I
                                   : ZARN_FRAMETYPE_IS_B(type) ? ZARN_SLICE_TYPE_B
                                                               : ZARN_SLICE_TYPE_P;
                    fill -= zarn_rc_predict(&rc->size_predictors[st], (float)fq[st], (float)h->fenc->planned_costs[j]);
                    dur = h->fenc->planned_cpb_durations[j];
                }
                // The fill at the end should be at least the start fill plus half the bits that
                // arrive, but no more than half the buffer is asked for. With size 1000, fill 300
                // and 200 bits arriving, the target is 400.
                const double target = ZARN_MIN(rc->vbv_fill + total * rc->vbv_maxrate_bps * 0.5, rc->vbv_size_bits * 0.5);
                if (fill < target) {
                    q *= 1.01;
                    adjusted |= 1;
                    continue;
                }
                // A CBR-like stream must also not let the buffer get too full, so q falls when the
                // fill ends above a bound of at least 80% of the buffer. Other modes may leave the
                // buffer full.
                if (rc->b_cbr_like &&
                    fill > zarn_clip3f(rc->vbv_fill - total * rc->vbv_maxrate_bps * 0.5, 0.8 * rc->vbv_size_bits,
                                       rc->vbv_size_bits)) {
                    q *= 0.9900990099;
                    adjusted |= 2;
                    continue;
                }
                break;
            }
        } else {
            // Without lookahead, a buffer under half full raises q in proportion, at most twofold.
            // At 30% full the divisor is 0.6 and q grows by about 1.67.
            if ((t == ZARN_SLICE_TYPE_P || (t == ZARN_SLICE_TYPE_I && rc->prev_anchor_type == ZARN_SLICE_TYPE_I)) &&
                rc->vbv_fill / rc->vbv_size_bits < 0.5)
                q /= zarn_clip3f(2.0 * rc->vbv_fill / rc->vbv_size_bits, 0.5, 1.0);
            double bits = zarn_rc_predict(&rc->size_predictors[t], (float)q, (float)rc->satd_current);
            // When the buffer holds at least five frames at the maximum rate, one frame may take
            // half of the current fill; a smaller buffer lets it take all.
            const double maxf = p->rc.i_vbv_bufsize >= 5 * p->rc.i_vbv_maxrate / rc->fps ? 2 : 1;
            const double minf = rc->b_tiny_vbv ? 1 : 2;
            if (bits > rc->vbv_fill / maxf) {
                // Predicted bits are inverse to q, so dividing q by f multiplies the bits by f.
                // With a fill of 1000, maxf 2 and 2000 predicted bits, f is 0.25, q grows fourfold
                // and bits drop to 500. One frame can raise q here by at most five times.
                const double f = zarn_clip3f(rc->vbv_fill / (maxf * bits), 0.2, 1.0);
                q /= f;
                bits *= f;
            }
            if (bits < rc->vbv_rate_per_frame / minf) {
                const double f = zarn_clip3f(bits * minf / rc->vbv_rate_per_frame, 0.001, 1.0);
                q *= f;
            }
            // The reduction for undersized frames may only take back what the steps above added,
            // never go below the starting qscale.
            q = ZARN_MAX(q0, q);
        }

        // Looks at a P frame together with the B frames that follow it. If the group would use
        // fewer bits than needed to keep the buffer from overfilling, the P frame's q is lowered
        // to spend more.
        if (t == ZARN_SLICE_TYPE_P && !rc->b_tiny_vbv) {
            int nb = rc->i_bframes;
            const double bits = zarn_rc_predict(&rc->size_predictors[t], (float)q, (float)rc->satd_current);
            const double bb = zarn_rc_predict(rc->b_from_p_predictor, (float)(q * p->rc.f_pb_factor), (float)rc->satd_current);
            double bdur = 0;
            for (int i = 0; i < nb && i < ZARN_PLANNED_MAX; i++)
                bdur += h->fenc->planned_cpb_durations[i];
            // B frames that would use more than arrives during their own time do not help absorb
            // the surplus, so they are left out of the sum.
            if (bb * nb > bdur * rc->vbv_maxrate_bps)
                nb = 0;
            const double all = bits + nb * bb;
            const double space = rc->vbv_fill + (bdur + cpb) * rc->vbv_maxrate_bps - rc->vbv_size_bits;
            if (all < space) {
                // Lowers q by the share of the space that is used, but not so far that the P frame
                // alone exceeds half the buffer. With size 1000, space 300, all 240 and bits 200,
                // the factors are 0.8 and 0.4, so q is multiplied by 0.8.
                q *= ZARN_MAX(all / space, bits / (0.5 * rc->vbv_size_bits));
                q = ZARN_MAX(q0 / 2, q);
            }
        }

        const double bits = zarn_rc_predict(&rc->size_predictors[t], (float)q, (float)rc->satd_current);
        // The frame may exceed neither the level's limit nor what is in the buffer. The 0.001
        // floor keeps the division below valid when the planned fill is zero or negative.
        const double lim = ZARN_MIN(rc->frame_bits_limit, ZARN_MAX(rc->vbv_fill, 0.001));
        if (bits > lim)
            q *= bits / lim;
        if (!rc->b_cbr_like)
            q = ZARN_MAX(q0, q);
    }

    // Also guards the two-pass branch, where equal limits would make b - a zero.
    if (lmin >= lmax)
        return lmin;
    if (rc->b_2pass) {
        // Squeezes q into the range with a smooth curve on a log scale instead of a hard cut. A q
        // at lmin lands about 12% into the range, one at lmax about 88%, and the middle stays
        // where it is.
        const double a = log(lmin), b = log(lmax);
        double x = (log(q) - a) / (b - a) - 0.5;
        x = 1 / (1 + exp(-4 * x));
        return exp(x * (b - a) + a);
    }
    return zarn_clip3f(q, lmin, lmax);
}

/* ---- Frame QP ------------------------------------------------------------------------ */

static double bits_spent(const zarn_encoder *h)
{
    const zarn_ratecontrol *rc = h->rc;
    // Sizes are in bytes and the filler total is in bits. Filler is taken out so that padding does
    // not count as overspending and push later QPs up.
    return 8.0 * (double)(h->stat.i_frame_size[0] + h->stat.i_frame_size[1] + h->stat.i_frame_size[2]) -
           (double)rc->filler_bits_total;
}

static const char slice_letter[3] = {'P', 'B', 'I'};

// Picks the frame's qscale by one of three routes: B frames from their references, two-pass frames
// from the stored plan, and the rest from lookahead cost. Every route leaves frame_bits_planned
// and the stored estimate behind, which other frame contexts read in rc_vbv_plan_start. In
// two-pass mode entry_cur must be set beforehand.
static double rc_estimate_qscale(zarn_encoder *h)
{
    zarn_ratecontrol *rc = h->rc;
    const zarn_param *p = &h->param;
    const int t = h->sh.i_type;
    const double total = bits_spent(h);
    zarn_rc_stats_entry rce = {};
    if (rc->b_2pass) {
        rce = *rc->entry_cur;
        if (t != rce.i_slice_type)
            zarn_log_message(h, ZARN_LOG_ERROR, "slice=%c but 2pass stats say %c\n", slice_letter[t],
                             slice_letter[rce.i_slice_type]);
    }

    // B frames return from this branch, so they skip zarn_rc_clip_qscale_vbv and leave the qscale
    // history of the other types untouched.
    if (t == ZARN_SLICE_TYPE_B) {
        zarn_frame **ref = h->ref_nearest;
        double q0 = ref[0]->f_avg_qp_rc, q1 = ref[1]->f_avg_qp_rc;
        // A B reference was coded with half the B offset added; removing it brings both references
        // to P level before they are averaged.
        if (ref[0]->i_type == ZARN_FRAMETYPE_B_REF)
            q0 -= rc->qp_offset_pb / 2;
        if (ref[1]->i_type == ZARN_FRAMETYPE_B_REF)
            q1 -= rc->qp_offset_pb / 2;
        const int i0 = ZARN_FRAMETYPE_IS_I(ref[0]->i_type), i1 = ZARN_FRAMETYPE_IS_I(ref[1]->i_type);
        const int dt0 = abs(h->fenc->i_poc - ref[0]->i_poc), dt1 = abs(h->fenc->i_poc - ref[1]->i_poc);
        double q;
        if (i0 && i1)
            q = (q0 + q1) / 2 + rc->qp_offset_ip;
        else if (i0)
            q = q1;
        else if (i1)
            q = q0;
        else
            q = dt0 + dt1 ? (q0 * dt1 + q1 * dt0) / (dt0 + dt1) : (q0 + q1) / 2;
        q += h->fenc->b_reference ? rc->qp_offset_pb / 2 : rc->qp_offset_pb;
        rc->qp_without_vbv = (float)q;
        const double qscale = qp2qs(q);
        double planned = rc->b_2pass && rc->b_vbv
                             ? zarn_rc_bits_for_qscale(&rce, qscale)
                             : zarn_rc_predict(rc->b_from_p_predictor, (float)qscale, (float)ref[1]->i_rc_satd);
        if (rc->b_vbv) {
            planned = ZARN_MIN(planned, rc->frame_bits_limit);
            rc->satd_current = zarn_slicetype_rc_cost(h);
        }
        rc->frame_bits_planned = planned;
        rc_estimate_store(rc, (float)planned);
        return qscale;
    }

    double buffer = 2 * rc->ratetol * rc->bitrate;
    double predicted = total;
    double q;
    double overflow = 1.0;
    if (rc->b_2pass) {
        const double lmin = rc->qscale_min[t], lmax = rc->qscale_max[t];
        // Frames still in flight are missing from the spent total, so each is counted at the
        // average frame size. The minimum keeps the first frames from counting contexts that have
        // not started.
        predicted += (double)(int64_t)(ZARN_MIN(h->i_frame, h->i_thread_frames - 1) * rc->bitrate / rc->fps);
        if (h->i_frame < rc->num_entries) {
            /* A one-frame or zero-bit first pass gives 0/0 here: the start. */
            const double last = (double)rc->entries[rc->num_entries - 1].model_bits_before;
            const double pos = last > 0 ? rce.model_bits_before / last : 0.0;
            // Tolerance shrinks towards the end, where little time is left to correct an error.
            // For 1000 entries the factor falls from about 15.8 at the start to 0.25 at the end.
            buffer *= 0.5 * ZARN_MAX(sqrt((1 - pos) * rc->num_entries), 0.5);
        }
        const double diff = predicted - rce.model_bits_before;
        // Being ahead of the planned bits makes the divisor smaller and q larger. A buffer of 1000
        // and an excess of 200 give 0.8, so q rises by a quarter.
        q = rce.new_qscale / zarn_clip3f((buffer - diff) / buffer, 0.5, 2);
        // After about a second of finished frames, q is also corrected by real bits over modelled
        // bits. The weight grows over the first 1% of the stream: at frame 5 of 1000 it is 0.5, so
        // only the square root of the ratio applies.
        if (h->i_frame - h->i_thread_frames + 1 >= rc->fps && rc->model_bits_sum > 0) {
            const double w = zarn_clip3f((double)h->i_frame / rc->num_entries * 100, 0, 1);
            q *= pow(total / rc->model_bits_sum, w);
        }
        rc->qp_without_vbv = (float)qs2qp(q);
        if (rc->b_vbv) {
            double size = zarn_rc_bits_for_qscale(&rce, q);
            double left = rc->vbv_fill + rc->vbv_rate_per_frame - size;
            const double full = rce.vbv_expected / rc->vbv_size_bits;
            // The emptier the plan expects the buffer to be, the more q may rise to follow it: an
            // expected fill of one half allows 1.5 times q.
            double qmax = ZARN_MAX(q * (2 - full), rce.new_qscale);
            if (full < 0.05)
                qmax = lmax;
            qmax = ZARN_MIN(qmax, lmax);
            // Two limits apply: up to qmax to get near the planned fill, but all the way to lmax
            // if the buffer would otherwise go below empty.
            while (((left < rce.vbv_expected / (1 + full) && q < qmax) || (left < 0 && q < lmax))) {
                q = (float)(q * 1.05);
                size = zarn_rc_bits_for_qscale(&rce, q);
                left = rc->vbv_fill + rc->vbv_rate_per_frame - size;
            }
            rc->satd_current = zarn_slicetype_rc_cost(h);
        }
        q = zarn_clip3f(q, lmin, lmax);
    } else {
        rc->satd_current = zarn_slicetype_rc_cost(h);
        const double fdur = zarn_rc_clip_duration(h, h->fenc->f_duration);
        // A running average in which the previous sum counts half. Cost is scaled to the base
        // duration, so a frame shown longer adds less complexity.
        rc->recent_complexity_sum = 0.5 * rc->recent_complexity_sum + rc->satd_current * zarn_rc_base_duration(h) / fdur;
        rc->recent_complexity_count = 0.5 * rc->recent_complexity_count + 1;
        // One pass has no stats entry, so a local one carries the lookahead cost as its texture
        // bits. With mv_bits at 0, a zero cost reaches the empty-frame case of
        // zarn_rc_qscale_from_complexity.
        rce.tex_bits = rc->satd_current;
        rce.complexity_blurred = (float)(rc->recent_complexity_sum / rc->recent_complexity_count);
        rce.mv_bits = 0;
        rce.pmb_count = rc->i_size_in_mbs;
        rce.imb_count = rce.smb_count = 0;
        rce.qscale = 1;
        rce.i_slice_type = t;
        rce.i_duration = h->fenc->i_duration;

        const int b_crf = p->rc.i_rc_mode == ZARN_RC_CRF;
        if (b_crf) {
            q = zarn_rc_qscale_from_complexity(h, &rce, rc->crf_constant, h->fenc->i_frame);
        } else {
            q = zarn_rc_qscale_from_complexity(h, &rce, rc->target_bits_window / rc->complexity_qscale_sum,
                                          h->fenc->i_frame);
            if (!rc->b_cbr_like && rc->satd_current) {
                const int done = h->i_frame - h->i_thread_frames + 1;
                double time = done / rc->fps;
                if (p->b_variable_rate_input && done > 0)
                    time = (double)(h->fenc->i_pts_in_coding_order - h->i_pipeline_first_pts) * p->i_timebase_num /
                           p->i_timebase_den;
                const double wanted = time * rc->bitrate;
                // With frame threads no frame may be finished yet, which makes time zero or
                // negative; the test keeps sqrt and the overflow ratio out of that case.
                if (wanted > 0) {
                    buffer *= ZARN_MAX(1, sqrt(time));
                    // The allowed deviation grows with the square root of elapsed time. With a
                    // buffer of 1000 after that scaling, 200 bits too many give 1.2 and q rises by
                    // 20%.
                    overflow = zarn_clip3f(1.0 + (total - wanted) / buffer, 0.5, 2);
                    q *= overflow;
                }
            }
        }
        if (t == ZARN_SLICE_TYPE_I && p->i_keyint > 1 && rc->prev_anchor_type != ZARN_SLICE_TYPE_I) {
            q = qp2qs(rc->anchor_qp_accum / rc->anchor_qp_norm) / fabs(p->rc.f_ip_factor);
        } else if (h->i_frame > 0) {
            // Average bit rate mode limits the change from the last frame of the same type to one
            // qscale_step, and allows a second step in the direction that corrects a clear
            // overflow or underflow.
            if (!b_crf) {
                double lmin = rc->qscale_prev_by_type[t] / rc->qscale_step;
                double lmax = rc->qscale_prev_by_type[t] * rc->qscale_step;
                if (overflow > 1.1 && h->i_frame > 3)
                    lmax *= rc->qscale_step;
                else if (overflow < 0.9)
                    lmin /= rc->qscale_step;
                q = zarn_clip3f(q, lmin, lmax);
            }
        } else if (b_crf && rc->qcomp != 1) {
            q = qp2qs(p->rc.f_crf + ZARN_QP_BD_OFFSET) / fabs(p->rc.f_ip_factor);
        }
        rc->qp_without_vbv = (float)qs2qp(q);
        q = zarn_rc_clip_qscale_vbv(h, t, q);
    }

    rc->qscale_prev_by_type[t] = rc->qscale_prev = q;
    // No P frame has been coded yet, so the first frame's qscale, converted to P terms, gives the
    // step limit something to start from.
    if (h->fenc->i_frame == 0 && !(rc->b_2pass && !rc->b_vbv))
        rc->qscale_prev_by_type[ZARN_SLICE_TYPE_P] = q * fabs(p->rc.f_ip_factor);
    double planned = rc->b_2pass && rc->b_vbv ? zarn_rc_bits_for_qscale(&rce, q)
                                             : zarn_rc_predict(&rc->size_predictors[t], (float)q, (float)rc->satd_current);
    if (rc->b_tiny_vbv)
        planned = rc->vbv_rate_per_frame;
    if (rc->b_vbv)
        planned = ZARN_MIN(planned, rc->frame_bits_limit);
    rc->frame_bits_planned = planned;
    rc_estimate_store(rc, (float)planned);
    return q;
}

/* The buffer fill planning starts from, and the level's limit on the frame. */
static void rc_vbv_plan_start(zarn_encoder *h, int overhead_bits)
{
    zarn_ratecontrol *rc = h->rc;
    zarn_encoder *first = h->thread[0] ? h->thread[0] : h;
    const uint32_t ts = h->sps->vui.i_time_scale;
    // The shared fill is stored in bits times the time scale; the division brings it back to plain
    // bits.
    rc->vbv_fill = (double)(first->rc->vbv_fill_final_min / ts);
    if (h->i_thread_frames > 1) {
        // The pointer difference is this context's index, which requires the rate control states
        // of all frame contexts to lie in one array in thread order. The ring walk then starts
        // just after this context and ends just before it.
        const int j = (int)(rc - first->rc);
        for (int k = 1; k < h->i_thread_frames; k++) {
            zarn_encoder *t = h->thread[(j + k) % h->i_thread_frames];
            if (!t->b_worker_active)
                continue;
            /* A frame still being coded counts with its planned size, which
             * its start fixed before its job was submitted. Its row estimate
             * changes while it runs, so it is taken only where the stream need
             * not repeat from run to run. */
            double bits = t->rc->frame_bits_planned;
            if (!h->param.b_deterministic)
                bits = ZARN_MAX(bits, (double)rc_estimate_load(t->rc));
            // Each active frame is drained and then refilled, with the fill held between empty and
            // full at each step. The clamps make the result depend on the order of the frames.
            rc->vbv_fill = ZARN_MIN(ZARN_MAX(rc->vbv_fill - bits, 0) + t->rc->vbv_rate_per_frame, rc->vbv_size_bits);
        }
    }
    rc->vbv_fill = ZARN_MIN(rc->vbv_fill, rc->vbv_size_bits) - overhead_bits;

    const zarn_level *l = zarn_level_find(h->param.i_level_idc);
    const int mincr = h->param.b_bluray_compat ? 4 : l ? l->i_min_cr : 2;
    const int mbps = l ? l->i_mbps : 0;
    // A level limit of 1e9 bits means in effect none. It is used for higher profiles and for a
    // level that is not in the table.
    if (h->sps->i_profile_idc > 100 || !l)
        rc->frame_bits_limit = 1e9;
    else if (h->i_frame == 0)
        rc->frame_bits_limit = 384.0 * ZARN_BIT_DEPTH *
                               ZARN_MAX((double)h->mb.i_size_in_mbs, mbps / 172.0) / mincr;
    else
        rc->frame_bits_limit = 384.0 * ZARN_BIT_DEPTH * (h->fenc->i_cpb_duration * rc_timescale(h)) * mbps / mincr;
}

// Returns a parameter set only when the frame enters a zone whose parameters differ from the
// previous frame's zone. Leaving all zones returns NULL and clears zone_prev, so entering the same
// zone again reports it again.
const zarn_param *zarn_ratecontrol_zone_switch(zarn_encoder *h)
{
    zarn_ratecontrol *rc = h->rc;
    zarn_ratecontrol_zone *zone = rc->i_zones ? rc_zone_of_frame(rc, h->fenc->i_frame) : NULL;
    const zarn_param *next = NULL;
    if (zone && (!rc->zone_prev || zone->param != rc->zone_prev->param))
        next = zone->param;
    rc->zone_prev = zone;
    return next;
}

// Sets up rate control for one frame and fixes its QP. The buffer plan must come before the qscale
// estimate, which reads vbv_fill and frame_bits_limit. A positive forced holds the wanted QP plus
// one, so 27 means QP 26 and 0 means no forcing.
void zarn_ratecontrol_start_frame(zarn_encoder *h, int forced, int overhead_bits)
{
    zarn_ratecontrol *rc = h->rc;
    const zarn_param *p = &h->param;
    const int t = h->sh.i_type;
    zarn_ratecontrol_zone *zone = rc->i_zones ? rc_zone_of_frame(rc, h->fenc->i_frame) : NULL;

    /* A frame past the first pass switches the encode to constant QP (the
     * type decision normally did so already). */
    if (p->rc.b_stat_read && (h->fenc->i_frame < 0 || h->fenc->i_frame >= rc->num_entries))
        zarn_ratecontrol_stats_frame_type(h, h->fenc->i_frame);
    if (p->rc.b_stat_read && rc->b_2pass) {
        /* Frames past the first pass run at constant QP and never get here
         * with b_2pass set; the index was checked when the type was read. */
        /* The slice header takes the first pass's direct decision from it. */
        rc->entry_cur = &rc->entries[h->fenc->i_frame];
    } else {
        rc->entry_cur = NULL;
    }

    /* A reconstruction frame is reused: its row counts start again. */
    const size_t rows = (size_t)h->mb.i_height_in_mbs;
    memset(h->recon_frame->i_bits_per_row, 0, rows * sizeof(int));
    if (rc->b_vbv) {
        memset(h->recon_frame->f_qp_per_row, 0, rows * sizeof(float));
        memset(h->recon_frame->f_qscale_per_row, 0, rows * sizeof(float));
        rc->row_predictor = rc->row_predictors[t];
        rc->vbv_rate_per_frame = h->fenc->i_cpb_duration * rc->vbv_maxrate_bps * rc_timescale(h);
        rc_vbv_plan_start(h, overhead_bits);
    }

    // B frames keep the count set by their anchor; zarn_ratecontrol_end divides the bits of the
    // whole B run by it.
    if (t != ZARN_SLICE_TYPE_B)
        rc->i_bframes = h->fenc->i_bframes;

    float q;
    if (rc->b_abr) {
        q = (float)qs2qp(rc_estimate_qscale(h));
    } else if (rc->b_2pass) {
        rc->entry_cur->new_qscale = rc_estimate_qscale(h);
        q = (float)qs2qp(rc->entry_cur->new_qscale);
    } else {
        if (h->fenc->i_type == ZARN_FRAMETYPE_B_REF)
            q = (float)((rc->qp_constant[ZARN_SLICE_TYPE_P] + rc->qp_constant[ZARN_SLICE_TYPE_B]) / 2);
        else
            q = (float)rc->qp_constant[t];
        if (zone && zone != rc->zones) {
            // The forced QP is meant for P frames, and other types keep their distance from it.
            // With constant QPs of 23 for P and 25 for B, a zone at 30 gives B frames 32. A
            // bitrate factor of 2 lowers the QP by 6.
            if (zone->b_qp_forced)
                q += zone->i_forced_qp - rc->qp_constant[ZARN_SLICE_TYPE_P];
            else
                q -= 6.0f * log2f(zone->f_bitrate_factor);
        }
        rc->qp_without_vbv = q;
    }
    /* A qscale that is not a number (a model fed nothing) keeps the last QP. */
    if (!isfinite(q))
        q = rc->qp_float ? rc->qp_float : (float)rc->qp_constant[ZARN_SLICE_TYPE_P];
    if (forced > 0)
        q = (float)(forced - 1);
    // Applies to forced and zone QPs too, so the type's limits have the last word.
    q = (float)zarn_clip3f(q, p->rc.i_qp_min_type[t], p->rc.i_qp_max_type[t]);

    rc->qp_sum_rc = rc->qp_sum_rc_prev = 0;
    rc->qp_sum_aq = rc->qp_sum_aq_prev = 0;
    rc->qp_float = q;
    rc->qp = zarn_clip3((int)(q + 0.5f), 0, ZARN_QP_MAX);
    // Planned values that stand until zarn_ratecontrol_end replaces them with the averages really
    // used.
    h->recon_frame->f_avg_qp_rc = h->recon_frame->f_avg_qp_aq = q;
    if (rc->entry_cur)
        rc->entry_cur->qp_used = rc->qp;

    rc->anchor_qp_accum = 0.95 * rc->anchor_qp_accum + q + (t == ZARN_SLICE_TYPE_I ? rc->qp_offset_ip : 0);
    rc->anchor_qp_norm = 0.95 * rc->anchor_qp_norm + 1;
    if (t != ZARN_SLICE_TYPE_B)
        rc->prev_anchor_type = t;
}

int zarn_ratecontrol_frame_qp(zarn_encoder *h)
{
    const int t = h->sh.i_type;
    return zarn_clip3((int)(h->rc->qp_float + 0.5f), h->param.rc.i_qp_min_type[t], h->param.rc.i_qp_max_type[t]);
}

/* ---- Frame end ------------------------------------------------------------------------ */

/* Buffer fill after the frame, filler for CBR; returns the filler bytes. */
static int rc_vbv_update(zarn_encoder *h, int bits)
{
    zarn_encoder *first = h->thread[0] ? h->thread[0] : h;
    zarn_ratecontrol *rc0 = first->rc;
    zarn_ratecontrol *rc = h->rc;
    const zarn_hrd_params *hrd = &h->sps->vui.hrd;
    const int64_t ts = h->sps->vui.i_time_scale;
    const int t = h->sh.i_type;
    int filler = 0;

    // Trains the shared predictor on the first context, even without a VBV. Frames costing less
    // than one unit per macroblock are skipped as too flat to learn from.
    if (rc->satd_current >= rc->i_size_in_mbs)
        zarn_rc_predictor_update(&rc0->size_predictors[t], zarn_qp_to_qscale(h->recon_frame->f_avg_qp_rc),
                            (float)rc->satd_current, (float)bits);
    if (!rc->b_vbv)
        return 0;

    // Fills are counted in bits times the time scale, so the refill below stays in whole integers
    // and no rounding error builds up over a long stream.
    rc0->vbv_fill_final -= (int64_t)bits * ts;
    rc0->vbv_fill_final_min -= (int64_t)bits * ts;
    if (rc0->vbv_fill_final_min < 0) {
        const double missing = (double)rc0->vbv_fill_final_min / ts;
        if (rc->crf_max_increment && rc->qp_float >= rc->qp_without_vbv + rc->crf_max_increment)
            zarn_log_message(h, ZARN_LOG_DEBUG, "VBV underflow due to CRF-max (frame %d, %.0f bits)\n", h->i_frame,
                             missing);
        else
            zarn_log_message(h, ZARN_LOG_WARNING, "VBV underflow (frame %d, %.0f bits)\n", h->i_frame, missing);
        rc0->vbv_fill_final = rc0->vbv_fill_final_min = 0;
    }
    // Rate times ticks is already bits times the time scale. At 1000000 bits per second, 1 unit
    // per tick, a time scale of 50 and a duration of 2, it adds 2000000, which is 40000 bits times
    // 50.
    const int64_t in = h->param.i_avcintra_class
                           ? (int64_t)hrd->i_cpb_size_unscaled * ts
                           : (int64_t)hrd->i_bit_rate_unscaled * h->sps->vui.i_num_units_in_tick * h->fenc->i_cpb_duration;
    rc0->vbv_fill_final += in;
    rc0->vbv_fill_final_min += in;
    const int64_t size = (int64_t)hrd->i_cpb_size_unscaled * ts;
    if (rc0->vbv_fill_final > size) {
        if (h->param.rc.b_filler) {
            // Rounds the excess up to whole bytes, so the fill ends at or below the buffer size.
            filler = (int)((rc0->vbv_fill_final - size + ts * 8 - 1) / (ts * 8));
            // Outside the i_avcintra_class case, the buffer is charged at least 6 bytes, or 5 with
            // b_annexb set, even if fewer were asked for. rc_hrd_times uses the same minimum.
            const int64_t filler_bits =
                h->param.i_avcintra_class ? (int64_t)filler * 8 : (int64_t)ZARN_MAX(6 - h->param.b_annexb, filler) * 8;
            rc0->vbv_fill_final -= filler_bits * ts;
            rc0->vbv_fill_final_min -= filler_bits * ts;
        } else {
            rc0->vbv_fill_final = ZARN_MIN(rc0->vbv_fill_final, size);
            rc0->vbv_fill_final_min = ZARN_MIN(rc0->vbv_fill_final_min, size);
        }
    }
    return filler;
}

// Converts the shared fill into the initial removal delay in 90 kHz units. At 1000000 bits per
// second, half a million bits give 45000. A fill outside the buffer is logged, and a negative one
// counts as zero.
void zarn_ratecontrol_cpb_fullness(zarn_encoder *h)
{
    zarn_encoder *first = h->thread[0] ? h->thread[0] : h;
    zarn_ratecontrol *rc = first->rc;
    const zarn_hrd_params *hrd = &h->sps->vui.hrd;
    const uint64_t ts = h->sps->vui.i_time_scale;
    // Dividing both the 90000 and the rate by a common divisor keeps the products below small
    // enough for 64 bits.
    const uint64_t divisor = (uint64_t)ZARN_MAX(rc->hrd_time_divisor, 1);
    const uint64_t denom = (uint64_t)hrd->i_bit_rate_unscaled * ts / divisor;
    const uint64_t size = (uint64_t)hrd->i_cpb_size_unscaled * ts;
    const uint64_t mult = 90000 / divisor;
    if (rc->vbv_fill_final < 0 || (uint64_t)rc->vbv_fill_final > size)
        zarn_log_message(h, ZARN_LOG_WARNING, "CPB %s: %.0f bits in a %.0f-bit buffer\n",
                         rc->vbv_fill_final < 0 ? "underflow" : "overflow", (double)rc->vbv_fill_final / ts,
                         (double)size / ts);
    const uint64_t state = rc->vbv_fill_final < 0 ? 0 : (uint64_t)rc->vbv_fill_final;
    if (!denom)
        return;
    h->i_initial_cpb_removal_delay = (int64_t)(mult * state / denom);
    // Taken as the remainder of the full-buffer delay, so delay and offset always add up to the
    // same total.
    h->i_initial_cpb_removal_delay_offset = (int64_t)(mult * size / denom) - h->i_initial_cpb_removal_delay;
    // The delay was rounded down, so it may describe slightly fewer bits than the buffer holds.
    // The lower fill is reduced to match, and later planning starts from what the signalled delay
    // covers.
    const int64_t reachable = (int64_t)((uint64_t)h->i_initial_cpb_removal_delay * denom / mult);
    rc->vbv_fill_final_min = ZARN_MIN(rc->vbv_fill_final_min, reachable);
}

static void rc_hrd_times(zarn_encoder *h, int bits, int filler)
{
    zarn_ratecontrol *rc = h->rc;
    zarn_frame *fenc = h->fenc;
    const double nuit = h->sps->vui.i_num_units_in_tick, ts = h->sps->vui.i_time_scale;
    const double rate = h->sps->vui.hrd.i_bit_rate_unscaled;
    double removal, initial;
    if (fenc->i_frame == 0) {
        initial = 0;
        rc->initial_cpb_removal_delay = (int)h->i_initial_cpb_removal_delay;
        rc->initial_cpb_removal_delay_offset = (int)h->i_initial_cpb_removal_delay_offset;
        removal = rc->first_au_nominal_removal = rc->initial_cpb_removal_delay / 90000.0;
    } else {
        // Removal times count from the last keyframe. A keyframe's own time is computed from the
        // old base first and only then becomes the new base.
        removal = rc->first_au_nominal_removal + (fenc->i_cpb_delay - h->i_cpb_delay_offset) * nuit / ts;
        double earliest;
        if (fenc->b_keyframe) {
            rc->first_au_nominal_removal = removal;
            rc->initial_cpb_removal_delay = (int)h->i_initial_cpb_removal_delay;
            rc->initial_cpb_removal_delay_offset = (int)h->i_initial_cpb_removal_delay_offset;
            earliest = removal - rc->initial_cpb_removal_delay / 90000.0;
        } else {
            earliest = removal - (rc->initial_cpb_removal_delay + rc->initial_cpb_removal_delay_offset) / 90000.0;
        }
        // In CBR the bits of a frame follow the previous ones without a gap. Otherwise arrival may
        // pause until the earliest time the delays allow.
        initial = h->sps->vui.hrd.b_cbr_hrd ? rc->previous_cpb_final_arrival_time
                                            : ZARN_MAX(rc->previous_cpb_final_arrival_time, earliest);
    }
    const double filler_bits = filler > 0 ? ZARN_MAX(6 - h->param.b_annexb, filler) * 8.0 : 0.0;
    const double final_arrival = rc->previous_cpb_final_arrival_time = initial + (bits + filler_bits) / rate;
    fenc->hrd_times.cpb_initial_arrival_time = initial;
    fenc->hrd_times.cpb_final_arrival_time = final_arrival;
    fenc->hrd_times.cpb_removal_time = removal;
    fenc->hrd_times.dpb_output_time = fenc->i_dpb_output_delay * nuit / ts + removal;
}

// Closes the frame: averages first, since the later feedback reads them, then the stats output,
// the learning steps and the buffer. It must run once per started frame because qp_sum_rc is
// divided in place. A failed write returns -1 before any feedback is applied.
int zarn_ratecontrol_end(zarn_encoder *h, int bits, int *filler)
{
    zarn_ratecontrol *rc = h->rc;
    const zarn_param *p = &h->param;
    const int t = h->sh.i_type;
    *filler = 0;

    rc->qp_sum_rc /= h->mb.i_size_in_mbs;
    h->recon_frame->f_avg_qp_rc = rc->qp_sum_rc;
    h->recon_frame->f_avg_qp_aq = (float)rc->qp_sum_aq / h->mb.i_size_in_mbs;
    // Shifts the requested CRF by what the limits changed: CRF 23 with 25 wanted and 28 used gives
    // 26.
    h->recon_frame->f_effective_crf = p->rc.f_crf - rc->qp_without_vbv + rc->qp_sum_rc;

    if (p->rc.b_stat_write && zarn_rc_stats_write_frame(h, rc) < 0) {
        zarn_log_message(h, ZARN_LOG_ERROR, "ratecontrol_end: stats file could not be written to\n");
        return -1;
    }
    if (rc->mbtree_out_file && h->fenc->b_reference && zarn_mbtree_frame_write(h) < 0)
        return -1;

    if (rc->b_abr) {
        const double pb = t == ZARN_SLICE_TYPE_B ? fabs(p->rc.f_pb_factor) : 1.0;
        // Adds the bits weighted by the ratio of the used qscale to the equation's, with B frames
        // brought back to P level. Both sums are damped alike, so their quotient, the next frame's
        // rate factor, favours recent frames.
        if (rc->qscale_from_equation > 0)
            rc->complexity_qscale_sum +=
                bits * zarn_qp_to_qscale(h->recon_frame->f_avg_qp_rc) / (rc->qscale_from_equation * pb);
        rc->complexity_qscale_sum *= rc->cbr_damping;
        rc->target_bits_window = (rc->target_bits_window + h->fenc->f_duration * rc->bitrate) * rc->cbr_damping;
    }
    // Sums what the model expects at the QP really used; rc_estimate_qscale compares it with the
    // bits actually spent.
    if (rc->b_2pass && rc->entry_cur)
        rc->model_bits_sum += zarn_rc_bits_for_qscale(rc->entry_cur, zarn_qp_to_qscale((float)rc->entry_cur->qp_used));

    if (h->mb.b_qp_varies && t == ZARN_SLICE_TYPE_B) {
        rc->b_run_bits += bits;
        if (h->fenc->b_minigop_last_b) {
            // The B predictor learns once per run, from the average B size and the cost of the
            // following anchor, because single B sizes vary too much with adaptive QP.
            if (rc->i_bframes > 0)
                zarn_rc_predictor_update(rc->b_from_p_predictor, zarn_qp_to_qscale(h->recon_frame->f_avg_qp_rc),
                                    (float)h->ref_list[1][0]->i_rc_satd, (float)(rc->b_run_bits / rc->i_bframes));
            rc->b_run_bits = 0;
        }
    }

    *filler = rc_vbv_update(h, bits);
    rc->filler_bits_total += (int64_t)*filler * 8;

    if (h->sps->vui.b_nal_hrd_parameters_present)
        rc_hrd_times(h, bits, *filler);
    return 0;
}

// Expresses the result of an average bit rate encode as a rate factor by solving the rate equation
// backwards with a typical complexity per macroblock. It stays silent when the sums were damped,
// as they then no longer describe the whole stream.
void zarn_ratecontrol_final_report(zarn_encoder *h)
{
    zarn_ratecontrol *rc = h->rc;
    if (!rc || !rc->b_abr || h->param.rc.i_rc_mode != ZARN_RC_ABR || rc->cbr_damping <= 0.9999 ||
        rc->target_bits_window <= 0)
        return;
    const double base = (double)rc->i_size_in_mbs * (h->param.i_bframes ? 120 : 80);
    const double m = h->param.rc.b_mbtree ? (1.0 - h->param.rc.f_qcomp) * 13.5 : 0.0;
    zarn_log_message(h, ZARN_LOG_INFO, "final ratefactor: %.2f\n",
                     qs2qp(pow(base, 1 - rc->qcomp) * rc->complexity_qscale_sum / rc->target_bits_window) - m -
                         ZARN_QP_BD_OFFSET);
}

/* ---- Past the end of the first pass ---------------------------------------------------- */

int zarn_ratecontrol_stats_frame_type(zarn_encoder *h, int frame)
{
    zarn_ratecontrol *rc = h->rc;
    if (!h->param.rc.b_stat_read)
        return ZARN_FRAMETYPE_AUTO;
    if (frame >= 0 && frame < rc->num_entries)
        return rc->entries[frame].frame_type;

    zarn_encoder *main_ctx = h->thread[0] ? h->thread[0] : h;
    zarn_ratecontrol *rc0 = main_ctx->rc;
    // Continues one step coarser than the average P frame so far: an average of 25.6 gives QP 26.
    // Without any P frame it starts from 24 plus the bit depth offset.
    const int frames_p = h->stat.i_frame_count[ZARN_SLICE_TYPE_P];
    const int qp = !frames_p ? 24 + ZARN_QP_BD_OFFSET
                             : (int)(1 + h->stat.f_frame_qp[ZARN_SLICE_TYPE_P] / frames_p);
    zarn_log_message(h, ZARN_LOG_ERROR, "2nd pass has more frames than 1st pass (%d)\n", rc->num_entries);
    zarn_log_message(h, ZARN_LOG_ERROR, "continuing anyway, at constant QP=%d\n", qp);
    if (h->param.i_b_adapt)
        zarn_log_message(h, ZARN_LOG_ERROR, "disabling adaptive B-frames\n");

    /* Frame contexts whose jobs may be running keep their settings (their
     * row control reads them): the switch is staged on the main context and
     * every context, the main one too, takes it at its next thread sync.
     * This context (the one deciding types) takes it now. */
    rc0->b_cqp_switch_staged = 1;
    rc0->i_cqp_switch_qp = qp;
    zarn_ratecontrol_take_staged_switch(h);
    return ZARN_FRAMETYPE_AUTO;
}

// Moves one context to constant QP if a switch is staged. Repeated calls do nothing, because the
// first one clears both b_2pass and b_stat_read. The staged flag itself stays set so that every
// other context can still find it.
void zarn_ratecontrol_take_staged_switch(zarn_encoder *h)
{
    zarn_encoder *main_ctx = h->thread[0] ? h->thread[0] : h;
    zarn_ratecontrol *rc0 = main_ctx->rc;
    zarn_ratecontrol *rc = h->rc;
    if (!rc0 || !rc0->b_cqp_switch_staged || (!rc->b_2pass && !h->param.rc.b_stat_read))
        return;
    const int qp = rc0->i_cqp_switch_qp;
    zarn_param *p = &h->param;
    p->rc.i_qp_constant = qp;
    rc->qp_constant[ZARN_SLICE_TYPE_P] = zarn_clip3(qp, 0, ZARN_QP_MAX);
    rc->qp_constant[ZARN_SLICE_TYPE_I] =
        zarn_clip3((int)(qs2qp(qp2qs(qp) / fabs(p->rc.f_ip_factor)) + 0.5), 0, ZARN_QP_MAX);
    rc->qp_constant[ZARN_SLICE_TYPE_B] =
        zarn_clip3((int)(qs2qp(qp2qs(qp) * fabs(p->rc.f_pb_factor)) + 0.5), 0, ZARN_QP_MAX);
    rc->b_abr = rc->b_2pass = 0;
    /* Constant QP keeps no buffer: the frames from here on get none of the
     * lowres costs row control predicts from. */
    rc->b_vbv = 0;
    p->rc.i_rc_mode = ZARN_RC_CQP;
    p->rc.b_stat_read = 0;
    p->i_b_adapt = 0;
    p->i_scenecut = 0;
    p->rc.b_mbtree = 0;
    if (p->i_bframes > 1)
        p->i_bframes = 1;
}
