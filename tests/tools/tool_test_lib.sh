# Shared by the check_*.sh scripts (sourced): a work folder removed on
# exit, and wait_for TEXT [COUNT [FILE]], which waits (at most 60 s) until
# the program's output in FILE (default $work/out) holds TEXT at least COUNT
# times.
work=$(mktemp -d)
# The atom table vendlink_in_dir uses for the runtime folder $work/rt.
atoms="/dev/shm/vendlink-atoms-test$(printf %s "$work/rt" | tr / _)"
trap 'rm -rf "$work" "$atoms"' EXIT

wait_for() {
    local file=${3:-$work/out}
    for _ in $(seq 600); do
        if [ "$(grep -c -- "$1" "$file")" -ge "${2:-1}" ]; then return 0; fi
        sleep 0.1
    done
    echo "never saw: $1"; cat "$file"; return 1
}

# For scripts that run vendbox in $work/rt: ctl REQUEST... through `vendbox
# ctl` ($vendbox must be set), and wait_state TEXT [COUNT], which waits (at
# most 60 s) until `vendbox ctl state` shows TEXT on COUNT lines.
ctl() { "$vendbox" ctl --runtime-dir "$work/rt" "$@"; }
wait_state() {
    for _ in $(seq 600); do
        if [ "$(ctl state 2>/dev/null | grep -c -- "$1")" -ge "${2:-1}" ]; then return 0; fi
        sleep 0.1
    done
    echo "state never showed: $1"; ctl state; return 1
}
