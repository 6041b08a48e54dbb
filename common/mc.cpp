/*
 * mc.cpp: the portable motion-compensation kernels and the table init.
 *
 * The portable kernels define the result of every slot; SIMD members must give
 * the same samples for every input their callers pass.
 */
#include "common/context.h"
#include "common/mc.h"

namespace {

/* ---- Prediction ------------------------------------------------------------- */

/* Quarter-sample positions q = ((mvy & 3) << 2) + (mvx & 3) as one half-pel plane
 * (full, H, V, centre) or the rounded mean of two. */
const uint8_t qpel_first_plane[16] = {0, 1, 1, 1, 0, 1, 1, 1, 2, 3, 3, 3, 0, 1, 1, 1};
// Read only when q & 5 is set, that is when either vector component is odd. For (1, 1), q is 5 and
// the planes are H and V; for (2, 2), q is 10 and the centre plane alone is used.
const uint8_t qpel_second_plane[16] = {0, 0, 1, 0, 2, 2, 3, 2, 2, 2, 3, 2, 2, 2, 3, 2};

// Halves round up, so 2 and 3 give 3.
void average_rows(pixel *dst, intptr_t dst_stride, const pixel *a, intptr_t stride_a,
                  const pixel *b, intptr_t stride_b, int width, int height)
{
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++)
            dst[x] = (pixel)((a[x] + b[x] + 1) >> 1);
        dst += dst_stride;
        a += stride_a;
        b += stride_b;
    }
}

void copy_rows(pixel *dst, intptr_t dst_stride, const pixel *src, intptr_t src_stride, int width,
               int height)
{
    for (int y = 0; y < height; y++) {
        memcpy(dst, src, (size_t)width * sizeof(pixel));
        dst += dst_stride;
        src += src_stride;
    }
}

/* Explicit weighting of any width: the portable definition of the weight tables
 * and of the weighting inside luma prediction. */
void weight_rows(pixel *dst, intptr_t dst_stride, const pixel *src, intptr_t src_stride,
                 const zarn_weight *w, int width, int height)
{
    // The offset is given in 8-bit units and scaled to the sample depth: 3 becomes 12 at 10 bits.
    // A multiplication is used because the offset may be negative.
    const int offset = w->i_offset * (1 << (ZARN_BIT_DEPTH - 8));
    const int scale = w->i_scale;
    const int denom = w->i_denom;
    for (int y = 0; y < height; y++) {
        // A denominator of 0 needs its own branch, as the rounding term would shift by -1. With
        // scale 40, denom 5 and offset 2, a sample of 100 becomes ((4000 + 16) >> 5) + 2 = 127.
        // Each sample is read before it is written, so dst may be the same block as src.
        if (denom >= 1) {
            const int round = 1 << (denom - 1);
            for (int x = 0; x < width; x++)
                dst[x] = zarn_clip_pixel(((src[x] * scale + round) >> denom) + offset);
        } else {
            for (int x = 0; x < width; x++)
                dst[x] = zarn_clip_pixel(src[x] * scale + offset);
        }
        dst += dst_stride;
        src += src_stride;
    }
}

// Builds a quarter-sample prediction from planes filtered beforehand, so at most one averaging
// pass is needed. The vector is relative to the plane pointers. The shift floors and the mask
// stays positive: -3 splits into -1 whole sample and 1 quarter, which is -0.75.
void luma_predict(pixel *dst, intptr_t dst_stride, pixel *planes[4], intptr_t src_stride, int mvx,
                  int mvy, int width, int height, const zarn_weight *w)
{
    const int q = ((mvy & 3) << 2) + (mvx & 3);
    const intptr_t offset = (intptr_t)(mvy >> 2) * src_stride + (mvx >> 2);
    // At three quarters down, the nearer sample of the first plane lies in the next row. For (0,
    // 3) this is the full sample below, averaged with the V half sample above it.
    const pixel *s1 = planes[qpel_first_plane[q]] + offset + ((mvy & 3) == 3) * src_stride;
    // Bits 0 and 2 of q are the low bits of mvx and mvy. If both are clear the position lies on a
    // stored plane and needs no average.
    if (q & 5) {
        // The same step for columns: at three quarters right, the second plane is read one sample
        // further on. For (3, 0) the H half sample is averaged with the full sample to its right.
        const pixel *s2 = planes[qpel_second_plane[q]] + offset + ((mvx & 3) == 3);
        average_rows(dst, dst_stride, s1, src_stride, s2, src_stride, width, height);
        // Weighting works on the rounded mean, not on the two planes separately. A non-null
        // weight_fn serves only as the switch here; the work is done by weight_rows.
        if (w->weight_fn)
            weight_rows(dst, dst_stride, dst, dst_stride, w, width, height);
    } else if (w->weight_fn) {
        weight_rows(dst, dst_stride, s1, src_stride, w, width, height);
    } else {
        copy_rows(dst, dst_stride, s1, src_stride, width, height);
    }
}

