/*
 * mc_init_x86.cpp: the x86 step of the motion-compensation table fill.
 *
 * The step walks the instruction-set levels upwards and stops at the first
 * missing one of MMX, MMX2, SSE2, SSSE3, SSE4.1, AVX and AVX2; SSE, XOP and FMA4
 * only add members inside their neighbours' stages. A level overwrites the
 * slots it has members for, so the most capable member present wins, and the
 * processor-trait flags keep or redirect single slots within a stage.
 *
 * Each stage below lists the slots its level may fill and the trait rules that
 * govern them. Some slots keep their portable kernels at every level, because
 * the library copy or the compiler's vectorisation of the portable kernel is at
 * least as fast as a member was (checker --bench): the block copies, the plain
 * and interleaving plane copies, copy_aligned and integral_8v; the
 * macroblock-tree vector step as well (its additions are scalar either way),
 * and copy_plane_split_v210.
 */
#include "common/context.h"
#include "common/simd/mc_simd.h"

ZARN_SIMD_NAME_LIST(zarn_mc_kernel_names_x86, ZARN_MC_MEMBERS)

/* Weight preparation: a pure offset (scale 1 << denom) takes the offset
 * tables, anything else the weight table. The members read the record's
 * scale, denominator and offset themselves; the caches are filled in the
 * layout of the level's name for code that reads them. */
static void weight_prepare_x86(zarn_encoder *h, zarn_weight *w, int b_ssse3)
{
    const int d = w->i_denom;
#if ZARN_HIGH_BIT_DEPTH
    /* 16-bit samples: words. An offset is |offset| in sample units; a weight
     * pairs each sample with 2^denom against (2 scale, offset x 2^(depth - 7) + 1). */
    (void)b_ssse3;
    if (d >= 0 && d < 31 && w->i_scale == 1 << d) {
        w->weight_fn = w->i_offset < 0 ? h->mc_kernels.offset_sub : h->mc_kernels.offset_add;
        for (int i = 0; i < 8; i++)
            w->cache_a[i] = (int16_t)(abs(w->i_offset) * (1 << (ZARN_BIT_DEPTH - 8)));
        return;
    }
    w->weight_fn = h->mc_kernels.weight;
    for (int i = 0; i < 8; i++) {
        w->cache_a[i] = (int16_t)(d >= 0 && d < 15 ? 1 << d : 0);
        w->cache_b[i] = (int16_t)(i & 1 ? w->i_offset * (1 << (ZARN_BIT_DEPTH - 7)) + 1 : 2 * w->i_scale);
    }
#else
    if (d >= 0 && d < 31 && w->i_scale == 1 << d) {
        w->weight_fn = w->i_offset < 0 ? h->mc_kernels.offset_sub : h->mc_kernels.offset_add;
        memset(w->cache_a, abs(w->i_offset) & 0xff, sizeof(w->cache_a));
        return;
    }
    w->weight_fn = h->mc_kernels.weight;
    for (int i = 0; i < 8; i++) {
        if (b_ssse3) {
            w->cache_a[i] = (int16_t)(d <= 8 ? w->i_scale * (1 << (8 - d)) : w->i_scale);
            w->cache_b[i] = (int16_t)w->i_offset;
        } else {
            w->cache_a[i] = (int16_t)w->i_scale;
            w->cache_b[i] = (int16_t)(d > 0 ? (1 << (d - 1)) | (int)((unsigned)w->i_offset << d) : w->i_offset);
        }
    }
#endif
}

void zarn_weight_prepare_mmx2(zarn_encoder *h, zarn_weight *w)
{
    weight_prepare_x86(h, w, 0);
}

#if !ZARN_HIGH_BIT_DEPTH
void zarn_weight_prepare_ssse3(zarn_encoder *h, zarn_weight *w)
{
    weight_prepare_x86(h, w, 1);
}
#endif

