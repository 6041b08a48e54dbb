/*
 * options.cpp: the command line, read twice with getopt_long: the first pass
 * takes only --preset and --tune, which must apply before every other option;
 * the second pass reads everything, handling the front end's own options and
 * handing the rest to the library's parameter parser by their long names.
 */
#include "frontend/cli/cli.h"

#include <getopt.h>
#include <strings.h>

// These are the values getopt_long returns for long options that have no short letter. Counting
// starts at 256, above the code of any single character, so none of them can be mistaken for a
// letter such as 'q' or for the '?' of a failed match.
enum {
    OPT_FRAMES = 256,
    OPT_SEEK,
    OPT_QPFILE,
    OPT_THREAD_INPUT,
    OPT_QUIET,
    OPT_NOPROGRESS,
    OPT_LONGHELP,
    OPT_PROFILE,
    OPT_PRESET,
    OPT_TUNE,
    OPT_DEVICE,
    OPT_SLOWFIRSTPASS,
    OPT_FULLHELP,
    OPT_FPS,
    OPT_MUXER,
    OPT_DEMUXER,
    OPT_DECODER,
    OPT_INDEX,
    OPT_INTERLACED,
    OPT_NO_FPS_CORRECTION,
    OPT_TCFILE_IN,
    OPT_TCFILE_OUT,
    OPT_TIMEBASE,
    OPT_PULLDOWN,
    OPT_LOG_LEVEL,
    OPT_STYLISH,
    OPT_LOG_FILE,
    OPT_LOG_FILE_LEVEL,
    OPT_DEMUXER_THREADS,
    OPT_VIDEO_FILTER,
    OPT_INPUT_FMT,
    OPT_INPUT_RES,
    OPT_INPUT_CSP,
    OPT_INPUT_DEPTH,
    OPT_DTS_COMPRESS,
    OPT_OUTPUT_CSP,
    OPT_INPUT_RANGE,
    OPT_RANGE,
    OPT_COLORMATRIX
};

// A colon marks a letter that takes an argument. A letter that is forwarded to the library must
// also be the val of a row in long_options, because its long name is looked up there: -q 20 is
// passed on as "qp" with "20".
static const char short_options[] = "8A:B:b:f:hI:i:m:o:p:q:r:t:Vvw";

