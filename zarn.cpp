/*
 * zarn.cpp: the command-line program.
 */
#include "common/common.h"

#include <stdio.h>
#include <string.h>

// Prints the build description and, unless a version flag is given, the library's default options
// line.
static void print_version(void)
{
    printf("zarn %d%s\n", ZARN_BUILD, zarn_version_string);
    printf("built with bit depth %d, %s\n", zarn_build_bit_depth,
           zarn_build_chroma_format ? "4:2:0 only" : "all chroma formats");
}

int main(int argc, char **argv)
{
    // Scans every argument first, so a version flag works in any position and other arguments are
    // ignored.
    for (int i = 1; i < argc; i++)
        if (!strcmp(argv[i], "--version") || !strcmp(argv[i], "-V")) {
            print_version();
            return 0;
        }
    print_version();
    zarn_param param;
    zarn_param_default(&param);
    char *opts = zarn_param_to_string(&param, 0);
    if (!opts)
        return 1;
    printf("default options: %s\n", opts);
    zarn_free_aligned(opts);
    return 0;
}
