/*
 * Motion-vector prediction against a direct reading of the H.264 rules for
 * neighbouring partitions and the luma vector predictor (8.4.1.1, 8.4.1.3),
 * independent of the neighbour cache.
 */
#include "tests/common/test_mb_fixture.h"

namespace {

struct Mv {
    // Zero by default, so a neighbour that is unavailable, intra or without a reference in the
    // list adds (0, 0) to the median.
    int x = 0, y = 0;
    bool operator==(const Mv &o) const { return x == o.x && y == o.y; }
};

/* A picture of macroblocks as the standard sees it. */
struct WorldMb {
    bool coded = false;  /* decoded before the current macroblock */
    bool in_slice = false;
    bool intra = false;
    int ref[2][4] = {};  /* per 8x8 block; -1 list not used */
    Mv mv[2][16];        /* per 4x4 block, raster order */
};

struct World {
    int w = 3, h = 3;
    int cx = 1, cy = 1;
    WorldMb mbs[9];
    /* The current macroblock's partitions decoded so far. */
    bool done[16] = {};
    int cur_ref[2][16] = {};
    Mv cur_mv[2][16];

    WorldMb *at(int x, int y)
    {
        if (x < 0 || y < 0 || x >= w || y >= h)
            return nullptr;
        return &mbs[x + y * w];
    }
};

// Three states matter: unavailable, available with ref -1 (intra or list not used), and available
// with a reference. The last two differ because only unavailability triggers the replacement of C
// by D and the copying of A into B and C.
struct Neighbour {
    bool available = false;
    int ref = -1;
    Mv mv;
};

/* Neighbouring partition covering luma location (xn, yn) relative to the
 * current macroblock, and its vector and reference for the list. */
Neighbour neighbour(World &wd, int list, int xn, int yn)
{
    Neighbour n;
    // Inside the current macroblock a block counts only once its partition is done. For the 4x4
    // partition at luma (4, 4), C is at (8, 3), block 2, which belongs to the next 8x8 and is not
    // yet decoded, so the caller falls back to D at (3, 3), block 0.
    if (xn >= 0 && xn < 16 && yn >= 0 && yn < 16) {
        int b = xn / 4 + 4 * (yn / 4);
        if (!wd.done[b])
            return n;
        n.available = true;
        n.ref = wd.cur_ref[list][b];
        if (n.ref >= 0)
            n.mv = wd.cur_mv[list][b];
        return n;
    }
    // Locations below the macroblock, or to its right at the same height, come later in decoding
    // order and are never available. Only the left column, the row above and its two corners go on
    // to the lookup.
    if (yn > 15 || (xn > 15 && yn >= 0))
        return n;
    int mx = wd.cx + (xn < 0 ? -1 : xn > 15 ? 1 : 0);
    int my = wd.cy + (yn < 0 ? -1 : 0);
    WorldMb *m = wd.at(mx, my);
    if (!m || !m->coded || !m->in_slice)
        return n;
    n.available = true;
    // Wraps the location into the neighbouring macroblock. For (16, -1) the macroblock is
    // above-right and x = 0, y = 15, giving 8x8 block 2 and 4x4 block 12, its bottom-left corner.
    int x = (xn + 16) % 16, y = (yn + 16) % 16;
    // Intra leaves here after being marked available, with ref still -1 and a zero vector.
    if (m->intra)
        return n;
    n.ref = m->ref[list][x / 8 + 2 * (y / 8)];
    if (n.ref >= 0)
        n.mv = m->mv[list][x / 4 + 4 * (y / 4)];
    return n;
}

enum Shape { S16x16, S16x8, S8x16, SSub };

Mv h264_mvpred(World &wd, int list, int ref, int x, int y, int part_w, int pred_w, Shape shape, int part_idx)
{
    Neighbour a = neighbour(wd, list, x - 1, y);
    Neighbour b = neighbour(wd, list, x, y - 1);
    Neighbour c = neighbour(wd, list, x + pred_w, y - 1);
    // D replaces C before the shape rules, so the right 8x16 partition's shortcut also works on D
    // when C is unavailable. D is used even if it is unavailable itself.
    if (!c.available)
        c = neighbour(wd, list, x - 1, y - 1);
    (void)part_w;
    // A directional shortcut applies only if that one neighbour has the same reference; otherwise
    // the partition falls through to the ordinary median.
    if (shape == S16x8) {
        if (part_idx == 0 && b.ref == ref)
            return b.mv;
        if (part_idx == 1 && a.ref == ref)
            return a.mv;
    } else if (shape == S8x16) {
        if (part_idx == 0 && a.ref == ref)
            return a.mv;
        if (part_idx == 1 && c.ref == ref)
            return c.mv;
    }
    // With only A available, all three candidates become A, so the result is A's vector whether or
    // not its reference matches: the count is then 3 or 0, never 1. This tests availability, so an
    // intra B or C prevents the copy.
    if (!b.available && !c.available && a.available) {
        b = a;
        c = a;
    }
    int count = (a.ref == ref) + (b.ref == ref) + (c.ref == ref);
    // A single match wins outright. With none, two or three matches the median is taken over all
    // three vectors, including those with other references.
    if (count == 1)
        return a.ref == ref ? a.mv : b.ref == ref ? b.mv : c.mv;
    // Median of three without sorting: for 5, -2, 3 the pair gives min -2 and max 5, min(5, 3) =
    // 3, and max(-2, 3) = 3.
    auto med = [](int p, int q, int r) { return std::max(std::min(p, q), std::min(std::max(p, q), r)); };
    Mv m;
    m.x = med(a.mv.x, b.mv.x, c.mv.x);
    m.y = med(a.mv.y, b.mv.y, c.mv.y);
    return m;
}

Mv h264_pskip(World &wd)
{
    WorldMb *left = wd.at(wd.cx - 1, wd.cy), *top = wd.at(wd.cx, wd.cy - 1);
    auto usable = [](WorldMb *m) { return m && m->coded && m->in_slice; };
    // A missing left or top macroblock forces the zero vector. An intra one does not: it is
    // usable, has ref -1 and so fails the zero-motion test below as well.
    if (!usable(left) || !usable(top))
        return Mv();
    Neighbour a = neighbour(wd, 0, -1, 0), b = neighbour(wd, 0, 0, -1);
    if ((a.ref == 0 && a.mv == Mv()) || (b.ref == 0 && b.mv == Mv()))
        return Mv();
    return h264_mvpred(wd, 0, 0, 0, 0, 16, 16, S16x16, 0);
}

/* Writes the world into the per-macroblock arrays and loads the current
 * macroblock. */
void load_world(MbContext &c, World &wd)
{
    zarn_encoder *h = c.h;
    zarn_mb_context *mb = &h->mb;
    for (int y = 0; y < wd.h; y++)
        for (int x = 0; x < wd.w; x++) {
            WorldMb &m = *wd.at(x, y);
            int xy = x + y * wd.w;
            // Slice 0 stands for the current slice, 7 for a different one and 0xffff for not yet
            // coded, so a neighbour counts only when its entry is 0.
            mb->slice_of_mb[xy] = m.coded ? (m.in_slice ? 0 : 7) : 0xffff;
            mb->type[xy] = m.intra ? ZARN_MB_I16x16 : ZARN_MB_P_8x8;
            for (int l = 0; l < 2; l++)
                for (int b = 0; b < 16; b++) {
                    int bx = b % 4, by = b / 4;
                    // The picture-wide arrays are indexed by block, not by macroblock. For x = 1,
                    // y = 0, bx = 2, by = 3 the vector is at 6 + 3 * stride and the reference at 3
                    // + 1 * stride of its own array.
                    int i4 = 4 * x + bx + (4 * y + by) * mb->i_4x4_array_stride;
                    int i8 = 2 * x + bx / 2 + (2 * y + by / 2) * mb->i_8x8_array_stride;
                    // The vector is cleared where there is no reference, matching neighbour(),
                    // which leaves it zero in that case. Otherwise the random vectors would enter
                    // the cache's median but not the expected one.
                    mb->mv[l][i4][0] = (int16_t)(m.intra || m.ref[l][bx / 2 + 2 * (by / 2)] < 0 ? 0 : m.mv[l][b].x);
                    mb->mv[l][i4][1] = (int16_t)(m.intra || m.ref[l][bx / 2 + 2 * (by / 2)] < 0 ? 0 : m.mv[l][b].y);
                    mb->ref[l][i8] = (int8_t)(m.intra ? -1 : m.ref[l][bx / 2 + 2 * (by / 2)]);
                }
        }
    zarn_mb_load_neighbours(h, wd.cx, wd.cy);
}

void random_world(World &wd, std::mt19937 &rng, int lists)
{
    // Small ranges make equal references, equal vectors and zero components frequent, which the
    // shortcuts and the skip rule depend on. Position 0 to 2 also puts the current macroblock on
    // picture edges.
    std::uniform_int_distribution<int> pct(0, 99), refd(-1, 2), vec(-6, 6), pos(0, 2);
    wd.cx = pos(rng);
    wd.cy = pos(rng);
    for (int y = 0; y < wd.h; y++)
        for (int x = 0; x < wd.w; x++) {
            WorldMb &m = *wd.at(x, y);
            m = WorldMb();
            // Raster decoding order: with the current macroblock at (1, 1), only indices 0 to 3
            // are coded.
            m.coded = y < wd.cy || (y == wd.cy && x < wd.cx);
            m.in_slice = pct(rng) < 85;
            m.intra = pct(rng) < 15;
            for (int l = 0; l < lists; l++) {
                for (int k = 0; k < 4; k++)
                    m.ref[l][k] = refd(rng);
                for (int b = 0; b < 16; b++) {
                    m.mv[l][b].x = vec(rng);
                    m.mv[l][b].y = vec(rng);
                }
            }
            // References default to 0, a valid index, so an unused list has to be set to -1
            // explicitly.
            for (int l = lists; l < 2; l++)
                for (int k = 0; k < 4; k++)
                    m.ref[l][k] = -1;
        }
    wd.at(wd.cx, wd.cy)->in_slice = true;
}

// The index is only looked at by h264_mvpred() for 16x8 and 8x16 shapes, where it selects which
// neighbour is preferred.
struct Part {
    int x, y, w, h; /* in 4x4 blocks */
    Shape shape;
    int idx;
};

// Returns the partitions in decoding order. The caller marks blocks as done in this order, so
// reordering the pushes would change which neighbours are available.
std::vector<Part> random_partitions(std::mt19937 &rng, int *partition)
{
    std::uniform_int_distribution<int> pick(0, 3);
    std::vector<Part> parts;
    switch (pick(rng)) {
    case 0:
        *partition = ZARN_PART_MB_16x16;
        parts.push_back({0, 0, 4, 4, S16x16, 0});
        break;
    case 1:
        *partition = ZARN_PART_MB_16x8;
        parts.push_back({0, 0, 4, 2, S16x8, 0});
        parts.push_back({0, 2, 4, 2, S16x8, 1});
        break;
    case 2:
        *partition = ZARN_PART_MB_8x16;
        parts.push_back({0, 0, 2, 4, S8x16, 0});
        parts.push_back({2, 0, 2, 4, S8x16, 1});
        break;
    default:
        *partition = ZARN_PART_MB_8x8;
        for (int k = 0; k < 4; k++) {
            int x = 2 * (k & 1), y = 2 * (k >> 1);
            switch (pick(rng)) {
            case 0: parts.push_back({x, y, 2, 2, SSub, 0}); break;
            case 1:
                parts.push_back({x, y, 2, 1, SSub, 0});
                parts.push_back({x, y + 1, 2, 1, SSub, 1});
                break;
            case 2:
                parts.push_back({x, y, 1, 2, SSub, 0});
                parts.push_back({x + 1, y, 1, 2, SSub, 1});
                break;
            default:
                for (int i = 0; i < 4; i++)
                    parts.push_back({x + (i & 1), y + (i >> 1), 1, 1, SSub, i});
            }
        }
    }
    return parts;
}

// Converts block coordinates to the index used by the encoder's calls, which walks 2x2 groups
// inside 8x8 blocks. (3, 1) gives 1 + 2 + 4 + 0 = 7, (2, 0) gives 4 and (0, 2) gives 8.
int block_of(int bx, int by)
{
    return (bx & 1) + ((by & 1) << 1) + ((bx >> 1) << 2) + ((by >> 1) << 3);
}

}  // namespace

