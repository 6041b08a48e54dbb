/*
 * dct_init_x86.cpp: the x86 part of the transform table init. Each
 * level is tested on its own flag, so a missing level never stops a higher one;
 * the trait flags veto single members where the processor runs an instruction
 * class slowly. The blocks name the slots their members fill.
 */
#include "common/simd/dct_simd.h"

ZARN_SIMD_NAME_LIST(zarn_dct_kernel_names_x86, ZARN_DCT_MEMBERS)

#define ZT_I ZARN_SIMD_INSTALL

void zarn_dct_kernels_init_x86(uint32_t cpu, zarn_dct_kernels *table)
{
#if ZARN_HIGH_BIT_DEPTH
    /* 16-bit samples and 32-bit coefficients; no trait flag is consulted.
     * fdct8_diff and fdct8_diff_16x16 keep their portable kernels, which the
     * compiler vectorises as well as the 32-bit-lane members ran (SSE2, SSE4.1
     * and AVX alike), and so do the two Hadamards for the same reason. */
    if (cpu & ZARN_CPU_MMX) {
        /* fdct4x4_diff, fdct8x8_diff, fdct16x16_diff */
        ZARN_DCT_MEMBERS_MMX(ZT_I)
    }
    if (cpu & ZARN_CPU_SSE2) {
        /* the inverses, the DC forms */
        ZARN_DCT_MEMBERS_SSE2(ZT_I)
    }
    if (cpu & ZARN_CPU_AVX) {
        /* as SSE2 except fdct8x8_diff_dc */
        ZARN_DCT_MEMBERS_AVX(ZT_I)
    }
#else
    if (cpu & ZARN_CPU_MMX) {
        /* the 4x4 and 8x8 transforms and their area forms, fdct8x8_diff_dc, ihadamard4x4_dc */
        ZARN_DCT_MEMBERS_MMX(ZT_I)
    }
    if (cpu & ZARN_CPU_MMX2) {
        /* idct8x8_add_dc, idct16x16_add_dc, hadamard4x4_dc */
        ZARN_DCT_MEMBERS_MMX2(ZT_I)
    }
    if (cpu & ZARN_CPU_SSE2) {
        /* fdct8x8_diff_dc, fdct8x16_diff_dc, fdct8_diff, idct8_add and their 16x16 forms */
        ZT8_SSE2(ZT_I)
        if (!(cpu & ZARN_CPU_SSE2_SLOW)) {
            /* fdct8x8_diff, idct8x8_add, fdct16x16_diff, idct16x16_add, idct16x16_add_dc */
            ZT8_SSE2_UNSLOW(ZT_I)
        }
    }
    if ((cpu & ZARN_CPU_SSSE3) && !(cpu & ZARN_CPU_SSE2_SLOW)) {
        if (!(cpu & ZARN_CPU_SLOW_ATOM)) {
            /* fdct4x4_diff, fdct8x8_diff, fdct16x16_diff, fdct8_diff, fdct8_diff_16x16 */
            ZT8_SSSE3_UNATOM(ZT_I)
            if (!(cpu & ZARN_CPU_SLOW_PSHUFB)) {
                /* idct8x8_add_dc, idct16x16_add_dc */
                ZT8_SSSE3_PSHUFB(ZT_I)
            }
        }
        ZT_ROW_FDCT8x16_DC(ZT_I, ssse3)
    }
    if (cpu & ZARN_CPU_SSE4) {
        /* idct4x4_add */
        ZARN_DCT_MEMBERS_SSE4(ZT_I)
    }
    if (cpu & ZARN_CPU_AVX) {
        /* idct4x4_add, the 8x8 and 16x16 area transforms, idct16x16_add_dc, fdct8_diff,
         * idct8_add and their 16x16 forms */
        ZARN_DCT_MEMBERS_AVX(ZT_I)
    }
    if (cpu & ZARN_CPU_XOP) {
        /* fdct8x8_diff, fdct16x16_diff: no processor here runs XOP, so the AVX
         * members of the slots stand in (same results). */
        ZT_ROW_FDCT8x8(ZT_I, avx)
        ZT_ROW_FDCT16x16(ZT_I, avx)
    }
    if (cpu & ZARN_CPU_AVX2) {
        /* fdct8x8_diff, idct8x8_add, fdct16x16_diff, idct16x16_add, idct16x16_add_dc */
        ZARN_DCT_MEMBERS_AVX2(ZT_I)
    }
#endif
}
