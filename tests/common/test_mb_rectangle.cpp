/*
 * Rectangle fills of the macroblock cache.
 */
#include "common/rectangle.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Size {
    int w, h;
};

// The block shapes tried against the three fill tables.
const Size kSizes[] = {{1, 1}, {2, 1}, {1, 2}, {2, 2}, {4, 2}, {2, 4}, {4, 4}};

/* Every entry inside the rectangle holds the value, every other one is
 * untouched. */
template <typename Entry, typename Fill>
void check_fill(int w, int h, const Entry &value, Fill fill)
{
    // Tries each position that keeps the rectangle inside rows 1 to 4 and columns 4 to 7 of the
    // 8-wide cache. A 2x4 fill has one possible top and three left edges.
    for (int top = 1; top + h <= 5; top++)
        for (int left = 4; left + w <= 8; left++) {
            Entry cache[40];
            Entry marker;
            // This byte pattern differs from the values filled in below, so a missed entry and a
            // stray write both show.
            memset(&marker, 0x5a, sizeof(marker));
            for (Entry &e : cache)
                e = marker;
            fill(&cache[8 * top + left]);
            for (int i = 0; i < 40; i++) {
                int r = i / 8, c = i % 8;
                bool inside = r >= top && r < top + h && c >= left && c < left + w;
                // Comparing bytes lets one template serve plain integers and small structs without
                // an equality operator.
                EXPECT_EQ(memcmp(&cache[i], inside ? &value : &marker, sizeof(Entry)), 0)
                    << w << "x" << h << " at " << left << "," << top << " entry " << i;
            }
        }
}

// Wrapping the pair in a struct makes it assignable, which a bare array is not.
struct Mvd {
    uint8_t v[2];
};
struct Mv {
    int16_t v[2];
};

}  // namespace

TEST(MbRectangle, IndexArithmetic)
{
    // The four results fit w + 2h - 3. By that rule the tested sizes take indices 0, 1, 2, 3, 5, 7
    // and 9, which are the ones absent from the null check further down.
    EXPECT_EQ(zarn_fill_rect_index(2, 4), 7);
    EXPECT_EQ(zarn_fill_rect_index(4, 2), 5);
    EXPECT_EQ(zarn_fill_rect_index(4, 4), 9);
    EXPECT_EQ(zarn_fill_rect_index(1, 1), 0);
}

TEST(MbRectangle, TablesFillExactlyTheRectangle)
{
    for (const Size &s : kSizes) {
        int i = zarn_fill_rect_index(s.w, s.h);
        int8_t ref = -2;
        // A missing reference routine is accepted only for shapes one block wide.
        if (zarn_mb_fill_ref_table[i])
            check_fill(s.w, s.h, ref, [&](int8_t *p) { zarn_mb_fill_ref(p, s.w, s.h, ref); });
        else
            EXPECT_TRUE(s.w == 1) << "reference fill missing for " << s.w << "x" << s.h;
        Mvd mvd = {{17, 66}};
        check_fill(s.w, s.h, mvd, [&](Mvd *p) {
            zarn_mb_fill_mvd((uint8_t (*)[2])p, s.w, s.h, zarn_rect_pack_mvd(17, 66));
        });
        // A negative first component shows that packing keeps its sign bits out of the second one.
        Mv mv = {{-300, 129}};
        check_fill(s.w, s.h, mv, [&](Mv *p) {
            zarn_mb_fill_mv((int16_t (*)[2])p, s.w, s.h, zarn_rect_pack_mv(-300, 129));
        });
    }
    /* Sizes that never occur have no routine. */
    for (int i : {4, 6, 8, 10, 11, 12, 13, 14, 15}) {
        EXPECT_EQ(zarn_mb_fill_ref_table[i], nullptr);
        EXPECT_EQ(zarn_mb_fill_mv_table[i], nullptr);
        EXPECT_EQ(zarn_mb_fill_mvd_table[i], nullptr);
    }
}

TEST(MbRectangle, WholeMacroblockReferenceFill)
{
    int8_t cache[40];
    memset(cache, -2, sizeof(cache));
    // Entry 12 is row 1, column 4, so the fill must cover rows 1 to 4 and columns 4 to 7.
    zarn_fill_ref_4x4(&cache[12], 3);
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(cache[i], (i / 8 >= 1 && i / 8 <= 4 && i % 8 >= 4) ? 3 : -2) << i;
}
