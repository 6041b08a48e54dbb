/*
 * encode.cpp: encoding a case through the public interface, as an outside
 * caller would: parameters by key, pictures in the caller's layout, the NAL
 * units and output pictures of every call kept, then the dump file read back.
 */
#include "tests/support/e2e/harness.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace e2e {

/* Until their issues land, open refuses these; every case runs without them.
 * Delete an entry once the library encodes with the setting. */
const Setting settings_not_built_yet[] = {
    {"threads", "1"},           /* frame threads */
    {"sliced-threads", "0"},
};
// Taken from the array itself, so deleting an entry needs no second edit here: two entries give 2,
// and encode() loops up to this count.
const int settings_not_built_yet_count = (int)(sizeof(settings_not_built_yet) / sizeof(settings_not_built_yet[0]));

// encode() applies these after settings_not_built_yet and before the case's own settings, so a
// case that names one of these keys is set later and has the last word.
const Setting matrix_walk_settings[] = {
    {"b-adapt", "0"},
    {"scenecut", "0"},
    {"weightp", "0"},
};
const int matrix_walk_settings_count = (int)(sizeof(matrix_walk_settings) / sizeof(matrix_walk_settings[0]));

int build_depth() { return zarn_build_bit_depth; }
bool build_all_chroma() { return zarn_build_chroma_format == 0; }

// Keeps the order of the table and copies the cases that pass; the result is empty when none of
// them suits the build.
std::vector<Case> cases_of_this_build(const Case *cases, size_t count)
{
    std::vector<Case> out;
    for (size_t i = 0; i < count; i++)
        if (case_runs_in_this_build(cases[i]))
            out.push_back(cases[i]);
    return out;
}

// Letters and digits stay and any other character becomes an underscore, so "a-b.c" turns into
// "a_b_c". Two names that differ only in punctuation end up the same, and googletest wants
// parameter names to be unique.
std::string case_test_name(const Case &c)
{
    std::string n = c.name;
    // The cast matters: isalnum is undefined for negative values, which a plain char can hold.
    for (char &ch : n)
        if (!isalnum((unsigned char)ch))
            ch = '_';
    return n;
}

bool case_runs_in_this_build(const Case &c)
{
    const int csp = c.csp & ZARN_CSP_MASK;
    // This rests on the numeric order of the colour space constants: a value above ZARN_CSP_NV21
    // counts as needing a build with all chroma formats. A constant added or moved in that order
    // changes which cases run.
    const bool needs_all = csp > ZARN_CSP_NV21;
    if (needs_all && !build_all_chroma())
        return false;
    if (csp == ZARN_CSP_V210 && build_depth() != 10)
        return false;
    // A build matches exactly one bit. A build without all chroma formats is RUN_420_ONLY whatever
    // its depth; otherwise depth 8 selects RUN_8BIT_ALL and a greater depth RUN_HIGH_ALL. The case
    // runs if its builds mask holds that bit.
    unsigned mine = !build_all_chroma() ? RUN_420_ONLY : build_depth() == 8 ? RUN_8BIT_ALL : RUN_HIGH_ALL;
    return (c.builds & mine) != 0;
}

/* A quant-matrix file with every list, comments and odd spacing, values kept
 * at 7 or more so that no QP becomes unusable. */
