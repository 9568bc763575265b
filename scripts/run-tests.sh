#!/bin/sh
# Sets up a fresh Debian 12 machine, builds, and runs every test: the plain
# build, then the same suite under AddressSanitizer with UndefinedBehavior-
# Sanitizer and under ThreadSanitizer, then every fuzz target for a short
# while (VENDLINK_FUZZ_SECONDS, default 30 s each).  --quick runs the plain
# build only.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
quick=0
[ "${1:-}" = "--quick" ] && quick=1
"$root/scripts/setup-debian.sh"

jobs=$(nproc 2>/dev/null || echo 2)
# ThreadSanitizer needs a memory layout that some kernels' address
# randomisation breaks; tests run without randomisation where it can be
# turned off.
norandom=""
if setarch "$(uname -m)" -R true 2>/dev/null; then norandom="setarch $(uname -m) -R"; fi

run_suite() {
    dir=$1
    shift
    echo "== build $dir $*"
    "$root/scripts/build.sh" "$dir" "$@"
    echo "== test $dir"
    (cd "$dir" && $prefix ctest --output-on-failure -j "$jobs" --timeout 300 -LE 'soak|wallclock|long')
    # Two emulated boxes meeting through the wall clock: a shared machine
    # that stalls a box's thread for longer than a firmware waits for an
    # answer breaks an exchange off.  Run alone, up to three tries each.
    (cd "$dir" && $prefix ctest --output-on-failure --timeout 300 -L wallclock --repeat until-pass:3)
    # The soak tests (label soak, VENDLINK_SOAK_SECONDS each, 120 when
    # unset) in the plain build; the sanitizer builds leave them out (their
    # slowdown is not the load a soak is about): ctest -L soak runs them.
    if [ "$soak" -eq 1 ]; then
        (cd "$dir" && ctest --output-on-failure --timeout 900 -L soak)
    fi
}

prefix=""
soak=1
run_suite "$root/build"
soak=0
if [ "$quick" -eq 0 ]; then
    (
        export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
        export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
        run_suite "$root/build-asan" -DVENDLINK_SANITIZE=address -DVENDLINK_BUILD_BENCH=OFF
    )
    (
        export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
        prefix=$norandom
        run_suite "$root/build-tsan" -DVENDLINK_SANITIZE=thread -DVENDLINK_BUILD_BENCH=OFF
    )
fi
if [ "$quick" -eq 0 ]; then
    echo "== fuzz"
    "$root/scripts/run-fuzz.sh" "${VENDLINK_FUZZ_SECONDS:-30}"
fi
echo "== all tests passed"
