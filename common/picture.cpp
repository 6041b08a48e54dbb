/*
 * picture.cpp: the caller's picture record, planes of its own, and the
 * frame-rate and time-base fractions.
 */
#include "common/common.h"

#include <math.h>

const zarn_colorspace_row zarn_colorspace_table[ZARN_CSP_MAX] = {
    /* NONE */ {0, {0}, {0}},
    /* I420 */ {3, {256, 128, 128}, {256, 128, 128}},
    /* YV12 */ {3, {256, 128, 128}, {256, 128, 128}},
    /* NV12 */ {2, {256, 256}, {256, 128}},
    /* NV21 */ {2, {256, 256}, {256, 128}},
    /* I422 */ {3, {256, 128, 128}, {256, 256, 256}},
    /* YV16 */ {3, {256, 128, 128}, {256, 256, 256}},
    /* NV16 */ {2, {256, 256}, {256, 256}},
    /* V210 */ {0, {0}, {0}},
    /* I444 */ {3, {256, 256, 256}, {256, 256, 256}},
    /* YV24 */ {3, {256, 256, 256}, {256, 256, 256}},
    /* BGR */ {1, {768}, {256}},
    /* BGRA */ {1, {1024}, {256}},
    /* RGB */ {1, {768}, {256}},
};

void zarn_picture_clear(zarn_picture *pic)
{
    memset(pic, 0, sizeof(*pic));
}

int zarn_picture_alloc_planes(zarn_picture *pic, int i_csp, int i_width, int i_height)
{
    const int csp = i_csp & ZARN_CSP_MASK;
    if (csp <= ZARN_CSP_NONE || csp >= ZARN_CSP_MAX || csp == ZARN_CSP_V210)
        return -1;
    /* Negative sizes would give negative strides over a positive block. */
    if (i_width < 0 || i_height < 0)
        return -1;
    const zarn_colorspace_row *row = &zarn_colorspace_table[csp];
    const int64_t sample_size = (i_csp & ZARN_CSP_FLAG_16BIT) ? 2 : 1;
    int64_t offset[3];
    int stride[3];
    int64_t total = 0;
    for (int i = 0; i < row->i_planes; i++) {
        int64_t s = (((int64_t)i_width * row->i_width_fix8[i]) >> 8) * sample_size;
        if (s > INT_MAX)
            return -1; /* strides are ints */
        stride[i] = (int)s;
        offset[i] = total;
        total += (((int64_t)i_height * row->i_height_fix8[i]) >> 8) * s;
    }
    zarn_picture_clear(pic);
    uint8_t *block = (uint8_t *)zarn_alloc_aligned(total);
    if (!block)
        return -1;
    pic->image.i_csp = i_csp;
    pic->image.i_plane = row->i_planes;
    for (int i = 0; i < row->i_planes; i++) {
        pic->image.i_stride[i] = stride[i];
        pic->image.plane[i] = block + offset[i];
    }
    return 0;
}

int zarn_picture_free_planes(zarn_picture *pic)
{
    /* Plane 0 is the whole block. */
    zarn_free_aligned(pic->image.plane[0]);
    zarn_picture_clear(pic);
    return 0;
}

void zarn_fps_snap_ntsc(uint32_t *num, uint32_t *den)
{
    if (!*num || !*den)
        return;
    /* Durations in milliseconds; c is six frames of the NTSC rate base. */
    const long double fps = (long double)*num / *den;
    const long double t = 1000.0L / fps;
    const long double c = 1001.0L / 6.0L;
    const long double n = truncl(c / t + 0.5L);
    if (n == 0)
        return;
    /* Rates so high that the snapped numerator would not fit are left alone. */
    if (fabsl(t - c / n) < 1.0L / (fps + 1.0L) && 6000.0L * n <= (long double)UINT32_MAX) {
        *num = (uint32_t)(6000 * n);
        *den = 1001;
    }
}

void zarn_gcd_reduce(uint32_t *num, uint32_t *den)
{
    uint32_t a = *num, b = *den;
    if (!a || !b)
        return;
    while (b) {
        uint32_t r = a % b;
        a = b;
        b = r;
    }
    *num /= a;
    *den /= a;
}

void zarn_gcd_reduce64(uint64_t *num, uint64_t *den)
{
    uint64_t a = *num, b = *den;
    if (!a || !b)
        return;
    while (b) {
        uint64_t r = a % b;
        a = b;
        b = r;
    }
    *num /= a;
    *den /= a;
}
