/*
 * intra_init_x86.cpp: the x86 part of the intra table init, one walk per
 * predictor array. Unlike the other tables, each array's walk stops at the
 * first level the processor lacks.
 */
#include "common/simd/intra_simd.h"

// Fills the intra prediction table with function pointers chosen from the cpu flag bits. Each walk
// owns one predictor array and goes from the lowest level up, so a later assignment to the same
// slot wins and the order of the steps matters. A slot that no level covers keeps what the table
// held before the call. The sample width selects at compile time which set of walks exists, and
// the entry point at the end runs them all.
ZARN_SIMD_NAME_LIST(zarn_intra_kernel_names_x86, ZARN_INTRA_MEMBERS)

#define P16(mode, l) pf[ZARN_INTRA_16x16_##mode] = zarn_intra_16x16_##l;
#define PC(mode, size, l) pf[ZARN_INTRA_CHROMA_##mode] = zarn_intra_chroma_##size##_##l;
#define P8(mode, name, l) pf[ZARN_INTRA_4x4_##mode] = zarn_intra_8x8_##name##_##l;
#define P4(mode, name, l) pf[ZARN_INTRA_4x4_##mode] = zarn_intra_4x4_##name##_##l;

#if ZARN_HIGH_BIT_DEPTH
/* 16-bit samples: the SSE2 members of every slot they cover, the plane
 * predictions again at AVX and AVX2 (three-operand code, the same results), the
 * 8x8 diagonal modes at AVX except on Cache64 processors, which keep their
 * SSSE3 members; the 4x4 vertical and horizontal modes and the chroma vertical
 * copies stay portable (a vector copy of the chroma rows measured no faster than
 * the compiler's: 8x8 3.8 against 4.1 ns, 8x16 6.6 against 6.5). */
static void init_16x16(uint32_t cpu, zarn_intra_predict_fn pf[7])
{
    if (!(cpu & ZARN_CPU_SSE2))
        return;
    // Six of the seven slots are written. Each P16 expands to one complete statement with its own
    // semicolon, so an unbraced if governs exactly one of them.
    P16(V, v_sse2) P16(H, h_sse2) P16(DC, dc_sse2) P16(DC_TOP, dc_top_sse2) P16(DC_LEFT, dc_left_sse2)
    P16(P, p_sse2)
    if (cpu & ZARN_CPU_AVX)
        P16(P, p_avx)
    if (cpu & ZARN_CPU_AVX2)
        P16(P, p_avx2)
}

// The size is pasted into both the function name and the member names: 8x8 yields init_chroma_8x8
// and zarn_intra_chroma_8x8_h_sse2. AVX2 must come after AVX, because both write the plane slot.
#define ZI_CHROMA_INIT(size)                                                                 \
    static void init_chroma_##size(uint32_t cpu, zarn_intra_predict_fn pf[7])         \
    {                                                                                        \
        if (!(cpu & ZARN_CPU_SSE2))                                                          \
            return;                                                                          \
        PC(H, size, h_sse2) PC(DC, size, dc_sse2) PC(DC_TOP, size, dc_top_sse2)              \
        PC(P, size, p_sse2)                                                                  \
        if (cpu & ZARN_CPU_AVX)                                                              \
            PC(P, size, p_avx)                                                               \
        if (cpu & ZARN_CPU_AVX2)                                                             \
            PC(P, size, p_avx2)                                                              \
    }
ZI_CHROMA_INIT(8x8)
ZI_CHROMA_INIT(8x16)

static void init_8x8(uint32_t cpu, zarn_intra_predict_8x8_fn pf[12], zarn_intra_edge_filter_fn *edge_filter)
{
    if (!(cpu & ZARN_CPU_SSE2))
        return;
    *edge_filter = zarn_intra_8x8_edge_filter_sse2;
    P8(V, v, sse2) P8(H, h, sse2) P8(DC, dc, sse2) P8(DC_LEFT, dc_left, sse2) P8(DC_TOP, dc_top, sse2)
    P8(DDL, ddl, sse2) P8(DDR, ddr, sse2) P8(VL, vl, sse2) P8(VR, vr, sse2) P8(HD, hd, sse2) P8(HU, hu, sse2)
    const int cache64 = (cpu & ZARN_CPU_SSSE3) && (cpu & ZARN_CPU_CACHE64);
    // The SSSE3 pair goes in before the AVX test, so a Cache64 processor without AVX gets it too.
    if (cache64) {
        P8(DDL, ddl, ssse3_cache64_hbd) P8(DDR, ddr, ssse3_cache64_hbd)
    }
    if (!(cpu & ZARN_CPU_AVX))
        return;
    P8(VL, vl, avx) P8(VR, vr, avx) P8(HD, hd, avx) P8(HU, hu, avx)
    if (!cache64) {
        // Unguarded, this would overwrite the SSSE3 pair installed above.
        P8(DDL, ddl, avx) P8(DDR, ddr, avx)
    }
}

