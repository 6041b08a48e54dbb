/*
 * worker_pool.cpp: the worker pool.
 */
#include "common/worker_pool.h"
#include "common/cpu.h"

/* 0, or -1 with nothing left allocated (jobs stays NULL then). */
static int job_list_init(zarn_worker_job_list *list, int capacity)
{
    list->i_size = 0;
    list->jobs = (zarn_worker_pool_job **)zarn_alloc_array(capacity, sizeof(zarn_worker_pool_job *));
    if (!list->jobs)
        return -1;
    if (zarn_mutex_init(&list->mutex, NULL))
        goto fail_mutex;
    if (zarn_cond_init(&list->cond_not_empty, NULL))
        goto fail_cond;
    return 0;
// The labels undo the steps in reverse order, each falling through to the next.
fail_cond:
    zarn_mutex_destroy(&list->mutex);
fail_mutex:
    zarn_free_aligned(list->jobs);
    // A NULL array is the mark by which job_list_free knows that there is no lock to destroy.
    list->jobs = NULL;
    return -1;
}

static void job_list_push(zarn_worker_job_list *list, zarn_worker_pool_job *job)
{
    zarn_mutex_lock(&list->mutex);
    // There is no bounds check: the pool creates as many records as each list has places, and a
    // record is in one list at a time.
    list->jobs[list->i_size++] = job;
    zarn_mutex_unlock(&list->mutex);
    // Everyone is woken because waiters on the finished list look for different jobs; a single
    // wake-up could reach one whose job this is not.
    zarn_cond_broadcast(&list->cond_not_empty);
}

/* Waits while the list is empty; returns the record pushed last. */
static zarn_worker_pool_job *job_list_pop(zarn_worker_job_list *list)
{
    zarn_mutex_lock(&list->mutex);
    while (!list->i_size)
        zarn_cond_wait(&list->cond_not_empty, &list->mutex);
    zarn_worker_pool_job *job = list->jobs[--list->i_size];
    zarn_mutex_unlock(&list->mutex);
    return job;
}

/* Removes and returns record i, keeping the order of the rest; the caller
 * holds the lock. */
static zarn_worker_pool_job *job_list_take(zarn_worker_job_list *list, int i)
{
    zarn_worker_pool_job *job = list->jobs[i];
    list->i_size--;
    // i_size is already one lower, so the count covers just the records after i: with five records
    // and i = 1, three move down.
    memmove(list->jobs + i, list->jobs + i + 1, (size_t)(list->i_size - i) * sizeof(*list->jobs));
    return job;
}

/* Frees the records left in a list, its lock and its array. */
static void job_list_free(zarn_worker_job_list *list)
{
    if (!list->jobs)
        return; /* never initialised */
    for (int i = 0; i < list->i_size; i++)
        zarn_free_aligned(list->jobs[i]);
    zarn_mutex_destroy(&list->mutex);
    zarn_cond_destroy(&list->cond_not_empty);
    zarn_free_aligned(list->jobs);
    list->jobs = NULL;
    list->i_size = 0;
}

// Adapts a job body to the integer arguments that zarn_call_on_aligned_stack passes on, by casting
// them back to pointers.
static intptr_t run_job(intptr_t func, intptr_t arg, intptr_t unused)
{
    void *(*body)(void *) = (void *(*)(void *))func;
    return (intptr_t)body((void *)arg);
}

static void *worker_pool_thread_main(void *arg)
{
    zarn_worker_pool *pool = (zarn_worker_pool *)arg;
    zarn_worker_job_list *queued = &pool->queued_jobs;
    // Runs once in each worker, before its first job and with the same init_arg for all, so calls
    // may overlap.
    if (pool->init_func)
        pool->init_func(pool->init_arg);
    for (;;) {
        zarn_worker_pool_job *job = NULL;
        zarn_mutex_lock(&queued->mutex);
        while (!pool->b_exit && !queued->i_size)
            zarn_cond_wait(&queued->cond_not_empty, &queued->mutex);
        /* A job still queued when the pool is stopped is run first. */
        if (queued->i_size)
            job = job_list_take(queued, 0);
        // The job has left the queue by now, so its body runs without the lock and other workers
        // can go on taking jobs.
        zarn_mutex_unlock(&queued->mutex);
        if (!job)
            break; /* the exit flag, read under the lock */
        job->ret = (void *)zarn_call_on_aligned_stack(run_job, (intptr_t)job->func,
                                                      (intptr_t)job->arg, 0);
        // ret is stored before this push; the lock of the finished list makes it visible to the
        // thread that waits for the job.
        job_list_push(&pool->finished_jobs, job);
    }
    return NULL;
}

