/*
 * Ties the bit depth to type sizes and the QP limit (81 at 10 bits), and checks the version
 * string.
 */
#include "common/common.h"

#include <gtest/gtest.h>

TEST(Build, SettingsMatchTheTypes)
{
    EXPECT_EQ(zarn_build_bit_depth, ZARN_BIT_DEPTH);
    EXPECT_EQ((int)sizeof(pixel), ZARN_BIT_DEPTH > 8 ? 2 : 1);
    EXPECT_EQ((int)sizeof(coef), ZARN_BIT_DEPTH > 8 ? 4 : 2);
    EXPECT_EQ(ZARN_QP_MAX, 69 + 6 * (ZARN_BIT_DEPTH - 8));
    EXPECT_NE(strstr(zarn_version_string, "Velto ["), nullptr);
}
