/*
 * slicetype.cpp: frame-type decision of the lookahead. The lowres pass looks at
 * the undecided frames on their half-resolution planes (scene cuts, adaptive
 * B-frame placement, keyframes inside the window, the MB-tree) and fixes the
 * leading mini-GOP; the walk then applies the caller's forced types and the GOP
 * rules, sets B-pyramid references and the coding order, and the frame timing
 * follows from it.
 */
#include "encoder/slicetype.h"
#include "encoder/lookahead.h"
#include "encoder/ratecontrol.h"
#include "encoder/mbtree.h"
#include "encoder/weightp.h"

int zarn_pic_struct_fields(int pic_struct)
{
    static const uint8_t fields[10] = {0, 2, 1, 1, 2, 2, 3, 3, 4, 6};
    return pic_struct >= 0 && pic_struct < 10 ? fields[pic_struct] : 0;
}

static double seconds_of_fields(const zarn_encoder *h, int64_t fields)
{
    const uint32_t ts = h->sps->vui.i_time_scale;
    return ts ? (double)fields * h->sps->vui.i_num_units_in_tick / ts : 0.0;
}

/* Durations and display field counts of the queued frames, display order. A
 * frame is counted once although several decisions see it. */
static void slicetype_durations(zarn_encoder *h)
{
    zarn_locked_frame_list *next = &h->lookahead->next;
    int remaining = next->i_size;
    for (int i = 0; i < next->i_size; i++) {
        zarn_frame *f = next->list[i];
        int64_t dur;
        if (h->param.b_variable_rate_input) {
            if (remaining > 1)
                dur = 2 * (next->list[i + 1]->i_pts - f->i_pts);
            else
                dur = h->i_last_duration;
            remaining--;
            /* Timestamps that stand still or go back would give a frame no
             * time at all; it keeps the last duration instead. */
            if (dur <= 0)
                dur = h->i_last_duration > 0 ? h->i_last_duration : 1;
            /* The timing messages carry 32-bit delays, and the running field
             * counts must not overflow on far-apart timestamps. */
            dur = ZARN_MIN(dur, (int64_t)INT32_MAX);
        } else {
            dur = zarn_pic_struct_fields(f->i_pic_struct);
        }
        f->i_duration = dur;
        h->i_last_duration = dur;
        f->f_duration = (float)seconds_of_fields(h, dur);
        if (remaining > 0 && f->i_frame > h->i_field_count_frame) {
            f->i_field_count = h->i_field_count;
            h->i_field_count += dur;
            h->i_field_count_frame = f->i_frame;
        } else if (!remaining) {
            f->i_field_count = h->i_field_count;
            f->i_duration = h->i_last_duration;
        }
    }
}

static void slicetype_frame_timing(zarn_encoder *h, zarn_frame *f, int64_t *cpb_delay, int64_t *coded_fields)
{
    f->i_cpb_delay = *cpb_delay;
    f->i_dpb_output_delay = f->i_field_count - *coded_fields + 2 * h->sps->vui.i_num_reorder_frames;
    if (f->i_dpb_output_delay < 0) {
        f->i_cpb_delay += f->i_dpb_output_delay;
        f->i_dpb_output_delay = 0;
    }
    if (f->b_keyframe && !h->param.b_intra_refresh)
        *cpb_delay = 0;
    *cpb_delay += f->i_duration;
    *coded_fields += f->i_duration;
    f->i_cpb_duration = f->i_duration;
}

/* ---- The lowres pass ----------------------------------------------------------------
 *
 * Window: frames[0] is the last anchor, frames[1..] the undecided frames of the
 * lookahead in display order. */

typedef struct lowres_window {
    zarn_encoder *h;
    zarn_analysis_state a;
    zarn_frame *frames[ZARN_LOWRES_WINDOW_MAX + 3];
} lowres_window;

static inline int window_cost(lowres_window *w, int p0, int p1, int b, int penalty)
{
    return zarn_slicetype_lowres_frame_cost(w->h, &w->a, w->frames, p0, p1, b, penalty);
}

/* 1 when frame p1 starts a new scene relative to p0. real: the decision that
 * places the cut (not the flash test). */
