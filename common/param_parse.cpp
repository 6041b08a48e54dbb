/*
 * param_parse.cpp: sets one field of the parameter record from a key and a
 * value given as text. This is the library's whole option vocabulary: the front
 * end passes every long option it does not own, and rate control the options of
 * each zone.
 */
#include "common/common.h"
#include "common/cpu.h"

#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <strings.h>

/* State of one call: the readers raise b_error on a value that does not read;
 * b_boolean marks keys that may be given without a value. */
typedef struct parse_state {
    // Raised and never cleared during a call, so an early bad element still fails the call after
    // later reads succeed.
    int b_error;
    // Lets zarn_param_set_by_name tell a missing value that may read as true from one that is an
    // error.
    int b_boolean;
} parse_state;

/* A number outside the int range is a bad value: saturate it and say so, never
 * keep its low bits. */
static int int_from_long(parse_state *s, long v)
{
    // With a 64-bit long, "4294967297" would otherwise be stored as 1; it becomes INT_MAX with the
    // error raised.
    if (v < INT_MIN || v > INT_MAX) {
        s->b_error = 1;
        return v < 0 ? INT_MIN : INT_MAX;
    }
    return (int)v;
}

/* Decimal, "0x" hexadecimal or leading-"0" octal, with an optional sign; the
 * whole value must be read. The converted number is returned even on failure. */
static int param_parse_int(parse_state *s, const char *value)
{
    char *end;
    // strtol sets errno on overflow but does not clear it on success, so an older ERANGE would be
    // mistaken for a failure.
    errno = 0;
    long v = strtol(value, &end, 0);
    // end == value means that no digits were found, and *end that text follows the number: "12x"
    // fails although 12 is returned. Base 0 makes "010" read as 8.
    if (end == value || *end || errno == ERANGE)
        s->b_error = 1;
    return int_from_long(s, v);
}

/* Not a number and the infinities are bad values: no setting has a use for
 * them, and clipping lets a NaN through to the integers made from it. */
static float param_parse_float(parse_state *s, const char *value)
{
    char *end;
    float f = strtof(value, &end);
    if (end == value || *end || !isfinite(f))
        s->b_error = 1;
    return f;
}

static int is_true_word(const char *value)
{
    return !strcmp(value, "1") || !strcasecmp(value, "true") || !strcasecmp(value, "yes");
}

static int is_false_word(const char *value)
{
    return !strcmp(value, "0") || !strcasecmp(value, "false") || !strcasecmp(value, "no");
}

// Any other word reads as false and raises the error, so the caller must look at the flag as well
// as the result.
static int param_parse_bool(parse_state *s, const char *value)
{
    if (is_true_word(value))
        return 1;
    if (!is_false_word(value))
        s->b_error = 1;
    return 0;
}

/* A boolean key: its value may be left out (it then reads as true). */
static int parse_bool_key(parse_state *s, const char *value)
{
    // Set before reading, so that the key counts as boolean even when the value is bad.
    s->b_boolean = 1;
    return param_parse_bool(s, value);
}

/* Position of value in a NULL-terminated name list, compared ignoring case.
 * Reserved (empty) entries never match. */
static int param_lookup_name_index(const char *value, const char * const *names, int *index)
{
    // *index is written on a match alone, so an unknown name leaves the caller's field as it was.
    for (int i = 0; names[i]; i++)
        if (names[i][0] && !strcasecmp(value, names[i])) {
            *index = i;
            return 0;
        }
    return -1;
}

static void parse_name(parse_state *s, const char *value, const char * const *names, int *field)
{
    if (param_lookup_name_index(value, names, field) < 0)
        s->b_error = 1;
}

/* Readers of one list element at at: 0 when no number starts there, else the
 * element is stored and end set after it. */
static int read_int_element(parse_state *s, const char *at, char **end, int *out)
{
    errno = 0;
    // Base 10, unlike single values: "010" is 10 here, and "0x10" reads as 0 and stops at the x.
    long v = strtol(at, end, 10);
    if (*end == at)
        return 0;
    // An element out of range is still counted and stored saturated; it is the flag that fails the
    // call.
    if (errno == ERANGE)
        s->b_error = 1;
    *out = int_from_long(s, v);
    return 1;
}

/* For fields of 32 unsigned bits: a negative number or one above the range is a
 * bad value. */
static int read_uint_element(parse_state *s, const char *at, char **end, uint32_t *out)
{
    errno = 0;
    long v = strtol(at, end, 10);
    if (*end == at)
        return 0;
    if (errno == ERANGE || v < 0 || v > (long)UINT32_MAX) {
        s->b_error = 1;
        // Saturates in the direction of the overflow: -3 becomes 0, and 5000000000 becomes the
        // largest 32-bit value.
        v = v < 0 ? 0 : (long)UINT32_MAX;
    }
    *out = (uint32_t)v;
    return 1;
}

static int read_float_element(parse_state *s, const char *at, char **end, float *out)
{
    float f = strtof(at, end);
    if (*end == at)
        return 0;
    // "nan" and "inf" are read by strtof as numbers, so the element counts, but the flag is
    // raised.
    if (!isfinite(f))
        s->b_error = 1;
    *out = f;
    return 1;
}

