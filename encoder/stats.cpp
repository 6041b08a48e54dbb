/*
 * stats.cpp: per-frame and whole-encode statistics: PSNR and SSIM of each
 * frame, the debug line of each frame and the summary logged at close.
 */
#include "encoder/internal.h"
#include "encoder/ratecontrol.h"
#include "common/macroblock.h"

#include <math.h>

// Gathers each encoded frame's counters into running totals kept per slice type, then turns those
// totals into log lines at the end. zarn_stats_frame_end adds the counters in h->stat.frame to
// h->stat, fills the quality figures of the output picture and logs one debug line.
// zarn_stats_print_final only reads h->stat, so it must run after the last frame has been added.
// Quality sums are weighted by frame duration and later divided by total duration, while QP and
// size are plain means per frame. The letters here fix the index order that the totals share: P,
// B, I.
static const char slice_letter[3] = {'P', 'B', 'I'};

// Scales the squared error by the peak value and sample count, then converts it to decibels. With
// a peak of 255, an ssd of 65025 over 100 samples gives 0.01, hence 20 dB. The limit of 1e-10
// equals exactly 100 dB, so the cap joins the curve without a jump and log10 never sees zero for a
// lossless frame.
double zarn_psnr(double ssd, double samples)
{
    const double max = (double)ZARN_PIXEL_MAX;
    const double mse = ssd / (max * max * samples);
    if (mse <= 1e-10)
        return 100;
    return -10.0 * log10(mse);
}

// Measures the distance from a perfect score of 1 in decibels: 0.99 leaves 0.01 and gives 20 dB.
// The cap at 100 keeps a perfect score away from log10(0).
static double ssim_db(double ssim)
{
    const double inv = 1 - ssim;
    if (inv <= 1e-10)
        return 100;
    return -10.0 * log10(inv);
}

