/*
 * sei.cpp: SEI message framing, the encoder's SEI payloads and filler data.
 */
#include "encoder/sei.h"

#include "common/context.h"

/* Bytes a whole-word store of the bit writer may touch past the data. */
#define WRITER_SLACK 4

static const uint8_t info_uuid[16] = {0xdc, 0x45, 0xe9, 0xbd, 0xe6, 0xd9, 0x48, 0xb7,
                                      0x96, 0x2c, 0xd8, 0x20, 0xd9, 0x23, 0xee, 0xef};
static const uint8_t avcintra_uuid[16] = {0xf7, 0x49, 0x3e, 0xb3, 0xd4, 0x00, 0x47, 0x96,
                                          0x86, 0x86, 0xc9, 0x70, 0x7b, 0x64, 0x37, 0x2a};
static const char info_notice[] = " - free software; see the licence that came with zarn";

int64_t zarn_sei_message_bytes(int type, int64_t size)
{
    if (type < 0 || size < 0 || size > ZARN_SEI_USER_BYTES_MAX)
        return -1;
    int64_t bytes = type / 255 + 1 + size / 255 + 1 + size + 1;
    return bytes > ZARN_SEI_USER_BYTES_MAX ? -1 : bytes + WRITER_SLACK;
}

int64_t zarn_sei_user_payloads_bytes(const zarn_sei *sei)
{
    if (sei->i_payloads < 0 || (sei->i_payloads > 0 && !sei->payloads))
        return -1;
    int64_t total = 0;
    for (int i = 0; i < sei->i_payloads; i++) {
        const zarn_sei_payload *pl = &sei->payloads[i];
        int64_t bytes = zarn_sei_message_bytes(pl->i_payload_type, pl->i_payload_size);
        if (bytes < 0 || (pl->i_payload_size > 0 && !pl->payload))
            return -1;
        total += bytes;
        if (total > ZARN_SEI_USER_BYTES_MAX)
            return -1;
    }
    return total;
}

/* Bytes between the writer's byte position and the end of its buffer; the
 * writer is byte-aligned. */
static int64_t writer_room(const zarn_bit_writer *w)
{
    return w->p_end - (w->p + (32 - w->i_left) / 8);
}

/* Copies whole bytes at a byte-aligned writer position. */
static void put_bytes(zarn_bit_writer *w, const uint8_t *data, int n, int fill)
{
    zarn_bw_flush(w);
    if (data)
        memcpy(w->p, data, n);
    else
        memset(w->p, fill, n);
    w->p += n;
    zarn_bw_realign(w);
}

int zarn_sei_message_write(zarn_bit_writer *w, const uint8_t *payload, int size, int type)
{
    int64_t need = zarn_sei_message_bytes(type, size);
    if (need < 0 || (size > 0 && !payload))
        return -1;
    zarn_bw_realign(w);
    if (writer_room(w) < need)
        return -1;

    int t = type;
    for (; t >= 255; t -= 255)
        zarn_bw_write(w, 8, 0xff);
    zarn_bw_write(w, 8, t);
    int s = size;
    for (; s >= 255; s -= 255)
        zarn_bw_write(w, 8, 0xff);
    zarn_bw_write(w, 8, s);

    if (size > 0)
        put_bytes(w, payload, size, 0);
    zarn_bw_rbsp_trailing(w);
    zarn_bw_flush(w);
    return 0;
}

/* Payloads built bit by bit go through a small writer of their own, so that
 * their byte length is known before the message header is written. The
 * largest, a marking repetition with 16 commands, stays below 160 bytes. */
typedef struct local_payload {
    ZARN_ALIGNED(16) uint8_t buffer[256];
    zarn_bit_writer w;
} local_payload;

static void local_start(local_payload *lp)
{
    zarn_bw_init(&lp->w, lp->buffer, sizeof(lp->buffer));
}

static int local_finish(local_payload *lp, zarn_bit_writer *w, int type)
{
    zarn_bw_payload_align(&lp->w);
    zarn_bw_flush(&lp->w);
    return zarn_sei_message_write(w, lp->buffer, (int)(lp->w.p - lp->w.p_start), type);
}

/* ---- Identification ---------------------------------------------------------- */

static void forget_caller_strings(zarn_param *p)
{
    p->psz_preinfo = p->psz_postinfo = p->psz_preopt = p->psz_postopt = NULL;
}

