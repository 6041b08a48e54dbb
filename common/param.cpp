/*
 * param.cpp: the library defaults of the parameter record and the name lists
 * through which its values are written as text.
 */
#include "common/common.h"
#include "common/cpu.h"

/* An empty name is a reserved code: it keeps the later positions equal to the
 * codes of the standard and is never matched. */
extern "C" const char * const zarn_direct_pred_names[] = {"none", "spatial", "temporal", "auto", NULL};
// A name's position is the value that the parser stores in i_me, so the order must match the
// ZARN_ME codes.
extern "C" const char * const zarn_motion_est_names[] = {"dia", "hex", "umh", "esa", "tesa", NULL};
extern "C" const char * const zarn_b_pyramid_names[] = {"none", "strict", "normal", NULL};
extern "C" const char * const zarn_overscan_names[] = {"undef", "show", "crop", NULL};
// "undef" is position 5, the value zarn_param_default gives i_videoformat.
extern "C" const char * const zarn_vidformat_names[] = {"component", "pal", "ntsc", "secam", "mac",
                                                        "undef", NULL};
extern "C" const char * const zarn_fullrange_names[] = {"off", "on", NULL};
// "undef" is position 2, the default of both i_colorprim and i_transfer. Removing a reserved entry
// would shift that code and those after it.
extern "C" const char * const zarn_colorprim_names[] = {"", "bt709", "undef", "", "bt470m", "bt470bg",
                                                        "smpte170m", "smpte240m", "film", "bt2020",
                                                        NULL};
extern "C" const char * const zarn_transfer_names[] = {"", "bt709", "undef", "", "bt470m", "bt470bg",
                                                       "smpte170m", "smpte240m", "linear", "log100",
                                                       "log316", "iec61966-2-4", "bt1361e",
                                                       "iec61966-2-1", "bt2020-10", "bt2020-12", NULL};
// Position 0 is a real choice here, so a zeroed field would already select "GBR"; the default is
// therefore -1.
extern "C" const char * const zarn_colmatrix_names[] = {"GBR", "bt709", "undef", "", "fcc", "bt470bg",
                                                        "smpte170m", "smpte240m", "YCgCo", "bt2020nc",
                                                        "bt2020c", NULL};
extern "C" const char * const zarn_nal_hrd_names[] = {"none", "vbr", "cbr", NULL};
/* Stored as position - 1, so that "none" is ZARN_LOG_NONE. */
extern "C" const char * const zarn_log_file_level_names[] = {"none", "error", "warning", "info", "debug",
                                                             NULL};

/* Index order: a preset may be given by its position. */
extern "C" const char * const zarn_preset_names[] = {"ultrafast", "superfast", "veryfast", "faster",
                                                     "fast", "medium", "slow", "slower", "veryslow",
                                                     "placebo", NULL};
/* The order in which a tune token is compared: a token that begins with a name
 * selects it. */
extern "C" const char * const zarn_tune_names[] = {"film", "animation", "grain", "stillimage", "psnr",
                                                   "ssim", "fastdecode", "zerolatency", "touhou", NULL};

/* Both statistics names point here until "stats" gives private copies; the
 * record is never asked to free them. */
static char default_stats_name[] = "zarn_2pass.log";