// Must be called once per frame, while h->sh, h->fenc and h->recon_frame still describe that
// frame. The counters in s->frame are added whole, so they must cover this frame alone; anything
// left from an earlier one would be counted twice.
void zarn_stats_frame_end(zarn_encoder *h, int frame_size, zarn_picture *pic_out)
{
    zarn_encoder_stats *s = &h->stat;
    const zarn_frame *fenc = h->fenc;
    const zarn_frame *rec = h->recon_frame;
    const int t = h->sh.i_type;
    const double dur = fenc->f_duration;
    char psz_message[80] = "";

    s->i_frame_count[t]++;
    s->i_frame_size[t] += frame_size;
    s->f_frame_qp[t] += rec->f_avg_qp_aq;
    for (int i = 0; i < ZARN_MB_TYPE_COUNT; i++)
        s->i_mb_count[t][i] += s->frame.i_mb_count[i];
    // Partition and reference counters are kept just for P and B, since intra slices have no
    // motion compensation.
    if (t != ZARN_SLICE_TYPE_I)
        for (int i = 0; i < 17; i++)
            s->i_mb_partition[t][i] += s->frame.i_mb_partition[i];
    for (int i = 0; i < 2; i++)
        s->i_mb_count_8x8dct[i] += s->frame.i_mb_count_8x8dct[i];
    for (int i = 0; i < 6; i++)
        s->i_mb_cbp[i] += s->frame.i_mb_cbp[i];
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 13; j++)
            s->i_mb_pred_mode[i][j] += s->frame.i_mb_pred_mode[i][j];
    for (int i = 0; i < 3; i++)
        s->i_mb_field[i] += s->frame.i_mb_field[i];
    if (t != ZARN_SLICE_TYPE_I)
        for (int list = 0; list < 2; list++)
            for (int i = 0; i < 32; i++)
                s->i_mb_count_ref[t][list][i] += s->frame.i_mb_count_ref[list][i];
    // Counts frames, not planes: the second counter rises by one whether one or both chroma planes
    // carry a weight. Only the first entry of the weight table is examined.
    if (t == ZARN_SLICE_TYPE_P && h->param.analyse.i_weightp > 0) {
        s->i_wpred[0] += !!h->sh.weight[0][0].weight_fn;
        s->i_wpred[1] += h->sh.weight[0][1].weight_fn || h->sh.weight[0][2].weight_fn;
    }
    if (t == ZARN_SLICE_TYPE_B) {
        // The flag serves as the index, so slot 0 holds temporal frames and slot 1 spatial ones.
        // The final report relies on this order.
        s->i_direct_frames[h->sh.b_direct_spatial_mv_pred]++;
        if (h->mb.b_direct_auto_write) {
            /* The running scores decay so that the choice follows the content. */
            if (s->i_direct_score[0] + s->i_direct_score[1] > h->mb.i_size_in_mbs) {
                // Decay comes before the new scores are added, so the newest frame counts in full.
                // With 100 macroblocks and scores of 60 and 50, the sum of 110 passes the limit
                // and they become 54 and 45. Multiplying first matters, because 9 / 10 alone is
                // zero in integers.
                s->i_direct_score[0] = s->i_direct_score[0] * 9 / 10;
                s->i_direct_score[1] = s->i_direct_score[1] * 9 / 10;
            }
            s->i_direct_score[0] += s->frame.i_direct_score[0];
            s->i_direct_score[1] += s->frame.i_direct_score[1];
        }
    } else {
        // Each non-B frame records the length of the B-frame run attached to it, including zero.
        // Clamping keeps longer runs inside the table by placing them in its last slot.
        s->i_consecutive_bframes[ZARN_MIN(fenc->i_bframes, ZARN_B_RUN_MAX)]++;
    }
    // This sum is the divisor for every duration-weighted quality total below, so both must use
    // the same dur.
    s->f_frame_duration[t] += dur;

    if (h->param.analyse.b_psnr) {
        // Widening to 64 bits before the multiplication prevents overflow for large pictures. A
        // 1920x1080 frame has 2073600 luma samples, and with both chroma shifts at 1 each chroma
        // plane has a quarter of that, 518400.
        const int64_t luma = (int64_t)h->param.i_width * h->param.i_height;
        const int64_t chroma = luma >> (h->mb.i_chroma_shift_x + h->mb.i_chroma_shift_y);
        const double ssd[3] = {(double)s->frame.i_ssd[0], (double)s->frame.i_ssd[1],
                               (double)s->frame.i_ssd[2]};
        pic_out->side_data.f_psnr[0] = zarn_psnr(ssd[0], (double)luma);
        pic_out->side_data.f_psnr[1] = zarn_psnr(ssd[1], (double)chroma);
        pic_out->side_data.f_psnr[2] = zarn_psnr(ssd[2], (double)chroma);
        // The average pools the error of all three planes over all their samples, so large planes
        // weigh more. It is not the mean of the three decibel values.
        pic_out->side_data.f_psnr_avg = zarn_psnr(ssd[0] + ssd[1] + ssd[2], (double)(luma + 2 * chroma));
        // Raw error is accumulated here, whereas the next four totals accumulate decibels. The
        // summary can therefore give both a global PSNR, taken from the mean error, and an average
        // of the per-frame PSNRs, which usually differ.
        s->f_ssd_global[t] += dur * (ssd[0] + ssd[1] + ssd[2]);
        s->f_psnr_average[t] += dur * pic_out->side_data.f_psnr_avg;
        s->f_psnr_mean_y[t] += dur * pic_out->side_data.f_psnr[0];
        s->f_psnr_mean_u[t] += dur * pic_out->side_data.f_psnr[1];
        s->f_psnr_mean_v[t] += dur * pic_out->side_data.f_psnr[2];
        snprintf(psz_message, sizeof(psz_message), " PSNR Y:%5.2f U:%5.2f V:%5.2f",
                 pic_out->side_data.f_psnr[0], pic_out->side_data.f_psnr[1], pic_out->side_data.f_psnr[2]);
    }
    if (h->param.analyse.b_ssim) {
        // A frame with no SSIM measurements reports 0 instead of dividing by zero.
        pic_out->side_data.f_ssim = s->frame.i_ssim_cnt ? s->frame.f_ssim / s->frame.i_ssim_cnt : 0;
        s->f_ssim_mean_y[t] += dur * pic_out->side_data.f_ssim;
        // The text goes after the PSNR part, or at the start when PSNR is off, since the message
        // begins empty.
        const size_t len = strlen(psz_message);
        snprintf(psz_message + len, sizeof(psz_message) - len, " SSIM Y:%.5f", pic_out->side_data.f_ssim);
    }

    const int *c = s->frame.i_mb_count;
    const int intra = c[ZARN_MB_I4x4] + c[ZARN_MB_I8x8] + c[ZARN_MB_I16x16] + c[ZARN_MB_I_PCM];
    const int skip = c[ZARN_MB_P_SKIP] + c[ZARN_MB_B_SKIP];
    // Every type from ZARN_MB_P_L0 onward is summed as inter, which depends on the order of the
    // enum. The skip types are then subtracted because they have their own column.
    int inter = 0;
    for (int i = ZARN_MB_P_L0; i < ZARN_MB_TYPE_COUNT; i++)
        inter += c[i];
    inter -= skip;
    zarn_log_message(h, ZARN_LOG_DEBUG,
                     "frame=%4d QP=%.2f NAL=%d Slice:%c Poc:%-3d I:%-4d P:%-4d SKIP:%-4d size=%d bytes%s\n",
                     h->i_frame, rec->f_avg_qp_aq, h->i_nal_ref_idc, slice_letter[t], rec->i_poc, intra, inter,
                     skip, frame_size, psz_message);
}

