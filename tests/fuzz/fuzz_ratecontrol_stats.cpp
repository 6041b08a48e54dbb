/*
 * Fuzz target: the two-pass statistics reader, through the encoder open of a
 * second pass (with the plan over the entries read). A file is either refused
 * or opens an encoder; nothing in it may crash the library.
 */
#include "zarn.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

static void quiet(void *, int, const char *, va_list) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static char name[64];
    if (!name[0])
        snprintf(name, sizeof(name), "/tmp/zarn-fuzz-stats-%d", (int)getpid());
    FILE *f = fopen(name, "wb");
    if (!f)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);

    zarn_param p;
    zarn_param_default(&p);
    p.pf_log = quiet;
    p.i_width = 64;
    p.i_height = 48;
    p.i_csp = ZARN_CSP_I420 | (zarn_build_bit_depth > 8 ? ZARN_CSP_FLAG_16BIT : 0);
    p.i_fps_num = 25;
    p.i_fps_den = 1;
    p.i_timebase_num = 1;
    p.i_timebase_den = 25;
    static const char *const settings[][2] = {
        {"threads", "1"}, {"mbtree", "0"},  {"aq-mode", "0"},   {"trellis", "0"}, {"subme", "5"},
        {"b-adapt", "0"}, {"scenecut", "0"}, {"weightp", "0"},  {"bframes", "1"}, {"keyint", "4"},
        {"bitrate", "100"}, {"vbv-maxrate", "200"}, {"vbv-bufsize", "100"}, {"pass", "2"},
    };
    for (const auto &s : settings)
        zarn_param_set_by_name(&p, s[0], s[1]);
    p.rc.psz_stat_in = name;
    p.rc.psz_stat_out = name;
    zarn_encoder *h = zarn_encoder_open(&p);
    if (h)
        zarn_encoder_destroy(h);
    return 0;
}
