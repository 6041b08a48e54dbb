/*
 * outside_program.c: a plain C99 program that uses the library the way an
 * outside caller does, through zarn.h and a build's static library alone. It
 * prints what it gets and exits non-zero on the first difference from what it
 * expects.
 */
#include "zarn.h"

#include <stdio.h>
#include <string.h>

/* Counts mismatches over the whole run. A failed comparison does not stop the program, so one run
   can report several, and main turns the total into the exit status at the end. */
static int failures = 0;

/* Takes long so that int results, structure fields and the CPU mask go through one function and
   one print format. */
static void expect_int(const char *what, long got, long want)
{
    if (got != want) {
        fprintf(stderr, "MISMATCH %s: got %ld, want %ld\n", what, got, want);
        failures++;
    }
}

/* The NULL test comes before strcmp, so a string the library failed to produce counts as a
   mismatch instead of crashing the program. want must not be NULL. */
static void expect_string(const char *what, const char *got, const char *want)
{
    if (!got || strcmp(got, want)) {
        fprintf(stderr, "MISMATCH %s:\n  got  %s\n  want %s\n", what, got ? got : "(null)", want);
        failures++;
    }
}

/* Prints the record's options string and compares it. */
static void check_options(const char *what, const zarn_param *p, const char *want)
{
    /* The string belongs to the caller and goes back through the library's own zarn_free_aligned,
       not free. It is compared before that release. */
    char *options = zarn_param_to_string(p, 0);
    printf("%s: %s\n", what, options ? options : "(null)");
    expect_string(what, options, want);
    zarn_free_aligned(options);
}

/* One record, p, is carried through the sections after the preset is applied: the key settings
   build on the preset and tunes, and the profile step works on the result. Adding, dropping or
   moving a call can therefore change the long strings expected at the end. */
