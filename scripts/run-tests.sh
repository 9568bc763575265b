#!/bin/sh
# Sets up a fresh Debian 12 machine, builds, and runs every test: the plain
# build, then the same suite under ThreadSanitizer and under
# AddressSanitizer with UndefinedBehaviorSanitizer, and every fuzz target
# for a short while (VENDLINK_FUZZ_SECONDS, default 10 s each).  --quick
# runs the plain build only.  Each stage's time is printed at the end.  The
# long runs are commands of their own (README: "Long checks").
#
# The suites wait on emulated boxes and simulated peers far more than they
# compute, and the builds compute all the time.  So two lines run side by
# side: in front, at normal priority, the plain build and then the three
# suites, each as soon as its folder is built; beside them, at the lowest
# priority, the ThreadSanitizer, AddressSanitizer and fuzz folders build
# one after the other (each logs to <folder>/build.log) and the fuzz
# targets run last (build-fuzz/fuzz.log).  The line beside takes only what
# the one in front leaves of the processors: a test still gets one when it
# asks, and no processor idles while a suite waits.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)

# timed NAME COMMAND... runs a stage and adds its start and end to the
# stage list ($VENDLINK_STAGE_LIST); returns the stage's status.
timed() {
    name=$1
    shift
    t0=$(date +%s)
    status=0
    "$@" || status=$?
    echo "$t0 $(date +%s) $name" >>"$VENDLINK_STAGE_LIST"
    return "$status"
}

# The folders built beside the suites.  ThreadSanitizer looks for races:
# the single-threaded emulator and peer tests stay with the other two
# builds.  AddressSanitizer and UBSan with clang: it builds its folder in
# less than half the time gcc takes, and a second compiler's warnings come
# with it.  The fuzz targets' corpus replay runs in the fuzz stage, which
# starts each libFuzzer target (ASan and UBSan) on the same corpus; the
# suites leave it out.
build_tsan() {
    "$root/scripts/build.sh" "$root/build-tsan" \
        -DVENDLINK_SANITIZE=thread -DVENDLINK_BUILD_BENCH=OFF \
        -DVENDLINK_FUZZ_REPLAY=OFF -DVENDLINK_SINGLE_THREAD_TESTS=OFF
}
build_asan() {
    "$root/scripts/build.sh" "$root/build-asan" \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DVENDLINK_SANITIZE=address -DVENDLINK_BUILD_BENCH=OFF -DVENDLINK_FUZZ_REPLAY=OFF
}
build_fuzz() {
    FUZZ_BUILD_DIR="$root/build-fuzz" "$root/scripts/run-fuzz.sh" --build-only
}
beside_folders="tsan asan fuzz"

# Internal: --beside, the line beside the suites.  Each folder, once built,
# gets a file .built; a build or the fuzz run that fails leaves .failed in
# its folder and ends the line.
if [ "${1:-}" = "--beside" ]; then
    for folder in $beside_folders; do
        dir="$root/build-$folder"
        if ! timed "build build-$folder (beside)" "build_$folder" >"$dir/build.log" 2>&1; then
            touch "$dir/.failed"
            exit 1
        fi
        touch "$dir/.built"
    done
    dir="$root/build-fuzz"
    if ! timed "fuzz (beside)" env FUZZ_BUILD_DIR="$dir" \
        "$root/scripts/run-fuzz.sh" "${VENDLINK_FUZZ_SECONDS:-10}" >"$dir/fuzz.log" 2>&1; then
        touch "$dir/.failed"
        exit 1
    fi
    touch "$dir/.fuzzed"
    exit 0
fi

quick=0
[ "${1:-}" = "--quick" ] && quick=1
started=$(date +%s)
VENDLINK_STAGE_LIST=$(mktemp)
export VENDLINK_STAGE_LIST
beside_pid=""

# Prints each stage with its time and when it ran (stages beside each
# other overlap), then the whole time.
summary() {
    echo "== stage timings (seconds from the start)"
    sort -n "$VENDLINK_STAGE_LIST" | while read -r t0 t1 name; do
        printf '%-36s %5d s   %5d - %5d\n' "$name" $((t1 - t0)) $((t0 - started)) $((t1 - started))
    done
    printf '%-36s %5d s\n' "total" $(($(date +%s) - started))
}

