/*
 * Fuzz target: the qpfile reader, asked for frames in increasing order as the
 * encode loop does.
 */
#include "frontend/input/input.h"

#include "common/common.h" /* the QP range of the build's depth */

#include <stdio.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!size)
        return 0;
    FILE *f = fmemopen((void *)data, size, "rb");
    if (!f)
        return 0;
    zarn_picture pic;
    for (int frame = 0; frame < 64; frame++) {
        memset(&pic, 0, sizeof(pic));
        if (parse_qpfile(f, &pic, frame))
            break;
        if (pic.i_forced_qp < 0 || pic.i_forced_qp > ZARN_QP_MAX + 1)
            __builtin_trap();
    }
    fclose(f);
    return 0;
}
