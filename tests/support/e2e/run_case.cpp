/*
 * run_case.cpp: one case from encode to the last check.
 */
#include "tests/support/e2e/harness.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace e2e {

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

/* For a closer look with other tools, or to compare streams between two
 * builds. */
void keep_stream(const Run &run)
{
    const char *dir = getenv("ZARN_E2E_KEEP");
    if (!dir || !*dir)
        return;
    const std::vector<uint8_t> &bytes = run.packets.empty() ? run.enc.stream : run.packets;
    std::ofstream f(std::string(dir) + "/" + run.c->name + ".264", std::ios::binary);
    f.write((const char *)bytes.data(), (std::streamsize)bytes.size());
}

void run_case(const Case &c)
{
    Run run;
    run_encode_decode(c, &run);
    keep_stream(run);
    ASSERT_TRUE(run.enc.failure.empty()) << run.enc.failure << "\nlibrary log:\n" << run.enc.log;
    bool ok = run.enc.dump_problem.empty();
    if (!ok)
        ADD_FAILURE() << run.enc.dump_problem;
    ok &= check_stream_structure(run);
    ok &= check_headers(run);
    ok &= check_decoded(run);
    ok &= check_quality(run);
    if (!ok && !run.enc.log.empty())
        ADD_FAILURE() << "library log:\n" << run.enc.log;
}

} // namespace e2e
