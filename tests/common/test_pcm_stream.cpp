/*
 * The first stream a standard decoder accepts: an SPS, a PPS and an IDR slice
 * of I_PCM macroblocks, written with the bit writer (CAVLC) or the CABAC coder
 * (finish and restart around every PCM macroblock), framed with start codes and
 * decoded by libavcodec to exactly the samples that went in. Run at the build's
 * bit depth, in 4:2:0 and, where the build has them, 4:2:2 and 4:4:4.
 */
#include "common/context.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/avc_decode.h"

namespace {

const int width_mbs = 4;
const int height_mbs = 3;

struct pcm_picture {
    int chroma_format;
    int width, height;               /* luma */
    int chroma_width, chroma_height; /* per chroma plane */
    std::vector<int> plane[3];       /* raster samples */
};

// Chroma planes are 32x24 for 4:2:0, 32x48 for 4:2:2 and 64x48 for 4:4:4. The seed fixes the
// picture, and the plain modulo keeps it the same with every standard library, which the
// distribution classes do not promise.
pcm_picture make_picture(int chroma_format, uint32_t seed)
{
    pcm_picture pic;
    pic.chroma_format = chroma_format;
    pic.width = 16 * width_mbs;
    pic.height = 16 * height_mbs;
    pic.chroma_width = chroma_format == ZARN_CHROMA_444 ? pic.width : pic.width / 2;
    pic.chroma_height = chroma_format == ZARN_CHROMA_420 ? pic.height / 2 : pic.height;
    std::mt19937 rng(seed);
    for (int p = 0; p < 3; p++) {
        int w = p ? pic.chroma_width : pic.width;
        int h = p ? pic.chroma_height : pic.height;
        pic.plane[p].resize(w * h);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                // Finds the macroblock from the plane's own size, so luma and chroma of one
                // macroblock get the same pattern. Luma (40, 18) gives 18 / 16 * 4 + 40 / 16 = 4 +
                // 2 = 6, and its 4:2:0 chroma sample (20, 9) gives 9 / 8 * 4 + 20 / 8 = 6.
                int mb = (y / (h / height_mbs)) * width_mbs + x / (w / width_mbs);
                int v;
                if (mb == 1)
                    v = 0; /* long zero runs: the payload needs escaping */
                else if (mb == 2)
                    v = ZARN_PIXEL_MAX;
                else if (mb == 3)
                    v = (x + y) & 1 ? 0 : 1;
                else
                    v = (int)(rng() % (ZARN_PIXEL_MAX + 1));
                pic.plane[p][y * w + x] = v;
            }
    }
    return pic;
}

/* The samples of one macroblock in the order of pcm_sample_luma and
 * pcm_sample_chroma: luma raster, then all of Cb, then all of Cr. */
void put_pcm_samples(zarn_bit_writer *bw, const pcm_picture &pic, int mb_x, int mb_y)
{
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            zarn_bw_write(bw, ZARN_BIT_DEPTH, (uint32_t)pic.plane[0][(16 * mb_y + y) * pic.width + 16 * mb_x + x]);
    int mbw = pic.chroma_width / width_mbs;
    int mbh = pic.chroma_height / height_mbs;
    for (int p = 1; p < 3; p++)
        for (int y = 0; y < mbh; y++)
            for (int x = 0; x < mbw; x++)
                zarn_bw_write(bw, ZARN_BIT_DEPTH,
                              (uint32_t)pic.plane[p][(mbh * mb_y + y) * pic.chroma_width + mbw * mb_x + x]);
}

int profile_for(int chroma_format)
{
    if (chroma_format == ZARN_CHROMA_444)
        return 244; /* High 4:4:4 Predictive */
    if (chroma_format == ZARN_CHROMA_422)
        return 122; /* High 4:2:2 */
    return ZARN_BIT_DEPTH > 8 ? 110 : 100; /* High 10, High */
}