static int slicetype_scenecut_check(lowres_window *w, int p0, int p1, int real)
{
    zarn_encoder *h = w->h;
    const zarn_param *p = &h->param;
    zarn_frame *f = w->frames[p1];
    /* The second view of temporally interleaved stereo never starts a scene. */
    if (real && p->i_frame_packing == 5 && (f->i_frame & 1))
        return 0;
    window_cost(w, p0, p1, p1, 0);
    const int icost = f->i_lowres_cost[0][0];
    const int pcost = f->i_lowres_cost[p1 - p0][0];
    const int gop = f->i_frame - h->lookahead->i_prev_keyframe;
    const float tmax = (float)p->i_scenecut / 100.0f;
    const float tmin = p->i_keyint_min == p->i_keyint ? tmax : tmax * 0.25f;
    float bias;
    if (gop <= p->i_keyint_min / 4 || p->b_intra_refresh)
        bias = tmin / 4;
    else if (gop <= p->i_keyint_min)
        bias = tmin * gop / p->i_keyint_min;
    else
        bias = tmin + (tmax - tmin) * (gop - p->i_keyint_min) / ZARN_MAX(p->i_keyint - p->i_keyint_min, 1);
    const int cut = (double)pcost >= (1.0 - (double)bias) * icost;
    if (cut && real) {
        const int imb = f->i_intra_mb_count[p1 - p0];
        const int pmb = zarn_slicetype_scored_mbs(h) - imb;
        zarn_log_message(h, ZARN_LOG_DEBUG, "scene cut at %d Icost:%d Pcost:%d ratio:%.4f bias:%.4f gop:%d (imb:%d pmb:%d)\n",
                         f->i_frame, icost, pcost, 1. - (double)pcost / icost, bias, gop, imb, pmb);
    }
    return cut;
}

/* Cost of coding frames 1 .. strlen(path) of the window with the types of path
 * ('P' or 'B'), abandoned once it exceeds threshold. */
static int slicetype_path_cost(lowres_window *w, const char *path, int threshold)
{
    const int pyramid = w->h->param.i_b_pyramid;
    int loc = 1, cur = 0, cost = 0;
    while (path[loc - 1]) {
        int next = loc;
        while (path[next - 1] != 'P')
            next++;
        cost += window_cost(w, cur, next, next, 0);
        if (cost > threshold)
            break;
        if (pyramid && next - cur > 2) {
            const int middle = cur + (next - cur) / 2;
            cost += window_cost(w, cur, next, middle, 0);
            for (int b = loc; b < middle && cost < threshold; b++)
                cost += window_cost(w, cur, middle, b, 0);
            for (int b = middle + 1; b < next && cost < threshold; b++)
                cost += window_cost(w, middle, next, b, 0);
        } else {
            for (int b = loc; b < next && cost < threshold; b++)
                cost += window_cost(w, cur, next, b, 0);
        }
        loc = next + 1;
        cur = next;
    }
    return cost;
}

/* The best path of length length from the best shorter ones: each candidate
 * ends in a run of 0 .. bframes B-frames and a P. best_paths holds the best path
 * of every length modulo 17. */
static void slicetype_path(lowres_window *w, int length, char (*best_paths)[ZARN_LOWRES_WINDOW_MAX + 1])
{
    char paths[2][ZARN_LOWRES_WINDOW_MAX + 1];
    const int num_paths = ZARN_MIN(w->h->param.i_bframes + 1, length);
    int best_cost = ZARN_COST_MAX;
    int best = 0, idx = 0;
    for (int path = 0; path < num_paths; path++) {
        const int len = length - path - 1;
        char *c = paths[idx];
        memcpy(c, best_paths[len % (ZARN_B_RUN_MAX + 1)], (size_t)len);
        memset(c + len, 'B', (size_t)path);
        c[len + path] = 'P';
        c[len + path + 1] = 0;
        const int cost = slicetype_path_cost(w, c, best_cost);
        if (cost < best_cost) {
            best_cost = cost;
            best = idx;
            idx ^= 1;
        }
    }
    memcpy(best_paths[length % (ZARN_B_RUN_MAX + 1)], paths[best], (size_t)length + 1);
}

