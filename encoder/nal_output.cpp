/*
 * nal_output.cpp: NAL records, the raw payload buffer and its growth, and the
 * framing of a frame's NAL units into one contiguous byte string.
 *
 * Every NAL unit is first written raw (RBSP) into the context's out.p_buffer
 * through its bit writer and recorded in out.nal; framing (start codes or
 * lengths, header byte, emulation prevention) happens when the frame is done.
 */
#include "encoder/internal.h"
#include "encoder/set.h"
#include "encoder/sei.h"

/* Bytes kept free behind the write position: 64 bytes of 0xFF follow every
 * closed payload (the escape kernel may read them), and the bit writer stores
 * whole words. */
#define NAL_TAIL_BYTES 72

static uint8_t *writer_byte_pos(const zarn_bit_writer *w)
{
    return w->p + ((32 - w->i_left) >> 3);
}

void zarn_nal_open(zarn_encoder *h, int type, int ref_idc)
{
    zarn_nal *nal = &h->out.nal[h->out.i_nal];
    nal->i_ref_idc = ref_idc;
    nal->i_type = type;
    nal->b_four_byte_start_code = 1;
    nal->i_first_mb = 0;
    nal->i_last_mb = 0;
    nal->i_payload = 0;
    nal->p_payload = writer_byte_pos(&h->out.writer);
    nal->i_zero_fill = 0;
}

int zarn_nal_array_grow(zarn_encoder *h)
{
    if (h->out.i_nal < h->out.i_nal_capacity)
        return 0;
    const int64_t capacity = 2 * (int64_t)h->out.i_nal_capacity;
    if (capacity > INT_MAX / (int64_t)sizeof(zarn_nal))
        return -1;
    zarn_nal *nal = (zarn_nal *)zarn_alloc_array(capacity, sizeof(zarn_nal));
    if (!nal)
        return -1;
    memcpy(nal, h->out.nal, h->out.i_nal_capacity * sizeof(zarn_nal));
    zarn_free_aligned(h->out.nal);
    h->out.nal = nal;
    h->out.i_nal_capacity = (int)capacity;
    return 0;
}

int zarn_nal_close(zarn_encoder *h)
{
    zarn_nal *nal = &h->out.nal[h->out.i_nal];
    uint8_t *end = writer_byte_pos(&h->out.writer);
    nal->i_payload = (int)(end - nal->p_payload);
    /* The escape kernel may read up to 64 bytes past a payload; 0xFF can never
     * complete an escape sequence. */
    memset(end, 0xff, 64);
    if (h->param.pf_nal_process)
        h->param.pf_nal_process(h, nal, h->fenc ? h->fenc->opaque : NULL);
    h->out.i_nal++;
    return zarn_nal_array_grow(h);
}

static int pointer_in(const uint8_t *p, const uint8_t *start, int64_t size)
{
    return p && start && p >= start && p <= start + size;
}

int zarn_bitstream_buffer_grow(zarn_encoder *h, int extra, int last_nal)
{
    const int64_t size = (int64_t)h->out.i_buffer_size + extra;
    if (extra < 0 || size > INT_MAX) {
        zarn_log_message(h, ZARN_LOG_ERROR, "output buffer of %lld bytes is too large\n", (long long)size);
        return -1;
    }
    uint8_t *old = h->out.p_buffer;
    const int64_t old_size = h->out.i_buffer_size;
    uint8_t *buf = (uint8_t *)zarn_alloc_aligned(size);
    if (!buf)
        return -1;
    memcpy(buf, old, (size_t)old_size);

    zarn_bit_writer *w = &h->out.writer;
    if (pointer_in(w->p, old, old_size)) {
        w->p = buf + (w->p - old);
        w->p_start = buf + (w->p_start - old);
        w->p_end = buf + size;
    }
    zarn_cabac *cb = &h->cabac;
    if (pointer_in(cb->p, old, old_size)) {
        cb->p = buf + (cb->p - old);
        cb->p_start = buf + (cb->p_start - old);
        cb->p_end = buf + size;
    }
    for (int i = 0; i <= last_nal && i < h->out.i_nal_capacity; i++)
        if (pointer_in(h->out.nal[i].p_payload, old, old_size))
            h->out.nal[i].p_payload = buf + (h->out.nal[i].p_payload - old);

    zarn_free_aligned(old);
    h->out.p_buffer = buf;
    h->out.i_buffer_size = (int)size;
    return 0;
}

