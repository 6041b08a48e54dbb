/*
 * check_dct.cpp: the transform and scan families.
 *
 * Reference forms: the forward 4x4 and every DC transform as integer matrix
 * products; the inverse 4x4 and 8x8 transforms as the row and column steps of
 * the H.264 residual reconstruction, on the coefficient matrix in raster order
 * (row = vertical frequency); the forward 8x8 transform as the matrix product
 * of its basis, exact wherever the product divides out (residuals that are
 * multiples of 64) and within rounding elsewhere. Scans come from the H.264 scan
 * tables given as raster positions x + N y.
 */
#include "tests/checker/checker.h"
#include "common/dct.h"

// Source and reconstruction are addressed with separate strides, counted in samples, so the same
// (x, y) lands at different offsets in the two buffers. Code that steps to a sub-block has to move
// both pointers, each with its own stride.
#define SRC_STRIDE ZARN_SOURCE_MB_STRIDE
#define REC_STRIDE ZARN_RECON_STRIDE
/* Source rows of the 16x16 area, plus room for a misaligned start. */
#define SRC_SAMPLES (16 * SRC_STRIDE + 16)
// Unlike the source, the reconstruction gets no spare samples for a shifted start: blocks sit at
// fixed positions from the start of the buffer, and the last row ends exactly where the samples
// end.
#define REC_SAMPLES (16 * REC_STRIDE)
// Room for the largest layouts used here, 16 blocks of 16 or 4 blocks of 64 coefficients. The want
// array in check_forward has the same size.
#define COEF_MAX 256

namespace {

// The _in buffers hold the input of an iteration and are copied, not handed to kernels that write
// to them. rec_ref holds the expected picture, the _a buffers belong to the portable kernel and
// the _b buffers to the member. Because the inputs stay intact, both kernels start from identical
// data, and the _in copy can later prove that something was left unchanged.
struct dct_buffers {
    checker_buffer src;
    checker_buffer rec_in, rec_ref, rec_a, rec_b;
    checker_buffer coef_in, coef_a, coef_b;
};

// Must be paired with buffers_free. Sizes are given in bytes, hence the sizeof factors, which
// follow the bit depth of the build.
void buffers_init(dct_buffers *b)
{
    checker_buffer_init(&b->src, SRC_SAMPLES * sizeof(pixel));
    checker_buffer_init(&b->rec_in, REC_SAMPLES * sizeof(pixel));
    checker_buffer_init(&b->rec_ref, REC_SAMPLES * sizeof(pixel));
    checker_buffer_init(&b->rec_a, REC_SAMPLES * sizeof(pixel));
    checker_buffer_init(&b->rec_b, REC_SAMPLES * sizeof(pixel));
    checker_buffer_init(&b->coef_in, COEF_MAX * sizeof(coef));
    checker_buffer_init(&b->coef_a, COEF_MAX * sizeof(coef));
    checker_buffer_init(&b->coef_b, COEF_MAX * sizeof(coef));
}

void buffers_free(dct_buffers *b)
{
    // This list has to name the same eight buffers that buffers_init sets up; one added there and
    // forgotten here would leak.
    checker_buffer *all[] = {&b->src,   &b->rec_in,  &b->rec_ref, &b->rec_a,
                             &b->rec_b, &b->coef_in, &b->coef_a,  &b->coef_b};
    for (checker_buffer *p : all)
        checker_buffer_free(p);
}

// The buffers are byte storage, so these two casts give the sample and coefficient views that the
// rest of the code indexes.
pixel *px(checker_buffer *b) { return (pixel *)b->data; }
coef *cf(checker_buffer *b) { return (coef *)b->data; }

/* 8-bit members read the source with unaligned loads; 16-bit ones need 16 bytes. */
int source_offset(checker_run *run)
{
    // Offsets count samples. With 16-bit samples, 0 or 8 samples is 0 or 16 bytes, which keeps a
    // 16-byte alignment; with 8-bit samples any start from 0 to 15 is used. The largest offset,
    // 15, stays within the 16 spare samples of SRC_SAMPLES.
    return ZARN_HIGH_BIT_DEPTH ? 8 * checker_rand_range(run, 0, 1) : checker_rand_range(run, 0, 15);
}

/* Source and prediction of a 16x16 area; the reconstruction buffer's columns
 * right of the area hold random samples that no kernel may touch. */
void fill_residual(checker_run *run, dct_buffers *b, int kind, const pixel *src)
{
    // The pair is generated as two packed 16x16 blocks and then spread over the two strides. The
    // whole reconstruction buffer is randomised before the prediction is written into it; the
    // other order would destroy the prediction.
    pixel pred[256], s[256];
    checker_fill_pair(run, kind, s, pred, 256);
    checker_fill_pixels(run, CHECKER_INPUT_RANDOM, px(&b->rec_in), REC_SAMPLES);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
            ((pixel *)src)[y * SRC_STRIDE + x] = s[16 * y + x];
            px(&b->rec_in)[y * REC_STRIDE + x] = pred[16 * y + x];
        }
}

/* Residuals that are multiples of 64, so that every shift of the 8x8 forward
 * transform divides exactly. */
void fill_residual_exact(checker_run *run, dct_buffers *b, const pixel *src)
{
    // The prediction is random here, and the source is derived from it, sample by sample.
    checker_fill_pixels(run, CHECKER_INPUT_RANDOM, px(&b->rec_in), REC_SAMPLES);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
            // The bounds are the largest steps of 64 that stay within the sample range, so no
            // clipping is needed, which would spoil the multiple. For 8-bit samples and r = 100,
            // lo is -1 and hi is 155 / 64 = 2, so the source is 36, 100, 164 or 228. For r = 200
            // the range is -3 to 0.
            int r = px(&b->rec_in)[y * REC_STRIDE + x];
            int lo = -(r / 64), hi = (ZARN_PIXEL_MAX - r) / 64;
            ((pixel *)src)[y * SRC_STRIDE + x] = (pixel)(r + 64 * checker_rand_range(run, lo, hi));
        }
}

// Source minus prediction, computed as int so that negative differences survive. Coordinates are
// relative to the two pointers, so callers pass the corner of the block they mean.
int residual(const pixel *src, const pixel *rec, int x, int y)
{
    return src[y * SRC_STRIDE + x] - rec[y * REC_STRIDE + x];
}

/* ---- Reference forms ---------------------------------------------------------- */

const int core4[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1}, {1, -2, 2, -1}};
// This matrix is symmetric, so it equals its own transpose and the reference forms can index it by
// [frequency][position] on both sides of the product.
const int hadamard4[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
/* Rows of the 8x8 forward basis, scaled by 8. */
const int core8[8][8] = {
    {8, 8, 8, 8, 8, 8, 8, 8},         {12, 10, 6, 3, -3, -6, -10, -12},
    {8, 4, -4, -8, -8, -4, 4, 8},     {10, -3, -12, -6, 6, 12, 3, -10},
    {8, -8, -8, 8, 8, -8, -8, 8},     {6, -12, 3, 10, -10, -3, 12, -6},
    {4, -8, 8, -4, -4, 8, -8, 4},     {3, -6, 10, -12, 12, -10, 6, -3},
};

/* W = T X T^T, stored transposed (index 4u + v). */
void ref_fdct4(coef d[16], const pixel *src, const pixel *rec)
{
    // v is the vertical and u the horizontal frequency. A flat residual of 1 gives w = 16 at d[0]
    // and zero elsewhere; the coefficient with u = 1, v = 0 is stored at d[4]. The absolute values
    // in a row of core4 add up to at most 6, so |w| is at most 36 times the largest residual, 9180
    // for 8-bit samples, and fits a 16-bit coefficient.
    for (int v = 0; v < 4; v++)
        for (int u = 0; u < 4; u++) {
            int64_t w = 0;
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++)
                    w += core4[v][y] * residual(src, rec, x, y) * core4[u][x];
            d[4 * u + v] = (coef)w;
        }
}

