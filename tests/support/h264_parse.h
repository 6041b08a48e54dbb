/*
 * h264_parse.h: a small H.264 syntax reader for the tests: an RBSP bit reader,
 * Annex B splitting and escaping, and parsers that turn SPS, PPS and SEI
 * payloads into plain records. Written from the standard's syntax tables,
 * independently of the encoder's writers, so that tests can check what a
 * decoder would read.
 *
 * Every parser returns false when the data ends early, a value is out of its
 * range, or the RBSP does not end in exactly one rbsp_trailing_bits.
 */
#ifndef ZARN_TESTS_H264_PARSE_H
#define ZARN_TESTS_H264_PARSE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace h264 {

/* Big-endian bit reader over an RBSP (emulation prevention already removed).
 * Reading past the end yields zero bits and sets the error flag. */
class BitReader {
public:
    BitReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    explicit BitReader(const std::vector<uint8_t> &v) : data_(v.data()), size_(v.size()) {}

    uint32_t u(int n); /* n = 0..32 */
    uint32_t ue();     /* up to 2^32 - 2 */
    int32_t se();
    bool flag() { return u(1) != 0; }

    size_t bit_pos() const { return pos_; }
    size_t bits_left() const { return pos_ < 8 * size_ ? 8 * size_ - pos_ : 0; }
    bool byte_aligned() const { return (pos_ & 7) == 0; }
    bool error() const { return error_; }
    /* True when the rest is exactly one rbsp_trailing_bits (a 1, then zero bits
     * to the byte boundary) and nothing after it. */
    bool at_rbsp_trailing() const;

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
    bool error_ = false;
};

/* ---- NAL units ---------------------------------------------------------------- */

struct Nal {
    int ref_idc = 0;
    int type = 0;
    bool four_byte_start_code = false;
    std::vector<uint8_t> rbsp; /* after the header byte, unescaped */
};

/* Removes emulation_prevention_three_byte. */
std::vector<uint8_t> unescape(const uint8_t *data, size_t size);
/* Inserts emulation_prevention_three_byte where the payload needs it. */
std::vector<uint8_t> escape(const uint8_t *data, size_t size);
/* Splits an Annex B byte stream at its start codes. */
std::vector<Nal> split_annexb(const uint8_t *data, size_t size);
/* One Annex B NAL unit (4-byte start code, header, escaped RBSP). */
std::vector<uint8_t> annexb_nal(int ref_idc, int type, const uint8_t *rbsp, size_t size);

/* ---- Parameter sets ----------------------------------------------------------- */

struct Hrd {
    uint32_t cpb_cnt_minus1 = 0;
    uint32_t bit_rate_scale = 0;
    uint32_t cpb_size_scale = 0;
    uint32_t bit_rate_value_minus1 = 0;
    uint32_t cpb_size_value_minus1 = 0;
    bool cbr = false;
    uint32_t initial_cpb_removal_delay_length = 0; /* the lengths themselves (minus1 + 1) */
    uint32_t cpb_removal_delay_length = 0;
    uint32_t dpb_output_delay_length = 0;
    uint32_t time_offset_length = 0;
};

struct Vui {
    bool aspect_ratio_info_present = false;
    uint32_t aspect_ratio_idc = 0;
    uint32_t sar_width = 0, sar_height = 0; /* Extended_SAR only */
    bool overscan_info_present = false, overscan_appropriate = false;
    bool video_signal_type_present = false;
    uint32_t video_format = 5;
    bool full_range = false;
    bool colour_description_present = false;
    uint32_t colour_primaries = 2, transfer_characteristics = 2, matrix_coefficients = 2;
    bool chroma_loc_info_present = false;
    uint32_t chroma_loc_top = 0, chroma_loc_bottom = 0;
    bool timing_info_present = false;
    uint32_t num_units_in_tick = 0, time_scale = 0;
    bool fixed_frame_rate = false;
    bool nal_hrd_present = false, vcl_hrd_present = false;
    Hrd nal_hrd, vcl_hrd;
    bool low_delay_hrd = false;
    bool pic_struct_present = false;
    bool bitstream_restriction = false;
    bool motion_vectors_over_pic_boundaries = false;
    uint32_t max_bytes_per_pic_denom = 0, max_bits_per_mb_denom = 0;
    uint32_t log2_max_mv_length_horizontal = 0, log2_max_mv_length_vertical = 0;
    uint32_t num_reorder_frames = 0, max_dec_frame_buffering = 0;
};

struct Sps {
    uint32_t profile_idc = 0;
    bool constraint_set[6] = {};
    uint32_t level_idc = 0;
    uint32_t id = 0;
    uint32_t chroma_format_idc = 1;
    bool separate_colour_plane = false;
    uint32_t bit_depth_luma = 8, bit_depth_chroma = 8;
    bool transform_bypass = false;
    bool seq_scaling_matrix_present = false;
    uint32_t log2_max_frame_num = 0;
    uint32_t poc_type = 0;
    uint32_t log2_max_poc_lsb = 0;
    uint32_t max_num_ref_frames = 0;
    bool gaps_in_frame_num_allowed = false;
    uint32_t width_in_mbs = 0;
    uint32_t height_in_map_units = 0;
    bool frame_mbs_only = true;
    bool mb_adaptive_frame_field = false;
    bool direct_8x8_inference = false;
    bool frame_cropping = false;
    uint32_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0; /* in crop units */
    bool vui_present = false;
    Vui vui;

