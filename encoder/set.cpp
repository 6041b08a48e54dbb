/*
 * set.cpp: building the sequence and picture parameter sets, the level table and
 * level check.
 */
#include "encoder/set.h"

#include "common/context.h"
#include "common/cqm.h"

#include <inttypes.h>

/* clang-format off */
const zarn_level zarn_levels[] = {
    /* idc   MaxMBPS  MaxFS  MaxDpbMbs MaxBR  MaxCPB  mv  mvs/2mb slice MinCR bipred direct frame */
    {10,     1485,     99,    396,     64,    175,    64,  64,    0,    2,    0,    0,    1},
    { 9,     1485,     99,    396,    128,    350,    64,  64,    0,    2,    0,    0,    1},
    {11,     3000,    396,    900,    192,    500,   128,  64,    0,    2,    0,    0,    1},
    {12,     6000,    396,   2376,    384,   1000,   128,  64,    0,    2,    0,    0,    1},
    {13,    11880,    396,   2376,    768,   2000,   128,  64,    0,    2,    0,    0,    1},
    {20,    11880,    396,   2376,   2000,   2000,   128,  64,    0,    2,    0,    0,    1},
    {21,    19800,    792,   4752,   4000,   4000,   256,  64,    0,    2,    0,    0,    0},
    {22,    20250,   1620,   8100,   4000,   4000,   256,  64,    0,    2,    0,    0,    0},
    {30,    40500,   1620,   8100,  10000,  10000,   256,  32,   22,    2,    0,    1,    0},
    {31,   108000,   3600,  18000,  14000,  14000,   512,  16,   60,    4,    1,    1,    0},
    {32,   216000,   5120,  20480,  20000,  20000,   512,  16,   60,    4,    1,    1,    0},
    {40,   245760,   8192,  32768,  20000,  25000,   512,  16,   60,    4,    1,    1,    0},
    {41,   245760,   8192,  32768,  50000,  62500,   512,  16,   24,    2,    1,    1,    0},
    {42,   522240,   8704,  34816,  50000,  62500,   512,  16,   24,    2,    1,    1,    1},
    {50,   589824,  22080, 110400, 135000, 135000,   512,  16,   24,    2,    1,    1,    1},
    {51,   983040,  36864, 184320, 240000, 240000,   512,  16,   24,    2,    1,    1,    1},
    {52,  2073600,  36864, 184320, 240000, 240000,   512,  16,   24,    2,    1,    1,    1},
    { 0,        0,      0,      0,      0,      0,     0,   0,    0,    0,    0,    0,    0},
};
/* clang-format on */

const zarn_level *zarn_level_find(int level_idc)
{
    // The walk stops at the zero idc of the closing row, so that row has to stay last and no real
    // row may use idc 0. Rows are matched by equality, which is why 9 can sit between 10 and 11.
    for (const zarn_level *l = zarn_levels; l->i_level_idc; l++)
        if (l->i_level_idc == level_idc)
            return l;
    return NULL;
}

/* H.264 Table E-1, aspect_ratio_idc 1..16. */
static const uint16_t sar_table[16][2] = {
    {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},  {24, 11}, {20, 11}, {32, 11},
    {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1},
};

// The table index plus one is the code sent in the stream, so the rows must keep their order:
// 40:33 sits at index 4 and gives 5. The pair is not reduced first; 80:66 gives 255 and vui_put
// then spells out width and height.
int zarn_sar_aspect_ratio_idc(int sar_width, int sar_height)
{
    /* Whole values: a SAR such as 257:1 must not pass for 1:1. */
    for (int i = 0; i < 16; i++)
        if (sar_table[i][0] == sar_width && sar_table[i][1] == sar_height)
            return i + 1;
    return 255;
}

static int csp_value(const zarn_param *param)
{
    // Bits outside the mask would upset the ordering comparisons in the two functions below, so
    // they are dropped here.
    return param->i_csp & ZARN_CSP_MASK;
}

static int chroma_format_of(const zarn_param *param)
{
    int csp = csp_value(param);
    // This relies on the numeric order of the ZARN_CSP constants. A new format must be placed on
    // the right side of I422 and I444, as anything below I422 counts as 4:2:0.
    return csp >= ZARN_CSP_I444 ? ZARN_CHROMA_444 : csp >= ZARN_CSP_I422 ? ZARN_CHROMA_422 : ZARN_CHROMA_420;
}

static int csp_is_rgb(const zarn_param *param)
{
    int csp = csp_value(param);
    // A range test again, so a constant placed between BGR and RGB is treated as RGB. The answer
    // decides the default range and colour matrix in sps_build_vui.
    return csp >= ZARN_CSP_BGR && csp <= ZARN_CSP_RGB;
}

/* The smallest value from 4 up whose power of two exceeds n. */
static int log2_above(int n)
{
    // The SPS codes both lengths minus 4, so a smaller result could not be written. An n of 15
    // gives 4 and 16 gives 5. The 64-bit shift keeps the loop finite for an n close to the int
    // maximum.
    int v = 4;
    while ((1LL << v) <= n)
        v++;
    return v;
}

