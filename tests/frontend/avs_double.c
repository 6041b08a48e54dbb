/*
 * avs_double.c: a stand-in for the AviSynth frame server's library, built as
 * libavisynth.so for the tests. It serves frames of a known pattern through the
 * same C interface. Its "scripts" are one line of text:
 *
 *     W<width> H<height> N<frames> T<yv12|yv16|yv24|bgr24|bgr32|yuy2> [fieldbased] [tff] [error<n>]
 *
 * read by Import (for .avs files) and by FFmpegSource2 (for any other file);
 * LWLibavVideoSource always fails, so the list of source filters is walked.
 * Sample (x, y) of plane p of frame f is the tests' pattern_sample; packed RGB
 * rows are stored bottom-up, as the frame server does. Frames still held when
 * the environment is deleted are reported on standard error.
 */
#include "frontend/input/avs_api.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct AVS_Clip {
    AVS_VideoInfo vi;
    int error_at;
    char error[64];
};

struct AVS_ScriptEnvironment {
    char error[256];
};

static int outstanding_frames;

static unsigned pattern(int f, int p, int x, int y)
{
    return (unsigned)(x * 7 + y * 13 + f * 29 + p * 71 + ((x ^ y) & 15) * 3) % 256u;
}

AVS_ScriptEnvironment *avs_create_script_environment(int version)
{
    (void)version;
    return calloc(1, sizeof(AVS_ScriptEnvironment));
}

void avs_delete_script_environment(AVS_ScriptEnvironment *env)
{
    if (outstanding_frames)
        fprintf(stderr, "avs double: %d frames not released\n", outstanding_frames);
    free(env);
}

const char *avs_get_error(AVS_ScriptEnvironment *env)
{
    (void)env;
    return NULL;
}

int avs_function_exists(AVS_ScriptEnvironment *env, const char *name)
{
    (void)env;
    static const char *const known[] = {"VersionNumber", "Import", "FFmpegSource2", "LWLibavVideoSource", "Weave",
                                        NULL};
    for (int i = 0; known[i]; i++)
        if (!strcmp(name, known[i]))
            return 1;
    return 0;
}

static AVS_Value error_value(AVS_ScriptEnvironment *env, const char *text)
{
    AVS_Value v;
    memset(&v, 0, sizeof(v));
    snprintf(env->error, sizeof(env->error), "%s", text);
    v.type = 'e';
    v.d.string = env->error;
    return v;
}

static AVS_Value clip_value(AVS_Clip *c)
{
    AVS_Value v;
    memset(&v, 0, sizeof(v));
    v.type = 'c';
    v.d.clip = c;
    return v;
}

static AVS_Value open_script(AVS_ScriptEnvironment *env, const char *path)
{
    FILE *f = fopen(path, "r");
    if (!f)
        return error_value(env, "Import: couldn't open the script");
    char line[256] = {0}, type[16] = {0};
    char *got = fgets(line, sizeof(line), f);
    fclose(f);
    AVS_Clip *c = calloc(1, sizeof(AVS_Clip));
    c->error_at = -1;
    if (!got || sscanf(line, "W%d H%d N%d T%15s", &c->vi.width, &c->vi.height, &c->vi.num_frames, type) != 4) {
        free(c);
        return error_value(env, "Script error: syntax error in the double's script");
    }
    static const struct {
        const char *name;
        int type;
    } types[] = {{"yv12", AVS_CS_YV12}, {"yv16", AVS_CS_YV16}, {"yv24", AVS_CS_YV24},
                 {"bgr24", AVS_CS_BGR24}, {"bgr32", AVS_CS_BGR32}, {"yuy2", AVS_CS_YUY2}};
    for (unsigned i = 0; i < sizeof(types) / sizeof(types[0]); i++)
        if (!strcmp(type, types[i].name))
            c->vi.pixel_type = types[i].type;
    c->vi.fps_numerator = 25;
    c->vi.fps_denominator = 1;
    if (strstr(line, "fieldbased"))
        c->vi.image_type |= AVS_IT_FIELDBASED;
    if (strstr(line, "tff"))
        c->vi.image_type |= AVS_IT_TFF;
    const char *e = strstr(line, "error");
    if (e)
        c->error_at = atoi(e + 5);
    return clip_value(c);
}

