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
