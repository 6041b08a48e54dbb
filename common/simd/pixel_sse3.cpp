/* pixel_sse3.cpp: the SSE3-level pixel members (8-bit samples): the Cache64 SADs,
 * which read every candidate row with the load built for cache-line splits. */
#include "common/common.h"
#if !ZARN_HIGH_BIT_DEPTH
#include "common/simd/pixel_x86.h"

// The width reaches only the function name, not zp_sad_lddqu, which is told just the height.
// Instantiating this with a width the helper does not handle would compile and give wrong costs. X
// is unused, so callers pass a placeholder.
#define ZP_DEF_SAD_LDDQU(X, w, h, l)                                                            \
    int zarn_sad_##w##x##h##_##l(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb)     \
    {                                                                                           \
        return zp_sad_lddqu(a, sa, b, sb, h);                                                   \
    }
// The candidates share one stride and src has none, so its row spacing is fixed inside the helper.
// The separate pointers are gathered into an array so that one helper serves both forms, with 3 or
// 4 as the count.
#define ZP_DEF_MULTI_LDDQU(X, w, h, l)                                                          \
    void zarn_sad_3ref_##w##x##h##_##l(const pixel *src, const pixel *r0, const pixel *r1,      \
                                       const pixel *r2, intptr_t stride, int cost[4])           \
    {                                                                                           \
        const pixel *r[3] = {r0, r1, r2};                                                       \
        zp_sad_multi_lddqu(src, r, stride, 3, cost, h);                                         \
    }                                                                                           \
    void zarn_sad_4ref_##w##x##h##_##l(const pixel *src, const pixel *r0, const pixel *r1,      \
                                       const pixel *r2, const pixel *r3, intptr_t stride,       \
                                       int cost[4])                                             \
    {                                                                                           \
        const pixel *r[4] = {r0, r1, r2, r3};                                                   \
        zp_sad_multi_lddqu(src, r, stride, 4, cost, h);                                         \
    }

// Produces the 16x16 and 16x8 members. The sizes and the suffix must match the rows of
// ZARN_PIXEL_MEMBERS_SSE3, which declare these functions.
ZP_W16(ZP_DEF_SAD_LDDQU, _, sse3_cache64)
ZP_W16(ZP_DEF_MULTI_LDDQU, _, sse3_cache64)

#endif
