/*
 * weightp.cpp: the weighted-P analysis. Luma is always measured on the lowres
 * planes (8x8 blocks, the lowres block cost against the intra cost), chroma at
 * full resolution by the DC difference of each block, since only the DC of a
 * chroma block changes much under a fade.
 */
#include "encoder/weightp.h"
#include "encoder/slicetype.h"
#include "encoder/me.h"

#include <math.h>

// The search compares the mean and spread of a frame with those of its reference, turns the
// difference into a starting scale and offset, and keeps a weight only if a trial on real blocks
// costs less than no weight. Plane statistics must be gathered first, since the starting values
// come from them. Luma goes first and chroma is tried only when luma kept a weight. The reference
// is motion-compensated once per plane where vectors exist, and the trials then reweight that
// picture. A NULL weight_fn marks a plane as unweighted throughout, which is the state this record
// restores.
static const zarn_weight weight_none_record = {{0}, {0}, 0, 1, 0, NULL};

static inline void weight_clear(zarn_weight *w)
{
    *w = weight_none_record;
}

// The three numbers go in before weight_prepare, which readies the record for them. Code that
// edits i_scale or i_denom afterwards has to call weight_prepare again, as the chroma step at the
// end of the search does.
static void weight_set(zarn_encoder *h, zarn_weight *w, int scale, int denom, int offset)
{
    w->i_scale = scale;
    w->i_denom = denom;
    w->i_offset = offset;
    h->mc_kernels.weight_prepare(h, w);
}

/* Clip in floating point, then round half away from zero: a guess of infinity
 * or NaN must not reach an integer conversion. */
static int round_clipped(float v, float lo, float hi)
{
    // The negated test is also true for NaN, which therefore becomes lo; a plain v < lo would let
    // it through.
    if (!(v >= lo))
        v = lo;
    if (v > hi)
        v = hi;
    return (int)(v < 0 ? v - 0.5f : v + 0.5f);
}

/* Exp-Golomb code lengths. */
static int bits_ue(unsigned v)
{
    // v + 1 must not wrap to 0, for which __builtin_clz is undefined. For v = 7, v + 1 is 8, its
    // top bit is bit 3, and the code takes 2 * 3 + 1 = 7 bits; v = 0 takes 1 bit.
    return 2 * (31 - __builtin_clz(v + 1)) + 1;
}

// Signed values are interleaved before coding: 3 becomes 5 and -3 becomes 6, both 5 bits long,
// while 0 stays 0 and takes 1 bit.
static int bits_se(int v)
{
    return bits_ue(v > 0 ? 2 * (unsigned)v - 1 : 2 * (unsigned)(-v));
}

// Prices the header bits in the same units as the block costs, so that the two can be added. Luma
// at scale 64, denominator 7, offset 0 gives 2 * 7 + 2 * (15 + 1) + 10 = 56 bits before the
// multipliers.
static int weight_header_cost(zarn_encoder *h, const zarn_weight *w, int chroma)
{
    const zarn_param *p = &h->param;
    // The weights are paid for in every slice header. An explicit slice count wins; otherwise the
    // macroblock limit is rounded up, so 3600 macroblocks at 1000 per slice count as 4.
    int slices = 1;
    if (p->i_slices)
        slices = p->i_slices;
    else if (p->i_slice_max_mbs)
        slices = (h->mb.i_size_in_mbs + p->i_slice_max_mbs - 1) / p->i_slice_max_mbs;
    const int bits = (2 - chroma) * bits_ue((unsigned)w->i_denom) + 2 * (bits_se(w->i_scale) + bits_se(w->i_offset)) + 10;
    return zarn_lambda_table[ZARN_LOOKAHEAD_QP] * (chroma ? 4 : 1) * slices * bits;
}

// d is the frame distance minus one. Its range is tested before it indexes the vector lists, so
// the order of the conditions matters. 0x7fff in the first vector marks a list that no search has
// filled.
static int weight_lists_searched(const zarn_encoder *h, const zarn_frame *fenc, int d)
{
    return d >= 0 && d <= h->param.i_bframes && fenc->lowres_vectors[0][d][0][0] != 0x7fff;
}

