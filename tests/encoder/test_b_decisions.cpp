/*
 * test_b_decisions.cpp: the B-macroblock decisions at the sub-pel levels
 * where RD takes them over (7 and up) against the level below, where the
 * estimates decide. Intra and the 8x8 transform compete with the RD cost of
 * the inter choice: in content neither reference holds some B macroblocks go
 * intra, and the 8x8 transform keeps about the share the estimates give it.
 * Every stream decodes to the encoder's reconstruction.
 */
#include "tests/encoder/encoder_test_util.h"

#include <cmath>

using namespace enc_test;

namespace
{

const int width = 160, height = 96, frames = 13;

/* A texture under a camera that zooms and pans, with a block that moves across it
 * (covering and uncovering the background) and shows a new face in every
 * frame: content that neither reference of a B picture holds. */
picture occlusion_picture(int index)
{
    picture pic;
    pic.width = width;
    pic.height = height;
    pic.csp = ZARN_CSP_I420;
    const double s = ZARN_PIXEL_MAX / 255.0;
    std::mt19937 rng(1234 + index);
    for (int p = 0; p < 3; p++) {
        const int w = pic.plane_width(p), h = pic.plane_height(p);
        const int k = width / w;
        pic.plane[p].resize((size_t)w * h);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const double z = 1 + 0.03 * index, X = (x * k - 80) * z + 80 + 1.5 * index, Y = (y * k - 48) * z + 48;
                double v = 128 + 50 * sin(X / 6.0 + p) * cos(Y / 8.0) + 25 * sin((X + 2 * Y) / 11.0);
                const int bx = x * k - (8 + 7 * index), by = y * k - (16 + 2 * index);
                if (bx >= 0 && bx < 40 && by >= 0 && by < 40)
                    v = 40 + rng() % 176;
                pic.plane[p][(size_t)y * w + x] = (pixel)zarn_clip3((int)lround(v * s), 0, ZARN_PIXEL_MAX);
            }
    }
    return pic;
}

struct b_figures {
    int64_t intra = 0;     /* intra macroblocks of the B pictures */
    int64_t coded = 0;     /* inter macroblocks of the B pictures with luma coefficients */
    int64_t with_8x8 = 0;  /* of which with the 8x8 transform */
    int b_pictures = 0;
};

/* Encodes the clip at the given sub-pel level, checks the decoded pictures
 * against the reconstruction, and counts the B pictures' decisions. */
b_figures encode_clip(int subme)
{
    b_figures f;
    log_capture log;
    zarn_param p;
    test_params(&p, width, height, &log);
    p.analyse.i_subme = subme;
    p.rc.i_qp_constant = 24;
    p.i_bframes = 3;
    p.i_b_pyramid = 0;
    p.b_cabac = 1;
    p.analyse.b_8x8dct = 1;
    p.analyse.b_psy = 0;
    p.i_log_level = ZARN_LOG_INFO; /* the counters behind the final statistics */
    const std::string dump = temp_path("bdec");
    p.psz_dump_yuv = (char *)dump.c_str();
    zarn_encoder *h = zarn_encoder_open(&p);
    EXPECT_NE(h, nullptr);
    if (!h)
        return f;

    std::vector<picture> pics;
    for (int i = 0; i < frames; i++)
        pics.push_back(occlusion_picture(i));
    /* One thread, no lookahead thread: each call that returns a picture has
     * just coded it, so the growth of the counters belongs to its type. */
    std::vector<uint8_t> stream;
    zarn_nal *nal;
    int count;
    EXPECT_GE(zarn_encoder_headers(h, &nal, &count), 0);
    append_nals(stream, nal, count);
    for (int i = 0; i <= frames; i++) {
        if (i == frames && !zarn_encoder_frames_pending(h))
            break;
        zarn_picture in, out;
        zarn_picture_clear(&out);
        const int64_t dct0 = h->stat.i_mb_count_8x8dct[0], dct1 = h->stat.i_mb_count_8x8dct[1];
        int s;
        if (i < frames) {
            picture_attach(&in, pics[i]);
            in.i_pts = i;
            s = zarn_encoder_encode(h, &nal, &count, &in, &out);
        } else {
            s = zarn_encoder_encode(h, &nal, &count, NULL, &out);
            i--; /* flush until nothing is pending */
        }
        EXPECT_GE(s, 0);
        if (s < 0)
            break;
        if (s > 0) {
            append_nals(stream, nal, count);
            if (ZARN_FRAMETYPE_IS_B(out.i_type)) {
                f.b_pictures++;
                f.coded += h->stat.i_mb_count_8x8dct[0] - dct0;
                f.with_8x8 += h->stat.i_mb_count_8x8dct[1] - dct1;
            }
        }
    }
    const int64_t *b = h->stat.i_mb_count[ZARN_SLICE_TYPE_B];
    f.intra = b[ZARN_MB_I4x4] + b[ZARN_MB_I8x8] + b[ZARN_MB_I16x16] + b[ZARN_MB_I_PCM];
    zarn_encoder_destroy(h);
    EXPECT_FALSE(log_has(log, "internal error"));

    std::vector<decoded_picture> decoded;
    EXPECT_TRUE(decode_stream(stream, decoded));
    std::vector<picture> recon = read_dump(dump, pics[0], frames);
    unlink(dump.c_str());
    EXPECT_EQ((int)decoded.size(), frames);
    EXPECT_EQ((int)recon.size(), frames);
    for (int i = 0; i < frames && i < (int)decoded.size() && i < (int)recon.size(); i++)
        EXPECT_TRUE(same_picture(decoded[i], recon[i])) << "subme " << subme << ", picture " << i;
    return f;
}

TEST(BDecisions, IntraAndTransformSizeCompeteWithTheRdCostOfTheInterChoice)
{
    const b_figures est = encode_clip(6), rd = encode_clip(7), rd_refined = encode_clip(9);
    ASSERT_GT(est.b_pictures, 4);
    ASSERT_EQ(rd.b_pictures, est.b_pictures);
    ASSERT_GT(est.coded, 20);
    ASSERT_GT(rd.coded, 20);
    ASSERT_GT(rd_refined.coded, 20);

    /* The changing block is cheapest as intra in several B macroblocks. */
    EXPECT_GT(est.intra, 0);
    EXPECT_GT(rd.intra, 0);
    EXPECT_GT(rd_refined.intra, 0);

    /* The RD test of the 8x8 transform gives it at least about the share the
     * estimates give it (compared with the SATD estimate, the 8x8 RD cost
     * would lose almost every time). In 8-bit the two shares are close; at
     * higher depths RD takes the 8x8 transform more often. */
    const double share_est = (double)est.with_8x8 / est.coded;
    const double share_rd = (double)rd.with_8x8 / rd.coded;
    const double share_refined = (double)rd_refined.with_8x8 / rd_refined.coded;
    EXPECT_GT(share_rd, share_est - 0.15) << "subme 6 " << share_est << ", subme 7 " << share_rd;
    EXPECT_GT(share_refined, share_est - 0.15) << "subme 6 " << share_est << ", subme 9 " << share_refined;
    if (ZARN_BIT_DEPTH == 8) {
        EXPECT_NEAR(share_rd, share_est, 0.15);
        EXPECT_NEAR(share_refined, share_est, 0.15);
    }
}

} // namespace
