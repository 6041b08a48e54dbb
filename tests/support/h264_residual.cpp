/*
 * h264_residual.cpp: CAVLC slice data and the residual's scaling and inverse
 * transforms with the range checks of H.264 8.5.10 to 8.5.13.
 */
#include "tests/support/h264_residual.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace h264 {

/* ---- Tables ------------------------------------------------------------------------- */

namespace {

typedef std::vector<std::string> Row;

/* Rows by section; comment lines and each section's column-name line are
 * skipped. */
std::map<std::string, std::vector<Row>> read_sections(const std::string &path)
{
    // A file that can't be opened yields an empty map and no error here; load_cavlc_tables()
    // notices it through its size checks. Rows that come before any bracketed line are filed under
    // the empty section name, which is how cbp.txt is read.
    std::map<std::string, std::vector<Row>> out;
    std::ifstream in(path);
    std::string line, section;
    bool header = true;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            section = line.substr(1, line.find(']') - 1);
            header = true;
            continue;
        }
        // The first line after a section line, or at the top of the file, holds column names. The
        // flag starts out true so that a file without sections loses its name line too.
        if (header) {
            header = false;
            continue;
        }
        std::istringstream fields(line);
        Row row;
        std::string f;
        while (fields >> f)
            row.push_back(f);
        out[section].push_back(row);
    }
    return out;
}

// Text that is not a number becomes 0, so callers check the field count but not the field
// contents.
int number(const std::string &s) { return atoi(s.c_str()); }
uint32_t code_value(const std::string &s) { return (uint32_t)strtoul(s.c_str(), NULL, 10); }

} // namespace

// Each code table is a map from (code length, code value) to the decoded symbol, the form vlc()
// searches. The remainders fold a non-negative index from the file into the array, so a number
// that is too large lands in another row instead of past the end.
CavlcTables load_cavlc_tables(const std::string &dir)
{
    CavlcTables t;
    auto cavlc = read_sections(dir + "/cavlc.txt");
    // Columns are nC class, total coefficients, trailing ones, code length and code value. block()
    // relies on the stored pair being (total, trailing ones) in that order.
    for (const Row &r : cavlc["coeff_token"])
        if (r.size() >= 5)
            t.coeff_token[number(r[0]) % 6][{number(r[3]), code_value(r[4])}] = {number(r[1]), number(r[2])};
    for (const Row &r : cavlc["total_zeros_4x4"])
        if (r.size() >= 4)
            t.total_zeros[number(r[0]) % 16][{number(r[2]), code_value(r[3])}] = number(r[1]);
    for (const Row &r : cavlc["total_zeros_chroma_dc_420"])
        if (r.size() >= 4)
            t.total_zeros_dc[number(r[0]) % 4][{number(r[2]), code_value(r[3])}] = number(r[1]);
    for (const Row &r : cavlc["run_before"])
        if (r.size() >= 4)
            t.run_before[number(r[0]) % 8][{number(r[2]), code_value(r[3])}] = number(r[1]);
    auto cbp = read_sections(dir + "/cbp.txt");
    int mapped = 0;
    // Columns are the coded number, the pattern for intra and the pattern for inter. The bounds
    // test keeps the index within the 48 values that macroblock() later accepts.
    for (const Row &r : cbp[""])
        if (r.size() >= 3 && number(r[0]) >= 0 && number(r[0]) < 48) {
            t.cbp_intra[number(r[0])] = number(r[1]);
            t.cbp_inter[number(r[0])] = number(r[2]);
            mapped++;
        }
    // A plausibility test on sizes, not on contents. With 15 of 16 coefficients present there can
    // be 0 or 1 zeros, hence two codes, and likewise for 3 of 4 chroma DC values; the last run
    // table covers runs 0 to 14, hence 15 codes.
    t.loaded = mapped == 48 && t.coeff_token[0].size() > 50 && t.coeff_token[4].size() > 10 &&
               t.total_zeros[15].size() == 2 && t.total_zeros_dc[3].size() == 2 && t.run_before[7].size() == 15;
    return t;
}

/* ---- Scaling and transforms ------------------------------------------------------------- */

namespace {

/* normAdjust4x4 and normAdjust8x8 by qP % 6 and position class. */
const int norm4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16}, {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
const int norm8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                         {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};

// Class 0 is both indices even, 1 both odd, 2 mixed; the result is the column of norm4. For
// example (2, 0) gives 0, (1, 3) gives 1 and (0, 1) gives 2.
int class4(int i, int j) { return (i % 2 == 0 && j % 2 == 0) ? 0 : (i % 2 == 1 && j % 2 == 1) ? 1 : 2; }
// Picks the column of norm8 from the position modulo 4. For example (0, 4) gives 0, (1, 3) gives
// 1, (2, 6) gives 2, (0, 3) gives 3, (4, 2) gives 4, and (1, 2) matches none of the tests and
// gives 5.
int class8(int i, int j)
{
    if (i % 4 == 0 && j % 4 == 0)
        return 0;
    if (i % 2 == 1 && j % 2 == 1)
        return 1;
    if (i % 4 == 2 && j % 4 == 2)
        return 2;
    if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0))
        return 3;
    if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0))
        return 4;
    return 5;
}

/* x << n and x >> n of possibly negative values, without undefined behaviour. */
int64_t shl(int64_t x, int n) { return x * ((int64_t)1 << n); }
// Rounds towards minus infinity, as an arithmetic shift does: -5 by 1 becomes -((5 + 1) >> 1) =
// -3, not -2.
int64_t shr(int64_t x, int n) { return x >= 0 ? x >> n : -((-x + ((int64_t)1 << n) - 1) >> n); }