static const char cqm_file_text[] =
    "# zarn e2e custom matrices\n"
    "INTRA4X4_LUMA =\n 7,12,18,26,\n12,18,26,30,\n18,26,30,35,\n26,30,35,40\n"
    "INTRA4X4_CHROMAU = 9 14 20 26 14 20 26 30 20 26 30 34 26 30 34 38 # U\n"
    "INTRA4X4_CHROMAV = 9 14 20 26 14 20 26 30 20 26 30 34 26 30 34 38\n"
    "INTER4X4_LUMA = 10,14,19,23, 14,19,23,26, 19,23,26,29, 23,26,29,33\n"
    "INTER4X4_CHROMAU = 12,15,19,23,15,19,23,26,19,23,26,29,23,26,29,31\n"
    "INTER4X4_CHROMAV = 12,15,19,23,15,19,23,26,19,23,26,29,23,26,29,31\n"
    "INTRA8X8_LUMA =\n"
    " 7,10,13,16,18,22,25,27, 10,11,16,18,22,25,27,29, 13,16,18,22,25,27,29,31, 16,18,22,25,27,29,31,33,\n"
    " 18,22,25,27,29,31,33,36, 22,25,27,29,31,33,36,38, 25,27,29,31,33,36,38,40, 27,29,31,33,36,38,40,42\n"
    "INTER8X8_LUMA =\n"
    " 9,13,15,17,19,21,22,24, 13,13,17,19,21,22,24,25, 15,17,19,21,22,24,25,27, 17,19,21,22,24,25,27,28,\n"
    " 19,21,22,24,25,27,28,30, 21,22,24,25,27,28,30,32, 22,24,25,27,28,30,32,33, 24,25,27,28,30,32,33,35\n"
    "INTRA8X8_CHROMA =\n"
    " 8,11,14,17,19,23,26,28, 11,12,17,19,23,26,28,30, 14,17,19,23,26,28,30,32, 17,19,23,26,28,30,32,34,\n"
    " 19,23,26,28,30,32,34,37, 23,26,28,30,32,34,37,39, 26,28,30,32,34,37,39,41, 28,30,32,34,37,39,41,43\n"
    "INTER8X8_CHROMA =\n"
    " 10,13,15,17,19,21,22,24, 13,13,17,19,21,22,24,25, 15,17,19,21,22,24,25,27, 17,19,21,22,24,25,27,28,\n"
    " 19,21,22,24,25,27,28,30, 21,22,24,25,27,28,30,32, 22,24,25,27,28,30,32,33, 24,25,27,28,30,32,33,36\n";

/* ---- Scratch files ------------------------------------------------------------ */

namespace {
// Owns one temporary directory for the length of an encode. Paths handed out by file() are
// remembered and removed with the directory in the destructor, so files written there by other
// means would keep it from being removed.
class Scratch {
  public:
    Scratch()
    {
        // mkdtemp replaces the X characters in place and returns the same buffer, so the template
        // must be a writable array and the name is copied to dir_ before the array goes out of
        // scope.
        char tmpl[] = "/tmp/zarn-e2e-XXXXXX";
        const char *d = mkdtemp(tmpl);
        dir_ = d ? d : "";
    }
    ~Scratch()
    {
        // Files go first because rmdir refuses a directory that is not empty.
        for (const std::string &f : files_)
            unlink(f.c_str());
        if (!dir_.empty())
            rmdir(dir_.c_str());
    }
    // Only forms and records the path; creating the file is left to whoever uses it. A path where
    // nothing was written just makes the later unlink fail without effect.
    std::string file(const std::string &name)
    {
        std::string path = dir_ + "/" + name;
        files_.push_back(path);
        return path;
    }
    // To be checked before file(): with an empty dir_ the paths would land in the root directory.
    bool ok() const { return !dir_.empty(); }

  private:
    std::string dir_;
    std::vector<std::string> files_;
};
} // namespace

// Appends to the std::string passed as the opaque pointer, which must therefore live as long as
// the encoder logs. No newline is added, and a message longer than 2047 characters is cut.
static void log_to_string(void *opaque, int level, const char *fmt, va_list args)
{
    static const char *const names[] = {"error", "warning", "info", "debug"};
    char text[2048];
    vsnprintf(text, sizeof(text), fmt, args);
    std::string *log = (std::string *)opaque;
    *log += "zarn [";
    *log += level >= 0 && level <= 3 ? names[level] : "?";
    *log += "]: ";
    *log += text;
    /* Errors also go out at once, so that they are seen even when the
     * library then aborts. */
    if (level == ZARN_LOG_ERROR)
        fprintf(stderr, "zarn [error]: %s", text);
}

// Settings are separated by white space, so a value cannot contain any. The first equals sign
// splits key from value: "a=1 b c=x=y" gives a with "1", b with "true" and c with "x=y". A null
// string gives an empty list.
static std::vector<std::pair<std::string, std::string>> split_settings(const char *s)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(s ? s : "");
    std::string token;
    while (in >> token) {
        size_t eq = token.find('=');
        if (eq == std::string::npos)
            out.push_back({token, "true"});
        else
            out.push_back({token.substr(0, eq), token.substr(eq + 1)});
    }
    return out;
}

