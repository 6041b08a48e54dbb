/*
 * test_forced_keyframe.cpp: every short pattern of forced frame types right
 * before a forced keyframe, under the B-frame structures that treat the frame
 * before a keyframe differently. A reference B that has to become the anchor
 * of the run before an IDR once left the coding order with a hole.
 */
#include "tests/support/e2e/harness.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

using namespace e2e;

namespace {

const int kFrames = 12;
const int kKeyframeAt = 6;

const char *const keyframes[] = {"K", "D", "I"};
/* What the caller forces on the frames just before the keyframe, in display
 * order (b reference B, B plain B, P, . automatic). */
const char *const before[] = {"", ".", "b", "B", "P", "bb", "bB", "Bb", "BB", "Pb", "bP", "b.b"};
const struct {
    const char *tag, *settings;
} structures[] = {
    {"b2_normal", "bframes=2 b-pyramid=normal"},
    {"b3_normal", "bframes=3 b-pyramid=normal ref=4"},
    {"b3_strict", "bframes=3 b-pyramid=strict"},
    {"b2_none", "bframes=2 b-pyramid=none"},
    {"b3_open_gop", "bframes=3 open-gop keyint=30"},
};

/* Names and type strings live as long as the cases. */
std::deque<std::string> &storage()
{
    static std::deque<std::string> s;
    return s;
}

std::vector<Case> forced_keyframe_cases()
{
    std::vector<Case> out;
    for (const char *key : keyframes)
        for (const char *pattern : before)
            for (const auto &s : structures) {
                std::string types(kFrames, '.');
                const std::string p = pattern;
                types.replace(kKeyframeAt - p.size(), p.size(), p);
                types[kKeyframeAt] = key[0];
                std::string name = std::string(key) + "_after_" + (p.empty() ? "nothing" : p) + "_" + s.tag;
                for (char &ch : name)
                    ch = ch == '.' ? 'a' : ch == 'b' ? 'r' : ch; /* a automatic, r reference B */
                storage().push_back(name);
                const char *stored_name = storage().back().c_str();
                storage().push_back(types);
                Case c = {stored_name, ZARN_CSP_I420, 64, 48, kFrames, CONTENT_SHAPES, 30, s.settings,
                          RUN_8BIT_ALL, 0, storage().back().c_str()};
                if (case_runs_in_this_build(c))
                    out.push_back(c);
            }
    return out;
}

class ForcedKeyframe : public ::testing::TestWithParam<Case> {};
/* The frame-type walk does not depend on depth or chroma: one build runs it. */
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ForcedKeyframe);

TEST_P(ForcedKeyframe, DecodesBitExactWithTheExpectedTypes) { run_case(GetParam()); }

std::string case_name(const ::testing::TestParamInfo<Case> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(E2E, ForcedKeyframe, ::testing::ValuesIn(forced_keyframe_cases()), case_name);

} // namespace
