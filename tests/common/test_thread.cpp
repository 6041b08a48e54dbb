/*
 * Exercises the zarn mutex, condition and thread calls with real threads, both on zero-filled
 * memory and after explicit init. Thread bodies report back through a shared counter, a Gate or
 * their return value. The tests read those results without the lock only after joining, since the
 * join orders the threads' writes before the read.
 */
#include "common/thread.h"
#include "common/base.h"

#include <gtest/gtest.h>

#include <errno.h>

namespace {

/* Zero-initialised like the static locks of the library. */
zarn_mutex static_lock;
int static_counter;

void *bump_static_counter(void *arg)
{
    for (int i = 0; i < 20000; i++) {
        zarn_mutex_lock(&static_lock);
        static_counter++;
        zarn_mutex_unlock(&static_lock);
    }
    return arg;
}

TEST(Thread, ZeroFilledMutexIsAUsableLock)
{
    // A plain byte array has no alignment guarantee, so the cast below needs alignas.
    alignas(zarn_mutex) unsigned char storage[sizeof(zarn_mutex)];
    memset(storage, 0, sizeof(storage));
    zarn_mutex *m = (zarn_mutex *)storage;
    EXPECT_EQ(zarn_mutex_lock(m), 0);
    EXPECT_EQ(pthread_mutex_trylock(m), EBUSY); /* it really is held */
    EXPECT_EQ(zarn_mutex_unlock(m), 0);
    EXPECT_EQ(zarn_mutex_lock(m), 0);
    EXPECT_EQ(zarn_mutex_unlock(m), 0);

    /* A static all-zero lock serialises threads without any initialisation. */
    static_counter = 0;
    zarn_thread threads[4];
    for (zarn_thread &t : threads)
        ASSERT_EQ(zarn_thread_create(&t, NULL, bump_static_counter, NULL), 0);
    for (zarn_thread &t : threads)
        EXPECT_EQ(zarn_thread_join(t, NULL), 0);
    EXPECT_EQ(static_counter, 4 * 20000);
}

struct Gate {
    zarn_mutex mutex;
    zarn_cond cond;
    int waiting;
    int open;
    int woken;
};

void *wait_at_gate(void *arg)
{
    Gate *g = (Gate *)arg;
    zarn_mutex_lock(&g->mutex);
    // Counted under the mutex, which is then held until the wait releases it. The broadcast tells
    // the test thread, but also wakes earlier waiters; they find open still 0 and sleep again.
    g->waiting++;
    zarn_cond_broadcast(&g->cond);
    while (!g->open)
        zarn_cond_wait(&g->cond, &g->mutex);
    g->woken++;
    zarn_mutex_unlock(&g->mutex);
    return NULL;
}

TEST(Thread, OneBroadcastWakesEveryWaiter)
{
    /* Zero-filled mutex and condition, as in records cleared with memset. */
    Gate g;
    memset(&g, 0, sizeof(g));
    EXPECT_EQ(zarn_cond_broadcast(&g.cond), 0); /* nobody waits: returns at once */

    zarn_thread threads[3];
    for (zarn_thread &t : threads)
        ASSERT_EQ(zarn_thread_create(&t, NULL, wait_at_gate, &g), 0);
    zarn_mutex_lock(&g.mutex);
    // Seeing 3 here with the mutex held means the three threads are inside their wait, so the
    // single broadcast below has to wake them all.
    while (g.waiting < 3)
        zarn_cond_wait(&g.cond, &g.mutex);
    g.open = 1;
    EXPECT_EQ(zarn_cond_broadcast(&g.cond), 0);
    zarn_mutex_unlock(&g.mutex);
    for (zarn_thread &t : threads)
        EXPECT_EQ(zarn_thread_join(t, NULL), 0);
    EXPECT_EQ(g.woken, 3);
}

TEST(Thread, InitialisedPrimitivesWorkAndDestroy)
{
    Gate g = {};
    ASSERT_EQ(zarn_mutex_init(&g.mutex, NULL), 0);
    ASSERT_EQ(zarn_cond_init(&g.cond, NULL), 0);
    zarn_thread t;
    ASSERT_EQ(zarn_thread_create(&t, NULL, wait_at_gate, &g), 0);
    zarn_mutex_lock(&g.mutex);
    while (g.waiting < 1)
        zarn_cond_wait(&g.cond, &g.mutex);
    g.open = 1;
    // One signal is enough: the only thread that can be waiting is t.
    zarn_cond_signal(&g.cond);
    zarn_mutex_unlock(&g.mutex);
    EXPECT_EQ(zarn_thread_join(t, NULL), 0);
    EXPECT_EQ(g.woken, 1);
    // Destroyed only after the join, when no thread can still be using either object.
    EXPECT_EQ(zarn_cond_destroy(&g.cond), 0);
    EXPECT_EQ(zarn_mutex_destroy(&g.mutex), 0);
}

void *return_arg(void *arg)
{
    return arg;
}

TEST(Thread, JoinStoresTheBodysResult)
{
    // Left uninitialised because only its address is compared.
    int marker;
    zarn_thread t;
    ASSERT_EQ(zarn_thread_create(&t, NULL, return_arg, &marker), 0);
    void *result = NULL;
    EXPECT_EQ(zarn_thread_join(t, &result), 0);
    EXPECT_EQ(result, &marker);

    ASSERT_EQ(zarn_thread_create(&t, NULL, return_arg, &marker), 0);
    EXPECT_EQ(zarn_thread_join(t, NULL), 0); /* result discarded */
}

void *global_init_from_thread(void *arg)
{
    // The int status travels as a pointer value, so 0 arrives at the join as NULL.
    return (void *)(intptr_t)zarn_threads_global_init();
}

TEST(Thread, GlobalInitRunsOnceAndAlwaysSucceeds)
{
    EXPECT_EQ(zarn_threads_global_init(), 0);
    zarn_thread threads[4];
    for (zarn_thread &t : threads)
        ASSERT_EQ(zarn_thread_create(&t, NULL, global_init_from_thread, NULL), 0);
    for (zarn_thread &t : threads) {
        // Starts non-null so that a join that stored nothing would fail the check.
        void *r = (void *)1;
        EXPECT_EQ(zarn_thread_join(t, &r), 0);
        EXPECT_EQ(r, nullptr);
    }
    EXPECT_EQ(zarn_threads_global_init(), 0);
}

} // namespace
