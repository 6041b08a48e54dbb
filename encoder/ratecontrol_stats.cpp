/*
 * ratecontrol_stats.cpp: the two-pass statistics file. A first pass writes
 * one text line per coded frame under a temporary name and renames it into
 * place at close; a later pass reads the whole file back.
 *
 * The file is outside input: every value is checked before it is used, and a
 * file that fails a check is reported as damaged and the open fails, so that
 * nothing from it reaches a division, a shift, an index or an assertion.
 */
#include "encoder/ratecontrol.h"
#include "encoder/internal.h"
#include "encoder/set.h"

#include <sys/stat.h>

// Builds the name in one allocation of a + b + 1 bytes. The result belongs to the caller, and NULL
// means the allocation failed.
static char *rc_filename_suffix(const char *name, const char *suffix)
{
    const size_t a = strlen(name), b = strlen(suffix);
    char *s = (char *)zarn_alloc_aligned(a + b + 1);
    if (!s)
        return NULL;
    memcpy(s, name, a);
    // The b + 1 bytes take the suffix's terminator along, which ends the joined name.
    memcpy(s + a, suffix, b + 1);
    return s;
}

/* 1 when the stream is a regular file or its kind cannot be read. */
static int rc_is_regular_file(FILE *f)
{
    struct stat st;
    if (fstat(fileno(f), &st))
        return 1;
    return S_ISREG(st.st_mode);
}

/* ---- Reading -------------------------------------------------------------------------- */

/* Value of "key" in the options line, or NULL. Keys match at the start of a
 * blank-separated item only, so that "bframes=" never finds "b_bframes=". */
static const char *option_value(const char *line, const char *key)
{
    // The key carries its own '=', so s + n points straight at the value. The value is not cut
    // off: it runs on into the rest of the line, and callers have to stop at the blank themselves.
    // A hit in the middle of another item is skipped by searching again from the next character.
    const size_t n = strlen(key);
    for (const char *s = line; (s = strstr(s, key)); s++)
        if (s == line || s[-1] == ' ')
            return s + n;
    return NULL;
}

// Compares one integer item of the options line with this pass's setting. It returns -1 only when
// the item is present, readable and different; an item that is absent or not a number counts as no
// conflict.
static int compare_int_option(zarn_encoder *h, const char *line, const char *key, const char *name, int current)
{
    const char *v = option_value(line, key);
    int file;
    if (v && sscanf(v, "%d", &file) == 1 && file != current) {
        zarn_log_message(h, ZARN_LOG_ERROR, "different %s setting than first pass (%d vs %d)\n", name, current, file);
        return -1;
    }
    return 0;
}

/* Largest frame side the statistics may describe: the encoder's own limit. */
#define STATS_MAX_SIDE 16384

// Returns -1 so that a check can log and fail in one statement. The line argument is the record's
// index counted from 0, without the options line.
static int damaged(zarn_encoder *h, int line, const char *what)
{
    zarn_log_message(h, ZARN_LOG_ERROR, "statistics are damaged at line %d: %s\n", line, what);
    return -1;
}

