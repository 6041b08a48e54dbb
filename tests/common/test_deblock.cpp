/*
 * Deblocking: the threshold tables against H.264 Tables 8-16 and 8-17, and the
 * boundary-strength kernel against a direct reading of H.264 8.7.2.1 on
 * macroblocks built from random partitions.
 */
#include "common/context.h"
#include "tests/checker/h264_deblock_reference.h"

#include <gtest/gtest.h>

namespace {

TEST(DeblockTables, MatchTheH264TablesAndClampOutsideThem)
{
    for (int index = ZARN_DEBLOCK_INDEX_MIN; index <= ZARN_DEBLOCK_INDEX_MAX; index++) {
        int i = zarn_clip3(index, 0, 51);
        int inside = index >= 0;
        SCOPED_TRACE("index " + std::to_string(index));
        EXPECT_EQ(zarn_deblock_alpha(index), inside ? h264_deblock_thresholds[i][0] : 0);
        EXPECT_EQ(zarn_deblock_beta(index), inside ? h264_deblock_thresholds[i][1] : 0);
        EXPECT_EQ(zarn_deblock_tc0(index, 0), -1) << "bS 0 never filters";
        for (int bs = 1; bs <= 3; bs++)
            EXPECT_EQ(zarn_deblock_tc0(index, bs), inside ? h264_deblock_thresholds[i][1 + bs] : 0);
    }
    /* QP 51 with offset +12 reads the clamped top row, QP 0 with -12 nothing. */
    EXPECT_EQ(zarn_deblock_alpha(63), 255);
    EXPECT_EQ(zarn_deblock_alpha(-12), 0);
}

/* ---- Boundary strength ---------------------------------------------------------------- */

/* Prediction of one 4x4 block: for each list the reference index (-1 unused)
 * and vector; the pictures behind the indexes come from the slice's lists. */
struct block {
    int nonzero;
    int ref[2];
    int mv[2][2];
};

/* Lists of a B slice never share a picture: list 0 index i is picture 10 + i,
 * list 1 index i picture 20 + i. */
int picture_of(int list, int ref) { return (list ? 20 : 10) + ref; }

/* H.264 8.7.2.1 for an edge between two inter blocks of frame or field
 * macroblocks (no mixed edge): 2 for coefficients, 1 for different reference
 * pictures or numbers of vectors or vectors apart by the limits, else 0. The
 * pictures are compared, not the lists they are taken from. */
int bs_h264(const block &p, const block &q, int mvy_limit)
{
    if (p.nonzero || q.nonzero)
        return 2;
    struct pred {
        int pic, x, y;
    };
    auto preds = [](const block &b, pred out[2]) {
        int n = 0;
        for (int l = 0; l < 2; l++)
            if (b.ref[l] >= 0)
                out[n++] = {picture_of(l, b.ref[l]), b.mv[l][0], b.mv[l][1]};
        return n;
    };
    pred pp[2], qq[2];
    int np = preds(p, pp), nq = preds(q, qq);
    if (np != nq)
        return 1;
    auto apart = [&](const pred &a, const pred &b) { return abs(a.x - b.x) >= 4 || abs(a.y - b.y) >= mvy_limit; };
    if (np == 1)
        return pp[0].pic != qq[0].pic || apart(pp[0], qq[0]);
    /* two vectors each */
    bool same_set = (pp[0].pic == qq[0].pic && pp[1].pic == qq[1].pic) || (pp[0].pic == qq[1].pic && pp[1].pic == qq[0].pic);
    if (!same_set)
        return 1;
    if (pp[0].pic != pp[1].pic) {
        /* compare the vectors that use the same picture */
        const pred &q0 = qq[0].pic == pp[0].pic ? qq[0] : qq[1];
        const pred &q1 = qq[0].pic == pp[0].pic ? qq[1] : qq[0];
        return apart(pp[0], q0) || apart(pp[1], q1);
    }
    /* both vectors of each block use the same picture */
    return (apart(pp[0], qq[0]) || apart(pp[1], qq[1])) && (apart(pp[0], qq[1]) || apart(pp[1], qq[0]));
}

struct rng {
    uint32_t s;
    int operator()(int lo, int hi)
    {
        s = s * 1664525u + 1013904223u;
        return lo + (int)((s >> 8) % (uint32_t)(hi - lo + 1));
    }
};

/* A random block: vectors close to a common base so that differences cluster
 * around the limits; unused lists hold a zero vector, as the cache stores them. */
block random_block(rng &r, int bframe, const block *like)
{
    block b;
    if (like && r(0, 2)) { /* often the same prediction as a neighbour, maybe shifted a little */
        b = *like;
        for (int l = 0; l < 2; l++)
            if (b.ref[l] >= 0 && r(0, 1))
                b.mv[l][r(0, 1)] += r(-4, 4);
    } else {
        int use = bframe ? r(1, 3) : 1; /* bit 0 list 0, bit 1 list 1 */
        for (int l = 0; l < 2; l++) {
            b.ref[l] = use >> l & 1 ? r(0, 2) : -1;
            b.mv[l][0] = b.ref[l] >= 0 ? r(-6, 6) : 0;
            b.mv[l][1] = b.ref[l] >= 0 ? r(-6, 6) : 0;
        }
    }
    b.nonzero = r(0, 5) == 0;
    return b;
}

TEST(DeblockStrength, MatchesTheH264DerivationForInterMacroblocks)
{
    zarn_deblock_kernels k;
    memset(&k, 0, sizeof(k));
    zarn_deblock_kernels_init(0, &k);
    rng r = {12345};
    int counts[3] = {0, 0, 0};
    for (int iter = 0; iter < 4000; iter++) {
        const int bframe = iter & 1, field = (iter >> 1) & 1;
        const int mvy_limit = 4 >> field;
        /* cache positions: 8 wide, the macroblock's blocks at 12 + x + 8 y, the
         * top neighbours at 4..7, the left ones at 11, 19, 27, 35 */
        block cache[40];
        memset(cache, 0, sizeof(cache));
        for (int y = -1; y < 4; y++)
            for (int x = -1; x < 4; x++) {
                if (x < 0 && y < 0)
                    continue;
                const block *like = x > 0 && y >= 0 ? &cache[12 + (x - 1) + 8 * y] : nullptr;
                cache[12 + x + 8 * y] = random_block(r, bframe, like);
            }
        uint8_t nnz[120];
        int8_t ref[2][40];
        int16_t mv[2][40][2];
        memset(nnz, 0, sizeof(nnz));
        memset(ref, -2, sizeof(ref));
        memset(mv, 0, sizeof(mv));
        for (int i = 0; i < 40; i++) {
            nnz[i] = (uint8_t)(cache[i].nonzero ? r(1, 16) : 0);
            for (int l = 0; l < 2; l++) {
                ref[l][i] = (int8_t)cache[i].ref[l];
                mv[l][i][0] = (int16_t)cache[i].mv[l][0];
                mv[l][i][1] = (int16_t)cache[i].mv[l][1];
            }
        }
        uint8_t bs[2][8][4];
        memset(bs, 0xee, sizeof(bs));
        k.strength(nnz, ref, mv, bs, mvy_limit, bframe);
        for (int dir = 0; dir < 2; dir++)
            for (int edge = 0; edge < 4; edge++)
                for (int i = 0; i < 4; i++) {
                    int q = dir ? 12 + i + 8 * edge : 12 + edge + 8 * i;
                    int p = q - (dir ? 8 : 1);
                    int want = bs_h264(cache[p], cache[q], mvy_limit);
                    counts[want]++;
                    ASSERT_EQ(bs[dir][edge][i], want)
                        << "iteration " << iter << (dir ? " horizontal" : " vertical") << " edge " << edge
                        << " segment " << i << (bframe ? " B" : " P") << (field ? " field" : " frame");
                }
        for (int dir = 0; dir < 2; dir++)
            for (int edge = 4; edge < 8; edge++)
                for (int i = 0; i < 4; i++)
                    ASSERT_EQ(bs[dir][edge][i], 0xee) << "the kernel writes edges 0..3 only";
    }
    /* the inputs reach every strength often */
    EXPECT_GT(counts[0], 1000);
    EXPECT_GT(counts[1], 1000);
    EXPECT_GT(counts[2], 1000);
}

/* Vector differences at the limits: 4 quarter samples horizontally make bS 1 and
 * 3 do not; vertically the limit halves for field macroblocks. */
TEST(DeblockStrength, VectorLimits)
{
    zarn_deblock_kernels k;
    memset(&k, 0, sizeof(k));
    zarn_deblock_kernels_init(0, &k);
    struct {
        int dx, dy, mvy_limit, want;
    } cases[] = {{4, 0, 4, 1}, {3, 0, 4, 0}, {-4, 0, 4, 1}, {0, 3, 4, 0}, {0, 4, 4, 1}, {0, 2, 2, 1}, {0, 1, 2, 0}};
    for (auto c : cases) {
        uint8_t nnz[120] = {0};
        int8_t ref[2][40];
        int16_t mv[2][40][2];
        memset(ref, 0, sizeof(ref));
        memset(mv, 0, sizeof(mv));
        mv[0][12][0] = (int16_t)c.dx; /* top-left block of the macroblock against its left neighbour */
        mv[0][12][1] = (int16_t)c.dy;
        uint8_t bs[2][8][4];
        k.strength(nnz, ref, mv, bs, c.mvy_limit, 0);
        EXPECT_EQ(bs[0][0][0], c.want) << "dx " << c.dx << " dy " << c.dy << " limit " << c.mvy_limit;
    }
}

} // namespace