static void init_4x4(uint32_t cpu, zarn_intra_predict_fn pf[12])
{
    if (!(cpu & ZARN_CPU_SSE2))
        return;
    // Seven of the twelve slots are set, and no higher level replaces them in this build.
    P4(DC, dc, sse2) P4(DDL, ddl, sse2) P4(DDR, ddr, sse2) P4(VL, vl, sse2) P4(VR, vr, sse2) P4(HD, hd, sse2)
    P4(HU, hu, sse2)
}
#else

static void init_16x16(uint32_t cpu, zarn_intra_predict_fn pf[7])
{
    if (!(cpu & ZARN_CPU_MMX2))
        return;
    P16(V, v_mmx2) P16(H, h_mmx2) P16(DC, dc_mmx2) P16(P, p_mmx2) P16(DC_LEFT, dc_left_mmx2) P16(DC_TOP, dc_top_mmx2)
    if (!(cpu & ZARN_CPU_SSE))
        return;
    P16(V, v_sse)
    if (!(cpu & ZARN_CPU_SSE2))
        return;
    // DC is the only SSE2 member installed before the slow-SSE2 exit. A processor with that flag
    // stops here, even if it also reports SSSE3 or AVX.
    P16(DC, dc_sse2)
    if (cpu & ZARN_CPU_SSE2_SLOW)
        return;
    P16(DC_TOP, dc_top_sse2) P16(DC_LEFT, dc_left_sse2) P16(P, p_sse2)
    if (!(cpu & ZARN_CPU_SSSE3))
        return;
    // The SSSE3 row fill spreads the left sample with a byte shuffle, so processors where that
    // shuffle is slow stay on the MMX2 member.
    if (cpu & ZARN_CPU_SLOW_PSHUFB)
        P16(H, h_mmx2)
    else
        P16(H, h_ssse3)
    if (!(cpu & ZARN_CPU_AVX)) {
        // Each exit installs the plane member of the highest level reached: SSSE3 without AVX ends
        // here with p_ssse3, AVX without AVX2 ends below with p_avx.
        P16(P, p_ssse3)
        return;
    }
    if (!(cpu & ZARN_CPU_AVX2)) {
        P16(P, p_avx)
        return;
    }
    // Vertical has no member above SSE, so v_sse remains in place even at AVX2.
    P16(P, p_avx2) P16(DC, dc_avx2) P16(DC_TOP, dc_top_avx2) P16(DC_LEFT, dc_left_avx2)
}

static void init_chroma_8x8(uint32_t cpu, zarn_intra_predict_fn pf[7])
{
    if (!(cpu & ZARN_CPU_MMX))
        return;
    // Vertical is the only chroma mode with an MMX member and is final at every higher level.
    PC(V, 8x8, v_mmx)
    if (!(cpu & ZARN_CPU_MMX2))
        return;
    PC(DC_TOP, 8x8, dc_top_mmx2) PC(H, 8x8, h_mmx2) PC(P, 8x8, p_mmx2) PC(DC, 8x8, dc_mmx2)
    if (!(cpu & ZARN_CPU_SSE2))
        return;
    PC(P, 8x8, p_sse2)
    if (!(cpu & ZARN_CPU_SSSE3))
        return;
    PC(H, 8x8, h_ssse3)
    if (!(cpu & ZARN_CPU_AVX)) {
        PC(P, 8x8, p_ssse3)
        return;
    }
    if (cpu & ZARN_CPU_AVX2)
        PC(P, 8x8, p_avx2)
    else
        PC(P, 8x8, p_avx)
}

