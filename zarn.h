/*
 * zarn.h: the C interface of the zarn H.264/AVC encoder library.
 *
 * This header is enough on its own: an outside C or C++ program includes it and
 * links one build's static library (libzarn-8bit-all.a, ...). The sample bit depth
 * and the chroma formats a library supports are fixed when it is built; the
 * constants zarn_build_bit_depth and zarn_build_chroma_format report them.
 */
#ifndef ZARN_H
#define ZARN_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZARN_BUILD 147

/* ---- Build description ------------------------------------------------------ */

/* Sample bit depth of this library (8, 9 or 10). */
extern const int zarn_build_bit_depth;
/* 0 when every chroma format is supported, else the only colour space (ZARN_CSP_I420). */
extern const int zarn_build_chroma_format;
/* " r<revision> <commit> Velto [<depth>-bit@<all|4:2:0> X86]" */
extern const char zarn_version_string[];

/* ---- CPU capability flags --------------------------------------------------- */

#define ZARN_CPU_CMOV            0x0000001u
#define ZARN_CPU_MMX             0x0000002u
#define ZARN_CPU_MMX2            0x0000004u /* MMX extensions, "MMX2" or "MMXEXT" */
#define ZARN_CPU_SSE             0x0000008u
#define ZARN_CPU_SSE2            0x0000010u
#define ZARN_CPU_SSE3            0x0000020u
#define ZARN_CPU_SSSE3           0x0000040u
#define ZARN_CPU_SSE4            0x0000080u /* SSE4.1 */
#define ZARN_CPU_SSE42           0x0000100u
#define ZARN_CPU_LZCNT           0x0000200u
#define ZARN_CPU_AVX             0x0000400u /* with OS support for the wide registers */
#define ZARN_CPU_XOP             0x0000800u
#define ZARN_CPU_FMA4            0x0001000u
#define ZARN_CPU_FMA3            0x0002000u
#define ZARN_CPU_AVX2            0x0004000u
#define ZARN_CPU_BMI1            0x0008000u
#define ZARN_CPU_BMI2            0x0010000u
#define ZARN_CPU_CACHE32         0x0020000u
#define ZARN_CPU_CACHE64         0x0040000u
#define ZARN_CPU_SSE2_SLOW       0x0080000u
#define ZARN_CPU_SSE2_FAST       0x0100000u
#define ZARN_CPU_SLOW_SHUFFLE    0x0200000u
#define ZARN_CPU_UNALIGNED_STACK 0x0400000u
#define ZARN_CPU_SLOW_CTZ        0x0800000u
#define ZARN_CPU_SLOW_ATOM       0x1000000u
#define ZARN_CPU_SLOW_PSHUFB     0x2000000u
#define ZARN_CPU_SLOW_PALIGNR    0x4000000u

/* Capability-name table: cumulative masks for the instruction-set rows; a row
 * with an empty name ends it. */
typedef struct zarn_cpu_name {
    char name[16];
    uint32_t flags;
} zarn_cpu_name;
extern const zarn_cpu_name zarn_cpu_names[];

/* ---- Named constants of the parameter record -------------------------------- */

#define ZARN_LOG_NONE    (-1)
#define ZARN_LOG_ERROR   0
#define ZARN_LOG_WARNING 1
#define ZARN_LOG_INFO    2
#define ZARN_LOG_DEBUG   3

#define ZARN_CSP_MASK         0x00ff
#define ZARN_CSP_VALUE_MASK   0x00ff
#define ZARN_CSP_NONE         0x0000
#define ZARN_CSP_I420         0x0001 /* yuv 4:2:0 planar */
#define ZARN_CSP_YV12         0x0002 /* yvu 4:2:0 planar */
#define ZARN_CSP_NV12         0x0003 /* yuv 4:2:0, interleaved chroma */
#define ZARN_CSP_NV21         0x0004 /* yuv 4:2:0, interleaved chroma, v first */
#define ZARN_CSP_I422         0x0005
#define ZARN_CSP_YV16         0x0006
#define ZARN_CSP_NV16         0x0007
#define ZARN_CSP_V210         0x0008 /* 10-bit 4:2:2 packed */
#define ZARN_CSP_I444         0x0009
#define ZARN_CSP_YV24         0x000a
#define ZARN_CSP_BGR          0x000b
#define ZARN_CSP_BGRA         0x000c
#define ZARN_CSP_RGB          0x000d
#define ZARN_CSP_MAX          0x000e /* end of the list */
#define ZARN_CSP_FLAG_VFLIP   0x1000 /* picture stored bottom-up */
#define ZARN_CSP_FLAG_16BIT   0x2000 /* 16-bit samples */

