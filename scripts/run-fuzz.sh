#!/bin/sh
# Builds the fuzz targets (tests/fuzz) with clang and libFuzzer and runs
# each for SECONDS (default 60), as many at once as there are processors:
#   scripts/run-fuzz.sh [SECONDS]
# --build-only configures and builds the targets and runs none.
# The build folder is build-fuzz beside the sources (FUZZ_BUILD_DIR names
# another; CMAKE_BUILD_PARALLEL_LEVEL limits the build's jobs).  Each target fuzzes a corpus of its own in
# <build>/fuzz/<name>/corpus, which starts as a copy of its seeds and keeps
# what earlier runs found; the sources are never written.  One summary line
# per target; a crash, leak, time-out or out-of-memory input is kept in
# <build>/fuzz/<name>/ and its path printed, and the script then fails.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)

# Internal: one target's run, started through xargs below.
if [ "${1:-}" = "--one" ]; then
    name=$2
    seconds=$3
    dir=$4
    work="$dir/fuzz/$name"
    mkdir -p "$work/corpus"
    # Seeds are copied in, never fuzzed in place.
    cp -n "$root/tests/fuzz/corpus/$name/"* "$work/corpus/" 2>/dev/null || true
    # What this run finds is told apart from what earlier runs kept.
    touch "$work/.started"
    status=0
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
        "$dir/tests/fuzz/fuzz_$name" "$work/corpus" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$work/" -print_final_stats=1 >"$work/log" 2>&1 || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
    took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$work/log" | tail -n 1)
    files=$(find "$work/corpus" -type f | wc -l)
    found=$(find "$work" -maxdepth 1 -type f -newer "$work/.started" \( -name 'crash-*' \
        -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | head -n 1)
    if [ "$status" -eq 0 ] && [ -z "$found" ]; then
        result="ok"
    else
        result="FAILED (exit $status) ${found:-no input kept, see $work/log}"
    fi
    printf '%-16s %12s executions %6s s  corpus %5s  %s\n' \
        "$name" "${runs:-?}" "${took:-?}" "$files" "$result"
    [ "$result" = "ok" ]
    exit
fi

build_only=0
if [ "${1:-}" = "--build-only" ]; then build_only=1; shift; fi
seconds=${1:-60}
case $seconds in
    '' | *[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;;
esac
dir=${FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=$(nproc 2>/dev/null || echo 2)

# Line tables are all a finding's stack trace needs (full debug info made
# the build slower).
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DVENDLINK_FUZZ=ON \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
    -DVENDLINK_BUILD_PANEL=OFF -DVENDLINK_BUILD_BENCH=OFF -DVENDLINK_BUILD_TESTS=ON >/dev/null
cmake --build "$dir" --target fuzz_targets
[ "$build_only" -eq 1 ] && exit 0

targets=$(cd "$root/tests/fuzz/corpus" && ls)
echo "== fuzzing $(echo "$targets" | wc -w) targets for $seconds s each, $jobs at a time"
if echo "$targets" | xargs -P "$jobs" -I '{}' sh "$0" --one '{}' "$seconds" "$dir"; then
    echo "== no target found a problem"
else
    echo "== a target found a problem (see above)" >&2
    exit 1
fi