TEST(MvPred, PartitionsAgreeWithTheStandard)
{
    for (int slice : {ZARN_SLICE_TYPE_P, ZARN_SLICE_TYPE_B}) {
        MbSetup s;
        s.slice_type = slice;
        s.refs[0] = 3;
        s.refs[1] = 2;
        MbContext c(s);
        zarn_encoder *h = c.h;
        c.frame_and_slice_setup();
        zarn_mb_cache *cache = &h->mb.cache;
        std::mt19937 rng(slice + 11);
        int lists = slice == ZARN_SLICE_TYPE_B ? 2 : 1;
        std::uniform_int_distribution<int> refd(0, 2), vec(-6, 6), use(1, 3), junk(-2, 2);
        int checked = 0;
        for (int iter = 0; iter < 3000; iter++) {
            // A fresh world for each iteration also clears the done flags of the previous
            // macroblock.
            World wd;
            random_world(wd, rng, lists);
            load_world(c, wd);
            /* Leftovers in the interior must not be read before they are coded. */
            for (int l = 0; l < 2; l++)
                for (int r = 1; r <= 4; r++)
                    for (int i = 4; i < 8; i++) {
                        // The cache is 8 entries wide and the macroblock's own blocks start at 12,
                        // so rows 1 to 4 and columns 4 to 7 are the interior. Index 3 is then the
                        // top-left corner, 4 to 7 the top row, 8 the top-right and 11, 19, 27, 35
                        // the left column.
                        cache->ref[l][8 * r + i] = (int8_t)junk(rng);
                        cache->mv[l][8 * r + i][0] = (int16_t)vec(rng);
                        cache->mv[l][8 * r + i][1] = (int16_t)vec(rng);
                    }
            int partition;
            std::vector<Part> parts = random_partitions(rng, &partition);
            h->mb.i_partition = partition;
            for (const Part &p : parts) {
                // A bit mask of lists: 1 is list 0, 2 is list 1 and 3 is both. P slices always use
                // 1, so list 1 gets -1.
                int uses = lists == 1 ? 1 : use(rng);
                for (int l = 0; l < 2; l++) {
                    int ref = (uses >> l) & 1 ? refd(rng) : -1;
                    Mv mv;
                    mv.x = vec(rng);
                    mv.y = vec(rng);
                    // The reference goes in before the prediction, because
                    // zarn_mb_mvpred_partition() is not passed one and has to find it in the
                    // cache.
                    for (int y = p.y; y < p.y + p.h; y++)
                        for (int x = p.x; x < p.x + p.w; x++)
                            cache->ref[l][12 + x + 8 * y] = (int8_t)ref;
                    if (ref >= 0) {
                        int pred_w = p.shape == SSub ? 4 * p.w : p.shape == S8x16 ? 8 : 16;
                        Mv want = h264_mvpred(wd, l, ref, 4 * p.x, 4 * p.y, 4 * p.w, pred_w, p.shape, p.idx);
                        int16_t got[2];
                        zarn_mb_mvpred_partition(h, l, block_of(p.x, p.y), p.w, got);
                        ASSERT_EQ(got[0], want.x) << "iter " << iter << " part " << p.x << "," << p.y << " "
                                                  << p.w << "x" << p.h << " list " << l;
                        ASSERT_EQ(got[1], want.y) << "iter " << iter;
                        if (p.shape == S16x16) {
                            // The 16x16 variant takes the reference as an argument and must give
                            // the same vector as the general call.
                            zarn_mb_mvpred_16x16(h, l, ref, got);
                            ASSERT_EQ(got[0], want.x);
                            ASSERT_EQ(got[1], want.y);
                        }
                        checked++;
                    }
                    // Stored only after the check, in both the cache and the world, so later
                    // partitions predict from the same data. An unused list gets a zero vector in
                    // the cache; the world may keep the random one since neighbour() ignores it
                    // when ref is negative.
                    for (int y = p.y; y < p.y + p.h; y++)
                        for (int x = p.x; x < p.x + p.w; x++) {
                            cache->mv[l][12 + x + 8 * y][0] = (int16_t)(ref >= 0 ? mv.x : 0);
                            cache->mv[l][12 + x + 8 * y][1] = (int16_t)(ref >= 0 ? mv.y : 0);
                            wd.cur_ref[l][x + 4 * y] = ref;
                            wd.cur_mv[l][x + 4 * y] = mv;
                        }
                }
                for (int y = p.y; y < p.y + p.h; y++)
                    for (int x = p.x; x < p.x + p.w; x++)
                        wd.done[x + 4 * y] = true;
            }
        }
        // Guards against a loop that checks almost nothing. An 8x8 split averages 4 * 2.25 = 9
        // partitions, so the mean is (1 + 2 + 2 + 9) / 4 = 3.5, or about 10500 checks in 3000
        // iterations with one list. Fewer iterations need a lower limit.
        EXPECT_GT(checked, 10000);
    }
}

