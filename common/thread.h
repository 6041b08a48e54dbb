/*
 * thread.h: mutexes, condition variables and threads in the manner of POSIX
 * threads, 0 on success (1 when a system call fails).
 *
 * A zero-filled zarn_mutex is a valid unlocked mutex and a zero-filled zarn_cond a
 * valid condition (the static initialisers): records that embed them may be
 * cleared with memset and used at once.
 */
#ifndef ZARN_THREAD_H
#define ZARN_THREAD_H

#include <pthread.h>

typedef pthread_mutex_t zarn_mutex;
typedef pthread_cond_t zarn_cond;

/* The record must stay in place while its thread runs: the thread stores the
 * body's result through p_result, which points into the record. */
typedef struct zarn_thread {
    pthread_t handle;
    void *(*func)(void *);
    void *arg;
    void **p_result;
    void *result;
} zarn_thread;

/* Once per process before any thread starts; later calls return at once. 0. */
int zarn_threads_global_init(void);

int zarn_mutex_init(zarn_mutex *mutex, const void *attr);
int zarn_mutex_lock(zarn_mutex *mutex);
int zarn_mutex_unlock(zarn_mutex *mutex);
int zarn_mutex_destroy(zarn_mutex *mutex);

int zarn_cond_init(zarn_cond *cond, const void *attr);
int zarn_cond_destroy(zarn_cond *cond);
int zarn_cond_signal(zarn_cond *cond);
int zarn_cond_broadcast(zarn_cond *cond);
/* Releases the locked mutex, sleeps until woken and locks it again. Waiters
 * re-test their predicate: a wake-up may be spurious. */
int zarn_cond_wait(zarn_cond *cond, zarn_mutex *mutex);

/* Attributes are ignored; the thread gets the default stack size. */
int zarn_thread_create(zarn_thread *thread, const void *attr, void *(*func)(void *), void *arg);
/* Waits for the thread; stores the body's result through result when given. */
int zarn_thread_join(zarn_thread thread, void **result);

/* Steps the calling thread's nice value this far down (a worker that yields to
 * the lookahead thread). */
#define ZARN_THREAD_NICE_STEP 5
/* Lowers the calling thread's priority by that step within the normal
 * scheduling class. 0, or 1 when the system refuses. */
int zarn_thread_lower_priority(void);

#endif