// The profiles from profile_for all carry the chroma format and bit depth fields; Main, for one,
// would not have them. The flush at the end must store the last bytes, because write_stream takes
// the payload length from the writer's position.
void write_sps(zarn_bit_writer *bw, int chroma_format)
{
    zarn_bw_realign(bw);
    zarn_bw_write(bw, 8, (uint32_t)profile_for(chroma_format));
    zarn_bw_write(bw, 8, 0); /* constraint flags */
    zarn_bw_write(bw, 8, 40); /* level 4.0 */
    zarn_bw_write_ue(bw, 0); /* seq_parameter_set_id */
    zarn_bw_write_ue(bw, (uint32_t)chroma_format);
    if (chroma_format == ZARN_CHROMA_444)
        zarn_bw_write1(bw, 0); /* separate_colour_plane_flag */
    zarn_bw_write_ue(bw, ZARN_BIT_DEPTH - 8); /* luma */
    zarn_bw_write_ue(bw, ZARN_BIT_DEPTH - 8); /* chroma */
    zarn_bw_write1(bw, 0); /* qpprime_y_zero_transform_bypass_flag */
    zarn_bw_write1(bw, 0); /* seq_scaling_matrix_present_flag */
    // 0 means that frame_num has 4 bits, the width that write_slice uses.
    zarn_bw_write_ue(bw, 0); /* log2_max_frame_num_minus4 */
    // Type 2 derives the output order from frame_num, so neither the SPS nor the slice header
    // needs further order count fields.
    zarn_bw_write_ue(bw, 2); /* pic_order_cnt_type */
    zarn_bw_write_ue(bw, 1); /* max_num_ref_frames */
    zarn_bw_write1(bw, 0); /* gaps_in_frame_num_value_allowed_flag */
    zarn_bw_write_ue(bw, width_mbs - 1);
    zarn_bw_write_ue(bw, height_mbs - 1);
    zarn_bw_write1(bw, 1); /* frame_mbs_only_flag */
    zarn_bw_write1(bw, 1); /* direct_8x8_inference_flag */
    zarn_bw_write1(bw, 0); /* frame_cropping_flag */
    zarn_bw_write1(bw, 0); /* vui_parameters_present_flag */
    zarn_bw_rbsp_trailing(bw);
    zarn_bw_flush(bw);
}

void write_pps(zarn_bit_writer *bw, int b_cabac)
{
    zarn_bw_realign(bw);
    zarn_bw_write_ue(bw, 0); /* pic_parameter_set_id */
    zarn_bw_write_ue(bw, 0); /* seq_parameter_set_id */
    // Must agree with the branch that write_slice takes, or the decoder reads the slice with the
    // wrong entropy decoder.
    zarn_bw_write1(bw, (uint32_t)b_cabac);
    zarn_bw_write1(bw, 0); /* bottom_field_pic_order_in_frame_present_flag */
    zarn_bw_write_ue(bw, 0); /* num_slice_groups_minus1 */
    zarn_bw_write_ue(bw, 0); /* num_ref_idx_l0_default_active_minus1 */
    zarn_bw_write_ue(bw, 0); /* num_ref_idx_l1_default_active_minus1 */
    zarn_bw_write1(bw, 0); /* weighted_pred_flag */
    zarn_bw_write(bw, 2, 0); /* weighted_bipred_idc */
    zarn_bw_write_se(bw, 0); /* pic_init_qp_minus26 */
    zarn_bw_write_se(bw, 0); /* pic_init_qs_minus26 */
    zarn_bw_write_se(bw, 0); /* chroma_qp_index_offset */
    // Makes room in the slice header for disable_deblocking_filter_idc, which write_slice sets to
    // 1 to keep the filter away from the samples.
    zarn_bw_write1(bw, 1); /* deblocking_filter_control_present_flag */
    zarn_bw_write1(bw, 0); /* constrained_intra_pred_flag */
    zarn_bw_write1(bw, 0); /* redundant_pic_cnt_present_flag */
    zarn_bw_rbsp_trailing(bw);
    zarn_bw_flush(bw);
}

