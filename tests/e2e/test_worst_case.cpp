/*
 * test_worst_case.cpp: the costliest macroblocks the encoder writes: 10-bit
 * 4:4:4 lossless CAVLC on uniform noise, whose residual survives every
 * prediction. A frame here (about 6.6 bytes a pixel, 1.3 MB) outgrows the
 * initial output buffer of 1,000,000 bytes, so the buffer must grow in time
 * for every macroblock row. CI runs it under AddressSanitizer.
 */
#include "tests/support/e2e/harness.h"

#include <gtest/gtest.h>

using namespace e2e;

#if ZARN_BIT_DEPTH == 10 && ZARN_CHROMA_ALL

TEST(WorstCase, Lossless444CavlcNoise)
{
    static const Case worst = {"worst-case-444-lossless-cavlc", ZARN_CSP_I444, 512, 384, 3, CONTENT_NOISE, 0,
                               "cabac=0 bframes=0", RUN_HIGH_ALL, 0};
    run_case(worst);
}

#endif
