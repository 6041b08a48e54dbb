/*
 * weightp.h: explicit weighted-P analysis. For a frame and its reference it
 * finds one weight per plane (scale, log2 denominator, offset) that lowers a
 * cheap block cost, or decides that no weight is worth its slice-header bits.
 */
#ifndef ZARN_WEIGHTP_H
#define ZARN_WEIGHTP_H

#include "common/context.h"

/* Writes fenc->weight[0][0..2] against ref (and, for luma,
 * fenc->f_weight_cost_change). lookahead: luma only on the lowres planes, no
 * refinement, and a weighted copy of ref's lowres plane in fenc->weighted_luma[0]
 * for the lowres search. */
void zarn_weight_search_frame(zarn_encoder *h, zarn_frame *fenc, zarn_frame *ref, int lookahead);

/* Sums and mean-removed squared sums of the source planes, which the search
 * reads (adaptive quantisation gathers them on its own pass). */
void zarn_weight_plane_statistics(zarn_encoder *h, zarn_frame *frame);

#endif
