/*
 * harness.h: what the front-end tests share: a scratch directory, writers of
 * small clips, running a program as a child process, and the two kinds of
 * case.
 *
 * The binary is compiled once for all builds and runs in one of two ways.
 * Without an argument it runs the cases of the front-end modules linked into
 * it (MODULE_TEST): the inputs, filters, outputs and option reading of one
 * build, whose library says its depth and chroma support. Given a program's
 * path, it runs the cases that run that program (PROGRAM_TEST and the
 * parameterised suites listed through program_cases): the program says what
 * it is in its --version text, and a case it cannot run is not registered at
 * all, so a run never skips a case.
 */
#ifndef ZARN_TEST_HARNESS_H
#define ZARN_TEST_HARNESS_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace harness {

/* ---- The two kinds of case ------------------------------------------------------ */

/* The program under test, as its --version text describes it. */
struct Program {
    std::string path;
    int bit_depth = 0;
    bool all_chroma = false; /* every chroma format, or 4:2:0 only */
    bool lavf = false;       /* the Libav input */
};

/* Set by main before any case is registered; empty path: the module cases.
 * Inline, not static: one record and one list for the whole binary. */
inline Program &program_under_test()
{
    static Program p;
    return p;
}

static inline bool running_program_cases()
{
    return !program_under_test().path.empty();
}

static inline const Program &program()
{
    return program_under_test();
}

typedef bool (*program_predicate)(const Program &);

struct ListedCase {
    bool program_case;
    program_predicate applies; /* NULL: every program */
    std::function<void()> register_case;
};

inline std::vector<ListedCase> &listed_cases()
{
    static std::vector<ListedCase> cases;
    return cases;
}

static inline bool list_case(bool program_case, program_predicate applies, std::function<void()> register_case)
{
    listed_cases().push_back({program_case, applies, std::move(register_case)});
    return true;
}

/* Registers the listed cases of this run; main calls it once. */
static inline void register_listed_cases()
{
    for (const ListedCase &c : listed_cases())
        if (c.program_case == running_program_cases() &&
            (!c.program_case || !c.applies || c.applies(program())))
            c.register_case();
}

/* The rows of a parameterised program suite that the program under test
 * supports; none in a run of the module cases. */
template <class T, size_t N, class Applies>
static inline std::vector<T> program_cases(const T (&all)[N], Applies applies)
{
    std::vector<T> out;
    if (running_program_cases())
        for (const T &c : all)
            if (applies(program(), c))
                out.push_back(c);
    return out;
}

template <class T, size_t N>
static inline std::vector<T> program_cases(const T (&all)[N])
{
    return program_cases(all, [](const Program &, const T &) { return true; });
}

static inline bool with_libav_input(const Program &p)
{
    return p.lavf;
}

#define ZARN_LISTED_CASE_(program_case, applies, fixture, suite, name)                                                 \
    class suite##_##name##_Case : public fixture {                                                                     \
      public:                                                                                                          \
        void TestBody() override;                                                                                      \
    };                                                                                                                 \
    static const bool suite##_##name##_listed = harness::list_case(program_case, applies, [] {                         \
        testing::RegisterTest(#suite, #name, nullptr, nullptr, __FILE__, __LINE__,                                     \
                              []() -> fixture * { return new suite##_##name##_Case; });                                \
    });                                                                                                                \
    void suite##_##name##_Case::TestBody()

/* A case of the front-end modules linked into the binary. */
#define MODULE_TEST(suite, name) ZARN_LISTED_CASE_(false, nullptr, testing::Test, suite, name)
#define MODULE_TEST_F(fixture, name) ZARN_LISTED_CASE_(false, nullptr, fixture, fixture, name)
/* A case that runs the program under test; with a predicate, only for the
 * programs it holds for. */
#define PROGRAM_TEST(suite, name) ZARN_LISTED_CASE_(true, nullptr, testing::Test, suite, name)
#define PROGRAM_TEST_IF(applies, suite, name) ZARN_LISTED_CASE_(true, applies, testing::Test, suite, name)

