/*
 * The decisions of the macroblock encoder that a decoder cannot see: what is
 * decimated, when a coded macroblock turns into a skip, the skip test, the
 * chroma DC-only path; noise-reduction offsets; the size bound of the writers.
 * Every stream here is also decoded and compared with the reconstruction.
 */
#include "tests/encoder/test_mb_encode_harness.h"

using namespace mbtest;

namespace {

const int depth_scale = 1 << (ZARN_BIT_DEPTH - 8);
const int mid = 128 * depth_scale;

/* A flat I_PCM picture: an exact, flat reference for the P picture after it. */
void code_flat_reference(Stream &s)
{
    s.code_picture([](int, int, int) { return mid; },
                   [](zarn_encoder *h, int, int) {
                       h->mb.i_type = ZARN_MB_I_PCM;
                       h->mb.i_partition = ZARN_PART_MB_16x16;
                   },
                   ZARN_SLICE_TYPE_I);
}

/* Residual patterns on a flat picture, per 4x4 block of macroblock 0 (raster
 * position bx, by in 4x4 blocks): 'd' a constant offset (one DC level of 1 at
 * QP 26, decimation score 3), 'D' a larger one (a level of 2, score 9), 'h' a
 * horizontal step (one level of 1 at scan position 1, score 2). */
struct Pattern {
    const char *blocks; /* 16 characters, raster order of the 4x4 blocks */
    int source(int p, int x, int y) const
    {
        if (p || x >= 16 || y >= 16)
            return mid;
        char c = blocks[(y / 4) * 4 + x / 4];
        int d = 0;
        if (c == 'd')
            d = 3;
        else if (c == 'D')
            d = 6;
        else if (c == 'h')
            d = (x & 3) < 2 ? 4 : -4;
        return mid + d * depth_scale;
    }
};

struct Coded {
    int type = -1, cbp_luma = -1, cbp_chroma = -1;
};

/* P macroblock 0 coded 16x16 from the flat reference with vector (mvx, 0):
 * the prediction is exact and flat, the residual is the pattern. */
Coded code_pattern(const Pattern &pat, int decimate, int mvx, int skip_allowed = 1)
{
    StreamConfig cfg;
    cfg.width_mbs = 2;
    cfg.height_mbs = 1;
    cfg.transform_8x8 = 0;
    cfg.decimate = decimate;
    cfg.qp = 26 + ZARN_QP_BD_OFFSET;
    Stream s(cfg);
    EXPECT_TRUE(s.ok);
    code_flat_reference(s);
    Coded out;
    s.after_encode = [&](zarn_encoder *h, int x, int) {
        if (x == 0) {
            out.type = h->mb.i_type;
            out.cbp_luma = h->mb.i_cbp_luma;
            out.cbp_chroma = h->mb.i_cbp_chroma;
        }
    };
    s.code_picture([&](int p, int x, int y) { return pat.source(p, x, y); },
                   [&](zarn_encoder *h, int x, int) {
                       h->mb.i_type = ZARN_MB_P_L0;
                       h->mb.i_partition = ZARN_PART_MB_16x16;
                       set_l0(h, 0, 0, 4, 4, 0, x ? 0 : mvx, 0);
                       if (!skip_allowed)
                           h->mb.b_skip_allowed = 0;
                   },
                   ZARN_SLICE_TYPE_P);
    EXPECT_EQ(s.decode_and_compare(), "");
    return out;
}

/* The proven bound of the writers: the bytes of one macroblock (before
 * emulation prevention), by entropy coder, chroma format and bit depth. No
 * level exceeds 80 times the largest sample difference (the gain of every
 * forward transform, the DC transforms and 8x8 included; quantisation does
 * not enlarge what it is given). CABAC: at most 6 bits leave the coder per
 * context-coded bin (the rarest symbol has a probability above 1/64), one per
 * bypass bin. CAVLC: the escape code of the largest level code plus a
 * run_before code per coefficient, coeff_token and total_zeros per block. */
int writer_size_bound(int chroma, int cabac)
{
    int planes = chroma == ZARN_CHROMA_444 ? 3 : 1;
    int64_t blocks = 17 * planes, coefs = 17 * 16 * planes;
    if (chroma != ZARN_CHROMA_444) {
        int n = chroma == ZARN_CHROMA_422 ? 8 : 4;
        blocks += 2 + 2 * n;
        coefs += 2 * n + 2 * n * 15;
    }
    int chroma_samples = chroma == ZARN_CHROMA_444 ? 512 : chroma == ZARN_CHROMA_422 ? 256 : 128;
    int64_t pcm_bits = 64 + (int64_t)(256 + chroma_samples) * ZARN_BIT_DEPTH;
    int64_t max_level = 80 * (int64_t)ZARN_PIXEL_MAX;
    int64_t bits;
    if (cabac) {
        int suffix = 1;
        while ((int64_t)1 << ((suffix + 1) / 2) <= max_level)
            suffix += 2;
        int64_t per_coef = 16 * 6 + 1 + suffix;
        /* mb_type, field and transform flags, intra modes, sub-types, eight
         * references of up to 32 bins, 64 vector components, CBP, QP delta,
         * skip and end flags. */
        int64_t header = 13 * 6 + 2 * 6 + 64 * 6 + 3 * 6 + 24 * 6 + 8 * 32 * 6 + 64 * (9 * 6 + 32) + 6 * 6 +
                         64 * 6 + 2 * 7;
        bits = header + blocks * 6 + coefs * per_coef;
    } else {
        int prefix = 15;
        int64_t capacity = 4096 + (15 << 6) + 15;
        while (2 * max_level >= capacity) {
            prefix++;
            capacity += (int64_t)1 << (prefix - 3);
        }
        int64_t per_coef = (2 * prefix - 2) + 11;
        int64_t header = 13 + 2 + 64 + 3 + 4 * 9 + 8 * 11 + 64 * 31 + 11 + 13 + 33;
        bits = header + blocks * (16 + 9) + coefs * per_coef;
    }
    bits = ZARN_MAX(bits, pcm_bits);
    return (int)((bits + 7) / 8 + 8);
}

} // namespace

