/*
 * Frame-row deblocking against a reference that filters a whole frame by the
 * H.264 rules (8.7): edges in decoding order, sample lines found by the
 * macroblock that holds each sample, the strong filter and bS 3 by the intra
 * rules, QPs averaged over the macroblocks on both sides, and the bS of every
 * other edge taken from the edge-strength store. Progressive frames in every
 * chroma format, slices limited or not, and MBAFF frames with mixed pairs.
 * Also the boundary strengths of coded macroblocks that the store receives.
 */
#include "common/context.h"
#include "tests/checker/h264_deblock_reference.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

struct rng {
    uint32_t s;
    int operator()(int lo, int hi)
    {
        s = s * 1664525u + 1013904223u;
        return lo + (int)((s >> 8) % (uint32_t)(hi - lo + 1));
    }
};

/* The H.264 filter of one line on samples addressed one by one. */
void filter_line(pixel *p[4], pixel *q[4], int bs, int chroma_style, int alpha, int beta, int tc0)
{
    int pv[4], qv[4];
    for (int i = 0; i < 4; i++) {
        pv[i] = *p[i];
        qv[i] = *q[i];
    }
    h264_filter_line(pv, qv, bs, chroma_style, alpha, beta, tc0);
    for (int i = 0; i < 4; i++) {
        *p[i] = (pixel)pv[i];
        *q[i] = (pixel)qv[i];
    }
}

/* One picture to filter, with what the encoder would have stored for it. */
struct picture {
    int w, h;          /* in macroblocks */
    int cf;            /* chroma_format_idc */
    int mbaff;
    int idc;           /* disable_deblocking_filter_idc (0 or 2) */
    int alpha_off, beta_off, chroma_off;
    int cabac, t8x8_mode;
    std::vector<int8_t> type, qp, t8x8;
    std::vector<uint8_t> partition, field;
    std::vector<int16_t> cbp;
    std::vector<uint16_t> slice;
    std::vector<uint8_t> bs;     /* 64 per macroblock */
    std::vector<uint8_t> chroma_qp; /* by QP */
    /* planes: luma, then Cb and Cr (separate, not interleaved) */
    int pw[3], ph[3];
    std::vector<pixel> plane[3];
};

int sub_w(const picture &p, int i) { return i && p.cf != ZARN_CHROMA_444 ? 2 : 1; }
int sub_h(const picture &p, int i) { return i && p.cf == ZARN_CHROMA_420 ? 2 : 1; }

/* The macroblock that holds sample line L (of plane i) at column x. */
int mb_at(const picture &p, int i, int x, int line)
{
    int mbw = 16 / sub_w(p, i), mbh = 16 / sub_h(p, i);
    int mx = x / mbw;
    if (!p.mbaff)
        return mx + (line / mbh) * p.w;
    int pair = line / (2 * mbh), top = 2 * pair * p.w + mx;
    int is_field = p.field[top];
    int bottom = is_field ? line & 1 : (line % (2 * mbh)) >= mbh;
    return top + bottom * p.w;
}

/* I_PCM edges at internal QP 0, as libavcodec's decoder filters them (in 9-
 * and 10-bit below the depth offset). */
int filter_qp(const picture &p, int xy)
{
    return p.type[xy] == ZARN_MB_I_PCM ? 0 : p.qp[xy];
}

struct thresholds {
    int alpha, beta, index_a;
};

thresholds at_qp(const picture &p, int qp)
{
    int ia = zarn_clip3(qp + p.alpha_off - ZARN_QP_BD_OFFSET, 0, 51);
    int ib = zarn_clip3(qp + p.beta_off - ZARN_QP_BD_OFFSET, 0, 51);
    return {zarn_deblock_alpha(ia) << (ZARN_BIT_DEPTH - 8), zarn_deblock_beta(ib) << (ZARN_BIT_DEPTH - 8), ia};
}

/* Filters one line across an edge between macroblocks mp (p side) and mq. */
void filter_samples(const picture &p, int i, pixel *ps[4], pixel *qs[4], int bs, int mp, int mq)
{
    int chroma_style = i && p.cf != ZARN_CHROMA_444;
    int qpp = filter_qp(p, mp), qpq = filter_qp(p, mq);
    if (i)
        qpp = p.chroma_qp[qpp], qpq = p.chroma_qp[qpq];
    thresholds t = at_qp(p, (qpp + qpq + 1) >> 1);
    int tc0 = bs && bs < 4 ? zarn_deblock_tc0(t.index_a, bs) * (1 << (ZARN_BIT_DEPTH - 8)) : 0;
    filter_line(ps, qs, bs, chroma_style, t.alpha, t.beta, tc0);
}

