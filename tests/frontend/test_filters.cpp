/*
 * The filter framework, its option texts and the filters, on frames from a
 * memory input.
 */
#include "decoded.h"
#include "harness.h"

#include "frontend/filters/filters.h"
#include "frontend/input/input.h"

#include <ctype.h>
#include <math.h>

#include <algorithm>
#include <map>

using namespace harness;

/* ---- option texts ------------------------------------------------------------- */

static std::vector<std::string> split(const char *text, char sep, int limit)
{
    // Copies the pieces and frees the C list, so the tests can compare vectors. A NULL list and an
    // empty one look alike in the result, which is why the NULL text is tested on split_text
    // itself.
    std::vector<std::string> v;
    char **list = split_text(text, sep, limit);
    for (char **p = list; p && *p; p++)
        v.push_back(*p);
    free_text_list(list);
    return v;
}

MODULE_TEST(OptionText, Splitting)
{
    using V = std::vector<std::string>;
    // In the text these are a backslash and a comma: an escaped separator loses its backslash and
    // stays in the piece. Before another character, as in the next line, the backslash is kept.
    EXPECT_EQ(split("a\\,b", ',', 0), V{"a,b"});
    EXPECT_EQ(split("a\\b,c", ',', 0), (V{"a\\b", "c"}));
    EXPECT_EQ(split("x,,y", ',', 0), (V{"x", "", "y"}));
    // With a limit of 2 the rest of the text stays in the last piece, separators included. That is
    // how a value may itself contain an equals sign.
    EXPECT_EQ(split("a=b=c", '=', 2), (V{"a", "b=c"}));
    EXPECT_EQ(split("", ',', 0), V{});
    EXPECT_EQ(split("abc", ',', 0), V{"abc"});
    // One separator stands between two empty pieces, while the empty text two lines up gives no
    // piece at all.
    EXPECT_EQ(split(",", ',', 0), (V{"", ""}));
    EXPECT_EQ(split_text(NULL, ',', 0), nullptr);
}

// The order gives the meaning of options without a name: the first is the width, the second the
// height. NULL ends the list.
static const char *const size_names[] = {"width", "height", "mode", NULL};

// Flattens the parsed list to one string to keep the cases short. A refused text gives "NULL",
// which differs from the empty string of a valid list without options. The log is captured in both
// cases so that it can be compared.
static std::string parse(const char *text, std::string *err = nullptr)
{
    testing::internal::CaptureStderr();
    char **list = parse_filter_options(text, size_names);
    std::string e = testing::internal::GetCapturedStderr();
    if (err)
        *err = e;
    if (!list)
        return "NULL";
    std::string s;
    // The list alternates names and values and ends with NULL, so it is walked in steps of two.
    for (char **p = list; *p; p += 2)
        s += std::string(p[0]) + "=" + p[1] + ";";
    free_text_list(list);
    return s;
}

MODULE_TEST(OptionText, PositionalAndNamedOptions)
{
    EXPECT_EQ(parse("640,480"), "width=640;height=480;");
    EXPECT_EQ(parse("640,height=480"), "width=640;height=480;");
    EXPECT_EQ(parse(""), "");
    EXPECT_EQ(parse(NULL), "NULL");
    // An empty field still uses up its position: y lands in mode, not in height.
    EXPECT_EQ(parse("x,,y"), "width=x;height=;mode=y;");
    std::string err;
    // Once an option was named, the position of the next one is no longer defined, so a plain
    // value after it is refused. The other way round, plain values first and then names, is
    // accepted above.
    EXPECT_EQ(parse("width=640,480", &err), "NULL");
    EXPECT_EQ(err, "options [error]: Ordered option given after named\n");
    EXPECT_EQ(parse("1,2,3,4", &err), "NULL");
    EXPECT_EQ(err, "options [error]: Too many options given\n");
    EXPECT_EQ(parse("Width=3", &err), "NULL");
    EXPECT_EQ(err, "options [error]: Invalid option 'Width'\n");

    // Two rules meet here. The last mention of a name wins, so width is 2; and an empty value
    // counts as not given, so the later height= hides the 3 and the search gives NULL.
    char **list = parse_filter_options("width=1,width=2,height=3,height=", size_names);
    EXPECT_STREQ(find_option_value("width", list), "2");
    EXPECT_EQ(find_option_value("height", list), nullptr);
    EXPECT_EQ(find_option_value("mode", list), nullptr);
    free_text_list(list);
    list = parse_filter_options("x,,y", size_names);
    EXPECT_EQ(find_option_value("height", list), nullptr);
    free_text_list(list);
    EXPECT_EQ(find_option_value("width", NULL), nullptr);
}

MODULE_TEST(OptionText, ValueReaders)
{
    // The base follows the prefix as in C, so 0x10 is 16 and 010 is 8. Text after the number makes
    // the whole value unreadable, and the default comes back.
    EXPECT_EQ(option_int("0x10", -1), 16);
    EXPECT_EQ(option_int("010", -1), 8);
    EXPECT_EQ(option_int("12px", -1), -1);
    EXPECT_EQ(option_int("", -1), -1);
    EXPECT_EQ(option_int(NULL, 7), 7);
    EXPECT_EQ(option_int("2147483647", -1), INT_MAX);
    // One above INT_MAX, and below it one under INT_MIN: values that do not fit an int give the
    // default instead of being wrapped or clamped.
    EXPECT_EQ(option_int("2147483648", -1), -1);
    EXPECT_EQ(option_int("-2147483649", -1), -1);
    EXPECT_EQ(option_int("99999999999999999999", -1), -1);
    EXPECT_EQ(option_bool("TRUE", 0), 1);
    EXPECT_EQ(option_bool("Yes", 0), 1);
    EXPECT_EQ(option_bool("1", 0), 1);
    // A text that is present but not a known form of yes is false, even with a default of 1. The
    // default is for a missing option, as the next line shows.
    EXPECT_EQ(option_bool("on", 1), 0);
    EXPECT_EQ(option_bool(NULL, 1), 1);
    EXPECT_DOUBLE_EQ(option_float("2.5", 0), 2.5);
    EXPECT_DOUBLE_EQ(option_float("2.5x", 1), 1);
    EXPECT_STREQ(option_text(NULL, "d"), "d");
}

/* ---- a memory input ------------------------------------------------------------ */

struct MemoryInput {
    // These settings describe the stream that the memory input pretends to hold. Chain copies the
    // format, size and frame count when it is built, so a test has to set them before it creates
    // one.
    int frames = 8;
    int csp = ZARN_CSP_I420;
    int width = 16, height = 8;
    bool constant = false;       /* planes of one value each instead of a pattern */
    bool dark = false;           /* samples of 0..2 with bright spots instead of the pattern */
    // One value per stored plane on the 8-bit scale; mem_sample() widens them for 16-bit formats.
    int plane_value[4] = {100, 200, 50, 255};
    std::vector<int64_t> pts;    /* per frame; empty: pts = frame number */
    std::vector<int> reads;      /* frame numbers read, in order */
};
// Shared by the tests and the input callbacks, which ignore their handle and read everything from
// here. FilterTest resets it before each test.
static MemoryInput mem;

static unsigned mem_sample(int f, int p, int x, int y)
{
    int maxval = mem.csp & ZARN_CSP_FLAG_16BIT ? 65535 : 255;
    // Multiplying by 257 repeats the byte in both halves of the word, so 255 becomes 65535 and
    // full scale stays full scale.
    if (mem.constant)
        return (unsigned)mem.plane_value[p] * (maxval == 65535 ? 257 : 1);
    if (mem.dark) {
        // Roughly one sample in eleven is at full scale and the rest are 0 to 2. A pattern value
        // of 22 is divisible by 11 and becomes bright; 23 becomes 23 % 3 = 2.
        unsigned v = pattern_sample(f, p, x, y, 1000);
        return v % 11 ? v % 3 : (unsigned)maxval;
    }
    return pattern_sample(f, p, x, y, maxval);
}

// The read callback of the memory input. A number past the end fails before it is logged, so
// mem.reads lists just the frames that were delivered, in the order the chain asked for them.
static int mem_read(cli_picture *pic, cli_handle, int frame)
{
    if (frame >= mem.frames)
        return -1;
    mem.reads.push_back(frame);
    const cli_colorspace *cs = cli_get_csp(pic->img.i_csp);
    int bytes = cli_csp_depth_factor(pic->img.i_csp);
    for (int p = 0; p < pic->img.i_plane; p++) {
        int w = (int)(pic->img.i_width * cs->width[p]), h = (int)(pic->img.i_height * cs->height[p]);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                unsigned v = mem_sample(frame, p, x, y);
                // The stride is counted in bytes, so the row address is formed on the byte pointer
                // and cast afterwards. Casting first would double the row offset for 16-bit
                // samples.
                uint8_t *row = pic->img.plane[p] + (size_t)y * pic->img.i_stride[p];
                if (bytes == 2)
                    ((uint16_t *)row)[x] = (uint16_t)v;
                else
                    row[x] = (uint8_t)v;
            }
    }
    // The duration is left at 0, so a duration seen at the end of a chain was put there by a
    // filter.
    pic->i_pts = mem.pts.empty() ? frame : mem.pts[frame];
    pic->i_duration = 0;
    return 0;
}

