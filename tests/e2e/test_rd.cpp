/*
 * test_rd.cpp: end-to-end cases of the rate-distortion decisions: every
 * sub-pel level that reaches them (6 to 11), psy-RD on and off, both entropy
 * coders, the 8x8 transform, interlaced coding, the chroma formats, high bit
 * depth and lossless coding with RD. Each stream is decoded by libavcodec and
 * every picture compared with the encoder's reconstruction bit for bit.
 *
 * The clips are small (a few macroblock rows, few frames): RD mode decision
 * codes every candidate for real, and the cases are about the decisions'
 * side effects on the coded macroblock, not about picture size.
 */
#include "tests/support/e2e/harness.h"

#include <gtest/gtest.h>

using namespace e2e;

namespace {

#define W 96
#define H 64

const Case rd_cases[] = {
    /* Each RD level, CABAC and CAVLC. */
    {"rd-subme6-cabac", ZARN_CSP_I420, W, H, 8, CONTENT_NATURAL, 26, "subme=6", RUN_EVERY, 0},
    {"rd-subme6-cavlc", ZARN_CSP_I420, W, H, 8, CONTENT_NATURAL, 26, "subme=6 cabac=0", RUN_EVERY, 0},
    {"rd-subme7-shapes", ZARN_CSP_I420, W, H, 8, CONTENT_SHAPES, 30, "subme=7", RUN_EVERY, 0},
    {"rd-subme7-cavlc-p4x4", ZARN_CSP_I420, W, H, 8, CONTENT_SHAPES, 24,
     "subme=7 cabac=0 analyse=all bframes=0", RUN_ALL_CHROMA, 0},
    {"rd-subme7-p4x4-cabac", ZARN_CSP_I420, W, H, 8, CONTENT_NATURAL, 22, "subme=7 analyse=all bframes=0 ref=2",
     RUN_ALL_CHROMA, 0},
    /* psy-RD off, and strong psy-RD (the psy product needs 64 bits). */
    {"rd-subme7-nopsy", ZARN_CSP_I420, W, H, 8, CONTENT_NATURAL, 26, "subme=7 psy=0", RUN_ALL_CHROMA, 0},
    {"rd-subme7-psy-strong", ZARN_CSP_I420, W, H, 8, CONTENT_NOISE, 40, "subme=7 psy-rd=10:0", RUN_ALL_CHROMA, 0},
    /* Transform sizes: without the 8x8 transform, and intra 8x8 in I frames. */
    {"rd-subme7-no8x8dct", ZARN_CSP_I420, W, H, 6, CONTENT_NATURAL, 26, "subme=7 8x8dct=0", RUN_ALL_CHROMA, 0},
    {"rd-subme6-intra", ZARN_CSP_I420, W, H, 4, CONTENT_NATURAL, 20, "subme=6 keyint=1", RUN_EVERY, 0},
    {"rd-subme6-intra-cavlc", ZARN_CSP_I420, W, H, 4, CONTENT_SHAPES, 20, "subme=6 keyint=1 cabac=0", RUN_ALL_CHROMA,
     0},
    /* Interlaced: field pictures' decisions in MBAFF pairs. */
    {"rd-subme7-tff", ZARN_CSP_I420, W, H, 6, CONTENT_SHAPES, 26, "subme=7 tff", RUN_ALL_CHROMA, 0},
    {"rd-subme7-tff-cavlc", ZARN_CSP_I420, W, H, 6, CONTENT_NATURAL, 26, "subme=7 tff cabac=0", RUN_ALL_CHROMA, 0},
    /* Chroma formats. */
    {"rd-subme7-i422", ZARN_CSP_I422, W, H, 6, CONTENT_NATURAL, 26, "subme=7", RUN_ALL_CHROMA, 0},
    {"rd-subme7-i422-cavlc", ZARN_CSP_I422, W, H, 6, CONTENT_SHAPES, 26, "subme=7 cabac=0", RUN_ALL_CHROMA, 0},
    {"rd-subme7-i444", ZARN_CSP_I444, W, H, 6, CONTENT_NATURAL, 26, "subme=7", RUN_ALL_CHROMA, 0},
    {"rd-subme7-i444-cavlc", ZARN_CSP_I444, W, H, 6, CONTENT_SHAPES, 26, "subme=7 cabac=0 analyse=all",
     RUN_ALL_CHROMA, 0},
    /* Lossless with RD. */
    {"rd-subme7-lossless", ZARN_CSP_I420, W, H, 4, CONTENT_NATURAL, 0, "subme=7", RUN_ALL_CHROMA, 0},
    {"rd-subme6-lossless-i444", ZARN_CSP_I444, W, H, 4, CONTENT_SHAPES, 0, "subme=6 cabac=0", RUN_ALL_CHROMA, 0},
    /* RD refinement of vectors (8 and up) and of intra modes, and deblocked
     * distortion (9 and up), with B partitions and bi-prediction. */
    {"rd-subme8-cabac", ZARN_CSP_I420, W, H, 8, CONTENT_NATURAL, 26, "subme=8 analyse=all", RUN_EVERY, 0},
    {"rd-subme8-cavlc", ZARN_CSP_I420, W, H, 8, CONTENT_SHAPES, 26, "subme=8 cabac=0 analyse=all", RUN_EVERY, 0},
    {"rd-subme9-cabac", ZARN_CSP_I420, W, H, 8, CONTENT_NATURAL, 26, "subme=9 analyse=all ref=3", RUN_EVERY, 0},
    {"rd-subme9-cavlc-b2", ZARN_CSP_I420, W, H, 8, CONTENT_NATURAL, 26, "subme=9 cabac=0 bframes=2 b-pyramid=none",
     RUN_ALL_CHROMA, 0},
    {"rd-subme9-nopsy", ZARN_CSP_I420, W, H, 8, CONTENT_SHAPES, 30, "subme=9 psy=0 analyse=all", RUN_ALL_CHROMA, 0},
    {"rd-subme9-nodeblock", ZARN_CSP_I420, W, H, 6, CONTENT_NATURAL, 26, "subme=9 no-deblock", RUN_ALL_CHROMA, 0},
    {"rd-subme10-11", ZARN_CSP_I420, W, H, 6, CONTENT_NATURAL, 26, "subme=11", RUN_ALL_CHROMA, 0},
    {"rd-subme9-tff", ZARN_CSP_I420, W, H, 6, CONTENT_NATURAL, 26, "subme=9 tff analyse=all", RUN_ALL_CHROMA, 0},
    {"rd-subme9-tff-cavlc", ZARN_CSP_I420, W, H, 6, CONTENT_SHAPES, 26, "subme=9 tff cabac=0", RUN_ALL_CHROMA, 0},
    {"rd-subme9-i422", ZARN_CSP_I422, W, H, 6, CONTENT_NATURAL, 26, "subme=9 analyse=all", RUN_ALL_CHROMA, 0},
    {"rd-subme9-i444", ZARN_CSP_I444, W, H, 6, CONTENT_NATURAL, 26, "subme=9 analyse=all", RUN_ALL_CHROMA, 0},
    {"rd-subme9-i444-cavlc", ZARN_CSP_I444, W, H, 6, CONTENT_SHAPES, 26, "subme=9 cabac=0", RUN_ALL_CHROMA, 0},
    {"rd-subme9-lossless", ZARN_CSP_I420, W, H, 4, CONTENT_NATURAL, 0, "subme=9", RUN_ALL_CHROMA, 0},
    {"rd-subme8-intra", ZARN_CSP_I420, W, H, 3, CONTENT_NATURAL, 22, "subme=8 keyint=1", RUN_EVERY, 0},
    {"rd-subme8-intra-cavlc-i444", ZARN_CSP_I444, W, H, 3, CONTENT_SHAPES, 22, "subme=8 keyint=1 cabac=0",
     RUN_ALL_CHROMA, 0},
    /* I_PCM becomes the RD choice without psy-RD where coding costs more
     * than the raw samples (every sample 0 or the maximum, low QP: about a
     * fifth of the macroblocks here). With deblocking on, its edges are
     * filtered at internal QP 0, which in 9- and 10-bit lies below the depth
     * offset, as libavcodec filters them; the raised offsets make the chroma
     * edges between I_PCM and coded macroblocks filter at all. */
    {"rd-pcm-mixed-high-depth", ZARN_CSP_I420, W, H, 3, CONTENT_EXTREME_NOISE, 30,
     "subme=7 psy=0 keyint=1 deblock=6:6 chroma-qp-offset=12", RUN_HIGH_ALL, 1},
    {"rd-pcm-mixed-high-depth-cavlc", ZARN_CSP_I420, W, H, 3, CONTENT_EXTREME_NOISE, 30,
     "subme=7 psy=0 keyint=1 cabac=0 deblock=6:6 chroma-qp-offset=12", RUN_HIGH_ALL, 1},
    /* Trellis quantisation: for the final encode (1) and inside every RD
     * measure (2), both entropy coders, with psy-trellis, 8x8 transforms,
     * field macroblocks, every chroma format. */
    {"rd-trellis1-cabac", ZARN_CSP_I420, W, H, 8, CONTENT_NATURAL, 26, "subme=7 trellis=1", RUN_EVERY, 0},
    {"rd-trellis1-cavlc", ZARN_CSP_I420, W, H, 8, CONTENT_NATURAL, 26, "subme=7 trellis=1 cabac=0", RUN_EVERY, 0},
    {"rd-trellis2-cabac", ZARN_CSP_I420, W, H, 8, CONTENT_SHAPES, 26, "subme=9 trellis=2 analyse=all", RUN_EVERY,
     0},
    {"rd-trellis2-cavlc", ZARN_CSP_I420, W, H, 8, CONTENT_SHAPES, 26, "subme=9 trellis=2 cabac=0 analyse=all",
     RUN_EVERY, 0},
    {"rd-trellis2-psy", ZARN_CSP_I420, W, H, 6, CONTENT_NATURAL, 30, "subme=8 trellis=2 psy-rd=1.0:0.5",
     RUN_ALL_CHROMA, 0},
    {"rd-trellis2-psy-cavlc", ZARN_CSP_I420, W, H, 6, CONTENT_NATURAL, 30, "subme=8 trellis=2 psy-rd=1.0:0.5 cabac=0",
     RUN_ALL_CHROMA, 0},
    {"rd-trellis1-subme5", ZARN_CSP_I420, W, H, 6, CONTENT_NATURAL, 22, "subme=5 trellis=1", RUN_ALL_CHROMA, 0},
    {"rd-trellis2-intra-lowqp", ZARN_CSP_I420, W, H, 3, CONTENT_NOISE, 10, "subme=7 trellis=2 keyint=1",
     RUN_ALL_CHROMA, 0},
    {"rd-trellis2-highqp", ZARN_CSP_I420, W, H, 6, CONTENT_NATURAL, 45, "subme=7 trellis=2", RUN_EVERY, 0},
    {"rd-trellis2-tff", ZARN_CSP_I420, W, H, 6, CONTENT_SHAPES, 26, "subme=8 trellis=2 tff", RUN_ALL_CHROMA, 0},
    {"rd-trellis2-tff-cavlc", ZARN_CSP_I420, W, H, 6, CONTENT_NATURAL, 26, "subme=8 trellis=2 tff cabac=0",
     RUN_ALL_CHROMA, 0},
    {"rd-trellis2-i422", ZARN_CSP_I422, W, H, 6, CONTENT_NATURAL, 26, "subme=8 trellis=2", RUN_ALL_CHROMA, 0},
    {"rd-trellis2-i422-cavlc", ZARN_CSP_I422, W, H, 6, CONTENT_NATURAL, 26, "subme=8 trellis=2 cabac=0",
     RUN_ALL_CHROMA, 0},
    {"rd-trellis2-i444", ZARN_CSP_I444, W, H, 6, CONTENT_NATURAL, 26, "subme=8 trellis=2", RUN_ALL_CHROMA, 0},
    {"rd-trellis2-i444-cavlc", ZARN_CSP_I444, W, H, 6, CONTENT_SHAPES, 26, "subme=8 trellis=2 cabac=0",
     RUN_ALL_CHROMA, 0},
    {"rd-trellis2-nr", ZARN_CSP_I420, W, H, 6, CONTENT_NOISE, 26, "subme=7 trellis=2 nr=200", RUN_ALL_CHROMA, 0},
    {"rd-trellis2-cqm", ZARN_CSP_I420, W, H, 6, CONTENT_NATURAL, 26, "subme=7 trellis=2 cqm=jvt", RUN_ALL_CHROMA,
     0},
    {"rd-trellis2-lossless", ZARN_CSP_I420, W, H, 3, CONTENT_NATURAL, 0, "subme=7 trellis=2", RUN_ALL_CHROMA, 0},
    /* The macroblock QP search (sub-pel 10 and 11 with trellis 2 and adaptive
     * quantisation, hence a rate-controlled encode). The rate factor is on
     * the 8-bit scale, so the QP field's floor does not apply: a fixed one. */
    {"rd-qp-search", ZARN_CSP_I420, W, H, 8, CONTENT_NATURAL, 26, "crf=24 subme=10 trellis=2 aq-mode=1 analyse=all",
     RUN_EVERY, 30},
    {"rd-qp-search-cavlc-tff", ZARN_CSP_I420, W, H, 8, CONTENT_SHAPES, 26,
     "crf=24 subme=11 trellis=2 aq-mode=1 cabac=0 tff", RUN_ALL_CHROMA, 30},
    {"rd-qp-search-i444", ZARN_CSP_I444, W, H, 6, CONTENT_NATURAL, 26, "crf=24 subme=10 trellis=2 aq-mode=1",
     RUN_ALL_CHROMA, 30},
    /* Film-grain optimisation reaches the distortion of every RD cost. */
    {"rd-subme7-fgo", ZARN_CSP_I420, W, H, 6, CONTENT_NOISE, 30, "subme=7 fgo=15", RUN_ALL_CHROMA, 0},
    /* Without chroma motion estimation and without mixed references. */
    {"rd-subme7-nochroma-me-nomixed", ZARN_CSP_I420, W, H, 6, CONTENT_NATURAL, 26,
     "subme=7 chroma-me=0 mixed-refs=0 ref=3", RUN_ALL_CHROMA, 0},
};

class RdCases : public ::testing::TestWithParam<Case> {};

TEST_P(RdCases, DecodesBitExact) { run_case(GetParam()); }

INSTANTIATE_TEST_SUITE_P(RD, RdCases,
                         ::testing::ValuesIn(cases_of_this_build(rd_cases, sizeof(rd_cases) / sizeof(rd_cases[0]))),
                         [](const ::testing::TestParamInfo<Case> &info) { return case_test_name(info.param); });

} // namespace
