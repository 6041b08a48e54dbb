/*
 * test_aq_mbtree.cpp: end-to-end cases of adaptive quantisation (every mode,
 * with and without the MB-tree) under the rate factor: the QP changes from
 * macroblock to macroblock, so every picture must still decode to the
 * encoder's own reconstruction bit for bit.
 *
 * 176x120 (not a multiple of 16), moving shapes or natural content, rate
 * factor 26 unless a case says otherwise; the PSNR floor is the one of a rate
 * factor near 26 with bits moved between flat and busy areas.
 */
#include "tests/support/e2e/harness.h"

#include <gtest/gtest.h>

using namespace e2e;

namespace {

#define W 176
#define H 120

const Case aq_cases[] = {
    {"aq1-cabac", ZARN_CSP_I420, W, H, 10, CONTENT_NATURAL, 26, "crf=26 aq-mode=1", RUN_EVERY, 30},
    {"aq1-cavlc", ZARN_CSP_I420, W, H, 10, CONTENT_NATURAL, 26, "crf=26 aq-mode=1 cabac=0", RUN_EVERY, 30},
    {"aq2-cabac", ZARN_CSP_I420, W, H, 10, CONTENT_SHAPES, 26, "crf=26 aq-mode=2", RUN_EVERY, 30},
    {"aq2-cavlc-strong", ZARN_CSP_I420, W, H, 10, CONTENT_NATURAL, 26, "crf=24 aq-mode=2 aq-strength=2 cabac=0",
     RUN_ALL_CHROMA, 30},
    {"aq3-cabac", ZARN_CSP_I420, W, H, 10, CONTENT_NATURAL, 26, "crf=26 aq-mode=3", RUN_EVERY, 30},
    {"aq3-cavlc-weak", ZARN_CSP_I420, W, H, 10, CONTENT_SHAPES, 26, "crf=28 aq-mode=3 aq-strength=0.5 cabac=0",
     RUN_ALL_CHROMA, 30},
    {"aq1-422", ZARN_CSP_I422, W, H, 8, CONTENT_NATURAL, 26, "crf=26 aq-mode=1", RUN_ALL_CHROMA, 30},
    {"aq2-444-cavlc", ZARN_CSP_I444, W, H, 8, CONTENT_NATURAL, 26, "crf=26 aq-mode=2 cabac=0", RUN_ALL_CHROMA, 30},
    {"aq1-interlaced", ZARN_CSP_I420, W, H, 8, CONTENT_NATURAL, 26, "crf=26 aq-mode=1 tff", RUN_ALL_CHROMA, 30},
    {"aq2-keyint1", ZARN_CSP_I420, W, H, 6, CONTENT_NATURAL, 26, "crf=26 aq-mode=2 keyint=1", RUN_ALL_CHROMA, 30},
    {"aq1-abr", ZARN_CSP_I420, W, H, 10, CONTENT_NATURAL, 26, "bitrate=300 aq-mode=1", RUN_ALL_CHROMA, 30},
    /* With the MB-tree. */
    {"mbtree-aq2", ZARN_CSP_I420, W, H, 12, CONTENT_NATURAL, 26, "crf=26 aq-mode=2 mbtree rc-lookahead=8",
     RUN_ALL_CHROMA, 30},
    {"mbtree-aq0-cavlc", ZARN_CSP_I420, W, H, 12, CONTENT_SHAPES, 26,
     "crf=26 aq-mode=0 mbtree rc-lookahead=8 cabac=0", RUN_ALL_CHROMA, 30},
};

class AqMbtree : public ::testing::TestWithParam<Case> {};

TEST_P(AqMbtree, DecodesBitExact) { run_case(GetParam()); }

INSTANTIATE_TEST_SUITE_P(E2E, AqMbtree,
                         ::testing::ValuesIn(cases_of_this_build(aq_cases, sizeof(aq_cases) / sizeof(aq_cases[0]))),
                         [](const ::testing::TestParamInfo<Case> &info) { return case_test_name(info.param); });

} // namespace