static int mem_close(cli_handle)
{
    return 0;
}

// The entries are positional and have to follow the member order of input_module. The two NULL
// entries are callbacks this input does not supply.
static const input_module memory_input = {NULL, cli_pic_alloc, mem_read, NULL, cli_pic_clean, mem_close};

/* A chain over the memory input: source, then whatever the test adds. */
struct Chain {
    // The handle and the functions of the topmost filter. Opening another filter passes both by
    // address, so on success they describe the new top, and on refusal the tests expect them
    // unchanged.
    cli_handle h = nullptr;
    video_filter f{};
    stream_info info{};
    zarn_param param{};
    std::string err;
    Chain()
    {
        register_filters();
        // The source filter reads through the global cli_input, so it is pointed at the memory
        // input before "source" is opened.
        cli_input = memory_input;
        // Building a chain empties the read log, so a test that checks mem.reads must do so before
        // it builds another one.
        mem.reads.clear();
        info.i_csp = mem.csp;
        info.i_width = mem.width;
        info.i_height = mem.height;
        info.i_fps_num = 25;
        info.i_fps_den = 1;
        info.i_timebase_num = 1;
        info.i_timebase_den = 25;
        info.i_num_frames = mem.frames;
        param.i_csp = mem.csp;
        // A constructor cannot use ASSERT, which returns from the function, so a failure here is
        // recorded and the test goes on.
        EXPECT_EQ(open_filter_by_name("source", &h, &f, &info, &param, NULL), 0);
    }
    // One call on the topmost filter ends the chain; the filters beneath are left for it to
    // release.
    ~Chain() { f.free(h); }
    int add(const char *name, const char *options)
    {
        // The options go to the filter as writable text, so a copy is passed and not the literal.
        // NULL is passed on as NULL, because a filter may treat missing options and empty ones
        // differently.
        std::string copy = options ? options : "";
        testing::internal::CaptureStderr();
        int r = open_filter_by_name(name, &h, &f, &info, &param, options ? &copy[0] : NULL);
        err = testing::internal::GetCapturedStderr();
        return r;
    }
    int get(int frame, cli_picture *pic)
    {
        // err holds the log of the latest add() or get(), so a message has to be checked before
        // the next call replaces it.
        testing::internal::CaptureStderr();
        int r = f.get_frame(h, pic, frame);
        err = testing::internal::GetCapturedStderr();
        return r;
    }
    int release(int frame, cli_picture *pic) { return f.release_frame(h, pic, frame); }
};

static unsigned sample_of(const cli_picture &pic, int p, int x, int y)
{
    // Signed arithmetic on the row offset lets this work for a negative stride too, where rows are
    // stored from the bottom up.
    const uint8_t *row = pic.img.plane[p] + (ptrdiff_t)y * pic.img.i_stride[p];
    return pic.img.i_csp & ZARN_CSP_FLAG_16BIT ? ((const uint16_t *)row)[x] : row[x];
}

// Gives each test a fresh MemoryInput. Tests that loop over cases within one test have to reset
// mem themselves.
class FilterTest : public testing::Test {
  protected:
    void SetUp() override { mem = MemoryInput(); }
};

MODULE_TEST_F(FilterTest, RegistryByNameAndUnavailableFilters)
{
    Chain c;
    // Names are matched without regard to case, while the name the filter reports is its own
    // lower-case one.
    EXPECT_EQ(c.add("VFLIP", NULL), 0);
    EXPECT_STREQ(c.f.name, "vflip");
    EXPECT_EQ(c.add("sharpen", ""), -1);
    EXPECT_EQ(c.err, "zarn [error]: invalid filter `sharpen'\n");
    // The cache is known to the registry but is refused when asked for by name; the tests below
    // insert it with cache_filter_open().
    EXPECT_EQ(c.add("cache", "3"), -1);
    for (const char *name : {"hqdn3d", "yadif", "pad"}) {
        Chain d;
        EXPECT_EQ(d.add(name, NULL), 0) << name << d.err;
    }
    EXPECT_TRUE(filter_is_internal("Source"));
    EXPECT_TRUE(filter_is_internal("cache"));
    EXPECT_FALSE(filter_is_internal("crop"));
}

// The source can skip forward but refuses a frame it has passed, even the one it just delivered.
// The read log shows that the refusal comes without touching the input. Filters that need earlier
// frames therefore depend on a cache below them.
MODULE_TEST_F(FilterTest, SourceNeverGoesBack)
{
    Chain c;
    cli_picture pic;
    ASSERT_EQ(c.get(2, &pic), 0);
    EXPECT_EQ(pic.i_pts, 2);
    c.release(2, &pic);
    EXPECT_NE(c.get(2, &pic), 0);
    EXPECT_NE(c.get(1, &pic), 0);
    EXPECT_EQ(mem.reads, std::vector<int>{2});
}

