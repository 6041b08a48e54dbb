/*
 * MBAFF neighbour rules: the neighbouring locations of H.264 6.4.12.2
 * (Table 6-4) written out as a table, against what the MBAFF cache load
 * fetches; field addressing of pixels, intra-border rows, the inferred field
 * flag and the skip restriction.
 */
#include "tests/common/test_mb_fixture.h"

#include <algorithm>

namespace {

/* World: 3 columns, 2 pair rows. The current pair is at column 1 of pair row
 * 1; its left, above, above-left and above-right pairs have their own flags. */
const int W = 3, H = 4;

struct Flags {
    int cur, left, above, above_left, above_right;
    int pair_flag(int x, int pair_row) const
    {
        if (pair_row == 1)
            return x == 0 ? left : cur;
        return x == 0 ? above_left : x == 1 ? above : above_right;
    }
};

struct Location {
    bool available = false;
    int xy = -1; /* macroblock */
    int xm = 0, ym = 0;
};

/* Table 6-4 for luma (maxW = maxH = 16), or for 4:2:0 chroma (maxH = 8). */
Location table_6_4(const Flags &fl, int bottom, int xn, int yn, int max_h)
{
    Location loc;
    int cur_frame = !fl.cur;
    int x = 1, pr = 1;
    /* Pair addresses: (column, pair row); N is its top (0) or bottom (1). */
    int px = -100, ppr = -100, n_bottom = 0, ym = 0;
    auto pair = [&](int cx, int cpr) {
        px = cx;
        ppr = cpr;
    };
    auto frame_of = [&](int cx, int cpr) { return !fl.pair_flag(cx, cpr); };
    bool left = xn < 0, above = yn < 0, inside_x = xn >= 0 && xn < 16, right = xn > 15;
    if (yn > max_h - 1 || (right && !above))
        return loc;
    if (cur_frame && !bottom) {
        if (left && above) { pair(x - 1, pr - 1); n_bottom = 1; ym = yn; }
        else if (left) {
            pair(x - 1, pr);
            if (frame_of(x - 1, pr)) { n_bottom = 0; ym = yn; }
            else { n_bottom = yn % 2 != 0; ym = yn >> 1; }
        }
        else if (inside_x) { pair(x, pr - 1); n_bottom = 1; ym = yn; }
        else { pair(x + 1, pr - 1); n_bottom = 1; ym = yn; }
    } else if (cur_frame && bottom) {
        if (left && above) {
            pair(x - 1, pr);
            if (frame_of(x - 1, pr)) { n_bottom = 0; ym = yn; }
            else { n_bottom = 1; ym = (yn + max_h) >> 1; }
        } else if (left) {
            pair(x - 1, pr);
            if (frame_of(x - 1, pr)) { n_bottom = 1; ym = yn; }
            else { n_bottom = yn % 2 != 0; ym = (yn + max_h) >> 1; }
        } else if (inside_x) { pair(x, pr); n_bottom = 0; ym = yn; }
        else return loc;
    } else if (!bottom) {
        int cx = left ? x - 1 : inside_x ? x : x + 1;
        if (above) {
            pair(cx, pr - 1);
            if (frame_of(cx, pr - 1)) { n_bottom = 1; ym = 2 * yn; }
            else { n_bottom = 0; ym = yn; }
        } else {
            pair(x - 1, pr);
            if (frame_of(x - 1, pr)) {
                n_bottom = yn >= max_h / 2;
                ym = n_bottom ? (yn << 1) - max_h : yn << 1;
            } else { n_bottom = 0; ym = yn; }
        }
    } else {
        int cx = left ? x - 1 : inside_x ? x : x + 1;
        if (above) { pair(cx, pr - 1); n_bottom = 1; ym = yn; }
        else {
            pair(x - 1, pr);
            if (frame_of(x - 1, pr)) {
                n_bottom = yn >= max_h / 2;
                ym = n_bottom ? (yn << 1) + 1 - max_h : (yn << 1) + 1;
            } else { n_bottom = 1; ym = yn; }
        }
    }
    if (px < 0 || px >= W || ppr < 0)
        return loc;
    loc.available = true;
    loc.xy = px + (2 * ppr + n_bottom) * W;
    loc.xm = (xn + 16) % 16;
    loc.ym = (ym + max_h) % max_h;
    return loc;
}

int world_ref(int l, int xy, int k)
{
    return (xy * 3 + k + l) % 7 + 1;
}

int16_t world_mv(int l, int xy, int b, int comp)
{
    return comp == 0 ? (int16_t)(1000 * l + 100 * xy + b) : (int16_t)((xy * 7 + b * 5 + l) % 23 - 11);
}

struct Expected {
    int ref;
    int mv[2];
};

/* The neighbour's reference and vector in the units of the current macroblock. */
Expected expected_inter(const Flags &fl, int l, const Location &loc)
{
    int b = loc.xm / 4 + 4 * (loc.ym / 4);
    int k = loc.xm / 8 + 2 * (loc.ym / 8);
    Expected e;
    e.ref = world_ref(l, loc.xy, k);
    e.mv[0] = world_mv(l, loc.xy, b, 0);
    e.mv[1] = world_mv(l, loc.xy, b, 1);
    int nfield = fl.pair_flag(loc.xy % W, loc.xy / W / 2);
    if (fl.cur && !nfield) {
        e.mv[1] /= 2;
        e.ref *= 2;
    } else if (!fl.cur && nfield) {
        e.mv[1] *= 2;
        e.ref /= 2;
    }
    return e;
}

void build_world(MbContext &c, const Flags &fl)
{
    zarn_encoder *h = c.h;
    zarn_mb_context *mb = &h->mb;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            int xy = x + y * W;
            mb->field[xy] = (uint8_t)fl.pair_flag(x, y / 2);
            mb->type[xy] = ZARN_MB_P_8x8;
            mb->slice_of_mb[xy] = 0;
            for (int i = 0; i < 48; i++)
                mb->nnz[xy][i] = (uint8_t)(10 * xy + i);
            for (int i = 0; i < 8; i++)
                mb->intra_modes[xy][i] = (int8_t)(xy * 8 + i);
            mb->cbp[xy] = (int16_t)(xy << 4 | 0xf);
            for (int l = 0; l < 2; l++)
                for (int b = 0; b < 16; b++) {
                    int bx = b % 4, by = b / 4;
                    int i4 = 4 * x + bx + (4 * y + by) * mb->i_4x4_array_stride;
                    int i8 = 2 * x + bx / 2 + (2 * y + by / 2) * mb->i_8x8_array_stride;
                    mb->mv[l][i4][0] = world_mv(l, xy, b, 0);
                    mb->mv[l][i4][1] = world_mv(l, xy, b, 1);
                    mb->ref[l][i8] = (int8_t)world_ref(l, xy, bx / 2 + 2 * (by / 2));
                }
        }
}

