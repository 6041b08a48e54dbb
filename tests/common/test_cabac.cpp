/*
 * CABAC coder: random bin sequences decoded by a reference decoder written from
 * H.264 9.3.1.2 and 9.3.3.2, the constant tables against the H.264 table files,
 * the initial context states, and the edge cases of the byte output.
 */
#include "common/context.h"
#include "tests/common/table_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <math.h>
#include <random>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Holds the engine tables as the standard indexes them, with state 0 the least skewed. The arrays
// are filled only when ok is true; a missing file yields no rows and leaves it false.
struct standard_tables {
    int range_lps[64][4];
    int trans_lps[64];
    int trans_mps[64];
    bool ok = false;
    standard_tables()
    {
        auto t = read_table_file("cabac-engine.txt");
        if (t["rangeTabLPS"].size() != 64 || t["transIdx"].size() != 64)
            return;
        for (auto &r : t["rangeTabLPS"])
            for (int q = 0; q < 4; q++)
                range_lps[std::stoi(r[0])][q] = std::stoi(r[1 + q]);
        for (auto &r : t["transIdx"]) {
            trans_lps[std::stoi(r[0])] = std::stoi(r[1]);
            trans_mps[std::stoi(r[0])] = std::stoi(r[2]);
        }
        ok = true;
    }
};

const standard_tables &tables()
{
    // The file is read once, on first use, and shared by every test in the program.
    static standard_tables t;
    return t;
}

/* The arithmetic decoding engine of the standard, over a byte range. */
struct reference_decoder {
    const uint8_t *data;
    size_t size;
    size_t bitpos = 0;
    int range = 0, offset = 0;
    bool overrun = false;

    reference_decoder(const uint8_t *d, size_t n) : data(d), size(n) {}
    int read_bit()
    {
        // Reading past the end gives zeros and records the overrun instead of touching memory
        // outside the data. Decoding can go on, and decode_ops() reports the overrun at the end.
        if (bitpos >= 8 * size) {
            overrun = true;
            bitpos++;
            return 0;
        }
        int b = (data[bitpos / 8] >> (7 - bitpos % 8)) & 1;
        bitpos++;
        return b;
    }
    void init()
    {
        // The decoder starts with the range at 510 and the first nine bits as its offset. It is
        // also called after raw PCM bytes, to restart at the new position.
        range = 510;
        offset = 0;
        for (int i = 0; i < 9; i++)
            offset = (offset << 1) | read_bit();
    }
    void renorm()
    {
        // Each doubling takes in one bit, until the range is back in 256 to 510. A range of 6
        // needs six steps and ends at 384.
        while (range < 256) {
            range <<= 1;
            offset = (offset << 1) | read_bit();
        }
    }
    int decision(int &p_state, int &mps)
    {
        // Bits 6 and 7 of the range choose the column: 300 falls in column 0 and 510 in column 3.
        int lps = tables().range_lps[p_state][(range >> 6) & 3];
        range -= lps;
        int bin;
        // The less probable symbol owns the top part of the range. An offset there is moved down
        // by what the other symbol held, and the range becomes the part for the less probable
        // symbol.
        if (offset >= range) {
            bin = !mps;
            offset -= range;
            range = lps;
            // The more probable symbol flips only in state 0. The test must come before the state
            // is replaced, as it refers to the state the bin was decoded in.
            if (p_state == 0)
                mps = 1 - mps;
            p_state = tables().trans_lps[p_state];
        } else {
            bin = mps;
            p_state = tables().trans_mps[p_state];
        }
        renorm();
        return bin;
    }
    int bypass()
    {
        // Doubling the offset stands in for halving the range, so a bypass bin takes exactly one
        // bit and leaves range and contexts alone.
        offset = (offset << 1) | read_bit();
        if (offset >= range) {
            offset -= range;
            return 1;
        }
        return 0;
    }
    int terminate()
    {
        range -= 2;
        if (offset >= range)
            return 1; /* no renormalisation: the last bit read is the stop bit */
        renorm();
        return 0;
    }
    int exp_golomb(int k)
    {
        int value = 0;
        // Each leading 1 adds the current power of two and widens the suffix by one bit. With k =
        // 0, the bins 1 1 0 0 1 give 1 + 2, then a two-bit suffix of 1, so the value is 4.
        while (bypass()) {
            value += 1 << k;
            k++;
            // The generated values stay below 60000, so a prefix this long means a broken code.
            // The result -1 can't equal any of them, so the comparison fails.
            if (k > 31)
                return -1;
        }
        while (k--)
            value += bypass() << k;
        return value;
    }
    /* After a terminating 1: the stop bit was the last bit read; zero bits follow
     * to the byte boundary. */
    bool at_stop_bit_then_align()
    {
        // The check looks one bit back, so there must be a bit before the position, and it must
        // lie inside the data.
        if (bitpos == 0 || bitpos > 8 * size)
            return false;
        if (!((data[(bitpos - 1) / 8] >> (7 - (bitpos - 1) % 8)) & 1))
            return false;
        // Success leaves bitpos on a byte boundary, from which decode_ops() reads PCM bytes or
        // checks the final length.
        while (bitpos % 8)
            if (read_bit())
                return false;
        return true;
    }
};

