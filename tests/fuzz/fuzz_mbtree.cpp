/*
 * Fuzz target: the MB-tree statistics reader. The first bytes choose the
 * first pass's size, B-pyramid and the frame types of its statistics; the rest
 * is the file. Every frame is read in input order until the reader refuses.
 */
#include "encoder/internal.h"
#include "encoder/ratecontrol.h"

#include <stdarg.h>
#include <stdio.h>

static void quiet(void *, int, const char *, va_list) {}

// Opens the encoder and obtains one frame on the first call, then returns the same pair each time.
// State left in them carries over to the next input.
static zarn_encoder *encoder_once(zarn_frame **frame)
{
    static zarn_encoder *h;
    static zarn_frame *f;
    if (!h) {
        zarn_param p;
        zarn_param_default(&p);
        p.i_width = 64;
        p.i_height = 48;
        p.i_threads = 1;
        p.rc.i_rc_mode = ZARN_RC_CQP;
        p.rc.b_mbtree = 0;
        p.rc.i_aq_mode = 0;
        p.i_scenecut = 0;
        p.i_b_adapt = 0;
        p.analyse.i_weightp = 0;
        p.analyse.i_subme = 5;
        p.analyse.i_trellis = 0;
        p.pf_log = quiet;
        h = zarn_encoder_open(&p);
        if (!h)
            __builtin_trap();
        // Set on the open encoder, because the open call itself was given CQP without AQ.
        h->param.rc.i_aq_mode = ZARN_AQ_VARIANCE;
        h->param.rc.f_aq_strength = 0;
        h->param.rc.b_stat_read = 1;
        f = zarn_frame_obtain(h, 0);
    }
    *frame = f;
    return h;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    zarn_frame *frame;
    zarn_encoder *h = encoder_once(&frame);
    zarn_ratecontrol *rc = h->rc;
    // Even sizes from 8 to 518: bytes 28 and 20 give 64x48, the encoder's own size.
    const int width = 8 + data[0] * 2, height = 8 + data[1] * 2;
    h->param.i_b_pyramid = data[2] & 1;
    const int entries = 1 + data[3] % 32;
    data += 4;
    size -= 4;
    if (size < (size_t)entries)
        return 0;
    rc->entries = (zarn_rc_stats_entry *)zarn_alloc_array(entries, sizeof(zarn_rc_stats_entry));
    memset(rc->entries, 0, entries * sizeof(zarn_rc_stats_entry));
    rc->num_entries = entries;
    for (int i = 0; i < entries; i++) {
        // One byte sets both fields: 7 gives slice type 1 and, as 7 % 4 is 3, no reference.
        rc->entries[i].i_slice_type = data[i] % 3;
        rc->entries[i].b_reference = data[i] % 4 != 3;
    }
    data += entries;
    size -= entries;
    // fmemopen may refuse a length of 0, so an empty rest is opened with length 1.
    rc->mbtree_in_file = fmemopen(size ? (void *)data : (void *)"", size ? size : 1, "rb");
    if (rc->mbtree_in_file && zarn_mbtree_grid_setup(h, width, height) == 0) {
        // Runs two frames past the entries: with 3 entries, frames 3 and 4 are asked for too,
        // unless a read fails earlier.
        for (int i = 0; i < entries + 2; i++) {
            frame->i_frame = i;
            if (zarn_ratecontrol_mbtree_read(h, frame, NULL) < 0)
                break;
        }
    }
    zarn_mbtree_reader_free(rc);
    // The encoder outlives this call, so the rescale flag, entries and count are reset before the
    // next input.
    rc->mbtree_needs_rescale = 0;
    zarn_free_aligned(rc->entries);
    rc->entries = NULL;
    rc->num_entries = 0;
    return 0;
}
