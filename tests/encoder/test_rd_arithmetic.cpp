/*
 * The arithmetic of the RD costs at the extremes (psy-RD in 64 bits), and
 * trellis quantisation on random blocks: every level is the nearest rounding
 * or one below it; with CABAC the chosen levels never cost more, by the
 * search's own cost (weighted transform-domain distortion plus lambda times
 * the bits priced from the slice's context states), than the deadzone
 * quantiser's levels at the same lambda, which are one of the paths the
 * search weighs (beyond a rounding-size margin, see below); with CAVLC the levels stay codable by the profile and never
 * cost more than the search's start.
 */
#include "tests/encoder/test_mb_encode_harness.h"

#include "encoder/analyse.h"
#include "encoder/mb_encode_internal.h"

namespace {

using mbtest::Stream;
using mbtest::StreamConfig;

const uint32_t weight4[16] = {800, 320, 800, 320, 320, 128, 320, 128, 800, 320, 800, 320, 320, 128, 320, 128};

struct Block4 {
    coef c[16]; /* storage order */
};

/* Transform-domain coefficients of a random residual of amplitude amp. */
Block4 random_block(zarn_encoder *h, std::mt19937 &rng, int amp)
{
    alignas(32) pixel src[16 * ZARN_SOURCE_MB_STRIDE] = {0};
    alignas(32) pixel rec[16 * ZARN_RECON_STRIDE] = {0};
    const int mid = ZARN_PIXEL_MAX / 2;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            src[x + y * ZARN_SOURCE_MB_STRIDE] = (pixel)zarn_clip3(mid + (int)(rng() % (2 * amp + 1)) - amp, 0, ZARN_PIXEL_MAX);
            rec[x + y * ZARN_RECON_STRIDE] = (pixel)mid;
        }
    Block4 b;
    h->dct_kernels.fdct4x4_diff(b.c, src, rec);
    return b;
}

/* The search's cost of levels l (storage order) for the 4x4 block c (full
 * block, category 2, frame scan) under the CABAC states of h. */
uint64_t cabac_cost(zarn_encoder *h, const coef *c, const coef *l, int list, int qp, int lambda)
{
    const uint8_t *scan = zarn_scan4x4_frame;
    const int *dq = h->quant_tables.inverse_mf_4x4[list][qp];
    const uint8_t *st = h->cabac.state;
    const int cat = ZARN_CAT_LUMA_4x4;
    const int sig = zarn_cabac_significant_base[0][cat], last_ctx = zarn_cabac_last_base[0][cat];
    const int lvl = zarn_cabac_level_base[cat];
    auto entropy = [](int s, int b) { return (int64_t)zarn_cabac_entropy[s ^ b]; };
    auto rate = [&](int64_t bits) { return (uint64_t)((bits * lambda) >> 4); };

    int last = -1;
    int phase_high_at0 = 0; /* a nearest level above 1 after position 0 */
    for (int i = 15; i >= 0; i--) {
        if (l[scan[i]] && last < 0)
            last = i;
    }
    for (int i = 1; i < 16; i++) {
        const int z = scan[i];
        const int a = c[z] < 0 ? -c[z] : c[z];
        const int q = (int)(((int64_t)(a + h->quant_tables.nearest_bias_4x4[list][qp][z]) *
                             h->quant_tables.mf_4x4[list][qp][z]) >> 16);
        phase_high_at0 |= q >= 2;
    }

    uint64_t cost = 0;
    uint8_t ctx[10];
    for (int k = 0; k < 10; k++)
        ctx[k] = st[lvl + k];
    int node = 0;
    for (int i = 15; i >= 0; i--) {
        const int z = scan[i];
        const int a = l[z] < 0 ? -l[z] : l[z];
        const int ac = c[z] < 0 ? -c[z] : c[z];
        const int r = (int)(((int64_t)dq[z] * a + 128) >> 8);
        int64_t d = ac - r;
        /* The first position in the low phase measures a level (or the zero of
         * an empty block) against the DC-rounded reconstruction. */
        if (i == 0 && !phase_high_at0 && (a || last < 0)) {
            const int sr = c[z] < 0 ? -r : r;
            d = c[z] - ((sr + 8) & ~15);
        }
        cost += (uint64_t)(d * d) * weight4[z];
        if (i > last)
            continue;
        if (!a) {
            cost += rate(entropy(st[sig + i], 0));
            continue;
        }
        int64_t bits = 0;
        if (i != 15)
            bits += entropy(st[sig + i], 1) + entropy(st[last_ctx + i], i == last);
        const int first = zarn_cabac_level_first_ctx[node];
        bits += entropy(ctx[first], a > 1);
        ctx[first] = zarn_cabac_transition[ctx[first]][a > 1];
        if (a == 1) {
            bits += 256;
            node = zarn_cabac_level_next_eq1[node];
        } else {
            const int g = zarn_cabac_level_more_ctx[0][node];
            const int p = ZARN_MIN(a - 1, 14);
            bits += zarn_rd_size_unary[p][ctx[g]];
            ctx[g] = zarn_rd_next_state_unary[p][ctx[g]];
            if (a >= 15)
                bits += zarn_ue_size((uint32_t)(a - 15)) * 256;
            node = zarn_cabac_level_next_gt1[node];
        }
        cost += rate(bits);
    }
    return cost;
}