// A row whose val is 0 has no case of its own in parse_options and is forwarded under the name in
// the row. Rows may share a val when one case serves them all, as --stdout and --muxer do.
// getopt_long also accepts an unambiguous abbreviation, and the row still supplies the full name.
// The closing row of nulls ends the scan in getopt_long and in the loops below.
static const struct option long_options[] = {
    {"help", no_argument, NULL, 'h'},
    {"longhelp", no_argument, NULL, OPT_LONGHELP},
    {"fullhelp", no_argument, NULL, OPT_FULLHELP},
    {"version", no_argument, NULL, 'V'},
    {"profile", required_argument, NULL, OPT_PROFILE},
    {"preset", required_argument, NULL, OPT_PRESET},
    {"tune", required_argument, NULL, OPT_TUNE},
    {"slow-firstpass", no_argument, NULL, OPT_SLOWFIRSTPASS},
    {"bitrate", required_argument, NULL, 'B'},
    {"bframes", required_argument, NULL, 'b'},
    {"b-adapt", required_argument, NULL, 0},
    {"no-b-adapt", no_argument, NULL, 0},
    {"b-bias", required_argument, NULL, 0},
    {"b-pyramid", required_argument, NULL, 0},
    {"open-gop", no_argument, NULL, 0},
    {"bluray-compat", no_argument, NULL, 0},
    {"avcintra-class", required_argument, NULL, 0},
    {"min-keyint", required_argument, NULL, 'i'},
    {"keyint", required_argument, NULL, 'I'},
    {"intra-refresh", no_argument, NULL, 0},
    {"scenecut", required_argument, NULL, 0},
    {"no-scenecut", no_argument, NULL, 0},
    {"nf", no_argument, NULL, 0},
    {"no-deblock", no_argument, NULL, 0},
    {"filter", required_argument, NULL, 0},
    {"deblock", required_argument, NULL, 'f'},
    {"interlaced", no_argument, NULL, OPT_INTERLACED},
    {"tff", no_argument, NULL, OPT_INTERLACED},
    {"bff", no_argument, NULL, OPT_INTERLACED},
    {"no-interlaced", no_argument, NULL, OPT_INTERLACED},
    {"constrained-intra", no_argument, NULL, 0},
    {"cabac", no_argument, NULL, 0},
    {"no-cabac", no_argument, NULL, 0},
    {"qp", required_argument, NULL, 'q'},
    {"qpmin", required_argument, NULL, 0},
    {"qpmax", required_argument, NULL, 0},
    {"qpstep", required_argument, NULL, 0},
    {"crf", required_argument, NULL, 0},
    {"rc-lookahead", required_argument, NULL, 0},
    {"ref", required_argument, NULL, 'r'},
    {"asm", required_argument, NULL, 0},
    {"no-asm", no_argument, NULL, 0},
    {"opencl", no_argument, NULL, 1},
    {"opencl-clbin", required_argument, NULL, 0},
    {"opencl-device", required_argument, NULL, 0},
    {"sar", required_argument, NULL, 0},
    {"fps", required_argument, NULL, OPT_FPS},
    {"frames", required_argument, NULL, OPT_FRAMES},
    {"seek", required_argument, NULL, OPT_SEEK},
    {"output", required_argument, NULL, 'o'},
    {"muxer", required_argument, NULL, OPT_MUXER},
    {"demuxer", required_argument, NULL, OPT_DEMUXER},
    {"stdout", required_argument, NULL, OPT_MUXER},
    {"stdin", required_argument, NULL, OPT_DEMUXER},
    {"index", required_argument, NULL, OPT_INDEX},
    {"analyse", required_argument, NULL, 0},
    {"partitions", required_argument, NULL, 'A'},
    {"direct", required_argument, NULL, 0},
    {"weightb", no_argument, NULL, 'w'},
    {"no-weightb", no_argument, NULL, 0},
    {"weightp", required_argument, NULL, 0},
    {"me", required_argument, NULL, 0},
    {"merange", required_argument, NULL, 0},
    {"mvrange", required_argument, NULL, 0},
    {"mvrange-thread", required_argument, NULL, 0},
    {"subme", required_argument, NULL, 'm'},
    {"psy-rd", required_argument, NULL, 0},
    {"no-psy", no_argument, NULL, 0},
    {"psy", no_argument, NULL, 0},
    {"mixed-refs", no_argument, NULL, 0},
    {"no-mixed-refs", no_argument, NULL, 0},
    {"no-chroma-me", no_argument, NULL, 0},
    {"8x8dct", no_argument, NULL, '8'},
    {"no-8x8dct", no_argument, NULL, 0},
    {"trellis", required_argument, NULL, 't'},
    {"fast-pskip", no_argument, NULL, 0},
    {"no-fast-pskip", no_argument, NULL, 0},
    {"no-dct-decimate", no_argument, NULL, 0},
    {"aq-strength", required_argument, NULL, 0},
    {"aq-mode", required_argument, NULL, 0},
    {"deadzone-inter", required_argument, NULL, 0},
    {"deadzone-intra", required_argument, NULL, 0},
    {"level", required_argument, NULL, 0},
    {"level-force", no_argument, NULL, 0},
    {"ratetol", required_argument, NULL, 0},
    {"vbv-maxrate", required_argument, NULL, 0},
    {"vbv-bufsize", required_argument, NULL, 0},
    {"vbv-init", required_argument, NULL, 0},
    {"crf-max", required_argument, NULL, 0},
    {"ipratio", required_argument, NULL, 0},
    {"pbratio", required_argument, NULL, 0},
    {"chroma-qp-offset", required_argument, NULL, 0},
    {"pass", required_argument, NULL, 'p'},
    {"stats", required_argument, NULL, 0},
    {"qcomp", required_argument, NULL, 0},
    {"mbtree", no_argument, NULL, 0},
    {"no-mbtree", no_argument, NULL, 0},
    {"qblur", required_argument, NULL, 0},
    {"cplxblur", required_argument, NULL, 0},
    {"zones", required_argument, NULL, 0},
    {"qpfile", required_argument, NULL, OPT_QPFILE},
    {"threads", required_argument, NULL, 0},
    {"lookahead-threads", required_argument, NULL, 0},
    {"sliced-threads", no_argument, NULL, 0},
    {"no-sliced-threads", no_argument, NULL, 0},
    {"slice-max-size", required_argument, NULL, 0},
    {"slice-max-mbs", required_argument, NULL, 0},
    {"slice-min-mbs", required_argument, NULL, 0},
    {"slices", required_argument, NULL, 0},
    {"slices-max", required_argument, NULL, 0},
    {"thread-input", no_argument, NULL, OPT_THREAD_INPUT},
    {"sync-lookahead", required_argument, NULL, 0},
    {"non-deterministic", no_argument, NULL, 0},
    {"cpu-independent", no_argument, NULL, 0},
    {"psnr", no_argument, NULL, 0},
    {"ssim", no_argument, NULL, 0},
    {"quiet", no_argument, NULL, OPT_QUIET},
    {"verbose", no_argument, NULL, 'v'},
    {"log-level", required_argument, NULL, OPT_LOG_LEVEL},
    {"no-progress", no_argument, NULL, OPT_NOPROGRESS},
    {"dump-yuv", required_argument, NULL, 0},
    {"sps-id", required_argument, NULL, 0},
    {"aud", no_argument, NULL, 0},
    {"nr", required_argument, NULL, 0},
    {"cqm", required_argument, NULL, 0},
    {"cqmfile", required_argument, NULL, 0},
    {"cqm4", required_argument, NULL, 0},
    {"cqm4i", required_argument, NULL, 0},
    {"cqm4iy", required_argument, NULL, 0},
    {"cqm4ic", required_argument, NULL, 0},
    {"cqm4p", required_argument, NULL, 0},
    {"cqm8", required_argument, NULL, 0},
    {"cqm8i", required_argument, NULL, 0},
    {"cqm8p", required_argument, NULL, 0},
    {"cqm4py", required_argument, NULL, 0},
    {"cqm4pc", required_argument, NULL, 0},
    {"overscan", required_argument, NULL, 0},
    {"videoformat", required_argument, NULL, 0},
    {"range", required_argument, NULL, OPT_RANGE},
    {"colorprim", required_argument, NULL, 0},
    {"transfer", required_argument, NULL, 0},
    {"colormatrix", required_argument, NULL, OPT_COLORMATRIX},
    {"chromaloc", required_argument, NULL, 0},
    {"force-cfr", no_argument, NULL, 0},
    {"tcfile-in", required_argument, NULL, OPT_TCFILE_IN},
    {"tcfile-out", required_argument, NULL, OPT_TCFILE_OUT},
    {"timebase", required_argument, NULL, OPT_TIMEBASE},
    {"pic-struct", no_argument, NULL, 0},
    {"crop-rect", required_argument, NULL, 0},
    {"nal-hrd", required_argument, NULL, 0},
    {"pulldown", required_argument, NULL, OPT_PULLDOWN},
    {"fake-interlaced", no_argument, NULL, 0},
    {"frame-packing", required_argument, NULL, 0},
    {"vf", required_argument, NULL, OPT_VIDEO_FILTER},
    {"video-filter", required_argument, NULL, OPT_VIDEO_FILTER},
    {"input-fmt", required_argument, NULL, OPT_INPUT_FMT},
    {"input-res", required_argument, NULL, OPT_INPUT_RES},
    {"input-csp", required_argument, NULL, OPT_INPUT_CSP},
    {"input-depth", required_argument, NULL, OPT_INPUT_DEPTH},
    {"input-range", required_argument, NULL, OPT_INPUT_RANGE},
    {"output-csp", required_argument, NULL, OPT_OUTPUT_CSP},
    {"stylish", no_argument, NULL, OPT_STYLISH},
    {"log-file", required_argument, NULL, OPT_LOG_FILE},
    {"log-file-level", required_argument, NULL, OPT_LOG_FILE_LEVEL},
    {"no-opts", no_argument, NULL, 0},
    {"opts", required_argument, NULL, 0},
    {"decoder", required_argument, NULL, OPT_DECODER},
    {"demuxer-threads", required_argument, NULL, OPT_DEMUXER_THREADS},
    {"dts-compress", no_argument, NULL, OPT_DTS_COMPRESS},
    {"stitchable", no_argument, NULL, 0},
    {"filler", no_argument, NULL, 0},
    {"profile-force", no_argument, NULL, 0},
    {"device", required_argument, NULL, OPT_DEVICE},
    {"no-fps-correction", no_argument, NULL, OPT_NO_FPS_CORRECTION},
    {"fgo", required_argument, NULL, 0},
    {"fade-compensate", required_argument, NULL, 0},
    {NULL, 0, NULL, 0}};

