/*
 * h264_parse.cpp: the tests' H.264 syntax reader (ITU-T H.264 7.3.2, Annex D
 * and E).
 */
#include "tests/support/h264_parse.h"

#include <string.h>

namespace h264 {

/* ---- Bit reader ------------------------------------------------------------- */

uint32_t BitReader::u(int n)
{
    // Bits come out most significant first, so with 0xa5 at the start of the data u(4) gives 10
    // and the next u(4) gives 5. n may be 0, which reads nothing and returns 0, and must not
    // exceed 32, or the top bits are shifted out of v.
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
        uint32_t bit = 0;
        // A read past the end yields 0 bits and sets error_ instead of touching memory. No read
        // here clears the flag again, so a parser can read a run of fields and test for failure
        // once at its end.
        if (pos_ < 8 * size_)
            bit = (data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1;
        else
            error_ = true;
        // The position advances even past the end, so it can exceed the size of the data.
        pos_++;
        v = (v << 1) | bit;
    }
    return v;
}

// Exp-Golomb code: count the zeros before the first 1, then read that many more bits. For 00101,
// zeros is 2, the base is (1 << 2) - 1 = 3, and the suffix 01 adds 1, giving 4. A failed read
// returns 0, which is also a legal value, so callers that must tell them apart have to test
// error().
uint32_t BitReader::ue()
{
    int zeros = 0;
    while (!u(1)) {
        // Past the end u(1) returns 0 for ever, so the error_ test is what stops the loop on
        // truncated data. The count stops at 31 zeros because the largest such code, 0xfffffffe,
        // still fits in 32 bits.
        if (error_ || ++zeros > 31) {
            error_ = true;
            return 0;
        }
    }
    if (zeros == 0)
        return 0;
    // The sum is formed in 64 bits, so the addition cannot wrap before the range test below.
    uint64_t v = ((uint64_t)1 << zeros) - 1 + u(zeros);
    if (v > 0xfffffffeu) {
        error_ = true;
        return 0;
    }
    return (uint32_t)v;
}

// Maps the unsigned code to alternating signs: 0, 1, 2, 3, 4 become 0, 1, -1, 2, -2. The largest
// value ue() returns, 0xfffffffe, becomes -0x7fffffff, so both casts stay in range.
int32_t BitReader::se()
{
    uint32_t k = ue();
    return k & 1 ? (int32_t)((k + 1) / 2) : -(int32_t)(k / 2);
}

// True when exactly the stop bit and its zero padding remain, which is 1 to 8 bits: a 1 followed
// by zeros. With 3 bits left, 100 passes and 101 does not. A whole further byte, even a zero one,
// makes it false.
bool BitReader::at_rbsp_trailing() const
{
    if (error_)
        return false;
    size_t left = bits_left();
    if (left == 0 || left > 8)
        return false;
    // Reading from a copy leaves the caller's position and error state alone, so this can be used
    // as a peek in the middle of a parse.
    BitReader r = *this;
    if (r.u(1) != 1)
        return false;
    return r.u((int)left - 1) == 0;
}

/* ---- NAL units ------------------------------------------------------------- */

std::vector<uint8_t> unescape(const uint8_t *data, size_t size)
{
    // Drops each emulation prevention byte, a 3 that follows two zeros: 00 00 03 01 becomes 00 00
    // 01. The result is never longer than the input, so the reserve is enough.
    std::vector<uint8_t> out;
    out.reserve(size);
    int zeros = 0;
    for (size_t i = 0; i < size; i++) {
        if (zeros >= 2 && data[i] == 3) {
            // The count restarts after a dropped 3, so 00 00 03 00 03 keeps its second 3: only one
            // zero precedes it by then.
            zeros = 0;
            continue;
        }
        out.push_back(data[i]);
        zeros = data[i] == 0 ? zeros + 1 : 0;
    }
    return out;
}

// Inverse of unescape(): puts a 3 before any byte of 0 to 3 that follows two zeros, so that no
// start code can appear inside a payload. 00 00 01 becomes 00 00 03 01.
std::vector<uint8_t> escape(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> out;
    // The worst case is all zeros, where one byte is inserted for every two after the first pair,
    // so half the size extra is enough.
    out.reserve(size + size / 2);
    int zeros = 0;
    for (size_t i = 0; i < size; i++) {
        if (zeros >= 2 && data[i] <= 3) {
            out.push_back(3);
            // The inserted 3 breaks the run of zeros. The byte pushed next starts a new count, so
            // 00 00 00 00 becomes 00 00 03 00 00.
            zeros = 0;
        }
        out.push_back(data[i]);
        zeros = data[i] == 0 ? zeros + 1 : 0;
    }
    return out;
}

// Works in two passes: the first collects the start codes, the second cuts the data between them.
// Bytes before the first start code are ignored. In 00 00 00 01 68 80 00 00 00 01 65 the starts
// are 4 and 10; the first NAL ends at 10 - 3 = 7, is trimmed to 6, and yields type 8 with the RBSP
// 80.
std::vector<Nal> split_annexb(const uint8_t *data, size_t size)
{
    std::vector<Nal> nals;
    size_t i = 0;
    /* Positions of the first byte after each start code. */
    std::vector<std::pair<size_t, bool>> starts;
    // Written as i + 3 <= size because size - 3 would wrap for inputs shorter than three bytes.
    while (i + 3 <= size) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            // The search always matches the three-byte form; a zero just before it marks the
            // four-byte form. That zero still lies in the previous NAL's range and is trimmed in
            // the second pass.
            starts.push_back({i + 3, i > 0 && data[i - 1] == 0});
            i += 3;
        } else {
            i++;
        }
    }
    for (size_t k = 0; k < starts.size(); k++) {
        size_t begin = starts[k].first;
        size_t end = k + 1 < starts.size() ? starts[k + 1].first - 3 : size;
        /* Zero bytes before the next start code belong to it (or are
         * trailing_zero_8bits). */
        while (end > begin && data[end - 1] == 0)
            end--;
        // Two start codes with nothing but zeros between them produce no entry, so data[begin]
        // below always exists.
        if (end <= begin)
            continue;
        Nal nal;
        nal.four_byte_start_code = starts[k].second;
        nal.ref_idc = (data[begin] >> 5) & 3;
        nal.type = data[begin] & 31;
        // The header byte is left out of the RBSP, so the parsers below start at the first payload
        // bit. Unescaping has to wait until the NAL is cut out, since it can create byte patterns
        // that look like start codes.
        nal.rbsp = unescape(data + begin + 1, end - begin - 1);
        nals.push_back(nal);
    }
    return nals;
}

