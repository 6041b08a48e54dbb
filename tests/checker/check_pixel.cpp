/*
 * check_pixel.cpp: the pixel-comparison table. Every slot's member against the
 * portable kernel, and every portable kernel against the reference forms of
 * pixel_reference.h, on random, identical, extreme, smooth and misaligned inputs.
 *
 * Inputs honour each slot's preconditions: the block a (the source) is 16-byte
 * aligned with a stride of a multiple of 16 samples where the slot's members load
 * it aligned, b is misaligned wherever the slot accepts any alignment.
 */
#include "tests/checker/checker.h"
#include "tests/checker/pixel_reference.h"
#include "common/intra_pred.h"
#include "common/pixel.h"

#include <initializer_list>

// Runs the slots of a kernel table on generated inputs and compares results in a chain: the
// portable kernel with a plain reference form, then the member with the portable kernel when the
// slot's b_distinct is set. check_pixel builds both tables and the shared buffers in pixel_check,
// then calls one check per slot group. A check starts a slot, draws inputs into the planes, runs
// the kernels and ends with a timing run on inputs left in place. Each check refills the planes
// and outputs it uses, so nothing in them may be relied on from one check to the next.
static const int part_w[8] = {16, 16, 8, 8, 8, 4, 4, 4};
// Pairs with part_w by partition index: 3 is 8x8, 6 is 4x4 and 7 is 4x16. Loops that stop at 7
// leave out 4x16, and loops that stop at 4 take just the sizes at least 8 samples wide and high.
static const int part_h[8] = {16, 8, 16, 8, 4, 8, 4, 16};

/* Both planes have the same size, so an identical pair is one buffer copied. */
#define PLANE_SAMPLES (112 * 44)
// Buffers are sized in bytes but filled and indexed in samples, hence the two macros. The longest
// stride make_blocks draws is 96 + 15 = 111 samples, so a 16x16 block at offset 31 that a timing
// run moves down 7 rows ends at 31 + 22 * 111 + 16 = 2489 of the 4928 samples.
#define PLANE_BYTES (PLANE_SAMPLES * sizeof(pixel))
/* 16 bytes in samples. */
#define ALIGN_SAMPLES (16 / (int)sizeof(pixel))

// Passed as align_a and align_b of make_blocks, which tests them as plain truth values. That is
// why callers can also pass conditions such as w == 16.
enum { ANY = 0, ALIGNED = 1 };

// State of one run of the family. The four buffers are scratch that checks view in different ways:
// check_sea reads the planes as 16-bit sums and costs, and the intra checks keep an edge array in
// plane_b and reconstructions in the outputs.
typedef struct pixel_check {
    checker_run *run;
    zarn_pixel_kernels por; /* portable kernels */
    zarn_pixel_kernels mem; /* members for run->cpu */
    checker_buffer plane_a, plane_b;
    // Both are sized for a whole reconstruction block, the largest thing kept in them. Cost
    // arrays, SSIM records and candidate lists use just the start and leave the rest to show stray
    // writes.
    checker_buffer out_p, out_m; /* outputs of the portable kernel and of the member */
} pixel_check;

// Views into plane_a and plane_b that own nothing. Strides and offsets count samples, not bytes,
// and the offsets are kept only for the input description. A later make_blocks call overwrites the
// samples these pointers see.
typedef struct blocks {
    pixel *a, *b;
    intptr_t sa, sb;
    int off_a, off_b;
} blocks;

/* Two blocks over freshly filled planes. An aligned block starts on a 16-byte
 * boundary and has a stride of a multiple of 16 samples; otherwise the offset
 * (up to 31 samples) and the stride are random. */
static void make_blocks(pixel_check *pc, int kind, int align_a, int align_b, blocks *bl)
{
    checker_run *run = pc->run;
    static const int strides[6] = {16, 32, 48, 64, 80, 96};
    // Block a draws from the first four strides, 16 to 64, while b may go up to 96. The two
    // strides therefore usually differ, which exposes a kernel that steps one block by the other's
    // stride.
    bl->sa = strides[checker_rand(run) % 4];
    // An aligned start is either 0 or 16 bytes into the plane. The second choice is a multiple of
    // 16 but not of 32, so a kernel that wrongly assumes wider alignment meets a block that breaks
    // it.
    bl->off_a = align_a ? ALIGN_SAMPLES * (int)(checker_rand(run) % 2) : checker_rand_range(run, 0, 31);
    if (!align_a && (checker_rand(run) & 1))
        bl->sa += checker_rand_range(run, 1, 15);
    // All stride and offset draws come before the samples are filled. A new draw added here shifts
    // the random sequence for everything that follows it.
    bl->sb = strides[checker_rand(run) % 6];
    bl->off_b = align_b ? ALIGN_SAMPLES * (int)(checker_rand(run) % 4) : checker_rand_range(run, 0, 31);
    if (!align_b && (checker_rand(run) & 1))
        bl->sb += checker_rand_range(run, 1, 15);
    // The two planes receive the same content, so the blocks are equal only if they are also read
    // at the same place and stride. b takes over a's placement and with it a's alignment, which is
    // enough because no caller asks for an aligned b without an aligned a.
    if (kind == CHECKER_INPUT_IDENTICAL) {
        bl->sb = bl->sa;
        bl->off_b = bl->off_a;
    }
    // Fills the whole planes, not just the blocks, so samples beside and below a block hold
    // generated content too. A kernel that reads too far picks up values that can change its
    // result.
    checker_fill_pair(run, kind, (pixel *)pc->plane_a.data, (pixel *)pc->plane_b.data, PLANE_SAMPLES);
    bl->a = (pixel *)pc->plane_a.data + bl->off_a;
    bl->b = (pixel *)pc->plane_b.data + bl->off_b;
    checker_inputs(run, "%s blocks, a offset %d stride %d, b offset %d stride %d",
                   checker_input_name(kind), bl->off_a, (int)bl->sa, bl->off_b, (int)bl->sb);
}

/* Both output buffers start with the same random content. */
static void prefill_outputs(pixel_check *pc)
{
    checker_fill_bytes(pc->run, pc->out_p.data, pc->out_p.size);
    // Copying, rather than filling twice, makes out_p a record of what out_m held before the call.
    // Bytes that neither kernel writes stay equal in both buffers.
    memcpy(pc->out_m.data, pc->out_p.data, pc->out_p.size);
    checker_buffer_arm(&pc->out_p);
    checker_buffer_arm(&pc->out_m);
}

/* The member left everything past the first `used` bytes of its output as it was
 * (the portable kernel's buffer past its output is the prefill). */
static void expect_untouched_tail(pixel_check *pc, checker_slot *s, size_t used)
{
    // The length is an unsigned subtraction, so used must not exceed the buffer size. Callers
    // include permitted scratch space in used: check_sea passes 2 * (count + 24), which is 176
    // bytes for a count of 64.
    checker_expect_bytes(pc->run, s, 1, "bytes past its output", pc->out_m.data + used,
                         pc->out_p.data + used, pc->out_p.size - used);
    checker_expect_guard(pc->run, s, 1, &pc->out_m);
}

// Called after a failed comparison to show the w x h samples behind it. It must run before the
// next make_blocks, which would replace them.
static void dump_blocks(pixel_check *pc, checker_slot *s, const blocks *bl, int w, int h)
{
    checker_dump_pixels(pc->run, s, "a", bl->a, bl->sa, w, h);
    checker_dump_pixels(pc->run, s, "b", bl->b, bl->sb, w, h);
}

/* Walsh-Hadamard worst cases: a - b (or a alone, for single-block slots) is +max
 * or -max in the sign pattern of one basis function of the 8x8 transform (period
 * 8 in both directions), so one coefficient of every 4x4 or 8x8 block reaches the
 * largest magnitude the depth allows, and every lane of a member sits at its
 * bound. With flip, every other block of 8x8 flips the sign. */
static void fill_hadamard_worst(pixel_check *pc, blocks *bl, int w, int h)
{
    checker_run *run = pc->run;
    // u and v choose the horizontal and vertical sign pattern, and 0 for both gives a constant
    // sign, the DC case. Since they stay below 8, just the low three bits of x and y matter, which
    // produces the period of 8.
    const int u = (int)(checker_rand(run) % 8), v = (int)(checker_rand(run) % 8);
    const int flip = (int)(checker_rand(run) & 1);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // The parity of the combined bits is the product of the two sign patterns. With u = 3
            // and v = 0, x = 1 leaves one bit and gives sign 1, while x = 3 leaves two bits and
            // gives sign 0.
            int sign = __builtin_popcount((u & x) ^ (v & y)) & 1;
            // The sign inverts in a chessboard of 8x8 blocks: the block at x = 8, y = 0 flips and
            // the one at x = 8, y = 8 does not. In a block of 8x8 or smaller this changes nothing.
            if (flip)
                sign ^= ((x >> 3) ^ (y >> 3)) & 1;
            // Overwrites the blocks that make_blocks placed, so it has to run after it and keeps
            // its offsets and strides. The blocks lie in separate planes, so the writes to a and b
            // cannot meet even when both have the same offset.
            bl->a[y * bl->sa + x] = sign ? ZARN_PIXEL_MAX : 0;
            bl->b[y * bl->sb + x] = sign ? 0 : ZARN_PIXEL_MAX;
        }
    // Replaces the description that make_blocks gave, which would name an input kind the blocks no
    // longer hold.
    checker_inputs(run, "Hadamard worst case u %d v %d%s, a stride %d, b stride %d", u, v,
                   flip ? " with block flips" : "", (int)bl->sa, (int)bl->sb);
}

/* --bench varies its inputs from call to call, so that no branch predictor learns
 * one input: each call takes the blocks a few rows further down the planes. */
static int bench_rotation;
// Steps through 0, 5, 2, 7, 4, 1, 6, 3 and repeats. As 5 is odd, all eight rows come up before one
// returns. The counter is shared by the timing runs, so a run starts wherever the previous one
// stopped.
static int bench_rows(void) { return (bench_rotation++ * 5) & 7; }

// Starts a slot for one table field and needs run and pc in the calling scope. field may carry an
// index, as in ssd_fgo[i], because it is pasted after the table name. A false result means the
// caller must skip the slot.
#define SLOT(s, field, ...)                                                                 \
    checker_slot_begin(run, &s, (const void *)pc->mem.field, (const void *)pc->por.field,  \
                       zarn_pixel_kernel_name, __VA_ARGS__)

/* ---- Single comparisons ---------------------------------------------------------- */

typedef int64_t (*ref_cmp)(const pixel *, intptr_t, const pixel *, intptr_t, int, int);

/* A comparison slot array; align_a16 / align_b16: 16-wide sizes need aligned
 * blocks, and align_all: every size. */