MODULE_TEST_F(FilterTest, CacheWindow)
{
    mem.frames = 4;
    Chain c;
    ASSERT_EQ(cache_filter_open(&c.h, &c.f, &c.info, 3), 0);
    cli_picture pic;
    ASSERT_EQ(c.get(0, &pic), 0);
    // The first request fills the whole window, so frames 1 and 2 are read ahead. Asking for them
    // later costs no read, and frame 3 costs one.
    EXPECT_EQ(mem.reads, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(pic.i_pts, 0);
    for (int f : {1, 2, 3}) {
        ASSERT_EQ(c.get(f, &pic), 0) << f;
        EXPECT_EQ(pic.i_pts, f);
        EXPECT_EQ(sample_of(pic, 0, 3, 2), pattern_sample(f, 0, 3, 2, 255));
    }
    EXPECT_EQ(mem.reads, (std::vector<int>{0, 1, 2, 3}));
    // Past the end of the stream the request fails, but frames 2 and 3 must still be available
    // after it, which the loop below checks.
    EXPECT_NE(c.get(4, &pic), 0);
    for (int f : {2, 3}) {
        ASSERT_EQ(c.get(f, &pic), 0) << f;
        EXPECT_EQ(pic.i_pts, f);
        EXPECT_EQ(sample_of(pic, 1, 1, 1), pattern_sample(f, 1, 1, 1, 255));
    }
    EXPECT_NE(c.get(1, &pic), 0);
    // By now 2 is the oldest frame held, so 1 is gone and cannot be read again from a source that
    // does not go back.
    EXPECT_EQ(c.err, "cache [error]: frame 1 is before first cached frame 2 \n");
    EXPECT_EQ(cache_filter_open(&c.h, &c.f, &c.info, 0), 0); /* size 0: nothing inserted */
    EXPECT_STREQ(c.f.name, "cache");
}

// A jump far ahead must not read everything in between. With room for three frames, asking for 10
// reads 8, 9 and 10, so the window ends at the requested frame and 8 can still be fetched.
MODULE_TEST_F(FilterTest, CacheJumpReadsOnlyTheWindow)
{
    mem.frames = 20;
    Chain c;
    ASSERT_EQ(cache_filter_open(&c.h, &c.f, &c.info, 3), 0);
    cli_picture pic;
    ASSERT_EQ(c.get(10, &pic), 0);
    EXPECT_EQ(pic.i_pts, 10);
    EXPECT_EQ(mem.reads, (std::vector<int>{8, 9, 10}));
    ASSERT_EQ(c.get(8, &pic), 0);
    EXPECT_EQ(pic.i_pts, 8);
}

MODULE_TEST_F(FilterTest, CropRefusals)
{
    // For 4:2:0 cuts must be multiples of 2, and vertical ones multiples of 4 when interlaced.
    // 4294967298 is 2^32 + 2 and would look like a valid 2 if it were cut to 32 bits. The two
    // largest cuts give 16 - 4294967292 = -4294967276, which shows that the size is computed in
    // more than 32 bits.
    struct Case {
        const char *opts;
        int interlaced;
        const char *message;
    } cases[] = {
        {"1,0,0,0", 0, "crop [error]: left crop value `1' is not a multiple of 2\n"},
        {"0,2,0,0", 1, "crop [error]: top crop value `2' is not a multiple of 4\n"},
        {"0,0,-2,0", 0, "crop [error]: right crop value `-2' is less than 0\n"},
        {"0,0,0", 0, "crop [error]: bottom crop value not specified\n"},
        {"0,0,4294967298,0", 0, "crop [error]: right crop value `4294967298' is not a number that fits an int\n"},
        {"0,0,abc,0", 0, "crop [error]: right crop value `abc' is not a number that fits an int\n"},
        {"16,0,0,0", 0, "crop [error]: invalid output resolution 0x8\n"},
        {"2147483646,0,2147483646,0", 0, "crop [error]: invalid output resolution -4294967276x8\n"},
        {"0,0,0,0,0", 0, "options [error]: Too many options given\n"},
        {"left=0,top=0,right=0,bottom=0,edge=2", 0, "options [error]: Invalid option 'edge'\n"},
    };
    for (auto &k : cases) {
        Chain c;
        c.info.b_interlaced = k.interlaced;
        EXPECT_EQ(c.add("crop", k.opts), -1) << k.opts;
        EXPECT_EQ(c.err, k.message) << k.opts;
        // A refused filter must leave the chain as it was, with the source still on top.
        EXPECT_STREQ(c.f.name, "source");
    }
    Chain c;
    EXPECT_EQ(c.add("crop", "0,0,0,0"), 0);
    EXPECT_STREQ(c.f.name, "source"); /* nothing to cut: no filter */
}

MODULE_TEST_F(FilterTest, CropMovesThePlanes)
{
    for (int csp : {ZARN_CSP_I420, ZARN_CSP_NV12, ZARN_CSP_I444 | ZARN_CSP_FLAG_16BIT, ZARN_CSP_BGR}) {
        mem.csp = csp;
        Chain c;
        // Left, top, right, bottom: 16 - 2 - 4 leaves 10 columns and 8 - 2 leaves 6 lines. The
        // four formats cover separate planes, interleaved chroma, 16-bit samples and packed
        // pixels.
        ASSERT_EQ(c.add("crop", "2,2,4,0"), 0) << csp;
        EXPECT_EQ(c.err, "crop [info]: cropping to 10x6\n");
        EXPECT_EQ(c.info.i_width, 10);
        EXPECT_EQ(c.info.i_height, 6);
        cli_picture pic;
        ASSERT_EQ(c.get(0, &pic), 0);
        EXPECT_EQ(pic.img.i_width, 10);
        const cli_colorspace *cs = cli_get_csp(csp);
        for (int p = 0; p < pic.img.i_plane; p++) {
            // The cut is in pixels, but the expected offset is in stored samples. Two pixels are
            // one sample in an I420 chroma plane and six in a BGR row.
            int x0 = (int)(2 * cs->width[p]), y0 = (int)(2 * cs->height[p]);
            EXPECT_EQ(sample_of(pic, p, 1, 1), mem_sample(0, p, x0 + 1, y0 + 1)) << csp << " plane " << p;
        }
        c.release(0, &pic);
    }
}

MODULE_TEST_F(FilterTest, VflipMarksStreamAndPictures)
{
    Chain c;
    ASSERT_EQ(c.add("vflip", NULL), 0);
    // The filter moves no samples; it sets a flag that says the rows are stored bottom first. Both
    // the stream description and the pictures must carry it, or later stages would disagree about
    // the row order.
    EXPECT_EQ(c.info.i_csp, ZARN_CSP_I420 | ZARN_CSP_FLAG_VFLIP);
    cli_picture pic;
    ASSERT_EQ(c.get(0, &pic), 0);
    EXPECT_EQ(pic.img.i_csp, ZARN_CSP_I420 | ZARN_CSP_FLAG_VFLIP);
    c.release(0, &pic);
    /* crop after vflip cuts the displayed top, which is stored last */
    ASSERT_EQ(c.add("crop", "0,2,0,0"), 0);
    ASSERT_EQ(c.get(1, &pic), 0);
    // The top two displayed lines are the last two stored ones, so stored row 0 is untouched by
    // the cut. A crop that ignored the flag would show source row 2 here.
    EXPECT_EQ(sample_of(pic, 0, 0, 0), mem_sample(1, 0, 0, 0));
    c.release(1, &pic);
    ASSERT_EQ(c.add("vflip", NULL), 0);
    // A second flip takes the flag away again, giving the plain format back.
    EXPECT_EQ(c.info.i_csp, ZARN_CSP_I420);
    ASSERT_EQ(c.get(2, &pic), 0);
    EXPECT_EQ(pic.img.i_csp, ZARN_CSP_I420);
}

MODULE_TEST_F(FilterTest, SelectEvery)
{
    mem.frames = 8;
    {
        Chain c;
        // The step comes first, then the offsets within it. Output frame f is source frame (f / 2)
        // * 2 plus the offset for f % 2, so the order is 1, 0, 3, 2 and so on. The source cannot
        // go back, so this works only with frames cached below the filter.
        ASSERT_EQ(c.add("select_every", "2,1,0"), 0) << c.err;
        std::vector<int64_t> got;
        cli_picture pic;
        for (int f = 0; f < 8; f++) {
            ASSERT_EQ(c.get(f, &pic), 0) << f << c.err;
            got.push_back(pic.i_pts);
            EXPECT_EQ(sample_of(pic, 0, 2, 1), pattern_sample((int)pic.i_pts, 0, 2, 1, 255));
            c.release(f, &pic);
        }
        EXPECT_EQ(got, (std::vector<int64_t>{1, 0, 3, 2, 5, 4, 7, 6}));
        EXPECT_NE(c.get(8, &pic), 0);
        EXPECT_EQ(c.info.i_fps_num, 25u);
    }
    {
        Chain c;
        // Two frames out of each four halve the rate, written as 25/2, and 8 frames become 4.
        // Output frame 3 is the second offset of the second step: 4 + 2 = 6.
        ASSERT_EQ(c.add("select_every", "4,0,2"), 0);
        EXPECT_EQ(c.info.i_fps_num, 25u);
        EXPECT_EQ(c.info.i_fps_den, 2u);
        EXPECT_EQ(c.info.i_num_frames, 4);
        cli_picture pic;
        ASSERT_EQ(c.get(3, &pic), 0);
        EXPECT_EQ(pic.i_pts, 6);
    }
    // Offsets run from 0 to the step minus 1, so 2 is out of range for a step of 2. 4294967297 is
    // 2^32 + 1 and would pass as a step of 1 if it were cut to an int.
    struct Case {
        const char *opts, *message;
    } cases[] = {
        {"3", "select_every [error]: no offsets supplied\n"},
        {"0,0", "select_every [error]: invalid step `0'\n"},
        {"", "select_every [error]: no step size provided\n"},
        {"2,2", "select_every [error]: invalid offset `2'\n"},
        {"2,-1", "select_every [error]: invalid offset `-1'\n"},
        {"4294967297,0", "select_every [error]: invalid step `4294967297'\n"},
    };
    for (auto &k : cases) {
        Chain c;
        EXPECT_EQ(c.add("select_every", k.opts), -1) << k.opts;
        EXPECT_EQ(c.err, k.message);
    }
    std::string many = "200";
    // Offsets 0 to 100 are 101 entries, one more than the limit. The step of 200 keeps each of
    // them valid by itself, so the count is what gets refused.
    for (int i = 0; i < 101; i++)
        many += "," + std::to_string(i);
    Chain c;
    EXPECT_EQ(c.add("select_every", many.c_str()), -1);
    EXPECT_EQ(c.err, "select_every [error]: max pattern size 100 reached\n");
}

MODULE_TEST_F(FilterTest, FixVfrPts)
{
    mem.frames = 4;
    mem.pts = {100, 140, 180, 260};
    Chain c;
    c.info.b_vfr = 1;
    ASSERT_EQ(c.add("fix_vfr_pts", NULL), 0);
    EXPECT_STREQ(c.f.name, "fix_vfr_pts");
    std::vector<int64_t> pts, dur;
    cli_picture pic;
    for (int f = 0; c.get(f, &pic) == 0; f++) {
        pts.push_back(pic.i_pts);
        dur.push_back(pic.i_duration);
        EXPECT_EQ(sample_of(pic, 0, 1, 1), pattern_sample(f, 0, 1, 1, 255));
        EXPECT_EQ(c.release(f, &pic), 0);
    }
    // Times are made to start at 0 by taking away the first one. A duration is the distance to the
    // next frame, so 180 to 260 gives 80. The last frame has no successor and repeats the duration
    // before it.
    EXPECT_EQ(pts, (std::vector<int64_t>{0, 40, 80, 160}));
    EXPECT_EQ(dur, (std::vector<int64_t>{40, 40, 80, 80}));

    mem.frames = 2;
    // Two frames with the same time would give a duration of 0. The filter is expected to use 1
    // instead and to move the second frame to time 1, so that times keep rising.
    mem.pts = {5, 5};
    Chain same;
    same.info.b_vfr = 1;
    ASSERT_EQ(same.add("fix_vfr_pts", NULL), 0);
    ASSERT_EQ(same.get(0, &pic), 0);
    EXPECT_EQ(pic.i_duration, 1);
    same.release(0, &pic);
    ASSERT_EQ(same.get(1, &pic), 0);
    EXPECT_EQ(pic.i_pts, 1);

    Chain cfr;
    ASSERT_EQ(cfr.add("fix_vfr_pts", NULL), 0);
    EXPECT_STREQ(cfr.f.name, "source"); /* constant rate: nothing to fix */
}

/* ---- depth -------------------------------------------------------------------- */

/* The error diffusion written out with a separate error row per picture row. */
static std::vector<unsigned> reference_dither(const std::vector<unsigned> &src, int w, int h, int depth)
{
    std::vector<unsigned> out(src.size());
    // One entry more than the row is wide, so above[x + 1] in the last column reads a zero instead
    // of running past the end.
    std::vector<int> above(w + 1, 0), cur(w + 1, 0);
    // Everything is scaled by 4 to give the errors their weights: half of the left one and a
    // quarter each of the two above. For 8 bits the shift is 10 and the rounding term 512. A
    // sample of 65535 then gives 262652 >> 10 = 256, which is why the result has to be clamped to
    // 255.
    int shift = 18 - depth, round = 1 << (17 - depth), maxval = (1 << depth) - 1;
    for (int y = 0; y < h; y++) {
        int left = 0;
        for (int x = 0; x < w; x++) {
            int s = (int)src[y * w + x];
            int v = (4 * s + 2 * left + above[x] + above[x + 1] + round) >> shift;
            v = v < 0 ? 0 : v > maxval ? maxval : v;
            out[y * w + x] = (unsigned)v;
            // The error is what the rounded sample lost, measured on the 16-bit scale. For 65535
            // coded as 255 it is 65535 - 65280 = 255. The cast keeps it within 16 signed bits.
            left = (int16_t)(s - (v << (16 - depth)));
            cur[x] = left;
        }
        cur[w] = 0;
        // The finished row of errors becomes the row above for the next line. Using a separate row
        // avoids any question of which entries have already been overwritten.
        above = cur;
    }
    return out;
}

MODULE_TEST_F(FilterTest, DepthDithersLikeTheFormula)
{
    for (int csp : {ZARN_CSP_I420, ZARN_CSP_NV12, ZARN_CSP_BGRA}) {
        mem.csp = csp | ZARN_CSP_FLAG_16BIT;
        mem.width = 12;
        mem.height = 6;
        Chain c;
        c.param.i_csp = mem.csp;
        std::string opt = "bit_depth=" + std::to_string(zarn_build_bit_depth);
        ASSERT_EQ(c.add("depth", opt.c_str()), 0) << c.err;
        EXPECT_EQ(c.info.i_csp, csp | (zarn_build_bit_depth > 8 ? ZARN_CSP_FLAG_16BIT : 0));
        cli_picture pic;
        ASSERT_EQ(c.get(1, &pic), 0);
        const cli_colorspace *cs = cli_get_csp(csp);
        for (int p = 0; p < cs->planes; p++) {
            // The number of channels that share a row. Each channel must be dithered on its own,
            // since an error carried from U into V or from blue into green would tint the picture.
            // The channel is taken apart here, run through the reference and compared at x * f +
            // ch.
            int f = csp == ZARN_CSP_BGRA ? 4 : (csp == ZARN_CSP_NV12 && p == 1) ? 2 : 1;
            int w = (int)(12 * cs->width[p]) / f, h = (int)(6 * cs->height[p]);
            for (int ch = 0; ch < f; ch++) {
                std::vector<unsigned> src;
                for (int y = 0; y < h; y++)
                    for (int x = 0; x < w; x++)
                        src.push_back(mem_sample(1, p, x * f + ch, y));
                auto want = reference_dither(src, w, h, zarn_build_bit_depth);
                for (int y = 0; y < h; y++)
                    for (int x = 0; x < w; x++) {
                        const uint8_t *row = pic.img.plane[p] + (ptrdiff_t)y * pic.img.i_stride[p];
                        unsigned got = zarn_build_bit_depth > 8 ? ((const uint16_t *)row)[x * f + ch] : row[x * f + ch];
                        ASSERT_EQ(got, want[y * w + x]) << csp << " plane " << p << " ch " << ch << " at " << x << "," << y;
                    }
            }
        }
    }
}

MODULE_TEST_F(FilterTest, DepthEdgeValues)
{
    mem.csp = ZARN_CSP_I444 | ZARN_CSP_FLAG_16BIT;
    mem.constant = true;
    mem.width = mem.height = 4;
    mem.plane_value[0] = 255; /* 65535 */
    mem.plane_value[1] = 128; /* 32896 */
    mem.plane_value[2] = 0;
    Chain c;
    c.param.i_csp = mem.csp;
    std::string opt = "bit_depth=" + std::to_string(zarn_build_bit_depth);
    ASSERT_EQ(c.add("depth", opt.c_str()), 0);
    cli_picture pic;
    ASSERT_EQ(c.get(0, &pic), 0);
    unsigned maxval = (1u << zarn_build_bit_depth) - 1;
    // Full scale must come out as the largest value and not wrap to 0 when rounding carries it one
    // step too far. The opposite corner is checked too, because by then errors from the left and
    // from above have been added.
    EXPECT_EQ(sample_of(pic, 0, 0, 0), maxval);
    EXPECT_EQ(sample_of(pic, 0, 3, 3), maxval);
    // A plane of zeros produces no error, so nothing may lift it off 0.
    EXPECT_EQ(sample_of(pic, 2, 2, 2), 0u);
}

MODULE_TEST_F(FilterTest, DepthRequests)
{
    Chain c;
    c.param.i_csp = ZARN_CSP_I420;
    std::string own = "bit_depth=" + std::to_string(zarn_build_bit_depth);
    // The filter converts to the depth the library was built for and refuses other targets. The
    // next two requests fail for other reasons: a number too large for an int, and an option name
    // it does not have.
    EXPECT_EQ(c.add("depth", "bit_depth=16"), -1);
    EXPECT_EQ(c.err, "depth [error]: this build supports only bit depth " + std::to_string(zarn_build_bit_depth) + "\n");
    EXPECT_EQ(c.add("depth", "bit_depth=99999999999"), -1);
    EXPECT_EQ(c.add("depth", "depth=8"), -1);
    // In an 8-bit build an 8-bit picture needs no conversion, so no filter is inserted, and the
    // widening checks below do not apply.
    if (zarn_build_bit_depth == 8) {
        EXPECT_EQ(c.add("depth", own.c_str()), 0);
        EXPECT_STREQ(c.f.name, "source"); /* 8-bit pictures in the 8-bit build */
        return;
    }
    /* widening: an 8-bit 255 becomes 255 << (depth - 8) */
    mem.constant = true;
    Chain w;
    w.param.i_csp = ZARN_CSP_I420;
    ASSERT_EQ(w.add("depth", own.c_str()), 0);
    EXPECT_EQ(w.info.i_csp, ZARN_CSP_I420 | ZARN_CSP_FLAG_16BIT);
    cli_picture pic;
    ASSERT_EQ(w.get(0, &pic), 0);
    // The value is shifted and not stretched to full scale: in a 10-bit build 200 becomes 800.
    EXPECT_EQ(sample_of(pic, 1, 2, 1), 200u << (zarn_build_bit_depth - 8));
    EXPECT_EQ(sample_of(pic, 0, 0, 0), 100u << (zarn_build_bit_depth - 8));
    EXPECT_EQ(c.add("depth", NULL), -1); /* without bit_depth the default of 8 is refused */
}

/* The depth filter of each program (the cases above test the one linked in):
 * 16-bit samples reach a lossless encode reduced exactly by the formula. */
PROGRAM_TEST(DepthFilter, SixteenBitInputReachesTheStreamDithered)
{
    ScratchDir dir;
    const int w = 32, h = 16, frames = 2;
    auto sample = [](int f, int p, int x, int y) {
        // Times 257 alone would make the low byte repeat the high one. The position-dependent term
        // varies the low byte, so the error that is passed on differs from sample to sample. The
        // mask wraps sums above 65535.
        return (pattern_sample(f, p, x, y, 255) * 257 + (unsigned)(x * 31 + y * 7)) & 0xffff;
    };
    std::string clip;
    for (int f = 0; f < frames; f++)
        for (int p = 0; p < 3; p++)
            for (int y = 0; y < (p ? h / 2 : h); y++)
                for (int x = 0; x < (p ? w / 2 : w); x++) {
                    unsigned v = sample(f, p, x, y);
                    clip.push_back((char)(v & 255));
                    clip.push_back((char)(v >> 8));
                }
    write_file(dir / "clip.yuv", clip);
    RunResult r = zarn(today({"--qp", "0", "--preset", "ultrafast", "--input-res", "32x16", "--input-depth", "16",
                              "-o", dir / "out.264", dir / "clip.yuv"}),
                       dir);
    ASSERT_EQ(r.status, 0) << r.err;
    bool ok;
    auto pics = decoded::decode_file(dir / "out.264", &ok);
    EXPECT_TRUE(ok);
    ASSERT_EQ((int)pics.size(), frames);
    for (int f = 0; f < frames; f++)
        for (int p = 0; p < 3; p++) {
            int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
            std::vector<unsigned> src;
            for (int y = 0; y < ph; y++)
                for (int x = 0; x < pw; x++)
                    src.push_back(sample(f, p, x, y));
            // The reference starts from zero errors for each plane of each frame, so this also
            // checks that the filter carries nothing over from one plane or picture to the next.
            auto want = reference_dither(src, pw, ph, program().bit_depth);
            for (int y = 0; y < ph; y++)
                for (int x = 0; x < pw; x++)
                    ASSERT_EQ(pics[f].at(p, x, y), want[y * pw + x]) << "frame " << f << " plane " << p << " at " << x
                                                                      << "," << y;
        }
}

/* ---- resize ------------------------------------------------------------------- */

MODULE_TEST_F(FilterTest, ResizeSizesAndAspect)
{
    mem.width = 1920;
    mem.height = 1080;
    mem.frames = 1;
    // A plain new size keeps the display shape by changing the sample aspect ratio: (1920 * 480) /
    // (1080 * 720) reduces to 32/27. fittobox instead keeps square samples and derives the missing
    // or smaller side, so a 640x640 box gives 640x360. A sar alone halves the width for 2:1, and a
    // size with a sar is taken as given.
    struct Case {
        const char *opts;
        int w, h;
        unsigned sar_w, sar_h;
    } cases[] = {
        {"1280,720", 1280, 720, 1, 1},
        {"720,480", 720, 480, 32, 27},
        {"width=1280,fittobox=width", 1280, 720, 1, 1},
        {"640,640,fittobox=both", 640, 360, 1, 1},
        {"height=360,fittobox=height", 640, 360, 1, 1},
        {"sar=2:1", 960, 1080, 2, 1},
        {"1280,720,sar=4/3", 1280, 720, 4, 3},
    };
    for (auto &k : cases) {
        Chain c;
        // The chain's description starts with an aspect ratio of 0:0, so square samples are set
        // here to give the cases a known shape to keep.
        c.info.i_sar_width = c.info.i_sar_height = 1;
        ASSERT_EQ(c.add("resize", k.opts), 0) << k.opts << c.err;
        EXPECT_EQ(c.info.i_width, k.w) << k.opts;
        EXPECT_EQ(c.info.i_height, k.h) << k.opts;
        EXPECT_EQ(c.info.i_sar_width, k.sar_w) << k.opts;
        EXPECT_EQ(c.info.i_sar_height, k.sar_h) << k.opts;
    }
}

MODULE_TEST_F(FilterTest, ResizeRefusals)
{
    // A side that was not given is shown as <unset>, which tells it apart from a 0 the user wrote.
    // 15x8 fails because 4:2:0 needs an even width.
    struct Case {
        const char *opts;
        const char *message;
    } cases[] = {
        {"csp=i420:12", "resize [error]: unsupported bit depth 12\n"},
        {"csp=v210", "resize [error]: unsupported colorspace `v210'\n"},
        {"sar=0:1", "resize [error]: invalid sar `0:1'\n"},
        {"sar=abc", "resize [error]: invalid sar `abc'\n"},
        {"0,480", "resize [error]: invalid resolution 0x480\n"},
        {"width=640", "resize [error]: invalid resolution 640x<unset>\n"},
        {"fittobox=both", "resize [error]: invalid box resolution <unset>x<unset>\n"},
        {"fittobox=width", "resize [error]: invalid box width `<unset>'\n"},
        {"640,480,fittobox=diag", "resize [error]: invalid fittobox mode `diag'\n"},
        {"100000,100000", "resize [error]: invalid resolution 100000x100000 (at most 16384x16384)\n"},
        {"15,8", "resize [error]: resolution 15x8 is not compliant with colorspace i420\n"},
        {"16,8,method=x,extra=1", "options [error]: Invalid option 'extra'\n"},
    };
    for (auto &k : cases) {
        Chain c;
        EXPECT_EQ(c.add("resize", k.opts), -1) << k.opts;
        EXPECT_EQ(c.err, k.message) << k.opts;
        EXPECT_STREQ(c.f.name, "source");
    }
    /* nv16 has no scaler format: it can only go to the encoder unconverted */
    mem.csp = ZARN_CSP_NV16;
    Chain nv16;
    EXPECT_EQ(nv16.add("resize", "16,16,csp=i420"), -1);
    EXPECT_EQ(nv16.err, "resize [error]: input colorspace nv16 is not supported\n");
    mem.csp = ZARN_CSP_I420;
    Chain c;
    c.info.b_interlaced = 1;
    // Going from 8 to 16 lines would mix the two fields of an interlaced picture, so the filter
    // must refuse it.
    EXPECT_EQ(c.add("resize", "16,16"), -1);
    EXPECT_TRUE(contains(c.err, "swscale is not compatible with interlaced vertical resizing")) << c.err;
}

MODULE_TEST_F(FilterTest, ResizeWithoutChangeOnlyRewritesTheWord)
{
    mem.csp = ZARN_CSP_YV12;
    mem.constant = true;
    Chain c;
    // The two formats differ in nothing but the order of the chroma planes, so no scaling is
    // needed. The filter may exchange plane pointers, but must report the new format in the stream
    // and in each picture.
    ASSERT_EQ(c.add("resize", "csp=i420"), 0) << c.err;
    EXPECT_EQ(c.info.i_csp, ZARN_CSP_I420);
    cli_picture pic;
    ASSERT_EQ(c.get(0, &pic), 0);
    EXPECT_EQ(pic.img.i_csp, ZARN_CSP_I420);
    /* yv12 keeps V in its second plane: in i420 order U comes first */
    EXPECT_EQ(sample_of(pic, 1, 0, 0), 50u);
    EXPECT_EQ(sample_of(pic, 2, 0, 0), 200u);
}

MODULE_TEST_F(FilterTest, ResizeScalesAndConverts)
{
    mem.constant = true;
    Chain c;
    ASSERT_EQ(c.add("resize", "32,16,csp=i444:16,method=point"), 0) << c.err;
    EXPECT_TRUE(contains(c.err, "resize [info]: resizing to 32x16")) << c.err;
    EXPECT_TRUE(contains(c.err, "converting from yuv420p to yuv444p16le")) << c.err;
    EXPECT_EQ(c.info.i_csp, ZARN_CSP_I444 | ZARN_CSP_FLAG_16BIT);
    cli_picture pic;
    ASSERT_EQ(c.get(0, &pic), 0);
    EXPECT_EQ(pic.img.i_width, 32);
    EXPECT_EQ(pic.img.i_csp, ZARN_CSP_I444 | ZARN_CSP_FLAG_16BIT);
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < 16; y += 5)
            for (int x = 0; x < 32; x += 7)
                EXPECT_NEAR((double)sample_of(pic, p, x, y), mem.plane_value[p] * 257.0, 257.0) << p;
    c.release(0, &pic);
    // A second frame after the release shows that the filter can be used again and was not set up
    // for a single picture.
    ASSERT_EQ(c.get(1, &pic), 0);
}

