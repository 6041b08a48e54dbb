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

/* A level block installs its rows through the lists' row groups. */
#define ZP_I ZARN_SIMD_INSTALL

/* The nine-mode searches (ZP_I9) keep aligned temporaries on the stack:
 * UnalignedStack vetoes them up to XOP. */

#if ZARN_HIGH_BIT_DEPTH
/* 16-bit samples: fewer members at fewer levels; the cache-line modifiers do not
 * apply. */
static void init_levels(uint32_t cpu, zarn_pixel_kernels *table)
{
    if (cpu & ZARN_CPU_MMX2) {
        ZARN_PIXEL_MEMBERS_MMX2(ZP_I)
        ZP_ALL7(ZP_SADA_SAD, ZP_I, mmx2)
    }
    if (cpu & ZARN_CPU_SSE2) {
        ZP16_SSE2(ZP_I)
        if (!(cpu & ZARN_CPU_SSE2_SLOW)) {
            ZP16_SSE2_UNSLOW(ZP_I)
        }
    }
    if (cpu & ZARN_CPU_SSE2_FAST) {
        ZP_SAD(ZP_I, 8, 16, sse2)
        ZP16_SSE2_FAST(ZP_I)
    }
    if (cpu & ZARN_CPU_SSSE3) {
        ZARN_PIXEL_MEMBERS_SSSE3(ZP_I)
        ZP_SADA_SAD(ZP_I, 4, 8, ssse3)
        ZP_SADA_SAD(ZP_I, 4, 4, ssse3)
    }
    if (cpu & ZARN_CPU_SSE4) {
        ZARN_PIXEL_MEMBERS_SSE4(ZP_I)
    }
    if (cpu & ZARN_CPU_AVX) {
        /* the aligned slots take the SSSE3 members that accept any b */
        ZP_WIDE5(ZP_SADA_SAD, ZP_I, ssse3)
        ZARN_PIXEL_MEMBERS_AVX(ZP_I)
    }
    if (cpu & ZARN_CPU_XOP) {
        /* sad_vertical and the multi-candidate SADs: no AVX member to stand in */
    }
    if (cpu & ZARN_CPU_AVX2) {
        ZARN_PIXEL_MEMBERS_AVX2(ZP_I)
        ZP_W16(ZP_SADA_SAD, ZP_I, avx2)
    }
}
#else

