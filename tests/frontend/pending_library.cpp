/*
 * pending_library.cpp: stand-ins for library functions the program calls that
 * the library does not define yet. The build compiles a section only while the
 * library's sources lack the definition (ZARN_PENDING_<name>), so each stand-in
 * disappears by itself when the real function lands. Only what the front end
 * and its tests need is imitated.
 */
#include "common/common.h"

#include <math.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#ifdef ZARN_PENDING_zarn_preset_names
// Supplies tables of option names, a parameter record with defaults and setters, and small
// arithmetic, file and clock helpers. A zarn_param must first go through zarn_param_default, which
// clears the whole record; zarn_param_default_with_preset does this itself, so it must run before
// any option is applied. zarn_param_set_by_name then changes single fields and tells an unknown
// name (-1) from an unusable value (-2). The name tables end in NULL, so loops over them need no
// count.
extern "C" const char *const zarn_preset_names[] = {"ultrafast", "superfast", "veryfast", "faster", "fast",
                                                    "medium", "slow", "slower", "veryslow", "placebo", NULL};
#endif
#ifdef ZARN_PENDING_zarn_tune_names
extern "C" const char *const zarn_tune_names[] = {"film", "animation", "grain", "stillimage", "psnr", "ssim",
                                                  "fastdecode", "zerolatency", NULL};
#endif
#ifdef ZARN_PENDING_zarn_direct_pred_names
extern "C" const char *const zarn_direct_pred_names[] = {"none", "spatial", "temporal", "auto", NULL};
#endif
#ifdef ZARN_PENDING_zarn_motion_est_names
extern "C" const char *const zarn_motion_est_names[] = {"dia", "hex", "umh", "esa", "tesa", NULL};
#endif
#ifdef ZARN_PENDING_zarn_b_pyramid_names
extern "C" const char *const zarn_b_pyramid_names[] = {"none", "strict", "normal", NULL};
#endif
#ifdef ZARN_PENDING_zarn_overscan_names
extern "C" const char *const zarn_overscan_names[] = {"undef", "show", "crop", NULL};
#endif
#ifdef ZARN_PENDING_zarn_vidformat_names
// The default that zarn_param_default gives i_videoformat, 5, is the position of "undef" here, so
// reordering the table would break that match.
extern "C" const char *const zarn_vidformat_names[] = {"component", "pal", "ntsc", "secam", "mac", "undef",
                                                       NULL};
#endif
#ifdef ZARN_PENDING_zarn_colorprim_names
extern "C" const char *const zarn_colorprim_names[] = {"", "bt709", "undef", "", "bt470m", "bt470bg",
                                                       "smpte170m", "smpte240m", "film", "bt2020", NULL};
#endif
#ifdef ZARN_PENDING_zarn_transfer_names
extern "C" const char *const zarn_transfer_names[] = {"", "bt709", "undef", "", "bt470m", "bt470bg",
                                                      "smpte170m", "smpte240m", "linear", NULL};
#endif
#ifdef ZARN_PENDING_zarn_colmatrix_names
extern "C" const char *const zarn_colmatrix_names[] = {"GBR", "bt709", "undef", "", "fcc", "bt470bg",
                                                       "smpte170m", "smpte240m", "YCgCo", "bt2020nc",
                                                       "bt2020c", NULL};
#endif