MODULE_TEST_F(FilterTest, ResizeToTheParameters)
{
    Chain c;
    c.param.i_width = 16;
    c.param.i_height = 8;
    c.param.i_csp = ZARN_CSP_I420;
    c.param.vui.b_fullrange = 0;
    // Without options the target comes from the encoder parameters. Size, format and range agree
    // with the stream here, so the chain stays as it is; the changed format below is what makes a
    // filter necessary.
    ASSERT_EQ(c.add("resize", NULL), 0);
    EXPECT_STREQ(c.f.name, "source"); /* nothing differs */
    c.param.i_csp = ZARN_CSP_I444;
    ASSERT_EQ(c.add("resize", NULL), 0);
    EXPECT_STREQ(c.f.name, "resize");
    EXPECT_EQ(c.info.i_csp, ZARN_CSP_I444);
    char normcsp[] = "normcsp";
    ASSERT_EQ(c.add("resize", normcsp), 0);
    EXPECT_STREQ(c.f.name, "resize");
}

/* ---- hqdn3d, yadif and pad against per-pixel forms written here ------------------- */

namespace {

/* Every frame of a plane as the memory input makes it, as plain numbers. */
std::vector<std::vector<unsigned>> source_plane(int p, int w, int h, int frames)
{
    // The input of the model functions. It asks mem_sample() directly, so model and filter get the
    // same samples by different routes. mem must still hold the settings the chain was built with.
    std::vector<std::vector<unsigned>> out;
    for (int f = 0; f < frames; f++) {
        std::vector<unsigned> plane;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                plane.push_back(mem_sample(f, p, x, y));
        out.push_back(plane);
    }
    return out;
}

int plane_w(int p)
{
    // The mask removes the 16-bit and flip flags, since the table is indexed by the bare format
    // number.
    return (int)(mem.width * cli_colorspace_table[mem.csp & ZARN_CSP_MASK].width[p]);
}

int plane_h(int p)
{
    return (int)(mem.height * cli_colorspace_table[mem.csp & ZARN_CSP_MASK].height[p]);
}

/* The denoiser as a formula: a weight per difference from the strength, applied
 * left to right, then top to bottom, then against the previous output. */
struct Hqdn3dModel {
    double gamma;
    bool on;
    // The exponent is chosen so that a difference equal to the strength keeps a quarter of its
    // effect: (1 - s / 255) to the power gamma is 0.25. At 254.9 the argument of the logarithm is
    // still about 0.0004; at 255 it would be negative, which is why strengths end at 254.9.
    explicit Hqdn3dModel(double s) : gamma(log(0.25) / log(0.99999 - s / 255.0)), on(s != 0) {}
    int64_t weight(int64_t cls) const
    {
        // A class is a sixteenth of an 8-bit step, so 4080 stands for a difference of 255, where
        // the base is 0 and nothing of the previous value is mixed in. Small differences keep
        // nearly all of it, so noise is smoothed and edges remain.
        double c = pow(1.0 - (double)llabs(cls) / 4080.0, gamma) * 4096.0 * (double)cls;
        return (int64_t)(c < 0 ? c - 0.5 : c + 0.5);
    }
    int64_t lp(int64_t prev, int64_t cur) const
    {
        /* the difference in classes of 4096, rounded half up */
        int64_t cls = (prev - cur + 2047) >> 12;
        // The result lies between cur and prev: the larger the weight, the nearer it comes to
        // prev.
        return cur + weight(cls);
    }
};

std::vector<std::vector<unsigned>> hqdn3d_model(const std::vector<std::vector<unsigned>> &in, int w, int h, double s,
                                                double t)
{
    Hqdn3dModel sp(s), tp(t);
    std::vector<std::vector<unsigned>> out;
    std::vector<int64_t> prev_frame;
    for (size_t f = 0; f < in.size(); f++) {
        // Before the first frame the history is that frame's own unfiltered samples, with 8
        // fractional bits. So the temporal pass already acts on frame 0 wherever the spatial pass
        // changed a sample.
        if (!f)
            for (unsigned v : in[0])
                prev_frame.push_back((int64_t)v << 8);
        std::vector<int64_t> spatial(in[f].size());
        for (int y = 0; y < h; y++) {
            int64_t left = 0;
            for (int x = 0; x < w; x++) {
                int64_t p = (int64_t)in[f][y * w + x] << 16;
                // The first column has no left neighbour and is taken as it is. The value carried
                // on is the filtered one, so a sample influences everything to its right, and
                // through the next step everything below.
                int64_t horizontal = x && sp.on ? sp.lp(left, p) : p;
                left = horizontal;
                spatial[y * w + x] = y && sp.on ? sp.lp(spatial[(y - 1) * w + x], horizontal) : horizontal;
            }
        }
        std::vector<unsigned> plane;
        for (size_t i = 0; i < spatial.size(); i++) {
            int64_t v = sp.on ? spatial[i] : (int64_t)in[f][i] << 16;
            // With a spatial strength but no temporal one this pass is left out and the history is
            // not updated. With both at 0 it still runs, at strength 0.
            if (tp.on || !sp.on) {
                // The history has 8 fractional bits and the running value 16, so it is shifted up
                // to compare and rounded back down when it is stored.
                v = tp.lp(prev_frame[i] << 8, v);
                prev_frame[i] = std::max<int64_t>(0, (v + 0x7f) >> 8); /* an undershoot is kept as 0 */
            }
            // Rounds to a whole sample, with an exact half going down: 0x8000 + 0x7fff is just
            // short of one.
            plane.push_back((unsigned)((v + 0x7fff) >> 16));
        }
        out.push_back(plane);
    }
    return out;
}

} // namespace

