#!/usr/bin/env bash
# Bits saved by adaptive quantisation and by the MB-tree at equal quality, on
# the tests' panning landscape (a real-looking clip: sky, hills, textured
# ground, a camera pan). Each setting is encoded at four rate factors on one
# thread; the quality of each stream is zarn's own PSNR-Y and SSIM-Y of the
# reconstruction (which the end-to-end tests prove equal to the decoded
# pictures); the Bjontegaard rate difference of each setting against the one
# without either is printed for both measures (negative: fewer bits).
#   tools/bench/aq_mbtree.sh [ZARN_PROGRAM] [WIDTH HEIGHT FRAMES]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
z=${1:-$root/build/zarn-8bit-all}
W=${2:-640} H=${3:-360} N=${4:-60}
crfs="20 24 28 32"
w=$(mktemp -d); trap 'rm -rf "$w"' EXIT
g++ -O2 -std=c++17 -I"$root" -o "$w/make_clip" "$here/make_clip.cpp" "$root/tests/support/clip.cpp" \
    "$root/build/libzarn-8bit-all.a" -lpthread -lm
"$w/make_clip" "$W" "$H" "$N" "$w/clip.y4m"
base="--preset veryfast --threads 1 --rc-lookahead 30 --psnr --ssim"
declare -A curve_psnr curve_ssim
settings=("aq-mode 0, no mbtree|--aq-mode 0 --no-mbtree"
          "aq-mode 1|--aq-mode 1 --no-mbtree"
          "aq-mode 2|--aq-mode 2 --no-mbtree"
          "aq-mode 3|--aq-mode 3 --no-mbtree"
          "mbtree, aq-mode 0|--aq-mode 0 --mbtree"
          "mbtree, aq-mode 1|--aq-mode 1 --mbtree")
echo "clip: ${W}x${H}, $N frames of the panning landscape; rate factors $crfs"
for s in "${settings[@]}"; do
  name=${s%%|*} opts=${s#*|}
  P="" S=""
  for c in $crfs; do
    "$z" $base $opts --crf "$c" -o "$w/out.264" "$w/clip.y4m" 2>"$w/log" </dev/null ||
      { echo "zarn failed ($name):" >&2; tail -n 5 "$w/log" >&2; exit 1; }
    bytes=$(stat -c %s "$w/out.264")
    psnr=$(sed -nE 's/.*PSNR Mean Y:[ ]*([0-9.]+).*/\1/p' "$w/log" | tail -n 1)
    ssim=$(sed -nE 's/.*SSIM Mean Y:[0-9.]+ \([ ]*([0-9.]+)db\).*/\1/p' "$w/log" | tail -n 1)
    printf '%-22s crf %2d %9d B  PSNR-Y %6.3f dB  SSIM-Y %6.3f dB\n' "$name" "$c" "$bytes" "$psnr" "$ssim"
    P="$P $bytes,$psnr" S="$S $bytes,$ssim"
  done
  curve_psnr[$name]=$P curve_ssim[$name]=$S
done
ref="aq-mode 0, no mbtree"
echo
echo "Bjontegaard rate difference against \"$ref\" (percent; negative: fewer bits at equal quality)"
for s in "${settings[@]:1}"; do
  name=${s%%|*}
  bp=$(python3 /work/shared/bench/bdrate.py "${curve_psnr[$ref]}" "${curve_psnr[$name]}" 2>/dev/null || echo "n/a")
  bs=$(python3 /work/shared/bench/bdrate.py "${curve_ssim[$ref]}" "${curve_ssim[$name]}" 2>/dev/null || echo "n/a")
  printf '%-22s at equal PSNR-Y %7s %%   at equal SSIM-Y %7s %%\n' "$name" "$bp" "$bs"
done
