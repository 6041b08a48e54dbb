/*
 * macroblock.cpp: allocation of the macroblock context's arrays and buffers, and
 * its per-frame and per-slice setup.
 */
#include "common/mb_internal.h"

// Sets up a macroblock context in two stages. Allocation lays the frame-wide arrays out in one
// block and gives each thread its border rows, edge strengths and scratch space, with some of
// these pointers also stored in the encoder. The setup functions then bind the context to the
// current reconstruction frame and slice type. Frame setup relies on entries written by the table
// allocation, and slice threads borrow the first thread's edge strengths, so that thread must be
// allocated first. The table here places 4x4 blocks in a grid 8 entries wide: block 2 is at 20,
// one row below block 0 at 12, and each further plane adds 40.
const uint8_t zarn_block_index8[16 * 3 + 3] = {
    12, 13, 20, 21, 14, 15, 22, 23, 28, 29, 36, 37, 30, 31, 38, 39,
    52, 53, 60, 61, 54, 55, 62, 63, 68, 69, 76, 77, 70, 71, 78, 79,
    92, 93, 100, 101, 94, 95, 102, 103, 108, 109, 116, 117, 110, 111, 118, 119,
    0, 40, 80,
};

// The fourth group gives the left neighbour's 4x4 row for each of four rows, and the others follow
// from it: the second is 4 * row + 3 (row 2 gives 11, the right column in raster order) and the
// last is row >> 1. The four maps take rows 0 1 2 3, 0 0 1 1, 2 2 3 3 and 0 2 0 2.
const zarn_mb_left_map zarn_mb_left_maps[4] = {
    {{4, 5, 6, 3}, {3, 7, 11, 15}, {17, 21, 33, 37}, {0, 1, 2, 3}, {0, 0, 1, 1}},
    {{4, 4, 5, 5}, {3, 3, 7, 7}, {17, 17, 33, 33}, {0, 0, 1, 1}, {0, 0, 0, 0}},
    {{6, 6, 3, 3}, {11, 11, 15, 15}, {21, 21, 37, 37}, {2, 2, 3, 3}, {1, 1, 1, 1}},
    {{4, 6, 4, 6}, {3, 11, 3, 11}, {17, 17, 33, 33}, {0, 2, 0, 2}, {0, 1, 0, 1}},
};

/* Upper bound of a padded plane stride for a plane of the given width: the
 * frame pool rounds width + 64 up to its alignment unit (at most 64 samples) and
 * adds one more unit when the result is a multiple of 1024 (2048 for lowres). */
static int64_t padded_stride_bound(int64_t width)
{
    // A width of 1920 gives 1984, already a multiple of 64, and the extra unit makes the bound
    // 2048.
    return ZARN_ALIGN(width + 64, 64) + 64;
}

// Rounding each size up keeps the running offset a multiple of 32, so the next array starts
// aligned too.
static int64_t round32(int64_t n)
{
    return ZARN_ALIGN(n, (int64_t)32);
}

/* Number of 16x16 vector arrays per list. */
static void mv_by_ref_counts(const zarn_param *p, int count[2])
{
    // Interlaced coding doubles the entries because each frame can be referenced as two fields: 3
    // references become 6.
    int c0 = ZARN_MIN(p->i_frameref, 16) << p->b_interlaced;
    int c1 = (1 + (p->i_b_pyramid != 0)) << p->b_interlaced;
    if (p->analyse.i_weightp == 2) {
        /* Weighted duplicates of reference 0 take extra list entries. */
        int extra = ZARN_HIGH_BIT_DEPTH ? 1 : 2;
        // The cap of 16 applies after the duplicates are added. With 8-bit samples, 3 progressive
        // references become 5.
        c0 = ZARN_MIN(c0 + extra, 16);
        c1 = ZARN_MIN(c1 + extra, 16);
    }
    // List 0 counts at least one entry, whose vector array belongs to the reconstruction frame
    // rather than to this block.
    count[0] = ZARN_MAX(ZARN_MIN(c0, 32), 1);
    count[1] = ZARN_MAX(ZARN_MIN(c1, 32), 0);
}

// The lookahead context sits in the slot right after the i_threads encoding contexts, so h->thread
// must be filled before this can answer yes.
static int is_lookahead_context(const zarn_encoder *h)
{
    int i = h->param.i_threads;
    return i >= 0 && i <= ZARN_THREAD_MAX && h->thread[i] == h;
}

