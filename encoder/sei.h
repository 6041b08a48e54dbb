/*
 * sei.h: SEI messages (H.264 7.3.2.3 and Annex D) and the filler-data payload.
 *
 * Each writer appends one whole SEI message, rbsp_trailing_bits included, to a
 * bit writer that starts on a byte boundary; the caller opens and closes the NAL
 * unit (type 6, nal_ref_idc 0) around it, so that one NAL unit holds one
 * message.
 */
#ifndef ZARN_ENCODER_SEI_H
#define ZARN_ENCODER_SEI_H

#include "common/common.h"
#include "common/bitstream.h"

/* payloadType values. */
#define ZARN_SEI_BUFFERING_PERIOD 0
#define ZARN_SEI_PIC_TIMING 1
#define ZARN_SEI_USER_DATA_UNREGISTERED 5
#define ZARN_SEI_RECOVERY_POINT 6
#define ZARN_SEI_DEC_REF_PIC_MARKING 7
#define ZARN_SEI_FRAME_PACKING 45

/* The most bytes the caller's payloads of one picture may take together. The
 * bit writer counts positions in bits in an int, and the framed copy needs half
 * as much again, so the bound stays well below INT_MAX / 8. */
#define ZARN_SEI_USER_BYTES_MAX (1 << 26)

/* Room a message of that type and payload size takes in a bit writer: the
 * type and size bytes, the payload, the trailing byte and the slack of the
 * writer's whole-word stores. -1 for a negative type or size or a message above
 * ZARN_SEI_USER_BYTES_MAX. Not included: what the NAL unit around it adds (the
 * 64 bytes of padding the NAL close writes, the framing). */
int64_t zarn_sei_message_bytes(int type, int64_t size);

/* Room the caller's SEI payloads of a picture take, one message each, as
 * zarn_sei_message_bytes counts it; -1 when any payload is invalid (negative
 * type or size, no data for a non-empty payload, a negative count) or when
 * all of them together exceed ZARN_SEI_USER_BYTES_MAX. The frame output grows
 * the bit writer's buffer by this (plus its per-NAL overhead) before writing. */
int64_t zarn_sei_user_payloads_bytes(const zarn_sei *sei);

/* One SEI message of the given type carrying size payload bytes. 0, or -1 with
 * nothing written when the type or size is invalid (as above) or the writer
 * has too little room left before p_end. */
int zarn_sei_message_write(zarn_bit_writer *w, const uint8_t *payload, int size, int type);

/* The encoder identification (user data unregistered): UUID and the text the
 * options word asks for (version, caller strings, options string). Releases the
 * four caller strings of h->param in every case. 0, or -1 when the options
 * string cannot be made or the message does not fit the writer. */
int zarn_sei_encoder_info_write(zarn_encoder *h, zarn_bit_writer *w);

/* The message writers below return 0, or -1 with nothing written when the
 * writer has too little room. */

/* Buffering period of the one CPB, from h->sps and
 * h->i_initial_cpb_removal_delay(_offset). */
int zarn_sei_buffering_write(zarn_encoder *h, zarn_bit_writer *w);
/* Picture timing of h->fenc: CPB and DPB delays with HRD, pic_struct when the
 * SPS has it. A pic_struct outside 1..9 is taken as automatic. */
int zarn_sei_timing_write(zarn_encoder *h, zarn_bit_writer *w);
int zarn_sei_recovery_write(zarn_encoder *h, zarn_bit_writer *w, int recovery_frame_cnt);
/* Frame packing arrangement of h->param.i_frame_packing (0..7) for h->fenc. */
int zarn_sei_packing_write(zarn_encoder *h, zarn_bit_writer *w);
/* Repetition of a marking: the saved slice header's frame_num (coded modulo
 * MaxFrameNum) and its short-term unmarking commands, one
 * difference_of_pic_nums each (mmco_count 0: sliding window; at most 16). */
int zarn_sei_ref_marking_repeat_write(zarn_encoder *h, zarn_bit_writer *w, int frame_num, int mmco_count,
                                 const int *difference_of_pic_nums);

/* The RBSP of a filler-data NAL unit: count bytes 0xff and the trailing bits.
 * The caller makes sure count + 8 bytes are free. */
void zarn_filler_payload_write(zarn_encoder *h, zarn_bit_writer *w, int count);

/* AVC-Intra user data into h->out.writer: the UMID message (0, or -1 when it
 * does not fit) and the VANC message of size payload bytes (-1 with an error
 * above 6000 bytes or when it does not fit). */
int zarn_avcintra_umid_sei_write(zarn_encoder *h);
int zarn_avcintra_vanc_sei_write(zarn_encoder *h, int size);

#endif
