/*
 * avs.cpp: the AviSynth input. The frame server's shared library is loaded at
 * run time by name and used only through its C interface (avs_api.h): a script
 * is imported, any other file is opened by the first source filter of a list
 * that the frame server has. The frames are the frame server's own buffers.
 */
#include "frontend/input/input.h"

#include "frontend/input/avs_api.h"

#include <dlfcn.h>
#include <strings.h>

// Opens a video through AviSynth and hands out its frames without copying them. open_file loads
// the library, creates a script environment, obtains a clip from a script or a source filter, and
// then may replace that clip by a woven or depth-converted one before filling in the stream
// description. The avs_handle carries the clip, environment and bound functions from there to
// read_frame, release_frame and close_file. Each frame read is held in the picture's p_opaque
// until release_frame gives it back, which has to happen before close_file unloads the library.
#define NAME "avs"
#define MAX_SOURCE_FILTERS 5

/* The frame server's library, found on the loader's search path. */
static const char *const avs_library_name = "libavisynth.so";

// The members of func bear the exact names of the library's symbols, because load_library builds
// both the lookup string and the pointer type from them. They are valid only while library stays
// loaded.
typedef struct avs_handle {
    AVS_Clip *clip;
    AVS_ScriptEnvironment *env;
    void *library;
    int num_frames;
    struct {
        avs_clip_get_error_func avs_clip_get_error;
        avs_create_script_environment_func avs_create_script_environment;
        avs_delete_script_environment_func avs_delete_script_environment;
        avs_get_error_func avs_get_error;
        avs_get_frame_func avs_get_frame;
        avs_get_video_info_func avs_get_video_info;
        avs_function_exists_func avs_function_exists;
        avs_invoke_func avs_invoke;
        avs_release_clip_func avs_release_clip;
        avs_release_value_func avs_release_value;
        avs_release_video_frame_func avs_release_video_frame;
        avs_take_clip_func avs_take_clip;
    } func;
} avs_handle;

// Clearing the whole value first leaves the array size and the data union at zero, so callers set
// only what their type needs. Type 0 serves in this module as "no value".
static AVS_Value value_of_type(short type)
{
    AVS_Value v;
    memset(&v, 0, sizeof(v));
    v.type = type;
    return v;
}

// Stores the pointer without copying the text, so s must outlive every use of the value.
static AVS_Value string_value(const char *s)
{
    AVS_Value v = value_of_type('s');
    v.d.string = s;
    return v;
}

// Borrows the caller's values, which must stay in place during the invoke. NULL with count 0 makes
// the empty argument list for functions that take none. The count is narrowed to a short; the
// longest list built here has 10 entries.
static AVS_Value array_value(const AVS_Value *values, int count)
{
    AVS_Value v = value_of_type('a');
    v.array_size = (short)count;
    v.d.array = values;
    return v;
}

