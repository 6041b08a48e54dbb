/*
 * check_mc_planes.cpp: the motion-compensation slots that move samples without
 * interpolating them (block and plane copies, chroma layouts, packed pixels),
 * aligned memory, integral images, the lowres downscale and the two
 * macroblock-tree steps. Each portable kernel is checked against the plain
 * definition of its job, each member against the portable kernel.
 */
#include "tests/checker/check_mc.h"

namespace {

/* Member output against portable output: the documented region, then the guard. */
void expect_member(mc_check *c, checker_slot *slot, out_pair *o, const pixel *m, const pixel *p,
                   intptr_t stride, int w, int h)
{
    // The caller runs the member only for a distinct slot. Otherwise o->m still holds the random
    // fill from the reset while o->p holds real output, so a comparison here would report a false
    // mismatch.
    if (!slot->b_distinct)
        return;
    mc_expect_block(c, slot, 1, "against the portable kernel", m, stride, p, stride, w, h);
    // The guard belongs to the whole buffer, not to the plane that m points at, so a copy with
    // several planes checks it again for each plane.
    checker_expect_guard(c->run, slot, 1, &o->m);
}

/* ---- Block copies and chroma layout -------------------------------------------------- */

void check_block_copy(mc_check *c, zarn_mc_copy_fn member, zarn_mc_copy_fn portable, int width,
                      int b_any_align, const char *name)
{
    // The portable kernel is judged against the source first. Its output buffer then becomes the
    // reference for the member, so a wrong portable kernel is reported as such and not only as a
    // disagreement between the two.
    checker_run *run = c->run;
    checker_slot slot;
    if (!checker_slot_begin(run, &slot, (const void *)member, (const void *)portable, mc_name, "%s", name))
        return;
    // Both sides use rows of 64 samples, and the buffers hold 18 of them. In the worst case, with
    // offset 15, width 16 and height 16, the last sample touched is 15 * 64 + 15 + 15 = 990 of
    // 1152.
    const int S = 64;
    checker_buffer src;
    checker_buffer_init(&src, sizeof(pixel) * S * 18);
    out_pair out;
    out_pair_init(&out, sizeof(pixel) * S * 18);
    pixel *s = (pixel *)src.data;
    for (int it = 0; it < checker_iterations(run); it++) {
        checker_fill_pixels(run, it % CHECKER_INPUT_COUNT, s, (size_t)S * 18);
        const int height = checker_rand_range(run, 1, 16);
        /* Source and destination rows are 16-byte aligned unless the slot
         * takes any alignment. */
        const int so = b_any_align ? checker_rand_range(run, 0, 15) : 0;
        // Drawn apart from the source offset, so the two sides are usually misaligned by different
        // amounts. A kernel that aligned one pointer and assumed the other followed would fail.
        const int dof = b_any_align ? checker_rand_range(run, 0, 15) : 0;
        checker_inputs(run, "height %d, source offset %d, destination offset %d", height, so, dof);
        out_pair_reset(run, &out);
        pixel *dp = (pixel *)out.p.data + dof, *dm = (pixel *)out.m.data + dof;
        portable(dp, S, s + so, S, height);
        mc_expect_block(c, &slot, 0, "against the source", dp, S, s + so, S, width, height);
        checker_expect_guard(run, &slot, 0, &out.p);
        // The whole buffers are compared here, not just the width by height block. Both started
        // with the same random content, so a stray member write between two rows shows up as a
        // difference although it stays inside the guard.
        if (slot.b_distinct) {
            member(dm, S, s + so, S, height);
            checker_expect_bytes(run, &slot, 1, "output buffer", out.m.data, out.p.data, out.p.size);
            checker_expect_guard(run, &slot, 1, &out.m);
        }
    }
    pixel *d = (pixel *)out.p.data;
    // The comma operator drops whatever the kernel returns and gives the lambda an int result. The
    // same form recurs in the other timing calls.
    checker_bench(run, &slot, member, portable, [&](auto fn) { return fn(d, S, s, S, 16), 0; });
    out_pair_free(&out);
    checker_buffer_free(&src);
}

// One source plane and one output pair serve the interleaving store and both splitting loads. Each
// iteration refills and resets what it uses, so nothing carries over from one slot to the next.
void check_chroma_layouts(mc_check *c)
{
    checker_run *run = c->run;
    const int S = 48;
    checker_buffer src;
    checker_buffer_init(&src, sizeof(pixel) * S * 16);
    pixel *s = (pixel *)src.data;
    out_pair out;
    out_pair_init(&out, sizeof(pixel) * S * 16);

    checker_slot slot;
    if (checker_slot_begin(run, &slot, (const void *)c->member.chroma_store_interleaved,
                           (const void *)c->portable.chroma_store_interleaved, mc_name,
                           "chroma_store_interleaved")) {
        /* U and V side by side in a reconstruction block. */
        ZARN_ALIGNED(64) pixel rec[ZARN_RECON_STRIDE * 16];
        for (int it = 0; it < checker_iterations(run); it++) {
            checker_fill_pixels(run, it % CHECKER_INPUT_COUNT, rec, ZARN_RECON_STRIDE * 16);
            // Even iterations use 8 rows and odd ones 16, the chroma heights of a macroblock in
            // 4:2:0 and 4:2:2.
            const int height = it & 1 ? 16 : 8;
            checker_inputs(run, "height %d", height);
            out_pair_reset(run, &out);
            pixel *dp = (pixel *)out.p.data, *dm = (pixel *)out.m.data;
            // U occupies columns 0 to 7 of the reconstruction rows and V columns 16 to 23, so both
            // pointers walk the same rows with the same stride.
            c->portable.chroma_store_interleaved(dp, S, rec, rec + 16, height);
            pixel want[16 * 16];
            for (int y = 0; y < height; y++)
                for (int x = 0; x < 8; x++) {
                    // Expected rows are packed 16 samples apart. For y = 1 and x = 2, want[20] is
                    // the U sample in column 2 of row 1, and want[21] is the V sample in column 18
                    // of that row.
                    want[y * 16 + 2 * x] = rec[y * ZARN_RECON_STRIDE + x];
                    want[y * 16 + 2 * x + 1] = rec[y * ZARN_RECON_STRIDE + 16 + x];
                }
            mc_expect_block(c, &slot, 0, "interleaved rows", dp, S, want, 16, 16, height);
            if (slot.b_distinct) {
                c->member.chroma_store_interleaved(dm, S, rec, rec + 16, height);
                checker_expect_bytes(run, &slot, 1, "output buffer", out.m.data, out.p.data, out.p.size);
                checker_expect_guard(run, &slot, 1, &out.m);
            }
        }
        int k = 0; /* each call takes the block a row further down */
        checker_bench(run, &slot, c->member.chroma_store_interleaved, c->portable.chroma_store_interleaved,
                      [&](auto fn) {
                          // The offset is k times half a row, at most three and a half rows. A
                          // call of 8 rows therefore stays inside the 16-row block for both U and
                          // V.
                          k = (k + 1) & 7;
                          return fn((pixel *)out.m.data, S, rec + k * ZARN_RECON_STRIDE / 2,
                                    rec + k * ZARN_RECON_STRIDE / 2 + 16, 8), 0;
                      });
    }

    // The two loads share a signature and differ in where they write. The loop picks the kernels,
    // the destination stride and the column of the second half together, and these must stay
    // matched.
    for (int recon = 0; recon < 2; recon++) {
        zarn_mc_split_fn m = recon ? c->member.chroma_load_split_recon : c->member.chroma_load_split_source;
        zarn_mc_split_fn p = recon ? c->portable.chroma_load_split_recon : c->portable.chroma_load_split_source;
        // A split kernel receives no destination stride: its arguments are the destination, the
        // source, the source stride and the height. Each slot implies its own layout, and ds and
        // v_at state it for the comparison.
        const int ds = recon ? ZARN_RECON_STRIDE : ZARN_SOURCE_MB_STRIDE;
        const int v_at = recon ? 16 : 8;
        if (!checker_slot_begin(run, &slot, (const void *)m, (const void *)p, mc_name,
                                recon ? "chroma_load_split_recon" : "chroma_load_split_source"))
            continue;
        for (int it = 0; it < checker_iterations(run); it++) {
            checker_fill_pixels(run, it % CHECKER_INPUT_COUNT, s, (size_t)S * 16);
            const int height = it & 1 ? 16 : 8;
            checker_inputs(run, "height %d", height);
            out_pair_reset(run, &out);
            pixel *dp = (pixel *)out.p.data, *dm = (pixel *)out.m.data;
            p(dp, s, S, height);
            // Rows are 32 samples apart, enough for the wider layout, whose second half ends at
            // column 16 + 7 = 23.
            pixel want[16 * 32];
            for (int y = 0; y < height; y++)
                for (int x = 0; x < 8; x++) {
                    want[y * 32 + x] = s[y * S + 2 * x];
                    want[y * 32 + v_at + x] = s[y * S + 2 * x + 1];
                }
            // Each half is compared on its own, since the columns between them are not part of the
            // portable kernel's result. For the member, the comparison of whole buffers below
            // covers those columns too.
            mc_expect_block(c, &slot, 0, "Cb half", dp, ds, want, 32, 8, height);
            mc_expect_block(c, &slot, 0, "Cr half", dp + v_at, ds, want + v_at, 32, 8, height);
            if (slot.b_distinct) {
                m(dm, s, S, height);
                checker_expect_bytes(run, &slot, 1, "output buffer", out.m.data, out.p.data, out.p.size);
                checker_expect_guard(run, &slot, 1, &out.m);
            }
        }
        int k = 0;
        checker_bench(run, &slot, m, p, [&](zarn_mc_split_fn fn) {
            // The start moves down by 0 to 7 rows, so the 8 rows read end at row 14 at the latest,
            // inside the 16 rows of the source.
            k = (k + 1) & 7;
            return fn((pixel *)out.m.data, s + k * S, S, 8), 0;
        });
    }
    out_pair_free(&out);
    checker_buffer_free(&src);
}

/* ---- Plane copies ---------------------------------------------------------------------- */

/* A caller's plane: any start, any stride not below its rows, possibly walked
 * bottom-up with a negative stride as flipped pictures are. */
struct source_plane {
    // Owned by the plane once source_plane_make has filled it in. The caller frees it; start is
    // merely a pointer into it.
    checker_buffer buf;
    // First sample of the picture's top row. With a negative stride this lies in the last row held
    // in memory, so it must not be taken for the start of the buffer.
    pixel *start;
    // In samples, not bytes. Row y begins at start + y * stride for either sign.
    intptr_t stride;
};

// Allocates a fresh buffer at each call, so each plane made has to be freed before the structure
// is filled again. The content follows the given input kind, while the padding, offset and
// direction are random.
void source_plane_make(mc_check *c, source_plane *sp, int kind, int row_samples, int rows)
{
    checker_run *run = c->run;
    // The padding is 0, 1, 2, 3, 7, 14 or 21 samples. Odd values make the alignment change from
    // row to row, and zero packs the rows with no gap between them.
    const int pad = checker_rand_range(run, 0, 3) * (checker_rand(run) & 1 ? 1 : 7);
    const intptr_t stride = row_samples + pad;
    const int offset = checker_rand_range(run, 0, 15);
    // Sized to exactly the offset plus the padded rows. When the padding is zero, the last sample
    // of the last row is also the last one in the buffer.
    checker_buffer_init(&sp->buf, sizeof(pixel) * (size_t)(offset + stride * rows));
    checker_fill_pixels(run, kind, (pixel *)sp->buf.data, (size_t)(offset + stride * rows));
    pixel *base = (pixel *)sp->buf.data + offset;
    // Three planes in four are walked top-down, the fourth bottom-up.
    if (checker_rand(run) & 3) {
        sp->start = base;
        sp->stride = stride;
    } else {
        // With 5 rows and a stride of 43, start is base + 172, and row 4 comes out at base + 172 -
        // 4 * 43 = base. The walk covers the same memory as the top-down case.
        sp->start = base + (rows - 1) * stride;
        sp->stride = -stride;
    }
}

/* Frame planes: 32-byte aligned rows with room beyond the width. */
intptr_t frame_stride(int w)
{
    // At least 64 samples stay free to the right of each row. A width of 40 gives 104, which
    // rounds up to a stride of 128.
    return ZARN_ALIGN(w + 64, 32);
}

// The six copies share one loop: draw sizes, build the sources, run the portable kernel and then
// the member, check the portable output sample by sample, and compare the member with it. Only the
// switches on kind know the differing signatures.
void check_plane_copies(mc_check *c)
{
    checker_run *run = c->run;
    // These values index the three tables below, whose entries must keep this order. The copy and
    // check switches treat SPLIT_V210 as their default, and the timing switch treats SPLIT_RGB so,
    // which means a new kind needs its own case in each.
    enum { COPY, SWAP, INTERLEAVE, SPLIT, SPLIT_RGB, SPLIT_V210, KINDS };
    static const char *const names[KINDS] = {"copy_plane", "copy_plane_swap_pairs", "copy_plane_interleave",
                                             "copy_plane_split", "copy_plane_split_rgb", "copy_plane_split_v210"};
    const void *members[KINDS] = {
        (const void *)c->member.copy_plane, (const void *)c->member.copy_plane_swap_pairs,
        (const void *)c->member.copy_plane_interleave, (const void *)c->member.copy_plane_split,
        (const void *)c->member.copy_plane_split_rgb, (const void *)c->member.copy_plane_split_v210};
    const void *portables[KINDS] = {
        (const void *)c->portable.copy_plane, (const void *)c->portable.copy_plane_swap_pairs,
        (const void *)c->portable.copy_plane_interleave, (const void *)c->portable.copy_plane_split,
        (const void *)c->portable.copy_plane_split_rgb, (const void *)c->portable.copy_plane_split_v210};
    for (int kind = 0; kind < KINDS; kind++) {
        checker_slot slot;
        if (!checker_slot_begin(run, &slot, members[kind], portables[kind], mc_name, "%s", names[kind]))
            continue;
        // Index 0 is the portable table and 1 the member's, matching the variable which in the
        // loop below.
        const zarn_mc_kernels *mc[2] = {&c->portable, &c->member};
        for (int it = 0; it < checker_iterations(run) / 2; it++) {
            const int input = it % CHECKER_INPUT_COUNT;
            /* Narrow and wide rows, multiples of the members' steps and not. */
            int w = it % 3 == 0 ? checker_rand_range(run, 1, 40) : checker_rand_range(run, 1, 320);
            const int h = checker_rand_range(run, 1, 5);
            // Odd widths round up to the next even one, so 5 becomes 6 and 6 stays 6.
            if (kind == SPLIT_V210)
                w = 2 * ((w + 1) / 2);
            // Samples per pixel of packed RGB input. With 4, the last sample of each pixel is read
            // past and reaches none of the three output planes. Other kinds ignore the value.
            const int pixel_units = checker_rand(run) & 1 ? 4 : 3;
            /* Destination planes: up to three, with their own strides. */
            const int outputs = kind == COPY || kind == SWAP || kind == INTERLEAVE ? 1
                              : kind == SPLIT_RGB ? 3 : 2;
            // For pair swapping and interleaving, w counts pairs, so a row of output holds twice
            // as many samples. The stride has to come from this number, not from w.
            const int out_w = kind == SWAP || kind == INTERLEAVE ? 2 * w : w;
            const intptr_t ds = frame_stride(out_w);
            out_pair out;
            // The output planes lie one after another in a single buffer: plane j starts at j * ds
            // * h. Both the calls and the checks below rely on this layout.
            out_pair_init(&out, sizeof(pixel) * (size_t)(ds * h * outputs));
            source_plane sa, sb;
            // Row length of the source in samples. Zero stands for the packed 10-bit words, whose
            // length is worked out separately in the next branch.
            const int src_row = kind == COPY ? w : kind == SWAP || kind == SPLIT ? 2 * w
                              : kind == INTERLEAVE ? w : kind == SPLIT_RGB ? pixel_units * w : 0;
            if (kind == SPLIT_V210) {
                /* Rows of 32-bit words, two per three luma samples, any bits. */
                source_plane_make(c, &sa, input, 8 * ((w + 2) / 3) / (int)sizeof(pixel), h);
                // Replaces the sample fill across the entire buffer. The top two bits of each word
                // become random as well, which shows whether a kernel lets them leak into a 10-bit
                // field.
                checker_fill_bytes(run, sa.buf.data, sa.buf.size);
            } else {
                source_plane_make(c, &sa, input, src_row, h);
            }
            // Built for each kind although only interleaving copies from it, because the row
            // pointer b and the release below use it unconditionally. A zero row length becomes 1,
            // so the plane is never empty.
            source_plane_make(c, &sb, input, src_row ? src_row : 1, h);
            checker_inputs(run, "%s planes, %dx%d, source strides %d %d, %d bytes per pixel",
                           checker_input_name(input), w, h, (int)sa.stride, (int)sb.stride, pixel_units);
            out_pair_reset(run, &out);
            // The portable pass comes first and the member's pass is skipped when the slot is not
            // distinct. Both read the same sources and write to the same offsets of their own
            // buffers.
            for (int which = 0; which < 2; which++) {
                if (which && !slot.b_distinct)
                    break;
                pixel *d = (pixel *)(which ? out.m.data : out.p.data);
                const zarn_mc_kernels *k = mc[which];
                switch (kind) {
                case COPY: k->copy_plane(d, ds, sa.start, sa.stride, w, h); break;
                case SWAP: k->copy_plane_swap_pairs(d, ds, sa.start, sa.stride, w, h); break;
                case INTERLEAVE:
                    k->copy_plane_interleave(d, ds, sa.start, sa.stride, sb.start, sb.stride, w, h);
                    break;
                case SPLIT: k->copy_plane_split(d, ds, d + ds * h, ds, sa.start, sa.stride, w, h); break;
                case SPLIT_RGB:
                    k->copy_plane_split_rgb(d, ds, d + ds * h, ds, d + 2 * ds * h, ds, sa.start,
                                            sa.stride, pixel_units, w, h);
                    break;
                default: {
                    /* Word rows from the buffer's start (a 64-byte boundary). */
                    uint32_t *words = (uint32_t *)sa.buf.data;
                    // Counted in 32-bit words, with no padding between rows. The random start and
                    // stride of the source plane are not used here, and since they only make the
                    // buffer larger, the packed rows fit.
                    const intptr_t row_words = 2 * ((w + 2) / 3);
                    k->copy_plane_split_v210(d, ds, d + ds * h, ds, words, row_words, w, h);
                    break;
                }
                }
            }
            /* The definition of each copy, sample by sample. */
            const pixel *dp = (const pixel *)out.p.data;
            // Cleared at the first wrong sample, which ends all the loops, so a broken kernel
            // gives one report per iteration and not thousands.
            int ok = 1;
            for (int y = 0; y < h && ok; y++) {
                // The same expression serves flipped planes, where the stride is negative and
                // later rows lie at lower addresses.
                const pixel *a = sa.start + y * sa.stride, *b = sb.start + y * sb.stride;
                for (int x = 0; x < w && ok; x++) {
                    // Up to three samples are checked per position, and n says how many of them
                    // the kind fills in.
                    int got[3] = {0, 0, 0}, want[3] = {0, 0, 0}, n = 1;
                    switch (kind) {
                    case COPY: got[0] = dp[y * ds + x]; want[0] = a[x]; break;
                    case SWAP:
                        got[0] = dp[y * ds + 2 * x]; want[0] = a[2 * x + 1];
                        got[1] = dp[y * ds + 2 * x + 1]; want[1] = a[2 * x]; n = 2;
                        break;
                    case INTERLEAVE:
                        got[0] = dp[y * ds + 2 * x]; want[0] = a[x];
                        got[1] = dp[y * ds + 2 * x + 1]; want[1] = b[x]; n = 2;
                        break;
                    case SPLIT:
                        got[0] = dp[y * ds + x]; want[0] = a[2 * x];
                        // The second plane begins h rows below the first, so its row y is row h +
                        // y of the buffer.
                        got[1] = dp[(h + y) * ds + x]; want[1] = a[2 * x + 1]; n = 2;
                        break;
                    case SPLIT_RGB:
                        for (int j = 0; j < 3; j++) {
                            // Plane j starts j * h rows down. With h = 5, row 1 of the third plane
                            // is buffer row 11.
                            got[j] = dp[(j * h + y) * ds + x];
                            // With four samples per pixel, x = 3 reads samples 12, 13 and 14 and
                            // leaves 15 out.
                            want[j] = a[pixel_units * x + j];
                        }
                        n = 3;
                        break;
                    default: {
                        const uint32_t *words = (const uint32_t *)sa.buf.data;
                        // Each group of three positions takes one word pair. For w = 6 a row is 4
                        // words long, and x = 4 selects words 2 and 3 of its row.
                        const uint32_t *row = words + y * 2 * ((w + 2) / 3) + 2 * (x / 3);
                        /* Luma is the second, fourth and sixth 10-bit field of
                         * a word pair; chroma the first, third and fifth. */
                        const int fields[6] = {(int)(row[0] & 0x3ff), (int)((row[0] >> 10) & 0x3ff),
                                               (int)((row[0] >> 20) & 0x3ff), (int)(row[1] & 0x3ff),
                                               (int)((row[1] >> 10) & 0x3ff), (int)((row[1] >> 20) & 0x3ff)};
                        // The position within the group picks the field: x = 4 has remainder 1, so
                        // luma is fields[3] and chroma fields[2]. The cast narrows the field to
                        // the sample type, as storing it in a plane does.
                        got[0] = dp[y * ds + x]; want[0] = (pixel)fields[2 * (x % 3) + 1];
                        got[1] = dp[(h + y) * ds + x]; want[1] = (pixel)fields[2 * (x % 3)]; n = 2;
                        break;
                    }
                    }
                    for (int j = 0; j < n && ok; j++)
                        ok = checker_expect_int(run, &slot, 0, "sample", got[j], want[j]);
                }
            }
            checker_expect_guard(run, &slot, 0, &out.p);
            // Only the columns that hold picture samples are compared, plane by plane. Unlike the
            // block copies, a member may write into the spare room between the row's end and the
            // stride; the guard still stops it at the end of the buffer.
            if (slot.b_distinct)
                for (int j = 0; j < outputs; j++)
                    expect_member(c, &slot, &out, (pixel *)out.m.data + j * ds * h,
                                  (pixel *)out.p.data + j * ds * h, ds,
                                  kind == SWAP || kind == INTERLEAVE ? 2 * w : w, h);
            checker_buffer_free(&sa.buf);
            checker_buffer_free(&sb.buf);
            out_pair_free(&out);
        }
        // The condition also keeps the large buffers below from being allocated when no timing was
        // asked for.
        if (run->b_bench && kind != SPLIT_V210) {
            /* Eight rows of a 1920-wide picture as picture import copies them;
             * each call starts one row further down, so the input changes. */
            enum { W = 1920, ROWS = 8, SPAN = 16 };
            checker_buffer a, b, d;
            // Sized for the widest use, packed RGB. The other kinds use rows of at most 2 * W
            // samples from the same buffer.
            checker_buffer_init(&a, sizeof(pixel) * 4 * W * SPAN);
            checker_buffer_init(&b, sizeof(pixel) * W * SPAN);
            checker_buffer_init(&d, sizeof(pixel) * 3 * 2 * W * ROWS);
            checker_fill_pixels(run, CHECKER_INPUT_SMOOTH, (pixel *)a.data, (size_t)4 * W * SPAN);
            checker_fill_pixels(run, CHECKER_INPUT_SMOOTH, (pixel *)b.data, (size_t)W * SPAN);
            pixel *pa = (pixel *)a.data, *pb = (pixel *)b.data, *pd = (pixel *)d.data;
            int row = 0;
            // The mask is 16 - 8 - 1 = 7, so row runs through 1 to 7 and back to 0. The 8 rows
            // read then end at row 14 at the latest, within the span of 16.
            auto next = [&]() { return row = (row + 1) & (SPAN - ROWS - 1); };
            switch (kind) {
            case COPY:
                checker_bench(run, &slot, c->member.copy_plane, c->portable.copy_plane,
                              [&](auto fn) { return fn(pd, W, pa + next() * W, W, W, ROWS), 0; });
                break;
            case SWAP:
                checker_bench(run, &slot, c->member.copy_plane_swap_pairs, c->portable.copy_plane_swap_pairs,
                              [&](auto fn) { return fn(pd, 2 * W, pa + next() * 2 * W, 2 * W, W / 2, ROWS), 0; });
                break;
            case INTERLEAVE:
                checker_bench(run, &slot, c->member.copy_plane_interleave, c->portable.copy_plane_interleave,
                              [&](auto fn) {
                                  // Taken once and kept, because both sources have to start at the
                                  // same row. Calling next() in each argument would advance it
                                  // twice, in an unspecified order.
                                  int r = next();
                                  return fn(pd, W, pa + r * (W / 2), W / 2, pb + r * (W / 2), W / 2, W / 2, ROWS), 0;
                              });
                break;
            case SPLIT:
                checker_bench(run, &slot, c->member.copy_plane_split, c->portable.copy_plane_split,
                              [&](auto fn) { return fn(pd, W / 2, pd + W * ROWS, W / 2, pa + next() * W, W, W / 2, ROWS), 0; });
                break;
            // Only the RGB split is left at this point, timed with three samples per pixel.
            default:
                checker_bench(run, &slot, c->member.copy_plane_split_rgb, c->portable.copy_plane_split_rgb,
                              [&](auto fn) {
                                  return fn(pd, W, pd + W * ROWS, W, pd + 2 * W * ROWS, W, pa + next() * 3 * W,
                                            3 * W, 3, W, ROWS), 0;
                              });
                break;
            }
            checker_buffer_free(&a);
            checker_buffer_free(&b);
            checker_buffer_free(&d);
        }
    }
}

} // namespace