TEST(MvPred, SkipVectorAgreesWithTheStandard)
{
    MbSetup s;
    MbContext c(s);
    zarn_encoder *h = c.h;
    c.frame_and_slice_setup();
    std::mt19937 rng(5);
    int zero = 0, moving = 0;
    for (int iter = 0; iter < 3000; iter++) {
        World wd;
        random_world(wd, rng, 1);
        load_world(c, wd);
        Mv want = h264_pskip(wd);
        // No prediction call is made here: loading the neighbours already leaves the skip vector
        // in the cache.
        ASSERT_EQ(h->mb.cache.pskip_mv[0], want.x) << iter;
        ASSERT_EQ(h->mb.cache.pskip_mv[1], want.y) << iter;
        (want == Mv() ? zero : moving)++;
    }
    // Both outcomes must occur often, or a constant zero vector could pass nearly unnoticed.
    EXPECT_GT(zero, 300);
    EXPECT_GT(moving, 300);
}

TEST(MvPred, DirectionalShortcuts)
{
    MbSetup s;
    MbContext c(s);
    zarn_encoder *h = c.h;
    c.frame_and_slice_setup();
    zarn_mb_cache *k = &h->mb.cache;
    c.mark_coded_before(4);
    zarn_mb_load_neighbours(h, 1, 1);
    /* Left at reference 1 moving (8, 0); top and top-right at reference 0. */
    for (int i : {11, 19, 27, 35}) {
        k->ref[0][i] = 1;
        k->mv[0][i][0] = 8;
        k->mv[0][i][1] = 0;
    }
    for (int i = 4; i <= 8; i++) {
        k->ref[0][i] = 0;
        k->mv[0][i][0] = -4;
        k->mv[0][i][1] = 2;
    }
    int16_t mv[2];
    /* The lower 16x8 partition takes its left neighbour whatever the median. */
    h->mb.i_partition = ZARN_PART_MB_16x8;
    // Gives the lower half reference 1, in entries 28 to 31 and 36 to 39. The range also crosses
    // 35 in the left column, which already holds 1.
    for (int i = 28; i < 40; i++)
        k->ref[0][i] = 1;
    zarn_mb_mvpred_partition(h, 0, 8, 4, mv);
    EXPECT_EQ(mv[0], 8);
    /* The right 8x16 partition takes the top-right macroblock's block (C = 8);
     * without it, the top macroblock's block above-left of it (D = 5). */
    h->mb.i_partition = ZARN_PART_MB_8x16;
    // Entry 14 is the first block of the right half. Reference 0 matches both C and D, and their
    // different vectors, -4 and 20, show which one was taken.
    k->ref[0][14] = 0;
    k->mv[0][5][0] = 20;
    zarn_mb_mvpred_partition(h, 0, 4, 2, mv);
    EXPECT_EQ(mv[0], -4);
    // -2 marks a block as unavailable, unlike -1, which is available without a reference and would
    // not bring in D.
    k->ref[0][8] = -2;
    zarn_mb_mvpred_partition(h, 0, 4, 2, mv);
    EXPECT_EQ(mv[0], 20);
}