bool intra(const picture &p, int xy) { return zarn_mb_is_intra(p.type[xy]); }

/* Lines of macroblock xy in plane i: line k of it is frame line first + k * step. */
void mb_lines(const picture &p, int i, int xy, int *first, int *step)
{
    int mbh = 16 / sub_h(p, i), y = xy / p.w;
    if (p.mbaff && p.field[xy]) {
        *first = (y & ~1) * mbh + (y & 1);
        *step = 2;
    } else {
        *first = y * mbh;
        *step = 1;
    }
}

void reference_filter(picture &p)
{
    const int planes = p.cf == ZARN_CHROMA_400 ? 1 : 3;
    std::vector<int> order;
    if (p.mbaff) {
        for (int py = 0; py < p.h; py += 2)
            for (int x = 0; x < p.w; x++)
                order.push_back(x + py * p.w), order.push_back(x + (py + 1) * p.w);
    } else {
        for (int xy = 0; xy < p.w * p.h; xy++)
            order.push_back(xy);
    }
    for (int xy : order) {
        const int mx = xy % p.w, my = xy / p.w;
        const uint8_t *bs = &p.bs[64 * xy];
        auto BS = [&](int dir, int edge, int seg) { return (int)bs[32 * dir + 4 * edge + seg]; };
        const bool field = p.mbaff && p.field[xy];
        for (int i = 0; i < planes; i++) {
            const int sw = sub_w(p, i), sh = sub_h(p, i);
            const int mbw = 16 / sw, mbh = 16 / sh;
            int first, step;
            mb_lines(p, i, xy, &first, &step);
            const int stride = p.pw[i];
            pixel *pl = p.plane[i].data();
            auto at = [&](int x, int line) { return pl + line * stride + x; };
            const int x0 = mx * mbw;
            const bool luma_like = i == 0 || p.cf == ZARN_CHROMA_444;

            /* vertical edges, left to right */
            for (int ex = 0; ex < mbw; ex += 4) {
                if (ex && luma_like && p.t8x8[xy] && ex % 8)
                    continue;
                if (ex == 0) {
                    if (mx == 0)
                        continue;
                    if (p.idc == 2 && p.slice[xy - 1] != p.slice[xy])
                        continue;
                }
                for (int k = 0; k < mbh; k++) {
                    int line = first + k * step;
                    pixel *ps[4], *qs[4];
                    for (int j = 0; j < 4; j++)
                        ps[j] = at(x0 + ex - 1 - j, line), qs[j] = at(x0 + ex + j, line);
                    int luma_k = k * sh; /* the luma line this chroma line lies on */
                    int mp = ex ? xy : mb_at(p, i, x0 - 1, line);
                    int b;
                    if (ex) {
                        b = BS(0, ex * sw / 4, luma_k / 4);
                    } else if (intra(p, xy) || intra(p, mp)) {
                        b = 4; /* vertical macroblock edges are strong in frame and field */
                    } else if (p.mbaff && p.field[mp] != p.field[xy]) {
                        /* The store keeps one row of four values per half of the
                         * mixed edge: the lines beside each left macroblock, the
                         * same split for chroma lines as for luma lines. */
                        int rows = mbh / 2;
                        int half = field ? k >= rows : k & 1;
                        int row = field ? k % rows : k >> 1;
                        b = BS(0, 4 * half, row * 4 / rows);
                    } else {
                        b = BS(0, 0, luma_k / 4);
                    }
                    filter_samples(p, i, ps, qs, b, mp, xy);
                }
            }

            /* horizontal edges, top to bottom */
            for (int ey = 0; ey < mbh; ey += 4) {
                if (ey && luma_like && p.t8x8[xy] && ey % 8)
                    continue;
                if (ey && !luma_like && p.cf == ZARN_CHROMA_420 && ey != 4)
                    continue;
                if (ey == 0) {
                    if (field ? my < 2 : my < 1)
                        continue;
                    int probe = mb_at(p, i, x0, first - step);
                    if (p.idc == 2 && p.slice[probe] != p.slice[xy])
                        continue;
                    (void)probe;
                }
                /* a frame macroblock under a field pair: once per field of it */
                bool split = ey == 0 && p.mbaff && !field && !(my & 1) && p.field[xy - p.w];
                for (int parity = 0; parity < (split ? 2 : 1); parity++) {
                    int qstep = split ? 2 : step;
                    int q0_line = first + ey * step + parity;
                    int pstep = split ? 2 : step;
                    for (int c = 0; c < mbw; c++) {
                        pixel *ps[4], *qs[4];
                        for (int j = 0; j < 4; j++) {
                            qs[j] = at(x0 + c, q0_line + j * qstep);
                            ps[j] = at(x0 + c, q0_line - (j + 1) * pstep);
                        }
                        int mp = ey ? xy : mb_at(p, i, x0 + c, q0_line - pstep);
                        int luma_c = c * sw, b;
                        if (ey) {
                            b = BS(1, ey * sh / 4, luma_c / 4);
                        } else {
                            bool either = intra(p, xy) || intra(p, mp);
                            bool frames = !p.mbaff || (!field && !p.field[mp]);
                            if (either)
                                b = frames && !split ? 4 : 3;
                            else
                                b = BS(1, split ? 4 * parity : 0, luma_c / 4);
                        }
                        filter_samples(p, i, ps, qs, b, mp, xy);
                    }
                }
            }
        }
    }
}

