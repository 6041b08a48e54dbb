/*
 * slice.cpp: the slice writer. A frame job divides the macroblocks into slices;
 * each slice is one NAL unit: its header, then every macroblock loaded,
 * decided, encoded, written with CABAC or CAVLC and stored.
 *
 * Checkpoints of the coder state let a slice end early at its size limit, let
 * a CAVLC macroblock whose level overflows be coded again at a higher QP, and
 * let row rate control code a row again. They keep buffer positions as
 * offsets, because the buffer may grow (and move) between saving and restoring.
 */
#include "encoder/internal.h"
#include "encoder/analyse.h"
#include "encoder/mb_encode.h"
#include "encoder/ratecontrol.h"
#include "common/macroblock.h"
#include "common/cpu.h"

/* Bytes the slice writer keeps free per macroblock of a row before it starts
 * the row; every macroblock also checks its own worst case. */
#define ROW_RESERVE_PER_MB 2500

// The CABAC contexts can be left out because going back to such a checkpoint with CABAC ends the
// slice, and the next slice loads fresh ones. Just the half that belongs to the entropy coder in
// use is filled.
typedef struct slice_checkpoint {
    int i_mv_bits;
    int i_tex_bits;
    /* CABAC coder position (not its context states) and the byte before it,
     * which a carry may have changed since. */
    int cabac_low, cabac_range, cabac_queue, cabac_outstanding;
    int64_t cabac_pos;
    uint8_t cabac_prev_byte;
    /* CAVLC writer */
    int64_t bw_pos;
    uint32_t bw_cur_bits;
    int bw_left;
    int skip;
} slice_checkpoint;

// A row that is coded again carries on in the same slice, so it also needs the contexts and the
// predictors that the next macroblock's syntax depends on.
typedef struct slice_row_checkpoint {
    slice_checkpoint light;
    ZARN_ALIGNED(16) uint8_t cabac_state[1024];
    int i_prev_qp;
    int i_prev_dqp;
    int b_inferred_field;
    int bits_row; /* the row's bits as counted for rate control */
} slice_row_checkpoint;

static void checkpoint_save(zarn_encoder *h, slice_checkpoint *cp, int skip)
{
    cp->i_mv_bits = h->stat.frame.i_mv_bits;
    cp->i_tex_bits = h->stat.frame.i_tex_bits;
    if (h->param.b_cabac) {
        const zarn_cabac *cb = &h->cabac;
        cp->cabac_low = cb->i_low;
        cp->cabac_range = cb->i_range;
        cp->cabac_queue = cb->i_queue;
        cp->cabac_outstanding = cb->i_bytes_outstanding;
        cp->cabac_pos = cb->p - h->out.p_buffer;
        cp->cabac_prev_byte = cb->p[-1];
    } else {
        const zarn_bit_writer *w = &h->out.writer;
        cp->bw_pos = w->p - h->out.p_buffer;
        cp->bw_cur_bits = w->i_cur_bits;
        cp->bw_left = w->i_left;
        // The pending skip run is part of the CAVLC state: those macroblocks have been coded but
        // not yet written. CABAC writes a flag per macroblock and has no run to keep.
        cp->skip = skip;
    }
}

static void checkpoint_restore(zarn_encoder *h, const slice_checkpoint *cp, int *skip)
{
    h->stat.frame.i_mv_bits = cp->i_mv_bits;
    h->stat.frame.i_tex_bits = cp->i_tex_bits;
    if (h->param.b_cabac) {
        zarn_cabac *cb = &h->cabac;
        cb->i_low = cp->cabac_low;
        cb->i_range = cp->cabac_range;
        cb->i_queue = cp->cabac_queue;
        cb->i_bytes_outstanding = cp->cabac_outstanding;
        // The pointer is rebuilt from the present buffer start before the byte in front of it is
        // put back, as that byte is addressed through it.
        cb->p = h->out.p_buffer + cp->cabac_pos;
        cb->p[-1] = cp->cabac_prev_byte;
    } else {
        zarn_bit_writer *w = &h->out.writer;
        w->p = h->out.p_buffer + cp->bw_pos;
        w->i_cur_bits = cp->bw_cur_bits;
        w->i_left = cp->bw_left;
        *skip = cp->skip;
    }
}

