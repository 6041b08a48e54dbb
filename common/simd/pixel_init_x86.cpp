/*
 * pixel_init_x86.cpp: the x86 part of the pixel-table init, compiled for baseline
 * x86-64. It walks the instruction-set levels in ascending order; each level is
 * tested by itself, so a missing level skips only its own block, and a level only
 * overwrites slots. The processor-trait modifiers are tested inside the level
 * blocks (Cache32, Cache64, SSE2Slow, SlowAtom, SlowShuffle, SlowPshufb,
 * UnalignedStack) and, for SSE2Fast, beside them.
 *
 * Each block lists the slots its members go to; a block that is still empty has
 * no members yet and the slots keep what the lower levels stored.
 */
#include "common/pixel.h"

#if ZARN_HIGH_BIT_DEPTH
/* 16-bit samples: fewer members at fewer levels; the cache-line modifiers do not
 * apply. */
static void init_levels(uint32_t cpu, zarn_pixel_kernels *t)
{
    if (cpu & ZARN_CPU_MMX2) {
        /* sad, sad_aligned [16x16 .. 4x4]; sad_3ref, sad_4ref all; satd all;
         * hadamard_ac_energy all; satd_intra3_4x4, satd_intra3_16x16,
         * satd_intra3_8x8c; ssd, ssd_fgo; var_sums; ssim_sums_4x4x2 */
    }
    if (cpu & ZARN_CPU_SSE2) {
        /* sad_aligned [16x16 .. 8x8] (aligned-b members); sad_intra3_4x4,
         * sad_intra3_8x8; satd8 [16x16], [8x8]; ssd, ssd_fgo; var_sums;
         * ssim_sums_4x4x2, ssim_combine; ssd_interleaved_core */
        if (!(cpu & ZARN_CPU_SSE2_SLOW)) {
            /* sad [16x16 .. 8x4]; sad_vertical; sad_3ref, sad_4ref [16x16], [16x8];
             * satd all but [4x4]; hadamard_ac_energy all */
        }
    }
    if (cpu & ZARN_CPU_SSE2_FAST) {
        /* sad [8x16]; sad_3ref, sad_4ref [8x16], [8x8], [8x4] (SSE2 members) */
    }
    if (cpu & ZARN_CPU_SSSE3) {
        /* sad all but [4x16]; sad_aligned [16x16 .. 8x8] and [4x8], [4x4];
         * sad_vertical; sad_3ref, sad_4ref all; sad_intra3_4x4, sad_intra3_8x8;
         * satd all but [4x4]; satd8; hadamard_ac_energy all */
    }
    if (cpu & ZARN_CPU_SSE4) {
        /* satd all but [4x4]; satd8; hadamard_ac_energy all */
    }
    if (cpu & ZARN_CPU_AVX) {
        /* sad_aligned [16x16 .. 8x4] take the SSSE3 sad members; sad_intra3_4x4;
         * satd all but [4x4]; satd8; hadamard_ac_energy all */
    }
    if (cpu & ZARN_CPU_XOP) {
        /* sad_vertical; sad_3ref, sad_4ref [16x16 .. 8x4] */
    }
    if (cpu & ZARN_CPU_AVX2) {
        /* sad, sad_aligned [16x16], [16x8]; sad_vertical; sad_3ref, sad_4ref
         * [16x16], [16x8]; sad_intra3_8x8 */
    }
}
#else
static void init_levels(uint32_t cpu, zarn_pixel_kernels *t)
{
    if (cpu & ZARN_CPU_MMX) {
        /* ssd all; ssd_fgo all (MMX SSD with the portable texture energy) */
    }
    if (cpu & ZARN_CPU_MMX2) {
        /* sad, sad_aligned all; sad_3ref, sad_4ref all; satd all; satd_3ref,
         * satd_4ref all; ssd_fgo [16x16 .. 8x4] (MMX2 texture kernels);
         * hadamard_ac_energy all; sea_candidates (three kernels); var_sums;
         * ssd_interleaved_core; satd8 [16x16], [8x8]; satd8_intra3_8x8;
         * ssim_sums_4x4x2; diff_var; sad_vertical */
        if (cpu & ZARN_CPU_CACHE32) {
            /* Cache32 members: sad [16x16 .. 8x4]; sad_3ref, sad_4ref [16x16 .. 8x8] */
        } else if ((cpu & ZARN_CPU_CACHE64) && !(cpu & ZARN_CPU_SLOW_ATOM)) {
            /* Cache64 members: the same slots */
        }
        /* satd_intra3_16x16, sad_intra3_16x16, satd_intra3_8x16c, sad_intra3_8x16c,
         * satd_intra3_8x8c, sad_intra3_8x8c, sad_intra3_8x8, satd_intra3_4x4,
         * sad_intra3_4x4 */
    }
    if (cpu & ZARN_CPU_SSE2) {
        /* ssd, ssd_fgo [16x16 .. 8x4]; sad_aligned [16x16], [16x8]; var_sums [16x16];
         * ssd_interleaved_core; ssim_sums_4x4x2; ssim_combine; satd8 [16x16], [8x8];
         * diff_var; sad_vertical; dc_diff_8xh */
        if (!(cpu & ZARN_CPU_SSE2_SLOW)) {
            /* sad [16x16], [16x8]; sad_3ref, sad_4ref [16x16], [16x8]; satd all but
             * [4x4]; satd_3ref, satd_4ref all but [4x4]; hadamard_ac_energy all;
             * sea_candidates; var_sums [8x8], [8x16]; sad_intra3_16x16;
             * satd_intra3_8x16c; sad_intra3_8x16c */
            if (cpu & ZARN_CPU_CACHE64) {
                /* Cache64 members: ssd, ssd_fgo [16x16], [16x8]; sad [16x16], [16x8];
                 * sad_3ref, sad_4ref [16x16], [16x8] */
                if (cpu & ZARN_CPU_SSE2_FAST) {
                    /* Cache64 members: sad_3ref, sad_4ref [8x16] */
                }
            }
        }
    }
    /* Tested outside the SSE2 block: the capability names never set SSE2Fast
     * without SSE2. */
    if ((cpu & ZARN_CPU_SSE2_FAST) && !(cpu & ZARN_CPU_CACHE64)) {
        /* sad, sad_aligned [8x16]; sad_3ref, sad_4ref [8x16], [8x8], [8x4] */
    }
    if ((cpu & ZARN_CPU_SSE3) && (cpu & ZARN_CPU_CACHE64)) {
        /* Cache64 members: sad [16x16], [16x8]; sad_3ref, sad_4ref [16x16], [16x8] */
    }
    if (cpu & ZARN_CPU_SSSE3) {
        /* hadamard_ac_energy all */
        if (!(cpu & ZARN_CPU_UNALIGNED_STACK)) {
            /* sad_intra9_4x4, satd_intra9_4x4, sad_intra9_8x8 */
        }
        /* sea_candidates */
        if (cpu & ZARN_CPU_SLOW_ATOM) {
            /* _atom members: satd8 [16x16], [8x8]; satd all but [4x4]; satd_3ref,
             * satd_4ref all but [4x4]; hadamard_ac_energy all */
        } else {
            /* ssd, ssd_fgo all; satd8 [16x16], [8x8]; satd all; satd_3ref,
             * satd_4ref all */
        }
        /* satd_intra3_16x16 */
        if (!(cpu & ZARN_CPU_SLOW_PSHUFB)) {
            /* sad_intra3_16x16 */
        }
        /* satd_intra3_8x16c, satd_intra3_8x8c, sad_intra3_8x8c, diff_var, dc_diff_8xh */
        if (cpu & ZARN_CPU_CACHE64) {
            /* Cache64 members: sad [16x16], [16x8]; sad_3ref, sad_4ref [16x16], [16x8] */
        } else {
            /* sad_3ref [16x16], [16x8]; sad_4ref [16x16 .. 8x4] */
        }
        if (cpu & (ZARN_CPU_SLOW_SHUFFLE | ZARN_CPU_SLOW_ATOM)) {
            /* the alternative SSE2 members of ssd, ssd_fgo [16x16 .. 8x4] */
        }
    }
    if (cpu & ZARN_CPU_SSE4) {
        /* satd, satd_3ref, satd_4ref all; hadamard_ac_energy all; satd8 [16x16],
         * [8x8]; satd_intra3_8x16c */
        if (!(cpu & ZARN_CPU_UNALIGNED_STACK)) {
            /* sad_intra9_4x4, satd_intra9_4x4, sad_intra9_8x8 */
        }
    }
    if (cpu & ZARN_CPU_AVX) {
        /* sad_aligned [16x16], [16x8] take the SSE2 sad members; sad_3ref, sad_4ref
         * [16x16], [16x8]; satd, satd_3ref, satd_4ref all; sea_candidates;
         * hadamard_ac_energy all; ssd, ssd_fgo [16x16 .. 8x4]; satd8 [16x16], [8x8];
         * satd_intra3_8x16c; ssd_interleaved_core; var_sums; ssim_sums_4x4x2;
         * ssim_combine */
        if (!(cpu & ZARN_CPU_UNALIGNED_STACK)) {
            /* sad_intra9_4x4, satd_intra9_4x4, sad_intra9_8x8 */
        }
    }
    if (cpu & ZARN_CPU_XOP) {
        /* satd all but [4x16]; satd_3ref, satd_4ref all; hadamard_ac_energy all;
         * ssd, ssd_fgo [16x16 .. 8x4]; satd8 [16x16], [8x8]; satd_intra3_8x16c;
         * ssd_interleaved_core; var_sums; diff_var */
        if (!(cpu & ZARN_CPU_UNALIGNED_STACK)) {
            /* satd_intra9_4x4 */
        }
    }
    if (cpu & ZARN_CPU_AVX2) {
        /* ssd [16x16], [16x8] (not ssd_fgo); sad_3ref, sad_4ref [16x16], [16x8];
         * satd [16x16], [16x8], [8x16], [8x8]; hadamard_ac_energy [16x16], [16x8];
         * sea_candidates; satd8 [8x8]; var_sums [16x16]; diff_var;
         * sad_intra3_16x16; sad_intra9_8x8 (whatever UnalignedStack says);
         * sad_intra3_8x8c; ssd_interleaved_core */
    }
}
#endif

void zarn_pixel_kernels_init_x86(uint32_t cpu, zarn_pixel_kernels *t)
{
    init_levels(cpu, t);
}

/* Every x86 member the walk can install; the last row ends the list. */
const zarn_kernel_name zarn_pixel_kernel_names_x86[] = {
    {0, 0},
};
const int zarn_pixel_kernel_names_x86_count = ZARN_ARRAY_SIZE(zarn_pixel_kernel_names_x86) - 1;
