/*
 * The pixel table's contents for capability words, by member name, and the
 * working-slot selection over its five settings.
 */
#include "tests/common/test_kernel_table_util.h"

#include <algorithm>
#include <ctype.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// The position is the slot index in the per-size arrays, so this order has to match the ZARN_PART_
// constants. Shorter arrays use a prefix: the multi-reference ones stop before 4x16, and
// hadamard_ac_energy stops after 8x8.
const char *const kSizes[8] = {"16x16", "16x8", "8x16", "8x8", "8x4", "4x8", "4x4", "4x16"};

/* What the portable fill stores, slot by slot ("" for null). */
std::vector<std::string> portable_names()
{
    // This table only supplies member addresses to turn into slot numbers, so it is left
    // uninitialised.
    zarn_pixel_kernels t;
    std::vector<std::string> n(ZARN_PIXEL_KERNEL_SLOTS);
    // Writes an expected name at the slot number of a member. A slot that no call below names
    // keeps its empty string, which the portable test then takes as a demand for null.
    auto set = [&](const void *field, const std::string &name) { n[index_of(t, field)] = name; };
    // The aligned SAD slots expect the plain sad_ names, because the portable fill stores the same
    // functions in both arrays.
    for (int i = 0; i < 8; i++) {
        set(&t.sad[i], std::string("sad_") + kSizes[i]);
        set(&t.ssd[i], std::string("ssd_") + kSizes[i]);
        set(&t.ssd_fgo[i], std::string("ssd_fgo_") + kSizes[i]);
        set(&t.satd[i], std::string("satd_") + kSizes[i]);
        set(&t.sad_aligned[i], std::string("sad_") + kSizes[i]);
    }
    for (int i = 0; i < 7; i++) {
        set(&t.sad_3ref[i], std::string("sad_3ref_") + kSizes[i]);
        set(&t.sad_4ref[i], std::string("sad_4ref_") + kSizes[i]);
        set(&t.satd_3ref[i], std::string("satd_3ref_") + kSizes[i]);
        set(&t.satd_4ref[i], std::string("satd_4ref_") + kSizes[i]);
    }
    set(&t.satd8[ZARN_PART_16x16], "satd8_16x16");
    set(&t.satd8[ZARN_PART_8x8], "satd8_8x8");
    set(&t.sad_vertical, "sad_vertical");
    set(&t.dc_diff_8xh, "dc_diff_8xh");
    set(&t.var_sums[ZARN_PART_16x16], "var_sums_16x16");
    set(&t.var_sums[ZARN_PART_8x16], "var_sums_8x16");
    set(&t.var_sums[ZARN_PART_8x8], "var_sums_8x8");
    set(&t.diff_var[ZARN_PART_8x16], "diff_var_8x16");
    set(&t.diff_var[ZARN_PART_8x8], "diff_var_8x8");
    for (int i = 0; i < 4; i++)
        set(&t.hadamard_ac_energy[i], std::string("hadamard_ac_energy_") + kSizes[i]);
    set(&t.ssd_interleaved_core, "ssd_interleaved_core");
    set(&t.ssim_sums_4x4x2, "ssim_sums_4x4x2");
    set(&t.ssim_combine, "ssim_combine");
    set(&t.sea_candidates[ZARN_PART_16x16], "sea_candidates_16x16");
    // Four sizes share the 16x8 search kernel and 4x4 shares the 8x8 one, so the expected name
    // differs from the slot's own size here.
    for (int i : {ZARN_PART_16x8, ZARN_PART_8x16, ZARN_PART_8x4, ZARN_PART_4x8})
        set(&t.sea_candidates[i], "sea_candidates_16x8");
    set(&t.sea_candidates[ZARN_PART_8x8], "sea_candidates_8x8");
    set(&t.sea_candidates[ZARN_PART_4x4], "sea_candidates_8x8");
    set(&t.satd_intra3_16x16, "satd_intra3_16x16");
    set(&t.sad_intra3_16x16, "sad_intra3_16x16");
    set(&t.satd_intra3_4x4, "satd_intra3_4x4");
    set(&t.sad_intra3_4x4, "sad_intra3_4x4");
    set(&t.satd_intra3_8x16c, "satd_intra3_8x16c");
    set(&t.sad_intra3_8x16c, "sad_intra3_8x16c");
    set(&t.satd_intra3_8x8c, "satd_intra3_8x8c");
    set(&t.sad_intra3_8x8c, "sad_intra3_8x8c");
    set(&t.satd8_intra3_8x8, "satd8_intra3_8x8");
    set(&t.sad_intra3_8x8, "sad_intra3_8x8");
    return n;
}