MODULE_TEST_F(FilterTest, Hqdn3dFollowsItsFormula)
{
    // Strengths are luma spatial, chroma spatial, luma temporal, chroma temporal. Those left out
    // follow from the first in the ratios of the defaults 4, 3, 6, 4.5, so "2" means 2, 1.5, 3 and
    // 2.25.
    struct Case {
        int csp;
        const char *options;
        double ls, cs, lt, ct;
        bool dark;
    } cases[] = {
        {ZARN_CSP_I420, NULL, 4, 3, 6, 4.5, false},
        {ZARN_CSP_I420, "10,2,0,9", 10, 2, 0, 9, false},
        {ZARN_CSP_I422, "0,0,8,3", 0, 0, 8, 3, false},
        {ZARN_CSP_I444, "254.9,30,200,1", 254.9, 30, 200, 1, false},
        {ZARN_CSP_YV12, "2", 2, 1.5, 3, 2.25, false},
        /* dark pictures with bright spots: the spatial pass undershoots 0 */
        {ZARN_CSP_I420, "100,50,200,100", 100, 50, 200, 100, true},
        {ZARN_CSP_I444, "50,10,254,30", 50, 10, 254, 30, true},
    };
    for (auto &k : cases) {
        mem = MemoryInput();
        mem.csp = k.csp;
        mem.width = 12;
        mem.height = 6;
        mem.frames = 3;
        mem.dark = k.dark;
        Chain c;
        ASSERT_EQ(c.add("hqdn3d", k.options), 0) << c.err;
        // Indexed by plane, then frame. The frames are fetched in order because the temporal pass
        // depends on the picture before, and the model is given the three frames of a plane as one
        // sequence.
        std::vector<std::vector<std::vector<unsigned>>> got(3);
        for (int f = 0; f < 3; f++) {
            cli_picture pic;
            ASSERT_EQ(c.get(f, &pic), 0);
            for (int p = 0; p < 3; p++) {
                std::vector<unsigned> plane;
                for (int y = 0; y < plane_h(p); y++)
                    for (int x = 0; x < plane_w(p); x++)
                        plane.push_back(sample_of(pic, p, x, y));
                got[p].push_back(plane);
            }
            c.release(f, &pic);
        }
        for (int p = 0; p < 3; p++) {
            auto want = hqdn3d_model(source_plane(p, plane_w(p), plane_h(p), 3), plane_w(p), plane_h(p),
                                     p ? k.cs : k.ls, p ? k.ct : k.lt);
            EXPECT_EQ(got[p], want) << (k.options ? k.options : "defaults") << " plane " << p;
        }
    }
}

