/*
 * analyse_rd.cpp: the rate-distortion steps of the analysis (RD levels 1 to 3,
 * sub-pel levels 6 and above): the RD cost of a macroblock, of a partition, of
 * an intra block and of intra chroma; the RD choice among partitions and
 * transform sizes; the QP search; and the psychovisual preparation they need.
 *
 * Each cost encodes the candidate for real (prediction, transform,
 * quantisation, reconstruction into mb.rec_block), measures the distortion of
 * the reconstruction against the source copy and prices the candidate's
 * syntax with the writers in their pricing mode. Two scales: macroblock costs
 * are int, distortion plus lambda2 x bits / 256, capped at ZARN_COST_MAX;
 * partition costs are uint64 at 8 bits finer precision, (distortion << 8) +
 * lambda2 x bits. Every product that can leave 32 bits (psy energies in
 * 10-bit, high lambdas) is formed in 64 bits before the cap.
 */
#include "encoder/analyse.h"
#include "encoder/mb_encode.h"
#include "common/deblock.h"
#include "common/rectangle.h"

/* Zero samples with the reconstruction stride: the prediction of the source
 * transforms and of the reconstruction energies. */
alignas(32) static const pixel zero_block[16 * ZARN_RECON_STRIDE] = {0};

/* ---- Psychovisual preparation ------------------------------------------------------ */

void zarn_psy_trellis_source_transforms(zarn_encoder *h, int b_both)
{
    zarn_mb_context *mb = &h->mb;
    // With b_both zero only the transform size now selected gets its source coefficients, so the
    // flag must not be flipped afterwards without preparing the other size.
    if (b_both || mb->b_transform_8x8)
        h->dct_kernels.fdct8_diff_16x16(mb->fenc_dct8, mb->p_src[0], zero_block);
    if (b_both || !mb->b_transform_8x8)
        h->dct_kernels.fdct16x16_diff(mb->fenc_dct4, mb->p_src[0], zero_block);
}

// Run this when the macroblock source changes and before any cost is taken: zarn_rd_plane_ssd
// fills the energy caches lazily and trusts every nonzero slot, so entries of an earlier source
// would be taken for the new one.
void zarn_psy_trellis_prepare(zarn_encoder *h, int b_satd)
{
    zarn_mb_context *mb = &h->mb;
    // When the 8x8 transform is enabled both sizes are prepared, because
    // zarn_analysis_transform_size_rd and zarn_analysis_qp_search flip b_transform_8x8 between
    // costs.
    if (h->param.analyse.i_trellis == 2 && mb->i_psy_trellis)
        zarn_psy_trellis_source_transforms(h, h->param.analyse.b_8x8dct);
    if (mb->i_psy_rd) {
        memset(mb->fenc_hadamard_cache, 0, sizeof(mb->fenc_hadamard_cache));
        if (b_satd)
            memset(mb->fenc_satd_cache, 0, sizeof(mb->fenc_satd_cache));
    }
}

/* ---- Distortion -------------------------------------------------------------------- */

/* Cache slots of the source energies by block size: shifts of x and y and the
 * first slot. */
static const uint8_t hadamard_slot[4][3] = {{4, 4, 0}, {4, 3, 1}, {3, 3, 3}, {3, 2, 5}};
// Indexed by size - ZARN_PART_8x4. The shifts pack the positions without overlap: 8x4 blocks take
// slots 0 to 7, 4x8 blocks 8 to 15 and 4x4 blocks 16 to 31. For instance the 8x4 block at (8, 12)
// gets 1 + 6 + 0 = 7.
static const uint8_t satd_slot[3][3] = {{3, 1, 0}, {2, 1, 8}, {2, 0, 16}};

static inline int64_t abs64(int64_t v)
{
    return v < 0 ? -v : v;
}

/* The AC energy of a small block: its SATD less half its SAD (the DC part). */
static int small_block_energy(zarn_encoder *h, int size, const pixel *p, intptr_t stride)
{
    const zarn_pixel_kernels *k = &h->pixel_kernels;
    // SAD against zeros is the sum of the samples: a flat 4x4 block of value 10 gives 160, so dc
    // is 80. Stride 0 reads the same zero row for each line.
    int dc = k->sad[size](p, stride, zero_block, 0) >> 1;
    return k->satd[size](p, stride, zero_block, 0) - dc;
}

/* Distortion of one block of plane p at (x, y) of the macroblock: SSD (or the
 * film-grain metric) plus, for luma with psy-RD, the difference of AC energy
 * between source and reconstruction scaled by strength and lambda. */
