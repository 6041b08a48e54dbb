/*
 * Builds parameter sets from encoder parameters, serialises them and compares what a separate
 * parser reads with hand-computed values, then offers the stream to a decoder. Sets carries that
 * path: validation completes the parameters, the SPS is built, the PPS is built from it, the level
 * check runs, and both are written and parsed. Table-driven cases supply a change to the
 * parameters and a check on the parsed result. The other tests start from the same state and then
 * alter h->param or h->sps directly, so they must repeat the step that reads the altered value.
 * Log text is compared too, and is cleared first where earlier messages would disturb the check.
 */
#include "encoder/set.h"
#include "encoder/validate.h"

#include "tests/support/avc_decoder_check.h"
#include "tests/encoder/encoder_fixture.h"
#include "tests/support/h264_parse.h"

#include <gtest/gtest.h>

#include <functional>

using zarn_test::EncoderContext;

namespace {

/* The RBSP bytes a writer produced. */
std::vector<uint8_t> rbsp_of(std::function<void(zarn_bit_writer *)> put)
{
    // Returns the bytes up to the write position, so the callback has to leave the writer flushed;
    // bits still pending in it would be missing from the result.
    ZARN_ALIGNED(16) uint8_t buffer[1024];
    // A non-zero fill keeps a byte the writer skipped from passing as a correct zero.
    memset(buffer, 0xaa, sizeof(buffer));
    zarn_bit_writer w;
    zarn_bw_init(&w, buffer, sizeof(buffer));
    put(&w);
    EXPECT_EQ(w.i_left, 32) << "writer not flushed";
    return std::vector<uint8_t>(buffer, w.p);
}

/* Validates the parameters, builds both sets as open does and checks the
 * level with messages. */
struct Sets {
    // The context holds the encoder and its log, while the parsed sets and RBSP bytes below belong
    // to the latest write_and_parse call.
    EncoderContext ctx;
    h264::Sps sps;
    h264::Pps pps;
    std::vector<uint8_t> sps_rbsp, pps_rbsp;

