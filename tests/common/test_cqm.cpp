/*
 * Quant matrices: the default lists against the H.264 table files, the
 * quant-matrix file reader and the per-QP table build.
 */
#include "common/context.h"
#include "common/cqm.h"
#include "tests/common/table_file.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdarg.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Collects messages across calls; SetUp and read() empty it, so a test can compare it with the
// exact text of one call.
std::string g_log;

// Ignores the level, so a message of any severity that reaches it breaks a test that expects an
// empty log. Text beyond 511 characters is cut.
void capture_log(void *opaque, int level, const char *fmt, va_list args)
{
    char line[512];
    vsnprintf(line, sizeof(line), fmt, args);
    g_log += line;
}

// H.264 chroma QP by luma QP: equal up to 29, then rising more slowly, to 39 at 51.
const uint8_t chroma_qp_table[52] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
    26, 27, 28, 29, 29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39,
};

// Sets up by hand the few encoder fields these tests need; each test gets a fresh encoder and a
// temporary file of its own.
struct CqmTables : ::testing::Test {
    zarn_encoder *h = nullptr;
    // The encoder keeps a pointer to this array, so it must live as long as h.
    uint8_t chroma_qp[ZARN_QP_MAX + 1];
    std::string path;

    void SetUp() override
    {
        // Fields not set below stay zero, including the table pointers that TearDown passes on for
        // freeing in tests that build nothing.
        h = (zarn_encoder *)calloc(1, sizeof(zarn_encoder));
        h->param.pf_log = capture_log;
        h->param.i_log_level = ZARN_LOG_DEBUG;
        h->param.i_csp = ZARN_CSP_I420;
        // The two values differ so that bias tables built with one can be told from those built
        // with the other.
        h->param.analyse.i_deadzone[0] = 21;
        h->param.analyse.i_deadzone[1] = 11;
        h->param.analyse.b_8x8dct = 1;
        h->param.b_cabac = 1;
        // The limits start fully open, so any narrowing seen after a build comes from the build
        // itself.
        for (int t = 0; t < 3; t++) {
            h->param.rc.i_qp_min_type[t] = 0;
            h->param.rc.i_qp_max_type[t] = ZARN_QP_MAX;
        }
        h->sps->i_chroma_format_idc = ZARN_CHROMA_420;
        h->sps->i_profile_idc = 100;
        /* The chroma QP of each luma QP in the build's QP range (no offset). */
        for (int q = 0; q <= ZARN_QP_MAX; q++) {
            // Shifts q to the H.264 scale, where high bit depths start below 0. Negative QPs map
            // to themselves, the rest go through the table, and the offset is added back. With
            // offset 0, QP 40 gives 36, and QPs above 51 give 39.
            int qpi = zarn_clip3(q - ZARN_QP_BD_OFFSET, -ZARN_QP_BD_OFFSET, 51);
            chroma_qp[q] = (uint8_t)((qpi < 0 ? qpi : chroma_qp_table[qpi]) + ZARN_QP_BD_OFFSET);
        }
        h->chroma_qp_map = chroma_qp;
        use_lists(zarn_cqm_flat16, zarn_cqm_flat16);
        g_log.clear();
        // mkstemp writes the unique name into this array, so it cannot be a string literal. The
        // descriptor is closed at once because read() opens the file by name.
        char name[] = "/tmp/zarn-cqm-XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path = name;
    }
    void TearDown() override
    {
        // The tables hang off h, so they must go before h does.
        zarn_cqm_free_tables(h);
        free(h);
        unlink(path.c_str());
    }
    void use_lists(const uint8_t *list4, const uint8_t *list8)
    {
        // Slots 0 to 3 hold 4x4 lists and 4 to 7 hold 8x8 lists. Just the pointers are stored, so
        // a caller's local list must stay alive through the build.
        for (int i = 0; i < 4; i++) {
            h->pps->scaling_list[i] = list4;
            h->pps->scaling_list[4 + i] = list8;
        }
    }
    int read(const std::string &text)
    {
        // Binary mode keeps "\r\n" as written, and opening truncates the text of the previous
        // call.
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        g_log.clear();
        return zarn_cqm_read_file(h, path.c_str());
    }
};

