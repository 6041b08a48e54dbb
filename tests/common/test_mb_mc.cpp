/*
 * Partition motion compensation: every rectangle of the macroblock is predicted
 * from the right reference at the right (clipped) vector, with the right
 * weights, checked against direct sample arithmetic on the reference planes.
 */
#include "tests/common/test_mb_fixture.h"

#include "common/rectangle.h"

namespace {

// Row stride of the block that prediction writes; the luma and chroma checks below index p_rec as
// row * R + column.
const int R = ZARN_RECON_STRIDE;

// Overwrites the samples of both lists' references from the caller's engine. The tests seed that
// engine with a fixed number, so a failing run can be repeated with the same picture.
void random_planes(MbContext &c, std::mt19937 &rng)
{
    std::uniform_int_distribution<int> v(0, ZARN_PIXEL_MAX);
    for (int l = 0; l < 2; l++)
        for (auto &f : c.refs[l])
            for (int p = 0; p < 3; p++)
                for (pixel &s : f->planes[p])
                    s = (pixel)v(rng);
}

/* Luma sample of a reference at a full-sample position relative to the
 * macroblock. */
int luma_at(const zarn_frame *f, int mb_x, int mb_y, int x, int y)
{
    // x and y may be negative or go past 15, which is how a displaced block is read. For
    // macroblock (1, 1), x = -2 and y = 10 give row 26 and column 14. The row is widened before
    // the multiplication, so the offset is computed at pointer width.
    return f->plane[0][(16 * mb_y + y) * (intptr_t)f->i_stride[0] + 16 * mb_x + x];
}

/* 4:2:0 chroma by H.264 8.4.2.2.2 from an interleaved plane: base points at
 * the macroblock's first U sample, mv in eighth chroma samples. */
int chroma_at(const pixel *base, intptr_t stride, int plane, int x, int y, int mvx, int mvy)
{
    // Splits the vector into a whole step, rounded down, and a remainder of 0 to 7, also for
    // negative vectors: -5 becomes step -1 and remainder 3, since -8 + 3 = -5.
    int xi = x + (mvx >> 3), yi = y + (mvy >> 3), xf = mvx & 7, yf = mvy & 7;
    // U and V samples alternate in a row, so a chroma column is two samples wide and plane (0 or
    // 1) picks the one wanted.
    auto s = [&](int xx, int yy) { return (int)base[yy * stride + 2 * xx + plane]; };
    // The four weights add up to 64, so adding 32 and shifting by 6 rounds to nearest. With both
    // remainders 0 the first sample has the full weight 64 and comes back unchanged, though its
    // neighbours are still read.
    return ((8 - xf) * (8 - yf) * s(xi, yi) + xf * (8 - yf) * s(xi + 1, yi) + (8 - xf) * yf * s(xi, yi + 1) +
            xf * yf * s(xi + 1, yi + 1) + 32) >>
           6;
}

// w is the share of a in 64ths, and b gets the rest. This is the reference formula for blocks
// predicted from both lists.
int average(int a, int b, int w)
{
    // Gives the same result as the general formula at w = 32, because (32a + 32b + 32) >> 6 equals
    // (a + b + 1) >> 1.
    if (w == 32)
        return (a + b + 1) >> 1;
    // A weight outside 0 to 64 extrapolates beyond both inputs, so the result has to be clamped to
    // the sample range.
    return std::clamp((a * w + b * (64 - w) + 32) >> 6, 0, ZARN_PIXEL_MAX);
}

// Position and size are in 4x4 blocks, the vector in quarter luma samples. Only references and
// vectors are written; the partition type has to be set separately to match the shape. A reference
// of -1 marks the list as unused.
void set_rect(zarn_encoder *h, int list, int x, int y, int w, int hh, int ref, int mvx, int mvy)
{
    zarn_mb_cache *c = &h->mb.cache;
    for (int r = y; r < y + hh; r++)
        for (int col = x; col < x + w; col++) {
            // The cache has rows of 8 entries and the macroblock's first block sits at entry 12.
            // Block (3, 3) lands on 12 + 3 + 24 = 39.
            c->ref[list][12 + col + 8 * r] = (int8_t)ref;
            c->mv[list][12 + col + 8 * r][0] = (int16_t)mvx;
            c->mv[list][12 + col + 8 * r][1] = (int16_t)mvy;
        }
}

// Opens the clipping range to 250 full samples either way, so that ordinary test vectors pass
// unchanged. The tests call it after loading the neighbours and before predicting, so these are
// the limits in force during prediction.
void wide_limits(zarn_encoder *h)
{
    h->mb.mv_min[0] = h->mb.mv_min[1] = -1000;
    h->mb.mv_max[0] = h->mb.mv_max[1] = 1000;
}

}  // namespace

