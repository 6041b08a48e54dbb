/*
 * cpu.cpp: processor capability detection.
 */
#include "common/cpu.h"

uint32_t zarn_cpu_flags_detect(void)
{
    return 0;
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
