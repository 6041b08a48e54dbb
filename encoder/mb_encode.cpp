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

void zarn_rd_size_tables_build(void)
{
}