/* ---- The picture set up in an encoder context ----------------------------------------- */

struct fixture {
    zarn_encoder *h = nullptr;
    zarn_frame frame;
    std::vector<pixel> luma, chroma, chroma2;
    std::vector<uint8_t> store;

    ~fixture() { free(h); }

    void load(const picture &p)
    {
        h = (zarn_encoder *)calloc(1, sizeof(zarn_encoder));
        zarn_mb_context *mb = &h->mb;
        h->param.b_interlaced = p.mbaff;
        h->param.b_sliced_threads = 1; /* one frame-wide store, filled up front */
        h->param.b_cabac = p.cabac;
        h->sps->i_chroma_format_idc = p.cf;
        h->pps->i_chroma_qp_index_offset = p.chroma_off;
        h->pps->b_transform_8x8_mode = p.t8x8_mode;
        h->sh.b_mbaff = p.mbaff;
        h->sh.i_disable_deblocking_filter_idc = p.idc;
        h->sh.i_alpha_c0_offset = p.alpha_off;
        h->sh.i_beta_offset = p.beta_off;
        h->chroma_qp_map = p.chroma_qp.data();
        mb->i_width_in_mbs = mb->i_mb_array_stride = p.w;
        mb->i_height_in_mbs = p.h;
        mb->i_size_in_mbs = p.w * p.h;
        mb->i_chroma_shift_x = p.cf == ZARN_CHROMA_420 || p.cf == ZARN_CHROMA_422;
        mb->i_chroma_shift_y = p.cf == ZARN_CHROMA_420;
        mb->type = (int8_t *)p.type.data();
        mb->qp = (int8_t *)p.qp.data();
        mb->transform_8x8 = (int8_t *)p.t8x8.data();
        mb->partition = (uint8_t *)p.partition.data();
        mb->field = (uint8_t *)p.field.data();
        mb->cbp = (int16_t *)p.cbp.data();
        mb->slice_of_mb = (uint16_t *)p.slice.data();
        store = p.bs;
        mb->edge_strength_store[0] = mb->edge_strength_store[1] = (uint8_t(*)[2][8][4])store.data();
        zarn_deblock_kernels_init(0, &h->deblock_kernels);
        zarn_deblock_kernels *k = &h->deblock_kernels;
        if (p.cf == ZARN_CHROMA_422) {
            k->chroma[0] = k->chroma_vedge_422, k->chroma_intra[0] = k->chroma_intra_vedge_422;
            k->chroma_mbaff = k->chroma_mbaff_422, k->chroma_intra_mbaff = k->chroma_intra_mbaff_422;
        } else if (p.cf == ZARN_CHROMA_444) {
            k->chroma_mbaff = k->luma_mbaff, k->chroma_intra_mbaff = k->luma_intra_mbaff;
        } else {
            k->chroma[0] = k->chroma_vedge_420, k->chroma_intra[0] = k->chroma_intra_vedge_420;
            k->chroma_mbaff = k->chroma_mbaff_420, k->chroma_intra_mbaff = k->chroma_intra_mbaff_420;
        }
        memset(&frame, 0, sizeof(frame));
        frame.i_stride[0] = p.pw[0];
        luma = p.plane[0];
        frame.plane[0] = luma.data();
        if (p.cf == ZARN_CHROMA_444) {
            chroma = p.plane[1], chroma2 = p.plane[2];
            frame.plane[1] = chroma.data(), frame.plane[2] = chroma2.data();
            frame.i_stride[1] = frame.i_stride[2] = p.pw[1];
        } else if (p.cf != ZARN_CHROMA_400) {
            /* U and V interleaved in one plane */
            chroma.resize(2 * p.plane[1].size());
            for (size_t s = 0; s < p.plane[1].size(); s++)
                chroma[2 * s] = p.plane[1][s], chroma[2 * s + 1] = p.plane[2][s];
            frame.plane[1] = chroma.data();
            frame.i_stride[1] = 2 * p.pw[1];
        }
        h->recon_frame = &frame;
    }

