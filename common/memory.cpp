/*
 * memory.cpp: 32-byte-aligned blocks; the system allocator's pointer is kept in
 * the word just before the block.
 */
#include "common/common.h"

#include <inttypes.h>

/* Room for the alignment slack and the saved pointer. */
static const int64_t ALIGN_EXTRA = 31 + (int64_t)sizeof(void *);

void *zarn_alloc_aligned(int64_t size)
{
    /* Sizes are 64-bit so that a product computed by a caller for a huge picture
     * arrives intact and fails here, instead of wrapping into a small block. No
     * object may be larger than PTRDIFF_MAX. */
    uint8_t *raw = NULL;
    if (size >= 0 && size <= (int64_t)PTRDIFF_MAX - ALIGN_EXTRA)
        raw = (uint8_t *)malloc((size_t)(size + ALIGN_EXTRA));
    if (!raw) {
        zarn_log_message(NULL, ZARN_LOG_ERROR, "malloc of size %" PRId64 " failed\n", size);
        return NULL;
    }
    uint8_t *block = (uint8_t *)(((uintptr_t)raw + ALIGN_EXTRA) & ~(uintptr_t)31);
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
        zarn_log_message(NULL, ZARN_LOG_ERROR, "malloc of size %" PRId64 " x %" PRId64 " failed\n",
                         n, size);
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
