/*
 * test_analyse_stream.cpp: whole encodes over the analysis settings (every
 * search method and sub-pel level, partitions, references, B-frames with each
 * direct mode, chroma motion estimation, the transform size, the chroma
 * formats, lossless and MBAFF), each decoded by libavcodec and compared with
 * the encoder's reconstruction: whatever the analysis decides must be coded
 * as decided.
 */
#include "tests/encoder/encoder_test_util.h"

#include <cmath>
#include <functional>

using namespace enc_test;

namespace
{

/* Smooth content drifting by (2, 1) pixels a frame, with a block moving its
 * own way and some grain, so that every kind of candidate has its chance. */
picture moving_picture(int width, int height, int csp, int index)
{
    picture pic;
    pic.width = width;
    pic.height = height;
    pic.csp = csp;
    // The levels below are written for 8 bits and scaled to the build's depth, by about 4.01 for
    // 10 bits.
    const double s = ZARN_PIXEL_MAX / 255.0;
    // The seed depends only on the frame number, so the grain changes from frame to frame but
    // repeats from run to run.
    std::mt19937 rng(99 + index);
    for (int p = 0; p < 3; p++) {
        const int w = pic.plane_width(p), h = pic.plane_height(p);
        // Luma pixels per sample of this plane: 2 and 2 for 4:2:0 chroma, 1 and 1 for 4:4:4, so
        // chroma moves with luma.
        const int kx = width / w, ky = height / h;
        pic.plane[p].resize((size_t)w * h);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const int X = x * kx + 2 * index, Y = y * ky + index;
                double v = 128 + 60 * sin(X / 7.0 + p) * cos(Y / 9.0) + 30 * sin((X + 2 * Y) / 13.0);
                // The block goes right 3 and up 2 pixels a frame against a background going left 2
                // and up 1. It covers columns 8 to 19 and rows 8 to 19 in frame 0, and by frame 6
                // columns 26 to 37, with only rows 0 to 7 still inside the picture.
                const int bx = x * kx - 3 * index + 8, by = y * ky + 2 * index;
                if (bx >= 16 && bx < 28 && by >= 8 && by < 20)
                    v = 220 - 2 * (bx + by) + 20 * p;
                // The cast comes before the subtraction, since an unsigned remainder below 3 would
                // wrap to a huge value.
                v += (int)(rng() % 7) - 3;
                pic.plane[p][(size_t)y * w + x] = (pixel)zarn_clip3((int)lround(v * s), 0, ZARN_PIXEL_MAX);
            }
    }
    return pic;
}

struct analysis_case {
    const char *name;
    int csp;
    std::function<void(zarn_param *)> set;
};

class AnalysisStream : public ::testing::TestWithParam<analysis_case>
{
};

TEST_P(AnalysisStream, DecodesToTheReconstruction)
{
    const analysis_case &c = GetParam();
    const int width = 64, height = 48, frames = 7;
    log_capture log;
    zarn_param p;
    test_params(&p, width, height, &log);
    // Replaces the chroma format but keeps the 16-bit flag as test_params left it.
    p.i_csp = c.csp | (p.i_csp & ZARN_CSP_FLAG_16BIT);
    // Far longer than the seven frames, so no periodic key frame cuts the inter prediction short.
    p.i_keyint = 250;
    // The case is applied after the defaults, so its settings win, and a |= in a case adds to the
    // default partitions.
    c.set(&p);
    const std::string dump = temp_path("dump");
    p.psz_dump_yuv = (char *)dump.c_str();

    zarn_encoder *h = zarn_encoder_open(&p);
    ASSERT_NE(h, nullptr) << (log.lines.empty() ? "" : log.lines.back());
    std::vector<picture> pics;
    for (int i = 0; i < frames; i++)
        pics.push_back(moving_picture(width, height, c.csp, i));
    encode_result r = run_encode(h, pics);
    // Destroyed before the assertions, so a failed one does not leak it, and before the dump is
    // read back.
    zarn_encoder_destroy(h);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ((int)r.frames.size(), frames);
    EXPECT_FALSE(log_has(log, "internal error"));

    std::vector<decoded_picture> decoded;
    ASSERT_TRUE(decode_stream(r.stream, decoded));
    ASSERT_EQ((int)decoded.size(), frames);
    std::vector<picture> recon = read_dump(dump, pics[0], frames);
    unlink(dump.c_str());
    ASSERT_EQ((int)recon.size(), frames);
    for (int i = 0; i < frames; i++) {
        EXPECT_TRUE(same_picture(decoded[i], recon[i])) << "picture " << i;
        // A reconstruction that matches the decoder can still differ from the source, so at QP 0
        // the source is compared too.
        if (!p.rc.i_qp_constant)
            EXPECT_TRUE(same_picture(decoded[i], pics[i])) << "lossless picture " << i;
    }
}

