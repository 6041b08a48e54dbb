/*
 * slicetype.cpp: frame-type decision of the lookahead (keyframes, fixed
 * B-frame placement, B-pyramid references, coding order) and the frame timing
 * that follows from it.
 *
 * Adaptive B-frame placement, scene cuts and the lowres analysis need the
 * lowres cost estimation; parameter validation refuses them until it exists, so
 * the walk below sees every frame as the caller typed it (or automatic).
 */
#include "encoder/slicetype.h"
#include "encoder/lookahead.h"
#include "encoder/ratecontrol.h"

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

void zarn_slicetype_assign(zarn_encoder *h)
{
    zarn_lookahead *look = h->lookahead;
    zarn_frame **next = look->next.list;
    const zarn_param *p = &h->param;
    if (!next[0])
        return;

    slicetype_durations(h);
    if (p->rc.b_stat_read)
        for (int i = 0; next[i]; i++)
            next[i]->i_type = zarn_ratecontrol_stats_frame_type(h, next[i]->i_frame);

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
