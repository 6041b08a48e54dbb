/*
 * set.h: the sequence and picture parameter sets: building them from the
 * validated parameters, the level table and level check, and their writers.
 */
#ifndef ZARN_ENCODER_SET_H
#define ZARN_ENCODER_SET_H

#include "common/common.h"
#include "common/bitstream.h"
#include "common/paramsets.h"

/* One row of the H.264 level limits (Table A-1 and the profile-specific limits
 * of A.3). */
typedef struct zarn_level {
    int i_level_idc;
    int i_mbps;        /* MaxMBPS: macroblocks per second */
    int i_frame_size;  /* MaxFS: macroblocks */
    int i_dpb;         /* MaxDpbMbs */
    int i_bitrate;     /* MaxBR, 1000 bits/s (Baseline/Main; higher profiles scale it) */
    int i_cpb;         /* MaxCPB, 1000 bits */
    int i_mv_range;    /* vertical MV range in luma samples */
    int i_mvs_per_2mb; /* MaxMvsPer2Mb */
    int i_slice_rate;
    int i_min_cr;     /* MinCR */
    int b_bipred8x8;  /* bi-prediction only in 8x8 and larger */
    int b_direct8x8;  /* direct only in 8x8 and larger */
    int b_frame_only; /* no interlaced coding */
} zarn_level;

/* 17 rows in the order the automatic choice tries them (level 1b is the row
 * with level_idc 9), ended by an all-zero row. */
extern const zarn_level zarn_levels[];

/* The row of a level_idc, or NULL when the table has none. */
const zarn_level *zarn_level_find(int level_idc);

/* Macroblock rows of a picture of that height: with interlaced or fake
 * interlaced coding the frame is a pair of fields, so its row count is even.
 * The SPS, the two-pass statistics and the MB-tree file all count rows so. */
int zarn_sps_height_in_mbs(const zarn_param *param, int height);
/* Fills the SPS from the parameters (no result). */
void zarn_sps_build(zarn_sps *sps, int id, const zarn_param *param);
/* Fills the PPS; custom lists of the parameter record are transposed in place
 * (the record then holds them in the stored layout). */
void zarn_pps_build(zarn_pps *pps, int id, zarn_param *param, const zarn_sps *sps);
/* 0 when h->sps and h->param meet every limit of the level param.i_level_idc,
 * else 1. Verbose: logs each excess and, with param.b_level_force, lowers the
 * reference count and the VBV settings until they fit. */
int zarn_sps_level_check(zarn_encoder *h, int verbose);

/* Write the RBSP into the writer: realign, the syntax, rbsp_trailing_bits and a
 * flush. The writer needs 512 free bytes (a PPS with every list written stays
 * below 300). */
void zarn_sps_put_rbsp(zarn_bit_writer *w, const zarn_sps *sps);
void zarn_pps_put_rbsp(zarn_bit_writer *w, const zarn_sps *sps, const zarn_pps *pps);
/* One scaling list of the PPS (list index 0..7), as scaling_list_present_flag
 * and, when present, its delta coding. */
void zarn_scaling_list_put(zarn_bit_writer *w, const zarn_pps *pps, int list);
/* In-place transpose of an n x n byte matrix. */
void zarn_transpose_matrix(uint8_t *list, int n);

/* aspect_ratio_idc of H.264 Table E-1 for a SAR, 255 (Extended_SAR) when no row
 * matches exactly. */
int zarn_sar_aspect_ratio_idc(int sar_width, int sar_height);

#endif