TEST(MbEncodeDecimation, SmallIsolatedLevelsAreDropped)
{
    av_log_set_level(AV_LOG_QUIET);
    struct Case {
        const char *blocks;
        int decimate;
        int cbp_luma;
        const char *why;
    } cases[] = {
        {"d...............", 1, 0, "one level of 1 alone (score 3)"},
        {"d...............", 0, 1, "decimation off keeps it"},
        {"D...............", 1, 1, "a level of 2 scores 9 and is kept"},
        {"d.h.............", 1, 0, "quadrants 0 and 1 total 5: nothing kept"},
        {"dd....d.........", 1, 1, "total 9: quadrant 0 (6) kept, quadrant 1 (3) dropped"},
        {"dddd............", 1, 3, "two quadrants of 6 kept"},
    };
    for (const Case &c : cases) {
        Pattern pat = {c.blocks};
        Coded r = code_pattern(pat, c.decimate, 4);
        EXPECT_EQ(r.type, ZARN_MB_P_L0) << c.why;
        EXPECT_EQ(r.cbp_luma, c.cbp_luma) << c.why;
        EXPECT_EQ(r.cbp_chroma, 0) << c.why;
    }
}

TEST(MbEncodeSkip, CodedMacroblockWithoutResidualBecomesSkip)
{
    av_log_set_level(AV_LOG_QUIET);
    Pattern none = {"................"};
    /* The first macroblock's skip vector is zero. */
    EXPECT_EQ(code_pattern(none, 1, 0).type, ZARN_MB_P_SKIP);
    /* Another vector: coded with no residual. */
    Coded moved = code_pattern(none, 1, 4);
    EXPECT_EQ(moved.type, ZARN_MB_P_L0);
    EXPECT_EQ(moved.cbp_luma, 0);
    /* Residual that decimation removes still leaves a skip. */
    Pattern small = {"d..............."};
    EXPECT_EQ(code_pattern(small, 1, 0).type, ZARN_MB_P_SKIP);
    /* A skip the pair's field flag forbids stays coded. */
    EXPECT_EQ(code_pattern(none, 1, 0, 0).type, ZARN_MB_P_L0);
}

TEST(MbEncodeSkip, DecidedSkipIsCodedWhenNotAllowed)
{
    av_log_set_level(AV_LOG_QUIET);
    StreamConfig cfg;
    cfg.width_mbs = 2;
    cfg.height_mbs = 1;
    Stream s(cfg);
    ASSERT_TRUE(s.ok);
    code_flat_reference(s);
    int types[2] = {-1, -1};
    s.after_encode = [&](zarn_encoder *h, int x, int) { types[x] = h->mb.i_type; };
    s.code_picture([](int, int x, int) { return mid + (x & 8 ? 20 : -20) * depth_scale; },
                   [](zarn_encoder *h, int x, int) {
                       h->mb.i_type = ZARN_MB_P_SKIP;
                       set_l0(h, 0, 0, 4, 4, 0, h->mb.cache.pskip_mv[0], h->mb.cache.pskip_mv[1]);
                       if (x == 1)
                           h->mb.b_skip_allowed = 0;
                   },
                   ZARN_SLICE_TYPE_P);
    EXPECT_EQ(types[0], ZARN_MB_P_SKIP);
    EXPECT_EQ(types[1], ZARN_MB_P_L0); /* with its residual */
    EXPECT_EQ(s.decode_and_compare(), "");
}