TEST(MvPred, Candidates)
{
    MbSetup s;
    s.slice_type = ZARN_SLICE_TYPE_B;
    MbContext c(s);
    zarn_encoder *h = c.h;
    zarn_frame *r0 = h->ref_list[0][0];
    /* The first list-0 reference itself predicted from a picture 4 away. */
    r0->i_ref[0] = 1;
    r0->inv_ref_distance[0] = 64;
    for (int i = 0; i < 9; i++) {
        // Each macroblock gets its own x value, so a result shows which one it came from: 20 for
        // the centre (4), 24 for its right (5), 32 for the one below (7) and 36 for the last (8).
        c.refs[0][0]->mv_per_mb[2 + 2 * i] = (int16_t)(4 * (i + 1));
        c.refs[0][0]->mv_per_mb[2 + 2 * i + 1] = -8;
    }
    c.frame_and_slice_setup();
    c.mark_coded_before(9);
    for (int i = 0; i < 9; i++) {
        // The value is 100 plus the macroblock index, so around macroblock 4 the left, top,
        // top-left and top-right read 103, 101, 100 and 102.
        h->mb.mv_by_ref[1][0][i][0] = (int16_t)(100 + i);
        h->mb.mv_by_ref[1][0][i][1] = 1;
    }
    int16_t mvc[16][2];
    int n;
    /* Interior macroblock, list 1: four neighbours and three temporal ones. */
    zarn_mb_load_neighbours(h, 1, 1);
    // A reference other than the requested 0 keeps the current block's own vector out of the list.
    h->mb.cache.ref[1][12] = 3;
    zarn_mb_mvpred_candidates(h, 1, 0, mvc, &n);
    ASSERT_EQ(n, 7);
    EXPECT_EQ(mvc[0][0], 103); /* left */
    EXPECT_EQ(mvc[1][0], 101); /* top */
    EXPECT_EQ(mvc[2][0], 100); /* top-left */
    EXPECT_EQ(mvc[3][0], 102); /* top-right */
    /* t = 8 - 10 = -2 frames, 1/4 of the co-located vector per frame. */
    EXPECT_EQ(mvc[4][0], (-2 * 64 * 20 + 128) >> 8);
    EXPECT_EQ(mvc[4][1], (-2 * 64 * -8 + 128) >> 8);
    EXPECT_EQ(mvc[5][0], (-2 * 64 * 24 + 128) >> 8);
    EXPECT_EQ(mvc[6][0], (-2 * 64 * 32 + 128) >> 8);
    /* Bottom-right: no right and no lower co-located candidate; the current
     * block's own vector comes first when it has the reference. */
    zarn_mb_load_neighbours(h, 2, 2);
    h->mb.cache.ref[1][12] = 0;
    h->mb.cache.mv[1][12][0] = 77;
    zarn_mb_mvpred_candidates(h, 1, 0, mvc, &n);
    // One own vector, four neighbours and one temporal. The top-right is outside the picture but
    // still takes a slot.
    ASSERT_EQ(n, 6);
    EXPECT_EQ(mvc[0][0], 77);
    EXPECT_EQ(mvc[5][0], (-2 * 64 * 36 + 128) >> 8);
    /* Absent neighbours give zero vectors in progressive slices. */
    zarn_mb_load_neighbours(h, 0, 0);
    h->mb.cache.ref[1][12] = 3;
    zarn_mb_mvpred_candidates(h, 1, 0, mvc, &n);
    ASSERT_EQ(n, 7);
    EXPECT_EQ(mvc[1][0], 0);
}

