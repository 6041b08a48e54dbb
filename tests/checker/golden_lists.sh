#!/bin/sh
# The members the table inits install for a set of capability words, as
# the checker lists them, against the stored lists in tests/checker/golden/.
# Each stored file starts with the word ("cpu: NAMES"); the checker's header line
# (which names the bit depth) is not compared. The lists pin the dispatch rules:
# a change to a level block shows up here as a diff to review.
#
#   golden_lists.sh CHECKER GOLDEN_DIR           compare
#   golden_lists.sh CHECKER GOLDEN_DIR --update  rewrite the stored lists
#   golden_lists.sh CHECKER GOLDEN_DIR --update FAMILY...
#                                                also start the lists of families
#
# The pixel lists lie in GOLDEN_DIR itself; every other family with lists keeps
# them in a subdirectory named after it, which is compared the same way.
set -e
checker=$1
dir=$2
update=$3
[ $# -ge 3 ] && shift 3 || shift $#
new_families="$*"
words="conroe:SSSE3,SSE2Fast,SlowShuffle,Cache64
penryn:SSE4.1,SSE2Fast,Cache64
nehalem:SSE4.2,SSE2Fast
sandybridge:AVX,SSE2Fast
haswell:AVX2,SSE2Fast,LZCNT,BMI2
atom:SSSE3,SlowAtom,SlowPshufb,SlowCTZ,Cache64
sse2slow:SSE2Slow
cache32:MMX2,Cache32
unaligned-stack:SSE4.1,UnalignedStack
slow-palignr:SSSE3,SlowPalignr
avx2-without-ssse3:0x401f
xop:XOP"
status=0
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
# lists FAMILY DIR: compare (or rewrite) the lists of one family kept in DIR.
lists() {
    for entry in $words; do
        name=${entry%%:*}
        word=${entry#*:}
        file="$2/$name.txt"
        { echo "cpu: $word"; "$checker" --list --family "$1" --cpu "$word" | tail -n +2; } > "$tmp"
        if [ "$update" = "--update" ]; then
            mkdir -p "$2"
            cp "$tmp" "$file"
        elif ! diff -u "$file" "$tmp"; then
            echo "the $1 members for $name ($word) differ from $file"
            status=1
        fi
    done
}

lists pixel "$dir"
# Families in subdirectories of their own.
families=$new_families
for sub in "$dir"/*/; do
    [ -d "$sub" ] && families="$families $(basename "$sub")"
done
for family in $(printf '%s\n' $families | sort -u); do
    lists "$family" "$dir/$family"
done
exit $status
