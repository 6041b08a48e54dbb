/*
 * Adaptive quantisation (offsets, weights and plane sums of an input frame)
 * and the MB-tree statistics file (records written, read back, resampled, and
 * refused when short or of the wrong type).
 */
#include "tests/encoder/encoder_test_util.h"
#include "encoder/internal.h"
#include "encoder/ratecontrol.h"

#include <math.h>
#include <sys/stat.h>

#include <random>

using namespace enc_test;

namespace {

/* An opened constant-QP encoder whose input frames carry the AQ arrays: the
 * mode is switched on after open, before the first frame is made. */
struct AqRig {
    log_capture log;
    zarn_encoder *h = nullptr;
    zarn_frame *frame = nullptr;

    AqRig(int width, int height, int csp = ZARN_CSP_I420, int mode = ZARN_AQ_VARIANCE, float strength = 1.0f)
    {
        zarn_param p;
        test_params(&p, width, height, &log);
        p.i_csp = csp | (p.i_csp & ZARN_CSP_FLAG_16BIT);
        h = zarn_encoder_open(&p);
        if (!h)
            return;
        h->param.rc.i_aq_mode = mode;
        h->param.rc.f_aq_strength = strength;
        frame = zarn_frame_obtain(h, 0);
    }
    ~AqRig()
    {
        if (frame)
            zarn_frame_release(h, frame);
        if (h)
            zarn_encoder_destroy(h);
    }
    bool ok() const { return h && frame && frame->f_mb_qp_offset && frame->f_mb_qp_offset_aq; }
    int mbs() const { return h->mb.i_size_in_mbs; }

