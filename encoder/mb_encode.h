/*
 * mb_encode.h: macroblock encoding and reconstruction, and the CABAC and CAVLC
 * macroblock syntax writers.
 *
 * Every operation works on the current macroblock of one encoder context: the
 * decision the analysis left in mb and mb.cache, the source copy mb.p_src and
 * the reconstruction block mb.p_rec (with the reconstructed neighbours in
 * place). The encode leaves coefficients in zarn_encoder.dct, nonzero flags in
 * mb.cache.nnz, the coded-block pattern in mb.i_cbp_luma / mb.i_cbp_chroma and
 * the stored word mb.cbp[mb.i_mb_xy], and the reconstruction; the writers code
 * them.
 */
#ifndef ZARN_MB_ENCODE_H
#define ZARN_MB_ENCODE_H

#include "common/context.h"

/* ---- Encoding (mb_encode.cpp, mb_encode_intra.cpp, mb_encode_inter.cpp) ------------ */

/* Transforms, quantises and reconstructs the current macroblock as decided. A
 * coded P 16x16 macroblock with reference 0, the skip vector and no residual
 * leaves as P skip, a B direct one without residual as B skip (unless
 * mb.b_skip_allowed is 0, which also turns a decided skip into a coded one). */
void zarn_mb_encode(zarn_encoder *h);

/* 1 when the macroblock would code no residual as a skip: b_bidir 0 predicts
 * the P skip here, b_bidir 1 takes the caller's (direct) prediction. Sets
 * mb.b_skip_mc on success. */
int zarn_mb_skip_check(zarn_encoder *h, int b_bidir);

/* Partition encodes for rate-distortion: quadrant i8 (raster) of an inter
 * macroblock, luma and its chroma (predicted here unless mb.b_skip_mc); 4x4
 * block i4 (coding order) of every luma-like plane, prediction already in
 * place. */
void zarn_mb_encode_8x8(zarn_encoder *h, int i8);
void zarn_mb_encode_4x4(zarn_encoder *h, int i4);

/* Intra steps the intra analysis runs too. Plane p (0 luma, 1 and 2 the chroma
 * planes of 4:4:4) at qp; idx: 4x4 block in coding order, 8x8 block in raster
 * order; mode as in mb.cache.intra_modes. */
void zarn_mb_encode_intra16x16(zarn_encoder *h, int p, int qp);
void zarn_mb_encode_intra4x4_block(zarn_encoder *h, int p, int idx, int qp, int mode);
void zarn_mb_encode_intra8x8_block(zarn_encoder *h, int p, int idx, int qp, int mode, pixel edge[36]);
/* The filtered neighbour array of 8x8 block i8 of plane p that mode reads, from
 * the block's availability mb.i_avail8[i8]. */
void zarn_mb_intra_8x8_edge(zarn_encoder *h, int p, int i8, int mode, pixel edge[36]);

/* Both chroma planes of 4:2:0 / 4:2:2 at chroma QP qp (chroma_residual.cpp);
 * b_inter selects the inter lists and allows decimation. */
void zarn_mb_code_chroma_residual(zarn_encoder *h, int b_inter, int qp);
/* Threshold of the chroma early termination and of the chroma skip test at
 * chroma QP qp. */
int zarn_mb_chroma_skip_threshold(int qp, int b_422);

/* ---- Lossless prediction and noise reduction (lossless.cpp) ----------------------- */

/* Intra prediction of a transform-bypass block into recon: vertical and
 * horizontal modes predict each row (column) from the source row (column)
 * before it, the first one from the neighbours as usual (for 8x8 blocks the
 * filtered edge, as a decoder does). block: 4x4 in coding order, 8x8 in raster
 * order. */