enum op_kind { OP_DECISION, OP_BYPASS, OP_TERMINATE, OP_EXP_GOLOMB, OP_PCM };

struct op {
    op_kind kind;
    int ctx;   /* decision: context; exp-golomb: k; pcm: byte count */
    int value; /* bin, or the exp-golomb value */
};

struct encoder_fixture {
    zarn_encoder *h;
    encoder_fixture(int chroma_format = ZARN_CHROMA_420)
    {
        h = (zarn_encoder *)calloc(1, sizeof(zarn_encoder));
        h->sps->i_chroma_format_idc = chroma_format;
    }
    ~encoder_fixture() { free(h); }
};

// The random tests use only the first 12 contexts. Arrays of initial states have this length, and
// the remaining states in the coder stay zero.
const int context_count = 12;

/* Encodes ops (ending with a finish) into buffer; returns the byte count. */
int encode_ops(zarn_encoder *h, const std::vector<op> &ops, const uint8_t *init_states, uint8_t *buffer,
               int capacity)
{
    zarn_cabac cb;
    memset(&cb, 0, sizeof(cb));
    memcpy(cb.state, init_states, context_count);
    zarn_cabac_start(&cb, buffer, buffer + capacity);
    for (const op &o : ops) {
        switch (o.kind) {
        case OP_DECISION: zarn_cabac_encode_decision(&cb, o.ctx, o.value); break;
        // The bypass call takes the bin as a mask, 0 or -1, hence the minus sign.
        case OP_BYPASS: zarn_cabac_encode_bypass(&cb, -o.value); break;
        // This codes a terminate bin of 0. The bin of 1 comes from zarn_cabac_finish(), which is
        // why the decoder expects 1 only before PCM bytes and at the end.
        case OP_TERMINATE: zarn_cabac_encode_terminate(&cb); break;
        case OP_EXP_GOLOMB: zarn_cabac_put_exp_golomb_bypass(&cb, o.ctx, o.value); break;
        case OP_PCM:
            // The code has to be finished before raw bytes can follow at cb.p, and the coder is
            // reset after them so that it resumes behind them. The context states carry over, as
            // they do in decode_ops().
            zarn_cabac_finish(h, &cb);
            for (int i = 0; i < o.ctx; i++)
                *cb.p++ = (uint8_t)(o.value + i);
            zarn_cabac_reset_coder(&cb);
            break;
        }
    }
    zarn_cabac_finish(h, &cb);
    return (int)(cb.p - cb.p_start);
}

/* Decodes the ops back with the reference decoder; "" when everything agrees. */
std::string decode_ops(const std::vector<op> &ops, const uint8_t *init_states, const uint8_t *data,
                       int size)
{
    reference_decoder d(data, size);
    int p_state[context_count], mps[context_count];
    for (int i = 0; i < context_count; i++) {
        // The coder's state byte holds the standard's state counted backwards in its upper bits
        // and the more probable symbol in bit 0. State 2 is thus p_state 62 with symbol 0, and 127
        // is p_state 0 with symbol 1.
        p_state[i] = 63 - (init_states[i] >> 1);
        mps[i] = init_states[i] & 1;
    }
    d.init();
    for (size_t n = 0; n < ops.size(); n++) {
        const op &o = ops[n];
        std::string where = " at op " + std::to_string(n);
        switch (o.kind) {
        case OP_DECISION:
            if (d.decision(p_state[o.ctx], mps[o.ctx]) != o.value)
                return "decision" + where;
            break;
        case OP_BYPASS:
            if (d.bypass() != o.value)
                return "bypass" + where;
            break;
        case OP_TERMINATE:
            if (d.terminate() != 0)
                return "terminate" + where;
            break;
        case OP_EXP_GOLOMB:
            if (d.exp_golomb(o.ctx) != o.value)
                return "exp-golomb" + where;
            break;
        case OP_PCM:
            if (d.terminate() != 1 || !d.at_stop_bit_then_align())
                return "pcm terminate" + where;
            for (int i = 0; i < o.ctx; i++)
                if (data[d.bitpos / 8 + i] != (uint8_t)(o.value + i))
                    return "pcm bytes" + where;
            // The raw bytes are skipped before the engine restarts. p_state and mps are
            // deliberately kept, since the encoder keeps its contexts too.
            d.bitpos += 8 * o.ctx;
            d.init();
            break;
        }
    }
    if (d.terminate() != 1 || !d.at_stop_bit_then_align())
        return "final terminate";
    // Agreeing bins are not enough: the code must use every byte returned, with no surplus byte at
    // the end and no read beyond it.
    if (d.overrun || d.bitpos != 8 * (size_t)size)
        return "code does not end at the last byte";
    return "";
}