/* Reads up to n numbers separated by sep, the way "%d<sep>%d..." scans (text
 * after the last one is ignored); returns how many were read. */
template <typename T>
static int scan_list(parse_state *s, const char *value, char sep, int n, T *out,
                     int (*read)(parse_state *, const char *, char **, T *))
{
    // With sep ':' and n = 2, "1:2:9" returns 2 and leaves ":9" unread, while "3,4" returns 1.
    // Callers compare the count with what they need and try another separator or form if it falls
    // short. out may be partly filled, so its values count only up to the returned number.
    int count = 0;
    const char *at = value;
    while (count < n) {
        if (count > 0) {
            // The separator must follow the number at once. Blanks after it are accepted, because
            // the number readers skip leading white space.
            if (*at != sep)
                break;
            at++;
        }
        char *end;
        if (!read(s, at, &end, &out[count]))
            break;
        count++;
        at = end;
    }
    return count;
}

static int scan_ints(parse_state *s, const char *value, char sep, int n, int *out)
{
    return scan_list(s, value, sep, n, out, read_int_element);
}

static int scan_uints(parse_state *s, const char *value, char sep, int n, uint32_t *out)
{
    return scan_list(s, value, sep, n, out, read_uint_element);
}

/* A list element that is no finite number raises the error flag. */
static int scan_floats(parse_state *s, const char *value, char sep, int n, float *out)
{
    return scan_list(s, value, sep, n, out, read_float_element);
}

/* A private copy of a text value, made with the C library's duplication so
 * that the record's owner releases it with free. An earlier copy held by the
 * field is not released: the record may point at the caller's own strings. */
static void parse_text(parse_state *s, const char *value, char **field)
{
    char *copy = strdup(value);
    // When memory runs out the field keeps its earlier string.
    if (!copy) {
        s->b_error = 1;
        return;
    }
    *field = copy;
}

/* Exactly n comma-separated integers from 1 to 255; numbers after the n-th are
 * ignored. Values read before a failure stay stored. */
static void param_parse_matrix_list(parse_state *s, const char *value, int n, uint8_t *list)
{
    const char *at = value;
    for (int i = 0; i < n; i++) {
        char *end;
        // No overflow test is needed: strtol saturates, and a saturated value falls outside 1 to
        // 255.
        long v = strtol(at, &end, 10);
        if (end == at || v < 1 || v > 255) {
            s->b_error = 1;
            return;
        }
        list[i] = (uint8_t)v;
        // Leaves before looking for a comma, so the last number needs none after it.
        if (i == n - 1)
            break;
        // Text between a number and the next comma is skipped: "16x,17" gives 16 and 17.
        at = strchr(end, ',');
        if (!at) {
            s->b_error = 1;
            return;
        }
        at++;
    }
}

/* Integer with "auto" (any case) standing for auto_value. */
static int parse_int_or_auto(parse_state *s, const char *value, int auto_value)
{
    return !strcasecmp(value, "auto") ? auto_value : param_parse_int(s, value);
}

static void parse_asm(parse_state *s, zarn_param *p, const char *value)
{
    s->b_boolean = 1;
    // A private state, because a value that is neither a number nor a boolean word is not yet
    // wrong: it may be a list of names. The caller's flag is raised for unknown names alone.
    parse_state reading = {0, 0};
    // A leading digit means a raw capability mask, so "1" is the mask 1 here and not the word for
    // true.
    if (isdigit((unsigned char)value[0]))
        p->cpu = (uint32_t)param_parse_int(&reading, value);
    else if (!strcasecmp(value, "auto"))
        p->cpu = zarn_cpu_flags_detect();
    else
        p->cpu = param_parse_bool(&reading, value) ? zarn_cpu_flags_detect() : 0;
    // A number, "auto" or a boolean word is final, and the SSE2 adjustment at the end is not
    // applied to it.
    if (!reading.b_error)
        return;

    /* A list of capability names: each adds its (cumulative) mask. */
    p->cpu = 0;
    const char *at = value;
    while (*at) {
        // An empty element, as in "a,,b", has length 0 and is passed over without an error.
        size_t len = strcspn(at, ",");
        if (len > 0) {
            int found = 0;
            for (int i = 0; zarn_cpu_names[i].name[0]; i++) {
                // The lengths must agree as well, so a name that is merely the beginning of a
                // longer one does not match it.
                if (strlen(zarn_cpu_names[i].name) == len && !strncasecmp(at, zarn_cpu_names[i].name, len)) {
                    p->cpu |= zarn_cpu_names[i].flags;
                    found = 1;
                    break;
                }
            }
            if (!found)
                s->b_error = 1;
        }
        at += len;
        if (*at == ',')
            at++;
    }
    /* SSSE3 processors are fast at SSE2 unless the list says otherwise. */
    if ((p->cpu & ZARN_CPU_SSSE3) && !(p->cpu & ZARN_CPU_SSE2_SLOW))
        p->cpu |= ZARN_CPU_SSE2_FAST;
}

