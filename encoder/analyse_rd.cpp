/*
 * analyse_rd.cpp: the rate-distortion steps of the analysis (RD levels 1 to 3,
 * sub-pel levels 6 and above): the RD cost of a macroblock, the RD choice
 * among partitions and transform sizes, the QP search, the RD refinement of
 * vectors and intra modes, and the psychovisual preparation they need.
 *
 * They are not built yet: validation refuses the sub-pel levels that reach
 * them, and each entry point stops loudly if it is reached anyway.
 */
#include "encoder/analyse.h"

static void not_built(zarn_encoder *h, const char *what)
{
    zarn_log_message(h, ZARN_LOG_ERROR, "%s is not built yet\n", what);
    abort();
}

void zarn_psy_trellis_prepare(zarn_encoder *h, int b_satd)
{
    not_built(h, "psychovisual RD preparation");
}

void zarn_psy_trellis_source_transforms(zarn_encoder *h, int b_both)
{
    not_built(h, "psychovisual trellis");
}

int zarn_rd_mb_cost(zarn_encoder *h, int lambda2)
{
    not_built(h, "macroblock RD cost");
    return ZARN_COST_MAX;
}

int zarn_rd_mb_distortion(zarn_encoder *h)
{
    not_built(h, "macroblock RD distortion");
    return ZARN_COST_MAX;
}

void zarn_analysis_p_partitions_rd(zarn_encoder *h, zarn_analysis_state *a, int satd)
{
    not_built(h, "P partition RD");
}

void zarn_analysis_b_partitions_rd(zarn_encoder *h, zarn_analysis_state *a, int satd)
{
    not_built(h, "B partition RD");
}

void zarn_analysis_transform_size_rd(zarn_encoder *h, zarn_analysis_state *a, int *satd, int *rd)
{
    not_built(h, "transform size RD");
}

void zarn_analysis_qp_search(zarn_encoder *h, zarn_analysis_state *a)
{
    not_built(h, "macroblock QP RD");
}

void zarn_analysis_rd_refine(zarn_encoder *h, zarn_analysis_state *a)
{
    not_built(h, "vector RD refinement");
}

void zarn_intra_candidates_rd(zarn_encoder *h, zarn_analysis_state *a, int threshold)
{
    not_built(h, "intra RD");
}

void zarn_intra_modes_rd_refine(zarn_encoder *h, zarn_analysis_state *a)
{
    not_built(h, "intra mode RD refinement");
}

void zarn_me_rd_refine(zarn_encoder *h, zarn_me *m, int lambda2, int i4, int list)
{
    not_built(h, "vector RD refinement");
}

void zarn_me_bipred_refine_rd(zarn_encoder *h, zarn_me *m0, zarn_me *m1, int weight, int i8, int lambda2)
{
    not_built(h, "bi-predictive RD refinement");
}
