/*
 * frame.cpp: the frame record and the frame pool.
 */
#include "common/frame.h"

void zarn_frame_free(zarn_frame *frame)
{
    if (!frame)
        return;
    if (!frame->b_duplicate)
        zarn_free_aligned(frame->p_buffer);
    zarn_free_aligned(frame);
}
