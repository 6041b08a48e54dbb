#!/bin/sh
# Fails when an object file of a SIMD level unit (common/simd/<family>_<level>.cpp)
# defines a weak or unique symbol. Such a symbol (an inline function, a template
# instance, a static local of either) is compiled with the level's instruction
# set, and the linker may keep that copy for every caller, baseline code
# included. Arguments: object files, or one argument holding a ';'-separated list.
set -e
objects=$(printf '%s\n' "$@" | tr ';' '\n')
checked=0
bad=0
for o in $objects; do
    case "$o" in
    */common/simd/*_mmx.cpp.o|*/common/simd/*_mmx2.cpp.o|*/common/simd/*_sse.cpp.o|\
    */common/simd/*_sse2.cpp.o|*/common/simd/*_sse3.cpp.o|*/common/simd/*_ssse3.cpp.o|\
    */common/simd/*_sse4.cpp.o|*/common/simd/*_avx.cpp.o|*/common/simd/*_xop.cpp.o|\
    */common/simd/*_fma4.cpp.o|*/common/simd/*_avx2.cpp.o) ;;
    *) continue ;;
    esac
    checked=$((checked + 1))
    # nm types: W/w weak, V/v weak object, u unique global
    found=$(nm -C "$o" | awk '$1 ~ /^[WwVvu]$/ || $2 ~ /^[WwVvu]$/' || true)
    if [ -n "$found" ]; then
        echo "$o defines weak or unique symbols:"
        echo "$found" | sed 's/^/    /'
        bad=1
    fi
done
if [ "$checked" = 0 ]; then
    echo "no SIMD level objects among the arguments"
    exit 1
fi
echo "$checked SIMD level objects, no weak or unique symbols" 
[ "$bad" = 0 ]
