/*
 * ratecontrol.cpp: rate-control set-up and tear-down, zones, the VBV and HRD
 * set-up, and the hand-over of the running values between frame contexts.
 * The frame QP is in ratecontrol_frame.cpp, row control in
 * ratecontrol_row.cpp, the statistics file in ratecontrol_stats.cpp and the
 * two-pass plan in ratecontrol_2pass.cpp.
 */
#include "encoder/ratecontrol.h"
#include "encoder/internal.h"

// Builds the rate-control records at open, one per thread, fills the first from the parameters and
// copies it to the others, then passes running values between records as frames move through the
// threads. The set-up fixes the basic rates first because the configure step reads them, goes on
// to start values, predictors, zones and statistics files, and clones last. The clones share the
// first record's heap blocks, so one release on the first record serves the whole array. A set-up
// that fails after the array exists discards its output files, releases the record and leaves
// h->rc NULL.
static void rc_free(zarn_ratecontrol *rc);

/* A set-up that fails leaves no output behind: the files it created hold
 * nothing of an encode, and their names go with them. */
static void outputs_discard(zarn_ratecontrol *rc)
{
    // The stream is closed before the removal, as some platforms refuse to delete an open file.
    // Setting the pointer to NULL keeps rc_free, which runs next on the failure path, from closing
    // the stream a second time.
    if (rc->stats_out_file) {
        fclose(rc->stats_out_file);
        rc->stats_out_file = NULL;
        remove(rc->stats_temp_name);
    }
    if (rc->mbtree_out_file) {
        fclose(rc->mbtree_out_file);
        rc->mbtree_out_file = NULL;
        remove(rc->mbtree_temp_name);
    }
    // rc_free releases stats_temp_name but not these two names, so a failed set-up has to release
    // them here.
    zarn_free_aligned(rc->mbtree_temp_name);
    zarn_free_aligned(rc->mbtree_final_name);
    rc->mbtree_temp_name = rc->mbtree_final_name = NULL;
}

/* ---- Zones --------------------------------------------------------------------- */

static void zone_param_free(void *p)
{
    zarn_free_aligned(p);
}

#define ZONE_CALLER_TEXTS (ZARN_OPTS_PREINFO | ZARN_OPTS_POSTINFO | ZARN_OPTS_PREOPT | ZARN_OPTS_POSTOPT)

/* Texts are not settings a zone changes: the copy an option of the zone made
 * goes at once (the parser does not release the one it replaces, so a text
 * option given twice would leave the first copy behind), and the zone's
 * record points at the encoder's texts again, which are not the zone's to
 * release. */
static void zone_texts_drop(zarn_param *zone, const zarn_param *encoder)
{
    zarn_param_release_texts_over(zone, encoder);
    zone->i_opts &= ~ZONE_CALLER_TEXTS;
}

