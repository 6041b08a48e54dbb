/* intra16_ssse3.cpp: the SSSE3-level intra prediction members for 16-bit samples: the 8x8 diagonals of Cache64 processors. */
#include "common/common.h"
#if ZARN_HIGH_BIT_DEPTH
#include "common/simd/intra_x86.h"

ZI_DEF8(ddl, ssse3_cache64_hbd)
ZI_DEF8(ddr, ssse3_cache64_hbd)

#endif
