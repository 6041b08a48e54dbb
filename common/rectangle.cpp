/*
 * rectangle.cpp: the run-time-size fill tables of the macroblock cache.
 */
#include "common/rectangle.h"

/* Index w + 2 h - 3: 0 1x1, 1 2x1, 2 1x2, 3 2x2, 5 4x2, 7 2x4, 9 4x4. */
const zarn_fill_ref_fn zarn_mb_fill_ref_table[16] = {
    NULL, zarn_fill_ref_2x1, NULL, zarn_fill_ref_2x2, NULL, zarn_fill_ref_4x2, NULL, zarn_fill_ref_2x4,
    NULL, zarn_fill_ref_4x4, NULL, NULL, NULL, NULL, NULL, NULL,
};

const zarn_fill_mvd_fn zarn_mb_fill_mvd_table[16] = {
    zarn_fill_mvd_1x1, zarn_fill_mvd_2x1, zarn_fill_mvd_1x2, zarn_fill_mvd_2x2, NULL, zarn_fill_mvd_4x2,
    NULL, zarn_fill_mvd_2x4, NULL, zarn_fill_mvd_4x4, NULL, NULL, NULL, NULL, NULL, NULL,
};

const zarn_fill_mv_fn zarn_mb_fill_mv_table[16] = {
    zarn_fill_mv_1x1, zarn_fill_mv_2x1, zarn_fill_mv_1x2, zarn_fill_mv_2x2, NULL, zarn_fill_mv_4x2,
    NULL, zarn_fill_mv_2x4, NULL, zarn_fill_mv_4x4, NULL, NULL, NULL, NULL, NULL, NULL,
};
