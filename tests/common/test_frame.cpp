/*
 * Frame geometry and buffer layout, the frame pool and its lock.
 */
#include "tests/common/test_frame_util.h"

#include <algorithm>
#include <pthread.h>

/* ---- Geometry ----------------------------------------------------------------- */

struct stride_case {
    int width;
    uint32_t cpu;
    int stride;
};

// The fixture holds no state: each case opens its own context, because the CPU flags and the width
// must be set before the frame is laid out.
class FrameStride : public ::testing::TestWithParam<stride_case> {};

// The expected stride is the width rounded up to whole macroblocks, plus 64 samples of border,
// rounded up to an alignment unit, and moved on by one more unit if that gives a multiple of 1024.
// For 1950 with ZARN_CPU_CACHE64: 1952 + 64 = 2016, rounded to 64 gives 2048, and one more unit
// gives 2112.
TEST_P(FrameStride, FollowsAlignmentAndAvoidsMultiplesOf1024)
{
    const stride_case &c = GetParam();
    frame_test_config cfg;
    cfg.width = c.width;
    cfg.height = 64;
    cfg.cpu = c.cpu;
    frame_test_context t(cfg);
    frame_holder f(t.h, 0);
    ASSERT_NE(f.frame, nullptr);
    EXPECT_EQ(f.frame->i_stride[0], c.stride);
    // Chroma is one plane of interleaved U/V pairs, so a row has as many samples as a luma row and
    // shares its stride.
    EXPECT_EQ(f.frame->i_stride[1], c.stride);
    // The frame records the coded width, not the picture width: 1950 becomes 1952 and 1000 becomes
    // 1008.
    EXPECT_EQ(f.frame->i_width[0], (c.width + 15) / 16 * 16);
}

INSTANTIATE_TEST_SUITE_P(
    Widths, FrameStride,
    ::testing::Values(stride_case{1920, 0, 1984},               /* 1920 + 64 */
                      stride_case{960, 0, 1040},                /* 1024 is moved by one unit */
                      stride_case{1000, 0, 1072},               /* 1008 + 64 */
                      stride_case{1000, ZARN_CPU_AVX, 1088},    /* rounded to 32 */
                      stride_case{1000, ZARN_CPU_CACHE32, 1088},
                      stride_case{1000, ZARN_CPU_CACHE64, 1088},
                      stride_case{960, ZARN_CPU_CACHE64, 1088}, /* 1024 + 64 */
                      stride_case{1950, ZARN_CPU_CACHE64, 2048 + 64}));

