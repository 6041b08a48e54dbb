/*
 * CAVLC tables: the constant code tables against the H.264 table file and
 * prefix-freeness, the level-code table against a level decoder written from
 * H.264 9.2.2.1, and the run_before table against a run decoder (9.2.3).
 */
#include "common/context.h"
#include "common/cavlc.h"
#include "tests/common/table_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Walks from bit i_size - 1 down, so leading zeros survive: i_bits 1 with i_size 3 gives "001". A
// size of 0 gives an empty string, which would be a prefix of every word.
std::string code_string(const zarn_vlc &c)
{
    std::string s;
    for (int i = c.i_size - 1; i >= 0; i--)
        s += (char)('0' + ((c.i_bits >> i) & 1));
    return s;
}

/* A set of code words is prefix-free and its Kraft sum is at most 1. */
void expect_prefix_free(const std::vector<std::string> &codes, const std::string &what)
{
    // A word of n bits takes 2^-n of the code space: lengths 1, 2, 3 and 3 sum to exactly 1.
    double kraft = 0;
    for (size_t i = 0; i < codes.size(); i++) {
        kraft += 1.0 / (double)(1ULL << codes[i].size());
        // Both orders of each pair are compared, and two equal words at different indexes fail as
        // well.
        for (size_t j = 0; j < codes.size(); j++)
            if (i != j)
                EXPECT_NE(codes[j].compare(0, codes[i].size(), codes[i]), 0)
                    << what << ": " << codes[i] << " is a prefix of " << codes[j];
    }
    EXPECT_LE(kraft, 1.0 + 1e-12) << what;
}

struct CavlcTables : ::testing::Test {
    // Runs once before the first test of the fixture; the build takes no encoder, so the tables
    // outlive h.
    static void SetUpTestSuite()
    {
        zarn_encoder *h = (zarn_encoder *)calloc(1, sizeof(zarn_encoder));
        zarn_quant_kernels_init(0, &h->quant_kernels, 1);
        zarn_cavlc_build_tables();
        free(h);
    }
};

/* Reads bits of a code string. */
struct bit_reader {
    uint64_t bits;
    int size;
    int pos = 0;
    bit_reader(uint64_t b, int n) : bits(b), size(n) {}
    // Past the end this returns -1 but still advances pos, so over-reading ends a loop that waits
    // for 0 bits and shows up as pos > size.
    int bit() { return pos < size ? (int)((bits >> (size - 1 - pos++)) & 1) : (pos++, -1); }
    int read(int n)
    {
        int v = 0;
        for (int i = 0; i < n; i++)
            v = (v << 1) | bit();
        return v;
    }
};

} // namespace

TEST_F(CavlcTables, ConstantTablesAgreeWithTheStandard)
{
    auto t = read_table_file("cavlc.txt");
    ASSERT_FALSE(t["coeff_token"].empty()) << "missing tests/data/h264-tables/cavlc.txt";

    /* Every listed code word is in its slot... */
    int listed_coeff[6][17][4] = {};
    for (auto &r : t["coeff_token"]) {
        int cls = std::stoi(r[0]), total = std::stoi(r[1]), t1 = std::stoi(r[2]);
        // Total 0 has a table of its own, hence total - 1: class 0, total 3 with 3 trailing ones
        // is slot [0][2][3].
        const zarn_vlc &c = total ? zarn_cavlc_coeff_token[cls][total - 1][t1] : zarn_cavlc_coeff0_token[cls];
        EXPECT_EQ(code_string(c), r[5]) << "coeff_token " << cls << " " << total << " " << t1;
        listed_coeff[cls][total][t1] = 1;
    }
    /* ...and every slot without one holds (0, 0). */
    for (int cls = 0; cls < 6; cls++)
        for (int total = 1; total <= 16; total++)
            for (int t1 = 0; t1 < 4; t1++)
                if (!listed_coeff[cls][total][t1])
                    EXPECT_EQ(zarn_cavlc_coeff_token[cls][total - 1][t1].i_size, 0);

    // Tables are read flat from their first entry, so cols must equal the inner array size:
    // run_before row 2, column 3 is entry 2 * 16 + 3 = 35.
    struct grid {
        const char *section;
        const zarn_vlc *table;
        int rows, cols;
    } grids[] = {
        {"total_zeros_4x4", &zarn_cavlc_total_zeros[0][0], 15, 16},
        {"total_zeros_chroma_dc_420", &zarn_cavlc_total_zeros_2x2_dc[0][0], 3, 4},
        {"total_zeros_chroma_dc_422", &zarn_cavlc_total_zeros_2x4_dc[0][0], 7, 8},
        {"run_before", &zarn_cavlc_run_before_codes[0][0], 7, 16},
    };
    for (auto &g : grids) {
        std::vector<int> listed(g.rows * g.cols, 0);
        ASSERT_FALSE(t[g.section].empty()) << g.section;
        for (auto &r : t[g.section]) {
            int row = std::stoi(r[0]) - 1, col = std::stoi(r[1]);
            EXPECT_EQ(code_string(g.table[row * g.cols + col]), r[4]) << g.section << " " << row << " " << col;
            listed[row * g.cols + col] = 1;
        }
        for (int i = 0; i < g.rows * g.cols; i++)
            if (!listed[i])
                EXPECT_EQ(g.table[i].i_size, 0) << g.section << " " << i;
    }
}

