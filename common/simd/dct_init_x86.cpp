/*
 * dct_init_x86.cpp: the x86 part of the transform table init. Each
 * level is tested on its own flag, so a missing level never stops a higher one;
 * the trait flags veto single members where the processor runs an instruction
 * class slowly. The blocks name the slots their members fill.
 */
#include "common/simd/dct_simd.h"

ZARN_SIMD_NAME_LIST(zarn_dct_kernel_names_x86, ZARN_DCT_MEMBERS)

#define ZT_SET(slot, name) table->slot = zarn_##name

void zarn_dct_kernels_init_x86(uint32_t cpu, zarn_dct_kernels *table)
{
#if ZARN_HIGH_BIT_DEPTH
    /* 16-bit samples and 32-bit coefficients; no trait flag is consulted.
     * fdct8_diff and fdct8_diff_16x16 keep their portable kernels, which the
     * compiler vectorises as well as the 32-bit-lane members ran (SSE2, SSE4.1
     * and AVX alike), and so do the two Hadamards for the same reason. */
    if (cpu & ZARN_CPU_MMX) {
        /* fdct4x4_diff, fdct8x8_diff, fdct16x16_diff */
        ZT_SET(fdct4x4_diff, fdct4x4_diff_mmx);
        ZT_SET(fdct8x8_diff, fdct8x8_diff_mmx);
        ZT_SET(fdct16x16_diff, fdct16x16_diff_mmx);
    }
    if (cpu & ZARN_CPU_SSE2) {
        /* the inverses, the DC forms, the Hadamards, fdct8_diff, fdct8_diff_16x16 */
        ZT_SET(idct4x4_add, idct4x4_add_sse2);
        ZT_SET(idct8x8_add, idct8x8_add_sse2);
        ZT_SET(idct16x16_add, idct16x16_add_sse2);
        ZT_SET(idct8_add, idct8_add_sse2);
        ZT_SET(idct8_add_16x16, idct8_add_16x16_sse2);
        ZT_SET(idct8x8_add_dc, idct8x8_add_dc_sse2);
        ZT_SET(idct16x16_add_dc, idct16x16_add_dc_sse2);
        ZT_SET(fdct8x8_diff_dc, fdct8x8_diff_dc_sse2);
        ZT_SET(fdct8x16_diff_dc, fdct8x16_diff_dc_sse2);
    }
    if (cpu & ZARN_CPU_AVX) {
        /* as SSE2 except fdct8x8_diff_dc */
        ZT_SET(idct4x4_add, idct4x4_add_avx);
        ZT_SET(idct8x8_add, idct8x8_add_avx);
        ZT_SET(idct16x16_add, idct16x16_add_avx);
        ZT_SET(idct8_add, idct8_add_avx);
        ZT_SET(idct8_add_16x16, idct8_add_16x16_avx);
        ZT_SET(idct8x8_add_dc, idct8x8_add_dc_avx);
        ZT_SET(idct16x16_add_dc, idct16x16_add_dc_avx);
        ZT_SET(fdct8x16_diff_dc, fdct8x16_diff_dc_avx);
    }
#else
    if (cpu & ZARN_CPU_MMX) {
        /* the 4x4 and 8x8 transforms and their area forms, ihadamard4x4_dc */
        ZT_SET(fdct4x4_diff, fdct4x4_diff_mmx);
        ZT_SET(idct4x4_add, idct4x4_add_mmx);
        ZT_SET(fdct8x8_diff, fdct8x8_diff_mmx);
        ZT_SET(idct8x8_add, idct8x8_add_mmx);
        ZT_SET(fdct16x16_diff, fdct16x16_diff_mmx);
        ZT_SET(idct16x16_add, idct16x16_add_mmx);
        ZT_SET(fdct8_diff, fdct8_diff_mmx);
        ZT_SET(idct8_add, idct8_add_mmx);
        ZT_SET(fdct8_diff_16x16, fdct8_diff_16x16_mmx);
        ZT_SET(idct8_add_16x16, idct8_add_16x16_mmx);
        ZT_SET(fdct8x8_diff_dc, fdct8x8_diff_dc_mmx);
        ZT_SET(ihadamard4x4_dc, ihadamard4x4_dc_mmx);
    }
    if (cpu & ZARN_CPU_MMX2) {
        /* idct8x8_add_dc, idct16x16_add_dc, hadamard4x4_dc */
        ZT_SET(idct8x8_add_dc, idct8x8_add_dc_mmx2);
        ZT_SET(idct16x16_add_dc, idct16x16_add_dc_mmx2);
        ZT_SET(hadamard4x4_dc, hadamard4x4_dc_mmx2);
    }
    if (cpu & ZARN_CPU_SSE2) {
        /* fdct8x8_diff_dc, fdct8x16_diff_dc, fdct8_diff, idct8_add and their 16x16 forms */
        ZT_SET(fdct8x8_diff_dc, fdct8x8_diff_dc_sse2);
        ZT_SET(fdct8x16_diff_dc, fdct8x16_diff_dc_sse2);
        ZT_SET(fdct8_diff, fdct8_diff_sse2);
        ZT_SET(fdct8_diff_16x16, fdct8_diff_16x16_sse2);
        ZT_SET(idct8_add, idct8_add_sse2);
        ZT_SET(idct8_add_16x16, idct8_add_16x16_sse2);
        if (!(cpu & ZARN_CPU_SSE2_SLOW)) {
            /* fdct8x8_diff, idct8x8_add, fdct16x16_diff, idct16x16_add, idct16x16_add_dc */
            ZT_SET(fdct8x8_diff, fdct8x8_diff_sse2);
            ZT_SET(idct8x8_add, idct8x8_add_sse2);
            ZT_SET(fdct16x16_diff, fdct16x16_diff_sse2);
            ZT_SET(idct16x16_add, idct16x16_add_sse2);
            ZT_SET(idct16x16_add_dc, idct16x16_add_dc_sse2);
        }
    }
    if ((cpu & ZARN_CPU_SSSE3) && !(cpu & ZARN_CPU_SSE2_SLOW)) {
        if (!(cpu & ZARN_CPU_SLOW_ATOM)) {
            /* fdct4x4_diff, fdct8x8_diff, fdct16x16_diff, fdct8_diff, fdct8_diff_16x16 */
            ZT_SET(fdct4x4_diff, fdct4x4_diff_ssse3);
            ZT_SET(fdct8x8_diff, fdct8x8_diff_ssse3);
            ZT_SET(fdct16x16_diff, fdct16x16_diff_ssse3);
            ZT_SET(fdct8_diff, fdct8_diff_ssse3);
            ZT_SET(fdct8_diff_16x16, fdct8_diff_16x16_ssse3);
            if (!(cpu & ZARN_CPU_SLOW_PSHUFB)) {
                /* idct8x8_add_dc, idct16x16_add_dc */
                ZT_SET(idct8x8_add_dc, idct8x8_add_dc_ssse3);
                ZT_SET(idct16x16_add_dc, idct16x16_add_dc_ssse3);
            }
        }
        /* fdct8x16_diff_dc */
        ZT_SET(fdct8x16_diff_dc, fdct8x16_diff_dc_ssse3);
    }
    if (cpu & ZARN_CPU_SSE4) {
        /* idct4x4_add */
        ZT_SET(idct4x4_add, idct4x4_add_sse4);
    }
    if (cpu & ZARN_CPU_AVX) {
        /* idct4x4_add, the 8x8 and 16x16 area transforms, idct16x16_add_dc, fdct8_diff,
         * idct8_add and their 16x16 forms */
        ZT_SET(idct4x4_add, idct4x4_add_avx);
        ZT_SET(fdct8x8_diff, fdct8x8_diff_avx);
        ZT_SET(idct8x8_add, idct8x8_add_avx);
        ZT_SET(fdct16x16_diff, fdct16x16_diff_avx);
        ZT_SET(idct16x16_add, idct16x16_add_avx);
        ZT_SET(fdct8_diff, fdct8_diff_avx);
        ZT_SET(idct8_add, idct8_add_avx);
        ZT_SET(fdct8_diff_16x16, fdct8_diff_16x16_avx);
        ZT_SET(idct8_add_16x16, idct8_add_16x16_avx);
        ZT_SET(idct16x16_add_dc, idct16x16_add_dc_avx);
    }
    if (cpu & ZARN_CPU_XOP) {
        /* fdct8x8_diff, fdct16x16_diff: no processor here runs XOP, so the AVX
         * members of the slots stand in (same results). */
        ZT_SET(fdct8x8_diff, fdct8x8_diff_avx);
        ZT_SET(fdct16x16_diff, fdct16x16_diff_avx);
    }
    if (cpu & ZARN_CPU_AVX2) {
        /* fdct8x8_diff, idct8x8_add, fdct16x16_diff, idct16x16_add, idct16x16_add_dc */
        ZT_SET(fdct8x8_diff, fdct8x8_diff_avx2);
        ZT_SET(idct8x8_add, idct8x8_add_avx2);
        ZT_SET(fdct16x16_diff, fdct16x16_diff_avx2);
        ZT_SET(idct16x16_add, idct16x16_add_avx2);
        ZT_SET(idct16x16_add_dc, idct16x16_add_dc_avx2);
    }
#endif
}
