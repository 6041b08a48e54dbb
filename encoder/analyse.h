/*
 * analyse.h: macroblock mode decision and motion estimation, and the cost
 * tables they weigh bits with.
 */
#ifndef ZARN_ANALYSE_H
#define ZARN_ANALYSE_H

#include "common/context.h"

/* Decides type, partitions, references and vectors of the current macroblock. */
void zarn_mb_decide_mode(zarn_encoder *h);

/* ---- Cost tables (analyse_costs.cpp) ------------------------------------------------ */

/* Entries of the QP-indexed constant tables: every internal QP of the deepest
 * build. */
#define ZARN_COST_QP_COUNT 82
/* Vector differences of the cost tables run over -range..range quarter samples
 * (full samples for the full-pel tables of the exhaustive searches). */
#define ZARN_MV_COST_RANGE 16384
#define ZARN_MV_COST_FULLPEL_RANGE 4096

extern const uint16_t zarn_lambda_table[ZARN_COST_QP_COUNT];
extern const int32_t zarn_lambda2_table[ZARN_COST_QP_COUNT];
extern const int32_t zarn_trellis_lambda2_table[2][ZARN_COST_QP_COUNT];
extern const uint16_t zarn_chroma_lambda2_offset_table[37];

/* Process-wide, written under zarn_cost_table_lock by every encoder that opens
 * (always with the same values), read without a lock afterwards. */
/* [q][active references - 1, 2 meaning three or more][index] */
extern uint16_t zarn_mv_cost_ref_table[ZARN_QP_MAX + 1][3][33];
/* 32 entries per QP: entry mode - predicted mode + 8 of QP q at q x 32. */
extern uint16_t zarn_intra_mode_cost_table[(ZARN_QP_MAX + 2) * 32];
extern zarn_mutex zarn_cost_table_lock;

/* The per-difference log2 cost table, for the duration of the open; NULL when
 * it cannot be allocated. */
float *zarn_analyse_build_log2_table(void);
/* The tables of QP q for h (vector costs, full-pel variants for the exhaustive
 * searches) and the shared tables of q. 0, or -1 when an allocation fails. */
int zarn_analyse_init_qp_costs(zarn_encoder *h, const float *log2_table, int q);
void zarn_analyse_free_mv_costs(zarn_encoder *h);

#endif