// An inclusive interval plus the place where results are collected. The strings are held by
// pointer, so a message shows their text at the moment of the check; their owner must stay at the
// same address while the Range is in use.
struct Range {
    int64_t lo, hi;
    ResidualRange *out;
    const std::string *where, *kind;
    void check(int64_t v, const char *what)
    {
        // The largest magnitude is tracked for values inside the interval too, so a run without
        // violations still shows how close it came.
        const int64_t mag = v < 0 ? -v : v;
        if (mag > out->largest)
            out->largest = mag;
        if (v >= lo && v <= hi)
            return;
        // The counter is still 0 at the first violation alone, so the message keeps the earliest
        // one while later ones are merely counted.
        if (!out->out_of_range++)
            out->first = *where + ", " + *kind + ": " + what + " = " + std::to_string(v);
    }
};

/* One 1-D pass of the 4-point inverse transform (8.5.12.2), each value
 * checked: first the e values, then the outputs. */
void inverse4(const int64_t in[4], int64_t out[4], Range &r, const char *e_name, const char *o_name)
{
    // The even inputs form the first two values and the odd inputs the last two, with the halves
    // rounded down. For in = {0, 5, 0, -3}, e[2] is 2 + 3 = 5 and e[3] is 5 - 2 = 3.
    const int64_t e[4] = {in[0] + in[2], in[0] - in[2], shr(in[1], 1) - in[3], in[1] + shr(in[3], 1)};
    for (int k = 0; k < 4; k++)
        r.check(e[k], e_name);
    out[0] = e[0] + e[3];
    out[1] = e[1] + e[2];
    out[2] = e[1] - e[2];
    out[3] = e[0] - e[3];
    for (int k = 0; k < 4; k++)
        r.check(out[k], o_name);
}

/* d[i][j], row i, column j: rows first (e, f), then columns (g, h). */
void transform4x4(const int64_t d[4][4], Range &r)
{
    // The outputs of the column pass are checked and then dropped: the aim is to test the
    // intermediate values, not to rebuild samples. Rows must go first, since swapping the passes
    // changes the intermediates and the rounding of the halves.
    int64_t f[4][4];
    for (int i = 0; i < 4; i++)
        inverse4(d[i], f[i], r, "e", "f");
    for (int j = 0; j < 4; j++) {
        const int64_t col[4] = {f[0][j], f[1][j], f[2][j], f[3][j]};
        int64_t h[4];
        inverse4(col, h, r, "g", "h");
    }
}

/* One 1-D pass of the 8-point inverse transform (8.5.13.2). */
void inverse8(const int64_t d[8], int64_t out[8], Range &r, const char *n1, const char *n2, const char *n3)
{
    // Even inputs feed the even-numbered e and f values, odd inputs the odd-numbered ones, and the
    // last stage combines both halves. Everything is computed before any check.
    int64_t e[8], f[8];
    e[0] = d[0] + d[4];
    e[1] = -d[3] + d[5] - d[7] - shr(d[7], 1);
    e[2] = d[0] - d[4];
    e[3] = d[1] + d[7] - d[3] - shr(d[3], 1);
    e[4] = shr(d[2], 1) - d[6];
    e[5] = -d[1] + d[7] + d[5] + shr(d[5], 1);
    e[6] = d[2] + shr(d[6], 1);
    e[7] = d[3] + d[5] + d[1] + shr(d[1], 1);
    f[0] = e[0] + e[6];
    f[1] = e[1] + shr(e[7], 2);
    f[2] = e[2] + e[4];
    f[3] = e[3] + shr(e[5], 2);
    f[4] = e[2] - e[4];
    f[5] = shr(e[3], 2) - e[5];
    f[6] = e[0] - e[6];
    f[7] = e[7] - shr(e[1], 2);
    out[0] = f[0] + f[7];
    out[1] = f[2] + f[5];
    out[2] = f[4] + f[3];
    out[3] = f[6] + f[1];
    out[4] = f[6] - f[1];
    out[5] = f[4] - f[3];
    out[6] = f[2] - f[5];
    out[7] = f[0] - f[7];
    // The three stages are checked together for each k, so the first violation recorded is the one
    // with the lowest k, not necessarily the one from the earliest stage: f[0] is looked at before
    // e[1].
    for (int k = 0; k < 8; k++) {
        r.check(e[k], n1);
        r.check(f[k], n2);
        r.check(out[k], n3);
    }
}

// As in transform4x4(), the column results serve the checks alone.
void transform8x8(const int64_t d[8][8], Range &r)
{
    int64_t g[8][8];
    for (int i = 0; i < 8; i++)
        inverse8(d[i], g[i], r, "e", "f", "g");
    for (int j = 0; j < 8; j++) {
        int64_t col[8], m[8];
        for (int i = 0; i < 8; i++)
            col[i] = g[i][j];
        inverse8(col, m, r, "h", "k", "m");
    }
}

/* ---- Slice data ---------------------------------------------------------------------- */

struct MbState {
    // Stays false until the macroblock has been read or skipped; predict_nc() treats such a
    // macroblock as unavailable. A skipped one is available with all counts 0, which is a
    // different case in the averaging.
    bool decoded = false;
    uint8_t luma[16] = {};      /* TotalCoeff of each 4x4 luma block, [y * 4 + x] */
    uint8_t chroma[2][4] = {};  /* of each 4x4 chroma block, [component][y * 2 + x] */
};