// Writes a four-byte start code, the header and the escaped payload. ref_idc must be 0 to 3 and
// type 0 to 31, as neither is masked; ref_idc 3 with type 7 gives 0x67. The rbsp passed in must
// not be escaped already, and must include its trailing bits.
std::vector<uint8_t> annexb_nal(int ref_idc, int type, const uint8_t *rbsp, size_t size)
{
    std::vector<uint8_t> out = {0, 0, 0, 1, (uint8_t)((ref_idc << 5) | type)};
    std::vector<uint8_t> body = escape(rbsp, size);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

/* ---- Scaling lists --------------------------------------------------------- */

const uint8_t zigzag_4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
// Entry k is the raster index of the k-th coded coefficient: entry 2 is 8, which is row 1, column
// 0.
const uint8_t zigzag_8x8[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

/* Table 7-3 and 7-4 give the lists in zig-zag order; these are the matrices. */
static void from_zigzag(uint8_t *raster, const uint8_t *coded, int n)
{
    // n must be 16 or 64; it selects both the scan and the number of entries.
    const uint8_t *scan = n == 16 ? zigzag_4x4 : zigzag_8x8;
    for (int k = 0; k < n; k++)
        raster[scan[k]] = coded[k];
}

static const uint8_t default_4x4_intra_zz[16] = {6,  13, 13, 20, 20, 20, 28, 28,
                                                 28, 28, 32, 32, 32, 37, 37, 42};
static const uint8_t default_4x4_inter_zz[16] = {10, 14, 14, 20, 20, 20, 24, 24,
                                                 24, 24, 27, 27, 27, 30, 30, 34};
static const uint8_t default_8x8_intra_zz[64] = {
    6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23, 23, 23, 23, 23, 23, 25,
    25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31,
    31, 31, 31, 31, 31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42,
};
static const uint8_t default_8x8_inter_zz[64] = {
    9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21, 21, 21, 21, 21, 21, 22,
    22, 22, 22, 22, 22, 22, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27,
    27, 27, 27, 27, 27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35,
};

// Raster copies of the four default lists, built once at start-up so that default_matrix() can
// hand out plain pointers.
struct DefaultMatrices {
    uint8_t m4i[16], m4p[16], m8i[64], m8p[64];
    DefaultMatrices()
    {
        from_zigzag(m4i, default_4x4_intra_zz, 16);
        from_zigzag(m4p, default_4x4_inter_zz, 16);
        from_zigzag(m8i, default_8x8_intra_zz, 64);
        from_zigzag(m8p, default_8x8_inter_zz, 64);
    }
};
// The constructor reads only constant tables, which are ready before any constructor runs. Code
// run by static constructors in other source files cannot count on these matrices being filled
// yet.
static const DefaultMatrices defaults;

// list must be 0 to 11 and is not checked. Lists 0 to 5 point to 16 entries, intra first and then
// inter; lists 6 to 11 point to 64 entries and alternate intra and inter. The data is in raster
// order and belongs to the static object.
const uint8_t *default_matrix(int list)
{
    static const uint8_t *const table[12] = {defaults.m4i, defaults.m4i, defaults.m4i, defaults.m4p,
                                             defaults.m4p, defaults.m4p, defaults.m8i, defaults.m8p,
                                             defaults.m8i, defaults.m8p, defaults.m8i, defaults.m8p};
    return table[list];
}

/* scaling_list() of 7.3.2.1.1.1 into a raster matrix. */
static bool read_scaling_list(BitReader &r, int n, uint8_t *matrix, bool *use_default, int *deltas)
{
    const uint8_t *scan = n == 16 ? zigzag_4x4 : zigzag_8x8;
    int last = 8, next = 8;
    *use_default = false;
    *deltas = 0;
    for (int j = 0; j < n; j++) {
        // Once next is 0 no more deltas are sent, and the last value fills the rest of the list. A
        // flat list of 16 takes two deltas: 8 gives next = 16, then -16 gives 0, and all later
        // entries repeat 16.
        if (next != 0) {
            int32_t delta = r.se();
            (*deltas)++;
            if (delta < -128 || delta > 127)
                return false;
            // Values wrap modulo 256. Adding 256 keeps the left operand of % from going negative,
            // which in C++ would give a negative remainder: last 8 with delta -10 gives 254.
            next = (last + delta + 256) % 256;
            // A zero on the very first entry, a delta of -8, asks for the default list. The matrix
            // is left unwritten then, so the caller has to fill it in.
            if (j == 0 && next == 0) {
                *use_default = true;
                return !r.error();
            }
        }
        int value = next == 0 ? last : next;
        matrix[scan[j]] = (uint8_t)value;
        last = value;
    }
    return !r.error();
}

/* ---- SPS ------------------------------------------------------------------- */

int Sps::crop_unit_x() const
{
    // Cropping is coded in chroma sample units: two luma columns for 4:2:0 and 4:2:2, one for
    // monochrome and 4:4:4.
    return chroma_format_idc == 1 || chroma_format_idc == 2 ? 2 : 1;
}

// Field coding doubles the vertical unit, so 4:2:0 gives 2 rows for frame-only streams and 4
// otherwise. A 1088-row frame shown as 1080 needs a crop_bottom of 4 with the 2-row unit.
int Sps::crop_unit_y() const
{
    int sub_height = chroma_format_idc == 1 ? 2 : 1;
    return sub_height * (2 - frame_mbs_only);
}

// Reads hrd_parameters(). Every CPB entry has to be consumed even though one is stored, or the
// length fields after the loop would be read from the wrong bits.
static bool read_hrd(BitReader &r, Hrd *hrd)
{
    hrd->cpb_cnt_minus1 = r.ue();
    if (hrd->cpb_cnt_minus1 > 31)
        return false;
    hrd->bit_rate_scale = r.u(4);
    hrd->cpb_size_scale = r.u(4);
    for (uint32_t i = 0; i <= hrd->cpb_cnt_minus1; i++) {
        /* Only the first CPB is kept. */
        uint32_t rate = r.ue(), cpb = r.ue();
        bool cbr = r.flag();
        if (i == 0) {
            hrd->bit_rate_value_minus1 = rate;
            hrd->cpb_size_value_minus1 = cpb;
            hrd->cbr = cbr;
        }
    }
    // The three delay lengths are coded minus one and end up as 1 to 32 bits, the widths that the
    // buffering period and picture timing parsers pass to u(). time_offset_length is coded
    // directly and may be 0.
    hrd->initial_cpb_removal_delay_length = r.u(5) + 1;
    hrd->cpb_removal_delay_length = r.u(5) + 1;
    hrd->dpb_output_delay_length = r.u(5) + 1;
    hrd->time_offset_length = r.u(5);
    return !r.error();
}

// Each optional group is read only when its flag is set; the fields of an absent group keep the
// values the Vui was constructed with.
static bool read_vui(BitReader &r, Vui *v)
{
    v->aspect_ratio_info_present = r.flag();
    if (v->aspect_ratio_info_present) {
        v->aspect_ratio_idc = r.u(8);
        // 255 is Extended_SAR, the one value followed by an explicit width and height.
        if (v->aspect_ratio_idc == 255) {
            v->sar_width = r.u(16);
            v->sar_height = r.u(16);
        }
    }
    v->overscan_info_present = r.flag();
    if (v->overscan_info_present)
        v->overscan_appropriate = r.flag();
    v->video_signal_type_present = r.flag();
    if (v->video_signal_type_present) {
        v->video_format = r.u(3);
        v->full_range = r.flag();
        v->colour_description_present = r.flag();
        if (v->colour_description_present) {
            v->colour_primaries = r.u(8);
            v->transfer_characteristics = r.u(8);
            v->matrix_coefficients = r.u(8);
        }
    }
    v->chroma_loc_info_present = r.flag();
    if (v->chroma_loc_info_present) {
        v->chroma_loc_top = r.ue();
        v->chroma_loc_bottom = r.ue();
        if (v->chroma_loc_top > 5 || v->chroma_loc_bottom > 5)
            return false;
    }
    v->timing_info_present = r.flag();
    if (v->timing_info_present) {
        v->num_units_in_tick = r.u(32);
        v->time_scale = r.u(32);
        v->fixed_frame_rate = r.flag();
        // The frame rate is a quotient of these two values, so a zero in either makes the timing
        // meaningless.
        if (!v->num_units_in_tick || !v->time_scale)
            return false;
    }
    v->nal_hrd_present = r.flag();
    if (v->nal_hrd_present && !read_hrd(r, &v->nal_hrd))
        return false;
    v->vcl_hrd_present = r.flag();
    if (v->vcl_hrd_present && !read_hrd(r, &v->vcl_hrd))
        return false;
    // This flag is shared by both HRDs and is sent once, after them, if at least one is present.
    if (v->nal_hrd_present || v->vcl_hrd_present)
        v->low_delay_hrd = r.flag();
    v->pic_struct_present = r.flag();
    v->bitstream_restriction = r.flag();
    if (v->bitstream_restriction) {
        v->motion_vectors_over_pic_boundaries = r.flag();
        v->max_bytes_per_pic_denom = r.ue();
        v->max_bits_per_mb_denom = r.ue();
        v->log2_max_mv_length_horizontal = r.ue();
        v->log2_max_mv_length_vertical = r.ue();
        v->num_reorder_frames = r.ue();
        v->max_dec_frame_buffering = r.ue();
        // Frames held back for reordering occupy the decoded picture buffer, so their number may
        // not exceed its size, which is itself at most 16 frames.
        if (v->log2_max_mv_length_horizontal > 15 || v->log2_max_mv_length_vertical > 15 ||
            v->num_reorder_frames > v->max_dec_frame_buffering || v->max_dec_frame_buffering > 16)
            return false;
    }
    return !r.error();
}

// Profiles whose SPS carries the chroma format, bit depth and scaling matrix fields. A profile
// wrongly missing or listed here shifts every later SPS field.
static bool profile_has_chroma_info(uint32_t profile)
{
    switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
        return true;
    default:
        return false;
    }
}

// Starts from a fresh Sps and returns false at the first unsupported or out-of-range value, so
// after a failure *s is only partly filled. Success also requires that the fields end exactly at
// the trailing bits.
bool parse_sps(const uint8_t *rbsp, size_t size, Sps *s)
{
    *s = Sps();
    BitReader r(rbsp, size);
    s->profile_idc = r.u(8);
    for (int i = 0; i < 6; i++)
        s->constraint_set[i] = r.flag();
    if (r.u(2) != 0) /* reserved_zero_2bits */
        return false;
    s->level_idc = r.u(8);
    s->id = r.ue();
    if (s->id > 31)
        return false;
    if (profile_has_chroma_info(s->profile_idc)) {
        s->chroma_format_idc = r.ue();
        if (s->chroma_format_idc > 3)
            return false;
        if (s->chroma_format_idc == 3)
            s->separate_colour_plane = r.flag();
        s->bit_depth_luma = r.ue() + 8;
        s->bit_depth_chroma = r.ue() + 8;
        if (s->bit_depth_luma > 14 || s->bit_depth_chroma > 14)
            return false;
        s->transform_bypass = r.flag();
        s->seq_scaling_matrix_present = r.flag();
        if (s->seq_scaling_matrix_present) {
            /* Not produced by the encoder; read and dropped. */
            int lists = s->chroma_format_idc != 3 ? 8 : 12;
            // The lists must still be decoded, since their length is known only by reading them.
            // Lists 0 to 5 have 16 entries and the rest 64, and m is big enough for either.
            for (int i = 0; i < lists; i++)
                if (r.flag()) {
                    uint8_t m[64];
                    bool def;
                    int deltas;
                    if (!read_scaling_list(r, i < 6 ? 16 : 64, m, &def, &deltas))
                        return false;
                }
        }
    }
    s->log2_max_frame_num = r.ue() + 4;
    if (s->log2_max_frame_num > 16)
        return false;
    s->poc_type = r.ue();
    if (s->poc_type == 0) {
        s->log2_max_poc_lsb = r.ue() + 4;
        if (s->log2_max_poc_lsb > 16)
            return false;
    } else if (s->poc_type == 1) {
        return false; /* never produced */
    } else if (s->poc_type != 2) {
        return false;
    }
    s->max_num_ref_frames = r.ue();
    s->gaps_in_frame_num_allowed = r.flag();
    s->width_in_mbs = r.ue() + 1;
    // With frame_mbs_only clear, a map unit covers two macroblock rows of the frame, so the frame
    // height is twice this value.
    s->height_in_map_units = r.ue() + 1;
    s->frame_mbs_only = r.flag();
    if (!s->frame_mbs_only)
        s->mb_adaptive_frame_field = r.flag();
    s->direct_8x8_inference = r.flag();
    s->frame_cropping = r.flag();
    if (s->frame_cropping) {
        s->crop_left = r.ue();
        s->crop_right = r.ue();
        s->crop_top = r.ue();
        s->crop_bottom = r.ue();
    }
    s->vui_present = r.flag();
    if (s->vui_present && !read_vui(r, &s->vui))
        return false;
    // This one test catches both truncated data, through the sticky error, and a misread field
    // that left the position off the end.
    return r.at_rbsp_trailing();
}

/* ---- PPS ------------------------------------------------------------------- */

static bool more_rbsp_data(const BitReader &r)
{
    // The optional PPS extension has no flag of its own; it is present if anything but the
    // trailing bits is left. The extension cannot be mistaken for them, since it contains a 1 bit
    // of its own before the stop bit.
    return !r.at_rbsp_trailing() && r.bits_left() > 0;
}

// sps must be the one this PPS refers to, because its chroma_format_idc decides how many 8x8 lists
// follow. On failure *p is only partly filled.
bool parse_pps(const uint8_t *rbsp, size_t size, const Sps &sps, Pps *p)
{
    *p = Pps();
    BitReader r(rbsp, size);
    p->id = r.ue();
    p->sps_id = r.ue();
    if (p->id > 255 || p->sps_id > 31)
        return false;
    p->entropy_coding_mode = r.flag();
    p->bottom_field_pic_order_in_frame_present = r.flag();
    p->num_slice_groups_minus1 = r.ue();
    if (p->num_slice_groups_minus1 != 0)
        return false; /* never produced */
    p->num_ref_idx_l0_default_active_minus1 = r.ue();
    p->num_ref_idx_l1_default_active_minus1 = r.ue();
    if (p->num_ref_idx_l0_default_active_minus1 > 31 || p->num_ref_idx_l1_default_active_minus1 > 31)
        return false;
    p->weighted_pred = r.flag();
    p->weighted_bipred_idc = r.u(2);
    p->pic_init_qp_minus26 = r.se();
    p->pic_init_qs_minus26 = r.se();
    p->chroma_qp_index_offset = r.se();
    if (p->chroma_qp_index_offset < -12 || p->chroma_qp_index_offset > 12)
        return false;
    p->deblocking_filter_control_present = r.flag();
    p->constrained_intra_pred = r.flag();
    p->redundant_pic_cnt_present = r.flag();
    // Without the extension the second chroma offset equals the first; the extension overwrites it
    // below.
    p->second_chroma_qp_index_offset = p->chroma_qp_index_offset;

    if (more_rbsp_data(r)) {
        p->has_extension = true;
        p->transform_8x8_mode = r.flag();
        p->pic_scaling_matrix_present = r.flag();
        if (p->pic_scaling_matrix_present) {
            // Gives 6 lists without the 8x8 transform, otherwise 8, or 12 for 4:4:4.
            p->num_lists = 6 + (sps.chroma_format_idc != 3 ? 2 : 6) * p->transform_8x8_mode;
            for (int i = 0; i < p->num_lists; i++) {
                p->list_present[i] = r.flag();
                if (p->list_present[i] &&
                    !read_scaling_list(r, i < 6 ? 16 : 64, p->matrix[i], &p->list_use_default[i],
                                       &p->list_delta_count[i]))
                    return false;
            }
        }
        p->second_chroma_qp_index_offset = r.se();
        if (p->second_chroma_qp_index_offset < -12 || p->second_chroma_qp_index_offset > 12)
            return false;
    }

    /* The matrices in use: flat without a picture matrix, otherwise each list
     * as sent, its default, or fall-back rule A. */
    for (int i = 0; i < 12; i++) {
        int n = i < 6 ? 16 : 64;
        if (!p->pic_scaling_matrix_present) {
            memset(p->matrix[i], 16, n);
        } else if (p->list_present[i] && !p->list_use_default[i]) {
            /* already read */
        } else if (p->list_present[i] || i == 0 || i == 3 || i == 6 || i == 7) {
            memcpy(p->matrix[i], default_matrix(i), n);
        } else {
            // Rule A copies the previous list of the same kind: 4x4 lists look back one, 8x8 lists
            // two, as those alternate intra and inter. The loop has to run upwards so the source
            // is already final. If only list 0 is sent, lists 1 and 2 copy it, list 3 takes the
            // inter default and 4 and 5 copy that.
            memcpy(p->matrix[i], p->matrix[i < 6 ? i - 1 : i - 2], n);
        }
    }
    return r.at_rbsp_trailing();
}

/* ---- SEI ------------------------------------------------------------------- */

bool parse_sei(const uint8_t *rbsp, size_t size, std::vector<SeiMessage> *messages)
{
    messages->clear();
    size_t i = 0;
    /* rbsp_trailing_bits end the RBSP on a whole byte; a message may start
     * with 0x80 (payload type 128) anywhere before the last byte. */
    while (i < size && !(i + 1 == size && rbsp[i] == 0x80)) {
        SeiMessage m;
        uint32_t type = 0, len = 0;
        // Type and length are each a run of 0xff bytes worth 255 apiece plus one final byte, so ff
        // 05 means 260. The final byte is always there, even if it is 0.
        while (i < size && rbsp[i] == 0xff) {
            type += 255;
            i++;
        }
        if (i >= size)
            return false;
        type += rbsp[i++];
        while (i < size && rbsp[i] == 0xff) {
            len += 255;
            i++;
        }
        if (i >= size)
            return false;
        len += rbsp[i++];
        // i is at most size here, so the subtraction cannot wrap, whereas i + len might on a
        // narrow size_t.
        if (len > size - i)
            return false;
        m.type = type;
        m.payload.assign(rbsp + i, rbsp + i + len);
        i += len;
        messages->push_back(m);
    }
    // At least one message is required, and the only byte left must be the 0x80 trailing byte. A
    // payload that runs up to the end of the data therefore fails.
    return !messages->empty() && i + 1 == size && rbsp[i] == 0x80;
}

/* A payload ends exactly, or with the payload alignment of D.1. */
static bool payload_end_ok(const BitReader &r)
{
    if (r.error())
        return false;
    if (r.bits_left() == 0)
        return true;
    return r.at_rbsp_trailing();
}

// The field widths come from the HRD of the given sps, so it has to be the active one; a different
// SPS would split the bits wrongly.
bool parse_buffering_period(const std::vector<uint8_t> &payload, const Sps &sps, BufferingPeriod *out)
{
    *out = BufferingPeriod();
    BitReader r(payload);
    out->sps_id = r.ue();
    if (sps.vui.nal_hrd_present) {
        out->has_nal = true;
        int n = (int)sps.vui.nal_hrd.initial_cpb_removal_delay_length;
        out->initial_cpb_removal_delay = r.u(n);
        out->initial_cpb_removal_delay_offset = r.u(n);
    }
    if (sps.vui.vcl_hrd_present) {
        int n = (int)sps.vui.vcl_hrd.initial_cpb_removal_delay_length;
        // The VCL values are read only to move past them, so that the end check sees the right
        // position.
        r.u(n);
        r.u(n);
    }
    return payload_end_ok(r);
}

bool parse_pic_timing(const std::vector<uint8_t> &payload, const Sps &sps, PicTiming *out)
{
    // Number of clock timestamps for each pic_struct: one for a frame or single field, two for a
    // field pair or a doubled frame, three for a field pair with a repeated field or a tripled
    // frame.
    static const int clock_ts[9] = {1, 1, 1, 2, 2, 3, 3, 2, 3};
    *out = PicTiming();
    BitReader r(payload);
    // The delays are sent once even when both HRDs exist. The NAL lengths are used first and the
    // VCL ones only when there is no NAL HRD.
    const Hrd *hrd = sps.vui.nal_hrd_present   ? &sps.vui.nal_hrd
                     : sps.vui.vcl_hrd_present ? &sps.vui.vcl_hrd
                                               : NULL;
    if (hrd) {
        out->has_delays = true;
        out->cpb_removal_delay = r.u((int)hrd->cpb_removal_delay_length);
        out->dpb_output_delay = r.u((int)hrd->dpb_output_delay_length);
    }
    if (sps.vui.pic_struct_present) {
        out->has_pic_struct = true;
        out->pic_struct = r.u(4);
        // Must come before the loop, as pic_struct indexes the nine entries of clock_ts.
        if (out->pic_struct > 8)
            return false;
        for (int i = 0; i < clock_ts[out->pic_struct]; i++) {
            // Counts the flags read, whether set or not, so it equals the table entry for
            // pic_struct.
            out->clock_timestamp_flags++;
            if (r.flag()) {
                r.u(2); /* ct_type */
                r.u(1); /* nuit_field_based_flag */
                r.u(5); /* counting_type */
                bool full = r.flag();
                r.u(1); /* discontinuity_flag */
                r.u(1); /* cnt_dropped_flag */
                r.u(8); /* n_frames */
                // A full timestamp always has seconds, minutes and hours. Otherwise each is
                // preceded by its own flag, and minutes can follow only seconds, hours only
                // minutes.
                if (full) {
                    r.u(6);
                    r.u(6);
                    r.u(5);
                } else if (r.flag()) {
                    r.u(6);
                    if (r.flag()) {
                        r.u(6);
                        if (r.flag())
                            r.u(5);
                    }
                }
                if (hrd && hrd->time_offset_length)
                    r.u((int)hrd->time_offset_length);
            }
        }
    }
    return payload_end_ok(r);
}

bool parse_recovery_point(const std::vector<uint8_t> &payload, RecoveryPoint *out)
{
    *out = RecoveryPoint();
    // No field here depends on the SPS, so none is needed.
    BitReader r(payload);
    out->recovery_frame_cnt = r.ue();
    out->exact_match = r.flag();
    out->broken_link = r.flag();
    out->changing_slice_group_idc = r.u(2);
    return payload_end_ok(r);
}

bool parse_frame_packing(const std::vector<uint8_t> &payload, FramePacking *out)
{
    *out = FramePacking();
    BitReader r(payload);
    out->id = r.ue();
    out->cancel = r.flag();
    // A cancel message carries only the id and the extension flag; the other fields keep their
    // initial values.
    if (!out->cancel) {
        out->type = r.u(7);
        out->quincunx = r.flag();
        out->content_interpretation_type = r.u(6);
        out->spatial_flipping = r.flag();
        out->frame0_flipped = r.flag();
        out->field_views = r.flag();
        out->current_frame_is_frame0 = r.flag();
        out->frame0_self_contained = r.flag();
        out->frame1_self_contained = r.flag();
        // The grid positions, four values of 4 bits, are absent for quincunx sampling and for type
        // 5, where the two views alternate in time.
        if (!out->quincunx && out->type != 5) {
            out->has_grid = true;
            for (int i = 0; i < 4; i++)
                out->grid[i] = r.u(4);
        }
        out->reserved_byte = r.u(8);
        out->repetition_period = r.ue();
    }
    out->extension = r.flag();
    return payload_end_ok(r);
}

bool parse_ref_marking_repetition(const std::vector<uint8_t> &payload, const Sps &sps,
                                  RefMarkingRepetition *out)
{
    *out = RefMarkingRepetition();
    BitReader r(payload);
    out->original_idr = r.flag();
    out->original_frame_num = r.ue();
    // frame_num counts modulo 1 << log2_max_frame_num, so with a log2 of 4 only 0 to 15 are
    // possible.
    if (out->original_frame_num >= (1u << sps.log2_max_frame_num))
        return false;
    if (!sps.frame_mbs_only)
        out->original_field_pic = r.flag();
    if (out->original_idr) {
        r.flag(); /* no_output_of_prior_pics_flag */
        r.flag(); /* long_term_reference_flag */
    } else {
        out->adaptive = r.flag();
        if (out->adaptive) {
            for (int i = 0; i < 66; i++) {
                uint32_t op = r.ue();
                // A failed ue() returns 0, which would look like the end of the list, so the error
                // is tested before op is used.
                if (r.error() || op > 6)
                    return false;
                if (op == 0)
                    break;
                uint32_t arg = 0;
                if (op == 1 || op == 3)
                    arg = r.ue(); /* difference_of_pic_nums_minus1 */
                if (op == 2)
                    arg = r.ue(); /* long_term_pic_num */
                if (op == 3 || op == 6)
                    r.ue(); /* long_term_frame_idx */
                if (op == 4)
                    arg = r.ue(); /* max_long_term_frame_idx_plus1 */
                // Each command keeps one argument. For op 3 that is the picture number difference
                // and its long_term_frame_idx is dropped; for ops 5 and 6 arg stays 0. The
                // terminating 0 is not stored.
                out->commands.push_back({op, arg});
            }
        }
    }
    return payload_end_ok(r);
}

bool parse_user_data_unregistered(const std::vector<uint8_t> &payload, UserDataUnregistered *out)
{
    *out = UserDataUnregistered();
    // The UUID is mandatory. Exactly 16 bytes is valid and leaves data empty; everything after the
    // UUID is opaque, so there is no alignment to check at the end.
    if (payload.size() < 16)
        return false;
    memcpy(out->uuid, payload.data(), 16);
    out->data.assign(payload.begin() + 16, payload.end());
    return true;
}

} // namespace h264
