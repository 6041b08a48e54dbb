/*
 * mbtree.h: the macroblock tree. Working backwards over the lookahead window,
 * it estimates how much of each later frame's information flows through the
 * lowres vectors into each block of its references (the propagate cost), and
 * turns the ratio of that inherited information to the block's own intra cost
 * into a per-macroblock QP offset.
 */
#ifndef ZARN_MBTREE_H
#define ZARN_MBTREE_H

#include "common/context.h"
#include "encoder/analyse.h"

/* The pass over frames[0 .. num] of a lowres window (types already set).
 * b_intra: frame 0 is an I anchor that may itself receive propagation. */
void zarn_mbtree_run(zarn_encoder *h, zarn_analysis_state *a, zarn_frame **frames, int num, int b_intra);
/* Propagates frame b's information (predicted from p0 and p1) into the
 * inherited costs of its references; referenced: b is itself a reference and
 * passes on what it inherited. */
void zarn_mbtree_propagate(zarn_encoder *h, zarn_frame **frames, float average_duration, int p0, int p1, int b,
                      int referenced);
/* Turns the inherited costs of frame into its QP offsets (f_mb_qp_offset). */
void zarn_mbtree_finish(zarn_encoder *h, zarn_frame *frame, float average_duration, int ref0_distance);

#endif