TEST(MbEncodeSkip, SkipTestFollowsTheResidual)
{
    av_log_set_level(AV_LOG_QUIET);
    for (int chroma = ZARN_CHROMA_420; chroma <= (ZARN_CHROMA_ALL ? ZARN_CHROMA_444 : ZARN_CHROMA_420); chroma++)
        for (int lossless = 0; lossless < 2; lossless++) {
            StreamConfig cfg;
            cfg.width_mbs = 3;
            cfg.height_mbs = 1;
            cfg.chroma_format = chroma;
            cfg.lossless = lossless;
            cfg.qp = lossless ? 0 : 26 + ZARN_QP_BD_OFFSET;
            Stream s(cfg);
            ASSERT_TRUE(s.ok);
            code_flat_reference(s);
            int result[3] = {-1, -1, -1}, reused[3] = {-1, -1, -1};
            /* Macroblock 0 unchanged, 1 with a faint luma offset (one level of
             * 1, decimated; lossless: not exact), 2 with a strong chroma one. */
            s.code_picture([chroma](int p, int x, int y) {
                               int mbx = p && chroma != ZARN_CHROMA_444 ? x / 8 : x / 16;
                               int faint = mbx == 1 && !p && x < 20 && y < 4 ? 3 : 0;
                               int strong = mbx == 2 && p == 2 ? 40 : 0;
                               return mid + (faint + strong) * depth_scale;
                           },
                           [&](zarn_encoder *h, int x, int) {
                               result[x] = zarn_mb_skip_check(h, 0);
                               reused[x] = h->mb.b_skip_mc;
                               h->mb.i_type = result[x] ? ZARN_MB_P_SKIP : ZARN_MB_P_L0;
                               h->mb.i_partition = ZARN_PART_MB_16x16;
                               set_l0(h, 0, 0, 4, 4, 0, h->mb.cache.pskip_mv[0], h->mb.cache.pskip_mv[1]);
                           },
                           ZARN_SLICE_TYPE_P);
            SCOPED_TRACE("chroma format " + std::to_string(chroma) + (lossless ? " lossless" : ""));
            EXPECT_EQ(result[0], 1);
            EXPECT_EQ(reused[0], 1);
            EXPECT_EQ(result[1], lossless ? 0 : 1);
            EXPECT_EQ(result[2], 0);
            EXPECT_EQ(reused[2], 0);
            EXPECT_EQ(s.decode_and_compare(), "");
        }
}

/* A chroma residual without variance takes the early-termination path, which
 * codes the DC alone. */
TEST(MbEncodeChroma, FlatChromaResidualIsCodedAsDcOnly)
{
    av_log_set_level(AV_LOG_QUIET);
    for (int chroma = ZARN_CHROMA_420; chroma <= (ZARN_CHROMA_ALL ? ZARN_CHROMA_422 : ZARN_CHROMA_420); chroma++)
        for (int cabac = 0; cabac < 2; cabac++) {
            StreamConfig cfg;
            cfg.width_mbs = 2;
            cfg.height_mbs = 1;
            cfg.chroma_format = chroma;
            cfg.cabac = cabac;
            cfg.qp = 30 + ZARN_QP_BD_OFFSET;
            Stream s(cfg);
            ASSERT_TRUE(s.ok);
            code_flat_reference(s);
            int cbp_chroma[2] = {-1, -1};
            s.after_encode = [&](zarn_encoder *h, int x, int) { cbp_chroma[x] = h->mb.i_cbp_chroma; };
            s.code_picture([](int p, int x, int) { return mid + (p && x < 8 ? (p == 1 ? 30 : -25) : 0) * depth_scale; },
                           [](zarn_encoder *h, int, int) {
                               h->mb.i_type = ZARN_MB_P_L0;
                               h->mb.i_partition = ZARN_PART_MB_16x16;
                               set_l0(h, 0, 0, 4, 4, 0, 4, 0);
                           },
                           ZARN_SLICE_TYPE_P);
            SCOPED_TRACE("chroma format " + std::to_string(chroma) + (cabac ? " CABAC" : " CAVLC"));
            EXPECT_EQ(cbp_chroma[0], 1);
            EXPECT_EQ(cbp_chroma[1], 0);
            EXPECT_EQ(s.decode_and_compare(), "");
            /* DC-only reconstructs the flat offset. */
            Frame &r = *s.recon.back();
            EXPECT_NEAR(r.at(1, 3, 3), mid + 30 * depth_scale, 2 * depth_scale);
            EXPECT_NEAR(r.at(2, 3, 3), mid - 25 * depth_scale, 2 * depth_scale);
        }
}

