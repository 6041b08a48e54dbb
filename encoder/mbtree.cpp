/*
 * mbtree.cpp: propagation of the macroblock tree and its QP offsets.
 *
 * Propagate costs are kept at half scale so that they fit 16 bits; amounts and
 * sums saturate at 32767.
 */
#include "encoder/mbtree.h"
#include "encoder/slicetype.h"

#include <math.h>

/* Durations within [0.01 s, 1 s]; half of that with temporally interleaved
 * stereo, which has two views per time slot. */
static float mbtree_clip_duration(const zarn_encoder *h, float d)
{
    const float scale = h->param.i_frame_packing == 5 ? 0.5f : 1.0f;
    return ZARN_MIN(ZARN_MAX(d, 0.01f * scale), 1.0f * scale);
}

/* log2 by leading zeros and a 128-entry table of log2(1 + k/128), five
 * decimal places, as adaptive quantisation computes it. */
static float mbtree_log2(uint32_t v, const float *table)
{
    const int lz = __builtin_clz(v);
    return (float)(31 - lz) + table[((v << lz) >> 24) & 0x7f];
}

static void mbtree_log2_table(float table[128])
{
    for (int k = 0; k < 128; k++)
        table[k] = (float)(floor(log2(1.0 + k / 128.0) * 100000.0 + 0.5) / 100000.0);
}

void zarn_mbtree_finish(zarn_encoder *h, zarn_frame *frame, float average_duration, int ref0_distance)
{
    if (!frame->f_mb_qp_offset || !frame->f_mb_qp_offset_aq)
        return;
    const zarn_param *p = &h->param;
    const float ratio = mbtree_clip_duration(h, average_duration) / mbtree_clip_duration(h, frame->f_duration);
    const int fpsf = (int)lroundf(ratio * 512.0f);
    float fade = 0;
    if (ref0_distance > 0 && frame->f_weight_cost_change[ref0_distance - 1] > 0)
        fade = p->rc.f_fade_compensate * 10.0f * (1.0f - frame->f_weight_cost_change[ref0_distance - 1]);
    const float strength = 5.0f * (1.0f - p->rc.f_qcomp);
    float table[128];
    mbtree_log2_table(table);
    for (int m = 0; m < h->mb.i_size_in_mbs; m++) {
        const int intra = (frame->i_lowres_intra_cost[m] * frame->i_inv_qscale_weight[m] + 128) >> 8;
        if (intra > 0) {
            const int prop = (frame->i_inherited_cost[m] * fpsf + 128) >> 8;
            frame->f_mb_qp_offset[m] =
                frame->f_mb_qp_offset_aq[m] -
                strength * (mbtree_log2((uint32_t)(intra + prop), table) - mbtree_log2((uint32_t)intra, table) + fade);
        }
    }
}

void zarn_mbtree_propagate(zarn_encoder *h, zarn_frame **frames, float average_duration, int p0, int p1, int b,
                      int referenced)
{
    const zarn_param *p = &h->param;
    zarn_frame *fb = frames[b];
    const int width = h->mb.i_width_in_mbs, height = h->mb.i_height_in_mbs;
    const int dsf = ((b - p0) * 256 + (p1 - p0) / 2) / (p1 - p0);
    const int w = p->analyse.b_weightb ? 64 - (dsf >> 2) : 32;
    float fps = mbtree_clip_duration(h, fb->f_duration) / (mbtree_clip_duration(h, average_duration) * 256.0f) * 0.5f;

    int16_t *amounts = (int16_t *)zarn_alloc_aligned((size_t)(2 * width + 16) * sizeof(int16_t));
    if (!amounts)
        return; /* the tree loses this frame's share; nothing breaks */
    uint16_t *zero_row = (uint16_t *)(amounts + width + 8);
    memset(zero_row, 0, (size_t)width * sizeof(uint16_t));

    uint16_t *costs = fb->lowres_mb_costs[b - p0][p1 - b];
    for (int y = 0; y < height; y++) {
        const int row = y * width;
        /* A frame nothing refers to inherits nothing. */
        uint16_t *incoming = referenced ? fb->i_inherited_cost + row : zero_row;
        h->mc_kernels.mbtree_propagate_amounts(amounts, incoming, fb->i_lowres_intra_cost + row, costs + row,
                                               fb->i_inv_qscale_weight + row, &fps, width);
        h->mc_kernels.mbtree_propagate_vectors(h, frames[p0]->i_inherited_cost,
                                               fb->lowres_vectors[0][b - p0 - 1] + row, amounts, costs + row, w,
                                               y, width, 0);
        if (b != p1)
            h->mc_kernels.mbtree_propagate_vectors(h, frames[p1]->i_inherited_cost,
                                                   fb->lowres_vectors[1][p1 - b - 1] + row, amounts, costs + row,
                                                   64 - w, y, width, 1);
    }
    zarn_free_aligned(amounts);

    /* The buffer plan needs offsets on every reference of the window. */
    if (p->rc.i_vbv_bufsize && p->rc.i_rc_lookahead && referenced)
        zarn_mbtree_finish(h, fb, average_duration, b == p1 ? b - p0 : 0);
}

