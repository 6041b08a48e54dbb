/*
 * clip.cpp: synthetic clip content and caller picture layouts.
 *
 * Every picture is a pure function of (content, frame index, size, colour
 * space, depth), so a failing case can be rerun and its frames rebuilt exactly.
 */
#include "tests/support/clip.h"

#include <math.h>
#include <string.h>

namespace e2e {

const char *content_name(Content c)
{
    // The switch has no default, so a compiler that warns about unhandled enumerators can point at
    // a content added without a name. A value outside the enumeration falls through to "?".
    switch (c) {
    case CONTENT_GRADIENT: return "gradient";
    case CONTENT_NOISE: return "noise";
    case CONTENT_EXTREME_NOISE: return "extreme-noise";
    case CONTENT_SHAPES: return "shapes";
    case CONTENT_SCENE_CHANGE: return "scene-change";
    case CONTENT_NATURAL: return "natural";
    case CONTENT_FADE: return "fade";
    case CONTENT_FADE_CR: return "fade-cr";
    case CONTENT_FLASH: return "flash";
    case CONTENT_STILL: return "still";
    }
    return "?";
}

void csp_shifts(int csp, int *shift_x, int *shift_y)
{
    // Flags are masked off first, because the tests below are plain range comparisons that rely on
    // the numeric order of the ZARN_CSP constants. From I420 to NV21 chroma is halved both ways,
    // after that up to V210 only horizontally, and outside the range both shifts are 0. Reordering
    // the constants would change plane sizes here without any error.
    csp &= ZARN_CSP_MASK;
    *shift_x = csp >= ZARN_CSP_I420 && csp <= ZARN_CSP_V210;
    *shift_y = csp >= ZARN_CSP_I420 && csp <= ZARN_CSP_NV21;
}

bool csp_is_rgb(int csp)
{
    csp &= ZARN_CSP_MASK;
    return csp >= ZARN_CSP_BGR && csp <= ZARN_CSP_RGB;
}

/* ---- Building blocks -------------------------------------------------------- */

static uint32_t hash(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    // Unsigned arithmetic wraps by definition, so the result is the same on every platform. Each
    // argument enters at a different stage, so swapping two of them gives another value. Changing
    // a constant or a shift changes all the noise and landscape pictures.
    uint32_t h = 0x9e3779b9u ^ a;
    h = (h ^ (b + 0x7f4a7c15u)) * 0x85ebca6bu;
    h ^= h >> 13;
    h = (h ^ (c + 0x165667b1u)) * 0xc2b2ae35u;
    h ^= h >> 16;
    h = (h ^ (d + 0x27d4eb2fu)) * 0x85ebca6bu;
    h ^= h >> 15;
    return h;
}

static float clamp01(float v) { return v < 0.f ? 0.f : v > 1.f ? 1.f : v; }
// Triangle wave of period 1: 0 at whole numbers and 1 halfway, so tri(0.25) is 0.5. Taking the
// fraction with floorf keeps it continuous for negative input too: -0.25 has the fraction 0.75 and
// also gives 0.5.
static float tri(float v) { return 1.f - fabsf(2.f * (v - floorf(v)) - 1.f); }
static float smoothstep(float a, float b, float v)
{
    // The edges must differ, since their distance is the divisor.
    float t = clamp01((v - a) / (b - a));
    return t * t * (3.f - 2.f * t);
}
static float mix(float a, float b, float t) { return a + (b - a) * t; }

/* Smooth value noise on an integer lattice, 0..1. */
static float lattice(int x, int y, uint32_t seed) { return (hash((uint32_t)x, (uint32_t)y, seed, 77) >> 8) * (1.f / 16777216.f); }
static float value_noise(float x, float y, uint32_t seed)
{
    // floorf rather than a cast, which would round towards zero and fold the cells on either side
    // of 0 together: x = -0.25 gives cell -1 and fraction 0.75.
    int ix = (int)floorf(x), iy = (int)floorf(y);
    float fx = x - ix, fy = y - iy;
    // The fade curve has zero slope and curvature at 0 and 1, so neighbouring cells, which share
    // their corner values, join without a visible seam.
    float ux = fx * fx * fx * (fx * (fx * 6.f - 15.f) + 10.f);
    float uy = fy * fy * fy * (fy * (fy * 6.f - 15.f) + 10.f);
    float a = lattice(ix, iy, seed), b = lattice(ix + 1, iy, seed);
    float c = lattice(ix, iy + 1, seed), d = lattice(ix + 1, iy + 1, seed);
    return mix(mix(a, b, ux), mix(c, d, ux), uy);
}
static float fbm(float x, float y, int octaves, uint32_t seed)
{
    // Dividing by the summed amplitudes keeps the result within 0..1 whatever the octave count:
    // three octaves add up to 0.5 + 0.25 + 0.125 = 0.875. At least one octave is needed, or this
    // is 0/0.
    float sum = 0.f, amp = 0.5f, norm = 0.f;
    for (int i = 0; i < octaves; i++) {
        sum += amp * value_noise(x, y, seed + (uint32_t)i);
        norm += amp;
        // Each octave roughly doubles the frequency; the uneven factors and the offsets keep the
        // lattice points of the octaves from lining up.
        x = x * 2.03f + 17.1f;
        y = y * 2.01f - 9.3f;
        amp *= 0.5f;
    }
    return sum / norm;
}

// Components are on a 0..1 scale with neutral chroma at 0.5; make_frame scales them to the sample
// depth at the very end.
struct Colour {
    float y, u, v;
};

/* 5x7 glyphs, one byte per row, bit 4 leftmost. */
struct Glyph {
    char c;
    uint8_t rows[7];
};
static const Glyph glyphs[] = {
    {'Z', {0x1f, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1f}}, {'A', {0x0e, 0x11, 0x11, 0x1f, 0x11, 0x11, 0x11}},
    {'R', {0x1e, 0x11, 0x11, 0x1e, 0x14, 0x12, 0x11}}, {'N', {0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11}},
    {'E', {0x1f, 0x10, 0x10, 0x1e, 0x10, 0x10, 0x1f}}, {'0', {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e}},
    {'1', {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e}}, {'2', {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}},
    {'3', {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e}}, {'4', {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}},
    {'5', {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e}}, {'6', {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}},
    {'7', {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}}, {'8', {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}},
    {'9', {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c}},
};
static const char banner[] = "ZARN E2E 0123456789";

static bool glyph_pixel(char c, int gx, int gy)
{
    // Callers do ask for columns outside the glyph: the advance is six columns for a five-column
    // glyph, so column 5 is the gap between letters.
    if (gx < 0 || gx > 4 || gy < 0 || gy > 6)
        return false;
    for (const Glyph &g : glyphs)
        if (g.c == c)
            return (g.rows[gy] >> (4 - gx)) & 1;
    // Characters without a glyph draw as blank, which is how the spaces of the banner work.
    return false;
}

/* ---- Contents ----------------------------------------------------------------- */

static Colour gradient(float x, float y, int t, int w, int h)
{
    Colour c;
    // The three components move differently: luma goes left by 3 samples a frame, Cb right by 2
    // and Cr up by 1, so no single motion fits them all. The ranges 0.1..0.9 and 0.2..0.8 need no
    // clamping.
    c.y = 0.1f + 0.8f * tri((x + 0.5f * y + 3.f * t) / (float)(w + h));
    c.u = 0.2f + 0.6f * tri((x - 2.f * t) / (2.f * w));
    c.v = 0.2f + 0.6f * tri((y + 1.f * t) / (2.f * h));
    return c;
}

static Colour shapes(float x, float y, int t, int w, int h)
{
    // Later objects paint over earlier ones, so the order of the blocks below is the stacking
    // order.
    Colour c = {0.25f + 0.5f * (0.6f * x / w + 0.4f * y / h), 0.45f + 0.1f * x / w, 0.55f - 0.1f * y / h};

    /* A rectangle sweeping right, another falling to the left. */
    float rw = w / 4.f + 2.f, rh = h / 5.f + 2.f;
    // The wrap length includes the rectangle's own width, so it leaves completely before it comes
    // back in from the left. With w = 64, rw is 18: frame 18 has rx = 61.6 and frame 19 wraps to
    // -17.4.
    float rx = fmodf(3.f * t + 0.4f * w, w + rw) - rw, ry = h / 6.f;
    if (x >= rx && x < rx + rw && y >= ry && y < ry + rh)
        c = {0.8f, 0.3f, 0.7f};
    float sw = w / 6.f + 2.f, sh = h / 4.f + 2.f;
    // Only the vertical position wraps. Horizontally the rectangle leaves for good: with w = 64 it
    // is last seen in frame 28.
    float sx = 0.7f * w - 2.f * t, sy = fmodf(2.f * t + 0.5f * h, h + sh) - sh;
    // Luma alternates between 0.3 and 0.7 in stripes 4 samples wide, counted from the rectangle's
    // edge so that they travel with it.
    if (x >= sx && x < sx + sw && y >= sy && y < sy + sh)
        c = {0.3f + 0.4f * ((int)(x - sx) / 4 % 2), 0.7f, 0.3f};

    /* A disc on a circular path, edge anti-aliased so that it moves by
     * fractions of a sample. */
    float cx = w / 2.f + w / 4.f * cosf(0.15f * t), cy = h / 2.f + h / 4.f * sinf(0.15f * t);
    float r = (w < h ? w : h) / 6.f + 1.f;
    float d = sqrtf((x - cx) * (x - cx) + (y - cy) * (y - cy));
    // Coverage ramps over one sample around the edge: 1 at d = r - 0.5, 0.5 at d = r and 0 at d =
    // r + 0.5.
    float cover = clamp01(r - d + 0.5f);
    if (cover > 0.f) {
        float shade = 0.75f + 0.2f * clamp01(1.f - d / r);
        c.y = mix(c.y, shade, cover);
        c.u = mix(c.u, 0.35f, cover);
        c.v = mix(c.v, 0.75f, cover);
    }

    /* Scrolling text. */
    int scale = h / 60 > 1 ? h / 60 : 1;
    int advance = 6 * scale;
    int text_w = (int)(sizeof(banner) - 1) * advance;
    // The text moves left by 2 samples a frame and then restarts at w / 8. With a 64x48 picture
    // the scale is 1 and the 19 characters take 114 samples, so the period is 178 samples, or 89
    // frames.
    int tx0 = w / 8 - (2 * t) % (w + text_w);
    int ty0 = (int)(0.7f * h);
    int px = (int)floorf(x) - tx0, py = (int)floorf(y) - ty0;
    if (px >= 0 && py >= 0 && px < text_w && py < 7 * scale) {
        int ch = px / advance;
        if (glyph_pixel(banner[ch], (px % advance) / scale, py / scale))
            c = {0.95f, 0.5f, 0.5f};
    }
    return c;
}

static Colour landscape(float x, float y, int t, int w, int h, uint32_t seed)
{
    /* The camera pans by a non-integer amount per frame. */
    float u = (x + 1.7f * t) / 48.f, v = (y + 0.4f * t) / 48.f;
    // The noise is sampled at a fixed second coordinate, so there is one horizon height per
    // column, between 0.27 and 0.43 of the picture height.
    float horizon = h * (0.35f + 0.08f * (fbm(u * 0.3f, 3.7f, 3, seed) - 0.5f) * 2.f);
    Colour c;
    if (y < horizon) {
        float sky = 1.f - y / (horizon + 1.f);
        // The extra term in t makes the clouds drift against the pan of the ground.
        float cloud = smoothstep(0.5f, 0.7f, fbm(u * 0.5f + 0.01f * t, v * 0.9f, 4, seed + 11));
        c.y = mix(0.55f + 0.25f * sky, 0.92f, cloud);
        c.u = mix(0.62f, 0.5f, cloud);
        c.v = mix(0.42f, 0.5f, cloud);
        return c;
    }
    float height = fbm(u, v, 5, seed + 23);
    float detail = fbm(u * 6.f, v * 6.f, 2, seed + 31);
    // Height difference to a point slightly to the right, used as a slope for the lighting. Both
    // calls must use the same octaves and seed, or the difference is between unrelated terrains.
    float slope = fbm(u + 0.05f, v, 5, seed + 23) - height;
    float light = clamp01(0.5f + 6.f * slope);
    Colour water = {0.28f + 0.08f * value_noise(u * 8.f + 0.2f * t, v * 3.f, seed + 41), 0.6f, 0.42f};
    Colour grass = {0.3f + 0.3f * detail + 0.15f * light, 0.38f, 0.43f};
    Colour rock = {0.45f + 0.3f * detail + 0.2f * light, 0.49f, 0.53f};
    // Heights below 0.36 are water, 0.40 to 0.6 grass and above 0.68 rock, blended in between. The
    // two ramps do not overlap, so the nested mixes below never blend all three.
    float g = smoothstep(0.36f, 0.40f, height), r = smoothstep(0.6f, 0.68f, height);
    c.y = mix(mix(water.y, grass.y, g), rock.y, r);
    c.u = mix(mix(water.u, grass.u, g), rock.u, r);
    c.v = mix(mix(water.v, grass.v, g), rock.v, r);
    /* Haze towards the horizon. */
    float haze = clamp01(1.f - (y - horizon) / (0.3f * h + 1.f)) * 0.4f;
    c.y = mix(c.y, 0.7f, haze);
    return c;
}

static Colour colour_at(Content content, float x, float y, int t, int frames, int w, int h)
{
    switch (content) {
    case CONTENT_GRADIENT: return gradient(x, y, t, w, h);
    case CONTENT_SHAPES: return shapes(x, y, t, w, h);
    case CONTENT_SCENE_CHANGE:
        // The second scene restarts its own time at 0. With 10 frames, 0 to 4 are shapes and 5 to
        // 9 landscape; a single frame is landscape.
        if (t < frames / 2)
            return shapes(x, y, t, w, h);
        return landscape(x, y, t - frames / 2, w, h, 1234);
    case CONTENT_NATURAL: return landscape(x, y, t, w, h, 99);
    case CONTENT_FADE: {
        Colour c = landscape(x, y, 0, w, h, 99);
        // The gain falls linearly from 1 to 0.25 at the last frame: five frames give 1, 0.8125,
        // 0.625, 0.4375, 0.25. The divisor is kept at 1 for a one-frame clip. Chroma is scaled
        // about its neutral 0.5.
        const float k = 1.f - 0.75f * (float)t / (float)(frames > 1 ? frames - 1 : 1);
        return {c.y * k, 0.5f + (c.u - 0.5f) * k, 0.5f + (c.v - 0.5f) * k};
    }
    case CONTENT_FADE_CR: {
        Colour c = landscape(x, y, 0, w, h, 99);
        const float k = 1.f - 0.75f * (float)t / (float)(frames > 1 ? frames - 1 : 1);
        // Cb stays untouched while luma and Cr fade, so the two chroma planes need different
        // weights.
        return {c.y * k, c.u, 0.5f + (c.v - 0.5f) * k};
    }
    case CONTENT_FLASH:
        // Two frames of other content interrupt a still picture, which then returns exactly as
        // before. With 10 frames these are 5 and 6.
        if (t == frames / 2 || t == frames / 2 + 1)
            return shapes(x, y, t, w, h);
        return landscape(x, y, 0, w, h, 99);
    case CONTENT_STILL: return landscape(x, y, 0, w, h, 99);
    default: return {0.5f, 0.5f, 0.5f};
    }
}

/* Component p of the colour in coded plane order: Y, Cb, Cr, or for RGB
 * G, B, R (full-range BT.601 conversion). */
static float component(const Colour &c, int p, bool rgb)
{
    if (!rgb)
        return p == 0 ? c.y : p == 1 ? c.u : c.v;
    float u = c.u - 0.5f, v = c.v - 0.5f;
    if (p == 0)
        return c.y - 0.344136f * u - 0.714136f * v;
    if (p == 1)
        return c.y + 1.772f * u;
    return c.y + 1.402f * v;
}

Frame make_frame(Content content, int index, int frames, int width, int height, int csp, int depth)
{
    Frame f;
    f.width = width;
    f.height = height;
    csp_shifts(csp, &f.shift_x, &f.shift_y);
    const bool rgb = csp_is_rgb(csp);
    const int maxv = (1 << depth) - 1;
    for (int p = 0; p < 3; p++) {
        const int pw = f.plane_width(p), ph = f.plane_height(p);
        const int sx = p ? f.shift_x : 0, sy = p ? f.shift_y : 0;
        f.plane[p].resize((size_t)pw * ph);
        for (int y = 0; y < ph; y++)
            for (int x = 0; x < pw; x++) {
                uint16_t s;
                if (content == CONTENT_NOISE) {
                    s = (uint16_t)(hash((uint32_t)x, (uint32_t)y, (uint32_t)index, (uint32_t)p) % (uint32_t)(maxv + 1));
                } else if (content == CONTENT_EXTREME_NOISE) {
                    // A single hash bit picks black or full scale. The offset on the plane number
                    // keeps this pattern apart from that of the plain noise.
                    s = (hash((uint32_t)x, (uint32_t)y, (uint32_t)index, (uint32_t)p + 8) >> 7) & 1 ? (uint16_t)maxv : 0;
                } else {
                    /* Chroma samples are taken at their own sites. */
                    float fx = (float)(x << sx) + (sx ? 0.5f : 0.f);
                    float fy = (float)(y << sy) + (sy ? 0.5f : 0.f);
                    // The RGB conversion can leave 0..1, so the clamp is needed to stay within the
                    // depth: luma 0.8 with Cr 0.7 gives R = 1.0804.
                    float v = clamp01(component(colour_at(content, fx, fy, index, frames, width, height), p, rgb));
                    s = (uint16_t)lrintf(v * maxv);
                }
                f.plane[p][(size_t)y * pw + x] = s;
            }
    }
    return f;
}

/* ---- Caller layouts ---------------------------------------------------------- */

void pack_picture(const Frame &f, int csp_word, int depth, InputPicture *out)
{
    // The frame must have been made with a colour space of the same subsampling, as the chroma
    // sizes come from the frame and not from csp_word.
    const int csp = csp_word & ZARN_CSP_MASK;
    const bool vflip = (csp_word & ZARN_CSP_FLAG_VFLIP) != 0;
    const int bytes = depth > 8 ? 2 : 1;
    const int w = f.width, h = f.height;
    const int cw = f.plane_width(1), ch = f.plane_height(1);

    /* Plane layout: rows of `units` samples, `rows` rows, and how each sample of
     * a row is fetched from the frame. */
    struct Layout {
        int units, rows;
    } layout[3];
    int planes;
    switch (csp) {
    case ZARN_CSP_NV12: case ZARN_CSP_NV21: case ZARN_CSP_NV16:
        planes = 2;
        layout[0] = {w, h};
        layout[1] = {2 * cw, ch};
        break;
    case ZARN_CSP_V210:
        planes = 1;
        layout[0] = {0, h}; /* bytes computed below */
        break;
    case ZARN_CSP_BGR: case ZARN_CSP_RGB:
        planes = 1;
        layout[0] = {3 * w, h};
        break;
    case ZARN_CSP_BGRA:
        planes = 1;
        layout[0] = {4 * w, h};
        break;
    default:
        planes = 3;
        layout[0] = {w, h};
        layout[1] = layout[2] = {cw, ch};
        break;
    }

    int64_t row_bytes[3], stride[3], offset[3], total = 0;
    for (int p = 0; p < planes; p++) {
        // V210 stores six pixels in 16 bytes, rounded up to whole groups: a width of 64 takes 11
        // groups, or 176 bytes.
        row_bytes[p] = csp == ZARN_CSP_V210 ? 16 * ((w + 5) / 6) : (int64_t)layout[p].units * bytes;
        /* Padded and odd: the library must not assume stride == row length. */
        stride[p] = row_bytes[p] + 48 + 2 * bytes;
        offset[p] = total;
        total += stride[p] * layout[p].rows;
    }
    out->storage.assign((size_t)total + 64, 0);
    // The picture's plane pointers lead into this storage, so it must not be reallocated while the
    // picture is in use.
    uint8_t *base = out->storage.data();

    auto put = [&](int p, int row, int64_t unit, uint32_t value) {
        // Each plane is flipped over its own row count, so row 0 lands on row 47 of a 48-row luma
        // plane and on row 23 of its 24-row chroma plane.
        int mem_row = vflip ? layout[p].rows - 1 - row : row;
        uint8_t *dst = base + offset[p] + stride[p] * mem_row + unit * bytes;
        if (bytes == 2) {
            uint16_t v = (uint16_t)value;
            memcpy(dst, &v, 2);
        } else {
            *dst = (uint8_t)value;
        }
    };

    switch (csp) {
    case ZARN_CSP_I420: case ZARN_CSP_I422: case ZARN_CSP_I444:
    case ZARN_CSP_YV12: case ZARN_CSP_YV16: case ZARN_CSP_YV24: {
        const bool v_first = csp == ZARN_CSP_YV12 || csp == ZARN_CSP_YV16 || csp == ZARN_CSP_YV24;
        for (int p = 0; p < 3; p++) {
            // For the V-first layouts 3 - p swaps the chroma planes: plane 1 takes source 2 and
            // plane 2 takes source 1.
            int src = p == 0 ? 0 : v_first ? 3 - p : p;
            for (int y = 0; y < layout[p].rows; y++)
                for (int x = 0; x < layout[p].units; x++)
                    put(p, y, x, f.at(src, x, y));
        }
        break;
    }
    case ZARN_CSP_NV12: case ZARN_CSP_NV16: case ZARN_CSP_NV21: {
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                put(0, y, x, f.at(0, x, y));
        const int first = csp == ZARN_CSP_NV21 ? 2 : 1;
        for (int y = 0; y < ch; y++)
            for (int x = 0; x < cw; x++) {
                put(1, y, 2 * x, f.at(first, x, y));
                put(1, y, 2 * x + 1, f.at(3 - first, x, y));
            }
        break;
    }
    case ZARN_CSP_BGR: case ZARN_CSP_BGRA: case ZARN_CSP_RGB: {
        /* Frame planes are G, B, R. */
        const int n = csp == ZARN_CSP_BGRA ? 4 : 3;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                uint32_t g = f.at(0, x, y), b = f.at(1, x, y), r = f.at(2, x, y);
                uint32_t first = csp == ZARN_CSP_RGB ? r : b, third = csp == ZARN_CSP_RGB ? b : r;
                put(0, y, (int64_t)n * x, first);
                put(0, y, (int64_t)n * x + 1, g);
                put(0, y, (int64_t)n * x + 2, third);
                // The fourth sample is set to full scale, not left at the zero of the cleared
                // storage.
                if (n == 4)
                    put(0, y, (int64_t)n * x + 3, (1u << depth) - 1);
            }
        break;
    }
    case ZARN_CSP_V210: {
        /* Six luma and three pairs of chroma samples in four little-endian
         * 32-bit words: Cb Y Cr | Y Cb Y | Cr Y Cb | Y Cr Y. */
        for (int y = 0; y < h; y++) {
            // Words are written here instead of samples, so put cannot be used and the flip is
            // repeated by hand.
            int mem_row = vflip ? h - 1 - y : y;
            uint8_t *row = base + stride[0] * mem_row;
            for (int g = 0; g < (w + 5) / 6; g++) {
                // Positions past the picture in the last group read as 0 instead of running over
                // the plane: with a width of 64, group 10 starts at 60 and its last two luma
                // samples are filled.
                auto Y = [&](int i) -> uint32_t { int x = 6 * g + i; return x < w ? f.at(0, x, y) : 0; };
                auto U = [&](int i) -> uint32_t { int x = 3 * g + i; return x < cw ? f.at(1, x, y) : 0; };
                auto V = [&](int i) -> uint32_t { int x = 3 * g + i; return x < cw ? f.at(2, x, y) : 0; };
                // Each sample has a 10-bit field, so a larger value would spill into its
                // neighbour.
                uint32_t words[4] = {
                    U(0) | Y(0) << 10 | V(0) << 20,
                    Y(1) | U(1) << 10 | Y(2) << 20,
                    V(1) | Y(3) << 10 | U(2) << 20,
                    Y(4) | V(2) << 10 | Y(5) << 20,
                };
                memcpy(row + 16 * g, words, 16);
            }
        }
        break;
    }
    }

    zarn_picture_clear(&out->pic);
    // The flip flag stays in the word, telling the library that the rows are stored bottom up;
    // plane pointers still give the lowest address and strides stay positive.
    out->pic.image.i_csp = csp_word | (depth > 8 ? ZARN_CSP_FLAG_16BIT : 0);
    out->pic.image.i_plane = planes;
    for (int p = 0; p < planes; p++) {
        out->pic.image.plane[p] = base + offset[p];
        out->pic.image.i_stride[p] = (int)stride[p];
    }
}

} // namespace e2e