// Follows the same position rules as luma_predict but avoids the copy where it can. On entry
// *dst_stride is the stride of dst, on return that of the result. Callers must use the returned
// pointer and treat it as read-only, since it may lie inside the reference picture.
pixel *luma_reference(pixel *dst, intptr_t *dst_stride, pixel *planes[4], intptr_t src_stride,
                      int mvx, int mvy, int width, int height, const zarn_weight *w)
{
    const int q = ((mvy & 3) << 2) + (mvx & 3);
    const intptr_t offset = (intptr_t)(mvy >> 2) * src_stride + (mvx >> 2);
    pixel *s1 = planes[qpel_first_plane[q]] + offset + ((mvy & 3) == 3) * src_stride;
    if (q & 5) {
        const pixel *s2 = planes[qpel_second_plane[q]] + offset + ((mvx & 3) == 3);
        average_rows(dst, *dst_stride, s1, src_stride, s2, src_stride, width, height);
        if (w->weight_fn)
            weight_rows(dst, *dst_stride, dst, *dst_stride, w, width, height);
        return dst;
    }
    if (w->weight_fn) {
        weight_rows(dst, *dst_stride, s1, src_stride, w, width, height);
        return dst;
    }
    *dst_stride = src_stride;
    // Nothing was written to dst on this path; the caller reads the plane itself with the plane's
    // stride, which was just stored.
    return s1;
}

// Bilinear interpolation at eighth-sample positions from a plane of alternating U and V samples,
// splitting them into two blocks that share one stride. width counts samples of one component.
void chroma_predict(pixel *dst_u, pixel *dst_v, intptr_t dst_stride, pixel *src,
                    intptr_t src_stride, int mvx, int mvy, int width, int height)
{
    const int dx = mvx & 7, dy = mvy & 7;
    // The four factors sum to 64, matching the rounding of 32 and the shift of 6. For dx 2 and dy
    // 0 they are 48, 16, 0 and 0; for dx 4 and dy 4 each is 16.
    const int ca = (8 - dx) * (8 - dy), cb = dx * (8 - dy), cc = (8 - dx) * dy, cd = dx * dy;
    // A whole chroma column is one U, V pair, hence two samples.
    src += (intptr_t)(mvy >> 3) * src_stride + (intptr_t)(mvx >> 3) * 2;
    for (int y = 0; y < height; y++) {
        // The row below and the pair to the right enter the sums even when their factors are zero,
        // so the source must be readable one row and one pair past the block.
        const pixel *s = src, *t = src + src_stride;
        for (int x = 0; x < width; x++) {
            dst_u[x] = (pixel)((ca * s[2 * x] + cb * s[2 * x + 2] + cc * t[2 * x] +
                                cd * t[2 * x + 2] + 32) >> 6);
            dst_v[x] = (pixel)((ca * s[2 * x + 1] + cb * s[2 * x + 3] + cc * t[2 * x + 1] +
                                cd * t[2 * x + 3] + 32) >> 6);
        }
        dst_u += dst_stride;
        dst_v += dst_stride;
        src += src_stride;
    }
}

/* Implicit bi-prediction: log2 denominator 5, weights summing to 64. */
template <int W, int H>
void avg(pixel *dst, intptr_t dst_stride, pixel *a, intptr_t stride_a, pixel *b, intptr_t stride_b,
         int weight)
{
    // Equal weights reduce exactly to the rounded mean: (32a + 32b + 32) >> 6 equals (a + b + 1)
    // >> 1. The shortcut therefore changes no sample.
    if (weight == 32) {
        average_rows(dst, dst_stride, a, stride_a, b, stride_b, W, H);
        return;
    }
    for (int y = 0; y < H; y++) {
        // The clip matters when the weight lies outside 0 to 64 and the other one turns negative.
        // With weight 96, samples 200 and 40 give (19200 - 1280 + 32) >> 6 = 280, beyond the 8-bit
        // range.
        for (int x = 0; x < W; x++)
            dst[x] = zarn_clip_pixel((a[x] * weight + b[x] * (64 - weight) + 32) >> 6);
        dst += dst_stride;
        a += stride_a;
        b += stride_b;
    }
}

