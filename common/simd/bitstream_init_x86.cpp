/*
 * bitstream_init_x86.cpp: the x86 part of the bitstream kernel init. The escape
 * kernel's SSE2 member pays off only where unaligned 16-byte loads are fast, so
 * it needs SSE2Fast on top of SSE2; plain SSE2 keeps the MMX2 member.
 */
#include "common/bitstream.h"

void zarn_bitstream_kernels_init_x86(uint32_t cpu, zarn_bitstream_kernels *table)
{
    if (cpu & ZARN_CPU_MMX2) {
        /* emulation_prevent: no MMX2 member yet, the portable kernel stays */
    }
    if ((cpu & ZARN_CPU_SSE2) && (cpu & ZARN_CPU_SSE2_FAST)) {
        /* emulation_prevent: no SSE2 member yet */
    }
}

/* No x86 members yet; a row per member goes here ("emulation_prevent_mmx2",
 * "emulation_prevent_sse2"). */
const zarn_kernel_name zarn_bitstream_kernel_names_x86[1] = {{0, 0}};
const int zarn_bitstream_kernel_names_x86_count = 0;