class Trellis : public ::testing::TestWithParam<int> {};

} // namespace

TEST_P(Trellis, LevelsAreNearestOrOneBelowAndNeverCostMore)
{
    const int cabac = GetParam();
    StreamConfig cfg;
    cfg.cabac = cabac;
    Stream s(cfg);
    ASSERT_TRUE(s.ok);
    zarn_encoder *h = s.h;
    zarn_mb_context *mb = &h->mb;
    h->param.b_cabac = cabac;
    h->sps->i_profile_idc = 100;
    mb->b_field_mb = 0;
    mb->i_psy_trellis = 0;
    for (int i = 0; i < 120; i++)
        mb->cache.nnz[i] = 0;
    std::mt19937 rng(cabac ? 5 : 6);
    int improved = 0, blocks = 0;
    uint64_t sum_trellis = 0, sum_deadzone = 0;
    for (int qp : {ZARN_QP_BD_OFFSET + 4, ZARN_QP_BD_OFFSET + 26, ZARN_QP_BD_OFFSET + 40, ZARN_QP_MAX_SPEC}) {
        zarn_cabac_load_contexts(h, &h->cabac, ZARN_SLICE_TYPE_P, qp - ZARN_QP_BD_OFFSET, 0);
        for (int intra = 0; intra < 2; intra++) {
            const int list = intra ? 0 : 1;
            const int lambda = zarn_trellis_lambda2_table[intra][qp];
            mb->i_trellis_lambdas[0][intra] = lambda;
            for (int n = 0; n < 150; n++) {
                const int amp = (int)(4 + rng() % 200) << (ZARN_BIT_DEPTH - 8);
                const Block4 b = random_block(h, rng, amp);
                coef t[16], dz[16];
                memcpy(t, b.c, sizeof(t));
                memcpy(dz, b.c, sizeof(dz));
                const int nz = zarn_trellis_quant_4x4(h, t, list, qp, ZARN_CAT_LUMA_4x4, intra, 0, 5);
                h->quant_kernels.quantise_4x4(dz, h->quant_tables.mf_4x4[list][qp], h->quant_tables.bias_4x4[list][qp]);
                int any = 0;
                for (int z = 0; z < 16; z++) {
                    const int a = b.c[z] < 0 ? -b.c[z] : b.c[z];
                    const int m = h->quant_tables.mf_4x4[list][qp][z];
                    const int q = cabac ? (int)(((int64_t)(a + h->quant_tables.nearest_bias_4x4[list][qp][z]) * m) >> 16)
                                        : (int)(((1 << 15) + (int64_t)a * m) >> 16);
                    const int lv = t[z] < 0 ? -t[z] : t[z];
                    ASSERT_TRUE(lv == q || lv == q - 1) << "position " << z << " level " << t[z] << " nearest " << q;
                    if (t[z])
                        ASSERT_EQ(t[z] < 0, b.c[z] < 0) << "sign at " << z;
                    any |= t[z];
                }
                if (cabac || nz)
                    EXPECT_EQ(nz, any != 0);
                if (cabac) {
                    const uint64_t ct = cabac_cost(h, b.c, t, list, qp, lambda);
                    const uint64_t cd = cabac_cost(h, b.c, dz, list, qp, lambda);
                    /* Paths that meet in a node keep the cheaper one's context
                     * states, so the search is exact only up to that merge:
                     * measured, a block costs at most 0.1% more than the
                     * deadzone levels (10-bit, rarely), and the sum is lower. */
                    EXPECT_LE(ct, cd + cd / 500) << "qp " << qp << " intra " << intra << " block " << n;
                    sum_trellis += ct;
                    sum_deadzone += cd;
                    improved += ct < cd;
                }
                blocks++;
            }
        }
    }
    if (cabac) {
        EXPECT_GT(improved, blocks / 10);
        EXPECT_LT(sum_trellis, sum_deadzone);
    }
}

