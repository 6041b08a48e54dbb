/*
 * ratecontrol_cost.cpp: the complexity rate control plans the frame with, until
 * the lookahead's lowres estimate takes this job (that estimate replaces this
 * file whole: same name, same results written).
 *
 * Per macroblock the cost is the smaller of an intra measure (the Hadamard
 * energy of the source against its own mean) and the zero-vector Hadamard
 * difference to the nearest reference of each list, scaled to the lowres
 * plane's size. Rows go to the reconstruction's row costs, the intra rows to
 * its (0, 0) pair.
 */
#include "encoder/ratecontrol.h"
#include "encoder/internal.h"

static int mb_mean(const pixel *p, intptr_t stride)
{
    int sum = 0;
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            sum += p[y * stride + x];
    return (sum + 128) >> 8;
}

int zarn_slicetype_rc_cost(zarn_encoder *h)
{
    zarn_frame *fenc = h->fenc, *rec = h->recon_frame;
    const int t = h->sh.i_type;
    const int bframes = h->param.i_bframes;
    int b = 0, p1 = 0;
    if (t == ZARN_SLICE_TYPE_P) {
        b = p1 = fenc->i_bframes + 1;
    } else if (t == ZARN_SLICE_TYPE_B) {
        const int past = h->ref_nearest[0]->i_poc, future = h->ref_nearest[1]->i_poc;
        p1 = (future - past) / 2;
        b = (fenc->i_poc - past) / 2;
    }
    b = zarn_clip3(b, 0, bframes + 1);
    p1 = zarn_clip3(p1, b, bframes + 1);
    int *rows = rec->i_row_satd_sums[b][p1 - b];
    int *intra_rows = rec->i_row_satd_sums[0][0];

    ZARN_ALIGNED(32) pixel flat[16 * 16];
    zarn_frame *refs[2] = {t != ZARN_SLICE_TYPE_I && h->i_ref[0] ? h->ref_list[0][0] : NULL,
                           t == ZARN_SLICE_TYPE_B && h->i_ref[1] ? h->ref_list[1][0] : NULL};
    const intptr_t stride = fenc->i_stride[0];
    const zarn_pixel_cmp_fn satd = h->pixel_kernels.satd[0];
    int64_t total = 0;
    for (int y = 0; y < h->mb.i_height_in_mbs; y++) {
        int64_t row = 0, intra_row = 0;
        for (int x = 0; x < h->mb.i_width_in_mbs; x++) {
            const pixel *src = fenc->plane[0] + 16 * (y * stride + x);
            const int mean = mb_mean(src, stride);
            for (int i = 0; i < 256; i++)
                flat[i] = (pixel)mean;
            const int intra = (satd(src, stride, flat, 16) >> 2) + 4;
            int best = intra;
            for (int l = 0; l < 2; l++)
                if (refs[l]) {
                    const intptr_t rs = refs[l]->i_stride[0];
                    const int inter = (satd(src, stride, refs[l]->plane[0] + 16 * (y * rs + x), rs) >> 2) + 4;
                    best = ZARN_MIN(best, inter);
                }
            row += best;
            intra_row += intra;
        }
        rows[y] = (int)ZARN_MIN(row, INT_MAX);
        intra_rows[y] = (int)ZARN_MIN(intra_row, INT_MAX);
        total += row;
    }
    rec->i_row_satd_current = rows;
    fenc->i_row_satd_current = rows;
    rec->i_rc_satd = (int)ZARN_MIN(total, INT_MAX);
    return rec->i_rc_satd;
}
