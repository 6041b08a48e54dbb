/*
 * Whole-region metrics of the quality report: plane SSD, interleaved chroma SSD
 * and plane SSIM, against plain sums and a direct per-window SSIM.
 */
#include "common/pixel.h"

#include <gtest/gtest.h>

#include <math.h>

#include <random>
#include <vector>

namespace {

struct plane {
    std::vector<pixel> storage;
    pixel *p;
    intptr_t stride;
    /* a plane with 32 samples of padding on every side, its origin moved by
     * `offset` samples from a 64-byte boundary */
    plane(int w, int h, intptr_t stride_, int offset) : stride(stride_)
    {
        storage.resize((size_t)(h + 64) * stride + 256);
        uintptr_t base = (uintptr_t)(storage.data() + 32 * stride + 64);
        base = (base + 63) & ~(uintptr_t)63;
        p = (pixel *)base + offset;
    }
    void fill(std::mt19937 &rng, int lo = 0, int hi = ZARN_PIXEL_MAX)
    {
        std::uniform_int_distribution<int> d(lo, hi);
        for (auto &v : storage)
            v = (pixel)d(rng);
    }
    pixel at(int x, int y) const { return p[y * stride + x]; }
};

uint64_t plain_ssd(const plane &a, const plane &b, int w, int h, int step = 1, int first = 0)
{
    uint64_t s = 0;
    for (int y = 0; y < h; y++)
        for (int x = first; x < w * step; x += step) {
            int64_t d = (int64_t)a.at(x, y) - b.at(x, y);
            s += (uint64_t)(d * d);
        }
    return s;
}

class PixelMetrics : public ::testing::Test {
protected:
    void SetUp() override { zarn_pixel_kernels_init(0, &t); }
    zarn_pixel_kernels t;
    std::mt19937 rng{12345};
};

} // namespace

TEST_F(PixelMetrics, PlaneSsdEqualsThePlainSum)
{
    /* sizes that exercise the 16-row bands, the 8-row band, the 8-wide blocks and
     * the sample-by-sample remainders */
    const int sizes[][2] = {{17, 9}, {16, 16}, {33, 17}, {64, 40}, {7, 7}, {8, 8}, {40, 23}, {1, 30}, {0, 0}, {0, 9}};
    for (auto &sz : sizes) {
        const int w = sz[0], h = sz[1];
        for (int offset : {0, 3}) { /* aligned (16x16 path) and not */
            plane a(w, h, 96, offset), b(w, h, offset ? 81 : 112, 0);
            a.fill(rng);
            b.fill(rng);
            EXPECT_EQ(zarn_pixel_ssd_plane(&t, a.p, a.stride, b.p, b.stride, w, h), plain_ssd(a, b, w, h))
                << w << "x" << h << " offset " << offset;
        }
    }
}

TEST_F(PixelMetrics, PlaneSsdReadsNothingOutsideTheRegion)
{
    plane a(17, 9, 64, 0), b(17, 9, 64, 0);
    a.fill(rng);
    b.fill(rng);
    uint64_t want = plain_ssd(a, b, 17, 9);
    /* extreme values just right of and below the region */
    for (int y = 0; y < 10; y++) {
        a.p[y * a.stride + 17] = ZARN_PIXEL_MAX;
        b.p[y * b.stride + 17] = 0;
    }
    for (int x = 0; x < 24; x++) {
        a.p[9 * a.stride + x] = ZARN_PIXEL_MAX;
        b.p[9 * b.stride + x] = 0;
    }
    EXPECT_EQ(zarn_pixel_ssd_plane(&t, a.p, a.stride, b.p, b.stride, 17, 9), want);
}

TEST_F(PixelMetrics, InterleavedSsdAddsBothPlanes)
{
    for (int w : {12, 8, 3, 0, 37}) {
        plane a(2 * w, 6, 128, 0), b(2 * w, 6, 128, 0);
        a.fill(rng);
        b.fill(rng);
        uint64_t u = 1000, v = 7; /* totals are added to */
        zarn_pixel_ssd_interleaved(&t, a.p, a.stride, b.p, b.stride, w, 6, &u, &v);
        EXPECT_EQ(u, 1000 + plain_ssd(a, b, w, 6, 2, 0)) << "width " << w;
        EXPECT_EQ(v, 7 + plain_ssd(a, b, w, 6, 2, 1)) << "width " << w;
    }
}

/* One call over a strip whose per-plane total passes 2^32 (at 10 bits a few
 * thousand samples at the largest difference suffice) keeps every bit. */