int zarn_bitstream_reserve(zarn_encoder *h, int64_t bytes)
{
    const zarn_bit_writer *w = &h->out.writer;
    const uint8_t *pos = w->p;
    const uint8_t *end = w->p_end;
    int64_t held_back = 0;
    /* While a CABAC slice is open its coder is the one writing; the 0xff bytes
     * it holds back until a carry is known are written along with what comes
     * next. */
    if (h->param.b_cabac && pointer_in(h->cabac.p, h->out.p_buffer, h->out.i_buffer_size) &&
        h->cabac.p > pos) {
        pos = h->cabac.p;
        end = h->cabac.p_end;
        held_back = h->cabac.i_bytes_outstanding;
    }
    const int64_t needed = bytes + held_back + NAL_TAIL_BYTES;
    const int64_t left = end - pos;
    if (left >= needed)
        return 0;
    /* Grow by at least half the buffer so that a run of large macroblocks
     * does not copy the buffer again and again. */
    int64_t extra = ZARN_MAX(needed - left, (int64_t)h->out.i_buffer_size / 2);
    if (extra > INT_MAX - (int64_t)h->out.i_buffer_size)
        extra = needed - left;
    if (extra > INT_MAX)
        return -1;
    return zarn_bitstream_buffer_grow(h, (int)extra, h->out.i_nal);
}

int64_t zarn_mb_size_bound(const zarn_encoder *h)
{
    /* Coefficients of one macroblock (one per sample of its three planes), each
     * at most 136 bits: with CABAC, significance, last and 14 level-prefix bins
     * of at most 6 bits each (the least probable symbol is never rarer than
     * 0.01875) plus an Exp-Golomb suffix and the sign; with CAVLC a level code
     * of at most 2 x 21 bits for the largest coefficient of 10 bits plus its
     * share of the token, zero and run codes. 2048 bytes cover the header
     * (type, modes, references, vector differences, CBP, QP delta). I_PCM, the
     * fallback of both, is far smaller. */
    const int chroma = 256 >> (h->mb.i_chroma_shift_x + h->mb.i_chroma_shift_y);
    const int64_t coefficients = 256 + 2 * (int64_t)chroma;
    return coefficients * 136 / 8 + 2048;
}

int64_t zarn_sei_identification_bytes(const zarn_encoder *h)
{
    const zarn_param *p = &h->param;
    /* UUID, version and notice texts, message header and trailing bits. */
    int64_t bytes = 1024;
    const char *caller[4] = {p->psz_preinfo, p->psz_postinfo, p->psz_preopt, p->psz_postopt};
    for (int i = 0; i < 4; i++)
        if (caller[i])
            bytes += (int64_t)strlen(caller[i]);
    char *opts = zarn_param_to_string(p, 0);
    if (opts) {
        bytes += (int64_t)strlen(opts);
        zarn_free_aligned(opts);
    }
    /* The size is coded as one byte per 255 bytes of payload. */
    return bytes + bytes / 255 + 16;
}

int zarn_parameter_sets_write(zarn_encoder *h)
{
    zarn_bit_writer *w = &h->out.writer;
    zarn_nal_open(h, ZARN_NAL_SPS, ZARN_NAL_PRIORITY_HIGHEST);
    zarn_sps_put_rbsp(w, h->sps);
    if (zarn_nal_close(h) < 0)
        return -1;
    zarn_nal_open(h, ZARN_NAL_PPS, ZARN_NAL_PRIORITY_HIGHEST);
    zarn_pps_put_rbsp(w, h->sps, h->pps);
    return zarn_nal_close(h);
}