// Checks the first pass's settings against this pass, takes over those this pass has to follow,
// and sets *res to the ratio of the picture areas, now over then. Coding 1920x1080 from statistics
// of 1280x720 gives 2073600 / 921600 = 2.25. On -1 the caller gives up the whole file, so settings
// already taken over are not rolled back.
static int parse_options_line(zarn_encoder *h, zarn_ratecontrol *rc, const char *line, double *res)
{
    const zarn_param *p = &h->param;
    int width = 0, height = 0;
    // The upper limit also bounds the macroblock count that zarn_rc_stats_parse derives from these
    // sides.
    if (sscanf(line, "#options: %dx%d", &width, &height) != 2 || width <= 0 || height <= 0 ||
        width > STATS_MAX_SIDE || height > STATS_MAX_SIDE) {
        zarn_log_message(h, ZARN_LOG_ERROR, "resolution specified in stats file not valid\n");
        return -1;
    }
    // Kept in rc because two later steps need the first pass's size: zarn_rc_stats_parse counts
    // its macroblocks from it, and zarn_mbtree_files_setup sizes the MB-tree records with it.
    rc->mbtree_file_grid[0] = width;
    rc->mbtree_file_grid[1] = height;
    *res = (double)((float)((int64_t)p->i_width * p->i_height) / (float)((int64_t)width * height));

    unsigned num = 0, den = 0;
    // The timebase is mandatory, unlike the integer items compared below. Numerator and
    // denominator are compared separately, so 1/25 and 2/50 count as a mismatch.
    const char *tb = option_value(line, "timebase=");
    if (!tb || sscanf(tb, "%u/%u", &num, &den) != 2) {
        zarn_log_message(h, ZARN_LOG_ERROR, "timebase specified in stats file not valid\n");
        return -1;
    }
    if (num != p->i_timebase_num || den != p->i_timebase_den) {
        zarn_log_message(h, ZARN_LOG_ERROR, "timebase mismatch with 1st pass (%u/%u vs %u/%u)\n",
                         p->i_timebase_num, p->i_timebase_den, num, den);
        return -1;
    }
    // The chain stops at the first difference, so one run reports one conflict. A negative weightp
    // is compared as 0.
    if (compare_int_option(h, line, "bitdepth=", "bitdepth", ZARN_BIT_DEPTH) < 0 ||
        compare_int_option(h, line, "weightp=", "weightp", ZARN_MAX(0, p->analyse.i_weightp)) < 0 ||
        compare_int_option(h, line, "bframes=", "bframes", p->i_bframes) < 0 ||
        compare_int_option(h, line, "b_pyramid=", "b_pyramid", p->i_b_pyramid) < 0 ||
        compare_int_option(h, line, "intra_refresh=", "intra_refresh", p->b_intra_refresh) < 0 ||
        compare_int_option(h, line, "open_gop=", "open_gop", p->b_open_gop) < 0 ||
        compare_int_option(h, line, "bluray_compat=", "bluray_compat", p->b_bluray_compat) < 0)
        return -1;

    const char *il = option_value(line, "interlaced=");
    // Room for the longest expected word, "fake", and its terminator; %4s reads no more than that.
    char file_il[5] = {0};
    if (il && sscanf(il, "%4s", file_il) == 1) {
        // The field layout has to agree because the first pass's rows are later counted with this
        // pass's parameters, both here and in zarn_mbtree_grid_setup.
        const char *cur = p->b_interlaced ? (p->b_tff ? "tff" : "bff") : p->b_fake_interlaced ? "fake" : "0";
        if (strcmp(cur, file_il)) {
            zarn_log_message(h, ZARN_LOG_ERROR, "different interlaced setting than first pass (%s vs %s)\n", cur,
                             file_il);
            return -1;
        }
    }
    const char *ki = option_value(line, "keyint=");
    if (ki) {
        // The trailing blank makes strncmp compare the whole value: "25 " does not match "250 ",
        // while "25" alone would. The message below prints one character less to drop that blank
        // again.
        char cur[32];
        if (p->i_keyint == ZARN_KEYINT_INFINITE)
            snprintf(cur, sizeof(cur), "infinite ");
        else
            snprintf(cur, sizeof(cur), "%d ", p->i_keyint);
        if (strncmp(ki, cur, strlen(cur))) {
            const char *end = strchr(ki, ' ');
            const int file_len = end ? (int)(end - ki) : (int)strlen(ki);
            zarn_log_message(h, ZARN_LOG_ERROR, "different keyint setting than first pass (%.*s vs %.*s)\n",
                             (int)strlen(cur) - 1, cur, file_len, ki);
            return -1;
        }
    }

    // This case and the next only warn; the statistics stay usable.
    if (strstr(line, " qp=0") && p->rc.i_rc_mode == ZARN_RC_ABR)
        zarn_log_message(h, ZARN_LOG_WARNING, "1st pass was lossless, bitrate prediction will be inaccurate\n");
    if (!strstr(line, "direct=3") && p->analyse.i_direct == ZARN_DIRECT_PRED_AUTO && p->i_bframes) {
        zarn_log_message(h, ZARN_LOG_WARNING, "direct=auto not used on the first pass\n");
        rc->b_direct_auto_write = 1;
    }
    // Taken over rather than compared: the frame types were decided with the first pass's method,
    // so h->param is overwritten with it. A missing or out-of-range value is an error only when
    // this pass uses B-frames.
    const char *ba = option_value(line, "b_adapt=");
    int b_adapt;
    if (ba && sscanf(ba, "%d", &b_adapt) == 1 && b_adapt >= 0 && b_adapt <= 2) {
        h->param.i_b_adapt = b_adapt;
    } else if (p->i_bframes) {
        zarn_log_message(h, ZARN_LOG_ERROR, "b_adapt method specified in stats file not valid\n");
        return -1;
    }
    // The first pass's lookahead replaces this pass's only when MB-tree or VBV is on. A value
    // outside 0..ZARN_LOWRES_WINDOW_MAX is passed over without an error, and the current setting
    // stays.
    const char *la = option_value(line, "rc_lookahead=");
    int lookahead;
    if ((p->rc.b_mbtree || p->rc.i_vbv_bufsize) && la && sscanf(la, "%d", &lookahead) == 1 && lookahead >= 0 &&
        lookahead <= ZARN_LOWRES_WINDOW_MAX)
        h->param.rc.i_rc_lookahead = lookahead;
    return 0;
}