static void check_cmp_array(pixel_check *pc, const char *name, zarn_pixel_cmp_fn *mem,
                            zarn_pixel_cmp_fn *por, int count, ref_cmp ref, int align_a16,
                            int align_b16, int align_all)
{
    checker_run *run = pc->run;
    for (int i = 0; i < count; i++) {
        checker_slot s;
        // A false result skips this size alone, and the remaining partitions still get their turn.
        if (!checker_slot_begin(run, &s, (const void *)mem[i], (const void *)por[i],
                                zarn_pixel_kernel_name, "%s[%s]", name, checker_part_name(i)))
            continue;
        const int w = part_w[i], h = part_h[i];
        const int wide = w == 16;
        blocks bl;
        // For sad the flags are 1, 0, 0: at 16 samples wide a is aligned and b is free, while at 8
        // and 4 both are free. For sad_aligned, align_all forces both at each size.
        const int aa = align_all || (wide && align_a16), ab = align_all || (wide && align_b16);
        // The last 24 rounds are Hadamard worst cases. They still go through make_blocks first,
        // since that is what draws their offsets and strides.
        for (int it = 0; it < checker_iterations(run) + 24; it++) {
            make_blocks(pc, it % CHECKER_INPUT_COUNT, aa, ab, &bl);
            if (it >= checker_iterations(run))
                fill_hadamard_worst(pc, &bl, w, h);
            // An empty portable entry counts as 0 and skips the reference comparison. A null ref,
            // as passed for reserved_a, also skips it and leaves the member against the portable
            // kernel as the one test.
            int p = por[i] ? por[i](bl.a, bl.sa, bl.b, bl.sb) : 0;
            // The third argument of the expect functions says which side is on trial: 0 for the
            // portable kernel, 1 for the member. The portable kernel is tested even when the
            // member is the same function.
            if (por[i] && ref && !checker_expect_int(run, &s, 0, "against the reference", p,
                                                     ref(bl.a, bl.sa, bl.b, bl.sb, w, h)))
                dump_blocks(pc, &s, &bl, w, h);
            // The member is measured against p and not against the reference. A wrong portable
            // result therefore fails in the comparison above and may fail here as well, so look at
            // that one first.
            if (s.b_distinct && !checker_expect_int(run, &s, 1, "against the portable kernel",
                                                    mem[i](bl.a, bl.sa, bl.b, bl.sb), p))
                dump_blocks(pc, &s, &bl, w, h);
        }
        /* Every candidate offset within a 64-byte line, at a stride of whole
         * lines (as reference planes have) and at one that is not: members that
         * rebuild rows split across cache lines must give the same sums. */
        if (!ab && s.b_distinct)
            for (int off = 0; off < 128; off++) {
                // Supplies fresh samples and a placement for a, after which b's pointer and stride
                // are replaced. Even the identical kind then usually compares different samples,
                // because b no longer starts where a does.
                make_blocks(pc, off % CHECKER_INPUT_COUNT, aa, ab, &bl);
                bl.b = (pixel *)pc->plane_b.data + (off & 63);
                // Rounds 0 to 63 use stride 64, where each row starts at the same place in a line,
                // so with one-byte samples offset 60 splits a 16-wide row after 4 samples each
                // time. Later rounds use stride 80: round 75 has offset 11 and its rows start at
                // 11, 27, 43 and 59, so a split comes and goes within one block.
                bl.sb = off < 64 ? 64 : 80;
                checker_inputs(run, "%s blocks, a stride %d, b at line offset %d stride %d",
                               checker_input_name(off % CHECKER_INPUT_COUNT), (int)bl.sa, off & 63, (int)bl.sb);
                int p = por[i](bl.a, bl.sa, bl.b, bl.sb);
                if (!checker_expect_int(run, &s, 1, "against the portable kernel", mem[i](bl.a, bl.sa, bl.b, bl.sb), p))
                    dump_blocks(pc, &s, &bl, w, h);
            }
        make_blocks(pc, CHECKER_INPUT_SMOOTH, aa, ab, &bl);
        // The lambda receives the function to time, so the member and the portable kernel run on
        // the same blocks with the same call shape.
        checker_bench(run, &s, mem[i], por[i], [&](zarn_pixel_cmp_fn fn) {
            int k = bench_rows();
            // b moves up while a moves down, so successive calls compare different pairs of rows
            // and not one shifted pair. The furthest row read is 7 plus the block height minus 1,
            // which stays inside the planes.
            return fn(bl.a + k * bl.sa, bl.sa, bl.b + (7 - k) * bl.sb, bl.sb);
        });
    }
}

// Follows check_cmp_array with a film-grain strength added. The extra argument changes the
// function type, so these slots cannot go through that function.
static void check_ssd_fgo(pixel_check *pc)
{
    checker_run *run = pc->run;
    for (int i = 0; i < 8; i++) {
        checker_slot s;
        if (!SLOT(s, ssd_fgo[i], "ssd_fgo[%s]", checker_part_name(i)))
            continue;
        const int w = part_w[i], h = part_h[i];
        blocks bl;
        // Declared outside the loop because the timing lambda captures it. The timing run uses the
        // strength that the last round left.
        int strength = 0;
        for (int it = 0; it < checker_iterations(run); it++) {
            make_blocks(pc, it % CHECKER_INPUT_COUNT, w == 16, w == 16, &bl);
            // Four rounds make a cycle: 0, random, 50, random. Strength 0 isolates the squared
            // differences, and 50 is the top of the tested range, where the texture term weighs
            // most.
            strength = it & 1 ? checker_rand_range(run, 0, 50) : (it & 2) ? 50 : 0;
            int p = pc->por.ssd_fgo[i](bl.a, bl.sa, bl.b, bl.sb, strength);
            checker_expect_int(run, &s, 0, "against the reference", p,
                               ref_ssd_fgo(bl.a, bl.sa, bl.b, bl.sb, w, h, strength));
            if (s.b_distinct)
                checker_expect_int(run, &s, 1, "against the portable kernel",
                                   pc->mem.ssd_fgo[i](bl.a, bl.sa, bl.b, bl.sb, strength), p);
        }
        make_blocks(pc, CHECKER_INPUT_SMOOTH, w == 16, w == 16, &bl);
        checker_bench(run, &s, pc->mem.ssd_fgo[i], pc->por.ssd_fgo[i], [&](zarn_pixel_cmp_fgo_fn fn) {
            int k = bench_rows();
            return fn(bl.a + k * bl.sa, bl.sa, bl.b + (7 - k) * bl.sb, bl.sb, strength);
        });
    }
}

// Gives ref_satd8 the exact ref_cmp signature that check_cmp_array expects and widens its result
// to int64_t.
static int64_t ref_satd8_cmp(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, int w, int h)
{
    return ref_satd8(a, sa, b, sb, w, h);
}

/* The texture term alone: 4-wide film-grain SSD against a flat block of the same
 * level gives strength x T(a), which pins the texture kernel down exactly. */
static void check_texture_energy(pixel_check *pc)
{
    checker_run *run = pc->run;
    // With b_list set the function leaves at once. There is no checker_slot_begin here that could
    // turn the comparisons away.
    if (run->b_list)
        return;
    checker_slot s;
    // The slot record is filled in by hand because zarn_texture_energy is called directly and not
    // through the kernel table. b_distinct stays 0, as there is no separate member.
    snprintf(s.psz_slot, sizeof(s.psz_slot), "texture_energy");
    s.member = s.portable = 0;
    s.psz_member = s.psz_portable = "zarn_texture_energy";
    s.b_distinct = 0;
    s.i_reports = 0;
    for (int it = 0; it < checker_iterations(run); it++) {
        blocks bl;
        make_blocks(pc, it % CHECKER_INPUT_COUNT, ANY, ANY, &bl);
        // Widths run from 2 to 16 and heights from 1 to 16, odd ones included, so more shapes than
        // the partition sizes are covered. Height 1 tests a block without a row below.
        int w = 2 + (int)(checker_rand(run) % 15), h = 1 + (int)(checker_rand(run) % 16);
        checker_expect_int(run, &s, 0, "against the reference", zarn_texture_energy(bl.a, bl.sa, w, h),
                           ref_texture(bl.a, bl.sa, w, h));
    }
}

/* ---- Multi-candidate comparisons ------------------------------------------------ */

static void check_multi(pixel_check *pc, const char *name, int n, int satd)
{
    checker_run *run = pc->run;
    for (int i = 0; i < 7; i++) {
        // The three- and four-candidate kernels have different signatures, so both pairs are
        // fetched and n decides which pair is used. The other pair is never called.
        zarn_pixel_cmp_x3_fn m3 = satd ? pc->mem.satd_3ref[i] : pc->mem.sad_3ref[i];
        zarn_pixel_cmp_x3_fn p3 = satd ? pc->por.satd_3ref[i] : pc->por.sad_3ref[i];
        zarn_pixel_cmp_x4_fn m4 = satd ? pc->mem.satd_4ref[i] : pc->mem.sad_4ref[i];
        zarn_pixel_cmp_x4_fn p4 = satd ? pc->por.satd_4ref[i] : pc->por.sad_4ref[i];
        checker_slot s;
        if (!checker_slot_begin(run, &s, n == 3 ? (const void *)m3 : (const void *)m4,
                                n == 3 ? (const void *)p3 : (const void *)p4,
                                zarn_pixel_kernel_name, "%s[%s]", name, checker_part_name(i)))
            continue;
        const int w = part_w[i], h = part_h[i];
        // Costs are written into the guarded output buffers rather than local arrays, so that a
        // store past the cost array can be detected.
        int *cost_p = (int *)pc->out_p.data, *cost_m = (int *)pc->out_m.data;
        // The candidates, source and stride live outside the round loop because the timing lambdas
        // reuse those of the last round.
        const pixel *r[4];
        pixel *src = 0;
        intptr_t stride = 0;
        for (int it = 0; it < checker_iterations(run); it++) {
            int kind = it % CHECKER_INPUT_COUNT;
            blocks bl;
            make_blocks(pc, kind, ALIGNED, ANY, &bl);
            // Just the samples and b's stride are taken from make_blocks. The source always starts
            // at the plane's beginning, and the references read it with ZARN_SOURCE_MB_STRIDE,
            // since these kernels take no source stride.
            src = (pixel *)pc->plane_a.data;
            // Equal planes give equal blocks only when both are walked with the same stride. The
            // identical kind therefore uses the source stride and offset 0 for all candidates,
            // which makes every cost 0.
            stride = kind == CHECKER_INPUT_IDENTICAL ? ZARN_SOURCE_MB_STRIDE : bl.sb;
            int offs[4];
            for (int k = 0; k < 4; k++) {
                offs[k] = kind == CHECKER_INPUT_IDENTICAL ? 0 : checker_rand_range(run, 0, 40);
                r[k] = (pixel *)pc->plane_b.data + offs[k];
            }
            // Each third round replaces the offsets and stride chosen above. Identical input is
            // left out because a new offset would end the equality it is meant to test.
            if (it % 3 == 2 && kind != CHECKER_INPUT_IDENTICAL) {
                /* candidates anywhere in a 64-byte line, on a stride of whole lines:
                 * some straddle a cache line, some not */
                stride = 64;
                for (int k = 0; k < 4; k++) {
                    offs[k] = checker_rand_range(run, 0, 63);
                    r[k] = (pixel *)pc->plane_b.data + offs[k];
                }
            }
            checker_inputs(run, "%s blocks, candidates at offsets %d %d %d %d, stride %d",
                           checker_input_name(kind), offs[0], offs[1], offs[2], offs[3], (int)stride);
            prefill_outputs(pc);
            if (n == 3)
                p3(src, r[0], r[1], r[2], stride, cost_p);
            else
                p4(src, r[0], r[1], r[2], r[3], stride, cost_p);
            // Just the first n costs carry results. With three candidates, cost_p[3] is not
            // compared with anything.
            for (int k = 0; k < n; k++) {
                int64_t want = satd ? ref_satd(src, ZARN_SOURCE_MB_STRIDE, r[k], stride, w, h)
                                    : ref_sad(src, ZARN_SOURCE_MB_STRIDE, r[k], stride, w, h);
                checker_expect_int(run, &s, 0, "cost against the reference", cost_p[k], want);
            }
            checker_expect_guard(run, &s, 0, &pc->out_p);
            if (s.b_distinct) {
                if (n == 3)
                    m3(src, r[0], r[1], r[2], stride, cost_m);
                else
                    m4(src, r[0], r[1], r[2], r[3], stride, cost_m);
                // The costs are compared as raw bytes, n * 4 of them, so one call covers all the
                // candidates.
                checker_expect_bytes(run, &s, 1, "costs against the portable kernel", cost_m, cost_p,
                                     n * sizeof(int));
                expect_untouched_tail(pc, &s, 16); /* cost[3] is scratch after 3 candidates */
            }
        }
        if (n == 3)
            checker_bench(run, &s, m3, p3, [&](zarn_pixel_cmp_x3_fn fn) {
                // All candidates move down by the same number of rows while the source stays where
                // it is. The row count is multiplied by stride first, as the kernel takes pointers
                // and no row offset.
                int k = bench_rows() * (int)stride;
                // The comma makes the lambda return the first cost, giving checker_bench a value
                // that depends on the work done.
                return fn(src, r[0] + k, r[1] + k, r[2] + k, stride, cost_p), cost_p[0];
            });
        else
            checker_bench(run, &s, m4, p4, [&](zarn_pixel_cmp_x4_fn fn) {
                int k = bench_rows() * (int)stride;
                return fn(src, r[0] + k, r[1] + k, r[2] + k, r[3] + k, stride, cost_p), cost_p[0];
            });
    }
}