MbSetup mbaff_setup()
{
    MbSetup s;
    s.width = W;
    s.height = H;
    s.interlaced = 1;
    s.slice_type = ZARN_SLICE_TYPE_B;
    s.refs[0] = 4;
    s.refs[1] = 2;
    s.frameref = 4;
    return s;
}

const int kIntraEntry[4] = {4, 5, 6, 3}; /* right column rows 0..3 */

}  // namespace

TEST(MbMbaff, NeighboursFollowTable64)
{
    MbSetup s = mbaff_setup();
    MbContext c(s);
    zarn_encoder *h = c.h;
    zarn_mb_context *mb = &h->mb;
    h->sh.b_mbaff = 1;
    c.frame_and_slice_setup();
    int cases = 0;
    for (int bits = 0; bits < 32; bits++)
        for (int bottom = 0; bottom < 2; bottom++) {
            Flags fl = {bits & 1, (bits >> 1) & 1, (bits >> 2) & 1, (bits >> 3) & 1, (bits >> 4) & 1};
            build_world(c, fl);
            mb->b_field_mb = fl.cur;
            zarn_mb_load_neighbours_mbaff(h, 1, 2 + bottom);
            const zarn_mb_cache &k = mb->cache;
            std::string where = "flags " + std::to_string(bits) + (bottom ? " bottom" : " top");
            EXPECT_EQ(mb->i_ref_count[0], 4 << fl.cur) << where;

            /* Left column: one location per 4x4 row. */
            for (int r = 0; r < 4; r++) {
                Location a = table_6_4(fl, bottom, -1, 4 * r, 16);
                ASSERT_TRUE(a.available);
                EXPECT_EQ(k.nnz[11 + 8 * r], mb->nnz[a.xy][4 * (a.ym / 4) + 3]) << where << " row " << r;
                EXPECT_EQ(k.intra_modes[11 + 8 * r], mb->intra_modes[a.xy][kIntraEntry[a.ym / 4]]) << where;
                for (int l = 0; l < 2; l++) {
                    Expected e = expected_inter(fl, l, a);
                    EXPECT_EQ(k.ref[l][11 + 8 * r], e.ref) << where << " row " << r;
                    EXPECT_EQ(k.mv[l][11 + 8 * r][0], e.mv[0]) << where << " row " << r;
                    EXPECT_EQ(k.mv[l][11 + 8 * r][1], e.mv[1]) << where << " row " << r;
                }
            }
            /* 4:2:0 chroma rows of the left column. */
            for (int r = 0; r < 2; r++) {
                Location a = table_6_4(fl, bottom, -1, 4 * r, 8);
                EXPECT_EQ(k.nnz[51 + 8 * r], mb->nnz[a.xy][16 + 4 * (a.ym / 4) + 1]) << where << " chroma " << r;
                EXPECT_EQ(k.nnz[91 + 8 * r], mb->nnz[a.xy][32 + 4 * (a.ym / 4) + 1]) << where;
            }
            /* Top row. */
            for (int col = 0; col < 4; col++) {
                Location b = table_6_4(fl, bottom, 4 * col, -1, 16);
                ASSERT_TRUE(b.available);
                EXPECT_EQ(k.nnz[4 + col], mb->nnz[b.xy][4 * (b.ym / 4) + col]) << where;
                for (int l = 0; l < 2; l++) {
                    Expected e = expected_inter(fl, l, b);
                    EXPECT_EQ(k.ref[l][4 + col], e.ref) << where << " col " << col;
                    EXPECT_EQ(k.mv[l][4 + col][0], e.mv[0]) << where;
                    EXPECT_EQ(k.mv[l][4 + col][1], e.mv[1]) << where;
                }
            }
            EXPECT_EQ(mb->i_top_xy, table_6_4(fl, bottom, 0, -1, 16).xy) << where;
            EXPECT_EQ(mb->i_left_xy[0], table_6_4(fl, bottom, -1, 0, 16).xy) << where;
            EXPECT_EQ(mb->i_left_xy[1], table_6_4(fl, bottom, -1, 12, 16).xy) << where;

            /* Above right and above left. */
            Location cl = table_6_4(fl, bottom, 16, -1, 16);
            EXPECT_EQ(!!(mb->i_avail & ZARN_AVAIL_TOPRIGHT), cl.available) << where;
            Location dl = table_6_4(fl, bottom, -1, -1, 16);
            ASSERT_TRUE(dl.available);
            EXPECT_EQ(mb->i_topleft_xy, dl.xy) << where;
            for (int l = 0; l < 2; l++) {
                if (cl.available) {
                    Expected e = expected_inter(fl, l, cl);
                    EXPECT_EQ(k.ref[l][8], e.ref) << where;
                    EXPECT_EQ(k.mv[l][8][0], e.mv[0]) << where;
                    EXPECT_EQ(k.mv[l][8][1], e.mv[1]) << where;
                } else {
                    EXPECT_EQ(k.ref[l][8], -2) << where;
                }
                Expected e = expected_inter(fl, l, dl);
                EXPECT_EQ(k.ref[l][3], e.ref) << where;
                EXPECT_EQ(k.mv[l][3][0], e.mv[0]) << where;
                EXPECT_EQ(k.mv[l][3][1], e.mv[1]) << where;
                /* The above-left samples of the left-column blocks 2, 8 and 10
                 * when the left pair is of the other kind. */
                if (fl.left != fl.cur)
                    for (int j = 0; j < 3; j++) {
                        Location t = table_6_4(fl, bottom, -1, 4 * (j + 1) - 1, 16);
                        Expected et = expected_inter(fl, l, t);
                        EXPECT_EQ(k.topright_ref[l][j], et.ref) << where << " replacement " << j;
                        EXPECT_EQ(k.topright_mv[l][j][0], et.mv[0]) << where << " replacement " << j;
                        EXPECT_EQ(k.topright_mv[l][j][1], et.mv[1]) << where << " replacement " << j;
                    }
            }
            /* The lower 16x8 partition's third candidate is that replacement. */
            if (fl.left != fl.cur && k.ref[0][27] != k.topright_ref[0][1]) {
                zarn_mb_cache *w = &mb->cache;
                h->mb.i_partition = ZARN_PART_MB_16x8;
                for (int i = 12; i < 40; i++)
                    if (i % 8 >= 4)
                        w->ref[0][i] = (int8_t)(i < 28 ? -1 : w->topright_ref[0][1]);
                int16_t mvp[2];
                zarn_mb_mvpred_partition(h, 0, 8, 4, mvp);
                EXPECT_EQ(mvp[0], w->topright_mv[0][1][0]) << where;
                EXPECT_EQ(mvp[1], w->topright_mv[0][1][1]) << where;
            }
            cases++;
        }
    EXPECT_EQ(cases, 64);
}

