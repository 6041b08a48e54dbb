/*
 * Feeds keys and values to zarn_param_set_by_name and checks both the result code and the fields
 * it leaves in the record. A result of 0 means accepted, -1 an unknown key and -2 a bad value. The
 * fixture holds one record that successive calls keep changing, so within a test the order of
 * calls matters unless reset() comes between them. Several tests also fix what a refused value
 * leaves behind, because a failed call may already have stored something.
 */
#include "common/common.h"
#include "common/cpu.h"

#include <gtest/gtest.h>

#include <string>

namespace {

/* The parser's text values are private copies the caller owns; release them so
 * the leak checker sees only real leaks. */
class ParamParse : public testing::Test {
protected:
    // The record has to hold defaults before anything else happens, since release() reads its
    // pointers and flag bits to decide what to free.
    void SetUp() override { zarn_param_default(&p); }
    void TearDown() override { release(); }
    void reset()
    {
        release();
        zarn_param_default(&p);
    }
    // Frees the texts that the parser allocated and puts defaults back. A fresh default record
    // serves as the reference for telling an allocated text from a built-in one.
    void release()
    {
        zarn_param d;
        zarn_param_default(&d);
        // free accepts a null pointer, so a text in this group that is null needs no test of its
        // own.
        char *texts[] = {p.psz_cqmfile, p.psz_log_file, p.psz_dump_yuv, p.rc.psz_zones, p.psz_opencl_clbin};
        for (char *t : texts)
            free(t);
        // The default names are not heap memory and must not be freed. The test compares
        // addresses, not contents, so it depends on each default record pointing at the same
        // string; a copy with equal text is still released.
        if (p.rc.psz_stat_in != d.rc.psz_stat_in)
            free(p.rc.psz_stat_in);
        if (p.rc.psz_stat_out != d.rc.psz_stat_out)
            free(p.rc.psz_stat_out);
        // For these four the flag bit in i_opts, not the pointer, says that the text belongs to
        // the caller. A text whose bit got lost would leak.
        if (p.i_opts & ZARN_OPTS_PREINFO)
            free(p.psz_preinfo);
        if (p.i_opts & ZARN_OPTS_POSTINFO)
            free(p.psz_postinfo);
        if (p.i_opts & ZARN_OPTS_PREOPT)
            free(p.psz_preopt);
        if (p.i_opts & ZARN_OPTS_POSTOPT)
            free(p.psz_postopt);
        // Overwriting the record drops the freed pointers, so a second release() does no harm.
        p = d;
    }
    // A null value stands for a key given without one.
    int set(const char *key, const char *value) { return zarn_param_set_by_name(&p, key, value); }
    zarn_param p;
};

}

TEST_F(ParamParse, ResultCodes)
{
    // Expected codes for one call on a fresh record. The last rows show keys that ignore
    // unreadable text and still return 0, unlike "crf" or "bframes".
    struct {
        const char *key;
        const char *value;
        int result;
    } cases[] = {
        {"bframes", "5", 0},
        {"bframes", "5x", -2},   /* characters left over */
        {"bframes", "", -2},     /* nothing read */
        {"bframes", NULL, -2},   /* not boolean: a value is needed */
        {"threads", NULL, -2},   /* "true" is no integer */
        {"no-threads", "4", -2}, /* a number is no boolean word */
        {"cabac", NULL, 0},
        {"cabac", "maybe", -2},
        {"no-cabac", "maybe", -2},
        {"frobnicate", "1", -1},
        {"no-frobnicate", NULL, -1},
        {"", "1", -1},
        {"Cabac", "1", -1}, /* keys are case-sensitive */
        {"crf", "18.5", 0},
        {"crf", "fast", -2},
        {"me", "umh", 0},
        {"me", "spiral", -2},
        {"scenecut", NULL, -2}, /* boolean, but "true" is no number */
        {"no-scenecut", NULL, 0},
        {"zones", NULL, -2},
        {"opts", NULL, 0},
        {"asm", NULL, 0},
        {"psy-rd", "garbage", 0}, /* never fails */
        {"qpmin", "garbage", 0},  /* nothing readable: unchanged, no failure */
        {"sar", "garbage", 0},
    };
    for (const auto &c : cases) {
        // The null test is needed because a std::string cannot be built from a null pointer.
        SCOPED_TRACE(std::string(c.key) + " = " + (c.value ? c.value : "(none)"));
        reset();
        EXPECT_EQ(set(c.key, c.value), c.result);
    }
    // A null key stays out of the table for the same reason: the trace text would be built from
    // it.
    EXPECT_EQ(zarn_param_set_by_name(&p, NULL, "1"), -1);
}