static int load_library(avs_handle *h)
{
    // RTLD_NOW makes unresolved symbols fail here rather than at a later call, and RTLD_LOCAL
    // keeps the library's symbols from being used to resolve those of libraries loaded afterwards.
    h->library = dlopen(avs_library_name, RTLD_NOW | RTLD_LOCAL);
    if (!h->library)
        return -1;
// Looks up one function under its own name. A missing required one jumps to fail, while an
// optional one stays NULL and has to be tested before each call.
#define BIND(name, optional)                                                                        \
    do {                                                                                            \
        h->func.name = (name##_func)dlsym(h->library, #name);                                       \
        if (!h->func.name && !(optional))                                                           \
            goto fail;                                                                              \
    } while (0)
    BIND(avs_clip_get_error, 0);
    BIND(avs_create_script_environment, 0);
    BIND(avs_delete_script_environment, 1);
    BIND(avs_get_error, 1);
    BIND(avs_get_frame, 0);
    BIND(avs_get_video_info, 0);
    BIND(avs_function_exists, 0);
    BIND(avs_invoke, 0);
    BIND(avs_release_clip, 0);
    BIND(avs_release_value, 0);
    BIND(avs_release_video_frame, 0);
    BIND(avs_take_clip, 0);
#undef BIND
    return 0;
fail:
    dlclose(h->library);
    // Cleared so that close_file, which open_file reaches through fail_open, does not close the
    // library a second time.
    h->library = NULL;
    return -1;
}

// Also takes a half-built handle, since calloc leaves whatever was not reached at NULL. The order
// is fixed: the clip goes before the environment it belongs to, and the library goes last because
// both releases call into it.
static int close_file(cli_handle handle)
{
    avs_handle *h = (avs_handle *)handle;
    if (!h)
        return 0;
    if (h->clip)
        h->func.avs_release_clip(h->clip);
    if (h->env && h->func.avs_delete_script_environment)
        h->func.avs_delete_script_environment(h->env);
    if (h->library)
        dlclose(h->library);
    free(h);
    return 0;
}

// Common exit for failures in open_file once the handle exists; it always returns -1. A pending
// value must be passed in so that it is released while the library is still loaded. Pass NULL when
// no value is held, or when it was already released or given to replace_clip.
static int fail_open(avs_handle *h, AVS_Value *res)
{
    if (res && res->type)
        h->func.avs_release_value(*res);
    close_file(h);
    return -1;
}

/* Replaces the clip with the clip of value v (which is released). */
static void replace_clip(avs_handle *h, AVS_Value v, const AVS_VideoInfo **vi)
{
    // The new clip is taken before the old one and the value are released, so something holds it
    // throughout. The video info is then fetched again, because the pointer obtained from the
    // previous clip must not be used after that clip is gone.
    AVS_Clip *clip = h->func.avs_take_clip(v, h->env);
    if (h->clip)
        h->func.avs_release_clip(h->clip);
    h->clip = clip;
    h->func.avs_release_value(v);
    *vi = h->func.avs_get_video_info(h->clip);
}

static int colour_space_of(int pixel_type)
{
    // Comparing with the full constant requires all of its bits, not just one that several formats
    // share. The RGB kinds get the flip flag because AviSynth stores them bottom row first.
    if ((pixel_type & AVS_CS_BGR32) == AVS_CS_BGR32)
        return ZARN_CSP_BGRA | ZARN_CSP_FLAG_VFLIP;
    if ((pixel_type & AVS_CS_BGR24) == AVS_CS_BGR24)
        return ZARN_CSP_BGR | ZARN_CSP_FLAG_VFLIP;
    int planar = pixel_type & AVS_CS_PLANAR_MASK;
    if (planar == AVS_CS_YV24)
        return ZARN_CSP_I444;
    if (planar == AVS_CS_YV16)
        return ZARN_CSP_I422;
    // YV12 maps to I420 although it stores V before U: read_frame looks up each plane by its own
    // offset, so the order in memory does not matter.
    if (planar == AVS_CS_YV12)
        return ZARN_CSP_I420;
    /* the frame server's own kinds, in the numbering the resize filter reads */
    if ((pixel_type & AVS_CS_YUY2) == AVS_CS_YUY2)
        return CLI_CSP_FOREIGN | 1;
    if (planar == AVS_CS_YV411)
        return CLI_CSP_FOREIGN | 7;
    if (planar == AVS_CS_Y8)
        return CLI_CSP_FOREIGN | 8;
    return 0;
}

/* Tries the source filters for a file that is no script; the result value. */
static AVS_Value open_with_source_filter(avs_handle *h, const char *name, input_options *opt)
{
    // Filters made for the extension come first, then the generic ones. For a name without a dot
    // this is the whole name, which normally matches none of the extensions.
    const char *ext = get_filename_extension(name);
    const char *filters[12];
    int n = 0;
    if (!strcasecmp(ext, "vpy"))
        filters[n++] = "VSImport";
    if (!strcasecmp(ext, "avi") || !strcasecmp(ext, "vpy")) {
        filters[n++] = "AVISource";
        filters[n++] = "HBVFWSource";
    }
    if (!strcasecmp(ext, "mp4") || !strcasecmp(ext, "mov") || !strcasecmp(ext, "qt") || !strcasecmp(ext, "3gp") ||
        !strcasecmp(ext, "3g2"))
        filters[n++] = "LSMASHVideoSource";
    if (!strcasecmp(ext, "d2v"))
        filters[n++] = "MPEG2Source";
    if (!strcasecmp(ext, "dga"))
        filters[n++] = "AVCSource";
    if (!strcasecmp(ext, "dgi"))
        filters[n++] = "DGSource";
    static const char *const generic[] = {"LWLibavVideoSource", "FFmpegSource2", "DSS2", "DirectShowSource"};
    // Generic filters only fill the list up to five. An avi has two of its own and gets three of
    // these, a vpy has three and gets two, and an unknown extension gets all four.
    for (int i = 0; i < 4 && n < MAX_SOURCE_FILTERS; i++)
        filters[n++] = generic[i];

    AVS_Value arg = string_value(name);
    for (int i = 0; i < n; i++) {
        cli_log(NAME, ZARN_LOG_INFO, "trying %s... ", filters[i]);
        // Checked first so that a filter that is not installed is reported as "not found" rather
        // than as a failed open.
        if (!h->func.avs_function_exists(h->env, filters[i])) {
            cli_printf(ZARN_LOG_INFO, "not found\n");
            continue;
        }
        // Indexing can take long on a large file, so the note is flushed before the call blocks.
        if (!strncasecmp(filters[i], "FFmpegSource", 12)) {
            cli_printf(ZARN_LOG_INFO, "indexing... ");
            fflush(stderr);
        }
        AVS_Value res = h->func.avs_invoke(h->env, filters[i], array_value(&arg, 1), NULL);
        // An error value also has to be released before the next filter is tried.
        if (res.type == 'e') {
            cli_printf(ZARN_LOG_INFO, "failed\n");
            h->func.avs_release_value(res);
            continue;
        }
        cli_printf(ZARN_LOG_INFO, "succeeded\n");
        // This filter's output is treated as 16-bit samples. Setting the depth here makes
        // open_file skip the f3kdb conversion and halve the reported width instead.
        if (!strcmp(filters[i], "HBVFWSource"))
            opt->i_bit_depth = 16;
        return res;
    }
    cli_log(NAME, ZARN_LOG_ERROR, "unable to find source filter to open `%s'\n", name);
    return value_of_type(0);
}

static int open_file(const char *name, cli_handle *handle, stream_info *info, input_options *opt)
{
    // Opened only to learn whether it exists and is a regular file, then closed again, because the
    // frame server opens it by name itself.
    FILE *f = zarn_fopen_utf8(name, "r");
    if (!f)
        return -1;
    int regular = is_regular_file(f);
    fclose(f);
    if (!regular) {
        cli_log(NAME, ZARN_LOG_ERROR, "AVS input is incompatible with non-regular file `%s'\n", name);
        return -1;
    }
    avs_handle *h = (avs_handle *)calloc(1, sizeof(avs_handle));
    if (!h)
        return -1;
    if (load_library(h)) {
        cli_log(NAME, ZARN_LOG_ERROR, "failed to load avisynth\n");
        return fail_open(h, NULL);
    }
    h->env = h->func.avs_create_script_environment(2);
    // avs_get_error is optional, so it is tested before use; without it only a missing environment
    // counts as failure.
    const char *error = h->env && h->func.avs_get_error ? h->func.avs_get_error(h->env) : NULL;
    if (!h->env || error) {
        cli_log(NAME, ZARN_LOG_ERROR, "%s\n", error ? error : "unable to create a script environment");
        return fail_open(h, NULL);
    }

    if (!h->func.avs_function_exists(h->env, "VersionNumber")) {
        cli_log(NAME, ZARN_LOG_ERROR, "VersionNumber does not exist\n");
        return fail_open(h, NULL);
    }
    AVS_Value res = h->func.avs_invoke(h->env, "VersionNumber", array_value(NULL, 0), NULL);
    double version = 0;
    if (res.type == 'e') {
        // The message text belongs to res, so it is printed before fail_open releases the value.
        cli_log(NAME, ZARN_LOG_ERROR, "unable to determine avisynth version: %s\n", res.d.string);
        return fail_open(h, &res);
    } else if (res.type == 'i')
        version = res.d.integer;
    else if (res.type == 'f')
        version = res.d.floating_pt;
    else {
        cli_log(NAME, ZARN_LOG_ERROR, "VersionNumber did not return a float value\n");
        return fail_open(h, &res);
    }
    h->func.avs_release_value(res);
    if (version <= 0)
        return fail_open(h, NULL);
    cli_log(NAME, ZARN_LOG_DEBUG, "using avisynth version %.2f\n", version);

    AVS_Value arg = string_value(name);
    if (!strcasecmp(get_filename_extension(name), "avs")) {
        res = h->func.avs_invoke(h->env, "Import", array_value(&arg, 1), NULL);
        if (res.type == 'e') {
            cli_log(NAME, ZARN_LOG_ERROR, "%s\n", res.d.string);
            return fail_open(h, &res);
        }
        // The script may have asked for multithreading. GetMTMode is called with false, and only
        // an integer from 1 to 4 counts as an active mode; an error value leaves b_mt at 0.
        AVS_Value no = value_of_type('b');
        no.d.boolean = 0;
        AVS_Value mt = h->func.avs_invoke(h->env, "GetMTMode", array_value(&no, 1), NULL);
        int b_mt = mt.type == 'i' && mt.d.integer > 0 && mt.d.integer < 5;
        h->func.avs_release_value(mt);
        if (b_mt && res.type == 'c') {
            AVS_Value d = h->func.avs_invoke(h->env, "Distributor", array_value(&res, 1), NULL);
            // The imported clip is given up only once Distributor has succeeded. On an error its
            // value is dropped and res stays as it was.
            if (d.type != 'e') {
                h->func.avs_release_value(res);
                res = d;
            } else
                h->func.avs_release_value(d);
        }
    } else {
        // Runs before the source filters are looked up, so that those supplied by plugins can be
        // found. A failure is only logged, since a built-in filter may still open the file.
        if (h->func.avs_function_exists(h->env, "AutoloadPlugins")) {
            AVS_Value r = h->func.avs_invoke(h->env, "AutoloadPlugins", array_value(NULL, 0), NULL);
            if (r.type == 'e')
                cli_log(NAME, ZARN_LOG_INFO, "AutoloadPlugins failed: %s\n", r.d.string);
            h->func.avs_release_value(r);
        }
        res = open_with_source_filter(h, name, opt);
        // Type 0 means that no filter worked. The message has already been printed and there is no
        // value to release.
        if (!res.type)
            return fail_open(h, NULL);
    }
    // Both routes meet here. A script can legally end in something other than a clip, such as a
    // number or a string.
    if (res.type != 'c') {
        cli_log(NAME, ZARN_LOG_ERROR, "`%s' didn't return a video clip\n", name);
        return fail_open(h, &res);
    }
    const AVS_VideoInfo *vi;
    // Takes over res, so the failures after this point must not pass it to fail_open.
    replace_clip(h, res, &vi);
    // A script may return a clip with audio only, whose width is 0.
    if (!vi || !vi->width) {
        cli_log(NAME, ZARN_LOG_ERROR, "`%s' has no video data\n", name);
        return fail_open(h, NULL);
    }
    if (vi->image_type & AVS_IT_FIELDBASED) {
        cli_log(NAME, ZARN_LOG_WARNING, "detected fieldbased (separated) input, weaving to frames\n");
        AVS_Value clip = value_of_type('c');
        // Lends the handle's clip to the call without taking another reference, so this value must
        // not be released.
        clip.d.clip = h->clip;
        AVS_Value woven = h->func.avs_invoke(h->env, "Weave", array_value(&clip, 1), NULL);
        if (woven.type != 'c') {
            cli_log(NAME, ZARN_LOG_ERROR, "couldn't weave fields into frames\n");
            return fail_open(h, &woven);
        }
        // Weaving joins two fields into one frame, which changes the height and the frame count.
        // The fields of info are therefore filled from the refreshed vi further down.
        replace_clip(h, woven, &vi);
        info->b_interlaced = 1;
        info->b_tff = !!(vi->image_type & AVS_IT_TFF);
    }
    // Depths between 8 and 16, such as 10, are reduced to 8 bits by the f3kdb plugin. 16 is left
    // alone and handled below.
    if (opt->i_bit_depth > 8 && opt->i_bit_depth != 16) {
        AVS_Value args[10];
        static const char *const arg_names[10] = {NULL, "Y", "Cb", "Cr", "grainY", "grainC",
                                                  "input_depth", "input_mode", "output_depth", "output_mode"};
        args[0] = value_of_type('c');
        args[0].d.clip = h->clip;
        // Entry i belongs to arg_names[i + 1], because slot 0 is the unnamed clip. At depth 10
        // this passes input_depth=10 and output_depth=8.
        int values[9] = {0, 0, 0, 0, 0, opt->i_bit_depth, 2, 8, 0};
        for (int i = 0; i < 9; i++) {
            args[i + 1] = value_of_type('i');
            args[i + 1].d.integer = values[i];
        }
        cli_log(NAME, ZARN_LOG_WARNING, "performing bit depth conversion using f3kdb: %d->%d\n", opt->i_bit_depth, 8);
        AVS_Value r = h->func.avs_invoke(h->env, "f3kdb", array_value(args, 10), (const char **)arg_names);
        if (r.type != 'c') {
            cli_log(NAME, ZARN_LOG_ERROR, "couldn't convert bit depth: %s\n",
                    r.type == 'e' ? r.d.string : "no clip returned");
            return fail_open(h, &r);
        }
        replace_clip(h, r, &vi);
        // Records that the samples now have 8 bits, which also keeps the 16-bit branch below from
        // running.
        opt->i_bit_depth = 8;
    }

    info->i_width = vi->width;
    info->i_height = vi->height;
    info->i_fps_num = vi->fps_numerator;
    info->i_fps_den = vi->fps_denominator;
    info->b_thread_safe = 1;
    // A negative count becomes 0. The copy in the handle is what read_frame checks to find the
    // end.
    info->i_num_frames = h->num_frames = ZARN_MAX(vi->num_frames, 0);
    info->i_csp = colour_space_of(vi->pixel_type);
    info->b_vfr = 0;
    // Skipped when either term is 0, as there is then no usable rate to adjust.
    if (!opt->b_no_fps_correction && info->i_fps_num && info->i_fps_den)
        zarn_fps_snap_ntsc(&info->i_fps_num, &info->i_fps_den);
    if (opt->i_bit_depth > 8) {
        /* each row carries the bytes of 16-bit samples */
        if (info->i_width % 4) {
            // The clip counts bytes as pixels, so its width is twice the real one. 3840 becomes
            // 1920, while 3842 would give 1921, an odd width that cannot be split evenly into
            // half-width chroma.
            cli_log(NAME, ZARN_LOG_ERROR, "avisynth 16bit hack requires that width is at least mod4\n");
            return fail_open(h, NULL);
        }
        cli_log(NAME, ZARN_LOG_INFO, "avisynth 16bit hack enabled\n");
        info->i_width /= 2;
        info->i_csp |= ZARN_CSP_FLAG_16BIT;
    }
    // Tested after the halving, so the limit applies to the real width, whereas the message shows
    // the size the clip itself reports.
    if (!info->i_csp || info->i_width <= 0 || info->i_height <= 0 || info->i_width > CLI_MAX_DIMENSION ||
        info->i_height > CLI_MAX_DIMENSION) {
        cli_log(NAME, ZARN_LOG_ERROR, "unsupported clip: %dx%d, pixel type 0x%x\n", vi->width, vi->height,
                (unsigned)vi->pixel_type);
        return fail_open(h, NULL);
    }
    *handle = h;
    return 0;
}

// Only describes the picture. No pixel memory is allocated, because read_frame points the planes
// into the frame server's buffers.
static int alloc_picture(cli_picture *pic, int csp, int width, int height)
{
    memset(pic, 0, sizeof(*pic));
    pic->img.i_csp = csp;
    pic->img.i_width = width;
    pic->img.i_height = height;
    const cli_colorspace *cs = cli_get_csp(csp);
    // Foreign formats have no table entry, so their planes are counted here: kind 7, the 4:1:1
    // format, has three, and packed YUY2 and Y8 have one.
    pic->img.i_plane = cs ? cs->planes : (csp & CLI_CSP_FOREIGN) && (csp & ZARN_CSP_MASK) == 7 ? 3 : 1;
    return 0;
}

// Clears the description without freeing any plane, since the pixels belong to the frame server.
// The frame must have been handed back by release_frame first, or its pointer is lost.
static void free_picture(cli_picture *pic)
{
    memset(pic, 0, sizeof(*pic));
}

static int read_frame(cli_picture *pic, cli_handle handle, int frame)
{
    avs_handle *h = (avs_handle *)handle;
    // The normal end of the stream: -1 without setting cli_input_error, which is how it differs
    // from the read failure below.
    if (frame >= h->num_frames)
        return -1;
    AVS_VideoFrame *f = h->func.avs_get_frame(h->clip, frame);
    pic->p_opaque = f;
    const char *error = h->func.avs_clip_get_error(h->clip);
    // The error is asked for after the read and checked even when a frame came back. Such a frame
    // is released here and p_opaque cleared, so that a later release_frame does not release it
    // twice.
    if (error || !f) {
        cli_log(NAME, ZARN_LOG_ERROR, "%s occurred while reading frame %d\n", error ? error : "an error", frame);
        cli_input_error = 1;
        if (f)
            h->func.avs_release_video_frame(f);
        pic->p_opaque = NULL;
        return -1;
    }
    static const int offsets_of[3] = {AVS_PLANAR_Y, AVS_PLANAR_U, AVS_PLANAR_V};
    // Planes lie at separate offsets in one shared buffer, and U and V have a common pitch. A
    // packed format has one plane and uses only the first offset and pitch.
    for (int i = 0; i < pic->img.i_plane && i < 3; i++) {
        int first = offsets_of[i] == AVS_PLANAR_Y;
        int offset = first ? f->offset : offsets_of[i] == AVS_PLANAR_U ? f->offsetU : f->offsetV;
        pic->img.plane[i] = f->vfb->data + offset;
        pic->img.i_stride[i] = first ? f->pitch : f->pitchUV;
    }
    return 0;
}

static int release_frame(cli_picture *pic, cli_handle handle)
{
    avs_handle *h = (avs_handle *)handle;
    if (pic->p_opaque)
        h->func.avs_release_video_frame((AVS_VideoFrame *)pic->p_opaque);
    // Cleared so that a repeated call does nothing. The plane pointers are left as they were and
    // must not be read after this.
    pic->p_opaque = NULL;
    return 0;
}

// Filled by position, so the order here must follow the members of input_module.
const input_module avs_input = {open_file, alloc_picture, read_frame, release_frame, free_picture, close_file};
