/*
 * The slice header: its set-up from the frame's references and parameters,
 * and the written syntax read back field by field.
 */
#include "encoder/internal.h"
#include "tests/support/h264_parse.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using bit_reader = h264::BitReader;

// Shared fixture: SetUp builds a bare encoder by hand, setup() fills h->sh from it, and write()
// turns h->sh into bits that a test reads back in syntax order. Because no reader call names a
// field, one skipped or extra read shifts every later value.
struct SliceHeader : ::testing::Test {
    zarn_encoder *h = nullptr;
    uint8_t buf[512];
    zarn_frame refs[8];

    void SetUp() override
    {
        // The encoder is allocated zeroed and never opened, so fields not set below stay zero and
        // a plain free is enough in TearDown.
        h = (zarn_encoder *)calloc(1, sizeof(zarn_encoder));
        zarn_param_default(&h->param);
        h->param.i_log_level = ZARN_LOG_NONE;
        h->param.b_deblock = 1;
        // These widths fix the reads in the tests: frame_num takes 4 bits and wraps at 16, the POC
        // lsb takes 6 bits and wraps at 64.
        h->sps->i_log2_max_frame_num = 4;
        h->sps->i_log2_max_poc_lsb = 6;
        h->sps->i_poc_type = 0;
        h->sps->b_frame_mbs_only = 1;
        h->sps->i_width_in_mbs = 40;
        h->sps->i_height_in_mbs = 30;
        // slice_qp_delta is coded against this value, so a slice at QP 30 is written as 4.
        h->pps->i_pic_init_qp = 26;
        h->pps->b_deblocking_filter_control = 1;
        h->pps->i_num_ref_idx_l0_default_active = 1;
        h->pps->i_num_ref_idx_l1_default_active = 1;
        h->mb.i_width_in_mbs = 40;
        h->mb.i_height_in_mbs = 30;
        h->mb.i_size_in_mbs = 1200;
        memset(refs, 0, sizeof(refs));
        memset(buf, 0, sizeof(buf));
    }
    void TearDown() override { free(h); }

    // Writes h->sh followed by a single 1 bit, then pads to a byte. The marker lets a test prove
    // that the header ended exactly where its last read did.
    bit_reader write(int nal_ref_idc)
    {
        zarn_bit_writer w;
        zarn_bw_init(&w, buf, sizeof(buf));
        zarn_slice_header_write(&w, &h->sh, nal_ref_idc);
        zarn_bw_write1(&w, 1);
        zarn_bw_align_zero(&w);
        zarn_bw_flush(&w);
        return bit_reader(buf, sizeof(buf));
    }
    // The type goes in first because the set-up call takes no type argument. An idr_pic_id of -1
    // stands for a non-IDR slice, for which no such field is written. Tests change other header
    // fields after this call so that the set-up cannot overwrite them.
    void setup(int type, int idr_pic_id, int frame_num, int qp)
    {
        h->sh.i_type = type;
        zarn_slice_header_setup(h, &h->sh, h->sps, h->pps, idr_pic_id, frame_num, qp);
    }
};

TEST_F(SliceHeader, IdrFields)
{
    setup(ZARN_SLICE_TYPE_I, 1, 0, 30);
    h->sh.i_poc = 0;
    bit_reader r = write(3);
    EXPECT_EQ(r.ue(), 0u);      /* first_mb_in_slice */
    EXPECT_EQ(r.ue(), 7u);      /* slice_type I, all slices */
    EXPECT_EQ(r.ue(), 0u);      /* pic_parameter_set_id */
    EXPECT_EQ(r.u(4), 0u);      /* frame_num */
    EXPECT_EQ(r.ue(), 1u);      /* idr_pic_id */
    EXPECT_EQ(r.u(6), 0u);      /* pic_order_cnt_lsb */
    EXPECT_EQ(r.u(2), 0u);      /* no_output_of_prior_pics, long_term_reference */
    EXPECT_EQ(r.se(), 30 - 26); /* slice_qp_delta */
    EXPECT_EQ(r.ue(), 0u);      /* deblocking on */
    EXPECT_EQ(r.se(), 0);
    EXPECT_EQ(r.se(), 0);
    EXPECT_EQ(r.u(1), 1u); /* the marker after the header */
}

