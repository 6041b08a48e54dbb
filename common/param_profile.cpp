/*
 * param_profile.cpp: the first-pass speed-up and the limits of H.264 profiles and
 * of named playback devices, applied after every option has been parsed.
 */
#include "common/common.h"

#include <strings.h>

// Adjusts a finished parameter set in place: one entry point cheapens a pass that writes
// statistics without reading any, and the other fits the set to a profile and playback devices. In
// the latter, the requested profile is held in a local variable that each device may lower or,
// when none was requested, set. The resulting profile is then checked against lossless coding,
// chroma format and bit depth, and stored last. Profile 0 means no restriction. A -1 return can
// leave device caps already written.
void zarn_param_first_pass_speedup(zarn_param *p)
{
    /* A first pass only feeds the statistics file: its own quality is not seen. */
    if (!p->rc.b_stat_write || p->rc.b_stat_read)
        return;
    p->i_frameref = 1;
    p->analyse.b_8x8dct = 0;
    p->analyse.inter_partitions = 0;
    p->analyse.i_me = ZARN_ME_DIA;
    // The minimum keeps a setting that is already cheaper: 8 becomes 2, but 0 stays 0.
    p->analyse.i_subme = ZARN_MIN(p->analyse.i_subme, 2);
    p->analyse.i_trellis = 0;
    p->analyse.b_fast_pskip = 1;
    p->analyse.i_fgo = 0;
}

// The numbers are H.264 profile_idc values. Capping and the later checks compare them with < and
// >, which works because in this table a larger number permits more.
static const struct {
    const char *name;
    int idc;
} profiles[] = {
    {"baseline", 66}, {"main", 77}, {"high", 100}, {"high10", 110}, {"high422", 122}, {"high444", 244},
};

static int is_lossless(const zarn_param *p)
{
    // The constant QP is tested as given, while the rate factor has the bit-depth offset added
    // first. With an offset of 0, a rate factor of 0.9 counts as lossless and 1.0 does not; with
    // an offset of 12 the boundary moves to -11.
    if (p->rc.i_rc_mode == ZARN_RC_CQP)
        return p->rc.i_qp_constant <= 0;
    /* The rate factor's integer part, truncated toward zero, is at most 0. */
    if (p->rc.i_rc_mode == ZARN_RC_CRF)
        return (double)p->rc.f_crf + ZARN_QP_BD_OFFSET < 1.0;
    return 0;
}

static int csp_value(const zarn_param *p)
{
    // Masking removes flag bits that would upset the ordered comparisons made by the callers.
    // Those rely on the 4:2:0 formats ending at ZARN_CSP_NV21 and the 4:2:2 ones at ZARN_CSP_V210.
    return p->i_csp & ZARN_CSP_VALUE_MASK;
}

/* Every device plays only what its decoder handles; a device also makes the
 * level's limits binding. */
static int profile_device_check(zarn_param *p, const char *device)
{
    p->b_level_force = 1;
    if (is_lossless(p)) {
        zarn_log_message(NULL, ZARN_LOG_ERROR, "%s doesn't support lossless\n", device);
        return -1;
    }
    // 4:4:4 is tested first because its values also exceed ZARN_CSP_NV21 and would otherwise be
    // reported as 4:2:2.
    if (csp_value(p) > ZARN_CSP_V210) {
        zarn_log_message(NULL, ZARN_LOG_ERROR, "%s doesn't support 4:4:4\n", device);
        return -1;
    }
    if (csp_value(p) > ZARN_CSP_NV21) {
        zarn_log_message(NULL, ZARN_LOG_ERROR, "%s doesn't support 4:2:2\n", device);
        return -1;
    }
#if ZARN_HIGH_BIT_DEPTH
    zarn_log_message(NULL, ZARN_LOG_ERROR, "%s doesn't support a bit depth of %d\n", device, ZARN_BIT_DEPTH);
    return -1;
#else
    return 0;
#endif
}

/* A value of 0 or below (unset or automatic) becomes the cap, as does one above it. */
static void cap(int *value, int limit)
{
    // With a limit of 40000, both 0 and 50000 become 40000 and 20000 stays. Repeated calls
    // therefore settle on the smallest limit.
    if (*value <= 0 || *value > limit)
        *value = limit;
}

// Levels are stored as ten times their number, so 41 is level 4.1. A negative value means no level
// was chosen and takes the limit.
static void cap_level(zarn_param *p, int level)
{
    if (p->i_level_idc < 0 || p->i_level_idc > level)
        p->i_level_idc = level;
}

// Here 0 stands for no profile chosen. With a limit of 100, 0 and 110 become 100, while 66 is
// kept.
static void cap_profile(int *profile, int limit)
{
    if (*profile == 0 || *profile > limit)
        *profile = limit;
}

