/*
 * zarn.cpp: the command-line program: start-up, options, stream set-up, the
 * encode loop and the clean-up shared by every path.
 */
#include "frontend/cli/cli.h"
#include "common/thread.h"

#include <signal.h>

static void on_sigint(int sig)
{
    b_ctrl_c = 1;
}

static void install_sigint(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    /* reads in progress carry on; the loop sees the flag at its next pass */
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, NULL);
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
        install_sigint();
        status = -1;
    } else {
        install_sigint();
        status = encode(&opt, &st);
    }
    clean_up(&opt, &st);
    return status;
}
