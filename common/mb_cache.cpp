/*
 * mb_cache.cpp: loading the neighbour cache of the current macroblock and
 * storing the coded macroblock back into the per-macroblock arrays.
 *
 * Progressive and MBAFF slices share one loader; the MBAFF rules for choosing
 * neighbours, converting their units and addressing field pixels are in
 * mbaff.cpp.
 */
#include "common/mb_internal.h"

/* ---- Pixel moves --------------------------------------------------------------- */

static void copy_16x16(zarn_encoder *h, pixel *dst, intptr_t dst_stride, pixel *src, intptr_t src_stride)
{
    h->mc_kernels.copy[ZARN_PART_16x16](dst, dst_stride, src, src_stride, 16);
}

void zarn_copy_left_column(pixel *dst, const pixel *src)
{
    for (int r = -4; r < 4; r++)
        dst[r * ZARN_RECON_STRIDE] = src[r * ZARN_RECON_STRIDE];
}

void zarn_mb_prefetch_source(zarn_encoder *h, zarn_frame *frame, int mb_x, int mb_y)
{
    // The kernel pointer may be null, in which case the call does nothing; the loads and stores
    // below call this function without testing for it.
    if (!h->mc_kernels.prefetch_source)
        return;
    intptr_t stride = frame->i_stride[0];
    intptr_t cstride = frame->i_stride[1];
    pixel *y = frame->plane[0] + 16 * mb_x + 16 * mb_y * stride;
    // Chroma advances 16 samples per macroblock horizontally, as luma does, because Cb and Cr
    // share the row as interleaved pairs. Vertically the step follows the format: with
    // i_chroma_shift_y 1, macroblock row 3 starts at chroma row 24.
    pixel *uv = frame->plane[1] + 16 * mb_x + (16 >> h->mb.i_chroma_shift_y) * mb_y * cstride;
    h->mc_kernels.prefetch_source(y, stride, uv, cstride, mb_x);
}

/* ---- Neighbours ---------------------------------------------------------------- */

static void neighbours_progressive(zarn_encoder *h)
{
    zarn_mb_context *mb = &h->mb;
    int x = mb->i_mb_x, y = mb->i_mb_y, xy = mb->i_mb_xy, s = mb->i_mb_array_stride;

    if (x > 0) {
        // Without MBAFF one macroblock covers the whole left edge, so both left entries name it.
        // The fill functions read entry 0 for the upper half and entry 1 for the lower half
        // without caring which case applies.
        mb->i_left_xy[0] = mb->i_left_xy[1] = xy - 1;
        mb->i_type_left[0] = mb->i_type_left[1] = mb->type[xy - 1];
        mb_test_neighbour(h, xy - 1, ZARN_AVAIL_LEFT);
    }
    /* Slice threads never look above their first row. */
    if (y == h->i_thread_row_start || xy - s < 0)
        return;
    // From here on a row above exists. When the return above is taken, the top, top-left and
    // top-right fields keep the -1 values from reset_neighbours.
    mb->i_top_xy = xy - s;
    mb->i_top_y = y - 1;
    mb->i_type_top = mb->type[xy - s];
    mb_test_neighbour(h, xy - s, ZARN_AVAIL_TOP);
    if (x > 0) {
        mb->i_topleft_xy = xy - s - 1;
        mb->i_topleft_y = y - 1;
        mb->i_type_topleft = mb->type[xy - s - 1];
        mb_test_neighbour(h, xy - s - 1, ZARN_AVAIL_TOPLEFT);
    }
    // The last column has no top-right macroblock; without this test the index would run past the
    // end of the row above.
    if (x < mb->i_width_in_mbs - 1) {
        mb->i_topright_xy = xy - s + 1;
        mb->i_topright_y = y - 1;
        mb->i_type_topright = mb->type[xy - s + 1];
        mb_test_neighbour(h, xy - s + 1, ZARN_AVAIL_TOPRIGHT);
    }
}

static void reset_neighbours(zarn_encoder *h, int mb_x, int mb_y)
{
    // Must run before neighbours are chosen: the choosing code fills in just the neighbours that
    // exist and relies on cleared masks and -1 indices for the rest. Without it, values of the
    // previously loaded macroblock would survive at picture edges.
    zarn_mb_context *mb = &h->mb;
    int s = mb->i_mb_array_stride;
    mb->i_mb_x = mb_x;
    mb->i_mb_y = mb_y;
    mb->i_mb_xy = mb_x + mb_y * s;
    mb->i_8x8_index = mb_index8(mb, mb_x, mb_y);
    mb->i_4x4_index = mb_index4(mb, mb_x, mb_y);
    mb->i_top_pair_xy = mb->i_mb_xy - 2 * s;
    mb->i_avail_frame = mb->i_avail = mb->i_avail_intra = 0;
    mb->i_left_xy[0] = mb->i_left_xy[1] = -1;
    mb->i_top_xy = mb->i_topleft_xy = mb->i_topright_xy = -1;
    mb->i_top_y = mb->i_topleft_y = mb->i_topright_y = -1;
    mb->i_type_top = mb->i_type_left[0] = mb->i_type_left[1] = -1;
    mb->i_type_topleft = mb->i_type_topright = -1;
    mb->left_index_map = &zarn_mb_left_maps[0];
    // These point at the left macroblock's first column, two 8x8 or four 4x4 entries back.
    // fill_inter_list adds 1 or 3 to reach the column that touches the current macroblock.
    mb->i_left_8x8_index[0] = mb->i_left_8x8_index[1] = mb->i_8x8_index - 2;
    mb->i_left_4x4_index[0] = mb->i_left_4x4_index[1] = mb->i_4x4_index - 4;
    mb->b_skip_allowed = 1;
}

/* ---- Cache fill ------------------------------------------------------------------ */