    void filter()
    {
        for (int y = 0; y < h->mb.i_height_in_mbs; y += 1 + h->sh.b_mbaff)
            zarn_deblock_mb_row(h, y);
    }

    /* The filtered planes, chroma split again. */
    void result(const picture &p, std::vector<pixel> out[3])
    {
        out[0] = luma;
        if (p.cf == ZARN_CHROMA_444) {
            out[1] = chroma, out[2] = chroma2;
        } else if (p.cf != ZARN_CHROMA_400) {
            out[1].resize(p.plane[1].size()), out[2].resize(p.plane[2].size());
            for (size_t s = 0; s < out[1].size(); s++)
                out[1][s] = chroma[2 * s], out[2][s] = chroma[2 * s + 1];
        }
    }
};

/* A picture of smooth content with steps at block edges, random macroblock
 * decisions and stored strengths. */
picture make_picture(rng &r, int w, int h, int cf, int mbaff, int idc)
{
    picture p;
    p.w = w, p.h = h, p.cf = cf, p.mbaff = mbaff, p.idc = idc;
    p.alpha_off = 2 * r(-6, 6), p.beta_off = 2 * r(-6, 6), p.chroma_off = r(-4, 4);
    p.cabac = r(0, 1), p.t8x8_mode = 1;
    int n = w * h;
    p.type.resize(n), p.qp.resize(n), p.t8x8.resize(n), p.partition.resize(n), p.field.resize(n);
    p.cbp.resize(n), p.slice.resize(n), p.bs.resize(64 * n);
    static const int8_t types[] = {ZARN_MB_I4x4, ZARN_MB_I16x16, ZARN_MB_I_PCM, ZARN_MB_P_L0, ZARN_MB_P_L0,
                                   ZARN_MB_P_8x8, ZARN_MB_P_SKIP, ZARN_MB_B_8x8, ZARN_MB_B_L0_L1};
    int slice_start = 0;
    for (int xy = 0; xy < n; xy++) {
        /* slices start now and then (pairs stay in one slice) */
        int top_of_pair = !mbaff || !((xy / w) & 1);
        if (top_of_pair && xy && r(0, 9) == 0)
            slice_start = xy;
        p.slice[xy] = (uint16_t)(mbaff && !top_of_pair ? p.slice[xy - w] : slice_start);
        p.type[xy] = types[r(0, ZARN_ARRAY_SIZE(types) - 1)];
        p.qp[xy] = (int8_t)r(ZARN_QP_BD_OFFSET + 12, ZARN_QP_MAX_SPEC);
        p.partition[xy] = zarn_mb_is_intra(p.type[xy]) ? 16 : r(13, 16);
        p.cbp[xy] = (int16_t)(r(0, 2) ? r(0, 0x2f) : 0);
        p.t8x8[xy] = (int8_t)(p.type[xy] != ZARN_MB_I_PCM && p.type[xy] != ZARN_MB_I16x16 && r(0, 2) == 0);
        p.field[xy] = (uint8_t)(mbaff && (top_of_pair ? r(0, 1) : p.field[xy - w]));
        for (int k = 0; k < 64; k++)
            p.bs[64 * xy + k] = (uint8_t)r(0, 2);
        /* one 16x16 partition without residual has no inner edge to filter */
        if (p.partition[xy] == ZARN_PART_MB_16x16 && !p.cbp[xy] && !zarn_mb_is_intra(p.type[xy]))
            for (int d = 0; d < 2; d++)
                memset(&p.bs[64 * xy + 32 * d + 4], 0, 12);
        if (zarn_mb_is_intra(p.type[xy]))
            for (int d = 0; d < 2; d++)
                for (int e = 1; e < 4; e++)
                    memset(&p.bs[64 * xy + 32 * d + 4 * e], 3, 4);
    }
    for (int xy = 0; xy < n; xy++) /* mixed left edges never have bS 0 */
        if (mbaff && xy % w && p.field[xy] != p.field[xy - 1])
            for (int k : {0, 16})
                for (int s = 0; s < 4; s++)
                    p.bs[64 * xy + k + s] |= 1;
    p.chroma_qp.resize(ZARN_QP_MAX_SPEC + 1);
    for (int q = 0; q <= ZARN_QP_MAX_SPEC; q++) {
        /* H.264 Table 8-15 through the offset, in the build's QP scale */
        static const uint8_t qpc[52] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                                        18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 29, 30, 31, 32, 32, 33,
                                        34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
        int qpi = zarn_clip3(q - ZARN_QP_BD_OFFSET + p.chroma_off, -ZARN_QP_BD_OFFSET, 51);
        p.chroma_qp[q] = (uint8_t)((qpi < 0 ? qpi : qpc[qpi]) + ZARN_QP_BD_OFFSET);
    }
    for (int i = 0; i < 3; i++) {
        if (i && cf == ZARN_CHROMA_400)
            break;
        p.pw[i] = 16 * w / sub_w(p, i), p.ph[i] = 16 * h / sub_h(p, i);
        p.plane[i].resize((size_t)p.pw[i] * p.ph[i]);
        int base = r(0, ZARN_PIXEL_MAX);
        for (int y = 0; y < p.ph[i]; y++)
            for (int x = 0; x < p.pw[i]; x++) {
                /* a level per 4x4 block near a common base, plus noise */
                int block = ((x / 4) * 7 + (y / 4) * 13) % 5;
                int v = base + (block - 2) * (ZARN_PIXEL_MAX / 64) + r(-1, 1) * (ZARN_PIXEL_MAX / 255);
                p.plane[i][(size_t)y * p.pw[i] + x] = zarn_clip_pixel(v);
            }
    }
    return p;
}