// Gives the quadrants different splits and their own vectors, then compares each 4x4 block with
// the reference samples at its clipped vector. Vectors are whole samples, so no interpolation
// enters the expected values.
TEST(MbMc, PSubPartitionsAndClipping)
{
    MbSetup s;
    s.refs[0] = 2;
    MbContext c(s);
    zarn_encoder *h = c.h;
    std::mt19937 rng(1);
    random_planes(c, rng);
    c.frame_and_slice_setup();
    zarn_mb_load_neighbours(h, 1, 1);
    zarn_mb_context *mb = &h->mb;
    wide_limits(h);
    mb->i_partition = ZARN_PART_MB_8x8;
    const uint8_t subs[4] = {ZARN_SUB_L0_4x4, ZARN_SUB_L0_8x4, ZARN_SUB_L0_4x8, ZARN_SUB_L0_8x8};
    memcpy(mb->i_sub_partition, subs, 4);
    /* A vector per 4x4 block (full samples, in quarter units), all different. */
    int mv[16][2], ref[16];
    for (int b = 0; b < 16; b++) {
        int bx = b % 4, by = b / 4, k = bx / 2 + 2 * (by / 2);
        int shape = subs[k];
        /* Blocks of one sub-partition share their vector. */
        int part = shape == ZARN_SUB_L0_4x4 ? b : shape == ZARN_SUB_L0_8x4 ? by : shape == ZARN_SUB_L0_4x8 ? bx : k;
        // The results are multiples of 4, from -4 to 4 samples across and -3 to 3 down. Block 5
        // has k = 0 and part = 5, so it gets (15 % 9 - 4, 25 % 7 - 3) = (2, 1) samples, stored as
        // (8, 4).
        mv[b][0] = 4 * ((part * 3 + k) % 9 - 4);
        mv[b][1] = 4 * ((part * 5 + k) % 7 - 3);
        // The left quadrants use reference 0 and the right ones reference 1, which is why two
        // list-0 references are requested above.
        ref[b] = k & 1;
        set_rect(h, 0, bx, by, 1, 1, ref[b], mv[b][0], mv[b][1]);
    }
    /* One far vector, clipped to the limit before the block offset is added. */
    mv[15][0] = 4000;
    mv[15][1] = -4000;
    // The cache receives the raw vector; the local copy is kept raw too and clipped later, when
    // the expected position is computed.
    set_rect(h, 0, 3, 3, 1, 1, ref[15], 4000, -4000);
    // The last quadrant has to be split into 4x4 blocks, otherwise block 15 could not have a
    // vector of its own.
    mb->i_sub_partition[3] = ZARN_SUB_L0_4x4;
    // The far vector becomes (16, -12), which is 4 samples right and 3 up. The other vectors reach
    // at most 16 across and at least -12 down, so these tighter limits leave them as they are.
    mb->mv_max[0] = 16;
    mb->mv_min[1] = -12;
    zarn_mb_predict_inter(h);
    for (int b = 0; b < 16; b++) {
        int bx = b % 4, by = b / 4;
        // The division is exact for negative values as well, because the vectors and the limits
        // that take effect are multiples of 4.
        int mx = zarn_clip3(mv[b][0], mb->mv_min[0], mb->mv_max[0]) / 4;
        int my = zarn_clip3(mv[b][1], mb->mv_min[1], mb->mv_max[1]) / 4;
        const zarn_frame *rf = h->ref_list[0][ref[b]];
        for (int r = 0; r < 4; r++)
            for (int i = 0; i < 4; i++)
                ASSERT_EQ(mb->p_rec[0][(4 * by + r) * R + 4 * bx + i],
                          luma_at(rf, 1, 1, 4 * bx + i + mx, 4 * by + r + my))
                    << "block " << b;
    }
}

