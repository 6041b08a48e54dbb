/*
 * Checks how log messages are filtered, formatted and delivered, and how the aligned allocator
 * treats ordinary and impossible sizes. The fixture tests send messages through a zeroed encoder
 * context to a recording callback and, once a test has selected it, to a log file in a fresh
 * temporary directory, then compare what arrived. Messages without a context and allocation
 * failures are checked by capturing stderr instead.
 */
#include "common/context.h"

#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// A file that cannot be opened reads as an empty string, so a caller cannot tell a missing file
// from an empty one.
std::string read_file(const std::string &name)
{
    std::string text;
    FILE *f = fopen(name.c_str(), "rb");
    if (!f)
        return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        text.append(buf, n);
    fclose(f);
    return text;
}

struct Captured {
    std::vector<int> levels;
    std::vector<std::string> texts;
};

// Level and text are pushed together, so the same index in both vectors belongs to one message.
// The text is stored without any prefix, as the callback received it.
void capture_log(void *opaque, int level, const char *fmt, va_list args)
{
    Captured *c = (Captured *)opaque;
    char buf[1024];
    vsnprintf(buf, sizeof(buf), fmt, args);
    c->levels.push_back(level);
    c->texts.push_back(buf);
}

/* An encoder context with only its log settings filled, and a log file in a
 * directory of its own. */
class LogContext : public ::testing::Test {
protected:
    void SetUp() override
    {
        h = (zarn_encoder *)calloc(1, sizeof(zarn_encoder));
        ASSERT_NE(h, nullptr);
        // mkdtemp overwrites the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/zarn-log-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        file = dir + "/encode.log";
        h->param.pf_log = capture_log;
        h->param.p_log_opaque = &captured;
        h->param.i_log_level = ZARN_LOG_INFO;
        h->param.i_log_file_level = ZARN_LOG_DEBUG;
    }
    void TearDown() override
    {
        // The file goes first because rmdir removes only an empty directory. In tests that wrote
        // no file the unlink simply fails, and its result is ignored.
        unlink(file.c_str());
        rmdir(dir.c_str());
        free(h);
    }
    // The context borrows the characters of the fixture's string, so that string must not change
    // while messages are logged.
    void use_log_file() { h->param.psz_log_file = (char *)file.c_str(); }

    zarn_encoder *h = nullptr;
    Captured captured;
    std::string dir, file;
};

// A va_list cannot be read twice without a copy, and two outputs consume the same arguments here.
// Mixing string, int and double makes a reused list show up as wrong text in the second output.
// Only the file copy carries the level prefix.
TEST_F(LogContext, OneArgumentListReachesCallbackAndFileIntact)
{
    use_log_file();
    zarn_log_message(h, ZARN_LOG_INFO, "%s frame %d took %.3f ms, %s\n", "encoded", 42, 12.625,
                     "done");
    const std::string text = "encoded frame 42 took 12.625 ms, done\n";
    ASSERT_EQ(captured.texts.size(), 1u);
    EXPECT_EQ(captured.texts[0], text);
    EXPECT_EQ(read_file(file), "zarn [info]: " + text);
}

TEST_F(LogContext, DefaultCallbackAndFileGetTheSameText)
{
    use_log_file();
    h->param.pf_log = zarn_log_to_stderr;
    testing::internal::CaptureStderr();
    zarn_log_message(h, ZARN_LOG_WARNING, "%s=%d %f %s\n", "qp", -3, 0.5, "tail");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "zarn [warning]: qp=-3 0.500000 tail\n");
    EXPECT_EQ(read_file(file), err);
}