template <int W>
void weight_w(pixel *dst, intptr_t dst_stride, pixel *src, intptr_t src_stride,
              const zarn_weight *w, int height)
{
    // The width is fixed at compile time so that the functions share one signature and fit in a
    // table indexed by width class.
    weight_rows(dst, dst_stride, src, src_stride, w, W, height);
}

// The order is part of the interface: callers compute the slot from the block width, so slot 0
// must stay width 2, slot 1 width 4 and slot 2 width 8.
const zarn_weight_fn weight_table[ZARN_WEIGHT_CLASSES] = {
    weight_w<2>, weight_w<4>, weight_w<8>, weight_w<12>, weight_w<16>, weight_w<20>,
};

// Setting the pointer is what turns weighting on, because the predictors test weight_fn for null.
// It takes the table installed in the encoder, so the kernels must be initialised before this
// runs.
void weight_prepare(zarn_encoder *h, zarn_weight *w)
{
    w->weight_fn = h->mc_kernels.weight;
}

/* ---- Copies and chroma layout ------------------------------------------------ */

/* The block copies stay portable at every level: the compiler makes each row
 * one unaligned 16-byte (8-, 4-byte) load and store, which is what a member
 * would issue. copy<16> of a 16-row block: 7.4-8.4 ns a call (checker --bench,
 * 8-bit), 117 instructions with the loop. */
template <int W>
void copy(pixel *dst, intptr_t dst_stride, pixel *src, intptr_t src_stride, int height)
{
    // Only the width comes from the template. The caller passes the height, so a slot filed under
    // a square size can copy any number of rows.
    copy_rows(dst, dst_stride, src, src_stride, W, height);
}

// Writes eight U, V pairs per row. The two inputs have no stride argument and must lie in blocks
// laid out with ZARN_RECON_STRIDE.
void chroma_store_interleaved(pixel *dst, intptr_t dst_stride, pixel *u, pixel *v, int height)
{
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < 8; x++) {
            dst[2 * x] = u[x];
            dst[2 * x + 1] = v[x];
        }
        dst += dst_stride;
        u += ZARN_RECON_STRIDE;
        v += ZARN_RECON_STRIDE;
    }
}

template <int DST_STRIDE, int V_OFFSET>
void chroma_load_split(pixel *dst, pixel *src, intptr_t src_stride, int height)
{
    // U and V land side by side in the same destination row, V starting V_OFFSET samples in. The
    // offset must be at least 8, or V would overwrite U.
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < 8; x++) {
            dst[x] = src[2 * x];
            dst[x + V_OFFSET] = src[2 * x + 1];
        }
        dst += DST_STRIDE;
        src += src_stride;
    }
}

void copy_plane(pixel *dst, intptr_t dst_stride, pixel *src, intptr_t src_stride, int w, int h)
{
    copy_rows(dst, dst_stride, src, src_stride, w, h);
}

// w counts pairs, so a row is 2 * w samples. dst must not be src: the first store of a pair would
// destroy the sample that the second one reads.
void copy_plane_swap_pairs(pixel *dst, intptr_t dst_stride, pixel *src, intptr_t src_stride, int w,
                           int h)
{
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < 2 * w; x += 2) {
            dst[x] = src[x + 1];
            dst[x + 1] = src[x];
        }
        dst += dst_stride;
        src += src_stride;
    }
}

// w is the width of one input plane; a destination row receives 2 * w samples. copy_plane_split is
// the inverse.
void copy_plane_interleave(pixel *dst, intptr_t dst_stride, pixel *u, intptr_t stride_u, pixel *v,
                           intptr_t stride_v, int w, int h)
{
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            dst[2 * x] = u[x];
            dst[2 * x + 1] = v[x];
        }
        dst += dst_stride;
        u += stride_u;
        v += stride_v;
    }
}

