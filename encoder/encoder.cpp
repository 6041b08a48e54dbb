/*
 * encoder.cpp: opening and closing an encoder.
 *
 * Open builds everything an encode needs, in a fixed order; a failure at any
 * step releases what the earlier steps built, in reverse order, by the same
 * routine that close uses, so that no thread outlives the memory it uses.
 */
#include "encoder/internal.h"
#include "encoder/analyse.h"
#include "encoder/lookahead.h"
#include "encoder/mb_encode.h"
#include "encoder/ratecontrol.h"
#include "encoder/set.h"
#include "encoder/validate.h"
#include "common/cabac.h"
#include "common/cavlc.h"
#include "common/cpu.h"
#include "common/cqm.h"
#include "common/worker_pool.h"

#include <math.h>
#include <sys/stat.h>

/* Chroma QP of every internal luma QP plus a chroma offset of -12..12: entry
 * 12 + qp + offset. Below the coded range chroma follows luma; above it the
 * chroma QP stays at its top value. */
struct chroma_qp_table_t {
    // The 24 extra entries give 12 of slack at each end, so 12 + qp + offset stays inside the
    // array for qp 0..ZARN_QP_MAX and offsets -12..12.
    uint8_t v[ZARN_QP_MAX + 1 + 24];
    // The empty initialiser of v matters: a constexpr constructor has to initialise every member
    // before its body fills them.
    constexpr chroma_qp_table_t() : v()
    {
        // Indexed by the clamped QP 0..51. The values equal the index up to 29 and then rise more
        // slowly, ending at 39.
        const uint8_t h264[52] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                                  18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 29, 30, 31, 32, 32, 33,
                                  34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
        for (int j = 0; j < ZARN_QP_MAX + 1 + 24; j++) {
            // Turns the array index back into a QP on the standard's scale, which goes below zero
            // at higher bit depths. With a depth offset of 0, j = 52 gives 40 and h264[40] stores
            // 36; j = 0 gives -12, which the next line clamps to 0.
            int qpi = j - 12 - ZARN_QP_BD_OFFSET;
            qpi = qpi < -ZARN_QP_BD_OFFSET ? -ZARN_QP_BD_OFFSET : qpi > 51 ? 51 : qpi;
            // Negative QPs bypass the lookup, as h264 has no entries for them. Adding the depth
            // offset back makes the result non-negative, because qpi was clamped to at least minus
            // that offset.
            v[j] = (uint8_t)((qpi < 0 ? qpi : h264[qpi]) + ZARN_QP_BD_OFFSET);
        }
    }
};
// Evaluated at compile time, so it needs neither a lock nor any initialisation order when several
// encoders open at once.
static constexpr chroma_qp_table_t chroma_qp_table;

// Writes the names of the set capabilities into buf, separated by spaces. A list that does not fit
// is cut short but still terminated, so size must be at least 1.
void zarn_cpu_capability_text(uint32_t cpu, char *buf, int size)
{
    // snprintf returns the length it wanted to write, so len can reach or pass size. Each further
    // write is therefore guarded by len < size, which also keeps size - len positive.
    int len = snprintf(buf, size, "using cpu capabilities:");
    for (int i = 0; zarn_cpu_names[i].name[0] && len < size; i++) {
        const zarn_cpu_name *row = &zarn_cpu_names[i];
        const char *name = row->name;
        /* A level that a later listed level implies is not repeated. */
        if (!strcmp(name, "SSE") && (cpu & ZARN_CPU_SSE2))
            continue;
        if (!strcmp(name, "SSE2") && (cpu & (ZARN_CPU_SSE2_FAST | ZARN_CPU_SSE2_SLOW)))
            continue;
        // SSE3 is named only when the 64-byte cache line flag is set and SSSE3 is not.
        if (!strcmp(name, "SSE3") && ((cpu & ZARN_CPU_SSSE3) || !(cpu & ZARN_CPU_CACHE64)))
            continue;
        if (!strcmp(name, "SSE4.1") && (cpu & ZARN_CPU_SSE42))
            continue;
        if (!strcmp(name, "BMI1") && (cpu & ZARN_CPU_BMI2))
            continue;
        // A row needs all of its flag bits, not just one of them. Neighbouring rows with identical
        // flags are aliases, and only the first of them is printed; the !i test keeps the
        // comparison from reading before the table.
        if ((cpu & row->flags) == row->flags && (!i || row->flags != zarn_cpu_names[i - 1].flags))
            len += snprintf(buf + len, size - len, " %s", name);
    }
    if (!cpu && len < size)
        snprintf(buf + len, size - len, " none!");
}

// Reduces a sample aspect ratio to terms that fit 16 bits and stores it in the encoder's
// parameters. The pointers may refer to those same parameter fields, as they do at open, so the
// values are read into locals before anything is cleared.
void zarn_sar_normalise(zarn_encoder *h, int *sar_height, int *sar_width, int b_open)
{
    // A ratio with a zero or negative term is ignored and the stored one stays as it is.
    if (*sar_height <= 0 || *sar_width <= 0)
        return;
    uint32_t w = (uint32_t)*sar_width, hgt = (uint32_t)*sar_height;
    zarn_gcd_reduce(&w, &hgt);
    // Halving loses precision and can take the smaller term to zero: 200000:3 becomes 100000:1 and
    // then 50000:0, which is rejected below.
    while (w > 65535 || hgt > 65535) {
        w /= 2;
        hgt /= 2;
    }
    // Halving can expose a new common factor: 131077:12 has none, but becomes 32769:3 after two
    // rounds and then 10923:1.
    zarn_gcd_reduce(&w, &hgt);
    // At open the input is usually the stored value itself, so b_open forces the result to be
    // logged even when nothing changed.
    if ((int)w != h->param.vui.i_sar_width || (int)hgt != h->param.vui.i_sar_height || b_open) {
        // Cleared first so that a ratio rejected below leaves 0:0 behind and not the previous
        // value.
        h->param.vui.i_sar_width = 0;
        h->param.vui.i_sar_height = 0;
        if (!w || !hgt) {
            zarn_log_message(h, ZARN_LOG_WARNING, "cannot create valid sample aspect ratio\n");
        } else {
            zarn_log_message(h, b_open ? ZARN_LOG_INFO : ZARN_LOG_DEBUG, "using SAR=%d/%d\n", (int)w, (int)hgt);
            h->param.vui.i_sar_width = (int)w;
            h->param.vui.i_sar_height = (int)hgt;
        }
    }
}