TEST(MbMbaff, VectorConversionRounding)
{
    MbSetup s = mbaff_setup();
    MbContext c(s);
    zarn_encoder *h = c.h;
    zarn_mb_context *mb = &h->mb;
    h->sh.b_mbaff = 1;
    c.frame_and_slice_setup();
    Flags fl = {1, 0, 0, 0, 0};
    build_world(c, fl);
    /* A frame neighbour above with reference 1 and vector y -3. */
    int top = 1 + 1 * W; /* bottom macroblock of the frame pair above */
    for (int b = 12; b < 16; b++) {
        int i4 = 4 + b % 4 + (4 + b / 4) * mb->i_4x4_array_stride;
        mb->mv[0][i4][1] = -3;
    }
    mb->ref[0][2 + 3 * mb->i_8x8_array_stride] = 1;
    mb->b_field_mb = 1;
    zarn_mb_load_neighbours_mbaff(h, 1, 2);
    EXPECT_EQ(mb->i_top_xy, top);
    EXPECT_EQ(mb->cache.ref[0][4], 2);
    EXPECT_EQ(mb->cache.mv[0][4][1], -1);
    /* The search candidates shift instead: -3 becomes -2. */
    for (int i = 0; i < mb->i_size_in_mbs; i++)
        mb->mv_by_ref[0][0][i][1] = -3;
    int16_t mvc[16][2];
    int n;
    h->sh.i_type = ZARN_SLICE_TYPE_P;
    zarn_mb_mvpred_candidates(h, 0, 0, mvc, &n);
    ASSERT_GE(n, 2);
    EXPECT_EQ(mvc[1][1], -2);
}

