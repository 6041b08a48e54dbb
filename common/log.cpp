/*
 * log.cpp: library messages.
 *
 * One argument list may feed two consumers (the log callback and the log file).
 * A va_list is spent once it has been used on x86-64, so each consumer gets its
 * own copy.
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
    zarn_vfprintf_console(stderr, fmt, args);
}

/* Appends one line to the log file; the file is opened and closed for every
 * message so that lines of different threads stay whole and a file that cannot
 * be opened costs only that line. */
static void log_to_file(const char *name, int level, const char *fmt, va_list args)
{
    FILE *f = zarn_fopen_utf8(name, "ab");
    if (!f)
        return;
    fprintf(f, "zarn [%s]: ", zarn_log_level_name(level));
    zarn_vfprintf_console(f, fmt, args);
    fclose(f);
}

void zarn_log_message(zarn_encoder *h, int level, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    if (!h) {
        /* No context yet: nothing to filter against, so the message always shows. */
        zarn_log_to_stderr(NULL, level, fmt, args);
    } else {
        const zarn_param *p = &h->param;
        if (level <= p->i_log_level && p->pf_log) {
            va_list copy;
            va_copy(copy, args);
            p->pf_log(p->p_log_opaque, level, fmt, copy);
            va_end(copy);
        }
        if (p->psz_log_file && level <= p->i_log_file_level) {
            va_list copy;
            va_copy(copy, args);
            log_to_file(p->psz_log_file, level, fmt, copy);
            va_end(copy);
        }
    }
    va_end(args);
}