// Returns the reference's own plane when there are no vectors, and the filled buffer otherwise, so
// callers must treat the result as read-only.
static pixel *weight_reference_luma(zarn_encoder *h, zarn_frame *fenc, zarn_frame *ref, pixel *buffer)
{
    const int d = fenc->i_frame - ref->i_frame - 1;
    if (!weight_lists_searched(h, fenc, d))
        return ref->lowres[0];
    const intptr_t stride = fenc->i_lowres_stride;
    const int16_t(*mvs)[2] = fenc->lowres_vectors[0][d];
    const int width = h->mb.i_width_in_mbs;
    for (int y = 0; y < h->mb.i_height_in_mbs; y++)
        for (int x = 0; x < width; x++) {
            // Vectors are in quarter pixels, so 8 pixels are 32 units and adding 32 * x moves the
            // block to its place: x = 3 with a vector of 5 gives 101. No weight is applied here,
            // because the candidates weight the result later.
            const int16_t *mv = mvs[x + y * width];
            h->mc_kernels.luma_predict(buffer + 8 * x + 8 * y * stride, stride, ref->lowres, stride,
                                       mv[0] + 32 * x, mv[1] + 32 * y, 8, 8, zarn_weight_none);
        }
    return buffer;
}

// A NULL w measures the unweighted reference, the figure a weight has to beat. fenc's lowres intra
// costs must already be filled in.
static unsigned weight_candidate_cost_luma(zarn_encoder *h, zarn_frame *fenc, pixel *ref, const zarn_weight *w)
{
    const intptr_t stride = fenc->i_lowres_stride;
    const int width = h->mb.i_width_in_mbs;
    const zarn_pixel_kernels *pk = &h->pixel_kernels;
    unsigned cost = 0;
    alignas(32) pixel buf[16 * 8];
    for (int y = 0; y < h->mb.i_height_in_mbs; y++)
        for (int x = 0; x < width; x++) {
            const intptr_t off = 8 * x + 8 * y * stride;
            int c;
            if (w) {
                w->weight_fn[8 >> 2](buf, 16, ref + off, stride, w, 8);
                c = pk->mode_cost[ZARN_PART_8x8](fenc->lowres[0] + off, stride, buf, 16);
            } else {
                c = pk->mode_cost_unaligned[ZARN_PART_8x8](fenc->lowres[0] + off, stride, ref + off, stride);
            }
            // A block that is cheaper as intra gains nothing from a better weight, so its share is
            // capped: inter 900 against intra 400 adds 400 with any weight that leaves inter above
            // 400.
            cost += (unsigned)ZARN_MIN(c, fenc->i_lowres_intra_cost[x + y * width]);
        }
    if (w)
        cost += (unsigned)weight_header_cost(h, w, 0);
    return cost;
}

/* 4:2:0 and 4:2:2: the reference's chroma (motion-compensated when the lowres
 * vectors exist) in the left halves of the two buffers, fenc's in the right. */
static void weight_reference_chroma(zarn_encoder *h, zarn_frame *fenc, zarn_frame *ref, pixel *u, pixel *v)
{
    const int d = fenc->i_frame - ref->i_frame - 1;
    const intptr_t stride = fenc->i_stride[1];
    const int shift_y = h->mb.i_chroma_shift_y;
    const int block_h = 16 >> shift_y;
    const int width = h->mb.i_width_in_mbs, height = h->mb.i_height_in_mbs;
    if (weight_lists_searched(h, fenc, d)) {
        // Vectors may point outside the picture, so the border has to be filled before the
        // prediction reads it.
        zarn_frame_pad_chroma_border(h, ref, 1);
        const int16_t(*mvs)[2] = fenc->lowres_vectors[0][d];
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                const int16_t *mv = mvs[x + y * width];
                // The source holds U and V interleaved, 16 samples per macroblock row, while the
                // split output has 8 per plane; hence the different horizontal steps.
                const intptr_t src_off = 16 * x + block_h * y * stride;
                const intptr_t dst_off = 8 * x + block_h * y * stride;
                // The lowres planes have half the luma height. 4:2:0 chroma has that height too,
                // so a vertical vector of 6 stays 6; 4:2:2 chroma has full height and needs 12.
                h->mc_kernels.chroma_predict(u + dst_off, v + dst_off, stride, ref->plane[1] + src_off, stride, mv[0],
                                             (2 * mv[1]) >> shift_y, 8, block_h);
            }
    } else {
        h->mc_kernels.copy_plane_split(u, stride, v, stride, ref->plane[1], stride, 8 * width, block_h * height);
    }
    h->mc_kernels.copy_plane_split(u + stride / 2, stride, v + stride / 2, stride, fenc->plane[1], stride, 8 * width,
                                   block_h * height);
}

