/*
 * side_files.cpp: the files the program writes beside the stream (the timecode
 * file, the log file) and the guard that no file written is the input itself.
 */
#include "frontend/cli/cli.h"

#include <sys/stat.h>
#include <unistd.h>

/* A name that is the input file, by device and inode, would be truncated or
 * appended to before the input is read. */
static int names_input(const char *name, const struct stat *input)
{
    struct stat st;
    if (!name || !name[0] || !strcmp(name, "-") || zarn_stat_utf8(name, &st))
        return 0;
    return st.st_dev == input->st_dev && st.st_ino == input->st_ino;
}

int check_outputs_are_not_input(const cli_opt *opt)
{
    struct stat input;
    if (!opt->input_name)
        return 0;
    /* Standard input counts when it is a file (a redirection from one). */
    if (!strcmp(opt->input_name, "-") ? fstat(STDIN_FILENO, &input) || !S_ISREG(input.st_mode)
                                       : zarn_stat_utf8(opt->input_name, &input) != 0)
        return 0;
    const zarn_param *p = &opt->param;
    const struct {
        const char *what;
        const char *name;
    } outputs[] = {
        {"output file", opt->output_name},
        {"--dump-yuv file", p->psz_dump_yuv},
        {"--tcfile-out file", opt->tcfile_out_name},
        {"--log-file file", opt->log_file_name},
        {"--stats file", p->rc.b_stat_write ? p->rc.psz_stat_out : NULL},
    };
    for (int i = 0; i < ZARN_ARRAY_SIZE(outputs); i++)
        if (names_input(outputs[i].name, &input)) {
            cli_log("zarn", ZARN_LOG_ERROR, "the %s `%s' is the input file\n", outputs[i].what, outputs[i].name);
            return -1;
        }
    return 0;
}

int open_side_files(cli_opt *opt)
{
    if (opt->log_file_name && opt->log_file_name[0]) {
        /* One trial append, so that a log file that cannot be written ends the
         * run before it starts rather than losing every line unseen. */
        FILE *f = zarn_fopen_utf8(opt->log_file_name, "ab");
        if (!f || fclose(f)) {
            cli_log("zarn", ZARN_LOG_ERROR, "can't open log file `%s'\n", opt->log_file_name);
            return -1;
        }
        char *copy = strdup(opt->log_file_name);
        if (!copy)
            return -1;
        free(cli_log_file);
        cli_log_file = copy;
    }
    if (opt->tcfile_out_name) {
        opt->tcfile_out = zarn_fopen_utf8(opt->tcfile_out_name, "wb");
        if (!opt->tcfile_out) {
            cli_log("zarn", ZARN_LOG_ERROR, "can't open `%s'\n", opt->tcfile_out_name);
            return -1;
        }
    }
    return 0;
}

int write_timecode_line(cli_opt *opt, const char *fmt, double ms)
{
    if (!opt->tcfile_out)
        return 0;
    int n = fmt ? fprintf(opt->tcfile_out, fmt, ms) : fputs("# timecode format v2\n", opt->tcfile_out);
    if (n < 0) {
        cli_log("zarn", ZARN_LOG_ERROR, "error writing the timecode file `%s'\n", opt->tcfile_out_name);
        return -1;
    }
    return 0;
}

int close_side_files(cli_opt *opt)
{
    int status = 0;
    if (opt->tcfile_out) {
        /* Buffered lines reach the disk only here: a full disk shows now. */
        int failed = fflush(opt->tcfile_out) || ferror(opt->tcfile_out);
        failed |= fclose(opt->tcfile_out) != 0;
        opt->tcfile_out = NULL;
        if (failed) {
            cli_log("zarn", ZARN_LOG_ERROR, "error writing the timecode file `%s'\n", opt->tcfile_out_name);
            status = -1;
        }
    }
    if (cli_log_file_failed) {
        /* Said on standard error only: the file is what failed. */
        char *name = cli_log_file;
        cli_log_file = NULL;
        cli_log("zarn", ZARN_LOG_ERROR, "error writing the log file `%s'\n", name);
        cli_log_file = name;
        status = -1;
    }
    return status;
}

/* name + suffix in a fresh allocation, or NULL. */
static char *with_suffix(const char *name, const char *suffix)
{
    size_t a = strlen(name), b = strlen(suffix);
    char *s = (char *)malloc(a + b + 1);
    if (s) {
        memcpy(s, name, a);
        memcpy(s + a, suffix, b + 1);
    }
    return s;
}

int finish_statistics_files(const zarn_param *param, int b_stopped)
{
    const zarn_param *p = param;
    if (!p->rc.b_stat_write || !p->rc.psz_stat_out)
        return 0;
    const struct {
        const char *what, *final_suffix, *temp_suffix;
        int b_written;
    } files[] = {
        {"statistics", "", ".temp", 1},
        /* a pass that reads statistics keeps the MB-tree file it read */
        {"MB-tree statistics", ".mbtree", ".mbtree.temp", p->rc.b_mbtree && !p->rc.b_stat_read},
    };
    int status = 0;
    for (int i = 0; i < ZARN_ARRAY_SIZE(files); i++) {
        if (!files[i].b_written)
            continue;
        char *final_name = with_suffix(p->rc.psz_stat_out, files[i].final_suffix);
        char *temp_name = with_suffix(p->rc.psz_stat_out, files[i].temp_suffix);
        if (!final_name || !temp_name) {
            free(final_name);
            free(temp_name);
            return -1;
        }
        struct stat st;
        const int b_temp = !zarn_stat_utf8(temp_name, &st);
        const int b_regular_temp = b_temp && S_ISREG(st.st_mode);
        const int b_final = !zarn_stat_utf8(final_name, &st);
        if (b_temp && !b_regular_temp) {
            /* a pipe or a device is written as it goes and never renamed */
        } else if (b_stopped) {
            /* the encoder held no frame back, so it took the pass for complete */
            if (!b_temp && b_final && zarn_rename_utf8(final_name, temp_name)) {
                cli_log("zarn", ZARN_LOG_ERROR, "failed to rename `%s' to `%s'\n", final_name, temp_name);
                status = -1;
            } else if (b_temp || b_final)
                cli_log("zarn", ZARN_LOG_WARNING, "the pass did not complete: %s kept as `%s'\n", files[i].what,
                        temp_name);
        } else if (b_temp && p->rc.b_stat_read) {
            /* a later pass that coded fewer frames than the one before keeps those statistics */
            cli_log("zarn", ZARN_LOG_WARNING, "%s of this pass kept as `%s'\n", files[i].what, temp_name);
        } else if (b_temp) {
            cli_log("zarn", ZARN_LOG_ERROR, "%s not completed: kept as `%s'\n", files[i].what, temp_name);
            status = -1;
        } else if (!b_final) {
            cli_log("zarn", ZARN_LOG_ERROR, "%s file `%s' was not written\n", files[i].what, final_name);
            status = -1;
        }
        free(final_name);
        free(temp_name);
    }
    return status;
}