MODULE_TEST_F(FilterTest, Hqdn3dStrengthsAndRefusals)
{
    // The range is checked after the missing strengths are derived: 200 is within range, but its
    // temporal strength of 300 is not. The 2.25 derived from 2 is printed with one digit as 2.2.
    struct Case {
        const char *options;
        const char *message;
    } cases[] = {
        {"2", "hqdn3d [info]: using strengths 2.0,1.5,3.0,2.2\n"},
        {"4,3", "hqdn3d [info]: using strengths 4.0,3.0,6.0,4.5\n"},
        {"", "hqdn3d [info]: using strengths 4.0,3.0,6.0,4.5\n"},
        /* a single 0 derives 0 / 0; NaN strengths filter nothing */
        {"0", "hqdn3d [info]: using strengths 0.0,0.0,0.0,0.0\n"},
        {"nan,1", "hqdn3d [info]: using strengths 0.0,1.0,0.0,0.0\n"},
        {"255", "hqdn3d [error]: strength 255.0 is outside 0..254.9\n"},
        {"200", "hqdn3d [error]: strength 300.0 is outside 0..254.9\n"},
        {"-1", "hqdn3d [error]: strength -1.0 is outside 0..254.9\n"},
        {"1,inf", "hqdn3d [error]: strength inf is outside 0..254.9\n"},
    };
    for (auto &k : cases) {
        Chain c;
        int r = c.add("hqdn3d", k.options);
        EXPECT_EQ(r, contains(k.message, "[error]") ? -1 : 0) << k.options;
        EXPECT_EQ(c.err, k.message) << k.options;
    }
    /* a flat picture stays flat */
    mem.constant = true;
    Chain flat;
    ASSERT_EQ(flat.add("hqdn3d", "20,20,20,20"), 0);
    // Without differences the weight is 0, so strong settings must give back the exact samples.
    // Three frames are taken to include the temporal pass.
    for (int f = 0; f < 3; f++) {
        cli_picture pic;
        ASSERT_EQ(flat.get(f, &pic), 0);
        for (int p = 0; p < 3; p++)
            EXPECT_EQ(sample_of(pic, p, 3, 1), (unsigned)mem.plane_value[p]);
        flat.release(f, &pic);
    }
    // One format for each reason to refuse: 16-bit samples, a chroma order outside the supported
    // list, interleaved chroma and rows stored bottom first.
    for (int csp : {ZARN_CSP_I420 | ZARN_CSP_FLAG_16BIT, ZARN_CSP_YV16, ZARN_CSP_NV12, ZARN_CSP_I420 | ZARN_CSP_FLAG_VFLIP}) {
        mem = MemoryInput();
        mem.csp = csp;
        Chain c;
        EXPECT_EQ(c.add("hqdn3d", NULL), -1) << csp;
        EXPECT_EQ(c.err, "hqdn3d [error]: Only planar YUV images supported\n");
    }
}