/* One zone's text: "start,end[,q=qp|,b=factor][,option=value...]". */
static int zone_parse_one(zarn_encoder *h, zarn_ratecontrol_zone *z, char *text)
{
    int len = 0;
    z->param = NULL;
    z->f_bitrate_factor = 1.0f;
    z->b_qp_forced = 0;
    z->i_forced_qp = 0;
    // The longer forms are tried first: the bare "start,end" would match them too and leave "q=20"
    // to be read as an option. The %n is not counted in the result and is stored once all before
    // it has matched, so "0,99,q=20,ref=3" gives 3 with len 9, and the options start at ",ref=3".
    if (sscanf(text, "%d,%d,q=%d%n", &z->i_start, &z->i_end, &z->i_forced_qp, &len) >= 3)
        z->b_qp_forced = 1;
    else if (sscanf(text, "%d,%d,b=%f%n", &z->i_start, &z->i_end, &z->f_bitrate_factor, &len) >= 3)
        z->b_qp_forced = 0;
    else if (sscanf(text, "%d,%d%n", &z->i_start, &z->i_end, &len) >= 2)
        z->b_qp_forced = 0;
    else {
        zarn_log_message(h, ZARN_LOG_ERROR, "invalid zone: \"%s\"\n", text);
        return -1;
    }
    char *rest = text + len;
    // With no options the zone keeps a NULL param, which zones_parse later replaces with the
    // settings of zone 0.
    if (!*rest)
        return 0;
    z->param = (zarn_param *)zarn_alloc_aligned(sizeof(zarn_param));
    if (!z->param)
        return -1;
    // The copy is shallow: its text pointers are still the encoder's, which is why texts need the
    // special handling below.
    memcpy(z->param, &h->param, sizeof(zarn_param));
    z->param->pf_free_self = zone_param_free;
    z->param->i_opts &= ~ZONE_CALLER_TEXTS;
    int ret = 0;
    while (*rest) {
        // Skips the comma left in front of the first option, and empty options such as ",," as
        // well.
        if (*rest == ',') {
            rest++;
            continue;
        }
        char *end = strchr(rest, ',');
        // The text is cut up in place, so the caller must pass a writable copy. An option without
        // "=" reaches the parser with a NULL value.
        if (end)
            *end = 0;
        char *value = strchr(rest, '=');
        if (value)
            *value++ = 0;
        const int refused = zarn_param_set_by_name(z->param, rest, value) < 0;
        zone_texts_drop(z->param, &h->param);
        if (refused) {
            zarn_log_message(h, ZARN_LOG_ERROR, "invalid zone param: %s = %s\n", rest,
                             value ? value : "");
            ret = -1;
            // Leaves the loop instead of returning, so that the text release below runs on failure
            // too. The record stays in z->param for zones_parse to free.
            break;
        }
        if (!end)
            break;
        rest = end + 1;
    }
    /* The zone's record keeps the encoder's texts and their flags. */
    zarn_param_release_texts_over(z->param, &h->param);
    return ret;
}

