/*
 * lookahead.cpp: the frame queue of the encoder and its decision, made inside
 * the encode call or, with sync-lookahead, on the lookahead thread.
 *
 * The thread works on a whole copy of the encoder context with its own
 * macroblock tables and scratch buffers (the weighted-P search writes a
 * weighted plane there), so that the lowres analysis never touches a coder's
 * context. Of the frames, it writes only those still in next and, while it
 * holds output's mutex, the I anchor it has just moved there; a coder sees a
 * frame only after taking it from output under that mutex.
 */
#include "encoder/lookahead.h"
#include "encoder/slicetype.h"
#include "common/cpu.h"
#include "common/macroblock.h"
#include "common/pixel.h"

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

/* The decision and the pass after an I anchor call kernels that keep aligned
 * locals on the stack. */
static intptr_t decide_call(intptr_t h, intptr_t, intptr_t)
{
    zarn_slicetype_assign((zarn_encoder *)h);
    lookahead_update_last_anchor((zarn_encoder *)h);
    return 0;
}

static intptr_t keyframe_pass_call(intptr_t h, intptr_t length, intptr_t)
{
    zarn_slicetype_lowres_pass((zarn_encoder *)h, (int)length);
    return 0;
}

/* MB-tree and the buffer plan also cover the frames after an I frame. */
static void lookahead_keyframe_pass(zarn_encoder *h, int length)
{
    zarn_lookahead *look = h->lookahead;
    if (look->b_keyframe_analysis && ZARN_FRAMETYPE_IS_I(look->last_anchor->i_type))
        zarn_call_on_aligned_stack(keyframe_pass_call, (intptr_t)h, length, 0);
}

/* ---- The lookahead thread ------------------------------------------------------ */

/* Values of b_stop_requested: the end of input (decide what is queued), or a
 * close (stop at once). */
enum { LOOKAHEAD_FLUSH = 1, LOOKAHEAD_CLOSE = 2 };

/* One mini-GOP from next to output. The pass after an I anchor runs while
 * output's mutex is held, so that no coder takes that mini-GOP before its
 * MB-tree offsets and buffer plan are final. */
static void lookahead_thread_decide(zarn_encoder *h)
{
    zarn_lookahead *look = h->lookahead;
    zarn_call_on_aligned_stack(decide_call, (intptr_t)h, 0, 0);
    const int n = look->next.list[0]->i_bframes + 1;

    zarn_mutex_lock(&look->output.mutex);
    while (look->output.i_size + n > look->output.i_max_size)
        zarn_cond_wait(&look->output.cond_not_full, &look->output.mutex);
    zarn_mutex_lock(&look->next.mutex);
    lookahead_move_frames(&look->output, &look->next, n);
    zarn_mutex_unlock(&look->next.mutex);
    lookahead_keyframe_pass(h, n);
    zarn_mutex_unlock(&look->output.mutex);
}

/* Moves frames from input to next, each after the settings staged for it;
 * the caller holds input's mutex. Only this thread changes next, so it reads
 * next's size without the lock. In deterministic mode next is filled only to
 * `wanted` + 1 frames, the decision's own need: what the thread has taken when
 * it decides, and so which settings it decides with, is then fixed by the
 * frame sequence, not by how far the caller happened to be ahead. */
static void lookahead_take_input(zarn_lookahead *look, int wanted)
{
    zarn_encoder *h = look->context;
    const int limit = h->param.b_deterministic ? ZARN_MIN(wanted + 1, look->next.i_max_size) : look->next.i_max_size;
    while (look->input.i_size && look->next.i_size < limit) {
        zarn_lookahead_stage *stage = &look->stages[look->i_frames_taken % look->i_stage_slots];
        if (stage->b_valid && stage->i_before_frame == look->i_frames_taken) {
            memcpy(&h->param, &stage->param, sizeof(zarn_param));
            zarn_select_cost_functions(h);
            stage->b_valid = 0;
        }
        zarn_mutex_lock(&look->next.mutex);
        lookahead_move_frames(&look->next, &look->input, 1);
        zarn_mutex_unlock(&look->next.mutex);
        look->i_frames_taken++;
    }
}

