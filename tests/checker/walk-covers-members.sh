#!/bin/sh
# Fails when a member that a SIMD level object defines is installed by no
# capability word of the checker's default walk, so that the checker (and CI
# with it) would never run it. The members are the external functions of the
# level objects (common/simd/<family>_<level>.cpp); the walk's members are the
# ones its --list words install. Levels this processor lacks are not walked
# here, so their objects are left out (and named).
# Arguments: the checker, then object files or one ';'-separated list of them.
set -e
checker=$1
shift
objects=$(printf '%s\n' "$@" | tr ';' '\n')
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$checker" --list > "$tmp/list"
# the capability names of the walk's words
grep 'capability word' "$tmp/list" | sed 's/.*: //' | tr ' ' '\n' | sort -u > "$tmp/names"
grep -v 'capability word' "$tmp/list" | awk '{print $3}' | sort -u > "$tmp/installed"
: > "$tmp/defined"
levels=0
for o in $objects; do
    lvl=$(basename "$o" | sed -n 's/^[a-z0-9]*_\(mmx\|mmx2\|sse\|sse2\|sse3\|ssse3\|sse4\|avx\|xop\|fma4\|avx2\)\.cpp\.o$/\1/p')
    [ -n "$lvl" ] || continue
    case $lvl in
    sse4) name=SSE4.1 ;;
    *) name=$(echo "$lvl" | tr a-z A-Z) ;;
    esac
    if ! grep -qx "$name" "$tmp/names"; then
        echo "not walked on this processor: $(basename "$o") ($name)"
        continue
    fi
    levels=$((levels + 1))
    nm -C --defined-only "$o" | awk '$2 == "T" {print $3}' | sed 's/(.*//; s/^zarn_//' >> "$tmp/defined"
done
if [ "$levels" = 0 ]; then
    echo "no SIMD level objects among the arguments"
    exit 1
fi
sort -u "$tmp/defined" -o "$tmp/defined"
missing=$(comm -23 "$tmp/defined" "$tmp/installed")
if [ -n "$missing" ]; then
    echo "members that no word of the checker's walk installs:"
    echo "$missing" | sed 's/^/    /'
    exit 1
fi
echo "all $(wc -l < "$tmp/defined") members of $levels level objects are installed by the walk"