void compare_with_reference(picture p, const char *what)
{
    fixture fx;
    fx.load(p);
    fx.filter();
    std::vector<pixel> got[3];
    fx.result(p, got);
    std::vector<pixel> before = p.plane[0];
    reference_filter(p);
    int changed = 0;
    for (size_t s = 0; s < before.size(); s++)
        changed += before[s] != p.plane[0][s];
    EXPECT_GT(changed, (int)before.size() / 50) << what << ": the pictures must exercise the filter";
    for (int i = 0; i < 3; i++) {
        if (p.plane[i].empty())
            continue;
        for (size_t s = 0; s < p.plane[i].size(); s++)
            if (got[i][s] != p.plane[i][s]) {
                ADD_FAILURE() << what << ": plane " << i << " sample (" << s % p.pw[i] << ", " << s / p.pw[i]
                              << ") is " << (int)got[i][s] << ", expected " << (int)p.plane[i][s];
                return;
            }
    }
}

TEST(DeblockFrame, ProgressiveMatchesTheReference)
{
    rng r = {7};
    int formats[] = {ZARN_CHROMA_420, ZARN_CHROMA_422, ZARN_CHROMA_444, ZARN_CHROMA_400};
    for (int cf : formats) {
#if !ZARN_CHROMA_ALL
        if (cf != ZARN_CHROMA_420)
            continue;
#endif
        for (int idc : {0, 2})
            for (int rep = 0; rep < 3; rep++) {
                std::string what = "chroma format " + std::to_string(cf) + ", idc " + std::to_string(idc);
                compare_with_reference(make_picture(r, 5, 4, cf, 0, idc), what.c_str());
            }
    }
}

TEST(DeblockFrame, MbaffMatchesTheReference)
{
    rng r = {11};
    int formats[] = {ZARN_CHROMA_420, ZARN_CHROMA_422, ZARN_CHROMA_444};
    for (int cf : formats) {
#if !ZARN_CHROMA_ALL
        if (cf != ZARN_CHROMA_420)
            continue;
#endif
        for (int idc : {0, 2})
            for (int rep = 0; rep < 4; rep++) {
                std::string what = "MBAFF, chroma format " + std::to_string(cf) + ", idc " + std::to_string(idc);
                compare_with_reference(make_picture(r, 5, 6, cf, 1, idc), what.c_str());
            }
    }
}


/* Callers that flag macroblocks learn which ones deblocking touched. */
TEST(DeblockFrame, FlaggedMacroblocksReportDeblocking)
{
    rng r = {3};
    picture p = make_picture(r, 3, 1, ZARN_CHROMA_420, 0, 0);
    for (int xy = 0; xy < 3; xy++)
        p.type[xy] = ZARN_MB_P_L0;
    memset(p.bs.data(), 0, p.bs.size());
    memset(&p.bs[64 * 1], 1, 4); /* only macroblock 1's left edge has a strength */
    fixture fx;
    fx.load(p);
    uint8_t flags[3] = {1, 0, 1}, used[3] = {20, 21, 22};
    zarn_frame src;
    memset(&src, 0, sizeof(src));
    src.mb_flags = flags;
    src.used_qp = used;
    fx.h->fenc = &src;
    fx.filter();
    EXPECT_EQ(used[0], 0xff) << "flagged, and its right edge was filtered";
    EXPECT_EQ(used[1], 21) << "not flagged";
    EXPECT_EQ(used[2], 22) << "flagged, but no edge of it had a strength";
}

/* ---- Boundary strengths of a coded macroblock ------------------------------------------ */

/* A 3x2-macroblock frame whose current macroblock is (1, 1): neighbours left
 * (0, 1) and top (1, 0), with arrays and a loaded cache the tests adjust. */