TEST_F(SliceHeader, FrameNumAndPocWrap)
{
    // frame_num 17 and POC 70 both exceed their field widths, so only the low bits, 1 and 6, may
    // appear.
    setup(ZARN_SLICE_TYPE_P, -1, 17, 26);
    h->sh.i_poc = 70;
    h->sh.i_first_mb = 43;
    bit_reader r = write(2);
    EXPECT_EQ(r.ue(), 43u);
    EXPECT_EQ(r.ue(), 5u); /* P */
    EXPECT_EQ(r.ue(), 0u);
    EXPECT_EQ(r.u(4), 1u);         /* 17 mod 16 */
    EXPECT_EQ(r.u(6), 70u % 64u);  /* POC lsb */
    EXPECT_EQ(r.u(1), 0u);         /* num_ref_idx_active_override */
    EXPECT_EQ(r.u(1), 0u);         /* no list reordering */
    EXPECT_EQ(r.u(1), 0u);         /* adaptive_ref_pic_marking */
    EXPECT_EQ(r.se(), 0);
}

// With macroblock pairs, first_mb_in_slice counts pairs, so two macroblock rows make one pair row:
// address 83 is written as 43.
TEST_F(SliceHeader, MbaffFirstMbCountsPairs)
{
    h->param.b_interlaced = 1;
    // Clearing this flag brings field_pic_flag into the header, and b_pic_order below adds
    // delta_pic_order_cnt_bottom after the POC lsb.
    h->sps->b_frame_mbs_only = 0;
    h->pps->b_pic_order = 1;
    setup(ZARN_SLICE_TYPE_I, -1, 0, 26);
    h->sh.i_first_mb = 2 * 40 + 3; /* row 2, column 3 */
    h->sh.i_delta_poc_bottom = -1;
    bit_reader r = write(2);
    EXPECT_EQ(r.ue(), 43u); /* pair row 1 x 40 + 3 */
    EXPECT_EQ(r.ue(), 7u);
    EXPECT_EQ(r.ue(), 0u);
    EXPECT_EQ(r.u(4), 0u);
    EXPECT_EQ(r.u(1), 0u); /* field_pic_flag */
    EXPECT_EQ(r.u(6), 0u);
    EXPECT_EQ(r.se(), -1); /* delta_pic_order_cnt_bottom */
}

TEST_F(SliceHeader, ReorderingAndMarkingCommandsAreTerminated)
{
    refs[0].i_frame_num = 4;
    refs[1].i_frame_num = 5;
    h->ref_list[0][0] = &refs[0];
    h->ref_list[0][1] = &refs[1];
    h->i_ref[0] = 2;
    // The check runs before setup() stores the type, so it is set here as well.
    h->sh.i_type = ZARN_SLICE_TYPE_P;
    zarn_ref_list_reorder_check(h);
    EXPECT_TRUE(h->b_list_reorder[0]); /* a later entry has the higher frame_num */
    // frame_num 6 is the starting prediction for the reordering commands: the first entry is coded
    // against 6, and the next against the entry before it.
    setup(ZARN_SLICE_TYPE_P, -1, 6, 26);
    h->sh.i_num_ref_idx_l0_active = 2;
    h->sh.b_num_ref_idx_override = 1;
    h->sh.i_mmco_count = 1;
    h->sh.mmco[0].i_difference_of_pic_nums = 3;
    bit_reader r = write(2);
    // Skips first_mb, slice_type, the parameter set id, frame_num and the POC lsb.
    r.ue();
    r.ue();
    r.ue();
    r.u(4);
    r.u(6);
    EXPECT_EQ(r.u(1), 1u); /* override */
    EXPECT_EQ(r.ue(), 1u); /* two active */
    EXPECT_EQ(r.u(1), 1u); /* reordering */
    EXPECT_EQ(r.ue(), 0u); /* 4 below 6: subtract */
    EXPECT_EQ(r.ue(), 1u); /* |4 - 6| - 1 */
    EXPECT_EQ(r.ue(), 1u); /* 5 above 4: add */
    EXPECT_EQ(r.ue(), 0u);
    EXPECT_EQ(r.ue(), 3u); /* end of the list */
    EXPECT_EQ(r.u(1), 1u); /* adaptive marking */
    EXPECT_EQ(r.ue(), 1u);
    EXPECT_EQ(r.ue(), 2u); /* difference - 1 */
    EXPECT_EQ(r.ue(), 0u); /* end of the commands */
}

