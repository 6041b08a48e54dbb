/*
 * Picture import: every colour space into the frame's storage layout, flipped
 * pictures, the picture fields, and the refusals (colour space, sample size,
 * strides shorter than a row).
 */
#include "tests/common/test_frame_util.h"
#include "tests/support/build_cases.h"

namespace {

// Combined with a case's colour space so that the declared sample size matches the build; without
// it a high-depth build would refuse the picture for its sample size.
const int DEPTH_FLAG = ZARN_HIGH_BIT_DEPTH ? ZARN_CSP_FLAG_16BIT : 0;

/* A caller picture whose planes are separate, exactly sized buffers, so that
 * a read past a plane's last row is caught by the address sanitizer. */
struct test_picture {
    // The plane pointers in pic lead into buf, so a copied test_picture would still point at the
    // buffers of its source. The helpers below therefore take it by reference.
    zarn_picture pic;
    std::vector<uint8_t> buf[4];
    int row_samples[4] = {0, 0, 0, 0};
    int rows[4] = {0, 0, 0, 0};

    /* Plane geometry of a colour space, in samples (v210: in 32-bit words). */
    test_picture(int csp, int w, int h, uint32_t seed, int stride_pad_bytes = 0)
    {
        zarn_picture_clear(&pic);
        // The flags stay in the stored value: the import needs them, and at() and word() test the
        // flip flag to choose the row.
        pic.image.i_csp = csp;
        const int c = csp & ZARN_CSP_MASK;
        // Relies on the order of the constants: the 4:2:0 layouts come first, up to NV21, and have
        // half-height chroma. With h = 20 their chroma planes have 10 rows; 4:2:2 keeps 20.
        const int ch = c <= ZARN_CSP_NV21 ? h / 2 : h;
        int n = 3;
        switch (c) {
        case ZARN_CSP_NV12: case ZARN_CSP_NV21: case ZARN_CSP_NV16:
            n = 2;
            set(0, w, h);
            set(1, w, ch);
            break;
        case ZARN_CSP_I420: case ZARN_CSP_YV12: case ZARN_CSP_I422: case ZARN_CSP_YV16:
            set(0, w, h);
            set(1, w / 2, ch);
            set(2, w / 2, ch);
            break;
        case ZARN_CSP_BGR: case ZARN_CSP_RGB:
            n = 1;
            set(0, 3 * w, h);
            break;
        case ZARN_CSP_BGRA:
            n = 1;
            set(0, 4 * w, h);
            break;
        // A pair of 32-bit words covers three luma positions, and a partial group takes a whole
        // pair. A width of 42 gives 2 * (44 / 3) = 28 words, which is 112 bytes per row.
        case ZARN_CSP_V210:
            n = 1;
            set(0, 2 * ((w + 2) / 3), h);
            break;
        default:
            set(0, w, h);
            set(1, w, h);
            set(2, w, h);
            break;
        }
        pic.image.i_plane = n;
        // Strides are in bytes, so the sample counts are scaled by the size of one element: a
        // whole word for v210, a pixel otherwise.
        const int unit = c == ZARN_CSP_V210 ? 4 : (int)sizeof(pixel);
        for (int p = 0; p < n; p++) {
            pic.image.i_stride[p] = row_samples[p] * unit + stride_pad_bytes;
            buf[p].resize((size_t)pic.image.i_stride[p] * rows[p]);
            for (auto &b : buf[p])
                b = (uint8_t)test_random(&seed);
            // Random bytes can form 16-bit values above the bit depth, which no expected sample
            // should contain. The v210 words are left as they are, because expected_sample() cuts
            // 10-bit fields out of them.
            if (c != ZARN_CSP_V210) /* samples within the bit depth */
                for (int i = 0; i < (int)(buf[p].size() / sizeof(pixel)); i++)
                    ((pixel *)buf[p].data())[i] &= ZARN_PIXEL_MAX;
            pic.image.plane[p] = buf[p].data();
        }
    }

    // Has to run before the strides and buffers are computed from these counts; planes left unset
    // keep zero rows.
    void set(int p, int samples, int r)
    {
        row_samples[p] = samples;
        rows[p] = r;
    }