/* Shortest text a frame record can have; bounds the entries a file of a
 * given size can ask for. */
#define STATS_MIN_RECORD 64

// Parses one record, already cut at its semicolon, into the entry named by its "in:" number.
// Records therefore may come in any frame order, and a repeated number overwrites the earlier
// record. Fields are stored as they are read, so after -1 the entry may be half filled and the
// caller has to drop the whole set. res scales macroblock counts, res_bits scales bits.
static int parse_record(zarn_encoder *h, zarn_ratecontrol *rc, char *rec, int line, int first_pass_mbs,
                        double res, double res_bits, double *aq_sum)
{
    int n = -1, items = 0, pos = 0;
    char type = 0, direct = 0;
    long long dur = 0, cpbdur = 0;
    float q = 0, aq = 0;
    int tex = 0, mv = 0, misc = 0, imb = 0, pmb = 0, smb = 0;
    // The frame number is read on its own first because it indexes rc->entries below. The leading
    // blank in the format skips the newline left over from the previous record.
    if (sscanf(rec, " in:%d ", &n) != 1 || n < 0 || n >= rc->num_entries) {
        zarn_log_message(h, ZARN_LOG_ERROR, "bad frame number (%d) at stats line %d\n", n, line);
        return -1;
    }
    // A complete record gives 12: the two %*d are skipped and %n is not counted. pos is set only
    // when the scan gets past the direct letter, which is why it is not used until items has been
    // checked.
    items = sscanf(rec,
                   " in:%*d out:%*d type:%c dur:%lld cpbdur:%lld q:%f aq:%f tex:%d mv:%d misc:%d imb:%d pmb:%d "
                   "smb:%d d:%c%n",
                   &type, &dur, &cpbdur, &q, &aq, &tex, &mv, &misc, &imb, &pmb, &smb, &direct, &pos);
    zarn_rc_stats_entry *e = &rc->entries[n];
    // The inverse of frame_type_letter. If the scan stopped before the type, the letter is still 0
    // and falls into the default, which forces the error below.
    switch (type) {
    case 'I': e->frame_type = ZARN_FRAMETYPE_IDR; e->i_slice_type = ZARN_SLICE_TYPE_I; break;
    case 'i': e->frame_type = ZARN_FRAMETYPE_I; e->i_slice_type = ZARN_SLICE_TYPE_I; break;
    case 'P': e->frame_type = ZARN_FRAMETYPE_P; e->i_slice_type = ZARN_SLICE_TYPE_P; break;
    case 'B': e->frame_type = ZARN_FRAMETYPE_B_REF; e->i_slice_type = ZARN_SLICE_TYPE_B; break;
    case 'b': e->frame_type = ZARN_FRAMETYPE_B; e->i_slice_type = ZARN_SLICE_TYPE_B; break;
    default: items = -1; break;
    }
    if (items < 12) {
        zarn_log_message(h, ZARN_LOG_ERROR, "statistics are damaged at line %d, parser out=%d\n", line, items);
        return -1;
    }
    char *s = rec + pos;
    while (*s == ' ')
        s++;
    if (strncmp(s, "ref:", 4)) {
        zarn_log_message(h, ZARN_LOG_ERROR, "statistics are damaged at line %d, parser out=%d\n", line, items);
        return -1;
    }
    s += 4;
    e->refs = 0;
    // Reads counts until something other than a number follows, either the weights or the end of
    // the record. "ref:120 30 w:5,33,-2" gives refs = 2 and leaves s before the w. An I-frame has
    // an empty list and refs stays 0.
    for (;;) {
        int count, used = 0;
        if (sscanf(s, " %d%n", &count, &used) != 1)
            break;
        // The writer puts a blank after every count, so a number that runs into other text marks a
        // broken record.
        if (s[used] != ' ') {
            zarn_log_message(h, ZARN_LOG_ERROR, "statistics are damaged at line %d, parser out=%d\n", line, items);
            return -1;
        }
        // Tested before the store below, which keeps refs within the 16 counts that
        // zarn_ratecontrol_ref_order copies.
        if (e->refs == 16)
            return damaged(h, line, "more than 16 reference counts");
        /* Counted per partition: at most 16 in a macroblock. */
        if (count < 0 || count > 16 * (int64_t)first_pass_mbs)
            return damaged(h, line, "reference count out of range");
        e->ref_use_counts[e->refs++] = count;
        s += used;
    }
    // -1 means no weights; zarn_ratecontrol_stats_weights applies a denominator only when it is 0
    // or more.
    e->weight_denom[0] = e->weight_denom[1] = -1;
    while (*s == ' ')
        s++;
    if (*s == 'w') {
        short v[8] = {0};
        const int got = sscanf(s, "w:%hd,%hd,%hd,%hd,%hd,%hd,%hd,%hd", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                               &v[6], &v[7]);
        // Three numbers are luma alone: denominator, scale, offset. Eight add the chroma
        // denominator in v[3], shared by both planes, then scale and offset of each plane. That is
        // why v[3] is tested as a denominator and left out of the -128..127 loop.
        if (got == 3 || got == 8) {
            /* The weights reach the slice header and the weighting kernels. */
            if (v[0] < 0 || v[0] > 7 || (got == 8 && (v[3] < 0 || v[3] > 7)))
                return damaged(h, line, "weight denominator outside 0..7");
            for (int i = 1; i < got; i++)
                if (i != 3 && (v[i] < -128 || v[i] > 127))
                    return damaged(h, line, "weight outside -128..127");
            e->weight_denom[0] = v[0];
            e->weight_values[0][0] = v[1];
            e->weight_values[0][1] = v[2];
            if (got == 8) {
                e->weight_denom[1] = v[3];
                e->weight_values[1][0] = v[4];
                e->weight_values[1][1] = v[5];
                e->weight_values[2][0] = v[6];
                e->weight_values[2][1] = v[7];
            }
        }
    }

    // The upper limit is tested as well, so a duration that passes fits an int.
    if (dur <= 0 || cpbdur <= 0 || dur > INT_MAX || cpbdur > INT_MAX)
        return damaged(h, line, "duration of 0 or less");
    if (tex < 0 || mv < 0 || misc < 0)
        return damaged(h, line, "negative bit count");
    // The sum is formed in 64 bits, since three large counts could overflow an int and slip under
    // the limit.
    if (imb < 0 || pmb < 0 || smb < 0 || (int64_t)imb + pmb + smb > first_pass_mbs)
        return damaged(h, line, "macroblock counts above the frame's");
    // %f also accepts "nan" and "inf". A NaN fails every ordered comparison, so the range tests
    // alone would let it through.
    if (!isfinite(q) || !isfinite(aq) || q < 0 || q > ZARN_QP_MAX || aq < 0 || aq > ZARN_QP_MAX)
        return damaged(h, line, "QP out of range");
    if (direct != 's' && direct != 't' && direct != '-')
        return damaged(h, line, "direct mode");

    // Bits grow more slowly than the picture area, hence res_bits instead of res. At an area ratio
    // of 2.25 the factor is about 1.76, so 10000 texture bits become about 17640.
    const double bits[3] = {tex * res_bits, mv * res_bits, misc * res_bits};
    // With each part at most INT_MAX / 4, the sum of the three still fits an int. The test is made
    // on the doubles, before the casts below, because converting a double too large for an int is
    // undefined.
    for (int i = 0; i < 3; i++)
        if (bits[i] > INT_MAX / 4)
            return damaged(h, line, "bit count too large");
    // Every type but 'b' is a reference. zarn_ratecontrol_mbtree_read relies on this flag to
    // decide whether the MB-tree file holds a record for the frame.
    e->b_reference = type != 'b';
    e->i_duration = dur;
    e->i_cpb_duration = cpbdur;
    e->qscale = zarn_qp_to_qscale(q);
    e->tex_bits = (int)bits[0];
    e->mv_bits = (int)bits[1];
    e->misc_bits = (int)bits[2];
    // Macroblock counts follow the area itself: 300 intra macroblocks at a ratio of 2.25 become
    // 675. Each is rounded down, so the three may add up to slightly less than the picture holds.
    e->imb_count = (int)(imb * res);
    e->pmb_count = (int)(pmb * res);
    e->smb_count = (int)(smb * res);
    e->direct_mode = direct;
    *aq_sum += aq;
    return 0;
}

