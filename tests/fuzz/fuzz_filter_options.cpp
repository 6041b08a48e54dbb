/*
 * Fuzz target: the option texts of the filters (splitting, named and ordered
 * options, value readers) and the --vf chain text cut into filters.
 */
#include "frontend/filters/filters.h"

#include <string>

static const char *const names[] = {"width", "height", "sar", "fittobox", "csp", "method", NULL};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    cli_log_level = ZARN_LOG_NONE;
    std::string text((const char *)data, size);
    text = text.c_str(); /* up to the first NUL, as on a command line */

    char **opts = parse_filter_options(text.c_str(), names);
    for (int i = 0; names[i]; i++) {
        const char *v = find_option_value(names[i], opts);
        option_int(v, -1);
        option_float(v, 0);
        option_bool(v, 0);
    }
    free_text_list(opts);

    char **filters = split_text(text.c_str(), '/', 0);
    for (int i = 0; filters && filters[i]; i++) {
        char **parts = split_text(filters[i], ':', 2);
        free_text_list(parts);
    }
    free_text_list(filters);
    for (int limit = 0; limit < 3; limit++)
        free_text_list(split_text(text.c_str(), '=', limit));
    return 0;
}