/* ---- Block statistics -------------------------------------------------------------- */

static void check_block_stats(pixel_check *pc, const char *name, zarn_pixel_block_fn *mem,
                              zarn_pixel_block_fn *por, int ac)
{
    // One body serves var_sums and hadamard_ac_energy, with ac choosing the reference. Both slot
    // types take a single block, so b is filled but never read.
    checker_run *run = pc->run;
    for (int i = 0; i < 4; i++) {
        checker_slot s;
        if (!checker_slot_begin(run, &s, (const void *)mem[i], (const void *)por[i],
                                zarn_pixel_kernel_name, "%s[%s]", name, checker_part_name(i)))
            continue;
        const int w = part_w[i], h = part_h[i];
        blocks bl;
        // The extra 24 rounds reuse the Hadamard patterns, where a alone swings between 0 and the
        // maximum and so reaches large coefficients without a second block.
        for (int it = 0; it < checker_iterations(run) + 24; it++) {
            make_blocks(pc, it % CHECKER_INPUT_COUNT, w == 16, ANY, &bl);
            if (it >= checker_iterations(run))
                fill_hadamard_worst(pc, &bl, w, h);
            uint64_t p = por[i](bl.a, bl.sa);
            uint64_t want = ac ? ref_hadamard_ac(bl.a, bl.sa, w, h) : ref_var_sums(bl.a, bl.sa, w, h);
            // The casts to int64_t keep all 64 bits, so the whole result is compared at once. For
            // hadamard_ac_energy that covers both packed 32-bit halves.
            if (!checker_expect_int(run, &s, 0, "against the reference", (int64_t)p, (int64_t)want))
                checker_dump_pixels(run, &s, "block", bl.a, bl.sa, w, h);
            if (s.b_distinct)
                checker_expect_int(run, &s, 1, "against the portable kernel",
                                   (int64_t)mem[i](bl.a, bl.sa), (int64_t)p);
        }
        make_blocks(pc, CHECKER_INPUT_SMOOTH, w == 16, ANY, &bl);
        checker_bench(run, &s, mem[i], por[i], [&](zarn_pixel_block_fn fn) {
            return fn(bl.a + bench_rows() * bl.sa, bl.sa);
        });
    }
}

static void check_diff_var(pixel_check *pc)
{
    checker_run *run = pc->run;
    for (int i = 0; i < 4; i++) {
        checker_slot s;
        if (!SLOT(s, diff_var[i], "diff_var[%s]", checker_part_name(i)))
            continue;
        // Just the height is needed, because the reference takes no width. check_known_values
        // counts 128 samples for 8x16, so the blocks are 8 wide.
        const int h = part_h[i];
        blocks bl;
        int ssd_p = 0;
        for (int it = 0; it < checker_iterations(run); it++) {
            make_blocks(pc, it % CHECKER_INPUT_COUNT, ALIGNED, ALIGNED, &bl);
            // Both ssd values start at -1, which no sum of squares can be. A kernel that forgets
            // to store its ssd is caught even where the true value is 0.
            int ssd_m = -1;
            ssd_p = -1;
            int p = pc->por.diff_var[i](bl.a, bl.sa, bl.b, bl.sb, &ssd_p);
            int64_t ref_ssd_v;
            int64_t want = ref_diff_var(bl.a, bl.sa, bl.b, bl.sb, h, &ref_ssd_v);
            checker_expect_int(run, &s, 0, "result against the reference", p, want);
            checker_expect_int(run, &s, 0, "ssd against the reference", ssd_p, ref_ssd_v);
            if (s.b_distinct) {
                checker_expect_int(run, &s, 1, "result against the portable kernel",
                                   pc->mem.diff_var[i](bl.a, bl.sa, bl.b, bl.sb, &ssd_m), p);
                // ssd_m holds the member's value only once the call inside the previous comparison
                // has run, so these two checks must stay in this order.
                checker_expect_int(run, &s, 1, "ssd against the portable kernel", ssd_m, ssd_p);
            }
        }
        make_blocks(pc, CHECKER_INPUT_SMOOTH, ALIGNED, ALIGNED, &bl);
        checker_bench(run, &s, pc->mem.diff_var[i], pc->por.diff_var[i], [&](zarn_pixel_diff_var_fn fn) {
            int k = bench_rows();
            return fn(bl.a + k * bl.sa, bl.sa, bl.b + (7 - k) * bl.sb, bl.sb, &ssd_p);
        });
    }
}

static void check_sad_vertical(pixel_check *pc)
{
    checker_run *run = pc->run;
    checker_slot s;
    if (!SLOT(s, sad_vertical, "sad_vertical"))
        return;
    blocks bl;
    int height = 32;
    /* Every height of the caller's range (0 to 32 rows, odd ones included) on
     * random rows and on rows alternating between 0 and the largest sample, where
     * every lane of a member reaches its bound. The row below the block holds
     * other content, so a member that reads it gives another sum. */
    for (int it = 0; it < checker_iterations(run) + 66; it++) {
        // With N normal rounds, N to N + 32 run heights 0 to 32 on generated samples, and N + 33
        // to N + 65 run the same heights on alternating rows. Round N + 50 is thus an alternating
        // block of 17 rows.
        const int extreme = it >= checker_iterations(run) + 33;
        make_blocks(pc, it % CHECKER_INPUT_COUNT, ALIGNED, ANY, &bl);
        height = it < checker_iterations(run) ? checker_rand_range(run, 0, 32)
                                              : (it - checker_iterations(run)) % 33;
        // 33 rows are written so that the pattern goes on below a block of 32. Reading one row too
        // many then adds 16 times the maximum, which cannot go unnoticed.
        if (extreme)
            for (int y = 0; y < 33; y++)
                for (int x = 0; x < 16; x++)
                    bl.a[y * bl.sa + x] = (y & 1) ? ZARN_PIXEL_MAX : 0;
        checker_inputs(run, "%s rows, stride %d, height %d",
                       extreme ? "alternating 0/max" : checker_input_name(it % CHECKER_INPUT_COUNT),
                       (int)bl.sa, height);
        int p = pc->por.sad_vertical(bl.a, bl.sa, height);
        checker_expect_int(run, &s, 0, "against the reference", p, ref_sad_vertical(bl.a, bl.sa, height));
        if (s.b_distinct)
            checker_expect_int(run, &s, 1, "against the portable kernel",
                               pc->mem.sad_vertical(bl.a, bl.sa, height), p);
    }
    // The lambda captures height by reference, and the last round left it at some value of its
    // own. Setting it to 32 makes the timing cover the tallest block.
    height = 32;
    make_blocks(pc, CHECKER_INPUT_SMOOTH, ALIGNED, ANY, &bl);
    checker_bench(run, &s, pc->mem.sad_vertical, pc->por.sad_vertical,
                  [&](zarn_pixel_sad_vertical_fn fn) { return fn(bl.a + bench_rows() * bl.sa, bl.sa, height); });
}

static void check_dc_diff(pixel_check *pc)
{
    checker_run *run = pc->run;
    checker_slot s;
    if (!SLOT(s, dc_diff_8xh, "dc_diff_8xh"))
        return;
    blocks bl;
    int height = 16;
    for (int it = 0; it < checker_iterations(run); it++) {
        make_blocks(pc, it % CHECKER_INPUT_COUNT, ANY, ANY, &bl);
        // Draws 4, 8, 12 or 16. The portable kernel is given the same heights, so its result can
        // serve as the expected value for the member.
        height = 4 * (1 + (int)(checker_rand(run) % 4)); /* members: multiples of 4 up to 16 */
        int p = pc->por.dc_diff_8xh(bl.a, bl.sa, bl.b, bl.sb, height);
        checker_expect_int(run, &s, 0, "against the reference", p,
                           ref_dc_diff(bl.a, bl.sa, bl.b, bl.sb, height));
        if (s.b_distinct)
            checker_expect_int(run, &s, 1, "against the portable kernel",
                               pc->mem.dc_diff_8xh(bl.a, bl.sa, bl.b, bl.sb, height), p);
    }
    // Times the blocks and the height left by the last round without moving down the planes. Both
    // functions see the same height, but that height can differ between runs with different random
    // draws.
    checker_bench(run, &s, pc->mem.dc_diff_8xh, pc->por.dc_diff_8xh, [&](zarn_pixel_dc_diff_fn fn) {
        return fn(bl.a, bl.sa, bl.b, bl.sb, height);
    });
}

