#!/bin/sh
# The stream must not depend on the processor: the same clip encoded with the
# members for this machine and with the portable kernels alone (--no-asm) gives
# the same bytes, for a fast and a thorough analysis setting and a few coding
# paths beside them.
#   same_stream.sh ZARN_PROGRAM
set -e
zarn=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
python3 - "$dir/clip.y4m" <<'PY'
import sys, random
random.seed(7)
w, h = 176, 112
with open(sys.argv[1], 'wb') as f:
    f.write(b'YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C420jpeg\n' % (w, h))
    for n in range(6):
        f.write(b'FRAME\n')
        # a moving texture with noise, so that motion search and mode decision work
        f.write(bytes(min(255, max(0, ((x + 2 * n) * 7 ^ (y + n) * 5) % 200 + random.randint(-8, 8)))
                      for y in range(h) for x in range(w)))
        f.write(bytes(((x + n) * 3 + y) & 255 for y in range(h // 2) for x in range(w // 2)) * 2)
PY
# The last three reach the rarer transform, scan and quantisation members:
# lossless coding (the lossless scans), CAVLC with 8x8 transforms and noise
# reduction (the CAVLC split, denoise), interlaced coding (the field scans).
for opts in "--preset ultrafast --qp 23" \
            "--preset medium --qp 26 --no-scenecut --b-adapt 0 --weightp 0 --subme 5 --trellis 0" \
            "--preset medium --qp 0" \
            "--preset fast --qp 20 --no-cabac --nr 200" \
            "--preset fast --qp 30 --interlaced"; do
    "$zarn" $opts --threads 1 -o "$dir/asm.264" "$dir/clip.y4m" 2>/dev/null
    "$zarn" $opts --threads 1 --no-asm -o "$dir/portable.264" "$dir/clip.y4m" 2>/dev/null
    if ! cmp "$dir/asm.264" "$dir/portable.264"; then
        echo "streams differ with and without --no-asm ($opts)"
        exit 1
    fi
done
echo "same streams with and without --no-asm"