cleanup() {
    status=$?
    # The line beside a failed suite is stopped with it (a negative id is
    # the process group; dash's kill takes no "--").
    if [ -n "$beside_pid" ]; then kill -TERM "-$beside_pid" 2>/dev/null || true; fi
    # What ran until the failure, and how long it took.
    [ "$status" -ne 0 ] && summary
    rm -f "$VENDLINK_STAGE_LIST"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Starts the line beside: own session (so that a failure can stop all of
# it), lowest priority.  Where the kernel groups each session for the
# scheduler (autogroup), a process's nice value counts only inside its
# group, and the new session would get as much of the processors as the
# tests: the group itself gets the lowest priority too.
start_beside() {
    for folder in $beside_folders; do
        mkdir -p "$root/build-$folder"
        rm -f "$root/build-$folder/.built" "$root/build-$folder/.failed"
    done
    rm -f "$root/build-fuzz/.fuzzed"
    echo "== beside the plain build and the suites: the tsan, asan and fuzz folders, then fuzzing"
    setsid sh -c '{ echo 19 >/proc/self/autogroup; } 2>/dev/null; exec nice -n 19 "$@"' sh \
        sh "$0" --beside &
    beside_pid=$!
}

# await MARK LOG: waits until the line beside has left MARK (a file); when
# it failed or ended without it, shows the end of LOG and ends the script.
await() {
    while [ ! -e "$1" ]; do
        # A process that ended stays a zombie until waited for.
        if [ -e "$(dirname "$1")/.failed" ] || ! ps -o stat= -p "$beside_pid" | grep -qv Z; then
            [ -e "$1" ] && return 0
            echo "== $2 failed; the end of its log:" >&2
            tail -n 80 "$2" >&2
            exit 1
        fi
        sleep 1
    done
}

timed "set-up" "$root/scripts/setup-debian.sh"

jobs=$(nproc 2>/dev/null || echo 2)
# ThreadSanitizer needs a memory layout that some kernels' address
# randomisation breaks; tests run without randomisation where it can be
# turned off.
norandom=""
if setarch "$(uname -m)" -R true 2>/dev/null; then norandom="setarch $(uname -m) -R"; fi

# The tests wait on emulated boxes, doubles and their peers far more than
# they compute (the plain suite keeps two cores less than half busy), so
# several per processor run at once: three in the plain and the ASan suite,
# two under ThreadSanitizer (which computes most); VENDLINK_TEST_JOBS sets
# one figure for every suite.
suite_jobs() {
    echo "${VENDLINK_TEST_JOBS:-$((jobs * $1))}"
}

# run_suite DIR JOBS SKIP-LABELS [PREFIX...]
run_suite() {
    dir=$1
    test_jobs=$2
    skip=$3
    shift 3
    echo "== test $dir ($test_jobs at once)"
    (cd "$dir" && VENDLINK_SOAK_SECONDS=${VENDLINK_SOAK_SECONDS:-60} \
        "$@" ctest --output-on-failure -j "$test_jobs" --timeout 300 -LE "$skip")
}

[ "$quick" -eq 0 ] && start_beside

# Line tables are all a failure's backtrace needs; full debug info made the
# build slower.
echo "== build $root/build"
timed "build build" "$root/scripts/build.sh" "$root/build" -DVENDLINK_FUZZ_REPLAY=OFF \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"

# The soak tests (label soak, 60 s each unless VENDLINK_SOAK_SECONDS says
# otherwise) run in the plain suite, started first beside the others (they
# wait on emulated time far more than they compute); the sanitizer suites
# leave them out (their slowdown is not the load a soak is about).
timed "test build (with the soaks)" run_suite "$root/build" "$(suite_jobs 3)" long
if [ "$quick" -eq 1 ]; then
    summary
    echo "== all tests passed"
    exit 0
fi

await "$root/build-tsan/.built" "$root/build-tsan/build.log"
timed "test build-tsan" run_suite "$root/build-tsan" "$(suite_jobs 1)" 'soak|long' \
    env TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $norandom

await "$root/build-asan/.built" "$root/build-asan/build.log"
timed "test build-asan" run_suite "$root/build-asan" "$(suite_jobs 3)" 'soak|long' \
    env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# The fuzz folder builds and its targets run beside the suites; each
# target runs for a fixed time, so at the lowest priority it takes no
# longer, only tries fewer inputs.
await "$root/build-fuzz/.built" "$root/build-fuzz/build.log"
await "$root/build-fuzz/.fuzzed" "$root/build-fuzz/fuzz.log"
wait "$beside_pid" || true
beside_pid=""
cat "$root/build-fuzz/fuzz.log"
summary
echo "== all tests passed"