// Both pictures sit in one buffer, fenc half a stride to the right of the reference, so buf must
// come from weight_reference_chroma. Unlike luma, there is no intra cap on a block.
static unsigned weight_candidate_cost_chroma(zarn_encoder *h, const pixel *buf, intptr_t stride, const zarn_weight *w)
{
    const int block_h = 16 >> h->mb.i_chroma_shift_y;
    unsigned cost = 0;
    alignas(32) pixel tmp[16 * 16];
    for (int y = 0; y < h->mb.i_height_in_mbs; y++)
        for (int x = 0; x < h->mb.i_width_in_mbs; x++) {
            const pixel *r = buf + 8 * x + block_h * y * stride;
            const pixel *f = r + stride / 2;
            if (w) {
                w->weight_fn[8 >> 2](tmp, 16, (pixel *)r, stride, w, block_h);
                cost += (unsigned)h->pixel_kernels.dc_diff_8xh(tmp, 16, f, stride, block_h);
            } else {
                cost += (unsigned)h->pixel_kernels.dc_diff_8xh(r, stride, f, stride, block_h);
            }
        }
    if (w)
        cost += (unsigned)weight_header_cost(h, w, 1);
    return cost;
}

static pixel *weight_reference_chroma444(zarn_encoder *h, zarn_frame *fenc, zarn_frame *ref, pixel *buffer, int plane)
{
    const int d = fenc->i_frame - ref->i_frame - 1;
    if (!weight_lists_searched(h, fenc, d))
        return ref->plane[plane];
    const intptr_t stride = fenc->i_stride[plane];
    const int width = h->mb.i_width_in_mbs;
    zarn_frame_pad_chroma_border(h, ref, plane);
    const int16_t(*mvs)[2] = fenc->lowres_vectors[0][d];
    for (int y = 0; y < h->mb.i_height_in_mbs; y++)
        for (int x = 0; x < width; x++) {
            const int16_t *mv = mvs[x + y * width];
            const intptr_t off = 16 * x + 16 * y * stride;
            // A lowres vector in quarter pixels covers twice the distance at full size, so half
            // its value is the shift in whole pixels: 6 means 1.5 lowres pixels, or 3 here. Odd
            // values are truncated towards zero, which makes this a plain copy without
            // interpolation.
            h->mc_kernels.copy_16x16_any_align(buffer + off, stride, ref->plane[plane] + off + mv[0] / 2 + (mv[1] / 2) * stride,
                                               stride, 16);
        }
    return buffer;
}

static unsigned weight_candidate_cost_chroma444(zarn_encoder *h, zarn_frame *fenc, pixel *ref, const zarn_weight *w,
                                                int plane)
{
    const intptr_t stride = fenc->i_stride[plane];
    unsigned cost = 0;
    alignas(32) pixel buf[16 * 16];
    for (int y = 0; y < h->mb.i_height_in_mbs; y++)
        for (int x = 0; x < h->mb.i_width_in_mbs; x++) {
            const intptr_t off = 16 * x + 16 * y * stride;
            if (w) {
                w->weight_fn[16 >> 2](buf, 16, ref + off, stride, w, 16);
                cost += (unsigned)h->pixel_kernels.mode_cost[ZARN_PART_16x16](fenc->plane[plane] + off, stride, buf, 16);
            } else {
                cost += (unsigned)h->pixel_kernels.mode_cost_unaligned[ZARN_PART_16x16](fenc->plane[plane] + off, stride,
                                                                                        ref + off, stride);
            }
        }
    if (w)
        cost += (unsigned)weight_header_cost(h, w, 1);
    return cost;
}

