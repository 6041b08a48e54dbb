/*
 * ratecontrol_bench.cpp: figures of rate control on a real-looking clip (a
 * panning landscape texture with drifting objects and a little grain, 352x288,
 * 25 fps, 6 seconds, made here).
 *
 *   zarn-ratecontrol-bench [frames]
 *       requested against achieved bit rate of one-pass average bit rate and of
 *       two passes at three rates; the fullest and emptiest the decoder's
 *       buffer gets for a CBR and a VBR stream with NAL HRD (from the HRD
 *       times the encoder hands out with every frame).
 *
 * A benchmark prints figures; it checks nothing.
 */
#include "zarn.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

// Renders a synthetic clip once in memory, encodes it repeatedly through the library's C interface
// and prints one table of bit rates and one of decoder buffer fullness. Every encode call reads
// the same frames, so rows differ only by their settings text. Order matters for the two-pass
// rows: the first pass has to close its encoder before the second opens the statistics.
static const int W = 352, H = 288;

static void quiet_log(void *, int, const char *, va_list) {}

// Mixes the bits by shifts and multiplications and keeps no state, so the same sample gets the
// same grain on every run.
static uint32_t hash(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352d;
    x ^= x >> 15;
    x *= 0x846ca68b;
    return x ^ (x >> 16);
}

/* Value noise of a landscape, sampled with the camera panning right and
 * slowly down; two discs drift across; a little grain on top. */
static void render(int n, uint8_t *y, uint8_t *u, uint8_t *v)
{
    // Fractional pan steps: by frame 10 the view has moved 17 samples right and 3.5 down, so
    // motion rarely falls on whole samples.
    const double cx = 1.7 * n, cy = 0.35 * n;
    for (int j = 0; j < H; j++)
        for (int i = 0; i < W; i++) {
            const double x = i + cx, yy = j + cy;
            double s = 110 + 40 * sin(x * 0.021) * cos(yy * 0.017) + 25 * sin((x + yy) * 0.061) +
                       12 * sin(x * 0.17 + sin(yy * 0.05) * 3) + 30.0 * j / H;
            for (int k = 0; k < 2; k++) {
                // Disc 0 starts at (60, 100) and drifts right, disc 1 starts at (150, 150) and
                // drifts left; the 900 below is a radius of 30 squared.
                const double ox = 60 + 90 * k + 2.3 * n * (k ? -1 : 1), oy = 100 + 50 * k + 0.8 * n;
                const double d = (i - ox) * (i - ox) + (j - oy) * (j - oy);
                if (d < 900)
                    s = 200 - 60 * k + 20 * sin(d * 0.02);
            }
            // The remainder 0..8 becomes grain of -4..4. The cast comes before the subtraction,
            // which in unsigned arithmetic would wrap for remainders below 4.
            s += (int)(hash((uint32_t)(i + W * j + W * H * n)) % 9) - 4;
            y[i + j * W] = (uint8_t)std::min(255.0, std::max(0.0, s));
        }
    for (int j = 0; j < H / 2; j++)
        for (int i = 0; i < W / 2; i++) {
            u[i + j * W / 2] = (uint8_t)(118 + 10 * sin((i + cx / 2) * 0.03));
            v[i + j * W / 2] = (uint8_t)(134 + 8 * cos((j + cy / 2) * 0.04));
        }
}

struct Result {
    bool ok = false;
    double kbps = 0;
    double min_fill = 0, max_fill = 0, buffer = 0; /* bits */
};

