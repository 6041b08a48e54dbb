#!/usr/bin/env bash
# Frame-thread scaling: frames per second at 1, 2, 4 and 8 threads and at the
# machine's core count, for a 1080p and a 720p clip of the tests' panning
# landscape at the medium preset, with each count's speed-up against one
# thread measured in the same run. Wall-clock figures: on a shared, loaded
# machine they move with the load, so read them with the load average printed
# alongside.
#   tools/bench/thread_scaling.sh [ZARN_PROGRAM] [FRAMES] [EXTRA OPTIONS...]
# The slower presets' sub-pixel RD and trellis are not in every build yet:
# EXTRA OPTIONS (for example "--subme 5 --trellis 0") take their place.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
z=${1:-$root/build/zarn-8bit-all}
N=${2:-40}
shift $(( $# > 2 ? 2 : $# ))
extra=("$@")
cores=$(nproc)
w=$(mktemp -d); trap 'rm -rf "$w"' EXIT
g++ -O2 -std=c++17 -I"$root" -o "$w/make_clip" "$here/make_clip.cpp" "$root/tests/support/clip.cpp" \
    "$root/build/libzarn-8bit-all.a" -lpthread -lm
counts="1 2 4 8"
case " $counts " in *" $cores "*) ;; *) counts="$counts $cores" ;; esac
echo "preset medium ${extra[*]:-}; $N frames per clip; $cores cores; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for size in 1920x1080 1280x720; do
  W=${size%x*} H=${size#*x}
  "$w/make_clip" "$W" "$H" "$N" "$w/clip.y4m"
  printf '\n%-10s %8s %8s %9s\n' "$size" threads fps speed-up
  base=""
  for t in $counts; do
    start=$(date +%s.%N)
    "$z" --preset medium "${extra[@]}" --threads "$t" -o "$w/out.264" "$w/clip.y4m" 2>"$w/log" </dev/null ||
      { echo "zarn failed at $t threads:" >&2; tail -n 5 "$w/log" >&2; exit 1; }
    end=$(date +%s.%N)
    fps=$(awk -v n="$N" -v a="$start" -v b="$end" 'BEGIN { print n / (b - a) }')
    [ -z "$base" ] && base=$fps
    printf '%-10s %8d %8.2f %8.2fx\n' "" "$t" "$fps" "$(awk -v f="$fps" -v b="$base" 'BEGIN { print f / b }')"
  done
done
echo; echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
