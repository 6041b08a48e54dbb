/*
 * zigzag_init_x86.cpp: the x86 part of the scan table init, one walk for the
 * frame record and one for the field record (the split member goes into both).
 * Each level is tested on its own flag; the trait flags veto single members.
 */
#include "common/simd/zigzag_simd.h"

ZARN_SIMD_NAME_LIST(zarn_zigzag_kernel_names_x86, ZARN_ZIGZAG_MEMBERS)

#if ZARN_HIGH_BIT_DEPTH
static void init_split(uint32_t cpu, zarn_zigzag_kernels *table)
{
    if (cpu & ZARN_CPU_SSE2)
        table->split_8x8_for_cavlc = zarn_split_8x8_for_cavlc_sse2;
    if (cpu & ZARN_CPU_AVX)
        table->split_8x8_for_cavlc = zarn_split_8x8_for_cavlc_avx;
}

void zarn_zigzag_frame_kernels_init_x86(uint32_t cpu, zarn_zigzag_kernels *table)
{
    if (cpu & ZARN_CPU_SSE2) {
        table->reorder_8x8 = zarn_reorder_8x8_frame_sse2;
        table->reorder_4x4 = zarn_reorder_4x4_frame_sse2;
    }
    init_split(cpu, table);
}

void zarn_zigzag_field_kernels_init_x86(uint32_t cpu, zarn_zigzag_kernels *table)
{
    if (cpu & ZARN_CPU_SSE2)
        table->reorder_4x4 = zarn_reorder_4x4_field_sse2;
    if (cpu & ZARN_CPU_SSE4)
        table->reorder_8x8 = zarn_reorder_8x8_field_sse4;
    if (cpu & ZARN_CPU_AVX)
        table->reorder_8x8 = zarn_reorder_8x8_field_avx;
    init_split(cpu, table);
}
#else
static void init_split(uint32_t cpu, zarn_zigzag_kernels *table)
{
    if (cpu & ZARN_CPU_MMX)
        table->split_8x8_for_cavlc = zarn_split_8x8_for_cavlc_mmx;
    if ((cpu & ZARN_CPU_SSE2) && !(cpu & ZARN_CPU_SSE2_SLOW) && !(cpu & ZARN_CPU_SLOW_SHUFFLE))
        table->split_8x8_for_cavlc = zarn_split_8x8_for_cavlc_sse2;
    if (cpu & ZARN_CPU_AVX)
        table->split_8x8_for_cavlc = zarn_split_8x8_for_cavlc_avx;
    if (cpu & ZARN_CPU_AVX2)
        table->split_8x8_for_cavlc = zarn_split_8x8_for_cavlc_avx2;
}

void zarn_zigzag_frame_kernels_init_x86(uint32_t cpu, zarn_zigzag_kernels *table)
{
    if (cpu & ZARN_CPU_MMX)
        table->reorder_4x4 = zarn_reorder_4x4_frame_mmx;
    if (cpu & ZARN_CPU_MMX2)
        table->reorder_8x8 = zarn_reorder_8x8_frame_mmx2;
    /* Tested on its own: the flag is only ever set together with SSE2. */
    if (cpu & ZARN_CPU_SSE2_FAST)
        table->reorder_8x8 = zarn_reorder_8x8_frame_sse2;
    if (cpu & ZARN_CPU_SSSE3) {
        table->reorder_8x8 = zarn_reorder_8x8_frame_ssse3;
        table->sub_scan_4x4 = zarn_sub_scan_4x4_frame_ssse3;
        table->sub_scan_4x4_ac = zarn_sub_scan_4x4_ac_frame_ssse3;
        if (!(cpu & ZARN_CPU_SLOW_SHUFFLE))
            table->reorder_4x4 = zarn_reorder_4x4_frame_ssse3;
    }
    if (cpu & ZARN_CPU_AVX) {
        table->reorder_4x4 = zarn_reorder_4x4_frame_avx;
        table->sub_scan_4x4 = zarn_sub_scan_4x4_frame_avx;
    }
    if (cpu & ZARN_CPU_XOP) {
        /* reorder_8x8, reorder_4x4: the AVX members stand in where the level has them */
        table->reorder_4x4 = zarn_reorder_4x4_frame_avx;
    }
    init_split(cpu, table);
}

void zarn_zigzag_field_kernels_init_x86(uint32_t cpu, zarn_zigzag_kernels *table)
{
    if (cpu & ZARN_CPU_MMX2) {
        table->reorder_8x8 = zarn_reorder_8x8_field_mmx2;
        table->reorder_4x4 = zarn_reorder_4x4_field_mmx2;
    }
    if (cpu & ZARN_CPU_SSSE3) {
        table->sub_scan_4x4 = zarn_sub_scan_4x4_field_ssse3;
        table->sub_scan_4x4_ac = zarn_sub_scan_4x4_ac_field_ssse3;
    }
    if (cpu & ZARN_CPU_AVX)
        table->sub_scan_4x4 = zarn_sub_scan_4x4_field_avx;
    if (cpu & ZARN_CPU_XOP) {
        /* reorder_8x8: the AVX member stands in where the level has one */
    }
    init_split(cpu, table);
}
#endif