int zarn_sei_identification_put(zarn_encoder *h)
{
    if (zarn_bitstream_reserve(h, zarn_sei_identification_bytes(h)) < 0)
        return -1;
    zarn_nal_open(h, ZARN_NAL_SEI, ZARN_NAL_PRIORITY_DISPOSABLE);
    if (zarn_sei_encoder_info_write(h, &h->out.writer) < 0)
        return -1;
    return zarn_nal_close(h);
}

int zarn_output_buffer_grow(zarn_encoder *h, zarn_encoder *first, int count, int kept, int needed)
{
    if (first->framed_nal_buffer_size >= needed)
        return 0;
    const int64_t size = 2 * (int64_t)needed;
    if (size > INT_MAX) {
        zarn_log_message(h, ZARN_LOG_ERROR, "framed output of %d bytes is too large\n", needed);
        return -1;
    }
    uint8_t *buf = (uint8_t *)zarn_alloc_aligned(size);
    if (!buf)
        return -1;
    uint8_t *old = first->framed_nal_buffer;
    if (kept)
        memcpy(buf, old, (size_t)kept);
    for (int i = 0; i < count; i++)
        if (pointer_in(h->out.nal[i].p_payload, old, first->framed_nal_buffer_size))
            h->out.nal[i].p_payload = buf + (h->out.nal[i].p_payload - old);
    zarn_free_aligned(old);
    first->framed_nal_buffer = buf;
    first->framed_nal_buffer_size = (int)size;
    return 0;
}

/* AVC-Intra zero fill is part of its unit: without Annex B framing the unit's
 * 4-byte length covers it. */
void zarn_avcintra_length_rewrite(const zarn_encoder *h, zarn_nal *nal)
{
    if (h->param.b_annexb)
        return;
    const uint32_t length = (uint32_t)(nal->i_payload - 4);
    nal->p_payload[0] = (uint8_t)(length >> 24);
    nal->p_payload[1] = (uint8_t)(length >> 16);
    nal->p_payload[2] = (uint8_t)(length >> 8);
    nal->p_payload[3] = (uint8_t)length;
}

int zarn_nals_frame_output(zarn_encoder *h, int start)
{
    zarn_encoder *first = h->thread[0] ? h->thread[0] : h;
    zarn_nal *nal = h->out.nal;
    if (h->param.pf_nal_process) {
        int64_t sum = 0;
        for (int i = start; i < h->out.i_nal; i++)
            sum += nal[i].i_payload;
        return sum > INT_MAX ? -1 : (int)sum;
    }

    int64_t previous = 0, added = 0, zero_fill = 0;
    for (int i = 0; i < start; i++)
        previous += nal[i].i_payload;
    for (int i = start; i < h->out.i_nal; i++) {
        added += nal[i].i_payload;
        zero_fill += nal[i].i_zero_fill;
    }
    const int64_t needed = previous + added * 3 / 2 + 4 * (int64_t)h->out.i_nal + 68 + zero_fill;
    if (needed > INT_MAX / 2) {
        zarn_log_message(h, ZARN_LOG_ERROR, "framed output of %lld bytes is too large\n", (long long)needed);
        return -1;
    }
    if (zarn_output_buffer_grow(h, first, start, (int)previous, (int)needed) < 0)
        return -1;

    uint8_t *const base = first->framed_nal_buffer + previous;
    uint8_t *dst = base;
    for (int i = start; i < h->out.i_nal; i++) {
        const int raw = nal[i].i_payload;
        nal[i].b_four_byte_start_code = !i || nal[i].i_type == ZARN_NAL_SPS ||
                                        nal[i].i_type == ZARN_NAL_PPS || h->param.i_avcintra_class;
        const int size = zarn_nal_write_unit(h, dst, &nal[i]);
        dst += size;
        if (h->param.i_avcintra_class) {
            const int fill = nal[i].i_zero_fill - (size - (raw + 5));
            if (fill > 0) {
                memset(dst, 0, (size_t)fill);
                dst += fill;
                nal[i].i_payload += fill;
                zarn_avcintra_length_rewrite(h, &nal[i]);
            }
            nal[i].i_zero_fill = ZARN_MAX(fill, 0);
        }
    }
    return (int)(dst - base);
}
