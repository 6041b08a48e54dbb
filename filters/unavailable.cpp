/*
 * unavailable.cpp: filters of the chain that this version does not have yet. They
 * keep their place in the registry so that naming one gives a plain refusal.
 */
#include "filters/filters.h"

static int unavailable(const char *name)
{
    cli_log("zarn", ZARN_LOG_ERROR, "the %s filter is not available in this version\n", name);
    return -1;
}

static int hqdn3d_init(cli_handle *, video_filter *, stream_info *, zarn_param *, char *)
{
    return unavailable("hqdn3d");
}

static int pad_init(cli_handle *, video_filter *, stream_info *, zarn_param *, char *)
{
    return unavailable("pad");
}

static int yadif_init(cli_handle *, video_filter *, stream_info *, zarn_param *, char *)
{
    return unavailable("yadif");
}

video_filter hqdn3d_filter = {"hqdn3d", NULL, hqdn3d_init, NULL, NULL, NULL, NULL};
video_filter pad_filter = {"pad", NULL, pad_init, NULL, NULL, NULL, NULL};
video_filter yadif_filter = {"yadif", NULL, yadif_init, NULL, NULL, NULL, NULL};
