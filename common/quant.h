/*
 * quant.h: the quantisation kernel table.
 *
 * Everything between the forward transform and the entropy coder: forward
 * quantisation, dequantisation, the 4:2:2 chroma-DC inverse transform, trimming
 * of chroma-DC levels, DCT-domain noise reduction, decimation scores, the last
 * nonzero coefficient and level extraction for CAVLC.
 */
#ifndef ZARN_QUANT_H
#define ZARN_QUANT_H

#include "common/common.h"

/* Multipliers, biases and denoise offsets. */
/* Output of level_run. */
typedef struct zarn_level_run {
    int32_t last;  /* index of the last nonzero coefficient */
    int32_t mask;  /* bit i set when coefficient i is nonzero */
    /* The nonzero values from the last one down to the first; only the first
     * (result) entries are meaningful. */
    ZARN_ALIGNED(16) coef level[16];
} zarn_level_run;

/* H.264 block categories (ctxBlockCat), the index of last_nonzero and level_run. */
enum {
    ZARN_CAT_LUMA_DC = 0,
    ZARN_CAT_LUMA_AC = 1,
    ZARN_CAT_LUMA_4x4 = 2,
    ZARN_CAT_CHROMA_DC = 3,
    ZARN_CAT_CHROMA_AC = 4,
    ZARN_CAT_LUMA_8x8 = 5,
    ZARN_CAT_CB_DC = 6,
    ZARN_CAT_CB_AC = 7,
    ZARN_CAT_CB_4x4 = 8,
    ZARN_CAT_CB_8x8 = 9,
    ZARN_CAT_CR_DC = 10,
    ZARN_CAT_CR_AC = 11,
    ZARN_CAT_CR_4x4 = 12,
    ZARN_CAT_CR_8x8 = 13,
};

typedef struct zarn_quant_kernels {
    int (*quantise_8x8)(coef d[64], const ucoef mf[64], const ucoef bias[64]);
    int (*quantise_4x4)(coef d[16], const ucoef mf[16], const ucoef bias[16]);
    /* Bit k of the result is set when block k has a nonzero level. */
    int (*quantise_4x4x4)(coef d[4][16], const ucoef mf[16], const ucoef bias[16]);
    int (*quantise_4x4_dc)(coef d[16], int mf, int bias);
    int (*quantise_2x2_dc)(coef d[4], int mf, int bias);
    void (*dequantise_8x8)(coef d[64], const int32_t scale[6][64], int qp);
    void (*dequantise_4x4)(coef d[16], const int32_t scale[6][16], int qp);
    void (*dequantise_4x4_dc)(coef d[16], const int32_t scale[6][16], int qp);
    /* 4:2:2 chroma DC: inverse 2x4 transform with dequantisation into the DC of
     * each of the eight blocks, or (_only) back into dc. */
    void (*dequantise_ihadamard_2x4_dc)(coef dc[8], coef blocks[8][16], const int32_t scale[6][16], int qp);
    void (*dequantise_ihadamard_2x4_dc_only)(coef dc[8], const int32_t scale[6][16], int qp);
    /* Moves chroma-DC levels toward zero while the reconstruction stays the
     * same; 1 when some level had to stay nonzero, 0 when all reconstruct to
     * zero (dc is then left as it was). */
    int (*chroma_dc_2x2_trim)(coef dc[4], int dequant);
    int (*chroma_dc_2x4_trim)(coef dc[8], int dequant);
    void (*denoise)(coef *d, uint32_t *sum, const ucoef *offset, int size);
    /* d is the whole 4x4 block; index 0 is skipped. */
    int (*decimation_score15)(const coef *d);
    int (*decimation_score16)(const coef d[16]);
    int (*decimation_score64)(const coef d[64]);
    /* By block category; the 15-coefficient entries get a pointer to the first
     * AC coefficient. -1 when all are zero. */
    int (*last_nonzero[14])(const coef *d);
    int (*last_nonzero4)(const coef d[4]);
    int (*last_nonzero8)(const coef d[8]);
    /* By block category; only for blocks with a nonzero coefficient. Returns
     * the number of nonzero coefficients. */
    int (*level_run[13])(const coef *d, zarn_level_run *out);
    int (*level_run4)(const coef d[4], zarn_level_run *out);
    int (*level_run8)(const coef d[8], zarn_level_run *out);
    void (*reserved_q[6])(void);
} zarn_quant_kernels;

/* The flat-matrix dequantisers are only installed when b_flat_cqm is set (the
 * flat quant-matrix preset). */
void zarn_quant_kernels_init(uint32_t cpu, zarn_quant_kernels *table, int b_flat_cqm);

const char *zarn_quant_kernel_name(const void *fn);

/* ---- x86 part (common/simd) ----------------------------------------------------- */

/* The same walk for the general matrices and for the flat preset, whose
 * dequantisers may take flat-matrix members. */
void zarn_quant_kernels_init_x86(uint32_t cpu, zarn_quant_kernels *table);
void zarn_quant_flat_kernels_init_x86(uint32_t cpu, zarn_quant_kernels *table);

#include "common/kernel_names.h"
extern const zarn_kernel_name zarn_quant_kernel_names_x86[];
extern const int zarn_quant_kernel_names_x86_count;

#endif