/* Every key with a floating-point value refuses what is no finite number,
 * in every position of a list: NaN survives the clips of validation and
 * becomes an undefined integer later. Finite values of the same keys pass. */
TEST_F(ParamParse, NonFiniteFloatsAreBadValues)
{
    const char *const keys[] = {"crf",       "crf-max", "ratetol", "vbv-init",        "ipratio", "pbratio",
                                "aq-strength", "fade-compensate", "qcomp", "qblur", "cplxblur", "psy-rd",
                                "fps",       "level"};
    // 1e60 is an ordinary double but lies far above the float maximum of about 3.4e38, so it would
    // turn infinite when stored.
    for (const char *key : keys)
        for (const char *value : {"nan", "NAN", "inf", "-inf", "infinity", "1e60", "-nan"}) {
            // The comparison skips "inf" and "infinity" but not "-inf", which ratetol has to
            // refuse like the other keys.
            if (!strcmp(key, "ratetol") && !strncmp(value, "inf", 3))
                continue; /* the word for no limit, below */
            SCOPED_TRACE(std::string(key) + " = " + value);
            reset();
            EXPECT_EQ(set(key, value), -2);
        }
    // The bad number stands first, second or in both places, with each of the separators colon,
    // comma and bar.
    for (const char *value : {"nan:nan", "1.0:nan", "nan,0.2", "0.5|inf"}) {
        SCOPED_TRACE(std::string("psy-rd = ") + value);
        reset();
        EXPECT_EQ(set("psy-rd", value), -2);
    }
    for (const char *key : keys) {
        SCOPED_TRACE(key);
        reset();
        EXPECT_EQ(set(key, "1.5"), 0);
    }
    reset();
    EXPECT_EQ(set("psy-rd", "1.0:0.2"), 0);
    EXPECT_EQ(set("ratetol", "inf"), 0); /* the word for no limit */
    // No limit is stored as a large finite number. 1e9 is exact in a float, so plain equality is
    // enough.
    EXPECT_EQ(p.rc.f_ratetol, 1e9f);
}

TEST_F(ParamParse, UnknownKeyChangesNothing)
{
    // The copy shares its text pointers with p, so the byte comparison also notices a text that
    // was replaced by an equal one.
    zarn_param before = p;
    EXPECT_EQ(set("no-such-key", "1"), -1);
    EXPECT_EQ(set("cqm4x", "16"), -1);
    EXPECT_EQ(set("avcintra-flavor", "panasonic"), -1);
    EXPECT_EQ(memcmp(&before, &p, sizeof(p)), 0);
}

TEST_F(ParamParse, UnderscoresAndNegation)
{
    EXPECT_EQ(set("sliced_threads", NULL), 0);
    EXPECT_EQ(p.b_sliced_threads, 1);
    EXPECT_EQ(set("no-cabac", NULL), 0);
    EXPECT_EQ(p.b_cabac, 0);
    // The call before has already cleared the field, so it is set again to make the effect of
    // "nocabac" visible.
    p.b_cabac = 1;
    EXPECT_EQ(set("nocabac", NULL), 0);
    EXPECT_EQ(p.b_cabac, 0);
    // The prefix inverts the value and does not simply clear the field: "no" with "false" gives 1.
    EXPECT_EQ(set("no-cabac", "false"), 0);
    EXPECT_EQ(p.b_cabac, 1);
    EXPECT_EQ(set("no_8x8dct", "yes"), 0);
    EXPECT_EQ(p.analyse.b_8x8dct, 0);
    // This has to be recognized as a key of its own. Taking off "no" would leave
    // "n-deterministic", which is no key.
    EXPECT_EQ(set("non-deterministic", NULL), 0);
    EXPECT_EQ(p.b_deterministic, 0);
    EXPECT_EQ(set("deterministic", "TRUE"), 0);
    EXPECT_EQ(p.b_deterministic, 1);
    EXPECT_EQ(set("no-asm", NULL), 0);
    EXPECT_EQ(p.cpu, 0u);
    EXPECT_EQ(set("qp_constant", "30"), 0);
    EXPECT_EQ(p.rc.i_qp_constant, 30);
    // The key stores the number and also switches the rate control mode.
    EXPECT_EQ(p.rc.i_rc_mode, ZARN_RC_CQP);
    /* Inverted keys. */
    EXPECT_EQ(set("global_header", NULL), 0);
    // The field means the opposite of the key, so a true value stores 0. The same holds for the
    // two keys below.
    EXPECT_EQ(p.b_repeat_headers, 0);
    EXPECT_EQ(set("force-cfr", "1"), 0);
    EXPECT_EQ(p.b_variable_rate_input, 0);
    EXPECT_EQ(set("nf", NULL), 0);
    EXPECT_EQ(p.b_deblock, 0);
}