// Works in a fixed order: the options line first, since it supplies the size and ratio the records
// are checked and scaled with, then the record count, the defaults, and the records one by one.
// text_in is left unchanged. On failure rc->entries may already be allocated and stays in rc.
int zarn_rc_stats_parse(zarn_encoder *h, zarn_ratecontrol *rc, const char *text_in)
{
    const zarn_param *p = &h->param;
    if (strncmp(text_in, "#options:", 9)) {
        zarn_log_message(h, ZARN_LOG_ERROR, "options list in stats file not valid\n");
        return -1;
    }
    const char *nl = strchr(text_in, '\n');
    if (!nl) {
        zarn_log_message(h, ZARN_LOG_ERROR, "options line of the stats file is not complete\n");
        return -1;
    }
    // The parser cuts the text by writing terminators into it, so it needs a copy of its own.
    char *text = zarn_strdup_aligned(text_in);
    if (!text)
        return -1;
    char *line = text;
    char *body = text + (nl - text_in) + 1;
    // Overwrites the newline, so searches in the options line cannot run on into the records.
    body[-1] = 0;
    double res = 1;
    int ret = -1;
    if (parse_options_line(h, rc, line, &res) < 0)
        goto done;
    {
        // The exponent below 1 makes the bits grow more slowly than the area; at equal size both
        // factors are 1.
        const double res_bits = pow(res, 0.7);
        /* The interlacing matches the first pass's (checked above). */
        const int64_t first_pass_mbs = (int64_t)((rc->mbtree_file_grid[0] + 15) / 16) *
                                       zarn_sps_height_in_mbs(p, rc->mbtree_file_grid[1]);
        int64_t count = 0;
        for (const char *c = body; *c; c++)
            count += *c == ';';
        // Each record ends in one semicolon, so their number is the number of records.
        if (!count) {
            zarn_log_message(h, ZARN_LOG_ERROR, "empty stats file\n");
            goto done;
        }
        // Ties the allocation below to the file's real size: 6400 bytes of records can ask for at
        // most 100 entries. The second limit keeps the count well inside an int.
        if ((int64_t)strlen(body) < count * STATS_MIN_RECORD || count > INT_MAX / 2) {
            zarn_log_message(h, ZARN_LOG_ERROR, "statistics are damaged: %lld records in %lld bytes\n",
                             (long long)count, (long long)strlen(body));
            goto done;
        }
        rc->num_entries = (int)count;
        // Coding fewer frames than the first pass is allowed with a warning; coding more is
        // refused, as the extra frames would have no statistics. A frame total of 0 or less skips
        // both tests.
        if (p->i_frames_to_encode > 0 && p->i_frames_to_encode < rc->num_entries)
            zarn_log_message(h, ZARN_LOG_WARNING, "2nd pass has fewer frames than 1st pass (%d vs %d)\n",
                             p->i_frames_to_encode, rc->num_entries);
        if (p->i_frames_to_encode > rc->num_entries) {
            zarn_log_message(h, ZARN_LOG_ERROR, "2nd pass has more frames than 1st pass (%d vs %d)\n",
                             p->i_frames_to_encode, rc->num_entries);
            goto done;
        }
        rc->entries = (zarn_rc_stats_entry *)zarn_alloc_array(rc->num_entries, sizeof(zarn_rc_stats_entry));
        if (!rc->entries)
            goto done;
        memset(rc->entries, 0, (size_t)rc->num_entries * sizeof(zarn_rc_stats_entry));
        // Gives every entry plausible values before the records are read. If a frame number occurs
        // twice, some other frame gets no record and keeps these: a P-frame at QP 20 with a
        // nonzero duration and size.
        for (int i = 0; i < rc->num_entries; i++) {
            zarn_rc_stats_entry *e = &rc->entries[i];
            e->i_slice_type = ZARN_SLICE_TYPE_P;
            e->frame_type = ZARN_FRAMETYPE_P;
            e->qscale = e->new_qscale = zarn_qp_to_qscale(20);
            e->misc_bits = rc->i_size_in_mbs + 10;
            e->i_duration = e->i_cpb_duration = 2;
            e->direct_mode = '-';
        }
        double aq_sum = 0;
        char *rec = body;
        for (int i = 0; i < rc->num_entries; i++) {
            // Always finds one: the loop runs once per semicolon counted above, and each round
            // moves past exactly one.
            char *semi = strchr(rec, ';');
            *semi = 0;
            if (parse_record(h, rc, rec, i, (int)ZARN_MIN(first_pass_mbs, INT_MAX), res, res_bits, &aq_sum) < 0)
                goto done;
            rec = semi + 1;
        }
        /* The plan starts from an intra frame; a B-frame first reads a
         * reference before the start. */
        if (rc->entries[0].i_slice_type != ZARN_SLICE_TYPE_I) {
            zarn_log_message(h, ZARN_LOG_ERROR, "statistics are damaged: the first frame is not an I-frame\n");
            goto done;
        }
        // The initial QP becomes the first pass's mean AQ QP, rounded: means of 23.4 and 24.3 over
        // two frames give 23.85, hence 24. With b_stitchable the value already in the PPS is left
        // alone.
        if (!p->b_stitchable)
            h->pps->i_pic_init_qp = ZARN_MIN((int)(aq_sum / rc->num_entries + 0.5), ZARN_QP_MAX_SPEC);
    }
    ret = 0;
// Common exit for success and failure once the copy exists; ret stays -1 until every check has
// passed.
done:
    zarn_free_aligned(text);
    return ret;
}