static void fill_intra_and_nnz(zarn_encoder *h, int mbaff)
{
    // In each 8-wide cache plane the current macroblock occupies columns 4 to 7 of rows 1 to 4
    // (entries 12 to 15 up to 36 to 39). The top neighbours therefore sit at 4 to 7 and the left
    // ones at 11, 19, 27 and 35. Chroma planes repeat this at offsets 40 and 80.
    zarn_mb_context *mb = &h->mb;
    zarn_mb_cache *c = &mb->cache;
    const zarn_mb_left_map *map = mb->left_index_map;
    int chroma = zarn_chroma_format(h);

    if (mb->i_avail & ZARN_AVAIL_TOP) {
        int t = mb->i_top_xy;
        // The row touching the current macroblock is the neighbour's last chroma row. 4:2:0 has
        // two rows of chroma blocks, so Cb is read from entry 16 + 4 = 20; the other formats have
        // four and read from 28.
        int last = chroma == ZARN_CHROMA_420 ? 1 : 3;
        c->i_cbp_top = mb->cbp[t];
        mb_copy32(&c->intra_modes[4], &mb->intra_modes[t][0]);
        mb_copy32(&c->nnz[4], &mb->nnz[t][12]);
        mb_copy32(&c->nnz[4 + 40], &mb->nnz[t][16 + 4 * last]);
        mb_copy32(&c->nnz[4 + 80], &mb->nnz[t][32 + 4 * last]);
    } else {
        c->i_cbp_top = -1;
        // The word writes set four entries at once: 0xff bytes are -1 as int8_t, and 0x80 bytes
        // are ZARN_NNZ_UNAVAILABLE.
        mb_store32(&c->intra_modes[4], 0xffffffffu);
        mb_store32(&c->nnz[4], 0x80808080u);
        mb_store32(&c->nnz[4 + 40], 0x80808080u);
        mb_store32(&c->nnz[4 + 80], 0x80808080u);
    }

    if (mb->i_avail & ZARN_AVAIL_LEFT) {
        int l0 = mb->i_left_xy[0], l1 = mb->i_left_xy[1];
        if (mbaff) {
            /* The left column may straddle two macroblocks: take each 8x8 row's
             * bit from the block that lies beside it. */
            int cbp0 = mb->cbp[l0], cbp1 = mb->cbp[l1];
            // Bits 1 and 3 of the luma CBP are the right-hand 8x8 blocks. A 4x4 row shifted right
            // by one gives its 8x8 row: map->mv[0] = 2 means row 1, so bit 3 of cbp0 is moved to
            // bit 1. The result looks like the CBP of one ordinary left macroblock; the bits above
            // the luma part come from the upper neighbour alone.
            c->i_cbp_left = (cbp0 & ~0xf) | ((cbp0 >> (1 + 2 * (map->mv[0] >> 1))) & 1) << 1 |
                            ((cbp1 >> (1 + 2 * (map->mv[2] >> 1))) & 1) << 3;
        } else {
            c->i_cbp_left = mb->cbp[l0];
        }
        for (int r = 0; r < 4; r++) {
            int l = r < 2 ? l0 : l1;
            // The map holds positions in the 8-entry mode array written by zarn_mb_store_results,
            // where the right column is at 4, 5, 6 and, for the bottom row, 3.
            c->intra_modes[11 + 8 * r] = mb->intra_modes[l][map->intra[r]];
            c->nnz[11 + 8 * r] = mb->nnz[l][map->nnz[r]];
        }
        if (chroma == ZARN_CHROMA_420) {
            // 4:2:0 has two chroma block rows per plane, so the upper one comes from the first
            // left macroblock and the lower one from the second.
            c->nnz[51] = mb->nnz[l0][map->nnz_chroma[0]];
            c->nnz[59] = mb->nnz[l1][map->nnz_chroma[1]];
            c->nnz[91] = mb->nnz[l0][map->nnz_chroma[2]];
            c->nnz[99] = mb->nnz[l1][map->nnz_chroma[3]];
        } else {
            // Turns a luma entry in the right column into the matching Cb entry. With horizontally
            // halved chroma the shift is 16 + 2 - 4 = 14, so luma entry 3 becomes 17, column 1 of
            // Cb row 0; with full-width chroma it is 16, giving 19, column 3. Cr lies 16 entries
            // further.
            int shift = 16 + (4 >> mb->i_chroma_shift_x) - 4;
            for (int r = 0; r < 4; r++) {
                int l = r < 2 ? l0 : l1;
                c->nnz[51 + 8 * r] = mb->nnz[l][map->nnz[r] + shift];
                c->nnz[91 + 8 * r] = mb->nnz[l][map->nnz[r] + shift + 16];
            }
        }
    } else {
        c->i_cbp_left = -1;
        for (int r = 0; r < 4; r++) {
            c->intra_modes[11 + 8 * r] = -1;
            c->nnz[11 + 8 * r] = ZARN_NNZ_UNAVAILABLE;
            c->nnz[51 + 8 * r] = ZARN_NNZ_UNAVAILABLE;
            c->nnz[91 + 8 * r] = ZARN_NNZ_UNAVAILABLE;
        }
    }

    if (h->pps->b_transform_8x8_mode)
        c->i_n8x8_neighbours = ((mb->i_avail & ZARN_AVAIL_LEFT) && mb->transform_8x8[mb->i_left_xy[0]]) +
                               ((mb->i_avail & ZARN_AVAIL_TOP) && mb->transform_8x8[mb->i_top_xy]);
    else
        c->i_n8x8_neighbours = 0;

    int es_row = mb->i_mb_y & 1;
    // Without sliced threads the index is just the column, so an entry is overwritten by the
    // macroblock two rows below. With sliced threads the full macroblock address keeps rows apart.
    int es_index = h->param.b_sliced_threads ? mb->i_mb_xy : mb->i_mb_x;
    c->edge_strength = mb->edge_strength_store[es_row] ? mb->edge_strength_store[es_row][es_index] : NULL;
}