TEST(MbMbaff, SkipRestrictionAndInferredFlag)
{
    MbSetup s = mbaff_setup();
    s.slice_type = ZARN_SLICE_TYPE_P;
    MbContext c(s);
    zarn_encoder *h = c.h;
    zarn_mb_context *mb = &h->mb;
    h->sh.b_mbaff = 1;
    c.frame_and_slice_setup();
    build_world(c, Flags{0, 0, 1, 1, 1});

    /* The first pair of a row takes the flag of the pair above. */
    mb->b_inferred_field = 0;
    mb->b_field_mb = 0;
    zarn_mb_load_neighbours_mbaff(h, 0, 2);
    EXPECT_EQ(mb->b_inferred_field, 1);
    /* ... unless that pair lies before the slice. */
    h->sh.i_first_mb = 2 * W;
    for (int i = 2 * W; i < 4 * W; i++)
        mb->slice_of_mb[i] = (uint16_t)h->sh.i_first_mb;
    zarn_mb_load_neighbours_mbaff(h, 0, 2);
    EXPECT_EQ(mb->b_inferred_field, 0);
    EXPECT_EQ(mb->b_skip_allowed, 1);

    /* A bottom macroblock under a skipped top one must not be skipped when its
     * pair's flag is not the inferred one. */
    mb->type[1 + 2 * W] = ZARN_MB_P_SKIP;
    mb->b_field_mb = 1;
    zarn_mb_load_neighbours_mbaff(h, 1, 3);
    EXPECT_EQ(mb->b_skip_allowed, 0);
    mb->b_inferred_field = 1;
    zarn_mb_load_neighbours_mbaff(h, 1, 3);
    EXPECT_EQ(mb->b_skip_allowed, 1);
    mb->type[1 + 2 * W] = ZARN_MB_P_L0;
    mb->b_inferred_field = 0;
    zarn_mb_load_neighbours_mbaff(h, 1, 3);
    EXPECT_EQ(mb->b_skip_allowed, 1);
}