/* The working slots that depend on the stream's chroma format. */
static void kernels_chroma_setup(zarn_encoder *h)
{
    // Needs h->sps to be built and the kernel tables to be filled, since the branches below copy
    // format-specific entries of those tables into the slots the coder calls.
    const int format = h->sps->i_chroma_format_idc;
    // Each entry is the chroma block that goes with a luma partition, in one fixed partition
    // order: 4:2:0 halves both sides, so 16x16 gives 8x8.
    static const uint8_t partition_420[7] = {ZARN_PART_8x8, ZARN_PART_8x4, ZARN_PART_4x8, ZARN_PART_4x4,
                                             ZARN_PART_4x2, ZARN_PART_2x4, ZARN_PART_2x2};
    // 4:2:2 halves the width only, so the same 16x16 gives 8x16.
    static const uint8_t partition_422[7] = {ZARN_PART_8x16, ZARN_PART_8x8, ZARN_PART_4x16, ZARN_PART_4x8,
                                             ZARN_PART_4x4, ZARN_PART_2x8, ZARN_PART_2x4};
    // 4:4:4 chroma has the luma size, so the entries are the luma partitions themselves.
    static const uint8_t partition_444[7] = {ZARN_PART_16x16, ZARN_PART_16x8, ZARN_PART_8x16, ZARN_PART_8x8,
                                             ZARN_PART_8x4, ZARN_PART_4x8, ZARN_PART_4x4};
    if (format == ZARN_CHROMA_420) {
        memcpy(h->chroma_partition_size, partition_420, 7);
        memcpy(h->intra_kernels.intra_chroma, h->intra_kernels.intra_chroma_8x8, sizeof(h->intra_kernels.intra_chroma));
        h->mc_kernels.prefetch_source = h->mc_kernels.prefetch_source_420;
        h->deblock_kernels.chroma[0] = h->deblock_kernels.chroma_vedge_420;
        h->deblock_kernels.chroma_intra[0] = h->deblock_kernels.chroma_intra_vedge_420;
        h->deblock_kernels.chroma_mbaff = h->deblock_kernels.chroma_mbaff_420;
        h->deblock_kernels.chroma_intra_mbaff = h->deblock_kernels.chroma_intra_mbaff_420;
        h->pixel_kernels.mode_cost_intra3_chroma = h->pixel_kernels.mode_cost_intra3_8x8c;
        // Chroma DC has one coefficient per 4x4 chroma block: four per plane in 4:2:0 and eight in
        // 4:2:2. The scan must match that count or it would miss levels or read past the block.
        h->quant_kernels.last_nonzero[ZARN_CAT_CHROMA_DC] = (int (*)(const coef *))h->quant_kernels.last_nonzero4;
        h->quant_kernels.level_run[ZARN_CAT_CHROMA_DC] =
            (int (*)(const coef *, zarn_level_run *))h->quant_kernels.level_run4;
    } else if (format == ZARN_CHROMA_422) {
        memcpy(h->chroma_partition_size, partition_422, 7);
        memcpy(h->intra_kernels.intra_chroma, h->intra_kernels.intra_chroma_8x16, sizeof(h->intra_kernels.intra_chroma));
        h->mc_kernels.prefetch_source = h->mc_kernels.prefetch_source_422;
        h->deblock_kernels.chroma[0] = h->deblock_kernels.chroma_vedge_422;
        h->deblock_kernels.chroma_intra[0] = h->deblock_kernels.chroma_intra_vedge_422;
        h->deblock_kernels.chroma_mbaff = h->deblock_kernels.chroma_mbaff_422;
        h->deblock_kernels.chroma_intra_mbaff = h->deblock_kernels.chroma_intra_mbaff_422;
        h->pixel_kernels.mode_cost_intra3_chroma = h->pixel_kernels.mode_cost_intra3_8x16c;
        h->quant_kernels.last_nonzero[ZARN_CAT_CHROMA_DC] = (int (*)(const coef *))h->quant_kernels.last_nonzero8;
        h->quant_kernels.level_run[ZARN_CAT_CHROMA_DC] =
            (int (*)(const coef *, zarn_level_run *))h->quant_kernels.level_run8;
    } else {
        // Takes every format that is neither 4:2:0 nor 4:2:2. The separate chroma intra, chroma DC
        // and intra cost slots are not set here, since 4:4:4 chroma planes are coded the way luma
        // is.
        memcpy(h->chroma_partition_size, partition_444, 7);
        h->mc_kernels.prefetch_source = h->mc_kernels.prefetch_source_422;
        h->deblock_kernels.chroma_mbaff = h->deblock_kernels.luma_mbaff;
        h->deblock_kernels.chroma_intra_mbaff = h->deblock_kernels.luma_intra_mbaff;
    }
}

