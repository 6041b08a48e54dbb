#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for a bounded time.
#   tools/run-fuzz.sh [seconds per target, default 60]
set -e
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET=${1:-60}
BUILD=build-fuzz
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DZARN_FUZZ=ON -DZARN_BUILDS=8bit-all >/dev/null
cmake --build "$BUILD" --target fuzz_y4m fuzz_filter_options fuzz_qpfile fuzz_ratecontrol_stats fuzz_mbtree

seed() {
    mkdir -p "$BUILD/corpus/$1"
    printf '%b' "$2" > "$BUILD/corpus/$1/$3"
}
seed fuzz_y4m 'YUV4MPEG2 W4 H2 F25:1 It A1:1 C420p10\nFRAME\n012345678901234567890123FRAME Ixx\nabcdefghijklmnopqrstuvwx' a
seed fuzz_y4m 'YUV4MPEG2 W2 H2 C444 XYSCSS=422\nFRAME\n0123456789ab' b
seed fuzz_filter_options '640,height=480,sar=1:1,fittobox=both,csp=i420:16,method=lanczos' a
seed fuzz_filter_options 'crop:2,2,2,2/resize:a\\,b=c/select_every:2,1,0' b
seed fuzz_qpfile '0 I 20\n2 P\n3 b 30\n10 K -1\n' a
# A first pass of 6 frames at the target's settings (64x48, 1 B-frame, keyint 4).
seed fuzz_ratecontrol_stats '#options: 64x48 fps=25/1 timebase=1/25 bitdepth=8 cabac=1 ref=1 deblock=1:0:0 analyse=0x1:0 me=dia subme=2 psy=1 fade_compensate=0.00 psy_rd=1.00:0.00 mixed_ref=0 me_range=16 chroma_me=1 trellis=0 8x8dct=0 cqm=0 deadzone=21,11 fast_pskip=1 chroma_qp_offset=0 threads=1 lookahead_threads=1 sliced_threads=0 nr=0 decimate=1 interlaced=0 bluray_compat=0 constrained_intra=0 fgo=0 bframes=1 b_pyramid=0 b_adapt=0 b_bias=0 direct=1 weightb=1 open_gop=0 weightp=0 keyint=4 keyint_min=1 scenecut=0 intra_refresh=0 rc=abr mbtree=0 bitrate=100 ratetol=1.0 qcomp=0.60 qpmin=0:0:0 qpmax=69:69:69 qpstep=4 ip_ratio=1.40 pb_ratio=1.30 aq=0\nin:0 out:0 type:I dur:2 cpbdur:2 q:8.50 aq:8.00 tex:13007 mv:315 misc:6294 imb:12 pmb:0 smb:0 d:- ref:;\nin:2 out:1 type:P dur:2 cpbdur:2 q:14.74 aq:15.00 tex:0 mv:0 misc:96 imb:0 pmb:0 smb:12 d:- ref:0 ;\nin:1 out:2 type:b dur:2 cpbdur:2 q:17.01 aq:17.00 tex:0 mv:0 misc:88 imb:0 pmb:0 smb:12 d:- ref:0 ;\nin:3 out:3 type:P dur:2 cpbdur:2 q:10.74 aq:11.00 tex:1091 mv:5 misc:104 imb:0 pmb:1 smb:11 d:- ref:0 ;\nin:4 out:4 type:I dur:2 cpbdur:2 q:10.58 aq:11.00 tex:11602 mv:320 misc:350 imb:12 pmb:0 smb:0 d:- ref:;\nin:5 out:5 type:P dur:2 cpbdur:2 q:10.57 aq:11.00 tex:0 mv:0 misc:104 imb:0 pmb:0 smb:12 d:- ref:0 ;\n' a
# MB-tree: a 64x48 first pass with B-pyramid and the types I, B, P, b,
# then records of types I, P and B of 12 offsets each.
mbtree_record() {
    printf '\\%04o' "$1"
    for _ in 1 2 3 4 5 6 7 8 9 10 11 12; do printf '\\%04o\\0000' "$2"; done
}
seed fuzz_mbtree "\\0034\\0024\\0001\\0003\\0002\\0001\\0000\\0003$(mbtree_record 2 1)$(mbtree_record 0 255)$(mbtree_record 1 0)" a

status=0
for t in fuzz_y4m fuzz_filter_options fuzz_qpfile fuzz_ratecontrol_stats fuzz_mbtree; do
    echo "== $t ($SECONDS_PER_TARGET s)"
    mkdir -p "$BUILD/artifacts/$t"
    if ! "$BUILD/tests/frontend/$t" -max_total_time="$SECONDS_PER_TARGET" -max_len=4096 \
            -artifact_prefix="$BUILD/artifacts/$t/" "$BUILD/corpus/$t" 2>"$BUILD/$t.log"; then
        echo "$t found a failure:"
        tail -40 "$BUILD/$t.log"
        status=1
    else
        tail -1 "$BUILD/$t.log"
    fi
done
exit $status
