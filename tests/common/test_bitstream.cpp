/*
 * Bit writer, escape kernel and NAL framing.
 */
#include "common/context.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

/* One bit at a time, the obvious way: the reference for the word-wise writer. */
struct reference_writer {
    std::vector<int> bits;
    void put(int n, uint64_t value)
    {
        // Bits go out from the highest of the n down, so put(3, 4) appends 1, 0, 0. A count of 0
        // appends nothing, which ue() relies on for value 0.
        for (int i = n - 1; i >= 0; i--)
            bits.push_back((int)((value >> i) & 1));
    }
    void ue(uint64_t v)
    {
        // The sum is taken in 64 bits, so that adding one to a large 32-bit value can't wrap. The
        // code is the binary form of v + 1 behind one zero for each bit below its leading one: for
        // v = 3, x is 4 and len is 2, giving 00 and then 100.
        uint64_t x = v + 1;
        int len = 0;
        while ((x >> len) > 1)
            len++;
        put(len, 0);
        put(len + 1, x);
    }
    void to_byte_boundary(int bit)
    {
        while (bits.size() % 8)
            bits.push_back(bit);
    }
    std::vector<uint8_t> bytes() const
    {
        // The size is rounded up, so 9 bits give two bytes, and the unused low bits of the last
        // byte stay zero.
        std::vector<uint8_t> out((bits.size() + 7) / 8, 0);
        for (size_t i = 0; i < bits.size(); i++)
            out[i / 8] |= (uint8_t)(bits[i] << (7 - i % 8));
        return out;
    }
};

// A production writer over its own buffer. The 16 bytes past the 4096 given to the writer are
// spare room.
struct writer_fixture {
    ZARN_ALIGNED(16) uint8_t buffer[4096 + 16];
    zarn_bit_writer w;
    writer_fixture()
    {
        // A nonzero fill makes a byte that the writer should have set to zero, but left alone,
        // show up in the comparison.
        memset(buffer, 0xaa, sizeof(buffer));
        zarn_bw_init(&w, buffer, 4096);
    }
    /* Bytes written, after padding the last partial byte with zeros. */
    std::vector<uint8_t> finish()
    {
        // The order matters: aligning completes the last byte, and only then does the flush leave
        // p just behind it, so that the range from p_start to p holds the whole output.
        zarn_bw_align_zero(&w);
        zarn_bw_flush(&w);
        return std::vector<uint8_t>(w.p_start, w.p);
    }
};

std::vector<uint8_t> escape(const std::vector<uint8_t> &in)
{
    zarn_bitstream_kernels k;
    zarn_bitstream_kernels_init(0, &k);
    std::vector<uint8_t> src(in);
    // At worst one byte is inserted for every two input bytes, as in a run of zeros, hence the
    // factor 3/2. Five zeros become seven bytes, and the 8 extra bytes also give an empty input a
    // real buffer.
    std::vector<uint8_t> dst(in.size() * 3 / 2 + 8);
    uint8_t *end = k.emulation_prevent(dst.data(), src.data(), src.data() + src.size());
    dst.resize(end - dst.data());
    return dst;
}

} // namespace

TEST(BitWriter, ThirtyTwoBitWriteAtEveryWordPosition)
{
    const uint32_t values[] = {0xffffffffu, 0x80000001u, 0x12345678u, 0u};
    for (int offset = 0; offset < 32; offset++)
        for (uint32_t v : values) {
            writer_fixture f;
            reference_writer ref;
            // Offset 0 starts at a word boundary and needs no lead-in, so no write of zero bits is
            // made.
            if (offset) {
                // The lead-in is all ones, so a later write that disturbs bits already in the word
                // changes the result.
                zarn_bw_write(&f.w, offset, (1u << offset) - 1);
                ref.put(offset, (1u << offset) - 1);
            }
            zarn_bw_write(&f.w, 32, v);
            ref.put(32, v);
            // The complement follows at the same word position, so both a one and a zero pass
            // through every bit of the word after the lead-in.
            zarn_bw_write(&f.w, 32, ~v);
            ref.put(32, ~v);
            EXPECT_EQ(zarn_bw_pos(&f.w), offset + 64);
            EXPECT_GE(f.w.i_left, 1);
            // Even a write that exactly fills a word, as at offset 0, must leave i_left within 1
            // to 32 and not at 0.
            EXPECT_LE(f.w.i_left, 32);
            ref.to_byte_boundary(0);
            EXPECT_EQ(f.finish(), ref.bytes()) << "offset " << offset << " value " << v;
        }
}