#ifdef ZARN_PENDING_zarn_param_default
void zarn_param_default(zarn_param *p)
{
    // This has to come first: fields not named below, such as b_interlaced, i_threads and
    // psz_dump_yuv, rely on it to start as 0 or NULL.
    memset(p, 0, sizeof(*p));
    p->i_sync_lookahead = -1;
    p->i_csp = ZARN_CSP_I420;
    p->i_level_idc = -1;
    p->i_frameref = 3;
    p->i_keyint = 250;
    p->i_scenecut = 40;
    p->i_bframes = 3;
    p->i_b_adapt = 1;
    p->i_b_pyramid = 2;
    p->b_deblock = 1;
    p->b_cabac = 1;
    p->b_deterministic = 1;
    p->pf_log = zarn_log_to_stderr;
    p->i_log_level = ZARN_LOG_INFO;
    p->i_log_file_level = ZARN_LOG_INFO;
    p->vui.i_videoformat = 5;
    p->vui.b_fullrange = -1;
    p->vui.i_colorprim = 2;
    p->vui.i_transfer = 2;
    p->vui.i_colormatrix = -1;
    p->analyse.intra_partitions = 3;
    p->analyse.inter_partitions = 0x113;
    p->analyse.b_8x8dct = 1;
    p->analyse.i_weightp = 2;
    p->analyse.b_weightb = 1;
    p->analyse.i_direct = 1;
    p->analyse.i_me = 1;
    p->analyse.i_me_range = 16;
    p->analyse.i_mv_range = -1;
    p->analyse.i_mv_range_thread = -1;
    p->analyse.i_subme = 7;
    p->analyse.b_chroma_me = 1;
    p->analyse.b_mixed_refs = 1;
    p->analyse.i_trellis = 1;
    p->analyse.b_fast_pskip = 1;
    p->analyse.b_dct_decimate = 1;
    p->analyse.f_psy_rd = 1.0f;
    p->analyse.b_psy = 1;
    p->analyse.i_deadzone[0] = 21;
    p->analyse.i_deadzone[1] = 11;
    p->rc.i_rc_mode = ZARN_RC_CRF;
    // The default QP rises by 6 for each bit above 8: 23 at 8 bits, 23 + 6 * 2 = 35 at 10 bits.
    p->rc.i_qp_constant = 23 + 6 * (ZARN_BIT_DEPTH - 8);
    p->rc.i_qp_max = ZARN_QP_MAX;
    p->rc.i_qp_step = 4;
    p->rc.f_crf = 23;
    p->rc.f_ratetol = 1;
    p->rc.f_vbv_init = 0.9f;
    p->rc.f_ip_factor = 1.4f;
    p->rc.f_pb_factor = 1.3f;
    p->rc.i_aq_mode = 1;
    p->rc.f_aq_strength = 1;
    p->rc.b_mbtree = 1;
    p->rc.i_rc_lookahead = 40;
    // Both fields point to the same string literal, so neither may be freed or written through.
    p->rc.psz_stat_out = p->rc.psz_stat_in = (char *)"zarn_2pass.log";
    p->rc.f_qcomp = 0.6f;
    p->rc.f_qblur = 0.5f;
    p->rc.f_cplxblur = 20;
    p->i_frame_packing = -1;
    p->b_repeat_headers = 1;
    p->b_annexb = 1;
    // On by default; the "fps" option and the zerolatency tune turn it off.
    p->b_variable_rate_input = 1;
    p->i_fps_num = 25;
    p->i_fps_den = 1;
    p->i_opts = 3;
    // The "interlaced" option sets only b_interlaced, so without "tff" or "bff" the field order
    // comes from this default.
    p->b_tff = 1;
}
#endif