#define ZARN_ANALYSE_I4x4 0x0001
#define ZARN_ANALYSE_I8x8 0x0002
#define ZARN_ANALYSE_P8x8 0x0010
#define ZARN_ANALYSE_P4x4 0x0020
#define ZARN_ANALYSE_B8x8 0x0100

#define ZARN_DIRECT_PRED_NONE     0
#define ZARN_DIRECT_PRED_SPATIAL  1
#define ZARN_DIRECT_PRED_TEMPORAL 2
#define ZARN_DIRECT_PRED_AUTO     3

#define ZARN_ME_DIA  0
#define ZARN_ME_HEX  1
#define ZARN_ME_UMH  2
#define ZARN_ME_ESA  3
#define ZARN_ME_TESA 4

#define ZARN_B_ADAPT_NONE    0
#define ZARN_B_ADAPT_FAST    1
#define ZARN_B_ADAPT_TRELLIS 2

#define ZARN_B_PYRAMID_NONE   0
#define ZARN_B_PYRAMID_STRICT 1
#define ZARN_B_PYRAMID_NORMAL 2

#define ZARN_WEIGHTP_NONE   0
#define ZARN_WEIGHTP_SIMPLE 1
#define ZARN_WEIGHTP_SMART  2

#define ZARN_RC_CQP 0
#define ZARN_RC_CRF 1
#define ZARN_RC_ABR 2

#define ZARN_AQ_NONE     0
#define ZARN_AQ_VARIANCE 1
#define ZARN_AQ_AUTOVARIANCE 2
#define ZARN_AQ_AUTOVARIANCE_BIASED 3

#define ZARN_CQM_FLAT   0
#define ZARN_CQM_JVT    1
#define ZARN_CQM_CUSTOM 2

#define ZARN_NAL_HRD_NONE 0
#define ZARN_NAL_HRD_VBR  1
#define ZARN_NAL_HRD_CBR  2

#define ZARN_KEYINT_INFINITE 0x40000000

#define ZARN_OPTS_INFO     0x01
#define ZARN_OPTS_OPTIONS  0x02
#define ZARN_OPTS_PREINFO  0x10
#define ZARN_OPTS_POSTINFO 0x20
#define ZARN_OPTS_PREOPT   0x40
#define ZARN_OPTS_POSTOPT  0x80

/* Value-name lists of the parser, NULL-terminated; an empty name is a reserved
 * code that keeps the later positions equal to the H.264 codes. */
extern const char * const zarn_direct_pred_names[];
extern const char * const zarn_motion_est_names[];
extern const char * const zarn_b_pyramid_names[];
extern const char * const zarn_overscan_names[];
extern const char * const zarn_vidformat_names[];
extern const char * const zarn_fullrange_names[];
extern const char * const zarn_colorprim_names[];
extern const char * const zarn_transfer_names[];
extern const char * const zarn_colmatrix_names[];
extern const char * const zarn_nal_hrd_names[];
extern const char * const zarn_log_file_level_names[];
extern const char * const zarn_preset_names[];
extern const char * const zarn_tune_names[];

/* ---- Parameter record ------------------------------------------------------- */

struct zarn_param;
struct zarn_nal;
typedef struct zarn_encoder zarn_encoder;

/* A rate-control zone: frames i_start..i_end get a forced QP or a bit-rate factor,
 * and optionally their own parameters. */
typedef struct zarn_zone {
    int i_start, i_end;
    int b_force_qp;
    int i_qp;
    float f_bitrate_factor;
    struct zarn_param *param;
} zarn_zone;

