/*
 * cpu.cpp: processor capability detection and the processor-level primitives.
 */
#include "common/cpu.h"

#include <cpuid.h>
#include <immintrin.h>

/* Leaf-2 cache descriptors that mean a 32-byte or a 64-byte line. */
static const uint8_t cache32_descriptors[] = {
    0x0a, 0x0c, 0x41, 0x42, 0x43, 0x44, 0x45, 0x82, 0x83, 0x84, 0x85,
};
static const uint8_t cache64_descriptors[] = {
    0x22, 0x23, 0x25, 0x29, 0x2c, 0x46, 0x47, 0x49, 0x60, 0x66,
    0x67, 0x68, 0x78, 0x79, 0x7a, 0x7b, 0x7c, 0x7f, 0x86, 0x87,
};

// Linear scan, so the tables need no sorted order. The size is passed as bytes by the callers,
// which equals the entry count because entries are one byte wide.
static int descriptor_in(const uint8_t *list, size_t n, uint8_t d)
{
    for (size_t i = 0; i < n; i++)
        if (list[i] == d)
            return 1;
    return 0;
}

// Indexes into the four-register array a probe fills. The order must match what pf_cpuid stores:
// eax, ebx, ecx, edx.
enum { EAX, EBX, ECX, EDX };

#define BIT(x, n) (((x) >> (n)) & 1)

/* Family with the extended family added, from eax of leaf 1 or 0x80000001. */
static uint32_t cpu_family(uint32_t eax)
{
    // For example, 5 in bits 20-27 and 15 in bits 8-11 give 20, one of the families tested during
    // detection.
    return ((eax >> 20) & 0xff) + ((eax >> 8) & 0xf);
}

/* Line size from the leaf-2 descriptors; 0 when none is known. A zero byte is
 * padding and matches nothing. */
static int cache_line_from_descriptors(const zarn_cpu_probe *probe)
{
    int line = 0;
    // Starts at 1 so the leaf is queried at least once; the first answer then supplies the real
    // count. A count of 0 ends the loop after that pass.
    uint32_t calls = 1;
    for (uint32_t i = 0; i < calls; i++) {
        uint32_t r[4];
        probe->pf_cpuid(probe->opaque, 2, r);
        calls = r[EAX] & 0xff; /* the number of calls that give every descriptor */
        // The count byte is not a descriptor. Left in place, a count equal to a table entry would
        // be taken for a line size.
        r[EAX] &= ~0xffu;
        for (int j = 0; j < 4; j++) {
            if (r[j] >> 31)
                continue; /* register holds no descriptors */
            // Walks from the low byte up and stops once only zero bytes remain, so a zero byte
            // below a used one does not end the scan.
            for (uint32_t v = r[j]; v; v >>= 8) {
                uint8_t d = v & 0xff;
                // Later matches overwrite earlier ones: if descriptors of both sizes appear, the
                // last one scanned decides the result.
                if (descriptor_in(cache32_descriptors, sizeof(cache32_descriptors), d))
                    line = 32;
                if (descriptor_in(cache64_descriptors, sizeof(cache64_descriptors), d))
                    line = 64;
            }
        }
    }
    return line;
}

