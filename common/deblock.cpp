/*
 * deblock.cpp: portable deblocking kernels, the threshold tables, the
 * boundary-strength kernel and the deblocking table init.
 */
#include "common/deblock.h"

/* Thresholds by index + 24 (rows 24..75 are H.264 indexes 0..51). */
const uint8_t zarn_deblock_alpha_table[88] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 4, 4, 5, 6, 7, 8, 9, 10,
    12, 13, 15, 17, 20, 22, 25, 28, 32, 36, 40, 45,
    50, 56, 63, 71, 80, 90, 101, 113, 127, 144, 162, 182,
    203, 226, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255,
};
// Indexed like the alpha table. Zero entries switch filtering off, since a difference is always >=
// 0 and the edge tests then return early; the first nonzero beta is row 40, H.264 index 16. The
// rows outside 24..75 repeat the end values, so an index from -24 to 63 can be looked up without
// clipping.
const uint8_t zarn_deblock_beta_table[88] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 2, 2, 2, 3, 3, 3, 3, 4,
    4, 4, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10,
    11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16,
    17, 17, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18,
    18, 18, 18, 18,
};
// The row is index + 24 and the column is the boundary strength 0 to 3; index 40 with strength 3
// reads row 64 and gives 7. Column 0 holds -1, which luma_edge takes as "leave these lines alone".
// A 0 is different: luma is still filtered there, because luma_line can raise its limit.
const int8_t zarn_deblock_tc0_table[88][4] = {
    {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0},
    {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0},
    {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0},
    {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0},
    {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0},
    {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0},
    {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0},
    {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0},
    {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0},
    {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0},
    {-1, 0, 0, 0}, {-1, 0, 0, 1}, {-1, 0, 0, 1}, {-1, 0, 0, 1},
    {-1, 0, 0, 1}, {-1, 0, 1, 1}, {-1, 0, 1, 1}, {-1, 1, 1, 1},
    {-1, 1, 1, 1}, {-1, 1, 1, 1}, {-1, 1, 1, 1}, {-1, 1, 1, 2},
    {-1, 1, 1, 2}, {-1, 1, 1, 2}, {-1, 1, 1, 2}, {-1, 1, 2, 3},
    {-1, 1, 2, 3}, {-1, 2, 2, 3}, {-1, 2, 2, 4}, {-1, 2, 3, 4},
    {-1, 2, 3, 4}, {-1, 3, 3, 5}, {-1, 3, 4, 6}, {-1, 3, 4, 6},
    {-1, 4, 5, 7}, {-1, 4, 5, 8}, {-1, 4, 6, 9}, {-1, 5, 7, 10},
    {-1, 6, 8, 11}, {-1, 6, 8, 13}, {-1, 7, 10, 14}, {-1, 8, 11, 16},
    {-1, 9, 12, 18}, {-1, 10, 13, 20}, {-1, 11, 15, 23}, {-1, 13, 17, 25},
    {-1, 13, 17, 25}, {-1, 13, 17, 25}, {-1, 13, 17, 25}, {-1, 13, 17, 25},
    {-1, 13, 17, 25}, {-1, 13, 17, 25}, {-1, 13, 17, 25}, {-1, 13, 17, 25},
    {-1, 13, 17, 25}, {-1, 13, 17, 25}, {-1, 13, 17, 25}, {-1, 13, 17, 25},
};

static inline int absdiff(int a, int b) { return a > b ? a - b : b - a; }

/* ---- Normal filter (bS 1..3) ------------------------------------------------------ */