static void check_ssd_interleaved(pixel_check *pc)
{
    checker_run *run = pc->run;
    checker_slot s;
    if (!SLOT(s, ssd_interleaved_core, "ssd_interleaved_core"))
        return;
    blocks bl;
    int width = 32, height = 16;
    uint64_t u_p, v_p;
    for (int it = 0; it < checker_iterations(run); it++) {
        int kind = it % CHECKER_INPUT_COUNT;
        make_blocks(pc, kind, ALIGNED, ALIGNED, &bl);
        /* members take multiples of 8 pairs and may read 8 pairs past a row */
        width = 8 * checker_rand_range(run, 1, 4);
        height = checker_rand_range(run, 1, 16);
        // Odd rounds test the portable kernel against a sum worked out here, at widths such as 13
        // that members need not support. Even rounds compare the member with the portable kernel,
        // so the even rounds lean on what the odd ones establish.
        if (it & 1) { /* the portable core alone takes any width */
            int w = checker_rand_range(run, 1, 40);
            checker_inputs(run, "%s planes, width %d pairs, height %d", checker_input_name(kind), w, height);
            pc->por.ssd_interleaved_core(bl.a, bl.sa, bl.b, bl.sb, w, height, &u_p, &v_p);
            int64_t tu = 0, tv = 0;
            for (int y = 0; y < height; y++)
                for (int x = 0; x < w; x++) {
                    // U samples sit at even positions and V samples at odd ones, and x counts
                    // pairs. Pair 3 is therefore samples 6 and 7 of the row. Subtracting in
                    // int64_t keeps negative differences intact.
                    int64_t du = (int64_t)bl.a[y * bl.sa + 2 * x] - bl.b[y * bl.sb + 2 * x];
                    int64_t dv = (int64_t)bl.a[y * bl.sa + 2 * x + 1] - bl.b[y * bl.sb + 2 * x + 1];
                    tu += du * du;
                    tv += dv * dv;
                }
            checker_expect_int(run, &s, 0, "U against the reference", (int64_t)u_p, tu);
            checker_expect_int(run, &s, 0, "V against the reference", (int64_t)v_p, tv);
            continue;
        }
        checker_inputs(run, "%s planes, a stride %d, b stride %d, width %d pairs, height %d",
                       checker_input_name(kind), (int)bl.sa, (int)bl.sb, width, height);
        // The portable totals start at 1 and the member's at 7. If neither function stored a
        // result, the values would still differ and the comparison would fail.
        u_p = v_p = 1;
        pc->por.ssd_interleaved_core(bl.a, bl.sa, bl.b, bl.sb, width, height, &u_p, &v_p);
        if (s.b_distinct) {
            uint64_t u_m = 7, v_m = 7;
            pc->mem.ssd_interleaved_core(bl.a, bl.sa, bl.b, bl.sb, width, height, &u_m, &v_m);
            checker_expect_int(run, &s, 1, "U against the portable kernel", (int64_t)u_m, (int64_t)u_p);
            checker_expect_int(run, &s, 1, "V against the portable kernel", (int64_t)v_m, (int64_t)v_p);
        }
    }
    /* Whole-plane strips: 4096 pairs by 32 rows at the largest difference pass
     * 2^32 in each total at every depth. */
    if (s.b_distinct) {
        // At 8 bits the largest total is 4096 * 32 * 255 * 255 = 8522956800, about twice 2^32. A
        // member that gathers a total in a 32-bit lane without widening it would give a wrong sum
        // here.
        enum { BIG_W = 4096, BIG_H = 32 };
        checker_buffer big_a, big_b;
        // These strips need 262144 samples each, far more than a shared plane holds, so they get
        // buffers of their own that are freed at the end of this block.
        checker_buffer_init(&big_a, (size_t)2 * BIG_W * BIG_H * sizeof(pixel));
        checker_buffer_init(&big_b, (size_t)2 * BIG_W * BIG_H * sizeof(pixel));
        for (int kind : {CHECKER_INPUT_MAX_ZERO, CHECKER_INPUT_EXTREME, CHECKER_INPUT_RANDOM}) {
            checker_fill_pair(run, kind, (pixel *)big_a.data, (pixel *)big_b.data, (size_t)2 * BIG_W * BIG_H);
            // The largest difference uses the full width so that the totals are certain to pass 32
            // bits. The other kinds draw a multiple of 8 from 3200 to 4096 pairs, which keeps to
            // the members' width rule.
            int bw = kind == CHECKER_INPUT_MAX_ZERO ? BIG_W : 8 * checker_rand_range(run, 400, BIG_W / 8);
            checker_inputs(run, "%s planes, width %d pairs, height %d", checker_input_name(kind), bw, BIG_H);
            uint64_t u_m = 7, v_m = 7;
            pc->por.ssd_interleaved_core((pixel *)big_a.data, 2 * BIG_W, (pixel *)big_b.data, 2 * BIG_W, bw,
                                         BIG_H, &u_p, &v_p);
            pc->mem.ssd_interleaved_core((pixel *)big_a.data, 2 * BIG_W, (pixel *)big_b.data, 2 * BIG_W, bw,
                                         BIG_H, &u_m, &v_m);
            checker_expect_int(run, &s, 1, "U against the portable kernel", (int64_t)u_m, (int64_t)u_p);
            checker_expect_int(run, &s, 1, "V against the portable kernel", (int64_t)v_m, (int64_t)v_p);
        }
        checker_buffer_free(&big_a);
        checker_buffer_free(&big_b);
    }
    // The rounds changed width and height, and the timing lambda reads them by reference, so both
    // are set again to a fixed size.
    width = 32;
    height = 16;
    make_blocks(pc, CHECKER_INPUT_SMOOTH, ALIGNED, ALIGNED, &bl);
    checker_bench(run, &s, pc->mem.ssd_interleaved_core, pc->por.ssd_interleaved_core,
                  [&](zarn_pixel_ssd_interleaved_fn fn) {
                      int k = bench_rows();
                      return fn(bl.a + k * bl.sa, bl.sa, bl.b + (7 - k) * bl.sb, bl.sb, width, height, &u_p, &v_p),
                             (int)u_p;
                  });
}

/* ---- SSIM --------------------------------------------------------------------------- */

static void ref_ssim_sums(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, int sums[4])
{
    // Builds the four sums of one 4x4 block in 64 bits and narrows them at the end. At 8 bits the
    // largest, the sum of squares, is 32 * 255 * 255 = 2080800, which fits easily in an int.
    int64_t s1 = 0, s2 = 0, ss = 0, s12 = 0;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            int64_t va = a[y * sa + x], vb = b[y * sb + x];
            s1 += va;
            s2 += vb;
            ss += va * va + vb * vb;
            s12 += va * vb;
        }
    // The order is sum of a, sum of b, squares of both together, then products. It must match the
    // kernel's records, as check_ssim_sums compares them byte by byte.
    sums[0] = (int)s1;
    sums[1] = (int)s2;
    sums[2] = (int)ss;
    sums[3] = (int)s12;
}

static void check_ssim_sums(pixel_check *pc)
{
    checker_run *run = pc->run;
    checker_slot s;
    if (!SLOT(s, ssim_sums_4x4x2, "ssim_sums_4x4x2"))
        return;
    blocks bl;
    // The output is viewed as records of four ints. One call fills two of them, 32 bytes, and what
    // follows must stay as prefilled.
    int(*out_p)[4] = (int(*)[4])pc->out_p.data;
    int(*out_m)[4] = (int(*)[4])pc->out_m.data;
    for (int it = 0; it < checker_iterations(run); it++) {
        make_blocks(pc, it % CHECKER_INPUT_COUNT, ANY, ANY, &bl);
        prefill_outputs(pc);
        pc->por.ssim_sums_4x4x2(bl.a, bl.sa, bl.b, bl.sb, out_p);
        int want[2][4];
        ref_ssim_sums(bl.a, bl.sa, bl.b, bl.sb, want[0]);
        // The second record describes the 4x4 block directly to the right, so a and b both advance
        // by 4 samples with their strides unchanged.
        ref_ssim_sums(bl.a + 4, bl.sa, bl.b + 4, bl.sb, want[1]);
        checker_expect_bytes(run, &s, 0, "sums against the reference", out_p, want, 32);
        checker_expect_guard(run, &s, 0, &pc->out_p);
        if (s.b_distinct) {
            pc->mem.ssim_sums_4x4x2(bl.a, bl.sa, bl.b, bl.sb, out_m);
            checker_expect_bytes(run, &s, 1, "sums against the portable kernel", out_m, out_p, 32);
            expect_untouched_tail(pc, &s, 32);
        }
    }
    checker_bench(run, &s, pc->mem.ssim_sums_4x4x2, pc->por.ssim_sums_4x4x2,
                  [&](zarn_pixel_ssim_sums_fn fn) { return fn(bl.a, bl.sa, bl.b, bl.sb, out_p), out_p[0][0]; });
}

static void check_ssim_combine(pixel_check *pc)
{
    checker_run *run = pc->run;
    checker_slot s;
    if (!SLOT(s, ssim_combine, "ssim_combine"))
        return;
    /* five records per row, 16-byte aligned, from real 4x4 blocks */
    ZARN_ALIGNED(16) int sum0[5][4], sum1[5][4];
    // count is the number of windows. Window i joins records i and i + 1 of both rows, so four
    // windows need the five records declared above.
    int count = 4;
    for (int it = 0; it < checker_iterations(run); it++) {
        int kind = it % CHECKER_INPUT_COUNT;
        blocks bl;
        make_blocks(pc, kind, ANY, ANY, &bl);
        count = 1 + (int)(checker_rand(run) % 4);
        for (int k = 0; k < 5; k++) {
            ref_ssim_sums(bl.a + 4 * k, bl.sa, bl.b + 4 * k, bl.sb, sum0[k]);
            // The second row of records starts four sample rows lower. Two neighbouring records
            // from each row together cover an 8x8 window, and adjacent windows overlap by 4
            // samples.
            ref_ssim_sums(bl.a + 4 * k + 4 * bl.sa, bl.sa, bl.b + 4 * k + 4 * bl.sb, bl.sb, sum1[k]);
        }
        checker_inputs(run, "sums of %s blocks, count %d", checker_input_name(kind), count);
        // Runs while all five records are still genuine. The member test below overwrites the
        // spare ones, so this result has to be taken first.
        float p = pc->por.ssim_combine(sum0, sum1, count);
        double want = 0;
        for (int i = 0; i < count; i++) {
            double t[4];
            for (int k = 0; k < 4; k++)
                t[k] = (double)sum0[i][k] + sum0[i + 1][k] + sum1[i][k] + sum1[i + 1][k];
            // Each window's value comes from its four summed records and is added in double
            // precision. The result is a total over count windows, not a mean, which is why the
            // tolerance grows with count.
            want += ref_ssim_window(t[0], t[1], t[2], t[3]);
        }
        // Zero tolerance applies here: with count 3 the result must be exactly 3.
        if (kind == CHECKER_INPUT_IDENTICAL) /* identical windows give exactly 1 each */
            checker_expect_float(run, &s, 0, "identical windows", p, count, 0);
        else
            checker_expect_float(run, &s, 0, "against the reference", p, want, 2e-5 * count);
        if (s.b_distinct) {
            /* records past count + 1 are read but must not matter */
            for (int k = count + 1; k < 5; k++)
                checker_fill_int32(run, sum0[k], 4, 0, 1 << 20);
            /* the members add their four lanes pairwise: last-bit differences */
            checker_expect_float(run, &s, 1, "against the portable kernel",
                                 pc->mem.ssim_combine(sum0, sum1, count), p, 1e-6);
        }
    }
    // The float is scaled by 1000 before it becomes an int, so that the returned value keeps some
    // of the fraction rather than almost always being a small whole number.
    checker_bench(run, &s, pc->mem.ssim_combine, pc->por.ssim_combine,
                  [&](zarn_pixel_ssim_combine_fn fn) { return (int)(fn(sum0, sum1, count) * 1000); });
}

/* ---- Successive elimination ---------------------------------------------------------- */