// The tests run from the most demanding feature down and the first match wins, so their order
// matters. 8-bit 4:2:0 with CABAC, flat matrices and no 8x8 transform falls through to 77. The
// chroma format must already be set in the SPS.
static void sps_choose_profile(zarn_sps *sps, const zarn_param *param, int b_lossless)
{
    // A forced profile is taken as given. Forcing with a zero idc falls through to the automatic
    // choice.
    if (param->b_profile_force && param->i_profile_idc)
        sps->i_profile_idc = param->i_profile_idc;
    else if (b_lossless || sps->i_chroma_format_idc == ZARN_CHROMA_444)
        sps->i_profile_idc = 244;
    else if (sps->i_chroma_format_idc == ZARN_CHROMA_422)
        sps->i_profile_idc = 122;
    else if (ZARN_BIT_DEPTH > 8)
        sps->i_profile_idc = 110;
    else if (param->analyse.b_8x8dct || param->i_cqm != ZARN_CQM_FLAT)
        sps->i_profile_idc = 100;
    else if (param->b_cabac || param->i_bframes > 0 || param->b_interlaced || param->b_fake_interlaced ||
             param->analyse.i_weightp > 0)
        sps->i_profile_idc = 77;
    else
        sps->i_profile_idc = 66;

    /* Level 1b is level_idc 9 from High up; below it is 11 with constraint_set3. */
    sps->i_level_idc = param->i_level_idc;
    int profile = sps->i_profile_idc;
    if (profile == 66 || profile == 77) {
        sps->b_constraint_set0 = profile == 66;
        // Set for 66 as well as 77: together with constraint_set0 it marks a 66 stream as
        // Constrained Baseline, which a Main decoder can also play.
        sps->b_constraint_set1 = 1;
        sps->b_constraint_set2 = 0;
        sps->b_constraint_set3 = 0;
        // Only the SPS copy changes. The parameter keeps 9, and zarn_sps_level_check looks up the
        // parameter, so the stream is still measured against the row of idc 9 and not that of 11.
        if (sps->i_level_idc == 9) {
            sps->i_level_idc = 11;
            sps->b_constraint_set3 = 1;
        }
    } else {
        sps->b_constraint_set0 = 0;
        sps->b_constraint_set1 = 0;
        sps->b_constraint_set2 = 0;
        sps->b_constraint_set3 = 0;
    }
    /* The intra profiles of High 10, 4:2:2 and 4:4:4. */
    if (profile > 100 && param->i_keyint == 1)
        sps->b_constraint_set3 = 1;
}

// Runs last in zarn_sps_build, because it reads the chroma format and relies on the SPS having
// been zeroed: fields behind an unset present flag stay 0. Colour and format parameters outside
// their range count as not given and get the "unspecified" code or a default that follows from RGB
// input.
static void sps_build_vui(zarn_sps *sps, const zarn_param *param)
{
    zarn_vui *vui = &sps->vui;
    int b_rgb = csp_is_rgb(param);

    /* The writer codes the SAR in 16 bits; open normalises it to fit first. */
    vui->b_aspect_ratio_info_present = param->vui.i_sar_width > 0 && param->vui.i_sar_height > 0 &&
                                       param->vui.i_sar_width <= 65535 && param->vui.i_sar_height <= 65535;
    if (vui->b_aspect_ratio_info_present) {
        vui->i_sar_width = param->vui.i_sar_width;
        vui->i_sar_height = param->vui.i_sar_height;
    }

    // The parameter folds two syntax elements into one: 1 sends the flag as 0, 2 sends it as 1,
    // and other values leave the information out.
    vui->b_overscan_info_present = param->vui.i_overscan == 1 || param->vui.i_overscan == 2;
    if (vui->b_overscan_info_present)
        vui->b_overscan_info = param->vui.i_overscan == 2;

    vui->i_videoformat =
        param->vui.i_videoformat >= 0 && param->vui.i_videoformat <= 5 ? param->vui.i_videoformat : 5;
    // Without an explicit 0 or 1, RGB input is signalled as full range and other input as limited
    // range.
    vui->b_fullrange =
        param->vui.b_fullrange == 0 || param->vui.b_fullrange == 1 ? param->vui.b_fullrange : b_rgb;
    vui->i_colorprim =
        param->vui.i_colorprim >= 0 && param->vui.i_colorprim <= 9 ? param->vui.i_colorprim : 2;
    vui->i_transfer = param->vui.i_transfer >= 0 && param->vui.i_transfer <= 15 ? param->vui.i_transfer : 2;
    vui->i_colormatrix = param->vui.i_colormatrix >= 0 && param->vui.i_colormatrix <= 10
                             ? param->vui.i_colormatrix
                         : b_rgb ? 0
                                 : 2;
    // Code 2 means unspecified in all three tables, so three 2s need not be sent. RGB input
    // without a given matrix gets matrix 0 and therefore does send the description.
    vui->b_color_description_present =
        vui->i_colorprim != 2 || vui->i_transfer != 2 || vui->i_colormatrix != 2;
    // Format 5, limited range and no colour description are what a decoder assumes when the block
    // is missing, so it is sent just when one of them differs.
    vui->b_signal_type_present =
        vui->b_color_description_present || vui->b_fullrange || vui->i_videoformat != 5;

    // The sample location is meaningful for 4:2:0 alone. Type 0 is the inferred default, hence the
    // test from 1 up.
    vui->b_chroma_loc_info_present = sps->i_chroma_format_idc == ZARN_CHROMA_420 &&
                                     param->vui.i_chromaloc >= 1 && param->vui.i_chromaloc <= 5;
    if (vui->b_chroma_loc_info_present) {
        vui->i_chroma_loc_top = param->vui.i_chromaloc;
        vui->i_chroma_loc_bottom = param->vui.i_chromaloc;
    }

    // A timebase of 1/25 gives 1 unit and a scale of 50; a frame lasts two ticks, which is 1/25 s
    // again. A zero or negative part drops the timing block, since neither number may be coded as
    // 0.
    vui->b_timing_info_present = param->i_timebase_num > 0 && param->i_timebase_den > 0;
    if (vui->b_timing_info_present) {
        vui->i_num_units_in_tick = param->i_timebase_num;
        vui->i_time_scale = param->i_timebase_den * 2; /* ticks are fields */
        vui->b_fixed_frame_rate = !param->b_variable_rate_input;
    }

    // Just the flag is set here; vui.hrd is still all zero. With NAL HRD on it must be filled
    // before the SPS is written, because hrd_put codes several of its fields minus one.
    vui->b_nal_hrd_parameters_present = param->i_nal_hrd != ZARN_NAL_HRD_NONE;
    vui->b_vcl_hrd_parameters_present = 0;
    vui->b_pic_struct_present = param->b_pic_struct;

    /* num_reorder_frames and max_dec_frame_buffering are set with the DPB. */
    vui->b_bitstream_restriction = param->i_keyint > 1;
    // With a keyint of 1 the pictures are all intra, so there are no motion vectors to bound and
    // the block is left out.
    if (vui->b_bitstream_restriction) {
        vui->b_motion_vectors_over_pic_boundaries = 1;
        vui->i_max_bytes_per_pic_denom = 0;
        vui->i_max_bits_per_mb_denom = 0;
        // Motion vectors are in quarter samples, so a range of 512 has a largest magnitude of
        // 2047. The loop finds 10 for it and 11 is stored. The floor of 1 covers a zero range,
        // where 4 * 0 - 1 would be negative.
        int64_t range = ZARN_MAX(1, 4 * (int64_t)param->analyse.i_mv_range - 1);
        int log2 = 0;
        while ((range >> (log2 + 1)) > 0)
            log2++;
        vui->i_log2_max_mv_length_horizontal = log2 + 1;
        vui->i_log2_max_mv_length_vertical = log2 + 1;
    }
}