std::vector<op> random_ops(std::mt19937 &rng, int count, int skew)
{
    std::vector<op> ops;
    for (int i = 0; i < count; i++) {
        int r = (int)(rng() % 100);
        op o;
        // Of 100 draws, 60 give decisions, 25 bypass bins, 8 terminate bins, 6 Exp-Golomb values
        // and 1 a PCM block. Skew is the percentage of decisions forced to the low bit of their
        // context number; the others are random.
        if (r < 60) {
            o.kind = OP_DECISION;
            o.ctx = (int)(rng() % context_count);
            /* skewed bins drive the states to the extremes and make long 0xff runs */
            o.value = (int)(rng() % 100) < skew ? (o.ctx & 1) : (int)(rng() & 1);
        } else if (r < 85) {
            o.kind = OP_BYPASS;
            // Above a skew of 90 every bypass bin is 1, which lengthens the runs of 0xff whose
            // output the coder must hold back.
            o.value = skew > 90 ? 1 : (int)(rng() & 1);
        } else if (r < 93) {
            o.kind = OP_TERMINATE;
            o.value = 0;
        } else if (r < 99) {
            o.kind = OP_EXP_GOLOMB;
            o.ctx = (int)(rng() % 4);
            o.value = (int)(rng() % (rng() % 3 ? 40 : 60000));
        } else {
            o.kind = OP_PCM;
            o.ctx = 1 + (int)(rng() % 5);
            o.value = (int)(rng() & 0xff);
        }
        ops.push_back(o);
    }
    return ops;
}

} // namespace

TEST(Cabac, ReferenceDecoderRecoversRandomBins)
{
    // Without the tables the reference decoder has nothing to decode with, so the test stops
    // before its first use.
    ASSERT_TRUE(tables().ok) << "missing tests/data/h264-tables/cabac-engine.txt";
    encoder_fixture f;
    std::mt19937 rng(7);
    std::vector<uint8_t> buffer(1 << 16);
    for (int round = 0; round < 400; round++) {
        // A quarter of the rounds is extremely skewed, a quarter strongly, and half evenly mixed.
        int skew = round % 4 == 0 ? 99 : round % 4 == 1 ? 90 : 50;
        std::vector<op> ops = random_ops(rng, 1 + (int)(rng() % 600), skew);
        uint8_t states[context_count];
        // The range is 2 to 127. States 0 and 1 are left out because they correspond to p_state
        // 63, which doesn't adapt.
        for (int i = 0; i < context_count; i++)
            states[i] = (uint8_t)(2 + rng() % 126); /* every adapting state */
        int size = encode_ops(f.h, ops, states, buffer.data(), (int)buffer.size());
        ASSERT_EQ(decode_ops(ops, states, buffer.data(), size), "") << "round " << round;
    }
}

TEST(Cabac, StartThenFinishWritesTwoBytes)
{
    encoder_fixture f;
    for (int frame = -1; frame < 40; frame++) {
        f.h->i_frame = frame; /* the end pattern bit must be 0 in every frame */
        uint8_t buffer[8] = {0};
        // Twelve state bytes of 2 fill the contexts. With no operations to code, they don't affect
        // the output.
        int size = encode_ops(f.h, {}, (const uint8_t *)"\x02\x02\x02\x02\x02\x02\x02\x02\x02\x02\x02\x02",
                              buffer, 8);
        ASSERT_EQ(size, 2);
        // The decoder's first nine bits are 0xfe and the top bit of 0x80, which make 509.
        // Terminating lowers the range from 510 to 508, so 509 yields a 1, and the ninth bit is
        // the stop bit. The seven bits after it are alignment zeros.
        EXPECT_EQ(buffer[0], 0xfe);
        EXPECT_EQ(buffer[1], 0x80);
    }
}

