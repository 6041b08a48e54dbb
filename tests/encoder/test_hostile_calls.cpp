/*
 * Careless and hostile callers of the library: pictures and settings that
 * must be refused cleanly (-1 or no encoder, a message, nothing out of
 * bounds, no overflow) while the encoder stays usable and its stream
 * decodable. Run under the address and undefined-behaviour sanitizers in CI,
 * which is where an overflow or a leak of these paths shows.
 */
#include "tests/encoder/encoder_test_util.h"

#include <limits.h>

using namespace enc_test;

namespace {

/* ---- Pictures refused at the encode call ------------------------------------------- */

/* What a spoiled picture points at must outlive the call. */
struct spoil_storage {
    zarn_sei_payload payload[2];
    uint8_t bytes[8];
};

struct picture_fault {
    const char *name;
    void (*spoil)(zarn_picture *pic, spoil_storage *st);
    const char *message;
};

void sei_of(zarn_picture *pic, spoil_storage *st, int count, int size, bool with_bytes)
{
    st->payload[0].i_payload_type = 5;
    st->payload[0].i_payload_size = size;
    st->payload[0].payload = with_bytes ? st->bytes : NULL;
    pic->user_sei.i_payloads = count;
    pic->user_sei.payloads = st->payload;
}

const picture_fault picture_faults[] = {
    {"type_above_defined", [](zarn_picture *p, spoil_storage *) { p->i_type = ZARN_FRAMETYPE_KEY + 1; },
     "invalid picture type 7"},
    {"type_negative", [](zarn_picture *p, spoil_storage *) { p->i_type = -1; }, "invalid picture type -1"},
    {"sei_payload_null", [](zarn_picture *p, spoil_storage *s) { sei_of(p, s, 1, 4, false); },
     "invalid SEI payloads"},
    {"sei_size_negative", [](zarn_picture *p, spoil_storage *s) { sei_of(p, s, 1, -3, true); },
     "invalid SEI payloads"},
    {"sei_count_negative", [](zarn_picture *p, spoil_storage *s) { sei_of(p, s, -1, 4, true); },
     "invalid SEI payloads"},
    {"sei_list_null",
     [](zarn_picture *p, spoil_storage *) {
         p->user_sei.i_payloads = 2;
         p->user_sei.payloads = NULL;
     },
     "invalid SEI payloads"},
    {"pts_largest", [](zarn_picture *p, spoil_storage *) { p->i_pts = INT64_MAX; }, "out of range"},
    {"pts_smallest", [](zarn_picture *p, spoil_storage *) { p->i_pts = INT64_MIN; }, "out of range"},
    {"luma_plane_null", [](zarn_picture *p, spoil_storage *) { p->image.plane[0] = NULL; },
     "plane 0 of the picture is missing"},
    {"chroma_plane_null", [](zarn_picture *p, spoil_storage *) { p->image.plane[2] = NULL; },
     "plane 2 of the picture is missing"},
};

struct picture_fault_case {
    picture_fault fault;
    int at;      /* the input picture that is spoiled */
    int bframes; /* 0, or a pyramid of this many */
};

void PrintTo(const picture_fault_case &c, std::ostream *os) { *os << c.fault.name; }

std::vector<picture_fault_case> picture_fault_cases()
{
    std::vector<picture_fault_case> out;
    for (const picture_fault &f : picture_faults) {
        out.push_back({f, 0, 0});
        out.push_back({f, 3, 3});
    }
    return out;
}

class RefusedPicture : public ::testing::TestWithParam<picture_fault_case> {};

/* The spoiled picture alone is refused; the others make a stream that starts
 * with its headers and an IDR and decodes to the reconstruction. */
TEST_P(RefusedPicture, IsRefusedAloneAndTheStreamStaysDecodable)
{
    const picture_fault_case &c = GetParam();
    const int frames = 6;
    log_capture log;
    zarn_param p;
    test_params(&p, 48, 32, &log);
    p.i_bframes = c.bframes;
    p.i_b_pyramid = c.bframes ? ZARN_B_PYRAMID_NORMAL : ZARN_B_PYRAMID_NONE;
    p.b_repeat_headers = 1;
    const std::string dump = temp_path("hostile");
    p.psz_dump_yuv = (char *)dump.c_str();
    zarn_encoder *h = zarn_encoder_open(&p);
    ASSERT_NE(h, nullptr);

    std::vector<picture> pics, kept;
    std::vector<uint8_t> stream;
    zarn_nal *nal;
    int count, refused = 0, pts = 0, coded = 0;
    for (int i = 0; i < frames; i++) {
        pics.push_back(make_picture(48, 32, ZARN_CSP_I420, i, false));
        zarn_picture in, out;
        picture_attach(&in, pics.back());
        in.i_pts = pts;
        spoil_storage st = {};
        if (i == c.at)
            c.fault.spoil(&in, &st);
        zarn_picture_clear(&out);
        const int s = zarn_encoder_encode(h, &nal, &count, &in, &out);
        if (i == c.at) {
            EXPECT_EQ(s, -1);
            EXPECT_EQ(count, 0);
            EXPECT_TRUE(log_has(log, c.fault.message)) << c.fault.message;
            refused++;
            continue;
        }
        ASSERT_GE(s, 0);
        kept.push_back(pics.back());
        pts++;
        if (s > 0) {
            coded++;
            append_nals(stream, nal, count);
        }
    }
    while (zarn_encoder_frames_pending(h)) {
        zarn_picture out;
        zarn_picture_clear(&out);
        const int s = zarn_encoder_encode(h, &nal, &count, NULL, &out);
        ASSERT_GE(s, 0);
        if (s > 0) {
            coded++;
            append_nals(stream, nal, count);
        }
    }
    zarn_encoder_destroy(h);
    EXPECT_EQ(refused, 1);
    ASSERT_EQ(coded, frames - 1);

    std::vector<decoded_picture> decoded;
    ASSERT_TRUE(decode_stream(stream, decoded));
    ASSERT_EQ((int)decoded.size(), frames - 1);
    std::vector<picture> recon = read_dump(dump, kept[0], frames - 1);
    unlink(dump.c_str());
    ASSERT_EQ((int)recon.size(), frames - 1);
    for (int i = 0; i < frames - 1; i++)
        EXPECT_TRUE(same_picture(decoded[i], recon[i])) << "picture " << i;
}

INSTANTIATE_TEST_SUITE_P(Faults, RefusedPicture, ::testing::ValuesIn(picture_fault_cases()),
                         [](const ::testing::TestParamInfo<picture_fault_case> &i) {
                             return std::string(i.param.fault.name) + (i.param.at ? "_later_with_b" : "_first");
                         });

/* The call's output arguments are required: without one it is refused (it
 * has nowhere to put a frame) and the encoder goes on as before. */
TEST(HostileCalls, EncodeWithoutAnOutputArgumentIsRefused)
{
    log_capture log;
    zarn_param p;
    test_params(&p, 32, 32, &log);
    p.i_bframes = 0;
    zarn_encoder *h = zarn_encoder_open(&p);
    ASSERT_NE(h, nullptr);
    std::vector<picture> pics;
    for (int i = 0; i < 3; i++)
        pics.push_back(make_picture(32, 32, ZARN_CSP_I420, i, false));
    zarn_nal *nal;
    int count;
    zarn_picture in, out;
    picture_attach(&in, pics[0]);
    for (zarn_picture *pic : {&in, (zarn_picture *)NULL}) {
        EXPECT_EQ(zarn_encoder_encode(h, &nal, &count, pic, NULL), -1);
        EXPECT_EQ(zarn_encoder_encode(h, NULL, &count, pic, &out), -1);
        EXPECT_EQ(zarn_encoder_encode(h, &nal, NULL, pic, &out), -1);
    }
    EXPECT_TRUE(log_has(log, "an output argument is NULL"));
    encode_result r = run_encode(h, pics);
    zarn_encoder_destroy(h);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.frames.size(), 3u);
    std::vector<decoded_picture> decoded;
    ASSERT_TRUE(decode_stream(r.stream, decoded));
    EXPECT_EQ(decoded.size(), 3u);
}

