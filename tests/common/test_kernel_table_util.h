/*
 * test_kernel_table_util.h: what the kernel-table content tests share: slot
 * access by index and member name, and the capability words they walk.
 */
#ifndef ZARN_TEST_KERNEL_TABLE_UTIL_H
#define ZARN_TEST_KERNEL_TABLE_UTIL_H

#include "common/context.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

/* A table is a record of function pointers only; slot i is the i-th pointer. */
template <typename T> static inline int slot_count() { return (int)(sizeof(T) / sizeof(void *)); }

template <typename T> static inline const void *slot_at(const T &t, int i)
{
    const void *p;
    memcpy(&p, (const char *)&t + i * sizeof(void *), sizeof(p));
    return p;
}

template <typename T> static inline int index_of(const T &t, const void *field)
{
    return (int)(((const char *)field - (const char *)&t) / sizeof(void *));
}

/* The member name of slot i ("" for null, "(unnamed)" for a pointer the
 * family's names do not know). */
template <typename T>
static inline std::string name_at(const T &t, int i, const char *(*names)(const void *))
{
    const void *p = slot_at(t, i);
    if (!p)
        return "";
    const char *n = names(p);
    return n ? n : "(unnamed)";
}

static inline uint32_t cpu_from_names(std::initializer_list<const char *> names)
{
    uint32_t word = 0;
    for (const char *want : names) {
        bool found = false;
        for (int i = 0; zarn_cpu_names[i].flags; i++)
            if (!strcmp(zarn_cpu_names[i].name, want)) {
                word |= zarn_cpu_names[i].flags;
                found = true;
            }
        EXPECT_TRUE(found) << want;
    }
    return word;
}

/* The words every table test walks: every level as the names give it, the
 * flags one by one and the trait flags over the whole level set. Each test
 * adds mixed words of its own. */
static inline std::vector<uint32_t> base_capability_words()
{
    std::vector<uint32_t> words = {0, 0xffffffffu};
    for (int i = 0; zarn_cpu_names[i].flags; i++)
        words.push_back(zarn_cpu_names[i].flags);
    for (int bit = 0; bit < 32; bit++)
        words.push_back(1u << bit);
    const uint32_t avx2 = cpu_from_names({"AVX2"});
    for (int bit = 17; bit < 27; bit++)
        words.push_back(avx2 | (1u << bit));
    return words;
}

static inline std::string hex(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof(b), "0x%08x", v);
    return b;
}

#endif
