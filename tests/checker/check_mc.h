/*
 * check_mc.h: what the two halves of the motion-compensation checks share.
 * check_mc.cpp holds prediction, averaging, weighting and the half-pel filter
 * (with the reference forms written from the H.264 formulas); check_mc_planes.cpp
 * holds copies, chroma layout, plane copies, memory, integral images, the lowres
 * downscale and the macroblock tree.
 */
#ifndef ZARN_CHECK_MC_H
#define ZARN_CHECK_MC_H

#include "common/context.h"
#include "tests/checker/checker.h"

typedef struct mc_check {
    checker_run *run;
    zarn_mc_kernels member;
    zarn_mc_kernels portable;
    /* Contexts for the slots that read one: each carries its own table. */
    zarn_encoder *h_member;
    zarn_encoder *h_portable;
} mc_check;

static inline const char *mc_name(const void *fn)
{
    return zarn_mc_kernel_name(fn);
}

static inline int mc_clip(int x)
{
    return x < 0 ? 0 : x > ZARN_PIXEL_MAX ? ZARN_PIXEL_MAX : x;
}

/* Output buffers of the portable kernel (p) and the member (m) that start with
 * the same random content. */
typedef struct out_pair {
    checker_buffer p, m;
} out_pair;

static inline void out_pair_init(out_pair *o, size_t bytes)
{
    checker_buffer_init(&o->p, bytes);
    checker_buffer_init(&o->m, bytes);
}

static inline void out_pair_free(out_pair *o)
{
    checker_buffer_free(&o->p);
    checker_buffer_free(&o->m);
}

static inline void out_pair_reset(checker_run *run, out_pair *o)
{
    checker_fill_bytes(run, o->p.data, o->p.size);
    memcpy(o->m.data, o->p.data, o->p.size);
    checker_buffer_arm(&o->p);
    checker_buffer_arm(&o->m);
}

/* Compares the w x h region of two sample blocks (strides in samples); on a
 * mismatch reports the first differing sample and dumps both blocks. */
int mc_expect_block(mc_check *c, checker_slot *slot, int which, const char *what, const pixel *got,
                    intptr_t got_stride, const pixel *want, intptr_t want_stride, int w, int h);

/* The slots of check_mc_planes.cpp, in table order. */
void check_mc_copies(mc_check *c);        /* copy .. copy_plane_split_v210 */
void check_mc_memory_lowres(mc_check *c); /* prefetch .. lowres_core */
void check_mc_mbtree(mc_check *c);        /* both macroblock-tree steps */

#endif