/* Timestamps far apart (but accepted) go through the duration and delay sums
 * without overflow: the sanitizer run holds this. */
TEST(HostileTimestamps, FarApartTimestampsEncode)
{
    log_capture log;
    zarn_param p;
    test_params(&p, 32, 32, &log);
    p.b_variable_rate_input = 1;
    p.i_timebase_num = 1;
    p.i_timebase_den = 1000;
    p.i_bframes = 2;
    zarn_encoder *h = zarn_encoder_open(&p);
    ASSERT_NE(h, nullptr);
    const int64_t far = (int64_t)1 << 60;
    const int64_t stamps[] = {-far, far, -far, far - 1, 0, far};
    zarn_nal *nal;
    int count, coded = 0;
    for (int i = 0; i < (int)ZARN_ARRAY_SIZE(stamps); i++) {
        picture pic = make_picture(32, 32, ZARN_CSP_I420, i, false);
        zarn_picture in, out;
        picture_attach(&in, pic);
        in.i_pts = stamps[i];
        zarn_picture_clear(&out);
        const int s = zarn_encoder_encode(h, &nal, &count, &in, &out);
        ASSERT_GE(s, 0);
        coded += s > 0;
    }
    while (zarn_encoder_frames_pending(h)) {
        zarn_picture out;
        zarn_picture_clear(&out);
        const int s = zarn_encoder_encode(h, &nal, &count, NULL, &out);
        ASSERT_GE(s, 0);
        coded += s > 0;
    }
    zarn_encoder_destroy(h);
    EXPECT_EQ(coded, (int)ZARN_ARRAY_SIZE(stamps));
}