static void row_checkpoint_save(zarn_encoder *h, slice_row_checkpoint *cp, int skip)
{
    checkpoint_save(h, &cp->light, skip);
    if (h->param.b_cabac)
        memcpy(cp->cabac_state, h->cabac.state, sizeof(cp->cabac_state));
    cp->i_prev_qp = h->mb.i_prev_qp;
    cp->i_prev_dqp = h->mb.i_prev_dqp;
    cp->b_inferred_field = h->mb.b_inferred_field;
}

static void row_checkpoint_restore(zarn_encoder *h, const slice_row_checkpoint *cp, int *skip,
                                   const void *frame_stats)
{
    checkpoint_restore(h, &cp->light, skip);
    if (h->param.b_cabac)
        memcpy(h->cabac.state, cp->cabac_state, sizeof(cp->cabac_state));
    h->mb.i_prev_qp = cp->i_prev_qp;
    h->mb.i_prev_dqp = cp->i_prev_dqp;
    h->mb.b_inferred_field = cp->b_inferred_field;
    // This overwrites the two bit counters that checkpoint_restore has just set. The copy must
    // date from the same moment as the checkpoint, so the caller saves both together.
    memcpy(&h->stat.frame, frame_stats, sizeof(h->stat.frame));
}

/* Bits of zarn_bits_write_ue_large's code for value. */
static int ue_size_large(unsigned value)
{
    // Widened first, so that the largest unsigned value plus one does not wrap to 0, for which clz
    // is undefined. A run of 4 gives 5 and takes 5 bits.
    const uint64_t x = (uint64_t)value + 1;
    return 2 * (63 - __builtin_clzll(x)) + 1;
}

/* Bits written so far in this context, CABAC coder included. */
static int64_t slice_bits(zarn_encoder *h)
{
    // While CABAC runs, the bit writer stays where the slice data begins, so the two positions add
    // up. Bytes held back for a carry and bits still in the queue count as written.
    int64_t bits = zarn_bw_pos(&h->out.writer);
    if (h->param.b_cabac)
        bits += (int64_t)(h->cabac.p - h->cabac.p_start + h->cabac.i_bytes_outstanding) * 8 + h->cabac.i_queue;
    return bits;
}

static int log_wants_counts(const zarn_param *p)
{
    return p->i_log_level >= ZARN_LOG_INFO || (p->psz_log_file && p->i_log_file_level >= ZARN_LOG_INFO);
}

