/*
 * source.cpp: the first link of every chain, reading the input module, and the
 * cache, a sliding window of recent frames for filters that look back.
 */
#include "frontend/filters/filters.h"
#include "frontend/input/input.h"

// Supplies frames to the filters above. The source reads each requested frame into one picture of
// its own and accepts only rising frame numbers; the cache copies frames from the filter below
// into its slots and can so serve the latest ones again. A filter that looks back calls
// cache_filter_open, which puts the cache between it and the chain so far. Both hand out shallow
// copies of the picture struct, so the pixels last only until their buffer is reused.
input_module cli_input;

/* ---- source ----------------------------------------------------------------------- */

typedef struct source_state {
    cli_picture picture;
    cli_handle input_handle;
    int last_frame;
} source_state;

static int source_init(cli_handle *handle, video_filter *filter, stream_info *info, zarn_param *param,
                       char *options)
{
    source_state *s = (source_state *)calloc(1, sizeof(source_state));
    if (!s)
        return -1;
    s->last_frame = -1;
    if (cli_input.alloc_picture(&s->picture, info->i_csp, info->i_width, info->i_height)) {
        cli_input.free_picture(&s->picture);
        free(s);
        return -1;
    }
    // The incoming handle is the opened input. From here on it belongs to the source and
    // source_free closes it; the failure paths above leave it with the caller.
    s->input_handle = *handle;
    *handle = s;
    *filter = source_filter;
    return 0;
}

static int source_get_frame(cli_handle handle, cli_picture *out, int frame)
{
    source_state *s = (source_state *)handle;
    // Gaps are fine, but a repeated or earlier number is refused. A failed read leaves last_frame
    // alone, so the same number may be tried again.
    if (frame <= s->last_frame) {
        cli_log("source", ZARN_LOG_ERROR, "frame %d requested after frame %d\n", frame, s->last_frame);
        cli_input_error = 1;
        return -1;
    }
    if (cli_input.read_frame(&s->picture, s->input_handle, frame))
        return -1;
    s->last_frame = frame;
    *out = s->picture;
    return 0;
}

static int source_release_frame(cli_handle handle, cli_picture *pic, int frame)
{
    source_state *s = (source_state *)handle;
    if (cli_input.release_frame && cli_input.release_frame(&s->picture, s->input_handle))
        return -1;
    return 0;
}

static void source_free(cli_handle handle)
{
    source_state *s = (source_state *)handle;
    cli_input.free_picture(&s->picture);
    cli_input.close_file(s->input_handle);
    free(s);
}

video_filter source_filter = {"source", NULL, source_init, source_get_frame, source_release_frame,
                              source_free, NULL};

/* ---- cache -------------------------------------------------------------------------- */

typedef struct cache_state {
    cli_handle prev_handle;
    video_filter prev_filter;
    int max_size;
    int first_frame;
    cli_picture **slots;
    int cur_size;
    int b_ended;
    // First frame that could not be fetched; the last slot then holds the one before it.
    int end_frame;
} cache_state;

static void cache_free(cli_handle handle);

int cache_filter_open(cli_handle *handle, video_filter *filter, stream_info *info, int size)
{
    if (size <= 0)
        return 0;
    cache_state *c = (cache_state *)calloc(1, sizeof(cache_state));
    if (!c)
        return -1;
    c->max_size = size;
    c->slots = (cli_picture **)calloc(size + 1, sizeof(cli_picture *));
    if (!c->slots) {
        free(c);
        return -1;
    }
    for (int i = 0; i < size; i++) {
        c->slots[i] = (cli_picture *)calloc(1, sizeof(cli_picture));
        if (!c->slots[i] || cli_pic_alloc(c->slots[i], info->i_csp, info->i_width, info->i_height)) {
            // The chain below still belongs to the caller here, so cache_free must not free it.
            // Slots not yet reached are null and stop its loop.
            c->prev_filter.free = NULL;
            cache_free(c);
            return -1;
        }
    }
    c->prev_handle = *handle;
    c->prev_filter = *filter;
    *handle = c;
    *filter = cache_filter;
    return 0;
}

/* The window size is a number, not an option text, so the cache is opened by
 * the filters that need it and never by name. */
static int cache_init(cli_handle *handle, video_filter *filter, stream_info *info, zarn_param *param,
                      char *options)
{
    cli_log("zarn", ZARN_LOG_ERROR, "the cache filter cannot be opened by name\n");
    return -1;
}

static int cache_get_frame(cli_handle handle, cli_picture *out, int frame)
{
    cache_state *c = (cache_state *)handle;
    if (frame < c->first_frame) {
        cli_log("cache", ZARN_LOG_ERROR, "frame %d is before first cached frame %d \n", frame,
                c->first_frame);
        cli_input_error = 1;
        return -1;
    }
    // fresh is how far the frame lies beyond the window. With size 3 holding 0 to 2, frame 3 gives
    // fresh 1, first_frame 1, cur_size 2 and one read; a jump to 10 gives fresh 8 and reads 8, 9
    // and 10. The very first request, for frame 0, already reads 0, 1 and 2.
    int fresh = frame - (c->first_frame + c->cur_size) + 1;
    if (fresh > 0 && !c->b_ended) {
        int next = ZARN_MAX(frame - c->max_size + 1, c->first_frame + c->cur_size);
        c->first_frame = ZARN_MIN(next, c->first_frame + fresh);
        c->cur_size = ZARN_MAX(0, c->cur_size - fresh);
        while (c->cur_size < c->max_size) {
            cli_picture tmp;
            if (c->prev_filter.get_frame(c->prev_handle, &tmp, next)) {
                c->b_ended = 1;
            } else {
                // slots[0] is free to overwrite, because the cur_size valid frames sit at the end
                // of the array. Copying at once lets the frame be released before the next fetch.
                int fail = copy_picture_data(c->slots[0], &tmp);
                fail |= c->prev_filter.release_frame(c->prev_handle, &tmp, next);
                if (fail) {
                    cli_input_error = 1;
                    c->b_ended = 1;
                }
            }
            if (c->b_ended) {
                c->end_frame = next;
                break;
            }
            /* the oldest slot, now refilled, moves to the end */
            cli_picture *first = c->slots[0];
            memmove(c->slots, c->slots + 1, (c->max_size - 1) * sizeof(cli_picture *));
            c->slots[c->max_size - 1] = first;
            next++;
            c->cur_size++;
        }
    }
    if (frame >= c->first_frame + c->cur_size)
        return -1;
    // After the end the slots line up with end_frame, not first_frame. With size 3 and end_frame 5
    // they hold 2, 3 and 4 while first_frame is already 3, so frame 4 is in slot 4 - (5 - 3) = 2.
    int slot = c->b_ended ? frame - (c->end_frame - c->max_size) : frame - c->first_frame;
    *out = *c->slots[slot];
    return 0;
}

static int cache_release_frame(cli_handle handle, cli_picture *pic, int frame)
{
    return 0;
}

static void cache_free(cli_handle handle)
{
    cache_state *c = (cache_state *)handle;
    if (c->prev_filter.free)
        c->prev_filter.free(c->prev_handle);
    for (int i = 0; i < c->max_size && c->slots[i]; i++) {
        cli_pic_clean(c->slots[i]);
        free(c->slots[i]);
    }
    free(c->slots);
    free(c);
}

video_filter cache_filter = {"cache", NULL, cache_init, cache_get_frame, cache_release_frame, cache_free,
                             NULL};