TEST(FrameGeometry, PlanesOfHd420)
{
    frame_test_config cfg;
    cfg.width = 1920;
    cfg.height = 1080;
    frame_test_context t(cfg);
    frame_holder f(t.h, 1);
    ASSERT_NE(f.frame, nullptr);
    const zarn_frame *fr = f.frame;
    EXPECT_EQ(fr->i_csp, ZARN_CSP_NV12);
    EXPECT_EQ(fr->i_plane, 2);
    EXPECT_EQ(fr->i_width[0], 1920);
    // 1080 rows round up to 68 macroblock rows, 68 * 16 = 1088. The chroma and lowres heights
    // below are half of this, not of 1080.
    EXPECT_EQ(fr->i_height[0], 1088);
    EXPECT_EQ(fr->i_width[1], 960);  /* U/V pairs */
    EXPECT_EQ(fr->i_height[1], 544);
    EXPECT_EQ(fr->i_lowres_width, 960);
    EXPECT_EQ(fr->i_lowres_height, 544);
    /* Visible origins: below the border, 32 samples in. */
    EXPECT_EQ(fr->plane[0] - fr->plane_buffer[0], 1984 * 32 + 32);
    // The vertical border is halved with the chroma height, 16 rows instead of 32. The horizontal
    // offset stays 32 samples because these are 16 pairs.
    EXPECT_EQ(fr->plane[1] - fr->plane_buffer[1], 1984 * 16 + 32);
    /* The first row of every plane starts on a 32-byte boundary. */
    for (int p = 0; p < 2; p++)
        EXPECT_EQ((uintptr_t)fr->plane[p] % 32, 0u);
    // Index 0 is left out because it is the full-pel plane, whose alignment was checked above.
    for (int k = 1; k < 4; k++)
        EXPECT_EQ((uintptr_t)fr->hpel_planes[0][k] % 32, 0u);
    /* Half-pel planes one luma area apart: stride x (1088 + 64) samples,
     * moved by 128 when a multiple of 1024. */
    int64_t area = 1984LL * (1088 + 64);
    // This size does hit the adjustment: 1984 * 1152 = 2285568 is 2232 * 1024, so the planes are
    // expected 2285696 samples apart.
    if (area % 1024 == 0)
        area += 128;
    EXPECT_EQ(fr->hpel_planes[0][1] - fr->hpel_planes[0][0], area);
    // The vector array has one entry in front of the first macroblock, so index -1 is valid here
    // and must read as zero.
    EXPECT_EQ(fr->mv_per_mb[-1][0], 0);
    EXPECT_EQ(fr->mv_per_mb[-1][1], 0);
    EXPECT_EQ(fr->mv[1], nullptr); /* no B-frames */
    // The tests that expect an integral image set cfg.me to ZARN_ME_ESA. This one leaves the
    // default, and no integral is laid out.
    EXPECT_EQ(fr->integral, nullptr);
    EXPECT_EQ(fr->p_base_frame, fr);
    // A new frame carries -1 in its order, timestamp and finished-row fields, since 0 is a real
    // value for them.
    EXPECT_EQ(fr->i_poc, -1);
    EXPECT_EQ(fr->i_pts, -1);
    EXPECT_EQ(fr->i_rows_done, -1);
    EXPECT_EQ(fr->b_recon_frame, 1);
}

// Interlaced coding doubles the vertical border to 64 luma and 32 chroma rows, which leaves each
// field 32 and 16 rows of its own. The field copies have the same layout as the frame planes, so
// one offset formula serves both.
TEST(FrameGeometry, InterlacedBordersAndFieldCopies)
{
    frame_test_config cfg;
    cfg.width = 64;
    cfg.height = 64;
    cfg.interlaced = 1;
    frame_test_context t(cfg);
    frame_holder f(t.h, 1);
    ASSERT_NE(f.frame, nullptr);
    const zarn_frame *fr = f.frame;
    const int s = fr->i_stride[0];
    EXPECT_EQ(fr->plane[0] - fr->plane_buffer[0], s * 64 + 32);
    EXPECT_EQ(fr->plane[1] - fr->plane_buffer[1], s * 32 + 32);
    EXPECT_EQ(fr->field_plane[0] - fr->field_plane_buffer[0], s * 64 + 32);
    EXPECT_EQ(fr->field_plane[1] - fr->field_plane_buffer[1], s * 32 + 32);
    ASSERT_NE(fr->field, nullptr);
    for (int k = 0; k < 4; k++)
        EXPECT_NE(fr->field_hpel_planes[0][k], nullptr);
}

// With subme at 0 the half-pel planes are not allocated. Entry 0 still points at the luma plane
// itself, so code that reads only the full-pel entry needs no special case.
TEST(FrameGeometry, WithoutSubpelOnlyTheFullPelPlane)
{
    frame_test_config cfg;
    cfg.subme = 0;
    frame_test_context t(cfg);
    frame_holder f(t.h, 1);
    ASSERT_NE(f.frame, nullptr);
    EXPECT_EQ(f.frame->hpel_planes[0][0], f.frame->plane[0]);
    for (int k = 1; k < 4; k++)
        EXPECT_EQ(f.frame->hpel_planes[0][k], nullptr);
}

/* Every sub-area lies inside the frame's buffer and no two overlap: a writer of
 * one plane's whole padded area never touches another's. */
