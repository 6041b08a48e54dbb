/*
 * zigzag.cpp: portable scan kernels and the scan table init.
 *
 * The scans are given as the storage index (4u + v, or 8u + v) read at each
 * scan position. Because of the transposed coefficient layout, position 1 of
 * the frame scans is horizontal frequency 1 and position 1 of the field scans
 * vertical frequency 1.
 */
#include "common/dct.h"

// Each table is a permutation of the storage indices, so a scan loses no coefficient. Here
// position 5 holds 8, which is 4 * 2 + 0: horizontal frequency 2, vertical frequency 0.
const uint8_t zarn_scan4x4_frame[16] = {0, 4, 1, 2, 5, 8, 12, 9, 6, 3, 7, 10, 13, 14, 11, 15};
// Favours vertical frequencies: positions 3 and 4 hold 2 and 3 (u = 0, v = 2 and 3). From position
// 5 on, the index equals the position.
const uint8_t zarn_scan4x4_field[16] = {0, 1, 4, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const uint8_t zarn_scan8x8_frame[64] = {
    0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40,
    33, 26, 19, 12, 5,  6,  13, 20, 27, 34, 41, 48, 56, 49, 42, 35,
    28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58, 51, 44, 37, 30,
    23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63,
};
const uint8_t zarn_scan8x8_field[64] = {
    0,  1,  2,  8,  9,  3,  4,  10, 16, 11, 5,  6,  7,  12, 17, 24,
    18, 13, 14, 15, 19, 25, 32, 26, 20, 21, 22, 23, 27, 33, 40, 34,
    28, 29, 30, 31, 35, 41, 48, 42, 36, 37, 38, 39, 43, 49, 50, 44,
    45, 46, 47, 51, 56, 57, 52, 53, 54, 55, 58, 59, 60, 61, 62, 63,
};

// The caller's table must hold n entries, and level must not overlap d, since levels are written
// while coefficients are still being read.
static inline void reorder(coef *level, const coef *d, const uint8_t *scan, int n)
{
    for (int i = 0; i < n; i++)
        level[i] = d[scan[i]];
}

// These wrappers fix the table and size, giving each scan the plain two-argument signature that
// the kernel struct stores.
static void reorder_8x8_frame(coef level[64], const coef d[64]) { reorder(level, d, zarn_scan8x8_frame, 64); }
static void reorder_8x8_field(coef level[64], const coef d[64]) { reorder(level, d, zarn_scan8x8_field, 64); }
static void reorder_4x4_frame(coef level[16], const coef d[16]) { reorder(level, d, zarn_scan4x4_frame, 16); }
static void reorder_4x4_field(coef level[16], const coef d[16]) { reorder(level, d, zarn_scan4x4_field, 16); }

/* The scan visits sample positions as it visits frequencies: storage index i is
 * the sample at column i / n, row i % n. */
static inline int sub_scan(coef *level, const pixel *src, pixel *recon, const uint8_t *scan, int n)
{
    // Differences are ORed rather than summed, so +3 and -3 cannot cancel out to a false zero.
    int nonzero = 0;
    for (int i = 0; i < n * n; i++) {
        // With n = 4 a scan entry of 4 means column 1, row 0, and an entry of 1 means column 0,
        // row 1.
        int x = scan[i] / n, y = scan[i] % n;
        level[i] = (coef)(src[y * ZARN_SOURCE_MB_STRIDE + x] - recon[y * ZARN_RECON_STRIDE + x]);
        nonzero |= level[i];
    }
    // This copy has to follow the loop, because the loop still reads the prediction from recon.
    // Afterwards recon equals the source block exactly.
    for (int y = 0; y < n; y++)
        memcpy(recon + y * ZARN_RECON_STRIDE, src + y * ZARN_SOURCE_MB_STRIDE, n * sizeof(pixel));
    return nonzero != 0;
}

static int sub_scan_8x8_frame(coef level[64], const pixel *src, pixel *recon)
{
    return sub_scan(level, src, recon, zarn_scan8x8_frame, 8);
}
static int sub_scan_8x8_field(coef level[64], const pixel *src, pixel *recon)
{
    return sub_scan(level, src, recon, zarn_scan8x8_field, 8);
}
static int sub_scan_4x4_frame(coef level[16], const pixel *src, pixel *recon)
{
    return sub_scan(level, src, recon, zarn_scan4x4_frame, 4);
}
static int sub_scan_4x4_field(coef level[16], const pixel *src, pixel *recon)
{
    return sub_scan(level, src, recon, zarn_scan4x4_field, 4);
}

static inline int sub_scan_ac(coef level[16], const pixel *src, pixel *recon, coef *dc, const uint8_t *scan)
{
    *dc = (coef)(src[0] - recon[0]);
    // The DC difference is taken before this call, which overwrites recon with the source; read
    // afterwards it would be zero.
    sub_scan(level, src, recon, scan, 4);
    // Both 4x4 scans start at index 0, so level[0] is the difference already handed out through
    // dc. Clearing it keeps it from being coded twice.
    level[0] = 0;
    // The result of sub_scan also covers the DC, so the flag is recomputed. If only the first
    // sample differs, sub_scan returns 1 and this function 0.
    int nonzero = 0;
    for (int i = 1; i < 16; i++)
        nonzero |= level[i];
    return nonzero != 0;
}

static int sub_scan_4x4_ac_frame(coef level[16], const pixel *src, pixel *recon, coef *dc)
{
    return sub_scan_ac(level, src, recon, dc, zarn_scan4x4_frame);
}
static int sub_scan_4x4_ac_field(coef level[16], const pixel *src, pixel *recon, coef *dc)
{
    return sub_scan_ac(level, src, recon, dc, zarn_scan4x4_field);
}

/* Block i takes every fourth scanned level from i; its flag lands on the 2x2
 * entries of the 8x8 block in the nonzero-count grid (rows 8 entries apart). */
static void split_8x8_for_cavlc(coef dst[64], const coef src[64], uint8_t *nnz)
{
    // Block 1, for example, receives source levels 1, 5, 9 up to 61 in dst[16] to dst[31].
    for (int i = 0; i < 4; i++) {
        int nonzero = 0;
        for (int k = 0; k < 16; k++) {
            dst[16 * i + k] = src[4 * k + i];
            nonzero |= src[4 * k + i];
        }
        // Blocks 0 to 3 write entries 0, 1, 8 and 9.
        nnz[(i & 1) + 8 * (i >> 1)] = nonzero != 0;
    }
}

#define NAME(fn) {(const void *)fn, #fn}
static const zarn_kernel_name portable_names[] = {
    NAME(reorder_8x8_frame),     NAME(reorder_8x8_field),     NAME(reorder_4x4_frame),
    NAME(reorder_4x4_field),     NAME(sub_scan_8x8_frame),    NAME(sub_scan_8x8_field),
    NAME(sub_scan_4x4_frame),    NAME(sub_scan_4x4_field),    NAME(sub_scan_4x4_ac_frame),
    NAME(sub_scan_4x4_ac_field), NAME(split_8x8_for_cavlc),
};
#undef NAME

const char *zarn_zigzag_kernel_name(const void *fn)
{
    // The portable table is searched first; the x86 table is consulted only for an address not
    // found there.
    const char *name = zarn_kernel_name_lookup(portable_names, ZARN_ARRAY_SIZE(portable_names), fn);
    return name ? name : zarn_kernel_name_lookup(zarn_zigzag_kernel_names_x86, zarn_zigzag_kernel_names_x86_count, fn);
}

void zarn_zigzag_kernels_init(uint32_t cpu, zarn_zigzag_kernels *frame, zarn_zigzag_kernels *field)
{
    frame->reorder_8x8 = reorder_8x8_frame;
    frame->reorder_4x4 = reorder_4x4_frame;
    frame->sub_scan_8x8 = sub_scan_8x8_frame;
    frame->sub_scan_4x4 = sub_scan_4x4_frame;
    frame->sub_scan_4x4_ac = sub_scan_4x4_ac_frame;
    // The same kernel serves both structs, because its input has already been scanned and no
    // longer depends on frame or field order.
    frame->split_8x8_for_cavlc = split_8x8_for_cavlc;

    field->reorder_8x8 = reorder_8x8_field;
    field->reorder_4x4 = reorder_4x4_field;
    field->sub_scan_8x8 = sub_scan_8x8_field;
    field->sub_scan_4x4 = sub_scan_4x4_field;
    field->sub_scan_4x4_ac = sub_scan_4x4_ac_field;
    field->split_8x8_for_cavlc = split_8x8_for_cavlc;

    // The x86 initialisers run last: each pointer already has a portable kernel, and whatever they
    // store replaces it.
    zarn_zigzag_frame_kernels_init_x86(cpu, frame);
    zarn_zigzag_field_kernels_init_x86(cpu, field);
}
