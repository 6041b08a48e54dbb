/*
 * test_me_fixture.h: an encoder context with the comparison and motion
 * kernels, vector-cost tables and hand-made reference planes, for the motion
 * search tests.
 */
#ifndef ZARN_TEST_ME_FIXTURE_H
#define ZARN_TEST_ME_FIXTURE_H

#include "common/context.h"
#include "common/cpu.h"
#include "encoder/me.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

/* A centred vector-cost row of lambda, in the rule the encoder's tables follow:
 * lambda x (2 log2(|d| + 1) + 1.718), 0.718 lambda at d = 0. */
struct TestMvCost {
    std::vector<uint16_t> row, fullpel[4];
    uint16_t *centre = nullptr;
    uint16_t *fullpel_centre[4] = {};

    explicit TestMvCost(int lambda)
    {
        row.resize(2 * 16384 + 1);
        centre = row.data() + 16384;
        for (int i = 0; i <= 16384; i++) {
            float l = i ? 2.0f * log2f((float)(i + 1)) + 1.718f : 0.718f;
            float p = (float)lambda * l;
            uint16_t v = p < 65534.5f ? (uint16_t)floorf(p + 0.5f) : 65535;
            centre[i] = centre[-i] = v;
        }
        for (int k = 0; k < 4; k++) {
            fullpel[k].resize(2 * 4096 + 1);
            fullpel_centre[k] = fullpel[k].data() + 4096;
            for (int j = -4096; j <= 4096; j++)
                fullpel_centre[k][j] = centre[ZARN_MIN(4 * j + k, 16384)];
        }
    }
};

/* A reference picture: full-pel plane, the three half-pel planes and the block
 * sums, all with a wide border, filled from a smooth function. */
struct TestRefPicture {
    static const int kBorder = 48;
    int width, height;
    intptr_t stride;
    std::vector<pixel> buf[4];
    std::vector<uint16_t> sums;
    pixel *plane[4] = {};
    uint16_t *integral = nullptr;

    template <typename F>
    TestRefPicture(zarn_encoder *h, int w, int hgt, F f) : width(w), height(hgt), stride(w + 2 * kBorder)
    {
        const size_t n = (size_t)stride * (hgt + 2 * kBorder);
        for (int k = 0; k < 4; k++) {
            buf[k].assign(n, 0);
            plane[k] = buf[k].data() + kBorder * stride + kBorder;
        }
        for (int y = -kBorder; y < hgt + kBorder; y++)
            for (int x = -kBorder; x < w + kBorder; x++)
                plane[0][y * stride + x] = (pixel)zarn_clip3(f(x, y), 0, ZARN_PIXEL_MAX);
        std::vector<int16_t> tmp(stride + 64);
        const int m = kBorder - 8;
        h->mc_kernels.halfpel_filter(plane[1] - m * stride - m, plane[2] - m * stride - m,
                                     plane[3] - m * stride - m, plane[0] - m * stride - m, stride, w + 2 * m,
                                     hgt + 2 * m, tmp.data() + 8);
        /* 8x8 sums at every position, then the 4x4 sums (height + 64) rows on. */
        sums.assign(2 * n + (size_t)stride * 64, 0);
        integral = sums.data() + kBorder * stride + kBorder;
        uint16_t *sum4 = integral + stride * (hgt + 64);
        for (int y = -kBorder; y < hgt + kBorder - 8; y++)
            for (int x = -kBorder; x < w + kBorder - 8; x++) {
                int s8 = 0, s4 = 0;
                for (int j = 0; j < 8; j++)
                    for (int i = 0; i < 8; i++) {
                        int v = plane[0][(y + j) * stride + x + i];
                        s8 += v;
                        if (i < 4 && j < 4)
                            s4 += v;
                    }
                integral[y * stride + x] = (uint16_t)s8;
                sum4[y * stride + x] = (uint16_t)s4;
            }
    }
};

/* Smooth content with texture enough for a unique best match. */
static inline int test_smooth_pattern(int x, int y)
{
    const double s = ZARN_PIXEL_MAX / 255.0;
    double v = 128 + 50 * sin(x / 7.0 + 0.3) * cos(y / 9.0) + 35 * sin((x + 2 * y) / 11.0) +
               20 * cos((3 * x - y) / 13.0);
    return (int)lround(v * s);
}