/* Bypass intra 8x8 vertical and horizontal blocks: the first row (column)
 * comes from the filtered edge, as a decoder predicts it. */
TEST(MbEncodeLossless, Intra8x8VerticalAndHorizontal)
{
    av_log_set_level(AV_LOG_QUIET);
    for (int cabac = 0; cabac < 2; cabac++) {
        StreamConfig cfg;
        cfg.qp = 0;
        cfg.lossless = 1;
        cfg.cabac = cabac;
        Stream s(cfg);
        ASSERT_TRUE(s.ok);
        std::mt19937 rng(8);
        /* Steep texture, so that filtered and unfiltered neighbours differ. */
        s.code_picture([](int p, int x, int y) { return ((x * 37 + y * 101 + p * 13) % 97) * depth_scale * 2; },
                       [&](zarn_encoder *h, int, int) {
                           zarn_mb_context *mb = &h->mb;
                           decide_intra(h, rng, ZARN_MB_I8x8);
                           for (int i8 = 0; i8 < 4; i8++) {
                               int a = mb->i_avail8[i8];
                               int m = (a & ZARN_AVAIL_TOP) && (!(a & ZARN_AVAIL_LEFT) || (rng() & 1))
                                           ? ZARN_INTRA_4x4_V
                                           : (a & ZARN_AVAIL_LEFT) ? ZARN_INTRA_4x4_H : ZARN_INTRA_4x4_DC_128;
                               for (int k = 0; k < 4; k++)
                                   mb->cache.intra_modes[zarn_block_index8[4 * i8 + k]] = (int8_t)m;
                           }
                       },
                       ZARN_SLICE_TYPE_I);
        EXPECT_EQ(s.decode_and_compare(), "") << (cabac ? "CABAC" : "CAVLC");
        EXPECT_EQ(s.recon_equals_source(0), "");
    }
}

/* No macroblock of the heaviest content takes more than the writers' bound. */
TEST(MbEncodeSizeBound, HoldsForWorstCaseContent)
{
    av_log_set_level(AV_LOG_QUIET);
    std::vector<int> formats = {ZARN_CHROMA_420};
#if ZARN_CHROMA_ALL
    formats.push_back(ZARN_CHROMA_422);
    formats.push_back(ZARN_CHROMA_444);
#endif
    for (int chroma : formats)
        for (int cabac = 0; cabac < 2; cabac++)
            for (int lossless = 0; lossless < 2; lossless++) {
                StreamConfig cfg;
                cfg.width_mbs = 3;
                cfg.height_mbs = 2;
                cfg.chroma_format = chroma;
                cfg.cabac = cabac;
                cfg.lossless = lossless;
                cfg.qp = 0;
                Stream s(cfg);
                ASSERT_TRUE(s.ok);
                std::mt19937 rng(2);
                /* Full-range noise against the worst predictions. */
                auto noise = [](int p, int x, int y) {
                    uint32_t r = (uint32_t)(x * 2654435761u) ^ (uint32_t)(y * 40503u + p * 977u);
                    r ^= r >> 15;
                    r *= 0x2c1b3c6d;
                    r ^= r >> 12;
                    return (r & 1) ? ZARN_PIXEL_MAX : 0;
                };
                s.code_picture(noise, [&](zarn_encoder *h, int, int) { decide_intra(h, rng, (int)(rng() % 3)); },
                               ZARN_SLICE_TYPE_I);
                int bound = writer_size_bound(chroma, cabac);
                int worst = 0;
                for (int b : s.mb_bits[0])
                    worst = ZARN_MAX(worst, b);
                SCOPED_TRACE("chroma format " + std::to_string(chroma) + (cabac ? " CABAC" : " CAVLC") +
                             (lossless ? " lossless" : ""));
                EXPECT_LE((worst + 7) / 8, bound);
                EXPECT_EQ(s.decode_and_compare(), "");
            }
}

/* ---- Noise-reduction offsets -------------------------------------------------------- */