TEST(FrameGeometry, SubAreasAreDisjoint)
{
    for (int csp : {ZARN_CSP_I420, ZARN_CSP_I422, ZARN_CSP_I444}) {
        // A build without all chroma layouts can only lay out 4:2:0, so the other two are skipped.
        if (!ZARN_CHROMA_ALL && csp != ZARN_CSP_I420)
            continue;
        for (int kind = 0; kind < 2; kind++) {
            // The options below switch on as many optional areas as possible, because an area that
            // is absent has a null pointer and adds nothing to the overlap check.
            frame_test_config cfg;
            cfg.csp = csp;
            cfg.width = 80;
            cfg.height = 48;
            cfg.interlaced = 1;
            cfg.bframes = 2;
            cfg.me = ZARN_ME_ESA;
            cfg.have_lowres = 1;
            cfg.aq = 1;
            cfg.mb_flags = 1;
            frame_test_context t(cfg);
            // This must be set before the first frame is obtained, as the buffer is laid out then.
            // It adds the second half of the integral area counted below.
            t.h->frames.b_sub8x8_integral = 1;
            frame_holder f(t.h, kind);
            ASSERT_NE(f.frame, nullptr);
            const zarn_frame *fr = f.frame;
            const int64_t mbs = t.h->mb.i_size_in_mbs, s = fr->i_stride[0];
            const int64_t sp = sizeof(pixel);
            // The height gains 64 border rows above and 64 below, and the area grows by 128
            // samples when it is a multiple of 1024, the same rule as in PlanesOfHd420.
            const int64_t luma_area = s * (fr->i_height[0] + 128) + ((s * (fr->i_height[0] + 128)) % 1024 ? 0 : 128);
            std::vector<std::pair<uintptr_t, uintptr_t>> areas;
            // Areas are half-open byte ranges, so two that touch do not overlap. Null pointers are
            // areas that this kind of frame lacks.
            auto add = [&](const void *p, int64_t bytes) {
                if (p)
                    areas.push_back({(uintptr_t)p, (uintptr_t)p + (uintptr_t)bytes});
            };
            // In a reconstructed frame the buffer of a luma-like plane holds four areas in a row:
            // the full-pel plane and its three half-pel planes.
            const int sub = kind == 1 ? 4 : 1;
            // In 4:4:4 all three planes are laid out like luma. The other layouts have one such
            // plane, and their chroma plane is added separately below.
            for (int p = 0; p < (csp == ZARN_CSP_I444 ? 3 : 1); p++) {
                add(fr->plane_buffer[p], luma_area * sp * sub);
                add(fr->field_plane_buffer[p], luma_area * sp * sub);
            }
            if (csp != ZARN_CSP_I444) {
                // The 64-row border is halved only where chroma has half the rows, which is 4:2:0.
                // 4:2:2 keeps all 64.
                const int64_t rows = fr->i_height[1] + 2 * (csp == ZARN_CSP_I420 ? 32 : 64);
                add(fr->plane_buffer[1], s * rows * sp);
                add(fr->field_plane_buffer[1], s * rows * sp);
            }
            for (int j = 0; j < 4; j++)
                for (int i = 0; i < 4; i++) {
                    add(fr->i_row_satd_sums[j][i], 4 * t.h->mb.i_height_in_mbs);
                    add(fr->lowres_mb_costs[j][i], 2 * (mbs + 3));
                }
            for (int j = 0; j < 2; j++)
                for (int i = 0; i < 3; i++) {
                    add(fr->lowres_vectors[j][i], 4 * mbs);
                    add(fr->lowres_vector_costs[j][i], 4 * mbs);
                }
            add(fr->mb_type, mbs);
            add(fr->mb_partition, mbs);
            // 64 bytes per macroblock are sixteen vectors of 4 bytes each.
            add(fr->mv[0], 64 * mbs);
            add(fr->mv[1], 64 * mbs);
            // The pointer is moved past the extra entry in front, so the area starts one entry
            // earlier. The null test comes first to avoid arithmetic on a null pointer.
            add(fr->mv_per_mb ? fr->mv_per_mb - 1 : nullptr, 4 * (mbs + 1));
            add(fr->ref[0], 4 * mbs);
            add(fr->ref[1], 4 * mbs);
            add(fr->i_bits_per_row, 4 * t.h->mb.i_height_in_mbs);
            // Entries are 2 bytes wide, and the last factor of 2 counts both integral images, the
            // 8x8 sums and the 4x4 sums.
            add(fr->plane_buffer[3], 2 * s * (fr->i_height[0] + 128) * 2);
            add(fr->field, mbs);
            add(fr->used_qp, mbs);
            // Four half-size phases share this buffer, each with 32 border rows above and below.
            add(fr->lowres_buffer, 4 * sp * fr->i_lowres_stride * (fr->i_lowres_height + 64));
            add(fr->i_inherited_cost, 2 * (mbs + 7));
            add(fr->i_lowres_intra_cost, 2 * (mbs + 3));
            add(fr->f_mb_qp_offset, 4 * mbs);
            add(fr->f_mb_qp_offset_aq, 4 * mbs);
            add(fr->i_inv_qscale_weight, 2 * (mbs + 3));
            // Once sorted by start address, comparing neighbours is enough: if each area ends
            // before the next begins, no two can overlap. [0, 64) and [64, 128) pass, [0, 65) and
            // [64, 128) do not.
            std::sort(areas.begin(), areas.end());
            for (size_t i = 1; i < areas.size(); i++)
                EXPECT_LE(areas[i - 1].second, areas[i].first) << "layout " << csp << " kind " << kind;
            ASSERT_FALSE(areas.empty());
            EXPECT_GE(areas.front().first, (uintptr_t)fr->p_buffer);
            /* The whole padded areas can be written (the sanitizers check). */
            for (auto &a : areas)
                memset((void *)a.first, 0x5a, a.second - a.first);
            if (kind == 0) {
                /* The intra cost keeps 16 bits; the pair costs only 14. */
                EXPECT_NE(fr->i_lowres_intra_cost, nullptr);
                EXPECT_NE(fr->lowres[3], nullptr);
            } else {
                // The origin of the integral matches that of the interlaced luma plane, 64 rows
                // down and 32 in, counted in 16-bit entries whatever the size of a pixel.
                EXPECT_EQ(fr->integral - (uint16_t *)fr->plane_buffer[3], s * 64 + 32);
            }
        }
    }
}

