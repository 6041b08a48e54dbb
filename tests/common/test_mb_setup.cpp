/*
 * Allocation and per-frame / per-slice setup of the macroblock context.
 */
#include "tests/common/test_mb_fixture.h"

// Counts the non-null vector arrays of one list over its 32 slots. For this to mean anything,
// unused slots must be null.
static int count_mv_arrays(const zarn_mb_context *mb, int list)
{
    int n = 0;
    for (int i = 0; i < 32; i++)
        n += mb->mv_by_ref[list][i] != nullptr;
    return n;
}

// The narrowest frame puts the left and right neighbours of a macroblock outside the picture, so
// it tests strides and the border entry before each array.
TEST(MbSetup, OneMacroblockWideFrame)
{
    MbSetup s;
    s.width = 1;
    s.height = 2;
    MbContext c(s);
    zarn_mb_context *mb = &c.h->mb;
    EXPECT_EQ(mb->i_mb_array_stride, 1);
    EXPECT_EQ(mb->i_8x8_array_stride, 2);
    EXPECT_EQ(mb->i_4x4_array_stride, 4);
    for (int l = 0; l < 2; l++)
        for (int i = (l == 0); i < 32; i++)
            if (mb->mv_by_ref[l][i]) {
                // Entry -1 must exist and hold a zero vector. List 0 starts at slot 1 here,
                // because slot 0 belongs to the reconstruction frame.
                EXPECT_EQ(mb->mv_by_ref[l][i][-1][0], 0);
                EXPECT_EQ(mb->mv_by_ref[l][i][-1][1], 0);
            }
    // No macroblock has been coded yet, so each must carry the value that matches no slice.
    for (int i = 0; i < mb->i_size_in_mbs; i++)
        EXPECT_EQ(mb->slice_of_mb[i], 0xffff);
    /* Every array starts 32-byte aligned inside the block. */
    const void *arrays[] = {mb->qp, mb->cbp, mb->transform_8x8, mb->slice_of_mb, mb->intra_modes,
                            mb->nnz, mb->skip_pattern, mb->chroma_mode, mb->mvd[0], mb->mvd[1]};
    // Asserts non-null first, because a null pointer would pass the alignment test.
    for (const void *a : arrays) {
        ASSERT_NE(a, nullptr);
        EXPECT_EQ((uintptr_t)a % 32, 0u);
    }
}

TEST(MbSetup, VectorArrayCounts)
{
    // l0 and l1 are the expected array counts. Twenty references are capped at 16, or 32 when
    // interlaced. Weighting mode 2 adds two entries, or one at high bit depth: 5 references become
    // 7 or 6, while 16 stay at the cap.
    struct Case {
        int frameref, interlaced, pyramid, weightp, l0, l1;
    } cases[] = {
        {3, 0, 0, 0, 3, 1},
        {20, 0, 0, 0, 16, 1},
        {20, 1, 2, 0, 32, 4},
        {16, 0, 2, 2, 16, ZARN_HIGH_BIT_DEPTH ? 3 : 4},
        {5, 0, 0, 2, ZARN_HIGH_BIT_DEPTH ? 6 : 7, ZARN_HIGH_BIT_DEPTH ? 2 : 3},
    };
    for (const Case &k : cases) {
        MbSetup s;
        zarn_encoder *h = (zarn_encoder *)zarn_alloc_aligned(sizeof(zarn_encoder));
        // Zeroing makes unallocated slots null, which the counting helper depends on.
        memset((void *)h, 0, sizeof(zarn_encoder));
        h->param.i_frameref = k.frameref;
        h->param.b_interlaced = k.interlaced;
        h->param.i_b_pyramid = k.pyramid;
        h->param.analyse.i_weightp = k.weightp;
        h->param.i_sync_lookahead = 1;
        // The encoder is built by hand here, so the three size fields must agree with each other:
        // 4 x 3 = 12.
        h->mb.i_width_in_mbs = 4;
        h->mb.i_height_in_mbs = 3;
        h->mb.i_size_in_mbs = 12;
        h->sps->i_chroma_format_idc = ZARN_CHROMA_420;
        ASSERT_EQ(zarn_mb_tables_alloc(h), 0);
        /* Slot [0][0] is the reconstruction frame's own array. */
        EXPECT_EQ(count_mv_arrays(&h->mb, 0) + 1, k.l0) << k.frameref << " " << k.weightp;
        EXPECT_EQ(count_mv_arrays(&h->mb, 1), k.l1);
        // Any weighting mode needs the first plane buffer; the second is expected for mode 2 in
        // 8-bit builds alone.
        EXPECT_EQ(h->mb.weighted_planes[0] != nullptr, k.weightp > 0);
        EXPECT_EQ(h->mb.weighted_planes[1] != nullptr, k.weightp == 2 && !ZARN_HIGH_BIT_DEPTH);
        // The tables hang off the encoder, so they are released before the encoder's own memory.
        zarn_mb_tables_free(h);
        zarn_free_aligned(h);
    }
}

