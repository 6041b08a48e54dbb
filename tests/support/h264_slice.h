/*
 * h264_slice.h: the slice header reader of the tests (ITU-T H.264 7.3.3),
 * built on the bit reader and the parameter-set records of h264_parse.h.
 * Slice data is not parsed.
 */
#ifndef ZARN_TESTS_H264_SLICE_H
#define ZARN_TESTS_H264_SLICE_H

#include <stdint.h>

#include <utility>
#include <vector>

#include "tests/support/h264_parse.h"

namespace h264 {

struct PredWeight {
    bool luma = false, chroma = false;
    int32_t luma_weight = 0, luma_offset = 0;
    int32_t chroma_weight[2] = {}, chroma_offset[2] = {};
};

struct SliceHeader {
    uint32_t first_mb = 0;
    uint32_t slice_type = 0; /* as coded, 0..9 */
    uint32_t pps_id = 0;
    uint32_t frame_num = 0;
    bool field_pic = false, bottom_field = false;
    bool idr = false;
    uint32_t idr_pic_id = 0;
    uint32_t poc_lsb = 0;
    int32_t delta_poc_bottom = 0;
    uint32_t redundant_pic_cnt = 0;
    bool direct_spatial = false;
    bool num_ref_idx_override = false;
    uint32_t num_ref_idx_active[2] = {0, 0}; /* active counts, not minus 1 */
    bool reordering[2] = {false, false};
    /* (modification_of_pic_nums_idc, its argument), ending command excluded */
    std::vector<std::pair<uint32_t, uint32_t>> reordering_commands[2];
    bool has_pred_weight_table = false;
    uint32_t luma_log2_weight_denom = 0, chroma_log2_weight_denom = 0;
    std::vector<PredWeight> weights[2];
    bool no_output_of_prior_pics = false, long_term_reference = false;
    bool adaptive_ref_pic_marking = false;
    /* (memory_management_control_operation, first argument), ending 0 excluded */
    std::vector<std::pair<uint32_t, uint32_t>> mmco;
    uint32_t cabac_init_idc = 0;
    int32_t slice_qp_delta = 0;
    uint32_t disable_deblocking_filter_idc = 0;
    int32_t slice_alpha_c0_offset_div2 = 0, slice_beta_offset_div2 = 0;
    size_t header_bits = 0; /* bits read up to the end of the header */

    int type() const { return (int)(slice_type % 5); } /* 0 P, 1 B, 2 I */
    /* SliceQPY (the coded QP without the bit-depth offset). */
    int qp(const Pps &pps) const { return 26 + pps.pic_init_qp_minus26 + slice_qp_delta; }
};

/* A slice NAL unit (type 1 or 5) of the given SPS and PPS. */
bool parse_slice_header(const Nal &nal, const Sps &sps, const Pps &pps, SliceHeader *out);

} // namespace h264

#endif