    /* Derived. */
    int frame_height_in_mbs() const { return (int)((2 - frame_mbs_only) * height_in_map_units); }
    int crop_unit_x() const;
    int crop_unit_y() const;
    int width() const { return (int)(16 * width_in_mbs) - crop_unit_x() * (int)(crop_left + crop_right); }
    int height() const { return 16 * frame_height_in_mbs() - crop_unit_y() * (int)(crop_top + crop_bottom); }
};

struct Pps {
    uint32_t id = 0, sps_id = 0;
    bool entropy_coding_mode = false;
    bool bottom_field_pic_order_in_frame_present = false;
    uint32_t num_slice_groups_minus1 = 0;
    uint32_t num_ref_idx_l0_default_active_minus1 = 0, num_ref_idx_l1_default_active_minus1 = 0;
    bool weighted_pred = false;
    uint32_t weighted_bipred_idc = 0;
    int32_t pic_init_qp_minus26 = 0, pic_init_qs_minus26 = 0;
    int32_t chroma_qp_index_offset = 0;
    bool deblocking_filter_control_present = false;
    bool constrained_intra_pred = false;
    bool redundant_pic_cnt_present = false;
    bool has_extension = false; /* transform_8x8_mode_flag and on were present */
    bool transform_8x8_mode = false;
    bool pic_scaling_matrix_present = false;
    int num_lists = 0;              /* 6, 8 or 12 lists coded */
    bool list_present[12] = {};     /* pic_scaling_list_present_flag */
    bool list_use_default[12] = {}; /* delta_scale took the first scale to 0 */
    int list_delta_count[12] = {};  /* delta_scale elements coded */
    int32_t second_chroma_qp_index_offset = 0;

    /* The matrices a decoder uses (fall-back rule A applied, the SPS carrying
     * none), in raster order: [H.264 list index 0..11][row * n + column].
     * Lists 0-5 are 4x4, 6-11 are 8x8. */
    uint8_t matrix[12][64] = {};
};

bool parse_sps(const uint8_t *rbsp, size_t size, Sps *sps);
/* The SPS gives the chroma format, which decides the number of 8x8 lists. */
bool parse_pps(const uint8_t *rbsp, size_t size, const Sps &sps, Pps *pps);

/* The H.264 default matrix of a list (index 0..11 as in Pps::matrix), raster
 * order, and the frame zig-zag scans (raster index at each scan position). */
const uint8_t *default_matrix(int list);
extern const uint8_t zigzag_4x4[16], zigzag_8x8[64];

/* ---- SEI ------------------------------------------------------------------- */

struct SeiMessage {
    uint32_t type = 0;
    std::vector<uint8_t> payload;
};

/* The messages of one SEI RBSP. */
bool parse_sei(const uint8_t *rbsp, size_t size, std::vector<SeiMessage> *messages);

struct BufferingPeriod {
    uint32_t sps_id = 0;
    bool has_nal = false;
    uint32_t initial_cpb_removal_delay = 0, initial_cpb_removal_delay_offset = 0;
};

struct PicTiming {
    bool has_delays = false;
    uint32_t cpb_removal_delay = 0, dpb_output_delay = 0;
    bool has_pic_struct = false;
    uint32_t pic_struct = 0;
    int clock_timestamp_flags = 0; /* how many were read (all must be 0 here) */
};

struct RecoveryPoint {
    uint32_t recovery_frame_cnt = 0;
    bool exact_match = false, broken_link = false;
    uint32_t changing_slice_group_idc = 0;
};

struct FramePacking {
    uint32_t id = 0;
    bool cancel = false;
    uint32_t type = 0;
    bool quincunx = false;
    uint32_t content_interpretation_type = 0;
    bool spatial_flipping = false, frame0_flipped = false, field_views = false;
    bool current_frame_is_frame0 = false;
    bool frame0_self_contained = false, frame1_self_contained = false;
    bool has_grid = false;
    uint32_t grid[4] = {};
    uint32_t reserved_byte = 0;
    uint32_t repetition_period = 0;
    bool extension = false;
};

struct RefMarkingRepetition {
    bool original_idr = false;
    uint32_t original_frame_num = 0;
    bool original_field_pic = false;
    bool adaptive = false;
    /* (memory_management_control_operation, difference_of_pic_nums_minus1) */
    std::vector<std::pair<uint32_t, uint32_t>> commands;
};

struct UserDataUnregistered {
    uint8_t uuid[16] = {};
    std::vector<uint8_t> data; /* after the UUID */
};

/* Payload parsers: the payload must be used up exactly, allowing the payload
 * alignment bits (a 1 and zeros) of H.264 D.1. */
bool parse_buffering_period(const std::vector<uint8_t> &payload, const Sps &sps, BufferingPeriod *out);
bool parse_pic_timing(const std::vector<uint8_t> &payload, const Sps &sps, PicTiming *out);
bool parse_recovery_point(const std::vector<uint8_t> &payload, RecoveryPoint *out);
bool parse_frame_packing(const std::vector<uint8_t> &payload, FramePacking *out);
bool parse_ref_marking_repetition(const std::vector<uint8_t> &payload, const Sps &sps,
                                  RefMarkingRepetition *out);
bool parse_user_data_unregistered(const std::vector<uint8_t> &payload, UserDataUnregistered *out);

} // namespace h264

#endif