// Fills the kernel tables from param.cpu and a few other settings, so the parameters have to be
// final first. kernels_chroma_setup depends on the result and must run afterwards.
void zarn_encoder_kernels_init(zarn_encoder *h)
{
    const uint32_t cpu = h->param.cpu;
    zarn_intra_kernels_init(cpu, &h->intra_kernels);
    zarn_pixel_kernels_init(cpu, &h->pixel_kernels);
    zarn_dct_kernels_init(cpu, &h->dct_kernels);
    zarn_zigzag_kernels_init(cpu, &h->zigzag_frame_kernels, &h->zigzag_field_kernels);
    zarn_mc_kernels_init(cpu, &h->mc_kernels, h->param.b_cpu_independent);
    // The quantiser setup is told whether the matrices are flat, so it has to see the final i_cqm.
    zarn_quant_kernels_init(cpu, &h->quant_kernels, h->param.i_cqm == ZARN_CQM_FLAT);
    zarn_deblock_kernels_init(cpu, &h->deblock_kernels);
    zarn_bitstream_kernels_init(cpu, &h->bitstream_kernels);
    // The chosen scan table is copied by value, so a later change of b_interlaced has no effect on
    // it until this runs again.
    h->zigzag_kernels = h->param.b_interlaced ? h->zigzag_field_kernels : h->zigzag_frame_kernels;
}

/* The size, CABAC context and CAVLC tables are the same for every encoder of
 * the process: the first open builds them, later ones (maybe on other threads,
 * while earlier encoders read them) leave them alone. The lock also orders the
 * build before every later open's reads. */
static void shared_tables_build_once(zarn_encoder *h)
{
    // Statically initialised, so it can be taken by the first open without any setup call of its
    // own.
    static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    static int built;
    pthread_mutex_lock(&lock);
    if (!built) {
        zarn_rd_size_tables_build();
        zarn_cabac_build_context_table(h);
        zarn_cavlc_build_tables();
        // Set last and still under the lock, so an opener that was waiting finds either nothing
        // built or all three tables complete.
        built = 1;
    }
    pthread_mutex_unlock(&lock);
}

/* The analysis cost tables of every QP the encode can use, with the self-tests
 * that catch a miscompiled build. */
static int cost_tables_build(zarn_encoder *h)
{
    // Scratch input shared by the per-QP builds below and freed once they are done. The cost
    // tables themselves stay with h until encoder_release frees them.
    float *log2_table = zarn_analyse_build_log2_table();
    if (!log2_table)
        return -1;
    int ret = 0;
    // A minimum above the spec's top QP is lowered to it, so the range then starts there.
    const int qp_min = ZARN_MIN(h->param.rc.i_qp_min, ZARN_QP_MAX_SPEC);
    // The !ret test stops at the first failure, so a later success cannot overwrite the error.
    for (int q = ZARN_MAX(qp_min, 0); q <= h->param.rc.i_qp_max && q <= ZARN_QP_MAX && !ret; q++)
        ret = zarn_analyse_init_qp_costs(h, log2_table, q);
    // The lookahead QP may lie outside the encode's own range, yet its table is always needed; the
    // self-test below reads it too.
    if (!ret)
        ret = zarn_analyse_init_qp_costs(h, log2_table, ZARN_LOOKAHEAD_QP);
    zarn_free_aligned(log2_table);
    if (ret)
        return -1;

    // The table values depend on the bit depth, hence one expected number for each.
    static const int mv_cost_expected = ZARN_BIT_DEPTH == 8 ? 24 : ZARN_BIT_DEPTH == 9 ? 47 : 95;
    if (h->mv_cost[ZARN_LOOKAHEAD_QP][2013] != mv_cost_expected) {
        zarn_log_message(h, ZARN_LOG_ERROR, "MV cost test failed: zarn has been miscompiled!\n");
        return -1;
    }
    // volatile keeps the compiler from working out the answer itself, so the real instruction
    // runs. The top set bit of 392 is bit 8, so a correct count is 23 and 31 - 23 = 8. A CPU
    // without LZCNT runs the instruction as BSR and returns 8, which gives 23 and fails the test.
    volatile unsigned probe = 392;
    if (31 - __builtin_clz(probe) != 8) {
        zarn_log_message(h, ZARN_LOG_ERROR, "CLZ test failed: zarn has been miscompiled!\n");
        zarn_log_message(h, ZARN_LOG_ERROR, "Are you attempting to run an SSE4a/LZCNT-targeted build on a CPU that\n");
        zarn_log_message(h, ZARN_LOG_ERROR, "doesn't support it?\n");
        return -1;
    }
    return 0;
}

/* Raw and framed output buffers, sized from the picture and the QP; computed
 * in 64 bits and refused when they cannot be represented. */
static int output_buffer_sizes(zarn_encoder *h, int *raw, int *framed)
{
    const zarn_param *p = &h->param;
    // The estimate shrinks by 5% for each QP step. ABR can go as low as the minimum QP, so that
    // sets its worst case; the other modes start from the constant QP, raised by the I-frame
    // factor when that is above 1.
    const double f = p->rc.i_rc_mode == ZARN_RC_ABR
                         ? pow(0.95, p->rc.i_qp_min)
                         : pow(0.95, p->rc.i_qp_constant) * ZARN_MAX(1.0, (double)p->rc.f_ip_factor);
    const double size = ZARN_MAX((double)p->i_width * p->i_height * 4 * f, 1000000.0);
    // The framed size computed below solved for raw: any raw size up to this limit keeps raw * 3 /
    // 2 + 68 within an int.
    const double limit = ((double)INT_MAX - 68) * 2 / 3;
    // Written as a negated comparison so that a NaN, which compares false, is refused as well.
    if (!(size <= limit)) {
        zarn_log_message(h, ZARN_LOG_ERROR, "output buffer of %.0f bytes is too large\n", size);
        return -1;
    }
    *raw = (int)size;
    *framed = (int)((int64_t)*raw * 3 / 2 + 68);
    return 0;
}