int zarn_sps_height_in_mbs(const zarn_param *param, int height)
{
    // 1080 lines round up to 68 rows, which is already even. 720 lines give 45 rows, and 46 when
    // the frame is coded as fields.
    const int rows = (height + 15) / 16;
    return param->b_interlaced || param->b_fake_interlaced ? (rows + 1) & ~1 : rows;
}

void zarn_sps_build(zarn_sps *sps, int id, const zarn_param *param)
{
    // The functions called below assign some fields conditionally, so the record must start from
    // zero.
    memset(sps, 0, sizeof(*sps));
    sps->i_id = id;
    sps->i_width_in_mbs = (param->i_width + 15) / 16;
    sps->i_height_in_mbs = zarn_sps_height_in_mbs(param, param->i_height);
    sps->i_chroma_format_idc = chroma_format_of(param);

    // Constant QP 0 is the lossless mode. It has to be known before the profile is chosen, because
    // transform bypass leads to 244 there.
    int b_lossless = param->rc.i_rc_mode == ZARN_RC_CQP && param->rc.i_qp_constant == 0;
    sps->b_qpprime_y_zero_transform_bypass = b_lossless;
    sps_choose_profile(sps, param, b_lossless);

    /* Reordering and the decoded picture buffer. */
    int b_pyramid = param->i_b_pyramid != ZARN_B_PYRAMID_NONE;
    // A pyramid needs two frames held back for output, plain B-frames one.
    int reorder = b_pyramid ? 2 : param->i_bframes ? 1 : 0;
    // The buffer must hold the references, or the frames waiting for output plus the current one,
    // whichever is more. With a pyramid, 3 references and no larger i_dpb_size the result is
    // max(3, 3), raised to 4. H.264 caps it at 16.
    int dpb = ZARN_MAX(param->i_frameref, 1 + reorder);
    dpb = ZARN_MAX(dpb, b_pyramid ? 4 : 1);
    dpb = ZARN_MIN(16, ZARN_MAX(dpb, param->i_dpb_size));
    // Strict pyramids announce one reference less than the buffer holds, so 4 buffers give 3
    // references.
    int num_ref_frames = dpb - (param->i_b_pyramid == ZARN_B_PYRAMID_STRICT);
    // Intra-only streams refer to nothing. This must precede the frame_num calculation below,
    // which then starts from a dpb of 0.
    if (param->i_keyint == 1) {
        dpb = 0;
        num_ref_frames = 0;
    }
    sps->vui.i_num_reorder_frames = reorder;
    sps->vui.i_max_dec_frame_buffering = dpb;
    sps->i_num_ref_frames = num_ref_frames;

    // frame_num must not wrap while older frames are still in the buffer. A dpb of 4 with a
    // pyramid gives 9 and 4 bits; 16 with a pyramid gives 33 and 6 bits.
    int max_frame_num = dpb * (b_pyramid ? 2 : 1) + 1;
    if (param->b_intra_refresh) {
        // A refresh wave can outlast the buffer, so frame_num has to span it too. At 120
        // macroblocks width, keyint 250 and 3 B-frames this is 119 + 3 = 122, which needs 7 bits.
        int refresh = ZARN_MIN(param->i_keyint, sps->i_width_in_mbs - 1) + param->i_bframes;
        max_frame_num = ZARN_MAX(max_frame_num, refresh);
    }
    sps->i_log2_max_frame_num = log2_above(max_frame_num);

    // Type 2 derives the output order from the decoding order and costs no slice header bits, but
    // B-frames break that order. The POC length below is set for type 0 alone: 3 B-frames with a
    // pyramid give 5 * 2 * 4 = 40 and 6 bits.
    sps->i_poc_type = param->i_bframes || param->b_interlaced || param->i_avcintra_class ? 0 : 2;
    if (sps->i_poc_type == 0)
        sps->i_log2_max_poc_lsb = log2_above((param->i_bframes + 2) * (b_pyramid ? 2 : 1) * 4);

    sps->b_vui = 1;
    sps->b_gaps_in_frame_num_value_allowed = 0;
    // Fake interlaced clears this flag as well but leaves macroblock-adaptive coding off: the
    // syntax is that of an interlaced stream while the macroblocks stay frame coded.
    sps->b_frame_mbs_only = !(param->b_interlaced || param->b_fake_interlaced);
    sps->b_mb_adaptive_frame_field = param->b_interlaced;
    // H.264 demands this flag whenever frame_mbs_only is 0; here it is set for progressive streams
    // too.
    sps->b_direct8x8_inference = 1;

    /* The coded size is whole macroblocks; the crop hides the padding as well as
     * the caller's own crop rectangle. */
    sps->crop.i_left = (int)param->crop_rect.i_left;
    sps->crop.i_top = (int)param->crop_rect.i_top;
    sps->crop.i_right = (int)param->crop_rect.i_right + 16 * sps->i_width_in_mbs - param->i_width;
    sps->crop.i_bottom = (int)param->crop_rect.i_bottom + 16 * sps->i_height_in_mbs - param->i_height;
    // Without frame_mbs_only a vertical crop unit covers two frame lines, so the offsets are
    // halved. 1080 lines in 68 rows leave 8 to hide: 4 is stored, the writer sends 2 for 4:2:0,
    // and the decoder multiplies by 4.
    if (!sps->b_frame_mbs_only) {
        sps->crop.i_top >>= 1;
        sps->crop.i_bottom >>= 1;
    }
    // Tested after the halving, so that the flag agrees with the offsets as stored.
    sps->b_crop = sps->crop.i_left || sps->crop.i_top || sps->crop.i_right || sps->crop.i_bottom;

    sps_build_vui(sps, param);
}

