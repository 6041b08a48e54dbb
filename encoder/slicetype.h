/*
 * slicetype.h: the frame-type decision of the lookahead and the frame timing.
 */
#ifndef ZARN_SLICETYPE_H
#define ZARN_SLICETYPE_H

#include "common/context.h"

/* Decides the mini-GOP at the head of the lookahead's next list: types,
 * keyframes, B-frame references, coding order, coding indices and timing. */
void zarn_slicetype_assign(zarn_encoder *h);

/* Field count of a picture structure (0 for values outside 0..9). */
int zarn_pic_struct_fields(int pic_struct);

#endif
