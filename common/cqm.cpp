/*
 * cqm.cpp: quant matrices: the default lists, the quant-matrix file reader and
 * the per-QP quantisation tables.
 */
#include "common/context.h"
#include "common/cqm.h"

#include <math.h>

/* Number of coded QPs: one table row each. */
#define QP_COUNT (ZARN_QP_MAX_SPEC + 1)

#define R8(x) x, x, x, x, x, x, x, x
const uint8_t zarn_cqm_flat16[64] = {R8(R8(16))};
#undef R8

const uint8_t zarn_cqm_jvt4i[16] = {
    6, 13, 20, 28, 13, 20, 28, 32, 20, 28, 32, 37, 28, 32, 37, 42,
};
const uint8_t zarn_cqm_jvt4p[16] = {
    10, 14, 20, 24, 14, 20, 24, 27, 20, 24, 27, 30, 24, 27, 30, 34,
};
const uint8_t zarn_cqm_jvt8i[64] = {
    6, 10, 13, 16, 18, 23, 25, 27,
    10, 11, 16, 18, 23, 25, 27, 29,
    13, 16, 18, 23, 25, 27, 29, 31,
    16, 18, 23, 25, 27, 29, 31, 33,
    18, 23, 25, 27, 29, 31, 33, 36,
    23, 25, 27, 29, 31, 33, 36, 38,
    25, 27, 29, 31, 33, 36, 38, 40,
    27, 29, 31, 33, 36, 38, 40, 42,
};
const uint8_t zarn_cqm_jvt8p[64] = {
    9, 13, 15, 17, 19, 21, 22, 24,
    13, 13, 17, 19, 21, 22, 24, 25,
    15, 17, 19, 21, 22, 24, 25, 27,
    17, 19, 21, 22, 24, 25, 27, 28,
    19, 21, 22, 24, 25, 27, 28, 30,
    21, 22, 24, 25, 27, 28, 30, 32,
    22, 24, 25, 27, 28, 30, 32, 33,
    24, 25, 27, 28, 30, 32, 33, 35,
};
const uint8_t *const zarn_cqm_jvt[8] = {
    zarn_cqm_jvt4i, zarn_cqm_jvt4p, zarn_cqm_jvt4i, zarn_cqm_jvt4p,
    zarn_cqm_jvt8i, zarn_cqm_jvt8p, zarn_cqm_jvt8i, zarn_cqm_jvt8p,
};

