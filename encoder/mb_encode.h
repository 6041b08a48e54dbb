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
/* Builds the process-wide run tables of the CABAC bit-size model (every open). */
void zarn_rd_size_tables_build(void);

#endif
