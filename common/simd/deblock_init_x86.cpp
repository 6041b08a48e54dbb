/*
 * deblock_init_x86.cpp: the x86 part of the deblocking table init. Nothing
 * beyond the portable kernels without MMX2; above it each level by itself. Three
 * chroma members keep spill slots that need an aligned stack and are withheld
 * when the stack may be unaligned.
 */
#include "common/simd/deblock_simd.h"

ZARN_SIMD_NAME_LIST(zarn_deblock_kernel_names_x86, ZARN_DEBLOCK_MEMBERS)

void zarn_deblock_kernels_init_x86(uint32_t cpu, zarn_deblock_kernels *table)
{
    if (!(cpu & ZARN_CPU_MMX2))
        return;
    /* MMX2: luma [0] [1], chroma [1], chroma_vedge_420/422, chroma_mbaff_420, luma_intra [0] [1],
     * chroma_intra [1], chroma_intra_vedge_420/422, chroma_intra_mbaff_420 */
    if (cpu & ZARN_CPU_SSE2) {
        /* SSE2: luma [0] [1], chroma_vedge_420/422, chroma_mbaff_420, luma_intra [0] [1],
         * chroma_intra_vedge_422, strength */
        if (!(cpu & ZARN_CPU_UNALIGNED_STACK)) {
            /* chroma [1], chroma_intra [1], chroma_intra_vedge_420 */
        }
    } else {
        /* strength (MMX2) */
    }
    if (cpu & ZARN_CPU_SSSE3) {
        /* strength */
    }
    if (cpu & ZARN_CPU_AVX) {
        /* luma [0] [1], chroma_vedge_420/422, luma_intra [0] [1], chroma_intra_vedge_422, strength */
        if (!(cpu & ZARN_CPU_UNALIGNED_STACK)) {
            /* chroma [1], chroma_intra [1], chroma_intra_vedge_420 */
        }
    }
    if (cpu & ZARN_CPU_AVX2) {
        /* strength */
    }
}