namespace {

struct DenoiseContext {
    zarn_encoder *h;
    explicit DenoiseContext(int nr, int chroma = ZARN_CHROMA_420)
    {
        h = (zarn_encoder *)zarn_alloc_aligned(sizeof(zarn_encoder));
        memset((void *)h, 0, sizeof(zarn_encoder));
        h->param.analyse.i_nr = nr;
        h->sps->i_chroma_format_idc = chroma;
        h->denoise_sums = h->denoise_sums_storage[0];
        h->denoise_counts = h->denoise_counts_storage[0];
    }
    ~DenoiseContext() { zarn_free_aligned(h); }
};

} // namespace

TEST(MbEncodeDenoise, OffsetsFromTheGatheredStatistics)
{
    DenoiseContext d(100);
    zarn_encoder *h = d.h;
    /* No energy: strength x count everywhere but the DC. */
    h->denoise_counts_storage[0][0] = 3;
    h->denoise_counts_storage[0][1] = 5;
    zarn_denoise_update(h);
    EXPECT_EQ(h->denoise_offsets, h->denoise_offsets_storage);
    EXPECT_EQ(h->denoise_offsets[0][0], 0u);
    for (int i = 1; i < 16; i++)
        EXPECT_EQ(h->denoise_offsets[0][i], 300u);
    for (int i = 1; i < 64; i++)
        EXPECT_EQ(h->denoise_offsets[1][i], 500u);

    /* (strength x count + sum / 2) / (sum x weight / 256 + 1). */
    h->denoise_counts_storage[0][2] = 1000;
    h->denoise_sums_storage[0][2][5] = 5000; /* weight 128 */
    zarn_denoise_update(h);
    EXPECT_EQ(h->denoise_offsets[2][5], (100u * 1000 + 2500) / (5000 * 128 / 256 + 1));

    /* Strength 0: nothing is denoised. */
    DenoiseContext off(0);
    off.h->denoise_counts_storage[0][0] = 1000;
    zarn_denoise_update(off.h);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(off.h->denoise_offsets[0][i], 0u);
}

TEST(MbEncodeDenoise, LargeCountsAreHalvedFirst)
{
    DenoiseContext a(10), b(10);
    a.h->denoise_counts_storage[0][0] = (1u << 18) + 2;
    b.h->denoise_counts_storage[0][0] = (1u << 17) + 1;
    for (int i = 0; i < 16; i++) {
        a.h->denoise_sums_storage[0][0][i] = 4000000u + 2 * i;
        b.h->denoise_sums_storage[0][0][i] = 2000000u + i;
    }
    zarn_denoise_update(a.h);
    zarn_denoise_update(b.h);
    EXPECT_EQ(a.h->denoise_counts_storage[0][0], (1u << 17) + 1);
    EXPECT_EQ(a.h->denoise_sums_storage[0][0][3], 2000003u);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(a.h->denoise_offsets[0][i], b.h->denoise_offsets[0][i]);
    /* Below the limit nothing is halved. */
    DenoiseContext c(10);
    c.h->denoise_counts_storage[0][0] = 1u << 18;
    zarn_denoise_update(c.h);
    EXPECT_EQ(c.h->denoise_counts_storage[0][0], 1u << 18);
}

/* An offset beyond 16 bits saturates instead of wrapping to a small value. */
TEST(MbEncodeDenoise, OffsetsSaturate)
{
    DenoiseContext d(65535, ZARN_CHROMA_444);
    d.h->denoise_counts_storage[0][0] = 2;
    d.h->denoise_counts_storage[0][3] = 60000;
    zarn_denoise_update(d.h);
    EXPECT_EQ(d.h->denoise_offsets[0][7], 65535u);
    EXPECT_EQ(d.h->denoise_offsets[0][0], 0u);
#if ZARN_CHROMA_ALL
    /* The 8x8 chroma category exists in 4:4:4. */
    EXPECT_EQ(d.h->denoise_offsets[3][7], 65535u);
#endif
}

/* ---- Bit-size model run tables ------------------------------------------------------ */