/* B macroblock types 1..21 (Table 7-14): the prediction of each partition,
 * bit 0 list 0, bit 1 list 1. */
void b_partition_modes(int t, int *parts, int modes[2])
{
    static const int pair[9][2] = {{1, 1}, {2, 2}, {1, 2}, {2, 1}, {1, 3}, {2, 3}, {3, 1}, {3, 2}, {3, 3}};
    if (t <= 3) {
        *parts = 1;
        // Types 1 to 3 are already the list mask: 1 is list 0, 2 is list 1, 3 is both. The second
        // entry is left untouched, and callers must not use it when there is one partition.
        modes[0] = t;
        return;
    }
    *parts = 2;
    // From type 4 on, two neighbouring types share a prediction and differ in partition shape,
    // which doesn't matter for parsing. Types 8 and 9 both give index 2, that is list 0 then list
    // 1; type 21 gives index 8, both lists twice.
    modes[0] = pair[(t - 4) / 2][0];
    modes[1] = pair[(t - 4) / 2][1];
}

// List masks by B sub_mb_type, with the same bits as b_partition_modes(). Entry 0 is direct
// prediction: a mask of 0 means that no reference index or vector is read for it.
const int b_sub_modes[13] = {0, 1, 2, 3, 1, 1, 2, 2, 3, 3, 1, 2, 3};
const int b_sub_parts[13] = {0, 1, 1, 1, 2, 2, 2, 2, 2, 2, 4, 4, 4};
const int p_sub_parts[4] = {1, 2, 2, 4};
// Chroma QP for indices 30 to 51, stored from 0; below 30 the index is its own result.
const uint8_t chroma_qp_table[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                                     36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};

// Reads one slice's macroblocks in address order, keeping the coefficient counts that later blocks
// need to choose their code tables, and sends every residual block through the range checks. It
// holds references to the parameter sets, header and tables, and its Range members point at its
// own strings, so it must not outlive the former or be copied or moved. An object is good for one
// call of read().
class SliceReader {
  public:
    SliceReader(const Nal &nal, const Sps &sps, const Pps &pps, const SliceHeader &sh, const CavlcTables &t,
                ResidualRange *range)
        : r_(nal.rbsp), sps_(sps), pps_(pps), sh_(sh), t_(t), out_(range)
    {
        width_ = (int)sps.width_in_mbs;
        mbs_ = width_ * sps.frame_height_in_mbs();
        state_.resize((size_t)mbs_);
        bd_y_ = (int)sps.bit_depth_luma;
        bd_c_ = (int)sps.bit_depth_chroma;
        qp_y_ = sh.qp(pps);
        // The limits depend on the bit depth: 8-bit video gives -32768 to 32767, and each further
        // bit doubles the interval. Luma and chroma have their own because their depths may
        // differ.
        range_y_ = {-((int64_t)1 << (7 + bd_y_)), ((int64_t)1 << (7 + bd_y_)) - 1, range, &where_, &kind_};
        range_c_ = {-((int64_t)1 << (7 + bd_c_)), ((int64_t)1 << (7 + bd_c_)) - 1, range, &where_, &kind_};
    }

    // Alternates skip runs and coded macroblocks until the trailing bits are reached. A true
    // result means that the syntax was read to its end; range violations do not make it fail.
    bool read(std::string *why)
    {
        // The reader starts at the beginning of the RBSP, so the header that was already parsed
        // has to be passed over. One bit at a time avoids the 32-bit limit of u().
        for (size_t i = 0; i < sh_.header_bits; i++)
            r_.u(1);
        const int type = sh_.type();
        int addr = (int)sh_.first_mb;
        bool more = true;
        while (more) {
            // Slices of type 2 are intra and carry no skip runs; in the others a run, possibly 0,
            // precedes each coded macroblock.
            if (type != 2) {
                const uint32_t run = r_.ue();
                for (uint32_t i = 0; i < run; i++) {
                    // Tested for each skipped macroblock before its state is touched, so a huge
                    // run from a damaged stream stops at the picture's end.
                    if (!place(addr, why))
                        return false;
                    state_[(size_t)addr].decoded = true;
                    out_->macroblocks++;
                    addr++;
                }
                // A slice may end in skipped macroblocks. Without this exit the trailing bits
                // would be read as the next mb_type.
                if (run > 0 && r_.at_rbsp_trailing())
                    break;
            }
            if (!place(addr, why) || !macroblock(addr, why))
                return false;
            out_->macroblocks++;
            addr++;
            more = !r_.at_rbsp_trailing();
        }
        if (r_.error() || !r_.at_rbsp_trailing()) {
            *why = "slice data do not end at the RBSP trailing bits";
            return false;
        }
        return true;
    }

  private:
    BitReader r_;
    const Sps &sps_;
    const Pps &pps_;
    const SliceHeader &sh_;
    const CavlcTables &t_;
    ResidualRange *out_;
    // qp_y_ is the running luma QP. It starts from the slice header and carries over from
    // macroblock to macroblock, changed by mb_qp_delta alone, so a skipped macroblock leaves it as
    // it was. Above 8 bits it can be negative.
    int width_ = 0, mbs_ = 0, bd_y_ = 8, bd_c_ = 8, qp_y_ = 26;
    std::vector<MbState> state_;
    std::string where_, kind_; /* the macroblock, and the block in it */
    Range range_y_, range_c_;