// The separator also follows the last number: numbers(3, 20, ",") gives "20,20,20," and a newline.
std::string numbers(int count, int value, const char *sep = " ")
{
    std::string s;
    for (int i = 0; i < count; i++)
        s += std::to_string(value) + sep;
    return s + "\n";
}

// A vector makes EXPECT_EQ compare contents; two plain pointers would be compared by address.
std::vector<uint8_t> bytes(const uint8_t *p, int n)
{
    return std::vector<uint8_t>(p, p + n);
}

} // namespace

TEST(CqmLists, DefaultListsAgreeWithTheStandard)
{
    auto lists = read_table_file("scaling-lists.txt");
    auto scans = read_table_file("scans.txt");
    // The sizes are checked first because the loops index the lists by scan position.
    ASSERT_EQ(lists["4x4"].size(), 16u);
    ASSERT_EQ(lists["8x8"].size(), 64u);
    /* The standard lists them in zig-zag order; ours are raster order. */
    for (auto &r : scans["4x4_zigzag"]) {
        // Column 0 is the scan position and column 3 the raster index, which links a list row to
        // its place in our array.
        int idx = std::stoi(r[0]), raster = std::stoi(r[3]);
        EXPECT_EQ(zarn_cqm_jvt4i[raster], std::stoi(lists["4x4"][idx][1]));
        EXPECT_EQ(zarn_cqm_jvt4p[raster], std::stoi(lists["4x4"][idx][2]));
    }
    for (auto &r : scans["8x8_zigzag"]) {
        int idx = std::stoi(r[0]), raster = std::stoi(r[3]);
        EXPECT_EQ(zarn_cqm_jvt8i[raster], std::stoi(lists["8x8"][idx][1]));
        EXPECT_EQ(zarn_cqm_jvt8p[raster], std::stoi(lists["8x8"][idx][2]));
    }
    // Compares addresses: the slots must point at these very arrays, not at equal copies.
    EXPECT_EQ(zarn_cqm_jvt[2], zarn_cqm_jvt4i);
    EXPECT_EQ(zarn_cqm_jvt[7], zarn_cqm_jvt8p);
}

TEST_F(CqmTables, EmptyFileGivesFlatListsAndSuccess)
{
    // Fills two lists with 1 so that the flat result proves the reader wrote them.
    memset(h->param.cqm4iy, 1, 16);
    memset(h->param.cqm8py, 1, 64);
    EXPECT_EQ(read(""), 0);
    EXPECT_EQ(h->param.i_cqm, ZARN_CQM_CUSTOM);
    EXPECT_EQ(bytes(h->param.cqm4iy, 16), bytes(zarn_cqm_flat16, 16));
    EXPECT_EQ(bytes(h->param.cqm8py, 64), bytes(zarn_cqm_flat16, 64));
    EXPECT_EQ(g_log, "");
}

TEST_F(CqmTables, UnreadableFileFails)
{
    // Starts from another value, to show that i_cqm becomes custom even when the file cannot be
    // opened.
    h->param.i_cqm = ZARN_CQM_FLAT;
    std::string missing = path + "-missing";
    EXPECT_EQ(zarn_cqm_read_file(h, missing.c_str()), -1);
    EXPECT_EQ(h->param.i_cqm, ZARN_CQM_CUSTOM);
    EXPECT_EQ(g_log, "can't open file '" + missing + "'\n");
}

