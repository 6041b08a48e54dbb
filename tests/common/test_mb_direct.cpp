/*
 * Direct prediction (spatial and temporal, 8x8 inference) against a direct
 * reading of H.264 8.4.1.2, and the implicit bi-prediction weights of 8.4.2.3.
 */
#include "tests/common/test_mb_fixture.h"

#include <algorithm>

namespace {

// Starts at zero, so an unset vector equals the zero vector that prediction uses for a missing or
// intra neighbour.
struct Mv {
    int x = 0, y = 0;
};

/* A macroblock of the picture as the standard sees it. */
struct Mb {
    bool coded = false, in_slice = true, intra = false;
    int partition = ZARN_PART_MB_16x16;
    int ref[2][4] = {{-1, -1, -1, -1}, {-1, -1, -1, -1}}; /* per 8x8 */
    Mv mv[2][16];                                         /* per 4x4, raster */
};

// A 3x3 picture with the current macroblock at (cx, cy), by default in the centre, where it can
// have all its neighbours. Positions outside give a null pointer, which neighbour() treats as not
// available.
struct Picture {
    int w = 3, h = 3, cx = 1, cy = 1;
    Mb mbs[9];
    Mb col; /* co-located macroblock in the first list-1 reference */
    Mb *at(int x, int y) { return x < 0 || y < 0 || x >= w || y >= h ? nullptr : &mbs[x + y * w]; }
};

// Not available and available without a reference are kept apart, although ref is -1 in both. The
// spatial rules replace C by D only when C is not available, not when it is intra.
struct Neighbour {
    bool available = false;
    int ref = -1;
    Mv mv;
};

/* The neighbouring partitions of a 16x16 partition: A left, B above, C above
 * right, D above left. */
Neighbour neighbour(Picture &p, int list, int dx, int dy)
{
    Neighbour n;
    Mb *m = p.at(p.cx + dx, p.cy + dy);
    if (!m || !m->coded || !m->in_slice)
        return n;
    n.available = true;
    if (m->intra)
        return n;
    // Picks the 4x4 block that touches the current macroblock's corner. A uses (3, 0), B and C use
    // (0, 3), and D uses (3, 3). The 8x8 index follows from it, which gives 1 for A, 2 for B and
    // C, and 3 for D.
    int bx = dx < 0 ? 3 : 0, by = dy < 0 ? 3 : 0;
    n.ref = m->ref[list][bx / 2 + 2 * (by / 2)];
    if (n.ref >= 0)
        n.mv = m->mv[list][bx + 4 * by];
    return n;
}

int min_positive(int a, int b)
{
    // The smaller of two valid references, or the valid one if the other is negative: (0, 2) gives
    // 0, (-1, 2) gives 2 and (-1, -1) stays -1.
    return a >= 0 && b >= 0 ? std::min(a, b) : std::max(a, b);
}

int median(int a, int b, int c)
{
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// One reference and one vector per list for each 8x8 block. With 8x8 inference the four 4x4 blocks
// inside share them.
struct Direct {
    int ref[2][4];
    Mv mv[2][4];
};

/* mvCol and refIdxCol of 8x8 block k (its corner 4x4 block). */
void colocated(const Mb &col, int k, int has_l1, Mv *mv, int *ref)
{
    // The outer corner of the macroblock stands for the whole 8x8 block, so k = 0 to 3 gives the
    // raster blocks 0, 3, 12 and 15.
    int corner = 3 * (k & 1) + 4 * 3 * (k >> 1);
    if (col.intra) {
        *mv = Mv();
        *ref = -1;
    } else if (col.ref[0][k] >= 0) {
        *mv = col.mv[0][corner];
        *ref = col.ref[0][k];
    } else {
        *mv = has_l1 ? col.mv[1][corner] : Mv();
        *ref = has_l1 ? col.ref[1][k] : -1;
    }
}

// Derives one reference and one predicted vector per list for the whole macroblock, then decides
// for each 8x8 block whether the co-located block forces the vector to zero. The result can thus
// differ between blocks only in being zero or not.
Direct h264_spatial(Picture &p, int col_has_l1)
{
    Direct d;
    int ref[2];
    Mv mvp[2];
    for (int l = 0; l < 2; l++) {
        Neighbour a = neighbour(p, l, -1, 0), b = neighbour(p, l, 0, -1), c = neighbour(p, l, 1, -1);
        if (!c.available)
            c = neighbour(p, l, -1, -1);
        ref[l] = min_positive(a.ref, min_positive(b.ref, c.ref));
        // With A as the one available neighbour, B and C take over its values, so the median
        // returns A's vector. By this point c may already be D, so D counts as available here too.
        if (!b.available && !c.available && a.available)
            b = c = a;
        int count = (a.ref == ref[l]) + (b.ref == ref[l]) + (c.ref == ref[l]);
        // When a single neighbour uses the chosen reference, its vector is taken as it is. For
        // references 0, 1 and 1 the choice is 0 and A's vector wins. In all other cases the median
        // is used, where neighbours without a reference count as zero.
        if (count == 1) {
            mvp[l] = a.ref == ref[l] ? a.mv : b.ref == ref[l] ? b.mv : c.mv;
        } else {
            mvp[l].x = median(a.mv.x, b.mv.x, c.mv.x);
            mvp[l].y = median(a.mv.y, b.mv.y, c.mv.y);
        }
    }
    // Remembered before the references are changed to 0. Afterwards this case could not be told
    // from neighbours that really use reference 0, and it needs zero vectors whatever the
    // co-located block holds.
    bool zero = ref[0] < 0 && ref[1] < 0;
    if (zero)
        ref[0] = ref[1] = 0;
    for (int k = 0; k < 4; k++) {
        Mv cmv;
        int cref;
        colocated(p.col, k, col_has_l1, &cmv, &cref);
        // The co-located block counts as still if it uses reference 0 and moves by at most one
        // quarter sample each way. An intra block has reference -1 and does not qualify. The rule
        // zeroes only a list whose own reference is 0.
        bool col_zero = cref == 0 && std::abs(cmv.x) <= 1 && std::abs(cmv.y) <= 1;
        for (int l = 0; l < 2; l++) {
            d.ref[l][k] = ref[l];
            if (zero || ref[l] < 0 || (ref[l] == 0 && col_zero))
                d.mv[l][k] = Mv();
            else
                d.mv[l][k] = mvp[l];
        }
    }
    return d;
}

/* Returns false where the encoder cannot use temporal direct: a co-located
 * block predicted from list 1 only, or one whose reference we do not hold. */
bool h264_temporal(Picture &p, int col_has_l1, const int *l0_poc, int n0, const int *col_l0_poc, int cur_poc,
                   int l1_poc, Direct *d)
{
    for (int k = 0; k < 4; k++) {
        Mv cmv;
        int cref;
        colocated(p.col, k, col_has_l1, &cmv, &cref);
        // Returning early leaves *d partly filled, so the caller must not read it when the result
        // is false.
        if (!p.col.intra && p.col.ref[0][k] < 0)
            return false;
        // An intra co-located block uses reference 0 with a zero vector. Otherwise the picture is
        // found by POC, because the same picture can have another index in the current list.
        // Co-located reference 1 is POC 2, which is index 2 here, while reference 2 is POC 0,
        // which the list does not hold.
        int r0 = 0;
        if (cref >= 0) {
            r0 = -1;
            for (int i = 0; i < n0 && r0 < 0; i++)
                if (l0_poc[i] == col_l0_poc[cref])
                    r0 = i;
            if (r0 < 0)
                return false;
        }
        // Distances to the list 0 picture, from the current picture and from the list 1 picture.
        // For POC 6 they are 2 and 4, so tx = 4096 and dsf = 128, about one half. A co-located x
        // of 10 then gives (1280 + 128) >> 8 = 5 for list 0 and 5 - 10 = -5 for list 1.
        int tb = std::clamp(cur_poc - l0_poc[r0], -128, 127);
        int td = std::clamp(l1_poc - l0_poc[r0], -128, 127);
        Mv m0, m1;
        // Equal POCs would divide by zero below. The vector is used unscaled and the list 1 vector
        // stays zero.
        if (td == 0) {
            m0 = cmv;
        } else {
            int tx = (16384 + std::abs(td / 2)) / td;
            int dsf = std::clamp((tb * tx + 32) >> 6, -1024, 1023);
            m0.x = (dsf * cmv.x + 128) >> 8;
            m0.y = (dsf * cmv.y + 128) >> 8;
            m1.x = m0.x - cmv.x;
            m1.y = m0.y - cmv.y;
        }
        d->ref[0][k] = r0;
        d->ref[1][k] = 0;
        d->mv[0][k] = m0;
        d->mv[1][k] = m1;
    }
    return true;
}

// Draws a macroblock that is valid for its partition. The generators are seeded, so an added or
// removed draw changes all pictures after it, and with them the counts the tests compare against
// their minimums.
void random_mb(Mb &m, std::mt19937 &rng, int b_slice)
{
    std::uniform_int_distribution<int> pct(0, 99), refd(0, 2), small(-2, 2), big(-40, 40), part(13, 16);
    m.intra = pct(rng) < 15;
    m.partition = m.intra ? ZARN_PART_MB_16x16 : part(rng);
    /* One set of values per part of the partition, copied to its blocks. */
    int part_of[4];
    // Maps each 8x8 block to the part of the partition it lies in, so that blocks of one part get
    // equal values. In 16x8, blocks 0 and 1 share part 0 and blocks 2 and 3 share part 1.
    for (int k = 0; k < 4; k++)
        part_of[k] = m.partition == ZARN_PART_MB_16x16 ? 0
                     : m.partition == ZARN_PART_MB_16x8 ? k >> 1
                     : m.partition == ZARN_PART_MB_8x16 ? k & 1
                                                         : k;
    int refs[2][4];
    Mv mvs[2][4];
    for (int q = 0; q < 4; q++) {
        // A bit mask with bit 0 for list 0 and bit 1 for list 1. Values 1 to 3 leave at least one
        // list in use, and a P picture gets list 0 alone.
        int use = b_slice ? 1 + pct(rng) % 3 : 1;
        for (int l = 0; l < 2; l++) {
            refs[l][q] = (use >> l) & 1 ? (pct(rng) < 60 ? 0 : refd(rng)) : -1;
            // Most components are drawn from -2 to 2, on both sides of the limit of one that makes
            // a co-located block count as still. Reference 0 is favoured for the same reason, as
            // both branches need many samples.
            mvs[l][q].x = pct(rng) < 60 ? small(rng) : big(rng);
            mvs[l][q].y = pct(rng) < 60 ? small(rng) : big(rng);
        }
    }
    for (int l = 0; l < 2; l++)
        for (int b = 0; b < 16; b++) {
            int k = (b % 4) / 2 + 2 * ((b / 4) / 2);
            int q = part_of[k];
            m.ref[l][k] = m.intra ? -1 : refs[l][q];
            m.mv[l][b] = m.intra || m.ref[l][k] < 0 ? Mv() : mvs[l][q];
            /* Sub-partitions of an 8x8 partition move their blocks apart. */
            if (m.partition == ZARN_PART_MB_8x8 && !m.intra && m.ref[l][k] >= 0 && pct(rng) < 30)
                m.mv[l][b].x += small(rng);
        }
}

// Writes one macroblock into frame-wide arrays. The current picture and the co-located one share
// the same strides, so load() uses it for both. References have one entry per 8x8 block and are
// written four times with the same value.
void write_mb(zarn_mb_context *mb, const Mb &m, int x, int y, int8_t *type, uint8_t *partition, int8_t *ref[2],
              int16_t (*mv[2])[2])
{
    int xy = x + y * mb->i_mb_array_stride;
    type[xy] = m.intra ? ZARN_MB_I16x16 : ZARN_MB_B_8x8;
    partition[xy] = (uint8_t)m.partition;
    for (int l = 0; l < 2; l++)
        for (int b = 0; b < 16; b++) {
            int bx = b % 4, by = b / 4;
            int i4 = 4 * x + bx + (4 * y + by) * mb->i_4x4_array_stride;
            int i8 = 2 * x + bx / 2 + (2 * y + by / 2) * mb->i_8x8_array_stride;
            mv[l][i4][0] = (int16_t)m.mv[l][b].x;
            mv[l][i4][1] = (int16_t)m.mv[l][b].y;
            ref[l][i8] = (int8_t)m.ref[l][bx / 2 + 2 * (by / 2)];
        }
}

/* A B frame at POC 8 with list 0 {6, 4, 2} and list 1 {10, 12}; the co-located
 * picture (POC 10) references POCs 6, 2 and 0 in its list 0. */
struct DirectTest {
    MbSetup s;
    std::unique_ptr<MbContext> c;
    const int l0_poc[3] = {6, 4, 2};
    const int col_l0_poc[3] = {6, 2, 0};
    int col_has_l1;

    explicit DirectTest(int col_is_b) : col_has_l1(col_is_b)
    {
        s.slice_type = ZARN_SLICE_TYPE_B;
        s.refs[0] = 3;
        s.refs[1] = 2;
        c.reset(new MbContext(s));
        zarn_frame *col = c->h->ref_list[1][0];
        // The co-located picture gets its reference counts and POCs before the slice setup, so it
        // is complete when the slice is prepared. As a B picture it also has a list 1, which makes
        // blocks predicted from list 1 alone possible.
        col->i_ref[0] = 3;
        col->i_ref[1] = col_is_b;
        for (int i = 0; i < 3; i++)
            col->ref_poc_list[0][i] = col_l0_poc[i];
        c->frame_and_slice_setup();
    }

    void load(Picture &p)
    {
        zarn_encoder *h = c->h;
        zarn_mb_context *mb = &h->mb;
        for (int y = 0; y < p.h; y++)
            for (int x = 0; x < p.w; x++) {
                Mb &m = *p.at(x, y);
                // Slice 0 is the current one, 5 stands for another slice and 0xffff for a
                // macroblock not yet coded. The last two must both end up as not available.
                mb->slice_of_mb[x + y * p.w] = m.coded ? (m.in_slice ? 0 : 5) : 0xffff;
                write_mb(mb, m, x, y, mb->type, mb->partition, mb->ref, mb->mv);
            }
        zarn_frame *col = h->ref_list[1][0];
        write_mb(mb, p.col, p.cx, p.cy, col->mb_type, col->mb_partition, col->ref, col->mv);
        // Comes last, since it copies the neighbours' values out of the arrays filled above into
        // the cache that the prediction reads.
        zarn_mb_load_neighbours(h, p.cx, p.cy);
    }

    Picture random_picture(std::mt19937 &rng)
    {
        Picture p;
        std::uniform_int_distribution<int> pos(0, 2), pct(0, 99);
        p.cx = pos(rng);
        p.cy = pos(rng);
        for (int y = 0; y < p.h; y++)
            for (int x = 0; x < p.w; x++) {
                Mb &m = *p.at(x, y);
                random_mb(m, rng, 1);
                // Set after the random draw, so that only macroblocks before the current one in
                // raster order can be neighbours. About one in ten is then put into another slice.
                m.coded = y < p.cy || (y == p.cy && x < p.cx);
                m.in_slice = pct(rng) < 90;
            }
        random_mb(p.col, rng, col_has_l1);
        return p;
    }

    // Compares all 16 blocks of the cache with the result per 8x8 block. A failed ASSERT leaves
    // just this function, so callers check HasFatalFailure() to stop their own loop.
    void expect_cache(const Direct &d, int iter)
    {
        const zarn_mb_cache &k = c->h->mb.cache;
        for (int l = 0; l < 2; l++)
            for (int b = 0; b < 16; b++) {
                int bx = b % 4, by = b / 4, i = 12 + bx + 8 * by;
                int q = bx / 2 + 2 * (by / 2);
                ASSERT_EQ(k.ref[l][i], d.ref[l][q]) << "iter " << iter << " list " << l << " block " << b;
                ASSERT_EQ(k.mv[l][i][0], d.mv[l][q].x) << "iter " << iter << " list " << l << " block " << b;
                ASSERT_EQ(k.mv[l][i][1], d.mv[l][q].y) << "iter " << iter << " list " << l << " block " << b;
            }
        // The prediction is also kept per 8x8 block, apart from the working cache. Later calls can
        // compare against this copy.
        for (int l = 0; l < 2; l++)
            for (int q = 0; q < 4; q++) {
                EXPECT_EQ(k.direct_ref[l][q], d.ref[l][q]);
                EXPECT_EQ(k.direct_mv[l][q][0], d.mv[l][q].x);
            }
    }
};

}  // namespace

// Runs random pictures through the encoder and through h264_spatial and expects equal results.
// Spatial prediction has no case that fails here, so the return value must be 1 each time.
TEST(MbDirect, SpatialAgreesWithTheStandard)
{
    for (int col_is_b = 0; col_is_b < 2; col_is_b++) {
        DirectTest t(col_is_b);
        std::mt19937 rng(17 + col_is_b);
        int zeroed = 0;
        for (int iter = 0; iter < 3000; iter++) {
            Picture p = t.random_picture(rng);
            t.load(p);
            ASSERT_EQ(zarn_mb_mvpred_direct(t.c->h, nullptr), 1);
            Direct d = h264_spatial(p, col_is_b);
            t.expect_cache(d, iter);
            if (HasFatalFailure())
                return;
            EXPECT_EQ(t.c->h->mb.cache.direct_partition, p.col.partition);
            for (int q = 0; q < 4; q++)
                zeroed += d.ref[0][q] == 0 && d.mv[0][q].x == 0 && d.mv[0][q].y == 0;
        }
        // Makes sure the zero-vector rule was really exercised. Without a minimum the test could
        // pass on pictures that seldom reach it.
        EXPECT_GT(zeroed, 1000);
    }
}

TEST(MbDirect, TemporalAgreesWithTheStandard)
{
    for (int col_is_b = 0; col_is_b < 2; col_is_b++) {
        DirectTest t(col_is_b);
        // Switches the slice from spatial to temporal prediction after the fixture has been set
        // up.
        t.c->h->sh.b_direct_spatial_mv_pred = 0;
        std::mt19937 rng(23 + col_is_b);
        int usable = 0, unusable = 0;
        for (int iter = 0; iter < 3000; iter++) {
            Picture p = t.random_picture(rng);
            t.load(p);
            Direct d;
            bool want = h264_temporal(p, col_is_b, t.l0_poc, 3, t.col_l0_poc, 8, 10, &d);
            int got = zarn_mb_mvpred_direct(t.c->h, nullptr);
            ASSERT_EQ(got, want ? 1 : 0) << iter;
            // Where temporal prediction is not possible only the return value is compared, since d
            // holds no complete result.
            if (!want) {
                unusable++;
                continue;
            }
            usable++;
            t.expect_cache(d, iter);
            if (HasFatalFailure())
                return;
        }
        // Both outcomes need enough cases. With a P picture as the co-located one, the unusable
        // cases come from its reference to POC 0 alone.
        EXPECT_GT(usable, 500);
        EXPECT_GT(unusable, 100);
    }
}

TEST(MbDirect, NoNeighboursPredictsBothListsAtReferenceZero)
{
    // No macroblock in this picture is marked as coded, so both lists start without a reference
    // and the rule that sets both to 0 applies. The intra co-located block must not disturb it.
    DirectTest t(0);
    Picture p;
    p.cx = p.cy = 0;
    p.col.intra = true;
    t.load(p);
    ASSERT_EQ(zarn_mb_mvpred_direct(t.c->h, nullptr), 1);
    for (int l = 0; l < 2; l++)
        for (int i : {12, 15, 36, 39}) {
            EXPECT_EQ(t.c->h->mb.cache.ref[l][i], 0);
            EXPECT_EQ(t.c->h->mb.cache.mv[l][i][0] | t.c->h->mb.cache.mv[l][i][1], 0);
        }
}

TEST(MbDirect, ChangeDetection)
{
    DirectTest t(1);
    zarn_encoder *h = t.c->h;
    std::mt19937 rng(3);
    Picture p = t.random_picture(rng);
    p.col.intra = false;
    p.col.partition = ZARN_PART_MB_8x8;
    t.load(p);
    // The first call has nothing to report to and leaves its prediction behind. The second repeats
    // it with the same input and must report 0, which also replaces the -1 put there to show that
    // the flag is written.
    ASSERT_EQ(zarn_mb_mvpred_direct(h, nullptr), 1);
    int changed = -1;
    ASSERT_EQ(zarn_mb_mvpred_direct(h, &changed), 1);
    EXPECT_EQ(changed, 0);
    /* A different co-located partition is a different prediction even when
     * the first block agrees. */
    p.col.partition = ZARN_PART_MB_16x16;
    t.load(p);
    ASSERT_EQ(zarn_mb_mvpred_direct(h, &changed), 1);
    EXPECT_NE(changed, 0);
    EXPECT_EQ(h->mb.cache.direct_partition, ZARN_PART_MB_16x16);
}

TEST(MbDirect, DisabledOrOutOfRange)
{
    DirectTest t(0);
    zarn_encoder *h = t.c->h;
    Picture p;
    p.cx = p.cy = 1;
    // Indices 0 to 3 are the macroblocks before (1, 1) in raster order: the row above and the left
    // one. All point to reference 1 with a vertical vector of 40, so the prediction is 40 as well,
    // and reference 1 keeps the zero-vector rule out of it.
    for (int i = 0; i < 4; i++) {
        p.mbs[i].coded = true;
        for (int b = 0; b < 16; b++)
            p.mbs[i].mv[0][b].y = 40;
        for (int k = 0; k < 4; k++)
            p.mbs[i].ref[0][k] = 1;
    }
    t.load(p);
    h->param.analyse.i_direct = 0;
    EXPECT_EQ(zarn_mb_mvpred_direct(h, nullptr), 0);
    h->param.analyse.i_direct = 1;
    /* Frame threads cannot reach rows that are not yet reconstructed. */
    h->i_thread_frames = 2;
    // The limit is inclusive: a predicted 40 is refused at 39 and accepted at 40. Refusing is the
    // right answer here because a direct vector cannot be clipped without differing from the
    // decoder's.
    h->mb.mv_max_spel[1] = 39;
    EXPECT_EQ(zarn_mb_mvpred_direct(h, nullptr), 0);
    h->mb.mv_max_spel[1] = 40;
    EXPECT_EQ(zarn_mb_mvpred_direct(h, nullptr), 1);
}

/* Implicit weights of H.264 8.4.2.3.1: w0 = 64 - (DistScaleFactor >> 2), or 32
 * for equally distant references. */
TEST(MbDirect, ImplicitWeights)
{
    MbSetup s;
    s.slice_type = ZARN_SLICE_TYPE_B;
    s.refs[0] = 3;
    s.refs[1] = 2;
    MbContext c(s);
    zarn_encoder *h = c.h;
    /* List 1's second entry is the picture list 0 starts with. */
    h->ref_list[1][1]->i_poc = 6;
    c.frame_and_slice_setup();
    const int l0[3] = {6, 4, 2}, l1[2] = {10, 6};
    for (int i0 = 0; i0 < 3; i0++)
        for (int i1 = 0; i1 < 2; i1++) {
            int tb = std::clamp(8 - l0[i0], -128, 127);
            int td = std::clamp(l1[i1] - l0[i0], -128, 127);
            int w0 = 32, dsf = 256;
            // References with the same POC keep the defaults, equal weights and a factor of 256,
            // which also avoids the division by zero. For list 0 index 1 and list 1 index 0, tb =
            // 4 and td = 6 give tx = 2731, dsf = 171 and w1 = 42, so w0 = 22.
            if (td != 0) {
                int tx = (16384 + std::abs(td / 2)) / td;
                dsf = std::clamp((tb * tx + 32) >> 6, -1024, 1023);
                int w1 = dsf >> 2;
                if (w1 >= -64 && w1 <= 128)
                    w0 = 64 - w1;
            }
            // List 0 index 1 with list 1 index 1 lands here: tb = 4 and td = 2 give dsf = 512, so
            // the list 1 weight is 128.
            if (64 - w0 == 128 || 64 - w0 == -64)
                continue; /* weights the table cannot hold; see the setup */
            EXPECT_EQ(h->mb.implicit_weight_table[0][0][i0][i1], w0) << i0 << " " << i1;
            EXPECT_EQ(h->mb.dist_scale_factor_table[0][0][i0][i1], dsf) << i0 << " " << i1;
        }
    EXPECT_EQ(h->mb.implicit_weight_table[0][0][0][1], 32);
    /* Without weighted bi-prediction every pair averages. */
    h->param.analyse.b_weightb = 0;
    // The tables have to be built again for the changed setting to count. The pair checked next
    // had weight 22 before, so 32 shows that it was really replaced.
    zarn_mb_bipred_setup(h);
    EXPECT_EQ(h->mb.implicit_weight_table[0][0][1][0], 32);
    /* The load points at the row of the macroblock's field mode. */
    zarn_mb_load_neighbours(h, 0, 0);
    EXPECT_EQ(h->mb.implicit_weight, h->mb.implicit_weight_table[0][0]);
    EXPECT_EQ(h->mb.dist_scale_factor, h->mb.dist_scale_factor_table[0][0]);
}
