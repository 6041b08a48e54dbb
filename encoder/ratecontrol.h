/*
 * ratecontrol.h: the rate-control state of every thread context, its set-up and
 * tear-down, the frame QP and the macroblock QP.
 *
 * Every frame-thread context owns one record (the records are one array, made at
 * open); the running values pass from context to context with the frames.
 */
#ifndef ZARN_RATECONTROL_H
#define ZARN_RATECONTROL_H

#include "common/context.h"

#include <math.h>

/* Frame-size predictor: prediction = (coeff_sum x complexity + offset_sum) /
 * (qscale x weight_sum). */
typedef struct zarn_rc_predictor {
    float coeff_floor;
    float coeff_sum;
    float weight_sum;
    float decay_rate;
    float offset_sum;
} zarn_rc_predictor;

typedef struct zarn_ratecontrol_zone {
    int i_start, i_end; /* input frame numbers, inclusive */
    int b_qp_forced;
    int i_forced_qp;
    float f_bitrate_factor;
    zarn_param *param;
} zarn_ratecontrol_zone;

/* One frame of a first pass, read back by a later pass. */
typedef struct zarn_rc_stats_entry {
    int i_slice_type;
    int frame_type;
    int b_reference;
    double qscale;
    int mv_bits;
    int tex_bits;
    int misc_bits;
    int64_t model_bits_before;
    double vbv_expected;
    double new_qscale;
    int qp_used;
    int imb_count;
    int pmb_count;
    int smb_count;
    float complexity_blurred;
    char direct_mode;
    int16_t weight_values[3][2];
    int16_t weight_denom[2];
    int ref_use_counts[16];
    int refs;
    int64_t i_duration;
    int64_t i_cpb_duration;
} zarn_rc_stats_entry;

typedef struct zarn_ratecontrol {
    int b_abr;
    int b_2pass;
    int b_vbv;
    int b_cbr_like;
    double fps;
    double bitrate;
    double ratetol;
    double qcomp;
    int i_size_in_mbs;
    int qp_constant[3]; /* by slice type P, B, I */

    zarn_rc_stats_entry *entry_cur;
    int qp;
    float qp_float;
    float qp_sum_rc, qp_sum_rc_prev;
    int qp_sum_aq, qp_sum_aq_prev;
    float qp_without_vbv;

    double vbv_size_bits;
    int64_t vbv_fill_final, vbv_fill_final_min;
    double vbv_fill;
    double vbv_rate_per_frame;
    double vbv_maxrate_bps;
    zarn_rc_predictor *size_predictors;
    int b_tiny_vbv;
    float crf_max_increment;
    int satd_current;
    double qscale_from_equation;
    double complexity_qscale_sum;
    double model_bits_sum;
    int64_t filler_bits_total;
    double target_bits_window;
    double cbr_damping;
    double recent_complexity_sum, recent_complexity_count;
    double crf_constant;
    double qp_offset_ip, qp_offset_pb;

    FILE *stats_out_file;
    char *stats_temp_name;
    FILE *mbtree_out_file;
    char *mbtree_temp_name;
    char *mbtree_final_name;
    FILE *mbtree_in_file;
    int num_entries;
    zarn_rc_stats_entry *entries;

    double qscale_prev;
    double qscale_prev_by_type[3];
    int prev_anchor_type;
    double anchor_qp_accum, anchor_qp_norm, anchor_qp_norm_prev;
    double qscale_min[3], qscale_max[3];
    double qscale_step;

    uint16_t *mbtree_read_buffers[2];
    int mbtree_read_index;
    int mbtree_file_mb_count;
    int mbtree_needs_rescale;
    float *mbtree_rescale_rows[2];
    int mbtree_rescale_taps[2];
    float *mbtree_rescale_weights[2];
    int *mbtree_rescale_first[2];
    int mbtree_file_grid[2];

    float frame_bits_estimated;
    double frame_bits_limit;
    double frame_bits_planned;
    double slice_bits_planned;
    zarn_rc_predictor *row_predictor;
    zarn_rc_predictor row_predictors[3][2];
    zarn_rc_predictor *b_from_p_predictor;
    int i_bframes;
    int b_run_bits;

    int i_zones;
    zarn_ratecontrol_zone *zones;
    zarn_ratecontrol_zone *zone_prev;

    int initial_cpb_removal_delay;
    int initial_cpb_removal_delay_offset;
    double first_au_nominal_removal;
    double previous_cpb_final_arrival_time;
    int64_t hrd_time_divisor;

    /* Set on the main context's record when a later pass runs past the first
     * pass's frames: the constant QP every frame context switches to. */
    int b_cqp_switch_staged;
    int i_cqp_switch_qp;
    /* The first pass did not decide direct=auto: this pass decides it itself. */
    int b_direct_auto_write;
    /* A write to the statistics output failed: it is never renamed into place. */
    int b_stats_write_failed;
    /* The pass did not code every frame handed in (a call failed or the open
     * failed), or frames were still held after the last call: the statistics
     * outputs keep their temporary names. */
    int b_pass_incomplete;
    int b_frames_held;
} zarn_ratecontrol;

