/*
 * Frame scheduling without coding: frames go through the lookahead, are
 * numbered, typed and given their reference lists exactly as the encode call
 * does, and the result is checked against hand-worked GOPs and against the
 * rules every stream must keep (references decoded earlier, lists in distance
 * order, frame_num counting reference pictures, a DPB that never overflows).
 */
#include "tests/encoder/encoder_test_util.h"
#include "encoder/internal.h"
#include "encoder/lookahead.h"
#include "encoder/ratecontrol.h"

#include <algorithm>
#include <map>

using namespace enc_test;

namespace {

// One frame as it was scheduled, copied out while it is current. The references are kept as input
// numbers and not as pointers, because the frame itself is released at the end of the step.
struct coded {
    int input;
    int type;
    int poc;
    int frame_num;
    int nal_ref_idc;
    int keyframe;
    std::vector<int> list[2]; /* input numbers */
    int mmco;
    int reorder[2];
    int dpb; /* references available to this frame */
};

// The hand-worked tests fill this in place with an empty name; only the table at the end of the
// file needs names.
struct gop_case {
    const char *name;
    int frames;
    int bframes, pyramid, keyint, refs, open_gop;
};

void PrintTo(const gop_case &c, std::ostream *os)
{
    *os << c.name;
}

/* Steps one frame the way the encode call does, without the slices. */
bool schedule_one(zarn_encoder *h, std::vector<coded> &out)
{
    // A negative result is an error and fails the test, while 0 just means that no frame is ready.
    // Both stop the caller's drain loop, so an error can't make it spin.
    const int r = zarn_encoder_frame_start(h);
    EXPECT_GE(r, 0);
    if (r <= 0)
        return false;
    coded c;
    c.input = h->fenc->i_frame;
    c.type = h->fenc->i_type;
    c.poc = h->fenc->i_poc;
    c.keyframe = h->fenc->b_keyframe;
    c.nal_ref_idc = h->i_nal_ref_idc;
    c.dpb = 0;
    // The array of references ends with a null pointer.
    for (int i = 0; h->frames.reference[i]; i++)
        c.dpb++;
    // The reference lists are complete once the frame has been started, so they can be read before
    // the header is set up.
    for (int l = 0; l < 2; l++)
        for (int i = 0; i < h->i_ref[l]; i++)
            c.list[l].push_back(h->ref_list[l][i]->i_frame);
    // Rate control goes first because the header setup takes the frame's QP as an argument.
    zarn_ratecontrol_start_frame(h, h->fenc->i_forced_qp, 0);
    zarn_encoder_frame_header_setup(h, zarn_ratecontrol_frame_qp(h));
    // These values come from the slice header, so they can be read only after the setup call
    // above.
    c.frame_num = h->sh.i_frame_num;
    c.mmco = h->sh.i_mmco_count;
    c.reorder[0] = h->sh.b_ref_pic_list_reordering[0];
    c.reorder[1] = h->sh.b_ref_pic_list_reordering[1];
    out.push_back(c);
    // The coding that would normally follow is left out, so the hold on the current frame is given
    // up here.
    zarn_frame_release(h, h->fenc);
    h->fenc = NULL;
    return true;
}

// Feeds the pictures one by one, schedules at most one frame for each, then drains the rest. The
// result is in coding order. An entry of 0 in forced, or a missing one, leaves the type to the
// lookahead.
std::vector<coded> schedule(const gop_case &g, std::vector<int> forced = {})
{
    log_capture log;
    zarn_param p;
    test_params(&p, 32, 32, &log);
    p.i_bframes = g.bframes;
    p.i_b_pyramid = g.pyramid;
    p.i_keyint = g.keyint;
    // With a larger minimum, a keyframe soon after another might not become an IDR, and the short
    // GOPs and the forced IDR below count on that.
    p.i_keyint_min = 1;
    p.i_frameref = g.refs;
    p.b_open_gop = g.open_gop;
    zarn_encoder *h = zarn_encoder_open(&p);
    EXPECT_NE(h, nullptr);
    std::vector<coded> out;
    if (!h)
        return out;
    // One picture serves for every input, since the tests look at structure and not at content.
    picture pic = make_picture(32, 32, ZARN_CSP_I420, 0, false);
    for (int i = 0; i < g.frames; i++) {
        zarn_picture in;
        picture_attach(&in, pic);
        in.i_pts = i;
        if (i < (int)forced.size())
            in.i_type = forced[i];
        const int r = zarn_encoder_frame_input(h, &in);
        EXPECT_GE(r, 0);
        if (r > 0)
            schedule_one(h, out);
    }
    // Ends the input. Without it the lookahead would go on waiting for later pictures, and the
    // last frames would be missing from the result.
    h->lookahead->b_stop_requested = 1;
    while (schedule_one(h, out)) {
    }
    zarn_encoder_destroy(h);
    return out;
}

std::vector<int> inputs(const std::vector<coded> &v)
{
    std::vector<int> r;
    for (const coded &c : v)
        r.push_back(c.input);
    return r;
}

std::vector<int> types(const std::vector<coded> &v)
{
    std::vector<int> r;
    for (const coded &c : v)
        r.push_back(c.type);
    return r;
}

std::vector<int> frame_nums(const std::vector<coded> &v)
{
    std::vector<int> r;
    for (const coded &c : v)
        r.push_back(c.frame_num);
    return r;
}

const int IDR = ZARN_FRAMETYPE_IDR, I = ZARN_FRAMETYPE_I, P = ZARN_FRAMETYPE_P, BR = ZARN_FRAMETYPE_B_REF,
          B = ZARN_FRAMETYPE_B;

// Keyint 4 puts an IDR at 0, 4 and 8. Each one restarts both frame_num and the POC, which steps by
// 2 for each picture. Without B-frames the default order, latest frame_num first, is already
// nearest first, so no reordering command is needed.
TEST(GopStructure, PFramesWithShortKeyint)
{
    auto v = schedule({"", 9, 0, 0, 4, 3, 0});
    EXPECT_EQ(inputs(v), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(types(v), (std::vector<int>{IDR, P, P, P, IDR, P, P, P, IDR}));
    EXPECT_EQ(frame_nums(v), (std::vector<int>{0, 1, 2, 3, 0, 1, 2, 3, 0}));
    std::vector<int> pocs;
    for (const coded &c : v)
        pocs.push_back(c.poc);
    EXPECT_EQ(pocs, (std::vector<int>{0, 2, 4, 6, 0, 2, 4, 6, 0}));
    EXPECT_EQ(v[3].list[0], (std::vector<int>{2, 1, 0})); /* nearest first */
    EXPECT_EQ(v[5].list[0], (std::vector<int>{4}));       /* nothing across the IDR */
    for (const coded &c : v)
        EXPECT_FALSE(c.reorder[0]);
}

// Each P is coded before the B that is shown ahead of it, so v[2] is input 1 and v[3] is input 4.
// A disposable B carries the next frame_num but doesn't use it up: input 1 and input 4 both have
// 2.
TEST(GopStructure, OneBFrame)
{
    auto v = schedule({"", 7, 1, 0, 250, 2, 0});
    EXPECT_EQ(inputs(v), (std::vector<int>{0, 2, 1, 4, 3, 6, 5}));
    EXPECT_EQ(types(v), (std::vector<int>{IDR, P, B, P, B, P, B}));
    EXPECT_EQ(frame_nums(v), (std::vector<int>{0, 1, 2, 2, 3, 3, 4}));
    EXPECT_EQ(v[2].list[0], (std::vector<int>{0}));
    EXPECT_EQ(v[2].list[1], (std::vector<int>{2}));
    EXPECT_EQ(v[2].nal_ref_idc, 0);
    EXPECT_EQ(v[3].list[0], (std::vector<int>{2, 0}));
}

// Input 2 is the reference B in the middle of the run 1, 2, 3. Being a reference it does use up
// its frame_num, so inputs 1, 3 and 8 all have 3. Input 1 then has 2 and 4 after it in display
// order, and input 3 has 2 and 0 before it.
TEST(GopStructure, PyramidNormal)
{
    auto v = schedule({"", 9, 3, 2, 250, 3, 0});
    EXPECT_EQ(inputs(v), (std::vector<int>{0, 4, 2, 1, 3, 8, 6, 5, 7}));
    EXPECT_EQ(types(v), (std::vector<int>{IDR, P, BR, B, B, P, BR, B, B}));
    EXPECT_EQ(frame_nums(v), (std::vector<int>{0, 1, 2, 3, 3, 3, 4, 5, 5}));
    EXPECT_EQ(v[2].nal_ref_idc, 2); /* normal pyramid: an ordinary reference */
    EXPECT_EQ(v[3].list[0], (std::vector<int>{0}));
    EXPECT_EQ(v[3].list[1], (std::vector<int>{2, 4}));
    EXPECT_EQ(v[4].list[0], (std::vector<int>{2, 0}));
    EXPECT_EQ(v[4].list[1], (std::vector<int>{4}));
    /* The next P sees the reference B as its nearest reference. */
    EXPECT_EQ(v[5].list[0], (std::vector<int>{4, 2, 0}));
}

TEST(GopStructure, PyramidStrictForgetsReferenceBFrames)
{
    auto v = schedule({"", 9, 3, 1, 250, 3, 0});
    // The coding order and types are those of the normal pyramid. Only the handling of the
    // reference B differs: it gets the lower ref_idc of 1 and is gone before the next P.
    EXPECT_EQ(types(v), (std::vector<int>{IDR, P, BR, B, B, P, BR, B, B}));
    EXPECT_EQ(v[2].nal_ref_idc, 1);
    /* The P after the first mini-GOP drops the reference B with a command and
     * does not list it. */
    EXPECT_EQ(v[5].input, 8);
    EXPECT_GE(v[5].mmco, 1);
    // 2 is the input number of the reference B from the first run.
    EXPECT_EQ(std::count(v[5].list[0].begin(), v[5].list[0].end(), 2), 0);
}

// With an open GOP a later keyframe is a plain I, so the only IDR is the first frame. The count of
// such keyframes is checked only from below, and their exact places are left open.
TEST(GopStructure, OpenGopKeyframeIsI)
{
    auto v = schedule({"", 12, 2, 0, 6, 2, 1});
    int idr = 0, keyframe_i = 0;
    for (const coded &c : v) {
        idr += c.type == IDR;
        keyframe_i += c.type == I && c.keyframe;
    }
    EXPECT_EQ(idr, 1);
    EXPECT_GE(keyframe_i, 1);
    /* The B-frames before an open-GOP I still reference the previous GOP. */
    for (size_t i = 1; i < v.size(); i++)
        if (v[i - 1].type == I && ZARN_FRAMETYPE_IS_B(v[i].type))
            EXPECT_LT(v[i].list[0][0], v[i - 1].input);
}

TEST(GopStructure, ForcedTypes)
{
    /* An IDR forced inside a B-run ends the run one frame early; a forced P
     * ends it at once. */
    auto v = schedule({"", 8, 3, 0, 250, 2, 0}, {0, 0, 0, IDR, 0, P, 0, 0});
    // Input 2 would have been a B, but nothing shown before an IDR can reference it, so 2 becomes
    // the P that closes the run and 1 stays a B. The forced P at 5 takes 4 as its only B. At the
    // end of the input, 7 closes the last run as a P.
    EXPECT_EQ(inputs(v), (std::vector<int>{0, 2, 1, 3, 5, 4, 7, 6}));
    EXPECT_EQ(types(v), (std::vector<int>{IDR, P, B, IDR, P, B, P, B}));
}

/* ---- Rules every structure keeps --------------------------------------------------- */

class GopRules : public ::testing::TestWithParam<gop_case> {};

TEST_P(GopRules, ReferencesAndNumbering)
{
    const gop_case &g = GetParam();
    auto v = schedule(g);
    ASSERT_EQ((int)v.size(), g.frames);
    // Holds pointers into v, which stays valid because v isn't changed after this point.
    std::map<int, const coded *> by_input;
    std::vector<int> decoded_before;
    // Rises by one after each reference picture and is never wrapped. A new case must therefore
    // keep its reference pictures between two IDRs within the range of frame_num that the stream
    // declares.
    int expected_frame_num = 0;
    int last_idr = -1;
    for (const coded &c : v) {
        ASSERT_EQ(by_input.count(c.input), 0u) << "frame " << c.input << " coded twice";
        if (c.type == IDR) {
            expected_frame_num = 0;
            last_idr = c.input;
        }
        EXPECT_EQ(c.frame_num, expected_frame_num) << "frame " << c.input;
        if (c.nal_ref_idc)
            expected_frame_num++;
        EXPECT_EQ(c.poc, 2 * (c.input - last_idr)) << "frame " << c.input;
        // 16 frames is the most that H.264 allows in a decoded picture buffer.
        EXPECT_LE(c.dpb, 16);
        EXPECT_LE((int)c.list[0].size(), g.refs);
        for (int l = 0; l < 2; l++) {
            for (size_t i = 0; i < c.list[l].size(); i++) {
                const int r = c.list[l][i];
                // Has to be an ASSERT: the lookup below would insert a null pointer for an unknown
                // frame, and the line after it would read through that pointer.
                ASSERT_TRUE(by_input.count(r)) << "frame " << c.input << " references " << r << " not yet coded";
                const coded *ref = by_input[r];
                EXPECT_NE(ref->nal_ref_idc, 0) << "frame " << c.input << " references disposable " << r;
                // Input numbers follow display order, so a smaller number than the IDR's means a
                // picture from before it.
                EXPECT_GE(r, last_idr) << "reference across an IDR";
                if (l == 0)
                    EXPECT_LT(r, c.input);
                else
                    EXPECT_GT(r, c.input);
                // Equal distances would be allowed; only a step back towards the frame is an
                // error.
                if (i)
                    EXPECT_LE(abs(c.list[l][i - 1] - c.input), abs(r - c.input));
            }
        }
        if (ZARN_FRAMETYPE_IS_B(c.type)) {
            EXPECT_FALSE(c.list[0].empty());
            EXPECT_FALSE(c.list[1].empty());
        } else if (c.type == P) {
            EXPECT_FALSE(c.list[0].empty());
            EXPECT_TRUE(c.list[1].empty());
        }
        // A strict pyramid marks its reference B with the lower priority 1, a normal one with 2
        // like an ordinary reference.
        if (c.type == BR)
            EXPECT_EQ(c.nal_ref_idc, g.pyramid == ZARN_B_PYRAMID_STRICT ? 1 : 2);
        // Entered only after the checks, so a frame that lists itself is reported as not yet
        // coded.
        by_input[c.input] = &c;
    }
    /* No B-run longer than asked for, in display order. */
    int run = 0;
    for (int i = 0; i < g.frames; i++) {
        // Any frame that isn't a B ends the run, reference B-frames included in the count.
        run = ZARN_FRAMETYPE_IS_B(by_input[i]->type) ? run + 1 : 0;
        EXPECT_LE(run, g.bframes);
    }
    /* Keyframes at most keyint apart. */
    int last_key = 0;
    // The first frame is a keyframe, so the distance is measured from 0. For keyint_5 the
    // keyframes may be at 5, 10 and 15 but not later.
    for (int i = 1; i < g.frames; i++)
        if (by_input[i]->keyframe) {
            EXPECT_LE(i - last_key, g.keyint);
            last_key = i;
        }
    // The tail after the last keyframe has no later one to measure against, so it is checked on
    // its own: 20 frames with the last keyframe at 15 leave 19 - 15 = 4, which is below 5.
    EXPECT_LT(g.frames - 1 - last_key, g.keyint);
}

// The columns after the name are frames, B-frames, pyramid (0 none, 1 strict, 2 normal), keyint,
// references and open GOP. Thus b3_open_gop is 25 frames with up to 3 B-frames, a normal pyramid,
// keyint 8, 3 references and an open GOP.
const gop_case gop_cases[] = {
    {"p_only", 20, 0, 0, 250, 4, 0},      {"keyint_1", 6, 0, 0, 1, 1, 0},
    {"keyint_5", 20, 0, 0, 5, 2, 0},      {"b1", 20, 1, 0, 250, 2, 0},
    {"b3_none", 25, 3, 0, 250, 3, 0},     {"b3_strict", 25, 3, 1, 250, 3, 0},
    {"b3_normal", 25, 3, 2, 250, 4, 0},   {"b3_keyint_7", 25, 3, 2, 7, 3, 0},
    {"b3_open_gop", 25, 3, 2, 8, 3, 1},   {"b16_none", 40, 16, 0, 250, 2, 0},
    {"b16_strict", 40, 16, 1, 250, 3, 0}, {"b16_normal", 40, 16, 2, 250, 4, 0},
    {"b16_short_gop", 40, 16, 2, 20, 3, 1},
};

INSTANTIATE_TEST_SUITE_P(Table, GopRules, ::testing::ValuesIn(gop_cases),
                         [](const ::testing::TestParamInfo<gop_case> &i) { return std::string(i.param.name); });

} // namespace
