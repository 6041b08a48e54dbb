/*
 * The syntax of whole encoded streams read back with the test-support parser:
 * access unit delimiters, parameter sets at keyframes, and every slice header
 * of every frame (numbering, picture order, IDR ids, slice boundaries, QP).
 */
#include "tests/encoder/encoder_test_util.h"
#include "tests/support/h264_parse.h"

using namespace enc_test;

namespace {

// The header fields the tests compare, with slice_type reduced to 0 for P, 1 for B and 2 for I.
// Fields absent from a header are stored as zero or false.
struct slice_info {
    int nal_type, ref_idc;
    uint32_t first_mb, slice_type, frame_num, idr_pic_id, poc_lsb;
    int qp_delta;
    bool reorder[2];
    int mmco;
    uint32_t deblock_idc;
};

// Reads one slice header in syntax order, including fields nobody keeps, since each must be
// consumed for the next to line up. The parameter sets decide which fields are present, so they
// must be those of the same stream. Returns false if the reader reported an error.
bool parse_slice_header(const h264::Nal &nal, const h264::Sps &sps, const h264::Pps &pps, slice_info *s)
{
    h264::BitReader r(nal.rbsp);
    s->nal_type = nal.type;
    s->ref_idc = nal.ref_idc;
    s->first_mb = r.ue();
    // Types 5 to 9 repeat 0 to 4 with the promise that all slices of the picture share the type,
    // so 7 becomes 2.
    s->slice_type = r.ue() % 5;
    r.ue(); /* pps id */
    s->frame_num = r.u((int)sps.log2_max_frame_num);
    // The bottom-field flag exists only when field_pic_flag is set, hence the second read inside
    // the condition.
    if (!sps.frame_mbs_only && r.flag())
        r.flag();
    s->idr_pic_id = nal.type == 5 ? r.ue() : 0;
    s->poc_lsb = 0;
    if (sps.poc_type == 0) {
        s->poc_lsb = r.u((int)sps.log2_max_poc_lsb);
        if (pps.bottom_field_pic_order_in_frame_present)
            r.se();
    }
    const bool b = s->slice_type == 1, p = s->slice_type == 0;
    if (b)
        r.flag();
    // The override flag is followed by one active count for P and two for B.
    if (p || b) {
        if (r.flag()) {
            r.ue();
            if (b)
                r.ue();
        }
    }
    s->reorder[0] = s->reorder[1] = false;
    for (int l = 0; l < (b ? 2 : p ? 1 : 0); l++)
        if ((s->reorder[l] = r.flag()))
            for (uint32_t idc; (idc = r.ue()) != 3 && !r.error();)
                r.ue();
    s->mmco = 0;
    // Marking syntax is present only in reference slices: two flags for an IDR, otherwise an
    // optional run of operations, each read here with one operand, ended by 0.
    if (nal.ref_idc) {
        if (nal.type == 5)
            r.u(2);
        else if (r.flag())
            for (uint32_t op; (op = r.ue()) != 0 && !r.error(); s->mmco++)
                r.ue();
    }
    // P and B slices under CABAC carry an extra table index before the QP delta.
    if (pps.entropy_coding_mode && !(s->slice_type == 2))
        r.ue();
    s->qp_delta = r.se();
    s->deblock_idc = 0;
    if (pps.deblocking_filter_control_present) {
        s->deblock_idc = r.ue();
        // The two filter offsets are left out when the filter is disabled by value 1.
        if (s->deblock_idc != 1) {
            r.se();
            r.se();
        }
    }
    return !r.error();
}

struct syntax_case {
    const char *name;
    int cabac, bframes, pyramid, keyint, slices;
};

// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const syntax_case &c, std::ostream *os)
{
    *os << c.name;
}

class StreamSyntax : public ::testing::TestWithParam<syntax_case> {};

// Encodes 11 small frames, then walks the NAL units with index i in step with r.frames, keeping
// its own model of frame_num, POC and IDR id to compare with each slice header.
TEST_P(StreamSyntax, SliceHeadersOfEveryFrame)
{
    const syntax_case &c = GetParam();
    const int width = 48, height = 48, frames = 11;
    log_capture log;
    zarn_param p;
    test_params(&p, width, height, &log);
    p.b_cabac = c.cabac;
    p.i_bframes = c.bframes;
    p.i_b_pyramid = c.pyramid;
    p.i_keyint = c.keyint;
    p.i_keyint_min = 1;
    p.i_slices = c.slices;
    // A delimiter before each frame and parameter sets at each IDR give the walk below fixed
    // points to check.
    p.b_aud = 1;
    p.b_repeat_headers = 1;
    zarn_encoder *h = zarn_encoder_open(&p);
    ASSERT_NE(h, nullptr);
    std::vector<picture> pics;
    for (int i = 0; i < frames; i++)
        pics.push_back(make_picture(width, height, ZARN_CSP_I420, i, false));
    encode_result r = run_encode(h, pics);
    // Destroyed before the result is asserted, so a failed encode does not leak the encoder.
    zarn_encoder_destroy(h);
    ASSERT_TRUE(r.ok);

    std::vector<h264::Nal> nals = h264::split_annexb(r.stream.data(), r.stream.size());
    h264::Sps sps;
    h264::Pps pps;
    size_t i = 0;
    /* The headers of zarn_encoder_headers, then one access unit per frame. */
    ASSERT_GE(nals.size(), 3u);
    ASSERT_EQ(nals[0].type, 7);
    ASSERT_TRUE(h264::parse_sps(nals[0].rbsp.data(), nals[0].rbsp.size(), &sps));
    ASSERT_TRUE(h264::parse_pps(nals[1].rbsp.data(), nals[1].rbsp.size(), sps, &pps));
    i = 3;
    // frame_num counts reference frames since the last IDR, and expected_idr_id alternates between
    // 0 and 1 so that neighbouring IDR pictures differ.
    int expected_idr_id = 0, frame_num = 0, last_idr_pts = 0;
    for (size_t f = 0; f < r.frames.size(); f++) {
        ASSERT_LT(i, nals.size());
        ASSERT_EQ(nals[i].type, 9) << "frame " << f << " starts with a delimiter";
        const int primary = (int)(nals[i].rbsp[0] >> 5);
        i++;
        const bool key = ZARN_FRAMETYPE_IS_I(r.frames[f].type);
        if (r.frames[f].type == ZARN_FRAMETYPE_IDR) {
            ASSERT_EQ(nals[i].type, 7) << "parameter sets at every IDR";
            ASSERT_EQ(nals[i + 1].type, 8);
            i += 2;
        }
        while (i < nals.size() && nals[i].type == 6)
            i++;
        std::vector<slice_info> slices;
        while (i < nals.size() && (nals[i].type == 1 || nals[i].type == 5)) {
            slice_info s;
            ASSERT_TRUE(parse_slice_header(nals[i], sps, pps, &s)) << "frame " << f;
            slices.push_back(s);
            i++;
        }
        ASSERT_EQ((int)slices.size(), c.slices ? c.slices : 1) << "frame " << f;
        const int pts = (int)r.frames[f].pts;
        // The reset comes before the slice checks because the IDR picture itself has frame_num 0
        // and POC 0.
        if (r.frames[f].type == ZARN_FRAMETYPE_IDR) {
            frame_num = 0;
            last_idr_pts = pts;
        }
        for (size_t k = 0; k < slices.size(); k++) {
            const slice_info &s = slices[k];
            EXPECT_EQ(s.nal_type == 5, r.frames[f].type == ZARN_FRAMETYPE_IDR);
            EXPECT_EQ(s.frame_num, (uint32_t)frame_num % (1u << sps.log2_max_frame_num)) << "frame " << f;
            // POC advances by two per frame, so a frame three pts after its IDR has lsb 6, before
            // wrapping.
            if (sps.poc_type == 0)
                EXPECT_EQ(s.poc_lsb, (uint32_t)(2 * (pts - last_idr_pts)) % (1u << sps.log2_max_poc_lsb));
            if (s.nal_type == 5)
                EXPECT_EQ(s.idr_pic_id, (uint32_t)expected_idr_id);
            EXPECT_EQ(s.slice_type, key ? 2u : ZARN_FRAMETYPE_IS_B(r.frames[f].type) ? 1u : 0u);
            // Rebuilds the slice QP from the delta and expects fixed steps from the constant QP: 3
            // lower for I, none for P, 2 higher for B, with 1 taken off again for a B used as
            // reference.
            EXPECT_EQ(26 + pps.pic_init_qp_minus26 + s.qp_delta, p.rc.i_qp_constant - ZARN_QP_BD_OFFSET +
                                                                   (key ? -3 : ZARN_FRAMETYPE_IS_B(r.frames[f].type) ? 2 : 0) +
                                                                   (r.frames[f].type == ZARN_FRAMETYPE_B_REF ? -1 : 0))
                << "frame " << f;
            // The 48x48 picture has 9 macroblocks, so three slices must start at 0, 3 and 6.
            EXPECT_EQ(s.first_mb, k ? slices[k - 1].first_mb + (uint32_t)(width / 16 * (height / 16) / slices.size()) : 0u);
        }
        EXPECT_EQ(primary, key ? 0 : ZARN_FRAMETYPE_IS_B(r.frames[f].type) ? 2 : 1);
        if (slices[0].nal_type == 5)
            expected_idr_id ^= 1;
        // Only a reference frame advances the number, so a non-reference B shares its frame_num
        // with the frame coded after it.
        if (slices[0].ref_idc)
            frame_num++;
    }
    // Nothing may be left over once each frame has claimed its units.
    EXPECT_EQ(i, nals.size());
}

// Columns follow syntax_case. Key intervals of 3, 4 and 6 fall inside the 11 frames and exercise
// the resets, while 250 leaves room for long numbering.
const syntax_case syntax_cases[] = {
    {"cavlc_p", 0, 0, 0, 4, 1},
    {"cabac_b_pyramid", 1, 3, 2, 250, 3},
    {"cavlc_b_strict", 0, 3, 1, 6, 1},
    {"cabac_b1_short_gop", 1, 1, 0, 3, 3},
};

INSTANTIATE_TEST_SUITE_P(Streams, StreamSyntax, ::testing::ValuesIn(syntax_cases),
                         [](const ::testing::TestParamInfo<syntax_case> &i) { return std::string(i.param.name); });

/* Slices cut by size and by macroblock count: every slice within its limit,
 * the slices of a frame covering it in order, the stream decodable. */
struct slicing_case {
    // A zero in a limit means that limit is off, and its checks are skipped.
    const char *name;
    int cabac, max_size, max_mbs, min_mbs, slices_max;
};

void PrintTo(const slicing_case &c, std::ostream *os)
{
    *os << c.name;
}

class StreamSlicing : public ::testing::TestWithParam<slicing_case> {};

// Encodes three frames of 15 macroblocks, decodes them, then groups the slices by frame and checks
// sizes and macroblock counts against the limits of the case.
TEST_P(StreamSlicing, SlicesKeepTheirLimits)
{
    const slicing_case &c = GetParam();
    const int width = 80, height = 48, frames = 3, mbs = width / 16 * (height / 16);
    log_capture log;
    zarn_param p;
    test_params(&p, width, height, &log);
    p.b_cabac = c.cabac;
    p.i_bframes = 0;
    p.i_slice_max_size = c.max_size;
    p.i_slice_max_mbs = c.max_mbs;
    p.i_slice_min_mbs = c.min_mbs;
    p.i_slices_max = c.slices_max;
    // A low QP makes the slices large enough for the byte limits to matter; the check for more
    // than one slice below depends on it.
    p.rc.i_qp_constant = 10;
    zarn_encoder *h = zarn_encoder_open(&p);
    ASSERT_NE(h, nullptr);
    std::vector<picture> pics;
    for (int i = 0; i < frames; i++)
        pics.push_back(make_picture(width, height, ZARN_CSP_I420, i, true));
    encode_result r = run_encode(h, pics);
    zarn_encoder_destroy(h);
    ASSERT_TRUE(r.ok);
    std::vector<decoded_picture> decoded;
    ASSERT_TRUE(decode_stream(r.stream, decoded));
    EXPECT_EQ((int)decoded.size(), frames);

    std::vector<h264::Nal> nals = h264::split_annexb(r.stream.data(), r.stream.size());
    h264::Sps sps;
    h264::Pps pps;
    ASSERT_TRUE(h264::parse_sps(nals[0].rbsp.data(), nals[0].rbsp.size(), &sps));
    ASSERT_TRUE(h264::parse_pps(nals[1].rbsp.data(), nals[1].rbsp.size(), sps, &pps));
    // Both are indexed by frame, then slice: the first macroblock and the size in the stream. The
    // parser hands out unescaped payloads, so they are escaped again to count the bytes really
    // sent.
    std::vector<std::vector<uint32_t>> firsts;
    std::vector<std::vector<size_t>> sizes;
    for (size_t i = 3; i < nals.size(); i++) {
        if (nals[i].type != 1 && nals[i].type != 5)
            continue;
        slice_info s;
        ASSERT_TRUE(parse_slice_header(nals[i], sps, pps, &s));
        // Macroblock 0 marks the first slice of a new frame, which is how frames are told apart
        // here without delimiters.
        if (!s.first_mb) {
            firsts.emplace_back();
            sizes.emplace_back();
        }
        firsts.back().push_back(s.first_mb);
        /* Start code, header byte and escaped payload. */
        sizes.back().push_back(4 + 1 + h264::escape(nals[i].rbsp.data(), nals[i].rbsp.size()).size());
    }
    if (c.max_size)
        for (size_t f = 0; f < firsts.size(); f++)
            for (size_t k = 0; k < firsts[f].size(); k++) {
                // A slice runs up to the start of the next one, or to macroblock 15 if it is the
                // last.
                const uint32_t end = k + 1 < firsts[f].size() ? firsts[f][k + 1] : (uint32_t)mbs;
                // Once the slice count is used up, the final slice has to take the rest of the
                // frame whatever its size. With slices_max 2 that is slice 1.
                const bool last_allowed = c.slices_max && (int)k == c.slices_max - 1;
                // A slice of one macroblock cannot be cut further, so it may exceed the byte
                // limit.
                if (end - firsts[f][k] > 1 && !last_allowed)
                    EXPECT_LE(sizes[f][k], (size_t)c.max_size) << "frame " << f << " slice " << k;
            }
    ASSERT_EQ((int)firsts.size(), frames);
    for (auto &f : firsts) {
        // Counts come from neighbouring starts, so the last slice is not measured: with a maximum
        // of 4, starts 0, 4, 8 and 12 leave it 3. Growing starts also prove the slices are in
        // order.
        for (size_t k = 1; k < f.size(); k++) {
            const uint32_t count = f[k] - f[k - 1];
            EXPECT_GT(count, 0u);
            if (c.max_mbs)
                EXPECT_LE(count, (uint32_t)c.max_mbs);
            if (c.min_mbs)
                EXPECT_GE(count, (uint32_t)c.min_mbs);
        }
        if (c.slices_max)
            EXPECT_LE((int)f.size(), c.slices_max);
        // Guards against a limit that was never reached, which would let the checks above pass
        // without testing anything.
        if (c.max_size || c.max_mbs)
            EXPECT_GT(f.size(), 1u);
        EXPECT_LT(f.back(), (uint32_t)mbs);
    }
}

// The last case pairs a byte limit with a cap of two slices, so its second slice is allowed to
// outgrow 1200 bytes.
const slicing_case slicing_cases[] = {
    {"cavlc_max_size", 0, 1500, 0, 0, 0},
    {"cabac_max_size", 1, 1500, 0, 0, 0},
    {"cavlc_max_mbs", 0, 0, 4, 0, 0},
    {"cabac_max_mbs_min_mbs", 1, 0, 4, 2, 0},
    {"cavlc_max_size_slices_max", 0, 1200, 0, 0, 2},
};

INSTANTIATE_TEST_SUITE_P(Limits, StreamSlicing, ::testing::ValuesIn(slicing_cases),
                         [](const ::testing::TestParamInfo<slicing_case> &i) { return std::string(i.param.name); });

} // namespace
