/*
 * Checks the operating-system helpers against the real file system, clock and scheduler of a Linux
 * machine. The file tests set their scene and read results back mostly through plain stdio, so a
 * helper is seldom judged by another helper. Each of them works in a scratch directory of its own,
 * which lets a test count directory entries and reuse simple names. The time and processor tests
 * take their reference from the system call first and then compare the helper with it.
 */
#include "common/base.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

/* A scratch directory, emptied and removed after each test. */
class OsDir : public ::testing::Test {
protected:
    // If the assertion fails, gtest skips the test body but still calls TearDown, which then finds
    // dir empty.
    void SetUp() override
    {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/zarn-os-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        DIR *d = opendir(dir.c_str());
        // The directory handle is null when SetUp failed. unlink removes files and pipes but no
        // subdirectories: a test that made one would leave it behind, and rmdir would then fail
        // too.
        if (d) {
            while (struct dirent *e = readdir(d))
                if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                    unlink((dir + "/" + e->d_name).c_str());
            closedir(d);
        }
        rmdir(dir.c_str());
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }
    // The length comes from the string object, so data with NUL bytes is written in full. The
    // assertion returns from this helper alone; the calling test records the failure and goes on.
    void write(const std::string &name, const std::string &data) const
    {
        FILE *f = fopen(path(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
    }
    std::string read(const std::string &name) const
    {
        std::string text;
        FILE *f = fopen(path(name).c_str(), "rb");
        // A marker instead of an empty string lets a test tell an absent file from an empty one.
        if (!f)
            return "<missing>";
        // An int, because EOF must stay distinct from the byte 0xff.
        int c;
        while ((c = fgetc(f)) != EOF)
            text += (char)c;
        fclose(f);
        return text;
    }
    int entries() const
    {
        // Each comparison chain yields 1 for a real entry and 0 for the two dot entries, so n
        // counts what a test left in the directory.
        int n = 0;
        DIR *d = opendir(dir.c_str());
        while (struct dirent *e = readdir(d))
            n += strcmp(e->d_name, ".") && strcmp(e->d_name, "..");
        closedir(d);
        return n;
    }
    std::string dir;
};

TEST(Utf8, StrictValidation)
{
    // The accepted rows reach the upper edge of the code space: f4 8f bf bf is U+10FFFF, and the
    // next code point, f4 90 80 80, is refused. The overlong rows all spell the slash, U+002F, in
    // two, three and four bytes.
    const struct {
        const char *s;
        int valid;
    } cases[] = {
        {"", 1}, {"plain.264", 1}, {"caf\xc3\xa9", 1}, {"\xe2\x82\xac", 1},
        {"\xf0\x9f\x98\x80", 1}, {"\xf4\x8f\xbf\xbf", 1},
        {"\xc3", 0},              /* truncated */
        {"\xe2\x82", 0},          /* truncated */
        {"\x80", 0},              /* continuation without a lead */
        {"\xc0\xaf", 0},          /* overlong */
        {"\xe0\x80\xaf", 0},      /* overlong */
        {"\xf0\x80\x80\xaf", 0},  /* overlong */
        {"\xed\xa0\x80", 0},      /* surrogate */
        {"\xf4\x90\x80\x80", 0},  /* beyond U+10FFFF */
        {"\xff", 0}, {"ok\xfe", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(zarn_utf8_is_valid(c.s), c.valid) << c.s;
}

// U+1F600 takes four bytes in UTF-8. The size of 4 read back by stat shows that both helpers
// resolved the name to the same file.
TEST_F(OsDir, NamesOutsideTheBasicPlaneOpenAndStat)
{
    const std::string name = path("clip-\xf0\x9f\x98\x80.264");
    FILE *f = zarn_fopen_utf8(name.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("abcd", f);
    fclose(f);
    struct stat st;
    ASSERT_EQ(zarn_stat_utf8(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
    f = zarn_fopen_utf8(name.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    fclose(f);
}

TEST_F(OsDir, InvalidNamesAndModesNeverReachTheSystem)
{
    const std::string bad_name = path("bad\xff.264");
    const std::string good_name = path("good.264");
    const std::string too_long = path(std::string(PATH_MAX, 'a'));
    struct stat st;
    // errno is cleared once and checked after the whole group, so one system call that fails in
    // any of these helpers shows up. The entry count covers the opposite case, a call that
    // succeeded and created a file.
    errno = 0;
    EXPECT_EQ(zarn_fopen_utf8(bad_name.c_str(), "wb"), nullptr);
    EXPECT_EQ(zarn_fopen_utf8(good_name.c_str(), "w\xff"), nullptr);
    EXPECT_EQ(zarn_fopen_utf8(good_name.c_str(), "wbbbbbbbbbbbbbbbb"), nullptr);
    EXPECT_EQ(zarn_fopen_utf8(too_long.c_str(), "wb"), nullptr);
    EXPECT_EQ(zarn_stat_utf8(bad_name.c_str(), &st), -1);
    EXPECT_EQ(zarn_rename_utf8(bad_name.c_str(), good_name.c_str()), -1);
    EXPECT_EQ(zarn_path_is_named_pipe(bad_name.c_str()), 0);
    EXPECT_EQ(errno, 0); /* no system call was tried */
    EXPECT_EQ(entries(), 0);

    /* One byte shorter goes to the system, which has its own opinion. */
    const std::string longest = path(std::string(PATH_MAX - 2 - dir.size(), 'a'));
    // Directory, slash and padding add up to PATH_MAX - 1 characters, which fill PATH_MAX bytes
    // with the terminator. The last component is still far above the usual limit for one file
    // name, so the system refuses it.
    ASSERT_EQ(longest.size(), (size_t)PATH_MAX - 1);
    EXPECT_EQ(zarn_fopen_utf8(longest.c_str(), "rb"), nullptr);
    EXPECT_NE(errno, 0);
}

TEST_F(OsDir, RenameReplacesTheTargetAndAFailedRenameKeepsIt)
{
    write("stats.tmp", "new");
    write("stats.log", "old");
    ASSERT_EQ(zarn_rename_utf8(path("stats.tmp").c_str(), path("stats.log").c_str()), 0);
    EXPECT_EQ(read("stats.log"), "new");
    EXPECT_EQ(read("stats.tmp"), "<missing>");

    /* The source is gone now: the rename fails and the previous file survives. */
    EXPECT_EQ(zarn_rename_utf8(path("stats.tmp").c_str(), path("stats.log").c_str()), -1);
    EXPECT_EQ(read("stats.log"), "new");
    /* A target the system refuses (a directory that does not exist) keeps the
     * source in place. */
    EXPECT_EQ(zarn_rename_utf8(path("stats.log").c_str(), path("none/stats.log").c_str()), -1);
    EXPECT_EQ(read("stats.log"), "new");
}

TEST_F(OsDir, NamedPipeDetection)
{
    // Opening a pipe for reading normally waits for a writer, and there is none here, so the check
    // has to answer without waiting.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    write("file", "x");
    EXPECT_EQ(zarn_path_is_named_pipe(path("fifo").c_str()), 1);
    EXPECT_EQ(zarn_path_is_named_pipe(path("file").c_str()), 0);
    EXPECT_EQ(zarn_path_is_named_pipe(path("missing").c_str()), 0);
    EXPECT_EQ(zarn_path_is_named_pipe(dir.c_str()), 0);
}

TEST_F(OsDir, ReadWholeFile)
{
    // A missing final newline is added ("abc" becomes 4 bytes), an existing one is not doubled.
    // The sizes are explicit because strlen would stop at the NUL inside the fourth row.
    const struct {
        const char *data;
        size_t size;
        const char *expect; /* NULL: refused */
        size_t expect_size;
    } cases[] = {
        {"abc", 3, "abc\n", 4},
        {"ab\n", 3, "ab\n", 3},
        {"\n", 1, "\n", 1},
        {"a\0b", 3, "a\0b\n", 4}, /* NUL bytes are kept as they are */
        {"", 0, NULL, 0},
    };
    for (const auto &c : cases) {
        write("in", std::string(c.data, c.size));
        char *text = zarn_read_whole_file(path("in").c_str());
        if (!c.expect) {
            EXPECT_EQ(text, nullptr);
            continue;
        }
        ASSERT_NE(text, nullptr) << c.data;
        EXPECT_EQ(memcmp(text, c.expect, c.expect_size), 0) << c.data;
        // The terminator sits behind the counted bytes, so the buffer holds at least expect_size +
        // 1 bytes.
        EXPECT_EQ(text[c.expect_size], '\0') << c.data;
        zarn_free_aligned(text);
    }
    EXPECT_EQ(zarn_read_whole_file(path("missing").c_str()), nullptr);
    EXPECT_EQ(zarn_read_whole_file(dir.c_str()), nullptr);
}

TEST_F(OsDir, ReadWholeFileRefusesFilesTooLargeToHold)
{
    /* 2^32 + 3 bytes: its low 32 bits would size a 3-byte copy. The file is
     * sparse, so it costs no disk. */
    const std::string name = path("huge");
    FILE *f = fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The shift is done in long long, since 1 << 32 does not fit an int.
    ASSERT_EQ(ftruncate(fileno(f), (off_t)(1ll << 32) + 3), 0);
    fclose(f);
    EXPECT_EQ(zarn_read_whole_file(name.c_str()), nullptr);
}

TEST(OsTime, MicrosecondsOfTheWallClock)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const int64_t before = (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
    const int64_t t0 = zarn_time_usec();
    EXPECT_GE(t0, before);
    // The upper bound of five seconds catches a wrong unit or a different epoch, which the lower
    // bound alone would let through.
    EXPECT_LT(t0 - before, 5 * 1000000);
    const struct timespec pause = {0, 2 * 1000 * 1000};
    nanosleep(&pause, NULL);
    // The pause is 2,000,000 ns, a whole 2000 microseconds, so cutting both readings down to
    // microseconds cannot lose one.
    EXPECT_GE(zarn_time_usec() - t0, 2000);
}

// Thread entry point. Process id 0 means the calling thread, so the main thread keeps its own set.
// The result travels inside the pointer value; -1 matches neither wanted count and shows up as a
// failure.
void *count_with_affinity(void *arg)
{
    cpu_set_t *set = (cpu_set_t *)arg;
    if (sched_setaffinity(0, sizeof(*set), set))
        return (void *)(intptr_t)-1;
    return (void *)(intptr_t)zarn_processor_count();
}

TEST(OsProcessors, CountFollowsTheAffinitySet)
{
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    EXPECT_EQ(zarn_processor_count(), CPU_COUNT(&all));
    EXPECT_GE(zarn_processor_count(), 1);

    /* Affinity is per thread on Linux: restrict a helper thread to one and then
     * to three of the allowed processors (the first, third and sixth when there
     * are enough, so the set has gaps). */
    int allowed[CPU_SETSIZE], n = 0;
    for (int i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, &all))
            allowed[n++] = i;
    // These are indexes into allowed, not processor numbers. With 8 allowed processors the second
    // row is 0, 2, 5; with 4 it is 0, 1, 2. The -1 fillers are not read, because the first round
    // uses one pick.
    const int picks[2][3] = {{0, -1, -1}, {0, n >= 6 ? 2 : 1, n >= 6 ? 5 : 2}};
    for (int k = 0; k < 2; k++) {
        int want = k ? 3 : 1;
        if (n < want)
            continue;
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int j = 0; j < want; j++)
            CPU_SET(allowed[picks[k][j]], &set);
        pthread_t t;
        void *result;
        ASSERT_EQ(pthread_create(&t, NULL, count_with_affinity, &set), 0);
        // The join comes before the end of this round because the thread reads set from this stack
        // frame.
        pthread_join(t, &result);
        EXPECT_EQ((intptr_t)result, want);
    }
}

} // namespace