TEST(MbEncodeRdTables, RunsOfBinsInOneContext)
{
    zarn_rd_size_tables_build();
    for (int s = 0; s < 128; s++) {
        /* Prefix length 0: the sign only. */
        EXPECT_EQ(zarn_rd_size_unary[0][s], 256);
        EXPECT_EQ(zarn_rd_next_state_unary[0][s], s);
        /* Length 1: a single 0 bin and the sign. */
        EXPECT_EQ(zarn_rd_size_unary[1][s], zarn_cabac_entropy[s] + 256);
        EXPECT_EQ(zarn_rd_next_state_unary[1][s], zarn_cabac_transition[s][0]);
        /* Length 14: thirteen 1 bins, no terminating 0. */
        int c = s, bits = 256;
        for (int k = 0; k < 13; k++) {
            bits += zarn_cabac_entropy[c ^ 1];
            c = zarn_cabac_transition[c][1];
        }
        EXPECT_EQ(zarn_rd_size_unary[14][s], bits);
        EXPECT_EQ(zarn_rd_next_state_unary[14][s], c);
        /* Length 6 = five 1 bins then a 0; five 1 bins alone from the table. */
        c = s;
        bits = 256;
        for (int k = 0; k < 5; k++) {
            bits += zarn_cabac_entropy[c ^ 1];
            c = zarn_cabac_transition[c][1];
        }
        EXPECT_EQ(zarn_rd_size_5ones[s], bits);
        EXPECT_EQ(zarn_rd_next_state_5ones[s], c);
        EXPECT_EQ(zarn_rd_size_unary[6][s], bits + zarn_cabac_entropy[c]);
    }
}

/* ---- Partition encodes ---------------------------------------------------------------- */

namespace {

/* What an encode left of the current macroblock: reconstruction of every
 * plane, the flags and the levels of the flagged blocks. */
struct Snapshot {
    std::vector<pixel> recon;
    std::vector<int> nnz;
    std::vector<std::vector<int>> levels;

    void take(zarn_encoder *h, int chroma, bool chroma_ac)
    {
        zarn_mb_context *mb = &h->mb;
        recon.clear();
        nnz.clear();
        levels.clear();
        int c444 = chroma == ZARN_CHROMA_444;
        for (int p = 0; p < 3; p++) {
            int w = p && !c444 ? 8 : 16, rows = p && chroma == ZARN_CHROMA_420 ? 8 : 16;
            for (int y = 0; y < rows; y++)
                for (int x = 0; x < w; x++)
                    recon.push_back(mb->p_rec[p][x + y * ZARN_RECON_STRIDE]);
        }
        auto block = [&](int b, const coef *l, int n) {
            int flag = mb->cache.nnz[zarn_block_index8[b]] != 0;
            nnz.push_back(flag);
            levels.push_back(flag ? std::vector<int>(l, l + n) : std::vector<int>());
        };
        int planes = c444 ? 3 : 1;
        for (int p = 0; p < planes; p++)
            for (int i = 0; i < 16; i++) {
                if (mb->b_transform_8x8)
                    block(16 * p + i, h->dct.block8x8[4 * p + i / 4], (i & 3) ? 0 : 64);
                else
                    block(16 * p + i, h->dct.block4x4[16 * p + i], 16);
            }
        if (!c444 && chroma_ac)
            for (int c = 1; c < 3; c++)
                for (int i = 0; i < (chroma == ZARN_CHROMA_422 ? 8 : 4); i++) {
                    int e = 16 * c + i + (i & 4);
                    block(e, h->dct.block4x4[e] + 1, 15);
                }
    }
};

} // namespace

/* Without decimation the partition encodes code each quadrant (each 4x4
 * block) as the whole-macroblock encode does: the same levels, flags and
 * luma reconstruction, and the same chroma AC in the chroma blocks under each
 * quadrant. */
