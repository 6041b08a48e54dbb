/*
 * paramsets.h: the sequence and picture parameter sets and the slice header as
 * the encoder keeps them.
 */
#ifndef ZARN_PARAMSETS_H
#define ZARN_PARAMSETS_H

#include "common/common.h"
#include "common/mc.h"

/* HRD parameters of the VUI (one CPB); rate control fills them once the SPS is
 * built. */
typedef struct zarn_hrd_params {
    int i_cpb_cnt;
    int i_bit_rate_scale;
    int i_cpb_size_scale;
    int i_bit_rate_value;
    int i_cpb_size_value;
    int i_bit_rate_unscaled;
    int i_cpb_size_unscaled;
    int b_cbr_hrd;
    int i_initial_cpb_removal_delay_length;
    int i_cpb_removal_delay_length;
    int i_dpb_output_delay_length;
    int i_time_offset_length;
} zarn_hrd_params;

typedef struct zarn_vui {
    int b_aspect_ratio_info_present;
    int i_sar_width;
    int i_sar_height;
    int b_overscan_info_present;
    int b_overscan_info;
    int b_signal_type_present;
    int i_videoformat;
    int b_fullrange;
    int b_color_description_present;
    int i_colorprim;
    int i_transfer;
    int i_colormatrix;
    int b_chroma_loc_info_present;
    int i_chroma_loc_top;
    int i_chroma_loc_bottom;
    int b_timing_info_present;
    uint32_t i_num_units_in_tick;
    uint32_t i_time_scale;
    int b_fixed_frame_rate;
    int b_nal_hrd_parameters_present;
    int b_vcl_hrd_parameters_present;
    zarn_hrd_params hrd;
    int b_pic_struct_present;
    int b_bitstream_restriction;
    int b_motion_vectors_over_pic_boundaries;
    int i_max_bytes_per_pic_denom;
    int i_max_bits_per_mb_denom;
    int i_log2_max_mv_length_horizontal;
    int i_log2_max_mv_length_vertical;
    int i_num_reorder_frames;
    int i_max_dec_frame_buffering;
} zarn_vui;

/* The stream's one sequence parameter set. */
typedef struct zarn_sps {
    int i_id;
    int i_profile_idc;
    int i_level_idc;
    int b_constraint_set0;
    int b_constraint_set1;
    int b_constraint_set2;
    int b_constraint_set3;

    int i_log2_max_frame_num;
    int i_poc_type;
    int i_log2_max_poc_lsb; /* poc type 0 only */
    int i_num_ref_frames;
    int b_gaps_in_frame_num_value_allowed;

    int i_width_in_mbs;
    int i_height_in_mbs; /* of the frame; even when the stream is not frame-only */
    int b_frame_mbs_only;
    int b_mb_adaptive_frame_field;
    int b_direct8x8_inference;

    /* In luma samples; top and bottom in field rows when not frame-only. */
    int b_crop;
    struct {
        int i_left;
        int i_right;
        int i_top;
        int i_bottom;
    } crop;

    int b_vui;
    zarn_vui vui;

    int b_qpprime_y_zero_transform_bypass; /* lossless */
    int i_chroma_format_idc;               /* 1 4:2:0, 2 4:2:2, 3 4:4:4 */
} zarn_sps;

/* The stream's one picture parameter set. */
typedef struct zarn_pps {
    int i_id;
    int i_sps_id;
    int b_cabac;
    int b_pic_order; /* bottom_field_pic_order_in_frame_present */
    int i_num_slice_groups;
    int i_num_ref_idx_l0_default_active;
    int i_num_ref_idx_l1_default_active;
    int b_weighted_pred;
    int i_weighted_bipred_idc;
    int i_pic_init_qp; /* on the internal scale: 26 + 6 x (depth - 8) codes as 0 */
    int i_pic_init_qs;
    int i_chroma_qp_index_offset;
    int b_deblocking_filter_control;
    int b_constrained_intra_pred;
    int b_redundant_pic_cnt;
    int b_transform_8x8_mode;
    int i_cqm; /* ZARN_CQM_FLAT, _JVT or _CUSTOM */
    /* 4x4 intra luma, inter luma, intra chroma, inter chroma, then the 8x8 lists
     * in the same order; stored transposed (entry c * n + r is row r, column c). */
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