TEST(MbSetup, ThreadBuffers)
{
    for (int sliced = 0; sliced < 2; sliced++)
        for (int interlaced = 0; interlaced < 2; interlaced++) {
            MbSetup s;
            s.width = 5;
            s.height = 4;
            s.interlaced = interlaced;
            MbContext c(s);
            zarn_encoder *h = c.h;
            /* Reallocate with the setting under test. */
            zarn_mb_thread_free(h, 0);
            // The settings are changed between free and allocation, since the allocation chooses
            // buffer sizes and sharing from them.
            h->param.b_sliced_threads = sliced;
            h->param.analyse.b_ssim = 1;
            ASSERT_EQ(zarn_mb_thread_alloc(h, 0), 0);
            zarn_mb_context *mb = &h->mb;
            // Interlaced coding expects five sets of border rows and progressive coding two. In
            // either case the third plane's pointer stays null.
            int sets = interlaced ? 5 : 2;
            for (int set = 0; set < 5; set++)
                for (int p = 0; p < 3; p++)
                    EXPECT_EQ(mb->intra_border[set][p] != nullptr, set < sets && p < 2);
            /* The row holds a macroblock on each side of the picture. */
            mb->intra_border[0][0][-16] = 1;
            // With a width of 5 the row runs from -16 to 95, which is 7 macroblocks. The two
            // writes check nothing themselves; they touch the ends so that a memory checker can
            // report a short buffer.
            mb->intra_border[0][0][16 * (s.width + 1) - 1] = 1;
            ASSERT_NE(mb->edge_strength_store[0], nullptr);
            // The second store is separate only for interlaced coding without sliced threads;
            // otherwise both pointers name the same array.
            EXPECT_EQ(mb->edge_strength_store[1] != mb->edge_strength_store[0], interlaced && !sliced);
            // Sliced threads keep strengths for the whole picture, here 20 macroblocks, and
            // otherwise one row of 5 is enough. The next line touches the last element of that
            // range.
            int mbs = sliced ? s.width * s.height : s.width;
            mb->edge_strength_store[1][mbs - 1][1][7][3] = 1;
            ASSERT_NE(mb->scratch, nullptr);
            ASSERT_NE(mb->scratch2, nullptr);
            EXPECT_EQ((void *)h->scratch_buffer, (void *)mb->scratch);
            EXPECT_EQ((void *)h->deblock_strength[0], (void *)mb->edge_strength_store[0]);
        }
}

// With sliced threads the encoders work on one picture, so edge strengths are shared while the
// border rows stay private to each thread.
TEST(MbSetup, SliceThreadsShareTheEdgeStrengths)
{
    MbSetup s;
    MbContext c(s);
    zarn_encoder *first = c.h;
    zarn_mb_thread_free(first, 0);
    first->param.b_sliced_threads = 1;
    ASSERT_EQ(zarn_mb_thread_alloc(first, 0), 0);

    zarn_encoder *second = (zarn_encoder *)zarn_alloc_aligned(sizeof(zarn_encoder));
    // The second encoder starts as a byte copy and thus holds the first one's pointers. Allocation
    // must replace the private buffers and keep the shared one.
    memcpy((void *)second, (void *)first, sizeof(zarn_encoder));
    ASSERT_EQ(zarn_mb_thread_alloc(second, 0), 0);
    EXPECT_EQ(second->mb.edge_strength_store[0], first->mb.edge_strength_store[0]);
    EXPECT_NE(second->mb.intra_border[0][0], first->mb.intra_border[0][0]);
    zarn_mb_thread_free(second, 0); /* must leave the shared array alone */
    zarn_free_aligned(second);
    // Writing the last macroblock after the second encoder is gone shows that the shared array is
    // still alive.
    first->mb.edge_strength_store[0][s.width * s.height - 1][0][0][0] = 3;
}

