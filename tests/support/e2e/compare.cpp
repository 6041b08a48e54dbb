/*
 * compare.cpp: the picture checks: what the decoder returns against what the
 * encoder returned and dumped, and the reconstruction against the source.
 */
#include "tests/support/e2e/harness.h"

#include <gtest/gtest.h>
#include <math.h>

#include <map>
#include <sstream>

namespace e2e {

const char *frame_type_name(int type)
{
    switch (type) {
    case ZARN_FRAMETYPE_IDR: return "IDR";
    case ZARN_FRAMETYPE_I: return "I";
    case ZARN_FRAMETYPE_P: return "P";
    case ZARN_FRAMETYPE_B_REF: return "Bref";
    case ZARN_FRAMETYPE_B: return "B";
    default: return "?";
    }
}

char frame_type_letter(int type)
{
    if (ZARN_FRAMETYPE_IS_I(type))
        return 'I';
    if (type == ZARN_FRAMETYPE_P)
        return 'P';
    if (ZARN_FRAMETYPE_IS_B(type))
        return 'B';
    return '?';
}

static const char *plane_name(int p, bool rgb)
{
    static const char *const yuv[] = {"Y", "Cb", "Cr"}, *const gbr[] = {"G", "B", "R"};
    return rgb ? gbr[p] : yuv[p];
}

static const OutFrame *frame_with_pts(const Run &run, int64_t pts)
{
    for (const OutFrame &f : run.enc.frames)
        if (f.pts == pts)
            return &f;
    return NULL;
}

static std::string describe(const Run &run, int display)
{
    std::ostringstream s;
    s << "frame " << display;
    if (const OutFrame *f = frame_with_pts(run, display))
        s << " (" << frame_type_name(f->type) << ", coded #" << f->index << ")";
    return s.str();
}

/* Compares two pictures plane by plane; "" when equal, else where and how they
 * differ, with macroblock positions in luma units. */
static std::string picture_difference(const Frame &a, const Frame &b, const char *a_name, const char *b_name,
                                      bool rgb)
{
    if (a.width != b.width || a.height != b.height || a.shift_x != b.shift_x || a.shift_y != b.shift_y) {
        std::ostringstream s;
        s << a_name << " is " << a.width << "x" << a.height << " (chroma shifts " << a.shift_x << "," << a.shift_y
          << "), " << b_name << " " << b.width << "x" << b.height << " (" << b.shift_x << "," << b.shift_y << ")";
        return s.str();
    }
    std::ostringstream s;
    for (int p = 0; p < 3; p++) {
        const int pw = a.plane_width(p), ph = a.plane_height(p);
        const int sx = p ? a.shift_x : 0, sy = p ? a.shift_y : 0;
        int count = 0, fx = -1, fy = -1;
        std::map<std::pair<int, int>, int> mbs; /* (mb_y, mb_x) -> samples */
        for (int y = 0; y < ph; y++)
            for (int x = 0; x < pw; x++)
                if (a.at(p, x, y) != b.at(p, x, y)) {
                    if (!count) {
                        fx = x;
                        fy = y;
                    }
                    count++;
                    mbs[{(y << sy) / 16, (x << sx) / 16}]++;
                }
        if (!count)
            continue;
        s << "plane " << plane_name(p, rgb) << ": " << count << " of " << pw * ph << " samples differ in "
          << mbs.size() << " MBs; first at (" << fx << "," << fy << ") in MB (" << (fx << sx) / 16 << ","
          << (fy << sy) / 16 << "): " << a_name << " " << a.at(p, fx, fy) << ", " << b_name << " "
          << b.at(p, fx, fy) << "; MBs (x,y):";
        int shown = 0;
        for (const auto &m : mbs) {
            if (shown++ == 8) {
                s << " ...";
                break;
            }
            s << " (" << m.first.second << "," << m.first.first << ")";
        }
        s << "\n";
    }
    return s.str();
}

static Frame crop_frame(const Frame &f, int left, int top, int right, int bottom)
{
    if (!left && !top && !right && !bottom)
        return f;
    Frame out;
    out.width = f.width - left - right;
    out.height = f.height - top - bottom;
    out.shift_x = f.shift_x;
    out.shift_y = f.shift_y;
    if (out.width <= 0 || out.height <= 0)
        return out;
    for (int p = 0; p < 3; p++) {
        const int sx = p ? f.shift_x : 0, sy = p ? f.shift_y : 0;
        const int pw = out.plane_width(p), ph = out.plane_height(p);
        out.plane[p].resize((size_t)pw * ph);
        for (int y = 0; y < ph; y++)
            for (int x = 0; x < pw; x++)
                out.plane[p][(size_t)y * pw + x] = f.at(p, x + (left >> sx), y + (top >> sy));
    }
    return out;
}

static double plane_psnr(const Frame &a, const Frame &b, int p, int depth)
{
    const double maxv = (double)((1 << depth) - 1);
    double sse = 0;
    const size_t n = a.plane[p].size();
    for (size_t i = 0; i < n; i++) {
        double d = (double)a.plane[p][i] - (double)b.plane[p][i];
        sse += d * d;
    }
    double mse = sse / (double)n;
    if (mse <= 1e-10 * maxv * maxv)
        return 100.0;
    return 10.0 * log10(maxv * maxv / mse);
}

/* The lowest PSNR a correct stream of this QP and content stays above, in dB
 * with the peak of the build's depth: a few dB under what the encoder reaches
 * on these clips. A plane swapped or flipped, or the picture of a
 * neighbouring frame, falls below: 13 to 20 dB for the shapes, 31 dB for the
 * next frame of the slowly panning landscape. Pictures of a few macroblocks
 * are mostly edges and get less. */
static double psnr_floor(const Case &c, int depth)
{
    if (c.psnr_floor > 0)
        return c.psnr_floor;
    const int qp = c.qp - 6 * (depth - 8); /* on the 8-bit scale */
    if (c.content == CONTENT_EXTREME_NOISE)
        return qp <= 12 ? 20 : 3;
    /* About half a dB per QP step on these clips, nearer one on noise. */
    const double floor = c.content == CONTENT_NOISE ? 52 - 0.85 * qp : 49.5 - 0.55 * qp;
    return c.width * c.height < 64 * 64 ? floor - 6 : floor;
}

bool check_decoded(const Run &run)
{
    const Case &c = *run.c;
    const Encoded &enc = run.enc;
    const DecodeResult &dec = run.dec;
    bool ok = true;
    const bool rgb = csp_is_rgb(c.csp);

    if (!dec.complaints.empty()) {
        ADD_FAILURE() << "the decoder complained:\n" << dec.complaints;
        ok = false;
    }
    if ((int)enc.frames.size() != c.frames) {
        ADD_FAILURE() << c.frames << " pictures in, " << enc.frames.size() << " frames out of the encoder";
        ok = false;
    }
    if ((int)dec.pictures.size() != c.frames) {
        ADD_FAILURE() << c.frames << " pictures in, " << dec.pictures.size() << " decoded";
        ok = false;
    }

    /* Output order, and per picture what the decoder saw of the access unit. */
    int shown = 0;
    for (size_t k = 0; k < dec.pictures.size(); k++) {
        const DecodedPicture &d = dec.pictures[k];
        std::ostringstream s;
        if (d.pts != (int64_t)k)
            s << "decoded picture " << k << " has pts " << d.pts << " (display order broken)\n";
        const OutFrame *f = frame_with_pts(run, d.pts);
        if (!f) {
            s << "decoded picture " << k << ": no encoder output has pts " << d.pts << "\n";
        } else {
            if (d.type != frame_type_letter(f->type))
                s << describe(run, (int)d.pts) << ": the decoder sees a " << d.type << " picture\n";
            /* Whether a recovery point makes a decoder key frame is the
             * decoder's business; IDRs are, and non-keyframes are not. */
            if (f->type == ZARN_FRAMETYPE_IDR ? !d.key : (!f->keyframe && d.key))
                s << describe(run, (int)d.pts) << ": decoder key flag " << d.key << "\n";
            if (d.packet_size != f->packet_size)
                s << describe(run, (int)d.pts) << ": the decoder's packet has " << d.packet_size
                  << " bytes, " << f->packet_size << " were sent (the encoder returned " << f->size << ")\n";
        }
        if (d.corrupt)
            s << describe(run, (int)d.pts) << " is flagged corrupt by the decoder\n";
        if (d.depth != run.depth || d.rgb != rgb)
            s << "decoded picture " << k << ": depth " << d.depth << (d.rgb ? " RGB" : " YUV") << "\n";
        if (enc.param.b_interlaced &&
            (!d.interlaced || d.top_field_first != (enc.param.b_tff != 0)))
            s << describe(run, (int)d.pts) << ": decoder interlaced " << d.interlaced << " tff "
              << d.top_field_first << "\n";
        if (!s.str().empty()) {
            ok = false;
            if (shown++ < 4)
                ADD_FAILURE() << s.str();
        }
    }

    /* Bit-exact: decoded picture against the reconstruction dumped at the same
     * display position (within the crop rectangle, which the dump leaves in),
     * and the output picture of the call against it too. */
    int bad = 0, first_bad = -1;
    for (size_t k = 0; k < dec.pictures.size() && k < enc.dump.size(); k++) {
        const Frame shown_part = crop_frame(enc.dump[k], enc.param.crop_rect.i_left, enc.param.crop_rect.i_top,
                                            enc.param.crop_rect.i_right, enc.param.crop_rect.i_bottom);
        std::string diff = picture_difference(dec.pictures[k].frame, shown_part, "decoded", "reconstruction", rgb);
        if (diff.empty())
            continue;
        if (first_bad < 0)
            first_bad = (int)k;
        if (bad++ < 3)
            ADD_FAILURE() << describe(run, (int)k) << ": the decoded picture differs from the encoder's "
                          << "reconstruction:\n" << diff;
    }
    if (bad) {
        ADD_FAILURE() << bad << " of " << dec.pictures.size() << " decoded pictures differ from the reconstruction"
                      << ", the first in display order " << describe(run, first_bad);
        ok = false;
    }
    int bad_out = 0;
    for (const OutFrame &f : enc.frames) {
        if (f.pts < 0 || f.pts >= (int64_t)enc.dump.size())
            continue;
        std::string diff =
            f.have_recon ? picture_difference(f.recon, enc.dump[f.pts], "pic_out", "dump", rgb) : "no image";
        if (!diff.empty() && bad_out++ < 2)
            ADD_FAILURE() << describe(run, (int)f.pts) << ": pic_out.image differs from the dump:\n" << diff;
    }
    if (bad_out)
        ok = false;
    return ok;
}

bool check_quality(const Run &run)
{
    const Case &c = *run.c;
    const bool rgb = csp_is_rgb(c.csp);
    const bool lossless = c.qp == 0;
    const double floor = psnr_floor(c, run.depth);
    double worst[3] = {100, 100, 100};
    int bad = 0;
    for (size_t k = 0; k < run.enc.dump.size() && k < run.source.size(); k++) {
        const Frame &rec = run.enc.dump[k], &src = run.source[k];
        if (lossless) {
            std::string diff = picture_difference(rec, src, "reconstruction", "source", rgb);
            if (!diff.empty() && bad++ < 2)
                ADD_FAILURE() << describe(run, (int)k) << ": lossless, but the reconstruction differs from "
                              << "the source:\n" << diff;
            continue;
        }
        for (int p = 0; p < 3; p++) {
            double q = plane_psnr(rec, src, p, run.depth);
            if (q < worst[p])
                worst[p] = q;
            if (q < floor && bad++ < 3)
                ADD_FAILURE() << describe(run, (int)k) << ": plane " << plane_name(p, rgb) << " PSNR " << q
                              << " dB, below the floor of " << floor << " dB";
        }
    }
    if (!lossless)
        printf("[ quality  ] %s: lowest PSNR %s %.2f %s %.2f %s %.2f dB (floor %.1f)\n", c.name, plane_name(0, rgb),
               worst[0], plane_name(1, rgb), worst[1], plane_name(2, rgb), worst[2], floor);
    return bad == 0;
}

} // namespace e2e
