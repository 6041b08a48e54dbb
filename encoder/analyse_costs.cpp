/*
 * analyse_costs.cpp: the cost tables of the analysis: Lagrange multipliers by
 * QP, the bit costs of motion-vector differences, reference indices and intra
 * 4x4 modes. The multipliers are constant; the other tables are built when an
 * encoder opens.
 */
#include "encoder/analyse.h"

#include <math.h>

/* max(1, floor(2^((q - 12) / 6) + 0.5)) */
const uint16_t zarn_lambda_table[ZARN_COST_QP_COUNT] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 2, 2, 2, 2,
    3, 3, 3, 4, 4, 4, 5, 6, 6, 7,
    8, 9, 10, 11, 13, 14, 16, 18, 20, 23,
    25, 29, 32, 36, 40, 45, 51, 57, 64, 72,
    81, 91, 102, 114, 128, 144, 161, 181, 203, 228,
    256, 287, 323, 362, 406, 456, 512, 575, 645, 724,
    813, 912, 1024, 1149, 1290, 1448, 1625, 1825, 2048, 2299,
    2580, 2896,
};

/* min(floor(0.9 x 256 x 2^((q - 12) / 3)), 2^27 - 1) */
const int32_t zarn_lambda2_table[ZARN_COST_QP_COUNT] = {
    14, 18, 22, 28, 36, 45, 57, 72,
    91, 115, 145, 182, 230, 290, 365, 460,
    580, 731, 921, 1161, 1462, 1843, 2322, 2925,
    3686, 4644, 5851, 7372, 9289, 11703, 14745, 18578,
    23407, 29491, 37156, 46814, 58982, 74313, 93628, 117964,
    148626, 187257, 235929, 297252, 374514, 471859, 594505, 749029,
    943718, 1189010, 1498059, 1887436, 2378021, 2996119, 3774873, 4756042,
    5992238, 7549747, 9512085, 11984476, 15099494, 19024170, 23968953, 30198988,
    38048341, 47937906, 60397977, 76096683, 95875813, 120795955, 134217727, 134217727,
    134217727, 134217727, 134217727, 134217727, 134217727, 134217727, 134217727, 134217727,
    134217727, 134217727,
};

/* [0] inter, [1] intra: close to 0.85^2 and 0.65^2 x 2^(q / 3 + 6), capped at
 * 2^27 - 1; these exact values are the ones the trellis uses. */
const int32_t zarn_trellis_lambda2_table[2][ZARN_COST_QP_COUNT] = {
    {
        46, 58, 73, 92, 117, 147, 185, 233,
        294, 370, 466, 587, 740, 932, 1174, 1480,
        1864, 2349, 2959, 3728, 4697, 5918, 7457, 9395,
        11837, 14914, 18790, 23674, 29828, 37581, 47349, 59656,
        75163, 94699, 119313, 150326, 189399, 238627, 300652, 378798,
        477255, 601304, 757596, 954511, 1202608, 1515192, 1909022, 2405217,
        3030384, 3818045, 4810435, 6060769, 7636091, 9620872, 12121539, 15272182,
        19241743, 24243077, 30544363, 38483486, 48486154, 61088726, 76966972, 96972308,
        122177453, 134217727, 134217727, 134217727, 134217727, 134217727, 134217727, 134217727,
        134217727, 134217727, 134217727, 134217727, 134217727, 134217727, 134217727, 134217727,
        134217727, 134217727,
    },
    {
        27, 34, 43, 54, 68, 86, 108, 136,
        172, 216, 273, 343, 433, 545, 687, 865,
        1090, 1374, 1731, 2180, 2747, 3461, 4361, 5494,
        6922, 8721, 10988, 13844, 17442, 21976, 27688, 34885,
        43953, 55377, 69771, 87906, 110755, 139543, 175813, 221511,
        279087, 351627, 443023, 558174, 703255, 886046, 1116348, 1406511,
        1772093, 2232697, 2813022, 3544186, 4465396, 5626046, 7088374, 8930791,
        11252092, 14176748, 17861583, 22504184, 28353495, 35723165, 45008368, 56706990,
        71446330, 90016736, 113413980, 134217727, 134217727, 134217727, 134217727, 134217727,
        134217727, 134217727, 134217727, 134217727, 134217727, 134217727, 134217727, 134217727,
        134217727, 134217727,
    },
};

/* min(floor(256 x 2^((i - 12) / 3)), 65535) */
const uint16_t zarn_chroma_lambda2_offset_table[37] = {
    16, 20, 25, 32, 40, 50, 64, 80, 101, 128,
    161, 203, 256, 322, 406, 512, 645, 812, 1024, 1290,
    1625, 2048, 2580, 3250, 4096, 5160, 6501, 8192, 10321, 13003,
    16384, 20642, 26007, 32768, 41285, 52015, 65535,
};

/* ---- Tables built at open ------------------------------------------------------------- */

uint16_t zarn_mv_cost_ref_table[ZARN_QP_MAX + 1][3][33];
// Each QP owns a row of 32 entries, of which the build fills the first 17 for QPs 0 to
// ZARN_QP_MAX. The other entries, the extra last row included, keep their static zero.
ZARN_ALIGNED(64) uint16_t zarn_intra_mode_cost_table[(ZARN_QP_MAX + 2) * 32];
static pthread_once_t shared_tables_once = PTHREAD_ONCE_INIT;

/* The tables every encoder of the process shares depend on the QP alone, so
 * they are built once for every QP before the first open uses them: encoders
 * opened on other threads then only read them. */
