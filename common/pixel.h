/*
 * pixel.h: the pixel-comparison kernel table.
 */
#ifndef ZARN_PIXEL_H
#define ZARN_PIXEL_H

#include "common/common.h"

typedef struct zarn_pixel_kernels {
    void *reserved;
} zarn_pixel_kernels;

#endif
