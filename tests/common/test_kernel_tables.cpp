/*
 * Contents of the transform, scan, quantisation, intra-prediction and
 * deblocking tables for capability words, by member name. Until a family has
 * SIMD members every word must give the portable fill; a family with members
 * (transform, scan, quantisation, intra prediction, deblocking) holds in every
 * slot either the portable kernel or a member of that same slot (which member
 * each word gets is pinned by the checker's stored lists; intra and deblocking
 * also give the portable fill without MMX, MMX2 and SSE2); the structural rules
 * (category copies, aliases, slots left to encoder open) hold
 * for every word.
 */
#include "tests/common/test_kernel_table_util.h"

namespace {

/* Every word the shared walk gives, and words whose level bits have gaps. */
std::vector<uint32_t> capability_words()
{
    std::vector<uint32_t> words = base_capability_words();
    words.push_back(cpu_from_names({"SSE2", "UnalignedStack"}));
    words.push_back(cpu_from_names({"SSSE3", "SlowAtom", "SlowPshufb", "SlowShuffle"}));
    words.push_back(cpu_from_names({"SSE2Slow", "Cache64"}));
    words.push_back(cpu_from_names({"SSE4.1", "SlowPalignr", "LZCNT"}));
    words.push_back(cpu_from_names({"SSE2"}) | ZARN_CPU_AVX2);
    words.push_back(ZARN_CPU_MMX2 | ZARN_CPU_AVX);
    return words;
}

/* Compares a table for cpu with the expected names ("" for null). */
template <typename T>
void expect_names(const T &t, const std::vector<std::string> &want, const char *(*names)(const void *))
{
    ASSERT_EQ((int)want.size(), slot_count<T>());
    for (int i = 0; i < slot_count<T>(); i++)
        EXPECT_EQ(name_at(t, i, names), want[i]) << "slot " << i;
}

/* The transform, scan and quantisation families have SIMD members: the
 * portable fill for cpu 0, and for every other word in each slot either its
 * portable kernel or a member of that very slot (its name followed by a level
 * and maybe a trait), never a member of another slot. Which member a word
 * installs is pinned by the checker's golden lists. */
bool is_level_suffix(const std::string &rest)
{
    static const char *const levels[] = {"mmx", "mmx2", "sse2", "ssse3", "sse4", "avx", "xop", "avx2"};
    std::string level = rest.substr(0, rest.find('_'));
    for (const char *l : levels)
        if (level == l)
            return true;
    return false;
}

template <typename T>
void expect_members(const T &t, uint32_t cpu, const std::vector<std::string> &portable,
                    const char *(*names)(const void *))
{
    ASSERT_EQ((int)portable.size(), slot_count<T>());
    for (int i = 0; i < slot_count<T>(); i++) {
        std::string got = name_at(t, i, names), want = portable[i];
        if (!cpu || got == want) {
            EXPECT_EQ(got, want) << "slot " << i;
            continue;
        }
        bool of_slot = !want.empty() && got.size() > want.size() + 1 && got.compare(0, want.size(), want) == 0 &&
                       got[want.size()] == '_' && is_level_suffix(got.substr(want.size() + 1));
        EXPECT_TRUE(of_slot) << "slot " << i << " (" << want << ") holds " << got;
    }
}

/* ---- Transforms and scans -------------------------------------------------------- */

std::vector<std::string> dct_portable()
{
    return {"fdct4x4_diff",   "idct4x4_add",      "fdct8x8_diff",     "fdct8x8_diff_dc",  "idct8x8_add",
            "idct8x8_add_dc", "fdct8x16_diff_dc", "fdct16x16_diff",   "idct16x16_add",    "idct16x16_add_dc",
            "fdct8_diff",     "idct8_add",        "fdct8_diff_16x16", "idct8_add_16x16",  "hadamard4x4_dc",
            "ihadamard4x4_dc", "hadamard2x4_dc"};
}

std::vector<std::string> zigzag_portable(const char *scan)
{
    std::vector<std::string> n;
    for (const char *slot : {"reorder_8x8", "reorder_4x4", "sub_scan_8x8", "sub_scan_4x4", "sub_scan_4x4_ac"})
        n.push_back(std::string(slot) + "_" + scan);
    n.push_back("split_8x8_for_cavlc");
    return n;
}

TEST(KernelTables, TransformTableForEveryCapabilityWord)
{
    for (uint32_t cpu : capability_words()) {
        SCOPED_TRACE("cpu " + hex(cpu));
        zarn_dct_kernels t;
        memset(&t, 0, sizeof(t));
        zarn_dct_kernels_init(cpu, &t);
        expect_members(t, cpu, dct_portable(), zarn_dct_kernel_name);
    }
}

TEST(KernelTables, ScanRecordsForEveryCapabilityWord)
{
    for (uint32_t cpu : capability_words()) {
        SCOPED_TRACE("cpu " + hex(cpu));
        zarn_zigzag_kernels frame, field;
        memset(&frame, 0, sizeof(frame));
        memset(&field, 0, sizeof(field));
        zarn_zigzag_kernels_init(cpu, &frame, &field);
        expect_members(frame, cpu, zigzag_portable("frame"), zarn_zigzag_kernel_name);
        expect_members(field, cpu, zigzag_portable("field"), zarn_zigzag_kernel_name);
        EXPECT_EQ(frame.split_8x8_for_cavlc, field.split_8x8_for_cavlc) << "the split member goes into both records";
    }
}

/* ---- Quantisation ------------------------------------------------------------------- */

std::vector<std::string> quant_portable()
{
    zarn_quant_kernels t;
    std::vector<std::string> n(slot_count<zarn_quant_kernels>());
    auto set = [&](const void *field, const char *name) { n[index_of(t, field)] = name; };
    set(&t.quantise_8x8, "quantise_8x8");
    set(&t.quantise_4x4, "quantise_4x4");
    set(&t.quantise_4x4x4, "quantise_4x4x4");
    set(&t.quantise_4x4_dc, "quantise_4x4_dc");
    set(&t.quantise_2x2_dc, "quantise_2x2_dc");
    set(&t.dequantise_8x8, "dequantise_8x8");
    set(&t.dequantise_4x4, "dequantise_4x4");
    set(&t.dequantise_4x4_dc, "dequantise_4x4_dc");
    set(&t.dequantise_ihadamard_2x4_dc, "dequantise_ihadamard_2x4_dc");
    set(&t.dequantise_ihadamard_2x4_dc_only, "dequantise_ihadamard_2x4_dc_only");
    set(&t.chroma_dc_2x2_trim, "chroma_dc_2x2_trim");
    set(&t.chroma_dc_2x4_trim, "chroma_dc_2x4_trim");
    set(&t.denoise, "denoise");
    set(&t.decimation_score15, "decimation_score15");
    set(&t.decimation_score16, "decimation_score16");
    set(&t.decimation_score64, "decimation_score64");
    for (int cat : {0, 2, 6, 8, 10, 12}) {
        set(&t.last_nonzero[cat], "last_nonzero16");
        set(&t.level_run[cat], "level_run16");
    }
    for (int cat : {1, 4, 7, 11}) {
        set(&t.last_nonzero[cat], "last_nonzero15");
        set(&t.level_run[cat], "level_run15");
    }
    for (int cat : {5, 9, 13})
        set(&t.last_nonzero[cat], "last_nonzero64");
    set(&t.last_nonzero4, "last_nonzero4");
    set(&t.last_nonzero8, "last_nonzero8");
    set(&t.level_run4, "level_run4");
    set(&t.level_run8, "level_run8");
    return n;
}

TEST(KernelTables, QuantisationTableForEveryCapabilityWordAndPreset)
{
    ASSERT_EQ(slot_count<zarn_quant_kernels>(), 53);
    /* flat preset, and the JVT or a custom matrix */
    for (int b_flat : {1, 0})
        for (uint32_t cpu : capability_words()) {
            SCOPED_TRACE("cpu " + hex(cpu) + ", flat matrix " + std::to_string(b_flat));
            zarn_quant_kernels t;
            memset(&t, 0, sizeof(t));
            zarn_quant_kernels_init(cpu, &t, b_flat);
            expect_members(t, cpu, quant_portable(), zarn_quant_kernel_name);
            /* whatever member wins, the categories follow it */
            for (int cat : {0, 6, 8, 10, 12}) {
                EXPECT_EQ(t.last_nonzero[cat], t.last_nonzero[ZARN_CAT_LUMA_4x4]);
                EXPECT_EQ(t.level_run[cat], t.level_run[ZARN_CAT_LUMA_4x4]);
            }
            for (int cat : {4, 7, 11}) {
                EXPECT_EQ(t.last_nonzero[cat], t.last_nonzero[ZARN_CAT_LUMA_AC]);
                EXPECT_EQ(t.level_run[cat], t.level_run[ZARN_CAT_LUMA_AC]);
            }
            for (int cat : {9, 13})
                EXPECT_EQ(t.last_nonzero[cat], t.last_nonzero[ZARN_CAT_LUMA_8x8]);
        }
}

/* ---- Intra prediction --------------------------------------------------------------- */

/* For the families with members: each slot holds the expected portable kernel or
 * a member named after it with a level suffix; the portable fill without MMX,
 * MMX2 and SSE2. */
template <typename T>
void expect_slot_members(const T &t, const std::vector<std::string> &want, const char *(*names)(const void *),
                         uint32_t cpu)
{
    static const char *const levels[] = {"mmx", "mmx2", "sse", "sse2", "ssse3", "ssse3_cache64", "ssse3_cache64_hbd",
                                         "avx", "avx2"};
    ASSERT_EQ((int)want.size(), slot_count<T>());
    for (int i = 0; i < slot_count<T>(); i++) {
        std::string got = name_at(t, i, names);
        bool ok = got == want[i];
        if (!want[i].empty() && (cpu & (ZARN_CPU_MMX | ZARN_CPU_MMX2 | ZARN_CPU_SSE2)))
            for (const char *l : levels)
                ok = ok || got == want[i] + "_" + l;
        EXPECT_TRUE(ok) << "slot " << i << ": " << got << " for " << want[i];
    }
}

std::vector<std::string> intra_portable()
{
    static const char *const m16[7] = {"v", "h", "dc", "p", "dc_left", "dc_top", "dc_128"};
    static const char *const m4[12] = {"v", "h", "dc", "ddl", "ddr", "vr", "hd", "vl", "hu", "dc_left", "dc_top", "dc_128"};
    static const char *const mc[7] = {"dc", "h", "v", "p", "dc_left", "dc_top", "dc_128"};
    std::vector<std::string> n;
    for (const char *m : m16)
        n.push_back(std::string("intra_16x16_") + m);
    for (const char *m : m4)
        n.push_back(std::string("intra_8x8_") + m);
    for (const char *m : m4)
        n.push_back(std::string("intra_4x4_") + m);
    for (int i = 0; i < 7; i++) /* the active chroma array is copied at encoder open */
        n.push_back("");
    for (const char *m : mc)
        n.push_back(std::string("intra_chroma_8x8_") + m);
    for (const char *m : mc)
        n.push_back(std::string("intra_chroma_8x16_") + m);
    n.push_back("intra_8x8_edge_filter");
    return n;
}

TEST(KernelTables, IntraArraysForEveryCapabilityWord)
{
    for (uint32_t cpu : capability_words()) {
        SCOPED_TRACE("cpu " + hex(cpu));
        zarn_intra_kernels t;
        memset(&t, 0, sizeof(t));
        zarn_intra_kernels_init(cpu, &t);
        expect_slot_members(t, intra_portable(), zarn_intra_kernel_name, cpu);
    }
}

/* ---- Deblocking ------------------------------------------------------------------------ */

std::vector<std::string> deblock_portable()
{
    zarn_deblock_kernels t;
    std::vector<std::string> n(slot_count<zarn_deblock_kernels>());
    auto set = [&](const void *field, const char *name) { n[index_of(t, field)] = name; };
    set(&t.luma[0], "luma0");
    set(&t.luma[1], "luma1");
    set(&t.chroma[1], "chroma1");
    set(&t.chroma_vedge_420, "chroma_vedge_420");
    set(&t.chroma_vedge_422, "chroma_vedge_422");
    set(&t.luma_intra[0], "luma_intra0");
    set(&t.luma_intra[1], "luma_intra1");
    set(&t.chroma_intra[1], "chroma_intra1");
    set(&t.chroma_intra_vedge_420, "chroma_intra_vedge_420");
    set(&t.chroma_intra_vedge_422, "chroma_intra_vedge_422");
    set(&t.luma_mbaff, "luma_mbaff");
    set(&t.chroma_mbaff_420, "chroma_mbaff_420");
    set(&t.chroma_mbaff_422, "chroma_vedge_420");
    set(&t.luma_intra_mbaff, "luma_intra_mbaff");
    set(&t.chroma_intra_mbaff_420, "chroma_intra_mbaff_420");
    set(&t.chroma_intra_mbaff_422, "chroma_intra_vedge_420");
    set(&t.strength, "strength");
    return n;
}

TEST(KernelTables, DeblockingTableForEveryCapabilityWord)
{
    ASSERT_EQ(slot_count<zarn_deblock_kernels>(), 21);
    for (uint32_t cpu : capability_words()) {
        SCOPED_TRACE("cpu " + hex(cpu));
        zarn_deblock_kernels t;
        memset(&t, 0, sizeof(t));
        zarn_deblock_kernels_init(cpu, &t);
        expect_slot_members(t, deblock_portable(), zarn_deblock_kernel_name, cpu);
        EXPECT_EQ(t.chroma_mbaff_422, t.chroma_vedge_420);
        EXPECT_EQ(t.chroma_intra_mbaff_422, t.chroma_intra_vedge_420);
    }
}

} // namespace