TEST(MbMbaff, SkipContextFollowsTheInferredFlag)
{
    MbSetup s = mbaff_setup();
    s.slice_type = ZARN_SLICE_TYPE_P;
    MbContext c(s);
    zarn_encoder *h = c.h;
    zarn_mb_context *mb = &h->mb;
    h->sh.b_mbaff = 1;
    c.frame_and_slice_setup();
    build_world(c, Flags{1, 1, 1, 0, 0});
    /* Skipped: the above pair's top and the left pair's bottom. */
    mb->type[1] = ZARN_MB_P_SKIP;
    mb->type[0 + 3 * W] = ZARN_MB_P_SKIP;
    mb->b_field_mb = 1;
    /* Inferred field: the bottom macroblock sees the left pair's bottom
     * (skipped) and the above pair's bottom (coded). */
    mb->b_inferred_field = 1;
    zarn_mb_load_neighbours_mbaff(h, 1, 3);
    EXPECT_EQ(mb->cache.i_skip_neighbours, 1);
    /* Top macroblock, inferred field, above pair field: the above pair's top. */
    zarn_mb_load_neighbours_mbaff(h, 1, 2);
    EXPECT_EQ(mb->cache.i_skip_neighbours, 1);
    /* Inferred frame: row y - 1 above and the left pair's top. */
    mb->b_inferred_field = 0;
    zarn_mb_load_neighbours_mbaff(h, 1, 2);
    EXPECT_EQ(mb->cache.i_skip_neighbours, 2);
    zarn_mb_load_neighbours_mbaff(h, 1, 3);
    EXPECT_EQ(mb->cache.i_skip_neighbours, 2);
}

/* Pixels of field and frame pairs: the store writes the lines of the pair,
 * the border sets keep lines 15, 30 and 31, and the next pair row's
 * macroblocks find their top edges in them after the exchange. */
TEST(MbMbaff, PixelsAndBorderRows)
{
    for (int field = 0; field < 2; field++) {
        MbSetup s = mbaff_setup();
        s.slice_type = ZARN_SLICE_TYPE_I;
        MbContext c(s);
        zarn_encoder *h = c.h;
        zarn_mb_context *mb = &h->mb;
        h->sh.b_mbaff = 1;
        c.frame_and_slice_setup();
        zarn_frame *rec = c.recon->f;
        intptr_t st = rec->i_stride[0];
        const int R = ZARN_RECON_STRIDE;
        /* Sample of pair line n, column i: a value that names them. */
        auto value = [](int line, int col) { return (pixel)((line * 7 + col) & 255); };
        auto code_pair = [&](int x, int pair_row) {
            for (int b = 0; b < 2; b++) {
                int y = 2 * pair_row + b;
                mb->b_field_mb = field;
                mb->field[x + y * W] = (uint8_t)field;
                zarn_mb_load_neighbours_mbaff(h, x, y);
                for (int r = 0; r < 16; r++) {
                    int line = field ? 2 * r + b : 16 * b + r;
                    for (int i = 0; i < 16; i++)
                        mb->p_rec[0][r * R + i] = value(line, 16 * x + i);
                }
                for (int r = 0; r < 8; r++) {
                    int line = field ? 2 * r + b : 8 * b + r;
                    for (int i = 0; i < 8; i++) {
                        mb->p_rec[1][r * R + i] = value(100 + line, i);
                        mb->p_rec[2][r * R + i] = value(200 + line, i);
                    }
                }
                mb->i_type = ZARN_MB_I16x16;
                zarn_mb_store_results(h);
            }
        };
        for (int x = 0; x < W; x++)
            code_pair(x, 0);
        /* The frame holds the pair in picture order. */
        for (int line = 0; line < 32; line++)
            for (int i = 0; i < 16; i++)
                ASSERT_EQ(rec->plane[0][line * st + 16 + i], value(line, 16 + i)) << field << " line " << line;
        for (int line = 0; line < 16; line++)
            ASSERT_EQ(rec->plane[1][line * st + 16 + 2 * 3], value(100 + line, 3)) << field << " line " << line;
        for (int i = 0; i < 16; i++) {
            EXPECT_EQ(mb->intra_border[2][0][16 + i], value(15, 16 + i));
            EXPECT_EQ(mb->intra_border[0][0][16 + i], value(30, 16 + i));
            EXPECT_EQ(mb->intra_border[1][0][16 + i], value(31, 16 + i));
        }
        EXPECT_EQ(mb->intra_border[2][1][16 + 2], value(107, 2));
        EXPECT_EQ(mb->intra_border[0][1][16 + 8 + 2], value(214, 2));
        EXPECT_EQ(mb->intra_border[1][1][16 + 2], value(115, 2));

        /* The pipeline exchanges sets 0 and 3, 1 and 4 after the pair row. */
        for (int p = 0; p < 2; p++) {
            std::swap(mb->intra_border[0][p], mb->intra_border[3][p]);
            std::swap(mb->intra_border[1][p], mb->intra_border[4][p]);
        }
        for (int next = 0; next < 2; next++) {
            mb->b_field_mb = next;
            mb->field[1 + 2 * W] = mb->field[1 + 3 * W] = (uint8_t)next;
            for (int b = 0; b < 2; b++) {
                zarn_mb_load_neighbours_mbaff(h, 1, 2 + b);
                /* The line above: 31 for a frame top macroblock, 30/31 for the
                 * two fields, none from the pair above for a frame bottom one. */
                int line = next ? 30 + b : b ? -1 : 31;
                if (line >= 0) {
                    for (int i = -1; i < 24; i++)
                        EXPECT_EQ(mb->p_rec[0][-R + i], value(line, 16 + i)) << field << next << b << " " << i;
                }
                /* The left column comes from the frame at the field or frame lines. */
                rec->plane[0][(32 + (next ? 2 * 5 + b : 16 * b + 5)) * st + 15] = 77;
                zarn_mb_load_neighbours_mbaff(h, 1, 2 + b);
                EXPECT_EQ(mb->p_rec[0][5 * R - 1], 77);
                rec->plane[0][(32 + (next ? 2 * 5 + b : 16 * b + 5)) * st + 15] = 0;
                /* The source is addressed the same way. */
                EXPECT_EQ(mb->i_stride[0], (int)st << next);
                EXPECT_EQ(mb->p_src_plane[0] - c.fenc->f->plane[0],
                          next ? 32 * st + b * st + 16 : (32 + 16 * b) * st + 16);
            }
        }
    }
}

