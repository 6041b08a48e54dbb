/*
 * test_matrix.cpp: the end-to-end matrix. Every case is a synthetic clip
 * encoded with one set of options; each build runs the cases of its depth and
 * chroma support (see harness.h for the build masks).
 *
 * Unless a case says otherwise: 176x120 (not a multiple of 16), 10 frames of
 * moving shapes and text, QP 26, and the library defaults for the rest
 * (CABAC, 3 B-frames with normal pyramid, 3 references, 8x8 transform,
 * spatial direct, weighted B, hex search, sub-pel level 7 and trellis 1).
 */
#include "tests/support/e2e/harness.h"

#include <gtest/gtest.h>

using namespace e2e;

namespace {

// The short names keep each case of the table on a line or two. They are macros, so they replace
// the bare word everywhere below, whatever namespace it is in. The includes therefore have to stay
// above this block: names as common as RGB, NOISE, W or H would otherwise rewrite identifiers
// inside the headers.
#define I420 ZARN_CSP_I420
// YV12 holds the same samples as I420 with the V plane before the U plane. The picture that is
// coded is 4:2:0 either way, so a case with this layout tests how the input is read, not another
// kind of stream.
#define YV12 ZARN_CSP_YV12
// NV12 has one chroma plane with U and V side by side, and NV21 the same plane with V first. At
// 176x120 that plane holds 60 rows of 88 pairs, where I420 has two planes of 88x60.
#define NV12 ZARN_CSP_NV12
#define NV21 ZARN_CSP_NV21
// 4:2:2 halves the chroma across but not down: 176x120 luma goes with 88x120 chroma. That is why
// an interlaced 4:2:2 case can be 18 rows tall, nine rows to a field, while the small interlaced
// 4:2:0 case uses 20: each field of 10 luma rows then has 5 chroma rows.
#define I422 ZARN_CSP_I422
#define YV16 ZARN_CSP_YV16
#define NV16 ZARN_CSP_NV16
// v210 packs six 10-bit 4:2:2 pixels into 16 bytes and pads its rows to groups of 48 pixels. Its
// case is 192 wide instead of W for that reason: 192 is 4 groups of 48, while 176 divides by
// neither 48 nor 6. It also carries a high-depth build mask, not one of the three short masks
// below.
#define V210 ZARN_CSP_V210
// 4:4:4 has a chroma sample for every luma sample, so it is the format that can take odd sizes.
// The 33x17 cases use it, directly or through RGB input, and so does the crop rectangle with odd
// values. Cases with subsampled chroma need an even width, and 4:2:0 an even height too, so they
// use 34x18.
#define I444 ZARN_CSP_I444
#define YV24 ZARN_CSP_YV24
#define BGR ZARN_CSP_BGR
// BGRA carries four samples a pixel and BGR three. A 4:4:4 picture has three planes, so the fourth
// sample has no place in the stream and is there to be stepped over when the input is read.
#define BGRA ZARN_CSP_BGRA
#define RGB ZARN_CSP_RGB
// A flag, not a layout: it is OR-ed onto one, as in RGB | VFLIP, and the result goes in the same
// field of the case. On its own it names no format.
#define VFLIP ZARN_CSP_FLAG_VFLIP

// The section comments below assume this content. Where a row names another one, the choice
// belongs to what the row tests, so swapping it can leave a feature without work to do while the
// case still passes.
#define SHAPES CONTENT_SHAPES
// Used with weighted bi-prediction on and off, and at QP 51, where smooth areas are left with very
// few coefficients.
#define GRADIENT CONTENT_GRADIENT
// Prediction cannot remove noise, so the residual stays large and the coefficient coders meet long
// runs of non-zero levels, above all at QP 0 and QP 10. These streams are big for their picture
// size, and the cases have 5 or 6 frames.
#define NOISE CONTENT_NOISE
#define NATURAL CONTENT_NATURAL
// The clip needs enough frames to get past a change of scene, so its cases have 16 frames or more.
// Shortening one may leave a single scene and nothing for the scene-cut decision to find.
#define SCENE CONTENT_SCENE_CHANGE

// In this table it stands only beside 4:2:0 layouts (I420, YV12 and NV12), which a build limited
// to one chroma format can still take. A new 4:2:2, 4:4:4 or RGB case needs one of the
// wider-chroma masks instead.
#define EVERY RUN_EVERY
// For cases worth repeating at each depth but whose format, or whose cost, rules out the mask
// above. The 4:2:2 and 4:4:4 rows that have to hold at high depth carry this one.
#define ALLC RUN_ALL_CHROMA
// The name has nothing to do with the H.264 Main profile: 4:4:4, lossless and 8x8 transform cases
// carry it too. It limits a case to 8-bit builds, so a change that matters at high depth is not
// covered by a row with this mask.
#define MAIN RUN_8BIT_ALL

/* Custom lists (raster order), 7 or more so that every QP stays usable. */
#define CQM4I "8,12,18,26,12,18,26,31,18,26,31,36,26,31,36,41"
// Sixteen weights, four to a row. In H.264 a weight of 16 leaves the quantiser step as it is, so
// the 11 at the lowest frequency makes the step 11/16 of the flat one and the 34 at the highest a
// little over twice as large. The list is symmetric about its diagonal, so reading it by columns
// gives the same matrix.
#define CQM4P "11,14,19,24,14,19,24,27,19,24,27,30,24,27,30,34"
// The intra and inter lists, for luma and for chroma, start with different values (8, 11, 10 and
// 12 for the four 4x4 lists). A list applied in another's place therefore changes the scaling, and
// a decoder that follows the lists in the stream arrives at other samples.
#define CQM4IC "10,14,20,26,14,20,26,30,20,26,30,34,26,30,34,38"
// The mildest of the 4x4 lists: it runs from 12 to 32, which is from three quarters of the flat
// step to exactly twice that step.
#define CQM4PC "12,16,20,24,16,20,24,28,20,24,28,30,24,28,30,32"
// Sixty-four weights, eight to a row, in two literals that the compiler joins. The comma that ends
// the first literal is needed: without it 33 and 18 would run together as 3318 and the list would
// be one entry short. The 7 it starts with is the smallest weight in the six lists.
#define CQM8I                                                                                                 \
    "7,10,13,16,18,23,25,27,10,11,16,18,23,25,27,29,13,16,18,23,25,27,29,31,16,18,23,25,27,29,31,33,"         \
    "18,23,25,27,29,31,33,36,23,25,27,29,31,33,36,38,25,27,29,31,33,36,38,40,27,29,31,33,36,38,40,42"
// The same shape as the list above, 32 values in each literal with a comma at the join between 28
// and 19. It starts at 9 and ends at 35, so its range is narrower than the 7 to 42 of the intra
// list.
#define CQM8P                                                                                                 \
    "9,13,15,17,19,21,22,24,13,13,17,19,21,22,24,25,15,17,19,21,22,24,25,27,17,19,21,22,24,25,27,28,"         \
    "19,21,22,24,25,27,28,30,21,22,24,25,27,28,30,32,22,24,25,27,28,30,32,33,24,25,27,28,30,32,33,35"
// Joins the six lists into one settings string. Spaces separate the settings and commas the
// values, so a list must not contain a space. The macro ends without one, so whatever follows has
// to bring its own, as in CQM_KEYS " cabac=0 tff"; otherwise the last weight would become
// 35cabac=0. The space between a literal and a macro name matters too: C++ reads a name that
// touches the closing quote as a literal suffix and does not expand it.
#define CQM_KEYS "cqm4iy=" CQM4I " cqm4py=" CQM4P " cqm4ic=" CQM4IC " cqm4pc=" CQM4PC " cqm8i=" CQM8I " cqm8p=" CQM8P

// Exactly 11 macroblocks, so the right edge needs no padding and partial macroblocks across are
// left to the size cases. The slice limits are best read against this width: 22 macroblocks with
// tff is one full row of macroblock pairs, while 20 and 7 end slices in the middle of a row.
#define W 176
// 120 rows are seven and a half macroblocks, so 8 rows are coded (128 lines) and the last 8 lines
// are cropped. A picture has 11 x 8 = 88 macroblocks: slices=8 gives one row to each slice, and
// slice-max-mbs=20 needs at least 5 slices. The 8 rows also make 4 whole pairs for MBAFF, and 120
// divides by 4, as interlaced 4:2:0 requires.
#define H 120

// A row gives name, layout, width, height, frames, content, QP, settings and build mask, then a
// number that is 0 throughout this table. Two optional strings follow: forced frame types, then
// settings applied while encoding. Fields left off become null, so a row with only the second
// string writes nullptr for the first. A types string has one character per frame: 16 for the 16
// frames of forced-types. Keep clips long enough for their structure: with bframes=16 an anchor,
// 16 B-frames and the next anchor take 18 frames, and these cases have 20 or more.
const Case matrix[] = {
    /* Entropy coders. */
    {"cabac", I420, W, H, 10, SHAPES, 26, "", EVERY, 0},
    {"cavlc", I420, W, H, 10, SHAPES, 26, "cabac=0", EVERY, 0},
    {"cabac-idc1", I420, W, H, 10, SHAPES, 26, "cabac-idc=1", MAIN, 0},
    {"cabac-idc2", I420, W, H, 10, SHAPES, 26, "cabac-idc=2", MAIN, 0},

    /* GOP structure. */
    {"keyint1-cabac", I420, W, H, 6, SHAPES, 26, "keyint=1", EVERY, 0},
    {"keyint1-cavlc", I420, W, H, 6, SHAPES, 26, "keyint=1 cabac=0", ALLC, 0},
    {"keyint4-b3", I420, W, H, 14, SHAPES, 26, "keyint=4", MAIN, 0},
    {"keyint7-b2-cavlc", I420, W, H, 16, SHAPES, 26, "keyint=7 bframes=2 cabac=0", MAIN, 0},
    {"keyint-infinite", I420, W, H, 16, SHAPES, 26, "keyint=infinite", MAIN, 0},
    {"keyint5-b0", I420, W, H, 12, SHAPES, 26, "keyint=5 bframes=0", MAIN, 0},
    {"open-gop", I420, W, H, 20, SHAPES, 26, "open-gop keyint=8", MAIN, 0},
    {"open-gop-b1-cavlc", I420, W, H, 14, SHAPES, 26, "open-gop keyint=5 bframes=1 cabac=0", MAIN, 0},
    {"open-gop-strict-tff", I420, W, H, 14, SHAPES, 26, "open-gop keyint=6 b-pyramid=strict tff", MAIN, 0},
    {"intra-refresh", I420, W, H, 16, SHAPES, 26, "intra-refresh keyint=6 bframes=0", MAIN, 0},
    {"intra-refresh-b2-cavlc", I420, W, H, 16, NATURAL, 26, "intra-refresh keyint=8 bframes=2 cabac=0", MAIN, 0},
    {"frame-packing-3", I420, W, H, 6, SHAPES, 26, "frame-packing=3", MAIN, 0},
    {"frame-packing-5", I420, W, H, 10, SHAPES, 26, "frame-packing=5 ref=2", MAIN, 0},

    /* Frame types the caller forces (a qpfile's job), and settings changed
     * while encoding. */
    {"forced-types", I420, W, H, 16, SHAPES, 26, "", MAIN, 0, ".P..I..KB.b.PD.."},
    {"forced-types-open-gop-strict", I420, W, H, 16, SHAPES, 26, "open-gop keyint=10 b-pyramid=strict", MAIN, 0,
     "..b.bK...I..B..P"},
    {"forced-types-b0-cavlc", I420, W, H, 12, SHAPES, 26, "bframes=0 cabac=0", MAIN, 0, "..B.I..D.b.."},
    {"forced-types-keyint-min", I420, W, H, 16, SHAPES, 26, "keyint=12 min-keyint=4", MAIN, 0, "..I..I...I...D.."},
    {"reconfig-analysis", I420, W, H, 12, NATURAL, 26, "ref=3", MAIN, 0, nullptr,
     "ref=1 me=dia subme=1 partitions=none no-8x8dct"},
    {"reconfig-analysis-cavlc-tff", I420, W, H, 12, SHAPES, 26, "cabac=0 tff me=dia subme=1", ALLC, 0, nullptr,
     "me=umh subme=5 partitions=all mixed-refs=0"},

    /* References. */
    {"ref1-b0", I420, W, H, 10, SHAPES, 26, "ref=1 bframes=0", MAIN, 0},
    {"ref2-b0", I420, W, H, 10, SHAPES, 26, "ref=2 bframes=0", MAIN, 0},
    {"ref3-b0-cavlc", I420, W, H, 10, SHAPES, 26, "ref=3 bframes=0 cabac=0", MAIN, 0},
    {"ref4-b0", I420, W, H, 12, SHAPES, 26, "ref=4 bframes=0", ALLC, 0},
    {"ref1-b3", I420, W, H, 10, SHAPES, 26, "ref=1", MAIN, 0},
    {"ref2-b3-strict", I420, W, H, 12, SHAPES, 26, "ref=2 b-pyramid=strict", MAIN, 0},
    {"ref4-b3-cavlc", I420, W, H, 12, SHAPES, 26, "ref=4 cabac=0", MAIN, 0},
    {"ref4-no-mixed-refs", I420, W, H, 12, SHAPES, 26, "ref=4 no-mixed-refs", MAIN, 0},

    /* B-frames and pyramids. */
    {"b0", I420, W, H, 10, SHAPES, 26, "bframes=0", EVERY, 0},
    {"b1", I420, W, H, 10, SHAPES, 26, "bframes=1", MAIN, 0},
    {"b1-cavlc", I420, W, H, 10, SHAPES, 26, "bframes=1 cabac=0", MAIN, 0},
    {"b3-pyramid-none", I420, W, H, 10, SHAPES, 26, "bframes=3 b-pyramid=none", MAIN, 0},
    {"b3-pyramid-strict", I420, W, H, 10, SHAPES, 26, "bframes=3 b-pyramid=strict", ALLC, 0},
    {"b3-pyramid-normal", I420, W, H, 10, SHAPES, 26, "bframes=3 b-pyramid=normal", EVERY, 0},
    {"b3-pyramid-strict-cavlc", I420, W, H, 10, SHAPES, 26, "b-pyramid=strict cabac=0", MAIN, 0},
    {"b16-pyramid-none", I420, W, H, 20, SHAPES, 26, "bframes=16 b-pyramid=none", MAIN, 0},
    {"b16-pyramid-strict", I420, W, H, 20, SHAPES, 26, "bframes=16 b-pyramid=strict", MAIN, 0},
    {"b16-pyramid-normal", I420, W, H, 20, SHAPES, 26, "bframes=16 b-pyramid=normal", ALLC, 0},
    {"b16-pyramid-normal-cavlc", I420, W, H, 20, NATURAL, 26, "bframes=16 cabac=0", MAIN, 0},
    {"b16-ref4-temporal", I420, W, H, 20, SHAPES, 26, "bframes=16 ref=4 direct=temporal", MAIN, 0},

    /* Direct prediction. */
    {"direct-spatial", I420, W, H, 10, SHAPES, 26, "direct=spatial", MAIN, 0},
    {"direct-temporal", I420, W, H, 10, SHAPES, 26, "direct=temporal", ALLC, 0},
    {"direct-temporal-cavlc", I420, W, H, 10, SHAPES, 26, "direct=temporal cabac=0", MAIN, 0},
    {"direct-temporal-strict", I420, W, H, 12, SHAPES, 26, "direct=temporal b-pyramid=strict", MAIN, 0},
    {"direct-temporal-b1", I420, W, H, 10, SHAPES, 26, "direct=temporal bframes=1", MAIN, 0},
    {"direct-auto", I420, W, H, 12, SHAPES, 26, "direct=auto", MAIN, 0},
    {"direct-none", I420, W, H, 10, SHAPES, 26, "direct=none", MAIN, 0},

    /* Interlaced (MBAFF). */
    {"tff", I420, W, H, 10, SHAPES, 26, "tff", EVERY, 0},
    {"bff", I420, W, H, 10, SHAPES, 26, "bff", ALLC, 0},
    {"tff-cavlc", I420, W, H, 10, SHAPES, 26, "tff cabac=0", ALLC, 0},
    {"bff-cavlc-b0", I420, W, H, 10, SHAPES, 26, "bff cabac=0 bframes=0", MAIN, 0},
    {"tff-temporal", I420, W, H, 10, SHAPES, 26, "tff direct=temporal", MAIN, 0},
    {"bff-temporal-cavlc", I420, W, H, 10, SHAPES, 26, "bff direct=temporal cabac=0", MAIN, 0},
    {"tff-no-8x8dct", I420, W, H, 10, SHAPES, 26, "tff no-8x8dct", MAIN, 0},
    {"tff-ref4-strict", I420, W, H, 12, SHAPES, 26, "tff ref=4 b-pyramid=strict", MAIN, 0},
    {"tff-natural", I420, W, H, 10, NATURAL, 26, "tff", MAIN, 0},
    {"tff-deblock-off", I420, W, H, 8, SHAPES, 26, "tff no-deblock", MAIN, 0},
    {"tff-keyint1", I420, W, H, 4, SHAPES, 26, "tff keyint=1", MAIN, 0},
    {"tff-partitions-all", I420, W, H, 8, SHAPES, 26, "tff partitions=all", MAIN, 0},

    /* Deblocking. */
    {"deblock-off", I420, W, H, 10, SHAPES, 26, "no-deblock", ALLC, 0},
    {"deblock-off-cavlc", I420, W, H, 10, SHAPES, 26, "no-deblock cabac=0", MAIN, 0},
    {"deblock-neg", I420, W, H, 10, SHAPES, 26, "deblock=-3:-2", MAIN, 0},
    {"deblock-pos", I420, W, H, 10, SHAPES, 26, "deblock=3:4", ALLC, 0},
    {"deblock-mixed", I420, W, H, 10, NATURAL, 30, "deblock=6:-6", MAIN, 0},
    {"deblock-pos-cavlc", I420, W, H, 10, SHAPES, 36, "deblock=2,1 cabac=0", MAIN, 0},
    {"deblock-qp10-pos", I420, W, H, 8, SHAPES, 10, "deblock=4:4", MAIN, 0},

    /* Transform size. */
    {"no-8x8dct-cabac", I420, W, H, 10, SHAPES, 26, "no-8x8dct", MAIN, 0},
    {"no-8x8dct-cavlc", I420, W, H, 10, SHAPES, 26, "no-8x8dct cabac=0", ALLC, 0},
    {"8x8dct-cavlc-natural", I420, W, H, 10, NATURAL, 26, "8x8dct cabac=0", MAIN, 0},

    /* Quant matrices. */
    {"cqm-flat", I420, W, H, 8, SHAPES, 26, "cqm=flat", MAIN, 0},
    {"cqm-jvt", I420, W, H, 8, SHAPES, 26, "cqm=jvt", ALLC, 0},
    {"cqm-jvt-cavlc", I420, W, H, 8, NATURAL, 26, "cqm=jvt cabac=0", MAIN, 0},
    {"cqm-jvt-no-8x8dct", I420, W, H, 8, SHAPES, 26, "cqm=jvt no-8x8dct", MAIN, 0},
    {"cqm-custom-keys", I420, W, H, 8, SHAPES, 26, CQM_KEYS, EVERY, 0},
    {"cqm-custom-keys-cavlc-tff", I420, W, H, 8, SHAPES, 26, CQM_KEYS " cabac=0 tff", MAIN, 0},
    {"cqmfile", I420, W, H, 8, NATURAL, 26, "cqmfile=@cqm", MAIN, 0},
    {"cqm-qp10", I420, W, H, 6, SHAPES, 10, CQM_KEYS, MAIN, 0},
    {"cqm-qp51", I420, W, H, 6, SHAPES, 51, "cqm=jvt", MAIN, 0},

    /* QP, lossless. */
    {"lossless-cabac", I420, W, H, 8, SHAPES, 0, "", EVERY, 0},
    {"lossless-cavlc", I420, W, H, 8, SHAPES, 0, "cabac=0", EVERY, 0},
    {"lossless-noise-cabac", I420, W, H, 5, NOISE, 0, "", MAIN, 0},
    {"lossless-noise-cavlc", I420, W, H, 5, NOISE, 0, "cabac=0", ALLC, 0},
    {"lossless-natural-8x8dct", I420, W, H, 6, NATURAL, 0, "8x8dct", MAIN, 0},
    {"lossless-tff", I420, W, H, 6, SHAPES, 0, "tff", ALLC, 0},
    {"lossless-bff-cavlc", I420, W, H, 6, SHAPES, 0, "bff cabac=0", MAIN, 0},
    {"lossless-keyint1", I420, W, H, 4, NATURAL, 0, "keyint=1", MAIN, 0},
    {"lossless-slices", I420, W, H, 6, SHAPES, 0, "slices=3", MAIN, 0},
    {"qp10", I420, W, H, 8, SHAPES, 10, "", EVERY, 0},
    {"qp10-cavlc", I420, W, H, 8, NATURAL, 10, "cabac=0", MAIN, 0},
    {"qp10-noise", I420, W, H, 5, NOISE, 10, "", MAIN, 0},
    {"qp26-natural", I420, W, H, 10, NATURAL, 26, "", ALLC, 0},
    {"qp51", I420, W, H, 10, SHAPES, 51, "", EVERY, 0},
    {"qp51-cavlc", I420, W, H, 10, SHAPES, 51, "cabac=0", ALLC, 0},
    {"qp51-gradient", I420, W, H, 10, GRADIENT, 51, "", MAIN, 0},
    {"qp51-noise", I420, W, H, 5, NOISE, 51, "", MAIN, 0},

    /* Slices. */
    {"slices3", I420, W, H, 8, SHAPES, 26, "slices=3", EVERY, 0},
    {"slices3-cavlc", I420, W, H, 8, SHAPES, 26, "slices=3 cabac=0", MAIN, 0},
    {"slices8", I420, W, H, 6, SHAPES, 26, "slices=8", MAIN, 0},
    {"slice-max-mbs20", I420, W, H, 8, SHAPES, 26, "slice-max-mbs=20", ALLC, 0},
    {"slice-max-mbs7-cavlc", I420, W, H, 8, SHAPES, 26, "slice-max-mbs=7 cabac=0", MAIN, 0},
    {"slice-max-mbs30-min10", I420, W, H, 8, SHAPES, 26, "slice-max-mbs=30 slice-min-mbs=10", MAIN, 0},
    {"slice-max-size300", I420, W, H, 8, NATURAL, 26, "slice-max-size=300", MAIN, 0},
    {"slice-max-size200-cavlc", I420, W, H, 8, NATURAL, 26, "slice-max-size=200 cabac=0", MAIN, 0},
    {"slices3-tff", I420, W, H, 8, SHAPES, 26, "slices=3 tff", ALLC, 0},
    {"slice-max-mbs22-tff", I420, W, H, 8, SHAPES, 26, "slice-max-mbs=22 tff", MAIN, 0},
    {"slices2-deblock", I420, W, H, 8, SHAPES, 30, "slices=2 deblock=2:2", MAIN, 0},

    /* Picture sizes that are not whole macroblocks. */
    {"size-1918x1078", I420, 1918, 1078, 3, NATURAL, 26, "bframes=1", MAIN, 0},
    {"size-34x18", I420, 34, 18, 8, SHAPES, 26, "", EVERY, 0},
    {"size-16x16", I420, 16, 16, 6, SHAPES, 26, "", MAIN, 0},
    {"size-36x20-tff", I420, 36, 20, 6, SHAPES, 26, "tff", MAIN, 0},
    {"size-33x17-444", I444, 33, 17, 8, SHAPES, 26, "", ALLC, 0},
    {"size-33x17-444-lossless-cavlc", I444, 33, 17, 6, NOISE, 0, "cabac=0", ALLC, 0},
    {"size-33x17-rgb", RGB, 33, 17, 8, SHAPES, 26, "", MAIN, 0},
    {"size-34x18-422-tff", I422, 34, 18, 6, SHAPES, 26, "tff", ALLC, 0},
    {"size-200x72", I420, 200, 72, 8, NATURAL, 26, "", MAIN, 0},

    /* 4:2:2. */
    {"i422-cabac", I422, W, H, 10, SHAPES, 26, "", ALLC, 0},
    {"i422-cavlc", I422, W, H, 10, SHAPES, 26, "cabac=0", ALLC, 0},
    {"i422-tff", I422, W, H, 8, SHAPES, 26, "tff", ALLC, 0},
    {"i422-bff-cavlc", I422, W, H, 8, SHAPES, 26, "bff cabac=0", MAIN, 0},
    {"i422-lossless-cabac", I422, W, H, 6, SHAPES, 0, "", ALLC, 0},
    {"i422-lossless-cavlc", I422, W, H, 6, NOISE, 0, "cabac=0", ALLC, 0},
    {"i422-qp10-no-8x8dct", I422, W, H, 8, NATURAL, 10, "no-8x8dct", ALLC, 0},
    {"i422-qp51", I422, W, H, 8, SHAPES, 51, "", ALLC, 0},
    {"i422-cqm-jvt", I422, W, H, 8, SHAPES, 26, "cqm=jvt", ALLC, 0},
    {"i422-cqm-custom-cavlc", I422, W, H, 8, SHAPES, 26, CQM_KEYS " cabac=0", MAIN, 0},
    {"i422-b16-temporal", I422, W, H, 20, SHAPES, 26, "bframes=16 direct=temporal", ALLC, 0},
    {"i422-slices-constrained-intra", I422, W, H, 8, SHAPES, 26, "slices=3 constrained-intra", MAIN, 0},
    {"i422-keyint1-cavlc", I422, W, H, 4, NATURAL, 26, "keyint=1 cabac=0", ALLC, 0},

    /* 4:4:4. */
    {"i444-cabac", I444, W, H, 10, SHAPES, 26, "", ALLC, 0},
    {"i444-cavlc", I444, W, H, 10, SHAPES, 26, "cabac=0", ALLC, 0},
    {"i444-tff", I444, W, H, 8, SHAPES, 26, "tff", ALLC, 0},
    {"i444-bff-cavlc", I444, W, H, 8, SHAPES, 26, "bff cabac=0", MAIN, 0},
    {"i444-lossless-cabac", I444, W, H, 6, SHAPES, 0, "", ALLC, 0},
    {"i444-lossless-cavlc", I444, W, H, 6, NATURAL, 0, "cabac=0", ALLC, 0},
    {"i444-no-8x8dct-cavlc", I444, W, H, 8, SHAPES, 26, "no-8x8dct cabac=0", MAIN, 0},
    {"i444-qp10", I444, W, H, 8, NATURAL, 10, "", ALLC, 0},
    {"i444-qp51", I444, W, H, 8, SHAPES, 51, "", ALLC, 0},
    {"i444-cqm-custom", I444, W, H, 8, SHAPES, 26, CQM_KEYS, ALLC, 0},
    {"i444-cqmfile", I444, W, H, 8, NATURAL, 26, "cqmfile=@cqm", ALLC, 0},
    {"i444-cqm-jvt-cavlc", I444, W, H, 8, SHAPES, 26, "cqm=jvt cabac=0", MAIN, 0},
    {"i444-partitions-all", I444, W, H, 8, SHAPES, 26, "partitions=all", ALLC, 0},
    {"i444-constrained-intra-cavlc", I444, W, H, 8, SHAPES, 26, "constrained-intra cabac=0", MAIN, 0},
    {"i444-chroma-qp-offset", I444, W, H, 8, SHAPES, 30, "chroma-qp-offset=5", MAIN, 0},
    {"i444-b16-strict", I444, W, H, 20, SHAPES, 26, "bframes=16 b-pyramid=strict", MAIN, 0},

    /* RGB input, coded as 4:4:4. */
    {"rgb-cabac", RGB, W, H, 8, NATURAL, 26, "", ALLC, 0},
    {"rgb-cavlc", RGB, W, H, 8, SHAPES, 26, "cabac=0", ALLC, 0},
    {"rgb-lossless", RGB, W, H, 6, SHAPES, 0, "", ALLC, 0},
    {"rgb-lossless-cavlc-tff", RGB, W, H, 6, NATURAL, 0, "tff cabac=0", MAIN, 0},
    {"rgb-tff", RGB, W, H, 8, SHAPES, 26, "tff", ALLC, 0},
    {"bgr", BGR, W, H, 6, SHAPES, 26, "", ALLC, 0},
    {"bgra", BGRA, W, H, 6, SHAPES, 26, "", ALLC, 0},
    {"rgb-vflip", RGB | VFLIP, W, H, 6, SHAPES, 26, "", MAIN, 0},

    /* The other caller layouts of the same three formats. */
    {"yv12", YV12, W, H, 6, SHAPES, 26, "", EVERY, 0},
    {"nv12", NV12, W, H, 6, SHAPES, 26, "", EVERY, 0},
    {"nv21", NV21, W, H, 6, SHAPES, 26, "", MAIN, 0},
    {"i420-vflip", I420 | VFLIP, W, H, 6, SHAPES, 26, "", MAIN, 0},
    {"yv16", YV16, W, H, 6, SHAPES, 26, "", MAIN, 0},
    {"nv16", NV16, W, H, 6, SHAPES, 26, "", ALLC, 0},
    {"yv24", YV24, W, H, 6, SHAPES, 26, "", MAIN, 0},
    {"v210", V210, 192, 96, 6, SHAPES, 26, "", RUN_HIGH_ALL, 0},

    /* Motion search. */
    {"me-dia", I420, W, H, 10, SHAPES, 26, "me=dia", MAIN, 0},
    {"me-hex", I420, W, H, 10, NATURAL, 26, "me=hex", MAIN, 0},
    {"me-umh", I420, W, H, 10, NATURAL, 26, "me=umh", ALLC, 0},
    {"me-umh-merange32", I420, W, H, 10, SHAPES, 26, "me=umh merange=32", MAIN, 0},
    {"me-esa", I420, W, H, 8, SHAPES, 26, "me=esa", MAIN, 0},
    {"me-tesa", I420, W, H, 8, NATURAL, 26, "me=tesa", MAIN, 0},
    {"me-tesa-444", I444, W, H, 6, SHAPES, 26, "me=tesa", MAIN, 0},
    {"me-dia-tff", I420, W, H, 8, SHAPES, 26, "me=dia tff", MAIN, 0},
    {"subme0", I420, W, H, 10, SHAPES, 26, "subme=0", MAIN, 0},
    {"subme0-cavlc-tff", I420, W, H, 8, SHAPES, 26, "subme=0 cabac=0 tff", MAIN, 0},
    {"subme1", I420, W, H, 10, NATURAL, 26, "subme=1", MAIN, 0},
    {"subme2", I420, W, H, 10, SHAPES, 26, "subme=2", MAIN, 0},
    {"subme3", I420, W, H, 10, NATURAL, 26, "subme=3", MAIN, 0},
    {"subme4", I420, W, H, 10, SHAPES, 26, "subme=4", MAIN, 0},
    {"subme5", I420, W, H, 10, NATURAL, 26, "subme=5", MAIN, 0},
    {"subme1-444", I444, W, H, 8, SHAPES, 26, "subme=1", ALLC, 0},
    {"no-chroma-me", I420, W, H, 8, SHAPES, 26, "no-chroma-me", MAIN, 0},

    /* Partitions (the key sets the inter partitions). */
    {"partitions-none", I420, W, H, 8, SHAPES, 26, "partitions=none", MAIN, 0},
    {"partitions-p8x8", I420, W, H, 8, SHAPES, 26, "partitions=p8x8", MAIN, 0},
    {"partitions-p4x4", I420, W, H, 8, NATURAL, 26, "partitions=p8x8,p4x4,b8x8", MAIN, 0},
    {"partitions-all", I420, W, H, 8, SHAPES, 26, "partitions=all", EVERY, 0},
    {"partitions-all-cavlc", I420, W, H, 8, NATURAL, 26, "partitions=all cabac=0", MAIN, 0},
    {"partitions-i4x4-no-8x8dct", I420, W, H, 8, SHAPES, 26, "partitions=i4x4 no-8x8dct", MAIN, 0},
    {"partitions-all-422", I422, W, H, 8, SHAPES, 26, "partitions=all", MAIN, 0},

    /* Constrained intra prediction. */
    {"constrained-intra", I420, W, H, 10, SHAPES, 26, "constrained-intra", ALLC, 0},
    {"constrained-intra-cavlc", I420, W, H, 10, SHAPES, 26, "constrained-intra cabac=0", MAIN, 0},
    {"constrained-intra-tff", I420, W, H, 8, SHAPES, 26, "constrained-intra tff", MAIN, 0},

    /* Weighted bi-prediction. */
    {"weightb", I420, W, H, 10, GRADIENT, 26, "weightb", MAIN, 0},
    {"no-weightb", I420, W, H, 10, GRADIENT, 26, "no-weightb", MAIN, 0},
    {"weightb-strict-cavlc", I420, W, H, 10, SHAPES, 26, "weightb b-pyramid=strict cabac=0", MAIN, 0},
    {"weightb-temporal-tff", I420, W, H, 10, SHAPES, 26, "weightb direct=temporal tff", MAIN, 0},

    /* Quantisation details and stream extras. */
    {"chroma-qp-offset-neg", I420, W, H, 8, SHAPES, 26, "chroma-qp-offset=-4", MAIN, 0},
    {"no-fast-pskip", I420, W, H, 8, SHAPES, 26, "no-fast-pskip", MAIN, 0},
    {"no-dct-decimate", I420, W, H, 8, SHAPES, 26, "no-dct-decimate", MAIN, 0},
    {"deadzones", I420, W, H, 8, NATURAL, 26, "deadzone-inter=6 deadzone-intra=4", MAIN, 0},
    {"nr", I420, W, H, 8, NATURAL, 26, "nr=300", MAIN, 0},
    {"aud", I420, W, H, 8, SHAPES, 26, "aud", MAIN, 0},
    {"length-prefixed", I420, W, H, 8, SHAPES, 26, "annexb=0", MAIN, 0},
    {"global-header", I420, W, H, 12, SHAPES, 26, "global-header keyint=5", MAIN, 0},
    {"length-prefixed-global-header-cavlc", I420, W, H, 8, SHAPES, 26, "annexb=0 global-header cabac=0", MAIN, 0},
    {"sps-id", I420, W, H, 6, SHAPES, 26, "sps-id=5", MAIN, 0},
    {"fake-interlaced", I420, W, H, 8, SHAPES, 26, "fake-interlaced", MAIN, 0},
    {"pic-struct", I420, W, H, 8, SHAPES, 26, "pic-struct", MAIN, 0},
    {"pic-struct-fake-interlaced-slices", I420, W, H, 8, SHAPES, 26, "pic-struct fake-interlaced slices=2", MAIN, 0},
    {"crop-rect", I420, W, H, 8, SHAPES, 26, "crop-rect=2,4,6,8", MAIN, 0},
    {"crop-rect-444-tff", I444, W, H, 6, SHAPES, 26, "crop-rect=1,4,3,0 tff", ALLC, 0},

    /* Content. */
    {"gradient", I420, W, H, 10, GRADIENT, 26, "", ALLC, 0},
    {"noise", I420, W, H, 6, NOISE, 26, "", ALLC, 0},
    {"scene-change", I420, W, H, 16, SCENE, 26, "", EVERY, 0},
    {"scene-change-cavlc-b0", I420, W, H, 16, SCENE, 26, "cabac=0 bframes=0 ref=2", MAIN, 0},
    {"natural", I420, W, H, 12, NATURAL, 26, "", EVERY, 0},

    /* Longer clips: frame_num and POC wrap, references are pruned and
     * marked out, the DPB fills. */
    {"long-natural-cif", I420, 352, 288, 30, NATURAL, 26, "", MAIN, 0},
    {"long-strict-ref2", I420, W, H, 40, SHAPES, 26, "b-pyramid=strict ref=2 keyint=20", MAIN, 0},
    {"long-ref16", I420, W, H, 40, NATURAL, 26, "ref=16 keyint=infinite", MAIN, 0},
    {"long-tff-ref4", I420, W, H, 30, SHAPES, 26, "tff ref=4", ALLC, 0},
    {"long-b16-strict-cavlc", I420, W, H, 40, SCENE, 26, "bframes=16 ref=4 b-pyramid=strict cabac=0", MAIN, 0},
    {"long-dpb-size", I420, W, H, 30, SHAPES, 26, "dpb-size=6 ref=2 bframes=2", MAIN, 0},
    {"long-i444-ref4-b0", I444, W, H, 30, NATURAL, 26, "ref=4 bframes=0 keyint=12", ALLC, 0},
};

// Empty on purpose of its use: a case carries all its input in the parameter, and gtest builds a
// new fixture object for each one, so no state passes between cases and they can run alone or in
// any order. The class name becomes part of the test name, which keeps these tests apart from
// other suites instantiated under the same E2E prefix.
class Matrix : public ::testing::TestWithParam<Case> {};

// The body makes no check of its own, so a case fails only through what run_case reports. Each row
// is a separate test, so one failing row does not stop the rest, and a single one can be picked
// with a gtest filter.
TEST_P(Matrix, DecodesBitExact) { run_case(GetParam()); }

// The count is taken here, where matrix is still an array; inside a function that receives it as a
// pointer, sizeof would give the pointer's size. Rows that are not for this build are dropped
// before registration, so they are absent from the results, not listed as skipped. ValuesIn copies
// the returned list, so the temporary may go away. The names have hyphens, which gtest does not
// accept, so they pass through case_test_name; two rows must not end up with the same name, since
// gtest rejects duplicates.
INSTANTIATE_TEST_SUITE_P(E2E, Matrix, ::testing::ValuesIn(cases_of_this_build(matrix, sizeof(matrix) / sizeof(matrix[0]))),
                         [](const ::testing::TestParamInfo<Case> &info) { return case_test_name(info.param); });

} // namespace