/* A copy of s made by dup (the library's or the C library's duplication,
 * as the field's release needs); NULL for NULL, *fail set when it fails. */
static char *strdup_or_null(const char *s, int *fail, char *(*dup)(const char *) = zarn_strdup_aligned)
{
    if (!s)
        return NULL;
    // A failure only ever sets *fail and never clears it, so a caller can copy a whole batch of
    // strings and test once at the end.
    char *d = dup(s);
    if (!d)
        *fail = 1;
    return d;
}

static const char *profile_name(const zarn_sps *sps)
{
    // For the High 10, 4:2:2 and 4:4:4 families, constraint_set3 marks the intra-only variant.
    // Every profile number not listed is reported as 4:4:4.
    switch (sps->i_profile_idc) {
    case 66:
        return "Constrained Baseline";
    case 77:
        return "Main";
    case 100:
        return "High";
    case 110:
        return sps->b_constraint_set3 ? "High 10 Intra" : "High 10";
    case 122:
        return sps->b_constraint_set3 ? "High 4:2:2 Intra" : "High 4:2:2";
    default:
        return sps->b_constraint_set3 ? "High 4:4:4 Intra" : "High 4:4:4 Predictive";
    }
}

static void log_stream_info(zarn_encoder *h)
{
    const zarn_sps *sps = h->sps;
    char level[16];
    // Level 1b has two codings: level_idc 9, or level_idc 11 with constraint_set3 in the Baseline
    // and Main profiles. Other levels are ten times their number, so 31 prints as 3.1.
    if (sps->i_level_idc == 9 ||
        (sps->i_level_idc == 11 && sps->b_constraint_set3 && (sps->i_profile_idc == 66 || sps->i_profile_idc == 77)))
        snprintf(level, sizeof(level), "1b");
    else
        snprintf(level, sizeof(level), "%d.%d", sps->i_level_idc / 10, sps->i_level_idc % 10);
    static const char *const subsampling[4] = {"4:0:0", "4:2:0", "4:2:2", "4:4:4"};
    zarn_log_message(h, ZARN_LOG_INFO, "AVC Encoder zarn core %d%s\n", ZARN_BUILD, zarn_version_string);
    zarn_log_message(h, ZARN_LOG_INFO, "profile: %s, level: %s, subsampling: %s, bit-depth: %d-bit\n",
                     profile_name(sps), level, subsampling[sps->i_chroma_format_idc & 3], ZARN_BIT_DEPTH);
}

/* Releases everything an encoder holds, in the reverse order of open, on a
 * handle built any part of the way. */
static void encoder_release(zarn_encoder *h)
{
    // With frame threads the live frame lists are those of the context the last call worked on,
    // not those of h. An open that failed before the contexts existed falls back to h.
    zarn_encoder *last = h->i_thread_frames > 1 && h->thread[h->i_next_thread] ? h->thread[h->i_next_thread] : h;

    // Threads are stopped before any memory goes. After zarn_encoder_destroy this runs a second
    // time, so zarn_lookahead_destroy has to accept a lookahead that is already gone.
    zarn_lookahead_destroy(h);
    if (h->param.b_sliced_threads)
        zarn_wait_slice_threads(h);
    if (h->thread_pool)
        zarn_worker_pool_destroy(h->thread_pool);
    if (h->lookahead_pool)
        zarn_worker_pool_destroy(h->lookahead_pool);
    // Cleared so that no later step can reach a destroyed pool; zarn_encoder_destroy does the
    // same, which makes the two tests above skip on that path.
    h->thread_pool = h->lookahead_pool = NULL;
    // Applies only without frame threads; zarn_encoder_destroy frees the frames still queued on
    // those.
    if (h->i_thread_frames <= 1 && h->fenc) {
        /* A frame whose coding failed is still held by the coder. */
        zarn_frame_release(h, h->fenc);
        h->fenc = NULL;
    }
    /* Weighted duplicates of references go back at the end of their frame; a
     * frame whose coding failed before its end may still hold them. */
    for (int i = 0; i <= ZARN_THREAD_MAX; i++)
        if (h->thread[i])
            zarn_weighted_duplicates_release(h->thread[i]);

    // Goes before the strings below, so the statistics file names still exist while rate control
    // shuts down.
    zarn_ratecontrol_destroy(h);
    zarn_free_aligned(h->param.rc.psz_stat_out);
    zarn_free_aligned(h->param.rc.psz_stat_in);
    zarn_free_aligned(h->param.psz_dump_yuv);
    zarn_free_aligned(h->param.psz_log_file);
    zarn_free_aligned(h->param.rc.psz_zones);
    h->param.rc.psz_zones = NULL;
    h->param.rc.psz_stat_out = h->param.rc.psz_stat_in = NULL;
    h->param.psz_dump_yuv = h->param.psz_log_file = NULL;
    // The option bit records ownership. Without it the pointer is just the value copied from the
    // caller's record and must not be freed here. These texts come from strdup, hence free and not
    // the aligned release.
    if (h->param.i_opts & ZARN_OPTS_PREINFO)
        free(h->param.psz_preinfo);
    if (h->param.i_opts & ZARN_OPTS_POSTINFO)
        free(h->param.psz_postinfo);
    if (h->param.i_opts & ZARN_OPTS_PREOPT)
        free(h->param.psz_preopt);
    if (h->param.i_opts & ZARN_OPTS_POSTOPT)
        free(h->param.psz_postopt);
    h->param.psz_preinfo = h->param.psz_postinfo = h->param.psz_preopt = h->param.psz_postopt = NULL;
    zarn_cqm_free_tables(h);
    zarn_free_aligned(h->framed_nal_buffer);
    h->framed_nal_buffer = NULL;
    zarn_free_aligned(h->reconfig_copy);
    h->reconfig_copy = NULL;
    zarn_analyse_free_mv_costs(h);

    zarn_frame_list_delete(last->frames.recycled[0]);
    zarn_frame_list_delete(last->frames.recycled[1]);
    zarn_frame_list_delete(last->frames.current);
    zarn_frame_list_delete(last->frames.recycled_blank);
    // Only the structures are freed: they are flat copies of h, and what their pointers refer to
    // belongs to h.
    for (int i = 0; i < ZARN_LOOKAHEAD_THREAD_MAX; i++)
        zarn_free_aligned(h->lookahead_contexts[i]);

    // Runs downwards so that h, which is thread[0], comes last and its parameters stay readable
    // for the other contexts.
    for (int i = ZARN_THREAD_MAX; i >= 0; i--) {
        zarn_encoder *t = h->thread[i];
        if (!t)
            continue;
        // With sliced threads, contexts above 0 borrow the reconstruction frame and macroblock
        // tables of context 0. Releasing them here as well would drop the same reference twice.
        const int later_slice_thread = h->param.b_sliced_threads && i > 0;
        if (!later_slice_thread) {
            for (int j = 0; t->frames.reference[j]; j++) {
                zarn_frame *f = t->frames.reference[j];
                assert(f->i_reference_count > 0);
                // Several contexts can hold the same reference frame, so whichever drops the last
                // count frees it. The list ends at its first NULL.
                if (!--f->i_reference_count)
                    zarn_frame_free(f);
            }
            if (t->recon_frame) {
                assert(t->recon_frame->i_reference_count > 0);
                if (!--t->recon_frame->i_reference_count)
                    zarn_frame_free(t->recon_frame);
            }
            zarn_mb_tables_free(t);
        }
        zarn_mb_thread_free(t, 0);
        zarn_free_aligned(t->out.p_buffer);
        zarn_free_aligned(t->out.nal);
        zarn_free_aligned(t->sync_snapshot);
        zarn_mutex_destroy(&t->mutex);
        zarn_cond_destroy(&t->pass_cond);
        // h may not be in thread[] at all when open failed early, so it is freed once, after the
        // loop.
        if (t != h)
            zarn_free_aligned(t);
    }
    zarn_free_aligned(h);
}