static int ref_sea(int terms, const int dc[4], const uint16_t *sums, int delta,
                   const uint16_t *mv_cost, int16_t *out, int count, int threshold)
{
    // Counts the kept positions and doubles as the next write index. out therefore needs room for
    // count entries in case every position passes.
    int n = 0;
    for (int j = 0; j < count; j++) {
        // The cost is held in 64 bits so that no input can wrap it. With two terms, dc 100 and 50,
        // sums 90 and 55 and a vector cost of 3, it is 3 + 10 + 5 = 18.
        int64_t c = mv_cost[j] + llabs((long long)dc[0] - sums[j]);
        if (terms == 4)
            c += llabs((long long)dc[1] - sums[j + 8]) + llabs((long long)dc[2] - sums[j + delta]) +
                 llabs((long long)dc[3] - sums[j + delta + 8]);
        else if (terms == 2)
            c += llabs((long long)dc[1] - sums[j + delta]);
        // The comparison is strict: a cost of 18 passes a threshold of 19 but not one of 18. As
        // costs are never negative, a threshold of 0 or less keeps nothing. Positions come out in
        // rising order.
        if (c < threshold)
            out[n++] = (int16_t)j;
    }
    return n;
}

static void check_sea(pixel_check *pc)
{
    checker_run *run = pc->run;
    // The number of block sums compared per position, by partition index: four for 16x16, one for
    // 8x8 and 4x4, two for the rest. It must agree with the kernels, since ref_sea and the
    // threshold range both use it.
    static const int terms_of[7] = {4, 2, 2, 1, 2, 2, 1};
    enum { MAX_COUNT = 64, DELTA_MAX = 96 };
    uint16_t *sums = (uint16_t *)pc->plane_a.data; /* room for count + 16 + delta + 8 */
    uint16_t *mv_cost = (uint16_t *)pc->plane_b.data;
    int16_t *out_p = (int16_t *)pc->out_p.data, *out_m = (int16_t *)pc->out_m.data;
    ZARN_ALIGNED(16) int dc[4];
    for (int i = 0; i < 7; i++) {
        checker_slot s;
        if (!SLOT(s, sea_candidates[i], "sea_candidates[%s]", checker_part_name(i)))
            continue;
        int count = 32, delta = 64, threshold = 0;
        for (int it = 0; it < checker_iterations(run); it++) {
            /* Block sums of 8-bit samples reach 16320; every few rounds the sums,
             * the vector costs and the threshold take their whole ranges, where a
             * cost in 16 bits would pass 65535 and a threshold would not fit. */
            const int full_range = it % 6 == 5;
            const int sum_max = full_range ? 65535 : 16320;
            // Counts are multiples of 4 from 4 to 64, the same for the portable kernel and the
            // member.
            count = 4 * checker_rand_range(run, 1, MAX_COUNT / 4);
            // delta is at least count, so the second row of sums starts beyond the first count
            // positions. The furthest index read by ref_sea is 63 + 96 + 8 = 167, inside the 192
            // entries filled below.
            delta = checker_rand_range(run, count, DELTA_MAX);
            // Every third round spreads the sums over their full 8-bit range. The others use a
            // narrow band, where costs lie close together and more of them fall near the
            // threshold.
            int spread = it % 3 == 0 ? sum_max : checker_rand_range(run, 16, 2000);
            // Limiting base to sum_max - spread keeps base + spread within sum_max, so the
            // conversion to uint16_t below loses nothing.
            int base = checker_rand_range(run, 0, sum_max - spread);
            for (int k = 0; k < MAX_COUNT + DELTA_MAX + 32; k++)
                sums[k] = (uint16_t)(base + checker_rand_range(run, 0, spread));
            const int cost_max = full_range ? 65535 : it % 3 == 0 ? 255 : 60;
            for (int k = 0; k < MAX_COUNT + 16; k++)
                mv_cost[k] = (uint16_t)checker_rand_range(run, 0, cost_max);
            for (int k = 0; k < 4; k++)
                dc[k] = base + checker_rand_range(run, 0, spread);
            // Round 11 is the first to get here, as 11 % 6 is 5 and 11 & 8 is set. One source sum
            // then no longer fits in 16 bits, so a member that narrows dc gives wrong costs.
            if (full_range && (it & 8)) /* a block sum past 16 bits (16-bit samples) */
                dc[checker_rand_range(run, 0, 3)] = checker_rand_range(run, 65536, 100000);
            // Each seventh round uses 0, where the right answer is an empty list. Otherwise the
            // upper limit follows the number of terms, so that it scales with the costs that can
            // occur.
            threshold = it % 7 == 0 ? 0 : checker_rand_range(run, 0, terms_of[i] * spread + 64);
            // Full-range rounds replace that threshold. Round 5 takes a negative one, which must
            // keep nothing, and round 11 draws up to 5 * 65535 + 1 = 327676, one above the largest
            // cost four 16-bit terms and a vector cost can reach.
            if (full_range)
                threshold = it % 4 == 1 ? -checker_rand_range(run, 1, 1000)
                                        : checker_rand_range(run, 0, 4 * 65535 + 65535 + 1);
            checker_inputs(run, "count %d, delta %d, threshold %d, sums %d..%d", count, delta, threshold,
                           base, base + spread);
            prefill_outputs(pc);
            int16_t want[MAX_COUNT];
            int nw = ref_sea(terms_of[i], dc, sums, delta, mv_cost, want, count, threshold);
            int np = pc->por.sea_candidates[i](dc, sums, delta, mv_cost, out_p, count, threshold);
            // Positions are compared only when the counts agree. With different counts the shorter
            // list would be followed by prefill, and the second failure would tell nothing new.
            if (checker_expect_int(run, &s, 0, "count against the reference", np, nw))
                checker_expect_bytes(run, &s, 0, "positions against the reference", out_p, want, 2 * nw);
            checker_expect_guard(run, &s, 0, &pc->out_p);
            if (s.b_distinct) {
                int nm = pc->mem.sea_candidates[i](dc, sums, delta, mv_cost, out_m, count, threshold);
                if (checker_expect_int(run, &s, 1, "count against the portable kernel", nm, np))
                    checker_expect_bytes(run, &s, 1, "positions against the portable kernel", out_m,
                                         out_p, 2 * np);
                expect_untouched_tail(pc, &s, 2 * (count + 24)); /* members use out as scratch */
            }
        }
        /* a motion search's window: 64 positions, sums close to the source's, about
         * a quarter of the positions kept; the threshold varies from call to call */
        count = MAX_COUNT;
        for (int k = 0; k < MAX_COUNT + DELTA_MAX + 32; k++)
            sums[k] = (uint16_t)(8000 + checker_rand_range(run, 0, 400));
        for (int k = 0; k < MAX_COUNT + 16; k++)
            mv_cost[k] = (uint16_t)checker_rand_range(run, 0, 60);
        // 8200 is the middle of the 8000 to 8400 range just written, so each term differs by at
        // most 200.
        for (int k = 0; k < 4; k++)
            dc[k] = 8200;
        checker_bench(run, &s, pc->mem.sea_candidates[i], pc->por.sea_candidates[i], [&](zarn_pixel_sea_fn fn) {
            return fn(dc, sums, delta, mv_cost, out_p, count, terms_of[i] * 100 + 8 * bench_rows());
        });
    }
}

/* ---- Intra costs ---------------------------------------------------------------------- */

/* The reconstruction block: stride ZARN_RECON_STRIDE, the predicted block at row 2,
 * column 8, so its neighbours (and the 4x4 search's 8 samples left of the row
 * above) lie inside. */
#define RECON_ROWS 24
// Sample offset of the predicted block from the start of a reconstruction. outside_changed
// subtracts the same 2 rows and 8 columns, so the two must change together.
#define RECON_BLOCK (2 * ZARN_RECON_STRIDE + 8)

// A single buffer has no partner to be identical to, so that kind becomes smooth content.
// check_intra3 then derives a source from it, which gives the kind a meaning again.
static void fill_recon(pixel_check *pc, int kind, pixel *recon)
{
    checker_fill_pixels(pc->run, kind == CHECKER_INPUT_IDENTICAL ? CHECKER_INPUT_SMOOTH : kind, recon,
                        ZARN_RECON_STRIDE * RECON_ROWS);
}

static void neighbours_of(const pixel *block, int w, int h, ref_neighbours *nb)
{
    // Gathers the samples around the block for the reference predictors. The row above runs to
    // twice the width, so a 4x4 block also gets the 4 samples above and to its right. Entries
    // outside the block's reach are set to 0.
    for (int i = 0; i < 16; i++) {
        nb->top[i] = i < 2 * w ? block[i - ZARN_RECON_STRIDE] : 0;
        nb->left[i] = i < h ? block[i * ZARN_RECON_STRIDE - 1] : 0;
    }
    nb->corner = block[-ZARN_RECON_STRIDE - 1];
}

/* Cost of a reference prediction (w x h ints) against the source block. */
static int64_t pred_cost(const int *pred, int w, int h, const pixel *src, int metric)
{
    // The prediction is packed without gaps, so its stride is w. 256 samples hold the largest
    // shape, 16x16.
    pixel p[16 * 16];
    for (int i = 0; i < w * h; i++)
        p[i] = (pixel)pred[i];
    // metric 0 is SAD, 1 is SATD over 4x4 blocks, and any other value is SATD over 8x8 blocks. The
    // callers pass 2 for the last.
    return metric == 0 ? ref_sad(p, w, src, ZARN_SOURCE_MB_STRIDE, w, h)
         : metric == 1 ? ref_satd(p, w, src, ZARN_SOURCE_MB_STRIDE, w, h)
                       : ref_satd8(p, w, src, ZARN_SOURCE_MB_STRIDE, w, h);
}

/* Whether recon changed outside the w x h block. */
static int outside_changed(const pixel *before, const pixel *after, int w, int h)
{
    for (int i = 0; i < ZARN_RECON_STRIDE * RECON_ROWS; i++) {
        // Turns a buffer index into block coordinates. The sample at RECON_BLOCK becomes x = 0, y
        // = 0, and the neighbours above and to the left get negative values, so a change to them
        // is reported.
        int y = i / ZARN_RECON_STRIDE - 2, x = i % ZARN_RECON_STRIDE - 8;
        if ((y < 0 || y >= h || x < 0 || x >= w) && before[i] != after[i])
            return 1;
    }
    return 0;
}

// Selects the block size and the reference predictor in check_intra3. The two shapes ending in C
// use the chroma predictor, which differs from the luma ones in its mode order and DC rule.
enum { SHAPE_16x16, SHAPE_4x4, SHAPE_8x8C, SHAPE_8x16C };

