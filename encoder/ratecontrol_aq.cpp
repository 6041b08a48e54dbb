/*
 * ratecontrol_aq.cpp: adaptive quantisation. Every input frame gets, before it
 * enters the lookahead, a QP offset per macroblock from the AC energy of its
 * source (flat blocks finer, detailed blocks coarser), the inverse-qscale
 * weights the lowres costs use, and the plane sums the weighted-prediction
 * analysis reads.
 */
#include "encoder/ratecontrol.h"
#include "encoder/internal.h"
#include "encoder/slicetype.h"
#include "common/macroblock.h"

#include <math.h>

/* ---- Fixed-point helpers --------------------------------------------------------------- */

/* log2(1 + k/128) to five places: mode 1 runs once per macroblock and needs no
 * transcendental function. */
static const float log2_fraction[128] = {
    0.00000f, 0.01123f, 0.02237f, 0.03342f, 0.04439f, 0.05528f, 0.06609f, 0.07682f, 0.08746f, 0.09803f,
    0.10852f, 0.11894f, 0.12928f, 0.13955f, 0.14975f, 0.15987f, 0.16993f, 0.17991f, 0.18982f, 0.19967f,
    0.20945f, 0.21917f, 0.22882f, 0.23840f, 0.24793f, 0.25739f, 0.26679f, 0.27612f, 0.28540f, 0.29462f,
    0.30378f, 0.31288f, 0.32193f, 0.33092f, 0.33985f, 0.34873f, 0.35755f, 0.36632f, 0.37504f, 0.38370f,
    0.39232f, 0.40088f, 0.40939f, 0.41785f, 0.42626f, 0.43463f, 0.44294f, 0.45121f, 0.45943f, 0.46761f,
    0.47573f, 0.48382f, 0.49185f, 0.49985f, 0.50779f, 0.51570f, 0.52356f, 0.53138f, 0.53916f, 0.54689f,
    0.55459f, 0.56224f, 0.56986f, 0.57743f, 0.58496f, 0.59246f, 0.59991f, 0.60733f, 0.61471f, 0.62205f,
    0.62936f, 0.63662f, 0.64386f, 0.65105f, 0.65821f, 0.66534f, 0.67243f, 0.67948f, 0.68650f, 0.69349f,
    0.70044f, 0.70736f, 0.71425f, 0.72110f, 0.72792f, 0.73471f, 0.74147f, 0.74819f, 0.75489f, 0.76155f,
    0.76818f, 0.77479f, 0.78136f, 0.78790f, 0.79442f, 0.80090f, 0.80735f, 0.81378f, 0.82018f, 0.82655f,
    0.83289f, 0.83920f, 0.84549f, 0.85175f, 0.85798f, 0.86419f, 0.87036f, 0.87652f, 0.88264f, 0.88874f,
    0.89482f, 0.90087f, 0.90689f, 0.91289f, 0.91886f, 0.92481f, 0.93074f, 0.93664f, 0.94251f, 0.94837f,
    0.95420f, 0.96000f, 0.96578f, 0.97154f, 0.97728f, 0.98299f, 0.98868f, 0.99435f,
};

float zarn_log2_table(uint32_t v)
{
    const int lz = __builtin_clz(v);
    return (float)(31 - lz) + log2_fraction[((v << lz) >> 24) & 0x7f];
}

/* ---- Energy of one macroblock ------------------------------------------------------------- */

/* The AC energy of one block of a plane; its sum and sum of squares go to the
 * plane's totals when store is set. */
static uint32_t block_energy(zarn_encoder *h, zarn_frame *frame, int plane, const pixel *src, intptr_t stride,
                             int part, int shift, int store)
{
    const uint64_t r = h->pixel_kernels.var_sums[part](src, stride);
    const uint32_t sum = (uint32_t)r;
    const uint32_t sqr = (uint32_t)(r >> 32);
    if (store) {
        frame->i_plane_sum[plane] += sum;
        frame->i_plane_ssd[plane] += sqr;
    }
    return sqr - (uint32_t)(((uint64_t)sum * sum) >> shift);
}

/* Energy of macroblock (x, y) sampled as a frame (field 0) or as one field of
 * its pair (field 1). */
static uint32_t mb_energy_sampled(zarn_encoder *h, int x, int y, zarn_frame *frame, int field, int store)
{
    const zarn_mb_context *mb = &h->mb;
    const int format = zarn_chroma_format(h);
    uint32_t energy = 0;
    const int planes = format == ZARN_CHROMA_444 ? 3 : 1;
    for (int i = 0; i < planes; i++) {
        const intptr_t s = frame->i_stride[i];
        const intptr_t row = field ? 16 * (y & ~1) + (y & 1) : 16 * y;
        const pixel *src = frame->plane[i] + 16 * x + row * s;
        energy += block_energy(h, frame, i, src, s << field, ZARN_PART_16x16, 8, store);
    }
    if (format == ZARN_CHROMA_420 || format == ZARN_CHROMA_422) {
        const int hb = 16 >> mb->i_chroma_shift_y;
        const intptr_t s = frame->i_stride[1];
        const intptr_t row = field ? hb * (y & ~1) + (y & 1) : hb * y;
        pixel ZARN_ALIGNED(64) split[16 * 16];
        h->mc_kernels.chroma_load_split_source(split, frame->plane[1] + 16 * x + row * s, s << field, hb);
        const int part = format == ZARN_CHROMA_422 ? ZARN_PART_8x16 : ZARN_PART_8x8;
        const int shift = 7 - mb->i_chroma_shift_y;
        energy += block_energy(h, frame, 1, split, ZARN_SOURCE_MB_STRIDE, part, shift, store);
        energy += block_energy(h, frame, 2, split + 8, ZARN_SOURCE_MB_STRIDE, part, shift, store);
    }
    return energy;
}