/* Slots that zarn_select_cost_functions or the chroma-format copy fill. */
std::vector<int> working_slots()
{
    // Used for its layout only, as in portable_names. The resulting list serves two tests: these
    // slots must be null after an init, and they are the ones exempt from the no-change check
    // after a selection.
    zarn_pixel_kernels t;
    std::vector<int> w;
    for (int i = 0; i < 8; i++) {
        w.push_back(index_of(t, &t.ssd_rd[i]));
        w.push_back(index_of(t, &t.mode_cost[i]));
        w.push_back(index_of(t, &t.mode_cost_unaligned[i]));
        w.push_back(index_of(t, &t.fullpel_cost[i]));
    }
    for (int i = 0; i < 7; i++) {
        w.push_back(index_of(t, &t.fullpel_cost_3ref[i]));
        w.push_back(index_of(t, &t.fullpel_cost_4ref[i]));
    }
    // The members have different function pointer types, so each address is cast to const void *
    // to let one initializer list hold them all.
    for (const void *f : {(const void *)&t.mode_cost_intra3_16x16, (const void *)&t.mode_cost_intra3_4x4,
                          (const void *)&t.mode_cost_intra3_chroma, (const void *)&t.mode_cost_intra3_8x16c,
                          (const void *)&t.mode_cost_intra3_8x8c, (const void *)&t.mode_cost_intra3_8x8,
                          (const void *)&t.mode_cost_intra9_4x4, (const void *)&t.mode_cost_intra9_8x8})
        w.push_back(index_of(t, f));
    return w;
}

/* Slots no init ever fills. */
std::vector<int> never_slots()
{
    // A slot listed here must be null for each capability word tested. When an init starts to fill
    // one of them, it has to leave this list, and if the portable fill supplies it, its name
    // belongs in portable_names.
    zarn_pixel_kernels t;
    std::vector<int> n;
    for (int i = 0; i < 7; i++)
        n.push_back(index_of(t, &t.reserved_a[i]));
    for (const void *f : {(const void *)&t.satd8[ZARN_PART_16x8], (const void *)&t.satd8[ZARN_PART_8x16],
                          (const void *)&t.satd8_and_satd_16x16, (const void *)&t.var_sums[ZARN_PART_16x8],
                          (const void *)&t.diff_var[ZARN_PART_16x16], (const void *)&t.diff_var[ZARN_PART_16x8],
                          (const void *)&t.satd_intra3_chroma, (const void *)&t.sad_intra3_chroma,
                          (const void *)&t.satd8_intra9_8x8})
        n.push_back(index_of(t, f));
    return n;
}

/* Every word the shared walk gives, modifiers with and without their levels,
 * and mixed words. */
std::vector<uint32_t> capability_words()
{
    // The shared words come first; those added below combine cache and slow-path modifiers with
    // particular levels. A new rule that depends on an unusual mix of flags needs its word added
    // here, since both the rules test and the unread-flags test loop over this list.
    std::vector<uint32_t> words = base_capability_words();
    words.push_back(cpu_from_names({"SSE2", "Cache64", "SlowAtom"}));
    words.push_back(cpu_from_names({"SSSE3", "Cache64", "SlowAtom", "SlowShuffle"}));
    words.push_back(cpu_from_names({"SSE2Slow", "Cache32"}));
    words.push_back(cpu_from_names({"SSE4.1", "UnalignedStack", "SlowPshufb"}));
    words.push_back(cpu_from_names({"SSE2Fast", "Cache64"}));
    words.push_back(cpu_from_names({"SSE2"}) | ZARN_CPU_AVX2); /* AVX2 without SSSE3 */
    words.push_back(cpu_from_names({"XOP", "FMA4"}));
    return words;
}

} // namespace