static void fill_inter_list(zarn_encoder *h, int l, const mb_neighbour_rows *rows, int cabac)
{
    // Layout as for the modes: top-left at 3, top at 4 to 7, top-right at 8, left at 11, 19, 27
    // and 35. Unavailable neighbours get reference -2 and a zero vector, which keeps them distinct
    // from available neighbours that do not use the list (-1).
    zarn_mb_context *mb = &h->mb;
    zarn_mb_cache *c = &mb->cache;
    const zarn_mb_left_map *map = mb->left_index_map;
    int8_t *ref = c->ref[l];
    int16_t (*mv)[2] = c->mv[l];
    const int8_t *R = mb->ref[l];
    const int16_t (*M)[2] = mb->mv[l];
    int s8 = mb->i_8x8_array_stride, s4 = mb->i_4x4_array_stride;
    int x = mb->i_mb_x;

    if (mb->i_avail & ZARN_AVAIL_TOPLEFT) {
        // The + 1 and + 3 select the right column of the top-left macroblock. The rows are
        // variable because MBAFF may need another row than the bottom one; the progressive
        // defaults are 8x8 row 1 and 4x4 row 3.
        int i8 = mb_index8(mb, x - 1, mb->i_topleft_y) + 1 + rows->i_topleft_ref_row * s8;
        int i4 = mb_index4(mb, x - 1, mb->i_topleft_y) + 3 + rows->i_topleft_mv_row * s4;
        ref[3] = R[i8];
        mb_copy32(mv[3], M[i4]);
    } else {
        ref[3] = ZARN_REF_UNAVAILABLE;
        mb_store32(mv[3], 0);
    }

    if (mb->i_avail & ZARN_AVAIL_TOP) {
        int i8 = mb_index8(mb, x, mb->i_top_y) + s8;
        int i4 = mb_index4(mb, x, mb->i_top_y) + 3 * s4;
        // References are stored per 8x8 block but cached per 4x4 block, so each one fills two
        // columns. The 16 bytes copied below are four vectors of two int16_t.
        ref[4] = ref[5] = R[i8];
        ref[6] = ref[7] = R[i8 + 1];
        memcpy(mv[4], M[i4], 16);
    } else {
        // Each 0xfe byte is -2 as int8_t, ZARN_REF_UNAVAILABLE.
        mb_store32(&ref[4], 0xfefefefeu);
        memset(mv[4], 0, 16);
    }

    if (mb->i_avail & ZARN_AVAIL_TOPRIGHT) {
        ref[8] = R[mb_index8(mb, x + 1, mb->i_topright_y) + s8];
        mb_copy32(mv[8], M[mb_index4(mb, x + 1, mb->i_topright_y) + 3 * s4]);
    } else {
        ref[8] = ZARN_REF_UNAVAILABLE;
        mb_store32(mv[8], 0);
    }

    if (mb->i_avail & ZARN_AVAIL_LEFT) {
        for (int r = 0; r < 4; r++) {
            // k selects the left macroblock for the upper or lower half; the map then gives the
            // row inside it, separately for 8x8 references and 4x4 vectors.
            int k = r >> 1;
            ref[11 + 8 * r] = R[mb->i_left_8x8_index[k] + 1 + map->ref[r] * s8];
            mb_copy32(mv[11 + 8 * r], M[mb->i_left_4x4_index[k] + 3 + map->mv[r] * s4]);
        }
    } else {
        for (int r = 0; r < 4; r++) {
            ref[11 + 8 * r] = ZARN_REF_UNAVAILABLE;
            mb_store32(mv[11 + 8 * r], 0);
        }
    }

    if (cabac) {
        // This part depends on the ref entries filled above, testing only their sign: both -1 and
        // -2 force the difference to zero.
        uint8_t (*mvd)[2] = c->mvd[l];
        /* A neighbour that does not use this list has no vector difference. */
        if (mb->i_avail & ZARN_AVAIL_TOP) {
            mb_copy32(mvd[4], mb->mvd[l][mb->i_top_xy][0]);
            mb_copy32(mvd[6], mb->mvd[l][mb->i_top_xy][2]);
            for (int i = 4; i < 8; i++)
                if (ref[i] < 0)
                    mvd[i][0] = mvd[i][1] = 0;
        } else {
            memset(mvd[4], 0, 8);
        }
        for (int r = 0; r < 4; r++) {
            int k = r >> 1;
            uint8_t *d = mvd[11 + 8 * r];
            if ((mb->i_avail & ZARN_AVAIL_LEFT) && ref[11 + 8 * r] >= 0) {
                // The difference array has the same layout as the intra-mode array, so the intra
                // map serves for both.
                const uint8_t *src = mb->mvd[l][mb->i_left_xy[k]][map->intra[r]];
                d[0] = src[0];
                d[1] = src[1];
            } else {
                d[0] = d[1] = 0;
            }
        }
    }
}

/* Skip and direct flags of the neighbouring 8x8 blocks (B slices, CABAC). */
static void fill_skip_flags(zarn_encoder *h)
{
    zarn_mb_context *mb = &h->mb;
    int8_t *skip = mb->cache.skip;
    const zarn_mb_left_map *map = mb->left_index_map;
    // Clears columns 4 to 7 of rows 1 to 4, the current macroblock's own flags, so that nothing is
    // left over from the macroblock loaded before.
    for (int r = 1; r <= 4; r++)
        mb_store32(&skip[8 * r + 4], 0);
    if (mb->i_avail & ZARN_AVAIL_LEFT) {
        // One flag per 8x8 block is enough, hence only entries 11 and 27. The pattern bit is found
        // as for the CBP: 1 + 2 x the 8x8 row is the right-hand block of that row.
        skip[11] = (mb->skip_pattern[mb->i_left_xy[0]] >> (1 + 2 * (map->mv[0] >> 1))) & 1;
        skip[27] = (mb->skip_pattern[mb->i_left_xy[1]] >> (1 + 2 * (map->mv[2] >> 1))) & 1;
    } else {
        skip[11] = skip[27] = 0;
    }
    if (mb->i_avail & ZARN_AVAIL_TOP) {
        // Bits 2 and 3 are the bottom two 8x8 blocks of the top macroblock, the ones that touch
        // this one.
        skip[4] = (mb->skip_pattern[mb->i_top_xy] >> 2) & 1;
        skip[6] = (mb->skip_pattern[mb->i_top_xy] >> 3) & 1;
    } else {
        skip[4] = skip[6] = 0;
    }
}