/* Exact 64 x W of the 8x8 forward transform (the basis carries a factor 8). */
void ref_fdct8_scaled(int64_t w[64], const pixel *src, const pixel *rec)
{
    // Nothing is divided here, so no precision is lost and the caller decides how to round. A flat
    // residual of 64 sums to 64 * 8 * 64 * 8 = 262144 at w[0], which is 64 times the coefficient
    // 4096.
    for (int v = 0; v < 8; v++)
        for (int u = 0; u < 8; u++) {
            int64_t sum = 0;
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++)
                    sum += (int64_t)core8[v][y] * residual(src, rec, x, y) * core8[u][x];
            w[8 * u + v] = sum;
        }
}

/* H.264 residual reconstruction of a 4x4 block: c[i][j], i row (vertical
 * frequency), j column; rows first, then columns; (h + 32) >> 6. */
void ref_residual4(int r[4][4], const coef *d)
{
    // The coefficients arrive transposed, so reading d[4 * j + i] turns them back into row i,
    // column j before the passes start.
    int c[4][4], f[4][4], h[4][4];
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            c[i][j] = d[4 * j + i];
    // Rows have to come before columns because the halving shifts drop a bit. With c[1][0] =
    // c[1][1] = 1, the row pass gives f[1][0] = 2, which the column pass halves to 1; halving the
    // two values separately would give 0 + 0.
    for (int i = 0; i < 4; i++) {
        int e0 = c[i][0] + c[i][2], e1 = c[i][0] - c[i][2];
        int e2 = (c[i][1] >> 1) - c[i][3], e3 = c[i][1] + (c[i][3] >> 1);
        f[i][0] = e0 + e3, f[i][1] = e1 + e2, f[i][2] = e1 - e2, f[i][3] = e0 - e3;
    }
    // The same butterfly runs down the columns of the row results. A lone d[0] = 64 passes through
    // both passes as 64 at every position, since neither pass scales the DC.
    for (int j = 0; j < 4; j++) {
        int g0 = f[0][j] + f[2][j], g1 = f[0][j] - f[2][j];
        int g2 = (f[1][j] >> 1) - f[3][j], g3 = f[1][j] + (f[3][j] >> 1);
        h[0][j] = g0 + g3, h[1][j] = g1 + g2, h[2][j] = g1 - g2, h[3][j] = g0 - g3;
    }
    // Adding 32 rounds to the nearest integer before the six fraction bits are dropped. A value of
    // 31 becomes 0, 32 becomes 1, and 64 becomes 1. The shift rounds downwards for negative sums,
    // so -32 gives 0 and -33 gives -1.
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            r[i][j] = (h[i][j] + 32) >> 6;
}

/* One-dimensional step of the H.264 8x8 residual reconstruction. */
void ref_inverse8_1d(int out[8], const int d[8])
{
    // Even inputs feed e0, e2, e4 and e6, odd inputs feed e1, e3, e5 and e7. The halves stay
    // separate until the last step, where sums give the first four outputs and differences the
    // mirrored last four.
    int e0 = d[0] + d[4];
    int e1 = -d[3] + d[5] - d[7] - (d[7] >> 1);
    int e2 = d[0] - d[4];
    int e3 = d[1] + d[7] - d[3] - (d[3] >> 1);
    int e4 = (d[2] >> 1) - d[6];
    int e5 = -d[1] + d[7] + d[5] + (d[5] >> 1);
    int e6 = d[2] + (d[6] >> 1);
    int e7 = d[3] + d[5] + d[1] + (d[1] >> 1);
    // The quarter shifts couple the odd terms in pairs. With d[1] = 64 alone, e3 = 64, e5 = -64
    // and e7 = 96, so f7 = 96, f5 = 80, f3 = 48 and f1 = 24. The output is then 96, 80, 48, 24,
    // -24, -48, -80, -96, eight times the second row of core8.
    int f0 = e0 + e6, f1 = e1 + (e7 >> 2), f2 = e2 + e4, f3 = e3 + (e5 >> 2);
    int f4 = e2 - e4, f5 = (e3 >> 2) - e5, f6 = e0 - e6, f7 = e7 - (e1 >> 2);
    out[0] = f0 + f7, out[1] = f2 + f5, out[2] = f4 + f3, out[3] = f6 + f1;
    out[4] = f6 - f1, out[5] = f4 - f3, out[6] = f2 - f5, out[7] = f0 - f7;
}

void ref_residual8(int r[8][8], const coef *d)
{
    // f receives the row pass and m the column pass. As in the 4x4 form, the truncating shifts
    // make the order of the passes part of the result.
    int f[8][8], m[8][8];
    for (int i = 0; i < 8; i++) {
        int row[8];
        for (int j = 0; j < 8; j++)
            row[j] = d[8 * j + i];
        ref_inverse8_1d(f[i], row);
    }
    // Columns are not contiguous in f, so each one is gathered into col, transformed, and
    // scattered back into m.
    for (int j = 0; j < 8; j++) {
        int col[8], out[8];
        for (int i = 0; i < 8; i++)
            col[i] = f[i][j];
        ref_inverse8_1d(out, col);
        for (int i = 0; i < 8; i++)
            m[i][j] = out[i];
    }
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 8; j++)
            r[i][j] = (m[i][j] + 32) >> 6;
}

// r is a packed n x n block in picture order, while rec keeps its own stride. The sum is clipped
// before it is narrowed: for 8-bit samples, 250 + 10 stays at 255 instead of wrapping to 4.
// Samples outside the block are left alone, which the whole-buffer comparisons rely on.
void add_residual(pixel *rec, const int *r, int n)
{
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++)
            rec[y * REC_STRIDE + x] = (pixel)zarn_clip3(rec[y * REC_STRIDE + x] + r[y * n + x], 0, ZARN_PIXEL_MAX);
}

void ref_idct4_add(pixel *rec, const coef *d)
{
    int r[4][4];
    ref_residual4(r, d);
    add_residual(rec, &r[0][0], 4);
}

void ref_idct8_add(pixel *rec, const coef *d)
{
    int r[8][8];
    ref_residual8(r, d);
    add_residual(rec, &r[0][0], 8);
}

/* Position of 4x4 block k inside an 8x8 area and inside a 16x16 area (H.264
 * luma4x4BlkIdx order). */
void pos8(int k, int *x, int *y) { *x = 4 * (k % 2), *y = 4 * (k / 2); }
// The index walks the four 4x4 blocks of an 8x8 quadrant before moving to the next quadrant. For k
// = 6 the quadrant is 1 and the block inside it 2, giving (8, 4); k = 13 gives (12, 8).
void pos16(int k, int *x, int *y)
{
    *x = 8 * ((k / 4) % 2) + 4 * (k % 2);
    *y = 8 * (k / 8) + 4 * ((k / 2) % 2);
}

