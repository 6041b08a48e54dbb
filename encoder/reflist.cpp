/*
 * reflist.cpp: the decoded picture buffer, the two reference lists of a frame,
 * memory-management and reordering commands.
 */
#include "encoder/internal.h"

/* Removes entry i of a NULL-terminated list and returns it. */
static zarn_frame *list_remove(zarn_frame **list, int i)
{
    zarn_frame *f = list[i];
    for (; list[i]; i++)
        list[i] = list[i + 1];
    return f;
}

static int list_count(zarn_frame *const *list)
{
    int n = 0;
    while (list[n])
        n++;
    return n;
}

/* ---- Decoded picture buffer -------------------------------------------------------- */

void zarn_reference_update(zarn_encoder *h)
{
    zarn_frame **ref = h->frames.reference;
    /* Frames the previous slice header told the decoder to forget. */
    for (int m = 0; m < h->sh.i_mmco_count; m++)
        for (int i = 0; ref[i]; i++)
            if (ref[i]->i_poc == h->sh.mmco[m].i_poc) {
                zarn_frame_release(h, list_remove(ref, i));
                break;
            }
    zarn_frame_list_append(ref, h->recon_frame);
    if (list_count(ref) > h->sps->i_num_ref_frames)
        zarn_frame_release(h, zarn_frame_list_take_first(ref));
}

void zarn_reference_reset(zarn_encoder *h)
{
    while (h->frames.reference[0])
        zarn_frame_release(h, zarn_frame_list_take_first(h->frames.reference));
}

void zarn_reference_prune_mmco(zarn_encoder *h)
{
    const int strict = h->param.i_b_pyramid == ZARN_B_PYRAMID_STRICT;
    int b_delayed = 0;
    /* A B-frame coded later than its display position needs room in the DPB. */
    for (int i = 0; h->frames.current[i] && h->frames.current[i]->i_type == ZARN_FRAMETYPE_B; i++)
        b_delayed |= h->frames.current[i]->i_coded_index !=
                     h->frames.current[i]->i_frame + h->sps->vui.i_num_reorder_frames;
    if (!strict && !b_delayed && h->frames.i_open_gop_poc == -1)
        return;

    zarn_frame **ref = h->frames.reference;
    int i = 0;
    while (ref[i]) {
        if ((strict && ref[i]->i_type == ZARN_FRAMETYPE_B_REF) ||
            (ref[i]->i_poc < h->frames.i_open_gop_poc && h->sh.i_type != ZARN_SLICE_TYPE_B)) {
            assert(h->sh.i_mmco_count < 16);
            h->sh.mmco[h->sh.i_mmco_count].i_difference_of_pic_nums = h->i_frame_num - ref[i]->i_frame_num;
            h->sh.mmco[h->sh.i_mmco_count].i_poc = ref[i]->i_poc;
            h->sh.i_mmco_count++;
            zarn_frame_release(h, list_remove(ref, i));
            h->b_list_reorder[0] = 1;
            continue;
        }
        i++;
    }
    if (h->param.i_b_pyramid)
        h->sh.i_mmco_drop_count = ZARN_MAX(i + 2 - h->frames.i_dpb_size, 0);
}

/* ---- Lists ------------------------------------------------------------------------------- */

static int ref_distance(const zarn_encoder *h, const zarn_frame *ref)
{
    int a = h->fenc->i_frame;
    int b = ref->i_frame;
    if (h->param.i_frame_packing == 5) {
        /* Temporal interleaving: both views of an instant are equally near. */
        return abs((a & ~1) - (b & ~1)) + ((a & 1) != (b & 1));
    }
    return abs(a - b);
}

void zarn_ref_list_reorder_check(zarn_encoder *h)
{
    for (int i = 0; h->frames.reference[i]; i++)
        if (__atomic_load_n(&h->frames.reference[i]->b_corrupt, __ATOMIC_RELAXED)) {
            h->b_list_reorder[0] = 1;
            return;
        }
    for (int list = 0; list <= (h->sh.i_type == ZARN_SLICE_TYPE_B); list++)
        for (int i = 0; i < h->i_ref[list] - 1; i++) {
            const zarn_frame *a = h->ref_list[list][i];
            const zarn_frame *b = h->ref_list[list][i + 1];
            const int frame_num_diff = b->i_frame_num - a->i_frame_num;
            const int poc_diff = b->i_poc - a->i_poc;
            if (h->sh.i_type == ZARN_SLICE_TYPE_P ? frame_num_diff > 0
                : list == 1                       ? poc_diff < 0
                                                  : poc_diff > 0) {
                h->b_list_reorder[list] = 1;
                break;
            }
        }
}