/* Appends printf-style text to a fixed buffer. */
static void append(char *buf, size_t size, const char *fmt, ...) ZARN_PRINTF(3, 4);
static void append(char *buf, size_t size, const char *fmt, ...)
{
    // The buffer must already hold a terminated string, as its current length decides where
    // writing starts. A full buffer is left untouched, and text that does not fit is cut off but
    // still terminated.
    const size_t len = strlen(buf);
    if (len + 1 >= size)
        return;
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf + len, size - len, fmt, args);
    va_end(args);
}

// An empty or negative total yields 0, so callers can print a share without checking the divisor.
static double percent(double part, double whole)
{
    return whole > 0 ? 100.0 * part / whole : 0.0;
}

void zarn_stats_print_final(zarn_encoder *h)
{
    const zarn_encoder_stats *s = &h->stat;
    const zarn_param *p = &h->param;
    const int mbs = h->mb.i_size_in_mbs;
    const int64_t luma = (int64_t)p->i_width * p->i_height;
    const double samples = (double)(luma + 2 * (luma >> (h->mb.i_chroma_shift_x + h->mb.i_chroma_shift_y)));
    const int b_444 = h->mb.i_chroma_shift_x == 0 && h->mb.i_chroma_shift_y == 0;
    // Lines are printed in the order I, P, B, although the totals are indexed P, B, I.
    static const int order[3] = {ZARN_SLICE_TYPE_I, ZARN_SLICE_TYPE_P, ZARN_SLICE_TYPE_B};

    // One PCM macroblock in any slice type adds the PCM column to all three macroblock lines,
    // keeping their columns comparable.
    int b_pcm = 0;
    for (int t = 0; t < 3; t++)
        b_pcm |= s->i_mb_count[t][ZARN_MB_I_PCM] > 0;

    for (int k = 0; k < 3; k++) {
        const int t = order[k];
        const int n = s->i_frame_count[t];
        // Slice types that never occurred are skipped, which also keeps n from being a zero
        // divisor.
        if (!n)
            continue;
        const double d = s->f_frame_duration[t];
        if (p->analyse.b_psnr)
            zarn_log_message(h, ZARN_LOG_INFO,
                             "frame %c:%-5d Avg QP:%5.2f  size:%6.0f  PSNR Mean Y:%5.2f U:%5.2f V:%5.2f Avg:%5.2f Global:%5.2f\n",
                             slice_letter[t], n, s->f_frame_qp[t] / n, (double)s->i_frame_size[t] / n,
                             s->f_psnr_mean_y[t] / d, s->f_psnr_mean_u[t] / d, s->f_psnr_mean_v[t] / d,
                             s->f_psnr_average[t] / d, zarn_psnr(s->f_ssd_global[t], d * samples));
        else
            zarn_log_message(h, ZARN_LOG_INFO, "frame %c:%-5d Avg QP:%5.2f  size:%6.0f\n", slice_letter[t], n,
                             s->f_frame_qp[t] / n, (double)s->i_frame_size[t] / n);
    }

    if (p->i_bframes && s->i_frame_count[ZARN_SLICE_TYPE_B]) {
        char buf[200] = "";
        int64_t den = 0;
        const int max = ZARN_MIN(p->i_bframes, ZARN_B_RUN_MAX);
        // A run of i B-frames is weighted by i + 1 to include the non-B frame that goes with it,
        // so the result is a share of frames, not of runs. Ten runs of 0 and five runs of 2 give
        // weights of 10 and 15, hence 40% and 60%.
        for (int i = 0; i <= max; i++)
            den += (int64_t)(i + 1) * s->i_consecutive_bframes[i];
        for (int i = 0; i <= max; i++)
            append(buf, sizeof(buf), " %4.1f%%", percent((double)(i + 1) * s->i_consecutive_bframes[i], (double)den));
        zarn_log_message(h, ZARN_LOG_INFO, "consecutive B-frames:%s\n", buf);
    }

    /* Areas of each block size, in 8x8 units, per slice type P and B. */
    static const int size_of_partition[17] = {6, 4, 5, 3, 6, 4, 5, 3, 6, 4, 5, 3, -1, 3, 1, 2, 0};
    // The table maps each partition index to one of seven size classes, from 16x16 at 0 to 4x4 at
    // 6, merging the lists. The entry marked -1 is left out, as it would index outside the array.
    // Row 0 is P and row 1 is B.
    int64_t area[2][7] = {{0}};
    for (int t = 0; t < 2; t++)
        for (int i = 0; i < 17; i++)
            if (size_of_partition[i] >= 0)
                area[t][size_of_partition[i]] += s->i_mb_partition[t][i];

    for (int k = 0; k < 3; k++) {
        const int t = order[k];
        if (!s->i_frame_count[t])
            continue;
        const int64_t *c = s->i_mb_count[t];
        // This is one percent of the macroblocks in slices of this type, so dividing a count by n
        // gives a percentage directly. Ten frames of 396 macroblocks make n 39.6, and 990
        // macroblocks come out as 25%. Areas are in 8x8 units, four per macroblock, hence the
        // divisor 4 * n.
        const double n = (double)s->i_frame_count[t] * mbs / 100.0;
        char buf[300];
        snprintf(buf, sizeof(buf), "I16..4%s: %4.1f%% %4.1f%% %4.1f%%", b_pcm ? "..PCM" : "",
                 c[ZARN_MB_I16x16] / n, c[ZARN_MB_I8x8] / n, c[ZARN_MB_I4x4] / n);
        if (b_pcm)
            append(buf, sizeof(buf), " %4.1f%%", c[ZARN_MB_I_PCM] / n);
        if (t == ZARN_SLICE_TYPE_I) {
            zarn_log_message(h, ZARN_LOG_INFO, "mb I  %s\n", buf);
        } else if (t == ZARN_SLICE_TYPE_P) {
            const int64_t *a = area[0];
            zarn_log_message(h, ZARN_LOG_INFO,
                             "mb P  %s  P16..4: %4.1f%% %4.1f%% %4.1f%% %4.1f%% %4.1f%%    skip:%4.1f%%\n", buf,
                             a[0] / (4 * n), (a[1] + a[2]) / (4 * n), a[3] / (4 * n), (a[4] + a[5]) / (4 * n),
                             a[6] / (4 * n), c[ZARN_MB_P_SKIP] / n);
        } else {
            const int64_t *a = area[1];
            const int64_t *part = s->i_mb_partition[1];
            // Direct 8x8 blocks are converted to whole macroblocks, rounded to nearest, before
            // joining the direct macroblocks: 6 blocks become (6 + 2) / 4 = 2.
            append(buf, sizeof(buf), "  B16..8: %4.1f%% %4.1f%% %4.1f%%  direct:%4.1f%%  skip:%4.1f%%",
                   a[0] / (4 * n), (a[1] + a[2]) / (4 * n), a[3] / (4 * n),
                   (c[ZARN_MB_B_DIRECT] + (part[ZARN_SUB_DIRECT_8x8] + 2) / 4) / n, c[ZARN_MB_B_SKIP] / n);
            int64_t use[3] = {0, 0, 0};
            // The nine types must be consecutive, ordered by the first half's list and then the
            // second's. Each half is worth two 8x8 blocks. Offset 5 gives 5 / 3 = 1 and 5 % 3 = 2,
            // so L1 and BI each gain 2.
            for (int i = ZARN_MB_B_L0_L0; i <= ZARN_MB_B_BI_BI; i++) {
                const int k2 = i - ZARN_MB_B_L0_L0;
                use[k2 / 3] += 2 * c[i];
                use[k2 % 3] += 2 * c[i];
            }
            // The first twelve partition counters come in groups of four for L0, L1 and BI, so the
            // shift by two picks the list. They already count 8x8 blocks and need no scaling.
            for (int i = 0; i < 12; i++)
                use[i >> 2] += part[i];
            const int64_t total = use[0] + use[1] + use[2];
            if (total)
                append(buf, sizeof(buf), "  L0:%4.1f%% L1:%4.1f%% BI:%4.1f%%", percent((double)use[0], (double)total),
                       percent((double)use[1], (double)total), percent((double)use[2], (double)total));
            zarn_log_message(h, ZARN_LOG_INFO, "mb B  %s\n", buf);
        }
    }

    // This precedes the check for an empty encode, so the rate control report is requested even
    // when no frame was coded.
    if (h->rc)
        zarn_ratecontrol_final_report(h);

    const int64_t frames = (int64_t)s->i_frame_count[0] + s->i_frame_count[1] + s->i_frame_count[2];
    // Later figures divide by frame, macroblock or duration totals, so an encode without frames
    // ends here.
    if (!frames)
        return;
    const double m = (double)frames * mbs;
    int64_t intra = 0, pcm = 0, skip = 0;
    for (int t = 0; t < 3; t++) {
        intra += s->i_mb_count[t][ZARN_MB_I16x16] + s->i_mb_count[t][ZARN_MB_I8x8] + s->i_mb_count[t][ZARN_MB_I4x4];
        pcm += s->i_mb_count[t][ZARN_MB_I_PCM];
        skip += s->i_mb_count[t][ZARN_MB_P_SKIP] + s->i_mb_count[t][ZARN_MB_B_SKIP];
    }
    const double all_intra = (double)(intra + pcm);
    const double inter = m - skip - intra;
    const double duration = s->f_frame_duration[0] + s->f_frame_duration[1] + s->f_frame_duration[2];
    const double size = (double)(s->i_frame_size[0] + s->i_frame_size[1] + s->i_frame_size[2]);
    // Bytes per second times 8 bits over 1000 is the same as dividing by 125: 1250000 bytes in 10
    // seconds give 1000 kb/s.
    const double kbits = duration > 0 ? size / duration / 125 : 0;

    if (p->b_interlaced) {
        char buf[100] = "";
        if (inter > 0)
            append(buf, sizeof(buf), " inter:%.1f%%", percent((double)s->i_mb_field[1], inter));
        if (skip > 0)
            append(buf, sizeof(buf), " skip:%.1f%%", percent((double)s->i_mb_field[2], (double)skip));
        zarn_log_message(h, ZARN_LOG_INFO, "field mbs: intra: %.1f%%%s\n", percent((double)s->i_mb_field[0], all_intra),
                         buf);
    }
    if (h->pps->b_transform_8x8_mode) {
        char buf[50] = "";
        int64_t i8 = 0;
        for (int t = 0; t < 3; t++)
            i8 += s->i_mb_count[t][ZARN_MB_I8x8];
        if (s->i_mb_count_8x8dct[0])
            append(buf, sizeof(buf), " inter:%.1f%%",
                   percent((double)s->i_mb_count_8x8dct[1], (double)s->i_mb_count_8x8dct[0]));
        // PCM macroblocks are not part of this divisor, as they use no transform. The lower bound
        // of 1 avoids dividing by zero when there are no other intra macroblocks.
        zarn_log_message(h, ZARN_LOG_INFO, "8x8 transform intra:%.1f%%%s\n",
                         100.0 * i8 / ZARN_MAX(intra, 1), buf);
    }
    const int bcount = s->i_frame_count[ZARN_SLICE_TYPE_B];
    // The split is shown if the mode was chosen automatically or both modes really occurred; with
    // a single fixed mode it would say nothing new.
    if ((p->analyse.i_direct == ZARN_DIRECT_PRED_AUTO || (s->i_direct_frames[0] && s->i_direct_frames[1])) &&
        bcount)
        zarn_log_message(h, ZARN_LOG_INFO, "direct mvs  spatial:%.1f%% temporal:%.1f%%\n",
                         percent(s->i_direct_frames[1], bcount), percent(s->i_direct_frames[0], bcount));

    {
        // Luma is counted per 8x8 block, four to a macroblock, and in 4:4:4 so is each chroma
        // plane. Otherwise the chroma counters rise at most once per macroblock. Even slots are
        // intra and odd ones inter: 1200 coded luma blocks in 1000 non-intra macroblocks give 30%.
        const int cc = b_444 ? 4 : 1;
        char buf[100] = "";
        if (m != all_intra)
            append(buf, sizeof(buf), " inter: %.1f%% %.1f%% %.1f%%",
                   s->i_mb_cbp[1] * 100.0 / ((m - all_intra) * 4), s->i_mb_cbp[3] * 100.0 / ((m - all_intra) * cc),
                   s->i_mb_cbp[5] * 100.0 / ((m - all_intra) * cc));
        zarn_log_message(h, ZARN_LOG_INFO, "coded y,%s,%s intra: %.1f%% %.1f%% %.1f%%%s\n", b_444 ? "u" : "uvDC",
                         b_444 ? "v" : "uvAC", all_intra ? s->i_mb_cbp[0] * 100.0 / (all_intra * 4) : 0.0,
                         all_intra ? s->i_mb_cbp[2] * 100.0 / (all_intra * cc) : 0.0,
                         all_intra ? s->i_mb_cbp[4] * 100.0 / (all_intra * cc) : 0.0, buf);
    }

    /* Prediction modes, the DC variants counted as DC. */
    {
        int64_t fold16[4] = {0}, fold[2][9] = {{0}}, foldc[4] = {0};
        for (int i = 0; i < 7; i++)
            fold16[i < 4 ? i : 2] += s->i_mb_pred_mode[0][i];
        for (int k = 0; k < 2; k++)
            for (int i = 0; i < 12; i++)
                fold[k][i < 9 ? i : 2] += s->i_mb_pred_mode[1 + k][i];
        // Chroma modes have DC at index 0, unlike the luma modes with DC at 2, so the variants
        // from 4 up fold into a different slot.
        for (int i = 0; i < 7; i++)
            foldc[i < 4 ? i : 0] += s->i_mb_pred_mode[3][i];
        int64_t sum = fold16[0] + fold16[1] + fold16[2] + fold16[3];
        if (sum)
            zarn_log_message(h, ZARN_LOG_INFO, "i16 v,h,dc,p: %2.0f%% %2.0f%% %2.0f%% %2.0f%%\n",
                             percent(fold16[0], sum), percent(fold16[1], sum), percent(fold16[2], sum),
                             percent(fold16[3], sum));
        for (int k = 0; k < 2; k++) {
            sum = 0;
            for (int i = 0; i < 9; i++)
                sum += fold[k][i];
            if (sum) {
                const int64_t *f = fold[k];
                zarn_log_message(h, ZARN_LOG_INFO,
                                 "i%d v,h,dc,ddl,ddr,vr,hd,vl,hu: %2.0f%% %2.0f%% %2.0f%% %2.0f%% %2.0f%% %2.0f%% %2.0f%% %2.0f%% %2.0f%%\n",
                                 k ? 4 : 8, percent(f[0], sum), percent(f[1], sum), percent(f[2], sum),
                                 percent(f[3], sum), percent(f[4], sum), percent(f[5], sum), percent(f[6], sum),
                                 percent(f[7], sum), percent(f[8], sum));
            }
        }
        sum = foldc[0] + foldc[1] + foldc[2] + foldc[3];
        // The separate chroma line is left out for 4:4:4, where chroma is predicted with the luma
        // modes.
        if (sum && !b_444)
            zarn_log_message(h, ZARN_LOG_INFO, "i8c dc,h,v,p: %2.0f%% %2.0f%% %2.0f%% %2.0f%%\n",
                             percent(foldc[0], sum), percent(foldc[1], sum), percent(foldc[2], sum),
                             percent(foldc[3], sum));
    }

    const int pcount = s->i_frame_count[ZARN_SLICE_TYPE_P];
    if (p->analyse.i_weightp > 0 && pcount)
        zarn_log_message(h, ZARN_LOG_INFO, "Weighted P-Frames: Y:%.1f%% UV:%.1f%%\n", percent(s->i_wpred[0], pcount),
                         percent(s->i_wpred[1], pcount));

    for (int list = 0; list < 2; list++)
        for (int t = 0; t < 2; t++) {
            if (list == 1 && t == ZARN_SLICE_TYPE_P)
                continue;
            const int64_t *c = s->i_mb_count_ref[t][list];
            int top = -1;
            int64_t total = 0;
            for (int i = 0; i < 32; i++) {
                total += c[i];
                if (c[i])
                    top = i;
            }
            // With top at -1 no reference was counted, and at 0 only the first was used, so its
            // share would be a plain 100%. Unused references below the highest used one still
            // print as 0.0% to keep positions aligned with indices.
            if (top <= 0)
                continue;
            char buf[32 * 8] = "";
            for (int i = 0; i <= top; i++)
                append(buf, sizeof(buf), " %4.1f%%", percent((double)c[i], (double)total));
            zarn_log_message(h, ZARN_LOG_INFO, "ref %c L%d:%s\n", slice_letter[t], list, buf);
        }

    if (p->analyse.b_ssim) {
        // The decibel figure is derived from the duration-weighted mean SSIM, not averaged from
        // per-frame decibels.
        const double ssim = duration > 0 ?
            (s->f_ssim_mean_y[0] + s->f_ssim_mean_y[1] + s->f_ssim_mean_y[2]) / duration : 0;
        zarn_log_message(h, ZARN_LOG_INFO, "SSIM Mean Y:%.7f (%6.3fdb)\n", ssim, ssim_db(ssim));
    }
    if (p->analyse.b_psnr) {
        const double y = s->f_psnr_mean_y[0] + s->f_psnr_mean_y[1] + s->f_psnr_mean_y[2];
        const double u = s->f_psnr_mean_u[0] + s->f_psnr_mean_u[1] + s->f_psnr_mean_u[2];
        const double v = s->f_psnr_mean_v[0] + s->f_psnr_mean_v[1] + s->f_psnr_mean_v[2];
        const double a = s->f_psnr_average[0] + s->f_psnr_average[1] + s->f_psnr_average[2];
        const double ssd = s->f_ssd_global[0] + s->f_ssd_global[1] + s->f_ssd_global[2];
        zarn_log_message(h, ZARN_LOG_INFO, "PSNR Mean Y:%6.3f U:%6.3f V:%6.3f Avg:%6.3f Global:%6.3f kb/s:%.2f\n",
                         y / duration, u / duration, v / duration, a / duration,
                         zarn_psnr(ssd, duration * samples), kbits);
    } else {
        // Without PSNR the bitrate gets its own line; otherwise it closes the PSNR line.
        zarn_log_message(h, ZARN_LOG_INFO, "kb/s:%.2f\n", kbits);
    }
}
