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

/* The slice header of the frame being coded; every slice of the frame writes
 * it, changing only the macroblock range, the QP and the weight-table flag. */
typedef struct zarn_slice_header {
    const zarn_sps *sps;
    const zarn_pps *pps;

    int i_type; /* 0 P, 1 B, 2 I */
    int i_first_mb;
    int i_last_mb;

    int i_pps_id;
    int i_frame_num; /* written modulo 2^log2_max_frame_num */

    int b_mbaff;
    int b_field_pic;    /* always 0: frames and MBAFF only */
    int b_bottom_field; /* always 0 */

    int i_idr_pic_id; /* -1 when not an IDR */

    int i_poc;
    int i_delta_poc_bottom;
    int i_delta_poc[2];     /* always 0 (POC type 0) */
    int i_redundant_pic_cnt; /* 0 */

    int b_direct_spatial_mv_pred;

    int b_num_ref_idx_override;
    int i_num_ref_idx_l0_active;
    int i_num_ref_idx_l1_active;

    int b_ref_pic_list_reordering[2];
    struct {
        int idc;
        int arg;
    } ref_pic_list_order[2][16];

    int b_weighted_pred; /* set while writing: a weight table was written */
    zarn_weight weight[32][3];

    int i_mmco_drop_count; /* references to drop from the end of list 0 */
    int i_mmco_count;
    struct {
        int i_difference_of_pic_nums;
        int i_poc;
    } mmco[16];

    int i_cabac_init_idc;

    int i_qp;
    int i_qp_delta;
    int b_sp_for_swidth; /* 0 */
    int i_qs_delta;      /* 0 */

    int i_disable_deblocking_filter_idc; /* 0 on, 1 off, 2 not across slice edges */
    int i_alpha_c0_offset; /* twice the parameter values */
    int i_beta_offset;
} zarn_slice_header;

#endif
