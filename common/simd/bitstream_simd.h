/*
 * bitstream_simd.h: the x86 members of the bitstream table, one list per
 * level (rows X(slot type, member name, slot), see common/simd/simd_members.h).
 * A level without members has an empty list; a family whose 8-bit and 16-bit
 * members differ gives each sample width its own lists.
 */
#ifndef ZARN_BITSTREAM_SIMD_H
#define ZARN_BITSTREAM_SIMD_H

#include "common/bitstream.h"
#include "common/simd/simd_members.h"

#define ZARN_BITSTREAM_MEMBERS_MMX(X)
#define ZARN_BITSTREAM_MEMBERS_MMX2(X)
#define ZARN_BITSTREAM_MEMBERS_SSE(X)
#define ZARN_BITSTREAM_MEMBERS_SSE2(X)
#define ZARN_BITSTREAM_MEMBERS_SSE3(X)
#define ZARN_BITSTREAM_MEMBERS_SSSE3(X)
#define ZARN_BITSTREAM_MEMBERS_SSE4(X)
#define ZARN_BITSTREAM_MEMBERS_AVX(X)
#define ZARN_BITSTREAM_MEMBERS_XOP(X)
#define ZARN_BITSTREAM_MEMBERS_FMA4(X)
#define ZARN_BITSTREAM_MEMBERS_AVX2(X)
#define ZARN_BITSTREAM_MEMBERS(X) ZARN_SIMD_LEVELS(ZARN_BITSTREAM_MEMBERS, X)
ZARN_BITSTREAM_MEMBERS(ZARN_SIMD_DECLARE)

#endif