// Which header fields exist follows from the other units: idr_pic_id from NAL type 5, the two
// flags after it from type 5 with a nonzero i_ref_idc, and the deblocking value from the PPS.
void write_slice(zarn_encoder *h, zarn_bit_writer *bw, const pcm_picture &pic, int b_cabac)
{
    zarn_bw_realign(bw);
    zarn_bw_write_ue(bw, 0); /* first_mb_in_slice */
    zarn_bw_write_ue(bw, 7); /* slice_type: I, all slices */
    zarn_bw_write_ue(bw, 0); /* pic_parameter_set_id */
    zarn_bw_write(bw, 4, 0); /* frame_num */
    zarn_bw_write_ue(bw, 0); /* idr_pic_id */
    zarn_bw_write1(bw, 0); /* no_output_of_prior_pics_flag */
    zarn_bw_write1(bw, 0); /* long_term_reference_flag */
    zarn_bw_write_se(bw, 0); /* slice_qp_delta */
    zarn_bw_write_ue(bw, 1); /* disable_deblocking_filter_idc */

    if (!b_cabac) {
        for (int mb_y = 0; mb_y < height_mbs; mb_y++)
            for (int mb_x = 0; mb_x < width_mbs; mb_x++) {
                // The samples must start on a byte boundary, hence the zero bits. A macroblock's
                // samples fill whole bytes, for example 384 * 9 / 8 = 432 in 4:2:0 at 9 bits, so
                // the next macroblock starts aligned again.
                zarn_bw_write_ue(bw, 25); /* mb_type I_PCM */
                zarn_bw_align_zero(bw);
                put_pcm_samples(bw, pic, mb_x, mb_y);
            }
        zarn_bw_rbsp_trailing(bw);
        zarn_bw_flush(bw);
        return;
    }

    // The coder continues in the same buffer from bw->p, so the bit writer must be aligned and
    // flushed before it hands over its position.
    zarn_bw_align_one(bw); /* cabac_alignment_one_bit */
    zarn_bw_flush(bw);
    zarn_cabac *cb = &h->cabac;
    zarn_cabac_load_contexts(h, cb, 2, 26, 0);
    zarn_cabac_start(cb, bw->p, bw->p_end);
    for (int mb_y = 0; mb_y < height_mbs; mb_y++)
        for (int mb_x = 0; mb_x < width_mbs; mb_x++) {
            /* mb_type bin 0 (not I_NxN), its context counting the available
             * neighbours that are not I_NxN; the I_PCM bin is the terminating
             * 1 that finish codes. */
            int ctx_inc = (mb_x > 0) + (mb_y > 0);
            // Since all macroblocks are I_PCM, each available neighbour counts: the first
            // macroblock uses context 3, the others on the top row or left edge 4, and the rest 5.
            zarn_cabac_encode_decision(cb, 3 + ctx_inc, 1);
            zarn_cabac_finish(h, cb);
            // The samples bypass the arithmetic coder: a second writer starts where finish left
            // cb->p and hands its end back after the flush. The coder is then restarted, while the
            // contexts are loaded once for the whole slice.
            zarn_bit_writer raw;
            zarn_bw_init(&raw, cb->p, (int)(cb->p_end - cb->p));
            put_pcm_samples(&raw, pic, mb_x, mb_y);
            zarn_bw_flush(&raw);
            cb->p = raw.p;
            zarn_cabac_reset_coder(cb);
            // Finishing the last macroblock also ends the slice data. In CABAC the final bit of
            // the flush serves as the stop bit, so no zarn_bw_rbsp_trailing follows in this
            // branch.
            if (mb_y == height_mbs - 1 && mb_x == width_mbs - 1)
                zarn_cabac_finish(h, cb); /* end_of_slice_flag 1 */
            else
                zarn_cabac_encode_terminate(cb); /* end_of_slice_flag 0 */
        }
    // 32 free bits mean an empty word, so the writer continues exactly at cb->p with nothing
    // pending.
    bw->p = cb->p;
    bw->i_left = 32;
}

/* Writes the three NAL units and frames them into stream. */
std::vector<uint8_t> write_stream(const pcm_picture &pic, int b_cabac)
{
    zarn_encoder *h = (zarn_encoder *)calloc(1, sizeof(zarn_encoder));
    h->param.b_annexb = 1;
    h->sps->i_chroma_format_idc = pic.chroma_format;
    zarn_bitstream_kernels_init(0, &h->bitstream_kernels);
    if (b_cabac)
        zarn_cabac_build_context_table(h);

    // The largest picture, 4:4:4 at 10 bits, takes 64 * 48 * 3 * 10 / 8 = 11520 bytes. Escaping
    // adds at most one byte per two, so doubling the second buffer covers that and the start
    // codes.
    const int size = 1 << 16;
    uint8_t *raw = (uint8_t *)zarn_alloc_aligned(size);
    uint8_t *framed = (uint8_t *)zarn_alloc_aligned(2 * size);
    zarn_bit_writer bw;
    zarn_bw_init(&bw, raw, size);

    zarn_nal nal[3] = {};
    const int types[3] = {7, 8, 5};
    for (int i = 0; i < 3; i++) {
        // Adds the whole bytes still waiting in the writer's 32-bit word: with i_left at 16, two
        // bytes are pending and the unit starts at p + 2.
        uint8_t *start = bw.p + (32 - bw.i_left) / 8;
        if (i == 0)
            write_sps(&bw, pic.chroma_format);
        else if (i == 1)
            write_pps(&bw, b_cabac);
        else
            write_slice(h, &bw, pic, b_cabac);
        nal[i].i_ref_idc = 3;
        nal[i].i_type = types[i];
        nal[i].b_four_byte_start_code = 1;
        nal[i].p_payload = start;
        nal[i].i_payload = (int)(bw.p - start);
    }
    // The units point into raw, so both buffers must live until the framed bytes are copied into
    // the vector.
    std::vector<uint8_t> stream;
    uint8_t *dst = framed;
    for (int i = 0; i < 3; i++)
        dst += zarn_nal_write_unit(h, dst, &nal[i]);
    stream.assign(framed, dst);
    zarn_free_aligned(raw);
    zarn_free_aligned(framed);
    free(h);
    return stream;
}