#ifdef ZARN_PENDING_zarn_param_default_with_preset
// Resets p and then checks the two names, either of which may be NULL. A valid preset changes no
// field, and zerolatency is the one tune that does. Returns 0, or -1 after logging the bad name;
// by then p already holds the defaults.
int zarn_param_default_with_preset(zarn_param *p, const char *preset, const char *tune)
{
    static const char *const presets[] = {"ultrafast", "superfast", "veryfast", "faster", "fast",
                                          "medium", "slow", "slower", "veryslow", "placebo"};
    // Has "touhou" beyond the names in zarn_tune_names, so that tune is accepted without being
    // listed there.
    static const char *const tunes[] = {"film", "animation", "grain", "stillimage", "psnr", "ssim",
                                        "fastdecode", "zerolatency", "touhou"};
    zarn_param_default(p);
    if (preset) {
        // A single digit stands for one of the ten presets. "9" passes, while "10" has a second
        // character, matches no name either and is refused.
        int ok = preset[0] >= '0' && preset[0] <= '9' && !preset[1];
        // The array has no NULL at its end, so the bound must equal its size; a matching digit
        // skips the loop.
        for (int i = 0; i < 10 && !ok; i++)
            ok = !strcasecmp(preset, presets[i]);
        if (!ok) {
            zarn_log_message(NULL, ZARN_LOG_ERROR, "invalid preset '%s'\n", preset);
            return -1;
        }
    }
    if (tune) {
        // strtok_r writes into the string it splits, so it works on a copy and the caller's text
        // stays intact.
        char copy[256];
        snprintf(copy, sizeof(copy), "%s", tune);
        char *save = NULL;
        // Several tunes may be joined: "film,zerolatency" gives two tokens, each checked in turn.
        // Repeated separators give no empty token, and an empty string gives none at all, which
        // counts as success.
        for (char *t = strtok_r(copy, ",./-+", &save); t; t = strtok_r(NULL, ",./-+", &save)) {
            int ok = 0;
            for (int i = 0; i < 9 && !ok; i++)
                ok = !strncasecmp(t, tunes[i], strlen(tunes[i]));
            if (!ok) {
                zarn_log_message(NULL, ZARN_LOG_ERROR, "invalid tune '%s'\n", t);
                return -1;
            }
            if (!strncasecmp(t, "zerolatency", 11)) {
                p->i_bframes = 0;
                p->b_variable_rate_input = 0;
            }
        }
    }
    return 0;
}
#endif

#ifdef ZARN_PENDING_zarn_param_set_by_name
// Reads a decimal int that must fill the whole string. Returns -1 for NULL, empty text, trailing
// characters or a number out of range, and then leaves *out unset.
static int int_value(const char *v, int *out)
{
    char *end;
    if (!v)
        return -1;
    long x = strtol(v, &end, 10);
    // "abc" stops at its start and "12x" stops at the x, so both fail. Where long is wider than
    // int, the range test also catches overflow, since strtol then returns the nearest limit of
    // long.
    if (end == v || *end || x < INT_MIN || x > INT_MAX)
        return -1;
    *out = (int)x;
    return 0;
}

