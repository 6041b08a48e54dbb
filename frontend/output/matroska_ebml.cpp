/*
 * matroska_ebml.cpp: the EBML element writer. An element collects its
 * children's bytes; closing it puts its ID and size in front of them in its
 * parent. The root has no header: what reaches it goes to the file.
 */
#include "frontend/output/matroska_ebml.h"

// Builds nested elements in memory, since an element's size must precede its content and is known
// only when it is closed. Children must therefore be closed before their parent, and bytes move up
// one level at each close until the root sends them to the file. ebml_write_header comes first and
// fixes the time scale; then each frame is started, filled and flagged, and it enters a cluster
// when the next one starts or at ebml_close. Elements in use stay on the active list and closed
// ones on the free list, so ebml_close can release both whatever failed before.
struct ebml_element {
    ebml_element *prev, *next; /* the writer's active list, or the free list (next only) */
    ebml_element *parent;
    ebml_writer *owner;
    uint32_t id; /* 0: no header of its own */
    uint8_t *data;
    uint32_t length, capacity;
};

// The root is embedded and on neither list. cluster and frame point to elements that the active
// list holds, so they are not freed separately.
struct ebml_writer {
    FILE *file;
    int64_t duration_offset;
    ebml_element root;
    ebml_element *cluster;
    ebml_element *frame;
    ebml_element *free_list;
    ebml_element active; /* sentinel of the active list */
    int64_t default_duration;
    int64_t timescale; /* ns per tick */
    int64_t cluster_tc; /* ticks */
    int64_t frame_tc, max_frame_tc; /* ns */
    uint8_t wrote_header, in_frame, keyframe, skippable;
};

/* A cluster stays in memory until it holds this much. */
#define EBML_CLUSTER_FLUSH_BYTES 0x100000

ebml_element *ebml_root(ebml_writer *w)
{
    return &w->root;
}

// The pointer stays the element's property and holds only until an append, which may move the
// buffer.
const uint8_t *ebml_element_data(const ebml_element *e, uint32_t *length)
{
    *length = e->length;
    return e->data;
}

ebml_element *ebml_new_element(ebml_element *parent, uint32_t id)
{
    ebml_writer *w = parent->owner;
    // A recycled element keeps its data buffer and capacity, so only the length is reset below; a
    // new one starts with neither.
    ebml_element *e = w->free_list;
    if (e)
        w->free_list = e->next;
    else {
        e = (ebml_element *)calloc(1, sizeof(*e));
        if (!e)
            return NULL;
    }
    e->parent = parent;
    e->owner = w;
    e->id = id;
    e->length = 0;
    e->prev = &w->active;
    e->next = w->active.next;
    w->active.next->prev = e;
    w->active.next = e;
    return e;
}

static int append(ebml_element *e, const void *bytes, uint32_t n)
{
    if (output_buffer_reserve(&e->data, &e->capacity, (uint64_t)e->length + n))
        return -1;
    if (n)
        memcpy(e->data + e->length, bytes, n);
    e->length += n;
    return 0;
}

int ebml_put_id(ebml_element *e, uint32_t id)
{
    uint8_t b[4] = {(uint8_t)(id >> 24), (uint8_t)(id >> 16), (uint8_t)(id >> 8), (uint8_t)id};
    // IDs already contain their length marker, so they are written as they are without leading
    // zero bytes: 0x4286 takes two bytes, 42 86, starting at b + 2.
    int n = id >= 0x1000000 ? 4 : id & 0xFF0000 ? 3 : id & 0xFF00 ? 2 : 1;
    return append(e, b + 4 - n, n);
}

int ebml_put_size(ebml_element *e, uint64_t size)
{
    uint32_t s = (uint32_t)size;
    uint8_t b[5];
    int n;
    // The leading bit marks the number of bytes. A value with all its bits set would mean an
    // unknown size, so each limit excludes it: 126 is the single byte FE, but 127 takes two, 40
    // 7F.
    if (s < 0x7F) {
        b[0] = 0x80 | s;
        n = 1;
    } else if (s < 0x3FFF) {
        b[0] = 0x40 | (s >> 8);
        b[1] = (uint8_t)s;
        n = 2;
    } else if (s < 0x1FFFFF) {
        b[0] = 0x20 | (s >> 16);
        b[1] = (uint8_t)(s >> 8);
        b[2] = (uint8_t)s;
        n = 3;
    } else if (s < 0xFFFFFFF) {
        b[0] = 0x10 | (s >> 24);
        b[1] = (uint8_t)(s >> 16);
        b[2] = (uint8_t)(s >> 8);
        b[3] = (uint8_t)s;
        n = 4;
    } else {
        b[0] = 0x08;
        b[1] = (uint8_t)(s >> 24);
        b[2] = (uint8_t)(s >> 16);
        b[3] = (uint8_t)(s >> 8);
        b[4] = (uint8_t)s;
        n = 5;
    }
    return append(e, b, n);
}

