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
    uint16_t *lowres_mb_costs[ZARN_LOWRES_DIST_MAX][ZARN_LOWRES_DIST_MAX];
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
    uint64_t i_plane_sum[3]; /* 64 bits: a 10-bit 4K or 8-bit 8K plane passes 2^32 */
    uint64_t i_plane_ssd[3];
    zarn_hrd hrd_times;
    uint8_t planned_types[ZARN_PLANNED_MAX];
    int planned_costs[ZARN_PLANNED_MAX];
    double planned_cpb_durations[ZARN_PLANNED_MAX];
    int64_t i_lookahead_field_count;
    int64_t i_lookahead_cpb_delay;

    /* Lookahead results read by rate control: the lowres cost of the frame as
     * rate control uses it (on the reconstruction frame). */
    int i_rc_satd;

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

/* Storage layout of a colour space (the low byte of a colour-space word): 3
 * (4:2:0) and 7 (4:2:2) hold luma and one interleaved chroma plane, 9 (4:4:4)
 * three planes; 0 for anything else. */
static inline int zarn_frame_storage_csp(int csp)
{
    if (csp >= ZARN_CSP_I420 && csp <= ZARN_CSP_NV21)
        return ZARN_CSP_NV12;
    if (csp >= ZARN_CSP_I422 && csp <= ZARN_CSP_V210)
        return ZARN_CSP_NV16;
    if (csp >= ZARN_CSP_I444 && csp <= ZARN_CSP_RGB)
        return ZARN_CSP_I444;
    return ZARN_CSP_NONE;
}

/* ---- Frame pool (frame.cpp) --------------------------------------------------
 *
 * Frames are recycled, never freed while the encoder runs: a frame whose last
 * reference is dropped goes onto the recycled list of its kind, a stack that the
 * next request takes from. The encode thread and the lookahead thread both take
 * and release frames, so every change of the recycled lists and of the
 * reference counts made here is serialised by one process-wide lock. Code that
 * adds a reference to a frame another thread may release uses zarn_frame_hold. */

/* kind 0: input frame, 1: reconstruction frame. NULL on failure (logged). */
zarn_frame *zarn_frame_obtain(zarn_encoder *h, int kind);
/* Drops one reference; at zero the frame's caller macroblock flags are released
 * and the frame goes onto the recycled list of its kind. */
void zarn_frame_release(zarn_encoder *h, zarn_frame *frame);
/* Adds one reference under the pool lock. */
void zarn_frame_hold(zarn_frame *frame);
/* A duplicate record (b_duplicate 1, one reference) for the caller to fill with
 * a copy of a real frame's fields; NULL on failure. */
zarn_frame *zarn_frame_obtain_blank(zarn_encoder *h);
void zarn_frame_release_blank(zarn_encoder *h, zarn_frame *frame);
/* Frees the record and, unless it is a duplicate, its buffers and callbacks. */
void zarn_frame_free(zarn_frame *frame);
/* Hands the caller's macroblock flag bytes back through their free callback and
 * clears both fields. A frame owns its flags: code that moves them to another
 * frame clears them here first. */
void zarn_frame_release_mb_flags(zarn_frame *frame);

/* Copies a caller picture into an input frame: 0, or -1 (logged) when its colour
 * space, sample size or plane strides do not fit the encoder. */
int zarn_frame_import_picture(zarn_encoder *h, zarn_frame *frame, zarn_picture *pic);

/* ---- Borders (frame_border.cpp) ------------------------------------------------ */

/* Fills the area between the picture size and the macroblock-rounded size. */
void zarn_frame_pad_to_mb_size(zarn_encoder *h, zarn_frame *frame);
/* Copies the last picture row of one macroblock column of fenc down to the
 * macroblock-rounded height (interlaced coding of the last pair row). */
void zarn_frame_pad_source_column(zarn_encoder *h, int mb_x, int mb_y);
/* Border expansion of the reconstructed planes behind the deblocking of row mb_y. */
void zarn_frame_pad_border_rows(zarn_encoder *h, zarn_frame *frame, int mb_y);
/* Border expansion of the half-pel planes behind the half-pel filter of row mb_y. */
void zarn_frame_pad_hpel_border_rows(zarn_encoder *h, zarn_frame *frame, int mb_y, int b_end);
void zarn_frame_pad_lowres_border(zarn_frame *frame);
/* Border expansion of one whole interleaved chroma plane. */
void zarn_frame_pad_chroma_border(zarn_encoder *h, zarn_frame *frame, int plane);
/* Weighted copy of a region in strips of 16 rows with the record's 16- and
 * 8-wide kernels; writes up to 7 samples beyond width. */
void zarn_weight_plane(zarn_encoder *h, pixel *dst, intptr_t dst_stride, pixel *src,
                       intptr_t src_stride, int width, int height, const zarn_weight *w);

/* ---- Interpolation drivers (frame_filter.cpp) ---------------------------------- */

/* Builds the half-resolution planes of an input frame and marks its lowres
 * analysis as not yet done. */
void zarn_frame_lowres_prepare(zarn_encoder *h, zarn_frame *frame);
/* The half-pel planes (and integral rows) behind the reconstruction of row mb_y
 * (the row just finished; b_end for the frame's last row). The filter's
 * intermediate row is h->scratch_buffer, which holds at least a plane width +
 * 21 int16 (SIMD members want a padded plane row plus 16). */
void zarn_frame_filter_row(zarn_encoder *h, zarn_frame *frame, int mb_y, int b_end);

#include "common/frame_list.h"

#endif
