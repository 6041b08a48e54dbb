#include "common/cpu.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

/* A synthetic processor: leaves by number (missing leaves read as zeros), the
 * value of XCR0, and a sequence of leaf-2 answers for successive calls. */
struct FakeCpu {
    bool available = true;
    std::map<uint32_t, std::vector<uint32_t>> leaves;
    std::vector<std::vector<uint32_t>> leaf2;
    uint32_t xcr0 = 0;
    int leaf2_calls = 0;
    int xgetbv_calls = 0;
};

int fake_available(void *opaque)
{
    return ((FakeCpu *)opaque)->available;
}

void fake_cpuid(void *opaque, uint32_t leaf, uint32_t regs[4])
{
    FakeCpu *cpu = (FakeCpu *)opaque;
    std::vector<uint32_t> r = {0, 0, 0, 0};
    if (leaf == 2 && !cpu->leaf2.empty()) {
        size_t i = std::min<size_t>(cpu->leaf2_calls, cpu->leaf2.size() - 1);
        r = cpu->leaf2[i];
        cpu->leaf2_calls++;
    } else if (cpu->leaves.count(leaf)) {
        r = cpu->leaves[leaf];
    }
    for (int i = 0; i < 4; i++)
        regs[i] = r[i];
}

void fake_xgetbv(void *opaque, uint32_t reg, uint32_t *lo, uint32_t *hi)
{
    FakeCpu *cpu = (FakeCpu *)opaque;
    cpu->xgetbv_calls++;
    *lo = reg == 0 ? cpu->xcr0 : 0;
    *hi = 0;
}

uint32_t detect(FakeCpu &cpu)
{
    const zarn_cpu_probe probe = {&cpu, fake_available, fake_cpuid, fake_xgetbv};
    return zarn_cpu_flags_detect_with(&probe);
}

/* Leaf-0 registers for a vendor string (ebx, edx, ecx order). */
void set_vendor(FakeCpu &cpu, const char *vendor, uint32_t max_leaf)
{
    uint32_t b, d, c;
    memcpy(&b, vendor, 4);
    memcpy(&d, vendor + 4, 4);
    memcpy(&c, vendor + 8, 4);
    cpu.leaves[0] = {max_leaf, b, c, d};
}

/* Leaf-1 eax for a family and model, split into base and extended fields. */
uint32_t signature(uint32_t family, uint32_t model)
{
    uint32_t base_family = family > 15 ? 15 : family;
    uint32_t ext_family = family - base_family;
    return ext_family << 20 | (model >> 4) << 16 | base_family << 8 | (model & 15) << 4;
}

/* Feature bits of leaf 1. */
enum : uint32_t {
    EDX_CMOV = 1u << 15, EDX_MMX = 1u << 23, EDX_SSE = 1u << 25, EDX_SSE2 = 1u << 26,
    ECX_SSE3 = 1u << 0, ECX_SSSE3 = 1u << 9, ECX_FMA3 = 1u << 12, ECX_SSE4 = 1u << 19,
    ECX_SSE42 = 1u << 20, ECX_OSXSAVE = 1u << 27, ECX_AVX = 1u << 28,
};
const uint32_t EDX_BASE = EDX_CMOV | EDX_MMX | EDX_SSE | EDX_SSE2;
/* Leaf 7 ebx. */
const uint32_t EBX7_BMI1 = 1u << 3, EBX7_AVX2 = 1u << 5, EBX7_BMI2 = 1u << 8;
/* Leaf 0x80000001 ecx and edx. */
const uint32_t EXT_LZCNT = 1u << 5, EXT_SSE4A = 1u << 6, EXT_XOP = 1u << 11,
               EXT_FMA4 = 1u << 16, EXT_EDX_MMXEXT = 1u << 22;

