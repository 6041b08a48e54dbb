/*
 * Fuzz target: the parameter parser over lines of "key=value" (or a key
 * alone), the keys drawn from the input itself, which covers the numbers,
 * lists (matrices, deadzones, ranges), names, texts and the "opts" texts.
 * A zones text is then parsed where the encoder parses it, at open, with the
 * options of each zone going through the parser again.
 */
#include "common/common.h"

#include <string>

static void quiet(void *, int, const char *, va_list) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    text = text.c_str(); /* up to the first NUL, as on a command line */

    zarn_param defaults, p;
    zarn_param_default(&defaults);
    defaults.pf_log = quiet;
    p = defaults;
    std::string zones;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        size_t eq = line.find('=');
        std::string key = line.substr(0, eq);
        const char *value = eq == std::string::npos ? NULL : line.c_str() + eq + 1;
        zarn_param_set_by_name(&p, key.c_str(), value);
        if (p.rc.psz_zones)
            zones = p.rc.psz_zones;
        /* A text field set twice keeps only the last copy by design; each
         * line starts from the defaults' texts so that nothing leaks. */
        zarn_param_release_texts_over(&p, &defaults);
    }
    if (zones.empty())
        return 0;

    /* Small, one thread, constant QP: the zones are what is parsed here. */
    zarn_param z = defaults;
    z.i_width = z.i_height = 16;
    z.i_threads = 1;
    z.i_lookahead_threads = 1;
    z.rc.i_rc_mode = ZARN_RC_CQP;
    z.rc.b_mbtree = 0;
    z.rc.i_aq_mode = 0;
    z.i_scenecut = 0;
    z.i_b_adapt = 0;
    z.analyse.i_weightp = 0;
    z.analyse.i_subme = 1;
    z.rc.psz_zones = (char *)zones.c_str();
    zarn_encoder *h = zarn_encoder_open(&z);
    if (h)
        zarn_encoder_destroy(h);
    return 0;
}