// Turns the payload pointers into offsets that stay valid after the library reuses its buffer.
// With base 1000, a unit that begins 30 bytes after first gets offset 1030. The payloads must
// share one buffer with first, which nal_layout_problem() has checked by then.
static void copy_nals(zarn_nal *nal, int count, size_t base, const uint8_t *first, std::vector<OutNal> *out)
{
    for (int i = 0; i < count; i++) {
        OutNal n;
        n.type = nal[i].i_type;
        n.ref_idc = nal[i].i_ref_idc;
        n.four_byte_start_code = nal[i].b_four_byte_start_code != 0;
        n.first_mb = nal[i].i_first_mb;
        n.last_mb = nal[i].i_last_mb;
        n.offset = base + (size_t)(nal[i].p_payload - first);
        n.size = nal[i].i_payload;
        out->push_back(n);
    }
}

/* The NAL units of one call lie back to back; returns a problem or "". */
static std::string nal_layout_problem(zarn_nal *nal, int count, int size)
{
    // Callers read nal[0] right after this check passes, so a null or empty array has to be caught
    // here.
    if (count <= 0 || !nal)
        return "a positive size came with no NAL units";
    // Summed in 64 bits, so that large sizes cannot overflow before the comparison with the
    // returned size.
    int64_t sum = 0;
    for (int i = 0; i < count; i++) {
        if (nal[i].i_payload <= 0)
            return "NAL " + std::to_string(i) + " has size " + std::to_string(nal[i].i_payload);
        // Contiguity is what lets the callers copy a whole call's output as one range starting at
        // the first payload.
        if (i > 0 && nal[i].p_payload != nal[i - 1].p_payload + nal[i - 1].i_payload)
            return "NAL " + std::to_string(i) + " does not follow NAL " + std::to_string(i - 1);
        sum += nal[i].i_payload;
    }
    if (sum != size)
        return "the NAL sizes add up to " + std::to_string(sum) + ", the call returned " + std::to_string(size);
    return "";
}

/* pic_out.image: the reconstruction in the library's storage layout. */
static bool copy_output_image(const zarn_image &img, int width, int height, int sx, int sy, int depth, Frame *out)
{
    // The dimensions are set before the layout check, so on a false return the frame has its size
    // but no samples.
    out->width = width;
    out->height = height;
    out->shift_x = sx;
    out->shift_y = sy;
    const int bytes = depth > 8 ? 2 : 1;
    if (img.i_plane < 2 || img.i_plane > 3 || !img.plane[0])
        return false;
    // Strides count bytes, hence the row address is computed on a byte pointer and x is doubled
    // for 16-bit samples. memcpy reads them without assuming alignment.
    auto sample = [&](int p, int x, int y) -> uint16_t {
        const uint8_t *row = img.plane[p] + (ptrdiff_t)y * img.i_stride[p];
        if (bytes == 2) {
            uint16_t v;
            memcpy(&v, row + 2 * x, 2);
            return v;
        }
        return row[x];
    };
    for (int p = 0; p < 3; p++) {
        int pw = out->plane_width(p), ph = out->plane_height(p);
        out->plane[p].resize((size_t)pw * ph);
        for (int y = 0; y < ph; y++)
            for (int x = 0; x < pw; x++) {
                uint16_t v;
                // With two planes, plane 1 alternates the chroma samples: at x = 3, Cb is sample 6
                // and Cr (p = 2) is sample 7 of the row.
                if (p == 0 || img.i_plane == 3)
                    v = sample(p, x, y);
                else /* interleaved Cb Cr */
                    v = sample(1, 2 * x + (p - 1), y);
                out->plane[p][(size_t)y * pw + x] = v;
            }
    }
    return true;
}

