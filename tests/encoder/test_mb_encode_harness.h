/*
 * test_mb_encode_harness.h: a small stream built macroblock by macroblock with
 * decisions set by hand, coded by the macroblock encoder and the CABAC or
 * CAVLC writer behind hand-written parameter sets and slice headers, and
 * decoded by libavcodec for a bit-exact comparison with the encoder's own
 * reconstruction.
 *
 * The harness plays the slice writer: it loads the neighbour cache, lets the
 * test decide the macroblock, encodes, writes the skip flag or run and the
 * macroblock, and stores the results. Pictures are I or P (one reference, the
 * previous picture), with deblocking off so that the reconstruction is what a
 * decoder outputs.
 */
#ifndef ZARN_TEST_MB_ENCODE_HARNESS_H
#define ZARN_TEST_MB_ENCODE_HARNESS_H

#include "common/context.h"
#include "common/cavlc.h"
#include "common/cpu.h"
#include "common/cqm.h"
#include "encoder/mb_encode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/avc_decode.h"

namespace mbtest {

/* H.264 Table 8-15 above qPI 29. */
static const uint8_t chroma_qp_above_29[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                                               36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};

// Settings of one Stream, which keeps a copy. The fields that go into the parameter sets are
// written out once by the constructor, so they must stay fixed afterwards. The QP is read again
// for each picture and may change between pictures.
struct StreamConfig {
    int width_mbs = 4;
    int height_mbs = 3;
    int chroma_format = ZARN_CHROMA_420;
    int cabac = 1;
    int transform_8x8 = 1;
    int qp = 26;          /* internal scale (0 .. ZARN_QP_MAX_SPEC) */
    int lossless = 0;     /* transform bypass; use with qp 0 */
    // Macroblocks are then coded in vertical pairs, so height_mbs has to be even.
    int mbaff = 0;
    int chroma_qp_offset = 0;
    int profile_idc = 0;  /* 0: the lowest High profile that fits */
    int custom_cqm = 0;   /* non-flat lists in the PPS */
    int decimate = 1;
    // An upper limit: a P picture uses fewer while fewer have been coded. The stream announces
    // room for at least two, which B pictures need.
    int refs = 1;         /* reference frames of P pictures */
};

/* A frame with its planes (32-sample borders, chroma interleaved outside
 * 4:4:4), half-pel planes and per-macroblock arrays, owned by the test. */
struct Frame {
    // Its plane and array pointers lead into the vectors below, so these must not be resized after
    // construction. This is also why copying is disabled.
    zarn_frame *f = nullptr;
    std::vector<int8_t> mb_type, ref[2];
    std::vector<uint8_t> partition, field;
    std::vector<int16_t> mv[2], mv_per_mb;
    std::vector<pixel> buf[3][4];
    std::vector<pixel> field_buf[3][4]; /* interlaced: the planes filtered field by field */
    int chroma_format;
    int interlaced;
    int w, h; /* in macroblocks */

    // Zeroes the codec's frame structure, sizes the vectors and then points the structure at them.
    // Pointers that are not set here stay null, such as the field planes of a progressive frame.
    Frame(int wmb, int hmb, int chroma, int b_interlaced) : chroma_format(chroma), interlaced(b_interlaced), w(wmb), h(hmb)
    {
        f = (zarn_frame *)zarn_alloc_aligned(sizeof(zarn_frame));
        memset((void *)f, 0, sizeof(zarn_frame));
        int n = w * h;
        mb_type.assign(n, ZARN_MB_I4x4);
        partition.assign(n, ZARN_PART_MB_16x16);
        field.assign(n, 0);
        for (int l = 0; l < 2; l++) {
            // Sixteen 4x4 blocks per macroblock with two vector components each; references are
            // kept per 8x8 block, hence four, and -1 means none.
            mv[l].assign(n * 16 * 2, 0);
            ref[l].assign(n * 4, -1);
            f->mv[l] = (int16_t (*)[2])mv[l].data();
            f->ref[l] = ref[l].data();
        }
        mv_per_mb.assign((n + 1) * 2, 0);
        f->mb_type = mb_type.data();
        f->mb_partition = partition.data();
        f->field = field.data();
        // Entry 0 of the storage lies before the pointer, so index -1 is valid; that is what the
        // extra element in the allocation is for.
        f->mv_per_mb = (int16_t (*)[2])mv_per_mb.data() + 1;
        f->i_plane = chroma == ZARN_CHROMA_444 ? 3 : 2;
        f->i_csp = chroma == ZARN_CHROMA_444 ? ZARN_CSP_I444 : chroma == ZARN_CHROMA_422 ? ZARN_CSP_NV16 : ZARN_CSP_NV12;
        // Each field is padded by 32 of its own lines, which are 64 lines of the frame.
        int border = interlaced ? 64 : 32;
        // Chroma planes use the luma stride too: interleaved Cb and Cr give 2 * 8 * w samples in a
        // row. A width of 4 macroblocks makes 64 + 64 = 128.
        int stride = 16 * w + 2 * 32;
        for (int p = 0; p < f->i_plane; p++) {
            int rows = p == 0 || chroma != ZARN_CHROMA_420 ? 16 * h : 8 * h;
            int b = p == 0 || chroma != ZARN_CHROMA_420 ? border : border / 2;
            // Half-pel planes exist for planes that are predicted like luma. Interleaved chroma
            // has just the full-sample plane.
            int planes = p == 0 || chroma == ZARN_CHROMA_444 ? 4 : 1;
            f->i_stride[p] = stride;
            f->i_width[p] = p == 0 || chroma == ZARN_CHROMA_444 ? 16 * w : 8 * w;
            f->i_height[p] = rows;
            for (int k = 0; k < planes; k++) {
                buf[p][k].assign((size_t)stride * (rows + 2 * b), 0);
                // Skips the top border and the left one, so that (0, 0) is the first picture
                // sample: with stride 128 and 32 border rows the offset is 128 * 32 + 32 = 4128.
                // Negative coordinates down to the border size are then valid.
                f->hpel_planes[p][k] = buf[p][k].data() + (size_t)stride * b + 32;
                if (interlaced) {
                    field_buf[p][k].assign((size_t)stride * (rows + 2 * b), 0);
                    f->field_hpel_planes[p][k] = field_buf[p][k].data() + (size_t)stride * b + 32;
                }
            }
            // The plain plane pointer is the same memory as entry 0 of the half-pel set, so
            // padding written through one is seen through the other.
            f->plane[p] = f->hpel_planes[p][0];
            f->field_plane[p] = f->field_hpel_planes[p][0];
        }
    }
    ~Frame() { zarn_free_aligned(f); }
    Frame(const Frame &) = delete;
    Frame &operator=(const Frame &) = delete;

    int luma_planes() const { return chroma_format == ZARN_CHROMA_444 ? 3 : 1; }
    int chroma_height() const { return chroma_format == ZARN_CHROMA_420 ? 8 * h : 16 * h; }

    /* Sample (x, y) of plane p in planar terms (chroma deinterleaved). */
    pixel &at(int p, int x, int y)
    {
        if (p == 0 || chroma_format == ZARN_CHROMA_444)
            return f->plane[p][y * f->i_stride[p] + x];
        // Cb sits at even and Cr at odd positions of plane 1: Cr sample 3 is at offset 2 * 3 + 1 =
        // 7.
        return f->plane[1][y * f->i_stride[1] + 2 * x + (p - 1)];
    }
    int plane_width(int p) const { return p == 0 || chroma_format == ZARN_CHROMA_444 ? 16 * w : 8 * w; }
    int plane_height(int p) const { return p == 0 || chroma_format == ZARN_CHROMA_444 ? 16 * h : chroma_height(); }

