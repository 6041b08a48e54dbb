/*
 * ratecontrol_mbtree.cpp: the MB-tree statistics file. A first pass saves, for
 * every frame coded as a reference, the per-macroblock QP offsets the tree gave
 * it; a later pass loads them in place of running the tree, resampled when it
 * codes another resolution.
 *
 * Record: one slice-type byte (0 P, 1 B, 2 I), then one big-endian signed
 * 16-bit offset in 8.8 fixed point per macroblock of the first pass. Records
 * are in coding order; the file has no header.
 *
 * The file is outside input: a short record, a type that fits no frame or a
 * grid out of range is refused with a message, never trusted.
 */
#include "encoder/ratecontrol.h"
#include "encoder/internal.h"
#include "encoder/set.h"
#include "encoder/slicetype.h"
#include "common/cpu.h"

#include <errno.h>
#include <stdarg.h>
#include <sys/stat.h>

/* The largest picture side a file grid may describe (in pixels). */
#define MBTREE_SIDE_MAX 16384

static void rc_log(zarn_encoder *h, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void rc_log(zarn_encoder *h, const char *fmt, ...)
{
    char text[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    zarn_log_message(h, ZARN_LOG_ERROR, "%s", text);
}

static char *name_with_suffix(const char *name, const char *suffix)
{
    const size_t a = strlen(name), b = strlen(suffix);
    char *s = (char *)zarn_alloc_aligned(a + b + 1);
    if (s) {
        memcpy(s, name, a);
        memcpy(s + a, suffix, b + 1);
    }
    return s;
}

/* ---- Files ------------------------------------------------------------------------------ */

int zarn_mbtree_output_open(zarn_encoder *h, const char *stats_name)
{
    zarn_ratecontrol *rc = h->rc;
    rc->mbtree_temp_name = name_with_suffix(stats_name, ".mbtree.temp");
    rc->mbtree_final_name = name_with_suffix(stats_name, ".mbtree");
    if (!rc->mbtree_temp_name || !rc->mbtree_final_name)
        return -1;
    rc->mbtree_out_file = zarn_fopen_utf8(rc->mbtree_temp_name, "wb");
    if (!rc->mbtree_out_file) {
        rc_log(h, "ratecontrol_init: can't open mbtree stats file\n");
        return -1;
    }
    return 0;
}

int zarn_mbtree_input_open(zarn_encoder *h, const char *stats_name)
{
    zarn_ratecontrol *rc = h->rc;
    char *name = name_with_suffix(stats_name, ".mbtree");
    if (!name)
        return -1;
    rc->mbtree_in_file = zarn_fopen_utf8(name, "rb");
    zarn_free_aligned(name);
    if (!rc->mbtree_in_file) {
        rc_log(h, "ratecontrol_init: can't open mbtree stats file\n");
        return -1;
    }
    return 0;
}

static int is_regular_file(FILE *f)
{
    struct stat st;
    /* A type that cannot be told is taken for a file. */
    return fstat(fileno(f), &st) || S_ISREG(st.st_mode);
}

int zarn_mbtree_output_close(zarn_encoder *h, int b_complete)
{
    zarn_ratecontrol *rc = h->rc;
    int ret = 0;
    if (rc->mbtree_out_file) {
        const int regular = is_regular_file(rc->mbtree_out_file);
        /* Only a file whose every byte reached the disk takes the final name;
         * otherwise the temporary stays for the user to see. */
        const int flushed = fflush(rc->mbtree_out_file) == 0 && !ferror(rc->mbtree_out_file);
        const int closed = fclose(rc->mbtree_out_file) == 0;
        rc->mbtree_out_file = NULL;
        if (!flushed || !closed) {
            rc_log(h, "MB-tree stats file \"%s\" could not be written (%s); it is left as it is\n",
                   rc->mbtree_temp_name, strerror(errno));
            ret = -1;
        } else if (regular && b_complete) {
            remove(rc->mbtree_final_name);
            if (zarn_rename_utf8(rc->mbtree_temp_name, rc->mbtree_final_name)) {
                rc_log(h, "failed to rename \"%s\" to \"%s\"\n", rc->mbtree_temp_name, rc->mbtree_final_name);
                ret = -1;
            }
        }
    }
    zarn_free_aligned(rc->mbtree_temp_name);
    zarn_free_aligned(rc->mbtree_final_name);
    rc->mbtree_temp_name = rc->mbtree_final_name = NULL;
    return ret;
}

void zarn_mbtree_reader_free(zarn_ratecontrol *rc)
{
    if (rc->mbtree_in_file)
        fclose(rc->mbtree_in_file);
    rc->mbtree_in_file = NULL;
    for (int i = 0; i < 2; i++) {
        zarn_free_aligned(rc->mbtree_read_buffers[i]);
        zarn_free_aligned(rc->mbtree_rescale_rows[i]);
        zarn_free_aligned(rc->mbtree_rescale_weights[i]);
        zarn_free_aligned(rc->mbtree_rescale_first[i]);
        rc->mbtree_read_buffers[i] = NULL;
        rc->mbtree_rescale_rows[i] = NULL;
        rc->mbtree_rescale_weights[i] = NULL;
        rc->mbtree_rescale_first[i] = NULL;
    }
}

/* ---- Grid ---------------------------------------------------------------------------------- */

/* Triangle filter from src to dst positions of one axis (linear interpolation,
 * widened by the scale factor when shrinking). */
static int rescale_axis_init(zarn_ratecontrol *rc, int a, float src, float dst, int srci, int dsti)
{
    const int taps = src > dst ? 1 + (2 * srci + dsti - 1) / dsti : 3;
    const float inc = src / dst;
    const float dmul = inc > 1 ? dst / src : 1;
    float centre = 0.5f * inc - 0.5f;
    rc->mbtree_rescale_taps[a] = taps;
    rc->mbtree_rescale_weights[a] = (float *)zarn_alloc_array((int64_t)taps * dsti, sizeof(float));
    rc->mbtree_rescale_first[a] = (int *)zarn_alloc_array(dsti, sizeof(int));
    if (!rc->mbtree_rescale_weights[a] || !rc->mbtree_rescale_first[a])
        return -1;
    for (int j = 0; j < dsti; j++) {
        const int p = (int)(centre - (taps - 2) * 0.5f);
        float *w = &rc->mbtree_rescale_weights[a][j * taps];
        float sum = 0;
        rc->mbtree_rescale_first[a][j] = p;
        for (int k = 0; k < taps; k++) {
            w[k] = ZARN_MAX(1 - fabsf(p + k - centre) * dmul, 0.0f);
            sum += w[k];
        }
        const float norm = sum > 0 ? 1.0f / sum : 0.0f;
        for (int k = 0; k < taps; k++)
            w[k] *= norm;
        centre += inc;
    }
    return 0;
}

int zarn_mbtree_grid_setup(zarn_encoder *h, int file_width, int file_height)
{
    zarn_ratecontrol *rc = h->rc;
    const zarn_param *p = &h->param;
    if (file_width < 1 || file_height < 1 || file_width > MBTREE_SIDE_MAX || file_height > MBTREE_SIDE_MAX) {
        rc_log(h, "MB-tree stats: first-pass resolution %dx%d is out of range\n", file_width, file_height);
        return -1;
    }
    const float src[2] = {file_width / 16.0f, file_height / 16.0f};
    const float dst[2] = {p->i_width / 16.0f, p->i_height / 16.0f};
    /* The first pass coded with the same interlacing (the statistics reader
     * checks it), so both grids count rows as the pictures do. */
    const int srci[2] = {(file_width + 15) / 16, zarn_sps_height_in_mbs(p, file_height)};
    const int dsti[2] = {(p->i_width + 15) / 16, zarn_sps_height_in_mbs(p, p->i_height)};
    const int64_t count = (int64_t)srci[0] * srci[1];
    rc->mbtree_file_mb_count = (int)count;
    rc->mbtree_read_buffers[0] = (uint16_t *)zarn_alloc_array(count, sizeof(uint16_t));
    if (!rc->mbtree_read_buffers[0])
        return -1;
    if (p->i_b_pyramid && p->rc.b_stat_read) {
        rc->mbtree_read_buffers[1] = (uint16_t *)zarn_alloc_array(count, sizeof(uint16_t));
        if (!rc->mbtree_read_buffers[1])
            return -1;
    }
    rc->mbtree_read_index = -1;
    rc->mbtree_file_grid[0] = file_width;
    rc->mbtree_file_grid[1] = file_height;
    if (srci[0] == dsti[0] && srci[1] == dsti[1])
        return 0;

    rc->mbtree_needs_rescale = 1;
    rc->mbtree_rescale_rows[0] = (float *)zarn_alloc_array(count, sizeof(float));
    rc->mbtree_rescale_rows[1] = (float *)zarn_alloc_array((int64_t)dsti[0] * srci[1], sizeof(float));
    if (!rc->mbtree_rescale_rows[0] || !rc->mbtree_rescale_rows[1])
        return -1;
    for (int a = 0; a < 2; a++)
        if (rescale_axis_init(rc, a, src[a], dst[a], srci[a], dsti[a]) < 0)
            return -1;
    rc->mbtree_file_grid[0] = srci[0];
    rc->mbtree_file_grid[1] = srci[1];
    return 0;
}

int zarn_mbtree_files_setup(zarn_encoder *h)
{
    const zarn_param *p = &h->param;
    zarn_ratecontrol *rc = h->rc;
    if (p->rc.b_stat_read) {
        /* The statistics reader left the first pass's size in the grid. */
        if (zarn_mbtree_input_open(h, p->rc.psz_stat_in) < 0)
            return -1;
        return zarn_mbtree_grid_setup(h, rc->mbtree_file_grid[0], rc->mbtree_file_grid[1]);
    }
    if (zarn_mbtree_output_open(h, p->rc.psz_stat_out) < 0)
        return -1;
    return zarn_mbtree_grid_setup(h, p->i_width, p->i_height);
}

/* ---- Writing ------------------------------------------------------------------------------ */

int zarn_mbtree_frame_write(zarn_encoder *h)
{
    zarn_ratecontrol *rc = h->rc;
    const zarn_frame *fenc = h->fenc;
    const int n = h->mb.i_size_in_mbs;
    uint16_t *out = rc->mbtree_read_buffers[0];
    for (int i = 0; i < n; i++) {
        /* An offset of 128 or more would wrap and flip sign in 16 bits. */
        const float v = fenc->f_mb_qp_offset[i] * 256;
        const int q = v >= 32767.0f ? 32767 : v <= -32768.0f ? -32768 : (int)v;
        const uint16_t u = (uint16_t)q;
        out[i] = (uint16_t)((u >> 8) | (u << 8));
    }
    const uint8_t type = (uint8_t)h->sh.i_type;
    if (fwrite(&type, 1, 1, rc->mbtree_out_file) < 1 || fwrite(out, sizeof(uint16_t), (size_t)n, rc->mbtree_out_file) < (size_t)n) {
        rc_log(h, "ratecontrol_end: stats file could not be written to\n");
        return -1;
    }
    return 0;
}

/* ---- Reading ------------------------------------------------------------------------------ */

static intptr_t aq_call(intptr_t h, intptr_t frame, intptr_t offsets)
{
    zarn_aq_frame_offsets((zarn_encoder *)h, (zarn_frame *)frame, (const float *)offsets);
    return 0;
}

/* Reads records until one of the wanted type; at most one is held back for
 * the frame that comes next in input order (B-pyramid). */
static int read_records(zarn_encoder *h, int wanted)
{
    zarn_ratecontrol *rc = h->rc;
    for (;;) {
        const int index = ++rc->mbtree_read_index;
        uint16_t *buf = rc->mbtree_read_buffers[index];
        uint8_t type;
        if (fread(&type, 1, 1, rc->mbtree_in_file) < 1 ||
            fread(buf, sizeof(uint16_t), (size_t)rc->mbtree_file_mb_count, rc->mbtree_in_file) <
                (size_t)rc->mbtree_file_mb_count) {
            rc_log(h, "Incomplete MB-tree stats file.\n");
            return -1;
        }
        if (type == wanted)
            return 0;
        /* Without B-pyramid there is no second buffer: a valid file never
         * needs one, so a mismatch there is the file's fault. */
        if (index == 1 || !rc->mbtree_read_buffers[1]) {
            rc_log(h, "MB-tree frametype %d doesn't match actual frametype %d.\n", type, wanted);
            return -1;
        }
    }
}

static inline float record_value(uint16_t raw)
{
    return (int16_t)(uint16_t)((raw >> 8) | (raw << 8)) * 0.00390625f;
}

static void rescale_record(zarn_encoder *h, const uint16_t *buf, float *dst)
{
    zarn_ratecontrol *rc = h->rc;
    const int gw = rc->mbtree_file_grid[0], gh = rc->mbtree_file_grid[1];
    const int w = h->mb.i_width_in_mbs, ht = h->mb.i_height_in_mbs;
    float *rows0 = rc->mbtree_rescale_rows[0], *rows1 = rc->mbtree_rescale_rows[1];
    for (int i = 0; i < gw * gh; i++)
        rows0[i] = record_value(buf[i]);
    const int taps0 = rc->mbtree_rescale_taps[0], taps1 = rc->mbtree_rescale_taps[1];
    for (int r = 0; r < gh; r++)
        for (int x = 0; x < w; x++) {
            const float *wt = &rc->mbtree_rescale_weights[0][x * taps0];
            float sum = 0;
            for (int k = 0; k < taps0; k++)
                sum += rows0[r * gw + zarn_clip3(rc->mbtree_rescale_first[0][x] + k, 0, gw - 1)] * wt[k];
            rows1[r * w + x] = sum;
        }
    for (int x = 0; x < w; x++)
        for (int y = 0; y < ht; y++) {
            const float *wt = &rc->mbtree_rescale_weights[1][y * taps1];
            float sum = 0;
            for (int k = 0; k < taps1; k++)
                sum += rows1[zarn_clip3(rc->mbtree_rescale_first[1][y] + k, 0, gh - 1) * w + x] * wt[k];
            dst[y * w + x] = sum;
        }
}

int zarn_ratecontrol_mbtree_read(zarn_encoder *h, zarn_frame *frame, float *offsets)
{
    zarn_ratecontrol *rc = h->rc;
    /* A frame past the first pass has no entry and no record: it gets the
     * offsets of plain AQ. */
    if (frame->i_frame < 0 || frame->i_frame >= rc->num_entries || !rc->entries ||
        !rc->entries[frame->i_frame].b_reference) {
        zarn_call_on_aligned_stack(aq_call, (intptr_t)h, (intptr_t)frame, (intptr_t)offsets);
        return 0;
    }
    const int wanted = rc->entries[frame->i_frame].i_slice_type;
    if (rc->mbtree_read_index < 0 && read_records(h, wanted) < 0)
        return -1;

    const uint16_t *buf = rc->mbtree_read_buffers[rc->mbtree_read_index];
    if (rc->mbtree_needs_rescale) {
        rescale_record(h, buf, frame->f_mb_qp_offset);
    } else {
        for (int i = 0; i < rc->mbtree_file_mb_count; i++)
            frame->f_mb_qp_offset[i] = record_value(buf[i]);
    }
    if (h->frames.b_have_lowres)
        for (int i = 0; i < h->mb.i_size_in_mbs; i++)
            frame->i_inv_qscale_weight[i] = zarn_inv_qscale_fix8(frame->f_mb_qp_offset[i]);
    rc->mbtree_read_index--;
    return 0;
}
