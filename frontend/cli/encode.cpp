/*
 * encode.cpp: the encode loop: frames pulled from the filter chain, stamped and
 * handed to the encoder, the stream written, the progress line and the final
 * statistics.
 */
#include "frontend/cli/cli.h"

#include <inttypes.h>
#include <math.h>
#include <string.h>
#include <time.h>

// Runs one encode from start to finish. encode() opens the encoder, writes the headers, then pulls
// pictures from the filter chain, gives each a timestamp and hands it to encode_frame(), which
// also writes the stream that comes back; NULL pictures then drain the frames still held. Early
// failures jump to the finish label, so the code there must cope with a NULL encoder and with no
// output. The closing order matters: encoder, output, side files, then statistics files, since
// each step can still turn the status into a failure that the last one needs to know.
typedef struct pulldown_pattern {
    // Number of pic_struct entries in use and the length of the cycle: frame i takes entry i %
    // count. Zero stands for no pulldown, and encode() tests for it before the modulo.
    int count;
    int pic_struct[24];
    // encode() multiplies the frame rate by this to get the timebase denominator. In the
    // four-frame pattern the durations add up to 1.5 + 1 + 1.5 + 1 = 5, and 5 / 4 gives 1.25.
    float fps_factor;
} pulldown_pattern;

#define TB ZARN_PICSTRUCT_TOP_BOTTOM
#define BT ZARN_PICSTRUCT_BOTTOM_TOP
#define TBT ZARN_PICSTRUCT_TOP_BOTTOM_TOP
#define BTB ZARN_PICSTRUCT_BOTTOM_TOP_BOTTOM
// The values are the library's own, so a table entry can be stored in i_pic_struct unchanged and
// also index pic_struct_duration.
enum {
    ZARN_PICSTRUCT_TOP_BOTTOM = ZARN_PICSTRUCT_TOP_THEN_BOTTOM,
    ZARN_PICSTRUCT_BOTTOM_TOP = ZARN_PICSTRUCT_BOTTOM_THEN_TOP,
    ZARN_PICSTRUCT_TOP_BOTTOM_TOP = ZARN_PICSTRUCT_TOP_BOTTOM_TOP_REPEAT,
    ZARN_PICSTRUCT_BOTTOM_TOP_BOTTOM = ZARN_PICSTRUCT_BOTTOM_TOP_BOTTOM_REPEAT,
};

// Of a type that a signal handler may write, and volatile so that both encoding loops reread it.
// encode() also sets it after a failed encode or write, which makes a failure take the same path
// as an abort: no flush, and a duration based on what was written.
volatile sig_atomic_t b_ctrl_c = 0;

// Indexed by opt->i_pulldown, so rows can't be reordered without changing the values stored there.
// The last row lasts 1.5 + 11 + 1.5 + 11 = 25 ticks over 24 frames.
static const pulldown_pattern pulldown_patterns[] = {
    {0, {0}, 0},
    {1, {TB}, 1.0f},
    {4, {TBT, BT, BTB, TB}, 1.25f},
    {2, {ZARN_PICSTRUCT_FRAME_DOUBLING, ZARN_PICSTRUCT_FRAME_TRIPLING}, 1.0f},
    {1, {ZARN_PICSTRUCT_FRAME_DOUBLING}, 2.0f},
    {1, {ZARN_PICSTRUCT_FRAME_TRIPLING}, 3.0f},
    {24, {TBT, BT, BT, BT, BT, BT, BT, BT, BT, BT, BT, BT, BTB, TB, TB, TB, TB, TB, TB, TB, TB, TB, TB, TB},
     25.0f / 24.0f},
};

/* Frames each picture structure lasts. */
static const float pic_struct_duration[10] = {0, 1.0f, 0.5f, 0.5f, 1.0f, 1.0f, 1.5f, 1.5f, 2.0f, 3.0f};

/* The library's messages pass through here on their way to its own log
 * callback, so that an error while the encoder closes (the statistics files
 * are finished there) fails the run. */
