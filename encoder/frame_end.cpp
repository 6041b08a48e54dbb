/*
 * frame_end.cpp: the end of a frame: framing its NAL units, the output
 * picture, end-of-frame rate control and statistics, the reconstruction dump.
 */
#include "encoder/internal.h"
#include "encoder/mb_encode.h"
#include "encoder/ratecontrol.h"
#include "common/worker_pool.h"
#include "encoder/sei.h"

#include <sys/types.h>

/* Writes the reconstruction into the dump file at its display position; -1
 * when any of it did not reach the file (a full disk must not pass as a
 * whole dump). */
static int dump_reconstruction(zarn_encoder *h)
{
    FILE *f = zarn_fopen_utf8(h->param.psz_dump_yuv, "r+b");
    if (!f) {
        zarn_log_message(h, ZARN_LOG_ERROR, "dump_yuv: can't write to %s\n", h->param.psz_dump_yuv);
        return -1;
    }
    const zarn_frame *rec = h->recon_frame;
    const int width = h->param.i_width;
    const int height = h->param.i_height;
    const int sx = h->mb.i_chroma_shift_x, sy = h->mb.i_chroma_shift_y;
    const int64_t frame_samples = (int64_t)width * height + 2 * (((int64_t)width * height) >> (sx + sy));
    int ok = fseeko(f, (off_t)(rec->i_frame * frame_samples * (int64_t)sizeof(pixel)), SEEK_SET) == 0;
    if (ok) {
        for (int y = 0; y < height; y++)
            ok &= fwrite(&rec->plane[0][(int64_t)y * rec->i_stride[0]], sizeof(pixel), width, f) == (size_t)width;
        if (rec->i_plane == 3) {
            for (int p = 1; p < 3; p++)
                for (int y = 0; y < height; y++)
                    ok &= fwrite(&rec->plane[p][(int64_t)y * rec->i_stride[p]], sizeof(pixel), width, f) ==
                          (size_t)width;
        } else {
            const int cw = width >> 1;
            const int ch = height >> sy;
            const int64_t plane_samples = (int64_t)cw * ch + 16;
            const size_t n = (size_t)cw * ch;
            pixel *planes = (pixel *)zarn_alloc_array(2 * plane_samples, sizeof(pixel));
            ok &= planes != NULL;
            if (planes) {
                pixel *u = planes, *v = planes + plane_samples;
                h->mc_kernels.copy_plane_split(u, cw, v, cw, rec->plane[1], rec->i_stride[1], cw, ch);
                ok &= fwrite(u, sizeof(pixel), n, f) == n;
                ok &= fwrite(v, sizeof(pixel), n, f) == n;
                zarn_free_aligned(planes);
            }
        }
    }
    ok &= fclose(f) == 0;
    if (!ok) {
        zarn_log_message(h, ZARN_LOG_ERROR, "dump_yuv: error writing to %s\n", h->param.psz_dump_yuv);
        return -1;
    }
    return 0;
}

/* The cumulative statistics: everything in stat after the per-frame counters. */
static void stats_copy(zarn_encoder *dst, const zarn_encoder *src)
{
    if (dst == src)
        return;
    const size_t offset = offsetof(zarn_encoder_stats, f_frame_qp);
    memcpy((uint8_t *)&dst->stat + offset, (const uint8_t *)&src->stat + offset,
           sizeof(zarn_encoder_stats) - offset);
}

/* Writes the buffering-period message after the frame's last unit and moves
 * it to just after the leading delimiter and parameter sets. 0 or -1. */
static int buffering_period_insert(zarn_encoder *h)
{
    zarn_ratecontrol_cpb_fullness(h);
    if (zarn_bitstream_reserve(h, 4096) < 0)
        return -1;
    zarn_bw_realign(&h->out.writer);
    zarn_nal_open(h, ZARN_NAL_SEI, ZARN_NAL_PRIORITY_DISPOSABLE);
    if (zarn_sei_buffering_write(h, &h->out.writer) < 0 || zarn_nal_close(h) < 0)
        return -1;
    zarn_nal *nal = h->out.nal;
    const int last = h->out.i_nal - 1;
    int at = 0;
    while (at < last && (nal[at].i_type == ZARN_NAL_AUD || nal[at].i_type == ZARN_NAL_SPS ||
                         nal[at].i_type == ZARN_NAL_PPS))
        at++;
    const zarn_nal sei = nal[last];
    memmove(&nal[at + 1], &nal[at], (size_t)(last - at) * sizeof(zarn_nal));
    nal[at] = sei;
    return 0;
}

/* The weighted copies of references end with the frame that used them. */
/* A duplicate copied into two contexts' lists goes back once. */
void zarn_weighted_duplicates_release(zarn_encoder *h)
{
    for (int i = 0; i < h->i_ref[0]; i++) {
        zarn_frame *dup = h->ref_list[0][i];
        if (dup && dup->b_duplicate) {
            if (dup->i_reference_count > 0)
                zarn_frame_release_blank(h, dup);
            h->ref_list[0][i] = NULL;
        }
    }
}

