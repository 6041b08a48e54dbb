/*
 * worker_pool.cpp: the worker pool.
 */
#include "common/worker_pool.h"
#include "common/cpu.h"

static zarn_frame *job_entry(zarn_worker_pool_job *job)
{
    return (zarn_frame *)(void *)job;
}

static zarn_worker_pool_job *entry_job(zarn_frame *entry)
{
    return (zarn_worker_pool_job *)(void *)entry;
}

static intptr_t run_job(intptr_t func, intptr_t arg, intptr_t unused)
{
    void *(*body)(void *) = (void *(*)(void *))func;
    return (intptr_t)body((void *)arg);
}

static void *worker_pool_thread_main(void *arg)
{
    zarn_worker_pool *pool = (zarn_worker_pool *)arg;
    zarn_locked_frame_list *queued = &pool->queued_jobs;
    if (pool->init_func)
        pool->init_func(pool->init_arg);
    for (;;) {
        zarn_worker_pool_job *job = NULL;
        zarn_mutex_lock(&queued->mutex);
        while (!pool->b_exit && !queued->i_size)
            zarn_cond_wait(&queued->cond_not_empty, &queued->mutex);
        /* A job still queued when the pool is stopped is run first. No "not full"
         * broadcast: the queue holds every job, so it is never full. */
        if (queued->i_size) {
            job = entry_job(zarn_frame_list_take_first(queued->list));
            queued->i_size--;
        }
        zarn_mutex_unlock(&queued->mutex);
        if (!job)
            break; /* the exit flag, read under the lock */
        job->ret = (void *)zarn_call_on_aligned_stack(run_job, (intptr_t)job->func,
                                                      (intptr_t)job->arg, 0);
        zarn_locked_frame_list_push(&pool->finished_jobs, job_entry(job));
    }
    return NULL;
}

/* Frees the jobs left in a list, clearing their entries so that the list's own
 * deletion does not take them for frames, then deletes the list. */
static void worker_pool_list_free(zarn_locked_frame_list *list)
{
    if (!list->list)
        return; /* never initialised */
    for (int i = 0; list->list[i]; i++) {
        zarn_free_aligned(list->list[i]);
        list->list[i] = NULL;
    }
    zarn_locked_frame_list_delete(list);
}

/* Stops the first `started` workers and frees whatever exists of the pool. */
static void worker_pool_teardown(zarn_worker_pool *pool, int started)
{
    if (started) {
        zarn_mutex_lock(&pool->queued_jobs.mutex);
        pool->b_exit = 1;
        zarn_cond_broadcast(&pool->queued_jobs.cond_not_empty);
        zarn_mutex_unlock(&pool->queued_jobs.mutex);
        for (int i = 0; i < started; i++)
            zarn_thread_join(pool->threads[i], NULL);
    }
    worker_pool_list_free(&pool->free_jobs);
    worker_pool_list_free(&pool->queued_jobs);
    worker_pool_list_free(&pool->finished_jobs);
    zarn_free_aligned(pool->threads);
    zarn_free_aligned(pool);
}

int zarn_worker_pool_create(zarn_worker_pool **p_pool, int threads,
                            void (*init_func)(void *), void *init_arg)
{
    *p_pool = NULL;
    if (threads <= 0)
        return -1;
    zarn_worker_pool *pool = (zarn_worker_pool *)zarn_alloc_aligned(sizeof(zarn_worker_pool));
    if (!pool)
        return -1;
    memset(pool, 0, sizeof(*pool));
    pool->i_threads = threads;
    pool->init_func = init_func;
    pool->init_arg = init_arg;

    int started = 0;
    pool->threads = (zarn_thread *)zarn_alloc_array(threads, sizeof(zarn_thread));
    if (!pool->threads || zarn_locked_frame_list_init(&pool->free_jobs, threads) ||
        zarn_locked_frame_list_init(&pool->queued_jobs, threads) ||
        zarn_locked_frame_list_init(&pool->finished_jobs, threads))
        goto fail;
    for (int i = 0; i < threads; i++) {
        zarn_worker_pool_job *job =
            (zarn_worker_pool_job *)zarn_alloc_aligned(sizeof(zarn_worker_pool_job));
        if (!job)
            goto fail;
        memset(job, 0, sizeof(*job));
        /* No worker runs yet: the free list can be filled without its lock. */
        pool->free_jobs.list[pool->free_jobs.i_size++] = job_entry(job);
    }
    for (; started < threads; started++)
        if (zarn_thread_create(&pool->threads[started], NULL, worker_pool_thread_main, pool))
            goto fail;
    *p_pool = pool;
    return 0;
fail:
    worker_pool_teardown(pool, started);
    return -1;
}

void zarn_worker_pool_submit(zarn_worker_pool *pool, void *(*func)(void *), void *arg)
{
    zarn_worker_pool_job *job = entry_job(zarn_locked_frame_list_pop(&pool->free_jobs));
    job->func = func;
    job->arg = arg;
    zarn_locked_frame_list_push(&pool->queued_jobs, job_entry(job));
}

void *zarn_worker_pool_wait(zarn_worker_pool *pool, void *arg)
{
    zarn_locked_frame_list *finished = &pool->finished_jobs;
    zarn_worker_pool_job *job = NULL;
    zarn_mutex_lock(&finished->mutex);
    for (;;) {
        for (int i = 0; i < finished->i_size; i++) {
            zarn_worker_pool_job *candidate = entry_job(finished->list[i]);
            if (candidate->arg == arg) {
                job = entry_job(zarn_frame_list_take_first(finished->list + i));
                finished->i_size--;
                break;
            }
        }
        if (job)
            break;
        zarn_cond_wait(&finished->cond_not_empty, &finished->mutex);
    }
    zarn_mutex_unlock(&finished->mutex);
    void *ret = job->ret;
    zarn_locked_frame_list_push(&pool->free_jobs, job_entry(job));
    return ret;
}

void zarn_worker_pool_destroy(zarn_worker_pool *pool)
{
    if (pool)
        worker_pool_teardown(pool, pool->i_threads);
}
