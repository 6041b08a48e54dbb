/*
 * thread.cpp: the thread layer on POSIX threads. Every POSIX system has condition
 * variables, so they are used directly. glibc's static initialisers
 * (PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER) are all-zero records, so
 * a mutex or condition in a record cleared with memset is ready for use.
 */
#include "common/thread.h"

#include <errno.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

static pthread_once_t threads_once = PTHREAD_ONCE_INIT;

static void threads_init_once(void)
{
    /* Nothing process-wide is needed on POSIX; the once-control keeps the call
     * cheap and the contract (initialised before the first thread) explicit. */
}

int zarn_threads_global_init(void)
{
    return pthread_once(&threads_once, threads_init_once) ? -1 : 0;
}

int zarn_mutex_init(zarn_mutex *mutex, const void *attr)
{
    return pthread_mutex_init(mutex, NULL) ? 1 : 0;
}

int zarn_mutex_lock(zarn_mutex *mutex)
{
    return pthread_mutex_lock(mutex) ? 1 : 0;
}

int zarn_mutex_unlock(zarn_mutex *mutex)
{
    return pthread_mutex_unlock(mutex) ? 1 : 0;
}

int zarn_mutex_destroy(zarn_mutex *mutex)
{
    return pthread_mutex_destroy(mutex) ? 1 : 0;
}

int zarn_cond_init(zarn_cond *cond, const void *attr)
{
    return pthread_cond_init(cond, NULL) ? -1 : 0;
}

int zarn_cond_destroy(zarn_cond *cond)
{
    pthread_cond_destroy(cond);
    return 0;
}

int zarn_cond_signal(zarn_cond *cond)
{
    return pthread_cond_signal(cond) ? 1 : 0;
}

int zarn_cond_broadcast(zarn_cond *cond)
{
    return pthread_cond_broadcast(cond) ? 1 : 0;
}

int zarn_cond_wait(zarn_cond *cond, zarn_mutex *mutex)
{
    return pthread_cond_wait(cond, mutex) ? 1 : 0;
}

static void *thread_start(void *arg)
{
    zarn_thread *t = (zarn_thread *)arg;
    *t->p_result = t->func(t->arg);
    return NULL;
}

int zarn_thread_create(zarn_thread *thread, const void *attr, void *(*func)(void *), void *arg)
{
    thread->func = func;
    thread->arg = arg;
    thread->p_result = &thread->result;
    thread->result = NULL;
    return pthread_create(&thread->handle, NULL, thread_start, thread) ? 1 : 0;
}

int zarn_thread_join(zarn_thread thread, void **result)
{
    if (pthread_join(thread.handle, NULL))
        return -1;
    /* The join orders the body's store before this read. */
    if (result)
        *result = *thread.p_result;
    return 0;
}

int zarn_thread_lower_priority(void)
{
    /* On Linux a nice value is per thread (the thread's own id): a modest step
     * keeps it in the normal class, so it still runs on a loaded machine. */
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid));
    if (now == -1 && errno)
        return 1;
    const int lowered = now + ZARN_THREAD_NICE_STEP > 19 ? 19 : now + ZARN_THREAD_NICE_STEP;
    return setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), lowered) ? 1 : 0;
}