// Collects the zones from the text or from the caller's array into a temporary array, checks them
// all, then copies them behind a default zone. Returns 0 with rc->zones untouched when there are
// none. The text is used when i_zones is 0; otherwise the array takes precedence.
static int zones_parse(zarn_encoder *h, zarn_ratecontrol *rc)
{
    zarn_param *p = &h->param;
    zarn_ratecontrol_zone *user = NULL;
    int count = 0;
    int ret = -1;

    if (p->rc.psz_zones && !p->rc.i_zones) {
        char *text = zarn_strdup_aligned(p->rc.psz_zones);
        if (!text)
            return -1;
        // One zone more than there are slashes: "0,9/10,19" gives 2. A trailing slash therefore
        // counts an empty zone, which zone_parse_one refuses.
        count = 1;
        for (char *c = text; *c; c++)
            count += *c == '/';
        user = (zarn_ratecontrol_zone *)zarn_alloc_array(count, sizeof(*user));
        if (!user) {
            zarn_free_aligned(text);
            return -1;
        }
        memset(user, 0, count * sizeof(*user));
        char *tok = text;
        int i = 0;
        for (; i < count; i++) {
            char *slash = strchr(tok, '/');
            if (slash)
                *slash = 0;
            if (zone_parse_one(h, &user[i], tok) < 0)
                break;
            tok = slash ? slash + 1 : tok + strlen(tok);
        }
        zarn_free_aligned(text);
        if (i < count) {
            // Includes entry i itself, since a zone refused for one of its options has already
            // allocated its param.
            for (int j = 0; j <= i && j < count; j++)
                zarn_free_aligned(user[j].param);
            zarn_free_aligned(user);
            return -1;
        }
    } else if (p->rc.i_zones > 0) {
        count = p->rc.i_zones;
        user = (zarn_ratecontrol_zone *)zarn_alloc_array(count, sizeof(*user));
        if (!user)
            return -1;
        for (int i = 0; i < count; i++) {
            const zarn_zone *z = &p->rc.zones[i];
            user[i].i_start = z->i_start;
            user[i].i_end = z->i_end;
            user[i].b_qp_forced = z->b_force_qp;
            user[i].i_forced_qp = z->i_qp;
            user[i].f_bitrate_factor = z->f_bitrate_factor;
            // The caller's record is taken by pointer, not copied. Once it is in rc->zones,
            // rc_free releases it through its pf_free_self, if it has one.
            user[i].param = z->param;
        }
    } else {
        return 0;
    }

    for (int i = 0; i < count; i++) {
        zarn_ratecontrol_zone *z = &user[i];
        // Both ends are inclusive, so start == end is a valid zone of one frame. Overlapping zones
        // are not refused.
        if (z->i_start < 0 || z->i_end < z->i_start) {
            zarn_log_message(h, ZARN_LOG_ERROR, "invalid zone: start=%d end=%d\n", z->i_start, z->i_end);
            goto fail;
        }
        /* The QP scale of the build: a forced QP outside it is a typing
         * error, and its distance to the frame QP would overflow. */
        if (z->b_qp_forced && (z->i_forced_qp < 0 || z->i_forced_qp > ZARN_QP_MAX)) {
            zarn_log_message(h, ZARN_LOG_ERROR, "invalid zone: qp=%d\n", z->i_forced_qp);
            goto fail;
        }
        /* NaN compares false with everything: it must fail this test too. */
        if (!z->b_qp_forced && !(z->f_bitrate_factor > 0 && isfinite(z->f_bitrate_factor))) {
            zarn_log_message(h, ZARN_LOG_ERROR, "invalid zone: bitrate_factor=%f\n", z->f_bitrate_factor);
            goto fail;
        }
    }

    // Entry 0 is a default zone over all frame numbers with factor 1.0, and the user's zones
    // follow from index 1.
    rc->i_zones = count + 1;
    rc->zones = (zarn_ratecontrol_zone *)zarn_alloc_array(rc->i_zones, sizeof(*rc->zones));
    if (!rc->zones)
        goto fail;
    rc->zones[0].i_start = 0;
    rc->zones[0].i_end = INT_MAX;
    rc->zones[0].b_qp_forced = 0;
    rc->zones[0].i_forced_qp = 0;
    rc->zones[0].f_bitrate_factor = 1.0f;
    // Zone 0 holds its own snapshot of the encoder settings, so they remain available when a zone
    // with other settings ends. It also stands in for each zone that brought no options.
    rc->zones[0].param = (zarn_param *)zarn_alloc_aligned(sizeof(zarn_param));
    if (!rc->zones[0].param) {
        // The entries after zone 0 are not filled yet. Clearing the pointer keeps rc_free from
        // walking them.
        zarn_free_aligned(rc->zones);
        rc->zones = NULL;
        rc->i_zones = 0;
        goto fail;
    }
    memcpy(rc->zones[0].param, &h->param, sizeof(zarn_param));
    // Zone 0's record is shared between zones, so it has no release callback; rc_free frees it by
    // name, once.
    rc->zones[0].param->pf_free_self = NULL;
    for (int i = 0; i < count; i++) {
        rc->zones[i + 1] = user[i];
        if (!rc->zones[i + 1].param)
            rc->zones[i + 1].param = rc->zones[0].param;
    }
    ret = 0;
// Success passes here as well, with ret 0: the temporary array goes in both cases. The params are
// freed just on failure, and just when they were made from the text, as those of an array still
// belong to the caller.
fail:
    if (ret < 0 && p->rc.psz_zones && !p->rc.i_zones)
        for (int i = 0; i < count; i++)
            zarn_free_aligned(user[i].param);
    zarn_free_aligned(user);
    return ret;
}

/* ---- Set-up and tear-down ---------------------------------------------------------- */

static void predictor_init(zarn_rc_predictor *p, float floor, float coeff)
{
    // With a weight of 1 and no offset, the first prediction is coeff x complexity / qscale; the
    // frame-size predictors start with coeff 2, the row predictors with 0.25.
    p->coeff_floor = floor;
    p->coeff_sum = coeff;
    p->weight_sum = 1.0f;
    p->decay_rate = 0.5f;
    p->offset_sum = 0.0f;
}

/* Bits needed for v (v = 0 counts as 1). */
static int bit_length(uint32_t v)
{
    return 32 - __builtin_clz(v ? v : 1);
}

// The builtin is undefined for 0, so 0 is given the full width of 64.
static int zarn_ctz64(uint64_t v)
{
    return v ? __builtin_ctzll(v) : 64;
}