static Result encode(const std::vector<std::vector<uint8_t>> &clip, const std::string &settings)
{
    Result r;
    zarn_param p;
    zarn_param_default(&p);
    p.pf_log = quiet_log;
    p.i_width = W;
    p.i_height = H;
    p.i_csp = ZARN_CSP_I420;
    p.i_fps_num = 25;
    p.i_fps_den = 1;
    p.i_timebase_num = 1;
    p.i_timebase_den = 25;
    /* Settings this build does not encode yet stay off. */
    const char *fixed = "threads=1 mbtree=0 aq-mode=0 trellis=0 subme=5 ";
    std::string all = std::string(fixed) + settings;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find(' ', pos);
        if (end == std::string::npos)
            end = all.size();
        std::string tok = all.substr(pos, end - pos);
        // After the last token this steps past the end of the string, which ends the loop.
        pos = end + 1;
        if (tok.empty())
            continue;
        size_t eq = tok.find('=');
        if (zarn_param_set_by_name(&p, tok.substr(0, eq).c_str(), tok.substr(eq + 1).c_str()) < 0) {
            fprintf(stderr, "setting %s refused\n", tok.c_str());
            return r;
        }
    }
    zarn_encoder *h = zarn_encoder_open(&p);
    if (!h) {
        fprintf(stderr, "open refused: %s\n", settings.c_str());
        return r;
    }
    zarn_param got;
    zarn_encoder_get_params(h, &got);
    // Read back from the opened encoder, so the model uses the settings in force, scaled from
    // thousands to bits per second and bits.
    const double rate = got.rc.i_vbv_maxrate * 1000.0, size = got.rc.i_vbv_bufsize * 1000.0;
    const bool cbr = got.i_nal_hrd == ZARN_NAL_HRD_CBR;
    r.buffer = size;
    double bits = 0, fill = 0, now = 0;
    r.min_fill = 1e300;
    zarn_picture in, out;
    zarn_picture_clear(&in);
    in.image.i_csp = ZARN_CSP_I420;
    in.image.i_plane = 3;
    in.image.i_stride[0] = W;
    in.image.i_stride[1] = in.image.i_stride[2] = W / 2;
    // Models the decoder's buffer: bits arrive at the channel rate between removal times, then the
    // frame leaves at once. At 700 kbit/s, a gap of 0.04 s adds 28000 bits. The maximum is taken
    // before removal and the minimum after it. The lambda reads out by reference, so it must
    // follow the encode call that filled it.
    auto account = [&](int size_bytes) {
        if (size_bytes <= 0)
            return;
        bits += 8.0 * size_bytes;
        if (size > 0) {
            fill += rate * (out.hrd_times.cpb_removal_time - now);
            // A VBR channel pauses when the buffer is full; CBR keeps sending, so its fill is left
            // unclamped and an excess stays visible.
            if (!cbr)
                fill = std::min(fill, size);
            now = out.hrd_times.cpb_removal_time;
            r.max_fill = std::max(r.max_fill, fill);
            fill -= 8.0 * size_bytes;
            r.min_fill = std::min(r.min_fill, fill);
        }
    };
    for (size_t n = 0; n < clip.size(); n++) {
        uint8_t *base = (uint8_t *)clip[n].data();
        in.image.plane[0] = base;
        in.image.plane[1] = base + W * H;
        in.image.plane[2] = base + W * H + W * H / 4;
        // With a time base of 1/25 s, the frame number is the timestamp.
        in.i_pts = (int64_t)n;
        zarn_nal *nal;
        int count;
        const int s = zarn_encoder_encode(h, &nal, &count, &in, &out);
        if (s < 0)
            break;
        account(s);
    }
    // Drains the delayed frames, which count towards the rate and which a first pass needs for its
    // statistics to become final on destroy.
    while (zarn_encoder_frames_pending(h)) {
        zarn_nal *nal;
        int count;
        const int s = zarn_encoder_encode(h, &nal, &count, NULL, &out);
        if (s < 0)
            break;
        account(s);
    }
    zarn_encoder_destroy(h);
    // For example, 4200000 bits over 150 frames give 700 kbit/s.
    r.kbps = bits * 25 / clip.size() / 1000;
    r.ok = true;
    return r;
}

int main(int argc, char **argv)
{
    const int frames = argc > 1 ? atoi(argv[1]) : 150;
    std::vector<std::vector<uint8_t>> clip(frames, std::vector<uint8_t>(W * H * 3 / 2));
    for (int n = 0; n < frames; n++)
        render(n, clip[n].data(), clip[n].data() + W * H, clip[n].data() + W * H * 5 / 4);
    printf("clip: %dx%d, %d frames at 25 fps (%.1f s), panning landscape with grain\n\n", W, H, frames, frames / 25.0);

    char stats[] = "/tmp/zarn-rc-bench-XXXXXX";
    // Reserves a unique name; the descriptor is closed because the encoder is given the path.
    const int fd = mkstemp(stats);
    if (fd >= 0)
        close(fd);
    printf("%-28s %10s %10s %8s\n", "method", "requested", "achieved", "error");
    for (int kbps : {300, 700, 1500}) {
        const std::string rate = "bitrate=" + std::to_string(kbps);
        Result one = encode(clip, rate);
        printf("%-28s %10d %10.1f %+7.1f%%\n", "one-pass ABR", kbps, one.kbps, 100 * (one.kbps / kbps - 1));
        // Run only for its statistics, so the result is dropped.
        encode(clip, rate + " pass=1 stats=" + stats);
        Result two = encode(clip, rate + " pass=2 stats=" + stats);
        printf("%-28s %10d %10.1f %+7.1f%%\n", "two-pass", kbps, two.kbps, 100 * (two.kbps / kbps - 1));
    }
    remove(stats);
    std::string mbtree = std::string(stats) + ".mbtree";
    remove(mbtree.c_str());

    printf("\n%-44s %9s %12s %12s\n", "buffer (NAL HRD)", "kbit/s", "emptiest", "fullest");
    const char *vbv[][2] = {
        {"CBR 700 kbit/s, 700 kbit buffer", "bitrate=700 vbv-maxrate=700 vbv-bufsize=700 nal-hrd=cbr"},
        {"CBR 700 kbit/s, 200 kbit buffer", "bitrate=700 vbv-maxrate=700 vbv-bufsize=200 nal-hrd=cbr"},
        {"VBR crf 18, max 700 kbit/s, 700 kbit buffer", "crf=18 vbv-maxrate=700 vbv-bufsize=700 nal-hrd=vbr"},
        {"VBR ABR 500, max 900 kbit/s, 400 kbit", "bitrate=500 vbv-maxrate=900 vbv-bufsize=400 nal-hrd=vbr"},
    };
    for (const auto &c : vbv) {
        Result r = encode(clip, c[1]);
        // Percentages of the buffer size: an emptiest value below 0 means underflow, a CBR fullest
        // value above 100 means overflow.
        printf("%-44s %9.1f %11.1f%% %11.1f%%\n", c[0], r.kbps, 100 * r.min_fill / r.buffer,
               100 * r.max_fill / r.buffer);
    }
    return 0;
}
