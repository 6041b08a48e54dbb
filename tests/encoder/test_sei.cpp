/*
 * Runs each SEI writer against a prepared encoder and reads the bytes back with the h264 parsers,
 * so what is compared is the decoded message and not the writer's own state. Control passes from
 * SeiContext::write, which captures one RBSP, to message, which unwraps its single SEI message, to
 * a parser for that payload type. Timing, buffering and marking payloads have fields whose
 * presence or width comes from the SPS, so those tests also pass parsed_sps, which serialises
 * h->sps anew. Any change to h->sps must therefore come before the writer call and stay in place
 * until the parse. The AVC-Intra writers take no bit writer and are aimed at the same output
 * buffer through h->out.writer.
 */
#include "encoder/sei.h"
#include "encoder/set.h"
#include "encoder/validate.h"

#include "tests/support/avc_decoder_check.h"
#include "tests/encoder/encoder_fixture.h"
#include "tests/support/h264_parse.h"

#include <gtest/gtest.h>

#include <functional>

using zarn_test::EncoderContext;

namespace {

// Expected first 16 bytes of the encoder information payload. The writer holds its own copy, so
// the two must change together or info_text fails in every test that uses it.
const uint8_t info_uuid[16] = {0xdc, 0x45, 0xe9, 0xbd, 0xe6, 0xd9, 0x48, 0xb7,
                               0x96, 0x2c, 0xd8, 0x20, 0xd9, 0x23, 0xee, 0xef};
// Expected start of both AVC-Intra payloads, UMID and VANC. A VANC payload shorter than 16 bytes
// is compared over its own length.
const uint8_t avcintra_uuid[16] = {0xf7, 0x49, 0x3e, 0xb3, 0xd4, 0x00, 0x47, 0x96,
                                   0x86, 0x86, 0xc9, 0x70, 0x7b, 0x64, 0x37, 0x2a};

/* An encoder context with validated parameters, both parameter sets and a
 * frame to describe; the SEI writers write into a private buffer. */
struct SeiContext {
    EncoderContext ctx;
    // Owned here: allocated in the constructor and freed in the destructor. h->fenc points at it,
    // so a test sets per-frame inputs such as i_pic_struct through this pointer just before it
    // calls a writer.
    zarn_frame *frame;
    // Storage behind the reference parsed_sps returns. Each call parses into it again, so an
    // earlier reference sees the newer contents.
    h264::Sps sps;
    // Sized once in the constructor and not resized later, which keeps data() stable for the
    // AVC-Intra tests that store it in h->out.writer.
    std::vector<uint8_t> out_buffer;

    // The callback runs before validation, so that derived parameters and both parameter sets
    // reflect what it changed. Edits to h->sps or h->param made after construction bypass
    // validation.
    SeiContext(std::function<void(zarn_param &)> set = [](zarn_param &) {})
    {
        frame = (zarn_frame *)zarn_alloc_aligned(sizeof(zarn_frame));
        // Fields a test leaves alone are then zero: frame number 0, and picture structure 0, which
        // the timing writer codes by its automatic choice.
        memset(frame, 0, sizeof(*frame));
        set(ctx.p());
        // EXPECT and not ASSERT, because gtest's fatal assertions return from the function and
        // cannot be used in a constructor. The encoder log is attached to explain a rejected
        // parameter.
        EXPECT_EQ(zarn_check_and_complete_params(ctx.h, 1), 0) << ctx.log;
        zarn_encoder *h = ctx.h;
        h->fenc = frame;
        // The SPS has to be built first, since the PPS builder takes it as input.
        zarn_sps_build(h->sps, h->param.i_sps_id, &h->param);
        zarn_pps_build(h->pps, h->param.i_sps_id, &h->param, h->sps);
        // 65536 bytes leave ample room for the largest outputs here, the 5000-character
        // information text and the 6000-byte VANC payload.
        out_buffer.assign(1 << 16, 0);
    }
    ~SeiContext() { zarn_free_aligned(frame); }
    zarn_encoder *h() { return ctx.h; }

    /* The SPS as a decoder reads it (after any change to h->sps). */
    const h264::Sps &parsed_sps()
    {
        // Serialises the current h->sps on every call instead of caching the result, so the fields
        // enable_hrd adds after construction reach the payload parsers with the right bit widths.
        ZARN_ALIGNED(16) uint8_t buffer[512];
        zarn_bit_writer w;
        zarn_bw_init(&w, buffer, sizeof(buffer));
        zarn_sps_put_rbsp(&w, ctx.h->sps);
        EXPECT_TRUE(h264::parse_sps(buffer, w.p - buffer, &sps));
        return sps;
    }