void copy_plane_split(pixel *u, intptr_t stride_u, pixel *v, intptr_t stride_v, pixel *src,
                      intptr_t src_stride, int w, int h)
{
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            u[x] = src[2 * x];
            v[x] = src[2 * x + 1];
        }
        u += stride_u;
        v += stride_v;
        src += src_stride;
    }
}

void copy_plane_split_rgb(pixel *a, intptr_t stride_a, pixel *b, intptr_t stride_b, pixel *c,
                          intptr_t stride_c, pixel *src, intptr_t src_stride, int pixel_bytes,
                          int w, int h)
{
    for (int y = 0; y < h; y++) {
        const pixel *p = src;
        // The step is counted in elements of type pixel. With a step of 4 the fourth element of
        // each group is skipped; the first three go to a, b and c in stored order.
        for (int x = 0; x < w; x++, p += pixel_bytes) {
            a[x] = p[0];
            b[x] = p[1];
            c[x] = p[2];
        }
        a += stride_a;
        b += stride_b;
        c += stride_c;
        src += src_stride;
    }
}

/* Each pair of 32-bit words holds three 10-bit chroma and three 10-bit luma
 * samples, alternating chroma, luma from the low bits up. */
void copy_plane_split_v210(pixel *y, intptr_t stride_y, pixel *uv, intptr_t stride_uv,
                           uint32_t *src, intptr_t src_stride_words, int w, int h)
{
    for (int row = 0; row < h; row++) {
        const uint32_t *s = src;
        // Each pass consumes two words and writes three samples to both outputs, even at the end
        // of a row. A width of 4 thus writes 6 samples, so rows need room up to the next multiple
        // of 3. The chroma stays interleaved in uv.
        for (int x = 0; x < w; x += 3, s += 2) {
            uv[x] = (pixel)(s[0] & 0x3ff);
            y[x] = (pixel)((s[0] >> 10) & 0x3ff);
            uv[x + 1] = (pixel)((s[0] >> 20) & 0x3ff);
            y[x + 1] = (pixel)(s[1] & 0x3ff);
            uv[x + 2] = (pixel)((s[1] >> 10) & 0x3ff);
            y[x + 2] = (pixel)((s[1] >> 20) & 0x3ff);
        }
        y += stride_y;
        uv += stride_uv;
        src += src_stride_words;
    }
}

/* ---- Half-pel filter and lowres ------------------------------------------------ */

/* 10-bit intermediates of the vertical pass can exceed int16; they are stored
 * biased by this amount and the bias is taken out of the centre sum. */
#if ZARN_BIT_DEPTH == 10
const int hpel_intermediate_bias = -10 * ZARN_PIXEL_MAX;
#else
// At 8 bits the filter sum lies between -10 * 255 = -2550 and 42 * 255 = 10710, which fits int16
// unbiased. At 10 bits the top would be 42966, and the bias of -10230 brings it down to 32736.
const int hpel_intermediate_bias = 0;
#endif

template <typename T>
inline int six_tap(const T *p, intptr_t x, intptr_t d)
{
    // The taps 1, -5, 20, 20, -5, 1 give the sample halfway between p[x] and p[x + d]. d selects
    // the direction: 1 filters along the row, the stride filters down the column. The taps sum to
    // 32, which sets the shift of 5 for one pass and 10 for two.
    return p[x - 2 * d] + p[x + 3 * d] - 5 * (p[x - d] + p[x + 2 * d]) + 20 * (p[x] + p[x + d]);
}