TEST_F(CqmTables, ListsByNameInAnyOrder)
{
    // Mixes commas, tabs, CRLF and values on the name's own line, and puts an inter list before
    // the intra ones, so neither separator nor order may matter.
    std::string text = "# a custom matrix\n"
                       "INTER4X4_LUMA =\n" + numbers(16, 20, ",") +
                       "INTRA4X4_CHROMAU =\r\n" + numbers(16, 30, "\r\n") +
                       "INTRA4X4_LUMA = 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"
                       "INTRA8X8_LUMA =\n" + numbers(64, 40, "\t") +
                       "INTER8X8_LUMA = 0\n";
    ASSERT_EQ(read(text), 0) << g_log;
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(h->param.cqm4iy[i], i + 1);
    EXPECT_EQ(bytes(h->param.cqm4py, 16), std::vector<uint8_t>(16, 20));
    EXPECT_EQ(bytes(h->param.cqm4ic, 16), std::vector<uint8_t>(16, 30));
    EXPECT_EQ(bytes(h->param.cqm4pc, 16), std::vector<uint8_t>(16, 16)); /* missing: flat */
    EXPECT_EQ(bytes(h->param.cqm8iy, 64), std::vector<uint8_t>(64, 40));
    EXPECT_EQ(bytes(h->param.cqm8py, 64), bytes(zarn_cqm_jvt8p, 64)); /* first value 0: default */
}

TEST_F(CqmTables, BadListsFailButEveryListIsRead)
{
    // Each text has one faulty list and one expected message. 4294967312 is 2^32 + 16, which would
    // wrap to the valid value 16 in 32 bits.
    struct {
        std::string text;
        const char *message;
    } cases[] = {
        /* 15 numbers, then the next list's numbers: still too few for this one */
        {"INTRA4X4_LUMA " + numbers(15, 20) + "INTER4X4_LUMA " + numbers(16, 20),
         "not enough coefficients in list 'INTRA4X4_LUMA'\n"},
        {"INTRA4X4_LUMA " + numbers(15, 20), "not enough coefficients in list 'INTRA4X4_LUMA'\n"},
        {"INTRA4X4_LUMA 20 256 " + numbers(14, 20), "bad coefficient in list 'INTRA4X4_LUMA'\n"},
        {"INTRA4X4_LUMA 20 0 " + numbers(14, 20), "bad coefficient in list 'INTRA4X4_LUMA'\n"},
        /* digit strings far beyond int must not overflow into a valid value */
        {"INTRA4X4_LUMA 20 4294967312 " + numbers(14, 20), "bad coefficient in list 'INTRA4X4_LUMA'\n"},
        {"INTRA4X4_LUMA 99999999999999999999999999999999999999 " + numbers(15, 20),
         "bad coefficient in list 'INTRA4X4_LUMA'\n"},
        /* the numbers of a comment do not count */
        {"INTRA4X4_LUMA " + numbers(8, 20) + "# 1 2 3 4 5 6 7 8\n" + numbers(7, 20),
         "not enough coefficients in list 'INTRA4X4_LUMA'\n"},
    };
    for (auto &c : cases) {
        // A good list is appended to each bad text; the call must still return -1 although this
        // last list is fine.
        EXPECT_EQ(read(c.text + "INTER8X8_LUMA " + numbers(64, 50)), -1) << c.text;
        // Equality with the whole log also proves that the fault is reported just once.
        EXPECT_EQ(g_log, c.message) << c.text;
        EXPECT_EQ(h->param.cqm8py[63], 50) << "later lists are still read";
    }
    /* A negative number reads as its magnitude. */
    EXPECT_EQ(read("INTRA4X4_LUMA -5 " + numbers(15, 20)), 0);
    EXPECT_EQ(h->param.cqm4iy[0], 5);
}

TEST_F(CqmTables, ChromaEightByEightListsOnlyFor444)
{
    std::string text = "INTRA8X8_CHROMA " + numbers(64, 60) + "INTER8X8_CHROMAV " + numbers(64, 70);
    // The marker value 1 must survive: outside 4:4:4 the field is not even reset to flat.
    memset(h->param.cqm8ic, 1, 64);
    ASSERT_EQ(read(text), 0);
    EXPECT_EQ(h->param.cqm8ic[0], 1) << "not read outside 4:4:4";
#if ZARN_CHROMA_ALL
    // The same text now fills both lists, so the names with no suffix and with V are both
    // accepted.
    h->param.i_csp = ZARN_CSP_I444;
    ASSERT_EQ(read(text), 0);
    EXPECT_EQ(bytes(h->param.cqm8ic, 64), std::vector<uint8_t>(64, 60));
    EXPECT_EQ(bytes(h->param.cqm8pc, 64), std::vector<uint8_t>(64, 70));
#endif
}

