/*
 * The motion-compensation table: which member each slot holds for a
 * capability word, and the defining cases of the portable kernels that the
 * checker's random inputs do not single out.
 */
#include "common/context.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

/* ---- Table contents ------------------------------------------------------------ */

struct mc_slot {
    // The slot's source spelling, used for lookups by text and in failure messages.
    const char *slot;
    // Reads the slot from whichever table is passed in, so one list can inspect tables built for
    // different capability words.
    const void *(*get)(const zarn_mc_kernels *);
    const char *portable; /* the portable member's name; NULL: the slot stays empty */
};

// The field text is turned into a string without expanding it, so an array slot is found under its
// exact spelling, such as avg[ZARN_PART_16x16]. The lambda captures nothing and therefore converts
// to a plain function pointer.
#define SLOT(field, name) {#field, [](const zarn_mc_kernels *t) { return (const void *)t->field; }, name}

// A portable member may fill several slots: the three weighting slots share one table, and both
// 16x16 copies share one function. Copies exist for square blocks only, so the other shapes are
// expected to be null.
const mc_slot mc_slots[] = {
    SLOT(luma_predict, "luma_predict"),
    SLOT(luma_reference, "luma_reference"),
    SLOT(chroma_predict, "chroma_predict"),
    SLOT(avg[ZARN_PART_16x16], "avg_16x16"),
    SLOT(avg[ZARN_PART_16x8], "avg_16x8"),
    SLOT(avg[ZARN_PART_8x16], "avg_8x16"),
    SLOT(avg[ZARN_PART_8x8], "avg_8x8"),
    SLOT(avg[ZARN_PART_8x4], "avg_8x4"),
    SLOT(avg[ZARN_PART_4x8], "avg_4x8"),
    SLOT(avg[ZARN_PART_4x4], "avg_4x4"),
    SLOT(avg[ZARN_PART_4x16], "avg_4x16"),
    SLOT(avg[ZARN_PART_4x2], "avg_4x2"),
    SLOT(avg[ZARN_PART_2x8], "avg_2x8"),
    SLOT(avg[ZARN_PART_2x4], "avg_2x4"),
    SLOT(avg[ZARN_PART_2x2], "avg_2x2"),
    SLOT(copy[ZARN_PART_16x16], "copy_16x16"),
    SLOT(copy[ZARN_PART_16x8], nullptr),
    SLOT(copy[ZARN_PART_8x16], nullptr),
    SLOT(copy[ZARN_PART_8x8], "copy_8x8"),
    SLOT(copy[ZARN_PART_8x4], nullptr),
    SLOT(copy[ZARN_PART_4x8], nullptr),
    SLOT(copy[ZARN_PART_4x4], "copy_4x4"),
    SLOT(copy_16x16_any_align, "copy_16x16"),
    SLOT(chroma_store_interleaved, "chroma_store_interleaved"),
    SLOT(chroma_load_split_source, "chroma_load_split_source"),
    SLOT(chroma_load_split_recon, "chroma_load_split_recon"),
    SLOT(copy_plane, "copy_plane"),
    SLOT(copy_plane_swap_pairs, "copy_plane_swap_pairs"),
    SLOT(copy_plane_interleave, "copy_plane_interleave"),
    SLOT(copy_plane_split, "copy_plane_split"),
    SLOT(copy_plane_split_rgb, "copy_plane_split_rgb"),
    SLOT(copy_plane_split_v210, "copy_plane_split_v210"),
    SLOT(halfpel_filter, "halfpel_filter"),
    SLOT(prefetch_source, nullptr), /* set by the encoder from the chroma format */
    SLOT(prefetch_source_420, "prefetch_source_420"),
    SLOT(prefetch_source_422, "prefetch_source_422"),
    SLOT(prefetch_reference, "prefetch_reference"),
    SLOT(copy_aligned, "copy_aligned"),
    SLOT(zero_aligned, "zero_aligned"),
    SLOT(integral_4h, "integral_4h"),
    SLOT(integral_8h, "integral_8h"),
    SLOT(integral_4v, "integral_4v"),
    SLOT(integral_8v, "integral_8v"),
    SLOT(lowres_core, "lowres_core"),
    SLOT(weight, "weight"),
    SLOT(offset_add, "weight"),
    SLOT(offset_sub, "weight"),
    SLOT(weight_prepare, "weight_prepare"),
    SLOT(mbtree_propagate_amounts, "mbtree_propagate_amounts"),
    SLOT(mbtree_propagate_vectors, "mbtree_propagate_vectors"),
};