// Makes the three half-sample planes row by row. The source must be readable two rows above and
// three below, and two columns left and three right of the area. tmp holds one row of unrounded
// vertical sums, width + 5 entries, and is overwritten for each row.
void halfpel_filter(pixel *dst_h, pixel *dst_v, pixel *dst_c, pixel *src, intptr_t stride,
                    int width, int height, int16_t *tmp)
{
    for (int y = 0; y < height; y++) {
        // The vertical pass runs from column -2 to width + 2 because the centre filter needs those
        // neighbours. dst_v is written over that same range, so its rows need the margin too.
        for (int x = -2; x < width + 3; x++) {
            const int v = six_tap(src, x, stride);
            dst_v[x] = zarn_clip_pixel((v + 16) >> 5);
            // The sum is kept before rounding, so the centre sample is rounded once, after both
            // passes.
            tmp[x + 2] = (int16_t)(v + hpel_intermediate_bias);
        }
        // tmp + 2 undoes the margin, so index x is column x again. Each input carries the bias and
        // the taps sum to 32, so 32 times the bias has to come off before rounding.
        for (int x = 0; x < width; x++)
            dst_c[x] = zarn_clip_pixel((six_tap(tmp + 2, x, 1) - 32 * hpel_intermediate_bias + 512) >> 10);
        for (int x = 0; x < width; x++)
            dst_h[x] = zarn_clip_pixel((six_tap(src, x, 1) + 16) >> 5);
        dst_h += stride;
        dst_v += stride;
        dst_c += stride;
        src += stride;
    }
}

// The nested rounding is not the same as a single rounded mean: 0, 1, 0, 0 gives 1 here, while (0
// + 1 + 0 + 0 + 2) >> 2 gives 0. Replacing it would change the lowres planes.
inline pixel average_of_averages(int a, int b, int c, int d)
{
    return (pixel)((((a + b + 1) >> 1) + ((c + d + 1) >> 1) + 1) >> 1);
}

// Halves the picture in both directions and also makes the versions shifted by one source column,
// one source row and both. width and height are those of the output. The source must extend one
// column and one row past twice that size.
void lowres_core(pixel *src, pixel *dst0, pixel *dst_h, pixel *dst_v, pixel *dst_c,
                 intptr_t src_stride, intptr_t dst_stride, int width, int height)
{
    for (int y = 0; y < height; y++) {
        const pixel *r0 = src + 2 * y * src_stride;
        const pixel *r1 = r0 + src_stride;
        // The third row serves the two vertically shifted planes; for the last output row it is
        // source row 2 * height.
        const pixel *r2 = r1 + src_stride;
        for (int x = 0; x < width; x++) {
            dst0[x] = average_of_averages(r0[2 * x], r1[2 * x], r0[2 * x + 1], r1[2 * x + 1]);
            dst_h[x] = average_of_averages(r0[2 * x + 1], r1[2 * x + 1], r0[2 * x + 2], r1[2 * x + 2]);
            dst_v[x] = average_of_averages(r1[2 * x], r2[2 * x], r1[2 * x + 1], r2[2 * x + 1]);
            dst_c[x] = average_of_averages(r1[2 * x + 1], r2[2 * x + 1], r1[2 * x + 2], r2[2 * x + 2]);
        }
        dst0 += dst_stride;
        dst_h += dst_stride;
        dst_v += dst_stride;
        dst_c += dst_stride;
    }
}

/* ---- Integral images ------------------------------------------------------------ */

template <int N>
void integral_h(uint16_t *sum, pixel *p, intptr_t stride)
{
    // v is a sliding sum of N samples along the row. Adding the entry one row up makes each column
    // a running total from the top, so the row before the first one must already hold valid
    // totals.
    int v = 0;
    for (int x = 0; x < N; x++)
        v += p[x];
    for (intptr_t x = 0; x < stride - N; x++) {
        // Totals may wrap at 16 bits. The difference of two is still right modulo 65536, and an
        // 8x8 block fits even at 10 bits: 64 * 1023 = 65472.
        sum[x] = (uint16_t)(v + sum[x - stride]);
        v += p[x + N] - p[x];
    }
}

void integral_4v(uint16_t *sum8, uint16_t *sum4, intptr_t stride)
{
    // Expects running totals of 4-wide sums in sum8. The difference over four rows is a 4x4 block
    // sum. This loop has to come first, since the next one overwrites the totals it reads.
    for (intptr_t x = 0; x < stride - 8; x++)
        sum4[x] = (uint16_t)(sum8[x + 4 * stride] - sum8[x]);
    // Two neighbouring 4-wide columns over eight rows make an 8x8 sum. It works in place because
    // going upwards in x leaves sum8[x + 4] unread-over until it is needed; rows must likewise be
    // handled from the top down, as the totals eight rows below are still required.
    for (intptr_t x = 0; x < stride - 8; x++)
        sum8[x] = (uint16_t)(sum8[x + 8 * stride] + sum8[x + 8 * stride + 4] - sum8[x] - sum8[x + 4]);
}