const char *const muxer_names[] = {"auto", "raw", "mkv", "flv", "mp4", NULL};
#if ZARN_HAVE_LAVF
// "lavf" is listed only in a build that has it; elsewhere --demuxer lavf is refused as an unknown
// name.
const char *const demuxer_names[] = {"auto", "raw", "y4m", "avs", "lavf", NULL};
#else
const char *const demuxer_names[] = {"auto", "raw", "y4m", "avs", NULL};
#endif
// The position in this list is the number stored in i_pulldown, so the order matters. "none" has
// to stay first: its index 0 is also what cli_opt_init leaves when the option is not given.
const char *const pulldown_names[] = {"none", "22", "32", "64", "double", "triple", "euro", NULL};
#if ZARN_CHROMA_ALL
const char *const output_csp_names[] = {"i420", "i422", "i444", "rgb", NULL};
#else
// With this one-name list the only index a lookup can yield is 0, so the later entries of
// output_csp_values are not reached.
const char *const output_csp_names[] = {"i420", NULL};
#endif
// Runs parallel to output_csp_names: the index found for a name picks the value here, so both
// lists must keep the same order.
static const int output_csp_values[] = {ZARN_CSP_I420, ZARN_CSP_I422, ZARN_CSP_I444, ZARN_CSP_RGB};
// Stored as the index minus one: "auto" is -1, "tv" is 0 and "pc" is 1. Reordering the names would
// change the meaning of the stored numbers.
const char *const range_names[] = {"auto", "tv", "pc", NULL};
// parse_level turns a position into a level by subtracting one, giving -1 for "none", 0 for
// "error" and up to 3 for "debug".
const char *const log_level_names[] = {"none", "error", "warning", "info", "debug", NULL};

