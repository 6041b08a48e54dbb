/*
 * param_preset.cpp: speed presets and content tunes. They run before the user's
 * own options are parsed, so every explicit option overrides them.
 */
#include "common/common.h"

#include <strings.h>

// Builds a parameter set in layers: library defaults first, then at most one preset, then the
// tunes in the order their string lists them. Later layers write over earlier ones, and some tunes
// scale or add to what the preset left, so the order cannot be swapped. Presets and tunes are both
// turned from text into an index that selects a switch case, so these constants must stay in step
// with the name tables. A name that matches nothing gives -1, with the layers applied so far left
// in the caller's structure.
enum { PRESET_ULTRAFAST, PRESET_SUPERFAST, PRESET_VERYFAST, PRESET_FASTER, PRESET_FAST,
       PRESET_MEDIUM, PRESET_SLOW, PRESET_SLOWER, PRESET_VERYSLOW, PRESET_PLACEBO, PRESET_COUNT };

/* Index of the preset a string names (a name in any case, or its position as a
 * single decimal number), or -1. */
static int preset_index(const char *preset)
{
    char *end;
    long number = strtol(preset, &end, 10);
    // The end pointer must have moved and must rest on the NUL, so "5" gives PRESET_MEDIUM while
    // "5x" goes on to the name search. "10" equals PRESET_COUNT, fails the range test and is then
    // tried as a name as well.
    if (end != preset && !*end && number >= 0 && number < PRESET_COUNT)
        return (int)number;
    for (int i = 0; i < PRESET_COUNT; i++)
        if (!strcasecmp(preset, zarn_preset_names[i]))
            return i;
    return -1;
}

// A case writes just the fields it names and the rest keep their defaults, so this must run on a
// freshly defaulted structure. An index outside the enum changes nothing.
static void apply_preset(zarn_param *p, int preset)
{
    switch (preset) {
    case PRESET_ULTRAFAST:
        p->i_frameref = 1;
        p->i_scenecut = 0;
        p->b_deblock = 0;
        p->b_cabac = 0;
        p->i_bframes = 0;
        p->i_b_adapt = 0;
        p->analyse.intra_partitions = 0;
        p->analyse.inter_partitions = 0;
        p->analyse.b_8x8dct = 0;
        p->analyse.i_me = ZARN_ME_DIA;
        p->analyse.i_subme = 0;
        p->analyse.b_mixed_refs = 0;
        p->analyse.i_trellis = 0;
        p->analyse.i_weightp = ZARN_WEIGHTP_NONE;
        p->analyse.b_weightb = 0;
        p->rc.i_aq_mode = 0;
        p->rc.i_rc_lookahead = 0;
        p->rc.b_mbtree = 0;
        break;
    case PRESET_SUPERFAST:
        p->i_frameref = 1;
        // A plain assignment drops whatever other partitions the defaults had enabled, whereas the
        // slower presets use |= to extend that set.
        p->analyse.inter_partitions = ZARN_ANALYSE_I4x4 | ZARN_ANALYSE_I8x8;
        p->analyse.i_me = ZARN_ME_DIA;
        p->analyse.i_subme = 1;
        p->analyse.b_mixed_refs = 0;
        p->analyse.i_trellis = 0;
        p->analyse.i_weightp = ZARN_WEIGHTP_SIMPLE;
        p->rc.i_rc_lookahead = 0;
        p->rc.b_mbtree = 0;
        break;
    case PRESET_VERYFAST:
        p->i_frameref = 1;
        p->analyse.i_me = ZARN_ME_HEX;
        p->analyse.i_subme = 2;
        p->analyse.b_mixed_refs = 0;
        p->analyse.i_trellis = 0;
        p->analyse.i_weightp = ZARN_WEIGHTP_SIMPLE;
        p->rc.i_rc_lookahead = 10;
        break;
    case PRESET_FASTER:
        p->i_frameref = 2;
        p->analyse.i_subme = 4;
        p->analyse.b_mixed_refs = 0;
        p->analyse.i_weightp = ZARN_WEIGHTP_SIMPLE;
        p->rc.i_rc_lookahead = 20;
        break;
    case PRESET_FAST:
        p->i_frameref = 2;
        p->analyse.i_subme = 6;
        p->analyse.i_weightp = ZARN_WEIGHTP_SIMPLE;
        p->rc.i_rc_lookahead = 30;
        break;
    // Medium is the default set as it stands, so there is nothing to write.
    case PRESET_MEDIUM:
        break;
    case PRESET_SLOW:
        p->i_frameref = 5;
        p->i_b_adapt = ZARN_B_ADAPT_TRELLIS;
        p->analyse.i_me = ZARN_ME_UMH;
        p->analyse.i_subme = 8;
        p->analyse.i_direct = ZARN_DIRECT_PRED_AUTO;
        p->rc.i_rc_lookahead = 50;
        break;
    case PRESET_SLOWER:
        p->i_frameref = 8;
        p->i_b_adapt = ZARN_B_ADAPT_TRELLIS;
        p->analyse.i_me = ZARN_ME_UMH;
        p->analyse.i_subme = 9;
        p->analyse.i_direct = ZARN_DIRECT_PRED_AUTO;
        p->analyse.inter_partitions |= ZARN_ANALYSE_P4x4;
        p->analyse.i_trellis = 2;
        p->rc.i_rc_lookahead = 60;
        break;
    case PRESET_VERYSLOW:
        p->i_frameref = 16;
        p->i_bframes = 8;
        p->i_b_adapt = ZARN_B_ADAPT_TRELLIS;
        p->analyse.i_me = ZARN_ME_UMH;
        p->analyse.i_me_range = 24;
        p->analyse.i_subme = 10;
        p->analyse.i_direct = ZARN_DIRECT_PRED_AUTO;
        p->analyse.inter_partitions |= ZARN_ANALYSE_P4x4;
        p->analyse.i_trellis = 2;
        p->rc.i_rc_lookahead = 60;
        break;
    case PRESET_PLACEBO:
        p->i_frameref = 16;
        p->i_bframes = 16;
        p->i_b_adapt = ZARN_B_ADAPT_TRELLIS;
        p->analyse.i_me = ZARN_ME_TESA;
        p->analyse.i_me_range = 24;
        p->analyse.i_subme = 11;
        p->analyse.i_direct = ZARN_DIRECT_PRED_AUTO;
        p->analyse.inter_partitions |= ZARN_ANALYSE_P4x4;
        p->analyse.b_fast_pskip = 0;
        p->analyse.i_trellis = 2;
        p->rc.i_rc_lookahead = 60;
        break;
    }
}