/* One line across a luma edge; xs steps across it. */
static inline void luma_line(pixel *pix, intptr_t xs, int alpha, int beta, int tc0)
{
    // Samples p lie before the edge and q from the edge onwards. All six are read before anything
    // is written, so both sides are computed from unfiltered values.
    int p2 = pix[-3 * xs], p1 = pix[-2 * xs], p0 = pix[-xs];
    int q0 = pix[0], q1 = pix[xs], q2 = pix[2 * xs];
    // A step of alpha or more across the edge, or of beta or more beside it, is taken as picture
    // content and left untouched.
    if (absdiff(p0, q0) >= alpha || absdiff(p1, p0) >= beta || absdiff(q1, q0) >= beta)
        return;
    // The limit for the edge samples starts at tc0 and grows by one for each side that is smooth
    // out to its third sample, so it ends between tc0 and tc0 + 2.
    int tc = tc0;
    int half = (p0 + q0 + 1) >> 1;
    if (absdiff(p2, p0) < beta) {
        // The new p1 lies between the old p1 and an average of samples, so it cannot leave the
        // pixel range and needs no pixel clip, unlike p0 and q0 below.
        pix[-2 * xs] = (pixel)(p1 + zarn_clip3(((p2 + half) >> 1) - p1, -tc0, tc0));
        tc++;
    }
    if (absdiff(q2, q0) < beta) {
        pix[xs] = (pixel)(q1 + zarn_clip3(((q2 + half) >> 1) - q1, -tc0, tc0));
        tc++;
    }
    // Take 60 60 60 | 68 68 68 with tc0 = 1 and thresholds that pass. Both sides are smooth, so tc
    // = 3; delta is (32 - 8 + 4) >> 3 = 3, and p1 and q1 move by their limit of 1. The result is
    // 60 61 63 | 65 67 68.
    int delta = zarn_clip3((4 * (q0 - p0) + (p1 - q1) + 4) >> 3, -tc, tc);
    pix[-xs] = zarn_clip_pixel(p0 + delta);
    pix[0] = zarn_clip_pixel(q0 - delta);
}

// Chroma changes only p0 and q0 and has no side tests that widen the limit. tc is applied exactly
// as given; H.264 uses the table value plus one for chroma, so the caller has to pass the sum
// already made.
static inline void chroma_line(pixel *pix, intptr_t xs, int alpha, int beta, int tc)
{
    int p1 = pix[-2 * xs], p0 = pix[-xs], q0 = pix[0], q1 = pix[xs];
    if (absdiff(p0, q0) >= alpha || absdiff(p1, p0) >= beta || absdiff(q1, q0) >= beta)
        return;
    int delta = zarn_clip3((4 * (q0 - p0) + (p1 - q1) + 4) >> 3, -tc, tc);
    pix[-xs] = zarn_clip_pixel(p0 + delta);
    pix[0] = zarn_clip_pixel(q0 - delta);
}

/* lines lines along the edge (ys apart), tc0 shared by each quarter of them. */
static inline void luma_edge(pixel *pix, intptr_t xs, intptr_t ys, int lines, int alpha, int beta,
                             const int8_t *tc0)
{
    // i * 4 / lines maps lines to the four strengths: with 16 lines each entry covers four, with 8
    // lines two. Only negative entries skip, so tc0 = 0 still reaches luma_line.
    for (int i = 0; i < lines; i++)
        if (tc0[i * 4 / lines] >= 0)
            luma_line(pix + i * ys, xs, alpha, beta, tc0[i * 4 / lines]);
}

// Vertical edge: filtering steps one sample horizontally and the 16 lines are rows.
static void deblock_luma0(pixel *edge, intptr_t stride, int alpha, int beta, const int8_t tc0[4])
{
    luma_edge(edge, 1, stride, 16, alpha, beta, tc0);
}

// Horizontal edge: filtering steps a whole row and the 16 lines are columns, so edge points at the
// first row below the edge.
static void deblock_luma1(pixel *edge, intptr_t stride, int alpha, int beta, const int8_t tc0[4])
{
    luma_edge(edge, stride, 1, 16, alpha, beta, tc0);
}

// Covers 8 rows rather than 16, so each tc0 entry serves two rows.
static void deblock_luma_mbaff(pixel *edge, intptr_t stride, int alpha, int beta, const int8_t tc0[4])
{
    luma_edge(edge, 1, stride, 8, alpha, beta, tc0);
}

/* Vertical edge of interleaved chroma: each row holds a U and a V sample on each
 * side, two samples apart. */