static zarn_encoder *open_fail(zarn_encoder *h)
{
    // Must come before the release, which destroys rate control. It matters for failures during or
    // after zarn_ratecontrol_init, such as an unusable dump file, so that the pass is not taken
    // for a finished one.
    if (h->rc)
        h->rc->b_pass_incomplete = 1;
    encoder_release(h);
    return NULL;
}

// Returns a ready encoder or NULL. Once h exists, every failure goes through open_fail, so each
// step may rely on the earlier ones and must leave h in a state encoder_release can handle.
zarn_encoder *zarn_encoder_open(zarn_param *param)
{
    zarn_encoder *h = (zarn_encoder *)zarn_alloc_aligned(sizeof(zarn_encoder));
    if (!h)
        return NULL;
    // encoder_release decides what to free by testing pointers, so whatever has not been built yet
    // must read as NULL.
    memset(h, 0, sizeof(*h));
    // A flat copy: its string pointers are still the caller's until the block below replaces them.
    memcpy(&h->param, param, sizeof(zarn_param));
    /* The caller's strings may go with its record: the encoder keeps its own
     * copies of the ones it uses after open. */
    {
        int fail = 0;
        // All the copies are attempted before fail is tested. By then each field that
        // encoder_release frees holds our own copy or NULL, never the caller's pointer.
        h->param.rc.psz_stat_out = strdup_or_null(param->rc.psz_stat_out, &fail);
        h->param.rc.psz_stat_in = strdup_or_null(param->rc.psz_stat_in, &fail);
        h->param.psz_dump_yuv = strdup_or_null(param->psz_dump_yuv, &fail);
        h->param.psz_log_file = strdup_or_null(param->psz_log_file, &fail);
        /* read again for the options line of every identification message */
        h->param.rc.psz_zones = strdup_or_null(param->rc.psz_zones, &fail);
        /* The identification message releases the texts it was given; they
         * are made as the parser makes them. */
        if (param->i_opts & ZARN_OPTS_PREINFO)
            h->param.psz_preinfo = strdup_or_null(param->psz_preinfo, &fail, strdup);
        if (param->i_opts & ZARN_OPTS_POSTINFO)
            h->param.psz_postinfo = strdup_or_null(param->psz_postinfo, &fail, strdup);
        if (param->i_opts & ZARN_OPTS_PREOPT)
            h->param.psz_preopt = strdup_or_null(param->psz_preopt, &fail, strdup);
        if (param->i_opts & ZARN_OPTS_POSTOPT)
            h->param.psz_postopt = strdup_or_null(param->psz_postopt, &fail, strdup);
        if (fail)
            return open_fail(h);
    }
    if (param->pf_free_self) {
        // Cleared in our copy first, so the hook runs only once and for the caller's record. param
        // must not be read after the call.
        h->param.pf_free_self = NULL;
        param->pf_free_self(param);
    }

    if (zarn_threads_global_init()) {
        zarn_log_message(h, ZARN_LOG_ERROR, "unable to initialize threading\n");
        return open_fail(h);
    }
    if (zarn_check_and_complete_params(h, 1) < 0)
        return open_fail(h);
    if (h->param.psz_cqmfile && zarn_cqm_read_file(h, h->param.psz_cqmfile) < 0)
        return open_fail(h);

    zarn_param *p = &h->param;
    // Reducing comes before the limit check below: a time base of 2/4000000000 becomes
    // 1/2000000000 and passes.
    zarn_gcd_reduce(&p->i_fps_num, &p->i_fps_den);
    zarn_gcd_reduce(&p->i_timebase_num, &p->i_timebase_den);

    // The frame number of the last frame taken; -1 makes the first one 0.
    h->i_frame = -1;
    h->i_frame_num = 0;
    h->i_idr_pic_id = p->i_avcintra_class ? 5 : 0;

    if ((uint64_t)p->i_timebase_den >= (1ull << 31)) {
        zarn_log_message(h, ZARN_LOG_ERROR, "Effective timebase denominator %u exceeds H.264 maximum\n",
                         p->i_timebase_den);
        return open_fail(h);
    }
    if (!p->i_fps_num || !p->i_fps_den || !p->i_timebase_num || !p->i_timebase_den) {
        /* Validation replaces a zero term; nothing below may divide by one. */
        zarn_log_message(h, ZARN_LOG_ERROR, "invalid frame rate or time base (%u/%u, %u/%u)\n", p->i_fps_num,
                         p->i_fps_den, p->i_timebase_num, p->i_timebase_den);
        return open_fail(h);
    }

    // Runs before the SPS is built, because zarn_sps_build takes the aspect ratio from these
    // parameters.
    zarn_sar_normalise(h, &p->vui.i_sar_height, &p->vui.i_sar_width, 1);

    zarn_sps_build(h->sps, p->i_sps_id, p);
    zarn_pps_build(h->pps, p->i_sps_id, p, h->sps);
    zarn_sps_level_check(h, 1);
    // The PPS offset is folded into the pointer, so chroma_qp_map[qp] needs no addition. With an
    // offset of -2 the map starts at v + 10, and qp 30 reads v[40], the entry for 28.
    h->chroma_qp_map = chroma_qp_table.v + 12 + h->pps->i_chroma_qp_index_offset;

    if (zarn_cqm_build_tables(h) < 0)
        return open_fail(h);

    zarn_mb_context *mb = &h->mb;
    mb->i_width_in_mbs = h->sps->i_width_in_mbs;
    mb->i_height_in_mbs = h->sps->i_height_in_mbs;
    mb->i_size_in_mbs = mb->i_width_in_mbs * mb->i_height_in_mbs;
    // The two shifts are 1,1 for 4:2:0, 1,0 for 4:2:2 and 0,0 for 4:4:4.
    mb->i_chroma_shift_x = h->sps->i_chroma_format_idc != ZARN_CHROMA_444;
    mb->i_chroma_shift_y = h->sps->i_chroma_format_idc == ZARN_CHROMA_420;
    mb->b_adaptive_pairs = p->b_interlaced && p->analyse.i_subme;

    // The number of frames the type decision looks ahead. The trellis search needs at least 12, as
    // with 3 B-frames; when a statistics file is read, the B-frame count is enough. Macroblock
    // tree or VBV then raises the window to rc_lookahead if that is larger.
    int window = p->i_b_adapt == ZARN_B_ADAPT_TRELLIS && !p->rc.b_stat_read ? ZARN_MAX(p->i_bframes, 3) * 4
                                                                           : p->i_bframes;
    if (p->rc.b_mbtree || p->rc.i_vbv_bufsize)
        window = ZARN_MAX(window, p->rc.i_rc_lookahead);
    // Frames taken in before the first one comes out. A window of 40 with 4 frame threads and no
    // other delay gives 43.
    h->frames.i_delay = window + h->i_thread_frames - 1 + p->i_sync_lookahead + p->b_variable_rate_input;
    h->frames.i_b_delay = p->i_bframes ? (p->i_b_pyramid ? 2 : 1) : 0;
    h->frames.i_max_refs_l0 = p->i_frameref;
    h->frames.i_max_refs_l1 = ZARN_MIN(p->i_frameref, h->sps->vui.i_num_reorder_frames);
    h->frames.i_dpb_size = h->sps->vui.i_max_dec_frame_buffering;

    // Low-resolution planes serve the lookahead's cost estimates. When statistics are read, those
    // estimates are needed only for VBV.
    h->frames.b_have_lowres =
        (!p->rc.b_stat_read && (p->rc.i_rc_mode == ZARN_RC_CRF || p->rc.i_rc_mode == ZARN_RC_ABR ||
                                p->i_b_adapt || p->i_scenecut || p->rc.b_mbtree || p->analyse.i_weightp > 0)) ||
        (p->rc.b_stat_read && p->rc.i_vbv_bufsize > 0);
    h->frames.b_sub8x8_integral = !!(p->analyse.inter_partitions & ZARN_ANALYSE_P4x4);

    // Puts the previous keyframe one full interval before frame 0, so the first frame already
    // meets the maximum distance.
    h->frames.i_prev_keyframe = -p->i_keyint;
    h->frames.i_prev_idr_frame = -p->i_keyint;
    h->frames.i_open_gop_poc = -1;
    h->frames.i_input_count = 0;
    h->frames.i_max_pts_seen = -1;
    h->frames.i_max_pts_seen_prev = -1;
    {
        // Capacities are computed in 64 bits so that large settings cannot overflow the sum. Each
        // allocation adds one entry, and the zero fill makes that a NULL terminator, which the
        // list functions need.
        const int64_t current = (int64_t)p->i_sync_lookahead + p->i_bframes + h->i_thread_frames + 3;
        const int64_t recycled[2] = {(int64_t)h->frames.i_delay + 3, (int64_t)h->i_thread_frames + 20};
        h->frames.current = (zarn_frame **)zarn_alloc_array(current + 1, sizeof(zarn_frame *));
        h->frames.recycled[0] = (zarn_frame **)zarn_alloc_array(recycled[0] + 1, sizeof(zarn_frame *));
        h->frames.recycled[1] = (zarn_frame **)zarn_alloc_array(recycled[1] + 1, sizeof(zarn_frame *));
        if (!h->frames.current || !h->frames.recycled[0] || !h->frames.recycled[1])
            return open_fail(h);
        memset(h->frames.current, 0, (size_t)(current + 1) * sizeof(zarn_frame *));
        memset(h->frames.recycled[0], 0, (size_t)(recycled[0] + 1) * sizeof(zarn_frame *));
        memset(h->frames.recycled[1], 0, (size_t)(recycled[1] + 1) * sizeof(zarn_frame *));
        if (p->analyse.i_weightp > 0) {
            const int64_t blank = 4 * (int64_t)h->i_thread_frames;
            h->frames.recycled_blank = (zarn_frame **)zarn_alloc_array(blank + 1, sizeof(zarn_frame *));
            if (!h->frames.recycled_blank)
                return open_fail(h);
            memset(h->frames.recycled_blank, 0, (size_t)(blank + 1) * sizeof(zarn_frame *));
        }
    }

    h->i_ref[0] = h->i_ref[1] = 0;
    h->i_field_count = 0;
    h->i_field_count_frame = -1;
    h->i_coded_field_count = 0;
    h->i_cpb_delay = 0;
    {
        // The frame duration in clock ticks. At 25 fps with 1 unit per tick and a time scale of 50
        // it is 50 / 25 = 2. A zero divisor or a result that rounds down to 0 also gives 2.
        const uint64_t den = (uint64_t)p->i_fps_num * h->sps->vui.i_num_units_in_tick;
        h->i_last_duration = den ? (int64_t)((uint64_t)p->i_fps_den * h->sps->vui.i_time_scale / den) : 2;
        if (h->i_last_duration <= 0)
            h->i_last_duration = 2;
    }

    // The order matters: the chroma setup picks from the tables filled here, so it has to come
    // last of these four.
    zarn_encoder_kernels_init(h);
    shared_tables_build_once(h);
    zarn_select_cost_functions(h);
    kernels_chroma_setup(h);

    {
        char buf[1000];
        zarn_cpu_capability_text(p->cpu, buf, sizeof(buf));
        zarn_log_message(h, ZARN_LOG_INFO, "%s\n", buf);
    }

    if (cost_tables_build(h) < 0)
        return open_fail(h);

    int raw_size, framed_size;
    if (output_buffer_sizes(h, &raw_size, &framed_size) < 0)
        return open_fail(h);
    // Every thread context below allocates its own bitstream buffer of this size.
    h->out.i_buffer_size = raw_size;
    h->framed_nal_buffer_size = framed_size;
    h->framed_nal_buffer = (uint8_t *)zarn_alloc_aligned(framed_size);
    if (!h->framed_nal_buffer)
        return open_fail(h);
    h->reconfig_copy = (zarn_encoder *)zarn_alloc_aligned(sizeof(zarn_encoder));
    if (!h->reconfig_copy)
        return open_fail(h);

    // The pools are created before the contexts are copied from h, so each copy carries the pool
    // pointers.
    if (p->i_threads > 1 && zarn_worker_pool_create(&h->thread_pool, p->i_threads, zarn_pool_worker_init, h) < 0)
        return open_fail(h);
    if (p->i_lookahead_threads > 1 &&
        zarn_worker_pool_create(&h->lookahead_pool, p->i_lookahead_threads, NULL, NULL) < 0)
        return open_fail(h);

    // From here on, the loop in encoder_release visits h as well. Failures before this point skip
    // it there, as h has no frames or macroblock tables yet.
    h->thread[0] = h;
    // A synchronous lookahead gets one more context, stored after those of the coding threads.
    const int contexts = p->i_threads + (p->i_sync_lookahead ? 1 : 0);
    for (int i = 1; i < contexts && i <= ZARN_THREAD_MAX; i++) {
        h->thread[i] = (zarn_encoder *)zarn_alloc_aligned(sizeof(zarn_encoder));
        if (!h->thread[i])
            return open_fail(h);
        // Zeroed at once, because a failure before its turn in the setup loop sends it to
        // encoder_release as it is.
        memset(h->thread[i], 0, sizeof(zarn_encoder));
    }
    if (p->i_lookahead_threads > 1)
        for (int i = 0; i < p->i_lookahead_threads && i < ZARN_LOOKAHEAD_THREAD_MAX; i++) {
            h->lookahead_contexts[i] = (zarn_encoder *)zarn_alloc_aligned(sizeof(zarn_encoder));
            if (!h->lookahead_contexts[i])
                return open_fail(h);
            // A snapshot of h at this point; it shares every pointer with h and owns nothing.
            memcpy(h->lookahead_contexts[i], h, sizeof(zarn_encoder));
        }
    memcpy(h->reconfig_copy, h, sizeof(zarn_encoder));

    for (int i = 0; i < p->i_threads; i++) {
        zarn_encoder *t = h->thread[i];
        const int capacity = p->i_slices + 3;
        // True when the context owns its reconstruction frame and macroblock tables: all contexts
        // with frame threads, only context 0 with sliced threads. It has to agree with
        // later_slice_thread in encoder_release.
        const int b_local = !p->b_sliced_threads || i == 0;
        if (i > 0) {
            // By now context 0 has had its turn, so h already holds its own buffers and the copy
            // picks up their pointers. The complete thread[] table comes along too, which lets
            // each context find the others.
            memcpy(t, h, sizeof(zarn_encoder));
            /* Nothing that h owns may be freed twice through the copy. */
            t->out.p_buffer = NULL;
            t->out.nal = NULL;
            t->recon_frame = NULL;
            memset(t->frames.reference, 0, sizeof(t->frames.reference));
            t->sync_snapshot = NULL;
            if (b_local) {
                // Keeps the members declared before type, such as the picture size in macroblocks,
                // and clears everything from type on. Moving members across that point in the
                // structure changes what a new context inherits.
                const size_t arrays = offsetof(zarn_mb_context, type);
                memset((uint8_t *)&t->mb + arrays, 0, sizeof(t->mb) - arrays);
            }
            // The copy above also duplicated the bytes of h's mutex and condition, which are not
            // usable as objects, so fresh ones are made.
            if (zarn_mutex_init(&t->mutex, NULL) || zarn_cond_init(&t->pass_cond, NULL))
                return open_fail(h);
        }
        if (b_local) {
            t->recon_frame = zarn_frame_obtain(h, 1);
            if (!t->recon_frame)
                return open_fail(h);
        } else {
            // Borrowed without raising the reference count, which is why encoder_release skips it
            // for these contexts.
            t->recon_frame = h->thread[0]->recon_frame;
        }
        t->out.p_buffer = (uint8_t *)zarn_alloc_aligned(h->out.i_buffer_size);
        t->out.nal = (zarn_nal *)zarn_alloc_array(capacity, sizeof(zarn_nal));
        if (!t->out.p_buffer || !t->out.nal)
            return open_fail(h);
        t->out.i_nal_capacity = capacity;
        if (b_local && zarn_mb_tables_alloc(t) < 0)
            return open_fail(h);
        if (h->i_thread_frames > 1) {
            t->sync_snapshot = (zarn_encoder *)zarn_alloc_aligned(sizeof(zarn_encoder));
            if (!t->sync_snapshot)
                return open_fail(h);
        }
    }

    // Comes after the context loop, since the lookahead may use the extra context allocated there.
    if (zarn_lookahead_create(h, window) < 0)
        return open_fail(h);
    for (int i = 0; i < p->i_threads; i++)
        if (zarn_mb_thread_alloc(h->thread[i], 0) < 0)
            return open_fail(h);
    // After this succeeds h->rc exists, so a later failure in open also marks the pass as
    // incomplete.
    if (zarn_ratecontrol_init(h) < 0)
        return open_fail(h);

    if (p->i_nal_hrd) {
        zarn_log_message(h, ZARN_LOG_DEBUG, "HRD bitrate: %i bits/sec\n", h->sps->vui.hrd.i_bit_rate_unscaled);
        zarn_log_message(h, ZARN_LOG_DEBUG, "CPB size: %i bits\n", h->sps->vui.hrd.i_cpb_size_unscaled);
    }

    if (p->psz_dump_yuv) {
        // Proves early that the dump can be written. Mode w also creates the file or empties an
        // old one, so no earlier run's pictures remain in it.
        FILE *f = zarn_fopen_utf8(p->psz_dump_yuv, "w");
        if (!f) {
            zarn_log_message(h, ZARN_LOG_ERROR, "dump_yuv: can't write to %s\n", p->psz_dump_yuv);
            return open_fail(h);
        }
        struct stat st;
        // Asks the open descriptor and not the path, so the answer is about the very file that was
        // opened. Pipes and devices are refused.
        const int regular = !fstat(fileno(f), &st) && S_ISREG(st.st_mode);
        fclose(f);
        if (!regular) {
            zarn_log_message(h, ZARN_LOG_ERROR, "dump_yuv: incompatible with non-regular file %s\n",
                             p->psz_dump_yuv);
            return open_fail(h);
        }
    }

    log_stream_info(h);
    char *opts = zarn_param_to_string(p, 0);
    // The options line is only informative, so a failed allocation skips it and the open still
    // succeeds.
    if (opts) {
        zarn_log_message(h, ZARN_LOG_INFO, "%s\n", opts);
        zarn_free_aligned(opts);
    }
    return h;
}