// Turns running totals of 8-wide sums into 8x8 block sums in place. Rows must be processed from
// the top down, because each one needs the untouched totals eight rows below it.
void integral_8v(uint16_t *sum8, intptr_t stride)
{
    for (intptr_t x = 0; x < stride - 8; x++)
        sum8[x] = (uint16_t)(sum8[x + 8 * stride] - sum8[x]);
}

/* ---- Prefetch and memory ---------------------------------------------------------- */

void prefetch_source_420(pixel *y, intptr_t stride_y, pixel *uv, intptr_t stride_uv, int mb_x) {}
// Prefetching affects speed and no sample, so the portable versions are empty. They still fill the
// slots, which lets callers invoke them without a test.
void prefetch_source_422(pixel *y, intptr_t stride_y, pixel *uv, intptr_t stride_uv, int mb_x) {}
void prefetch_reference(pixel *p, intptr_t stride, int parity) {}

void zero_aligned(void *dst, size_t n)
{
    memset(dst, 0, n);
}

/* ---- Macroblock tree ---------------------------------------------------------------- */

void mbtree_propagate_amounts(int16_t *dst, uint16_t *propagate_in, uint16_t *intra_costs,
                              uint16_t *inter_costs, uint16_t *inv_qscales, float *fps_factor,
                              int len)
{
    const float fps = *fps_factor;
    for (int i = 0; i < len; i++) {
        const int intra = intra_costs[i];
        // The low 14 bits are the cost; the top two are list flags, read by
        // mbtree_propagate_vectors. Capping at the intra cost keeps intra - inter from going
        // negative.
        const int inter = ZARN_MIN(intra, inter_costs[i] & 0x3fff);
        if (!intra) {
            /* Nothing to propagate from a block without cost (and 0/0 otherwise). */
            dst[i] = 0;
            continue;
        }
        // The product is formed unsigned, since two 16-bit values can exceed a signed int. With
        // 100 coming in, intra 200, inter 50, inverse scale 256 and factor 1/256, the amount is
        // 300 and three quarters of it, 225, is passed on.
        const float amount = (float)propagate_in[i] + (float)((uint32_t)intra * inv_qscales[i]) * fps;
        /* Clamped before the conversion: large amounts do not fit an int. */
        const float result = amount * (float)(intra - inter) / (float)intra + 0.5f;
        dst[i] = result >= 32767.0f ? 32767 : (int16_t)(int)result;
    }
}

// The ceiling is 32767, not the full 16-bit range. The sum is made in int, so it cannot wrap
// before the minimum is taken.
inline void add_saturated(uint16_t *cost, int amount)
{
    *cost = (uint16_t)ZARN_MIN(*cost + amount, 32767);
}

// Spreads the amounts of one macroblock row over the blocks that its vectors point to in the
// reference. It adds to ref_costs, so contributions from different rows and lists accumulate
// there.
void mbtree_propagate_vectors(zarn_encoder *h, uint16_t *ref_costs, int16_t (*mvs)[2],
                              int16_t *amounts, uint16_t *lowres_costs, int bipred_weight,
                              int mb_y, int len, int list)
{
    const unsigned width = (unsigned)h->mb.i_width_in_mbs;
    const unsigned height = (unsigned)h->mb.i_height_in_mbs;
    const intptr_t stride = h->mb.i_width_in_mbs;
    for (int i = 0; i < len; i++) {
        // Bit 0 stands for list 0 and bit 1 for list 1. A value of 0 contributes to neither, and 3
        // means both, in which case each list gets its share.
        const int lists = lowres_costs[i] >> 14;
        if (!(lists & (1 << list)))
            continue;
        int amount = amounts[i];
        // The weight is in 64ths: 100 at weight 32 becomes 50.
        if (lists == 3)
            amount = (amount * bipred_weight + 32) >> 6;
        const int x = mvs[i][0], y = mvs[i][1];
        // A shortcut with the same outcome as the general path, where the first share would be the
        // whole amount and the other three zero.
        if (!x && !y) {
            add_saturated(&ref_costs[mb_y * stride + i], amount);
            continue;
        }
        // A block is 32 vector units wide: x = 40 at i = 3 gives block 4 and fraction 8. Negative
        // positions wrap to huge unsigned values, so one comparison below rejects both sides of
        // the picture. Position -1 plus 1 wraps back to 0, so the part inside still counts.
        const unsigned mbx = (unsigned)((x >> 5) + i);
        const unsigned mby = (unsigned)((y >> 5) + mb_y);
        const int fx = x & 31, fy = y & 31;
        // The overlap areas with the four blocks sum to 1024. For fx 8, fy 0 and amount 100 the
        // shares are 75, 25, 0 and 0.
        const int share[4] = {
            ((32 - fy) * (32 - fx) * amount + 512) >> 10,
            ((32 - fy) * fx * amount + 512) >> 10,
            (fy * (32 - fx) * amount + 512) >> 10,
            (fy * fx * amount + 512) >> 10,
        };
        // k runs over top-left, top-right, bottom-left and bottom-right, the order of share. Parts
        // outside the picture are dropped, not moved to the edge.
        for (int k = 0; k < 4; k++) {
            const unsigned bx = mbx + (k & 1), by = mby + (k >> 1);
            if (bx < width && by < height)
                add_saturated(&ref_costs[by * stride + bx], share[k]);
        }
    }
}

} // namespace

