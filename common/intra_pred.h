/*
 * intra_pred.h: the intra prediction kernel arrays.
 */
#ifndef ZARN_INTRA_PRED_H
#define ZARN_INTRA_PRED_H

#include "common/common.h"

typedef struct zarn_intra_kernels {
    void *reserved;
} zarn_intra_kernels;

#endif
