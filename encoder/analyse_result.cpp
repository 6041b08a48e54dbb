/*
 * analyse_result.cpp: writing the candidate described by mb.i_type,
 * mb.i_partition and mb.i_sub_partition from the analysis record into the
 * macroblock cache, where the encoder, the vector predictors and the syntax
 * writers read it.
 *
 * Areas are rectangles of 4x4 blocks (x, y, width, height) in the macroblock;
 * a reference is written into every position of its area, a vector likewise.
 */
#include "encoder/analyse.h"
#include "common/rectangle.h"

// Copies the winning candidate's references and vectors from the per-list search results into the
// cache, going from the macroblock or partition level through fill_me and fill_unused down to
// rectangle fills. The cache has eight entries per row with block (0, 0) at index 12, so block (3,
// 3) is 12 + 3 + 24 = 39, its left neighbour is one entry back and the one above eight back. The
// partition functions can also be called singly, with b_mvd choosing whether vector differences
// are cleared too. Storing the whole choice ends with a range check under frame threading, which
// may turn the macroblock into intra 16x16.
static inline int cache_index(int x, int y)
{
    return 12 + x + 8 * y;
}

static inline uint32_t pack_mv(const int16_t mv[2])
{
    return zarn_rect_pack_mv(mv[0], mv[1]);
}

static void fill_ref(zarn_encoder *h, int list, int x, int y, int w, int hh, int ref)
{
    zarn_mb_fill_ref(&h->mb.cache.ref[list][cache_index(x, y)], w, hh, ref);
}

static void fill_mv(zarn_encoder *h, int list, int x, int y, int w, int hh, uint32_t mv)
{
    zarn_mb_fill_mv(&h->mb.cache.mv[list][cache_index(x, y)], w, hh, mv);
}

static void fill_mvd_zero(zarn_encoder *h, int list, int x, int y, int w, int hh)
{
    zarn_mb_fill_mvd(&h->mb.cache.mvd[list][cache_index(x, y)], w, hh, 0);
}

// Leaves the vector difference alone: for a partition that is coded, put_mvd in the CABAC writer
// stores it along with the bins.
static void fill_me(zarn_encoder *h, int list, int x, int y, int w, int hh, const zarn_me *m)
{
    fill_ref(h, list, x, y, w, hh, m->i_ref);
    fill_mv(h, list, x, y, w, hh, pack_mv(m->mv));
}

/* A list the partition does not predict from. */
static void fill_unused(zarn_encoder *h, int list, int x, int y, int w, int hh, int b_mvd)
{
    fill_ref(h, list, x, y, w, hh, ZARN_REF_UNUSED);
    fill_mv(h, list, x, y, w, hh, 0);
    // CABAC picks the context of a later difference from the sum of its left and top neighbours'
    // magnitudes, so an area without a coded vector has to count as zero there.
    if (b_mvd)
        fill_mvd_zero(h, list, x, y, w, hh);
}

/* Whether a sub-partition code predicts from list 0 / list 1 (direct from
 * neither). */