// Pairs kernel addresses with printable names. Template instances are listed one by one because
// each has its own address, and the "weight" entry is the address of the table, not of a function.
const zarn_kernel_name zarn_mc_kernel_names[] = {
    {(const void *)luma_predict, "luma_predict"},
    {(const void *)luma_reference, "luma_reference"},
    {(const void *)chroma_predict, "chroma_predict"},
    {(const void *)avg<16, 16>, "avg_16x16"},
    {(const void *)avg<16, 8>, "avg_16x8"},
    {(const void *)avg<8, 16>, "avg_8x16"},
    {(const void *)avg<8, 8>, "avg_8x8"},
    {(const void *)avg<8, 4>, "avg_8x4"},
    {(const void *)avg<4, 8>, "avg_4x8"},
    {(const void *)avg<4, 4>, "avg_4x4"},
    {(const void *)avg<4, 16>, "avg_4x16"},
    {(const void *)avg<4, 2>, "avg_4x2"},
    {(const void *)avg<2, 8>, "avg_2x8"},
    {(const void *)avg<2, 4>, "avg_2x4"},
    {(const void *)avg<2, 2>, "avg_2x2"},
    {(const void *)copy<16>, "copy_16x16"},
    {(const void *)copy<8>, "copy_8x8"},
    {(const void *)copy<4>, "copy_4x4"},
    {(const void *)chroma_store_interleaved, "chroma_store_interleaved"},
    {(const void *)chroma_load_split<ZARN_SOURCE_MB_STRIDE, 8>, "chroma_load_split_source"},
    {(const void *)chroma_load_split<ZARN_RECON_STRIDE, 16>, "chroma_load_split_recon"},
    {(const void *)copy_plane, "copy_plane"},
    {(const void *)copy_plane_swap_pairs, "copy_plane_swap_pairs"},
    {(const void *)copy_plane_interleave, "copy_plane_interleave"},
    {(const void *)copy_plane_split, "copy_plane_split"},
    {(const void *)copy_plane_split_rgb, "copy_plane_split_rgb"},
    {(const void *)copy_plane_split_v210, "copy_plane_split_v210"},
    {(const void *)halfpel_filter, "halfpel_filter"},
    {(const void *)prefetch_source_420, "prefetch_source_420"},
    {(const void *)prefetch_source_422, "prefetch_source_422"},
    {(const void *)prefetch_reference, "prefetch_reference"},
    {(const void *)memcpy, "copy_aligned"},
    {(const void *)zero_aligned, "zero_aligned"},
    {(const void *)integral_h<4>, "integral_4h"},
    {(const void *)integral_h<8>, "integral_8h"},
    {(const void *)integral_4v, "integral_4v"},
    {(const void *)integral_8v, "integral_8v"},
    {(const void *)lowres_core, "lowres_core"},
    {(const void *)weight_table, "weight"},
    {(const void *)weight_w<2>, "weight_w2"},
    {(const void *)weight_w<4>, "weight_w4"},
    {(const void *)weight_w<8>, "weight_w8"},
    {(const void *)weight_w<12>, "weight_w12"},
    {(const void *)weight_w<16>, "weight_w16"},
    {(const void *)weight_w<20>, "weight_w20"},
    {(const void *)weight_prepare, "weight_prepare"},
    {(const void *)mbtree_propagate_amounts, "mbtree_propagate_amounts"},
    {(const void *)mbtree_propagate_vectors, "mbtree_propagate_vectors"},
};
const int zarn_mc_kernel_name_count = ZARN_ARRAY_SIZE(zarn_mc_kernel_names);

