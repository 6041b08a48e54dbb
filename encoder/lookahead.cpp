/*
 * lookahead.cpp: the frame queue of the encoder and its decision, made on the
 * caller's thread.
 */
#include "encoder/lookahead.h"
#include "encoder/slicetype.h"

static void lookahead_move_frames(zarn_locked_frame_list *dst, zarn_locked_frame_list *src, int count)
{
    for (int i = 0; i < count; i++) {
        assert(dst->i_size < dst->i_max_size);
        assert(src->i_size);
        dst->list[dst->i_size++] = zarn_frame_list_take_first(src->list);
        src->i_size--;
    }
    if (count) {
        zarn_cond_broadcast(&dst->cond_not_empty);
        zarn_cond_broadcast(&src->cond_not_full);
    }
}

static void lookahead_update_last_anchor(zarn_encoder *h)
{
    zarn_lookahead *look = h->lookahead;
    if (look->last_anchor)
        zarn_frame_release(h, look->last_anchor);
    look->last_anchor = look->next.list[0];
    zarn_frame_hold(look->last_anchor);
}

static void lookahead_release_minigop(zarn_encoder *h)
{
    zarn_locked_frame_list *out = &h->lookahead->output;
    if (!out->i_size)
        return;
    const int n = out->list[0]->i_bframes + 1;
    for (int i = 0; i < n; i++) {
        zarn_frame_list_append(h->frames.current, zarn_frame_list_take_first(out->list));
        out->i_size--;
    }
    zarn_cond_broadcast(&out->cond_not_full);
}

int zarn_lookahead_create(zarn_encoder *h, int decision_window)
{
    const zarn_param *p = &h->param;
    /* The decisions run on the caller's thread: a lookahead buffer
     * (sync-lookahead) only deepens the frame delay, which open has counted. */
    zarn_lookahead *look = (zarn_lookahead *)zarn_alloc_aligned(sizeof(zarn_lookahead));
    if (!look)
        return -1;
    memset(look, 0, sizeof(*look));
    look->i_prev_keyframe = -p->i_keyint;
    look->b_keyframe_analysis = (p->rc.b_mbtree || (p->rc.i_vbv_bufsize && p->rc.i_rc_lookahead)) &&
                                !p->rc.b_stat_read;
    look->i_decision_window = decision_window;
    if (zarn_locked_frame_list_init(&look->input, p->i_sync_lookahead + 3))
        goto fail_input;
    if (zarn_locked_frame_list_init(&look->next, h->frames.i_delay + 3))
        goto fail_next;
    if (zarn_locked_frame_list_init(&look->output, h->frames.i_delay + 3))
        goto fail_output;
    for (int i = 0; i < h->i_thread_frames; i++)
        if (h->thread[i])
            h->thread[i]->lookahead = look;
    h->lookahead = look;
    return 0;

fail_output:
    zarn_locked_frame_list_delete(&look->next);
fail_next:
    zarn_locked_frame_list_delete(&look->input);
fail_input:
    zarn_free_aligned(look);
    return -1;
}

void zarn_lookahead_add_frame(zarn_encoder *h, zarn_frame *frame)
{
    zarn_locked_frame_list_push(&h->lookahead->next, frame);
}

void zarn_lookahead_take_decided(zarn_encoder *h)
{
    zarn_lookahead *look = h->lookahead;
    if (h->frames.current[0] || !look->next.i_size)
        return;
    zarn_slicetype_assign(h);
    lookahead_update_last_anchor(h);
    const int n = look->next.list[0]->i_bframes + 1;
    lookahead_move_frames(&look->output, &look->next, n);
    /* MB-tree and the buffer plan also cover the frames after an I frame. */
    if (look->b_keyframe_analysis && ZARN_FRAMETYPE_IS_I(look->last_anchor->i_type))
        zarn_slicetype_lowres_pass(h, n);
    lookahead_release_minigop(h);
}

int zarn_lookahead_drained(zarn_encoder *h)
{
    zarn_lookahead *look = h->lookahead;
    zarn_mutex_lock(&look->output.mutex);
    zarn_mutex_lock(&look->next.mutex);
    const int drained = !look->next.i_size && !look->output.i_size;
    zarn_mutex_unlock(&look->next.mutex);
    zarn_mutex_unlock(&look->output.mutex);
    return drained;
}

void zarn_lookahead_destroy(zarn_encoder *h)
{
    zarn_lookahead *look = h->lookahead;
    if (!look)
        return;
    zarn_locked_frame_list_delete(&look->input);
    zarn_locked_frame_list_delete(&look->next);
    if (look->last_anchor)
        zarn_frame_release(h, look->last_anchor);
    zarn_locked_frame_list_delete(&look->output);
    zarn_free_aligned(look);
    for (int i = 0; i <= ZARN_THREAD_MAX; i++)
        if (h->thread[i])
            h->thread[i]->lookahead = NULL;
    h->lookahead = NULL;
}
