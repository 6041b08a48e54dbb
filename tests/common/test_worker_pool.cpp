#include "common/worker_pool.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

/* Threads of this process, from /proc. */
int task_count()
{
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return -1;
    while (struct dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

void pause_ms(int ms)
{
    const struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

/* A joined thread can linger in /proc for a moment after the join returns, so
 * the count is given a few seconds to settle. */
/* At most n: a thread an earlier test joined can still be listed for a moment
 * after its join returned, so the count taken before may be one too high. */
bool task_count_settles_at(int n)
{
    for (int i = 0; i < 500; i++) {
        if (task_count() <= n)
            return true;
        pause_ms(10);
    }
    return false;
}

/* Shared state of the test jobs; everything under one lock. */
struct Jobs {
    zarn_mutex mutex;
    zarn_cond cond;
    int running;
    int arrived;   /* jobs started so far */
    int max_running;
    int release;   /* jobs may finish */
    int barrier;   /* jobs wait until this many run at once */
    int inits;
};

Jobs jobs;

void reset_jobs()
{
    memset(&jobs, 0, sizeof(jobs));
}

struct JobArg {
    int value;
};

void *job_body(void *arg)
{
    JobArg *a = (JobArg *)arg;
    zarn_mutex_lock(&jobs.mutex);
    jobs.running++;
    jobs.arrived++;
    jobs.max_running = ZARN_MAX(jobs.max_running, jobs.running);
    zarn_cond_broadcast(&jobs.cond);
    while (!jobs.release && jobs.arrived < jobs.barrier)
        zarn_cond_wait(&jobs.cond, &jobs.mutex);
    jobs.running--;
    zarn_mutex_unlock(&jobs.mutex);
    return (void *)(intptr_t)(a->value * 2);
}

void *null_body(void *arg)
{
    return NULL;
}

void count_init(void *arg)
{
    zarn_mutex_lock(&jobs.mutex);
    jobs.inits += *(int *)arg;
    zarn_mutex_unlock(&jobs.mutex);
}

TEST(WorkerPool, RefusesCountsBelowOne)
{
    for (int n : {0, -1}) {
        zarn_worker_pool *pool = (zarn_worker_pool *)&n;
        EXPECT_EQ(zarn_worker_pool_create(&pool, n, NULL, NULL), -1);
        EXPECT_EQ(pool, nullptr);
    }
}

TEST(WorkerPool, FourJobsRunAtOnceAndReturnTheirOwnResults)
{
    reset_jobs();
    jobs.barrier = 4; /* a job ends only once all four are running */
    int one = 1;
    zarn_worker_pool *pool;
    ASSERT_EQ(zarn_worker_pool_create(&pool, 4, count_init, &one), 0);
    JobArg args[4] = {{10}, {11}, {12}, {13}};
    for (JobArg &a : args)
        zarn_worker_pool_submit(pool, job_body, &a);
    for (int i : {2, 0, 3, 1})
        EXPECT_EQ((intptr_t)zarn_worker_pool_wait(pool, &args[i]), 2 * args[i].value);
    EXPECT_EQ(jobs.max_running, 4);

    /* The jobs are free again: another round, and a NULL result. */
    zarn_mutex_lock(&jobs.mutex);
    jobs.release = 1;
    zarn_mutex_unlock(&jobs.mutex);
    zarn_worker_pool_submit(pool, null_body, &args[0]);
    zarn_worker_pool_submit(pool, job_body, &args[1]);
    EXPECT_EQ((intptr_t)zarn_worker_pool_wait(pool, &args[1]), 22);
    EXPECT_EQ(zarn_worker_pool_wait(pool, &args[0]), nullptr);
    zarn_worker_pool_destroy(pool);
    EXPECT_EQ(jobs.inits, 4); /* once per worker */
}

struct Submitter {
    zarn_worker_pool *pool;
    JobArg *arg;
    int done;
};

void *submit_from_thread(void *arg)
{
    Submitter *s = (Submitter *)arg;
    zarn_worker_pool_submit(s->pool, job_body, s->arg);
    zarn_mutex_lock(&jobs.mutex);
    s->done = 1;
    zarn_mutex_unlock(&jobs.mutex);
    return NULL;
}

TEST(WorkerPool, OneWorkerRunsJobsOneAfterTheOther)
{
    reset_jobs();
    zarn_worker_pool *pool;
    ASSERT_EQ(zarn_worker_pool_create(&pool, 1, NULL, NULL), 0);
    JobArg first = {1}, second = {2};
    zarn_worker_pool_submit(pool, job_body, &first);

    /* The only job record is out: a second submit blocks until the first job
     * has been waited for. */
    Submitter s = {pool, &second, 0};
    zarn_thread t;
    ASSERT_EQ(zarn_thread_create(&t, NULL, submit_from_thread, &s), 0);
    pause_ms(50);
    zarn_mutex_lock(&jobs.mutex);
    EXPECT_EQ(s.done, 0);
    jobs.release = 1;
    zarn_cond_broadcast(&jobs.cond);
    zarn_mutex_unlock(&jobs.mutex);
    EXPECT_EQ((intptr_t)zarn_worker_pool_wait(pool, &first), 2);
    zarn_thread_join(t, NULL);
    EXPECT_EQ(s.done, 1);
    EXPECT_EQ((intptr_t)zarn_worker_pool_wait(pool, &second), 4);

    for (int i = 0; i < 20; i++) {
        zarn_worker_pool_submit(pool, job_body, &first);
        zarn_worker_pool_wait(pool, &first);
    }
    EXPECT_EQ(jobs.max_running, 1);
    zarn_worker_pool_destroy(pool);
}

TEST(WorkerPool, DestroyEndsIdleWorkers)
{
    const int before = task_count();
    zarn_worker_pool *pool;
    ASSERT_EQ(zarn_worker_pool_create(&pool, 8, NULL, NULL), 0);
    zarn_worker_pool_destroy(pool);
    EXPECT_TRUE(task_count_settles_at(before));
}

TEST(WorkerPool, ManyJobsThroughASmallPool)
{
    reset_jobs();
    jobs.release = 1;
    zarn_worker_pool *pool;
    ASSERT_EQ(zarn_worker_pool_create(&pool, 3, NULL, NULL), 0);
    JobArg args[3];
    for (int round = 0; round < 200; round++) {
        for (int i = 0; i < 3; i++) {
            args[i].value = round * 3 + i;
            zarn_worker_pool_submit(pool, job_body, &args[i]);
        }
        for (int i = 2; i >= 0; i--)
            ASSERT_EQ((intptr_t)zarn_worker_pool_wait(pool, &args[i]), 2 * (round * 3 + i));
    }
    zarn_worker_pool_destroy(pool);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
/* In a child process whose address space is capped just above what it uses, so
 * that thread stacks run out part way: a failed create must stop the workers it
 * started and hand back no pool. Sanitizers reserve huge shadow areas and cannot
 * run under such a cap. */
int create_under_cap()
{
    int failures_after_start = 0;
    for (int margin_mb = 0; margin_mb <= 64; margin_mb += 4) {
        long pages = 0;
        FILE *f = fopen("/proc/self/statm", "r");
        if (!f || fscanf(f, "%ld", &pages) != 1)
            return 10;
        fclose(f);
        struct rlimit cap;
        cap.rlim_cur = cap.rlim_max = (rlim_t)pages * sysconf(_SC_PAGESIZE) +
                                      (rlim_t)margin_mb * 1024 * 1024;
        struct rlimit old;
        getrlimit(RLIMIT_AS, &old);
        cap.rlim_max = old.rlim_max;
        if (setrlimit(RLIMIT_AS, &cap))
            return 11;
        jobs.inits = 0;
        int one = 1;
        zarn_worker_pool *pool = (zarn_worker_pool *)&one;
        int r = zarn_worker_pool_create(&pool, 64, count_init, &one);
        cap.rlim_cur = old.rlim_cur;
        setrlimit(RLIMIT_AS, &cap);
        if (r == 0) {
            if (!pool)
                return 12;
            zarn_worker_pool_destroy(pool);
        } else {
            if (r != -1 || pool)
                return 13; /* a half-built pool was handed out */
            if (jobs.inits > 0)
                failures_after_start++;
        }
        if (!task_count_settles_at(1))
            return 14; /* a worker of the failed pool is still running */
    }
    return failures_after_start > 0 ? 0 : 15;
}

TEST(WorkerPool, FailedCreateLeavesNothingRunning)
{
    reset_jobs();
    if (task_count() != 1)
        GTEST_SKIP() << "other threads are running";
    fflush(NULL);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(create_under_cap());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

} // namespace