int zarn_ref_duplicate_weighted(zarn_encoder *h, int ref_index, const zarn_weight *w)
{
    if (h->i_ref[0] <= 1 || h->param.analyse.i_weightp != ZARN_WEIGHTP_SMART)
        return -1;
#if ZARN_HIGH_BIT_DEPTH
    /* Only the duplicate without any weight is used in these builds. */
    if (w[0].weight_fn || w[1].weight_fn || w[2].weight_fn)
        return -1;
#endif
    zarn_frame *dup = zarn_frame_obtain_blank(h);
    if (!dup)
        return -1;
    zarn_frame *base = h->ref_list[0][ref_index];
    /* The base may still be coded on another frame thread, which publishes
     * its progress under the frame's lock; the copy's own progress and lock
     * are never used (waits go to the base). */
    /* What follows the prediction state (caller SEI, opaque, macroblock
     * flags) belongs to the base's coding and is released by its thread. */
    const size_t shared = offsetof(zarn_frame, user_sei);
    zarn_mutex_lock(&base->mutex);
    memcpy(dup, base, shared);
    zarn_mutex_unlock(&base->mutex);
    memset((uint8_t *)dup + shared, 0, sizeof(zarn_frame) - shared);
    dup->i_reference_count = 1;
    dup->b_duplicate = 1;
    dup->p_base_frame = base;
    memcpy(h->fenc->weight[1], w, 3 * sizeof(zarn_weight));
    h->b_list_reorder[0] = 1;
    if (h->i_ref[0] < ZARN_REF_MAX)
        h->i_ref[0]++;
    h->ref_list[0][ZARN_REF_MAX - 1] = NULL;
    for (int i = ZARN_REF_MAX - 1; i > 1; i--)
        h->ref_list[0][i] = h->ref_list[0][i - 1];
    h->ref_list[0][1] = dup;
    return 1;
}

/* Bubble sort restarting after every swap: the lists are short and nearly
 * sorted, and the resulting order on ties is the one every decoder of our
 * streams has seen so far. */
static void sort_by_input_desc(zarn_frame **list, int n)
{
    for (int i = 0; i < n - 1;) {
        if (list[i]->i_frame < list[i + 1]->i_frame) {
            zarn_frame *t = list[i];
            list[i] = list[i + 1];
            list[i + 1] = t;
            i = 0;
            continue;
        }
        i++;
    }
}

static void sort_by_distance(const zarn_encoder *h, zarn_frame **list, int n)
{
    for (int i = 0; i < n - 1;) {
        if (ref_distance(h, list[i]) > ref_distance(h, list[i + 1])) {
            zarn_frame *t = list[i];
            list[i] = list[i + 1];
            list[i + 1] = t;
            i = 0;
            continue;
        }
        i++;
    }
}

static void reference_weighted_duplicates(zarn_encoder *h)
{
    static const zarn_weight no_weight[3] = {};
    zarn_weight *w = h->fenc->weight[0];
    int idx = -1;
    if (!w[0].weight_fn) {
        zarn_weight blind[3] = {};
        blind[0].i_scale = 1;
        blind[0].i_denom = 0;
        blind[0].i_offset = -1;
        /* The offset is a weight in use: without its function the duplicate
         * would be reference 0 again under another index. */
        h->mc_kernels.weight_prepare(h, &blind[0]);
        h->fenc->weight[0][0].i_denom = 0;
        idx = zarn_ref_duplicate_weighted(h, 0, blind);
    } else {
        if (w[0].i_scale == 1 << w[0].i_denom) {
            /* An identity scale costs nothing as scale 1 at denominator 0. */
            w[0].i_scale = 1;
            w[0].i_denom = 0;
            h->mc_kernels.weight_prepare(h, &w[0]);
        }
        idx = zarn_ref_duplicate_weighted(h, 0, no_weight);
        if (w[0].i_offset > -128) {
            zarn_weight dup[3];
            memcpy(dup, w, sizeof(dup));
            dup[0].i_offset--;
            h->mc_kernels.weight_prepare(h, &dup[0]);
            idx = zarn_ref_duplicate_weighted(h, 0, dup);
        }
    }
    h->mb.i_blind_dup_ref = idx;
}