int64_t zarn_rd_plane_ssd(zarn_encoder *h, int size, int p, int x, int y)
{
    zarn_mb_context *mb = &h->mb;
    const zarn_pixel_kernels *k = &h->pixel_kernels;
    pixel *rec = mb->p_rec[p] + x + y * ZARN_RECON_STRIDE;
    pixel *src = mb->p_src[p] + x + y * ZARN_SOURCE_MB_STRIDE;
    int64_t psy = 0;
    // Only luma gets the psy term; chroma callers use the plain metric through chroma_ssd.
    if (p == 0 && mb->i_psy_rd) {
        if (size <= ZARN_PART_8x8) {
            const uint8_t *s = hadamard_slot[size];
            // The nine slots are one for 16x16, two each for 16x8 and 8x16, and four for 8x8. The
            // 8x8 block at (8, 8) gets 1 + 2 + 5 = 8.
            uint64_t *slot = &mb->fenc_hadamard_cache[(x >> s[0]) + (y >> s[1]) + s[2]];
            // Slots hold the energy plus one, so that zero can mean "not computed yet" even for a
            // source block whose energy is zero. Readers must take the one off again.
            if (!*slot)
                *slot = k->hadamard_ac_energy[size](src, ZARN_SOURCE_MB_STRIDE) + 1;
            uint64_t b = *slot - 1;
            uint64_t a = k->hadamard_ac_energy[size](rec, ZARN_RECON_STRIDE);
            // Each 64-bit value packs two energies in its 32-bit halves. They are differenced
            // separately so that a gain in one cannot hide a loss in the other: halves differing
            // by 20 and 10 give (20 + 10) >> 1 = 15.
            psy = (abs64((int64_t)(uint32_t)a - (int64_t)(uint32_t)b) +
                   abs64((int64_t)(a >> 32) - (int64_t)(b >> 32))) >> 1;
        } else {
            const uint8_t *s = satd_slot[size - ZARN_PART_8x4];
            int *slot = &mb->fenc_satd_cache[(x >> s[0]) + (y >> s[1]) + s[2]];
            if (!*slot)
                *slot = small_block_energy(h, size, src, ZARN_SOURCE_MB_STRIDE) + 1;
            psy = abs64((int64_t)small_block_energy(h, size, rec, ZARN_RECON_STRIDE) - (*slot - 1));
        }
        // Strength times lambda is a factor with 8 fractional bits, rounded to nearest: psy 15
        // with a product of 300 gives (4500 + 128) >> 8 = 18. psy stands first so that the whole
        // product is formed in 64 bits.
        psy = (psy * mb->i_psy_rd * mb->i_psy_rd_lambda + 128) >> 8;
    }
    return k->ssd_rd[size](src, ZARN_SOURCE_MB_STRIDE, rec, ZARN_RECON_STRIDE, h->param.analyse.i_fgo) + psy;
}

/* Both chroma planes of a block (no psy), weighted against luma. */
static int64_t chroma_ssd(zarn_encoder *h, int size, int x, int y)
{
    zarn_mb_context *mb = &h->mb;
    const int fgo = h->param.analyse.i_fgo;
    int64_t d = 0;
    for (int p = 1; p <= 2; p++)
        d += h->pixel_kernels.ssd_rd[size](mb->p_src[p] + x + y * ZARN_SOURCE_MB_STRIDE, ZARN_SOURCE_MB_STRIDE,
                                           mb->p_rec[p] + x + y * ZARN_RECON_STRIDE, ZARN_RECON_STRIDE, fgo);
    // A scale of 256 leaves the chroma distortion unchanged. It is applied to the sum of both
    // planes, so rounding happens once.
    return (d * mb->i_chroma_lambda_scale + 128) >> 8;
}

/* The chroma block of luma block size at (x, y): its size and position. */
static int chroma_block(zarn_encoder *h, int size, int *x, int *y)
{
    // In 4:4:4 chroma has the luma geometry and the position stays as it is. Otherwise x and y are
    // changed in place: luma (8, 8) becomes (4, 4) with a vertical shift of 1 and (4, 8) with a
    // shift of 0. Callers that still need the luma position must use it first.
    if (zarn_chroma_format(h) == ZARN_CHROMA_444)
        return size;
    *x >>= 1;
    *y >>= h->mb.i_chroma_shift_y;
    return h->chroma_partition_size[size];
}

