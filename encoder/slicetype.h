/*
 * slicetype.h: the frame-type decision of the lookahead, the lowres cost
 * estimate it rests on, and the frame timing.
 */
#ifndef ZARN_SLICETYPE_H
#define ZARN_SLICETYPE_H

#include "common/context.h"
#include "encoder/analyse.h"

/* Decides the mini-GOP at the head of the lookahead's next list: types,
 * keyframes, B-frame references, coding order, coding indices and timing. */
void zarn_slicetype_assign(zarn_encoder *h);

/* The lowres analysis of the undecided frames: scene cuts, B-frame placement,
 * keyframes within the window, the MB-tree. keyframe_minigop_length: 0 from the
 * decision; the length of the I-anchored mini-GOP just decided when the pass
 * runs again after an I anchor. */
void zarn_slicetype_lowres_pass(zarn_encoder *h, int keyframe_minigop_length);

/* Field count of a picture structure (0 for values outside 0..9). */
int zarn_pic_struct_fields(int pic_struct);

/* ---- Lowres cost estimation (slicetype_cost.cpp) ------------------------------
 *
 * frames is a lookahead window (frames[0] the last anchor); p0 <= b <= p1 index
 * it, p0 = p1 = b asks for the intra cost, b = p1 for a P cost. Results are
 * cached in frames[b] by the distances (b - p0, p1 - b). */

/* The lookahead QP, its lambda and cost tables, and the search the lowres
 * analysis runs (written into h->mb). */
void zarn_lowres_analysis_init(zarn_encoder *h, zarn_analysis_state *a);
/* Frame cost of b from p0 and p1; intra_penalty adds the share of intra blocks
 * (not cached). */
int zarn_slicetype_lowres_frame_cost(zarn_encoder *h, zarn_analysis_state *a, zarn_frame **frames, int p0, int p1,
                                int b, int intra_penalty);
/* The cost with every block weighted by its QP offset (AQ only for B-frames,
 * AQ plus MB-tree otherwise); refreshes the row sums of the pair. */
int zarn_frame_cost_recalculate(zarn_encoder *h, zarn_frame **frames, int p0, int p1, int b);
/* The cost form of the buffer plan: weighted by the offsets when AQ is on. */
int zarn_vbv_lowres_frame_cost(zarn_encoder *h, zarn_analysis_state *a, zarn_frame **frames, int p0, int p1, int b);
/* Lowres cost of the frame being coded (h->fenc) as rate control uses it; sets
 * the row sums and i_rc_satd of the reconstruction. */
int zarn_slicetype_rc_cost(zarn_encoder *h);
/* 256 * 2^(-x/6) in 8.8 fixed point (0 .. 0xffff). */
uint16_t zarn_inv_qscale_fix8(float x);
/* Blocks that count in frame scores: all but the border ring, unless the
 * frame is at most 2 macroblocks wide or high. */
int zarn_slicetype_scored_mbs(const zarn_encoder *h);

#endif