static inline void chroma_vedge(pixel *pix, intptr_t stride, int rows, int alpha, int beta, const int8_t *tc0)
{
    for (int i = 0; i < rows; i++) {
        // Unlike luma, a limit of 0 also skips, since delta would be clipped to 0 anyway. Each
        // entry covers two rows when rows is 8, four when it is 16, and one when it is 4.
        int tc = tc0[i * 4 / rows];
        if (tc <= 0)
            continue;
        // Stepping by 2 keeps U with U; the second call starts one sample later and handles V.
        chroma_line(pix + i * stride, 2, alpha, beta, tc);
        chroma_line(pix + i * stride + 1, 2, alpha, beta, tc);
    }
}

static void deblock_chroma1(pixel *edge, intptr_t stride, int alpha, int beta, const int8_t tc0[4])
{
    // The 16 samples along a horizontal edge are 8 U/V pairs, so each tc0 entry covers two pairs.
    // Filtering moves by whole rows, which keeps U and V apart without separate calls.
    for (int i = 0; i < 16; i++)
        if (tc0[i >> 2] > 0)
            chroma_line(edge + i, stride, alpha, beta, tc0[i >> 2]);
}

static void deblock_chroma_vedge_420(pixel *edge, intptr_t stride, int alpha, int beta, const int8_t tc0[4])
{
    chroma_vedge(edge, stride, 8, alpha, beta, tc0);
}

static void deblock_chroma_vedge_422(pixel *edge, intptr_t stride, int alpha, int beta, const int8_t tc0[4])
{
    chroma_vedge(edge, stride, 16, alpha, beta, tc0);
}

static void deblock_chroma_mbaff_420(pixel *edge, intptr_t stride, int alpha, int beta, const int8_t tc0[4])
{
    chroma_vedge(edge, stride, 4, alpha, beta, tc0);
}

/* ---- Strong filter (bS 4) ------------------------------------------------------- */

