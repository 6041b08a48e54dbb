/*
 * Exercises the null-terminated frame lists, their locked and blocking variant, and the waits and
 * counters that threads share through a frame or an encoder context. The blocking tests follow one
 * pattern: a thread gets a small record, makes the blocking call and then sets done atomically,
 * while the main thread pauses, checks that done is still 0, makes the releasing call and joins.
 * Results other than done are read after the join, which makes them visible without atomics.
 * Lists, frames and contexts must outlive the threads using them, so they are deleted after the
 * joins.
 */
#include "common/context.h"

#include <gtest/gtest.h>

#include <time.h>

#include <set>
#include <vector>

namespace {

// Gives a thread time to reach its blocking call. If the thread starts late, done is still 0, so a
// slow machine cannot make a correct wait fail; it can only hide a missing one.
void pause_ms(int ms)
{
    const struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

/* Records used only as distinct addresses; the list operations never look
 * inside them. */
zarn_frame records[4];
zarn_frame *const A = &records[0], *const B = &records[1], *const C = &records[2];

/* A frame the lists may free: an aligned, zeroed record with a buffer. */
zarn_frame *owned_frame()
{
    zarn_frame *f = (zarn_frame *)zarn_alloc_aligned(sizeof(zarn_frame));
    // Clears the pointers before the buffer is attached, so that freeing the frame meets no stray
    // values.
    memset(f, 0, sizeof(*f));
    f->p_buffer = (uint8_t *)zarn_alloc_aligned(64);
    return f;
}

TEST(FrameList, PlainOperations)
{
    // The zeroed slots act as the terminator. Append and prepend are given no size, so the caller
    // must leave room for the frames and one null.
    zarn_frame *list[5] = {};
    zarn_frame_list_append(list, A);
    zarn_frame_list_append(list, B);
    EXPECT_EQ(list[0], A);
    EXPECT_EQ(list[1], B);
    EXPECT_EQ(list[2], nullptr);

    // Taking the first frame moves the rest down and clears the freed slot: [A, B] becomes [B].
    EXPECT_EQ(zarn_frame_list_take_first(list), A);
    EXPECT_EQ(list[0], B);
    EXPECT_EQ(list[1], nullptr);
    EXPECT_EQ(list[2], nullptr);

    zarn_frame_list_prepend(list, C); /* [B] -> [C, B] */
    EXPECT_EQ(list[0], C);
    EXPECT_EQ(list[1], B);
    EXPECT_EQ(list[2], nullptr);
    zarn_frame_list_prepend(list, A);
    EXPECT_EQ(list[0], A);
    EXPECT_EQ(list[2], B);
    EXPECT_EQ(list[3], nullptr);

    // The list is [A, C, B] here, so taking from the end returns B, C and A in turn.
    EXPECT_EQ(zarn_frame_list_take_last(list), B);
    EXPECT_EQ(list[2], nullptr);
    EXPECT_EQ(zarn_frame_list_take_last(list), C);
    EXPECT_EQ(zarn_frame_list_take_last(list), A);
    EXPECT_EQ(list[0], nullptr);

    zarn_frame *one[2] = {};
    zarn_frame_list_prepend(one, A); /* an empty list */
    EXPECT_EQ(one[0], A);
    EXPECT_EQ(one[1], nullptr);
}

TEST(FrameList, DeleteFreesEveryFrameAndTheArray)
{
    // The array has to come from the aligned allocator too, because deleting the list releases the
    // array along with its frames.
    zarn_frame **list = (zarn_frame **)zarn_alloc_aligned(4 * sizeof(zarn_frame *));
    memset(list, 0, 4 * sizeof(zarn_frame *));
    zarn_frame_list_append(list, owned_frame());
    zarn_frame_list_append(list, owned_frame());
    zarn_frame_list_delete(list); /* the leak checker of the sanitizer run watches */
    zarn_frame_list_delete(NULL);
}

#ifndef NDEBUG
TEST(FrameListDeathTest, TakingFromAnEmptyListIsAProgrammingError)
{
    zarn_frame *list[2] = {};
    EXPECT_DEATH(zarn_frame_list_take_first(list), "frame");
    // The expected text is a regular expression, so the brackets are escaped to match literally.
    EXPECT_DEATH(zarn_frame_list_take_last(list), "list\\[0\\]");
}
#endif

TEST(LockedFrameList, InitAndDelete)
{
    zarn_locked_frame_list l;
    EXPECT_EQ(zarn_locked_frame_list_init(&l, -1), -1);
    // A capacity of 0 is valid, and the array still has a readable slot for the terminator.
    ASSERT_EQ(zarn_locked_frame_list_init(&l, 0), 0);
    EXPECT_EQ(l.i_size, 0);
    EXPECT_EQ(l.list[0], nullptr);
    zarn_locked_frame_list_delete(&l);

    /* Frames still held are freed with the list. */
    ASSERT_EQ(zarn_locked_frame_list_init(&l, 3), 0);
    // Two pushes stay below the capacity of 3; with no other thread to pop, a push on a full list
    // would hang the test.
    zarn_locked_frame_list_push(&l, owned_frame());
    zarn_locked_frame_list_push(&l, owned_frame());
    EXPECT_EQ(l.i_size, 2);
    zarn_locked_frame_list_delete(&l);
}

// Must stay alive until its thread is joined, since the thread writes into it.
struct ListOp {
    zarn_locked_frame_list *list;
    zarn_frame *frame; /* to push, or the frame popped */
    int done;
};

void *push_op(void *arg)
{
    ListOp *op = (ListOp *)arg;
    zarn_locked_frame_list_push(op->list, op->frame);
    __atomic_store_n(&op->done, 1, __ATOMIC_SEQ_CST);
    return NULL;
}

void *pop_op(void *arg)
{
    ListOp *op = (ListOp *)arg;
    op->frame = zarn_locked_frame_list_pop(op->list);
    __atomic_store_n(&op->done, 1, __ATOMIC_SEQ_CST);
    return NULL;
}

TEST(LockedFrameList, FullListBlocksPushAndEmptyListBlocksPop)
{
    zarn_locked_frame_list l;
    ASSERT_EQ(zarn_locked_frame_list_init(&l, 2), 0);
    zarn_locked_frame_list_push(&l, A);
    zarn_locked_frame_list_push(&l, B);

    ListOp push = {&l, C, 0};
    zarn_thread t;
    ASSERT_EQ(zarn_thread_create(&t, NULL, push_op, &push), 0);
    pause_ms(30);
    EXPECT_EQ(__atomic_load_n(&push.done, __ATOMIC_SEQ_CST), 0); /* third push waits */
    // The waiting push cannot enter until this pop makes room, so B is on top whichever thread
    // runs first.
    EXPECT_EQ(zarn_locked_frame_list_pop(&l), B); /* last pushed comes out first */
    // The join has to come before the next pop: without it, A could come out before C was pushed.
    zarn_thread_join(t, NULL);
    EXPECT_EQ(zarn_locked_frame_list_pop(&l), C);
    EXPECT_EQ(zarn_locked_frame_list_pop(&l), A);
    EXPECT_EQ(l.i_size, 0);

    ListOp pop = {&l, NULL, 0};
    ASSERT_EQ(zarn_thread_create(&t, NULL, pop_op, &pop), 0);
    pause_ms(30);
    EXPECT_EQ(__atomic_load_n(&pop.done, __ATOMIC_SEQ_CST), 0); /* pop on empty waits */
    zarn_locked_frame_list_push(&l, A);
    zarn_thread_join(t, NULL);
    EXPECT_EQ(pop.frame, A);
    zarn_locked_frame_list_delete(&l);
}

/* Producers and consumers through a small list: every frame comes out once. */
const int STRESS_THREADS = 4;
const int STRESS_ITEMS = 2000;
// Each byte lends its address as a distinct frame pointer, 8000 in all, without allocating that
// many frames. Producer 2 pushes addresses 4000 to 5999.
char stress_tokens[STRESS_THREADS * STRESS_ITEMS];

struct StressArg {
    zarn_locked_frame_list *list;
    int index;
    // Each consumer fills its own vector, so collecting needs no lock; the vectors are merged
    // after the joins.
    std::vector<zarn_frame *> seen;
};

void *produce(void *arg)
{
    StressArg *s = (StressArg *)arg;
    for (int i = 0; i < STRESS_ITEMS; i++)
        zarn_locked_frame_list_push(
            s->list, (zarn_frame *)(void *)&stress_tokens[s->index * STRESS_ITEMS + i]);
    return NULL;
}

void *consume(void *arg)
{
    StressArg *s = (StressArg *)arg;
    // Pops match pushes in number, 4 * 2000 each, so the consumers end without a stop signal. A
    // lost frame would leave one of them waiting forever.
    for (int i = 0; i < STRESS_ITEMS; i++)
        s->seen.push_back(zarn_locked_frame_list_pop(s->list));
    return NULL;
}

TEST(LockedFrameList, ProducersAndConsumersHandOverEveryFrameOnce)
{
    zarn_locked_frame_list l;
    // Fewer slots than producers, so that both full and empty lists can occur during the run.
    ASSERT_EQ(zarn_locked_frame_list_init(&l, 3), 0);
    StressArg producers[STRESS_THREADS], consumers[STRESS_THREADS];
    zarn_thread threads[2 * STRESS_THREADS];
    for (int i = 0; i < STRESS_THREADS; i++) {
        producers[i].list = consumers[i].list = &l;
        producers[i].index = consumers[i].index = i;
        ASSERT_EQ(zarn_thread_create(&threads[i], NULL, consume, &consumers[i]), 0);
        ASSERT_EQ(zarn_thread_create(&threads[STRESS_THREADS + i], NULL, produce, &producers[i]), 0);
    }
    for (zarn_thread &t : threads)
        zarn_thread_join(t, NULL);
    std::set<zarn_frame *> all;
    for (StressArg &c : consumers)
        all.insert(c.seen.begin(), c.seen.end());
    // There were exactly 8000 pops, so 8000 distinct addresses mean that none was lost or
    // delivered twice.
    EXPECT_EQ(all.size(), (size_t)STRESS_THREADS * STRESS_ITEMS);
    EXPECT_EQ(l.i_size, 0);
    zarn_locked_frame_list_delete(&l);
}

struct RowWaiter {
    zarn_frame *frame;
    int rows;
    int done;
};

void *wait_rows(void *arg)
{
    RowWaiter *w = (RowWaiter *)arg;
    zarn_frame_wait_rows(w->frame, w->rows);
    __atomic_store_n(&w->done, 1, __ATOMIC_SEQ_CST);
    return NULL;
}

TEST(RowProgress, WaitersAreReleasedByTheRowsTheyNeed)
{
    zarn_frame *f = owned_frame(); /* zeroed: its mutex and condition are ready */
    // Zero would already count as progress, so the frame is set back to its state before any row
    // is done.
    f->i_rows_done = -1;
    zarn_frame_wait_rows(f, -1); /* already there: no wait */

    /* A 1080-line frame has 68 macroblock rows. */
    RowWaiter waiters[3] = {{f, 100, 0}, {f, 500, 0}, {f, 1088, 0}};
    zarn_thread threads[3];
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(zarn_thread_create(&threads[i], NULL, wait_rows, &waiters[i]), 0);

    /* After macroblock row 10 is finished (the writer is at row 11). */
    zarn_frame_signal_rows(f, 16 * 11 - 24);
    // 16 * 11 - 24 = 152 covers the waiter for 100 rows but not those for 500 and 1088.
    EXPECT_EQ(f->i_rows_done, 152);
    zarn_thread_join(threads[0], NULL);
    pause_ms(30);
    EXPECT_EQ(__atomic_load_n(&waiters[1].done, __ATOMIC_SEQ_CST), 0);
    EXPECT_EQ(__atomic_load_n(&waiters[2].done, __ATOMIC_SEQ_CST), 0);

    // 1088 + 10000 exceeds any row a waiter asks for, so both remaining threads are released at
    // once.
    zarn_frame_signal_rows(f, 16 * 68 + 10000); /* the final value */
    zarn_thread_join(threads[1], NULL);
    zarn_thread_join(threads[2], NULL);
    zarn_frame_wait_rows(f, 1088);
    zarn_frame_free(f);
}

/* An encoder context; only the thread fields and the slice settings are used. */
zarn_encoder *new_context()
{
    // Zeroed memory leaves sliced threads off and the pass counter at 0 until a test sets them.
    zarn_encoder *h = (zarn_encoder *)calloc(1, sizeof(zarn_encoder));
    zarn_mutex_init(&h->mutex, NULL);
    zarn_cond_init(&h->pass_cond, NULL);
    return h;
}

void free_context(zarn_encoder *h)
{
    zarn_mutex_destroy(&h->mutex);
    zarn_cond_destroy(&h->pass_cond);
    free(h);
}

struct PassWaiter {
    zarn_encoder *h;
    int pass;
    int done;
};

void *wait_pass(void *arg)
{
    PassWaiter *w = (PassWaiter *)arg;
    zarn_slice_pass_wait(w->h, w->pass);
    __atomic_store_n(&w->done, 1, __ATOMIC_SEQ_CST);
    return NULL;
}

TEST(SlicePass, WaitersNeedTheirPass)
{
    zarn_encoder *h = new_context();
    zarn_slice_pass_signal(h, 0);
    // Returns at once, because the pass has already been reached.
    zarn_slice_pass_wait(h, 0);
    PassWaiter w = {h, 2, 0};
    zarn_thread t;
    ASSERT_EQ(zarn_thread_create(&t, NULL, wait_pass, &w), 0);
    zarn_slice_pass_signal(h, 1);
    zarn_slice_pass_signal(h, -5); /* sets the counter, wakes nobody */
    // A waiter that starts late finds -5, still below its pass, so the check holds in either order
    // of events.
    pause_ms(30);
    EXPECT_EQ(__atomic_load_n(&w.done, __ATOMIC_SEQ_CST), 0);
    zarn_slice_pass_signal(h, 2);
    zarn_thread_join(t, NULL);
    EXPECT_EQ(h->i_thread_pass, 2);
    free_context(h);
}

struct SliceCounter {
    zarn_encoder *h;
    zarn_frame *frame;
    int result;
};

void *count_slice(void *arg)
{
    SliceCounter *c = (SliceCounter *)arg;
    c->result = zarn_frame_count_slice(c->h, c->frame);
    return NULL;
}

TEST(SliceCount, LimitsSlicesPerFrame)
{
    zarn_encoder *h = new_context();
    zarn_frame *f = owned_frame();

    f->i_slices = 1;
    h->param.i_slices_max = 0; /* no limit: nothing counted */
    EXPECT_EQ(zarn_frame_count_slice(h, f), 0);
    EXPECT_EQ(f->i_slices, 1);

    h->param.i_slices_max = 2;
    // The frame already has one slice, so a maximum of 2 admits one more and the next call is
    // refused.
    EXPECT_EQ(zarn_frame_count_slice(h, f), 0);
    EXPECT_EQ(zarn_frame_count_slice(h, f), -1);

    /* Sliced threads start at the thread count and count concurrently: with
     * 2 threads and a maximum of 4, exactly two more slices fit. */
    h->param.b_sliced_threads = 1;
    h->param.i_threads = 2;
    h->param.i_slices_max = 4;
    f->i_slices = h->param.i_threads;
    SliceCounter counters[8];
    zarn_thread threads[8];
    for (int i = 0; i < 8; i++) {
        // The result starts at 1, which is neither accepted (0) nor refused (-1), so a thread that
        // stored nothing is not counted as accepted.
        counters[i] = {h, f, 1};
        ASSERT_EQ(zarn_thread_create(&threads[i], NULL, count_slice, &counters[i]), 0);
    }
    int accepted = 0;
    for (int i = 0; i < 8; i++) {
        zarn_thread_join(threads[i], NULL);
        accepted += counters[i].result == 0;
    }
    EXPECT_EQ(accepted, 2);
    // Refused calls also raise the counter when threads are sliced: 2 + 8 = 10. The return value,
    // not the counter, tells how many slices were admitted.
    EXPECT_EQ(f->i_slices, 10);
    zarn_frame_free(f);
    free_context(h);
}

} // namespace
