/*
 * test_compression_guard.cpp: the compression guard. A few fixed encodes of a
 * clip the tests make (constant QP, one thread, the presets ultrafast, medium
 * and veryslow) must stay within a margin of the size and luma PSNR recorded
 * for them in tests/data/compression_guard.txt: a change that silently
 * worsens the decisions (a skip threshold ten times too loose passes every
 * decode test) fails here.
 *
 * Margin: the size within 1.5% and the PSNR within 0.05 dB of the record, in
 * either direction. When a change moves the figures on purpose (better
 * compression, or another part of the library landing: settings a preset
 * enables that were refused before now take effect), re-record them with
 *
 *     ZARN_GUARD_RECORD=1 ctest --test-dir build -R CompressionGuard -j1
 *
 * which rewrites the table with the figures of every build that runs (one
 * row per depth and preset), then commit the file with the change.
 */
#include "tests/support/e2e/harness.h"
#include "tests/support/preset_encode.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <map>
#include <sstream>

using namespace e2e;

namespace {

#ifndef ZARN_SOURCE_DIR
#define ZARN_SOURCE_DIR "."
#endif

const char *const guard_file = ZARN_SOURCE_DIR "/tests/data/compression_guard.txt";
const double size_margin = 0.015;
const double psnr_margin = 0.05;

struct Record {
    int64_t bytes;
    double psnr;
};

/* depth, preset -> record */
std::map<std::pair<int, std::string>, Record> read_records(std::string *header)
{
    std::map<std::pair<int, std::string>, Record> out;
    std::ifstream f(guard_file);
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') {
            *header += line + "\n";
            continue;
        }
        std::istringstream in(line);
        int depth;
        std::string preset;
        Record r;
        if (in >> depth >> preset >> r.bytes >> r.psnr)
            out[{depth, preset}] = r;
    }
    return out;
}

double seconds_now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

class CompressionGuard : public ::testing::TestWithParam<const char *> {};

TEST_P(CompressionGuard, SizeAndPsnrStayAtTheRecord)
{
    const char *preset = GetParam();
    const int depth = build_depth();
    const int w = 176, h = 120, frames = 12;
    std::vector<InputPicture> pictures(frames);
    for (int i = 0; i < frames; i++)
        pack_picture(make_frame(CONTENT_NATURAL, i, frames, w, h, ZARN_CSP_I420, depth), ZARN_CSP_I420, depth,
                     &pictures[i]);
    zarn_test::PresetResult r = zarn_test::encode_with_preset(
        preset, w, h, 25, 26 + 6 * (depth - 8),
        [&](int i, zarn_picture *pic) {
            if (i >= frames)
                return false;
            pic->image = pictures[i].pic.image;
            return true;
        },
        seconds_now);
    ASSERT_TRUE(r.ok) << r.error;

    std::string header;
    auto records = read_records(&header);
    if (getenv("ZARN_GUARD_RECORD")) {
        /* Rewritten row by row, so that the builds of one ctest run each add
         * their own. */
        records[{depth, preset}] = {r.bytes, r.psnr_y};
        std::ofstream f(guard_file);
        f << header;
        for (const auto &e : records) {
            char row[128];
            snprintf(row, sizeof(row), "%d %s %lld %.3f\n", e.first.first, e.first.second.c_str(),
                     (long long)e.second.bytes, e.second.psnr);
            f << row;
        }
        printf("[ recorded ] %d-bit %s: %lld bytes, %.3f dB\n", depth, preset, (long long)r.bytes, r.psnr_y);
        return;
    }
    auto it = records.find({depth, preset});
    ASSERT_TRUE(it != records.end()) << "no record for " << depth << "-bit " << preset << " in " << guard_file
                                     << " (ZARN_GUARD_RECORD=1 writes it)";
    const Record &rec = it->second;
    std::string off;
    for (const std::string &s : r.turned_off)
        off += " " + s;
    printf("[ guard    ] %d-bit %s: %lld bytes (recorded %lld), %.3f dB (recorded %.3f); turned off:%s\n", depth,
           preset, (long long)r.bytes, (long long)rec.bytes, r.psnr_y, rec.psnr, off.empty() ? " none" : off.c_str());
    EXPECT_NEAR((double)r.bytes, (double)rec.bytes, size_margin * rec.bytes)
        << "the size moved by more than 1.5%: re-record only if the change is meant (see the file's header)";
    EXPECT_NEAR(r.psnr_y, rec.psnr, psnr_margin)
        << "the PSNR moved by more than 0.05 dB: re-record only if the change is meant (see the file's header)";
}

INSTANTIATE_TEST_SUITE_P(Presets, CompressionGuard, ::testing::Values("ultrafast", "medium", "veryslow"),
                         [](const ::testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

} // namespace
