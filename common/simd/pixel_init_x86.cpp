/*
 * pixel_init_x86.cpp: the x86 part of the pixel-table init, compiled for baseline
 * x86-64. It walks the instruction-set levels in ascending order; each level is
 * tested by itself, so a missing level skips only its own block, and a level only
 * overwrites slots. The processor-trait modifiers are tested inside the level
 * blocks (Cache32, Cache64, SSE2Slow, SlowAtom, SlowShuffle, SlowPshufb,
 * UnalignedStack) and, for SSE2Fast, beside them.
 *
 * The XOP block
 * installs the AVX members of its slots (every XOP processor has AVX, and the
 * results are the same).
 */
#include "common/simd/pixel_simd.h"

/* Installers: I_<slot>(X, width, height, level), expanded over the size groups. */
#define ZP_PART(w, h) ZARN_PART_##w##x##h
#define I_SAD(X, w, h, l) t->sad[ZP_PART(w, h)] = zarn_sad_##w##x##h##_##l;
#define I_SADA_SAD(X, w, h, l) t->sad_aligned[ZP_PART(w, h)] = zarn_sad_##w##x##h##_##l;
#define I_SADA(X, w, h, l) t->sad_aligned[ZP_PART(w, h)] = zarn_sad_aligned_##w##x##h##_##l;
#define I_SSD(X, w, h, l) t->ssd[ZP_PART(w, h)] = zarn_ssd_##w##x##h##_##l;
#define I_FGO(X, w, h, l) t->ssd_fgo[ZP_PART(w, h)] = zarn_ssd_fgo_##w##x##h##_##l;
#define I_SSD_FGO(X, w, h, l) I_SSD(X, w, h, l) I_FGO(X, w, h, l)
#define I_SATD(X, w, h, l) t->satd[ZP_PART(w, h)] = zarn_satd_##w##x##h##_##l;
#define I_SAD3(X, w, h, l) t->sad_3ref[ZP_PART(w, h)] = zarn_sad_3ref_##w##x##h##_##l;
#define I_SAD4(X, w, h, l) t->sad_4ref[ZP_PART(w, h)] = zarn_sad_4ref_##w##x##h##_##l;
#define I_SAD34(X, w, h, l) I_SAD3(X, w, h, l) I_SAD4(X, w, h, l)
#define I_SATD3(X, w, h, l) t->satd_3ref[ZP_PART(w, h)] = zarn_satd_3ref_##w##x##h##_##l;
#define I_SATD4(X, w, h, l) t->satd_4ref[ZP_PART(w, h)] = zarn_satd_4ref_##w##x##h##_##l;
#define I_SATD34(X, w, h, l) I_SATD3(X, w, h, l) I_SATD4(X, w, h, l)
#define I_AC(X, w, h, l) t->hadamard_ac_energy[ZP_PART(w, h)] = zarn_hadamard_ac_energy_##w##x##h##_##l;
#define I_VAR(X, w, h, l) t->var_sums[ZP_PART(w, h)] = zarn_var_sums_##w##x##h##_##l;
#define I_DVAR(X, w, h, l) t->diff_var[ZP_PART(w, h)] = zarn_diff_var_##w##x##h##_##l;
#define I_SEA(X, w, h, l) t->sea_candidates[ZP_PART(w, h)] = zarn_sea_candidates_##w##x##h##_##l;
#define I_SATD8(l)                                                                             \
    t->satd8[ZARN_PART_16x16] = zarn_satd8_16x16_##l;                                          \
    t->satd8[ZARN_PART_8x8] = zarn_satd8_8x8_##l;

/* The nine-mode searches of a level; UnalignedStack vetoes them up to XOP. */
#define I_INTRA9(l)                                                                            \
    {                                                                                          \
        t->sad_intra9_4x4 = zarn_sad_intra9_4x4_##l;                                           \
        t->satd_intra9_4x4 = zarn_satd_intra9_4x4_##l;                                         \
        t->sad_intra9_8x8 = zarn_sad_intra9_8x8_##l;                                           \
    }

#if ZARN_HIGH_BIT_DEPTH
/* 16-bit samples: fewer members at fewer levels; the cache-line modifiers do not
 * apply. */
