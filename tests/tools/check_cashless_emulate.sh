#!/bin/bash
# `vendlink cashless --emulate` as a user runs it: keys typed one by one
# play a whole card session between the tool's cashless device and the
# simulated controller.  Waits are generous limits, not timing checks.
set -eu
tool=$1
# shellcheck source=tool_test_lib.sh
. "$(dirname "$0")/tool_test_lib.sh"
mkfifo "$work/keys"


"$tool" cashless --emulate --trace --quiet-polls --funds 300 <"$work/keys" >"$work/out" 2>&1 &
pid=$!
exec 3>"$work/keys"
wait_for "controller enabled the reader"
printf b >&3
wait_for "controller: session begins, funds 3.00"
wait_for "controller sees: reader session, funds 3.00"
printf V >&3
wait_for "vend request: 1.50 for item 1"
printf a >&3
wait_for "controller: vend approved"
printf S >&3
wait_for "vend success: item 1"
printf V >&3
wait_for "vend request: 1.50 for item 1" 2
printf d >&3
wait_for "controller: vend denied"
printf R >&3
wait_for "revalue request: 1.00"
printf v >&3
wait_for "controller: revalue approved"
printf t >&3
wait_for 'display "THANK YOU'
printf e >&3
wait_for "controller: reader asks to end the session"
wait_for "controller: session ended"
printf q >&3
wait "$pid"
exec 3>&-
grep -q "cashless device stopped" "$work/out"
grep -q "VMC -> cashless VEND REQUEST price 150 item 1" "$work/out"

# Interrupted: the role is stopped before the program ends.
"$tool" cashless --emulate </dev/null >"$work/out" 2>&1 &
pid=$!
wait_for "controller enabled the reader"
kill -INT "$pid"
wait "$pid"
grep -q "cashless device stopped" "$work/out"

# Wrong use is a clear error.
for bad in "--trace" "--bogus" "--level 4" "--funds 70000" "--index"; do
    # shellcheck disable=SC2086
    if "$tool" cashless $bad </dev/null 2>/dev/null; then echo "accepted: $bad"; exit 1; fi
done
echo ok