TEST(BitWriter, RandomOperationsMatchBitByBitWriter)
{
    std::mt19937 rng(1234);
    for (int round = 0; round < 200; round++) {
        writer_fixture f;
        reference_writer ref;
        // An operation adds at most 63 bits, the longest Exp-Golomb code, so 60 of them stay below
        // 480 bytes and can't fill the buffer.
        for (int op = 0; op < 60; op++) {
            switch (rng() % 6) {
            case 0: {
                int n = 1 + (int)(rng() % 32);
                // The value is cut to n bits, as the writer is handed no bits above its count.
                // Width 32 has its own mask because shifting a 32-bit one by 32 is undefined.
                uint32_t v = (uint32_t)(rng() & (n == 32 ? 0xffffffffu : (1u << n) - 1));
                zarn_bw_write(&f.w, n, v);
                ref.put(n, v);
                break;
            }
            case 1: {
                uint32_t b = rng() & 1;
                zarn_bw_write1(&f.w, b);
                ref.put(1, b);
                break;
            }
            case 2: {
                /* mostly small codes, sometimes the whole range */
                uint32_t v = rng() % 4 ? rng() % 300 : (uint32_t)(rng() % 0xffffffffu);
                zarn_bw_write_ue(&f.w, v);
                ref.ue(v);
                break;
            }
            case 3: {
                int v = (int)(rng() % 2001) - 1000;
                zarn_bw_write_se(&f.w, v);
                // Signed values map to unsigned codes in the order 0, 1, -1, 2, -2: 1 becomes 1,
                // -1 becomes 2 and 2 becomes 3. The 64-bit casts keep the doubling clear of int.
                ref.ue(v > 0 ? 2 * (uint64_t)v - 1 : 2 * (uint64_t)(-(int64_t)v));
                break;
            }
            case 4: {
                int v = (int)(rng() % 2);
                int max = 1 + (int)(rng() % 3);
                zarn_bw_write_te(&f.w, max, v);
                // With a maximum of 1 the value is a single inverted bit, so 0 is written as 1.
                // With a larger maximum it is a plain Exp-Golomb code. Here v is 0 or 1 and so
                // never exceeds max.
                if (max == 1)
                    ref.put(1, !v);
                else
                    ref.ue(v);
                break;
            }
            case 5:
                zarn_bw_align_one(&f.w);
                ref.to_byte_boundary(1);
                break;
            }
            // Comparing the position after each operation stops the test at the operation that
            // went wrong, before later ones hide it.
            ASSERT_EQ(zarn_bw_pos(&f.w), (int)ref.bits.size());
            ASSERT_GE(f.w.i_left, 1);
        }
        // The trailing bits are a one and then zeros up to the byte boundary, so the flush that
        // follows ends on a whole byte.
        zarn_bw_rbsp_trailing(&f.w);
        ref.put(1, 1);
        ref.to_byte_boundary(0);
        zarn_bw_flush(&f.w);
        ASSERT_EQ(std::vector<uint8_t>(f.w.p_start, f.w.p), ref.bytes()) << "round " << round;
    }
}

TEST(BitWriter, ExpGolombCodes)
{
    struct {
        uint32_t v;
        // The expected codes are spelled out by hand, so this test doesn't depend on
        // reference_writer::ue(). For 254, v + 1 is 255, eight one bits, with seven zeros in
        // front.
        const char *bits;
    } cases[] = {{0, "1"}, {1, "010"}, {3, "00100"}, {6, "00111"}, {254, "000000011111111"}};
    for (auto &c : cases) {
        writer_fixture f;
        zarn_bw_write_ue(&f.w, c.v);
        EXPECT_EQ(zarn_bw_pos(&f.w), (int)strlen(c.bits));
        reference_writer ref;
        for (const char *b = c.bits; *b; b++)
            ref.put(1, *b - '0');
        ref.to_byte_boundary(0);
        EXPECT_EQ(f.finish(), ref.bytes()) << c.v;
    }
    /* The largest value: 31 zeros and 32 one bits. */
    writer_fixture f;
    zarn_bw_write_ue(&f.w, 0xfffffffeu);
    EXPECT_EQ(zarn_bw_pos(&f.w), 63);
    std::vector<uint8_t> out = f.finish();
    // The 31 zeros end inside the fourth byte, whose last bit is the first one bit. The 63-bit
    // code then gets one zero of padding, which turns the last byte into 0xfe.
    std::vector<uint8_t> expect = {0, 0, 0, 1, 0xff, 0xff, 0xff, 0xfe};
    EXPECT_EQ(out, expect);
}