// The macroblock counts are written straight into the encoder after a normal setup. No frame has
// been obtained before, so the pool has nothing to hand out and each call must reach the
// allocation. 1 << 27 macroblocks are 2^31 samples across, one more than a 32-bit int can hold.
TEST(FrameGeometry, OversizedFramesFailCleanly)
{
    frame_test_config cfg;
    frame_test_context t(cfg);
    /* Sizes whose byte counts overflow 32 bits (and planes int offsets). */
    const int sizes[][2] = {{40000, 40000}, {1 << 27, 4}, {4, 1 << 27}};
    for (auto &s : sizes) {
        t.h->mb.i_width_in_mbs = s[0];
        t.h->mb.i_height_in_mbs = s[1];
        // Clearing the log ties the message found below to this size and not to the one before.
        t.log.clear();
        EXPECT_EQ(zarn_frame_obtain(t.h, 1), nullptr);
        EXPECT_NE(t.log.find("cannot allocate frames"), std::string::npos) << t.log;
    }
}

TEST(FrameGeometry, UnknownStorageLayoutFails)
{
    frame_test_config cfg;
    frame_test_context t(cfg);
    // The layout is changed only after the context has opened with a valid one, so the failure
    // comes from obtaining the frame.
    t.h->param.i_csp = ZARN_CSP_NONE;
    EXPECT_EQ(zarn_frame_obtain(t.h, 0), nullptr);
}

/* ---- Pool ------------------------------------------------------------------------ */

