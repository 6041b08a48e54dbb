/*
 * container.cpp: what the Matroska, Flash Video and MP4 outputs share: the AVC
 * decoder configuration record built from the header units, the growing
 * buffers of the element and tag writers, and closing a stream with every
 * failure counted.
 */
#include "frontend/output/output.h"

uint8_t *avc_decoder_config_record(const zarn_nal *nal, int *size)
{
    const int sps_len = nal[0].i_payload - OUTPUT_NAL_PREFIX;
    const int pps_len = nal[1].i_payload - OUTPUT_NAL_PREFIX;
    /* the SPS bytes 1 to 3 are read; both lengths are 16-bit fields */
    if (sps_len < 4 || pps_len < 1 || sps_len > 0xFFFF || pps_len > 0xFFFF)
        return NULL;
    const uint8_t *sps = nal[0].p_payload + OUTPUT_NAL_PREFIX;
    const uint8_t *pps = nal[1].p_payload + OUTPUT_NAL_PREFIX;
    uint8_t *r = (uint8_t *)malloc(sps_len + pps_len + 11);
    if (!r)
        return NULL;
    r[0] = 1;      /* configurationVersion */
    r[1] = sps[1]; /* profile_idc */
    r[2] = sps[2]; /* constraint flags */
    r[3] = sps[3]; /* level_idc */
    r[4] = 0xFF;   /* 4-byte NAL lengths */
    r[5] = 0xE1;   /* one SPS */
    r[6] = (uint8_t)(sps_len >> 8);
    r[7] = (uint8_t)sps_len;
    memcpy(r + 8, sps, sps_len);
    r[8 + sps_len] = 1; /* one PPS */
    r[9 + sps_len] = (uint8_t)(pps_len >> 8);
    r[10 + sps_len] = (uint8_t)pps_len;
    memcpy(r + 11 + sps_len, pps, pps_len);
    *size = sps_len + pps_len + 11;
    return r;
}

int output_buffer_reserve(uint8_t **data, uint32_t *capacity, uint64_t need)
{
    if (need <= *capacity)
        return 0;
    if (need > UINT32_MAX)
        return -1;
    uint64_t cap = *capacity ? *capacity : 16;
    while (cap < need)
        cap *= 2;
    if (cap > UINT32_MAX)
        cap = UINT32_MAX;
    uint8_t *grown = (uint8_t *)realloc(*data, cap);
    if (!grown)
        return -1;
    *data = grown;
    *capacity = (uint32_t)cap;
    return 0;
}

int output_is_seekable(FILE *f)
{
    return is_regular_file(f);
}

int output_close_stream(FILE *f)
{
    if (!f)
        return 0;
    /* a full disk or a closed pipe shows only when the buffer goes out */
    int failed = fflush(f) || ferror(f);
    if (fclose(f))
        failed = 1;
    return failed ? -1 : 0;
}