typedef struct library_log {
    void (*pf_log)(void *opaque, int level, const char *fmt, va_list args);
    void *p_opaque;
    // Counts errors over the encoder's whole life; encode() zeroes it just before the destroy, so
    // the value it reads afterwards covers the close alone.
    int i_errors;
} library_log;

// Static storage, because the encoder is given a pointer to it that must stay valid until
// zarn_encoder_destroy() returns. With one record there can be one open encoder at a time.
static library_log library_messages;

// Warnings and lesser messages pass through uncounted. The message is forwarded unchanged, or
// dropped if the record had no callback, but an error counts either way.
static void log_library_message(void *opaque, int level, const char *fmt, va_list args)
{
    library_log *log = (library_log *)opaque;
    if (level == ZARN_LOG_ERROR)
        log->i_errors++;
    if (log->pf_log)
        log->pf_log(log->p_opaque, level, fmt, args);
}

// Puts the counting callback in front of the one in the record, then opens the encoder. Call it
// once per parameter record: the replacement stays in place, so a second call would save
// log_library_message as its own target and recurse without end. Returns NULL on failure, after
// logging it.
static zarn_encoder *open_encoder(zarn_param *param)
{
    library_log &log = library_messages;
    log.pf_log = param->pf_log;
    log.p_opaque = param->p_log_opaque;
    param->pf_log = log_library_message;
    param->p_log_opaque = &log;
    zarn_encoder *h = zarn_encoder_open(param);
    if (!h)
        cli_log("zarn", ZARN_LOG_ERROR, "zarn_encoder_open failed\n");
    return h;
}

/* The encoder's final settings come back over the record, but the strings in
 * them are the encoder's copies and go with it: the record keeps its own, the
 * copies that option parsing made and that live as long as the program. */
static void get_params_keeping_strings(zarn_encoder *h, zarn_param *param)
{
    // A shallow copy, enough to save the pointers. A string field added to zarn_param needs its
    // own line below, or the record is left with the encoder's pointer, and
    // finish_statistics_files() still gets this record after the encoder is destroyed.
    const zarn_param mine = *param;
    zarn_encoder_get_params(h, param);
    param->psz_cqmfile = mine.psz_cqmfile;
    param->psz_log_file = mine.psz_log_file;
    param->psz_dump_yuv = mine.psz_dump_yuv;
    param->rc.psz_stat_out = mine.rc.psz_stat_out;
    param->rc.psz_stat_in = mine.rc.psz_stat_in;
    param->rc.psz_zones = mine.rc.psz_zones;
    param->psz_preinfo = mine.psz_preinfo;
    param->psz_postinfo = mine.psz_postinfo;
    param->psz_preopt = mine.psz_preopt;
    param->psz_postopt = mine.psz_postopt;
    param->psz_opencl_clbin = mine.psz_opencl_clbin;
}

/* Encodes one picture (NULL flushes) and writes what comes out; largest_written
 * keeps the largest pts written, for the close. */
static int encode_frame(zarn_encoder *h, cli_state *st, zarn_picture *pic, int64_t *last_dts,
                        int64_t *largest_written)
{
    zarn_picture pic_out;
    zarn_nal *nal;
    int i_nal;
    // A size of 0 is normal: the encoder may hold back pictures for lookahead and reordering, so
    // output for one picture can come out during a later call.
    int size = zarn_encoder_encode(h, &nal, &i_nal, pic, &pic_out);
    if (size < 0) {
        cli_log("zarn", ZARN_LOG_ERROR, "zarn_encoder_encode failed\n");
        return -1;
    }
    if (!size)
        return 0;
    // The first payload pointer goes with the total size, so this relies on the NAL units lying
    // back to back in memory. Frames come out in decoding order, where pts can step backwards,
    // hence the comparison before largest_written is raised.
    int written = st->output.write_frame(st->output_handle, nal[0].p_payload, size, &pic_out);
    if (written < 0)
        cli_log("zarn", ZARN_LOG_ERROR, "error writing frame to output file\n");
    else if (pic_out.i_pts > *largest_written)
        *largest_written = pic_out.i_pts;
    *last_dts = pic_out.i_dts;
    // Bytes written, 0 if nothing came out, negative on failure; last_dts keeps its old value when
    // nothing came out.
    return written;
}