static const uint8_t sub_partition_uses_list[2][17] = {
    {1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
};

// Writes only the list 0 vectors of quadrant i, in the shape that i_sub_partition[i] names. The
// reference is not touched, so the caller has to fill it separately from me8x8[i].
void zarn_store_p8x8_choice(zarn_encoder *h, zarn_analysis_state *a, int i)
{
    // i & 2 is already the row in 4x4 blocks, while the column bit needs doubling: i = 1 gives (2,
    // 0), i = 2 gives (0, 2) and i = 3 gives (2, 2).
    const int x = 2 * (i & 1), y = i & 2;
    const zarn_analysis_list_state *l0 = &a->l0;
    switch (h->mb.i_sub_partition[i]) {
    case ZARN_SUB_L0_8x8:
        fill_mv(h, 0, x, y, 2, 2, pack_mv(l0->me8x8[i].mv));
        break;
    case ZARN_SUB_L0_8x4:
        fill_mv(h, 0, x, y, 2, 1, pack_mv(l0->me8x4[i][0].mv));
        fill_mv(h, 0, x, y + 1, 2, 1, pack_mv(l0->me8x4[i][1].mv));
        break;
    case ZARN_SUB_L0_4x8:
        fill_mv(h, 0, x, y, 1, 2, pack_mv(l0->me4x8[i][0].mv));
        fill_mv(h, 0, x + 1, y, 1, 2, pack_mv(l0->me4x8[i][1].mv));
        break;
    case ZARN_SUB_L0_4x4:
        // k runs in raster order inside the quadrant: k = 1 is the block to the right, k = 2 the
        // one below, k = 3 the diagonal one.
        for (int k = 0; k < 4; k++)
            fill_mv(h, 0, x + (k & 1), y + (k >> 1), 1, 1, pack_mv(l0->me4x4[i][k].mv));
        break;
    // A code outside the four list 0 shapes is only logged; the cache keeps the vectors it had.
    default:
        zarn_log_message(h, ZARN_LOG_ERROR, "internal error\n");
        break;
    }
}

/* One list-use decision over an area: the block's results of each list used,
 * the unused lists cleared. */
static void store_b_area(zarn_encoder *h, int x, int y, int w, int hh, int sub, const zarn_me *m0,
                         const zarn_me *m1, int b_mvd)
{
    const zarn_me *m[2] = {m0, m1};
    for (int l = 0; l < 2; l++) {
        // Codes 0 to 3 use list 0, 4 to 7 list 1 and 8 to 11 both, so code 5 clears list 0 and
        // copies m1 into list 1. The result of an unused list is not read, so it may be stale.
        if (sub_partition_uses_list[l][sub])
            fill_me(h, l, x, y, w, hh, m[l]);
        else
            fill_unused(h, l, x, y, w, hh, b_mvd);
    }
}

// The sub-partition code must be set before the call, and for a direct block direct_ref and
// direct_mv must already be derived, since they are copied as they stand.
void zarn_store_b8x8_choice(zarn_encoder *h, zarn_analysis_state *a, int i, int b_mvd)
{
    zarn_mb_context *mb = &h->mb;
    const int x = 2 * (i & 1), y = i & 2;
    if (mb->i_sub_partition[i] == ZARN_SUB_DIRECT_8x8) {
        for (int l = 0; l < 2; l++) {
            fill_ref(h, l, x, y, 2, 2, mb->cache.direct_ref[l][i]);
            fill_mv(h, l, x, y, 2, 2,
                    zarn_rect_pack_mv(mb->cache.direct_mv[l][i][0], mb->cache.direct_mv[l][i][1]));
        }
        if (b_mvd) {
            fill_mvd_zero(h, 0, x, y, 2, 2);
            fill_mvd_zero(h, 1, x, y, 2, 2);
            int8_t *skip = &mb->cache.skip[cache_index(x, y)];
            // Offsets 0, 1, 8 and 9 are the quadrant's 2x2 blocks: for i = 3 these are entries 30,
            // 31, 38 and 39. In B slices put_ref_idx treats a neighbour marked here as having
            // reference 0. Other codes do not clear the flags here; the CABAC writer sets them
            // again for all four quadrants.
            skip[0] = skip[1] = skip[8] = skip[9] = 1;
        }
        return;
    }
    store_b_area(h, x, y, 2, 2, mb->i_sub_partition[i], &a->l0.me8x8[i], &a->l1.me8x8[i], b_mvd);
}

// List use comes from the analysis record, not from mb.i_type, whereas the CABAC writer derives it
// from the type; the two must agree when the choice is final.
void zarn_store_b16x8_choice(zarn_encoder *h, zarn_analysis_state *a, int i, int b_mvd)
{
    store_b_area(h, 0, 2 * i, 4, 2, a->i_mb_partition16x8[i], &a->l0.me16x8[i], &a->l1.me16x8[i], b_mvd);
}

void zarn_store_b8x16_choice(zarn_encoder *h, zarn_analysis_state *a, int i, int b_mvd)
{
    store_b_area(h, 2 * i, 0, 2, 4, a->i_mb_partition8x16[i], &a->l0.me8x16[i], &a->l1.me8x16[i], b_mvd);
}

static void store_intra_modes(zarn_encoder *h, zarn_analysis_state *a)
{
    zarn_mb_context *mb = &h->mb;
    if (mb->i_type == ZARN_MB_I4x4) {
        for (int i = 0; i < 16; i++)
            mb->cache.intra_modes[zarn_block_index8[i]] = (int8_t)a->i_mode_i4x4[i];
    } else if (mb->i_type == ZARN_MB_I8x8) {
        for (int i = 0; i < 4; i++) {
            const int s = zarn_block_index8[4 * i];
            const int8_t m = (int8_t)a->i_mode_i8x8[i];
            // One 8x8 mode is repeated over its four 4x4 positions, so a lookup at any of them
            // finds it.
            mb->cache.intra_modes[s] = mb->cache.intra_modes[s + 1] = m;
            mb->cache.intra_modes[s + 8] = mb->cache.intra_modes[s + 9] = m;
        }
    } else {
        mb->i_intra16x16_mode = a->i_mode_i16x16;
    }
    zarn_analysis_intra_chroma_modes(h, a);
}

/* With frames coded in parallel, a vector that reaches below what a reference
 * has reconstructed would read unfinished rows: the macroblock is coded as intra
 * 16x16 instead. The search limits make this impossible; this is the guard. */
static void check_thread_range(zarn_encoder *h, zarn_analysis_state *a)
{
    zarn_mb_context *mb = &h->mb;
    const int lists = h->sh.i_type == ZARN_SLICE_TYPE_B ? 2 : 1;
    const int field = mb->b_field_mb;
    for (int l = 0; l < lists; l++) {
        const int ref = mb->cache.ref[l][cache_index(0, 0)];
        // A negative reference means that this list is not used, so its vector says nothing.
        if (ref < 0)
            continue;
        /* A weighted duplicate's own progress is the copy taken when this
         * frame started; its base frame's is the current one. */
        const zarn_frame *f = h->ref_list[l][ref >> field];
        const int completed = zarn_frame_rows_done(f->p_base_frame ? f->p_base_frame : f);
        const int16_t *mv = mb->cache.mv[l][cache_index(3, 3)];
        // Vectors are in quarter samples, and a field row spans two frame rows, hence the smaller
        // shift. A vertical component of 40 in macroblock row 3 gives 10 + 48 = 58 for a frame
        // macroblock, but 20 + 48 = 68 for a field one.
        const int y = (mv[1] >> (2 - field)) + mb->i_mb_y * 16;
        if (y > completed) {
            zarn_log_message(h, ZARN_LOG_WARNING, "internal error (MV out of thread range)\n");
            zarn_log_message(h, ZARN_LOG_DEBUG, "mb type: %d \n", mb->i_type);
            zarn_log_message(h, ZARN_LOG_DEBUG, "mv: l%dr%d (%d,%d) \n", l, ref, mv[0], mv[1]);
            zarn_log_message(h, ZARN_LOG_DEBUG, "limit: %d \n", mb->mv_max_spel[1]);
            zarn_log_message(h, ZARN_LOG_DEBUG, "mb_xy: %d,%d \n", mb->i_mb_x, mb->i_mb_y);
            zarn_log_message(h, ZARN_LOG_DEBUG, "completed: %d \n", completed);
            zarn_log_message(h, ZARN_LOG_WARNING, "recovering by using intra mode\n");
            // Must run before i_mode_i16x16 is read below, as an inter choice gives no assurance
            // that the intra modes were searched.
            zarn_analysis_intra_modes(h, a, ZARN_COST_MAX);
            mb->i_type = ZARN_MB_I16x16;
            mb->i_intra16x16_mode = a->i_mode_i16x16;
            zarn_analysis_intra_chroma_modes(h, a);
            // The other list needs no check, because the macroblock no longer predicts from any
            // reference.
            return;
        }
    }
}

// i_type, and where the type has them i_partition and the sub-partition codes, must be final on
// entry. Skip and direct types overwrite i_partition, so callers should read it afterwards.
void zarn_analysis_store_choice(zarn_encoder *h, zarn_analysis_state *a)
{
    zarn_mb_context *mb = &h->mb;
    const zarn_analysis_list_state *l0 = &a->l0, *l1 = &a->l1;

    switch (mb->i_type) {
    case ZARN_MB_I4x4:
    case ZARN_MB_I8x8:
    case ZARN_MB_I16x16:
        store_intra_modes(h, a);
        break;
    case ZARN_MB_I_PCM:
        break;
    case ZARN_MB_P_L0:
        switch (mb->i_partition) {
        case ZARN_PART_MB_16x16:
            fill_me(h, 0, 0, 0, 4, 4, &l0->me16x16);
            break;
        case ZARN_PART_MB_16x8:
            fill_me(h, 0, 0, 0, 4, 2, &l0->me16x8[0]);
            fill_me(h, 0, 0, 2, 4, 2, &l0->me16x8[1]);
            break;
        case ZARN_PART_MB_8x16:
            fill_me(h, 0, 0, 0, 2, 4, &l0->me8x16[0]);
            fill_me(h, 0, 2, 0, 2, 4, &l0->me8x16[1]);
            break;
        default:
            zarn_log_message(h, ZARN_LOG_ERROR, "internal error P_L0 and partition=%d\n", mb->i_partition);
            break;
        }
        break;
    case ZARN_MB_P_8x8:
        // The reference is that of the 8x8 search even when a smaller shape won, as all blocks of
        // a quadrant share one reference.
        for (int i = 0; i < 4; i++)
            fill_ref(h, 0, 2 * (i & 1), i & 2, 2, 2, l0->me8x8[i].i_ref);
        for (int i = 0; i < 4; i++)
            zarn_store_p8x8_choice(h, a, i);
        break;
    case ZARN_MB_P_SKIP:
        // Skip codes no partition, so whatever an earlier candidate left here is replaced by the
        // single 16x16 area that the fills below describe.
        mb->i_partition = ZARN_PART_MB_16x16;
        fill_ref(h, 0, 0, 0, 4, 4, 0);
        fill_mv(h, 0, 0, 0, 4, 4, pack_mv(mb->cache.pskip_mv));
        break;
    case ZARN_MB_B_SKIP:
    case ZARN_MB_B_DIRECT:
        mb->i_partition = mb->cache.direct_partition;
        for (int i = 0; i < 4; i++)
            for (int l = 0; l < 2; l++) {
                fill_ref(h, l, 2 * (i & 1), i & 2, 2, 2, mb->cache.direct_ref[l][i]);
                fill_mv(h, l, 2 * (i & 1), i & 2, 2, 2,
                        zarn_rect_pack_mv(mb->cache.direct_mv[l][i][0], mb->cache.direct_mv[l][i][1]));
            }
        break;
    case ZARN_MB_B_8x8:
        for (int i = 0; i < 4; i++)
            zarn_store_b8x8_choice(h, a, i, 1);
        break;
    default: /* the other B types */
        switch (mb->i_partition) {
        case ZARN_PART_MB_16x16:
            if (mb->i_type == ZARN_MB_B_L0_L0) {
                fill_me(h, 0, 0, 0, 4, 4, &l0->me16x16);
                fill_unused(h, 1, 0, 0, 4, 4, 1);
            } else if (mb->i_type == ZARN_MB_B_L1_L1) {
                fill_unused(h, 0, 0, 0, 4, 4, 1);
                fill_me(h, 1, 0, 0, 4, 4, &l1->me16x16);
            } else { /* ZARN_MB_B_BI_BI */
                // The bi-predictive pair is kept apart from the single-list results, so its
                // vectors may differ from those in me16x16.
                fill_me(h, 0, 0, 0, 4, 4, &l0->bi16x16);
                fill_me(h, 1, 0, 0, 4, 4, &l1->bi16x16);
            }
            break;
        case ZARN_PART_MB_16x8:
            zarn_store_b16x8_choice(h, a, 0, 1);
            zarn_store_b16x8_choice(h, a, 1, 1);
            break;
        case ZARN_PART_MB_8x16:
            zarn_store_b8x16_choice(h, a, 0, 1);
            zarn_store_b8x16_choice(h, a, 1, 1);
            break;
        default:
            zarn_log_message(h, ZARN_LOG_ERROR, "internal error (invalid MB type)\n");
            break;
        }
        break;
    }

    // Has to follow the switch, since the check reads the references and vectors just written to
    // the cache.
    if (h->i_thread_frames > 1 && !zarn_mb_is_intra(mb->i_type))
        check_thread_range(h, a);
}
