/*
 * decoded.h: the pictures of an encoded file as libavcodec's H.264 decoder
 * gives them, plane by plane, for the tests that compare a lossless encode with
 * its source sample by sample.
 */
#ifndef ZARN_TEST_DECODED_H
#define ZARN_TEST_DECODED_H

#include "harness.h"

#include "tests/support/avc_decode.h"

#include <functional>

namespace decoded {

struct Picture {
    int w = 0, h = 0, log2_cw = 0, log2_ch = 0, depth = 8;
    int interlaced = 0, tff = 0, full_range = 0;
    std::vector<std::vector<unsigned>> planes;
    int plane_w(int p) const { return p ? -((-w) >> log2_cw) : w; }
    int plane_h(int p) const { return p ? -((-h) >> log2_ch) : h; }
    unsigned at(int p, int x, int y) const { return planes[p][(size_t)y * plane_w(p) + x]; }
};

/* Every picture of an Annex B file; *ok false when the decoder refused data. */
static inline std::vector<Picture> decode_file(const std::string &path, bool *ok)
{
    std::vector<Picture> out;
    std::string stream = harness::read_file(path);
    AVCodecContext *ctx = zarn_test::avc_decoder_open([](AVCodecContext *c) {
        c->thread_count = 1;
        c->err_recognition = AV_EF_EXPLODE;
    });
    *ok = ctx != nullptr;
    if (!ctx)
        return out;
    *ok = zarn_test::avc_decode_annexb(ctx, (const uint8_t *)stream.data(), stream.size(), [&](const AVFrame *f) {
        Picture pic;
        const AVPixFmtDescriptor *d = av_pix_fmt_desc_get((AVPixelFormat)f->format);
        pic.w = f->width;
        pic.h = f->height;
        pic.log2_cw = d->log2_chroma_w;
        pic.log2_ch = d->log2_chroma_h;
        pic.depth = d->comp[0].depth;
        pic.interlaced = f->interlaced_frame;
        pic.tff = f->top_field_first;
        pic.full_range = f->color_range == AVCOL_RANGE_JPEG;
        for (int p = 0; p < 3; p++) {
            std::vector<unsigned> plane;
            for (int y = 0; y < pic.plane_h(p); y++)
                for (int x = 0; x < pic.plane_w(p); x++)
                    plane.push_back(zarn_test::avc_sample(f, pic.depth > 8 ? 2 : 1, p, x, y));
            pic.planes.push_back(plane);
        }
        out.push_back(pic);
        return true;
    });
    avcodec_free_context(&ctx);
    return out;
}

/* The first sample where a picture differs from source(p, x, y) given at depth
 * bits (widened to the build's depth by a shift), "" when all agree. */
static inline std::string difference(const Picture &pic, int depth, const std::function<unsigned(int, int, int)> &source)
{
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < pic.plane_h(p); y++)
            for (int x = 0; x < pic.plane_w(p); x++) {
                unsigned want = source(p, x, y) << (pic.depth - depth), got = pic.at(p, x, y);
                if (want != got)
                    return "plane " + std::to_string(p) + " x " + std::to_string(x) + " y " + std::to_string(y) +
                           ": decoded " + std::to_string(got) + ", source " + std::to_string(want);
            }
    return "";
}

} // namespace decoded

#endif
