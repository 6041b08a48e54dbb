/*
 * cpu.h: processor capability detection and the processor-level primitives.
 */
#ifndef ZARN_CPU_H
#define ZARN_CPU_H

#include "common/common.h"

uint32_t zarn_cpu_flags_detect(void);
void zarn_cpuid_query(uint32_t leaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx);
void zarn_xgetbv_query(uint32_t reg, uint32_t *lo, uint32_t *hi);
int zarn_cpuid_available(void);
intptr_t zarn_call_on_aligned_stack(intptr_t (*func)(intptr_t, intptr_t, intptr_t),
                                    intptr_t a, intptr_t b, intptr_t c);
void zarn_clear_mmx_state(void);
void zarn_store_fence(void);

#endif