int ebml_put_uint(ebml_element *e, uint32_t id, uint64_t value)
{
    uint8_t b[8];
    int n = 0;
    for (int i = 7; i >= 0; i--) {
        uint8_t byte = (uint8_t)(value >> (8 * i));
        // Leading zero bytes are skipped, but the last byte is always kept: 500 is stored as 01 F4
        // and 0 as one zero byte.
        if (byte || n || i == 0)
            b[n++] = byte;
    }
    if (ebml_put_id(e, id) || ebml_put_size(e, n))
        return -1;
    return append(e, b, n);
}

int ebml_put_string(ebml_element *e, uint32_t id, const char *text)
{
    uint32_t n = (uint32_t)strlen(text);
    if (ebml_put_id(e, id) || ebml_put_size(e, n))
        return -1;
    return append(e, text, n);
}

static int put_binary(ebml_element *e, uint32_t id, const void *data, uint32_t n)
{
    if (ebml_put_id(e, id) || ebml_put_size(e, n))
        return -1;
    return append(e, data, n);
}

/* A non-empty element's bytes go to its parent, or for the root to the file. */
static int flush_element(ebml_element *e)
{
    if (!e->length)
        return 0;
    int r;
    if (e->parent)
        r = append(e->parent, e->data, e->length);
    else
        r = fwrite(e->data, e->length, 1, e->owner->file) == 1 ? 0 : -1;
    // The content is dropped even when the append or write failed; the buffer itself stays for
    // reuse.
    e->length = 0;
    return r;
}

static void release_element(ebml_element *e)
{
    ebml_writer *w = e->owner;
    e->prev->next = e->next;
    e->next->prev = e->prev;
    e->next = w->free_list;
    e->prev = NULL;
    w->free_list = e;
}

int ebml_close_element(ebml_element *e, int64_t *offset)
{
    int r = 0;
    // An element with ID 0 adds only its content to the parent. The header must go in before
    // flush_element, which appends the content and resets the length.
    if (e->id && (ebml_put_id(e->parent, e->id) || ebml_put_size(e->parent, e->length)))
        r = -1;
    // The parent now ends where this content will begin, so a position inside the element becomes
    // one inside the parent: with 60 bytes in the parent, 20 becomes 80.
    if (offset)
        *offset += e->parent->length;
    if (flush_element(e))
        r = -1;
    release_element(e);
    return r;
}

static int close_cluster(ebml_writer *w)
{
    ebml_element *c = w->cluster;
    if (!c)
        return 0;
    // Cleared first because closing releases the element even on failure, and a later frame must
    // not append to it.
    w->cluster = NULL;
    int r = ebml_close_element(c, NULL);
    if (flush_element(&w->root))
        r = -1;
    return r;
}

ebml_writer *ebml_create_writer(const char *name)
{
    ebml_writer *w = (ebml_writer *)calloc(1, sizeof(*w));
    if (!w)
        return NULL;
    // An empty list is the sentinel linked to itself, so inserting and removing need no null
    // checks.
    w->active.next = w->active.prev = &w->active;
    w->root.owner = w;
    w->timescale = 1000000;
    w->file = !strcmp(name, "-") ? stdout : zarn_fopen_utf8(name, "wb");
    if (!w->file) {
        free(w);
        return NULL;
    }
    return w;
}

