/*
 * timecode.cpp: the timecode wrapper. A timecode file (format 1: frame ranges
 * with rates; format 2: one time per frame in milliseconds) gives every frame
 * of the wrapped input its timestamp and duration, in a time base given by
 * --timebase or found from the rates.
 */
#include "frontend/input/input.h"

#include <errno.h>
#include <inttypes.h>
#include <math.h>

#define NAME "timecode"
#define LINE_MAX_LEN 256
/* More timecodes than this are taken as a broken file rather than allocated:
 * over 77 hours at 60 frames a second. */
#define MAX_TIMECODES (1 << 24)

// What the wrapper keeps: a copy of the wrapped module with its handle, the time base, the stored
// timestamps, and a running clock for the frames after them.
typedef struct timecode_handle {
    input_module input;
    cli_handle handle;
    // Non-zero for the part of the time base that the user did not give; correct_fps clears the
    // denominator's flag if it outgrows 32 bits.
    int auto_timebase_num, auto_timebase_den;
    // Seconds per tick as a fraction. Held in 64 bits so that growth past 32 bits can be noticed.
    uint64_t timebase_num, timebase_den;
    int stored_timecode_count;
    // One timestamp per stored timecode, in ticks and strictly rising; freed and set to NULL once
    // a frame beyond them is read.
    int64_t *pts;
    // The rate that continues the clock after the last stored timecode.
    double assume_fps;
    // In seconds, not ticks, so rounding to ticks does not add up from frame to frame.
    double last_timecode;
    int last_frame; /* the frame of last_timecode once the stored ones ran out */
    // The timestamp handed out last, below which no extrapolated one may fall.
    int64_t last_pts;
} timecode_handle;

/* ---- numbers ------------------------------------------------------------------- */