// Accepts both notations: "4.1" and "41" give 41. Values below 6 are taken as major.minor and
// multiplied by ten; others go through the integer reader as they are.
static int parse_level(parse_state *s, const char *value)
{
    if (!strcmp(value, "1b"))
        return 9;
    float f = param_parse_float(s, value);
    if (f < 6) {
        /* "4.1" is level 41; a number too large in magnitude is no level. */
        double level = trunc((double)f * 10 + 0.5);
        if (level < INT_MIN || level > INT_MAX) {
            s->b_error = 1;
            return -1;
        }
        return (int)level;
    }
    return param_parse_int(s, value);
}

static void parse_fps(parse_state *s, zarn_param *p, const char *value)
{
    uint32_t fraction[2];
    // Errors go to a private state, because failing to read two numbers just means the value is no
    // fraction; they are passed on once both parts were found.
    parse_state fraction_state = {0, 0};
    // "30000/1001" is stored exactly. A plain "25" yields one number and continues below.
    if (scan_uints(&fraction_state, value, '/', 2, fraction) == 2) {
        s->b_error |= fraction_state.b_error;
        p->i_fps_num = fraction[0];
        p->i_fps_den = fraction[1];
        return;
    }
    float f = param_parse_float(s, value);
    // "29.97" becomes 29970/1000. The upper bound keeps f * 1000 within int range. Zero, negative,
    // larger and NaN values fail this test and are read as whole numbers over 1.
    if (f > 0 && f <= INT_MAX / 1000) {
        p->i_fps_num = (uint32_t)((double)f * 1000 + 0.5);
        p->i_fps_den = 1000;
    } else {
        int num = param_parse_int(s, value);
        if (num < 0)
            s->b_error = 1; /* no negative frame rate fits the field */
        // A negative number is stored as 0, since the cast would otherwise turn it into a huge
        // rate.
        p->i_fps_num = (uint32_t)ZARN_MAX(num, 0);
        p->i_fps_den = 1;
    }
}

// Tries a pair, then one number, then a boolean word. "1:-1" sets alpha 1 and beta -1, and "2"
// sets both to 2.
static void parse_deblock(parse_state *s, zarn_param *p, const char *value)
{
    s->b_boolean = 1;
    int offsets[2];
    // Numbers come before boolean words, so "0" means zero offsets with the filter on. Switching
    // it off takes a word such as "false", which is also what "no-deblock" passes.
    if (scan_ints(s, value, ':', 2, offsets) == 2 || scan_ints(s, value, ',', 2, offsets) == 2) {
        p->i_deblock_alpha_offset = offsets[0];
        p->i_deblock_beta_offset = offsets[1];
        p->b_deblock = 1;
    } else if (scan_ints(s, value, ':', 1, offsets) == 1) {
        p->i_deblock_alpha_offset = offsets[0];
        p->i_deblock_beta_offset = offsets[0];
        p->b_deblock = 1;
    } else {
        p->b_deblock = param_parse_bool(s, value);
    }
}

/* "qpmin" and "qpmax": I, P and B limits (stored at the slice-type indices
 * P 0, B 1, I 2), or one limit for all. */
static void parse_qp_limits(parse_state *s, const char *value, int *per_type, int *overall, int b_max)
{
    int qp[3];
    if (scan_ints(s, value, ':', 3, qp) == 3 || scan_ints(s, value, ',', 3, qp) == 3) {
        per_type[2] = qp[0];
        per_type[0] = qp[1];
        per_type[1] = qp[2];
        *overall = b_max ? ZARN_MAX3(qp[0], qp[1], qp[2]) : ZARN_MIN3(qp[0], qp[1], qp[2]);
    } else if (scan_ints(s, value, ':', 1, qp) == 1) {
        per_type[0] = per_type[1] = per_type[2] = qp[0];
        *overall = qp[0];
    }
}

static void parse_psy_rd(parse_state *s, zarn_param *p, const char *value)
{
    float f[2];
    // The separator may be ':', ',' or '|'. Each attempt starts again at the beginning and
    // overwrites f, so a failed one leaves nothing behind but a raised error flag.
    if (scan_floats(s, value, ':', 2, f) == 2 || scan_floats(s, value, ',', 2, f) == 2 ||
        scan_floats(s, value, '|', 2, f) == 2) {
        p->analyse.f_psy_rd = f[0];
        p->analyse.f_psy_rd_trellis = f[1];
    } else {
        // A single number sets the first strength and clears the trellis one; text without a
        // number clears both.
        p->analyse.f_psy_rd = scan_floats(s, value, ':', 1, f) == 1 ? f[0] : 0.0f;
        p->analyse.f_psy_rd_trellis = 0.0f;
    }
}

// The automatic choices become negative codes from -1 to -5, apart from ordinary non-negative
// rates. The names are compared with their case.
static int parse_vbv(parse_state *s, const char *value)
{
    if (!strcmp(value, "auto_high444"))
        return -5;
    if (!strcmp(value, "auto_high422"))
        return -4;
    if (!strcmp(value, "auto_high10"))
        return -3;
    if (!strcmp(value, "auto_high"))
        return -2;
    if (!strcmp(value, "auto_main"))
        return -1;
    return param_parse_int(s, value);
}