TEST(FramePool, RecycledFramesAreStacks)
{
    frame_test_context t;
    zarn_frame *a = zarn_frame_obtain(t.h, 0);
    zarn_frame *b = zarn_frame_obtain(t.h, 0);
    zarn_frame *r = zarn_frame_obtain(t.h, 1);
    ASSERT_TRUE(a && b && r);
    EXPECT_EQ(a->i_reference_count, 1);
    EXPECT_EQ(r->b_recon_frame, 1);
    // The order matters: b is released after a, so b is on top of the stack and must come back
    // first.
    zarn_frame_release(t.h, a);
    zarn_frame_release(t.h, b);
    zarn_frame_release(t.h, r);
    EXPECT_EQ(t.recycled_count(0), 2);
    EXPECT_EQ(t.recycled_count(1), 1);
    /* The frame released last comes back first, with its per-use state reset. */
    b->b_keyframe = 1;
    b->b_corrupt = 1;
    b->weight[3][1].i_scale = 5;
    zarn_frame *again = zarn_frame_obtain(t.h, 0);
    EXPECT_EQ(again, b);
    EXPECT_EQ(again->i_reference_count, 1);
    EXPECT_EQ(again->b_keyframe, 0);
    EXPECT_EQ(again->b_corrupt, 0);
    // This flag resets to 1, unlike its neighbours, so clearing the whole group to zero would fail
    // here.
    EXPECT_EQ(again->b_scenecut_candidate, 1);
    EXPECT_EQ(again->weight[3][1].i_scale, 0);
    // Reconstructed frames come from their own list, so r returns although a is still recycled on
    // list 0.
    EXPECT_EQ(zarn_frame_obtain(t.h, 1), r);
    zarn_frame_release(t.h, again);
    zarn_frame_release(t.h, r);
}

TEST(FramePool, HeldFrameRecyclesOnLastRelease)
{
    frame_test_context t;
    zarn_frame *a = zarn_frame_obtain(t.h, 0);
    // The count is now 2, so the first release below only lowers it and the second one recycles
    // the frame.
    zarn_frame_hold(a);
    zarn_frame_release(t.h, a);
    EXPECT_EQ(t.recycled_count(0), 0);
    zarn_frame_release(t.h, a);
    EXPECT_EQ(t.recycled_count(0), 1);
}

TEST(FramePool, SlicesStartAtThreadCountWithSlicedThreads)
{
    frame_test_context t;
    // The thread settings must be in place before the holder obtains its frame, because i_slices
    // is set at that moment.
    t.h->param.b_sliced_threads = 1;
    t.h->param.i_threads = 4;
    frame_holder f(t.h, 1);
    EXPECT_EQ(f.frame->i_slices, 4);
}

TEST(FramePool, BlankRecordsHaveTheirOwnList)
{
    frame_test_context t;
    zarn_frame *d = zarn_frame_obtain_blank(t.h);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->b_duplicate, 1);
    EXPECT_EQ(d->i_reference_count, 1);
    zarn_frame_release_blank(t.h, d);
    // List 2 of the context's counter is the blank records. They must not land on list 0, from
    // which real source frames are taken.
    EXPECT_EQ(t.recycled_count(2), 1);
    EXPECT_EQ(t.recycled_count(0), 0);
    EXPECT_EQ(zarn_frame_obtain_blank(t.h), d);
    zarn_frame_release_blank(t.h, d);
}

TEST(FramePoolDeathTest, ReleasingAnUnreferencedFrameStops)
{
    frame_test_context t;
    zarn_frame *a = zarn_frame_obtain(t.h, 0);
    zarn_frame_release(t.h, a);
    // The death statement runs in a child process, so the parent's pool is unchanged and the test
    // can go on with the blank record. The count is already 0 here, which breaks the condition
    // quoted in the expected message.
    EXPECT_DEATH(zarn_frame_release(t.h, a), "frame->i_reference_count > 0");
    zarn_frame *d = zarn_frame_obtain_blank(t.h);
    zarn_frame_release_blank(t.h, d);
    EXPECT_DEATH(zarn_frame_release_blank(t.h, d), "frame->i_reference_count > 0");
}

/* The caller's flag bytes go back when the frame is done with, once. */
static int flags_freed;
// Installed as the frame's free callback. It really frees the calloc'ed bytes, so a second call
// would be a double free as well as a wrong count.
static void count_flags_free(void *p)
{
    flags_freed++;
    free(p);
}