TEST(Cabac, FinishLeavesAlignmentBitsZeroInEveryFrame)
{
    encoder_fixture f;
    std::mt19937 rng(3);
    std::vector<uint8_t> buffer(1 << 14);
    for (int round = 0; round < 200; round++) {
        // The frame number varies because the bits after the stop bit must not depend on it;
        // decode_ops() rejects any that are set.
        f.h->i_frame = (int)(rng() % 64);
        // The count can be 0, so finishing right after the start is covered as well.
        std::vector<op> ops = random_ops(rng, (int)(rng() % 50), 50);
        uint8_t states[context_count];
        for (int i = 0; i < context_count; i++)
            states[i] = (uint8_t)(2 + rng() % 126);
        int size = encode_ops(f.h, ops, states, buffer.data(), (int)buffer.size());
        ASSERT_EQ(decode_ops(ops, states, buffer.data(), size), "") << "round " << round;
    }
}

TEST(Cabac, CarryTurnsHeldBackBytesIntoZeros)
{
    uint8_t buffer[8] = {0x12, 0, 0, 0, 0, 0, 0, 0};
    zarn_cabac cb;
    memset(&cb, 0, sizeof(cb));
    zarn_cabac_start(&cb, buffer, buffer + 8);
    // The state is set up by hand: one byte, 0x12, is already out and three more are held back,
    // since a carry could still change them.
    cb.p = buffer + 1;
    cb.i_bytes_outstanding = 3;
    cb.i_queue = 0;
    cb.i_low = 0x134 << 10; /* a carry and the byte 0x34 */
    zarn_cabac_put_byte(&cb);
    // The carry raises 0x12 to 0x13 and turns the three held 0xff bytes into 0x00, and then 0x34
    // follows. That is one old byte, three held and one new, so p ends at 5.
    EXPECT_EQ(cb.p, buffer + 5);
    EXPECT_EQ(cb.i_bytes_outstanding, 0);
    const uint8_t expect[5] = {0x13, 0x00, 0x00, 0x00, 0x34};
    EXPECT_EQ(memcmp(buffer, expect, 5), 0);

    /* Without a carry the held-back bytes are 0xff and the byte before stays. */
    buffer[0] = 0x12;
    cb.p = buffer + 1;
    cb.i_bytes_outstanding = 2;
    cb.i_queue = 0;
    // The bit above the byte is clear this time, so there is no carry and the new byte is 0x56.
    cb.i_low = 0x056 << 10;
    zarn_cabac_put_byte(&cb);
    const uint8_t expect2[4] = {0x12, 0xff, 0xff, 0x56};
    EXPECT_EQ(memcmp(buffer, expect2, 4), 0);
}

/* The coder runs at the very start of a page whose preceding page is not
 * accessible: touching the byte before its buffer faults. */
TEST(Cabac, NeverTouchesTheByteBeforeItsBuffer)
{
    long page = sysconf(_SC_PAGESIZE);
    uint8_t *map = (uint8_t *)mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    // The first of the two pages loses all access, and the coder's buffer begins at the first byte
    // of the second.
    ASSERT_EQ(mprotect(map, page, PROT_NONE), 0);
    uint8_t *buffer = map + page;
    encoder_fixture f;
    std::mt19937 rng(11);
    for (int round = 0; round < 200; round++) {
        // Odd rounds use the highest skew, for many held-back bytes and carries, including those
        // near the start of the buffer.
        std::vector<op> ops = random_ops(rng, (int)(rng() % 200), round % 2 ? 99 : 50);
        uint8_t states[context_count];
        for (int i = 0; i < context_count; i++)
            states[i] = (uint8_t)(2 + rng() % 126);
        int size = encode_ops(f.h, ops, states, buffer, (int)page);
        ASSERT_LE(size, page);
        ASSERT_EQ(decode_ops(ops, states, buffer, size), "") << "round " << round;
    }
    munmap(map, 2 * page);
}