int zarn_rc_stats_read(zarn_encoder *h, zarn_ratecontrol *rc)
{
    if (!h->param.rc.psz_stat_in) {
        zarn_log_message(h, ZARN_LOG_ERROR, "ratecontrol_init: can't open stats file\n");
        return -1;
    }
    char *text = zarn_read_whole_file(h->param.rc.psz_stat_in);
    if (!text) {
        zarn_log_message(h, ZARN_LOG_ERROR, "ratecontrol_init: can't open stats file\n");
        return -1;
    }
    const int ret = zarn_rc_stats_parse(h, rc, text);
    // Can be released at once, because zarn_rc_stats_parse worked on its own copy and the entries
    // hold numbers, not pointers into the text.
    zarn_free_aligned(text);
    return ret;
}

/* ---- Writing -------------------------------------------------------------------------- */

int zarn_rc_stats_open_out(zarn_encoder *h, zarn_ratecontrol *rc)
{
    if (!h->param.rc.psz_stat_out) {
        zarn_log_message(h, ZARN_LOG_ERROR, "ratecontrol_init: can't open stats file\n");
        return -1;
    }
    // The name stays in rc because zarn_rc_stats_close needs it for the rename and for its error
    // message.
    rc->stats_temp_name = rc_filename_suffix(h->param.rc.psz_stat_out, ".temp");
    if (!rc->stats_temp_name)
        return -1;
    rc->stats_out_file = zarn_fopen_utf8(rc->stats_temp_name, "wb");
    if (!rc->stats_out_file) {
        zarn_log_message(h, ZARN_LOG_ERROR, "ratecontrol_init: can't open stats file\n");
        return -1;
    }
    char *options = zarn_param_to_string(&h->param, 1);
    if (!options)
        return -1;
    // This is the line parse_options_line reads back; the parser insists on the "#options:" prefix
    // at the very start of the file.
    const int ok = fprintf(rc->stats_out_file, "#options: %s\n", options) > 0;
    zarn_free_aligned(options);
    if (!ok) {
        // Remembered so that zarn_rc_stats_close does not give the final name to a file without
        // its options line.
        rc->b_stats_write_failed = 1;
        zarn_log_message(h, ZARN_LOG_ERROR, "ratecontrol_init: can't open stats file\n");
        return -1;
    }
    return 0;
}

