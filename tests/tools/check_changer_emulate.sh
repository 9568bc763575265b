#!/bin/bash
# The main job as a user runs it: `vendlink changer --emulate` with keys
# typed one by one.  A coin key reaches the simulated controller as a
# deposited coin, r makes it see a reset, q ends cleanly; a stop signal
# ends it cleanly too.  Waits are generous limits, not timing checks.
set -eu
tool=$1
# shellcheck source=tool_test_lib.sh
. "$(dirname "$0")/tool_test_lib.sh"
mkfifo "$work/keys"


"$tool" changer --emulate --trace --quiet-polls --pcap "$work/bus.pcap" <"$work/keys" >"$work/out" 2>&1 &
pid=$!
exec 3>"$work/keys"
wait_for "controller sees: changer ready"
printf 3 >&3
wait_for "controller: coins deposited: type 2 to cash box"
wait_for "VMC -> changer POLL"
# The reset at start-up was the first; r brings a second.
[ "$(grep -c "changer -> VMC changer was reset" "$work/out")" -eq 1 ]
printf r >&3
wait_for "changer -> VMC changer was reset" 2
printf q >&3
wait "$pid"
exec 3>&-
grep -q "changer stopped" "$work/out"
grep -q "credit 0.50" "$work/out"
# The capture holds the traffic (a pcap header and some packets).
[ "$(stat -c %s "$work/bus.pcap")" -gt 200 ]
[ "$(head -c 4 "$work/bus.pcap" | od -An -tx1 | tr -d ' ')" = "d4c3b2a1" ]

# Interrupted: the role is stopped before the program ends.
"$tool" changer --emulate </dev/null >"$work/out" 2>&1 &
pid=$!
wait_for "controller sees: changer ready"
kill -INT "$pid"
wait "$pid"
grep -q "changer stopped" "$work/out"

# Wrong use is a clear error.
if "$tool" changer --trace </dev/null 2>/dev/null; then exit 1; fi
if "$tool" changer --bogus </dev/null 2>/dev/null; then exit 1; fi
echo ok
