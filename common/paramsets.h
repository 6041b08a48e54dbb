/*
 * paramsets.h: the sequence and picture parameter sets and the slice header as
 * the encoder keeps them.
 */
#ifndef ZARN_PARAMSETS_H
#define ZARN_PARAMSETS_H

#include "common/common.h"
#include "common/mc.h"

typedef struct zarn_sps {
    int i_id;
    int i_profile_idc;
    int i_level_idc;
    int i_chroma_format_idc;
    int i_width_in_mbs;
    int i_height_in_mbs;
} zarn_sps;

typedef struct zarn_pps {
    int i_id;
    int i_sps_id;
    int b_transform_8x8_mode;
    int i_chroma_qp_index_offset;
    const uint8_t *scaling_list[8];
} zarn_pps;

/* Slice types (zarn_slice_header.i_type). */
#define ZARN_SLICE_TYPE_P 0
#define ZARN_SLICE_TYPE_B 1
#define ZARN_SLICE_TYPE_I 2

typedef struct zarn_slice_header {
    int i_type; /* 0 P, 1 B, 2 I */
    int i_first_mb;
    int i_last_mb;
    int b_mbaff;
    int b_direct_spatial_mv_pred;
    int i_disable_deblocking_filter_idc;
    int i_alpha_c0_offset;
    int i_beta_offset;
    /* Explicit weights per list-0 reference and plane; a null weight_fn means
     * no weighting. */
    zarn_weight weight[32][3];
} zarn_slice_header;

#endif