enum { DEVICE_DXVA, DEVICE_BLURAY, DEVICE_PSP, DEVICE_PSV, DEVICE_PS3, DEVICE_XBOX, DEVICE_IPHONE,
       DEVICE_GENERIC };

// Several spellings may share one device code, so a position in this table is not itself a DEVICE_
// value.
static const struct {
    const char *name;
    int device;
} devices[] = {
    {"dxva", DEVICE_DXVA}, {"bluray", DEVICE_BLURAY}, {"blu-ray", DEVICE_BLURAY}, {"psp", DEVICE_PSP},
    {"psv", DEVICE_PSV}, {"ps3", DEVICE_PS3}, {"xbox", DEVICE_XBOX}, {"xbox360", DEVICE_XBOX},
    {"iphone", DEVICE_IPHONE}, {"ipad", DEVICE_IPHONE}, {"generic", DEVICE_GENERIC},
};

// Numeric limits are only tightened, so a list of devices ends with settings that suit all of
// them. For "psp,ps3" in either order, the maximum rate is 10000 and the profile at most 77.
static void apply_device(zarn_param *p, int device, int *profile)
{
    switch (device) {
    case DEVICE_DXVA:
        cap_level(p, 41);
        cap_profile(profile, 100);
        break;
    case DEVICE_BLURAY:
        cap_level(p, 41);
        p->b_bluray_compat = 1;
        cap(&p->rc.i_vbv_maxrate, 40000);
        cap(&p->rc.i_vbv_bufsize, 30000);
        cap_profile(profile, 100);
        break;
    case DEVICE_PSP:
        p->i_frameref = ZARN_MIN(p->i_frameref, 3);
        p->i_b_pyramid = ZARN_B_PYRAMID_NONE;
        p->analyse.i_weightp = ZARN_MIN(p->analyse.i_weightp, ZARN_WEIGHTP_SIMPLE);
        cap(&p->rc.i_vbv_maxrate, 10000);
        cap(&p->rc.i_vbv_bufsize, 10000);
        cap_profile(profile, 77);
        break;
    case DEVICE_PSV:
        cap_profile(profile, 100);
        break;
    case DEVICE_PS3:
        cap_level(p, 42);
        cap(&p->rc.i_vbv_maxrate, 31250);
        cap(&p->rc.i_vbv_bufsize, 31250);
        cap_profile(profile, 100);
        break;
    case DEVICE_XBOX:
        cap_level(p, 41);
        cap(&p->rc.i_vbv_maxrate, 24000);
        cap(&p->rc.i_vbv_bufsize, 24000);
        cap_profile(profile, 100);
        break;
    case DEVICE_IPHONE:
        cap_level(p, 41);
        cap_profile(profile, 100);
        break;
    case DEVICE_GENERIC:
        p->i_frameref = ZARN_MIN(p->i_frameref, 3);
        p->i_bframes = ZARN_MIN(p->i_bframes, 3);
        p->i_b_pyramid = ZARN_B_PYRAMID_NONE;
        p->analyse.i_weightp = ZARN_MIN(p->analyse.i_weightp, ZARN_WEIGHTP_SIMPLE);
        cap_level(p, 30);
        cap(&p->rc.i_vbv_maxrate, 10000);
        cap(&p->rc.i_vbv_bufsize, 10000);
        cap_profile(profile, 77);
        break;
    }
}

static int device_index(const char *token)
{
    // The whole token must match, unlike tune names, where a matching beginning is enough.
    for (int i = 0; i < ZARN_ARRAY_SIZE(devices); i++)
        if (!strcasecmp(token, devices[i].name))
            return i;
    return -1;
}

/* Next token of a device string, NUL-terminated in place. The separators include
 * "-", yet "blu-ray" is a device name: it is taken whole. */
static char *next_device_token(char **at)
{
    static const char separators[] = ",./-+";
    char *start = *at + strspn(*at, separators);
    if (!*start)
        return NULL;
    size_t len = strcspn(start, separators);
    // strcspn stops at the hyphen and gives 3 for "blu-ray", so the length is widened to 7. This
    // needs the end of the string or a separator next; "blu-rays" is still split at the hyphen.
    if (!strncasecmp(start, "blu-ray", 7) && (!start[7] || strchr(separators, start[7])))
        len = 7;
    *at = start + len;
    // The separator is overwritten and stepped over. At the end of the string the position stays
    // on the NUL, so the next call returns NULL.
    if (**at)
        *(*at)++ = '\0';
    return start;
}