int main(void)
{
    const int depth = zarn_build_bit_depth;
    /* The QP range grows by 6 for each bit above 8: 69 at 8 bits, 81 at 10 bits. */
    const int qp_max = 69 + 6 * (depth - 8);
    char want[2048];
    zarn_param p;

    printf("library built for %d-bit samples\n", depth);

    /* Library defaults. */
    zarn_param_default(&p);
    expect_int("default qp max", p.rc.i_qp_max, qp_max);
    /* The constant QP shifts by the same step, 23 at 8 bits and 35 at 10, while the crf in the
       string below stays 23.0000 at either depth. */
    expect_int("default constant qp", p.rc.i_qp_constant, 23 + 6 * (depth - 8));
    snprintf(want, sizeof(want),
             "cabac=1 ref=3 deblock=1:0:0 analyse=0x3:0x113 me=hex subme=7 psy=1 fade_compensate=0.00 "
             "psy_rd=1.00:0.00 mixed_ref=1 me_range=16 chroma_me=1 trellis=1 8x8dct=1 cqm=0 "
             "deadzone=21,11 fast_pskip=1 chroma_qp_offset=0 threads=0 lookahead_threads=0 "
             "sliced_threads=0 nr=0 decimate=1 interlaced=0 bluray_compat=0 constrained_intra=0 fgo=0 "
             "bframes=3 b_pyramid=2 b_adapt=1 b_bias=0 direct=1 weightb=1 open_gop=0 weightp=2 "
             "keyint=250 keyint_min=0 scenecut=40 intra_refresh=0 rc_lookahead=40 rc=crf mbtree=1 "
             "crf=23.0000 qcomp=0.60 qpmin=0:0:0 qpmax=%d:%d:%d qpstep=4 ip_ratio=1.40 aq=1:1.00",
             qp_max, qp_max, qp_max);
    check_options("defaults", &p, want);

    /* A preset and two tunes; a bad preset fails. */
    expect_int("bad preset", zarn_param_default_with_preset(&p, "warp", NULL), -1);
    expect_int("preset", zarn_param_default_with_preset(&p, "slow", "film+zerolatency"), 0);
    expect_int("preset ref", p.i_frameref, 5);
    expect_int("tune deblock", p.i_deblock_alpha_offset, -1);
    expect_int("tune bframes", p.i_bframes, 0);

    /* Keys: negation, "_" for "-", unknown keys (-1) and bad values (-2). */
    expect_int("no-cabac", zarn_param_set_by_name(&p, "no-cabac", NULL), 0);
    expect_int("cabac", p.b_cabac, 0);
    expect_int("no_mixed_refs", zarn_param_set_by_name(&p, "no_mixed_refs", NULL), 0);
    expect_int("mixed refs", p.analyse.b_mixed_refs, 0);
    expect_int("me_range", zarn_param_set_by_name(&p, "me_range", "32"), 0);
    expect_int("me range", p.analyse.i_me_range, 32);
    /* A leading "=" in the value is accepted. Only the return code is checked here; that 26
       arrived shows later as rc=cqp and qp=26 in the restricted string. */
    expect_int("qp", zarn_param_set_by_name(&p, "qp", "=26"), 0);
    expect_int("keyint", zarn_param_set_by_name(&p, "keyint", "infinite"), 0);
    expect_int("unknown key", zarn_param_set_by_name(&p, "frobnicate", "1"), -1);
    expect_int("bad number", zarn_param_set_by_name(&p, "bframes", "many"), -2);
    /* 4294967297 is 2^32 + 1, which would become 1 if cut to 32 bits, so -2 shows that the range
       is checked before narrowing. */
    expect_int("number beyond int", zarn_param_set_by_name(&p, "threads", "4294967297"), -2);
    /* A missing value is an error for a number, whereas no-cabac above takes NULL as a plain
       switch. */
    expect_int("value missing", zarn_param_set_by_name(&p, "ref", NULL), -2);
    expect_int("ref", zarn_param_set_by_name(&p, "ref", "5"), 0);
    expect_int("bframes", zarn_param_set_by_name(&p, "bframes", "2"), 0);
    expect_int("threads", zarn_param_set_by_name(&p, "threads", "auto"), 0);
    expect_int("asm", zarn_param_set_by_name(&p, "asm", "sse2,avx"), 0);
    expect_int("asm flags", (long)p.cpu, 0x1005ff);

    /* Profile and device. */
    if (depth == 8) {
        /* High is requested, but the device narrows it further to 77, the Main profile. In the
           string below, ref drops from 5 to 3, 8x8dct and b_pyramid become 0, and weightp drops
           from 2 to 1. */
        expect_int("profile", zarn_param_restrict_to_profile(&p, "High", "psp"), 0);
        expect_int("profile idc", p.i_profile_idc, 77);
        expect_int("psp vbv", p.rc.i_vbv_maxrate, 10000);
        check_options("restricted", &p,
                      "cabac=0 ref=3 deblock=1:-1:-1 analyse=0x3:0x113 me=umh subme=8 psy=1 "
                      "fade_compensate=0.00 psy_rd=1.00:0.15 mixed_ref=0 me_range=32 chroma_me=1 trellis=1 "
                      "8x8dct=0 cqm=0 deadzone=21,11 fast_pskip=1 chroma_qp_offset=0 threads=0 "
                      "lookahead_threads=0 sliced_threads=1 nr=0 decimate=1 interlaced=0 bluray_compat=0 "
                      "constrained_intra=0 fgo=0 bframes=2 b_pyramid=0 b_adapt=2 b_bias=0 direct=3 "
                      "weightb=1 open_gop=0 weightp=1 keyint=infinite keyint_min=0 scenecut=40 "
                      "intra_refresh=0 rc_lookahead=0 rc=cqp mbtree=0 qp=26 nal_hrd=none filler=0 "
                      "ip_ratio=1.40 pb_ratio=1.30 aq=1:1.00");
    } else {
        /* No device plays high bit depth, and profiles below high10 cannot code it. */
        expect_int("device", zarn_param_restrict_to_profile(&p, "high10", "psp"), -1);
        expect_int("profile", zarn_param_restrict_to_profile(&p, "high", NULL), -1);
        /* The two refused calls used the same record. The string below still has ref=5,
           b_pyramid=2 and weightp=2, so the refused device left none of those limits behind. */
        expect_int("profile", zarn_param_restrict_to_profile(&p, "High10", NULL), 0);
        expect_int("profile idc", p.i_profile_idc, 110);
        check_options("restricted", &p,
                      "cabac=0 ref=5 deblock=1:-1:-1 analyse=0x3:0x113 me=umh subme=8 psy=1 "
                      "fade_compensate=0.00 psy_rd=1.00:0.15 mixed_ref=0 me_range=32 chroma_me=1 trellis=1 "
                      "8x8dct=1 cqm=0 deadzone=21,11 fast_pskip=1 chroma_qp_offset=0 threads=0 "
                      "lookahead_threads=0 sliced_threads=1 nr=0 decimate=1 interlaced=0 bluray_compat=0 "
                      "constrained_intra=0 fgo=0 bframes=2 b_pyramid=2 b_adapt=2 b_bias=0 direct=3 "
                      "weightb=1 open_gop=0 weightp=2 keyint=infinite keyint_min=0 scenecut=40 "
                      "intra_refresh=0 rc=cqp mbtree=0 qp=26 ip_ratio=1.40 pb_ratio=1.30 aq=1:1.00");
    }

    if (failures) {
        /* The status is a fixed 1 rather than the count, since a system that keeps only eight bits
           of it would turn 256 mismatches into success. */
        fprintf(stderr, "%d mismatches\n", failures);
        return 1;
    }
    printf("all as expected\n");
    return 0;
}
