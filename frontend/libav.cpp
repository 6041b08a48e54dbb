/*
 * libav.cpp: loads the Libav libraries the program was built against, by their
 * versioned names, and binds the functions the modules call.
 */
#include "frontend/libav.h"
#include "frontend/frontend.h"

#include <dlfcn.h>

#define LIBAV_SONAME(lib, major) "lib" lib ".so." AV_STRINGIFY(major)

static cli_libav libav;
static int loaded_parts = -1; /* -1: not even libavutil */

/* Opens one library (a second open of a loaded one only counts a reference)
 * and binds its functions; 0, or -1 after a message. */
typedef int (*bind_fn)(void *library, const char **missing);

#define LIBAV_BIND_ONE(name)                                           \
    if (!(libav.name = (decltype(libav.name))dlsym(library, #name))) { \
        *missing = #name;                                              \
        return -1;                                                     \
    }
static int bind_util(void *library, const char **missing)
{
    CLI_LIBAV_UTIL_FUNCTIONS(LIBAV_BIND_ONE)
    return 0;
}
static int bind_codec(void *library, const char **missing)
{
    CLI_LIBAV_CODEC_FUNCTIONS(LIBAV_BIND_ONE)
    return 0;
}
static int bind_format(void *library, const char **missing)
{
    CLI_LIBAV_FORMAT_FUNCTIONS(LIBAV_BIND_ONE)
    return 0;
}
static int bind_scale(void *library, const char **missing)
{
    CLI_LIBAV_SCALE_FUNCTIONS(LIBAV_BIND_ONE)
    return 0;
}
#undef LIBAV_BIND_ONE

static int open_library(const char *soname, bind_fn bind, const char *module)
{
    /* Kept open for the rest of the process: the bound functions stay valid. */
    void *library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        cli_log(module, ZARN_LOG_ERROR, "failed to load %s: %s\n", soname, dlerror());
        return -1;
    }
    const char *missing = NULL;
    if (bind(library, &missing)) {
        cli_log(module, ZARN_LOG_ERROR, "%s has no function %s\n", soname, missing);
        dlclose(library);
        return -1;
    }
    return 0;
}

const cli_libav *cli_libav_load(int parts, const char *module)
{
    if (loaded_parts < 0) {
        if (open_library(LIBAV_SONAME("avutil", LIBAVUTIL_VERSION_MAJOR), bind_util, module))
            return NULL;
        loaded_parts = 0;
    }
    if ((parts & CLI_LIBAV_FORMAT) && !(loaded_parts & CLI_LIBAV_FORMAT)) {
        if (open_library(LIBAV_SONAME("avcodec", LIBAVCODEC_VERSION_MAJOR), bind_codec, module) ||
            open_library(LIBAV_SONAME("avformat", LIBAVFORMAT_VERSION_MAJOR), bind_format, module))
            return NULL;
        loaded_parts |= CLI_LIBAV_FORMAT;
    }
    if ((parts & CLI_LIBAV_SCALE) && !(loaded_parts & CLI_LIBAV_SCALE)) {
        if (open_library(LIBAV_SONAME("swscale", LIBSWSCALE_VERSION_MAJOR), bind_scale, module))
            return NULL;
        loaded_parts |= CLI_LIBAV_SCALE;
    }
    return &libav;
}