/* Byte size of each weighted-plane buffer and their count. */
static void weighted_plane_sizes(const zarn_encoder *h, int64_t *size, int *count)
{
    const zarn_param *p = &h->param;
    int64_t border = p->b_interlaced ? 64 : 32;
    *size = 0;
    *count = 0;
    if (p->analyse.i_weightp >= 1) {
        int rows_per_mb = zarn_chroma_format(h) == ZARN_CHROMA_422 ? 32 : 16;
        // For 120x68 macroblocks in progressive 4:2:0 this is 68 * 16 + 64 = 1152 rows, at a
        // stride bound of 2048 samples.
        int64_t rows = (int64_t)h->mb.i_height_in_mbs * rows_per_mb + 2 * border;
        *size = rows * padded_stride_bound(16 * (int64_t)h->mb.i_width_in_mbs) * ZARN_SIZEOF_PIXEL;
        *count = (!ZARN_HIGH_BIT_DEPTH && p->analyse.i_weightp == 2) ? 2 : 1;
    } else if (p->analyse.i_weightp == -1 && (p->i_sync_lookahead == 0 || is_lookahead_context(h))) {
        // Here the planes are half size, 8 rows per macroblock, and only a context that runs the
        // lookahead gets one: any context when there is no separate lookahead thread, otherwise
        // just the dedicated one.
        int64_t rows = 8 * (int64_t)h->mb.i_height_in_mbs + 2 * border;
        *size = rows * padded_stride_bound(8 * (int64_t)h->mb.i_width_in_mbs) * ZARN_SIZEOF_PIXEL;
        *count = 1;
    }
}

