/*
 * intra_init_x86.cpp: the x86 parts of the five predictor-array inits. Unlike
 * the other tables, each array's walk stops at the first level the processor
 * lacks.
 */
#include "common/simd/intra_simd.h"

ZARN_SIMD_NAME_LIST(zarn_intra_kernel_names_x86, ZARN_INTRA_MEMBERS)

void zarn_intra_16x16_init_x86(uint32_t cpu, zarn_intra_predict_fn pf[7])
{
    if (!(cpu & ZARN_CPU_MMX2))
        return;
    /* MMX2: V, H, DC, P, DC_LEFT, DC_TOP */
    if (!(cpu & ZARN_CPU_SSE))
        return;
    /* SSE: V */
    if (!(cpu & ZARN_CPU_SSE2))
        return;
    /* SSE2: DC */
    if (cpu & ZARN_CPU_SSE2_SLOW)
        return;
    /* SSE2: DC_TOP, DC_LEFT, P */
    if (!(cpu & ZARN_CPU_SSSE3))
        return;
    /* SSSE3: H (the MMX2 member again under SlowPshufb) */
    if (!(cpu & ZARN_CPU_AVX)) {
        /* P (SSSE3) */
        return;
    }
    if (!(cpu & ZARN_CPU_AVX2)) {
        /* P (AVX) */
        return;
    }
    /* AVX2: P, DC, DC_TOP, DC_LEFT */
}

void zarn_intra_chroma_8x8_init_x86(uint32_t cpu, zarn_intra_predict_fn pf[7])
{
    if (!(cpu & ZARN_CPU_MMX))
        return;
    /* MMX: V */
    if (!(cpu & ZARN_CPU_MMX2))
        return;
    /* MMX2: DC_TOP, H, P, DC */
    if (!(cpu & ZARN_CPU_SSE2))
        return;
    /* SSE2: P */
    if (!(cpu & ZARN_CPU_SSSE3))
        return;
    /* SSSE3: H */
    if (!(cpu & ZARN_CPU_AVX)) {
        /* P (SSSE3) */
        return;
    }
    /* AVX: P (the AVX2 member with AVX2) */
}

void zarn_intra_chroma_8x16_init_x86(uint32_t cpu, zarn_intra_predict_fn pf[7])
{
    if (!(cpu & ZARN_CPU_MMX))
        return;
    /* MMX: V */
    if (!(cpu & ZARN_CPU_MMX2))
        return;
    /* MMX2: DC_TOP, DC, H */
    if (!(cpu & ZARN_CPU_SSE2)) {
        /* P (MMX2) */
        return;
    }
    /* SSE2: P */
    if (!(cpu & ZARN_CPU_SSSE3))
        return;
    /* SSSE3: H */
    if (!(cpu & ZARN_CPU_AVX))
        return;
    /* AVX: P (the AVX2 member with AVX2) */
}

void zarn_intra_8x8_init_x86(uint32_t cpu, zarn_intra_predict_8x8_fn pf[12], zarn_intra_edge_filter_fn *edge_filter)
{
    if (!(cpu & ZARN_CPU_MMX2))
        return;
    /* MMX2: every mode but DC_128, and the edge filter */
    if (!(cpu & ZARN_CPU_SSE2))
        return;
    /* SSE2: DDL, VL, VR, DDR, HD, HU */
    if (!(cpu & ZARN_CPU_SSSE3))
        return;
    if (!(cpu & ZARN_CPU_SLOW_PALIGNR)) {
        /* SSSE3: DDL, VR */
    }
    /* SSSE3: HU and the edge filter */
    if (!(cpu & ZARN_CPU_AVX))
        return;
    /* AVX: DDL, DDR, VL, VR, HD */
}

void zarn_intra_4x4_init_x86(uint32_t cpu, zarn_intra_predict_fn pf[12])
{
    if (!(cpu & ZARN_CPU_MMX2))
        return;
    /* MMX2: DC, DDL, DDR, VL, HD, HU, VR */
    if (!(cpu & ZARN_CPU_SSSE3))
        return;
    /* SSSE3: DDR, VR (its Cache64 form with ZARN_CPU_CACHE64), HD */
}
