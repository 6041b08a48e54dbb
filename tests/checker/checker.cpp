/*
 * checker.cpp: the kernel checker's program: options, the family registry, random
 * inputs, guarded buffers, reports and the bench output.
 */
#include "tests/checker/checker.h"
#include "common/cpu.h"

#include <ctype.h>
#include <initializer_list>
#include <strings.h>
#include <stdarg.h>

/* Mismatch lines printed per slot; further mismatches are only counted. */
#define CHECKER_REPORTS_PER_SLOT 4

// Head of the linked list of families: checker_register fills it, main checks --family names
// against it and run_word walks it. It starts out null before any code runs, so families may
// register even before main starts.
static checker_family *family_list;

// Links the caller's object itself into the list, so it must live as long as the run and be
// registered only once: a second call with the same object could make its next pointer refer to
// itself and the walks would never end.
void checker_register(checker_family *family)
{
    /* Kept sorted by name, so the order of a run does not depend on link order. */
    checker_family **p = &family_list;
    // p points at the link to change rather than at a node, so inserting at the head, in the
    // middle or at the end is the same code. With "a" and "c" listed, "b" passes "a", stops at the
    // link to "c" and goes in between.
    while (*p && strcmp((*p)->name, family->name) < 0)
        p = &(*p)->next;
    family->next = *p;
    *p = family;
}

/* ---- Random numbers ---------------------------------------------------------- */

uint32_t checker_rand(checker_run *run)
{
    /* xorshift64* */
    uint64_t x = run->i_rand_state;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    // The state is stored before the multiplication, which scrambles only the returned value. The
    // shifts map a nonzero state to a nonzero state, but zero stays zero for good, so seed_state
    // must never hand out 0.
    run->i_rand_state = x;
    return (uint32_t)((x * 0x2545F4914F6CDD1DULL) >> 32);
}

// Both ends are included. With lo -3 and hi 3 the span is 7, the remainder is 0 to 6 and the
// result -3 to 3. hi must not be below lo, and hi - lo + 1 must fit in an int; a span of 0 would
// divide by zero.
int checker_rand_range(checker_run *run, int lo, int hi)
{
    return lo + (int)(checker_rand(run) % (uint32_t)(hi - lo + 1));
}

// A bench run does fewer rounds of checking per slot, 8 instead of 128.
int checker_iterations(checker_run *run)
{
    return run->b_bench ? 8 : 128;
}

// Mixes the family name into the seed, so each family gets its own random sequence that does not
// depend on which families ran before it. That lets a failure be repeated with --seed and --family
// alone.
static uint64_t seed_state(uint32_t seed, const char *name)
{
    uint64_t h = 0x9E3779B97F4A7C15ULL ^ seed;
    for (const char *c = name; *c; c++)
        h = (h ^ (uint8_t)*c) * 0x100000001B3ULL;
    // The generator cannot leave state 0, so that one result is replaced by 1.
    return h ? h : 1;
}

/* ---- Inputs ------------------------------------------------------------------- */

const char *checker_input_name(int kind)
{
    // Indexed by the CHECKER_INPUT_ constants, so the order here must follow their values.
    static const char *const names[CHECKER_INPUT_COUNT] = {
        "random", "identical", "max/zero", "zero/max", "extreme", "smooth"};
    return kind >= 0 && kind < CHECKER_INPUT_COUNT ? names[kind] : "?";
}

// A random walk: each sample differs from the one before by at most step, and is clamped to the
// sample range. At 8 bits step is 1 << 3 = 8, at 10 bits it is 32.
static void fill_smooth(checker_run *run, pixel *p, size_t n)
{
    int v = checker_rand_range(run, 0, ZARN_PIXEL_MAX);
    int step = 1 << (ZARN_BIT_DEPTH - 5);
    for (size_t i = 0; i < n; i++) {
        v = zarn_clip3(v + checker_rand_range(run, -step, step), 0, ZARN_PIXEL_MAX);
        p[i] = (pixel)v;
    }
}