// Finds the table row for a value returned by getopt_long. The first match wins, so a val shared
// by several rows gives the earliest of them: OPT_INTERLACED would give "interlaced" even if --bff
// was typed. It is therefore called just for short options, where getopt_long reports no row.
static int long_name_index(int val)
{
    for (int i = 0; long_options[i].name; i++)
        if (long_options[i].val == val)
            return i;
    // '?' is in no row, so a failed match ends up here as well.
    return -1;
}

/* A level by name ("none" .. "debug") or as a number; 0 or -1. */
static int parse_level(const char *text, int *out)
{
    // Names are tried first, and text that is no name falls through to the number parser.
    // "warning" is at index 2 and becomes 1, the same level as the text "1".
    int index;
    if (!find_index_in_list(text, log_level_names, &index)) {
        *out = index - 1;
        return 0;
    }
    // No range check is made here; the parser's result is handed back to the caller, which reports
    // a failure with the option's name.
    return cli_parse_int(text, out, NULL);
}

/* "w:h" or "w/h" of two positive integers, nothing after them. */
static int is_aspect_ratio(const char *text)
{
    int w, h;
    const char *end;
    // For "16:9" the first parse leaves end at the colon, which is then checked and stepped over,
    // so the second parse starts at "9".
    if (cli_parse_int(text, &w, &end) || (*end != ':' && *end != '/'))
        return 0;
    // The order of the tests matters: h is compared only after its parse has succeeded and given
    // it a value. "0:1" parses but fails on w > 0.
    return !cli_parse_int(end + 1, &h, NULL) && w > 0 && h > 0;
}

