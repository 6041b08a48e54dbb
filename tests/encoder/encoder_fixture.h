/*
 * encoder_fixture.h: a bare encoder context for tests of the parts that work on
 * one (validation, parameter sets, SEI), with a log callback that keeps the
 * messages.
 */
#ifndef ZARN_TESTS_ENCODER_FIXTURE_H
#define ZARN_TESTS_ENCODER_FIXTURE_H

#include "common/context.h"

#include <stdarg.h>
#include <stdio.h>

#include <string>

namespace zarn_test {

/* Each message as "[level] text". */
static inline void keep_log(void *opaque, int level, const char *fmt, va_list args)
{
    char text[2048];
    vsnprintf(text, sizeof(text), fmt, args);
    std::string *log = (std::string *)opaque;
    *log += std::string("[") + zarn_log_level_name(level) + "] " + text;
}

/* Settings this build can encode: constant QP, one thread, no lookahead
 * decisions, sub-pel level 5, no trellis. */
static inline void buildable_params(zarn_param *p, int width, int height)
{
    zarn_param_default(p);
    p->i_width = width;
    p->i_height = height;
    p->i_csp = ZARN_CSP_I420 | (ZARN_HIGH_BIT_DEPTH ? ZARN_CSP_FLAG_16BIT : 0);
    p->i_threads = 1;
    p->rc.i_rc_mode = ZARN_RC_CQP;
    p->rc.i_qp_constant = 26 + ZARN_QP_BD_OFFSET;
    p->i_scenecut = 0;
    p->i_b_adapt = ZARN_B_ADAPT_NONE;
    p->analyse.i_weightp = ZARN_WEIGHTP_NONE;
    p->analyse.i_subme = 5;
    p->analyse.i_trellis = 0;
}

struct EncoderContext {
    zarn_encoder *h;
    std::string log;

    EncoderContext()
    {
        h = (zarn_encoder *)zarn_alloc_aligned(sizeof(zarn_encoder));
        memset(h, 0, sizeof(*h));
        buildable_params(&h->param, 320, 240);
        attach_log();
    }
    ~EncoderContext() { zarn_free_aligned(h); }
    EncoderContext(const EncoderContext &) = delete;
    EncoderContext &operator=(const EncoderContext &) = delete;

    /* After the record was replaced as a whole. */
    void attach_log()
    {
        h->param.pf_log = keep_log;
        h->param.p_log_opaque = &log;
        h->param.i_log_level = ZARN_LOG_DEBUG;
    }
    zarn_param &p() { return h->param; }
};

} // namespace zarn_test

#endif
