/*
 * lookahead.h: the queue between the encode call and the frame coder, where
 * frame types are decided a mini-GOP (an anchor and the B-frames coded after it)
 * at a time.
 *
 * Frames move input -> next -> output -> frames.current. Without sync-lookahead
 * the decision runs on the caller's thread, inside the encode call, and the
 * input list stays empty. With it a thread of its own decides, on a private
 * copy of the encoder context, while the coders work: the encode call queues
 * frames on input and takes decided mini-GOPs from output. The lists are locked
 * in the order output, input, next.
 */
#ifndef ZARN_LOOKAHEAD_H
#define ZARN_LOOKAHEAD_H

#include "common/context.h"

typedef struct zarn_lookahead_stage {
    int b_valid;
    int64_t i_before_frame; /* applies before the frame with this input position */
    zarn_param param;
} zarn_lookahead_stage;

typedef struct zarn_lookahead {
    uint8_t b_stop_requested;    /* under input's mutex: 1 decide what is left and stop, 2 stop at once */
    uint8_t b_worker_active;     /* under output's mutex: the thread may still decide frames */
    uint8_t b_thread_running;    /* the thread was started and not yet joined (caller's thread only) */
    uint8_t b_keyframe_analysis; /* lowres pass also after an I anchor */
    int i_prev_keyframe;         /* input number of the last keyframe */
    int i_decision_window;       /* frames the decision wants beyond the first */
    zarn_frame *last_anchor;     /* first frame of the last mini-GOP; holds a reference */
    zarn_encoder *context;       /* the thread's own context (thread[i_threads]), or NULL */
    zarn_thread thread;
    zarn_locked_frame_list input;  /* threaded mode only */
    zarn_locked_frame_list next;   /* awaiting the decision, display order */
    zarn_locked_frame_list output; /* decided, coding order */
    /* Settings changed while encoding reach the thread's context at a fixed
     * place in the frame sequence, whatever the thread's timing: the caller
     * stages the coder's record for the next frame it queues (under input's
     * mutex), and the thread takes it just before it moves that frame from
     * input to next. One slot per frame input can hold, and one for the
     * frame not queued yet. */
    zarn_lookahead_stage *stages;
    int i_stage_slots;
    int64_t i_frames_taken;      /* under input's mutex: frames moved from input to next */
    zarn_param params_forwarded; /* what the caller staged last (caller's thread only) */
} zarn_lookahead;

/* Once at open, after the frame delay is known and the contexts exist. 0 or -1. */
int zarn_lookahead_create(zarn_encoder *h, int decision_window);
/* Queues an input frame (blocks while the list is full). A frame that comes
 * after a flush starts the thread again. 0, or -1 (nothing queued) when the
 * thread cannot be started. */
int zarn_lookahead_add_frame(zarn_encoder *h, zarn_frame *frame);
/* Moves the next decided mini-GOP into frames.current: in threaded mode it
 * waits for one while the thread may still decide; otherwise it decides it. */
void zarn_lookahead_take_decided(zarn_encoder *h);
/* Threaded mode: hands the coder's settings to the thread when they changed
 * (reconfiguration, a picture's own settings, a zone), as the decision on the
 * caller's thread would use them. */
void zarn_lookahead_follow_params(zarn_encoder *h);
/* 1 when no frame waits for a decision or for the coder. */
int zarn_lookahead_drained(zarn_encoder *h);
/* Stops the thread (what it has not decided is dropped), frees its context,
 * the record and every frame still queued. */
void zarn_lookahead_destroy(zarn_encoder *h);

#endif