// Returns 0 when the option is accepted, -1 for an unknown name and -2 for a missing or malformed
// value. Options with a branch of their own change p; the rest are only looked up in known.
int zarn_param_set_by_name(zarn_param *p, const char *name, const char *value)
{
    // Accepted by name alone: the value is not examined and p stays as it was.
    static const char *const known[] = {
        "profile-force", "b-adapt", "open-gop", "bluray-compat", "intra-refresh", "scenecut", "nf",
        "deblock", "constrained-intra", "cabac", "asm", "opencl", "weightb", "psy", "mixed-refs",
        "chroma-me", "8x8dct", "fast-pskip", "dct-decimate", "level-force", "mbtree", "sliced-threads",
        "non-deterministic", "cpu-independent", "psnr", "ssim", "aud", "opts", "force-cfr", "pic-struct",
        "fake-interlaced", "stitchable", "filler", "bitrate", "b-bias", "b-pyramid", "avcintra-class",
        "min-keyint", "keyint", "filter", "qp", "qpmin", "qpmax", "qpstep", "crf", "rc-lookahead",
        "opencl-clbin", "opencl-device", "analyse", "partitions", "direct", "weightp", "me", "merange",
        "mvrange", "mvrange-thread", "subme", "psy-rd", "trellis", "aq-strength", "aq-mode", "fgo",
        "fade-compensate", "deadzone-inter", "deadzone-intra", "level", "ratetol", "vbv-maxrate",
        "vbv-bufsize", "vbv-init", "crf-max", "ipratio", "pbratio", "chroma-qp-offset", "pass", "stats",
        "qcomp", "qblur", "cplxblur", "zones", "lookahead-threads", "slice-max-size", "slice-max-mbs",
        "slice-min-mbs", "slices", "slices-max", "sync-lookahead", "sps-id", "nr", "cqm", "cqmfile",
        "cqm4", "cqm4i", "cqm4iy", "cqm4ic", "cqm4p", "cqm4py", "cqm4pc", "cqm8", "cqm8i", "cqm8p",
        "overscan", "videoformat", "colorprim", "transfer", "colormatrix", "chromaloc", "crop-rect",
        "nal-hrd", "frame-packing", "log-file-level", NULL};
    // A leading "no-" is dropped before the lookup, so "no-cabac" is found as "cabac".
    int b_no = !strncmp(name, "no-", 3);
    const char *key = b_no ? name + 3 : name;
    int v;
    if (!strcmp(key, "ref") || !strcmp(key, "bframes") || !strcmp(key, "threads")) {
        // v is set only on success, so this return must come before its first use.
        if (int_value(value, &v))
            return -2;
        if (!strcmp(key, "ref"))
            p->i_frameref = v;
        else if (!strcmp(key, "bframes"))
            p->i_bframes = v;
        else
            p->i_threads = v;
        return 0;
    }
    if (!strcmp(key, "fps")) {
        unsigned a, b;
        // "30000/1001" is stored as it stands. "25" yields only one number here and falls through
        // to the decimal branch.
        if (value && sscanf(value, "%u/%u", &a, &b) == 2) {
            p->i_fps_num = a;
            p->i_fps_den = b;
        } else if (value && atof(value) > 0) {
            // Keeps three decimals, rounded: "29.97" becomes 29970/1000. The fraction is not
            // reduced.
            p->i_fps_num = (uint32_t)(atof(value) * 1000 + .5);
            p->i_fps_den = 1000;
        } else
            return -2;
        // Giving a rate, in either form, switches off variable rate input.
        p->b_variable_rate_input = 0;
        return 0;
    }
    if (!strcmp(key, "sar")) {
        // Both numbers and the colon are required: "16:11" is accepted, "16/11" matches one number
        // and gives -2.
        if (!value || sscanf(value, "%d:%d", &p->vui.i_sar_width, &p->vui.i_sar_height) != 2)
            return -2;
        return 0;
    }
    if (!strcmp(key, "interlaced") || !strcmp(key, "tff") || !strcmp(key, "bff")) {
        // These are switches, so value is not read; "no-interlaced" clears the flag.
        p->b_interlaced = !b_no;
        if (!strcmp(key, "tff"))
            p->b_tff = 1;
        if (!strcmp(key, "bff"))
            p->b_tff = 0;
        return 0;
    }
    if (!strcmp(key, "dump-yuv")) {
        // Stores the caller's pointer without copying, so the string must outlive its use through
        // p.
        p->psz_dump_yuv = (char *)value;
        return value ? 0 : -2;
    }
    if (!strcmp(key, "log-file")) {
        // Held by pointer too, with the same demand on the string's lifetime.
        p->psz_log_file = (char *)value;
        return value ? 0 : -2;
    }
    for (int i = 0; known[i]; i++)
        if (!strcmp(key, known[i]) || !strcmp(name, known[i]))
            return 0;
    // Reached only when no branch and no table entry matched.
    return -1;
}
#endif

#ifdef ZARN_PENDING_zarn_param_first_pass_speedup
void zarn_param_first_pass_speedup(zarn_param *p) {}
#endif

#ifdef ZARN_PENDING_zarn_param_restrict_to_profile
// Checks only that the profile name is known, ignoring case. NULL is accepted; device is not read
// and p is not changed.
int zarn_param_restrict_to_profile(zarn_param *p, const char *profile, const char *device)
{
    static const char *const profiles[] = {"baseline", "main", "high", "high10", "high422", "high444", NULL};
    if (profile) {
        int ok = 0;
        for (int i = 0; profiles[i] && !ok; i++)
            ok = !strcasecmp(profile, profiles[i]);
        if (!ok) {
            zarn_log_message(NULL, ZARN_LOG_ERROR, "invalid profile: %s\n", profile);
            return -1;
        }
    }
    return 0;
}
#endif

#ifdef ZARN_PENDING_zarn_picture_clear
// Overwrites the whole structure and releases nothing it may refer to.
void zarn_picture_clear(zarn_picture *pic)
{
    memset(pic, 0, sizeof(*pic));
}
#endif

