/*
 * The Exp-Golomb code length of the size models against the bits the writer
 * spends, across the byte and 16-bit boundaries the 10-bit levels and vector
 * differences cross.
 */
#include "common/bitstream.h"

#include <gtest/gtest.h>

#include <vector>

TEST(UeSize, EqualsTheWrittenLengthForAnyValue)
{
    const uint32_t values[] = {0,     1,     2,      254,     255,     256,        1000,       65533,
                               65534, 65535, 65536, 131071, 1u << 20, 0x7fffffffu, 0xfffffffeu};
    std::vector<uint8_t> buf(64);
    for (uint32_t v : values) {
        zarn_bit_writer w;
        zarn_bw_init(&w, buf.data(), (int)buf.size());
        zarn_bw_write_ue(&w, v);
        EXPECT_EQ(zarn_ue_size(v), zarn_bw_pos(&w)) << "value " << v;
    }
}
