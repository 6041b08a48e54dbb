/*
 * frame.h: the frame record, the frame pool, frame lists and row progress.
 *
 * Input frames (kind 0) receive the caller's pictures and carry the lookahead
 * data; reconstruction frames (kind 1) hold the encoder's own decoded pictures and
 * serve as references. A duplicate record shares another frame's buffers.
 */
#ifndef ZARN_FRAME_H
#define ZARN_FRAME_H

#include "common/common.h"
#include "common/thread.h"
#include "common/mc.h"

/* Reference distances: at most 16 references per list, B distances 0..16,
 * distance pairs 0..17, a lookahead plan of 250 frames plus one. */
#define ZARN_BFRAME_DIST_MAX (ZARN_B_RUN_MAX + 1)
#define ZARN_LOWRES_DIST_MAX (ZARN_B_RUN_MAX + 2)
#define ZARN_PLANNED_MAX (ZARN_LOWRES_WINDOW_MAX + 1)

typedef struct zarn_frame {
    uint8_t *p_buffer;
    int i_poc;
    int i_delta_poc[2];
    int i_type;
    int i_forced_qp;
    int64_t i_pts;
    int64_t i_dts;
    int64_t i_pts_in_coding_order;
    int64_t i_duration;
    float f_duration;
    int64_t i_cpb_duration;
    int64_t i_cpb_delay;
    int64_t i_dpb_output_delay;
    zarn_param *param;
    int i_frame;
    int i_coded_index;
    int64_t i_field_count;
    int i_frame_num;
    int b_reference;
    int i_pic_struct;
    int b_keyframe;
    uint8_t b_recon_frame;
    uint8_t b_minigop_last_b;
    uint8_t i_bframes;
    float f_avg_qp_rc;
    float f_avg_qp_aq;
    float f_effective_crf;
    int i_ref0_poc;

    /* Geometry: layout 3 (4:2:0) or 7 (4:2:2) is luma plus one interleaved chroma
     * plane, layout 9 (4:4:4) three planes. Strides and sizes in samples. */
    int i_csp;
    int i_plane;
    int i_stride[3];
    int i_width[3];
    int i_height[3];
    int i_lowres_stride;
    int i_lowres_width;
    int i_lowres_height;
    pixel *plane[3];
    pixel *field_plane[3];
    pixel *hpel_planes[3][4];
    pixel *field_hpel_planes[3][4];
    pixel *lowres[4];
    uint16_t *integral;
    pixel *plane_buffer[4];
    pixel *field_plane_buffer[4];
    pixel *lowres_buffer;

    zarn_weight weight[ZARN_REF_MAX][3];
    pixel *weighted_luma[ZARN_REF_MAX];
    int b_duplicate;
    struct zarn_frame *p_base_frame;

    /* Per-macroblock arrays */
    int8_t *mb_type;
    uint8_t *mb_partition;
    int16_t (*mv[2])[2];
    int16_t (*mv_per_mb)[2];
    int16_t (*lowres_vectors[2][ZARN_BFRAME_DIST_MAX])[2];
    uint8_t *field;
    uint8_t *used_qp;
    uint16_t (*lowres_mb_costs[ZARN_LOWRES_DIST_MAX][ZARN_LOWRES_DIST_MAX]);
    int *lowres_vector_costs[2][ZARN_BFRAME_DIST_MAX];
    int8_t *ref[2];
    int i_ref[2];
    int ref_poc_list[2][ZARN_REF_MAX];
    int16_t inv_ref_distance[2];
    int i_lowres_cost[ZARN_LOWRES_DIST_MAX][ZARN_LOWRES_DIST_MAX];
    int i_lowres_cost_aq[ZARN_LOWRES_DIST_MAX][ZARN_LOWRES_DIST_MAX];
    int i_lowres_cost_chosen;
    int i_intra_mb_count[ZARN_LOWRES_DIST_MAX];
    int *i_row_satd_sums[ZARN_LOWRES_DIST_MAX][ZARN_LOWRES_DIST_MAX];
    int *i_row_satd_current;
    int *i_bits_per_row;
    float *f_qp_per_row;
    float *f_qscale_per_row;
    float *f_mb_qp_offset;
    float *f_mb_qp_offset_aq;
    int b_intra_costs_ready;
    uint16_t *i_lowres_intra_cost;
    uint16_t *i_inherited_cost;
    uint16_t *i_inv_qscale_weight;
    int b_scenecut_candidate;
    float f_weight_cost_change[ZARN_LOWRES_DIST_MAX];
    uint32_t i_plane_sum[3];
    uint64_t i_plane_ssd[3];
    zarn_hrd hrd_times;
    uint8_t planned_types[ZARN_PLANNED_MAX];
    int planned_costs[ZARN_PLANNED_MAX];
    double planned_cpb_durations[ZARN_PLANNED_MAX];
    int64_t i_lookahead_field_count;
    int64_t i_lookahead_cpb_delay;

    /* Frame-thread progress */
    int i_rows_done;
    int i_rows_weighted;
    int i_reference_count;
    zarn_mutex mutex;
    zarn_cond rows_cond;
    int i_slices;

    /* Periodic intra refresh */
    float f_refresh_pos;
    int i_refresh_first_col;
    int i_refresh_last_col;
    int i_frames_since_refresh;
    int b_corrupt;

    zarn_sei user_sei;
    void *opaque;
    uint8_t *mb_flags;
    void (*mb_flags_free)(void *);
} ZARN_ALIGNED(16) zarn_frame;

/* Frees the record and, unless it is a duplicate, its buffers and callbacks. */
void zarn_frame_free(zarn_frame *frame);

#include "common/frame_list.h"

#endif