struct strength_fixture {
    zarn_encoder *h;
    int8_t type[6], t8x8[6], ref0[24], ref1[24];
    uint8_t field[6], nnz[6][48];
    uint16_t slice[6];
    int16_t mv0[96][2], mv1[96][2];
    uint8_t store[2][8][4];
    int8_t ref_ids[34];

    strength_fixture()
    {
        h = (zarn_encoder *)calloc(1, sizeof(zarn_encoder));
        zarn_mb_context *mb = &h->mb;
        memset(type, ZARN_MB_P_L0, sizeof(type));
        memset(t8x8, 0, sizeof(t8x8));
        memset(ref0, 0, sizeof(ref0));
        memset(ref1, -1, sizeof(ref1));
        memset(field, 0, sizeof(field));
        memset(nnz, 0, sizeof(nnz));
        memset(slice, 0, sizeof(slice));
        memset(mv0, 0, sizeof(mv0));
        memset(mv1, 0, sizeof(mv1));
        memset(store, 0xee, sizeof(store));
        for (int i = 0; i < 34; i++)
            ref_ids[i] = (int8_t)(i - 2);
        h->sps->i_chroma_format_idc = ZARN_CHROMA_420;
        h->param.b_cabac = 1;
        h->sh.i_type = 0;
        mb->i_width_in_mbs = mb->i_mb_array_stride = 3;
        mb->i_height_in_mbs = 2;
        mb->i_8x8_array_stride = 6;
        mb->i_4x4_array_stride = 12;
        mb->i_chroma_shift_x = mb->i_chroma_shift_y = 1;
        mb->type = type, mb->transform_8x8 = t8x8, mb->field = field, mb->nnz = nnz, mb->slice_of_mb = slice;
        mb->ref[0] = ref0, mb->ref[1] = ref1, mb->mv[0] = mv0, mb->mv[1] = mv1;
        mb->deblock_ref_ids = ref_ids + 2;
        mb->i_mb_x = 1, mb->i_mb_y = 1, mb->i_mb_xy = 4;
        mb->i_type = ZARN_MB_P_L0;
        mb->i_partition = ZARN_PART_MB_16x16;
        mb->left_index_map = &zarn_mb_left_maps[0];
        mb->i_left_xy[0] = mb->i_left_xy[1] = 3;
        mb->i_left_8x8_index[0] = mb->i_left_8x8_index[1] = 2 * 1 + 2 * 1 * 6 - 2;
        mb->i_left_4x4_index[0] = mb->i_left_4x4_index[1] = 4 * 1 + 4 * 1 * 12 - 4;
        mb->i_top_xy = 1, mb->i_top_y = 0;
        mb->i_avail = mb->i_avail_frame = ZARN_AVAIL_LEFT | ZARN_AVAIL_TOP;
        mb->cache.edge_strength = store;
        memset(mb->cache.nnz, 0, sizeof(mb->cache.nnz));
        memset(mb->cache.ref, 0, sizeof(mb->cache.ref));
        memset(mb->cache.mv, 0, sizeof(mb->cache.mv));
        zarn_deblock_kernels_init(0, &h->deblock_kernels);
    }
    ~strength_fixture() { free(h); }
    int bs(int dir, int edge, int seg) const { return store[dir][edge][seg]; }
};

TEST(DeblockStrength, IntraMacroblocksGetThreeInsideAndLeaveTheBoundaryToTheRowFilter)
{
    strength_fixture f;
    f.h->mb.i_type = ZARN_MB_I16x16;
    zarn_mb_edge_strength(f.h);
    for (int d = 0; d < 2; d++)
        for (int s = 0; s < 4; s++) {
            EXPECT_EQ(f.bs(d, 0, s), 0xee);
            for (int e = 1; e < 4; e++)
                EXPECT_EQ(f.bs(d, e, s), 3);
        }
}

TEST(DeblockStrength, CodedEightByEightBlocksShortcut)
{
    for (int cf : {ZARN_CHROMA_420, ZARN_CHROMA_444}) {
#if !ZARN_CHROMA_ALL
        if (cf != ZARN_CHROMA_420)
            continue;
#endif
        strength_fixture f;
        f.h->sps->i_chroma_format_idc = cf;
        f.h->mb.i_chroma_shift_y = cf == ZARN_CHROMA_420;
        f.h->mb.b_transform_8x8 = 1;
        f.h->mb.i_cbp_luma = 0x7; /* block 3 uncoded: still every filtered 4:2:0 edge touches a coded block */
        zarn_mb_edge_strength(f.h);
        /* 4:4:4 takes the kernel, which sees no coefficients in the cache */
        int want = cf == ZARN_CHROMA_420 ? 2 : 0;
        for (int s = 0; s < 4; s++) {
            EXPECT_EQ(f.bs(0, 0, s), want);
            EXPECT_EQ(f.bs(0, 2, s), want);
            EXPECT_EQ(f.bs(1, 0, s), want);
            EXPECT_EQ(f.bs(1, 3, s), want);
        }
    }
}

