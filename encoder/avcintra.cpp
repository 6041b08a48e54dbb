/*
 * avcintra.cpp: the fixed layout of AVC-Intra access units. Every frame of a
 * class has one size: the delimiter with the SPS and the PPS take 256 bytes
 * each, an empty filler unit, the UMID message and a VANC message padded to a
 * fixed size follow, and the frame is zero-filled up to the class's frame
 * size once rate control has told how much is missing.
 *
 * Zero fill follows a unit's framed bytes; without Annex B framing the 4-byte
 * length in front is rewritten to cover it, so that a container reader sees
 * the padding as part of the unit and not as empty units.
 */
#include "encoder/internal.h"
#include "encoder/sei.h"

/* Framed bytes the VANC message occupies, by picture height. */
static int vanc_total_bytes(const zarn_encoder *h)
{
    return h->param.i_height == 1080 ? 8704 : 4608;
}

static int vanc_payload_bytes(const zarn_encoder *h)
{
    return h->param.i_height == 1080 ? 5780 : 2900;
}

void zarn_avcintra_parameter_sets_pad(zarn_encoder *h, int *overhead)
{
    zarn_nal *nal = h->out.nal;
    const int n = h->out.i_nal;
    /* The delimiter and the SPS framed make 256 bytes (4-byte start codes,
     * one header byte each), and so does the PPS. */
    int raw = 0;
    for (int i = 0; i < n - 1; i++)
        raw += nal[i].i_payload;
    nal[n - 2].i_zero_fill = 246 - raw;
    nal[n - 1].i_zero_fill = 251 - nal[n - 1].i_payload;
    for (int i = n - 2; i < n; i++)
        *overhead += nal[i].i_payload + nal[i].i_zero_fill + 5;
}

int zarn_avcintra_leading_units_write(zarn_encoder *h, int *overhead)
{
    zarn_bit_writer *w = &h->out.writer;
    if (zarn_bitstream_reserve(h, 1024 + vanc_payload_bytes(h) + 64) < 0)
        return -1;

    zarn_nal_open(h, ZARN_NAL_FILLER, ZARN_NAL_PRIORITY_DISPOSABLE);
    zarn_filler_payload_write(h, w, 0);
    if (zarn_nal_close(h) < 0)
        return -1;
    *overhead += h->out.nal[h->out.i_nal - 1].i_payload + 5;

    zarn_nal_open(h, ZARN_NAL_SEI, ZARN_NAL_PRIORITY_DISPOSABLE);
    if (zarn_avcintra_umid_sei_write(h) < 0 || zarn_nal_close(h) < 0)
        return -1;
    *overhead += h->out.nal[h->out.i_nal - 1].i_payload + 5;

    zarn_nal_open(h, ZARN_NAL_SEI, ZARN_NAL_PRIORITY_DISPOSABLE);
    if (zarn_avcintra_vanc_sei_write(h, vanc_payload_bytes(h)) < 0 || zarn_nal_close(h) < 0)
        return -1;
    zarn_nal *vanc = &h->out.nal[h->out.i_nal - 1];
    vanc->i_zero_fill = vanc_total_bytes(h) - (vanc->i_payload + 5);
    *overhead += vanc_total_bytes(h);
    return 0;
}

int zarn_avcintra_frame_fill(zarn_encoder *h, int size, int filler)
{
    if (filler <= 0 || !h->out.i_nal)
        return size;
    zarn_encoder *first = h->thread[0] ? h->thread[0] : h;
    const int64_t needed = (int64_t)size + filler;
    if (needed > INT_MAX / 2) {
        zarn_log_message(h, ZARN_LOG_ERROR, "framed output of %lld bytes is too large\n", (long long)needed);
        return -1;
    }
    if (zarn_output_buffer_grow(h, first, h->out.i_nal, size, (int)needed) < 0)
        return -1;
    memset(first->framed_nal_buffer + size, 0, (size_t)filler);
    zarn_nal *last = &h->out.nal[h->out.i_nal - 1];
    last->i_payload += filler;
    last->i_zero_fill += filler;
    zarn_avcintra_length_rewrite(h, last);
    return size + filler;
}