TEST(McTable, HasFiftySlots)
{
    // The two checks work together: adding a field to the table without listing it here changes
    // the structure's size and fails the test.
    EXPECT_EQ(ZARN_ARRAY_SIZE(mc_slots), 50);
    EXPECT_EQ(sizeof(zarn_mc_kernels), 50 * sizeof(void *));
}

/* The member of every slot for a capability word: every slot holds a named
 * member (the portable kernel without capabilities, and the portable
 * macroblock-tree steps with the cpu-independent setting). The x86 members a
 * word gets are pinned by the checker's stored lists (tests/checker/golden). */
struct table_case {
    const char *name;
    // The capability bits handed to the init function.
    uint32_t cpu;
    // When nonzero, the macroblock-tree steps must stay portable whatever the capability bits say.
    int cpu_independent;
};

// Levels are cumulative, so a word for a level includes the bits below it. The slow, fast and
// cache-line flags are left out and added by the tests that need them.
const uint32_t SSE2_WORD = ZARN_CPU_MMX | ZARN_CPU_MMX2 | ZARN_CPU_SSE | ZARN_CPU_SSE2;
const uint32_t AVX2_WORD = SSE2_WORD | ZARN_CPU_SSE3 | ZARN_CPU_SSSE3 | ZARN_CPU_SSE4 | ZARN_CPU_SSE42 |
                           ZARN_CPU_AVX | ZARN_CPU_FMA3 | ZARN_CPU_AVX2;

class McTableContents : public ::testing::TestWithParam<table_case> {};

// These slots point to an array of functions, one per width class, rather than to a function, so
// the name lookup needs different handling.
bool is_weight_table(const char *slot)
{
    return !strcmp(slot, "weight") || !strcmp(slot, "offset_add") || !strcmp(slot, "offset_sub");
}

TEST_P(McTableContents, EverySlotHoldsItsMember)
{
    zarn_mc_kernels table;
    // A slot the init misses keeps this pattern, which is neither null nor a listed member, so the
    // checks below notice it.
    memset(&table, 0xa5, sizeof(table)); /* the init fills every slot itself */
    zarn_mc_kernels_init(GetParam().cpu, &table, GetParam().cpu_independent);
    for (const mc_slot &s : mc_slots) {
        const void *fn = s.get(&table);
        // An empty slot must be null rather than hold some other member.
        if (!s.portable) {
            EXPECT_EQ(fn, nullptr) << s.slot;
            continue;
        }
        const char *name = zarn_mc_kernel_name(fn);
        // The portable weighting table has a name of its own, but the tables of higher levels need
        // not. For those, the functions inside are looked up instead.
        if (!name && is_weight_table(s.slot)) {
            /* A level's weighting table: each width class holds a named member. */
            const zarn_weight_fn *t = (const zarn_weight_fn *)fn;
            for (int k = 0; k < ZARN_WEIGHT_CLASSES; k++)
                EXPECT_NE(zarn_mc_kernel_name((const void *)t[k]), nullptr) << s.slot << " entry " << k;
            // An unnamed table is acceptable only when some capability is present; with an empty
            // word the named portable table is required.
            EXPECT_NE(GetParam().cpu, 0u) << s.slot;
            continue;
        }
        // Stops here on null, because the string comparison below needs a real name.
        ASSERT_NE(name, nullptr) << s.slot << " holds a member missing from the name list";
        const bool b_mbtree = !strncmp(s.slot, "mbtree", 6);
        // For other words the exact member is left open and only its presence in the name list is
        // required.
        if (!GetParam().cpu || (b_mbtree && GetParam().cpu_independent))
            EXPECT_STREQ(name, s.portable) << s.slot;
    }
}

