/*
 * checker.h: the kernel checker's framework.
 *
 * The checker runs, for one capability word, every slot of every kernel table and
 * compares the member that the table init installs for that word with the portable
 * kernel (the table filled for cpu 0). Until a family has SIMD members that
 * comparison is the portable kernel against itself, so every family also checks its
 * portable kernels against independent reference forms written from the H.264 text
 * and the kernels' definitions.
 *
 * Writing a family's check (one file per family, tests/checker/check_<family>.cpp):
 *
 *     static void check_widgets(checker_run *run)
 *     {
 *         zarn_widget_kernels portable, member;
 *         zarn_widget_kernels_init(0, &portable);
 *         zarn_widget_kernels_init(run->cpu, &member);
 *         checker_buffer a, b;                      // guarded, 64-byte aligned
 *         checker_buffer_init(&a, 4096);
 *         ...
 *         checker_slot s;
 *         if (checker_slot_begin(run, &s, (const void *)member.frob, (const void *)portable.frob,
 *                                zarn_widget_kernel_name, "frob[%s]", checker_part_name(i))) {
 *             for (int it = 0; it < checker_iterations(run); it++) {
 *                 int kind = it % CHECKER_INPUT_COUNT;
 *                 checker_fill_pair(run, kind, pa, pb, n);
 *                 checker_inputs(run, "%s blocks, b offset %d", checker_input_name(kind), off);
 *                 int want = reference_frob(...);           // reference form
 *                 int got_p = portable.frob(...);
 *                 checker_expect_int(run, &s, 0, "portable vs reference", got_p, want);
 *                 if (s.b_distinct) {                        // a SIMD member to compare
 *                     int got_m = member.frob(...);
 *                     checker_expect_int(run, &s, 1, "member vs portable", got_m, got_p);
 *                 }
 *             }
 *             checker_bench(run, &s, member.frob, portable.frob,
 *                           [&](auto fn) { return fn(pa, 16, pb, 64); });
 *         }
 *         ...
 *     }
 *     CHECKER_FAMILY(widgets, "widgets", check_widgets)
 *
 * Rules every family follows:
 * - One checker_slot_begin per slot (array entries count as slots), in the table's
 *   order. It returns 0 when there is nothing to run (both pointers null, or --list),
 *   and it reports a member that the family's name registry does not know.
 * - Random data comes only from checker_rand and the fill helpers, so that --seed
 *   reproduces a run; each family starts from a state derived from the seed and its
 *   own name, so --family reproduces the same inputs.
 * - Kernels get inputs that meet their slot's documented preconditions (alignment,
 *   multiples, ranges); misaligned inputs only where the slot allows any alignment.
 * - Outputs go into guarded buffers prefilled with the same random content for the
 *   portable kernel and the member; compare whole buffers (checker_expect_bytes) and
 *   check the guards, so writes outside the documented area are caught.
 * - Before a call whose failure is to be reported, describe the inputs with
 *   checker_inputs; reports then name the family, slot, member and those inputs.
 */
#ifndef ZARN_CHECKER_H
#define ZARN_CHECKER_H

#include "common/common.h"

#include <time.h>

typedef struct checker_run {
    uint32_t cpu;        /* capability word whose members are checked */
    int b_bench;         /* print the time per call beside the portable kernel */
    int b_list;          /* only list each slot's member */
    int b_verbose;
    uint32_t i_seed;
    uint64_t i_rand_state;
    int i_failures;
    int64_t i_checks;
    int i_slots;         /* slots run in the current family */
    int i_distinct;      /* of which the member is not the portable kernel */
    const char *psz_family;
    char psz_inputs[256];
} checker_run;

typedef struct checker_family {
    const char *name;
    void (*check)(checker_run *run);
    struct checker_family *next;
} checker_family;

void checker_register(checker_family *family);

/* Registers a family at program start. */
#define CHECKER_FAMILY(ident, family_name, fn)                                   \
    static checker_family checker_family_##ident = {family_name, fn, 0};         \
    static struct checker_family_registrar_##ident {                             \
        checker_family_registrar_##ident() { checker_register(&checker_family_##ident); } \
    } checker_family_registrar_instance_##ident;

/* ---- Random numbers --------------------------------------------------------- */

uint32_t checker_rand(checker_run *run);
/* Uniform in lo..hi (inclusive). */
int checker_rand_range(checker_run *run, int lo, int hi);
/* Random iterations per slot (fewer under --bench, so timing dominates). */
int checker_iterations(checker_run *run);

/* ---- Inputs ----------------------------------------------------------------- */

/* Input kinds for a pair of blocks (a, b); for a single block the first of the
 * pair is used. */