    /* Sample x of row y as the picture shows it (upright). */
    int at(int p, int x, int y) const
    {
        // A flipped picture is stored bottom row first, while the plane pointer still marks the
        // start of the buffer. With 20 rows, upright row 0 is stored row 19.
        const int row = (pic.image.i_csp & ZARN_CSP_FLAG_VFLIP) ? rows[p] - 1 - y : y;
        const uint8_t *r = buf[p].data() + (size_t)row * pic.image.i_stride[p];
        // The cast to pixel comes after the row offset, because the stride counts bytes and x
        // counts samples.
        return ((const pixel *)r)[x];
    }

    uint32_t word(int x, int y) const
    {
        // The same flip rule as at(), but indexed in 32-bit words, since a v210 sample does not
        // start on a pixel boundary.
        const int row = (pic.image.i_csp & ZARN_CSP_FLAG_VFLIP) ? rows[0] - 1 - y : y;
        const uint8_t *r = buf[0].data() + (size_t)row * pic.image.i_stride[0];
        return ((const uint32_t *)r)[x];
    }
};

/* What the frame must hold at (x, y) of plane p after importing t. */
int expected_sample(const test_picture &t, int p, int x, int y)
{
    const int c = t.pic.image.i_csp & ZARN_CSP_MASK;
    switch (c) {
    case ZARN_CSP_I420: case ZARN_CSP_I422: case ZARN_CSP_YV12: case ZARN_CSP_YV16: {
        if (p == 0)
            return t.at(0, x, y);
        // The frame interleaves chroma, so even x comes from the first chroma component and odd x
        // from the second. For I420, x = 5 reads sample 2 of plane 2; for YV12, whose chroma
        // planes are in the opposite order, it reads sample 2 of plane 1.
        const int b_v = x & 1;
        const int b_swapped = c == ZARN_CSP_YV12 || c == ZARN_CSP_YV16;
        return t.at(b_v != b_swapped ? 2 : 1, x / 2, y);
    }
    case ZARN_CSP_NV12: case ZARN_CSP_NV16:
        return t.at(p, x, y);
    case ZARN_CSP_NV21:
        // NV21 holds its chroma pairs in the opposite order, so x ^ 1 picks the other half of the
        // pair: 4 reads 5, and 5 reads 4.
        return p == 0 ? t.at(0, x, y) : t.at(1, x ^ 1, y);
    case ZARN_CSP_I444:
        return t.at(p, x, y);
    case ZARN_CSP_YV24:
        // Swaps the two chroma planes: 3 - p turns 1 into 2 and 2 into 1.
        return t.at(p == 0 ? 0 : 3 - p, x, y);
    case ZARN_CSP_BGR: case ZARN_CSP_BGRA: case ZARN_CSP_RGB: {
        /* Green is luma; blue goes to plane 1 and red to plane 2. */
        const int bytes = c == ZARN_CSP_BGRA ? 4 : 3;
        const int blue = c == ZARN_CSP_RGB ? 2 : 0, red = c == ZARN_CSP_RGB ? 0 : 2;
        // For BGR, pixel 5 starts at sample 15, so plane 0 expects sample 16, plane 1 sample 15
        // and plane 2 sample 17.
        return t.at(0, bytes * x + (p == 0 ? 1 : p == 1 ? blue : red), y);
    }
    default: { /* v210: per word pair chroma, luma, chroma / luma, chroma, luma */
        // Position x lies in word pair x / 3. For x = 4 that is words 2 and 3, where luma is field
        // 3 (low bits of the second word) and chroma is field 2 (top field of the first word).
        const uint32_t w0 = t.word(2 * (x / 3), y), w1 = t.word(2 * (x / 3) + 1, y);
        const int fields[6] = {(int)(w0 & 0x3ff), (int)(w0 >> 10 & 0x3ff), (int)(w0 >> 20 & 0x3ff),
                               (int)(w1 & 0x3ff), (int)(w1 >> 10 & 0x3ff), (int)(w1 >> 20 & 0x3ff)};
        return (pixel)fields[2 * (x % 3) + (p == 0)];
    }
    }
}

// Without full chroma support, a colour space qualifies only if it is stored as NV12. On top of
// that, v210 needs a 10-bit build.
bool csp_in_build(int c)
{
    if (!ZARN_CHROMA_ALL && zarn_frame_storage_csp(c) != ZARN_CSP_NV12)
        return false;
    return c != ZARN_CSP_V210 || ZARN_BIT_DEPTH == 10;
}

// The flags hold 0 or the flip flag; the depth flag is added by the test, so the case names do not
// depend on the build.
struct import_case {
    int csp;
    int flags;
};

class FrameImport : public ::testing::TestWithParam<import_case> {};

TEST_P(FrameImport, CopiesThePlanesIntoTheStorageLayout)
{
    const int c = GetParam().csp;
    // A width of 42 fills 14 v210 word pairs exactly, so the comparison covers all fields of a
    // row.
    const int w = c == ZARN_CSP_V210 ? 42 : 36, h = 20;
    frame_test_config cfg;
    cfg.csp = c;
    cfg.width = w;
    cfg.height = h;
    frame_test_context t(cfg);
    frame_holder f(t.h, 0);
    ASSERT_NE(f.frame, nullptr);
    // The 8 padding bytes make the stride differ from the row size. An import that stepped by the
    // width instead would go wrong from the second row on.
    test_picture pic(c | DEPTH_FLAG | GetParam().flags, w, h, 77u + (uint32_t)c, 8);
    pic.pic.i_type = ZARN_FRAMETYPE_P;
    pic.pic.i_forced_qp = 30;
    pic.pic.i_pts = 1234;
    pic.pic.i_pic_struct = ZARN_PICSTRUCT_TOP_THEN_BOTTOM;
    pic.pic.opaque = &pic;
    ASSERT_EQ(zarn_frame_import_picture(t.h, f.frame, &pic.pic), 0) << t.log;
    const zarn_frame *fr = f.frame;
    EXPECT_EQ(fr->i_type, ZARN_FRAMETYPE_P);
    EXPECT_EQ(fr->i_forced_qp, 30);
    EXPECT_EQ(fr->i_pts, 1234);
    EXPECT_EQ(fr->i_pts_in_coding_order, 1234);
    EXPECT_EQ(fr->i_pic_struct, ZARN_PICSTRUCT_TOP_THEN_BOTTOM);
    EXPECT_EQ(fr->opaque, &pic);
    // The frame's layout, not the picture's, decides the plane heights: I420 arrives in three
    // planes but is compared as luma plus one interleaved chroma plane of 10 rows.
    const int layout = zarn_frame_storage_csp(c);
    for (int p = 0; p < fr->i_plane; p++) {
        /* The interleaved chroma plane holds w samples (w/2 pairs) per row. */
        const int pw = w;
        const int ph = p && layout == ZARN_CSP_NV12 ? h / 2 : h;
        for (int y = 0; y < ph; y++)
            for (int x = 0; x < pw; x++) {
                // The frame's stride is used as a sample index here, unlike the picture's stride,
                // which is in bytes.
                const int got = fr->plane[p][y * fr->i_stride[p] + x];
                const int want = expected_sample(pic, p, x, y);
                if (got != want) {
                    ADD_FAILURE() << "plane " << p << " sample (" << x << ", " << y << ") is " << got
                                  << ", expected " << want;
                    // Stops at the first mismatch, since one wrong offset would otherwise report
                    // nearly the whole plane.
                    return;
                }
            }
    }
}

std::string import_case_name(const ::testing::TestParamInfo<import_case> &info)
{
    // Indexed by the colour space constant itself, so the names must stay in the order of the
    // constants. A new constant in between needs a new entry here.
    static const char *const names[] = {"none", "i420", "yv12", "nv12", "nv21", "i422", "yv16",
                                        "nv16", "v210", "i444", "yv24", "bgr", "bgra", "rgb"};
    return std::string(names[info.param.csp]) + (info.param.flags ? "_vflip" : "");
}

// The flipped cases take one example each of separate chroma planes, interleaved chroma, full-size
// chroma, packed pixels and v210 words.
INSTANTIATE_TEST_SUITE_P(
    ColourSpaces, FrameImport,
    ::testing::ValuesIn(zarn_test::cases_of_this_build({import_case{ZARN_CSP_I420, 0}, import_case{ZARN_CSP_YV12, 0},
                      import_case{ZARN_CSP_NV12, 0}, import_case{ZARN_CSP_NV21, 0},
                      import_case{ZARN_CSP_I422, 0}, import_case{ZARN_CSP_YV16, 0},
                      import_case{ZARN_CSP_NV16, 0}, import_case{ZARN_CSP_V210, 0},
                      import_case{ZARN_CSP_I444, 0}, import_case{ZARN_CSP_YV24, 0},
                      import_case{ZARN_CSP_BGR, 0}, import_case{ZARN_CSP_BGRA, 0},
                      import_case{ZARN_CSP_RGB, 0}, import_case{ZARN_CSP_I420, ZARN_CSP_FLAG_VFLIP},
                      import_case{ZARN_CSP_NV12, ZARN_CSP_FLAG_VFLIP},
                      import_case{ZARN_CSP_I444, ZARN_CSP_FLAG_VFLIP},
                      import_case{ZARN_CSP_BGRA, ZARN_CSP_FLAG_VFLIP},
                      import_case{ZARN_CSP_V210, ZARN_CSP_FLAG_VFLIP}},
                                                       [](const import_case &c) { return csp_in_build(c.csp); })),
    import_case_name);

/* The import is refused, with the message, and reads nothing out of bounds. */
void expect_refused(frame_test_context &t, zarn_frame *frame, test_picture &pic, const char *message)
{
    // Contexts are reused between refusals, so a message left by an earlier call could otherwise
    // satisfy the search below.
    t.log.clear();
    EXPECT_EQ(zarn_frame_import_picture(t.h, frame, &pic.pic), -1);
    EXPECT_NE(t.log.find(message), std::string::npos) << "log: " << t.log;
}

TEST(FrameImportRefusal, ColourSpaceOfAnotherLayout)
{
    frame_test_context t;
    frame_holder f(t.h, 0);
    for (int c : {ZARN_CSP_I422, ZARN_CSP_I444, ZARN_CSP_BGR, ZARN_CSP_NONE, ZARN_CSP_MAX}) {
        // ZARN_CSP_NONE describes no planes, so its picture is built with I420 geometry and
        // relabelled on the next line. The colour space is then the reason for the refusal, not
        // missing planes.
        test_picture pic(c ? c | DEPTH_FLAG : ZARN_CSP_I420 | DEPTH_FLAG, 48, 32, 1);
        pic.pic.image.i_csp = c | DEPTH_FLAG;
        pic.pic.i_pts = 99;
        expect_refused(t, f.frame, pic, "Invalid input colorspace\n");
        EXPECT_EQ(f.frame->i_pts, -1); /* refused before any field is copied */
    }
}

TEST(FrameImportRefusal, SampleSizeOfAnotherBuild)
{
    frame_test_context t;
    frame_holder f(t.h, 0);
    // The depth flag is set the wrong way round on purpose: an 8-bit build is offered 16-bit
    // samples and a high-depth build 8-bit ones. The colour space itself is acceptable.
    test_picture pic(ZARN_CSP_I420 | (ZARN_HIGH_BIT_DEPTH ? 0 : ZARN_CSP_FLAG_16BIT), 48, 32, 1);
    expect_refused(t, f.frame, pic,
                   ZARN_HIGH_BIT_DEPTH ? "This build of zarn requires high depth input. Rebuild to support 8-bit input.\n"
                                       : "This build of zarn requires 8-bit input. Rebuild to support high depth input.\n");
}

#if ZARN_CHROMA_ALL && ZARN_BIT_DEPTH != 10 /* v210 is a layout of 4:2:2 builds, taken at 10 bits */
TEST(FrameImportRefusal, V210NeedsTenBits)
{
    frame_test_config cfg;
    // A 4:2:2 context matches the storage layout of v210, which leaves the bit depth as the reason
    // to refuse.
    cfg.csp = ZARN_CSP_I422;
    frame_test_context t(cfg);
    frame_holder f(t.h, 0);
    test_picture pic(ZARN_CSP_V210 | DEPTH_FLAG, 48, 32, 1);
    expect_refused(t, f.frame, pic, "v210 input is only compatible with bit-depth of 10 bits\n");
}
#endif

/* Strides are compared in bytes with the bytes of a row: a plane of 16-bit
 * samples or of packed pixels whose stride covers fewer bytes than its row is
 * refused rather than over-read. */
struct short_stride_case {
    int csp;
    int plane;      /* the plane whose stride is cut */
    int row_bytes;  /* bytes one row of that plane needs */
};

TEST(FrameImportRefusal, StrideShorterThanARow)
{
    const int w = 48, h = 32, sp = (int)sizeof(pixel);
    // Row sizes are written out separately from test_picture's own arithmetic. For w = 48, a v210
    // row is 8 * 16 = 128 bytes, the same as its 32 words.
    const short_stride_case cases[] = {
        {ZARN_CSP_I420, 0, w * sp}, {ZARN_CSP_I420, 2, w / 2 * sp}, {ZARN_CSP_NV12, 1, w * sp},
        {ZARN_CSP_I444, 1, w * sp}, {ZARN_CSP_BGR, 0, 3 * w * sp},  {ZARN_CSP_BGRA, 0, 4 * w * sp},
        {ZARN_CSP_RGB, 0, 3 * w * sp}, {ZARN_CSP_V210, 0, 8 * (w / 3)},
    };
    for (const auto &c : cases) {
        if (!csp_in_build(c.csp))
            continue;
        // One byte short probes the exact limit. Half a row probes the units: with 16-bit I420
        // luma, 96 / 2 = 48 equals the width in samples, so a check that compared samples with
        // bytes would let it through.
        for (int cut : {1, c.row_bytes / 2}) {
            for (int flip : {0, ZARN_CSP_FLAG_VFLIP}) {
                frame_test_config cfg;
                cfg.csp = c.csp;
                cfg.width = w;
                cfg.height = h;
                frame_test_context t(cfg);
                frame_holder f(t.h, 0);
                test_picture pic(c.csp | DEPTH_FLAG | flip, w, h, 5);
                /* Shorter rows in an exactly sized buffer. */
                pic.pic.image.i_stride[c.plane] = c.row_bytes - cut;
                pic.buf[c.plane].resize((size_t)(c.row_bytes - cut) * pic.rows[c.plane]);
                pic.pic.image.plane[c.plane] = pic.buf[c.plane].data();
                SCOPED_TRACE(testing::Message() << "colour space " << c.csp << " plane " << c.plane
                                                << " cut " << cut << " flip " << !!flip);
                expect_refused(t, f.frame, pic, "is greater than stride");
            }
        }
    }
}

TEST(FrameImport, StrideOfExactlyOneRowIsAccepted)
{
    for (int c : {ZARN_CSP_I420, ZARN_CSP_BGR, ZARN_CSP_V210}) {
        if (!csp_in_build(c))
            continue;
        frame_test_config cfg;
        cfg.csp = c;
        cfg.width = 48;
        cfg.height = 32;
        frame_test_context t(cfg);
        frame_holder f(t.h, 0);
        // No padding is passed, so each stride equals its row size. Together with the one-byte cut
        // above, this pins the limit from both sides.
        test_picture pic(c | DEPTH_FLAG | ZARN_CSP_FLAG_VFLIP, 48, 32, 9);
        EXPECT_EQ(zarn_frame_import_picture(t.h, f.frame, &pic.pic), 0) << t.log;
    }
}

TEST(FrameImport, MacroblockFlagsOnlyWhenAsked)
{
    for (int on : {0, 1}) {
        frame_test_config cfg;
        cfg.mb_flags = on;
        frame_test_context t(cfg);
        frame_holder f(t.h, 0);
        test_picture pic(ZARN_CSP_I420 | DEPTH_FLAG, 48, 32, 3);
        // One byte per 16x16 macroblock: 48x32 gives 3 * 2 = 6.
        uint8_t flags[6] = {0};
        pic.pic.side_data.mb_flags = flags;
        ASSERT_EQ(zarn_frame_import_picture(t.h, f.frame, &pic.pic), 0);
        // Compares addresses: when asked, the frame takes over the caller's pointer rather than a
        // copy of the flags.
        EXPECT_EQ(f.frame->mb_flags, on ? flags : nullptr);
        f.frame->mb_flags = nullptr; /* no free callback: the test owns the bytes */
    }
}

} // namespace