TEST(MbMbaff, FieldReferencePointers)
{
    MbSetup s = mbaff_setup();
    s.refs[0] = 2;
    MbContext c(s);
    zarn_encoder *h = c.h;
    zarn_mb_context *mb = &h->mb;
    h->sh.b_mbaff = 1;
    std::vector<pixel> field_planes(c.refs[0][1]->planes[0].size());
    zarn_frame *r1 = h->ref_list[0][1];
    pixel *fp = field_planes.data() + (r1->plane[0] - c.refs[0][1]->planes[0].data());
    for (int k = 0; k < 4; k++)
        r1->field_hpel_planes[0][k] = fp;
    c.frame_and_slice_setup();
    build_world(c, Flags{1, 1, 1, 1, 1});
    mb->b_field_mb = 1;
    zarn_mb_load_neighbours_mbaff(h, 1, 3);
    intptr_t st = r1->i_stride[0];
    intptr_t own = 32 * st + st + 16;
    EXPECT_EQ(mb->i_ref_count[0], 4);
    /* Reference 2 is the same-parity field of frame 1, reference 3 the other one. */
    EXPECT_EQ(mb->p_ref[0][2][0], fp + own);
    EXPECT_EQ(mb->p_ref[0][3][0], fp + own - st);
}

namespace {

int dist_scale(int cur, int poc0, int poc1)
{
    int tb = std::clamp(cur - poc0, -128, 127), td = std::clamp(poc1 - poc0, -128, 127);
    int tx = (16384 + std::abs(td / 2)) / td;
    return std::clamp((tb * tx + 32) >> 6, -1024, 1023);
}

struct ColMb {
    int type, partition;
    int ref[4];
    int mv[16][2];
};

void write_col(zarn_frame *col, zarn_mb_context *mb, int x, int y, const ColMb &m)
{
    int xy = x + y * W;
    col->mb_type[xy] = (int8_t)m.type;
    col->mb_partition[xy] = (uint8_t)m.partition;
    for (int b = 0; b < 16; b++) {
        int bx = b % 4, by = b / 4;
        int i4 = 4 * x + bx + (4 * y + by) * mb->i_4x4_array_stride;
        int i8 = 2 * x + bx / 2 + (2 * y + by / 2) * mb->i_8x8_array_stride;
        col->mv[0][i4][0] = (int16_t)m.mv[b][0];
        col->mv[0][i4][1] = (int16_t)m.mv[b][1];
        col->ref[0][i8] = (int8_t)m.ref[bx / 2 + 2 * (by / 2)];
    }
}

}  // namespace