/* Fast B placement; returns the B-frames leading the window. */
static int slicetype_fast_bframes(lowres_window *w, int num)
{
    zarn_encoder *h = w->h;
    const zarn_param *p = &h->param;
    zarn_frame **frames = w->frames;
    const int n_mbs = zarn_slicetype_scored_mbs(h);
    for (int i = 0; i <= num - 2;) {
        const int c2p1 = window_cost(w, i, i + 2, i + 2, 1);
        if (frames[i + 2]->i_intra_mb_count[2] > n_mbs / 2) {
            frames[i + 1]->i_type = ZARN_FRAMETYPE_P;
            frames[i + 2]->i_type = ZARN_FRAMETYPE_P;
            i += 2;
            continue;
        }
        const int c1b1 = window_cost(w, i, i + 2, i + 1, 0);
        const int c1p0 = window_cost(w, i, i + 1, i + 1, 0);
        const int c2p0 = window_cost(w, i + 1, i + 2, i + 2, 0);
        if (c1p0 + c2p0 < c1b1 + c2p1) {
            frames[i + 1]->i_type = ZARN_FRAMETYPE_P;
            i += 1;
            continue;
        }
        frames[i + 1]->i_type = ZARN_FRAMETYPE_B;
        int j;
        for (j = i + 2; j <= ZARN_MIN(i + p->i_bframes, num - 1); j++) {
            const int pthresh = ZARN_MAX(300 - (50 - p->i_b_bias) * (j - i - 1), 30);
            if (window_cost(w, i, j + 1, j + 1, 1) > pthresh * n_mbs ||
                frames[j + 1]->i_intra_mb_count[j - i + 1] > n_mbs / 3)
                break;
            frames[j]->i_type = ZARN_FRAMETYPE_B;
        }
        frames[j]->i_type = ZARN_FRAMETYPE_P;
        i = j;
    }
    frames[num]->i_type = ZARN_FRAMETYPE_P;
    int nb = 0;
    while (nb + 1 < num && ZARN_FRAMETYPE_IS_B(frames[nb + 1]->i_type))
        nb++;
    return nb;
}

/* The buffer plan rate control reads at the next anchor (or at the I anchor
 * just decided, with keyframe): in coding order the B-frames after it, then
 * each later anchor with its B-frames, up to the last anchor before the end of
 * the window; each with its lowres cost, type and CPB duration. The planning
 * counters run ahead of the coding-order ones and restart from the values a
 * frame stored when an earlier plan reached it, so that every plan agrees with
 * the timing that frame will really get. */
static void slicetype_vbv_plan(lowres_window *w, int num, int keyframe)
{
    zarn_encoder *h = w->h;
    zarn_frame **frames = w->frames;
    int last = 0, cur = 1;
    while (cur < num && ZARN_FRAMETYPE_IS_B(frames[cur]->i_type))
        cur++;
    zarn_frame *target = frames[keyframe ? 0 : cur];
    if (frames[cur]->i_lookahead_field_count >= 0) {
        h->i_coded_field_count_ahead = frames[cur]->i_lookahead_field_count;
        h->i_cpb_delay_ahead = frames[cur]->i_lookahead_cpb_delay;
    }
    int idx = 0;
    zarn_frame *prev = NULL;
    auto plan_one = [&](zarn_frame *f, int p0, int p1, int b, int type) {
        target->planned_costs[idx] = zarn_vbv_lowres_frame_cost(h, &w->a, frames, p0, p1, b);
        target->planned_types[idx] = (uint8_t)type;
        f->i_lookahead_field_count = h->i_coded_field_count_ahead;
        f->i_lookahead_cpb_delay = h->i_cpb_delay_ahead;
        slicetype_frame_timing(h, f, &h->i_cpb_delay_ahead, &h->i_coded_field_count_ahead);
        if (prev)
            target->planned_cpb_durations[idx - 1] = seconds_of_fields(h, prev->i_cpb_duration);
        target->planned_cpb_durations[idx] = seconds_of_fields(h, f->i_cpb_duration);
        prev = f;
        idx++;
    };
    while (cur < num && idx < ZARN_PLANNED_MAX - 1 - ZARN_B_RUN_MAX) {
        if (frames[cur] != target)
            plan_one(frames[cur], ZARN_FRAMETYPE_IS_I(frames[cur]->i_type) ? cur : last, cur, cur,
                     frames[cur]->i_type);
        for (int i = last + 1; i < cur; i++)
            plan_one(frames[i], last, cur, i, ZARN_FRAMETYPE_B);
        last = cur;
        cur++;
        while (cur <= num && ZARN_FRAMETYPE_IS_B(frames[cur]->i_type))
            cur++;
    }
    target->planned_types[idx] = ZARN_FRAMETYPE_AUTO;
}