TEST_F(PixelMetrics, InterleavedSsdKeepsSixtyFourBits)
{
    const int w = 4104, h = 17; /* 69768 samples per plane: beyond 2^32 at every depth */
    std::vector<pixel> a((size_t)2 * w * h, ZARN_PIXEL_MAX), b((size_t)2 * w * h, 0);
    uint64_t u = 0, v = 0;
    zarn_pixel_ssd_interleaved(&t, a.data(), 2 * w, b.data(), 2 * w, w, h, &u, &v);
    const uint64_t want = (uint64_t)w * h * ZARN_PIXEL_MAX * ZARN_PIXEL_MAX;
    EXPECT_GT(want, 0xffffffffull);
    EXPECT_EQ(u, want);
    EXPECT_EQ(v, want);
    u = v = 0;
    t.ssd_interleaved_core(a.data(), 2 * w, b.data(), 2 * w, w, h, &u, &v);
    EXPECT_EQ(u, want);
    EXPECT_EQ(v, want);
}

namespace {

/* SSIM of the 8x8 window at (x, y), directly from its samples. */
double window_ssim(const plane &a, const plane &b, int x0, int y0)
{
    double s1 = 0, s2 = 0, ss = 0, s12 = 0;
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            double va = a.at(x0 + x, y0 + y), vb = b.at(x0 + x, y0 + y);
            s1 += va;
            s2 += vb;
            ss += va * va + vb * vb;
            s12 += va * vb;
        }
    double max = ZARN_PIXEL_MAX;
    double c1 = pow(0.01 * max, 2) * 64, c2 = pow(0.03 * max, 2) * 64 * 63;
    if (ZARN_BIT_DEPTH < 10) {
        c1 = floor(c1 + 0.5);
        c2 = floor(c2 + 0.5);
    }
    double vars = ss * 64 - s1 * s1 - s2 * s2, covar = s12 * 64 - s1 * s2;
    return (2 * s1 * s2 + c1) * (2 * covar + c2) / ((s1 * s1 + s2 * s2 + c1) * (vars + c2));
}

struct ssim_scratch {
    std::vector<int> storage;
    void *p;
    explicit ssim_scratch(int width) : storage(8 * ((width >> 2) + 3) + 16)
    {
        p = (void *)(((uintptr_t)storage.data() + 15) & ~(uintptr_t)15);
    }
};

} // namespace

TEST_F(PixelMetrics, SsimOfIdenticalPlanesIsExactlyTheCount)
{
    const int sizes[][2] = {{8, 8}, {64, 48}, {30, 22}, {20, 12}};
    for (auto &sz : sizes) {
        plane a(sz[0], sz[1], 96, 2);
        a.fill(rng);
        ssim_scratch scratch(sz[0]);
        int count = -1;
        float ssim = zarn_pixel_ssim_plane(&t, a.p, a.stride, a.p, a.stride, sz[0], sz[1], scratch.p, &count);
        EXPECT_EQ(count, ((sz[0] >> 2) - 1) * ((sz[1] >> 2) - 1));
        EXPECT_EQ(ssim, (float)count) << sz[0] << "x" << sz[1];
    }
}

TEST_F(PixelMetrics, SsimSumsEveryWindowOnTheFourSampleGrid)
{
    for (int w : {36, 40, 13}) { /* odd and even numbers of 4-sample columns */
        const int h = 28;
        plane a(w, h, 96, 0), b(w, h, 96, 0);
        a.fill(rng);
        for (size_t i = 0; i < a.storage.size(); i++) /* a noisy copy */
            b.storage[i] = (pixel)zarn_clip3(a.storage[i] + (int)(rng() % 41) - 20, 0, ZARN_PIXEL_MAX);
        ssim_scratch scratch(w);
        int count = 0;
        float ssim = zarn_pixel_ssim_plane(&t, a.p, a.stride, b.p, b.stride, w, h, scratch.p, &count);
        double want = 0;
        int windows = 0;
        for (int y = 0; y + 8 <= (h & ~3); y += 4)
            for (int x = 0; x + 8 <= (w & ~3); x += 4, windows++)
                want += window_ssim(a, b, x, y);
        EXPECT_EQ(count, windows);
        EXPECT_NEAR(ssim, want, 1e-4 * windows) << "width " << w;
        EXPECT_LT(ssim, (float)count);
    }
}

TEST_F(PixelMetrics, EmptyOrTinyRegionsGiveNoWindows)
{
    plane a(16, 16, 64, 0);
    a.fill(rng);
    ssim_scratch scratch(16);
    const int sizes[][2] = {{0, 0}, {16, 0}, {0, 16}, {7, 16}, {16, 7}, {4, 4}};
    for (auto &sz : sizes) {
        int count = -1;
        EXPECT_EQ(zarn_pixel_ssim_plane(&t, a.p, a.stride, a.p, a.stride, sz[0], sz[1], scratch.p, &count), 0.0f);
        EXPECT_EQ(count, 0) << sz[0] << "x" << sz[1];
    }
}
