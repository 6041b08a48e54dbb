/*
 * cavlc.cpp: the level-code and run_before tables of the CAVLC writer.
 */
#include "common/context.h"
#include "common/cavlc.h"

zarn_level_code zarn_cavlc_level_token[7][ZARN_CAVLC_LEVEL_TABLE_SIZE];
uint32_t zarn_cavlc_run_before[1 << 16];

/* level_prefix and level_suffix of one level (H.264 levelCode) at suffix length
 * s, with the suffix length for the next level. */
static zarn_level_code level_code(int s, int level)
{
    zarn_level_code e = {0, 0, (uint8_t)(s == 0 ? 1 : s)};
    if (!level)
        return e; /* never coded: a zero is not a level */
    int a = abs(level);
    int c = level > 0 ? 2 * a - 2 : 2 * a - 1;
    if ((c >> s) < 14) {
        e.i_size = (uint8_t)((c >> s) + 1 + s);
        e.i_bits = (uint16_t)((1 << s) + (c & ((1 << s) - 1)));
    } else if (s == 0 && c < 30) {
        e.i_size = 19; /* level_prefix 14 with a 4-bit suffix */
        e.i_bits = (uint16_t)(c + 2);
    } else if (s > 0 && (c >> s) == 14) {
        e.i_size = (uint8_t)(15 + s);
        e.i_bits = (uint16_t)((1 << s) + (c & ((1 << s) - 1)));
    } else { /* level_prefix 15 with a 12-bit suffix */
        e.i_size = 28;
        e.i_bits = (uint16_t)((1 << 12) + c - (15 << s) - (s == 0 ? 15 : 0));
    }
    int next = s == 0 ? 1 : s;
    if (a > (3 << (next - 1)) && next < 6)
        next++;
    e.i_next = (uint8_t)next;
    return e;
}

/* The run_before codes of every nonzero coefficient but the lowest, from the
 * highest down, while zeros remain. */
static uint32_t run_before_entry(zarn_encoder *h, int mask)
{
    ZARN_ALIGNED(16) coef block[16];
    for (int k = 0; k < 16; k++)
        block[k] = (coef)((mask >> k) & 1);
    zarn_level_run runs;
    int total = h->quant_kernels.level_run[ZARN_CAT_LUMA_4x4](block, &runs);
    int zeros = runs.last + 1 - total;
    if (total < 2 || zeros == 0)
        return 0;
    uint32_t bits = 0;
    int size = 0;
    int pos = runs.last;
    for (int i = 0; i < total - 1 && zeros > 0; i++) {
        int run = 0;
        while (!((mask >> (pos - 1 - run)) & 1))
            run++;
        const zarn_vlc *code = &zarn_cavlc_run_before_codes[ZARN_MIN(zeros, 7) - 1][run];
        bits = (bits << code->i_size) | code->i_bits;
        size += code->i_size;
        zeros -= run;
        pos -= run + 1;
    }
    return (bits << 5) | (uint32_t)size;
}

void zarn_cavlc_build_tables(zarn_encoder *h)
{
    for (int s = 0; s < 7; s++)
        for (int level = -64; level < 64; level++)
            zarn_cavlc_level_token[s][level + 64] = level_code(s, level);
    for (int mask = 1; mask < (1 << 16); mask++)
        zarn_cavlc_run_before[mask] = run_before_entry(h, mask);
}