// Builds the word in stages whose order matters: standard leaves first, then extended leaves, then
// the Intel model adjustments and finally the cache line. Later stages test or clear flags set by
// earlier ones. Returns 0 when there is no cpuid, no standard leaf above 0, or no MMX.
uint32_t zarn_cpu_flags_detect_with(const zarn_cpu_probe *probe)
{
    uint32_t w = 0;
    uint32_t r[4];
    char vendor[13];

    if (!probe->pf_cpuid_available(probe->opaque))
        return 0;

    // The vendor string is spread over ebx, edx, ecx in that order, four bytes each: "Genu",
    // "ineI", "ntel". It has no terminator of its own.
    probe->pf_cpuid(probe->opaque, 0, r);
    memcpy(vendor + 0, &r[EBX], 4);
    memcpy(vendor + 4, &r[EDX], 4);
    memcpy(vendor + 8, &r[ECX], 4);
    vendor[12] = 0;
    const uint32_t max_leaf = r[EAX];
    if (!max_leaf)
        return 0;
    const int is_intel = !strcmp(vendor, "GenuineIntel");
    const int is_amd = !strcmp(vendor, "AuthenticAMD");
    const int is_cyrix = !strcmp(vendor, "CyrixInstead");

    probe->pf_cpuid(probe->opaque, 1, r);
    // Copied out because r is reused for the leaves queried below.
    const uint32_t ecx1 = r[ECX], edx1 = r[EDX];
    if (!BIT(edx1, 23))
        return 0;
    // SSE brings the MMX2 instructions with it, so one bit sets both flags.
    w = BIT(edx1, 25) ? ZARN_CPU_MMX | ZARN_CPU_MMX2 | ZARN_CPU_SSE : ZARN_CPU_MMX;
    // Without CMOV nothing further is examined, even if higher bits are set.
    if (!BIT(edx1, 15))
        return w;
    w |= ZARN_CPU_CMOV;
    if (BIT(edx1, 26))
        w |= ZARN_CPU_SSE2;
    if (BIT(ecx1, 0))
        w |= ZARN_CPU_SSE3;
    if (BIT(ecx1, 9))
        w |= ZARN_CPU_SSSE3;
    if (BIT(ecx1, 19))
        w |= ZARN_CPU_SSE4;
    if (BIT(ecx1, 20))
        w |= ZARN_CPU_SSE42;

    /* AVX needs the operating system to save the wide registers (XCR0 bits 1
     * and 2); BMI does not. */
    if (BIT(ecx1, 27) && BIT(ecx1, 28)) {
        uint32_t lo, hi;
        // Reached only when bit 27 shows that the system has enabled xgetbv; executing it
        // otherwise raises an invalid-opcode fault.
        probe->pf_xgetbv(probe->opaque, 0, &lo, &hi);
        // Both bits must be set: lo = 7 passes, while lo = 3 leaves 2 after the mask and fails.
        if ((lo & 6) == 6) {
            w |= ZARN_CPU_AVX;
            if (BIT(ecx1, 12))
                w |= ZARN_CPU_FMA3;
        }
    }
    if (max_leaf > 6) {
        probe->pf_cpuid(probe->opaque, 7, r);
        // Testing the flag rather than the leaf-1 bit carries the operating-system check over to
        // AVX2.
        if ((w & ZARN_CPU_AVX) && BIT(r[EBX], 5))
            w |= ZARN_CPU_AVX2;
        if (BIT(r[EBX], 3)) {
            w |= ZARN_CPU_BMI1;
            // Nested so that BMI2 is never reported without BMI1, as the BMI2 row of the name
            // table assumes.
            if (BIT(r[EBX], 8))
                w |= ZARN_CPU_BMI2;
        }
    }

    // A first estimate; the SSE4a branch below can withdraw or add the fast flag.
    if (w & ZARN_CPU_SSSE3)
        w |= ZARN_CPU_SSE2_FAST;

    probe->pf_cpuid(probe->opaque, 0x80000000, r);
    const uint32_t max_ext_leaf = r[EAX];
    // Leaf 0x80000001 may be read only if the reported maximum reaches it. The maximum is kept for
    // the cache-line lookup too.
    if (max_ext_leaf > 0x80000000) {
        probe->pf_cpuid(probe->opaque, 0x80000001, r);
        const uint32_t eax = r[EAX], ecx = r[ECX], edx = r[EDX];
        if (BIT(ecx, 5))
            w |= ZARN_CPU_LZCNT;
        if (BIT(ecx, 6)) { /* SSE4a */
            uint32_t family = cpu_family(eax);
            if (family == 20) {
                /* Low-power cores with slow 128-bit units. */
                w &= ~ZARN_CPU_SSE2_FAST;
                w |= ZARN_CPU_SSE2_SLOW | ZARN_CPU_SLOW_PALIGNR;
            } else if (family == 22)
                w |= ZARN_CPU_SSE2_FAST | ZARN_CPU_SLOW_PSHUFB;
            else
                w |= ZARN_CPU_SSE2_FAST;
        }
        // XOP and FMA4 also work on the wide registers, so they depend on the same
        // operating-system check.
        if (w & ZARN_CPU_AVX) {
            if (BIT(ecx, 11))
                w |= ZARN_CPU_XOP;
            if (BIT(ecx, 16))
                w |= ZARN_CPU_FMA4;
        }
        if (is_amd) {
            if (BIT(edx, 22))
                w |= ZARN_CPU_MMX2;
            if (!(w & ZARN_CPU_LZCNT))
                w |= ZARN_CPU_SLOW_CTZ;
            // Must follow the SSE4a branch, which settles the fast flag. An AMD processor with
            // SSE2 but neither SSSE3 nor SSE4a ends up here as slow.
            if ((w & ZARN_CPU_SSE2) && !(w & ZARN_CPU_SSE2_FAST))
                w |= ZARN_CPU_SSE2_SLOW;
        }
    }

    if (is_intel) {
        // Queried again because r now holds another leaf.
        probe->pf_cpuid(probe->opaque, 1, r);
        const uint32_t family = cpu_family(r[EAX]);
        // The extended model forms the high digit: eax 0x106c2 has 1 and 12, giving 28, with
        // family 6.
        const uint32_t model = ((r[EAX] >> 16) & 0xf) * 16 + ((r[EAX] >> 4) & 0xf);
        if (family == 6) {
            if (model == 9 || model == 13 || model == 14) {
                /* These cores run SSE2 and SSE3 at half width; they report no
                 * SSSE3 or SSE4.1, and if they did the word would be left with a
                 * gap below those levels. */
                w &= ~(ZARN_CPU_SSE2 | ZARN_CPU_SSE3);
            } else if (model == 28) {
                w |= ZARN_CPU_SLOW_CTZ | ZARN_CPU_SLOW_ATOM | ZARN_CPU_SLOW_PSHUFB;
            } else if (model <= 22 && (w & ZARN_CPU_SSSE3) && !(w & ZARN_CPU_SSE4)) {
                // Both flag tests matter: model 15 with SSSE3 and no SSE4 gets the flag, model 23
                // does not.
                w |= ZARN_CPU_SLOW_SHUFFLE;
            }
        }
    }

    /* The cache-line flags matter only to the older processors whose unaligned
     * loads split badly; SSE4.2 processors do not need them. */
    if (!is_intel && !is_cyrix)
        return w;
    if (w & ZARN_CPU_SSE42)
        return w;

    probe->pf_cpuid(probe->opaque, 1, r);
    // This field counts units of 8 bytes, so 8 means a 64-byte line. A zero falls through to the
    // next source.
    int line = ((r[EBX] >> 8) & 0xff) * 8;
    if (!line && max_ext_leaf > 0x80000005) {
        probe->pf_cpuid(probe->opaque, 0x80000006, r);
        // Here the size is already in bytes and needs no scaling.
        line = r[ECX] & 0xff;
    }
    if (!line && max_leaf > 1)
        line = cache_line_from_descriptors(probe);

    // Any other size, 0 or 128 included, sets neither flag and only logs a warning; the rest of
    // the word is still returned.
    if (line == 32)
        w |= ZARN_CPU_CACHE32;
    else if (line == 64)
        w |= ZARN_CPU_CACHE64;
    else
        zarn_log_message(NULL, ZARN_LOG_WARNING, "unable to determine cacheline size\n");
    return w;
}