int ebml_write_header(ebml_writer *w, const char *writing_app, const char *codec_id, const void *codec_private,
                      unsigned private_size, int64_t default_duration, int64_t timescale, int width, int height,
                      int display_width, int display_height, int display_unit, int stereo_mode)
{
    if (w->wrote_header)
        return -1;
    w->timescale = timescale;
    w->default_duration = default_duration;
    ebml_element *root = &w->root;
    // Results are gathered in r and checked once at the end. The early returns leave their
    // elements on the active list, where ebml_close finds and frees them.
    int r = 0;

    ebml_element *head = ebml_new_element(root, 0x1A45DFA3);
    if (!head)
        return -1;
    r |= ebml_put_uint(head, 0x4286, 1); /* EBMLVersion */
    r |= ebml_put_uint(head, 0x42F7, 1); /* EBMLReadVersion */
    r |= ebml_put_uint(head, 0x42F2, 4); /* EBMLMaxIDLength */
    r |= ebml_put_uint(head, 0x42F3, 8); /* EBMLMaxSizeLength */
    r |= ebml_put_string(head, 0x4282, "matroska");
    r |= ebml_put_uint(head, 0x4287, 2); /* DocTypeVersion */
    r |= ebml_put_uint(head, 0x4285, 2); /* DocTypeReadVersion */
    r |= ebml_close_element(head, NULL);

    /* The segment's size stays unknown (all ones): its children follow it
     * directly, so it never needs patching. */
    static const uint8_t unknown_size = 0xFF;
    r |= ebml_put_id(root, 0x18538067);
    r |= append(root, &unknown_size, 1);

    ebml_element *info = ebml_new_element(root, 0x1549A966);
    if (!info)
        return -1;
    r |= ebml_put_string(info, 0x4D80, "Torvi Matroska Writer b0"); /* MuxingApp */
    r |= ebml_put_string(info, 0x5741, writing_app);
    r |= ebml_put_uint(info, 0x2AD7B1, (uint64_t)timescale); /* TimecodeScale */
    static const uint8_t zero_float[4] = {0, 0, 0, 0};
    r |= ebml_put_id(info, 0x4489); /* Duration, patched at close */
    r |= ebml_put_size(info, 4);
    /* Nothing has reached the file yet, so an offset in the root is one in the file. */
    w->duration_offset = info->length;
    r |= append(info, zero_float, 4);
    r |= ebml_close_element(info, &w->duration_offset);

    ebml_element *tracks = ebml_new_element(root, 0x1654AE6B);
    ebml_element *entry = tracks ? ebml_new_element(tracks, 0xAE) : NULL;
    if (!entry)
        return -1;
    r |= ebml_put_uint(entry, 0xD7, 1);   /* TrackNumber */
    r |= ebml_put_uint(entry, 0x73C5, 1); /* TrackUID */
    r |= ebml_put_uint(entry, 0x83, 1);   /* TrackType: video */
    r |= ebml_put_uint(entry, 0x9C, 0);   /* FlagLacing */
    r |= ebml_put_string(entry, 0x86, codec_id);
    if (private_size)
        r |= put_binary(entry, 0x63A2, codec_private, private_size);
    // Left out for a variable rate; ebml_close then takes the last frame's length from its caller.
    if (default_duration)
        r |= ebml_put_uint(entry, 0x23E383, (uint64_t)default_duration);
    ebml_element *video = ebml_new_element(entry, 0xE0);
    if (!video)
        return -1;
    r |= ebml_put_uint(video, 0xB0, (uint64_t)width);
    r |= ebml_put_uint(video, 0xBA, (uint64_t)height);
    r |= ebml_put_uint(video, 0x54B2, (uint64_t)display_unit);
    r |= ebml_put_uint(video, 0x54B0, (uint64_t)display_width);
    r |= ebml_put_uint(video, 0x54BA, (uint64_t)display_height);
    // -1 omits the element, while 0 is a real mode and is written.
    if (stereo_mode >= 0)
        r |= ebml_put_uint(video, 0x53B8, (uint64_t)stereo_mode);
    r |= ebml_close_element(video, NULL);
    r |= ebml_close_element(entry, NULL);
    r |= ebml_close_element(tracks, NULL);
    r |= flush_element(root);
    if (r)
        return -1;
    w->wrote_header = 1;
    return 0;
}