static uint64_t gcd64(uint64_t a, uint64_t b)
{
    // With one argument 0 the result is the other; only two zeros give 0.
    while (b) {
        uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

static uint64_t lcm64(uint64_t a, uint64_t b)
{
    uint64_t g = gcd64(a, b);
    if (!g)
        return 0;
    // Dividing before multiplying keeps the product small: 24000 and 30000 have the divisor 6000,
    // giving 4 * 30000 = 120000.
    uint64_t q = a / g;
    /* saturates: the caller only compares with 32 bits */
    return b && q > UINT64_MAX / b ? UINT64_MAX : q * b;
}

static int valid_rate(double r)
{
    return isfinite(r) && r > 0;
}

/* r = mantissa x 10^exponent with the mantissa in [1, 10). */
static double mantissa_of(double r, double *power)
{
    // Needs r > 0, which correct_fps checks first. 23.976 gives the exponent 1, a power of 10 and
    // the mantissa 2.3976.
    double e = floor(log10(r));
    *power = pow(10, e);
    return r / *power;
}

static double round_half_away(double v)
{
    return v < 0 ? -floor(-v + 0.5) : floor(v + 0.5);
}

/* The rate nearest to r with a denominator that is a multiple of the time-base
 * numerator; with an automatic denominator, that grows to hold the rate. */
static int correct_fps(timecode_handle *h, double r, double *corrected)
{
    if (!valid_rate(r)) {
        cli_log(NAME, ZARN_LOG_ERROR, "tcfile fps correction failed.\n"
                                      "                  Specify an appropriate timebase manually or remake tcfile.\n");
        return -1;
    }
    /* ends by den = 10^5 at the latest: rounding then always lies within 5e-6 */
    double power, m = mantissa_of(r, &power);
    double num = 0, den = 0;
    // Tries the multiples of the numerator as denominator until the rounded fraction is close
    // enough. For 23.976 over 1001 the first try gives 1001 * 2.3976 = 2399.9976, rounded to 2400,
    // so num is 24000; 2400/1001 differs from 2.3976 by about 2.4e-6 and is accepted as
    // 24000/1001.
    for (uint64_t k = 1;; k++) {
        den = (double)(k * h->timebase_num);
        num = round_half_away(den * m) * power;
        if (num > UINT32_MAX) {
            cli_log(NAME, ZARN_LOG_ERROR, "tcfile fps correction failed.\n"
                                          "                  Specify an appropriate timebase manually or remake tcfile.\n");
            return -1;
        }
        if (fabs(num / (den * power) - m) < 5e-6)
            break;
    }
    // An automatic denominator becomes the common multiple of all rate numerators seen, so that a
    // frame of each rate lasts a whole number of ticks: 24000 followed by 30000 makes 120000.
    if (h->auto_timebase_den) {
        uint64_t n = (uint64_t)num;
        h->timebase_den = h->timebase_den ? lcm64(h->timebase_den, n) : n;
        // Stops the growth only; the range check in parse_timecode_file decides whether the time
        // base can be used.
        if (h->timebase_den > UINT32_MAX)
            h->auto_timebase_den = 0;
    }
    *corrected = num / den;
    return 0;
}

/* ---- lines ----------------------------------------------------------------------- */

static int is_comment(const char *line)
{
    // Empty lines count as comments, with either kind of line ending.
    return line[0] == '\n' || line[0] == '#' || line[0] == '\r';
}

/* Reads one line in pieces of at most 255 characters; 0 at the end. */
static int next_line(FILE *f, char *buf)
{
    return fgets(buf, LINE_MAX_LEN, f) != NULL;
}

/* "# TDecimate Mode 3:  Last Frame = %d": the value, or 0 when the line is not one. */
static int tdecimate_last_frame(const char *line, int *last)
{
    static const char prefix[] = "# TDecimate Mode 3:  Last Frame = ";
    if (strncmp(line, prefix, sizeof(prefix) - 1))
        return 0;
    return !cli_parse_int(line + sizeof(prefix) - 1, last, &line);
}

/* Whether a line is a comment; a TDecimate line among them sets the frame count. */
static int comment_line(const char *line, int *tdecimate, int *b_tdecimate)
{
    int last;
    if (tdecimate_last_frame(line, &last)) {
        *tdecimate = last;
        *b_tdecimate = 1;
    }
    return is_comment(line);
}

static const char *skip_space(const char *p)
{
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')
        p++;
    return p;
}

/* "start,end,rate" with the numbers in range; 0 or -1. */
static int parse_range(const char *line, int *start, int *end, double *fps)
{
    const char *p = line;
    // Blanks are allowed before both frame numbers, and strtod skips those before the rate itself.
    // Text after the rate is ignored.
    if (cli_parse_int(skip_space(p), start, &p) || *p++ != ',' || cli_parse_int(skip_space(p), end, &p) ||
        *p++ != ',')
        return -1;
    char *stop;
    errno = 0;
    *fps = strtod(p, &stop);
    // Fails when no number was found or it does not fit a double. A written "inf" or "nan" still
    // passes here, so the caller checks the rate.
    return stop == p || errno == ERANGE ? -1 : 0;
}

static int parse_double(const char *line, double *v)
{
    char *stop;
    errno = 0;
    *v = strtod(line, &stop);
    return stop == line || errno == ERANGE ? -1 : 0;
}

/* ---- format 1 -------------------------------------------------------------------- */

static int parse_v1(FILE *f, timecode_handle *h, double **timecodes, int *count_out)
{
    // Goes over the ranges twice: the first pass checks them and finds the number of timecodes,
    // the second adds up frame durations into the array. The rates are corrected on the way, which
    // also builds the automatic time base.
    char line[LINE_MAX_LEN];
    // Starts at 1 because parse_timecode_file has already consumed the format line.
    int line_no = 1, tdecimate = 0, b_tdecimate = 0;
    double assume = 0;
    for (;;) {
        if (!next_line(f, line)) {
            cli_log(NAME, ZARN_LOG_ERROR, "tcfile parsing error: assumed fps not found\n");
            return -1;
        }
        line_no++;
        if (comment_line(line, &tdecimate, &b_tdecimate))
            continue;
        if (sscanf(line, "assume %lf", &assume) != 1 && sscanf(line, "Assume %lf", &assume) != 1) {
            cli_log(NAME, ZARN_LOG_ERROR, "tcfile parsing error: assumed fps not found\n");
            return -1;
        }
        break;
    }
    if (!valid_rate(assume)) {
        cli_log(NAME, ZARN_LOG_ERROR, "invalid assumed fps %.6f\n", assume);
        return -1;
    }

    // The second pass returns to this point, just after the assumed rate.
    long ranges_at = ftell(f);
    int prev_start = -1, prev_end = -1;
    while (next_line(f, line)) {
        line_no++;
        if (comment_line(line, &tdecimate, &b_tdecimate))
            continue;
        int start, end;
        double fps;
        if (parse_range(line, &start, &end, &fps)) {
            cli_log(NAME, ZARN_LOG_ERROR, "invalid input tcfile\n");
            return -1;
        }
        // Both starts and ends must rise from line to line. Ranges may still overlap, and then the
        // earlier line keeps the shared frames, as the second pass never steps back.
        if (start < 0 || start <= prev_start || end <= prev_end || end < start || !valid_rate(fps) ||
            end >= MAX_TIMECODES) {
            cli_log(NAME, ZARN_LOG_ERROR, "invalid input tcfile at line %d: %s\n", line_no, line);
            return -1;
        }
        prev_start = start;
        prev_end = end;
    }
    /* the count bounds every write below */
    int64_t count = b_tdecimate ? (int64_t)tdecimate + 1 : (int64_t)prev_end + 2;
    // Without a TDecimate line there is one timecode more than frames, the extra one being the end
    // of the last range; no ranges at all leave 1. A TDecimate last frame of 99 gives 100.
    if (count < 1 || count > MAX_TIMECODES) {
        cli_log(NAME, ZARN_LOG_ERROR, "invalid frame count %lld in tcfile\n", (long long)count);
        return -1;
    }

    double assume_corrected;
    if (correct_fps(h, assume, &assume_corrected))
        return -1;
    // Zeroed memory makes the first timecode 0, from which the others are summed.
    double *tc = (double *)calloc((size_t)count, sizeof(double));
    if (!tc) {
        cli_log(NAME, ZARN_LOG_ERROR, "malloc failed\n");
        return -1;
    }
    fseek(f, ranges_at, SEEK_SET);
    int n = 0;
    while (next_line(f, line)) {
        // TDecimate lines were evaluated in the first pass, so here they are skipped like other
        // comments.
        if (is_comment(line))
            continue;
        int start, end;
        double fps, fps_corrected;
        if (parse_range(line, &start, &end, &fps))
            break;
        if (correct_fps(h, fps, &fps_corrected)) {
            free(tc);
            return -1;
        }
        // Frames before the range run at the assumed rate, those inside at the range's own. With
        // 25 assumed and the line "2,3,50", the five timecodes are 0, 0.04, 0.08, 0.10 and 0.12.
        for (; n < start && n < count - 1; n++)
            tc[n + 1] = tc[n] + 1 / assume_corrected;
        for (; n <= end && n < count - 1; n++)
            tc[n + 1] = tc[n] + 1 / fps_corrected;
    }
    // Fills up to a TDecimate count that lies beyond the last range.
    for (; n < count - 1; n++)
        tc[n + 1] = tc[n] + 1 / assume_corrected;
    h->assume_fps = assume_corrected;
    *timecodes = tc;
    *count_out = (int)count;
    return 0;
}

/* ---- format 2 -------------------------------------------------------------------- */

static int parse_v2(FILE *f, timecode_handle *h, const stream_info *info, double **timecodes, int *count_out)
{
    // Counts the timecodes first and then reads them again from the same position, so the array is
    // allocated once at its exact size.
    char line[LINE_MAX_LEN];
    long start = ftell(f);
    int count = 0;
    while (next_line(f, line))
        if (!is_comment(line)) {
            if (++count > MAX_TIMECODES) {
                cli_log(NAME, ZARN_LOG_ERROR, "tcfile holds more than %d timecodes\n", MAX_TIMECODES);
                return -1;
            }
        }
    if (!count) {
        cli_log(NAME, ZARN_LOG_ERROR, "input tcfile doesn't have any timecodes!\n");
        return -1;
    }
    double *tc = (double *)calloc((size_t)count, sizeof(double));
    if (!tc) {
        cli_log(NAME, ZARN_LOG_ERROR, "malloc failed\n");
        return -1;
    }
    fseek(f, start, SEEK_SET);
    // The index moves only when a timecode is stored, not for comments.
    for (int i = 0; i < count;) {
        if (!next_line(f, line)) {
            cli_log(NAME, ZARN_LOG_ERROR, "failed to read input tcfile for frame %d", i);
            free(tc);
            return -1;
        }
        if (is_comment(line))
            continue;
        double ms;
        // Times must rise strictly, since each difference is turned into a rate below by division.
        // The stored values are in seconds.
        if (parse_double(line, &ms) || !isfinite(ms) || (i && ms * 0.001 <= tc[i - 1])) {
            cli_log(NAME, ZARN_LOG_ERROR, "invalid input tcfile for frame %d\n", i);
            free(tc);
            return -1;
        }
        tc[i++] = ms * 0.001;
    }

    // One timecode has no interval to take a rate from, so the stream's own is used;
    // timecode_open_stream has refused zero terms in it.
    if (count == 1) {
        if (h->auto_timebase_den)
            h->timebase_den = info->i_fps_num;
        h->assume_fps = (double)info->i_fps_num / info->i_fps_den;
    } else {
        // Each interval counts as a rate, 40 ms being 25 frames a second, purely to grow the
        // denominator. The corrected rate is dropped and the file's times stay as they are.
        if (h->auto_timebase_den)
            for (int i = 0; i + 1 < count; i++) {
                double ignored;
                if (correct_fps(h, 1 / (tc[i + 1] - tc[i]), &ignored)) {
                    free(tc);
                    return -1;
                }
            }
        // Frames after the last timecode go on at the pace of the final interval.
        h->assume_fps = 1 / (tc[count - 1] - tc[count - 2]);
    }
    *timecodes = tc;
    *count_out = count;
    return 0;
}

/* ---- the file --------------------------------------------------------------------- */

static int pts_of(const timecode_handle *h, double t, int64_t *pts)
{
    // Rounds to the nearest tick: 0.0417 s in a time base of 1/1000 is 41.7, plus 0.5 is 42.2, cut
    // to 42. The negated test below also turns away NaN.
    long double v = (long double)t * h->timebase_den / h->timebase_num + 0.5L;
    if (!(v >= 0 && v < 9.2e18L))
        return -1;
    *pts = (int64_t)v;
    return 0;
}

static int parse_timecode_file(FILE *f, timecode_handle *h, const stream_info *info)
{
    int version = 0;
    if (fscanf(f, "# timecode format v%d", &version) != 1 || (version != 1 && version != 2)) {
        cli_log(NAME, ZARN_LOG_ERROR, "unsupported timecode format\n");
        return -1;
    }
    /* the rest of the format line */
    int c;
    // Has to be consumed before a parser runs, as both take the current position as the start of
    // their data.
    while ((c = fgetc(f)) != EOF && c != '\n') {
    }
    double *tc = NULL;
    int count = 0;
    if (version == 1 ? parse_v1(f, h, &tc, &count) : parse_v2(f, h, info, &tc, &count))
        return -1;

    // Reduced only if some part was automatic, for instance 1000/25000 to 1/25; a time base given
    // in full is used as written.
    if (h->auto_timebase_num || h->auto_timebase_den) {
        uint64_t g = gcd64(h->timebase_num, h->timebase_den);
        if (g) {
            h->timebase_num /= g;
            h->timebase_den /= g;
        }
        cli_log(NAME, ZARN_LOG_INFO, "automatic timebase generation %" PRIu64 "/%" PRIu64 "\n", h->timebase_num,
                h->timebase_den);
    }
    // The stream's record holds both terms in 32 bits, and pts_of divides by the numerator.
    if (!h->timebase_num || !h->timebase_den || h->timebase_num > UINT32_MAX || h->timebase_den > UINT32_MAX) {
        cli_log(NAME, ZARN_LOG_ERROR, "automatic timebase generation failed.\n"
                                      "                  Specify an appropriate timebase manually.\n");
        free(tc);
        return -1;
    }
    h->pts = (int64_t *)malloc(sizeof(int64_t) * count);
    if (!h->pts) {
        cli_log(NAME, ZARN_LOG_ERROR, "malloc failed\n");
        free(tc);
        return -1;
    }
    // Distinct times can still round to the same tick: in a time base of 1/25, frames at 0 and 10
    // ms both become 0, and the file is refused for that time base.
    for (int i = 0; i < count; i++)
        if (pts_of(h, tc[i], &h->pts[i]) || (i && h->pts[i] <= h->pts[i - 1])) {
            cli_log(NAME, ZARN_LOG_ERROR, "invalid timebase or timecode for frame %d\n", i);
            free(tc);
            free(h->pts);
            h->pts = NULL;
            return -1;
        }
    h->stored_timecode_count = count;
    // Below every valid timestamp, so a first extrapolated one of 0 is accepted.
    h->last_pts = -1;
    // The clock starts at the last stored timecode, in seconds, and read_frame moves it on from
    // there.
    h->last_timecode = tc[count - 1];
    h->last_frame = count - 1;
    free(tc);
    return 0;
}

/* "<num>/<den>" or "<num>"; the count of numbers read, -1 for a bad text. */
static int parse_timebase(const char *text, uint64_t *num, uint64_t *den)
{
    char *end;
    errno = 0;
    // Text that does not begin with a digit counts as no numbers, which leaves both parts
    // automatic.
    if (*text < '0' || *text > '9')
        return 0;
    *num = strtoull(text, &end, 10);
    // A number too large for 64 bits is pinned to the maximum, so the caller's 32-bit check
    // rejects it.
    if (errno)
        *num = UINT64_MAX;
    if (*end != '/')
        return 1;
    const char *d = end + 1;
    // "1001/24000" gives two numbers; "1001" and "1001/" give one, and the denominator stays
    // automatic.
    if (*d < '0' || *d > '9')
        return 1;
    errno = 0;
    *den = strtoull(d, &end, 10);
    if (errno)
        *den = UINT64_MAX;
    return 2;
}

int timecode_open_stream(FILE *f, cli_handle *handle, stream_info *info, input_options *opt)
{
    timecode_handle *h = (timecode_handle *)calloc(1, sizeof(timecode_handle));
    if (!h) {
        cli_log(NAME, ZARN_LOG_ERROR, "malloc failed\n");
        return -1;
    }
    // The module is copied now because cli_wrap_input later overwrites cli_input with the
    // wrapper's own slots.
    h->input = cli_input;
    h->handle = *handle;
    uint64_t num = 0, den = 0;
    int given = opt && opt->psz_timebase ? parse_timebase(opt->psz_timebase, &num, &den) : 0;
    if (num > UINT32_MAX || den > UINT32_MAX) {
        cli_log(NAME, ZARN_LOG_ERROR, "timebase you specified exceeds H.264 maximum\n");
        free(h);
        return -1;
    }
    h->auto_timebase_num = given < 1;
    h->auto_timebase_den = given < 2;
    // The stream's rate denominator is the default tick numerator, 1001 for 24000/1001. A
    // denominator of 0 means "none yet": correct_fps starts it with the first rate.
    h->timebase_num = given >= 1 ? num : info->i_fps_den;
    h->timebase_den = given >= 2 ? den : 0;
    /* the rate correction steps through multiples of the numerator, and a
     * single timecode takes the stream's rate: zero terms would never end */
    if (!h->timebase_num || (given >= 2 && !h->timebase_den) || !info->i_fps_num || !info->i_fps_den) {
        cli_log(NAME, ZARN_LOG_ERROR, "invalid timebase %" PRIu64 "/%" PRIu64 " or frame rate %u/%u\n",
                h->timebase_num, h->timebase_den, info->i_fps_num, info->i_fps_den);
        free(h);
        return -1;
    }
    // On failure no timestamps are left allocated, so freeing the record is enough. The wrapped
    // input is not closed and *handle is unchanged.
    if (parse_timecode_file(f, h, info)) {
        free(h);
        return -1;
    }
    // From here on the stream is described by the wrapper's time base, which the timestamps are
    // counted in.
    info->b_vfr = 1;
    info->i_timebase_num = (uint32_t)h->timebase_num;
    info->i_timebase_den = (uint32_t)h->timebase_den;
    *handle = h;
    return 0;
}

static int open_file(const char *name, cli_handle *handle, stream_info *info, input_options *opt)
{
    FILE *f = zarn_fopen_utf8(name, "rb");
    if (!f) {
        cli_log(NAME, ZARN_LOG_ERROR, "can't open `%s'\n", name);
        return -1;
    }
    // Both parsers seek back for a second pass, which a pipe cannot do.
    if (!is_regular_file(f)) {
        cli_log(NAME, ZARN_LOG_ERROR, "tcfile input incompatible with non-regular file `%s'\n", name);
        fclose(f);
        return -1;
    }
    int r = timecode_open_stream(f, handle, info, opt);
    // The timestamps are in memory by now, so the file is closed whether the open worked or not.
    fclose(f);
    return r;
}

static int read_frame(cli_picture *pic, cli_handle handle, int frame)
{
    timecode_handle *h = (timecode_handle *)handle;
    // The picture is read first and only its timing is replaced below.
    if (h->input.read_frame(pic, h->handle, frame))
        return -1;
    int64_t pts, next;
    if (frame < h->stored_timecode_count) {
        pts = h->pts[frame];
        // With a stored successor the duration is the exact distance between the two. The last
        // stored frame has none and falls through to the clock below.
        if (frame + 1 < h->stored_timecode_count) {
            h->last_pts = pts;
            pic->i_pts = pts;
            pic->i_duration = h->pts[frame + 1] - pts;
            return 0;
        }
    } else {
        // Reached with h->pts set only once, so the message appears a single time. The table is
        // gone afterwards: frames have to be asked for in rising order.
        if (h->pts) {
            cli_log(NAME, ZARN_LOG_INFO, "input timecode file missing data for frame %d and later\n"
                                         "                 assuming constant fps %.6f\n",
                    frame, h->assume_fps);
            free(h->pts);
            h->pts = NULL;
        }
        /* frames skipped by a seek advance the clock too */
        for (; h->last_frame < frame; h->last_frame++)
            h->last_timecode += 1 / h->assume_fps;
        // last_timecode now belongs to this frame, the loop having added one frame duration for
        // each step from last_frame.
        if (pts_of(h, h->last_timecode, &pts)) {
            cli_log(NAME, ZARN_LOG_ERROR, "timestamp of frame %d is out of range\n", frame);
            cli_input_error = 1;
            return -1;
        }
        /* a rate too fast for the time base still gives rising timestamps */
        if (pts <= h->last_pts)
            pts = h->last_pts + 1;
    }
    h->last_pts = pts;
    // The end is where the next frame would start on the clock, and at least one tick later. At 25
    // frames a second and a time base of 1/1000, a frame at 4 s gets 4000 and a duration of 40.
    if (pts_of(h, h->last_timecode + 1 / h->assume_fps, &next) || next <= pts)
        next = pts + 1;
    pic->i_pts = pts;
    pic->i_duration = next - pts;
    return 0;
}

// The picture came from the wrapped input, so it goes back there with that input's handle; without
// a release function there is nothing to do.
static int release_frame(cli_picture *pic, cli_handle handle)
{
    timecode_handle *h = (timecode_handle *)handle;
    return h->input.release_frame ? h->input.release_frame(pic, h->handle) : 0;
}

static int close_file(cli_handle handle)
{
    timecode_handle *h = (timecode_handle *)handle;
    if (!h)
        return 0;
    // A successful open took over the wrapped input, so it is closed here along with the wrapper.
    if (h->input.close_file)
        h->input.close_file(h->handle);
    free(h->pts);
    free(h);
    return 0;
}

// The two picture slots are empty because cli_wrap_input carries over those of the wrapped input.
const input_module timecode_input = {open_file, NULL, read_frame, release_frame, NULL, close_file};