static char frame_type_letter(const zarn_encoder *h)
{
    switch (h->sh.i_type) {
    case ZARN_SLICE_TYPE_I: return h->fenc->i_poc == 0 ? 'I' : 'i';
    case ZARN_SLICE_TYPE_P: return 'P';
    default: return h->fenc->b_reference ? 'B' : 'b';
    }
}

// Appends one record for the frame just coded. The layout has to stay in step with the scan in
// parse_record, including the blank after each reference count and the closing semicolon.
int zarn_rc_stats_write_frame(zarn_encoder *h, zarn_ratecontrol *rc)
{
    FILE *f = rc->stats_out_file;
    const int *mbs = h->stat.frame.i_mb_count;
    if (!f)
        return -1;
    const int imb = mbs[ZARN_MB_I4x4] + mbs[ZARN_MB_I8x8] + mbs[ZARN_MB_I16x16];
    int pmb = mbs[ZARN_MB_P_L0] + mbs[ZARN_MB_P_8x8];
    // Adds every type from ZARN_MB_B_DIRECT to ZARN_MB_B_BI_BI, so the result depends on the order
    // of those constants. Skipped macroblocks are counted separately below.
    for (int t = ZARN_MB_B_DIRECT; t <= ZARN_MB_B_BI_BI; t++)
        pmb += mbs[t];
    const int smb = mbs[ZARN_MB_P_SKIP] + mbs[ZARN_MB_B_SKIP];
    char direct = '-';
    if (h->mb.b_direct_auto_write && h->sh.i_type == ZARN_SLICE_TYPE_B) {
        const int *fs = h->stat.frame.i_direct_score, *ts = h->stat.i_direct_score;
        // The frame's own scores decide first: 40 against 55 gives d = 15 and 's'. A tie falls
        // back to the totals in h->stat, and a tie there too writes '-'.
        const int d = fs[1] - fs[0];
        direct = d > 0 ? 's' : d < 0 ? 't' : ts[1] > ts[0] ? 's' : ts[1] < ts[0] ? 't' : '-';
    }
    int ok = fprintf(f,
                     "in:%d out:%d type:%c dur:%lld cpbdur:%lld q:%.2f aq:%.2f tex:%d mv:%d misc:%d imb:%d pmb:%d "
                     "smb:%d d:%c ref:",
                     h->fenc->i_frame, h->i_frame, frame_type_letter(h), (long long)h->fenc->i_duration,
                     (long long)h->fenc->i_cpb_duration, h->recon_frame->f_avg_qp_rc, h->recon_frame->f_avg_qp_aq,
                     h->stat.frame.i_tex_bits, h->stat.frame.i_mv_bits, h->stat.frame.i_misc_bits, imb, pmb, smb,
                     direct) > 0;
    if (h->sh.i_type != ZARN_SLICE_TYPE_I) {
        // When this pass also reads statistics, the counts it read are written again.
        // zarn_ratecontrol_ref_order may have reordered the list by them, and this pass's own
        // counts would follow the new order instead of the original one.
        const zarn_rc_stats_entry *e = h->param.rc.b_stat_read ? rc->entry_cur : NULL;
        if (e && e->refs > 1) {
            for (int i = 0; i < e->refs; i++)
                ok &= fprintf(f, "%d ", e->ref_use_counts[i]) > 0;
        } else {
            const int *counts = h->stat.frame.i_mb_count_ref[0];
            for (int i = 0; i < h->i_ref[0] && i < 16; i++) {
                // Interlaced coding keeps two counters per reference, which are added: reference 1
                // takes counters 2 and 3.
                const int c = h->param.b_interlaced ? counts[2 * i] + counts[2 * i + 1] : counts[i];
                ok &= fprintf(f, "%d ", c) > 0;
            }
        }
    }
    const zarn_weight *w = h->fenc->weight[0];
    // Only the weights of reference 0 are saved, and only for P-frames whose luma is weighted;
    // chroma weights alone write nothing.
    if (h->param.analyse.i_weightp >= 1 && h->sh.i_type == ZARN_SLICE_TYPE_P && w[0].weight_fn) {
        ok &= fprintf(f, "w:%d,%d,%d", w[0].i_denom, w[0].i_scale, w[0].i_offset) > 0;
        if (w[1].weight_fn || w[2].weight_fn) {
            /* The planes share the slice header's chroma denominator; a plane
             * without weights is coded as the identity at that denominator. */
            const int denom = w[1].weight_fn ? w[1].i_denom : w[2].i_denom;
            int scale[2], offset[2];
            for (int c = 0; c < 2; c++) {
                // At a denominator of 5, a plane without weights is written as scale 32 and offset
                // 0, which leaves its samples unchanged.
                scale[c] = w[1 + c].weight_fn ? w[1 + c].i_scale : 1 << denom;
                offset[c] = w[1 + c].weight_fn ? w[1 + c].i_offset : 0;
            }
            ok &= fprintf(f, ",%d,%d,%d,%d,%d ", denom, scale[0], offset[0], scale[1], offset[1]) > 0;
        } else
            ok &= fputc(' ', f) != EOF;
    }
    ok &= fputs(";\n", f) != EOF;
    // One failed write marks the whole file, even if later frames are written without error.
    if (!ok)
        rc->b_stats_write_failed = 1;
    return ok ? 0 : -1;
}

