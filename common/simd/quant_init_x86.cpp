/*
 * quant_init_x86.cpp: the x86 part of the quantisation table init. Each level is
 * tested on its own flag; within a level the count-leading-zeros forms of the
 * last-nonzero and level-run members replace the plain ones on processors with
 * LZCNT, and the flat-matrix dequantisers replace the general ones only when the
 * encoder quantises with flat matrices (zarn_quant_flat_kernels_init_x86, the
 * same walk). The category copies are made by the caller after this walk.
 */
#include "common/simd/quant_simd.h"

ZARN_SIMD_NAME_LIST(zarn_quant_kernel_names_x86, ZARN_QUANT_MEMBERS)

#define ZQ_SET(slot, name) table->slot = zarn_##name

/* Slot groups that several levels fill alike. */
#define ZQ_SET_QUANT4(l)                                                                 \
    do {                                                                                 \
        ZQ_SET(quantise_8x8, quantise_8x8_##l);                                          \
        ZQ_SET(quantise_4x4, quantise_4x4_##l);                                          \
        ZQ_SET(quantise_4x4x4, quantise_4x4x4_##l);                                      \
        ZQ_SET(quantise_4x4_dc, quantise_4x4_dc_##l);                                    \
    } while (0)
#define ZQ_SET_DEQUANT(l)                                                                \
    do {                                                                                 \
        ZQ_SET(dequantise_4x4, dequantise_4x4_##l);                                      \
        ZQ_SET(dequantise_8x8, dequantise_8x8_##l);                                      \
        ZQ_SET(dequantise_4x4_dc, dequantise_4x4_dc_##l);                                \
    } while (0)
#define ZQ_SET_DECIMATE(l)                                                               \
    do {                                                                                 \
        ZQ_SET(decimation_score15, decimation_score15_##l);                              \
        ZQ_SET(decimation_score16, decimation_score16_##l);                              \
        ZQ_SET(decimation_score64, decimation_score64_##l);                              \
    } while (0)
#define ZQ_SET_LAST(l) ZQ_SET(last_nonzero[ZARN_CAT_LUMA_8x8], last_nonzero64_##l)
#define ZQ_SET_FLAT(l)                                                                   \
    do {                                                                                 \
        ZQ_SET(dequantise_4x4, dequantise_4x4_##l##_flat);                               \
        ZQ_SET(dequantise_8x8, dequantise_8x8_##l##_flat);                               \
    } while (0)

/* b_flat_cqm: the quant matrices are flat (the flat-matrix dequantisers may
 * replace the general ones within a level). */
static void init_levels(uint32_t cpu, int b_flat_cqm, zarn_quant_kernels *table)
{
    /* Without LZCNT, level_run (every size) and last_nonzero of 4, 8, 15 and 16
     * coefficients keep their portable kernels: on varied sparse blocks the
     * mask members ran no faster than the plain loops. The count-leading-zeros
     * forms ran faster than the portable kernels (checker --bench, AVX2
     * machine, ns per call): last_nonzero4 3.9-4.4 against 4.5-4.9,
     * last_nonzero8 4.0-4.9 against 4.5-5.6, last_nonzero15 4.3 against 4.7-5.0,
     * last_nonzero16 3.6 against 4.3-5.4, last_nonzero64 (from the top, see
     * common/simd/quant_lzcnt_x86.h) x1.00-3.30 of the portable kernel for the
     * AVX2 form and x1.12-2.56 for the SSE2 form over seeds 1-12, level_run4
     * 6.6-7.6 against 8.0-8.8, level_run8 9.2-10.1 against 10.6-11.4,
     * level_run15 12.4-13.8 against 15.0-18.6, level_run16 10.2-12.0 against
     * 19.6-22.1. The flat dequantisers
     * (16-bit multiplies by the built-in normAdjust values) ran faster than the
     * general members with flat tables at QP 26: 4x4 4.2 against 11.4 (MMX),
     * 3.2-5.6 against 11.2-14.4 (SSE2), 4.0-5.5 against 6.2-7.0 (AVX2); 8x8
     * 9.5 against 37 (MMX), 7.5-12 against 31-49 (SSE2), 10.5-10.9 against
     * 13.5-17 (AVX2). */
#if ZARN_HIGH_BIT_DEPTH
    (void)b_flat_cqm;
    /* 32-bit coefficients: the quantisers and the mask-based members at SSE2,
     * SSSE3 and AVX2, the dequantisers at SSE4.1 and AVX2. */
    if (cpu & ZARN_CPU_SSE2) {
        ZQ_SET_QUANT4(sse2);
        ZQ_SET(quantise_2x2_dc, quantise_2x2_dc_sse2);
        ZQ_SET_DECIMATE(sse2);
        ZQ_SET_LAST(sse2);
    }
    if (cpu & ZARN_CPU_SSSE3) {
        ZQ_SET_QUANT4(ssse3);
        ZQ_SET(quantise_2x2_dc, quantise_2x2_dc_ssse3);
    }
    if (cpu & ZARN_CPU_SSE4) {
        /* the dequantisers need the signed 64-bit products of SSE4.1 */
        ZQ_SET_DEQUANT(sse4);
    }
    if (cpu & ZARN_CPU_AVX2) {
        ZQ_SET_QUANT4(avx2);
        ZQ_SET_DEQUANT(avx2);
    }
#else
    const int lz = !!(cpu & ZARN_CPU_LZCNT);
    if (cpu & ZARN_CPU_MMX) {
        /* dequantise_4x4, dequantise_8x8 (flat forms with b_flat_cqm), dequantise_4x4_dc, denoise */
        ZQ_SET_DEQUANT(mmx);
        if (b_flat_cqm)
            ZQ_SET_FLAT(mmx);
        ZQ_SET(denoise, denoise_mmx);
    }
    if (cpu & ZARN_CPU_MMX2) {
        /* quantise_2x2_dc, quantise_4x4, quantise_8x8, quantise_4x4_dc, the decimation scores,
         * last_nonzero [1] [2] [5], last_nonzero4/8 (LZCNT forms), level_run [1] [2],
         * level_run4/8 (LZCNT forms) */
        ZQ_SET(quantise_2x2_dc, quantise_2x2_dc_mmx2);
        ZQ_SET(quantise_4x4, quantise_4x4_mmx2);
        ZQ_SET(quantise_8x8, quantise_8x8_mmx2);
        ZQ_SET(quantise_4x4_dc, quantise_4x4_dc_mmx2);
        ZQ_SET_DECIMATE(mmx2);
        ZQ_SET_LAST(mmx2);
        if (lz) {
            ZQ_SET(last_nonzero4, last_nonzero4_mmx2_lzcnt);
            ZQ_SET(last_nonzero8, last_nonzero8_mmx2_lzcnt);
            ZQ_SET(level_run4, level_run4_mmx2_lzcnt);
            ZQ_SET(level_run8, level_run8_mmx2_lzcnt);
        }
    }
    if (cpu & ZARN_CPU_SSE2) {
        /* the quantisers with quantise_4x4x4, the dequantisers (flat forms), chroma_dc_2x2_trim,
         * denoise, the decimation scores, last_nonzero [1] [2] [5] and level_run [1] [2]
         * (LZCNT forms) */
        ZQ_SET_QUANT4(sse2);
        ZQ_SET_DEQUANT(sse2);
        if (b_flat_cqm)
            ZQ_SET_FLAT(sse2);
        ZQ_SET(denoise, denoise_sse2);
        ZQ_SET_DECIMATE(sse2);
        ZQ_SET_LAST(sse2);
        ZQ_SET(chroma_dc_2x2_trim, chroma_dc_2x2_trim_sse2);
        if (lz) {
            ZQ_SET(last_nonzero[ZARN_CAT_LUMA_AC], last_nonzero15_sse2_lzcnt);
            ZQ_SET(last_nonzero[ZARN_CAT_LUMA_4x4], last_nonzero16_sse2_lzcnt);
            ZQ_SET(last_nonzero[ZARN_CAT_LUMA_8x8], last_nonzero64_sse2_lzcnt);
            ZQ_SET(level_run[ZARN_CAT_LUMA_AC], level_run15_sse2_lzcnt);
            ZQ_SET(level_run[ZARN_CAT_LUMA_4x4], level_run16_sse2_lzcnt);
        }
    }
    if (cpu & ZARN_CPU_SSSE3) {
        /* the quantisers, chroma_dc_2x2_trim, denoise, the decimation scores, level_run4/8,
         * level_run [1] [2] (LZCNT forms); the level runs of this level, by gathered
         * vectors, are not built: the portable kernels or (with LZCNT) the forms of
         * the lower levels stay */
        ZQ_SET_QUANT4(ssse3);
        ZQ_SET(quantise_2x2_dc, quantise_2x2_dc_ssse3);
        ZQ_SET(denoise, denoise_ssse3);
        ZQ_SET_DECIMATE(ssse3);
        ZQ_SET(chroma_dc_2x2_trim, chroma_dc_2x2_trim_ssse3);
    }
    if (cpu & ZARN_CPU_SSE4) {
        /* quantise_4x4_dc, quantise_4x4, quantise_8x8, chroma_dc_2x2_trim */
        ZQ_SET(quantise_4x4_dc, quantise_4x4_dc_sse4);
        ZQ_SET(quantise_4x4, quantise_4x4_sse4);
        ZQ_SET(quantise_8x8, quantise_8x8_sse4);
        ZQ_SET(chroma_dc_2x2_trim, chroma_dc_2x2_trim_sse4);
    }
    if (cpu & ZARN_CPU_AVX) {
        /* dequantise_4x4_dc; dequantise_4x4 and dequantise_8x8 unless b_flat_cqm;
         * chroma_dc_2x2_trim, denoise */
        ZQ_SET(dequantise_4x4_dc, dequantise_4x4_dc_avx);
        if (!b_flat_cqm) {
            ZQ_SET(dequantise_4x4, dequantise_4x4_avx);
            ZQ_SET(dequantise_8x8, dequantise_8x8_avx);
        }
        ZQ_SET(denoise, denoise_avx);
        ZQ_SET(chroma_dc_2x2_trim, chroma_dc_2x2_trim_avx);
    }
    if ((cpu & ZARN_CPU_XOP) && !b_flat_cqm) {
        /* dequantise_4x4 and dequantise_8x8 unless b_flat_cqm: no processor here
         * runs XOP, so the AVX members stand in (same results) */
        ZQ_SET(dequantise_4x4, dequantise_4x4_avx);
        ZQ_SET(dequantise_8x8, dequantise_8x8_avx);
    }
    if (cpu & ZARN_CPU_AVX2) {
        /* the quantisers, the dequantisers (flat forms), decimation_score64, denoise;
         * with LZCNT only: last_nonzero [5], level_run [1] [2] (not built: the SSE2
         * forms stay) */
        ZQ_SET_QUANT4(avx2);
        ZQ_SET_DEQUANT(avx2);
        if (b_flat_cqm)
            ZQ_SET_FLAT(avx2);
        ZQ_SET(decimation_score64, decimation_score64_avx2);
        ZQ_SET(denoise, denoise_avx2);
        if (lz)
            ZQ_SET(last_nonzero[ZARN_CAT_LUMA_8x8], last_nonzero64_avx2_lzcnt);
    }
#endif
}

void zarn_quant_kernels_init_x86(uint32_t cpu, zarn_quant_kernels *table)
{
    init_levels(cpu, 0, table);
}

void zarn_quant_flat_kernels_init_x86(uint32_t cpu, zarn_quant_kernels *table)
{
    init_levels(cpu, 1, table);
}