/* The encoder holds one copy of each string, which the record of every
 * frame- and slice-thread context points at: it is released once, and none
 * of those records may keep the pointer, whichever context wrote the message
 * and whichever hands its record on or closes the encoder. (The lookahead's
 * and the staged copies never release the strings nor hand them on.) */
static void release_caller_strings(zarn_encoder *h)
{
    /* The flag marks a string the parser (or the encoder's copy of the
     * record) made with the C library's duplication. */
    zarn_param *p = &h->param;
    char *fields[4] = {p->psz_preinfo, p->psz_postinfo, p->psz_preopt, p->psz_postopt};
    const int flags[4] = {ZARN_OPTS_PREINFO, ZARN_OPTS_POSTINFO, ZARN_OPTS_PREOPT, ZARN_OPTS_POSTOPT};
    for (int i = 0; i < 4; i++)
        if (p->i_opts & flags[i])
            free(fields[i]);
    forget_caller_strings(p);
    for (int i = 0; i < p->i_threads && i <= ZARN_THREAD_MAX; i++)
        if (h->thread[i])
            forget_caller_strings(&h->thread[i]->param);
}

typedef struct text_buffer {
    char *p;
    size_t size; /* room, the NUL included */
    size_t len;
} text_buffer;

static void text_append(text_buffer *t, const char *s)
{
    if (!s)
        return;
    size_t n = strlen(s);
    if (n > t->size - 1 - t->len)
        n = t->size - 1 - t->len;
    memcpy(t->p + t->len, s, n);
    t->len += n;
    t->p[t->len] = 0;
}

int zarn_sei_encoder_info_write(zarn_encoder *h, zarn_bit_writer *w)
{
    zarn_param *p = &h->param;
    char *opts = zarn_param_to_string(p, 0);
    if (!opts) {
        release_caller_strings(h);
        return -1;
    }

    int i_opts = p->i_opts;
    char version[160];
    snprintf(version, sizeof(version), "zarn - core %d%s - H.264/MPEG-4 AVC codec", ZARN_BUILD,
             zarn_version_string);

    size_t size = 16 + 64 + strlen(version) + strlen(info_notice);
    if (i_opts & ZARN_OPTS_OPTIONS)
        size += strlen(opts);
    const char *caller[4] = {p->psz_preinfo, p->psz_postinfo, p->psz_preopt, p->psz_postopt};
    for (int i = 0; i < 4; i++)
        if (caller[i])
            size += strlen(caller[i]);
    uint8_t *buffer = (uint8_t *)zarn_alloc_aligned((int64_t)size);
    if (!buffer) {
        zarn_free_aligned(opts);
        release_caller_strings(h);
        return -1;
    }
    memcpy(buffer, info_uuid, 16);
    text_buffer t = {(char *)buffer + 16, size - 16, 0};
    t.p[0] = 0;

    if (i_opts & ZARN_OPTS_PREINFO) {
        text_append(&t, p->psz_preinfo);
        if (i_opts & ZARN_OPTS_INFO)
            text_append(&t, " ");
    }
    if (i_opts & ZARN_OPTS_INFO) {
        text_append(&t, version);
        text_append(&t, info_notice);
    }
    if (i_opts & ZARN_OPTS_POSTINFO) {
        text_append(&t, " ");
        text_append(&t, p->psz_postinfo);
    }
    if (i_opts & (ZARN_OPTS_OPTIONS | ZARN_OPTS_PREOPT | ZARN_OPTS_POSTOPT)) {
        text_append(&t, " - options:");
        if (i_opts & ZARN_OPTS_PREOPT) {
            text_append(&t, " ");
            text_append(&t, p->psz_preopt);
        }
        if (i_opts & ZARN_OPTS_OPTIONS) {
            text_append(&t, " ");
            text_append(&t, opts);
        }
        if (i_opts & ZARN_OPTS_POSTOPT) {
            text_append(&t, " ");
            text_append(&t, p->psz_postopt);
        }
    }

    int ret = zarn_sei_message_write(w, buffer, (int)(16 + t.len + 1), ZARN_SEI_USER_DATA_UNREGISTERED);
    zarn_free_aligned(buffer);
    zarn_free_aligned(opts);
    release_caller_strings(h);
    return ret;
}

/* ---- Timing and structure ---------------------------------------------------- */

