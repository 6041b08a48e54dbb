/*
 * setup.cpp: choosing and opening the output and the input, the time base, the
 * filter chain, and the stream properties handed to the encoder.
 */
#include "frontend/cli/cli.h"

#include <errno.h>
#include <strings.h>
#include <sys/stat.h>

// Prepares an encode: set_up_stream opens the output, then the input, settles frame rate and time
// base, builds the filter chain and copies the outcome into the encoder parameters. The steps
// share cli_opt, which holds the requested settings, and cli_state, which holds what is open.
// st->info starts from the options, is passed to the input module, the time base step and the
// filters in turn, and is then read back into opt->param. Each step relies on the one before it,
// so the order is fixed. On failure set_up_stream returns -1 and leaves what it opened in st,
// where b_output_open and b_chain record how far it got.
static const struct {
    const char *name;
    const input_module *module;
} input_modules[] = {
    {"raw", &raw_input},
    {"y4m", &y4m_input},
    {"avs", &avs_input},
#if ZARN_HAVE_LAVF
    {"lavf", &lavf_input},
#endif
};

// Matches the name without regard to case. The result is NULL for an unknown name, and also for
// "lavf" in a build without ZARN_HAVE_LAVF, so callers must test it.
const input_module *find_input_module(const char *name)
{
    for (int i = 0; i < ZARN_ARRAY_SIZE(input_modules); i++)
        if (!strcasecmp(name, input_modules[i].name))
            return input_modules[i].module;
    return NULL;
}

/* Tries one module; 0 when it opened the input. */
static int try_input(cli_state *st, const char *name, const char *file, input_options *opt)
{
    const input_module *m = find_input_module(name);
    if (!m)
        return -1;
    // A module that fails may already have written part of the info. Putting the saved copy back
    // lets the next module start from the same defaults that set_up_stream filled in.
    stream_info saved = st->info;
    if (m->open_file(file, &st->input_handle, &st->info, opt)) {
        st->info = saved;
        return -1;
    }
    st->input = m;
    // Stores the pointer, not a copy, so the name has to outlive st; the calls here pass string
    // literals.
    st->demuxer_name = name;
    return 0;
}

static int open_output(cli_opt *opt, cli_state *st)
{
    const char *muxer = opt->muxer;
    const char *ext = get_filename_extension(opt->output_name);
    // With "-" there is no extension to judge by, so "auto" stays as it is, matches no container
    // below and ends up as raw output. An unknown extension ends there too.
    if (strcmp(opt->output_name, "-") && !strcasecmp(muxer, "auto"))
        muxer = ext;
    if (!strcasecmp(muxer, "mp4"))
        st->output = mp4_output;
    else if (!strcasecmp(muxer, "mkv"))
        st->output = mkv_output;
    else if (!strcasecmp(muxer, "flv"))
        st->output = flv_output;
    else
        st->output = raw_output;
    // The output is a struct copy and structs cannot be compared with ==, so the open_file pointer
    // serves to tell which muxer was picked.
    if (st->output.open_file != raw_output.open_file) {
        /* the containers carry the units with their sizes and the headers once */
        opt->param.b_annexb = 0;
        opt->param.b_repeat_headers = 0;
    }
    if (st->output.open_file == mp4_output.open_file && opt->param.i_nal_hrd == ZARN_NAL_HRD_CBR) {
        cli_log("zarn", ZARN_LOG_WARNING, "cbr nal-hrd is not compatible with mp4\n");
        opt->param.i_nal_hrd = ZARN_NAL_HRD_VBR;
    }
    if (st->output.open_file(opt->output_name, &st->output_handle, &opt->output_opt)) {
        cli_log("zarn", ZARN_LOG_ERROR, "could not open output file `%s'\n", opt->output_name);
        return -1;
    }
    // Set after a successful open, so st->output_handle counts as valid only when this flag is
    // set.
    st->b_output_open = 1;
    return 0;
}

/* Whether the input is a regular file (a file that cannot be examined counts as
 * one); named pipes and standard input are not. */