TEST_F(CavlcTables, CodeTablesArePrefixFree)
{
    for (int cls = 0; cls < 6; cls++) {
        std::vector<std::string> codes = {code_string(zarn_cavlc_coeff0_token[cls])};
        for (int total = 1; total <= 16; total++)
            for (int t1 = 0; t1 < 4; t1++)
                if (zarn_cavlc_coeff_token[cls][total - 1][t1].i_size)
                    codes.push_back(code_string(zarn_cavlc_coeff_token[cls][total - 1][t1]));
        // For totals up to 16: 1 word for total 0, 2 for total 1, 3 for total 2 and 4 for each of
        // the other 14 make 62. Classes 4 and 5 stop at totals 4 and 8.
        int expect = cls == 4 ? 14 : cls == 5 ? 30 : 62; /* every (total, trailing ones) pair */
        EXPECT_EQ((int)codes.size(), expect) << cls;
        expect_prefix_free(codes, "coeff_token class " + std::to_string(cls));
    }
    // Each row is a code of its own, as the decoder knows the row before it reads; equal words in
    // different rows do not clash.
    auto rows = [](const zarn_vlc *table, int rows, int cols, const char *name) {
        for (int r = 0; r < rows; r++) {
            std::vector<std::string> codes;
            for (int c = 0; c < cols; c++)
                if (table[r * cols + c].i_size)
                    codes.push_back(code_string(table[r * cols + c]));
            expect_prefix_free(codes, std::string(name) + " row " + std::to_string(r));
        }
    };
    rows(&zarn_cavlc_total_zeros[0][0], 15, 16, "total_zeros");
    rows(&zarn_cavlc_total_zeros_2x2_dc[0][0], 3, 4, "total_zeros 2x2");
    rows(&zarn_cavlc_total_zeros_2x4_dc[0][0], 7, 8, "total_zeros 2x4");
    rows(&zarn_cavlc_run_before_codes[0][0], 7, 16, "run_before");
}

/* Decodes one level code as H.264 9.2.2.1 does and checks the level and the
 * next suffix length. */
TEST_F(CavlcTables, LevelCodesDecodeToTheirLevels)
{
    for (int s = 0; s < 7; s++)
        for (int level = -64; level < 64; level++) {
            if (!level)
                continue;
            const zarn_level_code &e = zarn_cavlc_level_token[s][level + 64];
            ASSERT_GT(e.i_size, 0);
            // The longest form is 15 zeros, the 1 that ends them and 12 suffix bits.
            ASSERT_LE(e.i_size, 28);
            bit_reader br(e.i_bits, e.i_size);
            int prefix = 0;
            while (br.bit() == 0)
                prefix++;
            ASSERT_LE(prefix, 15) << s << " " << level;
            // The suffix has s bits except in the escapes. Level 8 at s 0 is 14 zeros, a 1 and
            // four 0 bits: level code 14, which decodes to (14 + 2) / 2 = 8.
            int suffix_size = prefix == 14 && s == 0 ? 4 : prefix >= 15 ? prefix - 3 : s;
            int level_code = (std::min(15, prefix) << s);
            if (suffix_size > 0)
                level_code += br.read(suffix_size);
            // Level 16 at s 0: the prefix gives 15, the 12-bit suffix 0 and this step 15 more, so
            // level code 30.
            if (prefix >= 15 && s == 0)
                level_code += 15;
            if (prefix >= 16)
                level_code += (1 << (prefix - 3)) - 4096;
            ASSERT_EQ(br.pos, e.i_size) << "code length, s " << s << " level " << level;
            // Even codes are positive and odd ones negative: 0, 1, 2, 3 become 1, -1, 2, -2.
            int decoded = level_code % 2 == 0 ? (level_code + 2) >> 1 : (-level_code - 1) >> 1;
            ASSERT_EQ(decoded, level) << "s " << s;
            // s 0 becomes 1 before the threshold test, so level 8 goes from 0 straight to 2, while
            // level 3 stops at 1.
            int next = s == 0 ? 1 : s;
            if (abs(level) > (3 << (next - 1)) && next < 6)
                next++;
            ASSERT_EQ(e.i_next, next) << "s " << s << " level " << level;
        }
    // Literal entries pin the encoding without the decoder. Level 60 at s 3 has level code 118 =
    // 14 * 8 + 6: 14 zeros, a 1 and suffix 110, so 18 bits of value 14.
    struct {
        int s, level, size, bits, next;
    } cases[] = {
        {0, 1, 1, 1, 1}, {0, -1, 2, 1, 1}, {0, 8, 19, 16, 2}, {0, 16, 28, 4096, 2}, {3, 60, 18, 14, 4},
    };
    for (auto &c : cases) {
        const zarn_level_code &e = zarn_cavlc_level_token[c.s][c.level + 64];
        EXPECT_EQ(e.i_size, c.size) << c.s << " " << c.level;
        EXPECT_EQ(e.i_bits, c.bits) << c.s << " " << c.level;
        EXPECT_EQ(e.i_next, c.next) << c.s << " " << c.level;
    }
}