TEST(PixelTable, PortableWordHoldsExactlyThePortableKernels)
{
    // The table starts with a non-null pattern in each slot, so a slot the init forgets shows up
    // as a wrong entry instead of passing as null by luck.
    zarn_pixel_kernels t;
    memset(&t, 0x5a, sizeof(t)); /* the init must clear every slot it does not fill */
    zarn_pixel_kernels_init(0, &t);
    std::vector<std::string> want = portable_names();
    for (int i = 0; i < ZARN_PIXEL_KERNEL_SLOTS; i++)
        EXPECT_EQ(name_at(t, i, zarn_pixel_kernel_name), want[i]) << "slot " << i;
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(t.sad_aligned[i], t.sad[i]) << "the portable SAD serves both alignments";
}

// Checks rules that hold whatever the flags are, rather than an exact table for each word: which
// slots stay null, which must stay filled, and that a replacement kernel belongs to the slot it
// sits in.
TEST(PixelTable, RulesHoldForEveryCapabilityWord)
{
    const std::vector<std::string> portable = portable_names();
    const std::vector<int> working = working_slots(), never = never_slots();
    // The same table is reused for all words and is not cleared in between, so the null checks
    // also depend on the init clearing what it does not fill.
    zarn_pixel_kernels t;
    for (uint32_t cpu : capability_words()) {
        SCOPED_TRACE("cpu " + hex(cpu));
        zarn_pixel_kernels_init(cpu, &t);
        for (int i : working)
            EXPECT_EQ(slot_at(t, i), nullptr) << "working slot " << i << " is left to the selection";
        for (int i : never)
            EXPECT_EQ(slot_at(t, i), nullptr) << "slot " << i << " is never filled";
        for (int i = 0; i < ZARN_PIXEL_KERNEL_SLOTS; i++) {
            std::string name = name_at(t, i, zarn_pixel_kernel_name);
            // A non-null slot has to be known to the name registry. Without this, a kernel added
            // to an init but not to zarn_pixel_kernel_name would have no usable name for the
            // checks that follow.
            EXPECT_NE(name, "(unnamed)") << "slot " << i << " holds a member the registry lacks";
            /* A level never clears a slot, and a member is named after its slot. */
            if (!portable[i].empty()) {
                EXPECT_NE(name, "") << "slot " << i << " lost its portable kernel";
                /* The aligned-SAD slots also take members named after that slot. */
                const std::string aligned = "sad_aligned_" + portable[i].substr(4);
                // Only the start of the name is compared, so a SIMD member may add a suffix to the
                // portable name. For an aligned slot expecting sad_16x16, substr(4) drops "sad_"
                // and the second accepted start is sad_aligned_16x16. The slot range limits that
                // alternative to the eight aligned entries; the address of element 8 is just the
                // end bound and is not read.
                const bool named_after_slot =
                    name.compare(0, portable[i].size(), portable[i]) == 0 ||
                    (index_of(t, &t.sad_aligned[0]) <= i && i < index_of(t, &t.sad_aligned[8]) &&
                     name.compare(0, aligned.size(), aligned) == 0);
                EXPECT_TRUE(named_after_slot) << "slot " << i << " holds " << name;
            }
        }
        /* The aliases follow their sibling's member. */
        EXPECT_EQ(t.sea_candidates[ZARN_PART_8x16], t.sea_candidates[ZARN_PART_16x8]);
        // Pointers are compared here, not names: a level that replaces the 16x8 search has to
        // update its aliases too, or they would keep an older kernel of the same family.
        EXPECT_EQ(t.sea_candidates[ZARN_PART_8x4], t.sea_candidates[ZARN_PART_16x8]);
        EXPECT_EQ(t.sea_candidates[ZARN_PART_4x8], t.sea_candidates[ZARN_PART_16x8]);
        EXPECT_EQ(t.sea_candidates[ZARN_PART_4x4], t.sea_candidates[ZARN_PART_8x8]);
        /* The 9-mode searches exist only as SIMD members of 8-bit builds. */
        auto name_of = [&](const void *field) { return name_at(t, index_of(t, field), zarn_pixel_kernel_name); };
        // These slots have no portable kernel, so the name rule above skips them and they need a
        // check of their own.
        const std::string nine[3] = {name_of(&t.satd_intra9_4x4), name_of(&t.sad_intra9_4x4),
                                     name_of(&t.sad_intra9_8x8)};
        const char *const nine_names[3] = {"satd_intra9_4x4", "sad_intra9_4x4", "sad_intra9_8x8"};
        for (int k = 0; k < 3; k++) {
            // High bit depth builds and the portable word must leave all three empty. With other
            // words a slot may be empty or filled, and only a filled one has its name checked.
            if (ZARN_HIGH_BIT_DEPTH || !cpu) {
                EXPECT_EQ(nine[k], "");
            } else if (!nine[k].empty()) {
                EXPECT_EQ(nine[k].compare(0, strlen(nine_names[k]), nine_names[k]), 0) << nine[k];
            }
        }
    }
}

