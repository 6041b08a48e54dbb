/*
 * Fuzz target: the YUV4MPEG2 stream header and the frames after it.
 */
#include "frontend/input/input.h"

#include <stdio.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!size)
        return 0;
    FILE *f = fmemopen((void *)data, size, "rb");
    if (!f)
        return 0;
    cli_log_level = ZARN_LOG_NONE;
    stream_info info = {};
    input_options opt = {};
    opt.i_bit_depth = 8;
    cli_handle h;
    if (y4m_open_stream(f, &h, &info, &opt)) {
        fclose(f);
        return 0;
    }
    cli_picture pic = {};
    /* the header may describe up to 16384x16384: read only what is small */
    if (cli_picture_size(info.i_csp, info.i_width, info.i_height) <= (1 << 22) &&
        !y4m_input.alloc_picture(&pic, info.i_csp, info.i_width, info.i_height)) {
        int frames[] = {0, 1, 3, 2};
        for (int i = 0; i < 4; i++)
            if (y4m_input.read_frame(&pic, h, frames[i]))
                break;
    }
    y4m_input.free_picture(&pic);
    y4m_input.close_file(h);
    return 0;
}