void zarn_rc_stats_close(zarn_encoder *h, zarn_ratecontrol *rc)
{
    if (!rc->stats_out_file)
        return;
    // Asked while the stream is still open, since fileno needs it. A pipe or device is written to
    // directly and must not be renamed.
    const int regular = rc_is_regular_file(rc->stats_out_file);
    /* Flush and close must both succeed before the file counts as complete;
     * otherwise the temporary stays and the failure is reported. */
    int ok = !rc->b_stats_write_failed;
    // The &= form runs every step even after a failure, so the stream is closed in any case.
    ok &= fflush(rc->stats_out_file) == 0;
    ok &= !ferror(rc->stats_out_file);
    ok &= fclose(rc->stats_out_file) == 0;
    rc->stats_out_file = NULL;
    if (!ok) {
        zarn_log_message(h, ZARN_LOG_ERROR, "statistics could not be written completely; kept as \"%s\"\n",
                         rc->stats_temp_name);
        return;
    }
    /* only a complete pass gives the statistics their final name */
    if (regular && !rc->b_pass_incomplete && !rc->b_frames_held && h->i_frame >= rc->num_entries) {
        // A pass that ends before reaching num_entries frames keeps the temporary name, so a
        // shorter set cannot replace a complete one. A failed rename is only logged, as the
        // function returns nothing.
        if (zarn_rename_utf8(rc->stats_temp_name, h->param.rc.psz_stat_out) < 0)
            zarn_log_message(h, ZARN_LOG_ERROR, "failed to rename \"%s\" to \"%s\"\n", rc->stats_temp_name,
                             h->param.rc.psz_stat_out);
    }
}

