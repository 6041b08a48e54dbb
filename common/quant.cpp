/*
 * quant.cpp: portable quantisation kernels and the quantisation table init.
 *
 * Products are formed in 64 bits and the results truncated to coef, which
 * equals the 32-bit arithmetic the SIMD members use wherever that does not
 * overflow, and stays defined where it would.
 */
#include "common/quant.h"
#include "common/kernel_formulas.h"

/* ---- Quantisation ----------------------------------------------------------------- */

static inline int quant_block(coef *d, const ucoef *mf, const ucoef *bias, int n)
{
    int nonzero = 0;
    for (int i = 0; i < n; i++) {
        d[i] = zarn_quant_one(d[i], mf[i], bias[i]);
        // OR-ing the levels together leaves a nonzero value exactly when some level survived, so
        // no separate test per coefficient is needed.
        nonzero |= d[i];
    }
    return nonzero != 0;
}

static inline int quant_dc_block(coef *d, int mf, int bias, int n)
{
    int nonzero = 0;
    for (int i = 0; i < n; i++) {
        // One multiplier and one bias serve the whole DC block, unlike quant_block, which reads a
        // pair for each position.
        d[i] = zarn_quant_one(d[i], (uint32_t)mf, (uint32_t)bias);
        nonzero |= d[i];
    }
    return nonzero != 0;
}

static int quantise_8x8(coef d[64], const ucoef mf[64], const ucoef bias[64])
{
    return quant_block(d, mf, bias, 64);
}

static int quantise_4x4(coef d[16], const ucoef mf[16], const ucoef bias[16])
{
    return quant_block(d, mf, bias, 16);
}

static int quantise_4x4x4(coef d[4][16], const ucoef mf[16], const ucoef bias[16])
{
    int mask = 0;
    // quant_block returns exactly 0 or 1, so each shift fills a single bit. Returning its raw OR
    // of levels would spill into the bits of other blocks. With levels left in blocks 0 and 2
    // only, the mask is 1 | 4 = 5.
    for (int k = 0; k < 4; k++)
        mask |= quant_block(d[k], mf, bias, 16) << k;
    return mask;
}

static int quantise_4x4_dc(coef d[16], int mf, int bias) { return quant_dc_block(d, mf, bias, 16); }
static int quantise_2x2_dc(coef d[4], int mf, int bias) { return quant_dc_block(d, mf, bias, 4); }

/* ---- Dequantisation --------------------------------------------------------------- */

/* The scale is shifted by qp / 6 - base: left when that is not negative, else
 * right with rounding. */
static inline void dequant_block(coef *d, const int32_t *scale, int n, int qp, int base)
{
    // With base 4, qp 28 gives 28 / 6 - 4 = 0, a plain multiply. With base 6 the same qp gives -2,
    // a rounded right shift by 2.
    int shift = qp / 6 - base;
    if (shift >= 0) {
        for (int i = 0; i < n; i++)
            d[i] = (coef)((int64_t)d[i] * scale[i] * ((int64_t)1 << shift));
    } else {
        // Half of the divisor. This is computed only for a negative shift, so the count -shift - 1
        // cannot go below zero. For shift -2 it is 2: a product of 6 becomes (6 + 2) >> 2 = 2, and
        // -6 becomes -4 >> 2 = -1, so halves round upward.
        int64_t round = (int64_t)1 << (-shift - 1);
        for (int i = 0; i < n; i++)
            d[i] = (coef)(((int64_t)d[i] * scale[i] + round) >> -shift);
    }
}

static void dequantise_8x8(coef d[64], const int32_t scale[6][64], int qp)
{
    // The remainder of qp by 6 picks the scale matrix, and the quotient becomes the shift in
    // dequant_block, so six matrices cover the whole qp range.
    dequant_block(d, scale[qp % 6], 64, qp, 6);
}

static void dequantise_4x4(coef d[16], const int32_t scale[6][16], int qp)
{
    dequant_block(d, scale[qp % 6], 16, qp, 4);
}