static void fill_block_availability(zarn_encoder *h)
{
    zarn_mb_context *mb = &h->mb;
    // Writes the blocks in the top row or left column, whose availability depends on other
    // macroblocks. For the remaining entries the neighbours all lie inside the current macroblock,
    // so they do not vary here.
    int a = mb->i_avail_intra;
    int top = a & ZARN_AVAIL_TOP;
    int left = a & ZARN_AVAIL_LEFT;
    // The block above and to the right of block 0 still belongs to the top macroblock, so its bit
    // follows TOP and not the macroblock's own TOPRIGHT.
    mb->i_avail8[0] = mb->i_avail4[0] = (a & (ZARN_AVAIL_LEFT | ZARN_AVAIL_TOP | ZARN_AVAIL_TOPLEFT)) |
                                        (top ? ZARN_AVAIL_TOPRIGHT : 0);
    // 4x4 blocks 1 and 4 have their left neighbour inside the macroblock and all three upper
    // neighbours in the top macroblock: either all four bits are set or just LEFT.
    mb->i_avail4[1] = mb->i_avail4[4] = top ? 15 : ZARN_AVAIL_LEFT;
    // Left-column blocks below the first row find top and top-right in blocks coded earlier in
    // this macroblock (block 2 uses blocks 0 and 1). Left and top-left both come from the left
    // edge.
    mb->i_avail8[2] = mb->i_avail4[2] = mb->i_avail4[8] = mb->i_avail4[10] =
        left ? 15 : ZARN_AVAIL_TOP | ZARN_AVAIL_TOPRIGHT;
    // The top-right corner block is the one place where the top-right macroblock matters; its left
    // neighbour is inside this macroblock.
    mb->i_avail8[1] = mb->i_avail4[5] =
        (a & ZARN_AVAIL_TOPRIGHT) | (top ? ZARN_AVAIL_TOP | ZARN_AVAIL_TOPLEFT : 0) | ZARN_AVAIL_LEFT;
}

/* ---- Pixels ---------------------------------------------------------------------- */

/* Offset of the current macroblock in a plane whose macroblocks are
 * mb_height rows high, and the row step, in field or frame addressing. */
static intptr_t plane_offset(const zarn_mb_context *mb, intptr_t stride, int mb_height, int field)
{
    // In field addressing both macroblocks of a pair start at the pair's first two lines. For y =
    // 5 and 16 rows, frame addressing starts at row 80, field addressing at row 4 x 16 + 1 = 65.
    // Callers must double the stride themselves to stay in one field. The step 16 x also fits
    // interleaved chroma, which holds 8 Cb and 8 Cr samples per row.
    int x = mb->i_mb_x, y = mb->i_mb_y;
    if (field)
        return (intptr_t)(y & ~1) * mb_height * stride + (y & 1) * stride + 16 * x;
    return (intptr_t)y * mb_height * stride + 16 * x;
}

static void load_top_edge(zarn_encoder *h, int set)
{
    zarn_mb_context *mb = &h->mb;
    int x = mb->i_mb_x;
    const int r = ZARN_RECON_STRIDE;
    const pixel *top = mb->intra_border[set][0] + 16 * x;
    // 25 samples are the top-left corner, the 16 above and 8 of the top-right macroblock. The
    // border pointers start 16 samples into their buffer, so reading at -1 is valid in column 0
    // too. Whether the samples may be used for prediction is decided by the availability masks,
    // not here.
    memcpy(mb->p_rec[0] - r - 1, top - 1, 25 * sizeof(pixel));
    if (zarn_chroma_format(h) == ZARN_CHROMA_444) {
        for (int p = 1; p < 3; p++)
            memcpy(mb->p_rec[p] - r - 1, mb->intra_border[set][p] + 16 * x - 1, 25 * sizeof(pixel));
    } else {
        const pixel *c = mb->intra_border[set][1] + 16 * x;
        memcpy(mb->p_rec[1] - r, c, 8 * sizeof(pixel));
        memcpy(mb->p_rec[2] - r, c + 8, 8 * sizeof(pixel));
        // A chroma border row holds 8 Cb then 8 Cr samples per macroblock, as store_border_rows
        // writes them. The left macroblock thus has its last Cb sample at c[-9] and its last Cr
        // sample at c[-1].
        mb->p_rec[1][-r - 1] = c[-9];
        mb->p_rec[2][-r - 1] = c[-1];
    }
}

static void load_left_column_from_frame(zarn_encoder *h, int field)
{
    zarn_mb_context *mb = &h->mb;
    zarn_frame *rec = h->recon_frame;
    const int r = ZARN_RECON_STRIDE;
    int chroma = zarn_chroma_format(h);
    int planes = chroma == ZARN_CHROMA_444 ? 3 : 1;
    for (int p = 0; p < planes; p++) {
        const pixel *src = rec->plane[p] + plane_offset(mb, rec->i_stride[p], 16, field) - 1;
        // A field macroblock steps two frame lines per row to stay in its own field.
        intptr_t step = (intptr_t)rec->i_stride[p] << field;
        for (int i = 0; i < 16; i++)
            mb->p_rec[p][i * r - 1] = src[i * step];
    }
    if (chroma != ZARN_CHROMA_444) {
        intptr_t cstride = rec->i_stride[1];
        int height = 16 >> mb->i_chroma_shift_y;
        const pixel *src = rec->plane[1] + plane_offset(mb, cstride, height, field);
        intptr_t cstep = cstride << field;
        for (int i = 0; i < height; i++) {
            // The frame keeps chroma interleaved, so the last pair before the macroblock is Cb at
            // -2 and Cr at -1.
            mb->p_rec[1][i * r - 1] = src[i * cstep - 2];
            mb->p_rec[2][i * r - 1] = src[i * cstep - 1];
        }
    }
}

