/*
 * build_cases.h: which cases of a test table a build runs. A case that cannot
 * apply to a build (a chroma format it lacks, a layout of another depth) is
 * not registered there at all, rather than skipped, so that a full run of
 * every build reports no skipped test and a skip always means something.
 */
#ifndef ZARN_TESTS_BUILD_CASES_H
#define ZARN_TESTS_BUILD_CASES_H

#include "zarn.h"

#include <stddef.h>

#include <initializer_list>
#include <vector>

namespace zarn_test {

/* Whether this build takes pictures of the caller colour space. */
static inline bool build_takes_csp(int csp)
{
    csp &= ZARN_CSP_MASK;
    if (!ZARN_CHROMA_ALL && csp > ZARN_CSP_NV21)
        return false;
    return csp != ZARN_CSP_V210 || ZARN_BIT_DEPTH == 10;
}

template <class T, class Applies>
static inline std::vector<T> cases_of_this_build(const T *all, size_t n, Applies applies)
{
    std::vector<T> out;
    for (size_t i = 0; i < n; i++)
        if (applies(all[i]))
            out.push_back(all[i]);
    return out;
}

template <class T, size_t N, class Applies>
static inline std::vector<T> cases_of_this_build(const T (&all)[N], Applies applies)
{
    return cases_of_this_build(all, N, applies);
}

template <class T, class Applies>
static inline std::vector<T> cases_of_this_build(std::initializer_list<T> all, Applies applies)
{
    return cases_of_this_build(all.begin(), all.size(), applies);
}

/* The cases whose colour space (member csp) this build takes. */
template <class T, size_t N>
static inline std::vector<T> csp_cases_of_this_build(const T (&all)[N])
{
    return cases_of_this_build(all, [](const T &c) { return build_takes_csp(c.csp); });
}
template <class T>
static inline std::vector<T> csp_cases_of_this_build(std::initializer_list<T> all)
{
    return cases_of_this_build(all, [](const T &c) { return build_takes_csp(c.csp); });
}

} // namespace zarn_test

#endif
