/*
 * checker.h: the kernel checker's framework. Each kernel family registers one
 * check function; the checker runs every registered family for a capability word
 * and reports each mismatch with the slot, the member's name and the inputs.
 */
#ifndef ZARN_CHECKER_H
#define ZARN_CHECKER_H

#include "common/common.h"

typedef struct checker_run {
    uint32_t cpu;        /* capability word whose members are checked */
    int b_bench;         /* print the time per call beside the portable kernel */
    uint32_t i_seed;
    uint32_t i_rand_state;
    int i_failures;
    int i_checks;
} checker_run;

typedef struct checker_family {
    const char *name;
    void (*check)(checker_run *run);
    struct checker_family *next;
} checker_family;

void checker_register(checker_family *family);

/* Registers a family at program start. */
#define CHECKER_FAMILY(ident, family_name, fn)                                   \
    static checker_family checker_family_##ident = {family_name, fn, 0};         \
    static struct checker_family_registrar_##ident {                             \
        checker_family_registrar_##ident() { checker_register(&checker_family_##ident); } \
    } checker_family_registrar_instance_##ident;

#endif