    /* Fills plane i (as stored: chroma of 4:2:0/4:2:2 interleaved) from f(x, y). */
    template <class F>
    void fill(int i, int w, int ht, F f)
    {
        for (int y = 0; y < ht; y++)
            for (int x = 0; x < w; x++)
                frame->plane[i][(intptr_t)y * frame->i_stride[i] + x] = (pixel)f(x, y);
    }
};

const float flat_mode1_offset = -(14.427f + 2 * (ZARN_BIT_DEPTH - 8)) * 1.0397f;

TEST(AqHelpers, TableLogarithm)
{
    struct {
        uint32_t v;
        float log2;
    } const logs[] = {{1, 0.0f}, {2, 1.0f}, {3, 1.58496f}, {256, 8.0f}, {1000, 9.96578f}, {0xffffffffu, 31.99435f}};
    for (const auto &c : logs)
        EXPECT_NEAR(zarn_log2_table(c.v), c.log2, 0.006f) << c.v;
}

/* Left half flat, right half noise: every mode gives the flat macroblocks the
 * lower QP, and mode 1 gives a constant block its fixed floor. */
TEST(Aq, FlatAreasGetLowerOffsetsInEveryMode)
{
    for (int mode : {ZARN_AQ_VARIANCE, ZARN_AQ_AUTOVARIANCE, ZARN_AQ_AUTOVARIANCE_BIASED}) {
        AqRig rig(128, 64, ZARN_CSP_I420, mode, 1.0f);
        ASSERT_TRUE(rig.ok());
        std::mt19937 rng(5);
        const int mid = 1 << (ZARN_BIT_DEPTH - 1);
        rig.fill(0, 128, 64, [&](int x, int) { return x < 64 ? mid : (int)(rng() % (ZARN_PIXEL_MAX + 1)); });
        rig.fill(1, 128, 32, [&](int, int) { return mid; });
        zarn_aq_frame_offsets(rig.h, rig.frame, nullptr);
        const int w = rig.h->mb.i_width_in_mbs;
        float flat_max = -1e9f, busy_min = 1e9f;
        for (int y = 0; y < rig.h->mb.i_height_in_mbs; y++)
            for (int x = 0; x < w; x++) {
                const float o = rig.frame->f_mb_qp_offset[x + y * w];
                EXPECT_EQ(o, rig.frame->f_mb_qp_offset_aq[x + y * w]);
                if (x < w / 2)
                    flat_max = ZARN_MAX(flat_max, o);
                else
                    busy_min = ZARN_MIN(busy_min, o);
                if (mode == ZARN_AQ_VARIANCE && x < w / 2)
                    EXPECT_NEAR(o, flat_mode1_offset, 1e-4f);
            }
        EXPECT_LT(flat_max + 4, busy_min) << "mode " << mode;
    }
}

/* Caller offsets add to the measured ones; with strength 0 they are all
 * there is. */
TEST(Aq, CallerOffsetsAddToTheMeasuredOnes)
{
    for (float strength : {0.0f, 1.0f}) {
        AqRig rig(64, 32, ZARN_CSP_I420, ZARN_AQ_VARIANCE, strength);
        ASSERT_TRUE(rig.ok());
        rig.fill(0, 64, 32, [](int, int) { return 100; });
        rig.fill(1, 64, 16, [](int, int) { return 100; });
        std::vector<float> caller(rig.mbs());
        for (int i = 0; i < rig.mbs(); i++)
            caller[i] = (float)i - 3.5f;
        zarn_aq_frame_offsets(rig.h, rig.frame, caller.data());
        for (int i = 0; i < rig.mbs(); i++)
            EXPECT_NEAR(rig.frame->f_mb_qp_offset[i], caller[i] + (strength ? flat_mode1_offset : 0), 1e-4f);
    }
}

/* Plane sums and the deviation from the mean against a direct count, for each
 * chroma format; MBAFF-free interlaced sampling takes every other line. */
TEST(Aq, PlaneSumsMatchADirectCount)
{
    struct {
        int csp;
        bool interlaced;
    } const cases[] = {{ZARN_CSP_I420, false}, {ZARN_CSP_I420, true}, {ZARN_CSP_I422, false}, {ZARN_CSP_I444, false}};
    for (const auto &c : cases) {
        if (!ZARN_CHROMA_ALL && c.csp != ZARN_CSP_I420)
            continue;
        AqRig rig(48, 64, c.csp);
        ASSERT_TRUE(rig.ok());
        rig.h->param.b_interlaced = c.interlaced;
        std::mt19937 rng(9);
        const int cf = chroma_format_of(c.csp);
        const int cw = cf == ZARN_CHROMA_444 ? 48 : 48, ch = cf == ZARN_CHROMA_420 ? 32 : 64;
        std::vector<int> planes[3];
        rig.fill(0, 48, 64, [&](int, int) { return (int)(rng() % (ZARN_PIXEL_MAX + 1)); });
        if (cf == ZARN_CHROMA_444) {
            rig.fill(1, 48, 64, [&](int, int) { return (int)(rng() % (ZARN_PIXEL_MAX + 1)); });
            rig.fill(2, 48, 64, [&](int, int) { return (int)(rng() % (ZARN_PIXEL_MAX + 1)); });
        } else {
            rig.fill(1, cw, ch, [&](int, int) { return (int)(rng() % (ZARN_PIXEL_MAX + 1)); });
        }
        zarn_aq_frame_offsets(rig.h, rig.frame, nullptr);
        for (int i = 0; i < 3; i++) {
            uint64_t sum = 0, sq = 0, n = 0;
            const int pw = cf == ZARN_CHROMA_444 || !i ? 48 : 24, ph = i ? ch : 64;
            for (int y = 0; y < ph; y++)
                for (int x = 0; x < pw; x++) {
                    const pixel *row = rig.frame->plane[cf == ZARN_CHROMA_444 ? i : !!i] +
                                       (intptr_t)y * rig.frame->i_stride[cf == ZARN_CHROMA_444 ? i : !!i];
                    const uint64_t v = cf == ZARN_CHROMA_444 || !i ? row[x] : row[2 * x + (i - 1)];
                    sum += v;
                    sq += v * v;
                    n++;
                }
            EXPECT_EQ(rig.frame->i_plane_sum[i], sum) << "plane " << i;
            const uint64_t dev = sq - (uint64_t)((sum * (unsigned __int128)sum + n / 2) / n);
            EXPECT_EQ(rig.frame->i_plane_ssd[i], dev) << "plane " << i;
        }
    }
}

/* A bright plane large enough that its sum passes 32 bits and its square 64
 * bits (10-bit 4K, 8-bit 8K): the sums stay exact and a constant plane has no
 * deviation. */
TEST(Aq, PlaneSumsOfAVeryLargeBrightFrame)
{
    const int width = ZARN_BIT_DEPTH == 10 ? 3840 : 7680, height = ZARN_BIT_DEPTH == 8 ? 4320 : 2160;
    AqRig rig(width, height);
    ASSERT_TRUE(rig.ok());
    rig.fill(0, width, height, [](int, int) { return ZARN_PIXEL_MAX; });
    rig.fill(1, width, height / 2, [](int, int) { return ZARN_PIXEL_MAX; });
    zarn_aq_frame_offsets(rig.h, rig.frame, nullptr);
    EXPECT_EQ(rig.frame->i_plane_sum[0], (uint64_t)width * height * ZARN_PIXEL_MAX);
    EXPECT_GT(rig.frame->i_plane_sum[0], (uint64_t)UINT32_MAX);
    EXPECT_EQ(rig.frame->i_plane_ssd[0], 0u);
    EXPECT_EQ(rig.frame->i_plane_ssd[1], 0u);
}

/* ---- MB-tree statistics file ---------------------------------------------------------- */

std::string temp_path(const char *tag)
{
    char name[256];
    snprintf(name, sizeof(name), "/tmp/zarn-mbtree-%d-%s", (int)getpid(), tag);
    return name;
}

std::vector<uint8_t> file_bytes(const std::string &name)
{
    std::vector<uint8_t> out;
    FILE *f = fopen(name.c_str(), "rb");
    if (!f)
        return out;
    int c;
    while ((c = fgetc(f)) != EOF)
        out.push_back((uint8_t)c);
    fclose(f);
    return out;
}

void write_file(const std::string &name, const std::vector<uint8_t> &bytes)
{
    FILE *f = fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!bytes.empty())
        fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

/* Statistics entries of a first pass: slice types, 'b' (a non-reference B)
 * marked with -1. */
void set_entries(zarn_encoder *h, const std::vector<int> &types)
{
    zarn_ratecontrol *rc = h->rc;
    zarn_free_aligned(rc->entries);
    rc->entries = (zarn_rc_stats_entry *)zarn_alloc_array((int)types.size(), sizeof(zarn_rc_stats_entry));
    memset(rc->entries, 0, types.size() * sizeof(zarn_rc_stats_entry));
    rc->num_entries = (int)types.size();
    for (size_t i = 0; i < types.size(); i++) {
        rc->entries[i].i_slice_type = types[i] < 0 ? ZARN_SLICE_TYPE_B : types[i];
        rc->entries[i].b_reference = types[i] >= 0;
    }
}

/* One record of the file format: type byte, then big-endian values. */
void append_record(std::vector<uint8_t> &file, int type, const std::vector<int16_t> &values)
{
    file.push_back((uint8_t)type);
    for (int16_t v : values) {
        file.push_back((uint8_t)((uint16_t)v >> 8));
        file.push_back((uint8_t)v);
    }
}

TEST(MbtreeFile, WrittenRecordsHoldTruncatedSaturatedOffsets)
{
    AqRig rig(64, 32);
    ASSERT_TRUE(rig.ok());
    zarn_encoder *h = rig.h;
    const std::string stats = temp_path("write");
    ASSERT_EQ(zarn_mbtree_output_open(h, stats.c_str()), 0);
    ASSERT_EQ(zarn_mbtree_grid_setup(h, 64, 32), 0);
    const float offsets[8] = {-1.5f, 0.999f, 200.0f, -200.0f, 127.99f, -128.0f, 0.0f, 3.25f};
    const int16_t stored[8] = {-384, 255, 32767, -32768, 32765, -32768, 0, 832};
    memcpy(rig.frame->f_mb_qp_offset, offsets, sizeof(offsets));
    h->fenc = rig.frame;
    h->sh.i_type = ZARN_SLICE_TYPE_P;
    EXPECT_EQ(zarn_mbtree_frame_write(h), 0);
    h->sh.i_type = ZARN_SLICE_TYPE_I;
    EXPECT_EQ(zarn_mbtree_frame_write(h), 0);
    h->fenc = nullptr;
    /* The final name appears only at a complete close. */
    struct stat st;
    EXPECT_NE(stat((stats + ".mbtree").c_str(), &st), 0);
    EXPECT_EQ(zarn_mbtree_output_close(h, 1), 0);
    std::vector<uint8_t> expect;
    append_record(expect, ZARN_SLICE_TYPE_P, std::vector<int16_t>(stored, stored + 8));
    append_record(expect, ZARN_SLICE_TYPE_I, std::vector<int16_t>(stored, stored + 8));
    EXPECT_EQ(file_bytes(stats + ".mbtree"), expect);
    EXPECT_NE(stat((stats + ".mbtree.temp").c_str(), &st), 0);
    remove((stats + ".mbtree").c_str());
}

/* A write error that shows only at the flush keeps the temporary name and
 * fails the close, so a truncated file never passes for a complete one. */
TEST(MbtreeFile, FailedFlushKeepsTheTemporary)
{
    AqRig rig(64, 32);
    ASSERT_TRUE(rig.ok());
    zarn_encoder *h = rig.h;
    const std::string stats = temp_path("full");
    ASSERT_EQ(zarn_mbtree_output_open(h, stats.c_str()), 0);
    fclose(h->rc->mbtree_out_file);
    h->rc->mbtree_out_file = fopen("/dev/full", "wb");
    ASSERT_NE(h->rc->mbtree_out_file, nullptr);
    ASSERT_EQ(zarn_mbtree_grid_setup(h, 64, 32), 0);
    h->fenc = rig.frame;
    memset(rig.frame->f_mb_qp_offset, 0, sizeof(float) * rig.mbs());
    zarn_mbtree_frame_write(h);
    h->fenc = nullptr;
    EXPECT_EQ(zarn_mbtree_output_close(h, 1), -1);
    EXPECT_TRUE(log_has(rig.log, "could not be written"));
    struct stat st;
    EXPECT_NE(stat((stats + ".mbtree").c_str(), &st), 0);
    EXPECT_EQ(stat((stats + ".mbtree.temp").c_str(), &st), 0);
    remove((stats + ".mbtree.temp").c_str());
}

/* A reader over a file of the given bytes for a first pass of fw x fh. */
struct Reader {
    AqRig rig;
    std::string stats;
    Reader(int width, int height, int fw, int fh, const std::vector<uint8_t> &file, const std::vector<int> &types,
           int pyramid = ZARN_B_PYRAMID_NONE)
        : rig(width, height, ZARN_CSP_I420, ZARN_AQ_VARIANCE, 0.0f), stats(temp_path("read"))
    {
        write_file(stats + ".mbtree", file);
        zarn_encoder *h = rig.h;
        h->param.rc.b_stat_read = 1;
        h->param.i_b_pyramid = pyramid;
        set_entries(h, types);
        EXPECT_EQ(zarn_mbtree_input_open(h, stats.c_str()), 0);
        EXPECT_EQ(zarn_mbtree_grid_setup(h, fw, fh), 0);
    }
    ~Reader() { remove((stats + ".mbtree").c_str()); }
    int read(int input_number)
    {
        rig.frame->i_frame = input_number;
        return zarn_ratecontrol_mbtree_read(rig.h, rig.frame, nullptr);
    }
    float offset(int i) const { return rig.frame->f_mb_qp_offset[i]; }
};

TEST(MbtreeFile, ReadBackInInputOrderWithPyramidReadAhead)
{
    /* Coding order I0 P2 B1(ref) b; input order I0 B1 P2: the B-frame meets
     * the P record first, keeps it and uses the next. */
    std::vector<uint8_t> file;
    const int n = 8;
    append_record(file, ZARN_SLICE_TYPE_I, std::vector<int16_t>(n, 256));
    append_record(file, ZARN_SLICE_TYPE_P, std::vector<int16_t>(n, -384));
    append_record(file, ZARN_SLICE_TYPE_B, std::vector<int16_t>(n, 255));
    Reader r(64, 32, 64, 32, file, {ZARN_SLICE_TYPE_I, ZARN_SLICE_TYPE_B, ZARN_SLICE_TYPE_P, -1},
             ZARN_B_PYRAMID_NORMAL);
    const float expect[4] = {1.0f, 0.99609375f, -1.5f, 0.0f};
    for (int f = 0; f < 4; f++) {
        ASSERT_EQ(r.read(f), 0) << f;
        for (int i = 0; i < n; i++)
            EXPECT_EQ(r.offset(i), expect[f]) << "frame " << f;
    }
}

TEST(MbtreeFile, DamagedFilesAreRefusedWithAMessage)
{
    const int n = 8;
    std::vector<uint8_t> whole;
    append_record(whole, ZARN_SLICE_TYPE_I, std::vector<int16_t>(n, 10));
    append_record(whole, ZARN_SLICE_TYPE_P, std::vector<int16_t>(n, 10));
    std::vector<uint8_t> truncated(whole.begin(), whole.end() - 3);
    std::vector<uint8_t> hostile_type = whole;
    hostile_type[1 + 2 * n] = 0xff;
    struct {
        const char *name;
        std::vector<uint8_t> file;
        int pyramid;
        const char *message;
    } const cases[] = {
        {"empty", {}, ZARN_B_PYRAMID_NONE, "Incomplete MB-tree stats file."},
        {"truncated", truncated, ZARN_B_PYRAMID_NONE, "Incomplete MB-tree stats file."},
        {"hostile type", hostile_type, ZARN_B_PYRAMID_NONE, "MB-tree frametype 255 doesn't match actual frametype 0."},
        {"hostile type, pyramid", hostile_type, ZARN_B_PYRAMID_NORMAL, "Incomplete MB-tree stats file."},
    };
    for (const auto &c : cases) {
        Reader r(64, 32, 64, 32, c.file, {ZARN_SLICE_TYPE_I, ZARN_SLICE_TYPE_P}, c.pyramid);
        int ret = r.read(0);
        if (ret == 0)
            ret = r.read(1);
        EXPECT_EQ(ret, -1) << c.name;
        EXPECT_TRUE(log_has(r.rig.log, c.message)) << c.name;
    }
    /* Two records that both miss the wanted type, with a second buffer. */
    std::vector<uint8_t> both_wrong;
    append_record(both_wrong, ZARN_SLICE_TYPE_P, std::vector<int16_t>(n, 0));
    append_record(both_wrong, ZARN_SLICE_TYPE_P, std::vector<int16_t>(n, 0));
    Reader r(64, 32, 64, 32, both_wrong, {ZARN_SLICE_TYPE_I}, ZARN_B_PYRAMID_NORMAL);
    EXPECT_EQ(r.read(0), -1);
    EXPECT_TRUE(log_has(r.rig.log, "MB-tree frametype 0 doesn't match actual frametype 2."));
}

/* Frames past the first pass and non-reference frames read nothing: they get
 * the offsets of plain AQ (here strength 0: all zero). */
TEST(MbtreeFile, FramesWithoutARecordGetPlainAq)
{
    std::vector<uint8_t> file;
    append_record(file, ZARN_SLICE_TYPE_I, std::vector<int16_t>(8, 512));
    Reader r(64, 32, 64, 32, file, {ZARN_SLICE_TYPE_I, -1});
    ASSERT_EQ(r.read(0), 0);
    EXPECT_EQ(r.offset(0), 2.0f);
    for (int f : {1, 2, 1000}) {
        ASSERT_EQ(r.read(f), 0) << f;
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(r.offset(i), 0.0f) << f;
    }
}

TEST(MbtreeFile, GridRescaleKeepsAConstantFieldAndPicksTheTaps)
{
    struct {
        int w, h, fw, fh;
        int taps_x, taps_y;
    } const cases[] = {
        {1920, 1080, 1280, 720, 3, 3}, /* upscaling: 80x45 to 120x68 */
        {640, 360, 1280, 720, 5, 5},   /* downscaling: 80x45 to 40x23 */
        {64, 32, 100, 50, 5, 5},      /* partly covered edge macroblocks */
    };
    for (const auto &c : cases) {
        const int fmbs = ((c.fw + 15) / 16) * ((c.fh + 15) / 16);
        std::vector<uint8_t> file;
        append_record(file, ZARN_SLICE_TYPE_I, std::vector<int16_t>(fmbs, -640));
        Reader r(c.w, c.h, c.fw, c.fh, file, {ZARN_SLICE_TYPE_I});
        zarn_ratecontrol *rc = r.rig.h->rc;
        EXPECT_EQ(rc->mbtree_needs_rescale, 1);
        EXPECT_EQ(rc->mbtree_rescale_taps[0], c.taps_x) << c.w;
        EXPECT_EQ(rc->mbtree_rescale_taps[1], c.taps_y) << c.w;
        ASSERT_EQ(r.read(0), 0);
        for (int i = 0; i < r.rig.mbs(); i++)
            ASSERT_NEAR(r.offset(i), -2.5f, 1e-4f) << c.w << " mb " << i;
    }
    /* A file grid outside the encoder's limits never sizes a buffer. */
    AqRig rig(64, 32);
    ASSERT_TRUE(rig.ok());
    for (int fw : {0, -16, 1 << 20})
        EXPECT_EQ(zarn_mbtree_grid_setup(rig.h, fw, 32), -1) << fw;
}

} // namespace