/* Cumulative instruction-set words. */
const uint32_t W_MMX2 = ZARN_CPU_MMX | ZARN_CPU_MMX2 | ZARN_CPU_SSE;
const uint32_t W_SSE2 = W_MMX2 | ZARN_CPU_CMOV | ZARN_CPU_SSE2;
const uint32_t W_SSSE3 = W_SSE2 | ZARN_CPU_SSE3 | ZARN_CPU_SSSE3;
const uint32_t W_SSE42 = W_SSSE3 | ZARN_CPU_SSE4 | ZARN_CPU_SSE42;

/* An Intel processor of a family and model with the given leaf-1 features, the
 * CLFLUSH line field of leaf 1 set for a 64-byte line. */
FakeCpu intel(uint32_t family, uint32_t model, uint32_t ecx, uint32_t edx = EDX_BASE,
              uint32_t max_leaf = 10)
{
    FakeCpu cpu;
    set_vendor(cpu, "GenuineIntel", max_leaf);
    cpu.leaves[1] = {signature(family, model), 8u << 8, ecx, edx};
    cpu.leaves[0x80000000] = {0x80000008, 0, 0, 0};
    cpu.leaves[0x80000001] = {0, 0, 0, 0};
    return cpu;
}

FakeCpu amd(uint32_t family, uint32_t ecx, uint32_t ext_ecx, uint32_t edx = EDX_BASE)
{
    FakeCpu cpu;
    set_vendor(cpu, "AuthenticAMD", 13);
    cpu.leaves[1] = {signature(family, 1), 8u << 8, ecx, edx};
    cpu.leaves[0x80000000] = {0x8000001e, 0, 0, 0};
    cpu.leaves[0x80000001] = {signature(family, 1), 0, ext_ecx, EXT_EDX_MMXEXT};
    return cpu;
}

uint32_t detect_quiet(FakeCpu &cpu, std::string *err = nullptr)
{
    testing::internal::CaptureStderr();
    uint32_t w = detect(cpu);
    std::string e = testing::internal::GetCapturedStderr();
    if (err)
        *err = e;
    return w;
}

TEST(CpuDetect, ProcessorsWithoutTheBasicsGiveZeroOrMmxOnly)
{
    FakeCpu none = intel(6, 60, ECX_SSE42);
    none.available = false;
    EXPECT_EQ(detect(none), 0u);

    FakeCpu no_leaves = intel(6, 60, ECX_SSE42);
    no_leaves.leaves[0][0] = 0;
    EXPECT_EQ(detect(no_leaves), 0u);

    FakeCpu no_mmx = intel(6, 60, ECX_SSE42, EDX_BASE & ~EDX_MMX);
    EXPECT_EQ(detect(no_mmx), 0u);

    /* Without CMOV nothing above SSE is taken, whatever else is reported. */
    FakeCpu no_cmov = intel(6, 60, ECX_SSE3 | ECX_SSSE3 | ECX_SSE42, EDX_BASE & ~EDX_CMOV);
    EXPECT_EQ(detect(no_cmov), W_MMX2);
    FakeCpu mmx_only = intel(6, 60, ECX_SSE42, EDX_MMX);
    EXPECT_EQ(detect(mmx_only), ZARN_CPU_MMX);
}

