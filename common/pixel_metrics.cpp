/*
 * pixel_metrics.cpp: whole-region metrics built on the pixel table (the SSD and
 * SSIM of the quality report) and the frame/field decision of MBAFF pairs.
 */
#include "common/pixel.h"
#include "common/context.h"

uint64_t zarn_pixel_ssd_plane(const zarn_pixel_kernels *t, const pixel *a, intptr_t stride_a,
                              const pixel *b, intptr_t stride_b, int width, int height)
{
    uint64_t ssd = 0;
    /* The 16-wide members load aligned rows; otherwise 8-wide blocks cover the
     * region, as those have no alignment requirement. */
    const int aligned = !(((uintptr_t)a | (uintptr_t)b) & 15) && !((stride_a | stride_b) & 15);
    int y = 0;
    for (; y < height - 15; y += 16) {
        int x = 0;
        if (aligned)
            for (; x < width - 15; x += 16)
                ssd += (uint32_t)t->ssd[ZARN_PART_16x16](a + y * stride_a + x, stride_a,
                                                         b + y * stride_b + x, stride_b);
        for (; x < width - 7; x += 8)
            ssd += (uint32_t)t->ssd[ZARN_PART_8x16](a + y * stride_a + x, stride_a,
                                                    b + y * stride_b + x, stride_b);
    }
    if (y < height - 7)
        for (int x = 0; x < width - 7; x += 8)
            ssd += (uint32_t)t->ssd[ZARN_PART_8x8](a + y * stride_a + x, stride_a,
                                                   b + y * stride_b + x, stride_b);

    /* The right-hand columns of the rows the blocks covered, then the rows below. */
    const int block_w = width & ~7, block_h = height & ~7;
    if (width & 7)
        for (int yy = 0; yy < block_h; yy++)
            for (int x = block_w; x < width; x++) {
                int d = a[yy * stride_a + x] - b[yy * stride_b + x];
                ssd += (uint32_t)(d * d);
            }
    for (int yy = block_h; yy < height; yy++)
        for (int x = 0; x < width; x++) {
            int d = a[yy * stride_a + x] - b[yy * stride_b + x];
            ssd += (uint32_t)(d * d);
        }
    return ssd;
}

void zarn_pixel_ssd_interleaved(const zarn_pixel_kernels *t, const pixel *a, intptr_t stride_a,
                                const pixel *b, intptr_t stride_b, int width, int height,
                                uint64_t *ssd_u, uint64_t *ssd_v)
{
    /* The SIMD cores take widths in multiples of 8 pairs; the remainder is summed
     * here. */
    const int core_w = width & ~7;
    uint64_t u = 0, v = 0;
    if (core_w)
        t->ssd_interleaved_core(a, stride_a, b, stride_b, core_w, height, &u, &v);
    *ssd_u += u;
    *ssd_v += v;
    if (width & 7) {
        uint64_t ru = 0, rv = 0;
        for (int y = 0; y < height; y++) {
            const pixel *pa = a + y * stride_a + 2 * core_w;
            const pixel *pb = b + y * stride_b + 2 * core_w;
            for (int x = 0; x < (width & 7); x++) {
                int du = pa[2 * x] - pb[2 * x];
                int dv = pa[2 * x + 1] - pb[2 * x + 1];
                ru += (uint32_t)(du * du);
                rv += (uint32_t)(dv * dv);
            }
        }
        *ssd_u += ru;
        *ssd_v += rv;
    }
}

float zarn_pixel_ssim_plane(const zarn_pixel_kernels *t, const pixel *a, intptr_t stride_a,
                            const pixel *b, intptr_t stride_b, int width, int height,
                            void *scratch, int *count)
{
    const int w4 = width >> 2, h4 = height >> 2;
    if (w4 < 2 || h4 < 2) {
        *count = 0;
        return 0.0f;
    }
    int(*sum0)[4] = (int(*)[4])scratch;
    int(*sum1)[4] = sum0 + w4 + 3;
    float ssim = 0.0f;
    int z = 0;
    for (int y = 1; y < h4; y++) {
        /* Rows of 4x4 sums: sum0 the block row y, sum1 the one above it. */
        for (; z <= y; z++) {
            int(*swap)[4] = sum0;
            sum0 = sum1;
            sum1 = swap;
            for (int x = 0; x < w4; x += 2)
                t->ssim_sums_4x4x2(a + 4 * (z * stride_a + x), stride_a,
                                   b + 4 * (z * stride_b + x), stride_b, &sum0[x]);
        }
        for (int x = 0; x < w4 - 1; x += 4)
            ssim += t->ssim_combine(sum0 + x, sum1 + x, ZARN_MIN(4, w4 - x - 1));
    }
    *count = (h4 - 1) * (w4 - 1);
    return ssim;
}

int zarn_mbaff_field_decision(zarn_encoder *h, int mb_x, int mb_y)
{
    const zarn_pixel_kernels *t = &h->pixel_kernels;
    const intptr_t stride = h->fenc->i_stride[0];
    const pixel *p = h->fenc->plane[0] + 16 * (mb_x + mb_y * stride);
    /* the pair's rows inside the picture */
    const int n = ZARN_MIN(h->param.i_height - 16 * mb_y, 32);
    const int frame = t->sad_vertical(p, stride, n);
    int field = t->sad_vertical(p, 2 * stride, n >> 1) + t->sad_vertical(p + stride, 2 * stride, n >> 1);
    /* Neighbours pull toward their own choice: one coded as fields lowers the
     * field score by 512, one coded as a frame raises it as much. The pair
     * above a slice thread's band is another thread's, perhaps not coded yet:
     * it does not pull. */
    const int mb_xy = mb_x + mb_y * h->mb.i_mb_array_stride;
    if (mb_x > 0)
        field += 512 - 1024 * h->mb.field[mb_xy - 1];
    if (mb_y > 0 && zarn_row_in_band(h, mb_y - 1))
        field += 512 - 1024 * h->mb.field[mb_xy - h->mb.i_mb_array_stride];
    return field < frame;
}
