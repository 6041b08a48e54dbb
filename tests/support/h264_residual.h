/*
 * h264_residual.h: a reader of CAVLC slice data (ITU-T H.264 7.3.4, 7.3.5,
 * 9.2) that runs every residual block through the scaling and inverse
 * transforms of 8.5.10 to 8.5.13 and checks the range those clauses set on
 * their values: a stream shall not make any scaled coefficient or transform
 * intermediate leave -2^(7 + bitDepth) .. 2^(7 + bitDepth) - 1 (the 16-bit
 * range at 8 bits), which decoders with 16-bit arithmetic rely on.
 *
 * Progressive frame macroblocks (no MBAFF, no field pictures), 4:2:0. Written
 * from the standard, with the code tables of tests/data/h264-tables, apart
 * from the encoder: it reads what a decoder reads.
 */
#ifndef ZARN_TESTS_H264_RESIDUAL_H
#define ZARN_TESTS_H264_RESIDUAL_H

#include <stdint.h>

#include <map>
#include <string>
#include <utility>

#include "tests/support/h264_parse.h"
#include "tests/support/h264_slice.h"

namespace h264 {

/* The CAVLC code tables and the coded_block_pattern mapping, read from the
 * table files of tests/data/h264-tables. */
struct CavlcTables {
    /* (length, code word) -> entry */
    std::map<std::pair<int, uint32_t>, std::pair<int, int>> coeff_token[6]; /* (TotalCoeff, TrailingOnes) */
    std::map<std::pair<int, uint32_t>, int> total_zeros[16];                /* by tzVlcIndex */
    std::map<std::pair<int, uint32_t>, int> total_zeros_dc[4];              /* 4:2:0 chroma DC */
    std::map<std::pair<int, uint32_t>, int> run_before[8];                  /* by zerosLeft, 7 = more */
    int cbp_intra[48] = {}, cbp_inter[48] = {};                             /* ChromaArrayType 1 or 2 */
    bool loaded = false;
};
/* Reads cavlc.txt and cbp.txt of the directory; loaded is false when one is
 * missing or incomplete. */
CavlcTables load_cavlc_tables(const std::string &dir);

struct ResidualRange {
    int64_t macroblocks = 0;  /* macroblocks read (skipped ones included) */
    int64_t blocks = 0;       /* residual blocks scaled and transformed */
    int64_t largest = 0;      /* largest magnitude among the checked values */
    int64_t out_of_range = 0; /* checked values outside the range */
    std::string first;        /* where the first of them was */
};

/* Reads one slice NAL unit to its rbsp_trailing_bits, adding to *range. False,
 * with the reason, when the slice is not one this reader takes or its data do
 * not parse to exactly the end of the RBSP. */
bool check_slice_residual_range(const Nal &nal, const Sps &sps, const Pps &pps, const CavlcTables &tables,
                                ResidualRange *range, std::string *why);

} // namespace h264

#endif
