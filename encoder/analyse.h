/*
 * analyse.h: macroblock mode decision and motion estimation.
 */
#ifndef ZARN_ANALYSE_H
#define ZARN_ANALYSE_H

#include "common/context.h"

/* Decides type, partitions, references and vectors of the current macroblock. */
void zarn_mb_decide_mode(zarn_encoder *h);

#endif
