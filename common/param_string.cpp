/*
 * param_string.cpp: the options string, one line of key=value items that the
 * identification SEI carries and the two-pass statistics file compares. Decoders,
 * analysis tools and a later pass read it, so keys, order and number formats are
 * fixed.
 */
#include "common/common.h"

#include <stdarg.h>

/* Appends with a bound. With no buffer it only counts, so the block can be sized
 * exactly first: floats, zone strings and out-of-range values have no useful
 * upper length. */
typedef struct string_writer {
    // Null during the counting pass. In the writing pass it is the block that zarn_param_to_string
    // returns, so the writer never frees it.
    char *buffer;
    // Capacity in bytes including the terminating zero; 0 in the counting pass.
    size_t size;
    size_t length; /* what the whole line needs, even past size */
} string_writer;

// Once length reaches size, vsnprintf gets a null pointer and room 0, which the C standard allows:
// it stores nothing and still returns the length the text needs. Counting and writing therefore
// share this one path.
ZARN_PRINTF(2, 3) static void append(string_writer *w, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    char *at = w->length < w->size ? w->buffer + w->length : NULL;
    size_t room = w->length < w->size ? w->size - w->length : 0;
    int n = vsnprintf(at, room, fmt, args);
    va_end(args);
    // vsnprintf returns a negative value on an encoding error; cast to size_t, that would wrap
    // length, so a failed item adds nothing.
    if (n > 0)
        w->length += (size_t)n;
}

/* A name from a list, or the number itself when the value has no name. */
static void append_name(string_writer *w, const char *fmt_name, const char *fmt_number,
                        const char * const *names, int count, int value)
{
    // The range tests must come before the lookup, as value may lie outside the list. An empty
    // entry counts as having no name, so its number is printed.
    if (value >= 0 && value < count && names[value][0])
        append(w, fmt_name, names[value]);
    else
        append(w, fmt_number, value);
}

