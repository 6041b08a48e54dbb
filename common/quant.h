/*
 * quant.h: the quantisation kernel table.
 */
#ifndef ZARN_QUANT_H
#define ZARN_QUANT_H

#include "common/common.h"

typedef struct zarn_quant_kernels {
    void *reserved;
} zarn_quant_kernels;

#endif