void zarn_slicetype_lowres_pass(zarn_encoder *h, int keyframe_minigop_length)
{
    zarn_lookahead *look = h->lookahead;
    const zarn_param *p = &h->param;
    zarn_locked_frame_list *next = &look->next;
    const int vbv_lookahead = p->rc.i_vbv_bufsize > 0 && p->rc.i_rc_lookahead > 0;
    const int keyframe = keyframe_minigop_length != 0;
    int max_search = ZARN_MIN(next->i_size, ZARN_LOWRES_WINDOW_MAX);
    /* The result must not depend on how many frames happened to be queued. */
    if (p->b_deterministic)
        max_search = ZARN_MIN(max_search, look->i_decision_window + 1 - keyframe_minigop_length);

    assert(h->frames.b_have_lowres);
    if (!look->last_anchor)
        return;

    lowres_window *w = (lowres_window *)zarn_alloc_aligned(sizeof(lowres_window));
    if (!w)
        return; /* no decision beyond the fixed walk */
    w->h = h;
    zarn_frame **frames = w->frames;
    frames[0] = look->last_anchor;
    int framecnt = 0;
    while (framecnt < max_search && next->list[framecnt]->i_type == ZARN_FRAMETYPE_AUTO) {
        frames[framecnt + 1] = next->list[framecnt];
        framecnt++;
    }
    frames[framecnt + 1] = NULL;
    zarn_lowres_analysis_init(h, &w->a);

    if (!framecnt) {
        if (p->rc.b_mbtree)
            zarn_mbtree_run(h, &w->a, frames, 0, keyframe);
        zarn_free_aligned(w);
        return;
    }

    const int keyint_limit = p->i_keyint - frames[0]->i_frame + look->i_prev_keyframe - 1;
    const int orig_num = p->b_intra_refresh ? framecnt : ZARN_MIN(framecnt, keyint_limit);
    int num = orig_num;
    int reset_start;

    /* With psy and MB-tree, or a buffer plan, look past the keyframe so that
     * the frames before it keep their quality. */
    if ((p->analyse.b_psy && p->rc.b_mbtree) || vbv_lookahead) {
        num = framecnt;
    } else if (p->b_open_gop && num < framecnt) {
        num++;
    } else if (num == 0) {
        frames[1]->i_type = ZARN_FRAMETYPE_I;
        zarn_free_aligned(w);
        return;
    }

    if (p->i_scenecut) {
        if (p->i_bframes) {
            /* A short flash (A B A) is not a cut, nor is a run of short scenes
             * until one of them lasts. */
            const int origmax = p->i_b_adapt == ZARN_B_ADAPT_TRELLIS ? p->i_bframes + 1 : 2;
            const int maxp1 = ZARN_MIN(origmax, orig_num);
            for (int p1 = 1; p1 <= maxp1; p1++)
                if (!slicetype_scenecut_check(w, 0, p1, 0))
                    for (int k = p1; k >= 1; k--)
                        frames[k]->b_scenecut_candidate = 0;
            for (int p0 = 0; p0 <= maxp1; p0++)
                if (origmax > max_search || (p0 < maxp1 && slicetype_scenecut_check(w, p0, maxp1, 0)))
                    frames[p0]->b_scenecut_candidate = 0;
        }
        if (frames[1]->b_scenecut_candidate && slicetype_scenecut_check(w, 0, 1, 1)) {
            frames[1]->i_type = ZARN_FRAMETYPE_I;
            zarn_free_aligned(w);
            return;
        }
    }

    if (p->i_bframes) {
        int nb = 0;
        if (p->i_b_adapt == ZARN_B_ADAPT_TRELLIS) {
            if (num > 1) {
                char(*best_paths)[ZARN_LOWRES_WINDOW_MAX + 1] = (char(*)[ZARN_LOWRES_WINDOW_MAX + 1])zarn_alloc_aligned(
                    (ZARN_B_RUN_MAX + 1) * (ZARN_LOWRES_WINDOW_MAX + 1));
                if (!best_paths) {
                    zarn_free_aligned(w);
                    return;
                }
                best_paths[0][0] = 0;
                best_paths[1][0] = 'P';
                best_paths[1][1] = 0;
                for (int length = 2; length <= num; length++)
                    slicetype_path(w, length, best_paths);
                const char *best = best_paths[num % (ZARN_B_RUN_MAX + 1)];
                while (best[nb] == 'B')
                    nb++;
                for (int j = 1; j < num; j++)
                    frames[j]->i_type = best[j - 1] == 'B' ? ZARN_FRAMETYPE_B : ZARN_FRAMETYPE_P;
                zarn_free_aligned(best_paths);
            }
            frames[num]->i_type = ZARN_FRAMETYPE_P;
        } else if (p->i_b_adapt == ZARN_B_ADAPT_FAST) {
            nb = slicetype_fast_bframes(w, num);
        } else {
            nb = ZARN_MIN(num - 1, p->i_bframes);
            for (int j = 1; j < num; j++)
                frames[j]->i_type = j % (nb + 1) ? ZARN_FRAMETYPE_B : ZARN_FRAMETYPE_P;
            frames[num]->i_type = ZARN_FRAMETYPE_P;
        }

        /* A cut inside the first mini-GOP ends it before the cut. */
        int analysed = num;
        for (int j = 1; j <= nb; j++)
            if (p->i_scenecut && frames[j + 1]->b_scenecut_candidate && slicetype_scenecut_check(w, j, j + 1, 0)) {
                frames[j]->i_type = ZARN_FRAMETYPE_P;
                analysed = j;
                break;
            }
        reset_start = keyframe ? 1 : ZARN_MIN(nb + 2, analysed + 1);
    } else {
        for (int j = 1; j <= num; j++)
            frames[j]->i_type = ZARN_FRAMETYPE_P;
        reset_start = keyframe ? 1 : 2;
    }

    if (p->rc.b_mbtree)
        zarn_mbtree_run(h, &w->a, frames, ZARN_MIN(num, p->i_keyint), keyframe);

    if (!p->b_intra_refresh)
        for (int i = ZARN_MAX(keyint_limit + 1, 1); i <= num; i += p->i_keyint) {
            int k = i;
            if (p->b_open_gop && p->b_bluray_compat)
                while (k > 1 && ZARN_FRAMETYPE_IS_B(frames[k - 1]->i_type))
                    k--;
            frames[k]->i_type = ZARN_FRAMETYPE_I;
            reset_start = ZARN_MIN(reset_start, k + 1);
            i = k;
        }

    if (vbv_lookahead)
        slicetype_vbv_plan(w, num, keyframe);

    /* Only the leading mini-GOP is decided; the rest is looked at again with
     * more frames in view. */
    for (int j = reset_start; j <= num; j++)
        frames[j]->i_type = ZARN_FRAMETYPE_AUTO;
    zarn_free_aligned(w);
}