TEST(PixelTable, FlagsNoInitReadsChangeNothing)
{
    // Each word is built twice, once with all of these flags cleared and once with all of them
    // set. If an init begins to read one of them, the two tables can differ and the flag has to
    // leave this mask.
    const uint32_t unread = ZARN_CPU_CMOV | ZARN_CPU_SSE42 | ZARN_CPU_FMA3 | ZARN_CPU_BMI1 |
                            ZARN_CPU_BMI2 | ZARN_CPU_SLOW_CTZ | ZARN_CPU_LZCNT;
    zarn_pixel_kernels a, b;
    for (uint32_t cpu : capability_words()) {
        SCOPED_TRACE("cpu " + hex(cpu));
        zarn_pixel_kernels_init(cpu & ~unread, &a);
        zarn_pixel_kernels_init(cpu | unread, &b);
        // The byte comparison covers the pointers themselves, so it also catches two different
        // functions that share a name.
        EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0);
    }
}

TEST(PixelTable, ModifiersWithoutTheirLevelsChangeNothing)
{
    // A modifier only adjusts the choice within an instruction set level. Passed alone, each one
    // has to give the same bytes as word 0, the portable table.
    zarn_pixel_kernels base, t;
    zarn_pixel_kernels_init(0, &base);
    for (uint32_t mod : {ZARN_CPU_CACHE32, ZARN_CPU_CACHE64, ZARN_CPU_SSE2_SLOW, ZARN_CPU_SLOW_SHUFFLE,
                         ZARN_CPU_UNALIGNED_STACK, ZARN_CPU_SLOW_ATOM, ZARN_CPU_SLOW_PSHUFB,
                         ZARN_CPU_SLOW_PALIGNR}) {
        zarn_pixel_kernels_init(mod, &t);
        EXPECT_EQ(memcmp(&base, &t, sizeof(t)), 0) << hex(mod);
    }
}

/* ---- Working-slot selection ---------------------------------------------------------- */

namespace {

// The encoder comes from calloc, so it has to be released with free; the default deleter would use
// delete on it.
struct encoder_deleter {
    void operator()(zarn_encoder *h) const { free(h); }
};

/* A table whose non-working slots hold distinct tokens, so each working slot
 * shows which slot it was copied from. Tokens are never called. */
const void *token(int slot)
{
    // Slot 0 gives 0x10000 and slot 3 gives 0x10030. The values are distinct and non-null, so a
    // wrong source slot and a cleared slot can both be told from a correct copy.
    return (const void *)(uintptr_t)(0x10000 + 16 * slot);
}

// One row of settings together with the choices they should lead to; what is a label that also
// becomes the test name.
struct selection_case {
    const char *what;
    // Inputs, copied into the encoder before the selection runs.
    int lossless, subme, me, cpu_independent, fgo;
    // Expected results: satd for the mode costs, fullpel_satd for the full-pel costs, intra9 for
    // whether the nine-mode slots are filled at all, and fgo_rd for ssd_fgo as the rate-distortion
    // SSD.
    bool satd, fullpel_satd, intra9, fgo_rd;
};

} // namespace

class PixelSelection : public ::testing::TestWithParam<selection_case> {};

