/*
 * Neighbour cache load and store of progressive slices.
 */
#include "tests/common/test_mb_fixture.h"

namespace {

// Cache index of the entry just left of each interior row. The cache is eight entries wide and its
// interior starts at 12, so row r begins at 12 + 8 * r and its left neighbour sits at 11 + 8 * r.
// By the same layout the row above is 4 to 7, the above-left corner is 3 and the above-right entry
// is 8.
const int kLeftColumn[4] = {11, 19, 27, 35};

/* Fills the interior of the cache as analysis and coding would, then stores. */
void code_macroblock(MbContext &c, int x, int y, int type, std::mt19937 &rng)
{
    zarn_encoder *h = c.h;
    zarn_mb_context *mb = &h->mb;
    zarn_mb_cache *cc = &mb->cache;
    // The load comes first because it moves the context to (x, y) and fills the borders of the
    // cache. The interior written below would otherwise be stored for whichever macroblock was
    // loaded before.
    zarn_mb_load_neighbours(h, x, y);
    std::uniform_int_distribution<int> mode(0, 8), count(0, 16), vec(-300, 300), diff(0, 66), refd(0, 1);
    int lists = h->sh.i_type == ZARN_SLICE_TYPE_B ? 2 : 1;
    for (int r = 0; r < 4; r++)
        for (int col = 0; col < 4; col++) {
            // Interior index of the 4x4 block in this row and column, from 12 for the first to 39
            // for the last. The total counts of the two chroma planes use the same layout 40 and
            // 80 entries further on, so their interiors start at 52 and 92.
            int i = 12 + col + 8 * r;
            cc->intra_modes[i] = (int8_t)mode(rng);
            for (int p = 0; p < 3; p++)
                cc->nnz[i + 40 * p] = (uint8_t)count(rng);
            for (int l = 0; l < lists; l++) {
                cc->mv[l][i][0] = (int16_t)vec(rng);
                cc->mv[l][i][1] = (int16_t)vec(rng);
                cc->mvd[l][i][0] = (uint8_t)diff(rng);
                cc->mvd[l][i][1] = (uint8_t)diff(rng);
            }
        }
    for (int l = 0; l < lists; l++)
        for (int k = 0; k < 4; k++) {
            // References are held per 8x8 block, so one value is drawn and spread over its four
            // 4x4 entries. With i = 14 for the second 8x8 block that means 14, 15, 22 and 23.
            // Different values inside one 8x8 block could not survive a round trip.
            int8_t ref = (int8_t)refd(rng);
            int i = zarn_block_index8[4 * k];
            cc->ref[l][i] = cc->ref[l][i + 1] = cc->ref[l][i + 8] = cc->ref[l][i + 9] = ref;
        }
    mb->i_type = type;
    mb->i_partition = ZARN_PART_MB_8x8;
    // The bottom-left 8x8 block is made direct and the other three bi-predicted. A single odd
    // block lets the round-trip test tell which quarter of a neighbour a skip entry came from.
    for (int k = 0; k < 4; k++)
        mb->i_sub_partition[k] = (uint8_t)(k == 2 ? ZARN_SUB_DIRECT_8x8 : ZARN_SUB_BI_8x8);
    mb->i_cbp_luma = 0xa;
    mb->i_cbp_chroma = 1;
    mb->i_qp = 26;
    mb->b_transform_8x8 = 1;
    mb->i_chroma_mode = 1;
    // This bit is set in the stored pattern before the store, which has to merge the luma and
    // chroma patterns into it instead of overwriting it. The result expected later is 0x100 | (1
    // << 4) | 0xa = 0x11a.
    mb->cbp[mb->i_mb_xy] = 0x100;
    zarn_mb_store_results(h);
}

// Copies of the whole cache, one for each macroblock around the one under test. They are taken
// after the store and before the next load, which reuses the same cache.
struct Neighbours {
    zarn_mb_cache left, top, topleft, topright;
};

}  // namespace

