/*
 * harness.h: one end-to-end case: encode a synthetic clip through the library
 * API with the reconstruction dumped, decode the stream with libavcodec, and
 * hold everything the checks compare.
 */
#ifndef ZARN_E2E_HARNESS_H
#define ZARN_E2E_HARNESS_H

#include <stdint.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/clip.h"
#include "tests/support/e2e/decoder.h"
#include "tests/support/h264_parse.h"
#include "zarn.h"

namespace e2e {

/* Which library configurations run a case (a case whose colour space needs
 * 4:2:2 or 4:4:4 also needs a build with every chroma format). */
enum : unsigned {
    RUN_8BIT_ALL = 1,   /* the 8-bit build with every chroma format: the whole matrix */
    RUN_HIGH_ALL = 2,   /* the 9- and 10-bit builds with every chroma format */
    RUN_420_ONLY = 4,   /* the 4:2:0-only builds, every depth */
    RUN_ALL_CHROMA = RUN_8BIT_ALL | RUN_HIGH_ALL,
    RUN_EVERY = RUN_8BIT_ALL | RUN_HIGH_ALL | RUN_420_ONLY,
};

struct Case {
    const char *name;
    int csp;            /* input colour space word (ZARN_CSP_*, maybe | ZARN_CSP_FLAG_VFLIP) */
    int width, height, frames;
    Content content;
    int qp;             /* the build's own QP scale; 0 is lossless */
    /* Space-separated key=value settings given to zarn_param_set_by_name after
     * the defaults of the harness (a key alone means "true"). The value "@cqm"
     * names a quant-matrix file the harness writes. */
    const char *settings;
    unsigned builds;
    double psnr_floor;  /* 0: the floor for the QP and the content */
    /* Frame types the caller forces, one letter per input frame: K keyframe,
     * D IDR, I, P, b reference B, B, anything else automatic. */
    const char *forced_types = nullptr;
    /* Settings changed with zarn_encoder_set_params before the middle frame. */
    const char *reconfig = nullptr;
    /* Microseconds the caller waits after handing over each picture, so that a
     * lookahead thread is as far ahead as it gets (0: no wait). */
    int pause_us = 0;
};

bool case_runs_in_this_build(const Case &c);
/* The cases of a table this build runs, and a case's name as a test name
 * (every character outside [A-Za-z0-9] becomes '_'). */
std::vector<Case> cases_of_this_build(const Case *cases, size_t count);
std::string case_test_name(const Case &c);
/* GoogleTest prints a case by its name. */
void PrintTo(const Case &c, std::ostream *os);
/* The build's depth and whether it has every chroma format. */
int build_depth();
bool build_all_chroma();

/* Settings the library refuses until their issue lands; the harness turns them
 * off before a case's own settings. Later issues delete entries. */
struct Setting {
    const char *key, *value;
};
extern const Setting settings_not_built_yet[];
extern const int settings_not_built_yet_count;
/* The frame-type walk the matrix and the header tests predict: fixed B-frame
 * placement, no scene cuts, no explicit weights. The harness sets them after the
 * list above; a case that wants the lookahead's decisions or weighted P sets
 * its own values (tests/e2e/test_lookahead.cpp). */
extern const Setting matrix_walk_settings[];
extern const int matrix_walk_settings_count;

/* ---- What an encode produced ------------------------------------------------ */

struct OutNal {
    int type, ref_idc;
    bool four_byte_start_code;
    int first_mb, last_mb;
    size_t offset;      /* into Encoded::stream */
    int size;           /* framed */
};

struct OutFrame {
    int index;          /* coding order */
    int64_t pts, dts;
    int type;           /* ZARN_FRAMETYPE_* from pic_out */
    bool keyframe;
    int size;           /* what zarn_encoder_encode returned */
    size_t offset;      /* into Encoded::stream */
    std::vector<OutNal> nals;
    Frame recon;        /* pic_out.image, copied when the call returned */
    bool have_recon = false;
    int packet_size = 0;  /* what the decoder was given for it (with the headers when they are not repeated) */
};

struct Encoded {
    std::string failure;           /* set when the encode itself failed */
    std::string log;               /* the library's messages */
    zarn_param param;              /* as the encoder settled them (zarn_encoder_get_params) */
    std::vector<uint8_t> headers;  /* zarn_encoder_headers */
    std::vector<OutNal> header_nals;
    std::vector<uint8_t> stream;
    /* The same bytes with start codes where the stream has 4-byte lengths
     * (same offsets): what the parser and the decoder read. */
    std::vector<uint8_t> annexb_headers, annexb_stream;
    std::vector<OutFrame> frames;  /* in the order returned */
    std::vector<Frame> dump;       /* the dump-yuv file, by display position */
    std::string dump_problem;
};

/* Everything the checks need; `source` is the clip in coded plane order. */
struct Run {
    const Case *c;
    int depth;
    std::vector<Frame> source;
    Encoded enc;
    std::vector<uint8_t> packets; /* the access units given to the decoder, back to back */
    DecodeResult dec;
};

/* Encodes the case (source frames built here), reads the dump and decodes. */
void run_encode_decode(const Case &c, Run *run);

/* The checks: each reports through GoogleTest and returns false on a fault. */
bool check_stream_structure(const Run &run);   /* NAL framing, types, references, slices */
bool check_headers(const Run &run);            /* SPS, PPS and slice headers of the stream */
bool check_decoded(const Run &run);            /* count, order, types, sizes; bit-exact pictures */
bool check_quality(const Run &run);            /* lossless equality or the PSNR floor */

/* The SPS and PPS of the headers zarn_encoder_headers returned, for reading
 * the slice headers of the stream; false (reported as a failure) when they
 * do not parse. */
bool parse_header_sets(const Encoded &enc, h264::Sps *sps, h264::Pps *pps);

/* The types (and keyframe flags) the fixed B placement gives the clip's
 * frames with the settled parameters and the case's forced types (no scene
 * cut, b-adapt 0), by display position. */
struct ExpectedTypes {
    std::vector<int> type;
    std::vector<bool> keyframe;
};
ExpectedTypes expected_frame_types(const Case &c, const zarn_param &p);
/* The type the case forces on input frame index (ZARN_FRAMETYPE_AUTO if none). */
int forced_frame_type(const Case &c, int index);

/* Full case: encode, decode, every check; a refused open fails it. */
void run_case(const Case &c);

/* With ZARN_E2E_KEEP naming a directory, leaves the case's stream there as
 * <case>.264 (run_case does it for every case). */
void keep_stream(const Run &run);

const char *frame_type_name(int type);
char frame_type_letter(int type); /* as a decoder reports it: I, P or B */

} // namespace e2e

#endif