TEST(DeblockStrength, CavlcEightByEightTransformCountsWholeBlocks)
{
    strength_fixture f;
    f.h->param.b_cabac = 0;
    f.h->pps->b_transform_8x8_mode = 1;
    f.h->mb.b_transform_8x8 = 1;
    f.h->mb.i_cbp_luma = 1;
    /* the only coefficients of 8x8 block 0 are counted in its inner 4x4 (1, 1) */
    f.h->mb.cache.nnz[12 + 1 + 8] = 3;
    uint8_t cache_before[120];
    memcpy(cache_before, f.h->mb.cache.nnz, sizeof(cache_before));
    zarn_mb_edge_strength(f.h);
    for (int s = 0; s < 2; s++) {
        EXPECT_EQ(f.bs(0, 0, s), 2) << "left edge beside block 0";
        EXPECT_EQ(f.bs(1, 0, s), 2) << "top edge above block 0";
        EXPECT_EQ(f.bs(0, 2, s), 2) << "edge between blocks 0 and 1";
        EXPECT_EQ(f.bs(1, 2, s), 2) << "edge between blocks 0 and 2";
    }
    EXPECT_EQ(f.bs(0, 0, 2), 0);
    EXPECT_EQ(memcmp(cache_before, f.h->mb.cache.nnz, sizeof(cache_before)), 0)
        << "the cache is stored after this call and must keep the real counts";

    /* a top neighbour coded with the 8x8 transform: its block counts whole too */
    strength_fixture g;
    g.h->param.b_cabac = 0;
    g.h->pps->b_transform_8x8_mode = 1;
    g.t8x8[1] = 1;
    g.nnz[1][8] = 1; /* raster (0, 2) of the top macroblock, not on its bottom row */
    zarn_mb_edge_strength(g.h);
    EXPECT_EQ(g.bs(1, 0, 0), 2);
    EXPECT_EQ(g.bs(1, 0, 1), 2);
    EXPECT_EQ(g.bs(1, 0, 2), 0);
}

TEST(DeblockStrength, DuplicatedReferencesCompareEqual)
{
    for (int weightp : {0, 2}) {
        strength_fixture f;
        f.h->param.analyse.i_weightp = weightp;
        /* the left neighbour uses reference 1, a weighted duplicate of reference 0 */
        for (int r = 0; r < 4; r++)
            f.h->mb.cache.ref[0][11 + 8 * r] = 1;
        f.ref_ids[2 + 1] = 0;
        int8_t before[2][40];
        memcpy(before, f.h->mb.cache.ref, sizeof(before));
        zarn_mb_edge_strength(f.h);
        for (int s = 0; s < 4; s++)
            EXPECT_EQ(f.bs(0, 0, s), weightp == 2 ? 0 : 1) << "weightp " << weightp;
        EXPECT_EQ(memcmp(before, f.h->mb.cache.ref, sizeof(before)), 0);
    }
}

TEST(DeblockStrength, NeighboursInOtherSlicesAreReadFromTheFrameUnlessFilteringStopsAtSlices)
{
    for (int idc : {0, 2}) {
        strength_fixture f;
        f.h->sh.i_disable_deblocking_filter_idc = idc;
        /* the left macroblock belongs to another slice: the load marked it unavailable */
        f.h->mb.i_avail = ZARN_AVAIL_TOP;
        for (int r = 0; r < 4; r++) {
            f.h->mb.cache.ref[0][11 + 8 * r] = ZARN_REF_UNAVAILABLE;
            f.h->mb.cache.nnz[11 + 8 * r] = ZARN_NNZ_UNAVAILABLE;
        }
        /* in the frame it has no coefficients, the same reference and a vector 4 apart in row 2 */
        f.mv0[4 * 0 + (4 * 1 + 2) * 12 + 3][0] = 4;
        zarn_mb_edge_strength(f.h);
        if (idc == 0) {
            EXPECT_EQ(f.bs(0, 0, 0), 0);
            EXPECT_EQ(f.bs(0, 0, 2), 1);
        } else {
            EXPECT_EQ(f.bs(0, 0, 0), 2) << "left as the load found it";
        }
    }
}