namespace {

/* The point of AQ: in one frame, a flat region is coded at a lower QP than a
 * textured one (checked on the QPs the encoder coded, for each mode). */
TEST(Aq, FlatRegionCodedAtALowerQpThanATexturedOne)
{
    for (int mode : {ZARN_AQ_VARIANCE, ZARN_AQ_AUTOVARIANCE, ZARN_AQ_AUTOVARIANCE_BIASED}) {
        log_capture log;
        zarn_param p;
        test_params(&p, 128, 64, &log);
        p.rc.i_rc_mode = ZARN_RC_CRF;
        p.rc.f_crf = 26;
        p.rc.i_aq_mode = mode;
        p.rc.f_aq_strength = 1.0f;
        p.i_keyint = 1;
        zarn_encoder *h = zarn_encoder_open(&p);
        ASSERT_NE(h, nullptr) << mode;
        picture pic = make_picture(128, 64, ZARN_CSP_I420, 0, true);
        const int mid = 1 << (ZARN_BIT_DEPTH - 1);
        for (int y = 0; y < 64; y++)
            for (int x = 0; x < 64; x++)
                pic.plane[0][(size_t)y * 128 + x] = (pixel)(mid + (x + y) / 16);
        for (int c = 1; c < 3; c++)
            for (int y = 0; y < 32; y++)
                for (int x = 0; x < 32; x++)
                    pic.plane[c][(size_t)y * 64 + x] = (pixel)mid;
        std::vector<picture> pics{pic};
        encode_result r = run_encode(h, pics);
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.frames.size(), 1u);
        const int w = h->mb.i_width_in_mbs;
        double flat = 0, busy = 0;
        for (int y = 0; y < h->mb.i_height_in_mbs; y++)
            for (int x = 0; x < w; x++)
                (x < w / 2 ? flat : busy) += h->mb.qp[x + y * w];
        EXPECT_LT(flat + 3 * (w / 2) * h->mb.i_height_in_mbs, busy) << "mode " << mode;
        zarn_encoder_destroy(h);
    }
}

} // namespace

