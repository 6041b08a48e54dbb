/*
 * osdep.cpp: the operating-system layer. File names are UTF-8 throughout and go
 * to the system as they are; they are still checked strictly, so that a name
 * that is not valid UTF-8 is refused in the same way on every platform.
 */
#include "common/common.h"

#include <errno.h>
#include <sched.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <time.h>

/* Longest mode string, terminator included. */
#define MODE_MAX 16

int zarn_utf8_is_valid(const char *s)
{
    const uint8_t *p = (const uint8_t *)s;
    while (*p) {
        uint32_t c = *p++;
        int extra;
        uint32_t min;
        if (c < 0x80)
            continue;
        else if ((c & 0xe0) == 0xc0) {
            extra = 1;
            min = 0x80;
            c &= 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2;
            min = 0x800;
            c &= 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3;
            min = 0x10000;
            c &= 0x07;
        } else
            return 0; /* continuation byte without a lead, or 0xf8..0xff */
        for (int i = 0; i < extra; i++) {
            if ((*p & 0xc0) != 0x80)
                return 0; /* truncated sequence (the terminator included) */
            c = (c << 6) | (*p++ & 0x3f);
        }
        if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
            return 0; /* overlong form, beyond Unicode, or a surrogate */
    }
    return 1;
}

/* A string the system may be given: valid UTF-8 and, with its terminator, at most
 * max bytes. */
static int name_ok(const char *s, size_t max)
{
    return s && strnlen(s, max) < max && zarn_utf8_is_valid(s);
}

FILE *zarn_fopen_utf8(const char *name, const char *mode)
{
    if (!name_ok(name, PATH_MAX) || !name_ok(mode, MODE_MAX))
        return NULL;
    return fopen(name, mode);
}

int zarn_stat_utf8(const char *name, struct stat *st)
{
    if (!name_ok(name, PATH_MAX))
        return -1;
    return stat(name, st);
}

int zarn_rename_utf8(const char *old_name, const char *new_name)
{
    if (!name_ok(old_name, PATH_MAX) || !name_ok(new_name, PATH_MAX))
        return -1;
    /* rename replaces the target atomically: deleting it first would lose the old
     * file when the rename then fails. */
    return rename(old_name, new_name) ? -1 : 0;
}

int zarn_path_is_named_pipe(const char *name)
{
    struct stat st;
    if (zarn_stat_utf8(name, &st))
        return 0;
    return S_ISFIFO(st.st_mode) ? 1 : 0;
}

int zarn_vfprintf_console(FILE *stream, const char *fmt, va_list args)
{
    /* Terminals take UTF-8 as it is; no conversion is needed. */
    return vfprintf(stream, fmt, args);
}

int64_t zarn_time_usec(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int zarn_processor_count(void)
{
    /* The processors this process may run on, not those the machine has. The set
     * grows until the kernel's mask fits. */
    for (int n = 1024; n <= (1 << 20); n *= 2) {
        cpu_set_t *set = CPU_ALLOC(n);
        if (!set)
            break;
        size_t size = CPU_ALLOC_SIZE(n);
        CPU_ZERO_S(size, set);
        if (sched_getaffinity(0, size, set) == 0) {
            int count = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return count > 0 ? count : 1;
        }
        CPU_FREE(set);
        if (errno != EINVAL)
            break;
    }
    return 1;
}

/* Largest file the reader takes: its copy, with the added newline and the
 * terminator, must stay addressable by an int, as the parsers index it. */
#define WHOLE_FILE_MAX ((int64_t)INT_MAX - 2)

char *zarn_read_whole_file(const char *name)
{
    FILE *f = zarn_fopen_utf8(name, "rb");
    if (!f)
        return NULL;
    char *buf = NULL;
    int64_t length;
    size_t got;
    if (fseeko(f, 0, SEEK_END))
        goto fail;
    length = (int64_t)ftello(f);
    if (length <= 0 || length > WHOLE_FILE_MAX || fseeko(f, 0, SEEK_SET))
        goto fail;
    buf = (char *)zarn_alloc_aligned(length + 2);
    if (!buf)
        goto fail;
    got = fread(buf, 1, (size_t)length, f);
    if ((int64_t)got != length)
        goto fail; /* the file shrank or could not be read: no partial copy */
    fclose(f);
    if (buf[length - 1] != '\n')
        buf[length++] = '\n';
    buf[length] = '\0';
    return buf;
fail:
    zarn_free_aligned(buf);
    fclose(f);
    return NULL;
}