TEST(MbSetup, LookaheadContextGetsOnlyScratch)
{
    MbSetup s;
    MbContext c(s);
    zarn_encoder *h = c.h;
    zarn_mb_thread_free(h, 0);
    // Switched on before allocating, so the scratch buffers are set up with macroblock-tree
    // analysis enabled.
    h->param.rc.b_mbtree = 1;
    ASSERT_EQ(zarn_mb_thread_alloc(h, 1), 0);
    EXPECT_EQ(h->mb.intra_border[0][0], nullptr);
    EXPECT_EQ(h->mb.edge_strength_store[0], nullptr);
    EXPECT_NE(h->mb.scratch, nullptr);
    EXPECT_NE(h->mb.scratch2, nullptr);
    // Freed with the same lookahead flag as it was allocated with; the normal buffers are then
    // restored for the rest of the context's life.
    zarn_mb_thread_free(h, 1);
    ASSERT_EQ(zarn_mb_thread_alloc(h, 0), 0);
}

TEST(MbSetup, FrameSetupBindsAndMapsReferences)
{
    MbSetup s;
    s.slice_type = ZARN_SLICE_TYPE_B;
    s.refs[0] = 3;
    MbContext c(s);
    zarn_encoder *h = c.h;
    /* The co-located picture references POCs 6, 3 and 2; ours are 6, 4, 2. */
    zarn_frame *col = h->ref_list[1][0];
    // The co-located picture's reference list has to be in place before the setup runs, because
    // the mapping table is derived from it.
    col->i_ref[0] = 3;
    col->ref_poc_list[0][0] = 6;
    col->ref_poc_list[0][1] = 3;
    col->ref_poc_list[0][2] = 2;
    c.frame_and_slice_setup();
    zarn_mb_context *mb = &h->mb;
    // The context works directly on the reconstruction frame's arrays, so the pointers themselves
    // are compared.
    EXPECT_EQ(mb->type, c.recon->f->mb_type);
    EXPECT_EQ(mb->mv[1], c.recon->f->mv[1]);
    EXPECT_EQ(mb->mv_by_ref[0][0], c.recon->f->mv_per_mb);
    EXPECT_EQ(c.recon->f->i_ref[0], 3);
    EXPECT_EQ(c.recon->f->ref_poc_list[0][1], 4);
    EXPECT_EQ(c.recon->f->ref_poc_list[1][0], 10);
    // The table turns a co-located reference index into a list-0 index by POC: 6 is found at 0, 2
    // at 2, and 3 has no match and gives -2.
    EXPECT_EQ(mb->col_ref_to_l0[0], 0);
    EXPECT_EQ(mb->col_ref_to_l0[1], -2);
    EXPECT_EQ(mb->col_ref_to_l0[2], 2);
    // Negative references map to themselves, so a lookup needs no test for unused or unavailable
    // blocks. The table must therefore have entries before index 0.
    EXPECT_EQ(mb->col_ref_to_l0[-1], -1);
    EXPECT_EQ(mb->col_ref_to_l0[-2], -2);
    for (int l = 0; l < 2; l++)
        for (int i = 0; i < 40; i++)
            EXPECT_EQ(mb->cache.ref[l][i], -2);
    /* POC 8 against 6: (256 + 1) / 2. */
    EXPECT_EQ(c.recon->f->inv_ref_distance[0], 128);
    EXPECT_EQ(mb->i_avail4[6], 15);
    EXPECT_EQ(mb->i_avail4[13], 11);
    EXPECT_EQ(mb->i_avail8[3], 11);
}

TEST(MbSetup, IntraFrameResetsOnlyTheReferenceCache)
{
    MbSetup s;
    s.slice_type = ZARN_SLICE_TYPE_I;
    MbContext c(s);
    zarn_mb_context *mb = &c.h->mb;
    mb->col_ref_to_l0[0] = 5;
    mb->cache.ref[0][20] = 3;
    c.frame_and_slice_setup();
    EXPECT_EQ(mb->col_ref_to_l0[0], 5);
    EXPECT_EQ(mb->cache.ref[0][20], -2);
}

