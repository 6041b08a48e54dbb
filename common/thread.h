/*
 * thread.h: mutexes, condition variables and threads in the manner of POSIX
 * threads, 0 on success. A zero-filled zarn_mutex is a valid unlocked mutex (the
 * static initialiser), as is a zero-filled zarn_cond.
 */
#ifndef ZARN_THREAD_H
#define ZARN_THREAD_H

#include <pthread.h>

typedef pthread_mutex_t zarn_mutex;
typedef pthread_cond_t zarn_cond;

typedef struct zarn_thread {
    pthread_t handle;
    void *(*func)(void *);
    void *arg;
    void **p_result;
    void *result;
} zarn_thread;

int zarn_threads_global_init(void);
int zarn_mutex_init(zarn_mutex *mutex, const void *attr);
int zarn_mutex_lock(zarn_mutex *mutex);
int zarn_mutex_unlock(zarn_mutex *mutex);
int zarn_mutex_destroy(zarn_mutex *mutex);
int zarn_cond_init(zarn_cond *cond, const void *attr);
int zarn_cond_destroy(zarn_cond *cond);
int zarn_cond_signal(zarn_cond *cond);
int zarn_cond_broadcast(zarn_cond *cond);
int zarn_cond_wait(zarn_cond *cond, zarn_mutex *mutex);
int zarn_thread_create(zarn_thread *thread, const void *attr, void *(*func)(void *), void *arg);
int zarn_thread_join(zarn_thread thread, void **result);

#endif
