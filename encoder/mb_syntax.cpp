/*
 * mb_syntax.cpp: macroblock syntax that the CABAC and CAVLC writers share: the
 * H.264 B mb_type and sub_mb_type values, whether transform_size_8x8_flag is
 * coded for an inter macroblock, and the raw samples of I_PCM.
 */
#include "encoder/mb_encode_internal.h"

/* H.264 mb_type of the B partition types: [partition 16x8, 8x16][type - 8]. */
static const uint8_t b_mb_type_partitioned[2][9] = {
    {4, 8, 12, 10, 6, 14, 16, 18, 20},
    {5, 9, 13, 11, 7, 15, 17, 19, 21},
};

/* The sub_mb_type value of each B sub-partition code. */
static const uint8_t b_sub_type_of_code[13] = {10, 4, 5, 1, 11, 6, 7, 2, 12, 8, 9, 3, 0};

int zarn_mb_b_mb_type(const zarn_encoder *h)
{
    const zarn_mb_context *mb = &h->mb;
    if (mb->i_type == ZARN_MB_B_8x8)
        return 22;
    if (mb->i_type == ZARN_MB_B_DIRECT)
        return 0;
    int t = mb->i_type - ZARN_MB_B_L0_L0;
    if (mb->i_partition == ZARN_PART_MB_16x16)
        return 1 + t / 3; /* only the first partition's lists count */
    return b_mb_type_partitioned[mb->i_partition == ZARN_PART_MB_8x16][t];
}

int zarn_mb_b_sub_mb_type(int code)
{
    return b_sub_type_of_code[code];
}

/* Whether transform_size_8x8_flag is coded for an inter macroblock. */
int zarn_mb_inter_transform_flag_allowed(const zarn_encoder *h)
{
    const zarn_mb_context *mb = &h->mb;
    if (!h->pps->b_transform_8x8_mode || !mb->i_cbp_luma || zarn_mb_is_intra(mb->i_type))
        return 0;
    if (mb->i_type == ZARN_MB_P_8x8 || mb->i_type == ZARN_MB_B_8x8)
        for (int i8 = 0; i8 < 4; i8++) {
            int s = mb->i_sub_partition[i8];
            if (s != ZARN_SUB_DIRECT_8x8 && (s & 3) != ZARN_SUB_L0_8x8)
                return 0;
        }
    return 1;
}

/* The raw samples at the build's bit depth, two to a write. */
void zarn_mb_pcm_put_samples(zarn_encoder *h, zarn_bit_writer *w)
{
    zarn_mb_context *mb = &h->mb;
    int b_444 = zarn_chroma_format(h) == ZARN_CHROMA_444;
    for (int p = 0; p < 3; p++) {
        int width = p && !b_444 ? 8 : 16;
        int height = p && !b_444 ? 16 >> mb->i_chroma_shift_y : 16;
        const pixel *src = mb->p_src[p];
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x += 2)
                zarn_bw_write(w, 2 * ZARN_BIT_DEPTH,
                              (uint32_t)src[y * ZARN_SOURCE_MB_STRIDE + x] << ZARN_BIT_DEPTH |
                                  src[y * ZARN_SOURCE_MB_STRIDE + x + 1]);
    }
}