static inline float zarn_qp_to_qscale(float qp)
{
    return 0.85f * powf(2.0f, (qp - 12.0f) / 6.0f);
}

static inline float zarn_qscale_to_qp(float qscale)
{
    return 12.0f + 6.0f * log2f(qscale / 0.85f);
}

/* Rate equation helpers shared by the frame QP and the two-pass plan. */
double zarn_rc_bits_for_qscale(const zarn_rc_stats_entry *e, double qscale);
double zarn_rc_qscale_from_complexity(zarn_encoder *h, zarn_rc_stats_entry *e, double rate, int frame);
double zarn_rc_clip_qscale_vbv(zarn_encoder *h, int slice_type, double q);
float zarn_rc_predict(const zarn_rc_predictor *p, float q, float c);
void zarn_rc_predictor_update(zarn_rc_predictor *p, float q, float c, float bits);
/* q moved by the zone of input frame `frame` (-1: none): a forced QP, or the
 * bit-rate factor. */
double zarn_rc_zone_qscale(zarn_ratecontrol *rc, int frame, double q);
/* Seconds of a frame duration clipped to the range the rate equation trusts,
 * and the base duration it is measured against. */
double zarn_rc_clip_duration(const zarn_encoder *h, double seconds);
double zarn_rc_base_duration(const zarn_encoder *h);

/* The two-pass statistics file: reading (with every value checked) at set-up,
 * the line of each frame at its end, the rename into place at close. */
int zarn_rc_stats_read(zarn_encoder *h, zarn_ratecontrol *rc);
int zarn_rc_stats_open_out(zarn_encoder *h, zarn_ratecontrol *rc);
int zarn_rc_stats_write_frame(zarn_encoder *h, zarn_ratecontrol *rc);
/* Closes the output; renames it into place only when every write, the flush
 * and the close succeeded and the encode covered the plan. */
void zarn_rc_stats_close(zarn_encoder *h, zarn_ratecontrol *rc);
/* Parses a whole statistics text into rc->entries (no file access): the fuzz
 * target and the reader share it. 0 or -1 with the message logged. */
int zarn_rc_stats_parse(zarn_encoder *h, zarn_ratecontrol *rc, const char *text);
/* The two-pass plan over the entries read. 0 or -1. */
int zarn_rc_twopass_curve_fit(zarn_encoder *h, zarn_ratecontrol *rc);

/* Set-up at open, after the SPS is built: one record per frame thread. 0 or -1. */
int zarn_ratecontrol_init(zarn_encoder *h);
/* Closes the statistics files and frees every record (on thread[0]). */
void zarn_ratecontrol_destroy(zarn_encoder *h);
/* VBV/HRD set-up and the CRF constant; init 1 at open, 0 after a reconfiguration. */
void zarn_ratecontrol_configure(zarn_encoder *h, int init);

/* Zone switch, ahead of the frame start: the settings of the frame's zone when
 * they differ from the previous frame's zone (the caller applies them), or NULL. */
const zarn_param *zarn_ratecontrol_zone_switch(zarn_encoder *h);
/* Frame start: decides the frame QP (forced is the caller's QP + 1, or 0). */
void zarn_ratecontrol_start_frame(zarn_encoder *h, int forced, int overhead_bits);
int zarn_ratecontrol_frame_qp(zarn_encoder *h);
/* Frame end: feeds the bits spent back; *filler receives the filler bytes. */
int zarn_ratecontrol_end(zarn_encoder *h, int bits, int *filler);
/* The closing info line. */
void zarn_ratecontrol_final_report(zarn_encoder *h);

