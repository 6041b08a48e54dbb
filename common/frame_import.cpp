/*
 * frame_import.cpp: copying a caller picture into an input frame.
 */
#include "common/context.h"

/* Start and byte stride of one caller plane, bottom row first for a flipped
 * picture. row_bytes is what one row of the plane occupies, so a stride shorter
 * than a row is refused whatever the sample size or packing. */
static int picture_plane_source(zarn_encoder *h, zarn_picture *pic, uint8_t **pix, intptr_t *stride,
                                int plane, int x_shift, int y_shift, int64_t unit_bytes)
{
    // Odd sizes round down: 1279 with x_shift 1 gives 639. Interleaved chroma is passed with
    // x_shift 0, since its U and V together take width samples a row.
    const int64_t width = h->param.i_width >> x_shift;
    const int64_t height = h->param.i_height >> y_shift;
    // A negative unit_bytes selects the packed layout, where three luma samples take 8 bytes and a
    // partial group still takes a whole one: width 1280 gives 1282 / 3 = 427 groups, 3416 bytes.
    const int64_t row_bytes = unit_bytes < 0 ? 8 * ((width + 2) / 3) : width * unit_bytes;
    *pix = pic->image.plane[plane];
    *stride = pic->image.i_stride[plane];
    // Row 0 of the frame then comes from the last row in memory: height 4 and stride 64 start at
    // byte 192 and step by -64. The height is the plane's own, already shifted for chroma.
    if (pic->image.i_csp & ZARN_CSP_FLAG_VFLIP) {
        *pix += (height - 1) * *stride;
        *stride = -*stride;
    }
    // The stride is negative after a flip, and only its magnitude limits a row. An equal size
    // passes, so rows may be packed without padding.
    const int64_t abs_stride = *stride < 0 ? -(int64_t)*stride : (int64_t)*stride;
    if (row_bytes > abs_stride) {
        zarn_log_message(h, ZARN_LOG_ERROR, "Input picture width (%lld) is greater than stride (%lld)\n",
                         (long long)row_bytes, (long long)*stride);
        return -1;
    }
    return 0;
}

/* Caller samples above the build's depth would overflow the kernels' sums
 * (squared differences, SATD), so none reaches them. */
static void clip_to_depth(zarn_frame *frame, int width, int height, int vs)
{
#if ZARN_HIGH_BIT_DEPTH
    for (int p = 0; p < frame->i_plane; p++) {
        // With two planes the second holds interleaved chroma, as wide in samples as luma, so just
        // the row count shrinks: 1080 rows become 540 for vs 1.
        const int rows = p && frame->i_plane == 2 ? height >> vs : height;
        for (int y = 0; y < rows; y++) {
            pixel *row = frame->plane[p] + (intptr_t)y * frame->i_stride[p];
            for (int x = 0; x < width; x++)
                row[x] = row[x] > ZARN_PIXEL_MAX ? ZARN_PIXEL_MAX : row[x];
        }
    }
#endif
}

/* v210 rows: each pair of 32-bit words carries three luma samples. */
#define UNIT_V210 (-1)