static void read_dump(const std::string &path, int frames, int width, int height, int sx, int sy, int depth,
                      Encoded *enc)
{
    // A file that cannot be opened yields empty data, which the size check below then reports.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string data = ss.str();
    const int bytes = depth > 8 ? 2 : 1;
    const int64_t luma = (int64_t)width * height;
    // Each halving of a dimension is one shift: a 64x48 picture with both shifts at 1 has 3072
    // luma and 768 samples per chroma plane, 4608 bytes a frame at 8 bits.
    const int64_t chroma = luma >> (sx + sy);
    const int64_t frame_bytes = (luma + 2 * chroma) * bytes;
    // A wrong size is recorded but does not stop the reading, so the dump still gets one entry per
    // expected frame.
    if ((int64_t)data.size() != frame_bytes * frames) {
        enc->dump_problem = "the dump file holds " + std::to_string(data.size()) + " bytes, " +
                            std::to_string(frames) + " frames need " + std::to_string(frame_bytes * frames);
    }
    for (int i = 0; i < frames; i++) {
        Frame fr;
        fr.width = width;
        fr.height = height;
        fr.shift_x = sx;
        fr.shift_y = sy;
        int64_t pos = frame_bytes * i;
        for (int p = 0; p < 3; p++) {
            size_t n = (size_t)fr.plane_width(p) * fr.plane_height(p);
            fr.plane[p].assign(n, 0);
            for (size_t k = 0; k < n; k++, pos += bytes) {
                // Samples past the end of a short file keep the 0 assigned above; pos still
                // advances, as the loop header does it.
                if (pos + bytes > (int64_t)data.size())
                    continue;
                // Two-byte samples are assembled low byte first, independent of the host's byte
                // order.
                uint16_t v = (uint8_t)data[(size_t)pos];
                if (bytes == 2)
                    v |= (uint16_t)((uint8_t)data[(size_t)pos + 1] << 8);
                fr.plane[p][k] = v;
            }
        }
        enc->dump.push_back(std::move(fr));
    }
}

