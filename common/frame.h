/*
 * frame.h: the frame record, the frame pool, frame lists and row progress.
 */
#ifndef ZARN_FRAME_H
#define ZARN_FRAME_H

#include "common/common.h"
#include "common/thread.h"

typedef struct zarn_frame zarn_frame;

#endif
