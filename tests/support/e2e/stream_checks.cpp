/*
 * stream_checks.cpp: what the returned NAL units must look like: framing,
 * frame types in the fixed B placement, reference priorities, slices, and
 * (with the test-support parser) the parameter sets and slice headers.
 */
#include "tests/support/e2e/harness.h"

#include <gtest/gtest.h>
#include <math.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <sstream>

/* The highest QP a slice header can carry at a bit depth. */
#define ZARN_QP_MAX_SPEC_OF(depth) (51 + 6 * ((depth) - 8))
#include "tests/support/h264_parse.h"
#include "tests/support/h264_slice.h"

namespace e2e {

// Takes the units by position: the first must parse as the SPS, the second as the PPS. The size
// test comes first so that hn[0] and hn[1] exist, and the SPS is parsed before the PPS because the
// PPS parser reads it. Whatever follows these two units is ignored here. On false, the caller must
// not use either output.
bool parse_header_sets(const Encoded &enc, h264::Sps *sps, h264::Pps *pps)
{
    std::vector<h264::Nal> hn = h264::split_annexb(enc.annexb_headers.data(), enc.annexb_headers.size());
    if (hn.size() < 2 || !h264::parse_sps(hn[0].rbsp.data(), hn[0].rbsp.size(), sps) ||
        !h264::parse_pps(hn[1].rbsp.data(), hn[1].rbsp.size(), *sps, pps)) {
        ADD_FAILURE() << "headers do not parse";
        return false;
    }
    return true;
}

// Letters are matched to input frames by display index. A null string, an index past its end or an
// unknown letter all give ZARN_FRAMETYPE_AUTO, so a short string leaves the rest of the clip to
// the walk. With "KPb", index 2 gives B_REF and index 3 gives AUTO.
int forced_frame_type(const Case &c, int index)
{
    if (!c.forced_types || index >= (int)strlen(c.forced_types))
        return ZARN_FRAMETYPE_AUTO;
    switch (c.forced_types[index]) {
    case 'K': return ZARN_FRAMETYPE_KEY;
    case 'D': return ZARN_FRAMETYPE_IDR;
    case 'I': return ZARN_FRAMETYPE_I;
    case 'P': return ZARN_FRAMETYPE_P;
    case 'b': return ZARN_FRAMETYPE_B_REF;
    case 'B': return ZARN_FRAMETYPE_B;
    default: return ZARN_FRAMETYPE_AUTO;
    }
}

ExpectedTypes expected_frame_types(const Case &c, const zarn_param &p)
{
    /* The frame-type walk of the lookahead over the whole clip (every
     * decision sees at least the B-frame maximum plus one frame ahead, the
     * end of the clip excepted), with the caller's forced types. Without
     * adaptive B-frames and scene cuts nothing else decides. */
    const int frames = c.frames;
    ExpectedTypes e;
    e.type.assign((size_t)frames, ZARN_FRAMETYPE_AUTO);
    e.keyframe.assign((size_t)frames, false);
    // The forced types are the walk's starting state. It overwrites each entry with the settled
    // type, so afterwards no entry is still AUTO or KEY.
    for (int f = 0; f < frames; f++)
        e.type[(size_t)f] = forced_frame_type(c, f);
    std::vector<int> &type = e.type;
    // Starting one full keyint before frame 0 makes the distance test succeed on frame 0, which
    // therefore becomes a keyframe. The negative value also says that no keyframe exists yet, so
    // the first one is an IDR even with open GOP.
    int64_t prev_key = -(int64_t)p.i_keyint;
    auto is_b = [](int t) { return t == ZARN_FRAMETYPE_B || t == ZARN_FRAMETYPE_B_REF; };
    int i = 0;
    // Each pass settles one mini-GOP: the frames from i up to its anchor, the non-B frame that
    // ends it. In the inner loop nb counts the B-frames accepted so far and brefs the reference
    // ones among them.
    while (i < frames) {
        int nb = 0, brefs = 0, anchor = i;
        for (;;) {
            const int f = i + nb;
            int t = type[(size_t)f];
            // Demotes a forced reference B that the pyramid has no room for. With pyramid 0 every
            // one becomes a plain B, with 1 only the first in a mini-GOP stays. With 2 the
            // reference count sets the limit: with i_frameref 4 a second one is demoted (4 <= 1 +
            // 3), with 5 the second stays and a third is demoted.
            if (t == ZARN_FRAMETYPE_B_REF && p.i_b_pyramid < 2 && brefs == p.i_b_pyramid)
                t = ZARN_FRAMETYPE_B;
            else if (t == ZARN_FRAMETYPE_B_REF && p.i_b_pyramid == 2 && brefs && p.i_frameref <= brefs + 3)
                t = ZARN_FRAMETYPE_B;
            if (t == ZARN_FRAMETYPE_KEY)
                t = p.b_open_gop ? ZARN_FRAMETYPE_I : ZARN_FRAMETYPE_IDR;
            if ((!p.b_intra_refresh || f == 0) && f - prev_key >= p.i_keyint) {
                const int key = p.b_open_gop && prev_key >= 0 ? ZARN_FRAMETYPE_I : ZARN_FRAMETYPE_IDR;
                if (t == ZARN_FRAMETYPE_AUTO || t == ZARN_FRAMETYPE_I)
                    t = key;
                if (t != ZARN_FRAMETYPE_IDR && !(p.b_open_gop && t == ZARN_FRAMETYPE_I))
                    t = key;
            }
            if (t == ZARN_FRAMETYPE_I && f - prev_key >= p.i_keyint_min) {
                if (p.b_open_gop) {
                    prev_key = f;
                    e.keyframe[(size_t)f] = true;
                } else {
                    t = ZARN_FRAMETYPE_IDR;
                }
            }
            if (t == ZARN_FRAMETYPE_IDR) {
                prev_key = f;
                e.keyframe[(size_t)f] = true;
                type[(size_t)f] = t;
                if (nb > 0) {
                    /* The frame before an IDR ends the previous mini-GOP;
                     * the IDR starts the next walk. */
                    nb--;
                    // If the frame turned into a P was a reference B, it no longer counts as one.
                    // Otherwise brefs would stay above zero and the shortened mini-GOP would get
                    // no automatic reference B below.
                    if (type[(size_t)(i + nb)] == ZARN_FRAMETYPE_B_REF)
                        brefs--;
                    type[(size_t)(i + nb)] = ZARN_FRAMETYPE_P;
                    anchor = i + nb;
                } else {
                    // An IDR with no B-frames before it is its own anchor. An IDR that cut a
                    // mini-GOP short arrives here on the next pass, since i then points at it and
                    // its type is already stored.
                    anchor = f;
                }
                break;
            }
            // The B-frame maximum or the end of the clip closes the mini-GOP with a P, even over a
            // forced B. The end test also keeps f inside the type vector, because the last frame
            // can never be a B and so always leaves the inner loop.
            if ((nb == p.i_bframes || f + 1 >= frames) && (t == ZARN_FRAMETYPE_AUTO || is_b(t)))
                t = ZARN_FRAMETYPE_P;
            if (t == ZARN_FRAMETYPE_B_REF)
                brefs++;
            if (t == ZARN_FRAMETYPE_AUTO)
                t = ZARN_FRAMETYPE_B;
            type[(size_t)f] = t;
            if (!is_b(t)) {
                anchor = f;
                break;
            }
            nb++;
        }
        // Without a forced reference B, the middle B of two or more becomes one. With i = 1 and
        // three B-frames, frame 1 + 3 / 2 = 2 is chosen and the group reads BbBP. A lone B stays a
        // plain one.
        if (p.i_b_pyramid && nb > 1 && !brefs)
            type[(size_t)(i + nb / 2)] = ZARN_FRAMETYPE_B_REF;
        i = anchor + 1;
    }
    return e;
}

// The priority for slices of a frame type; zero also means that the frame is not a reference,
// which check_headers uses to advance frame_num. A strict pyramid ranks its reference B below P,
// other pyramids give both the same priority.
static int expected_ref_idc(int type, int pyramid)
{
    switch (type) {
    case ZARN_FRAMETYPE_IDR: return 3;
    case ZARN_FRAMETYPE_I:
    case ZARN_FRAMETYPE_P: return 2;
    case ZARN_FRAMETYPE_B_REF: return pyramid == ZARN_B_PYRAMID_STRICT ? 1 : 2;
    default: return 0;
    }
}

// Rounds up to whole macroblocks: a width of 1920 gives 120, a width of 1922 gives 121.
static int mb_width(const Run &run) { return (run.c->width + 15) / 16; }
static int mb_height(const Run &run)
{
    // A height of 720 gives 45 rows, raised to 46 when the stream codes pairs; an even count is
    // unchanged. The slice counts and the last-macroblock test rest on this value.
    int h = (run.c->height + 15) / 16;
    /* Field-capable streams (MBAFF, or progressive flagged interlaced) code
     * whole macroblock pairs. */
    return run.enc.param.b_interlaced || run.enc.param.b_fake_interlaced ? (h + 1) & ~1 : h;
}

/* Annex B: a start code of the length the record says; otherwise a 4-byte
 * big-endian length of the rest. Then the header byte. */
static std::string framing_problem(const std::vector<uint8_t> &bytes, const OutNal &n, bool annexb)
{
    const uint8_t *p = bytes.data() + n.offset;
    // A length field is always 4 bytes, whatever the record says about start codes. The prefix
    // size sc is also the position of the NAL header byte.
    const int sc = !annexb || n.four_byte_start_code ? 4 : 3;
    // A unit needs its prefix, the header byte and at least one byte after it. Testing this first
    // keeps the reads below within the unit's recorded size.
    if (n.size < sc + 2)
        return "too short";
    if (!annexb) {
        // The length counts the bytes after itself, so a unit of 104 bytes must carry 100.
        uint32_t len = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
        if (len != (uint32_t)n.size - 4)
            return "length field " + std::to_string(len) + " in a unit of " + std::to_string(n.size) + " bytes";
    } else if ((sc == 4 && (p[0] || p[1] || p[2] || p[3] != 1)) || (sc == 3 && (p[0] || p[1] || p[2] != 1))) {
        return "no start code of " + std::to_string(sc) + " bytes";
    }
    // The header byte holds a zero bit, two bits of nal_ref_idc and five of type. An IDR slice of
    // type 5 with ref_idc 3 gives 3 * 32 + 5 = 101. Comparing the whole byte also catches a set
    // top bit.
    if (p[sc] != (uint8_t)(n.ref_idc << 5 | n.type))
        return "header byte " + std::to_string(p[sc]) + " does not match type " + std::to_string(n.type) +
               " ref_idc " + std::to_string(n.ref_idc);
    return "";
}

// Works mostly from the encoder's own records and checks them against the bytes and the expected
// walk, while check_headers parses the slice headers. Problems are gathered as text and reported
// in one failure at the end, so one fault does not hide the next.
bool check_stream_structure(const Run &run)
{
    const Encoded &enc = run.enc;
    const zarn_param &p = enc.param;
    bool ok = true;
    std::ostringstream s;
    auto fail = [&](const std::string &what) {
        if (ok)
            s << "stream structure:\n";
        ok = false;
        s << "  " << what << "\n";
    };

    /* zarn_encoder_headers: SPS, PPS, identification SEI. */
    static const int header_types[3] = {ZARN_NAL_SPS, ZARN_NAL_PPS, ZARN_NAL_SEI};
    if (enc.header_nals.size() != 3)
        fail("zarn_encoder_headers gave " + std::to_string(enc.header_nals.size()) + " NAL units");
    for (size_t i = 0; i < enc.header_nals.size() && i < 3; i++) {
        const OutNal &n = enc.header_nals[i];
        if (n.type != header_types[i] || n.ref_idc != (i < 2 ? 3 : 0))
            fail("header NAL " + std::to_string(i) + " is type " + std::to_string(n.type) + " ref " +
                 std::to_string(n.ref_idc));
        if (p.b_annexb && i < 2 && !n.four_byte_start_code)
            fail("header NAL " + std::to_string(i) + " has a 3-byte start code");
        std::string why = framing_problem(enc.headers, n, p.b_annexb);
        if (!why.empty())
            fail("header NAL " + std::to_string(i) + ": " + why);
    }

    /* Timestamps: every pts once; dts rising in coding order, never after pts. */
    std::set<int64_t> pts;
    // The pts are the input frame indices, so they must lie in 0 to frames - 1. Frames arrive in
    // coding order, which makes the previous entry the one that dts has to exceed.
    for (size_t i = 0; i < enc.frames.size(); i++) {
        const OutFrame &f = enc.frames[i];
        if (!pts.insert(f.pts).second)
            fail("pts " + std::to_string(f.pts) + " returned twice");
        if (f.pts < 0 || f.pts >= run.c->frames)
            fail("pts " + std::to_string(f.pts) + " was never given");
        if (i > 0 && f.dts <= enc.frames[i - 1].dts)
            fail("coded frame " + std::to_string(i) + ": dts " + std::to_string(f.dts) + " after " +
                 std::to_string(enc.frames[i - 1].dts));
        if (f.dts > f.pts)
            fail("coded frame " + std::to_string(i) + ": dts " + std::to_string(f.dts) + " after its pts " +
                 std::to_string(f.pts));
    }

    /* Frame types of the fixed B placement, by display position. The
     * lookahead's own decisions (adaptive B placement, scene cuts) are checked
     * by their behaviour in test_lookahead.cpp; here they must at least give a
     * sound GOP: an IDR first, keyframes exactly on I frames. */
    const bool fixed_walk = p.i_b_adapt == ZARN_B_ADAPT_NONE && !p.i_scenecut;
    const ExpectedTypes expected = expected_frame_types(*run.c, p);
    const std::vector<int> &want = expected.type;
    // Both patterns start as dots, so a display position that no frame came back for stays a dot
    // and fails the comparison with the walk.
    std::string got_pattern(run.c->frames, '.'), want_pattern(run.c->frames, '.');
    // Indexed by the number of the frame type, so the order of the letters has to follow the
    // ZARN_FRAMETYPE values. A returned type outside 0 to 5 is shown as a question mark.
    static const char letters[] = "?KIPbB";
    for (const OutFrame &f : enc.frames)
        if (f.pts >= 0 && f.pts < run.c->frames)
            got_pattern[(size_t)f.pts] = f.type >= 0 && f.type <= 5 ? letters[f.type] : '?';
    for (int i = 0; i < run.c->frames; i++)
        want_pattern[(size_t)i] = letters[want[(size_t)i]];
    if (!fixed_walk) {
        if (got_pattern[0] != 'K')
            fail("the first frame is not an IDR: " + got_pattern);
    } else if (got_pattern != want_pattern)
        fail("frame types in display order (K IDR, b reference B): " + got_pattern + ", expected " +
             want_pattern + " (keyint " + std::to_string(p.i_keyint) + ", bframes " +
             std::to_string(p.i_bframes) + ", pyramid " + std::to_string(p.i_b_pyramid) + ", open GOP " +
             std::to_string(p.b_open_gop) + ", intra refresh " + std::to_string(p.b_intra_refresh) + ")");

    const int mbs = mb_width(run) * mb_height(run);
    // The slice count each frame must have; 0 means that it cannot be predicted and is not
    // compared. The branches go from the strongest limit to the weakest: a byte limit, then a
    // macroblock limit, then a fixed count, else a single slice.
    int expected_slices = 1;
    if (p.i_slice_max_size > 0)
        expected_slices = 0; /* depends on the content */
    else if (p.i_slice_max_mbs > 0 && p.b_sliced_threads && p.i_threads > 1 && !p.b_interlaced && !p.i_slice_min_mbs) {
        /* Each slice thread's band of rows is cut on its own. With slices-max
         * every slice after a band's first asks the budget whether it may be
         * cut short too (a refused one runs to the band's end): in
         * deterministic mode a band has its fixed share of the budget (one,
         * and its part of what exceeds one per band), else the bands race. */
        const int rows = mb_height(run), n = p.i_threads;
        const int extra = std::max(p.i_slices_max - n, 0);
        expected_slices = 0;
        for (int i = 0; i < n; i++) {
            // Rounded boundaries are subtracted so that the bands add up to all rows. Nine rows,
            // two threads and i_slices 2 give (9 + 1) / 2 - 0 = 5 and (18 + 1) / 2 - 5 = 4 rows,
            // or 55 and 44 macroblocks at a width of 11.
            const int band = ((rows * (i + 1) + p.i_slices / 2) / n - (rows * i + p.i_slices / 2) / n) * mb_width(run);
            int cut = (band + p.i_slice_max_mbs - 1) / p.i_slice_max_mbs;
            // The base of 2 is the first slice, cut without asking, plus the one that runs to the
            // end of the band after its budget is spent or refused. With slices-max 3 and two
            // threads extra is 1, and the integer shares give limits of 2 and 3.
            if (p.i_slices_max)
                cut = std::min(cut, 2 + extra * (i + 1) / n - extra * i / n);
            expected_slices += cut;
        }
        if (p.i_slices_max && !p.b_deterministic)
            expected_slices = 0;
    } else if (p.i_slice_max_mbs > 0) {
        // The division rounds up for a short last slice: 99 macroblocks at no more than 20 each
        // make 5 slices. With slices-max 3 the limit below lowers this to 4. Interlaced coding or
        // a minimum slice size leaves the count unchecked.
        expected_slices = p.b_interlaced || p.i_slice_min_mbs ? 0 : (mbs + p.i_slice_max_mbs - 1) / p.i_slice_max_mbs;
        /* The first slice is cut without asking the budget, so slices-max n
         * allows n + 1 slices, as for the bands above. */
        if (p.i_slices_max && expected_slices > p.i_slices_max + 1)
            expected_slices = p.i_slices_max + 1;
    }
    else if (p.i_slices > 0)
        expected_slices = p.i_slices;

    int shown = 0;
    for (const OutFrame &f : enc.frames) {
        // The length of the report before this frame shows at the end of the loop whether the
        // frame added a fault. After four faulty frames the loop stops, so a systematic error does
        // not flood the log.
        const size_t before = s.str().size();
        const std::string at = "coded frame " + std::to_string(f.index) + " (pts " + std::to_string(f.pts) + ", " +
                               frame_type_name(f.type) + "): ";
        /* Keyframes: as the walk says; with intra refresh also the frames
         * that restart the refresh. */
        const bool want_key = fixed_walk ? f.pts >= 0 && f.pts < run.c->frames && expected.keyframe[(size_t)f.pts]
                                         : f.type == ZARN_FRAMETYPE_IDR || (p.b_open_gop && f.keyframe &&
                                                                            f.type == ZARN_FRAMETYPE_I);
        if (f.keyframe != want_key && !(p.b_intra_refresh && f.keyframe && !ZARN_FRAMETYPE_IS_B(f.type)))
            fail(at + "keyframe flag " + std::to_string(f.keyframe));
        if (p.b_annexb && !f.nals.empty() && !f.nals[0].four_byte_start_code)
            fail(at + "the first NAL unit has a 3-byte start code");
        int slices = 0, next_first = 0, last = -1;
        bool have_sps = false, have_pps = false;
        for (size_t i = 0; i < f.nals.size(); i++) {
            const OutNal &n = f.nals[i];
            std::string why = framing_problem(enc.stream, n, p.b_annexb);
            if (!why.empty())
                fail(at + "NAL " + std::to_string(i) + ": " + why);
            if (p.b_annexb && (n.type == ZARN_NAL_SPS || n.type == ZARN_NAL_PPS) && !n.four_byte_start_code)
                fail(at + "SPS or PPS with a 3-byte start code");
            if (n.type == ZARN_NAL_SPS || n.type == ZARN_NAL_PPS) {
                /* Repeated headers are the ones zarn_encoder_headers gave. */
                const OutNal &h = enc.header_nals.size() == 3 ? enc.header_nals[n.type == ZARN_NAL_SPS ? 0 : 1] : n;
                /* AVC-Intra pads them with zeros (inside the length without
                 * Annex B framing); the rest must be the same bytes. */
                const int pad = p.i_avcintra_class ? n.size - h.size : 0;
                // A repeated unit shorter than the original fails at once. Each later test runs
                // only while same is true, so the comparisons do not read past a unit that is too
                // short.
                bool same = pad >= 0;
                const int skip = p.b_annexb ? 0 : 4; /* the lengths differ by the padding */
                same = same && std::equal(enc.stream.begin() + (long)(n.offset + skip),
                                          enc.stream.begin() + (long)(n.offset + h.size),
                                          enc.headers.begin() + (long)(h.offset + skip));
                for (int i = 0; same && i < pad; i++)
                    same = enc.stream[n.offset + h.size + i] == 0;
                // Without AVC-Intra pad is 0 whatever the sizes are, so the sizes are compared
                // here; otherwise a unit with extra bytes after a matching start would pass.
                if (!same || (!p.i_avcintra_class && h.size != n.size))
                    fail(at + (n.type == ZARN_NAL_SPS ? "SPS" : "PPS") + " differs from zarn_encoder_headers'");
                (n.type == ZARN_NAL_SPS ? have_sps : have_pps) = true;
            }
            if (n.type != ZARN_NAL_SLICE && n.type != ZARN_NAL_SLICE_IDR)
                continue;
            slices++;
            // Both directions count: an IDR frame may hold only IDR slices, and no other frame may
            // hold one, not even an open-GOP keyframe.
            if ((n.type == ZARN_NAL_SLICE_IDR) != (f.type == ZARN_FRAMETYPE_IDR))
                fail(at + "slice NAL type " + std::to_string(n.type));
            if (n.ref_idc != expected_ref_idc(f.type, p.i_b_pyramid))
                fail(at + "slice nal_ref_idc " + std::to_string(n.ref_idc) + ", expected " +
                     std::to_string(expected_ref_idc(f.type, p.i_b_pyramid)));
            // Each slice must start right after the previous one, which rules out gaps and
            // overlaps. Interlaced streams skip this comparison but still have to end on the last
            // macroblock.
            if (!p.b_interlaced && n.first_mb != next_first)
                fail(at + "slice starts at MB " + std::to_string(n.first_mb) + ", expected " +
                     std::to_string(next_first));
            if (n.last_mb < n.first_mb)
                fail(at + "slice MBs " + std::to_string(n.first_mb) + ".." + std::to_string(n.last_mb));
            next_first = n.last_mb + 1;
            last = n.last_mb;
        }
        // A frame without slices leaves last at -1 and fails here too.
        if (last != mbs - 1)
            fail(at + "the slices end at MB " + std::to_string(last) + " of " + std::to_string(mbs));
        if (expected_slices && slices != expected_slices)
            fail(at + std::to_string(slices) + " slices, expected " + std::to_string(expected_slices));
        if (p.b_repeat_headers && f.type == ZARN_FRAMETYPE_IDR && (!have_sps || !have_pps))
            fail(at + "an IDR frame without SPS and PPS");
        if (!p.b_repeat_headers && (have_sps || have_pps))
            fail(at + "SPS or PPS although headers are not repeated");
        if (s.str().size() != before && ++shown >= 4)
            break;
    }
    if (!ok)
        ADD_FAILURE() << s.str();
    return ok;
}

// Predicts the slice QP under constant QP, on the library's scale, which is shifted up by 6 for
// each bit of depth above 8. The coded maximum is thus 51 at 8 bits and 63 at 10, and the working
// range reaches 18 higher before the final cap.
static int frame_qp(const zarn_param &p, int type, int depth)
{
    const int qp_max_coded = 51 + 6 * (depth - 8);
    const int qp_max = qp_max_coded + 18;
    auto clip = [](int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; };
    const int qp = p.rc.i_qp_constant;
    const int q[3] = {
        clip(qp, 0, qp_max),
        clip((int)(qp + 6.0 * log2(fabs(p.rc.f_pb_factor)) + 0.5), 0, qp_max),
        clip((int)(qp - 6.0 * log2(fabs(p.rc.f_ip_factor)) + 0.5), 0, qp_max),
    };
    int t = ZARN_FRAMETYPE_IS_I(type) ? 2 : ZARN_FRAMETYPE_IS_B(type) ? 1 : 0;
    // A reference B lies halfway between P and B, (26 + 28) / 2 = 27 in the same example, and is
    // then held to the B range.
    int v = type == ZARN_FRAMETYPE_B_REF ? (q[0] + q[1]) / 2 : q[t];
    v = clip(v, p.rc.i_qp_min_type[t], p.rc.i_qp_max_type[t]);
    return v < qp_max_coded ? v : qp_max_coded;
}

// Parses the parameter sets once, then replays the coding order and keeps the counters a decoder
// would need to predict each slice header. The slices are read from the Annex B copy, so both
// framings take the same path.
bool check_headers(const Run &run)
{
    const Encoded &enc = run.enc;
    const zarn_param &p = enc.param;
    const int depth = run.depth;
    std::ostringstream s;
    bool ok = true;
    auto fail = [&](const std::string &what) {
        if (ok)
            s << "headers:\n";
        ok = false;
        s << "  " << what << "\n";
    };

    std::vector<h264::Nal> hn = h264::split_annexb(enc.annexb_headers.data(), enc.annexb_headers.size());
    h264::Sps sps;
    h264::Pps pps;
    // Everything below reads these two sets, so a failure here ends the check instead of being
    // added to the report.
    if (hn.size() != 3 || hn[0].type != 7 || hn[1].type != 8 || !h264::parse_sps(hn[0].rbsp.data(), hn[0].rbsp.size(), &sps) ||
        !h264::parse_pps(hn[1].rbsp.data(), hn[1].rbsp.size(), sps, &pps)) {
        ADD_FAILURE() << "the SPS and PPS of zarn_encoder_headers do not parse";
        return false;
    }
    const int csp = run.c->csp & ZARN_CSP_MASK;
    // Relies on the numeric order of the colour space values: those up to NV21 are 4:2:0, those up
    // to V210 are 4:2:2 and the rest are 4:4:4. The mask above removes the flip flag, which would
    // otherwise push any value into the last group.
    const uint32_t chroma_format = csp <= ZARN_CSP_NV21 ? 1 : csp <= ZARN_CSP_V210 ? 2 : 3;
    const bool lossless = run.c->qp == 0;
    const int crop_w = (int)(p.crop_rect.i_left + p.crop_rect.i_right);
    const int crop_h = (int)(p.crop_rect.i_top + p.crop_rect.i_bottom);
    if (sps.width() != run.c->width - crop_w || sps.height() != run.c->height - crop_h)
        fail("SPS picture " + std::to_string(sps.width()) + "x" + std::to_string(sps.height()));
    if (sps.chroma_format_idc != chroma_format)
        fail("SPS chroma_format_idc " + std::to_string(sps.chroma_format_idc));
    if ((int)sps.bit_depth_luma != depth || (int)sps.bit_depth_chroma != depth)
        fail("SPS bit depth " + std::to_string(sps.bit_depth_luma));
    // Real and fake interlacing both clear frame_mbs_only, but only real interlacing sets the
    // MBAFF flag.
    if (sps.frame_mbs_only == (p.b_interlaced || p.b_fake_interlaced) ||
        sps.mb_adaptive_frame_field != (p.b_interlaced != 0))
        fail("SPS frame_mbs_only / MBAFF");
    if (sps.transform_bypass != lossless)
        fail("SPS qpprime_y_zero_transform_bypass " + std::to_string(sps.transform_bypass));
    if (pps.entropy_coding_mode != (p.b_cabac != 0))
        fail("PPS entropy_coding_mode_flag " + std::to_string(pps.entropy_coding_mode));
    if (pps.transform_8x8_mode != (p.analyse.b_8x8dct != 0))
        fail("PPS transform_8x8_mode_flag " + std::to_string(pps.transform_8x8_mode));
    if (pps.constrained_intra_pred != (p.b_constrained_intra != 0))
        fail("PPS constrained_intra_pred_flag");
    // Mode 2 is implicit weighting, which derives the weights from picture distances. It is
    // expected only when the stream can have B-frames.
    if (pps.weighted_bipred_idc != (p.analyse.b_weightb && p.i_bframes ? 2u : 0u))
        fail("PPS weighted_bipred_idc " + std::to_string(pps.weighted_bipred_idc));

    const int W = mb_width(run);
    const uint32_t max_frame_num = 1u << sps.log2_max_frame_num;
    // frame_num counts the reference frames coded since the last IDR. For IDR, P, B, P the headers
    // carry 0, 1, 2, 2, because the plain B does not advance it.
    uint32_t frame_num = 0;
    int idr_count = 0;
    int64_t idr_pts = 0;
    int shown = 0, last_l0_refs = 0;
    for (const OutFrame &f : enc.frames) {
        const size_t before = s.str().size();
        const std::string at = "coded frame " + std::to_string(f.index) + " (pts " + std::to_string(f.pts) + ", " +
                               frame_type_name(f.type) + "): ";
        std::vector<h264::Nal> nals = h264::split_annexb(enc.annexb_stream.data() + f.offset, (size_t)f.size);
        if (f.type == ZARN_FRAMETYPE_IDR) {
            frame_num = 0;
            idr_pts = f.pts;
        }
        const int want_type = ZARN_FRAMETYPE_IS_I(f.type) ? 2 : ZARN_FRAMETYPE_IS_B(f.type) ? 1 : 0;
        /* Rate control picks the frame QP (the first slice's; row control
         * may move later slices within the slice type's range). */
        /* Zones move the QP of their frames: they keep only its range. */
        const bool rate_controlled = p.rc.i_rc_mode != ZARN_RC_CQP || p.rc.psz_zones || p.rc.i_zones;
        int want_qp = frame_qp(p, f.type, depth);
        size_t slice_index = 0;
        bool pic_timing = false;
        for (const h264::Nal &n : nals) {
            if (n.type == 6 && sps.vui.pic_struct_present) {
                std::vector<h264::SeiMessage> msgs;
                if (h264::parse_sei(n.rbsp.data(), n.rbsp.size(), &msgs))
                    for (const h264::SeiMessage &m : msgs) {
                        h264::PicTiming t;
                        if (m.type == 1 && h264::parse_pic_timing(m.payload, sps, &t)) {
                            pic_timing = true;
                            /* Top or bottom field first, else a frame. */
                            const uint32_t want = p.b_interlaced ? (p.b_tff ? 3u : 4u) : 0u;
                            if (!t.has_pic_struct || t.pic_struct != want)
                                fail(at + "pic_struct " + std::to_string(t.pic_struct));
                        }
                    }
            }
            if (n.type != 1 && n.type != 5)
                continue;
            const OutNal *rec = NULL;
            // Finds the encoder's record for this slice by counting slice units only, since SPS,
            // PPS and SEI units may stand between them. If there is no record, the
            // first-macroblock comparison is skipped.
            for (size_t k = 0, seen = 0; k < f.nals.size(); k++)
                if (f.nals[k].type == 1 || f.nals[k].type == 5) {
                    if (seen++ == slice_index)
                        rec = &f.nals[k];
                }
            // Advanced before parsing, so that an unreadable slice still takes its place and later
            // slices keep their own records. The first slice therefore sees the value 1 in the QP
            // test below.
            slice_index++;
            h264::SliceHeader sh;
            if (!h264::parse_slice_header(n, sps, pps, &sh)) {
                fail(at + "a slice header does not parse");
                continue;
            }
            if (sh.type() != want_type)
                fail(at + "slice_type " + std::to_string(sh.slice_type));
            if (rec) {
                int first = rec->first_mb;
                // MBAFF headers count macroblock pairs, while the record counts single macroblocks
                // in raster order. At a width of 11, macroblock 47 is row 4, column 3, so its pair
                // address is 2 * 11 + 3 = 25.
                uint32_t coded = p.b_interlaced ? (uint32_t)((first / W / 2) * W + first % W) : (uint32_t)first;
                if (sh.first_mb != coded)
                    fail(at + "first_mb_in_slice " + std::to_string(sh.first_mb) + ", the NAL record says MB " +
                         std::to_string(first));
            }
            if (sh.frame_num != frame_num % max_frame_num)
                fail(at + "frame_num " + std::to_string(sh.frame_num) + ", expected " +
                     std::to_string(frame_num % max_frame_num));
            /* AVC-Intra cycles the ids 5, 3, 4; other streams 0, 1. */
            static const uint32_t avcintra_ids[3] = {5, 3, 4};
            const uint32_t want_id = p.i_avcintra_class ? avcintra_ids[idr_count % 3] : (uint32_t)(idr_count & 1);
            if (sh.idr && (sh.idr_pic_id != want_id || sh.no_output_of_prior_pics ||
                           sh.long_term_reference))
                fail(at + "idr_pic_id " + std::to_string(sh.idr_pic_id) + " or IDR marking flags");
            if (sps.poc_type == 0) {
                // The order count advances by two per frame from the last IDR: pts 10 after an IDR
                // at pts 4 gives 12. With the bottom field first, the top field gets 13 and the
                // delta of -1 brings the bottom back to 12. The header carries only the low bits,
                // hence the mask.
                int poc = (int)(2 * (f.pts - idr_pts));
                int bottom = p.b_interlaced ? (p.b_tff ? 1 : -1) : 0;
                if (bottom < 0)
                    poc++;
                if (sh.poc_lsb != ((uint32_t)poc & ((1u << sps.log2_max_poc_lsb) - 1)) ||
                    sh.delta_poc_bottom != bottom)
                    fail(at + "pic_order_cnt_lsb " + std::to_string(sh.poc_lsb) + " delta bottom " +
                         std::to_string(sh.delta_poc_bottom) + ", expected POC " + std::to_string(poc));
            }
            // Moves the header's QP onto the library's scale: at 10 bits, 14 becomes 26.
            const int qp = sh.qp(pps) + 6 * (depth - 8);
            if (rate_controlled) {
                // With rate control the QP cannot be predicted, so the first slice's value is
                // taken as the frame's. This has to happen before the deblocking test, which uses
                // want_qp for every slice of the frame.
                if (slice_index == 1)
                    want_qp = qp;
                const int t = want_type == 2 ? 2 : want_type;
                // The settled limits may exceed what a header can carry, so both are capped at the
                // coded maximum first.
                if (qp < std::min(p.rc.i_qp_min_type[t], ZARN_QP_MAX_SPEC_OF(depth)) ||
                    qp > std::min(p.rc.i_qp_max_type[t], ZARN_QP_MAX_SPEC_OF(depth)))
                    fail(at + "slice QP " + std::to_string(qp) + " outside the range " +
                         std::to_string(p.rc.i_qp_min_type[t]) + ".." + std::to_string(p.rc.i_qp_max_type[t]));
            } else if (qp != want_qp)
                fail(at + "slice QP " + std::to_string(qp) + ", expected " + std::to_string(want_qp));
            /* QPs that vary inside the frame (a VBV buffer, adaptive
             * quantisation) always deblock. */
            const bool qp_varies = (p.rc.i_vbv_bufsize > 0 && p.rc.i_vbv_maxrate > 0) || p.rc.i_aq_mode > 0;
            // At a constant QP the filter is expected off when its thresholds would be zero, at an
            // index of 15 or less. The offsets are stored halved, hence the factor 2: QP 18 with
            // an offset of -2 gives 14 and no filter, QP 20 gives 16 and keeps it.
            const bool deblock =
                p.b_deblock &&
                (qp_varies || want_qp + 2 * std::min(p.i_deblock_alpha_offset, p.i_deblock_beta_offset) > 15);
            /* Slice threads' bands are slices that do not filter across
             * their edges. */
            const uint32_t deblock_idc = p.b_sliced_threads && p.i_threads > 1 ? 2u : 0u;
            // The value 1 turns the filter off and 2 keeps it inside the slice. The offsets are
            // compared only when the filter is on.
            if (sh.disable_deblocking_filter_idc != (deblock ? deblock_idc : 1u))
                fail(at + "disable_deblocking_filter_idc " + std::to_string(sh.disable_deblocking_filter_idc));
            else if (deblock && (sh.slice_alpha_c0_offset_div2 != p.i_deblock_alpha_offset ||
                                 sh.slice_beta_offset_div2 != p.i_deblock_beta_offset))
                fail(at + "deblocking offsets " + std::to_string(sh.slice_alpha_c0_offset_div2) + ":" +
                     std::to_string(sh.slice_beta_offset_div2));
            // Intra slices do not carry this field, so only P and B slices are compared.
            if (pps.entropy_coding_mode && want_type != 2 && (int)sh.cabac_init_idc != p.i_cabac_init_idc)
                fail(at + "cabac_init_idc " + std::to_string(sh.cabac_init_idc));
            if (want_type == 1 && p.analyse.i_direct == ZARN_DIRECT_PRED_SPATIAL && !sh.direct_spatial)
                fail(at + "temporal direct in a spatial-direct stream");
            /* Smart weighted P adds weighted duplicates of reference 0 (only the
             * unweighted one in the high-depth builds). */
            const int duplicates = p.analyse.i_weightp == ZARN_WEIGHTP_SMART ? (build_depth() > 8 ? 1 : 2) : 0;
            // This is an upper bound, since early frames have fewer references to use. Three
            // references with two duplicates allow 5 entries, and 16 is the limit for frame
            // coding.
            if (want_type != 2 && (int)sh.num_ref_idx_active[0] > std::min(p.i_frameref + duplicates, 16))
                fail(at + std::to_string(sh.num_ref_idx_active[0]) + " list-0 references with ref " +
                     std::to_string(p.i_frameref));
            if (want_type != 2)
                last_l0_refs = (int)sh.num_ref_idx_active[0];
        }
        if (sps.vui.pic_struct_present != (p.b_interlaced || p.b_pic_struct))
            fail(at + "pic_struct_present_flag " + std::to_string(sps.vui.pic_struct_present));
        if (sps.vui.pic_struct_present && !pic_timing)
            fail(at + "no picture timing SEI although the SPS has pic_struct");
        if (f.type == ZARN_FRAMETYPE_IDR)
            idr_count++;
        // Advanced after the slices have been checked, because a reference frame carries the count
        // of those before it.
        if (expected_ref_idc(f.type, p.i_b_pyramid))
            frame_num++;
        if (s.str().size() != before && ++shown >= 4)
            break;
    }
    /* A reference count lowered while encoding reaches the last frames. */
    const char *ref = run.c->reconfig ? strstr(run.c->reconfig, "ref=") : NULL;
    // Only the last inter slice is held to the new count, as frames coded before the change may
    // still use more. The number is read just after "ref=" and ends at the next space.
    if (ref && last_l0_refs > atoi(ref + 4))
        fail("the last inter frame still uses " + std::to_string(last_l0_refs) + " list-0 references after " +
             std::string(ref, strcspn(ref, " ")));
    if (!ok)
        ADD_FAILURE() << s.str();
    return ok;
}

} // namespace e2e