// Checks the format first, then stores the picture's metadata, then copies the planes. A refused
// stride returns -1 after the metadata, and perhaps luma, has been written, so the frame's
// contents count only when 0 comes back.
int zarn_frame_import_picture(zarn_encoder *h, zarn_frame *frame, zarn_picture *pic)
{
    const int csp = pic->image.i_csp & ZARN_CSP_MASK;
    const zarn_mc_kernels *mc = &h->mc_kernels;
    // Caller strides are in bytes and kernel strides in pixels, hence the divisions by sp. It must
    // stay signed: dividing a flipped picture's negative stride by an unsigned sizeof would give a
    // huge positive one.
    const int sp = (int)sizeof(pixel);

    // Several caller layouts share one storage layout, so the comparison is made after mapping;
    // I420 and YV12, for instance, both end up with interleaved chroma.
    if (zarn_frame_storage_csp(csp) != frame->i_csp) {
        zarn_log_message(h, ZARN_LOG_ERROR, "Invalid input colorspace\n");
        return -1;
    }
#if ZARN_HIGH_BIT_DEPTH
    if (!(pic->image.i_csp & ZARN_CSP_FLAG_16BIT)) {
        zarn_log_message(h, ZARN_LOG_ERROR,
                         "This build of zarn requires high depth input. Rebuild to support 8-bit input.\n");
        return -1;
    }
#else
    if (pic->image.i_csp & ZARN_CSP_FLAG_16BIT) {
        zarn_log_message(h, ZARN_LOG_ERROR,
                         "This build of zarn requires 8-bit input. Rebuild to support high depth input.\n");
        return -1;
    }
#endif
    if (ZARN_BIT_DEPTH != 10 && csp == ZARN_CSP_V210) {
        zarn_log_message(h, ZARN_LOG_ERROR, "v210 input is only compatible with bit-depth of 10 bits\n");
        return -1;
    }

    frame->i_type = pic->i_type;
    frame->i_forced_qp = pic->i_forced_qp;
    frame->i_pts = pic->i_pts;
    frame->i_pts_in_coding_order = pic->i_pts;
    frame->param = pic->param;
    frame->i_pic_struct = pic->i_pic_struct;
    frame->user_sei = pic->user_sei;
    frame->opaque = pic->opaque;
    // Without the option the pointers are cleared, so a frame object used before can't carry an
    // earlier picture's flags or free function.
    if (h->param.analyse.b_mb_flags) {
        frame->mb_flags = pic->side_data.mb_flags;
        frame->mb_flags_free = pic->side_data.mb_flags_free;
    } else {
        frame->mb_flags = NULL;
        frame->mb_flags_free = NULL;
    }

    const int width = h->param.i_width;
    const int height = h->param.i_height;
    const int vs = frame->i_csp == ZARN_CSP_NV12; /* vertical chroma shift */
    uint8_t *pix[3];
    intptr_t stride[3];

    if (csp == ZARN_CSP_V210) {
        if (picture_plane_source(h, pic, &pix[0], &stride[0], 0, 0, 0, UNIT_V210))
            return -1;
        mc->copy_plane_split_v210(frame->plane[0], frame->i_stride[0], frame->plane[1],
                                  frame->i_stride[1], (uint32_t *)pix[0],
                                  stride[0] / (intptr_t)sizeof(uint32_t), width, height);
        // No clipping is needed: a v210 sample has 10 bits, the depth this path is limited to.
        return 0;
    }

    // The range test relies on the packed RGB formats being numbered from ZARN_CSP_BGR up; a
    // planar format placed there would be split as packed pixels.
    if (csp >= ZARN_CSP_BGR) {
        const int pixel_units = csp == ZARN_CSP_BGRA ? 4 : 3;
        if (picture_plane_source(h, pic, &pix[0], &stride[0], 0, 0, 0, (int64_t)pixel_units * sp))
            return -1;
        /* Green is coded as luma; blue and red go to the two other planes in the
         * order of the colour space. */
        pixel *first = csp == ZARN_CSP_RGB ? frame->plane[2] : frame->plane[1];
        // Blue ends in plane 1 and red in plane 2 either way: BGR and BGRA send their first
        // component to plane 1, RGB to plane 2. The strides below must follow the same test.
        pixel *third = csp == ZARN_CSP_RGB ? frame->plane[1] : frame->plane[2];
        intptr_t first_stride = csp == ZARN_CSP_RGB ? frame->i_stride[2] : frame->i_stride[1];
        intptr_t third_stride = csp == ZARN_CSP_RGB ? frame->i_stride[1] : frame->i_stride[2];
        mc->copy_plane_split_rgb(first, first_stride, frame->plane[0], frame->i_stride[0], third,
                                 third_stride, (pixel *)pix[0], stride[0] / sp, pixel_units, width,
                                 height);
        clip_to_depth(frame, width, height, vs);
        return 0;
    }

    if (picture_plane_source(h, pic, &pix[0], &stride[0], 0, 0, 0, sp))
        return -1;
    mc->copy_plane(frame->plane[0], frame->i_stride[0], (pixel *)pix[0], stride[0] / sp, width,
                   height);

    switch (csp) {
    case ZARN_CSP_NV12:
    case ZARN_CSP_NV16:
    case ZARN_CSP_NV21:
        if (picture_plane_source(h, pic, &pix[1], &stride[1], 1, 0, vs, sp))
            return -1;
        if (csp == ZARN_CSP_NV21)
            mc->copy_plane_swap_pairs(frame->plane[1], frame->i_stride[1], (pixel *)pix[1],
                                      stride[1] / sp, width >> 1, height >> vs);
        else
            mc->copy_plane(frame->plane[1], frame->i_stride[1], (pixel *)pix[1], stride[1] / sp,
                           width, height >> vs);
        break;
    case ZARN_CSP_I420:
    case ZARN_CSP_YV12:
    case ZARN_CSP_I422:
    case ZARN_CSP_YV16: {
        const int b_v_first = csp == ZARN_CSP_YV12 || csp == ZARN_CSP_YV16;
        const int u = b_v_first ? 2 : 1, v = b_v_first ? 1 : 2;
        // Both planes are validated before the copy, since one call reads them together; each
        // supplies width >> 1 samples for a row of width interleaved ones.
        if (picture_plane_source(h, pic, &pix[u], &stride[u], u, 1, vs, sp) ||
            picture_plane_source(h, pic, &pix[v], &stride[v], v, 1, vs, sp))
            return -1;
        mc->copy_plane_interleave(frame->plane[1], frame->i_stride[1], (pixel *)pix[u],
                                  stride[u] / sp, (pixel *)pix[v], stride[v] / sp, width >> 1,
                                  height >> vs);
        break;
    }
    case ZARN_CSP_I444:
    case ZARN_CSP_YV24: {
        const int u = csp == ZARN_CSP_YV24 ? 2 : 1, v = csp == ZARN_CSP_YV24 ? 1 : 2;
        if (picture_plane_source(h, pic, &pix[u], &stride[u], u, 0, 0, sp) ||
            picture_plane_source(h, pic, &pix[v], &stride[v], v, 0, 0, sp))
            return -1;
        mc->copy_plane(frame->plane[1], frame->i_stride[1], (pixel *)pix[u], stride[u] / sp, width,
                       height);
        mc->copy_plane(frame->plane[2], frame->i_stride[2], (pixel *)pix[v], stride[v] / sp, width,
                       height);
        break;
    }
    }
    clip_to_depth(frame, width, height, vs);
    return 0;
}