static void dequantise_4x4_dc(coef d[16], const int32_t scale[6][16], int qp)
{
    int shift = qp / 6 - 6;
    // Every DC level uses entry 0 of the matrix, the DC position. Holding it in 64 bits also
    // widens the products below, which would otherwise be formed in int.
    int64_t s = scale[qp % 6][0];
    if (shift >= 0) {
        for (int i = 0; i < 16; i++)
            d[i] = (coef)(d[i] * (s * ((int64_t)1 << shift)));
    } else {
        int64_t round = (int64_t)1 << (-shift - 1);
        for (int i = 0; i < 16; i++)
            d[i] = (coef)((d[i] * s + round) >> -shift);
    }
}

/* The 2x4 chroma-DC transform: inputs are 4 rows of 2; output (row k, column j)
 * at 2k + j is basis row k applied to the row sums (j = 0) or differences. */
static inline void transform_2x4(int out[8], const coef dc[8])
{
    // The horizontal step comes first: s holds the sum of each row's two inputs and t their
    // difference, so the vertical step can treat the two output columns separately.
    int s[4], t[4];
    for (int r = 0; r < 4; r++) {
        s[r] = dc[2 * r] + dc[2 * r + 1];
        t[r] = dc[2 * r] - dc[2 * r + 1];
    }
    // For s = {5, 3, 1, -1} the four rows give 8, 8, 0 and 4, which land in out[0], out[2], out[4]
    // and out[6].
    static const int8_t basis[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
    for (int k = 0; k < 4; k++) {
        int vs = 0, vt = 0;
        for (int r = 0; r < 4; r++) {
            vs += basis[k][r] * s[r];
            vt += basis[k][r] * t[r];
        }
        out[2 * k] = vs;
        out[2 * k + 1] = vt;
    }
}

static inline void dequant_2x4(coef out[8], const coef dc[8], const int32_t scale[6][16], int qp)
{
    int v[8];
    transform_2x4(v, dc);
    // The left shift by qp / 6 goes into the factor, so one rounded right shift by 6 serves every
    // qp without a branch. With scale 16 and qp 6, a is 32, and v = 3 gives (96 + 32) >> 6 = 2.
    int64_t a = (int64_t)scale[qp % 6][0] * ((int64_t)1 << (qp / 6));
    for (int i = 0; i < 8; i++)
        out[i] = (coef)((v[i] * a + 32) >> 6);
}

static void dequantise_ihadamard_2x4_dc(coef dc[8], coef blocks[8][16], const int32_t scale[6][16], int qp)
{
    coef out[8];
    dequant_2x4(out, dc, scale, qp);
    // Only coefficient 0 of each block is written. The AC coefficients and the input dc keep their
    // values.
    for (int i = 0; i < 8; i++)
        blocks[i][0] = out[i];
}

static void dequantise_ihadamard_2x4_dc_only(coef dc[8], const int32_t scale[6][16], int qp)
{
    coef out[8];
    dequant_2x4(out, dc, scale, qp);
    memcpy(dc, out, sizeof(out));
}

/* ---- Chroma-DC trimming ----------------------------------------------------------- */

/* Reconstructed DC values before the final shift by 6, 16-bit for 4:2:0. */
static inline void recon_2x2(int r[4], const coef dc[4], int dequant)
{
    int v[4] = {dc[0] + dc[1] + dc[2] + dc[3], dc[0] + dc[1] - dc[2] - dc[3],
                dc[0] - dc[1] + dc[2] - dc[3], dc[0] - dc[1] - dc[2] + dc[3]};
    // The 32 is the rounding term for the later shift by 6. For v = 3 and dequant 640, 1920 >> 5
    // is 60, plus 32 is 92, which reconstructs to 1. The cast wraps values beyond 16 bits.
    for (int i = 0; i < 4; i++)
        r[i] = (int16_t)((((int64_t)v[i] * dequant) >> 5) + 32);
}

static inline void recon_2x4(int r[8], const coef dc[8], int dequant)
{
    int v[8];
    transform_2x4(v, dc);
    // 2080 is 32 * 64 + 32: it rounds this shift by 6 and also leaves 32 in the result to round
    // the final one. For v = 1 and dequant 100, 2180 >> 6 = 34, the same as (132 >> 6) + 32.
    for (int i = 0; i < 8; i++)
        r[i] = (int)(((int64_t)v[i] * dequant + 2080) >> 6);
}

static inline int same_recon(const int *a, const int *b, int n)
{
    // Values are compared after the final shift, so differences within one step of 64 do not
    // count: 72 and 92 both give 1.
    for (int i = 0; i < n; i++)
        if (a[i] >> 6 != b[i] >> 6)
            return 0;
    return 1;
}

/* Steps each level toward zero, from the last one down, for as long as the
 * reconstruction does not change. */
static inline int dc_trim(coef *dc, int n, int dequant, void (*recon)(int *, const coef *, int))
{
    // Sized for the larger 2x4 case; n must match the number of values recon writes, as both are
    // filled through the same pointer.
    int ref[8], cur[8];
    recon(ref, dc, dequant);
    int all_zero = 1;
    // 0 to 63 is exactly the range that shifts to 0. The lower bound matters because -1 >> 6 is
    // -1, not 0.
    for (int i = 0; i < n; i++)
        all_zero &= ref[i] >= 0 && ref[i] <= 63;
    if (all_zero)
        return 0;
    int remains = 0;
    for (int i = n - 1; i >= 0; i--) {
        // Each trial is checked against the reconstruction of the original levels, not of the
        // previous trial, so small changes cannot add up. For the 2x2 case with dc = {3, 0, 0, 0}
        // and dequant 640, level 2 gives 72 and still reconstructs to 1, but level 1 gives 52 and
        // thus 0, so the level ends at 2.
        while (dc[i]) {
            coef prev = dc[i];
            dc[i] = (coef)(prev > 0 ? prev - 1 : prev + 1);
            recon(cur, dc, dequant);
            if (!same_recon(cur, ref, n)) {
                // Undo the step that changed the result and move on to the next lower index;
                // levels already trimmed stay trimmed and take part in the later trials.
                dc[i] = prev;
                remains = 1;
                break;
            }
        }
    }
    // This is 1 whenever the early return was not taken: with all levels at zero every value would
    // be 32, which shifts to 0 and cannot match such a reference.
    return remains;
}

static void recon_2x2_fn(int *r, const coef *dc, int dequant) { recon_2x2(r, dc, dequant); }
static void recon_2x4_fn(int *r, const coef *dc, int dequant) { recon_2x4(r, dc, dequant); }

static int chroma_dc_2x2_trim(coef dc[4], int dequant) { return dc_trim(dc, 4, dequant, recon_2x2_fn); }
static int chroma_dc_2x4_trim(coef dc[8], int dequant) { return dc_trim(dc, 8, dequant, recon_2x4_fn); }

/* ---- Noise reduction and decimation ----------------------------------------------- */

static void denoise(coef *d, uint32_t *sum, const ucoef *offset, int size)
{
    for (int i = 0; i < size; i++) {
        // 64 bits let the most negative level be negated without overflow, and let the subtraction
        // of the unsigned offset go below zero instead of wrapping.
        int64_t level = d[i];
        int64_t a = level < 0 ? -level : level;
        // The sum takes the magnitude before the offset is removed. With offset 3, a level of -7
        // adds 7 and becomes -4, while a level of 2 adds 2 and becomes 0.
        sum[i] += (uint32_t)a;
        a -= offset[i];
        d[i] = (coef)(a < 0 ? 0 : level < 0 ? -a : a);
    }
}

/* Score by the run of zeros below each nonzero coefficient; 9 once any level
 * exceeds 1 in magnitude. */
static inline int decimate(const coef *d, int n, const uint8_t *run_score)
{
    // Zeros above the last nonzero coefficient are not scored, and an all-zero block leaves i at
    // -1 and scores 0.
    int i = n - 1;
    while (i >= 0 && !d[i])
        i--;
    int score = 0;
    while (i >= 0) {
        if (d[i] > 1 || d[i] < -1)
            return 9;
        // The inner loop stops on the next nonzero coefficient, ready for the next pass. With the
        // 4x4 table, {1, 0, 0, -1} followed by zeros scores 2 for the run of two, then 3 for the
        // empty run below index 0, in total 5.
        int run = 0;
        for (i--; i >= 0 && !d[i]; i--)
            run++;
        score += run_score[run];
    }
    return score;
}

// Indexed by run length. The longest run is n - 1, so 16 entries suffice here and 64 below; runs
// of 6 or more add nothing, in the 8x8 table runs of 24 or more.
static const uint8_t decimate_run_4x4[16] = {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
static const uint8_t decimate_run_8x8[64] = {
    3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

// The DC is stepped over here, so callers pass the whole block. last_nonzero15 and level_run15 do
// not do this and expect a pointer already at the first AC coefficient.
static int decimation_score15(const coef *d) { return decimate(d + 1, 15, decimate_run_4x4); }
static int decimation_score16(const coef d[16]) { return decimate(d, 16, decimate_run_4x4); }
static int decimation_score64(const coef d[64]) { return decimate(d, 64, decimate_run_8x8); }

/* ---- Coefficient scans for the entropy coders ------------------------------------- */

static inline int last_nonzero(const coef *d, int n)
{
    int i = n - 1;
    while (i >= 0 && !d[i])
        i--;
    return i;
}

static int last_nonzero4(const coef d[4]) { return last_nonzero(d, 4); }
static int last_nonzero8(const coef d[8]) { return last_nonzero(d, 8); }
static int last_nonzero15(const coef *d) { return last_nonzero(d, 15); }
static int last_nonzero16(const coef *d) { return last_nonzero(d, 16); }
static int last_nonzero64(const coef *d) { return last_nonzero(d, 64); }

static inline int level_run(const coef *d, int n, zarn_level_run *out)
{
    // An all-zero block gives -1 here; the loop then does not run, and mask and count stay 0.
    int last = last_nonzero(d, n);
    int mask = 0, count = 0;
    for (int i = last; i >= 0; i--)
        if (d[i]) {
            // Levels are packed from the highest index down, while the mask keeps their positions.
            // {0, 3, 0, -1} gives last 3, level {-1, 3}, mask 10 and count 2.
            out->level[count++] = d[i];
            mask |= 1 << i;
        }
    out->last = last;
    out->mask = mask;
    return count;
}

static int level_run4(const coef d[4], zarn_level_run *out) { return level_run(d, 4, out); }
static int level_run8(const coef d[8], zarn_level_run *out) { return level_run(d, 8, out); }
static int level_run15(const coef *d, zarn_level_run *out) { return level_run(d, 15, out); }
static int level_run16(const coef *d, zarn_level_run *out) { return level_run(d, 16, out); }

/* ---- Table ------------------------------------------------------------------------ */

#define NAME(fn) {(const void *)fn, #fn}
// Pairs each portable function's address with its own identifier as text; a kernel added to this
// file needs an entry here to be found by name.
static const zarn_kernel_name portable_names[] = {
    NAME(quantise_8x8),       NAME(quantise_4x4),       NAME(quantise_4x4x4),
    NAME(quantise_4x4_dc),    NAME(quantise_2x2_dc),    NAME(dequantise_8x8),
    NAME(dequantise_4x4),     NAME(dequantise_4x4_dc),  NAME(dequantise_ihadamard_2x4_dc),
    NAME(dequantise_ihadamard_2x4_dc_only),             NAME(chroma_dc_2x2_trim),
    NAME(chroma_dc_2x4_trim), NAME(denoise),            NAME(decimation_score15),
    NAME(decimation_score16), NAME(decimation_score64), NAME(last_nonzero4),
    NAME(last_nonzero8),      NAME(last_nonzero15),     NAME(last_nonzero16),
    NAME(last_nonzero64),     NAME(level_run4),         NAME(level_run8),
    NAME(level_run15),        NAME(level_run16),
};
#undef NAME

const char *zarn_quant_kernel_name(const void *fn)
{
    const char *name = zarn_kernel_name_lookup(portable_names, ZARN_ARRAY_SIZE(portable_names), fn);
    return name ? name : zarn_kernel_name_lookup(zarn_quant_kernel_names_x86, zarn_quant_kernel_names_x86_count, fn);
}

void zarn_quant_kernels_init(uint32_t cpu, zarn_quant_kernels *table, int b_flat_cqm)
{
    // The portable members go in before the x86 init is called, so that an entry it does not
    // replace still has a function.
    table->quantise_8x8 = quantise_8x8;
    table->quantise_4x4 = quantise_4x4;
    table->quantise_4x4x4 = quantise_4x4x4;
    table->quantise_4x4_dc = quantise_4x4_dc;
    table->quantise_2x2_dc = quantise_2x2_dc;
    table->dequantise_8x8 = dequantise_8x8;
    table->dequantise_4x4 = dequantise_4x4;
    table->dequantise_4x4_dc = dequantise_4x4_dc;
    table->dequantise_ihadamard_2x4_dc = dequantise_ihadamard_2x4_dc;
    table->dequantise_ihadamard_2x4_dc_only = dequantise_ihadamard_2x4_dc_only;
    table->chroma_dc_2x2_trim = chroma_dc_2x2_trim;
    table->chroma_dc_2x4_trim = chroma_dc_2x4_trim;
    table->denoise = denoise;
    table->decimation_score15 = decimation_score15;
    table->decimation_score16 = decimation_score16;
    table->decimation_score64 = decimation_score64;
    table->last_nonzero[ZARN_CAT_LUMA_AC] = last_nonzero15;
    table->last_nonzero[ZARN_CAT_LUMA_4x4] = last_nonzero16;
    table->last_nonzero[ZARN_CAT_LUMA_8x8] = last_nonzero64;
    table->last_nonzero4 = last_nonzero4;
    table->last_nonzero8 = last_nonzero8;
    table->level_run[ZARN_CAT_LUMA_AC] = level_run15;
    table->level_run[ZARN_CAT_LUMA_4x4] = level_run16;
    table->level_run4 = level_run4;
    table->level_run8 = level_run8;

    if (b_flat_cqm)
        zarn_quant_flat_kernels_init_x86(cpu, table);
    else
        zarn_quant_kernels_init_x86(cpu, table);

    /* Every category takes the member of its coefficient count, whichever won;
     * the chroma-DC entries are chosen by chroma format at encoder open. */
    static const uint8_t cat16[] = {ZARN_CAT_LUMA_DC, ZARN_CAT_CB_DC, ZARN_CAT_CB_4x4, ZARN_CAT_CR_DC, ZARN_CAT_CR_4x4};
    static const uint8_t cat15[] = {ZARN_CAT_CHROMA_AC, ZARN_CAT_CB_AC, ZARN_CAT_CR_AC};
    static const uint8_t cat64[] = {ZARN_CAT_CB_8x8, ZARN_CAT_CR_8x8};
    // These copies must follow the x86 init: made earlier, they would keep the portable members
    // even where the luma entry had been replaced.
    for (int i = 0; i < ZARN_ARRAY_SIZE(cat16); i++) {
        table->last_nonzero[cat16[i]] = table->last_nonzero[ZARN_CAT_LUMA_4x4];
        table->level_run[cat16[i]] = table->level_run[ZARN_CAT_LUMA_4x4];
    }
    for (int i = 0; i < ZARN_ARRAY_SIZE(cat15); i++) {
        table->last_nonzero[cat15[i]] = table->last_nonzero[ZARN_CAT_LUMA_AC];
        table->level_run[cat15[i]] = table->level_run[ZARN_CAT_LUMA_AC];
    }
    // Only last_nonzero is spread to the 8x8 categories. level_run has 13 entries, so
    // ZARN_CAT_CR_8x8, which is 13, would lie past its end.
    for (int i = 0; i < ZARN_ARRAY_SIZE(cat64); i++)
        table->last_nonzero[cat64[i]] = table->last_nonzero[ZARN_CAT_LUMA_8x8];
}
