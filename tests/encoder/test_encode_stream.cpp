/*
 * Whole encodes through the public entry points: open, headers, encode with the
 * reconstruction dumped, flush, destroy. libavcodec decodes every stream; each
 * decoded picture must equal the dumped reconstruction at its display position,
 * the frame count and order must match what the encoder returned, and a
 * lossless encode must give back the source.
 */
#include "tests/encoder/encoder_test_util.h"

using namespace enc_test;

namespace {

// Rows of the table are positional, so the order of the fields is part of the table. The fields
// from interlaced on have defaults, which lets a row stop after noise. A new field belongs at the
// end with a default of its own, or the existing rows would shift.
struct stream_case {
    const char *name;
    int csp;
    int width, height;
    int frames;
    int bframes, pyramid, keyint, refs;
    int cabac, deblock, qp;
    int slices;
    bool noise;
    int interlaced = 0;
    int open_gop = 0, intra_refresh = 0, frame_packing = -1;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// stream_case. Without it a failing case is printed as raw bytes.
void PrintTo(const stream_case &c, std::ostream *os)
{
    *os << c.name;
}

class EncodeStream : public ::testing::TestWithParam<stream_case> {};

TEST_P(EncodeStream, DecodesToTheReconstruction)
{
    const stream_case &c = GetParam();
    log_capture log;
    zarn_param p;
    test_params(&p, c.width, c.height, &log);
    // Only the chroma format comes from the case. The 16-bit flag that is already in the record is
    // kept, so that the input still matches the sample size of the build.
    p.i_csp = c.csp | (p.i_csp & ZARN_CSP_FLAG_16BIT);
    p.i_bframes = c.bframes;
    p.i_b_pyramid = c.pyramid;
    p.i_keyint = c.keyint;
    // A minimum of 1 fits the shortest keyint in the table, which is also 1.
    p.i_keyint_min = 1;
    p.i_frameref = c.refs;
    p.b_cabac = c.cabac;
    p.b_deblock = c.deblock;
    p.rc.i_qp_constant = c.qp;
    p.i_slices = c.slices;
    p.b_interlaced = c.interlaced;
    p.b_open_gop = c.open_gop;
    p.b_intra_refresh = c.intra_refresh;
    p.i_frame_packing = c.frame_packing;
    // The parameter record only points into this string, so it is declared at test scope and
    // outlives the encoder.
    const std::string dump = temp_path("dump");
    p.psz_dump_yuv = (char *)dump.c_str();

    zarn_encoder *h = zarn_encoder_open(&p);
    // Calling back() on an empty vector is undefined, hence the check before the last log line is
    // shown.
    ASSERT_NE(h, nullptr) << (log.lines.empty() ? "" : log.lines.back());
    std::vector<picture> pics;
    for (int i = 0; i < c.frames; i++)
        pics.push_back(make_picture(c.width, c.height, c.csp, i, c.noise));
    encode_result r = run_encode(h, pics);
    zarn_encoder_destroy(h);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ((int)r.frames.size(), c.frames);

    /* Decoding order: timestamps of decoding increase, and every picture is
     * returned once. */
    std::vector<int> seen(c.frames, 0);
    for (size_t i = 0; i < r.frames.size(); i++) {
        // The pts indexes seen below, so a value out of range has to end the test here and not
        // merely be recorded.
        ASSERT_GE(r.frames[i].pts, 0);
        ASSERT_LT(r.frames[i].pts, c.frames);
        seen[r.frames[i].pts]++;
        if (i)
            EXPECT_GT(r.frames[i].dts, r.frames[i - 1].dts);
        // A picture can't be shown before it is decoded. This must hold with B-frames too, where
        // the pts jump back and forth in coding order.
        EXPECT_LE(r.frames[i].dts, r.frames[i].pts);
        if (!c.bframes)
            EXPECT_FALSE(ZARN_FRAMETYPE_IS_B(r.frames[i].type));
    }
    // The number of frames already matches, so a picture returned twice means another one is lost;
    // this loop names both.
    for (int i = 0; i < c.frames; i++)
        EXPECT_EQ(seen[i], 1) << "picture " << i;
    EXPECT_TRUE(ZARN_FRAMETYPE_IS_I(r.frames[0].type));

    std::vector<decoded_picture> decoded;
    ASSERT_TRUE(decode_stream(r.stream, decoded));
    ASSERT_EQ((int)decoded.size(), c.frames);
    // All pictures of a case share one size and format, so the first can describe the whole dump.
    std::vector<picture> recon = read_dump(dump, pics[0], c.frames);
    unlink(dump.c_str());
    ASSERT_EQ((int)recon.size(), c.frames);
    for (int i = 0; i < c.frames; i++) {
        EXPECT_TRUE(same_picture(decoded[i], recon[i])) << "picture " << i;
        // QP 0 marks the lossless rows. There the decoded picture has to equal both the
        // reconstruction and the source.
        if (!c.qp)
            EXPECT_TRUE(same_picture(decoded[i], pics[i])) << "lossless picture " << i;
    }
}

// The last columns are easy to misread: "0, 0, 1" after noise means progressive, closed GOP, intra
// refresh on. The 50x38 row is not a multiple of 16 either way, so it is coded as 4x3 macroblocks
// (64x48) and cropped.
const stream_case stream_cases[] = {
    {"intra_cavlc", ZARN_CSP_I420, 64, 48, 3, 0, 0, 1, 1, 0, 0, 26, 0, false},
    {"intra_cabac", ZARN_CSP_I420, 64, 48, 3, 0, 0, 1, 1, 1, 0, 26, 0, false},
    {"p_frames", ZARN_CSP_I420, 48, 32, 6, 0, 0, 250, 2, 0, 0, 26, 0, false},
    {"short_gop", ZARN_CSP_I420, 48, 32, 7, 0, 0, 3, 1, 0, 0, 26, 0, false},
    {"b_frames", ZARN_CSP_I420, 48, 32, 8, 1, 0, 250, 2, 0, 0, 26, 0, false},
    {"b_pyramid_normal", ZARN_CSP_I420, 48, 32, 9, 3, 2, 250, 3, 0, 0, 26, 0, false},
    {"b_pyramid_strict", ZARN_CSP_I420, 48, 32, 9, 3, 1, 250, 3, 0, 0, 26, 0, false},
    {"cabac_b_pyramid_deblock", ZARN_CSP_I420, 48, 32, 9, 3, 2, 250, 3, 1, 1, 26, 0, false},
    {"cabac_p_slices_deblock", ZARN_CSP_I420, 64, 48, 5, 0, 0, 250, 2, 1, 1, 30, 3, true},
    {"odd_size_slices", ZARN_CSP_I420, 50, 38, 4, 0, 0, 250, 1, 0, 0, 26, 2, false},
    {"interlaced_cavlc", ZARN_CSP_I420, 48, 64, 5, 0, 0, 250, 2, 0, 1, 26, 0, false, 1},
    {"interlaced_cavlc_b", ZARN_CSP_I420, 48, 64, 7, 2, 0, 250, 2, 0, 1, 26, 0, true, 1},
    {"open_gop", ZARN_CSP_I420, 48, 32, 14, 2, 0, 6, 2, 1, 1, 26, 0, false, 0, 1},
    {"intra_refresh", ZARN_CSP_I420, 64, 32, 12, 0, 0, 5, 1, 0, 1, 26, 0, false, 0, 0, 1},
    {"frame_packing", ZARN_CSP_I420, 48, 32, 4, 0, 0, 250, 1, 1, 1, 26, 0, false, 0, 0, 0, 3},
    {"lossless_422", ZARN_CSP_I422, 32, 32, 3, 0, 0, 250, 1, 0, 0, 0, 0, true},
    {"lossless_444", ZARN_CSP_I444, 32, 32, 3, 0, 0, 250, 1, 0, 0, 0, 0, true},
};

// The names become part of the test names, so each must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Streams, EncodeStream, ::testing::ValuesIn(zarn_test::csp_cases_of_this_build(stream_cases)),
                         [](const ::testing::TestParamInfo<stream_case> &i) { return std::string(i.param.name); });

} // namespace