// Fills a single block; checker_fill_pair builds on it for two related ones. The number of random
// draws depends on kind and n, so changing either shifts all later inputs of the family.
void checker_fill_pixels(checker_run *run, int kind, pixel *p, size_t n)
{
    switch (kind) {
    case CHECKER_INPUT_MAX_ZERO:
        for (size_t i = 0; i < n; i++)
            p[i] = ZARN_PIXEL_MAX;
        break;
    case CHECKER_INPUT_ZERO_MAX:
        for (size_t i = 0; i < n; i++)
            p[i] = 0;
        break;
    case CHECKER_INPUT_EXTREME:
        for (size_t i = 0; i < n; i++)
            p[i] = (checker_rand(run) & 1) ? ZARN_PIXEL_MAX : 0;
        break;
    case CHECKER_INPUT_SMOOTH:
        fill_smooth(run, p, n);
        break;
    // CHECKER_INPUT_IDENTICAL lands here as well as the random kind, since being identical only
    // has a meaning for a pair. The mask gives the full range because ZARN_PIXEL_MAX has all its
    // low bits set.
    default:
        for (size_t i = 0; i < n; i++)
            p[i] = (pixel)(checker_rand(run) & ZARN_PIXEL_MAX);
        break;
    }
}

// a is filled first, and b is then derived from it or from the opposite kind. The two constant
// kinds are mirror images, so both signs of the largest difference between a and b get exercised.
void checker_fill_pair(checker_run *run, int kind, pixel *a, pixel *b, size_t n)
{
    checker_fill_pixels(run, kind, a, n);
    switch (kind) {
    case CHECKER_INPUT_IDENTICAL:
        memcpy(b, a, n * sizeof(pixel));
        break;
    case CHECKER_INPUT_MAX_ZERO:
        checker_fill_pixels(run, CHECKER_INPUT_ZERO_MAX, b, n);
        break;
    case CHECKER_INPUT_ZERO_MAX:
        checker_fill_pixels(run, CHECKER_INPUT_MAX_ZERO, b, n);
        break;
    case CHECKER_INPUT_SMOOTH: {
        /* b close to a, as a good prediction is */
        for (size_t i = 0; i < n; i++)
            b[i] = (pixel)zarn_clip3(a[i] + checker_rand_range(run, -3, 3), 0, ZARN_PIXEL_MAX);
        break;
    }
    // Random and extreme pairs draw b separately, continuing the same random sequence, so b does
    // not repeat a.
    default:
        checker_fill_pixels(run, kind, b, n);
        break;
    }
}

void checker_fill_bytes(checker_run *run, void *p, size_t n)
{
    uint8_t *d = (uint8_t *)p;
    for (size_t i = 0; i < n; i++)
        d[i] = (uint8_t)checker_rand(run);
}

// lo and hi must fit in 16 bits, as the cast would wrap a larger value, and must also meet the
// limits of checker_rand_range.
void checker_fill_int16(checker_run *run, int16_t *p, size_t n, int lo, int hi)
{
    for (size_t i = 0; i < n; i++)
        p[i] = (int16_t)checker_rand_range(run, lo, hi);
}

void checker_fill_int32(checker_run *run, int32_t *p, size_t n, int lo, int hi)
{
    for (size_t i = 0; i < n; i++)
        p[i] = (int32_t)checker_rand_range(run, lo, hi);
}

// Lays out the block as alignment slack, size zeroed bytes, then the guard directly behind them
// with no padding, so that even a one-byte overrun lands in the guard. Running out of memory ends
// the program with status 2, so callers need no check.
void checker_buffer_init(checker_buffer *b, size_t size)
{
    b->p_alloc = (uint8_t *)malloc(size + CHECKER_GUARD_SIZE + 64);
    if (!b->p_alloc) {
        fprintf(stderr, "checker: out of memory\n");
        exit(2);
    }
    // Rounds up to a multiple of 64, which moves the start by at most 63 bytes; the extra 64
    // allocated bytes cover that. For example 0x1010 + 63 = 0x104f, and masking gives 0x1040.
    b->data = (uint8_t *)(((uintptr_t)b->p_alloc + 63) & ~(uintptr_t)63);
    b->size = size;
    memset(b->data, 0, size);
    checker_buffer_arm(b);
}