namespace {

/* The deinterlacer as a formula on whole planes; planes are read as one run of
 * samples, as the filter reads them, so a row's neighbours past its ends are
 * the samples of the next and previous rows. */
struct YadifModel {
    const std::vector<unsigned> *prev, *cur, *next;
    int w, h, mode, field_parity;
    int at(const std::vector<unsigned> &v, int i) const { return (int)v[i]; }
    int rebuild(int x, int y) const
    {
        // The missing line exists in two fields around the wanted moment. With field_parity set
        // they come from the previous and the current frame, otherwise from the current and the
        // next one.
        const std::vector<unsigned> &p2 = field_parity ? *prev : *cur, &n2 = field_parity ? *cur : *next;
        int i = y * w + x, up = i - w, down = i + w;
        auto A = [&](int k) { return at(*cur, up + k); };
        auto B = [&](int k) { return at(*cur, down + k); };
        // c and e are the lines above and below in the current frame, and d is the average in time
        // at the missing place. diff is how far the result may move from d; it grows with the
        // change seen between the frames, so still areas stay close to d.
        int c = A(0), e = B(0), d = (at(p2, i) + at(n2, i)) >> 1;
        int diff = std::max({abs(at(p2, i) - at(n2, i)) >> 1,
                             (abs(at(*prev, up) - c) + abs(at(*prev, down) - e)) >> 1,
                             (abs(at(*next, up) - c) + abs(at(*next, down) - e)) >> 1});
        // Compares three samples above with three below along a slanted line; j is the slant. The
        // smallest sum marks the direction in which the picture continues best.
        auto score = [&](int j) { return abs(A(j - 1) - B(-j - 1)) + abs(A(j) - B(-j)) + abs(A(j + 1) - B(-j + 1)); };
        // The vertical direction gets an advantage of 1: with a score of 10, a slanted one must
        // reach 8 or less to win. A slant of 2 is tried only if the slant of 1 on that side was
        // already better.
        int best = score(0) - 1, pred = (c + e) >> 1;
        if (score(-1) < best) {
            best = score(-1);
            pred = (A(-1) + B(1)) >> 1;
            if (score(-2) < best) {
                best = score(-2);
                pred = (A(-2) + B(2)) >> 1;
            }
        }
        if (score(1) < best) {
            best = score(1);
            pred = (A(1) + B(-1)) >> 1;
            if (score(2) < best)
                pred = (A(2) + B(-2)) >> 1;
        }
        // Modes 0 and 1 add the spatial check, which looks two lines up and down. It can widen
        // diff and so allow more movement away from d. Modes 2 and 3 skip it. These rows exist
        // because frame() calls rebuild() at least two lines from the edges.
        if (mode <= 1) {
            int b = (at(p2, i - 2 * w) + at(n2, i - 2 * w)) >> 1, f = (at(p2, i + 2 * w) + at(n2, i + 2 * w)) >> 1;
            int hi = std::max({d - e, d - c, std::min(b - c, f - e)});
            int lo = std::min({d - e, d - c, std::max(b - c, f - e)});
            diff = std::max({diff, lo, -hi});
        }
        // The prediction along the best direction is limited to d - diff .. d + diff, so in a
        // still area the average in time wins over a wrong guess of the slant.
        return std::min(std::max(pred, d - diff), d + diff);
    }
    /* line_parity: lines y with (y ^ line_parity) odd are rebuilt */
    std::vector<unsigned> frame(int line_parity) const
    {
        std::vector<unsigned> out(cur->size());
        auto row = [&](int y, int x) { return (*cur)[y * w + x]; };
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                // With line_parity 0 the odd lines are rebuilt and the even ones copied; with 1 it
                // is the other way round.
                bool rebuilt = (y ^ line_parity) & 1;
                unsigned v;
                if (!rebuilt)
                    v = row(y, x);
                else if (y == 0 || y == h - 1)
                    v = row(y ? h - 2 : 1, x);
                else if (y == 1 || y == h - 2)
                    v = (row(y - 1, x) + row(y + 1, x) + 1) >> 1;
                else
                    v = (unsigned)rebuild(x, y);
                out[y * w + x] = v;
            }
        return out;
    }
};

} // namespace

MODULE_TEST_F(FilterTest, YadifFollowsItsFormula)
{
    struct Case {
        int csp;
        const char *options;
        int b_tff;
    } cases[] = {
        {ZARN_CSP_I420, NULL, 1},
        {ZARN_CSP_I420, "1", 1},
        {ZARN_CSP_I422, "2,bff", 1},
        {ZARN_CSP_I444 | ZARN_CSP_FLAG_16BIT, "3", 0},
        {ZARN_CSP_I420 | ZARN_CSP_FLAG_16BIT, "order=top", 0},
        {ZARN_CSP_YV12, "0,tff", 0},
    };
    for (auto &k : cases) {
        mem = MemoryInput();
        mem.csp = k.csp;
        mem.width = 16;
        mem.height = 12;
        mem.frames = 3;
        Chain c;
        c.info.b_tff = k.b_tff;
        c.info.b_interlaced = 1;
        ASSERT_EQ(c.add("yadif", k.options), 0) << c.err;
        EXPECT_EQ(c.info.b_interlaced, 0);
        // The expectation reads the mode and field order from the option text itself. Texts
        // without a leading digit, such as order=top, mean mode 0, and an order given in the
        // options goes before the stream's own flag.
        int mode = k.options && isdigit((unsigned char)k.options[0]) ? k.options[0] - '0' : 0;
        int tff = k.options && (strstr(k.options, "tff") || strstr(k.options, "top")) ? 1
                  : k.options && strstr(k.options, "bff")                            ? 0
                                                                                      : k.b_tff;
        // Odd modes give one picture per field, so three frames become six; even modes give one
        // per frame.
        int outputs = mode & 1 ? 6 : 3;
        EXPECT_EQ(c.info.i_num_frames, outputs);
        std::vector<std::vector<std::vector<unsigned>>> src(3);
        for (int p = 0; p < 3; p++)
            src[p] = source_plane(p, plane_w(p), plane_h(p), 3);
        for (int f = 0; f < outputs; f++) {
            cli_picture pic;
            ASSERT_EQ(c.get(f, &pic), 0) << f << c.err;
            int n = mode & 1 ? f / 2 : f;
            // With the top field first, the first output keeps the even lines (parity 0) and
            // rebuilds the odd ones; at double rate the second output does the opposite. With one
            // picture per frame the lines of the first field are kept.
            int parity = mode & 1 ? tff ^ 1 ^ (f & 1) : tff ^ 1;
            for (int p = 0; p < 3; p++) {
                // At the ends of the stream the missing neighbour is replaced by the frame itself.
                // tff ^ parity is 1 for the first field of a frame and 0 for the second, which
                // selects the pair of frames used for the average in time.
                YadifModel m{&src[p][n ? n - 1 : 0], &src[p][n], &src[p][std::min(n + 1, 2)], plane_w(p), plane_h(p),
                             mode, tff ^ parity};
                std::vector<unsigned> want = m.frame(parity), got;
                for (int y = 0; y < plane_h(p); y++)
                    for (int x = 0; x < plane_w(p); x++)
                        got.push_back(sample_of(pic, p, x, y));
                EXPECT_EQ(got, want) << (k.options ? k.options : "defaults") << " output " << f << " plane " << p;
            }
            c.release(f, &pic);
        }
        cli_picture pic;
        EXPECT_NE(c.get(outputs, &pic), 0);
    }
}

MODULE_TEST_F(FilterTest, YadifOptionsAndRefusals)
{
    {
        Chain c;
        c.info.b_tff = 1;
        ASSERT_EQ(c.add("yadif", NULL), 0);
        EXPECT_EQ(c.err, "yadif [info]: single-rate deinterlacing with spatial interlacing check, top-field first\n");
    }
    /* a mode or an order that cannot be read refuses the filter */
    for (auto [options, message] : {std::pair<const char *, const char *>{"5", "yadif [error]: Invalid mode (5)\n"},
                                    {"order=TFF", "yadif [error]: Unknown order (TFF)\n"},
                                    {"1,top,x", "options [error]: Too many options given\n"}}) {
        Chain c;
        EXPECT_EQ(c.add("yadif", options), -1) << options;
        EXPECT_EQ(c.err, message) << options;
    }
    {
        Chain c;
        ASSERT_EQ(c.add("yadif", "1"), 0);
        // Two pictures per frame double the rate, and the time base is made twice as fine so that
        // the added pictures get times of their own.
        EXPECT_EQ(c.info.i_fps_num, 50u);
        EXPECT_EQ(c.info.i_timebase_den, 50u);
    }
    // The limit applies to the smallest plane. 16x4 has enough luma lines, but its 4:2:0 chroma
    // has 2; and 6x8 in 4:2:2 has chroma rows of 3 samples.
    struct Case {
        int csp, w, h;
        const char *message;
    } cases[] = {
        {ZARN_CSP_NV12, 16, 8, "yadif [error]: Only planar YCbCr images supported\n"},
        {ZARN_CSP_BGR, 16, 8, "yadif [error]: Only planar YCbCr images supported\n"},
        /* planes under 4 lines or 4 samples would be read or written past their end */
        {ZARN_CSP_I420, 16, 4, "yadif [error]: the picture 16x4 is too small: every plane needs 4 lines of 4 samples\n"},
        {ZARN_CSP_I444, 16, 1, "yadif [error]: the picture 16x1 is too small"},
        {ZARN_CSP_I422, 6, 8, "yadif [error]: the picture 6x8 is too small"},
    };
    for (auto &k : cases) {
        mem = MemoryInput();
        mem.csp = k.csp;
        mem.width = k.w;
        mem.height = k.h;
        Chain c;
        EXPECT_EQ(c.add("yadif", NULL), -1);
        EXPECT_TRUE(contains(c.err, k.message)) << c.err;
    }
}

