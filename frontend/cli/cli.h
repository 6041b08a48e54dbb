/*
 * cli.h: the main program's state, shared by its phases: options (options.cpp),
 * help (help.cpp), module selection and stream set-up (setup.cpp) and the encode
 * loop (encode.cpp).
 */
#ifndef ZARN_CLI_H
#define ZARN_CLI_H

#include "frontend/filters/filters.h"
#include "frontend/input/input.h"
#include "frontend/output/output.h"

#include <signal.h>

/* The single stop request: SIGINT, SIGTERM or SIGHUP, or a failed encode or write. */
extern volatile sig_atomic_t b_ctrl_c;

typedef struct cli_opt {
    zarn_param defaults; /* the library defaults, for the help text */
    zarn_param param;
    input_options input_opt;
    output_options output_opt;
    const char *muxer;
    const char *demuxer;
    int output_csp;
    int b_progress;
    int b_user_fps;
    int b_user_ref;
    int b_user_interlaced;
    int b_thread_input;
    int b_fast_first_pass;
    int i_seek;
    int i_pulldown;
    const char *preset;
    const char *tune;
    const char *profile;
    const char *device;
    const char *output_name;
    const char *input_name;
    const char *tcfile_in;
    const char *vf;
    const char *qpfile_name;
    FILE *qpfile;
    const char *tcfile_out_name;
    FILE *tcfile_out;
    const char *log_file_name;
} cli_opt;

typedef struct cli_state {
    const input_module *input;
    cli_handle input_handle;
    const char *demuxer_name;
    output_module output;
    cli_handle output_handle;
    int b_output_open;
    cli_handle chain;
    video_filter filter;
    int b_chain;
    stream_info info;
    double timebase_convert_multiplier;
    zarn_encoder *encoder;
} cli_state;

/* Names of the modules; NULL-terminated. */
extern const char *const muxer_names[];
extern const char *const demuxer_names[];
extern const char *const pulldown_names[];
extern const char *const output_csp_names[];
extern const char *const range_names[];
extern const char *const log_level_names[];

/* The start values of the options (library defaults, "auto" modules). */
void cli_opt_init(cli_opt *opt);
/* The option table, for the help test. */
int cli_option_count(void);
const char *cli_option_name(int i);

/* Reads the options in two passes; 0, or -1 after a message. Help and version
 * end the process. */
int parse_options(int argc, char **argv, cli_opt *opt);
void print_help(const zarn_param *defaults, int level);
void print_version(void);
char *join_name_list(char *buf, const char *const *list);

/* Opens the output and the input, settles the time base, builds the filter
 * chain and fills the parameters from the stream; 0 or -1. */
int set_up_stream(cli_opt *opt, cli_state *st);
/* Opens the encoder, runs the encode loop, closes the encoder and the output;
 * the process status (0 or -1). */
int encode(cli_opt *opt, cli_state *st);

/* Side files (side_files.cpp). Refuses, after a message, any file to be
 * written (derived names included: <stats>.temp, <stats>.mbtree, ...) that is
 * also read or written under another option; 0 or -1. Nothing is opened for
 * writing before it. */
int check_file_names(const cli_opt *opt);
/* Opens the timecode file and takes the log file into use; 0 or -1. */
int open_side_files(cli_opt *opt);
/* One timecode line ("%.6f\n" of ms), or the header when fmt is NULL; 0 or -1. */
int write_timecode_line(cli_opt *opt, const char *fmt, double ms);
/* Flushes and closes the timecode file; -1 when it or the log file failed. */
int close_side_files(cli_opt *opt);
/* After the encoder is closed: the statistics files it wrote take their final
 * names only after a complete pass. b_stopped: the encode ended early (a stop
 * or a failure), so a pass the encoder took for complete is put back under the
 * temporary names. 0, or -1 after a message when a run that went to its end
 * left them incomplete. */
int finish_statistics_files(const zarn_param *param, int b_stopped);

/* Input modules by name; NULL when the module is not in this build. */
const input_module *find_input_module(const char *name);

#endif