static void load_left_column_from_block(zarn_encoder *h)
{
    // Reuses the reconstruction block in place: the right column of the macroblock coded last
    // becomes the left column of this one. That holds only while p_rec still contains the left
    // neighbour; otherwise b_reload_left must be set so that the frame is read instead.
    zarn_mb_context *mb = &h->mb;
    const int r = ZARN_RECON_STRIDE;
    int chroma = zarn_chroma_format(h);
    int planes = chroma == ZARN_CHROMA_444 ? 3 : 1;
    for (int p = 0; p < planes; p++) {
        // zarn_copy_left_column covers rows -4 to 3 around its pointer, so base rows 4 and 12 copy
        // rows 0 to 7 and 8 to 15.
        zarn_copy_left_column(mb->p_rec[p] - 1 + 4 * r, mb->p_rec[p] + 15 + 4 * r);
        zarn_copy_left_column(mb->p_rec[p] - 1 + 12 * r, mb->p_rec[p] + 15 + 12 * r);
    }
    if (chroma != ZARN_CHROMA_444) {
        for (int p = 1; p < 3; p++) {
            // Chroma blocks are 8 samples wide here, so the right column is 7. 4:2:0 is done after
            // 8 rows; 4:2:2 needs the second call.
            zarn_copy_left_column(mb->p_rec[p] - 1 + 4 * r, mb->p_rec[p] + 7 + 4 * r);
            if (chroma == ZARN_CHROMA_422)
                zarn_copy_left_column(mb->p_rec[p] - 1 + 12 * r, mb->p_rec[p] + 7 + 12 * r);
        }
    }
}

static pixel *offset_or_null(pixel *p, intptr_t off)
{
    // A missing plane must stay null; adding the offset would make it look like a usable pointer.
    return p ? p + off : NULL;
}

static void load_reference_pointers(zarn_encoder *h, int field)
{
    zarn_mb_context *mb = &h->mb;
    int chroma = zarn_chroma_format(h);
    int lists = h->sh.i_type == ZARN_SLICE_TYPE_B ? 2 : 1;
    int x = mb->i_mb_x, y = mb->i_mb_y;
    intptr_t stride = h->fenc->i_stride[0];
    intptr_t frame_off = 16 * x + (intptr_t)16 * y * stride;
    intptr_t own = plane_offset(mb, stride, 16, field);
    intptr_t cown = plane_offset(mb, stride, 16 >> mb->i_chroma_shift_y, field);
    /* The other field of a reference lies one line down from a top field
     * macroblock and one line up from a bottom one. */
    intptr_t opposite = (y & 1) ? -stride : stride;

    for (int l = 0; l < lists; l++) {
        // For a field macroblock the count is already doubled by load_neighbours, which has to set
        // i_ref_count before the pixels are loaded. The cap matches the size of p_ref.
        int count = field ? mb->i_ref_count[l] : h->i_ref[l];
        count = ZARN_MIN(count, 32);
        for (int i = 0; i < count; i++) {
            // In field mode references 2n and 2n + 1 are the two fields of frame n: the even one
            // has the parity of the current macroblock, the odd one the opposite parity. Reference
            // 3 of a top field macroblock is frame 1, one line down.
            zarn_frame *ref = h->ref_list[l][i >> field];
            pixel **p = mb->p_ref[l][i];
            intptr_t off = own + ((field && (i & 1)) ? opposite : 0);
            intptr_t coff = cown + ((field && (i & 1)) ? opposite : 0);
            pixel *(*planes)[4] = field ? ref->field_hpel_planes : ref->hpel_planes;
            // Entries 0 to 3 are the luma planes. 4:4:4 adds Cb at 4 to 7 and Cr at 8 to 11;
            // otherwise entry 4 alone holds the interleaved chroma plane.
            for (int k = 0; k < 4; k++)
                p[k] = offset_or_null(planes[0][k], off);
            if (chroma == ZARN_CHROMA_444) {
                for (int k = 0; k < 4; k++) {
                    p[4 + k] = offset_or_null(planes[1][k], off);
                    p[8 + k] = offset_or_null(planes[2][k], off);
                }
            } else {
                p[4] = offset_or_null(field ? ref->field_plane[1] : ref->plane[1], coff);
            }
            if (l == 0) {
                pixel *weighted = h->sh.weight[i][0].weight_fn ? h->fenc->weighted_luma[(i >> field) & 15] : NULL;
                // Without a weight function or a weighted plane the entry repeats the plain luma
                // pointer, so users of p_ref_weighted need no case of their own.
                mb->p_ref_weighted[i] = weighted ? weighted + own : p[0];
            }
        }
        /* Only the exhaustive searches read the block sums; without them the
         * frames have none and the pointers stay null. */
        if (h->param.analyse.i_me >= ZARN_ME_ESA)
            for (int i = 0; i < h->i_ref[l] && i < 16; i++)
                mb->p_integral[l][i] = h->ref_list[l][i]->integral ? h->ref_list[l][i]->integral + frame_off : NULL;
    }
}