static int input_is_regular(const char *name)
{
    struct stat st;
    int candidate;
    // Decides by name first. When stat fails, the name still counts as a candidate unless it is a
    // named pipe, which leaves the last word to the open below.
    if (zarn_stat_utf8(name, &st))
        candidate = !zarn_path_is_named_pipe(name);
    else
        candidate = S_ISREG(st.st_mode);
    // Must come before the fopen: opening a pipe for reading can block until a writer appears, and
    // would disturb a stream meant for the input module.
    if (!candidate)
        return 0;
    // A file that cannot be opened is reported as regular, so open_input still tries the modules
    // that want a regular file and the error comes from there.
    FILE *f = zarn_fopen_utf8(name, "r");
    if (!f)
        return 1;
    int regular = is_regular_file(f);
    fclose(f);
    return regular;
}

static int open_input(cli_opt *opt, cli_state *st)
{
    const char *name = opt->input_name;
    int b_auto = !strcasecmp(opt->demuxer, "auto");
    const char *module = opt->demuxer;
    // Stays empty when a demuxer was named explicitly, so the extension tests below take effect
    // with the automatic choice alone; an explicit "lavf" on a .d2v file is not diverted to avs.
    const char *ext = "";
    int b_regular;
    if (b_auto) {
        if (!strcmp(name, "-")) {
            module = "raw";
            b_regular = 0;
        } else {
            ext = get_filename_extension(name);
            module = ext;
            b_regular = input_is_regular(name);
        }
    } else
        b_regular = strcmp(name, "-") ? input_is_regular(name) : 0;

    input_options *iopt = &opt->input_opt;
    const char *chosen;
    // The first three branches merely choose a name, and the open happens after the chain. The
    // last branch opens while choosing. For example, "clip.mkv" on auto tries lavf, then avs if
    // the file is regular, then raw, while an explicit demuxer that lands here gets lavf and no
    // fallback.
    if (!strcasecmp(module, "avs") || !strcasecmp(ext, "d2v") || !strcasecmp(ext, "dga") ||
        !strcasecmp(ext, "dgi") || !strcasecmp(ext, "vpy"))
        chosen = "avs";
    else if (!strcasecmp(module, "y4m"))
        chosen = "y4m";
    else if (!strcasecmp(module, "raw") || !strcasecmp(ext, "yuv"))
        chosen = "raw";
    else {
        /* Libav first; with the automatic choice, the others after it */
        if (!try_input(st, "lavf", name, iopt))
            chosen = "lavf";
        else if (!b_auto) {
            cli_log("zarn", ZARN_LOG_ERROR, "could not open input file `%s'\n", name);
            return -1;
        } else if (b_regular && !try_input(st, "avs", name, iopt))
            chosen = "avs";
        else if (!try_input(st, "raw", name, iopt))
            chosen = "raw";
        else {
            cli_log("zarn", ZARN_LOG_ERROR, "could not open input file `%s' via any method!\n", name);
            return -1;
        }
    }
    // st->input is already set if the last branch above opened the file, and this test keeps it
    // from being opened twice. It relies on st->input being NULL on entry.
    if (!st->input && try_input(st, chosen, name, iopt)) {
        cli_log("zarn", ZARN_LOG_ERROR, "could not open input file `%s'\n", name);
        return -1;
    }
    // A copy of the module's table of functions; set_up_time_base may then wrap the timecode and
    // thread layers around it, so this has to be done before that step.
    cli_input = *st->input;
    return 0;
}

static const char *const colmatrix_names[] = {"GBR",      "bt709",    "undef", "",      "fcc",  "bt470bg",
                                              "smpte170m", "smpte240m", "YCgCo", "bt2020nc", "bt2020c", NULL};

static const char *colmatrix_name(int index)
{
    if (index < 0)
        return "undef";
    for (int i = 0; colmatrix_names[i]; i++)
        if (i == index)
            return colmatrix_names[i][0] ? colmatrix_names[i] : "???";
    return "???";
}

