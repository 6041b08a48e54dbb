/*
 * cavlc.h: the CAVLC code tables: the constant tables of coeff_token,
 * total_zeros and run_before, and two tables built at encoder open that turn
 * level and run_before coding into single lookups.
 */
#ifndef ZARN_CAVLC_H
#define ZARN_CAVLC_H

#include "common/common.h"

/* A code word: its i_size bits are the value i_bits, most significant first. */
typedef struct zarn_vlc {
    uint8_t i_bits;
    uint8_t i_size;
} zarn_vlc;

/* level_prefix and level_suffix of one level as one code, and the suffix
 * length for the next level. */
typedef struct zarn_level_code {
    uint16_t i_bits;
    uint8_t i_size;
    uint8_t i_next;
} zarn_level_code;

/* coeff_token class by nC: 0 (0 <= nC < 2), 1 (2..3), 2 (4..7), 3 (8 and more),
 * 4 (nC = -1, 4:2:0 chroma DC), 5 (nC = -2, 4:2:2 chroma DC). Entries without a
 * code word hold (0, 0). */
extern const zarn_vlc zarn_cavlc_coeff0_token[6];               /* [class] */
extern const zarn_vlc zarn_cavlc_coeff_token[6][16][4];         /* [class][total - 1][trailing ones] */
extern const zarn_vlc zarn_cavlc_total_zeros[15][16];           /* [total - 1][total_zeros] */
extern const zarn_vlc zarn_cavlc_total_zeros_2x2_dc[3][4];      /* 4:2:0 chroma DC */
extern const zarn_vlc zarn_cavlc_total_zeros_2x4_dc[7][8];      /* 4:2:2 chroma DC */
extern const zarn_vlc zarn_cavlc_run_before_codes[7][16];       /* [min(zeros left, 7) - 1][run] */

/* Built by zarn_cavlc_build_tables, process-wide and read-only afterwards. */
#define ZARN_CAVLC_LEVEL_TABLE_SIZE 128 /* levels -64..63, index level + 64 */
extern zarn_level_code zarn_cavlc_level_token[7][ZARN_CAVLC_LEVEL_TABLE_SIZE]; /* [suffix length] */
/* For every mask of nonzero coefficients (bit k: coefficient k in coding order)
 * the concatenated run_before codes of the block: (bits << 5) | length. */
extern uint32_t zarn_cavlc_run_before[1 << 16];

/* Builds both tables; run by the first encoder open, before any
 * coding thread starts (every call writes the same values). */
void zarn_cavlc_build_tables(void);

#endif