static int host_cpuid_available(void *opaque)
{
    return zarn_cpuid_available();
}

// Adapts the four separate outputs to the array order the detection indexes. The opaque pointer is
// unused by the host queries.
static void host_cpuid(void *opaque, uint32_t leaf, uint32_t regs[4])
{
    zarn_cpuid_query(leaf, &regs[0], &regs[1], &regs[2], &regs[3]);
}

static void host_xgetbv(void *opaque, uint32_t reg, uint32_t *lo, uint32_t *hi)
{
    zarn_xgetbv_query(reg, lo, hi);
}

uint32_t zarn_cpu_flags_detect(void)
{
    // Initialised by position, so it must follow the field order of zarn_cpu_probe. It can live on
    // the stack since it is used only during the call.
    const zarn_cpu_probe host = {NULL, host_cpuid_available, host_cpuid, host_xgetbv};
    return zarn_cpu_flags_detect_with(&host);
}

void zarn_cpuid_query(uint32_t leaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx)
{
    unsigned a, b, c, d;
    // Sub-leaf 0 is set explicitly because leaf 7 selects its contents by ecx; a leftover register
    // value could return a different table.
    __cpuid_count(leaf, 0, a, b, c, d);
    *eax = a;
    *ebx = b;
    *ecx = c;
    *edx = d;
}