// Two 16x8 halves use different references and vectors. The luma vector is applied to chroma
// without scaling, because a quarter luma sample is an eighth of a chroma sample at half
// resolution.
TEST(MbMc, ChromaFollowsLuma)
{
    MbSetup s;
    MbContext c(s);
    zarn_encoder *h = c.h;
    std::mt19937 rng(2);
    random_planes(c, rng);
    c.frame_and_slice_setup();
    zarn_mb_load_neighbours(h, 1, 1);
    zarn_mb_context *mb = &h->mb;
    wide_limits(h);
    mb->i_partition = ZARN_PART_MB_16x8;
    // In chroma this is exactly 1 sample right and 2 up, so the upper half checks plain copying
    // while the lower half checks interpolation.
    set_rect(h, 0, 0, 0, 4, 2, 0, 8, -16);
    set_rect(h, 0, 0, 2, 4, 2, 1, -5, 3); /* quarter-sample luma, eighth-sample chroma */
    zarn_mb_predict_inter(h);
    const zarn_frame *f[2] = {h->ref_list[0][0], h->ref_list[0][1]};
    intptr_t st = f[0]->i_stride[1];
    // The expected values below follow the 4:2:0 formula, so other formats stop here after running
    // the prediction.
    if (ZARN_CHROMA_ALL && h->sps->i_chroma_format_idc != ZARN_CHROMA_420)
        return;
    for (int part = 0; part < 2; part++) {
        int mvx = part ? -5 : 8, mvy = part ? 3 : -16;
        // Macroblock (1, 1) starts at chroma row 8 and at chroma column 8, which is 16 samples
        // into the interleaved row.
        const pixel *base = f[part]->plane[1] + 8 * st + 16;
        for (int r = 0; r < 4; r++)
            for (int i = 0; i < 8; i++) {
                // Partition 1 starts at luma row 8 and therefore at chroma row 4.
                int y = 4 * part + r;
                // The reference holds U and V interleaved, but the prediction is written to two
                // separate blocks, so the two planes are compared one by one.
                EXPECT_EQ(mb->p_rec[1][y * R + i], chroma_at(base, st, 0, i, y, mvx, mvy)) << part << " " << r;
                EXPECT_EQ(mb->p_rec[2][y * R + i], chroma_at(base, st, 1, i, y, mvx, mvy)) << part << " " << r;
            }
    }
}

// The four quadrants cover both lists, list 0 alone, list 1 alone, and both lists with unlike
// references. Vectors differ by quadrant and by list, so a mixed-up list or quadrant shows as
// wrong samples.
TEST(MbMc, BiPredictionAndListChoice)
{
    MbSetup s;
    s.slice_type = ZARN_SLICE_TYPE_B;
    s.refs[0] = 2;
    s.refs[1] = 2;
    MbContext c(s);
    zarn_encoder *h = c.h;
    std::mt19937 rng(3);
    random_planes(c, rng);
    c.frame_and_slice_setup();
    zarn_mb_load_neighbours(h, 1, 1);
    zarn_mb_context *mb = &h->mb;
    wide_limits(h);
    mb->i_partition = ZARN_PART_MB_8x8;
    /* Block 0 both lists, 1 list 0 only, 2 list 1 only, 3 both with other refs. */
    struct Blk {
        int r0, r1;
    } blk[4] = {{0, 0}, {1, -1}, {-1, 1}, {1, 0}};
    for (int k = 0; k < 4; k++) {
        int x = 2 * (k & 1), y = 2 * (k >> 1);
        // Quadrant k moves k samples right and 1 up in list 0, and k samples left and 2 down in
        // list 1. These are the offsets used again for the expected samples.
        set_rect(h, 0, x, y, 2, 2, blk[k].r0, blk[k].r0 >= 0 ? 4 * k : 0, -4);
        set_rect(h, 1, x, y, 2, 2, blk[k].r1, blk[k].r1 >= 0 ? -4 * k : 0, 8);
    }
    zarn_mb_predict_inter(h);
    for (int k = 0; k < 4; k++) {
        int x = 8 * (k & 1), y = 8 * (k >> 1);
        for (int r = 0; r < 8; r++)
            for (int i = 0; i < 8; i++) {
                // Samples cannot be negative, so -1 can stand for a list that does not take part.
                int a = blk[k].r0 >= 0 ? luma_at(h->ref_list[0][blk[k].r0], 1, 1, x + i + k, y + r - 1) : -1;
                int b = blk[k].r1 >= 0 ? luma_at(h->ref_list[1][blk[k].r1], 1, 1, x + i - k, y + r + 2) : -1;
                // The weight is looked up only when both lists take part, so a reference of -1 is
                // never used as an index.
                int want = a < 0 ? b : b < 0 ? a : average(a, b, mb->implicit_weight[blk[k].r0][blk[k].r1]);
                ASSERT_EQ(mb->p_rec[0][(y + r) * R + x + i], want) << "block " << k;
            }
    }
    /* POC 4 and 10 around POC 8: unequal weights. */
    EXPECT_NE(mb->implicit_weight[1][0], 32);

    /* The 8x8 entry predicts one quadrant alone. */
    memset(mb->rec_block, 0, sizeof(mb->rec_block));
    zarn_mb_predict_inter_8x8(h, 2);
    // The block was cleared just before, so a zero here shows that quadrant 0 was not predicted
    // again.
    EXPECT_EQ(mb->p_rec[0][0], 0);
    // Quadrant 2 uses list 1 with reference 1 and moves 2 left and 2 down, so its first sample (0,
    // 8) comes from (-2, 10).
    EXPECT_EQ(mb->p_rec[0][8 * R], luma_at(h->ref_list[1][1], 1, 1, -2, 10));
}