TEST_F(ParamParse, BooleanWords)
{
    struct {
        const char *value;
        int result;
        int field;
    } cases[] = {
        {"1", 0, 1}, {"true", 0, 1}, {"YES", 0, 1}, {"True", 0, 1},
        {"0", 0, 0}, {"false", 0, 0}, {"No", 0, 0},
        {"01", -2, 0}, {"2", -2, 0}, {" 1", -2, 0}, {"on", -2, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        // 7 is not expected in any row, so each call has to write the field. The refused words
        // therefore show that a bad boolean stores 0 and does not leave the old value.
        p.b_aud = 7;
        EXPECT_EQ(set("aud", c.value), c.result);
        EXPECT_EQ(p.b_aud, c.field);
    }
}

TEST_F(ParamParse, ValueMayStartWithEquals)
{
    // One equals sign in front of the number is skipped, so "=20" reads as 20.
    EXPECT_EQ(set("qp", "=20"), 0);
    EXPECT_EQ(p.rc.i_qp_constant, 20);
    EXPECT_EQ(p.rc.i_rc_mode, ZARN_RC_CQP);
}

TEST_F(ParamParse, IntegerForms)
{
    // The prefix chooses the base: 0x1f is 31 and 010 is octal 8. In "08" the octal reading stops
    // after the zero, so 0 is stored and the 8 left over makes the call fail. "12abc" likewise
    // stores 12 before it is refused.
    struct {
        const char *value;
        int result;
        int field;
    } cases[] = {
        {"12", 0, 12}, {"-7", 0, -7}, {"+3", 0, 3}, {"0x1f", 0, 31}, {"010", 0, 8},
        {"2147483647", 0, INT_MAX}, {"-2147483648", 0, INT_MIN},
        {"12abc", -2, 12}, {"08", -2, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(set("bframes", c.value), c.result);
        EXPECT_EQ(p.i_bframes, c.field);
    }
}

/* long holds 64 bits here: a number beyond the int range must not wrap into a
 * plausible value. */
TEST_F(ParamParse, IntegersOutsideTheIntRangeAreBadValues)
{
    // The list has values just past each end of int, two that equal 2^32 + 1 and would wrap to 1,
    // and one that overflows 64 bits as well.
    for (const char *value : {"2147483648", "-2147483649", "4294967297", "0x100000001",
                              "99999999999999999999999"}) {
        SCOPED_TRACE(value);
        reset();
        EXPECT_EQ(set("threads", value), -2);
        // The field is clamped to the nearer end of the range although the call fails.
        EXPECT_TRUE(p.i_threads == INT_MAX || p.i_threads == INT_MIN);
        EXPECT_EQ(set("keyint", value), -2);
        EXPECT_EQ(set("bitrate", value), -2);
        EXPECT_NE(p.rc.i_bitrate, 1); /* 4294967297 truncated would be 1 */
    }
    /* The same inside lists of numbers. */
    EXPECT_EQ(set("qpmin", "4294967306:20:30"), -2);
    // 4294967306 is 2^32 + 10, so a wrapped value would appear here as 10. The first number of the
    // list belongs to index 2.
    EXPECT_NE(p.rc.i_qp_min_type[2], 10);
    EXPECT_EQ(set("deblock", "4294967297:0"), -2);
    // 2^32 + 16 would wrap to 16 and turn this into a believable 16:9.
    EXPECT_EQ(set("sar", "4294967312:9"), -2);
    EXPECT_EQ(set("crop-rect", "0,0,4294967296,0"), -2);
    // The crop fields are unsigned, so -1 would become a huge number if it were let through.
    EXPECT_EQ(set("crop-rect", "0,-1,0,0"), -2);
    EXPECT_EQ(set("fps", "4294967297/1"), -2);
    EXPECT_EQ(set("level", "-1e30"), -2);
    EXPECT_EQ(set("cqm4iy", "4294967312,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16"), -2);
}

TEST_F(ParamParse, ThreadKeysAcceptAuto)
{
    // The default is already 0, so another value goes in first; otherwise "AUTO" could do nothing
    // and still pass.
    p.i_threads = 4;
    EXPECT_EQ(set("threads", "AUTO"), 0);
    EXPECT_EQ(p.i_threads, 0);
    EXPECT_EQ(set("lookahead-threads", "Auto"), 0);
    EXPECT_EQ(p.i_lookahead_threads, 0);
    EXPECT_EQ(set("sync-lookahead", "auto"), 0);
    // Here automatic is -1, while the two thread keys above store 0 for it.
    EXPECT_EQ(p.i_sync_lookahead, -1);
    EXPECT_EQ(set("sync-lookahead", "8"), 0);
    EXPECT_EQ(p.i_sync_lookahead, 8);
}

TEST_F(ParamParse, Level)
{
    // Levels are stored as ten times their number: "4.1" gives 41 and "3" gives 30. "41" is taken
    // as already scaled, and "1b" has the code 9 of its own.
    struct {
        const char *value;
        int level;
    } cases[] = {{"1b", 9}, {"4.1", 41}, {"41", 41}, {"5.1", 51}, {"3", 30}, {"1.3", 13}};
    for (const auto &c : cases) {
        EXPECT_EQ(set("level", c.value), 0) << c.value;
        EXPECT_EQ(p.i_level_idc, c.level) << c.value;
    }
    EXPECT_EQ(set("level-idc", "5.2"), 0);
    EXPECT_EQ(p.i_level_idc, 52);
    EXPECT_EQ(set("level", "1B"), -2); /* "1b" exactly */
    EXPECT_EQ(set("level", "fast"), -2);
}

TEST_F(ParamParse, FrameRate)
{
    // A fraction is stored as written. A decimal is multiplied by 1000 and put over 1000 without
    // reducing, so 25 becomes 25000/1000. 3000000 times 1000 would pass INT_MAX, and that rate is
    // kept whole over 1.
    struct {
        const char *value;
        uint32_t num, den;
    } cases[] = {{"30000/1001", 30000, 1001}, {"29.97", 29970, 1000}, {"25", 25000, 1000},
                 {"3000000", 3000000, 1}};
    for (const auto &c : cases) {
        EXPECT_EQ(set("fps", c.value), 0) << c.value;
        EXPECT_EQ(p.i_fps_num, c.num) << c.value;
        EXPECT_EQ(p.i_fps_den, c.den) << c.value;
    }
    EXPECT_EQ(set("fps", "fast"), -2);
    EXPECT_EQ(set("fps", "-25"), -2); /* no negative rate fits the fields */
}

TEST_F(ParamParse, Keyint)
{
    EXPECT_EQ(set("keyint", "infinite"), 0);
    EXPECT_EQ(p.i_keyint, ZARN_KEYINT_INFINITE);
    // A minimum above the current maximum raises the maximum, but 300 is below the infinite value,
    // so nothing moves here. After "250" the same minimum does raise it to 300, which makes the
    // order of the two keys matter.
    EXPECT_EQ(set("min-keyint", "300"), 0);
    EXPECT_EQ(p.i_keyint, ZARN_KEYINT_INFINITE);
    EXPECT_EQ(p.i_keyint_min, 300);

    EXPECT_EQ(set("keyint", "250"), 0);
    EXPECT_EQ(set("keyint-min", "300"), 0);
    EXPECT_EQ(p.i_keyint, 300);

    EXPECT_EQ(set("keyint", "auto"), 0);
    EXPECT_EQ(p.i_keyint, -1);
    EXPECT_EQ(set("min-keyint", "500"), 0);
    EXPECT_EQ(p.i_keyint, -1); /* automatic stays automatic */
    // Any negative interval tried here ends up as the one automatic value, so later code can
    // compare with -1.
    EXPECT_EQ(set("keyint", "-20"), 0);
    EXPECT_EQ(p.i_keyint, -1);
}

TEST_F(ParamParse, QpLimits)
{
    // The text lists the limits in the order I, P, B, while the array holds P, B, I. The single
    // minimum follows the smallest of the three, 10, and the single maximum below follows the
    // largest, 50.
    EXPECT_EQ(set("qpmin", "10:20:30"), 0);
    EXPECT_EQ(p.rc.i_qp_min_type[0], 20); /* P */
    EXPECT_EQ(p.rc.i_qp_min_type[1], 30); /* B */
    EXPECT_EQ(p.rc.i_qp_min_type[2], 10); /* I */
    EXPECT_EQ(p.rc.i_qp_min, 10);
    EXPECT_EQ(set("qp-max", "40,45,50"), 0);
    EXPECT_EQ(p.rc.i_qp_max_type[2], 40);
    EXPECT_EQ(p.rc.i_qp_max_type[0], 45);
    EXPECT_EQ(p.rc.i_qp_max_type[1], 50);
    EXPECT_EQ(p.rc.i_qp_max, 50);
    // One number applies to the three frame types alike.
    EXPECT_EQ(set("qpmax", "44"), 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(p.rc.i_qp_max_type[i], 44);
    EXPECT_EQ(p.rc.i_qp_max, 44);
    // Nothing can be read from the word, so the limits from the call before stay and the result is
    // still 0.
    EXPECT_EQ(set("qpmax", "none"), 0);
    EXPECT_EQ(p.rc.i_qp_max, 44);
}

// A number is taken as the mask itself, a list of names is added up. In the second and third rows
// the bit 0x100000 for fast SSE2 gives way to 0x80000 for slow. A bad name fails the call, yet the
// names before it stay in effect: "sse2,bogus" leaves 0x1f.
TEST_F(ParamParse, Asm)
{
    /* Lists add cumulative masks; SSSE3 brings SSE2_FAST unless SSE2 is slow. */
    struct {
        const char *value;
        int result;
        uint32_t cpu;
    } cases[] = {
        {"sse2,avx", 0, 0x1005ff},
        {"ssse3", 0, 0x10007f},
        {"SSSE3,sse2slow", 0, 0x8007f},
        {"sse2", 0, 0x1f},
        {"sse2,bogus", -2, 0x1f},
        {"mmx2,Cache64,SlowCTZ", 0, 0x840007},
        {"SSE4.2,LZCNT,BMI2", 0, 0x1183ff},
        {"0x1f", 0, 0x1f},
        {"0", 0, 0},
        {"false", 0, 0},
        {"3dnow", -2, 0}, /* begins with a digit but is no number: a bad name */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        // Old bits must not survive, so a list replaces the mask and is not merged into it.
        p.cpu = 0xdeadbeef;
        EXPECT_EQ(set("asm", c.value), c.result);
        EXPECT_EQ(p.cpu, c.cpu);
    }
    EXPECT_EQ(set("asm", "auto"), 0);
    EXPECT_EQ(p.cpu, zarn_cpu_flags_detect());
    EXPECT_EQ(set("asm", "yes"), 0);
    EXPECT_EQ(p.cpu, zarn_cpu_flags_detect());
}

TEST_F(ParamParse, Pass)
{
    // The number is read as two bits, 1 for writing and 2 for reading. The read field keeps the
    // bit value, so it holds 2 and not 1; 7 has both bits set and turns on both.
    EXPECT_EQ(set("pass", "1"), 0);
    EXPECT_EQ(p.rc.b_stat_write, 1);
    EXPECT_EQ(p.rc.b_stat_read, 0);
    EXPECT_EQ(set("pass", "2"), 0);
    EXPECT_EQ(p.rc.b_stat_write, 0);
    EXPECT_EQ(p.rc.b_stat_read, 2);
    EXPECT_EQ(set("pass", "7"), 0);
    EXPECT_EQ(p.rc.b_stat_write, 1);
    EXPECT_EQ(p.rc.b_stat_read, 2);
    // In two's complement -1 has both low bits set, yet it has to switch both off, so a negative
    // number needs handling before the bits are tested.
    EXPECT_EQ(set("pass", "-1"), 0);
    EXPECT_EQ(p.rc.b_stat_write, 0);
    EXPECT_EQ(p.rc.b_stat_read, 0);
}

TEST_F(ParamParse, Opts)
{
    // A kind can be given by name in either case or by number, 0 for preinfo up to 3 for postopt.
    // The text after the colon may be empty.
    EXPECT_EQ(set("opts", "PREINFO:made by us"), 0);
    ASSERT_NE(p.psz_preinfo, nullptr);
    EXPECT_STREQ(p.psz_preinfo, "made by us");
    EXPECT_EQ(p.i_opts, 3 | ZARN_OPTS_PREINFO);
    /* A second string of the same kind replaces (and releases) the first. */
    EXPECT_EQ(set("opts", "0:again"), 0);
    EXPECT_STREQ(p.psz_preinfo, "again");
    EXPECT_EQ(set("opts", "3:tail"), 0);
    EXPECT_STREQ(p.psz_postopt, "tail");
    EXPECT_EQ(set("opts", "postinfo:"), 0);
    EXPECT_STREQ(p.psz_postinfo, "");
    EXPECT_EQ(set("opts", "preopt:x"), 0);
    // The low digit 3 is the default level, and 0xf0 has one bit for each of the four strings now
    // set.
    EXPECT_EQ(p.i_opts, 0xf3);
    /* The level keeps the string bits. */
    EXPECT_EQ(set("opts", "1"), 0);
    // Losing the upper bits here would make release() skip the four strings.
    EXPECT_EQ(p.i_opts, 0xf1);
    EXPECT_EQ(set("no-opts", NULL), 0);
    EXPECT_EQ(p.i_opts, 0xf0);
    EXPECT_EQ(set("opts", "4"), -2);
    // Level 4 is refused before anything is stored, unlike the integer keys, which write first.
    EXPECT_EQ(p.i_opts, 0xf0);
    EXPECT_EQ(set("opts", "true"), 0);
    EXPECT_EQ(p.i_opts, 0xf1);
}

TEST_F(ParamParse, QuantMatrixLists)
{
    EXPECT_EQ(set("cqm4", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15"), -2);
    EXPECT_EQ(p.i_cqm, ZARN_CQM_CUSTOM); /* selected even so */
    EXPECT_EQ(p.cqm4iy[14], 15);         /* read before the failure */

    reset();
    // The list needs 16 numbers and ignores what follows, so the 99 has no effect. 255 is the
    // largest entry allowed. The key fills the two intra lists, luma and chroma, and leaves the
    // inter lists alone.
    EXPECT_EQ(set("cqm4i", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,255,99"), 0);
    EXPECT_EQ(p.i_cqm, ZARN_CQM_CUSTOM);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(p.cqm4iy[i], i < 15 ? i + 1 : 255);
        EXPECT_EQ(p.cqm4ic[i], p.cqm4iy[i]);
        EXPECT_EQ(p.cqm4py[i], 16); /* untouched */
    }
    std::string list64;
    for (int i = 0; i < 64; i++)
        list64 += (i ? "," : "") + std::to_string(i + 1);
    EXPECT_EQ(set("cqm8", list64.c_str()), 0);
    // The short key writes the same 64 numbers into each of the four lists.
    for (const uint8_t *list : {p.cqm8iy, p.cqm8py, p.cqm8ic, p.cqm8pc})
        EXPECT_EQ(list[63], 64);
    // Entries run from 1 to 255, so 0 and 256 fail, and so does an empty place between two commas.
    EXPECT_EQ(set("cqm4pc", "0,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16"), -2);
    EXPECT_EQ(set("cqm4py", "16,16,256,16,16,16,16,16,16,16,16,16,16,16,16,16"), -2);
    EXPECT_EQ(set("cqm4py", "16,,16,16,16,16,16,16,16,16,16,16,16,16,16,16"), -2);

    EXPECT_EQ(set("cqm", "jvt"), 0);
    EXPECT_EQ(p.i_cqm, ZARN_CQM_JVT);
    EXPECT_EQ(set("cqm", "flat"), 0);
    EXPECT_EQ(p.i_cqm, ZARN_CQM_FLAT);
    // A word that is no preset name is kept as a file name.
    EXPECT_EQ(set("cqm", "matrices.cfg"), 0);
    ASSERT_NE(p.psz_cqmfile, nullptr);
    EXPECT_STREQ(p.psz_cqmfile, "matrices.cfg");
}

TEST_F(ParamParse, NameLists)
{
    // The field pointers lead into the fixture's record. They stay valid across reset(), which
    // overwrites the record in place. In the rows that fail, the expected number is the default,
    // so a bad name must leave the field unchanged. "on" works for fullrange because that key
    // looks up a name list; it is no boolean word.
    struct {
        const char *key;
        const char *value;
        int result;
        const int *field;
        int expected;
    } cases[] = {
        {"colorprim", "bt2020", 0, &p.vui.i_colorprim, 9},
        {"colorprim", "BT709", 0, &p.vui.i_colorprim, 1},
        {"colorprim", "", -2, &p.vui.i_colorprim, 2}, /* reserved codes are no names */
        {"transfer", "iec61966-2-1", 0, &p.vui.i_transfer, 13},
        {"colormatrix", "ycgco", 0, &p.vui.i_colormatrix, 8},
        {"colormatrix", "nope", -2, &p.vui.i_colormatrix, -1},
        {"fullrange", "on", 0, &p.vui.b_fullrange, 1},
        {"videoformat", "ntsc", 0, &p.vui.i_videoformat, 2},
        {"overscan", "crop", 0, &p.vui.i_overscan, 2},
        {"direct", "auto", 0, &p.analyse.i_direct, 3},
        {"direct-pred", "temporal", 0, &p.analyse.i_direct, 2},
        {"nal-hrd", "cbr", 0, &p.i_nal_hrd, 2},
        {"b-pyramid", "strict", 0, &p.i_b_pyramid, 1},
        {"b-pyramid", "0", 0, &p.i_b_pyramid, 0},
        {"log-file-level", "none", 0, &p.i_log_file_level, -1},
        {"log-file-level", "debug", 0, &p.i_log_file_level, 3},
        {"log-file-level", "1", 0, &p.i_log_file_level, 1},
    };
    // Starting each row from defaults keeps a value stored by an earlier row from passing for the
    // expected one.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        reset();
        EXPECT_EQ(set(c.key, c.value), c.result);
        EXPECT_EQ(*c.field, c.expected);
    }
}

TEST_F(ParamParse, CompoundValues)
{
    EXPECT_EQ(set("deblock", "-2:1"), 0);
    EXPECT_EQ(p.i_deblock_alpha_offset, -2);
    EXPECT_EQ(p.i_deblock_beta_offset, 1);
    // Cleared by hand to show that giving offsets also turns the filter on. A single number serves
    // for both offsets.
    p.b_deblock = 0;
    EXPECT_EQ(set("filter", "3"), 0);
    EXPECT_EQ(p.b_deblock, 1);
    EXPECT_EQ(p.i_deblock_alpha_offset, 3);
    EXPECT_EQ(p.i_deblock_beta_offset, 3);
    EXPECT_EQ(set("no-deblock", NULL), 0);
    EXPECT_EQ(p.b_deblock, 0);
    // Switching the filter off leaves the offsets as they were.
    EXPECT_EQ(p.i_deblock_alpha_offset, 3);

    EXPECT_EQ(set("psy-rd", "0.8|0.2"), 0);
    EXPECT_FLOAT_EQ(p.analyse.f_psy_rd, 0.8f);
    EXPECT_FLOAT_EQ(p.analyse.f_psy_rd_trellis, 0.2f);
    EXPECT_EQ(set("psy-rd", "1.5"), 0);
    EXPECT_FLOAT_EQ(p.analyse.f_psy_rd, 1.5f);
    // The omitted second part becomes 0 and does not keep the 0.2 from the call before.
    EXPECT_FLOAT_EQ(p.analyse.f_psy_rd_trellis, 0.0f);

    EXPECT_EQ(set("sar", "16/9"), 0);
    EXPECT_EQ(p.vui.i_sar_width, 16);
    EXPECT_EQ(p.vui.i_sar_height, 9);
    EXPECT_EQ(set("sar", "4:3"), 0);
    EXPECT_EQ(p.vui.i_sar_width, 4);

    EXPECT_EQ(set("crop-rect", "1,2,3,4"), 0);
    EXPECT_EQ(p.crop_rect.i_left, 1u);
    EXPECT_EQ(p.crop_rect.i_bottom, 4u);
    EXPECT_EQ(set("crop-rect", "1,2,3"), -2);

    EXPECT_EQ(set("partitions", "p8x8,b8x8"), 0);
    // This replaces the default mask 0x113: the bits 0x3 are gone because the list does not name
    // them.
    EXPECT_EQ(p.analyse.inter_partitions, 0x110u);
    EXPECT_EQ(set("analyse", "all"), 0);
    EXPECT_EQ(p.analyse.inter_partitions, ~0u);
    EXPECT_EQ(set("analyse", "none"), 0);
    EXPECT_EQ(p.analyse.inter_partitions, 0u);

    // Either field order turns interlacing on; b_tff then tells which field comes first.
    EXPECT_EQ(set("tff", NULL), 0);
    EXPECT_EQ(p.b_interlaced, 1);
    EXPECT_EQ(p.b_tff, 1);
    EXPECT_EQ(set("bff", NULL), 0);
    EXPECT_EQ(p.b_interlaced, 1);
    EXPECT_EQ(p.b_tff, 0);

    // The automatic choices are stored as negative codes, which no real rate uses. Their names are
    // matched with case, so "Auto_main" is refused.
    EXPECT_EQ(set("vbv-maxrate", "auto_high10"), 0);
    EXPECT_EQ(p.rc.i_vbv_maxrate, -3);
    EXPECT_EQ(set("vbv-bufsize", "auto_main"), 0);
    EXPECT_EQ(p.rc.i_vbv_bufsize, -1);
    EXPECT_EQ(set("vbv-bufsize", "Auto_main"), -2);
    EXPECT_EQ(set("ratetol", "inf"), 0);
    EXPECT_FLOAT_EQ(p.rc.f_ratetol, 1e9f);
    EXPECT_EQ(set("b-adapt", "2"), 0);
    EXPECT_EQ(p.i_b_adapt, 2);
    EXPECT_EQ(set("no-b-adapt", NULL), 0);
    EXPECT_EQ(p.i_b_adapt, 0);
    EXPECT_EQ(set("scenecut", "no"), 0);
    EXPECT_EQ(p.i_scenecut, 0);
    EXPECT_EQ(set("scenecut", "60"), 0);
    EXPECT_EQ(p.i_scenecut, 60);
    // The rate control key given last decides the mode: a bitrate selects ABR, and the crf after
    // it switches away again.
    EXPECT_EQ(set("bitrate", "3000"), 0);
    EXPECT_EQ(p.rc.i_rc_mode, ZARN_RC_ABR);
    EXPECT_EQ(set("crf", "20"), 0);
    EXPECT_EQ(p.rc.i_rc_mode, ZARN_RC_CRF);
}

TEST_F(ParamParse, ChromalocStoresThenFails)
{
    // Locations run from 0 to 5. The number is stored before the range is checked, so a refused 6
    // is still in the field afterwards.
    EXPECT_EQ(set("chromaloc", "5"), 0);
    EXPECT_EQ(p.vui.i_chromaloc, 5);
    EXPECT_EQ(set("chromaloc", "6"), -2);
    EXPECT_EQ(p.vui.i_chromaloc, 6);
    EXPECT_EQ(set("chromaloc", "-1"), -2);
}

TEST_F(ParamParse, TextValuesArePrivateCopies)
{
    char name[] = "stats.log";
    EXPECT_EQ(set("stats", name), 0);
    // Changing the caller's buffer after the call shows that the record holds no pointer into it.
    name[0] = 'X';
    EXPECT_STREQ(p.rc.psz_stat_in, "stats.log");
    EXPECT_STREQ(p.rc.psz_stat_out, "stats.log");
    // release() frees the two names one by one, so a shared copy would be freed twice.
    EXPECT_NE(p.rc.psz_stat_in, p.rc.psz_stat_out); /* two separate copies */
    // The zones stay plain text at this stage; the string comes back exactly as it was given.
    EXPECT_EQ(set("zones", "0,100,q=10"), 0);
    EXPECT_STREQ(p.rc.psz_zones, "0,100,q=10");
}