/* Size in its unit ("K" or "M") and the number of decimals. */
static double size_unit(int64_t bytes, const char **unit, int *prec)
{
    // Decimals shrink as the number grows, to keep the progress columns steady: 1572864 bytes give
    // 1.50 M, 2000 MiB give 2000.0 M, and from 10000 MiB on there are no decimals.
    if (bytes >= 1048576000) {
        *unit = "M";
        *prec = bytes < 10485760000LL ? 1 : 0;
        return bytes / 1048576.0;
    }
    if (bytes >= 1048576) {
        *unit = "M";
        *prec = 2;
        return bytes / 1048576.0;
    }
    *unit = "K";
    *prec = 2;
    return bytes / 1024.0;
}

// Returns the time of the last line printed, which the caller passes back as last_update. Calls
// within 250 ms of it print nothing and return it unchanged; a last_update of 0 forces a line, as
// for the first and the closing one.
static int64_t print_status(int64_t start, int64_t last_update, int frames_out, int total, int64_t file,
                            const zarn_param *param, int64_t elapsed_ticks)
{
    int64_t now = zarn_time_usec();
    if (last_update && now - last_update < 250000)
        return last_update;
    int64_t elapsed = now - start;
    double fps = elapsed > 0 ? frames_out * 1000000.0 / elapsed : 0;
    double bitrate;
    // With a timebase of 1/25, 50 ticks and 1000000 bytes: 8000000 / (1 * 1000 * 50) * 25 = 4000
    // kb/s. With no elapsed ticks, as after the first frame, the data is taken to last one frame
    // at the nominal rate.
    if (elapsed_ticks && param->i_timebase_num)
        bitrate = (double)file * 8 / ((double)param->i_timebase_num * 1000 * elapsed_ticks) *
                  param->i_timebase_den;
    else
        bitrate = param->i_fps_den ? (double)file * 8 / ((double)param->i_fps_den * 1000) * param->i_fps_num : 0;
    int fps_prec = fps > 999.5 ? 0 : fps > 99.5 ? 1 : fps > 9.95 ? 2 : 3;
    int rate_prec = bitrate > 9999.5 ? 0 : bitrate > 999.5 ? 1 : 2;
    const char *unit;
    int size_prec;
    double size = size_unit(file, &unit, &size_prec);
    int secs = (int)(elapsed / 1000000);
    char title[256], line[256];
    if (total > 0 && frames_out > 0) {
        double percent = 100.0 * frames_out / total;
        // Remaining time at the average speed so far: 100 of 300 frames in 10 seconds leave 20.
        // The cast matters, as frames_out * 1000000 would overflow an int from frame 2148 on.
        int eta = (int)(elapsed * (total - frames_out) / ((int64_t)frames_out * 1000000));
        double est = (double)file * total / ((double)frames_out * 1024);
        // Still in KiB here, so the limits stand for 1000 and 10000 MiB; the precision has to be
        // chosen before the division below.
        int est_prec = est < 1024000 ? 2 : est < 10240000 ? 1 : 0;
        const char *est_unit = "K";
        if (est >= 1024) {
            est /= 1024;
            est_unit = "M";
        }
        snprintf(title, sizeof(title),
                 "zarn [%.1f%%] %d/%d frames, %.*f fps, %.*f kb/s, %.*f %sB, eta %d:%02d:%02d, est.size %.*f %sB",
                 percent, frames_out, total, fps_prec, fps, rate_prec, bitrate, size_prec, size, unit,
                 eta / 3600, (eta / 60) % 60, eta % 60, est_prec, est, est_unit);
        snprintf(line, sizeof(line),
                 "zarn [%5.1f%%]  %6d/%-6d  %5.*f  %6.*f  %3d:%02d:%02d  %3d:%02d:%02d  %6.*f %1sB  %6.*f %1sB",
                 percent, frames_out, total, fps_prec, fps, rate_prec, bitrate, secs / 3600, (secs / 60) % 60,
                 secs % 60, eta / 3600, (eta / 60) % 60, eta % 60, size_prec, size, unit, est_prec, est,
                 est_unit);
    } else {
        snprintf(title, sizeof(title), "zarn %d frames: %.*f fps, %.*f kb/s, %.*f %sB", frames_out, fps_prec,
                 fps, rate_prec, bitrate, size_prec, size, unit);
        snprintf(line, sizeof(line), "zarn %6d  %5.*f  %6.*f  %3d:%02d:%02d  %6.*f %1sB", frames_out,
                 fps_prec, fps, rate_prec, bitrate, secs / 3600, (secs / 60) % 60, secs % 60, size_prec,
                 size, unit);
    }
    // The offset of 5 skips the leading "zarn ". The carriage return lets the next line overwrite
    // this one, and the trailing blanks cover the end of a slightly longer predecessor.
    if (param->b_stylish)
        fprintf(stderr, "%s  \r", line + 5);
    else
        fprintf(stderr, "%s       \r", title + 5);
    fflush(stderr);
    return now;
}