// Left uncapped in 64 bits so that zarn_rd_mb_cost can add the rate before it limits the sum.
static int64_t mb_distortion(zarn_encoder *h)
{
    int x = 0, y = 0;
    int64_t d = zarn_rd_plane_ssd(h, ZARN_PART_16x16, 0, 0, 0);
    return d + chroma_ssd(h, chroma_block(h, ZARN_PART_16x16, &x, &y), 0, 0);
}

// Measures whatever the reconstruction block holds at the time; nothing is encoded here, so the
// candidate must have been reconstructed already.
int zarn_rd_mb_distortion(zarn_encoder *h)
{
    return (int)ZARN_MIN(mb_distortion(h), (int64_t)ZARN_COST_MAX);
}

/* ---- Rate ---------------------------------------------------------------------------- */

/* A scratch coder with the slice coder's context states: pricing moves its
 * states, never the slice's. */
static void scratch_coder(zarn_encoder *h, zarn_cabac *cb)
{
    cb->i_bits_estimate_q8 = h->cabac.i_bits_estimate_q8;
    // Outside 4:4:4 the first 460 contexts are enough, as H.264 uses the later ones for the
    // separate Cb and Cr residuals of 4:4:4. The rest of the scratch states stay uninitialised and
    // must not be read.
    memcpy(cb->state, h->cabac.state, zarn_chroma_format(h) == ZARN_CHROMA_444 ? 1024 : 460);
}

/* Rate term at the partition scale from a CABAC estimate or a CAVLC count. */
static inline uint64_t partition_rate(zarn_encoder *h, const zarn_cabac *cb, int bits, int lambda2)
{
    // The CABAC estimate is in 1/256 bit, so the shift brings it to the scale of the CAVLC
    // product. Ten bits at lambda2 100 give (2560 * 100 + 128) >> 8 = 1000 one way and 10 * 100 =
    // 1000 the other.
    if (h->param.b_cabac)
        return ((uint64_t)cb->i_bits_estimate_q8 * lambda2 + 128) >> 8;
    return (uint64_t)bits * lambda2;
}

/* ---- Costs ----------------------------------------------------------------------------- */

int zarn_rd_mb_cost(zarn_encoder *h, int lambda2)
{
    zarn_mb_context *mb = &h->mb;
    // Encoding may change the transform flag and the type, so both are kept and put back before
    // returning; callers go on to try other candidates from the state they set.
    const int b_transform_8x8 = mb->b_transform_8x8;
    const int type = mb->i_type;

    zarn_mb_encode(h);
    // Filtering comes before the distortion, so that with this option the candidate is judged on
    // its deblocked samples.
    if (mb->b_deblock_rdo)
        zarn_mb_deblock_recon(h);
    int64_t d = mb_distortion(h);
    int64_t r;
    // This tests the type as the encode left it, not the saved one, so a candidate that ended up
    // as a skip is priced as a skip.
    if (zarn_mb_is_skip(mb->i_type)) {
        // A skip is charged one bit with either entropy coder, for example (1000 + 128) >> 8 = 4
        // at lambda2 1000.
        r = (lambda2 + 128) >> 8;
    } else if (h->param.b_cabac) {
        zarn_cabac cb;
        scratch_coder(h, &cb);
        zarn_cabac_size_mb(h, &cb);
        // One shift removes both the 1/256 bit precision and the lambda scale. Ten bits at lambda2
        // 1000 give (2560000 + 32768) >> 16 = 39, the same as the CAVLC branch.
        r = ((int64_t)cb.i_bits_estimate_q8 * lambda2 + 32768) >> 16;
    } else {
        r = ((int64_t)zarn_cavlc_size_mb(h) * lambda2 + 128) >> 8;
    }
    mb->b_transform_8x8 = b_transform_8x8;
    mb->i_type = type;
    return (int)ZARN_MIN(d + r, (int64_t)ZARN_COST_MAX);
}