// Loads the top-left macroblock, where nothing exists on any side, and checks the value that
// stands for "not there" in each border entry. These markers must differ from real data: -1 for a
// prediction mode, 0x80 for a total count, which runs from 0 to 16, and -2 for a reference.
TEST(MbCache, FirstMacroblockHasNoNeighbours)
{
    MbSetup s;
    s.slice_type = ZARN_SLICE_TYPE_B;
    MbContext c(s);
    c.frame_and_slice_setup();
    zarn_encoder *h = c.h;
    zarn_mb_load_neighbours(h, 0, 0);
    zarn_mb_context *mb = &h->mb;
    EXPECT_EQ(mb->i_avail_frame | mb->i_avail | mb->i_avail_intra, 0);
    EXPECT_EQ(mb->cache.i_cbp_top, -1);
    EXPECT_EQ(mb->cache.i_cbp_left, -1);
    for (int i : {4, 5, 6, 7, 11, 19, 27, 35}) {
        EXPECT_EQ(mb->cache.intra_modes[i], -1);
        EXPECT_EQ(mb->cache.nnz[i], 0x80);
    }
    // The chroma borders, with the first and last entries above each plane and two rows on its
    // left. The second plane repeats the indices of the first plus 40.
    for (int i : {44, 47, 51, 59, 84, 87, 91, 99})
        EXPECT_EQ(mb->cache.nnz[i], 0x80);
    for (int l = 0; l < 2; l++)
        for (int i : {3, 4, 5, 6, 7, 8, 11, 19, 27, 35}) {
            // -2 means that no neighbour is available, while -1 is kept for an available neighbour
            // that does not use the list. Prediction depends on the difference, so the two must
            // not be merged. The vectors are still cleared, so they can be read without a check.
            EXPECT_EQ(mb->cache.ref[l][i], -2);
            EXPECT_EQ(mb->cache.mv[l][i][0] | mb->cache.mv[l][i][1], 0);
            EXPECT_EQ(mb->cache.mvd[l][i][0] | mb->cache.mvd[l][i][1], 0);
        }
    EXPECT_EQ(mb->i_avail8[0], 0);
    EXPECT_EQ(mb->i_avail4[1], 1);
    EXPECT_EQ(mb->i_avail4[2], 6);
    EXPECT_EQ(mb->i_type_left[0], -1);
    EXPECT_EQ(mb->i_top_xy, -1);
    EXPECT_EQ(mb->cache.i_skip_neighbours, 0);
}

/* Everything a macroblock stores comes back as the neighbour entries of the
 * macroblocks to its right and below. */