namespace {

/* Weighting tables of one level: one exact member per width class. */
#define WEIGHT_TABLE(name, kind, l)                                                     \
    const zarn_weight_fn name[ZARN_WEIGHT_CLASSES] = {                                  \
        zarn_##kind##_w2_##l,  zarn_##kind##_w4_##l,  zarn_##kind##_w8_##l,             \
        zarn_##kind##_w12_##l, zarn_##kind##_w16_##l, zarn_##kind##_w20_##l,            \
    };
WEIGHT_TABLE(weight_mmx2, weight, mmx2)
WEIGHT_TABLE(offset_add_mmx2, offset_add, mmx2)
WEIGHT_TABLE(offset_sub_mmx2, offset_sub, mmx2)
WEIGHT_TABLE(weight_sse2, weight, sse2)
WEIGHT_TABLE(offset_add_sse2, offset_add, sse2)
WEIGHT_TABLE(offset_sub_sse2, offset_sub, sse2)
#if !ZARN_HIGH_BIT_DEPTH
WEIGHT_TABLE(weight_ssse3, weight, ssse3)
WEIGHT_TABLE(weight_avx2, weight, avx2)
#endif

/* Processor traits the stages consult. */
typedef struct mc_traits {
    int b_cache32;
    int b_cache64;
    int b_sse2_slow;
    int b_sse2_fast;
    int b_slow_atom;
    int b_slow_pshufb;
    int b_slow_palignr;
    int b_slow_shuffle;
    int b_unaligned_stack;
} mc_traits;

mc_traits mc_traits_of(uint32_t cpu)
{
    mc_traits t;
    t.b_cache32 = !!(cpu & ZARN_CPU_CACHE32);
    t.b_cache64 = !!(cpu & ZARN_CPU_CACHE64);
    t.b_sse2_slow = !!(cpu & ZARN_CPU_SSE2_SLOW);
    t.b_sse2_fast = !!(cpu & ZARN_CPU_SSE2_FAST);
    t.b_slow_atom = !!(cpu & ZARN_CPU_SLOW_ATOM);
    t.b_slow_pshufb = !!(cpu & ZARN_CPU_SLOW_PSHUFB);
    t.b_slow_palignr = !!(cpu & ZARN_CPU_SLOW_PALIGNR);
    t.b_slow_shuffle = !!(cpu & ZARN_CPU_SLOW_SHUFFLE);
    t.b_unaligned_stack = !!(cpu & ZARN_CPU_UNALIGNED_STACK);
    return t;
}

/* The averages of one level: the 8- and 16-wide sizes, and the 4-wide ones. */
#define SET_AVG_WIDE(pf, l)                                                            \
    do {                                                                               \
        (pf)->avg[ZARN_PART_16x16] = zarn_avg_16x16_##l;                               \
        (pf)->avg[ZARN_PART_16x8] = zarn_avg_16x8_##l;                                 \
        (pf)->avg[ZARN_PART_8x16] = zarn_avg_8x16_##l;                                 \
        (pf)->avg[ZARN_PART_8x8] = zarn_avg_8x8_##l;                                   \
        (pf)->avg[ZARN_PART_8x4] = zarn_avg_8x4_##l;                                   \
    } while (0)
#define SET_AVG_NARROW(pf, l)                                                          \
    do {                                                                               \
        (pf)->avg[ZARN_PART_4x16] = zarn_avg_4x16_##l;                                 \
        (pf)->avg[ZARN_PART_4x8] = zarn_avg_4x8_##l;                                   \
        (pf)->avg[ZARN_PART_4x4] = zarn_avg_4x4_##l;                                   \
        (pf)->avg[ZARN_PART_4x2] = zarn_avg_4x2_##l;                                   \
    } while (0)
#define SET_LOAD_SPLIT(pf, l)                                                          \
    do {                                                                               \
        (pf)->chroma_load_split_source = zarn_chroma_load_split_source_##l;            \
        (pf)->chroma_load_split_recon = zarn_chroma_load_split_recon_##l;              \
    } while (0)
#define SET_WEIGHTS(pf, l)                                                             \
    do {                                                                               \
        (pf)->weight = weight_##l;                                                     \
        (pf)->offset_add = offset_add_##l;                                             \
        (pf)->offset_sub = offset_sub_##l;                                             \
    } while (0)
#define SET_LUMA(pf, l)                                                                \
    do {                                                                               \
        (pf)->luma_predict = zarn_luma_predict_##l;                                    \
        (pf)->luma_reference = zarn_luma_reference_##l;                                \
    } while (0)

/* XOP (inside the AVX stage): lowres_core; FMA4 (inside the AVX stage, only
 * without AVX2): mbtree_propagate_amounts. Both install the AVX members
 * (identical results), at either sample width. */
void stage_xop(const mc_traits &t, zarn_mc_kernels *pf)
{
    pf->lowres_core = zarn_lowres_core_avx;
}

void stage_fma4(const mc_traits &t, zarn_mc_kernels *pf)
{
    pf->mbtree_propagate_amounts = zarn_mbtree_propagate_amounts_avx;
}

#if !ZARN_HIGH_BIT_DEPTH

/* MMX: block copies [16x16], [8x8], [4x4] and copy_16x16_any_align; the chroma
 * split loads; copy_plane_split; integral_4v, integral_8v; copy_aligned,
 * zero_aligned. */
void stage_mmx(const mc_traits &t, zarn_mc_kernels *pf)
{
    SET_LOAD_SPLIT(pf, mmx);
    pf->integral_4v = zarn_integral_4v_mmx;
    pf->zero_aligned = zarn_zero_aligned_mmx;
    pf->copy_plane_split = zarn_copy_plane_split_mmx;
}

/* MMX2: luma_predict and luma_reference glue (Cache64 redirects to the cache64
 * glue, else Cache32 to the cache32 glue); chroma_predict; avg 16x16 .. 4x2;
 * chroma_store_interleaved; copy_plane_interleave; halfpel_filter; the three
 * prefetch members; lowres_core (Cache32 or Cache64: the cache32 variant); the
 * weight, offset_add and offset_sub tables; weight_prepare. */
void stage_mmx2(const mc_traits &t, zarn_mc_kernels *pf)
{
    if (t.b_cache64)
        SET_LUMA(pf, mmx2_cache64);
    else if (t.b_cache32)
        SET_LUMA(pf, mmx2_cache32);
    else
        SET_LUMA(pf, mmx2);
    pf->chroma_predict = zarn_chroma_predict_mmx2;
    SET_AVG_WIDE(pf, mmx2);
    SET_AVG_NARROW(pf, mmx2);
    pf->halfpel_filter = zarn_halfpel_filter_mmx2;
    pf->lowres_core = t.b_cache32 || t.b_cache64 ? zarn_lowres_core_mmx2_cache32 : zarn_lowres_core_mmx2;
    pf->chroma_store_interleaved = zarn_chroma_store_interleaved_mmx2;
    pf->prefetch_source_420 = zarn_prefetch_source_420_mmx2;
    pf->prefetch_source_422 = zarn_prefetch_source_422_mmx2;
    pf->prefetch_reference = zarn_prefetch_reference_mmx2;
    SET_WEIGHTS(pf, mmx2);
    pf->weight_prepare = zarn_weight_prepare_mmx2;
}

/* SSE (adds only): copy_plane; copy_aligned; zero_aligned. */
void stage_sse(const mc_traits &t, zarn_mc_kernels *pf)
{
    pf->zero_aligned = zarn_zero_aligned_sse;
}

/* SSE2: halfpel_filter (SSE2Slow: its SSE2Slow variant); integral_4v,
 * integral_8v; copy_plane_split_rgb; mbtree_propagate_amounts. Unless SSE2Slow:
 * avg 16x16 .. 8x4, chroma_predict (not with UnalignedStack), copy[16x16] (with
 * SSE2Slow the MMX copy stays at every level), lowres_core, the weight table,
 * the offset tables (not with SlowAtom either), and the SSE2Fast members:
 * luma_predict and luma_reference glue (Cache64: the cache64 glue),
 * chroma_store_interleaved, the chroma split loads, copy_plane_interleave,
 * copy_plane_split. */
void stage_sse2(const mc_traits &t, zarn_mc_kernels *pf)
{
    pf->halfpel_filter = t.b_sse2_slow ? zarn_halfpel_filter_sse2_sse2slow : zarn_halfpel_filter_sse2;
    pf->integral_4v = zarn_integral_4v_sse2;
    pf->mbtree_propagate_amounts = zarn_mbtree_propagate_amounts_sse2;
    pf->copy_plane_split_rgb = zarn_copy_plane_split_rgb_sse2;
    if (t.b_sse2_slow)
        return;
    SET_AVG_WIDE(pf, sse2);
    pf->weight = weight_sse2;
    if (!t.b_slow_atom) {
        pf->offset_add = offset_add_sse2;
        pf->offset_sub = offset_sub_sse2;
    }
    if (!t.b_unaligned_stack)
        pf->chroma_predict = zarn_chroma_predict_sse2;
    pf->lowres_core = zarn_lowres_core_sse2;
    if (t.b_sse2_fast) {
        if (t.b_cache64)
            SET_LUMA(pf, sse2_cache64);
        else
            SET_LUMA(pf, sse2);
        pf->chroma_store_interleaved = zarn_chroma_store_interleaved_sse2;
        SET_LOAD_SPLIT(pf, sse2);
        pf->copy_plane_split = zarn_copy_plane_split_sse2;
    }
}

/* SSSE3: avg 16x16 .. 4x2; with Cache64 the luma glue (SlowAtom: the atom
 * glue) and the cache64 chroma_predict, else chroma_predict (neither with
 * UnalignedStack); copy_plane_swap_pairs; copy_plane_split_rgb; the weight table;
 * weight_prepare; mbtree_propagate_vectors. Not with SlowPshufb: the chroma split
 * loads, copy_plane_split. Not with SlowPalignr: halfpel_filter, lowres_core.
 * Not with SlowAtom, SlowShuffle or SlowPalignr: integral_4v. */
void stage_ssse3(const mc_traits &t, zarn_mc_kernels *pf)
{
    SET_AVG_WIDE(pf, ssse3);
    SET_AVG_NARROW(pf, ssse3);
    if (t.b_cache64) {
        if (t.b_slow_atom)
            SET_LUMA(pf, ssse3_cache64_atom);
        else
            SET_LUMA(pf, ssse3_cache64);
    }
    if (!t.b_unaligned_stack)
        pf->chroma_predict = t.b_cache64 ? zarn_chroma_predict_ssse3_cache64 : zarn_chroma_predict_ssse3;
    if (!t.b_slow_palignr) {
        pf->halfpel_filter = zarn_halfpel_filter_ssse3;
        pf->lowres_core = zarn_lowres_core_ssse3;
    }
    pf->weight = weight_ssse3;
    pf->weight_prepare = zarn_weight_prepare_ssse3;
    pf->copy_plane_swap_pairs = zarn_copy_plane_swap_pairs_ssse3;
    pf->copy_plane_split_rgb = zarn_copy_plane_split_rgb_ssse3;
    if (!t.b_slow_pshufb) {
        SET_LOAD_SPLIT(pf, ssse3);
        pf->copy_plane_split = zarn_copy_plane_split_ssse3;
    }
    if (!t.b_slow_atom && !t.b_slow_shuffle && !t.b_slow_palignr)
        pf->integral_4v = zarn_integral_4v_ssse3;
}

/* SSE4.1: integral_4h, integral_8h. */
void stage_sse4(const mc_traits &t, zarn_mc_kernels *pf)
{
    pf->integral_4h = zarn_integral_4h_sse4;
    pf->integral_8h = zarn_integral_8h_sse4;
}

/* AVX: chroma_predict (not with UnalignedStack); copy_plane; halfpel_filter;
 * integral_8h; lowres_core; zero_aligned; both macroblock-tree steps. */
void stage_avx(const mc_traits &t, zarn_mc_kernels *pf)
{
    if (!t.b_unaligned_stack)
        pf->chroma_predict = zarn_chroma_predict_avx;
    pf->halfpel_filter = zarn_halfpel_filter_avx;
    pf->lowres_core = zarn_lowres_core_avx;
    pf->zero_aligned = zarn_zero_aligned_avx;
    pf->integral_8h = zarn_integral_8h_avx;
    pf->mbtree_propagate_amounts = zarn_mbtree_propagate_amounts_avx;
}

/* AVX2: luma_reference; chroma_predict; avg 16x16, 16x8; copy_plane_swap_pairs;
 * halfpel_filter; the four integral steps; lowres_core; the weight table;
 * mbtree_propagate_amounts. */
void stage_avx2(const mc_traits &t, zarn_mc_kernels *pf)
{
    pf->luma_reference = zarn_luma_reference_avx2;
    pf->chroma_predict = zarn_chroma_predict_avx2;
    pf->avg[ZARN_PART_16x16] = zarn_avg_16x16_avx2;
    pf->avg[ZARN_PART_16x8] = zarn_avg_16x8_avx2;
    pf->halfpel_filter = zarn_halfpel_filter_avx2;
    pf->lowres_core = zarn_lowres_core_avx2;
    pf->integral_4h = zarn_integral_4h_avx2;
    pf->integral_8h = zarn_integral_8h_avx2;
    pf->integral_4v = zarn_integral_4v_avx2;
    pf->weight = weight_avx2;
    pf->mbtree_propagate_amounts = zarn_mbtree_propagate_amounts_avx2;
    pf->copy_plane_swap_pairs = zarn_copy_plane_swap_pairs_avx2;
}

#else /* 16-bit samples */

/* MMX: copy[16x16]; the chroma split loads. */
void stage_mmx(const mc_traits &t, zarn_mc_kernels *pf)
{
    SET_LOAD_SPLIT(pf, mmx);
}

/* MMX2: luma_predict and luma_reference glue; chroma_predict; the averages;
 * chroma_store_interleaved; copy_plane_interleave; halfpel_filter; lowres_core;
 * the weight and offset tables; weight_prepare; the prefetch members. */
void stage_mmx2(const mc_traits &t, zarn_mc_kernels *pf)
{
    SET_LUMA(pf, mmx2);
    pf->chroma_predict = zarn_chroma_predict_mmx2;
    SET_AVG_WIDE(pf, mmx2);
    SET_AVG_NARROW(pf, mmx2);
    pf->halfpel_filter = zarn_halfpel_filter_mmx2;
    pf->lowres_core = zarn_lowres_core_mmx2;
    pf->chroma_store_interleaved = zarn_chroma_store_interleaved_mmx2;
    pf->prefetch_source_420 = zarn_prefetch_source_420_mmx2;
    pf->prefetch_source_422 = zarn_prefetch_source_422_mmx2;
    pf->prefetch_reference = zarn_prefetch_reference_mmx2;
    SET_WEIGHTS(pf, mmx2);
    pf->weight_prepare = zarn_weight_prepare_mmx2;
}

/* SSE (adds only): copy_plane. */
void stage_sse(const mc_traits &t, zarn_mc_kernels *pf)
{
}

/* SSE2: the chroma interleave and split families; copy_plane_interleave;
 * integral_4v, integral_8v; lowres_core; the offset tables;
 * mbtree_propagate_amounts. SSE2Slow ends the whole step here, before the
 * weight table, the averages, chroma_predict and copy[16x16] of this stage
 * and the SSE2Fast members: luma_predict and luma_reference glue (16-wide
 * averages and copies in 16-byte pieces) and halfpel_filter (its centre and
 * horizontal passes eight and sixteen samples a step). */
int stage_sse2(const mc_traits &t, zarn_mc_kernels *pf)
{
    pf->lowres_core = zarn_lowres_core_sse2;
    pf->chroma_store_interleaved = zarn_chroma_store_interleaved_sse2;
    SET_LOAD_SPLIT(pf, sse2);
    pf->integral_4v = zarn_integral_4v_sse2;
    pf->offset_add = offset_add_sse2;
    pf->offset_sub = offset_sub_sse2;
    pf->mbtree_propagate_amounts = zarn_mbtree_propagate_amounts_sse2;
    pf->copy_plane_split = zarn_copy_plane_split_sse2;
    if (t.b_sse2_slow)
        return 0;
    pf->weight = weight_sse2;
    SET_AVG_WIDE(pf, sse2);
    pf->chroma_predict = zarn_chroma_predict_sse2;
    if (t.b_sse2_fast) {
        SET_LUMA(pf, sse2);
        pf->halfpel_filter = zarn_halfpel_filter_sse2;
    }
    return 1;
}

/* SSSE3: copy_plane_swap_pairs; copy_plane_split_v210; integral_4v; lowres_core;
 * mbtree_propagate_vectors. */
void stage_ssse3(const mc_traits &t, zarn_mc_kernels *pf)
{
    pf->lowres_core = zarn_lowres_core_ssse3;
    pf->integral_4v = zarn_integral_4v_ssse3;
    pf->copy_plane_swap_pairs = zarn_copy_plane_swap_pairs_ssse3;
}

/* SSE4.1: no members. */
void stage_sse4(const mc_traits &t, zarn_mc_kernels *pf) {}

/* AVX: chroma_predict; copy[16x16]; the chroma interleave and split families;
 * copy_plane; copy_plane_interleave; copy_plane_split_v210; lowres_core; both
 * macroblock-tree steps. */
void stage_avx(const mc_traits &t, zarn_mc_kernels *pf)
{
    pf->chroma_predict = zarn_chroma_predict_avx;
    pf->lowres_core = zarn_lowres_core_avx;
    pf->chroma_store_interleaved = zarn_chroma_store_interleaved_avx;
    SET_LOAD_SPLIT(pf, avx);
    pf->mbtree_propagate_amounts = zarn_mbtree_propagate_amounts_avx;
    pf->copy_plane_split = zarn_copy_plane_split_avx;
}

/* AVX2: luma_predict and luma_reference; copy_plane_swap_pairs;
 * copy_plane_split_v210; mbtree_propagate_amounts. */
void stage_avx2(const mc_traits &t, zarn_mc_kernels *pf)
{
    SET_LUMA(pf, avx2);
    pf->mbtree_propagate_amounts = zarn_mbtree_propagate_amounts_avx2;
    pf->copy_plane_swap_pairs = zarn_copy_plane_swap_pairs_avx2;
}

#endif

} // namespace

