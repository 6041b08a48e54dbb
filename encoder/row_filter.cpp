/*
 * row_filter.cpp: the reconstruction is finished row by row one macroblock row
 * behind the slice writer: deblocked, copied into its field plane, border
 * extended, interpolated to half-pel planes, measured for PSNR and SSIM, and its
 * progress published for frames that reference it.
 *
 * Frame threads publish their progress for the frames that reference this
 * one; slice threads run the filter in passes (coding, after the band is
 * coded, and the rows at the band's top once the band above is done).
 */
#include "encoder/internal.h"
#include "common/worker_pool.h"

/* Rows of luma that a frame thread publishes behind its last filtered row. */
#define THREAD_HEIGHT 24

static void measure_rows(zarn_encoder *h, int minpix_y, int maxpix_y, int b_start)
{
    const zarn_param *p = &h->param;
    zarn_frame *fenc = h->fenc;
    zarn_frame *rec = h->recon_frame;
    maxpix_y = ZARN_MIN(maxpix_y, p->i_height);
    if (maxpix_y <= minpix_y)
        return;
    if (p->analyse.b_psnr) {
        const int planes = rec->i_plane == 3 ? 3 : 1;
        for (int i = 0; i < planes; i++) {
            const int64_t off_f = (int64_t)minpix_y * fenc->i_stride[i];
            const int64_t off_r = (int64_t)minpix_y * rec->i_stride[i];
            h->stat.frame.i_ssd[i] += (int64_t)zarn_pixel_ssd_plane(
                &h->pixel_kernels, fenc->plane[i] + off_f, fenc->i_stride[i], rec->plane[i] + off_r,
                rec->i_stride[i], p->i_width, maxpix_y - minpix_y);
        }
        if (planes == 1) {
            const int sy = h->mb.i_chroma_shift_y;
            const int y0 = minpix_y >> sy, y1 = maxpix_y >> sy;
            uint64_t ssd_u = 0, ssd_v = 0;
            zarn_pixel_ssd_interleaved(&h->pixel_kernels, fenc->plane[1] + (int64_t)y0 * fenc->i_stride[1],
                                       fenc->i_stride[1], rec->plane[1] + (int64_t)y0 * rec->i_stride[1],
                                       rec->i_stride[1], p->i_width >> 1, y1 - y0, &ssd_u, &ssd_v);
            h->stat.frame.i_ssd[1] += (int64_t)ssd_u;
            h->stat.frame.i_ssd[2] += (int64_t)ssd_v;
        }
    }
    if (p->analyse.b_ssim) {
        /* Windows overlap the rows above, except at the top of the band where
         * the first two rows have no window. */
        minpix_y += b_start ? 2 : -6;
        if (maxpix_y > minpix_y) {
            int count = 0;
            h->stat.frame.f_ssim += zarn_pixel_ssim_plane(
                &h->pixel_kernels, fenc->plane[0] + 2 + (int64_t)minpix_y * fenc->i_stride[0],
                fenc->i_stride[0], rec->plane[0] + 2 + (int64_t)minpix_y * rec->i_stride[0], rec->i_stride[0],
                p->i_width - 2, maxpix_y - minpix_y, h->scratch_buffer, &count);
            h->stat.frame.i_ssim_cnt += count;
        }
    }
}

void zarn_frame_row_filter(zarn_encoder *h, int mb_y, int pass)
{
    const zarn_param *p = &h->param;
    zarn_frame *rec = h->recon_frame;
    const int mbaff = h->sh.b_mbaff;
    int b_hpel = rec->b_reference;
    int b_deblock = h->sh.i_disable_deblocking_filter_idc != 1 &&
                    (b_hpel || p->b_complete_recon || p->psz_dump_yuv);
    const int b_end = mb_y == h->i_thread_row_end;
    int b_measure = 1;
    const int min_y = mb_y - (1 << mbaff);
    const int b_start = min_y == h->i_thread_row_start;
    const int minpix_y = min_y * 16 - 4 * !b_start;
    const int maxpix_y = mb_y * 16 - 4 * !b_end;

    if (p->b_sliced_threads) {
        switch (pass) {
        case 0:
            b_deblock &= p->b_complete_recon;
            b_hpel = 0;
            break;
        case 1:
            b_deblock &= !p->b_complete_recon;
            b_hpel &= !(b_start && min_y > 0);
            b_measure = 0;
            break;
        default:
            b_deblock = 0;
            b_measure = 0;
            break;
        }
    }

    if (mb_y & mbaff)
        return;
    if (min_y < h->i_thread_row_start)
        return;

    if (b_deblock)
        for (int y = min_y; y < mb_y; y += 1 << mbaff)
            zarn_deblock_mb_row(h, y);

    /* Field and frame prediction need different borders, so the interlaced
     * frame keeps a field-addressed copy of its deblocked samples. */
    if (p->b_interlaced && (!p->b_sliced_threads || pass == 1))
        for (int i = 0; i < rec->i_plane; i++) {
            const int shift = i && rec->i_plane != 3 ? h->mb.i_chroma_shift_y : 0;
            for (int y = minpix_y >> shift; y < maxpix_y >> shift; y++)
                memcpy(rec->field_plane[i] + (int64_t)y * rec->i_stride[i],
                       rec->plane[i] + (int64_t)y * rec->i_stride[i],
                       (size_t)h->mb.i_width_in_mbs * 16 * sizeof(pixel));
        }

    if (rec->b_reference && (!p->b_sliced_threads || pass == 1))
        zarn_frame_pad_border_rows(h, rec, min_y);
    if (b_hpel && p->analyse.i_subme) {
        const int end = mb_y == h->mb.i_height_in_mbs;
        zarn_frame_filter_row(h, rec, min_y, end);
        zarn_frame_pad_hpel_border_rows(h, rec, min_y, end);
    }

    if (mbaff && pass == 0)
        for (int i = 0; i < 3; i++) {
            pixel *t = h->mb.intra_border[0][i];
            h->mb.intra_border[0][i] = h->mb.intra_border[3][i];
            h->mb.intra_border[3][i] = t;
            t = h->mb.intra_border[1][i];
            h->mb.intra_border[1][i] = h->mb.intra_border[4][i];
            h->mb.intra_border[4][i] = t;
        }

    if (h->i_thread_frames > 1 && rec->b_reference)
        zarn_frame_signal_rows(rec, 16 * mb_y + (b_end ? 10000 : -(THREAD_HEIGHT << mbaff)));

    if (b_measure)
        measure_rows(h, minpix_y, maxpix_y, b_start);
}

int zarn_wait_slice_threads(zarn_encoder *h)
{
    int ret = 0;
    zarn_encoder *first = h->thread[0] ? h->thread[0] : h;
    for (int i = 0; i < h->param.i_threads && first->thread[i]; i++) {
        zarn_encoder *t = first->thread[i];
        if (t->b_worker_active) {
            t->b_worker_active = 0;
            if (zarn_worker_pool_wait(first->thread_pool, t))
                ret = -1;
        }
    }
    return ret;
}

void zarn_pool_worker_init(void *arg)
{
    zarn_encoder *h = (zarn_encoder *)arg;
    if (h->param.i_sync_lookahead) {
        /* The lookahead thread keeps the coders fed, so they yield to it: a
         * step down within the normal class. The idle class would starve them
         * on a busy machine. */
        zarn_thread_lower_priority();
    }
}
