/*
 * test_rc_repeatable.cpp: rate control gives the same bytes on every run of
 * the same settings on one thread. Its models read the lowres row costs and
 * the frames' plans; a figure left over from a recycled frame or never
 * written shows up here as streams that differ from run to run (each run of
 * this process reuses heap the earlier ones left behind).
 */
#include "tests/support/e2e/harness.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

using namespace e2e;

namespace {

void encode_bytes(const std::string &settings, std::vector<uint8_t> *out)
{
    const Case c = {"repeatable", ZARN_CSP_I420, 176, 120, 14, CONTENT_NATURAL, 26, settings.c_str(), RUN_EVERY, 0};
    Run run;
    run_encode_decode(c, &run);
    ASSERT_TRUE(run.enc.failure.empty()) << run.enc.failure << "\n" << run.enc.log;
    EXPECT_TRUE(check_decoded(run));
    *out = run.enc.stream;
}

TEST(RateControlRepeatable, SameBytesOnEveryRun)
{
    char dir[] = "/tmp/zarn-rcrep-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string stats = std::string("stats=") + dir + "/pass.stats";
    struct {
        const char *name;
        std::string first, settings;  /* first: a pass run once before, or empty */
    } const cases[] = {
        {"abr-vbv", "", "bitrate=300 vbv-maxrate=300 vbv-bufsize=200"},
        {"crf-vbv", "", "crf=22 vbv-maxrate=300 vbv-bufsize=200"},
        {"cbr-nal-hrd", "", "bitrate=300 vbv-maxrate=300 vbv-bufsize=200 nal-hrd=cbr"},
        {"abr-vbv-mbtree-off-aq3", "", "bitrate=250 vbv-maxrate=250 vbv-bufsize=150 mbtree=0 aq-mode=3"},
        {"two-pass-vbv", "bitrate=300 pass=1 " + stats, "bitrate=300 vbv-maxrate=400 vbv-bufsize=300 pass=2 " + stats},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<uint8_t> warm;
        if (!k.first.empty())
            encode_bytes(k.first, &warm);
        std::vector<uint8_t> first;
        encode_bytes(k.settings, &first);
        ASSERT_FALSE(first.empty());
        for (int i = 2; i <= 3; i++) {
            std::vector<uint8_t> again;
            encode_bytes(k.settings, &again);
            EXPECT_TRUE(again == first) << "run " << i << " differs";
        }
    }
    std::string cmd = std::string("rm -rf '") + dir + "'";
    if (system(cmd.c_str())) {
    }
}

} // namespace