// Fills the table in layers: zero, then the portable kernels, then the x86 members chosen by cpu.
// Slots without a portable kernel start out null.
void zarn_mc_kernels_init(uint32_t cpu, zarn_mc_kernels *pf, int cpu_independent)
{
    memset(pf, 0, sizeof(*pf));

    pf->luma_predict = luma_predict;
    pf->luma_reference = luma_reference;
    pf->chroma_predict = chroma_predict;

    pf->avg[ZARN_PART_16x16] = avg<16, 16>;
    pf->avg[ZARN_PART_16x8] = avg<16, 8>;
    pf->avg[ZARN_PART_8x16] = avg<8, 16>;
    pf->avg[ZARN_PART_8x8] = avg<8, 8>;
    pf->avg[ZARN_PART_8x4] = avg<8, 4>;
    pf->avg[ZARN_PART_4x8] = avg<4, 8>;
    pf->avg[ZARN_PART_4x4] = avg<4, 4>;
    // This and the narrower shapes below suit subsampled chroma: an 8x16 luma block has 4x16
    // chroma at full height, and an 8x4 one has 4x2 at half height.
    pf->avg[ZARN_PART_4x16] = avg<4, 16>;
    pf->avg[ZARN_PART_4x2] = avg<4, 2>;
    pf->avg[ZARN_PART_2x8] = avg<2, 8>;
    pf->avg[ZARN_PART_2x4] = avg<2, 4>;
    pf->avg[ZARN_PART_2x2] = avg<2, 2>;

    // Only these three sizes of copy are filled in; the other entries stay null unless the x86
    // step sets them.
    pf->copy[ZARN_PART_16x16] = copy<16>;
    pf->copy[ZARN_PART_8x8] = copy<8>;
    pf->copy[ZARN_PART_4x4] = copy<4>;
    pf->copy_16x16_any_align = copy<16>;

    pf->chroma_store_interleaved = chroma_store_interleaved;
    pf->chroma_load_split_source = chroma_load_split<ZARN_SOURCE_MB_STRIDE, 8>;
    pf->chroma_load_split_recon = chroma_load_split<ZARN_RECON_STRIDE, 16>;

    pf->copy_plane = copy_plane;
    pf->copy_plane_swap_pairs = copy_plane_swap_pairs;
    pf->copy_plane_interleave = copy_plane_interleave;
    pf->copy_plane_split = copy_plane_split;
    pf->copy_plane_split_rgb = copy_plane_split_rgb;
    pf->copy_plane_split_v210 = copy_plane_split_v210;

    pf->halfpel_filter = halfpel_filter;

    pf->prefetch_source_420 = prefetch_source_420;
    pf->prefetch_source_422 = prefetch_source_422;
    pf->prefetch_reference = prefetch_reference;

    pf->copy_aligned = memcpy;
    pf->zero_aligned = zero_aligned;

    pf->integral_4h = integral_h<4>;
    pf->integral_8h = integral_h<8>;
    pf->integral_4v = integral_4v;
    pf->integral_8v = integral_8v;

    pf->lowres_core = lowres_core;

    // The general weighting covers pure offsets as well, so one table can stand in all three
    // slots.
    pf->weight = weight_table;
    pf->offset_add = weight_table;
    pf->offset_sub = weight_table;
    pf->weight_prepare = weight_prepare;

    pf->mbtree_propagate_amounts = mbtree_propagate_amounts;
    pf->mbtree_propagate_vectors = mbtree_propagate_vectors;

    // This must follow the portable assignments, which would otherwise overwrite what it installs.
    zarn_mc_kernels_init_x86(cpu, pf);

    // Putting the portable pair back makes these two slots independent of cpu. It has to come last
    // to override the x86 step.
    if (cpu_independent) {
        pf->mbtree_propagate_amounts = mbtree_propagate_amounts;
        pf->mbtree_propagate_vectors = mbtree_propagate_vectors;
    }
}