    /* One writer call; the SEI RBSP it produced, or empty on failure. */
    std::vector<uint8_t> write(std::function<int(zarn_bit_writer *)> put, int *result = NULL)
    {
        // The writer starts again at the front of out_buffer on each call, so calls overwrite one
        // another. The callback returns the tested function's own status, which goes to result if
        // the caller asked for it.
        zarn_bit_writer w;
        zarn_bw_init(&w, out_buffer.data(), (int)out_buffer.size());
        int r = put(&w);
        if (result)
            *result = r;
        // A failed writer yields an empty vector, whatever it may have put in the buffer before it
        // gave up.
        if (r < 0)
            return {};
        // Returned as a copy, so an RBSP stays valid after the next write reuses the buffer.
        return std::vector<uint8_t>(out_buffer.data(), w.p);
    }

    /* The single message of an SEI RBSP. */
    h264::SeiMessage message(const std::vector<uint8_t> &rbsp)
    {
        // Parses the whole RBSP and insists on one message, which catches a wrong size field that
        // would split the payload or swallow what follows it.
        std::vector<h264::SeiMessage> messages;
        EXPECT_TRUE(h264::parse_sei(rbsp.data(), rbsp.size(), &messages));
        EXPECT_EQ(messages.size(), 1u);
        // After a failed parse a default message is returned, so the caller's checks fail normally
        // instead of indexing an empty vector.
        return messages.empty() ? h264::SeiMessage() : messages[0];
    }
};

/* ---- Framing ----------------------------------------------------------------- */

TEST(SeiFraming, SizesAndTypesOf255AndMoreTakeExtraBytes)
{
    SeiContext s;
    // 300 bytes cover the longest case in the table; shorter cases use a prefix of the same data.
    std::vector<uint8_t> payload(300);
    for (int i = 0; i < 300; i++)
        payload[i] = (uint8_t)(i % 3 ? 0 : i); /* zero runs: escaping is the NAL layer's job */
    // Type and size are each coded as a row of 0xff bytes worth 255 plus a final smaller byte. So
    // 254 is one byte, 255 needs ff 00, and 300 = 255 + 45 becomes ff 2d. The values sit on both
    // sides of that step, for the type as well as the size.
    struct {
        int type, size;
        std::vector<uint8_t> header;
    } cases[] = {
        {5, 254, {5, 0xfe}},     {5, 255, {5, 0xff, 0x00}},    {5, 300, {5, 0xff, 45}},
        {300, 1, {0xff, 45, 1}}, {255, 0, {0xff, 0x00, 0x00}},
    };
    for (auto &c : cases) {
        std::vector<uint8_t> rbsp =
            s.write([&](zarn_bit_writer *w) { return zarn_sei_message_write(w, payload.data(), c.size, c.type); });
        // The extra byte is the RBSP trailing byte. For type 5 and size 300 the total is 3 + 300 +
        // 1 = 304. It is an ASSERT because the lines below read the front and back of the vector.
        ASSERT_EQ(rbsp.size(), c.header.size() + c.size + 1) << c.type << " " << c.size;
        EXPECT_TRUE(std::equal(c.header.begin(), c.header.end(), rbsp.begin()));
        EXPECT_EQ(rbsp.back(), 0x80);
        h264::SeiMessage m = s.message(rbsp);
        EXPECT_EQ(m.type, (uint32_t)c.type);
        EXPECT_EQ(m.payload, std::vector<uint8_t>(payload.begin(), payload.begin() + c.size));
        // The size helper reports 4 bytes more than are written, the slack a writer must have
        // free. Type 5 with 254 bytes gives 2 + 254 + 1 = 257 written and 261 reported.
        EXPECT_EQ(zarn_sei_message_bytes(c.type, c.size), (int64_t)rbsp.size() + 4);
    }
}

// A rejected message must leave both the buffer and the write position as they were, so that the
// same writer can still take the next message. The last part proves this by writing a message that
// fits.
TEST(SeiFraming, InvalidSizesAndFullWritersWriteNothing)
{
    SeiContext s;
    uint8_t payload[64] = {1, 2, 3};
    ZARN_ALIGNED(16) uint8_t buffer[64];
    // A non-zero pattern makes a stray zero byte visible as well.
    memset(buffer, 0xee, sizeof(buffer));
    zarn_bit_writer w;
    // The writer is told of 32 bytes out of 64; the upper half is a guard area that shows any
    // write past the stated end.
    zarn_bw_init(&w, buffer, 32);
    EXPECT_EQ(zarn_sei_message_write(&w, payload, -1, 5), -1);
    EXPECT_EQ(zarn_sei_message_write(&w, payload, 1, -5), -1);
    EXPECT_EQ(zarn_sei_message_write(&w, payload, ZARN_SEI_USER_BYTES_MAX + 1, 5), -1);
    // Missing data is an error here because the size is 4. The sizing test below accepts a null
    // pointer together with size 0.
    EXPECT_EQ(zarn_sei_message_write(&w, NULL, 4, 5), -1);
    /* 2 header bytes + 30 + trailing byte + slack do not fit 32 bytes. */
    EXPECT_EQ(zarn_sei_message_write(&w, payload, 30, 5), -1);
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(buffer[i], 0xee) << i;
    // The position is checked apart from the contents, since an advanced pointer would leave a gap
    // in front of the next message.
    EXPECT_EQ(w.p, buffer);
    /* 25 bytes fit: 2 + 25 + 1 + 4 = 32. */
    EXPECT_EQ(zarn_sei_message_write(&w, payload, 25, 5), 0);
    // The 4 slack bytes are needed but not counted as output: 2 + 25 + 1 = 28.
    EXPECT_EQ(w.p - buffer, 28);
    // The check starts at 32 and not at 28, because the writer may use the slack inside its own
    // range as scratch space.
    for (int i = 32; i < 64; i++)
        ASSERT_EQ(buffer[i], 0xee) << i;
}

TEST(SeiFraming, CallerPayloadSetsAreSizedAndBounded)
{
    uint8_t data[10] = {};
    // Entries are size, type, data. The third claims 300 bytes over a 10-byte array, which works
    // as long as the sizing function does not read the payload.
    zarn_sei_payload payloads[3] = {{10, 5, data}, {0, 300, NULL}, {300, 6, data}};
    zarn_sei sei = {3, payloads, NULL};
    int64_t expected =
        zarn_sei_message_bytes(5, 10) + zarn_sei_message_bytes(300, 0) + zarn_sei_message_bytes(6, 300);
    // The three parts are 17, 8 and 308, together 333. In the second one the type 300 takes two
    // bytes and the size 0 one, hence a 3-byte header without any payload.
    EXPECT_EQ(zarn_sei_user_payloads_bytes(&sei), expected);
    EXPECT_EQ(expected, (2 + 10 + 1 + 4) + (3 + 0 + 1 + 4) + (3 + 300 + 1 + 4));

    zarn_sei empty = {0, NULL, NULL};
    // No payloads is a valid set of size 0, which callers can tell apart from the -1 of an invalid
    // one.
    EXPECT_EQ(zarn_sei_user_payloads_bytes(&empty), 0);

    // A payload of exactly ZARN_SEI_USER_BYTES_MAX is refused too, as its framing takes it over
    // the bound. INT_MAX would overflow an int as soon as header bytes were added, so the sum has
    // to be checked in a wider type or before adding.
    struct {
        const char *what;
        zarn_sei_payload payload;
    } bad[] = {
        {"negative size", {-1, 5, data}}, {"negative type", {1, -1, data}},
        {"no data", {4, 5, NULL}},        {"too large", {ZARN_SEI_USER_BYTES_MAX, 5, data}},
        {"INT_MAX", {INT_MAX, 5, data}},
    };
    for (auto &b : bad) {
        zarn_sei one = {1, &b.payload, NULL};
        EXPECT_EQ(zarn_sei_user_payloads_bytes(&one), -1) << b.what;
    }
    zarn_sei negative_count = {-1, payloads, NULL};
    EXPECT_EQ(zarn_sei_user_payloads_bytes(&negative_count), -1);

    /* Each under the bound, together over it. */
    zarn_sei_payload big[2] = {{ZARN_SEI_USER_BYTES_MAX / 2, 5, data},
                               {ZARN_SEI_USER_BYTES_MAX / 2, 5, data}};
    // The two halves come to at most the bound by themselves; the header, trailing and slack bytes
    // of each message push the total past it.
    zarn_sei two = {2, big, NULL};
    EXPECT_EQ(zarn_sei_user_payloads_bytes(&two), -1);
}

/* ---- Identification ---------------------------------------------------------- */

std::string info_text(const h264::SeiMessage &m)
{
    // Splits the payload into UUID and text and checks both, then hands back the text without its
    // terminator.
    h264::UserDataUnregistered u;
    EXPECT_TRUE(h264::parse_user_data_unregistered(m.payload, &u));
    EXPECT_EQ(memcmp(u.uuid, info_uuid, 16), 0);
    EXPECT_FALSE(u.data.empty());
    EXPECT_EQ(u.data.back(), 0) << "text not NUL-terminated";
    // Built from a C string, so it ends at the first NUL and size() excludes the terminator. The
    // offset arithmetic in the tests below depends on that.
    return u.data.empty() ? "" : std::string((const char *)u.data.data());
}

TEST(SeiIdentification, VersionAndOptions)
{
    SeiContext s;
    // The options string comes from the same parameters the writer reads, so the test needs no
    // fixed option list. The caller owns it and releases it with zarn_free_aligned.
    char *opts = zarn_param_to_string(&s.h()->param, 0);
    ASSERT_TRUE(opts);
    std::vector<uint8_t> rbsp = s.write([&](zarn_bit_writer *w) { return zarn_sei_encoder_info_write(s.h(), w); });
    h264::SeiMessage m = s.message(rbsp);
    EXPECT_EQ(m.type, 5u);
    std::string text = info_text(m);
    std::string head = std::string("zarn - core 147") + zarn_version_string + " - H.264/MPEG-4 AVC codec";
    EXPECT_EQ(text.compare(0, head.size(), head), 0) << text;
    std::string tail = std::string(" - options: ") + opts;
    // Must stop the test on failure, because the unsigned subtraction below would wrap for a text
    // shorter than the tail.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.compare(text.size() - tail.size(), tail.size(), tail), 0) << text;
    // Bounds everything in front of the options, so stray text between the codec name and the
    // options would show.
    EXPECT_LT(text.size() - tail.size(), 200u);
    char tag[32];
    // The tag follows the build configuration: an 8-bit build limited to 4:2:0 gives [8-bit@4:2:0
    // X86].
    snprintf(tag, sizeof(tag), "[%d-bit@%s X86]", ZARN_BIT_DEPTH, ZARN_CHROMA_ALL ? "all" : "4:2:0");
    EXPECT_NE(text.find(tag), std::string::npos) << text;
    zarn_free_aligned(opts);
}

TEST(SeiIdentification, NoOptionsWordGivesAnEmptyText)
{
    SeiContext s([](zarn_param &p) { p.i_opts = 0; });
    std::vector<uint8_t> rbsp = s.write([&](zarn_bit_writer *w) { return zarn_sei_encoder_info_write(s.h(), w); });
    h264::SeiMessage m = s.message(rbsp);
    // 16 UUID bytes and the terminator remain, so the message is still well formed when there is
    // no text to send.
    ASSERT_EQ(m.payload.size(), 17u);
    EXPECT_EQ(memcmp(m.payload.data(), info_uuid, 16), 0);
    EXPECT_EQ(m.payload[16], 0);
}

TEST(SeiIdentification, CallerStringsInPlaceAndReleased)
{
    SeiContext s;
    zarn_param *p = &s.h()->param;
    ASSERT_EQ(zarn_param_set_by_name(p, "opts", "preinfo:PRE"), 0);
    ASSERT_EQ(zarn_param_set_by_name(p, "opts", "postinfo:POST"), 0);
    ASSERT_EQ(zarn_param_set_by_name(p, "opts", "preopt:BEFORE"), 0);
    ASSERT_EQ(zarn_param_set_by_name(p, "opts", "postopt:AFTER"), 0);
    // Taken before the write and expected between BEFORE and AFTER, so the string itself must not
    // contain the caller's texts.
    char *opts = zarn_param_to_string(p, 0);
    std::vector<uint8_t> rbsp = s.write([&](zarn_bit_writer *w) { return zarn_sei_encoder_info_write(s.h(), w); });
    std::string text = info_text(s.message(rbsp));
    std::string head = std::string("PRE zarn - core 147") + zarn_version_string;
    EXPECT_EQ(text.compare(0, head.size(), head), 0) << text;
    std::string tail = std::string(" POST - options: BEFORE ") + opts + " AFTER";
    EXPECT_NE(text.find(tail), std::string::npos) << text;
    // Equality here means the tail runs to the very end of the text, with nothing behind AFTER.
    EXPECT_EQ(text.size() - text.find(tail), tail.size());
    // The writer consumes the four strings: after one call the pointers are null, so a second
    // message must not repeat them. The options-only part below relies on this to see a text
    // without BEFORE and AFTER.
    EXPECT_EQ(p->psz_preinfo, (char *)NULL);
    EXPECT_EQ(p->psz_postinfo, (char *)NULL);
    EXPECT_EQ(p->psz_preopt, (char *)NULL);
    EXPECT_EQ(p->psz_postopt, (char *)NULL);
    zarn_free_aligned(opts);

    /* Options only, no version text. */
    p->i_opts = ZARN_OPTS_OPTIONS;
    opts = zarn_param_to_string(p, 0);
    rbsp = s.write([&](zarn_bit_writer *w) { return zarn_sei_encoder_info_write(s.h(), w); });
    // A full comparison, so version text and leftover caller strings are both excluded. The
    // separator keeps its leading space even with nothing in front of it.
    EXPECT_EQ(info_text(s.message(rbsp)), std::string(" - options: ") + opts);
    zarn_free_aligned(opts);
}

TEST(SeiIdentification, ALongCallerStringGrowsTheText)
{
    SeiContext s;
    zarn_param *p = &s.h()->param;
    std::string big(5000, 'x');
    ASSERT_EQ(zarn_param_set_by_name(p, "opts", ("postinfo:" + big).c_str()), 0);
    std::vector<uint8_t> rbsp = s.write([&](zarn_bit_writer *w) { return zarn_sei_encoder_info_write(s.h(), w); });
    // Searching with both neighbours shows that all 5000 characters arrived and that the text
    // after them was not cut off.
    EXPECT_NE(info_text(s.message(rbsp)).find(" " + big + " - options: "), std::string::npos);
}

/* ---- Timing -------------------------------------------------------------------- */

void enable_hrd(zarn_sps *sps)
{
    // Edits the SPS that is already built, so call it after constructing SeiContext and before any
    // writer or parsed_sps. The three delay lengths set the widths of the timing fields: 24 bits
    // hold the 90000 used below, while 10 bits make the removal delay wrap at 1024.
    sps->vui.b_nal_hrd_parameters_present = 1;
    zarn_hrd_params *hrd = &sps->vui.hrd;
    hrd->i_cpb_cnt = 1;
    hrd->i_bit_rate_scale = 0;
    hrd->i_cpb_size_scale = 0;
    hrd->i_bit_rate_value = 5000;
    hrd->i_cpb_size_value = 8000;
    hrd->i_initial_cpb_removal_delay_length = 24;
    hrd->i_cpb_removal_delay_length = 10;
    hrd->i_dpb_output_delay_length = 7;
    hrd->i_time_offset_length = 0;
}

TEST(SeiTiming, BufferingPeriodWithHrd)
{
    SeiContext s;
    enable_hrd(s.h()->sps);
    s.h()->i_initial_cpb_removal_delay = 90000;
    s.h()->i_initial_cpb_removal_delay_offset = 1234;
    std::vector<uint8_t> rbsp = s.write([&](zarn_bit_writer *w) { return zarn_sei_buffering_write(s.h(), w); });
    h264::SeiMessage m = s.message(rbsp);
    EXPECT_EQ(m.type, 0u);
    h264::BufferingPeriod bp;
    // The SPS tells the parser that NAL HRD fields are present and how wide they are. A width
    // mismatch would shift the second value, which is why delay and offset differ.
    ASSERT_TRUE(h264::parse_buffering_period(m.payload, s.parsed_sps(), &bp));
    EXPECT_EQ(bp.sps_id, 0u);
    EXPECT_TRUE(bp.has_nal);
    EXPECT_EQ(bp.initial_cpb_removal_delay, 90000u);
    EXPECT_EQ(bp.initial_cpb_removal_delay_offset, 1234u);
}

TEST(SeiTiming, PictureTimingWithHrdAndPicStruct)
{
    SeiContext s([](zarn_param &p) { p.b_pic_struct = 1; });
    enable_hrd(s.h()->sps);
    // 1064 mod 1024 = 40, the value expected back. Without the reduction the extra bit would spill
    // into the neighbouring field.
    s.frame->i_cpb_delay = 1024 + 40; /* counts modulo 2^10 */
    s.h()->i_cpb_delay_offset = 0;
    s.frame->i_dpb_output_delay = 6;
    s.frame->i_pic_struct = ZARN_PICSTRUCT_TOP_BOTTOM_TOP_REPEAT;
    std::vector<uint8_t> rbsp = s.write([&](zarn_bit_writer *w) { return zarn_sei_timing_write(s.h(), w); });
    h264::SeiMessage m = s.message(rbsp);
    EXPECT_EQ(m.type, 1u);
    h264::PicTiming pt;
    ASSERT_TRUE(h264::parse_pic_timing(m.payload, s.parsed_sps(), &pt));
    EXPECT_TRUE(pt.has_delays);
    EXPECT_EQ(pt.cpb_removal_delay, 40u);
    EXPECT_EQ(pt.dpb_output_delay, 6u);
    EXPECT_TRUE(pt.has_pic_struct);
    EXPECT_EQ(pt.pic_struct, 5u);
    // This is the number of clock timestamp flags, not their values: top, bottom and repeated top
    // make three fields.
    EXPECT_EQ(pt.clock_timestamp_flags, 3);
}

TEST(SeiTiming, PicStructOutsideTheTableIsAutomatic)
{
    // Zero, negative and too large values fall back to the scan type: 0 for progressive, 3 for
    // interlaced with the top field first, 4 with the bottom field first. The last two rows hold
    // valid values and must pass through, although the fallback for a progressive stream would be
    // 0.
    struct {
        int interlaced, tff, pic_struct;
        uint32_t coded;
        int clock_ts;
    } cases[] = {
        {0, 1, -3, 0, 1},
        {0, 1, 12, 0, 1},
        {0, 1, 0, 0, 1},
        {1, 1, -1, 3, 2},
        {1, 0, 10, 4, 2},
        {0, 1, ZARN_PICSTRUCT_FRAME_TRIPLING, 8, 3},
        {0, 1, ZARN_PICSTRUCT_BOTTOM_FIELD, 2, 1},
    };
    for (auto &c : cases) {
        // A fresh context for each row, because interlacing must be known when parameters are
        // validated and the SPS is built.
        SeiContext s([&](zarn_param &p) {
            p.b_pic_struct = 1;
            p.b_interlaced = c.interlaced;
            p.b_tff = c.tff;
        });
        s.frame->i_pic_struct = c.pic_struct;
        std::vector<uint8_t> rbsp = s.write([&](zarn_bit_writer *w) { return zarn_sei_timing_write(s.h(), w); });
        h264::PicTiming pt;
        ASSERT_TRUE(h264::parse_pic_timing(s.message(rbsp).payload, s.parsed_sps(), &pt));
        // No HRD was enabled, so the payload starts directly with the picture structure.
        EXPECT_FALSE(pt.has_delays);
        EXPECT_EQ(pt.pic_struct, c.coded) << c.pic_struct;
        EXPECT_EQ(pt.clock_timestamp_flags, c.clock_ts) << c.pic_struct;
    }
}

/* ---- Recovery, packing, marking ------------------------------------------------ */

TEST(SeiRecovery, RecoveryPoint)
{
    SeiContext s;
    std::vector<uint8_t> rbsp =
        s.write([&](zarn_bit_writer *w) { return zarn_sei_recovery_write(s.h(), w, 121); });
    h264::SeiMessage m = s.message(rbsp);
    EXPECT_EQ(m.type, 6u);
    h264::RecoveryPoint rp;
    ASSERT_TRUE(h264::parse_recovery_point(m.payload, &rp));
    EXPECT_EQ(rp.recovery_frame_cnt, 121u);
    EXPECT_TRUE(rp.exact_match);
    EXPECT_FALSE(rp.broken_link);
    EXPECT_EQ(rp.changing_slice_group_idc, 0u);
}

TEST(SeiFramePacking, Arrangements)
{
    // Type 5 is the case that depends on the frame number: even frame 4 is view 0 and odd frame 5
    // is not. It also has repetition period 0, and type 6 is the one with interpretation 0.
    struct {
        int type, frame;
        bool quincunx, grid, frame0;
        uint32_t interpretation, repetition;
    } cases[] = {
        {0, 0, true, false, false, 1, 1},  {3, 0, false, true, false, 1, 1}, {5, 4, false, false, true, 1, 0},
        {5, 5, false, false, false, 1, 0}, {6, 0, false, true, false, 0, 1}, {7, 0, false, true, false, 1, 1},
    };
    for (auto &c : cases) {
        SeiContext s([&](zarn_param &p) {
            p.i_frame_packing = c.type;
            p.i_width = 318; /* divisible by 3 for the tile format */
            p.i_height = 240;
        });
        s.frame->i_frame = c.frame;
        std::vector<uint8_t> rbsp = s.write([&](zarn_bit_writer *w) { return zarn_sei_packing_write(s.h(), w); });
        h264::SeiMessage m = s.message(rbsp);
        EXPECT_EQ(m.type, 45u);
        h264::FramePacking fp;
        ASSERT_TRUE(h264::parse_frame_packing(m.payload, &fp)) << c.type;
        EXPECT_FALSE(fp.cancel);
        EXPECT_EQ(fp.type, (uint32_t)c.type);
        EXPECT_EQ(fp.quincunx, c.quincunx) << c.type;
        EXPECT_EQ(fp.has_grid, c.grid) << c.type;
        EXPECT_EQ(fp.current_frame_is_frame0, c.frame0) << c.type << " frame " << c.frame;
        EXPECT_EQ(fp.content_interpretation_type, c.interpretation);
        EXPECT_EQ(fp.repetition_period, c.repetition);
        EXPECT_FALSE(fp.extension);
    }
}

TEST(SeiMarkingRepetition, FrameNumIsCodedModuloMaxFrameNum)
{
    SeiContext s;
    zarn_sps *sps = s.h()->sps;
    // The expected values below assume frame numbers modulo 16, so a changed default must stop the
    // test here: 17 becomes 1 and 16 becomes 0.
    ASSERT_EQ(sps->i_log2_max_frame_num, 4); /* 4 DPB frames, B-pyramid: 9 < 16 */
    int differences[2] = {3, 1};
    std::vector<uint8_t> rbsp = s.write(
        [&](zarn_bit_writer *w) { return zarn_sei_ref_marking_repeat_write(s.h(), w, 17, 2, differences); });
    h264::SeiMessage m = s.message(rbsp);
    EXPECT_EQ(m.type, 7u);
    h264::RefMarkingRepetition r;
    ASSERT_TRUE(h264::parse_ref_marking_repetition(m.payload, s.parsed_sps(), &r));
    EXPECT_FALSE(r.original_idr);
    EXPECT_EQ(r.original_frame_num, 1u);
    EXPECT_TRUE(r.adaptive);
    ASSERT_EQ(r.commands.size(), 2u);
    // Each pair is the command and the coded difference, which is one less than the value passed
    // in: 3 gives 2 and 1 gives 0.
    EXPECT_EQ(r.commands[0], std::make_pair(1u, 2u));
    EXPECT_EQ(r.commands[1], std::make_pair(1u, 0u));

    // With a count of 0 the array may be null, and the adaptive flag must be clear so that no
    // command list follows.
    rbsp = s.write([&](zarn_bit_writer *w) { return zarn_sei_ref_marking_repeat_write(s.h(), w, 16, 0, NULL); });
    ASSERT_TRUE(h264::parse_ref_marking_repetition(s.message(rbsp).payload, s.parsed_sps(), &r));
    EXPECT_EQ(r.original_frame_num, 0u);
    EXPECT_FALSE(r.adaptive);
    EXPECT_TRUE(r.commands.empty());
}

TEST(SeiMarkingRepetition, FieldFlagWhenNotFrameOnly)
{
    SeiContext s([](zarn_param &p) { p.b_interlaced = 1; });
    std::vector<uint8_t> rbsp =
        s.write([&](zarn_bit_writer *w) { return zarn_sei_ref_marking_repeat_write(s.h(), w, 5, 0, NULL); });
    h264::RefMarkingRepetition r;
    ASSERT_TRUE(h264::parse_ref_marking_repetition(s.message(rbsp).payload, s.parsed_sps(), &r));
    EXPECT_EQ(r.original_frame_num, 5u);
    // An interlaced SPS adds this flag after the frame number. It has to be present for the parse
    // to line up, and clear because a frame is described.
    EXPECT_FALSE(r.original_field_pic);
}

/* ---- Filler and AVC-Intra ------------------------------------------------------- */

TEST(SeiFiller, BytesThenTrailingBits)
{
    SeiContext s;
    std::vector<uint8_t> rbsp = s.write([&](zarn_bit_writer *w) {
        // This writer returns nothing, so the lambda supplies the success status. The result has
        // no type or size header, just the bytes and the trailing byte.
        zarn_filler_payload_write(s.h(), w, 37);
        return 0;
    });
    ASSERT_EQ(rbsp.size(), 38u);
    for (int i = 0; i < 37; i++)
        EXPECT_EQ(rbsp[i], 0xff);
    EXPECT_EQ(rbsp[37], 0x80);
}

TEST(SeiAvcIntra, UmidPayload)
{
    SeiContext s;
    zarn_encoder *h = s.h();
    // The writer appends to the encoder's own output, which this context has not set up, so it is
    // pointed at out_buffer first.
    zarn_bw_init(&h->out.writer, s.out_buffer.data(), (int)s.out_buffer.size());
    ASSERT_EQ(zarn_avcintra_umid_sei_write(h), 0);
    std::vector<uint8_t> rbsp(s.out_buffer.data(), h->out.writer.p);
    h264::SeiMessage m = s.message(rbsp);
    EXPECT_EQ(m.type, 5u);
    ASSERT_EQ(m.payload.size(), 497u);
    EXPECT_EQ(memcmp(m.payload.data(), avcintra_uuid, 16), 0);
    EXPECT_EQ(memcmp(m.payload.data() + 16, "UMID", 4), 0);
    // Spot checks spread over the payload; offset 496 is the last of the 497 bytes, so the fill
    // has to reach the end.
    EXPECT_EQ(m.payload[20], 0x13);
    EXPECT_EQ(m.payload[21], 0xff);
    EXPECT_EQ(m.payload[22], 0);
    EXPECT_EQ(m.payload[36], 0x60);
    EXPECT_EQ(m.payload[41], 0x22);
    EXPECT_EQ(m.payload[68], 0x63);
    EXPECT_EQ(m.payload[74], 0);
    EXPECT_EQ(m.payload[75], 0xff);
    EXPECT_EQ(m.payload[496], 0xff);
}

TEST(SeiAvcIntra, VancSizeLimit)
{
    // 6000 is the largest size accepted and 6001, below, the first refused. A size of 10 is
    // shorter than the UUID, which must then be cut to fit rather than make the payload longer.
    for (int size : {6000, 10}) {
        SeiContext s;
        zarn_encoder *h = s.h();
        zarn_bw_init(&h->out.writer, s.out_buffer.data(), (int)s.out_buffer.size());
        ASSERT_EQ(zarn_avcintra_vanc_sei_write(h, size), 0);
        h264::SeiMessage m = s.message(std::vector<uint8_t>(s.out_buffer.data(), h->out.writer.p));
        ASSERT_EQ(m.payload.size(), (size_t)size);
        EXPECT_EQ(memcmp(m.payload.data(), avcintra_uuid, ZARN_MIN(size, 16)), 0);
    }
    SeiContext s;
    zarn_encoder *h = s.h();
    zarn_bw_init(&h->out.writer, s.out_buffer.data(), (int)s.out_buffer.size());
    EXPECT_EQ(zarn_avcintra_vanc_sei_write(h, 6001), -1);
    EXPECT_NE(s.ctx.log.find("[error] AVC-Intra SEI is too large (6001)"), std::string::npos) << s.ctx.log;
    // A refused message must not advance the encoder's output position.
    EXPECT_EQ(h->out.writer.p, s.out_buffer.data());
}

/* ---- A decoder takes the messages ---------------------------------------------- */

TEST(SeiDecoder, HeadersWithEveryMessage)
{
    SeiContext s([](zarn_param &p) {
        p.b_pic_struct = 1;
        p.i_frame_packing = 3;
    });
    zarn_encoder *h = s.h();
    // Has to come before the SPS is serialised, otherwise the buffering and timing messages would
    // carry fields the stream's SPS does not announce.
    enable_hrd(h->sps);
    s.frame->i_pic_struct = ZARN_PICSTRUCT_FRAME;
    std::vector<uint8_t> stream;
    // Wraps one RBSP as a NAL unit with the given reference value and type and appends it. Types
    // 7, 8 and 6 are SPS, PPS and SEI; the parameter sets go first because later messages are read
    // with their help.
    auto add = [&](int ref, int type, const std::vector<uint8_t> &rbsp) {
        std::vector<uint8_t> nal = h264::annexb_nal(ref, type, rbsp.data(), rbsp.size());
        stream.insert(stream.end(), nal.begin(), nal.end());
    };
    add(3, 7, s.write([&](zarn_bit_writer *w) {
        zarn_sps_put_rbsp(w, h->sps);
        return 0;
    }));
    add(3, 8, s.write([&](zarn_bit_writer *w) {
        zarn_pps_put_rbsp(w, h->sps, h->pps);
        return 0;
    }));
    add(0, 6, s.write([&](zarn_bit_writer *w) { return zarn_sei_encoder_info_write(h, w); }));
    add(0, 6, s.write([&](zarn_bit_writer *w) { return zarn_sei_buffering_write(h, w); }));
    add(0, 6, s.write([&](zarn_bit_writer *w) { return zarn_sei_recovery_write(h, w, 3); }));
    add(0, 6, s.write([&](zarn_bit_writer *w) { return zarn_sei_packing_write(h, w); }));
    add(0, 6, s.write([&](zarn_bit_writer *w) { return zarn_sei_timing_write(h, w); }));
    std::vector<h264::Nal> nals = h264::split_annexb(stream.data(), stream.size());
    // Two parameter sets and five SEI messages. A higher count would mean that payload bytes were
    // mistaken for a start code.
    ASSERT_EQ(nals.size(), 7u);
    EXPECT_EQ(zarn_test::avc_decoder_accepts(stream), "");
}

} // namespace