#if ZARN_HIGH_BIT_DEPTH
/* Samples above the build's depth reach no kernel: the picture is taken with
 * them clipped, and the stream decodes to the reconstruction. */
TEST(HostileSamples, AboveTheDepthAreClippedAtImport)
{
    log_capture log;
    zarn_param p;
    test_params(&p, 32, 32, &log);
    p.rc.i_qp_constant = 0; /* lossless: the reconstruction is what was taken */
    const std::string dump = temp_path("hostile");
    p.psz_dump_yuv = (char *)dump.c_str();
    zarn_encoder *h = zarn_encoder_open(&p);
    ASSERT_NE(h, nullptr);
    std::vector<picture> pics(2, make_picture(32, 32, ZARN_CSP_I420, 0, true));
    for (int k = 0; k < 3; k++)
        for (size_t i = 0; i < pics[0].plane[k].size(); i += 3)
            pics[0].plane[k][i] = (pixel)(i % 2 ? 0xffff : ZARN_PIXEL_MAX + 1);
    std::vector<picture> expected = pics;
    for (int k = 0; k < 3; k++)
        for (pixel &v : expected[0].plane[k])
            v = v > ZARN_PIXEL_MAX ? ZARN_PIXEL_MAX : v;
    encode_result r = run_encode(h, pics);
    zarn_encoder_destroy(h);
    ASSERT_TRUE(r.ok);
    std::vector<decoded_picture> decoded;
    ASSERT_TRUE(decode_stream(r.stream, decoded));
    ASSERT_EQ(decoded.size(), 2u);
    std::vector<picture> recon = read_dump(dump, pics[0], 2);
    unlink(dump.c_str());
    ASSERT_EQ(recon.size(), 2u);
    for (int i = 0; i < 2; i++) {
        EXPECT_TRUE(same_picture(decoded[i], recon[i])) << "picture " << i;
        EXPECT_TRUE(same_picture(decoded[i], expected[i])) << "picture " << i;
    }
}
#endif

/* ---- Settings refused at open -------------------------------------------------------- */

struct open_fault {
    const char *name;
    void (*spoil)(zarn_param *p);
    const char *message;
    bool applies; /* to this build */
};

