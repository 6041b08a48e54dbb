/*
 * h264_deblock_reference.h: the deblocking thresholds as H.264 prints them and
 * its edge filter of one sample line, for the kernel checker and the unit tests
 * that hold the library's tables and filters against them.
 */
#ifndef ZARN_H264_DEBLOCK_REFERENCE_H
#define ZARN_H264_DEBLOCK_REFERENCE_H

#include "common/common.h"

/* H.264 Table 8-16 (alpha', beta') and Table 8-17 (t'C0 for bS 1..3), by index 0..51. */
static const uint8_t h264_deblock_thresholds[52][5] = {
    {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0},
    {4, 2, 0, 0, 0}, {4, 2, 0, 0, 1}, {5, 2, 0, 0, 1}, {6, 3, 0, 0, 1},
    {7, 3, 0, 0, 1}, {8, 3, 0, 1, 1}, {9, 3, 0, 1, 1}, {10, 4, 1, 1, 1},
    {12, 4, 1, 1, 1}, {13, 4, 1, 1, 1}, {15, 6, 1, 1, 1}, {17, 6, 1, 1, 2},
    {20, 7, 1, 1, 2}, {22, 7, 1, 1, 2}, {25, 8, 1, 1, 2}, {28, 8, 1, 2, 3},
    {32, 9, 1, 2, 3}, {36, 9, 2, 2, 3}, {40, 10, 2, 2, 4}, {45, 10, 2, 3, 4},
    {50, 11, 2, 3, 4}, {56, 11, 3, 3, 5}, {63, 12, 3, 4, 6}, {71, 12, 3, 4, 6},
    {80, 13, 4, 5, 7}, {90, 13, 4, 5, 8}, {101, 14, 4, 6, 9}, {113, 14, 5, 7, 10},
    {127, 15, 6, 8, 11}, {144, 15, 6, 8, 13}, {162, 16, 7, 10, 14}, {182, 16, 8, 11, 16},
    {203, 17, 9, 12, 18}, {226, 17, 10, 13, 20}, {255, 18, 11, 15, 23}, {255, 18, 13, 17, 25},
};

/* The edge filter of one line p3..p0 | q0..q3 across an edge (bS below 4 and
 * bS 4; chroma_style for chroma edges of 4:2:0 and 4:2:2), from the unfiltered
 * samples; alpha, beta and tC0 already scaled to the sample depth. */
static inline void h264_filter_line(int p[4], int q[4], int bs, int chroma_style, int alpha, int beta, int tc0)
{
    int p0 = p[0], p1 = p[1], p2 = p[2], p3 = p[3], q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3];
    if (!bs || abs(p0 - q0) >= alpha || abs(p1 - p0) >= beta || abs(q1 - q0) >= beta)
        return;
    int ap = abs(p2 - p0), aq = abs(q2 - q0);
    if (bs < 4) {
        int tc = chroma_style ? tc0 + 1 : tc0 + (ap < beta) + (aq < beta);
        int delta = zarn_clip3((((q0 - p0) * 4) + (p1 - q1) + 4) >> 3, -tc, tc);
        p[0] = zarn_clip3(p0 + delta, 0, ZARN_PIXEL_MAX);
        q[0] = zarn_clip3(q0 - delta, 0, ZARN_PIXEL_MAX);
        if (!chroma_style && ap < beta)
            p[1] = p1 + zarn_clip3((p2 + ((p0 + q0 + 1) >> 1) - (p1 * 2)) >> 1, -tc0, tc0);
        if (!chroma_style && aq < beta)
            q[1] = q1 + zarn_clip3((q2 + ((p0 + q0 + 1) >> 1) - (q1 * 2)) >> 1, -tc0, tc0);
        return;
    }
    if (!chroma_style && ap < beta && abs(p0 - q0) < ((alpha >> 2) + 2)) {
        p[0] = (p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3;
        p[1] = (p2 + p1 + p0 + q0 + 2) >> 2;
        p[2] = (2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3;
    } else {
        p[0] = (2 * p1 + p0 + q1 + 2) >> 2;
    }
    if (!chroma_style && aq < beta && abs(p0 - q0) < ((alpha >> 2) + 2)) {
        q[0] = (p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3;
        q[1] = (p0 + q0 + q1 + q2 + 2) >> 2;
        q[2] = (2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3;
    } else {
        q[0] = (2 * q1 + q0 + p1 + 2) >> 2;
    }
}

#endif
