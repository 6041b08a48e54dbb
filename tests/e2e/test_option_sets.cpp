/*
 * test_option_sets.cpp: option sets over the groups whose combinations went
 * wrong together: interlaced and fake-interlaced two-pass encodes of pictures
 * with an odd number of macroblock rows, MB-tree with and without a
 * lookahead, zones with options of their own, sliced threads with a slice
 * budget, two-pass weighted prediction, and custom matrices with extreme
 * entries. A fixed list of sets comes first, one for each shape that failed;
 * then sets drawn over the same groups from a fixed seed, so that every run
 * tries the same ones (ZARN_E2E_SETS=n draws n instead, for a longer search).
 *
 * Every set decodes to the encoder's own pictures. Two-pass sets run both
 * passes, and the MB-tree file of the first holds one record of the picture's
 * macroblocks per reference frame. Threaded sets are encoded three times, one
 * of them with the caller pausing after every picture so that the lookahead
 * thread is always as far ahead as it gets: deterministic mode gives the same
 * bytes each time. Two-pass sets with weighted prediction code the first
 * pass's weights in the second. CAVLC sets with custom matrices have every
 * residual block read back with the range checks of the standard.
 */
#include "tests/support/e2e/harness.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/h264_parse.h"
#include "tests/support/h264_residual.h"
#include "tests/support/h264_slice.h"

using namespace e2e;

