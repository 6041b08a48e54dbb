#!/bin/sh
# Prints one digest per program and option set: the streams of every build on a
# fixed clip (fast and thorough presets, B-frames, frame and slice threads,
# interlacing, two passes, the containers). Run it on the programs of two trees
# and compare the lists to show that a change left every stream as it was:
#   tools/stream-digests.sh BUILD_DIR > before.txt   (after: > after.txt; diff)
# The version text (revision and commit) that the identification SEI and the
# containers carry is masked, so builds of different commits compare equal.
set -eu
bin=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
python3 - "$dir/clip.y4m" <<'PY'
import sys, random
random.seed(11)
w, h, n = 256, 144, 14
with open(sys.argv[1], 'wb') as f:
    f.write(b'YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C420jpeg\n' % (w, h))
    for t in range(n):
        f.write(b'FRAME\n')
        # a panning texture with noise and a cut half-way
        k = 3 if t < n // 2 else 11
        f.write(bytes(min(255, max(0, ((x + 3 * t) * k ^ (y + t) * 5) % 220 + random.randint(-10, 10)))
                      for y in range(h) for x in range(w)))
        f.write(bytes(((x + t) * 3 + y * k) & 255 for y in range(h // 2) for x in range(w // 2)))
        f.write(bytes((x * 5 + (y + t) * 2) & 255 for y in range(h // 2) for x in range(w // 2)))
PY
mask() {
    python3 - "$1" <<'PY'
import re, sys, hashlib
data = open(sys.argv[1], 'rb').read()
data = re.sub(rb'r[0-9]+ [0-9a-f]{7}', b'rN xxxxxxx', data)
print(hashlib.sha256(data).hexdigest()[:16], len(data))
PY
}
while read -r name opts; do
    for b in zarn-8bit-all zarn-9bit-all zarn-10bit-all zarn-8bit-420 zarn-9bit-420 \
             zarn-10bit-420 zarn-lite-8bit-420 zarn-lite-9bit-420 zarn-lite-10bit-420; do
        prog=$bin/$b
        [ -x "$prog" ] || continue
        rm -f "$dir"/out.* "$dir"/st.log*
        case "$opts" in
        *--pass*)
            "$prog" $opts --pass 1 --stats "$dir/st.log" -o "$dir/out.264" "$dir/clip.y4m" >/dev/null 2>&1 || true
            "$prog" $opts --pass 2 --stats "$dir/st.log" -o "$dir/out.264" "$dir/clip.y4m" >/dev/null 2>&1 \
                && r=0 || r=$? ;;
        *)
            out=$dir/out.${name##*.}
            "$prog" $opts -o "$out" "$dir/clip.y4m" >/dev/null 2>&1 && r=0 || r=$? ;;
        esac
        f=$(ls "$dir"/out.* 2>/dev/null | head -n 1)
        if [ -n "$f" ] && [ -s "$f" ]; then
            printf '%-22s %-8s exit %3d %s\n' "$b" "$name" "$r" "$(mask "$f")"
        else
            printf '%-22s %-8s exit %3d no output\n' "$b" "$name" "$r"
        fi
    done
done <<'SETS'
uf.264 --preset ultrafast --qp 24 --threads 1
med.mkv --preset medium --threads 4
vslow.264 --preset veryslow --threads 1
bfr.mp4 --preset medium --bframes 6 --b-pyramid normal --weightp 2 --threads 3
sliced.flv --preset fast --sliced-threads --threads 3 --crf 20
intl.264 --preset medium --tff --threads 2
cavlc.264 --preset faster --no-cabac --qp 30 --threads 1
i444.264 --preset medium --output-csp i444 --qp 22 --threads 2
vbv.264 --preset slow --bitrate 300 --vbv-maxrate 400 --vbv-bufsize 400 --threads 2
pass2 --preset medium --bitrate 250 --threads 2
SETS
