/*
 * frame_border.cpp: border expansion of frame planes, macroblock-size padding
 * of input frames and weighted plane copies.
 *
 * Motion vectors may point outside the picture, so every plane carries a border
 * that repeats its edge samples; the border is filled behind the row-wise
 * reconstruction, deblocking and interpolation of a frame.
 */
#include "common/context.h"

/* Repeats the edges of a w x ht region (pix is its first sample): padh samples
 * left and right of each row and, when asked, padv whole rows (side bands
 * included) above and below. With b_pair the unit is a U/V sample pair. */
static void expand_region(pixel *pix, intptr_t stride, int w, int ht, int padh, int padv,
                          int b_pad_top, int b_pad_bottom, int b_pair)
{
    for (int y = 0; y < ht; y++) {
        pixel *row = pix + y * stride;
        if (b_pair) {
            for (int x = 0; x < padh; x += 2) {
                row[x - padh] = row[0];
                row[x - padh + 1] = row[1];
                row[w + x] = row[w - 2];
                row[w + x + 1] = row[w - 1];
            }
        } else {
            for (int x = 0; x < padh; x++) {
                row[x - padh] = row[0];
                row[w + x] = row[w - 1];
            }
        }
    }
    const size_t row_bytes = (size_t)(w + 2 * padh) * sizeof(pixel);
    if (b_pad_top)
        for (int y = 1; y <= padv; y++)
            memcpy(pix - padh - y * stride, pix - padh, row_bytes);
    if (b_pad_bottom) {
        pixel *last = pix - padh + (ht - 1) * stride;
        for (int y = 1; y <= padv; y++)
            memcpy(last + y * stride, last, row_bytes);
    }
}

static int plane_shift_x(zarn_encoder *h, int plane)
{
    return plane ? h->mb.i_chroma_shift_x : 0;
}

static int plane_shift_y(zarn_encoder *h, int plane)
{
    return plane ? h->mb.i_chroma_shift_y : 0;
}

void zarn_frame_pad_to_mb_size(zarn_encoder *h, zarn_frame *frame)
{
    const int width = h->param.i_width;
    const int px = 16 * h->mb.i_width_in_mbs - width;
    for (int i = 0; i < frame->i_plane; i++) {
        const int hs = plane_shift_x(h, i), vs = plane_shift_y(h, i);
        const intptr_t stride = frame->i_stride[i];
        const int ph = h->param.i_height >> vs;
        const int py = (16 * h->mb.i_height_in_mbs - h->param.i_height) >> vs;
        pixel *plane = frame->plane[i];
        if (px > 0) {
            for (int y = 0; y < ph; y++) {
                pixel *row = plane + y * stride;
                if (hs) {
                    for (int x = 0; x < px; x += 2) {
                        row[width + x] = row[width - 2];
                        row[width + x + 1] = row[width - 1];
                    }
                } else {
                    for (int x = 0; x < px; x++)
                        row[width + x] = row[width - 1];
                }
            }
        }
        for (int y = ph; y < ph + py; y++) {
            /* Interlaced pictures repeat the last row of the same field. */
            int src_row = ph - 1;
            if (h->param.b_interlaced && ((src_row ^ y) & 1) && src_row > 0)
                src_row--;
            memcpy(plane + y * stride, plane + src_row * stride,
                   (size_t)(width + ZARN_MAX(px, 0)) * sizeof(pixel));
        }
    }
}

void zarn_frame_pad_source_column(zarn_encoder *h, int mb_x, int mb_y)
{
    zarn_frame *frame = h->fenc;
    for (int i = 0; i < frame->i_plane; i++) {
        const int vs = plane_shift_y(h, i);
        const intptr_t stride = frame->i_stride[i];
        const int ph = h->param.i_height >> vs;
        const int py = (16 * h->mb.i_height_in_mbs - h->param.i_height) >> vs;
        pixel *column = frame->plane[i] + 16 * mb_x;
        for (int y = ph; y < ph + py; y++)
            memcpy(column + y * stride, column + (ph - 1) * stride, 16 * sizeof(pixel));
    }
}

