/*
 * input.cpp: the current input and its wrapping, and the readers' shared
 * helpers for whole reads, short frames and sample depths.
 */
#include "frontend/input/input.h"

#include <inttypes.h>

void cli_wrap_input(const input_module *wrapper)
{
    input_module m = *wrapper;
    // A wrapper's own table leaves both slots NULL, as thread_input and timecode_input do, so code
    // that allocates pictures through cli_input must still reach the wrapped reader's functions.
    m.alloc_picture = cli_input.alloc_picture;
    m.free_picture = cli_input.free_picture;
    cli_input = m;
}

size_t cli_read_full(void *buf, size_t size, FILE *f)
{
    size_t done = 0;
    while (done < size) {
        size_t n = fread((uint8_t *)buf + done, 1, size - done, f);
        // A count of zero means end of file or an error; cli_short_read tells them apart with
        // ferror.
        if (!n)
            break;
        done += n;
    }
    return done;
}

void cli_pic_samples_to_msb(cli_picture *pic, int bit_depth, const int64_t *plane_size)
{
    // Depths 8 and 16 already fill their bytes, so nothing moves.
    if (!(bit_depth & 7))
        return;
    // At 10 bits the shift is 6, which takes 1023 to 65472.
    int shift = 16 - bit_depth;
    for (int i = 0; i < pic->img.i_plane; i++) {
        uint16_t *s = (uint16_t *)pic->img.plane[i];
        for (int64_t j = 0; j < plane_size[i]; j++)
            s[j] = (uint16_t)(s[j] << shift);
    }
}

int cli_short_read(const char *module, FILE *f, int frame, int64_t got, int64_t frame_size)
{
    if (ferror(f)) {
        cli_log(module, ZARN_LOG_ERROR, "read error at frame %d\n", frame);
        cli_input_error = 1;
        return -1;
    }
    if (got)
        cli_log(module, ZARN_LOG_WARNING,
                "frame %d is truncated (%" PRId64 " of %" PRId64 " bytes): input ends here\n",
                frame, got, frame_size);
    return 1;
}