// The fixed -1 lets parse_options report a bad value and leave in a single return statement.
static int bad_value(const char *name, const char *value)
{
    cli_log("zarn", ZARN_LOG_ERROR, "invalid argument: %s = %s\n", name, value);
    return -1;
}

// Must run before parse_options, and its clearing also serves clean_up in main: that runs even
// after a failed parse and closes the side files whose pointers are not null.
void cli_opt_init(cli_opt *opt)
{
    memset(opt, 0, sizeof(*opt));
    // The library's defaults are kept apart from opt->param, which the preset, the tune and the
    // options change. The help text is printed from this untouched copy.
    zarn_param_default(&opt->defaults);
    // The log levels are globals outside opt, so they are set here for messages printed before an
    // option has changed them.
    cli_log_level = opt->defaults.i_log_level;
    cli_log_file_level = opt->defaults.i_log_file_level;
    opt->output_csp = opt->defaults.i_csp;
    opt->input_opt.i_bit_depth = 8;
    // -1 stands for "auto", matching index minus one in range_names. The 0 left by memset would
    // mean "tv", so both ranges need setting.
    opt->input_opt.i_output_range = -1;
    opt->input_opt.i_input_range = -1;
    opt->input_opt.i_demuxer_threads = 1;
    opt->muxer = "auto";
    opt->demuxer = "auto";
    opt->b_progress = 1;
    opt->b_fast_first_pass = 1;
}