static void init_levels(uint32_t cpu, zarn_pixel_kernels *table)
{
    /* The single-block SADs a level without its own member restores over a
     * cache-line member (see the MMX2 block). */
    zarn_pixel_cmp_fn portable_sad[8];
    memcpy(portable_sad, table->sad, sizeof(portable_sad));
    zarn_pixel_cmp_x3_fn portable_sad3[8];
    memcpy(portable_sad3, table->sad_3ref, sizeof(portable_sad3));
    if (cpu & ZARN_CPU_MMX) {
        ZP_ALL8(ZP_SSD_FGO, ZP_I, mmx)
    }
    if (cpu & ZARN_CPU_MMX2) {
        /* The single-block SADs of the 16- and 8-wide sizes keep their portable
         * kernels at every level: the compiler turns them into the same
         * sum-of-absolute-differences code the members use, and the members
         * measured no faster (16x16: 8.6 ns against 8.2 ns with two rows per
         * 256-bit register; 8x8 3.9 against 3.8; 8x4 3.6 against 2.6). */
        ZP8_MMX2(ZP_I)
        ZP_W4(ZP_SADA_SAD, ZP_I, mmx2)
        /* sad_vertical keeps its portable kernel: vectorised by the compiler it
         * ran as fast as the members (14.2 ns against 13.1-14.8 ns for 32 rows). */
        if (cpu & ZARN_CPU_CACHE32) {
            ZP_MMX2_CACHE(ZP_I, 32)
        } else if ((cpu & ZARN_CPU_CACHE64) && !(cpu & ZARN_CPU_SLOW_ATOM)) {
            ZP_MMX2_CACHE(ZP_I, 64)
        }
    }
    if (cpu & ZARN_CPU_SSE2) {
        ZP8_SSE2(ZP_I)
        /* The MMX2 members of sad_3ref 8x16 and 8x8 read a row 8 bytes at a time
         * and ran slower than the portable kernel, which the compiler gives two
         * rows per SSE2 register (x0.87 and x0.87 at AVX2 without SSE2Fast): with
         * SSE2 the portable kernels take those slots back, until SSE2Fast brings
         * the SSE2 members. The cache-line members of the MMX2 block stay. */
        if (!(cpu & ZARN_CPU_CACHE32) && !((cpu & ZARN_CPU_CACHE64) && !(cpu & ZARN_CPU_SLOW_ATOM))) {
            table->sad_3ref[ZARN_PART_8x16] = portable_sad3[ZARN_PART_8x16];
            table->sad_3ref[ZARN_PART_8x8] = portable_sad3[ZARN_PART_8x8];
        }
        if (!(cpu & ZARN_CPU_SSE2_SLOW)) {
            /* the 16-wide SADs without a cache-line member of this level */
            table->sad[ZARN_PART_16x16] = portable_sad[ZARN_PART_16x16];
            table->sad[ZARN_PART_16x8] = portable_sad[ZARN_PART_16x8];
            ZP8_SSE2_UNSLOW(ZP_I)
            if (cpu & ZARN_CPU_CACHE64) {
                ZP8_SSE2_CACHE64(ZP_I)
                if (cpu & ZARN_CPU_SSE2_FAST) {
                    ZP8_SSE2_FAST_CACHE64(ZP_I)
                }
            }
        }
    }
    /* Tested outside the SSE2 block: the capability names never set SSE2Fast
     * without SSE2. */
    if ((cpu & ZARN_CPU_SSE2_FAST) && !(cpu & ZARN_CPU_CACHE64)) {
        table->sad[ZARN_PART_8x16] = portable_sad[ZARN_PART_8x16];
        ZP8_SSE2_FAST(ZP_I)
    }
    if ((cpu & ZARN_CPU_SSE3) && (cpu & ZARN_CPU_CACHE64)) {
        ZARN_PIXEL_MEMBERS_SSE3(ZP_I)
    }
    if (cpu & ZARN_CPU_SSSE3) {
        ZP_AC4(ZP_AC, ZP_I, ssse3)
        if (!(cpu & ZARN_CPU_UNALIGNED_STACK)) {
            ZP_I9(ZP_I, ssse3)
        }
        ZP_SEA3(ZP_SEA, ZP_I, ssse3)
        if (cpu & ZARN_CPU_SLOW_ATOM) {
            ZP_SATD8_PAIR(ZP_I, ssse3_atom)
            ZP_NOT4x4_8(ZP_SATD, ZP_I, ssse3_atom)
            ZP_NOT4x4_7(ZP_SATD34, ZP_I, ssse3_atom)
            ZP_AC4(ZP_AC, ZP_I, ssse3_atom)
        } else {
            ZP_ALL8(ZP_SSD_FGO, ZP_I, ssse3)
            ZP_SATD8_PAIR(ZP_I, ssse3)
            ZP_ALL8(ZP_SATD, ZP_I, ssse3)
            ZP_ALL7(ZP_SATD34, ZP_I, ssse3)
        }
        if (!(cpu & ZARN_CPU_SLOW_PSHUFB))
            table->sad_intra3_16x16 = zarn_sad_intra3_16x16_ssse3;
        table->sad_intra3_8x8c = zarn_sad_intra3_8x8c_ssse3;
        table->satd_intra3_16x16 = zarn_satd_intra3_16x16_ssse3;
        table->satd_intra3_8x16c = zarn_satd_intra3_8x16c_ssse3;
        table->satd_intra3_8x8c = zarn_satd_intra3_8x8c_ssse3;
        ZP_W8(ZP_DVAR, ZP_I, ssse3)
        table->dc_diff_8xh = zarn_dc_diff_8xh_ssse3;
        if (cpu & ZARN_CPU_CACHE64) {
            ZP_W16(ZP_SAD, ZP_I, ssse3_cache64)
            ZP_W16(ZP_SAD34, ZP_I, ssse3_cache64)
        } else {
            ZP_W16(ZP_SAD3, ZP_I, ssse3)
            ZP_WIDE5(ZP_SAD4, ZP_I, ssse3)
        }
        if (cpu & (ZARN_CPU_SLOW_SHUFFLE | ZARN_CPU_SLOW_ATOM)) {
            /* byte interleaving is slow here: the interleave-free SSE2 forms */
            ZP_W16(ZP_SSD_FGO, ZP_I, sse2_cache64)
            ZP_W8_3(ZP_SSD_FGO, ZP_I, sse2_slowshuffle)
        }
    }
    if (cpu & ZARN_CPU_SSE4) {
        ZP8_SSE4(ZP_I)
        if (!(cpu & ZARN_CPU_UNALIGNED_STACK)) {
            ZP_I9(ZP_I, sse4)
        }
    }
    if (cpu & ZARN_CPU_AVX) {
        ZP8_AVX(ZP_I)
        if (!(cpu & ZARN_CPU_UNALIGNED_STACK)) {
            ZP_I9(ZP_I, avx)
        }
    }
    if (cpu & ZARN_CPU_XOP) {
        /* The AVX members of this level's slots (diff_var has none: the lower
         * levels' members stay). */
        ZP_WIDE5(ZP_SATD, ZP_I, avx)
        ZP_SATD(ZP_I, 4, 8, avx)
        ZP_SATD(ZP_I, 4, 4, avx)
        ZP_ALL7(ZP_SATD34, ZP_I, avx)
        ZP_AC4(ZP_AC, ZP_I, avx)
        ZP_WIDE5(ZP_SSD_FGO, ZP_I, avx)
        ZP_SATD8_PAIR(ZP_I, avx)
        table->ssd_interleaved_core = zarn_ssd_interleaved_core_avx;
        ZP_VAR3(ZP_VAR, ZP_I, avx)
        table->satd_intra3_8x16c = zarn_satd_intra3_8x16c_avx;
        if (!(cpu & ZARN_CPU_UNALIGNED_STACK))
            table->satd_intra9_4x4 = zarn_satd_intra9_4x4_avx;
    }
    if (cpu & ZARN_CPU_AVX2) {
        /* sad_intra9_8x8 keeps no aligned temporaries on the stack: installed
         * with UnalignedStack too */
        ZARN_PIXEL_MEMBERS_AVX2(ZP_I)
    }
}
#endif

void zarn_pixel_kernels_init_x86(uint32_t cpu, zarn_pixel_kernels *table)
{
    init_levels(cpu, table);
}

/* Every x86 member the walk can install. */
ZARN_SIMD_NAME_LIST(zarn_pixel_kernel_names_x86, ZARN_PIXEL_MEMBERS)