static void slice_count_mb(zarn_encoder *h)
{
    zarn_mb_context *mb = &h->mb;
    const zarn_param *p = &h->param;
    const int type = mb->i_type;
    const int b_intra = zarn_mb_is_intra(type);
    const int b_skip = zarn_mb_is_skip(type);
    const int b_log = log_wants_counts(p);

    h->stat.frame.i_mb_count[type]++;

    // The partition and reference counts also feed the two-pass statistics, so they are kept with
    // logging off. They count in 8x8 units: an undivided macroblock adds 4, a split one adds 1 per
    // sub-partition.
    if ((b_log || p->rc.b_stat_write) && !b_intra && !b_skip && type != ZARN_MB_B_DIRECT) {
        if (mb->i_partition != ZARN_PART_MB_8x8)
            h->stat.frame.i_mb_partition[mb->i_partition] += 4;
        else
            for (int i = 0; i < 4; i++)
                h->stat.frame.i_mb_partition[mb->i_sub_partition[i]]++;
        if (p->i_frameref > 1)
            for (int list = 0; list <= (h->sh.i_type == ZARN_SLICE_TYPE_B); list++)
                for (int i = 0; i < 4; i++) {
                    // Block 4 * i is the first 4x4 block of 8x8 block i. A negative index means
                    // that the list is not used there.
                    const int ref = mb->cache.ref[list][zarn_block_index8[4 * i]];
                    if (ref >= 0)
                        h->stat.frame.i_mb_count_ref[list][ref]++;
                }
    }
    if (!b_log)
        return;

    if (mb->i_cbp_luma | mb->i_cbp_chroma) {
        // Without chroma subsampling the chroma planes are coded like luma, so all three are
        // counted by 8x8 block. The cache is 8 entries wide, so idx, +1, +8 and +9 are the four
        // 4x4 blocks of one 8x8 block.
        if (!mb->i_chroma_shift_x && !mb->i_chroma_shift_y) {
            for (int i = 0; i < 4; i++)
                if (mb->i_cbp_luma & (1 << i))
                    for (int pl = 0; pl < 3; pl++) {
                        const int idx = zarn_block_index8[i * 4 + pl * 16];
                        const uint8_t *nnz = mb->cache.nnz;
                        h->stat.frame.i_mb_cbp[!b_intra + pl * 2] +=
                            !!(nnz[idx] | nnz[idx + 1] | nnz[idx + 8] | nnz[idx + 9]);
                    }
        } else {
            const int l = mb->i_cbp_luma;
            // Even indexes are intra and odd ones inter. A luma pattern of 13 adds 1 + 0 + 1 + 1 =
            // 3 blocks. For chroma the first counter takes any coefficients, the second just
            // pattern 2, which includes AC.
            h->stat.frame.i_mb_cbp[!b_intra + 0] += (l & 1) + ((l >> 1) & 1) + ((l >> 2) & 1) + (l >> 3);
            h->stat.frame.i_mb_cbp[!b_intra + 2] += !!mb->i_cbp_chroma;
            h->stat.frame.i_mb_cbp[!b_intra + 4] += mb->i_cbp_chroma >> 1;
        }
    }
    if (mb->i_cbp_luma && !b_intra) {
        h->stat.frame.i_mb_count_8x8dct[0]++;
        h->stat.frame.i_mb_count_8x8dct[1] += mb->b_transform_8x8;
    }
    if (b_intra && type != ZARN_MB_I_PCM) {
        if (type == ZARN_MB_I16x16)
            h->stat.frame.i_mb_pred_mode[0][mb->i_intra16x16_mode]++;
        else if (type == ZARN_MB_I8x8)
            for (int i = 0; i < 16; i += 4)
                h->stat.frame.i_mb_pred_mode[1][mb->cache.intra_modes[zarn_block_index8[i]]]++;
        else
            for (int i = 0; i < 16; i++)
                h->stat.frame.i_mb_pred_mode[2][mb->cache.intra_modes[zarn_block_index8[i]]]++;
        h->stat.frame.i_mb_pred_mode[3][mb->i_chroma_mode]++;
    }
    h->stat.frame.i_mb_field[b_intra ? 0 : b_skip ? 2 : 1] += mb->b_field_mb;
}