TEST(MbCache, StoreAndLoadRoundTrip)
{
    // Chroma formats other than 4:2:0 run only when the build supports them all. The inter and the
    // intra type then go through the same steps, because the store has to drop the random vectors
    // and references for an intra macroblock and keep them for an inter one.
    for (int cf : {ZARN_CHROMA_420, ZARN_CHROMA_422, ZARN_CHROMA_444}) {
        if (!ZARN_CHROMA_ALL && cf != ZARN_CHROMA_420)
            continue;
        for (int type : {ZARN_MB_B_8x8, ZARN_MB_I4x4}) {
            MbSetup s;
            s.slice_type = ZARN_SLICE_TYPE_B;
            s.chroma_format = cf;
            MbContext c(s);
            zarn_encoder *h = c.h;
            h->pps->b_transform_8x8_mode = 1;
            c.frame_and_slice_setup();
            std::mt19937 rng(cf * 7 + type);
            Neighbours n;
            // The four neighbours of (1, 1) are coded in raster order, as a slice would be, and
            // each cache is saved before the next call overwrites it. As the copy follows the
            // store, changes the store makes to the cache are part of the expected values.
            code_macroblock(c, 0, 0, type, rng);
            n.topleft = h->mb.cache;
            code_macroblock(c, 1, 0, type, rng);
            n.top = h->mb.cache;
            code_macroblock(c, 2, 0, type, rng);
            n.topright = h->mb.cache;
            code_macroblock(c, 0, 1, type, rng);
            n.left = h->mb.cache;

            zarn_mb_load_neighbours(h, 1, 1);
            zarn_mb_context *mb = &h->mb;
            const zarn_mb_cache &k = mb->cache;
            int intra = type == ZARN_MB_I4x4;
            // All four neighbours are present, so the four availability bits are set.
            EXPECT_EQ(mb->i_avail, 15);
            EXPECT_EQ(mb->i_type_top, type);
            EXPECT_EQ(k.i_cbp_top, 0x11a);
            EXPECT_EQ(k.i_cbp_left, 0x11a);
            // The left and the above macroblock both use the 8x8 transform and neither is skipped,
            // so both counts are 2.
            EXPECT_EQ(k.i_n8x8_neighbours, 2);
            EXPECT_EQ(k.i_skip_neighbours, 2);
            // Chroma is two blocks high in 4:2:0 and four in the other formats, and two blocks
            // wide except in 4:4:4. The entries above must come from the last row and those on the
            // left from the last column. In 4:2:0 that is 60 and up for the first plane's bottom
            // row, and 53 and 61 for its right column.
            int last_chroma_row = cf == ZARN_CHROMA_420 ? 1 : 3;
            int chroma_right = cf == ZARN_CHROMA_444 ? 3 : 1;
            for (int i = 0; i < 4; i++) {
                EXPECT_EQ(k.nnz[4 + i], n.top.nnz[36 + i]);
                EXPECT_EQ(k.nnz[44 + i], n.top.nnz[52 + 8 * last_chroma_row + i]);
                EXPECT_EQ(k.nnz[84 + i], n.top.nnz[92 + 8 * last_chroma_row + i]);
                EXPECT_EQ(k.nnz[kLeftColumn[i]], n.left.nnz[15 + 8 * i]);
                int rows = cf == ZARN_CHROMA_420 ? 2 : 4;
                if (i < rows) {
                    EXPECT_EQ(k.nnz[51 + 8 * i], n.left.nnz[52 + chroma_right + 8 * i]) << cf << " " << i;
                    EXPECT_EQ(k.nnz[91 + 8 * i], n.left.nnz[92 + chroma_right + 8 * i]);
                }
                // Prediction modes are passed on for an intra 4x4 neighbour. An inter neighbour
                // reads as 2, the DC mode, whatever random mode was left in its cache.
                if (intra) {
                    EXPECT_EQ(k.intra_modes[4 + i], n.top.intra_modes[36 + i]);
                    EXPECT_EQ(k.intra_modes[kLeftColumn[i]], n.left.intra_modes[15 + 8 * i]);
                } else {
                    EXPECT_EQ(k.intra_modes[4 + i], 2);
                }
            }
            for (int l = 0; l < 2; l++) {
                for (int i = 0; i < 4; i++) {
                    // An intra neighbour is available but has no reference, hence -1 and zero
                    // vectors, although code_macroblock put random values in its cache.
                    int top_ref = intra ? -1 : n.top.ref[l][36 + i];
                    EXPECT_EQ(k.ref[l][4 + i], top_ref);
                    EXPECT_EQ(k.ref[l][kLeftColumn[i]], intra ? -1 : n.left.ref[l][15 + 8 * i]);
                    const int16_t *tmv = intra ? nullptr : n.top.mv[l][36 + i];
                    EXPECT_EQ(k.mv[l][4 + i][0], tmv ? tmv[0] : 0);
                    EXPECT_EQ(k.mv[l][4 + i][1], tmv ? tmv[1] : 0);
                    const int16_t *lmv = intra ? nullptr : n.left.mv[l][15 + 8 * i];
                    EXPECT_EQ(k.mv[l][kLeftColumn[i]][0], lmv ? lmv[0] : 0);
                    EXPECT_EQ(k.mv[l][kLeftColumn[i]][1], lmv ? lmv[1] : 0);
                    /* Vector differences of blocks that use the list. */
                    if (!intra && top_ref >= 0)
                        EXPECT_EQ(k.mvd[l][4 + i][1], n.top.mvd[l][36 + i][1]);
                    else
                        EXPECT_EQ(k.mvd[l][4 + i][1], 0);
                    // The reference on the left is looked up at the first row of the 8x8 block
                    // that row i belongs to: rows 0 and 1 use entry 11, rows 2 and 3 use entry 27.
                    // A block without a reference in the list must give a zero difference.
                    if (!intra && k.ref[l][kLeftColumn[i & 2 ? 2 : 0]] >= 0)
                        EXPECT_EQ(k.mvd[l][kLeftColumn[i]][0], n.left.mvd[l][15 + 8 * i][0]);
                    else
                        EXPECT_EQ(k.mvd[l][kLeftColumn[i]][0], 0);
                }
                // The corner entries touch one block each: the above-left macroblock gives its
                // bottom-right block, 39, and the above-right one its bottom-left block, 36.
                EXPECT_EQ(k.ref[l][3], intra ? -1 : n.topleft.ref[l][39]);
                EXPECT_EQ(k.mv[l][3][0], intra ? 0 : n.topleft.mv[l][39][0]);
                EXPECT_EQ(k.ref[l][8], intra ? -1 : n.topright.ref[l][36]);
                EXPECT_EQ(k.mv[l][8][1], intra ? 0 : n.topright.mv[l][36][1]);
            }
            /* Sub-partition 2 was direct: bit 2 of the skip pattern. */
            EXPECT_EQ(k.skip[11], 0);
            EXPECT_EQ(k.skip[27], 0);
            // The direct block is the bottom-left quarter. It touches the macroblock below through
            // the left half of its top border, so entry 4 is set and entry 6 is not. On the left
            // border the neighbour shows its right-hand quarters, which are not direct, so 11 and
            // 27 stay zero.
            EXPECT_EQ(k.skip[4], intra ? 0 : 1);
            EXPECT_EQ(k.skip[6], 0);
            // The chroma mode is stored for intra macroblocks only. The inter one had
            // i_chroma_mode set to 1 as well and must still be stored as 0.
            EXPECT_EQ(mb->chroma_mode[mb->i_top_xy], intra ? 1 : 0);
        }
    }
}