// Runs once to count and once to write, so its output must depend on nothing but its arguments.
// From cabac on, each item brings its own leading space; the items before it end with one instead.
static void write_options(string_writer *w, const zarn_param *p, int with_resolution)
{
    if (with_resolution) {
        append(w, "%dx%d ", p->i_width, p->i_height);
        append(w, "fps=%u/%u ", p->i_fps_num, p->i_fps_den);
        append(w, "timebase=%u/%u ", p->i_timebase_num, p->i_timebase_den);
        append(w, "bitdepth=%d ", ZARN_BIT_DEPTH);
    }
    // Left out entirely when off, and it ends with a space because cabac follows without one.
    if (p->b_opencl)
        append(w, "opencl=%d ", p->b_opencl);
    append(w, "cabac=%d", p->b_cabac);
    append(w, " ref=%d", p->i_frameref);
    append(w, " deblock=%d:%d:%d", p->b_deblock, p->i_deblock_alpha_offset, p->i_deblock_beta_offset);
    // The # flag adds the 0x prefix to nonzero values only: masks 0x3 and 0 print as 0x3:0.
    append(w, " analyse=%#x:%#x", p->analyse.intra_partitions, p->analyse.inter_partitions);
    append_name(w, " me=%s", " me=%d", zarn_motion_est_names, 5, p->analyse.i_me);
    append(w, " subme=%d", p->analyse.i_subme);
    append(w, " psy=%d", p->analyse.b_psy);
    if (p->analyse.b_psy) {
        append(w, " fade_compensate=%.2f", (double)p->rc.f_fade_compensate);
        append(w, " psy_rd=%.2f:%.2f", (double)p->analyse.f_psy_rd, (double)p->analyse.f_psy_rd_trellis);
    }
    append(w, " mixed_ref=%d", p->analyse.b_mixed_refs);
    append(w, " me_range=%d", p->analyse.i_me_range);
    append(w, " chroma_me=%d", p->analyse.b_chroma_me);
    append(w, " trellis=%d", p->analyse.i_trellis);
    append(w, " 8x8dct=%d", p->analyse.b_8x8dct);
    append(w, " cqm=%d", p->i_cqm);
    append(w, " deadzone=%d,%d", p->analyse.i_deadzone[0], p->analyse.i_deadzone[1]);
    append(w, " fast_pskip=%d", p->analyse.b_fast_pskip);
    append(w, " chroma_qp_offset=%d", p->analyse.i_chroma_qp_offset);
    append(w, " threads=%d", p->i_threads);
    append(w, " lookahead_threads=%d", p->i_lookahead_threads);
    append(w, " sliced_threads=%d", p->b_sliced_threads);
    // Zero leaves the item out, here and for the four slice limits below.
    if (p->i_slices)
        append(w, " slices=%d", p->i_slices);
    if (p->i_slices_max)
        append(w, " slices_max=%d", p->i_slices_max);
    if (p->i_slice_max_size)
        append(w, " slice_max_size=%d", p->i_slice_max_size);
    if (p->i_slice_max_mbs)
        append(w, " slice_max_mbs=%d", p->i_slice_max_mbs);
    if (p->i_slice_min_mbs)
        append(w, " slice_min_mbs=%d", p->i_slice_min_mbs);
    append(w, " nr=%d", p->analyse.i_nr);
    append(w, " decimate=%d", p->analyse.b_dct_decimate);
    // Real interlacing wins over the fake flag, and b_tff matters only when b_interlaced is set.
    append(w, " interlaced=%s", p->b_interlaced ? (p->b_tff ? "tff" : "bff")
                                : p->b_fake_interlaced ? "fake" : "0");
    append(w, " bluray_compat=%d", p->b_bluray_compat);
    if (p->b_stitchable)
        append(w, " stitchable=%d", p->b_stitchable);
    append(w, " constrained_intra=%d", p->b_constrained_intra);
    append(w, " fgo=%d", p->analyse.i_fgo);
    append(w, " bframes=%d", p->i_bframes);
    if (p->i_bframes)
        append(w, " b_pyramid=%d b_adapt=%d b_bias=%d direct=%d weightb=%d open_gop=%d", p->i_b_pyramid,
               p->i_b_adapt, p->i_b_bias, p->analyse.i_direct, p->analyse.b_weightb, p->b_open_gop);
    // Negative values are printed as 0.
    append(w, " weightp=%d", ZARN_MAX(p->analyse.i_weightp, 0));
    if (p->i_keyint == ZARN_KEYINT_INFINITE)
        append(w, " keyint=infinite");
    else
        append(w, " keyint=%d", p->i_keyint);
    append(w, " keyint_min=%d scenecut=%d intra_refresh=%d", p->i_keyint_min, p->i_scenecut,
           p->b_intra_refresh);
    if (p->rc.b_mbtree || p->rc.i_vbv_bufsize)
        append(w, " rc_lookahead=%d", p->rc.i_rc_lookahead);

    const int b_abr = p->rc.i_rc_mode == ZARN_RC_ABR;
    const int b_crf = p->rc.i_rc_mode == ZARN_RC_CRF;
    // Reading statistics takes precedence over the bitrate test. Without them, bitrate 5000 with
    // vbv_maxrate 5000 gives cbr, and with 6000 gives abr.
    const char *method = b_abr ? (p->rc.b_stat_read ? "2pass"
                                  : p->rc.i_bitrate == p->rc.i_vbv_maxrate ? "cbr" : "abr")
                         : b_crf ? "crf" : "cqp";
    append(w, " rc=%s mbtree=%d", method, p->rc.b_mbtree);
    if (b_abr || b_crf) {
        if (b_crf)
            append(w, " crf=%.4f", (double)p->rc.f_crf);
        else
            append(w, " bitrate=%d ratetol=%.1f", p->rc.i_bitrate, (double)p->rc.f_ratetol);
        // The arrays are printed in index order 2, 0, 1: i_qp_min_type {10, 12, 8} gives
        // qpmin=8:10:12.
        append(w, " qcomp=%.2f qpmin=%d:%d:%d qpmax=%d:%d:%d qpstep=%d", (double)p->rc.f_qcomp,
               p->rc.i_qp_min_type[2], p->rc.i_qp_min_type[0], p->rc.i_qp_min_type[1],
               p->rc.i_qp_max_type[2], p->rc.i_qp_max_type[0], p->rc.i_qp_max_type[1], p->rc.i_qp_step);
        if (p->rc.b_stat_read)
            append(w, " cplxblur=%.1f qblur=%.1f", (double)p->rc.f_cplxblur, (double)p->rc.f_qblur);
        if (p->rc.i_vbv_bufsize) {
            append(w, " vbv_maxrate=%d vbv_bufsize=%d", p->rc.i_vbv_maxrate, p->rc.i_vbv_bufsize);
            if (b_crf)
                append(w, " crf_max=%.1f", (double)p->rc.f_crf_max);
        }
    } else if (p->rc.i_rc_mode == ZARN_RC_CQP) {
        append(w, " qp=%d", p->rc.i_qp_constant);
    }
    // Outside the rate-mode branches, so constant QP with a VBV buffer size prints these items
    // too.
    if (p->rc.i_vbv_bufsize) {
        append_name(w, " nal_hrd=%s", " nal_hrd=%d", zarn_nal_hrd_names, 3, p->i_nal_hrd);
        append(w, " filler=%d", p->rc.b_filler);
    }
    // One nonzero edge is enough to print all four.
    if (p->crop_rect.i_left || p->crop_rect.i_top || p->crop_rect.i_right || p->crop_rect.i_bottom)
        append(w, " crop_rect=%u,%u,%u,%u", p->crop_rect.i_left, p->crop_rect.i_top, p->crop_rect.i_right,
               p->crop_rect.i_bottom);
    // Zero is a real value here; only a negative one omits the item.
    if (p->i_frame_packing >= 0)
        append(w, " frame-packing=%d", p->i_frame_packing);

    /* Lossless constant QP has no use for the remaining rate-control items. */
    if (p->rc.i_rc_mode == ZARN_RC_CQP && p->rc.i_qp_constant == 0)
        return;

    append(w, " ip_ratio=%.2f", (double)p->rc.f_ip_factor);
    if (p->i_bframes && !p->rc.b_mbtree)
        append(w, " pb_ratio=%.2f", (double)p->rc.f_pb_factor);
    append(w, " aq=%d", p->rc.i_aq_mode);
    // Extends the aq item without a space, as in aq=1:0.80, so nothing may be appended between the
    // two.
    if (p->rc.i_aq_mode)
        append(w, ":%.2f", (double)p->rc.f_aq_strength);
    // The zone string wins over the zone count, which leaves only the bare word zones.
    if (p->rc.psz_zones)
        append(w, " zones=%s", p->rc.psz_zones);
    else if (p->rc.i_zones)
        append(w, " zones");
}

// Returns a block from zarn_alloc_aligned that the caller owns, or null when allocation fails.
char *zarn_param_to_string(const zarn_param *p, int with_resolution)
{
    string_writer measure = {NULL, 0, 0};
    write_options(&measure, p, with_resolution);

    // The extra byte holds the terminating zero: a 7-character line needs size 8, or vsnprintf
    // would cut its last character.
    string_writer w = {NULL, measure.length + 1, 0};
    w.buffer = (char *)zarn_alloc_aligned((int64_t)w.size);
    if (!w.buffer)
        return NULL;
    // Keeps the result a valid empty string even if no append stores anything.
    w.buffer[0] = '\0';
    // The options must not change between the two passes; a longer second line would be cut at
    // size.
    write_options(&w, p, with_resolution);
    return w.buffer;
}
