#!/bin/sh
# The link check must fail on the fixture objects (tests/checker/links_fixture)
# and name both faults in them: the two files that call each other and the
# function without the zarn_ prefix. A check that reads no symbols (an nm
# format it does not parse) would pass every library; this catches that.
# Arguments: the check script, the fixture objects (a ';'-separated list).
set -u
out=$(python3 "$1" "$2" 2>&1)
status=$?
printf '%s\n' "$out"
bad=0
if [ "$status" -eq 0 ]; then
    echo "FAIL: the check passed the fixture"
    bad=1
fi
expect() {
    if ! printf '%s\n' "$out" | grep -qF "$1"; then
        echo "FAIL: no line with: $1"
        bad=1
    fi
}
expect "cycle between library files: tests/checker/links_fixture/ring_a.cpp tests/checker/links_fixture/ring_b.cpp"
expect "ring_a.cpp -> tests/checker/links_fixture/ring_b.cpp: zarn_fixture_ring_b"
expect "external symbol without the zarn_ prefix: fixture_unprefixed(int)"
exit $bad