static void parse_partitions(zarn_param *p, const char *value)
{
    // Names are searched anywhere in the value, so any separator works. Text with none of them,
    // such as "none", gives an empty set.
    uint32_t partitions = 0;
    if (strstr(value, "all"))
        partitions = ~0u;
    if (strstr(value, "i4x4"))
        partitions |= ZARN_ANALYSE_I4x4;
    if (strstr(value, "i8x8"))
        partitions |= ZARN_ANALYSE_I8x8;
    if (strstr(value, "p8x8"))
        partitions |= ZARN_ANALYSE_P8x8;
    if (strstr(value, "p4x4"))
        partitions |= ZARN_ANALYSE_P4x4;
    if (strstr(value, "b8x8"))
        partitions |= ZARN_ANALYSE_B8x8;
    // The inter set is replaced as a whole; the intra set is left alone.
    p->analyse.inter_partitions = partitions;
}

/* "opts": a user string after one of the prefixes, or the level 0 to 3. */
static void parse_opts(parse_state *s, zarn_param *p, const char *value)
{
    // Each text has a word and a digit prefix. The colon belongs to the prefix, which tells
    // "2:text" from the plain level "2".
    static const struct {
        const char *prefix;
        int flag;
    } prefixes[] = {
        {"preinfo:", ZARN_OPTS_PREINFO}, {"0:", ZARN_OPTS_PREINFO},
        {"postinfo:", ZARN_OPTS_POSTINFO}, {"1:", ZARN_OPTS_POSTINFO},
        {"preopt:", ZARN_OPTS_PREOPT}, {"2:", ZARN_OPTS_PREOPT},
        {"postopt:", ZARN_OPTS_POSTOPT}, {"3:", ZARN_OPTS_POSTOPT},
    };
    s->b_boolean = 1;
    for (int i = 0; i < ZARN_ARRAY_SIZE(prefixes); i++) {
        size_t len = strlen(prefixes[i].prefix);
        if (strncasecmp(value, prefixes[i].prefix, len))
            continue;
        int flag = prefixes[i].flag;
        char **field = flag == ZARN_OPTS_PREINFO ? &p->psz_preinfo
                       : flag == ZARN_OPTS_POSTINFO ? &p->psz_postinfo
                       : flag == ZARN_OPTS_PREOPT ? &p->psz_preopt
                                                  : &p->psz_postopt;
        // The copy is made before the old string is released, so a failed allocation leaves field
        // and flag unchanged.
        char *copy = strdup(value + len);
        if (!copy) {
            s->b_error = 1;
            return;
        }
        /* The parser made the string held before, so it may release it. */
        if (p->i_opts & flag)
            free(*field);
        *field = copy;
        // The flag records that the field now holds a string made here, which is what permits its
        // release next time.
        p->i_opts |= flag;
        return;
    }
    int level;
    // Just a single digit is read as a number; "12" goes to the boolean reader and fails there.
    // "true" gives level 1 and "false" level 0.
    if (isdigit((unsigned char)value[0]) && !value[1])
        level = param_parse_int(s, value);
    else
        level = param_parse_bool(s, value);
    // The digits 4 to 9 are refused before anything is stored.
    if (level > 3) {
        s->b_error = 1;
        return;
    }
    // Only the two level bits change, so texts set earlier stay selected.
    p->i_opts = (p->i_opts & ~3) | level;
}

static int key_is(const char *key, const char *a, const char *b = NULL)
{
    return !strcmp(key, a) || (b && !strcmp(key, b));
}