// Overwrites the whole record without releasing anything, so texts held by a record in use must be
// released first.
void zarn_param_default(zarn_param *p)
{
    /* Every field not named below is 0 or NULL. */
    memset(p, 0, sizeof(*p));

    // The capabilities are detected on the running machine, so this default can differ between
    // machines.
    p->cpu = zarn_cpu_flags_detect();
    // 0 is what "auto" stores for both thread counts, while the synchronous lookahead uses -1 for
    // it.
    p->i_threads = 0;
    p->i_lookahead_threads = 0;
    p->b_deterministic = 1;
    p->i_sync_lookahead = -1;

    p->i_csp = ZARN_CSP_I420;
    p->i_level_idc = -1;
    p->i_nal_hrd = ZARN_NAL_HRD_NONE;

    p->vui.i_overscan = 0;
    p->vui.i_videoformat = 5;
    // 0 would mean "off" in the name list, so -1 marks that no range was chosen.
    p->vui.b_fullrange = -1;
    p->vui.i_colorprim = 2;
    p->vui.i_transfer = 2;
    p->vui.i_colormatrix = -1;
    p->vui.i_chromaloc = 0;

    p->i_frameref = 3;
    p->i_keyint = 250;
    p->i_keyint_min = 0;
    p->i_scenecut = 40;
    p->i_bframes = 3;
    p->i_b_adapt = ZARN_B_ADAPT_FAST;
    p->i_b_pyramid = ZARN_B_PYRAMID_NORMAL;
    p->b_deblock = 1;
    p->b_cabac = 1;
    p->i_cqm = ZARN_CQM_FLAT;
    // The lists hold bytes, so memset sets every entry to 16. A key such as "cqm4iy" switches to
    // custom matrices but fills one list; the others must then hold usable flat values instead of
    // zeros.
    memset(p->cqm4iy, 16, sizeof(p->cqm4iy));
    memset(p->cqm4py, 16, sizeof(p->cqm4py));
    memset(p->cqm4ic, 16, sizeof(p->cqm4ic));
    memset(p->cqm4pc, 16, sizeof(p->cqm4pc));
    memset(p->cqm8iy, 16, sizeof(p->cqm8iy));
    memset(p->cqm8py, 16, sizeof(p->cqm8py));
    memset(p->cqm8ic, 16, sizeof(p->cqm8ic));
    memset(p->cqm8pc, 16, sizeof(p->cqm8pc));

    p->pf_log = zarn_log_to_stderr;
    p->p_log_opaque = NULL;
    p->i_log_level = ZARN_LOG_INFO;
    p->i_log_file_level = ZARN_LOG_INFO;

    p->analyse.intra_partitions = ZARN_ANALYSE_I4x4 | ZARN_ANALYSE_I8x8;
    // P4x4 is left out of the default set; the "partitions" key replaces the whole set instead of
    // adding to it.
    p->analyse.inter_partitions = ZARN_ANALYSE_I4x4 | ZARN_ANALYSE_I8x8 | ZARN_ANALYSE_P8x8 |
                                  ZARN_ANALYSE_B8x8;
    p->analyse.b_8x8dct = 1;
    p->analyse.i_weightp = ZARN_WEIGHTP_SMART;
    p->analyse.b_weightb = 1;
    p->analyse.i_direct = ZARN_DIRECT_PRED_SPATIAL;
    p->analyse.i_me = ZARN_ME_HEX;
    p->analyse.i_me_range = 16;
    p->analyse.i_mv_range = -1;
    p->analyse.i_mv_range_thread = -1;
    p->analyse.i_subme = 7;
    p->analyse.b_chroma_me = 1;
    p->analyse.b_mixed_refs = 1;
    p->analyse.i_trellis = 1;
    p->analyse.b_fast_pskip = 1;
    p->analyse.b_dct_decimate = 1;
    p->analyse.f_psy_rd = 1.0f;
    p->analyse.f_psy_rd_trellis = 0.0f;
    p->analyse.b_psy = 1;
    // Index 0 is the inter dead zone and index 1 the intra one, as the keys "deadzone-inter" and
    // "deadzone-intra" store them.
    p->analyse.i_deadzone[0] = 21;
    p->analyse.i_deadzone[1] = 11;

    p->rc.i_rc_mode = ZARN_RC_CRF;
    // CRF is the active mode, so this value matters for mode selection only once the "qp" key
    // switches to constant QP.
    p->rc.i_qp_constant = 23 + ZARN_QP_BD_OFFSET;
    // The per-type limits and the overall limits below start out equal; the parser also updates
    // both together.
    for (int i = 0; i < 3; i++) {
        p->rc.i_qp_min_type[i] = 0;
        p->rc.i_qp_max_type[i] = ZARN_QP_MAX;
    }
    p->rc.i_qp_min = 0;
    p->rc.i_qp_max = ZARN_QP_MAX;
    p->rc.i_qp_step = 4;
    p->rc.f_crf = 23.0f;
    p->rc.f_ratetol = 1.0f;
    p->rc.f_vbv_init = 0.9f;
    p->rc.f_ip_factor = 1.4f;
    p->rc.f_pb_factor = 1.3f;
    p->rc.i_aq_mode = ZARN_AQ_VARIANCE;
    p->rc.f_aq_strength = 1.0f;
    p->rc.b_mbtree = 1;
    p->rc.i_rc_lookahead = 40;
    // Both names share one static buffer, which must never reach free.
    // zarn_param_release_texts_over leaves a name alone while it equals that of the base record.
    p->rc.psz_stat_out = default_stats_name;
    p->rc.psz_stat_in = default_stats_name;
    p->rc.f_qcomp = 0.6f;
    p->rc.f_qblur = 0.5f;
    p->rc.f_cplxblur = 20.0f;

    p->i_frame_packing = -1;
    p->b_repeat_headers = 1;
    p->b_annexb = 1;
    p->b_variable_rate_input = 1;
    // 25 frames per second as a fraction. Parsed text may give an equal rate in other terms: "25"
    // is stored as 25000/1000.
    p->i_fps_num = 25;
    p->i_fps_den = 1;
    p->i_opts = ZARN_OPTS_INFO | ZARN_OPTS_OPTIONS;
    // Top field first is set although interlacing is off, so that the "interlaced" key, which
    // leaves the field order alone, finds one.
    p->b_tff = 1;
}