// Besides the regular levels, the words include odd mixtures such as SSSE3 without SSE2, and all
// bits at once, because the level walk has to cope with gaps. The labels become test names, so
// they use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Words, McTableContents,
    ::testing::Values(table_case{"portable", 0, 0}, table_case{"mmx", ZARN_CPU_MMX, 0},
                      table_case{"mmx2_sse", ZARN_CPU_MMX | ZARN_CPU_MMX2 | ZARN_CPU_SSE, 0},
                      table_case{"sse2", SSE2_WORD, 0},
                      table_case{"sse2_slow", SSE2_WORD | ZARN_CPU_SSE2_SLOW, 0},
                      table_case{"ssse3_without_sse2", ZARN_CPU_MMX | ZARN_CPU_MMX2 | ZARN_CPU_SSSE3, 0},
                      table_case{"avx2_without_ssse3", SSE2_WORD | ZARN_CPU_AVX | ZARN_CPU_AVX2, 0},
                      table_case{"avx2_cache64_atom", AVX2_WORD | ZARN_CPU_CACHE64 | ZARN_CPU_SLOW_ATOM, 0},
                      table_case{"every_flag", 0xffffffffu, 0},
                      table_case{"every_flag_cpu_independent", 0xffffffffu, 1}),
    [](const ::testing::TestParamInfo<table_case> &info) { return std::string(info.param.name); });

// Returns null both for an unknown slot spelling and for a member without a name, so callers that
// need a string must rule these out.
const char *member_name(const zarn_mc_kernels &t, const char *slot)
{
    for (const mc_slot &s : mc_slots)
        if (!strcmp(s.slot, slot))
            return zarn_mc_kernel_name(s.get(&t));
    return nullptr;
}

/* Level-walk rules that the stored lists show only as a whole. */
TEST(McTable, SsseThreeWithoutSseTwoGetsNothingBeyondMmx2AndSse)
{
    zarn_mc_kernels a, b;
    zarn_mc_kernels_init(ZARN_CPU_MMX | ZARN_CPU_MMX2 | ZARN_CPU_SSE | ZARN_CPU_SSSE3, &a, 0);
    zarn_mc_kernels_init(ZARN_CPU_MMX | ZARN_CPU_MMX2 | ZARN_CPU_SSE, &b, 0);
    // Comparing raw bytes works because the structure is nothing but pointers and has no padding.
    EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0);
}

TEST(McTable, MmxAloneFillsOnlySplitsIntegralsAndMemory)
{
    zarn_mc_kernels t;
    zarn_mc_kernels_init(ZARN_CPU_MMX, &t, 0);
    for (const mc_slot &s : mc_slots) {
        // Empty slots and unnamed weighting tables could give a null name, from which a
        // std::string must not be built.
        if (!s.portable || is_weight_table(s.slot))
            continue;
        const std::string name = member_name(t, s.slot);
        // Matches the last four characters, so a name ending in _mmx2 does not pass as an MMX
        // member.
        const bool b_mmx = name.size() > 4 && name.compare(name.size() - 4, 4, "_mmx") == 0;
        if (b_mmx)
            continue;
        // Whatever MMX does not replace has to be the portable member.
        EXPECT_EQ(name, s.portable) << s.slot;
    }
#if !ZARN_HIGH_BIT_DEPTH
    EXPECT_STREQ(member_name(t, "copy_plane_split"), "copy_plane_split_mmx");
    EXPECT_STREQ(member_name(t, "integral_4v"), "integral_4v_mmx");
    EXPECT_STREQ(member_name(t, "zero_aligned"), "zero_aligned_mmx");
#endif
    // Placed outside the condition because it holds at both bit depths.
    EXPECT_STREQ(member_name(t, "chroma_load_split_recon"), "chroma_load_split_recon_mmx");
}

