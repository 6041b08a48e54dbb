/*
 * lookahead_bench.cpp: figures of the lookahead.
 *
 *   zarn-lookahead-bench speed [frames] [lookahead-threads]
 *       frames per second of the lookahead's analysis alone (the frame-type
 *       decision with every lowres cost it needs, scene cuts and weighted-P
 *       analysis) at 1280x720 and 1920x1080, b-adapt 1 and 2, on a panning
 *       synthetic picture, with the lowres estimate on one thread and, when a
 *       count above one is given, in that many row bands on the lowres pool.
 *       The half-resolution downscale and the coding of the frames are not
 *       counted.
 *   zarn-lookahead-bench bits
 *       bytes and luma PSNR at equal QP of whole encodes: a fade with weightp 2
 *       against weightp 0, and a clip with hard cuts with b-adapt 2 and scene
 *       cuts against b-adapt 0 without them.
 *
 * A benchmark prints figures; it checks nothing.
 */
#include "common/context.h"
#include "encoder/internal.h"
#include "encoder/lookahead.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vector>

// The monotonic clock is not set back or forward with the time of day, so the difference of two
// readings is a valid duration; a single reading means nothing by itself.
static double now_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Drops the library's messages so that they do not mix with the printed figures.
static void quiet_log(void *, int, const char *, va_list) {}

// The common base of both benchmarks. Callers change fields after this call, so their own settings
// win over these.
static void bench_params(zarn_param *p, int width, int height)
{
    zarn_param_default(p);
    p->i_width = width;
    p->i_height = height;
    p->i_threads = 1;
    p->i_lookahead_threads = 1;
    p->i_sync_lookahead = 0;
    p->rc.i_rc_mode = ZARN_RC_CQP;
    p->rc.i_qp_constant = 26;
    // MB-tree and adaptive quantisation would vary the QP between blocks; with both off, runs can
    // be compared at equal QP.
    p->rc.b_mbtree = 0;
    p->rc.i_aq_mode = 0;
    p->rc.i_rc_lookahead = 0;
    p->analyse.i_subme = 5;
    p->analyse.i_trellis = 0;
    p->i_fps_num = 25;
    p->i_fps_den = 1;
    p->pf_log = quiet_log;
}

/* Content: a smooth landscape-like texture, a scene of its own per seed. */
static int texture(int x, int y, int seed)
{
    // The seed turns the axes and scales the frequencies: seed 0 gives u = x, v = y and f = 1,
    // while seed 2 turns by 3.4 radians with f = 1.9.
    const double s = seed * 1.7, f = 1.0 + 0.45 * seed;
    const double u = x * cos(s) + y * sin(s), v = y * cos(s) - x * sin(s);
    // The amplitudes add up to 50 + 35 + 20 + 8 = 113, so samples stay within 15..241 and need no
    // clipping.
    return 128 + (int)(50 * sin(u * 0.031 * f + v * 0.011 + s) + 35 * cos(v * 0.027 * f - u * 0.009 + 2 * s) +
                       20 * sin((u + v) * 0.13 / f + s) + 8 * sin(u * v * 0.0007 * f));
}

// Calls f once per pixel and clips its result, so a content function may return values outside 8
// bits. Rows are addressed by stride, which may be larger than the width.
static void fill_luma(zarn_picture *pic, int width, int height, int (*f)(int, int, int, void *), int index, void *ctx)
{
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            pic->image.plane[0][y * pic->image.i_stride[0] + x] = (uint8_t)zarn_clip3(f(x, y, index, ctx), 0, 255);
}

// Flat chroma at half size in both directions (4:2:0), so width and height must be even. It is
// filled once per run, as only luma changes from frame to frame.
static void fill_chroma(zarn_picture *pic, int width, int height, int value)
{
    for (int p = 1; p < 3; p++)
        for (int y = 0; y < height / 2; y++)
            memset(pic->image.plane[p] + y * pic->image.i_stride[p], value, (size_t)width / 2);
}

// Sampling 3 pixels further right and 1 further down per frame moves the content left and up by
// that much.
static int panning(int x, int y, int index, void *)
{
    return texture(x + 3 * index, y + index, 0);
}