/* frames[0] = the last anchor, frames[1 .. count] = next[0 .. count - 1]. */
static void lowres_window_fill(lowres_window *w, zarn_frame **next, int count)
{
    w->frames[0] = w->h->lookahead->last_anchor;
    for (int i = 0; i < count; i++)
        w->frames[i + 1] = next[i];
    w->frames[count + 1] = NULL;
}

/* The lowres costs rate control reads once the lowres planes are gone: the
 * anchor's P (or intra) cost and, with a buffer, every B-frame's. */
static void slicetype_rate_control_costs(zarn_encoder *h, int bframes)
{
    const zarn_param *p = &h->param;
    zarn_lookahead *look = h->lookahead;
    if (!h->frames.b_have_lowres)
        return;
    lowres_window *w = (lowres_window *)zarn_alloc_aligned(sizeof(lowres_window));
    if (!w)
        return;
    w->h = h;
    zarn_lowres_analysis_init(h, &w->a);
    lowres_window_fill(w, look->next.list, bframes + 1);
    /* The first mini-GOP has no anchor before it: its I-frame is costed on
     * its own, so the window may start at that frame. */
    if (!w->frames[0])
        w->frames[0] = w->frames[1];
    int b = bframes + 1, p1 = b;
    int p0 = ZARN_FRAMETYPE_IS_I(w->frames[b]->i_type) ? b : 0;
    window_cost(w, p0, p1, b, 0);
    if ((p0 != p1 || bframes) && p->rc.i_vbv_bufsize) {
        window_cost(w, b, b, b, 0);
        p0 = 0;
        for (b = 1; b <= bframes; b++) {
            if (w->frames[b]->i_type == ZARN_FRAMETYPE_B)
                for (p1 = b; w->frames[p1]->i_type == ZARN_FRAMETYPE_B; p1++)
                    ;
            else
                p1 = bframes + 1;
            window_cost(w, p0, p1, b, 0);
            if (w->frames[b]->i_type == ZARN_FRAMETYPE_B_REF)
                p0 = b;
        }
    }
    zarn_free_aligned(w);
}

