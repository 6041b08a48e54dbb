/*
 * The reference lists around frames a failed job or an invalidation left
 * unusable: they stay out while a usable frame fills the list, and a list the
 * slice type needs is never left empty (a job on another thread can fail
 * after the frame chose its type).
 */
#include "encoder/internal.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

/* The frame coded is input frame 4; the references are frames 1 and 2 before
 * it and frame 6 after it, as a B frame between two P frames sees them. */
const int ref_frames[] = {1, 2, 6};

struct ListCase {
    const char *name;
    int slice_type;
    unsigned unusable; /* bit i: ref_frames[i] */
    std::vector<int> list0, list1; /* input frames, nearest first */
};

const ListCase list_cases[] = {
    {"BAllUsable", ZARN_SLICE_TYPE_B, 0, {2, 1}, {6}},
    {"BOneBeforeLost", ZARN_SLICE_TYPE_B, 2, {1}, {6}},
    {"BAllBeforeLost", ZARN_SLICE_TYPE_B, 3, {2, 1}, {6}},
    {"BAfterLost", ZARN_SLICE_TYPE_B, 4, {2, 1}, {6}},
    {"PNearestLost", ZARN_SLICE_TYPE_P, 2, {1}, {6}},
    {"PAllLost", ZARN_SLICE_TYPE_P, 7, {2, 1}, {}},
};

class RefListsUnusable : public ::testing::TestWithParam<ListCase> {};

TEST_P(RefListsUnusable, NeededListsNeverEmptyAndUsableFramesPreferred)
{
    const ListCase &c = GetParam();
    zarn_encoder *h = (zarn_encoder *)calloc(1, sizeof(zarn_encoder));
    ASSERT_TRUE(h);
    zarn_param_default(&h->param);
    h->param.i_log_level = ZARN_LOG_NONE;
    h->param.analyse.i_weightp = ZARN_WEIGHTP_NONE;
    h->param.i_frameref = 16;
    h->frames.i_max_refs_l0 = 16;
    h->frames.i_max_refs_l1 = 16;
    zarn_frame fenc = {}, refs[3] = {};
    fenc.i_frame = 4;
    fenc.i_poc = 8;
    h->fenc = &fenc;
    for (int i = 0; i < 3; i++) {
        refs[i].i_frame = ref_frames[i];
        refs[i].i_poc = 2 * ref_frames[i];
        refs[i].i_frame_num = i;
        refs[i].b_corrupt = (c.unusable >> i) & 1;
        h->frames.reference[i] = &refs[i];
    }
    h->sh.i_type = c.slice_type;

    zarn_reference_build_lists(h, fenc.i_poc);

    const std::vector<int> *expected[2] = {&c.list0, &c.list1};
    for (int list = 0; list < 2; list++) {
        std::vector<int> got;
        for (int i = 0; i < h->i_ref[list]; i++)
            got.push_back(h->ref_list[list][i]->i_frame);
        EXPECT_EQ(got, *expected[list]) << "list " << list;
        EXPECT_EQ(h->ref_list[list][h->i_ref[list]], nullptr) << "list " << list << " unterminated";
    }
    free(h);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefListsUnusable, ::testing::ValuesIn(list_cases),
                         [](const ::testing::TestParamInfo<ListCase> &info) { return info.param.name; });

} // namespace