// Flat references of 200 and 10 make position and interpolation irrelevant. What remains under
// test is which list gets the weight and how large a block is written in each chroma format.
TEST(MbMc, ImplicitWeightSplit)
{
    /* Weight w goes to the list-0 block and 64 - w to the list-1 block. */
    for (int cf : {ZARN_CHROMA_420, ZARN_CHROMA_422, ZARN_CHROMA_444}) {
        if (!ZARN_CHROMA_ALL && cf != ZARN_CHROMA_420)
            continue;
        MbSetup s;
        s.slice_type = ZARN_SLICE_TYPE_B;
        s.chroma_format = cf;
        MbContext c(s);
        zarn_encoder *h = c.h;
        c.frame_and_slice_setup();
        for (auto &p : c.refs[0][0]->planes)
            std::fill(p.begin(), p.end(), (pixel)200);
        for (auto &p : c.refs[1][0]->planes)
            std::fill(p.begin(), p.end(), (pixel)10);
        zarn_mb_load_neighbours(h, 1, 1);
        zarn_mb_context *mb = &h->mb;
        wide_limits(h);
        mb->i_partition = ZARN_PART_MB_16x16;
        set_rect(h, 0, 0, 0, 4, 4, 0, 0, 0);
        set_rect(h, 1, 0, 0, 4, 4, 0, 0, 0);
        // Chroma is 8x8 for 4:2:0, 8x16 for 4:2:2 and 16x16 for 4:4:4.
        int cw = cf == ZARN_CHROMA_444 ? 16 : 8, chh = cf == ZARN_CHROMA_420 ? 8 : 16;
        for (int w : {32, 16, 48}) {
            // Written straight into the table instead of arranging POC distances, so one context
            // can try several weights.
            mb->implicit_weight_table[0][0][0][0] = (int8_t)w;
            // Clears the previous round, so that samples outside the block must read 0 and a block
            // that is not written cannot pass on old values.
            memset(mb->rec_block, 0, sizeof(mb->rec_block));
            zarn_mb_predict_inter(h);
            // The weights 32, 16 and 48 give 105, 58 and 153. Swapped lists would exchange the
            // last two, so the unequal weights are the ones that prove the split.
            int want = w == 32 ? 105 : (200 * w + 10 * (64 - w) + 32) >> 6;
            for (int p = 0; p < 3; p++) {
                int pw = p ? cw : 16, ph = p ? chh : 16;
                /* The whole block is predicted, nothing beside it. */
                for (int r = 0; r < ph + 1; r++)
                    for (int i = 0; i < pw + 1; i++) {
                        // The loops run one row and one column past the block; those extra samples
                        // must still be 0.
                        int inside = r < ph && i < pw;
                        if (p == 1 && cf != ZARN_CHROMA_444 && i == pw)
                            continue;
                        ASSERT_EQ(mb->p_rec[p][r * R + i], inside ? want : 0)
                            << cf << " w " << w << " plane " << p << " " << r << "," << i;
                    }
            }
        }
    }
}