int zarn_sei_buffering_write(zarn_encoder *h, zarn_bit_writer *w)
{
    const zarn_sps *sps = h->sps;
    local_payload lp;
    local_start(&lp);
    zarn_bw_write_ue(&lp.w, sps->i_id);
    if (sps->vui.b_nal_hrd_parameters_present) {
        int n = sps->vui.hrd.i_initial_cpb_removal_delay_length;
        uint32_t mask = n >= 32 ? 0xffffffffu : (1u << n) - 1;
        zarn_bw_write(&lp.w, n, (uint32_t)h->i_initial_cpb_removal_delay & mask);
        zarn_bw_write(&lp.w, n, (uint32_t)h->i_initial_cpb_removal_delay_offset & mask);
    }
    return local_finish(&lp, w, ZARN_SEI_BUFFERING_PERIOD);
}

/* NumClockTS by picture structure (H.264 Table D-1), indexed by the internal
 * value, which is pic_struct + 1. */
static const uint8_t clock_ts_count[10] = {0, 1, 1, 1, 2, 2, 3, 3, 2, 3};

int zarn_sei_timing_write(zarn_encoder *h, zarn_bit_writer *w)
{
    const zarn_sps *sps = h->sps;
    const zarn_frame *frame = h->fenc;
    local_payload lp;
    local_start(&lp);
    if (sps->vui.b_nal_hrd_parameters_present || sps->vui.b_vcl_hrd_parameters_present) {
        /* cpb_removal_delay counts modulo 2^length. */
        int n = sps->vui.hrd.i_cpb_removal_delay_length;
        uint32_t mask = n >= 32 ? 0xffffffffu : (1u << n) - 1;
        zarn_bw_write(&lp.w, n, (uint32_t)(frame->i_cpb_delay - h->i_cpb_delay_offset) & mask);
        n = sps->vui.hrd.i_dpb_output_delay_length;
        mask = n >= 32 ? 0xffffffffu : (1u << n) - 1;
        zarn_bw_write(&lp.w, n, (uint32_t)frame->i_dpb_output_delay & mask);
    }
    if (sps->vui.b_pic_struct_present) {
        int pic_struct = frame->i_pic_struct;
        if (pic_struct < ZARN_PICSTRUCT_FRAME || pic_struct > ZARN_PICSTRUCT_FRAME_TRIPLING) {
            /* Automatic, as the encode call resolves it. */
            pic_struct = !h->param.b_interlaced ? ZARN_PICSTRUCT_FRAME
                         : h->param.b_tff       ? ZARN_PICSTRUCT_TOP_THEN_BOTTOM
                                                : ZARN_PICSTRUCT_BOTTOM_THEN_TOP;
        }
        zarn_bw_write(&lp.w, 4, pic_struct - 1);
        for (int i = 0; i < clock_ts_count[pic_struct]; i++)
            zarn_bw_write1(&lp.w, 0); /* clock_timestamp_flag */
    }
    return local_finish(&lp, w, ZARN_SEI_PIC_TIMING);
}

int zarn_sei_recovery_write(zarn_encoder *h, zarn_bit_writer *w, int recovery_frame_cnt)
{
    local_payload lp;
    local_start(&lp);
    zarn_bw_write_ue(&lp.w, recovery_frame_cnt);
    zarn_bw_write1(&lp.w, 1);   /* exact_match_flag */
    zarn_bw_write1(&lp.w, 0);   /* broken_link_flag */
    zarn_bw_write(&lp.w, 2, 0); /* changing_slice_group_idc */
    return local_finish(&lp, w, ZARN_SEI_RECOVERY_POINT);
}

int zarn_sei_packing_write(zarn_encoder *h, zarn_bit_writer *w)
{
    int type = h->param.i_frame_packing;
    int b_quincunx = type == 0;
    int b_temporal = type == 5;
    local_payload lp;
    local_start(&lp);
    zarn_bw_write_ue(&lp.w, 0); /* frame_packing_arrangement_id */
    zarn_bw_write1(&lp.w, 0);   /* cancel flag */
    zarn_bw_write(&lp.w, 7, type);
    zarn_bw_write1(&lp.w, b_quincunx);
    zarn_bw_write(&lp.w, 6, type == 6 ? 0 : 1);                   /* content_interpretation_type */
    zarn_bw_write1(&lp.w, 0);                                     /* spatial_flipping_flag */
    zarn_bw_write1(&lp.w, 0);                                     /* frame0_flipped_flag */
    zarn_bw_write1(&lp.w, 0);                                     /* field_views_flag */
    zarn_bw_write1(&lp.w, b_temporal && !(h->fenc->i_frame & 1)); /* current_frame_is_frame0_flag */
    zarn_bw_write1(&lp.w, 0);                                     /* frame0_self_contained_flag */
    zarn_bw_write1(&lp.w, 0);                                     /* frame1_self_contained_flag */
    if (!b_quincunx && !b_temporal)
        for (int i = 0; i < 4; i++)
            zarn_bw_write(&lp.w, 4, 0);          /* frame0/1 grid positions */
    zarn_bw_write(&lp.w, 8, 0);                  /* frame_packing_arrangement_reserved_byte */
    zarn_bw_write_ue(&lp.w, b_temporal ? 0 : 1); /* repetition_period */
    zarn_bw_write1(&lp.w, 0);                    /* extension flag */
    return local_finish(&lp, w, ZARN_SEI_FRAME_PACKING);
}

