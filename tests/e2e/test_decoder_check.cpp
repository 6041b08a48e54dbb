/*
 * test_decoder_check.cpp: the harness checks itself. Pictures written as
 * I_PCM macroblocks (raw samples, no prediction, no transform) by a stream
 * writer of a few lines must come back from the decoder wrapper exactly, in
 * every chroma format and layout the build supports: so a mismatch in the
 * matrix is the encoder's, not a misread plane, a swapped GBR order or a
 * cropping slip of the harness.
 */
#include "tests/support/e2e/harness.h"
#include "tests/support/build_cases.h"

#include <gtest/gtest.h>

using namespace e2e;

namespace {

class Writer {
  public:
    void u(uint32_t v, int n)
    {
        for (int i = n - 1; i >= 0; i--) {
            cur_ = (uint8_t)(cur_ << 1 | ((v >> i) & 1));
            if (++bits_ == 8) {
                out_.push_back(cur_);
                cur_ = 0;
                bits_ = 0;
            }
        }
    }
    void ue(uint32_t v)
    {
        uint64_t x = (uint64_t)v + 1;
        int len = 0;
        while ((x >> len) > 1)
            len++;
        u(0, len);
        u((uint32_t)x, len + 1);
    }
    void se(int32_t v) { ue(v > 0 ? (uint32_t)(2 * v - 1) : (uint32_t)(-2 * v)); }
    void align_zero()
    {
        while (bits_)
            u(0, 1);
    }
    void trailing()
    {
        u(1, 1);
        align_zero();
    }
    /* Framed as an Annex B NAL unit with emulation prevention. */
    void nal(int ref_idc, int type, std::vector<uint8_t> *stream)
    {
        const uint8_t head[5] = {0, 0, 0, 1, (uint8_t)(ref_idc << 5 | type)};
        stream->insert(stream->end(), head, head + 5);
        int zeros = 0;
        for (uint8_t b : out_) {
            if (zeros >= 2 && b <= 3) {
                stream->push_back(3);
                zeros = 0;
            }
            stream->push_back(b);
            zeros = b ? 0 : zeros + 1;
        }
        out_.clear();
    }