void zarn_frame_pad_border_rows(zarn_encoder *h, zarn_frame *frame, int mb_y)
{
    const int mbaff = !!h->sh.b_mbaff;
    if ((mb_y & 1) && mbaff)
        return;
    const int mb_rows = h->mb.i_height_in_mbs;
    const int b_pad_top = mb_y == 0;
    const int b_pad_bottom = mb_y == mb_rows - (1 << mbaff);
    const int b_start = mb_y == h->i_thread_row_start;
    const int b_end = mb_y == h->i_thread_row_end - (1 << mbaff);
    /* Deblocking of this row changed the last rows of the one above, so their
     * side bands are redone, except at the first row of a slice thread. */
    const int sy = b_start ? 16 * mb_y : 16 * mb_y - 4;
    const int w = 16 * h->mb.i_width_in_mbs;
    for (int i = 0; i < frame->i_plane; i++) {
        const int hs = plane_shift_x(h, i), vs = plane_shift_y(h, i);
        const intptr_t stride = frame->i_stride[i];
        const int padv = 32 >> vs;
        int ht = (b_pad_bottom ? (16 * (mb_rows - mb_y)) >> mbaff : 16) >> vs;
        if (b_end && !b_start)
            ht += 4 >> (vs + mbaff);
        if (!mbaff) {
            expand_region(frame->plane[i] + (sy >> vs) * stride, stride, w, ht, 32, padv,
                          b_pad_top, b_pad_bottom, hs);
            continue;
        }
        pixel *fields = frame->field_plane[i] + ((sy * stride) >> vs);
        expand_region(fields, 2 * stride, w, ht, 32, padv, b_pad_top, b_pad_bottom, hs);
        expand_region(fields + stride, 2 * stride, w, ht, 32, padv, b_pad_top, b_pad_bottom, hs);
        int frame_ht = (b_pad_bottom ? 16 * (mb_rows - mb_y) : 32) >> vs;
        if (b_end && !b_start)
            frame_ht += 4 >> vs;
        expand_region(frame->plane[i] + (sy >> vs) * stride, stride, w, frame_ht, 32, padv,
                      b_pad_top, b_pad_bottom, hs);
    }
}

void zarn_frame_pad_hpel_border_rows(zarn_encoder *h, zarn_frame *frame, int mb_y, int b_end)
{
    const int mbaff = !!h->sh.b_mbaff;
    const int b_pad_top = mb_y == 0;
    /* The half-pel filter covered 4 samples left and right of the picture and
     * 8 rows above its band; with those, 28 + 4 samples and 24 + 8 rows make
     * the 32-sample border. */
    const int w = 16 * h->mb.i_width_in_mbs + 8;
    const int ht = b_end ? ((16 * (h->mb.i_height_in_mbs - mb_y)) >> mbaff) + 16 : 16;
    const int planes = h->sps->i_chroma_format_idc == ZARN_CHROMA_444 ? 3 : 1;
    for (int p = 0; p < planes; p++) {
        const intptr_t stride = frame->i_stride[p];
        for (int k = 1; k < 4; k++) {
            if (mbaff) {
                pixel *fields = frame->field_hpel_planes[p][k] + (16 * mb_y - 16) * stride - 4;
                expand_region(fields, 2 * stride, w, ht, 28, 24, b_pad_top, b_end, 0);
                expand_region(fields + stride, 2 * stride, w, ht, 28, 24, b_pad_top, b_end, 0);
            }
            pixel *pix = frame->hpel_planes[p][k] + (16 * mb_y - 8) * stride - 4;
            expand_region(pix, stride, w, ht << mbaff, 28, 24, b_pad_top, b_end, 0);
        }
    }
}

void zarn_frame_pad_lowres_border(zarn_frame *frame)
{
    for (int k = 0; k < 4; k++)
        expand_region(frame->lowres[k], frame->i_lowres_stride, frame->i_lowres_width,
                      frame->i_lowres_height, 32, 32, 1, 1, 0);
}

void zarn_frame_pad_chroma_border(zarn_encoder *h, zarn_frame *frame, int plane)
{
    const int hs = plane_shift_x(h, plane), vs = plane_shift_y(h, plane);
    expand_region(frame->plane[plane], frame->i_stride[plane], 16 * h->mb.i_width_in_mbs,
                  (16 * h->mb.i_height_in_mbs) >> vs, 32, 32 >> vs, 1, 1, hs);
}

void zarn_weight_plane(zarn_encoder *h, pixel *dst, intptr_t dst_stride, pixel *src,
                       intptr_t src_stride, int width, int height, const zarn_weight *w)
{
    /* Strips of 16 rows keep source and destination in the cache. */
    while (height > 0) {
        const int strip = ZARN_MIN(height, 16);
        int x = 0;
        for (; x < width - 8; x += 16)
            w->weight_fn[16 >> 2](dst + x, dst_stride, src + x, src_stride, w, strip);
        if (x < width)
            w->weight_fn[8 >> 2](dst + x, dst_stride, src + x, src_stride, w, strip);
        height -= 16;
        dst += 16 * dst_stride;
        src += 16 * src_stride;
    }
}