#if !ZARN_HIGH_BIT_DEPTH
TEST(McTable, SseTwoFastWithoutCache64KeepsTheSseTwoLumaPredictionAbove)
{
    zarn_mc_kernels t;
    zarn_mc_kernels_init(SSE2_WORD | ZARN_CPU_SSE2_FAST, &t, 0);
    EXPECT_STREQ(member_name(t, "luma_predict"), "luma_predict_sse2");
    zarn_mc_kernels_init(AVX2_WORD | ZARN_CPU_SSE2_FAST, &t, 0);
    // The fast-SSE2 flag alone holds luma prediction at its SSE2 member even when AVX2 is present,
    // while the reference variant moves on. Adding the 64-byte cache flag selects the SSSE3
    // cache-line member instead.
    EXPECT_STREQ(member_name(t, "luma_predict"), "luma_predict_sse2");
    EXPECT_STREQ(member_name(t, "luma_reference"), "luma_reference_avx2");
    zarn_mc_kernels_init(AVX2_WORD | ZARN_CPU_SSE2_FAST | ZARN_CPU_CACHE64, &t, 0);
    EXPECT_STREQ(member_name(t, "luma_predict"), "luma_predict_ssse3_cache64");
}

TEST(McTable, SseTwoSlowKeepsTheMmx2AveragesAndChromaAtSseTwo)
{
    zarn_mc_kernels t;
    zarn_mc_kernels_init(SSE2_WORD | ZARN_CPU_SSE2_SLOW, &t, 0);
    // The slow-SSE2 flag leaves these three slots at their MMX2 members, while the half-sample
    // filter still gets an SSE2 variant made for such processors.
    EXPECT_STREQ(member_name(t, "avg[ZARN_PART_16x16]"), "avg_16x16_mmx2");
    EXPECT_STREQ(member_name(t, "chroma_predict"), "chroma_predict_mmx2");
    EXPECT_STREQ(member_name(t, "lowres_core"), "lowres_core_mmx2");
    EXPECT_STREQ(member_name(t, "halfpel_filter"), "halfpel_filter_sse2_sse2slow");
}
#else
TEST(McTable, SseTwoSlowEndsTheSixteenBitWalkInsideTheSseTwoStage)
{
    zarn_mc_kernels t;
    // The word offers everything up to AVX2, yet the slow flag ends the walk early, so the slots
    // keep what was set before that point.
    zarn_mc_kernels_init(AVX2_WORD | ZARN_CPU_SSE2_SLOW, &t, 0);
    EXPECT_STREQ(member_name(t, "avg[ZARN_PART_16x16]"), "avg_16x16_mmx2");
    EXPECT_STREQ(member_name(t, "lowres_core"), "lowres_core_sse2");
    EXPECT_STREQ(member_name(t, "luma_reference"), "luma_reference_mmx2");
    /* the SSE2 offset tables come before the SSE2Slow end, the weight table after it */
    EXPECT_STREQ(zarn_mc_kernel_name((const void *)t.offset_add[5]), "offset_add_w20_sse2");
    // Entry 5 is the width-20 class. The offset table has already moved to SSE2 while the weight
    // table has not, which fixes the point where the walk ends.
    EXPECT_STREQ(zarn_mc_kernel_name((const void *)t.weight[5]), "weight_w20_mmx2");
}

/* The caches are words in sample units: |offset| x 2^(depth - 8) for a pure
 * offset; 2^denom against (2 scale, offset x 2^(depth - 7) + 1) for a weight. */