/* The multiplier of a QP: the base multiplier scaled by 2^(1 - QP/6) (4x4) or
 * 2^(-QP/6) (8x8), rounded half up. */
static int expected_mf(int base, int q, int size)
{
    // q / 6 is an integer division, so the scale halves once every six QPs; the step within the
    // six is already in base. Base 13107 at q 12 for 4x4 gives 6553.5, rounded to 6554.
    double scale = pow(2.0, (size == 16 ? 1 : 0) - q / 6);
    return (int)floor(base * scale + 0.5);
}

TEST_F(CqmTables, FlatTablesAndSharing)
{
    // The limits differ per type (10 to 12 and 40 to 42), so the overall minimum and maximum
    // checked at the end must be the smallest and the largest of them.
    int qp_min[3], qp_max[3];
    for (int t = 0; t < 3; t++) {
        h->param.rc.i_qp_min_type[t] = qp_min[t] = 10 + t;
        h->param.rc.i_qp_max_type[t] = qp_max[t] = 40 + t;
    }
    ASSERT_EQ(zarn_cqm_build_tables(h), 0) << g_log;
    zarn_quant_tables *qt = &h->quant_tables;
    // A flat entry of 16 cancels the factor 16, leaving base 13107: doubled at QP 0 and unscaled
    // at QP 6. The dequant values are 16 * 10 and 16 * 20.
    EXPECT_EQ(qt->mf_4x4[0][0][0], 26214);
    EXPECT_EQ(qt->mf_4x4[0][6][0], 13107);
    EXPECT_EQ(qt->dequant_4x4[0][0][0], 160);
    EXPECT_EQ(qt->dequant_8x8[0][0][0], 320);
    /* Equal lists share tables; the biases only with an equal deadzone. */
    for (int i = 1; i < 4; i++) {
        // These compare pointers, so they test sharing and not merely equal contents.
        EXPECT_EQ(qt->mf_4x4[i], qt->mf_4x4[0]);
        EXPECT_EQ(qt->dequant_4x4[i], qt->dequant_4x4[0]);
    }
    // Slots 0 and 1 have the same list but deadzones 21 and 11, so they need separate biases.
    EXPECT_NE(qt->bias_4x4[1], qt->bias_4x4[0]);
    EXPECT_EQ(qt->bias_4x4[2], qt->bias_4x4[0]);
    EXPECT_EQ(qt->bias_4x4[3], qt->bias_4x4[1]);
    EXPECT_EQ(qt->mf_8x8[1], qt->mf_8x8[0]);
    EXPECT_EQ(qt->mf_8x8[2], nullptr) << "8x8 chroma lists only in 4:4:4";
    /* Flat lists leave the QP limits alone. */
    for (int t = 0; t < 3; t++) {
        EXPECT_EQ(h->param.rc.i_qp_min_type[t], qp_min[t]);
        EXPECT_EQ(h->param.rc.i_qp_max_type[t], qp_max[t]);
    }
    EXPECT_EQ(h->param.rc.i_qp_min, 10);
    EXPECT_EQ(h->param.rc.i_qp_max, 42);
}