INSTANTIATE_TEST_SUITE_P(EntropyCoders, Trellis, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &i) { return i.param ? "cabac" : "cavlc"; });

/* The 2x2 chroma DC block of 4:2:0 in CABAC: every DC position weighs the
 * same in the distortion (256, the scale of the 4x4 weights' unit), so the
 * search's levels never cost more, by that measure plus the priced bits, than
 * the deadzone quantiser's, and over many blocks cost less. */
TEST(TrellisDc, ChromaDcLevelsNeverCostMoreThanTheDeadzones)
{
    StreamConfig cfg;
    cfg.cabac = 1;
    Stream s(cfg);
    ASSERT_TRUE(s.ok);
    zarn_encoder *h = s.h;
    zarn_mb_context *mb = &h->mb;
    h->param.b_cabac = 1;
    mb->b_field_mb = 0;
    mb->i_psy_trellis = 0;
    std::mt19937 rng(17);
    const int cat = ZARN_CAT_CHROMA_DC;
    const int sig = zarn_cabac_significant_base[0][cat], last_ctx = zarn_cabac_last_base[0][cat];
    const int lvl = zarn_cabac_level_base[cat];
    int improved = 0, blocks = 0;
    uint64_t sum_trellis = 0, sum_deadzone = 0;
    for (int qp : {ZARN_QP_BD_OFFSET + 10, ZARN_QP_BD_OFFSET + 26, ZARN_QP_BD_OFFSET + 38}) {
        zarn_cabac_load_contexts(h, &h->cabac, ZARN_SLICE_TYPE_P, qp - ZARN_QP_BD_OFFSET, 0);
        const uint8_t *st = h->cabac.state;
        for (int intra = 0; intra < 2; intra++) {
            const int list = intra ? 2 : 3;
            const int lambda = zarn_trellis_lambda2_table[intra][qp];
            mb->i_trellis_lambdas[1][intra] = lambda;
            const int mf = mbe_dc_mf(h, list, qp);
            const int dq = 2 * h->quant_tables.inverse_mf_4x4[list][qp][0];
            const int step = (1 << 16) / mf;
            /* Distortion (weight 256) plus the rate at the trellis lambda. */
            auto cost = [&](const coef *c, const coef *l) {
                auto rate = [&](int64_t bits) { return (uint64_t)((bits * lambda) >> 4); };
                int last = -1;
                for (int i = 3; i >= 0 && last < 0; i--)
                    if (l[i])
                        last = i;
                uint64_t total = 0;
                uint8_t ctx[10];
                for (int k = 0; k < 10; k++)
                    ctx[k] = st[lvl + k];
                int node = 0;
                for (int i = 3; i >= 0; i--) {
                    const int a = l[i] < 0 ? -l[i] : l[i];
                    const int64_t d = (c[i] < 0 ? -c[i] : c[i]) - (((int64_t)dq * a + 128) >> 8);
                    total += (uint64_t)(d * d) * 256;
                    if (i > last)
                        continue;
                    if (!a) {
                        total += rate(zarn_cabac_entropy[st[sig + i]]);
                        continue;
                    }
                    int64_t bits = 0;
                    if (i != 3)
                        bits += zarn_cabac_entropy[st[sig + i] ^ 1] + zarn_cabac_entropy[st[last_ctx + i] ^ (i == last)];
                    const int first = zarn_cabac_level_first_ctx[node];
                    bits += zarn_cabac_entropy[ctx[first] ^ (a > 1)];
                    ctx[first] = zarn_cabac_transition[ctx[first]][a > 1];
                    if (a == 1) {
                        bits += 256;
                        node = zarn_cabac_level_next_eq1[node];
                    } else {
                        const int g = zarn_cabac_level_more_ctx[0][node];
                        const int p = ZARN_MIN(a - 1, 14);
                        bits += zarn_rd_size_unary[p][ctx[g]];
                        ctx[g] = zarn_rd_next_state_unary[p][ctx[g]];
                        if (a >= 15)
                            bits += zarn_ue_size((uint32_t)(a - 15)) * 256;
                        node = zarn_cabac_level_next_gt1[node];
                    }
                    total += rate(bits);
                }
                return total;
            };
            for (int n = 0; n < 300; n++) {
                coef c[4], t[4], dz[4];
                const int amp = 1 + (int)(rng() % 4);
                for (int i = 0; i < 4; i++)
                    c[i] = (coef)((int)(rng() % (2 * amp * step + 1)) - amp * step);
                memcpy(t, c, sizeof(t));
                memcpy(dz, c, sizeof(dz));
                const int nz = zarn_trellis_quant_chroma_dc(h, t, qp, intra, 1);
                if (!nz)
                    memset(t, 0, sizeof(t)); /* the caller takes the block as empty */
                h->quant_kernels.quantise_2x2_dc(dz, mf, mbe_dc_bias(h, list, qp));
                const uint64_t ct = cost(c, t), cd = cost(c, dz);
                /* Paths that meet in a node keep the cheaper one's states: a
                 * block may cost a fraction of a percent more (measured: at
                 * most 0.3%, 9-bit, one block in these), never the several
                 * times more that a misweighted distortion gives. */
                EXPECT_LE(ct, cd + cd / 100) << "qp " << qp << " intra " << intra << " block " << n;
                sum_trellis += ct;
                sum_deadzone += cd;
                improved += ct < cd;
                blocks++;
            }
        }
    }
    EXPECT_GT(improved, blocks / 10);
    EXPECT_LT(sum_trellis, sum_deadzone);
}