TEST(MbSetup, DuplicatedReferencesDeblockAsOne)
{
    MbSetup s;
    s.refs[0] = 3;
    MbContext c(s);
    zarn_encoder *h = c.h;
    h->param.analyse.i_weightp = 2;
    // Frame numbers 64 apart must yield the same id. That lets deblocking see a duplicated
    // reference as one picture, while the third reference keeps a different id.
    h->ref_list[0][1]->i_frame_num = h->ref_list[0][0]->i_frame_num + 64;
    c.frame_and_slice_setup();
    EXPECT_EQ(h->mb.deblock_ref_ids[0], h->mb.deblock_ref_ids[1]);
    EXPECT_NE(h->mb.deblock_ref_ids[0], h->mb.deblock_ref_ids[2]);
}

TEST(MbSetup, SliceSettings)
{
    struct Case {
        // The _out columns are the expected results. B slices lower subme 6 to 5 and 8 to 7 but
        // keep 9, and use chroma motion search only at 9. P slices keep subme and use chroma at 6
        // but not at 4.
        int type, subme, chroma_me, subme_out, chroma_me_out, decimate_out;
    } cases[] = {
        {ZARN_SLICE_TYPE_B, 6, 1, 5, 0, 1},  {ZARN_SLICE_TYPE_B, 8, 1, 7, 0, 1},
        {ZARN_SLICE_TYPE_B, 9, 1, 9, 1, 1},  {ZARN_SLICE_TYPE_P, 6, 1, 6, 1, 0},
        {ZARN_SLICE_TYPE_P, 4, 1, 4, 0, 0},  {ZARN_SLICE_TYPE_I, 9, 1, 9, 0, 0},
    };
    for (const Case &k : cases) {
        MbSetup s;
        s.slice_type = k.type;
        MbContext c(s);
        c.h->param.analyse.i_subme = k.subme;
        c.h->param.analyse.b_chroma_me = k.chroma_me;
        c.frame_and_slice_setup();
        EXPECT_EQ(c.h->mb.i_subme, k.subme_out);
        EXPECT_EQ(c.h->mb.b_chroma_me, k.chroma_me_out);
        EXPECT_EQ(c.h->mb.b_dct_decimate, k.decimate_out);
        // A new slice has no preceding macroblock.
        EXPECT_EQ(c.h->mb.i_prev_mb_xy, -1);
    }
}

TEST(MbSetup, PixelBlockPositions)
{
    for (int cf : {ZARN_CHROMA_420, ZARN_CHROMA_444}) {
        if (!ZARN_CHROMA_ALL && cf != ZARN_CHROMA_420)
            continue;
        MbSetup s;
        s.chroma_format = cf;
        MbContext c(s);
        c.frame_and_slice_setup();
        zarn_mb_context *mb = &c.h->mb;
        EXPECT_EQ((uintptr_t)mb->src_block % 32, 0u);
        EXPECT_EQ((uintptr_t)mb->rec_block % 16, 0u);
        // The source block has rows of 16, so chroma begins after the 16 luma rows.
        EXPECT_EQ(mb->p_src[1] - mb->src_block, 16 * 16);
        // The reconstruction block has rows of 32. Luma starts at row 2 and chroma at row 19, one
        // row after luma ends, which leaves space above each for neighbouring samples.
        EXPECT_EQ(mb->p_rec[0] - mb->rec_block, 2 * 32);
        EXPECT_EQ(mb->p_rec[1] - mb->rec_block, 19 * 32);
        // Full-size chroma planes are stacked: the third follows 16 more rows in the source, and
        // 17 more in the reconstruction (19 + 17 = 36).
        if (cf == ZARN_CHROMA_444) {
            EXPECT_EQ(mb->p_src[2] - mb->src_block, 32 * 16);
            EXPECT_EQ(mb->p_rec[2] - mb->rec_block, 36 * 32);
        } else {
            // Smaller chroma planes sit side by side, V being half a row to the right of U in both
            // blocks.
            EXPECT_EQ(mb->p_src[2] - mb->src_block, 16 * 16 + 8);
            EXPECT_EQ(mb->p_rec[2] - mb->rec_block, 19 * 32 + 16);
        }
    }
}