// Changes one condition at a time around the macroblock at (1, 1) and checks what the load then
// reports. The picture is three macroblocks wide, so index 3 is its left neighbour and index 1 the
// one above. Each change is undone before the next, except for the last, since a leftover would
// hide the effect being checked.
TEST(MbCache, AvailabilityRules)
{
    MbSetup s;
    MbContext c(s);
    zarn_encoder *h = c.h;
    zarn_mb_context *mb = &h->mb;
    c.frame_and_slice_setup();
    c.mark_coded_before(9);

    /* The last column has no top-right neighbour. */
    zarn_mb_load_neighbours(h, 2, 1);
    EXPECT_EQ(mb->i_avail, ZARN_AVAIL_LEFT | ZARN_AVAIL_TOP | ZARN_AVAIL_TOPLEFT);
    EXPECT_EQ(mb->cache.ref[0][8], -2);
    EXPECT_EQ(mb->i_topright_xy, -1);

    /* A neighbour in another slice exists but is not available. */
    mb->slice_of_mb[3] = 1;
    zarn_mb_load_neighbours(h, 1, 1);
    // i_avail_frame ignores slice borders and i_avail respects them. The cache entries follow
    // i_avail, so they hold the same markers as at the edge of the picture.
    EXPECT_TRUE(mb->i_avail_frame & ZARN_AVAIL_LEFT);
    EXPECT_FALSE(mb->i_avail & ZARN_AVAIL_LEFT);
    EXPECT_EQ(mb->cache.ref[0][11], -2);
    EXPECT_EQ(mb->cache.nnz[11], 0x80);
    mb->slice_of_mb[3] = 0;

    /* A slice thread starting at row 1 sees nothing above. */
    h->i_thread_row_start = 1;
    zarn_mb_load_neighbours(h, 1, 1);
    EXPECT_EQ(mb->i_avail_frame, ZARN_AVAIL_LEFT);
    EXPECT_EQ(mb->i_top_xy, -1);
    h->i_thread_row_start = 0;

    /* Constrained intra: an inter neighbour predicts vectors, not pixels. */
    h->param.b_constrained_intra = 1;
    // With an inter macroblock on the left and an intra one above, the left remains in i_avail for
    // vector prediction but leaves i_avail_intra, while the one above stays in both.
    mb->type[3] = ZARN_MB_P_L0;
    mb->type[1] = ZARN_MB_I16x16;
    zarn_mb_load_neighbours(h, 1, 1);
    EXPECT_TRUE(mb->i_avail & ZARN_AVAIL_LEFT);
    EXPECT_FALSE(mb->i_avail_intra & ZARN_AVAIL_LEFT);
    EXPECT_TRUE(mb->i_avail_intra & ZARN_AVAIL_TOP);
    EXPECT_EQ(mb->i_avail8[2], 6);
    EXPECT_EQ(mb->i_avail4[1], 15);
}