TEST_P(PixelSelection, CopiesTheChosenSlots)
{
    const selection_case &c = GetParam();
    // calloc leaves the settings this test does not touch at zero, so the outcome depends only on
    // the row.
    std::unique_ptr<zarn_encoder, encoder_deleter> h((zarn_encoder *)calloc(1, sizeof(zarn_encoder)));
    ASSERT_TRUE(h);
    zarn_pixel_kernels *t = &h->pixel_kernels;
    // The slots have many function pointer types, so the tokens are copied in as raw bytes. This
    // relies on the table being a plain run of pointer-sized slots.
    for (int i = 0; i < ZARN_PIXEL_KERNEL_SLOTS; i++) {
        const void *v = token(i);
        memcpy((char *)t + i * sizeof(void *), &v, sizeof(v));
    }
    h->mb.b_lossless = c.lossless;
    h->param.analyse.i_subme = c.subme;
    h->param.analyse.i_me = c.me;
    h->param.b_cpu_independent = c.cpu_independent;
    h->param.analyse.i_fgo = c.fgo;
    // The settings and the tokens both have to be in place before this call, which reads the
    // former and copies among the latter.
    zarn_select_cost_functions(h.get());

    // Computes the token a source slot was given instead of reading the table, so a source slot
    // overwritten by mistake cannot hide a wrong copy.
    auto from = [&](const void *field) { return token(index_of(*t, field)); };
    for (int i = 0; i < 8; i++) {
        // With SAD, mode_cost takes the aligned kernels while the unaligned and full-pel costs
        // take the plain ones. SATD has a single array, which serves all three.
        EXPECT_EQ((const void *)t->mode_cost[i], c.satd ? from(&t->satd[i]) : from(&t->sad_aligned[i]));
        EXPECT_EQ((const void *)t->mode_cost_unaligned[i], c.satd ? from(&t->satd[i]) : from(&t->sad[i]));
        EXPECT_EQ((const void *)t->fullpel_cost[i], c.fullpel_satd ? from(&t->satd[i]) : from(&t->sad[i]));
        EXPECT_EQ((const void *)t->ssd_rd[i], c.fgo_rd ? from(&t->ssd_fgo[i]) : from(&t->ssd[i]));
    }
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ((const void *)t->fullpel_cost_3ref[i], c.fullpel_satd ? from(&t->satd_3ref[i]) : from(&t->sad_3ref[i]));
        EXPECT_EQ((const void *)t->fullpel_cost_4ref[i], c.fullpel_satd ? from(&t->satd_4ref[i]) : from(&t->sad_4ref[i]));
    }
    EXPECT_EQ((const void *)t->mode_cost_intra3_16x16, c.satd ? from(&t->satd_intra3_16x16) : from(&t->sad_intra3_16x16));
    EXPECT_EQ((const void *)t->mode_cost_intra3_4x4, c.satd ? from(&t->satd_intra3_4x4) : from(&t->sad_intra3_4x4));
    EXPECT_EQ((const void *)t->mode_cost_intra3_8x16c, c.satd ? from(&t->satd_intra3_8x16c) : from(&t->sad_intra3_8x16c));
    EXPECT_EQ((const void *)t->mode_cost_intra3_8x8c, c.satd ? from(&t->satd_intra3_8x8c) : from(&t->sad_intra3_8x8c));
    // The 8x8 search pairs with satd8 here, while the other three-mode searches use satd.
    EXPECT_EQ((const void *)t->mode_cost_intra3_8x8, c.satd ? from(&t->satd8_intra3_8x8) : from(&t->sad_intra3_8x8));
    // The nine-mode source slots hold tokens in each case, so a null result shows that the
    // selection cleared the slot and did not merely copy a null.
    if (c.intra9) {
        EXPECT_EQ((const void *)t->mode_cost_intra9_4x4, c.satd ? from(&t->satd_intra9_4x4) : from(&t->sad_intra9_4x4));
        EXPECT_EQ((const void *)t->mode_cost_intra9_8x8, c.satd ? from(&t->satd8_intra9_8x8) : from(&t->sad_intra9_8x8));
    } else {
        EXPECT_EQ(t->mode_cost_intra9_4x4, nullptr);
        EXPECT_EQ(t->mode_cost_intra9_8x8, nullptr);
    }
    /* The chroma copy is made at encoder open, not here. */
    EXPECT_EQ((const void *)t->mode_cost_intra3_chroma, from(&t->mode_cost_intra3_chroma));
    /* Only working slots change. */
    const std::vector<int> working = working_slots();
    // Source slots have to survive, because a later selection copies from them again. The chroma
    // slot is in the working list and so is skipped here; the check above covers it.
    for (int i = 0; i < ZARN_PIXEL_KERNEL_SLOTS; i++)
        if (std::find(working.begin(), working.end(), i) == working.end()) {
            EXPECT_EQ(slot_at(*t, i), token(i)) << "slot " << i;
        }
}

