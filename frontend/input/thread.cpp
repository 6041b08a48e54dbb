/*
 * thread.cpp: the threaded-input wrapper. While frame n is filtered and
 * encoded, frame n + 1 is read on a worker thread into a private picture,
 * which the next read hands over by exchanging the picture records.
 */
#include "frontend/input/input.h"

#include "common/worker_pool.h"

typedef struct thread_job {
    input_module *input;
    cli_handle handle;
    cli_picture *pic;
    int frame;
    int status;
} thread_job;

typedef struct thread_handle {
    input_module input;
    cli_handle handle;
    cli_picture pic;
    int b_pic;
    int next_frame; /* the frame being read ahead, -1 when none */
    int frame_total;
    zarn_worker_pool *pool;
    thread_job *job;
} thread_handle;

static void *read_job(void *arg)
{
    thread_job *j = (thread_job *)arg;
    j->status = j->input->read_frame(j->pic, j->handle, j->frame);
    return NULL;
}

static int close_file(cli_handle handle);

static int open_file(const char *, cli_handle *handle, stream_info *info, input_options *)
{
    thread_handle *h = (thread_handle *)calloc(1, sizeof(thread_handle));
    if (!h) {
        cli_log("zarn", ZARN_LOG_ERROR, "malloc failed\n");
        return -1;
    }
    h->input = cli_input;
    h->handle = *handle;
    h->next_frame = -1;
    h->frame_total = info->i_num_frames;
    h->b_pic = 1;
    if (h->input.alloc_picture(&h->pic, info->i_csp, info->i_width, info->i_height)) {
        cli_log("zarn", ZARN_LOG_ERROR, "malloc failed\n");
        goto fail;
    }
    h->job = (thread_job *)calloc(1, sizeof(thread_job));
    if (!h->job || zarn_worker_pool_create(&h->pool, 1, NULL, NULL))
        goto fail;
    h->job->input = &h->input;
    h->job->handle = h->handle;
    *handle = h;
    return 0;
fail:
    /* the wrapped input stays with the caller */
    h->input.close_file = NULL;
    close_file(h);
    return -1;
}

static int read_frame(cli_picture *pic, cli_handle handle, int frame)
{
    thread_handle *h = (thread_handle *)handle;
    int status = 0;
    if (h->next_frame >= 0) {
        zarn_worker_pool_wait(h->pool, h->job);
        status = h->job->status;
    }
    if (frame == h->next_frame) {
        cli_picture t = *pic;
        *pic = h->pic;
        h->pic = t;
    } else {
        if (h->next_frame >= 0 && h->input.release_frame)
            h->input.release_frame(&h->pic, h->handle);
        status |= h->input.read_frame(pic, h->handle, frame);
    }
    /* No read ahead past a known end, nor past the last frame number an int
     * holds (--seek may ask for that one). */
    if (frame == INT_MAX || (h->frame_total > 0 && frame + 1 >= h->frame_total))
        h->next_frame = -1;
    else {
        h->job->pic = &h->pic;
        h->job->frame = frame + 1;
        h->next_frame = frame + 1;
        zarn_worker_pool_submit(h->pool, read_job, h->job);
    }
    return status;
}

static int release_frame(cli_picture *pic, cli_handle handle)
{
    thread_handle *h = (thread_handle *)handle;
    return h->input.release_frame ? h->input.release_frame(pic, h->handle) : 0;
}

static int close_file(cli_handle handle)
{
    thread_handle *h = (thread_handle *)handle;
    if (!h)
        return 0;
    if (h->pool) {
        if (h->next_frame >= 0)
            zarn_worker_pool_wait(h->pool, h->job);
        zarn_worker_pool_destroy(h->pool);
    }
    if (h->input.close_file)
        h->input.close_file(h->handle);
    if (h->b_pic && h->input.free_picture)
        h->input.free_picture(&h->pic);
    free(h->job);
    free(h);
    return 0;
}

const input_module thread_input = {open_file, NULL, read_frame, release_frame, NULL, close_file};