TEST(BitWriter, TrailingBitsAndAlignment)
{
    // Up to 39 leading bits take the alignment through every position of a 32-bit word and into
    // the next one.
    for (int lead = 0; lead < 40; lead++) {
        writer_fixture f;
        reference_writer ref;
        for (int i = 0; i < lead; i++) {
            zarn_bw_write1(&f.w, 1);
            ref.put(1, 1);
        }
        zarn_bw_payload_align(&f.w); /* a 1 and zeros only when not aligned */
        if (lead % 8) {
            ref.put(1, 1);
            ref.to_byte_boundary(0);
        }
        zarn_bw_rbsp_trailing(&f.w); /* always a byte of its own here */
        ref.put(1, 1);
        ref.to_byte_boundary(0);
        EXPECT_EQ(f.w.i_left % 8, 0);
        zarn_bw_flush(&f.w);
        // Whatever the number of bytes written, a flush from a byte boundary leaves a whole empty
        // word. With lead 0 that is after the single byte 0x80.
        EXPECT_EQ(f.w.i_left, 32);
        EXPECT_EQ(std::vector<uint8_t>(f.w.p_start, f.w.p), ref.bytes()) << lead;
    }
}

TEST(BitWriter, RealignKeepsBytesAlreadyWritten)
{
    // The eight starts cover every distance from an aligned address, with known bytes on both
    // sides.
    for (int start = 0; start < 8; start++) {
        ZARN_ALIGNED(16) uint8_t buffer[64];
        for (int i = 0; i < 64; i++)
            buffer[i] = (uint8_t)(0x40 + i);
        /* A writer started inside earlier output (as after CABAC bytes). */
        zarn_bit_writer w;
        zarn_bw_init(&w, buffer + start, 64 - start);
        // Positions count from the pointer given to the init call, even when the writer works from
        // an aligned address below it.
        EXPECT_EQ(zarn_bw_pos(&w), 0);
        zarn_bw_write(&w, 8, 0x11);
        zarn_bw_write(&w, 16, 0x2233);
        zarn_bw_flush(&w);
        EXPECT_EQ(w.p, buffer + start + 3);
        // The bytes in front of the start belong to earlier output, so storing whole words must
        // put them back unchanged.
        for (int i = 0; i < start; i++)
            EXPECT_EQ(buffer[i], 0x40 + i);
        EXPECT_EQ(buffer[start], 0x11);
        EXPECT_EQ(buffer[start + 1], 0x22);
        EXPECT_EQ(buffer[start + 2], 0x33);
        /* And again after the flush left the position unaligned; a second
         * realign (as a unit writer that aligns on its own does) must not
         * move the position back over those bytes. */
        zarn_bw_realign(&w);
        zarn_bw_realign(&w);
        zarn_bw_write(&w, 8, 0x44);
        zarn_bw_flush(&w);
        EXPECT_EQ(buffer[start + 3], 0x44);
        EXPECT_EQ(buffer[start + 2], 0x33);
    }
}

// A 3 goes in before a byte of 0 to 3 that follows two zeros, and the zero count then starts
// again. Five zeros therefore get a 3 after the second and the fourth. A 4 needs none, nor do two
// zeros at the very end.
TEST(Escape, KnownPayloads)
{
    struct {
        std::vector<uint8_t> in, out;
    } cases[] = {
        {{0, 0, 0, 1}, {0, 0, 3, 0, 1}},
        {{0, 0, 3}, {0, 0, 3, 3}},
        {{0, 0, 4}, {0, 0, 4}},
        {{0, 0, 2}, {0, 0, 3, 2}},
        {{0, 0, 0, 0, 0}, {0, 0, 3, 0, 0, 3, 0}},
        {{0, 0}, {0, 0}},
        {{0}, {0}},
        {{}, {}},
        {{1, 0, 0, 1, 0, 0, 0x80}, {1, 0, 0, 3, 1, 0, 0, 0x80}},
    };
    for (auto &c : cases)
        EXPECT_EQ(escape(c.in), c.out);
}

TEST(Escape, RandomPayloadsUnescapeAndHoldNoStartCode)
{
    std::mt19937 rng(99);
    for (int round = 0; round < 500; round++) {
        std::vector<uint8_t> in(rng() % 200);
        // About two thirds of the bytes are forced to zero and the rest lie in 0 to 4, so that
        // escapes are frequent and bytes on both sides of the limit follow zero pairs.
        for (auto &b : in)
            b = rng() % 3 ? 0 : (uint8_t)(rng() % 5);
        std::vector<uint8_t> out = escape(in);
        for (size_t i = 2; i < out.size(); i++)
            ASSERT_FALSE(out[i - 2] == 0 && out[i - 1] == 0 && out[i] <= 2) << "round " << round;
        /* A decoder drops every 0x03 that follows two zero bytes. */
        std::vector<uint8_t> back;
        int zeros = 0;
        for (uint8_t b : out) {
            if (zeros >= 2 && b == 3) {
                // The dropped byte also ends the zero run, matching the restart in the escape
                // kernel. Without this a genuine 3 after the next zero would be lost.
                zeros = 0;
                continue;
            }
            back.push_back(b);
            zeros = b ? 0 : zeros + 1;
        }
        ASSERT_EQ(back, in) << "round " << round;
    }
}