namespace {

struct OptionSet {
    std::string name;
    int width, height, frames;
    Content content;
    int qp;
    std::string settings;
    std::string forced; /* frame types the caller forces, as Case::forced_types */
    unsigned builds;
    bool two_pass;
    bool repeat; /* threaded: encoded three times, the same bytes each time */
    double psnr_floor;
};

void PrintTo(const OptionSet &s, std::ostream *os) { *os << s.name << ": " << s.settings; }

/* One set for each combination that went wrong. */
std::vector<OptionSet> fixed_sets()
{
    const unsigned every = RUN_EVERY, main = RUN_8BIT_ALL;
    return {
        /* Pictures of 112, 144 and 80 lines have 7, 9 and 5 macroblock rows,
         * which interlaced and fake-interlaced coding round up to 8, 10 and 6:
         * the statistics and the MB-tree file must count them so. */
        {"tff-two-pass-7-rows", 176, 112, 12, CONTENT_NATURAL, 26, "tff bitrate=300", "", every, true, false, 18},
        {"bff-two-pass-9-rows-no-mbtree", 176, 144, 10, CONTENT_SHAPES, 26, "bff bitrate=300 no-mbtree", "", main,
         true, false, 18},
        {"fake-interlaced-two-pass-7-rows", 176, 112, 12, CONTENT_NATURAL, 26, "fake-interlaced bitrate=300", "",
         every, true, false, 18},
        {"fake-interlaced-two-pass-5-rows-no-mbtree", 176, 80, 10, CONTENT_NATURAL, 26,
         "fake-interlaced bitrate=250 no-mbtree", "", main, true, false, 18},
        /* MB-tree without a lookahead, where the frame after an anchor has a
         * forced type. */
        {"mbtree-no-lookahead-forced-p", 176, 120, 16, CONTENT_NATURAL, 26,
         "crf=24 rc-lookahead=0 intra-refresh b-adapt=1", ".......P........", every, false, false, 18},
        {"mbtree-no-lookahead-forced-types", 176, 120, 16, CONTENT_NATURAL, 26,
         "crf=24 rc-lookahead=0 intra-refresh bframes=2 b-adapt=1", "...P..P.P...P...", main, false, false, 18},
        /* Zone QPs below the minimum the matrices allow at QP 3. */
        {"zone-qp-below-matrix-minimum", 176, 120, 10, CONTENT_NATURAL, 3, "cqm=jvt zones=5,6,q=1", "", every, false,
         false, 0},
        {"zone-factor-below-matrix-minimum", 176, 120, 10, CONTENT_SHAPES, 3, "cqm=jvt zones=5,6,b=1.2", "", main,
         false, false, 0},
        /* Settings that change while frames are in flight, and a slice budget
         * that slice threads share: deterministic all the same. */
        {"zone-options-frame-threads", 176, 120, 48, CONTENT_NATURAL, 26,
         "threads=4 crf=24 rc-lookahead=10 keyint=12 min-keyint=4 b-adapt=2 scenecut=40 weightp=2 "
         "zones=1,1,b=1.77/8,11,q=11/12,20,q=51,no-psy,me=dia/30,40,b=0.5,me=dia",
         "", main, false, true, 10},
        {"zone-options-switching-often", 176, 120, 60, CONTENT_NATURAL, 26,
         "threads=3 crf=24 rc-lookahead=8 b-adapt=2 zones=2,5,me=dia/9,12,me=umh,subme=3/16,19,me=dia/"
         "23,26,no-psy/30,33,me=dia/37,40,me=umh/44,47,me=dia/51,54,subme=3",
         "", every, false, true, 10},
        {"sliced-threads-slice-max-mbs", 352, 288, 12, CONTENT_NATURAL, 26,
         "threads=4 sliced-threads slice-max-mbs=30 slices-max=5", "", every, false, true, 0},
        {"sliced-threads-slice-max-size", 352, 288, 16, CONTENT_NOISE, 26,
         "threads=4 sliced-threads slice-max-size=300 slices-max=6", "", main, false, true, 20},
        /* A fade of luma and Cr alone: the second pass codes the first
         * pass's chroma weights. */
        {"two-pass-weightp-cr-fade", 176, 120, 12, CONTENT_FADE_CR, 26, "bitrate=300 weightp=2 bframes=0", "", every,
         true, false, 18},
        /* Custom 4x4 lists with entries near both ends: the first at the
         * middle QPs where libavcodec's x86 code differs (the harness decodes
         * custom matrices with its portable code), the others on content that
         * drives blocks of intra and inter luma and of chroma past the
         * 16-bit range of the inverse transform unless the levels are kept
         * in. */
        {"cqm4-extreme-cavlc-qp22", 176, 120, 6, CONTENT_NATURAL, 22,
         "cabac=0 cqm4=57,11,21,60,5,53,28,57,62,14,23,13,18,38,59,64", "", every, false, false, 20},
        {"cqm4-extreme-cavlc-intra-luma", 176, 120, 4, CONTENT_EXTREME_NOISE, 44,
         "cabac=0 no-8x8dct cqm4=6,109,189,255,255,100,171,240,255,124,231,175,207,237,11,255", "", every, false,
         false, 0},
        {"cqm4-extreme-cavlc-inter-luma", 176, 120, 4, CONTENT_EXTREME_NOISE, 44,
         "cabac=0 no-8x8dct cqm4=10,79,161,232,4,127,7,6,88,136,8,215,4,251,8,125", "", every, false, false, 0},
        {"cqm4-extreme-cavlc-chroma", 176, 120, 4, CONTENT_EXTREME_NOISE, 44,
         "cabac=0 no-8x8dct cqm4=255,11,15,136,167,255,167,164,255,251,6,255,9,4,255,14", "", every, false, false,
         0},
        {"cqm4-extreme-cabac-intra-luma", 176, 120, 4, CONTENT_EXTREME_NOISE, 44,
         "no-8x8dct cqm4=6,109,189,255,255,100,171,240,255,124,231,175,207,237,11,255", "", main, false, false, 0},
    };
}

/* ---- Drawn sets ---------------------------------------------------------------- */

/* A small generator of its own: the same draws on every platform. */
struct Draw {
    uint64_t state;
    explicit Draw(uint64_t seed) : state(seed * 2862933555777941757ull + 3037000493ull) {}
    int below(int n)
    {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (int)((state >> 33) % (uint64_t)n);
    }
    int in(int lo, int hi) { return lo + below(hi - lo + 1); }
    template <class T, size_t N>
    const T &pick(const T (&list)[N])
    {
        return list[below((int)N)];
    }
};

/* Settings any set may add. */
std::string common_extras(Draw &d)
{
    static const char *const pool[] = {"bframes=0", "bframes=1", "bframes=3", "ref=1", "ref=3", "subme=2", "subme=6",
                                       "me=umh", "cabac=0", "no-8x8dct", "b-pyramid=none", "partitions=all",
                                       "trellis=2", "aq-mode=2", "psy-rd=0.5:0.2", "deblock=-2:1"};
    std::string s;
    for (int n = d.below(3); n > 0; n--)
        s += std::string(" ") + d.pick(pool);
    return s;
}

std::string zone_options(Draw &d)
{
    /* (Deblocking offsets would change the slice headers of the zone, which
     * the header checks take from the settings of open.) */
    static const char *const pool[] = {"me=dia", "me=hex", "no-psy", "subme=3", "ref=1", "trellis=0",
                                       "no-8x8dct", "crf=30", "aq-strength=1.5", "no-mixed-refs"};
    std::string s;
    for (int n = d.below(3); n > 0; n--)
        s += std::string(",") + d.pick(pool);
    return s;
}

std::string extreme_list(Draw &d, int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += (i ? "," : "") + std::to_string(d.below(2) ? d.in(4, 16) : d.below(3) ? d.in(100, 255) : 255);
    return s;
}

OptionSet drawn_set(Draw &d, int index)
{
    static const int odd_heights[] = {112, 144, 80};
    static const char *const interlacing[] = {"tff", "bff", "fake-interlaced"};
    OptionSet s;
    s.builds = d.below(4) ? RUN_8BIT_ALL : RUN_EVERY;
    s.width = 176;
    s.height = 120;
    s.qp = 26;
    s.two_pass = s.repeat = false;
    s.psnr_floor = 16;
    const int group = d.below(6);
    static const char *const groups[] = {"interlaced-two-pass", "mbtree", "zones", "sliced-threads",
                                         "two-pass-weightp", "cqm4-extreme"};
    s.name = "drawn-" + std::to_string(index) + "-" + groups[group];
    switch (group) {
    case 0:
        s.height = d.pick(odd_heights);
        s.frames = d.in(8, 14);
        s.content = d.below(2) ? CONTENT_NATURAL : CONTENT_SHAPES;
        s.settings = std::string(d.pick(interlacing)) + " bitrate=" + std::to_string(d.in(200, 500)) +
                     (d.below(2) ? " no-mbtree" : "");
        s.two_pass = true;
        break;
    case 1: {
        s.frames = d.in(12, 20);
        s.content = CONTENT_NATURAL;
        static const int lookaheads[] = {0, 0, 2, 5, 10};
        const int lookahead = d.pick(lookaheads);
        /* The lookahead decides the types around the forced ones. */
        s.settings = "crf=" + std::to_string(d.in(20, 30)) + " rc-lookahead=" + std::to_string(lookahead) +
                     (lookahead == 0 ? " intra-refresh" : " mbtree") + (d.below(2) ? " b-adapt=2 scenecut=40" : " b-adapt=1");
        s.forced.assign((size_t)s.frames, '.');
        static const char types[] = {'P', 'P', 'I', 'B', 'b', 'K'};
        for (int n = d.below(4); n > 0; n--)
            s.forced[(size_t)d.below(s.frames)] = d.pick(types);
        break;
    }
    case 2: {
        s.frames = d.in(30, 48);
        s.content = CONTENT_NATURAL;
        std::string zones;
        const int count = d.in(1, 3);
        for (int z = 0, start = d.in(0, 4); z < count && start < s.frames; z++) {
            const int end = start + d.in(0, 10);
            const int kind = d.below(3);
            std::string rate = kind == 0   ? ",q=" + std::to_string(d.in(10, 51))
                               : kind == 1 ? ",b=" + std::to_string(d.in(3, 20) / 10.0).substr(0, 3)
                                           : "";
            zones += (zones.empty() ? "" : "/") + std::to_string(start) + "," + std::to_string(end) + rate +
                     zone_options(d);
            start = end + d.in(1, 6);
        }
        s.settings = "threads=" + std::to_string(d.in(2, 4)) + " crf=" + std::to_string(d.in(20, 28)) +
                     " rc-lookahead=" + std::to_string(d.in(4, 12)) + " keyint=" + std::to_string(d.in(10, 30)) +
                     (d.below(2) ? " b-adapt=2 scenecut=40 weightp=2" : "") + " zones=" + zones;
        s.repeat = true;
        s.psnr_floor = 10;
        break;
    }
    case 3:
        s.width = 352;
        s.height = 288;
        s.frames = d.in(4, 8);
        s.content = d.below(2) ? CONTENT_NATURAL : CONTENT_NOISE;
        s.settings = "threads=" + std::to_string(d.in(2, 4)) + " sliced-threads slices-max=" +
                     std::to_string(d.in(2, 7)) +
                     (d.below(2) ? " slice-max-mbs=" + std::to_string(d.in(10, 60))
                                 : " slice-max-size=" + std::to_string(d.in(150, 800)));
        s.repeat = true;
        s.psnr_floor = 20;
        break;
    case 4:
        s.frames = d.in(8, 14);
        s.content = d.below(2) ? CONTENT_FADE_CR : CONTENT_FADE;
        s.settings = "bitrate=" + std::to_string(d.in(200, 500)) + " weightp=" + std::to_string(d.in(1, 2)) +
                     " bframes=" + std::to_string(d.in(0, 2));
        s.two_pass = true;
        break;
    default:
        s.frames = d.in(3, 5);
        s.qp = d.in(22, 51);
        s.content = d.below(2) ? CONTENT_EXTREME_NOISE : d.below(2) ? CONTENT_NOISE : CONTENT_NATURAL;
        s.settings = (d.below(2) ? "cabac=0 " : "") + std::string(d.below(2) ? "no-8x8dct " : "") +
                     "cqm4=" + extreme_list(d, 16) + (d.below(3) ? "" : " cqm8=" + extreme_list(d, 64));
        s.psnr_floor = 6;
        /* The drawn extras stay out of the matrix sets: a set that codes too
         * little would check nothing. */
        return s;
    }
    s.settings += common_extras(d);
    return s;
}

std::vector<OptionSet> all_sets()
{
    std::vector<OptionSet> sets = fixed_sets();
    const char *count = getenv("ZARN_E2E_SETS");
    const int n = count && atoi(count) > 0 ? atoi(count) : 24;
    Draw d(27);
    for (int i = 0; i < n; i++)
        sets.push_back(drawn_set(d, i));
    std::vector<OptionSet> mine;
    for (const OptionSet &s : sets) {
        const Case c = {s.name.c_str(), ZARN_CSP_I420, s.width, s.height, s.frames, s.content, s.qp, "", s.builds, 0};
        if (case_runs_in_this_build(c))
            mine.push_back(s);
    }
    return mine;
}

/* ---- Running a set ----------------------------------------------------------------- */

struct Scratch {
    std::string dir;
    Scratch()
    {
        char tmpl[] = "/tmp/zarn-sets-XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "";
    }
    ~Scratch()
    {
        if (dir.empty())
            return;
        const std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str())) {
        }
    }
};