TEST_F(CqmTables, TablesFollowTheScalingLists)
{
    /* Distinct lists in every slot, 4:4:4 so that all eight are used. */
    uint8_t lists[8][64];
    // Values run from 4 to 203, so no division by zero. As 7 and 200 have no common factor, the 64
    // entries of a list all differ, and a wrong position shows up.
    for (int l = 0; l < 8; l++)
        for (int i = 0; i < 64; i++)
            lists[l][i] = (uint8_t)(4 + (i * 7 + l * 13) % 200);
    for (int l = 0; l < 8; l++)
        h->pps->scaling_list[l] = lists[l];
    h->sps->i_chroma_format_idc = ZARN_CHROMA_444;
    h->mb.b_lossless = 1; /* no QP limits: this test is about the tables */
    ASSERT_EQ(zarn_cqm_build_tables(h), 0) << g_log;
    zarn_quant_tables *qt = &h->quant_tables;
    static const int quant4[6][3] = {{13107, 8066, 5243}, {11916, 7490, 4660}, {10082, 6554, 4194},
                                     {9362, 5825, 3647},  {8192, 5243, 3355},  {7282, 4559, 2893}};
    static const int dequant4[6][3] = {{10, 13, 16}, {11, 14, 18}, {13, 16, 20},
                                       {14, 18, 23}, {16, 20, 25}, {18, 23, 29}};
    const int deadzone[4] = {21, 11, 21, 11};
    for (int l = 0; l < 4; l++)
        for (int q = 0; q <= ZARN_QP_MAX_SPEC; q++)
            for (int i = 0; i < 16; i++) {
                // The class counts the odd coordinates: i 0 gives 0, i 1 gives 1 and i 5 (row 1,
                // column 1) gives 2.
                int c = (i >> 2 & 1) + (i & 1);
                // Adding half the divisor rounds to nearest: 13107 with entry 4 gives (209712 + 2)
                // / 4 = 52428.
                int base = (16 * quant4[q % 6][c] + lists[l][i] / 2) / lists[l][i];
                int mf = expected_mf(base, q, 16);
                ASSERT_EQ(qt->dequant_4x4[l][q % 6][i], lists[l][i] * dequant4[q % 6][c]);
                // The shift needs 64 bits, as from q 48 on it is at least 31. A base of 13107 at q
                // 0 gives 8388608 / 13107 = 640.
                ASSERT_EQ(qt->inverse_mf_4x4[l][q][i], (int)((1LL << (q / 6 + 23)) / base));
                // The bias formulas below divide by mf, so a multiplier that rounded to 0 is
                // passed over.
                if (!mf)
                    continue;
                ASSERT_EQ(qt->mf_4x4[l][q][i], (ucoef)mf) << l << " " << q << " " << i;
                ASSERT_EQ(qt->nearest_bias_4x4[l][q][i], 32768 / mf);
                // The deadzone bias is capped by the nearest-rounding bias. For mf 13107, deadzone
                // 21 gives 28057 / 13107 = 2, equal to the cap of 2, and deadzone 11 gives 1.
                ASSERT_EQ(qt->bias_4x4[l][q][i],
                          std::min((deadzone[l] * 1024 + mf / 2) / mf, 32768 / mf));
            }
    static const int quant8[6][6] = {
        {13107, 11428, 20972, 12222, 16777, 15481}, {11916, 10826, 19174, 11058, 14980, 14290},
        {10082, 8943, 15978, 9675, 12710, 11985},   {9362, 8228, 14913, 8931, 11984, 11259},
        {8192, 7346, 13159, 7740, 10486, 9777},     {7282, 6428, 11570, 6830, 9118, 8640}};
    static const int dequant8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26},
                                       {26, 23, 42, 24, 33, 31}, {28, 25, 45, 26, 35, 33},
                                       {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};
    /* Class of an 8x8 position from its row and column modulo 4. */
    auto class8 = [](int i) {
        // Even row and column give class 0 at (0,0), 2 at (2,2) and 4 otherwise; both odd give 1.
        // With one odd, the class is 3 if the even one is 0 and 5 if it is 2.
        int r = (i >> 3) & 3, c = i & 3;
        if (r % 2 == 0 && c % 2 == 0)
            return r == 0 && c == 0 ? 0 : r == 2 && c == 2 ? 2 : 4;
        if (r % 2 == 1 && c % 2 == 1)
            return 1;
        return (r == 0 || c == 0) ? 3 : 5;
    };
    for (int l = 0; l < 4; l++)
        for (int q = 0; q <= ZARN_QP_MAX_SPEC; q++)
            for (int i = 0; i < 64; i++) {
                int c = class8(i);
                // The 8x8 lists start at slot 4, while the tables built from them are indexed from
                // 0.
                int base = (16 * quant8[q % 6][c] + lists[4 + l][i] / 2) / lists[4 + l][i];
                int mf = expected_mf(base, q, 64);
                ASSERT_EQ(qt->dequant_8x8[l][q % 6][i], lists[4 + l][i] * dequant8[q % 6][c]) << i;
                ASSERT_EQ(qt->inverse_mf_8x8[l][q][i], (int)((1LL << (q / 6 + 24)) / base));
                if (!mf)
                    continue;
                ASSERT_EQ(qt->mf_8x8[l][q][i], (ucoef)mf) << l << " " << q << " " << i;
                ASSERT_EQ(qt->nearest_bias_8x8[l][q][i], 32768 / mf);
                ASSERT_EQ(qt->bias_8x8[l][q][i],
                          std::min((deadzone[l] * 1024 + mf / 2) / mf, 32768 / mf));
            }
    /* No sharing between distinct lists. */
    for (int l = 1; l < 4; l++) {
        EXPECT_NE(qt->mf_4x4[l], qt->mf_4x4[0]);
        EXPECT_NE(qt->mf_8x8[l], qt->mf_8x8[0]);
    }
}