static void encode(const Case &c, const std::vector<Frame> &source, int depth, Encoded *enc)
{
    // Declared first and so destroyed last: the directory must still exist while the encoder
    // writes the dump and while read_dump() reads it.
    Scratch scratch;
    if (!scratch.ok()) {
        enc->failure = "no scratch directory";
        return;
    }
    const std::string dump_path = scratch.file("recon.yuv");
    std::string cqm_path;

    zarn_param p;
    zarn_param_default(&p);
    /* The parser's copies of text values stay the caller's to release; the
     * encoder keeps copies of its own, or reads the file at open. Released
     * when this function returns, after the encoder is gone. */
    struct ParsedTexts {
        zarn_param *p;
        ~ParsedTexts()
        {
            free(p->psz_dump_yuv);
            free(p->psz_cqmfile);
            /* The statistics names default to a string of the library's. */
            zarn_param defaults;
            // Fresh defaults supply the pointers to compare with. A field that still equals its
            // default was not allocated by the parser and must not be passed to free.
            zarn_param_default(&defaults);
            if (p->rc.psz_stat_in != defaults.rc.psz_stat_in)
                free(p->rc.psz_stat_in);
            if (p->rc.psz_stat_out != defaults.rc.psz_stat_out)
                free(p->rc.psz_stat_out);
            free(p->rc.psz_zones);
        }
    } parsed_texts = {&p};
    p.pf_log = log_to_string;
    p.p_log_opaque = &enc->log;
    p.i_log_level = ZARN_LOG_WARNING;
    p.i_width = c.width;
    p.i_height = c.height;
    // The flag has to agree with pack_picture(), which writes 16-bit samples under the same depth
    // > 8 condition.
    p.i_csp = c.csp | (depth > 8 ? ZARN_CSP_FLAG_16BIT : 0);
    for (int i = 0; i < settings_not_built_yet_count; i++)
        if (zarn_param_set_by_name(&p, settings_not_built_yet[i].key, settings_not_built_yet[i].value) < 0) {
            enc->failure = std::string("the harness setting ") + settings_not_built_yet[i].key + " is refused";
            return;
        }
    for (int i = 0; i < matrix_walk_settings_count; i++)
        if (zarn_param_set_by_name(&p, matrix_walk_settings[i].key, matrix_walk_settings[i].value) < 0) {
            enc->failure = std::string("the harness setting ") + matrix_walk_settings[i].key + " is refused";
            return;
        }
    if (zarn_param_set_by_name(&p, "qp", std::to_string(c.qp).c_str()) < 0) {
        enc->failure = "qp refused";
        return;
    }
    std::vector<std::pair<std::string, std::string>> settings = split_settings(c.settings);
    // Added at the end so that it is applied last and a case cannot redirect the dump away from
    // the path read back below.
    settings.push_back({"dump-yuv", dump_path});
    for (auto &kv : settings) {
        // "@cqm" is a placeholder for the built-in matrix text. The temporary stream is destroyed
        // at the end of its statement, so the file is written and closed before its path is set as
        // the parameter.
        if (kv.second == "@cqm") {
            cqm_path = scratch.file("matrices.cfg");
            std::ofstream(cqm_path) << cqm_file_text;
            kv.second = cqm_path;
        }
        int r = zarn_param_set_by_name(&p, kv.first.c_str(), kv.second.c_str());
        if (r < 0) {
            enc->failure = "setting " + kv.first + "=" + kv.second + " refused (" + std::to_string(r) + ")";
            return;
        }
    }

    zarn_encoder *h = zarn_encoder_open(&p);
    if (!h) {
        /* A case's settings are ones the library takes (settings_not_built_yet
         * turns off the rest): a refusal is a fault of the case or the library. */
        enc->failure = "zarn_encoder_open failed";
        return;
    }
    // The parameters as the open encoder reports them, not as requested; run_encode_decode() and
    // the picture checks base their decisions on this copy.
    zarn_encoder_get_params(h, &enc->param);
    enc->param.pf_log = NULL; /* the record outlives the log target's use */

    zarn_nal *nal = NULL;
    int nal_count = 0;
    // From here on failures are only recorded, without returning, so that control still reaches
    // zarn_encoder_destroy().
    int hsize = zarn_encoder_headers(h, &nal, &nal_count);
    if (hsize <= 0) {
        enc->failure = "zarn_encoder_headers returned " + std::to_string(hsize);
    } else {
        std::string why = nal_layout_problem(nal, nal_count, hsize);
        if (!why.empty())
            enc->failure = "headers: " + why;
        else {
            enc->headers.assign(nal[0].p_payload, nal[0].p_payload + hsize);
            copy_nals(nal, nal_count, 0, nal[0].p_payload, &enc->header_nals);
        }
    }

    int sx, sy;
    csp_shifts(c.csp, &sx, &sy);
    // Reads nal and nal_count by reference, so it must run straight after the encode call that
    // filled them. Frames are numbered in the order they come out, which is coding order.
    auto take = [&](int size, zarn_picture &out) {
        std::string why = nal_layout_problem(nal, nal_count, size);
        if (!why.empty()) {
            enc->failure = "frame " + std::to_string(enc->frames.size()) + ": " + why;
            return;
        }
        OutFrame f;
        f.index = (int)enc->frames.size();
        f.pts = out.i_pts;
        f.dts = out.i_dts;
        f.type = out.i_type;
        f.keyframe = out.b_keyframe != 0;
        f.size = size;
        // Noted before the bytes are appended, so it is where this frame will start in the stream.
        f.offset = enc->stream.size();
        copy_nals(nal, nal_count, f.offset, nal[0].p_payload, &f.nals);
        enc->stream.insert(enc->stream.end(), nal[0].p_payload, nal[0].p_payload + size);
        f.have_recon = copy_output_image(out.image, c.width, c.height, sx, sy, depth, &f.recon);
        enc->frames.push_back(std::move(f));
    };

    for (int i = 0; i < c.frames && enc->failure.empty(); i++) {
        // The change comes just before input frame frames / 2: with 9 frames, before index 4. It
        // starts from the encoder's current parameters, so only the keys named by the case differ.
        if (c.reconfig && i == c.frames / 2) {
            zarn_param q;
            zarn_encoder_get_params(h, &q);
            for (const auto &kv : split_settings(c.reconfig))
                if (zarn_param_set_by_name(&q, kv.first.c_str(), kv.second.c_str()) < 0)
                    enc->failure = "reconfiguration setting " + kv.first + " refused";
            if (enc->failure.empty() && zarn_encoder_set_params(h, &q) < 0)
                enc->failure = "zarn_encoder_set_params failed";
            if (!enc->failure.empty())
                break;
        }
        InputPicture in;
        pack_picture(source[i], c.csp, depth, &in);
        // The timestamp is the display index; the picture checks look frames up by it and use it
        // to index the dump.
        in.pic.i_pts = i;
        in.pic.i_type = forced_frame_type(c, i);
        zarn_picture out;
        zarn_picture_clear(&out);
        int size = zarn_encoder_encode(h, &nal, &nal_count, &in.pic, &out);
        // A size of 0 is no error: the call returned no frame, and the pending ones are collected
        // by the drain loop.
        if (size < 0)
            enc->failure = "zarn_encoder_encode failed on input frame " + std::to_string(i);
        else if (size > 0)
            take(size, out);
        if (c.pause_us)
            usleep((useconds_t)c.pause_us);
    }
    /* Drain; a stuck count must not hang the test. */
    for (int guard = 0; enc->failure.empty() && zarn_encoder_frames_pending(h) > 0; guard++) {
        // With 10 frames this gives up after 75 flushing calls.
        if (guard > c.frames + 64) {
            enc->failure = "zarn_encoder_frames_pending stays positive";
            break;
        }
        zarn_picture out;
        zarn_picture_clear(&out);
        int size = zarn_encoder_encode(h, &nal, &nal_count, NULL, &out);
        if (size < 0)
            enc->failure = "zarn_encoder_encode failed while flushing";
        else if (size > 0)
            take(size, out);
    }
    // Destroyed before the dump is read, so that the encoder is finished with the file by then.
    zarn_encoder_destroy(h);
    if (enc->failure.empty())
        read_dump(dump_path, c.frames, c.width, c.height, sx, sy, depth, enc);
}