static int apply_devices(zarn_param *p, const char *device_string, int *profile)
{
    // The tokenizer cuts the string in place, so it is given a copy. Errors inside the loop break
    // out instead of returning, so that the copy is freed in one place.
    char *copy = zarn_strdup_aligned(device_string);
    if (!copy)
        return -1;
    int result = 0;
    char *at = copy;
    for (char *token = next_device_token(&at); token; token = next_device_token(&at)) {
        int i = device_index(token);
        if (i < 0) {
            zarn_log_message(NULL, ZARN_LOG_ERROR, "invalid device: %s\n", token);
            result = -1;
            break;
        }
        // Runs before the device's caps, so a stream it cannot play is refused without applying
        // them. Caps from earlier tokens remain.
        if (profile_device_check(p, token) < 0) {
            result = -1;
            break;
        }
        apply_device(p, devices[i].device, profile);
    }
    zarn_free_aligned(copy);
    return result;
}

/* The profile's name for messages, also when it came from the record or from a
 * device rather than from the caller. */
static const char *profile_label(const char *name, int idc, char *buffer, size_t size)
{
    if (name)
        return name;
    for (int i = 0; i < ZARN_ARRAY_SIZE(profiles); i++)
        if (profiles[i].idc == idc)
            return profiles[i].name;
    // Reached for a number outside the table: 88 gives "profile_idc 88". The text lives in the
    // caller's buffer, which must outlast the returned pointer.
    snprintf(buffer, size, "profile_idc %d", idc);
    return buffer;
}

int zarn_param_restrict_to_profile(zarn_param *p, const char *name, const char *device)
{
    char label_buffer[32];
    int profile;
    if (name) {
        profile = -1;
        for (int i = 0; i < ZARN_ARRAY_SIZE(profiles); i++)
            if (!strcasecmp(name, profiles[i].name))
                profile = profiles[i].idc;
        if (profile < 0) {
            zarn_log_message(NULL, ZARN_LOG_ERROR, "invalid profile: %s\n", name);
            return -1;
        }
    } else {
        // Without a name, the profile already in the record is used, where 0 means none and a
        // negative value is refused.
        profile = p->i_profile_idc;
        if (profile < 0) {
            zarn_log_message(NULL, ZARN_LOG_ERROR, "invalid profile: %s\n",
                             profile_label(NULL, profile, label_buffer, sizeof(label_buffer)));
            return -1;
        }
    }

    // Devices go first because they can lower the profile, and the checks below must see the final
    // one.
    if (device && apply_devices(p, device, &profile) < 0)
        return -1;
    // Reached only when no name, record value or device supplied a profile, since every device
    // sets a cap on it.
    if (profile == 0)
        return 0;

    const char *label = profile_label(name, profile, label_buffer, sizeof(label_buffer));
    // Of the profiles in the table, only 244 admits lossless coding and 4:4:4.
    if (profile < 244) {
        if (is_lossless(p)) {
            zarn_log_message(NULL, ZARN_LOG_ERROR, "%s profile doesn't support lossless\n", label);
            return -1;
        }
        if (csp_value(p) > ZARN_CSP_V210) {
            zarn_log_message(NULL, ZARN_LOG_ERROR, "%s profile doesn't support 4:4:4\n", label);
            return -1;
        }
    }
    if (profile < 122 && csp_value(p) > ZARN_CSP_NV21) {
        zarn_log_message(NULL, ZARN_LOG_ERROR, "%s profile doesn't support 4:2:2\n", label);
        return -1;
    }
#if ZARN_HIGH_BIT_DEPTH
    // Profiles below 110 are limited to 8 bits, so a high-bit-depth build refuses them outright
    // and has no coding tools to strip.
    if (profile < 110) {
        zarn_log_message(NULL, ZARN_LOG_ERROR, "%s profile doesn't support a bit depth of %d\n", label,
                         ZARN_BIT_DEPTH);
        return -1;
    }
#else
    // Baseline lacks these coding tools, so they are switched off without a message. Interlacing
    // describes how the picture is coded and is reported as an error instead of being changed
    // silently.
    if (profile == 66) {
        p->analyse.b_8x8dct = 0;
        p->b_cabac = 0;
        p->i_cqm = ZARN_CQM_FLAT;
        p->psz_cqmfile = NULL;
        p->i_bframes = 0;
        p->analyse.i_weightp = ZARN_WEIGHTP_NONE;
        if (p->b_interlaced) {
            zarn_log_message(NULL, ZARN_LOG_ERROR, "baseline profile doesn't support interlacing\n");
            return -1;
        }
        if (p->b_fake_interlaced) {
            zarn_log_message(NULL, ZARN_LOG_ERROR, "baseline profile doesn't support fake interlacing\n");
            return -1;
        }
    } else if (profile == 77) {
        // Main keeps CABAC, B-frames and weighted prediction; the 8x8 transform and custom
        // quantization matrices need High. The matrix file pointer is cleared along with the
        // preset so that neither source remains.
        p->analyse.b_8x8dct = 0;
        p->i_cqm = ZARN_CQM_FLAT;
        p->psz_cqmfile = NULL;
    }
#endif
    // Stored only once every check has passed, so a refused profile never reaches the record.
    p->i_profile_idc = profile;
    return 0;
}