/* Temporal direct where the macroblock and its co-located pair differ in kind
 * (H.264 8.4.1.2.1 and 8.4.1.2.3 with 8x8 inference): a field macroblock over a
 * frame pair reads row 0 of the top and row 8 of the bottom macroblock and
 * halves the vertical vector; a frame macroblock over a field pair reads the
 * field nearer in time at rows 8 (y % 2) + 4 (yCol / 8) and doubles it. */
TEST(MbMbaff, TemporalDirectAcrossFieldAndFrame)
{
    MbSetup s = mbaff_setup();
    s.refs[0] = 2;
    s.refs[1] = 1;
    MbContext c(s);
    zarn_encoder *h = c.h;
    zarn_mb_context *mb = &h->mb;
    h->sh.b_mbaff = 1;
    h->sh.b_direct_spatial_mv_pred = 0;
    zarn_frame *all[] = {c.recon->f, c.fenc->f, h->ref_list[0][0], h->ref_list[0][1], h->ref_list[1][0]};
    for (zarn_frame *f : all) {
        f->i_delta_poc[0] = 0;
        f->i_delta_poc[1] = 1;
    }
    zarn_frame *col = h->ref_list[1][0];
    col->i_ref[0] = 2;
    col->ref_poc_list[0][0] = 6;
    col->ref_poc_list[0][1] = 4;
    c.frame_and_slice_setup();
    build_world(c, Flags{0, 0, 0, 0, 0});
    const int l0_poc[2] = {6, 4}, l1_poc = 10;

    /* Field macroblock over a frame pair. */
    ColMb top = {ZARN_MB_P_L0, ZARN_PART_MB_16x16, {0, 0, 0, 0}, {}};
    ColMb bottom = {ZARN_MB_P_L0, ZARN_PART_MB_16x16, {1, 1, 1, 1}, {}};
    for (int b = 0; b < 16; b++) {
        top.mv[b][0] = 4, top.mv[b][1] = 7;
        bottom.mv[b][0] = 8, bottom.mv[b][1] = -6;
    }
    col->field[1 + 2 * W] = col->field[1 + 3 * W] = 0;
    write_col(col, mb, 1, 2, top);
    write_col(col, mb, 1, 3, bottom);
    mb->b_field_mb = 1;
    mb->field[1 + 2 * W] = 1;
    zarn_mb_load_neighbours_mbaff(h, 1, 2);
    ASSERT_EQ(zarn_mb_mvpred_direct(h, nullptr), 1);
    EXPECT_EQ(mb->cache.direct_partition, ZARN_PART_MB_16x8);
    for (int k = 0; k < 4; k++) {
        const ColMb &m = k < 2 ? top : bottom;
        int frame_ref = m.ref[0];
        int i0 = 2 * frame_ref; /* the same-parity field of that frame */
        int scale = dist_scale(8, l0_poc[frame_ref], l1_poc);
        int vx = m.mv[0][0], vy = m.mv[0][1] / 2;
        int i = zarn_block_index8[4 * k];
        EXPECT_EQ(mb->cache.ref[0][i], i0) << k;
        EXPECT_EQ(mb->cache.ref[1][i], 0) << k;
        EXPECT_EQ(mb->cache.mv[0][i][0], (scale * vx + 128) >> 8) << k;
        EXPECT_EQ(mb->cache.mv[0][i][1], (scale * vy + 128) >> 8) << k;
        EXPECT_EQ(mb->cache.mv[1][i][1], ((scale * vy + 128) >> 8) - vy) << k;
    }

    /* Frame macroblock over a field pair: the top field (POC 10) is nearer POC
     * 8 than the bottom one (POC 11). */
    ColMb ftop = {ZARN_MB_P_8x8, ZARN_PART_MB_8x8, {1, 3, 2, 0}, {}};
    ColMb fbottom = {ZARN_MB_P_L0, ZARN_PART_MB_16x16, {0, 0, 0, 0}, {}};
    for (int b = 0; b < 16; b++) {
        ftop.mv[b][0] = 3 * b - 20;
        ftop.mv[b][1] = 5 - 2 * b;
        fbottom.mv[b][0] = 99;
    }
    col->field[1 + 2 * W] = col->field[1 + 3 * W] = 1;
    write_col(col, mb, 1, 2, ftop);
    write_col(col, mb, 1, 3, fbottom);
    for (int cur_bottom = 0; cur_bottom < 2; cur_bottom++) {
        mb->b_field_mb = 0;
        mb->field[1 + 2 * W] = mb->field[1 + 3 * W] = 0;
        zarn_mb_load_neighbours_mbaff(h, 1, 2 + cur_bottom);
        ASSERT_EQ(zarn_mb_mvpred_direct(h, nullptr), 1);
        EXPECT_EQ(mb->cache.direct_partition, ZARN_PART_MB_8x8);
        for (int k = 0; k < 4; k++) {
            int xcol = 12 * (k & 1), ycol = 12 * (k >> 1);
            int ym = 8 * cur_bottom + 4 * (ycol / 8);
            int b = xcol / 4 + 4 * (ym / 4);
            int ref_col = ftop.ref[xcol / 8 + 2 * (ym / 8)];
            int i0 = ref_col >> 1; /* the frame holding that field */
            int scale = dist_scale(8, l0_poc[i0], l1_poc);
            int vx = ftop.mv[b][0], vy = ftop.mv[b][1] * 2;
            int i = zarn_block_index8[4 * k];
            EXPECT_EQ(mb->cache.ref[0][i], i0) << cur_bottom << " " << k;
            EXPECT_EQ(mb->cache.mv[0][i][0], (scale * vx + 128) >> 8) << cur_bottom << " " << k;
            EXPECT_EQ(mb->cache.mv[0][i][1], (scale * vy + 128) >> 8) << cur_bottom << " " << k;
            EXPECT_EQ(mb->cache.mv[1][i][0], ((scale * vx + 128) >> 8) - vx) << cur_bottom << " " << k;
        }
    }
}

