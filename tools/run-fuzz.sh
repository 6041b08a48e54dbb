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
cmake --build "$BUILD" --target fuzz_y4m fuzz_filter_options fuzz_qpfile fuzz_mbtree

seed() {
    mkdir -p "$BUILD/corpus/$1"
    printf '%b' "$2" > "$BUILD/corpus/$1/$3"
}
seed fuzz_y4m 'YUV4MPEG2 W4 H2 F25:1 It A1:1 C420p10\nFRAME\n012345678901234567890123FRAME Ixx\nabcdefghijklmnopqrstuvwx' a
seed fuzz_y4m 'YUV4MPEG2 W2 H2 C444 XYSCSS=422\nFRAME\n0123456789ab' b
seed fuzz_filter_options '640,height=480,sar=1:1,fittobox=both,csp=i420:16,method=lanczos' a
seed fuzz_filter_options 'crop:2,2,2,2/resize:a\\,b=c/select_every:2,1,0' b
seed fuzz_qpfile '0 I 20\n2 P\n3 b 30\n10 K -1\n' a
# MB-tree: a 64x48 first pass with B-pyramid and the types I, B, P, b,
# then records of types I, P and B of 12 offsets each.
mbtree_record() {
    printf '\\%04o' "$1"
    for _ in 1 2 3 4 5 6 7 8 9 10 11 12; do printf '\\%04o\\0000' "$2"; done
}
seed fuzz_mbtree "\\0034\\0024\\0001\\0003\\0002\\0001\\0000\\0003$(mbtree_record 2 1)$(mbtree_record 0 255)$(mbtree_record 1 0)" a

status=0
for t in fuzz_y4m fuzz_filter_options fuzz_qpfile fuzz_mbtree; do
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
