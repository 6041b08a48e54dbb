/*
 * select_every.cpp: keeps a repeating pattern of frames (offsets inside each
 * step of frames), with a cache in front when the pattern goes back in time.
 */
#include "frontend/filters/filters.h"

// Maps output frame numbers to input frame numbers by a cyclic pattern and passes the pixels
// through untouched. Init parses the step and offsets, puts a cache below itself if an offset
// repeats or goes backwards, then rewrites the frame count, rate and time base for the filters
// above. Getting and releasing both go through source_frame, so they name the same input frame.
// With variable frame rate the timestamps are a running sum, so output frames must be requested
// once each and in order.
#define NAME "select_every"
#define MAX_PATTERN 100

typedef struct select_every_state {
    cli_handle prev_handle;
    video_filter prev_filter;
    int pattern[MAX_PATTERN];
    int pattern_len;
    int step;
    int b_vfr;
    int64_t next_pts;
} select_every_state;

static void select_every_help(int longhelp)
{
    printf("      select_every:step,offset1[,...]\n");
    if (longhelp)
        printf("            apply a selection pattern to input frames\n"
               "            step: the number of frames in the pattern\n"
               "            offsets: the offset into the step to select a frame\n");
}

/* Reduces num/den and fails when it does not fit 32 bits. */
static int set_ratio(uint64_t num, uint64_t den, uint32_t *out_num, uint32_t *out_den)
{
    zarn_gcd_reduce64(&num, &den);
    if (num > UINT32_MAX || den > UINT32_MAX)
        return -1;
    *out_num = (uint32_t)num;
    *out_den = (uint32_t)den;
    return 0;
}