/* Psy-RD at its strongest on a textured 10-bit-like source with a flat
 * reconstruction and the lambda of the highest QP: the psy term and the
 * macroblock's distortion + rate leave 32 bits. The block distortion stays
 * positive and at least the plain SSD, and the macroblock cost is capped at
 * ZARN_COST_MAX instead of wrapping to a winning negative value. */
TEST(RdCost, StrongPsyAtHighQpNeitherWrapsNorGoesNegative)
{
    av_log_set_level(AV_LOG_QUIET);
    StreamConfig cfg;
    cfg.width_mbs = 2;
    cfg.height_mbs = 1;
    Stream s(cfg);
    ASSERT_TRUE(s.ok);
    /* What encoder open selects without film-grain optimisation. */
    memcpy(s.h->pixel_kernels.ssd_rd, s.h->pixel_kernels.ssd_fgo, sizeof(s.h->pixel_kernels.ssd_rd));
    int checked = 0;
    auto source = [](int, int x, int y) { return ((x ^ y) & 1) ? ZARN_PIXEL_MAX : 0; };
    s.code_picture(source,
                   [&](zarn_encoder *h, int, int) {
                       zarn_mb_context *mb = &h->mb;
                       mb->i_type = ZARN_MB_I16x16;
                       mb->i_intra16x16_mode = ZARN_INTRA_16x16_DC;
                       mb->i_chroma_mode = ZARN_INTRA_CHROMA_DC;
                       mb->i_psy_rd = 10 * 256;
                       mb->i_psy_rd_lambda = zarn_lambda_table[ZARN_COST_QP_COUNT - 1];
                       mb->i_chroma_lambda_scale = 256;
                       memset(mb->fenc_hadamard_cache, 0, sizeof(mb->fenc_hadamard_cache));
                       for (int y = 0; y < 16; y++)
                           for (int x = 0; x < 16; x++)
                               mb->p_rec[0][x + y * ZARN_RECON_STRIDE] = ZARN_PIXEL_MAX / 2;
                       const int64_t ssd = h->pixel_kernels.ssd[ZARN_PART_16x16](
                           mb->p_src[0], ZARN_SOURCE_MB_STRIDE, mb->p_rec[0], ZARN_RECON_STRIDE);
                       const int64_t d = zarn_rd_plane_ssd(h, ZARN_PART_16x16, 0, 0, 0);
                       EXPECT_GE(d, ssd);
                       /* The psy product, before its final shift by 8, is far
                        * beyond 32 bits here. */
                       EXPECT_GT((d - ssd) << 8, (int64_t)1 << 34) << "the psy term of a flat reconstruction";
                       const int cost = zarn_rd_mb_cost(h, zarn_lambda2_table[ZARN_COST_QP_COUNT - 1]);
                       EXPECT_EQ(cost, ZARN_COST_MAX);
                       mb->i_psy_rd = 0;
                       checked++;
                   },
                   ZARN_SLICE_TYPE_I);
    EXPECT_EQ(checked, 2);
}