TEST(CpuDetect, WideRegistersNeedOperatingSystemSupport)
{
    const uint32_t ecx = ECX_SSE3 | ECX_SSSE3 | ECX_SSE4 | ECX_SSE42 | ECX_OSXSAVE | ECX_AVX |
                         ECX_FMA3;
    FakeCpu haswell = intel(6, 60, ecx);
    haswell.leaves[7] = {0, EBX7_AVX2 | EBX7_BMI1 | EBX7_BMI2, 0, 0};
    haswell.xcr0 = 7;
    EXPECT_EQ(detect(haswell), W_SSE42 | ZARN_CPU_SSE2_FAST | ZARN_CPU_AVX | ZARN_CPU_FMA3 |
                                   ZARN_CPU_AVX2 | ZARN_CPU_BMI1 | ZARN_CPU_BMI2);

    /* The OS saves only the x87 and SSE state: no AVX family, BMI stays. */
    haswell.xcr0 = 3;
    EXPECT_EQ(detect(haswell), W_SSE42 | ZARN_CPU_SSE2_FAST | ZARN_CPU_BMI1 | ZARN_CPU_BMI2);

    /* Without OSXSAVE the control register is not even read. */
    FakeCpu no_osxsave = intel(6, 60, ecx & ~ECX_OSXSAVE);
    no_osxsave.xcr0 = 7;
    no_osxsave.leaves[7] = {0, EBX7_AVX2, 0, 0};
    EXPECT_EQ(detect(no_osxsave), W_SSE42 | ZARN_CPU_SSE2_FAST);
    EXPECT_EQ(no_osxsave.xgetbv_calls, 0);

    /* An AMD processor with XOP and FMA4 under an OS without AVX support. */
    FakeCpu bulldozer = amd(21, ecx, EXT_LZCNT | EXT_SSE4A | EXT_XOP | EXT_FMA4);
    bulldozer.leaves[7] = {0, EBX7_BMI1, 0, 0};
    bulldozer.xcr0 = 1;
    EXPECT_EQ(detect(bulldozer), W_SSE42 | ZARN_CPU_SSE2_FAST | ZARN_CPU_LZCNT | ZARN_CPU_BMI1);
    bulldozer.xcr0 = 7;
    EXPECT_EQ(detect(bulldozer), W_SSE42 | ZARN_CPU_SSE2_FAST | ZARN_CPU_LZCNT | ZARN_CPU_BMI1 |
                                     ZARN_CPU_AVX | ZARN_CPU_FMA3 | ZARN_CPU_XOP | ZARN_CPU_FMA4);
}

TEST(CpuDetect, Leaf7RulesForBmi)
{
    FakeCpu cpu = intel(6, 60, ECX_SSE3 | ECX_SSSE3 | ECX_SSE4 | ECX_SSE42);
    const uint32_t base = W_SSE42 | ZARN_CPU_SSE2_FAST;
    cpu.leaves[7] = {0, EBX7_BMI2, 0, 0}; /* BMI2 alone does not count */
    EXPECT_EQ(detect(cpu), base);
    cpu.leaves[7] = {0, EBX7_BMI1 | EBX7_BMI2, 0, 0};
    EXPECT_EQ(detect(cpu), base | ZARN_CPU_BMI1 | ZARN_CPU_BMI2);
    cpu.leaves[0][0] = 6; /* leaf 7 is beyond the highest leaf */
    EXPECT_EQ(detect(cpu), base);
}

TEST(CpuDetect, AmdFamilyRules)
{
    const uint32_t sse3 = ECX_SSE3;
    const uint32_t ssse3 = ECX_SSE3 | ECX_SSSE3;
    const struct {
        const char *what;
        uint32_t family, ecx, ext_ecx, edx;
        uint32_t expect;
    } cases[] = {
        /* K8: no SSE4a, no LZCNT: slow SSE2 and slow bit scans. */
        {"k8", 15, sse3, 0, EDX_BASE,
         W_SSE2 | ZARN_CPU_SSE3 | ZARN_CPU_SSE2_SLOW | ZARN_CPU_SLOW_CTZ},
        /* K10: SSE4a makes SSE2 fast; LZCNT spares the slow-scan flag. */
        {"k10", 16, sse3, EXT_LZCNT | EXT_SSE4A, EDX_BASE,
         W_SSE2 | ZARN_CPU_SSE3 | ZARN_CPU_SSE2_FAST | ZARN_CPU_LZCNT},
        /* Family 20 takes back the SSE2_FAST that SSSE3 brought. */
        {"bobcat", 20, ssse3, EXT_LZCNT | EXT_SSE4A, EDX_BASE,
         W_SSSE3 | ZARN_CPU_LZCNT | ZARN_CPU_SSE2_SLOW | ZARN_CPU_SLOW_PALIGNR},
        {"jaguar", 22, ssse3 | ECX_SSE4 | ECX_SSE42, EXT_LZCNT | EXT_SSE4A, EDX_BASE,
         W_SSE42 | ZARN_CPU_LZCNT | ZARN_CPU_SSE2_FAST | ZARN_CPU_SLOW_PSHUFB},
        /* Extended edx bit 22 alone gives MMX2 on an AMD part without SSE. */
        {"k6", 5, 0, 0, EDX_CMOV | EDX_MMX,
         ZARN_CPU_CMOV | ZARN_CPU_MMX | ZARN_CPU_MMX2 | ZARN_CPU_SLOW_CTZ},
    };
    for (const auto &c : cases) {
        FakeCpu cpu = amd(c.family, c.ecx, c.ext_ecx, c.edx);
        std::string err;
        EXPECT_EQ(detect_quiet(cpu, &err), c.expect) << c.what;
        EXPECT_EQ(err, "") << c.what; /* no cache-line search for AMD */
    }
}