static void init_chroma_8x16(uint32_t cpu, zarn_intra_predict_fn pf[7])
{
    if (!(cpu & ZARN_CPU_MMX))
        return;
    PC(V, 8x16, v_mmx)
    if (!(cpu & ZARN_CPU_MMX2))
        return;
    PC(DC_TOP, 8x16, dc_top_mmx2) PC(DC, 8x16, dc_mmx2) PC(H, 8x16, h_mmx2)
    if (!(cpu & ZARN_CPU_SSE2)) {
        PC(P, 8x16, p_mmx2)
        return;
    }
    // Unlike 8x8 chroma, this size has no SSSE3 plane member, so a processor with SSSE3 but no AVX
    // finishes with p_sse2.
    PC(P, 8x16, p_sse2)
    if (!(cpu & ZARN_CPU_SSSE3))
        return;
    PC(H, 8x16, h_ssse3)
    if (!(cpu & ZARN_CPU_AVX))
        return;
    if (cpu & ZARN_CPU_AVX2)
        PC(P, 8x16, p_avx2)
    else
        PC(P, 8x16, p_avx)
}

static void init_8x8(uint32_t cpu, zarn_intra_predict_8x8_fn pf[12], zarn_intra_edge_filter_fn *edge_filter)
{
    if (!(cpu & ZARN_CPU_MMX2))
        return;
    /* MMX2: every mode but DC_128, and the edge filter */
    *edge_filter = zarn_intra_8x8_edge_filter_mmx2;
    P8(V, v, mmx2) P8(H, h, mmx2) P8(DC, dc, mmx2) P8(DC_TOP, dc_top, mmx2) P8(DC_LEFT, dc_left, mmx2)
    P8(HD, hd, mmx2) P8(VL, vl, mmx2) P8(DDL, ddl, mmx2) P8(DDR, ddr, mmx2) P8(VR, vr, mmx2) P8(HU, hu, mmx2)
    if (!(cpu & ZARN_CPU_SSE2))
        return;
    // Only the six directional modes are replaced; vertical, horizontal and the DC modes keep
    // their MMX2 members at every level.
    P8(DDL, ddl, sse2) P8(VL, vl, sse2) P8(VR, vr, sse2) P8(DDR, ddr, sse2) P8(HD, hd, sse2) P8(HU, hu, sse2)
    if (!(cpu & ZARN_CPU_SSSE3))
        return;
    // With slow palignr, down-left and vertical-right stay at SSE2 for now, but the AVX step below
    // still replaces both when AVX is present.
    if (!(cpu & ZARN_CPU_SLOW_PALIGNR)) {
        P8(DDL, ddl, ssse3) P8(VR, vr, ssse3)
    }
    P8(HU, hu, ssse3)
    *edge_filter = zarn_intra_8x8_edge_filter_ssse3;
    if (!(cpu & ZARN_CPU_AVX))
        return;
    // Horizontal-up has no AVX member in this build, so the SSSE3 one set above stays.
    P8(DDL, ddl, avx) P8(DDR, ddr, avx) P8(VL, vl, avx) P8(VR, vr, avx) P8(HD, hd, avx)
}

static void init_4x4(uint32_t cpu, zarn_intra_predict_fn pf[12])
{
    if (!(cpu & ZARN_CPU_MMX2))
        return;
    P4(DC, dc, mmx2) P4(DDL, ddl, mmx2) P4(DDR, ddr, mmx2) P4(VL, vl, mmx2) P4(HD, hd, mmx2) P4(HU, hu, mmx2)
    P4(VR, vr, mmx2)
    if (!(cpu & ZARN_CPU_SSSE3))
        return;
    // There is no SSE2 step for 4x4 blocks here: a processor with SSE2 but no SSSE3 keeps the MMX2
    // members.
    P4(DDR, ddr, ssse3) P4(HD, hd, ssse3)
    if (cpu & ZARN_CPU_CACHE64)
        P4(VR, vr, ssse3_cache64)
    else
        P4(VR, vr, ssse3)
}
#endif

void zarn_intra_kernels_init_x86(uint32_t cpu, zarn_intra_kernels *table)
{
    init_16x16(cpu, table->intra_16x16);
    init_chroma_8x8(cpu, table->intra_chroma_8x8);
    init_chroma_8x16(cpu, table->intra_chroma_8x16);
    // The edge filter is chosen in the same walk as the 8x8 predictors, which read the edge array
    // that it writes.
    init_8x8(cpu, table->intra_8x8, &table->intra_8x8_edge_filter);
    init_4x4(cpu, table->intra_4x4);
}