static void double_refs(zarn_param *p)
{
    // A single reference stays single, so the fastest presets keep that saving; from 2 upwards the
    // count doubles, as when the 5 of the slow preset becomes 10. Zero or less becomes 1.
    p->i_frameref = p->i_frameref < 2 ? 1 : p->i_frameref * 2;
}

// Negative offsets weaken the H.264 loop filter and positive ones strengthen it. They are
// assigned, not added to earlier values.
static void set_deblock_offsets(zarn_param *p, int alpha, int beta)
{
    p->i_deblock_alpha_offset = alpha;
    p->i_deblock_beta_offset = beta;
}

enum { TUNE_FILM, TUNE_ANIMATION, TUNE_GRAIN, TUNE_STILLIMAGE, TUNE_PSNR, TUNE_SSIM,
       TUNE_FASTDECODE, TUNE_ZEROLATENCY, TUNE_TOUHOU, TUNE_COUNT };

/* Psy tunes each set their own view of what looks good; only one may apply. */
static int tune_is_psy(int tune)
{
    // Written as an exclusion, so a tune added to the enum counts as psy unless it is listed here.
    // PSNR and SSIM count too, although they switch b_psy off.
    return tune != TUNE_FASTDECODE && tune != TUNE_ZEROLATENCY;
}