// The plain sum of the 16 residuals equals d[0] of ref_fdct4, because the first row of core4 is
// all ones. The DC kernels can therefore be checked without a full transform.
int ref_block_dc(const pixel *src, const pixel *rec)
{
    int s = 0;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            s += residual(src, rec, x, y);
    return s;
}

/* ---- Slot runners -------------------------------------------------------------- */

struct kind_info {
    // kind selects the sample pattern and is ignored by check_forward when b_exact is set, since
    // fill_residual_exact makes its own samples.
    int kind;
    int b_exact;
};

kind_info next_kind(int it)
{
    /* Every sixth iteration uses residuals in multiples of 64. */
    kind_info k = {it % CHECKER_INPUT_COUNT, it % 6 == 5};
    return k;
}

/* A forward kernel: call(fn, d, src, rec); ref(want, src, rec, exact) returns 0
 * when the reference is only approximate (then want is compared with tolerance). */
template <typename Fn, typename Call, typename Ref>
void check_forward(checker_run *run, dct_buffers *b, const char *slot_name, Fn member, Fn portable,
                   int ncoef, Call call, Ref ref)
{
    // The slot is opened before any work, and a false result skips both the comparison and the
    // benchmark. Side 0 in the later calls is the portable kernel, side 1 the member.
    checker_slot s;
    if (!checker_slot_begin(run, &s, (const void *)member, (const void *)portable, zarn_dct_kernel_name,
                            "%s", slot_name))
        return;
    // Declared outside the loop because the benchmark at the end reuses the source position of the
    // last iteration.
    pixel *src = NULL;
    for (int it = 0; it < checker_iterations(run); it++) {
        kind_info k = next_kind(it);
        int off = source_offset(run);
        src = px(&b->src) + off;
        if (k.b_exact)
            fill_residual_exact(run, b, src);
        else
            fill_residual(run, b, k.kind, src);
        checker_inputs(run, "%s residual, source offset %d", k.b_exact ? "multiple-of-64" : checker_input_name(k.kind), off);
        int64_t want[COEF_MAX];
        // The reference reads rec_in, not a working copy, so it sees the prediction before any
        // kernel has run. Its return value is the allowed distance per coefficient, with 0 asking
        // for equality.
        int tolerance = ref(want, src, px(&b->rec_in), k.b_exact);

        // Both coefficient buffers start from the same random bytes. The later comparison covers
        // their full size, so it also reveals a member that writes beyond ncoef where the portable
        // kernel does not, or that skips a coefficient.
        checker_fill_bytes(run, b->coef_a.data, b->coef_a.size);
        memcpy(b->coef_b.data, b->coef_a.data, b->coef_a.size);
        memcpy(b->rec_a.data, b->rec_in.data, b->rec_in.size);
        call(portable, cf(&b->coef_a), src, px(&b->rec_a));
        for (int i = 0; i < ncoef; i++) {
            int64_t got = cf(&b->coef_a)[i];
            // The two differences together bound the error on both sides. With a tolerance of 16
            // and want 100, results from 84 to 116 pass here and 117 goes on to the strict check.
            // The loop stops at the first failed coefficient, so one broken block is not reported
            // up to 256 times.
            if (tolerance && got - want[i] <= tolerance && want[i] - got <= tolerance)
                continue;
            if (!checker_expect_int(run, &s, 0, "coefficient", got, want[i]))
                break;
        }
        // Forward kernels only read the prediction. They get a copy all the same, so that a stray
        // write shows up against rec_in.
        checker_expect_bytes(run, &s, 0, "reconstruction (must not change)", b->rec_a.data, b->rec_in.data, b->rec_in.size);
        checker_expect_guard(run, &s, 0, &b->coef_a);
        if (s.b_distinct) {
            memcpy(b->rec_b.data, b->rec_in.data, b->rec_in.size);
            call(member, cf(&b->coef_b), src, px(&b->rec_b));
            // The member is held to the portable output bit for bit, even where the reference is
            // only approximate, so its rounding must match the portable kernel exactly.
            checker_expect_bytes(run, &s, 1, "coefficients", b->coef_b.data, b->coef_a.data, b->coef_a.size);
            checker_expect_bytes(run, &s, 1, "reconstruction (must not change)", b->rec_b.data, b->rec_in.data, b->rec_in.size);
            checker_expect_guard(run, &s, 1, &b->coef_b);
        }
    }
    // The kernel wrappers return nothing here, so the comma expression supplies a value for the
    // lambda to return.
    checker_bench(run, &s, member, portable, [&](Fn fn) { return call(fn, cf(&b->coef_a), src, px(&b->rec_a)), 0; });
}

/* Coefficients of the sizes a decoder meets, at random scales, some sparse. */
void fill_coefs(checker_run *run, coef *d, int n, int it)
{
    // The scale repeats every 4 iterations and the sparse choice every 3, so 12 iterations visit
    // each scale twice dense and once sparse. In a sparse block a draw from 0 to 3 keeps a
    // coefficient only when it is 0, about one in four.
    static const int scales[] = {4, 64, 512, ZARN_HIGH_BIT_DEPTH ? 8192 : 2048};
    int r = scales[it % 4];
    int sparse = it % 3 == 2;
    for (int i = 0; i < n; i++)
        d[i] = (coef)(sparse && checker_rand_range(run, 0, 3) ? 0 : checker_rand_range(run, -r, r));
}

/* An inverse kernel adding onto the reconstruction: call(fn, rec, d);
 * ref(rec, d) adds the reference result. b_keeps: the kernel leaves d unchanged. */