MODULE_TEST_F(FilterTest, PadPlacesThePictureInItsColour)
{
    // The options are left, top, right, bottom, width, height, red, green, blue, and empty fields
    // keep their place. With 2,2,4,0 the output is 16 + 2 + 4 = 22 by 8 + 2 = 10. With a total
    // width of 20 and no margins the picture is centred, starting at 2. Colours are listed in
    // stored order, so YV12 has V before U and BGR begins with blue.
    struct Case {
        int csp;
        const char *options;
        int out_w, out_h, x, y;
        std::vector<unsigned> colour; /* per plane, or per packed channel */
    } cases[] = {
        {ZARN_CSP_I420, "2,2,4,0", 22, 10, 2, 2, {16, 128, 128}},
        {ZARN_CSP_I420, "width=20,red=255", 20, 8, 2, 0, {81, 90, 240}},
        {ZARN_CSP_YV12, "0,0,0,2,,,255", 16, 10, 0, 0, {81, 240, 90}},
        {ZARN_CSP_I422 | ZARN_CSP_FLAG_16BIT, "0,1,0,0", 16, 9, 0, 1, {16 << 8, 128 << 8, 128 << 8}},
        {ZARN_CSP_I444, "1,0,1,0,,,0,255,0", 18, 8, 1, 0, {145, 54, 34}},
        {ZARN_CSP_NV12, "0,0,2,2", 18, 10, 0, 0, {16, 128, 128}},
        {ZARN_CSP_BGR, "1,1,0,0,,,10,20,30", 17, 9, 1, 1, {30, 20, 10}},
        {ZARN_CSP_BGRA, "0,0,0,0,0,10,10,20,30", 16, 10, 0, 1, {30, 20, 10}},
        {ZARN_CSP_RGB | ZARN_CSP_FLAG_16BIT, "0,0,1,0,,,10,20,30", 17, 8, 0, 0, {10 << 8, 20 << 8, 30 << 8}},
    };
    for (auto &k : cases) {
        mem = MemoryInput();
        mem.csp = k.csp;
        mem.frames = 2;
        Chain c;
        ASSERT_EQ(c.add("pad", k.options), 0) << k.options << c.err;
        EXPECT_EQ(c.info.i_width, k.out_w) << k.options;
        EXPECT_EQ(c.info.i_height, k.out_h) << k.options;
        const cli_colorspace *cs = &cli_colorspace_table[k.csp & ZARN_CSP_MASK];
        for (int f = 0; f < 2; f++) {
            cli_picture pic;
            ASSERT_EQ(c.get(f, &pic), 0);
            EXPECT_EQ(pic.img.i_width, k.out_w);
            for (int p = 0; p < cs->planes; p++) {
                int w = (int)(k.out_w * cs->width[p]), h = (int)(k.out_h * cs->height[p]);
                int x0 = (int)(k.x * cs->width[p]), y0 = (int)(k.y * cs->height[p]);
                int sw = (int)(mem.width * cs->width[p]), sh = (int)(mem.height * cs->height[p]);
                // For packed formats the row factor is the number of channels in a pixel, 3 or 4.
                // Zero marks formats with several planes.
                int step = cs->planes == 1 ? (int)cs->width[0] : 0;
                for (int y = 0; y < h; y++)
                    for (int x = 0; x < w; x++) {
                        bool inside = x >= x0 && x < x0 + sw && y >= y0 && y < y0 + sh;
                        unsigned want;
                        if (inside)
                            want = mem_sample(f, p, x - x0, y - y0);
                        else if (step)
                            want = x % step < 3 ? k.colour[x % step] : (k.csp & ZARN_CSP_FLAG_16BIT ? 0xffff : 0xff);
                        else if ((k.csp & ZARN_CSP_MASK) == ZARN_CSP_NV12 && p == 1)
                            want = k.colour[1 + (x & 1)];
                        else
                            want = k.colour[p];
                        ASSERT_EQ(sample_of(pic, p, x, y), want)
                            << k.options << " frame " << f << " plane " << p << " at " << x << "," << y;
                    }
            }
            c.release(f, &pic);
        }
    }
}

MODULE_TEST_F(FilterTest, PadGeometryColoursAndRefusals)
{
    {
        /* full range and a matrix from the parameters */
        Chain c;
        // The same red is padded twice, here in full range and below in limited range with the
        // same matrix. Luma 54 against 63 shows that the range from the parameters takes part in
        // the conversion.
        c.param.vui.b_fullrange = 1;
        c.param.vui.i_colormatrix = 1;
        ASSERT_EQ(c.add("pad", "2,0,0,0,,,255,0,0"), 0);
        EXPECT_TRUE(contains(c.err, "pad [info]: (255,0,0) -> (54,99,256)") ||
                    contains(c.err, "pad [info]: (255,0,0) -> (54,99,255)"))
            << c.err;
    }
    {
        Chain c;
        c.param.vui.i_colormatrix = 1;
        ASSERT_EQ(c.add("pad", "2,0,0,0,,,255,0,0"), 0);
        EXPECT_TRUE(contains(c.err, "pad [info]: (255,0,0) -> (63,102,240)")) << c.err;
    }
    {
        mem.width = 1440;
        mem.height = 1080;
        mem.frames = 1;
        Chain c;
        ASSERT_EQ(c.add("pad", "width=1920"), 0);
        // (1920 - 1440) / 2 = 240: a total width without margins places the picture in the middle.
        // The height was not given and stays.
        EXPECT_TRUE(contains(c.err, "pad [info]: expanding frame to 1920x1080, picture starting at (240,0)")) << c.err;
        // The cases that follow in this test count on the default 16x8 input again.
        mem = MemoryInput();
    }
    {
        Chain c;
        ASSERT_EQ(c.add("pad", "0,0,0,0"), 0);
        EXPECT_STREQ(c.f.name, "source");
    }
    // Formats without subsampled chroma are used where the sign or the number is to be refused, so
    // that the rule of multiples cannot be the reason. The padded size of the very large margins
    // is matched by its beginning alone.
    struct Case {
        const char *options;
        int csp, interlaced;
        const char *message;
    } cases[] = {
        {"left=1", ZARN_CSP_I420, 0, "pad [error]: left pad value '1' is not a multiple of 2\n"},
        {"top=2", ZARN_CSP_I420, 1, "pad [error]: top pad value '2' is not a multiple of 4\n"},
        {"width=10", ZARN_CSP_I420, 0, "pad [error]: requested width (10) is less than requested padding (16 + 0 + 0)\n"},
        {"0,0,0,0,0,6", ZARN_CSP_I420, 0,
         "pad [error]: requested height (6) is less than requested padding (8 + 0 + 0)\n"},
        {"-2", ZARN_CSP_I420, 0, "pad [error]: left pad value '-2' is less than 0\n"},
        {"0,0,0,-4", ZARN_CSP_I444, 0, "pad [error]: bottom pad value '-4' is less than 0\n"},
        {"width=-16", ZARN_CSP_I444, 0, "pad [error]: width pad value '-16' is less than 0\n"},
        {"left=x", ZARN_CSP_I444, 0, "pad [error]: left pad value 'x' is not a number that fits an int\n"},
        {"2,,,,,,256", ZARN_CSP_I420, 0, "pad [error]: red pad value '256' is more than 255\n"},
        {"2147483646,0,2147483646", ZARN_CSP_I420, 0, "pad [error]: padded size "},
        {"0,0,0,0,20000", ZARN_CSP_I420, 0, "pad [error]: padded size 20000x8 is larger than 16384x16384\n"},
        {"2", ZARN_CSP_NV21, 0, "pad [error]: unsupported colorspace\n"},
        {"2", ZARN_CSP_YV24, 0, "pad [error]: unsupported colorspace\n"},
        {"2", ZARN_CSP_I420 | ZARN_CSP_FLAG_VFLIP, 0, "pad [error]: unsupported colorspace\n"},
    };
    for (auto &k : cases) {
        mem = MemoryInput();
        mem.csp = k.csp;
        Chain c;
        c.info.b_interlaced = k.interlaced;
        EXPECT_EQ(c.add("pad", k.options), -1) << k.options;
        EXPECT_TRUE(contains(c.err, k.message)) << k.options << ": " << c.err;
    }
}

MODULE_TEST_F(FilterTest, SelectEveryCountsTheLastIncompleteStep)
{
    // The count ends at the first frame that does not exist, even if a later offset of the same
    // step would. For 2,1,0 over 11 frames the last step asks for frame 11 before frame 10, so it
    // adds nothing and 10 frames remain. For 3,0,2 over 8 frames the last step still gives frame
    // 6, for 5 in all.
    struct Case {
        const char *pattern;
        int frames, count;
    } cases[] = {{"2,0", 11, 6}, {"2,1", 11, 5}, {"2,1,0", 11, 10}, {"3,0,2", 8, 5}, {"3,2,0", 8, 4}, {"4,0,1,2", 9, 7}};
    for (auto &k : cases) {
        mem = MemoryInput();
        mem.frames = k.frames;
        Chain c;
        ASSERT_EQ(c.add("select_every", k.pattern), 0);
        EXPECT_EQ(c.info.i_num_frames, k.count) << k.pattern;
        /* exactly that many frames come out */
        cli_picture pic;
        int n = 0;
        // The bound on n ends the loop even if the filter went on delivering frames; the count
        // would then differ from the expected one and the check would fail.
        while (n <= k.frames && !c.get(n, &pic))
            c.release(n++, &pic);
        EXPECT_EQ(n, k.count) << k.pattern;
    }
}
