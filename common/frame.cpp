/*
 * frame.cpp: frame creation with its buffer layout, the frame pool, freeing.
 */
#include "common/context.h"

/* One lock for every encoder of the process: the pool's critical sections are a
 * few pointer moves, and a process-wide lock needs no set-up by the encoder and
 * stays valid in every copy of a context. A zero-filled mutex is unlocked. */
static zarn_mutex frame_pool_mutex;

/* ---- Geometry ----------------------------------------------------------------- */

/* Alignment of strides in samples. */
static int64_t frame_alignment(uint32_t cpu)
{
    if (cpu & ZARN_CPU_CACHE64)
        return 64;
    if (cpu & (ZARN_CPU_CACHE32 | ZARN_CPU_AVX))
        return 32;
    return 16;
}

/* Strides and areas that are multiples of 1024 samples would make rows of
 * neighbouring planes alias in the cache; they are moved off by a little. */
static int64_t frame_stride(int64_t width, int64_t align, int64_t avoid)
{
    int64_t stride = ZARN_ALIGN(width + 64, align);
    if (stride % avoid == 0)
        stride += align;
    return stride;
}

static int64_t frame_area_size(int64_t stride, int64_t rows)
{
    int64_t size = stride * rows;
    if (size % 1024 == 0)
        size += 128;
    return size;
}

/* Sub-areas of the frame buffer, each starting on a 32-byte boundary. The same
 * walk runs twice: once from address 0 to size the buffer, once from the buffer. */
typedef struct frame_carver {
    uintptr_t base;
    int64_t used;
} frame_carver;

static uintptr_t carve(frame_carver *c, int64_t bytes)
{
    uintptr_t p = c->base + (uintptr_t)c->used;
    c->used += ZARN_ALIGN(bytes, 32);
    return p;
}

typedef struct frame_geometry {
    int layout;
    int planes;
    int luma_like;       /* planes laid out like luma (with half-pel planes) */
    int64_t width, height, stride;
    int64_t vborder;     /* rows of border above and below luma */
    int64_t luma_area;   /* samples of one luma-like plane area */
    int64_t chroma_area; /* samples of the interleaved chroma area */
    int64_t chroma_border;
    int64_t lowres_stride, lowres_area;
    int64_t mbs, mb_rows;
} frame_geometry;

/* 0, or -1 when the geometry cannot be represented (the planes are indexed with
 * int offsets). */
static int frame_geometry_compute(zarn_encoder *h, frame_geometry *g)
{
    const int64_t align = frame_alignment(h->param.cpu);
    g->layout = zarn_frame_storage_csp(h->param.i_csp & ZARN_CSP_MASK);
#if !ZARN_CHROMA_ALL
    if (g->layout != ZARN_CSP_NV12)
        g->layout = ZARN_CSP_NONE;
#endif
    if (g->layout == ZARN_CSP_NONE)
        return -1;
    g->planes = g->layout == ZARN_CSP_I444 ? 3 : 2;
    g->luma_like = g->layout == ZARN_CSP_I444 ? 3 : 1;
    g->width = 16 * (int64_t)h->mb.i_width_in_mbs;
    g->height = 16 * (int64_t)h->mb.i_height_in_mbs;
    g->mbs = (int64_t)h->mb.i_width_in_mbs * h->mb.i_height_in_mbs;
    g->mb_rows = h->mb.i_height_in_mbs;
    if (g->width <= 0 || g->height <= 0 || g->width > INT_MAX / 4 || g->height > INT_MAX / 4)
        return -1;
    g->stride = frame_stride(g->width, align, 1024);
    g->vborder = h->param.b_interlaced ? 64 : 32;
    g->luma_area = frame_area_size(g->stride, g->height + 2 * g->vborder);
    g->chroma_border = g->layout == ZARN_CSP_NV12 ? g->vborder / 2 : g->vborder;
    const int64_t chroma_height = g->layout == ZARN_CSP_NV12 ? g->height / 2 : g->height;
    g->chroma_area = g->stride * (chroma_height + 2 * g->chroma_border);
    g->lowres_stride = frame_stride(g->width / 2, align, 2048);
    g->lowres_area = frame_area_size(g->lowres_stride, g->height / 2 + 64);
    /* Every sample of a plane (border and the integral area included) must be
     * reachable with an int offset. */
    if (g->luma_area > INT_MAX / 2 || g->stride > INT_MAX / 2)
        return -1;
    return 0;
}