TEST(MbMc, ExplicitWeightsOfListZero)
{
    MbSetup s;
    MbContext c(s);
    zarn_encoder *h = c.h;
    std::mt19937 rng(4);
    random_planes(c, rng);
    c.frame_and_slice_setup();
    // One record per plane for reference 0. They are filled in after the slice setup, so the
    // prediction reads these values.
    zarn_weight *w = h->sh.weight[0];
    // Scales by 40 / 32 = 1.25 and subtracts 3. At 8 bits a sample of 100 becomes ((4000 + 16) >>
    // 5) - 3 = 122.
    w[0].i_denom = 5;
    w[0].i_scale = 40;
    w[0].i_offset = -3;
    // Scale 1 with denominator exponent 0 leaves the sample alone, so the first chroma plane tests
    // a pure offset.
    w[1].i_denom = 0;
    w[1].i_scale = 1;
    w[1].i_offset = 7;
    // Preparation picks the weighting function from the record's values, so it has to come after
    // they are set and before predicting.
    for (int p = 0; p < 2; p++)
        h->mc_kernels.weight_prepare(h, &w[p]);
    zarn_mb_load_neighbours(h, 1, 1);
    zarn_mb_context *mb = &h->mb;
    wide_limits(h);
    mb->i_partition = ZARN_PART_MB_16x16;
    // One sample right and 2 down in luma; in chroma it is half a sample right and 1 down, so the
    // offset is also tested on interpolated samples.
    set_rect(h, 0, 0, 0, 4, 4, 0, 4, 8);
    zarn_mb_predict_inter(h);
    const zarn_frame *f = h->ref_list[0][0];
    // Offsets are given in 8-bit units and grow with the bit depth: at 10 bits -3 becomes -12 and
    // 7 becomes 28.
    int o0 = -3 * (1 << (ZARN_BIT_DEPTH - 8)), o1 = 7 * (1 << (ZARN_BIT_DEPTH - 8));
    for (int r = 0; r < 16; r++)
        for (int i = 0; i < 16; i++) {
            int v = luma_at(f, 1, 1, i + 1, r + 2);
            ASSERT_EQ(mb->p_rec[0][r * R + i], std::clamp(((v * 40 + 16) >> 5) + o0, 0, ZARN_PIXEL_MAX));
        }
    if (h->sps->i_chroma_format_idc != ZARN_CHROMA_420)
        return;
    intptr_t st = f->i_stride[1];
    const pixel *base = f->plane[1] + 8 * st + 16;
    for (int r = 0; r < 8; r++)
        for (int i = 0; i < 8; i++) {
            EXPECT_EQ(mb->p_rec[1][r * R + i], std::clamp(chroma_at(base, st, 0, i, r, 4, 8) + o1, 0, ZARN_PIXEL_MAX));
            /* Cr has no weights. */
            EXPECT_EQ(mb->p_rec[2][r * R + i], chroma_at(base, st, 1, i, r, 4, 8));
        }
}

// Predicts both field macroblocks of a pair from both parities of one reference frame. Only chroma
// is compared, since its vector is the one adjusted when the parities differ.
TEST(MbMc, FieldChromaOfTheOtherParity)
{
    MbSetup s;
    s.interlaced = 1;
    // Four rows make two macroblock pairs; the test uses rows 2 and 3, the second pair.
    s.height = 4;
    s.refs[0] = 1;
    MbContext c(s);
    zarn_encoder *h = c.h;
    std::mt19937 rng(5);
    random_planes(c, rng);
    zarn_frame *f = h->ref_list[0][0];
    for (int p = 0; p < 3; p++) {
        // Both the field planes and their half-sample planes are pointed at the frame's own
        // samples, which gives luma prediction something valid to read.
        f->field_plane[p] = f->plane[p];
        for (int k = 0; k < 4; k++)
            f->field_hpel_planes[p][k] = f->plane[p];
    }
    h->sh.b_mbaff = 1;
    c.frame_and_slice_setup();
    zarn_mb_context *mb = &h->mb;
    intptr_t st = f->i_stride[1];
    for (int bottom = 0; bottom < 2; bottom++)
        for (int ref = 0; ref < 2; ref++) {
            mb->b_field_mb = 1;
            // Marks the current macroblock as field coded before its neighbours are loaded. The
            // index assumes three macroblocks per row.
            mb->field[1 + (2 + bottom) * 3] = 1;
            zarn_mb_load_neighbours_mbaff(h, 1, 2 + bottom);
            wide_limits(h);
            mb->i_partition = ZARN_PART_MB_16x16;
            set_rect(h, 0, 0, 0, 4, 4, ref, 0, 8);
            zarn_mb_predict_inter(h);
            /* This field's chroma rows start at line bottom of the pair, the other
             * field's one line away; the vector moves a quarter line toward it. */
            int parity = bottom ^ ref;
            // Row 16 is the pair's first chroma line, parity chooses the line of the referenced
            // field, and the last 16 skips 8 interleaved chroma columns.
            const pixel *base = f->plane[1] + 16 * st + parity * st + 16;
            // A reference of the same parity keeps 8. The top field reading the bottom field uses
            // 6, and the bottom field reading the top field uses 10.
            int mvy = 8 + (ref ? (bottom ? 2 : -2) : 0);
            if (h->sps->i_chroma_format_idc != ZARN_CHROMA_420)
                continue;
            // Doubling the stride steps over the lines of the other field.
            for (int r = 0; r < 8; r++)
                for (int i = 0; i < 8; i++)
                    ASSERT_EQ(mb->p_rec[1][r * R + i], chroma_at(base, 2 * st, 0, i, r, 0, mvy))
                        << "bottom " << bottom << " ref " << ref << " row " << r;
        }
}
