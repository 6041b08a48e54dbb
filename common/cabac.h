/*
 * cabac.h: the CABAC arithmetic coder and its context tables.
 */
#ifndef ZARN_CABAC_H
#define ZARN_CABAC_H

#include "common/common.h"

typedef struct zarn_cabac {
    int i_low;
    int i_range;
    int i_queue;
    int i_bytes_outstanding;
    uint8_t *p_start;
    uint8_t *p;
    uint8_t *p_end;
    int i_bits_estimate_q8;
    ZARN_ALIGNED(16) uint8_t state[1024];
} zarn_cabac;

#endif
