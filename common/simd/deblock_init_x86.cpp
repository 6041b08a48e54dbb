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

#define ZD_I ZARN_SIMD_INSTALL

void zarn_deblock_kernels_init_x86(uint32_t cpu, zarn_deblock_kernels *table)
{
    if (!(cpu & ZARN_CPU_MMX2))
        return;
    ZD_FILTERS(ZD_I, mmx2)
    ZD_ALIGNED_FILTERS(ZD_I, mmx2)
    ZD_INTER(ZD_I, chroma_mbaff_420, mmx2)
    ZD_INTRA(ZD_I, chroma_intra_mbaff_420, mmx2)
    if (cpu & ZARN_CPU_SSE2) {
        ZD_FILTERS(ZD_I, sse2)
        ZD_INTER(ZD_I, chroma_mbaff_420, sse2)
        ZD_STRENGTH(ZD_I, sse2)
        if (!(cpu & ZARN_CPU_UNALIGNED_STACK)) {
            ZD_ALIGNED_FILTERS(ZD_I, sse2)
            ZD_SSE2_EXTRA(ZD_I) /* 16-bit samples only */
        }
    } else {
        ZD_STRENGTH(ZD_I, mmx2)
    }
    if (cpu & ZARN_CPU_SSSE3) {
        ZD_STRENGTH(ZD_I, ssse3)
    }
    if (cpu & ZARN_CPU_AVX) {
        ZD_FILTERS(ZD_I, avx)
        ZD_STRENGTH(ZD_I, avx)
        if (!(cpu & ZARN_CPU_UNALIGNED_STACK)) {
            ZD_ALIGNED_FILTERS(ZD_I, avx)
            ZD_AVX_EXTRA(ZD_I) /* 16-bit samples only */
        }
    }
    if (cpu & ZARN_CPU_AVX2) {
        ZD_STRENGTH(ZD_I, avx2)
    }
}
