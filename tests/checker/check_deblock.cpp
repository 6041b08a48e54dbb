/*
 * check_deblock.cpp: the deblocking family.
 *
 * Reference form: the H.264 edge filter (8.7.2.3 for bS below 4, 8.7.2.4 for
 * bS 4) computed sample line by sample line from the unfiltered samples, with
 * alpha, beta and tC0 taken from the H.264 tables at a random indexA, indexB and
 * bS per segment, for luma and chroma in the build's sample depth. The
 * boundary-strength kernel is compared member against portable here; its
 * portable kernel is tested against the H.264 derivation by the unit tests.
 */
#include "tests/checker/checker.h"
#include "common/deblock.h"
#include "tests/checker/h264_deblock_reference.h"

#define STRIDE 64
#define ROWS 28
#define SAMPLES (ROWS * STRIDE)
/* q0 of every edge: row 8, column 16. */
#define EDGE (8 * STRIDE + 16)

namespace {

const int depth_scale = 1 << (ZARN_BIT_DEPTH - 8);

/* Where a kernel's sample lines lie: line i starts at EDGE + offset(i) and
 * steps across the edge by xs; seg(i) is the segment whose bS it takes. */
struct geometry {
    int lines;
    int b_vertical;    /* else a horizontal edge */
    int b_interleaved; /* interleaved chroma: U and V alternate */
    int rows;          /* rows (vertical) or samples (horizontal) along the edge */
    int b_chroma;      /* chroma-style filtering */
    int b_intra;
};

int line_offset(const geometry &g, int i)
{
    if (!g.b_vertical)
        return i;
    return g.b_interleaved ? (i / 2) * STRIDE + i % 2 : i * STRIDE;
}

intptr_t line_step(const geometry &g) { return !g.b_vertical ? STRIDE : g.b_interleaved ? 2 : 1; }

int line_segment(const geometry &g, int i)
{
    int along = g.b_vertical && g.b_interleaved ? i / 2 : i;
    return along * 4 / g.rows;
}

/* Samples of a line: a random level with small noise and a step across the edge
 * around the thresholds, so that every branch of the filter is taken. */
void fill_edge(checker_run *run, pixel *buf, const geometry &g, int kind, int alpha, int beta)
{
    checker_fill_pixels(run, kind, buf, SAMPLES);
    if (kind == CHECKER_INPUT_RANDOM || kind == CHECKER_INPUT_EXTREME)
        return;
    intptr_t xs = line_step(g);
    for (int i = 0; i < g.lines; i++) {
        pixel *l = buf + EDGE + line_offset(g, i);
        int base = checker_rand_range(run, 0, ZARN_PIXEL_MAX);
        int step = checker_rand_range(run, -alpha - 2, alpha + 2);
        int noise = beta + 2;
        for (int k = -4; k < 4; k++) {
            int v = base + (k >= 0 ? step : 0) + checker_rand_range(run, -noise / 2, noise / 2);
            l[k * xs] = (pixel)zarn_clip3(v, 0, ZARN_PIXEL_MAX);
        }
    }
}

struct deblock_buffers {
    checker_buffer in, ref, a, b;
};

pixel *px(checker_buffer *b) { return (pixel *)b->data; }

/* Fn is an inter (with tc0) or intra kernel; call(fn, edge, alpha, beta, tc0). */
template <typename Fn, typename Call>
void check_filter(checker_run *run, deblock_buffers *b, const char *name, Fn member, Fn portable, geometry g,
                  Call call)
{
    checker_slot s;
    if (!checker_slot_begin(run, &s, (const void *)member, (const void *)portable, zarn_deblock_kernel_name,
                            "%s", name))
        return;
    int alpha = 0, beta = 0;
    int8_t tc0[4] = {0, 0, 0, 0};
    for (int it = 0; it < 2 * checker_iterations(run); it++) {
        int kind = it % CHECKER_INPUT_COUNT;
        int index_a = checker_rand_range(run, 15, 51), index_b = checker_rand_range(run, 15, 51);
        if (it % 9 == 8) /* the top of the tables */
            index_a = index_b = 51;
        alpha = h264_deblock_thresholds[index_a][0] * depth_scale;
        beta = h264_deblock_thresholds[index_b][1] * depth_scale;
        int bs[4];
        for (int k = 0; k < 4; k++) {
            /* mixed-field edges never have bS 0 */
            bs[k] = g.b_intra ? 4 : checker_rand_range(run, g.lines == 8 && !g.b_chroma ? 1 : 0, 3);
            int t = bs[k] == 4 ? 0 : bs[k] ? h264_deblock_thresholds[index_a][1 + bs[k]] * depth_scale : -depth_scale;
            tc0[k] = (int8_t)(t + g.b_chroma);
        }
        fill_edge(run, px(&b->in), g, kind, alpha, beta);
        checker_inputs(run, "%s samples, indexA %d, indexB %d, bS %d %d %d %d", checker_input_name(kind), index_a,
                       index_b, bs[0], bs[1], bs[2], bs[3]);

        memcpy(b->ref.data, b->in.data, b->in.size);
        intptr_t xs = line_step(g);
        for (int i = 0; i < g.lines; i++) {
            pixel *l = px(&b->ref) + EDGE + line_offset(g, i);
            int p[4], q[4], seg = line_segment(g, i);
            for (int k = 0; k < 4; k++)
                p[k] = l[-(k + 1) * xs], q[k] = l[k * xs];
            int t = bs[seg] < 4 && bs[seg] ? h264_deblock_thresholds[index_a][1 + bs[seg]] * depth_scale : 0;
            h264_filter_line(p, q, bs[seg], g.b_chroma, alpha, beta, t);
            for (int k = 0; k < 4; k++)
                l[-(k + 1) * xs] = (pixel)p[k], l[k * xs] = (pixel)q[k];
        }
        memcpy(b->a.data, b->in.data, b->in.size);
        call(portable, px(&b->a) + EDGE, alpha, beta, tc0);
        checker_expect_bytes(run, &s, 0, "samples", b->a.data, b->ref.data, b->ref.size);
        checker_expect_guard(run, &s, 0, &b->a);
        if (s.b_distinct) {
            memcpy(b->b.data, b->in.data, b->in.size);
            call(member, px(&b->b) + EDGE, alpha, beta, tc0);
            checker_expect_bytes(run, &s, 1, "samples", b->b.data, b->a.data, b->a.size);
            checker_expect_guard(run, &s, 1, &b->b);
            /* Members against the portable kernel also at thresholds off the tables. */
            int a2 = checker_rand_range(run, 0, 255 * depth_scale), b2 = checker_rand_range(run, 0, 18 * depth_scale);
            int8_t t2[4];
            for (int k = 0; k < 4; k++)
                t2[k] = (int8_t)checker_rand_range(run, -1, 25 * depth_scale + g.b_chroma);
            memcpy(b->a.data, b->in.data, b->in.size);
            memcpy(b->b.data, b->in.data, b->in.size);
            call(portable, px(&b->a) + EDGE, a2, b2, t2);
            call(member, px(&b->b) + EDGE, a2, b2, t2);
            checker_inputs(run, "%s samples, alpha %d, beta %d, tc0 %d %d %d %d", checker_input_name(kind), a2, b2,
                           t2[0], t2[1], t2[2], t2[3]);
            checker_expect_bytes(run, &s, 1, "samples", b->b.data, b->a.data, b->a.size);
        }
    }
    /* The bench walks a ring of edges like those of real pictures (smooth
     * samples, steps around the thresholds): on one fixed edge the branch
     * predictor learns which lines the portable kernel skips. */
    if (run->b_bench && s.b_distinct) {
        enum { RING = 8 };
        checker_buffer ring[RING];
        for (int i = 0; i < RING; i++) {
            checker_buffer_init(&ring[i], SAMPLES * sizeof(pixel));
            fill_edge(run, px(&ring[i]), g, CHECKER_INPUT_SMOOTH, alpha, beta);
        }
        int next = 0;
        checker_bench(run, &s, member, portable, [&](Fn fn) {
            next = (next + 1) % RING;
            return call(fn, px(&ring[next]) + EDGE, alpha, beta, tc0), 0;
        });
        for (int i = 0; i < RING; i++)
            checker_buffer_free(&ring[i]);
        return;
    }
    checker_bench(run, &s, member, portable, [&](Fn fn) { return call(fn, px(&b->a) + EDGE, alpha, beta, tc0), 0; });
}

void check_strength(checker_run *run, zarn_deblock_strength_fn member, zarn_deblock_strength_fn portable)
{
    checker_slot s;
    if (!checker_slot_begin(run, &s, (const void *)member, (const void *)portable, zarn_deblock_kernel_name,
                            "strength"))
        return;
    ZARN_ALIGNED(64) uint8_t nnz[120];
    ZARN_ALIGNED(64) int8_t ref[2][40];
    ZARN_ALIGNED(64) int16_t mv[2][40][2];
    ZARN_ALIGNED(64) uint8_t bs_a[2][8][4], bs_b[2][8][4];
    int mvy_limit = 4, bframe = 0;
    for (int it = 0; it < 4 * checker_iterations(run); it++) {
        bframe = it & 1;
        mvy_limit = it & 2 ? 2 : 4;
        int density = it % 4;
        for (int i = 0; i < 120; i++)
            nnz[i] = (uint8_t)(checker_rand_range(run, 0, 3) < density ? checker_rand_range(run, 1, 16) : 0);
        int16_t base[2] = {(int16_t)checker_rand_range(run, -2048, 2048), (int16_t)checker_rand_range(run, -2048, 2048)};
        for (int l = 0; l < 2; l++)
            for (int i = 0; i < 40; i++) {
                ref[l][i] = (int8_t)(checker_rand_range(run, 0, 3) ? 0 : checker_rand_range(run, -2, 3));
                for (int c = 0; c < 2; c++)
                    mv[l][i][c] = (int16_t)(it % 8 == 7 ? checker_rand_range(run, -32768, 32767)
                                                        : base[c] + checker_rand_range(run, -5, 5));
            }
        checker_inputs(run, "nonzero density %d/4, mvy_limit %d, %s%s", density, mvy_limit, bframe ? "B" : "P",
                       it % 8 == 7 ? ", vectors over the whole range" : "");
        checker_fill_bytes(run, bs_a, sizeof(bs_a));
        memcpy(bs_b, bs_a, sizeof(bs_a));
        portable(nnz, ref, mv, bs_a, mvy_limit, bframe);
        for (int d = 0; d < 2; d++)
            for (int e = 0; e < 4; e++)
                for (int i = 0; i < 4; i++)
                    checker_expect_int(run, &s, 0, "bS within 0..2", bs_a[d][e][i] <= 2, 1);
        if (s.b_distinct) {
            member(nnz, ref, mv, bs_b, mvy_limit, bframe);
            checker_expect_bytes(run, &s, 1, "bS", bs_b, bs_a, sizeof(bs_a));
        }
    }
    checker_bench(run, &s, member, portable,
                  [&](zarn_deblock_strength_fn fn) { return fn(nnz, ref, mv, bs_a, mvy_limit, bframe), 0; });
}

void check_deblock(checker_run *run)
{
    zarn_deblock_kernels p, m;
    memset(&p, 0, sizeof(p));
    memset(&m, 0, sizeof(m));
    zarn_deblock_kernels_init(0, &p);
    zarn_deblock_kernels_init(run->cpu, &m);
    deblock_buffers b;
    checker_buffer *all[] = {&b.in, &b.ref, &b.a, &b.b};
    for (checker_buffer *x : all)
        checker_buffer_init(x, SAMPLES * sizeof(pixel));

    auto inter = [](zarn_deblock_inter_fn fn, pixel *e, int a, int bb, const int8_t *tc) { fn(e, STRIDE, a, bb, tc); };
    auto intra = [](zarn_deblock_intra_fn fn, pixel *e, int a, int bb, const int8_t *) { fn(e, STRIDE, a, bb); };
    /* lines, vertical, interleaved, rows, chroma, intra */
    const geometry luma_v = {16, 1, 0, 16, 0, 0}, luma_h = {16, 0, 0, 16, 0, 0};
    const geometry chroma_h = {16, 0, 0, 16, 1, 0};
    const geometry chroma_v420 = {16, 1, 1, 8, 1, 0}, chroma_v422 = {32, 1, 1, 16, 1, 0};
    const geometry luma_mbaff = {8, 1, 0, 8, 0, 0}, chroma_mbaff420 = {8, 1, 1, 4, 1, 0};
    auto strong = [](geometry g) { g.b_intra = 1; return g; };

    check_filter(run, &b, "luma[0]", m.luma[0], p.luma[0], luma_v, inter);
    check_filter(run, &b, "luma[1]", m.luma[1], p.luma[1], luma_h, inter);
    check_filter(run, &b, "chroma[0]", m.chroma[0], p.chroma[0], chroma_v420, inter);
    check_filter(run, &b, "chroma[1]", m.chroma[1], p.chroma[1], chroma_h, inter);
    check_filter(run, &b, "chroma_vedge_420", m.chroma_vedge_420, p.chroma_vedge_420, chroma_v420, inter);
    check_filter(run, &b, "chroma_vedge_422", m.chroma_vedge_422, p.chroma_vedge_422, chroma_v422, inter);
    check_filter(run, &b, "luma_intra[0]", m.luma_intra[0], p.luma_intra[0], strong(luma_v), intra);
    check_filter(run, &b, "luma_intra[1]", m.luma_intra[1], p.luma_intra[1], strong(luma_h), intra);
    check_filter(run, &b, "chroma_intra[0]", m.chroma_intra[0], p.chroma_intra[0], strong(chroma_v420), intra);
    check_filter(run, &b, "chroma_intra[1]", m.chroma_intra[1], p.chroma_intra[1], strong(chroma_h), intra);
    check_filter(run, &b, "chroma_intra_vedge_420", m.chroma_intra_vedge_420, p.chroma_intra_vedge_420,
                 strong(chroma_v420), intra);
    check_filter(run, &b, "chroma_intra_vedge_422", m.chroma_intra_vedge_422, p.chroma_intra_vedge_422,
                 strong(chroma_v422), intra);
    check_filter(run, &b, "luma_mbaff", m.luma_mbaff, p.luma_mbaff, luma_mbaff, inter);
    check_filter(run, &b, "chroma_mbaff", m.chroma_mbaff, p.chroma_mbaff, chroma_mbaff420, inter);
    check_filter(run, &b, "chroma_mbaff_420", m.chroma_mbaff_420, p.chroma_mbaff_420, chroma_mbaff420, inter);
    /* A 4:2:2 field half edge is as tall as a whole 4:2:0 edge. */
    check_filter(run, &b, "chroma_mbaff_422", m.chroma_mbaff_422, p.chroma_mbaff_422, chroma_v420, inter);
    check_filter(run, &b, "luma_intra_mbaff", m.luma_intra_mbaff, p.luma_intra_mbaff, strong(luma_mbaff), intra);
    check_filter(run, &b, "chroma_intra_mbaff", m.chroma_intra_mbaff, p.chroma_intra_mbaff, strong(chroma_mbaff420),
                 intra);
    check_filter(run, &b, "chroma_intra_mbaff_420", m.chroma_intra_mbaff_420, p.chroma_intra_mbaff_420,
                 strong(chroma_mbaff420), intra);
    check_filter(run, &b, "chroma_intra_mbaff_422", m.chroma_intra_mbaff_422, p.chroma_intra_mbaff_422,
                 strong(chroma_v420), intra);
    check_strength(run, m.strength, p.strength);

    for (checker_buffer *x : all)
        checker_buffer_free(x);
}

} // namespace

CHECKER_FAMILY(deblock, "deblock", check_deblock)
