/*
 * zigzag_init_x86.cpp: the x86 part of the scan table init, one walk for the
 * frame record and one for the field record (the split member goes into both).
 * Each level is tested on its own flag; the trait flags veto single members.
 */
#include "common/simd/zigzag_simd.h"

ZARN_SIMD_NAME_LIST(zarn_zigzag_kernel_names_x86, ZARN_ZIGZAG_MEMBERS)

#define ZS_I ZARN_SIMD_INSTALL

#if ZARN_HIGH_BIT_DEPTH
static void init_split(uint32_t cpu, zarn_zigzag_kernels *table)
{
    if (cpu & ZARN_CPU_SSE2)
        ZS_ROW_SPLIT(ZS_I, sse2)
    if (cpu & ZARN_CPU_AVX)
        ZS_ROW_SPLIT(ZS_I, avx)
}

void zarn_zigzag_frame_kernels_init_x86(uint32_t cpu, zarn_zigzag_kernels *table)
{
    if (cpu & ZARN_CPU_SSE2) {
        ZS_ROW_R8(ZS_I, frame, sse2)
        ZS_ROW_R4(ZS_I, frame, sse2)
    }
    init_split(cpu, table);
}

void zarn_zigzag_field_kernels_init_x86(uint32_t cpu, zarn_zigzag_kernels *table)
{
    if (cpu & ZARN_CPU_SSE2)
        ZS_ROW_R4(ZS_I, field, sse2)
    if (cpu & ZARN_CPU_SSE4)
        ZS_ROW_R8(ZS_I, field, sse4)
    if (cpu & ZARN_CPU_AVX)
        ZS_ROW_R8(ZS_I, field, avx)
    init_split(cpu, table);
}
#else
static void init_split(uint32_t cpu, zarn_zigzag_kernels *table)
{
    if (cpu & ZARN_CPU_MMX)
        ZS_ROW_SPLIT(ZS_I, mmx)
    if ((cpu & ZARN_CPU_SSE2) && !(cpu & ZARN_CPU_SSE2_SLOW) && !(cpu & ZARN_CPU_SLOW_SHUFFLE))
        ZS_ROW_SPLIT(ZS_I, sse2)
    if (cpu & ZARN_CPU_AVX)
        ZS_ROW_SPLIT(ZS_I, avx)
    if (cpu & ZARN_CPU_AVX2)
        ZS_ROW_SPLIT(ZS_I, avx2)
}

void zarn_zigzag_frame_kernels_init_x86(uint32_t cpu, zarn_zigzag_kernels *table)
{
    if (cpu & ZARN_CPU_MMX)
        ZS_ROW_R4(ZS_I, frame, mmx)
    if (cpu & ZARN_CPU_MMX2)
        ZS_ROW_R8(ZS_I, frame, mmx2)
    /* Tested on its own: the flag is only ever set together with SSE2. */
    if (cpu & ZARN_CPU_SSE2_FAST)
        ZS_ROW_R8(ZS_I, frame, sse2)
    if (cpu & ZARN_CPU_SSSE3) {
        ZS_ROW_R8(ZS_I, frame, ssse3)
        ZS_ROW_SUB(ZS_I, frame, ssse3)
        ZS_ROW_SUB_AC(ZS_I, frame, ssse3)
        if (!(cpu & ZARN_CPU_SLOW_SHUFFLE))
            ZS_ROW_R4(ZS_I, frame, ssse3)
    }
    if (cpu & ZARN_CPU_AVX) {
        ZS_ROW_R4(ZS_I, frame, avx)
        ZS_ROW_SUB(ZS_I, frame, avx)
    }
    if (cpu & ZARN_CPU_XOP) {
        /* reorder_8x8, reorder_4x4: the AVX members stand in where the level has them */
        ZS_ROW_R4(ZS_I, frame, avx)
    }
    init_split(cpu, table);
}

void zarn_zigzag_field_kernels_init_x86(uint32_t cpu, zarn_zigzag_kernels *table)
{
    if (cpu & ZARN_CPU_MMX2) {
        ZS_ROW_R8(ZS_I, field, mmx2)
        ZS_ROW_R4(ZS_I, field, mmx2)
    }
    if (cpu & ZARN_CPU_SSSE3) {
        ZS_ROW_SUB(ZS_I, field, ssse3)
        ZS_ROW_SUB_AC(ZS_I, field, ssse3)
    }
    if (cpu & ZARN_CPU_AVX)
        ZS_ROW_SUB(ZS_I, field, avx)
    if (cpu & ZARN_CPU_XOP) {
        /* reorder_8x8: the AVX member stands in where the level has one */
    }
    init_split(cpu, table);
}
#endif
