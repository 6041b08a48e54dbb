/*
 * deblock.h: the deblocking kernel table.
 */
#ifndef ZARN_DEBLOCK_H
#define ZARN_DEBLOCK_H

#include "common/common.h"

typedef struct zarn_deblock_kernels {
    void *reserved;
} zarn_deblock_kernels;

#endif
