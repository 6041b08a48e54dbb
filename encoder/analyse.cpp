/*
 * analyse.cpp: macroblock mode decision.
 */
#include "encoder/analyse.h"

void zarn_mb_decide_mode(zarn_encoder *h)
{
    zarn_log_message(h, ZARN_LOG_ERROR, "macroblock analysis is not built yet\n");
    abort();
}