// Under constrained intra prediction an inter macroblock must store -1, the same mode value as a
// missing neighbour. The cache was filled with random modes from 0 to 8, so -1 can come only from
// the store. An intra 16x16 macroblock may still be predicted from and stores the DC mode, 2.
TEST(MbCache, ConstrainedIntraStoresNoModesForInter)
{
    MbSetup s;
    MbContext c(s);
    zarn_encoder *h = c.h;
    h->param.b_constrained_intra = 1;
    c.frame_and_slice_setup();
    std::mt19937 rng(1);
    code_macroblock(c, 0, 0, ZARN_MB_P_8x8, rng);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(h->mb.intra_modes[0][i], -1);
    code_macroblock(c, 1, 0, ZARN_MB_I16x16, rng);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(h->mb.intra_modes[1][i], 2);
}

/* The QP predictor runs as a decoder infers it: macroblocks without a coded
 * QP delta (no residual, or I_PCM) leave it where it was. */
TEST(MbCache, QpPredictorAcrossUncodedDeltas)
{
    MbSetup s;
    s.width = 4;
    s.cabac = 0;
    MbContext c(s);
    zarn_encoder *h = c.h;
    zarn_mb_context *mb = &h->mb;
    c.frame_and_slice_setup();
    // The starting predictor is set by hand so that the first delta is known: 30 - 26 = 4. The
    // tests below are one chain, each macroblock relying on the predictor the one before it left,
    // so their order matters.
    mb->i_prev_qp = 26;

    zarn_mb_load_neighbours(h, 0, 0);
    mb->i_type = ZARN_MB_P_L0;
    mb->i_partition = ZARN_PART_MB_16x16;
    mb->i_cbp_luma = 1;
    mb->i_cbp_chroma = 0;
    mb->i_qp = 30;
    zarn_mb_store_results(h);
    EXPECT_EQ(mb->i_prev_dqp, 4);
    EXPECT_EQ(mb->i_prev_qp, 30);
    EXPECT_EQ(mb->qp[0], 30);

    zarn_mb_load_neighbours(h, 1, 0);
    mb->i_type = ZARN_MB_I_PCM;
    // This QP must have no effect. An I_PCM macroblock is stored with QP 0, its total counts read
    // as 16, and the predictor stays at 30.
    mb->i_qp = 33;
    zarn_mb_store_results(h);
    EXPECT_EQ(mb->qp[1], 0);
    EXPECT_EQ(mb->cbp[1], 0x72f);
    EXPECT_EQ(mb->i_prev_dqp, 0);
    EXPECT_EQ(mb->i_prev_qp, 30);
    EXPECT_EQ(mb->nnz[1][5], 16);
    EXPECT_EQ(mb->transform_8x8[1], 0);

    /* The next coded delta is measured from 30, as the decoder does. */
    zarn_mb_load_neighbours(h, 2, 0);
    // Intra 16x16 carries a QP delta even when both coded block patterns are zero, so the
    // predictor does move here: 28 - 30 = -2.
    mb->i_type = ZARN_MB_I16x16;
    mb->i_cbp_luma = 0;
    mb->i_cbp_chroma = 0;
    mb->i_qp = 28;
    zarn_mb_store_results(h);
    EXPECT_EQ(mb->i_prev_dqp, -2);
    EXPECT_EQ(mb->qp[2], 28);

    /* An inter macroblock without residual takes the predicted QP. */
    zarn_mb_load_neighbours(h, 3, 0);
    mb->i_type = ZARN_MB_P_SKIP;
    // A QP that cannot be sent has to be replaced, in the context as well as in the stored array.
    // Keeping 40 would make later steps such as deblocking work with a QP the decoder does not
    // have.
    mb->i_qp = 40;
    zarn_mb_store_results(h);
    EXPECT_EQ(mb->i_qp, 28);
    EXPECT_EQ(mb->qp[3], 28);
    EXPECT_EQ(mb->i_prev_dqp, 0);
    EXPECT_EQ(mb->type[3], ZARN_MB_P_SKIP);
}