/* Lays out every sub-area of the frame buffer, in the fixed order of the
 * layout; returns the bytes used. With b_final the pointers are final and the
 * derived plane pointers are set too. */
static int64_t frame_layout(zarn_encoder *h, zarn_frame *frame, const frame_geometry *g, int kind,
                            uintptr_t base, int b_final)
{
    const zarn_param *p = &h->param;
    const int64_t sp = sizeof(pixel);
    const int64_t mbs = g->mbs;
    const int b_interlaced = !!p->b_interlaced;
    const int b_hpel = kind == 1 && p->analyse.i_subme;
    const int bframes = p->i_bframes;
    const int lists = bframes ? 2 : 1;
    frame_carver c = {base, 0};
    uintptr_t chroma_area = 0, chroma_field_area = 0;
    uintptr_t luma_area[3] = {0, 0, 0}, luma_field_area[3] = {0, 0, 0};
    uintptr_t integral_area = 0, lowres_area = 0;

    for (int j = 0; j <= bframes + 1; j++)
        for (int i = 0; i <= bframes + 1; i++)
            frame->i_row_satd_sums[j][i] = (int *)carve(&c, g->mb_rows * (int64_t)sizeof(int));

    if (g->layout != ZARN_CSP_I444) {
        chroma_area = carve(&c, g->chroma_area * sp);
        if (b_interlaced)
            chroma_field_area = carve(&c, g->chroma_area * sp);
    }
    const int64_t luma_bytes = g->luma_area * sp * (b_hpel ? 4 : 1);
    for (int i = 0; i < g->luma_like; i++) {
        luma_area[i] = carve(&c, luma_bytes);
        if (b_interlaced)
            luma_field_area[i] = carve(&c, luma_bytes);
    }

    if (kind == 1) {
        frame->mb_type = (int8_t *)carve(&c, mbs);
        frame->mb_partition = (uint8_t *)carve(&c, mbs);
        frame->mv[0] = (int16_t(*)[2])carve(&c, 64 * mbs);
        frame->mv_per_mb = (int16_t(*)[2])carve(&c, 4 * (mbs + 1));
        frame->ref[0] = (int8_t *)carve(&c, 4 * mbs);
        if (bframes) {
            frame->mv[1] = (int16_t(*)[2])carve(&c, 64 * mbs);
            frame->ref[1] = (int8_t *)carve(&c, 4 * mbs);
        } else {
            frame->mv[1] = NULL;
            frame->ref[1] = NULL;
        }
        frame->i_bits_per_row = (int *)carve(&c, 4 * g->mb_rows);
        frame->f_qp_per_row = (float *)carve(&c, 4 * g->mb_rows);
        frame->f_qscale_per_row = (float *)carve(&c, 4 * g->mb_rows);
        if (p->analyse.i_me >= ZARN_ME_ESA) {
            int64_t elements = g->stride * (g->height + 2 * g->vborder);
            if (h->frames.b_sub8x8_integral)
                elements *= 2;
            integral_area = carve(&c, elements * (int64_t)sizeof(uint16_t));
        }
        if (b_interlaced)
            frame->field = (uint8_t *)carve(&c, mbs);
        if (p->analyse.b_mb_flags)
            frame->used_qp = (uint8_t *)carve(&c, mbs);
    } else {
        if (h->frames.b_have_lowres) {
            lowres_area = carve(&c, 4 * g->lowres_area * sp);
            for (int j = 0; j < lists; j++)
                for (int i = 0; i <= bframes; i++) {
                    frame->lowres_vectors[j][i] = (int16_t(*)[2])carve(&c, 4 * mbs);
                    frame->lowres_vector_costs[j][i] = (int *)carve(&c, 4 * mbs);
                }
            frame->i_inherited_cost = (uint16_t *)carve(&c, 2 * (mbs + 7));
            /* Apart from the distance-pair costs: those keep 14 bits, the
             * intra cost 16. */
            frame->i_lowres_intra_cost = (uint16_t *)carve(&c, 2 * (mbs + 3));
            for (int j = 0; j <= bframes + 1; j++)
                for (int i = 0; i <= bframes + 1; i++)
                    frame->lowres_mb_costs[j][i] = (uint16_t *)carve(&c, 2 * (mbs + 3));
        }
        if (p->rc.i_aq_mode) {
            frame->f_mb_qp_offset = (float *)carve(&c, 4 * mbs);
            frame->f_mb_qp_offset_aq = (float *)carve(&c, 4 * mbs);
        }
        /* Without adaptive quantisation every weight stays 256 (offset 0). */
        if (h->frames.b_have_lowres)
            frame->i_inv_qscale_weight = (uint16_t *)carve(&c, 2 * (mbs + 3));
    }
    if (!b_final)
        return c.used;

    /* Plane pointers: each visible origin lies below the top border and 32
     * samples right of the area's start. */
    const int64_t stride = g->stride;
    if (g->layout != ZARN_CSP_I444) {
        const int64_t origin = stride * g->chroma_border + 32;
        frame->plane_buffer[1] = (pixel *)chroma_area;
        frame->plane[1] = frame->plane_buffer[1] + origin;
        if (b_interlaced) {
            frame->field_plane_buffer[1] = (pixel *)chroma_field_area;
            frame->field_plane[1] = frame->field_plane_buffer[1] + origin;
        }
    }
    const int64_t origin = stride * g->vborder + 32;
    const int sub_planes = b_hpel ? 4 : 1;
    for (int i = 0; i < g->luma_like; i++) {
        frame->plane_buffer[i] = (pixel *)luma_area[i];
        for (int k = 0; k < sub_planes; k++)
            frame->hpel_planes[i][k] = frame->plane_buffer[i] + k * g->luma_area + origin;
        frame->plane[i] = frame->hpel_planes[i][0];
        if (b_interlaced) {
            frame->field_plane_buffer[i] = (pixel *)luma_field_area[i];
            for (int k = 0; k < sub_planes; k++)
                frame->field_hpel_planes[i][k] =
                    frame->field_plane_buffer[i] + k * g->luma_area + origin;
            frame->field_plane[i] = frame->field_hpel_planes[i][0];
        }
    }
    if (kind == 1) {
        frame->mv_per_mb[0][0] = frame->mv_per_mb[0][1] = 0;
        frame->mv_per_mb++;
        if (integral_area) {
            frame->plane_buffer[3] = (pixel *)integral_area;
            frame->integral = (uint16_t *)integral_area + stride * g->vborder + 32;
        }
    } else if (h->frames.b_have_lowres) {
        frame->lowres_buffer = (pixel *)lowres_area;
        for (int k = 0; k < 4; k++)
            frame->lowres[k] = frame->lowres_buffer + k * g->lowres_area +
                               g->lowres_stride * 32 + 32;
        for (int j = 0; j < lists; j++)
            for (int i = 0; i <= bframes; i++)
                memset(frame->lowres_vectors[j][i], 0, (size_t)(4 * mbs));
        memset(frame->i_lowres_intra_cost, 0xff, (size_t)(2 * (mbs + 3)));
        for (int64_t i = 0; i < mbs + 3; i++)
            frame->i_inv_qscale_weight[i] = 256;
    }
    return c.used;
}