TEST_F(CqmTables, SmallListEntryRaisesQpMin)
{
    /* An entry 1 at a class-0 position: the base multiplier is 16 x 13107, and
     * at low QPs the multiplier exceeds 65535. */
    uint8_t list[64];
    memset(list, 16, 64);
    // One entry in one list is enough: the limits of all three types must rise.
    list[0] = 1;
    use_lists(zarn_cqm_flat16, zarn_cqm_flat16);
    h->pps->scaling_list[0] = list;
    ASSERT_EQ(zarn_cqm_build_tables(h), 0) << g_log;
    static const int quant4_class0[6] = {13107, 11916, 10082, 9362, 8192, 7282};
    // The product is 419424; a 16-bit ucoef keeps just 26208 of it, which is why such QPs have to
    // be excluded.
    EXPECT_EQ(h->quant_tables.mf_4x4[0][0][0], (ucoef)(2 * 16 * 13107));
    int highest = -1;
    for (int q = 0; q <= ZARN_QP_MAX_SPEC; q++)
        if (expected_mf(16 * quant4_class0[q % 6], q, 16) > 65535)
            highest = q;
    // At QP 16 the multiplier is 16 * 8192 / 2 = 65536, one too many; at QP 17 it is 16 * 7282 / 2
    // = 58256 and fits.
    EXPECT_EQ(highest, 16);
    for (int t = 0; t < 3; t++)
        EXPECT_EQ(h->param.rc.i_qp_min_type[t], highest + 1);
    EXPECT_EQ(h->param.rc.i_qp_min, highest + 1);

    /* With the QP ceiling below that, no QP is left. */
    zarn_cqm_free_tables(h);
    // The minimum of 17 from the first build is still in h->param, so a maximum of 10 for a single
    // type leaves an empty range.
    h->param.rc.i_qp_max_type[1] = 10;
    g_log.clear();
    EXPECT_EQ(zarn_cqm_build_tables(h), -1);
    EXPECT_EQ(g_log, "Impossible QP constraints for CQM (min=17, max=10)\n");
}