/* QP of macroblock mb.i_mb_xy. */
int zarn_ratecontrol_qp_for_mb(zarn_encoder *h);
/* After every macroblock: 0, or -1 when the current row must be coded again. */
int zarn_ratecontrol_mb_update(zarn_encoder *h, int bits);

/* Frame threads: cur starts the next frame after prev; next ends next. */
void zarn_ratecontrol_thread_sync(zarn_encoder *cur, zarn_encoder *prev, zarn_encoder *next);
/* Slice threads: the frame's decision and planned size shared out over the
 * bands before they run, and their results merged once they are coded. */
void zarn_ratecontrol_slices_distribute(zarn_encoder *h);
void zarn_ratecontrol_slices_merge(zarn_encoder *h);

/* The running estimate of a frame's size is rewritten by its own thread at every
 * row and read by the threads that plan the frames after it: relaxed atomic
 * access, as the readers want a recent value, not an ordering. */
static inline void rc_estimate_store(zarn_ratecontrol *rc, float bits)
{
    __atomic_store(&rc->frame_bits_estimated, &bits, __ATOMIC_RELAXED);
}
static inline float rc_estimate_load(const zarn_ratecontrol *rc)
{
    float bits;
    __atomic_load(&rc->frame_bits_estimated, &bits, __ATOMIC_RELAXED);
    return bits;
}

/* Frame type of an input frame from the first pass (AUTO without statistics). */
int zarn_ratecontrol_stats_frame_type(zarn_encoder *h, int frame);
/* A later pass orders list-0 references 1.. by their first-pass use; 0, or
 * -1 when the first pass had another reference count. */
int zarn_ratecontrol_ref_order(zarn_encoder *h);
/* A later pass's P-frame takes the first pass's explicit weights. */
void zarn_ratecontrol_stats_weights(zarn_encoder *h, zarn_frame *frame);
/* Before a buffering-period message: the initial CPB removal delay and offset. */
void zarn_ratecontrol_cpb_fullness(zarn_encoder *h);
/* The constant-QP switch past the end of the first pass is staged on the main
 * context; each frame context takes it here, at its next thread sync. */
void zarn_ratecontrol_take_staged_switch(zarn_encoder *h);

/* ---- Adaptive quantisation and the MB-tree file (ratecontrol_aq.cpp,
 * ratecontrol_mbtree.cpp) ---------------------------------------------------- */

/* log2(v) for v > 0 from a table, to about five places. */
float zarn_log2_table(uint32_t v);
/* AC energy of macroblock (x, y) of the frame's source; adds to its plane sums. */
uint32_t zarn_aq_mb_energy(zarn_encoder *h, int x, int y, zarn_frame *frame);
/* QP offsets, lowres weights and plane sums of an input frame; offsets are the
 * caller's per-macroblock offsets or NULL. */
void zarn_aq_frame_offsets(zarn_encoder *h, zarn_frame *frame, const float *offsets);

/* MB-tree statistics files named after the statistics file; 0 or -1 with a
 * message. */
int zarn_mbtree_output_open(zarn_encoder *h, const char *stats_name);
/* At open: the input (statistics read) or the output, and the grid. */
int zarn_mbtree_files_setup(zarn_encoder *h);
int zarn_mbtree_input_open(zarn_encoder *h, const char *stats_name);
/* Record buffers and the resampling filter for a first pass of file_width x
 * file_height pixels (this encode's size when only writing). */
int zarn_mbtree_grid_setup(zarn_encoder *h, int file_width, int file_height);
/* Frame end of a first pass: the record of a reference frame. */
int zarn_mbtree_frame_write(zarn_encoder *h);
/* Closes the output; it takes its final name only when b_complete and every
 * byte was written, else the temporary stays and -1 is returned. */
int zarn_mbtree_output_close(zarn_encoder *h, int b_complete);
void zarn_mbtree_reader_free(zarn_ratecontrol *rc);
/* In place of zarn_aq_frame_offsets when MB-tree statistics are read. */
int zarn_ratecontrol_mbtree_read(zarn_encoder *h, zarn_frame *frame, float *offsets);

#endif
