/*
 * help.cpp: --help, --longhelp, --fullhelp and --version. Defaults in brackets
 * are the library's, taken from a freshly defaulted parameter record.
 */
#include "frontend/cli/cli.h"

#include "common/common.h" /* the QP range of the build's depth */

#if ZARN_HAVE_LAVF
#include "frontend/libav.h"
#endif

// Prints the help and version texts to standard output. print_help() is one long run of printf
// calls in reading order, each behind a macro that compares the requested level with 0, 1 or 2, so
// a higher level adds lines to the lower one's text. Bracketed defaults come mostly from the
// parameter record passed in, and lists of names from the shared tables, through name_of() and
// join_name_list(). The latter writes to a single buffer in print_help(), so one printf can hold
// one joined list at most.
char *join_name_list(char *buf, const char *const *list)
{
    // Makes the buffer a valid string before strcat() appends to it, and makes an empty list give
    // an empty string. There is no length check: the caller must provide room for all names,
    // separators and the final zero.
    buf[0] = 0;
    for (int i = 0; list[i]; i++) {
        if (!list[i][0])
            continue; /* a reserved code, no name */
        // Tests the buffer and not the index, so a skipped entry at the front leaves no stray
        // comma: an empty name, then "a" and "b", gives "a, b".
        if (buf[0])
            strcat(buf, ", ");
        strcat(buf, list[i]);
    }
    return buf;
}

// Turns a setting's number into its name for a bracketed default. It returns a pointer into the
// table and leaves the shared buffer alone, so it can stand next to join_name_list() in the same
// call.
static const char *name_of(const char *const *list, int index)
{
    if (index < 0)
        return "???";
    for (int i = 0; list[i]; i++)
        if (i == index)
            return list[i][0] ? list[i] : "???";
    return "???";
}

// Used for the short help; the full help spells the devices out by hand with their limits. A new
// device needs an entry here and a paragraph there. The closing NULL is what join_name_list()
// stops at.
static const char *device_names[] = {"dxva", "bluray", "psp", "psv", "ps3", "xbox", "iphone", "ipad",
                                     "generic", NULL};

// Lists the colour spaces in two blocks. The raw names come from the program's own table, the
// others from Libav itself, so that list follows the library in use and not a copy kept here.
static void print_csp_names(int longhelp)
{
    printf("                              - valid csps for `raw' demuxer:\n");
    printf("                                ");
    // A flag rather than a test on the loop index, because entries without a name are skipped and
    // the first one printed need not be the first in the table.
    int first = 1;
    for (int i = ZARN_CSP_NONE + 1; i < ZARN_CSP_MAX; i++)
        if (cli_colorspace_table[i].name) {
            printf("%s%s", first ? "" : ", ", cli_colorspace_table[i].name);
            first = 0;
        }
    printf("\n");
#if ZARN_HAVE_LAVF
    // Libav is loaded at this point, and a failure just ends the listing: the raw names are
    // already printed and the rest of the help goes on.
    const cli_libav *av = cli_libav_load(CLI_LIBAV_UTIL, "zarn");
    if (!av)
        return;
    printf("                              - valid csps for `lavf' demuxer:\n");
    const int indent = 32;
    printf("%*s", indent, "");
    int col = indent;
    // Passing NULL asks for the first descriptor and passing the previous one for its successor,
    // until NULL marks the end.
    for (const AVPixFmtDescriptor *d = av->av_pix_fmt_desc_next(NULL); d; d = av->av_pix_fmt_desc_next(d)) {
        int len = (int)strlen(d->name);
        // col is the column reached so far, and the 2 is for the comma and blank. At column 68 a
        // name of 7 letters would reach 77 and still fits; one of 8 would reach 78 and moves to
        // the next line. The first name on a line is exempt, so a long one can't cause an endless
        // run of empty lines.
        if (col > indent && col + len + 2 >= 78) {
            printf(",\n%*s", indent, "");
            // Back to the indent, which also marks the line as empty, so the next name is printed
            // without a separator.
            col = indent;
        } else if (col > indent) {
            printf(", ");
            col += 2;
        }
        printf("%s", d->name);
        col += len;
    }
    printf("\n");
#endif
}

// Reports the build number, compiler and compile-time settings, then the inputs that can be found
// when the program runs.
void print_version(void)
{
    printf("zarn %d%s\n", ZARN_BUILD, zarn_version_string);
    // The date is a string literal fixed when this source file is compiled, and adjacent literals
    // join into one format string. Rebuilding other files alone doesn't change it.
    printf("built on " __DATE__ ", ");
#ifdef __clang__
    // Clang is recognised by its own macro because it also defines __VERSION__, so the other
    // branch would compile there but name the wrong compiler.
    printf("clang: " __clang_version__ "\n");
#else
    printf("gcc: " __VERSION__ "\n");
#endif
    printf("configuration: --bit-depth=%d --chroma-format=%s\n", ZARN_BIT_DEPTH,
           ZARN_CHROMA_ALL ? "all" : "420");
    /* the same module table as the help text */
    printf("AviSynth input: %s\n", find_input_module("avs") ? "yes" : "no");
    printf("Libav input: %s\n", find_input_module("lavf") ? "yes" : "no");
    printf("This program is free software; you may redistribute it under the terms of\n"
           "its licence, version 2 or later.\n");
}