template <typename Fn, typename Call, typename Ref>
void check_inverse(checker_run *run, dct_buffers *b, const char *slot_name, Fn member, Fn portable,
                   int ncoef, int b_keeps, Call call, Ref ref)
{
    // As in check_forward, side 0 is the portable kernel and side 1 the member; here the reference
    // is a second reconstruction instead of a list of coefficients.
    checker_slot s;
    if (!checker_slot_begin(run, &s, (const void *)member, (const void *)portable, zarn_dct_kernel_name,
                            "%s", slot_name))
        return;
    for (int it = 0; it < checker_iterations(run); it++) {
        int kind = it % CHECKER_INPUT_COUNT;
        checker_fill_pixels(run, kind, px(&b->rec_in), REC_SAMPLES);
        // The whole buffer is randomised before fill_coefs overwrites the first ncoef entries.
        // What follows them is arbitrary, so a kernel that reads too far gets noise instead of
        // convenient zeros.
        checker_fill_bytes(run, b->coef_in.data, b->coef_in.size);
        fill_coefs(run, cf(&b->coef_in), ncoef, it);
        /* 8-bit builds: every 16-bit coefficient value, beyond what a stream
         * holds. The portable kernel's 16-bit intermediates then wrap where the
         * reference form does not, so only the member is compared with it. */
        const int b_full = !ZARN_HIGH_BIT_DEPTH && it % 7 == 6;
        // These values replace the ones from fill_coefs: about half are uniform over the 16-bit
        // range and about a quarter sit at each extreme, where overflow in intermediates is most
        // likely.
        if (b_full)
            for (int i = 0; i < ncoef; i++)
                cf(&b->coef_in)[i] = (coef)(checker_rand(run) & 1 ? checker_rand_range(run, -32768, 32767)
                                                                   : checker_rand(run) & 1 ? 32767 : -32768);
        // The printed limits repeat the scales table of fill_coefs by hand (4, 64, 512, then the
        // depth-dependent one), so a change to that table has to be made here too.
        checker_inputs(run, "%s reconstruction, coefficients up to %d", checker_input_name(kind),
                       b_full ? 32768 : it % 4 == 3 ? (ZARN_HIGH_BIT_DEPTH ? 8192 : 2048) : it % 4 == 2 ? 512 : it % 4 ? 64 : 4);

        // The reference adds onto its own copy of the input picture. Samples outside the
        // transformed block therefore keep their input values in rec_ref, and the full-size
        // comparison catches a kernel that writes outside its block.
        memcpy(b->rec_ref.data, b->rec_in.data, b->rec_in.size);
        ref(px(&b->rec_ref), cf(&b->coef_in));

        memcpy(b->rec_a.data, b->rec_in.data, b->rec_in.size);
        memcpy(b->coef_a.data, b->coef_in.data, b->coef_in.size);
        call(portable, px(&b->rec_a), cf(&b->coef_a));
        if (!b_full)
            checker_expect_bytes(run, &s, 0, "reconstruction", b->rec_a.data, b->rec_ref.data, b->rec_ref.size);
        checker_expect_guard(run, &s, 0, &b->rec_a);
        checker_expect_guard(run, &s, 0, &b->coef_a);
        // Where b_keeps is 0 the kernel is free to overwrite its coefficients, so their final
        // contents are not compared, neither with the input nor between the two kernels.
        if (b_keeps)
            checker_expect_bytes(run, &s, 0, "coefficients (must not change)", b->coef_a.data, b->coef_in.data, b->coef_in.size);
        if (s.b_distinct) {
            memcpy(b->rec_b.data, b->rec_in.data, b->rec_in.size);
            memcpy(b->coef_b.data, b->coef_in.data, b->coef_in.size);
            call(member, px(&b->rec_b), cf(&b->coef_b));
            // The comparison is against the portable picture, not rec_ref. This is what makes the
            // full-range iterations useful: the member has to wrap exactly as the portable kernel
            // does.
            checker_expect_bytes(run, &s, 1, "reconstruction", b->rec_b.data, b->rec_a.data, b->rec_a.size);
            checker_expect_guard(run, &s, 1, &b->rec_b);
            checker_expect_guard(run, &s, 1, &b->coef_b);
            if (b_keeps)
                checker_expect_bytes(run, &s, 1, "coefficients (must not change)", b->coef_b.data, b->coef_in.data, b->coef_in.size);
        }
    }
    // The coefficients are reloaded on every call because some of these kernels may change them,
    // and a second run would then work on leftovers. The copy is the same for both kernels. The
    // picture is not reloaded, so residuals keep adding onto rec_a.
    checker_bench(run, &s, member, portable, [&](Fn fn) {
        memcpy(b->coef_a.data, b->coef_in.data, ncoef * sizeof(coef));
        return call(fn, px(&b->rec_a), cf(&b->coef_a)), 0;
    });
}

/* A kernel working on coefficients only: call(fn, d) in place; ref(d) likewise. */
template <typename Fn, typename Call, typename Ref>
void check_coefs(checker_run *run, dct_buffers *b, const char *slot_name, Fn member, Fn portable, int ncoef,
                 int range, Call call, Ref ref)
{
    // Here the kernels work in place, so input, expected result and both outputs have to share
    // three buffers.
    checker_slot s;
    if (!checker_slot_begin(run, &s, (const void *)member, (const void *)portable, zarn_dct_kernel_name,
                            "%s", slot_name))
        return;
    for (int it = 0; it < checker_iterations(run); it++) {
        checker_fill_bytes(run, b->coef_in.data, b->coef_in.size);
        // Every fourth iteration sets each coefficient to plus or minus the full range, which
        // drives the sums towards their largest size. The other iterations first draw a limit, so
        // small magnitudes get covered as well.
        int r = it % 4 == 0 ? range : checker_rand_range(run, 1, range);
        for (int i = 0; i < ncoef; i++)
            cf(&b->coef_in)[i] = (coef)(it % 4 == 0 ? (checker_rand(run) & 1 ? r : -r) : checker_rand_range(run, -r, r));
        checker_inputs(run, "values up to %d%s", r, it % 4 ? "" : " in magnitude, all extreme");
        memcpy(b->coef_a.data, b->coef_in.data, b->coef_in.size);
        memcpy(b->coef_b.data, b->coef_in.data, b->coef_in.size);
        // coef_b serves twice: it holds the reference result here and the member's result further
        // down. The portable kernel must be compared with it before it is reloaded.
        ref(cf(&b->coef_b));
        call(portable, cf(&b->coef_a));
        checker_expect_bytes(run, &s, 0, "coefficients", b->coef_a.data, b->coef_b.data, b->coef_b.size);
        checker_expect_guard(run, &s, 0, &b->coef_a);
        if (s.b_distinct) {
            // From here on the expected values are in coef_a, which has just been checked against
            // the reference.
            memcpy(b->coef_b.data, b->coef_in.data, b->coef_in.size);
            call(member, cf(&b->coef_b));
            checker_expect_bytes(run, &s, 1, "coefficients", b->coef_b.data, b->coef_a.data, b->coef_a.size);
            checker_expect_guard(run, &s, 1, &b->coef_b);
        }
    }
    // An in-place transform would feed on its own output, and its values would drift from the
    // tested range, so the input is restored before each call.
    checker_bench(run, &s, member, portable, [&](Fn fn) {
        memcpy(b->coef_a.data, b->coef_in.data, ncoef * sizeof(coef));
        return call(fn, cf(&b->coef_a)), 0;
    });
}

/* ---- Forward references by slot ------------------------------------------------ */

int ref_fdct4x4(int64_t *want, const pixel *src, const pixel *rec, int)
{
    // The reference produces coef values; they are widened to the 64-bit form that check_forward
    // compares.
    coef d[16];
    ref_fdct4(d, src, rec);
    for (int i = 0; i < 16; i++)
        want[i] = d[i];
    return 0;
}

// BLOCKS selects the block order: 4 walks an 8x8 area with pos8, otherwise pos16 covers a 16x16
// area. Block k fills want[16 * k] onwards, so k = 5, at (12, 0), fills entries 80 to 95.
template <int BLOCKS>
int ref_fdct_blocks(int64_t *want, const pixel *src, const pixel *rec, int)
{
    for (int k = 0; k < BLOCKS; k++) {
        int x, y;
        if (BLOCKS == 4)
            pos8(k, &x, &y);
        else
            pos16(k, &x, &y);
        coef d[16];
        ref_fdct4(d, src + y * SRC_STRIDE + x, rec + y * REC_STRIDE + x);
        for (int i = 0; i < 16; i++)
            want[16 * k + i] = d[i];
    }
    return 0;
}

/* Exact for multiple-of-64 residuals; otherwise within the rounding of the
 * shifts of two passes. */
