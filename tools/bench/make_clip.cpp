/*
 * make_clip: writes the tests' panning landscape (or another of their
 * contents) as an 8-bit 4:2:0 YUV4MPEG2 clip, for the benchmarks.
 *   make_clip WIDTH HEIGHT FRAMES OUT.y4m [content number, default natural]
 */
#include "tests/support/clip.h"

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: make_clip WIDTH HEIGHT FRAMES OUT.y4m [CONTENT]\n");
        return 1;
    }
    const int w = atoi(argv[1]), h = atoi(argv[2]), n = atoi(argv[3]);
    const e2e::Content content = argc > 5 ? (e2e::Content)atoi(argv[5]) : e2e::CONTENT_NATURAL;
    FILE *f = fopen(argv[4], "wb");
    if (!f || w <= 0 || h <= 0 || n <= 0)
        return 1;
    fprintf(f, "YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C420jpeg\n", w, h);
    for (int i = 0; i < n; i++) {
        e2e::Frame fr = e2e::make_frame(content, i, n, w, h, ZARN_CSP_I420, 8);
        fputs("FRAME\n", f);
        for (int p = 0; p < 3; p++)
            for (uint16_t v : fr.plane[p])
                fputc(v, f);
    }
    return fclose(f) ? 1 : 0;
}