    // The callback runs before validation, like a caller's settings at open. Returns false if
    // validation or parsing failed; tests wrap it in ASSERT_TRUE because the members are not
    // usable after that.
    bool build(std::function<void(zarn_param &)> set)
    {
        set(ctx.p());
        if (zarn_check_and_complete_params(ctx.h, 1) < 0) {
            ADD_FAILURE() << ctx.log;
            return false;
        }
        zarn_encoder *h = ctx.h;
        zarn_sps_build(h->sps, h->param.i_sps_id, &h->param);
        zarn_pps_build(h->pps, h->param.i_sps_id, &h->param, h->sps);
        // Runs before writing because, with b_level_force, it can lower parameters to fit the
        // level. Its result is not used here, as a level that is exceeded gives messages in
        // ctx.log and not a failed build.
        zarn_sps_level_check(h, 1);
        return write_and_parse();
    }
    // Separate from build so that a test can edit h->sps and serialise again without the edit
    // being overwritten by a rebuild.
    bool write_and_parse()
    {
        zarn_encoder *h = ctx.h;
        sps_rbsp = rbsp_of([h](zarn_bit_writer *w) { zarn_sps_put_rbsp(w, h->sps); });
        pps_rbsp = rbsp_of([h](zarn_bit_writer *w) { zarn_pps_put_rbsp(w, h->sps, h->pps); });
        bool ok = h264::parse_sps(sps_rbsp.data(), sps_rbsp.size(), &sps);
        EXPECT_TRUE(ok) << "SPS does not parse";
        // The PPS parser needs the parsed SPS, so it is skipped when the SPS was unreadable.
        bool ok2 = ok && h264::parse_pps(pps_rbsp.data(), pps_rbsp.size(), sps, &pps);
        EXPECT_TRUE(ok2) << "PPS does not parse";
        return ok2;
    }
    std::vector<uint8_t> annexb() const
    {
        // SPS first, since the PPS refers to it. The stored RBSP bytes are used, so edits to
        // h->sps show up after another write_and_parse.
        std::vector<uint8_t> out = h264::annexb_nal(3, 7, sps_rbsp.data(), sps_rbsp.size());
        std::vector<uint8_t> p = h264::annexb_nal(3, 8, pps_rbsp.data(), pps_rbsp.size());
        out.insert(out.end(), p.begin(), p.end());
        return out;
    }
};

// One configuration: set changes the parameters before validation, and expect receives the parsed
// sets, not the encoder's structures.
struct SetCase {
    const char *name;
    std::function<void(zarn_param &)> set;
    std::function<void(const h264::Sps &, const h264::Pps &)> expect;
};

// Found by gtest through argument-dependent lookup. Without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const SetCase &c, std::ostream *os)
{
    *os << c.name;
}

class ParameterSets : public testing::TestWithParam<SetCase> {};

// Checks what holds for every configuration, namely bit depth, cropped picture size and acceptance
// by a decoder, before the checks of the single case.
TEST_P(ParameterSets, ParseAsBuiltAndDecoderAccepts)
{
    const SetCase &c = GetParam();
    Sets s;
    ASSERT_TRUE(s.build(c.set));
    EXPECT_EQ(s.sps.bit_depth_luma, (uint32_t)ZARN_BIT_DEPTH);
    EXPECT_EQ(s.sps.bit_depth_chroma, (uint32_t)ZARN_BIT_DEPTH);
    // Compares the size after cropping, so the padding to whole macroblocks must be removed
    // exactly: for 1918 wide that is 120 x 16 - 1 x 2 = 1918.
    EXPECT_EQ(s.sps.width(),
              s.ctx.p().i_width - (int)(s.ctx.p().crop_rect.i_left + s.ctx.p().crop_rect.i_right));
    EXPECT_EQ(s.sps.height(),
              s.ctx.p().i_height - (int)(s.ctx.p().crop_rect.i_top + s.ctx.p().crop_rect.i_bottom));
    c.expect(s.sps, s.pps);
    EXPECT_EQ(zarn_test::avc_decoder_accepts(s.annexb()), "");
}

// The lowest profile with the 8x8 transform that allows the build's bit depth.
const int high_profile = ZARN_BIT_DEPTH > 8 ? 110 : 100;

// Rows after the first check the fields their change affects. Crop values are in units that depend
// on chroma format and interlacing, so the same padding gives different numbers from row to row.
const SetCase set_cases[] = {
    {"defaults", [](zarn_param &) {},
     [](const h264::Sps &sps, const h264::Pps &pps) {
         EXPECT_EQ(sps.profile_idc, (uint32_t)high_profile);
         EXPECT_EQ(sps.level_idc, 13u);
         EXPECT_EQ(sps.chroma_format_idc, 1u);
         EXPECT_FALSE(sps.frame_cropping);
         EXPECT_EQ(sps.poc_type, 0u);
         EXPECT_EQ(sps.max_num_ref_frames, 4u);
         EXPECT_TRUE(sps.direct_8x8_inference);
         EXPECT_TRUE(sps.vui.timing_info_present);
         EXPECT_EQ(sps.vui.num_units_in_tick, 1u);
         // Two ticks make a frame: 50 / (2 x 1) = 25 frames per second.
         EXPECT_EQ(sps.vui.time_scale, 50u);
         EXPECT_FALSE(sps.vui.fixed_frame_rate); /* variable-rate input */
         EXPECT_FALSE(sps.vui.aspect_ratio_info_present);
         EXPECT_FALSE(sps.vui.video_signal_type_present);
         EXPECT_TRUE(sps.vui.bitstream_restriction);
         // Two reordered frames out of a buffer of four; the reorder count must not exceed the
         // buffering value below.
         EXPECT_EQ(sps.vui.num_reorder_frames, 2u);
         EXPECT_EQ(sps.vui.max_dec_frame_buffering, 4u);
         /* MV range 128 at level 1.3: floor(log2(511)) + 1 */
         EXPECT_EQ(sps.vui.log2_max_mv_length_horizontal, 9u);
         EXPECT_TRUE(pps.entropy_coding_mode);
         EXPECT_TRUE(pps.transform_8x8_mode);
         EXPECT_FALSE(pps.pic_scaling_matrix_present);
         EXPECT_EQ(pps.weighted_bipred_idc, 2u);
         EXPECT_FALSE(pps.weighted_pred);
         // Coded minus one, so three references are active by default, fewer than the four frames
         // the buffer holds.
         EXPECT_EQ(pps.num_ref_idx_l0_default_active_minus1, 2u);
         EXPECT_EQ(pps.pic_init_qp_minus26, 0);
         EXPECT_TRUE(pps.deblocking_filter_control_present);
     }},
    {"1918x1078 is cropped from whole macroblocks",
     [](zarn_param &p) {
         p.i_width = 1918;
         p.i_height = 1078;
     },
     [](const h264::Sps &sps, const h264::Pps &) {
         // 120 x 16 = 1920 leaves 2 columns of padding and 68 x 16 = 1088 leaves 10 rows. 4:2:0
         // crops in units of 2, hence 1 and 5.
         EXPECT_EQ(sps.width_in_mbs, 120u);
         EXPECT_EQ(sps.height_in_map_units, 68u);
         EXPECT_EQ(sps.crop_right, 1u);
         EXPECT_EQ(sps.crop_bottom, 5u);
         EXPECT_EQ(sps.level_idc, 40u);
     }},
    {"176x120",
     [](zarn_param &p) {
         p.i_width = 176;
         p.i_height = 120;
     },
     [](const h264::Sps &sps, const h264::Pps &) {
         EXPECT_EQ(sps.width_in_mbs, 11u);
         EXPECT_EQ(sps.crop_right, 0u);
         // 120 rows are padded to 8 macroblock rows, 128; the 8 extra rows are 4 units.
         EXPECT_EQ(sps.crop_bottom, 4u);
     }},
    {"caller crop adds to the padding",
     [](zarn_param &p) {
         p.i_width = 176;
         p.i_height = 120;
         p.crop_rect.i_left = 8;
         p.crop_rect.i_top = 2;
     },
     [](const h264::Sps &sps, const h264::Pps &) {
         // The caller's 8 columns and 2 rows are halved to 4:2:0 crop units. The size check shared
         // by all cases confirms that the bottom padding is still removed as well.
         EXPECT_EQ(sps.crop_left, 4u);
         EXPECT_EQ(sps.crop_top, 1u);
     }},
    {"interlaced 1080 lines",
     [](zarn_param &p) {
         p.i_width = 1920;
         p.i_height = 1080;
         p.b_interlaced = 1;
     },
     [](const h264::Sps &sps, const h264::Pps &pps) {
         EXPECT_FALSE(sps.frame_mbs_only);
         EXPECT_TRUE(sps.mb_adaptive_frame_field);
         // With interlacing a map unit spans two macroblock rows, so 1088 / 32 = 34.
         EXPECT_EQ(sps.height_in_map_units, 34u);
         EXPECT_EQ(sps.crop_bottom, 2u); /* 8 rows in units of 4 */
         EXPECT_EQ(sps.poc_type, 0u);
         EXPECT_TRUE(sps.vui.pic_struct_present);
         EXPECT_TRUE(pps.bottom_field_pic_order_in_frame_present);
     }},
    {"interlaced with an odd row count of macroblocks",
     [](zarn_param &p) {
         p.i_width = 176;
         p.i_height = 120;
         p.b_interlaced = 1;
     },
     [](const h264::Sps &sps, const h264::Pps &) {
         EXPECT_EQ(sps.height_in_map_units, 4u); /* 8 MB rows, even */
         // The padding is the same 8 rows as in the progressive 176x120 case, but a unit is now 4
         // rows, so 2 and not 4.
         EXPECT_EQ(sps.crop_bottom, 2u);
     }},
    {"no B-frames, CAVLC, no 8x8 transform",
     [](zarn_param &p) {
         p.i_bframes = 0;
         p.b_cabac = 0;
         p.analyse.b_8x8dct = 0;
     },
     [](const h264::Sps &sps, const h264::Pps &pps) {
         if (ZARN_BIT_DEPTH == 8) {
             // Without B-frames, CABAC and the 8x8 transform an 8-bit stream fits Baseline, and
             // constraint flag 1 adds that it also meets Main. Higher bit depths start at profile
             // 110 whatever tools are off.
             EXPECT_EQ(sps.profile_idc, 66u);
             EXPECT_TRUE(sps.constraint_set[0]);
             EXPECT_TRUE(sps.constraint_set[1]);
         } else {
             EXPECT_EQ(sps.profile_idc, 110u);
         }
         // Type 2 derives output order from decoding order, which is possible because nothing is
         // reordered without B-frames.
         EXPECT_EQ(sps.poc_type, 2u);
         EXPECT_EQ(sps.vui.num_reorder_frames, 0u);
         EXPECT_FALSE(pps.entropy_coding_mode);
         // The extension carries the 8x8 transform flag, scaling lists and second chroma offset;
         // when none of them is needed it is left out, which keeps the PPS readable for profiles
         // that do not know it.
         EXPECT_FALSE(pps.has_extension);
         EXPECT_EQ(pps.weighted_bipred_idc, 0u);
     }},
    {"Main profile", [](zarn_param &p) { p.analyse.b_8x8dct = 0; },
     [](const h264::Sps &sps, const h264::Pps &) {
         // CABAC and B-frames remain on, so 8-bit falls to Main and not to Baseline.
         EXPECT_EQ(sps.profile_idc, ZARN_BIT_DEPTH == 8 ? 77u : 110u);
         EXPECT_EQ(sps.constraint_set[1], ZARN_BIT_DEPTH == 8);
     }},
    {"level 1b in Main",
     [](zarn_param &p) {
         p.i_width = 176;
         p.i_height = 144;
         // 9 is the encoder's number for level 1b. The small picture, single reference and 15
         // frames per second keep the stream within it: 99 macroblocks x 15 = 1485 per second.
         p.i_level_idc = 9;
         p.analyse.b_8x8dct = 0;
         p.i_bframes = 0;
         p.i_frameref = 1;
         p.i_fps_num = 15;
     },
     [](const h264::Sps &sps, const h264::Pps &) {
         if (ZARN_BIT_DEPTH == 8) {
             // Profiles below High have no number of their own for 1b; it is sent as level 1.1
             // with constraint flag 3 set. From High upwards the level is sent as 9 and the flag
             // stays clear, as the other branch and the next case show.
             EXPECT_EQ(sps.level_idc, 11u);
             EXPECT_TRUE(sps.constraint_set[3]);
         } else {
             EXPECT_EQ(sps.level_idc, 9u);
             EXPECT_FALSE(sps.constraint_set[3]);
         }
     }},
    {"level 1b in High",
     [](zarn_param &p) {
         p.i_width = 176;
         p.i_height = 144;
         p.i_level_idc = 9;
         p.i_bframes = 0;
         p.i_frameref = 1;
     },
     [](const h264::Sps &sps, const h264::Pps &) {
         EXPECT_EQ(sps.level_idc, 9u);
         EXPECT_FALSE(sps.constraint_set[3]);
     }},
    {"intra only", [](zarn_param &p) { p.i_keyint = 1; },
     [](const h264::Sps &sps, const h264::Pps &) {
         // With a keyframe interval of 1 no frame is used as a reference, so no reference frames
         // are announced.
         EXPECT_EQ(sps.max_num_ref_frames, 0u);
         EXPECT_FALSE(sps.vui.bitstream_restriction);
         // Flag 3 marks the intra variants of the profiles above High. In plain High, 100, it must
         // stay clear, so the expected value depends on the bit depth.
         EXPECT_EQ(sps.constraint_set[3], sps.profile_idc > 100);
     }},
    {"lossless", [](zarn_param &p) { p.rc.i_qp_constant = 0; },
     [](const h264::Sps &sps, const h264::Pps &pps) {
         // Lossless coding needs profile 244 at every bit depth, even for 4:2:0.
         EXPECT_EQ(sps.profile_idc, 244u);
         EXPECT_TRUE(sps.transform_bypass);
         // The QP parameter counts from 0 and includes the bit depth offset, so QP 0 is coded as 0
         // - offset - 26.
         EXPECT_EQ(pps.pic_init_qp_minus26, -26 - ZARN_QP_BD_OFFSET);
     }},
    {"QP and chroma offset",
     [](zarn_param &p) {
         // The offset is added here and subtracted again by the builder, leaving 30 - 26 = 4 at
         // every bit depth.
         p.rc.i_qp_constant = 30 + ZARN_QP_BD_OFFSET;
         p.analyse.i_chroma_qp_offset = -3;
         p.b_constrained_intra = 1;
     },
     [](const h264::Sps &, const h264::Pps &pps) {
         EXPECT_EQ(pps.pic_init_qp_minus26, 4);
         EXPECT_EQ(pps.pic_init_qs_minus26, 0);
         EXPECT_EQ(pps.chroma_qp_index_offset, -3);
         // There is one chroma offset parameter, and Cr must get the same value as Cb.
         EXPECT_EQ(pps.second_chroma_qp_index_offset, -3);
         EXPECT_TRUE(pps.constrained_intra_pred);
     }},
    {"SAR in the table",
     [](zarn_param &p) {
         p.vui.i_sar_width = 40;
         p.vui.i_sar_height = 33;
     },
     [](const h264::Sps &sps, const h264::Pps &) {
         EXPECT_TRUE(sps.vui.aspect_ratio_info_present);
         EXPECT_EQ(sps.vui.aspect_ratio_idc, 5u);
     }},
    {"SAR not in the table",
     [](zarn_param &p) {
         p.vui.i_sar_width = 1000;
         p.vui.i_sar_height = 999;
     },
     [](const h264::Sps &sps, const h264::Pps &) {
         // 255 announces an explicit ratio, so both numbers follow in the stream and have to come
         // back unchanged.
         EXPECT_EQ(sps.vui.aspect_ratio_idc, 255u);
         EXPECT_EQ(sps.vui.sar_width, 1000u);
         EXPECT_EQ(sps.vui.sar_height, 999u);
     }},
    {"SAR equal to a table row only in its low bytes",
     [](zarn_param &p) {
         // 296 and 289 have the low bytes 40 and 33. A comparison cut to 8 bits would take them
         // for the 40:33 row and code index 5.
         p.vui.i_sar_width = 256 + 40;
         p.vui.i_sar_height = 256 + 33;
     },
     [](const h264::Sps &sps, const h264::Pps &) {
         EXPECT_EQ(sps.vui.aspect_ratio_idc, 255u);
         EXPECT_EQ(sps.vui.sar_width, 296u);
         EXPECT_EQ(sps.vui.sar_height, 289u);
     }},
    {"colour description and signal type",
     [](zarn_param &p) {
         p.vui.i_colorprim = 1;
         p.vui.i_transfer = 1;
         p.vui.i_colormatrix = 1;
         p.vui.b_fullrange = 1;
         // Overscan 2 must set both the presence flag and the appropriate flag.
         p.vui.i_overscan = 2;
         p.vui.i_videoformat = 2;
         p.vui.i_chromaloc = 2;
     },
     [](const h264::Sps &sps, const h264::Pps &) {
         EXPECT_TRUE(sps.vui.overscan_info_present);
         EXPECT_TRUE(sps.vui.overscan_appropriate);
         EXPECT_TRUE(sps.vui.video_signal_type_present);
         EXPECT_EQ(sps.vui.video_format, 2u);
         EXPECT_TRUE(sps.vui.full_range);
         EXPECT_TRUE(sps.vui.colour_description_present);
         EXPECT_EQ(sps.vui.colour_primaries, 1u);
         EXPECT_EQ(sps.vui.transfer_characteristics, 1u);
         EXPECT_EQ(sps.vui.matrix_coefficients, 1u);
         EXPECT_TRUE(sps.vui.chroma_loc_info_present);
         EXPECT_EQ(sps.vui.chroma_loc_top, 2u);
     }},
    {"constant frame rate timing",
     [](zarn_param &p) {
         p.i_fps_num = 30000;
         p.i_fps_den = 1001;
         p.b_variable_rate_input = 0;
     },
     [](const h264::Sps &sps, const h264::Pps &) {
         // The tick count takes the frame rate denominator and the time scale twice the numerator:
         // 60000 / (2 x 1001) = 30000 / 1001. With variable-rate input off the rate may also be
         // declared fixed.
         EXPECT_EQ(sps.vui.num_units_in_tick, 1001u);
         EXPECT_EQ(sps.vui.time_scale, 60000u);
         EXPECT_TRUE(sps.vui.fixed_frame_rate);
     }},
    {"JVT matrices", [](zarn_param &p) { p.i_cqm = ZARN_CQM_JVT; },
     [](const h264::Sps &, const h264::Pps &pps) {
         EXPECT_TRUE(pps.pic_scaling_matrix_present);
         EXPECT_EQ(pps.num_lists, 8);
         // Lists 0 to 5 are 4x4 with 16 entries, 6 and 7 are 8x8 with 64. Comparing 64 bytes for a
         // 4x4 list would read beyond its data.
         for (int i = 0; i < 8; i++)
             EXPECT_EQ(memcmp(pps.matrix[i], h264::default_matrix(i), i < 6 ? 16 : 64), 0) << i;
     }},
#if ZARN_CHROMA_ALL
    {"4:2:2", [](zarn_param &p) { p.i_csp = ZARN_CSP_I422 | (p.i_csp & ZARN_CSP_FLAG_16BIT); },
     [](const h264::Sps &sps, const h264::Pps &) {
         EXPECT_EQ(sps.profile_idc, 122u);
         EXPECT_EQ(sps.chroma_format_idc, 2u);
     }},
    {"4:2:2 intra",
     [](zarn_param &p) {
         // Replaces the colour space but keeps the flag for 16-bit samples, so that the case also
         // suits builds with a higher bit depth.
         p.i_csp = ZARN_CSP_I422 | (p.i_csp & ZARN_CSP_FLAG_16BIT);
         p.i_keyint = 1;
     },
     [](const h264::Sps &sps, const h264::Pps &) {
         EXPECT_EQ(sps.profile_idc, 122u);
         EXPECT_TRUE(sps.constraint_set[3]);
     }},
    {"4:2:2 odd sizes",
     [](zarn_param &p) {
         p.i_csp = ZARN_CSP_I422 | (p.i_csp & ZARN_CSP_FLAG_16BIT);
         p.i_width = 1918;
         p.i_height = 1077;
     },
     [](const h264::Sps &sps, const h264::Pps &) {
         EXPECT_EQ(sps.crop_right, 1u);   /* units of 2 */
         // 4:2:2 halves chroma across but not down, so rows are cropped one at a time: 1088 - 1077
         // = 11. This is what permits an odd height.
         EXPECT_EQ(sps.crop_bottom, 11u); /* units of 1 */
     }},
    {"4:4:4",
     [](zarn_param &p) {
         p.i_csp = ZARN_CSP_I444 | (p.i_csp & ZARN_CSP_FLAG_16BIT);
         p.i_width = 175;
         p.i_height = 119;
     },
     [](const h264::Sps &sps, const h264::Pps &) {
         EXPECT_EQ(sps.profile_idc, 244u);
         EXPECT_EQ(sps.chroma_format_idc, 3u);
         EXPECT_FALSE(sps.separate_colour_plane);
         // Without chroma subsampling both units are 1: 176 - 175 = 1 and 128 - 119 = 9.
         EXPECT_EQ(sps.crop_right, 1u);
         EXPECT_EQ(sps.crop_bottom, 9u);
     }},
    {"RGB", [](zarn_param &p) { p.i_csp = ZARN_CSP_RGB | (p.i_csp & ZARN_CSP_FLAG_16BIT); },
     [](const h264::Sps &sps, const h264::Pps &) {
         // 0 is the identity matrix, which tells a decoder that the planes are RGB and need no
         // conversion.
         EXPECT_EQ(sps.vui.matrix_coefficients, 0u);
         EXPECT_TRUE(sps.vui.full_range);
     }},
    {"4:4:4 interlaced",
     [](zarn_param &p) {
         p.i_csp = ZARN_CSP_I444 | (p.i_csp & ZARN_CSP_FLAG_16BIT);
         p.b_interlaced = 1;
         p.i_width = 176;
         p.i_height = 122;
     },
     [](const h264::Sps &sps, const h264::Pps &) {
         // Interlacing pads to a multiple of 32, so 122 becomes 128.
         EXPECT_EQ(sps.crop_bottom, 3u); /* 6 rows in units of 2 */
     }},
#endif
};
// No name generator is given because the case names hold spaces and punctuation that gtest does
// not allow in test names. Cases are numbered, and PrintTo supplies the readable name.
INSTANTIATE_TEST_SUITE_P(Configurations, ParameterSets, testing::ValuesIn(set_cases));

/* ---- Scaling lists ----------------------------------------------------------- */

struct CustomLists {
    // Index 0 to 3 is intra luma, inter luma, intra chroma, inter chroma, for both sizes. Entries
    // are in raster order, the order the parameters use.
    uint8_t m4[4][16];
    uint8_t m8[4][64];
};

void fill_custom(zarn_param &p, const CustomLists &c)
{
    // Selects the caller's matrices. All eight lists are filled in each format, although without
    // 4:4:4 the two 8x8 chroma lists do not reach the stream.
    p.i_cqm = ZARN_CQM_CUSTOM;
    memcpy(p.cqm4iy, c.m4[0], 16);
    memcpy(p.cqm4py, c.m4[1], 16);
    memcpy(p.cqm4ic, c.m4[2], 16);
    memcpy(p.cqm4pc, c.m4[3], 16);
    memcpy(p.cqm8iy, c.m8[0], 64);
    memcpy(p.cqm8py, c.m8[1], 64);
    memcpy(p.cqm8ic, c.m8[2], 64);
    memcpy(p.cqm8pc, c.m8[3], 64);
}

CustomLists random_lists(unsigned seed)
{
    // A linear congruential generator with a given seed, so a failure can be repeated. Values run
    // from 1 to 255; a 0 must not occur because it would make the encoder drop the list for the
    // default.
    CustomLists c;
    for (int i = 0; i < 4; i++) {
        for (int k = 0; k < 16; k++)
            c.m4[i][k] = (uint8_t)(1 + (seed = seed * 1103515245u + 12345u) % 255);
        for (int k = 0; k < 64; k++)
            c.m8[i][k] = (uint8_t)(1 + (seed = seed * 1103515245u + 12345u) % 255);
    }
    return c;
}

/* The matrix a decoder uses for our list l (4x4 intra Y, inter Y, intra
 * chroma, inter chroma, 8x8 likewise) in the H.264 list numbering, both Cb and
 * Cr. */
const int decoder_lists[8][2] = {{0, 0}, {3, 3}, {1, 2}, {4, 5}, {6, 6}, {7, 7}, {8, 10}, {9, 11}};

TEST(ScalingLists, CustomListsReachTheDecoderInRasterOrder)
{
    // Runs for 4:2:0, and a second time for 4:4:4 in builds that support it. The seed differs, so
    // the two rounds use different lists.
    for (int b444 = 0; b444 <= ZARN_CHROMA_ALL; b444++) {
        Sets s;
        CustomLists c = random_lists(7 + b444);
        /* Chroma equal to luma is sent as "not present"; its fall-back must
         * still give the list. */
        memcpy(c.m8[3], c.m8[1], 64);
        ASSERT_TRUE(s.build([&](zarn_param &p) {
            fill_custom(p, c);
            if (b444)
                p.i_csp = ZARN_CSP_I444 | (p.i_csp & ZARN_CSP_FLAG_16BIT);
        }));
        ASSERT_TRUE(s.pps.pic_scaling_matrix_present);
        EXPECT_EQ(s.pps.num_lists, b444 ? 12 : 8);
        // Four 4x4 and two 8x8 luma lists; the 8x8 chroma lists join in for 4:4:4 only.
        int lists = b444 ? 8 : 6;
        for (int l = 0; l < lists; l++) {
            // Index 5, for example, is m8[1], the 8x8 inter luma list, and decoder_lists maps it
            // to list 7.
            const uint8_t *expected = l < 4 ? c.m4[l] : c.m8[l - 4];
            for (int k = 0; k < 2; k++)
                EXPECT_EQ(memcmp(s.pps.matrix[decoder_lists[l][k]], expected, l < 4 ? 16 : 64), 0)
                    << "list " << l << (b444 ? " 4:4:4" : "");
        }
        EXPECT_FALSE(s.pps.list_present[2]); /* Cr lists follow Cb */
        EXPECT_FALSE(s.pps.list_present[5]);
        if (b444) {
            EXPECT_FALSE(s.pps.list_present[9]); /* equal to inter luma */
            EXPECT_FALSE(s.pps.list_present[10]);
            EXPECT_FALSE(s.pps.list_present[11]);
        }
        EXPECT_EQ(zarn_test::avc_decoder_accepts(s.annexb()), "");
    }
}

TEST(ScalingLists, ZeroEntryRevertsToTheDefault)
{
    Sets s;
    CustomLists c = random_lists(3);
    // A single zero entry invalidates its list. Through decoder_lists, m4[1] is list 3 and m4[2]
    // is list 1.
    c.m4[1][0] = 0; /* 4x4 inter luma */
    c.m4[2][5] = 0; /* 4x4 intra chroma */
    ASSERT_TRUE(s.build([&](zarn_param &p) { fill_custom(p, c); }));
    /* A luma list falls back to the default by not being present; chroma,
     * whose fall-back is the luma list, codes the default explicitly. */
    EXPECT_FALSE(s.pps.list_present[3]);
    EXPECT_EQ(memcmp(s.pps.matrix[3], h264::default_matrix(3), 16), 0);
    EXPECT_TRUE(s.pps.list_present[1]);
    EXPECT_TRUE(s.pps.list_use_default[1]);
    EXPECT_EQ(memcmp(s.pps.matrix[1], h264::default_matrix(1), 16), 0);
    // The lists without a zero keep their custom values. List 4 matters here since its fall-back
    // is list 3, which has just gone back to the default.
    EXPECT_EQ(memcmp(s.pps.matrix[0], c.m4[0], 16), 0);
    EXPECT_EQ(memcmp(s.pps.matrix[4], c.m4[3], 16), 0);
}

TEST(ScalingLists, TrailingRunsEndEarlyOnlyWhenShorter)
{
    /* In scan order: a long run of one value ends with a terminating delta; a
     * run shorter than that delta is written out. */
    Sets s;
    CustomLists c = random_lists(5);
    // Indexing through the zigzag table lays the run out in scan order, the order in which deltas
    // are coded. Ending early costs a delta of -4, 7 bits, and saves 11 repeats of one bit each.
    for (int k = 0; k < 16; k++)
        c.m4[0][h264::zigzag_4x4[k]] = k < 4 ? (uint8_t)(20 + k) : 4; /* run of 12 */
    // Ending early would cost a delta of -90, 15 bits, to save a single one-bit repeat, so all 16
    // deltas are expected.
    for (int k = 0; k < 16; k++)
        c.m4[1][h264::zigzag_4x4[k]] = k < 14 ? (uint8_t)(20 + k) : 90; /* run of 2 */
    ASSERT_TRUE(s.build([&](zarn_param &p) { fill_custom(p, c); }));
    // Contents are checked before the counts, because a list that ends early must still decode to
    // the full run.
    EXPECT_EQ(memcmp(s.pps.matrix[0], c.m4[0], 16), 0);
    EXPECT_EQ(memcmp(s.pps.matrix[3], c.m4[1], 16), 0);
    EXPECT_EQ(s.pps.list_delta_count[0], 6); /* 5 values and the terminator */
    EXPECT_EQ(s.pps.list_delta_count[3], 16);
}

TEST(ScalingLists, TransposeIsAnInvolution)
{
    uint8_t m[64], orig[64];
    for (int i = 0; i < 64; i++)
        m[i] = orig[i] = (uint8_t)i;
    zarn_transpose_matrix(m, 8);
    // Entry 1 is row 0, column 1 and swaps with row 1, column 0, which held 8. Entry 63 lies on
    // the diagonal and stays.
    EXPECT_EQ(m[1], 8);
    EXPECT_EQ(m[8], 1);
    EXPECT_EQ(m[63], 63);
    zarn_transpose_matrix(m, 8);
    EXPECT_EQ(memcmp(m, orig, 64), 0);
}

/* ---- Level check ------------------------------------------------------------- */

TEST(LevelCheck, MacroblockRateDecidesBetween31And32)
{
    Sets s;
    ASSERT_TRUE(s.build([](zarn_param &p) {
        p.i_width = 1280;
        p.i_height = 720;
        p.i_fps_num = 60;
        p.i_bframes = 0;
        p.i_frameref = 4;
    }));
    zarn_encoder *h = s.ctx.h;
    // 80 x 45 = 3600 macroblocks at 60 frames per second are 216000 per second, so validation
    // chooses level 3.2 by itself.
    EXPECT_EQ(h->param.i_level_idc, 32);
    // Drops the messages of build, so that the search below sees those of the next check.
    s.ctx.log.clear();
    h->param.i_level_idc = 31;
    EXPECT_EQ(zarn_sps_level_check(h, 1), 1);
    EXPECT_NE(s.ctx.log.find("[warning] MB rate (216000) > level limit (108000)"), std::string::npos)
        << s.ctx.log;
    h->param.i_level_idc = 32;
    // The rate is exactly the limit of level 3.2, and a value equal to the limit passes.
    EXPECT_EQ(zarn_sps_level_check(h, 1), 0);
}

TEST(LevelCheck, ForcedLevelLowersTheReferencesUntilTheDpbFits)
{
    Sets s;
    ASSERT_TRUE(s.build([](zarn_param &p) {
        p.i_width = 1920;
        p.i_height = 1080;
        p.i_level_idc = 40;
        p.b_level_force = 1;
        p.i_frameref = 16;
        p.i_bframes = 0;
    }));
    // A frame has 120 x 68 = 8160 macroblocks, and level 4.0 allows 32768 in the buffer, which is
    // room for 4 frames.
    EXPECT_EQ(s.ctx.p().i_frameref, 4);
    EXPECT_EQ(s.ctx.h->sps->vui.i_max_dec_frame_buffering, 4);
    // The parsed value shows that the reduction took place before the SPS was written.
    EXPECT_EQ(s.sps.max_num_ref_frames, 4u);
    size_t first = s.ctx.log.find("Force ref-frames 16 -> 4");
    ASSERT_NE(first, std::string::npos) << s.ctx.log;
    // One message in total, although validation and the level check have both run by now.
    EXPECT_EQ(s.ctx.log.find("Force ref-frames", first + 1), std::string::npos);
    EXPECT_EQ(s.ctx.log.find("DPB size"), std::string::npos) << s.ctx.log;
}

TEST(LevelCheck, ForcedLevelLowersTheVbv)
{
    EncoderContext ctx;
    ASSERT_EQ(zarn_check_and_complete_params(ctx.h, 1), 0) << ctx.log;
    zarn_encoder *h = ctx.h;
    zarn_sps_build(h->sps, 0, &h->param);
    // Changed after validation, so that the level check itself meets the excessive values.
    h->param.i_level_idc = 30;
    h->param.b_level_force = 1;
    h->param.rc.i_vbv_maxrate = 40000;
    h->param.rc.i_vbv_bufsize = 40000;
    EXPECT_EQ(zarn_sps_level_check(h, 1), 0) << ctx.log;
    /* High: 1.25 x 10000; High 10: 3 x 10000 */
    int limit = ZARN_BIT_DEPTH > 8 ? 30000 : 12500;
    // Rate and buffer are lowered to the same number, as level 3.0 has a base limit of 10000 for
    // both and the profile factor applies to each. The check then returns 0, since nothing exceeds
    // the level any longer.
    EXPECT_EQ(h->param.rc.i_vbv_maxrate, limit);
    EXPECT_EQ(h->param.rc.i_vbv_bufsize, limit);
    EXPECT_NE(ctx.log.find("Force VBV-bitrate 40000 -> " + std::to_string(limit)), std::string::npos)
        << ctx.log;

    h->param.b_level_force = 0;
    // One above the limit is the smallest violation. Without forcing, the value is reported with
    // result 1 instead of being lowered.
    h->param.rc.i_vbv_maxrate = limit + 1;
    EXPECT_EQ(zarn_sps_level_check(h, 1), 1);
    EXPECT_NE(ctx.log.find("VBV bitrate (" + std::to_string(limit + 1) + ") > level limit"),
              std::string::npos)
        << ctx.log;
}

TEST(LevelCheck, FrameSizeAndInterlacing)
{
    EncoderContext ctx;
    ctx.p().i_width = 4096;
    ctx.p().i_height = 2304;
    ctx.p().b_interlaced = 1;
    ASSERT_EQ(zarn_check_and_complete_params(ctx.h, 1), 0) << ctx.log;
    zarn_encoder *h = ctx.h;
    zarn_sps_build(h->sps, 0, &h->param);
    h->param.i_level_idc = 41;
    ctx.log.clear();
    // The verbose argument controls the messages and not the result.
    EXPECT_EQ(zarn_sps_level_check(h, 0), 1);
    EXPECT_EQ(ctx.log, ""); /* silent without verbose */
    EXPECT_EQ(zarn_sps_level_check(h, 1), 1);
    EXPECT_NE(ctx.log.find("frame MB size (256x144) > level limit (8192)"), std::string::npos) << ctx.log;
    h->param.i_level_idc = 42;
    ctx.log.clear();
    // The result is not asserted because the frame is too large for this level as well; the
    // message shows that interlacing is checked in addition.
    zarn_sps_level_check(h, 1);
    EXPECT_NE(ctx.log.find("interlaced (1) > level limit (0)"), std::string::npos) << ctx.log;
}

TEST(LevelTable, RowsInTryingOrder)
{
    int count = 0;
    // The table ends with a row whose level number is 0, so the loop needs no separate length.
    for (const zarn_level *l = zarn_levels; l->i_level_idc; l++)
        count++;
    EXPECT_EQ(count, 17);
    // Level 1b, numbered 9, stands second and not first, so the rows are not in numeric order.
    // Sorting them would change the order in which levels are tried.
    EXPECT_EQ(zarn_levels[1].i_level_idc, 9);
    EXPECT_EQ(zarn_level_find(41)->i_cpb, 62500);
    EXPECT_EQ(zarn_level_find(52)->i_mbps, 2073600);
    // A number that is not in the table gives a null pointer, which callers have to test before
    // use.
    EXPECT_EQ(zarn_level_find(33), (const zarn_level *)NULL);
}

TEST(SampleAspectRatio, WholeValuesAreCompared)
{
    EXPECT_EQ(zarn_sar_aspect_ratio_idc(1, 1), 1);
    EXPECT_EQ(zarn_sar_aspect_ratio_idc(160, 99), 13);
    EXPECT_EQ(zarn_sar_aspect_ratio_idc(2, 1), 16);
    // 257 has the low byte 1, so a comparison in 8 bits would report the 1:1 row. The next line
    // does the same for the height.
    EXPECT_EQ(zarn_sar_aspect_ratio_idc(257, 1), 255);
    EXPECT_EQ(zarn_sar_aspect_ratio_idc(1, 257), 255);
    // An unset ratio matches no row and gets the same answer as an unlisted one.
    EXPECT_EQ(zarn_sar_aspect_ratio_idc(0, 0), 255);
}

TEST(SpsWriter, HrdParametersRoundTrip)
{
    Sets s;
    ASSERT_TRUE(s.build([](zarn_param &) {}));
    zarn_sps *sps = s.ctx.h->sps;
    // Filled in by hand after build and then serialised again by write_and_parse. Scales, values
    // and lengths are all different, so two swapped fields cannot go unnoticed.
    sps->vui.b_nal_hrd_parameters_present = 1;
    zarn_hrd_params *hrd = &sps->vui.hrd;
    hrd->i_cpb_cnt = 1;
    hrd->i_bit_rate_scale = 2;
    hrd->i_cpb_size_scale = 3;
    hrd->i_bit_rate_value = 1000;
    hrd->i_cpb_size_value = 2000;
    hrd->b_cbr_hrd = 1;
    hrd->i_initial_cpb_removal_delay_length = 24;
    hrd->i_cpb_removal_delay_length = 22;
    hrd->i_dpb_output_delay_length = 21;
    hrd->i_time_offset_length = 0;
    ASSERT_TRUE(s.write_and_parse());
    const h264::Hrd &r = s.sps.vui.nal_hrd;
    EXPECT_TRUE(s.sps.vui.nal_hrd_present);
    EXPECT_FALSE(s.sps.vui.vcl_hrd_present);
    EXPECT_EQ(r.cpb_cnt_minus1, 0u);
    EXPECT_EQ(r.bit_rate_scale, 2u);
    EXPECT_EQ(r.cpb_size_scale, 3u);
    // The stream carries both values minus one: 1000 is read back as 999 and 2000 as 1999.
    EXPECT_EQ(r.bit_rate_value_minus1, 999u);
    EXPECT_EQ(r.cpb_size_value_minus1, 1999u);
    EXPECT_TRUE(r.cbr);
    EXPECT_EQ(r.initial_cpb_removal_delay_length, 24u);
    EXPECT_EQ(r.cpb_removal_delay_length, 22u);
    EXPECT_EQ(r.dpb_output_delay_length, 21u);
    EXPECT_EQ(zarn_test::avc_decoder_accepts(s.annexb()), "");
}

TEST(SpsWriter, RealignsAfterEarlierBytes)
{
    /* Written after a 3-byte start inside the same word, the RBSP must leave
     * those bytes alone and start right behind them. */
    Sets s;
    ASSERT_TRUE(s.build([](zarn_param &) {}));
    ZARN_ALIGNED(16) uint8_t buffer[512];
    zarn_bit_writer w;
    zarn_bw_init(&w, buffer, sizeof(buffer));
    // 24 bits leave the position in the middle of a 32-bit word, which an SPS writer that assumed
    // an aligned start would overwrite or skip.
    zarn_bw_write(&w, 24, 0x123456);
    zarn_bw_flush(&w);
    zarn_sps_put_rbsp(&w, s.ctx.h->sps);
    // The length must match the one build obtained from an aligned start, so no padding may appear
    // in between.
    ASSERT_EQ(w.p - buffer, (ptrdiff_t)(3 + s.sps_rbsp.size()));
    EXPECT_EQ(buffer[0], 0x12);
    EXPECT_EQ(buffer[2], 0x56);
    // Byte for byte the same RBSP as from the aligned start: the position must not influence the
    // contents.
    EXPECT_EQ(memcmp(buffer + 3, s.sps_rbsp.data(), s.sps_rbsp.size()), 0);
}

} // namespace
