/*
 * Codes one intra picture with the settings found in the DBG_ environment variables and expects
 * libavcodec to decode it to the encoder's own reconstruction. Without DBG_TYPE the test skips
 * itself. Samples come from the pattern generator when DBG_CONTENT gives a seed, otherwise from a
 * position hash; both depend on nothing but position and seed, so the same variables give the same
 * picture.
 */
#include "tests/encoder/test_mb_encode_harness.h"
using namespace mbtest;
static SourceFn content(uint32_t seed, int dx, int dy, int noise)
{
    // Captures by value, so the function outlives this call. Results may leave the pixel range, as
    // code_picture clips them.
    return [=](int p, int x, int y) {
        int sx = p ? 2 : 1;
        int X = x * sx + dx, Y = y * (p ? 2 : 1) + dy;
        int mbx = (X / 16) & 3, mby = (Y / 16) & 3;
        // One pattern per 16x16 area: with seed 0, area (1, 1) gives (1 + 3) % 4 = 0, the flat
        // one.
        int kind = (mbx + 3 * mby + (int)seed) % 4;
        int max = ZARN_PIXEL_MAX;
        int v;
        switch (kind) {
        case 0:
            v = max / 3 + 7 * p;
            break;
        case 1:
            v = (X * 5 + Y * 3 + 40 * p) * max / 512;
            break;
        case 2:
            v = ((X / 2 + Y / 3) & 1 ? max * 3 / 4 : max / 5) + ((X * 7) % 11) * (max / 255);
            break;
        default: {
            uint32_t r = (uint32_t)(X * 73856093) ^ (uint32_t)(Y * 19349663) ^ (uint32_t)(p * 83492791) ^ seed;
            r ^= r >> 13;
            r *= 0x5bd1e995;
            r ^= r >> 15;
            v = (int)(r % (uint32_t)(max + 1));
            break;
        }
        }
        if (noise) {
            uint32_t r = (uint32_t)(x * 2654435761u) ^ (uint32_t)(y * 40503u) ^ (uint32_t)(p * 977u) ^ (seed * 31u);
            r ^= r >> 16;
            // Noise 2 adds r % 5 - 2, that is -2 to 2.
            v += (int)(r % (uint32_t)(2 * noise + 1)) - noise;
        }
        return v;
    };
}


TEST(MbDebug, One)
{
    const char *e = getenv("DBG_TYPE");
    if (!e) GTEST_SKIP();
    // A mask of decide_intra types: 5 allows 0 and 2. The draw below repeats until it hits a set
    // bit, so one of the low four must be set.
    int type = atoi(e);
    StreamConfig cfg;
    cfg.chroma_format = atoi(getenv("DBG_FMT"));
    cfg.cabac = atoi(getenv("DBG_CABAC"));
    cfg.qp = atoi(getenv("DBG_QP"));
    cfg.transform_8x8 = atoi(getenv("DBG_8X8"));
    cfg.width_mbs = atoi(getenv("DBG_W")); cfg.height_mbs = atoi(getenv("DBG_H"));
    Stream s(cfg);
    std::mt19937 rng(getenv("DBG_SEED") ? atoi(getenv("DBG_SEED")) : 3);
    s.code_picture(getenv("DBG_CONTENT") ? content(atoi(getenv("DBG_CONTENT")), 0, 0, 0) : SourceFn([](int p, int x, int y) { uint32_t r = x * 73856093u ^ y * 19349663u ^ p * 83492791u; r ^= r >> 13; r *= 0x5bd1e995; r ^= r >> 15; return (int)(r % 256); }),
                   [&](zarn_encoder *h, int, int) { int t; do t = rng() % 4; while (!((type >> t) & 1)); decide_intra(h, rng, t); }, 1);
    EXPECT_EQ(s.decode_and_compare(), "");
}