// Codes from sh.i_first_mb up to sh.i_last_mb into one NAL unit. It may lower i_last_mb when the
// size limit ends the slice early; the caller reads it back to place the next slice. Returns 0, or
// -1 when the buffer cannot grow or the NAL unit cannot be closed.
int zarn_slice_encode(zarn_encoder *h)
{
    zarn_param *p = &h->param;
    zarn_mb_context *mb = &h->mb;
    zarn_bit_writer *w = &h->out.writer;
    const int W = mb->i_width_in_mbs;
    const int stride = W;
    const int mbaff = h->sh.b_mbaff;
    const int first_nal_of_frame = !h->out.i_nal;

    // Counted in bits; 0 means no limit. It shrinks while the slice is coded, as escape bytes are
    // found, and is set to 0 when the limit has to be given up.
    int64_t budget = 0;
    if (p->i_slice_max_size > 0)
        budget = ((int64_t)p->i_slice_max_size - 11 - p->b_cabac + (p->b_annexb && !first_nal_of_frame)) * 8;
    // CAVLC below profile 100 cannot code very large levels, so a macroblock may have to be taken
    // back there.
    const int b_cavlc_checkpoints = !p->b_cabac && h->sps->i_profile_idc < 100;
    const int b_deblock = h->sh.i_disable_deblocking_filter_idc != 1 &&
                          (h->recon_frame->b_reference || p->b_complete_recon || p->psz_dump_yuv);
    const int thread_last_mb = h->i_thread_row_end * W - 1;
    const int orig_last_mb = h->sh.i_last_mb;
    const int64_t mb_bound = zarn_mb_size_bound(h);

    slice_checkpoint cp_size = {}, cp_overflow = {}, cp_min_mbs = {};
    slice_row_checkpoint cp_row = {};
    ZARN_ALIGNED(16) uint8_t row_stats[sizeof(h->stat.frame)];
    memset(row_stats, 0, sizeof(row_stats));

    zarn_bw_realign(w);
    // Taken before the NAL unit is opened, so whatever that writes counts towards the size limit.
    const int64_t starting_bits = zarn_bw_pos(w);
    zarn_nal_open(h, h->i_nal_type, h->i_nal_ref_idc);
    h->out.nal[h->out.i_nal].i_first_mb = h->sh.i_first_mb;
    zarn_mb_thread_setup(h);

    mb->i_mb_xy = h->sh.i_first_mb;
    const int qp = ZARN_MIN(zarn_ratecontrol_qp_for_mb(h), ZARN_QP_MAX_SPEC);
    h->sh.i_qp = qp;
    // The header carries the QP relative to the PPS, so the first QP must be known before the
    // header is written.
    h->sh.i_qp_delta = qp - h->pps->i_pic_init_qp;

    zarn_slice_header_write(w, &h->sh, h->i_nal_ref_idc);
    int64_t emu_check;
    if (p->b_cabac) {
        // CABAC data starts on a byte boundary, padded with ones. The flush makes w->p exact,
        // because the coder takes over from that address.
        zarn_bw_align_one(w);
        zarn_bw_flush(w);
        zarn_cabac_load_contexts(h, &h->cabac, h->sh.i_type, zarn_clip3(qp - ZARN_QP_BD_OFFSET, 0, 51),
                                 h->sh.i_cabac_init_idc);
        zarn_cabac_start(&h->cabac, w->p, w->p_end);
        emu_check = h->cabac.p - h->out.p_buffer;
    } else {
        emu_check = w->p - h->out.p_buffer;
    }

    mb->i_prev_qp = qp;
    mb->i_prev_dqp = 0;
    mb->b_inferred_field = 0;
    int skip = 0;
    int mb_x = h->sh.i_first_mb % W;
    int mb_y = h->sh.i_first_mb / W;

    for (;;) {
        const int mb_xy = mb_x + mb_y * W;

        if (mb_x == 0) {
            if (zarn_bitstream_reserve(h, (int64_t)(ROW_RESERVE_PER_MB << mbaff) * W) < 0)
                return -1;
            // Saved at the top row of a pair in MBAFF, since a pair of rows can only be coded
            // again as a whole.
            if (!(mb_y & mbaff) && h->rc->b_vbv) {
                row_checkpoint_save(h, &cp_row, skip);
                memcpy(row_stats, &h->stat.frame, sizeof(h->stat.frame));
            }
            // A macroblock coded again at the start of a row finds this row's filter step already
            // done; running it twice would filter pixels twice.
            if (!mb->b_reencode_pending)
                zarn_frame_row_filter(h, mb_y, 0);
        }
        /* Every macroblock gets room for the largest one this stream can
         * produce, so that the coders never write past the buffer. */
        if (zarn_bitstream_reserve(h, mb_bound) < 0)
            return -1;
        const int64_t mb_start = slice_bits(h);

        if (b_cavlc_checkpoints)
            checkpoint_save(h, &cp_overflow, skip);
        // In MBAFF the cut must fall between pairs, so the checkpoint is taken before the top
        // macroblock and stays valid through the bottom one.
        if (budget && !(mb_y & mbaff)) {
            checkpoint_save(h, &cp_size, skip);
            /* The first of the last slice-min-mbs macroblocks: a slice cut back
             * to here leaves exactly that many for the next one. */
            if (thread_last_mb + 1 - mb_xy == p->i_slice_min_mbs)
                checkpoint_save(h, &cp_min_mbs, skip);
        }

        if (p->b_interlaced) {
            // Decided at the top macroblock and kept for the bottom one, because a pair shares one
            // field flag and one scan order.
            if (mb->b_adaptive_pairs && !(mb_y & 1)) {
                mb->b_field_mb = zarn_mbaff_field_decision(h, mb_x, mb_y);
                h->zigzag_kernels = mb->b_field_mb ? h->zigzag_field_kernels : h->zigzag_frame_kernels;
                if (!mb->b_field_mb && mb_y == mb->i_height_in_mbs - 2)
                    zarn_frame_pad_source_column(h, mb_x, mb_y);
            }
            mb->field[mb_xy] = (uint8_t)mb->b_field_mb;
        }

        if (mbaff)
            zarn_mb_load_neighbours_mbaff(h, mb_x, mb_y);
        else
            zarn_mb_load_neighbours(h, mb_x, mb_y);
        zarn_mb_decide_mode(h);

        for (;;) {
            zarn_mb_encode(h);
            if (p->b_cabac) {
                // This bit says that the slice goes on after the previous macroblock or pair. It
                // is coded once the next one starts, so a cut at that point does not leave a wrong
                // "goes on" in the stream.
                if (mb_xy > h->sh.i_first_mb && !(mbaff && (mb_y & 1)))
                    zarn_cabac_encode_terminate(&h->cabac);
                if (zarn_mb_is_skip(mb->i_type)) {
                    zarn_cabac_put_skip_flag(h, &h->cabac, 1);
                } else {
                    if (h->sh.i_type != ZARN_SLICE_TYPE_I)
                        zarn_cabac_put_skip_flag(h, &h->cabac, 0);
                    zarn_mb_put_cabac(h, &h->cabac);
                }
                break;
            }
            if (zarn_mb_is_skip(mb->i_type)) {
                skip++;
                break;
            }
            if (h->sh.i_type != ZARN_SLICE_TYPE_I) {
                // In P and B slices a run precedes each coded macroblock, even a run of 0. If the
                // level then overflows, the restore below brings the old run back so that it is
                // written again.
                zarn_bits_write_ue_large(w, (unsigned)skip);
                skip = 0;
            }
            zarn_mb_put_cavlc(h);
            if (!mb->b_level_overflow)
                break;
            /* The level cannot be coded in this profile: one QP coarser. */
            mb->i_qp++;
            mb->i_chroma_qp = h->chroma_qp_map[ZARN_MIN(mb->i_qp, ZARN_QP_MAX_SPEC)];
            mb->i_skip_intra = 0;
            mb->b_skip_mc = 0;
            mb->b_level_overflow = 0;
            checkpoint_restore(h, &cp_overflow, &skip);
        }

        const int64_t total_bits = slice_bits(h);
        const int mb_size = (int)(total_bits - mb_start);

        if (budget && (!mbaff || (mb_y & 1))) {
            // A skip run still pending would be written if the slice ended here, so its bits are
            // counted in advance.
            int64_t total = total_bits;
            if (!p->b_cabac)
                total += ue_size_large((unsigned)skip);
            const int64_t end = (p->b_cabac ? h->cabac.p : w->p) - h->out.p_buffer;
            const uint8_t *buf = h->out.p_buffer;
            while (emu_check < end - 2) {
                // Two zero bytes followed by a value up to 3 get an escape byte in the NAL unit,
                // which costs 8 bits. The extra step moves on to the third byte, which may start
                // the next pattern: 00 00 00 00 01 costs two escapes.
                if (!buf[emu_check] && !buf[emu_check + 1] && buf[emu_check + 2] <= 3) {
                    budget -= 8;
                    emu_check++;
                }
                emu_check++;
            }
            // A macroblock that is being coded again is exempt, so one that was just moved to a
            // new slice is not thrown out a second time.
            if (total - starting_bits > budget && !mb->b_reencode_pending) {
                if (zarn_frame_count_slice(h, h->recon_frame)) {
                    budget = 0;
                } else if (mb_xy <= thread_last_mb && thread_last_mb + 1 - mb_xy < p->i_slice_min_mbs) {
                    // Going back leaves i_slice_min_mbs for the next slice, but this slice must
                    // stay long enough too. For macroblocks 0 to 99 and a minimum of 40 the cut
                    // falls after 59. With a minimum of 60 it would leave 40, so the size limit is
                    // dropped instead.
                    if (thread_last_mb - p->i_slice_min_mbs < h->sh.i_first_mb + p->i_slice_min_mbs) {
                        zarn_log_message(h, ZARN_LOG_WARNING,
                                         "slice-max-size violated (frame %d, cause: slice-min-mbs)\n", h->i_frame);
                        budget = 0;
                    } else {
                        checkpoint_restore(h, &cp_min_mbs, &skip);
                        mb->b_reencode_pending = 1;
                        h->sh.i_last_mb = thread_last_mb - p->i_slice_min_mbs;
                        break;
                    }
                } else if (mb_xy - mbaff * stride != h->sh.i_first_mb) {
                    checkpoint_restore(h, &cp_size, &skip);
                    mb->b_reencode_pending = 1;
                    if (mbaff)
                        h->sh.i_last_mb = mb_x ? mb_xy - 1 : (mb_y - 2) * stride + W - 1;
                    else
                        h->sh.i_last_mb = mb_xy - 1;
                    break;
                } else {
                    h->sh.i_last_mb = mb_xy;
                }
            }
        }

        mb->b_reencode_pending = 0;
        zarn_mb_store_results(h);

        if (zarn_ratecontrol_mb_update(h, mb_size) < 0) {
            // Rate control wants the row again. The last macroblock is reset as well, because the
            // size check may have moved it during the attempt that is now discarded.
            row_checkpoint_restore(h, &cp_row, &skip, row_stats);
            mb->b_reencode_pending = 1;
            mb_x = 0;
            mb_y -= mbaff & mb_y;
            mb->i_prev_mb_xy = mb_y * stride - 1;
            h->sh.i_last_mb = orig_last_mb;
            continue;
        }

        slice_count_mb(h);
        // Runs after the retry decision, like the count above, so a discarded macroblock is not
        // counted here.
        if (b_deblock)
            zarn_mb_edge_strength(h);

        if (mb_xy == h->sh.i_last_mb)
            break;
        if (mbaff) {
            // Pairs are walked top, bottom, then right. After a bottom macroblock in the last
            // column mb_x reaches W and mb_y stays odd, so the increment below lands on the next
            // pair of rows.
            mb_x += mb_y & 1;
            mb_y ^= mb_x < W;
        } else {
            mb_x++;
        }
        if (mb_x == W) {
            mb_y++;
            mb_x = 0;
        }
    }

    if (h->sh.i_last_mb < h->sh.i_first_mb)
        return 0;

    h->out.nal[h->out.i_nal].i_last_mb = h->sh.i_last_mb;
    if (p->b_cabac) {
        zarn_cabac_finish(h, &h->cabac);
        /* The writer goes on at the coder's byte position, as after a flush. */
        w->p = h->cabac.p;
        w->i_left = 32;
        w->i_cur_bits = 0;
    } else {
        if (skip)
            zarn_bits_write_ue_large(w, (unsigned)skip);
        zarn_bw_rbsp_trailing(w);
        zarn_bw_flush(w);
    }
    if (zarn_nal_close(h) < 0)
        return -1;

    // Just the slice that reaches the end of the band does the closing work. Misc bits are what
    // remains of the output after texture and motion bits.
    if (h->sh.i_last_mb == thread_last_mb) {
        h->stat.frame.i_misc_bits = zarn_bw_pos(w) + h->out.i_nal * 40 - h->stat.frame.i_tex_bits -
                                    h->stat.frame.i_mv_bits;
        zarn_frame_row_filter(h, h->i_thread_row_end, 0);
        if (p->b_sliced_threads) {
            /* The band is coded: the caller may merge it. Deblocking and
             * interpolation stay inside the band; the rows at its top need the
             * band above finished first. */
            zarn_slice_pass_signal(h, 1);
            for (int y = h->i_thread_row_start; y <= h->i_thread_row_end; y++)
                zarn_frame_row_filter(h, y, 1);
            zarn_slice_pass_signal(h, 2);
            if (h->i_slice_thread_index > 0) {
                // Pass 2 of the band above means that its own rows are filtered. The wait goes
                // upwards only, so the bands cannot wait for each other in a circle.
                zarn_slice_pass_wait(h->thread[h->i_slice_thread_index - 1], 2);
                zarn_frame_row_filter(h, h->i_thread_row_start + (1 << mbaff), 2);
            }
        } else {
            /* Slice threads still read the flags; the caller drops them there. */
            zarn_frame_release_mb_flags(h->recon_frame);
        }
    }
    return 0;
}

