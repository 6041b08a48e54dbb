/*
 * The frame/field decision of MBAFF pairs: vertical activity of the source pair
 * as a frame and as two fields, biased by the neighbours' choices.
 */
#include "common/context.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

struct free_deleter {
    void operator()(void *p) const { free(p); }
};

/* A 4x4-macroblock picture (64 x 64 luma) with a padded plane. */
class FieldDecision : public ::testing::Test {
protected:
    enum { MBS = 4, STRIDE = 96, ROWS = 64 + 32 };

    void SetUp() override
    {
        h.reset((zarn_encoder *)calloc(1, sizeof(zarn_encoder)));
        frame.reset((zarn_frame *)calloc(1, sizeof(zarn_frame)));
        ASSERT_TRUE(h && frame);
        plane.assign((size_t)STRIDE * ROWS, 0);
        field.assign(MBS * MBS, 0);
        frame->plane[0] = plane.data() + 16;
        frame->i_stride[0] = STRIDE;
        h->fenc = frame.get();
        h->param.i_height = 64;
        h->mb.i_mb_array_stride = MBS;
        h->mb.field = field.data();
        zarn_pixel_kernels_init(0, &h->pixel_kernels);
    }

    /* Sets row y (absolute luma row) of the whole picture to v. */
    void row(int y, int v)
    {
        for (int x = 0; x < 64; x++)
            frame->plane[0][y * STRIDE + x] = (pixel)v;
    }
    int decide(int mb_x, int mb_y) { return zarn_mbaff_field_decision(h.get(), mb_x, mb_y); }

    std::unique_ptr<zarn_encoder, free_deleter> h;
    std::unique_ptr<zarn_frame, free_deleter> frame;
    std::vector<pixel> plane;
    std::vector<uint8_t> field;
};

} // namespace

TEST_F(FieldDecision, CombedContentIsCodedAsFields)
{
    for (int y = 0; y < 64; y++)
        row(y, y & 1 ? ZARN_PIXEL_MAX : 0);
    EXPECT_EQ(decide(0, 0), 1);
    EXPECT_EQ(decide(2, 2), 1); /* 512 + 512 of frame neighbours do not outweigh it */
}

TEST_F(FieldDecision, ProgressiveGradientIsCodedAsAFrame)
{
    for (int y = 0; y < 64; y++)
        row(y, 4 * y); /* every field line steps twice as far as a frame line */
    EXPECT_EQ(decide(0, 0), 0);
    field.assign(field.size(), 1);
    EXPECT_EQ(decide(0, 0), 0) << "the top-left pair depends on the source alone";
}

TEST_F(FieldDecision, StillAreasFollowTheNeighbours)
{
    /* all rows equal: frame and field sums are 0 */
    EXPECT_EQ(decide(0, 0), 0) << "no neighbours: ties give frame coding";
    field[0] = 1;
    EXPECT_EQ(decide(1, 0), 1) << "left neighbour coded as fields";
    field[0] = 0;
    EXPECT_EQ(decide(1, 0), 0) << "left neighbour coded as a frame";
    /* pair at (1, 2): left neighbour index 2 * 4 + 0, upper neighbour 1 * 4 + 1 */
    field[8] = 1;
    field[5] = 1;
    EXPECT_EQ(decide(1, 2), 1);
    field[5] = 0;
    EXPECT_EQ(decide(1, 2), 0) << "one field and one frame neighbour cancel: a tie";
}

TEST_F(FieldDecision, RowsBelowThePictureAreNotCompared)
{
    /* a 48-row picture: the last pair has 16 rows inside; combing below them */
    h->param.i_height = 48;
    for (int y = 48; y < 64; y++)
        row(y, y & 1 ? ZARN_PIXEL_MAX : 0);
    EXPECT_EQ(decide(0, 2), 0);
    /* inside those 16 rows, combing of the first 15 row differences decides */
    for (int y = 32; y < 48; y++)
        row(y, y & 1 ? ZARN_PIXEL_MAX : 0);
    EXPECT_EQ(decide(0, 2), 1);
}