TEST_F(SliceHeader, DescendingFrameNumsNeedNoReordering)
{
    // Frame numbers 5, 4, 3 already follow the default order of a P list, so no commands are
    // needed.
    for (int i = 0; i < 3; i++) {
        refs[i].i_frame_num = 5 - i;
        h->ref_list[0][i] = &refs[i];
    }
    h->i_ref[0] = 3;
    h->sh.i_type = ZARN_SLICE_TYPE_P;
    zarn_ref_list_reorder_check(h);
    EXPECT_FALSE(h->b_list_reorder[0]);
    /* A lost reference anywhere in the buffer forces explicit lists. */
    refs[3].b_corrupt = 1;
    // The corrupt frame is put only in the reference buffer, not in ref_list, so the changed
    // answer comes from the buffer scan and not from the list order.
    h->frames.reference[0] = &refs[3];
    zarn_ref_list_reorder_check(h);
    EXPECT_TRUE(h->b_list_reorder[0]);
}

TEST_F(SliceHeader, DeblockingChoice)
{
    h->param.i_deblock_alpha_offset = 0;
    h->param.i_deblock_beta_offset = 0;
    setup(ZARN_SLICE_TYPE_I, 0, 0, 0);
    EXPECT_EQ(h->sh.i_disable_deblocking_filter_idc, 1); /* nothing to filter at QP 0 */
    // When QP varies, other macroblocks may lie above the slice's QP 0, so the filter has to stay
    // on.
    h->mb.b_qp_varies = 1;
    setup(ZARN_SLICE_TYPE_I, 0, 0, 0);
    EXPECT_EQ(h->sh.i_disable_deblocking_filter_idc, 0);
    h->mb.b_qp_varies = 0;
    // The parameters are in half units: -2 and 1 become -4 and 2 in the header struct, and are
    // halved again when written.
    h->param.i_deblock_alpha_offset = -2;
    h->param.i_deblock_beta_offset = 1;
    setup(ZARN_SLICE_TYPE_I, 0, 0, 20);
    EXPECT_EQ(h->sh.i_disable_deblocking_filter_idc, 0);
    EXPECT_EQ(h->sh.i_alpha_c0_offset, -4);
    EXPECT_EQ(h->sh.i_beta_offset, 2);
    bit_reader r = write(3);
    r.ue();
    r.ue();
    r.ue();
    r.u(4);
    r.ue();
    r.u(6);
    r.u(2);
    r.se();
    EXPECT_EQ(r.ue(), 0u);
    EXPECT_EQ(r.se(), -2);
    EXPECT_EQ(r.se(), 1);
    // Turning deblocking off takes precedence even at QP 40 with non-zero offsets.
    h->param.b_deblock = 0;
    setup(ZARN_SLICE_TYPE_I, 0, 0, 40);
    EXPECT_EQ(h->sh.i_disable_deblocking_filter_idc, 1);
}

TEST_F(SliceHeader, QpAboveTheCodedRangeIsWrittenAtItsTop)
{
    // The delta must come from the clamped QP, not from the requested one, or the two fields would
    // disagree.
    setup(ZARN_SLICE_TYPE_I, 0, 0, ZARN_QP_MAX);
    EXPECT_EQ(h->sh.i_qp, ZARN_QP_MAX_SPEC);
    EXPECT_EQ(h->sh.i_qp_delta, ZARN_QP_MAX_SPEC - 26);
}

TEST(UeLarge, EveryLengthUpToThirtyTwoBits)
{
    uint8_t buf[64];
    // A value v is coded as v + 1, so the list straddles length steps: 254 gives 255 in 8 bits,
    // 255 gives 256 in 9. The largest gives 2^32, which needs 33 bits after 32 zeros.
    const unsigned values[] = {0, 1, 2, 254, 255, 256, 65534, 65535, 1u << 31, 0xfffffffeu, 0xffffffffu};
    for (unsigned v : values) {
        memset(buf, 0, sizeof(buf));
        zarn_bit_writer w;
        zarn_bw_init(&w, buf, sizeof(buf));
        zarn_bits_write_ue_large(&w, v);
        zarn_bw_write1(&w, 1);
        zarn_bw_align_zero(&w);
        zarn_bw_flush(&w);
        bit_reader r(buf, sizeof(buf));
        int zeros = 0;
        while (!r.u(1))
            zeros++;
        // Decoded by hand in 64 bits because v + 1 can reach 2^32. For v = 2 the code is 011: one
        // zero, then x goes from 1 to 3, and 3 - 1 is 2.
        uint64_t x = 1;
        for (int i = 0; i < zeros; i++)
            x = (x << 1) | r.u(1);
        EXPECT_EQ(x - 1, (uint64_t)v);
        EXPECT_EQ(r.u(1), 1u);
    }
}

} // namespace
