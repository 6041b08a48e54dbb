/*
 * The fixed layout of AVC-Intra access units: the delimiter with the SPS and
 * the PPS take 256 bytes each, the VANC message its fixed size, the frame fill
 * lands on the last unit, and without Annex B every length covers the unit's
 * zero fill. Run on an opened encoder with the class switched on afterwards
 * (the units themselves need no 10-bit build).
 */
#include "tests/encoder/encoder_test_util.h"
#include "encoder/internal.h"

using namespace enc_test;

namespace {

struct Frame {
    std::vector<int> sizes, types;
    std::vector<uint32_t> lengths; /* without Annex B */
    int overhead = 5;
    int total = 0;
};

Frame leading_units(zarn_encoder *h, int fill)
{
    Frame f;
    zarn_bw_init(&h->out.writer, h->out.p_buffer, h->out.i_buffer_size);
    h->out.i_nal = 0;
    zarn_bit_writer *w = &h->out.writer;
    zarn_bw_realign(w);
    zarn_nal_open(h, ZARN_NAL_AUD, ZARN_NAL_PRIORITY_DISPOSABLE);
    zarn_bw_write(w, 3, 0);
    zarn_bw_rbsp_trailing(w);
    zarn_bw_flush(w);
    EXPECT_EQ(zarn_nal_close(h), 0);
    f.overhead += h->out.nal[0].i_payload + 5;
    EXPECT_EQ(zarn_parameter_sets_write(h), 0);
    zarn_avcintra_parameter_sets_pad(h, &f.overhead);
    EXPECT_EQ(zarn_avcintra_leading_units_write(h, &f.overhead), 0);
    f.total = zarn_nals_frame_output(h, 0);
    EXPECT_GT(f.total, 0);
    f.total = zarn_avcintra_frame_fill(h, f.total, fill);
    for (int i = 0; i < h->out.i_nal; i++) {
        const zarn_nal &n = h->out.nal[i];
        f.sizes.push_back(n.i_payload);
        f.types.push_back(n.i_type);
        const uint8_t *b = n.p_payload;
        f.lengths.push_back((uint32_t)b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3]);
    }
    h->out.i_nal = 0;
    return f;
}

TEST(AvcIntraUnits, FixedSizesAndLengthsThatCoverTheFill)
{
    struct {
        int height;
        int annexb;
        int vanc;
    } const cases[] = {{720, 1, 4608}, {1080, 1, 8704}, {720, 0, 4608}, {1080, 0, 8704}};
    for (const auto &c : cases) {
        log_capture log;
        zarn_param p;
        test_params(&p, 64, 48, &log);
        p.b_annexb = c.annexb;
        zarn_encoder *h = zarn_encoder_open(&p);
        ASSERT_NE(h, nullptr);
        h->param.i_avcintra_class = 100;
        h->param.i_height = c.height; /* only the VANC size reads it */
        const int fill = 1000;
        Frame f = leading_units(h, fill);
        ASSERT_EQ(f.types, (std::vector<int>{ZARN_NAL_AUD, ZARN_NAL_SPS, ZARN_NAL_PPS, ZARN_NAL_FILLER, ZARN_NAL_SEI,
                                             ZARN_NAL_SEI}));
        EXPECT_EQ(f.sizes[0] + f.sizes[1], 256) << c.height;
        EXPECT_EQ(f.sizes[2], 256);
        EXPECT_EQ(f.sizes[3], 6); /* start code, header, the trailing byte */
        EXPECT_EQ(f.sizes[5], c.vanc + fill);
        int sum = 0;
        for (int s : f.sizes)
            sum += s;
        EXPECT_EQ(f.total, sum);
        /* The overhead promised to rate control is what was framed, less the
         * frame fill and plus the 5 bytes kept for the slice. */
        EXPECT_EQ(f.overhead, sum - fill + 5);
        if (!c.annexb)
            for (size_t i = 0; i < f.sizes.size(); i++)
                EXPECT_EQ(f.lengths[i], (uint32_t)f.sizes[i] - 4) << "unit " << i;
        zarn_encoder_destroy(h);
    }
}

} // namespace
