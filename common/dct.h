/*
 * dct.h: the transform and scan kernel tables.
 */
#ifndef ZARN_DCT_H
#define ZARN_DCT_H

#include "common/common.h"

typedef struct zarn_dct_kernels {
    void *reserved;
} zarn_dct_kernels;

typedef struct zarn_zigzag_kernels {
    void *reserved;
} zarn_zigzag_kernels;

#endif
