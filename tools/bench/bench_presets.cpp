/*
 * bench_presets.cpp: each preset's place on the speed/quality curve. Encodes
 * one clip at constant QP on one thread with every preset from ultrafast to
 * placebo and prints bitrate, luma PSNR, SSIM and frames per second per
 * preset.
 *
 *     zarn-bench-presets-8bit-all [--qp N] [--frames N] [clip.y4m]
 *
 * Without a clip it renders the test suite's panning landscape (640x360, 60
 * frames at 25 fps, the build's bit depth); a YUV4MPEG2 clip must be 4:2:0 at
 * the build's depth. Presets may enable settings this build still refuses at
 * open: those are turned off (and named in the last column) so that the
 * benchmark keeps working unchanged as they land. Times are wall-clock on
 * whatever else the machine runs: compare the rows of one run.
 */
#include "tests/support/clip.h"
#include "tests/support/preset_encode.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

namespace {

double seconds_now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

struct Clip {
    int width = 0, height = 0, fps = 25;
    std::vector<e2e::InputPicture> pictures;
};

/* A 4:2:0 YUV4MPEG2 file at the build's depth; false with a message on
 * anything else. */
bool read_y4m(const char *path, int max_frames, Clip *clip)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "bench: cannot open %s\n", path);
        return false;
    }
    char header[256];
    if (!fgets(header, sizeof(header), f) || strncmp(header, "YUV4MPEG2 ", 10)) {
        fprintf(stderr, "bench: %s is not YUV4MPEG2\n", path);
        fclose(f);
        return false;
    }
    int depth = 8;
    for (char *t = strtok(header + 10, " \n"); t; t = strtok(NULL, " \n")) {
        if (t[0] == 'W')
            clip->width = atoi(t + 1);
        else if (t[0] == 'H')
            clip->height = atoi(t + 1);
        else if (t[0] == 'F') {
            int num = 25, den = 1;
            if (sscanf(t + 1, "%d:%d", &num, &den) == 2 && den > 0)
                clip->fps = num / den > 0 ? num / den : 1;
        } else if (t[0] == 'C') {
            if (strncmp(t + 1, "420", 3)) {
                fprintf(stderr, "bench: %s is not 4:2:0\n", path);
                fclose(f);
                return false;
            }
            if (strstr(t, "p10"))
                depth = 10;
            else if (strstr(t, "p9"))
                depth = 9;
        }
    }
    if (clip->width <= 0 || clip->height <= 0 || clip->width > 8192 || clip->height > 8192 ||
        (clip->width | clip->height) & 1 || depth != zarn_build_bit_depth) {
        fprintf(stderr, "bench: %s: need an even size up to 8192 at %d bits\n", path, zarn_build_bit_depth);
        fclose(f);
        return false;
    }
    const int bytes = depth > 8 ? 2 : 1;
    const size_t luma = (size_t)clip->width * clip->height, chroma = luma / 4;
    std::vector<uint8_t> buf((luma + 2 * chroma) * bytes);
    char line[64];
    while ((int)clip->pictures.size() < max_frames && fgets(line, sizeof(line), f) && !strncmp(line, "FRAME", 5)) {
        if (fread(buf.data(), 1, buf.size(), f) != buf.size())
            break;
        e2e::Frame fr;
        fr.width = clip->width;
        fr.height = clip->height;
        fr.shift_x = fr.shift_y = 1;
        const uint8_t *p = buf.data();
        for (int pl = 0; pl < 3; pl++) {
            const size_t n = pl ? chroma : luma;
            fr.plane[pl].resize(n);
            for (size_t i = 0; i < n; i++, p += bytes)
                fr.plane[pl][i] = bytes == 2 ? (uint16_t)(p[0] | p[1] << 8) : p[0];
        }
        clip->pictures.emplace_back();
        e2e::pack_picture(fr, ZARN_CSP_I420, depth, &clip->pictures.back());
    }
    fclose(f);
    if (clip->pictures.empty()) {
        fprintf(stderr, "bench: no frames in %s\n", path);
        return false;
    }
    return true;
}

void render_clip(int frames, Clip *clip)
{
    clip->width = 640;
    clip->height = 360;
    clip->fps = 25;
    clip->pictures.resize(frames);
    for (int i = 0; i < frames; i++)
        e2e::pack_picture(e2e::make_frame(e2e::CONTENT_NATURAL, i, frames, clip->width, clip->height, ZARN_CSP_I420,
                                          zarn_build_bit_depth),
                          ZARN_CSP_I420, zarn_build_bit_depth, &clip->pictures[i]);
}

} // namespace

int main(int argc, char **argv)
{
    int qp = 26 + 6 * (zarn_build_bit_depth - 8), frames = 60;
    const char *path = NULL;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--qp") && i + 1 < argc)
            qp = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--frames") && i + 1 < argc)
            frames = atoi(argv[++i]);
        else if (argv[i][0] != '-')
            path = argv[i];
        else {
            fprintf(stderr, "usage: %s [--qp N] [--frames N] [clip.y4m]\n", argv[0]);
            return 1;
        }
    }
    if (frames < 1 || frames > 100000) {
        fprintf(stderr, "bench: --frames must be 1 to 100000\n");
        return 1;
    }
    Clip clip;
    if (path ? !read_y4m(path, frames, &clip) : (render_clip(frames, &clip), false))
        return 1;

    printf("clip: %s, %dx%d, %d frames at %d fps, %d-bit, constant QP %d, one thread\n",
           path ? path : "rendered landscape", clip.width, clip.height, (int)clip.pictures.size(), clip.fps,
           zarn_build_bit_depth, qp);
    printf("%-10s %12s %9s %8s %8s  %s\n", "preset", "kbit/s", "PSNR-Y", "SSIM", "fps", "turned off (refused)");
    int status = 0;
    for (int k = 0; zarn_preset_names[k]; k++) {
        zarn_test::PresetResult r = zarn_test::encode_with_preset(
            zarn_preset_names[k], clip.width, clip.height, clip.fps, qp,
            [&](int i, zarn_picture *pic) {
                if (i >= (int)clip.pictures.size())
                    return false;
                pic->image = clip.pictures[i].pic.image;
                return true;
            },
            seconds_now);
        if (!r.ok) {
            printf("%-10s failed: %s\n", zarn_preset_names[k], r.error.c_str());
            status = 1;
            continue;
        }
        std::string off;
        for (const std::string &s : r.turned_off)
            off += (off.empty() ? "" : ", ") + s;
        const double kbps = r.bytes * 8.0 * clip.fps / r.frames / 1000.0;
        printf("%-10s %12.2f %9.3f %8.5f %8.2f  %s\n", zarn_preset_names[k], kbps, r.psnr_y, r.ssim,
               r.frames / (r.seconds > 0 ? r.seconds : 1e-9), off.empty() ? "-" : off.c_str());
        fflush(stdout);
    }
    return status;
}