/* The open frame as a SimpleBlock of the current cluster. */
static int write_frame(ebml_writer *w)
{
    // Both values count time-scale ticks: at 50000 ns per tick, a frame at 40 ms has tick 800.
    int64_t tick = w->frame_tc / w->timescale;
    int64_t delta = tick - w->cluster_tc;
    // A block stores its time relative to the cluster in 16 signed bits, so a frame outside that
    // range needs a new cluster. At 50000 ns per tick, 32767 ticks are about 1.64 s. Frames shown
    // before the cluster's first one have a negative delta.
    if (w->cluster && (delta < -32768 || delta > 32767) && close_cluster(w))
        return -1;
    if (!w->cluster) {
        w->cluster_tc = tick;
        w->cluster = ebml_new_element(&w->root, 0x1F43B675);
        if (!w->cluster || ebml_put_uint(w->cluster, 0xE7, (uint64_t)w->cluster_tc))
            return -1;
        delta = 0;
    }
    uint32_t length = w->frame ? w->frame->length : 0;
    // The block's size includes its 4 head bytes, and ebml_put_size encodes 32 bits, so the sum
    // must not exceed them.
    if (length > UINT32_MAX - 4)
        return -1;
    // Track number 1 in the same coding as sizes, the signed delta with its high byte first (-800
    // is FC E0), then the flags: 0x80 for a keyframe, 0x01 for a frame that may be dropped.
    uint8_t block_head[4] = {0x81, (uint8_t)((uint16_t)delta >> 8), (uint8_t)delta,
                             (uint8_t)((w->keyframe << 7) | w->skippable)};
    if (ebml_put_id(w->cluster, 0xA3) || ebml_put_size(w->cluster, (uint64_t)length + 4) ||
        append(w->cluster, block_head, 4) || (length && append(w->cluster, w->frame->data, length)))
        return -1;
    // The frame element is never closed; emptying it lets the next frame reuse the buffer.
    if (w->frame)
        w->frame->length = 0;
    w->in_frame = 0;
    if (w->cluster->length > EBML_CLUSTER_FLUSH_BYTES && close_cluster(w))
        return -1;
    return 0;
}

int ebml_start_frame(ebml_writer *w)
{
    // The previous frame is written only here, when its data and flags are complete.
    if (w->in_frame && write_frame(w))
        return -1;
    w->in_frame = 1;
    w->keyframe = 0;
    w->skippable = 0;
    return 0;
}

int ebml_add_frame_data(ebml_writer *w, const void *data, uint32_t size)
{
    if (!w->in_frame)
        return -1;
    // Created once, this element serves purely as a buffer: write_frame copies its bytes into the
    // cluster, and they never pass through the root on their own.
    if (!w->frame && !(w->frame = ebml_new_element(&w->root, 0)))
        return -1;
    return append(w->frame, data, size);
}

int ebml_set_frame_flags(ebml_writer *w, int64_t timestamp, int keyframe, int skippable)
{
    if (!w->in_frame)
        return -1;
    w->frame_tc = timestamp;
    w->keyframe = !!keyframe;
    w->skippable = !!skippable;
    // Frames arrive in coding order, so the latest timestamp need not belong to the last frame.
    if (w->max_frame_tc < timestamp)
        w->max_frame_tc = timestamp;
    return 0;
}

static void write_float_be(uint8_t out[4], float v)
{
    uint32_t u;
    memcpy(&u, &v, 4);
    out[0] = (uint8_t)(u >> 24);
    out[1] = (uint8_t)(u >> 16);
    out[2] = (uint8_t)(u >> 8);
    out[3] = (uint8_t)u;
}

int ebml_close(ebml_writer *w, int64_t last_frame_duration)
{
    int r = 0;
    if (w->in_frame && write_frame(w))
        r = -1;
    /* a cluster whose last frame failed is left out rather than written short */
    else if (close_cluster(w))
        r = -1;
    if (!r && w->wrote_header && output_is_seekable(w->file)) {
        // The latest frame's start plus its length: 100 frames at 25 fps end at 3.96 s + 0.04 s =
        // 4 s, stored as 80000 ticks of 50000 ns.
        int64_t total = w->max_frame_tc + (w->default_duration ? w->default_duration : last_frame_duration);
        uint8_t b[4];
        write_float_be(b, (float)((double)total / (double)w->timescale));
        // Overwrites the four zero bytes reserved in the header. This moves the file position, so
        // it must come after the last cluster is written.
        if (fseeko(w->file, w->duration_offset, SEEK_SET) || fwrite(b, 4, 1, w->file) != 1 || fflush(w->file))
            r = -1;
    }
    if (output_close_stream(w->file))
        r = -1;
    // This frees the frame buffer and whatever a failed call left open. The next pointer is read
    // before its element is freed.
    ebml_element *e = w->active.next;
    while (e != &w->active) {
        ebml_element *next = e->next;
        free(e->data);
        free(e);
        e = next;
    }
    while (w->free_list) {
        ebml_element *next = w->free_list->next;
        free(w->free_list->data);
        free(w->free_list);
        w->free_list = next;
    }
    free(w->root.data);
    free(w);
    return r;
}