  private:
    std::vector<uint8_t> out_;
    uint8_t cur_ = 0;
    int bits_ = 0;
};

/* One IDR access unit of I_PCM macroblocks per frame, headers first. */
std::vector<uint8_t> pcm_access_unit(const Frame &f, int depth, bool rgb, int idr_id, bool headers)
{
    std::vector<uint8_t> s;
    Writer w;
    const int chroma_format = f.shift_y ? 1 : f.shift_x ? 2 : 3;
    const int wmb = (f.width + 15) / 16, hmb = (f.height + 15) / 16;
    if (headers) {
        w.u(244, 8);
        w.u(0, 8);  /* constraint flags, reserved */
        w.u(52, 8); /* level */
        w.ue(0);
        w.ue((uint32_t)chroma_format);
        if (chroma_format == 3)
            w.u(0, 1);
        w.ue((uint32_t)depth - 8);
        w.ue((uint32_t)depth - 8);
        w.u(0, 1); /* no transform bypass */
        w.u(0, 1); /* no sequence matrices */
        w.ue(0);   /* log2_max_frame_num - 4 */
        w.ue(2);   /* POC type */
        w.ue(0);   /* no references */
        w.u(0, 1);
        w.ue((uint32_t)wmb - 1);
        w.ue((uint32_t)hmb - 1);
        w.u(1, 1); /* frame MBs only */
        w.u(1, 1); /* direct 8x8 inference */
        const int cx = chroma_format == 3 ? 1 : 2, cy = chroma_format == 1 ? 2 : 1;
        const int right = 16 * wmb - f.width, bottom = 16 * hmb - f.height;
        w.u(right || bottom, 1);
        if (right || bottom) {
            w.ue(0);
            w.ue((uint32_t)(right / cx));
            w.ue(0);
            w.ue((uint32_t)(bottom / cy));
        }
        w.u(1, 1); /* VUI */
        w.u(0, 1); /* aspect ratio */
        w.u(0, 1); /* overscan */
        w.u(1, 1); /* signal type */
        w.u(5, 3);
        w.u(rgb, 1);
        w.u(1, 1); /* colour description */
        w.u(2, 8);
        w.u(2, 8);
        w.u(rgb ? 0 : 2, 8);
        w.u(0, 1); /* chroma location */
        w.u(0, 1); /* timing */
        w.u(0, 1); /* NAL HRD */
        w.u(0, 1); /* VCL HRD */
        w.u(0, 1); /* pic_struct */
        w.u(0, 1); /* bitstream restriction */
        w.trailing();
        w.nal(3, 7, &s);

        w.ue(0);
        w.ue(0);
        w.u(0, 1); /* CAVLC */
        w.u(0, 1);
        w.ue(0);
        w.ue(0);
        w.ue(0);
        w.u(0, 1);
        w.u(0, 2);
        w.se(0);
        w.se(0);
        w.se(0);
        w.u(1, 1); /* deblocking control */
        w.u(0, 1);
        w.u(0, 1);
        w.trailing();
        w.nal(3, 8, &s);
    }
    w.ue(0);         /* first MB */
    w.ue(7);         /* I, all slices */
    w.ue(0);         /* PPS */
    w.u(0, 4);       /* frame_num */
    w.ue((uint32_t)idr_id);
    w.u(0, 2);       /* marking */
    w.se(0);         /* QP delta */
    w.ue(1);         /* no deblocking */
    auto sample = [&](int p, int x, int y) {
        const int pw = f.plane_width(p), ph = f.plane_height(p);
        return f.at(p, x < pw ? x : pw - 1, y < ph ? y : ph - 1);
    };
    const int mbw = 16 >> f.shift_x, mbh = 16 >> f.shift_y;
    for (int my = 0; my < hmb; my++)
        for (int mx = 0; mx < wmb; mx++) {
            w.ue(25); /* I_PCM */
            w.align_zero();
            for (int y = 0; y < 16; y++)
                for (int x = 0; x < 16; x++)
                    w.u(sample(0, 16 * mx + x, 16 * my + y), depth);
            for (int p = 1; p < 3; p++)
                for (int y = 0; y < mbh; y++)
                    for (int x = 0; x < mbw; x++)
                        w.u(sample(p, mbw * mx + x, mbh * my + y), depth);
        }
    w.trailing();
    w.nal(3, 5, &s);
    return s;
}

struct Format {
    const char *name;
    int csp, width, height;
};

const Format formats[] = {
    {"i420", ZARN_CSP_I420, 176, 120}, {"i420-34x18", ZARN_CSP_I420, 34, 18},
    {"i422", ZARN_CSP_I422, 176, 120}, {"i444", ZARN_CSP_I444, 176, 120},
    {"i444-33x17", ZARN_CSP_I444, 33, 17}, {"rgb", ZARN_CSP_RGB, 176, 120},
};

class DecoderCheck : public ::testing::TestWithParam<Format> {};

TEST_P(DecoderCheck, PcmPicturesComeBackExactly)
{
    const Format &fm = GetParam();
    const int depth = build_depth(), frames = 3;
    std::vector<Frame> src;
    std::vector<std::vector<uint8_t>> aus;
    for (int i = 0; i < frames; i++) {
        src.push_back(make_frame(i == 1 ? CONTENT_NATURAL : CONTENT_NOISE, i, frames, fm.width, fm.height, fm.csp,
                                 depth));
        aus.push_back(pcm_access_unit(src.back(), depth, csp_is_rgb(fm.csp), i & 1, i == 0));
    }
    std::vector<AccessUnit> units;
    for (int i = 0; i < frames; i++)
        units.push_back({aus[i].data(), (int)aus[i].size(), i, i});
    DecodeResult r = decode_stream(units);
    EXPECT_EQ("", r.complaints);
    ASSERT_EQ((size_t)frames, r.pictures.size());
    for (int i = 0; i < frames; i++) {
        const DecodedPicture &d = r.pictures[i];
        EXPECT_EQ(i, d.pts);
        EXPECT_EQ('I', d.type);
        EXPECT_TRUE(d.key);
        EXPECT_EQ((int)aus[i].size(), d.packet_size);
        EXPECT_EQ(depth, d.depth);
        EXPECT_EQ(csp_is_rgb(fm.csp), d.rgb);
        ASSERT_EQ(src[i].width, d.frame.width);
        ASSERT_EQ(src[i].height, d.frame.height);
        ASSERT_EQ(src[i].shift_x, d.frame.shift_x);
        ASSERT_EQ(src[i].shift_y, d.frame.shift_y);
        for (int p = 0; p < 3; p++)
            EXPECT_TRUE(src[i].plane[p] == d.frame.plane[p]) << "frame " << i << " plane " << p;
    }
}

INSTANTIATE_TEST_SUITE_P(E2E, DecoderCheck, ::testing::ValuesIn(zarn_test::csp_cases_of_this_build(formats)),
                         [](const ::testing::TestParamInfo<Format> &i) {
                             std::string n = i.param.name;
                             for (char &c : n)
                                 if (!isalnum((unsigned char)c))
                                     c = '_';
                             return n;
                         });

/* The caller layouts carry the same samples: unpacking what pack_picture
 * wrote gives the frame back (checked here once so that a layout slip is not
 * blamed on the library's import). */
TEST(ClipLayouts, PackedPlanesHoldTheFrame)
{
    const int depth = build_depth();
    const int bytes = depth > 8 ? 2 : 1;
    Frame f = make_frame(CONTENT_NOISE, 0, 1, 34, 18, ZARN_CSP_I420, depth);
    InputPicture in;
    pack_picture(f, ZARN_CSP_NV21 | ZARN_CSP_FLAG_VFLIP, depth, &in);
    ASSERT_EQ(2, in.pic.image.i_plane);
    auto at = [&](int plane, int unit, int row) {
        const uint8_t *p = in.pic.image.plane[plane] + (ptrdiff_t)row * in.pic.image.i_stride[plane] + unit * bytes;
        return bytes == 2 ? (int)(p[0] | p[1] << 8) : (int)p[0];
    };
    /* Bottom-up rows, V before U. */
    EXPECT_EQ(f.at(0, 5, 17), at(0, 5, 0));
    EXPECT_EQ(f.at(2, 3, 8), at(1, 6, 0));
    EXPECT_EQ(f.at(1, 3, 8), at(1, 7, 0));
    EXPECT_EQ(f.at(1, 4, 0), at(1, 9, 8));

    Frame g = make_frame(CONTENT_NATURAL, 0, 1, 8, 4, ZARN_CSP_RGB, depth);
    pack_picture(g, ZARN_CSP_BGRA, depth, &in);
    EXPECT_EQ(g.at(1, 2, 1), at(0, 8, 1)); /* B */
    EXPECT_EQ(g.at(0, 2, 1), at(0, 9, 1)); /* G */
    EXPECT_EQ(g.at(2, 2, 1), at(0, 10, 1)); /* R */
    EXPECT_EQ((1 << depth) - 1, at(0, 11, 1));
}

} // namespace
