/*
 * Pins the plane layout, record handling and rate arithmetic of the common picture code against
 * literal tables. A successful allocation is written over its whole expected size and then freed,
 * and a refused one must return -1 and keep the caller's colour space. The fraction helpers change
 * their arguments in place, so each loop works on copies and keeps the table row for the
 * comparison.
 */
#include "common/base.h"

#include <gtest/gtest.h>

namespace {

// Strides and total are in bytes: 1920-wide I420 has a luma stride of 1920, which the 16-bit flag
// doubles to 3840. Stride entries past the plane count are zero and are not compared.
struct PlaneCase {
    int csp;
    int width, height;
    int planes;
    int strides[3];
    int64_t total;
};

TEST(Picture, AllocPlanesSizesEveryPlaneFromTheTable)
{
    const PlaneCase cases[] = {
        {ZARN_CSP_I420, 1920, 1080, 3, {1920, 960, 960}, 3110400},
        {ZARN_CSP_I420 | ZARN_CSP_FLAG_16BIT, 1920, 1080, 3, {3840, 1920, 1920}, 6220800},
        {ZARN_CSP_BGR, 640, 480, 1, {1920}, 1920 * 480},
        {ZARN_CSP_BGRA | ZARN_CSP_FLAG_VFLIP, 640, 480, 1, {2560}, 2560 * 480},
        {ZARN_CSP_I420, 1921, 1081, 3, {1921, 960, 960}, 1921 * 1081 + 2 * 960 * 540},
        {ZARN_CSP_NV12, 64, 32, 2, {64, 64}, 64 * 32 + 64 * 16},
        {ZARN_CSP_I422, 64, 32, 3, {64, 32, 32}, 64 * 32 * 2},
        {ZARN_CSP_YV24, 16, 16, 3, {16, 16, 16}, 16 * 16 * 3},
    };
    for (const PlaneCase &c : cases) {
        SCOPED_TRACE(c.csp);
        zarn_picture pic;
        ASSERT_EQ(zarn_picture_alloc_planes(&pic, c.csp, c.width, c.height), 0);
        EXPECT_EQ(pic.image.i_csp, c.csp);
        ASSERT_EQ(pic.image.i_plane, c.planes);
        EXPECT_EQ((uintptr_t)pic.image.plane[0] % 32, 0u);
        int64_t end = 0;
        for (int i = 0; i < c.planes; i++) {
            EXPECT_EQ(pic.image.i_stride[i], c.strides[i]) << "plane " << i;
            /* Planes are packed back to back in one block. */
            EXPECT_EQ(pic.image.plane[i] - pic.image.plane[0], end) << "plane " << i;
            // The mask drops flag bits before the lookup. The factor has 8 fractional bits, so 128
            // means half: 1081 * 128 >> 8 gives 540, the rounded-down chroma height of the
            // odd-sized case.
            const int fy = zarn_colorspace_table[c.csp & ZARN_CSP_MASK].i_height_fix8[i];
            end += ((int64_t)c.height * fy >> 8) * c.strides[i];
        }
        EXPECT_EQ(end, c.total);
        memset(pic.image.plane[0], 0x5a, (size_t)c.total); /* the whole block is ours */
        EXPECT_EQ(zarn_picture_free_planes(&pic), 0);
        EXPECT_EQ(pic.image.plane[0], nullptr);
        EXPECT_EQ(pic.image.i_plane, 0);
    }
}

TEST(Picture, AllocPlanesRefusesUnknownSpacesAndLeavesTheRecord)
{
    // The last row has two negative sizes whose product, 256, is positive, so a test of the
    // product alone would accept it.
    const int bad[][3] = {
        {ZARN_CSP_NONE, 16, 16}, {ZARN_CSP_V210, 16, 16}, {ZARN_CSP_MAX, 16, 16},
        {0xff, 16, 16}, {ZARN_CSP_I420, -16, 16}, {ZARN_CSP_I420, -16, -16},
    };
    for (const auto &b : bad) {
        zarn_picture pic;
        // The byte fill gives i_csp the value 0x77777777, which must survive the refusal.
        memset(&pic, 0x77, sizeof(pic));
        EXPECT_EQ(zarn_picture_alloc_planes(&pic, b[0], b[1], b[2]), -1) << b[0];
        EXPECT_EQ(pic.image.i_csp, 0x77777777);
    }
}

TEST(Picture, ClearZeroesEveryField)
{
    zarn_picture pic;
    memset(&pic, 0xff, sizeof(pic));
    zarn_picture_clear(&pic);
    const zarn_picture zero = {};
    EXPECT_EQ(memcmp(&pic, &zero, sizeof(pic)), 0);
    // As the record is all zero by now, these checks also require both AUTO constants to be 0.
    EXPECT_EQ(pic.i_type, ZARN_FRAMETYPE_AUTO);
    EXPECT_EQ(pic.i_pic_struct, ZARN_PICSTRUCT_AUTO);
}

TEST(Fraction, NtscSnapping)
{
    // 2997/100 is 29.97 and snaps to 30000/1001, about 29.97003; exact rates such as 30/1 stay, as
    // do pairs with a zero term.
    const uint32_t cases[][4] = {
        /* in num, den, out num, den */
        {30000, 1000, 30000, 1000}, {25, 1, 25, 1}, {24, 1, 24, 1}, {30, 1, 30, 1},
        {2997, 100, 30000, 1001}, {23976, 1000, 24000, 1001}, {5994, 100, 60000, 1001},
        {0, 1, 0, 1}, {30, 0, 30, 0}, {30000, 1001, 30000, 1001},
        /* A rate whose snapped numerator would overflow stays as it is. */
        {4000000000u, 1, 4000000000u, 1},
    };
    for (const auto &c : cases) {
        uint32_t num = c[0], den = c[1];
        zarn_fps_snap_ntsc(&num, &den);
        EXPECT_EQ(num, c[2]) << c[0] << "/" << c[1];
        EXPECT_EQ(den, c[3]) << c[0] << "/" << c[1];
    }
}

TEST(Fraction, GcdReduce)
{
    // A zero in either term leaves the pair alone, so 0/5 does not become 0/1.
    const uint32_t cases[][4] = {
        {48000, 1001, 48000, 1001}, {50, 2, 25, 1}, {0, 5, 0, 5}, {5, 0, 5, 0},
        {1001, 30030, 1, 30}, {4294967295u, 4294967295u, 1, 1},
    };
    for (const auto &c : cases) {
        uint32_t num = c[0], den = c[1];
        zarn_gcd_reduce(&num, &den);
        EXPECT_EQ(num, c[2]) << c[0] << "/" << c[1];
        EXPECT_EQ(den, c[3]) << c[0] << "/" << c[1];
    }
    // Both terms exceed 32 bits; dividing by their common divisor 3 << 40 leaves 1/2.
    uint64_t num = 3ull << 40, den = 6ull << 40;
    zarn_gcd_reduce64(&num, &den);
    EXPECT_EQ(num, 1u);
    EXPECT_EQ(den, 2u);
    num = 0;
    den = 1ull << 50;
    zarn_gcd_reduce64(&num, &den);
    EXPECT_EQ(den, 1ull << 50);
}

} // namespace
