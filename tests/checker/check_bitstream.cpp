/*
 * check_bitstream.cpp: the bitstream family (the NAL escape kernel).
 *
 * Reference form: the escaping rule of H.264 7.4.1 with a count of the zero
 * bytes written: a 0x03 goes before any byte 0x00..0x03 that follows two
 * written zeros, and the 0x03 resets the count. Payloads are followed by the 64
 * bytes of 0xff that the NAL closing writes, and the destination has the 32
 * bytes of slack that the block-copying members may write past their output.
 */
#include "tests/checker/checker.h"
#include "common/bitstream.h"

#define PAYLOAD_MAX 2048
#define SOURCE_TAIL 64 /* 0xff bytes after every payload */
#define DEST_SLACK 32  /* members may write this far past their output */
#define DEST_SIZE (PAYLOAD_MAX * 3 / 2 + 8 + DEST_SLACK)

namespace {

size_t reference_escape(uint8_t *dst, const uint8_t *src, size_t n)
{
    size_t out = 0;
    int zeros = 0;
    for (size_t i = 0; i < n; i++) {
        if (zeros == 2 && src[i] <= 3) {
            dst[out++] = 3;
            zeros = 0;
        }
        dst[out++] = src[i];
        zeros = src[i] ? 0 : zeros + 1;
    }
    return out;
}

enum {
    PAYLOAD_RANDOM,     /* any byte */
    PAYLOAD_LOW,        /* mostly zeros, the rest 1..4 */
    PAYLOAD_ZEROS,      /* nothing but zeros */
    PAYLOAD_SPARSE,     /* random bytes with pairs of zeros at random places */
    PAYLOAD_KINDS
};

const char *payload_name(int kind)
{
    static const char *const names[PAYLOAD_KINDS] = {"random", "low", "zeros", "sparse"};
    return names[kind];
}

void fill_payload(checker_run *run, int kind, uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        switch (kind) {
        case PAYLOAD_RANDOM: p[i] = (uint8_t)checker_rand(run); break;
        case PAYLOAD_LOW: p[i] = checker_rand_range(run, 0, 2) ? 0 : (uint8_t)checker_rand_range(run, 1, 4); break;
        case PAYLOAD_ZEROS: p[i] = 0; break;
        default: p[i] = (uint8_t)checker_rand_range(run, 1, 255); break;
        }
    }
    if (kind == PAYLOAD_SPARSE)
        for (int k = checker_rand_range(run, 0, 8); k > 0 && n >= 3; k--) {
            size_t at = (size_t)checker_rand_range(run, 0, (int)n - 3);
            p[at] = p[at + 1] = 0;
            p[at + 2] = (uint8_t)checker_rand_range(run, 0, 4);
        }
}

void check_bitstream(checker_run *run)
{
    zarn_bitstream_kernels portable, member;
    zarn_bitstream_kernels_init(0, &portable);
    zarn_bitstream_kernels_init(run->cpu, &member);

    checker_buffer src, want, out_p, out_m;
    checker_buffer_init(&src, PAYLOAD_MAX + SOURCE_TAIL + 16);
    checker_buffer_init(&want, DEST_SIZE);
    checker_buffer_init(&out_p, DEST_SIZE + 16);
    checker_buffer_init(&out_m, DEST_SIZE + 16);

    checker_slot s;
    if (checker_slot_begin(run, &s, (const void *)member.emulation_prevent,
                           (const void *)portable.emulation_prevent, zarn_bitstream_kernel_name,
                           "emulation_prevent")) {
        for (int it = 0; it < 4 * checker_iterations(run); it++) {
            int kind = it % PAYLOAD_KINDS;
            /* short payloads often: the first two bytes and the ends are special */
            size_t n = (size_t)(it % 3 ? checker_rand_range(run, 0, 40) : checker_rand_range(run, 0, PAYLOAD_MAX));
            int src_off = checker_rand_range(run, 0, 15);
            int dst_off = checker_rand_range(run, 0, 15);
            uint8_t *payload = src.data + src_off;
            fill_payload(run, kind, payload, n);
            memset(payload + n, 0xff, SOURCE_TAIL);
            checker_inputs(run, "%s payload of %d bytes, source offset %d, destination offset %d",
                           payload_name(kind), (int)n, src_off, dst_off);

            size_t want_n = reference_escape(want.data, payload, n);
            checker_fill_bytes(run, out_p.data, DEST_SIZE + 16);
            memcpy(out_m.data, out_p.data, DEST_SIZE + 16);
            checker_buffer_arm(&out_p);
            checker_buffer_arm(&out_m);

            uint8_t *dst_p = out_p.data + dst_off;
            uint8_t *end_p = portable.emulation_prevent(dst_p, payload, payload + n);
            checker_expect_int(run, &s, 0, "bytes written", end_p - dst_p, (int64_t)want_n);
            checker_expect_bytes(run, &s, 0, "escaped payload", dst_p, want.data, want_n);
            /* the portable kernel writes nothing past its output */
            checker_expect_bytes(run, &s, 0, "bytes after the output", dst_p + want_n,
                                 out_m.data + dst_off + want_n, DEST_SIZE + 16 - dst_off - want_n);
            checker_expect_guard(run, &s, 0, &out_p);
            if (s.b_distinct) {
                uint8_t *dst_m = out_m.data + dst_off;
                uint8_t *end_m = member.emulation_prevent(dst_m, payload, payload + n);
                checker_expect_int(run, &s, 1, "bytes written", end_m - dst_m, end_p - dst_p);
                checker_expect_bytes(run, &s, 1, "escaped payload", dst_m, dst_p, want_n);
                checker_expect_guard(run, &s, 1, &out_m);
            }
        }
        size_t n = 1500;
        fill_payload(run, PAYLOAD_RANDOM, src.data, n);
        memset(src.data + n, 0xff, SOURCE_TAIL);
        checker_bench(run, &s, member.emulation_prevent, portable.emulation_prevent, [&](auto fn) {
            return (int64_t)(fn(out_p.data, src.data, src.data + n) - out_p.data);
        });
    }

    checker_buffer_free(&src);
    checker_buffer_free(&want);
    checker_buffer_free(&out_p);
    checker_buffer_free(&out_m);
}

} // namespace

CHECKER_FAMILY(bitstream, "bitstream", check_bitstream)
