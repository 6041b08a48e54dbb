/*
 * cpu.h: processor capability detection and the processor-level primitives.
 */
#ifndef ZARN_CPU_H
#define ZARN_CPU_H

#include "common/common.h"

/* The capability word of the processor this runs on. Detection is repeated on
 * every call; nothing is cached. */
uint32_t zarn_cpu_flags_detect(void);

/* The identification instructions the detection runs, as replaceable queries so
 * that the rules can be exercised with the leaves of any processor. cpuid stores
 * eax, ebx, ecx, edx of a leaf (sub-leaf 0); xgetbv the low and high halves of an
 * extended control register. */
typedef struct zarn_cpu_probe {
    void *opaque;
    int (*pf_cpuid_available)(void *opaque);
    void (*pf_cpuid)(void *opaque, uint32_t leaf, uint32_t regs[4]);
    void (*pf_xgetbv)(void *opaque, uint32_t reg, uint32_t *lo, uint32_t *hi);
} zarn_cpu_probe;
uint32_t zarn_cpu_flags_detect_with(const zarn_cpu_probe *probe);

void zarn_cpuid_query(uint32_t leaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx);
void zarn_xgetbv_query(uint32_t reg, uint32_t *lo, uint32_t *hi);
/* Always 1 on x86-64: the identification instruction is part of the
 * architecture. */
int zarn_cpuid_available(void);
/* Calls func(a, b, c) and returns its result. The x86-64 ABI keeps the stack
 * 16-byte aligned and the compiler realigns where 32-byte locals need it, so
 * this is a direct call. */
intptr_t zarn_call_on_aligned_stack(intptr_t (*func)(intptr_t, intptr_t, intptr_t),
                                    intptr_t a, intptr_t b, intptr_t c);
/* Ends MMX use, before floating-point work that follows MMX kernels. */
void zarn_clear_mmx_state(void);
/* Orders non-temporal stores before later stores. */
void zarn_store_fence(void);

#endif