/* "<num>/<den>" or "<den>"; -1 when no number is there. */
static int parse_timebase(const char *text, uint64_t *num, uint64_t *den, int *count)
{
    char *end;
    errno = 0;
    // strtoull by itself would accept leading blanks and a sign, so the first character must be a
    // digit.
    if (*text < '0' || *text > '9')
        return -1;
    // Overflow is turned into UINT64_MAX rather than an error, so the caller reports the value as
    // exceeding the maximum instead of as malformed text.
    uint64_t a = strtoull(text, &end, 10);
    if (errno)
        a = UINT64_MAX;
    *count = 1;
    *num = a;
    // A slash counts only with a digit after it. "1001/30000" gives 1001, 30000 and a count of 2;
    // "25/" leaves end on the slash and is refused by the return below.
    if (*end == '/' && end[1] >= '0' && end[1] <= '9') {
        errno = 0;
        uint64_t b = strtoull(end + 1, &end, 10);
        *den = errno ? UINT64_MAX : b;
        *count = 2;
    }
    return *end ? -1 : 0;
}

static int set_up_time_base(cli_opt *opt, cli_state *st)
{
    stream_info *info = &st->info;
    zarn_param *param = &opt->param;
    uint64_t tb_num = 0, tb_den = 0;
    int tb_count = 0;
    if (opt->input_opt.psz_timebase) {
        /* the text is checked first, so that a bad one is named whatever the input */
        const char *text = opt->input_opt.psz_timebase;
        // A single number is stored in tb_num although it means the denominator; it is moved to
        // its place further down. The checks here hold for both readings.
        if (parse_timebase(text, &tb_num, &tb_den, &tb_count) || !tb_num || (tb_count == 2 && !tb_den)) {
            cli_log("zarn", ZARN_LOG_ERROR, "invalid argument: timebase = %s\n", text);
            return -1;
        }
        if (tb_num > UINT32_MAX || (tb_count == 2 && tb_den > UINT32_MAX)) {
            cli_log("zarn", ZARN_LOG_ERROR, "timebase you specified exceeds H.264 maximum\n");
            return -1;
        }
    }
    // Timecodes supply the frame times themselves, so a fixed --fps contradicts them. A time base
    // given along with them is not applied below; timecode_input receives it through input_opt.
    if (opt->tcfile_in) {
        if (opt->b_user_fps) {
            cli_log("zarn", ZARN_LOG_ERROR, "--fps + --tcfile-in is incompatible.\n");
            return -1;
        }
        if (timecode_input.open_file(opt->tcfile_in, &st->input_handle, info, &opt->input_opt)) {
            cli_log("zarn", ZARN_LOG_ERROR, "timecode input failed\n");
            return -1;
        }
        cli_wrap_input(&timecode_input);
    } else if (opt->input_opt.psz_timebase && !info->b_vfr) {
        cli_log("zarn", ZARN_LOG_ERROR, "--timebase is incompatible with cfr input\n");
        return -1;
    }
    // Comes after the timecode layer, so the thread layer wraps that as well. A thread count of 0
    // is treated as several when there are at least two processors; a count of 1 needs
    // b_thread_input.
    if (info->b_thread_safe &&
        (opt->b_thread_input || param->i_threads > 1 || (!param->i_threads && zarn_processor_count() >= 2))) {
        if (thread_input.open_file(NULL, &st->input_handle, info, NULL)) {
            cli_log("zarn", ZARN_LOG_ERROR, "threaded input failed\n");
            return -1;
        }
        cli_wrap_input(&thread_input);
    }

    if (param->vui.i_sar_width > 0 && param->vui.i_sar_height > 0) {
        info->i_sar_width = param->vui.i_sar_width;
        info->i_sar_height = param->vui.i_sar_height;
    }
    if (opt->b_user_fps) {
        info->i_fps_num = param->i_fps_num;
        info->i_fps_den = param->i_fps_den;
    }
    if (!info->i_fps_num || !info->i_fps_den) {
        cli_log("zarn", ZARN_LOG_ERROR, "invalid frame rate %u/%u\n", info->i_fps_num, info->i_fps_den);
        return -1;
    }
    // At a constant rate one tick lasts one frame, so the time base is the inverse of the rate:
    // 30000/1001 fps gives 1001/30000. It is derived after the --fps override so that it follows
    // the final rate.
    if (!info->b_vfr) {
        info->i_timebase_num = info->i_fps_den;
        info->i_timebase_den = info->i_fps_num;
    }
    if (opt->input_opt.psz_timebase && !opt->tcfile_in) {
        const char *text = opt->input_opt.psz_timebase;
        uint64_t num = tb_num, den = tb_den;
        // With one number the numerator comes from the input: "90000" on a time base of 1001/30000
        // becomes 1001/90000.
        if (tb_count == 1) {
            den = num;
            num = info->i_timebase_num;
        }
        if (!num || !den || !info->i_timebase_num || !info->i_timebase_den) {
            cli_log("zarn", ZARN_LOG_ERROR, "invalid argument: timebase = %s\n", text);
            return -1;
        }
        // Old ticks times this factor give new ticks. Going from 1/1000 to 1/90000 yields 90, so
        // timestamp 40 becomes 3600. It must be computed before the old time base is overwritten
        // below.
        st->timebase_convert_multiplier = ((double)info->i_timebase_num / num) *
                                          ((double)den / info->i_timebase_den);
        info->i_timebase_num = (uint32_t)num;
        info->i_timebase_den = (uint32_t)den;
        info->b_vfr = 1;
    }
    if (!info->i_timebase_num || !info->i_timebase_den) {
        cli_log("zarn", ZARN_LOG_ERROR, "invalid time base %u/%u\n", info->i_timebase_num,
                info->i_timebase_den);
        return -1;
    }
    if (opt->b_user_interlaced) {
        info->b_interlaced = param->b_interlaced;
        info->b_tff = param->b_tff;
    }
    // -1 means no range was requested, and what the input reported stands.
    if (opt->input_opt.i_input_range != -1)
        info->b_fullrange = opt->input_opt.i_input_range;
    return 0;
}

