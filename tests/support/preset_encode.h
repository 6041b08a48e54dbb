/*
 * preset_encode.h: a constant-QP, one-thread encode of a clip with one of the
 * library's presets, for the compression guard test and the preset benchmark.
 *
 * While parts of the library are still missing, a preset may enable settings
 * the library refuses at open ("... is not supported in this build yet"):
 * the encode turns off exactly the settings named in those refusals, retries,
 * and reports which ones it turned off, so that it keeps working unchanged
 * once they are built.
 */
#ifndef ZARN_TESTS_SUPPORT_PRESET_ENCODE_H
#define ZARN_TESTS_SUPPORT_PRESET_ENCODE_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "zarn.h"

namespace zarn_test {

struct PresetResult {
    bool ok = false;
    std::string error;
    std::vector<std::string> turned_off; /* settings the library refused, in order */
    int64_t bytes = 0;
    int frames = 0;
    double psnr_y = 0; /* mean of the pictures' luma PSNR, dB */
    double ssim = 0;   /* mean of the pictures' SSIM */
    double seconds = 0;
};

static inline void preset_log(void *opaque, int level, const char *fmt, va_list args)
{
    char text[1024];
    vsnprintf(text, sizeof(text), fmt, args);
    if (level == ZARN_LOG_ERROR)
        *(std::string *)opaque += text;
}

/* The names of the refusals in a log ("<name> is not supported in this build
 * yet" lines). */
static inline std::vector<std::string> refused_settings(const std::string &log)
{
    static const char tail[] = " is not supported in this build yet";
    std::vector<std::string> out;
    size_t pos = 0;
    while ((pos = log.find(tail, pos)) != std::string::npos) {
        size_t start = log.rfind('\n', pos);
        start = start == std::string::npos ? 0 : start + 1;
        out.push_back(log.substr(start, pos - start));
        pos += sizeof(tail) - 1;
    }
    return out;
}

/* Opens an encoder on p, turning off what the library refuses. */
static inline zarn_encoder *open_turning_off_refused(zarn_param *p, PresetResult *r)
{
    std::string log;
    p->pf_log = preset_log;
    p->p_log_opaque = &log;
    for (int attempt = 0; attempt < 16; attempt++) {
        log.clear();
        zarn_encoder *h = zarn_encoder_open(p);
        if (h)
            return h;
        std::vector<std::string> names = refused_settings(log);
        if (names.empty()) {
            r->error = log.empty() ? "the encoder does not open" : log;
            return nullptr;
        }
        for (const std::string &n : names) {
            const char *off = n.find("threads") != std::string::npos && n != "sliced-threads" ? "1" : "0";
            if (zarn_param_set_by_name(p, n.c_str(), off) < 0) {
                r->error = "refused setting '" + n + "' cannot be turned off";
                return nullptr;
            }
            r->turned_off.push_back(n);
        }
    }
    r->error = "the encoder keeps refusing its settings";
    return nullptr;
}

/* Encodes frames (next(i, &pic) fills picture i, false when the clip ends)
 * at width x height, 4:2:0, the build's depth, with preset at constant QP qp
 * on one thread. now() is the caller's clock in seconds. */
static inline PresetResult encode_with_preset(const char *preset, int width, int height, int fps, int qp,
                                              const std::function<bool(int, zarn_picture *)> &next,
                                              const std::function<double()> &now)
{
    PresetResult r;
    zarn_param p;
    if (zarn_param_default_with_preset(&p, preset, NULL) < 0) {
        r.error = std::string("unknown preset ") + preset;
        return r;
    }
    p.i_width = width;
    p.i_height = height;
    p.i_csp = ZARN_CSP_I420 | (zarn_build_bit_depth > 8 ? ZARN_CSP_FLAG_16BIT : 0);
    p.i_fps_num = fps;
    p.i_fps_den = 1;
    p.i_threads = 1;
    p.i_lookahead_threads = 1;
    p.b_sliced_threads = 0;
    p.i_sync_lookahead = 0;
    p.b_deterministic = 1;
    p.rc.i_rc_mode = ZARN_RC_CQP;
    p.rc.i_qp_constant = qp;
    p.analyse.b_psnr = 1;
    p.analyse.b_ssim = 1;
    p.i_log_level = ZARN_LOG_INFO; /* the library measures PSNR and SSIM only then */
    zarn_encoder *h = open_turning_off_refused(&p, &r);
    if (!h)
        return r;

    const double start = now();
    zarn_picture in, out;
    zarn_nal *nal;
    int nals;
    int i = 0;
    auto take = [&](int size) {
        if (size < 0) {
            r.error = "encode failed";
            return false;
        }
        if (size > 0) {
            r.bytes += size;
            r.frames++;
            r.psnr_y += out.side_data.f_psnr[0];
            r.ssim += out.side_data.f_ssim;
        }
        return true;
    };
    for (;; i++) {
        zarn_picture_clear(&in);
        if (!next(i, &in))
            break;
        in.i_pts = i;
        if (!take(zarn_encoder_encode(h, &nal, &nals, &in, &out)))
            break;
    }
    while (r.error.empty() && zarn_encoder_frames_pending(h) > 0)
        if (!take(zarn_encoder_encode(h, &nal, &nals, NULL, &out)))
            break;
    r.seconds = now() - start;
    zarn_encoder_destroy(h);
    if (r.frames) {
        r.psnr_y /= r.frames;
        r.ssim /= r.frames;
    }
    r.ok = r.error.empty() && r.frames == i;
    if (r.error.empty() && r.frames != i)
        r.error = "frames lost";
    return r;
}

} // namespace zarn_test

#endif