// Works in two passes: first it assigns offsets while adding up the total, then it makes one
// allocation and turns the offsets into pointers. The macroblock dimensions must be set
// beforehand. Returns -1 if the allocation fails, before any array pointer is changed.
int zarn_mb_tables_alloc(zarn_encoder *h)
{
    zarn_mb_context *mb = &h->mb;
    const zarn_param *p = &h->param;
    int64_t n = mb->i_size_in_mbs;

    mb->i_mb_array_stride = mb->i_width_in_mbs;
    mb->i_8x8_array_stride = 2 * mb->i_width_in_mbs;
    mb->i_4x4_array_stride = 4 * mb->i_width_in_mbs;
    mb->b_field_mb = p->b_interlaced;

    int count[2];
    mv_by_ref_counts(p, count);
    int64_t plane_size;
    int planes;
    weighted_plane_sizes(h, &plane_size, &planes);

    /* Offsets of every array inside the one block, each 32-byte aligned. */
    int64_t off = 0;
    // With 8160 macroblocks qp takes bytes 0..8159, cbp starts at 8160 and transform_8x8 at 24480.
    // The multipliers are bytes per macroblock, such as 48 for the counts of 16 blocks in three
    // planes.
    int64_t off_qp = off;              off += round32(n);
    int64_t off_cbp = off;             off += round32(n * 2);
    int64_t off_t8 = off;              off += round32(n);
    int64_t off_slice = off;           off += round32(n * 2);
    int64_t off_intra = off;           off += round32(n * 8);
    int64_t off_nnz = off;             off += round32(n * 48);
    // -1 marks an array that is not needed. Zero cannot serve, as it is a valid offset.
    int64_t off_skip = -1, off_cmode = -1, off_mvd[2] = {-1, -1};
    if (p->b_cabac) {
        off_skip = off;                off += round32(n);
        off_cmode = off;               off += round32(n);
        off_mvd[0] = off;              off += round32(n * 16);
        if (p->i_bframes > 0) {
            off_mvd[1] = off;          off += round32(n * 16);
        }
    }
    int64_t off_mv_by_ref[2][32];
    for (int l = 0; l < 2; l++)
        for (int i = 0; i < 32; i++) {
            off_mv_by_ref[l][i] = -1;
            if ((l == 0 && i == 0) || i >= count[l])
                continue;
            off_mv_by_ref[l][i] = off;
            // One vector is 4 bytes, and the extra element goes in front of macroblock 0.
            off += round32((n + 1) * 4);
        }
    int64_t off_planes[16] = {0};
    for (int k = 0; k < planes; k++) {
        off_planes[k] = off;
        off += round32(plane_size);
    }

    uint8_t *block = (uint8_t *)zarn_alloc_aligned(off);
    if (!block)
        return -1;
    // This is the only pointer to free; the arrays below point into the same block.
    mb->array_block = block;
    mb->qp = (int8_t *)(block + off_qp);
    mb->cbp = (int16_t *)(block + off_cbp);
    mb->transform_8x8 = (int8_t *)(block + off_t8);
    mb->slice_of_mb = (uint16_t *)(block + off_slice);
    mb->intra_modes = (int8_t (*)[8])(block + off_intra);
    mb->nnz = (uint8_t (*)[48])(block + off_nnz);
    mb->skip_pattern = off_skip >= 0 ? (int8_t *)(block + off_skip) : NULL;
    mb->chroma_mode = off_cmode >= 0 ? (int8_t *)(block + off_cmode) : NULL;
    for (int l = 0; l < 2; l++)
        mb->mvd[l] = off_mvd[l] >= 0 ? (uint8_t (*)[8][2])(block + off_mvd[l]) : NULL;
    for (int l = 0; l < 2; l++)
        for (int i = 0; i < 32; i++) {
            if (l == 0 && i == 0)
                continue; /* bound to the reconstruction frame per frame */
            if (off_mv_by_ref[l][i] < 0) {
                mb->mv_by_ref[l][i] = NULL;
                continue;
            }
            // Element 0 is zeroed and the stored pointer moved past it, so index -1 reads a zero
            // vector.
            int16_t (*a)[2] = (int16_t (*)[2])(block + off_mv_by_ref[l][i]);
            a[0][0] = a[0][1] = 0;
            mb->mv_by_ref[l][i] = a + 1;
        }
    for (int k = 0; k < 16; k++)
        mb->weighted_planes[k] = k < planes ? (pixel *)(block + off_planes[k]) : NULL;

    // Sets every entry to 0xffff, so no macroblock starts out with a low slice number.
    memset(mb->slice_of_mb, 0xff, (size_t)n * 2);

    // The offset of 2 makes indexes -1 and -2 valid, so negative reference values can be looked up
    // without a test.
    mb->col_ref_to_l0 = mb->col_ref_to_l0_storage + 2;
    mb->deblock_ref_ids = mb->deblock_ref_ids_storage + 2;
    memset(mb->col_ref_to_l0_storage, -2, sizeof(mb->col_ref_to_l0_storage));
    // Identity by default, so different references keep different ids; frame setup replaces them
    // for P slices with weighted duplicates.
    for (int i = 0; i < 32; i++)
        mb->deblock_ref_ids[i] = (int8_t)i;
    mb->col_ref_to_l0[-1] = mb->deblock_ref_ids[-1] = -1;
    mb->col_ref_to_l0[-2] = mb->deblock_ref_ids[-2] = -2;
    return 0;
}

void zarn_mb_tables_free(zarn_encoder *h)
{
    zarn_mb_context *mb = &h->mb;
    zarn_free_aligned(mb->array_block);
    mb->array_block = NULL;
    mb->qp = NULL;
    mb->cbp = NULL;
    mb->transform_8x8 = NULL;
    mb->slice_of_mb = NULL;
    mb->intra_modes = NULL;
    mb->nnz = NULL;
    mb->skip_pattern = NULL;
    mb->chroma_mode = NULL;
    mb->mvd[0] = mb->mvd[1] = NULL;
    // Starts at 1 for list 0 because entry 0 points into a frame, not into the freed block.
    for (int l = 0; l < 2; l++)
        for (int i = (l == 0); i < 32; i++)
            mb->mv_by_ref[l][i] = NULL;
    for (int k = 0; k < 16; k++)
        mb->weighted_planes[k] = NULL;
}

/* Byte size of the MB-tree row buffer. */
static int64_t mbtree_row_size(const zarn_encoder *h)
{
    // Entries are 2 bytes and the row is padded to 8 of them: 121 macroblocks need 128 * 2 = 256
    // bytes.
    return h->param.rc.b_mbtree ? ZARN_ALIGN((int64_t)h->mb.i_width_in_mbs, (int64_t)8) * 2 : 0;
}