static void *lookahead_thread_main(void *arg)
{
    zarn_encoder *h = (zarn_encoder *)arg;
    zarn_lookahead *look = h->lookahead;
    /* With variable-rate input the last frame's duration needs the next
     * frame's timestamp: one frame more before deciding. */
    const int wanted = look->i_decision_window + h->param.b_variable_rate_input;
    for (;;) {
        zarn_mutex_lock(&look->input.mutex);
        if (look->b_stop_requested) {
            zarn_mutex_unlock(&look->input.mutex);
            break;
        }
        lookahead_take_input(look, wanted);
        if (look->next.i_size > wanted) {
            zarn_mutex_unlock(&look->input.mutex);
            lookahead_thread_decide(h);
        } else {
            while (!look->input.i_size && !look->b_stop_requested)
                zarn_cond_wait(&look->input.cond_not_empty, &look->input.mutex);
            zarn_mutex_unlock(&look->input.mutex);
        }
    }

    /* End of input: everything queued is decided, without waiting for a full
     * window. A close drops the frames instead. */
    for (;;) {
        zarn_mutex_lock(&look->input.mutex);
        const int closing = look->b_stop_requested == LOOKAHEAD_CLOSE;
        if (!closing)
            lookahead_take_input(look, wanted);
        const int empty = !look->input.i_size && !look->next.i_size;
        zarn_mutex_unlock(&look->input.mutex);
        if (closing || empty)
            break;
        if (look->next.i_size)
            lookahead_thread_decide(h);
    }

    zarn_mutex_lock(&look->output.mutex);
    look->b_worker_active = 0;
    zarn_cond_broadcast(&look->output.cond_not_empty);
    zarn_mutex_unlock(&look->output.mutex);
    return NULL;
}

static int lookahead_thread_start(zarn_lookahead *look)
{
    /* Set before the thread exists: only the thread clears it. */
    look->b_worker_active = 1;
    if (zarn_thread_create(&look->thread, NULL, lookahead_thread_main, look->context)) {
        look->b_worker_active = 0;
        return -1;
    }
    look->b_thread_running = 1;
    return 0;
}

static void lookahead_thread_stop(zarn_lookahead *look, int how)
{
    if (!look->b_thread_running)
        return;
    zarn_mutex_lock(&look->input.mutex);
    look->b_stop_requested = (uint8_t)ZARN_MAX(look->b_stop_requested, how);
    zarn_cond_broadcast(&look->input.cond_not_empty);
    zarn_mutex_unlock(&look->input.mutex);
    zarn_thread_join(look->thread, NULL);
    look->b_thread_running = 0;
}

/* The thread's context: a copy of h that owns nothing of h's. */
static int lookahead_context_create(zarn_encoder *h, zarn_lookahead *look)
{
    zarn_encoder *t = h->thread[h->param.i_threads];
    if (!t)
        return -1;
    memcpy(t, h, sizeof(zarn_encoder));
    t->out.p_buffer = NULL;
    t->out.nal = NULL;
    t->out.i_nal_capacity = 0;
    t->fenc = NULL;
    t->recon_frame = NULL;
    memset(t->frames.reference, 0, sizeof(t->frames.reference));
    t->sync_snapshot = NULL;
    t->rc = NULL; /* the decision reads no rate-control state */
    memset(&t->mutex, 0, sizeof(t->mutex));
    memset(&t->pass_cond, 0, sizeof(t->pass_cond));
    const size_t arrays = offsetof(zarn_mb_context, type);
    memset((uint8_t *)&t->mb + arrays, 0, sizeof(t->mb) - arrays);
    t->scratch_buffer = t->scratch_buffer2 = NULL;
    memset(t->intra_border_backup, 0, sizeof(t->intra_border_backup));
    t->deblock_strength[0] = t->deblock_strength[1] = NULL;
    t->lookahead = look;
    look->context = t;
    memcpy(&look->params_forwarded, &h->param, sizeof(zarn_param));
    look->i_stage_slots = look->input.i_max_size + 1;
    look->stages = (zarn_lookahead_stage *)zarn_alloc_array(look->i_stage_slots, sizeof(zarn_lookahead_stage));
    if (!look->stages)
        return -1;
    memset(look->stages, 0, (size_t)look->i_stage_slots * sizeof(zarn_lookahead_stage));
    if (zarn_mb_tables_alloc(t) < 0 || zarn_mb_thread_alloc(t, 1) < 0)
        return -1;
    return 0;
}

static void lookahead_context_free(zarn_encoder *h, zarn_lookahead *look)
{
    zarn_free_aligned(look->stages);
    look->stages = NULL;
    zarn_encoder *t = look->context;
    if (!t)
        return;
    zarn_mb_tables_free(t);
    zarn_mb_thread_free(t, 1);
    zarn_free_aligned(t);
    h->thread[h->param.i_threads] = NULL;
    look->context = NULL;
}

/* ---- Entry points ---------------------------------------------------------------- */

/* Stops the thread and frees the record with what it holds; every context
 * forgets it. */