    /* Replicates the edges into the borders and computes the half-pel planes
     * (for interlaced coding also field by field), so that the frame can
     * serve as a reference. */
    void prepare_reference(zarn_encoder *enc)
    {
        // The frame version is built first. For interlaced coding the picture is then copied to a
        // second set of planes and each field is padded and filtered on its own, because its
        // borders must repeat its own edge lines and its vertical filter must not mix in lines of
        // the other field.
        for (int p = 0; p < f->i_plane; p++) {
            pad_and_filter(enc, p, f->plane[p], f->hpel_planes[p], f->i_stride[p], f->i_height[p]);
            if (!interlaced)
                continue;
            int stride = f->i_stride[p];
            int planes = p == 0 || chroma_format == ZARN_CHROMA_444 ? 4 : 1;
            // Copies picture rows without borders, which the field passes below create. 16 * w
            // samples cover a luma row and an interleaved chroma row alike.
            for (int y = 0; y < f->i_height[p]; y++)
                memcpy(f->field_plane[p] + y * stride, f->plane[p] + y * stride, (size_t)16 * w * sizeof(pixel));
            for (int parity = 0; parity < 2; parity++) {
                pixel *field[4];
                for (int k = 0; k < planes; k++)
                    field[k] = f->field_hpel_planes[p][k] + parity * stride;
                pad_and_filter(enc, p, field[0], field, 2 * stride, f->i_height[p] / 2);
            }
        }
    }

private:
    // Pads the sides, then top and bottom, then fills the three half-pel planes from the padded
    // samples. The order matters: the vertical copies take whole padded rows and so fill the
    // corners, and the filter reads outside the picture.
    void pad_and_filter(zarn_encoder *enc, int p, pixel *pl, pixel **hpel, int stride, int rows)
    {
        int interleaved = p > 0 && chroma_format != ZARN_CHROMA_444;
        int width = 16 * w; /* samples of the (interleaved) plane row */
        // The 32 samples at each side hold 16 Cb and Cr pairs when interleaved. Vertically, 4:2:0
        // chroma has half the lines and gets half the border.
        int bx = 32, by = (p > 0 && chroma_format == ZARN_CHROMA_420) ? 16 : 32;
        for (int y = 0; y < rows; y++) {
            pixel *row = pl + y * stride;
            // For interleaved rows the parity of x picks the component, also when negative:
            // position -1 takes Cr from row[1] and -2 takes Cb from row[0].
            for (int x = -bx; x < 0; x++)
                row[x] = row[interleaved ? (x & 1) : 0];
            // With a row of 64 interleaved samples, position 64 repeats sample 62 (Cb) and 65
            // repeats sample 63 (Cr).
            for (int x = width; x < width + bx; x++)
                row[x] = row[interleaved ? width - 2 + (x & 1) : width - 1];
        }
        for (int y = -by; y < 0; y++)
            memcpy(pl + y * stride - bx, pl - bx, (size_t)(width + 2 * bx) * sizeof(pixel));
        for (int y = rows; y < rows + by; y++)
            memcpy(pl + y * stride - bx, pl + (rows - 1) * stride - bx, (size_t)(width + 2 * bx) * sizeof(pixel));
        if (interleaved)
            return;
        std::vector<int16_t> tmp(width + 64);
        // Half-pel samples are computed 16 samples beyond each edge. The six-tap filter reads a
        // little further still, which the 32-sample padding covers. The vector limits in
        // prepare_decision rely on this reach.
        int margin = 16;
        enc->mc_kernels.halfpel_filter(hpel[1] - margin * stride - margin, hpel[2] - margin * stride - margin,
                                       hpel[3] - margin * stride - margin, pl - margin * stride - margin, stride,
                                       width + 2 * margin, rows + 2 * margin, tmp.data());
    }
};

/* A picture's source samples, filled by the test. */
typedef std::function<int(int p, int x, int y)> SourceFn;
/* The mode decision of macroblock (x, y): the test sets mb.i_type and the rest
 * in the encoder context after the cache is loaded. */
typedef std::function<void(zarn_encoder *h, int x, int y)> DecideFn;

// Builds a whole stream in memory around one encoder context. The constructor writes the parameter
// sets, each code_picture call appends a picture, and decode_and_compare then checks all of them
// at once. A test should look at ok before it codes anything.
class Stream {
public:
    StreamConfig cfg;
    // Owned by this object and allocated as zeroed aligned memory, with no constructor run on it.
    zarn_encoder *h = nullptr;
    // Held by pointer because references and the encoder's lists keep raw Frame and frame
    // addresses, which must survive growth of the vector. Pictures stay until the Stream is
    // destroyed.
    std::vector<std::unique_ptr<Frame>> recon; /* one per picture, in order */
    std::vector<std::unique_ptr<Frame>> source;
    std::vector<uint8_t> bytes; /* framed stream */
    // The first entry also covers the parameter sets, which lie ahead of the first picture in
    // bytes, so the decoder receives them in the same packet.
    std::vector<size_t> picture_end; /* end of each access unit in bytes */
    // Indexed by luma QP on the internal scale. The context points at this array rather than
    // holding its own.
    uint8_t chroma_qp[ZARN_QP_MAX + 1];
    // Scaling lists in raster order: 0 to 3 are 4x4 and use 16 entries, 4 to 7 are 8x8 and use 64.
    uint8_t lists[8][64];
    /* MBAFF: the field flag of the pair at (x, pair row y). */
    std::function<int(int x, int y)> pair_field = [](int, int) { return 0; };
    /* Macroblocks coded again one QP higher after a CAVLC level overflow. */
    int overflows = 0;
    /* Called after each macroblock is encoded and written, before its store. */
    std::function<void(zarn_encoder *h, int x, int y)> after_encode;
    /* Called after each macroblock is encoded, before it is written. */
    std::function<void(zarn_encoder *h, int x, int y)> before_write;
    /* Bits of the macroblock layer alone (the writer's call: no skip flag or
     * run, no end-of-slice bin), -1 for a skip; per picture. */
    std::vector<std::vector<int>> mb_layer_bits;
    /* Bits each macroblock took in the slice data (skip flag or run included),
     * per picture in coding order of the macroblocks. */
    std::vector<std::vector<int>> mb_bits;
    // Counted in pictures, in coding order, and to be unique within a stream, as display_to_coded
    // sorts by it. The frames themselves hold twice this value.
    std::vector<int> pocs;          /* display position of each picture */
    std::vector<Frame *> references; /* the two reference pictures kept */
    int frame_num = 0;
    // The frame_num of the latest reference picture, from which the next picture's number follows.
    int prev_ref_frame_num = 0;
    /* Macroblock types as the encoder left them, per picture, for the tests. */
    std::vector<std::vector<int>> coded_types;