// Level 0 prints the basic options, 1 adds the longer list and 2 everything. The defaults are
// read, not changed, and should not have been touched by option parsing, or the brackets would
// show the user's values.
void print_help(const zarn_param *defaults, int level)
{
    // Shared by the joined lists below. Each call overwrites the last list, which works because
    // printf has finished with it by then. A longer name table has to fit here as well.
    char buf[2048];
    const zarn_param *d = defaults;
// H1 and H2 expand to an if without braces, which has two effects: their arguments are evaluated
// only if the line is printed, and an else can follow directly. As every text is a printf format,
// a literal percent sign must be doubled.
#define H0 printf
#define H1 if (level >= 1) printf
#define H2 if (level >= 2) printf
    // Looked up once, at run time. The answers fill the yes or no in the introduction, so two
    // copies of the program may differ here if their input modules do.
    const int have_lavf = find_input_module("lavf") != NULL;
    const int have_avs = find_input_module("avs") != NULL;

    H0("zarn core:%d%s\n"
       "Syntax: zarn [options] -o outfile infile\n"
       "\n",
       ZARN_BUILD, zarn_version_string);
    // The three arguments after the text belong to conversions far apart in it: AviSynth first,
    // Libav second, then the bit depth. Moving a paragraph means moving its argument too.
    H0("Infile is raw YUV or RGB (the resolution is then required),\n"
       "  or YUV4MPEG2 (*.y4m),\n"
       "  or an AviSynth script, when the AviSynth input is available (%s),\n"
       "  or any file that Libav decodes, when the Libav input is available (%s)\n"
       "  or another frame-server library (no).\n"
       "Outfile type is chosen by its extension:\n"
       " .264 -> raw Annex B byte stream\n"
       " .mkv -> Matroska\n"
       " .flv -> Flash Video\n"
       " .mp4 -> MP4, through libavformat's mp4 muxer (lavf)\n"
       "Output bit depth: %d (configured at compile time)\n"
       "\n"
       "Options:\n"
       "\n"
       "  -h, --help                  List basic options\n"
       "      --longhelp              List more options\n"
       "      --fullhelp              List all options\n"
       "  -V, --version               Print the version and the build's settings\n"
       "\n",
       have_avs ? "yes" : "no", have_lavf ? "yes" : "no", ZARN_BIT_DEPTH);
    H0("Example usage:\n"
       "\n"
       "      Constant quality mode:\n"
       "            zarn --crf 24 -o <output> <input>\n"
       "\n"
       "      Two-pass with a bitrate of 1000 kbit/s:\n"
       "            zarn --pass 1 --bitrate 1000 -o <output> <input>\n"
       "            zarn --pass 2 --bitrate 1000 -o <output> <input>\n"
       "\n"
       "      Lossless:\n"
       "            zarn --qp 0 -o <output> <input>\n"
       "\n"
       "      Maximum PSNR at the cost of speed and visual quality:\n"
       "            zarn --preset placebo --tune psnr -o <output> <input>\n"
       "\n"
       "      Constant bitrate at 1000 kbit/s with a 2 second buffer:\n"
       "            zarn --vbv-bufsize 2000 --bitrate 1000 -o <output> <input>\n"
       "\n");

    H0("Presets:\n\n");
    H0("      --device <string>       Limit the stream to what a playback device decodes\n"
       "                              Overrides all settings. Several devices may be\n"
       "                              joined by \",./-+\".\n");
    // H0 must stay in this first branch. It is a plain printf, so the else belongs to the level
    // test; with H1 the else would attach to the if hidden in the macro, and the full text would
    // vanish at level 2.
    if (level < 2)
        H0("                                  - %s\n", join_name_list(buf, device_names));
    else
        H2("                                  - dxva: level 4.1, at most High\n"
           "                                  - bluray: level 4.1, --bluray-compat,\n"
           "                                            --vbv-maxrate 40000 --vbv-bufsize 30000,\n"
           "                                            at most High\n"
           "                                  - psp: --ref 3 --b-pyramid none --weightp 1\n"
           "                                         --vbv-maxrate 10000 --vbv-bufsize 10000,\n"
           "                                         at most Main\n"
           "                                  - psv: at most High\n"
           "                                  - ps3: level 4.2, --vbv-maxrate 31250\n"
           "                                         --vbv-bufsize 31250, at most High\n"
           "                                  - xbox: level 4.1, --vbv-maxrate 24000\n"
           "                                          --vbv-bufsize 24000, at most High\n"
           "                                  - iphone, ipad: level 4.1, at most High\n"
           "                                  - generic: level 3.0, --ref 3 --bframes 3\n"
           "                                             --b-pyramid none --weightp 1\n"
           "                                             --vbv-maxrate 10000\n"
           "                                             --vbv-bufsize 10000, at most Main\n"
           "                                  Every device also sets --level-force.\n");
    H0("      --profile <string>      Force the limits of an H.264 profile\n"
       "                              Overrides all settings.\n");
    // The short list has four variants, one for each pairing of bit depth and chroma support,
    // while the full text is put together from blocks under the same conditions. Both must name
    // the same profiles: a 10-bit build with 4:2:0 alone gives high10 in either form.
    if (level < 2) {
#if ZARN_BIT_DEPTH == 8
#if ZARN_CHROMA_ALL
        H0("                                  - baseline,main,high,high10,high422,high444\n");
#else
        H0("                                  - baseline,main,high,high10\n");
#endif
#else
#if ZARN_CHROMA_ALL
        H0("                                  - high10,high422,high444\n");
#else
        H0("                                  - high10\n");
#endif
#endif
    } else {
#if ZARN_BIT_DEPTH == 8
        // Compiled in for 8-bit builds only, like the matching names in the short list. The blocks
        // after it follow on as separate calls, so each can be left out without breaking a string.
        H2("                                  - baseline:\n"
           "                                    --no-8x8dct --bframes 0 --no-cabac\n"
           "                                    --cqm flat --weightp 0\n"
           "                                    No interlaced.\n"
           "                                    No lossless.\n"
           "                                  - main:\n"
           "                                    --no-8x8dct --cqm flat\n"
           "                                    No lossless.\n"
           "                                  - high:\n"
           "                                    No lossless.\n");
#endif
        // Outside the conditions on both sides, since every build offers high10.
        H2("                                  - high10:\n"
           "                                    No lossless.\n"
           "                                    Support for bit depth 8-10.\n");
#if ZARN_CHROMA_ALL
        // These two profiles add chroma formats beyond 4:2:0, so they appear when the build
        // handles all formats, whatever its bit depth.
        H2("                                  - high422:\n"
           "                                    No lossless.\n"
           "                                    Support for bit depth 8-10.\n"
           "                                    Support for 4:2:0/4:2:2 chroma subsampling.\n"
           "                                  - high444:\n"
           "                                    Support for bit depth 8-10.\n"
           "                                    Support for 4:2:0/4:2:2/4:4:4 chroma subsampling.\n");
#endif
    }
    H1("      --profile-force         Keep the profile even where the settings call for\n"
       "                              another one\n");
    // The default name is written in the text and not taken from the record, which holds the
    // settings a preset leads to and not the preset's name.
    H0("      --preset <string>       Use a preset to choose the speed and compression\n"
       "                              Overridden by user settings. [\"medium\"]\n");
    // The short form takes its names from the library's table and follows it by itself. The full
    // form is typed text, so a preset that is added or changed in the library has to be edited
    // here by hand.
    if (level < 2)
        H0("                                  - %s\n", join_name_list(buf, zarn_preset_names));
    else
        H2("                                  - ultrafast:\n"
           "                                    --no-8x8dct --aq-mode 0 --b-adapt 0\n"
           "                                    --bframes 0 --no-cabac --no-deblock\n"
           "                                    --no-mbtree --me dia --no-mixed-refs\n"
           "                                    --partitions none --rc-lookahead 0 --ref 1\n"
           "                                    --scenecut 0 --subme 0 --trellis 0\n"
           "                                    --no-weightb --weightp 0\n"
           "                                  - superfast:\n"
           "                                    --no-mbtree --me dia --no-mixed-refs\n"
           "                                    --partitions i8x8,i4x4 --rc-lookahead 0\n"
           "                                    --ref 1 --subme 1 --trellis 0 --weightp 1\n"
           "                                  - veryfast:\n"
           "                                    --no-mixed-refs --rc-lookahead 10\n"
           "                                    --ref 1 --subme 2 --trellis 0 --weightp 1\n"
           "                                  - faster:\n"
           "                                    --no-mixed-refs --rc-lookahead 20\n"
           "                                    --ref 2 --subme 4 --weightp 1\n"
           "                                  - fast:\n"
           "                                    --rc-lookahead 30 --ref 2 --subme 6\n"
           "                                    --weightp 1\n"
           "                                  - medium:\n"
           "                                    Default settings apply.\n"
           "                                  - slow:\n"
           "                                    --b-adapt 2 --direct auto --me umh\n"
           "                                    --rc-lookahead 50 --ref 5 --subme 8\n"
           "                                  - slower:\n"
           "                                    --b-adapt 2 --direct auto --me umh\n"
           "                                    --partitions all --rc-lookahead 60\n"
           "                                    --ref 8 --subme 9 --trellis 2\n"
           "                                  - veryslow:\n"
           "                                    --b-adapt 2 --bframes 8 --direct auto\n"
           "                                    --me umh --merange 24 --partitions all\n"
           "                                    --ref 16 --subme 10 --trellis 2\n"
           "                                    --rc-lookahead 60\n"
           "                                  - placebo:\n"
           "                                    --bframes 16 --b-adapt 2 --direct auto\n"
           "                                    --slow-firstpass --no-fast-pskip\n"
           "                                    --me tesa --merange 24 --partitions all\n"
           "                                    --rc-lookahead 60 --ref 16 --subme 11\n"
           "                                    --trellis 2\n");
    H0("      --tune <string>         Tune the settings for a kind of input or a goal\n"
       "                              Overridden by user settings.\n"
       "                              Several tunes are joined by \",./-+\",\n"
       "                              but only one psy tune may be used.\n");
    // Both forms are typed here, unlike the presets, and have to be kept in step. In the full
    // text, braces mark a change relative to the current value: with animation, 3 B-frames become
    // 5, and 3 references become 6 while 1 stays 1. The mark <unset> means that half of a pair is
    // left as it is.
    if (level < 2)
        H0("                                  - psy tunes: film,animation,grain,\n"
           "                                               stillimage,psnr,ssim\n"
           "                                  - other tunes: fastdecode,zerolatency\n");
    else
        H2("                                  - film (psy tune):\n"
           "                                    --deblock -1:-1 --psy-rd <unset>:0.15\n"
           "                                  - animation (psy tune):\n"
           "                                    --bframes {+2} --deblock 1:1\n"
           "                                    --psy-rd 0.4:<unset> --aq-strength 0.6\n"
           "                                    --ref {Double if >1 else 1}\n"
           "                                  - grain (psy tune):\n"
           "                                    --aq-strength 0.5 --no-dct-decimate\n"
           "                                    --deadzone-inter 6 --deadzone-intra 6\n"
           "                                    --deblock -2:-2 --ipratio 1.1\n"
           "                                    --pbratio 1.1 --psy-rd <unset>:0.25\n"
           "                                    --qcomp 0.8\n"
           "                                  - stillimage (psy tune):\n"
           "                                    --aq-strength 1.2 --deblock -3:-3\n"
           "                                    --psy-rd 2.0:0.7\n"
           "                                  - psnr (psy tune):\n"
           "                                    --aq-mode 0 --no-psy\n"
           "                                  - ssim (psy tune):\n"
           "                                    --aq-mode 2 --no-psy\n"
           "                                  - fastdecode:\n"
           "                                    --no-cabac --no-deblock --no-weightb\n"
           "                                    --weightp 0\n"
           "                                  - zerolatency:\n"
           "                                    --bframes 0 --force-cfr --no-mbtree\n"
           "                                    --sync-lookahead 0 --sliced-threads\n"
           "                                    --rc-lookahead 0\n");
    // The semicolon ends the if inside H2, and the else below pairs with it, so level 2 gets the
    // detailed text, level 1 the single line and level 0 neither. A statement placed between the
    // two would not compile.
    H2("      --slow-firstpass        Don't force these faster settings with --pass 1:\n"
       "                              --no-8x8dct --me dia --partitions none\n"
       "                              --ref 1 --subme {2 if >2 else unchanged}\n"
       "                              --trellis 0 --fast-pskip\n");
    else H1("      --slow-firstpass        Don't force faster settings with --pass 1\n");
    H0("\n");

    H0("Frame-type options:\n\n");
    // The default is printed as a number, although the option also takes the word "infinite".
    H0("  -I, --keyint <integer or \"infinite\"> Maximum GOP size [%d]\n", d->i_keyint);
    // The bracket is fixed text, because the minimum is worked out from other settings when the
    // user gives none.
    H2("  -i, --min-keyint <integer>  Minimum GOP size [auto]\n");
    H2("      --no-scenecut           Disable adaptive I-frame decision\n");
    H2("      --scenecut <integer>    How aggressively to insert extra I-frames [%d]\n", d->i_scenecut);
    H2("      --intra-refresh         Use periodic intra refresh instead of IDR frames\n");
    H1("  -b, --bframes <integer>     Number of B-frames between I and P [%d]\n", d->i_bframes);
    // The default belongs to the first line of a longer text, so its argument comes after all the
    // choices. The same layout is used for the other options that list numbered modes.
    H1("      --b-adapt <integer>     Adaptive B-frame decision method [%d]\n"
       "                              Higher values may lower threading efficiency.\n"
       "                                  - 0: Disabled\n"
       "                                  - 1: Fast\n"
       "                                  - 2: Optimal (slow with high --bframes)\n",
       d->i_b_adapt);
    H2("      --no-b-adapt            Same as --b-adapt 0\n");
    H2("      --b-bias <integer>      Influences how often B-frames are used [%d]\n", d->i_b_bias);
    H1("      --b-pyramid <string>    Keep some B-frames as references [%s]\n"
       "                                  - none: Disabled\n"
       "                                  - strict: Strictly hierarchical pyramid\n"
       "                                  - normal: Non-strict (not Blu-ray compatible)\n",
       name_of(zarn_b_pyramid_names, d->i_b_pyramid));
    H1("      --open-gop              Use recovery points to close GOPs\n"
       "                              Only available with b-frames\n");
    H1("      --no-cabac              Disable CABAC\n");
    H2("      --cabac                 Enable CABAC (the default)\n");
    H1("  -r, --ref <integer>         Number of reference frames [%d]\n", d->i_frameref);
    H1("      --no-deblock            Disable loop filter\n");
    H2("      --nf                    Same as --no-deblock\n");
    // Two offsets in the order the option takes them, alpha and then beta.
    H1("  -f, --deblock <alpha:beta>  Loop filter parameters [%d:%d]\n", d->i_deblock_alpha_offset,
       d->i_deblock_beta_offset);
    H2("      --filter <alpha:beta>   Same as --deblock\n");
    // Shown from level 1, while the finer slice limits that override it or bound it are left for
    // level 2.
    H1("      --slices <integer>      Number of slices per frame; forces rectangular\n"
       "                              slices and is overridden by other slicing options\n");
    H2("      --slices-max <integer>  Absolute maximum slices per frame; overrides\n"
       "                              slice-max-size/slice-max-mbs when necessary\n");
    H2("      --slice-max-size <integer> Limit the size of each slice in bytes\n");
    H2("      --slice-max-mbs <integer> Limit the size of each slice in macroblocks (max)\n");
    H2("      --slice-min-mbs <integer> Limit the size of each slice in macroblocks (min)\n");
    H0("      --tff                   Enable interlaced mode (top field first)\n");
    H0("      --bff                   Enable interlaced mode (bottom field first)\n");
    H2("      --interlaced            Same as --tff\n");
    H2("      --no-interlaced         Disable interlaced mode, also for input that\n"
       "                              looks interlaced\n");
    H2("      --constrained-intra     Enable constrained intra prediction.\n");
    // The names come from the shared table. The constant rate is needed because encode() sets up
    // the pulldown timebase only when variable-rate input is off, and takes the pts from the input
    // otherwise.
    H0("      --pulldown <string>     Use soft pulldown to change frame rate\n"
       "                                  - %s (requires cfr input)\n",
       join_name_list(buf, pulldown_names));
    H2("      --fake-interlaced       Flag stream as interlaced but encode progressive.\n"
       "                              Makes it possible to encode 25p and 30p Blu-Ray\n"
       "                              streams. Ignored in interlaced mode.\n");
    H2("      --frame-packing <integer> For stereoscopic videos define frame arrangement\n"
       "                                  - 0: checkerboard - pixels are alternatively from L and R\n"
       "                                  - 1: column alternation - L and R are interlaced by column\n"
       "                                  - 2: row alternation - L and R are interlaced by row\n"
       "                                  - 3: side by side - L is on the left, R on the right\n"
       "                                  - 4: top bottom - L is on top, R on bottom\n"
       "                                  - 5: frame alternation - one view per frame\n"
       "                                  - 6: mono - 2D frame without any frame packing\n"
       "                                  - 7: tile format - L is on top-left, R split across\n");
    H0("\n");

    H0("Ratecontrol:\n\n");
    // The upper limit depends on the bit depth the program was built for, which is why this file
    // includes the common header.
    H1("  -q, --qp <integer>          Force constant QP (0-%d, 0=lossless)\n", ZARN_QP_MAX);
    H0("  -B, --bitrate <integer>     Set bitrate (kbit/s)\n");
    // Each bit above 8 lowers the smallest value by 6: an 8-bit build shows 0-51, and a 10-bit
    // build shows -12-51, from -6 * (10 - 8).
    H0("      --crf <float>           Quality-based VBR (%d-51) [%.1f]\n", -6 * (ZARN_BIT_DEPTH - 8),
       d->rc.f_crf);
    H1("      --rc-lookahead <integer> Number of frames for frametype lookahead [%d]\n",
       d->rc.i_rc_lookahead);
    H0("      --vbv-maxrate <integer> Max local bitrate (kbit/s) [%d]\n", d->rc.i_vbv_maxrate);
    H0("      --vbv-bufsize <integer> Set size of the VBV buffer (kbit) [%d]\n", d->rc.i_vbv_bufsize);
    H2("      --vbv-init <float>      Initial VBV buffer occupancy [%.1f]\n", d->rc.f_vbv_init);
    H2("      --crf-max <float>       With CRF+VBV, limit RF to this value\n"
       "                                  May cause VBV underflows!\n");
    H2("      --qpmin <integer>       Set min QP [%d]\n", d->rc.i_qp_min);
    H2("      --qpmax <integer>       Set max QP [%d]\n", d->rc.i_qp_max);
    H2("      --qpstep <integer>      Set max QP step [%d]\n", d->rc.i_qp_step);
    H2("      --ratetol <float>       Tolerance of ABR ratecontrol and VBV [%.1f]\n", d->rc.f_ratetol);
    H2("      --ipratio <float>       QP factor between I and P [%.2f]\n", d->rc.f_ip_factor);
    H2("      --pbratio <float>       QP factor between P and B [%.2f]\n", d->rc.f_pb_factor);
    H2("      --chroma-qp-offset <integer>  QP difference between chroma and luma [%d]\n",
       d->analyse.i_chroma_qp_offset);
    // The modes are typed here, so a new one needs its own line as well as support in the library.
    H2("      --aq-mode <integer>     AQ method [%d]\n"
       "                                  - 0: Disabled\n"
       "                                  - 1: Variance AQ (complexity mask)\n"
       "                                  - 2: Auto-variance AQ\n",
       d->rc.i_aq_mode);
    H1("      --aq-strength <float>   Reduces blocking and blurring in flat and\n"
       "                              textured areas. [%.1f]\n",
       d->rc.f_aq_strength);
    H1("      --fade-compensate <float> Allocate more bits to fades [%.1f]\n"
       "                                  Approximate sane range: 0.0 - 1.0\n",
       d->rc.f_fade_compensate);
    H0("\n");
    // The third mode is a separate H2 call right after this one, so the list simply grows by a
    // line at level 2. Nothing may be printed between them.
    H0("  -p, --pass <integer>        Enable multipass ratecontrol\n"
       "                                  - 1: First pass, creates stats file\n"
       "                                  - 2: Last pass, does not overwrite stats file\n");
    H2("                                  - 3: Nth pass, overwrites stats file\n");
    // Printing a NULL string with %s is undefined, so a record without a file name shows an empty
    // pair of quotes.
    H1("      --stats <string>        Filename for 2 pass stats [\"%s\"]\n",
       d->rc.psz_stat_out ? d->rc.psz_stat_out : "");
    H2("      --no-mbtree             Disable mb-tree ratecontrol.\n");
    H2("      --mbtree                Enable mb-tree ratecontrol (the default)\n");
    H2("      --qcomp <float>         QP curve compression [%.2f]\n", d->rc.f_qcomp);
    H2("      --cplxblur <float>      Reduce fluctuations in QP (before curve compression) [%.1f]\n",
       d->rc.f_cplxblur);
    H2("      --qblur <float>         Reduce fluctuations in QP (after curve compression) [%.1f]\n",
       d->rc.f_qblur);
    // One paragraph split over three levels: the option itself, then its syntax, then the options
    // allowed inside a zone. Since a higher level includes the lower ones, the order of the calls
    // is the order of the text.
    H0("      --zones <zone0>/<zone1>/...  Tweak the bitrate of regions of the video\n");
    H1("                              Each zone is of the form\n"
       "                                  <start frame>,<end frame>,<option>\n"
       "                                  where <option> is either\n"
       "                                      q=<integer> (force QP)\n"
       "                                  or  b=<float> (bitrate multiplier)\n");
    H2("                              Many other options can be set within zones:\n"
       "                                  b-bias, ref, direct, me, merange, subme, trellis,\n"
       "                                  deblock, psy-rd, aq-strength, crf, deadzone-inter,\n"
       "                                  deadzone-intra, no-8x8dct, no-fast-pskip,\n"
       "                                  no-dct-decimate, no-psy, no-mixed-refs\n"
       "                              Zones that include these options may not overlap.\n");
    // encode() looks the lines up by source frame number, with --seek added, and goes on without
    // the file when a line can't be parsed.
    H2("      --qpfile <string>       Force frametypes and QPs for some or all frames\n"
       "                              Format of each line: framenumber frametype QP\n"
       "                              QP is optional (none lets the encoder decide).\n"
       "                              frametypes: I,i,K,P,B,b.\n"
       "                                  K=<I or i> depending on open-gop setting\n"
       "                              QPs are restricted by qpmin/qpmax.\n");
    H0("\n");

    // The heading is H1, as are the plainest entries under it, so the basic help leaves out the
    // section as a whole and shows no empty heading.
    H1("Analysis:\n\n");
    H1("  -A, --partitions <string>   Partitions to consider [\"p8x8,b8x8,i8x8,i4x4\"]\n"
       "                                  - p8x8, p4x4, b8x8, i8x8, i4x4\n"
       "                                  - none, all\n"
       "                                  (p4x4 requires p8x8. i8x8 requires --8x8dct.)\n");
    H2("      --analyse <string>      Same as --partitions\n");
    // Two arguments in order: the default's name and the list of choices. Just one of them uses
    // the shared buffer, so they don't disturb each other.
    H1("      --direct <string>       Direct MV prediction mode [\"%s\"]\n"
       "                                  - %s\n",
       name_of(zarn_direct_pred_names, d->analyse.i_direct), join_name_list(buf, zarn_direct_pred_names));
    H2("      --no-weightb            Disable weighted prediction for B-frames\n");
    H2("  -w, --weightb               Enable weighted prediction for B-frames (the default)\n");
    H1("      --weightp <integer>     Weighted prediction for P-frames [%d]\n"
       "                                  - 0: Disabled\n"
       "                                  - 1: Weighted refs\n"
       "                                  - 2: Weighted refs + Duplicates\n",
       d->analyse.i_weightp);
    // The first line appears from level 1 in both forms; what follows is either the explained list
    // at level 2 or the bare names from the library's table at level 1.
    H1("      --me <string>           Integer pixel motion estimation method [\"%s\"]\n",
       name_of(zarn_motion_est_names, d->analyse.i_me));
    H2("                                  - dia: diamond search, radius 1 (fast)\n"
       "                                  - hex: hexagonal search, radius 2\n"
       "                                  - umh: uneven multi-hexagon search\n"
       "                                  - esa: exhaustive search\n"
       "                                  - tesa: hadamard exhaustive search (slow)\n");
    else H1("                                  - %s\n", join_name_list(buf, zarn_motion_est_names));
    H2("      --merange <integer>     Maximum motion vector search range [%d]\n", d->analyse.i_me_range);
    H2("      --mvrange <integer>     Maximum motion vector length [-1 (auto)]\n");
    H2("      --mvrange-thread <int>  Minimum buffer between threads [-1 (auto)]\n");
    H1("  -m, --subme <integer>       Subpixel motion estimation and mode decision [%d]\n",
       d->analyse.i_subme);
    // Paired with the else below, as for the other options with a short and a long description:
    // level 1 gets one line on the range and level 2 the meaning of each step.
    H2("                                  - 0: fullpel only (not recommended)\n"
       "                                  - 1: SAD mode decision, one qpel iteration\n"
       "                                  - 2: SATD mode decision\n"
       "                                  - 3-5: Progressively more qpel\n"
       "                                  - 6: RD mode decision for I/P-frames\n"
       "                                  - 7: RD mode decision for all frames\n"
       "                                  - 8: RD refinement for I/P-frames\n"
       "                                  - 9: RD refinement for all frames\n"
       "                                  - 10: QP-RD - requires trellis=2, aq-mode>0\n"
       "                                  - 11: Full RD: disable all early terminations\n");
    else H1("                                  decimal values are allowed as 1 (fast) to 11 (best)\n");
    // The two strengths share a single option, so both defaults stand in one bracket, in the order
    // in which the user types them: rate-distortion first, trellis second.
    H1("      --psy-rd <float:float>  Strength of psychovisual optimization [\"%.1f:%.1f\"]\n"
       "                                  #1: RD (requires subme>=6)\n"
       "                                  #2: Trellis (requires trellis, experimental)\n",
       d->analyse.f_psy_rd, d->analyse.f_psy_rd_trellis);
    H2("      --no-psy                Disable all visual optimizations that worsen\n"
       "                              both PSNR and SSIM.\n");
    H2("      --psy                   Enable them again (the default)\n");
    H1("      --fgo <integer>         Film-grain optimisation strength [off]\n");
    H2("      --no-mixed-refs         Don't decide references on a per partition basis\n");
    H2("      --mixed-refs            Decide references per partition (the default)\n");
    H2("      --no-chroma-me          Ignore chroma in motion estimation\n");
    H1("      --no-8x8dct             Disable adaptive spatial transform size\n");
    H1("  -t, --trellis <integer>     Trellis RD quantization. [%d]\n"
       "                                  - 0: disabled\n"
       "                                  - 1: enabled only on the final encode of a MB\n"
       "                                  - 2: enabled on all mode decisions\n",
       d->analyse.i_trellis);
    H2("      --no-fast-pskip         Disables early SKIP detection on P-frames\n");
    H2("      --no-dct-decimate       Disables coefficient thresholding on P-frames\n");
    H1("      --nr <integer>          Noise reduction [%d]\n", d->analyse.i_nr);
    H2("\n");
    // Element 0 of the array is the inter deadzone and element 1, used in the next call, the intra
    // one. Swapping them would compile and print the wrong defaults.
    H2("      --deadzone-inter <int>  Set the size of the inter luma quantization deadzone [%d]\n",
       d->analyse.i_deadzone[0]);
    H2("      --deadzone-intra <int>  Set the size of the intra luma quantization deadzone [%d]\n"
       "                                  Deadzones should be in the range 0 - 32.\n",
       d->analyse.i_deadzone[1]);
    H2("      --cqm <string>          Preset quant matrices [\"flat\"]\n"
       "                                  - flat, jvt\n");
    // The option is shown from level 1, but the note that it overrides the other matrix options
    // waits for level 2, where those are listed.
    H1("      --cqmfile <string>      Read custom quant matrices from a JM-compatible file\n");
    H2("                                  Overrides any other --cqm* options.\n");
    H2("      --cqm4 <list>           Set all 4x4 quant matrices\n"
       "                                  Takes a comma-separated list of 16 integers.\n");
    H2("      --cqm8 <list>           Set all 8x8 quant matrices\n"
       "                                  Takes a comma-separated list of 64 integers.\n");
    H2("      --cqm4i, --cqm4p, --cqm8i, --cqm8p <list>\n"
       "                              Set both luma and chroma quant matrices\n");
    H2("      --cqm4iy, --cqm4ic, --cqm4py, --cqm4pc <list>\n"
       "                              Set individual quant matrices\n");
    H2("\n");

    // Everything in this section is H2, heading included, so it appears in the full help alone.
    H2("Video Usability Info (Annex E):\n"
       "The VUI settings are not used by the encoder but are merely suggestions to\n"
       "the playback equipment. Use at your own risk.\n"
       "\n");
    H2("      --overscan <string>     Specify crop overscan setting [\"%s\"]\n"
       "                                  - undef, show, crop\n",
       name_of(zarn_overscan_names, d->vui.i_overscan));
    H2("      --videoformat <string>  Specify video format [\"%s\"]\n"
       "                                  - component, pal, ntsc, secam, mac, undef\n",
       name_of(zarn_vidformat_names, d->vui.i_videoformat));
    // The default has three states: a negative value means automatic, 0 picks entry 1 of the name
    // table and any other value entry 2. Entry 0 is reached by neither, so reordering the table
    // would change what is shown.
    H2("      --range <string>        Specify color range [\"%s\"]\n"
       "                                  - %s\n",
       d->vui.b_fullrange < 0 ? "auto" : range_names[d->vui.b_fullrange ? 2 : 1],
       join_name_list(buf, range_names));
    H2("      --colorprim <string>    Specify color primaries [\"%s\"]\n"
       "                                  - %s\n",
       name_of(zarn_colorprim_names, d->vui.i_colorprim), join_name_list(buf, zarn_colorprim_names));
    H2("      --transfer <string>     Specify transfer characteristics [\"%s\"]\n"
       "                                  - %s\n",
       name_of(zarn_transfer_names, d->vui.i_transfer), join_name_list(buf, zarn_transfer_names));
    H2("      --colormatrix <string>  Specify color matrix setting [\"%s\"]\n"
       "                                  - %s\n",
       d->vui.i_colormatrix < 0 ? "auto" : name_of(zarn_colmatrix_names, d->vui.i_colormatrix),
       join_name_list(buf, zarn_colmatrix_names));
    H2("      --chromaloc <integer>   Specify chroma sample location (0 to 5) [%d]\n",
       d->vui.i_chromaloc);
    H2("      --nal-hrd <string>      Signal HRD information (requires vbv-bufsize)\n"
       "                                  - none, vbr, cbr (cbr not allowed in .mp4)\n");
    H2("      --filler                Force hard-CBR and generate filler (implied by\n"
       "                              --nal-hrd cbr)\n");
    H2("      --pic-struct            Force pic_struct in Picture Timing SEI\n");
    H2("      --crop-rect <string>    Add 'left,top,right,bottom' to the bitstream-level\n"
       "                              cropping rectangle\n");
    H2("\n");

    H0("Input/Output:\n\n");
    H0("  -o, --output <string>       Specify output file\n");
    // The muxer and demuxer defaults are fixed text, and the choices come from the program's own
    // tables instead of the library's.
    H1("      --muxer <string>        Specify output container format [\"auto\"]\n"
       "                                  - %s\n",
       join_name_list(buf, muxer_names));
    H2("      --stdout <string>       Same as --muxer\n");
    H1("      --demuxer <string>      Specify input container format [\"auto\"]\n"
       "                                  - %s\n",
       join_name_list(buf, demuxer_names));
    H2("      --stdin <string>        Same as --demuxer\n");
    H1("      --input-fmt <string>    Specify input file format (requires lavf support)\n");
    H2("      --decoder <string>      Specify the Libav decoder of the input\n");
    H1("      --input-csp <string>    Specify input colorspace format for raw input\n");
    // A plain if, since this is a function call and not a text. It stands directly after the
    // option it explains, and it may load Libav, which the shorter help levels therefore don't do
    // here.
    if (level >= 2)
        print_csp_names(level);
    // The default shown is entry 0 of the table, so that entry has to stay the one used when the
    // option is absent. The input range further down follows the same convention.
    H1("      --output-csp <string>   Specify output colorspace [\"%s\"]\n"
       "                                  - %s\n",
       output_csp_names[0], join_name_list(buf, output_csp_names));
    H1("      --input-depth <integer> Specify input bit depth for raw input\n");
    H1("      --input-range <string>  Specify input color range [\"%s\"]\n"
       "                                  - %s\n",
       range_names[0], join_name_list(buf, range_names));
    H1("      --input-res <intxint>   Specify input resolution (width x height)\n");
    H1("      --index <string>        Filename for input index file\n");
    H0("      --sar width:height      Specify Sample Aspect Ratio\n");
    H0("      --fps <float|rational>  Specify framerate\n");
    H0("      --seek <integer>        First frame to encode\n");
    H0("      --frames <integer>      Maximum number of frames to encode\n");
    H0("      --level <string>        Specify level (as defined by Annex A)\n");
    H1("      --level-force           Force the level's limits on the settings\n");
    H1("      --bluray-compat         Enable compatibility hacks for Blu-ray support\n");
    H1("      --avcintra-class <integer> Use compatibility hacks for AVC-Intra class\n"
       "                                  - 50, 100, 200\n");
    H1("      --stitchable            Don't optimize headers based on video content\n"
       "                              Ensures ability to recombine a segmented encode\n");
    H1("\n");
    H1("  -v, --verbose               Print stats for each frame\n");
    H1("      --no-progress           Don't show the progress indicator while encoding\n");
    H0("      --quiet                 Quiet Mode\n");
    H1("      --log-level <string>    Specify the maximum level of logging [\"%s\"]\n"
       "                                  - %s\n",
       cli_log_level >= -1 && cli_log_level <= 3 ? log_level_names[cli_log_level + 1] : "???",
       join_name_list(buf, log_level_names));
    H2("      --stylish               Use the columned progress indicator\n");
    H1("      --log-file <string>     Save log to file\n");
    // Same shift by one and same range check as for the console level, but on the separate global
    // for the log file.
    H1("      --log-file-level <string> Log-file level information [\"%s\"]\n"
       "                                  - %s\n",
       cli_log_file_level >= -1 && cli_log_file_level <= 3 ? log_level_names[cli_log_file_level + 1]
                                                           : "???",
       join_name_list(buf, log_level_names));
    H1("      --psnr                  Enable PSNR computation\n");
    H1("      --ssim                  Enable SSIM computation\n");
    H1("      --threads <integer>     Force a specific number of threads\n");
    H1("      --demuxer-threads <integer> Force a specific number of threads for the input\n");
    H2("      --lookahead-threads <integer> Force a specific number of lookahead threads\n");
    H2("      --sliced-threads        Low-latency but lower-efficiency threading\n");
    H2("      --no-sliced-threads     Frame-based threading (the default)\n");
    H2("      --thread-input          Run the input in its own thread\n");
    H2("      --sync-lookahead <integer> Number of buffer frames for threaded lookahead\n");
    H2("      --non-deterministic     Slightly improve quality of SMP, at the cost of repeatability\n");
    H2("      --cpu-independent       Ensure exact reproducibility across different cpus,\n"
       "                                  as opposed to letting them select different algorithms\n");
    H2("      --asm <integer>         Override CPU detection\n");
    H2("      --no-asm                Disable all CPU optimizations\n");
    H2("      --dump-yuv <string>     Save reconstructed frames\n");
    H2("      --sps-id <integer>      Set SPS and PPS id numbers [%d]\n", d->i_sps_id);
    H2("      --aud                   Use access unit delimiters\n");
    H2("      --force-cfr             Force constant framerate timestamp generation\n");
    H2("      --no-fps-correction     Keep the frame rate as given, without snapping it\n"
       "                              to an NTSC rate\n");
    H2("      --tcfile-in <string>    Force timestamp generation with timecode file\n");
    H2("      --tcfile-out <string>   Output timecode v2 file from input timestamps\n");
    // One option with two forms, and the meaning of a single integer depends on the input: the
    // numerator with a timecode file, the denominator otherwise.
    H2("      --timebase <int/int>    Specify timebase numerator and denominator\n"
       "                 <integer>    Specify timebase numerator for input timecode file\n"
       "                              or specify timebase denominator for other input\n");
    // The value adds up two flags, 1 for the version and 2 for the options, which is why 3 means
    // both.
    H2("      --opts <integer>        What the identification SEI carries [%d]\n"
       "                                  - 0: nothing, 1: version, 2: options, 3: both\n",
       d->i_opts);
    H2("      --no-opts               Same as --opts 0\n");
    H2("      --opencl                Accepted for compatibility; no build has OpenCL\n"
       "      --opencl-clbin <string>, --opencl-device <integer>\n"
       "                              Accepted with --opencl, without effect\n");
    // A heading and its one option in a single H2 call, so the heading can't appear without it.
    H2("\n"
       "Muxer specific:\n"
       "\n"
       "      --dts-compress          Eliminate initial delay with container DTS hack\n"
       "                                  (flv, mp4)\n");
    H0("\n");

    H0("Filtering:\n\n");
    // Shown at every level, with the list of filters printed by the calls below instead of being
    // typed here.
    H0("      --vf, --video-filter <filter0>/<filter1>/... Apply video filtering to the input file\n\n"
       "      Filter options may be specified in <filter>:<option>=<value> format.\n\n"
       "      Available filters:\n");
    // Registration has to come first, because the listing covers the filters that are registered.
    // The level is passed on so that the filters' own help can match the detail of the rest.
    register_filters();
    print_filter_help(level);
#undef H0
#undef H1
#undef H2
}