static void lookahead_free(zarn_encoder *h, zarn_lookahead *look)
{
    lookahead_thread_stop(look, LOOKAHEAD_CLOSE);
    lookahead_context_free(h, look);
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

int zarn_lookahead_create(zarn_encoder *h, int decision_window)
{
    const zarn_param *p = &h->param;
    zarn_lookahead *look = (zarn_lookahead *)zarn_alloc_aligned(sizeof(zarn_lookahead));
    if (!look)
        return -1;
    memset(look, 0, sizeof(*look));
    look->i_prev_keyframe = -p->i_keyint;
    look->b_keyframe_analysis = (p->rc.b_mbtree || (p->rc.i_vbv_bufsize && p->rc.i_rc_lookahead)) &&
                                !p->rc.b_stat_read;
    look->i_decision_window = decision_window;
    if (zarn_locked_frame_list_init(&look->input, p->i_sync_lookahead + 3)) {
        zarn_free_aligned(look);
        return -1;
    }
    if (zarn_locked_frame_list_init(&look->next, h->frames.i_delay + 3)) {
        zarn_locked_frame_list_delete(&look->input);
        zarn_free_aligned(look);
        return -1;
    }
    if (zarn_locked_frame_list_init(&look->output, h->frames.i_delay + 3)) {
        zarn_locked_frame_list_delete(&look->next);
        zarn_locked_frame_list_delete(&look->input);
        zarn_free_aligned(look);
        return -1;
    }
    for (int i = 0; i < h->i_thread_frames; i++)
        if (h->thread[i])
            h->thread[i]->lookahead = look;
    h->lookahead = look;
    if (p->i_sync_lookahead && (lookahead_context_create(h, look) < 0 || lookahead_thread_start(look) < 0)) {
        lookahead_free(h, look);
        return -1;
    }
    return 0;
}

int zarn_lookahead_add_frame(zarn_encoder *h, zarn_frame *frame)
{
    zarn_lookahead *look = h->lookahead;
    if (!look->context) {
        zarn_locked_frame_list_push(&look->next, frame);
        return 0;
    }
    /* Only this thread sets the stop flag (flush, close). A picture after a
     * flush finds the thread stopped or stopping: once it has decided what it
     * had, it starts again for the new frames. */
    if (look->b_stop_requested) {
        lookahead_thread_stop(look, LOOKAHEAD_FLUSH);
        zarn_mutex_lock(&look->input.mutex);
        look->b_stop_requested = 0;
        zarn_mutex_unlock(&look->input.mutex);
        if (lookahead_thread_start(look) < 0) {
            zarn_log_message(h, ZARN_LOG_ERROR, "cannot restart the lookahead thread\n");
            return -1;
        }
    }
    zarn_locked_frame_list_push(&look->input, frame);
    return 0;
}

void zarn_lookahead_follow_params(zarn_encoder *h)
{
    zarn_lookahead *look = h->lookahead;
    if (!look->context || !memcmp(&look->params_forwarded, &h->param, sizeof(zarn_param)))
        return;
    memcpy(&look->params_forwarded, &h->param, sizeof(zarn_param));
    zarn_mutex_lock(&look->input.mutex);
    /* For the next frame queued: the frames in input are the ones between
     * what the thread has taken and that one, so its slot is free or holds
     * an earlier change for the same frame, which this one replaces. */
    const int64_t next_frame = look->i_frames_taken + look->input.i_size;
    zarn_lookahead_stage *stage = &look->stages[next_frame % look->i_stage_slots];
    memcpy(&stage->param, &h->param, sizeof(zarn_param));
    stage->i_before_frame = next_frame;
    stage->b_valid = 1;
    zarn_mutex_unlock(&look->input.mutex);
}

void zarn_lookahead_take_decided(zarn_encoder *h)
{
    zarn_lookahead *look = h->lookahead;
    if (look->context) {
        zarn_mutex_lock(&look->output.mutex);
        while (!look->output.i_size && look->b_worker_active)
            zarn_cond_wait(&look->output.cond_not_empty, &look->output.mutex);
        lookahead_release_minigop(h);
        zarn_mutex_unlock(&look->output.mutex);
        return;
    }
    if (h->frames.current[0] || !look->next.i_size)
        return;
    zarn_call_on_aligned_stack(decide_call, (intptr_t)h, 0, 0);
    const int n = look->next.list[0]->i_bframes + 1;
    lookahead_move_frames(&look->output, &look->next, n);
    lookahead_keyframe_pass(h, n);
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
    if (h->lookahead)
        lookahead_free(h, h->lookahead);
}