static void check_intra3(pixel_check *pc, const char *name, zarn_pixel_intra3_fn mem,
                         zarn_pixel_intra3_fn por, int shape, int metric)
{
    checker_run *run = pc->run;
    checker_slot s;
    if (!checker_slot_begin(run, &s, (const void *)mem, (const void *)por, zarn_pixel_kernel_name,
                            "%s", name))
        return;
    const int w = shape == SHAPE_16x16 ? 16 : shape == SHAPE_4x4 ? 4 : 8;
    const int h = shape == SHAPE_16x16 ? 16 : shape == SHAPE_4x4 ? 4 : shape == SHAPE_8x8C ? 8 : 16;
    pixel *src = (pixel *)pc->plane_a.data;
    pixel *rec_p = (pixel *)pc->out_p.data, *rec_m = (pixel *)pc->out_m.data;
    pixel before[ZARN_RECON_STRIDE * RECON_ROWS];
    ZARN_ALIGNED(16) int cost_p[4], cost_m[4];
    for (int it = 0; it < checker_iterations(run); it++) {
        int kind = it % CHECKER_INPUT_COUNT;
        checker_fill_pixels(run, kind, src, ZARN_SOURCE_MB_STRIDE * 16);
        fill_recon(pc, kind, rec_p);
        // The row above the block is repeated down the source, so the vertical mode must cost
        // exactly 0 while the other modes usually do not.
        if (kind == CHECKER_INPUT_IDENTICAL) /* a source equal to its vertical prediction */
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++)
                    src[y * ZARN_SOURCE_MB_STRIDE + x] = rec_p[RECON_BLOCK - ZARN_RECON_STRIDE + x];
        // Both copies are taken before a kernel runs. A portable kernel may leave a prediction in
        // its block, and the member should start from the same untouched samples.
        memcpy(rec_m, rec_p, sizeof(before));
        memcpy(before, rec_p, sizeof(before));
        checker_inputs(run, "%s source and neighbours", checker_input_name(kind));
        ref_neighbours nb;
        neighbours_of(rec_p + RECON_BLOCK, w, h, &nb);
        por(src, rec_p + RECON_BLOCK, cost_p);
        // cost_p[m] belongs to mode m of the reference predictor for this shape, so the order of
        // the costs is tested along with their values.
        for (int m = 0; m < 3; m++) {
            int pred[256];
            if (shape == SHAPE_16x16)
                ref_predict_16x16(&nb, m, pred);
            else if (shape == SHAPE_4x4)
                ref_predict_luma(&nb, 4, m, pred);
            else
                ref_predict_chroma(&nb, h / 4, m, pred);
            checker_expect_int(run, &s, 0, "cost against the reference", cost_p[m],
                               pred_cost(pred, w, h, src, metric));
        }
        if (outside_changed(before, rec_p, w, h))
            checker_fail(run, &s, 0, "wrote outside its block of the reconstruction");
        if (s.b_distinct) {
            mem(src, rec_m + RECON_BLOCK, cost_m);
            // 12 bytes are the three costs. The fourth entry of either array is left out of the
            // comparison.
            checker_expect_bytes(run, &s, 1, "costs against the portable kernel", cost_m, cost_p, 12);
            /* members only read the reconstruction (composed entries predict into
             * their block as the portable kernels do) */
            const char *n = zarn_pixel_kernel_name((const void *)mem);
            // The prefix test compares 11 characters, the length of "sad_intra3_". Members with
            // that prefix must leave the whole reconstruction as it was, the block included.
            // Others, or a function without a name, may write inside the block and nowhere else.
            if (n && !strncmp(n, "sad_intra3_", 11))
                checker_expect_bytes(run, &s, 1, "reconstruction left unchanged", rec_m, before, sizeof(before));
            else if (outside_changed(before, rec_m, w, h))
                checker_fail(run, &s, 1, "wrote outside its block of the reconstruction");
        }
    }
    checker_bench(run, &s, mem, por, [&](zarn_pixel_intra3_fn fn) {
        return fn(src, rec_p + RECON_BLOCK, cost_p), cost_p[0];
    });
}

/* An edge array as the 8x8 edge filter leaves it: 16-byte aligned, entry 6 equal
 * to entry 7 and entry 32 to entry 31. */
static void fill_edge(pixel_check *pc, int kind, pixel *edge)
{
    checker_fill_pixels(pc->run, kind == CHECKER_INPUT_IDENTICAL ? CHECKER_INPUT_SMOOTH : kind, edge, 36);
    // Has to follow the fill, which writes all 36 entries. By the layout in edge_neighbours, entry
    // 7 is the lowest left sample and entry 31 the last one above, so each end is extended by a
    // copy of its outermost sample.
    edge[6] = edge[7];
    edge[32] = edge[31];
}

static void edge_neighbours(const pixel *edge, ref_neighbours *nb)
{
    // Entries 16 to 31 run rightwards above the block and entry 15 is the corner. The left column
    // is stored backwards: its top sample is entry 14 and its eighth is entry 7.
    for (int i = 0; i < 16; i++)
        nb->top[i] = edge[16 + i];
    for (int i = 0; i < 8; i++)
        nb->left[i] = edge[14 - i];
    nb->corner = edge[15];
}

// The 8x8 form of check_intra3. Neighbours come from an edge array and the kernel receives no
// reconstruction, so there is no block to test for stray writes.
static void check_intra3_8x8(pixel_check *pc, const char *name, zarn_pixel_intra3_8x8_fn mem,
                             zarn_pixel_intra3_8x8_fn por, int metric)
{
    checker_run *run = pc->run;
    checker_slot s;
    if (!checker_slot_begin(run, &s, (const void *)mem, (const void *)por, zarn_pixel_kernel_name,
                            "%s", name))
        return;
    pixel *src = (pixel *)pc->plane_a.data;
    pixel *edge = (pixel *)pc->plane_b.data;
    ZARN_ALIGNED(16) int cost_p[4], cost_m[4];
    for (int it = 0; it < checker_iterations(run); it++) {
        int kind = it % CHECKER_INPUT_COUNT;
        checker_fill_pixels(run, kind, src, ZARN_SOURCE_MB_STRIDE * 8);
        fill_edge(pc, kind, edge);
        checker_inputs(run, "%s source and edge", checker_input_name(kind));
        ref_neighbours nb;
        edge_neighbours(edge, &nb);
        por(src, edge, cost_p);
        for (int m = 0; m < 3; m++) {
            int pred[64];
            ref_predict_luma(&nb, 8, m, pred);
            checker_expect_int(run, &s, 0, "cost against the reference", cost_p[m],
                               pred_cost(pred, 8, 8, src, metric));
        }
        if (s.b_distinct) {
            mem(src, edge, cost_m);
            checker_expect_bytes(run, &s, 1, "costs against the portable kernel", cost_m, cost_p, 12);
        }
    }
    checker_bench(run, &s, mem, por, [&](zarn_pixel_intra3_8x8_fn fn) { return fn(src, edge, cost_p), cost_p[0]; });
}

/* Best of the nine modes: the lowest cost, the lowest mode among equal costs. */
static int ref_intra9(const ref_neighbours *nb, int n, const pixel *src, int metric,
                      const uint16_t *bits, int *best_pred, int64_t *costs)
{
    int best = 0;
    for (int m = 0; m < 9; m++) {
        int pred[64];
        ref_predict_luma(nb, n, m, pred);
        costs[m] = pred_cost(pred, n, n, src, metric) + bits[m];
        // Mode 0 is always taken first so that best_pred is set. After it the strict comparison
        // keeps the earlier mode on a tie: equal costs for modes 2 and 5 give 2.
        if (m == 0 || costs[m] < costs[best]) {
            best = m;
            // Copies all 64 ints whatever n is, so best_pred needs that much room even for a 4x4
            // block.
            memcpy(best_pred, pred, sizeof(pred));
        }
    }
    return best;
}

/* The 9-mode searches have no portable kernel. What the analysis takes where the
 * slot is null, the same search one mode at a time with the portable predictors
 * and comparison kernels, stands in for it: it is checked against the reference
 * search, and the member against it. */
static zarn_pixel_cmp_fn by_modes_cmp; /* the portable kernel of the metric being checked */
// The index is the mode number, so the order must match the modes of ref_predict_luma and of
// mode_bits. Swapping two entries would report the wrong winner.
static void (*const by_modes_4x4[9])(pixel *) = {
    zarn_intra_4x4_v,  zarn_intra_4x4_h,  zarn_intra_4x4_dc, zarn_intra_4x4_ddl, zarn_intra_4x4_ddr,
    zarn_intra_4x4_vr, zarn_intra_4x4_hd, zarn_intra_4x4_vl, zarn_intra_4x4_hu};
static void (*const by_modes_8x8[9])(pixel *, const pixel *) = {
    zarn_intra_8x8_v,  zarn_intra_8x8_h,  zarn_intra_8x8_dc, zarn_intra_8x8_ddl, zarn_intra_8x8_ddr,
    zarn_intra_8x8_vr, zarn_intra_8x8_hd, zarn_intra_8x8_vl, zarn_intra_8x8_hu};

// Has the signature of the slot's function type, so it can be timed beside the member. That leaves
// no parameter for the metric, which is why by_modes_cmp must be set before a call.
static int intra9_4x4_by_modes(const pixel *src, pixel *recon, const uint16_t *mode_bits)
{
    return zarn_intra9_4x4_by_modes(src, recon, mode_bits, by_modes_4x4, by_modes_cmp);
}

// The same adapter for 8x8, where the predictors read the filtered edge array and the nine costs
// are also returned through mode_costs.
static int intra9_8x8_by_modes(const pixel *src, pixel *recon, const pixel edge[36], const uint16_t *mode_bits,
                               uint16_t *mode_costs)
{
    return zarn_intra9_8x8_by_modes(src, recon, edge, mode_bits, mode_costs, by_modes_8x8, by_modes_cmp);
}

/* Mode bits: all equal (ties), small, or anywhere in the 16-bit range (the sums
 * wrap as 16-bit values in every form). */
static void intra9_bits(checker_run *run, int it, uint16_t bits[9])
{
    // Rounds 0 to 3 of each four give all 4, small, small, then full range. Equal bits leave ties
    // between predictions to the mode order, and the full range pushes costs past 65535.
    for (int m = 0; m < 9; m++)
        bits[m] = (uint16_t)(it % 4 == 0 ? 4 : it % 4 == 3 ? checker_rand_range(run, 0, 65535)
                                                          : checker_rand_range(run, 0, 40));
}

/* The reference search with its costs as 16-bit sums: the best mode, its
 * prediction in pred. */
static int intra9_reference(const ref_neighbours *nb, int n, const pixel *src, int metric, const uint16_t *bits,
                            int *pred, int64_t costs[9])
{
    ref_intra9(nb, n, src, metric, bits, pred, costs);
    int best = 0;
    for (int m = 0; m < 9; m++) {
        // Wrapping can change the winner, so the choice is made again on the reduced costs. A cost
        // of 65540 becomes 4 and may now beat a mode that was cheaper before. Each cost is reduced
        // before it is compared.
        costs[m] = (uint16_t)costs[m];
        if (costs[m] < costs[best])
            best = m;
    }
    // The prediction left by ref_intra9 belongs to the best unwrapped cost. It is computed again
    // because the wrapped costs may have chosen another mode.
    ref_predict_luma(nb, n, best, pred);
    return best;
}

/* Clears the n x n block of the reconstruction, so that a form that leaves no
 * prediction there is caught. */
static void intra9_clear(pixel *rec, int n)
{
    // Writes a sloping pattern rather than zeros, so that it is unlikely to pass for a flat
    // prediction. Just the block changes, and the neighbours that the predictors read stay as they
    // are.
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++)
            rec[RECON_BLOCK + y * ZARN_RECON_STRIDE + x] = (pixel)(0x55 + x + y);
}

/* A form's result and prediction against the reference search. */
static void intra9_expect(checker_run *run, checker_slot *s, int member, const char *what, int r, int best,
                          const int64_t *costs, const pixel *rec, const int *pred, int n)
{
    // The result packs the mode above the 16-bit cost: mode 2 with cost 300 is 131072 + 300 =
    // 131372. One comparison therefore checks both.
    checker_expect_int(run, s, member, what, r, ((int64_t)best << 16) | costs[best]);
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++)
            if (rec[RECON_BLOCK + y * ZARN_RECON_STRIDE + x] != pred[y * n + x]) {
                checker_fail(run, s, member, "left another prediction than the best mode's");
                // Stops at the first wrong sample, so a bad prediction is reported once per call
                // and not up to 64 times.
                return;
            }
}

