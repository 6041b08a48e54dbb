/*
 * frame_list.h: frame lists, locked frame lists, the row progress of frames and
 * the slice-pass counter of sliced threads.
 *
 * A frame list is an array of frame pointers ended by a NULL entry. Its owner
 * sizes the array so that it never overflows; the plain operations check no
 * capacity and take no lock.
 */
#ifndef ZARN_FRAME_LIST_H
#define ZARN_FRAME_LIST_H

#include "common/frame.h"

/* Stores the frame at the first NULL entry (the entry after it must be NULL). */
void zarn_frame_list_append(zarn_frame **list, zarn_frame *frame);
/* Moves the entries up by one and stores the frame at entry 0. */
void zarn_frame_list_prepend(zarn_frame **list, zarn_frame *frame);
/* Removes and returns entry 0; the list must not be empty. */
zarn_frame *zarn_frame_list_take_first(zarn_frame **list);
/* Removes and returns the last entry; the list must not be empty. */
zarn_frame *zarn_frame_list_take_last(zarn_frame **list);
/* Frees every frame in the list, then the array; NULL is ignored. */
void zarn_frame_list_delete(zarn_frame **list);

/* A bounded list guarded by its mutex, used as a stack between threads. Callers
 * may take the mutex themselves and work on list, i_size and i_max_size with the
 * plain operations, broadcasting the matching condition as push and pop do. */
typedef struct zarn_locked_frame_list {
    zarn_frame **list;      /* i_max_size + 1 entries */
    int i_max_size;
    int i_size;
    zarn_mutex mutex;
    zarn_cond cond_not_empty; /* broadcast after an entry is added */
    zarn_cond cond_not_full;  /* broadcast after an entry is removed */
} zarn_locked_frame_list;

/* 0, or -1 for a negative capacity or a failed allocation or initialisation
 * (nothing is left allocated then). */
int zarn_locked_frame_list_init(zarn_locked_frame_list *list, int max_size);
/* Waits while the list is full. */
void zarn_locked_frame_list_push(zarn_locked_frame_list *list, zarn_frame *frame);
/* Waits while the list is empty; returns the frame pushed last. */
zarn_frame *zarn_locked_frame_list_pop(zarn_locked_frame_list *list);
/* Destroys the lock and conditions and frees every frame still in the list. */
void zarn_locked_frame_list_delete(zarn_locked_frame_list *list);

/* Row progress (luma pixel rows of the reconstruction that are final). */
void zarn_frame_signal_rows(zarn_frame *frame, int rows);
/* Returns the progress that satisfied the wait (at least rows). */
int zarn_frame_wait_rows(zarn_frame *frame, int rows);
/* The progress as another thread last published it, without waiting. */
int zarn_frame_rows_done(const zarn_frame *frame);

/* Slice-thread pass counter of a context; a pass of 0 or less wakes nobody. */
void zarn_slice_pass_signal(zarn_encoder *h, int pass);
void zarn_slice_pass_wait(zarn_encoder *h, int pass);

/* Counts a slice started in the frame: -1 when the slice maximum is already
 * reached, else 0. */
int zarn_frame_count_slice(zarn_encoder *h, zarn_frame *frame);

#endif