/* Column and row of each 4x4 block (coding order) in the 4x4 grid. */
static const uint8_t block_col[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
static const uint8_t block_row[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};

// i4 is the first 4x4 block of the partition in coding order. A 16x16 result comes back at the
// coarser macroblock scale, so compare it only with other macroblock costs, not with those of
// smaller sizes.
uint64_t zarn_rd_partition_cost(zarn_encoder *h, int lambda2, int i4, int size)
{
    zarn_mb_context *mb = &h->mb;
    if (size == ZARN_PART_16x16)
        return (uint64_t)zarn_rd_mb_cost(h, lambda2);

    // Filled and read only with CABAC; with CAVLC partition_rate uses bits and leaves the coder
    // alone.
    zarn_cabac cb;
    int bits = 0;
    int64_t d;
    // Sizes below 8x8 may span two 4x4 blocks: 8x4 adds the right neighbour, i4 + 1, and 4x8 the
    // one below, i4 + 2. Chroma joins the distortion here only in 4:4:4.
    if (size >= ZARN_PART_8x4) {
        zarn_mb_encode_4x4(h, i4);
        if (size == ZARN_PART_8x4)
            zarn_mb_encode_4x4(h, i4 + 1);
        else if (size == ZARN_PART_4x8)
            zarn_mb_encode_4x4(h, i4 + 2);
        // Block 6, for example, has column 2 and row 1 and so lies at (8, 4).
        const int x = 4 * block_col[i4], y = 4 * block_row[i4];
        d = zarn_rd_plane_ssd(h, size, 0, x, y);
        if (zarn_chroma_format(h) == ZARN_CHROMA_444)
            d += chroma_ssd(h, size, x, y);
        if (h->param.b_cabac) {
            scratch_coder(h, &cb);
            zarn_cabac_size_subpartition(h, &cb, i4, size);
        } else {
            bits = zarn_cavlc_size_subpartition(h, i4, size);
        }
    } else {
        const int i8 = i4 >> 2;
        // Clears the pattern of the whole macroblock, so bits left by earlier candidates do not
        // linger. Callers cannot rely on the previous value after this cost.
        mb->i_cbp_luma = 0;
        zarn_mb_encode_8x8(h, i8);
        if (size == ZARN_PART_16x8)
            zarn_mb_encode_8x8(h, i8 + 1);
        else if (size == ZARN_PART_8x16)
            zarn_mb_encode_8x8(h, i8 + 2);
        int x = 8 * (i8 & 1), y = 8 * (i8 >> 1);
        // Luma must be measured before chroma_block, which turns x and y into chroma coordinates.
        d = zarn_rd_plane_ssd(h, size, 0, x, y);
        const int csize = chroma_block(h, size, &x, &y);
        d += chroma_ssd(h, csize, x, y);
        if (h->param.b_cabac) {
            scratch_coder(h, &cb);
            zarn_cabac_size_partition(h, &cb, i8, size);
        } else {
            bits = zarn_cavlc_size_partition(h, i8, size);
        }
    }
    return ((uint64_t)d << 8) + partition_rate(h, &cb, bits, lambda2);
}

// Each call reconstructs the block with the given mode, so the macroblock is left with the last
// mode tried rather than the cheapest. In 4:4:4 the chroma planes are coded with the same mode at
// the chroma QP.
uint64_t zarn_rd_intra4x4_cost(zarn_encoder *h, int lambda2, int i4, int mode)
{
    zarn_mb_context *mb = &h->mb;
    const int planes = zarn_chroma_format(h) == ZARN_CHROMA_444 ? 3 : 1;
    for (int p = 0; p < planes; p++)
        zarn_mb_encode_intra4x4_block(h, p, i4, p ? mb->i_chroma_qp : mb->i_qp, mode);
    const int x = 4 * block_col[i4], y = 4 * block_row[i4];
    int64_t d = zarn_rd_plane_ssd(h, ZARN_PART_4x4, 0, x, y);
    if (planes == 3)
        d += chroma_ssd(h, ZARN_PART_4x4, x, y);
    zarn_cabac cb;
    int bits = 0;
    if (h->param.b_cabac) {
        scratch_coder(h, &cb);
        zarn_cabac_size_intra4x4(h, &cb, i4, mode);
    } else {
        bits = zarn_cavlc_size_intra4x4(h, i4, mode);
    }
    return ((uint64_t)d << 8) + partition_rate(h, &cb, bits, lambda2);
}

uint64_t zarn_rd_intra8x8_cost(zarn_encoder *h, int lambda2, int i8, int mode, pixel edge[3][36])
{
    zarn_mb_context *mb = &h->mb;
    const int planes = zarn_chroma_format(h) == ZARN_CHROMA_444 ? 3 : 1;
    // Only this block's bit is dropped, for example bit 2 for i8 = 2; the bits of the other 8x8
    // blocks survive, unlike in zarn_rd_partition_cost.
    mb->i_cbp_luma &= ~(1 << i8);
    // The flag stays set after the call. Of edge, only row 0 is used unless the format is 4:4:4.
    mb->b_transform_8x8 = 1;
    for (int p = 0; p < planes; p++)
        zarn_mb_encode_intra8x8_block(h, p, i8, p ? mb->i_chroma_qp : mb->i_qp, mode, edge[p]);
    const int x = 8 * (i8 & 1), y = 8 * (i8 >> 1);
    int64_t d = zarn_rd_plane_ssd(h, ZARN_PART_8x8, 0, x, y);
    if (planes == 3)
        d += chroma_ssd(h, ZARN_PART_8x8, x, y);
    zarn_cabac cb;
    int bits = 0;
    if (h->param.b_cabac) {
        scratch_coder(h, &cb);
        zarn_cabac_size_intra8x8(h, &cb, i8, mode);
    } else {
        bits = zarn_cavlc_size_intra8x8(h, i8, mode);
    }
    return ((uint64_t)d << 8) + partition_rate(h, &cb, bits, lambda2);
}

// Compares chroma modes with one another: the distortion is not weighted by i_chroma_lambda_scale,
// so the result is on another footing than the chroma part of the other costs. With b_encode zero
// the reconstruction must already hold the coded chroma.
uint64_t zarn_rd_chroma_cost(zarn_encoder *h, int lambda2, int mode, int b_encode)
{
    zarn_mb_context *mb = &h->mb;
    if (b_encode)
        zarn_mb_code_chroma_residual(h, 0, mb->i_chroma_qp);
    const int size = h->chroma_partition_size[ZARN_PART_16x16];
    const int fgo = h->param.analyse.i_fgo;
    int64_t d = 0;
    for (int p = 1; p <= 2; p++)
        d += h->pixel_kernels.ssd_rd[size](mb->p_src[p], ZARN_SOURCE_MB_STRIDE, mb->p_rec[p], ZARN_RECON_STRIDE, fgo);
    // The mode is stored only now, for the pricing, so the residual coding above relies on the
    // prediction of that mode being in place. The field keeps the last mode priced.
    mb->i_chroma_mode = mode;
    zarn_cabac cb;
    int bits = 0;
    if (h->param.b_cabac) {
        scratch_coder(h, &cb);
        zarn_cabac_size_chroma(h, &cb);
    } else {
        bits = zarn_cavlc_size_chroma(h);
    }
    return ((uint64_t)d << 8) + partition_rate(h, &cb, bits, lambda2);
}

/* ---- Partition decisions ------------------------------------------------------------- */

/* Sub-partition code to block size. */
static const uint8_t sub_partition_size[4] = {ZARN_PART_4x4, ZARN_PART_8x4, ZARN_PART_4x8, ZARN_PART_8x8};

// On entry the 16x8, 8x16 and 8x8 costs are SATD costs; on return they are RD costs, or
// ZARN_COST_MAX where the candidate was dropped. The macroblock is left set to the last candidate
// tried, so the caller must pick the winner from the costs and store it.
void zarn_analysis_p_partitions_rd(zarn_encoder *h, zarn_analysis_state *a, int satd)
{
    zarn_mb_context *mb = &h->mb;
    zarn_analysis_list_state *l0 = &a->l0;
    // With early termination a candidate must be within about a quarter of the best SATD: for satd
    // 1000 the limit is 1251. Otherwise only candidates already at ZARN_COST_MAX are dropped.
    const int thresh = a->b_early_terminate ? satd * 5 / 4 + 1 : ZARN_COST_MAX;
    mb->i_type = ZARN_MB_P_L0;

    // An RD cost that is already known is not computed again. The 16x16 limit is looser than the
    // others: for satd 1000 it admits costs up to 1500.
    if (l0->i_rd16x16 == ZARN_COST_MAX &&
        (!a->b_early_terminate || (int64_t)l0->me16x16.cost <= (int64_t)satd * 3 / 2)) {
        mb->i_partition = ZARN_PART_MB_16x16;
        zarn_analysis_store_choice(h, a);
        l0->i_rd16x16 = zarn_rd_mb_cost(h, a->i_lambda2);
    }

    if (l0->i_cost16x8 < thresh) {
        mb->i_partition = ZARN_PART_MB_16x8;
        zarn_analysis_store_choice(h, a);
        l0->i_cost16x8 = zarn_rd_mb_cost(h, a->i_lambda2);
    } else {
        // The SATD cost is overwritten so that it cannot be compared with the RD costs of the
        // others.
        l0->i_cost16x8 = ZARN_COST_MAX;
    }

    if (l0->i_cost8x16 < thresh) {
        mb->i_partition = ZARN_PART_MB_8x16;
        zarn_analysis_store_choice(h, a);
        l0->i_cost8x16 = zarn_rd_mb_cost(h, a->i_lambda2);
    } else {
        l0->i_cost8x16 = ZARN_COST_MAX;
    }

    if (l0->i_cost8x8 >= thresh) {
        l0->i_cost8x8 = ZARN_COST_MAX;
        return;
    }
    mb->i_type = ZARN_MB_P_8x8;
    mb->i_partition = ZARN_PART_MB_8x8;
    if (h->param.analyse.inter_partitions & ZARN_ANALYSE_P4x4) {
        // All four references go into the cache before any sub-partition is priced, since this
        // path does not call zarn_analysis_store_choice and the cache may still hold those of an
        // earlier candidate.
        for (int i = 0; i < 4; i++)
            zarn_mb_fill_ref(&mb->cache.ref[0][zarn_block_index8[4 * i]], 2, 2, l0->me8x8[i].i_ref);
        for (int i = 0; i < 4; i++) {
            // The order must follow the sub-partition codes, as s serves both as index and as
            // code. The cheapest entry always passes the limit t: costs 520, 420, 430 and 400 give
            // t = 500, and only the first is left out.
            const int costs[4] = {l0->i_cost4x4[i], l0->i_cost8x4[i], l0->i_cost4x8[i], l0->me8x8[i].cost};
            const int t = a->b_early_terminate
                              ? (int)((int64_t)ZARN_MIN(ZARN_MIN(costs[0], costs[1]), ZARN_MIN(costs[2], costs[3])) *
                                      5 / 4)
                              : ZARN_COST_MAX;
            int best_type = ZARN_SUB_L0_8x8;
            uint64_t best = 1ull << 60;
            for (int s = 0; s < 4; s++) {
                if (costs[s] > t)
                    continue;
                mb->i_sub_partition[i] = (uint8_t)s;
                zarn_store_p8x8_choice(h, a, i);
                // 8x8 comes last and is the initial best type. If no smaller split was tried it
                // has no rival, so it is stored but not priced.
                if (s == best_type)
                    continue;
                uint64_t c = zarn_rd_partition_cost(h, a->i_lambda2, 4 * i, ZARN_PART_8x8);
                if (c < best) {
                    best_type = s;
                    best = c;
                }
            }
            // The block may still hold the last candidate stored instead of the winner; the next
            // blocks and the final cost must see the winner.
            if (mb->i_sub_partition[i] != best_type) {
                mb->i_sub_partition[i] = (uint8_t)best_type;
                zarn_store_p8x8_choice(h, a, i);
            }
        }
    } else {
        zarn_analysis_store_choice(h, a);
    }
    // The whole macroblock is priced again, as the sub-partition costs are on the finer scale and
    // cover one 8x8 block each.
    l0->i_cost8x8 = zarn_rd_mb_cost(h, a->i_lambda2);
}

/* The whole macroblock's skip flags: a B 8x8 candidate's direct blocks set
 * them for the reference contexts; the other candidates have none. */
static void clear_skip_flags(zarn_encoder *h)
{
    // Rows of the cache are 8 entries apart, of which the macroblock covers 4.
    for (int y = 0; y < 4; y++)
        memset(&h->mb.cache.skip[zarn_block_index8[0] + 8 * y], 0, 4);
}

// SATD costs are kept here and RD costs go to fields of their own. A field still at ZARN_COST_MAX
// means "not priced", so those fields must be reset for each macroblock; the final choice is left
// to the caller.
void zarn_analysis_b_partitions_rd(zarn_encoder *h, zarn_analysis_state *a, int satd)
{
    zarn_mb_context *mb = &h->mb;
    // The margin is 1/16 of the best SATD, or 2/16 with psy-RD: for satd 1600 the limit is 1701 or
    // 1801.
    const int thresh =
        a->b_early_terminate ? (int)((int64_t)satd * (17 + (mb->i_psy_rd != 0)) / 16 + 1) : ZARN_COST_MAX;
    const int fgo = h->param.analyse.i_fgo != 0;

    // Direct has to be priced first, because the candidates below overwrite the reconstruction
    // block.
    if (a->b_direct_available && a->i_rd16x16direct == ZARN_COST_MAX) {
        mb->i_type = ZARN_MB_B_DIRECT;
        /* The direct prediction of the skip test is still in the
         * reconstruction block. */
        mb->b_skip_mc = 1;
        zarn_analysis_store_choice(h, a);
        a->i_rd16x16direct = zarn_rd_mb_cost(h, a->i_lambda2);
        // Must be cleared again, or the next candidates would be measured on the direct
        // prediction.
        mb->b_skip_mc = 0;
    }

    mb->i_partition = ZARN_PART_MB_16x16;
    // With the film-grain metric the two single-list 16x16 candidates are priced whatever their
    // SATD.
    if ((a->l0.me16x16.cost < thresh || fgo) && a->l0.i_rd16x16 == ZARN_COST_MAX) {
        mb->i_type = ZARN_MB_B_L0_L0;
        zarn_analysis_store_choice(h, a);
        a->l0.i_rd16x16 = zarn_rd_mb_cost(h, a->i_lambda2);
    }
    if ((a->l1.me16x16.cost < thresh || fgo) && a->l1.i_rd16x16 == ZARN_COST_MAX) {
        mb->i_type = ZARN_MB_B_L1_L1;
        zarn_analysis_store_choice(h, a);
        a->l1.i_rd16x16 = zarn_rd_mb_cost(h, a->i_lambda2);
    }
    if (a->i_cost16x16bi < thresh && a->i_rd16x16bi == ZARN_COST_MAX) {
        mb->i_type = ZARN_MB_B_BI_BI;
        zarn_analysis_store_choice(h, a);
        a->i_rd16x16bi = zarn_rd_mb_cost(h, a->i_lambda2);
    }
    if (a->i_cost8x8bi < thresh && a->i_rd8x8bi == ZARN_COST_MAX) {
        mb->i_type = ZARN_MB_B_8x8;
        mb->i_partition = ZARN_PART_MB_8x8;
        zarn_analysis_store_choice(h, a);
        a->i_rd8x8bi = zarn_rd_mb_cost(h, a->i_lambda2);
        // Only after the cost, as its pricing still needs the flags.
        clear_skip_flags(h);
    }
    if (a->i_cost16x8bi < thresh && a->i_rd16x8bi == ZARN_COST_MAX) {
        mb->i_type = a->i_mb_type16x8;
        mb->i_partition = ZARN_PART_MB_16x8;
        zarn_analysis_store_choice(h, a);
        a->i_rd16x8bi = zarn_rd_mb_cost(h, a->i_lambda2);
    }
    if (a->i_cost8x16bi < thresh && a->i_rd8x16bi == ZARN_COST_MAX) {
        mb->i_type = a->i_mb_type8x16;
        mb->i_partition = ZARN_PART_MB_8x16;
        zarn_analysis_store_choice(h, a);
        a->i_rd8x16bi = zarn_rd_mb_cost(h, a->i_lambda2);
    }
}

/* Types that may take the 8x8 transform: 2 for P 8x8, which needs 8x8
 * sub-partitions. */
static const uint8_t transform_8x8_types[19] = {0, 0, 0, 0, 1, 2, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0};

static int transform_8x8_possible(const zarn_encoder *h)
{
    const zarn_mb_context *mb = &h->mb;
    if (transform_8x8_types[mb->i_type] != 2)
        return transform_8x8_types[mb->i_type];
    for (int i = 0; i < 4; i++)
        if (mb->i_sub_partition[i] != ZARN_SUB_L0_8x8)
            return 0;
    return 1;
}

// Tries the other transform size for the current choice and updates *satd, *rd and the macroblock
// only if that is no worse.
void zarn_analysis_transform_size_rd(zarn_encoder *h, zarn_analysis_state *a, int *satd, int *rd)
{
    zarn_mb_context *mb = &h->mb;
    if (!h->param.analyse.b_8x8dct || !h->pps->b_transform_8x8_mode)
        return;
    uint8_t saved[4];
    // A P 8x8 macroblock is tried with all sub-partitions set to 8x8, so its own codes are kept
    // for the case that the trial loses.
    memcpy(saved, mb->i_sub_partition, 4);
    if (mb->i_type == ZARN_MB_P_8x8)
        memset(mb->i_sub_partition, ZARN_SUB_L0_8x8, 4);
    else if (!transform_8x8_types[mb->i_type])
        return;

    zarn_analysis_store_choice(h, a);
    mb->b_transform_8x8 ^= 1;
    int rd8 = zarn_rd_mb_cost(h, a->i_lambda2);
    if (*rd >= rd8) {
        // SATD is scaled by the same ratio as the RD cost, so later thresholds stay in proportion:
        // 800 with RD going from 1000 to 900 becomes 720. The test avoids a division by zero.
        if (*rd > 0)
            *satd = (int)((int64_t)*satd * rd8 / *rd);
        *rd = rd8;
    } else {
        mb->b_transform_8x8 ^= 1;
        memcpy(mb->i_sub_partition, saved, 4);
    }
}

/* ---- QP search ------------------------------------------------------------------------- */

static int cost_at_qp(zarn_encoder *h, zarn_analysis_state *a, int qp)
{
    zarn_mb_context *mb = &h->mb;
    // Luma and chroma QP must move together. Both stay at the tried value, while lambda2 stays
    // fixed so that costs at different QPs can be compared.
    mb->i_qp = qp;
    mb->i_chroma_qp = h->chroma_qp_map[qp];
    return zarn_rd_mb_cost(h, a->i_lambda2);
}

// Walks up and then down from the starting QP, keeps the cheapest, tries the previous macroblock's
// QP if the walks missed it, and finally tests the transform size again. The mode must already be
// stored in the macroblock.
void zarn_analysis_qp_search(zarn_encoder *h, zarn_analysis_state *a)
{
    zarn_mb_context *mb = &h->mb;
    const int orig = mb->i_qp;
    int bq = orig, last_tried = 0;
    const int cost0 = zarn_rd_mb_cost(h, a->i_lambda2);
    int bc = cost0;
    // Read right after the cost at the starting QP, since later trials overwrite it.
    const int cbp0 = mb->cbp[mb->i_mb_xy];
    const int type = h->sh.i_type;
    const int lo = h->param.rc.i_qp_min_type[type];
    const int hi = ZARN_MIN(h->param.rc.i_qp_max_type[type], ZARN_QP_MAX_SPEC);

    // If nothing is coded at the starting QP, a higher one has no coefficients left to remove, so
    // only the downward walk runs.
    for (int d = cbp0 ? 1 : -1; d >= -1; d -= 2) {
        // The number of failures in a row that a walk tolerates, with one more towards the
        // previous QP. With psy-RD, a start of 26 and a previous QP of 24, the downward walk stops
        // at its third failure.
        int threshold = mb->i_psy_rd != 0;
        if ((mb->i_prev_qp < orig && d == -1) || (mb->i_prev_qp > orig && d == 1))
            threshold++;
        int failures = 0, prev = cost0, jump_qp = -1, jump_cost = 0;
        mb->i_qp = orig;
        if (d == -1 && !cbp0) {
            /* An empty macroblock: jump to where the QP could matter. */
            const int q = ZARN_MAX(orig - threshold - 1, ZARN_MIN(lo, ZARN_QP_MAX_SPEC));
            jump_cost = cost_at_qp(h, a, q);
            if (!mb->cbp[mb->i_mb_xy]) {
                // Still empty at q, so any QP above q would be empty too and a previous QP up
                // there needs no trial.
                if (mb->i_prev_qp > q)
                    last_tried = 1;
                break;
            }
            jump_qp = q;
            mb->i_qp = orig;
        }
        mb->i_qp += d;
        while (mb->i_qp >= lo && mb->i_qp <= hi) {
            if (mb->i_qp == mb->i_prev_qp)
                last_tried = 1;
            // Reuses the cost of the jump when the walk gets there. mb.cbp is then that of another
            // QP, which does no harm because only the upward walk reads it.
            const int cost = mb->i_qp == jump_qp ? jump_cost : cost_at_qp(h, a, mb->i_qp);
            if (cost < bc) {
                bc = cost;
                bq = mb->i_qp;
            }
            // Counts against the previous step, not against the best: costs of 100, 105 and 103
            // give one failure and then reset the count. An equal cost counts as a failure.
            failures = cost < prev ? 0 : failures + 1;
            prev = cost;
            // Going up, an empty macroblock ends the walk, as still higher QPs have nothing more
            // to drop.
            if (failures > threshold || (d == 1 && !mb->cbp[mb->i_mb_xy]))
                break;
            mb->i_qp += d;
        }
    }

    // Repeating the previous QP needs no QP change in the bitstream, so it can win even far from
    // the start.
    if (!last_tried) {
        int cost = cost_at_qp(h, a, mb->i_prev_qp);
        if (cost < bc) {
            bc = cost;
            bq = mb->i_prev_qp;
        }
    }

    // The trials left the last QP tried in place, not the best one.
    mb->i_qp = bq;
    mb->i_chroma_qp = h->chroma_qp_map[bq];

    // The transform size was chosen at the old QP, so it is tested again only if the QP moved. On
    // a tie the flipped size is kept.
    if (bq != orig && h->param.analyse.b_8x8dct && h->pps->b_transform_8x8_mode && transform_8x8_possible(h)) {
        mb->b_transform_8x8 ^= 1;
        if (zarn_rd_mb_cost(h, a->i_lambda2) > bc)
            mb->b_transform_8x8 ^= 1;
    }
}