// The rows sit on both sides of each condition. TESA at subme 2 expects satd in mode_cost and
// fullpel_cost, while at subme 1 both fall back to SAD. Lossless overrides subme 9 and TESA and
// clears the nine-mode slots, yet film grain still selects ssd_fgo under lossless.
INSTANTIATE_TEST_SUITE_P(
    Settings, PixelSelection,
    ::testing::Values(
        selection_case{"satd at subme 7", 0, 7, ZARN_ME_UMH, 0, 0, true, false, true, false},
        selection_case{"sad at subme 1", 0, 1, ZARN_ME_HEX, 0, 0, false, false, true, false},
        selection_case{"sad at subme 0", 0, 0, ZARN_ME_DIA, 0, 0, false, false, true, false},
        selection_case{"tesa uses satd for fullpel", 0, 2, ZARN_ME_TESA, 0, 0, true, true, true, false},
        selection_case{"tesa at subme 1 stays sad", 0, 1, ZARN_ME_TESA, 0, 0, false, false, true, false},
        selection_case{"esa is not transformed", 0, 9, ZARN_ME_ESA, 0, 0, true, false, true, false},
        selection_case{"lossless", 1, 9, ZARN_ME_TESA, 0, 0, false, false, false, false},
        selection_case{"cpu independent", 0, 7, ZARN_ME_HEX, 1, 0, true, false, false, false},
        selection_case{"film grain", 0, 7, ZARN_ME_HEX, 0, 10, true, false, true, true},
        selection_case{"film grain lossless", 1, 7, ZARN_ME_HEX, 0, 1, false, false, false, true}),
    [](const ::testing::TestParamInfo<selection_case> &info) {
        // GoogleTest does not accept spaces in parameter names, so "satd at subme 7" becomes
        // satd_at_subme_7. Labels have to stay distinct after this replacement, as duplicate names
        // are rejected.
        std::string n = info.param.what;
        for (char &ch : n)
            if (!isalnum((unsigned char)ch))
                ch = '_';
        return n;
    });

// Uses a real portable table instead of tokens. Its nine-mode sources are null, so with SATD
// chosen and neither lossless nor cpu independence set, the null is passed on to the working
// slots.
TEST(PixelSelection, NineModeSlotsMayBeNullAndStayNull)
{
    std::unique_ptr<zarn_encoder, encoder_deleter> h((zarn_encoder *)calloc(1, sizeof(zarn_encoder)));
    ASSERT_TRUE(h);
    zarn_pixel_kernels_init(0, &h->pixel_kernels);
    h->param.analyse.i_subme = 7;
    zarn_select_cost_functions(h.get());
    EXPECT_EQ(h->pixel_kernels.mode_cost_intra9_4x4, nullptr);
    EXPECT_EQ(h->pixel_kernels.mode_cost_intra9_8x8, nullptr);
    EXPECT_EQ(h->pixel_kernels.mode_cost[ZARN_PART_8x8], h->pixel_kernels.satd[ZARN_PART_8x8]);
    /* A reconfiguration selects again from the same table. */
    h->param.analyse.i_subme = 1;
    // The second call has to replace the satd pointer left by the first. In the portable table sad
    // and sad_aligned hold the same functions, so it is the token test that tells those two apart.
    zarn_select_cost_functions(h.get());
    EXPECT_EQ(h->pixel_kernels.mode_cost[ZARN_PART_8x8], h->pixel_kernels.sad_aligned[ZARN_PART_8x8]);
}
