/*
 * bitstream_init_x86.cpp: the x86 part of the bitstream kernel init. The escape
 * kernel's SSE2 member pays off only where unaligned 16-byte loads are fast, so
 * it needs SSE2Fast on top of SSE2; plain SSE2 keeps the MMX2 member.
 */
#include "common/simd/bitstream_simd.h"

void zarn_bitstream_kernels_init_x86(uint32_t cpu, zarn_bitstream_kernels *table)
{
    if (cpu & ZARN_CPU_MMX2) {
        /* emulation_prevent: no MMX2 member yet, the portable kernel stays */
    }
    if ((cpu & ZARN_CPU_SSE2) && (cpu & ZARN_CPU_SSE2_FAST)) {
        /* emulation_prevent: no SSE2 member yet */
    }
}

/* Every x86 member the walk can install. */
ZARN_SIMD_NAME_LIST(zarn_bitstream_kernel_names_x86, ZARN_BITSTREAM_MEMBERS)