// Ends the encode in three stages: stop all threads, gather the totals into h, then print the
// statistics and release. A NULL handle is accepted.
void zarn_encoder_destroy(zarn_encoder *h)
{
    if (!h)
        return;
    // The threads end first, so nothing still works on the frames freed below or changes the
    // counters being collected.
    zarn_lookahead_destroy(h);
    if (h->param.b_sliced_threads)
        zarn_wait_slice_threads(h);
    if (h->thread_pool)
        zarn_worker_pool_destroy(h->thread_pool);
    if (h->lookahead_pool)
        zarn_worker_pool_destroy(h->lookahead_pool);
    h->thread_pool = h->lookahead_pool = NULL;

    if (h->i_thread_frames > 1) {
        /* Frames still queued on a frame thread hold their input frame only. */
        for (int i = 0; i < h->i_thread_frames; i++) {
            zarn_encoder *t = h->thread[i];
            if (t && t->b_worker_active) {
                // No one else may hold a queued input frame at this point; freeing it with another
                // reference alive would leave that one dangling.
                assert(t->fenc->i_reference_count == 1);
                zarn_frame_free(t->fenc);
            }
        }
        /* The context the last call worked on holds the frame count (and
         * the rate-control values) of the whole encode. */
        zarn_encoder *last = h->thread[h->i_next_thread];
        zarn_ratecontrol_thread_sync(h, last, h);
        zarn_ratecontrol_thread_sync(last, last, h);
        // Takes off the frames the frame threads add to the counter. With 4 threads and a last
        // value of 102 this gives 99, and the increment below makes it 100.
        h->i_frame = last->i_frame + 1 - h->i_thread_frames;
    }
    // Turns the index of the last frame into a count; an encoder that never received a frame goes
    // from -1 to 0.
    h->i_frame++;

    // Has to precede the release, which destroys the rate control and frees the contexts.
    zarn_stats_print_final(h);
    encoder_release(h);
}