static zarn_frame *frame_create(zarn_encoder *h, int kind)
{
    frame_geometry g;
    if (frame_geometry_compute(h, &g) < 0) {
        zarn_log_message(h, ZARN_LOG_ERROR, "cannot allocate frames of %dx%d macroblocks in colour space %d\n",
                         h->mb.i_width_in_mbs, h->mb.i_height_in_mbs, h->param.i_csp & ZARN_CSP_MASK);
        return NULL;
    }
    zarn_frame *frame = (zarn_frame *)zarn_alloc_aligned(sizeof(zarn_frame));
    if (!frame)
        return NULL;
    memset(frame, 0, sizeof(*frame));

    frame->i_csp = g.layout;
    frame->i_plane = g.planes;
    for (int i = 0; i < g.planes; i++) {
        const int b_chroma = i > 0 && g.layout != ZARN_CSP_I444;
        frame->i_stride[i] = (int)g.stride;
        frame->i_width[i] = (int)(b_chroma ? g.width / 2 : g.width);
        frame->i_height[i] = (int)(b_chroma && g.layout == ZARN_CSP_NV12 ? g.height / 2 : g.height);
    }
    frame->i_lowres_width = (int)(g.width / 2);
    frame->i_lowres_height = (int)(g.height / 2);
    frame->i_lowres_stride = (int)g.lowres_stride;

    const int64_t size = frame_layout(h, frame, &g, kind, 0, 0);
    frame->p_buffer = (uint8_t *)zarn_alloc_aligned(size);
    if (!frame->p_buffer) {
        zarn_free_aligned(frame);
        return NULL;
    }
    frame_layout(h, frame, &g, kind, (uintptr_t)frame->p_buffer, 1);

    frame->i_poc = -1;
    frame->i_type = ZARN_FRAMETYPE_AUTO;
    frame->i_pts = -1;
    frame->i_frame = -1;
    frame->i_frame_num = -1;
    frame->i_rows_done = -1;
    frame->b_recon_frame = (uint8_t)kind;
    frame->i_field_count = -1;
    frame->i_lookahead_field_count = -1;
    frame->i_lookahead_cpb_delay = -1;
    frame->p_base_frame = frame;

    if (zarn_mutex_init(&frame->mutex, NULL)) {
        zarn_free_aligned(frame->p_buffer);
        zarn_free_aligned(frame);
        return NULL;
    }
    if (zarn_cond_init(&frame->rows_cond, NULL)) {
        zarn_mutex_destroy(&frame->mutex);
        zarn_free_aligned(frame->p_buffer);
        zarn_free_aligned(frame);
        return NULL;
    }
    return frame;
}