    // Fills in by hand what an encoder start would set up. Parameters, SPS and PPS come first,
    // because the kernel choices, tables and written headers further down depend on them.
    explicit Stream(const StreamConfig &c) : cfg(c)
    {
        h = (zarn_encoder *)zarn_alloc_aligned(sizeof(zarn_encoder));
        memset((void *)h, 0, sizeof(zarn_encoder));
        zarn_param *p = &h->param;
        // Defaults first, then the overrides, or the defaults would wipe them out.
        zarn_param_default(p);
        p->i_width = 16 * cfg.width_mbs;
        p->i_height = 16 * cfg.height_mbs;
        p->b_cabac = cfg.cabac;
        p->b_interlaced = cfg.mbaff;
        p->i_threads = 1;
        p->i_bframes = 1;
        p->i_frameref = 1;
        p->analyse.b_8x8dct = cfg.transform_8x8;
        p->analyse.b_dct_decimate = cfg.decimate;
        p->analyse.i_weightp = 0;
        // Trellis, noise reduction, weighted prediction and macroblock-tree rate control are
        // turned off so that the coded result follows from the test's decisions alone.
        p->analyse.i_trellis = 0;
        p->analyse.i_nr = 0;
        p->rc.b_mbtree = 0;
        p->i_cqm = cfg.custom_cqm ? ZARN_CQM_CUSTOM : ZARN_CQM_FLAT;
        p->i_csp = cfg.chroma_format == ZARN_CHROMA_444 ? ZARN_CSP_I444
                   : cfg.chroma_format == ZARN_CHROMA_422 ? ZARN_CSP_I422 : ZARN_CSP_I420;
        // One thread: the context is its own thread 0.
        h->thread[0] = h;
        h->i_thread_frames = 1;

        zarn_sps *sps = h->sps;
        sps->i_width_in_mbs = cfg.width_mbs;
        sps->i_height_in_mbs = cfg.height_mbs;
        sps->i_chroma_format_idc = cfg.chroma_format;
        sps->i_profile_idc = cfg.profile_idc ? cfg.profile_idc : default_profile();
        sps->b_qpprime_y_zero_transform_bypass = cfg.lossless;
        sps->b_mb_adaptive_frame_field = cfg.mbaff;
        // The adaptive frame/field flag exists in the SPS syntax just when this one is 0, so the
        // two have to be opposites.
        sps->b_frame_mbs_only = !cfg.mbaff;
        zarn_pps *pps = h->pps;
        pps->b_cabac = cfg.cabac;
        pps->i_cqm = cfg.custom_cqm ? ZARN_CQM_CUSTOM : ZARN_CQM_FLAT;
        pps->b_transform_8x8_mode = cfg.transform_8x8;
        pps->i_chroma_qp_index_offset = cfg.chroma_qp_offset;
        make_lists();
        // The PPS keeps pointers to these arrays. write_parameter_sets sends the same values, so
        // the encoder and the decoder scale alike.
        for (int i = 0; i < 8; i++)
            pps->scaling_list[i] = lists[i];

        // Tabulates the H.264 chroma QP for each luma QP. With a depth offset of 0 and no chroma
        // offset, 40 takes table entry 40 - 30 = 10 and becomes 36, while values below 30 map to
        // themselves.
        for (int q = 0; q <= ZARN_QP_MAX; q++) {
            // The upper clip limits the index to 51 - 30 = 21, the last of the 22 table entries,
            // even for QPs above the range of the standard. The lower bound goes below zero at
            // higher bit depths, which is why the depth offset is taken off here and put back
            // afterwards.
            int qpi = zarn_clip3(q - ZARN_QP_BD_OFFSET + cfg.chroma_qp_offset, -ZARN_QP_BD_OFFSET, 51);
            int qpc = qpi < 30 ? qpi : chroma_qp_above_29[qpi - 30];
            chroma_qp[q] = (uint8_t)(qpc + ZARN_QP_BD_OFFSET);
        }
        h->chroma_qp_map = chroma_qp;

        zarn_mb_context *mb = &h->mb;
        mb->i_width_in_mbs = cfg.width_mbs;
        mb->i_height_in_mbs = cfg.height_mbs;
        mb->i_size_in_mbs = cfg.width_mbs * cfg.height_mbs;
        // 4:2:2 halves chroma across but not down, so the two shifts differ for it.
        mb->i_chroma_shift_x = cfg.chroma_format != ZARN_CHROMA_444;
        mb->i_chroma_shift_y = cfg.chroma_format == ZARN_CHROMA_420;
        mb->b_lossless = cfg.lossless;
        mb->b_adaptive_pairs = cfg.mbaff;
        // The chroma block that belongs to each luma partition size, one row per chroma format:
        // halved both ways for 4:2:0, halved across for 4:2:2, unchanged for 4:4:4. A 16x16
        // partition gives 8x8, 8x16 and 16x16.
        static const uint8_t chroma_sizes[3][7] = {
            {ZARN_PART_8x8, ZARN_PART_8x4, ZARN_PART_4x8, ZARN_PART_4x4, ZARN_PART_4x2, ZARN_PART_2x4, ZARN_PART_2x2},
            {ZARN_PART_8x16, ZARN_PART_8x8, ZARN_PART_4x16, ZARN_PART_4x8, ZARN_PART_4x4, ZARN_PART_2x8,
             ZARN_PART_2x4},
            {0, 1, 2, 3, 4, 5, 6},
        };
        memcpy(h->chroma_partition_size, chroma_sizes[cfg.chroma_format - 1], 7);

        uint32_t cpu = zarn_cpu_flags_detect();
        zarn_pixel_kernels_init(cpu, &h->pixel_kernels);
        zarn_dct_kernels_init(cpu, &h->dct_kernels);
        zarn_zigzag_kernels_init(cpu, &h->zigzag_frame_kernels, &h->zigzag_field_kernels);
        h->zigzag_kernels = h->zigzag_frame_kernels;
        zarn_quant_kernels_init(cpu, &h->quant_kernels, h->param.i_cqm == ZARN_CQM_FLAT);
        // A chroma component has four DC coefficients in 4:2:0 and eight in 4:2:2, so the search
        // for the last nonzero one needs the matching length.
        h->quant_kernels.last_nonzero[ZARN_CAT_CHROMA_DC] =
            cfg.chroma_format == ZARN_CHROMA_422 ? h->quant_kernels.last_nonzero8 : h->quant_kernels.last_nonzero4;
        zarn_mc_kernels_init(cpu, &h->mc_kernels, 0);
        h->mc_kernels.prefetch_source = h->mc_kernels.prefetch_source_420;
        zarn_intra_kernels *ik = &h->intra_kernels;
        zarn_intra_kernels_init(cpu, ik);
        // Chroma prediction blocks are 8x16 in 4:2:2. The other formats take the 8x8 set.
        memcpy(ik->intra_chroma, cfg.chroma_format == ZARN_CHROMA_422 ? ik->intra_chroma_8x16 : ik->intra_chroma_8x8,
               sizeof(ik->intra_chroma));
        zarn_bitstream_kernels_init(cpu, &h->bitstream_kernels);
        zarn_cabac_build_context_table(h);
        zarn_cavlc_build_tables();
        zarn_rd_size_tables_build();
        // Stops at the first step that fails and leaves the outcome in ok, since a constructor has
        // no return value.
        ok = zarn_cqm_build_tables(h) == 0 && zarn_mb_tables_alloc(h) == 0 && zarn_mb_thread_alloc(h, 0) == 0;
        h->denoise_offsets = h->denoise_offsets_storage;
        h->denoise_sums = h->denoise_sums_storage[0];
        h->denoise_counts = h->denoise_counts_storage[0];

        out_size = 4 << 20;
        out = (uint8_t *)zarn_alloc_aligned(out_size);
        // Framing inserts at most one escape byte for every two payload bytes and adds a start
        // code, so double the size leaves room.
        framed = (uint8_t *)zarn_alloc_aligned(2 * out_size);
        // Last, because it needs the filled SPS and both buffers.
        write_parameter_sets();
    }

    ~Stream()
    {
        // The context goes last, as the three calls before the buffers still need it to find their
        // tables.
        zarn_mb_thread_free(h, 0);
        zarn_mb_tables_free(h);
        zarn_cqm_free_tables(h);
        zarn_free_aligned(out);
        zarn_free_aligned(framed);
        zarn_free_aligned(h);
    }

    bool ok = false;

    // The numbers are the profile_idc values of H.264: 4:4:4 and lossless coding need 244, 4:2:2
    // needs 122, and 4:2:0 takes 110 above 8 bits and 100 otherwise.
    int default_profile() const
    {
        if (cfg.chroma_format == ZARN_CHROMA_444 || cfg.lossless)
            return 244;
        if (cfg.chroma_format == ZARN_CHROMA_422)
            return 122;
        return ZARN_BIT_DEPTH > 8 ? 110 : 100;
    }

