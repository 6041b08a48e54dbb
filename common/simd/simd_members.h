/*
 * simd_members.h: how every kernel family lists its x86 members.
 *
 * A family header (common/simd/<family>_simd.h) keeps one X-macro list per
 * instruction-set level, each row X(slot type, member name, slot), the slot
 * being where the member goes in the family's table:
 *
 *     #define ZARN_WIDGET_MEMBERS_SSE2(X) X(zarn_widget_fn, frob_8x8_sse2, frob[ZARN_PART_8x8])
 *
 * The same rows yield the declarations (ZARN_SIMD_DECLARE, in the family
 * header), the name rows (ZARN_SIMD_NAME_ROW, in the family's init file) and
 * the installs (ZARN_SIMD_INSTALL, in the init's level blocks), so a member the
 * init can install always has its name row and its declaration, and a member
 * whose definition does not match its slot's type fails to link. A level block
 * installs a whole list, or the row groups it names, through ZARN_SIMD_INSTALL;
 * it writes a slot by hand only where the member goes elsewhere than its row's
 * slot. Rows of pieces that glue code calls (no slot of their own) leave the
 * slot out: X(type, name); ZARN_SIMD_INSTALL then refuses them. A list or a
 * group expands to several statements: brace the condition it stands under. Members are the
 * functions zarn_<name>, defined in common/simd/<family>_<level>.cpp (8-bit
 * samples) or <family>16_<level>.cpp (16-bit samples), each compiled with exactly
 * its level's flags.
 *
 * A level's file may only define its members and use static inline helpers
 * (common/simd/simd_x86.h and the family's own bodies): an inline function or a
 * template instantiated there would be emitted as a weak symbol, and the linker
 * could pick that copy, compiled for the level, for baseline callers. A test
 * reads every level object with nm and fails on weak or unique symbols.
 *
 * Each family's macros and static inline helpers carry the family's own prefix
 * (upper case for macros, lower case for functions), so that headers of two
 * families can meet in one file without a clash:
 *
 *     ZP_ zp_  pixel               ZM_ zm_  motion compensation (ZA_, zl_, zv_ inside it)
 *     ZT_ zt_  transform (dct)     ZS_ zs_  scans (zigzag; ZR_ its reorders)
 *     ZQ_ zq_  quantisation        ZI_ zi_  intra prediction
 *     ZD_ zd_  deblocking          ZB_ zb_  bitstream
 *     zx_      helpers of several families (common/simd/simd_x86.h)
 */
#ifndef ZARN_SIMD_MEMBERS_H
#define ZARN_SIMD_MEMBERS_H

#include "common/kernel_names.h"

/* The function type behind a slot's pointer type. */
#define ZARN_SIMD_FN_TYPE(slot_type) __typeof__(*(slot_type)0)

#define ZARN_SIMD_DECLARE(slot_type, name, ...) extern ZARN_SIMD_FN_TYPE(slot_type) zarn_##name;
#define ZARN_SIMD_NAME_ROW(slot_type, name, ...) {(const void *)&zarn_##name, #name},
/* Installs a row's member into its slot of the record `table`. */
#define ZARN_SIMD_INSTALL(slot_type, name, slot) table->slot = zarn_##name;

/* A family's whole list: its level lists in the order of the level walk. */
#define ZARN_SIMD_LEVELS(F, X)                                                                \
    F##_MMX(X) F##_MMX2(X) F##_SSE(X) F##_SSE2(X) F##_SSE3(X) F##_SSSE3(X) F##_SSE4(X)        \
    F##_AVX(X) F##_XOP(X) F##_FMA4(X) F##_AVX2(X)

/* Name list of a family: its rows and a terminating row that is not counted. */
#define ZARN_SIMD_NAME_LIST(list_name, MEMBERS)                                         \
    const zarn_kernel_name list_name[] = {MEMBERS(ZARN_SIMD_NAME_ROW){0, 0}};            \
    const int list_name##_count = (int)(sizeof(list_name) / sizeof(list_name[0])) - 1;

#endif