/* ---- Pool ------------------------------------------------------------------------ */

/* The recycled lists are stacks (the frame released last is taken first);
 * their owner sizes them so that they never overflow. */
static zarn_frame *recycled_take(zarn_frame **list)
{
    return list[0] ? zarn_frame_list_take_last(list) : NULL;
}

zarn_frame *zarn_frame_obtain(zarn_encoder *h, int kind)
{
    zarn_mutex_lock(&frame_pool_mutex);
    zarn_frame *frame = recycled_take(h->frames.recycled[kind]);
    zarn_mutex_unlock(&frame_pool_mutex);
    if (!frame) {
        frame = frame_create(h, kind);
        if (!frame)
            return NULL;
    }
    frame->b_minigop_last_b = 0;
    frame->i_reference_count = 1;
    frame->b_intra_costs_ready = 0;
    frame->b_scenecut_candidate = 1;
    frame->b_keyframe = 0;
    frame->b_corrupt = 0;
    frame->i_slices = h->param.b_sliced_threads ? h->param.i_threads : 1;
    memset(frame->weight, 0, sizeof(frame->weight));
    memset(frame->f_weight_cost_change, 0, sizeof(frame->f_weight_cost_change));
    /* A recycled frame must not show the lookahead the plan of its last life. */
    frame->i_bframes = 0;
    frame->i_rc_satd = 0;
    frame->i_row_satd_current = NULL;
    frame->i_lookahead_field_count = -1;
    frame->i_lookahead_cpb_delay = -1;
    memset(frame->planned_types, ZARN_FRAMETYPE_AUTO, sizeof(frame->planned_types));
    memset(frame->planned_costs, 0xff, sizeof(frame->planned_costs));
    memset(frame->planned_cpb_durations, 0, sizeof(frame->planned_cpb_durations));
    for (int j = 0; j < ZARN_LOWRES_DIST_MAX; j++)
        for (int i = 0; i < ZARN_LOWRES_DIST_MAX; i++)
            frame->i_lowres_cost[j][i] = frame->i_lowres_cost_aq[j][i] = -1;
    memset(frame->i_intra_mb_count, 0, sizeof(frame->i_intra_mb_count));
    return frame;
}