const open_fault open_faults[] = {
    {"million_square", [](zarn_param *p) { p->i_width = p->i_height = 1000000; }, "beyond the largest picture side",
     true},
    {"widest", [](zarn_param *p) { p->i_width = INT_MAX - 1; }, "beyond the largest picture side", true},
    {"tallest", [](zarn_param *p) { p->i_height = INT_MAX - 1; }, "beyond the largest picture side", true},
    /* Samples of the other width: no picture could be taken, in either kind
     * of build. */
    {"sixteen_bit_samples", [](zarn_param *p) { p->i_csp |= ZARN_CSP_FLAG_16BIT; },
     "This build of zarn requires 8-bit input", !ZARN_HIGH_BIT_DEPTH},
    {"eight_bit_samples", [](zarn_param *p) { p->i_csp &= ~ZARN_CSP_FLAG_16BIT; },
     "This build of zarn requires high depth input", ZARN_HIGH_BIT_DEPTH},
    {"v210", [](zarn_param *p) { p->i_csp = ZARN_CSP_V210 | (p->i_csp & ZARN_CSP_FLAG_16BIT); },
     "v210 input is only compatible with bit-depth of 10 bits", ZARN_BIT_DEPTH != 10},
    /* A zone option that is no number is a bad value of the zone. */
    {"zone_psy_rd_nan", [](zarn_param *p) { zarn_param_set_by_name(p, "zones", "0,10,psy-rd=nan:nan"); },
     "invalid zone param: psy-rd = nan:nan", true},
    /* A statistics file to write (or read) needs a name. */
    {"statistics_output_unnamed",
     [](zarn_param *p) {
         p->rc.b_stat_write = 1;
         p->rc.psz_stat_out = NULL;
     },
     "can't open stats file", true},
    {"statistics_input_unnamed",
     [](zarn_param *p) {
         p->rc.i_rc_mode = ZARN_RC_ABR;
         p->rc.i_bitrate = 300;
         p->rc.b_stat_read = 1;
         p->rc.psz_stat_in = NULL;
     },
     "can't open stats file", true},
    /* A stream that is not frame-only crops in units of 4 rows with 4:2:0. */
    {"fake_interlaced_height",
     [](zarn_param *p) {
         p->b_fake_interlaced = 1;
         p->i_width = 718;
         p->i_height = 526;
     },
     "height not divisible by 4", true},
    {"fake_interlaced_crop",
     [](zarn_param *p) {
         p->b_fake_interlaced = 1;
         p->crop_rect.i_bottom = 2;
     },
     "not divisible by 2x4", true},
};

void PrintTo(const open_fault &c, std::ostream *os) { *os << c.name; }

class RefusedAtOpen : public ::testing::TestWithParam<open_fault> {};

TEST_P(RefusedAtOpen, WithAMessage)
{
    const open_fault &c = GetParam();
    log_capture log;
    zarn_param p;
    test_params(&p, 64, 48, &log);
    c.spoil(&p);
    zarn_encoder *h = zarn_encoder_open(&p);
    free(p.rc.psz_zones); /* the parser's copy, when a case set one */
    EXPECT_EQ(h, nullptr);
    if (h)
        zarn_encoder_destroy(h);
    EXPECT_TRUE(log_has(log, c.message)) << c.message;
}

INSTANTIATE_TEST_SUITE_P(Faults, RefusedAtOpen,
                         ::testing::ValuesIn(zarn_test::cases_of_this_build(open_faults,
                                                                            [](const open_fault &f) { return f.applies; })),
                         [](const ::testing::TestParamInfo<open_fault> &i) { return std::string(i.param.name); });

/* Values clamped before the arithmetic that reads them: the automatic level
 * search ran on the B-frame count as given. */
TEST(HostileSettings, HugeBFrameCountIsClampedBeforeTheLevelSearch)
{
    log_capture log;
    zarn_param p;
    test_params(&p, 64, 48, &log);
    p.i_bframes = INT_MAX;
    p.i_level_idc = -1;
    zarn_encoder *h = zarn_encoder_open(&p);
    ASSERT_NE(h, nullptr);
    zarn_param got;
    zarn_encoder_get_params(h, &got);
    EXPECT_EQ(got.i_bframes, ZARN_B_RUN_MAX);
    zarn_encoder_destroy(h);
}

/* Zone options that take text: their copies are released (the leak checker
 * of the sanitizer run holds this), on success, when a later option of the
 * zone is refused and when one zone gives the same option twice; the texts
 * of the encoder itself stay its own. */