void zarn_transpose_matrix(uint8_t *list, int n)
{
    // j stops short of i, so a pair is swapped once; running over the full square would swap it
    // back. Two calls on the same matrix likewise restore it.
    for (int i = 0; i < n; i++)
        for (int j = 0; j < i; j++) {
            uint8_t t = list[i * n + j];
            list[i * n + j] = list[j * n + i];
            list[j * n + i] = t;
        }
}

// The SPS must be built first, as its id is copied. Custom scaling lists are not copied: the PPS
// points into the parameter record, which must therefore outlive it. A second call with the same
// record would turn the lists back, so a record is good for one build.
void zarn_pps_build(zarn_pps *pps, int id, zarn_param *param, const zarn_sps *sps)
{
    memset(pps, 0, sizeof(*pps));
    pps->i_id = id;
    pps->i_sps_id = sps->i_id;
    pps->b_cabac = param->b_cabac;
    pps->b_pic_order = param->b_interlaced && !param->i_avcintra_class;
    pps->i_num_slice_groups = 1;
    pps->i_num_ref_idx_l0_default_active = param->i_frameref;
    pps->i_num_ref_idx_l1_default_active = 1;
    pps->b_weighted_pred = param->analyse.i_weightp > 0;
    // Value 2 selects implicit weights, which both sides derive from POC distances, so no
    // bi-prediction weights have to be sent.
    pps->i_weighted_bipred_idc = param->analyse.b_weightb ? 2 : 0;
    // Slices send their QP as a difference from this value, so it affects the length of the code
    // and not the result. Average bitrate has no constant QP to start from, and stitchable streams
    // need a PPS that does not depend on the QP setting.
    if (param->rc.i_rc_mode == ZARN_RC_ABR || param->b_stitchable)
        pps->i_pic_init_qp = 26 + ZARN_QP_BD_OFFSET;
    else
        pps->i_pic_init_qp = ZARN_MIN(param->rc.i_qp_constant, ZARN_QP_MAX_SPEC);
    pps->i_pic_init_qs = 26 + ZARN_QP_BD_OFFSET;
    pps->i_chroma_qp_index_offset = param->analyse.i_chroma_qp_offset;
    pps->b_deblocking_filter_control = 1;
    pps->b_constrained_intra_pred = param->b_constrained_intra;
    pps->b_redundant_pic_cnt = 0;
    pps->b_transform_8x8_mode = param->analyse.b_8x8dct;
    pps->i_cqm = param->i_cqm;

    switch (pps->i_cqm) {
    case ZARN_CQM_CUSTOM: {
        // The order has to match zarn_cqm_jvt and the list indexes of zarn_scaling_list_put: four
        // 4x4 lists, then four 8x8 lists, each group as intra luma, inter luma, intra chroma,
        // inter chroma.
        uint8_t *lists[8] = {param->cqm4iy, param->cqm4py, param->cqm4ic, param->cqm4pc,
                             param->cqm8iy, param->cqm8py, param->cqm8ic, param->cqm8pc};
        for (int i = 0; i < 8; i++) {
            int n = i < 4 ? 4 : 8;
            zarn_transpose_matrix(lists[i], n);
            /* A zero weight cannot be coded: the list reverts to its default. */
            pps->scaling_list[i] = memchr(lists[i], 0, n * n) ? zarn_cqm_jvt[i] : lists[i];
        }
        break;
    }
    case ZARN_CQM_JVT:
        for (int i = 0; i < 8; i++)
            pps->scaling_list[i] = zarn_cqm_jvt[i];
        break;
    // Any other value gets flat weights of 16. The PPS writer skips the matrices for ZARN_CQM_FLAT
    // alone.
    default:
        for (int i = 0; i < 8; i++)
            pps->scaling_list[i] = zarn_cqm_flat16;
        break;
    }
}