TEST(MvPred, LowresCandidate)
{
    MbSetup s;
    MbContext c(s);
    zarn_encoder *h = c.h;
    h->frames.b_have_lowres = 1;
    h->fenc->i_frame = 5;
    h->ref_list[0][0]->i_frame = 3;
    std::vector<int16_t> lowres(2 * 9, 0);
    lowres[2 * 4] = 3;
    lowres[2 * 4 + 1] = -5;
    // The frames are 5 - 3 = 2 apart and the table is indexed by distance minus one. The frame
    // holds a pointer into this vector, so it must not be resized, and the later write to it is
    // seen by the second call.
    h->fenc->lowres_vectors[0][1] = (int16_t (*)[2])lowres.data();
    c.frame_and_slice_setup();
    c.mark_coded_before(4);
    zarn_mb_load_neighbours(h, 1, 1);
    int16_t mvc[16][2];
    int n;
    zarn_mb_mvpred_candidates(h, 0, 0, mvc, &n);
    ASSERT_EQ(n, 5);
    // The low-resolution vector (3, -5) of macroblock 4 is doubled to full-resolution scale and
    // placed ahead of the four neighbours.
    EXPECT_EQ(mvc[0][0], 6);
    EXPECT_EQ(mvc[0][1], -10);
    /* An unsearched distance is skipped. */
    lowres[0] = 0x7fff;
    zarn_mb_mvpred_candidates(h, 0, 0, mvc, &n);
    EXPECT_EQ(n, 4);
}