TEST(MbCache, StoredTypeAndTransformFlag)
{
    MbSetup s;
    MbContext c(s);
    zarn_encoder *h = c.h;
    zarn_mb_context *mb = &h->mb;
    c.frame_and_slice_setup();
    zarn_mb_load_neighbours(h, 0, 0);
    // An intra 8x8 macroblock is stored under the intra 4x4 type, and the transform flag is what
    // still tells the two apart. The flag therefore has to survive a zero luma pattern here.
    mb->i_type = ZARN_MB_I8x8;
    mb->i_cbp_luma = 0;
    mb->b_transform_8x8 = 1;
    zarn_mb_store_results(h);
    EXPECT_EQ(mb->type[0], ZARN_MB_I4x4);
    EXPECT_EQ(mb->partition[0], ZARN_PART_MB_16x16);
    EXPECT_EQ(mb->transform_8x8[0], 1);
    EXPECT_EQ(mb->ref[0][0], -1);

    zarn_mb_load_neighbours(h, 1, 0);
    mb->i_type = ZARN_MB_P_L0;
    mb->i_partition = ZARN_PART_MB_16x8;
    // For an inter macroblock the transform flag is sent only with luma residual. With none, the
    // store clears it in the array and in the context, so that neighbours count what the decoder
    // will see.
    mb->i_cbp_luma = 0;
    mb->b_transform_8x8 = 1;
    zarn_mb_store_results(h);
    EXPECT_EQ(mb->transform_8x8[1], 0);
    EXPECT_EQ(mb->b_transform_8x8, 0);
    EXPECT_EQ(mb->partition[1], ZARN_PART_MB_16x8);
    EXPECT_EQ(mb->i_prev_mb_xy, 1);
    EXPECT_EQ(mb->slice_of_mb[1], 0);
}

/* Blocks that do not use a list keep no vector in it, whatever analysis left
 * in the cache: the next macroblocks predict and deblock against zero. */
TEST(MbCache, UnusedListStoresZeroVectors)
{
    MbSetup s;
    s.slice_type = ZARN_SLICE_TYPE_B;
    MbContext c(s);
    zarn_encoder *h = c.h;
    zarn_mb_context *mb = &h->mb;
    c.frame_and_slice_setup();
    zarn_mb_load_neighbours(h, 0, 0);
    for (int l = 0; l < 2; l++)
        for (int i = 12; i < 40; i++) {
            // Interior columns have i % 8 from 4 to 7, so the test "< 6" marks the left two
            // columns as not using list 1. For example, 13 gives 5 and reference -1, while 14
            // gives 6 and reference 0.
            mb->cache.ref[l][i] = (int8_t)(l == 1 && i % 8 < 6 ? -1 : 0);
            mb->cache.mv[l][i][0] = 9;
            mb->cache.mv[l][i][1] = -9;
        }
    mb->i_type = ZARN_MB_B_8x8;
    mb->i_partition = ZARN_PART_MB_8x8;
    zarn_mb_store_results(h);
    int s4 = mb->i_4x4_array_stride;
    for (int b = 0; b < 16; b++) {
        int bx = b % 4, by = b / 4;
        EXPECT_EQ(mb->mv[0][bx + by * s4][0], 9);
        // The macroblock is at (0, 0), so its blocks start at the origin of the frame-wide vector
        // array. List 0 keeps (9, -9) everywhere, and list 1 keeps it only in the right half.
        EXPECT_EQ(mb->mv[1][bx + by * s4][0], bx < 2 ? 0 : 9) << b;
        EXPECT_EQ(mb->mv[1][bx + by * s4][1], bx < 2 ? 0 : -9) << b;
    }
}

/* Source and reconstruction pixels: the store writes the frame and the border
 * rows that the next row's macroblocks read as their top edge. */