static void init_levels(uint32_t cpu, zarn_pixel_kernels *t)
{
    if (cpu & ZARN_CPU_MMX2) {
        ZP_ALL7(I_SAD, _, mmx2)
        ZP_ALL7(I_SADA_SAD, _, mmx2)
        ZP_ALL7(I_SAD34, _, mmx2)
        ZP_ALL8(I_SATD, _, mmx2)
        ZP_AC4(I_AC, _, mmx2)
        ZP_ALL8(I_SSD_FGO, _, mmx2)
        ZP_VAR3(I_VAR, _, mmx2)
        t->ssim_sums_4x4x2 = zarn_ssim_sums_4x4x2_mmx2;
        /* intra 3-mode SATD costs */
        t->satd_intra3_4x4 = zarn_satd_intra3_4x4_mmx2;
        t->satd_intra3_16x16 = zarn_satd_intra3_16x16_mmx2;
        t->satd_intra3_8x8c = zarn_satd_intra3_8x8c_mmx2;
        t->satd_intra3_8x16c = zarn_satd_intra3_8x16c_mmx2;
        t->satd8_intra3_8x8 = zarn_satd8_intra3_8x8_mmx2;
    }
    if (cpu & ZARN_CPU_SSE2) {
        ZP_AC4(I_SADA, _, sse2)
        I_SATD8(sse2)
        ZP_WIDE5(I_SSD_FGO, _, sse2)
        ZP_VAR3(I_VAR, _, sse2)
        t->ssim_sums_4x4x2 = zarn_ssim_sums_4x4x2_sse2;
        t->ssim_combine = zarn_ssim_combine_sse2;
        t->ssd_interleaved_core = zarn_ssd_interleaved_core_sse2;
        t->sad_intra3_4x4 = zarn_sad_intra3_4x4_sse2;
        t->sad_intra3_8x8 = zarn_sad_intra3_8x8_sse2;
        if (!(cpu & ZARN_CPU_SSE2_SLOW)) {
            ZP_WIDE5(I_SAD, _, sse2)
            t->sad_vertical = zarn_sad_vertical_sse2;
            ZP_W16(I_SAD34, _, sse2)
            ZP_NOT4x4_8(I_SATD, _, sse2)
            ZP_AC4(I_AC, _, sse2)
        }
    }
    if (cpu & ZARN_CPU_SSE2_FAST) {
        t->sad[ZARN_PART_8x16] = zarn_sad_8x16_sse2;
        ZP_W8_3(I_SAD34, _, sse2)
    }
    if (cpu & ZARN_CPU_SSSE3) {
        ZP_ALL7(I_SAD, _, ssse3)
        ZP_AC4(I_SADA, _, ssse3)
        t->sad_aligned[ZARN_PART_4x8] = zarn_sad_4x8_ssse3;
        t->sad_aligned[ZARN_PART_4x4] = zarn_sad_4x4_ssse3;
        t->sad_vertical = zarn_sad_vertical_ssse3;
        ZP_ALL7(I_SAD34, _, ssse3)
        ZP_NOT4x4_8(I_SATD, _, ssse3)
        I_SATD8(ssse3)
        ZP_AC4(I_AC, _, ssse3)
        t->sad_intra3_4x4 = zarn_sad_intra3_4x4_ssse3;
        t->sad_intra3_8x8 = zarn_sad_intra3_8x8_ssse3;
    }
    if (cpu & ZARN_CPU_SSE4) {
        ZP_NOT4x4_8(I_SATD, _, sse4)
        I_SATD8(sse4)
        ZP_AC4(I_AC, _, sse4)
    }
    if (cpu & ZARN_CPU_AVX) {
        /* the aligned slots take the SSSE3 members that accept any b */
        ZP_WIDE5(I_SADA_SAD, _, ssse3)
        ZP_NOT4x4_8(I_SATD, _, avx)
        I_SATD8(avx)
        ZP_AC4(I_AC, _, avx)
        t->sad_intra3_4x4 = zarn_sad_intra3_4x4_avx;
    }
    if (cpu & ZARN_CPU_XOP) {
        /* sad_vertical and the multi-candidate SADs: no AVX member to stand in */
    }
    if (cpu & ZARN_CPU_AVX2) {
        ZP_W16(I_SAD, _, avx2)
        ZP_W16(I_SADA_SAD, _, avx2)
        t->sad_vertical = zarn_sad_vertical_avx2;
        ZP_W16(I_SAD34, _, avx2)
        t->sad_intra3_8x8 = zarn_sad_intra3_8x8_avx2;
    }
}
#else
#define I_SADC(X, w, h, l) t->sad[ZP_PART(w, h)] = zarn_sad_##w##x##h##_##l;
#define I_SAD34C(X, w, h, l)                                                                    \
    t->sad_3ref[ZP_PART(w, h)] = zarn_sad_3ref_##w##x##h##_##l;                                 \
    t->sad_4ref[ZP_PART(w, h)] = zarn_sad_4ref_##w##x##h##_##l;