TEST(CpuDetect, IntelModelRules)
{
    const uint32_t ssse3 = ECX_SSE3 | ECX_SSSE3;
    const uint32_t cache = ZARN_CPU_CACHE64;
    const struct {
        const char *what;
        uint32_t family, model, ecx;
        uint32_t expect;
    } cases[] = {
        /* Models 9, 13, 14 lose SSE2 and SSE3. */
        {"pentium-m", 6, 13, ECX_SSE3, W_MMX2 | ZARN_CPU_CMOV | cache},
        {"core-solo", 6, 14, ECX_SSE3, W_MMX2 | ZARN_CPU_CMOV | cache},
        {"banias", 6, 9, 0, W_MMX2 | ZARN_CPU_CMOV | cache},
        /* Atom, model 28 = extended model 1, model 12. */
        {"atom", 6, 28, ssse3,
         W_SSSE3 | ZARN_CPU_SSE2_FAST | ZARN_CPU_SLOW_CTZ | ZARN_CPU_SLOW_ATOM |
             ZARN_CPU_SLOW_PSHUFB | cache},
        /* SSSE3 without SSE4.1 up to model 22 has slow shuffles; model 23 not. */
        {"conroe", 6, 15, ssse3, W_SSSE3 | ZARN_CPU_SSE2_FAST | ZARN_CPU_SLOW_SHUFFLE | cache},
        {"model22", 6, 22, ssse3, W_SSSE3 | ZARN_CPU_SSE2_FAST | ZARN_CPU_SLOW_SHUFFLE | cache},
        {"model23", 6, 23, ssse3, W_SSSE3 | ZARN_CPU_SSE2_FAST | cache},
        {"penryn", 6, 23, ssse3 | ECX_SSE4, W_SSSE3 | ZARN_CPU_SSE4 | ZARN_CPU_SSE2_FAST | cache},
        /* The model rules are for family 6 only. */
        {"netburst", 15, 15, ssse3, W_SSSE3 | ZARN_CPU_SSE2_FAST | cache},
        /* SSE4.2: no cache-line flag. */
        {"nehalem", 6, 26, ssse3 | ECX_SSE4 | ECX_SSE42, W_SSE42 | ZARN_CPU_SSE2_FAST},
    };
    for (const auto &c : cases) {
        FakeCpu cpu = intel(c.family, c.model, c.ecx);
        std::string err;
        EXPECT_EQ(detect_quiet(cpu, &err), c.expect) << c.what;
        EXPECT_EQ(err, "") << c.what;
    }
}

