/*
 * memory.cpp: 32-byte-aligned blocks; the system allocator's pointer is kept in
 * the word just before the block.
 */
#include "common/common.h"

void *zarn_alloc_aligned(int64_t size)
{
    const int64_t extra = 31 + (int64_t)sizeof(void *);
    if (size < 0 || size > INT64_MAX - extra) {
        zarn_log_message(NULL, ZARN_LOG_ERROR, "malloc of size %lld failed\n", (long long)size);
        return NULL;
    }
    uint8_t *raw = (uint8_t *)malloc((size_t)(size + extra));
    if (!raw) {
        zarn_log_message(NULL, ZARN_LOG_ERROR, "malloc of size %lld failed\n", (long long)size);
        return NULL;
    }
    uint8_t *block = (uint8_t *)(((uintptr_t)raw + extra) & ~(uintptr_t)31);
    ((void **)block)[-1] = raw;
    return block;
}

void zarn_free_aligned(void *p)
{
    if (p)
        free(((void **)p)[-1]);
}

void *zarn_alloc_array(int64_t n, int64_t size)
{
    if (n < 0 || size < 0 || (size && n > INT64_MAX / size)) {
        zarn_log_message(NULL, ZARN_LOG_ERROR, "malloc of size %lld x %lld failed\n",
                         (long long)n, (long long)size);
        return NULL;
    }
    return zarn_alloc_aligned(n * size);
}

char *zarn_strdup_aligned(const char *s)
{
    size_t len = strlen(s);
    char *copy = (char *)zarn_alloc_aligned((int64_t)len + 1);
    if (copy)
        memcpy(copy, s, len + 1);
    return copy;
}
