/*
 * test_frame_util.h: a minimal encoder context for the frame-layer tests, with
 * the geometry, kernel table and frame lists that encoder open would set, and
 * a log callback that keeps the messages.
 */
#ifndef ZARN_TEST_FRAME_UTIL_H
#define ZARN_TEST_FRAME_UTIL_H

#include "common/context.h"

#include <gtest/gtest.h>

#include <stdarg.h>
#include <string>
#include <vector>

/* The defaults describe a progressive 4:2:0 picture of 3 by 2 macroblocks (48/16 and 32/16). A
   test changes the fields it cares about before it builds the context, which reads them once in
   its constructor. */
struct frame_test_config {
    int csp = ZARN_CSP_I420;
    int width = 48;
    int height = 32;
    int interlaced = 0;
    int bframes = 0;
    int subme = 7;
    int me = ZARN_ME_HEX;
    int have_lowres = 0;
    int aq = 0;
    int mb_flags = 0;
    uint32_t cpu = 0;
};

static void frame_test_log(void *opaque, int level, const char *fmt, va_list args)
{
    /* Text beyond 511 characters is cut off. The opaque pointer has to be the std::string
       installed by the context below. */
    char line[512];
    vsnprintf(line, sizeof(line), fmt, args);
    *(std::string *)opaque += line;
}

/* An encoder context as far as the frame layer reads it. */
class frame_test_context {
public:
    explicit frame_test_context(const frame_test_config &cfg = frame_test_config()) : cfg_(cfg)
    {
        /* Zeroed memory makes every field not set below read as zero or null. */
        h = (zarn_encoder *)calloc(1, sizeof(zarn_encoder));
        zarn_param &p = h->param;
        p.cpu = cfg.cpu;
        p.i_threads = 1;
        p.i_csp = cfg.csp;
        p.i_width = cfg.width;
        p.i_height = cfg.height;
        p.b_interlaced = cfg.interlaced;
        p.i_bframes = cfg.bframes;
        p.analyse.i_subme = cfg.subme;
        p.analyse.i_me = cfg.me;
        p.analyse.b_mb_flags = cfg.mb_flags;
        p.rc.i_aq_mode = cfg.aq;
        p.pf_log = frame_test_log;
        p.p_log_opaque = &log;
        p.i_log_level = ZARN_LOG_DEBUG;
        const int layout = zarn_frame_storage_csp(cfg.csp & ZARN_CSP_MASK);
        h->mb.i_width_in_mbs = (cfg.width + 15) / 16;
        /* Interlaced coding works on pairs of macroblock rows, so the count is rounded up to an
           even number: height 40 gives 3 rows when progressive, but (40 + 31) / 32 * 2 = 4 when
           interlaced. */
        h->mb.i_height_in_mbs = cfg.interlaced ? (cfg.height + 31) / 32 * 2 : (cfg.height + 15) / 16;
        h->mb.i_size_in_mbs = h->mb.i_width_in_mbs * h->mb.i_height_in_mbs;
        h->mb.i_chroma_shift_x = layout == ZARN_CSP_I444 ? 0 : 1;
        h->mb.i_chroma_shift_y = layout == ZARN_CSP_NV12 ? 1 : 0;
        h->mb.b_adaptive_pairs = cfg.interlaced && cfg.subme;
        h->sps->i_chroma_format_idc = layout == ZARN_CSP_I444 ? ZARN_CHROMA_444
                                      : layout == ZARN_CSP_NV16 ? ZARN_CHROMA_422 : ZARN_CHROMA_420;
        h->sh.b_mbaff = cfg.interlaced;
        h->i_thread_row_start = 0;
        h->i_thread_row_end = h->mb.i_height_in_mbs;
        h->frames.b_have_lowres = cfg.have_lowres;
        /* This has to run before the next line, which copies an entry out of the same table. */
        zarn_mc_kernels_init(cfg.cpu, &h->mc_kernels, 0);
        h->mc_kernels.prefetch_source = h->mc_kernels.prefetch_source_420;
        for (int i = 0; i < 2; i++) {
            /* The encoder keeps raw pointers into these vectors, so they must not be resized
               afterwards. */
            lists_[i].assign(65, nullptr);
            h->frames.recycled[i] = lists_[i].data();
        }
        lists_[2].assign(65, nullptr);
        h->frames.recycled_blank = lists_[2].data();
        scratch_.assign(16 * h->mb.i_width_in_mbs + 128, 0);
        h->scratch_buffer = scratch_.data();
    }

    ~frame_test_context()
    {
        /* Null entries are passed on as well. Only frames present in a list are freed here, so
           those still held must be released first. */
        for (auto &l : lists_)
            for (zarn_frame *f : l)
                zarn_frame_free(f);
        free(h);
    }

    /* A copy would free the same encoder twice and leave its log pointer aimed at the other
       object's string. */
    frame_test_context(const frame_test_context &) = delete;
    frame_test_context &operator=(const frame_test_context &) = delete;

    int recycled_count(int list) const
    {
        int n = 0;
        /* Counts up to the first null with no other bound, so a list must keep a null at its end.
           Index 2 is the blank list. */
        while (lists_[list][n])
            n++;
        return n;
    }

    zarn_encoder *h;
    std::string log;

private:
    frame_test_config cfg_;
    std::vector<zarn_frame *> lists_[3];
    std::vector<int16_t> scratch_;
};

/* A frame taken from the context's pool, released when the test ends. */
struct frame_holder {
    /* Declare the holder after its context, so that it is destroyed first and the encoder still
       exists for the release. */
    frame_holder(zarn_encoder *h, int kind) : h_(h), frame(zarn_frame_obtain(h, kind)) {}
    ~frame_holder()
    {
        if (frame)
            zarn_frame_release(h_, frame);
    }
    zarn_encoder *h_;
    zarn_frame *frame;
};

/* Deterministic pseudo-random samples. */
static inline uint32_t test_random(uint32_t *state)
{
    /* Zero would stay zero under the shifts and xors, so it is replaced by 1; either seed first
       yields 270369. */
    uint32_t x = *state ? *state : 1;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *state = x;
    return x;
}

static inline int test_clamp(int v, int lo, int hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

#endif