    /* Codes one picture of type slice_type (an IDR when it is the first) at
     * display position poc: P takes the last reference picture coded as list
     * 0, B (not kept as a reference) the nearest earlier and later ones as
     * lists 0 and 1; direct prediction of B is spatial or temporal. */
    void code_picture(const SourceFn &src, const DecideFn &decide, int slice_type, int poc = -1,
                      int direct_spatial = 1)
    {
        // The first picture has nothing to predict from, so it becomes an intra IDR whatever type
        // the caller asked for.
        int b_idr = recon.empty();
        if (b_idr)
            slice_type = ZARN_SLICE_TYPE_I;
        // By default a picture follows the one coded before it. After positions 0, 2, 1 this would
        // give 2 again, so tests that reorder pictures pass poc themselves.
        if (poc < 0)
            poc = recon.empty() ? 0 : pocs.back() + 1;
        source.emplace_back(new Frame(cfg.width_mbs, cfg.height_mbs, cfg.chroma_format, cfg.mbaff));
        recon.emplace_back(new Frame(cfg.width_mbs, cfg.height_mbs, cfg.chroma_format, cfg.mbaff));
        pocs.push_back(poc);
        Frame *s = source.back().get();
        // Works in planar coordinates for each chroma format, with at() taking care of the
        // interleaving.
        for (int p = 0; p < 3; p++)
            for (int y = 0; y < s->plane_height(p); y++)
                for (int x = 0; x < s->plane_width(p); x++)
                    s->at(p, x, y) = (pixel)zarn_clip3(src(p, x, y), 0, ZARN_PIXEL_MAX);

        int b_reference = slice_type != ZARN_SLICE_TYPE_B;
        // One more than the last reference picture, modulo 16 to fit the four bits in the slice
        // header. B pictures do not advance the base: IDR, P, B, P get 0, 1, 2, 2.
        frame_num = b_idr ? 0 : (prev_ref_frame_num + 1) & 15;
        if (b_reference)
            prev_ref_frame_num = frame_num;

        h->fenc = s->f;
        h->recon_frame = recon.back()->f;
        // Order counts advance by two per frame, leaving a step for the second field.
        h->recon_frame->i_poc = 2 * poc;
        h->sh.i_type = slice_type;
        h->sh.i_first_mb = 0;
        h->sh.i_last_mb = h->mb.i_size_in_mbs - 1;
        h->sh.b_mbaff = cfg.mbaff;
        h->sh.b_direct_spatial_mv_pred = direct_spatial;
        h->param.analyse.i_direct = direct_spatial ? 1 : 2;
        h->i_ref[0] = h->i_ref[1] = 0;
        if (slice_type == ZARN_SLICE_TYPE_P) {
            h->i_ref[0] = ZARN_MIN(cfg.refs, (int)references.size());
            // Newest first. This is the order a decoder builds by default for P slices, so the
            // slice header needs no list modification.
            for (int i = 0; i < h->i_ref[0]; i++)
                h->ref_list[0][i] = references[references.size() - 1 - i]->f;
        } else if (slice_type == ZARN_SLICE_TYPE_B) {
            // Picks the closest kept picture on each side in display order. For a B at 2 with
            // references at 0 and 4, the counts 0 and 8 are compared with 4. Both sides must
            // exist, so the later picture has to be coded before the B.
            Frame *before = nullptr, *after = nullptr;
            for (Frame *r : references) {
                if (r->f->i_poc < 2 * poc && (!before || r->f->i_poc > before->f->i_poc))
                    before = r;
                if (r->f->i_poc > 2 * poc && (!after || r->f->i_poc < after->f->i_poc))
                    after = r;
            }
            h->i_ref[0] = h->i_ref[1] = 1;
            h->ref_list[0][0] = before->f;
            h->ref_list[1][0] = after->f;
        }
        h->i_thread_row_start = 0;
        h->i_thread_row_end = cfg.height_mbs;
        // Sets each two-byte entry to 0xffff, so that no macroblock carries over a slice number
        // from the previous picture.
        memset(h->mb.slice_of_mb, 0xff, (size_t)h->mb.i_size_in_mbs * 2);
        // The reference lists and order counts above have to be in place before these setup calls.
        zarn_mb_frame_setup(h);
        if (slice_type == ZARN_SLICE_TYPE_B)
            zarn_mb_bipred_setup(h);
        zarn_mb_thread_setup(h);
        h->mb.i_ref_count[0] = h->i_ref[0];
        h->mb.i_ref_count[1] = h->i_ref[1];

        write_slice(slice_type, b_idr, b_reference, decide);
        // After the whole slice, since edge replication and half-pel filtering need the final
        // samples.
        recon.back()->prepare_reference(h);
        // A sliding window of the same size as the SPS announces, so the oldest reference drops
        // out here when it does in the decoder. The Frame itself stays alive in recon.
        if (b_reference) {
            references.push_back(recon.back().get());
            if ((int)references.size() > ZARN_MAX(cfg.refs, 2))
                references.erase(references.begin());
        }
    }

    /* Decodes the stream; "" when every picture equals the reconstruction. */
    std::string decode_and_compare()
    {
        AVCodecContext *ctx = zarn_test::avc_decoder_open([](AVCodecContext *c) {
            c->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
        });
        if (!ctx)
            return "no H.264 decoder, or it does not open";
        AVPacket *pkt = av_packet_alloc();
        AVFrame *frame = av_frame_alloc();
        std::string result;
        size_t n = 0, start = 0;
        // One pass more than there are pictures: the extra one sends a null packet, which makes
        // the decoder release the pictures it still holds back for reordering.
        for (size_t k = 0; k <= picture_end.size() && result.empty(); k++) {
            int ret;
            if (k < picture_end.size()) {
                av_new_packet(pkt, (int)(picture_end[k] - start));
                memcpy(pkt->data, bytes.data() + start, picture_end[k] - start);
                start = picture_end[k];
                ret = avcodec_send_packet(ctx, pkt);
                av_packet_unref(pkt);
            } else {
                ret = avcodec_send_packet(ctx, NULL);
            }
            if (ret < 0) {
                result = "decoder refused picture " + std::to_string(k) + " (" + std::to_string(ret) + ")";
                break;
            }
            // One packet may yield no picture, one or several. An error code, which includes
            // "needs more input", ends the loop; pictures lost that way are noticed by the count
            // at the end.
            while (result.empty()) {
                ret = avcodec_receive_frame(ctx, frame);
                if (ret < 0)
                    break;
                if (n >= recon.size()) {
                    result = "too many pictures";
                    break;
                }
                // The decoder outputs in display order while recon is in coding order. This k is
                // the coded index and hides the packet index of the outer loop.
                size_t k = display_to_coded(n);
                result = compare(frame, *recon[k]);
                if (!result.empty())
                    result = "picture " + std::to_string(k) + " (display " + std::to_string(n) + "): " + result;
                n++;
            }
        }
        // Catches a decoder that dropped pictures without reporting an error.
        if (result.empty() && n != recon.size())
            result = "decoded " + std::to_string(n) + " of " + std::to_string(recon.size()) + " pictures";
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
        return result;
    }

    /* The coded position of the n-th picture in display order. */
    size_t display_to_coded(size_t n) const
    {
        // Sorts coded indices by display position. Positions {0, 2, 1} give the order {0, 2, 1},
        // so the picture shown second is coded picture 2.
        std::vector<size_t> order(pocs.size());
        for (size_t i = 0; i < order.size(); i++)
            order[i] = i;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return pocs[a] < pocs[b]; });
        return order[n];
    }

    /* "" when the reconstruction of picture n equals its source. */
    std::string recon_equals_source(size_t n)
    {
        // Meant for cases that must be exact, such as lossless coding. It reports the first
        // difference in plane and raster order, and reads borders in neither frame.
        Frame &r = *recon[n], &s = *source[n];
        for (int p = 0; p < 3; p++)
            for (int y = 0; y < r.plane_height(p); y++)
                for (int x = 0; x < r.plane_width(p); x++)
                    if (r.at(p, x, y) != s.at(p, x, y))
                        return "plane " + std::to_string(p) + " (" + std::to_string(x) + ", " + std::to_string(y) +
                               ")";
        return "";
    }