void zarn_slicetype_assign(zarn_encoder *h)
{
    zarn_lookahead *look = h->lookahead;
    zarn_frame **next = look->next.list;
    const zarn_param *p = &h->param;
    if (!next[0])
        return;

    slicetype_durations(h);
    if (p->rc.b_stat_read) {
        for (int i = 0; next[i]; i++)
            next[i]->i_type = zarn_ratecontrol_stats_frame_type(h, next[i]->i_frame);
    } else if ((p->i_bframes && p->i_b_adapt) || p->i_scenecut || p->rc.b_mbtree ||
               (p->rc.i_vbv_bufsize && p->rc.i_rc_lookahead)) {
        zarn_slicetype_lowres_pass(h, 0);
    }

    int bframes = 0;
    int brefs = 0;
    for (;;) {
        zarn_frame *f = next[bframes];
        int type = f->i_type;

        if (type == ZARN_FRAMETYPE_B_REF && p->i_b_pyramid < ZARN_B_PYRAMID_NORMAL &&
            brefs == p->i_b_pyramid) {
            type = ZARN_FRAMETYPE_B;
            zarn_log_message(h, ZARN_LOG_WARNING, "B-ref at frame %d incompatible with B-pyramid %s \n",
                             f->i_frame, zarn_b_pyramid_names[p->i_b_pyramid]);
        } else if (type == ZARN_FRAMETYPE_B_REF && p->i_b_pyramid == ZARN_B_PYRAMID_NORMAL && brefs &&
                   p->i_frameref <= brefs + 3) {
            type = ZARN_FRAMETYPE_B;
            zarn_log_message(h, ZARN_LOG_WARNING,
                             "B-ref at frame %d incompatible with B-pyramid %s and %d reference frames\n",
                             f->i_frame, zarn_b_pyramid_names[p->i_b_pyramid], p->i_frameref);
        }

        if (type == ZARN_FRAMETYPE_KEY)
            type = p->b_open_gop ? ZARN_FRAMETYPE_I : ZARN_FRAMETYPE_IDR;

        if ((!p->b_intra_refresh || f->i_frame == 0) && f->i_frame - look->i_prev_keyframe >= p->i_keyint) {
            const int key_type = p->b_open_gop && look->i_prev_keyframe >= 0 ? ZARN_FRAMETYPE_I : ZARN_FRAMETYPE_IDR;
            if (type == ZARN_FRAMETYPE_AUTO || type == ZARN_FRAMETYPE_I)
                type = key_type;
            if (type != ZARN_FRAMETYPE_IDR && !(p->b_open_gop && type == ZARN_FRAMETYPE_I)) {
                zarn_log_message(h, ZARN_LOG_WARNING,
                                 "specified frame type (%d) at %d is not compatible with keyframe interval\n",
                                 type, f->i_frame);
                type = key_type;
            }
        }
        if (type == ZARN_FRAMETYPE_I && f->i_frame - look->i_prev_keyframe >= p->i_keyint_min) {
            if (p->b_open_gop) {
                look->i_prev_keyframe = f->i_frame;
                if (p->b_bluray_compat)
                    look->i_prev_keyframe -= bframes;
                f->b_keyframe = 1;
            } else {
                type = ZARN_FRAMETYPE_IDR;
            }
        }
        if (type == ZARN_FRAMETYPE_IDR) {
            look->i_prev_keyframe = f->i_frame;
            f->b_keyframe = 1;
            if (bframes > 0) {
                /* The frame before an IDR ends the previous mini-GOP. */
                f->i_type = type;
                bframes--;
                /* A reference B turned anchor is no longer one of the run's
                 * reference B-frames. */
                if (next[bframes]->i_type == ZARN_FRAMETYPE_B_REF)
                    brefs--;
                next[bframes]->i_type = ZARN_FRAMETYPE_P;
                f = next[bframes];
                type = ZARN_FRAMETYPE_P;
            }
        }

        if (bframes == p->i_bframes || !next[bframes + 1]) {
            if (ZARN_FRAMETYPE_IS_B(type))
                zarn_log_message(h, ZARN_LOG_WARNING, "specified frame type is not compatible with max B-frames\n");
            if (type == ZARN_FRAMETYPE_AUTO || ZARN_FRAMETYPE_IS_B(type))
                type = ZARN_FRAMETYPE_P;
        }
        if (type == ZARN_FRAMETYPE_B_REF)
            brefs++;
        if (type == ZARN_FRAMETYPE_AUTO)
            type = ZARN_FRAMETYPE_B;
        f->i_type = type;
        if (ZARN_FRAMETYPE_IS_B(type)) {
            bframes++;
            continue;
        }
        break;
    }

    if (bframes)
        next[bframes - 1]->b_minigop_last_b = 1;
    next[bframes]->i_bframes = (uint8_t)bframes;
    if (p->i_b_pyramid && bframes > 1 && !brefs) {
        next[bframes / 2]->i_type = ZARN_FRAMETYPE_B_REF;
        brefs++;
    }

    if (p->rc.i_rc_mode != ZARN_RC_CQP)
        slicetype_rate_control_costs(h, bframes);
    /* The search works on the lowres planes: a later pass that went on past
     * its first pass at constant QP may have none. */
    if (!p->rc.b_stat_read && next[bframes]->i_type == ZARN_FRAMETYPE_P && p->analyse.i_weightp > 0 &&
        h->frames.b_have_lowres)
        zarn_weight_search_frame(h, next[bframes], look->last_anchor, 0);
    else if (p->rc.b_stat_read && next[bframes]->i_type == ZARN_FRAMETYPE_P)
        zarn_ratecontrol_stats_weights(h, next[bframes]);

    /* Coding order: the anchor, then the reference B, then the other B-frames
     * in display order; the coding-order timestamps are the display-order
     * timestamps in sequence. */
    const int first_input = next[0]->i_frame;
    if (bframes) {
        zarn_frame *order[ZARN_B_RUN_MAX + 1];
        int64_t pts[ZARN_B_RUN_MAX + 1];
        int counter[2] = {brefs + 1, 1};
        for (int i = 0; i <= bframes; i++)
            pts[i] = next[i]->i_pts;
        order[0] = next[bframes];
        for (int i = 0; i < bframes; i++) {
            const int idx = counter[next[i]->i_type == ZARN_FRAMETYPE_B_REF]++;
            order[idx] = next[i];
        }
        for (int i = 0; i <= bframes; i++) {
            next[i] = order[i];
            next[i]->i_pts_in_coding_order = pts[i];
        }
    } else {
        next[0]->i_pts_in_coding_order = next[0]->i_pts;
    }

    for (int i = 0; i <= bframes; i++) {
        next[i]->i_coded_index = first_input + i;
        slicetype_frame_timing(h, next[i], &h->i_cpb_delay, &h->i_coded_field_count);
    }
    for (int i = 1; i <= bframes; i++)
        next[0]->planned_cpb_durations[i - 1] =
            seconds_of_fields(h, next[i]->i_cpb_duration);
}

