/*
 * clip.h: the synthetic clips the end-to-end tests encode, and their packing
 * into the caller's picture layouts.
 *
 * A clip frame is held as three planes in coded order (Y, Cb, Cr; for RGB
 * input G, B, R, which is how the stream carries them) at the build's bit
 * depth, one uint16_t per sample whatever the depth.
 */
#ifndef ZARN_E2E_CLIP_H
#define ZARN_E2E_CLIP_H

#include <stdint.h>

#include <string>
#include <vector>

#include "zarn.h"

namespace e2e {

enum Content {
    CONTENT_GRADIENT,      /* smooth ramps drifting across the picture */
    CONTENT_NOISE,         /* independent uniform samples, new every frame */
    CONTENT_EXTREME_NOISE, /* every sample 0 or the maximum: the costliest residual */
    CONTENT_SHAPES,        /* moving rectangles, a disc and scrolling text on a gradient */
    CONTENT_SCENE_CHANGE,  /* shapes, then from the middle of the clip a landscape */
    CONTENT_NATURAL,       /* a procedurally rendered landscape under a panning camera */
    CONTENT_FADE,          /* the landscape, still, fading linearly to a quarter of its brightness */
    CONTENT_FADE_CR,       /* the fade with the blue difference held: luma and red difference fade */
    CONTENT_FLASH,         /* the landscape, still, with two frames of another scene in the middle */
    CONTENT_STILL,         /* the landscape without any motion */
};

const char *content_name(Content c);

struct Frame {
    int width = 0, height = 0;     /* luma */
    int shift_x = 0, shift_y = 0;  /* chroma subsampling */
    std::vector<uint16_t> plane[3];

    int plane_width(int p) const { return p ? width >> shift_x : width; }
    int plane_height(int p) const { return p ? height >> shift_y : height; }
    uint16_t at(int p, int x, int y) const { return plane[p][(size_t)y * plane_width(p) + x]; }
};

/* Chroma subsampling of a colour space value (the low byte of a csp word). */
void csp_shifts(int csp, int *shift_x, int *shift_y);
bool csp_is_rgb(int csp);

/* Frame number index of an n-frame clip. */
Frame make_frame(Content content, int index, int frames, int width, int height, int csp, int depth);

/* A caller picture over its own storage: the frame packed into the layout of
 * csp (planar, semi-planar, packed RGB; the low byte of the word, plus
 * ZARN_CSP_FLAG_VFLIP if wanted), with rows padded beyond their length so that
 * strides are exercised. 16-bit samples when depth > 8. */
struct InputPicture {
    zarn_picture pic;
    std::vector<uint8_t> storage;
};
void pack_picture(const Frame &frame, int csp, int depth, InputPicture *out);

} // namespace e2e

#endif