void zarn_weight_search_frame(zarn_encoder *h, zarn_frame *fenc, zarn_frame *ref, int lookahead)
{
    // Indexed by the subme level, held to 0..11: how far to search on either side of the starting
    // scale, then of the offset. Level 7 tries up to 3 scales with 3 offsets, level 11 up to 9
    // with 5.
    static const uint8_t refine_ranges[12][2] = {{0, 0}, {0, 0}, {0, 1}, {0, 1}, {0, 1}, {0, 1},
                                                 {0, 1}, {1, 1}, {1, 1}, {2, 1}, {2, 1}, {4, 2}};
    const zarn_param *p = &h->param;
    const int d = fenc->i_frame - ref->i_frame - 1;
    zarn_weight *weights = fenc->weight[0];
    // Clearing comes before the early return, so a frame that cannot be analysed is left
    // unweighted rather than with old weights.
    for (int i = 0; i < 3; i++)
        weight_clear(&weights[i]);
    pixel *buffer = h->mb.weighted_planes[0];
    if (!buffer || d < 0 || d >= ZARN_LOWRES_DIST_MAX)
        return;

    const int chroma444 = zarn_chroma_format(h) == ZARN_CHROMA_444;
    const int planes = lookahead ? 1 : 3;
    float guess[3], fenc_mean[3], ref_mean[3];
    for (int i = 0; i < planes; i++) {
        const int dims = i ? 1 : 0;
        const float area = (float)fenc->i_width[dims] * (float)fenc->i_height[dims];
        // A flat reference has a squared sum of 0. Adding 1 to both sides then avoids a division
        // by zero and gives a ratio of 1 when fenc is flat too.
        const uint64_t z = ref->i_plane_ssd[i] == 0;
        const float fv = (float)(fenc->i_plane_ssd[i] + z), rv = (float)(ref->i_plane_ssd[i] + z);
        // The squared sums have the mean removed, so the root of their ratio is the ratio of
        // contrasts: 2500 against 10000 gives a scale of 0.5.
        guess[i] = sqrtf(fv / rv);
        fenc_mean[i] = (float)fenc->i_plane_sum[i] / area;
        ref_mean[i] = (float)ref->i_plane_sum[i] / area;
    }
    // Takes the largest denominator at which both chroma scales stay below 127, as the two planes
    // share it. Guesses of 1.0 fail at 7 (127/128) and pass at 6 (127/64), giving a scale of 64.
    // The lookahead skips this because it computes only guess[0].
    int chroma_denom = 7;
    if (!lookahead)
        while (chroma_denom > 0 &&
               !(guess[1] < 127.0f / (float)(1 << chroma_denom) && guess[2] < 127.0f / (float)(1 << chroma_denom)))
            chroma_denom--;

    const int sd = lookahead ? 0 : refine_ranges[ZARN_MIN(ZARN_MAX(p->analyse.i_subme, 0), 11)][0];
    const int od = lookahead ? 0 : refine_ranges[ZARN_MIN(ZARN_MAX(p->analyse.i_subme, 0), 11)][1];
    /* The offset is coded in 8-bit units at every depth. */
    const float offset_unit = (float)(1 << (ZARN_BIT_DEPTH - 8));
    pixel *chroma_buf[2] = {buffer, buffer + (intptr_t)fenc->i_stride[1] * fenc->i_height[1]};
    pixel *ref_plane = NULL;

    for (int plane = 0; plane < planes; plane++) {
        // weight_fn is set only if luma kept its weight, because a rejected one is cleared before
        // the next plane starts.
        if (plane && !weights[0].weight_fn)
            break;
        zarn_weight *w = &weights[plane];
        // Means within half a level and contrasts within 1/128, one step of the finest scale, are
        // too close for a weight to matter.
        if (fabsf(ref_mean[plane] - fenc_mean[plane]) < 0.5f && fabsf(1.0f - guess[plane]) < 1.0f / 128)
            continue;
        /* A black reference plane (a fade from black) has no scale that fits. */
        if (ref_mean[plane] < 0.5f)
            continue;

        int min_scale, min_denom;
        if (plane) {
            min_denom = chroma_denom;
            min_scale = round_clipped(guess[plane] * (float)(1 << chroma_denom), 0.0f, 255.0f);
            // Reached when even denominator 0 cannot hold the scale. Both chroma planes are
            // dropped, since they must share a denominator.
            if (min_scale > 127) {
                weight_clear(&weights[1]);
                weight_clear(&weights[2]);
                break;
            }
        } else {
            min_denom = 7;
            // Starts at 7 fractional bits and gives them up until the scale fits: a guess of 3.0
            // goes 384, 192, 96 and ends at denominator 5. A guess too large even for denominator
            // 0 is held at 127.
            min_scale = round_clipped(guess[plane] * 128.0f, 0.0f, 1 << 20);
            while (min_denom > 0 && min_scale > 127) {
                min_denom--;
                min_scale >>= 1;
            }
            min_scale = ZARN_MIN(min_scale, 127);
        }
        int min_off = 0, found = 0;
        unsigned orig, minc;

        if (plane == 0) {
            // The luma cost reads the intra costs, so they are produced here, by costing the frame
            // on its own, if no earlier pass did so.
            if (!fenc->b_intra_costs_ready) {
                zarn_analysis_state a;
                zarn_lowres_analysis_init(h, &a);
                zarn_frame *alone[1] = {fenc};
                zarn_slicetype_lowres_frame_cost(h, &a, alone, 0, 0, 0, 0);
            }
            ref_plane = weight_reference_luma(h, fenc, ref, buffer);
            orig = minc = weight_candidate_cost_luma(h, fenc, ref_plane, NULL);
        } else if (chroma444) {
            ref_plane = weight_reference_chroma444(h, fenc, ref, buffer, plane);
            orig = minc = weight_candidate_cost_chroma444(h, fenc, ref_plane, NULL, plane);
        } else {
            if (plane == 1)
                weight_reference_chroma(h, fenc, ref, chroma_buf[0], chroma_buf[1]);
            ref_plane = chroma_buf[plane - 1];
            orig = minc = weight_candidate_cost_chroma(h, ref_plane, fenc->i_stride[1], NULL);
        }
        // A cost of zero cannot be lowered, and orig is a divisor further down.
        if (!orig)
            continue;

        const float denom_scale = (float)(1 << min_denom);
        const int s_lo = zarn_clip3(min_scale - sd, 0, 127), s_hi = zarn_clip3(min_scale + sd, 0, 127);
        const int start_denom = min_denom;
        for (int s = s_lo; s <= s_hi; s++) {
            // The offset makes up whatever the scale leaves of the mean: means of 100 in the
            // reference and 60 in fenc at scale 64/128 leave 60 - 50 = 10. The lookahead adds half
            // a unit because it tries a single offset with no neighbours.
            const float fo = (fenc_mean[plane] - ref_mean[plane] * (float)s / denom_scale) / offset_unit +
                             0.5f * (float)lookahead;
            int off, scale = s;
            // An offset that does not fit is pinned to the limit and the scale solved again for
            // it. In 8 bits, means of 100 and 200 at 64/128 ask for 150, so the offset becomes 127
            // and the scale 128 * 73 / 100 + 0.5, cut to 93. The negated test also catches NaN.
            if (!(fo >= -128.0f && fo < 128.0f)) {
                off = fo < 0 || fo != fo ? -128 : 127;
                float v = denom_scale * (fenc_mean[plane] - (float)off * offset_unit) / ref_mean[plane] + 0.5f;
                v = v >= 0.0f ? ZARN_MIN(v, 127.0f) : 0.0f;
                scale = (int)v;
            } else {
                off = (int)fo;
            }
            const int o_lo = zarn_clip3(off - od, -128, 127), o_hi = ZARN_MIN(off + od, 127);
            int best_here = o_lo;
            for (int o = o_lo; o <= o_hi; o++) {
                weight_set(h, w, scale, start_denom, o);
                unsigned c;
                if (plane == 0)
                    c = weight_candidate_cost_luma(h, fenc, ref_plane, w);
                else if (chroma444)
                    c = weight_candidate_cost_chroma444(h, fenc, ref_plane, w, plane);
                else
                    c = weight_candidate_cost_chroma(h, ref_plane, fenc->i_stride[1], w);
                // minc starts at the unweighted cost and c includes the header bits, so found is
                // set only by a real gain; a tie keeps the earlier choice.
                if (c < minc) {
                    minc = c;
                    min_scale = scale;
                    min_off = o;
                    found = 1;
                    best_here = o;
                }
                /* The second offset did not help: the cost is past its minimum. */
                if (o != o_lo && best_here == o_lo)
                    break;
            }
        }
        // Halving both parts keeps the ratio but shortens the codes: 96/64 becomes 3/2. It also
        // turns 64/64 into 1/1. Chroma waits until both planes can be reduced together.
        if (plane == 0)
            while (min_denom > 0 && !(min_scale & 1)) {
                min_denom--;
                min_scale >>= 1;
            }
        // The record still holds the last trial, so a rejected plane must be cleared. A scale of
        // one with no offset changes nothing, and a saving under 0.2 percent is ignored: 99850
        // against 100000 is dropped, 99700 is kept.
        if (!found || (min_scale == 1 << min_denom && min_off == 0) || (float)minc / (float)orig > 0.998f) {
            weight_clear(w);
            continue;
        }
        // The last trial is often not the best one, so the winner is written back and prepared
        // again.
        weight_set(h, w, min_scale, min_denom, min_off);
        if (plane == 0)
            fenc->f_weight_cost_change[d] = (float)minc / (float)orig;
    }

    /* One chroma denominator serves both planes, and an unweighted plane is
     * coded with the implicit scale 2^denom, so 7 cannot serve a lone plane. */
    if (weights[1].weight_fn || weights[2].weight_fn) {
        int denom = weights[1].weight_fn ? weights[1].i_denom : weights[2].i_denom;
        for (int i = 1; i < 3; i++)
            if (weights[i].weight_fn)
                weights[i].i_denom = denom;
        const int both = weights[1].weight_fn && weights[2].weight_fn;
        for (;;) {
            // Halving goes on while the weighted planes have even scales: 64 and 96 at denominator
            // 6 end as 2 and 3 at denominator 1. A lone plane at 7 is halved once even if odd,
            // losing its low bit, because the other plane's implicit 128 would exceed the limit of
            // 127.
            const int odd = (weights[1].weight_fn && (weights[1].i_scale & 1)) ||
                            (weights[2].weight_fn && (weights[2].i_scale & 1));
            if (!((!both && denom == 7) || (denom > 0 && !odd)))
                break;
            denom--;
            for (int i = 1; i < 3; i++)
                if (weights[i].weight_fn) {
                    weights[i].i_scale >>= 1;
                    weights[i].i_denom = denom;
                }
        }
        for (int i = 1; i < 3; i++)
            if (weights[i].weight_fn)
                h->mc_kernels.weight_prepare(h, &weights[i]);
    }

    if (lookahead && weights[0].weight_fn) {
        // The copy takes in 32 pixels of border on each side, so the lowres search can follow
        // vectors over the edge, and the stored pointer skips that border. It overwrites the
        // compensated reference, no longer needed here, and lives in the shared buffer until a
        // later search writes there.
        const intptr_t stride = ref->i_lowres_stride;
        zarn_weight_plane(h, buffer, stride, ref->lowres[0] - 32 * stride - 32, stride, ref->i_lowres_width + 64,
                          ref->i_lowres_height + 64, &weights[0]);
        fenc->weighted_luma[0] = buffer + 32 * stride + 32;
    }
}