static inline void luma_intra_line(pixel *pix, intptr_t xs, int alpha, int beta)
{
    // The strong filter rewrites up to three samples per side from as many as four, so all eight
    // are loaded first; reading them back later would mix in filtered values.
    int p3 = pix[-4 * xs], p2 = pix[-3 * xs], p1 = pix[-2 * xs], p0 = pix[-xs];
    int q0 = pix[0], q1 = pix[xs], q2 = pix[2 * xs], q3 = pix[3 * xs];
    int a = absdiff(p0, q0);
    if (a >= alpha || absdiff(p1, p0) >= beta || absdiff(q1, q0) >= beta)
        return;
    // The long filter needs a small step across the edge as well: with alpha = 80 the step must be
    // below 20 + 2 = 22. Larger steps that still pass alpha get only the short filter on p0 and
    // q0.
    if (a < (alpha >> 2) + 2) {
        if (absdiff(p2, p0) < beta) {
            // Weights in each formula sum to the divisor, so no clipping is needed. With both
            // sides smooth, 60 60 60 60 | 68 68 68 68 becomes the ramp 60 61 62 63 | 65 66 67 68.
            pix[-xs] = (pixel)((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
            pix[-2 * xs] = (pixel)((p2 + p1 + p0 + q0 + 2) >> 2);
            pix[-3 * xs] = (pixel)((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
        } else {
            // Each side chooses its filter on its own, so a textured p side can get this short
            // form while a smooth q side gets the long one.
            pix[-xs] = (pixel)((2 * p1 + p0 + q1 + 2) >> 2);
        }
        if (absdiff(q2, q0) < beta) {
            pix[0] = (pixel)((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
            pix[xs] = (pixel)((p0 + q0 + q1 + q2 + 2) >> 2);
            pix[2 * xs] = (pixel)((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
        } else {
            pix[0] = (pixel)((2 * q1 + q0 + p1 + 2) >> 2);
        }
    } else {
        // On the same 60 | 68 step this form gives 62 | 66 and leaves the outer samples alone.
        pix[-xs] = (pixel)((2 * p1 + p0 + q1 + 2) >> 2);
        pix[0] = (pixel)((2 * q1 + q0 + p1 + 2) >> 2);
    }
}

// There is no tc limit here: once the threshold tests pass, p0 and q0 are replaced by the short
// averages that luma uses as its fallback.
static inline void chroma_intra_line(pixel *pix, intptr_t xs, int alpha, int beta)
{
    int p1 = pix[-2 * xs], p0 = pix[-xs], q0 = pix[0], q1 = pix[xs];
    if (absdiff(p0, q0) >= alpha || absdiff(p1, p0) >= beta || absdiff(q1, q0) >= beta)
        return;
    pix[-xs] = (pixel)((2 * p1 + p0 + q1 + 2) >> 2);
    pix[0] = (pixel)((2 * q1 + q0 + p1 + 2) >> 2);
}

static void deblock_luma_intra0(pixel *edge, intptr_t stride, int alpha, int beta)
{
    for (int i = 0; i < 16; i++)
        luma_intra_line(edge + i * stride, 1, alpha, beta);
}

static void deblock_luma_intra1(pixel *edge, intptr_t stride, int alpha, int beta)
{
    for (int i = 0; i < 16; i++)
        luma_intra_line(edge + i, stride, alpha, beta);
}

static void deblock_luma_intra_mbaff(pixel *edge, intptr_t stride, int alpha, int beta)
{
    for (int i = 0; i < 8; i++)
        luma_intra_line(edge + i * stride, 1, alpha, beta);
}

static inline void chroma_intra_vedge(pixel *pix, intptr_t stride, int rows, int alpha, int beta)
{
    // No strength array is passed, so each row is subject only to the alpha and beta tests; the
    // caller decides that the whole edge is strength 4.
    for (int i = 0; i < rows; i++) {
        chroma_intra_line(pix + i * stride, 2, alpha, beta);
        chroma_intra_line(pix + i * stride + 1, 2, alpha, beta);
    }
}

static void deblock_chroma_intra1(pixel *edge, intptr_t stride, int alpha, int beta)
{
    for (int i = 0; i < 16; i++)
        chroma_intra_line(edge + i, stride, alpha, beta);
}

static void deblock_chroma_intra_vedge_420(pixel *edge, intptr_t stride, int alpha, int beta)
{
    chroma_intra_vedge(edge, stride, 8, alpha, beta);
}

static void deblock_chroma_intra_vedge_422(pixel *edge, intptr_t stride, int alpha, int beta)
{
    chroma_intra_vedge(edge, stride, 16, alpha, beta);
}

static void deblock_chroma_intra_mbaff_420(pixel *edge, intptr_t stride, int alpha, int beta)
{
    chroma_intra_vedge(edge, stride, 4, alpha, beta);
}

/* ---- Boundary strength ----------------------------------------------------------- */

/* The caches are 8 entries wide with the macroblock's top-left 4x4 block at 12;
 * lists are compared with themselves only, which equals comparing the pictures
 * since the two lists of a B slice never share a picture. */
static void deblock_strength(const uint8_t nnz[120], const int8_t ref[2][40], const int16_t mv[2][40][2],
                             uint8_t bs[2][8][4], int mvy_limit, int bframe)
{
    // dir 0 covers vertical edges, comparing each block with its left neighbour; dir 1 covers
    // horizontal edges, comparing with the block above. Results are stored as
    // bs[dir][edge][position along the edge].
    for (int dir = 0; dir < 2; dir++) {
        const int step = dir ? 8 : 1, along = dir ? 1 : 8;
        for (int edge = 0; edge < 4; edge++)
            for (int i = 0; i < 4; i++) {
                // For dir 0, edge 2, i 1 this gives k = 22 and n = 21. Edge 0 reads outside the
                // macroblock, at column 11 or row 4 of the cache, so the neighbours' entries must
                // be filled in beforehand.
                int k = 12 + edge * step + i * along, n = k - step;
                int v = 0;
                // Coefficients on either side settle the strength at 2 without looking at motion.
                // Only 0, 1 and 2 come out of here; the intra strengths 3 and 4 have to be set
                // elsewhere.
                if (nnz[k] || nnz[n])
                    v = 2;
                else
                    for (int list = 0; list < 1 + !!bframe; list++)
                        if (ref[list][k] != ref[list][n] || absdiff(mv[list][k][0], mv[list][n][0]) >= 4 ||
                            absdiff(mv[list][k][1], mv[list][n][1]) >= mvy_limit)
                            v = 1;
                bs[dir][edge][i] = (uint8_t)v;
            }
    }
}

/* ---- Table ------------------------------------------------------------------------ */

#define NAME(fn, name) {(const void *)fn, name}
// The names are written out instead of being derived from the function names. The 4:2:2 MBAFF
// slots need no row, because they reuse the 4:2:0 vertical-edge functions.
static const zarn_kernel_name portable_names[] = {
    NAME(deblock_luma0, "luma0"),
    NAME(deblock_luma1, "luma1"),
    NAME(deblock_chroma1, "chroma1"),
    NAME(deblock_chroma_vedge_420, "chroma_vedge_420"),
    NAME(deblock_chroma_vedge_422, "chroma_vedge_422"),
    NAME(deblock_luma_intra0, "luma_intra0"),
    NAME(deblock_luma_intra1, "luma_intra1"),
    NAME(deblock_chroma_intra1, "chroma_intra1"),
    NAME(deblock_chroma_intra_vedge_420, "chroma_intra_vedge_420"),
    NAME(deblock_chroma_intra_vedge_422, "chroma_intra_vedge_422"),
    NAME(deblock_luma_mbaff, "luma_mbaff"),
    NAME(deblock_chroma_mbaff_420, "chroma_mbaff_420"),
    NAME(deblock_luma_intra_mbaff, "luma_intra_mbaff"),
    NAME(deblock_chroma_intra_mbaff_420, "chroma_intra_mbaff_420"),
    NAME(deblock_strength, "strength"),
};
#undef NAME

const char *zarn_deblock_kernel_name(const void *fn)
{
    // A null from the portable list means the address may belong to a SIMD member, so the x86 list
    // is tried next.
    const char *name = zarn_kernel_name_lookup(portable_names, ZARN_ARRAY_SIZE(portable_names), fn);
    return name ? name : zarn_kernel_name_lookup(zarn_deblock_kernel_names_x86, zarn_deblock_kernel_names_x86_count, fn);
}

/* The slots chosen by chroma format (chroma [0], chroma_intra [0], chroma_mbaff,
 * chroma_intra_mbaff) are left for the encoder open to copy. */
void zarn_deblock_kernels_init(uint32_t cpu, zarn_deblock_kernels *table)
{
    table->luma[0] = deblock_luma0;
    table->luma[1] = deblock_luma1;
    table->chroma[1] = deblock_chroma1;
    table->chroma_vedge_420 = deblock_chroma_vedge_420;
    table->chroma_vedge_422 = deblock_chroma_vedge_422;
    table->luma_intra[0] = deblock_luma_intra0;
    table->luma_intra[1] = deblock_luma_intra1;
    table->chroma_intra[1] = deblock_chroma_intra1;
    table->chroma_intra_vedge_420 = deblock_chroma_intra_vedge_420;
    table->chroma_intra_vedge_422 = deblock_chroma_intra_vedge_422;
    table->luma_mbaff = deblock_luma_mbaff;
    table->chroma_mbaff_420 = deblock_chroma_mbaff_420;
    table->luma_intra_mbaff = deblock_luma_intra_mbaff;
    table->chroma_intra_mbaff_420 = deblock_chroma_intra_mbaff_420;
    table->strength = deblock_strength;

    // The position matters on both sides: after the portable defaults, so they do not overwrite
    // SIMD members, and before the two copies below, which would otherwise keep the portable
    // functions.
    zarn_deblock_kernels_init_x86(cpu, table);

    /* A 4:2:2 field macroblock's half edge is 8 chroma rows tall, like a whole
     * 4:2:0 edge: these follow whichever member that slot ended with. */
    table->chroma_mbaff_422 = table->chroma_vedge_420;
    // The strong filter has no tc0 entries to spread over the rows, so the row count is all that
    // has to match.
    table->chroma_intra_mbaff_422 = table->chroma_intra_vedge_420;
}