// Takes the largest need rather than the sum, so the users of this buffer must not hold data in it
// at the same time.
static int64_t scratch_size(const zarn_encoder *h, int lookahead)
{
    const zarn_param *p = &h->param;
    int64_t size = mbtree_row_size(h);
    if (lookahead)
        return size;
    /* Half-pel filter intermediates of one padded row. */
    size = ZARN_MAX(size, (16 * (int64_t)h->mb.i_width_in_mbs + 80) * 2);
    if (p->analyse.b_ssim)
        size = ZARN_MAX(size, 8 * ((int64_t)p->i_width / 4 + 3) * 4);
    if (p->analyse.i_me >= ZARN_ME_ESA) {
        int64_t r = ZARN_MIN(p->analyse.i_me_range, p->analyse.i_mv_range);
        // A negative vector range would win the minimum, so the search range alone is used then.
        if (r < 0)
            r = p->analyse.i_me_range;
        r = ZARN_MAX(r, (int64_t)0);
        // For r = 16 this is 64 + 48 + 32 * 17 * 20 = 10992 bytes.
        size = ZARN_MAX(size, 4 * r + 48 + 32 * (r + 1) * (r + 4));
    }
    return size;
}

// The fields are cleared before anything can fail, so zarn_mb_thread_free never tests stale
// pointers after an early return of -1. A lookahead context gets only the scratch buffers.
int zarn_mb_thread_alloc(zarn_encoder *h, int lookahead)
{
    zarn_mb_context *mb = &h->mb;
    const zarn_param *p = &h->param;

    memset(mb->intra_border, 0, sizeof(mb->intra_border));
    mb->edge_strength_store[0] = mb->edge_strength_store[1] = NULL;
    mb->b_edge_strength_owner = 0;
    mb->scratch = mb->scratch2 = NULL;

    if (!lookahead) {
        int sets = p->b_interlaced ? 5 : 2;
        int planes = zarn_chroma_format(h) == ZARN_CHROMA_444 ? 3 : 2;
        // Two macroblocks wider than the picture. With the pointer moved 16 samples in, 120
        // macroblocks give valid indexes -16..1935.
        int64_t row = ((int64_t)h->sps->i_width_in_mbs + 2) * 16;
        for (int s = 0; s < sets; s++)
            for (int k = 0; k < planes; k++) {
                pixel *buf = (pixel *)zarn_alloc_aligned(row * ZARN_SIZEOF_PIXEL);
                if (!buf)
                    return -1;
                memset(buf, 0, (size_t)(row * ZARN_SIZEOF_PIXEL));
                mb->intra_border[s][k] = buf + 16;
            }

        zarn_encoder *first = h->thread[0] ? h->thread[0] : h;
        if (p->b_sliced_threads && first != h) {
            /* Slice threads write disjoint rows of the frame-wide array. */
            if (!first->mb.edge_strength_store[0])
                return -1;
            mb->edge_strength_store[0] = mb->edge_strength_store[1] = first->mb.edge_strength_store[0];
        } else {
            // Slice threads share one array covering the frame; otherwise a single macroblock row
            // is enough, at 2 * 8 * 4 = 64 bytes per macroblock.
            int64_t mbs = p->b_sliced_threads ? mb->i_size_in_mbs : mb->i_width_in_mbs;
            for (int i = 0; i <= (p->b_interlaced && !p->b_sliced_threads); i++) {
                mb->edge_strength_store[i] =
                    (uint8_t (*)[2][8][4])zarn_alloc_aligned(mbs * 64);
                if (!mb->edge_strength_store[i])
                    return -1;
                memset(mb->edge_strength_store[i], 0, (size_t)(mbs * 64));
            }
            // Without a second array both entries name the same one, which the free function has
            // to check for.
            if (!mb->edge_strength_store[1])
                mb->edge_strength_store[1] = mb->edge_strength_store[0];
            // Borrowing slice threads leave this at 0, so the shared array is released only
            // through its owner.
            mb->b_edge_strength_owner = 1;
        }
    }

    int64_t s1 = scratch_size(h, lookahead);
    if (s1 > 0) {
        mb->scratch = (int16_t *)zarn_alloc_aligned(s1);
        if (!mb->scratch)
            return -1;
    }
    // One buffer serves both uses, so it takes the larger: with 68 rows and one lookahead thread
    // the second term is (68 + 36) * 8 = 832 bytes.
    int64_t s2 = ZARN_MAX(12 * mbtree_row_size(h),
                          ((int64_t)mb->i_height_in_mbs + 36 * (int64_t)p->i_lookahead_threads) * 8);
    if (s2 > 0) {
        mb->scratch2 = (int16_t *)zarn_alloc_aligned(s2);
        if (!mb->scratch2)
            return -1;
    }

    /* The same buffers under the names the pipeline uses. */
    h->scratch_buffer = mb->scratch;
    h->scratch_buffer2 = mb->scratch2;
    // Copies the row pointers, not the samples, so both names refer to the same memory.
    memcpy(h->intra_border_backup, mb->intra_border, sizeof(h->intra_border_backup));
    h->deblock_strength[0] = mb->edge_strength_store[0];
    h->deblock_strength[1] = mb->edge_strength_store[1];
    return 0;
}

