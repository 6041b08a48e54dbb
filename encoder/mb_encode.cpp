/*
 * mb_encode.cpp: macroblock encoding and reconstruction.
 */
#include "encoder/mb_encode.h"

void zarn_mb_encode(zarn_encoder *h)
{
    zarn_log_message(h, ZARN_LOG_ERROR, "macroblock encoding is not built yet\n");
    abort();
}

void zarn_mb_put_cabac(zarn_encoder *h, zarn_cabac *cb)
{
    abort();
}

void zarn_mb_put_cavlc(zarn_encoder *h)
{
    abort();
}

int zarn_mb_skip_check(zarn_encoder *h, int b_bidir)
{
    abort();
}

void zarn_mb_encode_intra4x4_block(zarn_encoder *h, int p, int idx, int qp, int mode)
{
    abort();
}

void zarn_mb_encode_intra8x8_block(zarn_encoder *h, int p, int idx, int qp, int mode, pixel edge[36])
{
    abort();
}

void zarn_lossless_intra_4x4(zarn_encoder *h, pixel *recon, int plane, int block, int mode)
{
    abort();
}

void zarn_lossless_intra_8x8(zarn_encoder *h, pixel *recon, int plane, int block, int mode, pixel edge[36])
{
    abort();
}

void zarn_lossless_intra_16x16(zarn_encoder *h, int plane, int mode)
{
    abort();
}

void zarn_lossless_intra_chroma(zarn_encoder *h, int mode)
{
    abort();
}

void zarn_rd_size_tables_build(void)
{
}