void check_mc_copies(mc_check *c)
{
    check_block_copy(c, c->member.copy[ZARN_PART_16x16], c->portable.copy[ZARN_PART_16x16], 16, 0, "copy[16x16]");
    // Among these indices the 8x8 and 4x4 copies are real slots. For any other, checker_slot_begin
    // must decline; if it accepts, the slot holds a kernel where none belongs, and that is
    // reported as a member failure.
    for (int i = 1; i < 7; i++) {
        checker_slot slot;
        if (i == ZARN_PART_8x8 || i == ZARN_PART_4x4)
            check_block_copy(c, c->member.copy[i], c->portable.copy[i], i == ZARN_PART_8x8 ? 8 : 4,
                             0, i == ZARN_PART_8x8 ? "copy[8x8]" : "copy[4x4]");
        else if (checker_slot_begin(c->run, &slot, (const void *)c->member.copy[i],
                                    (const void *)c->portable.copy[i], mc_name, "copy[%s]",
                                    checker_part_name(i)))
            checker_fail(c->run, &slot, 1, "a copy slot without a width of its own is filled");
    }
    // Only this call sets b_any_align, which makes both offsets random; the other block copies run
    // at offset zero.
    check_block_copy(c, c->member.copy_16x16_any_align, c->portable.copy_16x16_any_align, 16, 1,
                     "copy_16x16_any_align");
    check_chroma_layouts(c);
    check_plane_copies(c);
}

