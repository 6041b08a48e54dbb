/*
 * test_mb_fixture.h: a small encoder context with hand-made frames for the
 * macroblock-layer tests.
 */
#ifndef ZARN_TEST_MB_FIXTURE_H
#define ZARN_TEST_MB_FIXTURE_H

#include "common/context.h"
#include "common/macroblock.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

/* A frame with per-macroblock arrays and padded planes, owned by the test. */
struct TestFrame {
    /* Allocated aligned and freed in the destructor. The vectors below back its array and plane
       pointers, so resizing one after construction would leave f pointing at freed memory. */
    zarn_frame *f = nullptr;
    std::vector<int8_t> mb_type;
    std::vector<uint8_t> mb_partition, field;
    std::vector<int16_t> mv[2], mv_per_mb;
    std::vector<int8_t> ref[2];
    std::vector<pixel> planes[3];

    TestFrame(int w, int h, int chroma_format, int interlaced)
    {
        f = (zarn_frame *)zarn_alloc_aligned(sizeof(zarn_frame));
        /* Members not assigned below stay zero or null, such as field_hpel_planes, which a test
           must fill itself. */
        memset((void *)f, 0, sizeof(zarn_frame));
        int n = w * h;
        mb_type.assign(n, ZARN_MB_P_L0);
        mb_partition.assign(n, ZARN_PART_MB_16x16);
        field.assign(n, 0);
        for (int l = 0; l < 2; l++) {
            /* Sixteen 4x4 blocks per macroblock with two components each; ref holds one entry per
               8x8 block, so four. */
            mv[l].assign(n * 16 * 2, 0);
            ref[l].assign(n * 4, 0);
            f->mv[l] = (int16_t (*)[2])mv[l].data();
            f->ref[l] = ref[l].data();
        }
        /* One pair more than there are macroblocks: the pointer set below skips the first pair, so
           index -1 is readable. With 9 macroblocks, indices -1 to 8 are valid. */
        mv_per_mb.assign((n + 1) * 2, 0);
        f->mb_type = mb_type.data();
        f->mb_partition = mb_partition.data();
        f->field = field.data();
        f->mv_per_mb = (int16_t (*)[2])mv_per_mb.data() + 1;

        int border = interlaced ? 64 : 32;
        /* Leaves 32 samples on each side of a luma row. Interleaved 4:2:0 and 4:2:2 chroma rows
           are just as wide, so all planes share this stride. */
        int stride = 16 * w + 64;
        int chroma_h = chroma_format == ZARN_CHROMA_420 ? 8 : 16;
        f->i_plane = chroma_format == ZARN_CHROMA_444 ? 3 : 2;
        f->i_csp = chroma_format == ZARN_CHROMA_444 ? 9 : chroma_format == ZARN_CHROMA_422 ? 7 : 3;
        for (int p = 0; p < f->i_plane; p++) {
            int rows = p == 0 || chroma_format == ZARN_CHROMA_444 ? 16 * h : chroma_h * h;
            /* Only 4:2:0 chroma has half the rows of luma, so only there is the vertical border
               halved. */
            int b = p == 0 || chroma_format != ZARN_CHROMA_420 ? border : border / 2;
            planes[p].assign((size_t)stride * (rows + 2 * b), 0);
            f->i_stride[p] = stride;
            f->i_width[p] = p == 0 || chroma_format == ZARN_CHROMA_444 ? 16 * w : 8 * w;
            f->i_height[p] = rows;
            /* Skips the top border and the left 32 samples, so small negative coordinates stay
               inside the buffer. For a progressive 3x3 frame in 4:2:0 the stride is 112, giving
               luma offset 112 * 32 + 32 = 3616 and chroma offset 112 * 16 + 32 = 1824. */
            f->plane[p] = planes[p].data() + (size_t)stride * b + 32;
            /* All four entries alias the full-sample plane; nothing is interpolated here. */
            for (int k = 0; k < 4; k++)
                f->hpel_planes[p][k] = f->plane[p];
        }
        f->i_poc = 0;
    }
    ~TestFrame() { zarn_free_aligned(f); }
    /* A copy would free f twice and keep pointers into the other object's vectors. */
    TestFrame(const TestFrame &) = delete;
    TestFrame &operator=(const TestFrame &) = delete;
};

struct MbSetup {
    int width = 3, height = 3;
    int chroma_format = ZARN_CHROMA_420;
    int cabac = 1;
    int bframes = 1;
    int frameref = 3;
    int interlaced = 0;
    int slice_type = ZARN_SLICE_TYPE_P;
    int refs[2] = {2, 1};
};

/* An encoder context with its tables, a reconstruction and a source frame and
 * reference frames. */
struct MbContext {
    zarn_encoder *h = nullptr;
    std::unique_ptr<TestFrame> recon, fenc;
    /* Owns the frames that h->ref_list points to, so they must live as long as h uses them. */
    std::vector<std::unique_ptr<TestFrame>> refs[2];