TEST(McTable, SixteenBitWeightCachesHoldWords)
{
    zarn_encoder *h = (zarn_encoder *)calloc(1, sizeof(zarn_encoder));
    ASSERT_NE(h, nullptr);
    // The table is built inside the encoder because preparation picks the record's function from
    // the encoder it is given.
    zarn_mc_kernels_init(SSE2_WORD | ZARN_CPU_SSE2_FAST, &h->mc_kernels, 0);
    zarn_weight w;
    memset(&w, 0, sizeof(w));
    // Scale 64 over 2^6 is exactly 1, so only the offset counts. Being negative it selects the
    // subtracting table with the absolute value: 10 becomes 40 at 10 bits.
    w.i_denom = 6, w.i_scale = 64, w.i_offset = -10;
    h->mc_kernels.weight_prepare(h, &w);
    EXPECT_EQ(w.weight_fn, h->mc_kernels.offset_sub);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(w.cache_a[i], 10 << (ZARN_BIT_DEPTH - 8)) << i;
    // Scale 40 over 32 is a real weight. The first cache holds 2^5 = 32; the second alternates 2 x
    // 40 = 80 with the offset word, which is 3 x 8 + 1 = 25 at 10 bits.
    w.i_denom = 5, w.i_scale = 40, w.i_offset = 3;
    h->mc_kernels.weight_prepare(h, &w);
    EXPECT_EQ(w.weight_fn, h->mc_kernels.weight);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(w.cache_a[i], 32) << i;
        EXPECT_EQ(w.cache_b[i], i & 1 ? (3 << (ZARN_BIT_DEPTH - 7)) + 1 : 80) << i;
    }
    free(h);
}
#endif

// Unique functions and unique names make the lookup from pointer to name unambiguous, and the
// table tests rely on that. Comparing each pair once is enough.
TEST(McTable, NameListHasNoDuplicates)
{
    for (int i = 0; i < zarn_mc_kernel_name_count; i++)
        for (int j = i + 1; j < zarn_mc_kernel_name_count; j++) {
            EXPECT_NE(zarn_mc_kernel_names[i].fn, zarn_mc_kernel_names[j].fn) << zarn_mc_kernel_names[i].name;
            EXPECT_STRNE(zarn_mc_kernel_names[i].name, zarn_mc_kernel_names[j].name);
        }
}

/* ---- Defining cases of the portable kernels ---------------------------------------- */

class McPortable : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An empty capability word selects the portable kernels.
        zarn_mc_kernels_init(0, &mc, 0);
        memset(&no_weight, 0, sizeof(no_weight));
        // A fixed seed gives the same planes in each test. The sample is taken from bits 16
        // upwards, because the low bits of such a generator repeat after short periods.
        uint32_t seed = 1;
        for (int k = 0; k < 4; k++) {
            planes_buf[k].resize(S * 40);
            for (auto &v : planes_buf[k]) {
                seed = seed * 1103515245 + 12345;
                v = (pixel)((seed >> 16) & ZARN_PIXEL_MAX);
            }
            // The origin is 8 rows down and 8 samples in, so displacements of up to 8 samples left
            // or up stay inside the buffer.
            planes[k] = planes_buf[k].data() + 8 * S + 8;
        }
    }

    static constexpr int S = 48;
    zarn_mc_kernels mc;
    // All zero, so its function pointer is null, which stands for unweighted prediction.
    zarn_weight no_weight;
    std::vector<pixel> planes_buf[4];
    // Full-sample plane first, then the horizontal, vertical and diagonal half-sample planes.
    pixel *planes[4];
};

