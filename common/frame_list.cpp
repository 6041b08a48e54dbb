/*
 * frame_list.cpp: frame lists, locked frame lists, row progress and slice passes.
 */
#include "common/context.h"

void zarn_frame_list_append(zarn_frame **list, zarn_frame *frame)
{
    while (*list)
        list++;
    *list = frame;
}

void zarn_frame_list_prepend(zarn_frame **list, zarn_frame *frame)
{
    int n = 0;
    while (list[n])
        n++;
    /* The old terminator's slot takes the last frame; the entry after it is
     * already NULL and becomes the new terminator. */
    for (int i = n; i > 0; i--)
        list[i] = list[i - 1];
    list[0] = frame;
}

zarn_frame *zarn_frame_list_take_first(zarn_frame **list)
{
    zarn_frame *frame = list[0];
    assert(frame);
    int i = 0;
    do {
        list[i] = list[i + 1];
    } while (list[i++]);
    return frame;
}

zarn_frame *zarn_frame_list_take_last(zarn_frame **list)
{
    assert(list[0]);
    int n = 0;
    while (list[n + 1])
        n++;
    zarn_frame *frame = list[n];
    list[n] = NULL;
    return frame;
}

void zarn_frame_list_delete(zarn_frame **list)
{
    if (!list)
        return;
    for (int i = 0; list[i]; i++)
        zarn_frame_free(list[i]);
    zarn_free_aligned(list);
}

int zarn_locked_frame_list_init(zarn_locked_frame_list *list, int max_size)
{
    if (max_size < 0)
        return -1;
    list->i_max_size = max_size;
    list->i_size = 0;
    list->list = (zarn_frame **)zarn_alloc_array((int64_t)max_size + 1, sizeof(zarn_frame *));
    if (!list->list)
        return -1;
    memset(list->list, 0, ((size_t)max_size + 1) * sizeof(zarn_frame *));
    if (zarn_mutex_init(&list->mutex, NULL))
        goto fail_mutex;
    if (zarn_cond_init(&list->cond_not_empty, NULL))
        goto fail_not_empty;
    if (zarn_cond_init(&list->cond_not_full, NULL))
        goto fail_not_full;
    return 0;
fail_not_full:
    zarn_cond_destroy(&list->cond_not_empty);
fail_not_empty:
    zarn_mutex_destroy(&list->mutex);
fail_mutex:
    zarn_free_aligned(list->list);
    list->list = NULL;
    return -1;
}

void zarn_locked_frame_list_push(zarn_locked_frame_list *list, zarn_frame *frame)
{
    zarn_mutex_lock(&list->mutex);
    while (list->i_size == list->i_max_size)
        zarn_cond_wait(&list->cond_not_full, &list->mutex);
    list->list[list->i_size++] = frame;
    zarn_mutex_unlock(&list->mutex);
    zarn_cond_broadcast(&list->cond_not_empty);
}

zarn_frame *zarn_locked_frame_list_pop(zarn_locked_frame_list *list)
{
    zarn_mutex_lock(&list->mutex);
    while (!list->i_size)
        zarn_cond_wait(&list->cond_not_empty, &list->mutex);
    zarn_frame *frame = list->list[--list->i_size];
    list->list[list->i_size] = NULL;
    zarn_cond_broadcast(&list->cond_not_full);
    zarn_mutex_unlock(&list->mutex);
    return frame;
}

void zarn_locked_frame_list_delete(zarn_locked_frame_list *list)
{
    zarn_mutex_destroy(&list->mutex);
    zarn_cond_destroy(&list->cond_not_empty);
    zarn_cond_destroy(&list->cond_not_full);
    zarn_frame_list_delete(list->list);
    list->list = NULL;
    list->i_size = 0;
}

void zarn_frame_signal_rows(zarn_frame *frame, int rows)
{
    zarn_mutex_lock(&frame->mutex);
    /* Readers that only bound a search by the progress load it without the
     * lock (zarn_frame_rows_done). */
    __atomic_store_n(&frame->i_rows_done, rows, __ATOMIC_RELAXED);
    /* Waiters wait for different rows: all of them re-test. */
    zarn_cond_broadcast(&frame->rows_cond);
    zarn_mutex_unlock(&frame->mutex);
}

int zarn_frame_wait_rows(zarn_frame *frame, int rows)
{
    zarn_mutex_lock(&frame->mutex);
    while (frame->i_rows_done < rows)
        zarn_cond_wait(&frame->rows_cond, &frame->mutex);
    const int done = frame->i_rows_done;
    zarn_mutex_unlock(&frame->mutex);
    return done;
}

int zarn_frame_rows_done(const zarn_frame *frame)
{
    return __atomic_load_n(&frame->i_rows_done, __ATOMIC_RELAXED);
}

void zarn_slice_pass_signal(zarn_encoder *h, int pass)
{
    zarn_mutex_lock(&h->mutex);
    h->i_thread_pass = pass;
    if (pass > 0)
        zarn_cond_broadcast(&h->pass_cond);
    zarn_mutex_unlock(&h->mutex);
}

void zarn_slice_pass_wait(zarn_encoder *h, int pass)
{
    zarn_mutex_lock(&h->mutex);
    while (h->i_thread_pass < pass)
        zarn_cond_wait(&h->pass_cond, &h->mutex);
    zarn_mutex_unlock(&h->mutex);
}

int zarn_frame_count_slice(zarn_encoder *h, zarn_frame *frame)
{
    int max = h->param.i_slices_max;
    if (!max)
        return 0;
    int before;
    if (h->param.b_sliced_threads && h->param.b_deterministic) {
        /* Slice threads start their slices concurrently: which of them took
         * the last slices of a shared count would depend on their timing.
         * Each band gets a fixed share instead, its first slice and its part
         * of the slices beyond one per band. */
        const int bands = h->param.i_threads, i = h->i_slice_thread_index;
        const int extra = ZARN_MAX(max - bands, 0);
        const int share = 1 + extra * (i + 1) / bands - extra * i / bands;
        before = h->i_band_slices++;
        return before >= share ? -1 : 0;
    }
    if (h->param.b_sliced_threads)
        /* Slice threads of one frame start their slices concurrently. */
        before = __atomic_fetch_add(&frame->i_slices, 1, __ATOMIC_SEQ_CST);
    else
        before = frame->i_slices++;
    return before >= max ? -1 : 0;
}
