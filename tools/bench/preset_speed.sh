#!/usr/bin/env bash
# Speed of each preset on one thread over a real-texture clip: frames per
# second and processor time (user + system) of the whole process, beside the
# peer encoder openh264 (Debian's libopenh264-dev) at the same constant QP,
# and the speed ratio openh264 processor time / zarn processor time (above 1:
# zarn faster). Each encode runs REPEATS times and the fastest run counts: on a
# shared machine the others carry the load. With "compare" the Bjontegaard
# rate and speed ratio of every preset over four QPs follow, from
# compare.sh (the peer comparison of the shared bench folder).
#   tools/bench/preset_speed.sh ZARN_PROGRAM [CLIP.y4m] [PRESETS] [REPEATS] [QP] [compare]
# Without a clip the pan over graffiti of real-clips.sh (shared bench folder,
# which needs apt-get to fetch opencv-doc) is made in a temporary folder.
# ZARN_BENCH_DIR names the shared bench folder (default: ../shared/bench
# beside the repository).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bench=${ZARN_BENCH_DIR:-$root/../shared/bench}
z=$1
clip=${2:-}
presets=${3:-"ultrafast superfast veryfast faster fast medium"}
reps=${4:-3}
qp=${5:-26}
mode=${6:-}
w=$(mktemp -d); trap 'rm -rf "$w"' EXIT
[ -x "$z" ] || { echo "preset_speed: $z is not a program" >&2; exit 1; }
if [ -z "$clip" ]; then
  [ -f "$bench/real-clips.sh" ] || { echo "preset_speed: no clip given and no $bench/real-clips.sh" >&2; exit 1; }
  sh "$bench/real-clips.sh" "$w/clips" >/dev/null
  clip=$w/clips/pan_graf.y4m
fi
[ -f "$clip" ] || { echo "preset_speed: no clip $clip" >&2; exit 1; }
# Frames of a 4:2:0 YUV4MPEG2 file: its size less the header, over the frame's.
read -r W H hlen < <(head -n 1 "$clip" | awk '{ for (i = 2; i <= NF; i++) { if ($i ~ /^W/) w = substr($i, 2);
                                                  if ($i ~ /^H/) h = substr($i, 2) } print w + 0, h + 0, length($0) + 1 }')
frames=0
[ "$W" -gt 0 ] && [ "$H" -gt 0 ] && frames=$(( ($(stat -c %s "$clip") - hlen) / (6 + W * H * 3 / 2) ))
[ "$frames" -gt 0 ] || { echo "preset_speed: $clip holds no 4:2:0 YUV4MPEG2 frames" >&2; exit 1; }

oh=""
if [ -f "$bench/openh264-encode.c" ] && gcc -O2 -o "$w/oh" "$bench/openh264-encode.c" -lopenh264 2>/dev/null; then
  oh=$w/oh
fi

# Fastest of REPEATS runs: "wall processor" seconds.
timed() {
  local best_wall="" best_cpu="" t
  for _ in $(seq "$reps"); do
    t=$( { TIMEFORMAT='%R %U %S'; time "$@" </dev/null >/dev/null 2>"$w/log"; } 2>&1 ) ||
      { echo "preset_speed: failed: $*" >&2; tail -n 5 "$w/log" >&2; exit 1; }
    read -r wall user sys <<<"$t"
    cpu=$(echo "$user + $sys" | bc)
    if [ -z "$best_cpu" ] || [ "$(echo "$cpu < $best_cpu" | bc)" = 1 ]; then best_cpu=$cpu best_wall=$wall; fi
  done
  echo "$best_wall $best_cpu"
}

echo "clip $(basename "$clip") ($frames frames), --qp $qp, one thread, fastest of $reps runs;" \
     "load average $(cut -d' ' -f1-3 /proc/loadavg)"
ohcpu=""
if [ -n "$oh" ]; then
  read -r ohwall ohcpu < <(timed "$oh" "$clip" "$w/oh.264" qp="$qp" threads=1 cabac=1 complexity=2 refs=4)
fi
printf '%-10s %8s %10s %14s\n' preset fps "cpu s" "openh264 ratio"
if [ -n "$ohcpu" ]; then
  printf '%-10s %8.2f %10.3f %14s\n' openh264 "$(echo "$frames / $ohwall" | bc -l)" "$ohcpu" 1.00
fi
for p in $presets; do
  read -r wall cpu < <(timed "$z" --preset "$p" --qp "$qp" --threads 1 -o "$w/z.264" "$clip")
  ratio=-
  [ -n "$ohcpu" ] && ratio=$(printf '%.2f' "$(echo "$ohcpu / $cpu" | bc -l)")
  printf '%-10s %8.2f %10.3f %14s\n' "$p" "$(echo "$frames / $wall" | bc -l)" "$cpu" "$ratio"
done
[ -n "$oh" ] || echo "openh264: not measured (apt-get install libopenh264-dev)"

if [ "$mode" = compare ]; then
  [ -n "$oh" ] || { echo "preset_speed: compare needs openh264" >&2; exit 1; }
  for p in $presets; do
    echo "== $p"
    bash "$bench/compare.sh" "$z" "$clip" "--preset $p --threads 1" | tail -n 2
  done
fi