AVS_Value avs_invoke(AVS_ScriptEnvironment *env, const char *name, AVS_Value args, const char **arg_names)
{
    (void)arg_names;
    const AVS_Value *arg = args.type == 'a' ? (args.array_size ? args.d.array : NULL) : &args;
    AVS_Value v;
    memset(&v, 0, sizeof(v));
    if (!strcmp(name, "VersionNumber")) {
        v.type = 'f';
        v.d.floating_pt = 2.6f;
        return v;
    }
    if ((!strcmp(name, "Import") || !strcmp(name, "FFmpegSource2")) && arg && arg->type == 's')
        return open_script(env, arg->d.string);
    if (!strcmp(name, "Weave") && arg && arg->type == 'c') {
        const AVS_Clip *in = arg->d.clip;
        AVS_Clip *c = malloc(sizeof(AVS_Clip));
        *c = *in;
        c->vi.height *= 2;
        c->vi.num_frames /= 2;
        c->vi.image_type &= ~AVS_IT_FIELDBASED;
        return clip_value(c);
    }
    if (!strcmp(name, "LWLibavVideoSource"))
        return error_value(env, "LWLibavVideoSource: the double opens nothing");
    return error_value(env, "There is no function of that name");
}

AVS_Clip *avs_take_clip(AVS_Value v, AVS_ScriptEnvironment *env)
{
    (void)env;
    AVS_Clip *c = malloc(sizeof(AVS_Clip));
    *c = *(const AVS_Clip *)v.d.clip;
    return c;
}

void avs_release_value(AVS_Value v)
{
    if (v.type == 'c')
        free(v.d.clip);
}

void avs_release_clip(AVS_Clip *c)
{
    free(c);
}

const AVS_VideoInfo *avs_get_video_info(AVS_Clip *c)
{
    return &c->vi;
}

const char *avs_clip_get_error(AVS_Clip *c)
{
    return c->error[0] ? c->error : NULL;
}

AVS_VideoFrame *avs_get_frame(AVS_Clip *c, int n)
{
    if (n == c->error_at) {
        snprintf(c->error, sizeof(c->error), "the double's planned failure");
        return NULL;
    }
    const AVS_VideoInfo *vi = &c->vi;
    int packed = vi->pixel_type == AVS_CS_BGR24 ? 3 : vi->pixel_type == AVS_CS_BGR32 ? 4
                                                  : vi->pixel_type == AVS_CS_YUY2 ? 2 : 0;
    int cw = vi->pixel_type == AVS_CS_YV24 ? vi->width : vi->width / 2;
    int ch = vi->pixel_type == AVS_CS_YV12 ? vi->height / 2 : vi->height;
    int row = packed ? vi->width * packed : vi->width;
    AVS_VideoFrame *f = calloc(1, sizeof(AVS_VideoFrame));
    f->vfb = calloc(1, sizeof(AVS_VideoFrameBuffer));
    /* strides wider than the rows, planes at offsets of their own */
    f->pitch = (row + 31) / 32 * 32 + 32;
    f->pitchUV = packed ? 0 : (cw + 31) / 32 * 32 + 16;
    f->offset = 64;
    f->offsetU = f->offset + f->pitch * vi->height + 8;
    f->offsetV = f->offsetU + f->pitchUV * ch + 8;
    f->vfb->data_size = f->offsetV + f->pitchUV * ch + 64;
    f->vfb->data = calloc(1, (size_t)f->vfb->data_size);
    for (int y = 0; y < vi->height; y++) {
        /* packed RGB is stored bottom-up: memory row y is picture row height - 1 - y */
        int pic_y = vi->pixel_type == AVS_CS_BGR24 || vi->pixel_type == AVS_CS_BGR32 ? vi->height - 1 - y : y;
        for (int x = 0; x < row; x++)
            f->vfb->data[f->offset + y * f->pitch + x] = (unsigned char)pattern(n, 0, x, pic_y);
    }
    if (!packed)
        for (int p = 1; p < 3; p++)
            for (int y = 0; y < ch; y++)
                for (int x = 0; x < cw; x++)
                    f->vfb->data[(p == 1 ? f->offsetU : f->offsetV) + y * f->pitchUV + x] =
                        (unsigned char)pattern(n, p, x, y);
    outstanding_frames++;
    return f;
}

void avs_release_video_frame(AVS_VideoFrame *f)
{
    if (!f)
        return;
    outstanding_frames--;
    free(f->vfb->data);
    free(f->vfb);
    free(f);
}