void zarn_reference_build_lists(zarn_encoder *h, int poc)
{
    h->i_ref[0] = h->i_ref[1] = 0;
    h->ref_nearest[0] = h->ref_nearest[1] = NULL;
    h->mb.i_blind_dup_ref = -1;
    if (h->sh.i_type == ZARN_SLICE_TYPE_I)
        return;

    /* Unusable frames are left out. A job on another thread may fail after
     * the frame's start chose its type: a list the slice type needs that is
     * left empty then takes them back, as a damaged picture is still a
     * decodable one and a slice type without its list is not. */
    const int lists = h->sh.i_type == ZARN_SLICE_TYPE_B ? 2 : 1;
    for (int list = 0; list < 2; list++) {
        for (int take_unusable = 0; take_unusable <= (list < lists) && !h->i_ref[list]; take_unusable++)
            for (int i = 0; h->frames.reference[i]; i++) {
                zarn_frame *f = h->frames.reference[i];
                if (!take_unusable && __atomic_load_n(&f->b_corrupt, __ATOMIC_RELAXED))
                    continue;
                if (list ? f->i_poc > poc : f->i_poc < poc)
                    h->ref_list[list][h->i_ref[list]++] = f;
            }
        h->ref_list[list][h->i_ref[list]] = NULL;
    }

    if (h->sh.i_mmco_drop_count > 0) {
        sort_by_input_desc(h->ref_list[0], h->i_ref[0]);
        for (int i = h->i_ref[0] - 1; i >= h->i_ref[0] - h->sh.i_mmco_drop_count && i >= 0; i--) {
            assert(h->sh.i_mmco_count < 16);
            h->sh.mmco[h->sh.i_mmco_count].i_difference_of_pic_nums =
                h->i_frame_num - h->ref_list[0][i]->i_frame_num;
            h->sh.mmco[h->sh.i_mmco_count].i_poc = h->ref_list[0][i]->i_poc;
            h->sh.i_mmco_count++;
        }
    }

    for (int list = 0; list < 2; list++) {
        if (h->i_ref[list]) {
            zarn_frame *nearest = h->ref_list[list][0];
            for (int i = 1; i < h->i_ref[list]; i++) {
                zarn_frame *f = h->ref_list[list][i];
                if (list ? f->i_poc < nearest->i_poc : f->i_poc > nearest->i_poc)
                    nearest = f;
            }
            h->ref_nearest[list] = nearest;
        }
        sort_by_distance(h, h->ref_list[list], h->i_ref[list]);
    }

    zarn_ref_list_reorder_check(h);

    h->i_ref[1] = ZARN_MIN(h->i_ref[1], h->frames.i_max_refs_l1);
    h->i_ref[0] = ZARN_MIN(h->i_ref[0], h->frames.i_max_refs_l0);
    h->i_ref[0] = ZARN_MIN(h->i_ref[0], h->param.i_frameref);
    if (h->param.b_bluray_compat && ZARN_FRAMETYPE_IS_B(h->fenc->i_type) && h->i_ref[0])
        h->i_ref[0] = ZARN_MIN(h->i_ref[0], ZARN_FRAMETYPE_IS_B(h->ref_list[0][0]->i_type) ? 2 : 1);

    if (h->sh.i_type == ZARN_SLICE_TYPE_P && h->param.analyse.i_weightp >= ZARN_WEIGHTP_SIMPLE)
        reference_weighted_duplicates(h);

    assert(h->i_ref[0] + h->i_ref[1] <= ZARN_REF_MAX);
    h->ref_list[0][h->i_ref[0]] = NULL;
    h->ref_list[1][h->i_ref[1]] = NULL;
}