/* Sets the field(s) of a normalised key; returns 0 when the key is known. */
static int set_field(parse_state *s, zarn_param *p, const char *key, const char *value)
{
// These shorthands use s, p and value of this function and assign even when the reading fails.
// After an error the record may therefore hold a converted or saturated value.
#define INT(field) ((field) = param_parse_int(s, value))
#define FLOAT(field) ((field) = param_parse_float(s, value))
#define BOOL(field) ((field) = parse_bool_key(s, value))
// For keys that name the opposite of their field: "global-header" clears b_repeat_headers.
#define NOT_BOOL(field) ((field) = !parse_bool_key(s, value))
    int v;
    if (key_is(key, "asm"))
        parse_asm(s, p, value);
    else if (key_is(key, "threads"))
        p->i_threads = parse_int_or_auto(s, value, 0);
    else if (key_is(key, "lookahead-threads"))
        p->i_lookahead_threads = parse_int_or_auto(s, value, 0);
    else if (key_is(key, "sliced-threads"))
        BOOL(p->b_sliced_threads);
    else if (key_is(key, "sync-lookahead"))
        p->i_sync_lookahead = parse_int_or_auto(s, value, -1);
    else if (key_is(key, "deterministic", "n-deterministic"))
        BOOL(p->b_deterministic);
    else if (key_is(key, "cpu-independent"))
        BOOL(p->b_cpu_independent);
    else if (key_is(key, "level", "level-idc"))
        p->i_level_idc = parse_level(s, value);
    else if (key_is(key, "level-force"))
        BOOL(p->b_level_force);
    else if (key_is(key, "profile-force"))
        BOOL(p->b_profile_force);
    else if (key_is(key, "bluray-compat"))
        BOOL(p->b_bluray_compat);
    else if (key_is(key, "avcintra-class"))
        INT(p->i_avcintra_class);
    else if (key_is(key, "sar")) {
        int sar[2];
        // Both "16:11" and "16/11" are taken, and the two fields are written together or not at
        // all.
        if (scan_ints(s, value, ':', 2, sar) == 2 || scan_ints(s, value, '/', 2, sar) == 2) {
            p->vui.i_sar_width = sar[0];
            p->vui.i_sar_height = sar[1];
        }
    } else if (key_is(key, "overscan"))
        parse_name(s, value, zarn_overscan_names, &p->vui.i_overscan);
    else if (key_is(key, "videoformat"))
        parse_name(s, value, zarn_vidformat_names, &p->vui.i_videoformat);
    else if (key_is(key, "fullrange"))
        parse_name(s, value, zarn_fullrange_names, &p->vui.b_fullrange);
    else if (key_is(key, "colorprim"))
        parse_name(s, value, zarn_colorprim_names, &p->vui.i_colorprim);
    else if (key_is(key, "transfer"))
        parse_name(s, value, zarn_transfer_names, &p->vui.i_transfer);
    else if (key_is(key, "colormatrix"))
        parse_name(s, value, zarn_colmatrix_names, &p->vui.i_colormatrix);
    else if (key_is(key, "chromaloc")) {
        INT(p->vui.i_chromaloc);
        // The value is already stored when the range is tested, so an out-of-range number stays in
        // the field while the call reports an error.
        if (p->vui.i_chromaloc < 0 || p->vui.i_chromaloc > 5)
            s->b_error = 1;
    } else if (key_is(key, "fps"))
        parse_fps(s, p, value);
    else if (key_is(key, "ref", "frameref"))
        INT(p->i_frameref);
    else if (key_is(key, "dpb-size"))
        INT(p->i_dpb_size);
    else if (key_is(key, "keyint")) {
        // "infinite" may stand anywhere in the value, while "auto" must be the whole of it.
        // Numbers below -1 are raised to -1, the code for "auto".
        if (strstr(value, "infinite"))
            p->i_keyint = ZARN_KEYINT_INFINITE;
        else if (!strcmp(value, "auto"))
            p->i_keyint = -1;
        else
            p->i_keyint = ZARN_MAX(param_parse_int(s, value), -1);
    } else if (key_is(key, "min-keyint", "keyint-min")) {
        INT(p->i_keyint_min);
        // Keeps the maximum interval from falling below the minimum: with keyint 250, "min-keyint"
        // 300 raises both to 300. The automatic value -1 is left alone. A later "keyint" is not
        // checked against the minimum, so the order of the options matters.
        if (p->i_keyint != -1 && p->i_keyint < p->i_keyint_min)
            p->i_keyint = p->i_keyint_min;
    } else if (key_is(key, "scenecut")) {
        s->b_boolean = 1;
        // False words are tested first, because "no-scenecut" arrives here as "false", which the
        // integer reader would refuse.
        p->i_scenecut = is_false_word(value) ? 0 : param_parse_int(s, value);
    } else if (key_is(key, "intra-refresh"))
        BOOL(p->b_intra_refresh);
    else if (key_is(key, "bframes"))
        INT(p->i_bframes);
    else if (key_is(key, "b-adapt")) {
        s->b_boolean = 1;
        // The words let "b-adapt" and "no-b-adapt" work without a number; other values are read as
        // integers.
        p->i_b_adapt = is_true_word(value) ? 1 : is_false_word(value) ? 0 : param_parse_int(s, value);
    } else if (key_is(key, "b-bias"))
        INT(p->i_b_bias);
    else if (key_is(key, "b-pyramid")) {
        // Does not use parse_name, since that would raise the error before the value had been
        // tried as a number.
        if (param_lookup_name_index(value, zarn_b_pyramid_names, &p->i_b_pyramid) < 0)
            INT(p->i_b_pyramid);
    } else if (key_is(key, "open-gop"))
        BOOL(p->b_open_gop);
    else if (key_is(key, "nf"))
        NOT_BOOL(p->b_deblock);
    else if (key_is(key, "filter", "deblock"))
        parse_deblock(s, p, value);
    else if (key_is(key, "slice-max-size"))
        INT(p->i_slice_max_size);
    else if (key_is(key, "slice-max-mbs"))
        INT(p->i_slice_max_mbs);
    else if (key_is(key, "slice-min-mbs"))
        INT(p->i_slice_min_mbs);
    else if (key_is(key, "slices"))
        INT(p->i_slices);
    else if (key_is(key, "slices-max"))
        INT(p->i_slices_max);
    else if (key_is(key, "cabac"))
        BOOL(p->b_cabac);
    else if (key_is(key, "cabac-idc"))
        INT(p->i_cabac_init_idc);
    else if (key_is(key, "interlaced"))
        BOOL(p->b_interlaced);
    else if (key_is(key, "tff"))
        p->b_interlaced = p->b_tff = parse_bool_key(s, value);
    else if (key_is(key, "bff")) {
        // "bff" gives interlaced 1 and tff 0; "no-bff" gives interlaced 0 and tff 1.
        BOOL(p->b_interlaced);
        p->b_tff = !p->b_interlaced;
    } else if (key_is(key, "constrained-intra"))
        BOOL(p->b_constrained_intra);
    else if (key_is(key, "cqm")) {
        // The two built-in sets are recognised anywhere in the value; all other text is kept as a
        // file name.
        if (strstr(value, "flat"))
            p->i_cqm = ZARN_CQM_FLAT;
        else if (strstr(value, "jvt"))
            p->i_cqm = ZARN_CQM_JVT;
        else
            parse_text(s, value, &p->psz_cqmfile);
    } else if (key_is(key, "cqmfile"))
        parse_text(s, value, &p->psz_cqmfile);
    else if (!strncmp(key, "cqm4", 4) || !strncmp(key, "cqm8", 4)) {
        /* The lists a quant-matrix key fills, by the rest of its name. */
        static const struct {
            const char *key;
            int size;
            int count;
            // Byte offsets into the record, of which the first count are used. A new list needs
            // its own entry here as well as entries in the grouped keys.
            size_t offsets[4];
        } lists[] = {
#define AT(field) offsetof(zarn_param, field)
            {"cqm4", 16, 4, {AT(cqm4iy), AT(cqm4py), AT(cqm4ic), AT(cqm4pc)}},
            {"cqm8", 64, 4, {AT(cqm8iy), AT(cqm8py), AT(cqm8ic), AT(cqm8pc)}},
            {"cqm4i", 16, 2, {AT(cqm4iy), AT(cqm4ic)}},
            {"cqm4p", 16, 2, {AT(cqm4py), AT(cqm4pc)}},
            {"cqm4iy", 16, 1, {AT(cqm4iy)}},
            {"cqm4ic", 16, 1, {AT(cqm4ic)}},
            {"cqm4py", 16, 1, {AT(cqm4py)}},
            {"cqm4pc", 16, 1, {AT(cqm4pc)}},
            {"cqm8i", 64, 2, {AT(cqm8iy), AT(cqm8ic)}},
            {"cqm8p", 64, 2, {AT(cqm8py), AT(cqm8pc)}},
#undef AT
        };
        int i = 0;
        // The whole key must be equal, so the order of the entries does not matter. A key like
        // "cqm4x" passes the prefix test, matches nothing and is reported as unknown.
        while (i < ZARN_ARRAY_SIZE(lists) && strcmp(key, lists[i].key))
            i++;
        if (i == ZARN_ARRAY_SIZE(lists))
            return -1;
        /* Custom matrices are selected even when the list does not read. */
        p->i_cqm = ZARN_CQM_CUSTOM;
        // The same text is read again for every list of the key, so "cqm4i" puts equal values in
        // both of its lists.
        for (int j = 0; j < lists[i].count; j++)
            param_parse_matrix_list(s, value, lists[i].size, (uint8_t *)p + lists[i].offsets[j]);
    } else if (key_is(key, "log"))
        INT(p->i_log_level);
    else if (key_is(key, "log-file"))
        parse_text(s, value, &p->psz_log_file);
    else if (key_is(key, "log-file-level")) {
        // "info" is at position 3 and is stored as 2. A value given as a number is stored as it
        // is, without the shift.
        if (param_lookup_name_index(value, zarn_log_file_level_names, &v) == 0)
            p->i_log_file_level = v - 1;
        else
            INT(p->i_log_file_level);
    } else if (key_is(key, "dump-yuv"))
        parse_text(s, value, &p->psz_dump_yuv);
    else if (key_is(key, "analyse", "partitions"))
        parse_partitions(p, value);
    else if (key_is(key, "8x8dct"))
        BOOL(p->analyse.b_8x8dct);
    else if (key_is(key, "weightb", "weight-b"))
        BOOL(p->analyse.b_weightb);
    else if (key_is(key, "weightp"))
        INT(p->analyse.i_weightp);
    else if (key_is(key, "direct", "direct-pred"))
        parse_name(s, value, zarn_direct_pred_names, &p->analyse.i_direct);
    else if (key_is(key, "chroma-qp-offset"))
        INT(p->analyse.i_chroma_qp_offset);
    else if (key_is(key, "me"))
        parse_name(s, value, zarn_motion_est_names, &p->analyse.i_me);
    else if (key_is(key, "merange", "me-range"))
        INT(p->analyse.i_me_range);
    else if (key_is(key, "mvrange", "mv-range"))
        INT(p->analyse.i_mv_range);
    else if (key_is(key, "mvrange-thread", "mv-range-thread"))
        INT(p->analyse.i_mv_range_thread);
    else if (key_is(key, "subme", "subq"))
        INT(p->analyse.i_subme);
    else if (key_is(key, "psy-rd"))
        parse_psy_rd(s, p, value);
    else if (key_is(key, "psy"))
        BOOL(p->analyse.b_psy);
    else if (key_is(key, "chroma-me"))
        BOOL(p->analyse.b_chroma_me);
    else if (key_is(key, "mixed-refs"))
        BOOL(p->analyse.b_mixed_refs);
    else if (key_is(key, "trellis"))
        INT(p->analyse.i_trellis);
    else if (key_is(key, "fast-pskip"))
        BOOL(p->analyse.b_fast_pskip);
    else if (key_is(key, "dct-decimate"))
        BOOL(p->analyse.b_dct_decimate);
    else if (key_is(key, "deadzone-inter"))
        INT(p->analyse.i_deadzone[0]);
    else if (key_is(key, "deadzone-intra"))
        INT(p->analyse.i_deadzone[1]);
    else if (key_is(key, "nr"))
        INT(p->analyse.i_nr);
    else if (key_is(key, "bitrate")) {
        // "bitrate", "qp" and "crf" also select their rate-control mode, so the last one given
        // decides the mode, while the numbers set by the others stay in the record.
        INT(p->rc.i_bitrate);
        p->rc.i_rc_mode = ZARN_RC_ABR;
    } else if (key_is(key, "qp", "qp-constant")) {
        INT(p->rc.i_qp_constant);
        p->rc.i_rc_mode = ZARN_RC_CQP;
    } else if (key_is(key, "crf")) {
        FLOAT(p->rc.f_crf);
        p->rc.i_rc_mode = ZARN_RC_CRF;
    } else if (key_is(key, "crf-max"))
        FLOAT(p->rc.f_crf_max);
    else if (key_is(key, "rc-lookahead"))
        INT(p->rc.i_rc_lookahead);
    else if (key_is(key, "qpmin", "qp-min"))
        parse_qp_limits(s, value, p->rc.i_qp_min_type, &p->rc.i_qp_min, 0);
    else if (key_is(key, "qpmax", "qp-max"))
        parse_qp_limits(s, value, p->rc.i_qp_max_type, &p->rc.i_qp_max, 1);
    else if (key_is(key, "qpstep", "qp-step"))
        INT(p->rc.i_qp_step);
    else if (key_is(key, "ratetol"))
        p->rc.f_ratetol = !strncmp(value, "inf", 3) ? 1e9f : param_parse_float(s, value);
    else if (key_is(key, "vbv-maxrate"))
        p->rc.i_vbv_maxrate = parse_vbv(s, value);
    else if (key_is(key, "vbv-bufsize"))
        p->rc.i_vbv_bufsize = parse_vbv(s, value);
    else if (key_is(key, "vbv-init"))
        FLOAT(p->rc.f_vbv_init);
    else if (key_is(key, "ipratio", "ip-factor"))
        FLOAT(p->rc.f_ip_factor);
    else if (key_is(key, "pbratio", "pb-factor"))
        FLOAT(p->rc.f_pb_factor);
    else if (key_is(key, "aq-mode"))
        INT(p->rc.i_aq_mode);
    else if (key_is(key, "aq-strength"))
        FLOAT(p->rc.f_aq_strength);
    else if (key_is(key, "fgo"))
        INT(p->analyse.i_fgo);
    else if (key_is(key, "fade-compensate"))
        FLOAT(p->rc.f_fade_compensate);
    else if (key_is(key, "pass")) {
        // Clipped to 0 to 3 and read as two bits: 1 writes statistics, 2 reads them and 3 does
        // both.
        int pass = zarn_clip3(param_parse_int(s, value), 0, 3);
        p->rc.b_stat_write = pass & 1;
        p->rc.b_stat_read = pass & 2;
    } else if (key_is(key, "stats")) {
        // The fields get separate copies, because zarn_param_release_texts_over frees each of
        // them; one shared copy would be freed twice.
        parse_text(s, value, &p->rc.psz_stat_in);
        parse_text(s, value, &p->rc.psz_stat_out);
    } else if (key_is(key, "qcomp"))
        FLOAT(p->rc.f_qcomp);
    else if (key_is(key, "mbtree"))
        BOOL(p->rc.b_mbtree);
    else if (key_is(key, "qblur"))
        FLOAT(p->rc.f_qblur);
    else if (key_is(key, "cplxblur", "cplx-blur"))
        FLOAT(p->rc.f_cplxblur);
    else if (key_is(key, "zones"))
        parse_text(s, value, &p->rc.psz_zones);
    else if (key_is(key, "crop-rect")) {
        uint32_t rect[4];
        // All four numbers are required, in the order left, top, right, bottom; nothing is stored
        // if one is absent.
        if (scan_uints(s, value, ',', 4, rect) == 4) {
            p->crop_rect.i_left = rect[0];
            p->crop_rect.i_top = rect[1];
            p->crop_rect.i_right = rect[2];
            p->crop_rect.i_bottom = rect[3];
        } else {
            s->b_error = 1;
        }
    } else if (key_is(key, "psnr"))
        BOOL(p->analyse.b_psnr);
    else if (key_is(key, "ssim"))
        BOOL(p->analyse.b_ssim);
    else if (key_is(key, "aud"))
        BOOL(p->b_aud);
    else if (key_is(key, "sps-id"))
        INT(p->i_sps_id);
    else if (key_is(key, "opts"))
        parse_opts(s, p, value);
    else if (key_is(key, "global-header"))
        NOT_BOOL(p->b_repeat_headers);
    else if (key_is(key, "repeat-headers"))
        BOOL(p->b_repeat_headers);
    else if (key_is(key, "annexb"))
        BOOL(p->b_annexb);
    else if (key_is(key, "force-cfr"))
        NOT_BOOL(p->b_variable_rate_input);
    else if (key_is(key, "nal-hrd"))
        parse_name(s, value, zarn_nal_hrd_names, &p->i_nal_hrd);
    else if (key_is(key, "filler"))
        BOOL(p->rc.b_filler);
    else if (key_is(key, "pic-struct"))
        BOOL(p->b_pic_struct);
    else if (key_is(key, "fake-interlaced"))
        BOOL(p->b_fake_interlaced);
    else if (key_is(key, "frame-packing"))
        INT(p->i_frame_packing);
    else if (key_is(key, "stitchable"))
        BOOL(p->b_stitchable);
    else if (key_is(key, "opencl"))
        BOOL(p->b_opencl);
    else if (key_is(key, "opencl-clbin"))
        parse_text(s, value, &p->psz_opencl_clbin);
    else if (key_is(key, "opencl-device"))
        INT(p->i_opencl_device);
    else
        return -1;
    return 0;
#undef INT
#undef FLOAT
#undef BOOL
#undef NOT_BOOL
}

