/*
 * raw.cpp: the Annex B byte stream exactly as the encoder framed it.
 */
#include "frontend/output/output.h"

static int open_file(const char *name, cli_handle *handle, output_options *opt)
{
    FILE *f = !strcmp(name, "-") ? stdout : zarn_fopen_utf8(name, "w+b");
    if (!f)
        return -1;
    *handle = f;
    return 0;
}

static int set_param(cli_handle handle, zarn_param *param)
{
    return 0;
}

static int write_headers(cli_handle handle, zarn_nal *nal)
{
    int size = nal[0].i_payload + nal[1].i_payload + nal[2].i_payload;
    if (fwrite(nal[0].p_payload, size, 1, (FILE *)handle) != 1)
        return -1;
    return size;
}

static int write_frame(cli_handle handle, uint8_t *payload, int size, zarn_picture *pic)
{
    if (fwrite(payload, size, 1, (FILE *)handle) != 1)
        return -1;
    return size;
}

static int close_file(cli_handle handle, int64_t largest_pts, int64_t second_largest_pts)
{
    FILE *f = (FILE *)handle;
    if (!f)
        return 0;
    /* buffered bytes reach the disk or the pipe only now: a full disk or a closed
     * pipe shows here */
    if (f == stdout)
        return fflush(f) || ferror(f) ? -1 : 0;
    int failed = ferror(f);
    return fclose(f) || failed ? -1 : 0;
}

const output_module raw_output = {open_file, set_param, write_headers, write_frame, close_file};