/* A case over the set with these settings; the strings must outlive it. */
Case set_case(const OptionSet &s, const std::string &settings)
{
    Case c = {s.name.c_str(), ZARN_CSP_I420, s.width,  s.height, s.frames,
              s.content,      s.qp,          nullptr, s.builds, s.psnr_floor};
    c.settings = settings.c_str();
    c.forced_types = s.forced.empty() ? nullptr : s.forced.c_str();
    return c;
}

/* Encodes and decodes, with every check of the matrix; false when it failed. */
bool encode_and_check(const Case &c, Run *run)
{
    run_encode_decode(c, run);
    keep_stream(*run);
    EXPECT_TRUE(run->enc.failure.empty()) << run->enc.failure << "\nlibrary log:\n" << run->enc.log;
    if (!run->enc.failure.empty())
        return false;
    bool ok = run->enc.dump_problem.empty();
    EXPECT_TRUE(ok) << run->enc.dump_problem;
    ok &= check_stream_structure(*run);
    ok &= check_headers(*run);
    ok &= check_decoded(*run);
    ok &= check_quality(*run);
    if (!ok)
        ADD_FAILURE() << "library log:\n" << run->enc.log;
    return ok;
}

struct Stream {
    h264::Sps sps;
    h264::Pps pps;
    std::vector<h264::Nal> slices;
};