TEST(CpuDetect, CacheLineSources)
{
    const uint32_t base = W_SSE2 | ZARN_CPU_SSE3;
    const char *warning = "zarn [warning]: unable to determine cacheline size\n";

    /* Leaf 1 first: 4 x 8 = 32 bytes. */
    FakeCpu cpu = intel(15, 2, ECX_SSE3);
    cpu.leaves[1][1] = 4u << 8;
    EXPECT_EQ(detect_quiet(cpu), base | ZARN_CPU_CACHE32);

    /* Then the extended leaf 0x80000006, when the highest extended leaf is above
     * 0x80000005. */
    cpu.leaves[1][1] = 0;
    cpu.leaves[0x80000006] = {0, 0, 64, 0};
    EXPECT_EQ(detect_quiet(cpu), base | ZARN_CPU_CACHE64);
    cpu.leaves[0x80000000][0] = 0x80000005;
    cpu.leaf2 = {{0x01, 0x0a, 0, 0}}; /* then the descriptors of leaf 2 */
    EXPECT_EQ(detect_quiet(cpu), base | ZARN_CPU_CACHE32);

    /* A line size that is neither 32 nor 64 is reported. */
    cpu = intel(15, 2, ECX_SSE3);
    cpu.leaves[1][1] = 16u << 8;
    std::string err;
    EXPECT_EQ(detect_quiet(cpu, &err), base);
    EXPECT_EQ(err, warning);

    /* Cyrix also looks for the line; other vendors do not. */
    FakeCpu cyrix = intel(6, 2, 0);
    set_vendor(cyrix, "CyrixInstead", 1);
    EXPECT_EQ(detect_quiet(cyrix), W_SSE2 | ZARN_CPU_CACHE64);
    FakeCpu via = intel(6, 2, 0);
    set_vendor(via, "CentaurHauls", 1);
    EXPECT_EQ(detect_quiet(via, &err), W_SSE2);
    EXPECT_EQ(err, "");
}

TEST(CpuDetect, Leaf2Descriptors)
{
    const uint32_t base = W_SSE2 | ZARN_CPU_SSE3;
    const char *warning = "zarn [warning]: unable to determine cacheline size\n";
    const struct {
        const char *what;
        std::vector<std::vector<uint32_t>> answers;
        uint32_t cache;
        int calls;
    } cases[] = {
        /* The low byte of eax is the call count, not a descriptor (0x0a would
         * otherwise mean a 32-byte line). */
        {"count byte", {{0x0000000a, 0, 0, 0}}, 0, 10},
        {"eax bytes", {{0x2c000001, 0, 0, 0}}, ZARN_CPU_CACHE64, 1},
        /* Zero bytes below a descriptor match nothing. */
        {"zero bytes", {{0x01, 0, 0x00ff0000, 0}}, 0, 1},
        {"zero then 64", {{0x01, 0x2c000000, 0, 0}}, ZARN_CPU_CACHE64, 1},
        /* The last matching byte wins: bytes are taken from the lowest up and the
         * registers in the order eax, ebx, ecx, edx. */
        {"32 then 64", {{0x01, 0x2c0a, 0, 0}}, ZARN_CPU_CACHE64, 1},
        {"64 then 32", {{0x01, 0x0a2c, 0, 0}}, ZARN_CPU_CACHE32, 1},
        {"edx last", {{0x01, 0x2c, 0, 0x0a}}, ZARN_CPU_CACHE32, 1},
        /* A register with bit 31 set holds no descriptors. */
        {"invalid register", {{0x01, 0x8000000a, 0, 0}}, 0, 1},
        /* Several calls: the descriptor may come in a later answer. */
        {"second call", {{0x02, 0, 0, 0}, {0x02, 0, 0x0a, 0}}, ZARN_CPU_CACHE32, 2},
    };
    for (const auto &c : cases) {
        FakeCpu cpu = intel(15, 2, ECX_SSE3, EDX_BASE, 2);
        cpu.leaves[1][1] = 0;
        cpu.leaves[0x80000000][0] = 0x80000004;
        cpu.leaf2 = c.answers;
        std::string err;
        EXPECT_EQ(detect_quiet(cpu, &err), base | c.cache) << c.what;
        EXPECT_EQ(err, c.cache ? "" : warning) << c.what;
        EXPECT_EQ(cpu.leaf2_calls, c.calls) << c.what;
    }
    /* Leaf 2 is read only when the highest leaf is above 1. */
    FakeCpu cpu = intel(15, 2, ECX_SSE3, EDX_BASE, 1);
    cpu.leaves[1][1] = 0;
    cpu.leaf2 = {{0x01, 0x0a, 0, 0}};
    EXPECT_EQ(detect_quiet(cpu), base);
    EXPECT_EQ(cpu.leaf2_calls, 0);
}

