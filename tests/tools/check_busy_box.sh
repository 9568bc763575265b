#!/bin/bash
# Two programs on one box: a second `vendlink changer` on a box that a
# running changer holds is refused - exit status 7 and the reason - and the
# first keeps paying the controller; once the first has gone, also when it
# was killed, the box is free for the next.  vendbox serves the box, with
# its simulated controller, in a runtime folder of this test's (reached
# through vendlink_in_dir).  Waits are generous limits, not timing checks.
set -eu
cli=$1
vendbox=$2
# shellcheck source=tool_test_lib.sh
. "$(dirname "$0")/tool_test_lib.sh"
# Programs still running when the script fails go with it (only this
# shell's own jobs, which bash forgets once they are waited for).
trap 'jobs_left=$(jobs -p); [ -z "$jobs_left" ] || kill -KILL $jobs_left 2>/dev/null; rm -rf "$work" "$atoms"' EXIT

"$vendbox" --vmc changer --vmc-view --runtime-dir "$work/rt" >"$work/box" 2>&1 &
box=$!
wait_for "box 1: socket" 1 "$work/box"

# A changer that runs until told to quit on its own key pipe: start_changer NAME.
start_changer() {
    mkfifo "$work/$1.keys"
    "$cli" "$work/rt" changer --index 0 <"$work/$1.keys" >"$work/$1" 2>&1 &
    changer=$!
}

start_changer first
first=$changer
exec 3>"$work/first.keys"
wait_for "changer running" 1 "$work/first"

# The second is refused, and says why.  (A listing that meets a slow
# vendbox leaves the box out: "no box", status 3, is asked again.)
for _ in $(seq 20); do
    code=0
    "$cli" "$work/rt" changer --index 0 </dev/null >"$work/second" 2>&1 || code=$?
    [ "$code" -eq 3 ] || break
    sleep 0.5
done
if [ "$code" -ne 7 ]; then echo "second changer: exit status $code"; cat "$work/second"; exit 1; fi
grep -q "^vendlink changer: box 0 is in use by another program" "$work/second"
grep -q "vendbox: box 1 is in use by process $first; refused it to process" "$work/box"
for _ in $(seq 20); do
    "$cli" "$work/rt" list >"$work/list"
    if grep -q "index 0: .*firmware running, in use by another program" "$work/list"; then break; fi
    sleep 0.5
done
grep -q "index 0: .*firmware running, in use by another program" "$work/list" || { cat "$work/list"; exit 1; }

# The first still reaches the controller: it sets the changer up, and the
# coin is credited.
wait_for "controller sees: credit 0.00, changer ready" 1 "$work/box"
printf 3 >&3
wait_for "controller: coins deposited: type 2 to cash box" 1 "$work/box"
wait_for "controller sees: credit 0.50" 1 "$work/box"
printf q >&3
wait "$first"
exec 3>&-
grep -q "changer stopped" "$work/first"

# One that is killed leaves the box free as well.
start_changer killed
exec 3>"$work/killed.keys"
wait_for "changer running" 1 "$work/killed"
kill -KILL "$changer"
{ wait "$changer"; } 2>/dev/null || true  # killed, as meant
exec 3>&-
start_changer third
exec 3>"$work/third.keys"
wait_for "changer running" 1 "$work/third"
printf q >&3
wait "$changer"
exec 3>&-

kill -TERM "$box"
wait "$box"
echo ok