Stream read_stream(const Run &run)
{
    Stream out;
    for (const std::vector<uint8_t> *bytes : {&run.enc.annexb_headers, &run.enc.annexb_stream})
        for (const h264::Nal &n : h264::split_annexb(bytes->data(), bytes->size())) {
            if (n.type == 7)
                EXPECT_TRUE(h264::parse_sps(n.rbsp.data(), n.rbsp.size(), &out.sps));
            else if (n.type == 8)
                EXPECT_TRUE(h264::parse_pps(n.rbsp.data(), n.rbsp.size(), out.sps, &out.pps));
            else if (n.type == 1 || n.type == 5)
                out.slices.push_back(n);
        }
    return out;
}

/* The first pass's MB-tree file: one record of a type byte and a 16-bit value
 * per macroblock of the coded picture for every reference frame. */
void check_mbtree_file(const Run &first, const std::string &stats)
{
    if (!first.enc.param.rc.b_mbtree)
        return;
    const Stream s = read_stream(first);
    const int64_t mbs = (int64_t)s.sps.width_in_mbs * s.sps.frame_height_in_mbs();
    int64_t references = 0;
    for (const OutFrame &f : first.enc.frames) {
        bool reference = false;
        for (const OutNal &n : f.nals)
            reference |= (n.type == 1 || n.type == 5) && n.ref_idc > 0;
        references += reference;
    }
    struct stat st;
    ASSERT_EQ(stat((stats + ".mbtree").c_str(), &st), 0) << "no MB-tree file";
    EXPECT_EQ((int64_t)st.st_size, references * (1 + 2 * mbs))
        << references << " reference frames of " << mbs << " macroblocks";
}