typedef struct zarn_param {
    /* CPU and threads */
    uint32_t cpu;
    int i_threads;
    int i_lookahead_threads;
    int b_sliced_threads;
    int b_deterministic;
    int b_cpu_independent;
    int i_sync_lookahead;

    /* Video properties */
    int i_width;
    int i_height;
    int i_csp;
    int i_level_idc;
    int b_level_force;
    int i_profile_idc;
    int b_profile_force;
    int i_frames_to_encode;
    int i_nal_hrd;

    struct {
        int i_sar_height;
        int i_sar_width;
        int i_overscan;
        int i_videoformat;
        int b_fullrange;
        int i_colorprim;
        int i_transfer;
        int i_colormatrix;
        int i_chromaloc;
    } vui;

    /* Bitstream parameters */
    int i_frameref;
    int i_dpb_size;
    int i_keyint;
    int i_keyint_min;
    int i_scenecut;
    int b_intra_refresh;
    int i_bframes;
    int i_b_adapt;
    int i_b_bias;
    int i_b_pyramid;
    int b_open_gop;
    int b_bluray_compat;
    int i_avcintra_class;
    int b_deblock;
    int i_deblock_alpha_offset;
    int i_deblock_beta_offset;
    int b_cabac;
    int i_cabac_init_idc;
    int b_interlaced;
    int b_constrained_intra;
    int i_cqm;
    char *psz_cqmfile;
    uint8_t cqm4iy[16];
    uint8_t cqm4py[16];
    uint8_t cqm4ic[16];
    uint8_t cqm4pc[16];
    uint8_t cqm8iy[64];
    uint8_t cqm8py[64];
    uint8_t cqm8ic[64];
    uint8_t cqm8pc[64];

    /* Logging */
    void (*pf_log)(void *opaque, int level, const char *fmt, va_list args);
    void *p_log_opaque;
    int i_log_level;
    int i_log_file_level;
    char *psz_log_file;
    int b_complete_recon;
    int b_stylish;
    char *psz_dump_yuv;

    /* Encoder analysis */
    struct {
        uint32_t intra_partitions;
        uint32_t inter_partitions;
        int b_8x8dct;
        int i_weightp;
        int b_weightb;
        int i_direct;
        int i_chroma_qp_offset;
        int i_me;
        int i_me_range;
        int i_mv_range;
        int i_mv_range_thread;
        int i_subme;
        int b_chroma_me;
        int b_mixed_refs;
        int i_trellis;
        int b_fast_pskip;
        int b_dct_decimate;
        int i_nr;
        int i_fgo;
        float f_psy_rd;
        float f_psy_rd_trellis;
        int b_psy;
        int b_mb_flags;
        int b_mb_flags_update;
        int i_deadzone[2]; /* [0] inter, [1] intra */
        int b_psnr;
        int b_ssim;
    } analyse;

    /* Rate control */
    struct {
        int i_rc_mode;
        int i_qp_constant;
        int i_qp_min_type[3]; /* indexed P, B, I */
        int i_qp_max_type[3];
        int i_qp_min;
        int i_qp_max;
        int i_qp_step;
        int i_bitrate;
        float f_crf;
        float f_crf_max;
        float f_ratetol;
        int i_vbv_maxrate;
        int i_vbv_bufsize;
        float f_vbv_init;
        float f_ip_factor;
        float f_pb_factor;
        int b_filler;
        int i_aq_mode;
        float f_aq_strength;
        float f_fade_compensate;
        int b_mbtree;
        int i_rc_lookahead;
        int b_stat_write;
        char *psz_stat_out;
        int b_stat_read;
        char *psz_stat_in;
        float f_qcomp;
        float f_qblur;
        float f_cplxblur;
        zarn_zone *zones;
        int i_zones;
        char *psz_zones;
    } rc;

    /* Bitstream cropping rectangle */
    struct {
        uint32_t i_left;
        uint32_t i_top;
        uint32_t i_right;
        uint32_t i_bottom;
    } crop_rect;

    int i_frame_packing;

    /* Muxing parameters */
    int b_aud;
    int b_repeat_headers;
    int b_annexb;
    int i_sps_id;
    int b_variable_rate_input;
    int b_pulldown;
    uint32_t i_fps_num;
    uint32_t i_fps_den;
    int b_no_fps_correction;
    uint32_t i_timebase_num;
    uint32_t i_timebase_den;

    int i_opts;
    char *psz_preinfo;
    char *psz_postinfo;
    char *psz_preopt;
    char *psz_postopt;

    int b_tff;
    int b_pic_struct;
    int b_fake_interlaced;
    int b_stitchable;

    int b_opencl;
    int i_opencl_device;
    void *p_opencl_device_handle;
    char *psz_opencl_clbin;

    /* Slicing parameters */
    int i_slice_max_size;
    int i_slice_max_mbs;
    int i_slice_min_mbs;
    int i_slices;
    int i_slices_max;

    /* Called on the caller's record once the encoder has copied it. */
    void (*pf_free_self)(void *param);
    /* Receives each NAL unit, raw and unframed, the moment it is finished. */
    void (*pf_nal_process)(zarn_encoder *h, struct zarn_nal *nal, void *opaque);
} zarn_param;