#ifdef ZARN_PENDING_zarn_gcd_reduce64
// Divides both numbers by their greatest common divisor, in place.
void zarn_gcd_reduce64(uint64_t *a, uint64_t *b)
{
    // With a zero in the pair both values stay as they are; two zeros would otherwise lead to a
    // division by zero.
    if (!*a || !*b)
        return;
    uint64_t x = *a, y = *b;
    // Euclid's method: 30000 and 1000 leave remainder 0, so x ends as 1000 and the pair becomes
    // 30/1. If the first number is the smaller, the first round just swaps them.
    while (y) {
        uint64_t t = x % y;
        x = y;
        y = t;
    }
    *a /= x;
    *b /= x;
}
#endif

#ifdef ZARN_PENDING_zarn_gcd_reduce
void zarn_gcd_reduce(uint32_t *a, uint32_t *b)
{
    // Works on widened copies; the results fit 32 bits again because division cannot make them
    // larger.
    uint64_t x = *a, y = *b;
    zarn_gcd_reduce64(&x, &y);
    *a = (uint32_t)x;
    *b = (uint32_t)y;
}
#endif

#ifdef ZARN_PENDING_zarn_fps_snap_ntsc
// Replaces a rate close to a multiple of 6000/1001 by that exact fraction and leaves other rates,
// and pairs with a zero, alone.
void zarn_fps_snap_ntsc(uint32_t *num, uint32_t *den)
{
    if (!*num || !*den)
        return;
    double duration = 1000.0 * *den / *num;
    // 166.8333 ms is one frame at 6000/1001 fps, so n is how many frames of this rate fit into it.
    // 2997/100 lasts 33.3667 ms, giving n = 5 and 30000/1001. Very slow rates give n = 0, which
    // must be ruled out before the division.
    double n = floor(166.83333333333334 / duration + 0.5);
    // The limit shrinks as the rate grows, which keeps whole rates apart: 30/1 is 0.0333 ms off
    // but the limit is 1/31 = 0.0323, so it stays 30/1.
    if (n > 0 && fabs(duration - 166.83333333333334 / n) < 1.0 / ((double)*num / *den + 1)) {
        *num = (uint32_t)n * 6000;
        *den = 1001;
    }
}
#endif

#ifdef ZARN_PENDING_zarn_fopen_utf8
FILE *zarn_fopen_utf8(const char *name, const char *mode)
{
    return fopen(name, mode);
}
#endif

#ifdef ZARN_PENDING_zarn_stat_utf8
int zarn_stat_utf8(const char *name, struct stat *st)
{
    // Turns every failure into -1; st is filled only when 0 is returned.
    return stat(name, st) ? -1 : 0;
}
#endif

#ifdef ZARN_PENDING_zarn_path_is_named_pipe
int zarn_path_is_named_pipe(const char *name)
{
    struct stat st;
    // st is read only after stat succeeds, so a missing path gives 0. stat follows symbolic links,
    // so a link to a pipe counts as one.
    return !stat(name, &st) && S_ISFIFO(st.st_mode);
}
#endif

#ifdef ZARN_PENDING_zarn_vfprintf_console
int zarn_vfprintf_console(FILE *stream, const char *fmt, va_list args)
{
    // args is used up by this call; a caller that needs it again must va_copy it beforehand.
    return vfprintf(stream, fmt, args);
}
#endif

#ifdef ZARN_PENDING_zarn_time_usec
int64_t zarn_time_usec(void)
{
    struct timespec ts;
    // The monotonic clock is not moved by changes to the system date, but its start is arbitrary,
    // so only differences between two calls have meaning.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The cast comes before the multiplication so the product is formed in 64 bits: 2 s and 500000
    // ns give 2000500.
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}
#endif

#ifdef ZARN_PENDING_zarn_processor_count
int zarn_processor_count(void)
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure; falling back to 1 keeps the result positive.
    return n > 0 ? (int)n : 1;
}
#endif
