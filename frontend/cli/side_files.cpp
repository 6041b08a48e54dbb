/*
 * side_files.cpp: the files the program writes beside the stream (the timecode
 * file, the log file), the guard that no file written is also read or written
 * under another name, and the check that a pass's statistics are complete.
 */
#include "frontend/cli/cli.h"

#include <sys/stat.h>
#include <unistd.h>

/* Which file a name stands for: an existing file by device and inode; a name
 * not made yet by its directory's device and inode and its last component.
 * Devices (/dev/null) are no file that one output could spoil for another. */
typedef struct file_identity {
    int b_known;
    int b_exists;
    dev_t dev;
    ino_t ino;
    const char *base; /* for a name not made yet */
} file_identity;

static file_identity identify(const char *name, int std_fd)
{
    file_identity id = {};
    struct stat st;
    if (!name || !name[0])
        return id;
    if (std_fd >= 0 && !strcmp(name, "-")) {
        /* standard input or output counts when it is a file (a redirection) */
        if (!fstat(std_fd, &st) && S_ISREG(st.st_mode)) {
            id.b_known = id.b_exists = 1;
            id.dev = st.st_dev;
            id.ino = st.st_ino;
        }
        return id;
    }
    if (!zarn_stat_utf8(name, &st)) {
        id.b_known = !S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode);
        id.b_exists = 1;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        return id;
    }
    const char *slash = strrchr(name, '/');
    id.base = slash ? slash + 1 : name;
    char *dir = slash ? strndup(name, slash == name ? 1 : (size_t)(slash - name)) : strdup(".");
    if (dir && !zarn_stat_utf8(dir, &st) && *id.base) {
        id.b_known = 1;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    }
    free(dir);
    return id;
}

static int same_file(const file_identity *a, const file_identity *b)
{
    return a->b_known && b->b_known && a->b_exists == b->b_exists && a->dev == b->dev && a->ino == b->ino &&
           (a->b_exists || !strcmp(a->base, b->base));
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

enum { FILE_READ, FILE_WRITTEN, FILE_STATS_READ, FILE_STATS_FINAL };

int check_file_names(const cli_opt *opt)
{
    const zarn_param *p = &opt->param;
    const char *stats_out = p->rc.b_stat_write ? p->rc.psz_stat_out : NULL;
    const char *stats_in = p->rc.b_stat_read ? p->rc.psz_stat_in : NULL;
    /* the MB-tree file is written by a pass that writes statistics and reads
     * none, and read by one that reads them */
    const int b_mbtree_out = stats_out && p->rc.b_mbtree && !p->rc.b_stat_read;
    const int b_mbtree_in = stats_in && p->rc.b_mbtree;
    char *derived[4] = {
        stats_out ? with_suffix(stats_out, ".temp") : NULL,
        b_mbtree_out ? with_suffix(stats_out, ".mbtree") : NULL,
        b_mbtree_out ? with_suffix(stats_out, ".mbtree.temp") : NULL,
        b_mbtree_in ? with_suffix(stats_in, ".mbtree") : NULL,
    };
    struct {
        const char *what;
        const char *name;
        int kind;
        int std_fd;
        file_identity id;
    } files[] = {
        {"output file", opt->output_name, FILE_WRITTEN, STDOUT_FILENO, {}},
        {"--dump-yuv file", p->psz_dump_yuv, FILE_WRITTEN, -1, {}},
        {"--tcfile-out file", opt->tcfile_out_name, FILE_WRITTEN, -1, {}},
        {"--log-file file", opt->log_file_name, FILE_WRITTEN, -1, {}},
        /* the statistics take the final name at the end, by a rename over it */
        {"--stats file", stats_out, FILE_STATS_FINAL, -1, {}},
        {"temporary statistics file", derived[0], FILE_WRITTEN, -1, {}},
        {"MB-tree statistics file", derived[1], FILE_WRITTEN, -1, {}},
        {"temporary MB-tree statistics file", derived[2], FILE_WRITTEN, -1, {}},
        {"input file", opt->input_name, FILE_READ, STDIN_FILENO, {}},
        {"qpfile", opt->qpfile_name, FILE_READ, -1, {}},
        {"--tcfile-in file", opt->tcfile_in, FILE_READ, -1, {}},
        {"--cqmfile file", p->psz_cqmfile, FILE_READ, -1, {}},
        {"--stats file", stats_in, FILE_STATS_READ, -1, {}},
        {"MB-tree statistics file", derived[3], FILE_READ, -1, {}},
    };
    const int n = ZARN_ARRAY_SIZE(files);
    for (int i = 0; i < n; i++)
        files[i].id = identify(files[i].name, files[i].std_fd);
    int status = 0;
    for (int i = 0; i < n && !status; i++)
        for (int j = i + 1; j < n && !status; j++) {
            if (files[i].kind != FILE_WRITTEN && files[i].kind != FILE_STATS_FINAL &&
                files[j].kind != FILE_WRITTEN && files[j].kind != FILE_STATS_FINAL)
                continue; /* a file read twice is no harm */
            /* a later pass reads the statistics and then writes them anew */
            if (files[i].kind == FILE_STATS_FINAL && files[j].kind == FILE_STATS_READ)
                continue;
            if (!same_file(&files[i].id, &files[j].id))
                continue;
            cli_log("zarn", ZARN_LOG_ERROR, "the %s `%s' and the %s `%s' are the same file\n", files[i].what,
                    files[i].name, files[j].what, files[j].name);
            status = -1;
        }
    for (int i = 0; i < ZARN_ARRAY_SIZE(derived); i++)
        free(derived[i]);
    return status;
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