int zarn_sei_ref_marking_repeat_write(zarn_encoder *h, zarn_bit_writer *w, int frame_num, int mmco_count,
                                 const int *difference_of_pic_nums)
{
    const zarn_sps *sps = h->sps;
    local_payload lp;
    local_start(&lp);
    zarn_bw_write1(&lp.w, 0); /* original_idr_flag */
    /* frame_num is coded modulo MaxFrameNum, as in the slice header. */
    uint32_t max_frame_num = 1u << sps->i_log2_max_frame_num;
    zarn_bw_write_ue(&lp.w, (uint32_t)frame_num & (max_frame_num - 1));
    if (!sps->b_frame_mbs_only)
        zarn_bw_write1(&lp.w, 0); /* original_field_pic_flag */
    mmco_count = zarn_clip3(mmco_count, 0, ZARN_REF_MAX);
    zarn_bw_write1(&lp.w, mmco_count > 0); /* adaptive_ref_pic_marking_mode_flag */
    if (mmco_count > 0) {
        for (int i = 0; i < mmco_count; i++) {
            zarn_bw_write_ue(&lp.w, 1); /* unmark a short-term picture */
            zarn_bw_write_ue(&lp.w, difference_of_pic_nums[i] - 1);
        }
        zarn_bw_write_ue(&lp.w, 0);
    }
    return local_finish(&lp, w, ZARN_SEI_DEC_REF_PIC_MARKING);
}

/* ---- Filler and AVC-Intra ------------------------------------------------------ */

void zarn_filler_payload_write(zarn_encoder *h, zarn_bit_writer *w, int count)
{
    zarn_bw_realign(w);
    if (count > 0)
        put_bytes(w, NULL, count, 0xff);
    zarn_bw_rbsp_trailing(w);
    zarn_bw_flush(w);
}

int zarn_avcintra_umid_sei_write(zarn_encoder *h)
{
    uint8_t data[497];
    memset(data, 0xff, sizeof(data));
    memcpy(data, avcintra_uuid, 16);
    memcpy(data + 16, "UMID", 4);
    static const struct {
        uint8_t i_pos, i_value;
    } fields[] = {
        {20, 0x13}, {22, 0},    {23, 0},    {25, 0},    {26, 0},    {28, 0x14}, {30, 0}, {31, 0},
        {33, 0},    {34, 0},    {36, 0x60}, {41, 0x22}, {60, 0x62}, {62, 0},    {63, 0}, {65, 0},
        {66, 0},    {68, 0x63}, {70, 0},    {71, 0},    {73, 0},    {74, 0},
    };
    for (int i = 0; i < ZARN_ARRAY_SIZE(fields); i++)
        data[fields[i].i_pos] = fields[i].i_value;
    return zarn_sei_message_write(&h->out.writer, data, sizeof(data), ZARN_SEI_USER_DATA_UNREGISTERED);
}

#define AVCINTRA_VANC_MAX 6000

int zarn_avcintra_vanc_sei_write(zarn_encoder *h, int size)
{
    if (size > AVCINTRA_VANC_MAX) {
        zarn_log_message(h, ZARN_LOG_ERROR, "AVC-Intra SEI is too large (%d)\n", size);
        return -1;
    }
    if (size < 0)
        return -1;
    /* Whole-size buffer: the 20 header bytes fit even in a shorter payload. */
    uint8_t data[AVCINTRA_VANC_MAX];
    memset(data, 0xff, size);
    memcpy(data, avcintra_uuid, 16);
    memcpy(data + 16, "VANC", 4);
    return zarn_sei_message_write(&h->out.writer, data, size, ZARN_SEI_USER_DATA_UNREGISTERED);
}
