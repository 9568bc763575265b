#!/bin/bash
# `vendlink exe-master --emulate` and `vendlink exe-slave --emulate` as a
# user runs them: keys typed one by one play a vend that succeeds and one
# that fails against the simulated vending machine / payment device.
# Waits are generous limits, not timing checks.
set -eu
tool=$1
# shellcheck source=tool_test_lib.sh
. "$(dirname "$0")/tool_test_lib.sh"


# The PC as payment device.
mkfifo "$work/keys"
# The longest answer time-out per byte: generous when the machine is slow
# (a sanitizer build).
"$tool" exe-master --emulate --trace --link-timing 16 <"$work/keys" >"$work/out" 2>&1 &
pid=$!
exec 3>"$work/keys"
wait_for "the vending machine is ready"
printf '++' >&3
wait_for "machine shows credit 2.00"
printf 2 >&3
wait_for "selection priced 1.00"
printf v >&3
wait_for "machine shows credit 1.00"
wait_for "vend succeeded"
printf 4 >&3
wait_for "selection priced 2.00"
printf '+' >&3
wait_for "machine shows credit 2.00" 2
printf v >&3
wait_for "vend failed: the credit is given back"
wait_for "machine shows credit 2.00" 3
printf q >&3
wait "$pid"
exec 3>&-
grep -q "payment device stopped" "$work/out"
rm "$work/keys"

# The PC as vending machine.
mkfifo "$work/keys"
"$tool" exe-slave --emulate --trace <"$work/keys" >"$work/out" 2>&1 &
pid=$!
exec 3>"$work/keys"
wait_for "vending machine running"
printf r >&3
wait_for "status: ready"
printf '++' >&3
wait_for "display: credit 2.00"
printf 3 >&3
wait_for "vend commanded"
wait_for "display: credit 1.70"
printf s >&3
wait_for "vend reported: succeeded"
printf 2 >&3
wait_for "vend commanded" 2
wait_for "display: credit 1.50"
printf f >&3
wait_for "display: credit 1.70" 2
printf q >&3
wait "$pid"
exec 3>&-
grep -q "vending machine stopped" "$work/out"

# Interrupted: the role is stopped before the program ends.
"$tool" exe-slave --emulate </dev/null >"$work/out" 2>&1 &
pid=$!
wait_for "vending machine running"
kill -INT "$pid"
wait "$pid"
grep -q "vending machine stopped" "$work/out"

for bad in "exe-master --trace" "exe-master --pcap x" "exe-master --point 4" "exe-slave --bogus" "exe-slave --index"; do
    # shellcheck disable=SC2086
    if "$tool" $bad </dev/null 2>/dev/null; then echo "accepted: $bad"; exit 1; fi
done
echo ok