// Turns the CRF and VBV parameters into the values the frame QP works with. It reads fps, qcomp,
// bitrate, i_size_in_mbs and b_2pass from the record, so these must be set first. A
// reconfiguration of a two-pass encode changes nothing, and without both a VBV rate and a buffer
// size just the CRF constant is set.
void zarn_ratecontrol_configure(zarn_encoder *h, int init)
{
    zarn_ratecontrol *rc = h->rc;
    if (!init && rc->b_2pass)
        return;
    if (h->param.rc.i_rc_mode == ZARN_RC_CRF) {
        const double base = (double)rc->i_size_in_mbs * (h->param.i_bframes ? 120 : 80);
        // Uses the parameter's qcomp, because rc->qcomp is 1 under MB-tree. With f_qcomp 0.6 the
        // QP moves up by 0.4 x 13.5 = 5.4, while the power above the fraction becomes base^0 = 1.
        const double m = h->param.rc.b_mbtree ? (1.0 - h->param.rc.f_qcomp) * 13.5 : 0.0;
        rc->crf_constant = pow(base, 1.0 - rc->qcomp) /
                           zarn_qp_to_qscale((float)(h->param.rc.f_crf + m + ZARN_QP_BD_OFFSET));
    }

    zarn_param *p = &h->param;
    if (p->rc.i_vbv_maxrate <= 0 || p->rc.i_vbv_bufsize <= 0)
        return;
    // b_cbr_like is still 0 at open, as it is decided at the end of this function. On a
    // reconfiguration it makes the maximum rate follow a changed bitrate.
    if (rc->b_cbr_like)
        p->rc.i_vbv_maxrate = p->rc.i_bitrate;
    // Kilobits per frame: 2500 kbit/s at 25 fps gives 100, the smallest buffer accepted.
    const int one_frame = (int)(p->rc.i_vbv_maxrate / rc->fps);
    if (p->rc.i_vbv_bufsize < one_frame) {
        p->rc.i_vbv_bufsize = one_frame;
        zarn_log_message(h, ZARN_LOG_WARNING, "VBV buffer size cannot be smaller than one frame, using %d kbit\n",
                         p->rc.i_vbv_bufsize);
    }
    const int64_t unit = p->i_avcintra_class ? 1024 : 1000;
    int64_t size = p->rc.i_vbv_bufsize * unit;
    int64_t rate = p->rc.i_vbv_maxrate * unit;
    zarn_hrd_params *hrd = &h->sps->vui.hrd;

    if (p->i_nal_hrd) {
        // The HRD values of the SPS are fixed at open, so the function leaves here before it
        // touches them or the VBV values of the record.
        if (!init) {
            zarn_log_message(h, ZARN_LOG_WARNING, "VBV parameters cannot be changed when NAL HRD is in use\n");
            return;
        }
        hrd->i_cpb_cnt = 1;
        hrd->b_cbr_hrd = p->i_nal_hrd == ZARN_NAL_HRD_CBR;
        hrd->i_time_offset_length = 0;
        // The field holds the rate in units of 2^(6 + scale), and the trailing zero bits choose
        // the scale. 8000000 has 9 of them: scale 3, value 15625, exact. 2500000 has 5: scale 0,
        // value 39062, and the unscaled rate becomes 2499968, slightly below the request.
        hrd->i_bit_rate_scale = zarn_clip3(zarn_ctz64((uint64_t)rate) - 6, 0, 15);
        hrd->i_bit_rate_value = (int)(rate >> (hrd->i_bit_rate_scale + 6));
        hrd->i_bit_rate_unscaled = hrd->i_bit_rate_value << (hrd->i_bit_rate_scale + 6);
        hrd->i_cpb_size_scale = zarn_clip3(zarn_ctz64((uint64_t)size) - 4, 0, 15);
        hrd->i_cpb_size_value = (int)(size >> (hrd->i_cpb_size_scale + 4));
        hrd->i_cpb_size_unscaled = hrd->i_cpb_size_value << (hrd->i_cpb_size_scale + 4);
        const zarn_vui *vui = &h->sps->vui;
        const double ticks = vui->i_num_units_in_tick ? (double)vui->i_time_scale / vui->i_num_units_in_tick : 0;
        // The cap keeps a very large keyint within uint32_t range before the cast; its 31 bits are
        // also the longest length allowed below.
        const uint32_t max_cpb = (uint32_t)ZARN_MIN(p->i_keyint * 0.5 * ticks, 2147483647.0);
        const uint32_t max_dpb = (uint32_t)(vui->i_max_dec_frame_buffering * 0.5 * ticks);
        // Time to fill the buffer in 90 kHz ticks: a buffer of two seconds gives 180000, which
        // needs 18 bits, so the length becomes 20.
        const uint32_t max_delay = (uint32_t)(90000.0 * hrd->i_cpb_size_unscaled / hrd->i_bit_rate_unscaled + 0.5);
        hrd->i_initial_cpb_removal_delay_length = 2 + zarn_clip3(bit_length(max_delay), 4, 22);
        hrd->i_cpb_removal_delay_length = zarn_clip3(bit_length(max_cpb), 4, 31);
        hrd->i_dpb_output_delay_length = zarn_clip3(bit_length(max_dpb), 4, 31);
        // From here on the VBV works with the rounded values, so that it models the same buffer
        // the stream announces.
        size = hrd->i_cpb_size_unscaled;
        rate = hrd->i_bit_rate_unscaled;
    }
    hrd->i_bit_rate_unscaled = (int)rate;
    hrd->i_cpb_size_unscaled = (int)size;
    if (rc->b_cbr_like)
        rc->bitrate = (double)p->rc.i_bitrate * unit;

    rc->vbv_rate_per_frame = rate / rc->fps;
    rc->vbv_maxrate_bps = (double)rate;
    rc->vbv_size_bits = (double)size;
    rc->b_tiny_vbv = size < 1.1 * rc->vbv_rate_per_frame;
    // 1 means no damping, reached when the maximum rate is at least 1.5 times the bitrate. With
    // equal rates, a buffer of 25 frames gives 1 - 0.02 x 0.5 = 0.99 and one of a single frame
    // 0.75. The MAX around the bitrate avoids a division by zero when none is set.
    rc->cbr_damping = 1 - (rc->vbv_rate_per_frame / size * 0.5) *
                              ZARN_MAX(0, 1.5 - rc->vbv_rate_per_frame * rc->fps / ZARN_MAX(rc->bitrate, 1));
    if (p->rc.i_rc_mode == ZARN_RC_CRF && p->rc.f_crf_max) {
        rc->crf_max_increment = p->rc.f_crf_max - p->rc.f_crf;
        if (rc->crf_max_increment <= 0) {
            zarn_log_message(h, ZARN_LOG_WARNING, "CRF max must be greater than CRF\n");
            rc->crf_max_increment = 0;
        }
    }
    // The fill is set at open alone, so a reconfiguration does not reset the running buffer state.
    if (init) {
        // A value above 1 is an amount in kbit, not a fraction: 1800 with a buffer of 2000 becomes
        // 0.9. The next step raises the fill to at least one frame's share of the buffer.
        if (p->rc.f_vbv_init > 1)
            p->rc.f_vbv_init = (float)zarn_clip3f(p->rc.f_vbv_init / p->rc.i_vbv_bufsize, 0, 1);
        p->rc.f_vbv_init = (float)zarn_clip3f(ZARN_MAX(p->rc.f_vbv_init, rc->vbv_rate_per_frame / size), 0, 1);
        // The fill is counted in bits times the time scale, which lets it stay an integer; divide
        // by i_time_scale to get bits.
        rc->vbv_fill_final = rc->vbv_fill_final_min =
            (int64_t)(size * (double)p->rc.f_vbv_init * h->sps->vui.i_time_scale);
        rc->b_vbv = 1;
        rc->b_cbr_like = !rc->b_2pass && p->rc.i_rc_mode == ZARN_RC_ABR && p->rc.i_vbv_maxrate <= p->rc.i_bitrate;
    }
}