/* ---- Prefetch, aligned memory, integral images, lowres ------------------------------------ */

namespace {

void check_prefetch(mc_check *c)
{
    checker_run *run = c->run;
    checker_buffer b;
    checker_buffer_init(&b, sizeof(pixel) * 256 * 48);
    // Starts 8 rows into the 48-row buffer, so there are samples on both sides of the pointer. The
    // second plane handed to the source prefetches is another 24 rows down, at row 32.
    pixel *p = (pixel *)b.data + 8 * 256;
    /* Hints only: they must run without touching the samples. */
    zarn_mc_prefetch_source_fn sources[2][2] = {
        {c->member.prefetch_source_420, c->portable.prefetch_source_420},
        {c->member.prefetch_source_422, c->portable.prefetch_source_422}};
    for (int i = 0; i < 2; i++) {
        checker_slot slot;
        if (!checker_slot_begin(run, &slot, (const void *)sources[i][0], (const void *)sources[i][1],
                                mc_name, i ? "prefetch_source_422" : "prefetch_source_420"))
            continue;
        // Goes through four neighbouring macroblock columns, so that a kernel choosing its
        // addresses by the low bits of mb_x takes several of its choices. There is no output to
        // compare, so what counts is that the calls return and the guard is intact.
        for (int mb_x = 0; mb_x < 4; mb_x++)
            sources[i][0](p, 256, p + 24 * 256, 256, mb_x);
        checker_expect_guard(run, &slot, 1, &b);
    }
    checker_slot slot;
    if (checker_slot_begin(run, &slot, (const void *)c->member.prefetch_reference,
                           (const void *)c->portable.prefetch_reference, mc_name, "prefetch_reference")) {
        // The last argument is given both of its values, 0 and 1.
        c->member.prefetch_reference(p, 256, 0);
        c->member.prefetch_reference(p, 256, 1);
        checker_expect_guard(run, &slot, 1, &b);
    }
    checker_buffer_free(&b);
}

void check_aligned_memory(mc_check *c)
{
    checker_run *run = c->run;
    // The buffers are 64 bytes longer than the largest block. The largest offsets, 48 for copies
    // and 32 for clearing, therefore still leave room for all 8192 bytes.
    const size_t max = 8192;
    checker_buffer src;
    checker_buffer_init(&src, max + 64);
    out_pair out;
    out_pair_init(&out, max + 64);
    checker_slot slot;
    if (checker_slot_begin(run, &slot, (const void *)c->member.copy_aligned,
                           (const void *)c->portable.copy_aligned, mc_name, "copy_aligned")) {
        for (int it = 0; it < checker_iterations(run); it++) {
            /* Multiples of 16 bytes on 16-byte boundaries. */
            const size_t n = 16 * (size_t)checker_rand_range(run, 1, (int)(max / 16));
            const size_t so = 16 * (size_t)checker_rand_range(run, 0, 3);
            const size_t dof = 16 * (size_t)checker_rand_range(run, 0, 3);
            checker_fill_bytes(run, src.data, src.size);
            checker_inputs(run, "%zu bytes, source offset %zu, destination offset %zu", n, so, dof);
            out_pair_reset(run, &out);
            void *rp = c->portable.copy_aligned(out.p.data + dof, src.data + so, n);
            // The kernel follows the memcpy convention of returning its destination, and a caller
            // may use that result. The comparison is turned into 0 or 1 so that the integer check
            // can report it.
            checker_expect_int(run, &slot, 0, "returns the destination", rp == out.p.data + dof, 1);
            checker_expect_bytes(run, &slot, 0, "copied bytes", out.p.data + dof, src.data + so, n);
            // Comparing the complete buffers also covers the bytes before the offset and after the
            // copied block, which must keep their random values.
            if (slot.b_distinct) {
                void *rm = c->member.copy_aligned(out.m.data + dof, src.data + so, n);
                checker_expect_int(run, &slot, 1, "returns the destination", rm == out.m.data + dof, 1);
                checker_expect_bytes(run, &slot, 1, "output buffer", out.m.data, out.p.data, out.p.size);
                checker_expect_guard(run, &slot, 1, &out.m);
            }
        }
        uint8_t *d = out.p.data, *s = src.data;
        // This kernel returns a pointer, so the lambda converts it to an int in place of the comma
        // form used elsewhere.
        checker_bench(run, &slot, c->member.copy_aligned, c->portable.copy_aligned,
                      [&](auto fn) { return (int)(intptr_t)fn(d, s, 4096); });
    }
    if (checker_slot_begin(run, &slot, (const void *)c->member.zero_aligned,
                           (const void *)c->portable.zero_aligned, mc_name, "zero_aligned")) {
        for (int it = 0; it < checker_iterations(run); it++) {
            /* Positive multiples of 128 bytes on 32-byte boundaries. */
            const size_t n = 128 * (size_t)checker_rand_range(run, 1, (int)(max / 128));
            const size_t dof = 32 * (size_t)checker_rand_range(run, 0, 1);
            checker_inputs(run, "%zu bytes, destination offset %zu", n, dof);
            // The random fill matters here: in a buffer that was already zero, a kernel that
            // cleared too little would pass.
            out_pair_reset(run, &out);
            c->portable.zero_aligned(out.p.data + dof, n);
            // Counts the leading zero bytes, so a failure shows where clearing stopped. If byte
            // 130 of 256 was left as it was and is not zero, the report is 130 against 256.
            size_t first = 0;
            while (first < n && !out.p.data[dof + first])
                first++;
            checker_expect_int(run, &slot, 0, "bytes cleared", (int64_t)first, (int64_t)n);
            checker_expect_guard(run, &slot, 0, &out.p);
            if (slot.b_distinct) {
                c->member.zero_aligned(out.m.data + dof, n);
                checker_expect_bytes(run, &slot, 1, "output buffer", out.m.data, out.p.data, out.p.size);
                checker_expect_guard(run, &slot, 1, &out.m);
            }
        }
        uint8_t *d = out.p.data;
        checker_bench(run, &slot, c->member.zero_aligned, c->portable.zero_aligned,
                      [&](auto fn) { return fn(d, 4096), 0; });
    }
    out_pair_free(&out);
    checker_buffer_free(&src);
}

// Sums are accumulated in place, so each kernel works in its own copy of the same random rows.
// Those rows stand in for sums built earlier, and being arbitrary 16-bit values they make
// wrap-around common.
void check_integral(mc_check *c)
{
    checker_run *run = c->run;
    /* Rows of a 32-sample-bordered plane: strides as frames have them. */
    const int max_stride = 256 + 64;
    checker_buffer pix;
    checker_buffer_init(&pix, sizeof(pixel) * max_stride);
    out_pair out;
    // Twenty rows at the largest stride. The highest row in use is row 10, where the 4v step puts
    // its second output, clear of rows 0 to 8 that it reads.
    out_pair_init(&out, sizeof(uint16_t) * max_stride * 20);
    for (int slot_i = 0; slot_i < 4; slot_i++) {
        static const char *const names[4] = {"integral_4h", "integral_8h", "integral_4v", "integral_8v"};
        const void *m = slot_i == 0 ? (const void *)c->member.integral_4h : slot_i == 1 ? (const void *)c->member.integral_8h
                      : slot_i == 2 ? (const void *)c->member.integral_4v : (const void *)c->member.integral_8v;
        const void *p = slot_i == 0 ? (const void *)c->portable.integral_4h : slot_i == 1 ? (const void *)c->portable.integral_8h
                      : slot_i == 2 ? (const void *)c->portable.integral_4v : (const void *)c->portable.integral_8v;
        checker_slot slot;
        if (!checker_slot_begin(run, &slot, m, p, mc_name, "%s", names[slot_i]))
            continue;
        for (int it = 0; it < checker_iterations(run); it++) {
            // Multiples of 32 from 96 to 320.
            const intptr_t s = 32 * checker_rand_range(run, 3, max_stride / 32);
            checker_fill_pixels(run, it % CHECKER_INPUT_COUNT, (pixel *)pix.data, (size_t)max_stride);
            checker_inputs(run, "%s row, stride %d", checker_input_name(it % CHECKER_INPUT_COUNT), (int)s);
            out_pair_reset(run, &out);
            uint16_t *sums[2] = {(uint16_t *)out.p.data, (uint16_t *)out.m.data};
            /* Horizontal steps write row 1 from row 0; vertical steps read
             * rows 0..8 (sum8) and write row 0 and, for 4v, a sum4 row. */
            for (int which = 0; which < 2; which++) {
                if (which && !slot.b_distinct)
                    break;
                const zarn_mc_kernels *k = which ? &c->member : &c->portable;
                uint16_t *sum = sums[which];
                if (slot_i == 0)
                    k->integral_4h(sum + s, (pixel *)pix.data, s);
                else if (slot_i == 1)
                    k->integral_8h(sum + s, (pixel *)pix.data, s);
                else if (slot_i == 2)
                    k->integral_4v(sum, sum + 10 * s, s);
                else
                    k->integral_8v(sum, s);
            }
            /* The definition, in wrapping 16-bit arithmetic, over the row
             * above (which the step leaves as it was). */
            const uint16_t *got = sums[0];
            // Stops the check at the first wrong sum, as in the plane copies.
            int ok = 1;
            if (slot_i < 2) {
                const int n = slot_i ? 8 : 4;
                const pixel *px = (const pixel *)pix.data;
                // The bound keeps the window inside the row: with s = 96 and n = 8 the last x is
                // 87, and its window ends at sample 94. The columns after that are left out of the
                // check.
                for (intptr_t x = 0; x < s - n && ok; x++) {
                    int v = 0;
                    for (int j = 0; j < n; j++)
                        v += px[x + j];
                    // The cast reduces the total modulo 65536. A window sum of 2040 under a
                    // previous value of 65000 makes 67040, which is stored as 1504.
                    ok = checker_expect_int(run, &slot, 0, "sum", got[s + x],
                                            (uint16_t)(v + got[x]));
                }
            }
            checker_expect_guard(run, &slot, 0, &out.p);
            if (slot.b_distinct) {
                // Enough rows to include both what a step writes and what it reads, so a member
                // that damaged its input rows is caught too. For 4v, 11 rows reach the separate
                // output in row 10.
                const intptr_t rows = slot_i == 2 ? 11 : slot_i == 3 ? 9 : 2;
                // The last 8 columns of each row are left out, since a window of 8 samples
                // starting there would run past the row.
                for (intptr_t r = 0; r < rows; r++)
                    ok &= checker_expect_bytes(run, &slot, 1, "sum row", sums[1] + r * s, sums[0] + r * s,
                                               sizeof(uint16_t) * (size_t)(s - 8));
                checker_expect_guard(run, &slot, 1, &out.m);
            }
        }
        /* a 256-sample row; each call reads the pixel row one sample further on */
        const intptr_t bs = 256;
        uint16_t *bsum = (uint16_t *)out.m.data;
        pixel *bpix = (pixel *)pix.data;
        int k = 0;
        if (slot_i == 0)
            checker_bench(run, &slot, c->member.integral_4h, c->portable.integral_4h,
                          [&](auto fn) { return fn(bsum + bs, bpix + (k = (k + 1) & 7), bs), 0; });
        else if (slot_i == 1)
            checker_bench(run, &slot, c->member.integral_8h, c->portable.integral_8h,
                          [&](auto fn) { return fn(bsum + bs, bpix + (k = (k + 1) & 7), bs), 0; });
        else if (slot_i == 2)
            checker_bench(run, &slot, c->member.integral_4v, c->portable.integral_4v,
                          [&](auto fn) { return fn(bsum + (k = (k + 1) & 7), bsum + 10 * bs, bs), 0; });
        else
            checker_bench(run, &slot, c->member.integral_8v, c->portable.integral_8v,
                          [&](auto fn) { return fn(bsum + (k = (k + 1) & 7), bs), 0; });
    }
    out_pair_free(&out);
    checker_buffer_free(&pix);
}

void check_lowres(mc_check *c)
{
    checker_run *run = c->run;
    checker_slot slot;
    if (!checker_slot_begin(run, &slot, (const void *)c->member.lowres_core,
                            (const void *)c->portable.lowres_core, mc_name, "lowres_core"))
        return;
    const int max_w = 64, max_h = 16;
    // The source rows are twice as wide as the output rows, and both have 64 samples to spare.
    // That also covers the sample one past the doubled width, which the right-shifted phases read.
    const intptr_t ss = 2 * max_w + 64, ds = max_w + 64;
    checker_buffer src;
    checker_buffer_init(&src, sizeof(pixel) * (size_t)(ss * (2 * max_h + 2)));
    // Size of one output plane, with one row more than the tallest case. The four planes follow
    // each other in a single buffer at this distance.
    const size_t plane = (size_t)(ds * (max_h + 1));
    out_pair out;
    out_pair_init(&out, sizeof(pixel) * plane * 4);
    pixel *s = (pixel *)src.data;
    for (int it = 0; it < checker_iterations(run); it++) {
        checker_fill_pixels(run, it % CHECKER_INPUT_COUNT, s, (size_t)(ss * (2 * max_h + 2)));
        /* Lowres widths are half a macroblock multiple. */
        const int w = 8 * checker_rand_range(run, 1, max_w / 8), h = checker_rand_range(run, 1, max_h);
        checker_inputs(run, "%s source, %dx%d", checker_input_name(it % CHECKER_INPUT_COUNT), w, h);
        out_pair_reset(run, &out);
        pixel *dp[4], *dm[4];
        // Plane k receives phase k, in the order in which the kernel takes its four destinations.
        for (int k = 0; k < 4; k++) {
            dp[k] = (pixel *)out.p.data + k * plane;
            dm[k] = (pixel *)out.m.data + k * plane;
        }
        c->portable.lowres_core(s, dp[0], dp[1], dp[2], dp[3], ss, ds, w, h);
        int ok = 1;
        for (int y = 0; y < h && ok; y++)
            for (int x = 0; x < w && ok; x++)
                for (int k = 0; k < 4 && ok; k++) {
                    /* Phase k: the half-size sample shifted by half a sample
                     * right (k & 1) and down (k & 2), as a mean of two
                     * vertical means. */
                    const pixel *r0 = s + (2 * y + (k >> 1)) * ss + 2 * x + (k & 1), *r1 = r0 + ss;
                    // The order of rounding is part of the result. With 0 and 0 above 1 and 0,
                    // left is 1, right is 0 and the output is 1, while a single rounded mean of
                    // all four would give 0. A member has to average vertically first.
                    const int left = (r0[0] + r1[0] + 1) >> 1, right = (r0[1] + r1[1] + 1) >> 1;
                    ok = checker_expect_int(run, &slot, 0, "sample", dp[k][y * ds + x],
                                            (left + right + 1) >> 1);
                }
        checker_expect_guard(run, &slot, 0, &out.p);
        // The comparison by plane comes first because it reports the sample at fault. The byte
        // comparison after it covers the room beside and below the planes, where members must not
        // write either.
        if (slot.b_distinct) {
            c->member.lowres_core(s, dm[0], dm[1], dm[2], dm[3], ss, ds, w, h);
            for (int k = 0; k < 4; k++)
                mc_expect_block(c, &slot, 1, "against the portable kernel", dm[k], ds, dp[k], ds, w, h);
            checker_expect_bytes(run, &slot, 1, "samples right of the planes", out.m.data, out.p.data,
                                 out.p.size);
            checker_expect_guard(run, &slot, 1, &out.m);
        }
    }
    pixel *d = (pixel *)out.p.data;
    checker_bench(run, &slot, c->member.lowres_core, c->portable.lowres_core, [&](auto fn) {
        return fn(s, d, d + plane, d + 2 * plane, d + 3 * plane, ss, ds, max_w, max_h), 0;
    });
    out_pair_free(&out);
    checker_buffer_free(&src);
}

} // namespace

