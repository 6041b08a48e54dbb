/*
 * bitstream.cpp: NAL framing, the portable escape kernel and the bitstream
 * kernel table.
 */
#include "common/context.h"

// Turns a NAL payload into a framed unit and supplies the writer's ue(v) length table.
// zarn_nal_write_unit calls the escape kernel through h->bitstream_kernels, so
// zarn_bitstream_kernels_init must have filled that table first. The name lookup maps a kernel
// pointer back to its name.
const uint8_t zarn_bw_ue_size[256] = {
#define S2(x) x, x
#define S4(x) S2(x), S2(x)
#define S8(x) S4(x), S4(x)
#define S16(x) S8(x), S8(x)
#define S32(x) S16(x), S16(x)
#define S64(x) S32(x), S32(x)
#define S128(x) S64(x), S64(x)
    0, 1, S2(3), S4(5), S8(7), S16(9), S32(11), S64(13), S128(15),
#undef S2
#undef S4
#undef S8
#undef S16
#undef S32
#undef S64
#undef S128
};

/* A 0x03 goes before every byte 0x00..0x03 that follows two written zero bytes;
 * the inserted byte itself counts as written. */
static uint8_t *emulation_prevent(uint8_t *dst, const uint8_t *src, const uint8_t *end)
{
    // The first two bytes go unchecked, so the look-back below reads only payload output, not the
    // header or start code.
    if (src < end)
        *dst++ = *src++;
    if (src < end)
        *dst++ = *src++;
    while (src < end) {
        // Payload 00 00 00 00 becomes 00 00 03 00 00: the inserted 3 breaks the zero run.
        if (*src <= 3 && !dst[-1] && !dst[-2])
            *dst++ = 3;
        *dst++ = *src++;
    }
    return dst;
}

static const zarn_kernel_name portable_names[] = {
    {(const void *)emulation_prevent, "emulation_prevent"},
};

const char *zarn_bitstream_kernel_name(const void *fn)
{
    const char *name = zarn_kernel_name_lookup(portable_names, ZARN_ARRAY_SIZE(portable_names), fn);
    if (!name)
        name = zarn_kernel_name_lookup(zarn_bitstream_kernel_names_x86,
                                       zarn_bitstream_kernel_names_x86_count, fn);
    return name;
}

void zarn_bitstream_kernels_init(uint32_t cpu, zarn_bitstream_kernels *table)
{
    memset(table, 0, sizeof(*table));
    table->emulation_prevent = emulation_prevent;
    // Runs last, so that an x86 kernel chosen for cpu can replace the portable one.
    zarn_bitstream_kernels_init_x86(cpu, table);
}

int zarn_nal_write_unit(zarn_encoder *h, uint8_t *dst, zarn_nal *nal)
{
    uint8_t *start = dst;
    if (h->param.b_annexb) {
        if (nal->b_four_byte_start_code)
            *dst++ = 0x00;
        *dst++ = 0x00;
        *dst++ = 0x00;
        *dst++ = 0x01;
    } else {
        dst += 4; /* the length goes here once it is known */
    }
    *dst++ = (uint8_t)((nal->i_ref_idc << 5) | nal->i_type);
    dst = h->bitstream_kernels.emulation_prevent(dst, nal->p_payload, nal->p_payload + nal->i_payload);
    int size = (int)(dst - start);
    if (!h->param.b_annexb) {
        // Counts header, payload and inserted bytes but not itself: 10 payload bytes without
        // escapes give length 11, size 15.
        uint32_t length = (uint32_t)(size - 4);
        start[0] = (uint8_t)(length >> 24);
        start[1] = (uint8_t)(length >> 16);
        start[2] = (uint8_t)(length >> 8);
        start[3] = (uint8_t)length;
    }
    // From here nal describes dst, so framing it again would escape the framed bytes.
    nal->i_payload = size;
    nal->p_payload = start;
    return size;
}