enum {
    CHECKER_INPUT_RANDOM,     /* both uniform in 0..ZARN_PIXEL_MAX */
    CHECKER_INPUT_IDENTICAL,  /* b a copy of a (use the same layout for both blocks) */
    CHECKER_INPUT_MAX_ZERO,   /* a all ZARN_PIXEL_MAX, b all 0 */
    CHECKER_INPUT_ZERO_MAX,   /* a all 0, b all ZARN_PIXEL_MAX */
    CHECKER_INPUT_EXTREME,    /* every sample 0 or ZARN_PIXEL_MAX at random */
    CHECKER_INPUT_SMOOTH,     /* a random walk with small steps, like real pictures */
    CHECKER_INPUT_COUNT
};
const char *checker_input_name(int kind);
void checker_fill_pixels(checker_run *run, int kind, pixel *p, size_t n);
void checker_fill_pair(checker_run *run, int kind, pixel *a, pixel *b, size_t n);
/* Random bytes, for output buffers that must start with the same content. */
void checker_fill_bytes(checker_run *run, void *p, size_t n);
/* Signed values in lo..hi, for coefficient and other integer inputs. */
void checker_fill_int16(checker_run *run, int16_t *p, size_t n, int lo, int hi);
void checker_fill_int32(checker_run *run, int32_t *p, size_t n, int lo, int hi);

/* A buffer whose data starts on a 64-byte boundary and is followed by
 * CHECKER_GUARD_SIZE guard bytes. Kernels may be handed data + any offset as long
 * as what they touch stays within size bytes. */
#define CHECKER_GUARD_SIZE 64
typedef struct checker_buffer {
    uint8_t *p_alloc;
    uint8_t *data;
    size_t size;
} checker_buffer;
void checker_buffer_init(checker_buffer *b, size_t size);
void checker_buffer_free(checker_buffer *b);
/* Writes the guard pattern after the data; checker_buffer_guard_ok tells whether
 * it is still there. */
void checker_buffer_arm(checker_buffer *b);
int checker_buffer_guard_ok(const checker_buffer *b);

/* ---- Slots and reports ------------------------------------------------------- */

typedef struct checker_slot {
    char psz_slot[64];
    const void *member;
    const void *portable;
    const char *psz_member;   /* "(none)" for null, "(unnamed)" when unknown */
    const char *psz_portable;
    int b_distinct;           /* member is non-null and another function than the portable kernel */
    int i_reports;
} checker_slot;

typedef const char *(*checker_name_fn)(const void *fn);

/* Starts a slot. Returns 1 when the family should check (and bench) it. */
int checker_slot_begin(checker_run *run, checker_slot *slot, const void *member,
                       const void *portable, checker_name_fn names, const char *fmt, ...)
    ZARN_PRINTF(6, 7);
/* Describes the inputs of the next calls; failures print it. */
void checker_inputs(checker_run *run, const char *fmt, ...) ZARN_PRINTF(2, 3);
/* Reports a mismatch of the slot: which = 0 for the portable kernel (against the
 * reference form), 1 for the member (against the portable kernel). */
void checker_fail(checker_run *run, checker_slot *slot, int which, const char *fmt, ...)
    ZARN_PRINTF(4, 5);
/* Counts a check and reports when got differs from want; returns 1 when equal. */
int checker_expect_int(checker_run *run, checker_slot *slot, int which, const char *what,
                       int64_t got, int64_t want);
int checker_expect_float(checker_run *run, checker_slot *slot, int which, const char *what,
                         double got, double want, double tolerance);
int checker_expect_bytes(checker_run *run, checker_slot *slot, int which, const char *what,
                         const void *got, const void *want, size_t n);
int checker_expect_guard(checker_run *run, checker_slot *slot, int which,
                         const checker_buffer *b);
/* Prints a block of samples under a failure report (first reports of a slot only). */
void checker_dump_pixels(checker_run *run, checker_slot *slot, const char *label,
                         const pixel *p, intptr_t stride, int w, int h);

/* Names of the partition sizes, by partition index. */
const char *checker_part_name(int part);

/* ---- Bench ------------------------------------------------------------------ */

/* One line per slot: member and portable kernel, nanoseconds per call (a negative
 * time: no portable kernel). */
void checker_bench_report(checker_run *run, const checker_slot *slot, double member_ns,
                          double portable_ns);

static inline double checker_now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

/* Time per call of call(fn): the best of several batches. */
template <typename Fn, typename Call>
static inline double checker_time_ns(Fn fn, Call call)
{
    volatile int64_t sink = 0;
    int n = 16;
    for (;;) { /* calibrate the batch to about 50 microseconds */
        double t0 = checker_now_ns();
        for (int i = 0; i < n; i++)
            sink = sink + (int64_t)call(fn);
        if (checker_now_ns() - t0 > 50000 || n >= (1 << 22))
            break;
        n *= 2;
    }
    double best = 1e30;
    for (int rep = 0; rep < 8; rep++) {
        double t0 = checker_now_ns();
        for (int i = 0; i < n; i++)
            sink = sink + (int64_t)call(fn);
        double t = (checker_now_ns() - t0) / n;
        if (t < best)
            best = t;
    }
    (void)sink;
    return best;
}

/* Bench of one slot: call(fn) must call fn with the slot's arguments and return an
 * integer (use a comma expression for kernels without a result). */
template <typename Fn, typename Call>
static inline void checker_bench(checker_run *run, const checker_slot *slot, Fn member,
                                 Fn portable, Call call)
{
    if (!run->b_bench || !member)
        return;
    double tp = portable ? checker_time_ns(portable, call) : -1;
    double tm = slot->b_distinct ? checker_time_ns(member, call) : tp;
    checker_bench_report(run, slot, tm, tp);
}

#endif