// Returns 0 with opt filled in, or -1 after a failure. Names stored straight from optarg point
// into argv and are not copied, so argv must outlive opt. A failed return may leave the qpfile
// open in opt; the caller's clean_up closes it.
int parse_options(int argc, char **argv, cli_opt *opt)
{
    /* first pass: the preset and the tunes come before everything else */
    opterr = 1;
    // In glibc a zero optind makes getopt_long start afresh, including its hidden position inside
    // a group of short letters.
    optind = 0;
    for (;;) {
        // The full tables are needed even though two options matter here, since they tell which
        // words are arguments. In "-o --tune" the second word is the output name, and a scan that
        // did not know -o would take it for a tune. An unknown option or a missing argument ends
        // the parse in this pass, before a help option gets its turn.
        int c = getopt_long(argc, argv, short_options, long_options, NULL);
        if (c == -1)
            break;
        // A repeated option simply replaces the pointer, so the last preset and the last tune
        // count.
        if (c == OPT_PRESET)
            opt->preset = optarg;
        else if (c == OPT_TUNE)
            opt->tune = optarg;
        else if (c == '?')
            return -1;
    }
    // This only clears a flag; the speed-up itself is applied after the second pass, when
    // --slow-firstpass has had its chance to clear it too.
    if (opt->preset && !strcasecmp(opt->preset, "placebo"))
        opt->b_fast_first_pass = 0;
    // Fills opt->param as the base for the second pass. Running it later would overwrite explicit
    // options: in "--ref 5 --preset slow" the 5 holds because the preset is applied first. Both
    // names are NULL when not given.
    if (zarn_param_default_with_preset(&opt->param, opt->preset, opt->tune) < 0)
        return -1;

    /* second pass */
    zarn_param *param = &opt->param;
    // The first pass left optind past the options, so without this reset the second pass would
    // find nothing to read.
    optind = 0;
    // These record that the user named the option, which the value in param cannot show, as it may
    // equal the one already there.
    opt->b_user_fps = opt->b_user_ref = opt->b_user_interlaced = 0;
    for (;;) {
        // getopt_long writes the row number for long options only, so -1 afterwards marks a short
        // one. It has to be reset for each option: in "--bframes 3 -q 20" a leftover row would
        // send the 20 on as "bframes".
        int long_index = -1;
        int c = getopt_long(argc, argv, short_options, long_options, &long_index);
        if (c == -1)
            break;
        // Cases that deal with an option completely leave this at 0; those that also need the
        // library to see it set it to 1.
        int b_forward = 0;
        switch (c) {
        case 'h':
            // The defaults are printed, not param, so a preset on the same command line does not
            // alter the values shown. exit skips clean_up in main, but it closes open stdio
            // streams itself.
            print_help(&opt->defaults, 0);
            exit(0);
        case OPT_LONGHELP:
            print_help(&opt->defaults, 1);
            exit(0);
        case OPT_FULLHELP:
            print_help(&opt->defaults, 2);
            exit(0);
        case 'V':
            print_version();
            exit(0);
        case OPT_PRESET:
        case OPT_TUNE:
            // Already applied before this pass. Leaving b_forward at 0 keeps them from the
            // library's by-name parser.
            break;
        case OPT_PROFILE:
            // Only noted here: the limits of a profile have to be applied to the finished
            // parameters, after the loop.
            opt->profile = optarg;
            break;
        case OPT_DEVICE:
            opt->device = optarg;
            break;
        case OPT_SLOWFIRSTPASS:
            opt->b_fast_first_pass = 0;
            break;
        case OPT_FRAMES: {
            int v;
            if (cli_parse_int(optarg, &v, NULL))
                return bad_value("frames", optarg);
            // Negative counts become 0, so --frames -5 has the same effect as --frames 0.
            param->i_frames_to_encode = v > 0 ? v : 0;
            break;
        }
        case OPT_SEEK: {
            int v;
            if (cli_parse_int(optarg, &v, NULL))
                return bad_value("seek", optarg);
            opt->i_seek = v > 0 ? v : 0;
            break;
        }
        case 'o':
            opt->output_name = optarg;
            break;
        case OPT_MUXER:
            if (find_name_in_list(optarg, muxer_names, &opt->muxer)) {
                cli_log("zarn", ZARN_LOG_ERROR, "Unknown muxer `%s'\n", optarg);
                return -1;
            }
            break;
        case OPT_DEMUXER:
            if (find_name_in_list(optarg, demuxer_names, &opt->demuxer)) {
                cli_log("zarn", ZARN_LOG_ERROR, "Unknown demuxer `%s'\n", optarg);
                return -1;
            }
            break;
        case OPT_DECODER:
            opt->input_opt.psz_decoder = optarg;
            break;
        case OPT_INDEX:
            opt->input_opt.psz_index = optarg;
            break;
        case OPT_QPFILE:
            // A second --qpfile replaces the first, whose handle would otherwise be lost while
            // still open.
            if (opt->qpfile)
                fclose(opt->qpfile);
            // The handle stays in opt after parsing and is closed by clean_up.
            opt->qpfile = zarn_fopen_utf8(optarg, "rb");
            if (!opt->qpfile) {
                cli_log("zarn", ZARN_LOG_ERROR, "can't open qpfile `%s'\n", optarg);
                return -1;
            }
            if (!is_regular_file(opt->qpfile)) {
                cli_log("zarn", ZARN_LOG_ERROR, "qpfile incompatible with non-regular file `%s'\n", optarg);
                fclose(opt->qpfile);
                // Clearing the pointer matters: clean_up runs after this failure too and would
                // close the same stream a second time.
                opt->qpfile = NULL;
                return -1;
            }
            opt->qpfile_name = optarg;
            break;
        case OPT_TCFILE_IN:
            opt->tcfile_in = optarg;
            break;
        case OPT_TCFILE_OUT:
            /* opened once every name is known and none is the input */
            opt->tcfile_out_name = optarg;
            break;
        case OPT_TIMEBASE:
            opt->input_opt.psz_timebase = optarg;
            break;
        case OPT_PULLDOWN:
            // The index itself is the result and is written straight into opt, unlike the muxer
            // and demuxer, which are kept as names.
            if (find_index_in_list(optarg, pulldown_names, &opt->i_pulldown)) {
                cli_log("zarn", ZARN_LOG_ERROR, "Unknown pulldown `%s'\n", optarg);
                return -1;
            }
            break;
        case OPT_VIDEO_FILTER:
            opt->vf = optarg;
            break;
        case OPT_INPUT_FMT:
            opt->input_opt.psz_format = optarg;
            break;
        case OPT_INPUT_RES:
            opt->input_opt.psz_resolution = optarg;
            break;
        case OPT_INPUT_CSP:
            opt->input_opt.psz_colorspace = optarg;
            break;
        case OPT_INPUT_DEPTH:
            if (cli_parse_int(optarg, &opt->input_opt.i_bit_depth, NULL))
                return bad_value("input-depth", optarg);
            break;
        case OPT_DEMUXER_THREADS: {
            int v;
            if (cli_parse_int(optarg, &v, NULL))
                return bad_value("demuxer-threads", optarg);
            // One thread is the least: 0, 1 and negative numbers all give 1, while 4 stays 4.
            opt->input_opt.i_demuxer_threads = v < 2 ? 1 : v;
            break;
        }
        case OPT_THREAD_INPUT:
            opt->b_thread_input = 1;
            break;
        case OPT_NO_FPS_CORRECTION:
            opt->input_opt.b_no_fps_correction = 1;
            // The switch is kept twice, for the input side and for the encoder. As param is set
            // directly here, nothing is forwarded.
            param->b_no_fps_correction = 1;
            break;
        case OPT_DTS_COMPRESS:
            opt->output_opt.b_dts_compress = 1;
            break;
        case OPT_OUTPUT_CSP: {
            int index;
            if (find_index_in_list(optarg, output_csp_names, &index)) {
                cli_log("zarn", ZARN_LOG_ERROR, "Unknown output csp `%s'\n", optarg);
                return -1;
            }
            // "i444" is at index 2 and selects ZARN_CSP_I444 in a build that lists it. The front
            // end and the encoder each hold a copy, and the two must agree.
            opt->output_csp = output_csp_values[index];
            param->i_csp = opt->output_csp;
            break;
        }
        case OPT_INPUT_RANGE: {
            int index;
            if (find_index_in_list(optarg, range_names, &index)) {
                cli_log("zarn", ZARN_LOG_ERROR, "Unknown input range `%s'\n", optarg);
                return -1;
            }
            // Gives -1, 0 or 1 for auto, tv or pc; -1 is also the starting value, so "auto" undoes
            // an earlier choice.
            opt->input_opt.i_input_range = index - 1;
            break;
        }
        case OPT_RANGE: {
            int index;
            if (find_index_in_list(optarg, range_names, &index)) {
                cli_log("zarn", ZARN_LOG_ERROR, "Unknown range `%s'\n", optarg);
                return -1;
            }
            // One choice goes to two places, the flag in the stream's parameters and the range
            // wanted from the input side, so that the two start out the same.
            param->vui.b_fullrange = index - 1;
            opt->input_opt.i_output_range = index - 1;
            break;
        }
        case OPT_QUIET:
            // --quiet, --verbose and --log-level write the same pair of levels, so the last one on
            // the command line wins: "--quiet -v" ends at debug.
            cli_log_level = param->i_log_level = ZARN_LOG_NONE;
            break;
        case 'v':
            cli_log_level = param->i_log_level = ZARN_LOG_DEBUG;
            break;
        case OPT_LOG_LEVEL: {
            int v;
            if (parse_level(optarg, &v))
                return bad_value("log-level", optarg);
            cli_log_level = param->i_log_level = v;
            break;
        }
        case OPT_NOPROGRESS:
            opt->b_progress = 0;
            break;
        case OPT_STYLISH:
            param->b_stylish = 1;
            break;
        case OPT_FPS:
            opt->b_user_fps = 1;
            // A rate given by hand turns off variable-rate input; the rate itself is still parsed
            // by the library, hence the forward.
            param->b_variable_rate_input = 0;
            b_forward = 1;
            break;
        // Four options share this case. The row number from getopt_long still tells them apart, so
        // --bff is forwarded as "bff" and not as "interlaced".
        case OPT_INTERLACED:
            opt->b_user_interlaced = 1;
            b_forward = 1;
            break;
        case 'r':
            opt->b_user_ref = 1;
            b_forward = 1;
            break;
        case OPT_LOG_FILE:
            /* taken into use once every name is known and none is the input */
            opt->log_file_name = optarg;
            b_forward = 1;
            break;
        case OPT_LOG_FILE_LEVEL:
            // The front end's own level is set here and the same text is then forwarded, so the
            // library gets its level as well.
            if (parse_level(optarg, &cli_log_file_level))
                return bad_value("log-file-level", optarg);
            b_forward = 1;
            break;
        // Takes the rows with val 0 and the letters without a case, such as 'q'. '?' lands here
        // too and is turned away below, before a name is looked up in the table.
        default:
            b_forward = 1;
            break;
        }
        if (!b_forward)
            continue;

        // Only a short option arrives with -1. For -r 4 the lookup finds the "ref" row, and from
        // there it is treated just like --ref 4.
        if (long_index < 0)
            long_index = long_name_index(c);
        if (long_index < 0 || c == '?')
            return -1;
        const char *name = long_options[long_index].name;
        // A switch has no argument, so the library gets NULL as its value, and an error message
        // prints "true" in its place.
        const char *value = long_options[long_index].has_arg ? optarg : NULL;
        /* the library keeps its aspect ratio when a text is no ratio: said here */
        if (!strcmp(name, "sar") && !is_aspect_ratio(value))
            return bad_value(name, value);
        // Options take effect in command-line order, so a repeated one overrides the earlier
        // value. A nonzero result is a refusal and ends the parse at once.
        if (zarn_param_set_by_name(param, name, value))
            return bad_value(name, value ? value : "true");
    }

    // Has to wait for the whole loop, because the flag may be cleared by the very last option and
    // the speed-up works on the parameters as the user left them.
    if (opt->b_fast_first_pass)
        zarn_param_first_pass_speedup(param);
    // The last change made to param here, so that the restriction also covers what the speed-up
    // and the options set. The profile is NULL if none was asked for.
    if (zarn_param_restrict_to_profile(param, opt->profile, opt->device) < 0)
        return -1;
    // getopt_long moves plain words behind the options, so "zarn in.y4m -o out.mkv" ends with
    // optind at 3 and in.y4m in argv[3]. If optind equals argc, no input was named.
    if (optind >= argc) {
        cli_log("zarn", ZARN_LOG_ERROR, "No %s file. Run zarn --help for a list of options.\n", "input");
        return -1;
    }
    if (!opt->output_name) {
        cli_log("zarn", ZARN_LOG_ERROR, "No %s file. Run zarn --help for a list of options.\n", "output");
        return -1;
    }
    opt->input_name = argv[optind];
    // The order is essential: names are compared before the side files are opened, since opening a
    // file for writing empties it, and that file could be the input. A failed check skips the
    // opening.
    if (check_file_names(opt) || open_side_files(opt))
        return -1;
    return 0;
}

// Counts up to the closing row, which is left out, so valid indexes for cli_option_name run from 0
// to the count minus one.
int cli_option_count(void)
{
    int n = 0;
    while (long_options[n].name)
        n++;
    return n;
}

// There is no bounds check: the index equal to the count reaches the closing row and gives NULL,
// and anything beyond reads outside the table. The string is static and must not be freed.
const char *cli_option_name(int i)
{
    return long_options[i].name;
}
