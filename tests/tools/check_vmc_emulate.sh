#!/bin/bash
# `vendlink vmc --emulate` as a user runs it: the tool as the controller of
# a simulated reader, changer and bill validator, keys typed one by one.
# Waits are generous limits, not timing checks.
set -eu
tool=$1
# shellcheck source=tool_test_lib.sh
. "$(dirname "$0")/tool_test_lib.sh"
mkfifo "$work/keys"


"$tool" vmc --emulate --trace --quiet-polls <"$work/keys" >"$work/out" 2>&1 &
pid=$!
exec 3>"$work/keys"
# Enabled before the devices are up: each is enabled as it comes up.
printf e >&3
wait_for "reader identified: VLS SIM CASHLESS"
wait_for "changer ready"
wait_for "bill validator present"
# The changer reports a reset at its first POLL, which clears the coin
# enables sent before: the coins are on only with the COIN TYPE after it
# came up.
for _ in $(seq 600); do
    awk '/changer ready/ { up = 1 } up && /VMC -> changer COIN TYPE enable 0xFFFF/ { on = 1 }
         END { exit !on }' "$work/out" && break
    sleep 0.1
done
printf 4 >&3
wait_for "changer: funds "
printf K >&3
wait_for "reader: session begins, funds 5.00"
printf v >&3
wait_for "reader: vend approved, funds 3.50"
printf s >&3
wait_for "reader: vend success reported"
printf c >&3
wait_for "reader: session ended"
printf B >&3
wait_for "bill type 0 in escrow"
printf j >&3
wait_for "bill type 0 returned"
# The changer is level 3 with alternative payout, which the tool switched
# on when it came up: the balance is paid in coins, then settled.
grep -q "VMC -> changer EXPANSION FEATURE ENABLE" "$work/out"
printf p >&3
wait_for "changer -> VMC PAYOUT STATUS: paid "
wait_for "changer: funds 0.00"
printf i >&3
wait_for "bill validator: level 2"
printf q >&3
wait "$pid"
exec 3>&-
grep -q "controller stopped" "$work/out"

# Two emulations at once are two machines: neither blocks the other.
"$tool" vmc --emulate </dev/null >"$work/out" 2>&1 &
pid=$!
"$tool" vmc --emulate </dev/null >"$work/second" 2>&1 &
pid2=$!
wait_for "reader identified"
for _ in $(seq 600); do grep -q "reader identified" "$work/second" && break; sleep 0.1; done
grep -q "reader identified" "$work/second"
# A running emulation's private table, with its controller counted: what
# an emulation killed outright leaves behind.
cp "/dev/shm/vendlink-atoms-emulated-$pid" "$work/leftover"
kill -TERM "$pid" "$pid2"
wait "$pid"
wait "$pid2"
grep -q "controller stopped" "$work/out"
grep -q "controller stopped" "$work/second"

# Process ids come round again: an emulation whose id left such a table
# behind runs all the same (the shell plants it under its own id, then
# becomes the tool).
# Its output goes to a file of its own: the last one still says "reader
# identified" before this tool has even started.
(
    cp "$work/leftover" "/dev/shm/vendlink-atoms-emulated-$BASHPID"
    exec "$tool" vmc --emulate </dev/null >"$work/third" 2>&1
) &
pid=$!
wait_for "reader identified" 1 "$work/third"
kill -TERM "$pid"
wait "$pid"
grep -q "controller stopped" "$work/third"
test ! -e "/dev/shm/vendlink-atoms-emulated-$pid"

for bad in "--trace" "--bogus" "--decimals 12" "--price"; do
    # shellcheck disable=SC2086
    if "$tool" vmc $bad </dev/null 2>/dev/null; then echo "accepted: $bad"; exit 1; fi
done
echo ok