/* A field macroblock beside a frame pair takes its left rows 0 and 1 from two
 * different 8x8 rows of the same frame macroblock: the CABAC vector-difference
 * context of each row follows that row's own reference (a list the row does
 * not use has no difference), not the reference of the row above it. */
TEST(MbMbaff, LeftVectorDifferencesFollowEachRowsReference)
{
    MbSetup s = mbaff_setup();
    MbContext c(s);
    zarn_encoder *h = c.h;
    zarn_mb_context *mb = &h->mb;
    h->sh.b_mbaff = 1;
    c.frame_and_slice_setup();
    Flags fl = {1, 0, 0, 0, 0};
    build_world(c, fl);
    const int left_top = 0 + 2 * W;
    ASSERT_TRUE(mb->mvd[1]);
    for (int i = 0; i < 8; i++) {
        mb->mvd[1][left_top][i][0] = 5;
        mb->mvd[1][left_top][i][1] = 6;
    }
    /* List 1 unused in the upper 8x8 row of the left frame macroblock, used
     * in the lower one. */
    for (int k = 0; k < 2; k++) {
        mb->ref[1][k + (2 * 2 + 0) * mb->i_8x8_array_stride] = -1;
        mb->ref[1][k + (2 * 2 + 1) * mb->i_8x8_array_stride] = 1;
    }
    mb->b_field_mb = 1;
    zarn_mb_load_neighbours_mbaff(h, 1, 2);
    ASSERT_EQ(mb->i_left_xy[0], left_top);
    const zarn_mb_cache *cc = &mb->cache;
    EXPECT_LT(cc->ref[1][11], 0);
    EXPECT_GE(cc->ref[1][19], 0);
    EXPECT_EQ(cc->mvd[1][11][0], 0);
    EXPECT_EQ(cc->mvd[1][11][1], 0);
    EXPECT_EQ(cc->mvd[1][19][0], 5);
    /* The vertical difference of a frame neighbour is halved for a field
     * macroblock. */
    EXPECT_EQ(cc->mvd[1][19][1], 3);
}