/* The default log callback: "zarn [level]: message" on standard error. */
void zarn_log_to_stderr(void *opaque, int level, const char *fmt, va_list args);

/* Fills the record with the library defaults (runs processor detection). */
void zarn_param_default(zarn_param *param);
/* Defaults, then applies a preset ("ultrafast" .. "placebo" or 0..9) and tunes
 * separated by any of ",./-+". 0, or -1 after a bad preset or tune. */
int zarn_param_default_with_preset(zarn_param *param, const char *preset, const char *tune);
/* Sets one field by its key: 0, -1 for an unknown key, -2 for a bad value.
 * A text value is stored as a copy made with the C library's strdup; the
 * record's owner releases it with free (the library never does: an earlier
 * copy of the same field is replaced, not released, except the "opts" texts). */
int zarn_param_set_by_name(zarn_param *param, const char *name, const char *value);
/* Lowers the costly settings of a first pass (statistics written, not read). */
void zarn_param_first_pass_speedup(zarn_param *param);
/* Brings the record within a profile ("baseline" .. "high444") and named devices. */
int zarn_param_restrict_to_profile(zarn_param *param, const char *profile, const char *device);
/* The options line; release it with zarn_free_aligned. with_resolution 1 prefixes
 * the picture properties. NULL when the allocation fails. */
char *zarn_param_to_string(const zarn_param *param, int with_resolution);

/* ---- Pictures ---------------------------------------------------------------- */

#define ZARN_FRAMETYPE_AUTO  0x0000
#define ZARN_FRAMETYPE_IDR   0x0001
#define ZARN_FRAMETYPE_I     0x0002
#define ZARN_FRAMETYPE_P     0x0003
#define ZARN_FRAMETYPE_B_REF 0x0004 /* B used as reference */
#define ZARN_FRAMETYPE_B     0x0005
#define ZARN_FRAMETYPE_KEY   0x0006 /* IDR or I, as the open-GOP setting decides */
#define ZARN_FRAMETYPE_IS_I(x) ((x) == ZARN_FRAMETYPE_IDR || (x) == ZARN_FRAMETYPE_I || (x) == ZARN_FRAMETYPE_KEY)
#define ZARN_FRAMETYPE_IS_B(x) ((x) == ZARN_FRAMETYPE_B || (x) == ZARN_FRAMETYPE_B_REF)

typedef enum {
    ZARN_PICSTRUCT_AUTO = 0,
    ZARN_PICSTRUCT_FRAME = 1,
    ZARN_PICSTRUCT_TOP_FIELD = 2,
    ZARN_PICSTRUCT_BOTTOM_FIELD = 3,
    ZARN_PICSTRUCT_TOP_THEN_BOTTOM = 4,
    ZARN_PICSTRUCT_BOTTOM_THEN_TOP = 5,
    ZARN_PICSTRUCT_TOP_BOTTOM_TOP_REPEAT = 6,
    ZARN_PICSTRUCT_BOTTOM_TOP_BOTTOM_REPEAT = 7,
    ZARN_PICSTRUCT_FRAME_DOUBLING = 8,
    ZARN_PICSTRUCT_FRAME_TRIPLING = 9
} zarn_pic_struct;

typedef struct zarn_image {
    int i_csp;
    int i_plane;
    int i_stride[4];  /* bytes per row of each plane */
    uint8_t *plane[4];
} zarn_image;

typedef struct zarn_picture_side_data {
    float *qp_offsets;                  /* one QP offset per macroblock, or NULL */
    void (*qp_offsets_free)(void *);    /* called once the offsets are used */
    uint8_t *mb_flags;                  /* one flag byte per macroblock, or NULL */
    void (*mb_flags_free)(void *);      /* called when the frame is released */
    double f_ssim;
    double f_psnr_avg;
    double f_psnr[3];
    double f_effective_crf;
} zarn_picture_side_data;

typedef struct zarn_hrd {
    double cpb_initial_arrival_time;
    double cpb_final_arrival_time;
    double cpb_removal_time;
    double dpb_output_time;
} zarn_hrd;

typedef struct zarn_sei_payload {
    int i_payload_size;
    int i_payload_type;
    uint8_t *payload;
} zarn_sei_payload;

