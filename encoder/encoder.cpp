/*
 * encoder.cpp: the library's entry points.
 */
#include "common/context.h"

zarn_encoder *zarn_encoder_open(zarn_param *param)
{
    zarn_log_message(NULL, ZARN_LOG_ERROR, "the encoder is not available in this build yet\n");
    return NULL;
}

void zarn_encoder_get_params(zarn_encoder *h, zarn_param *param) {}
int zarn_encoder_set_params(zarn_encoder *h, zarn_param *param) { return -1; }
int zarn_encoder_headers(zarn_encoder *h, zarn_nal **pp_nal, int *pi_nal) { return -1; }
int zarn_encoder_encode(zarn_encoder *h, zarn_nal **pp_nal, int *pi_nal, zarn_picture *pic_in,
                        zarn_picture *pic_out)
{
    return -1;
}
int zarn_encoder_frames_pending(zarn_encoder *h) { return 0; }
int zarn_encoder_max_pending(zarn_encoder *h) { return 0; }
void zarn_encoder_request_refresh(zarn_encoder *h) {}
int zarn_encoder_invalidate_reference(zarn_encoder *h, int64_t pts) { return -1; }
void zarn_encoder_destroy(zarn_encoder *h) {}