private:
    uint8_t *out = nullptr;
    uint8_t *framed = nullptr;
    int out_size = 0;
    zarn_bit_writer bw;

    void make_lists()
    {
        // A fixed seed, so that each run uses the same lists. Custom entries range from 4 to 63
        // and are not zero, which the scaling list syntax would read as an end mark; 16 is the
        // neutral weight.
        std::mt19937 rng(7);
        for (int i = 0; i < 8; i++) {
            int n = i < 4 ? 16 : 64;
            for (int k = 0; k < n; k++)
                lists[i][k] = cfg.custom_cqm ? (uint8_t)(4 + rng() % 60) : 16;
        }
    }

    std::string compare(const AVFrame *frame, Frame &r)
    {
        // Sizes must agree before any sample is read, or the loops below would run past the
        // decoded picture.
        if (frame->width != 16 * cfg.width_mbs || frame->height != 16 * cfg.height_mbs)
            return "picture size";
        const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get((AVPixelFormat)frame->format);
        // A depth mismatch would also make the bytes-per-sample argument of avc_sample wrong.
        if (!desc || desc->comp[0].depth != ZARN_BIT_DEPTH)
            return "pixel format";
        std::string first;
        // Differing samples, three counters per macroblock: luma, Cb, Cr.
        std::vector<int> bad(3 * cfg.width_mbs * cfg.height_mbs, 0);
        for (int p = 0; p < 3; p++) {
            int mw = p && cfg.chroma_format != ZARN_CHROMA_444 ? 8 : 16;
            int mh = p && cfg.chroma_format == ZARN_CHROMA_420 ? 8 : 16;
            for (int y = 0; y < r.plane_height(p); y++)
                for (int x = 0; x < r.plane_width(p); x++) {
                    int v = zarn_test::avc_sample(frame, ZARN_BIT_DEPTH > 8 ? 2 : 1, p, x, y);
                    if (v == r.at(p, x, y))
                        continue;
                    // In 4:2:0 with 4 macroblocks per row, Cb sample (10, 9) is in macroblock (1,
                    // 1) and counts at (1 * 4 + 1) * 3 + 1 = 16.
                    bad[(y / mh * cfg.width_mbs + x / mw) * 3 + p]++;
                    if (first.empty())
                        first = "plane " + std::to_string(p) + " (" + std::to_string(x) + ", " + std::to_string(y) +
                                "): decoded " + std::to_string(v) + ", reconstructed " + std::to_string(r.at(p, x, y));
                }
        }
        if (first.empty())
            return "";
        std::string list;
        // Names each macroblock that differs, which shows whether an error starts in one place and
        // spreads through prediction.
        for (int i = 0; i < cfg.width_mbs * cfg.height_mbs; i++)
            if (bad[3 * i] + bad[3 * i + 1] + bad[3 * i + 2])
                list += " (" + std::to_string(i % cfg.width_mbs) + "," + std::to_string(i / cfg.width_mbs) + "):" +
                        std::to_string(bad[3 * i]) + "/" + std::to_string(bad[3 * i + 1]) + "/" +
                        std::to_string(bad[3 * i + 2]);
        return first + "; macroblocks with differences (x,y):luma/cb/cr" + list;
    }

    /* ---- Stream writing ---------------------------------------------------------- */

    void begin_nal() { zarn_bw_init(&bw, out, out_size); }

    // Position of the arithmetic coder in bits: bytes written, bytes held back until a carry is
    // settled, and bits still queued. The starting offset is not removed, so use differences
    // between two calls, as the callers here do.
    static int cabac_bits(const zarn_cabac *cb)
    {
        return (int)((cb->p - cb->p_start + cb->i_bytes_outstanding) * 8 + cb->i_queue);
    }

    // Frames the payload gathered in out since begin_nal and appends it to the stream. The bit
    // writer must be flushed first, because the length is taken from its byte pointer.
    void end_nal(int ref_idc, int type)
    {
        zarn_nal nal = {};
        nal.i_ref_idc = ref_idc;
        nal.i_type = type;
        nal.b_four_byte_start_code = 1;
        nal.p_payload = out;
        nal.i_payload = (int)(bw.p - out);
        int n = zarn_nal_write_unit(h, framed, &nal);
        bytes.insert(bytes.end(), framed, framed + n);
    }

    // Sends a list as differences between neighbours in scan order, the form H.264 asks for.
    void write_scaling_list(const uint8_t *list, int n)
    {
        // The list syntax uses the frame scan even when macroblocks are coded as fields.
        const uint8_t *scan = n == 16 ? zarn_scan4x4_frame : zarn_scan8x8_frame;
        // The start value that the standard sets for the first difference.
        int last = 8;
        for (int k = 0; k < n; k++) {
            int v = list[scan[k]];
            // Wraps the difference into -128 to 127: from 63 to 4 it is (4 - 63 + 256) % 256 =
            // 197, sent as -59.
            int delta = (v - last + 256) % 256;
            if (delta > 127)
                delta -= 256;
            zarn_bw_write_se(&bw, delta);
            last = v;
        }
    }

    // Writes the SPS and then the PPS, bit by bit in the order of the standard. Values left at
    // zero still have to be written, because a decoder finds each field by its position alone.
    void write_parameter_sets()
    {
        const zarn_sps *sps = h->sps;
        begin_nal();
        int profile = sps->i_profile_idc;
        zarn_bw_write(&bw, 8, (uint32_t)profile);
        zarn_bw_write(&bw, 8, 0);
        zarn_bw_write(&bw, 8, 40);
        zarn_bw_write_ue(&bw, 0);
        // These fields exist just in the High family of profiles. Writing them for a lower profile
        // would shift all that follows.
        if (profile >= 100) {
            zarn_bw_write_ue(&bw, (uint32_t)cfg.chroma_format);
            // separate_colour_plane_flag, present in 4:4:4 alone: the three planes are coded
            // together.
            if (cfg.chroma_format == ZARN_CHROMA_444)
                zarn_bw_write1(&bw, 0);
            zarn_bw_write_ue(&bw, ZARN_BIT_DEPTH - 8);
            zarn_bw_write_ue(&bw, ZARN_BIT_DEPTH - 8);
            zarn_bw_write1(&bw, (uint32_t)cfg.lossless);
            zarn_bw_write1(&bw, 0); /* no sequence scaling matrices */
        }
        zarn_bw_write_ue(&bw, 0);   /* log2_max_frame_num_minus4 */
        zarn_bw_write_ue(&bw, 0);   /* pic_order_cnt_type */
        // Four plus four gives the 8-bit order count that write_slice sends.
        zarn_bw_write_ue(&bw, 4);   /* log2_max_pic_order_cnt_lsb_minus4 */
        zarn_bw_write_ue(&bw, (uint32_t)ZARN_MAX(cfg.refs, 2)); /* max_num_ref_frames */
        zarn_bw_write1(&bw, 0);
        zarn_bw_write_ue(&bw, (uint32_t)cfg.width_mbs - 1);
        // Without frame-only coding the height is counted in pairs: 4 macroblock rows are 2 units
        // and are written as 1.
        zarn_bw_write_ue(&bw, (uint32_t)(cfg.mbaff ? cfg.height_mbs / 2 : cfg.height_mbs) - 1);
        zarn_bw_write1(&bw, !cfg.mbaff);
        if (cfg.mbaff)
            zarn_bw_write1(&bw, 1); /* mb_adaptive_frame_field_flag */
        // H.264 requires this flag to be 1 as soon as field macroblocks are allowed.
        zarn_bw_write1(&bw, 1);     /* direct_8x8_inference_flag */
        zarn_bw_write1(&bw, 0);     /* no cropping */
        zarn_bw_write1(&bw, 1);     /* VUI: only the reordering limits */
        for (int k = 0; k < 8; k++)
            zarn_bw_write1(&bw, 0); /* aspect, overscan, signal, chroma location, timing, HRD x2, pic_struct */
        zarn_bw_write1(&bw, 1);     /* bitstream_restriction_flag */
        zarn_bw_write1(&bw, 1);
        // Zero sets no limit on the bytes per picture or, next, on the bits per macroblock. The
        // two 16s after that are the log2 bounds on vector length.
        zarn_bw_write_ue(&bw, 0);
        zarn_bw_write_ue(&bw, 0);
        zarn_bw_write_ue(&bw, 16);
        zarn_bw_write_ue(&bw, 16);
        // At most one picture may precede another in coding order and follow it in display order,
        // so tests should not reorder more deeply than that.
        zarn_bw_write_ue(&bw, 1);   /* max_num_reorder_frames */
        zarn_bw_write_ue(&bw, (uint32_t)ZARN_MAX(cfg.refs, 2)); /* max_dec_frame_buffering */
        zarn_bw_rbsp_trailing(&bw);
        zarn_bw_flush(&bw);
        end_nal(3, 7);

        begin_nal();
        zarn_bw_write_ue(&bw, 0);
        zarn_bw_write_ue(&bw, 0);
        zarn_bw_write1(&bw, (uint32_t)cfg.cabac);
        zarn_bw_write1(&bw, 0);
        zarn_bw_write_ue(&bw, 0);
        // One active reference by default in each list. Slices with another number override it.
        zarn_bw_write_ue(&bw, 0);
        zarn_bw_write_ue(&bw, 0);
        zarn_bw_write1(&bw, 0);
        zarn_bw_write(&bw, 2, 0);
        zarn_bw_write_se(&bw, 0); /* pic_init_qp 26 (+ the depth offset) */
        zarn_bw_write_se(&bw, 0);
        zarn_bw_write_se(&bw, cfg.chroma_qp_offset);
        zarn_bw_write1(&bw, 1); /* deblocking_filter_control_present_flag */
        zarn_bw_write1(&bw, 0);
        zarn_bw_write1(&bw, 0);
        // An optional tail. When it is left out, a decoder assumes no 8x8 transform, no lists of
        // its own for the PPS and the same offset for both chroma components.
        if (cfg.transform_8x8 || cfg.custom_cqm || cfg.chroma_qp_offset) {
            zarn_bw_write1(&bw, (uint32_t)cfg.transform_8x8);
            zarn_bw_write1(&bw, (uint32_t)cfg.custom_cqm);
            if (cfg.custom_cqm) {
                /* H.264 order: intra Y, Cb, Cr, inter Y, Cb, Cr (4x4), then the
                 * 8x8 lists intra Y, inter Y (and Cb, Cr in 4:4:4). */
                static const int order4[6] = {0, 2, 2, 1, 3, 3};
                // Cb and Cr share a list, so 6 and 7 appear twice. In the 4x4 order above, lists 0
                // and 2 are intra, 1 and 3 inter.
                static const int order8[6] = {4, 5, 6, 7, 6, 7};
                for (int i = 0; i < 6; i++) {
                    zarn_bw_write1(&bw, 1);
                    write_scaling_list(lists[order4[i]], 16);
                }
                // The syntax has 8x8 lists just when the 8x8 transform is on, and chroma ones just
                // in 4:4:4.
                int n8 = cfg.transform_8x8 ? (cfg.chroma_format == ZARN_CHROMA_444 ? 6 : 2) : 0;
                for (int i = 0; i < n8; i++) {
                    zarn_bw_write1(&bw, 1);
                    write_scaling_list(lists[order8[i]], 64);
                }
            }
            zarn_bw_write_se(&bw, cfg.chroma_qp_offset); /* second_chroma_qp_index_offset */
        }
        zarn_bw_rbsp_trailing(&bw);
        zarn_bw_flush(&bw);
        end_nal(3, 8);
    }

    // Writes the slice header, codes the macroblocks in order and closes the NAL unit. The header
    // must match what the parameter sets announced, and the macroblock loop must leave the same
    // neighbour state that a decoder will have.
    void write_slice(int slice_type, int b_idr, int b_reference, const DecideFn &decide)
    {
        begin_nal();
        zarn_bw_write_ue(&bw, 0);
        // Values 5 to 7 also promise that all slices of the picture have this type.
        zarn_bw_write_ue(&bw, (uint32_t)(slice_type == ZARN_SLICE_TYPE_I ? 7 : slice_type == ZARN_SLICE_TYPE_P ? 5 : 6));
        zarn_bw_write_ue(&bw, 0);
        zarn_bw_write(&bw, 4, (uint32_t)frame_num);
        if (cfg.mbaff)
            zarn_bw_write1(&bw, 0); /* field_pic_flag */
        if (b_idr)
            zarn_bw_write_ue(&bw, 0);
        // The low eight bits are enough, as the decoder restores the rest from earlier pictures:
        // position 130 has count 260 and is sent as 4.
        zarn_bw_write(&bw, 8, (uint32_t)(h->recon_frame->i_poc & 255)); /* pic_order_cnt_lsb */
        if (slice_type == ZARN_SLICE_TYPE_B)
            zarn_bw_write1(&bw, (uint32_t)h->sh.b_direct_spatial_mv_pred);
        if (slice_type != ZARN_SLICE_TYPE_I) {
            // Needed when the count differs from the PPS default of one, as with two references in
            // a P picture.
            int override = h->i_ref[0] != 1;
            zarn_bw_write1(&bw, (uint32_t)override); /* num_ref_idx_active_override_flag */
            if (override) {
                zarn_bw_write_ue(&bw, (uint32_t)h->i_ref[0] - 1);
                if (slice_type == ZARN_SLICE_TYPE_B)
                    zarn_bw_write_ue(&bw, (uint32_t)h->i_ref[1] - 1);
            }
            zarn_bw_write1(&bw, 0); /* ref_pic_list_modification_flag_l0 */
            if (slice_type == ZARN_SLICE_TYPE_B)
                zarn_bw_write1(&bw, 0); /* ref_pic_list_modification_flag_l1 */
        }
        if (b_idr) {
            // The two IDR marking flags: earlier pictures may still be output, and this one is a
            // short-term reference.
            zarn_bw_write1(&bw, 0);
            zarn_bw_write1(&bw, 0);
        } else if (b_reference) {
            zarn_bw_write1(&bw, 0); /* adaptive_ref_pic_marking_mode_flag */
        }
        if (cfg.cabac && slice_type != ZARN_SLICE_TYPE_I)
            zarn_bw_write_ue(&bw, 0); /* cabac_init_idc */
        // Relative to 26 plus the depth offset, the PPS starting point: QP 30 at a depth offset of
        // 0 is sent as 4.
        zarn_bw_write_se(&bw, cfg.qp - (26 + ZARN_QP_BD_OFFSET));
        zarn_bw_write_ue(&bw, 1); /* deblocking off */

        zarn_mb_context *mb = &h->mb;
        zarn_cabac *cb = &h->cabac;
        if (cfg.cabac) {
            // CABAC data starts on a byte boundary, with one bits as filler. The coder then writes
            // straight into the buffer from the flushed position.
            zarn_bw_align_one(&bw);
            zarn_bw_flush(&bw);
            zarn_cabac_load_contexts(h, cb, slice_type, zarn_clip3(cfg.qp - ZARN_QP_BD_OFFSET, 0, 51), 0);
            zarn_cabac_start(cb, bw.p, bw.p_end);
        }
        // A copy, not a reference: CAVLC macroblocks advance the context's writer, which has to be
        // copied back after the loop.
        h->out.writer = bw;
        // The first QP difference in a slice is taken from the slice QP, so the predictor starts
        // there.
        mb->i_prev_qp = cfg.qp;
        mb->i_prev_dqp = 0;
        mb->b_inferred_field = 0;
        int skip_run = 0;
        int W = cfg.width_mbs, H = cfg.height_mbs;
        std::vector<int> types(W * H, -1);
        std::vector<int> bits;
        std::vector<int> layer;
        int count = 0;
        for (int i = 0; i < W * H; i++) {
            int x, y;
            // Adaptive coding goes pair by pair, top then bottom. With 4 macroblocks per row, i =
            // 9 is in pair 4 and gives x = 0, y = 2 * 1 + 1 = 3.
            if (cfg.mbaff) {
                x = (i / 2) % W;
                y = 2 * ((i / 2) / W) + (i & 1);
            } else {
                x = i % W;
                y = i / W;
            }
            // The choice is made once, at the top macroblock, and holds for both. It has to
            // precede the neighbour loading, and the scan has to change with it.
            if (cfg.mbaff && !(y & 1)) {
                int f = pair_field(x, y / 2);
                mb->field[x + y * W] = mb->field[x + (y + 1) * W] = (uint8_t)f;
                h->zigzag_kernels = f ? h->zigzag_field_kernels : h->zigzag_frame_kernels;
            }
            if (cfg.mbaff) {
                mb->b_field_mb = mb->field[x + y * W];
                zarn_mb_load_neighbours_mbaff(h, x, y);
            } else {
                zarn_mb_load_neighbours(h, x, y);
            }
            // Order matters: neighbours give the availability that decisions consult, the defaults
            // come next, and the test's callback overrides them.
            prepare_decision(x, y);
            decide(h, x, y);
            int start_bits = cfg.cabac ? cabac_bits(cb) : zarn_bw_pos(&h->out.writer);
            zarn_mb_encode(h);
            // Read after encoding, because the encoder may have changed the type the test chose.
            int skip = zarn_mb_is_skip(mb->i_type);
            if (before_write)
                before_write(h, x, y);
            int layer_bits = -1;
            if (cfg.cabac) {
                // The end-of-slice bin of the previous macroblock, held back until another one is
                // known to follow. In pairs it comes after the bottom macroblock alone, so it is
                // not sent between top and bottom.
                if (count > 0 && (!cfg.mbaff || !(y & 1)))
                    zarn_cabac_encode_terminate(cb);
                if (slice_type != ZARN_SLICE_TYPE_I)
                    zarn_cabac_put_skip_flag(h, cb, skip);
                if (!skip) {
                    int layer_start = cabac_bits(cb);
                    zarn_mb_put_cabac(h, cb);
                    layer_bits = cabac_bits(cb) - layer_start;
                }
            } else {
                // Saves the writer and the pending run so that a failed attempt can be undone.
                // Bytes already stored are simply overwritten.
                zarn_bit_writer checkpoint = h->out.writer;
                int checkpoint_run = skip_run;
                for (;;) {
                    // A skipped macroblock writes nothing in CAVLC; it lengthens the run. Its
                    // entry in mb_bits is therefore 0, and the run's code counts towards the next
                    // coded macroblock.
                    if (skip) {
                        skip_run++;
                        break;
                    }
                    if (slice_type != ZARN_SLICE_TYPE_I) {
                        zarn_bw_write_ue(&h->out.writer, (uint32_t)skip_run);
                        skip_run = 0;
                    }
                    int layer_start = zarn_bw_pos(&h->out.writer);
                    zarn_mb_put_cavlc(h);
                    layer_bits = zarn_bw_pos(&h->out.writer) - layer_start;
                    if (!mb->b_level_overflow)
                        break;
                    /* What the slice writer does: the macroblock again, one
                     * QP higher. */
                    overflows++;
                    // Both must be restored together: the rejected attempt had written the run and
                    // set it to zero.
                    h->out.writer = checkpoint;
                    skip_run = checkpoint_run;
                    mb->b_level_overflow = 0;
                    mb->i_qp++;
                    // Chroma QP follows luma QP through the map. The two flags below are cleared
                    // so that the new attempt builds its prediction again.
                    mb->i_chroma_qp = h->chroma_qp_map[mb->i_qp];
                    mb->i_skip_intra = 0;
                    mb->b_skip_mc = 0;
                    zarn_mb_encode(h);
                    // At the higher QP the macroblock may turn into a skip, so the next pass tests
                    // this again.
                    skip = zarn_mb_is_skip(mb->i_type);
                }
            }
            // By position, whereas the bit counts are in coding order. The two differ in adaptive
            // coding.
            types[x + y * W] = mb->i_type;
            layer.push_back(layer_bits);
            bits.push_back((cfg.cabac ? cabac_bits(cb) : zarn_bw_pos(&h->out.writer)) - start_bits);
            if (after_encode)
                after_encode(h, x, y);
            // After the writer, since storing makes this macroblock the neighbour of later ones.
            zarn_mb_store_results(h);
            count++;
            if (cfg.mbaff && x == W - 1 && (y & 1)) {
                /* The pipeline's exchange after each row of pairs: sets 3 and
                 * 4 take the last lines of the pair row just coded. */
                for (int k = 0; k < 3; k++) {
                    std::swap(mb->intra_border[0][k], mb->intra_border[3][k]);
                    std::swap(mb->intra_border[1][k], mb->intra_border[4][k]);
                }
            }
        }
        if (cfg.cabac) {
            zarn_cabac_finish(h, cb);
            // Moves the bit writer to the end of the CABAC bytes with nothing pending, so that
            // end_nal finds the right length. No trailing bits are added, as the last bit of the
            // CABAC flush serves as the stop bit.
            bw.p = cb->p;
            bw.i_left = 32;
            bw.i_cur_bits = 0;
        } else {
            bw = h->out.writer;
            // Skips at the end of the slice have no coded macroblock to carry their run, so it is
            // written here; otherwise the decoder would miss them.
            if (skip_run)
                zarn_bw_write_ue(&bw, (uint32_t)skip_run);
            zarn_bw_rbsp_trailing(&bw);
            zarn_bw_flush(&bw);
        }
        // Unit type 5 is an IDR slice and 1 any other. A reference value of 0 tells the decoder
        // not to keep the picture, matching code_picture.
        end_nal(b_reference ? 3 : 0, b_idr ? 5 : 1);
        picture_end.push_back(bytes.size());
        coded_types.push_back(types);
        mb_bits.push_back(bits);
        mb_layer_bits.push_back(layer);
    }

    /* What the analysis sets for every macroblock before its own choices. */
    void prepare_decision(int x, int y)
    {
        // Resets what an earlier macroblock may have left behind, including a QP raised after an
        // overflow and the 8x8 transform flag.
        zarn_mb_context *mb = &h->mb;
        mb->i_qp = cfg.qp;
        mb->i_chroma_qp = h->chroma_qp_map[cfg.qp];
        mb->b_trellis = 0;
        mb->b_noise_reduction = 0;
        mb->i_skip_intra = 0;
        mb->b_skip_mc = 0;
        mb->b_transform_8x8 = 0;
        mb->i_chroma_mode = ZARN_INTRA_CHROMA_DC;
        /* Vectors stay within 12 samples (6 field lines) of the picture: the
         * half-pel planes are valid 16 samples out. */
        int W = cfg.width_mbs, H = cfg.height_mbs;
        // In quarter samples: at x = 1 the limit is -4 * (16 + 12) = -112, or 28 samples to the
        // left, which ends 12 outside the picture.
        mb->mv_min[0] = -4 * (16 * x + 12);
        mb->mv_max[0] = 4 * (16 * (W - 1 - x) + 12);
        if (cfg.mbaff && mb->b_field_mb) {
            // Field vectors count field lines and a pair covers 16 of them in each field, so rows
            // 2 and 3 both get -4 * (16 + 6) = -88.
            mb->mv_min[1] = -4 * (16 * (y >> 1) + 6);
            mb->mv_max[1] = 4 * (16 * ((H >> 1) - 1 - (y >> 1)) + 6);
        } else {
            mb->mv_min[1] = -4 * (16 * y + 12);
            mb->mv_max[1] = 4 * (16 * (H - 1 - y) + 12);
        }
    }
};

