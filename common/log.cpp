/*
 * log.cpp: library messages.
 */
#include "common/context.h"

#include <stdarg.h>

const char *zarn_log_level_name(int level)
{
    switch (level) {
    case ZARN_LOG_ERROR: return "error";
    case ZARN_LOG_WARNING: return "warning";
    case ZARN_LOG_INFO: return "info";
    case ZARN_LOG_DEBUG: return "debug";
    default: return "unknown";
    }
}

extern "C" void zarn_log_to_stderr(void *opaque, int level, const char *fmt, va_list args)
{
    fprintf(stderr, "zarn [%s]: ", zarn_log_level_name(level));
    vfprintf(stderr, fmt, args);
}

void zarn_log_message(zarn_encoder *h, int level, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    if (!h) {
        zarn_log_to_stderr(NULL, level, fmt, args);
    } else if (level <= h->param.i_log_level) {
        h->param.pf_log(h->param.p_log_opaque, level, fmt, args);
    }
    va_end(args);
}
