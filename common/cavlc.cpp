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
 * highest down, while zeros remain. The code of the highest coefficient (its
 * run down to the next one, at the zeros left) comes first, and what follows is
 * the entry of the same mask without that coefficient: zeros left and
 * coefficients left go down together, so each entry extends a smaller one
 * (65535 entries in a few instructions each, where a scan of every mask took
 * a twentieth of a short encode's instructions). */
static uint32_t run_before_entry(int mask)
{
    const int total = __builtin_popcount((unsigned)mask);
    const int last = 31 - __builtin_clz((unsigned)mask);
    const int zeros = last + 1 - total;
    if (total < 2 || zeros == 0)
        return 0;
    const int rest = mask ^ (1 << last);
    const int run = last - 1 - (31 - __builtin_clz((unsigned)rest));
    const zarn_vlc *code = &zarn_cavlc_run_before_codes[ZARN_MIN(zeros, 7) - 1][run];
    const uint32_t tail = zarn_cavlc_run_before[rest];
    const uint32_t tail_size = tail & 31;
    return ((((uint32_t)code->i_bits << tail_size) | (tail >> 5)) << 5) | (code->i_size + tail_size);
}

void zarn_cavlc_build_tables(void)
{
    for (int s = 0; s < 7; s++)
        for (int level = -64; level < 64; level++)
            zarn_cavlc_level_token[s][level + 64] = level_code(s, level);
    /* Ascending: the entry of a mask without its highest coefficient is there. */
    for (int mask = 1; mask < (1 << 16); mask++)
        zarn_cavlc_run_before[mask] = run_before_entry(mask);
}
