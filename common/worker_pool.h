/*
 * worker_pool.h: a fixed set of worker threads that run submitted jobs. A caller
 * submits a body and its argument and later waits for the job with that
 * argument; at most as many jobs as workers can be outstanding, so a submit
 * blocks while all of them are out.
 */
#ifndef ZARN_WORKER_POOL_H
#define ZARN_WORKER_POOL_H

#include "common/base.h"
#include "common/thread.h"

typedef struct zarn_worker_pool_job {
    void *(*func)(void *);
    void *arg;              /* the body's argument, and the job's key */
    void *ret;
} zarn_worker_pool_job;

/* Job records under a lock, with room for every job of the pool: a list can
 * never be full. cond_not_empty is broadcast after a record is added. */
typedef struct zarn_worker_job_list {
    zarn_worker_pool_job **jobs;
    int i_size;
    zarn_mutex mutex;
    zarn_cond cond_not_empty;
} zarn_worker_job_list;

/* Every shared field is guarded by the mutex of the list it belongs to; b_exit
 * by the queued list's. */
typedef struct zarn_worker_pool {
    int b_exit;
    int i_threads;
    zarn_thread *threads;
    void (*init_func)(void *);   /* run at the start of every worker, or NULL */
    void *init_arg;
    zarn_worker_job_list free_jobs;     /* a stack */
    zarn_worker_job_list queued_jobs;   /* taken from the front */
    zarn_worker_job_list finished_jobs; /* searched by argument */
} zarn_worker_pool;

/* Stores the pool through p_pool and returns 0, or stores NULL and returns -1
 * when the count is not positive or anything fails (nothing is left running or
 * allocated then). */
int zarn_worker_pool_create(zarn_worker_pool **p_pool, int threads,
                            void (*init_func)(void *), void *init_arg);
void zarn_worker_pool_submit(zarn_worker_pool *pool, void *(*func)(void *), void *arg);
/* Blocks until the job submitted with arg has finished; returns its result. At
 * most one outstanding job may carry a given argument. */
void *zarn_worker_pool_wait(zarn_worker_pool *pool, void *arg);
/* Stops and joins the workers and frees everything; no job may be outstanding. */
void zarn_worker_pool_destroy(zarn_worker_pool *pool);

#endif