void zarn_mb_thread_free(zarn_encoder *h, int lookahead)
{
    zarn_mb_context *mb = &h->mb;
    (void)lookahead;
    for (int s = 0; s < 5; s++)
        for (int k = 0; k < 3; k++) {
            // Undoes the 16-sample shift to recover the address that was allocated.
            if (mb->intra_border[s][k])
                zarn_free_aligned(mb->intra_border[s][k] - 16);
            mb->intra_border[s][k] = NULL;
        }
    if (mb->b_edge_strength_owner) {
        // When both entries are the same array, it must be freed just once.
        if (mb->edge_strength_store[1] != mb->edge_strength_store[0])
            zarn_free_aligned(mb->edge_strength_store[1]);
        zarn_free_aligned(mb->edge_strength_store[0]);
    }
    mb->edge_strength_store[0] = mb->edge_strength_store[1] = NULL;
    mb->b_edge_strength_owner = 0;
    zarn_free_aligned(mb->scratch);
    zarn_free_aligned(mb->scratch2);
    mb->scratch = mb->scratch2 = NULL;
    h->scratch_buffer = h->scratch_buffer2 = NULL;
    memset(h->intra_border_backup, 0, sizeof(h->intra_border_backup));
    h->deblock_strength[0] = h->deblock_strength[1] = NULL;
}

// Run once the reconstruction frame, slice header and reference lists are in place, as all three
// are read here.
void zarn_mb_frame_setup(zarn_encoder *h)
{
    zarn_mb_context *mb = &h->mb;
    zarn_frame *recon = h->recon_frame;

    // Pointing at the frame's own arrays keeps the types, vectors and references with the picture
    // after it is coded.
    mb->type = recon->mb_type;
    mb->partition = recon->mb_partition;
    for (int l = 0; l < 2; l++) {
        mb->mv[l] = recon->mv[l];
        mb->ref[l] = recon->ref[l];
    }
    mb->mv_by_ref[0][0] = recon->mv_per_mb;
    mb->field = recon->field;
    mb->col_ref_to_l0 = mb->col_ref_to_l0_storage + 2;
    mb->deblock_ref_ids = mb->deblock_ref_ids_storage + 2;

    // Stored with the picture because a later B slice may use it as its co-located picture and
    // then reads these counts and POCs through col.
    for (int l = 0; l < 2; l++)
        recon->i_ref[l] = h->i_ref[l];
    for (int i = 0; i < h->i_ref[0] && i < ZARN_REF_MAX; i++)
        recon->ref_poc_list[0][i] = h->ref_list[0][i]->i_poc;

    if (h->sh.i_type == ZARN_SLICE_TYPE_B) {
        for (int i = 0; i < h->i_ref[1] && i < ZARN_REF_MAX; i++)
            recon->ref_poc_list[1][i] = h->ref_list[1][i]->i_poc;
        /* Where each list-0 reference of the co-located picture sits in our list 0. */
        const zarn_frame *col = h->ref_list[1][0];
        // Indexes -1 and -2 keep their values from allocation; a reference absent from list 0
        // stays at -2.
        for (int i = 0; i < 16; i++)
            mb->col_ref_to_l0[i] = -2;
        for (int i = 0; col && i < col->i_ref[0] && i < 16; i++) {
            int poc = col->ref_poc_list[0][i];
            for (int j = 0; j < h->i_ref[0]; j++)
                if (h->ref_list[0][j]->i_poc == poc) {
                    // The first match wins. If the co-located list has POCs 8, 4 and ours has 4,
                    // 0, entry 0 stays -2 and entry 1 becomes 0.
                    mb->col_ref_to_l0[i] = (int8_t)j;
                    break;
                }
        }
    } else if (h->sh.i_type == ZARN_SLICE_TYPE_P && h->sh.i_disable_deblocking_filter_idc != 1 &&
               h->param.analyse.i_weightp == 2) {
        /* Weighted duplicates of a frame must filter as the same picture. */
        for (int i = 0; i < h->i_ref[0] && i < 32; i++)
            mb->deblock_ref_ids[i] = (int8_t)(h->ref_list[0][i]->i_frame_num & 63);
    }

    memset(mb->cache.ref, ZARN_REF_UNAVAILABLE, sizeof(mb->cache.ref));

    if (h->i_ref[0] > 0) {
        const zarn_frame *ref0 = h->ref_list[0][0];
        for (int f = 0; f <= h->sh.b_mbaff; f++) {
            int d = (recon->i_poc + recon->i_delta_poc[f]) - (ref0->i_poc + ref0->i_delta_poc[f]);
            // 256 / d rounded to nearest: d = 6 gives 259 / 6 = 43. A zero distance stores 0 to
            // avoid the division.
            recon->inv_ref_distance[f] = d ? (int16_t)((256 + d / 2) / d) : 0;
        }
    }

    /* Inner blocks whose neighbours lie inside the macroblock. */
    static const int all = ZARN_AVAIL_LEFT | ZARN_AVAIL_TOP | ZARN_AVAIL_TOPRIGHT | ZARN_AVAIL_TOPLEFT;
    static const int no_topright = ZARN_AVAIL_LEFT | ZARN_AVAIL_TOP | ZARN_AVAIL_TOPLEFT;
    mb->i_avail4[6] = mb->i_avail4[9] = mb->i_avail4[12] = mb->i_avail4[14] = all;
    // The samples above and to the right of these blocks are coded later: for block 3 they belong
    // to block 4. Blocks on the macroblock's top or left edge are not set here, since they depend
    // on neighbouring macroblocks.
    mb->i_avail4[3] = mb->i_avail4[7] = mb->i_avail4[11] = mb->i_avail4[13] = mb->i_avail4[15] = no_topright;
    mb->i_avail8[3] = no_topright;
}

