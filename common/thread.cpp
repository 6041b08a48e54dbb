/*
 * thread.cpp: the thread layer on POSIX threads.
 */
#include "common/thread.h"

#include <string.h>

int zarn_threads_global_init(void)
{
    return 0;
}

int zarn_mutex_init(zarn_mutex *mutex, const void *attr)
{
    return pthread_mutex_init(mutex, NULL) ? 1 : 0;
}

int zarn_mutex_lock(zarn_mutex *mutex)
{
    return pthread_mutex_lock(mutex);
}

int zarn_mutex_unlock(zarn_mutex *mutex)
{
    return pthread_mutex_unlock(mutex);
}

int zarn_mutex_destroy(zarn_mutex *mutex)
{
    return pthread_mutex_destroy(mutex);
}

int zarn_cond_init(zarn_cond *cond, const void *attr)
{
    return pthread_cond_init(cond, NULL) ? -1 : 0;
}

int zarn_cond_destroy(zarn_cond *cond)
{
    return pthread_cond_destroy(cond);
}

int zarn_cond_signal(zarn_cond *cond)
{
    return pthread_cond_signal(cond);
}

int zarn_cond_broadcast(zarn_cond *cond)
{
    return pthread_cond_broadcast(cond);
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
    if (result)
        *result = *thread.p_result;
    return 0;
}