/* Drops one reference under the pool lock; the count left. */
static int frame_unreference(zarn_frame *frame)
{
    zarn_mutex_lock(&frame_pool_mutex);
    assert(frame->i_reference_count > 0);
    const int left = --frame->i_reference_count;
    zarn_mutex_unlock(&frame_pool_mutex);
    return left;
}

void zarn_frame_release(zarn_encoder *h, zarn_frame *frame)
{
    if (frame_unreference(frame))
        return;
    /* Nobody references the frame now: the caller's flag bytes can go back, and
     * outside the lock, since the callback is the caller's code. */
    zarn_frame_release_mb_flags(frame);
    zarn_mutex_lock(&frame_pool_mutex);
    zarn_frame_list_append(h->frames.recycled[frame->b_recon_frame], frame);
    zarn_mutex_unlock(&frame_pool_mutex);
}

void zarn_frame_hold(zarn_frame *frame)
{
    zarn_mutex_lock(&frame_pool_mutex);
    frame->i_reference_count++;
    zarn_mutex_unlock(&frame_pool_mutex);
}

zarn_frame *zarn_frame_obtain_blank(zarn_encoder *h)
{
    zarn_mutex_lock(&frame_pool_mutex);
    zarn_frame *frame = recycled_take(h->frames.recycled_blank);
    zarn_mutex_unlock(&frame_pool_mutex);
    if (!frame) {
        frame = (zarn_frame *)zarn_alloc_aligned(sizeof(zarn_frame));
        if (!frame)
            return NULL;
        memset(frame, 0, sizeof(*frame));
    }
    frame->b_duplicate = 1;
    frame->i_reference_count = 1;
    return frame;
}

void zarn_frame_release_blank(zarn_encoder *h, zarn_frame *frame)
{
    if (frame_unreference(frame))
        return;
    zarn_mutex_lock(&frame_pool_mutex);
    zarn_frame_list_append(h->frames.recycled_blank, frame);
    zarn_mutex_unlock(&frame_pool_mutex);
}

void zarn_frame_release_mb_flags(zarn_frame *frame)
{
    if (frame->mb_flags_free && frame->mb_flags)
        frame->mb_flags_free(frame->mb_flags);
    frame->mb_flags = NULL;
    frame->mb_flags_free = NULL;
}

void zarn_frame_free(zarn_frame *frame)
{
    if (!frame)
        return;
    if (!frame->b_duplicate) {
        zarn_free_aligned(frame->p_buffer);
        if (frame->param && frame->param->pf_free_self)
            frame->param->pf_free_self(frame->param);
        zarn_frame_release_mb_flags(frame);
        if (frame->user_sei.pf_payload_free) {
            for (int i = 0; i < frame->user_sei.i_payloads; i++)
                frame->user_sei.pf_payload_free(frame->user_sei.payloads[i].payload);
            frame->user_sei.pf_payload_free(frame->user_sei.payloads);
        }
        zarn_mutex_destroy(&frame->mutex);
        zarn_cond_destroy(&frame->rows_cond);
    }
    zarn_free_aligned(frame);
}