static void shared_tables_build(void)
{
    for (int q = 0; q <= ZARN_QP_MAX; q++) {
        const int lambda = zarn_lambda_table[q];
        for (int i = 0; i < 33; i++) {
            // The middle index picks the code length: 0 costs nothing, 1 costs one bit whatever i
            // is, 2 costs the Exp-Golomb length of i.
            zarn_mv_cost_ref_table[q][0][i] = 0;
            zarn_mv_cost_ref_table[q][1][i] = (uint16_t)ZARN_MIN(lambda, 65535);
            // This is 2 x floor(log2(i + 1)) + 1: 1 bit for i = 0, 3 for 1 and 2, 5 for 3 to 6, 11
            // for 32. The + 1 also keeps zero away from __builtin_clz, whose result is undefined
            // there.
            const int bits = 2 * (31 - __builtin_clz((unsigned)(i + 1))) + 1;
            zarn_mv_cost_ref_table[q][2][i] = (uint16_t)ZARN_MIN(lambda * bits, 65535);
        }
        uint16_t *modes = &zarn_intra_mode_cost_table[q * 32];
        // The index is mode - predicted + 8; with both in 0 to 8 it runs from 0 to 16, hence 17
        // entries.
        for (int i = 0; i < 17; i++)
            modes[i] = (uint16_t)(3 * lambda);
        // Entry 8 is the case mode == predicted, which pays none of the three extra bits. It must
        // follow the loop, which fills it like the others.
        modes[8] = 0;
    }
}

// Entry i is the approximate bit count of a vector difference of size i, still without lambda, so
// one table serves every QP. The caller owns the block; NULL means the allocation failed.
float *zarn_analyse_build_log2_table(void)
{
    float *table = (float *)zarn_alloc_aligned((ZARN_MV_COST_RANGE + 1) * sizeof(float));
    if (!table)
        return NULL;
    // Zero is set apart, one bit below the 1.718 the formula would give; i = 1 gives 3.718 and i =
    // 3 gives 5.718.
    table[0] = 0.718f;
    for (int i = 1; i <= ZARN_MV_COST_RANGE; i++)
        table[i] = 2.0f * log2f((float)(i + 1)) + 1.718f;
    return table;
}

// Rounds to nearest and saturates: lambda 4 with 5.718 bits is 22.872, stored as 23. The test
// precedes the cast because converting a float too large for uint16_t is undefined.
static uint16_t mv_cost_entry(float lambda, float log2_cost)
{
    const float cost = lambda * log2_cost;
    return cost < 65534.5f ? (uint16_t)floorf(cost + 0.5f) : 65535;
}

// Builds the cost tables of one QP from the table of zarn_analyse_build_log2_table, and returns 0,
// or -1 on failure. What it allocates belongs to the encoder until zarn_analyse_free_mv_costs.
int zarn_analyse_init_qp_costs(zarn_encoder *h, const float *log2_table, int q)
{
    const int lambda = zarn_lambda_table[q];
    if (h->mv_cost[q])
        return 0;

    uint16_t *block = (uint16_t *)zarn_alloc_aligned((2 * ZARN_MV_COST_RANGE + 1) * sizeof(uint16_t));
    if (!block)
        return -1;
    // The stored pointer is the middle of the block, so a signed difference from
    // -ZARN_MV_COST_RANGE to ZARN_MV_COST_RANGE indexes it directly. Both signs cost the same.
    uint16_t *centre = block + ZARN_MV_COST_RANGE;
    for (int i = 0; i <= ZARN_MV_COST_RANGE; i++)
        centre[i] = centre[-i] = mv_cost_entry((float)lambda, log2_table[i]);
    // Stored before the steps that can still fail, so that the block stays reachable for freeing.
    h->mv_cost[q] = centre;

    // A thread arriving during the build waits here until it is finished, so the shared tables are
    // complete once this returns 0.
    if (pthread_once(&shared_tables_once, shared_tables_build))
        return -1;

    if (h->param.analyse.i_me >= ZARN_ME_ESA && !h->mv_cost_fullpel[q][0]) {
        for (int k = 0; k < 4; k++) {
            uint16_t *fp = (uint16_t *)zarn_alloc_aligned((2 * ZARN_MV_COST_FULLPEL_RANGE + 1) * sizeof(uint16_t));
            if (!fp)
                return -1;
            uint16_t *c = fp + ZARN_MV_COST_FULLPEL_RANGE;
            // Table k takes every fourth quarter-pel entry at offset k, so neighbouring full-pel
            // positions read neighbouring entries: j = -2 with k = 3 copies centre[-5].
            for (int j = -ZARN_MV_COST_FULLPEL_RANGE; j < ZARN_MV_COST_FULLPEL_RANGE; j++)
                c[j] = centre[4 * j + k];
            /* 4 x 4096 + k lies outside the quarter-pel table; the top entry
             * repeats its neighbour. */
            c[ZARN_MV_COST_FULLPEL_RANGE] = c[ZARN_MV_COST_FULLPEL_RANGE - 1];
            h->mv_cost_fullpel[q][k] = c;
        }
    }
    return 0;
}

// Frees the tables held by this encoder alone; those built under pthread_once stay, as other
// encoders may be reading them. Null entries are skipped, so a partly built set can be freed too.
void zarn_analyse_free_mv_costs(zarn_encoder *h)
{
    for (int q = 0; q <= ZARN_QP_MAX; q++) {
        if (h->mv_cost[q]) {
            // The pointer is the centre, so the offset is taken off again to get the address the
            // allocator returned.
            zarn_free_aligned(h->mv_cost[q] - ZARN_MV_COST_RANGE);
            h->mv_cost[q] = NULL;
        }
        for (int k = 0; k < 4; k++)
            if (h->mv_cost_fullpel[q][k]) {
                zarn_free_aligned(h->mv_cost_fullpel[q][k] - ZARN_MV_COST_FULLPEL_RANGE);
                h->mv_cost_fullpel[q][k] = NULL;
            }
    }
}