TEST_F(CqmTables, LargeListEntryLowersQpMax)
{
    /* 255 everywhere: the multiplier reaches 0 at the top of the 9/10-bit ranges. */
    uint8_t list[64];
    memset(list, 255, 64);
    use_lists(list, list);
    ASSERT_EQ(zarn_cqm_build_tables(h), 0) << g_log;
    // Starts one above the top QP, so if no multiplier is 0 the expected limit stays ZARN_QP_MAX.
    int lowest_zero = ZARN_QP_MAX + 1;
    for (int q = 0; q <= ZARN_QP_MAX_SPEC; q++)
        for (int i = 0; i < 16; i++)
            if (!h->quant_tables.mf_4x4[0][q][i] && q < lowest_zero)
                lowest_zero = q;
    // The 8x8 tables are searched too, since either size can reach 0 first and the lower QP
    // decides.
    for (int q = 0; q <= ZARN_QP_MAX_SPEC; q++)
        for (int i = 0; i < 64; i++)
            if (!h->quant_tables.mf_8x8[0][q][i] && q < lowest_zero)
                lowest_zero = q;
    for (int t = 0; t < 3; t++)
        EXPECT_EQ(h->param.rc.i_qp_max_type[t], std::min(ZARN_QP_MAX, lowest_zero - 1));
#if ZARN_BIT_DEPTH == 8
    // At QP 51 the smallest 4x4 base is (16 * 3647 + 127) / 255 = 229, and 229 / 128 still rounds
    // to 2.
    EXPECT_EQ(lowest_zero, ZARN_QP_MAX + 1) << "8-bit QPs all stay usable";
#endif
}

TEST_F(CqmTables, CavlcBelowHighKeepsQpMaxAbove12)
{
    h->param.b_cabac = 0;
    h->sps->i_profile_idc = 77;
    // A ceiling of 5 must be lifted to 13, the first QP above 12.
    for (int t = 0; t < 3; t++)
        h->param.rc.i_qp_max_type[t] = 5;
    ASSERT_EQ(zarn_cqm_build_tables(h), 0) << g_log;
    for (int t = 0; t < 3; t++)
        EXPECT_EQ(h->param.rc.i_qp_max_type[t], 13);
}

TEST_F(CqmTables, DenoiseOffsetsAboveTheCodedRange)
{
    ASSERT_EQ(zarn_cqm_build_tables(h), 0);
    // Indexed by row, then category, then coefficient. Odd categories have 64 coefficients and
    // even ones 16, hence the c & 1 in the loops.
    ucoef(*d)[4][64] = h->denoise_offsets_high_qp;
    ASSERT_NE(d, nullptr);
    // The largest offset: 32767 at 8 bits. The last row, 17, must reach it everywhere.
    const int cap = (1 << (7 + ZARN_BIT_DEPTH)) - 1;
    for (int c = 0; c < 4; c++)
        for (int i = 0; i < (c & 1 ? 64 : 16); i++)
            EXPECT_EQ(d[17][c][i], (ucoef)cap);
    for (int q = 0; q < 12; q++) {
        EXPECT_EQ(d[q][0][0], 0) << "luma starts at the 12th row";
        EXPECT_EQ(d[q][2][0], 0) << "chroma DC likewise";
    }
    EXPECT_GT(d[0][2][1], 0) << "chroma AC from the first row";
    // Offsets may stay level, at 0 or at the cap, but must not fall as the row rises.
    for (int c = 0; c < 4; c++)
        for (int i = 0; i < (c & 1 ? 64 : 16); i++)
            for (int q = 1; q < 18; q++)
                EXPECT_GE(d[q][c][i], d[q - 1][c][i]);
    /* row 16, luma 4x4 position 0: pos = 5/6 */
    int start = h->quant_tables.inverse_mf_4x4[1][ZARN_QP_MAX_SPEC][0];
    // Row 16 is the fifth step after row 11, hence 5/6. If ZARN_QP_MAX_SPEC is 51, start is 2^31 /
    // 9362 = 229383 and the offset comes to 1258.
    double v = start * 0.003 * (pow(2.0, 1.8 * 5.0 / 6.0) - 1.0) + 0.5;
    // The cap is applied before the cast, because a larger value might not fit in ucoef.
    EXPECT_EQ(d[16][0][0], (ucoef)std::min(v, (double)cap));
}