// Returns 0 on success, -1 for a missing name, an unknown key or lack of memory for the key, and
// -2 for a bad or missing value. A return of -2 does not mean that the record is unchanged.
int zarn_param_set_by_name(zarn_param *p, const char *name, const char *value)
{
    if (!name)
        return -1;
    parse_state s = {0, 0};
    // Noted before "true" is put in its place: afterwards a missing value looks like a given one,
    // and a text key would take the word as its content.
    int b_no_value = !value;
    if (!value)
        value = "true";
    if (value[0] == '=')
        value++;

    /* "_" and "-" are the same in keys. */
    char *key_copy = NULL;
    const char *key = name;
    // The name belongs to the caller, so it is copied, and that only when there is something to
    // replace.
    if (strchr(name, '_')) {
        key_copy = zarn_strdup_aligned(name);
        if (!key_copy)
            return -1;
        for (char *c = key_copy; *c; c++)
            if (*c == '_')
                *c = '-';
        key = key_copy;
    }

    /* "no-" and "no" negate: the key takes the opposite boolean value. */
    if (!strncmp(key, "no-", 3) || !strncmp(key, "no", 2)) {
        // "no-psy" and "nopsy" both become "psy". "non-deterministic" loses its first two letters,
        // which is why set_field knows "n-deterministic". A new key that itself begins with "no"
        // could not be reached.
        key += key[2] == '-' ? 3 : 2;
        // A given value is inverted, so "no-psy=0" switches psy on. A key that expects a number
        // receives a word here, and its reader then fails unless it accepts false words.
        value = param_parse_bool(&s, value) ? "false" : "true";
    }

    int result;
    // An unknown key is reported as -1 even if its value was bad too.
    if (set_field(&s, p, key, value) < 0)
        result = -1;
    else if (s.b_error || (b_no_value && !s.b_boolean))
        result = -2;
    else
        result = 0;
    // key may point into this copy, so it has to live until set_field has returned.
    zarn_free_aligned(key_copy);
    return result;
}