TEST_F(McPortable, QuarterPositionsPickTheirPlanes)
{
    pixel dst[8 * 8];
    // F holds the full samples, Hp the samples half a step to the right and V those half a step
    // down.
    const pixel *F = planes[0], *Hp = planes[1], *V = planes[2];
    struct {
        int mvx, mvy;
        // The expected sample is a function of the position, so a case can state which planes it
        // reads and with what shift. A quarter position is the rounded-up mean of two neighbouring
        // samples; a half position is read from one plane directly.
        std::function<int(int, int)> want;
    } cases[] = {
        {2, 0, [&](int x, int y) { return Hp[y * S + x]; }},
        {1, 0, [&](int x, int y) { return (F[y * S + x] + Hp[y * S + x] + 1) >> 1; }},
        {3, 0, [&](int x, int y) { return (Hp[y * S + x] + F[y * S + x + 1] + 1) >> 1; }},
        {3, 3, [&](int x, int y) { return (Hp[(y + 1) * S + x] + V[y * S + x + 1] + 1) >> 1; }},
        {-6, 8, [&](int x, int y) { return Hp[(y + 2) * S + x - 2]; }},
    };
    for (auto &c : cases) {
        mc.luma_predict(dst, 8, planes, S, c.mvx, c.mvy, 8, 8, &no_weight);
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
                ASSERT_EQ(dst[y * 8 + x], c.want(x, y)) << "vector (" << c.mvx << ", " << c.mvy << ")";
    }
}

// Full and half positions already exist in the planes, so the kernel may return a pointer into
// them instead of copying. Callers must therefore use the returned pointer and the updated stride.
TEST_F(McPortable, ReferenceReturnsThePlaneWhenNothingIsComputed)
{
    pixel dst[16 * 16];
    memset(dst, 0x3c, sizeof(dst));
    const int vectors[][2] = {{0, 0}, {2, 0}, {0, 2}, {2, 2}, {-8, 4}, {6, -10}};
    for (auto &v : vectors) {
        // Goes in as the stride of dst and comes back as the stride of whatever is returned, so it
        // is reset for each vector.
        intptr_t stride = 16;
        pixel *p = mc.luma_reference(dst, &stride, planes, S, v[0], v[1], 16, 16, &no_weight);
        // Combines both fractions into 4 * y + x. Vector (6, -10) has fraction 2 in both
        // directions, so q = 10 picks the diagonal plane, at column 1 and row -3.
        const int q = ((v[1] & 3) << 2) | (v[0] & 3);
        const int plane = q == 0 ? 0 : q == 2 ? 1 : q == 8 ? 2 : 3;
        EXPECT_EQ(p, planes[plane] + (v[1] >> 2) * S + (v[0] >> 2));
        EXPECT_EQ(stride, S);
    }
    for (pixel v : dst)
        ASSERT_EQ(v, (pixel)0x3c3c) << "luma_reference wrote its buffer";
    /* With a weight it writes the buffer at the caller's stride. */
    zarn_weight w;
    memset(&w, 0, sizeof(w));
    // Scale 1 with no offset leaves samples unchanged, so the buffer can be compared with the
    // plane itself.
    w.i_scale = 1;
    // Set by hand: a non-null function is what makes the kernel write to the buffer even at a
    // full-sample vector.
    w.weight_fn = mc.weight;
    intptr_t stride = 16;
    EXPECT_EQ(mc.luma_reference(dst, &stride, planes, S, 4, 4, 16, 16, &w), dst);
    EXPECT_EQ(stride, 16);
    // The vector (4, 4) is one sample right and one down, so row 1, column 2 comes from row 2,
    // column 3.
    EXPECT_EQ(dst[16 + 2], planes[0][2 * S + 3]);
}