/* Constrained Baseline and Main count MaxBR and MaxCPB in 1000 bits; the higher
 * profiles scale them (H.264 Table A-2). The factor is in quarters. */
static int cpb_factor(int profile_idc)
{
    // The factors are 4, 3, 1.25 and 1. For level 4.0 in profile 100 the bitrate limit becomes 5 *
    // 20000 / 4 = 25000.
    return profile_idc == 122 || profile_idc == 244 ? 16
           : profile_idc == 110                     ? 12
           : profile_idc == 100                     ? 5
                                                    : 4;
}

static int max_dec_frame_buffering_for(const zarn_param *param, int reorder)
{
    // This repeats the floors of zarn_sps_build for a lowered reference count. With a pyramid the
    // result stays at 4 or more, so dropping from 3 references to 2 frees nothing.
    int dpb = param->i_b_pyramid ? ZARN_MAX(4, reorder + 1) : ZARN_MAX(1, reorder + 1);
    return ZARN_MIN(16, ZARN_MAX(param->i_frameref, dpb));
}

// A value equal to the limit passes. The value is 64 bits wide because the macroblock rate may
// exceed an int; yes/no limits are passed through as 0 or 1.
static int level_excess(zarn_encoder *h, int verbose, const char *name, int limit, int64_t value)
{
    if (value <= limit)
        return 0;
    if (verbose)
        zarn_log_message(h, ZARN_LOG_WARNING, "%s (%" PRId64 ") > level limit (%d)\n", name, value, limit);
    return 1;
}

// Without verbose this is a plain probe that changes neither parameters nor SPS, so it can be
// tried on one level after another. With verbose and a forced level it edits both. zarn_pps_build
// copies i_frameref, so a PPS built before such a call would keep the old count.
int zarn_sps_level_check(zarn_encoder *h, int verbose)
{
    zarn_param *param = &h->param;
    zarn_sps *sps = h->sps;
    // The parameter is used and not the SPS field, which may have been rewritten from 9 to 11. An
    // unknown idc counts as a failure and is not logged.
    const zarn_level *l = zarn_level_find(param->i_level_idc);
    if (!l)
        return 1;
    int ret = 0;
    int64_t w = sps->i_width_in_mbs;
    int64_t hh = sps->i_height_in_mbs;
    int64_t f = w * hh;
    int64_t dpb = f * sps->vui.i_max_dec_frame_buffering;
    int factor = cpb_factor(sps->i_profile_idc);

    if (verbose && param->b_level_force) {
        int refs = param->i_frameref;
        // References are dropped one at a time until the buffer fits or one is left. 1920x1088 has
        // 8160 macroblocks; level 4.0 allows 32768, so 6 references become 4 (32640). If one
        // reference is still too many, the DPB check below reports it.
        while (l->i_dpb < dpb && param->i_frameref > 1) {
            param->i_frameref--;
            int max_dec = max_dec_frame_buffering_for(param, sps->vui.i_num_reorder_frames);
            sps->vui.i_max_dec_frame_buffering = max_dec;
            sps->i_num_ref_frames = max_dec - (param->i_b_pyramid == ZARN_B_PYRAMID_STRICT);
            dpb = f * max_dec;
        }
        if (refs != param->i_frameref)
            zarn_log_message(h, ZARN_LOG_INFO, "Force ref-frames %d -> %d\n", refs, param->i_frameref);
    }

    // Besides the area, each side is limited to the square root of 8 * MaxFS, compared here as
    // squares to stay in integers. Level 4.0 gives 65536, hence at most 256 macroblocks per side.
    if (l->i_frame_size < f || 8LL * l->i_frame_size < w * w || 8LL * l->i_frame_size < hh * hh) {
        if (verbose)
            zarn_log_message(h, ZARN_LOG_WARNING, "frame MB size (%dx%d) > level limit (%d)\n",
                             sps->i_width_in_mbs, sps->i_height_in_mbs, l->i_frame_size);
        ret = 1;
    }
    if (l->i_dpb < dpb) {
        if (verbose)
            zarn_log_message(h, ZARN_LOG_WARNING,
                             "DPB size (%d frames, %" PRId64 " mbs) > level limit (%d frames, %d mbs)\n",
                             sps->vui.i_max_dec_frame_buffering, dpb, (int)(l->i_dpb / f), l->i_dpb);
        ret = 1;
    }

    // Multiply before dividing: 5 / 4 in integers would lose the High factor.
    int max_rate = factor * l->i_bitrate / 4;
    int max_buffer = factor * l->i_cpb / 4;
    // The VBV values are lowered before the checks below, so a forced level no longer fails on
    // them.
    if (verbose && param->b_level_force) {
        if (param->rc.i_vbv_maxrate > max_rate) {
            zarn_log_message(h, ZARN_LOG_INFO, "Force VBV-bitrate %d -> %d\n", param->rc.i_vbv_maxrate,
                             max_rate);
            param->rc.i_vbv_maxrate = max_rate;
        }
        if (param->rc.i_vbv_bufsize > max_buffer) {
            zarn_log_message(h, ZARN_LOG_INFO, "Force VBV-buffer %d -> %d\n", param->rc.i_vbv_bufsize,
                             max_buffer);
            param->rc.i_vbv_bufsize = max_buffer;
        }
    }
    ret |= level_excess(h, verbose, "VBV bitrate", max_rate, param->rc.i_vbv_maxrate);
    ret |= level_excess(h, verbose, "VBV buffer", max_buffer, param->rc.i_vbv_bufsize);
    ret |= level_excess(h, verbose, "MV range", l->i_mv_range, param->analyse.i_mv_range);
    // The limit is 1 where the level permits interlacing and 0 where it is frame only, so a set
    // flag exceeds it in the second case.
    ret |= level_excess(h, verbose, "interlaced", !l->b_frame_only, param->b_interlaced);
    ret |= level_excess(h, verbose, "fake interlaced", !l->b_frame_only, param->b_fake_interlaced);
    // A zero denominator skips the rate check. Multiplying first keeps fractional rates precise:
    // 8160 * 30000 / 1001 is 244555, just inside the 245760 of level 4.0.
    if (param->i_fps_den > 0)
        ret |= level_excess(h, verbose, "MB rate", l->i_mbps, f * param->i_fps_num / param->i_fps_den);
    return ret;
}