static void init_levels(uint32_t cpu, zarn_pixel_kernels *t)
{
    /* The single-block SADs a level without its own member restores over a
     * cache-line member (see the MMX2 block). */
    zarn_pixel_cmp_fn portable_sad[8];
    memcpy(portable_sad, t->sad, sizeof(portable_sad));
    if (cpu & ZARN_CPU_MMX) {
        ZP_ALL8(I_SSD_FGO, _, mmx)
    }
    if (cpu & ZARN_CPU_MMX2) {
        /* The single-block SADs of the 16- and 8-wide sizes keep their portable
         * kernels at every level: the compiler turns them into the same
         * sum-of-absolute-differences code the members use, and the members
         * measured no faster (16x16: 8.6 ns against 8.2 ns with two rows per
         * 256-bit register; 8x8 3.9 against 3.8; 8x4 3.6 against 2.6). */
        ZP_W4(I_SAD, _, mmx2)
        ZP_W4(I_SADA_SAD, _, mmx2)
        ZP_ALL7(I_SAD34, _, mmx2)
        ZP_ALL8(I_SATD, _, mmx2)
        ZP_ALL7(I_SATD34, _, mmx2)
        ZP_AC4(I_AC, _, mmx2)
        ZP_SEA3(I_SEA, _, mmx2)
        ZP_VAR3(I_VAR, _, mmx2)
        t->ssd_interleaved_core = zarn_ssd_interleaved_core_mmx2;
        I_SATD8(mmx2)
        t->ssim_sums_4x4x2 = zarn_ssim_sums_4x4x2_mmx2;
        ZP_W8(I_DVAR, _, mmx2)
        /* sad_vertical keeps its portable kernel: vectorised by the compiler it
         * ran as fast as the members (14.2 ns against 13.1-14.8 ns for 32 rows). */
        if (cpu & ZARN_CPU_CACHE32) {
            ZP_WIDE5(I_SADC, _, mmx2_cache32)
            ZP_AC4(I_SAD34C, _, mmx2_cache32)
        } else if ((cpu & ZARN_CPU_CACHE64) && !(cpu & ZARN_CPU_SLOW_ATOM)) {
            ZP_WIDE5(I_SADC, _, mmx2_cache64)
            ZP_AC4(I_SAD34C, _, mmx2_cache64)
        }
        ZP_WIDE5(I_FGO, _, mmx2)
        t->sad_intra3_4x4 = zarn_sad_intra3_4x4_mmx2;
        t->sad_intra3_8x8 = zarn_sad_intra3_8x8_mmx2;
        t->sad_intra3_8x8c = zarn_sad_intra3_8x8c_mmx2;
        t->sad_intra3_16x16 = zarn_sad_intra3_16x16_mmx2;
        /* intra 3-mode SATD costs */
        t->satd_intra3_4x4 = zarn_satd_intra3_4x4_mmx2;
        t->satd_intra3_16x16 = zarn_satd_intra3_16x16_mmx2;
        t->satd_intra3_8x8c = zarn_satd_intra3_8x8c_mmx2;
        t->satd_intra3_8x16c = zarn_satd_intra3_8x16c_mmx2;
        t->satd8_intra3_8x8 = zarn_satd8_intra3_8x8_mmx2;
    }
    if (cpu & ZARN_CPU_SSE2) {
        ZP_WIDE5(I_SSD_FGO, _, sse2)
        t->var_sums[ZARN_PART_16x16] = zarn_var_sums_16x16_sse2;
        t->ssd_interleaved_core = zarn_ssd_interleaved_core_sse2;
        t->ssim_sums_4x4x2 = zarn_ssim_sums_4x4x2_sse2;
        t->ssim_combine = zarn_ssim_combine_sse2;
        I_SATD8(sse2)
        ZP_W8(I_DVAR, _, sse2)
        t->dc_diff_8xh = zarn_dc_diff_8xh_sse2;
        if (!(cpu & ZARN_CPU_SSE2_SLOW)) {
            /* the 16-wide SADs without a cache-line member of this level */
            t->sad[ZARN_PART_16x16] = portable_sad[ZARN_PART_16x16];
            t->sad[ZARN_PART_16x8] = portable_sad[ZARN_PART_16x8];
            ZP_W16(I_SAD34, _, sse2)
            ZP_NOT4x4_8(I_SATD, _, sse2)
            ZP_NOT4x4_7(I_SATD34, _, sse2)
            ZP_AC4(I_AC, _, sse2)
            ZP_SEA3(I_SEA, _, sse2)
            t->var_sums[ZARN_PART_8x16] = zarn_var_sums_8x16_sse2;
            t->var_sums[ZARN_PART_8x8] = zarn_var_sums_8x8_sse2;
            if (cpu & ZARN_CPU_CACHE64) {
                ZP_W16(I_SSD_FGO, _, sse2_cache64)
                ZP_W16(I_SADC, _, sse2_cache64)
                ZP_W16(I_SAD34C, _, sse2_cache64)
                if (cpu & ZARN_CPU_SSE2_FAST) {
                    I_SAD34C(_, 8, 16, sse2_cache64)
                }
            }
            t->sad_intra3_16x16 = zarn_sad_intra3_16x16_sse2;
            t->satd_intra3_8x16c = zarn_satd_intra3_8x16c_sse2;
        }
    }
    /* Tested outside the SSE2 block: the capability names never set SSE2Fast
     * without SSE2. */
    if ((cpu & ZARN_CPU_SSE2_FAST) && !(cpu & ZARN_CPU_CACHE64)) {
        t->sad[ZARN_PART_8x16] = portable_sad[ZARN_PART_8x16];
        ZP_W8_3(I_SAD34, _, sse2)
    }
    if ((cpu & ZARN_CPU_SSE3) && (cpu & ZARN_CPU_CACHE64)) {
        ZP_W16(I_SADC, _, sse3_cache64)
        ZP_W16(I_SAD34C, _, sse3_cache64)
    }
    if (cpu & ZARN_CPU_SSSE3) {
        ZP_AC4(I_AC, _, ssse3)
        if (!(cpu & ZARN_CPU_UNALIGNED_STACK))
            I_INTRA9(ssse3)
        ZP_SEA3(I_SEA, _, ssse3)
        if (cpu & ZARN_CPU_SLOW_ATOM) {
            I_SATD8(ssse3_atom)
            ZP_NOT4x4_8(I_SATD, _, ssse3_atom)
            ZP_NOT4x4_7(I_SATD34, _, ssse3_atom)
            ZP_AC4(I_AC, _, ssse3_atom)
        } else {
            ZP_ALL8(I_SSD_FGO, _, ssse3)
            I_SATD8(ssse3)
            ZP_ALL8(I_SATD, _, ssse3)
            ZP_ALL7(I_SATD34, _, ssse3)
        }
        if (!(cpu & ZARN_CPU_SLOW_PSHUFB))
            t->sad_intra3_16x16 = zarn_sad_intra3_16x16_ssse3;
        t->sad_intra3_8x8c = zarn_sad_intra3_8x8c_ssse3;
        t->satd_intra3_16x16 = zarn_satd_intra3_16x16_ssse3;
        t->satd_intra3_8x16c = zarn_satd_intra3_8x16c_ssse3;
        t->satd_intra3_8x8c = zarn_satd_intra3_8x8c_ssse3;
        ZP_W8(I_DVAR, _, ssse3)
        t->dc_diff_8xh = zarn_dc_diff_8xh_ssse3;
        if (cpu & ZARN_CPU_CACHE64) {
            ZP_W16(I_SADC, _, ssse3_cache64)
            ZP_W16(I_SAD34C, _, ssse3_cache64)
        } else {
            ZP_W16(I_SAD3, _, ssse3)
            ZP_WIDE5(I_SAD4, _, ssse3)
        }
        if (cpu & (ZARN_CPU_SLOW_SHUFFLE | ZARN_CPU_SLOW_ATOM)) {
            /* byte interleaving is slow here: the interleave-free SSE2 forms */
            ZP_W16(I_SSD_FGO, _, sse2_cache64)
            ZP_W8_3(I_SSD_FGO, _, sse2_slowshuffle)
        }
    }
    if (cpu & ZARN_CPU_SSE4) {
        ZP_ALL8(I_SATD, _, sse4)
        ZP_ALL7(I_SATD34, _, sse4)
        ZP_AC4(I_AC, _, sse4)
        I_SATD8(sse4)
        t->satd_intra3_8x16c = zarn_satd_intra3_8x16c_sse4;
        if (!(cpu & ZARN_CPU_UNALIGNED_STACK))
            I_INTRA9(sse4)
    }
    if (cpu & ZARN_CPU_AVX) {
        ZP_W16(I_SAD34, _, avx)
        ZP_ALL8(I_SATD, _, avx)
        ZP_ALL7(I_SATD34, _, avx)
        ZP_SEA3(I_SEA, _, avx)
        ZP_AC4(I_AC, _, avx)
        ZP_WIDE5(I_SSD_FGO, _, avx)
        I_SATD8(avx)
        t->ssd_interleaved_core = zarn_ssd_interleaved_core_avx;
        ZP_VAR3(I_VAR, _, avx)
        t->ssim_sums_4x4x2 = zarn_ssim_sums_4x4x2_avx;
        t->ssim_combine = zarn_ssim_combine_avx;
        t->satd_intra3_8x16c = zarn_satd_intra3_8x16c_avx;
        if (!(cpu & ZARN_CPU_UNALIGNED_STACK))
            I_INTRA9(avx)
    }
    if (cpu & ZARN_CPU_XOP) {
        /* The AVX members of this level's slots (diff_var has none: the lower
         * levels' members stay). */
        ZP_WIDE5(I_SATD, _, avx)
        I_SATD(_, 4, 8, avx)
        I_SATD(_, 4, 4, avx)
        ZP_ALL7(I_SATD34, _, avx)
        ZP_AC4(I_AC, _, avx)
        ZP_WIDE5(I_SSD_FGO, _, avx)
        I_SATD8(avx)
        t->ssd_interleaved_core = zarn_ssd_interleaved_core_avx;
        ZP_VAR3(I_VAR, _, avx)
        t->satd_intra3_8x16c = zarn_satd_intra3_8x16c_avx;
        if (!(cpu & ZARN_CPU_UNALIGNED_STACK))
            t->satd_intra9_4x4 = zarn_satd_intra9_4x4_avx;
    }
    if (cpu & ZARN_CPU_AVX2) {
        ZP_W16(I_SSD, _, avx2)
        ZP_W16(I_SAD34, _, avx2)
        ZP_AC4(I_SATD, _, avx2)
        ZP_W16(I_AC, _, avx2)
        ZP_SEA3(I_SEA, _, avx2)
        t->satd8[ZARN_PART_8x8] = zarn_satd8_8x8_avx2;
        t->var_sums[ZARN_PART_16x16] = zarn_var_sums_16x16_avx2;
        ZP_W8(I_DVAR, _, avx2)
        t->ssd_interleaved_core = zarn_ssd_interleaved_core_avx2;
        t->sad_intra3_8x8c = zarn_sad_intra3_8x8c_avx2;
        t->sad_intra3_16x16 = zarn_sad_intra3_16x16_avx2;
        /* keeps no aligned temporaries on the stack: installed with UnalignedStack too */
        t->sad_intra9_8x8 = zarn_sad_intra9_8x8_avx2;
    }
}
#endif

void zarn_pixel_kernels_init_x86(uint32_t cpu, zarn_pixel_kernels *t)
{
    init_levels(cpu, t);
}

/* Every x86 member the walk can install. */
ZARN_SIMD_NAME_LIST(zarn_pixel_kernel_names_x86, ZARN_PIXEL_MEMBERS)