TEST(MbCache, PixelsRoundTrip)
{
    for (int cf : {ZARN_CHROMA_420, ZARN_CHROMA_422, ZARN_CHROMA_444}) {
        if (!ZARN_CHROMA_ALL && cf != ZARN_CHROMA_420)
            continue;
        MbSetup s;
        s.chroma_format = cf;
        s.slice_type = ZARN_SLICE_TYPE_I;
        MbContext c(s);
        zarn_encoder *h = c.h;
        zarn_mb_context *mb = &h->mb;
        c.frame_and_slice_setup();
        zarn_frame *fenc = c.fenc->f, *rec = c.recon->f;
        // In 4:4:4 each chroma component has a plane of its own. In the other formats both share
        // one plane with their samples interleaved, which is why two planes are filled.
        int planes = cf == ZARN_CHROMA_444 ? 3 : 2;
        for (int p = 0; p < planes; p++)
            for (size_t i = 0; i < c.fenc->planes[p].size(); i++)
                c.fenc->planes[p][i] = (pixel)((i * 7 + p * 13) % 251);
        int ch = cf == ZARN_CHROMA_420 ? 8 : 16;
        const int R = ZARN_RECON_STRIDE;

        auto code = [&](int x, int y, int seed) {
            // The left column is read from the frame at the start of a row, where the macroblock
            // coded last is not the left neighbour. Elsewhere it is carried over from the
            // reconstruction just finished.
            mb->b_reload_left = x == 0;
            zarn_mb_load_neighbours(h, x, y);
            /* Source copy. */
            intptr_t st = fenc->i_stride[0];
            for (int r = 0; r < 16; r++)
                for (int i = 0; i < 16; i++)
                    ASSERT_EQ(mb->p_src[0][r * 16 + i], fenc->plane[0][(16 * y + r) * st + 16 * x + i]);
            if (cf != ZARN_CHROMA_444)
                for (int r = 0; r < ch; r++)
                    for (int i = 0; i < 8; i++) {
                        pixel *src = fenc->plane[1] + (ch * y + r) * st + 16 * x;
                        // Splitting the interleaved plane: even samples go to the first chroma
                        // block and odd ones to the second. Eight pairs take 16 samples, so the
                        // horizontal offset is 16 * x, as for luma.
                        ASSERT_EQ(mb->p_src[1][r * 16 + i], src[2 * i]);
                        ASSERT_EQ(mb->p_src[2][r * 16 + i], src[2 * i + 1]);
                    }
            for (int p = 0; p < 3; p++) {
                int rows = p == 0 || cf == ZARN_CHROMA_444 ? 16 : ch;
                int cols = p == 0 || cf == ZARN_CHROMA_444 ? 16 : 8;
                for (int r = 0; r < rows; r++)
                    for (int i = 0; i < cols; i++)
                        mb->p_rec[p][r * R + i] = (pixel)((seed * 31 + p * 17 + r * 5 + i * 3) & 255);
            }
            mb->i_type = ZARN_MB_I16x16;
            zarn_mb_store_results(h);
        };
        code(0, 0, 1);
        code(1, 0, 2);
        /* The reconstruction went into the frame. */
        intptr_t st = rec->i_stride[0];
        for (int r = 0; r < 16; r++)
            for (int i = 0; i < 16; i++)
                ASSERT_EQ(rec->plane[0][r * st + 16 + i], (pixel)((2 * 31 + r * 5 + i * 3) & 255));
        if (cf != ZARN_CHROMA_444)
            for (int r = 0; r < ch; r++)
                for (int i = 0; i < 8; i++) {
                    ASSERT_EQ(rec->plane[1][r * st + 16 + 2 * i], (pixel)((2 * 31 + 17 + r * 5 + i * 3) & 255));
                    ASSERT_EQ(rec->plane[1][r * st + 16 + 2 * i + 1], (pixel)((2 * 31 + 34 + r * 5 + i * 3) & 255));
                }
        code(2, 0, 3);

        /* (1, 1) sees row 15 of the row above, with its corner and the
         * above-right part, and the column of (0, 1) on its left. */
        code(0, 1, 4);
        // The macroblock coded last was (0, 1), the left neighbour, so its column can be carried
        // over without going to the frame.
        mb->b_reload_left = 0;
        zarn_mb_load_neighbours(h, 1, 1);
        // The top edge runs from the corner to eight samples past the right end. Sample -1 is
        // column 15 of seed 1, 31 + 75 + 45 = 151; samples 0 to 15 belong to seed 2; sample 16 is
        // column 0 of seed 3, 93 + 75 = 168.
        for (int i = -1; i < 24; i++) {
            int owner = i < 0 ? 1 : i < 16 ? 2 : 3;
            int col = (i + 16) % 16;
            EXPECT_EQ(mb->p_rec[0][-R + i], (pixel)((owner * 31 + 15 * 5 + col * 3) & 255)) << i;
        }
        for (int r = 0; r < 16; r++)
            EXPECT_EQ(mb->p_rec[0][r * R - 1], (pixel)((4 * 31 + r * 5 + 15 * 3) & 255));
        for (int p = 1; p < 3; p++) {
            // The last chroma row is 7 in 4:2:0 and 15 otherwise, and the corner takes the last
            // column of the above-left macroblock.
            int last = (cf == ZARN_CHROMA_444 ? 16 : ch) - 1;
            int cols = cf == ZARN_CHROMA_444 ? 16 : 8;
            for (int i = -1; i < cols; i++) {
                int owner = i < 0 ? 1 : 2;
                int col = i < 0 ? cols - 1 : i;
                EXPECT_EQ(mb->p_rec[p][-R + i], (pixel)((owner * 31 + p * 17 + last * 5 + col * 3) & 255));
            }
            for (int r = 0; r <= last; r++)
                EXPECT_EQ(mb->p_rec[p][r * R - 1], (pixel)((4 * 31 + p * 17 + r * 5 + (cols - 1) * 3) & 255));
        }
        /* Reading the left column from the frame gives the same samples. */
        mb->b_reload_left = 1;
        zarn_mb_load_neighbours(h, 1, 1);
        for (int r = 0; r < 16; r++)
            EXPECT_EQ(mb->p_rec[0][r * R - 1], (pixel)((4 * 31 + r * 5 + 15 * 3) & 255));
    }
}

