#!/bin/sh
# The checker (pixel, motion-compensation, transform, scan, quantisation, intra and deblocking families) and a short
# encode of the 8-bit and 10-bit builds under qemu-x86_64 emulating older
# processors (Debian's qemu-user). Without --cpu the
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
for model in Penryn Nehalem SandyBridge; do
    for b in 8bit-all 10bit-all; do
        echo "== $model: zarn-checker-$b, zarn-$b"
        qemu-x86_64 -cpu $model "$build/zarn-checker-$b" --family pixel --family mc --family intra --family deblock | tail -n 1
        qemu-x86_64 -cpu $model "$build/zarn-checker-$b" --family dct --family zigzag --family quant | tail -n 1
        qemu-x86_64 -cpu $model "$build/zarn-$b" --preset ultrafast --qp 23 --threads 1 \
            -o "$out" "$clip" 2>&1 | grep -E "encoded|error"
        # the stream does not depend on the processor
        "$build/zarn-$b" --preset ultrafast --qp 23 --threads 1 --no-asm -o "$out.ref" "$clip" 2>/dev/null
        cmp "$out" "$out.ref"
        rm -f "$out.ref"
    done
done