/* ---- Decisions --------------------------------------------------------------------- */

static inline int has(int avail, int bits)
{
    // True when all the given bits are set, not just one of them. Plane and diagonal modes need
    // this.
    return (avail & bits) == bits;
}

/* A random intra 16x16 mode usable with the availability. */
static inline int pick_16x16_mode(std::mt19937 &rng, int avail)
{
    int left = avail & ZARN_AVAIL_LEFT, top = avail & ZARN_AVAIL_TOP;
    int modes[4], n = 0;
    // The DC variant that fits the available sides is a candidate in each case, so n is at least 1
    // and the modulo below is defined even for the first macroblock.
    modes[n++] = left && top ? ZARN_INTRA_16x16_DC : left ? ZARN_INTRA_16x16_DC_LEFT
                             : top ? ZARN_INTRA_16x16_DC_TOP : ZARN_INTRA_16x16_DC_128;
    if (top)
        modes[n++] = ZARN_INTRA_16x16_V;
    if (left)
        modes[n++] = ZARN_INTRA_16x16_H;
    // Plane prediction also reads the corner sample, so left and top alone are not enough.
    if (has(avail, ZARN_AVAIL_LEFT | ZARN_AVAIL_TOP | ZARN_AVAIL_TOPLEFT))
        modes[n++] = ZARN_INTRA_16x16_P;
    return modes[rng() % n];
}