void checker_buffer_free(checker_buffer *b)
{
    // p_alloc is what malloc returned; data may point inside that block and must not be freed.
    // Clearing the fields makes a second call harmless.
    free(b->p_alloc);
    b->p_alloc = b->data = 0;
    b->size = 0;
}

static uint8_t guard_byte(size_t i)
{
    // The value changes with the position (0xA5, 0xB8, 0x9F, ...), so a stray run of one constant
    // byte cannot match the guard throughout. Since 29 is odd, 256 successive positions all have
    // different values.
    return (uint8_t)(0xA5 ^ (i * 29));
}

// Rewrites the guard but leaves the data alone. Once a kernel has damaged the guard, it must be
// armed again before the next call, or the old damage would be blamed on that call.
void checker_buffer_arm(checker_buffer *b)
{
    for (size_t i = 0; i < CHECKER_GUARD_SIZE; i++)
        b->data[b->size + i] = guard_byte(i);
}

// Compares against the same formula that checker_buffer_arm wrote, so no copy of the guard is
// kept. A write is noticed only if it changes a byte within CHECKER_GUARD_SIZE of the end.
int checker_buffer_guard_ok(const checker_buffer *b)
{
    for (size_t i = 0; i < CHECKER_GUARD_SIZE; i++)
        if (b->data[b->size + i] != guard_byte(i))
            return 0;
    return 1;
}

/* ---- Slots and reports --------------------------------------------------------- */

const char *checker_part_name(int part)
{
    static const char *const names[12] = {"16x16", "16x8", "8x16", "8x8", "8x4", "4x8",
                                          "4x4",   "4x16", "4x2",  "2x8", "2x4", "2x2"};
    return part >= 0 && part < 12 ? names[part] : "?";
}

// Tells an empty slot, "(none)", from a function that the registry does not know or that has no
// registry, "(unnamed)". It never returns null, so the result can go straight to printf.
static const char *name_of(checker_name_fn names, const void *fn)
{
    if (!fn)
        return "(none)";
    const char *n = names ? names(fn) : 0;
    return n ? n : "(unnamed)";
}

// Starts a slot and tells the caller whether to test it: 0 means skip, either because the run only
// lists or because there is no function at all. It must come before the expect calls, which count
// and report through the slot it fills.
int checker_slot_begin(checker_run *run, checker_slot *slot, const void *member,
                       const void *portable, checker_name_fn names, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(slot->psz_slot, sizeof(slot->psz_slot), fmt, ap);
    va_end(ap);
    slot->member = member;
    slot->portable = portable;
    slot->psz_member = name_of(names, member);
    slot->psz_portable = name_of(names, portable);
    slot->b_distinct = member != portable;
    slot->i_reports = 0;
    // Clears the description left by the previous slot, so that a failure reported before the next
    // checker_inputs call does not show someone else's inputs.
    run->psz_inputs[0] = 0;
    if (run->b_list) {
        printf("%-8s %-28s %-34s%s\n", run->psz_family, slot->psz_slot, slot->psz_member,
               member && !slot->b_distinct ? "  (portable)" : "");
        return 0;
    }
    if (!member && !portable)
        return 0;
    // Only slots with something to check are counted, and i_distinct counts those whose member is
    // not the portable kernel. A member with no portable kernel beside it counts as distinct.
    run->i_slots++;
    if (slot->b_distinct && member)
        run->i_distinct++;
    // These reports print the slot and function names, so they have to come after the fields above
    // are filled. They are failures but do not stop the slot from being checked.
    if (member && names && !names(member))
        checker_fail(run, slot, 1, "member not listed in the family's name registry");
    if (portable && names && !names(portable))
        checker_fail(run, slot, 0, "portable kernel not listed in the family's name registry");
    if (!member && portable) {
        checker_fail(run, slot, 1, "the init cleared a slot that the portable fill set");
        slot->b_distinct = 0; /* nothing to call; the portable kernel is still checked */
    }
    return 1;
}

