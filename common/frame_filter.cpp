/*
 * frame_filter.cpp: the frame-level drivers of the interpolation kernels: the
 * lowres copy of an input frame for the lookahead, and the half-pel planes and
 * integral image behind the reconstruction of a frame.
 */
#include "common/context.h"

void zarn_frame_lowres_prepare(zarn_encoder *h, zarn_frame *frame)
{
    pixel *plane = frame->plane[0];
    const intptr_t stride = frame->i_stride[0];
    const int width = frame->i_width[0];
    const int height = frame->i_height[0];

    /* The downscale reads one column right of the picture and one row below. */
    for (int y = 0; y < height; y++)
        plane[y * stride + width] = plane[y * stride + width - 1];
    memcpy(plane + height * stride, plane + (height - 1) * stride, (size_t)(width + 1) * sizeof(pixel));

    h->mc_kernels.lowres_core(plane, frame->lowres[0], frame->lowres[1], frame->lowres[2],
                              frame->lowres[3], stride, frame->i_lowres_stride,
                              frame->i_lowres_width, frame->i_lowres_height);
    zarn_frame_pad_lowres_border(frame);

    /* Nothing of the lowres analysis is known for the new content. */
    const int bframes = h->param.i_bframes;
    for (int j = 0; j < ZARN_LOWRES_DIST_MAX; j++)
        for (int i = 0; i < ZARN_LOWRES_DIST_MAX; i++)
            frame->i_lowres_cost[j][i] = -1;
    for (int j = 0; j <= bframes + 1; j++)
        for (int i = 0; i <= bframes + 1; i++)
            frame->i_row_satd_sums[j][i][0] = -1;
    for (int j = 0; j <= !!bframes; j++)
        for (int i = 0; i <= bframes; i++)
            frame->lowres_vectors[j][i][0][0] = 0x7fff;
}

/* Half-pel planes of rows start .. end - 1 of one plane (or field), from 8
 * samples left of the plane to 8 beyond its width. */
static void filter_band(zarn_encoder *h, pixel *const hpel[4], intptr_t stride, int width,
                        int start, int end)
{
    const intptr_t offset = start * stride - 8;
    h->mc_kernels.halfpel_filter(hpel[1] + offset, hpel[2] + offset, hpel[3] + offset,
                                 hpel[0] + offset, stride, width + 16, end - start,
                                 h->scratch_buffer);
}

void zarn_frame_filter_row(zarn_encoder *h, zarn_frame *frame, int mb_y, int b_end)
{
    const int interlaced = !!h->param.b_interlaced;
    /* With pairs the top row of each pair does the work of both. */
    if ((mb_y & 1) && interlaced)
        return;
    int start = 16 * mb_y - 8;
    int height = b_end ? frame->i_height[0] + 16 * interlaced + 8 : 16 * (mb_y + interlaced) + 8;
    const int planes = h->sps->i_chroma_format_idc == ZARN_CHROMA_444 ? 3 : 1;

    for (int p = 0; p < planes; p++) {
        const intptr_t stride = frame->i_stride[p];
        const int width = frame->i_width[p];
        if (!interlaced || h->mb.b_adaptive_pairs)
            filter_band(h, frame->hpel_planes[p], stride, width, start, height);
        if (interlaced) {
            /* Each field on its own, so that interpolation stays within a field. */
            const int fstart = (16 * mb_y) / 2 - 8;
            const int fend = (b_end ? frame->i_height[p] : 16 * mb_y) / 2 + 8;
            pixel *fields[4];
            for (int k = 0; k < 4; k++)
                fields[k] = frame->field_hpel_planes[p][k];
            filter_band(h, fields, 2 * stride, width, fstart, fend);
            for (int k = 0; k < 4; k++)
                fields[k] += stride;
            filter_band(h, fields, 2 * stride, width, fstart, fend);
        }
    }

    if (!frame->integral)
        return;
    const intptr_t stride = frame->i_stride[0];
    if (start < 0) {
        memset(frame->integral - 32 * stride - 32, 0, (size_t)stride * sizeof(uint16_t));
        start = -32;
    }
    if (b_end)
        height += 32 - 9; /* the last call also covers the bottom border */
    for (int y = start; y < height; y++) {
        pixel *pix = frame->plane[0] + y * stride - 32;
        uint16_t *sum8 = frame->integral + (y + 1) * stride - 32;
        if (h->frames.b_sub8x8_integral) {
            h->mc_kernels.integral_4h(sum8, pix, stride);
            sum8 -= 8 * stride;
            uint16_t *sum4 = sum8 + stride * (frame->i_height[0] + 64);
            if (y >= 8 - 32)
                h->mc_kernels.integral_4v(sum8, sum4, stride);
        } else {
            h->mc_kernels.integral_8h(sum8, pix, stride);
            if (y >= 8 - 32)
                h->mc_kernels.integral_8v(sum8 - 8 * stride, stride);
        }
    }
}
