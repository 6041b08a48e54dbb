/*
 * Fuzz target: the timecode file parser and the timestamps it gives. The
 * first byte picks the time base text and the stream's frame rate, the rest is
 * the file; every opened file is read for frames past its end, and the
 * timestamps must rise.
 */
#include "frontend/input/input.h"

#include <stdio.h>

static int read_nothing(cli_picture *, cli_handle, int)
{
    return 0;
}

static int close_nothing(cli_handle)
{
    return 0;
}

static const input_module empty_input = {NULL, NULL, read_nothing, NULL, NULL, close_nothing};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    static const char *const timebases[] = {NULL, "1001", "1/1000", "1/90000", "0", "4294967295", "3/7", "1/1"};
    static const uint32_t rates[][2] = {{25, 1}, {30000, 1001}, {1, 1}, {0, 1}};
    input_options opt;
    memset(&opt, 0, sizeof(opt));
    opt.psz_timebase = (char *)timebases[data[0] & 7];
    stream_info info;
    memset(&info, 0, sizeof(info));
    info.i_fps_num = rates[(data[0] >> 3) & 3][0];
    info.i_fps_den = rates[(data[0] >> 3) & 3][1];
    FILE *f = fmemopen((void *)(data + 1), size - 1, "rb");
    if (!f)
        return 0;
    cli_input = empty_input;
    cli_handle h = NULL;
    int saved = cli_log_level;
    cli_log_level = -1;
    if (!timecode_open_stream(f, &h, &info, &opt)) {
        if (!info.i_timebase_num || !info.i_timebase_den)
            __builtin_trap();
        cli_wrap_input(&timecode_input);
        int64_t last = -1;
        for (int frame = 0; frame < 300; frame++) {
            cli_picture pic;
            memset(&pic, 0, sizeof(pic));
            if (cli_input.read_frame(&pic, h, frame))
                break;
            if (pic.i_pts <= last || pic.i_duration <= 0)
                __builtin_trap();
            last = pic.i_pts;
        }
        cli_input.close_file(h);
    }
    cli_log_level = saved;
    fclose(f);
    return 0;
}
