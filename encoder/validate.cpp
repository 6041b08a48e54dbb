/*
 * validate.cpp: checking and completing the parameters of an encoder.
 *
 * The rules run in a fixed order: basic geometry, threads, frame rate and GOP
 * length, levels and VBV, AVC-Intra, rate control, slices, Blu-ray, GOP
 * structure, analysis. Later rules rely on the values earlier ones settled.
 */
#include "encoder/validate.h"

#include "common/context.h"
#include "common/cpu.h"
#include "encoder/set.h"

#include <math.h>

// The four macros log through a variable named h, so they can be used only where the encoder is in
// scope under that name. Helpers that take a zarn_param alone leave logging to their callers.
#define ERROR(...) zarn_log_message(h, ZARN_LOG_ERROR, __VA_ARGS__)
#define WARN(...) zarn_log_message(h, ZARN_LOG_WARNING, __VA_ARGS__)
#define INFO(...) zarn_log_message(h, ZARN_LOG_INFO, __VA_ARGS__)
#define DEBUG(...) zarn_log_message(h, ZARN_LOG_DEBUG, __VA_ARGS__)

/* Largest picture width or height, in samples. */
#define PICTURE_SIDE_MAX 32768

/* Rates and buffer sizes in kbit/s and kbit. */
#define RATE_MAX 2000000

// The pixel format without the flag bits kept in the same field, so that it can be compared with
// the format constants as a range. The 16-bit flag has to be tested on i_csp itself.
static int csp_value(const zarn_param *p)
{
    return p->i_csp & ZARN_CSP_MASK;
}