// Euclid's algorithm; the result is positive when both arguments are.
static int64_t gcd64(int64_t a, int64_t b)
{
    while (b) {
        const int64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

/* The 90 kHz fraction of the buffering-period arithmetic, kept exact. */
static int hrd_time_setup(zarn_encoder *h, zarn_ratecontrol *rc)
{
    const zarn_hrd_params *hrd = &h->sps->vui.hrd;
    const int64_t num = 90000;
    const int64_t den = (int64_t)hrd->i_bit_rate_unscaled * h->sps->vui.i_time_scale;
    // A zero rate or time scale would leave no valid fraction, so the set-up is refused.
    if (den <= 0)
        return -1;
    const int64_t g = gcd64(num, den);
    // This equals g. For 8000000 bit/s and a time scale of 50, g is 10000 and 90000 reduces to 9.
    rc->hrd_time_divisor = 90000 / (num / g);
    // Adding logarithms tests whether buffer size x reduced numerator x time scale fits in 63 bits
    // without forming the product, which could itself overflow.
    if (log2((double)hrd->i_cpb_size_unscaled) + log2(90000.0 / rc->hrd_time_divisor) +
            log2((double)h->sps->vui.i_time_scale) >=
        63) {
        zarn_log_message(h, ZARN_LOG_ERROR, "HRD with very large timescale and bufsize not supported\n");
        return -1;
    }
    return 0;
}

int zarn_ratecontrol_init(zarn_encoder *h)
{
    zarn_param *p = &h->param;
    /* A record per frame thread or per slice thread. */
    const int threads = ZARN_MAX(h->param.i_threads, 1);

    // Declared ahead of the gotos, since C++ does not allow a jump past an initialised variable in
    // the same scope.
    int qp, slots;
    if (p->rc.i_rc_mode == ZARN_RC_CRF && p->rc.b_stat_read) {
        zarn_log_message(h, ZARN_LOG_ERROR, "constant rate-factor is incompatible with 2pass.\n");
        return -1;
    }
    zarn_ratecontrol *rc = (zarn_ratecontrol *)zarn_alloc_array(threads, sizeof(zarn_ratecontrol));
    if (!rc)
        return -1;
    // The failure path relies on the zeros: pointers not yet set must read as NULL in
    // outputs_discard and rc_free.
    memset(rc, 0, threads * sizeof(zarn_ratecontrol));
    h->rc = rc;

    // CRF counts as b_abr as well. A constant-QP encode that reads statistics has neither b_abr
    // nor b_2pass set.
    rc->b_abr = p->rc.i_rc_mode != ZARN_RC_CQP && !p->rc.b_stat_read;
    rc->b_2pass = p->rc.i_rc_mode == ZARN_RC_ABR && p->rc.b_stat_read;
    rc->fps = p->i_fps_num && p->i_fps_den ? (double)p->i_fps_num / p->i_fps_den : 25.0;
    if (p->rc.b_mbtree) {
        // Written into the parameters before the zones copy them and before the P/B offset is
        // taken, which becomes 6 x log2(1) = 0.
        p->rc.f_pb_factor = 1.0f;
        rc->qcomp = 1.0;
    } else {
        rc->qcomp = p->rc.f_qcomp;
    }
    rc->bitrate = (double)p->rc.i_bitrate * (p->i_avcintra_class ? 1024 : 1000);
    rc->ratetol = p->rc.f_ratetol;
    rc->i_size_in_mbs = h->mb.i_size_in_mbs;
    rc->prev_anchor_type = -1;
    // Stays at 1 when the configure step returns early for lack of a VBV, so it must be set before
    // that call.
    rc->cbr_damping = 1.0;

    zarn_ratecontrol_configure(h, 1);
    if (p->i_nal_hrd && rc->b_vbv && hrd_time_setup(h, rc) < 0)
        goto fail;

    if (rc->ratetol < 0.01) {
        zarn_log_message(h, ZARN_LOG_WARNING, "bitrate tolerance too small, using .01\n");
        rc->ratetol = 0.01;
    }
    h->mb.b_qp_varies = rc->b_vbv || p->rc.i_aq_mode > 0;
    if (rc->b_abr) {
        const double start_qp = (p->rc.i_rc_mode == ZARN_RC_CRF ? p->rc.f_crf : 24) + ZARN_QP_BD_OFFSET;
        // The start QP enters with a weight of 0.01: accum / norm gives exactly that QP at first,
        // yet it hardly counts once real frames are added.
        rc->anchor_qp_norm = 0.01;
        rc->anchor_qp_accum = start_qp * 0.01;
        rc->complexity_qscale_sum = 0.01 * pow(7.0e5, rc->qcomp) * pow(rc->i_size_in_mbs, 0.5);
        rc->target_bits_window = rc->bitrate / rc->fps;
        rc->prev_anchor_type = ZARN_SLICE_TYPE_I;
    }

    rc->qp_offset_ip = 6.0f * log2f(p->rc.f_ip_factor);
    rc->qp_offset_pb = 6.0f * log2f(p->rc.f_pb_factor);
    qp = p->rc.i_qp_constant;
    rc->qp_constant[ZARN_SLICE_TYPE_P] = qp;
    rc->qp_constant[ZARN_SLICE_TYPE_I] = zarn_clip3((int)(qp - rc->qp_offset_ip + 0.5), 0, ZARN_QP_MAX);
    rc->qp_constant[ZARN_SLICE_TYPE_B] = zarn_clip3((int)(qp + rc->qp_offset_pb + 0.5), 0, ZARN_QP_MAX);
    h->mb.i_ip_offset = (int)(rc->qp_offset_ip + 0.5);

    // The largest QP step as a qscale ratio: 6 QP double the qscale, so a step of 4 gives about
    // 1.59.
    rc->qscale_step = pow(2.0, p->rc.i_qp_step / 6.0);
    rc->qscale_prev = zarn_qp_to_qscale(26);

    // Five predictors per slot: slot 0, plus one slot per slice thread. Four slice threads make 5
    // slots and 26 predictors, the last being the one b_from_p_predictor points at. It lies in the
    // same block and must not be freed on its own.
    slots = (p->b_sliced_threads ? p->i_threads : 0) + 1;
    rc->size_predictors = (zarn_rc_predictor *)zarn_alloc_array(slots * 5 + 1, sizeof(zarn_rc_predictor));
    if (!rc->size_predictors)
        goto fail;
    for (int i = 0; i < slots * 5; i++)
        predictor_init(&rc->size_predictors[i], 0.5f, 2.0f);
    rc->b_from_p_predictor = &rc->size_predictors[slots * 5];
    *rc->b_from_p_predictor = rc->size_predictors[ZARN_SLICE_TYPE_P];
    for (int t = 0; t < 3; t++) {
        const float start_qp =
            (float)((p->rc.i_rc_mode == ZARN_RC_CRF ? p->rc.f_crf : 24) + ZARN_QP_BD_OFFSET);
        rc->qscale_prev_by_type[t] = zarn_qp_to_qscale(start_qp);
        rc->qscale_min[t] = zarn_qp_to_qscale((float)p->rc.i_qp_min_type[t]);
        rc->qscale_max[t] = zarn_qp_to_qscale((float)p->rc.i_qp_max_type[t]);
        for (int j = 0; j < 2; j++)
            predictor_init(&rc->row_predictors[t][j], 0.0625f, 0.25f);
    }

    if (zones_parse(h, rc) < 0) {
        zarn_log_message(h, ZARN_LOG_ERROR, "failed to parse zones\n");
        goto fail;
    }

    if (p->rc.b_stat_read) {
        // The entries must be read before the curve fit, which plans over them.
        if (zarn_rc_stats_read(h, rc) < 0)
            goto fail;
        if (p->rc.i_rc_mode == ZARN_RC_ABR && zarn_rc_twopass_curve_fit(h, rc) < 0)
            goto fail;
    }
    if (p->rc.b_stat_write && zarn_rc_stats_open_out(h, rc) < 0)
        goto fail;
    if (p->rc.b_mbtree && (p->rc.b_stat_read || p->rc.b_stat_write) && zarn_mbtree_files_setup(h) < 0)
        goto fail;

    for (int i = 0; i < threads; i++) {
        zarn_encoder *t = h->thread[i] ? h->thread[i] : h;
        t->rc = &rc[i];
        if (i) {
            // A plain struct copy: size_predictors, zones and entries stay shared between the
            // records, while the embedded row_predictors become separate. Nothing may fail after
            // this point, as the failure path clears h->rc alone.
            rc[i] = rc[0];
            memcpy(&t->param, &h->param, sizeof(zarn_param));
            t->mb.b_qp_varies = h->mb.b_qp_varies;
            t->mb.i_ip_offset = h->mb.i_ip_offset;
        }
    }
    return 0;

fail:
    // Must run before rc_free, which releases the temporary name needed for the removal.
    outputs_discard(rc);
    rc_free(rc);
    h->rc = NULL;
    return -1;
}

// Takes the first record of the array, since that pointer is the allocation itself. NULL is
// accepted, so destroy also works after a failed set-up.
static void rc_free(zarn_ratecontrol *rc)
{
    if (!rc)
        return;
    if (rc->zones) {
        // Zones without settings of their own share this pointer, so they are skipped in the loop
        // and the record is freed once, after it.
        zarn_param *zone0 = rc->zones[0].param;
        for (int i = 1; i < rc->i_zones; i++)
            if (rc->zones[i].param != zone0 && rc->zones[i].param &&
                rc->zones[i].param->pf_free_self)
                rc->zones[i].param->pf_free_self(rc->zones[i].param);
        zarn_free_aligned(zone0);
        zarn_free_aligned(rc->zones);
    }
    if (rc->stats_out_file)
        fclose(rc->stats_out_file);
    zarn_free_aligned(rc->stats_temp_name);
    zarn_free_aligned(rc->size_predictors);
    zarn_free_aligned(rc->entries);
    zarn_mbtree_reader_free(rc);
    zarn_free_aligned(rc);
}

void zarn_ratecontrol_destroy(zarn_encoder *h)
{
    if (h->rc) {
        // Both outputs are closed while the record still holds their streams and names. The
        // MB-tree file counts as complete when the pass had no failure or held frames and reached
        // the first pass's frame count; without statistics num_entries is 0 and that last test
        // passes.
        zarn_rc_stats_close(h, h->rc);
        zarn_mbtree_output_close(h, !h->rc->b_pass_incomplete && !h->rc->b_frames_held &&
                                        h->i_frame >= h->rc->num_entries);
    }
    rc_free(h->rc);
    h->rc = NULL;
}

/* ---- Frame threads --------------------------------------------------------------------- */

void zarn_ratecontrol_thread_sync(zarn_encoder *cur, zarn_encoder *prev, zarn_encoder *next)
{
    zarn_ratecontrol *c = cur->rc;
    zarn_ratecontrol_take_staged_switch(cur);
    // The values the next frame's QP decision builds on come from the context that started the
    // frame before. With a single context cur equals prev and they are already in place.
    if (cur != prev) {
        zarn_ratecontrol *p = prev->rc;
        c->anchor_qp_accum = p->anchor_qp_accum;
        c->anchor_qp_norm = p->anchor_qp_norm;
        c->satd_current = p->satd_current;
        c->qscale_from_equation = p->qscale_from_equation;
        memcpy(c->qscale_prev_by_type, p->qscale_prev_by_type, sizeof(c->qscale_prev_by_type));
        c->prev_anchor_type = p->prev_anchor_type;
        c->recent_complexity_sum = p->recent_complexity_sum;
        c->recent_complexity_count = p->recent_complexity_count;
        c->i_bframes = p->i_bframes;
        c->zone_prev = p->zone_prev;
        c->mbtree_read_index = p->mbtree_read_index;
        // A reconfiguration writes these values to one record, so they travel from context to
        // context along with the frames.
        c->bitrate = p->bitrate;
        c->vbv_size_bits = p->vbv_size_bits;
        c->vbv_rate_per_frame = p->vbv_rate_per_frame;
        c->vbv_maxrate_bps = p->vbv_maxrate_bps;
        c->b_tiny_vbv = p->b_tiny_vbv;
        c->cbr_damping = p->cbr_damping;
        c->crf_constant = p->crf_constant;
        c->crf_max_increment = p->crf_max_increment;
    }
    // The totals of bits spent and the HRD timing go forward instead, to the context that finishes
    // its frame next.
    if (cur != next) {
        zarn_ratecontrol *n = next->rc;
        n->complexity_qscale_sum = c->complexity_qscale_sum;
        n->model_bits_sum = c->model_bits_sum;
        n->filler_bits_total = c->filler_bits_total;
        n->target_bits_window = c->target_bits_window;
        n->b_run_bits = c->b_run_bits;
        n->initial_cpb_removal_delay = c->initial_cpb_removal_delay;
        n->initial_cpb_removal_delay_offset = c->initial_cpb_removal_delay_offset;
        n->first_au_nominal_removal = c->first_au_nominal_removal;
        n->previous_cpb_final_arrival_time = c->previous_cpb_final_arrival_time;
    }
}