// Checks that the load moves the reference pointers to the macroblock's position. Weighting is set
// up for reference 1 only, so reference 0 must fall back to the plain luma plane.
TEST(MbCache, ReferencePointers)
{
    MbSetup s;
    s.slice_type = ZARN_SLICE_TYPE_B;
    MbContext c(s);
    zarn_encoder *h = c.h;
    zarn_mb_context *mb = &h->mb;
    c.frame_and_slice_setup();
    zarn_weight_fn fns[6] = {};
    h->sh.weight[1][0].weight_fn = fns;
    std::vector<pixel> weighted(c.fenc->planes[0].size());
    // The weighted plane has the same size and padding as the source plane, so the distance from
    // the start of the buffer to the first visible sample is taken over from there.
    h->fenc->weighted_luma[1] = weighted.data() + (c.fenc->f->plane[0] - c.fenc->planes[0].data());
    zarn_mb_load_neighbours(h, 2, 1);
    // Macroblock (2, 1) starts 32 samples right and 16 rows down in luma. Chroma also moves 32
    // samples, 16 pairs of two, but only 8 rows.
    intptr_t off = 32 + 16 * h->fenc->i_stride[0];
    for (int l = 0; l < 2; l++)
        for (int i = 0; i < h->i_ref[l]; i++) {
            EXPECT_EQ(mb->p_ref[l][i][0], h->ref_list[l][i]->plane[0] + off);
            EXPECT_EQ(mb->p_ref[l][i][4], h->ref_list[l][i]->plane[1] + 32 + 8 * h->fenc->i_stride[1]);
        }
    EXPECT_EQ(mb->p_ref_weighted[0], mb->p_ref[0][0][0]);
    EXPECT_EQ(mb->p_ref_weighted[1], h->fenc->weighted_luma[1] + off);
    EXPECT_EQ(mb->i_stride[0], h->fenc->i_stride[0]);
}

// The load also derives the skip vector from the neighbours, so it has to run again after the
// stored vectors change.
TEST(MbCache, PSkipVectorIsLoaded)
{
    MbSetup s;
    MbContext c(s);
    zarn_encoder *h = c.h;
    c.frame_and_slice_setup();
    c.mark_coded_before(4);
    zarn_mb_context *mb = &h->mb;
    /* Left at reference 0 with vector (0, 0): the skip vector is zero. */
    zarn_mb_load_neighbours(h, 1, 1);
    EXPECT_EQ(mb->cache.pskip_mv[0] | mb->cache.pskip_mv[1], 0);
    /* Move every neighbour: the skip vector follows the median. */
    for (int i = 0; i < (int)c.recon->mv[0].size(); i += 2) {
        c.recon->mv[0][i] = 8;
        c.recon->mv[0][i + 1] = -4;
    }
    zarn_mb_load_neighbours(h, 1, 1);
    EXPECT_EQ(mb->cache.pskip_mv[0], 8);
    EXPECT_EQ(mb->cache.pskip_mv[1], -4);
}
