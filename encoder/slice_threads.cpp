/*
 * slice_threads.cpp: sliced threads code one frame at a time, split into row
 * bands of one slice each, one pool job per band. The frame costs no extra
 * latency (no frames in flight), which is what low-delay callers want; the
 * bands are independent slices, so deblocking stops at their edges.
 */
#include "encoder/internal.h"
#include "encoder/analyse.h"
#include "encoder/ratecontrol.h"
#include "common/macroblock.h"
#include "common/frame_list.h"
#include "common/worker_pool.h"
#include "common/cpu.h"

static intptr_t weighted_planes_extend_call(intptr_t a, intptr_t b, intptr_t c)
{
    zarn_weighted_planes_extend((zarn_encoder *)a, (int)b);
    return 0;
}

/* Band i of T: its first and end macroblock rows (pairs of rows when
 * interlaced, so that a band holds whole field pairs). */
static void band_rows(const zarn_encoder *h, int i, int *start, int *end)
{
    const zarn_param *p = &h->param;
    const int rows = h->mb.i_height_in_mbs >> p->b_interlaced;
    const int n = p->i_threads;
    *start = ((rows * i + p->i_slices / 2) / n) << p->b_interlaced;
    *end = ((rows * (i + 1) + p->i_slices / 2) / n) << p->b_interlaced;
}

/* The range of the context that the bands (and frame threads) hand on, from
 * the per-frame state to the macroblock context's own arrays. */
static const size_t sync_start = offsetof(zarn_encoder, i_frame);
static const size_t sync_end = offsetof(zarn_encoder, mb) + offsetof(zarn_mb_context, type);

void zarn_encoder_copy_frame_state(zarn_encoder *dst, const zarn_encoder *src)
{
    memcpy((uint8_t *)dst + sync_start, (const uint8_t *)src + sync_start, sync_end - sync_start);
}

/* Every band's context starts from the first context's frame set-up. */
static void bands_prepare(zarn_encoder *h)
{
    const int W = h->mb.i_width_in_mbs;
    for (int i = 0; i < h->param.i_threads; i++) {
        zarn_encoder *t = h->thread[i];
        if (t != h) {
            memcpy(&t->param, &h->param, sizeof(zarn_param));
            zarn_encoder_copy_frame_state(t, h);
            zarn_mb_frame_setup(t);
            /* The frame's settings kept beside the per-macroblock state. */
            t->mb.i_blind_dup_ref = h->mb.i_blind_dup_ref;
            t->mb.b_direct_auto_write = h->mb.b_direct_auto_write;
            t->mb.i_psy_rd = h->mb.i_psy_rd;
            t->mb.i_psy_trellis = h->mb.i_psy_trellis;
            t->mb.i_ip_offset = h->mb.i_ip_offset;
            t->mb.b_qp_varies = h->mb.b_qp_varies;
            if (t->sh.i_type == ZARN_SLICE_TYPE_B)
                zarn_mb_bipred_setup(t);
            zarn_bw_init(&t->out.writer, t->out.p_buffer, t->out.i_buffer_size);
            t->out.i_nal = 0;
        }
        band_rows(h, i, &t->i_thread_row_start, &t->i_thread_row_end);
        t->sh.i_first_mb = t->i_thread_row_start * W;
        t->sh.i_last_mb = t->i_thread_row_end * W - 1;
        t->i_slice_thread_index = i;
        t->i_band_slices = 1;
    }
}

/* The bands' slices follow the first context's NAL units, and their frame
 * counters join its own. */
static int bands_merge(zarn_encoder *h)
{
    zarn_ratecontrol_slices_merge(h);
    for (int i = 1; i < h->param.i_threads; i++) {
        zarn_encoder *t = h->thread[i];
        for (int j = 0; j < t->out.i_nal; j++) {
            if (zarn_nal_array_grow(h) < 0)
                return -1;
            h->out.nal[h->out.i_nal++] = t->out.nal[j];
        }
        int *sum = (int *)&h->stat.frame;
        const int *add = (const int *)&t->stat.frame;
        const size_t ints = offsetof(__typeof__(h->stat.frame), i_ssd) / sizeof(int);
        for (size_t k = 0; k < ints; k++)
            sum[k] += add[k];
        for (int k = 0; k < 3; k++)
            h->stat.frame.i_ssd[k] += t->stat.frame.i_ssd[k];
        h->stat.frame.f_ssim += t->stat.frame.f_ssim;
        h->stat.frame.i_ssim_cnt += t->stat.frame.i_ssim_cnt;
    }
    return 0;
}

int zarn_encoder_slice_threads_run(zarn_encoder *h)
{
    const int n = h->param.i_threads;
    bands_prepare(h);
    /* Weighted references are read by every band: made whole before any starts. */
    zarn_call_on_aligned_stack(weighted_planes_extend_call, (intptr_t)h, 16 * h->mb.i_height_in_mbs + 16, 0);
    zarn_ratecontrol_slices_distribute(h);

    for (int i = 0; i < n; i++) {
        zarn_encoder *t = h->thread[i];
        t->b_worker_active = 1;
        zarn_slice_pass_signal(t, 0);
    }
    for (int i = 0; i < n; i++)
        zarn_worker_pool_submit(h->thread_pool, zarn_frame_slices_job, h->thread[i]);
    /* The bands' filtering reads the frame's references and the first
     * context's state, which framing the frame and starting the next one
     * change: the caller goes on once every band is done. */
    const int failed = zarn_wait_slice_threads(h) < 0;
    zarn_frame_release_mb_flags(h->recon_frame);
    if (failed || bands_merge(h) < 0)
        return -1;
    return 0;
}