typedef struct zarn_sei {
    int i_payloads;
    zarn_sei_payload *payloads;
    void (*pf_payload_free)(void *);
} zarn_sei;

typedef struct zarn_picture {
    int i_type;
    int i_forced_qp;     /* forced QP + 1; 0 = none */
    int i_pic_struct;
    int b_keyframe;
    int64_t i_pts;
    int64_t i_dts;
    zarn_param *param;   /* parameters to switch to from this picture on, or NULL */
    zarn_image image;
    zarn_picture_side_data side_data;
    zarn_hrd hrd_times;
    zarn_sei user_sei;
    void *opaque;
} zarn_picture;

void zarn_picture_clear(zarn_picture *pic);
int zarn_picture_alloc_planes(zarn_picture *pic, int i_csp, int i_width, int i_height);
int zarn_picture_free_planes(zarn_picture *pic);

/* Frame-rate and time-base fractions. */
void zarn_fps_snap_ntsc(uint32_t *num, uint32_t *den);
void zarn_gcd_reduce(uint32_t *num, uint32_t *den);
void zarn_gcd_reduce64(uint64_t *num, uint64_t *den);

/* Aligned memory: every block the library hands out (the options string among
 * them) is released with zarn_free_aligned. */
void *zarn_alloc_aligned(int64_t size);
void zarn_free_aligned(void *p);

/* ---- NAL units --------------------------------------------------------------- */

enum zarn_nal_unit_type {
    ZARN_NAL_UNKNOWN = 0,
    ZARN_NAL_SLICE = 1,
    ZARN_NAL_SLICE_DPA = 2,
    ZARN_NAL_SLICE_DPB = 3,
    ZARN_NAL_SLICE_DPC = 4,
    ZARN_NAL_SLICE_IDR = 5,
    ZARN_NAL_SEI = 6,
    ZARN_NAL_SPS = 7,
    ZARN_NAL_PPS = 8,
    ZARN_NAL_AUD = 9,
    ZARN_NAL_FILLER = 12
};

enum zarn_nal_priority {
    ZARN_NAL_PRIORITY_DISPOSABLE = 0,
    ZARN_NAL_PRIORITY_LOW = 1,
    ZARN_NAL_PRIORITY_HIGH = 2,
    ZARN_NAL_PRIORITY_HIGHEST = 3
};

typedef struct zarn_nal {
    int i_ref_idc;
    int i_type;
    int b_four_byte_start_code;
    int i_first_mb;
    int i_last_mb;
    int i_payload;
    uint8_t *p_payload;
    int i_zero_fill;
} zarn_nal;

/* ---- Encoder ----------------------------------------------------------------- */

zarn_encoder *zarn_encoder_open(zarn_param *param);
/* Copies the encoder's current settings. Their strings are the encoder's own
 * copies: valid until zarn_encoder_destroy, not to be released by the caller. */
void zarn_encoder_get_params(zarn_encoder *h, zarn_param *param);
int zarn_encoder_set_params(zarn_encoder *h, zarn_param *param);
int zarn_encoder_headers(zarn_encoder *h, zarn_nal **pp_nal, int *pi_nal);
/* Framed byte count of one frame, 0 while frames are buffered, -1 on failure.
 * pic_in NULL flushes. pp_nal, pi_nal and pic_out are required (the returned
 * frame's units and output picture go there): a call without them is
 * refused with -1. */
int zarn_encoder_encode(zarn_encoder *h, zarn_nal **pp_nal, int *pi_nal,
                        zarn_picture *pic_in, zarn_picture *pic_out);
int zarn_encoder_frames_pending(zarn_encoder *h);
int zarn_encoder_max_pending(zarn_encoder *h);
void zarn_encoder_request_refresh(zarn_encoder *h);
int zarn_encoder_invalidate_reference(zarn_encoder *h, int64_t pts);
/* Closes the encoder. Statistics written (rc.b_stat_write) are written under
 * temporary names (<stats>.temp, <stats>.mbtree.temp) and take their final
 * names here only after a complete pass: every frame handed in coded (the
 * encoder flushed until zarn_encoder_frames_pending is 0), no call failed and
 * every byte written; otherwise the temporary files stay. A caller learns that
 * the pass completed when the final names exist and the temporary ones do
 * not. */
void zarn_encoder_destroy(zarn_encoder *h);

#ifdef __cplusplus
}
#endif

#endif
