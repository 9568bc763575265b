# Shared by the check_*_emulate.sh scripts (sourced): a work folder removed
# on exit, and wait_for TEXT [COUNT], which waits (at most 60 s) until the
# program's output in $work/out holds TEXT at least COUNT times.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

wait_for() {
    for _ in $(seq 600); do
        if [ "$(grep -c -- "$1" "$work/out")" -ge "${2:-1}" ]; then return 0; fi
        sleep 0.1
    done
    echo "never saw: $1"; cat "$work/out"; return 1
}