/* The chroma modes follow the same rules with their own numbers. */
static inline int pick_chroma_mode(std::mt19937 &rng, int avail)
{
    int left = avail & ZARN_AVAIL_LEFT, top = avail & ZARN_AVAIL_TOP;
    int modes[4], n = 0;
    // DC comes in four variants here too, so there is a candidate without any neighbour. Plane
    // again asks for the corner.
    modes[n++] = left && top ? ZARN_INTRA_CHROMA_DC : left ? ZARN_INTRA_CHROMA_DC_LEFT
                             : top ? ZARN_INTRA_CHROMA_DC_TOP : ZARN_INTRA_CHROMA_DC_128;
    if (top)
        modes[n++] = ZARN_INTRA_CHROMA_V;
    if (left)
        modes[n++] = ZARN_INTRA_CHROMA_H;
    if (has(avail, ZARN_AVAIL_LEFT | ZARN_AVAIL_TOP | ZARN_AVAIL_TOPLEFT))
        modes[n++] = ZARN_INTRA_CHROMA_P;
    return modes[rng() % n];
}

/* A random 4x4 / 8x8 mode usable with a block's availability. */
static inline int pick_nxn_mode(std::mt19937 &rng, int avail)
{
    int left = avail & ZARN_AVAIL_LEFT, top = avail & ZARN_AVAIL_TOP;
    int modes[9], n = 0;
    // At most 1 + 3 + 2 + 3 = 9 candidates, which fills the array exactly.
    modes[n++] = left && top ? ZARN_INTRA_4x4_DC : left ? ZARN_INTRA_4x4_DC_LEFT
                             : top ? ZARN_INTRA_4x4_DC_TOP : ZARN_INTRA_4x4_DC_128;
    // The down-left and vertical-left modes also read samples above and to the right. They need no
    // check of their own, since H.264 repeats the last top sample when those are missing.
    if (top) {
        modes[n++] = ZARN_INTRA_4x4_V;
        modes[n++] = ZARN_INTRA_4x4_DDL;
        modes[n++] = ZARN_INTRA_4x4_VL;
    }
    if (left) {
        modes[n++] = ZARN_INTRA_4x4_H;
        modes[n++] = ZARN_INTRA_4x4_HU;
    }
    // These three run across the corner and read both sides.
    if (has(avail, ZARN_AVAIL_LEFT | ZARN_AVAIL_TOP | ZARN_AVAIL_TOPLEFT)) {
        modes[n++] = ZARN_INTRA_4x4_DDR;
        modes[n++] = ZARN_INTRA_4x4_VR;
        modes[n++] = ZARN_INTRA_4x4_HD;
    }
    return modes[rng() % n];
}