static void apply_tune(zarn_param *p, int tune)
{
    switch (tune) {
    case TUNE_FILM:
        set_deblock_offsets(p, -1, -1);
        p->analyse.f_psy_rd_trellis = 0.15f;
        break;
    case TUNE_ANIMATION:
        double_refs(p);
        set_deblock_offsets(p, 1, 1);
        p->analyse.f_psy_rd = 0.4f;
        p->rc.f_aq_strength = 0.6f;
        // Relative to the preset: the 8 B-frames of veryslow become 10. Tunes run in string order,
        // so a zero-latency tune placed after this one still ends with 0.
        p->i_bframes += 2;
        break;
    case TUNE_GRAIN:
        set_deblock_offsets(p, -2, -2);
        p->analyse.f_psy_rd_trellis = 0.25f;
        p->analyse.b_dct_decimate = 0;
        p->rc.f_ip_factor = 1.1f;
        p->rc.f_pb_factor = 1.1f;
        p->rc.f_aq_strength = 0.5f;
        p->analyse.i_deadzone[0] = 6;
        p->analyse.i_deadzone[1] = 6;
        p->rc.f_qcomp = 0.8f;
        break;
    case TUNE_STILLIMAGE:
        set_deblock_offsets(p, -3, -3);
        p->analyse.f_psy_rd = 2.0f;
        p->analyse.f_psy_rd_trellis = 0.7f;
        p->rc.f_aq_strength = 1.2f;
        break;
    case TUNE_PSNR:
        p->rc.i_aq_mode = ZARN_AQ_NONE;
        p->analyse.b_psy = 0;
        break;
    case TUNE_SSIM:
        p->rc.i_aq_mode = ZARN_AQ_AUTOVARIANCE;
        p->analyse.b_psy = 0;
        break;
    case TUNE_FASTDECODE:
        // The loop filter, CABAC and weighted prediction all cost the decoder time, so they are
        // given up here at the expense of compression.
        p->b_deblock = 0;
        p->b_cabac = 0;
        p->analyse.b_weightb = 0;
        p->analyse.i_weightp = ZARN_WEIGHTP_NONE;
        break;
    case TUNE_ZEROLATENCY:
        // Lookahead and B-frames both hold frames back before they can be output, since a B-frame
        // may need a later frame coded first. MB-tree is switched off together with the lookahead,
        // as in the two fastest presets.
        p->rc.i_rc_lookahead = 0;
        p->i_sync_lookahead = 0;
        p->i_bframes = 0;
        p->b_sliced_threads = 1;
        p->b_variable_rate_input = 0;
        p->rc.b_mbtree = 0;
        break;
    case TUNE_TOUHOU:
        double_refs(p);
        set_deblock_offsets(p, -1, -1);
        p->analyse.f_psy_rd_trellis = 0.2f;
        p->rc.f_aq_strength = 1.3f;
        // 4x4 blocks are a further split of 8x8 ones in P macroblocks, so they are added only
        // where 8x8 is already on. After ultrafast, whose mask is 0, nothing is added.
        if (p->analyse.inter_partitions & ZARN_ANALYSE_P8x8)
            p->analyse.inter_partitions |= ZARN_ANALYSE_P4x4;
        break;
    }
}

/* The tune a token selects: the first name the token begins with, or -1. */
static int tune_index(const char *token)
{
    // The comparison length is that of the table name, so a token with extra characters after the
    // name still matches, while a shortened one does not. If one name began another, the earlier
    // entry would win.
    for (int i = 0; i < TUNE_COUNT; i++)
        if (!strncasecmp(token, zarn_tune_names[i], strlen(zarn_tune_names[i])))
            return i;
    return -1;
}

static int apply_tunes(zarn_param *p, const char *tunes)
{
    // strtok_r writes NULs into the string it splits, so it works on a private copy that both
    // exits after this point must free.
    char *copy = zarn_strdup_aligned(tunes);
    if (!copy)
        return -1;
    int b_psy_applied = 0;
    char *save = NULL;
    // Runs of separators yield no empty tokens, so a string made only of separators applies
    // nothing and succeeds.
    for (char *token = strtok_r(copy, ",./-+", &save); token; token = strtok_r(NULL, ",./-+", &save)) {
        int tune = tune_index(token);
        if (tune < 0) {
            zarn_log_message(NULL, ZARN_LOG_ERROR, "invalid tune '%s'\n", token);
            zarn_free_aligned(copy);
            return -1;
        }
        if (tune_is_psy(tune)) {
            // The first psy tune wins. A later one, even the same tune repeated, is skipped with a
            // warning instead of failing the call, and the remaining tokens are still handled.
            if (b_psy_applied) {
                zarn_log_message(NULL, ZARN_LOG_WARNING, "only 1 psy tuning can be used: ignoring tune %s\n",
                                 token);
                continue;
            }
            b_psy_applied = 1;
        }
        apply_tune(p, tune);
    }
    zarn_free_aligned(copy);
    return 0;
}

int zarn_param_default_with_preset(zarn_param *p, const char *preset, const char *tune)
{
    // Must come first, because presets and tunes leave many fields untouched. A null preset keeps
    // these defaults, and a null tune skips the last layer.
    zarn_param_default(p);
    if (preset) {
        int index = preset_index(preset);
        if (index < 0) {
            zarn_log_message(NULL, ZARN_LOG_ERROR, "invalid preset '%s'\n", preset);
            return -1;
        }
        apply_preset(p, index);
    }
    if (tune && apply_tunes(p, tune) < 0)
        return -1;
    return 0;
}