TEST(HostileSettings, ZoneTextOptionsLeaveNothingBehind)
{
    const struct {
        const char *zones;
        bool opens;
    } cases[] = {
        {"0,1,q=20,dump-yuv=zone.yuv,opts=preinfo:zone/2,3,b=0.5,cqmfile=zone.cfg,opts=postopt:z",
         true},
        {"0,1,q=20,stats=zone.log,opencl-clbin=zone.bin,no-such-option=1", false},
        {"0,1,dump-yuv=a.yuv,dump-yuv=b.yuv,stats=a.log,stats=b.log,cqmfile=a.cfg,cqmfile=b.cfg/"
         "2,3,zones=a,zones=b,log-file=a.txt,log-file=b.txt,opts=preinfo:a,opts=preinfo:b",
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.zones);
        log_capture log;
        zarn_param p;
        test_params(&p, 32, 32, &log);
        ASSERT_EQ(zarn_param_set_by_name(&p, "zones", c.zones), 0);
        ASSERT_EQ(zarn_param_set_by_name(&p, "opts", "preinfo:caller"), 0);
        zarn_encoder *h = zarn_encoder_open(&p);
        free(p.rc.psz_zones);
        free(p.psz_preinfo);
        EXPECT_EQ(h != nullptr, c.opens);
        if (!h)
            continue;
        std::vector<picture> pics;
        for (int i = 0; i < 4; i++)
            pics.push_back(make_picture(32, 32, ZARN_CSP_I420, i, false));
        encode_result r = run_encode(h, pics);
        zarn_encoder_destroy(h);
        EXPECT_TRUE(r.ok);
        std::vector<decoded_picture> decoded;
        EXPECT_TRUE(decode_stream(r.stream, decoded));
        EXPECT_EQ(decoded.size(), 4u);
    }
}

/* The caller's identification texts with frame threads: released once
 * whichever context writes the identification message (the first frame's, or
 * the separate headers'), also when the encoder closes before every context
 * had a frame, and the message carries them. A double release aborts (or
 * shows under the address sanitizer), a missed one shows as a leak there. */
TEST(HostileSettings, IdentificationTextsWithFrameThreads)
{
    for (int threads : {2, 3})
        for (bool separate_headers : {false, true})
            for (int frames : {1, 5}) {
                SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(frames) + " frames" +
                             (separate_headers ? ", headers first" : ""));
                log_capture log;
                zarn_param p;
                test_params(&p, 32, 32, &log);
                p.i_threads = threads;
                p.i_bframes = 0; /* the first frame is coded at the first call */
                p.b_repeat_headers = !separate_headers;
                ASSERT_EQ(zarn_param_set_by_name(&p, "opts", "preinfo:hello"), 0);
                ASSERT_EQ(zarn_param_set_by_name(&p, "opts", "postopt:goodbye"), 0);
                zarn_encoder *h = zarn_encoder_open(&p);
                free(p.psz_preinfo);
                free(p.psz_postopt);
                ASSERT_NE(h, nullptr);
                std::vector<uint8_t> stream;
                zarn_nal *nal;
                int count;
                if (separate_headers) {
                    ASSERT_GT(zarn_encoder_headers(h, &nal, &count), 0);
                    append_nals(stream, nal, count);
                }
                picture pic = make_picture(32, 32, ZARN_CSP_I420, 0, false);
                for (int i = 0; i < frames; i++) {
                    zarn_picture in, out;
                    picture_attach(&in, pic);
                    in.i_pts = i;
                    const int size = zarn_encoder_encode(h, &nal, &count, &in, &out);
                    EXPECT_GE(size, 0);
                    if (size > 0)
                        append_nals(stream, nal, count);
                }
                /* Closed without a flush, as after an interrupt. */
                zarn_encoder_destroy(h);
                if (separate_headers || frames > threads) {
                    const std::string text(stream.begin(), stream.end());
                    EXPECT_NE(text.find("hello zarn - core"), std::string::npos);
                    EXPECT_NE(text.find(" goodbye"), std::string::npos);
                }
            }
}

} // namespace
