/*
 * context.h: the encoder context, one flat record per frame thread, slice thread
 * and lookahead thread, each a whole copy of the main context.
 *
 * Field groups, in order:
 *   1 param            2 thread table       3 NAL output
 *   4 per-frame state (copied from thread to thread; ends where the per-MB
 *     array pointers of mb begin)
 *   5 dct buffers      6 mb                 7 rate control
 *   8 statistics       9 noise reduction   10 chroma sizes, scratch, saved rows
 *  11 kernel tables   12 lookahead
 */
#ifndef ZARN_CONTEXT_H
#define ZARN_CONTEXT_H

#include "common/common.h"
#include "common/thread.h"
#include "common/bitstream.h"
#include "common/cabac.h"
#include "common/frame.h"
#include "common/paramsets.h"
#include "common/macroblock.h"
#include "common/pixel.h"
#include "common/mc.h"
#include "common/dct.h"
#include "common/quant.h"
#include "common/intra_pred.h"
#include "common/deblock.h"

struct zarn_worker_pool;
struct zarn_ratecontrol;
struct zarn_lookahead;

/* Per-frame counters, cleared at the start of every frame job, then the
 * cumulative statistics of the encode. */
typedef struct zarn_encoder_stats {
    struct {
        int i_mv_bits;
        int i_tex_bits;
        int i_misc_bits;
        int i_mb_count[19];
        int i_direct_score[2];        /* [0] temporal, [1] spatial */
        int i_mb_partition[17];       /* by partition or sub-partition code */
        int i_mb_count_ref[2][32];    /* per list and reference index */
        int i_mb_count_8x8dct[2];     /* inter MBs with luma coefficients, of which 8x8 */
        int i_mb_cbp[6];              /* even intra, odd inter: luma, chroma DC, chroma AC */
        int i_mb_pred_mode[4][13];    /* 16x16, 8x8, 4x4, chroma */
        int i_mb_field[3];            /* field MBs: intra, inter, skip */
        int64_t i_ssd[3];             /* reconstruction against source, per plane */
        double f_ssim;
        int i_ssim_cnt;
    } frame;
    /* Cumulative, by slice type P, B, I where indexed by 3. */
    double f_frame_qp[3];
    double f_frame_duration[3];
    double f_ssd_global[3];
    double f_psnr_average[3];
    double f_psnr_mean_y[3];
    double f_psnr_mean_u[3];
    double f_psnr_mean_v[3];
    double f_ssim_mean_y[3];
    int64_t i_mb_count[3][19];
    int64_t i_mb_partition[2][17];
    int64_t i_mb_count_8x8dct[2];
    int64_t i_mb_count_ref[2][2][32];
    int64_t i_mb_cbp[6];
    int64_t i_mb_pred_mode[4][13];
    int64_t i_mb_field[3];
    int i_direct_score[2];
    int i_direct_frames[2];
    int i_wpred[2];
    int i_consecutive_bframes[ZARN_B_RUN_MAX + 1];
    int i_frame_count[3];
    int64_t i_frame_size[3];
} zarn_encoder_stats;

/* Per-list, per-QP quantisation tables (built from the quant matrices), one row
 * per coded QP (0..ZARN_QP_MAX_SPEC). */
typedef struct zarn_quant_tables {
    int (*dequant_4x4[4])[16];      /* [list][qp % 6][coef] */
    int (*dequant_8x8[4])[64];
    int (*inverse_mf_4x4[4])[16];   /* [list][qp][coef], for RD reconstruction */
    int (*inverse_mf_8x8[4])[64];
    ucoef (*mf_4x4[4])[16];         /* [list][qp][coef], forward multipliers */
    ucoef (*mf_8x8[4])[64];
    ucoef (*bias_4x4[4])[16];       /* deadzone rounding */
    ucoef (*bias_8x8[4])[64];
    ucoef (*nearest_bias_4x4[4])[16]; /* round-to-nearest, for trellis */
    ucoef (*nearest_bias_8x8[4])[64];
} zarn_quant_tables;

struct zarn_encoder {
    /* 1 */
    zarn_param param;

    /* 2: thread table */
    zarn_encoder *thread[ZARN_THREAD_MAX + 1];
    zarn_encoder *lookahead_contexts[ZARN_LOOKAHEAD_THREAD_MAX];
    int b_worker_active;
    int i_next_thread;
    int i_slice_thread_index;
    int i_band_slices; /* sliced threads: slices this band started in the frame */
    int i_thread_row_start;
    int i_thread_row_end;
    int i_thread_pass;
    struct zarn_worker_pool *thread_pool;
    struct zarn_worker_pool *lookahead_pool;
    /* Frame threads: the context's synchronised state as its frame job found
     * it when submitted, for the next context to start from while the job
     * runs and rewrites the live fields. */
    zarn_encoder *sync_snapshot;
    zarn_mutex mutex;
    zarn_cond pass_cond;

    /* 3: NAL output */
    struct {
        int i_nal;
        int i_nal_capacity;
        zarn_nal *nal;
        int i_buffer_size;
        uint8_t *p_buffer;
        zarn_bit_writer writer;
        int i_size_only_bits;
    } out;
    uint8_t *framed_nal_buffer;
    int framed_nal_buffer_size;
    zarn_encoder *reconfig_copy;
    int b_reconfig;

