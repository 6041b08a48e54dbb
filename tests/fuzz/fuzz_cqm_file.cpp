/*
 * Fuzz target: the quant-matrix file reader (comments, list names, numbers
 * and separators), for a 4:2:0 and, where the build has it, a 4:4:4 stream,
 * whose chroma 8x8 lists are read too.
 */
#include "common/context.h"
#include "common/cqm.h"

#include <sys/mman.h>
#include <unistd.h>

static void quiet(void *, int, const char *, va_list) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* The reader takes a file name: the bytes go to a file in memory. */
    int fd = memfd_create("cqm", 0);
    if (fd < 0)
        return 0;
    if (write(fd, data, size) != (ssize_t)size) {
        close(fd);
        return 0;
    }
    char name[64];
    snprintf(name, sizeof(name), "/proc/self/fd/%d", fd);
    static zarn_encoder h;
    const int csps[] = {ZARN_CSP_I420, ZARN_CHROMA_ALL ? ZARN_CSP_I444 : ZARN_CSP_I420};
    for (int csp : csps) {
        memset(&h, 0, sizeof(h));
        zarn_param_default(&h.param);
        h.param.pf_log = quiet;
        h.param.i_log_level = ZARN_LOG_NONE;
        h.param.i_csp = csp;
        zarn_cqm_read_file(&h, name);
        for (int i = 0; i < 16; i++)
            if (!h.param.cqm4iy[i] || !h.param.cqm4pc[i])
                __builtin_trap(); /* a list entry of 0 would divide by zero later */
    }
    close(fd);
    return 0;
}
