/*
 * deblock_init_x86.cpp: the x86 part of the deblocking table init. Nothing
 * beyond the portable kernels without MMX2; above it each level by itself. Three
 * chroma slots (and the 16-bit MBAFF chroma ones) keep their lower members when
 * the stack may be unaligned: that is the dispatch rule for members with aligned
 * spill slots. The present bodies leave their spills to the compiler, so the
 * rule only keeps the table the same for every build of these members.
 */
#include "common/simd/deblock_simd.h"

ZARN_SIMD_NAME_LIST(zarn_deblock_kernel_names_x86, ZARN_DEBLOCK_MEMBERS)

#define ZD_FILTER_SET(t, l)                                                                 \
    t->luma[0] = zarn_luma0_##l;                                                            \
    t->luma[1] = zarn_luma1_##l;                                                            \
    t->chroma_vedge_420 = zarn_chroma_vedge_420_##l;                                        \
    t->chroma_vedge_422 = zarn_chroma_vedge_422_##l;                                        \
    t->luma_intra[0] = zarn_luma_intra0_##l;                                                \
    t->luma_intra[1] = zarn_luma_intra1_##l;                                                \
    t->chroma_intra_vedge_422 = zarn_chroma_intra_vedge_422_##l;
#define ZD_ALIGNED_SET(t, l)                                                                \
    t->chroma[1] = zarn_chroma1_##l;                                                        \
    t->chroma_intra[1] = zarn_chroma_intra1_##l;                                            \
    t->chroma_intra_vedge_420 = zarn_chroma_intra_vedge_420_##l;

void zarn_deblock_kernels_init_x86(uint32_t cpu, zarn_deblock_kernels *table)
{
    if (!(cpu & ZARN_CPU_MMX2))
        return;
    ZD_FILTER_SET(table, mmx2)
    ZD_ALIGNED_SET(table, mmx2)
    table->chroma_mbaff_420 = zarn_chroma_mbaff_420_mmx2;
    table->chroma_intra_mbaff_420 = zarn_chroma_intra_mbaff_420_mmx2;
    if (cpu & ZARN_CPU_SSE2) {
        ZD_FILTER_SET(table, sse2)
        table->chroma_mbaff_420 = zarn_chroma_mbaff_420_sse2;
        table->strength = zarn_strength_sse2;
        if (!(cpu & ZARN_CPU_UNALIGNED_STACK)) {
            ZD_ALIGNED_SET(table, sse2)
#if ZARN_HIGH_BIT_DEPTH
            table->chroma_intra_mbaff_420 = zarn_chroma_intra_mbaff_420_sse2;
#endif
        }
    } else {
        table->strength = zarn_strength_mmx2;
    }
    if (cpu & ZARN_CPU_SSSE3) {
        table->strength = zarn_strength_ssse3;
    }
    if (cpu & ZARN_CPU_AVX) {
        ZD_FILTER_SET(table, avx)
        table->strength = zarn_strength_avx;
        if (!(cpu & ZARN_CPU_UNALIGNED_STACK)) {
            ZD_ALIGNED_SET(table, avx)
#if ZARN_HIGH_BIT_DEPTH
            table->chroma_intra_mbaff_420 = zarn_chroma_intra_mbaff_420_avx;
            table->chroma_mbaff_420 = zarn_chroma_mbaff_420_avx;
#endif
        }
    }
    if (cpu & ZARN_CPU_AVX2) {
        table->strength = zarn_strength_avx2;
    }
}
