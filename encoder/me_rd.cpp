/*
 * me_rd.cpp: the RD refinement of the chosen macroblock's vectors (RD level 2
 * and up, sub-pel levels 8 and above).
 */
#include "encoder/analyse.h"

static void not_built(zarn_encoder *h, const char *what)
{
    zarn_log_message(h, ZARN_LOG_ERROR, "%s is not built yet\n", what);
    abort();
}

void zarn_analysis_rd_refine(zarn_encoder *h, zarn_analysis_state *a)
{
    not_built(h, "vector RD refinement");
}

void zarn_me_rd_refine(zarn_encoder *h, zarn_me *m, int lambda2, int i4, int list)
{
    not_built(h, "vector RD refinement");
}

void zarn_me_bipred_refine_rd(zarn_encoder *h, zarn_me *m0, zarn_me *m1, int weight, int i8, int lambda2)
{
    not_built(h, "bi-predictive RD refinement");
}