// Expects a fresh Run, since sources and packets are appended to it, and keeps a pointer to the
// case, which must outlive the Run. After an encoding failure it returns with the decode result
// still empty.
void run_encode_decode(const Case &c, Run *run)
{
    run->c = &c;
    run->depth = build_depth();
    for (int i = 0; i < c.frames; i++)
        run->source.push_back(make_frame(c.content, i, c.frames, c.width, c.height, c.csp, run->depth));
    encode(c, run->source, run->depth, &run->enc);
    if (!run->enc.failure.empty())
        return;
    Encoded &enc = run->enc;
    /* A stream of 4-byte lengths gets start codes in their place. */
    enc.annexb_headers = enc.headers;
    // The patching works on copies, leaving enc.stream as the encoder returned it. A length field
    // and its start code are both 4 bytes, so offsets and sizes hold for both versions.
    enc.annexb_stream = enc.stream;
    if (!enc.param.b_annexb) {
        static const uint8_t start_code[4] = {0, 0, 0, 1};
        for (const OutNal &n : enc.header_nals)
            if (n.offset + 4 <= enc.annexb_headers.size())
                memcpy(&enc.annexb_headers[n.offset], start_code, 4);
        for (const OutFrame &f : enc.frames)
            for (const OutNal &n : f.nals)
                if (n.offset + 4 <= enc.annexb_stream.size())
                    memcpy(&enc.annexb_stream[n.offset], start_code, 4);
    }
    /* Without repeated headers the decoder needs those of zarn_encoder_headers
     * ahead of the first frame. */
    std::vector<size_t> starts;
    // Start positions are kept as offsets because packets may reallocate while it grows.
    for (OutFrame &f : enc.frames) {
        starts.push_back(run->packets.size());
        if (&f == &enc.frames[0] && !enc.param.b_repeat_headers)
            run->packets.insert(run->packets.end(), enc.annexb_headers.begin(), enc.annexb_headers.end());
        run->packets.insert(run->packets.end(), enc.annexb_stream.begin() + (long)f.offset,
                            enc.annexb_stream.begin() + (long)(f.offset + f.size));
        // Includes the headers put in front: 40 header bytes and a 500-byte first frame give 540.
        // check_decoded() compares this, not size, with what the decoder reports.
        f.packet_size = (int)(run->packets.size() - starts.back());
    }
    // Built in a second pass, once packets has stopped growing, because the units hold raw
    // pointers into it.
    std::vector<AccessUnit> units;
    for (size_t i = 0; i < enc.frames.size(); i++)
        units.push_back({run->packets.data() + starts[i], enc.frames[i].packet_size, enc.frames[i].pts,
                         enc.frames[i].dts});
    /* libavcodec's x86 code dequantises the luma DC of intra 16x16 blocks with
     * the low bits of the scale dropped once the scale passes 32767, which
     * custom matrices with an odd first entry reach at middle QPs: its
     * portable code, exact, is the reference for them. */
    run->dec = decode_stream(units, enc.param.i_cqm == ZARN_CQM_CUSTOM);
}

} // namespace e2e