static int select_every_init(cli_handle *handle, video_filter *filter, stream_info *info,
                             zarn_param *param, char *options)
{
    select_every_state *s = (select_every_state *)calloc(1, sizeof(select_every_state));
    if (!s)
        return -1;
    // strtok_r writes into its string, so it gets a copy. A null option text becomes an empty one,
    // yields no token and ends at the step check below.
    char *copy = strdup(options ? options : "");
    if (!copy) {
        free(s);
        return -1;
    }
    char *save = NULL;
    for (char *tok = strtok_r(copy, ",", &save); tok; tok = strtok_r(NULL, ",", &save)) {
        int v = option_int(tok, -1);
        // A step of 0 means not read yet, as valid steps are positive. The fallback -1 lies
        // outside both accepted ranges.
        if (!s->step) {
            if (v <= 0) {
                cli_log(NAME, ZARN_LOG_ERROR, "invalid step `%s'\n", tok);
                goto fail;
            }
            s->step = v;
            continue;
        }
        if (s->pattern_len == MAX_PATTERN) {
            cli_log(NAME, ZARN_LOG_ERROR, "max pattern size %d reached\n", MAX_PATTERN);
            goto fail;
        }
        if (v < 0 || v >= s->step) {
            cli_log(NAME, ZARN_LOG_ERROR, "invalid offset `%s'\n", tok);
            goto fail;
        }
        s->pattern[s->pattern_len++] = v;
    }
    if (!s->step) {
        cli_log(NAME, ZARN_LOG_ERROR, "no step size provided\n");
        goto fail;
    }
    if (!s->pattern_len) {
        cli_log(NAME, ZARN_LOG_ERROR, "no offsets supplied\n");
        goto fail;
    }
    free(copy);
    copy = NULL;

    {
        /* how far back the pattern reaches: frames the cache must keep */
        int rewind = 0, m = s->step;
        // Going backwards, m is the smallest offset from i onwards, and pattern[i - 1] has already
        // been fetched when m is asked for. Pattern 0,2,1 gives 2 - 1 + 1 = 2 frames; 0,0 gives 1,
        // since the source refuses to deliver a frame twice; 0,2 stays at 0 and opens no cache.
        for (int i = s->pattern_len - 1; i >= 0 && rewind < s->step; i--) {
            m = ZARN_MIN(m, s->pattern[i]);
            if (i >= 1)
                rewind = ZARN_MAX(rewind, s->pattern[i - 1] - m + 1);
        }
        if (cache_filter_open(handle, filter, info, rewind))
            goto fail;
    }

    if (info->i_num_frames > 0) {
        /* whole steps, then the frames of the last, incomplete step that the
         * pattern reaches before it asks for one past the end */
        int64_t n = info->i_num_frames, rest = n % s->step;
        int64_t count = n / s->step * s->pattern_len;
        for (int i = 0; i < s->pattern_len && s->pattern[i] < rest; i++)
            count++;
        info->i_num_frames = (int)ZARN_MIN(count, (int64_t)INT_MAX);
    }
    if (s->pattern_len != s->step) {
        uint32_t num, den;
        // Keeping 2 frames of every 4 turns 30000/1001 into 15000/1001. The time base is scaled
        // the other way, 1/90000 to 1/45000, so that unchanged duration numbers still fill the
        // whole time.
        if (set_ratio((uint64_t)info->i_fps_num * s->pattern_len, (uint64_t)info->i_fps_den * s->step,
                      &num, &den)) {
            cli_log(NAME, ZARN_LOG_ERROR, "frame rate %u/%u cannot be scaled by %d/%d\n",
                    info->i_fps_num, info->i_fps_den, s->pattern_len, s->step);
            goto fail;
        }
        if (!param->b_no_fps_correction)
            zarn_fps_snap_ntsc(&num, &den);
        zarn_gcd_reduce(&num, &den);
        info->i_fps_num = num;
        info->i_fps_den = den;
        if (info->b_vfr &&
            set_ratio((uint64_t)info->i_timebase_num * s->step,
                      (uint64_t)info->i_timebase_den * s->pattern_len, &info->i_timebase_num,
                      &info->i_timebase_den)) {
            cli_log(NAME, ZARN_LOG_ERROR, "time base cannot be scaled by %d/%d\n", s->step,
                    s->pattern_len);
            goto fail;
        }
    }
    s->b_vfr = info->b_vfr;
    // Taken after cache_filter_open, so this is the cache if one was opened.
    s->prev_handle = *handle;
    s->prev_filter = *filter;
    *handle = s;
    *filter = select_every_filter;
    return 0;

fail:
    free(copy);
    free(s);
    return -1;
}

static int source_frame(select_every_state *s, int frame)
{
    // With step 4 and offsets 0,2, output frame 5 is 5 / 2 * 4 + 2 = 10. A result beyond INT_MAX
    // becomes -1, which select_every_get_frame reports as a failure.
    int64_t n = (int64_t)(frame / s->pattern_len) * s->step + s->pattern[frame % s->pattern_len];
    return n > INT_MAX ? -1 : (int)n;
}

static int select_every_get_frame(cli_handle handle, cli_picture *out, int frame)
{
    select_every_state *s = (select_every_state *)handle;
    int n = source_frame(s, frame);
    if (n < 0 || s->prev_filter.get_frame(s->prev_handle, out, n))
        return -1;
    if (s->b_vfr) {
        out->i_pts = s->next_pts;
        s->next_pts += out->i_duration;
    }
    return 0;
}

static int select_every_release_frame(cli_handle handle, cli_picture *pic, int frame)
{
    select_every_state *s = (select_every_state *)handle;
    return s->prev_filter.release_frame(s->prev_handle, pic, source_frame(s, frame));
}

static void select_every_free(cli_handle handle)
{
    select_every_state *s = (select_every_state *)handle;
    s->prev_filter.free(s->prev_handle);
    free(s);
}

video_filter select_every_filter = {NAME,
                                    select_every_help,
                                    select_every_init,
                                    select_every_get_frame,
                                    select_every_release_frame,
                                    select_every_free,
                                    NULL};