/* ---- Two passes through the library ------------------------------------------------------ */

namespace {

struct Pass {
    bool opened = false;
    encode_result r;
    log_capture log;
    int frames = 0;
};

/* One pass over `frames` moving pictures; pass 1 writes the statistics, pass 2
 * reads them. A second pass at another size has its pictures at that size. */
void run_pass(Pass &out, int pass, const std::string &stats, int width, int height, int frames, bool check_decode = true)
{
    zarn_param p;
    test_params(&p, width, height, &out.log);
    p.rc.i_rc_mode = ZARN_RC_ABR;
    p.rc.i_bitrate = 400;
    p.rc.b_mbtree = 1;
    p.rc.i_rc_lookahead = 10;
    p.rc.i_aq_mode = ZARN_AQ_AUTOVARIANCE;
    p.i_bframes = 3;
    p.i_b_pyramid = ZARN_B_PYRAMID_NORMAL;
    p.rc.b_stat_write = pass == 1;
    p.rc.b_stat_read = pass == 2;
    p.rc.psz_stat_out = p.rc.psz_stat_in = (char *)stats.c_str();
    const std::string dump = stats + ".dump";
    p.psz_dump_yuv = (char *)dump.c_str();
    zarn_encoder *h = zarn_encoder_open(&p);
    out.opened = h != nullptr;
    if (!h)
        return;
    std::vector<picture> pics;
    for (int i = 0; i < frames; i++)
        pics.push_back(make_picture(width, height, ZARN_CSP_I420, i, false));
    out.r = run_encode(h, pics);
    zarn_encoder_destroy(h);
    out.frames = (int)out.r.frames.size();
    if (out.r.ok && check_decode) {
        std::vector<decoded_picture> decoded;
        EXPECT_TRUE(decode_stream(out.r.stream, decoded));
        std::vector<picture> recon = read_dump(dump, pics[0], frames);
        EXPECT_EQ((int)decoded.size(), frames);
        EXPECT_EQ((int)recon.size(), frames);
        for (size_t i = 0; i < decoded.size() && i < recon.size(); i++)
            EXPECT_TRUE(same_picture(decoded[i], recon[i])) << "pass " << pass << " picture " << i;
    }
    unlink(dump.c_str());
}

struct Stats {
    std::string name = temp_path("twopass");
    ~Stats()
    {
        for (const char *suffix : {"", ".temp", ".mbtree", ".mbtree.temp"})
            unlink((name + suffix).c_str());
    }
};

TEST(MbtreeTwoPass, FirstPassRecordsEveryReferenceFrameAndTheSecondReadsThem)
{
    Stats s;
    Pass first;
    run_pass(first, 1, s.name, 128, 64, 12);
    ASSERT_TRUE(first.opened && first.r.ok);
    int references = 0;
    for (const encoded_frame &f : first.r.frames)
        references += f.type != ZARN_FRAMETYPE_B;
    const std::vector<uint8_t> file = file_bytes(s.name + ".mbtree");
    EXPECT_EQ(file.size(), (size_t)references * (1 + 2 * 8 * 4));
    struct stat st;
    EXPECT_NE(stat((s.name + ".mbtree.temp").c_str(), &st), 0);

    /* Same size, then larger and smaller (the offsets resampled). */
    for (auto size : {std::pair<int, int>{128, 64}, {192, 96}, {64, 32}}) {
        Pass second;
        run_pass(second, 2, s.name, size.first, size.second, 12);
        EXPECT_TRUE(second.opened && second.r.ok) << size.first;
        EXPECT_EQ(second.frames, 12) << size.first;
    }
    /* More frames than the first pass (no frame count given): the frames past
     * it have no record and get plain AQ. */
    Pass longer;
    run_pass(longer, 2, s.name, 128, 64, 16);
    EXPECT_TRUE(longer.opened && longer.r.ok);
    EXPECT_EQ(longer.frames, 16);
}

/* A damaged or missing MB-tree file stops the second pass with a message,
 * before or during the encode, never with a crash or a stream passed off as
 * complete. */
TEST(MbtreeTwoPass, DamagedFilesStopTheSecondPass)
{
    Stats s;
    Pass first;
    run_pass(first, 1, s.name, 128, 64, 12, false);
    ASSERT_TRUE(first.opened && first.r.ok);
    const std::vector<uint8_t> good = file_bytes(s.name + ".mbtree");
    ASSERT_GT(good.size(), 65u);
    std::vector<uint8_t> wrong_type = good;
    wrong_type[0] = ZARN_SLICE_TYPE_B; /* the first record must be the I frame's */
    struct {
        const char *name;
        std::vector<uint8_t> file;
        bool missing;
        const char *message;
    } const cases[] = {
        {"missing", {}, true, "can't open mbtree stats file"},
        {"empty", {}, false, "Incomplete MB-tree stats file."},
        {"truncated", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2 + 1), false,
         "Incomplete MB-tree stats file."},
        {"wrong type", wrong_type, false, "doesn't match actual frametype"},
    };
    for (const auto &c : cases) {
        if (c.missing)
            unlink((s.name + ".mbtree").c_str());
        else
            write_file(s.name + ".mbtree", c.file);
        Pass second;
        run_pass(second, 2, s.name, 128, 64, 12, false);
        EXPECT_TRUE(!second.opened || !second.r.ok) << c.name;
        EXPECT_TRUE(log_has(second.log, c.message)) << c.name;
    }
}

} // namespace