/* A job that gives up must not leave anyone waiting: frames that reference
 * this one would wait for its rows forever (and close with them), and the
 * next slice band for its passes. The rows it publishes are not usable, so the
 * frame is marked corrupt: later frames do not predict from it. */
static void frame_job_failed(zarn_encoder *h)
{
    zarn_frame *rec = h->recon_frame;
    /* Relaxed: frames starting on the caller's thread read the mark while
     * this job runs; they take it as soon as it shows, or the next time. */
    __atomic_store_n(&rec->b_corrupt, 1, __ATOMIC_RELAXED);
    // The row number lies beyond the picture, so a wait for any of its rows is met, including one
    // with a motion vector reaching below the bottom edge.
    if (h->i_thread_frames > 1)
        zarn_frame_signal_rows(rec, 16 * h->mb.i_height_in_mbs + 10000);
    if (h->param.b_sliced_threads)
        zarn_slice_pass_signal(h, 2);
}

static intptr_t slice_encode_call(intptr_t a, intptr_t b, intptr_t c)
{
    return zarn_slice_encode((zarn_encoder *)a);
}

void *zarn_frame_slices_job(void *arg)
{
    zarn_encoder *h = (zarn_encoder *)arg;
    const zarn_param *p = &h->param;
    const int W = h->mb.i_width_in_mbs;
    const int stride = W;
    const int mbaff = h->sh.b_mbaff;
    const int last = h->sh.i_last_mb;
    int slice = 0;

    memset(&h->stat.frame, 0, sizeof(h->stat.frame));
    h->mb.b_reencode_pending = 0;

    // In MBAFF the first macroblock is the top of a pair and last is a bottom one, so the test
    // looks one row further down.
    while (h->sh.i_first_mb + (mbaff ? stride : 0) <= last) {
        h->sh.i_last_mb = last;
        int end = last;
        // Once the allowed number of slices is used up, the slice takes all that is left.
        if (!slice || !zarn_frame_count_slice(h, h->recon_frame)) {
            if (p->i_slice_max_mbs) {
                if (mbaff) {
                    const int first = h->sh.i_first_mb;
                    // n is the last position when counting pair by pair. With W 10, first 23 and 8
                    // macroblocks, n is 6 + 20 + 7 = 33, which gives column 6 and row 3: end is
                    // 36, the bottom of the fourth pair.
                    const int n = 2 * (first % W) + W * (first / W) + p->i_slice_max_mbs - 1;
                    const int last_x = (n % (2 * W)) / 2;
                    const int last_y = (n / (2 * W)) * 2 + 1;
                    end = last_x + stride * last_y;
                } else {
                    end = h->sh.i_first_mb + p->i_slice_max_mbs - 1;
                    // A rest shorter than the minimum is avoided by ending earlier: with last 99,
                    // end 94 and a minimum of 10, end becomes 89 and ten are left.
                    if (end < last && last - end < p->i_slice_min_mbs)
                        end = last - p->i_slice_min_mbs;
                }
            } else if (p->i_slices && !p->b_sliced_threads) {
                const int height = h->mb.i_height_in_mbs >> p->b_interlaced;
                const int width = W << p->b_interlaced;
                const int k = slice + 1;
                // Rows are shared out with rounding, and interlaced input is divided in pairs of
                // rows. 68 rows in 3 slices end after 23, 45 and 68, and the final slice reaches
                // the bottom exactly.
                end = ((height * k + p->i_slices / 2) / p->i_slices) * width - 1;
            }
        }
        slice++;
        h->sh.i_last_mb = ZARN_MIN(end, last);
        // A failure ends the job at once, after the threads that may be waiting for this frame
        // have been released.
        if (zarn_call_on_aligned_stack(slice_encode_call, (intptr_t)h, 0, 0)) {
            frame_job_failed(h);
            return (void *)(intptr_t)-1;
        }
        h->sh.i_first_mb = h->sh.i_last_mb + 1;
        // In MBAFF the slice ended on a bottom macroblock, so the next one lies in the bottom row
        // too and is moved up to the top of its pair. After a full row the increment already lands
        // on a top row.
        if (mbaff && h->sh.i_first_mb % W)
            h->sh.i_first_mb -= W;
    }
    return NULL;
}