/* The host's word against the flags the kernel reports in /proc/cpuinfo. */
TEST(CpuDetect, HostWordMatchesProcCpuinfo)
{
    FILE *f = fopen("/proc/cpuinfo", "r");
    if (!f)
        GTEST_SKIP() << "no /proc/cpuinfo";
    std::set<std::string> flags;
    std::string vendor;
    char line[8192];
    while (fgets(line, sizeof(line), f)) {
        if (!strncmp(line, "vendor_id", 9) && vendor.empty()) {
            std::istringstream in(strchr(line, ':') + 1);
            in >> vendor;
        }
        if (!strncmp(line, "flags", 5) && flags.empty()) {
            std::istringstream in(strchr(line, ':') + 1);
            std::string w;
            while (in >> w)
                flags.insert(w);
        }
    }
    fclose(f);
    if (flags.empty())
        GTEST_SKIP() << "no flags line";

    const uint32_t w = zarn_cpu_flags_detect();
    EXPECT_EQ(w, zarn_cpu_flags_detect()); /* repeatable */
    const struct {
        const char *name;
        uint32_t flag;
    } map[] = {
        {"cmov", ZARN_CPU_CMOV}, {"mmx", ZARN_CPU_MMX}, {"sse", ZARN_CPU_SSE},
        {"sse2", ZARN_CPU_SSE2}, {"pni", ZARN_CPU_SSE3}, {"ssse3", ZARN_CPU_SSSE3},
        {"sse4_1", ZARN_CPU_SSE4}, {"sse4_2", ZARN_CPU_SSE42}, {"avx", ZARN_CPU_AVX},
        {"fma", ZARN_CPU_FMA3}, {"avx2", ZARN_CPU_AVX2}, {"bmi1", ZARN_CPU_BMI1},
        {"bmi2", ZARN_CPU_BMI2}, {"abm", ZARN_CPU_LZCNT}, {"xop", ZARN_CPU_XOP},
        {"fma4", ZARN_CPU_FMA4},
    };
    for (const auto &m : map)
        EXPECT_EQ((w & m.flag) != 0, flags.count(m.name) != 0) << m.name;
    EXPECT_EQ((w & ZARN_CPU_MMX2) != 0, flags.count("sse") || flags.count("mmxext")) << "mmx2";
    if (w & ZARN_CPU_SSSE3) {
        EXPECT_TRUE(w & (ZARN_CPU_SSE2_FAST | ZARN_CPU_SSE2_SLOW));
    }
    if (vendor == "GenuineIntel" && !(w & ZARN_CPU_SSE42)) {
        EXPECT_TRUE(w & (ZARN_CPU_CACHE32 | ZARN_CPU_CACHE64));
    }
    EXPECT_EQ(w & ZARN_CPU_UNALIGNED_STACK, 0u);
}

intptr_t combine(intptr_t a, intptr_t b, intptr_t c)
{
    alignas(32) volatile uint8_t local[32];
    local[0] = 1;
    return ((uintptr_t)local % 32 == 0) ? a * 100 + b * 10 + c : -1;
}

TEST(CpuPrimitives, AlignedStackCallPassesArgumentsAndResult)
{
    EXPECT_EQ(zarn_call_on_aligned_stack(combine, 1, 2, 3), 123);
    EXPECT_EQ(zarn_cpuid_available(), 1);
    zarn_clear_mmx_state();
    zarn_store_fence();
    volatile double x = 1.5;
    EXPECT_EQ(x * 2, 3.0); /* floating point works after the MMX state is cleared */
}

} // namespace
