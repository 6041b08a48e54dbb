/*
 * The front-end tests' main: zarn-frontend [GoogleTest options] [PROGRAM].
 * Without PROGRAM, the cases of the front-end modules linked in; with it, the
 * cases that run PROGRAM, chosen by what its --version text says it is.
 */
#include "harness.h"

#include <stdio.h>
#include <string.h>

using namespace harness;

/* Fills p from the program's --version text: its configuration line and
 * whether it has the Libav input. false when the program does not run or
 * says neither. */
static bool ask_program(const std::string &path, Program *p, std::string *said)
{
    std::string cmd = "'" + path + "' --version 2>&1";
    FILE *f = popen(cmd.c_str(), "r");
    if (!f)
        return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        said->append(buf, n);
    if (pclose(f) != 0)
        return false;
    char chroma[8] = "";
    size_t at = said->find("configuration: ");
    if (at == std::string::npos ||
        sscanf(said->c_str() + at, "configuration: --bit-depth=%d --chroma-format=%7s", &p->bit_depth, chroma) != 2)
        return false;
    if (strcmp(chroma, "all") && strcmp(chroma, "420"))
        return false;
    p->all_chroma = !strcmp(chroma, "all");
    bool yes = said->find("Libav input: yes\n") != std::string::npos;
    if (!yes && said->find("Libav input: no\n") == std::string::npos)
        return false;
    p->lavf = yes;
    p->path = path;
    return true;
}

int main(int argc, char **argv)
{
    /* the program's path is the one argument that is no GoogleTest option;
     * it is known before GoogleTest lists the parameterised suites */
    int program_arg = 0;
    for (int i = 1; i < argc; i++)
        if (argv[i][0] != '-') {
            if (program_arg) {
                fprintf(stderr, "usage: %s [GoogleTest options] [PROGRAM]\n", argv[0]);
                return 2;
            }
            program_arg = i;
        }
    if (program_arg) {
        std::string said;
        if (!ask_program(argv[program_arg], &program_under_test(), &said)) {
            fprintf(stderr, "%s: %s --version tells no build configuration:\n%s\n", argv[0], argv[program_arg],
                    said.c_str());
            return 2;
        }
    }
    testing::InitGoogleTest(&argc, argv);
    register_listed_cases();
    return RUN_ALL_TESTS();
}