static void load_pixels(zarn_encoder *h, int mbaff)
{
    zarn_mb_context *mb = &h->mb;
    zarn_frame *fenc = h->fenc;
    int chroma = zarn_chroma_format(h);
    int field = mbaff && mb->b_field_mb;
    int y = mb->i_mb_y;

    for (int p = 0; p < 3; p++) {
        int height = (p == 0 || chroma == ZARN_CHROMA_444) ? 16 : 16 >> mb->i_chroma_shift_y;
        // The doubled stride walks one field of the frame. The shift must match the field flag
        // given to plane_offset, which only finds the first line.
        mb->i_stride[p] = fenc->i_stride[p] << field;
        if (p < fenc->i_plane)
            mb->p_src_plane[p] = fenc->plane[p] + plane_offset(mb, fenc->i_stride[p], height, field);
        else
            mb->p_src_plane[p] = NULL;
    }
    copy_16x16(h, mb->p_src[0], ZARN_SOURCE_MB_STRIDE, mb->p_src_plane[0], mb->i_stride[0]);
    if (chroma == ZARN_CHROMA_444) {
        copy_16x16(h, mb->p_src[1], ZARN_SOURCE_MB_STRIDE, mb->p_src_plane[1], mb->i_stride[1]);
        copy_16x16(h, mb->p_src[2], ZARN_SOURCE_MB_STRIDE, mb->p_src_plane[2], mb->i_stride[2]);
    } else {
        h->mc_kernels.chroma_load_split_source(mb->p_src[1], mb->p_src_plane[1], mb->i_stride[1],
                                               16 >> mb->i_chroma_shift_y);
    }

    // Progressive rows alternate between sets 0 and 1: store_border_rows writes set y & 1, so row
    // 5 writes set 1 and reads set 0, left by row 4. With MBAFF, a top frame macroblock and a
    // bottom field macroblock share set 4, since both border the last line of the pair above.
    int set;
    if (!mbaff)
        set = (y & 1) ^ 1;
    else if (mb->b_field_mb)
        set = 3 + (y & 1);
    else
        set = (y & 1) ? 2 : 4;
    load_top_edge(h, set);

    // With MBAFF the macroblock coded last is often the other one of the same pair, not the left
    // neighbour, so the block cannot supply the column. The frame can, because
    // store_reconstruction has written the left pair there.
    if (mbaff || mb->b_reload_left)
        load_left_column_from_frame(h, field);
    else
        load_left_column_from_block(h);

    if (h->sh.i_type != ZARN_SLICE_TYPE_I)
        load_reference_pointers(h, field);

    zarn_mb_prefetch_source(h, fenc, mb->i_mb_x, mb->i_mb_y);
}

/* ---- The loads -------------------------------------------------------------------- */

static void load_neighbours(zarn_encoder *h, int mb_x, int mb_y, int mbaff)
{
    zarn_mb_context *mb = &h->mb;
    int cabac = h->param.b_cabac;
    int type = h->sh.i_type;
    // Defaults for a progressive top-left neighbour: its bottom 8x8 row and bottom 4x4 row. They
    // are passed by pointer to the MBAFF code, which can choose others.
    mb_neighbour_rows rows = {1, 3};

    // The order matters: the reset clears old state, the neighbour choice sets the indices, masks
    // and left map, and every fill below reads those.
    reset_neighbours(h, mb_x, mb_y);
    if (mbaff)
        zarn_mbaff_neighbours(h, &rows);
    else
        neighbours_progressive(h);
    /* A field macroblock counts each reference frame as two fields. */
    for (int l = 0; l < 2; l++)
        mb->i_ref_count[l] = h->i_ref[l] << (mbaff && mb->b_field_mb);

    fill_intra_and_nnz(h, mbaff);
    load_pixels(h, mbaff);

    if (type != ZARN_SLICE_TYPE_I) {
        int lists = type == ZARN_SLICE_TYPE_B ? 2 : 1;
        for (int l = 0; l < lists; l++) {
            // The cache is filled with the neighbours' stored values first; with MBAFF the
            // conversion to the current macroblock's units follows, and must precede the vector
            // prediction below.
            fill_inter_list(h, l, &rows, cabac);
            if (mbaff) {
                zarn_mbaff_topright_replacements(h, l);
                zarn_mbaff_convert_cache(h, l);
            }
        }
        if (type == ZARN_SLICE_TYPE_P) {
            // Needs the completed list-0 neighbours, so it comes after the loop.
            zarn_mb_mvpred_skip(h, mb->cache.pskip_mv);
        } else {
            int f = mbaff ? mb->b_field_mb : 0;
            // Frame macroblocks use table [0][0]. Field macroblocks use [1][parity]: for a bottom
            // one f = 1 and row = 2 + 1 = 3, which selects [1][1].
            int row = 2 * f + (f & (mb_y & 1));
            mb->dist_scale_factor = mb->dist_scale_factor_table[row >> 1][row & 1];
            mb->implicit_weight = mb->implicit_weight_table[row >> 1][row & 1];
            if (cabac)
                fill_skip_flags(h);
        }
    }

    if (mbaff) {
        zarn_mbaff_skip_rules(h);
    } else if (cabac) {
        // Counts the available neighbours that are not skipped, 0 to 2. The availability test is
        // needed because a missing neighbour has type -1, which does not count as skipped.
        int n = 0;
        if ((mb->i_avail & ZARN_AVAIL_LEFT) && !zarn_mb_is_skip(mb->i_type_left[0]))
            n++;
        if ((mb->i_avail & ZARN_AVAIL_TOP) && !zarn_mb_is_skip(mb->i_type_top))
            n++;
        mb->cache.i_skip_neighbours = n;
    }

    fill_block_availability(h);
}

void zarn_mb_load_neighbours(zarn_encoder *h, int mb_x, int mb_y)
{
    load_neighbours(h, mb_x, mb_y, 0);
}

void zarn_mb_load_neighbours_mbaff(zarn_encoder *h, int mb_x, int mb_y)
{
    load_neighbours(h, mb_x, mb_y, 1);
}

/* ---- Store --------------------------------------------------------------------------- */

