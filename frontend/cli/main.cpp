/*
 * zarn.cpp: the command-line program: start-up, options, stream set-up, the
 * encode loop and the clean-up shared by every path.
 */
#include "frontend/cli/cli.h"
#include "common/thread.h"

#include <signal.h>
#include <unistd.h>

/* The signal that asked the program to stop; 0 while none has. */
static volatile sig_atomic_t stop_signal = 0;

/* SIGINT, SIGTERM and SIGHUP all stop the encode as at the end of the input.
 * A second one while the first is still being carried out (a read that never
 * returns: a pipe whose writer sends nothing) ends the program at once. */
static void on_sigint(int sig)
{
    if (stop_signal) {
        static const char message[] = "\nzarn [error]: stopped at once: the output file is left unfinished\n";
        if (write(STDERR_FILENO, message, sizeof(message) - 1) < 0) {
        }
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    stop_signal = sig;
    b_ctrl_c = 1;
}

static void install_stop_signals(void)
{
    static const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_sigint;
    /* one stop request at a time: the second one finds the first recorded */
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < ZARN_ARRAY_SIZE(stop_signals); i++)
        sigaddset(&sa.sa_mask, stop_signals[i]);
    /* reads and writes in progress carry on; the loop sees the flag at its
     * next pass */
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, NULL);
    /* SIGTERM and SIGHUP ignored from the start stay ignored: an encode run
     * under nohup goes on when its terminal closes */
    for (int i = 1; i < ZARN_ARRAY_SIZE(stop_signals); i++) {
        struct sigaction old;
        if (!sigaction(stop_signals[i], NULL, &old) && old.sa_handler == SIG_IGN)
            continue;
        sigaction(stop_signals[i], &sa, NULL);
    }
}

static void clean_up(cli_opt *opt, cli_state *st)
{
    if (st->b_chain && st->filter.free)
        st->filter.free(st->chain);
    else if (st->input && st->input_handle)
        cli_input.close_file(st->input_handle); /* the current input, wrappers included */
    if (st->b_output_open && st->output.close_file)
        st->output.close_file(st->output_handle, 0, 0);
    if (opt->tcfile_out)
        fclose(opt->tcfile_out);
    if (opt->qpfile)
        fclose(opt->qpfile);
    free(cli_log_file);
    cli_log_file = NULL;
}

int main(int argc, char **argv)
{
    static cli_opt opt;
    static cli_state st;

    /* a reader that goes away shows as a failed write, not as a killed process */
    signal(SIGPIPE, SIG_IGN);

    if (zarn_threads_global_init()) {
        cli_log("zarn", ZARN_LOG_ERROR, "unable to initialize threading\n");
        return -1;
    }

    cli_opt_init(&opt);

    int status;
    if (parse_options(argc, argv, &opt) || set_up_stream(&opt, &st)) {
        install_stop_signals();
        status = -1;
    } else {
        install_stop_signals();
        status = encode(&opt, &st);
    }
    clean_up(&opt, &st);
    /* Ctrl-C is the user's own stop; a stop sent by another program (kill,
     * timeout, a service manager, a closed terminal) is not a finished encode */
    if (stop_signal == SIGTERM || stop_signal == SIGHUP)
        status = -1;
    return status;
}