    // Callers must ask this before indexing state_, which has one entry per macroblock of the
    // frame.
    bool place(int addr, std::string *why)
    {
        if (addr < mbs_)
            return true;
        *why = "macroblocks beyond the picture";
        return false;
    }

    // Lengthens the code by one bit per step and looks up length and value together: the codes 1
    // and 01 have the same value and are told apart by length. No code is the start of another, so
    // the first hit is the symbol. After 16 bits without a hit it fails and leaves the output
    // unset.
    template <class T>
    bool vlc(const std::map<std::pair<int, uint32_t>, T> &table, T *value)
    {
        uint32_t code = 0;
        for (int len = 1; len <= 16; len++) {
            code = code << 1 | r_.u(1);
            auto it = table.find({len, code});
            if (it != table.end()) {
                *value = it->second;
                return !r_.error();
            }
        }
        return false;
    }

    /* te(v) of a reference index with the given number of active references. */
    bool ref_idx(uint32_t active)
    {
        // With a single reference the index is not coded and no bit may be consumed.
        if (active <= 1)
            return true;
        // With two references the index is one inverted bit: 1 means index 0, 0 means index 1. The
        // value is checked and then dropped, since no prediction is done.
        const uint32_t v = active == 2 ? !r_.u(1) : r_.ue();
        return !r_.error() && v < active;
    }

    /* nC of a block from the TotalCoeff of its left (A) and upper (B)
     * neighbours; n == 4 for luma (4x4 blocks per row), 2 for chroma. */
    int predict_nc(int addr, int x, int y, int n, int comp)
    {
        // A negative component selects the luma counts, otherwise it is the chroma plane.
        auto total = [&](int a, int bx, int by) {
            const MbState &s = state_[(size_t)a];
            return comp < 0 ? s.luma[by * 4 + bx] : s.chroma[comp][by * 2 + bx];
        };
        int na = 0, nb = 0;
        bool has_a = true, has_b = true;
        // Inside the macroblock the left block has already been read. At its left edge the
        // neighbour is the last column of the previous macroblock, which counts if it lies in the
        // same picture row, is not before this slice's first macroblock and has been decoded.
        if (x > 0)
            na = total(addr, x - 1, y);
        else if (addr % width_ > 0 && addr - 1 >= (int)sh_.first_mb && state_[(size_t)addr - 1].decoded)
            na = total(addr - 1, n - 1, y);
        else
            has_a = false;
        if (y > 0)
            nb = total(addr, x, y - 1);
        else if (addr >= width_ && addr - width_ >= (int)sh_.first_mb && state_[(size_t)(addr - width_)].decoded)
            nb = total(addr - width_, x, n - 1);
        else
            has_b = false;
        // Two neighbours are averaged, rounding up: counts 3 and 4 give 4. A single one is used as
        // it is, and with none the result is 0.
        if (has_a && has_b)
            return (na + nb + 1) >> 1;
        return has_a ? na : has_b ? nb : 0;
    }

    /* residual_block_cavlc (7.3.5.3.2, 9.2): levels[0 .. max - 1] in scan
     * order; nc -1 for chroma DC. */
    bool block(int nc, int max, int levels[16], int *total_out)
    {
        for (int i = 0; i < max; i++)
            levels[i] = 0;
        // Contexts 0-1, 2-3, 4-7 and 8 or more have a table each; the negative context of chroma
        // DC selects table 4.
        const int cls = nc < 0 ? 4 : nc < 2 ? 0 : nc < 4 ? 1 : nc < 8 ? 2 : 3;
        std::pair<int, int> token;
        if (!vlc(t_.coeff_token[cls], &token))
            return false;
        const int total = token.first, ones = token.second;
        *total_out = total;
        if (total == 0)
            return true;
        // Blocks of 15 coefficients use the same tables as blocks of 16, so a valid code can still
        // announce one too many.
        if (total > max)
            return false;
        int level[16];
        // Blocks with many coefficients tend to have larger levels, so they start with a one-bit
        // suffix unless three trailing ones already came first.
        int suffix_length = total > 10 && ones < 3 ? 1 : 0;
        for (int i = 0; i < total; i++) {
            if (i < ones) {
                // Trailing ones have magnitude 1 and cost just a sign bit. Levels arrive from the
                // highest frequency down.
                level[i] = r_.u(1) ? -1 : 1;
                continue;
            }
            int prefix = 0;
            // Past the end the reader delivers zeros, which would keep this loop going, so it
            // stops on the error flag or after 32 zeros. That limit also keeps the suffix at 29
            // bits or fewer.
            while (!r_.u(1)) {
                if (++prefix > 32 || r_.error())
                    return false;
            }
            int64_t code = (int64_t)(prefix < 15 ? prefix : 15) << suffix_length;
            // Prefix 14 without a suffix length gets 4 bits, and prefixes from 15 on are escapes
            // with prefix - 3 bits, so 12 bits for prefix 15.
            const int suffix_size = prefix == 14 && suffix_length == 0 ? 4 : prefix >= 15 ? prefix - 3 : suffix_length;
            if (suffix_size > 0)
                code += r_.u(suffix_size);
            // Closes the gap after prefix 14, whose codes run from 14 to 29: prefix 15 then starts
            // at 15 + 15 = 30.
            if (prefix >= 15 && suffix_length == 0)
                code += 15;
            // Each longer escape continues where the one before ended. Prefix 15 covers 4096
            // values, and prefix 16 adds 8192 - 4096 = 4096.
            if (prefix >= 16)
                code += ((int64_t)1 << (prefix - 3)) - 4096;
            // With fewer than three trailing ones the next level cannot be 1 or -1, or it would
            // have been counted among them. The two unused codes are skipped, so code 0 becomes 2,
            // which is level 2.
            if (i == ones && ones < 3)
                code += 2;
            // Even codes are positive and odd ones negative: 0, 1, 2, 3 give 1, -1, 2, -2.
            level[i] = (int)(code % 2 == 0 ? (code + 2) >> 1 : (-code - 1) >> 1);
            // This step must come before the threshold test, which would otherwise shift by -1. A
            // first level of 4 thus raises the length from 0 to 1 and then, as 4 exceeds 3, to 2.
            if (suffix_length == 0)
                suffix_length = 1;
            if (abs(level[i]) > (3 << (suffix_length - 1)) && suffix_length < 6)
                suffix_length++;
        }
        int zeros_left = 0;
        if (total < max) {
            // When the block is full there are no zeros and nothing is coded. The 4x4 table is
            // made for 16 positions, so for a block of 15 with 14 coefficients it can still yield
            // 2 zeros where 1 fits; the test after it catches that.
            if (max == 4 ? !vlc(t_.total_zeros_dc[total], &zeros_left) : !vlc(t_.total_zeros[total], &zeros_left))
                return false;
            if (zeros_left > max - total)
                return false;
        }
        int run[16] = {};
        for (int i = 0; i < total - 1; i++) {
            if (zeros_left > 0) {
                // More than six remaining zeros share one table. Once none remain, runs are no
                // longer coded and stay 0.
                if (!vlc(t_.run_before[zeros_left < 7 ? zeros_left : 7], &run[i]) || run[i] > zeros_left)
                    return false;
                zeros_left -= run[i];
            }
        }
        // The lowest-frequency coefficient takes all the zeros that are left. Its index is valid
        // because a block without coefficients has already returned.
        run[total - 1] = zeros_left;
        // Levels were stored from the highest frequency down, so they are placed from the last one
        // up. With 2 levels, 3 zeros and run[0] = 1, run[1] is 2: level[1] goes to position 2 and
        // level[0] to position 4.
        int pos = -1;
        for (int i = total - 1; i >= 0; i--) {
            pos += run[i] + 1;
            if (pos >= max)
                return false;
            levels[pos] = level[i];
        }
        return !r_.error();
    }