/* ---- First-pass weights ------------------------------------------------------------- */

void zarn_ratecontrol_stats_weights(zarn_encoder *h, zarn_frame *frame)
{
    zarn_ratecontrol *rc = h->rc;
    if (h->param.analyse.i_weightp <= 0 || !h->param.rc.b_stat_read || frame->i_frame < 0 ||
        frame->i_frame >= rc->num_entries)
        return;
    /* Ranges were checked when the file was read. */
    const zarn_rc_stats_entry *e = &rc->entries[frame->i_frame];
    zarn_weight *w = frame->weight[0];
    // Luma and chroma are applied independently; a denominator of -1 leaves the frame's weights
    // for those planes as they were.
    if (e->weight_denom[0] >= 0) {
        w[0].i_scale = e->weight_values[0][0];
        w[0].i_denom = e->weight_denom[0];
        w[0].i_offset = e->weight_values[0][1];
        // Called after scale, denominator and offset are set, because it prepares the weight from
        // them.
        h->mc_kernels.weight_prepare(h, &w[0]);
    }
    if (e->weight_denom[1] >= 0) {
        for (int p = 1; p < 3; p++) {
            w[p].i_scale = e->weight_values[p][0];
            w[p].i_denom = e->weight_denom[1];
            w[p].i_offset = e->weight_values[p][1];
            h->mc_kernels.weight_prepare(h, &w[p]);
        }
    }
}

/* ---- First-pass reference order ----------------------------------------------------- */

int zarn_ratecontrol_ref_order(zarn_encoder *h)
{
    zarn_ratecontrol *rc = h->rc;
    zarn_frame *fenc = h->fenc;
    if (!rc->entries || fenc->i_frame < 0 || fenc->i_frame >= rc->num_entries)
        return -1;
    const zarn_rc_stats_entry *e = &rc->entries[fenc->i_frame];
    const int n = h->i_ref[0];
    // The counts belong to list positions, so they mean something only if this pass built a list
    // of the same length. Otherwise -1 is returned and the list and weights stay untouched.
    if (e->refs != n || n > 16)
        return -1;
    zarn_frame *refs[16];
    int counts[16];
    zarn_weight weights[16][3];
    // The list and weights are rewritten in place below, so the sorting reads from copies. Each
    // weight set has to move together with its reference.
    memcpy(refs, h->ref_list[0], (size_t)n * sizeof(*refs));
    memcpy(counts, e->ref_use_counts, sizeof(counts));
    memcpy(weights, fenc->weight, sizeof(weights));
    // Clears slots 1 to 15; those in use are refilled below, and the ones past the end of the list
    // stay without weights.
    for (int i = 1; i < 16; i++)
        for (int p = 0; p < 3; p++)
            fenc->weight[i][p].weight_fn = NULL;
    /* Reference 0 stays; the others follow by use, ties keeping the lower index. */
    for (int r = 1; r < n; r++) {
        int best = -1;
        for (int i = 1; i < n; i++)
            if (counts[i] >= 0 && (best < 0 || counts[i] > counts[best]))
                best = i;
        h->ref_list[0][r] = refs[best];
        memcpy(fenc->weight[r], weights[best], sizeof(weights[best]));
        // Marks the reference as taken. Counts from the file are 0 or more, so an unused reference
        // still gets its turn and each round finds a candidate.
        counts[best] = -1;
    }
    return 0;
}