/* Scales by QP mod 6 and position class. */
static const int dequant4_scale[6][3] = {
    {10, 13, 16}, {11, 14, 18}, {13, 16, 20}, {14, 18, 23}, {16, 20, 25}, {18, 23, 29},
};
static const int quant4_scale[6][3] = {
    {13107, 8066, 5243}, {11916, 7490, 4660}, {10082, 6554, 4194},
    {9362, 5825, 3647}, {8192, 5243, 3355}, {7282, 4559, 2893},
};
static const int dequant8_scale[6][6] = {
    {20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
    {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43},
};
static const int quant8_scale[6][6] = {
    {13107, 11428, 20972, 12222, 16777, 15481}, {11916, 10826, 19174, 11058, 14980, 14290},
    {10082, 8943, 15978, 9675, 12710, 11985}, {9362, 8228, 14913, 8931, 11984, 11259},
    {8192, 7346, 13159, 7740, 10486, 9777}, {7282, 6428, 11570, 6830, 9118, 8640},
};
static const uint8_t position_class8[16] = {0, 3, 4, 3, 3, 1, 5, 1, 4, 5, 2, 5, 3, 1, 5, 1};

static int position_class(int size, int i)
{
    if (size == 16)
        return ((i >> 2) & 1) + (i & 1);
    return position_class8[4 * ((i >> 3) & 3) + (i & 3)];
}

/* ---- Quant-matrix file --------------------------------------------------------- */

/* A decimal number that stops growing once it is out of the range of a list
 * entry, so long digit strings cannot overflow. */
static int read_bounded_number(const char *p)
{
    int value = 0;
    for (; *p >= '0' && *p <= '9'; p++)
        if (value <= 255)
            value = 10 * value + (*p - '0');
    return value;
}

static const char list_separators[] = " \t\r\n,";

/* One named list: flat when the name is missing, the default list when its first
 * value is 0. The read position stays at the start of each number, so the next
 * value is found by first moving to the separator after it. */
static int parse_list(zarn_encoder *h, const char *text, uint8_t *list, const char *name, int length,
                      const uint8_t *default_list)
{
    const char *p = strstr(text, name);
    if (!p) {
        memset(list, 16, length);
        return 0;
    }
    p += strlen(name);
    if (*p == 'U' || *p == 'V') /* a chroma list may carry the letter of its plane */
        p++;
    const char *end_mark = strstr(p, "INT"); /* the next list's name */
    int count = 0;
    for (; count < length; count++) {
        p += strcspn(p, list_separators);
        if (!*p)
            break;
        p += strcspn(p, "0123456789");
        if (!*p)
            break;
        int value = read_bounded_number(p);
        if (count == 0 && value == 0) {
            memcpy(list, default_list, length);
            return 0;
        }
        if (value < 1 || value > 255) {
            zarn_log_message(h, ZARN_LOG_ERROR, "bad coefficient in list '%s'\n", name);
            return -1;
        }
        list[count] = (uint8_t)value;
    }
    if (count < length || (end_mark && p > end_mark)) {
        zarn_log_message(h, ZARN_LOG_ERROR, "not enough coefficients in list '%s'\n", name);
        return -1;
    }
    return 0;
}

static int parse_lists(zarn_encoder *h, char *text)
{
    zarn_param *param = &h->param;
    /* Comments go first, so that their numbers and names cannot be read. */
    for (char *c = strchr(text, '#'); c; c = strchr(c, '#'))
        while (*c && *c != '\n' && *c != '\r')
            *c++ = ' ';

    int b_error = 0;
    b_error |= parse_list(h, text, param->cqm4iy, "INTRA4X4_LUMA", 16, zarn_cqm_jvt4i);
    b_error |= parse_list(h, text, param->cqm4py, "INTER4X4_LUMA", 16, zarn_cqm_jvt4p);
    b_error |= parse_list(h, text, param->cqm4ic, "INTRA4X4_CHROMA", 16, zarn_cqm_jvt4i);
    b_error |= parse_list(h, text, param->cqm4pc, "INTER4X4_CHROMA", 16, zarn_cqm_jvt4p);
    b_error |= parse_list(h, text, param->cqm8iy, "INTRA8X8_LUMA", 64, zarn_cqm_jvt8i);
    b_error |= parse_list(h, text, param->cqm8py, "INTER8X8_LUMA", 64, zarn_cqm_jvt8p);
#if ZARN_CHROMA_ALL
    int csp = param->i_csp & ZARN_CSP_MASK;
    if (csp >= ZARN_CSP_I444 && csp < ZARN_CSP_MAX) {
        b_error |= parse_list(h, text, param->cqm8ic, "INTRA8X8_CHROMA", 64, zarn_cqm_jvt8i);
        b_error |= parse_list(h, text, param->cqm8pc, "INTER8X8_CHROMA", 64, zarn_cqm_jvt8p);
    }
#endif
    return b_error ? -1 : 0;
}

/* The whole-file reader refuses empty files; an empty matrix file is valid
 * (every list flat), so tell it apart from one that cannot be read. */
static int file_is_empty(const char *filename)
{
    FILE *f = zarn_fopen_utf8(filename, "rb");
    if (!f)
        return 0;
    int b_empty = fgetc(f) == EOF && feof(f);
    fclose(f);
    return b_empty;
}

int zarn_cqm_read_file(zarn_encoder *h, const char *filename)
{
    h->param.i_cqm = ZARN_CQM_CUSTOM;
    char *text = zarn_read_whole_file(filename);
    if (!text) {
        if (file_is_empty(filename)) {
            char empty[1] = {0};
            return parse_lists(h, empty);
        }
        zarn_log_message(h, ZARN_LOG_ERROR, "can't open file '%s'\n", filename);
        return -1;
    }
    int ret = parse_lists(h, text);
    zarn_free_aligned(text);
    return ret;
}

/* ---- Tables ------------------------------------------------------------------------ */

/* The slots of one block size, each an array of four pointers by list. */
template <int N>
struct list_slots {
    int (**dequant)[N];
    int (**inverse_mf)[N];
    ucoef (**mf)[N];
    ucoef (**bias)[N];
    ucoef (**nearest_bias)[N];
};

/* QPs the matrices cannot serve, gathered while the tables are filled. */
typedef struct qp_limits {
    int i_lowest_unusable;        /* lowest QP with a zero multiplier */
    int i_highest_too_big[2];     /* highest QP with a multiplier above 65535: luma, chroma */
} qp_limits;

template <typename T>
static T *alloc_rows(int rows)
{
    return (T *)zarn_alloc_array(rows, (int64_t)sizeof(T));
}

/* Allocates the tables of count lists, sharing with the first earlier list of
 * equal contents (the biases also need an equal deadzone). */
template <int N>
static int tables_alloc(list_slots<N> t, const uint8_t *const *lists, const int *deadzone, int count)
{
    for (int i = 0; i < count; i++) {
        int j = 0;
        while (j < i && memcmp(lists[i], lists[j], N))
            j++;
        if (j < i) {
            t.dequant[i] = t.dequant[j];
            t.inverse_mf[i] = t.inverse_mf[j];
            t.mf[i] = t.mf[j];
        } else {
            if (!(t.dequant[i] = alloc_rows<int[N]>(6)) ||
                !(t.inverse_mf[i] = alloc_rows<int[N]>(QP_COUNT)) ||
                !(t.mf[i] = alloc_rows<ucoef[N]>(QP_COUNT)))
                return -1;
        }
        j = 0;
        while (j < i && (memcmp(lists[i], lists[j], N) || deadzone[i] != deadzone[j]))
            j++;
        if (j < i) {
            t.bias[i] = t.bias[j];
            t.nearest_bias[i] = t.nearest_bias[j];
        } else {
            if (!(t.bias[i] = alloc_rows<ucoef[N]>(QP_COUNT)) ||
                !(t.nearest_bias[i] = alloc_rows<ucoef[N]>(QP_COUNT)))
                return -1;
            /* Positions whose multiplier is 0 are never read; keep them defined. */
            memset(t.bias[i], 0, sizeof(ucoef[N]) * QP_COUNT);
            memset(t.nearest_bias[i], 0, sizeof(ucoef[N]) * QP_COUNT);
        }
    }
    return 0;
}

/* Fills the tables of one list (N = 16 or 64) from its scaling list. Shared
 * tables are simply written twice with the same values. */
template <int N>
static void tables_fill(list_slots<N> t, int i, const uint8_t *list, int deadzone, qp_limits *limits)
{
    int base[6][N];
    for (int k = 0; k < 6; k++)
        for (int pos = 0; pos < N; pos++) {
            int c = position_class(N, pos);
            int dq = N == 16 ? dequant4_scale[k][c] : dequant8_scale[k][c];
            int q = N == 16 ? quant4_scale[k][c] : quant8_scale[k][c];
            t.dequant[i][k][pos] = list[pos] * dq;
            base[k][pos] = (16 * q + list[pos] / 2) / list[pos];
        }
    int b_chroma = (i & 3) >= 2;
    for (int q = 0; q < QP_COUNT; q++) {
        int s = q / 6;
        for (int pos = 0; pos < N; pos++) {
            int m = base[q % 6][pos];
            int j;
            if (N == 16) {
                t.inverse_mf[i][q][pos] = (int)((1LL << (s + 23)) / m);
                j = q < 12 ? m << (1 - s) : (m + (1 << (s - 2))) >> (s - 1);
            } else {
                t.inverse_mf[i][q][pos] = (int)((1LL << (s + 24)) / m);
                j = q < 6 ? m : (m + (1 << (s - 1))) >> s;
            }
            t.mf[i][q][pos] = (ucoef)j;
            if (!j) {
                limits->i_lowest_unusable = ZARN_MIN(limits->i_lowest_unusable, q);
                continue;
            }
            t.bias[i][q][pos] = (ucoef)ZARN_MIN((deadzone * 1024 + j / 2) / j, 32768 / j);
            t.nearest_bias[i][q][pos] = (ucoef)(32768 / j);
            if (j > 65535 && q > limits->i_highest_too_big[b_chroma])
                limits->i_highest_too_big[b_chroma] = q;
        }
    }
}

/* Offsets of the noise reduction that stands in for QPs above the coded range:
 * they grow from nothing at the top coded QP to removing every coefficient. */
static int denoise_tables_build(zarn_encoder *h, int b_8x8)
{
    ucoef(*offsets)[4][64] = alloc_rows<ucoef[4][64]>(18);
    if (!offsets)
        return -1;
    memset(offsets, 0, sizeof(ucoef[4][64]) * 18);
    h->denoise_offsets_high_qp = offsets;
    const int cap = (1 << (7 + ZARN_BIT_DEPTH)) - 1;
    for (int q = 0; q < 18; q++)
        for (int cat = 0; cat < 4; cat++) {
            int b_cat_8x8 = cat & 1; /* 0 luma 4x4, 1 luma 8x8, 2 chroma 4x4, 3 chroma 8x8 */
            if (b_cat_8x8 && !b_8x8)
                continue;
            int size = b_cat_8x8 ? 64 : 16;
            for (int i = 0; i < size; i++) {
                if (q == 17) {
                    offsets[q][cat][i] = (ucoef)cap;
                    continue;
                }
                int threshold = cat >= 2 && i ? 0 : 12;
                if (q < threshold)
                    continue;
                double pos = (double)(q - threshold + 1) / (18 - threshold);
                int start = b_cat_8x8 ? h->quant_tables.inverse_mf_8x8[1][QP_COUNT - 1][i]
                                      : h->quant_tables.inverse_mf_4x4[1][QP_COUNT - 1][i];
                double v = start * 0.003 * (pow(2.0, 1.8 * pos) - 1.0) + 0.5;
                offsets[q][cat][i] = (ucoef)(v < cap ? v : cap);
            }
        }
    return 0;
}

/* Narrows each slice type's QP range to the QPs the matrices can serve. */
static int qp_limits_apply(zarn_encoder *h, const qp_limits *limits)
{
    zarn_param *param = &h->param;
    const uint8_t *chroma_qp = h->chroma_qp_map;
    int qp_min_all = INT_MAX;
    int qp_max_all = INT_MIN;
    for (int t = 0; t < 3; t++) {
        int qpmin = param->rc.i_qp_min_type[t];
        int qpmax = param->rc.i_qp_max_type[t];
        while (qpmin <= ZARN_QP_MAX &&
               chroma_qp[ZARN_MIN(qpmin, ZARN_QP_MAX_SPEC)] <= limits->i_highest_too_big[1])
            qpmin++;
        if (qpmax >= limits->i_lowest_unusable)
            qpmax = limits->i_lowest_unusable - 1;
        if (qpmin <= limits->i_highest_too_big[0])
            qpmin = limits->i_highest_too_big[0] + 1;
        /* Below High, CAVLC cannot code the level escapes of the lowest QPs. */
        if (!param->b_cabac && h->sps->i_profile_idc < 100)
            while (qpmax < ZARN_QP_MAX &&
                   (chroma_qp[ZARN_MIN(qpmax, ZARN_QP_MAX_SPEC)] <= 12 || qpmax <= 12))
                qpmax++;
        if (qpmin > qpmax) {
            zarn_log_message(h, ZARN_LOG_ERROR, "Impossible QP constraints for CQM (min=%d, max=%d)\n",
                             qpmin, qpmax);
            return -1;
        }
        param->rc.i_qp_min_type[t] = qpmin;
        param->rc.i_qp_max_type[t] = qpmax;
        qp_min_all = ZARN_MIN(qp_min_all, qpmin);
        qp_max_all = ZARN_MAX(qp_max_all, qpmax);
    }
    param->rc.i_qp_min = qp_min_all;
    param->rc.i_qp_max = qp_max_all;
    return 0;
}

int zarn_cqm_build_tables(zarn_encoder *h)
{
    zarn_quant_tables *qt = &h->quant_tables;
    const int deadzone[4] = {32 - h->param.analyse.i_deadzone[1], 32 - h->param.analyse.i_deadzone[0],
                             21, 11};
    int b_8x8 = h->param.analyse.b_8x8dct;
    int lists_8x8 = !b_8x8 ? 0 : h->sps->i_chroma_format_idc == ZARN_CHROMA_444 ? 4 : 2;
    const uint8_t *const *lists = h->pps->scaling_list;

    list_slots<16> t4 = {qt->dequant_4x4, qt->inverse_mf_4x4, qt->mf_4x4, qt->bias_4x4,
                         qt->nearest_bias_4x4};
    list_slots<64> t8 = {qt->dequant_8x8, qt->inverse_mf_8x8, qt->mf_8x8, qt->bias_8x8,
                         qt->nearest_bias_8x8};
    if (tables_alloc(t4, lists, deadzone, 4) < 0 || tables_alloc(t8, lists + 4, deadzone, lists_8x8) < 0)
        goto fail;

    qp_limits limits;
    limits.i_lowest_unusable = QP_COUNT + 18;
    limits.i_highest_too_big[0] = -1;
    limits.i_highest_too_big[1] = -1;
    for (int i = 0; i < 4; i++)
        tables_fill(t4, i, lists[i], deadzone[i], &limits);
    for (int i = 0; i < lists_8x8; i++)
        tables_fill(t8, i, lists[4 + i], deadzone[i], &limits);

    if (denoise_tables_build(h, b_8x8) < 0)
        goto fail;

    if (!h->mb.b_lossless && qp_limits_apply(h, &limits) < 0)
        return -1;
    return 0;

fail:
    zarn_cqm_free_tables(h);
    return -1;
}

/* Frees each distinct pointer of four slots once and clears the slots. */
template <typename T>
static void free_shared(T **slots)
{
    int b_first[4];
    for (int i = 0; i < 4; i++) {
        b_first[i] = slots[i] != NULL;
        for (int j = 0; j < i; j++)
            if (slots[j] == slots[i])
                b_first[i] = 0;
    }
    for (int i = 0; i < 4; i++) {
        if (b_first[i])
            zarn_free_aligned(slots[i]);
        slots[i] = NULL;
    }
}

void zarn_cqm_free_tables(zarn_encoder *h)
{
    zarn_quant_tables *qt = &h->quant_tables;
    free_shared(qt->dequant_4x4);
    free_shared(qt->dequant_8x8);
    free_shared(qt->inverse_mf_4x4);
    free_shared(qt->inverse_mf_8x8);
    free_shared(qt->mf_4x4);
    free_shared(qt->mf_8x8);
    free_shared(qt->bias_4x4);
    free_shared(qt->bias_8x8);
    free_shared(qt->nearest_bias_4x4);
    free_shared(qt->nearest_bias_8x8);
    zarn_free_aligned(h->denoise_offsets_high_qp);
    h->denoise_offsets_high_qp = NULL;
}