/* A frame that fails after its coding is not output: its input frame goes
 * back (no later call returns to it, and close does not look for it) and
 * the units written go too, so that a later call that starts no frame on
 * this context does not take them for a frame. */
static int frame_abandon(zarn_encoder *h, zarn_encoder *current)
{
    zarn_frame_release(current, h->fenc);
    h->fenc = NULL;
    h->out.i_nal = 0;
    zarn_weighted_duplicates_release(h);
    return -1;
}

int zarn_frame_finish(zarn_encoder *h, zarn_encoder *current, zarn_nal **nal_out, int *nal_count,
                 zarn_picture *pic_out)
{
    zarn_encoder *first = h->thread[0] ? h->thread[0] : h;
    int filler = 0;

    if (!h->param.b_sliced_threads && h->b_worker_active) {
        h->b_worker_active = 0;
        if (zarn_worker_pool_wait(first->thread_pool, h))
            return frame_abandon(h, current);
    }
    if (!h->out.i_nal) {
        pic_out->i_type = 0;
        return 0;
    }

    /* With frame threads the buffer state a keyframe's buffering period
     * reports is known only now that the frames before it have ended. */
    if (h->i_thread_frames > 1 && h->fenc->b_keyframe && h->sps->vui.b_nal_hrd_parameters_present &&
        buffering_period_insert(h) < 0)
        return frame_abandon(h, current);

    int size = zarn_nals_frame_output(h, 0);
    if (size < 0)
        return frame_abandon(h, current);

    zarn_frame *fenc = h->fenc;
    zarn_frame *rec = h->recon_frame;
    pic_out->i_type = fenc->i_type;
    pic_out->b_keyframe = fenc->b_keyframe;
    pic_out->i_pic_struct = fenc->i_pic_struct;
    pic_out->i_pts = rec->i_pts;
    pic_out->i_dts = rec->i_dts;
    if (pic_out->i_pts < pic_out->i_dts)
        zarn_log_message(h, ZARN_LOG_WARNING, "invalid DTS: PTS is less than DTS\n");
    pic_out->opaque = fenc->opaque;
    pic_out->image.i_csp = rec->i_csp | (ZARN_HIGH_BIT_DEPTH ? ZARN_CSP_FLAG_16BIT : 0);
    pic_out->image.i_plane = rec->i_plane;
    for (int i = 0; i < rec->i_plane; i++) {
        pic_out->image.i_stride[i] = rec->i_stride[i] * (int)sizeof(pixel);
        pic_out->image.plane[i] = (uint8_t *)rec->plane[i];
    }

    if (zarn_ratecontrol_end(h, size * 8, &filler) < 0)
        return frame_abandon(h, current);
    pic_out->hrd_times = fenc->hrd_times;
    pic_out->side_data.f_effective_crf = rec->f_effective_crf;

    /* AVC-Intra pads the frame with zeros to its class's size. */
    if (h->param.i_avcintra_class) {
        size = zarn_avcintra_frame_fill(h, size, filler);
        if (size < 0)
            return frame_abandon(h, current);
    }

    /* Filler data: CBR with filler asks for the bytes the buffer would
     * otherwise overflow by. */
    while (filler > 0 && !h->param.i_avcintra_class) {
        const int overhead = 6 - h->param.b_annexb;
        int f;
        if (h->param.i_slice_max_size && filler > h->param.i_slice_max_size)
            f = h->param.i_slice_max_size - overhead -
                ZARN_MAX(overhead - (filler - h->param.i_slice_max_size), 0);
        else
            f = ZARN_MAX(0, filler - overhead);
        if (zarn_bitstream_reserve(h, (int64_t)f + 32) < 0)
            return frame_abandon(h, current);
        /* The payload writer realigns itself; a second realignment here would
         * drop the bytes the first one took back as pending bits. */
        zarn_nal_open(h, ZARN_NAL_FILLER, ZARN_NAL_PRIORITY_DISPOSABLE);
        zarn_filler_payload_write(h, &h->out.writer, f);
        if (zarn_nal_close(h) < 0)
            return frame_abandon(h, current);
        const int framed = zarn_nals_frame_output(h, h->out.i_nal - 1);
        if (framed < 0)
            return frame_abandon(h, current);
        size += framed;
        filler -= framed;
    }

    *nal_out = h->out.nal;
    *nal_count = h->out.i_nal;
    h->out.i_nal = 0;

    if (h->param.analyse.i_nr)
        zarn_denoise_update(h);

    stats_copy(h, first);
    zarn_stats_frame_end(h, size, pic_out);
    stats_copy(first, h);
    stats_copy(current, h);

    zarn_weighted_duplicates_release(h);

    if (h->param.psz_dump_yuv) {
        if (h->param.b_sliced_threads && zarn_wait_slice_threads(h) < 0)
            return frame_abandon(h, current);
        if (dump_reconstruction(h) < 0)
            size = -1;
    }

    zarn_frame_release(current, fenc);
    h->fenc = NULL;
    return size;
}