template <int BLOCKS>
int ref_fdct8_blocks(int64_t *want, const pixel *src, const pixel *rec, int exact)
{
    // The 8x8 blocks go left to right, then down, and block k fills want[64 * k] onwards.
    for (int k = 0; k < BLOCKS; k++) {
        int x = 8 * (k & 1), y = 8 * (k >> 1);
        int64_t w[64];
        ref_fdct8_scaled(w, src + y * SRC_STRIDE + x, rec + y * REC_STRIDE + x);
        // With residuals in multiples of 64 the division leaves no remainder. Otherwise the
        // quotient is rounded to nearest with halves away from zero, treating both signs alike: w
        // = 96 gives 2 and w = -96 gives -2, where plain division would give 1 and -1.
        for (int i = 0; i < 64; i++)
            want[64 * k + i] = exact ? w[i] / 64 : (w[i] >= 0 ? (w[i] + 32) / 64 : -((-w[i] + 32) / 64));
    }
    // The returned 16 becomes the tolerance in check_forward.
    return exact ? 0 : 16;
}

// The four block DCs are placed by row and column and put through a 2x2 Hadamard. The output is
// transposed like the 4x4 coefficients: want[1] is the top row minus the bottom row, and want[2]
// the left column minus the right.
int ref_fdct8x8_dc(int64_t *want, const pixel *src, const pixel *rec, int)
{
    int dc[2][2];
    for (int k = 0; k < 4; k++) {
        int x, y;
        pos8(k, &x, &y);
        dc[k / 2][k % 2] = ref_block_dc(src + y * SRC_STRIDE + x, rec + y * REC_STRIDE + x);
    }
    static const int h2[2][2] = {{1, 1}, {1, -1}};
    for (int u = 0; u < 2; u++)
        for (int v = 0; v < 2; v++) {
            int64_t f = 0;
            for (int row = 0; row < 2; row++)
                for (int col = 0; col < 2; col++)
                    f += h2[v][row] * dc[row][col] * h2[u][col];
            want[2 * u + v] = f;
        }
    return 0;
}

/* 2x4 DC transform of DC values dc[row][column]: f = A c B, output 2k + c'. */
void ref_dc_2x4(int64_t *want, const int dc[4][2])
{
    // The row frequency k is the major index here, unlike in the 2x2 case. want[1] is the left
    // column minus the right one, and want[2] is the upper two rows minus the lower two.
    static const int h2[2][2] = {{1, 1}, {1, -1}};
    for (int k = 0; k < 4; k++)
        for (int c2 = 0; c2 < 2; c2++) {
            int64_t f = 0;
            for (int q = 0; q < 4; q++)
                for (int c = 0; c < 2; c++)
                    f += hadamard4[k][q] * dc[q][c] * h2[c][c2];
            want[2 * k + c2] = f;
        }
}

// The area is 8 samples wide and 16 high, so its eight 4x4 blocks form four rows of two.
int ref_fdct8x16_dc(int64_t *want, const pixel *src, const pixel *rec, int)
{
    int dc[4][2];
    for (int q = 0; q < 4; q++)
        for (int c = 0; c < 2; c++)
            dc[q][c] = ref_block_dc(src + 4 * q * SRC_STRIDE + 4 * c, rec + 4 * q * REC_STRIDE + 4 * c);
    ref_dc_2x4(want, dc);
    return 0;
}

/* Luma DC Hadamard: input d[4s + n] (block row s, column n); output 4r + k. */
void ref_hadamard4x4(coef *d, int b_forward)
{
    // Each output depends on all 16 inputs, so the results are collected in o and copied back at
    // the end; writing into d directly would corrupt the inputs of later sums.
    int64_t o[16];
    for (int r = 0; r < 4; r++)
        for (int k = 0; k < 4; k++) {
            int64_t sum = 0;
            for (int s = 0; s < 4; s++)
                for (int n = 0; n < 4; n++)
                    sum += hadamard4[k][s] * hadamard4[r][n] * d[4 * s + n];
            // The output is transposed with respect to the input: k is the vertical frequency and
            // the minor index. The forward form halves with rounding, so a sum of 3 gives 2 and -3
            // gives -1; the inverse form keeps the full sum.
            o[4 * r + k] = b_forward ? (sum + 1) >> 1 : sum;
        }
    for (int i = 0; i < 16; i++)
        d[i] = (coef)o[i];
}

/* ---- The dct family --------------------------------------------------------------- */