TEST_F(McPortable, ImplicitWeightsAndTheMean)
{
    pixel a[4 * 4], b[4 * 4], dst[4 * 4];
    for (int i = 0; i < 16; i++) {
        a[i] = 10;
        b[i] = 20;
    }
    // The last argument is the weight of the first block in 64ths; 32 means the plain rounded
    // average.
    mc.avg[ZARN_PART_4x4](dst, 4, a, 4, b, 4, 32);
    EXPECT_EQ(dst[5], 15);
    mc.avg[ZARN_PART_4x4](dst, 4, a, 4, b, 4, 16);
    // Gives (160 + 960 + 32) >> 6 = 18, nearer to the second block. With the weights exchanged the
    // result would be 13.
    EXPECT_EQ(dst[5], (16 * 10 + 48 * 20 + 32) >> 6);
    /* Negative weights extrapolate and clip. */
    for (int i = 0; i < 16; i++) {
        a[i] = 0;
        b[i] = ZARN_PIXEL_MAX;
    }
    // The second block gets 64 + 63 = 127, so at 8 bits the sum is about 506 and must clip to 255.
    mc.avg[ZARN_PART_4x4](dst, 4, a, 4, b, 4, -63);
    EXPECT_EQ(dst[0], ZARN_PIXEL_MAX);
    // The second block gets 64 - 127 = -63, which makes the sum negative and clips it to 0.
    mc.avg[ZARN_PART_4x4](dst, 4, a, 4, b, 4, 127);
    EXPECT_EQ(dst[0], 0);
}

TEST_F(McPortable, UnitWeightsCopy)
{
    pixel dst[20 * 4];
    // Three ways of writing a weight of 1: 1 / 1, 64 / 64 and 8 / 8. The rounding term must not
    // disturb any of them.
    const int records[][3] = {{0, 1, 0}, {6, 64, 0}, {3, 8, 0}};
    for (auto &r : records) {
        zarn_weight w;
        memset(&w, 0, sizeof(w));
        w.i_denom = r[0];
        w.i_scale = r[1];
        w.i_offset = r[2];
        for (int k = 0; k < ZARN_WEIGHT_CLASSES; k++) {
            memset(dst, 0, sizeof(dst));
            mc.weight[k](dst, 20, planes[0], S, &w, 4);
            // Class 0 is 2 samples wide and class k is 4 * k wide, so a row of 20 samples has room
            // for class 5. Columns past the width must stay zero.
            const int width = k ? 4 * k : 2;
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 20; x++)
                    ASSERT_EQ(dst[y * 20 + x], x < width ? planes[0][y * S + x] : 0)
                        << "denominator " << r[0] << " width " << width;
        }
    }
    /* Offsets count in 8-bit units. */
    zarn_weight w;
    memset(&w, 0, sizeof(w));
    w.i_scale = 1;
    w.i_offset = 1;
    pixel zero[16] = {0};
    mc.weight[4](dst, 16, zero, 16, &w, 1);
    // One 8-bit step is 4 at 10 bits; without this scaling the offset would weaken as the depth
    // grows.
    EXPECT_EQ(dst[3], 1 << (ZARN_BIT_DEPTH - 8));
}

TEST_F(McPortable, HalfpelOfAFlatAreaIsFlat)
{
    // The filter's weights must add up to exactly 1, so a flat area stays flat. The two ends of
    // the range also expose wrong clipping and overflow of intermediate sums.
    for (int v : {0, 1, ZARN_PIXEL_MAX / 2, ZARN_PIXEL_MAX}) {
        std::vector<pixel> src(S * 40, (pixel)v), out[3];
        for (auto &o : out)
            o.assign(S * 40, 0);
        int16_t tmp[64];
        // Leaves 8 rows above and 8 samples on either side of the 32-wide block, since the filter
        // reads beyond the block it writes.
        const intptr_t at = 8 * S + 8;
        mc.halfpel_filter(out[0].data() + at, out[1].data() + at, out[2].data() + at, src.data() + at, S,
                          32, 16, tmp);
        for (int k = 0; k < 3; k++)
            for (int y = 0; y < 16; y++)
                for (int x = 0; x < 32; x++)
                    ASSERT_EQ(out[k][at + y * S + x], v) << "plane " << k << " value " << v;
    }
}