TEST(Cabac, NonAdaptingStateStaysPut)
{
    // States 0 and 1 are p_state 63 with either symbol. Both bins must lead back to the same
    // state, so no run of bins can move a context out of it.
    for (int s = 0; s < 2; s++) {
        EXPECT_EQ(zarn_cabac_transition[s][0], s);
        EXPECT_EQ(zarn_cabac_transition[s][1], s);
    }
    zarn_cabac cb;
    memset(&cb, 0, sizeof(cb));
    uint8_t buffer[64];
    zarn_cabac_start(&cb, buffer, buffer + 64);
    cb.state[5] = 1;
    for (int i = 0; i < 20; i++)
        zarn_cabac_encode_decision(&cb, 5, 1);
    EXPECT_EQ(cb.state[5], 1);
}

TEST(Cabac, ExpGolombBypassMatchesSingleBins)
{
    /* The chunked writer must give the bytes of the same bins coded one by one. */
    std::mt19937 rng(5);
    for (int round = 0; round < 2000; round++) {
        int k = (int)(rng() % 4);
        // Odd rounds stay below 64 for short codes, and even rounds go up to 16383 for long ones
        // that take several chunks.
        int value = (int)(rng() % (round % 2 ? 64 : (1 << 14)));
        if (round < 2) {
            k = 0;
            value = round; /* value 0: bin 0; value 1: bins 1 0 0 */
        }
        std::vector<int> bins;
        int kk = k, v = value;
        // This is the decoder's loop in reverse: a 1 for each power of two taken off, a 0, then kk
        // suffix bits from the top. For k = 1 and value 5, taking off 2 leaves 3, so the bins are
        // 1 0 1 1.
        while (v >= (1 << kk)) {
            bins.push_back(1);
            v -= 1 << kk;
            kk++;
        }
        bins.push_back(0);
        while (kk--)
            bins.push_back((v >> kk) & 1);
        if (round == 0)
            EXPECT_EQ(bins, (std::vector<int>{0}));
        if (round == 1)
            EXPECT_EQ(bins, (std::vector<int>{1, 0, 0}));

        uint8_t a[64], b[64];
        zarn_cabac ca, cb;
        memset(&ca, 0, sizeof(ca));
        memset(&cb, 0, sizeof(cb));
        zarn_cabac_start(&ca, a, a + 64);
        zarn_cabac_start(&cb, b, b + 64);
        int lead = (int)(rng() % 9); /* vary the queue position */
        for (int i = 0; i < lead; i++) {
            // Both coders get the same leading bins, so they enter the comparison in the same
            // state.
            zarn_cabac_encode_bypass(&ca, -(i & 1));
            zarn_cabac_encode_bypass(&cb, -(i & 1));
        }
        zarn_cabac_put_exp_golomb_bypass(&ca, k, value);
        for (int bin : bins)
            zarn_cabac_encode_bypass(&cb, -bin);
        /* A carry may still sit in i_low on one side and be in the bytes on the
         * other; the finished codes are the same. */
        ASSERT_EQ(ca.i_queue, cb.i_queue) << k << " " << value;
        zarn_encoder *h = (zarn_encoder *)calloc(1, sizeof(zarn_encoder));
        zarn_cabac_finish(h, &ca);
        zarn_cabac_finish(h, &cb);
        free(h);
        // The lengths are compared first, since the byte comparison uses the length of one side
        // for both.
        ASSERT_EQ(ca.p - a, cb.p - b);
        ASSERT_EQ(memcmp(a, b, ca.p - a), 0);
    }
}