/* The weights of reference 0 that P slices code, in coding order. */
struct SliceWeights {
    bool luma, chroma;
    int luma_denom, chroma_denom;
    int luma_weight, luma_offset, chroma_weight[2], chroma_offset[2];
};

std::vector<SliceWeights> p_slice_weights(const Run &run)
{
    std::vector<SliceWeights> out;
    const Stream s = read_stream(run);
    for (const h264::Nal &n : s.slices) {
        h264::SliceHeader sh;
        EXPECT_TRUE(h264::parse_slice_header(n, s.sps, s.pps, &sh));
        if (sh.type() != 0 || sh.first_mb != 0)
            continue;
        SliceWeights w = {};
        if (sh.has_pred_weight_table && !sh.weights[0].empty()) {
            const h264::PredWeight &p = sh.weights[0][0];
            w = {p.luma, p.chroma, (int)sh.luma_log2_weight_denom, (int)sh.chroma_log2_weight_denom,
                 p.luma_weight, p.luma_offset, {p.chroma_weight[0], p.chroma_weight[1]},
                 {p.chroma_offset[0], p.chroma_offset[1]}};
        }
        out.push_back(w);
    }
    return out;
}

/* The second pass takes the weights of the frames whose luma the first pass
 * weighted from the statistics: it must code the same ones. */