static void check_intra9_4x4(pixel_check *pc, const char *name, zarn_pixel_intra9_4x4_fn mem, int metric)
{
    checker_run *run = pc->run;
    checker_slot s;
    by_modes_cmp = metric ? pc->por.satd[ZARN_PART_4x4] : pc->por.sad[ZARN_PART_4x4];
    // The portable side is null because the slot has none. The rounds below therefore call the
    // member without looking at b_distinct.
    if (!checker_slot_begin(run, &s, (const void *)mem, 0, zarn_pixel_kernel_name, "%s", name))
        return;
    pixel *src = (pixel *)pc->plane_a.data;
    pixel *rec = (pixel *)pc->out_m.data;
    uint16_t bits[9];
    for (int it = 0; it < checker_iterations(run); it++) {
        int kind = it % CHECKER_INPUT_COUNT;
        checker_fill_pixels(run, kind, src, ZARN_SOURCE_MB_STRIDE * 4);
        fill_recon(pc, kind, rec);
        intra9_bits(run, it, bits);
        checker_inputs(run, "%s source and neighbours", checker_input_name(kind));
        ref_neighbours nb;
        neighbours_of(rec + RECON_BLOCK, 4, 4, &nb);
        int pred[64];
        int64_t costs[9];
        const int best = intra9_reference(&nb, 4, src, metric, bits, pred, costs);
        intra9_clear(rec, 4);
        intra9_expect(run, &s, 0, "mode by mode against the reference search",
                      intra9_4x4_by_modes(src, rec + RECON_BLOCK, bits), best, costs, rec, pred, 4);
        // Clears the block a second time. Otherwise the prediction left by the mode-by-mode search
        // would hide a member that writes none.
        intra9_clear(rec, 4);
        intra9_expect(run, &s, 1, "result against the reference search", mem(src, rec + RECON_BLOCK, bits), best,
                      costs, rec, pred, 4);
    }
    checker_bench(run, &s, mem, intra9_4x4_by_modes,
                  [&](zarn_pixel_intra9_4x4_fn fn) { return fn(src, rec + RECON_BLOCK, bits); });
}

static void check_intra9_8x8(pixel_check *pc, const char *name, zarn_pixel_intra9_8x8_fn mem, int metric)
{
    checker_run *run = pc->run;
    checker_slot s;
    by_modes_cmp = metric ? pc->por.satd8[ZARN_PART_8x8] : pc->por.sad[ZARN_PART_8x8];
    if (!checker_slot_begin(run, &s, (const void *)mem, 0, zarn_pixel_kernel_name, "%s", name))
        return;
    pixel *src = (pixel *)pc->plane_a.data;
    pixel *rec = (pixel *)pc->out_m.data;
    pixel *edge = (pixel *)pc->plane_b.data;
    uint16_t bits[9], mode_costs[9];
    for (int it = 0; it < checker_iterations(run); it++) {
        int kind = it % CHECKER_INPUT_COUNT;
        checker_fill_pixels(run, kind, src, ZARN_SOURCE_MB_STRIDE * 8);
        fill_recon(pc, kind, rec);
        fill_edge(pc, kind, edge);
        intra9_bits(run, it, bits);
        checker_inputs(run, "%s source and edge", checker_input_name(kind));
        ref_neighbours nb;
        edge_neighbours(edge, &nb);
        int pred[64];
        int64_t costs[9];
        const int best = intra9_reference(&nb, 8, src, metric, bits, pred, costs);
        // Form 0 is the mode-by-mode search and form 1 the member. The same number serves as the
        // side argument of the expect functions.
        for (int form = 0; form < 2; form++) {
            intra9_clear(rec, 8);
            // Zeroed for each form so that costs left by the first cannot be mistaken for output
            // of the second.
            memset(mode_costs, 0, sizeof(mode_costs));
            int r = form ? mem(src, rec + RECON_BLOCK, edge, bits, mode_costs)
                         : intra9_8x8_by_modes(src, rec + RECON_BLOCK, edge, bits, mode_costs);
            intra9_expect(run, &s, form,
                          form ? "result against the reference search" : "mode by mode against the reference search",
                          r, best, costs, rec, pred, 8);
            for (int m = 0; m < 9; m++)
                checker_expect_int(run, &s, form, "mode cost against the reference", mode_costs[m], costs[m]);
        }
    }
    checker_bench(run, &s, mem, intra9_8x8_by_modes, [&](zarn_pixel_intra9_8x8_fn fn) {
        return fn(src, rec + RECON_BLOCK, edge, bits, mode_costs);
    });
}

/* No init fills this optional slot; should one, its member is checked against the
 * reference forms of both halves. */
static void check_satd8_and_satd(pixel_check *pc)
{
    checker_run *run = pc->run;
    checker_slot s;
    // The null test stands apart from SLOT because the loop calls the member directly, with no
    // portable kernel to fall back on.
    if (!SLOT(s, satd8_and_satd_16x16, "satd8_and_satd_16x16") || !pc->mem.satd8_and_satd_16x16)
        return;
    blocks bl;
    for (int it = 0; it < checker_iterations(run); it++) {
        make_blocks(pc, it % CHECKER_INPUT_COUNT, ANY, ANY, &bl);
        // The 4x4 SATD goes in the upper 32 bits and the 8x8 SATD in the lower. The cast to
        // uint64_t comes before the shift so that no bit of the upper half is lost.
        uint64_t want = ((uint64_t)ref_satd(bl.a, bl.sa, bl.b, bl.sb, 16, 16) << 32) |
                        (uint64_t)ref_satd8(bl.a, bl.sa, bl.b, bl.sb, 16, 16);
        checker_expect_int(run, &s, 1, "against the reference",
                           (int64_t)pc->mem.satd8_and_satd_16x16(bl.a, bl.sa, bl.b, bl.sb), (int64_t)want);
    }
}

/* ---- Known values ---------------------------------------------------------------------- */

/* Results the definitions fix by hand, for the portable kernels (which == 0) and
 * the members (which == 1): single-sample differences, the largest differences
 * (where lane overflows would show), flat, split and checkerboard blocks. */
static void check_known_values(pixel_check *pc, int which)
{
    checker_run *run = pc->run;
    if (run->b_list)
        return;
    // The same expectations run on either table. They come from arithmetic alone, so they can
    // catch an error that a kernel and its reference form share.
    const zarn_pixel_kernels *t = which ? &pc->mem : &pc->por;
    const int64_t M = ZARN_PIXEL_MAX;
    pixel *a = (pixel *)pc->plane_a.data, *b = (pixel *)pc->plane_b.data;
    const intptr_t S = 32;
    checker_slot s;
    // Zeroes the fields that expect does not set, because no checker_slot_begin fills this record.
    memset(&s, 0, sizeof(s));
    // Renames the slot before each comparison, so one record serves the whole function and a
    // failure still names the right kernel. A function without a known name is shown as
    // "(unnamed)".
    auto expect = [&](const char *slot, const void *fn, int64_t got, int64_t want) {
        snprintf(s.psz_slot, sizeof(s.psz_slot), "%s", slot);
        s.psz_member = s.psz_portable = zarn_pixel_kernel_name(fn) ? zarn_pixel_kernel_name(fn) : "(unnamed)";
        checker_expect_int(run, &s, which, "known value", got, want);
    };
    // The default of 32 * 40 samples is 40 rows at stride S, more than the tallest read below, the
    // 32 rows of sad_vertical.
    auto flat = [&](pixel *p, int v, int n = 32 * 40) {
        for (int i = 0; i < n; i++)
            p[i] = (pixel)v;
    };

    checker_inputs(run, "a all maximum, b all 0");
    flat(a, (int)M);
    flat(b, 0);
    for (int i = 0; i < 8; i++) {
        // For 16x16 at 8 bits this is 255 * 256 = 65280, close to the top of an unsigned 16-bit
        // lane and past that of a signed one.
        expect("sad", (const void *)t->sad[i], t->sad[i](a, S, b, S), M * part_w[i] * part_h[i]);
        expect("sad_aligned", (const void *)t->sad_aligned[i], t->sad_aligned[i](a, S, b, S), M * part_w[i] * part_h[i]);
        expect("ssd", (const void *)t->ssd[i], t->ssd[i](a, S, b, S), M * M * part_w[i] * part_h[i]);
        /* only the DC coefficient, 16 M, of each 4x4 block is nonzero */
        expect("satd", (const void *)t->satd[i], t->satd[i](a, S, b, S), 8 * M * part_w[i] * part_h[i] / 16);
    }
    // A constant difference leaves just the DC coefficient, 64 M, which the scaling by a quarter
    // turns into 16 M. 16x16 holds four such blocks, hence 64 M.
    expect("satd8[8x8]", (const void *)t->satd8[ZARN_PART_8x8], t->satd8[ZARN_PART_8x8](a, S, b, S), 16 * M);
    expect("satd8[16x16]", (const void *)t->satd8[ZARN_PART_16x16], t->satd8[ZARN_PART_16x16](a, S, b, S), 64 * M);
    expect("sad_vertical", (const void *)t->sad_vertical, t->sad_vertical(a, S, 32), 0);
    expect("dc_diff_8xh", (const void *)t->dc_diff_8xh, t->dc_diff_8xh(a, S, b, S, 16), 128 * M);
    int ssd = 0;
    // A constant difference has no variance, so the result is 0 while the ssd is at its largest.
    // This call also stores ssd, so it must come before the next line reads it.
    expect("diff_var[8x16]", (const void *)t->diff_var[ZARN_PART_8x16], t->diff_var[ZARN_PART_8x16](a, S, b, S, &ssd), 0);
    expect("diff_var[8x16] ssd", (const void *)t->diff_var[ZARN_PART_8x16], ssd, 128 * M * M);
    for (int i = 0; i < 4; i++)
        expect("hadamard_ac_energy (flat)", (const void *)t->hadamard_ac_energy[i], (int64_t)t->hadamard_ac_energy[i](a, S), 0);
    ZARN_ALIGNED(16) int cost[4];
    // The zero plane looks the same from each starting sample, so all four candidates cost 256 M
    // although three of them are misaligned.
    t->sad_4ref[ZARN_PART_16x16](a, b, b + 1, b + 2, b + 3, S, cost);
    for (int k = 0; k < 4; k++)
        expect("sad_4ref[16x16]", (const void *)t->sad_4ref[ZARN_PART_16x16], cost[k], 256 * M);

    checker_inputs(run, "one difference sample of v");
    for (int v : {1, -1, (int)M, -(int)M}) {
        // A positive v starts from 0 and a negative one from the maximum, so adding v stays within
        // the sample range and does not wrap.
        flat(a, v > 0 ? 0 : (int)M);
        flat(b, v > 0 ? 0 : (int)M);
        a[5 * S + 6] = (pixel)(a[5 * S + 6] + v);
        // The changed sample is at row 5, column 6, and the size test drops blocks that do not
        // contain it. A single difference gives 16 coefficients of size |v|, which are summed and
        // halved: 8 for v = 1 and 2040 for v = 255.
        for (int i = 0; i < 8; i++) /* wherever the sample lies: 16 |v| / 2 */
            if (part_w[i] > 6 && part_h[i] > 5)
                expect("satd", (const void *)t->satd[i], t->satd[i](a, S, b, S), 8 * llabs(v));
        if (v == 1)
            expect("satd8[8x8]", (const void *)t->satd8[ZARN_PART_8x8], t->satd8[ZARN_PART_8x8](a, S, b, S), 16);
    }

    checker_inputs(run, "left half maximum, right half 0");
    for (int y = 0; y < 40; y++)
        for (int x = 0; x < 32; x++)
            a[y * S + x] = (pixel)(x % 8 < 4 ? M : 0);
    // Each 4x4 block is flat, so the lower half, the 4x4 energy, is 0. The step is visible to the
    // 8x8 transform alone: one coefficient of 32 M, scaled by a quarter to 8 M in the upper half.
    expect("hadamard_ac_energy[8x8]", (const void *)t->hadamard_ac_energy[ZARN_PART_8x8],
           (int64_t)t->hadamard_ac_energy[ZARN_PART_8x8](a, S), (int64_t)((8 * M) << 32));

    checker_inputs(run, "checkerboard of 0 and the maximum");
    for (int y = 0; y < 40; y++)
        for (int x = 0; x < 32; x++)
            a[y * S + x] = (pixel)((x + y) & 1 ? M : 0);
    // Now both halves see the pattern. Each of the four 4x4 blocks has one coefficient of 8 M, and
    // half their sum is 16 M. The 8x8 transform again has one of 32 M, giving 8 M.
    expect("hadamard_ac_energy[8x8]", (const void *)t->hadamard_ac_energy[ZARN_PART_8x8],
           (int64_t)t->hadamard_ac_energy[ZARN_PART_8x8](a, S), (int64_t)((8 * M) << 32 | (16 * M)));
    flat(b, 0);
    for (int i = 0; i < 8; i++) {
        // A 4x4 block at 8 bits has texture 3 * 3 * 2 * 255 = 4590. Half the samples differ by
        // 255, so the squared part is 8 * 65025 = 520200, and strength 50 adds 229500 for a total
        // of 749700.
        int64_t tex = (int64_t)(part_w[i] - 1) * (part_h[i] - 1) * 2 * M;
        expect("ssd_fgo (checkerboard)", (const void *)t->ssd_fgo[i], t->ssd_fgo[i](a, S, b, S, 50),
               M * M * part_w[i] * part_h[i] / 2 + 50 * tex);
    }
    // 32 rows form 31 neighbouring pairs, and in a checkerboard all 16 samples change by M in
    // each. At 8 bits that is 126480, far past a 16-bit total.
    expect("sad_vertical", (const void *)t->sad_vertical, t->sad_vertical(a, S, 32), 31 * 16 * M);
    flat(b, (int)M / 2);
    // Two equal flat blocks have neither difference nor texture, so even strength 50 must add
    // nothing. The second block starts one sample later, which is allowed for a 4-wide size.
    expect("ssd_fgo[4x4] (flat pair)", (const void *)t->ssd_fgo[ZARN_PART_4x4],
           t->ssd_fgo[ZARN_PART_4x4](b, S, b + 1, S, 50), 0);

    checker_inputs(run, "chroma neighbours: top 0, left maximum");
    pixel *rec = (pixel *)pc->out_p.data;
    ZARN_ALIGNED(16) int c3[4];
    flat(rec, 0, ZARN_RECON_STRIDE * RECON_ROWS);
    // Just the eight left neighbours become the maximum. The row above and the corner keep the 0
    // written by the fill.
    for (int y = 0; y < 8; y++)
        rec[RECON_BLOCK + y * ZARN_RECON_STRIDE - 1] = (pixel)M;
    pixel *src = (pixel *)pc->plane_b.data;
    // Quadrants with both edges average them: at 8 bits (4 * 0 + 4 * 255 + 4) / 8 = 128, which is
    // (M + 1) / 2. The upper right takes the row above, 0, and the lower left takes the left
    // column, M.
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) /* the DC prediction itself: quadrants (M+1)/2, 0, M, (M+1)/2 */
            src[y * ZARN_SOURCE_MB_STRIDE + x] = (pixel)(y < 4 ? (x < 4 ? (M + 1) / 2 : 0) : (x < 4 ? M : (M + 1) / 2));
    t->sad_intra3_8x8c(src, rec + RECON_BLOCK, c3);
    expect("sad_intra3_8x8c DC", (const void *)t->sad_intra3_8x8c, c3[0], 0);
    // Uses the same reconstruction again. If the first call left a prediction in the block, that
    // does no harm, because the neighbours lie outside it.
    t->satd_intra3_8x8c(src, rec + RECON_BLOCK, c3);
    expect("satd_intra3_8x8c DC", (const void *)t->satd_intra3_8x8c, c3[0], 0);
}

