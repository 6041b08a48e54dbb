/*
 * avs_api.h: the part of the AviSynth frame server's C interface that the avs
 * input uses, declared here because the library is loaded at run time by name
 * and no header of it is installed. The layouts are the interface's own.
 */
#ifndef ZARN_AVS_API_H
#define ZARN_AVS_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AVS_Clip AVS_Clip;
typedef struct AVS_ScriptEnvironment AVS_ScriptEnvironment;

typedef struct AVS_Value AVS_Value;
struct AVS_Value {
    short type; /* 'c' clip, 'i' int, 'f' float, 's' string, 'b' bool, 'a' array, 'e' error, 'v' void */
    short array_size;
    union {
        void *clip;
        char boolean;
        int integer;
        float floating_pt;
        const char *string;
        const AVS_Value *array;
    } d;
};

typedef struct AVS_VideoInfo {
    int width, height;
    unsigned fps_numerator, fps_denominator;
    int num_frames;
    int pixel_type;
    int audio_samples_per_second;
    int sample_type;
    int64_t num_audio_samples;
    int nchannels;
    int image_type;
} AVS_VideoInfo;

typedef struct AVS_VideoFrameBuffer {
    uint8_t *data;
    int data_size;
    volatile long sequence_number;
    volatile long refcount;
} AVS_VideoFrameBuffer;

typedef struct AVS_VideoFrame {
    volatile long refcount;
    AVS_VideoFrameBuffer *vfb;
    int offset, pitch, row_size, height, offsetU, offsetV, pitchUV;
    int row_sizeUV, heightUV;
} AVS_VideoFrame;

/* Pixel-type bits and image-type bits read by the input. */
enum {
    AVS_CS_BGR32 = 0x50000002,
    AVS_CS_BGR24 = 0x50000001,
    AVS_CS_YUY2 = 0x60000004,
    AVS_CS_PLANAR_MASK = (int)0xf0070707,
    AVS_CS_YV24 = (int)0xa0000303,
    AVS_CS_YV16 = (int)0xa0000300,
    AVS_CS_YV12 = (int)0xa0000000,
    AVS_CS_YV411 = (int)0xa0000301,
    AVS_CS_Y8 = (int)0xe0000000,
    AVS_IT_TFF = 1 << 2,
    AVS_IT_FIELDBASED = 1 << 4,
    AVS_PLANAR_Y = 1,
    AVS_PLANAR_U = 2,
    AVS_PLANAR_V = 4,
};

/* The functions, bound by these names. */
typedef const char *(*avs_clip_get_error_func)(AVS_Clip *);
typedef AVS_ScriptEnvironment *(*avs_create_script_environment_func)(int version);
typedef void (*avs_delete_script_environment_func)(AVS_ScriptEnvironment *);
typedef const char *(*avs_get_error_func)(AVS_ScriptEnvironment *);
typedef AVS_VideoFrame *(*avs_get_frame_func)(AVS_Clip *, int n);
typedef const AVS_VideoInfo *(*avs_get_video_info_func)(AVS_Clip *);
typedef int (*avs_function_exists_func)(AVS_ScriptEnvironment *, const char *name);
typedef AVS_Value (*avs_invoke_func)(AVS_ScriptEnvironment *, const char *name, AVS_Value args,
                                     const char **arg_names);
typedef void (*avs_release_clip_func)(AVS_Clip *);
typedef void (*avs_release_value_func)(AVS_Value);
typedef void (*avs_release_video_frame_func)(AVS_VideoFrame *);
typedef AVS_Clip *(*avs_take_clip_func)(AVS_Value, AVS_ScriptEnvironment *);

#ifdef __cplusplus
}
#endif

#endif