TEST(MbEncodePartitions, AgreeWithTheMacroblockEncode)
{
    av_log_set_level(AV_LOG_QUIET);
    std::vector<int> formats = {ZARN_CHROMA_420};
#if ZARN_CHROMA_ALL
    formats.push_back(ZARN_CHROMA_422);
    formats.push_back(ZARN_CHROMA_444);
#endif
    for (int chroma : formats)
        for (int t8x8 = 0; t8x8 < 2; t8x8++) {
            StreamConfig cfg;
            cfg.width_mbs = 3;
            cfg.height_mbs = 2;
            cfg.chroma_format = chroma;
            cfg.transform_8x8 = t8x8;
            cfg.decimate = 0;
            cfg.qp = 20 + ZARN_QP_BD_OFFSET;
            Stream s(cfg);
            ASSERT_TRUE(s.ok);
            std::mt19937 rng(21);
            auto noisy = [](int p, int x, int y) { return (int)(((x * 29 + y * 57 + p * 11) % 41) * depth_scale * 3); };
            s.code_picture(noisy, [&](zarn_encoder *h, int, int) { decide_intra(h, rng, ZARN_MB_I16x16); },
                           ZARN_SLICE_TYPE_I);
            Snapshot parts;
            int checked = 0, mismatches = 0;
            s.after_encode = [&](zarn_encoder *h, int x, int y) {
                Snapshot whole;
                whole.take(h, chroma, !((x + y) & 1));
                size_t luma_end = chroma == ZARN_CHROMA_444 ? whole.recon.size() : 256;
                bool same = whole.nnz == parts.nnz && whole.levels == parts.levels &&
                            std::equal(whole.recon.begin(), whole.recon.begin() + luma_end, parts.recon.begin());
                mismatches += !same;
                checked++;
            };
            s.code_picture([&](int p, int x, int y) { return noisy(p, x + 3, y + 1) + (int)(rng() % 5); },
                           [&](zarn_encoder *h, int x, int y) {
                               zarn_mb_context *mb = &h->mb;
                               int quarters = (x + y) & 1; /* P_8x8 of 4x4 sub-blocks, else 16x16 */
                               mb->i_type = quarters ? ZARN_MB_P_8x8 : ZARN_MB_P_L0;
                               mb->i_partition = quarters ? ZARN_PART_MB_8x8 : ZARN_PART_MB_16x16;
                               mb->b_transform_8x8 = t8x8 && !quarters;
                               for (int k = 0; k < 16; k++) {
                                   int mvx = quarters ? (int)(rng() % 33) - 16 : 6;
                                   int mvy = quarters ? (int)(rng() % 33) - 16 : -3;
                                   set_l0(h, k & 3, k >> 2, 1, 1, 0, mvx, mvy);
                               }
                               for (int i8 = 0; i8 < 4; i8++)
                                   mb->i_sub_partition[i8] = ZARN_SUB_L0_4x4;
                               if (quarters) {
                                   for (int i8 = 0; i8 < 4; i8++)
                                       zarn_mb_predict_inter_8x8(h, i8);
                                   for (int i4 = 0; i4 < 16; i4++)
                                       zarn_mb_encode_4x4(h, i4);
                                   parts.take(h, chroma, false);
                                   /* The 4x4 encodes leave chroma alone: compare
                                    * luma-like planes only. */
                                   int planes = chroma == ZARN_CHROMA_444 ? 3 : 1;
                                   parts.nnz.resize(16 * planes);
                                   parts.levels.resize(16 * planes);
                               } else {
                                   for (int i8 = 0; i8 < 4; i8++)
                                       zarn_mb_encode_8x8(h, i8);
                                   EXPECT_EQ(mb->i_cbp_chroma, chroma == ZARN_CHROMA_444 ? 0 : 2);
                                   parts.take(h, chroma, true);
                               }
                               mb->b_skip_mc = 0;
                           },
                           ZARN_SLICE_TYPE_P);
            SCOPED_TRACE("chroma format " + std::to_string(chroma) + (t8x8 ? " 8x8" : " 4x4"));
            EXPECT_EQ(checked, 6);
            EXPECT_EQ(mismatches, 0);
            EXPECT_EQ(s.decode_and_compare(), "");
        }
}

/* ---- Work the analysis hands over ---------------------------------------------------- */

/* With mb.i_skip_intra the encode takes the analysis's finished blocks of an
 * I4x4 / I8x8 decision from the intra cache (level 2 with their coefficients,
 * level 1 with the coefficients still in place) and codes only the last one. */
TEST(MbEncodeIntraCache, FinishedBlocksAreTakenOver)
{
    av_log_set_level(AV_LOG_QUIET);
    for (int level = 1; level <= 2; level++)
        for (int cabac = 0; cabac < 2; cabac++) {
            StreamConfig cfg;
            cfg.cabac = cabac;
            cfg.qp = 24 + ZARN_QP_BD_OFFSET;
            Stream s(cfg);
            ASSERT_TRUE(s.ok);
            std::mt19937 rng(17);
            s.code_picture(
                [](int p, int x, int y) { return (int)(((x * 13 + y * 7 + p * 5) % 61) * depth_scale * 4); },
                [&](zarn_encoder *h, int, int) {
                    zarn_mb_context *mb = &h->mb;
                    int type = rng() & 1 ? ZARN_MB_I8x8 : ZARN_MB_I4x4;
                    decide_intra(h, rng, type);
                    /* What the analysis leaves: the chosen mode encoded. */
                    zarn_mb_encode(h);
                    zarn_mb_intra_cache *c = &mb->intra_cache[type == ZARN_MB_I8x8];
                    for (int y = 0; y < 16; y++)
                        memcpy(c->fdec + 16 * y, mb->p_rec[0] + y * ZARN_RECON_STRIDE, 16 * sizeof(pixel));
                    for (int r = 0; r < 4; r++)
                        memcpy(&c->nnz[r], &mb->cache.nnz[12 + 8 * r], 4);
                    c->i_cbp_luma = mb->i_cbp_luma;
                    if (type == ZARN_MB_I8x8)
                        memcpy(c->dct, h->dct.block8x8[0], 3 * 64 * sizeof(coef));
                    else
                        memcpy(c->dct, h->dct.block4x4[0], 15 * 16 * sizeof(coef));
                    /* Whatever happened since: the reconstruction, flags and
                     * (at level 2) the coefficients are no longer there. */
                    for (int y = 0; y < 16; y++)
                        for (int x = 0; x < 16; x++)
                            mb->p_rec[0][x + y * ZARN_RECON_STRIDE] = (pixel)(x * y);
                    for (int r = 0; r < 4; r++)
                        memset(&mb->cache.nnz[12 + 8 * r], 0, 4);
                    mb->i_cbp_luma = 0;
                    if (level == 2) {
                        memset(h->dct.block4x4, 0x55, sizeof(h->dct.block4x4));
                        memset(h->dct.block8x8, 0x55, sizeof(h->dct.block8x8));
                    }
                    mb->i_skip_intra = level;
                },
                ZARN_SLICE_TYPE_I);
            EXPECT_EQ(s.decode_and_compare(), "") << "level " << level << (cabac ? " CABAC" : " CAVLC");
        }
}