/* Decodes the stream with libavcodec and compares every sample; "" on success. */
std::string decode_and_compare(const std::vector<uint8_t> &stream, const pcm_picture &pic)
{
    AVCodecContext *ctx = zarn_test::avc_decoder_open([](AVCodecContext *) {});
    if (!ctx)
        return "no H.264 decoder, or it does not open";
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    std::string result;
    // av_new_packet also provides the zeroed padding that the decoder may read past the end.
    av_new_packet(pkt, (int)stream.size());
    memcpy(pkt->data, stream.data(), stream.size());
    int ret = avcodec_send_packet(ctx, pkt);
    // The NULL packet starts draining, so a picture that the decoder holds back comes out as well.
    if (ret >= 0)
        ret = avcodec_send_packet(ctx, NULL);
    int frames = 0;
    // ret turns negative at the normal end of the stream too, so success is judged by the empty
    // result and the count of pictures.
    while (ret >= 0 && result.empty()) {
        ret = avcodec_receive_frame(ctx, frame);
        if (ret < 0)
            break;
        frames++;
        if (frame->width != pic.width || frame->height != pic.height) {
            result = "picture size";
            break;
        }
        const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get((AVPixelFormat)frame->format);
        // The comparisons yield the expected shifts: 1 where chroma is halved, 0 where it is not.
        // 4:2:0 gives 1 and 1, 4:2:2 gives 1 and 0.
        if (!desc || desc->comp[0].depth != ZARN_BIT_DEPTH || desc->log2_chroma_w != (pic.chroma_width < pic.width) ||
            desc->log2_chroma_h != (pic.chroma_height < pic.height)) {
            result = std::string("pixel format ") + (desc ? desc->name : "?");
            break;
        }
        for (int p = 0; p < 3 && result.empty(); p++) {
            int w = p ? pic.chroma_width : pic.width;
            int h = p ? pic.chroma_height : pic.height;
            // break leaves just the x loop, so the outer loops test result as well and the first
            // mismatch is the one reported.
            for (int y = 0; y < h && result.empty(); y++)
                for (int x = 0; x < w; x++) {
                    int v = zarn_test::avc_sample(frame, ZARN_BIT_DEPTH > 8 ? 2 : 1, p, x, y);
                    if (v != pic.plane[p][y * w + x]) {
                        result = "plane " + std::to_string(p) + " sample (" + std::to_string(x) + ", " +
                                 std::to_string(y) + "): " + std::to_string(v) + " instead of " +
                                 std::to_string(pic.plane[p][y * w + x]);
                        break;
                    }
                }
        }
    }
    if (result.empty() && frames != 1)
        result = "decoded " + std::to_string(frames) + " pictures (error " + std::to_string(ret) + ")";
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return result;
}

struct pcm_case {
    int chroma_format;
    int b_cabac;
};

std::string case_name(const ::testing::TestParamInfo<pcm_case> &info)
{
    // Indexed by the same number that the SPS carries as its chroma format; 400 holds place 0, so
    // that 420 lands at 1.
    const char *formats[] = {"400", "420", "422", "444"};
    return std::string("chroma") + formats[info.param.chroma_format] + (info.param.b_cabac ? "_cabac" : "_cavlc");
}

struct PcmStream : ::testing::TestWithParam<pcm_case> {};

} // namespace

TEST_P(PcmStream, DecodesToThePcmSamples)
{
    av_log_set_level(AV_LOG_ERROR);
    for (uint32_t seed = 1; seed <= 3; seed++) {
        pcm_picture pic = make_picture(GetParam().chroma_format, seed);
        std::vector<uint8_t> stream = write_stream(pic, GetParam().b_cabac);
        ASSERT_EQ(decode_and_compare(stream, pic), "") << "seed " << seed;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, PcmStream,
                         ::testing::Values(pcm_case{ZARN_CHROMA_420, 0}, pcm_case{ZARN_CHROMA_420, 1}
#if ZARN_CHROMA_ALL
                                           ,
                                           pcm_case{ZARN_CHROMA_422, 0}, pcm_case{ZARN_CHROMA_422, 1},
                                           pcm_case{ZARN_CHROMA_444, 0}, pcm_case{ZARN_CHROMA_444, 1}
#endif
                                           ),
                         case_name);