static void store_border_rows(zarn_encoder *h)
{
    // Saves the bottom rows from the reconstruction block for load_top_edge of the next row, which
    // reads the opposite set.
    zarn_mb_context *mb = &h->mb;
    int set = mb->i_mb_y & 1;
    int x = mb->i_mb_x;
    const int r = ZARN_RECON_STRIDE;
    memcpy(mb->intra_border[set][0] + 16 * x, mb->p_rec[0] + 15 * r, 16 * sizeof(pixel));
    if (zarn_chroma_format(h) == ZARN_CHROMA_444) {
        memcpy(mb->intra_border[set][1] + 16 * x, mb->p_rec[1] + 15 * r, 16 * sizeof(pixel));
        memcpy(mb->intra_border[set][2] + 16 * x, mb->p_rec[2] + 15 * r, 16 * sizeof(pixel));
    } else {
        // The last chroma row is 7 when chroma is halved vertically and 15 otherwise. Cb and Cr go
        // side by side, 8 samples each, not interleaved as in the frame.
        int row = 15 >> mb->i_chroma_shift_y;
        memcpy(mb->intra_border[set][1] + 16 * x, mb->p_rec[1] + row * r, 8 * sizeof(pixel));
        memcpy(mb->intra_border[set][1] + 16 * x + 8, mb->p_rec[2] + row * r, 8 * sizeof(pixel));
    }
}

static void store_reconstruction(zarn_encoder *h, int field)
{
    zarn_mb_context *mb = &h->mb;
    zarn_frame *rec = h->recon_frame;
    int chroma = zarn_chroma_format(h);
    if (chroma == ZARN_CHROMA_444) {
        for (int p = 0; p < 3; p++)
            copy_16x16(h, rec->plane[p] + plane_offset(mb, rec->i_stride[p], 16, field),
                       (intptr_t)rec->i_stride[p] << field, mb->p_rec[p], ZARN_RECON_STRIDE);
    } else {
        copy_16x16(h, rec->plane[0] + plane_offset(mb, rec->i_stride[0], 16, field),
                   (intptr_t)rec->i_stride[0] << field, mb->p_rec[0], ZARN_RECON_STRIDE);
        int height = 16 >> mb->i_chroma_shift_y;
        h->mc_kernels.chroma_store_interleaved(rec->plane[1] + plane_offset(mb, rec->i_stride[1], height, field),
                                               (intptr_t)rec->i_stride[1] << field, mb->p_rec[1], mb->p_rec[2],
                                               height);
    }
    zarn_mb_prefetch_source(h, rec, mb->i_mb_x, mb->i_mb_y);
}