static float clipf(float v, float lo, float hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

/* A caller may set a field to what the parser refuses: not a number or an
 * infinity. That is out of every range, and neither the clips below (a NaN
 * compares false with both ends) nor a conversion to an integer may meet it:
 * such a field takes its default. */
static void replace_non_finite(zarn_param *p)
{
    // The fallbacks come from a fresh default set, so they follow zarn_param_default and no second
    // list of numbers has to be kept here.
    zarn_param d;
    zarn_param_default(&d);
    // Each row pairs a field of p with the default of that same field. A new float parameter that
    // is later clipped or converted to an integer needs a row of its own.
    struct {
        float *field;
        float fallback;
    } const fields[] = {
        {&p->analyse.f_psy_rd, d.analyse.f_psy_rd},   {&p->analyse.f_psy_rd_trellis, d.analyse.f_psy_rd_trellis},
        {&p->rc.f_crf, d.rc.f_crf},                   {&p->rc.f_crf_max, d.rc.f_crf_max},
        {&p->rc.f_ratetol, d.rc.f_ratetol},           {&p->rc.f_vbv_init, d.rc.f_vbv_init},
        {&p->rc.f_ip_factor, d.rc.f_ip_factor},       {&p->rc.f_pb_factor, d.rc.f_pb_factor},
        {&p->rc.f_aq_strength, d.rc.f_aq_strength},   {&p->rc.f_fade_compensate, d.rc.f_fade_compensate},
        {&p->rc.f_qcomp, d.rc.f_qcomp},               {&p->rc.f_qblur, d.rc.f_qblur},
        {&p->rc.f_cplxblur, d.rc.f_cplxblur},
    };
    for (int i = 0; i < ZARN_ARRAY_SIZE(fields); i++)
        if (!isfinite(*fields[i].field))
            *fields[i].field = fields[i].fallback;
}

/* ---- Basic checks ------------------------------------------------------------ */

static int check_basics(zarn_encoder *h, int b_open)
{
    zarn_param *p = &h->param;
    // Probed at open only: the processor does not change under a running encoder, so a
    // reconfiguration goes straight to the parameters.
    if (b_open) {
        uint32_t cpu = zarn_cpu_flags_detect();
        if (!(cpu & ZARN_CPU_SSE)) {
            ERROR("your cpu does not support SSE1, but zarn was compiled with asm\n");
            ERROR("to run zarn, recompile without asm (configure --disable-asm)\n");
            return -1;
        }
        if (!(cpu & ZARN_CPU_CMOV)) {
            ERROR("your cpu does not support CMOV, but zarn was compiled with asm\n");
            ERROR("to run zarn, recompile without asm (configure --disable-asm)\n");
            return -1;
        }
    }

    // Made 0 or 1 here, long before normalise_booleans, because it serves as a shift count and is
    // compared for equality with the AVC-Intra table. A raw 2 would turn the limit 512 >> 1 = 256
    // into 512 >> 2 = 128.
    p->b_interlaced = !!p->b_interlaced;
    if (p->i_width < 1 || p->i_height < 1) {
        ERROR("invalid width x height (%dx%d)\n", p->i_width, p->i_height);
        return -1;
    }
    /* Before any size arithmetic: the plane, row and macroblock-count sums of
     * the rest of the encoder stay inside their types only up to this side. */
    if ((int64_t)p->i_width > PICTURE_SIDE_MAX || (int64_t)p->i_height > PICTURE_SIDE_MAX) {
        ERROR("width x height (%dx%d) beyond the largest picture side (%d)\n", p->i_width, p->i_height,
              PICTURE_SIDE_MAX);
        return -1;
    }
    /* Clamped before the level search reads it. */
    p->i_bframes = zarn_clip3(p->i_bframes, 0, ZARN_B_RUN_MAX);

    int csp = csp_value(p);
    /* Refused here rather than at every picture: no picture could be taken. */
#if !ZARN_HIGH_BIT_DEPTH
    if (p->i_csp & ZARN_CSP_FLAG_16BIT) {
        ERROR("This build of zarn requires 8-bit input. Rebuild to support high depth input.\n");
        return -1;
    }
#else
    if (!(p->i_csp & ZARN_CSP_FLAG_16BIT)) {
        ERROR("This build of zarn requires high depth input. Rebuild to support 8-bit input.\n");
        return -1;
    }
#endif
    if (ZARN_BIT_DEPTH != 10 && csp == ZARN_CSP_V210) {
        ERROR("v210 input is only compatible with bit-depth of 10 bits\n");
        return -1;
    }
#if !ZARN_CHROMA_ALL
    if (csp >= ZARN_CSP_I422 && csp <= ZARN_CSP_V210) {
        ERROR("not compiled with 4:2:2 support\n");
        return -1;
    }
    if (csp >= ZARN_CSP_I444 && csp <= ZARN_CSP_RGB) {
        ERROR("not compiled with 4:4:4 support\n");
        return -1;
    }
#endif
    if (csp <= ZARN_CSP_NONE || csp >= ZARN_CSP_MAX) {
        ERROR("invalid CSP (only I420/YV12/NV12/NV21/I422/YV16/NV16/I444/YV24/BGR/BGRA/RGB supported)\n");
        return -1;
    }

    // Formats up to V210 carry chroma at half width, so width and horizontal crops must be even
    // for them. The formats after it have full-width chroma and accept any value.
    int h_div = csp <= ZARN_CSP_V210 ? 2 : 1;
    /* A stream that is not frame-only (interlaced, or fake-interlaced) crops in
     * units of two chroma rows, so heights and crops must fall on them. */
    const int b_field_crop = p->b_interlaced || p->b_fake_interlaced;
    // Chroma subsampling and field cropping multiply. Progressive 4:2:0 needs multiples of 2,
    // interlaced 4:2:0 multiples of 4: there 1080 passes (270 x 4) and 1082 is refused.
    // Progressive 4:2:2 and 4:4:4 give 1.
    int v_div = (csp <= ZARN_CSP_NV21 ? 2 : 1) * (b_field_crop ? 2 : 1);
    if (h_div == 2 && (p->i_width & 1)) {
        ERROR("width not divisible by %d (%dx%d)\n", 2, p->i_width, p->i_height);
        return -1;
    }
    if (p->i_height % v_div) {
        ERROR("height not divisible by %d (%dx%d)\n", v_div, p->i_width, p->i_height);
        return -1;
    }

    // Widened to 64 bits so that the sums below cannot wrap round and pass. At least one column
    // and one row must remain: at width 1920, left 1000 with right 920 is refused because the sum
    // equals the width.
    uint64_t left = p->crop_rect.i_left, right = p->crop_rect.i_right;
    uint64_t top = p->crop_rect.i_top, bottom = p->crop_rect.i_bottom;
    if (left >= (uint64_t)p->i_width || right >= (uint64_t)p->i_width || top >= (uint64_t)p->i_height ||
        bottom >= (uint64_t)p->i_height || left + right >= (uint64_t)p->i_width ||
        top + bottom >= (uint64_t)p->i_height) {
        ERROR("invalid crop-rect %u,%u,%u,%u\n", p->crop_rect.i_left, p->crop_rect.i_top,
              p->crop_rect.i_right, p->crop_rect.i_bottom);
        return -1;
    }
    // The crop is coded in the same chroma units as the picture size, so it has to fall on the
    // same divisors.
    if (left % h_div || right % h_div || top % v_div || bottom % v_div) {
        ERROR("crop-rect %u,%u,%u,%u not divisible by %dx%d\n", p->crop_rect.i_left, p->crop_rect.i_top,
              p->crop_rect.i_right, p->crop_rect.i_bottom, h_div, v_div);
        return -1;
    }

    // A ratio needs both terms, so one below 1 clears the pair: 4:0 becomes 0:0 rather than
    // staying half set.
    if (p->vui.i_sar_width < 1 || p->vui.i_sar_height < 1) {
        p->vui.i_sar_width = 0;
        p->vui.i_sar_height = 0;
    }
    return 0;
}

/* The most slice threads a picture height allows: at least 4 macroblock rows
 * each. */
static int sliced_threads_max(const zarn_param *p)
{
    // Adding 15 and dividing by 64 counts macroblock rows, rounded up, in groups of four. Height
    // 1080 gives 1095 / 64 = 17, four rows for each of 17 threads out of 68. A height of 48 gives
    // 0, which the maximum lifts to 1.
    return ZARN_MAX(1, (p->i_height + 15) / 64);
}

// Settles the thread count and what the threads share. Slice threads work on one frame and leave
// i_thread_frames at 1; otherwise it equals the thread count. complete_gop and complete_analysis
// branch on that value for the sync lookahead and the vertical motion range, so it must be set
// before them.
static void complete_threads(zarn_encoder *h)
{
    zarn_param *p = &h->param;
    // An automatic count is one thread per processor with sliced threads and one and a half with
    // frame threads: 8 processors give 8 or 12. Multiplying before dividing keeps a single
    // processor at 3 / 2 = 1 instead of 0.
    if (p->i_threads == 0)
        p->i_threads = zarn_processor_count() * (p->b_sliced_threads ? 2 : 3) / 2;
    if (p->b_sliced_threads && p->i_threads > 1)
        p->i_threads = ZARN_MIN(p->i_threads, sliced_threads_max(p));
    // A negative request passes the automatic case above and ends as 1 here.
    p->i_threads = zarn_clip3(p->i_threads, 1, ZARN_THREAD_MAX);
    // Tested after the clips, so a sliced request that a low picture reduced to one thread also
    // ends as plain single-threaded coding. The lookahead gets one thread as well, whatever the
    // caller asked for; with more threads its count is left to complete_analysis.
    if (p->i_threads == 1) {
        p->b_sliced_threads = 0;
        p->i_lookahead_threads = 1;
        h->i_thread_frames = 1;
    } else if (p->b_sliced_threads) {
        h->i_thread_frames = 1;
    } else {
        h->i_thread_frames = p->i_threads;
        /* NAL units of several frame threads finish out of order. */
        p->pf_nal_process = NULL;
    }

    if (p->b_opencl) {
        WARN("OpenCL: not compiled with OpenCL support, disabling\n");
        p->b_opencl = 0;
    }
    if (p->p_opencl_device_handle && p->i_opencl_device) {
        WARN("OpenCL: device id and device skip count configured; dropping skip\n");
        p->i_opencl_device = 0;
    }
}

// Settles the frame rate first and the GOP length from it. AVC-Intra, the lookahead limit and the
// time base later divide by these numbers, so they rely on both terms being non-zero from here on.
static int complete_rate_and_keyint(zarn_encoder *h)
{
    zarn_param *p = &h->param;
    // One zero term discards the other as well: 30/0 becomes 25/1, not 30/1.
    if (!p->i_fps_num || !p->i_fps_den) {
        p->i_fps_num = 25;
        p->i_fps_den = 1;
    }
    if (p->i_keyint == -1) {
        // Ten seconds of frames, with the rate rounded up first: 30000/1001 gives ceil(29.97) = 30
        // and a keyint of 300. The limit is applied while the value is still a double, because an
        // extreme rate such as 4000000000/1 would not fit an int.
        double keyint = 10 * ceil((double)p->i_fps_num / p->i_fps_den);
        p->i_keyint = keyint < ZARN_KEYINT_INFINITE ? (int)keyint : ZARN_KEYINT_INFINITE;
        INFO("keyint is automatically set to %d.\n", p->i_keyint);
    }
    // Also takes 0 and the negative values other than -1. With every frame a keyframe nothing is
    // predicted from another frame, so references, weights and intra refresh are reduced to match;
    // complete_gop then brings the B-frames to 0 through its keyint - 1 limit.
    if (p->i_keyint <= 1) {
        p->i_keyint = 1;
        p->b_intra_refresh = 0;
        p->analyse.i_weightp = 0;
        p->i_frameref = 1;
        p->i_dpb_size = 1;
    } else {
        p->i_keyint = ZARN_MIN(p->i_keyint, ZARN_KEYINT_INFINITE);
    }

    if (p->i_frame_packing < -1 || p->i_frame_packing > 7) {
        WARN("ignoring unknown frame packing value\n");
        p->i_frame_packing = -1;
    }
    // The tile layout divides the picture into thirds, so the cropped size must be a multiple of 3
    // both ways. 1920x1080 passes; 1280x720 fails, as 1280 leaves 2. The casts to int hold because
    // check_basics has bounded the crops below the picture size.
    if (p->i_frame_packing == 7) {
        int w = p->i_width - (int)p->crop_rect.i_left - (int)p->crop_rect.i_right;
        int hh = p->i_height - (int)p->crop_rect.i_top - (int)p->crop_rect.i_bottom;
        if (w % 3 || hh % 3) {
            ERROR("cropped resolution %dx%d not compatible with tile format frame packing\n", w, hh);
            return -1;
        }
    }
    return 0;
}

/* Some callers pass the defaults of a foreign encoder configuration that make
 * no sense here; several of them together mean no preset was applied. */
static int check_broken_defaults(zarn_encoder *h)
{
    zarn_param *p = &h->param;
    // Nine signs each add one point and five points refuse the encode, so a caller who chose a few
    // of these values on purpose still gets through.
    int score = 0;
    score += fabsf(p->rc.f_pb_factor - 1.25f) < 0.01f;
    score += fabsf(p->rc.f_ip_factor - 1.25f) < 0.01f;
    score += p->rc.f_qcomp == 0.5f;
    score += p->analyse.i_me_range == 0;
    score += p->rc.i_qp_step == 3;
    score += p->i_keyint == 12;
    // The three frame types are folded into one sign for the minimum and one for the maximum, so
    // an unusual value repeated in all three counts once, not three times.
    int any_min2 = 0, any_max31 = 0;
    for (int i = 0; i < 3; i++) {
        any_min2 |= p->rc.i_qp_min_type[i] == 2;
        any_max31 |= p->rc.i_qp_max_type[i] == 31;
    }
    score += any_min2;
    score += any_max31;
    score += p->analyse.inter_partitions == 0 && p->analyse.i_subme == 8;
    if (score > 4) {
        ERROR("broken ffmpeg default settings detected\n");
        ERROR("use an encoding preset (e.g. -vpre medium)\n");
        ERROR("preset usage: -vpre <speed> -vpre <profile>\n");
        ERROR("speed presets are listed in zarn --help\n");
        ERROR("profile is optional; zarn defaults to high\n");
        return -1;
    }
    return 0;
}

/* ---- Level and VBV ----------------------------------------------------------- */

/* Automatic VBV values: -1 Main, -2 High, -3 High 10, -4 High 4:2:2, -5 High
 * 4:4:4, each the level's limit scaled for that profile (in quarters). */
static int auto_vbv_value(int code, int limit)
{
    // Indexed by the negated code less one. With a level limit of 20000, -1 gives 20000 x 4 / 4 =
    // 20000, -2 gives 25000 and -3 gives 60000; a code such as -7 counts as -5. The product is
    // taken in 64 bits before the division.
    static const int factor[5] = {4, 5, 12, 16, 16};
    int index = ZARN_MIN(-code, 5) - 1;
    return (int)((int64_t)limit * factor[index] / 4);
}

// Finds the level first, because the automatic VBV values and the default motion range are read
// from its table entry. Later steps therefore see actual limits in place of the negative codes.
// Returns -1 for a level that is not in the table or an unknown rate control mode.
static int complete_level_and_vbv(zarn_encoder *h)
{
    zarn_param *p = &h->param;
    p->i_frameref = zarn_clip3(p->i_frameref, 1, ZARN_REF_MAX);

    if (p->i_level_idc == -1) {
        /* An ABR encode without a VBV is checked as if its peak rate were
         * twice the average. */
        int maxrate = p->rc.i_vbv_maxrate;
        // The estimate is in place only while the level is being searched; the caller's value is
        // put back after the loop, so an ABR encode does not acquire a VBV by it. 5000 kbit/s is
        // searched as a peak of 10000. Doubling in 64 bits keeps a huge bitrate from overflowing.
        if (p->rc.i_rc_mode == ZARN_RC_ABR && p->rc.i_vbv_bufsize <= 0)
            p->rc.i_vbv_maxrate = (int)ZARN_MIN(2 * (int64_t)p->rc.i_bitrate, INT_MAX);
        zarn_sps_build(h->sps, p->i_sps_id, p);
        // Each candidate is written to p->i_level_idc and tried in table order, and the first one
        // that the check accepts stays. When none is accepted, the last entry of the table stays
        // and the encode goes on with it.
        for (const zarn_level *l = zarn_levels; l->i_level_idc; l++) {
            p->i_level_idc = l->i_level_idc;
            if (!zarn_sps_level_check(h, 0))
                break;
        }
        p->rc.i_vbv_maxrate = maxrate;
    }
    const zarn_level *l = zarn_level_find(p->i_level_idc);
    if (!l) {
        ERROR("invalid level_idc: %d\n", p->i_level_idc);
        return -1;
    }

    // Only negative values are codes. A 0 means no limit was given and is kept for
    // complete_ratecontrol to judge.
    if (p->rc.i_vbv_maxrate < 0) {
        p->rc.i_vbv_maxrate = auto_vbv_value(p->rc.i_vbv_maxrate, l->i_bitrate);
        INFO("VBV maxrate is automatically set to %d.\n", p->rc.i_vbv_maxrate);
    }
    if (p->rc.i_vbv_bufsize < 0) {
        p->rc.i_vbv_bufsize = auto_vbv_value(p->rc.i_vbv_bufsize, l->i_cpb);
        INFO("VBV bufsize is automatically set to %d.\n", p->rc.i_vbv_bufsize);
    }

    // A field has half the lines of a frame, so interlacing halves the limit: a request of 1000
    // becomes 512 for progressive and 256 for interlaced coding. Without a request the level's own
    // range is taken, halved in the same way.
    if (p->analyse.i_mv_range > 0)
        p->analyse.i_mv_range = zarn_clip3(p->analyse.i_mv_range, 32, 512 >> p->b_interlaced);
    else
        p->analyse.i_mv_range = l->i_mv_range >> p->b_interlaced;

    if (p->rc.i_rc_mode < ZARN_RC_CQP || p->rc.i_rc_mode > ZARN_RC_ABR) {
        ERROR("no ratecontrol method specified\n");
        return -1;
    }
    // Holds for ordinary interlaced encodes; complete_avcintra runs afterwards and clears the flag
    // again for its streams.
    if (p->b_interlaced)
        p->b_pic_struct = 1;
    return 0;
}

/* ---- AVC-Intra --------------------------------------------------------------- */

/* Frame rates of each class and picture height, with the coded frame size. */
typedef struct avcintra_rate {
    int i_class;
    int i_lines;
    // In lowest terms, since complete_avcintra reduces the caller's rate and then compares both
    // terms exactly. An entry written as 50/2 would not be found.
    uint32_t i_fps_num, i_fps_den;
    int b_interlaced;
    // Serves twice: as the VBV buffer, and multiplied by the frame rate as the bitrate.
    int i_frame_size; /* kbit */
} avcintra_rate;

/* clang-format off */
static const avcintra_rate avcintra_rates[] = {
    { 50,  720, 60000, 1001, 0,  912}, { 50,  720, 50, 1, 0, 1100}, { 50,  720, 30000, 1001, 0,  912},
    { 50,  720,    25,    1, 0, 1100}, { 50,  720, 24000, 1001, 0,  912},
    { 50, 1080, 30000, 1001, 1, 1820}, { 50, 1080, 25, 1, 1, 2196}, { 50, 1080, 60000, 1001, 0, 1820},
    { 50, 1080, 30000, 1001, 0, 1820}, { 50, 1080, 50, 1, 0, 2196}, { 50, 1080,    25,    1, 0, 2196},
    { 50, 1080, 24000, 1001, 0, 1820},
    {100,  720, 60000, 1001, 0, 1848}, {100,  720, 50, 1, 0, 2224}, {100,  720, 30000, 1001, 0, 1848},
    {100,  720,    25,    1, 0, 2224}, {100,  720, 24000, 1001, 0, 1848},
    {100, 1080, 30000, 1001, 1, 3692}, {100, 1080, 25, 1, 1, 4444}, {100, 1080, 60000, 1001, 0, 3692},
    {100, 1080, 30000, 1001, 0, 3692}, {100, 1080, 50, 1, 0, 4444}, {100, 1080,    25,    1, 0, 4444},
    {100, 1080, 24000, 1001, 0, 3692},
    {200,  720, 60000, 1001, 0, 3724}, {200,  720, 50, 1, 0, 4472},
    {200, 1080, 30000, 1001, 1, 7444}, {200, 1080, 25, 1, 1, 8940}, {200, 1080, 60000, 1001, 0, 7444},
    {200, 1080, 30000, 1001, 0, 7444}, {200, 1080, 50, 1, 0, 8940}, {200, 1080,    25,    1, 0, 8940},
    {200, 1080, 24000, 1001, 0, 7444},
};
/* clang-format on */

/* Raster order. */
static const uint8_t avcintra_luma4x4[16] = {6, 13, 20, 28, 13, 20, 28, 32, 20, 28, 32, 37, 28, 32, 37, 42};
// Class 50 uses this table at both picture heights; classes 100 and 200 share the two tables
// below, chosen by height.
static const uint8_t avcintra_chroma4x4_50[16] = {16, 22, 28, 40, 22, 28, 40, 44,
                                                  28, 40, 44, 48, 40, 44, 48, 60};
static const uint8_t avcintra_chroma4x4_720[16] = {16, 21, 27, 34, 21, 27, 34, 41,
                                                   27, 34, 41, 46, 34, 41, 46, 54};
static const uint8_t avcintra_chroma4x4_1080[16] = {16, 20, 26, 32, 20, 26, 32, 38,
                                                    26, 32, 38, 44, 32, 38, 44, 50};
// The 8x8 luma tables differ by interlacing for class 50 and for the 1080-line formats of the
// other classes. One table is enough for their 720 lines, as the rate list has no interlaced 720
// entry.
static const uint8_t avcintra_luma8x8_50p[64] = {
    16, 18, 19, 21, 24, 27, 30, 33, 18, 19, 21, 24, 27, 30, 33, 78, 19, 21, 24, 27, 30, 33,
    78, 81, 21, 24, 27, 30, 33, 78, 81, 84, 24, 27, 30, 33, 78, 81, 84, 87, 27, 30, 33, 78,
    81, 84, 87, 90, 30, 33, 78, 81, 84, 87, 90, 93, 33, 78, 81, 84, 87, 90, 93, 96};
static const uint8_t avcintra_luma8x8_50i[64] = {
    16, 18, 19, 21, 27, 33, 81, 87, 18, 19, 21, 24, 30, 33, 81, 87, 19, 21, 24, 27, 30, 78,
    84, 90, 21, 24, 27, 30, 33, 78, 84, 90, 24, 27, 30, 33, 78, 81, 84, 90, 24, 27, 30, 33,
    78, 81, 84, 93, 27, 30, 33, 78, 78, 81, 87, 93, 30, 33, 33, 78, 81, 84, 87, 96};
static const uint8_t avcintra_luma8x8_720[64] = {
    16, 18, 19, 21, 22, 24, 26, 32, 18, 19, 19, 21, 22, 24, 26, 32, 19, 19, 21, 22, 22, 24,
    26, 32, 21, 21, 22, 22, 23, 24, 26, 34, 22, 22, 22, 23, 24, 25, 26, 34, 24, 24, 24, 24,
    25, 26, 34, 36, 26, 26, 26, 26, 26, 34, 36, 38, 32, 32, 32, 34, 34, 36, 38, 42};
static const uint8_t avcintra_luma8x8_1080i[64] = {
    16, 19, 20, 23, 24, 26, 32, 42, 18, 19, 22, 24, 26, 32, 36, 42, 18, 20, 23, 24, 26, 32,
    36, 63, 19, 20, 23, 26, 32, 36, 42, 63, 20, 22, 24, 26, 32, 36, 59, 63, 22, 23, 24, 26,
    32, 36, 59, 68, 22, 23, 24, 26, 32, 42, 59, 68, 22, 23, 24, 26, 36, 42, 59, 72};
static const uint8_t avcintra_luma8x8_1080p[64] = {
    16, 18, 19, 20, 22, 23, 24, 26, 18, 19, 20, 22, 23, 24, 26, 32, 19, 20, 22, 23, 24, 26,
    32, 36, 20, 22, 23, 24, 26, 32, 36, 42, 22, 23, 24, 26, 32, 36, 42, 59, 23, 24, 26, 32,
    36, 42, 59, 63, 24, 26, 32, 36, 42, 59, 63, 68, 26, 32, 36, 42, 59, 63, 68, 72};

// Works in two halves: every refusal comes first, while the parameters are still untouched, and
// only then are the settings the format fixes written over the caller's. It must run before
// complete_ratecontrol and complete_slices, which clip and complete the rates, quantisers and
// slice limits set here.
static int complete_avcintra(zarn_encoder *h)
{
    zarn_param *p = &h->param;
    if (ZARN_BIT_DEPTH != 10) {
        ERROR("%2d-bit AVC-Intra is not widely compatible\n", ZARN_BIT_DEPTH);
        ERROR("10-bit zarn is required to encode AVC-Intra\n");
        return -1;
    }
    int cls = p->i_avcintra_class;
    if (cls != 50 && cls != 100 && cls != 200) {
        ERROR("Invalid AVC-Intra class\n");
        return -1;
    }
    int csp = csp_value(p);
    // Class 50 is limited to the 4:2:0 formats, the two higher classes to the 4:2:2 ones. The test
    // relies on the format constants being in order.
    int b_csp_ok = cls == 50 ? csp >= ZARN_CSP_I420 && csp <= ZARN_CSP_NV21
                             : csp >= ZARN_CSP_I422 && csp <= ZARN_CSP_V210;
    if (!b_csp_ok) {
        ERROR("Invalid colorspace for AVC-Intra %d\n", cls);
        return -1;
    }
    // Class 50 stores its lines at three quarters of their width, 1440 for 1920 and 960 for 1280.
    // The 4:3 sample aspect ratio set at the end restores the shape: 1440 x 4 / 3 = 1920.
    int b_1080 =
        cls == 50 ? p->i_width == 1440 && p->i_height == 1080 : p->i_width == 1920 && p->i_height == 1080;
    int b_720 =
        cls == 50 ? p->i_width == 960 && p->i_height == 720 : p->i_width == 1280 && p->i_height == 720;
    if (!b_1080 && !b_720) {
        ERROR("Resolution %dx%d invalid for AVC-Intra %d\n", p->i_width, p->i_height, cls);
        return -1;
    }
    // complete_threads has already cleared the callback when there are several frame threads, so
    // the refusal is reached with one frame thread: a single thread or sliced threads.
    if (p->pf_nal_process) {
        ERROR("nalu_process is not supported in AVC-Intra mode\n");
        return -1;
    }
    if (!p->b_repeat_headers) {
        ERROR("Separate headers not supported in AVC-Intra mode\n");
        return -1;
    }

    // Reduced in copies, so that 50/2 finds the entry for 25/1 while the caller's own numbers stay
    // as they were given.
    uint32_t num = p->i_fps_num, den = p->i_fps_den;
    zarn_gcd_reduce(&num, &den);
    const avcintra_rate *rate = NULL;
    for (int i = 0; i < ZARN_ARRAY_SIZE(avcintra_rates) && !rate; i++) {
        const avcintra_rate *r = &avcintra_rates[i];
        if (r->i_class == cls && r->i_lines == (b_1080 ? 1080 : 720) && r->i_fps_num == num &&
            r->i_fps_den == den && r->b_interlaced == p->b_interlaced)
            rate = r;
    }
    if (!rate) {
        ERROR("FPS %d/%d%c not compatible with AVC-Intra\n", (int)num, (int)den, p->b_interlaced ? 'i' : 'p');
        return -1;
    }

    // The same group complete_rate_and_keyint writes for a keyint of 1 or less. That step has
    // already run, so it has to be repeated here for a caller who asked for a longer GOP.
    p->i_keyint = 1;
    p->b_intra_refresh = 0;
    p->analyse.i_weightp = 0;
    p->i_frameref = 1;
    p->i_dpb_size = 1;
    // Makes complete_bluray return at once later on. It would otherwise clear i_slice_max_mbs and
    // raise the NAL HRD mode, both of which are fixed here.
    p->b_bluray_compat = 0;
    p->b_variable_rate_input = 0;
    p->b_aud = 1;
    p->vui.i_chromaloc = 0;
    p->i_nal_hrd = ZARN_NAL_HRD_NONE;
    p->b_deblock = 0;
    p->b_stitchable = 1;
    p->b_pic_struct = 0;
    p->analyse.b_8x8dct = 1;
    p->analyse.intra_partitions = ZARN_ANALYSE_I8x8;
    p->b_cabac = cls == 50;
    // Stays as set: complete_analysis leaves out its psy adjustments when an AVC-Intra class is
    // given.
    p->analyse.i_chroma_qp_offset = cls > 50 && b_1080 ? 3 : 4;
    p->rc.i_rc_mode = ZARN_RC_ABR;
    p->rc.f_vbv_init = 1.0f;
    p->rc.b_filler = 1;

    p->i_cqm = ZARN_CQM_CUSTOM;
    memcpy(p->cqm4iy, avcintra_luma4x4, 16);
    const uint8_t *chroma = cls == 50 ? avcintra_chroma4x4_50
                            : b_1080  ? avcintra_chroma4x4_1080
                                      : avcintra_chroma4x4_720;
    memcpy(p->cqm4ic, chroma, 16);
    const uint8_t *luma8;
    if (cls == 50)
        luma8 = p->b_interlaced ? avcintra_luma8x8_50i : avcintra_luma8x8_50p;
    else if (b_1080)
        luma8 = p->b_interlaced ? avcintra_luma8x8_1080i : avcintra_luma8x8_1080p;
    else
        luma8 = avcintra_luma8x8_720;
    memcpy(p->cqm8iy, luma8, 64);

    // A buffer of exactly one coded frame, full at the start, with equal peak and average rates
    // and filler on, holds every frame to the size in the table.
    p->rc.i_vbv_bufsize = rate->i_frame_size;
    // For example, 1820 kbit at 30000/1001 gives 54600000 / 1001 = 54545 kbit/s after truncation.
    // The reduced terms are used, which are the ones that matched the table.
    p->rc.i_bitrate = (int)((int64_t)rate->i_frame_size * num / den);
    p->rc.i_vbv_maxrate = p->rc.i_bitrate;
    p->i_slice_max_size = 0;
    // A tenth of the picture's macroblocks per slice. 1920x1080 has 120 x 68 = 8160 of them and
    // gets a limit of 816; 1280x720 has 80 x 45 = 3600 and gets 360.
    p->i_slice_max_mbs = ((p->i_width + 15) / 16) * ((p->i_height + 15) / 16) / 10;
    if (p->b_sliced_threads) {
        // complete_slices makes one slice per thread from this count, so it is limited to what the
        // format's slicing takes: at most 2 for 1080 lines, and either 5 or 1 for 720, where a
        // request for 3 becomes 1.
        if (b_1080)
            p->i_threads = ZARN_MIN(p->i_threads, 2);
        else
            p->i_threads = p->i_threads >= 5 ? 5 : 1;
    }
    p->vui.i_sar_width = cls == 50 ? 4 : 1;
    p->vui.i_sar_height = cls == 50 ? 3 : 1;
    // Only raises the minimum: a caller's 20 stays and a 0 becomes 13.
    for (int i = 0; i < 3; i++)
        p->rc.i_qp_min_type[i] = ZARN_MAX(p->rc.i_qp_min_type[i], 13);
    return 0;
}

/* ---- Rate control and quantisers --------------------------------------------- */

static int complete_ratecontrol(zarn_encoder *h, int b_open)
{
    zarn_param *p = &h->param;
    const int qp_max = ZARN_QP_MAX;

    // The range starts at minus the bit-depth offset, so that adding the offset below cannot give
    // a negative quantiser. With an offset of 12, a CRF of -12 gives 0.
    p->rc.f_crf = clipf(p->rc.f_crf, -ZARN_QP_BD_OFFSET, 51);
    p->rc.f_crf_max = clipf(p->rc.f_crf_max, -ZARN_QP_BD_OFFSET, 51);
    // The floor keeps the logarithms of the constant-QP branch finite; a factor of 0 would give an
    // infinity that cannot be converted to an integer.
    p->rc.f_ip_factor = ZARN_MAX(p->rc.f_ip_factor, 0.01f);
    p->rc.f_pb_factor = ZARN_MAX(p->rc.f_pb_factor, 0.01f);
    p->rc.i_qp_constant = zarn_clip3(p->rc.i_qp_constant, 0, qp_max);
    p->analyse.i_subme = zarn_clip3(p->analyse.i_subme, 0, 11);

    if (p->rc.i_rc_mode == ZARN_RC_CRF) {
        p->rc.i_bitrate = 0;
        // The fraction is cut off: with an offset of 12, a CRF of 23.5 gives 35. Anything that
        // lands below 1 therefore becomes 0 and selects lossless coding at open.
        p->rc.i_qp_constant = (int)(ZARN_QP_BD_OFFSET + p->rc.f_crf);
    }

    // Lossless is decided at open only, for constant QP as well as for a CRF that came out at 0.
    // ABR is left out because i_qp_constant does not govern it. The mode becomes CQP and both
    // factors 1, so the next block computes a quantiser range of exactly 0 to 0; that is why this
    // one has to come first.
    if (b_open && p->rc.i_rc_mode != ZARN_RC_ABR && p->rc.i_qp_constant == 0) {
        h->mb.b_lossless = 1;
        p->i_cqm = ZARN_CQM_FLAT;
        p->psz_cqmfile = NULL;
        p->rc.i_rc_mode = ZARN_RC_CQP;
        p->rc.f_ip_factor = 1.0f;
        p->rc.f_pb_factor = 1.0f;
        p->analyse.b_psnr = 0;
        p->analyse.b_ssim = 0;
        p->analyse.i_chroma_qp_offset = 0;
        p->analyse.i_trellis = 0;
        p->analyse.b_fast_pskip = 0;
        p->analyse.i_nr = 0;
        p->analyse.i_fgo = 0;
        p->analyse.b_psy = 0;
        p->i_bframes = 0;
        /* CAVLC without the 8x8 refinements cannot code lossless 8x8 blocks
         * better than 4x4 ones. */
        if (!p->b_cabac && p->analyse.i_subme <= 5)
            p->analyse.b_8x8dct = 0;
        p->analyse.intra_partitions &= ~ZARN_ANALYSE_I8x8;
        p->analyse.inter_partitions &= ~ZARN_ANALYSE_I8x8;
    }

    if (p->rc.i_rc_mode == ZARN_RC_CQP) {
        float qp = (float)p->rc.i_qp_constant;
        // I-frames are offset down and B-frames up by 6 per doubling of their factor. At QP 26
        // with factors 1.4 and 1.3 they come to 23.09 and 28.27, so the range is 23 to 29: the low
        // end is truncated and the high end rounded up by the 0.999. The minimum and maximum run
        // over all three, since a factor below 1 reverses the order.
        float qp_i = qp - 6.0f * log2f(p->rc.f_ip_factor);
        float qp_b = qp + 6.0f * log2f(p->rc.f_pb_factor);
        int qp_lo = zarn_clip3((int)ZARN_MIN3(qp, qp_i, qp_b), 0, qp_max);
        int qp_hi = zarn_clip3((int)(ZARN_MAX3(qp, qp_i, qp_b) + 0.999f), 0, qp_max);
        /* A reconfiguration (a zone, new settings) keeps the range of open:
         * custom matrices may have narrowed it to the QPs they can serve, and
         * the analysis tables exist only for those. */
        for (int i = 0; i < 3 && b_open; i++) {
            p->rc.i_qp_min_type[i] = qp_lo;
            p->rc.i_qp_max_type[i] = qp_hi;
        }
        // Adaptive quantisation and the MB-tree would move the quantiser within a frame, which a
        // constant QP rules out.
        p->rc.i_aq_mode = ZARN_AQ_NONE;
        p->rc.b_mbtree = 0;
        p->rc.i_bitrate = 0;
    }

    // Started inside out, the minimum at the top and the maximum at 0, so that the loop closes
    // them on the widest range of the three frame types.
    p->rc.i_qp_min = qp_max;
    p->rc.i_qp_max = 0;
    for (int i = 0; i < 3; i++) {
        // The maximum is settled first and then bounds the minimum, so with contradictory settings
        // the maximum wins: 40 to 30 becomes 30 to 30.
        p->rc.i_qp_max_type[i] = zarn_clip3(p->rc.i_qp_max_type[i], 0, qp_max);
        p->rc.i_qp_min_type[i] = zarn_clip3(p->rc.i_qp_min_type[i], 0, p->rc.i_qp_max_type[i]);
        p->rc.i_qp_min = ZARN_MIN(p->rc.i_qp_min, p->rc.i_qp_min_type[i]);
        p->rc.i_qp_max = ZARN_MAX(p->rc.i_qp_max, p->rc.i_qp_max_type[i]);
    }
    p->rc.i_qp_step = zarn_clip3(p->rc.i_qp_step, 2, qp_max);

    p->rc.i_bitrate = zarn_clip3(p->rc.i_bitrate, 0, RATE_MAX);
    // Checked after the clip, so a negative bitrate is refused in the same way as a missing one.
    if (p->rc.i_rc_mode == ZARN_RC_ABR && !p->rc.i_bitrate) {
        ERROR("bitrate not specified\n");
        return -1;
    }
    p->rc.i_vbv_bufsize = zarn_clip3(p->rc.i_vbv_bufsize, 0, RATE_MAX);
    p->rc.i_vbv_maxrate = zarn_clip3(p->rc.i_vbv_maxrate, 0, RATE_MAX);
    p->rc.f_vbv_init = clipf(p->rc.f_vbv_init, 0, RATE_MAX);

    // Whichever way the cases go, buffer and peak rate end up both positive or both 0. Later code
    // depends on that and tests only the buffer size to see whether there is a VBV.
    if (p->rc.i_vbv_bufsize > 0) {
        if (p->rc.i_rc_mode == ZARN_RC_CQP) {
            WARN("VBV is incompatible with constant QP, ignored.\n");
            p->rc.i_vbv_bufsize = 0;
            p->rc.i_vbv_maxrate = 0;
        } else if (p->rc.i_vbv_maxrate == 0) {
            if (p->rc.i_rc_mode == ZARN_RC_ABR) {
                WARN("VBV maxrate unspecified, assuming CBR\n");
                p->rc.i_vbv_maxrate = p->rc.i_bitrate;
            } else {
                WARN("VBV bufsize set but maxrate unspecified, ignored\n");
                p->rc.i_vbv_bufsize = 0;
            }
        } else if (p->rc.i_vbv_maxrate < p->rc.i_bitrate && p->rc.i_rc_mode == ZARN_RC_ABR) {
            WARN("max bitrate less than average bitrate, assuming CBR\n");
            // The peak rate is the harder limit, so the average gives way: 5000 with a maximum of
            // 4000 becomes 4000 for both.
            p->rc.i_bitrate = p->rc.i_vbv_maxrate;
        }
    } else if (p->rc.i_vbv_maxrate) {
        WARN("VBV maxrate specified, but no bufsize, ignored\n");
        p->rc.i_vbv_maxrate = 0;
    }
    return 0;
}

/* ---- Slices, Blu-ray, GOP structure ------------------------------------------ */

static void complete_slices(zarn_encoder *h)
{
    zarn_param *p = &h->param;
    int mb_width = (p->i_width + 15) / 16;
    // Interlaced pictures are coded in macroblock pairs, so their rows are counted in steps of 32
    // lines: 1080 gives 34, against 68 for progressive. The slice count is clipped to this number,
    // as a slice needs at least one such row.
    int mb_rows = p->b_interlaced ? (p->i_height + 31) / 32 : (p->i_height + 15) / 16;

    p->i_slice_max_size = ZARN_MAX(p->i_slice_max_size, 0);
    p->i_slice_max_mbs = ZARN_MAX(p->i_slice_max_mbs, 0);
    p->i_slice_min_mbs = ZARN_MAX(p->i_slice_min_mbs, 0);
    // The minimum may be at most half the maximum: a maximum of 100 lowers it to 50. With only a
    // byte limit it stays as given, and without either limit it is dropped, since it has nothing
    // to hold back.
    if (p->i_slice_max_mbs)
        p->i_slice_min_mbs = ZARN_MIN(p->i_slice_min_mbs, p->i_slice_max_mbs / 2);
    else if (!p->i_slice_max_size)
        p->i_slice_min_mbs = 0;
    if (p->b_interlaced && p->i_slice_min_mbs) {
        WARN("interlace + slice-min-mbs is not implemented\n");
        p->i_slice_min_mbs = 0;
    }
    if (p->i_slice_min_mbs > mb_width) {
        WARN("slice-min-mbs > row mb size (%d) not implemented\n", mb_width);
        p->i_slice_min_mbs = mb_width;
    }

    // Sliced threads take one slice each, overriding the caller's count. Without them a limit by
    // bytes or macroblocks replaces a fixed count, so i_slices becomes 0.
    if (p->b_sliced_threads) {
        p->i_slices = zarn_clip3(p->i_threads, 0, mb_rows);
    } else {
        p->i_slices = zarn_clip3(p->i_slices, 0, mb_rows);
        if (p->i_slice_max_size || p->i_slice_max_mbs)
            p->i_slices = 0;
    }
    // A cap below the fixed count would contradict it, so the cap is raised: 4 with 8 slices
    // becomes 8. A cap of 0 or less is left as no cap.
    if (p->i_slices_max > 0)
        p->i_slices_max = ZARN_MAX(p->i_slices_max, p->i_slices);
}

// Lowers what the caller asked for to the disc format's limits and leaves values already within
// them alone. It runs before complete_gop and complete_analysis, so their checks work on the
// reduced settings; the HRD mode raised here is still dropped there if the encode has no VBV.
static void complete_bluray(zarn_encoder *h)
{
    zarn_param *p = &h->param;
    if (!p->b_bluray_compat)
        return;
    p->b_aud = 1;
    p->i_b_pyramid = ZARN_MIN(p->i_b_pyramid, ZARN_B_PYRAMID_STRICT);
    p->i_bframes = ZARN_MIN(p->i_bframes, 3);
    p->i_nal_hrd = ZARN_MAX(p->i_nal_hrd, ZARN_NAL_HRD_VBR);
    p->i_slice_max_size = 0;
    p->i_slice_max_mbs = 0;
    p->b_intra_refresh = 0;
    p->i_frameref = ZARN_MIN(p->i_frameref, 6);
    p->i_dpb_size = ZARN_MIN(p->i_dpb_size, 6);
    // Being non-zero, it also keeps complete_gop from working out its automatic minimum.
    p->i_keyint_min = 1;
    p->analyse.i_weightp = ZARN_MIN(p->analyse.i_weightp, ZARN_WEIGHTP_SIMPLE);
    if (p->b_fake_interlaced)
        p->b_pic_struct = 1;
}

// Settles B-frames, references, lookahead and time base, in an order where each step uses the
// results before it. The B-frame count decides the pyramid and direct modes, and the lookahead
// limit reads the GOP length and the VBV rates. It therefore needs the threads, frame rate and
// rate control settled beforehand.
static void complete_gop(zarn_encoder *h, int b_open)
{
    zarn_param *p = &h->param;
    p->i_dpb_size = zarn_clip3(p->i_dpb_size, 1, ZARN_REF_MAX);
    p->i_scenecut = ZARN_MAX(p->i_scenecut, 0);

    p->analyse.i_direct = zarn_clip3(p->analyse.i_direct, ZARN_DIRECT_PRED_NONE, ZARN_DIRECT_PRED_AUTO);
    // The comparison catches the automatic mode along with the temporal one, since automatic may
    // choose temporal too.
    if (p->analyse.i_direct >= ZARN_DIRECT_PRED_TEMPORAL && p->analyse.i_subme == 0) {
        WARN("subme=0 + direct=temporal is not supported\n");
        p->analyse.i_direct = ZARN_DIRECT_PRED_SPATIAL;
    }

    if (p->i_bframes < 0)
        p->i_bframes = 0;
    else
        p->i_bframes = ZARN_MIN(p->i_bframes, ZARN_MIN(p->i_keyint - 1, ZARN_B_RUN_MAX));
    p->i_b_bias = zarn_clip3(p->i_b_bias, -90, 100);
    // A pyramid needs a second B-frame to refer to the first, so it is allowed only from two on.
    // Without B-frames, everything that exists for them is cleared, so later code need not check
    // the count again.
    if (p->i_bframes > 1) {
        p->i_b_pyramid = zarn_clip3(p->i_b_pyramid, ZARN_B_PYRAMID_NONE, ZARN_B_PYRAMID_NORMAL);
        p->i_b_adapt = zarn_clip3(p->i_b_adapt, ZARN_B_ADAPT_NONE, ZARN_B_ADAPT_TRELLIS);
    } else if (p->i_bframes == 1) {
        p->i_b_pyramid = ZARN_B_PYRAMID_NONE;
        p->i_b_adapt = zarn_clip3(p->i_b_adapt, ZARN_B_ADAPT_NONE, ZARN_B_ADAPT_TRELLIS);
    } else {
        p->i_b_pyramid = ZARN_B_PYRAMID_NONE;
        p->i_b_adapt = ZARN_B_ADAPT_NONE;
        p->analyse.i_direct = ZARN_DIRECT_PRED_NONE;
        p->analyse.b_weightb = 0;
        p->b_open_gop = 0;
    }

    if (p->i_b_pyramid == ZARN_B_PYRAMID_NORMAL && p->b_intra_refresh) {
        WARN("b-pyramid normal + intra-refresh is not supported\n");
        p->i_b_pyramid = ZARN_B_PYRAMID_STRICT;
    }
    // Intra refresh is held to a single reference. Both the active count and the DPB size are
    // lowered, since either one could keep an older picture in use.
    if (p->b_intra_refresh && (p->i_frameref > 1 || p->i_dpb_size >= 2)) {
        WARN("ref > 1 + intra-refresh is not supported\n");
        p->i_frameref = 1;
        p->i_dpb_size = 1;
    }
    if (p->b_intra_refresh && p->b_open_gop) {
        WARN("intra-refresh is not compatible with open-gop\n");
        p->b_open_gop = 0;
    }

    float fps = (float)p->i_fps_num / p->i_fps_den;
    if (p->i_keyint_min == 0)
        p->i_keyint_min = (int)ZARN_MIN((float)(p->i_keyint / 10), fps);
    // An automatic minimum is a tenth of the GOP but no more than one second: 250 at 24 fps gives
    // 24, and 60 at 30 fps gives 6. Given or computed, it then stays within 1 and half the GOP
    // plus one, so a keyint of 10 allows at most 6.
    p->i_keyint_min = zarn_clip3(p->i_keyint_min, 1, p->i_keyint / 2 + 1);

    p->rc.i_rc_lookahead = zarn_clip3(p->rc.i_rc_lookahead, 0, ZARN_LOWRES_WINDOW_MAX);
    {
        /* No point looking further ahead than a GOP or the VBV buffer lasts. */
        int rate = ZARN_MAX(p->rc.i_vbv_maxrate, p->rc.i_bitrate);
        // How many frames the buffer lasts at the peak rate: 10000 kbit at 5000 kbit/s and 25 fps
        // is 50 frames. With a keyint of 20 a lookahead of 60 is therefore cut to 50, the larger
        // of the two. Constant QP has neither rate and skips the division.
        float buffer_frames = rate ? fps * p->rc.i_vbv_bufsize / rate : 0;
        float limit = ZARN_MAX((float)p->i_keyint, buffer_frames);
        if (p->rc.i_rc_lookahead > limit)
            p->rc.i_rc_lookahead = (int)limit;
    }

    /* A time base with a zero term would make every duration a division by
     * zero; such a base is replaced by the frame rate like an unset one. */
    int b_zero_term = !p->i_timebase_num || !p->i_timebase_den;
    // Warns only for a half-set base; 0/0 is simply unset and is replaced silently.
    if (b_zero_term && (p->i_timebase_num || p->i_timebase_den))
        WARN("invalid timebase %u/%u, using %u/%u\n", p->i_timebase_num, p->i_timebase_den, p->i_fps_den,
             p->i_fps_num);
    // With a constant input rate the time base is the duration of one frame, so each frame
    // advances by one tick: 30000/1001 fps gives 1001/30000. The caller's base counts only for
    // variable input or pulldown.
    if (b_zero_term || !(p->b_variable_rate_input || p->b_pulldown)) {
        p->i_timebase_num = p->i_fps_den;
        p->i_timebase_den = p->i_fps_num;
    }

    p->rc.f_qcomp = clipf(p->rc.f_qcomp, 0, 1);
    if (p->rc.f_qcomp == 1 || p->i_keyint == 1)
        p->rc.b_mbtree = 0;
    if (p->rc.b_mbtree && !p->b_intra_refresh && p->i_keyint != ZARN_KEYINT_INFINITE &&
        !p->rc.i_rc_lookahead) {
        WARN("lookaheadless mb-tree requires intra refresh or infinite keyint\n");
        p->rc.b_mbtree = 0;
    }
    // Has to follow the MB-tree check above. A lookahead set to 0 before it would look like a
    // lookaheadless MB-tree and switch the tree off.
    if (b_open && p->rc.b_stat_read)
        p->rc.i_rc_lookahead = 0;

    /* Settled at open: nothing a reconfiguration copies changes it, and the
     * pool's workers read it as they start, while the first frame's settings
     * may be applied. */
    if (b_open) {
        if (p->i_sync_lookahead < 0)
            p->i_sync_lookahead = p->i_bframes + 1;
        p->i_sync_lookahead = ZARN_MIN(p->i_sync_lookahead, ZARN_LOWRES_WINDOW_MAX);
        // With a single frame thread there is nothing to run ahead of, and with recorded
        // statistics there are no frame types left to search for, so both cases work without the
        // extra queue.
        if (p->rc.b_stat_read || h->i_thread_frames == 1)
            p->i_sync_lookahead = 0;
    }
}

/* ---- Analysis settings ------------------------------------------------------- */

static void warn_benchmark_metrics(zarn_encoder *h)
{
    zarn_param *p = &h->param;
    // Names the tuning to recommend and stays NULL when the settings suit the metric. PSNR wants
    // adaptive quantisation off and SSIM wants it on, so asking for both always gives a warning.
    const char *metric = NULL;
    if (p->analyse.b_psnr) {
        if (p->analyse.b_psy) {
            WARN("--%s used with psy on: results will be invalid!\n", "psnr");
            metric = "psnr";
        } else if (p->rc.i_aq_mode) {
            WARN("--psnr used with AQ on: results will be invalid!\n");
            metric = "psnr";
        } else if (p->analyse.b_ssim) {
            WARN("--ssim used with AQ off: results will be invalid!\n");
            metric = "ssim";
        }
    } else if (p->analyse.b_ssim) {
        if (p->analyse.b_psy) {
            WARN("--%s used with psy on: results will be invalid!\n", "ssim");
            metric = "ssim";
        } else if (!p->rc.i_aq_mode) {
            WARN("--ssim used with AQ off: results will be invalid!\n");
            metric = "ssim";
        }
    }
    if (metric)
        WARN("--tune %s should be used if attempting to benchmark %s!\n", metric, metric);
}

/* Lookahead threads per frame thread: D = table[b-adapt trellis][subme
 * class][B-frame class]. */
static int lookahead_thread_divisor(const zarn_param *p)
{
    // Entries are divisors, so a smaller one means more lookahead threads. The trellis B-frame
    // search gets small ones, above all with many B-frames and a low subme, where the lookahead
    // takes a larger share of the work.
    static const uint8_t table[2][5][4] = {
        {{6, 6, 6, 6}, {3, 3, 3, 3}, {4, 4, 4, 4}, {6, 6, 6, 6}, {12, 12, 12, 12}},
        {{3, 2, 1, 1}, {2, 1, 1, 1}, {4, 3, 2, 1}, {6, 4, 3, 2}, {12, 9, 6, 4}},
    };
    // Maps subme 0 to 1, 2, 3 to 5, 6 to 8 and 9 to 11 onto classes 0 to 4. The index stays inside
    // the table only because subme was clipped to 0 to 11 in complete_ratecontrol.
    int subme_class = ZARN_MIN(p->analyse.i_subme / 3, 3) + (p->analyse.i_subme > 1);
    // 1 to 3 B-frames are class 0, 4 to 6 class 1, 7 to 9 class 2 and more class 3. No B-frames
    // also gives 0, because -1 / 3 truncates towards zero.
    int bframe_class = p->i_bframes > 9 ? 3 : (p->i_bframes - 1) / 3;
    return table[p->i_b_adapt == ZARN_B_ADAPT_TRELLIS][subme_class][bframe_class];
}

// Reconciles the analysis options with each other and with what earlier steps settled, and stores
// the psy strengths in h->mb in fixed point. The order matters in several places: a value is first
// brought into range, then switched off or replaced where another option requires it.
static void complete_analysis(zarn_encoder *h, int b_open)
{
    zarn_param *p = &h->param;
    p->i_deblock_alpha_offset = zarn_clip3(p->i_deblock_alpha_offset, -6, 6);
    p->i_deblock_beta_offset = zarn_clip3(p->i_deblock_beta_offset, -6, 6);
    p->analyse.i_deadzone[0] = zarn_clip3(p->analyse.i_deadzone[0], 0, 32);
    p->analyse.i_deadzone[1] = zarn_clip3(p->analyse.i_deadzone[1], 0, 32);
    p->i_cabac_init_idc = zarn_clip3(p->i_cabac_init_idc, 0, 2);
    if (p->i_cqm < ZARN_CQM_FLAT || p->i_cqm > ZARN_CQM_CUSTOM)
        p->i_cqm = ZARN_CQM_FLAT;

    if (p->analyse.i_me < ZARN_ME_DIA || p->analyse.i_me > ZARN_ME_TESA)
        p->analyse.i_me = ZARN_ME_HEX;
    if (p->analyse.i_me_range < 4)
        p->analyse.i_me_range = 4;
    p->analyse.i_me_range = ZARN_MIN(p->analyse.i_me_range, 1024);
    // The small-pattern searches stay near their start, so their range is held to 16; the others
    // may go up to 1024.
    if (p->analyse.i_me <= ZARN_ME_HEX)
        p->analyse.i_me_range = ZARN_MIN(p->analyse.i_me_range, 16);
    if (p->analyse.i_me == ZARN_ME_TESA && (h->mb.b_lossless || p->analyse.i_subme < 2))
        p->analyse.i_me = ZARN_ME_ESA;

    // Needs a choice of references, so it is tested after complete_gop, where intra refresh may
    // have cut them to one.
    p->analyse.b_mixed_refs = p->analyse.b_mixed_refs && p->i_frameref > 1;
    p->analyse.inter_partitions &=
        ZARN_ANALYSE_I4x4 | ZARN_ANALYSE_I8x8 | ZARN_ANALYSE_P8x8 | ZARN_ANALYSE_P4x4 | ZARN_ANALYSE_B8x8;
    p->analyse.intra_partitions &= ZARN_ANALYSE_I4x4 | ZARN_ANALYSE_I8x8;
    // The 4x4 partitions split an 8x8 one, so they cannot be used without it.
    if (!(p->analyse.inter_partitions & ZARN_ANALYSE_P8x8))
        p->analyse.inter_partitions &= ~ZARN_ANALYSE_P4x4;
    if (!p->analyse.b_8x8dct) {
        p->analyse.inter_partitions &= ~ZARN_ANALYSE_I8x8;
        p->analyse.intra_partitions &= ~ZARN_ANALYSE_I8x8;
    }

    p->analyse.i_trellis = zarn_clip3(p->analyse.i_trellis, 0, 2);
    if (p->analyse.i_weightp == 0)
        p->rc.f_fade_compensate += 0.1f;
    if (!p->rc.b_mbtree)
        p->rc.f_fade_compensate = 0;

    p->rc.i_aq_mode = zarn_clip3(p->rc.i_aq_mode, 0, 3);
    p->rc.f_aq_strength = clipf(p->rc.f_aq_strength, 0, 3);
    if (p->rc.f_aq_strength == 0)
        p->rc.i_aq_mode = ZARN_AQ_NONE;

    // The metrics are only reported at info level. If neither the log nor the log file takes that
    // level, computing them would be wasted work.
    if (p->i_log_level < ZARN_LOG_INFO && (!p->psz_log_file || p->i_log_file_level < ZARN_LOG_INFO)) {
        p->analyse.b_psnr = 0;
        p->analyse.b_ssim = 0;
    }
    if (b_open)
        warn_benchmark_metrics(h);

    if (!p->analyse.b_psy) {
        p->analyse.f_psy_rd = 0;
        p->analyse.f_psy_rd_trellis = 0;
        p->rc.f_fade_compensate = 0;
    }
    p->analyse.f_psy_rd = clipf(p->analyse.f_psy_rd, 0, 10);
    p->analyse.f_psy_rd_trellis = clipf(p->analyse.f_psy_rd_trellis, 0, 10);
    // Fixed point, rounded to nearest: 256 per unit here, so 1.0 becomes 256, and 64 per unit for
    // trellis, so 0.15 becomes (int)(9.6 + 0.5) = 10. Each is 0 when the stage that would use it
    // is off, which is subme below 6 here and no trellis there.
    h->mb.i_psy_rd = p->analyse.i_subme >= 6 ? (int)floorf(256 * p->analyse.f_psy_rd + 0.5f) : 0;
    h->mb.i_psy_trellis = p->analyse.i_trellis ? (int)floorf(64 * p->analyse.f_psy_rd_trellis + 0.5f) : 0;

    // A wide first range bounds the sum while leaving room for the adjustments; the final clip to
    // -12 to 12 comes after them.
    p->analyse.i_chroma_qp_offset = zarn_clip3(p->analyse.i_chroma_qp_offset, -32, 32);
    // Applied at open only, as the result goes back into the field it was read from and a second
    // pass would shift it again. For 4:2:0 with an offset of 0, psy-RD 1.0 takes 2 and psy-trellis
    // 0.15 takes 1, giving -3.
    if (b_open) {
        /* 4:4:4 chroma has luma resolution and stands a coarser quantiser;
         * psy-RD and psy-trellis raise luma quality at chroma's expense. */
        int csp = csp_value(p);
        if ((csp == ZARN_CSP_I444 || csp == ZARN_CSP_YV24) && p->analyse.b_psy)
            p->analyse.i_chroma_qp_offset += 6;
        if (!p->i_avcintra_class) {
            if (h->mb.i_psy_rd)
                p->analyse.i_chroma_qp_offset -= p->analyse.f_psy_rd < 0.25f ? 1 : 2;
            if (h->mb.i_psy_trellis)
                p->analyse.i_chroma_qp_offset -= p->analyse.f_psy_rd_trellis < 0.25f ? 1 : 2;
        }
    }
    p->analyse.i_chroma_qp_offset = zarn_clip3(p->analyse.i_chroma_qp_offset, -12, 12);

    // The MB-tree works through the adaptive quantisation's per-block offsets, so the mode is
    // switched on with a strength of 0. It has to come after the test above that turns the mode
    // off at strength 0, which would undo it.
    if (p->rc.b_mbtree && !p->rc.i_aq_mode) {
        p->rc.i_aq_mode = ZARN_AQ_VARIANCE;
        p->rc.f_aq_strength = 0;
    }

    p->analyse.i_nr = zarn_clip3(p->analyse.i_nr, 0, 1 << 16);
    // The two highest levels need full trellis and adaptive quantisation. A mode just switched on
    // for the MB-tree counts too, so the order of the two tests matters.
    if (p->analyse.i_subme > 9 && !(p->analyse.i_trellis == 2 && p->rc.i_aq_mode))
        p->analyse.i_subme = 9;
    p->analyse.i_weightp = zarn_clip3(p->analyse.i_weightp, ZARN_WEIGHTP_NONE, ZARN_WEIGHTP_SMART);

    if (p->i_lookahead_threads == 0) {
        if (p->b_sliced_threads) {
            p->i_lookahead_threads = p->i_threads;
        } else {
            // For 12 threads, subme 7, 3 B-frames and the trellis B-frame search the divisor is 6,
            // giving 2 threads. Height 1080 would allow up to 1080 / 128 = 8, and a result of 0
            // becomes 1 in the clip below.
            int n = p->i_threads / lookahead_thread_divisor(p);
            p->i_lookahead_threads = ZARN_MIN(n, p->i_height / 128);
        }
    }
    p->i_lookahead_threads =
        zarn_clip3(p->i_lookahead_threads, 1, ZARN_MIN(ZARN_LOOKAHEAD_THREAD_MAX, sliced_threads_max(p)));

    if (p->b_interlaced) {
        if (p->analyse.i_me > ZARN_ME_UMH) {
            WARN("interlace + me=esa is not implemented\n");
            p->analyse.i_me = ZARN_ME_UMH;
        }
        // Comes before the MB-tree case below, which may still set -1 so that weights are analysed
        // for the tree without being coded.
        if (p->analyse.i_weightp > 0) {
            WARN("interlace + weightp is not implemented\n");
            p->analyse.i_weightp = ZARN_WEIGHTP_NONE;
        }
    }
    /* The MB-tree still profits from weights found for fades; they are
     * analysed but not coded. */
    if (p->analyse.i_weightp == ZARN_WEIGHTP_NONE && p->rc.b_mbtree && p->analyse.b_psy)
        p->analyse.i_weightp = -1;

    if (p->analyse.i_fgo) {
        if (p->analyse.i_subme < 7) {
            WARN("fgo requires subme >= 7\n");
            p->analyse.i_fgo = 0;
        } else {
            p->analyse.i_fgo = zarn_clip3(p->analyse.i_fgo, 0, 50);
            /* A negative strength clipped to 0 is off: no power of 0 below. */
            if (p->analyse.i_fgo) {
                p->analyse.b_fast_pskip = 0;
                // Pulls the B-frame factor towards 1 as the strength grows: 1.3 at strength 10
                // becomes 0.3 x 0.501 + 1 = 1.15. Strength 1 leaves it unchanged.
                p->rc.f_pb_factor = (p->rc.f_pb_factor - 1) * powf((float)p->analyse.i_fgo, -0.3f) + 1;
            }
        }
    }

    // Frame threads read references that are still being coded, so vertical vectors must stay
    // within the rows already finished. The automatic range shares the height among the threads:
    // 1080 lines with 4 threads give (1104 / 4 - 24) / 2 = 126. It is then kept between the search
    // range and the overall vector range.
    if (h->i_thread_frames > 1) {
        int r = p->analyse.i_mv_range_thread;
        if (r <= 0)
            r = ((p->i_height + 24) / h->i_thread_frames - 24) / 2;
        r = ZARN_MIN(ZARN_MAX(r, p->analyse.i_me_range), p->analyse.i_mv_range);
        /* Rows ready in a reference come in steps of 16 with an 8-row lag. */
        int r2 = (r & ~15) + 8;
        // Rounds up to the next value of the form 16n + 8: 126 gives 112 + 8 = 120, which is too
        // small, so 136 is used; 120 itself stays.
        if (r2 < r)
            r2 += 16;
        p->analyse.i_mv_range_thread = r2;
        DEBUG("using mv_range_thread = %d\n", r2);
    }

    p->rc.f_ratetol = ZARN_MAX(p->rc.f_ratetol, 0.0f);
    p->rc.f_qblur = ZARN_MAX(p->rc.f_qblur, 0.0f);
    p->rc.f_cplxblur = ZARN_MAX(p->rc.f_cplxblur, 0.0f);
    p->i_sps_id &= 31;

    p->i_nal_hrd = zarn_clip3(p->i_nal_hrd, ZARN_NAL_HRD_NONE, ZARN_NAL_HRD_CBR);
    // Without a buffer there is nothing for the HRD to describe. This also withdraws the mode that
    // Blu-ray compatibility raised earlier.
    if (p->i_nal_hrd && !p->rc.i_vbv_bufsize) {
        WARN("NAL HRD parameters require VBV parameters\n");
        p->i_nal_hrd = ZARN_NAL_HRD_NONE;
    }
    if (p->i_nal_hrd == ZARN_NAL_HRD_CBR) {
        // Constant rate means equal average and peak, a pair complete_ratecontrol may itself have
        // made by assuming CBR. Filler is then required to keep the rate up; any other combination
        // falls back to the variable-rate HRD.
        if (p->rc.i_bitrate && p->rc.i_vbv_maxrate == p->rc.i_bitrate) {
            p->rc.b_filler = 1;
        } else {
            WARN("CBR HRD requires constant bitrate\n");
            p->i_nal_hrd = ZARN_NAL_HRD_VBR;
        }
    }
}

// Brings every listed flag to 0 or 1, so that later code may compare, index or write it as one
// bit: a caller's 2 or -1 becomes 1. It can run last because the steps before it only test these
// flags for zero, except b_interlaced, which check_basics has already converted. A new int flag
// has to be added to the list.
static void normalise_booleans(zarn_param *p)
{
    int *flags[] = {
        &p->b_sliced_threads,
        &p->b_deterministic,
        &p->b_cpu_independent,
        &p->b_level_force,
        &p->b_profile_force,
        &p->b_intra_refresh,
        &p->b_open_gop,
        &p->b_bluray_compat,
        &p->b_deblock,
        &p->b_cabac,
        &p->b_interlaced,
        &p->b_constrained_intra,
        &p->b_complete_recon,
        &p->b_stylish,
        &p->analyse.b_8x8dct,
        &p->analyse.b_weightb,
        &p->analyse.b_chroma_me,
        &p->analyse.b_mixed_refs,
        &p->analyse.b_fast_pskip,
        &p->analyse.b_dct_decimate,
        &p->analyse.b_psy,
        &p->analyse.b_mb_flags,
        &p->analyse.b_mb_flags_update,
        &p->analyse.b_psnr,
        &p->analyse.b_ssim,
        &p->rc.b_filler,
        &p->rc.b_mbtree,
        &p->rc.b_stat_write,
        &p->rc.b_stat_read,
        &p->b_aud,
        &p->b_repeat_headers,
        &p->b_annexb,
        &p->b_variable_rate_input,
        &p->b_pulldown,
        &p->b_no_fps_correction,
        &p->b_tff,
        &p->b_pic_struct,
        &p->b_fake_interlaced,
        &p->b_stitchable,
        &p->b_opencl,
    };
    for (int i = 0; i < ZARN_ARRAY_SIZE(flags); i++)
        *flags[i] = !!*flags[i];
}

// Returns 0 when h->param is complete and -1 at the first rule that refuses it. The parameters are
// changed in place, so after a failure they are partly completed. b_open separates opening from a
// reconfiguration, which skips the processor and preset checks and the adjustments that must be
// made only once.
int zarn_check_and_complete_params(zarn_encoder *h, int b_open)
{
    // Logged without an encoder, because the encoder's own parameters have no callback to receive
    // the message.
    if (!h->param.pf_log) {
        zarn_log_message(NULL, ZARN_LOG_ERROR,
                         "pf_log not set! did you forget to call zarn_param_default?\n");
        return -1;
    }
    // Must come before any clip or conversion, all of which assume finite values.
    replace_non_finite(&h->param);
    if (check_basics(h, b_open) < 0)
        return -1;
    complete_threads(h);
    if (complete_rate_and_keyint(h) < 0)
        return -1;
    // Only at open, where a missing preset would show.
    if (b_open && check_broken_defaults(h) < 0)
        return -1;
    if (complete_level_and_vbv(h) < 0)
        return -1;
    if (h->param.i_avcintra_class && complete_avcintra(h) < 0)
        return -1;
    if (complete_ratecontrol(h, b_open) < 0)
        return -1;
    complete_slices(h);
    complete_bluray(h);
    complete_gop(h, b_open);
    complete_analysis(h, b_open);
    normalise_booleans(&h->param);
    return 0;
}