void check_mc_memory_lowres(mc_check *c)
{
    check_prefetch(c);
    check_aligned_memory(c);
    check_integral(c);
    check_lowres(c);
}

/* ---- Macroblock tree ------------------------------------------------------------------------- */

void check_mc_mbtree(mc_check *c)
{
    checker_run *run = c->run;
    const int len = 37; /* not a multiple of the members' steps */
    checker_slot slot;
    if (checker_slot_begin(run, &slot, (const void *)c->member.mbtree_propagate_amounts,
                           (const void *)c->portable.mbtree_propagate_amounts, mc_name,
                           "mbtree_propagate_amounts")) {
        /* Members read and write up to 7 elements past len. */
        ZARN_ALIGNED(32) uint16_t in[len + 8], intra[len + 8], inter[len + 8], qscale[len + 8];
        out_pair out;
        // Same length as the inputs. A member stepping by 8 rounds 37 up to 40 elements, which
        // stays within the 45 available.
        out_pair_init(&out, sizeof(int16_t) * (len + 8));
        for (int it = 0; it < checker_iterations(run); it++) {
            for (int i = 0; i < len + 8; i++) {
                in[i] = (uint16_t)checker_rand_range(run, 0, it & 1 ? 32767 : 2000);
                /* Every fourth run takes the costs and scales to their limits:
                 * the product then passes 2^31 before its conversion. */
                const int b_extreme = it % 4 == 3;
                // Indices 3, 14, 25 and 36 get no intra cost, which tests the guard against
                // dividing by zero, including in the last element before len.
                intra[i] = (uint16_t)(i % 11 == 3 ? 0 : checker_rand_range(run, 1, b_extreme ? 0xffff : 0x3fff));
                // All 16 bits are random. The low 14 are the cost and the top two are list flags,
                // so a kernel that forgot the mask would read costs that are far too high.
                inter[i] = (uint16_t)checker_rand_range(run, 0, 0xffff);
                // In each group of four iterations the upper limit is 512 for the first two, 4096
                // for the third and 65535 for the last.
                qscale[i] = (uint16_t)checker_rand_range(run, 0, b_extreme ? 0xffff : it & 2 ? 4096 : 512);
            }
            float fps = (float)checker_rand_range(run, 1, 400) / 100.0f;
            checker_inputs(run, "fps factor %g, %s amounts", fps, it & 1 ? "large" : "small");
            out_pair_reset(run, &out);
            int16_t *dp = (int16_t *)out.p.data, *dm = (int16_t *)out.m.data;
            c->portable.mbtree_propagate_amounts(dp, in, intra, inter, qscale, &fps, len);
            for (int i = 0; i < len; i++) {
                /* In single precision: the amount times the share of the
                 * intra cost that inter prediction saves; nothing without cost. */
                const int inter_cost = ZARN_MIN(intra[i], inter[i] & 0x3fff);
                int want = 0;
                if (intra[i]) {
                    // The cast comes before the multiplication because two 16-bit values would
                    // otherwise be multiplied as int, and 65535 * 65535 = 4294836225 overflows
                    // that. It does fit in 32 unsigned bits.
                    const float amount = (float)in[i] + (float)((uint32_t)intra[i] * qscale[i]) * fps;
                    // With in = 1000, intra = 400, inter = 100, qscale = 2 and fps = 1, amount is
                    // 1800 and three quarters of it, 1350, is passed on. The order of the steps
                    // matters, because each rounds in single precision and the results are
                    // compared exactly.
                    const float r = amount * (float)(intra[i] - inter_cost) / (float)intra[i] + 0.5f;
                    // Since r is not negative, adding 0.5 and truncating rounds to nearest. The
                    // limit is tested while the value is still a float: with qscale = 256 the
                    // example gives 77550, stored as 32767.
                    want = r >= 32767.0f ? 32767 : (int)r;
                }
                if (!checker_expect_int(run, &slot, 0, "amount", dp[i], want))
                    break;
            }
            checker_expect_guard(run, &slot, 0, &out.p);
            if (slot.b_distinct) {
                c->member.mbtree_propagate_amounts(dm, in, intra, inter, qscale, &fps, len);
                /* The members repeat the portable single-precision steps in
                 * their order: streams must not depend on the processor. */
                checker_expect_bytes(run, &slot, 1, "amounts", out.m.data, out.p.data, out.p.size);
            }
        }
        int k = 0; /* the frame-rate factor changes from call to call */
        checker_bench(run, &slot, c->member.mbtree_propagate_amounts, c->portable.mbtree_propagate_amounts,
                      [&](auto fn) {
                          // The factor takes values from 0.5 to 2.25 in steps of a quarter. It
                          // lives inside the lambda because the kernel takes its address.
                          float f = 0.5f + 0.25f * (float)(k = (k + 1) & 7);
                          return fn((int16_t *)out.m.data, in, intra, inter, qscale, &f, len), 0;
                      });
        out_pair_free(&out);
    }

    if (checker_slot_begin(run, &slot, (const void *)c->member.mbtree_propagate_vectors,
                           (const void *)c->portable.mbtree_propagate_vectors, mc_name,
                           "mbtree_propagate_vectors")) {
        // The frame is exactly as wide as the row being propagated, so a vector pointing right
        // from the last columns leaves the frame. H must agree with the 9 in the size of want
        // below.
        const int W = len, H = 9;
        zarn_encoder *hs[2] = {c->h_portable, c->h_member};
        // Each context gets working space of its own. These arrays are local to this block while
        // the contexts outlive it, which is why the pointers are cleared at the end.
        int16_t scratch[2][48 * (len + 8) / 8 + 64];
        for (int i = 0; i < 2; i++) {
            // The kernels take no frame size as an argument. They find the bounds and the row
            // length in the context, and the reference below assumes the same W and H.
            hs[i]->mb.i_width_in_mbs = W;
            hs[i]->mb.i_height_in_mbs = H;
            hs[i]->scratch_buffer2 = scratch[i];
        }
        ZARN_ALIGNED(32) int16_t mvs[len + 8][2];
        ZARN_ALIGNED(32) int16_t amounts[len + 8];
        ZARN_ALIGNED(32) uint16_t costs[len + 8];
        out_pair out;
        out_pair_init(&out, sizeof(uint16_t) * W * H);
        uint16_t want[len * 9];
        for (int it = 0; it < checker_iterations(run); it++) {
            for (int i = 0; i < len + 8; i++) {
                const int r = checker_rand_range(run, 0, 3);
                /* Zero, short, long (beyond the frame) vectors. */
                const int range = r == 0 ? 0 : r == 1 ? 40 : 32 * 12;
                mvs[i][0] = (int16_t)checker_rand_range(run, -range, range);
                mvs[i][1] = (int16_t)checker_rand_range(run, -range, range);
                amounts[i] = (int16_t)checker_rand_range(run, 0, it & 1 ? 32767 : 3000);
                // The top two bits say which lists a block uses, so random 16-bit values give
                // unused, single-list and bi-predicted blocks about equally often.
                costs[i] = (uint16_t)checker_rand_range(run, 0, 0xffff);
            }
            const int mb_y = checker_rand_range(run, 0, H - 1), list = checker_rand(run) & 1;
            /* Implicit weights lie in 0..64; larger ones take the members' scalar shares. */
            const int bipred = it % 8 == 7 ? checker_rand_range(run, 65, 127) : checker_rand_range(run, 0, 64);
            checker_inputs(run, "row %d, list %d, bi-prediction weight %d", mb_y, list, bipred);
            out_pair_reset(run, &out);
            uint16_t *rp = (uint16_t *)out.p.data, *rm = (uint16_t *)out.m.data;
            /* Accumulated costs stay in 0..32767. */
            for (int i = 0; i < W * H; i++)
                rp[i] = rm[i] = (uint16_t)(rp[i] & 0x7fff);
            // Taken before the call because the kernel adds to rp in place. The reference has to
            // start from the same accumulated costs.
            memcpy(want, rp, sizeof(want));
            c->portable.mbtree_propagate_vectors(c->h_portable, rp, mvs, amounts, costs, bipred, mb_y, len, list);
            for (int i = 0; i < len; i++) {
                // Bit 0 stands for list 0 and bit 1 for list 1. A value of 0x8123 gives 2, so the
                // block counts when list is 1 and is skipped when list is 0.
                const int lists = costs[i] >> 14;
                if (!(lists & (1 << list)))
                    continue;
                // A block predicted from both lists passes on just its weighted part, in 64ths
                // with rounding: 1000 at weight 32 becomes (32000 + 32) >> 6 = 500. Blocks using
                // one list pass on the full amount.
                const int amount = lists == 3 ? (amounts[i] * bipred + 32) >> 6 : amounts[i];
                const int x = mvs[i][0], y = mvs[i][1];
                /* Each share is the overlap of the moved macroblock with one
                 * of the four it lands on, in 1/1024ths. */
                const int fx = x & 31, fy = y & 31;
                const int bx = (x >> 5) + i, by = (y >> 5) + mb_y;
                for (int k = 0; k < 4; k++) {
                    const int ox = k & 1, oy = k >> 1;
                    // The four areas add up to 32 * 32 = 1024. For x = 40 and y = 0, fx is 8, and
                    // the areas are 768, 256, 0 and 0, starting one column to the right.
                    const int area = (ox ? fx : 32 - fx) * (oy ? fy : 32 - fy);
                    const int tx = bx + ox, ty = by + oy;
                    // Shares that land outside the frame are dropped, not moved to the nearest
                    // edge, so part of the amount can be lost.
                    if (tx < 0 || tx >= W || ty < 0 || ty >= H)
                        continue;
                    // An amount of 1000 with areas 768 and 256 splits into 750 and 250. A zero
                    // vector hands everything to the macroblock in the same place, which is also
                    // what the formula gives for an area of 1024.
                    const int share = (!x && !y) ? (k ? 0 : amount) : (area * amount + 512) >> 10;
                    // Adding saturates at 32767: 32700 plus 750 stays there. As no share is
                    // negative, the order in which blocks contribute does not change the result,
                    // so members are free to process them in batches.
                    want[ty * W + tx] = (uint16_t)ZARN_MIN(want[ty * W + tx] + share, 32767);
                }
            }
            for (int i = 0; i < W * H; i++)
                if (!checker_expect_int(run, &slot, 0, "inherited cost", rp[i], want[i]))
                    break;
            checker_expect_guard(run, &slot, 0, &out.p);
            if (slot.b_distinct) {
                c->member.mbtree_propagate_vectors(c->h_member, rm, mvs, amounts, costs, bipred, mb_y, len, list);
                // The sums are compared exactly over the whole frame, not just around mb_y,
                // because a vector can carry its share to any row.
                checker_expect_bytes(run, &slot, 1, "inherited costs", rm, rp, sizeof(uint16_t) * W * H);
                checker_expect_guard(run, &slot, 1, &out.m);
            }
        }
        int k = 0; /* each call propagates another row */
        checker_bench(run, &slot, c->member.mbtree_propagate_vectors, c->portable.mbtree_propagate_vectors,
                      [&](auto fn) {
                          // Repeated calls keep adding to the same costs. Without the mask they
                          // would saturate after a while, and the timing would then measure
                          // unusual data.
                          uint16_t *r = (uint16_t *)out.m.data;
                          for (int i = 0; i < W * H; i++) /* keep the accumulated costs in range */
                              r[i] &= 0x3fff;
                          return fn(c->h_member, r, mvs, amounts, costs, 32, k = (k + 1) % H, len, 0), 0;
                      });
        out_pair_free(&out);
        // The scratch arrays end with this block, and a context keeping the pointer would refer to
        // dead stack memory.
        for (int i = 0; i < 2; i++)
            hs[i]->scratch_buffer2 = 0;
    }
}