/* ---- Writers ----------------------------------------------------------------- */

static void put_u32(zarn_bit_writer *w, uint32_t v)
{
    // The high half goes first, so the two writes form one big-endian 32-bit field.
    zarn_bw_write(w, 16, v >> 16);
    zarn_bw_write(w, 16, v & 0xffff);
}

static void hrd_put(zarn_bit_writer *w, const zarn_hrd_params *hrd)
{
    // One rate and size entry follows, so i_cpb_cnt has to be 1. The values and lengths sent minus
    // one must be at least 1; the time offset length is sent as it is and may be 0.
    zarn_bw_write_ue(w, hrd->i_cpb_cnt - 1);
    zarn_bw_write(w, 4, hrd->i_bit_rate_scale);
    zarn_bw_write(w, 4, hrd->i_cpb_size_scale);
    zarn_bw_write_ue(w, hrd->i_bit_rate_value - 1);
    zarn_bw_write_ue(w, hrd->i_cpb_size_value - 1);
    zarn_bw_write1(w, hrd->b_cbr_hrd);
    zarn_bw_write(w, 5, hrd->i_initial_cpb_removal_delay_length - 1);
    zarn_bw_write(w, 5, hrd->i_cpb_removal_delay_length - 1);
    zarn_bw_write(w, 5, hrd->i_dpb_output_delay_length - 1);
    zarn_bw_write(w, 5, hrd->i_time_offset_length);
}

static void vui_put(zarn_bit_writer *w, const zarn_sps *sps)
{
    const zarn_vui *vui = &sps->vui;
    zarn_bw_write1(w, vui->b_aspect_ratio_info_present);
    if (vui->b_aspect_ratio_info_present) {
        // The index is looked up again from the stored pair. 255 announces an explicit width and
        // height, so these two fields must follow it and no other code.
        int idc = zarn_sar_aspect_ratio_idc(vui->i_sar_width, vui->i_sar_height);
        zarn_bw_write(w, 8, idc);
        if (idc == 255) {
            zarn_bw_write(w, 16, vui->i_sar_width);
            zarn_bw_write(w, 16, vui->i_sar_height);
        }
    }

    zarn_bw_write1(w, vui->b_overscan_info_present);
    if (vui->b_overscan_info_present)
        zarn_bw_write1(w, vui->b_overscan_info);

    zarn_bw_write1(w, vui->b_signal_type_present);
    if (vui->b_signal_type_present) {
        zarn_bw_write(w, 3, vui->i_videoformat);
        zarn_bw_write1(w, vui->b_fullrange);
        zarn_bw_write1(w, vui->b_color_description_present);
        if (vui->b_color_description_present) {
            zarn_bw_write(w, 8, vui->i_colorprim);
            zarn_bw_write(w, 8, vui->i_transfer);
            zarn_bw_write(w, 8, vui->i_colormatrix);
        }
    }

    zarn_bw_write1(w, vui->b_chroma_loc_info_present);
    if (vui->b_chroma_loc_info_present) {
        zarn_bw_write_ue(w, vui->i_chroma_loc_top);
        zarn_bw_write_ue(w, vui->i_chroma_loc_bottom);
    }

    zarn_bw_write1(w, vui->b_timing_info_present);
    if (vui->b_timing_info_present) {
        put_u32(w, vui->i_num_units_in_tick);
        put_u32(w, vui->i_time_scale);
        zarn_bw_write1(w, vui->b_fixed_frame_rate);
    }

    zarn_bw_write1(w, vui->b_nal_hrd_parameters_present);
    if (vui->b_nal_hrd_parameters_present)
        hrd_put(w, &vui->hrd);
    zarn_bw_write1(w, vui->b_vcl_hrd_parameters_present);
    if (vui->b_vcl_hrd_parameters_present)
        hrd_put(w, &vui->hrd);
    // The low delay flag exists in the syntax when at least one HRD block was sent; writing it
    // otherwise would shift everything after it.
    if (vui->b_nal_hrd_parameters_present || vui->b_vcl_hrd_parameters_present)
        zarn_bw_write1(w, 0); /* low_delay_hrd_flag */

    zarn_bw_write1(w, vui->b_pic_struct_present);
    zarn_bw_write1(w, vui->b_bitstream_restriction);
    if (vui->b_bitstream_restriction) {
        zarn_bw_write1(w, vui->b_motion_vectors_over_pic_boundaries);
        zarn_bw_write_ue(w, vui->i_max_bytes_per_pic_denom);
        zarn_bw_write_ue(w, vui->i_max_bits_per_mb_denom);
        zarn_bw_write_ue(w, vui->i_log2_max_mv_length_horizontal);
        zarn_bw_write_ue(w, vui->i_log2_max_mv_length_vertical);
        zarn_bw_write_ue(w, vui->i_num_reorder_frames);
        zarn_bw_write_ue(w, vui->i_max_dec_frame_buffering);
    }
}