TEST_F(McPortable, PropagateAmounts)
{
    uint16_t in[4] = {100, 100, 32767, 50}, intra[4] = {400, 400, 0x3fff, 0};
    // The top two bits of an inter cost are list flags and must be masked off: 400 | 0x4000 counts
    // as 400.
    uint16_t inter[4] = {400 | 0x4000, 500, 1, 0}, qscale[4] = {256, 256, 0xffff, 256};
    // Signed 16-bit output is why the third amount has to stop at 32767.
    int16_t out[4];
    float fps = 1.0f;
    mc.mbtree_propagate_amounts(out, in, intra, inter, qscale, &fps, 4);
    EXPECT_EQ(out[0], 0);     /* inter (top bits aside) not below intra: nothing saved */
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 32767); /* clamped */
    EXPECT_EQ(out[3], 0);     /* no intra cost: nothing to propagate */
    uint16_t intra2[1] = {400}, inter2[1] = {100}, in2[1] = {1000}, q2[1] = {16};
    mc.mbtree_propagate_amounts(out, in2, intra2, inter2, q2, &fps, 1);
    EXPECT_EQ(out[0], 5550); /* (1000 + 400 x 16) x 300 / 400 */
}

TEST_F(McPortable, PropagateVectorsDropsSharesOutsideTheFrame)
{
    zarn_encoder *h = (zarn_encoder *)calloc(1, sizeof(zarn_encoder));
    h->mb.i_width_in_mbs = 4;
    h->mb.i_height_in_mbs = 3;
    uint16_t costs[12] = {0};
    /* Macroblock 0 of row 1 moved half a macroblock left and a quarter down:
     * half of it falls left of column 0 and is dropped. */
    int16_t mvs[1][2] = {{-16, 8}};
    // An amount is divided among the up to four macroblocks that the displaced block overlaps, in
    // proportion to the area.
    int16_t amounts[1] = {1024};
    uint16_t lowres[1] = {1 << 14}; /* list 0 */
    mc.mbtree_propagate_vectors(h, costs, mvs, amounts, lowres, 32, 1, 1, 0);
    // A macroblock is 32 vector units wide here. Half of 1024 stays inside column 0, which leaves
    // 512; three quarters of that, 384, go to row 1 and one quarter, 128, to row 2.
    const int want[12] = {0, 0, 0, 0, 384, 0, 0, 0, 128, 0, 0, 0};
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(costs[i], want[i]) << "macroblock " << i;
    /* The other list's blocks and bi-predicted amounts. */
    memset(costs, 0, sizeof(costs));
    mvs[0][0] = mvs[0][1] = 0;
    // Processes list 1 while the block is flagged for list 0, so nothing may be added.
    mc.mbtree_propagate_vectors(h, costs, mvs, amounts, lowres, 32, 1, 1, 1);
    EXPECT_EQ(costs[4], 0);
    // Both flag bits set means the block is predicted from both lists and passes on only the
    // weighted part of its amount.
    lowres[0] = 3 << 14;
    costs[4] = 32000;
    // With weight 48 the share is 1024 x 48 / 64 = 768.
    mc.mbtree_propagate_vectors(h, costs, mvs, amounts, lowres, 48, 1, 1, 1);
    EXPECT_EQ(costs[4], 32767); /* 32000 + 768, saturated */
    free(h);
}

TEST_F(McPortable, V210FieldsAlternateChromaAndLuma)
{
    // A word packs three 10-bit fields from the lowest bits up. The values 1 to 6 number the
    // fields in reading order.
    uint32_t words[2] = {1u | 2u << 10 | 3u << 20, 4u | 5u << 10 | 6u << 20};
    pixel y[8] = {0}, uv[8] = {0};
    mc.copy_plane_split_v210(y, 8, uv, 8, words, 2, 3, 1);
    // Chroma takes fields 1, 3 and 5 and luma takes 2, 4 and 6. The alternation continues across
    // the word boundary, so the second word begins with luma.
    EXPECT_EQ(uv[0], 1);
    EXPECT_EQ(uv[1], 3);
    EXPECT_EQ(uv[2], 5);
    EXPECT_EQ(y[0], 2);
    EXPECT_EQ(y[1], 4);
    EXPECT_EQ(y[2], 6);
}

} // namespace