// Frees the texts in which p differs from base and points them back at those of base. A differing
// pointer must come from strdup or malloc and be owned by p alone. Afterwards both records share
// their strings, so they must be freed through one of them at most.
void zarn_param_release_texts_over(zarn_param *p, const zarn_param *base)
{
    // This list and the next must name the same fields in the same order, as entries are paired by
    // index. A new text field has to be added to both.
    char **texts[] = {&p->psz_cqmfile,    &p->psz_log_file,      &p->psz_dump_yuv,
                      &p->rc.psz_stat_in, &p->rc.psz_stat_out,   &p->rc.psz_zones,
                      &p->psz_opencl_clbin, &p->psz_preinfo,     &p->psz_postinfo,
                      &p->psz_preopt,     &p->psz_postopt};
    const char *const base_texts[] = {base->psz_cqmfile,    base->psz_log_file,    base->psz_dump_yuv,
                                      base->rc.psz_stat_in, base->rc.psz_stat_out, base->rc.psz_zones,
                                      base->psz_opencl_clbin, base->psz_preinfo,   base->psz_postinfo,
                                      base->psz_preopt,     base->psz_postopt};
    for (int i = 0; i < ZARN_ARRAY_SIZE(texts); i++)
        if (*texts[i] != base_texts[i]) {
            free(*texts[i]);
            *texts[i] = (char *)base_texts[i];
        }
    // A set flag lets parse_opts free the field's string, so the flags must return to base's state
    // together with the pointers. The other bits, the level among them, stay as p has them.
    const int opts_texts = ZARN_OPTS_PREINFO | ZARN_OPTS_POSTINFO | ZARN_OPTS_PREOPT | ZARN_OPTS_POSTOPT;
    p->i_opts = (p->i_opts & ~opts_texts) | (base->i_opts & opts_texts);
}
