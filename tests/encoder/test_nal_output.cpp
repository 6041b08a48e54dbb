/*
 * NAL records and framing: start codes and lengths, emulation prevention, the
 * frame's units back to back, and growth of the raw and framed buffers with
 * every pointer into them moved along.
 */
#include "encoder/internal.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Builds NAL units byte by byte through the encoder's own writer and compares the framed output
// with literal byte strings. Each test gets a fresh zeroed context from SetUp; put_nal appends one
// closed unit to the raw buffer, zarn_nals_frame_output turns the records from a given index on
// into framed bytes, and framed copies those out for comparison. The buffers start small on
// purpose, so ordinary tests also exercise growth.
struct NalOutput : ::testing::Test {
    zarn_encoder *h = nullptr;

    void SetUp() override
    {
        h = (zarn_encoder *)calloc(1, sizeof(zarn_encoder));
        h->param.b_annexb = 1;
        h->param.i_log_level = ZARN_LOG_NONE;
        h->thread[0] = h;
        zarn_bitstream_kernels_init(0, &h->bitstream_kernels);
        h->out.i_buffer_size = 4096;
        h->out.p_buffer = (uint8_t *)zarn_alloc_aligned(h->out.i_buffer_size);
        // Room for two records only, so a test with more units has to grow the array.
        h->out.i_nal_capacity = 2;
        h->out.nal = (zarn_nal *)zarn_alloc_aligned(2 * sizeof(zarn_nal));
        h->framed_nal_buffer_size = 64;
        h->framed_nal_buffer = (uint8_t *)zarn_alloc_aligned(h->framed_nal_buffer_size);
        // The writer takes its bounds from the raw buffer, so this must follow that allocation.
        zarn_bw_init(&h->out.writer, h->out.p_buffer, h->out.i_buffer_size);
    }
    void TearDown() override
    {
        // Freed through the context's current pointers, because growth may have replaced the
        // buffers SetUp allocated; the context itself goes last.
        zarn_free_aligned(h->out.p_buffer);
        zarn_free_aligned(h->out.nal);
        zarn_free_aligned(h->framed_nal_buffer);
        free(h);
    }
    void put_nal(int type, int ref_idc, const std::vector<uint8_t> &bytes)
    {
        zarn_bw_realign(&h->out.writer);
        zarn_nal_open(h, type, ref_idc);
        for (uint8_t b : bytes)
            zarn_bw_write(&h->out.writer, 8, b);
        zarn_bw_flush(&h->out.writer);
        // A failed assertion here leaves only this helper, and the calling test carries on.
        ASSERT_EQ(zarn_nal_close(h), 0);
    }
    std::vector<uint8_t> framed(int size)
    {
        // The pointer is read at call time, so the copy follows a buffer that framing has moved.
        return std::vector<uint8_t>(h->framed_nal_buffer, h->framed_nal_buffer + size);
    }
};

TEST_F(NalOutput, AnnexBStartCodes)
{
    put_nal(ZARN_NAL_SPS, 3, {0x42});
    put_nal(ZARN_NAL_PPS, 3, {0x43});
    put_nal(ZARN_NAL_SEI, 0, {0x05, 0x80});
    put_nal(ZARN_NAL_SLICE, 2, {0x88, 0x80});
    ASSERT_EQ(h->out.i_nal, 4);
    EXPECT_GE(h->out.i_nal_capacity, 4); /* the record array grew twice */
    const int size = zarn_nals_frame_output(h, 0);
    const std::vector<uint8_t> expected = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0x43,
                                           0, 0, 1, 0x06, 0x05, 0x80, 0, 0, 1, 0x41, 0x88, 0x80};
    ASSERT_EQ(size, (int)expected.size());
    EXPECT_EQ(framed(size), expected);
    int sum = 0;
    for (int i = 0; i < h->out.i_nal; i++)
        sum += h->out.nal[i].i_payload;
    EXPECT_EQ(sum, size);
    // Framing redirects the payload pointers: two units of 4 + 1 + 1 bytes precede the third,
    // hence offset 12.
    EXPECT_EQ(h->out.nal[2].p_payload, h->framed_nal_buffer + 12);
}

TEST_F(NalOutput, FirstUnitOfAFrameHasTheLongStartCode)
{
    put_nal(ZARN_NAL_SLICE_IDR, 3, {0x88});
    put_nal(ZARN_NAL_SLICE_IDR, 3, {0x99});
    const int size = zarn_nals_frame_output(h, 0);
    EXPECT_EQ(framed(size), (std::vector<uint8_t>{0, 0, 0, 1, 0x65, 0x88, 0, 0, 1, 0x65, 0x99}));
}

TEST_F(NalOutput, LengthPrefixes)
{
    h->param.b_annexb = 0;
    put_nal(ZARN_NAL_SLICE, 2, {1, 2, 3});
    put_nal(ZARN_NAL_SEI, 0, {4});
    const int size = zarn_nals_frame_output(h, 0);
    // The length counts the header byte but not its own four bytes: three payload bytes give 4.
    EXPECT_EQ(framed(size), (std::vector<uint8_t>{0, 0, 0, 4, 0x41, 1, 2, 3, 0, 0, 0, 2, 0x06, 4}));
}

