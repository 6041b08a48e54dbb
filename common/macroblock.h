/*
 * macroblock.h: the macroblock context with its neighbour cache.
 */
#ifndef ZARN_MACROBLOCK_H
#define ZARN_MACROBLOCK_H

#include "common/common.h"

typedef struct zarn_mb_context {
    int i_width_in_mbs;
    int i_height_in_mbs;
    int i_size_in_mbs;
    int i_chroma_shift_x;
    int i_chroma_shift_y;
    int b_lossless;
    int b_adaptive_pairs;
} zarn_mb_context;

#endif
