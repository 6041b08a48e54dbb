/*
 * cqm.h: quant matrices: the flat and default lists, the quant-matrix file and
 * the per-QP quantisation tables built from the picture parameter set's lists.
 */
#ifndef ZARN_CQM_H
#define ZARN_CQM_H

#include "common/common.h"

/* Lists in raster order (index 4 * row + column, or 8 * row + column). */
extern const uint8_t zarn_cqm_flat16[64];
extern const uint8_t zarn_cqm_jvt4i[16];
extern const uint8_t zarn_cqm_jvt4p[16];
extern const uint8_t zarn_cqm_jvt8i[64];
extern const uint8_t zarn_cqm_jvt8p[64];
/* The default list of each of the eight lists (4x4 intra luma, inter luma,
 * intra chroma, inter chroma, then 8x8 in the same order). */
extern const uint8_t *const zarn_cqm_jvt[8];

/* Reads the custom lists of a quant-matrix file into the parameter record
 * (zarn_param.cqm4iy ...) and sets the preset to custom. 0, or -1 after logging
 * the reason. An empty file gives flat lists. */
int zarn_cqm_read_file(zarn_encoder *h, const char *filename);
/* Builds zarn_encoder.quant_tables and denoise_offsets_high_qp from
 * zarn_pps.scaling_list and narrows the rate control's QP limits to what the
 * matrices can represent. Needs the PPS and chroma_qp_map. 0, or -1 (tables
 * released on an allocation failure; kept for an impossible QP range). */
int zarn_cqm_build_tables(zarn_encoder *h);
/* Releases every table once (lists with equal contents share tables). */
void zarn_cqm_free_tables(zarn_encoder *h);

#endif