/* Noise reduction lowers coefficients before quantisation and gathers what it
 * saw; the next offsets come from those statistics. */
TEST(MbEncodeNoiseReduction, DenoisedStreamsDecode)
{
    av_log_set_level(AV_LOG_QUIET);
    std::vector<int> formats = {ZARN_CHROMA_420};
#if ZARN_CHROMA_ALL
    formats.push_back(ZARN_CHROMA_444);
#endif
    for (int chroma : formats) {
        StreamConfig cfg;
        cfg.chroma_format = chroma;
        cfg.qp = 22 + ZARN_QP_BD_OFFSET;
        Stream s(cfg);
        ASSERT_TRUE(s.ok);
        s.h->param.analyse.i_nr = 400;
        std::mt19937 rng(23);
        auto src = [](int k) {
            return [k](int p, int x, int y) {
                uint32_t r = (uint32_t)(x + 3 * k) * 2654435761u ^ (uint32_t)y * 40503u ^ (uint32_t)p * 977u;
                return (int)((r >> 20) % 200) * depth_scale;
            };
        };
        auto denoised = [&](zarn_encoder *h, int x, int y) {
            h->mb.b_noise_reduction = 1;
            if (h->sh.i_type == ZARN_SLICE_TYPE_I) {
                decide_intra(h, rng, (x + y) % 3);
            } else {
                h->mb.i_type = ZARN_MB_P_L0;
                h->mb.i_partition = ZARN_PART_MB_16x16;
                h->mb.b_transform_8x8 = x & 1;
                set_l0(h, 0, 0, 4, 4, 0, 4, 0);
            }
        };
        s.code_picture(src(0), denoised, ZARN_SLICE_TYPE_I);
        s.code_picture(src(1), denoised, ZARN_SLICE_TYPE_P);
        uint32_t count = s.h->denoise_counts[0];
        EXPECT_GT(count, 0u);
        zarn_denoise_update(s.h);
        EXPECT_GT(s.h->denoise_offsets[0][5], 0u);
        s.code_picture(src(2), denoised, ZARN_SLICE_TYPE_P);
        EXPECT_GT(s.h->denoise_counts[0], count);
        EXPECT_EQ(s.decode_and_compare(), "") << "chroma format " << chroma;
    }
}

/* Header and texture bits are counted apart for the frame statistics. */
TEST(MbEncodeStatistics, HeaderAndTextureBits)
{
    av_log_set_level(AV_LOG_QUIET);
    StreamConfig cfg;
    cfg.cabac = 0;
    cfg.width_mbs = 2;
    cfg.height_mbs = 2;
    Stream s(cfg);
    ASSERT_TRUE(s.ok);
    code_flat_reference(s); /* four I_PCM macroblocks */
    int samples = 384 * ZARN_BIT_DEPTH;
    /* mb_type 25 is 9 bits; the samples follow the alignment. */
    EXPECT_EQ(s.h->stat.frame.i_mv_bits, 4 * 9);
    EXPECT_GE(s.h->stat.frame.i_tex_bits, 4 * samples);
    EXPECT_LE(s.h->stat.frame.i_tex_bits, 4 * (samples + 7));
    int total = 0;
    for (int b : s.mb_bits[0])
        total += b;
    EXPECT_EQ(s.h->stat.frame.i_mv_bits + s.h->stat.frame.i_tex_bits, total);
}