void zarn_mb_thread_setup(zarn_encoder *h)
{
    zarn_mb_context *mb = &h->mb;
    const zarn_param *p = &h->param;
    int type = h->sh.i_type;

    mb->i_me = p->analyse.i_me;
    mb->i_subme = p->analyse.i_subme;
    // B slices drop levels 6 and 8 by one, before the chroma test below, which therefore needs a
    // configured level of at least 9.
    if (type == ZARN_SLICE_TYPE_B && (mb->i_subme == 6 || mb->i_subme == 8))
        mb->i_subme--;
    if (type == ZARN_SLICE_TYPE_B)
        mb->b_chroma_me = p->analyse.b_chroma_me && mb->i_subme > 8;
    else if (type == ZARN_SLICE_TYPE_P)
        mb->b_chroma_me = p->analyse.b_chroma_me && mb->i_subme >= 5;
    else
        mb->b_chroma_me = 0;
    mb->b_dct_decimate = type == ZARN_SLICE_TYPE_B ? 1 : type == ZARN_SLICE_TYPE_P ? !!p->analyse.b_dct_decimate : 0;
    mb->i_prev_mb_xy = -1;

    int s = ZARN_SOURCE_MB_STRIDE, r = ZARN_RECON_STRIDE;
    int c444 = zarn_chroma_format(h) == ZARN_CHROMA_444;
    mb->p_src[0] = mb->src_block;
    mb->p_src[1] = mb->src_block + 16 * s;
    // Outside 4:4:4 the two chroma blocks lie side by side, 8 samples apart; in 4:4:4 each plane
    // gets 16 rows of its own.
    mb->p_src[2] = c444 ? mb->src_block + 32 * s : mb->src_block + 16 * s + 8;
    mb->p_rec[0] = mb->rec_block + 2 * r;
    // Luma fills rows 2..17, which leaves row 18 for the neighbours above chroma. In 4:4:4 the
    // third plane starts at 19 + 16 + 1 = 36 for the same reason.
    mb->p_rec[1] = mb->rec_block + 19 * r;
    mb->p_rec[2] = c444 ? mb->rec_block + 36 * r : mb->rec_block + 19 * r + 16;
}
