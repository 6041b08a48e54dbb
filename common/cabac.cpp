/*
 * cabac.cpp: CABAC coder start, finish and restart, the Exp-Golomb bypass
 * writer, the initial context states and the coder's small constant tables.
 */
#include "common/context.h"

/* Smallest shift that brings range (8 * index .. 8 * index + 7) back to 256 or
 * more; index 0 only occurs with the range 2 of a terminating bin. */
const uint8_t zarn_cabac_renorm_shift[64] = {
    6, 5, 4, 4, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

/* Entry 2k prices the most probable symbol of the states with
 * 63 - pStateIdx = k, entry 2k + 1 the least probable one. */
const uint16_t zarn_cabac_entropy[128] = {
    7, 1469, 7, 1449, 8, 1430, 8, 1411, 9, 1392, 9, 1372, 10, 1353, 10, 1334,
    11, 1315, 11, 1295, 12, 1276, 12, 1257, 13, 1238, 14, 1218, 15, 1199, 15, 1180,
    16, 1161, 17, 1141, 18, 1122, 19, 1103, 20, 1084, 21, 1064, 22, 1045, 24, 1026,
    25, 1007, 26, 987, 28, 968, 29, 949, 31, 930, 33, 910, 35, 891, 37, 872,
    39, 853, 41, 833, 43, 814, 46, 795, 48, 776, 51, 756, 54, 737, 57, 718,
    60, 699, 64, 679, 68, 660, 72, 641, 76, 622, 80, 602, 85, 583, 90, 564,
    96, 545, 102, 525, 108, 506, 115, 487, 122, 468, 130, 448, 139, 429, 148, 410,
    157, 391, 168, 371, 180, 352, 192, 333, 206, 314, 221, 295, 238, 275, 256, 256,
};

const int32_t zarn_cabac_exp_golomb_prefix[16] = {
#define P(j) ((int32_t)((2LL << (2 * (j))) - 3 * (1LL << (j))))
    P(0), P(1), P(2), P(3), P(4), P(5), P(6), P(7),
    P(8), P(9), P(10), P(11), P(12), P(13), P(14), P(15),
#undef P
};

/* Initial states [model][QP][ctxIdx], for every coded QP of the build. Written
 * at encoder open before any coding thread starts, read-only afterwards; every
 * build writes the same values. */
static ZARN_ALIGNED(16) uint8_t cabac_contexts[4][ZARN_QP_MAX_SPEC + 1][1024];

/* Contexts in use: ctxIdx 460..1023 exist only for the Cb and Cr residuals of
 * 4:4:4. */
static int cabac_context_count(zarn_encoder *h)
{
    return h->sps->i_chroma_format_idc == ZARN_CHROMA_444 ? 1024 : 460;
}

void zarn_cabac_build_context_table(zarn_encoder *h)
{
    /* Every context, whatever the chroma format: the table is shared by all
     * encoders of the process. */
    const int count = 1024;
    for (int model = 0; model < 4; model++)
        for (int qp = 0; qp <= ZARN_QP_MAX_SPEC; qp++)
            for (int i = 0; i < count; i++) {
                int m = zarn_cabac_init_pairs[model][i][0];
                int n = zarn_cabac_init_pairs[model][i][1];
                int pre = zarn_clip3(((m * qp) >> 4) + n, 1, 126);
                cabac_contexts[model][qp][i] = (uint8_t)((ZARN_MIN(pre, 127 - pre) << 1) | (pre >> 6));
            }
}

void zarn_cabac_load_contexts(zarn_encoder *h, zarn_cabac *cb, int slice_type, int qp,
                              int cabac_init_idc)
{
    int model = slice_type == 2 ? 0 : cabac_init_idc + 1;
    memcpy(cb->state, cabac_contexts[model][qp], cabac_context_count(h));
}

void zarn_cabac_reset_coder(zarn_cabac *cb)
{
    cb->i_low = 0;
    cb->i_range = 510;
    cb->i_queue = -9; /* the first bit of the code is always 0 and is not sent */
    cb->i_bytes_outstanding = 0;
}

void zarn_cabac_start(zarn_cabac *cb, uint8_t *start, uint8_t *end)
{
    zarn_cabac_reset_coder(cb);
    cb->p_start = start;
    cb->p = start;
    cb->p_end = end;
}

/* The lowest bit of the last byte of every code is taken from this word (bit
 * i_frame mod 32). It stays 0: that bit follows the stop bit whenever the code
 * does not end exactly on it, and then it is an alignment bit that must be
 * zero. */
static const uint32_t cabac_end_pattern = 0;

void zarn_cabac_finish(zarn_encoder *h, zarn_cabac *cb)
{
    /* Terminating bin 1: the interval shrinks to 2 and all 10 window bits leave,
     * the last of them forced to 1 as the stop bit. */
    cb->i_queue += 9;
    cb->i_low = ((cb->i_low + cb->i_range - 2) | 1) << 9;
    zarn_cabac_put_byte(cb);
    zarn_cabac_put_byte(cb);
    /* Pad the queued bits to a whole byte with zeros. */
    int bit = (int)((cabac_end_pattern >> (h->i_frame & 31)) & 1);
    cb->i_low = (bit << 10) | (cb->i_low << -cb->i_queue);
    cb->i_queue = 0;
    zarn_cabac_put_byte(cb);
    for (; cb->i_bytes_outstanding > 0; cb->i_bytes_outstanding--)
        *cb->p++ = 0xff;
}

void zarn_cabac_put_exp_golomb_bypass(zarn_cabac *cb, int k, int value)
{
    uint32_t v = (uint32_t)value + (1u << k);
    int f = 31 - __builtin_clz(v);
    /* (f - k) ones, a zero and the f bits of v below its top bit, as one number. */
    uint32_t bins = v + ((uint32_t)zarn_cabac_exp_golomb_prefix[f - k] << k);
    int count = 2 * f + 1 - k;
    int chunk = ((2 * f - k) & 7) + 1;
    while (count > 0) {
        count -= chunk;
        int c = (int)((bins >> count) & ((1u << chunk) - 1));
        cb->i_low = (cb->i_low << chunk) + cb->i_range * c;
        cb->i_queue += chunk;
        zarn_cabac_put_byte(cb);
        chunk = 8;
    }
}
