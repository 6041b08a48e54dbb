/*
 * internal.h: what the files of the encoding pipeline share: NAL output, the
 * frame end, the slice writer, the row filter, the reference lists and the
 * slice header, reconfiguration and the final statistics.
 */
#ifndef ZARN_ENCODER_INTERNAL_H
#define ZARN_ENCODER_INTERNAL_H

#include "common/context.h"

/* ---- NAL output (nal_output.cpp) ------------------------------------------------ */

/* Starts a NAL unit at the bit writer's byte position. */
void zarn_nal_open(zarn_encoder *h, int type, int ref_idc);
/* Ends it at the writer's byte position; 0, or -1 when the NAL array cannot grow. */
int zarn_nal_close(zarn_encoder *h);
int zarn_nal_array_grow(zarn_encoder *h);
/* Grows the raw payload buffer by extra bytes, moving the bit writer, the CABAC
 * coder and NAL records 0..last_nal with it. 0 or -1 (old buffer kept). */
int zarn_bitstream_buffer_grow(zarn_encoder *h, int extra, int last_nal);
/* Makes sure the bit writer (and the CABAC coder when it writes into the same
 * buffer) has at least bytes free; grows otherwise. 0 or -1. */
int zarn_bitstream_reserve(zarn_encoder *h, int64_t bytes);
/* Frames NAL records start.. into thread[0]'s framed buffer, after the bytes of
 * the records before start; the bytes added, or -1. */
int zarn_nals_frame_output(zarn_encoder *h, int start);
/* Without Annex B: the 4-byte length of a framed unit after its zero fill. */
void zarn_avcintra_length_rewrite(const zarn_encoder *h, zarn_nal *nal);
int zarn_output_buffer_grow(zarn_encoder *h, zarn_encoder *first, int count, int kept, int needed);
/* Room the identification message of this encoder takes. */
int64_t zarn_sei_identification_bytes(const zarn_encoder *h);
/* Writes the SPS and the PPS, one NAL unit each. 0 or -1. */
int zarn_parameter_sets_write(zarn_encoder *h);

/* AVC-Intra (avcintra.cpp). Padding of the SPS and PPS just written; the
 * filler, UMID and VANC units ahead of the slices; the zero fill that brings
 * the framed frame of size bytes up to the class's size (returns the new size
 * or -1). *overhead grows by the framed bytes added. */
void zarn_avcintra_parameter_sets_pad(zarn_encoder *h, int *overhead);
int zarn_avcintra_leading_units_write(zarn_encoder *h, int *overhead);
int zarn_avcintra_frame_fill(zarn_encoder *h, int size, int filler);
/* Writes the identification message in a NAL unit of its own, the buffer grown
 * to take it first. 0 or -1. */
int zarn_sei_identification_put(zarn_encoder *h);
/* Bytes a worst-case macroblock of this stream can take in the raw buffer. */
int64_t zarn_mb_size_bound(const zarn_encoder *h);

/* ---- Frame end (frame_end.cpp) ------------------------------------------------ */

/* Returns the weighted duplicates still in the context's list 0. */
void zarn_weighted_duplicates_release(zarn_encoder *h);
int zarn_frame_finish(zarn_encoder *h, zarn_encoder *current, zarn_nal **nal_out, int *nal_count,
                 zarn_picture *pic_out);

/* ---- Slice writer (slice.cpp) and row filter (row_filter.cpp) ------------------- */

void *zarn_frame_slices_job(void *arg);
/* Sliced threads (slice_threads.cpp): codes the frame as one row band per
 * thread; returns once every band is done and merged into h. The per-frame
 * state another context of the same encoder starts a frame from (frame threads
 * hand it on too). */
int zarn_encoder_slice_threads_run(zarn_encoder *h);
void zarn_encoder_copy_frame_state(zarn_encoder *dst, const zarn_encoder *src);
int zarn_slice_encode(zarn_encoder *h);
void zarn_frame_row_filter(zarn_encoder *h, int mb_y, int pass);
int zarn_wait_slice_threads(zarn_encoder *h);
void zarn_pool_worker_init(void *arg);

/* ---- Reference lists (reflist.cpp) ------------------------------------------------ */

/* Before taking the frame's reconstruction: the previous reconstruction joins
 * the references when kept. */
void zarn_reference_update(zarn_encoder *h);
/* Releases every reference (IDR). */
void zarn_reference_reset(zarn_encoder *h);
void zarn_reference_build_lists(zarn_encoder *h, int poc);
void zarn_reference_prune_mmco(zarn_encoder *h);
void zarn_ref_list_reorder_check(zarn_encoder *h);
int zarn_ref_duplicate_weighted(zarn_encoder *h, int ref_index, const zarn_weight *w);

/* ---- Slice header (slice_header.cpp) ---------------------------------------------- */

void zarn_slice_header_setup(zarn_encoder *h, zarn_slice_header *sh, const zarn_sps *sps,
                        const zarn_pps *pps, int idr_pic_id, int frame_num, int qp);
void zarn_slice_header_write(zarn_bit_writer *w, zarn_slice_header *sh, int nal_ref_idc);
/* ue(v) of any value below 2^32 - 1. */
void zarn_bits_write_ue_large(zarn_bit_writer *w, unsigned value);

/* ---- Encode call (encode.cpp) ------------------------------------------------------ */

/* Copies a picture into an input frame and queues it: 1 when a frame may be
 * coded now, 0 while buffering, -1 on failure. */
int zarn_encoder_frame_input(zarn_encoder *h, zarn_picture *pic_in);
/* Takes the next decided frame and fixes its types, numbering, timestamps and
 * reference lists: 1 with a frame in h->fenc, 0 when none is left, -1. */
int zarn_encoder_frame_start(zarn_encoder *h);
/* After rate control chose the frame QP: slice header, frame number. */
void zarn_encoder_frame_header_setup(zarn_encoder *h, int qp);

/* ---- Open, reconfiguration (encoder.cpp, reconfig.cpp) ------------------------------ */

void zarn_sar_normalise(zarn_encoder *h, int *sar_height, int *sar_width, int b_open);
int zarn_reconfig_copy_settings(zarn_encoder *h, const zarn_param *p, int *rc_changed);
int zarn_encoder_apply_params(zarn_encoder *h, const zarn_param *p);
/* The kernel tables of a context for its stream (processor flags, chroma
 * format), the working cost slots included. */
void zarn_encoder_kernels_init(zarn_encoder *h);
/* The "using cpu capabilities:" text for a capability word. */
void zarn_cpu_capability_text(uint32_t cpu, char *buf, int size);

/* ---- Final statistics (stats.cpp) -------------------------------------------------- */

/* Adds the frame just finished to the cumulative statistics and logs its line. */
void zarn_stats_frame_end(zarn_encoder *h, int frame_size, zarn_picture *pic_out);
/* Logs the statistics of the whole encode at info level. */
void zarn_stats_print_final(zarn_encoder *h);
double zarn_psnr(double ssd, double samples);

#endif
