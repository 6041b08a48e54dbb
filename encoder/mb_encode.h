/*
 * mb_encode.h: macroblock encoding and reconstruction, and the CABAC and CAVLC
 * macroblock syntax writers.
 */
#ifndef ZARN_MB_ENCODE_H
#define ZARN_MB_ENCODE_H

#include "common/context.h"

/* Transforms, quantises and reconstructs the current macroblock as decided. */
void zarn_mb_encode(zarn_encoder *h);
/* Writes one coded (non-skipped) macroblock. */
void zarn_mb_put_cabac(zarn_encoder *h, zarn_cabac *cb);
void zarn_mb_put_cavlc(zarn_encoder *h);
/* The skip test: 1 when the macroblock predicted with the skip vector (b_bidir
 * 0, the prediction is built here) or with its direct prediction already in
 * mb.rec_block (b_bidir 1) would code no residual; on 1 mb.b_skip_mc is set. */
int zarn_mb_skip_check(zarn_encoder *h, int b_bidir);
/* Predicts (with the given mode), codes and reconstructs one intra 4x4 block
 * (coding order) or 8x8 block (raster order) of plane p at qp; edge: the
 * filtered neighbours of the 8x8 block. */
void zarn_mb_encode_intra4x4_block(zarn_encoder *h, int p, int idx, int qp, int mode);
void zarn_mb_encode_intra8x8_block(zarn_encoder *h, int p, int idx, int qp, int mode, pixel edge[36]);
/* Lossless intra prediction: vertical and horizontal predict every row (column)
 * from the source row (column) before it. */
void zarn_lossless_intra_4x4(zarn_encoder *h, pixel *recon, int plane, int block, int mode);
void zarn_lossless_intra_8x8(zarn_encoder *h, pixel *recon, int plane, int block, int mode, pixel edge[36]);
void zarn_lossless_intra_16x16(zarn_encoder *h, int plane, int mode);
void zarn_lossless_intra_chroma(zarn_encoder *h, int mode);
/* Builds the process-wide run tables of the CABAC bit-size model (every open). */
void zarn_rd_size_tables_build(void);

#endif