// Opens a new encoder for each combination of size, b-adapt and thread count, and feeds it frames
// directly, without coding any.
static void speed(int frames, int pool)
{
    const int sizes[2][2] = {{1280, 720}, {1920, 1080}};
    printf("lookahead analysis alone (bframes 3, scenecut 40, weightp 2, subme 5, %d frames)\n", frames);
    // lt takes the value 1 and then pool: with pool 4 it runs 1 and 4, and the step to 8 ends the
    // loop; with pool 1 there is a single run.
    for (int s = 0; s < 2; s++)
        for (int adapt = 1; adapt <= 2; adapt++)
            for (int lt = 1; lt <= pool; lt = lt == 1 && pool > 1 ? pool : lt + pool) {
                const int width = sizes[s][0], height = sizes[s][1];
                zarn_param p;
                bench_params(&p, width, height);
                p.i_b_adapt = adapt;
                if (lt > 1) {
                    /* The pool exists beside frame threads; the decision still
                     * runs on this thread (no sync-lookahead). */
                    p.i_threads = lt;
                    p.i_lookahead_threads = lt;
                }
                zarn_encoder *h = zarn_encoder_open(&p);
                if (!h) {
                    printf("  %dx%d b-adapt %d: open failed\n", width, height, adapt);
                    continue;
                }
                zarn_picture pic;
                zarn_picture_clear(&pic);
                zarn_picture_alloc_planes(&pic, ZARN_CSP_I420, width, height);
                fill_chroma(&pic, width, height, 128);
                double spent = 0;
                int decided = 0;
                // The rounds past the last input drain the delayed frames. With 60 frames and a
                // delay of 4, rounds 0 to 3 only feed, 4 to 59 feed and decide, and 60 to 64 only
                // decide.
                for (int i = 0; i < frames + h->frames.i_delay + 1; i++) {
                    if (i < frames) {
                        fill_luma(&pic, width, height, panning, i, NULL);
                        pic.i_pts = i;
                        zarn_encoder_frame_input(h, &pic);
                        if (i < h->frames.i_delay)
                            continue;
                    } else {
                        // No input follows from here on, so the window is closed before the
                        // draining calls.
                        h->lookahead->i_decision_window = 0;
                    }
                    // Only the decision call lies between the two clock readings; rendering the
                    // texture, frame input and releasing frames stay outside.
                    const double t0 = now_seconds();
                    zarn_lookahead_take_decided(h);
                    spent += now_seconds() - t0;
                    /* The coder's part: the decided frames are simply dropped. */
                    while (h->frames.current[0]) {
                        // Each decided frame is taken off the list and released, until the null
                        // entry that ends it. The count gives the frames per second below.
                        zarn_frame_release(h, zarn_frame_list_take_first(h->frames.current));
                        decided++;
                    }
                }
                // The thread count comes from the encoder's own parameters rather than lt, so the
                // row shows what was in effect.
                printf("  %4dx%-4d b-adapt %d, %2d lookahead thread%s: %7.1f frames/s (%d frames decided in %.3f s)\n",
                       width, height, adapt, h->param.i_lookahead_threads, h->param.i_lookahead_threads > 1 ? "s" : " ",
                       spent > 0 ? decided / spent : 0.0, decided, spent);
                zarn_picture_free_planes(&pic);
                zarn_encoder_destroy(h);
            }
}

/* ---- Bits at equal QP ------------------------------------------------------------ */

struct clip {
    const char *name;
    // Gives one luma sample of picture index; fill_luma clips it. ctx is null in every call here.
    int (*luma)(int x, int y, int index, void *ctx);
    int chroma; /* fixed Cb/Cr value */
};

static int fade(int x, int y, int index, void *)
{
    /* 30 frames from full brightness to a fifth of it. */
    const double k = 1.0 - 0.8 * index / 29.0;
    // k falls from 1.0 at index 0 to 0.2 at index 29, so a sample of 200 ends at 40. The slope is
    // fixed to the 30 frames that bits() encodes.
    return (int)lround(texture(x, y, 0) * k);
}

// Frame 9 shows scene 0 shifted by 18 pixels; frame 10 starts scene 1 at shift 0.
static int cuts(int x, int y, int index, void *)
{
    /* A new scene every 10 frames, each panning slowly. */
    return texture(x + 2 * (index % 10), y, index / 10);
}

// Stays all zero when the encoder does not open. psnr is taken from the mean squared error over
// all output pictures, not averaged from per-picture values.
struct encode_result {
    size_t bytes = 0;
    double psnr = 0;
    int i_frames = 0;
};