TEST_F(NalOutput, EmulationPrevention)
{
    // A 3 goes in when two zeros precede a byte of 0 to 3. The run of five zeros is split twice,
    // leaving one zero before the literal 3, which therefore needs no escape; nor does the final
    // 4.
    put_nal(ZARN_NAL_SLICE, 2, {0, 0, 1, 0, 0, 0, 0, 0, 3, 0, 0, 4});
    const int size = zarn_nals_frame_output(h, 0);
    EXPECT_EQ(framed(size), (std::vector<uint8_t>{0, 0, 0, 1, 0x41, 0, 0, 3, 1, 0, 0, 3, 0, 0, 3, 0, 3, 0, 0, 4}));
}

TEST_F(NalOutput, LaterRecordsAppendToTheFramedBytes)
{
    put_nal(ZARN_NAL_SLICE, 2, {0x11});
    const int first = zarn_nals_frame_output(h, 0);
    put_nal(ZARN_NAL_FILLER, 0, {0xff, 0x80});
    // Starting at record 1 returns just the new unit's size, 3 + 1 + 2, and leaves the first
    // unit's bytes in place.
    const int second = zarn_nals_frame_output(h, 1);
    EXPECT_EQ(second, 6);
    EXPECT_EQ(framed(first + second), (std::vector<uint8_t>{0, 0, 0, 1, 0x41, 0x11, 0, 0, 1, 0x0c, 0xff, 0x80}));
}

TEST_F(NalOutput, RawBufferGrowthMovesEveryPointer)
{
    put_nal(ZARN_NAL_SPS, 3, {0x42, 0x43});
    zarn_bw_realign(&h->out.writer);
    zarn_nal_open(h, ZARN_NAL_SLICE, 2);
    zarn_bw_write(&h->out.writer, 8, 0x55);
    // Leaves half a byte pending, so growth happens mid-byte; the later 0xb must complete it to
    // 0xab.
    zarn_bw_write(&h->out.writer, 4, 0xa);
    uint8_t *old = h->out.p_buffer;
    /* More than is free: the buffer must grow and keep what was written. */
    ASSERT_EQ(zarn_bitstream_reserve(h, 10000), 0);
    EXPECT_NE(h->out.p_buffer, old);
    EXPECT_GE(h->out.writer.p_end - h->out.writer.p, 10000);
    EXPECT_EQ(h->out.nal[0].p_payload, h->out.p_buffer);
    // The still open unit starts after the first one's two raw bytes, as the header is added only
    // in framing.
    EXPECT_EQ(h->out.nal[1].p_payload, h->out.p_buffer + 2);
    zarn_bw_write(&h->out.writer, 4, 0xb);
    zarn_bw_flush(&h->out.writer);
    ASSERT_EQ(zarn_nal_close(h), 0);
    const int size = zarn_nals_frame_output(h, 0);
    EXPECT_EQ(framed(size), (std::vector<uint8_t>{0, 0, 0, 1, 0x67, 0x42, 0x43, 0, 0, 1, 0x41, 0x55, 0xab}));
}

TEST_F(NalOutput, FramedBufferGrowsForLargeUnits)
{
    // Fits the 4096-byte raw buffer but not the 64-byte framed one; framing adds 4 + 1 bytes,
    // giving 3005.
    std::vector<uint8_t> big(3000, 0x77);
    put_nal(ZARN_NAL_SLICE, 2, big);
    const int size = zarn_nals_frame_output(h, 0);
    ASSERT_EQ(size, 3005);
    EXPECT_GE(h->framed_nal_buffer_size, size);
    EXPECT_EQ(h->out.nal[0].p_payload, h->framed_nal_buffer);
    EXPECT_EQ(h->framed_nal_buffer[3004], 0x77);
}

TEST_F(NalOutput, CallbackGetsRawUnitsAndNothingIsFramed)
{
    // Static, so that the lambda needs no capture and converts to a plain function pointer;
    // cleared because it outlives a repeated run.
    static std::vector<int> seen;
    seen.clear();
    h->param.pf_nal_process = [](zarn_encoder *, zarn_nal *nal, void *) { seen.push_back(nal->i_payload); };
    put_nal(ZARN_NAL_SLICE, 2, {0, 0, 1, 5});
    EXPECT_EQ(seen, (std::vector<int>{4}));
    // The raw size: framing would have given 10 bytes, with start code, header and one escape.
    EXPECT_EQ(zarn_nals_frame_output(h, 0), 4);
}

TEST(MbSizeBound, CoversPcmAndGrowsWithChroma)
{
    zarn_encoder *h = (zarn_encoder *)calloc(1, sizeof(zarn_encoder));
    h->mb.i_chroma_shift_x = h->mb.i_chroma_shift_y = 1;
    const int64_t b420 = zarn_mb_size_bound(h);
    // No subsampling: 768 samples per macroblock instead of the 384 of 4:2:0.
    h->mb.i_chroma_shift_x = h->mb.i_chroma_shift_y = 0;
    const int64_t b444 = zarn_mb_size_bound(h);
    EXPECT_GT(b444, b420);
    /* Far above the samples of an I_PCM macroblock and the 2500 bytes a row
     * reserves per macroblock. */
    EXPECT_GT(b444, 768 * ZARN_BIT_DEPTH / 8 * 4);
    EXPECT_GT(b444, 2500);
    free(h);
}

} // namespace