void zarn_weight_plane_statistics(zarn_encoder *h, zarn_frame *frame)
{
    const zarn_pixel_kernels *pk = &h->pixel_kernels;
    const int width = h->mb.i_width_in_mbs, height = h->mb.i_height_in_mbs;
    const int shift_x = h->mb.i_chroma_shift_x, shift_y = h->mb.i_chroma_shift_y;
    const int chroma444 = zarn_chroma_format(h) == ZARN_CHROMA_444;
    for (int i = 0; i < 3; i++) {
        frame->i_plane_sum[i] = 0;
        frame->i_plane_ssd[i] = 0;
    }
    alignas(32) pixel split[16 * 16];
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            for (int pl = 0; pl < (chroma444 ? 3 : 1); pl++) {
                const intptr_t stride = frame->i_stride[pl];
                // One call returns two totals: the pixel sum in the low 32 bits and the sum of
                // squares in the high 32.
                const uint64_t r = pk->var_sums[ZARN_PART_16x16](frame->plane[pl] + 16 * x + 16 * y * stride, stride);
                frame->i_plane_sum[pl] += (uint32_t)r;
                frame->i_plane_ssd[pl] += r >> 32;
            }
            if (!chroma444) {
                const int block_h = 16 >> shift_y;
                const intptr_t stride = frame->i_stride[1];
                // U lands in the left 8 columns of split and V in the right 8, which is why the
                // loop below steps by 8 with a stride of 16.
                h->mc_kernels.chroma_load_split_source(split, frame->plane[1] + 16 * x + block_h * y * stride, stride,
                                                       block_h);
                const int part = block_h == 16 ? ZARN_PART_8x16 : ZARN_PART_8x8;
                for (int c = 0; c < 2; c++) {
                    const uint64_t r = pk->var_sums[part](split + 8 * c, 16);
                    frame->i_plane_sum[1 + c] += (uint32_t)r;
                    frame->i_plane_ssd[1 + c] += r >> 32;
                }
            }
        }
    for (int i = 0; i < 3; i++) {
        uint64_t w = 16 * (uint64_t)width, hgt = 16 * (uint64_t)height;
        if (i) {
            w >>= shift_x;
            hgt >>= shift_y;
        }
        const uint64_t n = w * hgt;
        const uint64_t sum = frame->i_plane_sum[i];
        // Removes the mean, rounding to nearest: 256 pixels of value 10 have squares of 25600 and
        // 2560 * 2560 / 256 = 25600, leaving 0. The squares are never less than sum * sum / n, so
        // the unsigned subtraction cannot wrap.
        frame->i_plane_ssd[i] -= (sum * sum + n / 2) / n;
    }
}