uint32_t zarn_aq_mb_energy(zarn_encoder *h, int x, int y, zarn_frame *frame)
{
    zarn_mb_prefetch_source(h, frame, x, y);
    if (!h->mb.b_adaptive_pairs)
        return mb_energy_sampled(h, x, y, frame, h->param.b_interlaced, 1);
    /* The pair may be coded either way: the cheaper sampling counts, the
     * field one feeds the plane sums. */
    const uint32_t frame_energy = mb_energy_sampled(h, x, y, frame, 0, 0);
    const uint32_t field_energy = mb_energy_sampled(h, x, y, frame, 1, 1);
    return ZARN_MIN(frame_energy, field_energy);
}

/* ---- Offsets of a frame ---------------------------------------------------------------------- */

static void store_offset(zarn_encoder *h, zarn_frame *frame, int i, float offset)
{
    frame->f_mb_qp_offset[i] = offset;
    frame->f_mb_qp_offset_aq[i] = offset;
    if (h->frames.b_have_lowres)
        frame->i_inv_qscale_weight[i] = zarn_inv_qscale_fix8(offset);
}

/* Sum of squared deviations from the plane mean. The sum of a 10-bit 8K plane
 * squared passes 2^64, so the square is taken in 128 bits. */
static void plane_mean_removal(zarn_encoder *h, zarn_frame *frame)
{
    const zarn_mb_context *mb = &h->mb;
    const int planes = zarn_chroma_format(h) == ZARN_CHROMA_400 ? 1 : 3;
    for (int i = 0; i < planes; i++) {
        uint64_t w = 16 * (uint64_t)mb->i_width_in_mbs;
        uint64_t ht = 16 * (uint64_t)mb->i_height_in_mbs;
        if (i) {
            w >>= mb->i_chroma_shift_x;
            ht >>= mb->i_chroma_shift_y;
        }
        const unsigned __int128 n = (unsigned __int128)(w * ht);
        const unsigned __int128 sum = frame->i_plane_sum[i];
        frame->i_plane_ssd[i] -= (uint64_t)((sum * sum + n / 2) / n);
    }
}

void zarn_aq_frame_offsets(zarn_encoder *h, zarn_frame *frame, const float *offsets)
{
    const zarn_param *p = &h->param;
    const zarn_mb_context *mb = &h->mb;
    const int width = mb->i_width_in_mbs;
    const int height = mb->i_height_in_mbs;
    const int stride = mb->i_mb_array_stride;
    const int mode = p->rc.i_aq_mode;

    for (int i = 0; i < 3; i++) {
        frame->i_plane_sum[i] = 0;
        frame->i_plane_ssd[i] = 0;
    }

    if (mode && p->rc.f_aq_strength == 0) {
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                const int i = x + y * stride;
                store_offset(h, frame, i, offsets ? offsets[i] : 0.0f);
            }
    }
    if (mode && p->rc.f_aq_strength != 0) {
        const float depth_bits = (float)(ZARN_BIT_DEPTH - 8);
        float strength, centre = 0;
        if (mode == ZARN_AQ_VARIANCE) {
            strength = p->rc.f_aq_strength * 1.0397f;
        } else {
            /* The first sweep keeps a = energy^(1/8) in the offset array for
             * the second. */
            const float scale = (float)(1 << (2 * (ZARN_BIT_DEPTH - 8)));
            float s1 = 0, s2 = 0;
            for (int y = 0; y < height; y++)
                for (int x = 0; x < width; x++) {
                    const uint32_t e = zarn_aq_mb_energy(h, x, y, frame);
                    const float a = powf(e / scale + 1, 0.125f);
                    frame->f_mb_qp_offset[x + y * stride] = a;
                    s1 += a;
                    s2 += a * a;
                }
            const float n = (float)mb->i_size_in_mbs;
            const float avg = s1 / n;
            strength = p->rc.f_aq_strength * avg;
            centre = avg - 0.5f * (s2 / n - 14.0f) / avg;
        }
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                const int i = x + y * stride;
                float offset;
                if (mode == ZARN_AQ_VARIANCE) {
                    const uint32_t e = zarn_aq_mb_energy(h, x, y, frame);
                    offset = (zarn_log2_table(ZARN_MAX(e, 1u)) - (14.427f + 2 * depth_bits)) * strength;
                } else {
                    const float a = frame->f_mb_qp_offset[i];
                    offset = (a - centre) * strength;
                    if (mode == ZARN_AQ_AUTOVARIANCE_BIASED)
                        offset += p->rc.f_aq_strength * (1.0f - 14.0f / (a * a));
                }
                if (offsets)
                    offset += offsets[i];
                store_offset(h, frame, i, offset);
            }
    } else {
        /* Without offsets to measure, the plane sums still serve the
         * weighted-prediction analysis. */
        if (!p->analyse.i_weightp)
            return;
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                zarn_aq_mb_energy(h, x, y, frame);
    }
    plane_mean_removal(h, frame);
}
