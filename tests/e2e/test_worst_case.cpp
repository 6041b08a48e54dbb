/*
 * test_worst_case.cpp: the costliest macroblocks the encoder can write:
 * 10-bit 4:4:4 lossless CAVLC on samples that are each 0 or 1023. Their
 * residual needs more bytes per macroblock than any other setting, and the
 * picture is large enough that one frame outgrows the initial output buffer,
 * so the buffer must grow in time for every macroblock. CI runs it under
 * AddressSanitizer.
 */
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>

using namespace e2e;

#if ZARN_BIT_DEPTH == 10 && ZARN_CHROMA_ALL

TEST(WorstCase, Lossless444CavlcExtremeNoise)
{
    static const Case worst = {"worst-case-444-lossless-cavlc", ZARN_CSP_I444, 400, 288, 3,
                               CONTENT_EXTREME_NOISE,          0,             "cabac=0 bframes=0",
                               RUN_HIGH_ALL,                   0};
    run_case(worst);
}

#endif