void zarn_mb_store_results(zarn_encoder *h)
{
    zarn_mb_context *mb = &h->mb;
    zarn_mb_cache *c = &mb->cache;
    int xy = mb->i_mb_xy;
    int type = mb->i_type;
    int chroma = zarn_chroma_format(h);
    int cabac = h->param.b_cabac;
    int mbaff = h->sh.b_mbaff;
    int intra = zarn_mb_is_intra(type);

    if (mbaff)
        zarn_mbaff_store_border_rows(h);
    else
        store_border_rows(h);
    store_reconstruction(h, mbaff && mb->b_field_mb);

    mb->type[xy] = (int8_t)(type == ZARN_MB_I8x8 ? ZARN_MB_I4x4 : type);
    mb->slice_of_mb[xy] = (uint16_t)h->sh.i_first_mb;
    // An intra macroblock has no inter partition, and i_partition may still hold an unrelated
    // value, so a fixed code is stored.
    mb->partition[xy] = (uint8_t)(intra ? ZARN_PART_MB_16x16 : mb->i_partition);
    mb->i_prev_mb_xy = xy;

    int8_t *modes = mb->intra_modes[xy];
    if (type == ZARN_MB_I4x4 || type == ZARN_MB_I8x8) {
        // Keeps just what later macroblocks can touch: the bottom row, for the one below, and the
        // right column, for the one to the right. Entry 3 is the corner and serves both.
        mb_copy32(&modes[0], &c->intra_modes[36]);
        modes[4] = c->intra_modes[15];
        modes[5] = c->intra_modes[23];
        modes[6] = c->intra_modes[31];
        modes[7] = 0;
    } else {
        /* Neighbours without 4x4 modes predict DC; with constrained intra an inter
         * macroblock counts as unavailable. */
        int v = (!intra && h->param.b_constrained_intra) ? -1 : 2;
        memset(modes, v, 8);
    }

    if (type == ZARN_MB_I_PCM) {
        /* Deblocking sees QP 0; the QP predictor of the next macroblock stays
         * what it was, since the PCM macroblock codes no QP delta. */
        mb->qp[xy] = 0;
        // Every luma bit is set, chroma is 2 where it is coded in the chroma part of the CBP, and
        // the 0x700 bits are set as well. The fields in mb are brought in line below.
        mb->cbp[xy] = chroma == ZARN_CHROMA_444 ? 0x70f : 0x72f;
        mb->i_cbp_chroma = chroma == ZARN_CHROMA_444 ? 0 : 2;
        mb->i_cbp_luma = 15;
        mb->b_transform_8x8 = 0;
        mb->i_prev_dqp = 0;
        // CAVLC predicts from coefficient counts, and a PCM block counts as full with 16. CABAC
        // needs only to know that the block is not zero.
        uint8_t v = cabac ? 1 : 16;
        for (int p = 0; p < 3; p++) {
            for (int r = 1; r <= 4; r++)
                memset(&c->nnz[40 * p + 8 * r + 4], v, 4);
            c->nnz[40 * p] = 1;
        }
    } else {
        if (type != ZARN_MB_I16x16 && mb->i_cbp_luma == 0 && mb->i_cbp_chroma == 0) {
            /* No QP delta is coded: the macroblock takes the predicted QP. */
            mb->i_qp = mb->i_prev_qp;
            mb->i_prev_dqp = 0;
        } else {
            // The delta must be taken before the predictor is overwritten. With a predictor of 26
            // and a QP of 28, the delta is 2 and the next macroblock is predicted from 28.
            mb->i_prev_dqp = mb->i_qp - mb->i_prev_qp;
            mb->i_prev_qp = mb->i_qp;
        }
        mb->qp[xy] = (int8_t)mb->i_qp;
        // The 0x700 bits are kept from what the entry already holds, so they must be in place
        // before this call. The rest is rebuilt: chroma 2 and luma 15 give 0x2f.
        mb->cbp[xy] = (int16_t)(mb->cbp[xy] & 0x700) | (int16_t)(mb->i_cbp_chroma << 4 | mb->i_cbp_luma);
    }

    uint8_t *nnz = mb->nnz[xy];
    // Two rows suffice for 4:2:0, which matches the last row that fill_intra_and_nnz reads from a
    // top neighbour.
    int chroma_rows = chroma == ZARN_CHROMA_420 ? 2 : 4;
    for (int r = 0; r < 4; r++)
        mb_copy32(&nnz[4 * r], &c->nnz[12 + 8 * r]);
    for (int r = 0; r < chroma_rows; r++) {
        mb_copy32(&nnz[16 + 4 * r], &c->nnz[52 + 8 * r]);
        mb_copy32(&nnz[32 + 4 * r], &c->nnz[92 + 8 * r]);
    }

    // With no luma coefficients the transform flag is not coded, except for intra 8x8, so
    // neighbours must see 0. This has to happen before the flag is stored on the next line.
    if (mb->i_cbp_luma == 0 && type != ZARN_MB_I8x8)
        mb->b_transform_8x8 = 0;
    mb->transform_8x8[xy] = (int8_t)mb->b_transform_8x8;

    if (h->sh.i_type != ZARN_SLICE_TYPE_I) {
        int lists = h->sh.i_type == ZARN_SLICE_TYPE_B ? 2 : 1;
        int s8 = mb->i_8x8_array_stride, s4 = mb->i_4x4_array_stride;
        int i8 = mb->i_8x8_index, i4 = mb->i_4x4_index;
        for (int l = 0; l < lists; l++) {
            int8_t *R = mb->ref[l];
            int16_t (*M)[2] = mb->mv[l];
            if (intra) {
                // Later inter macroblocks read an intra neighbour as available but without a
                // reference (-1), which differs from an unavailable one (-2).
                R[i8] = R[i8 + 1] = R[i8 + s8] = R[i8 + s8 + 1] = ZARN_REF_UNUSED;
                for (int r = 0; r < 4; r++)
                    memset(M[i4 + r * s4], 0, 16);
            } else {
                // Entries 12, 14, 28 and 30 are the top-left 4x4 blocks of the four 8x8 blocks;
                // one reference holds for a whole 8x8 block.
                R[i8] = c->ref[l][12];
                R[i8 + 1] = c->ref[l][14];
                R[i8 + s8] = c->ref[l][28];
                R[i8 + s8 + 1] = c->ref[l][30];
                for (int r = 0; r < 4; r++)
                    memcpy(M[i4 + r * s4], c->mv[l][12 + 8 * r], 16);
                /* A block that does not use the list has no vector: prediction
                 * and deblocking of later macroblocks read it as zero. */
                for (int k = 0; k < 4; k++)
                    if (c->ref[l][zarn_block_index8[4 * k]] < 0) {
                        // Top-left 4x4 block of 8x8 block k: k = 3 gives i4 + 2 + 2 x s4. The 8
                        // bytes cleared in each of two rows are the block's four vectors.
                        int o = i4 + 2 * (k & 1) + 2 * (k >> 1) * s4;
                        memset(M[o], 0, 8);
                        memset(M[o + s4], 0, 8);
                    }
            }
        }
    }

    if (cabac) {
        int folded = mb->i_chroma_mode;
        if (folded >= 4 && folded <= 6)
            folded = 0; /* the DC variants code as DC */
        // Inter and PCM macroblocks have no chroma mode and are stored as 0, the value neighbours
        // also see for DC.
        mb->chroma_mode[xy] = (int8_t)(type < ZARN_MB_I_PCM ? folded : 0);

        // Skipped and direct macroblocks carry no vector difference and fall outside both ranges,
        // so zeros are stored for them, as for intra.
        int has_mvd = type == ZARN_MB_P_L0 || type == ZARN_MB_P_8x8 ||
                      (type >= ZARN_MB_B_L0_L0 && type <= ZARN_MB_B_8x8);
        for (int l = 0; l < 2; l++) {
            if (!mb->mvd[l] || (l == 1 && h->sh.i_type != ZARN_SLICE_TYPE_B))
                continue;
            // Same layout as the intra modes: bottom row in 0 to 3, right column of rows 0 to 2 in
            // 4 to 6. fill_inter_list depends on this when it reuses the intra map.
            uint8_t (*d)[2] = mb->mvd[l][xy];
            if (has_mvd) {
                memcpy(d[0], c->mvd[l][36], 8);
                memcpy(d[4], c->mvd[l][15], 2);
                memcpy(d[5], c->mvd[l][23], 2);
                memcpy(d[6], c->mvd[l][31], 2);
                d[7][0] = d[7][1] = 0;
            } else {
                memset(d, 0, 16);
            }
        }
        if (h->sh.i_type == ZARN_SLICE_TYPE_B) {
            // Bit k stands for 8x8 block k. A B_8x8 macroblock with blocks 1 and 3 direct stores 2
            // + 8 = 10; fill_skip_flags later reads bits 1 and 3 from the left and bits 2 and 3
            // from above.
            int pattern = 0;
            if (type == ZARN_MB_B_DIRECT || type == ZARN_MB_B_SKIP)
                pattern = 15;
            else if (type == ZARN_MB_B_8x8)
                for (int k = 0; k < 4; k++)
                    pattern |= (mb->i_sub_partition[k] == ZARN_SUB_DIRECT_8x8) << k;
            mb->skip_pattern[xy] = (int8_t)pattern;
        }
    }
}
