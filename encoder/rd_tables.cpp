/*
 * rd_tables.cpp: the run tables of the CABAC bit-size model: the cost of a
 * run of bins in one context, priced by one lookup.
 */
#include "encoder/mb_encode.h"

uint16_t zarn_rd_size_unary[15][128];
uint8_t zarn_rd_next_state_unary[15][128];
uint16_t zarn_rd_size_5ones[128];
uint8_t zarn_rd_next_state_5ones[128];

void zarn_rd_size_tables_build(void)
{
    /* Prefix length p: the bins after the first bin of a level's unary prefix
     * (p - 1 ones and the terminating zero; 13 ones and no zero at 14) and the
     * bypass sign. */
    for (int p = 0; p < 15; p++)
        for (int s = 0; s < 128; s++) {
            int c = s;
            int bits = 0;
            for (int k = 1; k < p; k++) {
                bits += zarn_cabac_entropy[c ^ 1];
                c = zarn_cabac_transition[c][1];
            }
            if (p >= 1 && p <= 13) {
                bits += zarn_cabac_entropy[c];
                c = zarn_cabac_transition[c][0];
            }
            zarn_rd_size_unary[p][s] = (uint16_t)(bits + 256);
            zarn_rd_next_state_unary[p][s] = (uint8_t)c;
        }
    for (int s = 0; s < 128; s++) {
        int c = s;
        int bits = 0;
        for (int k = 0; k < 5; k++) {
            bits += zarn_cabac_entropy[c ^ 1];
            c = zarn_cabac_transition[c][1];
        }
        zarn_rd_size_5ones[s] = (uint16_t)(bits + 256);
        zarn_rd_next_state_5ones[s] = (uint8_t)c;
    }
}
