/*
 * decoder.h: the reference decoder of the end-to-end tests: libavcodec's H.264
 * decoder on one thread, fed one access unit per packet, with every message at
 * error level kept as a complaint.
 */
#ifndef ZARN_E2E_DECODER_H
#define ZARN_E2E_DECODER_H

#include <stdint.h>

#include <string>
#include <vector>

#include "tests/support/clip.h"

namespace e2e {

struct DecodedPicture {
    int64_t pts = 0;
    char type = '?';         /* 'I', 'P', 'B' from the decoder */
    bool key = false;
    int packet_size = -1;    /* size of the packet the picture came from */
    bool interlaced = false, top_field_first = false;
    bool corrupt = false;    /* flagged corrupt or with decode errors */
    int depth = 0;
    bool rgb = false;        /* planar GBR output */
    Frame frame;             /* planes in coded order (Y Cb Cr or G B R) */
};

struct DecodeResult {
    std::vector<DecodedPicture> pictures; /* in output order */
    std::string complaints;               /* decoder messages at error level, failed calls */
};

struct AccessUnit {
    const uint8_t *data;
    int size;
    int64_t pts, dts;
};

/* Decodes the access units in order and drains the decoder; with portable,
 * libavcodec runs its portable code only (no processor-specific members). */
DecodeResult decode_stream(const std::vector<AccessUnit> &units, bool portable = false);

} // namespace e2e

#endif