/* ---- Files and processes ------------------------------------------------------------ */

static inline int64_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) ? -1 : (int64_t)st.st_size;
}

static inline std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

static inline void write_file(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), (std::streamsize)data.size());
}

/* A directory of its own for each test, removed afterwards. */
class ScratchDir {
  public:
    ScratchDir()
    {
        char tmpl[] = "/tmp/zarn-test-XXXXXX";
        const char *d = mkdtemp(tmpl);
        path_ = d ? d : "/tmp";
    }
    ~ScratchDir()
    {
        std::string cmd = "rm -rf '" + path_ + "'";
        if (system(cmd.c_str())) {
        }
    }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

struct RunResult {
    int status = -1;     /* exit status, or 128 + signal */
    std::string out;     /* standard output */
    std::string err;     /* standard error */
};

/* Runs argv (argv[0] is the program) with standard input from a file (or
 * /dev/null), capturing standard output and error in files of dir. With
 * sigint_when set, the child gets SIGINT (or each of signals in turn, 300 ms
 * apart while it lives) once it returns true (polled every 10 ms for at most a
 * minute), so the signal lands at a point the test chose however fast the
 * machine is. */
static inline RunResult run(const std::vector<std::string> &args, const ScratchDir &dir,
                            const std::string &stdin_path = "/dev/null",
                            const std::function<bool()> &sigint_when = nullptr,
                            const std::vector<int> &signals = {SIGINT})
{
    RunResult r;
    std::string out_path = dir / ".stdout", err_path = dir / ".stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, stdin_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    /* the signals a test sends act as they do from a terminal, even when the
     * tests run under nohup or as a background job that ignores them */
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    int spawned = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (spawned) {
        r.err = "spawn failed";
        return r;
    }
    int ws = 0;
    bool ended = false;
    if (sigint_when) {
        for (int i = 0; i < 6000 && !sigint_when(); i++) {
            if (waitpid(pid, &ws, WNOHANG) == pid) {
                ended = true; /* it ended before the moment came */
                break;
            }
            usleep(10000);
        }
        for (size_t k = 0; k < signals.size() && !ended; k++) {
            kill(pid, signals[k]);
            for (int i = 0; i < 30 && k + 1 < signals.size() && !ended; i++) {
                ended = waitpid(pid, &ws, WNOHANG) == pid;
                if (!ended)
                    usleep(10000);
            }
        }
    }
    if (!ended)
        waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    /* under the sanitizers a fault of the child shows only in its messages */
    EXPECT_FALSE(r.err.find("Sanitizer") != std::string::npos || r.err.find("runtime error:") != std::string::npos)
        << args[0] << ":\n" << r.err;
    return r;
}

/* What the encoder library refuses today is turned off by these options (with
 * --preset ultrafast, which every encode of the tests uses and which turns off
 * the rest): constant QP on one thread. They go before the test's own options,
 * so a test may still choose its QP. Shrink the list as rate control and
 * threads land. */
static inline std::vector<std::string> encoder_today_options()
{
    return {"--qp", "26", "--threads", "1"};
}

/* args with the options above in front. */
static inline std::vector<std::string> today(const std::vector<std::string> &args)
{
    std::vector<std::string> all = encoder_today_options();
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

/* The same options as one shell word list. */
static inline std::string today_shell()
{
    std::string s;
    for (auto &o : encoder_today_options())
        s += " '" + o + "'";
    return s;
}

/* The command line of the program under test with arguments. */
static inline std::vector<std::string> with_program(const std::vector<std::string> &args)
{
    std::vector<std::string> all{program().path};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

/* The program under test with arguments. */
static inline RunResult zarn(const std::vector<std::string> &args, const ScratchDir &dir,
                             const std::string &stdin_path = "/dev/null")
{
    return run(with_program(args), dir, stdin_path);
}

/* A shell command line (for pipes); the program is $ZARN. */
static inline RunResult shell(const std::string &cmd, const ScratchDir &dir)
{
    setenv("ZARN", program().path.c_str(), 1);
    return run({"/bin/sh", "-c", cmd}, dir);
}

/* Deterministic picture content: sample (x, y) of plane p in frame f. */
static inline unsigned pattern_sample(int f, int p, int x, int y, int maxval)
{
    unsigned v = (unsigned)(x * 7 + y * 13 + f * 29 + p * 71 + ((x ^ y) & 15) * 3);
    return v % (unsigned)(maxval + 1);
}

struct Plane {
    int w, h;
};

/* Plane sizes of a planar colour space by name ("420", "422", "444"). */
static inline std::vector<Plane> planes_of(const std::string &chroma, int w, int h)
{
    if (chroma == "444")
        return {{w, h}, {w, h}, {w, h}};
    if (chroma == "422")
        return {{w, h}, {w / 2, h}, {w / 2, h}};
    return {{w, h}, {w / 2, h / 2}, {w / 2, h / 2}};
}

/* The raw bytes of frame f: planes in order, 1 or 2 bytes (little-endian) per
 * sample of depth bits. */
static inline std::string frame_bytes(const std::string &chroma, int w, int h, int depth, int f)
{
    std::string s;
    int maxval = (1 << depth) - 1;
    auto planes = planes_of(chroma, w, h);
    for (size_t p = 0; p < planes.size(); p++)
        for (int y = 0; y < planes[p].h; y++)
            for (int x = 0; x < planes[p].w; x++) {
                unsigned v = pattern_sample(f, (int)p, x, y, maxval);
                s.push_back((char)(v & 255));
                if (depth > 8)
                    s.push_back((char)(v >> 8));
            }
    return s;
}

static inline std::string y4m_clip(const std::string &chroma, int w, int h, int depth, int frames,
                                   const std::string &extra = " F25:1 Ip A1:1")
{
    std::string c = chroma == "420" && depth == 8 ? "420jpeg" : chroma + (depth > 8 ? "p" + std::to_string(depth) : "");
    std::string s = "YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) + extra + " C" + c + "\n";
    for (int f = 0; f < frames; f++)
        s += "FRAME\n" + frame_bytes(chroma, w, h, depth, f);
    return s;
}

static inline std::string raw_clip(const std::string &chroma, int w, int h, int depth, int frames)
{
    std::string s;
    for (int f = 0; f < frames; f++)
        s += frame_bytes(chroma, w, h, depth, f);
    return s;
}

/* A named pipe fed on a thread of its own, for stopping the program with
 * SIGINT at a known point: the header and the first `before` frames go in,
 * then, once the program has read them all and waits for more, `drained` is
 * set; the rest follow only after the test has set `signalled`. */
struct FifoFeed {
    std::string path, header;
    std::vector<std::string> frames; /* each with its FRAME line */
    int before = 0;
    std::atomic<bool> drained{false};
    std::atomic<bool> signalled{false};
};

static inline void *feed_fifo(void *arg)
{
    FifoFeed *f = (FifoFeed *)arg;
    FILE *out = fopen(f->path.c_str(), "wb");
    if (!out)
        return NULL;
    fwrite(f->header.data(), 1, f->header.size(), out);
    for (int i = 0; i < f->before && i < (int)f->frames.size(); i++)
        fwrite(f->frames[i].data(), 1, f->frames[i].size(), out);
    fflush(out);
    /* the program waits for the next frame once the pipe is empty */
    for (int unread = 1; unread > 0 && !f->signalled;) {
        if (ioctl(fileno(out), FIONREAD, &unread))
            break;
        usleep(10000);
    }
    f->drained = true;
    while (!f->signalled)
        usleep(10000);
    /* time for the signal to land while the program waits for input */
    usleep(200000);
    /* the encode loop sees the stop request once its read returns */
    for (size_t i = f->before; i < f->frames.size(); i++)
        fwrite(f->frames[i].data(), 1, f->frames[i].size(), out);
    fclose(out);
    return NULL;
}

static inline bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

} // namespace harness

#endif