void check_dct(checker_run *run)
{
    // The tables are cleared before init, so an entry that init does not set is a null pointer
    // rather than whatever was on the stack. Zero flags select the portable kernels, run->cpu the
    // members.
    zarn_dct_kernels p, m;
    memset(&p, 0, sizeof(p));
    memset(&m, 0, sizeof(m));
    zarn_dct_kernels_init(0, &p);
    zarn_dct_kernels_init(run->cpu, &m);
    dct_buffers b;
    buffers_init(&b);

    typedef const pixel cpx;
    // The small lambdas adapt each kernel's signature to the common call form of the runner. They
    // use decltype on the table entry, so they follow a change of its type without an edit.
    check_forward(run, &b, "fdct4x4_diff", m.fdct4x4_diff, p.fdct4x4_diff, 16,
                  [](decltype(p.fdct4x4_diff) fn, coef *d, cpx *s, cpx *r) { fn(d, s, r); }, ref_fdct4x4);
    check_inverse(run, &b, "idct4x4_add", m.idct4x4_add, p.idct4x4_add, 16, 1,
                  [](decltype(p.idct4x4_add) fn, pixel *r, coef *d) { fn(r, d); }, ref_idct4_add);
    // The kernel takes an array of 16-coefficient blocks. The cast views the flat buffer that way,
    // which matches the 16 * k + i order of ref_fdct_blocks.
    check_forward(run, &b, "fdct8x8_diff", m.fdct8x8_diff, p.fdct8x8_diff, 64,
                  [](decltype(p.fdct8x8_diff) fn, coef *d, cpx *s, cpx *r) { fn((coef(*)[16])d, s, r); },
                  ref_fdct_blocks<4>);
    check_forward(run, &b, "fdct8x8_diff_dc", m.fdct8x8_diff_dc, p.fdct8x8_diff_dc, 4,
                  [](decltype(p.fdct8x8_diff_dc) fn, coef *d, cpx *s, cpx *r) { fn(d, s, r); }, ref_fdct8x8_dc);
    check_inverse(run, &b, "idct8x8_add", m.idct8x8_add, p.idct8x8_add, 64, 0,
                  [](decltype(p.idct8x8_add) fn, pixel *r, coef *d) { fn(r, (coef(*)[16])d); },
                  [](pixel *r, const coef *d) {
                      // The reference is four separate 4x4 inverses, with block k taking its
                      // coefficients from d + 16 * k and its position from pos8.
                      for (int k = 0; k < 4; k++) {
                          int x, y;
                          pos8(k, &x, &y);
                          ref_idct4_add(r + y * REC_STRIDE + x, d + 16 * k);
                      }
                  });
    /* The DC-only inverses equal the 4x4 inverse of a block holding only its DC;
     * their DC values come in raster order of the blocks. */
    check_inverse(run, &b, "idct8x8_add_dc", m.idct8x8_add_dc, p.idct8x8_add_dc, 4, 1,
                  [](decltype(p.idct8x8_add_dc) fn, pixel *r, coef *d) { fn(r, d); },
                  [](pixel *r, const coef *d) {
                      for (int k = 0; k < 4; k++) {
                          // The remaining 15 entries are zero-initialised. A DC of 64 thus adds 1
                          // to each of the block's 16 samples before clipping.
                          coef blk[16] = {d[k]};
                          ref_idct4_add(r + 4 * (k / 2) * REC_STRIDE + 4 * (k % 2), blk);
                      }
                  });
    check_forward(run, &b, "fdct8x16_diff_dc", m.fdct8x16_diff_dc, p.fdct8x16_diff_dc, 8,
                  [](decltype(p.fdct8x16_diff_dc) fn, coef *d, cpx *s, cpx *r) { fn(d, s, r); }, ref_fdct8x16_dc);
    check_forward(run, &b, "fdct16x16_diff", m.fdct16x16_diff, p.fdct16x16_diff, 256,
                  [](decltype(p.fdct16x16_diff) fn, coef *d, cpx *s, cpx *r) { fn((coef(*)[16])d, s, r); },
                  ref_fdct_blocks<16>);
    check_inverse(run, &b, "idct16x16_add", m.idct16x16_add, p.idct16x16_add, 256, 0,
                  [](decltype(p.idct16x16_add) fn, pixel *r, coef *d) { fn(r, (coef(*)[16])d); },
                  [](pixel *r, const coef *d) {
                      // Coefficient blocks follow the pos16 order, so the third block, k = 2,
                      // belongs at (0, 4).
                      for (int k = 0; k < 16; k++) {
                          int x, y;
                          pos16(k, &x, &y);
                          ref_idct4_add(r + y * REC_STRIDE + x, d + 16 * k);
                      }
                  });
    check_inverse(run, &b, "idct16x16_add_dc", m.idct16x16_add_dc, p.idct16x16_add_dc, 16, 1,
                  [](decltype(p.idct16x16_add_dc) fn, pixel *r, coef *d) { fn(r, d); },
                  [](pixel *r, const coef *d) {
                      // Here the DC values run in raster order instead: k = 2 belongs at (8, 0),
                      // not at (0, 4) as it does for the full coefficient blocks above. Using
                      // pos16 here would misplace the middle blocks.
                      for (int k = 0; k < 16; k++) {
                          coef blk[16] = {d[k]};
                          ref_idct4_add(r + 4 * (k / 4) * REC_STRIDE + 4 * (k % 4), blk);
                      }
                  });
    check_forward(run, &b, "fdct8_diff", m.fdct8_diff, p.fdct8_diff, 64,
                  [](decltype(p.fdct8_diff) fn, coef *d, cpx *s, cpx *r) { fn(d, s, r); }, ref_fdct8_blocks<1>);
    check_inverse(run, &b, "idct8_add", m.idct8_add, p.idct8_add, 64, 0,
                  [](decltype(p.idct8_add) fn, pixel *r, coef *d) { fn(r, d); }, ref_idct8_add);
    check_forward(run, &b, "fdct8_diff_16x16", m.fdct8_diff_16x16, p.fdct8_diff_16x16, 256,
                  [](decltype(p.fdct8_diff_16x16) fn, coef *d, cpx *s, cpx *r) { fn((coef(*)[64])d, s, r); },
                  ref_fdct8_blocks<4>);
    check_inverse(run, &b, "idct8_add_16x16", m.idct8_add_16x16, p.idct8_add_16x16, 256, 0,
                  [](decltype(p.idct8_add_16x16) fn, pixel *r, coef *d) { fn(r, (coef(*)[64])d); },
                  [](pixel *r, const coef *d) {
                      // Each of the four blocks has 64 coefficients, and k supplies the column in
                      // its low bit and the row in the next.
                      for (int k = 0; k < 4; k++)
                          ref_idct8_add(r + 8 * (k >> 1) * REC_STRIDE + 8 * (k & 1), d + 64 * k);
                  });
    /* Luma DC values are sums of 16 residuals. */
    const int dc_range = 16 * ZARN_PIXEL_MAX;
    // For 8-bit samples the range is 16 * 255 = 4080. Sixteen such values of one sign sum to
    // 65280, and the rounded halving brings that to 32640, still within a 16-bit coefficient.
    check_coefs(run, &b, "hadamard4x4_dc", m.hadamard4x4_dc, p.hadamard4x4_dc, 16, dc_range,
                [](decltype(p.hadamard4x4_dc) fn, coef *d) { fn(d); },
                [](coef *d) { ref_hadamard4x4(d, 1); });
    check_coefs(run, &b, "ihadamard4x4_dc", m.ihadamard4x4_dc, p.ihadamard4x4_dc, 16, dc_range,
                [](decltype(p.ihadamard4x4_dc) fn, coef *d) { fn(d); },
                [](coef *d) { ref_hadamard4x4(d, 0); });
    /* hadamard2x4_dc: dc[8] at the start of the buffer, the eight blocks after it. */
    check_coefs(run, &b, "hadamard2x4_dc", m.hadamard2x4_dc, p.hadamard2x4_dc, 16 + 128, dc_range,
                [](decltype(p.hadamard2x4_dc) fn, coef *d) { fn(d, (coef(*)[16])(d + 16)); },
                [](coef *d) {
                    // The reference gathers the DC of each block and clears it in place, then
                    // writes the transformed values to d[0] to d[7]. Entries d[8] to d[15] and the
                    // other coefficients stay as they were, and the comparison covers them too, so
                    // the kernel has to leave them alone.
                    coef *blocks = d + 16;
                    int dc[4][2];
                    for (int i = 0; i < 8; i++) {
                        // The blocks come in raster order, two per row: block 5 supplies row 2,
                        // column 1. The value must be read before the next line clears it.
                        dc[i / 2][i % 2] = blocks[16 * i];
                        blocks[16 * i] = 0;
                    }
                    int64_t want[8];
                    ref_dc_2x4(want, dc);
                    for (int i = 0; i < 8; i++)
                        d[i] = (coef)want[i];
                });
    buffers_free(&b);
}

/* ---- The zigzag family ---------------------------------------------------------- */