void zarn_sps_put_rbsp(zarn_bit_writer *w, const zarn_sps *sps)
{
    zarn_bw_realign(w);
    zarn_bw_write(w, 8, sps->i_profile_idc);
    zarn_bw_write1(w, sps->b_constraint_set0);
    zarn_bw_write1(w, sps->b_constraint_set1);
    zarn_bw_write1(w, sps->b_constraint_set2);
    zarn_bw_write1(w, sps->b_constraint_set3);
    zarn_bw_write(w, 4, 0); /* reserved_zero_4bits */
    zarn_bw_write(w, 8, sps->i_level_idc);
    zarn_bw_write_ue(w, sps->i_id);

    // Profiles below 100 have no such fields: their decoders assume 8-bit 4:2:0 and would misread
    // the rest of the SPS.
    if (sps->i_profile_idc >= 100) {
        zarn_bw_write_ue(w, sps->i_chroma_format_idc);
        if (sps->i_chroma_format_idc == ZARN_CHROMA_444)
            zarn_bw_write1(w, 0); /* separate_colour_plane_flag */
        // Luma and chroma depth are separate syntax elements with the same value here.
        zarn_bw_write_ue(w, ZARN_BIT_DEPTH - 8);
        zarn_bw_write_ue(w, ZARN_BIT_DEPTH - 8);
        zarn_bw_write1(w, sps->b_qpprime_y_zero_transform_bypass);
        // Because the SPS sends no matrices, a luma list missing from the PPS falls back to the
        // standard default. zarn_scaling_list_put depends on this.
        zarn_bw_write1(w, 0); /* seq_scaling_matrix_present_flag: the PPS carries them */
    }

    zarn_bw_write_ue(w, sps->i_log2_max_frame_num - 4);
    zarn_bw_write_ue(w, sps->i_poc_type);
    if (sps->i_poc_type == 0)
        zarn_bw_write_ue(w, sps->i_log2_max_poc_lsb - 4);
    zarn_bw_write_ue(w, sps->i_num_ref_frames);
    zarn_bw_write1(w, sps->b_gaps_in_frame_num_value_allowed);
    zarn_bw_write_ue(w, sps->i_width_in_mbs - 1);
    // Without frame_mbs_only the height is counted in pairs of rows: 46 rows are sent as 22. That
    // is exact because zarn_sps_height_in_mbs made the count even.
    zarn_bw_write_ue(w, (sps->i_height_in_mbs >> !sps->b_frame_mbs_only) - 1);
    zarn_bw_write1(w, sps->b_frame_mbs_only);
    if (!sps->b_frame_mbs_only)
        zarn_bw_write1(w, sps->b_mb_adaptive_frame_field);
    zarn_bw_write1(w, sps->b_direct8x8_inference);

    zarn_bw_write1(w, sps->b_crop);
    if (sps->b_crop) {
        /* Crop units are chroma samples horizontally (4:2:0, 4:2:2) and chroma
         * rows vertically (4:2:0); top and bottom are already field rows. */
        int h_shift =
            sps->i_chroma_format_idc == ZARN_CHROMA_420 || sps->i_chroma_format_idc == ZARN_CHROMA_422;
        int v_shift = sps->i_chroma_format_idc == ZARN_CHROMA_420;
        zarn_bw_write_ue(w, sps->crop.i_left >> h_shift);
        zarn_bw_write_ue(w, sps->crop.i_right >> h_shift);
        zarn_bw_write_ue(w, sps->crop.i_top >> v_shift);
        zarn_bw_write_ue(w, sps->crop.i_bottom >> v_shift);
    }

    zarn_bw_write1(w, sps->b_vui);
    if (sps->b_vui)
        vui_put(w, sps);

    zarn_bw_rbsp_trailing(w);
    zarn_bw_flush(w);
}

/* Bits of se(v). */
static int se_size(int v)
{
    // -16 gives 33, whose top bit is bit 5, so the code takes 2 * 5 + 1 = 11 bits. Zero gives 1
    // and takes a single bit.
    uint32_t x = v > 0 ? 2 * (uint32_t)v : 2 * (uint32_t)(-v) + 1; /* ue code number + 1 */
    int bits = 0;
    while (x >> (bits + 1))
        bits++;
    return 2 * bits + 1;
}