void zarn_lossless_intra_4x4(zarn_encoder *h, pixel *recon, int p, int block, int mode);
void zarn_lossless_intra_8x8(zarn_encoder *h, pixel *recon, int p, int block, int mode, const pixel edge[36]);
void zarn_lossless_intra_16x16(zarn_encoder *h, int p, int mode);
void zarn_lossless_intra_chroma(zarn_encoder *h, int mode);
/* Recomputes the adaptive noise-reduction offsets from the sums gathered so
 * far and points the three denoise pointers at the adaptive set; once per
 * finished frame. */
void zarn_denoise_update(zarn_encoder *h);

/* ---- Syntax writers (cabac_writer.cpp, cavlc_writer.cpp) --------------------------- */

/* mb_skip_flag of the current macroblock (P and B slices). */
void zarn_cabac_put_skip_flag(zarn_encoder *h, zarn_cabac *cb, int skip);
/* One coded (non-skipped) macroblock, after zarn_mb_encode. The caller writes
 * end_of_slice_flag and mb_skip_flag (CABAC) or mb_skip_run (CAVLC). In MBAFF
 * slices the writers code mb_field_decoding_flag and keep mb.b_inferred_field
 * (the field flag a decoder holds for the pair) up to date. */
void zarn_mb_put_cabac(zarn_encoder *h, zarn_cabac *cb);
/* Writes to h->out.writer. Below the High profiles a level that cannot be
 * coded sets mb.b_level_overflow: the macroblock must be coded again at a
 * higher QP. */
void zarn_mb_put_cavlc(zarn_encoder *h);

/* ---- Bit sizes for the rate of RD costs (cabac_writer.cpp, cavlc_writer.cpp) -------
 *
 * The writers themselves, run in a pricing mode: CABAC adds 1/256-bit costs to
 * cb->i_bits_estimate_q8 of a scratch coder holding a copy of the slice
 * coder's states; CAVLC counts into h->out.writer.i_size_only_bits and returns
 * the count. Neither writes output; both update the caches the writers update
 * (coefficient counts, vector difference magnitudes). The partition sizes
 * price only what differs between candidates of one partition: size is a
 * ZARN_PART block size, i8 a quadrant in raster order, i4 a 4x4 block in
 * coding order. */
void zarn_cabac_size_mb(zarn_encoder *h, zarn_cabac *cb);
void zarn_cabac_size_partition(zarn_encoder *h, zarn_cabac *cb, int i8, int size);
void zarn_cabac_size_subpartition(zarn_encoder *h, zarn_cabac *cb, int i4, int size);
void zarn_cabac_size_intra8x8(zarn_encoder *h, zarn_cabac *cb, int i8, int mode);
void zarn_cabac_size_intra4x4(zarn_encoder *h, zarn_cabac *cb, int i4, int mode);
void zarn_cabac_size_chroma(zarn_encoder *h, zarn_cabac *cb);
int zarn_cavlc_size_mb(zarn_encoder *h);
int zarn_cavlc_size_partition(zarn_encoder *h, int i8, int size);
int zarn_cavlc_size_subpartition(zarn_encoder *h, int i4, int size);
int zarn_cavlc_size_intra8x8(zarn_encoder *h, int i8, int mode);
int zarn_cavlc_size_intra4x4(zarn_encoder *h, int i4, int mode);
int zarn_cavlc_size_chroma(zarn_encoder *h);

/* ---- Bit-size model run tables (rd_tables.cpp) ------------------------------------- */

/* Fills the tables below; every encoder open runs it (same values each time). */
void zarn_rd_size_tables_build(void);
/* [p][s]: the cost in 1/256 bit, from context state s, of the bins after the
 * first bin of a coefficient level's unary prefix of length p plus the bypass
 * sign, and the state reached. */
extern uint16_t zarn_rd_size_unary[15][128];
extern uint8_t zarn_rd_next_state_unary[15][128];
/* Five 1 bins in one context plus the sign, and the state reached. */
extern uint16_t zarn_rd_size_5ones[128];
extern uint8_t zarn_rd_next_state_5ones[128];

#endif