TEST_F(LogContext, LevelsFilterCallbackAndFileIndependently)
{
    use_log_file();
    // With the callback silenced, the file level of DEBUG set by the fixture still lets both
    // messages through. The second is appended after the first.
    h->param.i_log_level = ZARN_LOG_NONE;
    zarn_log_message(h, ZARN_LOG_ERROR, "e %d\n", 1);
    zarn_log_message(h, ZARN_LOG_DEBUG, "d %d\n", 2);
    EXPECT_TRUE(captured.texts.empty());
    EXPECT_EQ(read_file(file), "zarn [error]: e 1\nzarn [debug]: d 2\n");

    // Now the thresholds are swapped: WARNING passes the callback but not the file's ERROR limit,
    // and INFO passes neither. The file must therefore still hold just its two earlier lines.
    h->param.i_log_level = ZARN_LOG_WARNING;
    h->param.i_log_file_level = ZARN_LOG_ERROR;
    zarn_log_message(h, ZARN_LOG_WARNING, "w\n");
    zarn_log_message(h, ZARN_LOG_INFO, "i\n");
    ASSERT_EQ(captured.texts.size(), 1u);
    EXPECT_EQ(captured.levels[0], ZARN_LOG_WARNING);
    EXPECT_EQ(read_file(file), "zarn [error]: e 1\nzarn [debug]: d 2\n");
}

TEST_F(LogContext, UnopenableLogFileLosesOnlyItsCopy)
{
    // The parent directories do not exist, so opening the file fails, while the callback must
    // still get the message.
    const std::string missing = dir + "/no/such/dir/log";
    h->param.psz_log_file = (char *)missing.c_str();
    zarn_log_message(h, ZARN_LOG_ERROR, "still %s\n", "here");
    ASSERT_EQ(captured.texts.size(), 1u);
    EXPECT_EQ(captured.texts[0], "still here\n");
}

// With no context there is no threshold to apply, so even DEBUG is printed. Values outside the
// named levels, such as 7 and -1, are labelled unknown.
TEST(Log, WithoutContextEveryLevelReachesStderr)
{
    const struct {
        int level;
        const char *text;
    } cases[] = {
        {ZARN_LOG_DEBUG, "zarn [debug]: x 7\n"},
        {ZARN_LOG_ERROR, "zarn [error]: x 7\n"},
        {7, "zarn [unknown]: x 7\n"},
        {-1, "zarn [unknown]: x 7\n"},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        zarn_log_message(NULL, c.level, "x %d\n", 7);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text);
    }
}

// Size 0 must also give a non-null block, and sizes around 32 test both sides of the alignment
// step. Filling the full size lets a memory checker notice a block that is too short. Freeing null
// has to be harmless.
TEST(Memory, BlocksAreAlignedAndWritable)
{
    const int64_t sizes[] = {0, 1, 31, 32, 33, 4095, 1 << 20};
    for (int64_t size : sizes) {
        uint8_t *p = (uint8_t *)zarn_alloc_aligned(size);
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ((uintptr_t)p % 32, 0u) << size;
        memset(p, 0xa5, (size_t)size);
        zarn_free_aligned(p);
    }
    zarn_free_aligned(NULL);
}

// Sizes near INT64_MAX would overflow if padding for alignment were added unchecked. The message
// must show the size as requested, including a negative one.
TEST(Memory, ImpossibleSizesFailWithTheFullSizeInTheMessage)
{
    const struct {
        int64_t size;
        const char *text;
    } cases[] = {
        {INT64_MAX, "zarn [error]: malloc of size 9223372036854775807 failed\n"},
        {INT64_MAX - 20, "zarn [error]: malloc of size 9223372036854775787 failed\n"},
        {-1, "zarn [error]: malloc of size -1 failed\n"},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(zarn_alloc_aligned(c.size), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text);
    }
    /* A product that would wrap is refused before it reaches the allocator. */
    testing::internal::CaptureStderr();
    // The product is 2^80, which wraps to 0 in 64 bits and would otherwise look like a tiny
    // request that succeeds.
    EXPECT_EQ(zarn_alloc_array(1ll << 40, 1ll << 40), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("failed"), std::string::npos);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(Memory, AllocatorRefusalIsReportedWithA64BitSize)
{
    /* 2^62 bytes fits every size type on the way but no address space; an
     * allocator under a sanitizer would stop the program instead of failing. */
    testing::internal::CaptureStderr();
    EXPECT_EQ(zarn_alloc_aligned(1ll << 62), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "zarn [error]: malloc of size 4611686018427387904 failed\n");
}
#endif

} // namespace