void zarn_mc_kernels_init_x86(uint32_t cpu, zarn_mc_kernels *pf)
{
    const mc_traits t = mc_traits_of(cpu);

    if (!(cpu & ZARN_CPU_MMX))
        return;
    stage_mmx(t, pf);

    if (!(cpu & ZARN_CPU_MMX2))
        return;
    stage_mmx2(t, pf);

    if (cpu & ZARN_CPU_SSE)
        stage_sse(t, pf);

    if (!(cpu & ZARN_CPU_SSE2))
        return;
#if ZARN_HIGH_BIT_DEPTH
    if (!stage_sse2(t, pf))
        return;
#else
    stage_sse2(t, pf);
#endif

    if (!(cpu & ZARN_CPU_SSSE3))
        return;
    stage_ssse3(t, pf);

    if (!(cpu & ZARN_CPU_SSE4))
        return;
    stage_sse4(t, pf);

    if (!(cpu & ZARN_CPU_AVX))
        return;
    stage_avx(t, pf);
    if (cpu & ZARN_CPU_XOP)
        stage_xop(t, pf);
    if ((cpu & ZARN_CPU_FMA4) && !(cpu & ZARN_CPU_AVX2))
        stage_fma4(t, pf);

    if (!(cpu & ZARN_CPU_AVX2))
        return;
    stage_avx2(t, pf);
}