static void mbtree_clear(const zarn_encoder *h, zarn_frame *f)
{
    memset(f->i_inherited_cost, 0, (size_t)h->mb.i_size_in_mbs * sizeof(uint16_t));
}

static void mbtree_swap(zarn_frame *a, zarn_frame *b)
{
    uint16_t *t = a->i_inherited_cost;
    a->i_inherited_cost = b->i_inherited_cost;
    b->i_inherited_cost = t;
}

void zarn_mbtree_run(zarn_encoder *h, zarn_analysis_state *a, zarn_frame **frames, int num, int b_intra)
{
    const zarn_param *p = &h->param;
    const int first = b_intra ? 0 : 1;
    float average = 0;
    for (int i = 0; i <= num; i++)
        average += frames[i]->f_duration;
    average /= (float)(num + 1);

    if (b_intra)
        zarn_slicetype_lowres_frame_cost(h, a, frames, 0, 0, 0, 0);

    int last = num;
    while (last > 0 && ZARN_FRAMETYPE_IS_B(frames[last]->i_type))
        last--;

    if (!p->rc.i_rc_lookahead) {
        if (b_intra) {
            mbtree_clear(h, frames[0]);
            if (frames[0]->f_mb_qp_offset && frames[0]->f_mb_qp_offset_aq)
                memcpy(frames[0]->f_mb_qp_offset, frames[0]->f_mb_qp_offset_aq,
                       (size_t)h->mb.i_size_in_mbs * sizeof(float));
            return;
        }
        /* No anchor after the last one (the next frame's type was forced,
         * or only B-frames follow): nothing propagates into it. */
        if (!last)
            return;
        mbtree_swap(frames[last], frames[0]);
        mbtree_clear(h, frames[0]);
    } else {
        if (last < first)
            return;
        mbtree_clear(h, frames[last]);
    }

    int nb = 0;
    int i = last;
    while (i-- > first) {
        int cur = i;
        while (cur > 0 && ZARN_FRAMETYPE_IS_B(frames[cur]->i_type))
            cur--;
        if (cur < first)
            break;
        zarn_slicetype_lowres_frame_cost(h, a, frames, cur, last, last, 0);
        mbtree_clear(h, frames[cur]);
        nb = last - cur - 1;
        if (p->i_b_pyramid && nb > 1) {
            const int middle = (nb + 1) / 2 + cur;
            zarn_slicetype_lowres_frame_cost(h, a, frames, cur, last, middle, 0);
            mbtree_clear(h, frames[middle]);
            for (int k = last - 1; k > cur; k--) {
                if (k == middle)
                    continue;
                const int p0 = k > middle ? middle : cur;
                const int p1 = k < middle ? middle : last;
                zarn_slicetype_lowres_frame_cost(h, a, frames, p0, p1, k, 0);
                zarn_mbtree_propagate(h, frames, average, p0, p1, k, 0);
            }
            zarn_mbtree_propagate(h, frames, average, cur, last, middle, 1);
        } else {
            for (int k = last - 1; k > cur; k--) {
                zarn_slicetype_lowres_frame_cost(h, a, frames, cur, last, k, 0);
                zarn_mbtree_propagate(h, frames, average, cur, last, k, 0);
            }
        }
        zarn_mbtree_propagate(h, frames, average, cur, last, last, 1);
        last = cur;
        i = cur;
    }

    if (!p->rc.i_rc_lookahead) {
        zarn_slicetype_lowres_frame_cost(h, a, frames, 0, last, last, 0);
        zarn_mbtree_propagate(h, frames, average, 0, last, last, 1);
        mbtree_swap(frames[last], frames[0]);
    }

    /* The walk may stop before it estimated the anchor itself (a window no
     * longer than its mini-GOP, with nothing else deciding types): its intra
     * costs would be those of the frame's last use from the pool. */
    if (!frames[last]->b_intra_costs_ready)
        zarn_slicetype_lowres_frame_cost(h, a, frames, last, last, last, 0);
    zarn_mbtree_finish(h, frames[last], average, last);
    if (p->i_b_pyramid && nb > 1 && !p->rc.i_vbv_bufsize)
        zarn_mbtree_finish(h, frames[last + (nb + 1) / 2], average, 0);
}