// Encodes the clip with the base parameters changed by settings, a space-separated list of
// name=value, and measures the output against the source pictures it keeps.
static encode_result encode_clip(const clip &c, int frames, const char *settings)
{
    // Both sizes are multiples of 16 (40 by 23 macroblocks), so no padding is coded.
    const int width = 640, height = 368;
    encode_result r;
    zarn_param p;
    bench_params(&p, width, height);
    char buf[256];
    // strtok and the cut at '=' write into the string, so they work on a copy. "weightp=2" becomes
    // the name "weightp" and the value "2"; a name without '=' gets "1".
    snprintf(buf, sizeof(buf), "%s", settings);
    for (char *tok = strtok(buf, " "); tok; tok = strtok(NULL, " ")) {
        char *eq = strchr(tok, '=');
        if (eq)
            *eq = 0;
        zarn_param_set_by_name(&p, tok, eq ? eq + 1 : "1");
    }
    zarn_encoder *h = zarn_encoder_open(&p);
    if (!h)
        return r;
    zarn_picture pic, out;
    zarn_picture_clear(&pic);
    zarn_picture_alloc_planes(&pic, ZARN_CSP_I420, width, height);
    fill_chroma(&pic, width, height, c.chroma);
    // Pictures come out later than they go in, and in coding order with B-frames, so every source
    // luma plane is kept until the end.
    std::vector<std::vector<uint8_t>> source((size_t)frames);
    double mse_sum = 0;
    int outputs = 0;
    auto collect = [&](int size) {
        // A call may return no picture while the encoder is still filling its delay; out is read
        // only when there are bytes.
        if (size <= 0)
            return;
        r.bytes += (size_t)size;
        r.i_frames += ZARN_FRAMETYPE_IS_I(out.i_type);
        // i_pts was set to the input index, so it finds the matching source whatever the output
        // order.
        const std::vector<uint8_t> &src = source[(size_t)out.i_pts];
        double se = 0;
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                const int d = src[(size_t)y * width + x] - out.image.plane[0][y * out.image.i_stride[0] + x];
                se += d * d;
            }
        mse_sum += se / (width * height);
        outputs++;
    };
    zarn_nal *nal;
    int n;
    for (int i = 0; i < frames; i++) {
        // pic is filled anew for each frame, and the copy is made after the fill so that it holds
        // the clipped samples the encoder gets.
        fill_luma(&pic, width, height, c.luma, i, NULL);
        source[(size_t)i].resize((size_t)width * height);
        for (int y = 0; y < height; y++)
            memcpy(source[(size_t)i].data() + (size_t)y * width, pic.image.plane[0] + y * pic.image.i_stride[0],
                   (size_t)width);
        pic.i_pts = i;
        collect(zarn_encoder_encode(h, &nal, &n, &pic, &out));
    }
    // A null picture asks for delayed output; without this loop the last frames would be missing
    // from bytes and PSNR.
    while (zarn_encoder_frames_pending(h))
        collect(zarn_encoder_encode(h, &nal, &n, NULL, &out));
    // The small term keeps the division finite for a lossless result, which then reads about 138
    // dB. A mean squared error of 1 gives 48.13 dB.
    r.psnr = outputs ? 10 * log10(255.0 * 255.0 / (mse_sum / outputs + 1e-9)) : 0;
    zarn_picture_free_planes(&pic);
    zarn_encoder_destroy(h);
    return r;
}

// Encodes each clip twice, with and without the tools being compared, and prints both results and
// the saving.
static void bits()
{
    const int frames = 30;
    struct comparison {
        clip c;
        const char *with, *without;
    } const comparisons[] = {
        {{"fade", fade, 128}, "weightp=2 bframes=3 b-adapt=2 scenecut=40", "weightp=0 bframes=3 b-adapt=2 scenecut=40"},
        {{"fade, no B-frames", fade, 128}, "weightp=2 bframes=0 scenecut=40", "weightp=0 bframes=0 scenecut=40"},
        {{"cuts every 10 frames", cuts, 128}, "b-adapt=2 scenecut=40 bframes=3 weightp=2",
         "b-adapt=0 scenecut=0 bframes=3 weightp=2"},
        {{"cuts, B placement only", cuts, 128}, "b-adapt=2 scenecut=0 bframes=3 weightp=2",
         "b-adapt=0 scenecut=0 bframes=3 weightp=2"},
        {{"panning, bframes 8", panning, 128}, "b-adapt=2 scenecut=40 bframes=8 weightp=2",
         "b-adapt=0 scenecut=0 bframes=8 weightp=2"},
    };
    printf("bits at QP 26, 640x368, %d frames (subme 5, CQP, no AQ/MB-tree)\n", frames);
    for (const comparison &k : comparisons) {
        const encode_result a = encode_clip(k.c, frames, k.with);
        const encode_result b = encode_clip(k.c, frames, k.without);
        printf("  %-22s %-44s %8zu bytes  %.2f dB  %d I\n", k.c.name, k.with, a.bytes, a.psnr, a.i_frames);
        printf("  %-22s %-44s %8zu bytes  %.2f dB  %d I\n", "", k.without, b.bytes, b.psnr, b.i_frames);
        // Positive when the first settings need fewer bytes: 800 against 1000 prints 20.0%. A
        // second encode of zero bytes prints 0 instead of dividing by it.
        printf("  %-22s saved %.1f%%\n", "", b.bytes ? 100.0 * ((double)b.bytes - (double)a.bytes) / b.bytes : 0.0);
    }
}

// Runs both benchmarks when no mode is given; an unknown mode runs neither and still returns 0.
int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "both";
    // Defaults to 60 frames and one thread; a thread count below 1, or one that is not a number,
    // becomes 1.
    if (!strcmp(mode, "speed") || !strcmp(mode, "both"))
        speed(argc > 2 ? atoi(argv[2]) : 60, argc > 3 ? ZARN_MAX(atoi(argv[3]), 1) : 1);
    if (!strcmp(mode, "bits") || !strcmp(mode, "both"))
        bits();
    return 0;
}
