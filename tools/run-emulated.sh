#!/bin/sh
# The checker (pixel, motion-compensation, transform, scan, quantisation, intra and deblocking families) and a short
# encode of the 8-bit and 10-bit builds under qemu-x86_64 emulating older
# processors (Debian's qemu-user): an SSE2/SSE3 Opteron, SSSE3 (Conroe), SSE4.1
# (Penryn), SSE4.2 (Nehalem) and AVX (SandyBridge). Without --cpu the
# checker walks every level the emulated processor has, so a member or a baseline
# path that uses a newer instruction dies with SIGILL.
#   run-emulated.sh BUILD_DIR
set -e
build=${1:-build}
clip=$(mktemp --suffix=.y4m)
out=$(mktemp --suffix=.264)
trap 'rm -f "$clip" "$out"' EXIT
# a small moving pattern, 4 frames of 160x96 4:2:0
python3 - "$clip" <<'PY'
import sys
w, h = 160, 96
with open(sys.argv[1], 'wb') as f:
    f.write(b'YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C420jpeg\n' % (w, h))
    for n in range(4):
        f.write(b'FRAME\n')
        f.write(bytes(((x * 3 + y * 5 + n * 7) ^ (x * y)) & 255 for y in range(h) for x in range(w)))
        f.write(bytes(((x + n) * 4) & 255 for y in range(h // 2) for x in range(w // 2)) * 2)
PY
# One processor model and build: the checker's families, then a short encode
# whose stream must equal the --no-asm one. Everything goes to LOG; a failure
# (SIGILL included) makes the status non-zero.
run_one() {
    model=$1 b=$2 log=$3
    echo "== $model: zarn-checker-$b, zarn-$b"
    for families in "--family pixel --family mc --family intra --family deblock" \
        "--family dct --family zigzag --family quant"; do
        # shellcheck disable=SC2086
        if ! qemu-x86_64 -cpu "$model" "$build/zarn-checker-$b" $families > "$log.chk" 2>&1; then
            tail -n 20 "$log.chk"
            echo "the checker failed under $model ($families)"
            return 1
        fi
        tail -n 1 "$log.chk"
    done
    if ! qemu-x86_64 -cpu "$model" "$build/zarn-$b" --preset ultrafast --qp 23 --threads 1 \
        -o "$log.264" "$clip" > "$log.enc" 2>&1; then
        tail -n 20 "$log.enc"
        echo "the encode failed under $model"
        return 1
    fi
    grep -E "encoded" "$log.enc"
    # the stream does not depend on the processor
    "$build/zarn-$b" --preset ultrafast --qp 23 --threads 1 --no-asm -o "$log.ref" "$clip" 2>/dev/null
    cmp "$log.264" "$log.ref"
}

# The ten runs are independent: run them side by side, report in order.
logs=$(mktemp -d)
trap 'rm -f "$clip" "$out"; rm -rf "$logs"' EXIT
n=0
for model in Opteron_G1 Conroe Penryn Nehalem SandyBridge; do
    for b in 8bit-all 10bit-all; do
        n=$((n + 1))
        # (the call stands in a condition: its own status decides, set -e does not cut it short)
        ( if run_one "$model" "$b" "$logs/$n" > "$logs/$n.out" 2>&1; then echo 0; else echo 1; fi \
            > "$logs/$n.status" ) &
    done
done
wait
status=0
for i in $(seq 1 $n); do
    cat "$logs/$i.out"
    [ "$(cat "$logs/$i.status")" = 0 ] || status=1
done
exit $status
