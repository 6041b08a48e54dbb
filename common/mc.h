/*
 * mc.h: the motion-compensation kernel table.
 */
#ifndef ZARN_MC_H
#define ZARN_MC_H

#include "common/common.h"

typedef struct zarn_mc_kernels {
    void *reserved;
} zarn_mc_kernels;

#endif