// Faults unless the operating system has enabled the instruction, so callers must check leaf 1 ecx
// bit 27 first, as the detection does.
void zarn_xgetbv_query(uint32_t reg, uint32_t *lo, uint32_t *hi)
{
    uint32_t a, d;
    __asm__ volatile("xgetbv" : "=a"(a), "=d"(d) : "c"(reg));
    *lo = a;
    *hi = d;
}

int zarn_cpuid_available(void)
{
    return 1;
}

intptr_t zarn_call_on_aligned_stack(intptr_t (*func)(intptr_t, intptr_t, intptr_t),
                                    intptr_t a, intptr_t b, intptr_t c)
{
    return func(a, b, c);
}

void zarn_clear_mmx_state(void)
{
    // MMX registers share storage with the x87 stack; without this, later x87 code would find its
    // registers marked as in use.
    _mm_empty();
}

void zarn_store_fence(void)
{
    _mm_sfence();
}

/* Instruction-set rows carry cumulative masks: a name stands for its level and
 * every level below it. */
extern "C" const zarn_cpu_name zarn_cpu_names[] = {
    {"MMX2", ZARN_CPU_MMX | ZARN_CPU_MMX2 | ZARN_CPU_CMOV},
    {"MMXEXT", ZARN_CPU_MMX | ZARN_CPU_MMX2 | ZARN_CPU_CMOV},
#define MMX2 (ZARN_CPU_MMX | ZARN_CPU_MMX2 | ZARN_CPU_CMOV)
    {"SSE", MMX2 | ZARN_CPU_SSE},
#define SSE2 (MMX2 | ZARN_CPU_SSE | ZARN_CPU_SSE2)
    {"SSE2Slow", SSE2 | ZARN_CPU_SSE2_SLOW},
    {"SSE2", SSE2},
    {"SSE2Fast", SSE2 | ZARN_CPU_SSE2_FAST},
    {"SSE3", SSE2 | ZARN_CPU_SSE3},
    {"SSSE3", SSE2 | ZARN_CPU_SSE3 | ZARN_CPU_SSSE3},
    {"SSE4.1", SSE2 | ZARN_CPU_SSE3 | ZARN_CPU_SSSE3 | ZARN_CPU_SSE4},
    {"SSE4", SSE2 | ZARN_CPU_SSE3 | ZARN_CPU_SSSE3 | ZARN_CPU_SSE4},
    {"SSE4.2", SSE2 | ZARN_CPU_SSE3 | ZARN_CPU_SSSE3 | ZARN_CPU_SSE4 | ZARN_CPU_SSE42},
#define AVX (SSE2 | ZARN_CPU_SSE3 | ZARN_CPU_SSSE3 | ZARN_CPU_SSE4 | ZARN_CPU_SSE42 | ZARN_CPU_AVX)
    {"AVX", AVX},
    {"XOP", AVX | ZARN_CPU_XOP},
    {"FMA4", AVX | ZARN_CPU_FMA4},
    {"FMA3", AVX | ZARN_CPU_FMA3},
    {"AVX2", AVX | ZARN_CPU_FMA3 | ZARN_CPU_AVX2},
#undef AVX
#undef SSE2
#undef MMX2
    {"Cache32", ZARN_CPU_CACHE32},
    {"Cache64", ZARN_CPU_CACHE64},
    {"LZCNT", ZARN_CPU_LZCNT},
    {"BMI1", ZARN_CPU_BMI1},
    {"BMI2", ZARN_CPU_BMI1 | ZARN_CPU_BMI2},
    {"SlowCTZ", ZARN_CPU_SLOW_CTZ},
    {"SlowAtom", ZARN_CPU_SLOW_ATOM},
    {"SlowPshufb", ZARN_CPU_SLOW_PSHUFB},
    {"SlowPalignr", ZARN_CPU_SLOW_PALIGNR},
    {"SlowShuffle", ZARN_CPU_SLOW_SHUFFLE},
    {"UnalignedStack", ZARN_CPU_UNALIGNED_STACK},
    {"", 0},
};