    /* 4: per-frame state */
    int i_frame;
    int i_frame_num;
    int i_thread_frames;
    int i_nal_type;
    int i_nal_ref_idc;
    int64_t i_field_count;
    int64_t i_field_count_frame;
    int64_t i_last_duration;
    int64_t i_coded_field_count;
    int64_t i_cpb_delay;
    int64_t i_coded_field_count_ahead;
    int64_t i_cpb_delay_ahead;
    int64_t i_cpb_delay_offset;
    int64_t i_cpb_delay_offset_next;
    int b_intra_refresh_requested;
    int64_t i_prev_idr_pts;
    int i_idr_pic_id;
    zarn_quant_tables quant_tables;
    ucoef (*denoise_offsets_high_qp)[4][64]; /* [18 QPs above the coded range][category][coef] */
    uint16_t *mv_cost[ZARN_QP_MAX + 1];
    uint16_t *mv_cost_fullpel[ZARN_QP_MAX + 1][4];
    const uint8_t *chroma_qp_map;
    zarn_slice_header sh;
    zarn_sps sps[1];
    zarn_pps pps[1];
    int b_sh_saved;
    zarn_slice_header sh_saved;
    zarn_cabac cabac;
    struct {
        zarn_frame **current;
        zarn_frame **recycled[2];
        zarn_frame **recycled_blank;
        zarn_frame *reference[ZARN_REF_MAX + 2];
        int i_prev_keyframe;
        int i_prev_idr_frame;
        int i_open_gop_poc;
        int i_input_count;
        int i_dpb_size;
        int i_max_refs_l0;
        int i_max_refs_l1;
        int i_delay;
        int i_b_delay;
        int64_t i_dts_shift;
        int64_t i_pts_first;
        int64_t pts_ring[2];
        int64_t i_max_pts_seen;
        int64_t i_max_pts_seen_prev;
        int b_have_lowres;
        int b_sub8x8_integral;
    } frames;
    zarn_frame *fenc;
    zarn_frame *recon_frame;
    int i_ref[2];
    zarn_frame *ref_list[2][ZARN_REF_MAX + 3];
    zarn_frame *ref_nearest[2];
    int b_list_reorder[2];
    int64_t i_initial_cpb_removal_delay;
    int64_t i_initial_cpb_removal_delay_offset;
    int64_t i_pipeline_first_pts;

    /* 5: coefficient buffers of the current macroblock */
    struct {
        ZARN_ALIGNED(32) coef dc16x16[3][16];  /* per plane, for intra 16x16 */
        ZARN_ALIGNED(32) coef dc_chroma[2][8]; /* 2x2 or 2x4 chroma DC */
        ZARN_ALIGNED(32) coef block8x8[12][64];
        ZARN_ALIGNED(32) coef block4x4[48][16];
    } dct;

    /* 6: macroblock context; its per-MB array pointers end the copied range of
     * group 4 */
    zarn_mb_context mb;

    /* 7 */
    struct zarn_ratecontrol *rc;

    /* 8: statistics */
    zarn_encoder_stats stat;

    /* 9: noise reduction */
    uint32_t (*denoise_sums)[64];
    uint32_t *denoise_counts;
    ucoef (*denoise_offsets)[64];
    ZARN_ALIGNED(32) uint32_t denoise_sums_storage[2][4][64];
    uint32_t denoise_counts_storage[2][4];
    ZARN_ALIGNED(32) ucoef denoise_offsets_storage[4][64];

    /* 10 */
    uint8_t chroma_partition_size[7];
    int16_t *scratch_buffer;
    int16_t *scratch_buffer2;
    pixel *intra_border_backup[5][3]; /* unfiltered bottom rows for intra prediction */
    uint8_t (*deblock_strength[2])[2][8][4];

    /* 11: kernel tables */
    zarn_intra_kernels intra_kernels;
    zarn_pixel_kernels pixel_kernels;
    zarn_mc_kernels mc_kernels;
    zarn_dct_kernels dct_kernels;
    zarn_zigzag_kernels zigzag_kernels;
    zarn_zigzag_kernels zigzag_field_kernels;
    zarn_zigzag_kernels zigzag_frame_kernels;
    zarn_quant_kernels quant_kernels;
    zarn_deblock_kernels deblock_kernels;
    zarn_bitstream_kernels bitstream_kernels;

    /* 12 */
    struct zarn_lookahead *lookahead;
};

/* Whether macroblock row mb_y lies in the rows this context codes. A slice
 * thread codes one band of rows as its own slices; the rows above belong to
 * another thread, which may still be writing them, and lie outside this
 * thread's slices anyway, so nothing of them may steer the coding. Every row
 * above 0 is in when the frame is not split into bands. */
static inline int zarn_row_in_band(const zarn_encoder *h, int mb_y)
{
    return mb_y >= h->i_thread_row_start;
}

/* chroma_format_idc of the stream (1, 2 or 3); always 4:2:0 in the builds
 * that have no other, so their chroma branches fold away. */
static inline int zarn_chroma_format(const zarn_encoder *h)
{
#if ZARN_CHROMA_ALL
    return h->sps->i_chroma_format_idc;
#else
    (void)h;
    return ZARN_CHROMA_420;
#endif
}

#endif