/* Sets an intra decision: type 0 I4x4, 1 I8x8, 2 I16x16, 3 I_PCM. */
static inline void decide_intra(zarn_encoder *h, std::mt19937 &rng, int type)
{
    zarn_mb_context *mb = &h->mb;
    // The type number is used directly as the macroblock type. Modes are drawn from availability
    // alone, without looking at the picture, so a test reaches unlikely ones too. The neighbour
    // cache must already be loaded.
    mb->i_type = type;
    mb->i_partition = ZARN_PART_MB_16x16;
    mb->i_chroma_mode = pick_chroma_mode(rng, mb->i_avail_intra);
    if (type == ZARN_MB_I16x16)
        mb->i_intra16x16_mode = pick_16x16_mode(rng, mb->i_avail_intra);
    if (type == ZARN_MB_I4x4)
        for (int i = 0; i < 16; i++)
            mb->cache.intra_modes[zarn_block_index8[i]] = (int8_t)pick_nxn_mode(rng, mb->i_avail4[i]);
    if (type == ZARN_MB_I8x8) {
        // I8x8 needs the 8x8 transform, which prepare_decision turned off.
        mb->b_transform_8x8 = 1;
        for (int i8 = 0; i8 < 4; i8++) {
            int8_t m = (int8_t)pick_nxn_mode(rng, mb->i_avail8[i8]);
            // An 8x8 mode is stored for all four of its 4x4 blocks, so that mode prediction finds
            // it at each position: block 1 fills entries 4 to 7.
            for (int k = 0; k < 4; k++)
                mb->cache.intra_modes[zarn_block_index8[4 * i8 + k]] = m;
        }
    }
}

/* Sets the reference and vector of list l for a rectangle of 4x4 blocks. */
static inline void set_motion(zarn_encoder *h, int l, int x4, int y4, int w, int hh, int ref, int mvx, int mvy)
{
    zarn_mb_cache *c = &h->mb.cache;
    for (int y = y4; y < y4 + hh; y++)
        for (int x = x4; x < x4 + w; x++) {
            // The cache has 8 entries per row, and the macroblock starts at entry 12, leaving room
            // for neighbours above and to the left. Block (3, 2) is at 12 + 3 + 16 = 31.
            int i = 12 + x + 8 * y;
            c->ref[l][i] = (int8_t)ref;
            // An unused list, marked by a negative reference, gets a zero vector whatever was
            // passed in.
            c->mv[l][i][0] = (int16_t)(ref < 0 ? 0 : mvx);
            c->mv[l][i][1] = (int16_t)(ref < 0 ? 0 : mvy);
        }
}

static inline void set_l0(zarn_encoder *h, int x4, int y4, int w, int hh, int ref, int mvx, int mvy)
{
    // Touches list 0 alone. In a B picture, list 1 has to be set separately with set_motion.
    set_motion(h, 0, x4, y4, w, hh, ref, mvx, mvy);
}

} // namespace mbtest

#endif
