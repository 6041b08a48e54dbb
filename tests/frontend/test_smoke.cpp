/*
 * A 1920x1080 I420 picture must measure 1920 * 1080 * 3 / 2 = 3110400.
 */
#include <gtest/gtest.h>
#include "input/input.h"
TEST(Smoke, Size) { EXPECT_EQ(cli_picture_size(ZARN_CSP_I420, 1920, 1080), 3110400u); }