TEST(DeblockStrength, MbaffMixedEdges)
{
    /* a frame top macroblock beside a field pair: the even lines face the left top
     * field macroblock, the odd ones the bottom one */
    strength_fixture f;
    zarn_mb_context *mb = &f.h->mb;
    f.h->sh.b_mbaff = 1;
    mb->i_mb_y = 0, mb->i_mb_xy = 1, mb->i_top_xy = -1;
    mb->i_avail = mb->i_avail_frame = ZARN_AVAIL_LEFT;
    mb->b_field_mb = 0;
    f.field[0] = f.field[3] = 1;
    f.nnz[0][3] = 2; /* left top field macroblock: row 0, right column */
    zarn_mb_edge_strength(f.h);
    const int first[4] = {2, 2, 1, 1}, second[4] = {1, 1, 1, 1};
    for (int s = 0; s < 4; s++) {
        EXPECT_EQ(f.bs(0, 0, s), first[s]) << s;
        EXPECT_EQ(f.bs(0, 4, s), second[s]) << s;
    }

    /* a frame top macroblock under a field pair: one top edge per field */
    strength_fixture g;
    mb = &g.h->mb;
    g.h->sh.b_mbaff = 1;
    /* frame of 3x4: current (1, 2), the pair above is rows 0 and 1 */
    static int8_t type[12], t8x8[12];
    static uint8_t field[12], nnz[12][48];
    static uint16_t slice[12];
    memset(type, ZARN_MB_P_L0, sizeof(type));
    memset(t8x8, 0, sizeof(t8x8));
    memset(field, 0, sizeof(field));
    memset(nnz, 0, sizeof(nnz));
    memset(slice, 0, sizeof(slice));
    field[1] = field[4] = 1;
    nnz[4][12 + 2] = 1; /* bottom field macroblock of the pair above, bottom row, column 2 */
    mb->type = type, mb->transform_8x8 = t8x8, mb->field = field, mb->nnz = nnz, mb->slice_of_mb = slice;
    mb->i_height_in_mbs = 4;
    mb->i_mb_y = 2, mb->i_mb_xy = 7, mb->i_top_xy = 4, mb->i_top_y = 1;
    mb->i_avail = mb->i_avail_frame = ZARN_AVAIL_TOP;
    mb->b_field_mb = 0;
    zarn_mb_edge_strength(g.h);
    for (int s = 0; s < 4; s++) {
        EXPECT_EQ(g.bs(1, 0, s), 1) << "against the top field";
        EXPECT_EQ(g.bs(1, 4, s), s == 2 ? 2 : 1) << "against the bottom field";
    }
}

/* The rate-distortion filter of the current macroblock's inner edges equals the
 * frame filter applied to a lone macroblock with the same strengths. */
TEST(DeblockRecon, InnerEdgesMatchTheReference)
{
    rng r = {21};
    for (int it = 0; it < 24; it++) {
        picture p = make_picture(r, 1, 1, ZARN_CHROMA_400, 0, 0);
        strength_fixture f;
        zarn_mb_context *mb = &f.h->mb;
        f.h->sh.i_alpha_c0_offset = p.alpha_off;
        f.h->sh.i_beta_offset = p.beta_off;
        f.h->pps->i_chroma_qp_index_offset = 0;
        mb->i_type = p.type[0] == ZARN_MB_I_PCM ? (int)ZARN_MB_I4x4 : (int)p.type[0];
        mb->i_partition = zarn_mb_is_intra(mb->i_type) ? ZARN_PART_MB_16x16 : ZARN_PART_MB_8x8;
        mb->i_cbp_luma = 0xf;
        mb->i_qp = p.qp[0];
        mb->b_transform_8x8 = p.t8x8[0];
        for (int i = 0; i < 40; i++) {
            mb->cache.nnz[i] = (uint8_t)(r(0, 3) == 0);
            mb->cache.ref[0][i] = (int8_t)r(0, 1);
            mb->cache.mv[0][i][0] = (int16_t)r(-5, 5);
        }
        /* the reconstruction block with its row of neighbours above */
        std::vector<pixel> rec(20 * ZARN_RECON_STRIDE);
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                rec[(y + 2) * ZARN_RECON_STRIDE + x + 8] = p.plane[0][y * 16 + x];
        mb->p_rec[0] = rec.data() + 2 * ZARN_RECON_STRIDE + 8;
        zarn_mb_deblock_recon(f.h);

        /* the reference, with the strengths the call chose */
        p.type[0] = (int8_t)mb->i_type;
        p.partition[0] = (uint8_t)mb->i_partition;
        p.cbp[0] = 0xf;
        memcpy(p.bs.data(), f.store, 64);
        reference_filter(p);
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                ASSERT_EQ(rec[(y + 2) * ZARN_RECON_STRIDE + x + 8], p.plane[0][y * 16 + x])
                    << "iteration " << it << " sample (" << x << ", " << y << ")";
    }
}

} // namespace