TEST(FramePool, MacroblockFlagsAreReleasedWithTheFrame)
{
    frame_test_config cfg;
    cfg.mb_flags = 1;
    frame_test_context t(cfg);
    zarn_picture pic;
    zarn_picture_clear(&pic);
    ASSERT_EQ(zarn_picture_alloc_planes(&pic, ZARN_CSP_I420 | (ZARN_HIGH_BIT_DEPTH ? ZARN_CSP_FLAG_16BIT : 0),
                                        cfg.width, cfg.height), 0);
    flags_freed = 0;
    zarn_frame *a = zarn_frame_obtain(t.h, 0);
    pic.side_data.mb_flags = (uint8_t *)calloc(1, (size_t)t.h->mb.i_size_in_mbs);
    pic.side_data.mb_flags_free = count_flags_free;
    ASSERT_EQ(zarn_frame_import_picture(t.h, a, &pic), 0);
    // The import takes over the pointer itself rather than a copy, which is why the frame has to
    // call the callback later.
    EXPECT_EQ(a->mb_flags, pic.side_data.mb_flags);
    zarn_frame_hold(a);
    zarn_frame_release(t.h, a);
    EXPECT_EQ(flags_freed, 0); /* still referenced */
    zarn_frame_release(t.h, a);
    EXPECT_EQ(flags_freed, 1);
    EXPECT_EQ(a->mb_flags, nullptr);
    /* A recycled frame carries no flags into its next use or its freeing. */
    zarn_frame *b = zarn_frame_obtain(t.h, 0);
    EXPECT_EQ(b, a);
    // The callback must be gone as well as the pointer, or the next release could call it again
    // for bytes already freed.
    EXPECT_EQ(b->mb_flags_free, nullptr);
    zarn_frame_release(t.h, b);
    EXPECT_EQ(flags_freed, 1);
    zarn_picture_free_planes(&pic);
}

/* The encode thread and the lookahead thread take and release frames at the
 * same time; every frame must end on a recycled list exactly once. */
struct pool_worker {
    zarn_encoder *h;
    int kind;
    // Number of obtain and release rounds the thread runs.
    int rounds;
};

// Odd rounds flip the kind of the second frame, so both threads work on both lists. The extra hold
// makes the first release of a only lower the count. Failure is reported through the thread's
// return value, null meaning success.
static void *pool_worker_run(void *arg)
{
    pool_worker *w = (pool_worker *)arg;
    for (int i = 0; i < w->rounds; i++) {
        zarn_frame *a = zarn_frame_obtain(w->h, w->kind);
        zarn_frame *b = zarn_frame_obtain(w->h, w->kind ^ (i & 1));
        if (!a || !b)
            return (void *)1;
        zarn_frame_hold(a);
        zarn_frame_release(w->h, b);
        zarn_frame_release(w->h, a);
        zarn_frame_release(w->h, a);
    }
    return nullptr;
}

TEST(FramePool, ConcurrentObtainAndRelease)
{
    frame_test_config cfg;
    cfg.width = 16;
    cfg.height = 16;
    frame_test_context t(cfg);
    pool_worker w[2] = {{t.h, 0, 2000}, {t.h, 1, 2000}};
    pthread_t th[2];
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(pthread_create(&th[i], nullptr, pool_worker_run, &w[i]), 0);
    for (int i = 0; i < 2; i++) {
        void *r;
        // Both threads are joined before the lists are read, so the checks below need no lock.
        pthread_join(th[i], &r);
        EXPECT_EQ(r, nullptr);
    }
    /* At most four frames are in use at once, of either kind. */
    const int n0 = t.recycled_count(0), n1 = t.recycled_count(1);
    // Two threads hold two frames each, so a kind never needs more than four, and the two lists
    // together hold at most 4 + 4 = 8.
    EXPECT_LE(n0 + n1, 8);
    std::vector<zarn_frame *> all;
    for (int k = 0; k < 2; k++)
        for (int i = 0; i < t.recycled_count(k); i++)
            all.push_back(t.h->frames.recycled[k][i]);
    // Sorting brings equal pointers together, so a frame recycled twice shows up as an adjacent
    // pair.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    for (int k = 0; k < 2; k++)
        for (int i = 0; i < t.recycled_count(k); i++) {
            EXPECT_EQ(t.h->frames.recycled[k][i]->i_reference_count, 0);
            EXPECT_EQ(t.h->frames.recycled[k][i]->b_recon_frame, k);
        }
}
