#!/bin/sh
# Sets up a fresh Debian 12 machine, builds, and runs every test: the plain
# build, then the same suite under AddressSanitizer with UndefinedBehavior-
# Sanitizer and under ThreadSanitizer, then every fuzz target for a short
# while (VENDLINK_FUZZ_SECONDS, default 10 s each).  --quick runs the plain
# build only.  Each stage's time is printed at the end.  The long runs are
# commands of their own (README: "Long checks").
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
quick=0
[ "${1:-}" = "--quick" ] && quick=1
started=$(date +%s)
stage_start=$started
timings=""
# Ends a stage: its time goes into the summary printed at the end.
stage_done() {
    now=$(date +%s)
    timings="$timings$(printf '%-28s %5d s' "$1" $((now - stage_start)))
"
    stage_start=$now
}
"$root/scripts/setup-debian.sh"
stage_done "set-up"

jobs=$(nproc 2>/dev/null || echo 2)
# ThreadSanitizer needs a memory layout that some kernels' address
# randomisation breaks; tests run without randomisation where it can be
# turned off.
norandom=""
if setarch "$(uname -m)" -R true 2>/dev/null; then norandom="setarch $(uname -m) -R"; fi

run_suite() {
    dir=$1
    shift
    name=$(basename "$dir")
    echo "== build $dir $*"
    "$root/scripts/build.sh" "$dir" "$@"
    stage_done "build $name"
    echo "== test $dir"
    # The soak tests (label soak, 60 s each unless VENDLINK_SOAK_SECONDS
    # says otherwise) run in the plain suite, started first beside the
    # others (they wait on emulated time far more than they compute); the
    # sanitizer builds leave them out (their slowdown is not the load a
    # soak is about).
    skip='soak|long'
    [ "$soak" -eq 1 ] && skip='long'
    (cd "$dir" && VENDLINK_SOAK_SECONDS=${VENDLINK_SOAK_SECONDS:-60} \
        $prefix ctest --output-on-failure -j "$test_jobs" --timeout 300 -LE "$skip")
    stage_done "test $name"
}

# The tests wait on emulated boxes, doubles and their peers far more than
# they compute (the plain suite keeps two cores less than half busy), so
# three per processor run at once.  The sanitizers make them compute more:
# two per processor under AddressSanitizer, one under ThreadSanitizer
# (at two, beside a CPU hog, its back-to-back test could not keep up).
# VENDLINK_TEST_JOBS sets one figure for every suite.
suite_jobs() {
    echo "${VENDLINK_TEST_JOBS:-$((jobs * $1))}"
}
prefix=""
soak=1
test_jobs=$(suite_jobs 3)
# The fuzz targets' corpus replay runs in the AddressSanitizer build (and
# the fuzz stage), where a finding shows best; the plain build leaves it out.
# Line tables are all a failure's backtrace needs; full debug info made
# the build slower.
run_suite "$root/build" -DVENDLINK_FUZZ_REPLAY=OFF \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
soak=0
if [ "$quick" -eq 0 ]; then
    # (No subshells: the stage timings live in this shell.)
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    test_jobs=$(suite_jobs 2)
    run_suite "$root/build-asan" -DVENDLINK_SANITIZE=address -DVENDLINK_BUILD_BENCH=OFF
    unset ASAN_OPTIONS UBSAN_OPTIONS
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    prefix=$norandom
    test_jobs=$(suite_jobs 1)
    # ThreadSanitizer looks for races: the single-threaded emulator and peer
    # tests and the corpus replay stay with the other two builds.
    run_suite "$root/build-tsan" -DVENDLINK_SANITIZE=thread -DVENDLINK_BUILD_BENCH=OFF \
        -DVENDLINK_FUZZ_REPLAY=OFF -DVENDLINK_SINGLE_THREAD_TESTS=OFF
    unset TSAN_OPTIONS
    prefix=""
fi
if [ "$quick" -eq 0 ]; then
    echo "== fuzz"
    "$root/scripts/run-fuzz.sh" "${VENDLINK_FUZZ_SECONDS:-10}"
    stage_done "fuzz (build and run)"
fi
echo "== stage timings"
printf '%s' "$timings"
printf '%-28s %5d s\n' "total" $(($(date +%s) - started))
echo "== all tests passed"