// The text stays in the run and is added to each failure line until it is replaced here or cleared
// by checker_slot_begin. Text too long for the buffer is cut.
void checker_inputs(checker_run *run, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(run->psz_inputs, sizeof(run->psz_inputs), fmt, ap);
    va_end(ap);
}

// which picks the function to blame: nonzero for the member, 0 for the portable kernel. The
// failure is counted before the report limit is applied, so the totals stay right when lines are
// suppressed.
void checker_fail(checker_run *run, checker_slot *slot, int which, const char *fmt, ...)
{
    run->i_failures++;
    // The old value is compared, so with a limit of 4 the values 0 to 3 print and the fifth
    // failure onwards is only counted.
    if (slot->i_reports++ >= CHECKER_REPORTS_PER_SLOT)
        return;
    char detail[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(detail, sizeof(detail), fmt, ap);
    va_end(ap);
    printf("FAIL %s %s %s %s: %s", run->psz_family, slot->psz_slot, which ? "member" : "portable",
           which ? slot->psz_member : slot->psz_portable, detail);
    if (run->psz_inputs[0])
        printf(" [inputs: %s]", run->psz_inputs);
    printf(" [seed %u]\n", run->i_seed);
}

// Like the other expect functions, counts one check and returns 1 on a match, 0 after reporting a
// failure, so the caller can add a dump or leave its loop.
int checker_expect_int(checker_run *run, checker_slot *slot, int which, const char *what,
                       int64_t got, int64_t want)
{
    run->i_checks++;
    if (got == want)
        return 1;
    checker_fail(run, slot, which, "%s: got %lld, expected %lld", what, (long long)got,
                 (long long)want);
    return 0;
}

int checker_expect_float(checker_run *run, checker_slot *slot, int which, const char *what,
                         double got, double want, double tolerance)
{
    run->i_checks++;
    double d = got - want;
    // Written as two tests that must hold, so a NaN difference satisfies neither and is reported
    // as a failure.
    if (d <= tolerance && d >= -tolerance)
        return 1;
    checker_fail(run, slot, which, "%s: got %.9g, expected %.9g", what, got, want);
    return 0;
}

// However large n is, this counts as one check and reports only the first differing byte. The
// position is in bytes, so for samples wider than a byte it has to be divided by the sample size.
int checker_expect_bytes(checker_run *run, checker_slot *slot, int which, const char *what,
                         const void *got, const void *want, size_t n)
{
    run->i_checks++;
    const uint8_t *g = (const uint8_t *)got, *w = (const uint8_t *)want;
    for (size_t i = 0; i < n; i++)
        if (g[i] != w[i]) {
            checker_fail(run, slot, which, "%s: byte %zu of %zu is 0x%02x, expected 0x%02x", what, i,
                         n, g[i], w[i]);
            return 0;
        }
    return 1;
}

int checker_expect_guard(checker_run *run, checker_slot *slot, int which, const checker_buffer *b)
{
    run->i_checks++;
    if (checker_buffer_guard_ok(b))
        return 1;
    checker_fail(run, slot, which, "wrote past the end of its output buffer (%zu bytes)", b->size);
    return 0;
}

void checker_dump_pixels(checker_run *run, checker_slot *slot, const char *label, const pixel *p,
                         intptr_t stride, int w, int h)
{
    // Meant to follow a failed check: i_reports is then 1 for the slot's first failure, and later
    // ones print no block. Blocks wider than 16 or taller than 32 are left out. stride counts
    // samples, not bytes.
    if (slot->i_reports > 1 || w > 16 || h > 32)
        return;
    printf("    %s:\n", label);
    for (int y = 0; y < h; y++) {
        printf("     ");
        for (int x = 0; x < w; x++)
            printf(" %*d", ZARN_BIT_DEPTH > 8 ? 4 : 3, p[y * stride + x]);
        printf("\n");
    }
}

// A negative portable_ns means there is no portable kernel. The last figure is portable time over
// member time: 40 ns against 10 ns prints x4.00, so above 1 the member is faster. A member time of
// 0 prints x0.00.
void checker_bench_report(checker_run *run, const checker_slot *slot, double member_ns,
                          double portable_ns)
{
    if (portable_ns < 0) {
        printf("%-8s %-28s %-34s %9.1f ns   (no portable kernel)\n", run->psz_family,
               slot->psz_slot, slot->psz_member, member_ns);
        return;
    }
    // When both are the same function, only portable_ns is shown. A slot whose member was cleared
    // comes this way too, because checker_slot_begin resets b_distinct.
    if (!slot->b_distinct) {
        printf("%-8s %-28s %-34s %9.1f ns   (portable)\n", run->psz_family, slot->psz_slot,
               slot->psz_member, portable_ns);
        return;
    }
    printf("%-8s %-28s %-34s %9.1f ns   portable %9.1f ns   x%.2f\n", run->psz_family,
           slot->psz_slot, slot->psz_member, member_ns, portable_ns,
           member_ns > 0 ? portable_ns / member_ns : 0.0);
}

/* ---- Options --------------------------------------------------------------------- */

static void usage(FILE *f)
{
    fprintf(f,
            "Syntax: zarn-checker [options]\n"
            "Checks every kernel-table slot: the member installed for a capability word\n"
            "against the portable kernel, and the portable kernels against reference forms.\n"
            "\n"
            "  --cpu WORD       capability word to check: a number (0x7f, 0 = portable only)\n"
            "                   or capability names joined by ',' or '+' (\"SSE4.1,Cache64\");\n"
            "                   members of levels this processor lacks are only listed\n"
            "                   (--list), never run. Default: every level up to this\n"
            "                   processor's, then each trait word over them, so that\n"
            "                   every member of those levels is installed by one word\n"
            "  --bench          also print the time per call of each member beside the\n"
            "                   portable kernel\n"
            "  --seed N         seed of the random inputs (default 1)\n"
            "  --family NAME    check only this family (may be repeated)\n"
            "  --list           list the member of every slot and exit\n"
            "  --verbose        print a line per family even when it passes\n"
            "  --help           this text\n");
}

/* Capability word from a number or names; 0 on success. */
static int parse_cpu(const char *s, uint32_t *out)
{
    char *end;
    if (isdigit((unsigned char)s[0])) {
        // Base 0 accepts decimal, 0x and leading-zero octal, so "0x7f" gives 127. Trailing text or
        // a value above 32 bits is refused.
        unsigned long v = strtoul(s, &end, 0);
        if (*end || v > 0xffffffffUL)
            return -1;
        *out = (uint32_t)v;
        return 0;
    }
    uint32_t word = 0;
    char token[32];
    while (*s) {
        size_t n = strcspn(s, ",+ ");
        // s stands on a separator. Skipping one at a time lets separators repeat or end the text
        // without creating empty names.
        if (n == 0) {
            s++;
            continue;
        }
        if (n >= sizeof(token))
            return -1;
        memcpy(token, s, n);
        token[n] = 0;
        s += n;
        // These words add no flags but do not clear any either: "none,SSE2" is the same as "SSE2".
        if (!strcasecmp(token, "none") || !strcasecmp(token, "portable"))
            continue;
        int found = 0;
        for (int i = 0; zarn_cpu_names[i].flags; i++)
            if (!strcasecmp(token, zarn_cpu_names[i].name)) {
                // A row may carry several flags, and names add up, so "SSE4.1,Cache64" is the
                // union of both rows.
                word |= zarn_cpu_names[i].flags;
                found = 1;
                break;
            }
        if (!found) {
            fprintf(stderr, "checker: unknown capability name \"%s\"\n", token);
            return -1;
        }
    }
    *out = word;
    return 0;
}

// Returns the position of the top set bit, or -1 for 0. For 0x18 five shifts are needed to reach
// zero, which gives 4.
static int highest_bit(uint32_t v)
{
    int b = -1;
    while (v) {
        v >>= 1;
        b++;
    }
    return b;
}

/* Each flag of the word by name: the name-table row whose highest flag it is. */
static void print_cpu(uint32_t cpu)
{
    printf("capability word 0x%08x:", cpu);
    if (!cpu)
        printf(" none (portable kernels only)");
    for (int bit = 0; bit < 32; bit++) {
        if (!(cpu & (1u << bit)))
            continue;
        // Bits 0 and 1 are named here, ahead of the table search. Bits that no row has as its
        // highest flag are printed in hex, so no flag of the word goes unmentioned.
        const char *name = bit == 0 ? "CMOV" : bit == 1 ? "MMX" : 0;
        for (int i = 0; !name && zarn_cpu_names[i].flags; i++)
            if (highest_bit(zarn_cpu_names[i].flags) == bit)
                name = zarn_cpu_names[i].name;
        if (name)
            printf(" %s", name);
        else
            printf(" 0x%x", 1u << bit);
    }
    printf("\n");
}

/* Processor-trait flags: they never need an instruction of their own. */
static const uint32_t trait_flags = ZARN_CPU_CACHE32 | ZARN_CPU_CACHE64 | ZARN_CPU_SSE2_SLOW |
                                    ZARN_CPU_SSE2_FAST | ZARN_CPU_SLOW_SHUFFLE |
                                    ZARN_CPU_UNALIGNED_STACK | ZARN_CPU_SLOW_ATOM |
                                    ZARN_CPU_SLOW_PSHUFB | ZARN_CPU_SLOW_PALIGNR | ZARN_CPU_SLOW_CTZ;

// Matches case exactly, unlike parse_cpu, and returns 0 for a name the table lacks.
static uint32_t name_flags(const char *name)
{
    for (int i = 0; zarn_cpu_names[i].flags; i++)
        if (!strcmp(zarn_cpu_names[i].name, name))
            return zarn_cpu_names[i].flags;
    return 0;
}

/* The instruction-set flags of cpu that the processor lacks (0: it runs them). */
static uint32_t checker_missing_levels(uint32_t cpu, uint32_t detected)
{
    return cpu & ~trait_flags & ~detected;
}

/* Appends a word unless it is there already or the processor lacks one of its
 * levels. */
static void walk_add(uint32_t word, uint32_t detected, uint32_t *words, int *n, int max)
{
    // A full array drops the word without a message, so the caller's array must have room for the
    // whole walk.
    if (checker_missing_levels(word, detected) || *n >= max)
        return;
    for (int i = 0; i < *n; i++)
        if (words[i] == word)
            return;
    words[(*n)++] = word;
}

/* The capability words a run without --cpu checks, in order; returns their count.
 * Together they install every member of the levels the processor runs (a test
 * compares them with the members the level objects define). */
static int checker_walk_words(uint32_t detected, uint32_t *words, int max)
{
    // Ordered from low to high, because top below ends up as the last supported one. The names
    // must match the table exactly: an unknown name gives 0, which counts as supported and would
    // reset top to 0.
    static const char *const levels[] = {"MMX2", "SSE", "SSE2", "SSE3", "SSSE3", "SSE4.1",
                                         "SSE4.2", "AVX", "XOP", "FMA4", "AVX2"};
    /* each trait with the level at which most of its rules act */
    static const char *const traits[][2] = {
        {"Cache32", "SSE2"},       {"Cache64", "SSSE3"},       {"SlowAtom", "SSSE3"},
        {"SSE2Slow", "SSE2"},      {"SSE2Fast", "SSE2"},       {"SlowShuffle", "SSSE3"},
        {"SlowPshufb", "SSSE3"},   {"SlowPalignr", "SSSE3"},   {"UnalignedStack", "SSSE3"}};
    /* Traits whose members a higher level replaces, over the level where they
     * are the last word: the cache-line members of MMX2, SSE2 and SSE3 and the
     * glue built on them. */
    static const char *const combined[][3] = {
        {"MMX2", "Cache32", 0},          {"MMX2", "Cache64", 0},
        {"SSE2", "Cache64", 0},          {"SSE2", "SSE2Fast", "Cache64"},
        {"SSE3", "Cache64", 0},          {"SSSE3", "Cache64", "SlowAtom"}};
    int n = 0;
    uint32_t top = ZARN_CPU_CMOV | ZARN_CPU_MMX;
    walk_add(top, detected, words, &n, max); /* MMX alone */
    for (const char *l : levels) {
        uint32_t w = name_flags(l);
        if (!checker_missing_levels(w, detected)) {
            walk_add(w, detected, words, &n, max);
            // On a processor with XOP but without AVX2, the XOP word is checked but top stays at
            // AVX, so the traits below are laid over AVX.
            if (l[0] != 'X' && l[0] != 'F') /* XOP and FMA4 are not below AVX2 */
                top = w;
        }
    }
    /* Each trait over the highest level, and over its own level when that is
     * another one. */
    for (const auto &t : traits) {
        // The mask keeps only the trait itself, in case its table row also carries level flags;
        // those must come from top or own alone.
        uint32_t f = name_flags(t[0]) & trait_flags, own = name_flags(t[1]);
        walk_add(top | f, detected, words, &n, max);
        if (own != top)
            walk_add(own | f, detected, words, &n, max);
    }
    for (const auto &c : combined) {
        uint32_t w = name_flags(c[0]);
        // The third entry is null where a row has only one trait, which ends the loop early.
        for (int i = 1; i < 3 && c[i]; i++)
            w |= name_flags(c[i]) & trait_flags;
        walk_add(w, detected, words, &n, max);
    }
    /* The count-leading-zeros forms (an instruction of their own, not a trait):
     * over the highest level, and over SSE2, whose forms AVX2 replaces. */
    walk_add(top | ZARN_CPU_LZCNT, detected, words, &n, max);
    walk_add(name_flags("SSE2") | ZARN_CPU_LZCNT, detected, words, &n, max);
    // Puts the AVX2 flag directly over the flags of the SSE2 row instead of using the AVX2 row, so
    // levels between the two that the SSE2 row does not carry stay off.
    const uint32_t avx2_no_ssse3 = name_flags("SSE2") | ZARN_CPU_AVX2;
    walk_add(avx2_no_ssse3, detected, words, &n, max);
    return n;
}

/* One pass over the families for a capability word; 1 when a check failed. */
static int run_word(checker_run *run_in, uint32_t cpu, const char *const *families, int n_families)
{
    checker_run &run = *run_in;
    run.cpu = cpu;
    // i_failures adds up over all words of a run, so this word's failures are found as a
    // difference from here.
    const int failures_at_start = run.i_failures;
    printf("zarn kernel checker, %d-bit samples, ", ZARN_BIT_DEPTH);
    print_cpu(run.cpu);
    if (!run.b_list)
        printf("seed %u\n", run.i_seed);

    int64_t total_checks = 0;
    int families_run = 0;
    for (checker_family *fam = family_list; fam; fam = fam->next) {
        // Without any --family option each family is wanted.
        int wanted = !n_families;
        for (int f = 0; f < n_families; f++)
            wanted |= !strcmp(fam->name, families[f]);
        if (!wanted)
            continue;
        run.psz_family = fam->name;
        // The state is set again for every family and word, so a family sees the same starting
        // sequence under each capability word.
        run.i_rand_state = seed_state(run.i_seed, fam->name);
        // These counters belong to one family and must be cleared before its check; i_checks is
        // added to total_checks afterwards.
        run.i_slots = run.i_distinct = 0;
        run.i_checks = 0;
        int failures_before = run.i_failures;
        fam->check(&run);
        total_checks += run.i_checks;
        families_run++;
        if (!run.b_list && (run.b_verbose || run.i_failures != failures_before || run.b_bench))
            printf("%-8s %d slots (%d with members other than the portable kernel), %lld checks, "
                   "%d failures\n",
                   fam->name, run.i_slots, run.i_distinct, (long long)run.i_checks,
                   run.i_failures - failures_before);
    }
    if (run.b_list)
        return 0;
    if (run.i_failures != failures_at_start) {
        printf("%d failures in %lld checks\n", run.i_failures - failures_at_start, (long long)total_checks);
        return 1;
    }
    printf("all %lld checks of %d families passed\n", (long long)total_checks, families_run);
    return 0;
}

int main(int argc, char **argv)
{
    checker_run run;
    memset(&run, 0, sizeof(run));
    run.cpu = zarn_cpu_flags_detect();
    int b_cpu_given = 0;
    run.i_seed = 1;
    const char *families[16];
    int n_families = 0;

    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        // v is null for the last argument, so an option that needs a value but has none falls
        // through to the error branch at the end.
        const char *v = i + 1 < argc ? argv[i + 1] : 0;
        if (!strcmp(a, "--help") || !strcmp(a, "-h")) {
            usage(stdout);
            return 0;
        } else if (!strcmp(a, "--bench")) {
            run.b_bench = 1;
        } else if (!strcmp(a, "--list")) {
            run.b_list = 1;
        } else if (!strcmp(a, "--verbose") || !strcmp(a, "-v")) {
            run.b_verbose = 1;
        } else if (!strcmp(a, "--cpu") && v) {
            b_cpu_given = 1;
            if (parse_cpu(v, &run.cpu) < 0) {
                fprintf(stderr, "checker: invalid capability word \"%s\"\n", v);
                return 2;
            }
            i++;
        } else if (!strcmp(a, "--seed") && v) {
            char *end;
            unsigned long s = strtoul(v, &end, 0);
            // For an empty argument *end is also 0, so *v has to be tested separately.
            if (*end || !*v || s > 0xffffffffUL) {
                fprintf(stderr, "checker: invalid seed \"%s\"\n", v);
                return 2;
            }
            run.i_seed = (uint32_t)s;
            i++;
        } else if (!strcmp(a, "--family") && v) {
            if (n_families == ZARN_ARRAY_SIZE(families)) {
                fprintf(stderr, "checker: too many --family options\n");
                return 2;
            }
            families[n_families++] = v;
            i++;
        } else {
            fprintf(stderr, "checker: unknown or incomplete option \"%s\"\n", a);
            usage(stderr);
            return 2;
        }
    }

    // Done before any checking, so a misspelt name ends with status 2 and the known names instead
    // of a run that checks nothing and passes.
    for (int f = 0; f < n_families; f++) {
        int known = 0;
        for (checker_family *fam = family_list; fam; fam = fam->next)
            known |= !strcmp(fam->name, families[f]);
        if (!known) {
            fprintf(stderr, "checker: no family \"%s\"; families:", families[f]);
            for (checker_family *fam = family_list; fam; fam = fam->next)
                fprintf(stderr, " %s", fam->name);
            fprintf(stderr, "\n");
            return 2;
        }
    }

    if (b_cpu_given) {
        uint32_t missing = checker_missing_levels(run.cpu, zarn_cpu_flags_detect());
        if (missing && !run.b_list) {
            /* Its members would die on an unknown instruction; listing them is safe. */
            fprintf(stderr, "checker: this processor lacks instructions of the word (flags 0x%x); "
                            "its members can only be listed (--list)\n", missing);
            return 2;
        }
        return run_word(&run, run.cpu, families, n_families) ? 1 : 0;
    }
    /* The walk: every level word this processor runs, then the trait words. */
    uint32_t words[64];
    // The walk makes at most 39 calls to walk_add (1 + 11 levels + 18 for traits + 6 combined +
    // 3), so 64 entries are enough; adding rows must keep the total within that.
    int n_words = checker_walk_words(zarn_cpu_flags_detect(), words, 64);
    int failed = 0;
    // A failing word does not stop the walk; the remaining words are still checked and the
    // failures summed. The exit status is 1 for failed checks, while 2 is used for bad options and
    // lack of memory.
    for (int w = 0; w < n_words; w++)
        failed |= run_word(&run, words[w], families, n_families);
    if (failed)
        printf("FAILED: %d failures over %d capability words\n", run.i_failures, n_words);
    else if (!run.b_list)
        printf("all %d capability words passed\n", n_words);
    return failed ? 1 : 0;
}