// Appends to the end of the chain: st->chain, st->filter and st->info are passed by address, so
// the order of calls is the order in which pictures pass through the filters.
static int add_filter(cli_state *st, cli_opt *opt, const char *name, char *options)
{
    return open_filter_by_name(name, &st->chain, &st->filter, &st->info, &opt->param, options);
}

static int build_filter_chain(cli_opt *opt, cli_state *st)
{
    zarn_param *param = &opt->param;
    stream_info *info = &st->info;
    register_filters();
    // The source filter takes the input handle as its start, so the timecode and thread layers
    // must already be in place.
    st->chain = st->input_handle;
    if (add_filter(st, opt, "source", NULL))
        return -1;
    st->b_chain = 1;
    // An array rather than a literal, because the options are passed as writable text.
    char normcsp[] = "normcsp";
    if (add_filter(st, opt, "resize", normcsp) || add_filter(st, opt, "fix_vfr_pts", NULL))
        return -1;

    if (opt->vf && *opt->vf) {
        char **filters = split_text(opt->vf, '/', 0);
        for (int i = 0; filters[i]; i++) {
            char **parts = split_text(filters[i], ':', 2);
            const char *name = parts[0] ? parts[0] : "";
            int fail;
            if (filter_is_internal(name)) {
                cli_log("zarn", ZARN_LOG_ERROR, "the %s filter is internal and cannot be used in --vf\n",
                        name);
                fail = 1;
            } else {
                char empty[] = "";
                fail = add_filter(st, opt, name, parts[0] && parts[1] ? parts[1] : empty);
            }
            // name and the options point into parts, so it can be freed only after the filter has
            // opened and the message is printed.
            free_text_list(parts);
            if (fail) {
                free_text_list(filters);
                return -1;
            }
        }
        free_text_list(filters);
    }

    // Taken from the end of the chain, after user filters may have changed the size. If either
    // dimension is already set, both are left alone.
    if (!param->i_width && !param->i_height) {
        param->i_width = info->i_width;
        param->i_height = info->i_height;
    }
    int value = info->i_csp & ZARN_CSP_MASK;
    // Keeps the chain's layout when it already belongs to the requested family, which avoids a
    // needless conversion. For I420 output, NV21 stays NV21, while a value outside that range
    // becomes I420. This must precede the resize below, which is handed param.
    switch (opt->output_csp) {
    case ZARN_CSP_I420: param->i_csp = value >= ZARN_CSP_I420 && value <= ZARN_CSP_NV21 ? value : ZARN_CSP_I420; break;
    case ZARN_CSP_I422: param->i_csp = value >= ZARN_CSP_I422 && value <= ZARN_CSP_V210 ? value : ZARN_CSP_I422; break;
    case ZARN_CSP_I444: param->i_csp = value >= ZARN_CSP_I444 && value <= ZARN_CSP_YV24 ? value : ZARN_CSP_I444; break;
    case ZARN_CSP_RGB: param->i_csp = value >= ZARN_CSP_BGR && value <= ZARN_CSP_RGB ? value : ZARN_CSP_RGB; break;
    default: param->i_csp = value; break;
    }
    param->i_csp |= info->i_csp & ZARN_CSP_FLAG_16BIT;
    if (param->vui.b_fullrange == -1)
        param->vui.b_fullrange = info->b_fullrange;

    char depth[32];
    snprintf(depth, sizeof(depth), "bit_depth=%d", ZARN_BIT_DEPTH);
    if (add_filter(st, opt, "resize", NULL) || add_filter(st, opt, "depth", depth))
        return -1;
    /* The pictures are in the sample width the depth filter hands out, not in
     * the one of the chain before it. */
    param->i_csp = (param->i_csp & ~ZARN_CSP_FLAG_16BIT) | (info->i_csp & ZARN_CSP_FLAG_16BIT);
    return 0;
}