int encode(cli_opt *opt, cli_state *st)
{
    zarn_param *param = &opt->param;
    int status = 0;
    int i_frame = 0, i_frame_output = 0;
    int64_t i_file = 0;
    int64_t largest_pts = -1, second_largest_pts = -1;
    /* An abort leaves frames in the encoder: the output lasts as long as the
     * frames it got, not as those read. The pts of the last input frames
     * (enough to cover every frame the encoder can hold) tell how long the
     * last frame written lasts. */
    int64_t largest_written = -1;
    int64_t *recent_pts = NULL;
    int n_recent = 0;
    int64_t last_dts = 0, prev_dts = 0, first_dts = 0;
    int64_t ticks_per_frame = 1;
    double pulldown_pts = 0;
    int pts_warning_cnt = 0;
    // Set here so that a jump to finish has a valid start; set again after the setup, so that the
    // frame rate leaves out the time spent opening.
    int64_t start = zarn_time_usec(), last_update = 0;
    time_t start_wall = time(NULL);
    const pulldown_pattern *pulldown = &pulldown_patterns[opt->i_pulldown];
    const int seek = opt->i_seek;
    int b_progress = opt->b_progress && param->i_log_level <= ZARN_LOG_INFO;
    zarn_encoder *h = NULL;

    // The timebase is changed so that a tick is one frame of the pulled-down rate: 24000/1001 with
    // a factor of 1.25 gives 1001/30000. This must happen before the encoder opens with these
    // parameters. A product that isn't whole is refused, such as 25 * 1.25 = 31.25.
    if (opt->i_pulldown && !param->b_variable_rate_input) {
        param->b_pulldown = 1;
        param->b_pic_struct = 1;
        param->i_timebase_num = param->i_fps_den;
        float den = (float)param->i_fps_num * pulldown->fps_factor;
        if (den != floorf(den) || den <= 0 || den > (float)UINT32_MAX) {
            cli_log("zarn", ZARN_LOG_ERROR, "unsupported framerate for chosen pulldown\n");
            status = -1;
            goto finish;
        }
        param->i_timebase_den = (uint32_t)den;
    }

    h = open_encoder(param);
    st->encoder = h;
    if (!h) {
        status = -1;
        goto finish;
    }
    // Reads back the settings in force before the output, the tick length and the timestamps are
    // derived from them.
    get_params_keeping_strings(h, param);
    n_recent = zarn_encoder_max_pending(h) + 2;
    recent_pts = (int64_t *)malloc(sizeof(int64_t) * n_recent);
    if (!recent_pts) {
        status = -1;
        goto finish;
    }
    if (st->output.set_param(st->output_handle, param)) {
        cli_log("zarn", ZARN_LOG_ERROR, "can't set outfile param\n");
        status = -1;
        goto finish;
    }

    start = zarn_time_usec();
    // Distance used to repair bad timestamps. A timebase of 1/90000 at 25 fps gives 90000 / 25 =
    // 3600. Fractions are cut, so a timebase coarser than the frame rate gives 0: an error at
    // constant rate, replaced by 1 at variable rate.
    if (param->i_timebase_num && param->i_fps_num)
        ticks_per_frame = (int64_t)param->i_timebase_den * param->i_fps_den / param->i_timebase_num /
                          param->i_fps_num;
    else
        ticks_per_frame = 0;
    if (ticks_per_frame <= 0) {
        if (!param->b_variable_rate_input) {
            cli_log("zarn", ZARN_LOG_ERROR, "ticks_per_frame invalid: %" PRId64 "\n", ticks_per_frame);
            status = -1;
            goto finish;
        }
        ticks_per_frame = 1;
    }

    // With repeated headers the stream carries them itself, and writing them here as well would
    // duplicate them. Their size starts the byte count.
    if (!param->b_repeat_headers) {
        zarn_nal *headers;
        int i_nal;
        if (zarn_encoder_headers(h, &headers, &i_nal) < 0) {
            cli_log("zarn", ZARN_LOG_ERROR, "zarn_encoder_headers failed\n");
            status = -1;
            goto finish;
        }
        int written = st->output.write_headers(st->output_handle, headers);
        if (written < 0) {
            cli_log("zarn", ZARN_LOG_ERROR, "error writing headers to output file\n");
            status = -1;
            goto finish;
        }
        i_file = written;
    }
    if (write_timecode_line(opt, NULL, 0)) {
        status = -1;
        goto finish;
    }
    {
        time_t now = time(NULL);
        cli_log("zarn", ZARN_LOG_INFO, "started at %s", ctime(&now));
    }
    if (b_progress && param->b_stylish) {
        if (param->i_frames_to_encode)
            fprintf(stderr, " %6s   %13s  %5s  %6s  %9s  %9s  %7s  %10s\n", "", "frames   ", "fps ", "kb/s ",
                    "elapsed", "remain ", "size", "est.size");
        else
            fprintf(stderr, "%6s  %5s  %6s  %9s  %7s\n", "frames", "fps ", "kb/s ", "elapsed", "size");
    }

    for (;; i_frame++) {
        if (b_ctrl_c || (param->i_frames_to_encode && i_frame >= param->i_frames_to_encode))
            break;
        cli_picture cli_pic;
        // The chain is asked for source frame numbers, seek included, while i_frame counts from 0
        // for the frame limit, the pulldown cycle and the pts. A nonzero result means the end of
        // input as well as an error; cli_input_error tells them apart.
        if (st->filter.get_frame(st->chain, &cli_pic, i_frame + seek)) {
            if (cli_input_error)
                status = -1;
            break;
        }
        zarn_picture pic;
        zarn_picture_clear(&pic);
        pic.image.i_csp = cli_pic.img.i_csp;
        pic.image.i_plane = cli_pic.img.i_plane;
        // Pointers are copied, not pixels, so the frame must not be released until encode_frame()
        // has returned.
        for (int i = 0; i < 4; i++) {
            pic.image.plane[i] = cli_pic.img.plane[i];
            pic.image.i_stride[i] = cli_pic.img.i_stride[i];
        }

        if (param->b_variable_rate_input)
            pic.i_pts = cli_pic.i_pts;
        else if (pulldown->count) {
            // The sum stays fractional and each pts is rounded from it, so rounding errors don't
            // build up. The four-frame pattern gives 0, 2, 3, 4 and then 5 from sums of 0, 1.5,
            // 2.5, 4 and 5.
            pic.i_pic_struct = pulldown->pic_struct[i_frame % pulldown->count];
            pic.i_pts = (int64_t)(pulldown_pts + 0.5);
            pulldown_pts += pic_struct_duration[pic.i_pic_struct];
        } else
            pic.i_pts = i_frame;
        if (!pulldown->count && st->timebase_convert_multiplier)
            pic.i_pts = (int64_t)(pic.i_pts * st->timebase_convert_multiplier + 0.5);

        // Pts must rise strictly. A repeated 10 with one tick per frame becomes 11, and as
        // largest_pts starts at -1, a negative first pts is replaced too. Below debug level three
        // warnings are printed, then one notice, then silence.
        if (pic.i_pts <= largest_pts) {
            if (cli_log_level >= ZARN_LOG_DEBUG || pts_warning_cnt < 3)
                cli_log("zarn", ZARN_LOG_WARNING, "non-strictly-monotonic pts at frame %d (%" PRId64 " <= %" PRId64 ")\n",
                        i_frame, pic.i_pts, largest_pts);
            else if (pts_warning_cnt == 3)
                cli_log("zarn", ZARN_LOG_WARNING, "too many nonmonotonic pts warnings, suppressing further ones\n");
            pts_warning_cnt++;
            pic.i_pts = largest_pts + ticks_per_frame;
        }
        second_largest_pts = largest_pts;
        largest_pts = pic.i_pts;
        recent_pts[i_frame % n_recent] = pic.i_pts;

        // Written after the repair above, so the file matches what the encoder gets: pts 3 at 1/25
        // is 120 ms. A failure leaves b_ctrl_c alone, so the frames already accepted are still
        // flushed.
        if (write_timecode_line(opt, "%.6f\n",
                                pic.i_pts * 1000.0 * ((double)param->i_timebase_num / param->i_timebase_den))) {
            status = -1;
            st->filter.release_frame(st->chain, &cli_pic, i_frame + seek);
            break;
        }

        // A bad qpfile doesn't stop the run: encoding goes on without it. Clearing the pointer
        // prevents another parse and a second fclose().
        if (opt->qpfile && parse_qpfile(opt->qpfile, &pic, i_frame + seek)) {
            cli_log("zarn", ZARN_LOG_ERROR, "can't parse qpfile for frame %d\n", i_frame + seek);
            fclose(opt->qpfile);
            opt->qpfile = NULL;
        }

        // Saved before the call so that 2 * last_dts - prev_dts - first_dts covers the span so far
        // plus one more frame interval: dts 0, 3 and 4 as first, previous and last give 5 ticks.
        prev_dts = last_dts;
        int size = encode_frame(h, st, &pic, &last_dts, &largest_written);
        if (size < 0) {
            b_ctrl_c = 1;
            status = -1;
        } else if (size) {
            i_file += size;
            if (!i_frame_output++)
                first_dts = prev_dts = last_dts;
        }
        if (st->filter.release_frame(st->chain, &cli_pic, i_frame + seek)) {
            status = -1;
            break;
        }
        if (i_frame_output && b_progress)
            last_update = print_status(start, last_update, i_frame_output, param->i_frames_to_encode, i_file,
                                       param, 2 * last_dts - prev_dts - first_dts);
    }

    // Each call with NULL can release a delayed frame. An abort skips this loop, so those frames
    // are lost and the closing pts has to be corrected below.
    while (!b_ctrl_c && zarn_encoder_frames_pending(h)) {
        prev_dts = last_dts;
        int size = encode_frame(h, st, NULL, &last_dts, &largest_written);
        if (size < 0) {
            b_ctrl_c = 1;
            status = -1;
        } else if (size) {
            i_file += size;
            if (!i_frame_output++)
                first_dts = prev_dts = last_dts;
        }
        if (i_frame_output && b_progress)
            last_update = print_status(start, last_update, i_frame_output, param->i_frames_to_encode, i_file,
                                       param, 2 * last_dts - prev_dts - first_dts);
    }

finish:
    if (pts_warning_cnt > 2 && cli_log_level < ZARN_LOG_DEBUG)
        cli_log("zarn", ZARN_LOG_WARNING, "%d suppressed nonmonotonic pts warnings\n", pts_warning_cnt - 3);

    double duration = 0;
    // One frame has no interval to measure, so the nominal rate serves. A full run adds the last
    // interval to the largest pts: 99 and 98 at 1/25 give 100 ticks, or 4 seconds. An aborted run
    // uses dts, since pts read may belong to frames that were not written.
    if (i_frame_output == 1)
        duration = param->i_fps_num ? (double)param->i_fps_den / param->i_fps_num : 0;
    else if (b_ctrl_c)
        duration = param->i_timebase_den
                       ? (double)(2 * last_dts - prev_dts - first_dts) * param->i_timebase_num / param->i_timebase_den
                       : 0;
    else
        duration = param->i_timebase_den ? (double)(2 * largest_pts - second_largest_pts) *
                                               param->i_timebase_num / param->i_timebase_den
                                         : 0;

    int64_t end = zarn_time_usec();
    if (b_progress) {
        if (!param->b_stylish)
            fprintf(stderr, "%119s\r", "");
        else if (i_frame_output) {
            print_status(start, 0, i_frame_output, param->i_frames_to_encode, i_file, param,
                         2 * last_dts - prev_dts - first_dts);
            fprintf(stderr, "\n");
        }
    }
    if (h) {
        // Resets the count so that only errors raised by the destroy fail the run here.
        library_messages.i_errors = 0;
        zarn_encoder_destroy(h);
        st->encoder = NULL;
        if (library_messages.i_errors)
            status = -1;
    }
    fprintf(stderr, "\n");
    if (b_ctrl_c && h)
        cli_printf(ZARN_LOG_INFO, "aborted at input frame %d, output frame %d\n", i_frame + seek, i_frame_output);

    if (st->b_output_open) {
        st->b_output_open = 0;
        // The muxer gets the last two pts and can take their distance as the last duration. If 10
        // was written and the next input pts is 14, it gets 10 and 2 * 10 - 14 = 6, a distance of
        // 4. Without a later pts in the ring, the last input interval is used.
        if (b_ctrl_c && largest_written >= 0 && largest_written < largest_pts) {
            /* the last frame written lasts up to the input frame after it */
            int64_t next = INT64_MAX;
            for (int i = 0; i < ZARN_MIN(i_frame, n_recent); i++)
                if (recent_pts[i] > largest_written && recent_pts[i] < next)
                    next = recent_pts[i];
            if (next == INT64_MAX)
                next = largest_written + (largest_pts - second_largest_pts);
            second_largest_pts = 2 * largest_written - next;
            largest_pts = largest_written;
        }
        if (st->output.close_file(st->output_handle, largest_pts, second_largest_pts)) {
            cli_log("zarn", ZARN_LOG_ERROR, "error finishing the output file `%s'\n", opt->output_name);
            status = -1;
        }
    }

    if (close_side_files(opt))
        status = -1;
    /* last: a run that failed anywhere, the output's close included, is no
     * complete pass */
    if (h && finish_statistics_files(param, b_ctrl_c || status))
        status = -1;
    if (!i_frame_output && !status)
        cli_log("zarn", ZARN_LOG_WARNING, "no frame was encoded\n");
    if (i_frame_output) {
        // The end time was taken before the encoder and the output were closed, so closing doesn't
        // lower the figure. A duration of 0 would divide by zero, hence the test.
        double fps = end > start ? i_frame_output * 1000000.0 / (end - start) : 0;
        int fps_prec = fps > 9.95 ? 2 : fps > 0.995 ? 3 : 4;
        double kbps = duration > 0 ? i_file * 8 / (1000 * duration) : 0;
        const char *unit;
        int size_prec;
        double size = size_unit(i_file, &unit, &size_prec);
        cli_printf(ZARN_LOG_INFO, "encoded %d frames, %.*f fps, %.2f kb/s, %.*f %sB\n", i_frame_output, fps_prec,
                   fps, kbps, size_prec, size, unit);
    }
    time_t now = time(NULL);
    // ctime() ends its text with a newline, so the format has none.
    cli_log("zarn", ZARN_LOG_INFO, "ended at %s", ctime(&now));
    int secs = (int)difftime(now, start_wall);
    cli_log("zarn", ZARN_LOG_INFO, "encoding duration %d:%02d:%02d\n", secs / 3600, (secs / 60) % 60, secs % 60);
    // Still NULL if the run failed before the allocation, which free() accepts.
    free(recent_pts);
    return status;
}
