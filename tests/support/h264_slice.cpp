/*
 * h264_slice.cpp: slice header syntax (ITU-T H.264 7.3.3 to 7.3.3.3).
 */
#include "tests/support/h264_slice.h"

namespace h264 {

// Stores the list's commands in coded order up to the ending 3, which is read but not kept. A
// clear flag leaves the command list empty and returns true at once; a read error at that point is
// left to the final test in parse_slice_header.
static bool read_reordering(BitReader &r, SliceHeader *sh, int list)
{
    sh->reordering[list] = r.flag();
    if (!sh->reordering[list])
        return true;
    // 33 rounds fit the longest case: 32 commands for a field slice's 32 references, then the
    // ending 3.
    for (int n = 0; n < 33; n++) {
        uint32_t idc = r.ue();
        if (idc == 3)
            return !r.error();
        if (idc > 5)
            return false;
        sh->reordering_commands[list].push_back({idc, r.ue()});
    }
    return false; /* more commands than a list can use */
}

// Takes lists = 1 for P and 2 for B, and reads one entry per active reference, so
// num_ref_idx_active must be final and bounded before the call.
static bool read_weights(BitReader &r, const Sps &sps, SliceHeader *sh, int lists)
{
    const bool chroma = !sps.separate_colour_plane && sps.chroma_format_idc != 0;
    sh->has_pred_weight_table = true;
    sh->luma_log2_weight_denom = r.ue();
    if (chroma)
        sh->chroma_log2_weight_denom = r.ue();
    // Without chroma the second denominator is still 0 from the reset, so one test serves both
    // cases.
    if (sh->luma_log2_weight_denom > 7 || sh->chroma_log2_weight_denom > 7)
        return false;
    for (int list = 0; list < lists; list++) {
        for (uint32_t i = 0; i < sh->num_ref_idx_active[list]; i++) {
            // An entry whose flag is clear keeps weight 0, not the inferred 2^denominator (32 for
            // a denominator of 5), so users must look at the flag first.
            PredWeight w;
            w.luma = r.flag();
            if (w.luma) {
                w.luma_weight = r.se();
                w.luma_offset = r.se();
            }
            if (chroma) {
                w.chroma = r.flag();
                if (w.chroma)
                    for (int c = 0; c < 2; c++) {
                        w.chroma_weight[c] = r.se();
                        w.chroma_offset[c] = r.se();
                    }
            }
            sh->weights[list].push_back(w);
        }
    }
    return !r.error();
}

// An IDR picture carries just two flags; other reference pictures carry an optional list of
// operations, stored without its ending 0.
static bool read_marking(BitReader &r, SliceHeader *sh)
{
    if (sh->idr) {
        sh->no_output_of_prior_pics = r.flag();
        sh->long_term_reference = r.flag();
        return !r.error();
    }
    sh->adaptive_ref_pic_marking = r.flag();
    if (!sh->adaptive_ref_pic_marking)
        return true;
    // The bound ends the loop on data that never codes a 0: at most 65 operations and the ending
    // one.
    for (int n = 0; n < 66; n++) {
        uint32_t op = r.ue();
        if (op == 0)
            return !r.error();
        if (op > 6)
            return false;
        uint32_t arg = 0;
        if (op == 1 || op == 3)
            arg = r.ue(); /* difference_of_pic_nums_minus1 */
        if (op == 2)
            arg = r.ue(); /* long_term_pic_num */
        // Operation 3 has a second value, which is read to keep the following fields aligned but
        // is not stored.
        if (op == 3 || op == 6)
            r.ue(); /* long_term_frame_idx */
        if (op == 4)
            arg = r.ue(); /* max_long_term_frame_idx_plus1 */
        sh->mmco.push_back({op, arg});
    }
    return false;
}

// Reads the fields in bitstream order, since the presence or length of many depends on earlier
// ones and on the parameter sets. When it returns false, *sh holds whatever was read up to that
// point.
bool parse_slice_header(const Nal &nal, const Sps &sps, const Pps &pps, SliceHeader *sh)
{
    *sh = SliceHeader();
    if (nal.type != 1 && nal.type != 5)
        return false;
    BitReader r(nal.rbsp);
    sh->idr = nal.type == 5;
    sh->first_mb = r.ue();
    sh->slice_type = r.ue();
    if (sh->slice_type > 9)
        return false;
    const int type = sh->type();
    if (type > 2) /* SP and SI are not produced */
        return false;
    if (sh->idr && type != 2)
        return false;
    sh->pps_id = r.ue();
    // Later fields are parsed by this PPS, so a slice that names another one cannot be read with
    // it.
    if (sh->pps_id != pps.id)
        return false;
    if (sps.separate_colour_plane)
        r.u(2);
    sh->frame_num = r.u((int)sps.log2_max_frame_num);
    if (!sps.frame_mbs_only) {
        sh->field_pic = r.flag();
        if (sh->field_pic)
            sh->bottom_field = r.flag();
    }
    if (sh->idr) {
        sh->idr_pic_id = r.ue();
        if (sh->idr_pic_id > 65535)
            return false;
    }
    // Type 2 codes nothing here; type 1 would add delta fields that this reader does not take, so
    // it is refused.
    if (sps.poc_type == 0) {
        sh->poc_lsb = r.u((int)sps.log2_max_poc_lsb);
        if (pps.bottom_field_pic_order_in_frame_present && !sh->field_pic)
            sh->delta_poc_bottom = r.se();
    } else if (sps.poc_type != 2) {
        return false;
    }
    if (pps.redundant_pic_cnt_present)
        sh->redundant_pic_cnt = r.ue();
    if (type == 1)
        sh->direct_spatial = r.flag();
    sh->num_ref_idx_active[0] = pps.num_ref_idx_l0_default_active_minus1 + 1;
    sh->num_ref_idx_active[1] = pps.num_ref_idx_l1_default_active_minus1 + 1;
    if (type != 2) {
        sh->num_ref_idx_override = r.flag();
        if (sh->num_ref_idx_override) {
            sh->num_ref_idx_active[0] = r.ue() + 1;
            if (type == 1)
                sh->num_ref_idx_active[1] = r.ue() + 1;
        }
        // A field slice refers to single fields, two per frame, hence the doubled limit. Testing
        // it here also bounds the loop in read_weights.
        const uint32_t limit = sh->field_pic ? 32 : 16;
        if (sh->num_ref_idx_active[0] > limit || sh->num_ref_idx_active[1] > limit)
            return false;
    }
    if (type != 2 && !read_reordering(r, sh, 0))
        return false;
    if (type == 1 && !read_reordering(r, sh, 1))
        return false;
    // Only weighted_bipred_idc 1 codes a table for B slices; with 2 the weights are derived from
    // picture distances.
    if ((pps.weighted_pred && type == 0) || (pps.weighted_bipred_idc == 1 && type == 1)) {
        if (!read_weights(r, sps, sh, type == 1 ? 2 : 1))
            return false;
    }
    if (nal.ref_idc != 0 && !read_marking(r, sh))
        return false;
    if (pps.entropy_coding_mode && type != 2) {
        sh->cabac_init_idc = r.ue();
        if (sh->cabac_init_idc > 2)
            return false;
    }
    sh->slice_qp_delta = r.se();
    if (pps.deblocking_filter_control_present) {
        sh->disable_deblocking_filter_idc = r.ue();
        if (sh->disable_deblocking_filter_idc > 2)
            return false;
        // With idc 1 the filter is off and no offsets are coded, so both stay 0.
        if (sh->disable_deblocking_filter_idc != 1) {
            sh->slice_alpha_c0_offset_div2 = r.se();
            sh->slice_beta_offset_div2 = r.se();
            if (sh->slice_alpha_c0_offset_div2 < -6 || sh->slice_alpha_c0_offset_div2 > 6 ||
                sh->slice_beta_offset_div2 < -6 || sh->slice_beta_offset_div2 > 6)
                return false;
        }
    }
    // The slice data begin at this bit of nal.rbsp. The error test below covers the reads above
    // that have none of their own.
    sh->header_bits = r.bit_pos();
    return !r.error();
}

} // namespace h264