/* ---- The family ------------------------------------------------------------------------ */

static void check_pixel(checker_run *run)
{
    pixel_check pc;
    pc.run = run;
    // A cpu value of 0 gives the portable table. It is compared with the table for run->cpu, and
    // both are complete before a check reads them.
    zarn_pixel_kernels_init(0, &pc.por);
    zarn_pixel_kernels_init(run->cpu, &pc.mem);
    checker_buffer_init(&pc.plane_a, PLANE_BYTES);
    checker_buffer_init(&pc.plane_b, PLANE_BYTES);
    // The size is that of a reconstruction block in bytes. check_intra3 copies exactly this much
    // between the outputs and its snapshot, so its array and these two buffers must stay the same
    // size.
    checker_buffer_init(&pc.out_p, ZARN_RECON_STRIDE * RECON_ROWS * sizeof(pixel));
    checker_buffer_init(&pc.out_m, ZARN_RECON_STRIDE * RECON_ROWS * sizeof(pixel));

    /* In table order. */
    check_cmp_array(&pc, "sad", pc.mem.sad, pc.por.sad, 8, ref_sad, 1, 0, 0);
    // The three flags are align_a16, align_b16 and align_all. ssd needs both blocks aligned at 16
    // wide, whereas sad above needs just the source.
    check_cmp_array(&pc, "ssd", pc.mem.ssd, pc.por.ssd, 8, ref_ssd, 1, 1, 0);
    check_ssd_fgo(&pc);
    check_texture_energy(&pc);
    check_cmp_array(&pc, "satd", pc.mem.satd, pc.por.satd, 8, ref_satd, 0, 0, 0);
    // A null reference is passed here, so these seven entries are compared with each other and
    // never with a definition.
    check_cmp_array(&pc, "reserved_a", pc.mem.reserved_a, pc.por.reserved_a, 7, 0, 0, 0, 0);
    // Four entries, because an 8x8 transform needs blocks at least 8 samples wide and high.
    check_cmp_array(&pc, "satd8", pc.mem.satd8, pc.por.satd8, 4, ref_satd8_cmp, 0, 0, 0);
    /* ssd_rd .. fullpel_cost_4ref are working copies of slots checked here */
    check_cmp_array(&pc, "sad_aligned", pc.mem.sad_aligned, pc.por.sad_aligned, 8, ref_sad, 1, 1, 1);
    check_sad_vertical(&pc);
    check_dc_diff(&pc);
    check_satd8_and_satd(&pc);
    check_block_stats(&pc, "var_sums", pc.mem.var_sums, pc.por.var_sums, 0);
    check_diff_var(&pc);
    check_block_stats(&pc, "hadamard_ac_energy", pc.mem.hadamard_ac_energy, pc.por.hadamard_ac_energy, 1);
    check_ssd_interleaved(&pc);
    check_ssim_sums(&pc);
    check_ssim_combine(&pc);
    check_multi(&pc, "sad_3ref", 3, 0);
    check_multi(&pc, "sad_4ref", 4, 0);
    check_multi(&pc, "satd_3ref", 3, 1);
    check_multi(&pc, "satd_4ref", 4, 1);
    check_sea(&pc);
    check_intra3(&pc, "satd_intra3_16x16", pc.mem.satd_intra3_16x16, pc.por.satd_intra3_16x16, SHAPE_16x16, 1);
    check_intra3(&pc, "sad_intra3_16x16", pc.mem.sad_intra3_16x16, pc.por.sad_intra3_16x16, SHAPE_16x16, 0);
    check_intra3(&pc, "satd_intra3_4x4", pc.mem.satd_intra3_4x4, pc.por.satd_intra3_4x4, SHAPE_4x4, 1);
    check_intra3(&pc, "sad_intra3_4x4", pc.mem.sad_intra3_4x4, pc.por.sad_intra3_4x4, SHAPE_4x4, 0);
    // Uses the 8x8 chroma shape, as the 8x8c slots further down do. These are separate table
    // fields, so each is checked for itself.
    check_intra3(&pc, "satd_intra3_chroma", pc.mem.satd_intra3_chroma, pc.por.satd_intra3_chroma, SHAPE_8x8C, 1);
    check_intra3(&pc, "sad_intra3_chroma", pc.mem.sad_intra3_chroma, pc.por.sad_intra3_chroma, SHAPE_8x8C, 0);
    check_intra3(&pc, "satd_intra3_8x16c", pc.mem.satd_intra3_8x16c, pc.por.satd_intra3_8x16c, SHAPE_8x16C, 1);
    check_intra3(&pc, "sad_intra3_8x16c", pc.mem.sad_intra3_8x16c, pc.por.sad_intra3_8x16c, SHAPE_8x16C, 0);
    check_intra3(&pc, "satd_intra3_8x8c", pc.mem.satd_intra3_8x8c, pc.por.satd_intra3_8x8c, SHAPE_8x8C, 1);
    check_intra3(&pc, "sad_intra3_8x8c", pc.mem.sad_intra3_8x8c, pc.por.sad_intra3_8x8c, SHAPE_8x8C, 0);
    // The last argument is the metric of pred_cost: 2 for the 8x8 transform, and 0 for SAD on the
    // next line.
    check_intra3_8x8(&pc, "satd8_intra3_8x8", pc.mem.satd8_intra3_8x8, pc.por.satd8_intra3_8x8, 2);
    check_intra3_8x8(&pc, "sad_intra3_8x8", pc.mem.sad_intra3_8x8, pc.por.sad_intra3_8x8, 0);
    check_intra9_4x4(&pc, "satd_intra9_4x4", pc.mem.satd_intra9_4x4, 1);
    check_intra9_4x4(&pc, "sad_intra9_4x4", pc.mem.sad_intra9_4x4, 0);
    check_intra9_8x8(&pc, "satd8_intra9_8x8", pc.mem.satd8_intra9_8x8, 2);
    check_intra9_8x8(&pc, "sad_intra9_8x8", pc.mem.sad_intra9_8x8, 0);
    check_known_values(&pc, 0);
    // When the tables are equal byte for byte, the second pass would call the same functions with
    // the same inputs, so it is left out.
    if (memcmp(&pc.mem, &pc.por, sizeof(pc.por)))
        check_known_values(&pc, 1);

    // The four buffers live as long as the whole family, so they are released once all checks are
    // done.
    checker_buffer_free(&pc.plane_a);
    checker_buffer_free(&pc.plane_b);
    checker_buffer_free(&pc.out_p);
    checker_buffer_free(&pc.out_m);
}

// check_pixel is static, so this line is what makes it reachable from the checker.
CHECKER_FAMILY(pixel, "pixel", check_pixel)