void check_weights_carried(const Run &first, const Run &second)
{
    const std::vector<SliceWeights> a = p_slice_weights(first), b = p_slice_weights(second);
    ASSERT_EQ(a.size(), b.size()) << "the passes code different numbers of P frames";
    int carried = 0;
    for (size_t i = 0; i < a.size(); i++) {
        if (!a[i].luma)
            continue;
        carried++;
        SCOPED_TRACE("P frame " + std::to_string(i) + " in coding order");
        EXPECT_TRUE(b[i].luma);
        EXPECT_EQ(b[i].luma_denom, a[i].luma_denom);
        EXPECT_EQ(b[i].luma_weight, a[i].luma_weight);
        EXPECT_EQ(b[i].luma_offset, a[i].luma_offset);
        EXPECT_EQ(b[i].chroma, a[i].chroma);
        if (!a[i].chroma || !b[i].chroma)
            continue;
        EXPECT_EQ(b[i].chroma_denom, a[i].chroma_denom);
        for (int c = 0; c < 2; c++) {
            EXPECT_EQ(b[i].chroma_weight[c], a[i].chroma_weight[c]) << (c ? "Cr" : "Cb");
            EXPECT_EQ(b[i].chroma_offset[c], a[i].chroma_offset[c]) << (c ? "Cr" : "Cb");
        }
    }
    if (first.c->content == CONTENT_FADE_CR && first.enc.param.analyse.i_weightp > 0)
        EXPECT_GT(carried, 0) << "the first pass weighted no frame of the fade";
}

void check_residual_range(const Run &run)
{
    const zarn_param &p = run.enc.param;
    if (p.b_cabac || p.i_cqm != ZARN_CQM_CUSTOM || p.b_interlaced)
        return;
    static const h264::CavlcTables tables = h264::load_cavlc_tables(ZARN_SOURCE_DIR "/tests/data/h264-tables");
    ASSERT_TRUE(tables.loaded) << "tests/data/h264-tables";
    const Stream s = read_stream(run);
    h264::ResidualRange range;
    for (size_t i = 0; i < s.slices.size(); i++) {
        std::string why;
        ASSERT_TRUE(h264::check_slice_residual_range(s.slices[i], s.sps, s.pps, tables, &range, &why))
            << "slice " << i << ": " << why;
    }
    EXPECT_GT(range.blocks, 0);
    EXPECT_EQ(range.out_of_range, 0) << range.out_of_range << " values out of range, the first at " << range.first
                                     << " (largest magnitude " << range.largest << ")";
}

class OptionSets : public testing::TestWithParam<OptionSet> {};

TEST_P(OptionSets, DecodeAndHold)
{
    const OptionSet &s = GetParam();
    Scratch scratch;
    ASSERT_FALSE(scratch.dir.empty());
    const std::string stats = scratch.dir + "/pass.stats";
    const std::string first_settings = s.settings + " pass=1 stats=" + stats;
    const std::string only_settings = s.two_pass ? s.settings + " pass=2 stats=" + stats : s.settings;

    const Case first_case = set_case(s, first_settings);
    e2e::Run first;
    if (s.two_pass) {
        ASSERT_TRUE(encode_and_check(first_case, &first)) << "first pass";
        check_mbtree_file(first, stats);
    }
    const Case c = set_case(s, only_settings);
    e2e::Run run;
    if (!encode_and_check(c, &run))
        return;
    if (s.two_pass && first.enc.param.analyse.i_weightp > 0)
        check_weights_carried(first, run);
    check_residual_range(run);

    for (int again = 0; s.repeat && again < 2; again++) {
        Case timed = c;
        timed.pause_us = again ? 0 : 2000;
        e2e::Run other;
        run_encode_decode(timed, &other);
        ASSERT_TRUE(other.enc.failure.empty()) << other.enc.failure;
        EXPECT_TRUE(other.enc.stream == run.enc.stream)
            << (again ? "a second run" : "a run with the caller pausing") << " gave another stream";
    }
}

INSTANTIATE_TEST_SUITE_P(E2E, OptionSets, testing::ValuesIn(all_sets()),
                         [](const testing::TestParamInfo<OptionSet> &info) {
                             std::string n = info.param.name;
                             for (char &ch : n)
                                 if (!isalnum((unsigned char)ch))
                                     ch = '_';
                             return n;
                         });

} // namespace