/* A cone with a little texture, its tip at (cx, cy): every direction away from
 * a match centred on the tip costs, so the simple patterns cannot stall. */
struct TestCone {
    double cx, cy;
    int operator()(int x, int y) const
    {
        const double s = ZARN_PIXEL_MAX / 255.0;
        double d = sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy));
        double v = 230 - 3.5 * d + 6 * sin(x / 3.0) * cos(y / 4.0);
        return (int)lround(v * s);
    }
};

struct MeFixture {
    zarn_encoder *h = nullptr;
    zarn_frame *fenc = nullptr;
    std::vector<int16_t> scratch;
    TestMvCost costs{1};

    MeFixture()
    {
        h = (zarn_encoder *)zarn_alloc_aligned(sizeof(zarn_encoder));
        memset((void *)h, 0, sizeof(zarn_encoder));
        fenc = (zarn_frame *)zarn_alloc_aligned(sizeof(zarn_frame));
        memset((void *)fenc, 0, sizeof(zarn_frame));
        h->fenc = fenc;
        h->sps->i_chroma_format_idc = ZARN_CHROMA_420;
        h->mb.i_chroma_shift_x = h->mb.i_chroma_shift_y = 1;
        static const uint8_t chroma_sizes[7] = {ZARN_PART_8x8, ZARN_PART_8x4, ZARN_PART_4x8, ZARN_PART_4x4,
                                                ZARN_PART_4x2, ZARN_PART_2x4, ZARN_PART_2x2};
        memcpy(h->chroma_partition_size, chroma_sizes, 7);
        uint32_t cpu = zarn_cpu_flags_detect();
        zarn_pixel_kernels_init(cpu, &h->pixel_kernels);
        zarn_mc_kernels_init(cpu, &h->mc_kernels, 0);
        h->param.analyse.i_me_range = 16;
        h->param.analyse.i_mv_range = 512;
        h->mb.i_qp = 12;
        for (int k = 0; k < 4; k++)
            h->mv_cost_fullpel[12][k] = costs.fullpel_centre[k];
        h->mv_cost[12] = costs.centre;
        int r = 64;
        scratch.assign(2 * r + 24 + 8 * (r + 1) * (r + 4) + 64, 0);
        h->scratch_buffer = scratch.data();
    }

    ~MeFixture()
    {
        zarn_free_aligned(fenc);
        zarn_free_aligned(h);
    }

    /* The search settings and working comparison slots of a method and level. */
    void set_search(int me, int subme)
    {
        h->param.analyse.i_me = me;
        h->param.analyse.i_subme = subme;
        h->mb.i_me = me;
        h->mb.i_subme = subme;
        zarn_select_cost_functions(h);
    }

    /* Legal range: the quarter-pel bounds, and the full-pel limits inside them
     * with the six-pel margin the analysis leaves. */
    void set_limits(int min_x, int min_y, int max_x, int max_y)
    {
        zarn_mb_context *mb = &h->mb;
        mb->mv_min_spel[0] = min_x;
        mb->mv_min_spel[1] = min_y;
        mb->mv_max_spel[0] = max_x;
        mb->mv_max_spel[1] = max_y;
        mb->mv_fullpel_limits[0][0] = (int16_t)((min_x >> 2) + 6);
        mb->mv_fullpel_limits[0][1] = (int16_t)((min_y >> 2) + 6);
        mb->mv_fullpel_limits[1][0] = (int16_t)((max_x >> 2) - 6);
        mb->mv_fullpel_limits[1][1] = (int16_t)((max_y >> 2) - 6);
    }

    /* A record for a block of the reference at picture position (x, y). */
    void fill_record(zarn_me *m, TestRefPicture &ref, int bs, int x, int y, pixel *src)
    {
        memset((void *)m, 0, sizeof(*m));
        m->i_block_size = bs;
        m->p_mv_cost = costs.centre;
        m->weight = zarn_weight_none;
        intptr_t off = y * ref.stride + x;
        for (int k = 0; k < 4; k++)
            m->p_ref_planes[k] = ref.plane[k] + off;
        m->p_ref_weighted = m->p_ref_planes[0];
        m->integral = ref.integral + off;
        m->i_stride[0] = m->i_stride[1] = m->i_stride[2] = (int)ref.stride;
        m->p_source[0] = src;
        fenc->i_height[0] = ref.height;
    }
};

#endif
