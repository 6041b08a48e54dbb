#!/bin/sh
# The members the table inits install for a set of capability words, as
# the checker lists them, against the stored lists in tests/checker/golden/.
# Each stored file starts with the word ("cpu: NAMES"); the checker's header line
# (which names the bit depth) is not compared. The lists pin the dispatch rules:
# a change to a level block shows up here as a diff to review.
#
#   golden_lists.sh CHECKER GOLDEN_DIR           compare
#   golden_lists.sh CHECKER GOLDEN_DIR --update  rewrite the stored lists
set -e
checker=$1
dir=$2
update=$3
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
# The pixel lists lie in GOLDEN_DIR itself; every further family has its own
# directory of lists for the same words.
families="pixel
dct
zigzag
quant
mc"
for family in $families; do
    if [ "$family" = pixel ]; then
        fdir=$dir
    else
        fdir=$dir/$family
    fi
    for entry in $words; do
        name=${entry%%:*}
        word=${entry#*:}
        file="$fdir/$name.txt"
        { echo "cpu: $word"; "$checker" --list --family "$family" --cpu "$word" | tail -n +2; } > "$tmp"
        if [ "$update" = "--update" ]; then
            mkdir -p "$fdir"
            cp "$tmp" "$file"
        elif ! diff -u "$file" "$tmp"; then
            echo "the $family members for $name ($word) differ from $file"
            status=1
        fi
    done
done
exit $status
