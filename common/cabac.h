/*
 * cabac.h: the CABAC arithmetic coder and its context tables.
 *
 * A context state is one byte ((63 - pStateIdx) << 1) | valMPS. The coder keeps
 * the undecided bits of the code in i_low above a 10-bit window and emits a byte
 * once 8 of them are queued; 0xff bytes are held back until it is known whether
 * a carry reaches them. The bin operations are static inline: they are the
 * innermost step of CABAC coding. No operation checks p_end; the caller sizes
 * the buffer.
 */
#ifndef ZARN_CABAC_H
#define ZARN_CABAC_H

#include "common/common.h"

typedef struct zarn_cabac {
    int i_low;
    int i_range;
    int i_queue;             /* bits queued in i_low minus 8; a byte leaves at >= 0 */
    int i_bytes_outstanding; /* 0xff bytes held back until the carry is known */
    uint8_t *p_start;
    uint8_t *p;
    uint8_t *p_end;
    int i_bits_estimate_q8; /* size-only coding estimate, 1/256 bit */
    ZARN_ALIGNED(16) uint8_t state[1024];
} zarn_cabac;

/* rangeTabLPS, rows reversed so that (state >> 1) indexes them; column
 * (range >> 6) - 4. */
extern const uint8_t zarn_cabac_range_lps[64][4];
/* State after coding bin b in state s: [s][b]. */
extern const uint8_t zarn_cabac_transition[128][2];
/* Renormalisation shift by range >> 3. */
extern const uint8_t zarn_cabac_renorm_shift[64];
/* Cost in 1/256 bit of coding bin b in state s, at entry s ^ b. */
extern const uint16_t zarn_cabac_entropy[128];
/* Entry j: 2^(2j+1) - 3 * 2^j, turns v into its Exp-Golomb bin string. */
extern const int32_t zarn_cabac_exp_golomb_prefix[16];
/* (m, n) per model (0: I slices, 1-3: cabac_init_idc 0-2) and ctxIdx. */
extern const int8_t zarn_cabac_init_pairs[4][1024][2];

/* Fills the process-wide initial-state table (all models and coded QPs). */
void zarn_cabac_build_context_table(zarn_encoder *h);
/* Copies the initial states of the slice's model at qp (0..51) into cb->state.
 * slice_type: 0 P, 1 B, 2 I (I slices ignore cabac_init_idc). */
void zarn_cabac_load_contexts(zarn_encoder *h, zarn_cabac *cb, int slice_type, int qp,
                              int cabac_init_idc);
void zarn_cabac_start(zarn_cabac *cb, uint8_t *start, uint8_t *end);
/* Restarts the arithmetic coder at cb->p, after the raw samples of I_PCM. */
void zarn_cabac_reset_coder(zarn_cabac *cb);
/* Codes the terminating bin 1 and flushes: the code ends byte-aligned at cb->p,
 * its last written bit being the stop bit. */
void zarn_cabac_finish(zarn_encoder *h, zarn_cabac *cb);
/* k-th order Exp-Golomb bin string of value (>= 0) in bypass bins; the string
 * must fit in 32 bins. */
void zarn_cabac_put_exp_golomb_bypass(zarn_cabac *cb, int k, int value);

/* Emits one byte when 8 bits are queued. A carry out of the emitted byte goes
 * into the byte before the held-back 0xff bytes; that byte is touched only when
 * there is a carry, so a fresh coder never reaches before its buffer (the first
 * byte of a code can take no carry). */
static inline void zarn_cabac_put_byte(zarn_cabac *cb)
{
    if (cb->i_queue < 0)
        return;
    int out = cb->i_low >> (cb->i_queue + 10);
    cb->i_low &= (0x400 << cb->i_queue) - 1;
    cb->i_queue -= 8;
    if ((out & 0xff) == 0xff) {
        cb->i_bytes_outstanding++;
        return;
    }
    int carry = out >> 8;
    if (carry)
        cb->p[-1]++;
    uint8_t fill = (uint8_t)(carry - 1); /* 0xff without a carry, 0x00 with one */
    for (int n = cb->i_bytes_outstanding; n > 0; n--)
        *cb->p++ = fill;
    *cb->p++ = (uint8_t)out;
    cb->i_bytes_outstanding = 0;
}

static inline void zarn_cabac_encode_decision(zarn_cabac *cb, int i_ctx, int bin)
{
    int s = cb->state[i_ctx];
    int lps = zarn_cabac_range_lps[s >> 1][(cb->i_range >> 6) - 4];
    cb->i_range -= lps;
    if (bin != (s & 1)) {
        cb->i_low += cb->i_range;
        cb->i_range = lps;
    }
    cb->state[i_ctx] = zarn_cabac_transition[s][bin];
    int shift = zarn_cabac_renorm_shift[cb->i_range >> 3];
    cb->i_range <<= shift;
    cb->i_low <<= shift;
    cb->i_queue += shift;
    zarn_cabac_put_byte(cb);
}

/* mask: 0 codes a 0 bin, -1 (all bits set) a 1 bin. */
static inline void zarn_cabac_encode_bypass(zarn_cabac *cb, int mask)
{
    cb->i_low = (cb->i_low << 1) + (mask & cb->i_range);
    cb->i_queue += 1;
    zarn_cabac_put_byte(cb);
}

/* Terminating bin of value 0 (end_of_slice_flag 0, mb_type not I_PCM). */
static inline void zarn_cabac_encode_terminate(zarn_cabac *cb)
{
    cb->i_range -= 2;
    int shift = zarn_cabac_renorm_shift[cb->i_range >> 3];
    cb->i_range <<= shift;
    cb->i_low <<= shift;
    cb->i_queue += shift;
    zarn_cabac_put_byte(cb);
}

#endif
