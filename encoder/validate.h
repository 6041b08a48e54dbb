/*
 * validate.h: checking and completing the parameter record of an encoder.
 */
#ifndef ZARN_ENCODER_VALIDATE_H
#define ZARN_ENCODER_VALIDATE_H

#include "common/common.h"

/* Refuses impossible settings, clamps out-of-range values, resolves the
 * automatic ones (threads, keyint, level, VBV, vector ranges), drops
 * unsupported combinations with a warning and derives what other parts read
 * (i_thread_frames, mb.b_lossless, mb.i_psy_rd, mb.i_psy_trellis). b_open is 1
 * from open and 0 from a reconfiguration; a few rules run at open only.
 * Settings this build cannot encode yet are refused last, with a message that
 * names them. 0, or -1 after an error message (clamps already applied stay). */
int zarn_check_and_complete_params(zarn_encoder *h, int b_open);

#endif