TEST(Cabac, TablesAgreeWithTheStandard)
{
    ASSERT_TRUE(tables().ok);
    for (int s = 0; s < 128; s++) {
        // The coder's tables count states backwards, so row s >> 1 is compared with p_state 63
        // minus that number.
        int p = 63 - (s >> 1);
        int mps = s & 1;
        for (int q = 0; q < 4; q++)
            EXPECT_EQ(zarn_cabac_range_lps[s >> 1][q], tables().range_lps[p][q]);
        // The transitions of p_state 63 are checked by NonAdaptingStateStaysPut; only its range
        // row is compared here.
        if (p == 63)
            continue;
        int after_mps = ((63 - tables().trans_mps[p]) << 1) | mps;
        // A less probable bin in p_state 0 keeps that state but flips the symbol, so state 126
        // goes to 127. The second index of the transition table is the bin itself, not whether it
        // was the probable one.
        int after_lps = ((63 - tables().trans_lps[p]) << 1) | (p == 0 ? 1 - mps : mps);
        EXPECT_EQ(zarn_cabac_transition[s][mps], after_mps) << s;
        EXPECT_EQ(zarn_cabac_transition[s][!mps], after_lps) << s;
    }
    /* Renormalisation: the smallest shift back to 256 for every range a bin can
     * leave. */
    for (int range = 8; range < 512; range++) {
        // One entry serves eight neighbouring ranges. The two checks pin it from both sides: for
        // 100 the shift must be 2, as 400 reaches 256 while 200 does not.
        int shift = zarn_cabac_renorm_shift[range >> 3];
        EXPECT_GE(range << shift, 256) << range;
        if (shift)
            EXPECT_LT(range << (shift - 1), 256) << range;
    }
    /* Bit costs: -log2 of the probabilities of the standard's state model. */
    double alpha = pow(0.01875 / 0.5, 1.0 / 63);
    for (int k = 0; k < 64; k++) {
        double p_lps = 0.5 * pow(alpha, 63 - k);
        // Even entries hold the cost of the more probable bin and odd ones that of the other, in
        // 1/256 bit. At k = 63 both probabilities are 0.5, so both costs are 256. The tolerance of
        // 1 allows for rounding.
        EXPECT_NEAR(zarn_cabac_entropy[2 * k], -log2(1 - p_lps) * 256, 1.0) << k;
        EXPECT_NEAR(zarn_cabac_entropy[2 * k + 1], -log2(p_lps) * 256, 1.0) << k;
    }
}

TEST(Cabac, InitialStatesFollowTheInitialisationFormula)
{
    // The file has no sections, so its rows are found under the empty name.
    auto rows = read_table_file("cabac-init.txt")[""];
    ASSERT_EQ(rows.size(), 1024u);
    encoder_fixture f444(ZARN_CHROMA_444);
    zarn_cabac_build_context_table(f444.h);
    zarn_cabac cb;
    for (int model = 0; model < 4; model++)
        for (int qp = 0; qp <= 51; qp++) {
            int slice_type = model == 0 ? 2 : 0;
            // The fill, 0xee, is above 127 and so can't be a valid state; a context that was not
            // loaded is noticed.
            memset(cb.state, 0xee, sizeof(cb.state));
            zarn_cabac_load_contexts(f444.h, &cb, slice_type, qp, model ? model - 1 : 2);
            for (int i = 0; i < 1024; i++) {
                const table_row &r = rows[i];
                ASSERT_EQ(std::stoi(r[0]), i);
                int m = 0, n = 0;
                // A dash marks a context without values for this model. Zeros then give a
                // pre-state of 0, clipped to 1, so the expected state byte is 2.
                if (r[1 + 2 * model] != "-") {
                    m = std::stoi(r[1 + 2 * model]);
                    n = std::stoi(r[2 + 2 * model]);
                }
                // Clipping to 1 to 126 keeps p_state at 62 or below, so no context starts in the
                // non-adapting state. A pre-state of 70 gives p_state 6 with symbol 1, hence byte
                // 115; 50 gives p_state 13 with symbol 0, hence 100.
                int pre = std::min(std::max(((m * qp) >> 4) + n, 1), 126);
                int p_state = pre <= 63 ? 63 - pre : pre - 64;
                int mps = pre > 63;
                ASSERT_EQ(cb.state[i], ((63 - p_state) << 1) | mps)
                    << "model " << model << " qp " << qp << " ctx " << i;
            }
        }

    /* Outside 4:4:4 only the first 460 contexts exist and are loaded. */
    encoder_fixture f420(ZARN_CHROMA_420);
    zarn_cabac_build_context_table(f420.h);
    memset(cb.state, 0xee, sizeof(cb.state));
    zarn_cabac_load_contexts(f420.h, &cb, 1, 30, 1);
    EXPECT_NE(cb.state[459], 0xee);
    for (int i = 460; i < 1024; i++)
        ASSERT_EQ(cb.state[i], 0xee);

    /* I slices ignore cabac_init_idc. */
    uint8_t a[1024], b[1024];
    zarn_cabac_load_contexts(f420.h, &cb, 2, 20, 0);
    // Only 460 bytes are copied and compared, as the rest are not loaded for this chroma format.
    memcpy(a, cb.state, 460);
    zarn_cabac_load_contexts(f420.h, &cb, 2, 20, 2);
    memcpy(b, cb.state, 460);
    EXPECT_EQ(memcmp(a, b, 460), 0);
}