void zarn_scaling_list_put(zarn_bit_writer *w, const zarn_pps *pps, int list)
{
    int n = list < 4 ? 16 : 64;
    const uint8_t *scan = list < 4 ? zarn_scan4x4_frame : zarn_scan8x8_frame;
    const uint8_t *cur = pps->scaling_list[list];
    const uint8_t *def = zarn_cqm_jvt[list];
    /* Chroma lists fall back to the luma list of the same kind, luma lists to
     * the default. */
    int b_chroma = list == 2 || list == 3 || list == 6 || list == 7;
    // Two places back is the luma list of the same prediction type: 2 to 0, 3 to 1, 6 to 4 and 7
    // to 5.
    const uint8_t *fallback = b_chroma ? pps->scaling_list[list - 2] : def;

    if (!memcmp(cur, fallback, n)) {
        zarn_bw_write1(w, 0);
        return;
    }
    zarn_bw_write1(w, 1);
    if (!memcmp(cur, def, n)) {
        // The decoder starts from a scale of 8, so a first delta of -8 reaches 0, which at the
        // first position means "use the default".
        zarn_bw_write_se(w, -8); /* useDefaultScalingMatrixFlag */
        return;
    }

    /* A trailing run of equal weights is ended early by a delta that takes the
     * next scale to 0, unless writing the run out is shorter. */
    int run = n;
    // After the loop, run counts the weights up to and including the first of the equal tail. A 6
    // followed by fifteen 16s gives 2. Writing out the other 14 costs 14 one-bit zero deltas,
    // while the stop code se(-16) costs 11, so the list is cut.
    while (run > 1 && cur[scan[run - 2]] == cur[scan[n - 1]])
        run--;
    if (run < n && n - run < se_size((int8_t)-cur[scan[run]]))
        run = n;

    int prev = 8;
    for (int j = 0; j < run; j++) {
        // The decoder adds deltas modulo 256, so the cast may wrap: from 8 to 200 the difference
        // 192 is sent as -64, and 8 - 64 + 256 is 200 again.
        zarn_bw_write_se(w, (int8_t)(cur[scan[j]] - prev));
        prev = cur[scan[j]];
    }
    if (run < n)
        zarn_bw_write_se(w, (int8_t)-cur[scan[run]]);
}

void zarn_pps_put_rbsp(zarn_bit_writer *w, const zarn_sps *sps, const zarn_pps *pps)
{
    zarn_bw_realign(w);
    zarn_bw_write_ue(w, pps->i_id);
    zarn_bw_write_ue(w, pps->i_sps_id);
    zarn_bw_write1(w, pps->b_cabac);
    zarn_bw_write1(w, pps->b_pic_order);
    zarn_bw_write_ue(w, pps->i_num_slice_groups - 1);
    // Both counts are sent minus one, so i_frameref must be at least 1 when the PPS is built.
    zarn_bw_write_ue(w, pps->i_num_ref_idx_l0_default_active - 1);
    zarn_bw_write_ue(w, pps->i_num_ref_idx_l1_default_active - 1);
    zarn_bw_write1(w, pps->b_weighted_pred);
    zarn_bw_write(w, 2, pps->i_weighted_bipred_idc);
    // The stored QPs include the bit depth offset; it is taken off again because the syntax counts
    // from 26 at any depth.
    zarn_bw_write_se(w, pps->i_pic_init_qp - 26 - ZARN_QP_BD_OFFSET);
    zarn_bw_write_se(w, pps->i_pic_init_qs - 26 - ZARN_QP_BD_OFFSET);
    zarn_bw_write_se(w, pps->i_chroma_qp_index_offset);
    zarn_bw_write1(w, pps->b_deblocking_filter_control);
    zarn_bw_write1(w, pps->b_constrained_intra_pred);
    zarn_bw_write1(w, pps->b_redundant_pic_cnt);

    int b_cqm = pps->i_cqm != ZARN_CQM_FLAT;
    // This tail is optional, and its absence is how a decoder without High tools can read the PPS.
    // Left out, the 8x8 transform is off, the SPS matrices apply and the second chroma offset
    // equals the first.
    if (pps->b_transform_8x8_mode || b_cqm) {
        zarn_bw_write1(w, pps->b_transform_8x8_mode);
        zarn_bw_write1(w, b_cqm); /* pic_scaling_matrix_present_flag */
        if (b_cqm) {
            /* H.264 Table 7-2 order; the Cr lists are never sent and fall back
             * to the Cb lists. */
            zarn_scaling_list_put(w, pps, 0);
            zarn_scaling_list_put(w, pps, 2);
            zarn_bw_write1(w, 0);
            zarn_scaling_list_put(w, pps, 1);
            zarn_scaling_list_put(w, pps, 3);
            zarn_bw_write1(w, 0);
            // 8x8 lists are part of the syntax when the 8x8 transform is on, and those for chroma
            // just in 4:4:4. The two zeros at the end stand for intra Cr and inter Cr.
            if (pps->b_transform_8x8_mode) {
                zarn_scaling_list_put(w, pps, 4);
                zarn_scaling_list_put(w, pps, 5);
                if (sps->i_chroma_format_idc == ZARN_CHROMA_444) {
                    zarn_scaling_list_put(w, pps, 6);
                    zarn_scaling_list_put(w, pps, 7);
                    zarn_bw_write1(w, 0);
                    zarn_bw_write1(w, 0);
                }
            }
        }
        zarn_bw_write_se(w, pps->i_chroma_qp_index_offset); /* second_chroma_qp_index_offset */
    }

    zarn_bw_rbsp_trailing(w);
    zarn_bw_flush(w);
}