    explicit MbContext(const MbSetup &s)
    {
        h = (zarn_encoder *)zarn_alloc_aligned(sizeof(zarn_encoder));
        memset((void *)h, 0, sizeof(zarn_encoder));
        zarn_param *p = &h->param;
        p->i_width = 16 * s.width;
        p->i_height = 16 * s.height;
        p->b_cabac = s.cabac;
        p->i_bframes = s.bframes;
        p->i_frameref = s.frameref;
        p->b_interlaced = s.interlaced;
        p->i_threads = 1;
        p->analyse.i_subme = 7;
        p->analyse.i_direct = 1;
        p->analyse.b_weightb = 1;
        p->analyse.i_me_range = 16;
        p->analyse.i_mv_range = 512;
        /* The context acts as its own single thread. */
        h->thread[0] = h;
        h->i_thread_frames = 1;
        zarn_mc_kernels_init(0, &h->mc_kernels, 0);
        h->mc_kernels.prefetch_source = h->mc_kernels.prefetch_source_420;
        zarn_mb_context *mb = &h->mb;
        mb->i_width_in_mbs = s.width;
        mb->i_height_in_mbs = s.height;
        mb->i_size_in_mbs = s.width * s.height;
        mb->i_chroma_shift_x = s.chroma_format != ZARN_CHROMA_444;
        mb->i_chroma_shift_y = s.chroma_format == ZARN_CHROMA_420;
        h->sps->i_width_in_mbs = s.width;
        h->sps->i_height_in_mbs = s.height;
        h->sps->i_chroma_format_idc = s.chroma_format;
        /* Rows are picked by chroma format minus one, so the format must be 1 to 3. Entry i is the
           chroma block size for partition size i; 4:4:4 maps each size to itself. */
        static const uint8_t chroma_sizes[3][7] = {
            {ZARN_PART_8x8, ZARN_PART_8x4, ZARN_PART_4x8, ZARN_PART_4x4, ZARN_PART_4x2, ZARN_PART_2x4, ZARN_PART_2x2},
            {ZARN_PART_8x16, ZARN_PART_8x8, ZARN_PART_4x16, ZARN_PART_4x8, ZARN_PART_4x4, ZARN_PART_2x8,
             ZARN_PART_2x4},
            {0, 1, 2, 3, 4, 5, 6},
        };
        memcpy(h->chroma_partition_size, chroma_sizes[s.chroma_format - 1], 7);
        /* These calls receive only h, so the dimensions and parameters are set first. ASSERT
           macros cannot be used in a constructor, so a failure is recorded and construction goes
           on. */
        EXPECT_EQ(zarn_mb_tables_alloc(h), 0);
        EXPECT_EQ(zarn_mb_thread_alloc(h, 0), 0);

        recon.reset(new TestFrame(s.width, s.height, s.chroma_format, s.interlaced));
        fenc.reset(new TestFrame(s.width, s.height, s.chroma_format, s.interlaced));
        h->recon_frame = recon->f;
        h->fenc = fenc->f;
        recon->f->i_poc = fenc->f->i_poc = 8;
        for (int l = 0; l < 2; l++) {
            h->i_ref[l] = s.slice_type == ZARN_SLICE_TYPE_I ? 0 : l == 1 && s.slice_type != ZARN_SLICE_TYPE_B ? 0 : s.refs[l];
            for (int i = 0; i < h->i_ref[l]; i++) {
                refs[l].emplace_back(new TestFrame(s.width, s.height, s.chroma_format, s.interlaced));
                zarn_frame *r = refs[l].back()->f;
                /* Both lists run from nearest to farthest around the current POC 8: 6, 4, ... in
                   list 0 and 10, 12, ... in list 1. */
                r->i_poc = l == 0 ? 6 - 2 * i : 10 + 2 * i;
                /* List 0 counts down from 3 and list 1 from 7, so the numbers stay distinct with
                   up to four references per list. */
                r->i_frame_num = 3 - i + 4 * l;
                h->ref_list[l][i] = r;
            }
        }
        h->mb.i_ref_count[0] = h->i_ref[0];
        h->mb.i_ref_count[1] = h->i_ref[1];
        h->sh.i_type = s.slice_type;
        h->sh.i_first_mb = 0;
        h->sh.b_direct_spatial_mv_pred = 1;
        h->i_thread_row_start = 0;
        h->i_thread_row_end = s.height;
    }

    ~MbContext()
    {
        /* The reverse of the allocation order; h goes last because both calls take it. */
        zarn_mb_thread_free(h, 0);
        zarn_mb_tables_free(h);
        zarn_free_aligned(h);
    }

    /* Kept out of the constructor so that a test can first change the slice header or frames, for
       instance set b_mbaff. The bipred step runs only for B slices, the ones with list 1
       references. */
    void frame_and_slice_setup()
    {
        zarn_mb_frame_setup(h);
        if (h->sh.i_type == ZARN_SLICE_TYPE_B)
            zarn_mb_bipred_setup(h);
        zarn_mb_thread_setup(h);
    }

    /* Marks every macroblock before xy as coded in the current slice. */
    void mark_coded_before(int xy)
    {
        /* A slice is identified by its first macroblock's address, so set i_first_mb before
           calling this. Marking starts at macroblock 0 whatever that address is, and xy itself is
           left alone. */
        for (int i = 0; i < xy; i++)
            h->mb.slice_of_mb[i] = (uint16_t)h->sh.i_first_mb;
    }
};

#endif
