/* mc_ssse3.cpp: the SSSE3-level motion-compensation members (8-bit samples).
 * The Cache64 luma glue averages 12- and 16-wide rows from aligned blocks, with
 * or (SlowAtom) without the 64-byte-line split members of the other widths. */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/mc_x86.h"
#include "common/simd/mc_x86_copy.h"
#include "common/simd/mc_x86_plane.h"

ZM_DEF_LUMA_TABLE(ssse3_cache64, ZA_CACHE64_SSSE3)
ZM_DEF_LUMA_REF_TABLE(ssse3_cache64, ZA_CACHE64_SSSE3)
ZM_DEF_LUMA_TABLE(ssse3_cache64_atom, ZA_CACHE64_SSSE3_ATOM)
ZM_DEF_LUMA_REF_TABLE(ssse3_cache64_atom, ZA_CACHE64_SSSE3_ATOM)
ZM_DEF_CHROMA(chroma_predict_ssse3)
ZM_DEF_CHROMA(chroma_predict_ssse3_cache64)
ZM_DEF_HPEL(ssse3)
ZM_DEF_LOWRES(ssse3)
ZM_AVG_WIDE(ZM_DEF_AVG_X, _, ssse3)
ZM_AVG_NARROW(ZM_DEF_AVG_X, _, ssse3)

ZM_DEF_LOAD_SPLIT(ssse3)
ZM_DEF_INTEGRAL_4V(ssse3)
ZM_DEF_WEIGHTS(ssse3)

ZM_DEF_SWAP_PAIRS(ssse3)
ZM_DEF_SPLIT(ssse3)
ZM_DEF_SPLIT_RGB(ssse3)

#endif
