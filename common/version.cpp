/*
 * version.cpp: what this build is (bit depth, chroma support, revision).
 */
#include "common/common.h"
#include "zarn_revision.h"

// Fixes at compile time the constants that describe the build: sample depth, chroma format and a
// version string joined from literals.
#define ZARN_STRINGIFY2(x) #x
// The extra step expands a macro argument before # quotes it, giving its value instead of its
// name.
#define ZARN_STRINGIFY(x) ZARN_STRINGIFY2(x)

#if ZARN_CHROMA_ALL
#define ZARN_CHROMA_TAG "all"
#else
#define ZARN_CHROMA_TAG "4:2:0"
#endif

extern "C" {
const int zarn_build_bit_depth = ZARN_BIT_DEPTH;
const int zarn_build_chroma_format = ZARN_CHROMA_ALL ? 0 : ZARN_CSP_I420;
const char zarn_version_string[] = " r" ZARN_STRINGIFY(ZARN_REVISION) " " ZARN_COMMIT " Velto ["
    ZARN_STRINGIFY(ZARN_BIT_DEPTH) "-bit@" ZARN_CHROMA_TAG " X86]";
}