    /* d of a 4x4 block (8.5.12.1) from its levels in raster order; with
     * have_dc the DC is the value of the DC transform. */
    void scale4x4(const int64_t c[16], int list, int qp, bool have_dc, int64_t dc, int64_t d[4][4], Range &rg)
    {
        const uint8_t *w = pps_.matrix[list];
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++) {
                const int64_t ls = w[i * 4 + j] * norm4[qp % 6][class4(i, j)];
                const int64_t cij = c[i * 4 + j];
                // Below QP 24 the scale needs a rounded right shift. With a weight of 16 at
                // position (0, 0), QP 28 gives 16 * 16 = 256 and no shift, so a level of 1 becomes
                // 256.
                d[i][j] = qp >= 24 ? shl(cij * ls, qp / 6 - 4) : shr(cij * ls + shl(1, 3 - qp / 6), 4 - qp / 6);
            }
        // The DC has been scaled along with its own transform, so it replaces the entry instead of
        // being scaled twice. This must precede the checks and the row pass.
        if (have_dc)
            d[0][0] = dc;
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++)
                rg.check(d[i][j], "d");
    }

    // With first = 1, levels[0] belongs to scan position 1, as AC blocks are coded without their
    // DC. With first = 16 no level is read and the DC stands alone.
    void residual4x4(const int levels[16], int first, int list, int qp, bool have_dc, int64_t dc, Range &rg)
    {
        int64_t c[16] = {};
        bool any = have_dc && dc != 0;
        for (int k = first; k < 16; k++) {
            c[zigzag_4x4[k]] = levels[k - first];
            any |= levels[k - first] != 0;
        }
        // A block of zeros would give nothing but zeros, so it is neither transformed nor counted.
        if (!any)
            return;
        int64_t d[4][4];
        scale4x4(c, list, qp, have_dc, dc, d, rg);
        transform4x4(d, rg);
        out_->blocks++;
    }

    void residual8x8(const int levels[64], int list, int qp, Range &rg)
    {
        int64_t d[8][8];
        bool any = false;
        const uint8_t *w = pps_.matrix[list];
        int64_t c[64] = {};
        for (int k = 0; k < 64; k++) {
            c[zigzag_8x8[k]] = levels[k];
            any |= levels[k] != 0;
        }
        if (!any)
            return;
        for (int i = 0; i < 8; i++)
            for (int j = 0; j < 8; j++) {
                const int64_t ls = w[i * 8 + j] * norm8[qp % 6][class8(i, j)];
                const int64_t cij = c[i * 8 + j];
                // The 8x8 scale has two more fraction bits than the 4x4 one, so the left shift
                // begins at QP 36. With a weight of 16, a level of 1 at (0, 0) becomes 320 at QP
                // 36 and (320 + 1) >> 1 = 160 at QP 30.
                d[i][j] = qp >= 36 ? shl(cij * ls, qp / 6 - 6) : shr(cij * ls + shl(1, 5 - qp / 6), 6 - qp / 6);
                rg.check(d[i][j], "d");
            }
        transform8x8(d, rg);
        out_->blocks++;
    }

    /* Intra16x16 DC (8.5.10): dcY by block position, [y][x]. */
    void luma_dc(const int levels[16], int qp, int64_t dcy[4][4], Range &rg)
    {
        // The matrix is symmetric, so it also serves as its own transpose in the second product.
        static const int T[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
        int64_t c[4][4], tc[4][4];
        for (int k = 0; k < 16; k++)
            c[zigzag_4x4[k] / 4][zigzag_4x4[k] % 4] = levels[k];
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++) {
                tc[i][j] = 0;
                for (int k = 0; k < 4; k++)
                    tc[i][j] += T[i][k] * c[k][j];
            }
        // One factor, taken from position 0 of the intra luma list, scales all 16 values, because
        // each of them is the DC of some block.
        const int64_t ls = pps_.matrix[0][0] * norm4[qp % 6][0];
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++) {
                int64_t f = 0;
                for (int k = 0; k < 4; k++)
                    f += tc[i][k] * T[k][j];
                rg.check(f, "f (luma DC)");
                // A single level of 1 in the first place makes every f equal to 1; at QP 36 with a
                // weight of 16 each block then gets 160.
                dcy[i][j] = qp >= 36 ? shl(f * ls, qp / 6 - 6) : shr(f * ls + shl(1, 5 - qp / 6), 6 - qp / 6);
                rg.check(dcy[i][j], "dcY");
            }
    }

    /* 4:2:0 chroma DC (8.5.11): dcC by block position, [y][x]. */
    void chroma_dc(const int levels[4], int list, int qp, int64_t dcc[2][2], Range &rg)
    {
        const int64_t c[2][2] = {{levels[0], levels[1]}, {levels[2], levels[3]}};
        const int64_t f[2][2] = {{c[0][0] + c[0][1] + c[1][0] + c[1][1], c[0][0] - c[0][1] + c[1][0] - c[1][1]},
                                 {c[0][0] + c[0][1] - c[1][0] - c[1][1], c[0][0] - c[0][1] - c[1][0] + c[1][1]}};
        const int64_t ls = pps_.matrix[list][0] * norm4[qp % 6][0];
        for (int i = 0; i < 2; i++)
            for (int j = 0; j < 2; j++) {
                rg.check(f[i][j], "f (chroma DC)");
                // Unlike the luma DC this shift has no rounding term. With a weight of 16, f = 2
                // at QP 28 gives 512 * 16 = 8192, and 8192 >> 5 = 256.
                dcc[i][j] = shl(f[i][j] * ls, qp / 6) >> 5;
                rg.check(dcc[i][j], "dcC");
            }
    }

    // Limits luma QP plus offset to the legal span, maps it through the table and adds the
    // bit-depth offset, so the result is never negative. For 8-bit video, QP 30 with offset 2
    // gives index 32 and chroma QP 31.
    int chroma_qp(int comp) const
    {
        const int offset = comp ? pps_.second_chroma_qp_index_offset : pps_.chroma_qp_index_offset;
        const int bd_offset = 6 * (bd_c_ - 8);
        int qpi = qp_y_ + offset;
        qpi = qpi < -bd_offset ? -bd_offset : qpi > 51 ? 51 : qpi;
        const int qpc = qpi < 30 ? qpi : chroma_qp_table[qpi - 30];
        return qpc + bd_offset;
    }

    bool macroblock(int addr, std::string *why)
    {
        MbState &s = state_[(size_t)addr];
        // Clearing the counts first makes blocks that are not coded count as 0 for their
        // neighbours.
        s = MbState();
        where_ = "macroblock " + std::to_string(addr);
        const int type = sh_.type();
        uint32_t mb_type = r_.ue();
        bool intra = true;
        // P and B slices number their intra types after the inter types. In a P slice 12 becomes
        // intra type 7; in a B slice the shift is 23.
        if (type == 0) {
            if (mb_type < 5)
                intra = false;
            else
                mb_type -= 5;
        } else if (type == 1) {
            if (mb_type < 23)
                intra = false;
            else
                mb_type -= 23;
        }
        if (intra && mb_type > 25) {
            *why = where_ + ": mb_type out of range";
            return false;
        }
        // Raw samples follow on a byte boundary, 256 luma and 2 * 64 chroma. There are no levels
        // to check, and the running QP is left alone.
        if (intra && mb_type == 25) { /* I_PCM */
            while (!r_.byte_aligned())
                r_.u(1);
            for (int i = 0; i < 256; i++)
                r_.u(bd_y_);
            for (int i = 0; i < 128; i++)
                r_.u(bd_c_);
            // Raw blocks count as full, which pushes neighbouring blocks towards the tables for
            // high counts.
            for (int i = 0; i < 16; i++)
                s.luma[i] = 16;
            for (int c = 0; c < 2; c++)
                for (int i = 0; i < 4; i++)
                    s.chroma[c][i] = 16;
            s.decoded = true;
            return !r_.error();
        }

        const bool i16 = intra && mb_type >= 1;
        const bool i_nxn = intra && mb_type == 0;
        bool t8x8 = false;
        int cbp_luma = 0, cbp_chroma = 0;
        const bool p_slice = type == 0;
        const bool p8x8 = !intra && p_slice && mb_type >= 3;
        const bool b8x8 = !intra && !p_slice && mb_type == 22;
        const bool b_direct = !intra && !p_slice && mb_type == 0;
        bool small_parts = false; /* a sub-partition below 8x8 (or direct without 8x8 inference) */

        if (i_nxn) {
            // This flag comes before the prediction modes because it decides whether 4 or 16 of
            // them follow.
            if (pps_.transform_8x8_mode)
                t8x8 = r_.flag();
            for (int i = 0; i < (t8x8 ? 4 : 16); i++)
                if (!r_.flag())
                    r_.u(3);
        }
        if (intra) {
            if (r_.ue() > 3) {
                *why = where_ + ": intra_chroma_pred_mode out of range";
                return false;
            }
        } else if (p8x8 || b8x8) {
            uint32_t sub[4];
            // All four sub-types come first in the stream, then all reference indices, then all
            // vectors, so the types must be kept for the later loops.
            for (int i = 0; i < 4; i++) {
                sub[i] = r_.ue();
                if (sub[i] > (p_slice ? 3u : 12u)) {
                    *why = where_ + ": sub_mb_type out of range";
                    return false;
                }
                const int parts = p_slice ? p_sub_parts[sub[i]] : b_sub_parts[sub[i]];
                // Direct prediction has no coded partitions; whether it works on blocks smaller
                // than 8x8 depends on the SPS. The outcome decides below whether an 8x8 transform
                // may be signalled.
                if (!p_slice && sub[i] == 0)
                    small_parts |= !sps_.direct_8x8_inference;
                else
                    small_parts |= parts > 1;
            }
            for (int list = 0; list < 2; list++)
                for (int i = 0; i < 4; i++) {
                    const int mode = p_slice ? 1 : b_sub_modes[sub[i]];
                    // P type 4 states that every reference index is 0, so none is in the stream.
                    const bool ref0 = p_slice && mb_type == 4;
                    if ((mode >> list & 1) && !ref0 && !ref_idx(sh_.num_ref_idx_active[list])) {
                        *why = where_ + ": ref_idx out of range";
                        return false;
                    }
                }
            for (int list = 0; list < 2; list++)
                for (int i = 0; i < 4; i++) {
                    const int mode = p_slice ? 1 : b_sub_modes[sub[i]];
                    const int parts = p_slice ? p_sub_parts[sub[i]] : b_sub_parts[sub[i]];
                    if (mode >> list & 1)
                        for (int k = 0; k < parts; k++) {
                            // Horizontal and vertical vector differences are read just to move the
                            // bit position forward.
                            r_.se();
                            r_.se();
                        }
                }
        } else if (!b_direct) {
            // The default of list 0 twice is right for every P type; B types overwrite what they
            // use.
            int parts, modes[2] = {1, 1};
            if (p_slice)
                parts = mb_type == 0 ? 1 : 2;
            else if (mb_type > 21) {
                *why = where_ + ": mb_type out of range";
                return false;
            } else
                b_partition_modes((int)mb_type, &parts, modes);
            for (int list = 0; list < 2; list++)
                for (int i = 0; i < parts; i++)
                    if ((modes[i] >> list & 1) && !ref_idx(sh_.num_ref_idx_active[list])) {
                        *why = where_ + ": ref_idx out of range";
                        return false;
                    }
            for (int list = 0; list < 2; list++)
                for (int i = 0; i < parts; i++)
                    if (modes[i] >> list & 1) {
                        r_.se();
                        r_.se();
                    }
        }

        if (i16) {
            // Intra 16x16 types carry the coded block pattern in their number. For type 18, 17 / 4
            // = 4 and 4 % 3 = 1, so chroma has DC only, and being 13 or more means all luma AC
            // blocks are coded.
            cbp_chroma = ((int)(mb_type - 1) / 4) % 3;
            cbp_luma = mb_type >= 13 ? 15 : 0;
        } else {
            const uint32_t code = r_.ue();
            if (code > 47) {
                *why = where_ + ": coded_block_pattern out of range";
                return false;
            }
            // The low four bits flag the 8x8 luma blocks and the rest is the chroma mode, 0 to 2:
            // pattern 47 means all luma, chroma DC and AC.
            const int cbp = i_nxn ? t_.cbp_intra[code] : t_.cbp_inter[code];
            cbp_luma = cbp & 15;
            cbp_chroma = cbp >> 4;
            // For inter macroblocks the transform size comes after the pattern, and just when luma
            // is coded and no partition is smaller than 8x8.
            if (cbp_luma && pps_.transform_8x8_mode && !intra && !small_parts &&
                (!b_direct || sps_.direct_8x8_inference))
                t8x8 = r_.flag();
        }

        // Intra 16x16 always codes its DC block, so it carries a QP delta even when the pattern is
        // 0.
        if (cbp_luma || cbp_chroma || i16) {
            const int bd_offset = 6 * (bd_y_ - 8);
            const int delta = r_.se();
            if (delta < -(26 + bd_offset / 2) || delta > 25 + bd_offset / 2) {
                *why = where_ + ": mb_qp_delta out of range";
                return false;
            }
            // The QP wraps around, and the added 52 keeps the left operand of % from going
            // negative. For 8-bit video, 50 + 5 + 52 = 107 and 107 % 52 = 3.
            qp_y_ = ((qp_y_ + delta + 52 + 2 * bd_offset) % (52 + bd_offset)) - bd_offset;
            if (!residual(addr, s, intra, i16, t8x8, cbp_luma, cbp_chroma, why))
                return false;
        }
        s.decoded = true;
        return !r_.error();
    }

    bool residual(int addr, MbState &s, bool intra, bool i16, bool t8x8, int cbp_luma, int cbp_chroma,
                  std::string *why)
    {
        // The list and shift formulas need the QP with the bit-depth offset added, which starts at
        // 0. Lossless blocks are still parsed below, since their counts steer later table choices,
        // but they skip scaling and checks.
        const int qp = qp_y_ + 6 * (bd_y_ - 8);
        /* Lossless macroblocks bypass the transform. */
        const bool bypass = sps_.transform_bypass && qp == 0;
        int levels[16], total;
        int64_t dcy[4][4] = {};
        if (i16) {
            // The DC block uses the context of luma block 0. Its count is not stored, so
            // neighbours see the AC count alone.
            if (!block(predict_nc(addr, 0, 0, 4, -1), 16, levels, &total)) {
                *why = where_ + ": luma DC block does not parse";
                return false;
            }
            kind_ = "luma DC";
            if (!bypass)
                luma_dc(levels, qp, dcy, range_y_);
        }
        int levels8[4][64] = {};
        for (int b8 = 0; b8 < 4; b8++)
            for (int b4 = 0; b4 < 4; b4++) {
                // Blocks are coded by 8x8 quarter, then inside the quarter. Quarter 3, block 1
                // lies at x = 3, y = 2.
                const int x = 2 * (b8 & 1) + (b4 & 1), y = 2 * (b8 >> 1) + (b4 >> 1);
                kind_ = std::string(i16 ? "intra 16x16" : intra ? "intra" : "inter") + " luma 4x4 block " +
                        std::to_string(4 * b8 + b4);
                if (!(cbp_luma >> b8 & 1)) {
                    if (i16 && !bypass)
                        residual4x4(levels, 16, 0, qp, true, dcy[y][x], range_y_); /* the DC alone */
                    continue;
                }
                const int max = i16 ? 15 : 16;
                if (!block(predict_nc(addr, x, y, 4, -1), max, levels, &total)) {
                    *why = where_ + ": luma block does not parse";
                    return false;
                }
                s.luma[y * 4 + x] = (uint8_t)total;
                if (bypass)
                    continue;
                if (t8x8)
                    for (int k = 0; k < 16; k++)
                        levels8[b8][4 * k + b4] = levels[k];
                else
                    residual4x4(levels, i16 ? 1 : 0, intra ? 0 : 3, qp, i16, dcy[y][x], range_y_);
            }
        if (t8x8 && !bypass)
            for (int b8 = 0; b8 < 4; b8++)
                if (cbp_luma >> b8 & 1) {
                    kind_ = std::string(intra ? "intra" : "inter") + " luma 8x8 block " + std::to_string(b8);
                    residual8x8(levels8[b8], intra ? 6 : 7, qp, range_y_);
                }

        int64_t dcc[2][2][2] = {};
        int qpc[2];
        // Both DC blocks precede any AC block in the stream, so the DC results are kept until the
        // second loop.
        for (int c = 0; c < 2; c++) {
            qpc[c] = chroma_qp(c);
            if (!(cbp_chroma & 3))
                continue;
            int dc[16];
            if (!block(-1, 4, dc, &total)) {
                *why = where_ + ": chroma DC block does not parse";
                return false;
            }
            kind_ = c ? "Cr DC" : "Cb DC";
            if (!bypass)
                chroma_dc(dc, intra ? 1 + c : 4 + c, qpc[c], dcc[c], range_c_);
        }
        for (int c = 0; c < 2; c++)
            for (int b = 0; b < 4; b++) {
                const int x = b & 1, y = b >> 1;
                kind_ = std::string(c ? "Cr" : "Cb") + " 4x4 block " + std::to_string(b);
                // Stays zero when the pattern codes DC only, so residual4x4() then works on the DC
                // value alone.
                int ac[16] = {};
                if (cbp_chroma & 2) {
                    if (!block(predict_nc(addr, x, y, 2, c), 15, ac, &total)) {
                        *why = where_ + ": chroma AC block does not parse";
                        return false;
                    }
                    s.chroma[c][b] = (uint8_t)total;
                }
                // Lists 1 and 2 are intra Cb and Cr, 4 and 5 their inter counterparts.
                if (cbp_chroma && !bypass)
                    residual4x4(ac, 1, intra ? 1 + c : 4 + c, qpc[c], true, dcc[c][y][x], range_c_);
            }
        return true;
    }
};

} // namespace

// True means that the slice could be parsed, not that its values are in range: for that the caller
// must look at the counters in range. They are added to and not cleared here, so one object can
// gather several slices.
bool check_slice_residual_range(const Nal &nal, const Sps &sps, const Pps &pps, const CavlcTables &tables,
                                ResidualRange *range, std::string *why)
{
    SliceHeader sh;
    if (!tables.loaded) {
        *why = "the CAVLC tables are not loaded";
        return false;
    }
    if (pps.entropy_coding_mode || sps.chroma_format_idc != 1 || sps.mb_adaptive_frame_field) {
        *why = "not a progressive 4:2:0 CAVLC stream";
        return false;
    }
    if (!parse_slice_header(nal, sps, pps, &sh)) {
        *why = "slice header does not parse";
        return false;
    }
    // The reader sizes its state by frame height and uses the frame zig-zag scans, neither of
    // which suits a field.
    if (sh.field_pic) {
        *why = "field picture";
        return false;
    }
    SliceReader reader(nal, sps, pps, sh, tables, range);
    return reader.read(why);
}

} // namespace h264
