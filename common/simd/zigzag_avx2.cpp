/* zigzag_avx2.cpp: the AVX2-level scan members (8-bit builds): the split in three-operand form. */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/zigzag_x86.h"

ZS_DEF_SPLIT(avx2)
#endif