/* Raster positions x + N y of the coefficient read at each scan position. */
const uint8_t raster4_frame[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
// The field order goes down the first column sooner than the frame order: its second entry is 4,
// meaning x = 0, y = 1, where the frame table has 1, meaning x = 1, y = 0.
const uint8_t raster4_field[16] = {0, 4, 1, 8, 12, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
const uint8_t raster8_frame[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
// As in the 4x4 field table, the scan starts downwards: the first three entries are x = 0 with y =
// 0, 1 and 2.
const uint8_t raster8_field[64] = {
    0,  8,  16, 1,  9,  24, 32, 17, 2,  25, 40, 48, 56, 33, 10, 3,  18, 41, 49, 57, 26, 11,
    4,  19, 34, 42, 50, 58, 27, 12, 5,  20, 35, 43, 51, 59, 28, 13, 6,  21, 36, 44, 52, 60,
    29, 14, 22, 37, 45, 53, 61, 30, 7,  15, 38, 46, 54, 62, 23, 31, 39, 47, 55, 63};

/* Storage index (transposed layout) of scan position i. */
int storage_index(const uint8_t *raster, int n, int i)
{
    // The tables describe picture-style positions while coefficients are stored column by column,
    // so x and y swap roles. In the 4x4 frame scan, position 1 is x = 1, y = 0 and is stored at
    // index 4; position 2 is x = 0, y = 1 and is stored at index 1.
    int x = raster[i] % n, y = raster[i] / n;
    return n * x + y;
}

template <typename Fn>
void check_reorder(checker_run *run, dct_buffers *b, const char *name, Fn member, Fn portable,
                   const uint8_t *raster, int n)
{
    // Reorder kernels do no arithmetic, so the check comes down to whether each coefficient
    // arrives at its scan position intact.
    checker_slot s;
    if (!checker_slot_begin(run, &s, (const void *)member, (const void *)portable, zarn_zigzag_kernel_name,
                            "%s", name))
        return;
    const int count = n * n;
    const int lim = ZARN_HIGH_BIT_DEPTH ? (1 << 20) : 32767;
    for (int it = 0; it < checker_iterations(run); it++) {
        coef *d = cf(&b->coef_in);
        // In the first iteration each coefficient equals its own index, so a wrong level directly
        // names the position it was read from. Later iterations use the two extremes or random
        // values, to catch a member that narrows or saturates them.
        for (int i = 0; i < count; i++)
            d[i] = (coef)(it == 0 ? i : it % 4 == 1 ? (checker_rand(run) & 1 ? lim : -lim - 1) : checker_rand_range(run, -lim, lim));
        checker_inputs(run, "%s coefficients", it == 0 ? "d[i] = i" : it % 4 == 1 ? "extreme" : "random");
        checker_fill_bytes(run, b->coef_a.data, b->coef_a.size);
        memcpy(b->coef_b.data, b->coef_a.data, b->coef_a.size);
        portable(cf(&b->coef_a), d);
        for (int i = 0; i < count; i++)
            if (!checker_expect_int(run, &s, 0, "level", cf(&b->coef_a)[i], d[storage_index(raster, n, i)]))
                break;
        checker_expect_guard(run, &s, 0, &b->coef_a);
        if (s.b_distinct) {
            member(cf(&b->coef_b), d);
            // Both outputs began with the same filler bytes, so the full-size comparison also
            // covers what lies beyond the n * n levels.
            checker_expect_bytes(run, &s, 1, "levels", b->coef_b.data, b->coef_a.data, b->coef_a.size);
            checker_expect_guard(run, &s, 1, &b->coef_b);
        }
    }
    checker_bench(run, &s, member, portable, [&](Fn fn) { return fn(cf(&b->coef_a), cf(&b->coef_in)), 0; });
}

/* The lossless scans; b_ac: the 4x4 form that puts the DC aside. */
template <typename Fn, typename Call>
void check_sub_scan(checker_run *run, dct_buffers *b, const char *name, Fn member, Fn portable,
                    const uint8_t *raster, int n, int b_ac, Call call)
{
    checker_slot s;
    if (!checker_slot_begin(run, &s, (const void *)member, (const void *)portable, zarn_zigzag_kernel_name,
                            "%s", name))
        return;
    // Kept outside the loop because the benchmark uses the position chosen in the last iteration.
    pixel *src = px(&b->src);
    for (int it = 0; it < checker_iterations(run); it++) {
        int kind = it % CHECKER_INPUT_COUNT;
        int off = checker_rand_range(run, 0, 15);
        src = px(&b->src) + off;
        fill_residual(run, b, kind, src);
        // The prediction is made equal to the source except at (0, 0), where the lowest bit is
        // flipped. The residual there is 1 or -1: a source sample of 10 gets the prediction 11 and
        // gives -1. For the AC form the expected result is then 0 although the DC is not, which
        // separates the two outputs.
        if (it % 8 == 7) /* only the DC sample differs */
            for (int y = 0; y < n; y++)
                for (int x = 0; x < n; x++)
                    px(&b->rec_in)[y * REC_STRIDE + x] = x || y ? src[y * SRC_STRIDE + x] : (pixel)(src[0] ^ 1);
        checker_inputs(run, "%s%s blocks, source offset %d", checker_input_name(kind),
                       it % 8 == 7 ? " (differing at the DC only)" : "", off);
        coef want[64];
        int want_ret = 0;
        // Taken before the loop, since the AC form replaces the first level with zero.
        coef want_dc = (coef)residual(src, px(&b->rec_in), 0, 0);
        for (int i = 0; i < n * n; i++) {
            // These levels are sample differences, not stored coefficients, so x and y are used
            // directly as picture positions and the transposition of storage_index does not apply.
            int x = raster[i] % n, y = raster[i] / n;
            want[i] = (coef)residual(src, px(&b->rec_in), x, y);
            if (b_ac && i == 0)
                want[i] = 0;
            // The expected result is exactly 0 or 1. It is updated after the DC level has been
            // cleared, so in the AC form a block with just a DC difference counts as empty.
            want_ret |= want[i] != 0;
        }
        // The scan kernels also copy the source block into the reconstruction. The expected
        // picture is therefore the input with the n x n block replaced by source samples and
        // everything around it unchanged.
        memcpy(b->rec_ref.data, b->rec_in.data, b->rec_in.size);
        for (int y = 0; y < n; y++)
            memcpy(px(&b->rec_ref) + y * REC_STRIDE, src + y * SRC_STRIDE, n * sizeof(pixel));

        checker_fill_bytes(run, b->coef_a.data, b->coef_a.size);
        memcpy(b->coef_b.data, b->coef_a.data, b->coef_a.size);
        memcpy(b->rec_a.data, b->rec_in.data, b->rec_in.size);
        // Both start at zero. Kernels without a DC output leave them so, and the comparison of
        // dc_b with dc_a below holds for them without a special case.
        coef dc_a = 0, dc_b = 0;
        int ret = call(portable, cf(&b->coef_a), src, px(&b->rec_a), &dc_a);
        checker_expect_int(run, &s, 0, "result", ret, want_ret);
        for (int i = 0; i < n * n; i++)
            if (!checker_expect_int(run, &s, 0, "level", cf(&b->coef_a)[i], want[i]))
                break;
        if (b_ac)
            checker_expect_int(run, &s, 0, "dc", dc_a, want_dc);
        checker_expect_bytes(run, &s, 0, "reconstruction", b->rec_a.data, b->rec_ref.data, b->rec_ref.size);
        checker_expect_guard(run, &s, 0, &b->coef_a);
        if (s.b_distinct) {
            memcpy(b->rec_b.data, b->rec_in.data, b->rec_in.size);
            int ret_b = call(member, cf(&b->coef_b), src, px(&b->rec_b), &dc_b);
            checker_expect_int(run, &s, 1, "result", ret_b, ret);
            checker_expect_bytes(run, &s, 1, "levels", b->coef_b.data, b->coef_a.data, b->coef_a.size);
            checker_expect_int(run, &s, 1, "dc", dc_b, dc_a);
            checker_expect_bytes(run, &s, 1, "reconstruction", b->rec_b.data, b->rec_a.data, b->rec_a.size);
            checker_expect_guard(run, &s, 1, &b->coef_b);
        }
    }
    // Somewhere for the AC form to write its DC during the benchmark; the value is not used.
    coef dc;
    checker_bench(run, &s, member, portable, [&](Fn fn) { return call(fn, cf(&b->coef_a), src, px(&b->rec_a), &dc); });
}

void check_split(checker_run *run, dct_buffers *b, const char *name, decltype(zarn_zigzag_kernels::split_8x8_for_cavlc) member,
                 decltype(zarn_zigzag_kernels::split_8x8_for_cavlc) portable)
{
    checker_slot s;
    if (!checker_slot_begin(run, &s, (const void *)member, (const void *)portable, zarn_zigzag_kernel_name,
                            "%s", name))
        return;
    // The kernels get a pointer 16 bytes into these arrays, leaving filler on both sides of the
    // written entries so that a stray write shows up in the full comparison.
    uint8_t nnz_a[48], nnz_b[48], nnz_ref[48];
    for (int it = 0; it < checker_iterations(run); it++) {
        coef *src = cf(&b->coef_in);
        for (int i = 0; i < 64; i++)
            src[i] = 0;
        // With src[k] = k a misplaced level shows its origin. The single-value mode tests the
        // nonzero flags: the most negative value has all its lower bits clear, so a test looking
        // at just those bits would miss it.
        int mode = it % 4;
        if (mode == 0)
            for (int i = 0; i < 64; i++)
                src[i] = (coef)i;
        else if (mode == 1) /* a single nonzero value, 1 or the most negative one */
            src[checker_rand_range(run, 0, 63)] = (coef)(checker_rand(run) & 1 ? 1 : ZARN_HIGH_BIT_DEPTH ? INT32_MIN : -32768);
        else
            for (int i = 0; i < 64; i++)
                src[i] = (coef)(checker_rand_range(run, 0, 3) ? 0 : checker_rand_range(run, -2048, 2048));
        checker_inputs(run, "%s levels", mode == 0 ? "src[k] = k" : mode == 1 ? "one nonzero" : "sparse random");
        checker_fill_bytes(run, nnz_a, sizeof(nnz_a));
        memcpy(nnz_b, nnz_a, sizeof(nnz_a));
        memcpy(nnz_ref, nnz_a, sizeof(nnz_a));
        coef want[64];
        // The 64 levels are dealt out in turn: block i takes entries i, i + 4, i + 8 and so on.
        // With src[k] = k, block 1 gets 1, 5, 9 up to 61.
        for (int i = 0; i < 4; i++) {
            int nz = 0;
            for (int k = 0; k < 16; k++) {
                want[16 * i + k] = src[4 * k + i];
                nz |= src[4 * k + i] != 0;
            }
            // The flags form a 2x2 square in a grid with 8 entries per row, counted from the
            // pointer passed to the kernel. Block 3 lands at 16 + 1 + 8 = 25. The stored value is
            // 0 or 1, not a count.
            nnz_ref[16 + (i % 2) + 8 * (i / 2)] = (uint8_t)nz;
        }
        checker_fill_bytes(run, b->coef_a.data, b->coef_a.size);
        memcpy(b->coef_b.data, b->coef_a.data, b->coef_a.size);
        portable((coef *)b->coef_a.data, src, nnz_a + 16);
        checker_expect_bytes(run, &s, 0, "levels", b->coef_a.data, want, sizeof(want));
        checker_expect_bytes(run, &s, 0, "nonzero-count grid", nnz_a, nnz_ref, sizeof(nnz_ref));
        checker_expect_guard(run, &s, 0, &b->coef_a);
        if (s.b_distinct) {
            member((coef *)b->coef_b.data, src, nnz_b + 16);
            checker_expect_bytes(run, &s, 1, "levels", b->coef_b.data, b->coef_a.data, b->coef_a.size);
            checker_expect_bytes(run, &s, 1, "nonzero-count grid", nnz_b, nnz_a, sizeof(nnz_a));
            checker_expect_guard(run, &s, 1, &b->coef_b);
        }
    }
    checker_bench(run, &s, member, portable,
                  [&](decltype(member) fn) { return fn(cf(&b->coef_a), cf(&b->coef_in), nnz_a + 16), 0; });
}

void check_zigzag_record(checker_run *run, dct_buffers *b, const char *rec_name, const zarn_zigzag_kernels *m,
                         const zarn_zigzag_kernels *p, const uint8_t *r4, const uint8_t *r8)
{
    // One name buffer is reused for all slots, which works because each check finishes before the
    // next name is written.
    char name[64];
    snprintf(name, sizeof(name), "%s.reorder_8x8", rec_name);
    check_reorder(run, b, name, m->reorder_8x8, p->reorder_8x8, r8, 8);
    snprintf(name, sizeof(name), "%s.reorder_4x4", rec_name);
    check_reorder(run, b, name, m->reorder_4x4, p->reorder_4x4, r4, 4);
    // The 4x4 and 8x8 scans share sub_fn, so the two table entries must keep the same signature
    // for this to compile. The AC form has its own type because of the extra DC pointer, which the
    // wrappers of the other two accept and drop.
    typedef decltype(p->sub_scan_8x8) sub_fn;
    typedef decltype(p->sub_scan_4x4_ac) ac_fn;
    snprintf(name, sizeof(name), "%s.sub_scan_8x8", rec_name);
    check_sub_scan(run, b, name, m->sub_scan_8x8, p->sub_scan_8x8, r8, 8, 0,
                   [](sub_fn fn, coef *l, const pixel *s, pixel *r, coef *) { return fn(l, s, r); });
    snprintf(name, sizeof(name), "%s.sub_scan_4x4", rec_name);
    check_sub_scan(run, b, name, m->sub_scan_4x4, p->sub_scan_4x4, r4, 4, 0,
                   [](sub_fn fn, coef *l, const pixel *s, pixel *r, coef *) { return fn(l, s, r); });
    snprintf(name, sizeof(name), "%s.sub_scan_4x4_ac", rec_name);
    check_sub_scan(run, b, name, m->sub_scan_4x4_ac, p->sub_scan_4x4_ac, r4, 4, 1,
                   [](ac_fn fn, coef *l, const pixel *s, pixel *r, coef *dc) { return fn(l, s, r, dc); });
    snprintf(name, sizeof(name), "%s.split_8x8_for_cavlc", rec_name);
    check_split(run, b, name, m->split_8x8_for_cavlc, p->split_8x8_for_cavlc);
}

void check_zigzag(checker_run *run)
{
    // One init call fills two tables, the frame one first and the field one second. The pairing
    // matters below: each table is checked against the scan order of its own kind, and swapped
    // arguments would fail nearly every slot.
    zarn_zigzag_kernels pf, pd, mf, md;
    memset(&pf, 0, sizeof(pf));
    memset(&pd, 0, sizeof(pd));
    memset(&mf, 0, sizeof(mf));
    memset(&md, 0, sizeof(md));
    zarn_zigzag_kernels_init(0, &pf, &pd);
    zarn_zigzag_kernels_init(run->cpu, &mf, &md);
    dct_buffers b;
    buffers_init(&b);
    check_zigzag_record(run, &b, "frame", &mf, &pf, raster4_frame, raster8_frame);
    check_zigzag_record(run, &b, "field", &md, &pd, raster4_field, raster8_field);
    buffers_free(&b);
}

} // namespace

// Each family sets up and frees its own buffers, so neither depends on the other having run.
CHECKER_FAMILY(dct, "dct", check_dct)
CHECKER_FAMILY(zigzag, "zigzag", check_zigzag)