const analysis_case cases[] = {
    {"dia_subme0_cavlc", ZARN_CSP_I420,
     [](zarn_param *p) {
         p->analyse.i_me = ZARN_ME_DIA;
         p->analyse.i_subme = 0;
         p->b_cabac = 0;
     }},
    {"hex_subme1_refs2", ZARN_CSP_I420,
     [](zarn_param *p) {
         p->analyse.i_me = ZARN_ME_HEX;
         p->analyse.i_subme = 1;
         p->i_frameref = 2;
         p->analyse.b_fast_pskip = 0;
     }},
    {"umh_subme2_b2_spatial", ZARN_CSP_I420,
     [](zarn_param *p) {
         p->analyse.i_me = ZARN_ME_UMH;
         p->analyse.i_subme = 2;
         p->i_bframes = 2;
         p->analyse.i_direct = ZARN_DIRECT_PRED_SPATIAL;
     }},
    {"esa_subme3_b3_temporal", ZARN_CSP_I420,
     [](zarn_param *p) {
         p->analyse.i_me = ZARN_ME_ESA;
         p->analyse.i_subme = 3;
         p->i_bframes = 3;
         p->i_b_pyramid = 2;
         // Temporal direct scales the vectors of the co-located block by picture distance, and the
         // pyramid and extra references vary those distances.
         p->analyse.i_direct = ZARN_DIRECT_PRED_TEMPORAL;
         p->i_frameref = 3;
     }},
    {"tesa_subme4_b1_auto", ZARN_CSP_I420,
     [](zarn_param *p) {
         p->analyse.i_me = ZARN_ME_TESA;
         p->analyse.i_subme = 4;
         p->i_bframes = 1;
         p->analyse.i_direct = ZARN_DIRECT_PRED_AUTO;
     }},
    {"all_partitions_refs4_cavlc", ZARN_CSP_I420,
     [](zarn_param *p) {
         p->i_frameref = 4;
         p->i_bframes = 2;
         p->b_cabac = 0;
         p->analyse.inter_partitions = ZARN_ANALYSE_I4x4 | ZARN_ANALYSE_I8x8 | ZARN_ANALYSE_P8x8 |
                                       ZARN_ANALYSE_P4x4 | ZARN_ANALYSE_B8x8;
     }},
    {"single_refs_no_chroma_me_4x4dct", ZARN_CSP_I420,
     [](zarn_param *p) {
         p->i_frameref = 3;
         p->i_bframes = 2;
         p->analyse.b_mixed_refs = 0;
         p->analyse.b_chroma_me = 0;
         // In H.264 intra 8x8 needs the 8x8 transform, so this case also leaves out I8x8.
         p->analyse.b_8x8dct = 0;
     }},
    {"no_partitions", ZARN_CSP_I420,
     [](zarn_param *p) {
         p->i_bframes = 1;
         p->analyse.inter_partitions = 0;
         p->analyse.intra_partitions = 0;
     }},
    {"mbaff_b2", ZARN_CSP_I420,
     [](zarn_param *p) {
         // 48 lines are one and a half macroblock pairs, so the coded picture is padded to 64
         // lines and cropped.
         p->b_interlaced = 1;
         p->i_bframes = 2;
         p->i_frameref = 2;
     }},
    {"lossless_b1", ZARN_CSP_I420,
     [](zarn_param *p) {
         p->rc.i_qp_constant = 0;
         p->i_bframes = 1;
         p->analyse.inter_partitions |= ZARN_ANALYSE_P4x4;
     }},
    {"chroma_422_b2", ZARN_CSP_I422,
     [](zarn_param *p) {
         p->i_bframes = 2;
         p->analyse.inter_partitions |= ZARN_ANALYSE_P4x4;
     }},
    {"chroma_444_b2_p4x4", ZARN_CSP_I444,
     [](zarn_param *p) {
         p->i_bframes = 2;
         p->i_frameref = 2;
         p->analyse.inter_partitions |= ZARN_ANALYSE_P4x4;
     }},
};

INSTANTIATE_TEST_SUITE_P(Settings, AnalysisStream, ::testing::ValuesIn(zarn_test::csp_cases_of_this_build(cases)),
                         [](const ::testing::TestParamInfo<analysis_case> &i) {
                             // GoogleTest accepts only letters, digits and underscores here and
                             // wants each name unique, so the names in the case table must keep to
                             // that.
                             return std::string(i.param.name);
                         });

} // namespace
