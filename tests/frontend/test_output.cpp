/*
 * The raw output: the encoder's bytes unchanged, and failures seen at close.
 */
#include "harness.h"

#include "frontend/output/output.h"

using namespace harness;

MODULE_TEST(RawOutput, WritesHeadersAndFramesUnchanged)
{
    ScratchDir dir;
    std::string path = dir / "out.264";
    cli_handle h;
    output_options opt{};
    ASSERT_EQ(raw_output.open_file(path.c_str(), &h, &opt), 0);
    uint8_t bytes[] = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 1, 6, 5, 4};
    zarn_nal nal[3] = {};
    nal[0].p_payload = bytes;
    nal[0].i_payload = 7;
    nal[1].p_payload = bytes + 7;
    nal[1].i_payload = 6;
    nal[2].p_payload = bytes + 13;
    nal[2].i_payload = 6;
    EXPECT_EQ(raw_output.set_param(h, NULL), 0);
    EXPECT_EQ(raw_output.write_headers(h, nal), 19);
    uint8_t frame[] = {0, 0, 1, 0x65, 9, 9};
    EXPECT_EQ(raw_output.write_frame(h, frame, 6, NULL), 6);
    EXPECT_EQ(raw_output.close_file(h, 1, 0), 0);
    std::string want((char *)bytes, 19);
    want += std::string((char *)frame, 6);
    EXPECT_EQ(read_file(path), want);
}

MODULE_TEST(RawOutput, FullDiskFailsTheClose)
{
    cli_handle h;
    output_options opt{};
    ASSERT_EQ(raw_output.open_file("/dev/full", &h, &opt), 0);
    uint8_t frame[100] = {0, 0, 1, 0x65};
    /* buffered: the write itself may succeed, the flush at close cannot */
    raw_output.write_frame(h, frame, sizeof(frame), NULL);
    EXPECT_EQ(raw_output.close_file(h, 0, 0), -1);
}

MODULE_TEST(RawOutput, UnwritablePathFailsTheOpen)
{
    cli_handle h;
    output_options opt{};
    EXPECT_EQ(raw_output.open_file("/nonexistent-dir/out.264", &h, &opt), -1);
}
