/*
 * The encode call's handling of what the caller hands in (SEI payloads, picture
 * structures, timestamps) and the auxiliary entry points (reconfiguration,
 * reference invalidation), plus the worst-case macroblock under a small
 * output buffer.
 */
#include "tests/encoder/encoder_test_util.h"
#include "encoder/internal.h"
#include "encoder/lookahead.h"
#include "encoder/ratecontrol.h"

using namespace enc_test;

namespace {

// The tweak runs after the defaults, so a test can override even the zero B-frame count set here.
// It is a plain function pointer, so only lambdas without captures fit. The result may be null,
// and callers assert on it before touching the encoder.
zarn_encoder *open_small(log_capture &log, void (*tweak)(zarn_param &) = nullptr)
{
    zarn_param p;
    test_params(&p, 32, 32, &log);
    p.i_bframes = 0;
    if (tweak)
        tweak(p);
    return zarn_encoder_open(&p);
}

/* ---- Caller SEI payloads -------------------------------------------------------------- */

int encode_with_sei(zarn_encoder *h, zarn_sei_payload *payloads, int count, std::vector<uint8_t> &stream)
{
    picture pic = make_picture(32, 32, ZARN_CSP_I420, 0, false);
    zarn_picture in, out;
    picture_attach(&in, pic);
    zarn_picture_clear(&out);
    in.user_sei.i_payloads = count;
    in.user_sei.payloads = payloads;
    zarn_nal *nal;
    int n;
    int r = zarn_encoder_encode(h, &nal, &n, &in, &out);
    // A refused picture returns here, before anything is appended, so the caller's stream stays as
    // it was and the negative code reaches the test.
    if (r < 0)
        return r;
    // Zero means the picture was accepted but no bytes came out yet. Null input flushes until a
    // call yields output, fails or nothing is pending, and nal and n then belong to the last call
    // only.
    while (!r && zarn_encoder_frames_pending(h))
        r = zarn_encoder_encode(h, &nal, &n, NULL, &out);
    append_nals(stream, nal, n);
    return r;
}

TEST(CallerSei, LargePayloadGrowsTheBuffer)
{
    log_capture log;
    zarn_encoder *h = open_small(log);
    ASSERT_NE(h, nullptr);
    const int before = h->out.i_buffer_size;
    std::vector<uint8_t> big(3 * 1000 * 1000 + 17, 0x5a);
    // With the 1 that follows, these bytes form 00 00 01, the start code pattern. Inside a unit it
    // has to be written as 00 00 03 01, so the escaped payload is longer than the input.
    big[100] = big[101] = 0; /* something to escape */
    big[102] = 1;
    zarn_sei_payload pl = {(int)big.size(), 5, big.data()};
    std::vector<uint8_t> stream;
    const int size = encode_with_sei(h, &pl, 1, stream);
    // The payload is 3,000,017 bytes, and the headers, the escape byte and the picture itself come
    // on top, so the returned size must be strictly larger.
    ASSERT_GT(size, (int)big.size());
    EXPECT_GT(h->out.i_buffer_size, before);
    zarn_encoder_destroy(h);
    std::vector<decoded_picture> decoded;
    EXPECT_TRUE(decode_stream(stream, decoded));
}

TEST(CallerSei, NegativeSizeIsRefused)
{
    log_capture log;
    zarn_encoder *h = open_small(log);
    ASSERT_NE(h, nullptr);
    uint8_t data[4] = {1, 2, 3, 4};
    zarn_sei_payload pl = {-5, 5, data};
    std::vector<uint8_t> stream;
    EXPECT_LT(encode_with_sei(h, &pl, 1, stream), 0);
    zarn_encoder_destroy(h);
}

TEST(CallerSei, PayloadsAreReleasedThroughTheCallback)
{
    // The callback is a function pointer and its lambda cannot capture a local, so the counter is
    // static. It is reset on the next line so that a repeated run of the test starts from zero.
    static int freed;
    freed = 0;
    log_capture log;
    zarn_encoder *h = open_small(log);
    ASSERT_NE(h, nullptr);
    // The array and both payloads come from the C heap because the callback releases them with
    // free. Memory from new or a vector would not match it.
    zarn_sei_payload *pl = (zarn_sei_payload *)malloc(2 * sizeof(zarn_sei_payload));
    for (int i = 0; i < 2; i++) {
        pl[i].i_payload_size = 20;
        pl[i].i_payload_type = 5;
        pl[i].payload = (uint8_t *)calloc(1, 20);
    }
    picture pic = make_picture(32, 32, ZARN_CSP_I420, 0, false);
    zarn_picture in, out;
    picture_attach(&in, pic);
    in.user_sei.i_payloads = 2;
    in.user_sei.payloads = pl;
    in.user_sei.pf_payload_free = [](void *p) {
        freed++;
        free(p);
    };
    zarn_nal *nal;
    int n;
    int r = zarn_encoder_encode(h, &nal, &n, &in, &out);
    while (r >= 0 && zarn_encoder_frames_pending(h))
        r = zarn_encoder_encode(h, &nal, &n, NULL, &out);
    EXPECT_GE(r, 0);
    EXPECT_EQ(freed, 3); /* both payloads and the array */
    zarn_encoder_destroy(h);
}

/* ---- Timestamps and picture structures ---------------------------------------------- */

/* Feeds pictures as the encode call does and hands every frame taken for
 * coding to look, without coding it. */
template <typename F>
void feed(zarn_encoder *h, const std::vector<zarn_picture> &pictures, F look)
{
    // Returns false once no frame can be started, which ends the drain loop below. The frame is
    // valid only during look: it is released right after, and fenc is cleared so that the encoder
    // keeps no pointer to it.
    auto take = [&]() {
        if (zarn_encoder_frame_start(h) <= 0)
            return false;
        look(h->fenc);
        zarn_frame_release(h, h->fenc);
        h->fenc = NULL;
        return true;
    };
    // Each picture is taken by value because the input call gets a non-const pointer, while the
    // caller's vector stays unchanged.
    for (zarn_picture in : pictures) {
        const int r = zarn_encoder_frame_input(h, &in);
        // A failed assertion leaves only this function, not the test that called it, so callers
        // also check how many frames they saw.
        ASSERT_GE(r, 0);
        if (r)
            take();
    }
    // Set after the last picture, so that frames still held back for the lookahead are given out
    // and the loop can take them until none is left.
    h->lookahead->b_stop_requested = 1;
    while (take()) {
    }
}

TEST(FrameTiming, TimestampsThatDoNotIncreaseKeepAPositiveDuration)
{
    log_capture log;
    zarn_encoder *h = open_small(log, [](zarn_param &p) {
        p.b_variable_rate_input = 1;
        p.i_timebase_num = 1;
        p.i_timebase_den = 1000;
        p.i_bframes = 2;
    });
    ASSERT_NE(h, nullptr);
    picture pic = make_picture(32, 32, ZARN_CSP_I420, 0, false);
    std::vector<zarn_picture> pictures;
    // The third and sixth times repeat their predecessor and the fourth goes back from 40 to 30. A
    // plain difference to the next time would give 0 or -10 there.
    for (int64_t t : {0, 40, 40, 30, 80, 80, 120}) {
        zarn_picture in;
        picture_attach(&in, pic);
        in.i_pts = t;
        pictures.push_back(in);
    }
    std::vector<int64_t> durations;
    feed(h, pictures, [&](zarn_frame *f) {
        durations.push_back(f->i_duration);
        EXPECT_GT(f->f_duration, 0.0f);
    });
    // With B-frames the frames may arrive in coding order, so the test checks the count and the
    // sign of the durations and not which picture has which value.
    EXPECT_EQ(durations.size(), 7u);
    for (int64_t d : durations)
        EXPECT_GT(d, 0);
    EXPECT_TRUE(log_has(log, "non-strictly-monotonic PTS"));
    zarn_encoder_destroy(h);
}

TEST(FrameTiming, PictureStructureOutsideTheTableIsAutomatic)
{
    log_capture log;
    zarn_encoder *h = open_small(log, [](zarn_param &p) { p.b_variable_rate_input = 0; });
    ASSERT_NE(h, nullptr);
    picture pic = make_picture(32, 32, ZARN_CSP_I420, 0, false);
    std::vector<zarn_picture> pictures;
    // 12 and -3 lie on either side of the valid values and must both become a plain frame, while
    // the last entry is valid and must be kept.
    for (int s : {12, -3, (int)ZARN_PICSTRUCT_FRAME_DOUBLING}) {
        zarn_picture in;
        picture_attach(&in, pic);
        in.i_pic_struct = s;
        pictures.push_back(in);
    }
    std::vector<int> got;
    feed(h, pictures, [&](zarn_frame *f) {
        // Two values are pushed per frame, the structure and then the duration, so the expected
        // list reads in pairs: a plain frame lasts 2 ticks and a doubled one 4.
        got.push_back(f->i_pic_struct);
        got.push_back((int)f->i_duration);
    });
    EXPECT_EQ(got, (std::vector<int>{ZARN_PICSTRUCT_FRAME, 2, ZARN_PICSTRUCT_FRAME, 2, ZARN_PICSTRUCT_FRAME_DOUBLING, 4}));
    zarn_encoder_destroy(h);
}

/* ---- Reconfiguration ---------------------------------------------------------------- */

TEST(Reconfigure, FailedValidationLeavesTheSettingsWhole)
{
    log_capture log;
    zarn_encoder *h = open_small(log);
    ASSERT_NE(h, nullptr);
    zarn_param before;
    zarn_encoder_get_params(h, &before);
    zarn_param bad = before;
    bad.i_frameref = 1;
    bad.i_deblock_alpha_offset = 2;
    // This alone gets the record refused. The changes above it show whether a refused call had
    // already copied part of the record.
    bad.crop_rect.i_left = 32; /* the whole width: refused */
    EXPECT_LT(zarn_encoder_apply_params(h, &bad), 0);
    EXPECT_EQ(h->param.i_frameref, before.i_frameref);
    EXPECT_EQ(h->param.i_deblock_alpha_offset, before.i_deblock_alpha_offset);
    EXPECT_EQ(h->param.crop_rect.i_left, 0u);
    /* Staging the same record is refused and stages nothing. */
    EXPECT_LT(zarn_encoder_set_params(h, &bad), 0);
    EXPECT_FALSE(h->b_reconfig);
    zarn_encoder_destroy(h);
}

TEST(Reconfigure, StagedSettingsApplyAtTheNextFrame)
{
    log_capture log;
    zarn_encoder *h = open_small(log, [](zarn_param &p) { p.analyse.i_subme = 5; });
    ASSERT_NE(h, nullptr);
    zarn_param p;
    zarn_encoder_get_params(h, &p);
    p.analyse.i_subme = 3;
    p.i_deblock_beta_offset = -1;
    p.i_width = 64; /* not reconfigurable: ignored */
    ASSERT_EQ(zarn_encoder_set_params(h, &p), 0);
    EXPECT_TRUE(h->b_reconfig);
    EXPECT_EQ(h->param.analyse.i_subme, 5); /* not before the next frame */
    picture pic = make_picture(32, 32, ZARN_CSP_I420, 0, false);
    zarn_picture in;
    picture_attach(&in, pic);
    ASSERT_GE(zarn_encoder_frame_input(h, &in), 0);
    // Only one picture is queued, so the stop request is needed for the next call to start it at
    // once rather than wait for more input.
    h->lookahead->b_stop_requested = 1;
    ASSERT_EQ(zarn_encoder_frame_start(h), 1);
    EXPECT_FALSE(h->b_reconfig);
    EXPECT_EQ(h->param.analyse.i_subme, 3);
    EXPECT_EQ(h->param.i_deblock_beta_offset, -1);
    EXPECT_EQ(h->param.i_width, 32);
    zarn_frame_release(h, h->fenc);
    h->fenc = NULL;
    /* Raising subme from 0 is not possible. */
    h->param.analyse.i_subme = 0;
    // Copied after subme was set to 0, so subme is the only difference. The call still succeeds:
    // the change is dropped silently, not reported as an error.
    zarn_param q = h->param;
    q.analyse.i_subme = 5;
    EXPECT_EQ(zarn_encoder_apply_params(h, &q), 0);
    EXPECT_EQ(h->param.analyse.i_subme, 0);
    zarn_encoder_destroy(h);
}

TEST(Reconfigure, TheActiveSpsKeepsItsNumbering)
{
    log_capture log;
    zarn_encoder *h = open_small(log, [](zarn_param &p) { p.i_frameref = 1; });
    ASSERT_NE(h, nullptr);
    // A copy of the structure, not the pointer, since the call below updates the active set and
    // the old values are needed for comparison.
    const zarn_sps before = *h->sps;
    zarn_param p = h->param;
    p.i_frameref = 16;
    p.vui.i_sar_width = 4;
    p.vui.i_sar_height = 3;
    ASSERT_EQ(zarn_encoder_apply_params(h, &p), 0);
    EXPECT_EQ(h->param.i_frameref, 16);
    /* Numbering and buffering stay those the decoder has; the aspect ratio
     * may change. */
    EXPECT_EQ(h->sps->i_num_ref_frames, before.i_num_ref_frames);
    EXPECT_EQ(h->sps->i_log2_max_frame_num, before.i_log2_max_frame_num);
    EXPECT_EQ(h->sps->vui.i_max_dec_frame_buffering, before.vui.i_max_dec_frame_buffering);
    EXPECT_EQ(h->sps->vui.i_sar_width, 4);
    EXPECT_EQ(h->sps->vui.i_sar_height, 3);
    // The setting now reads 16, but the list length in use stays at 1, because the stream was
    // opened with one reference and its SPS still says so.
    EXPECT_EQ(h->frames.i_max_refs_l0, 1);
    zarn_encoder_destroy(h);
}

TEST(Reconfigure, InvalidatedReferencesForceAnIdr)
{
    log_capture log;
    zarn_encoder *h = open_small(log, [](zarn_param &p) { p.b_variable_rate_input = 0; });
    ASSERT_NE(h, nullptr);
    picture pic = make_picture(32, 32, ZARN_CSP_I420, 0, false);
    std::vector<int> types;
    for (int i = 0; i < 6; i++) {
        zarn_picture in;
        picture_attach(&in, pic);
        in.i_pts = i;
        ASSERT_GT(zarn_encoder_frame_input(h, &in), 0);
        // The call falls between the input of picture 4 and its start, so it affects the type of
        // that very picture. Picture 5 can then predict from the new IDR and is P again.
        if (i == 4)
            ASSERT_EQ(zarn_encoder_invalidate_reference(h, 0), 0);
        ASSERT_EQ(zarn_encoder_frame_start(h), 1);
        types.push_back(h->fenc->i_type);
        // Nothing is coded here, but rate control and the header setup still run for each frame,
        // in this order, so that the encoder's state moves on to the next picture.
        zarn_ratecontrol_start_frame(h, 0, 0);
        zarn_encoder_frame_header_setup(h, 26);
        zarn_frame_release(h, h->fenc);
        h->fenc = NULL;
    }
    const int I = ZARN_FRAMETYPE_IDR, P = ZARN_FRAMETYPE_P;
    EXPECT_EQ(types, (std::vector<int>{I, P, P, P, I, P}));
    zarn_encoder_destroy(h);

    log_capture log2;
    zarn_encoder *hb = open_small(log2, [](zarn_param &p) { p.i_bframes = 2; });
    ASSERT_NE(hb, nullptr);
    EXPECT_LT(zarn_encoder_invalidate_reference(hb, 0), 0);
    EXPECT_TRUE(log_has(log2, "not supported with B-frames enabled"));
    zarn_encoder_destroy(hb);
}

/* ---- Output buffer: the largest macroblocks ------------------------------------------ */

#if ZARN_CHROMA_ALL /* 4:4:4 needs a build with every chroma format */
TEST(OutputBuffer, WorstCaseMacroblocksInASmallBuffer)
{
    /* Lossless 4:4:4 noise coded with CAVLC: the largest macroblocks any stream
     * of this build can have, far beyond the per-row reserve. */
    log_capture log;
    zarn_param p;
    test_params(&p, 96, 64, &log);
    // Only the chroma format is replaced. The 16-bit flag chosen by test_params is carried over,
    // since it describes how the samples are stored.
    p.i_csp = ZARN_CSP_I444 | (p.i_csp & ZARN_CSP_FLAG_16BIT);
    p.rc.i_qp_constant = 0;
    p.b_cabac = 0;
    p.i_bframes = 0;
    const std::string dump = temp_path("worst");
    p.psz_dump_yuv = (char *)dump.c_str();
    zarn_encoder *h = zarn_encoder_open(&p);
    ASSERT_NE(h, nullptr);
    /* Start from a buffer of a few macroblocks so that coding must grow it. */
    zarn_free_aligned(h->out.p_buffer);
    // At 8 bits a raw 4:4:4 macroblock is 16x16x3 = 768 bytes, so the 24 macroblocks of a 96x64
    // picture take 18432 bytes. Noise hardly compresses, so even one picture outgrows this size.
    h->out.i_buffer_size = 16384;
    h->out.p_buffer = (uint8_t *)zarn_alloc_aligned(h->out.i_buffer_size);
    std::vector<picture> pics;
    for (int i = 0; i < 2; i++)
        pics.push_back(make_picture(96, 64, ZARN_CSP_I444, i, true));
    encode_result r = run_encode(h, pics);
    zarn_encoder_destroy(h);
    ASSERT_TRUE(r.ok);
    std::vector<decoded_picture> decoded;
    ASSERT_TRUE(decode_stream(r.stream, decoded));
    ASSERT_EQ(decoded.size(), 2u);
    // The coding is lossless, so the decoded pictures are compared with the source itself. A byte
    // lost while the buffer grew would show up as a difference or a failed decode.
    for (int i = 0; i < 2; i++)
        EXPECT_TRUE(same_picture(decoded[i], pics[i])) << i;
    unlink(dump.c_str());
}
#endif

} // namespace