TEST(Escape, KernelTableInit)
{
    // The words include none, every bit, and a fast flag without its base flag, so the choice of
    // kernel is tried with unusual combinations too.
    const uint32_t words[] = {0, ZARN_CPU_MMX | ZARN_CPU_MMX2, ZARN_CPU_MMX2 | ZARN_CPU_SSE2,
                              ZARN_CPU_MMX2 | ZARN_CPU_SSE2 | ZARN_CPU_SSE2_FAST, ZARN_CPU_SSE2_FAST,
                              0xffffffffu};
    for (uint32_t cpu : words) {
        zarn_bitstream_kernels k;
        // The fill is nonzero, so the reserved pointers are null below only if the init call
        // clears them itself.
        memset(&k, 0x55, sizeof(k));
        zarn_bitstream_kernels_init(cpu, &k);
        EXPECT_STREQ(zarn_bitstream_kernel_name((const void *)k.emulation_prevent), "emulation_prevent");
        EXPECT_EQ(k.reserved_1, nullptr);
        EXPECT_EQ(k.reserved_2, nullptr);
        EXPECT_EQ(k.reserved_3, nullptr);
    }
}

namespace {
struct nal_fixture {
    zarn_encoder *h;
    // The encoder is all zeros apart from the escape kernel, so each test sets the framing mode
    // itself.
    nal_fixture()
    {
        h = (zarn_encoder *)calloc(1, sizeof(zarn_encoder));
        zarn_bitstream_kernels_init(0, &h->bitstream_kernels);
    }
    ~nal_fixture() { free(h); }
};
} // namespace

TEST(NalFraming, AnnexBStartCodesAndHeader)
{
    nal_fixture f;
    f.h->param.b_annexb = 1;
    uint8_t payload[] = {0x00, 0x00, 0x01, 0x80};
    uint8_t dst[32];
    for (int b_long = 0; b_long < 2; b_long++) {
        // The descriptor is built anew for each pass, because writing the unit redirects p_payload
        // to dst and replaces i_payload with the framed size.
        zarn_nal nal = {};
        nal.i_ref_idc = 3;
        nal.i_type = 5;
        nal.b_four_byte_start_code = b_long;
        nal.p_payload = payload;
        nal.i_payload = sizeof(payload);
        int size = zarn_nal_write_unit(f.h, dst, &nal);
        // The header byte is the reference level 3 shifted left by 5, plus type 5: 0x60 + 5 =
        // 0x65. The payload's 0, 0, 1 gains a 3, giving 9 bytes, or 10 with the longer start code.
        std::vector<uint8_t> expect = {0, 0, 1, 0x65, 0, 0, 3, 1, 0x80};
        if (b_long)
            expect.insert(expect.begin(), 0);
        EXPECT_EQ(size, (int)expect.size());
        EXPECT_EQ(nal.i_payload, size);
        EXPECT_EQ(nal.p_payload, dst);
        EXPECT_EQ(std::vector<uint8_t>(dst, dst + size), expect);
    }
}

TEST(NalFraming, LengthPrefix)
{
    nal_fixture f;
    f.h->param.b_annexb = 0;
    uint8_t payload[] = {1, 2, 3, 4, 5};
    uint8_t dst[32];
    zarn_nal nal = {};
    nal.i_ref_idc = 0;
    nal.i_type = 6;
    nal.b_four_byte_start_code = 1;
    nal.p_payload = payload;
    nal.i_payload = sizeof(payload);
    int size = zarn_nal_write_unit(f.h, dst, &nal);
    // The prefix is big-endian and counts the header and the five payload bytes, 6, but not its
    // own four bytes, so the unit takes 10 in all.
    std::vector<uint8_t> expect = {0, 0, 0, 6, 0x06, 1, 2, 3, 4, 5};
    // A wrong size ends the test here, before it is used as a range into dst.
    ASSERT_EQ(size, 10);
    EXPECT_EQ(std::vector<uint8_t>(dst, dst + size), expect);
}