/* Largest decoded-picture buffer of each level, in macroblocks. */
static const struct {
    int level_idc;
    int dpb_mbs;
} level_dpb[] = {
    {10, 396},    {9, 396},     {11, 900},    {12, 2376},   {13, 2376},   {20, 2376},
    {21, 4752},   {22, 8100},   {30, 8100},   {31, 18000},  {32, 20480},  {40, 32768},
    {41, 32768},  {42, 34816},  {50, 110400}, {51, 184320}, {52, 184320},
};

// The output goes first because open_output may change encoder parameters, and a bad output name
// is reported before any input is opened.
int set_up_stream(cli_opt *opt, cli_state *st)
{
    zarn_param *param = &opt->param;
    stream_info *info = &st->info;

    if (open_output(opt, st))
        return -1;

    // These are defaults for the input module, which receives this struct; try_input returns to
    // them after a failed attempt.
    memset(info, 0, sizeof(*info));
    info->i_colormatrix = param->vui.i_colormatrix;
    info->i_csp = param->i_csp;
    info->i_fps_num = param->i_fps_num;
    info->i_fps_den = param->i_fps_den;
    info->b_fullrange = opt->input_opt.i_input_range == 1;
    info->b_interlaced = param->b_interlaced;
    if (param->vui.i_sar_width > 0 && param->vui.i_sar_height > 0) {
        info->i_sar_width = param->vui.i_sar_width;
        info->i_sar_height = param->vui.i_sar_height;
    }
    info->b_tff = param->b_tff;
    info->b_vfr = param->b_variable_rate_input;

    input_options *iopt = &opt->input_opt;
    iopt->i_seek = opt->i_seek;
    iopt->b_progress = opt->b_progress;
    iopt->i_output_csp = opt->output_csp;
    iopt->i_demuxer_threads = zarn_clip3(iopt->i_demuxer_threads, 1, 128);

    if (open_input(opt, st))
        return -1;
    zarn_gcd_reduce(&info->i_sar_width, &info->i_sar_height);
    // Runs before the reduction, so the fraction is brought to lowest terms in its corrected form.
    if (!param->b_no_fps_correction)
        zarn_fps_snap_ntsc(&info->i_fps_num, &info->i_fps_den);
    zarn_gcd_reduce(&info->i_fps_num, &info->i_fps_den);
    cli_log(st->demuxer_name, ZARN_LOG_INFO, "%dx%d%c %u:%u @ %u/%u fps (%cfr)\n", info->i_width,
            info->i_height, info->b_interlaced ? 'i' : 'p', info->i_sar_width, info->i_sar_height,
            info->i_fps_num, info->i_fps_den, info->b_vfr ? 'v' : 'c');
    cli_log(st->demuxer_name, ZARN_LOG_INFO, "color matrix: %s\n", colmatrix_name(info->i_colormatrix));

    if (set_up_time_base(opt, st) || build_filter_chain(opt, st))
        return -1;

    // Read back only now, since the filters were given info and may have changed it. The same
    // reason calls for the zero test below, although set_up_time_base made one earlier.
    param->i_timebase_num = info->i_timebase_num;
    param->i_timebase_den = info->i_timebase_den;
    param->b_variable_rate_input = info->b_vfr;
    param->i_fps_num = info->i_fps_num;
    param->i_fps_den = info->i_fps_den;
    param->vui.i_colormatrix = info->i_colormatrix;
    param->vui.i_sar_width = (int)info->i_sar_width;
    param->vui.i_sar_height = (int)info->i_sar_height;
    if (!param->i_fps_num || !param->i_fps_den || !param->i_timebase_num || !param->i_timebase_den) {
        cli_log("zarn", ZARN_LOG_ERROR, "invalid frame rate %u/%u or time base %u/%u\n", param->i_fps_num,
                param->i_fps_den, param->i_timebase_num, param->i_timebase_den);
        return -1;
    }

    // A zero here means an unknown length or nothing left after the seek, and then a requested
    // limit is used as it stands. With 500 frames, a seek of 100 and a limit of 250, n goes from
    // 400 to 250; without a limit it stays 400.
    int64_t n = (int64_t)info->i_num_frames - opt->i_seek;
    if (n < 0)
        n = 0;
    if (param->i_frames_to_encode > 0 && (n == 0 || n > param->i_frames_to_encode))
        n = param->i_frames_to_encode;
    param->i_frames_to_encode = (int)n;

    // An explicit choice by the user wins; otherwise the input's field order is adopted, with
    // b_tff normalised to 0 or 1.
    if (!opt->b_user_interlaced && info->b_interlaced) {
        cli_log("zarn", ZARN_LOG_WARNING,
                "input appears to be interlaced, enabling %cff interlaced mode.\n"
                "                If you want otherwise, use --no-interlaced or --%cff\n",
                info->b_tff ? 't' : 'b', info->b_tff ? 'b' : 't');
        param->b_interlaced = 1;
        param->b_tff = !!info->b_tff;
    }

    // The 16-bit flag is masked off so that the range test sees the bare colour space. RGB
    // defaults to full range here, overriding a value taken from the input, and an explicit
    // request for limited range is refused.
    int csp = param->i_csp & ZARN_CSP_MASK;
    if (csp >= ZARN_CSP_BGR && csp <= ZARN_CSP_RGB) {
        if (opt->input_opt.i_output_range == -1)
            param->vui.b_fullrange = 1;
        else if (opt->input_opt.i_output_range == 0) {
            cli_log("zarn", ZARN_LOG_ERROR, "RGB must be PC range");
            return -1;
        }
    }

    // Lowers the reference count until it fits the level. 1920x1080 rounds up to 120 x 68 = 8160
    // macroblocks; level 40 allows 32768, so 16 references drop to 4 (32640). It never goes below
    // 1, and a level missing from the table leaves the count alone.
    if (!opt->b_user_ref) {
        for (int i = 0; i < ZARN_ARRAY_SIZE(level_dpb); i++)
            if (level_dpb[i].level_idc == param->i_level_idc) {
                // Widened to 64 bits so that large dimensions do not overflow the product.
                int64_t mbs = (int64_t)((param->i_width + 15) >> 4) * ((param->i_height + 15) >> 4);
                while (param->i_frameref > 1 && param->i_frameref * mbs > level_dpb[i].dpb_mbs)
                    param->i_frameref--;
                break;
            }
    }
    return 0;
}