/* For every mask, a decoder that knows the block's coefficient count and
 * total_zeros reads the runs back from the entry and rebuilds the mask. */
TEST_F(CavlcTables, RunBeforeStringsRebuildEveryMask)
{
    // Bit n stands for a coefficient at position n. Mask 0 is left out because __builtin_clz(0) is
    // undefined.
    for (int mask = 1; mask < (1 << 16); mask++) {
        uint32_t entry = zarn_cavlc_run_before[mask];
        int size = (int)(entry & 31);
        uint32_t bits = entry >> 5;
        ASSERT_LE(size, 27) << mask; /* the bits must fit above the length */
        ASSERT_EQ(size < 27 ? bits >> size : 0u, 0u) << mask;
        int total = __builtin_popcount(mask);
        int last = 31 - __builtin_clz(mask);
        // Counts the zeros below the highest coefficient: 0x8001 has last 15 and total 2, so 14
        // zeros.
        int zeros_left = last + 1 - total;
        bit_reader br(bits, size);
        int rebuilt = 0;
        int pos = last;
        // The lowest coefficient has no coded run, as its position follows from the zeros left.
        for (int i = 0; i < total - 1; i++) {
            rebuilt |= 1 << pos;
            int run = 0;
            if (zeros_left > 0) {
                /* run_before by longest-match against the column of zerosLeft */
                const zarn_vlc *column = zarn_cavlc_run_before_codes[std::min(zeros_left, 7) - 1];
                std::string read;
                run = -1;
                // The word grows by one bit until it equals an entry; the first match is final
                // because each row is prefix-free.
                while (run < 0 && (int)read.size() < 11) {
                    int b = br.bit();
                    ASSERT_GE(b, 0) << "mask " << mask << " runs out of bits";
                    read += (char)('0' + b);
                    for (int r = 0; r < 16; r++)
                        if (column[r].i_size && code_string(column[r]) == read)
                            run = r;
                }
                ASSERT_GE(run, 0) << mask;
                // The last row serves every zeros_left from 7 up, so it also holds runs too long
                // for this block.
                ASSERT_LE(run, zeros_left) << mask;
            }
            zeros_left -= run;
            // Steps over the run and the coefficient itself: for 0x8001, run 14 takes pos from 15
            // to 0.
            pos -= run + 1;
        }
        /* The zeros that remain lie below the lowest coefficient. */
        ASSERT_EQ(pos, zeros_left) << "mask " << mask;
        rebuilt |= 1 << pos;
        ASSERT_EQ(br.pos, size) << "mask " << mask;
        ASSERT_EQ(rebuilt, mask) << "mask " << mask;
    }
    // 0x0005 has one zero, and its run of 1 is the single bit 0, so only the length 1 remains in
    // the entry.
    EXPECT_EQ(zarn_cavlc_run_before[0x0005], 1u);
    EXPECT_EQ(zarn_cavlc_run_before[0x8001], (1u << 5) | 11);
    // Masks 1, 3, 7 up to 0xFFFF have no zeros between or below their coefficients, so no bits are
    // written.
    for (int packed = 1; packed < (1 << 16); packed = packed * 2 + 1)
        EXPECT_EQ(zarn_cavlc_run_before[packed], 0u) << packed;
}