/* Stops the first `started` workers and frees whatever exists of the pool. */
static void worker_pool_teardown(zarn_worker_pool *pool, int started)
{
    // A worker starts only after all three lists are set up, so with none started the queue's lock
    // may not have been initialised and is left alone.
    if (started) {
        zarn_mutex_lock(&pool->queued_jobs.mutex);
        // Set under the lock, so that a worker cannot test the flag, miss the broadcast and then
        // sleep for good.
        pool->b_exit = 1;
        zarn_cond_broadcast(&pool->queued_jobs.cond_not_empty);
        zarn_mutex_unlock(&pool->queued_jobs.mutex);
        // The workers use the pool and its lists until they return, so every join comes before the
        // first free.
        for (int i = 0; i < started; i++)
            zarn_thread_join(pool->threads[i], NULL);
    }
    job_list_free(&pool->free_jobs);
    job_list_free(&pool->queued_jobs);
    job_list_free(&pool->finished_jobs);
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
    // Zeroing leaves jobs NULL in each list, so a teardown after an early failure skips the lists
    // not yet set up.
    memset(pool, 0, sizeof(*pool));
    pool->i_threads = threads;
    pool->init_func = init_func;
    pool->init_arg = init_arg;

    int started = 0;
    pool->threads = (zarn_thread *)zarn_alloc_array(threads, sizeof(zarn_thread));
    if (!pool->threads || job_list_init(&pool->free_jobs, threads) ||
        job_list_init(&pool->queued_jobs, threads) || job_list_init(&pool->finished_jobs, threads))
        goto fail;
    for (int i = 0; i < threads; i++) {
        zarn_worker_pool_job *job =
            (zarn_worker_pool_job *)zarn_alloc_aligned(sizeof(zarn_worker_pool_job));
        if (!job)
            goto fail;
        memset(job, 0, sizeof(*job));
        /* No worker runs yet: the free list can be filled without its lock. */
        pool->free_jobs.jobs[pool->free_jobs.i_size++] = job;
    }
    // started counts only threads that were really created, which are the ones teardown has to
    // join.
    for (; started < threads; started++)
        if (zarn_thread_create(&pool->threads[started], NULL, worker_pool_thread_main, pool))
            goto fail;
    *p_pool = pool;
    return 0;
fail:
    worker_pool_teardown(pool, started);
    return -1;
}

// Blocks while no record is free. Records come back only through zarn_worker_pool_wait, so a
// caller that submits more than i_threads jobs without a wait for any of them stalls here.
void zarn_worker_pool_submit(zarn_worker_pool *pool, void *(*func)(void *), void *arg)
{
    zarn_worker_pool_job *job = job_list_pop(&pool->free_jobs);
    job->func = func;
    job->arg = arg;
    job_list_push(&pool->queued_jobs, job);
}

// Finds the job by its arg pointer, so jobs in flight together need distinct ones; with equal
// pointers the one that finished first is returned. An arg that was not submitted waits forever.
void *zarn_worker_pool_wait(zarn_worker_pool *pool, void *arg)
{
    zarn_worker_job_list *finished = &pool->finished_jobs;
    zarn_worker_pool_job *job = NULL;
    zarn_mutex_lock(&finished->mutex);
    for (;;) {
        for (int i = 0; i < finished->i_size; i++)
            if (finished->jobs[i]->arg == arg) {
                job = job_list_take(finished, i);
                break;
            }
        if (job)
            break;
        // Releases the lock while sleeping; the whole list is searched again afterwards, since the
        // wake-up may be for another job.
        zarn_cond_wait(&finished->cond_not_empty, &finished->mutex);
    }
    zarn_mutex_unlock(&finished->mutex);
    // Read before the record goes back to the free list, where the next submit may reuse it at
    // once.
    void *ret = job->ret;
    job_list_push(&pool->free_jobs, job);
    return ret;
}

// Accepts NULL. Jobs still queued are run before the workers stop, and results nobody waited for
// are dropped with their records.
void zarn_worker_pool_destroy(zarn_worker_pool *pool)
{
    if (pool)
        worker_pool_teardown(pool, pool->i_threads);
}
